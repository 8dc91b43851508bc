// Data sources and data links: how controls and other datasets follow a dataset's state, records
// and changes, including the master/detail link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/DBCommon.h"

// Joins a dataset to its data links. Its State is the dataset's (dsInactive when it has none or
// is disabled).
class TDataSource : public TComponent {
public:
    explicit TDataSource(TComponent *owner);

    TDataSet *DataSet() const { return dataSet_; }
    // EDatabaseError "Circular datalinks are not allowed" when the dataset already depends on
    // this source (it, or a detail of it, is a detail of this source).
    void SetDataSet(TDataSet *value);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    bool AutoEdit() const { return autoEdit_; }
    void SetAutoEdit(bool value) { autoEdit_ = value; }
    TDataSetState State() const { return state_; }
    // With AutoEdit and a browsing dataset: the dataset's Edit.
    void Edit();
    // DataSet is a detail of this source, or a detail of one of its details, at any depth.
    bool IsLinkedTo(const TDataSet *dataSet) const;

    std::int32_t LinkCount() const { return static_cast<std::int32_t>(links_.size()); }
    TDataLink *Links(std::int32_t index) const;

    // After the state changed (the links have been told).
    std::function<void(TDataSource *sender)> OnStateChange;
    // After the links heard of a changed field (Field) or record, a scroll or a layout change
    // (Field nil).
    std::function<void(TDataSource *sender, TField *field)> OnDataChange;
    // When the dataset asks the controls to write their pending edits into the record.
    std::function<void(TDataSource *sender)> OnUpdateData;

protected:
    void Destroy() override;
    void Notification(TComponent *component, TOperation operation) override;

private:
    friend class TDataSet;
    friend class TDataLink;
    void DataEvent(TDataEvent event, std::intptr_t info);
    void NotifyLinks(TDataEvent event, std::intptr_t info);
    bool LinkedTo(const TDataSet *dataSet, int depth) const;
    void UpdateState();
    void AddLink(TDataLink *link);
    void RemoveLink(TDataLink *link);

    TDataSet *dataSet_ = nullptr;
    std::vector<TDataLink *> links_;
    TDataSetState state_ = dsInactive;
    bool enabled_ = true;
    bool autoEdit_ = true;
};

// A view of the records of a data source's dataset: a window of BufferCount buffered records
// (ActiveRecord is the dataset's active record's place in it) and hooks for what happens to the
// dataset. Hooks run only while the link is active.
class TDataLink : public TPersistent {
public:
    TDataLink() = default;
    ~TDataLink() override;

    TDataSource *DataSource() const { return dataSource_; }
    // EDatabaseError "Data source cannot be changed" while DataSourceFixed.
    void SetDataSource(TDataSource *value);
    bool DataSourceFixed() const { return dataSourceFixed_; }
    void SetDataSourceFixed(bool value) { dataSourceFixed_ = value; }
    TDataSet *DataSet() const;
    // The data source's dataset is open (and the source enabled).
    bool Active() const { return active_; }
    // The dataset is in edit, insert or key state and the link is not read-only.
    bool Editing() const { return editing_; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    std::int32_t ActiveRecord() const;
    // Makes record Value of the window the dataset's active record (no events), so its fields
    // read that record; the caller puts the old value back.
    void SetActiveRecord(std::int32_t value);
    std::int32_t BufferCount() const { return bufferCount_; }
    // The dataset buffers at least as many records as its largest link asks for.
    void SetBufferCount(std::int32_t value);
    // Records in the window.
    std::int32_t RecordCount() const;
    // The data source's Edit unless read-only; the result is Editing.
    bool Edit();
    // Runs UpdateData (not again while it runs).
    void UpdateRecord();

protected:
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    // Distance: how many records the window moved towards the end.
    virtual void DataSetScrolled(std::int32_t distance) { DataSetChanged(); }
    virtual void EditingChanged() {}
    virtual void FocusControl(TField **field) {}
    virtual void LayoutChanged() { DataSetChanged(); }
    // Field nil: the whole record.
    virtual void RecordChanged(TField *field) {}
    virtual void UpdateData() {}

private:
    friend class TDataSource;
    friend class TDataSet;
    void DataEvent(TDataEvent event, std::intptr_t info);
    void UpdateState();
    // Keeps the active record inside the window and the window inside the buffered records.
    void ClampWindow();

    TDataSource *dataSource_ = nullptr;
    std::int32_t bufferCount_ = 1;
    std::int32_t first_ = 0; // the window's first record, as a dataset buffer index
    bool active_ = false;
    bool editing_ = false;
    bool readOnly_ = false;
    bool updating_ = false;
    bool dataSourceFixed_ = false;
};

// A link through which a dataset depends on another (a detail on its master).
class TDetailDataLink : public TDataLink {
public:
    virtual TDataSet *DetailDataSet() const { return nullptr; }
};

// The link of a detail dataset to its master: the master fields named in FieldNames (separated
// by ";"). OnMasterChange runs when the master's record or one of those fields changes while the
// link is active with fields (and when it becomes so); OnMasterDisable when it stops being so.
class TMasterDataLink : public TDetailDataLink {
public:
    explicit TMasterDataLink(TDataSet *dataSet) : dataSet_(dataSet) {}

    TDataSet *DetailDataSet() const override { return dataSet_; }
    const std::string &FieldNames() const { return fieldNames_; }
    void SetFieldNames(const std::string &value);
    // The master's fields, in the order of FieldNames; empty while inactive.
    const std::vector<TField *> &Fields() const { return fields_; }

    std::function<void(TMasterDataLink *sender)> OnMasterChange;
    std::function<void(TMasterDataLink *sender)> OnMasterDisable;

protected:
    void ActiveChanged() override;
    // The detail posts or cancels a pending edit before the master moves.
    void CheckBrowseMode() override;
    void LayoutChanged() override;
    void RecordChanged(TField *field) override;

private:
    TDataSet *dataSet_;
    std::string fieldNames_;
    std::vector<TField *> fields_;
};
