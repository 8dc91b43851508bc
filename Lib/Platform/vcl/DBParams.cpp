// Query parameters.
#include "vcl/DBParams.h"

#include <algorithm>
#include <cstring>

#include "vcl/DB.h"
#include "win/CodePage.h"

namespace {

// The data type a value brings to a parameter whose type is not yet known.
TFieldType TypeOfValue(const Variant &value)
{
    // Dates map to ftDateTime and bytes to ftBlob; any other variant type leaves the parameter's
    // type unknown.
    switch (value.Type()) {
    case TVarType::Boolean:
        return ftBoolean;
    case TVarType::Integer:
        return ftInteger;
    case TVarType::Float:
        return ftFloat;
    case TVarType::Currency:
        return ftCurrency;
    case TVarType::Date:
        return ftDateTime;
    case TVarType::String:
        return ftString;
    case TVarType::Bytes:
        return ftBlob;
    default:
        return ftUnknown;
    }
}

} // namespace

// =============================================================================================
// Parameters

void TParam::SetValue(const Variant &value)
{
    // The type is inferred only while unknown. The typed setters set it first, so SetAsSmallInt
    // keeps ftSmallint even though its variant is an integer.
    if (dataType_ == ftUnknown)
        dataType_ = TypeOfValue(value);
    value_ = value;
    bound_ = true;
}

void TParam::Clear()
{
    // Only the value becomes null; the data type and bound flag stay.
    value_ = Variant::Null();
}

void TParam::SetAsString(const std::string &value)
{
    dataType_ = ftString;
    SetValue(Variant(value));
}

void TParam::SetAsInteger(std::int32_t value)
{
    dataType_ = ftInteger;
    SetValue(Variant(value));
}

void TParam::SetAsSmallInt(std::int32_t value)
{
    dataType_ = ftSmallint;
    SetValue(Variant(value));
}

void TParam::SetAsWord(std::int32_t value)
{
    dataType_ = ftWord;
    SetValue(Variant(value));
}

void TParam::SetAsFloat(double value)
{
    dataType_ = ftFloat;
    SetValue(Variant(value));
}

void TParam::SetAsCurrency(double value)
{
    dataType_ = ftCurrency;
    // Currency and BCD are both stored as currency variants; only the data type tells them apart.
    SetValue(Variant::FromCurrency(value));
}

void TParam::SetAsBCD(double value)
{
    dataType_ = ftBCD;
    SetValue(Variant::FromCurrency(value));
}

void TParam::SetAsBoolean(bool value)
{
    dataType_ = ftBoolean;
    SetValue(Variant(value));
}

void TParam::SetAsDate(TDateTime value)
{
    dataType_ = ftDate;
    // Dates, times and date-times share one variant kind; dataType_ decides their native form.
    SetValue(Variant::FromDateTime(value));
}

void TParam::SetAsTime(TDateTime value)
{
    dataType_ = ftTime;
    SetValue(Variant::FromDateTime(value));
}

void TParam::SetAsDateTime(TDateTime value)
{
    dataType_ = ftDateTime;
    SetValue(Variant::FromDateTime(value));
}

void TParam::SetAsMemo(const std::string &value)
{
    dataType_ = ftMemo;
    SetValue(Variant(value));
}

void TParam::SetAsBlob(const std::string &value)
{
    dataType_ = ftBlob;
    // Each character becomes one byte.
    SetValue(Variant::FromBytes(std::vector<std::uint8_t>(value.begin(), value.end())));
}

// The size of the native form for the current type, 0 when null. Use it to size the buffer given
// to GetData.
std::int32_t TParam::GetDataSize() const
{
    if (IsNull())
        return 0;
    return static_cast<std::int32_t>(VariantToNative(dataType_, value_).size());
}

void TParam::GetData(void *buffer) const
{
    // Nothing is written for a null value.
    if (IsNull())
        return;
    std::vector<std::uint8_t> bytes = VariantToNative(dataType_, value_);
    std::memcpy(buffer, bytes.data(), bytes.size());
}

void TParam::SetData(const void *buffer)
{
    // A null buffer clears the value.
    if (!buffer) {
        Clear();
        return;
    }
    std::int32_t size = 0;
    switch (dataType_) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
        // The size counts the terminating NUL; for example "abc" gives 4.
        size = static_cast<std::int32_t>(std::strlen(static_cast<const char *>(buffer)) + 1);
        break;
    case ftWideString: {
        const auto *p = static_cast<const std::uint8_t *>(buffer);
        // Scans two-byte units up to a zero unit; the size includes it. For example, two
        // characters give 6.
        while (p[size] != 0 || p[size + 1] != 0)
            size += 2;
        size += 2;
        break;
    }
    default:
        // Other types have a fixed native size; 0 means the type has none, which raises the error.
        size = NativeDataSize(dataType_, 0);
        if (size == 0)
            DatabaseErrorFmt("Parameter '%s' cannot take data of type %s",
                             {name_, FieldTypeName(dataType_)});
        break;
    }
    value_ = NativeToVariant(dataType_, buffer, size);
    bound_ = true;
}

void TParam::AssignField(const TField *field)
{
    if (!field)
        return;
    // Auto-increment fields become plain integer parameters.
    dataType_ = field->DataType() == ftAutoInc ? ftInteger : field->DataType();
    value_ = field->Value();
}

void TParam::AssignFieldValue(const TField *field, const Variant &value)
{
    if (!field)
        return;
    dataType_ = field->DataType() == ftAutoInc ? ftInteger : field->DataType();
    value_ = value;
}

void TParam::Assign(const TPersistent *source)
{
    // Copying from a parameter takes every property, including its name and bound flag.
    if (auto *param = dynamic_cast<const TParam *>(source)) {
        name_ = param->name_;
        dataType_ = param->dataType_;
        paramType_ = param->paramType_;
        bound_ = param->bound_;
        value_ = param->value_;
        return;
    }
    if (auto *field = dynamic_cast<const TField *>(source)) {
        AssignField(field);
        // A field also gives the parameter its name.
        name_ = field->FieldName();
        return;
    }
    TPersistent::Assign(source);
}

bool TParam::IsEqual(const TParam &other) const
{
    return name_ == other.name_ && dataType_ == other.dataType_ && paramType_ == other.paramType_ &&
           bound_ == other.bound_ && value_ == other.value_;
}

// =============================================================================================
// Parameter lists

TParam *TParams::Items(std::int32_t index) const
{
    if (index < 0 || index >= Count())
        throw EDatabaseError(Format("Parameter index out of range (%d)", {index}));
    return items_[static_cast<std::size_t>(index)].get();
}

TParam *TParams::CreateParam(TFieldType type, const std::string &name, TParamType paramType)
{
    // The list owns each parameter. The returned pointer lives until RemoveParam, Clear or Assign
    // replaces it.
    items_.push_back(std::make_unique<TParam>(this));
    TParam *param = items_.back().get();
    param->SetName(name);
    param->SetDataType(type);
    param->SetParamType(paramType);
    return param;
}

void TParams::RemoveParam(TParam *param)
{
    // Destroys the parameter, so pointers to it dangle afterwards.
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [param](const auto &p) { return p.get() == param; }),
                 items_.end());
}

void TParams::Clear()
{
    items_.clear();
}

TParam *TParams::FindParam(std::string_view name) const
{
    // Matching ignores case. Raw lengths are compared first, so most mismatches skip upper-casing.
    // With duplicate names the first one wins.
    std::string wanted = AnsiUpperCase(name);
    for (const auto &param : items_)
        if (param->Name().size() == name.size() && AnsiUpperCase(param->Name()) == wanted)
            return param.get();
    return nullptr;
}

TParam *TParams::ParamByName(std::string_view name) const
{
    TParam *param = FindParam(name);
    if (!param)
        throw EDatabaseError(Format("Parameter '%s' not found", {name}));
    return param;
}

void TParams::AssignValues(const TParams &source)
{
    for (const auto &from : source.items_)
        if (TParam *to = FindParam(from->Name())) {
            // Assign copies the source's name, so the target's own spelling is put back
            // afterwards. Source parameters with no match are skipped.
            std::string name = to->Name();
            to->Assign(from.get());
            to->SetName(name);
        }
}

void TParams::Assign(const TPersistent *source)
{
    auto *other = dynamic_cast<const TParams *>(source);
    if (!other) {
        TPersistent::Assign(source);
        return;
    }
    // Assigning the list to itself leaves it as is.
    if (other == this)
        return;
    // The copies are built in full before replacing items_, and each is owned by this list.
    std::vector<std::unique_ptr<TParam>> copy;
    for (const auto &param : other->items_) {
        copy.push_back(std::make_unique<TParam>(this));
        copy.back()->Assign(param.get());
    }
    items_ = std::move(copy);
}

bool TParams::IsEqual(const TParams &other) const
{
    // The comparison depends on order: the same parameters in another order are unequal.
    if (items_.size() != other.items_.size())
        return false;
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (!items_[i]->IsEqual(*other.items_[i]))
            return false;
    return true;
}
