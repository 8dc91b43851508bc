// The chained hash table and the ELF hash.
#include "skhash.h"

#include <algorithm>
#include <limits>
#include <new>

namespace {

// All prime, each about twice the one before.
constexpr std::int32_t kBucketCounts[TskBaseHashTable::kLastSizeIndex + 1] = {
    59,    127,   257,   521,    1049,   2099,   4201,    8419,
    16843, 33703, 67409, 134837, 269683, 539389, 1078787, 2157587};

} // namespace

// The size index is clamped to 0..15 before use, so any int is accepted: 20 starts at 2157587
// buckets and -3 at 59.
TskBaseHashTable::TskBaseHashTable(int sizeIndex)
    : sizeIndex_(std::clamp(sizeIndex, 0, kLastSizeIndex)), buckets_(new TskPointerList)
{
    // The pointer list zero-fills every slot it grows into, so each bucket starts as an empty
    // (nil) chain.
    buckets_->SetCount(kBucketCounts[sizeIndex_]);
}

TskBaseHashTable::~TskBaseHashTable()
{
    // The subclass's key disposal is gone by now; a subclass clears in its own destructor (and
    // Free clears while the table is whole). Nodes left here only have their values released.
    for (std::int32_t i = 0; i < buckets_->Count(); ++i) {
        auto *node = static_cast<TskHashNode *>(buckets_->Items(i));
        while (node) {
            TskHashNode *next = node->Next;
            if (OnDisposeData)
                OnDisposeData(this, node->Value);
            // Free runs the node's BeforeDestruction and then deletes it through the pooled
            // allocator.
            node->Free();
            node = next;
        }
    }
    delete buckets_;
}

void TskBaseHashTable::BeforeDestruction()
{
    // TskObject::Free calls this before delete, while Hash and DisposeKey still dispatch to the
    // subclass, so each node gets both its value event and its key disposal.
    Clear();
}

std::int32_t TskBaseHashTable::BucketCountOf(int sizeIndex)
{
    return kBucketCounts[std::clamp(sizeIndex, 0, kLastSizeIndex)];
}

std::int64_t TskBaseHashTable::GrownBucketCount(std::int64_t current)
{
    // Worked numbers: 4 gives 9, which is divisible by 3, so 11; 2157587 gives 4315175, which is
    // kept. The result is always odd but is not checked for being prime.
    std::int64_t next = 2 * current + 1;
    if (next % 3 == 0)
        next += 2;
    return next;
}

bool TskBaseHashTable::KeysEqual(std::uintptr_t key1, std::uintptr_t key2) const
{
    // Plain identity of the two integers; a subclass overrides it to compare keys some other way.
    return key1 == key2;
}

TskHashNode *TskBaseHashTable::CreateNode()
{
    return new TskHashNode;
}

bool TskBaseHashTable::Find(std::uintptr_t key, std::int32_t &bucketIndex, TskHashNode *&node) const
{
    // The bucket index is set even when the key is absent, which lets Add link the new node
    // without hashing again; the node pointer ends nil then.
    bucketIndex = Hash(key, buckets_->Count());
    for (node = static_cast<TskHashNode *>(buckets_->Items(bucketIndex)); node; node = node->Next) {
        if (KeysEqual(key, node->Key))
            return true;
    }
    return false;
}

bool TskBaseHashTable::Add(std::uintptr_t key, std::uintptr_t value)
{
    std::int32_t bucket;
    TskHashNode *node;
    if (Find(key, bucket, node))
        return false;
    node = CreateNode();
    node->Key = key;
    node->Value = value;
    node->Next = static_cast<TskHashNode *>(buckets_->Items(bucket));
    buckets_->SetItems(bucket, node);
    ++count_;
    // The 64-bit product cannot overflow even for bucket counts grown past the table. With 59
    // buckets, the 237th entry moves everything to 127.
    if (static_cast<std::int64_t>(count_) > 4 * static_cast<std::int64_t>(buckets_->Count()))
        Resize(true);
    return true;
}

void TskBaseHashTable::DisposeNode(TskHashNode *node)
{
    if (OnDisposeData)
        OnDisposeData(this, node->Value);
    DisposeKey(node->Key);
    node->Free();
}

bool TskBaseHashTable::Remove(std::uintptr_t key)
{
    // Hashes here rather than calling Find because unlinking needs the node before the match.
    std::int32_t bucket = Hash(key, buckets_->Count());
    TskHashNode *previous = nullptr;
    for (auto *node = static_cast<TskHashNode *>(buckets_->Items(bucket)); node;
         previous = node, node = node->Next) {
        if (!KeysEqual(key, node->Key))
            continue;
        // Unlinked before its disposal runs, so the event sees a consistent table.
        if (previous)
            previous->Next = node->Next;
        else
            buckets_->SetItems(bucket, node->Next);
        --count_;
        DisposeNode(node);
        return true;
    }
    return false;
}

void TskBaseHashTable::Clear()
{
    for (std::int32_t i = 0; i < buckets_->Count(); ++i) {
        auto *node = static_cast<TskHashNode *>(buckets_->Items(i));
        // The slot is emptied before its chain is disposed, and Count drops with each node, so a
        // disposal event sees only what the table still holds.
        buckets_->SetItems(i, nullptr);
        while (node) {
            TskHashNode *next = node->Next;
            --count_;
            DisposeNode(node);
            node = next;
        }
    }
    count_ = 0;
}

void TskBaseHashTable::Resize(bool grow)
{
    // Growing is the only resize; the table never shrinks.
    if (!grow)
        return;
    std::int64_t newCount;
    if (sizeIndex_ < kLastSizeIndex) {
        ++sizeIndex_;
        newCount = kBucketCounts[sizeIndex_];
    } else {
        newCount = GrownBucketCount(buckets_->Count());
    }
    // A count past the int32 range throws before anything is moved, leaving the table as it was.
    if (newCount > std::numeric_limits<std::int32_t>::max())
        throw std::bad_alloc();
    auto *grown = new TskPointerList;
    grown->SetCount(static_cast<std::int32_t>(newCount));
    for (std::int32_t i = 0; i < buckets_->Count(); ++i) {
        // Nodes are relinked, not copied: each is taken off the head of its old bucket and pushed
        // onto the head of its new one, so the old list is empty by the time it is deleted.
        while (auto *node = static_cast<TskHashNode *>(buckets_->Items(i))) {
            buckets_->SetItems(i, node->Next);
            std::int32_t target = Hash(node->Key, grown->Count());
            node->Next = static_cast<TskHashNode *>(grown->Items(target));
            grown->SetItems(target, node);
        }
    }
    delete buckets_;
    buckets_ = grown;
}

TskHash::~TskHash()
{
    Clear();
}

std::uintptr_t TskHash::Get(std::uintptr_t key) const
{
    std::int32_t bucket;
    TskHashNode *node;
    // A stored 0 reads the same as an absent key; Find tells the two apart.
    return Find(key, bucket, node) ? node->Value : 0;
}

std::int32_t TskHash::Hash(std::uintptr_t key, std::int32_t bucketCount) const
{
    // The modulus of the unsigned key, so the index lies in 0 .. bucketCount - 1: key 1000 with 59
    // buckets lands in bucket 56.
    return static_cast<std::int32_t>(key % static_cast<std::uintptr_t>(bucketCount));
}

std::uint32_t ElfHash(const void *data, std::size_t length)
{
    auto *p = static_cast<const unsigned char *>(data);
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Each byte shifts the hash 4 bits. A nibble pushed into the top 4 bits is folded into
        // bits 4..7 and then cleared, so the result stays below 2^28. For "AB", 0x41 becomes 0x410
        // + 0x42 = 0x452.
        h = (h << 4) + p[i];
        std::uint32_t g = h & 0xF0000000u;
        if (g != 0)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}
