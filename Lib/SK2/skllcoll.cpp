// A thread-safe container of self-registering items.
#include "skllcoll.h"

#include <algorithm>

#include "skclbase.h"
#include "sksrmgr.h"
#include "vcl/SysUtils.h"

namespace {

constexpr std::int32_t kDuplicateItem = 1010; // SK_CLIENT_STRINGS

} // namespace

// Only a container that refuses the item raises, with the SK_CLIENT_STRINGS text when that string
// table exists and an empty message when it is null; without a container the item stands alone.
TskCollectionItem::TskCollectionItem(TskCollection *container) : container_(container)
{
    if (container_ && !container_->InsertItem(this)) {
        container_ = nullptr;
        throw Exception(SK_CLIENT_STRINGS ? SK_CLIENT_STRINGS->GetString(kDuplicateItem)
                                          : std::string());
    }
}

// Unregistering here keeps the container from holding a freed pointer, and it is also what shrinks
// the list while the container's destructor deletes its items.
TskCollectionItem::~TskCollectionItem()
{
    if (container_)
        container_->RemoveItem(this);
}

std::int32_t TskCollectionItem::Index() const
{
    // Without a container this gives 0; an item whose container no longer lists it gets -1 from
    // IndexOf.
    return container_ ? container_->IndexOf(this) : 0;
}

TskCollection::~TskCollection()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Each delete runs the item's destructor, which calls RemoveItem and locks lock_ again on this
    // thread, so the mutex must be recursive; the loop ends only because every delete shrinks
    // items_ by one.
    while (!items_.empty())
        delete items_.back(); // the item takes itself out
}

TskCollectionItem *TskCollection::Items(std::int32_t index) const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A negative index is tested before the cast, so that it cannot wrap to a huge unsigned value.
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size())
        return nullptr;
    return items_[index];
}

std::int32_t TskCollection::Count() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return static_cast<std::int32_t>(items_.size());
}

std::int32_t TskCollection::IndexOf(const TskCollectionItem *item) const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto at = std::find(items_.begin(), items_.end(), item);
    return at == items_.end() ? -1 : static_cast<std::int32_t>(at - items_.begin());
}

bool TskCollection::InsertItem(TskCollectionItem *item)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Virtual so a derived collection can refuse an item; this one accepts every item.
    items_.push_back(item);
    return true;
}

void TskCollection::RemoveItem(TskCollectionItem *item)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Only the first match is erased.
    auto at = std::find(items_.begin(), items_.end(), item);
    if (at != items_.end())
        items_.erase(at);
}
