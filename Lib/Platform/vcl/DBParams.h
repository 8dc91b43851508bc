// Query parameters: a named value with a field type, and the list of a query's parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/DBCommon.h"
#include "vcl/Variants.h"

enum TParamType : std::uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParams;

class TParam : public TPersistent {
public:
    explicit TParam(TParams *owner = nullptr) : owner_(owner) {}

    const std::string &Name() const { return name_; }
    void SetName(const std::string &value) { name_ = value; }
    TFieldType DataType() const { return dataType_; }
    void SetDataType(TFieldType value) { dataType_ = value; }
    TParamType ParamType() const { return paramType_; }
    void SetParamType(TParamType value) { paramType_ = value; }
    // The value was given by the program (rather than taken from a master).
    bool Bound() const { return bound_; }
    void SetBound(bool value) { bound_ = value; }
    TParams *Collection() const { return owner_; }

    // Setting a value marks the parameter bound; an unknown data type takes the value's.
    Variant Value() const { return value_; }
    void SetValue(const Variant &value);
    bool IsNull() const { return value_.IsClear(); }
    void Clear();

    // Each setter also sets the data type named after it.
    std::string AsString() const { return value_.AsString(); }
    void SetAsString(const std::string &value);
    std::int32_t AsInteger() const { return value_.AsInteger(); }
    void SetAsInteger(std::int32_t value);
    void SetAsSmallInt(std::int32_t value);
    void SetAsWord(std::int32_t value);
    double AsFloat() const { return value_.AsFloat(); }
    void SetAsFloat(double value);
    void SetAsCurrency(double value);
    void SetAsBCD(double value);
    bool AsBoolean() const { return value_.AsBoolean(); }
    void SetAsBoolean(bool value);
    TDateTime AsDateTime() const { return value_.AsDateTime(); }
    void SetAsDate(TDateTime value);
    void SetAsTime(TDateTime value);
    void SetAsDateTime(TDateTime value);
    void SetAsMemo(const std::string &value);
    void SetAsBlob(const std::string &value);

    // The value's native form for the data type (see DBFields.h); 0 bytes while null.
    std::int32_t GetDataSize() const;
    void GetData(void *buffer) const;
    // Reads the native form of the data type (strings up to their NUL).
    void SetData(const void *buffer);

    // Data type and value from the field; Bound is left as it is.
    void AssignField(const TField *field);
    // Data type from the field, the given value.
    void AssignFieldValue(const TField *field, const Variant &value);
    // From a parameter: everything; from a field: AssignField and the field's name.
    void Assign(const TPersistent *source) override;
    bool IsEqual(const TParam &other) const;

private:
    TParams *owner_;
    std::string name_;
    TFieldType dataType_ = ftUnknown;
    TParamType paramType_ = ptUnknown;
    bool bound_ = false;
    Variant value_;
};

// The parameters of a query, in order. Names compare without regard to letter case.
class TParams : public TPersistent {
public:
    explicit TParams(TPersistent *owner = nullptr) : owner_(owner) {}

    TPersistent *Owner() const { return owner_; }
    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
    TParam *Items(std::int32_t index) const;
    TParam *operator[](std::int32_t index) const { return Items(index); }

    TParam *CreateParam(TFieldType type, const std::string &name, TParamType paramType);
    void RemoveParam(TParam *param);
    void Clear();
    TParam *FindParam(std::string_view name) const;
    // EDatabaseError "Parameter '%s' not found".
    TParam *ParamByName(std::string_view name) const;

    // Each parameter of Source gives its value to this list's parameter of the same name;
    // nothing is added or removed.
    void AssignValues(const TParams &source);
    // From parameters: a copy of the whole list.
    void Assign(const TPersistent *source) override;
    bool IsEqual(const TParams &other) const;

private:
    TPersistent *owner_;
    std::vector<std::unique_ptr<TParam>> items_;
};
