// A chained hash table with prime bucket counts that grows as entries are added, and the ELF
// hash of a byte range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "skllbase.h"

// One entry: its key, the next node of the same bucket, its value (an integer or an object
// reference).
class TskHashNode : public TskObject {
public:
    std::uintptr_t Key = 0;
    TskHashNode *Next = nullptr;
    std::uintptr_t Value = 0;
};

// The mechanism; hashing and key disposal are the subclass's. Keys are pointer-width and
// unsigned, so an object reference never yields a negative bucket.
class TskBaseHashTable : public TskObject {
public:
    static constexpr int kLastSizeIndex = 15;

    // Size index: the position of the starting bucket count in the size table (at most 15).
    explicit TskBaseHashTable(int sizeIndex);
    ~TskBaseHashTable() override;

    // False (and nothing changes) when the key is present; otherwise the node heads its bucket's
    // chain, and the table grows once Count exceeds 4 x the bucket count.
    bool Add(std::uintptr_t key, std::uintptr_t value);
    // The key's bucket, and its node when present.
    bool Find(std::uintptr_t key, std::int32_t &bucketIndex, TskHashNode *&node) const;
    // False when absent; otherwise OnDisposeData(value), DisposeKey(key), the node freed. The
    // table does not shrink.
    bool Remove(std::uintptr_t key);
    // Every node disposed as by Remove.
    void Clear();

    std::int32_t Count() const { return count_; }
    std::int32_t BucketCount() const { return buckets_->Count(); }
    int SizeIndex() const { return sizeIndex_; }

    // Called for every node that leaves the table; the owner frees or releases the value here.
    std::function<void(TskBaseHashTable *table, std::uintptr_t value)> OnDisposeData;

    // The bucket count of a size index (0 .. 15).
    static std::int32_t BucketCountOf(int sizeIndex);
    // The count that follows `current` past the last size index: 2 x current + 1, plus 2 when
    // that is divisible by 3.
    static std::int64_t GrownBucketCount(std::int64_t current);

protected:
    void BeforeDestruction() override;
    virtual bool KeysEqual(std::uintptr_t key1, std::uintptr_t key2) const;
    virtual TskHashNode *CreateNode();
    virtual void DisposeKey(std::uintptr_t key) = 0;
    // The bucket index, 0 .. bucketCount - 1.
    virtual std::int32_t Hash(std::uintptr_t key, std::int32_t bucketCount) const = 0;
    // Moves every node into a table of the next bucket count.
    virtual void Resize(bool grow);

private:
    void DisposeNode(TskHashNode *node);

    std::int32_t count_ = 0;
    int sizeIndex_;
    TskPointerList *buckets_;
};

// Keyed by integers or object references.
class TskHash : public TskBaseHashTable {
public:
    explicit TskHash(int sizeIndex = 0) : TskBaseHashTable(sizeIndex) {}
    ~TskHash() override;

    // The value, or 0 (nil) when the key is absent.
    std::uintptr_t Get(std::uintptr_t key) const;

protected:
    void DisposeKey(std::uintptr_t) override {}
    std::int32_t Hash(std::uintptr_t key, std::int32_t bucketCount) const override;
};

// The System V ELF symbol hash; an empty range gives 0.
std::uint32_t ElfHash(const void *data, std::size_t length);
// Of a short string's characters (not its length byte).
inline std::uint32_t ElfHash(std::string_view s)
{
    return ElfHash(s.data(), s.size());
}
