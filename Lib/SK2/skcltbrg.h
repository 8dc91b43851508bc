// The range stack of a table: the table saves its current key range here while it works under
// another one, and puts it back afterwards.
#pragma once

#include <cstdint>
#include <vector>

// Owns the range buffers it holds, all taken from the pooled allocator with their sizes. The
// buffers' content is the table's business. Used by one thread at a time; it takes no lock.
class TskTableRangeStack {
public:
    TskTableRangeStack() = default;
    ~TskTableRangeStack();
    TskTableRangeStack(const TskTableRangeStack &) = delete;
    TskTableRangeStack &operator=(const TskTableRangeStack &) = delete;

    // The current range goes on top (also when there is none: nil and size -1); afterwards
    // there is no current range.
    void Push();
    // The top entry's buffer and size, the entry removed; nil and 0 when the stack is empty.
    // The caller owns the buffer (release it with PoolFreeMem and its size).
    void Pop(void *&buffer, std::int32_t &size);
    // As Pop, and the popped buffer becomes the current range (the one held before is released
    // first); the stack keeps owning it.
    void PopToCurrent(void *&buffer, std::int32_t &size);
    // Releases the current range and makes Buffer of Size bytes (pooled) the current one.
    void ReplaceCurrent(void *buffer, std::int32_t size);
    // Releases the current range; none afterwards.
    void ClearCurrent();
    // Releases every entry's buffer and the current range.
    void Clear();

    bool HasCurrent() const { return current_.buffer != nullptr; }
    bool IsEmpty() const { return entries_.empty(); }
    std::int32_t Count() const { return static_cast<std::int32_t>(entries_.size()); }
    void *Current() const { return current_.buffer; }
    std::int32_t CurrentSize() const { return current_.size; }

private:
    struct Entry {
        void *buffer = nullptr;
        std::int32_t size = -1;
    };

    static void release(Entry &entry);

    std::vector<Entry> entries_; // the top is the last
    Entry current_;
};
