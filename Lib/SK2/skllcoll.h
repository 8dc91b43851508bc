// A thread-safe container whose items register and unregister themselves: the base of the
// client-side filter list and of a query's field descriptions.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

class TskCollection;

// An item that puts itself into its container when it is made and takes itself out when it is
// freed. Items are made with new; the container frees those still in it when it goes.
class TskCollectionItem {
public:
    // With a container: Container->InsertItem(this); a refusal raises Exception with the text
    // of SK_CLIENT_STRINGS 1010 "Duplicate item in collection".
    explicit TskCollectionItem(TskCollection *container);
    virtual ~TskCollectionItem();
    TskCollectionItem(const TskCollectionItem &) = delete;
    TskCollectionItem &operator=(const TskCollectionItem &) = delete;

    TskCollection *Container() const { return container_; }
    // The item's position in its container; 0 without one.
    std::int32_t Index() const;

private:
    TskCollection *container_;
};

// Every operation locks the list for its own duration; the lock is reentrant, so an item freed
// while the collection frees its items takes it again on the same thread.
class TskCollection {
public:
    TskCollection() = default;
    // Frees every item still in it, last to first.
    virtual ~TskCollection();
    TskCollection(const TskCollection &) = delete;
    TskCollection &operator=(const TskCollection &) = delete;

    // Nil outside 0 .. Count - 1.
    TskCollectionItem *Items(std::int32_t index) const;
    std::int32_t Count() const;
    // Position of the item, -1 if absent.
    virtual std::int32_t IndexOf(const TskCollectionItem *item) const;
    // Appends the item; True.
    virtual bool InsertItem(TskCollectionItem *item);

private:
    friend class TskCollectionItem;
    void RemoveItem(TskCollectionItem *item);

    mutable std::recursive_mutex lock_;
    std::vector<TskCollectionItem *> items_;
};
