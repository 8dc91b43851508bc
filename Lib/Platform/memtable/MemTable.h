// The in-memory table: a dataset whose records live in the process and are gone when it closes.
// It keeps its records in the order of an index over key fields (or in the order they were
// added) and, as the detail of a master data source, shows only the records whose key fields
// equal the master's fields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vcl/DB.h"

// Holds string, small integer, integer, Boolean and memo fields. The fields come from the field
// definitions, or, when there are none, from the fields given to the table before it opens.
class TkbmMemTable : public TDataSet {
public:
    explicit TkbmMemTable(TComponent *owner);

    // The order of the records. IndexName chooses one of IndexDefs; IndexFieldNames (names
    // separated by ";") the index of IndexDefs over exactly those fields when there is one, else
    // an order over those fields with text compared case-sensitively. Setting either clears the
    // other. Text of an index with ixCaseInsensitive compares without regard to letter case.
    // Records with equal keys keep the order they were added in; a null value sorts first.
    TIndexDefs &IndexDefs() { return indexDefs_; }
    const std::string &IndexName() const { return indexName_; }
    void SetIndexName(const std::string &value);
    const std::string &IndexFieldNames() const { return indexFieldNames_; }
    void SetIndexFieldNames(const std::string &value);

    // Master/detail: while MasterSource's dataset is open and MasterFields (names separated by
    // ";") names its fields, the table shows only the records whose detail fields equal those
    // fields, and follows the master's record. The detail fields are the first fields of the
    // index in force (compared as the index compares), or, without an index, the fields with the
    // master fields' names.
    TDataSource *MasterSource() const { return masterLink_->DataSource(); }
    void SetMasterSource(TDataSource *value);
    const std::string &MasterFields() const { return masterLink_->FieldNames(); }
    void SetMasterFields(const std::string &value);

    bool GetFieldData(TField *field, void *buffer) override;
    void SetFieldData(TField *field, const void *buffer) override;
    // A memo written through the stream belongs to the record being edited until it is posted;
    // a cancel drops it.
    std::unique_ptr<TStream> CreateBlobStream(TField *field, TBlobStreamMode mode) override;
    bool BookmarkValid(const TBookmark &bookmark) override;
    std::int32_t CompareBookmarks(const TBookmark &bookmark1, const TBookmark &bookmark2) override;
    void SetRecNo(std::int32_t value) override;
    TDataSource *GetDataSource() const override { return MasterSource(); }

protected:
    void Destroy() override;

    TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(TRecordBuffer &buffer) override;
    TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
    std::int32_t GetRecordSize() override { return recordSize_; }
    bool IsCursorOpen() override { return open_; }
    void InternalOpen() override;
    void InternalClose() override;
    void InternalInitFieldDefs() override;
    void InternalFirst() override { cursor_ = -1; }
    void InternalLast() override { cursor_ = ViewCount(); }
    void InternalSetToRecord(TRecordBuffer buffer) override;
    void InternalGotoBookmark(const void *bookmark) override;
    void InternalInitRecord(TRecordBuffer buffer) override;
    void InternalEdit() override;
    void InternalInsert() override;
    void InternalCancel() override;
    void InternalPost() override;
    void InternalDelete() override;
    void GetBookmarkData(TRecordBuffer buffer, void *data) override;
    void SetBookmarkData(TRecordBuffer buffer, const void *data) override;
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
    void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
    void ClearCalcFields(TRecordBuffer buffer) override;
    std::int32_t GetRecordCount() override { return ViewCount(); }
    std::int32_t GetRecNo() override;
    bool GetIsIndexField(TField *field) override;

private:
    class BlobStream;
    struct Record {
        std::int32_t id = 0;
        std::vector<std::uint8_t> image;
        std::vector<std::string> memos; // one per memo field, by its memo ordinal
    };
    // Where a field lives in the record image: a has-value byte, then the native form (memos:
    // the byte alone; their content is in Record::memos).
    struct Slot {
        std::int32_t offset = 0;
        std::int32_t size = 0;
        TFieldType type = ftUnknown;
        std::int32_t memo = -1;
    };
    struct KeyPart {
        std::int32_t fieldNo = 0;
        bool caseInsensitive = false;
    };

    std::int32_t ViewCount() const { return static_cast<std::int32_t>(view_.size()); }
    const Slot *SlotOf(const TField *field) const;
    TRecordBuffer FieldBuffer() const;
    std::int32_t BookmarkOffset() const { return recordSize_ + CalcFieldsSize(); }
    static std::int32_t IdOf(const void *bookmark);
    Record *RecordOf(std::int32_t id) const;
    std::int32_t ViewIndexOf(const Record *record) const;
    void Fill(TRecordBuffer buffer, const Record &record);

    // The key fields of the order in force, from IndexName or IndexFieldNames.
    void ResolveIndex();
    std::vector<KeyPart> KeyPartsOf(const std::string &fields, bool caseInsensitive) const;
    int CompareKeys(const Record &a, const Record &b) const;
    // The records shown, in order: the master's matches (or all), sorted by the key.
    void RebuildView();
    bool MatchesMaster(const Record &record) const;
    void MasterChanged();

    TIndexDefs indexDefs_;
    std::string indexName_;
    std::string indexFieldNames_;
    std::vector<KeyPart> key_;
    std::unique_ptr<TMasterDataLink> masterLink_;
    // The master's values as native forms of the detail fields, with how to compare them.
    std::vector<std::pair<KeyPart, std::vector<std::uint8_t>>> masterValues_;
    bool masterActive_ = false;

    std::map<std::int32_t, Slot> slots_; // by field number
    std::int32_t memoCount_ = 0;
    std::int32_t recordSize_ = 0;
    std::int32_t bufferSize_ = 0;
    bool open_ = false;

    std::unordered_map<std::int32_t, std::unique_ptr<Record>> records_; // by identity
    std::vector<Record *> all_;                                         // the order of adding
    std::vector<Record *> view_;
    std::int32_t cursor_ = -1; // place in view_; -1 before the first, ViewCount() after the last
    std::int32_t nextId_ = 1;
    // Memos written in the record being edited or inserted, by memo ordinal.
    std::map<std::int32_t, std::string> pendingMemos_;
};
