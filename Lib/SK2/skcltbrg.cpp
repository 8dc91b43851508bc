// The range stack of a table.
#include "skcltbrg.h"

#include "skllbase.h"

TskTableRangeStack::~TskTableRangeStack()
{
    Clear();
}

void TskTableRangeStack::release(Entry &entry)
{
    // An entry with no range has size -1, and a negative size is passed to the pool as 0; a buffer
    // is freed only when one is held.
    if (entry.buffer)
        PoolFreeMem(entry.buffer, static_cast<std::size_t>(entry.size < 0 ? 0 : entry.size));
    // Resetting leaves the entry as "no range": a nil buffer and size -1, the same state Push
    // leaves the current range in.
    entry = Entry{};
}

void TskTableRangeStack::Push()
{
    // The current entry's buffer moves onto the stack with its ownership; current_ is reset
    // without release, so that buffer is freed only once, later.
    entries_.push_back(current_);
    current_ = Entry{};
}

void TskTableRangeStack::Pop(void *&buffer, std::int32_t &size)
{
    if (entries_.empty()) {
        buffer = nullptr;
        size = 0;
        return;
    }
    buffer = entries_.back().buffer;
    size = entries_.back().size;
    entries_.pop_back();
}

void TskTableRangeStack::PopToCurrent(void *&buffer, std::int32_t &size)
{
    Pop(buffer, size);
    release(current_);
    current_.buffer = buffer;
    // On an empty stack Pop yields nil, so the current range becomes "none" with size -1, not 0.
    current_.size = buffer ? size : -1;
}

void TskTableRangeStack::ReplaceCurrent(void *buffer, std::int32_t size)
{
    release(current_);
    current_.buffer = buffer;
    current_.size = buffer ? size : -1;
}

void TskTableRangeStack::ClearCurrent()
{
    release(current_);
}

void TskTableRangeStack::Clear()
{
    // Each stacked buffer is freed from the top down, then the current range, so nothing the stack
    // owns is left.
    while (!entries_.empty()) {
        release(entries_.back());
        entries_.pop_back();
    }
    ClearCurrent();
}
