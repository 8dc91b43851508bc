// Fields: the value accessors of each field type over the native forms.
#include "vcl/DBFields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vcl/DB.h"
#include "win/CodePage.h"

namespace {

// Compares byte lengths first, so only names of equal length reach the upper-casing; "Id" and "ID"
// match, while "Id" and "Ids" are rejected without any conversion.
bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && AnsiUpperCase(a) == AnsiUpperCase(b);
}

// True for empty text and for text made only of spaces and tabs, so "" and " \t " count as blank
// but " 0" does not; the setters treat blank input as a request to clear the field.
bool IsBlank(std::string_view text)
{
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Copies sizeof(T) bytes in host byte order, so the source needs no alignment; the caller must
// make sure that many bytes are readable at p.
template <class T> T Load(const std::uint8_t *p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Resizes out to exactly sizeof value, so whatever the vector held before is replaced, not
// appended to.
template <class T> void StoreTo(std::vector<std::uint8_t> &out, T value)
{
    out.resize(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
}

// The negated comparison also catches NaN, because every comparison with NaN is false. The bound
// 9.2e18 stays below 2^63 (about 9.223e18), so llround only ever sees values whose result fits in
// int64. Every caller passes a callback that calls RangeError, which throws. Values that pass are
// rounded half away from zero: 2.5 gives 3, and -2.5 gives -3.
std::int64_t RoundToInt64(double value, const std::function<void()> &outOfRange)
{
    if (!(std::fabs(value) < 9.2e18))
        outOfRange();
    return std::llround(value);
}

} // namespace

// =============================================================================================
// TField

TField::TField(TComponent *owner) : TField(owner, ftUnknown, 0)
{
}

// Size is stored as given; subclasses pass their own default, for example 20 for strings and 16
// for byte fields.
TField::TField(TComponent *owner, TFieldType type, std::int32_t size)
    : TComponent(owner), dataType_(type), size_(size)
{
}

// Takes the field out of its dataset's list before the base destruction, so the list never keeps a
// pointer to a destroyed field.
void TField::Destroy()
{
    if (dataSet_) {
        dataSet_->fields_.Remove(this);
        dataSet_ = nullptr;
    }
    TComponent::Destroy();
}

// Pairs with the FreeNotification registered in SetLookupDataSet. When the lookup dataset is
// removed, the pointer is dropped so it is never used afterwards.
void TField::Notification(TComponent *component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation == opRemove && component == lookupDataSet_)
        lookupDataSet_ = nullptr;
}

// Throws only when a dataset is attached and open. A detached field passes.
void TField::CheckInactive() const
{
    if (dataSet_ && dataSet_->Active())
        DatabaseError("Cannot perform this operation on an open dataset", dataSet_);
}

// Every check runs before either list changes: the old dataset must be closed, the new one closed,
// and the name free in it. A failure therefore leaves the field where it was. An empty field name
// skips the duplicate check.
void TField::SetDataSet(TDataSet *value)
{
    if (value == dataSet_)
        return;
    CheckInactive();
    if (value) {
        if (value->Active())
            DatabaseError("Cannot perform this operation on an open dataset", value);
        if (!fieldName_.empty() && value->fields_.FindField(fieldName_))
            DatabaseErrorFmt("Duplicate field name '%s'", {fieldName_}, value);
    }
    if (dataSet_)
        dataSet_->fields_.Remove(this);
    if (value)
        value->fields_.Add(this);
    dataSet_ = value;
}

// The early return needs an exact match, so a case-only rename such as "id" to "ID" goes on.
// FindField then finds this same field, and the other != this test lets the rename through.
void TField::SetFieldName(const std::string &value)
{
    if (value == fieldName_)
        return;
    CheckInactive();
    if (dataSet_) {
        TField *other = dataSet_->fields_.FindField(value);
        if (other && other != this)
            DatabaseErrorFmt("Duplicate field name '%s'", {value}, dataSet_);
    }
    fieldName_ = value;
}

// Position in the attached dataset's field list, or -1 when the field is detached or missing from
// that list.
std::int32_t TField::Index() const
{
    return dataSet_ ? dataSet_->fields_.IndexOf(this) : -1;
}

void TField::SetFieldKind(TFieldKind value)
{
    if (value == fieldKind_)
        return;
    CheckInactive();
    fieldKind_ = value;
}

void TField::SetSize(std::int32_t value)
{
    CheckInactive();
    size_ = value;
}

std::string TField::DisplayLabel() const
{
    return displayLabel_.empty() ? fieldName_ : displayLabel_;
}

// A label equal to the field name is stored as empty, so DisplayLabel keeps following the name
// after later renames. Layout-change events go out only while the dataset is open.
void TField::SetDisplayLabel(const std::string &value)
{
    displayLabel_ = value == fieldName_ ? std::string() : value;
    if (dataSet_ && dataSet_->Active())
        dataSet_->DataEvent(deLayoutChange, 0);
}

// A negative stored width means the type's default is used.
std::int32_t TField::DisplayWidth() const
{
    return displayWidth_ < 0 ? DefaultDisplayWidth() : displayWidth_;
}

// Every negative input is stored as -1, the single "use default" marker that DisplayWidth checks.
void TField::SetDisplayWidth(std::int32_t value)
{
    displayWidth_ = value < 0 ? -1 : value;
    if (dataSet_ && dataSet_->Active())
        dataSet_->DataEvent(deLayoutChange, 0);
}

// An unchanged value returns before the layout event, so listeners see no needless change.
void TField::SetVisible(bool value)
{
    if (value == visible_)
        return;
    visible_ = value;
    if (dataSet_ && dataSet_->Active())
        dataSet_->DataEvent(deLayoutChange, 0);
}

// Unlike SetVisible, this fires the layout event even when the value is unchanged.
void TField::SetAlignment(TAlignment value)
{
    alignment_ = value;
    if (dataSet_ && dataSet_->Active())
        dataSet_->DataEvent(deLayoutChange, 0);
}

// Only data fields can be index fields. Lookup, calculated and other kinds return false without
// asking the dataset.
bool TField::IsIndexField() const
{
    return dataSet_ && fieldKind_ == fkData &&
           dataSet_->GetIsIndexField(const_cast<TField *>(this));
}

// ReadOnly and a missing dataset always block. In the set-key, filter and calc-fields states any
// field kind is writable even on a closed dataset, since those states fill working buffers.
// Otherwise the field must be a data field of an open, modifiable dataset.
bool TField::CanModify() const
{
    if (readOnly_ || !dataSet_)
        return false;
    switch (dataSet_->State()) {
    case dsSetKey:
    case dsFilter:
    case dsCalcFields:
        return true;
    default:
        return fieldKind_ == fkData && dataSet_->Active() && dataSet_->CanModify();
    }
}

// Removes the free-notification from the old lookup dataset before switching, so a dataset no
// longer referenced cannot clear the new pointer when it is freed.
void TField::SetLookupDataSet(TDataSet *value)
{
    if (value == lookupDataSet_)
        return;
    CheckInactive();
    if (lookupDataSet_)
        lookupDataSet_->RemoveFreeNotification(this);
    lookupDataSet_ = value;
    if (value)
        value->FreeNotification(this);
}

// While Validate runs, reads come from the proposed buffer instead of the dataset, so OnValidate
// sees the value about to be written. A null proposed buffer reports null. A null buffer argument
// only asks whether a value exists, and nothing is copied.
bool TField::GetData(void *buffer) const
{
    if (validating_) {
        if (!validateBuffer_)
            return false;
        if (buffer && DataSize() > 0)
            std::memcpy(buffer, validateBuffer_, static_cast<std::size_t>(DataSize()));
        return true;
    }
    if (!dataSet_)
        return false;
    return dataSet_->GetFieldData(const_cast<TField *>(this), buffer);
}

// Throws when detached. The dataset decides where the native bytes go.
void TField::SetData(const void *buffer)
{
    if (!dataSet_)
        DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
    dataSet_->SetFieldData(this, buffer);
}

// Passes no buffer, so only the presence of a value is tested and nothing is copied.
bool TField::IsNull() const
{
    return !GetData(nullptr);
}

// Sizes the buffer to at least one byte so data() is never null even when DataSize is 0, and
// zero-fills it so any bytes the dataset does not write read back as 0.
bool TField::ReadNative(std::vector<std::uint8_t> &bytes) const
{
    bytes.assign(static_cast<std::size_t>(std::max(DataSize(), 1)), 0);
    return GetData(bytes.data());
}

// Without a handler nothing happens. The catch clears both the flag and the buffer before
// rethrowing, so a throwing handler does not leave GetData reading from a buffer the caller no
// longer owns.
void TField::Validate(const void *buffer)
{
    if (!OnValidate)
        return;
    validating_ = true;
    validateBuffer_ = buffer;
    try {
        OnValidate(this);
    } catch (...) {
        validating_ = false;
        validateBuffer_ = nullptr;
        throw;
    }
    validating_ = false;
    validateBuffer_ = nullptr;
}

// Ignored on a detached or closed dataset. The event argument is the address of a local pointer to
// this field, valid only for the duration of the DataEvent call.
void TField::FocusControl()
{
    if (!dataSet_ || !dataSet_->Active())
        return;
    TField *field = this;
    dataSet_->DataEvent(deFocusControl, reinterpret_cast<std::intptr_t>(&field));
}

void TField::Change()
{
    if (OnChange)
        OnChange(this);
}

// A null source clears the field. A field source copies its value through Value and SetValue, so
// conversion follows this field's own setters, and a null source value clears. Any other source
// goes to the base class.
void TField::Assign(const TPersistent *source)
{
    if (!source) {
        Clear();
        return;
    }
    if (auto *field = dynamic_cast<const TField *>(source)) {
        if (field->IsNull())
            Clear();
        else
            SetValue(field->Value());
        return;
    }
    TPersistent::Assign(source);
}

// Always throws, so the base-class accessors below never return normally; each field class
// overrides the accessors it supports.
void TField::AccessError(const char *typeName) const
{
    throw EDatabaseError(Format("Cannot access field '%s' as type %s", {DisplayName(), typeName}));
}

// Builds the message from already-formatted text, so callers choose how the value and the bounds
// are printed, as integers or as floats.
void TField::RangeError(const std::string &value, const std::string &min,
                        const std::string &max) const
{
    throw EDatabaseError(
        Format("%s is not a valid value for field '%s'. The allowed range is %s to %s",
               {value, DisplayName(), min, max}));
}

// Base getter that refuses access. Subclasses supply the real conversion.
std::string TField::AsString() const
{
    AccessError("String");
}

void TField::SetAsString(const std::string &)
{
    AccessError("String");
}

std::int32_t TField::AsInteger() const
{
    AccessError("Integer");
}

void TField::SetAsInteger(std::int32_t)
{
    AccessError("Integer");
}

// Defaults to the 32-bit accessor, so a class that overrides only AsInteger still answers 64-bit
// reads.
std::int64_t TField::AsLargeInt() const
{
    return AsInteger();
}

// Checks the int32 range before narrowing. For example, 3000000000 raises RangeError with bounds
// -2147483648 to 2147483647 instead of wrapping.
void TField::SetAsLargeInt(std::int64_t value)
{
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        RangeError(IntToStr(value), IntToStr(std::numeric_limits<std::int32_t>::min()),
                   IntToStr(std::numeric_limits<std::int32_t>::max()));
    SetAsInteger(static_cast<std::int32_t>(value));
}

double TField::AsFloat() const
{
    AccessError("Float");
}

void TField::SetAsFloat(double)
{
    AccessError("Float");
}

bool TField::AsBoolean() const
{
    AccessError("Boolean");
}

void TField::SetAsBoolean(bool)
{
    AccessError("Boolean");
}

TDateTime TField::AsDateTime() const
{
    AccessError("DateTime");
}

void TField::SetAsDateTime(TDateTime)
{
    AccessError("DateTime");
}

Variant TField::AsVariant() const
{
    AccessError("Variant");
}

void TField::SetAsVariant(const Variant &)
{
    AccessError("Variant");
}

// The display flag is ignored here. Subclasses such as the binary and BLOB fields use it to show a
// placeholder.
std::string TField::GetText(bool) const
{
    return AsString();
}

// When OnGetText is set it replaces GetText completely and receives true for display. Text below
// does the same with false.
std::string TField::DisplayText() const
{
    if (OnGetText) {
        std::string text;
        OnGetText(const_cast<TField *>(this), text, true);
        return text;
    }
    return GetText(true);
}

std::string TField::Text() const
{
    if (OnGetText) {
        std::string text;
        OnGetText(const_cast<TField *>(this), text, false);
        return text;
    }
    return GetText(false);
}

// OnSetText, when set, takes over parsing completely, and SetAsString is not called.
void TField::SetText(const std::string &value)
{
    if (OnSetText)
        OnSetText(this, value);
    else
        SetAsString(value);
}

// =============================================================================================
// Strings

TStringField::TStringField(TComponent *owner) : TField(owner, ftString, 20)
{
}

// Rejects sizes below 1 before the base inactivity check.
void TStringField::SetSize(std::int32_t value)
{
    if (value < 1)
        DatabaseErrorFmt("Invalid size %d for field '%s'", {value, DisplayName()});
    TField::SetSize(value);
}

// Takes at most Size bytes, ending at the first NUL. With Size 5 and stored bytes "ab\0xy", the
// result is "ab".
std::string TStringField::AsString() const
{
    std::vector<std::uint8_t> bytes;
    if (!ReadNative(bytes))
        return {};
    const char *text = reinterpret_cast<const char *>(bytes.data());
    return std::string(text, strnlen(text, static_cast<std::size_t>(Size())));
}

// The zeroed buffer has DataSize bytes and at most Size characters are copied, so the bytes after
// the text stay NUL. With Size 3, "hello" stores "hel".
void TStringField::SetAsString(const std::string &value)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(DataSize()), 0);
    std::size_t n = std::min(value.size(), static_cast<std::size_t>(Size()));
    // A NUL inside the value ends the text, as it does when the value is read back.
    n = strnlen(value.data(), n);
    std::memcpy(bytes.data(), value.data(), n);
    SetData(bytes.data());
}

// Parses the string content; text that is not a number raises the parser's conversion error.
std::int32_t TStringField::AsInteger() const
{
    return StrToInt(AsString());
}

void TStringField::SetAsInteger(std::int32_t value)
{
    SetAsString(IntToStr(value));
}

std::int64_t TStringField::AsLargeInt() const
{
    return StrToInt64(AsString());
}

void TStringField::SetAsLargeInt(std::int64_t value)
{
    SetAsString(IntToStr(value));
}

double TStringField::AsFloat() const
{
    return StrToFloat(AsString());
}

void TStringField::SetAsFloat(double value)
{
    SetAsString(FloatToStr(value));
}

// True when the upper-cased text starts with 'T' or 'Y' or is exactly "1". "yes" and "true" give
// true, while "10" and "0" give false.
bool TStringField::AsBoolean() const
{
    std::string text = AnsiUpperCase(AsString());
    return !text.empty() && (text[0] == 'T' || text[0] == 'Y' || text == "1");
}

// Writes the words "True" and "False", which AsBoolean reads back through their first letters.
void TStringField::SetAsBoolean(bool value)
{
    SetAsString(value ? "True" : "False");
}

TDateTime TStringField::AsDateTime() const
{
    return StrToDateTime(AsString());
}

void TStringField::SetAsDateTime(TDateTime value)
{
    SetAsString(DateTimeToStr(value));
}

Variant TStringField::AsVariant() const
{
    if (IsNull())
        return Variant::Null();
    return Variant(AsString());
}

void TStringField::SetAsVariant(const Variant &value)
{
    if (value.IsClear())
        Clear();
    else
        SetAsString(value.AsString());
}

TWideStringField::TWideStringField(TComponent *owner) : TStringField(owner)
{
    SetDataType(ftWideString);
}

// Reads up to Size UTF-16 units, two bytes each at offset 2*i, and stops at the first zero unit.
std::u16string TWideStringField::AsWideString() const
{
    std::vector<std::uint8_t> bytes;
    if (!ReadNative(bytes))
        return {};
    std::u16string text;
    for (std::int32_t i = 0; i < Size(); ++i) {
        auto c = Load<char16_t>(bytes.data() + 2 * i);
        if (c == 0)
            break;
        text.push_back(c);
    }
    return text;
}

// Copies at most Size units and stops at an embedded zero, so the remaining units stay zero. With
// Size 2, u"abc" stores "ab".
void TWideStringField::SetAsWideString(const std::u16string &value)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(DataSize()), 0);
    std::size_t n = std::min(value.size(), static_cast<std::size_t>(Size()));
    for (std::size_t i = 0; i < n && value[i] != 0; ++i)
        std::memcpy(bytes.data() + 2 * i, &value[i], 2);
    SetData(bytes.data());
}

// The narrow views go through the ANSI code page conversion in both directions.
std::string TWideStringField::AsString() const
{
    return WideToAnsi(AsWideString());
}

void TWideStringField::SetAsString(const std::string &value)
{
    SetAsWideString(AnsiToWide(value));
}

// =============================================================================================
// Integers

TNumericField::TNumericField(TComponent *owner, TFieldType type, std::int32_t size)
    : TField(owner, type, size)
{
    // Numeric fields default to right alignment.
    SetAlignment(taRightJustify);
}

TIntegerField::TIntegerField(TComponent *owner) : TIntegerField(owner, ftInteger)
{
}

TIntegerField::TIntegerField(TComponent *owner, TFieldType type) : TNumericField(owner, type, 0)
{
}

// Smallint and word take 2 bytes; integer and anything else routed here take 4.
std::int32_t TIntegerField::DataSize() const
{
    return DataType() == ftSmallint || DataType() == ftWord ? 2 : 4;
}

// Each width fits the longest value of its type: 6 for "-32768", 5 for "65535", and 11 for
// "-2147483648".
std::int32_t TIntegerField::DefaultDisplayWidth() const
{
    switch (DataType()) {
    case ftSmallint:
        return 6;
    case ftWord:
        return 5;
    default:
        return 11;
    }
}

// When Narrowed() is true the stored minValue_ applies; otherwise the limit of the native type is
// used.
std::int64_t TIntegerField::MinValue() const
{
    if (Narrowed())
        return minValue_;
    switch (DataType()) {
    case ftSmallint:
        return std::numeric_limits<std::int16_t>::min();
    case ftWord:
        return 0;
    default:
        return std::numeric_limits<std::int32_t>::min();
    }
}

std::int64_t TIntegerField::MaxValue() const
{
    if (Narrowed())
        return maxValue_;
    switch (DataType()) {
    case ftSmallint:
        return std::numeric_limits<std::int16_t>::max();
    case ftWord:
        return std::numeric_limits<std::uint16_t>::max();
    default:
        return std::numeric_limits<std::int32_t>::max();
    }
}

// Sets value to 0 and returns false for null. The load width and signedness follow the type: bytes
// FF FF read as 65535 for a word field but as -1 for a smallint.
bool TIntegerField::ReadInt(std::int64_t &value) const
{
    std::vector<std::uint8_t> bytes;
    value = 0;
    if (!ReadNative(bytes))
        return false;
    switch (DataType()) {
    case ftSmallint:
        value = Load<std::int16_t>(bytes.data());
        break;
    case ftWord:
        value = Load<std::uint16_t>(bytes.data());
        break;
    default:
        value = Load<std::int32_t>(bytes.data());
        break;
    }
    return true;
}

// A null value gives an empty string, not "0".
std::string TIntegerField::AsString() const
{
    std::int64_t value = 0;
    return ReadInt(value) ? IntToStr(value) : std::string();
}

// Parses as 64-bit so the range check in SetAsLargeInt reports the value as typed. "70000" into a
// smallint raises RangeError with bounds -32768 to 32767.
void TIntegerField::SetAsString(const std::string &value)
{
    if (IsBlank(value))
        Clear();
    else
        SetAsLargeInt(StrToInt64(value));
}

// A null value reads as 0. Every stored form fits in int32, so the cast keeps the value.
std::int32_t TIntegerField::AsInteger() const
{
    std::int64_t value = 0;
    ReadInt(value);
    return static_cast<std::int32_t>(value);
}

void TIntegerField::SetAsInteger(std::int32_t value)
{
    SetAsLargeInt(value);
}

std::int64_t TIntegerField::AsLargeInt() const
{
    std::int64_t value = 0;
    ReadInt(value);
    return value;
}

// The range check runs before storing, so the narrowing casts below never wrap. A narrowed range
// is enforced here as well.
void TIntegerField::SetAsLargeInt(std::int64_t value)
{
    if (value < MinValue() || value > MaxValue())
        RangeError(IntToStr(value), IntToStr(MinValue()), IntToStr(MaxValue()));
    std::vector<std::uint8_t> bytes;
    switch (DataType()) {
    case ftSmallint:
        StoreTo(bytes, static_cast<std::int16_t>(value));
        break;
    case ftWord:
        StoreTo(bytes, static_cast<std::uint16_t>(value));
        break;
    default:
        StoreTo(bytes, static_cast<std::int32_t>(value));
        break;
    }
    SetData(bytes.data());
}

double TIntegerField::AsFloat() const
{
    return static_cast<double>(AsLargeInt());
}

// Rounds first, then SetAsLargeInt checks the range. 2.5 stores 3. NaN, infinity and magnitudes
// from 9.2e18 up raise RangeError showing the float text.
void TIntegerField::SetAsFloat(double value)
{
    SetAsLargeInt(RoundToInt64(
        value, [&] { RangeError(FloatToStr(value), IntToStr(MinValue()), IntToStr(MaxValue())); }));
}

bool TIntegerField::AsBoolean() const
{
    return AsLargeInt() != 0;
}

void TIntegerField::SetAsBoolean(bool value)
{
    SetAsLargeInt(value ? 1 : 0);
}

Variant TIntegerField::AsVariant() const
{
    std::int64_t value = 0;
    return ReadInt(value) ? Variant(value) : Variant::Null();
}

// Strings are parsed, floats and currency are rounded through SetAsFloat, and every other variant
// type is read as a 64-bit integer.
void TIntegerField::SetAsVariant(const Variant &value)
{
    if (value.IsClear())
        Clear();
    else if (value.Type() == TVarType::String)
        SetAsString(value.AsString());
    else if (value.Type() == TVarType::Float || value.Type() == TVarType::Currency)
        SetAsFloat(value.AsFloat());
    else
        SetAsLargeInt(value.AsInt64());
}

TLargeintField::TLargeintField(TComponent *owner) : TNumericField(owner, ftLargeint, 0)
{
}

// The native form is always 8 bytes, so no type switch is needed.
std::string TLargeintField::AsString() const
{
    std::vector<std::uint8_t> bytes;
    return ReadNative(bytes) ? IntToStr(Load<std::int64_t>(bytes.data())) : std::string();
}

void TLargeintField::SetAsString(const std::string &value)
{
    if (IsBlank(value))
        Clear();
    else
        SetAsLargeInt(StrToInt64(value));
}

// Checks the int32 range before narrowing: 5000000000 raises RangeError instead of returning a
// wrapped value.
std::int32_t TLargeintField::AsInteger() const
{
    std::int64_t value = AsLargeInt();
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        RangeError(IntToStr(value), IntToStr(std::numeric_limits<std::int32_t>::min()),
                   IntToStr(std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(value);
}

void TLargeintField::SetAsInteger(std::int32_t value)
{
    SetAsLargeInt(value);
}

std::int64_t TLargeintField::AsLargeInt() const
{
    std::vector<std::uint8_t> bytes;
    return ReadNative(bytes) ? Load<std::int64_t>(bytes.data()) : 0;
}

// Every int64 fits the native form, so no range check is needed.
void TLargeintField::SetAsLargeInt(std::int64_t value)
{
    std::vector<std::uint8_t> bytes;
    StoreTo(bytes, value);
    SetData(bytes.data());
}

double TLargeintField::AsFloat() const
{
    return static_cast<double>(AsLargeInt());
}

// The error reports the int64 bounds because the only limit here is what llround can return.
void TLargeintField::SetAsFloat(double value)
{
    SetAsLargeInt(RoundToInt64(value, [&] {
        RangeError(FloatToStr(value), IntToStr(std::numeric_limits<std::int64_t>::min()),
                   IntToStr(std::numeric_limits<std::int64_t>::max()));
    }));
}

Variant TLargeintField::AsVariant() const
{
    std::vector<std::uint8_t> bytes;
    return ReadNative(bytes) ? Variant(Load<std::int64_t>(bytes.data())) : Variant::Null();
}

void TLargeintField::SetAsVariant(const Variant &value)
{
    if (value.IsClear())
        Clear();
    else if (value.Type() == TVarType::String)
        SetAsString(value.AsString());
    else
        SetAsLargeInt(value.AsInt64());
}

// =============================================================================================
// Floating point

TFloatField::TFloatField(TComponent *owner) : TFloatField(owner, ftFloat, 0)
{
}

TFloatField::TFloatField(TComponent *owner, TFieldType type, std::int32_t size)
    : TNumericField(owner, type, size)
{
}

// Currency fields turn on currency formatting of the text and a currency-typed variant.
TCurrencyField::TCurrencyField(TComponent *owner) : TFloatField(owner, ftCurrency, 0)
{
    SetCurrency(true);
}

// BCD fields start with size 4, counted in decimals per the field-definition comment, and use the
// same currency formatting.
TBCDField::TBCDField(TComponent *owner) : TFloatField(owner, ftBCD, 4)
{
    SetCurrency(true);
}

// A null value reads as 0.
double TFloatField::AsFloat() const
{
    std::vector<std::uint8_t> bytes;
    return ReadNative(bytes) ? Load<double>(bytes.data()) : 0;
}

void TFloatField::SetAsFloat(double value)
{
    std::vector<std::uint8_t> bytes;
    StoreTo(bytes, value);
    SetData(bytes.data());
}

// The stored precision is passed to FloatToStr. A null value gives an empty string.
std::string TFloatField::AsString() const
{
    std::vector<std::uint8_t> bytes;
    return ReadNative(bytes) ? FloatToStr(Load<double>(bytes.data()), precision_) : std::string();
}

// With currency on, the text is padded to two decimals by CurrencyText. The display flag makes no
// difference here.
std::string TFloatField::GetText(bool) const
{
    return currency_ ? CurrencyText(AsString()) : AsString();
}

// Pads plain decimal text to at least two decimals without rounding or adding separators: "12"
// gives "12.00", "-3.5" gives "-3.50", and "1.234" stays as it is.
std::string CurrencyText(std::string numberText)
{
    constexpr std::size_t decimals = 2;
    const std::size_t digitsFrom = !numberText.empty() && numberText[0] == '-' ? 1 : 0;
    // Text that is empty, only "-", or holds anything besides digits and '.' after the sign, such
    // as exponent notation like "1E20", is returned unchanged.
    if (numberText.size() == digitsFrom ||
        numberText.find_first_not_of("0123456789.", digitsFrom) != std::string::npos)
        return numberText;
    const std::size_t point = numberText.find('.');
    if (point == std::string::npos) {
        numberText += '.';
        numberText.append(decimals, '0');
    } else if (numberText.size() - point - 1 < decimals) {
        numberText.append(decimals - (numberText.size() - point - 1), '0');
    }
    return numberText;
}

// Blank text clears; anything else is parsed as a float.
void TFloatField::SetAsString(const std::string &value)
{
    if (IsBlank(value))
        Clear();
    else
        SetAsFloat(StrToFloat(value));
}

// There are two checks. RoundToInt64 rejects NaN and values beyond the int64 guard, and the second
// test rejects values beyond int32. 3e9 rounds to 3000000000 and raises RangeError; 2.5 returns 3.
std::int32_t TFloatField::AsInteger() const
{
    double value = AsFloat();
    auto out = [&] {
        RangeError(FloatToStr(value), IntToStr(std::numeric_limits<std::int32_t>::min()),
                   IntToStr(std::numeric_limits<std::int32_t>::max()));
    };
    std::int64_t rounded = RoundToInt64(value, out);
    if (rounded < std::numeric_limits<std::int32_t>::min() ||
        rounded > std::numeric_limits<std::int32_t>::max())
        out();
    return static_cast<std::int32_t>(rounded);
}

void TFloatField::SetAsInteger(std::int32_t value)
{
    SetAsFloat(value);
}

// A null value reads as 0.0 and gives 0. Values beyond the guard raise RangeError with the int64
// bounds.
std::int64_t TFloatField::AsLargeInt() const
{
    double value = AsFloat();
    return RoundToInt64(value, [&] {
        RangeError(FloatToStr(value), IntToStr(std::numeric_limits<std::int64_t>::min()),
                   IntToStr(std::numeric_limits<std::int64_t>::max()));
    });
}

// Large values may lose precision in the double conversion.
void TFloatField::SetAsLargeInt(std::int64_t value)
{
    SetAsFloat(static_cast<double>(value));
}

// The same stored double becomes a currency variant or a float variant depending on the currency
// flag.
Variant TFloatField::AsVariant() const
{
    std::vector<std::uint8_t> bytes;
    if (!ReadNative(bytes))
        return Variant::Null();
    double value = Load<double>(bytes.data());
    return currency_ ? Variant::FromCurrency(value) : Variant(value);
}

void TFloatField::SetAsVariant(const Variant &value)
{
    if (value.IsClear())
        Clear();
    else if (value.Type() == TVarType::String)
        SetAsString(value.AsString());
    else
        SetAsFloat(value.AsFloat());
}

// =============================================================================================
// Booleans

TBooleanField::TBooleanField(TComponent *owner) : TField(owner, ftBoolean, 0)
{
}

// The native form is a 16-bit word; any nonzero word reads as true, and null reads as false.
bool TBooleanField::AsBoolean() const
{
    std::vector<std::uint8_t> bytes;
    return ReadNative(bytes) && Load<std::uint16_t>(bytes.data()) != 0;
}

// True is stored as 0xFFFF (all bits set) and false as 0.
void TBooleanField::SetAsBoolean(bool value)
{
    std::vector<std::uint8_t> bytes;
    StoreTo(bytes, static_cast<std::uint16_t>(value ? 0xFFFF : 0));
    SetData(bytes.data());
}

// Checks for null first, since AsBoolean alone would report false.
std::string TBooleanField::AsString() const
{
    if (IsNull())
        return {};
    return AsBoolean() ? "True" : "False";
}

// Upper-cases the text, trims spaces and tabs at both ends, and then matches the accepted words. "
// yes " gives true, while "maybe" raises EConvertError quoting the original untrimmed text.
void TBooleanField::SetAsString(const std::string &value)
{
    if (IsBlank(value)) {
        Clear();
        return;
    }
    std::string text = AnsiUpperCase(value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    text.erase(0, text.find_first_not_of(" \t"));
    if (text == "TRUE" || text == "T" || text == "YES" || text == "Y" || text == "1")
        SetAsBoolean(true);
    else if (text == "FALSE" || text == "F" || text == "NO" || text == "N" || text == "0")
        SetAsBoolean(false);
    else
        throw EConvertError(
            Format("'%s' is not a valid boolean value for field '%s'", {value, DisplayName()}));
}

std::int32_t TBooleanField::AsInteger() const
{
    return AsBoolean() ? 1 : 0;
}

void TBooleanField::SetAsInteger(std::int32_t value)
{
    SetAsBoolean(value != 0);
}

Variant TBooleanField::AsVariant() const
{
    if (IsNull())
        return Variant::Null();
    return Variant(AsBoolean());
}

void TBooleanField::SetAsVariant(const Variant &value)
{
    if (value.IsClear())
        Clear();
    else if (value.Type() == TVarType::String)
        SetAsString(value.AsString());
    else
        SetAsBoolean(value.AsBoolean());
}

// =============================================================================================
// Dates and times

TDateTimeField::TDateTimeField(TComponent *owner) : TDateTimeField(owner, ftDateTime)
{
}

TDateTimeField::TDateTimeField(TComponent *owner, TFieldType type) : TField(owner, type, 0)
{
}

// Date and time each take 4 bytes, as an int32 day number or time value; a datetime takes 8 bytes,
// as a double count of milliseconds.
std::int32_t TDateTimeField::DataSize() const
{
    return DataType() == ftDateTime ? 8 : 4;
}

// The widths follow the type: 10 for a date, 8 for a time, and 19 for a datetime.
std::int32_t TDateTimeField::DefaultDisplayWidth() const
{
    switch (DataType()) {
    case ftDate:
        return 10;
    case ftTime:
        return 8;
    default:
        return 19;
    }
}

// Null sets value to 0 and returns false. Each native form is turned into a time stamp and then
// into a TDateTime. A time field gets DateDelta as its date, so only the time of day remains.
bool TDateTimeField::ReadDateTime(TDateTime &value) const
{
    std::vector<std::uint8_t> bytes;
    value = 0;
    if (!ReadNative(bytes))
        return false;
    TTimeStamp stamp;
    switch (DataType()) {
    case ftDate:
        stamp.Date = Load<std::int32_t>(bytes.data());
        break;
    case ftTime:
        stamp.Date = DateDelta;
        stamp.Time = Load<std::int32_t>(bytes.data());
        break;
    default:
        stamp = MSecsToTimeStamp(Load<double>(bytes.data()));
        break;
    }
    value = TimeStampToDateTime(stamp);
    return true;
}

TDateTime TDateTimeField::AsDateTime() const
{
    TDateTime value = 0;
    ReadDateTime(value);
    return value;
}

// Date and datetime values whose day number is 0 or less raise EConvertError. A time field skips
// that check and stores only the time part, dropping the date.
void TDateTimeField::SetAsDateTime(TDateTime value)
{
    TTimeStamp stamp = DateTimeToTimeStamp(value);
    if (DataType() != ftTime && stamp.Date <= 0)
        throw EConvertError(
            Format("%s is not a valid date for field '%s'", {FloatToStr(value), DisplayName()}));
    std::vector<std::uint8_t> bytes;
    switch (DataType()) {
    case ftDate:
        StoreTo(bytes, stamp.Date);
        break;
    case ftTime:
        StoreTo(bytes, stamp.Time);
        break;
    default:
        StoreTo(bytes, TimeStampToMSecs(stamp));
        break;
    }
    SetData(bytes.data());
}

std::string TDateTimeField::AsString() const
{
    TDateTime value = 0;
    if (!ReadDateTime(value))
        return {};
    switch (DataType()) {
    case ftDate:
        return DateToStr(value);
    case ftTime:
        return TimeToStr(value);
    default:
        return DateTimeToStr(value);
    }
}

// A time field parses time-only text; other types parse full date-time text. Blank text clears.
void TDateTimeField::SetAsString(const std::string &value)
{
    if (IsBlank(value)) {
        Clear();
        return;
    }
    SetAsDateTime(DataType() == ftTime ? StrToTime(value) : StrToDateTime(value));
}

// The TDateTime number is returned as it is, with days in the integer part and the time of day in
// the fraction.
double TDateTimeField::AsFloat() const
{
    return AsDateTime();
}

void TDateTimeField::SetAsFloat(double value)
{
    SetAsDateTime(value);
}

Variant TDateTimeField::AsVariant() const
{
    TDateTime value = 0;
    return ReadDateTime(value) ? Variant::FromDateTime(value) : Variant::Null();
}

void TDateTimeField::SetAsVariant(const Variant &value)
{
    if (value.IsClear())
        Clear();
    else if (value.Type() == TVarType::String)
        SetAsString(value.AsString());
    else
        SetAsDateTime(value.AsDateTime());
}

// =============================================================================================
// Bytes

TBinaryField::TBinaryField(TComponent *owner, TFieldType type) : TField(owner, type, 16)
{
}

// Varbytes adds a 2-byte length prefix in front of Size data bytes. Fixed bytes use exactly Size.
std::int32_t TBinaryField::DataSize() const
{
    return DataType() == ftVarBytes ? Size() + 2 : Size();
}

// Varbytes is capped at 65535 because its length prefix is a 16-bit word.
void TBinaryField::SetSize(std::int32_t value)
{
    if (value < 1 || (DataType() == ftVarBytes && value > 65535))
        DatabaseErrorFmt("Invalid size %d for field '%s'", {value, DisplayName()});
    TField::SetSize(value);
}

// Varbytes returns as many bytes as the stored length says, clamped to Size. Fixed bytes return
// all Size bytes, zeros included.
std::string TBinaryField::AsString() const
{
    std::vector<std::uint8_t> bytes;
    if (!ReadNative(bytes))
        return {};
    if (DataType() == ftVarBytes) {
        std::size_t length = std::min<std::size_t>(Load<std::uint16_t>(bytes.data()),
                                                   static_cast<std::size_t>(Size()));
        return std::string(bytes.begin() + 2, bytes.begin() + 2 + static_cast<long>(length));
    }
    return std::string(bytes.begin(), bytes.begin() + Size());
}

// Copies at most Size bytes. Varbytes records the copied length in the prefix, and fixed bytes
// leave the rest of the buffer zero-filled.
void TBinaryField::SetAsString(const std::string &value)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(DataSize()), 0);
    std::size_t n = std::min(value.size(), static_cast<std::size_t>(Size()));
    if (DataType() == ftVarBytes) {
        auto length = static_cast<std::uint16_t>(n);
        std::memcpy(bytes.data(), &length, 2);
        std::memcpy(bytes.data() + 2, value.data(), n);
    } else {
        std::memcpy(bytes.data(), value.data(), n);
    }
    SetData(bytes.data());
}

// The variant holds the same bytes AsString returns.
Variant TBinaryField::AsVariant() const
{
    if (IsNull())
        return Variant::Null();
    std::string text = AsString();
    return Variant::FromBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

void TBinaryField::SetAsVariant(const Variant &value)
{
    if (value.IsClear()) {
        Clear();
        return;
    }
    std::vector<std::uint8_t> bytes = value.AsBytes();
    SetAsString(std::string(bytes.begin(), bytes.end()));
}

// Display text is a placeholder, since raw bytes are not readable. Edit text is the raw bytes.
std::string TBinaryField::GetText(bool displayText) const
{
    if (displayText)
        return DataType() == ftVarBytes ? "(VarBytes)" : "(Bytes)";
    return AsString();
}

// =============================================================================================
// BLOBs

TBlobField::TBlobField(TComponent *owner) : TBlobField(owner, ftBlob)
{
}

TBlobField::TBlobField(TComponent *owner, TFieldType type) : TField(owner, type, 0)
{
}

// Checks that the type is a BLOB type before checking that the dataset is closed, so an invalid
// type is reported even on an open dataset.
void TBlobField::SetBlobType(TFieldType value)
{
    if (!IsBlobType(value))
        DatabaseErrorFmt("Invalid BLOB type for field '%s'", {DisplayName()});
    CheckInactive();
    SetDataType(value);
}

// Counts only for the record that was active when the flag was set. Moving to another record makes
// this false while modified_ stays set.
bool TBlobField::Modified() const
{
    return modified_ && DataSet() && modifiedRecord_ == DataSet()->ActiveRecord();
}

// Remembers the active record only when setting to true, which Modified compares against.
void TBlobField::SetModified(bool value)
{
    modified_ = value;
    if (value && DataSet())
        modifiedRecord_ = DataSet()->ActiveRecord();
}

// Opens a read stream on the BLOB and reports its size. A detached field reports 0.
std::int32_t TBlobField::BlobSize() const
{
    if (!DataSet())
        return 0;
    std::unique_ptr<TStream> stream =
        DataSet()->CreateBlobStream(const_cast<TBlobField *>(this), bmRead);
    return static_cast<std::int32_t>(stream->Size());
}

// For a modified record, null means the content length is 0. Otherwise the dataset's null state
// decides.
bool TBlobField::IsNull() const
{
    if (Modified())
        return BlobSize() == 0;
    return TField::IsNull();
}

void TBlobField::Clear()
{
    if (!DataSet())
        return;
    // A write stream starts the content empty.
    DataSet()->CreateBlobStream(this, bmWrite);
}

// Reads in chunks of 64 KiB until a read returns 0 or comes back short. 150000 bytes are read as
// 65536, 65536 and then 18928, and the short read ends the loop.
std::string TBlobField::AsString() const
{
    if (!DataSet())
        return {};
    std::unique_ptr<TStream> stream =
        DataSet()->CreateBlobStream(const_cast<TBlobField *>(this), bmRead);
    std::string content;
    constexpr std::int32_t kChunk = 65536;
    std::vector<char> chunk(kChunk);
    for (;;) {
        std::int32_t n = stream->Read(chunk.data(), kChunk);
        if (n <= 0)
            break;
        content.append(chunk.data(), static_cast<std::size_t>(n));
        if (n < kChunk)
            break;
    }
    return content;
}

// Replaces the content through a write stream. Unlike AsString, a detached field raises an error.
void TBlobField::SetAsString(const std::string &value)
{
    if (!DataSet())
        DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
    std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(this, bmWrite);
    stream->WriteBuffer(value.data(), static_cast<std::int32_t>(value.size()));
}

// Memo types give a string variant; every other BLOB type gives a byte array.
Variant TBlobField::AsVariant() const
{
    if (IsNull())
        return Variant::Null();
    std::string content = AsString();
    if (DataType() == ftMemo || DataType() == ftFmtMemo)
        return Variant(std::move(content));
    return Variant::FromBytes(std::vector<std::uint8_t>(content.begin(), content.end()));
}

// Every non-clear variant is written through its byte form, memos included.
void TBlobField::SetAsVariant(const Variant &value)
{
    if (value.IsClear()) {
        Clear();
        return;
    }
    std::vector<std::uint8_t> bytes = value.AsBytes();
    SetAsString(std::string(bytes.begin(), bytes.end()));
}

// Fills the BLOB from the given stream through a write stream; a detached field raises an error.
void TBlobField::LoadFromStream(TStream &stream)
{
    if (!DataSet())
        DatabaseErrorFmt("Field '%s' has no dataset", {DisplayName()});
    std::unique_ptr<TStream> blob = DataSet()->CreateBlobStream(this, bmWrite);
    blob->CopyFrom(stream, 0);
}

// Reads the whole content into memory first, then writes it out.
void TBlobField::SaveToStream(TStream &stream) const
{
    std::string content = AsString();
    stream.WriteBuffer(content.data(), static_cast<std::int32_t>(content.size()));
}

// Opens the file for reading and loads it through LoadFromStream.
void TBlobField::LoadFromFile(const std::string &fileName)
{
    TFileStream file(fileName, fmOpenRead);
    LoadFromStream(file);
}

// fmCreate makes a new file or overwrites an existing one.
void TBlobField::SaveToFile(const std::string &fileName) const
{
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

// Does nothing unless the modified flag is set. It resets the flag and the record marker, then
// asks the dataset to close the BLOB.
void TBlobField::FreeBuffers()
{
    if (!modified_)
        return;
    modified_ = false;
    modifiedRecord_ = -1;
    if (DataSet())
        DataSet()->CloseBlob(this);
}

// Edit text of a memo is its content. Every other case shows a type placeholder, for example
// "(Memo)" for an empty memo and "(MEMO)" for one with content.
std::string TBlobField::GetText(bool displayText) const
{
    bool memo = DataType() == ftMemo || DataType() == ftFmtMemo;
    if (!displayText && memo)
        return AsString();
    const char *name = DataType() == ftMemo      ? "Memo"
                       : DataType() == ftFmtMemo ? "FmtMemo"
                       : DataType() == ftGraphic ? "Graphic"
                                                 : "Blob";
    // Upper case tells a field with content from an empty one.
    std::string text = std::string("(") + name + ")";
    return IsNull() ? text : AnsiUpperCase(text);
}

// =============================================================================================
// Field lists and classes

TField *TFields::Fields(std::int32_t index) const
{
    // Raises an error for indexes outside 0 to Count-1 instead of reading past the list.
    if (index < 0 || index >= Count())
        throw EDatabaseError(Format("Field index out of range (%d)", {index}));
    return list_[static_cast<std::size_t>(index)];
}

// Returns the first field whose name matches without regard to case, or nullptr.
TField *TFields::FindField(std::string_view name) const
{
    for (TField *field : list_)
        if (SameName(field->FieldName(), name))
            return field;
    return nullptr;
}

// Same lookup as FindField, but a missing name raises an error instead of returning nullptr.
TField *TFields::FieldByName(std::string_view name) const
{
    TField *field = FindField(name);
    if (!field)
        throw EDatabaseError(Format("Field '%s' not found", {name}));
    return field;
}

// Only data fields can match, so calculated and lookup fields with the same number are skipped.
// Returns nullptr when nothing matches.
TField *TFields::FieldByNumber(std::int32_t number) const
{
    for (TField *field : list_)
        if (field->FieldNo() == number && field->FieldKind() == fkData)
            return field;
    return nullptr;
}

std::int32_t TFields::IndexOf(const TField *field) const
{
    auto it = std::find(list_.begin(), list_.end(), field);
    return it == list_.end() ? -1 : static_cast<std::int32_t>(it - list_.begin());
}

// Removes every occurrence of the pointer. A field not in the list is ignored.
void TFields::Remove(TField *field)
{
    list_.erase(std::remove(list_.begin(), list_.end(), field), list_.end());
}

// Types that share a class (the string group and the BLOB group) fall through to SetDataType, so
// ftGuid yields a string field whose DataType is ftGuid. The other types return their own class
// directly. An unlisted type returns nullptr.
TField *CreateFieldOfType(TFieldType type, TComponent *owner)
{
    TField *field = nullptr;
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
        field = new TStringField(owner);
        break;
    case ftWideString:
        return new TWideStringField(owner);
    case ftSmallint:
        return new TSmallintField(owner);
    case ftInteger:
        return new TIntegerField(owner);
    case ftWord:
        return new TWordField(owner);
    case ftAutoInc:
        return new TAutoIncField(owner);
    case ftLargeint:
        return new TLargeintField(owner);
    case ftFloat:
        return new TFloatField(owner);
    case ftCurrency:
        return new TCurrencyField(owner);
    case ftBCD:
        return new TBCDField(owner);
    case ftBoolean:
        return new TBooleanField(owner);
    case ftDate:
        return new TDateField(owner);
    case ftTime:
        return new TTimeField(owner);
    case ftDateTime:
        return new TDateTimeField(owner);
    case ftBytes:
        return new TBytesField(owner);
    case ftVarBytes:
        return new TVarBytesField(owner);
    case ftMemo:
        return new TMemoField(owner);
    case ftGraphic:
        return new TGraphicField(owner);
    case ftBlob:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
    case ftOraClob:
        field = new TBlobField(owner);
        break;
    default:
        return nullptr;
    }
    field->SetDataType(type);
    return field;
}

// =============================================================================================
// Native forms

std::int32_t NativeDataSize(TFieldType type, std::int32_t size)
{
    // Strings reserve one terminator byte. Wide strings reserve (size+1)*2 bytes, so size 10 needs
    // 22. Varbytes adds a 2-byte prefix. BLOB types report size, and unknown types report 0.
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
        return size + 1;
    case ftWideString:
        return (size + 1) * 2;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
        return 2;
    case ftInteger:
    case ftDate:
    case ftTime:
        return 4;
    case ftLargeint:
    case ftAutoInc:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDateTime:
        return 8;
    case ftBytes:
        return size;
    case ftVarBytes:
        return size + 2;
    default:
        return IsBlobType(type) ? size : 0;
    }
}

// Builds the native bytes for a value. Strings are cut at the first NUL and terminated, but not
// cut to any field size. Integers narrower than 64 bits are range-checked. Booleans become 0xFFFF
// or 0. Varbytes is capped at 65535 bytes.
std::vector<std::uint8_t> VariantToNative(TFieldType type, const Variant &value)
{
    std::vector<std::uint8_t> out;
    // Raises EConvertError outside [min, max], so the narrowing casts below keep the value; 70000
    // for a smallint is rejected.
    auto checkedInt = [&value](std::int64_t min, std::int64_t max) {
        std::int64_t v = value.AsInt64();
        if (v < min || v > max)
            throw EConvertError(Format("%s is out of range for the type", {IntToStr(v)}));
        return v;
    };
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftGuid: {
        std::string text = value.AsString();
        out.assign(text.begin(),
                   text.begin() + static_cast<long>(strnlen(text.data(), text.size())));
        out.push_back(0);
        break;
    }
    case ftWideString: {
        std::u16string text = AnsiToWide(value.AsString());
        out.resize((text.size() + 1) * 2, 0);
        std::memcpy(out.data(), text.data(), text.size() * 2);
        break;
    }
    case ftSmallint:
        StoreTo(out, static_cast<std::int16_t>(checkedInt(-32768, 32767)));
        break;
    case ftWord:
        StoreTo(out, static_cast<std::uint16_t>(checkedInt(0, 65535)));
        break;
    case ftInteger:
        StoreTo(out,
                static_cast<std::int32_t>(checkedInt(std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max())));
        break;
    case ftLargeint:
    case ftAutoInc:
        StoreTo(out, value.AsInt64());
        break;
    case ftBoolean:
        StoreTo(out, static_cast<std::uint16_t>(value.AsBoolean() ? 0xFFFF : 0));
        break;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
        StoreTo(out, value.AsFloat());
        break;
    case ftDate:
        StoreTo(out, DateTimeToTimeStamp(value.AsDateTime()).Date);
        break;
    case ftTime:
        StoreTo(out, DateTimeToTimeStamp(value.AsDateTime()).Time);
        break;
    case ftDateTime:
        StoreTo(out, TimeStampToMSecs(DateTimeToTimeStamp(value.AsDateTime())));
        break;
    case ftVarBytes: {
        std::vector<std::uint8_t> bytes = value.AsBytes();
        if (bytes.size() > 65535)
            bytes.resize(65535);
        auto length = static_cast<std::uint16_t>(bytes.size());
        out.resize(2 + bytes.size());
        std::memcpy(out.data(), &length, 2);
        std::memcpy(out.data() + 2, bytes.data(), bytes.size());
        break;
    }
    default:
        out = value.AsBytes();
        break;
    }
    return out;
}

// Reads native bytes back into a variant. Fixed-width types first require enough bytes and raise
// EConvertError when size is too small. Strings and wide strings stop at the first zero within
// size.
Variant NativeToVariant(TFieldType type, const void *data, std::int32_t size)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    auto need = [size](std::int32_t n) {
        if (size < n)
            throw EConvertError("Value is shorter than its type");
    };
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
        return Variant(std::string(reinterpret_cast<const char *>(p),
                                   strnlen(reinterpret_cast<const char *>(p),
                                           static_cast<std::size_t>(std::max(size, 0)))));
    case ftWideString: {
        std::u16string text;
        // The test i + 1 < size reads only complete 2-byte units, so an odd trailing byte is
        // ignored.
        for (std::int32_t i = 0; i + 1 < size; i += 2) {
            auto c = Load<char16_t>(p + i);
            if (c == 0)
                break;
            text.push_back(c);
        }
        return Variant(WideToAnsi(text));
    }
    case ftSmallint:
        need(2);
        return Variant(static_cast<std::int64_t>(Load<std::int16_t>(p)));
    case ftWord:
        need(2);
        return Variant(static_cast<std::int64_t>(Load<std::uint16_t>(p)));
    case ftInteger:
        need(4);
        return Variant(static_cast<std::int64_t>(Load<std::int32_t>(p)));
    case ftLargeint:
    case ftAutoInc:
        need(8);
        return Variant(Load<std::int64_t>(p));
    case ftBoolean:
        need(2);
        return Variant(Load<std::uint16_t>(p) != 0);
    case ftFloat:
        need(8);
        return Variant(Load<double>(p));
    case ftCurrency:
    case ftBCD:
        need(8);
        return Variant::FromCurrency(Load<double>(p));
    case ftDate: {
        need(4);
        TTimeStamp stamp;
        stamp.Date = Load<std::int32_t>(p);
        return Variant::FromDateTime(TimeStampToDateTime(stamp));
    }
    case ftTime: {
        need(4);
        TTimeStamp stamp;
        stamp.Date = DateDelta;
        stamp.Time = Load<std::int32_t>(p);
        return Variant::FromDateTime(TimeStampToDateTime(stamp));
    }
    case ftDateTime:
        need(8);
        return Variant::FromDateTime(TimeStampToDateTime(MSecsToTimeStamp(Load<double>(p))));
    case ftVarBytes: {
        need(2);
        // The stored length is clamped to the bytes actually present. A prefix of 10 with size 6
        // yields 4 bytes. need(2) keeps size - 2 from going negative.
        std::size_t length =
            std::min<std::size_t>(Load<std::uint16_t>(p), static_cast<std::size_t>(size - 2));
        return Variant::FromBytes(std::vector<std::uint8_t>(p + 2, p + 2 + length));
    }
    default:
        // A negative size is treated as 0 and gives an empty byte array.
        return Variant::FromBytes(std::vector<std::uint8_t>(p, p + std::max(size, 0)));
    }
}
