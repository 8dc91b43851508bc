// Field and index definitions: what a dataset reports about its columns and indexes (names,
// types, sizes; index field lists and options), and the search for an index over given fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/DBCommon.h"

class TFieldDefs;

class TFieldDef {
public:
    explicit TFieldDef(TFieldDefs *owner) : owner_(owner) {}

    const std::string &Name() const { return name_; }
    void SetName(const std::string &value) { name_ = value; }
    TFieldType DataType() const { return dataType_; }
    void SetDataType(TFieldType value) { dataType_ = value; }
    // Characters of a string, bytes of a bytes field, decimals of a BCD field; 0 otherwise.
    std::int32_t Size() const { return size_; }
    void SetSize(std::int32_t value) { size_ = value; }
    std::int32_t Precision() const { return precision_; }
    void SetPrecision(std::int32_t value) { precision_ = value; }
    bool Required() const { return required_; }
    void SetRequired(bool value) { required_ = value; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value) { readOnly_ = value; }
    // The field's number in the dataset (1-based; need not equal the position).
    std::int32_t FieldNo() const { return fieldNo_; }
    void SetFieldNo(std::int32_t value) { fieldNo_ = value; }
    TFieldDefs *Collection() const { return owner_; }

    // A field of the definition's class, name, size and flags, owned by Owner and added to the
    // definitions' dataset (when there is one). EDatabaseError "Field '%s' is of an unknown type"
    // for a type without a field class.
    TField *CreateField(TComponent *owner) const;

private:
    TFieldDefs *owner_;
    std::string name_;
    TFieldType dataType_ = ftUnknown;
    std::int32_t size_ = 0;
    std::int32_t precision_ = 0;
    std::int32_t fieldNo_ = 0;
    bool required_ = false;
    bool readOnly_ = false;
};

// The field definitions of a dataset. Names compare without regard to letter case.
class TFieldDefs : public TPersistent {
public:
    explicit TFieldDefs(TDataSet *dataSet) : dataSet_(dataSet) {}

    TDataSet *DataSet() const { return dataSet_; }
    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
    TFieldDef *Items(std::int32_t index) const;
    TFieldDef *operator[](std::int32_t index) const { return Items(index); }

    // A new definition at the end (field number = its position).
    TFieldDef *AddFieldDef();
    // EDatabaseError "Duplicate field name '%s'" when the name is taken.
    void Add(const std::string &name, TFieldType type, std::int32_t size = 0,
             bool required = false);
    void Clear();
    std::int32_t IndexOf(std::string_view name) const;
    // EDatabaseError "Field '%s' not found".
    TFieldDef *Find(std::string_view name) const;

    // Up to date: Update has nothing to do.
    bool Updated() const { return updated_; }
    void SetUpdated(bool value) { updated_ = value; }
    // Unless up to date, asks the dataset for its definitions (its InitFieldDefs, which opens
    // the cursor for the question when the dataset is closed); then up to date.
    void Update();

    void Assign(const TPersistent *source) override;

private:
    TDataSet *dataSet_;
    std::vector<std::unique_ptr<TFieldDef>> items_;
    bool updated_ = false;
};

enum TIndexOption : std::uint8_t {
    ixPrimary = 0x01,
    ixUnique = 0x02,
    ixDescending = 0x04,
    ixCaseInsensitive = 0x08,
    ixExpression = 0x10,
    ixNonMaintained = 0x20,
};
using TIndexOptions = std::uint8_t; // a set of TIndexOption bits

class TIndexDefs;

class TIndexDef {
public:
    explicit TIndexDef(TIndexDefs *owner) : owner_(owner) {}

    const std::string &Name() const { return name_; }
    void SetName(const std::string &value) { name_ = value; }
    // The key fields' names joined by ";" (empty for an expression index).
    const std::string &Fields() const { return fields_; }
    void SetFields(const std::string &value) { fields_ = value; }
    TIndexOptions Options() const { return options_; }
    void SetOptions(TIndexOptions value) { options_ = value; }
    const std::string &Expression() const { return expression_; }
    void SetExpression(const std::string &value) { expression_ = value; }
    TIndexDefs *Collection() const { return owner_; }

private:
    TIndexDefs *owner_;
    std::string name_;
    std::string fields_;
    std::string expression_;
    TIndexOptions options_ = 0;
};

// The index definitions of a dataset. Names and field lists compare without regard to letter
// case.
class TIndexDefs : public TPersistent {
public:
    explicit TIndexDefs(TDataSet *dataSet) : dataSet_(dataSet) {}

    TDataSet *DataSet() const { return dataSet_; }
    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
    TIndexDef *Items(std::int32_t index) const;
    TIndexDef *operator[](std::int32_t index) const { return Items(index); }

    TIndexDef *AddIndexDef();
    void Add(const std::string &name, const std::string &fields, TIndexOptions options);
    void Clear();
    std::int32_t IndexOf(std::string_view name) const;
    // EDatabaseError "Index '%s' not found".
    TIndexDef *Find(std::string_view name) const;

    // Among the definitions that are neither descending nor expression indexes (and, with
    // CaseInsensitive, only case-insensitive ones): the first whose field list equals Fields,
    // else the first whose field list begins with Fields followed by ";". nil when none.
    TIndexDef *GetIndexForFields(std::string_view fields, bool caseInsensitive) const;
    // The same without the case restriction; EDatabaseError "No index for fields '%s'" when
    // none serves.
    TIndexDef *FindIndexForFields(std::string_view fields) const;

    bool Updated() const { return updated_; }
    void SetUpdated(bool value) { updated_ = value; }
    // Unless up to date, lets the dataset refill the definitions (its UpdateIndexDefs).
    void Update();

    void Assign(const TPersistent *source) override;

private:
    TDataSet *dataSet_;
    std::vector<std::unique_ptr<TIndexDef>> items_;
    bool updated_ = false;
};
