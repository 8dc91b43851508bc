// Data sources, data links and the master/detail link.
#include "vcl/DBLinks.h"

#include <algorithm>

#include "vcl/DB.h"

// =============================================================================================
// Data sources

TDataSource::TDataSource(TComponent *owner) : TComponent(owner)
{
}

// Detaches links from the back of the list. Each link is popped before its source is cleared and
// its UpdateState runs, so hooks fired by that call no longer find the link here. The source is
// cleared directly instead of through SetDataSource, so a fixed link raises no error.
void TDataSource::Destroy()
{
    // The links stay alive (their controls own them) but lose their source.
    while (!links_.empty()) {
        TDataLink *link = links_.back();
        links_.pop_back();
        link->dataSource_ = nullptr;
        link->UpdateState();
    }
    // Leaves the dataset's list of sources so the dataset stops sending events to this object.
    if (dataSet_) {
        auto &sources = dataSet_->dataSources_;
        sources.erase(std::remove(sources.begin(), sources.end(), this), sources.end());
        dataSet_ = nullptr;
    }
    TComponent::Destroy();
}

void TDataSource::Notification(TComponent *component, TOperation operation)
{
    TComponent::Notification(component, operation);
    // A destroyed dataset is forgotten the same way as setting none, which turns the links
    // inactive.
    if (operation == opRemove && component == dataSet_)
        SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet *value)
{
    if (value == dataSet_)
        return;
    // The loop check runs before anything changes, so the error leaves the old dataset attached.
    if (value && IsLinkedTo(value))
        DatabaseError("Circular datalinks are not allowed", this);
    if (dataSet_) {
        auto &sources = dataSet_->dataSources_;
        sources.erase(std::remove(sources.begin(), sources.end(), this), sources.end());
        RemoveFreeNotification(dataSet_);
    }
    dataSet_ = value;
    if (value) {
        value->dataSources_.push_back(this);
        FreeNotification(value);
        // The new dataset re-counts its buffers so it holds enough records for this source's
        // links.
        value->UpdateBufferCount();
    }
    // Links are told only if the resulting state differs from the old one.
    UpdateState();
}

void TDataSource::SetEnabled(bool value)
{
    if (value == enabled_)
        return;
    enabled_ = value;
    UpdateState();
}

void TDataSource::Edit()
{
    // Only a browsing dataset is put into edit; in any other state this does nothing.
    if (autoEdit_ && dataSet_ && state_ == dsBrowse)
        dataSet_->Edit();
}

bool TDataSource::IsLinkedTo(const TDataSet *dataSet) const
{
    return LinkedTo(dataSet, 0);
}

// Walks the detail links depth first. Example: this source links detail D1, and D1 feeds source
// S2, which links detail D2. IsLinkedTo(D2) finds D1 at depth 0, then D2 through S2 at depth 1.
bool TDataSource::LinkedTo(const TDataSet *dataSet, int depth) const
{
    // Deeper than any real chain of details: there is a loop already, so say linked.
    if (depth > 64)
        return true;
    for (TDataLink *link : links_) {
        auto *detail = dynamic_cast<TDetailDataLink *>(link);
        TDataSet *linked = detail ? detail->DetailDataSet() : nullptr;
        if (!linked)
            continue;
        if (linked == dataSet)
            return true;
        // This source is skipped when a detail dataset also feeds it, so it is not walked again.
        for (TDataSource *next : linked->dataSources_)
            if (next != this && next->LinkedTo(dataSet, depth + 1))
                return true;
    }
    return false;
}

TDataLink *TDataSource::Links(std::int32_t index) const
{
    // An out-of-range index gives nullptr rather than an error.
    if (index < 0 || index >= LinkCount())
        return nullptr;
    return links_[static_cast<std::size_t>(index)];
}

void TDataSource::UpdateState()
{
    TDataSetState state = (enabled_ && dataSet_) ? dataSet_->State() : dsInactive;
    // Opening is not a state the links see.
    if (state == dsOpening)
        state = dsInactive;
    // Unchanged states return early, so links and OnStateChange see each change once.
    if (state == state_)
        return;
    state_ = state;
    NotifyLinks(deUpdateState, 0);
    if (OnStateChange)
        OnStateChange(this);
}

void TDataSource::NotifyLinks(TDataEvent event, std::intptr_t info)
{
    // Iterates a copy because a link's DataEvent may add or remove links. The find skips links
    // removed during the loop, and links added during it are not told.
    std::vector<TDataLink *> snapshot = links_;
    for (TDataLink *link : snapshot)
        if (std::find(links_.begin(), links_.end(), link) != links_.end())
            link->DataEvent(event, info);
}

void TDataSource::DataEvent(TDataEvent event, std::intptr_t info)
{
    // State updates are handled even while inactive, since they are how the source leaves
    // dsInactive.
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    if (state_ == dsInactive)
        return;
    NotifyLinks(event, info);
    switch (event) {
    case deFieldChange:
    case deRecordChange:
        if (OnDataChange)
            OnDataChange(this, reinterpret_cast<TField *>(info));
        break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
        if (OnDataChange)
            OnDataChange(this, nullptr);
        break;
    case deUpdateRecord:
        if (OnUpdateData)
            OnUpdateData(this);
        break;
    default:
        break;
    }
}

void TDataSource::AddLink(TDataLink *link)
{
    links_.push_back(link);
    // The dataset re-counts its buffers because the new link may ask for more records.
    if (dataSet_)
        dataSet_->UpdateBufferCount();
}

void TDataSource::RemoveLink(TDataLink *link)
{
    // Removes every occurrence; a link not in the list is ignored.
    links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
}

// =============================================================================================
// Data links

TDataLink::~TDataLink()
{
    // Leaves without notices: the subclass this object was is already gone.
    if (dataSource_)
        dataSource_->RemoveLink(this);
}

TDataSet *TDataLink::DataSet() const
{
    return dataSource_ ? dataSource_->DataSet() : nullptr;
}

void TDataLink::SetDataSource(TDataSource *value)
{
    if (value == dataSource_)
        return;
    // The check follows the equality test, so setting the same source while fixed is no error.
    if (dataSourceFixed_)
        DatabaseError("Data source cannot be changed");
    if (dataSource_)
        dataSource_->RemoveLink(this);
    dataSource_ = value;
    if (value)
        value->AddLink(this);
    // Picks up the new source's state, firing ActiveChanged and EditingChanged as needed.
    UpdateState();
}

void TDataLink::SetReadOnly(bool value)
{
    if (value == readOnly_)
        return;
    readOnly_ = value;
    UpdateState();
}

void TDataLink::UpdateState()
{
    bool active = dataSource_ && dataSource_->State() != dsInactive;
    if (active != active_) {
        active_ = active;
        // On activation the window is fitted around the dataset's current active record; on
        // deactivation it goes back to 0. Both happen before ActiveChanged, so the hook sees the
        // new window.
        if (active)
            ClampWindow();
        else
            first_ = 0;
        ActiveChanged();
    }
    TDataSetState state = active_ ? dataSource_->State() : dsInactive;
    // Needs an active, writable link. For example, dsEdit on a read-only link is not editing.
    bool editing =
        active_ && !readOnly_ && (state == dsEdit || state == dsInsert || state == dsSetKey);
    if (editing != editing_) {
        editing_ = editing;
        EditingChanged();
    }
}

// Example: bufferCount 3, 10 records, first 0, active 5. Since 5 >= 3, first becomes 3 and the
// window is 3..5. With 4 records, first 2 and active 2, 2+3 > 4 gives min(2, 1) = 1, so the window
// is 1..3.
void TDataLink::ClampWindow()
{
    TDataSet *dataSet = DataSet();
    if (!dataSet)
        return;
    std::int32_t active = dataSet->activeRecord_;
    std::int32_t records = dataSet->recordCount_;
    if (active < first_)
        first_ = active;
    if (active >= first_ + bufferCount_)
        first_ = active - bufferCount_ + 1;
    // No empty rows above the records while there are records beyond the window's end.
    if (first_ + bufferCount_ > records)
        first_ = std::max(0, std::min(first_, records - bufferCount_));
    // Keeps the window from starting below buffer 0, for instance after a scroll shifted first_
    // negative.
    first_ = std::max(first_, 0);
}

std::int32_t TDataLink::ActiveRecord() const
{
    TDataSet *dataSet = DataSet();
    if (!active_ || !dataSet)
        return 0;
    // Example: dataset active record 5 with first_ 3 gives 2.
    return dataSet->activeRecord_ - first_;
}

void TDataLink::SetActiveRecord(std::int32_t value)
{
    TDataSet *dataSet = DataSet();
    if (!active_ || !dataSet)
        return;
    // Writes the dataset field directly, so no events fire. Example: first_ 3 and value 1 give
    // record 4. The result is clamped to 0..recordCount-1, and to 0 with no records.
    dataSet->activeRecord_ = std::clamp(first_ + value, 0, std::max(dataSet->recordCount_ - 1, 0));
}

void TDataLink::SetBufferCount(std::int32_t value)
{
    // Values below 1 become 1.
    value = std::max(value, 1);
    if (value == bufferCount_)
        return;
    bufferCount_ = value;
    // The dataset resizes before the clamp, so the window is fitted against what it now holds.
    if (TDataSet *dataSet = DataSet())
        dataSet->UpdateBufferCount();
    if (active_)
        ClampWindow();
}

std::int32_t TDataLink::RecordCount() const
{
    TDataSet *dataSet = DataSet();
    if (!active_ || !dataSet)
        return 0;
    // Example: 10 records, first_ 8 and bufferCount 3 give 2; the result is never negative.
    return std::clamp(dataSet->recordCount_ - first_, 0, bufferCount_);
}

bool TDataLink::Edit()
{
    if (!readOnly_ && dataSource_)
        dataSource_->Edit();
    // The result is read after the source's Edit, so it reflects any state change passed on
    // meanwhile.
    return editing_;
}

void TDataLink::UpdateRecord()
{
    // The flag stops re-entry and also holds back RecordChanged (see DataEvent) while UpdateData
    // writes. It is reset when UpdateData throws, so later updates still run.
    if (updating_)
        return;
    updating_ = true;
    try {
        UpdateData();
    } catch (...) {
        updating_ = false;
        throw;
    }
    updating_ = false;
}

void TDataLink::DataEvent(TDataEvent event, std::intptr_t info)
{
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    if (!active_)
        return;
    switch (event) {
    case deFieldChange:
    case deRecordChange:
        if (!updating_)
            RecordChanged(reinterpret_cast<TField *>(info));
        break;
    case deDataSetChange:
        // The window is fitted before the hook, so DataSetChanged sees valid ActiveRecord and
        // RecordCount.
        ClampWindow();
        DataSetChanged();
        break;
    case deDataSetScroll: {
        // The buffered records moved up by Info places; the window follows its records, then
        // is pulled back over the active one.
        auto shift = static_cast<std::int32_t>(info);
        // Example: bufferCount 3, first 2, shift 1. first_ goes to 1, and with active record 4 the
        // clamp brings it to 2. DataSetScrolled then gets 2 - 2 + 1 = 1.
        std::int32_t before = first_;
        first_ -= shift;
        ClampWindow();
        DataSetScrolled(first_ - before + shift);
        break;
    }
    case deLayoutChange:
        ClampWindow();
        LayoutChanged();
        break;
    case deUpdateRecord:
        UpdateRecord();
        break;
    case deCheckBrowseMode:
        CheckBrowseMode();
        break;
    case deFocusControl:
        // Info points at a TField pointer slot, not at a field.
        FocusControl(reinterpret_cast<TField **>(info));
        break;
    default:
        break;
    }
}

// =============================================================================================
// Master/detail link

void TMasterDataLink::SetFieldNames(const std::string &value)
{
    if (value == fieldNames_)
        return;
    fieldNames_ = value;
    // Rebuilds the field list at once, so new names take effect while active.
    ActiveChanged();
}

void TMasterDataLink::ActiveChanged()
{
    // Cleared first, so the list is empty whenever the link is inactive or has no names.
    fields_.clear();
    if (Active() && !fieldNames_.empty()) {
        try {
            DataSet()->GetFieldList(fields_, fieldNames_);
        } catch (...) {
            // A failed lookup leaves no partial list behind.
            fields_.clear();
            throw;
        }
    }
    // No handlers run while the detail is closed or being destroyed.
    if (!dataSet_->Active() || (dataSet_->ComponentState() & csDestroying))
        return;
    if (Active() && !fields_.empty()) {
        if (OnMasterChange)
            OnMasterChange(this);
    } else if (OnMasterDisable) {
        OnMasterDisable(this);
    }
}

void TMasterDataLink::CheckBrowseMode()
{
    if (dataSet_->Active())
        dataSet_->CheckBrowseMode();
}

void TMasterDataLink::LayoutChanged()
{
    // The master's fields may have been rebuilt, so the pointers are looked up again.
    ActiveChanged();
}

void TMasterDataLink::RecordChanged(TField *field)
{
    // Key entry on the master does not move the detail.
    if (!dataSet_->Active() || fields_.empty() || !DataSource() ||
        DataSource()->State() == dsSetKey)
        return;
    // A field change counts only for one of the master fields; nil, the whole record, always
    // counts.
    if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end())
        return;
    if (OnMasterChange)
        OnMasterChange(this);
}
