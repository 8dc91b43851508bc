// The Skerry client's base: the padlock, pooled memory and low-level helpers, base objects and
// keyed lists, locks, events, thread lists, queues, handle pools, threads and the component base.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/Classes.h"
#include "win/Sync.h"
#include "win/Thread.h"

// ---------------------------------------------------------------------------------------------
// Padlock

// A counted, reentrant critical section. It always locks: an uncontended lock costs little, and
// skipping locks while only one thread runs breaks the moment a second thread starts between a
// Lock and its Unlock. The owner is tracked per thread, so an Unlock from a thread that does not
// hold the padlock does nothing instead of releasing another thread's lock.
class TskPadlock {
public:
    TskPadlock() = default;
    TskPadlock(const TskPadlock &) = delete;
    TskPadlock &operator=(const TskPadlock &) = delete;

    void Lock()
    {
        const void *me = ThreadToken();
        if (owner_.load(std::memory_order_relaxed) == me) {
            count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return;
        }
        mutex_.lock();
        owner_.store(me, std::memory_order_relaxed);
        count_.store(1, std::memory_order_relaxed);
    }

    // Leaves the critical section once every Lock of the holding thread is matched; an Unlock
    // by a thread that holds no Lock does nothing.
    void Unlock()
    {
        if (owner_.load(std::memory_order_relaxed) != ThreadToken())
            return;
        std::int32_t count = count_.load(std::memory_order_relaxed) - 1;
        count_.store(count, std::memory_order_relaxed);
        if (count > 0)
            return;
        owner_.store(nullptr, std::memory_order_relaxed);
        mutex_.unlock();
    }

    // Lock calls not yet matched by Unlock (those of the thread holding it; 0 when free).
    std::int32_t LockCount() const { return count_.load(std::memory_order_relaxed); }

private:
    // Only the holding thread ever stores its own token, so a thread that reads its own token
    // back holds the lock.
    static const void *ThreadToken()
    {
        static thread_local char token;
        return &token;
    }

    std::mutex mutex_;
    std::atomic<const void *> owner_{nullptr};
    std::atomic<std::int32_t> count_{0};
};

// Holds the read lock of a thread list for a scope; a null list holds nothing.
template <class T>
class TskReadScope {
public:
    explicit TskReadScope(T *list) : list_(list)
    {
        if (list_)
            list_->BeginRead();
    }
    ~TskReadScope()
    {
        if (list_)
            list_->EndRead();
    }
    TskReadScope(const TskReadScope &) = delete;
    TskReadScope &operator=(const TskReadScope &) = delete;
    T *List() const { return list_; }

private:
    T *list_;
};

// Holds the write lock of a thread list or queue for a scope; a null one holds nothing.
template <class T>
class TskWriteScope {
public:
    explicit TskWriteScope(T *list) : list_(list)
    {
        if (list_)
            list_->BeginWrite();
    }
    ~TskWriteScope()
    {
        if (list_)
            list_->EndWrite();
    }
    TskWriteScope(const TskWriteScope &) = delete;
    TskWriteScope &operator=(const TskWriteScope &) = delete;
    T *List() const { return list_; }

private:
    T *list_;
};

// RAII guard over a padlock.
class TskPadlockGuard {
public:
    explicit TskPadlockGuard(TskPadlock &padlock) : padlock_(padlock) { padlock_.Lock(); }
    ~TskPadlockGuard() { padlock_.Unlock(); }
    TskPadlockGuard(const TskPadlockGuard &) = delete;
    TskPadlockGuard &operator=(const TskPadlockGuard &) = delete;

private:
    TskPadlock &padlock_;
};

// ---------------------------------------------------------------------------------------------
// Pooled memory

// A pool of fixed-size items carved from heap blocks. Block layout (one heap allocation of
// BlockSize bytes; every item is 16-byte aligned so that any object may live in it):
//   0                     8  link to the next block (nil at the end)
//   8                     4  items of this block handed out
//   14 + k * SlotSize     2  back offset of slot k: this field's offset from the block start
//   16 + k * SlotSize     ItemSize  item k; while free, its first 8 bytes link the free list
// SlotSize is ItemSize + 2 rounded up to 16. A block never exceeds 65552 bytes, which keeps
// every back offset within 16 bits, so Dispose finds an item's block with no search.
class TskMemoryPool {
public:
    static constexpr std::uint32_t kMinItemSize = 6;
    static constexpr std::uint32_t kBlockHeader = 16;
    static constexpr std::uint32_t kMaxBlockSize = 0x10010;

    TskMemoryPool(std::uint32_t itemSize, std::uint32_t itemsPerBlock);
    ~TskMemoryPool();
    TskMemoryPool(const TskMemoryPool &) = delete;
    TskMemoryPool &operator=(const TskMemoryPool &) = delete;

    // A free item, adding a block first when none is free. Raises std::bad_alloc when the heap
    // is exhausted; the pool stays as it was.
    void *Alloc();
    // Puts the item back at the head of the free list (last freed, first reused); p := nil.
    void Dispose(void *&p);
    // Up to Count free items under one lock, linked through their first 8 bytes as on the free
    // list (the last one's link is nil); returns the first and sets Taken. Adds a block first
    // when none is free, so at least one item is taken.
    void *AllocChain(std::uint32_t count, std::uint32_t &taken);
    // Puts back, under one lock, Count items linked as AllocChain hands them out.
    void DisposeChain(void *first, std::uint32_t count);

    std::uint32_t ItemSize() const { return itemSize_; }
    std::uint32_t ItemsPerBlock() const { return itemsPerBlock_; }
    std::uint32_t BlockSize() const { return blockSize_; }
    std::uint32_t SlotSize() const { return slotSize_; }

    // Bookkeeping that callers never need but that shows the pool's state.
    std::uint32_t BlockCount() const;
    // The in-use count and the back offset of the block holding an item of this pool.
    std::uint32_t BlockInUse(const void *item) const;
    std::uint16_t BackOffset(const void *item) const;

private:
    static unsigned char *BlockOf(const void *item)
    {
        auto *p = static_cast<const unsigned char *>(item);
        std::uint16_t back;
        __builtin_memcpy(&back, p - 2, sizeof back);
        return const_cast<unsigned char *>(p - 2 - back);
    }
    void AddBlock();

    std::uint32_t itemSize_;
    std::uint32_t itemsPerBlock_;
    std::uint32_t slotSize_;
    std::uint32_t blockSize_;
    unsigned char *firstBlock_ = nullptr;
    void *freeList_ = nullptr;
    TskPadlock lock_;
};

// The allocator's size classes: 92 pools of 32 to 16384 bytes; larger requests use the heap.
constexpr int skPoolCount = 92;
constexpr std::size_t skMaxPooledSize = 16384;

// True in sanitizer builds: PoolGetMem and PoolFreeMem then use plain heap blocks of the exact
// size, so the sanitizers still see overflows, leaks and use after free.
#ifdef QUVARO_SANITIZE
constexpr bool skPoolsBypassed = true;
#else
constexpr bool skPoolsBypassed = false;
#endif

// Class of a request: (Size - 1) div 32 up to 1024 bytes, then (Size - 1) shr 8 + 28; a size of
// 0 (or less) is class 0; classes from 92 upward stand for heap requests.
inline int SizeClassOf(std::int64_t size)
{
    if (size <= 1024)
        return size <= 0 ? 0 : static_cast<int>((size - 1) / 32);
    return static_cast<int>(((size - 1) >> 8) + 28);
}
// Item size of a pooled class (0 .. 91).
std::uint32_t SizeClassItemSize(int sizeClass);
// The pool serving a class (0 .. 91); the pools are made on first use or at start-up.
TskMemoryPool *StandardPool(int sizeClass);

// Each thread keeps a small cache of free items in front of the pools: a block it releases goes
// to its own cache (whichever thread obtained it), and its next request of that class takes the
// last one it released there, with no lock. A class's cache holds at most
// PoolCacheCapacity(class) items and a thread's cache at most skPoolThreadCacheBytes in all;
// beyond that, and when the thread ends, the items go back to the shared pools.
constexpr std::uint32_t skPoolThreadCacheBytes = 512 * 1024;
std::uint32_t PoolCacheCapacity(int sizeClass);
// Returns the calling thread's cached items to the shared pools (a thread about to sleep for
// long may give them back early).
void PoolReleaseThreadCache();

// Memory is not cleared. A block must be released with the size it was obtained with.
void PoolGetMem(void *&p, std::size_t size);
void PoolGetZeroMem(void *&p, std::size_t size);
// Releases p (when not nil) to the pool of its size class or to the heap; p is left unchanged.
void PoolFreeMem(void *p, std::size_t size);
// nil p: a new block; NewSize 0: freed and nil; both above 16384: heap reallocation; the same
// size class: unchanged; otherwise moved, keeping min(OldSize, NewSize) bytes.
void PoolReallocMem(void *&p, std::size_t oldSize, std::size_t newSize);

template <class T> void PoolGetMem(T *&p, std::size_t size)
{
    void *v;
    PoolGetMem(v, size);
    p = static_cast<T *>(v);
}

template <class T> void PoolGetZeroMem(T *&p, std::size_t size)
{
    void *v;
    PoolGetZeroMem(v, size);
    p = static_cast<T *>(v);
}

template <class T> void PoolReallocMem(T *&p, std::size_t oldSize, std::size_t newSize)
{
    void *v = p;
    PoolReallocMem(v, oldSize, newSize);
    p = static_cast<T *>(v);
}

// ---------------------------------------------------------------------------------------------
// Tick timers

struct TskTickTimer {
    std::uint32_t StartTick = 0;
    std::uint32_t ExpireTick = 0;
    bool Infinite = false;
};

// Timeout -1: an infinite timer; otherwise clamped to 1 .. 3600000 ms from the current tick.
void StartTickTimer(TskTickTimer &timer, std::int32_t timeout);
// False for an infinite timer; otherwise True when the tick count lies outside
// [StartTick, ExpireTick), the interval taken across the 2^32 wrap.
bool TickTimerExpired(const TskTickTimer &timer);

// ---------------------------------------------------------------------------------------------
// Three-way compares (-1, 0, 1) and small arithmetic

int CompareByte(std::uint8_t a, std::uint8_t b);
int CompareShortInt(std::int8_t a, std::int8_t b);
int CompareWord(std::uint16_t a, std::uint16_t b);
int CompareSmallInt(std::int16_t a, std::int16_t b);
int CompareCardinal(std::uint32_t a, std::uint32_t b);
int CompareInteger(std::int32_t a, std::int32_t b);
// Pointer-width keys (object references and integers held in list items).
int CompareIntPtr(std::intptr_t a, std::intptr_t b);
// Each value held as (low, high) unsigned 32-bit words: high words first, then low words.
int CompareUInt64(std::uint32_t lowA, std::uint32_t highA, std::uint32_t lowB, std::uint32_t highB);
// Unsigned bytes, the first difference decides; len 0 gives 0.
int CompareBytes(const void *a, const void *b, std::size_t len);
// Each length first cut to maxLen; then unsigned bytes over the shorter; then the lengths.
int CompareShortStr(std::string_view s1, std::string_view s2, int maxLen);
// As CompareShortStr with only 'a' to 'z' taken as 'A' to 'Z'.
int CompareShortStrNoCase(std::string_view s1, std::string_view s2, int maxLen);

std::int32_t IntMin(std::int32_t a, std::int32_t b);
std::int32_t IntMax(std::int32_t a, std::int32_t b);
// Min when v <= min, else the smaller of v and max.
std::int32_t ClampInt(std::int32_t v, std::int32_t min, std::int32_t max);
int ApplyAscending(bool ascend, int cmp);
std::int32_t ValueOrDefault(std::int32_t v, std::int32_t def);

// ---------------------------------------------------------------------------------------------
// Short strings: a length byte followed by at most N characters (the wire's and the records'
// form). Every helper takes the destination's capacity and cuts what does not fit.

template <std::size_t N> struct TskShortString {
    static_assert(N >= 1 && N <= 255, "a short string holds 1 to 255 characters");
    static constexpr std::size_t Capacity = N;

    std::uint8_t Bytes[N + 1] = {};

    TskShortString() = default;
    TskShortString(std::string_view s) { Assign(s); }

    void Assign(std::string_view s)
    {
        std::size_t n = s.size() < N ? s.size() : N;
        for (std::size_t i = 0; i < n; ++i)
            Bytes[i + 1] = static_cast<std::uint8_t>(s[i]);
        Bytes[0] = static_cast<std::uint8_t>(n);
    }
    // The length byte as far as it fits the capacity (bytes copied in from outside may claim
    // more).
    std::size_t Length() const { return Bytes[0] < N ? Bytes[0] : N; }
    std::string_view View() const
    {
        return std::string_view(reinterpret_cast<const char *>(Bytes + 1), Length());
    }
    std::string Str() const { return std::string(View()); }
    bool operator==(const TskShortString &other) const { return View() == other.View(); }
};

// A name carried in messages.
using TskNetName = TskShortString<31>;
// A server name, or a server name and its address joined by '@'.
using TskNetAddress = TskShortString<63>;
using TskShortStr = TskShortString<255>;
using TskWord32 = std::uint32_t;

// The characters of a length-prefixed short string at s.
inline std::string_view ShStrView(const std::uint8_t *s)
{
    return s ? std::string_view(reinterpret_cast<const char *>(s + 1), s[0]) : std::string_view();
}

// Raw forms over a length byte at s and room for `capacity` characters after it (<= 255).
void ShStrAssign(std::uint8_t *s, std::size_t capacity, std::string_view t);
void ShStrAppend(std::uint8_t *s, std::size_t capacity, std::string_view t);
void ShStrAppendChar(std::uint8_t *s, std::size_t capacity, char c);

template <std::size_t N> void ShStrAppend(TskShortString<N> &s, std::string_view t)
{
    ShStrAppend(s.Bytes, N, t);
}
template <std::size_t N> void ShStrAppendChar(TskShortString<N> &s, char c)
{
    ShStrAppendChar(s.Bytes, N, c);
}

// A pooled copy (length + 2 bytes: length byte, characters, NUL) cut to 255 characters; the
// empty string gives one shared constant that is never freed.
using TskPShortString = std::uint8_t *;
TskPShortString ShStrNew(std::string_view s);
// Frees a ShStrNew copy unless nil or the shared constant; p := nil.
void ShStrFree(TskPShortString &p);
bool ShStrIsSharedEmpty(const std::uint8_t *p);

// Dest := S without trailing blanks (character 32 only), cut to Dest's capacity.
template <std::size_t N> void ShStrTrimRight(std::string_view s, TskShortString<N> &dest)
{
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    dest.Assign(s);
}

// A NUL-terminated text into a short string, at most 255 characters and the capacity; nil
// gives the empty string.
template <std::size_t N> void PCharToShStr(const char *p, TskShortString<N> &dest)
{
    std::size_t n = 0;
    while (p && n < 255 && p[n] != '\0')
        ++n;
    dest.Assign(std::string_view(p ? p : "", n));
}

// The same with at most maxLen characters; nil gives the empty string.
template <std::size_t N> void PCharToShStrLen(const char *p, int maxLen, TskShortString<N> &dest)
{
    std::size_t limit = maxLen > 0 ? static_cast<std::size_t>(maxLen) : 0;
    std::size_t n = 0;
    while (p && n < limit && n < 255 && p[n] != '\0')
        ++n;
    dest.Assign(std::string_view(p ? p : "", n));
}

// Copies S into Dest (room for destSize bytes, NUL included) and adds a NUL; returns Dest. A
// nil Dest copies nothing and returns nil.
char *ShStrToPChar(char *dest, std::size_t destSize, std::string_view s);

// ---------------------------------------------------------------------------------------------
// Names, paths, validators, bit arrays

// 1-based positions of the extension's dot (length + 1 when none) and of the last backslash
// (0 when none), scanning from the end.
void FindExtAndPathSep(std::string_view path, int &dotPos, int &sepPos);
// The characters between the last backslash and the extension, at most 31.
void ExtractTableName(std::string_view path, TskNetName &name);
std::string ExtractTableName(std::string_view path);
// 1 <= length <= maxLen and none of  " * . / : < > ? \ |
bool IsValidName(std::string_view s, int maxLen);
bool IsValidExtension(std::string_view ext);
// Holds ':' or '\', or is "." or "..".
bool IsPathLikeName(std::string_view name);
bool IsValidBlockSize(std::int64_t size);
// 1 .. 1024, the value taken as unsigned 16-bit.
bool IsValidKeyLength(std::int32_t len);

// Bit N is bit (N and 7) of byte (N shr 3).
void BitSet(void *bits, std::uint32_t n);
void BitClear(void *bits, std::uint32_t n);
bool BitIsSet(const void *bits, std::uint32_t n);
// Sets (count + 7) div 8 bytes to $FF.
void BitSetAll(void *bits, std::uint32_t count);

// ---------------------------------------------------------------------------------------------
// Pooled base objects

// Base of list items, lists, queues, events, portals and hash tables; instances live in the
// pools. Free (rather than delete) runs BeforeDestruction while the object is still whole.
class TskObject {
public:
    TskObject() = default;
    virtual ~TskObject() = default;
    TskObject(const TskObject &) = delete;
    TskObject &operator=(const TskObject &) = delete;

    void Free();

    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size);

protected:
    virtual void BeforeDestruction() {}
};

// Frees the object when not nil and clears the reference first.
template <class T> void FreeAndNil(T *&object)
{
    T *o = object;
    object = nullptr;
    if (o)
        o->Free();
}

// Base of the pointer and handle lists; Assign copies from another object of a kind it knows.
class TskPersistent {
public:
    TskPersistent() = default;
    virtual ~TskPersistent() = default;
    TskPersistent(const TskPersistent &) = delete;
    TskPersistent &operator=(const TskPersistent &) = delete;

    // The base knows no source: raises EConvertError "Cannot assign a %s to a %s".
    virtual void Assign(const TskPersistent *source);

    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size);
};

// ---------------------------------------------------------------------------------------------
// Keyed lists

class TskList;
class TskIntListItem;
class TskReadWritePortal;

// An item that knows the lists holding it: deleted from the last of them it is freed, and
// destroyed it takes itself out of each (the very slot that holds it, never another item with
// an equal key). Free it with Free: a plain delete leaves its lists only after the subclass
// parts are gone.
class TskListItem : public TskObject {
public:
    TskListItem() = default;
    ~TskListItem() override;

    // Three-way comparison of the given key with the item's own (negative when the given key
    // sorts first).
    virtual std::int32_t Compare(const void *key) const = 0;
    virtual const void *Key() const = 0;

    std::int32_t HoldingListCount() const;
    // When False, lists do not record themselves in the item, and the first list that deletes
    // it frees it.
    bool MaintainLinks() const { return maintainLinks_; }
    void SetMaintainLinks(bool value) { maintainLinks_ = value; }

protected:
    void BeforeDestruction() override;

private:
    friend class TskList;
    bool HeldBy(const TskList *list) const;
    void AddHolder(TskList *list);
    void RemoveHolder(TskList *list);
    void LeaveAllLists();

    TskList *holdingLists_ = nullptr; // made when the first list records itself
    bool removing_ = false;
    bool maintainLinks_ = true;
};

// Keyed by a pointer-width integer: an integer or an object reference.
class TskIntListItem : public TskListItem {
public:
    explicit TskIntListItem(std::intptr_t key) : key_(key) {}
    std::int32_t Compare(const void *key) const override;
    const void *Key() const override { return &key_; }
    std::intptr_t KeyAsInt() const { return key_; }

protected:
    std::intptr_t key_;
};

// Keyed by its own reference.
class TskSelfListItem : public TskIntListItem {
public:
    TskSelfListItem() : TskIntListItem(reinterpret_cast<std::intptr_t>(this)) {}
};

// Keyed by a pooled copy of a short string (cut to 255 characters), case-sensitive; the key
// given to Compare points at a length-prefixed short string.
class TskStrListItem : public TskListItem {
public:
    explicit TskStrListItem(std::string_view key);
    ~TskStrListItem() override;
    std::int32_t Compare(const void *key) const override;
    const void *Key() const override { return key_; }
    std::string KeyAsStr() const { return std::string(ShStrView(key_)); }

protected:
    TskPShortString key_;
};

// As TskStrListItem with 'a' to 'z' folded to upper case.
class TskUCStrListItem : public TskStrListItem {
public:
    using TskStrListItem::TskStrListItem;
    std::int32_t Compare(const void *key) const override;
};

// A keyed list, sorted (binary search, no duplicates) by default or unsorted (append order).
// The list does not lock; a list with a portal (TskThreadList) is bracketed by its users.
class TskList : public TskObject {
public:
    static constexpr std::int32_t kGrowBy = 64;

    TskList();
    ~TskList() override;

    // False when a sorted list already holds an equal key, or the list already holds this very
    // item (the item then stays as it was).
    bool Insert(TskListItem *item);
    std::int32_t IndexOf(const void *key) const;
    bool Exists(const void *key) const { return IndexOf(key) != -1; }
    std::int32_t IndexOfInt(std::intptr_t key) const { return IndexOf(&key); }
    std::int32_t IndexOfStr(std::string_view key) const;
    // The item at index, nil out of range.
    TskListItem *Items(std::int32_t index) const;
    std::int32_t Count() const { return count_; }
    bool IsEmpty() const { return count_ == 0; }

    // Take the item out and free it when no other list holds it. Ignored for a missing key or
    // an index out of range, and while Clear runs.
    void Delete(const void *key);
    void DeleteAt(std::int32_t index);
    // Take the item out without freeing it.
    void Remove(const void *key);
    void RemoveAt(std::int32_t index);
    // Deletes every item, last to first.
    void Clear();

    bool Sorted() const { return sorted_; }
    // Switching on takes effect only on an empty list; switching off always.
    void SetSorted(bool value);
    std::int32_t Capacity() const { return capacity_; }
    // Grows to the given capacity (never below the count).
    void SetCapacity(std::int32_t capacity);

    TskReadWritePortal *Portal() const { return portal_; }

protected:
    void SetPortal(TskReadWritePortal *portal) { portal_ = portal; }

private:
    friend class TskListItem;
    friend class TskThreadQueue;
    // Binary search: the index of an equal key (found) or where it would go.
    std::int32_t Search(const void *key, bool &found) const;
    void TakeOut(std::int32_t index, bool freeItem);
    // Called by a destroyed item: drops the slot holding it.
    void Forget(TskListItem *item);

    TskListItem **items_ = nullptr; // allocated on first insert
    std::int32_t capacity_ = kGrowBy;
    std::int32_t allocated_ = 0;
    std::int32_t count_ = 0;
    bool sorted_ = true;
    bool clearing_ = false;
    TskReadWritePortal *portal_ = nullptr;
};

// A growable array of untyped pointers.
class TskPointerList : public TskPersistent {
public:
    TskPointerList();
    ~TskPointerList() override;

    // From another TskPointerList: empties itself and appends every pointer of the source.
    void Assign(const TskPersistent *source) override;
    bool Append(void *p);
    void *Items(std::int32_t index) const;
    // Writing out of range is ignored.
    void SetItems(std::int32_t index, void *p);
    std::int32_t Count() const { return count_; }
    // A larger count grows the capacity first; the new slots are nil.
    void SetCount(std::int32_t count);
    std::int32_t Capacity() const { return capacity_; }
    // Count 0, every slot nil.
    void Empty();

private:
    void Grow(std::int32_t capacity);

    void **items_ = nullptr;
    std::int32_t capacity_ = 0;
    std::int32_t count_ = 0;
};

// A growable array of handles the list owns and closes.
class TskHandleList : public TskPersistent {
public:
    TskHandleList();
    ~TskHandleList() override; // closes every handle

    void Append(win::HANDLE handle);
    win::HANDLE Items(std::int32_t index) const; // nil out of range
    std::int32_t Count() const { return count_; }
    bool IsEmpty() const { return count_ == 0; }
    std::int32_t Capacity() const { return capacity_; }
    // The handles themselves, for waiting on all of them at once.
    const win::HANDLE *Handles() const { return items_; }
    // Closes every handle, last to first, and empties the list.
    void DeleteAll();
    // Takes a handle out without closing it.
    void RemoveAt(std::int32_t index);
    // Count 0 without closing.
    void Empty() { count_ = 0; }

private:
    void Grow(std::int32_t capacity);

    win::HANDLE *items_ = nullptr;
    std::int32_t capacity_ = 0;
    std::int32_t count_ = 0;
};

// First in, first out over an unsorted list.
class TskQueue : public TskObject {
public:
    TskQueue();
    ~TskQueue() override; // the items still queued are deleted with the inner list

    void Enqueue(TskListItem *item);
    // The first item, taken out without being freed, or nil.
    TskListItem *Dequeue();
    std::int32_t Count() const { return list_->Count(); }
    TskListItem *Items(std::int32_t index) const { return list_->Items(index); }

protected:
    TskList *list_;
};

// ---------------------------------------------------------------------------------------------
// Locks, events, thread lists and queues, handle pools

// A reentrant readers/writer lock. Readers share it; a writer holds it alone; a new reader
// queues behind a waiting writer, and the end of a write admits every waiting reader before the
// next writer. The writer thread may take read and write locks again without blocking. A thread
// holding a read lock must not ask for the write lock, nor for the read lock again while a
// writer may be waiting: it would wait for itself.
class TskReadWritePortal : public TskObject {
public:
    TskReadWritePortal() = default;

    void BeginRead();
    void EndRead();
    void BeginWrite();
    // Only the writer thread can end a write; an unbalanced call from another thread is ignored.
    void EndWrite();

    // The counts, for diagnostics.
    std::uint32_t ActiveReaders() const;
    bool WriterActive() const;
    std::uint32_t WaitingReaders() const;
    std::uint32_t WaitingWriters() const;

private:
    void AdmitNextWriter();

    mutable std::mutex mutex_;
    std::condition_variable readersCv_;
    std::condition_variable writersCv_;
    std::uint32_t activeReaders_ = 0;
    bool writerActive_ = false;
    std::uint32_t writerThread_ = 0;
    std::uint32_t waitingReaders_ = 0;
    std::uint32_t waitingWriters_ = 0;
    std::uint32_t writerReadNesting_ = 0;
    std::uint32_t writeNesting_ = 0;
    // Waiting readers are admitted by a batch number, waiting writers by a grant each; the
    // admitting thread has already counted them in.
    std::uint64_t readerBatch_ = 0;
    std::uint32_t writerGrants_ = 0;
};

// An auto-reset event, not signalled after creation.
class TskEvent : public TskObject {
public:
    // Takes an event from the event pool (reset), or makes one when there is no pool.
    TskEvent();
    // Returns the event to the pool, or closes it when there is no pool.
    ~TskEvent() override;

    void SignalEvent();
    // Waits for the event; 0 means no limit. A time-out raises EskException 288 "Timed out
    // waiting for reply"; any other failure raises EskException 289 with the system's message.
    void WaitFor(std::uint32_t timeout);
    win::HANDLE Handle() const { return handle_; }

private:
    win::HANDLE handle_;
};

// A keyed list with its own portal; the list operations do not lock, callers bracket them.
class TskThreadList : public TskList {
public:
    TskThreadList();
    ~TskThreadList() override;

    TskThreadList *BeginRead();
    void EndRead();
    TskThreadList *BeginWrite();
    void EndWrite();

private:
    TskReadWritePortal *ownPortal_;
};

// A queue with its own portal; producers and consumers bracket Enqueue and Dequeue with the
// write lock.
class TskThreadQueue : public TskQueue {
public:
    TskThreadQueue();
    ~TskThreadQueue() override;

    TskThreadQueue *BeginWrite();
    void EndWrite();

private:
    TskReadWritePortal *portal_;
};

// Spare auto-reset events, recycled last in, first out: events come and go with every request.
class TskEventPool {
public:
    explicit TskEventPool(std::int32_t initialCount);
    ~TskEventPool();
    TskEventPool(const TskEventPool &) = delete;
    TskEventPool &operator=(const TskEventPool &) = delete;

    // A spare event as it was returned (it is not reset here), or a new non-signalled one.
    win::HANDLE Get();
    void Put(win::HANDLE handle);
    std::int32_t SpareCount() const { return spares_->Count(); }

private:
    std::unique_ptr<TskHandleList> spares_;
    TskPadlock lock_;
};

// The process-wide pool (nil before start-up and after shut-down).
extern TskEventPool *EventPool;

// ---------------------------------------------------------------------------------------------
// Threads

// A pooled thread whose termination handler runs directly on the ending thread.
class TskThread : public TThread {
public:
    TskThread() = default;

    // Waits at most timeout ms for the thread's end: 0 ended, 258 timed out, other values a
    // failure; raises nothing. On the main thread messages sent to it from other threads are
    // delivered meanwhile, and each delivery starts the full time-out again.
    std::uint32_t WaitForQuietly(std::uint32_t timeout);

    // Ends the thread (Terminate and wait), then frees the object.
    void Free();

    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size);

protected:
    void DoTerminate() override;
};

// ---------------------------------------------------------------------------------------------
// Component base

// Notification codes sent to dependents.
constexpr std::uint8_t dnRemove = 2;
constexpr std::uint8_t dnDeactivate = 4;
constexpr std::uint8_t dnDestroy = 5;
constexpr std::uint8_t dnRebind = 6;
constexpr std::uint8_t dnConnectionLost = 10;

// The client's version number, published as Version and sent when attaching to a server.
constexpr std::int32_t skClientVersion = 20500;

// Base of every Skerry component: the platform's component (owner, name, tag, free
// notification, loading, the Free tear-down) with a list of dependents told when this component
// deactivates, is destroyed, changes its name or loses its connection. Instances come from the
// pools.
//
// Subclasses override Destroy for their tear-down and call the base's Destroy last.
class TskComponent : public TComponent {
public:
    explicit TskComponent(TComponent *owner);

    // Called on each dependent; empty here.
    virtual void DependentNotification(std::uint8_t how, TskComponent *sender, std::int32_t data);
    // Sends How with Data 0 to every dependent.
    virtual void NotifyDependents(std::uint8_t how);
    // Newest dependent first, from a snapshot taken under the read lock: the lock is not held
    // while a dependent runs, so it may add or remove dependents; a dependent removed meanwhile
    // is skipped. The destruction notice goes out once.
    void NotifyDependentsEx(std::uint8_t how, std::int32_t data);
    // nil is ignored; each dependent is recorded once. Adding the component itself is an
    // assertion failure.
    void AddDependent(TskComponent *component);
    void RemoveDependent(TskComponent *component);
    std::int32_t DependentCount() const;
    bool HasDependent(const TskComponent *component) const;

    // Always the client version 20500 / 10000 formatted with "%5.4f"; writing is ignored.
    std::string Version() const;
    void SetVersion(const std::string &) {}

    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size);

protected:
    ~TskComponent() override;
    // dnDestroy to the dependents and the dependents list freed, then the platform's tear-down.
    void Destroy() override;
    // The platform's notification, passed on to the overload below when the component is a
    // Skerry component.
    void Notification(TComponent *component, TOperation operation) override;
    // Removal notices about Skerry components; empty here.
    virtual void Notification(TskComponent *component, TOperation operation);

private:
    TskThreadList *dependents_ = nullptr; // made on the first AddDependent
    bool destroying_ = false;
};

// Frees a component held in a unique_ptr.
struct TskComponentFree {
    void operator()(TskComponent *component) const
    {
        if (component)
            component->Free();
    }
};
template <class T> using TskComponentPtr = std::unique_ptr<T, TskComponentFree>;

// ---------------------------------------------------------------------------------------------
// Unit start-up and shut-down

// Makes the 92 memory pools (unless first use already did), then the pool of 250 events.
// Harmless when repeated.
void skllbaseInitialize();
// Frees the event pool, then the memory pools with all their blocks: everything pooled must
// have been released before.
void skllbaseFinalize();
