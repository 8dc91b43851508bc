// The self-registering collection: items join and leave their container, and the container
// frees each item it still holds exactly once.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skerry_units.h"
#include "skllcoll.h"
#include "skunits.h"
#include "vcl/SysUtils.h"

namespace {

class CountedItem : public TskCollectionItem {
public:
    CountedItem(TskCollection *container, int &destroyed)
        : TskCollectionItem(container), destroyed_(destroyed)
    {
    }
    ~CountedItem() override { ++destroyed_; }

private:
    int &destroyed_;
};

// Refuses every second item.
class PickyCollection : public TskCollection {
public:
    bool InsertItem(TskCollectionItem *item) override
    {
        return (++offered_ % 2 == 1) && TskCollection::InsertItem(item);
    }

private:
    int offered_ = 0;
};

TEST(Collection, ItemsJoinAndLeave)
{
    int destroyed = 0;
    auto collection = std::make_unique<TskCollection>();
    auto *a = new CountedItem(collection.get(), destroyed);
    auto *b = new CountedItem(collection.get(), destroyed);
    auto *c = new CountedItem(collection.get(), destroyed);
    EXPECT_EQ(collection->Count(), 3);
    EXPECT_EQ(a->Index(), 0);
    EXPECT_EQ(c->Index(), 2);
    EXPECT_EQ(collection->Items(1), b);
    EXPECT_EQ(collection->Items(3), nullptr);
    EXPECT_EQ(collection->Items(-1), nullptr);

    // An item freed before its collection is no longer counted.
    delete b;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(collection->Count(), 2);
    EXPECT_EQ(c->Index(), 1);
    EXPECT_EQ(collection->Items(0), a);
    EXPECT_EQ(collection->Items(1), c);
    EXPECT_EQ(collection->IndexOf(c), 1);

    // The collection frees the rest, each once.
    collection.reset();
    EXPECT_EQ(destroyed, 3);

    // Without a container an item stands alone.
    CountedItem alone(nullptr, destroyed);
    EXPECT_EQ(alone.Index(), 0);
    EXPECT_EQ(alone.Container(), nullptr);
}

TEST(Collection, ARefusedItemRaisesAndIsNotHeld)
{
    int destroyed = 0;
    PickyCollection collection;
    new CountedItem(&collection, destroyed);
    try {
        CountedItem refused(&collection, destroyed);
        ADD_FAILURE() << "refused item made";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "Duplicate item in collection");
    }
    EXPECT_EQ(collection.Count(), 1);
}

class SharedCountItem : public TskCollectionItem {
public:
    SharedCountItem(TskCollection *container, std::atomic<int> &destroyed)
        : TskCollectionItem(container), destroyed_(destroyed)
    {
    }
    ~SharedCountItem() override { ++destroyed_; }

private:
    std::atomic<int> &destroyed_;
};

// Items made and freed on several threads at once leave the list consistent.
TEST(Collection, ItemsComeAndGoOnManyThreads)
{
    std::atomic<int> destroyed{0};
    {
        TskCollection collection;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 500; ++i) {
                    auto *item = new SharedCountItem(&collection, destroyed);
                    if (i % 2 == 0)
                        delete item;
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        EXPECT_EQ(destroyed.load(), 4 * 250);
        EXPECT_EQ(collection.Count(), 4 * 250);
    }
    EXPECT_EQ(destroyed.load(), 4 * 500);
}

} // namespace
