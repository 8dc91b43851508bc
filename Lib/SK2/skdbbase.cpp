// The data-access components' exception and raise routines.
#include "skdbbase.h"

#include "sksrmgr.h"

#include <algorithm>
#include <vector>

#include "win/CodePage.h"

// Builds database exception messages from string tables and raises them, and keeps a tree of named
// data-access nodes bound to owner nodes. Messages come from format entries in
// SK_DATASET_ERROR_STRINGS, and GetErrorText picks a table by the code's range; a missing table
// gives empty text rather than a second failure. A node binds to an owner, which records it both
// as a component dependent and in a locked list of pointer keys; the owner's notifications close,
// unlink or rebind it. While components are being read, activation and owner-name changes are
// recorded in one shared deferred list, which Loaded applies level by level. TskDBStandaloneList
// keeps a separate locked set of nodes and closes them when it goes away.
TskStringResource *SK_DATASET_ERROR_STRINGS = nullptr;

namespace {

// Format entries in SK_DATASET_ERROR_STRINGS; all lie in the 54528–54783 range that GetErrorText
// sends to that same table.
constexpr TskResult kNoCodeFormat = 54528;       // "Skerry: %s [no error code]"
constexpr TskResult kResultFormat = 54529;       // "Skerry: %s [$%x/%d]"
constexpr TskResult kNilName = 54530;            // "<nil pointer>"
constexpr TskResult kUnnamedFormat = 54531;      // "<unnamed %s instance>"
constexpr TskResult kObjectFormat = 54532;       // "Skerry: %s: %s [no error code]"
constexpr TskResult kObjectResultFormat = 54581; // "Skerry: %s: %s [$%x/%d]"

// Size of every buffer handed to GetStringZ here; GetBDEErrorText's array parameter is fixed to
// the same 128.
constexpr std::size_t kErrorTextBuffer = 128;

// With no table loaded the result is an empty string, so every builder below still gets a format
// to pass to Format.
std::string text(const TskStringResource *table, TskResult code)
{
    return table != nullptr ? table->GetString(code) : std::string();
}

// GetStringZ into a 128-byte buffer. A message is being built for another failure, so a table
// that cannot be read gives an empty text rather than hiding that failure.
void errorTextZ(const TskStringResource *table, TskResult code, char *buffer)
{
    // Cleared first so that a null table or a caught lookup failure still leaves a terminated,
    // empty string for the caller to copy.
    buffer[0] = '\0';
    if (table == nullptr)
        return;
    try {
        table->GetStringZ(code, buffer, kErrorTextBuffer);
    } catch (const EskStringResourceError &) {
        buffer[0] = '\0';
    }
}

} // namespace

// A null pointer gives the nil-name entry; an empty name gives the unnamed format filled with
// className; any other name is used as it stands.
std::string ObjectErrorName(const std::string *name, std::string_view className)
{
    if (name == nullptr)
        return text(SK_DATASET_ERROR_STRINGS, kNilName);
    if (name->empty())
        return Format(text(SK_DATASET_ERROR_STRINGS, kUnnamedFormat), {className});
    return *name;
}

std::string DatasetErrorText(TskResult code)
{
    return text(SK_DATASET_ERROR_STRINGS, code);
}

// Code 0 marks an error that carries no result code; msg is inserted into the no-code format.
EskDatabaseError EskDatabaseError::CreateNoCode(std::string_view msg)
{
    return EskDatabaseError(Format(text(SK_DATASET_ERROR_STRINGS, kNoCodeFormat), {msg}), 0);
}

// The error is built with an empty message first because GetErrorText reads the stored code; the
// message is set afterwards. The code fills both numeric slots, e.g. code 293 is shown once in hex
// and once in decimal. The second parameter is ignored.
EskDatabaseError EskDatabaseError::CreateForResult(TskResult code, std::int32_t /*reserved*/)
{
    EskDatabaseError error(std::string(), code);
    error.SetMessage(
        Format(text(SK_DATASET_ERROR_STRINGS, kResultFormat), {error.GetErrorText(), code, code}));
    return error;
}

// Same two-step pattern as CreateForResult, but the format is a literal rather than a table entry.
EskCommitOutcomeUnknown::EskCommitOutcomeUnknown(TskResult code) : EskDatabaseError({}, code)
{
    SetMessage(Format("Skerry: The commit may have completed; its answer did not arrive (%s) "
                      "[$%x/%d]",
                      {GetErrorText(), code, code}));
}

bool CommitOutcomeUnknown(TskResult result)
{
    // Timed out, connection lost, answer unreadable: in each the commit may have reached the
    // server.
    return result == 288 || result == 292 || result == 293;
}

// The name is resolved through ObjectErrorName, so a null or empty name still yields a readable
// label.
EskDatabaseError EskDatabaseError::CreateForObject(const std::string *name,
                                                   std::string_view className, TskResult code,
                                                   std::string_view msg)
{
    return withObjectName(ObjectErrorName(name, className), code, msg);
}

EskDatabaseError EskDatabaseError::CreateForObjectFmt(const std::string *name,
                                                      std::string_view className, TskResult code,
                                                      std::initializer_list<FormatArg> args)
{
    return withObjectNameFmt(ObjectErrorName(name, className), code, args);
}

// kObjectFormat has no numeric slots, so the code is stored on the error but not printed.
EskDatabaseError EskDatabaseError::withObjectName(const std::string &objectName, TskResult code,
                                                  std::string_view msg)
{
    return EskDatabaseError(
        Format(text(SK_DATASET_ERROR_STRINGS, kObjectFormat), {objectName, msg}), code);
}

// The code's own text serves as the format for args; that detail is then wrapped with the object
// label and the code printed twice.
EskDatabaseError EskDatabaseError::withObjectNameFmt(const std::string &objectName, TskResult code,
                                                     std::initializer_list<FormatArg> args)
{
    EskDatabaseError error(std::string(), code);
    std::string detail = Format(error.GetErrorText(), args);
    error.SetMessage(Format(text(SK_DATASET_ERROR_STRINGS, kObjectResultFormat),
                            {objectName, detail, code, code}));
    return error;
}

// Codes 54528–54783 go to the dataset table, 256–511 to SK_GENERAL_STRINGS, and all others to
// GetBDEErrorText; e.g. code 300 is read from the general table. Each branch leaves a terminated
// string in buffer.
std::string EskDatabaseError::GetErrorText() const
{
    char buffer[kErrorTextBuffer];
    if (errorCode_ >= 54528 && errorCode_ <= 54783)
        errorTextZ(SK_DATASET_ERROR_STRINGS, errorCode_, buffer);
    else if (errorCode_ >= 256 && errorCode_ <= 511)
        errorTextZ(SK_GENERAL_STRINGS, errorCode_, buffer);
    else
        GetBDEErrorText(errorCode_, buffer);
    return buffer;
}

// Returns 0 whatever the lookup did; a failed lookup shows only as an empty buffer.
TskResult GetBDEErrorText(TskResult code, char (&buffer)[128])
{
    errorTextZ(SK_BDE_ERROR_STRINGS, code, buffer);
    return 0;
}

// Zero means success; any other value throws through CreateForResult.
void Check(TskResult result)
{
    if (result != 0)
        RaiseResultError(result);
}

void RaiseResultError(TskResult code)
{
    throw EskDatabaseError::CreateForResult(code, 0);
}

// The detail passed in is the code's dataset-table text, which is empty when the table has no
// entry or is not loaded.
void RaiseObjectError(const std::string *name, std::string_view className, TskResult code)
{
    throw EskDatabaseError::CreateForObject(name, className, code, DatasetErrorText(code));
}

void RaiseObjectErrorFmt(const std::string *name, std::string_view className, TskResult code,
                         std::initializer_list<FormatArg> args)
{
    throw EskDatabaseError::CreateForObjectFmt(name, className, code, args);
}

// ---------------------------------------------------------------------------------------------
// Named hierarchy

namespace {

constexpr TskResult kMustBeClosed = 54534;
constexpr TskResult kMustBeOpen = 54535;
constexpr TskResult kNoOwner = 54536;
constexpr TskResult kNoName = 54537;
constexpr TskResult kNoOwnerName = 54538;
// Loaded walks levels 1 to 4; a node recorded with a level_ outside that range is never applied
// from the deferred list.
constexpr std::int32_t kLevels = 4;

// Nodes whose activation waits for the end of loading, in the order they were recorded. Used
// only from the thread that builds the components.
std::vector<TskDBListItem *> *deferredOpen = nullptr;

// The list is allocated on first use. A node is recorded once, even if both SetActive and
// SetOwnerName record it while reading.
void deferNode(TskDBListItem *item)
{
    if (!deferredOpen)
        deferredOpen = new std::vector<TskDBListItem *>;
    if (std::find(deferredOpen->begin(), deferredOpen->end(), item) == deferredOpen->end())
        deferredOpen->push_back(item);
}

// Removes every occurrence but keeps the vector; freeDeferredWhenEmpty releases it once nothing is
// left.
void forgetDeferred(TskDBListItem *item)
{
    if (!deferredOpen)
        return;
    std::erase(*deferredOpen, item);
}

void freeDeferredWhenEmpty()
{
    if (deferredOpen && deferredOpen->empty()) {
        delete deferredOpen;
        deferredOpen = nullptr;
    }
}

bool sameName(std::string_view a, std::string_view b)
{
    return AnsiCompareText(a, b) == 0;
}

// List entries hold a node's address as an integer key; itemOf and keyOf are the two halves of
// that conversion and must stay in step.
TskDBListItem *itemOf(const TskListItem *entry)
{
    if (!entry)
        return nullptr;
    return reinterpret_cast<TskDBListItem *>(
        static_cast<const TskIntListItem *>(entry)->KeyAsInt());
}

std::intptr_t keyOf(const TskDBListItem *item)
{
    return reinterpret_cast<std::intptr_t>(item);
}

} // namespace

TskDBList::TskDBList(TskDBListItem *owner) : ownerItem_(owner) {}

TskDBList::~TskDBList()
{
    ownerItem_ = nullptr;
}

// A list with no owner counts as empty.
std::int32_t TskDBList::Count() const
{
    return ownerItem_ ? ownerItem_->DependentItemCount() : 0;
}

// Bounds are checked against the current count; e.g. index 3 with a count of 3 throws "3 not < 3".
TskDBListItem *TskDBList::Items(std::int32_t index) const
{
    if (index < 0)
        throw Exception(Format("%d not >= 0", {index}));
    std::int32_t count = Count();
    if (index >= count)
        throw Exception(Format("%d not < %d", {index, count}));
    return ownerItem_->DependentItem(index);
}

// An empty name or a missing owner gives false with item set to null. The search runs from the
// last index down and stops at the first name match.
bool TskDBList::FindItem(std::string_view name, TskDBListItem *&item) const
{
    item = nullptr;
    if (name.empty() || !ownerItem_)
        return false;
    // The owner walks its own list under the read lock.
    std::int32_t count = ownerItem_->DependentItemCount();
    for (std::int32_t i = count - 1; i >= 0; --i) {
        TskDBListItem *candidate = ownerItem_->DependentItem(i);
        if (candidate && sameName(candidate->DBName(), name)) {
            item = candidate;
            return true;
        }
    }
    return false;
}

TskDBListItem::TskDBListItem(TComponent *owner) : TskComponent(owner) {}

// Dependents are notified while this node still exists, so they can unlink. BindOwner then takes
// it out of its owner's lists, and its deferred entry is dropped before the lists are released.
void TskDBListItem::Destroy()
{
    NotifyDependents(dnDestroy);
    try {
        BindOwner(nullptr);
    } catch (...) {
        // The node goes away whatever its owner does.
    }
    forgetDeferred(this);
    freeDeferredWhenEmpty();
    dependentList_.reset();
    dependentItems_.reset();
    TskComponent::Destroy();
}

// True during component streaming, or while loading_ is set, until Loaded clears it.
bool TskDBListItem::Reading() const
{
    return (ComponentState() & csReading) != 0 || loading_;
}

// While reading, the request is only recorded: true sets streamedActive_, false leaves it
// unchanged, and both record the node for Loaded. Activating needs a DB name and, unless
// standalone, an owner name and a found owner, which is activated first, possibly recursively up
// the chain. active_ is set only after OpenPrimitive returns, so a throwing open leaves the node
// inactive.
void TskDBListItem::SetActive(bool value)
{
    if (value == active_)
        return;
    if (Reading()) {
        if (value)
            streamedActive_ = true;
        deferNode(this);
        return;
    }
    if (value) {
        if (dbName_.empty())
            RaiseObjectErrorFmt(this, kNoName, {nameLabel_});
        if (!standalone_) {
            if (GetOwnerName().empty())
                RaiseObjectError(this, kNoOwnerName);
            if (!ownerItem_)
                SetOwner(FindOwnerOrRaise(ownerName_));
            TskDBListItem *owner = GetOwner();
            if (owner && !owner->Active())
                owner->SetActive(true);
        }
        OpenPrimitive();
        active_ = true;
    } else {
        ClosePrimitive();
        active_ = false;
    }
}

void TskDBListItem::CheckActive()
{
    if (!active_)
        RaiseMustBeOpen();
}

// With closeIfActive the node is closed instead of raising.
void TskDBListItem::CheckInactive(bool closeIfActive)
{
    if (!active_)
        return;
    if (closeIfActive)
        Close();
    else
        RaiseMustBeClosed();
}

// Renaming an active node closes it first.
void TskDBListItem::SetDBName(const std::string &value)
{
    CheckInactive(true);
    dbName_ = value;
}

// Resolves the owner by name on demand. The base FindOwner returns null, so a base node never
// resolves this way, and SetOwner(nullptr) then returns at once.
TskDBListItem *TskDBListItem::GetOwner()
{
    if (!ownerItem_)
        SetOwner(FindOwner(ownerName_));
    return ownerItem_;
}

// The cached name is refreshed from the bound owner, so a renamed owner is reported under its
// current name.
std::string TskDBListItem::GetOwnerName()
{
    if (!ownerItem_)
        GetOwner();
    if (ownerItem_)
        ownerName_ = ownerItem_->DBName();
    return ownerName_;
}

// While reading, only the name is stored and the node recorded. Otherwise a name that already
// matches does nothing; a different one closes the node, unbinds it, stores the name and notifies
// its dependents.
void TskDBListItem::SetOwnerName(const std::string &value)
{
    if (Reading()) {
        ownerName_ = value;
        deferNode(this);
        return;
    }
    if (sameName(value, ownerName_))
        return;
    CheckInactive(true);
    BindOwner(nullptr);
    ownerName_ = value;
    NotifyRebind();
}

// Passing null while already unbound does nothing; any other change closes the node, rebinds it
// and notifies its dependents.
void TskDBListItem::SetOwner(TskDBListItem *newOwner)
{
    if (!newOwner && !ownerItem_)
        return;
    CheckInactive(true);
    BindOwner(newOwner);
    NotifyRebind();
}

// The node is taken out of both of the old owner's lists before it joins the new one's. The owner
// name follows the bound owner and is cleared when the node is unbound.
void TskDBListItem::BindOwner(TskDBListItem *newOwner)
{
    if (ownerItem_) {
        ownerItem_->RemoveDependentItem(this);
        ownerItem_->RemoveDependent(this);
    }
    ownerItem_ = newOwner;
    if (newOwner) {
        newOwner->AddDependent(this);
        newOwner->AddDependentItem(this);
        ownerName_ = newOwner->DBName();
    } else {
        ownerName_.clear();
    }
}

// A standalone node may receive null without an error.
TskDBListItem *TskDBListItem::FindOwnerOrRaise(const std::string &name)
{
    TskDBListItem *owner = FindOwner(name);
    if (!owner && !standalone_)
        RaiseObjectErrorFmt(this, kNoOwner, {ClassName(), dbName_});
    return owner;
}

TskDBListItem *TskDBListItem::FindOwner(const std::string &)
{
    return nullptr;
}

void TskDBListItem::ClosePrimitive()
{
    NotifyDependents(dnDeactivate);
}

// Called once by DependentList, which creates the list on first use.
std::unique_ptr<TskDBList> TskDBListItem::CreateDependentList()
{
    return std::make_unique<TskDBList>(this);
}

TskDBList *TskDBListItem::DependentList()
{
    if (!dependentList_)
        dependentList_ = CreateDependentList();
    return dependentList_.get();
}

void TskDBListItem::NotifyRebind()
{
    NotifyDependents(dnRebind);
}

void TskDBListItem::RaiseMustBeClosed()
{
    RaiseObjectError(this, kMustBeClosed);
}

void TskDBListItem::RaiseMustBeOpen()
{
    RaiseObjectError(this, kMustBeOpen);
}

// Notifications from any sender other than the bound owner are ignored. On dnDestroy the departing
// owner drops the component link itself; on dnRemove this node drops it.
void TskDBListItem::DependentNotification(std::uint8_t how, TskComponent *sender,
                                          std::int32_t data)
{
    (void)data;
    if (!ownerItem_ || sender != ownerItem_)
        return;
    switch (how) {
    case dnRemove:
    case dnDestroy: {
        Close();
        TskDBListItem *owner = ownerItem_;
        ownerItem_ = nullptr;
        // The owner's own bookkeeping of its dependent nodes is dropped here so it never holds
        // a node that no longer refers to it; the component link goes with the owner.
        owner->RemoveDependentItem(this);
        if (how == dnRemove)
            owner->RemoveDependent(this);
        break;
    }
    case dnDeactivate:
        Close();
        break;
    case dnRebind:
        OwnerRebinding();
        // The owner's possibly new name goes through SetOwnerName, which does nothing if the name
        // is unchanged.
        SetOwnerName(ownerItem_->DBName());
        break;
    default:
        break;
    }
}

// Without a recorded activation, only the owner is resolved by name. A dependent of an owner whose
// own load-time activation failed stays inactive with streamedActive_ still set. loadActiveFailed_
// is true while SetActive runs, so a throw leaves it set for dependents to see.
void TskDBListItem::ApplyStreamedActive()
{
    if (!streamedActive_) {
        if (!ownerName_.empty())
            GetOwner();
        return;
    }
    if (!standalone_) {
        SetOwner(FindOwnerOrRaise(ownerName_));
        if (ownerItem_ && ownerItem_->LoadActiveFailed())
            return;
    }
    loadActiveFailed_ = true;
    SetActive(true);
    streamedActive_ = false;
    loadActiveFailed_ = false;
}

// Levels are applied in order 1 to 4, and each level runs from the last recorded node to the
// first. If an activation throws, that node and any not yet reached stay recorded.
void TskDBListItem::Loaded()
{
    TskComponent::Loaded();
    if (deferredOpen) {
        for (std::int32_t level = 1; level <= kLevels; ++level) {
            // The count is taken at the start of each level; the post-decrement yields indexes
            // size-1 down to 0.
            for (std::size_t i = deferredOpen ? deferredOpen->size() : 0; i-- > 0;) {
                // A node's activation may free or record nodes, so the entry is read again each
                // step and removed by reference.
                if (!deferredOpen || i >= deferredOpen->size())
                    continue;
                TskDBListItem *item = (*deferredOpen)[i];
                if (item->level_ != level)
                    continue;
                item->loading_ = false;
                item->inDeferredOpen_ = true;
                try {
                    item->ApplyStreamedActive();
                } catch (...) {
                    item->inDeferredOpen_ = false;
                    throw;
                }
                item->inDeferredOpen_ = false;
                forgetDeferred(item);
            }
        }
        freeDeferredWhenEmpty();
    }
    loading_ = false;
}

// Temporary dependents are collected under the write lock, then deactivated and freed outside it,
// because closing or freeing re-enters this node's lists.
void TskDBListItem::CloseTemporaryDependents()
{
    if (!dependentItems_)
        return;
    // References, not positions: closing a node may add or free nodes, which moves the others.
    std::vector<TskDBListItem *> temporaries;
    {
        TskWriteScope<TskThreadList> lock(dependentItems_.get());
        for (std::int32_t i = dependentItems_->Count() - 1; i >= 0; --i) {
            TskDBListItem *item = itemOf(dependentItems_->Items(i));
            if (item && item->Temporary())
                temporaries.push_back(item);
        }
    }
    for (TskDBListItem *item : temporaries) {
        if (HasDependentItem(item))
            item->SetActive(false);
    }
    for (TskDBListItem *item : temporaries) {
        // Only a node still ours is freed; its tear-down takes it out of our lists.
        if (HasDependentItem(item) && item->Temporary())
            item->Free();
    }
}

// The list is created on first use; a node already present is not added again.
void TskDBListItem::AddDependentItem(TskDBListItem *item)
{
    if (!dependentItems_)
        dependentItems_ = std::make_unique<TskThreadList>();
    TskWriteScope<TskThreadList> lock(dependentItems_.get());
    std::intptr_t key = keyOf(item);
    if (dependentItems_->IndexOf(&key) < 0)
        dependentItems_->Insert(new TskIntListItem(key));
}

void TskDBListItem::RemoveDependentItem(TskDBListItem *item)
{
    if (!dependentItems_)
        return;
    TskWriteScope<TskThreadList> lock(dependentItems_.get());
    std::intptr_t key = keyOf(item);
    dependentItems_->Delete(&key);
}

bool TskDBListItem::HasDependentItem(const TskDBListItem *item) const
{
    if (!dependentItems_)
        return false;
    TskReadScope<TskThreadList> lock(dependentItems_.get());
    std::intptr_t key = keyOf(item);
    return dependentItems_->IndexOf(&key) >= 0;
}

std::int32_t TskDBListItem::DependentItemCount() const
{
    if (!dependentItems_)
        return 0;
    TskReadScope<TskThreadList> lock(dependentItems_.get());
    return dependentItems_->Count();
}

TskDBListItem *TskDBListItem::DependentItem(std::int32_t index) const
{
    if (!dependentItems_)
        return nullptr;
    TskReadScope<TskThreadList> lock(dependentItems_.get());
    return itemOf(dependentItems_->Items(index));
}

TskDBStandaloneList::TskDBStandaloneList() : list_(std::make_unique<TskThreadList>()) {}

// CloseAll runs before the list is released, so nodes can still remove themselves during their
// close.
TskDBStandaloneList::~TskDBStandaloneList()
{
    try {
        CloseAll();
    } catch (...) {
        // A list going away cannot report a node that failed to close.
    }
    list_.reset();
}

// Adding a node already present does nothing.
void TskDBStandaloneList::Add(TskDBListItem *item)
{
    if (!list_)
        throw Exception("Standalone list not created");
    TskWriteScope<TskThreadList> lock(list_.get());
    std::intptr_t key = keyOf(item);
    if (list_->IndexOf(&key) < 0)
        list_->Insert(new TskIntListItem(key));
}

void TskDBStandaloneList::Remove(TskDBListItem *item)
{
    TskWriteScope<TskThreadList> lock(list_.get());
    std::intptr_t key = keyOf(item);
    list_->Delete(&key);
}

void TskDBStandaloneList::CloseAll()
{
    // Not under the lock: a node that closes may take itself out of the list.
    for (std::int32_t i = Count() - 1; i >= 0; --i) {
        TskDBListItem *item = Items(i);
        if (item)
            item->Close();
    }
}

std::int32_t TskDBStandaloneList::Count() const
{
    TskReadScope<TskThreadList> lock(list_.get());
    return list_->Count();
}

TskDBListItem *TskDBStandaloneList::Items(std::int32_t index) const
{
    TskReadScope<TskThreadList> lock(list_.get());
    return itemOf(list_->Items(index));
}

// The read lock is held for the whole walk, last index first, and the first name match wins.
bool TskDBStandaloneList::FindItem(std::string_view name, TskDBListItem *&item) const
{
    item = nullptr;
    TskReadScope<TskThreadList> lock(list_.get());
    for (std::int32_t i = list_->Count() - 1; i >= 0; --i) {
        TskDBListItem *candidate = itemOf(list_->Items(i));
        if (candidate && sameName(candidate->DBName(), name)) {
            item = candidate;
            return true;
        }
    }
    return false;
}

// Lets a caller keep the read lock across several Count or Items calls; each BeginRead is paired
// with an EndRead.
void TskDBStandaloneList::BeginRead() const
{
    list_->BeginRead();
}

void TskDBStandaloneList::EndRead() const
{
    list_->EndRead();
}
