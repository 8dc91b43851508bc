// The server-engine interface: lifecycle walked together with the attached components, the
// register of interests and the process-wide engine list.
#include "sklleng.h"

#include <algorithm>
#include <exception>

TskThreadList *ServerEngineList = nullptr;

void skllengInitialize()
{
    // A second call keeps the existing list, so initializing twice does not leak the first list or
    // lose engines already registered in it.
    if (!ServerEngineList)
        ServerEngineList = new TskThreadList;
}

void skllengFinalize()
{
    // FreeAndNil sets the pointer back to nil. An engine built or destroyed after this finds no
    // list and skips registering or deregistering.
    FreeAndNil(ServerEngineList);
}

namespace {

// The object's address, used as an integer key. The same object always yields the same key, and
// the pointer is never dereferenced.
std::intptr_t KeyOf(const void *object)
{
    return reinterpret_cast<std::intptr_t>(object);
}

// Write and read brackets of a thread list that also close on an exception.
class ListWrite {
public:
    // The lock is taken in the constructor and released in the destructor, so an early return or
    // an exception inside the scope still releases it.
    explicit ListWrite(TskThreadList *list) : list_(list) { list_->BeginWrite(); }
    ~ListWrite() { list_->EndWrite(); }
    ListWrite(const ListWrite &) = delete;
    ListWrite &operator=(const ListWrite &) = delete;

private:
    TskThreadList *list_;
};

class ListRead {
public:
    explicit ListRead(TskThreadList *list) : list_(list) { list_->BeginRead(); }
    ~ListRead() { list_->EndRead(); }
    ListRead(const ListRead &) = delete;
    ListRead &operator=(const ListRead &) = delete;

private:
    TskThreadList *list_;
};

class PortalWrite {
public:
    explicit PortalWrite(TskReadWritePortal *portal) : portal_(portal) { portal_->BeginWrite(); }
    ~PortalWrite() { portal_->EndWrite(); }
    PortalWrite(const PortalWrite &) = delete;
    PortalWrite &operator=(const PortalWrite &) = delete;

private:
    TskReadWritePortal *portal_;
};

// The list kept as a hash value: an unsorted TskList, so that its entries stay in the order
// they were added.
TskList *NewEntryList()
{
    auto *list = new TskList;
    list->SetSorted(false);
    return list;
}

// The disposal callback of both hash tables. The value is the address of the entry list, and 0 is
// skipped.
void FreeEntryList(TskBaseHashTable *, std::uintptr_t value)
{
    if (value)
        reinterpret_cast<TskList *>(value)->Free();
}

} // namespace

// =============================================================================================
// TskInterestStructure

TskInterestStructure::TskInterestStructure()
    : byTarget_(new TskHash), bySource_(new TskHash), portal_(new TskReadWritePortal)
{
    // Through this callback each table owns its lists. Removing a key or freeing the table also
    // frees the key's list.
    byTarget_->OnDisposeData = FreeEntryList;
    bySource_->OnDisposeData = FreeEntryList;
}

TskInterestStructure::~TskInterestStructure()
{
    byTarget_->Free();
    bySource_->Free();
    portal_->Free();
}

// Creates the key's list on first use. An item already in the list is not added again, so calling
// AddInterest(a, b) twice leaves one entry for a under b and one for b under a.
void TskInterestStructure::Link(TskHash *table, const void *key, const void *item)
{
    auto k = static_cast<std::uintptr_t>(KeyOf(key));
    auto *list = reinterpret_cast<TskList *>(table->Get(k));
    if (!list) {
        list = NewEntryList();
        table->Add(k, reinterpret_cast<std::uintptr_t>(list));
    }
    std::intptr_t itemKey = KeyOf(item);
    if (list->IndexOf(&itemKey) < 0)
        list->Insert(new TskIntListItem(itemKey));
}

// An unknown key does nothing. Removing the last item drops the key, so SourceCount and
// TargetCount only count keys that still have items.
void TskInterestStructure::Unlink(TskHash *table, const void *key, const void *item)
{
    auto k = static_cast<std::uintptr_t>(KeyOf(key));
    auto *list = reinterpret_cast<TskList *>(table->Get(k));
    if (!list)
        return;
    std::intptr_t itemKey = KeyOf(item);
    list->Delete(&itemKey);
    if (list->IsEmpty())
        table->Remove(k); // frees the list
}

// Returns a copy of the addresses in list order. A key with no list gives an empty vector.
std::vector<const void *> TskInterestStructure::ItemsOf(const TskHash *table, const void *key)
{
    std::vector<const void *> items;
    auto *list = reinterpret_cast<TskList *>(table->Get(static_cast<std::uintptr_t>(KeyOf(key))));
    if (!list)
        return items;
    for (std::int32_t i = 0; i < list->Count(); ++i) {
        auto *entry = static_cast<TskIntListItem *>(list->Items(i));
        items.push_back(reinterpret_cast<const void *>(entry->KeyAsInt()));
    }
    return items;
}

// Keeps the two tables mirrored: a in b's list of byTarget_, and b in a's list of bySource_.
void TskInterestStructure::AddInterest(const void *a, const void *b)
{
    Link(byTarget_, b, a);
    Link(bySource_, a, b);
}

// For each target of a, Unlink takes a out of that target's list in byTarget_. The targets list
// itself is not changed by the loop; the final Remove frees it. Example: if a is interested in b1
// and b2, and each has only a, both b1 and b2 are dropped from byTarget_ and a is dropped from
// bySource_.
void TskInterestStructure::RemoveAllInterests(const void *a)
{
    auto k = static_cast<std::uintptr_t>(KeyOf(a));
    auto *targets = reinterpret_cast<TskList *>(bySource_->Get(k));
    if (!targets)
        return;
    for (std::int32_t i = targets->Count() - 1; i >= 0; --i) {
        auto *entry = static_cast<TskIntListItem *>(targets->Items(i));
        Unlink(byTarget_, reinterpret_cast<const void *>(entry->KeyAsInt()), a);
    }
    bySource_->Remove(k);
}

void TskInterestStructure::RemoveInterest(const void *a, const void *b)
{
    Unlink(byTarget_, b, a);
    Unlink(bySource_, a, b);
}

std::vector<const void *> TskInterestStructure::InterestsOf(const void *a) const
{
    return ItemsOf(bySource_, a);
}

std::vector<const void *> TskInterestStructure::InterestedIn(const void *b) const
{
    return ItemsOf(byTarget_, b);
}

// =============================================================================================
// TskBaseServerEngine

TskBaseServerEngine::TskBaseServerEngine(TComponent *owner) : TskStateComponent(owner)
{
    // Registers the engine only while the unit is initialized, between skllengInitialize and
    // skllengFinalize.
    if (ServerEngineList) {
        ListWrite lock(ServerEngineList);
        ServerEngineList->Insert(new TskIntListItem(KeyOf(this)));
    }
    interests_ = new TskInterestStructure;
    attached_ = new TskThreadList;
    // Unsorted: append order is age order, and the walks go newest first.
    attached_->SetSorted(false);
}

// Components are cleared newest first. Then the attached list and the interests are freed, and the
// engine is deregistered. The base Destroy runs last. After this attached_ is nil, so SetState
// takes the plain base path and IsAttached returns false.
void TskBaseServerEngine::Destroy()
{
    if (attached_) {
        // The snapshot is copied under the read lock, and the lock is released before any
        // component is called.
        std::vector<TskEngineAttachedComponent *> components = AttachedComponents();
        for (auto it = components.rbegin(); it != components.rend(); ++it)
            (*it)->SetServerEngine(nullptr);
        FreeAndNil(attached_);
    }
    FreeAndNil(interests_);
    if (ServerEngineList) {
        ListWrite lock(ServerEngineList);
        std::intptr_t key = KeyOf(this);
        ServerEngineList->Delete(&key);
    }
    TskStateComponent::Destroy();
}

// After Destroy, attached_ is nil and the result is empty.
std::vector<TskEngineAttachedComponent *> TskBaseServerEngine::AttachedComponents() const
{
    std::vector<TskEngineAttachedComponent *> components;
    if (!attached_)
        return components;
    ListRead lock(attached_);
    for (std::int32_t i = 0; i < attached_->Count(); ++i) {
        auto *entry = static_cast<TskIntListItem *>(attached_->Items(i));
        components.push_back(reinterpret_cast<TskEngineAttachedComponent *>(entry->KeyAsInt()));
    }
    return components;
}

bool TskBaseServerEngine::IsAttached(const TskEngineAttachedComponent *component) const
{
    if (!attached_)
        return false;
    ListRead lock(attached_);
    std::intptr_t key = KeyOf(component);
    return attached_->IndexOf(&key) >= 0;
}

void TskBaseServerEngine::AddInterest(const void *a, const void *b)
{
    PortalWrite lock(interests_->Portal());
    interests_->AddInterest(a, b);
}

// This default reads the record alone. bookmarkRead stays false, so the caller fetches the
// bookmark with CursorGetBookmark.
TskResult TskBaseServerEngine::RecordReadWithBookmark(TskCursorID cursorID, TskRecordMove move,
                                                      TskLockType lockType, void *data,
                                                      bool &bookmarkRead)
{
    bookmarkRead = false;
    switch (move) {
    case TskRecordMove::Current:
        return RecordGet(cursorID, lockType, data);
    case TskRecordMove::Next:
        return RecordGetNext(cursorID, lockType, data);
    case TskRecordMove::Prior:
        return RecordGetPrior(cursorID, lockType, data);
    }
    // Reached only for a move value outside the three enumerators.
    return skcInvalidParameter;
}

TskResult TskBaseServerEngine::RecordInsertBatchSend(TskCursorID, std::uint32_t, std::uint32_t,
                                                     const void *, bool &sent)
{
    // This default sends nothing. Sent = false tells the caller to use RecordInsertBatch instead.
    sent = false;
    return 0;
}

TskResult TskBaseServerEngine::RecordInsertBatchResult(TskCursorID, std::uint32_t, TskResult *)
{
    return skcInvalidParameter; // nothing was sent
}

bool TskBaseServerEngine::CursorHasWireAddition(TskCursorID, TskWireAdditions)
{
    return false;
}

void TskBaseServerEngine::RemoveAllInterests(const void *a)
{
    PortalWrite lock(interests_->Portal());
    interests_->RemoveAllInterests(a);
}

void TskBaseServerEngine::RemoveInterest(const void *a, const void *b)
{
    PortalWrite lock(interests_->Portal());
    interests_->RemoveInterest(a, b);
}

// Attaching a component already in the list adds no second entry, but SetServerEngine is still
// called again. A new entry goes at the end, so the list stays oldest first.
void TskBaseServerEngine::AttachComponent(TskEngineAttachedComponent *component)
{
    if (!component)
        return;
    {
        ListWrite lock(attached_);
        std::intptr_t key = KeyOf(component);
        if (attached_->IndexOf(&key) < 0)
            attached_->Insert(new TskIntListItem(key));
    }
    // Called after the list lock is released, so the component's override runs without the
    // engine's list lock held.
    component->SetServerEngine(this);
}

void TskBaseServerEngine::DetachComponent(TskEngineAttachedComponent *component)
{
    // IsAttached takes and releases its own read lock before the write lock below is taken.
    if (!component || !IsAttached(component))
        return;
    component->SetServerEngine(nullptr);
    {
        ListWrite lock(attached_);
        std::intptr_t key = KeyOf(component);
        attached_->Delete(&key);
    }
    // Drops only the interests in which the component is A. Entries naming it as B stay.
    RemoveAllInterests(component);
}

// Components are walked newest first. Stepped gains each component once, however many steps it
// takes part in, so RestoreAfterFailure resets each component once.
void TskBaseServerEngine::StepTo(TskState next, std::vector<TskEngineAttachedComponent *> &stepped)
{
    // A snapshot rather than the list's read lock held across the walk: a component that
    // detaches itself while it steps would otherwise wait for its own lock.
    std::vector<TskEngineAttachedComponent *> components = AttachedComponents();
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        TskEngineAttachedComponent *component = *it;
        // Skips a component that an earlier component detached during this same walk.
        if (!IsAttached(component))
            continue;
        if (std::find(stepped.begin(), stepped.end(), component) == stepped.end())
            stepped.push_back(component);
        component->SetState(next);
    }
    // The inherited walk from the current state to Next is the single step that enters Next:
    // the state, its hook and OnStateChange.
    TskStateComponent::SetState(next);
}

// Components are restored in the reverse order they first stepped. Components detached since are
// skipped. Exceptions are swallowed here so that SetState rethrows the original failure.
void TskBaseServerEngine::RestoreAfterFailure(
    TskState original, const std::vector<TskEngineAttachedComponent *> &stepped)
{
    // Best effort: the failure being reported is the one that matters.
    for (auto it = stepped.rbegin(); it != stepped.rend(); ++it) {
        if (!IsAttached(*it))
            continue;
        try {
            (*it)->SetState(original);
        } catch (...) {
        }
    }
    try {
        // The engine is only reset if it actually moved. If the first component of the first step
        // fails, the engine is still at Original and is left alone.
        if (State() != original)
            TskStateComponent::SetState(original);
    } catch (...) {
    }
}

// Example: if the path from O to T passes through S, there are two StepTo calls. A failure in the
// second call leaves the components that stepped at S or T and the engine at S. All of them are
// returned to O, and the exception is rethrown.
void TskBaseServerEngine::SetState(TskState target)
{
    if (State() == target)
        return;
    // With no attached list, which is the case after Destroy, only the engine walks.
    if (!attached_) {
        TskStateComponent::SetState(target);
        return;
    }
    const TskState original = State();
    std::vector<TskEngineAttachedComponent *> stepped;
    try {
        while (State() != target) {
            TskState next = NextStateTowards(State(), target);
            // If NextStateTowards offers no move, the loop ends short of Target without an
            // exception.
            if (next == State())
                break; // unsupported and failed reach nothing else
            StepTo(next, stepped);
        }
    } catch (...) {
        RestoreAfterFailure(original, stepped);
        throw;
    }
}
