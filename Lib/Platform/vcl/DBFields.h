// The dataset framework's fields: one component per column, reading and writing its value in the
// dataset's active record, with a class per field type.
//
// Values travel between a field and its dataset (GetFieldData / SetFieldData) in the field's
// native form, DataSize bytes:
//   string        the characters and a NUL (Size + 1 bytes)
//   wide string   UTF-16 characters and a NUL character ((Size + 1) * 2 bytes)
//   smallint      16-bit signed; word 16-bit unsigned; integer 32-bit signed;
//   largeint, auto-increment   64-bit signed
//   boolean       16-bit: 0 False, any other value True (written as $FFFF)
//   float, currency, BCD   64-bit floating point
//   date          32-bit day number (1 January of year 1 is day 1)
//   time          32-bit milliseconds since midnight
//   date-time     64-bit floating point: milliseconds since the start of day 1
//   bytes         Size bytes; varbytes: a 16-bit length, then Size bytes
//   BLOBs         none (DataSize 0): their content is read and written through BLOB streams
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/DBCommon.h"
#include "vcl/Variants.h"

class TField : public TComponent {
public:
    explicit TField(TComponent *owner);

    TDataSet *DataSet() const { return dataSet_; }
    // Moves the field into Value's fields (out of its previous dataset's). Both datasets must be
    // closed, and Value must have no field of the same name.
    void SetDataSet(TDataSet *value);
    const std::string &FieldName() const { return fieldName_; }
    void SetFieldName(const std::string &value);
    // A data field's 1-based number in its dataset's field definitions while the fields are
    // bound; -1 for calculated and lookup fields; 0 while unbound.
    std::int32_t FieldNo() const { return fieldNo_; }
    // Position in the dataset's fields, -1 without dataset.
    std::int32_t Index() const;
    TFieldType DataType() const { return dataType_; }
    TFieldKind FieldKind() const { return fieldKind_; }
    void SetFieldKind(TFieldKind value);
    bool Calculated() const { return fieldKind_ == fkCalculated; }
    bool Lookup() const { return fieldKind_ == fkLookup; }
    std::int32_t Size() const { return size_; }
    // Only while the dataset is closed; the size rules of the field's type apply.
    virtual void SetSize(std::int32_t value);
    // Bytes of the native form.
    virtual std::int32_t DataSize() const { return 0; }
    // A calculated or lookup field's place in the calculated-fields area: a flag byte, then
    // DataSize bytes.
    std::int32_t Offset() const { return offset_; }

    std::string DisplayLabel() const;
    void SetDisplayLabel(const std::string &value);
    std::string DisplayName() const { return DisplayLabel(); }
    // Characters shown; by default the type's width (a string field's is its size).
    std::int32_t DisplayWidth() const;
    void SetDisplayWidth(std::int32_t value);
    bool Visible() const { return visible_; }
    void SetVisible(bool value);
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment value);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value) { readOnly_ = value; }
    bool Required() const { return required_; }
    void SetRequired(bool value) { required_ = value; }
    // The dataset's answer: the field is a key field of the current index.
    bool IsIndexField() const;
    // Not read-only, a data field of an open dataset that can modify, or a field being filled
    // in the key or calculation states.
    bool CanModify() const;
    virtual bool IsBlob() const { return false; }

    // A lookup field: the value of LookupResultField of the LookupDataSet record whose
    // LookupKeyFields equal this dataset's KeyFields.
    TDataSet *LookupDataSet() const { return lookupDataSet_; }
    void SetLookupDataSet(TDataSet *value);
    const std::string &KeyFields() const { return keyFields_; }
    void SetKeyFields(const std::string &value) { keyFields_ = value; }
    const std::string &LookupKeyFields() const { return lookupKeyFields_; }
    void SetLookupKeyFields(const std::string &value) { lookupKeyFields_ = value; }
    const std::string &LookupResultField() const { return lookupResultField_; }
    void SetLookupResultField(const std::string &value) { lookupResultField_ = value; }

    // The value in the native form into Buffer (DataSize bytes; nil only asks whether there is
    // a value). False for a null value or no record.
    bool GetData(void *buffer) const;
    // Writes the native form; nil makes the value null.
    void SetData(const void *buffer);
    virtual bool IsNull() const;
    virtual void Clear() { SetData(nullptr); }
    // Runs OnValidate with the value about to be written (nil: null) visible through the
    // field's accessors.
    void Validate(const void *buffer);
    // Asks the controls to put the focus on the field's control.
    void FocusControl();
    // From a field: its value (nil source: null). Otherwise the base rules.
    void Assign(const TPersistent *source) override;

    // Typed access. An access the type does not allow raises EDatabaseError "Cannot access field
    // '%s' as type %s"; text that does not convert raises EConvertError; a value outside the
    // type's range raises EDatabaseError "%s is not a valid value for field '%s'. The allowed
    // range is %s to %s". Setting empty text makes the value null (a string field stores the
    // empty string).
    virtual std::string AsString() const;
    virtual void SetAsString(const std::string &value);
    virtual std::int32_t AsInteger() const;
    virtual void SetAsInteger(std::int32_t value);
    virtual std::int64_t AsLargeInt() const;
    virtual void SetAsLargeInt(std::int64_t value);
    virtual double AsFloat() const;
    virtual void SetAsFloat(double value);
    double AsCurrency() const { return AsFloat(); }
    void SetAsCurrency(double value) { SetAsFloat(value); }
    virtual bool AsBoolean() const;
    virtual void SetAsBoolean(bool value);
    virtual TDateTime AsDateTime() const;
    virtual void SetAsDateTime(TDateTime value);
    // Null for a null value.
    virtual Variant AsVariant() const;
    // Null and Empty make the value null; other values convert to the field's type.
    virtual void SetAsVariant(const Variant &value);
    Variant Value() const { return AsVariant(); }
    void SetValue(const Variant &value) { SetAsVariant(value); }

    // The text shown (DisplayText) or edited (Text): OnGetText when assigned, else the type's
    // text. SetText runs OnSetText when assigned, else SetAsString.
    std::string DisplayText() const;
    std::string Text() const;
    void SetText(const std::string &value);

    std::function<void(TField *sender)> OnChange;
    std::function<void(TField *sender)> OnValidate;
    std::function<void(TField *sender, std::string &text, bool displayText)> OnGetText;
    std::function<void(TField *sender, const std::string &text)> OnSetText;

    // Called by the dataset when the value changed (runs OnChange) and when it lets go of the
    // record's field buffers (after a post, cancel or delete).
    void Change();
    virtual void FreeBuffers() {}

protected:
    TField(TComponent *owner, TFieldType type, std::int32_t size);
    void Destroy() override;
    void Notification(TComponent *component, TOperation operation) override;

    void SetDataType(TFieldType type) { dataType_ = type; }
    // The type's own text (DisplayText when DisplayText is True).
    virtual std::string GetText(bool displayText) const;
    virtual std::int32_t DefaultDisplayWidth() const { return 10; }
    // The native form of the value, or nothing for a null value.
    bool ReadNative(std::vector<std::uint8_t> &bytes) const;
    [[noreturn]] void AccessError(const char *typeName) const;
    [[noreturn]] void RangeError(const std::string &value, const std::string &min,
                                 const std::string &max) const;
    void CheckInactive() const;

private:
    friend class TDataSet;
    friend TField *CreateFieldOfType(TFieldType type, TComponent *owner);

    TDataSet *dataSet_ = nullptr;
    std::string fieldName_;
    std::string displayLabel_;
    TFieldType dataType_ = ftUnknown;
    TFieldKind fieldKind_ = fkData;
    std::int32_t size_ = 0;
    std::int32_t fieldNo_ = 0;
    std::int32_t offset_ = 0;
    std::int32_t displayWidth_ = -1; // -1: the type's default
    TAlignment alignment_ = taLeftJustify;
    bool visible_ = true;
    bool readOnly_ = false;
    bool required_ = false;
    TDataSet *lookupDataSet_ = nullptr;
    std::string keyFields_;
    std::string lookupKeyFields_;
    std::string lookupResultField_;
    // While OnValidate runs: the value about to be written.
    bool validating_ = false;
    const void *validateBuffer_ = nullptr;
};

class TStringField : public TField {
public:
    explicit TStringField(TComponent *owner);
    std::int32_t DataSize() const override { return Size() + 1; }
    void SetSize(std::int32_t value) override;
    std::string AsString() const override;
    // Longer text is cut to Size characters.
    void SetAsString(const std::string &value) override;
    std::int32_t AsInteger() const override;
    void SetAsInteger(std::int32_t value) override;
    std::int64_t AsLargeInt() const override;
    void SetAsLargeInt(std::int64_t value) override;
    double AsFloat() const override;
    void SetAsFloat(double value) override;
    bool AsBoolean() const override;
    void SetAsBoolean(bool value) override;
    TDateTime AsDateTime() const override;
    void SetAsDateTime(TDateTime value) override;
    Variant AsVariant() const override;
    void SetAsVariant(const Variant &value) override;

protected:
    std::int32_t DefaultDisplayWidth() const override { return Size(); }
};

// Text held as UTF-16; the string accessors convert to and from the ANSI code page.
class TWideStringField : public TStringField {
public:
    explicit TWideStringField(TComponent *owner);
    std::int32_t DataSize() const override { return (Size() + 1) * 2; }
    std::string AsString() const override;
    void SetAsString(const std::string &value) override;
    std::u16string AsWideString() const;
    void SetAsWideString(const std::u16string &value);
};

// Numbers are right-aligned.
class TNumericField : public TField {
public:
    explicit TNumericField(TComponent *owner) : TNumericField(owner, ftUnknown, 0) {}

protected:
    TNumericField(TComponent *owner, TFieldType type, std::int32_t size);
};

// 32-bit integers; the smallint and word fields narrow the range and the native form.
class TIntegerField : public TNumericField {
public:
    explicit TIntegerField(TComponent *owner);
    std::int32_t DataSize() const override;
    std::string AsString() const override;
    void SetAsString(const std::string &value) override;
    std::int32_t AsInteger() const override;
    void SetAsInteger(std::int32_t value) override;
    std::int64_t AsLargeInt() const override;
    void SetAsLargeInt(std::int64_t value) override;
    double AsFloat() const override;
    void SetAsFloat(double value) override;
    bool AsBoolean() const override;
    void SetAsBoolean(bool value) override;
    Variant AsVariant() const override;
    void SetAsVariant(const Variant &value) override;
    // The values the field takes: its type's range, unless narrowed (both 0: not narrowed). A
    // value outside it is refused with a message that states it.
    std::int64_t MinValue() const;
    std::int64_t MaxValue() const;
    void SetMinValue(std::int64_t value) { minValue_ = value; }
    void SetMaxValue(std::int64_t value) { maxValue_ = value; }

protected:
    TIntegerField(TComponent *owner, TFieldType type);
    std::int32_t DefaultDisplayWidth() const override;

private:
    bool ReadInt(std::int64_t &value) const;
    bool Narrowed() const { return minValue_ != 0 || maxValue_ != 0; }

    std::int64_t minValue_ = 0;
    std::int64_t maxValue_ = 0;
};

class TSmallintField : public TIntegerField {
public:
    explicit TSmallintField(TComponent *owner) : TIntegerField(owner, ftSmallint) {}
};

class TWordField : public TIntegerField {
public:
    explicit TWordField(TComponent *owner) : TIntegerField(owner, ftWord) {}
};

// 64-bit integers.
class TLargeintField : public TNumericField {
public:
    explicit TLargeintField(TComponent *owner);
    std::int32_t DataSize() const override { return 8; }
    std::string AsString() const override;
    void SetAsString(const std::string &value) override;
    std::int32_t AsInteger() const override;
    void SetAsInteger(std::int32_t value) override;
    std::int64_t AsLargeInt() const override;
    void SetAsLargeInt(std::int64_t value) override;
    double AsFloat() const override;
    void SetAsFloat(double value) override;
    Variant AsVariant() const override;
    void SetAsVariant(const Variant &value) override;

protected:
    TLargeintField(TComponent *owner, TFieldType type) : TNumericField(owner, type, 0) {}
    std::int32_t DefaultDisplayWidth() const override { return 15; }
};

// Auto-increment numbers take the 64-bit form: a database's counter may run beyond a signed
// 32-bit integer (to 4294967295 for an unsigned one).
class TAutoIncField : public TLargeintField {
public:
    explicit TAutoIncField(TComponent *owner) : TLargeintField(owner, ftAutoInc) {}

protected:
    std::int32_t DefaultDisplayWidth() const override { return 11; }
};

// 64-bit floating point; the currency and BCD fields keep the same form and report currency
// values.
class TFloatField : public TNumericField {
public:
    explicit TFloatField(TComponent *owner);
    std::int32_t DataSize() const override { return 8; }
    std::string AsString() const override;
    void SetAsString(const std::string &value) override;
    std::int32_t AsInteger() const override;
    void SetAsInteger(std::int32_t value) override;
    std::int64_t AsLargeInt() const override;
    void SetAsLargeInt(std::int64_t value) override;
    double AsFloat() const override;
    void SetAsFloat(double value) override;
    Variant AsVariant() const override;
    void SetAsVariant(const Variant &value) override;
    bool Currency() const { return currency_; }
    void SetCurrency(bool value) { currency_ = value; }
    // Significant digits of the value as text: 15, or 7 for a value stored as a 32-bit float,
    // whose widened digits beyond the seventh are noise.
    std::int32_t Precision() const { return precision_; }
    void SetPrecision(std::int32_t value) { precision_ = value; }

protected:
    TFloatField(TComponent *owner, TFieldType type, std::int32_t size);
    // A currency value's text (shown and edited alike) has the currency's decimals (see
    // CurrencyText); other values read as AsString.
    std::string GetText(bool displayText) const override;

private:
    bool currency_ = false;
    std::int32_t precision_ = 15;
};

class TCurrencyField : public TFloatField {
public:
    explicit TCurrencyField(TComponent *owner);
};

// Size is the number of decimals.
class TBCDField : public TFloatField {
public:
    explicit TBCDField(TComponent *owner);
};

class TBooleanField : public TField {
public:
    explicit TBooleanField(TComponent *owner);
    std::int32_t DataSize() const override { return 2; }
    // "True" or "False".
    std::string AsString() const override;
    // Letter case ignored: True, T, Yes, Y, 1 / False, F, No, N, 0.
    void SetAsString(const std::string &value) override;
    bool AsBoolean() const override;
    void SetAsBoolean(bool value) override;
    std::int32_t AsInteger() const override;
    void SetAsInteger(std::int32_t value) override;
    Variant AsVariant() const override;
    void SetAsVariant(const Variant &value) override;

protected:
    std::int32_t DefaultDisplayWidth() const override { return 5; }
};

// Date-time; the date and time fields keep their own native forms.
class TDateTimeField : public TField {
public:
    explicit TDateTimeField(TComponent *owner);
    std::int32_t DataSize() const override;
    std::string AsString() const override;
    void SetAsString(const std::string &value) override;
    TDateTime AsDateTime() const override;
    void SetAsDateTime(TDateTime value) override;
    double AsFloat() const override;
    void SetAsFloat(double value) override;
    Variant AsVariant() const override;
    void SetAsVariant(const Variant &value) override;

protected:
    TDateTimeField(TComponent *owner, TFieldType type);
    std::int32_t DefaultDisplayWidth() const override;

private:
    bool ReadDateTime(TDateTime &value) const;
};

class TDateField : public TDateTimeField {
public:
    explicit TDateField(TComponent *owner) : TDateTimeField(owner, ftDate) {}
};

class TTimeField : public TDateTimeField {
public:
    explicit TTimeField(TComponent *owner) : TDateTimeField(owner, ftTime) {}
};

// Raw bytes; AsString gives them as characters.
class TBinaryField : public TField {
public:
    std::int32_t DataSize() const override;
    void SetSize(std::int32_t value) override;
    std::string AsString() const override;
    // Bytes fields are zero-padded to Size; longer values are cut.
    void SetAsString(const std::string &value) override;
    Variant AsVariant() const override;
    void SetAsVariant(const Variant &value) override;

protected:
    TBinaryField(TComponent *owner, TFieldType type);
    std::string GetText(bool displayText) const override;
};

class TBytesField : public TBinaryField {
public:
    explicit TBytesField(TComponent *owner) : TBinaryField(owner, ftBytes) {}
};

class TVarBytesField : public TBinaryField {
public:
    explicit TVarBytesField(TComponent *owner) : TBinaryField(owner, ftVarBytes) {}
};

// A BLOB: its content is read and written through the dataset's BLOB streams. A write leaves the
// field marked modified for the current record until the dataset lets go of the record's field
// buffers, which then releases the BLOB (CloseBlob).
class TBlobField : public TField {
public:
    explicit TBlobField(TComponent *owner);
    bool IsBlob() const override { return true; }
    // ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle or ftTypedBinary.
    TFieldType BlobType() const { return DataType(); }
    void SetBlobType(TFieldType value);
    // Marked modified for the dataset's current record.
    bool Modified() const;
    void SetModified(bool value);
    std::int32_t BlobSize() const;

    // A modified BLOB is null when it holds no bytes.
    bool IsNull() const override;
    // Writes an empty content.
    void Clear() override;
    std::string AsString() const override;
    void SetAsString(const std::string &value) override;
    // A string for memos, bytes for the others.
    Variant AsVariant() const override;
    void SetAsVariant(const Variant &value) override;
    void LoadFromStream(TStream &stream);
    void SaveToStream(TStream &stream) const;
    void LoadFromFile(const std::string &fileName);
    void SaveToFile(const std::string &fileName) const;

    void FreeBuffers() override;

protected:
    TBlobField(TComponent *owner, TFieldType type);
    std::string GetText(bool displayText) const override;

private:
    bool modified_ = false;
    std::int32_t modifiedRecord_ = -1;
};

class TMemoField : public TBlobField {
public:
    explicit TMemoField(TComponent *owner) : TBlobField(owner, ftMemo) {}
};

class TGraphicField : public TBlobField {
public:
    explicit TGraphicField(TComponent *owner) : TBlobField(owner, ftGraphic) {}
};

// The fields of a dataset, in order. Names compare without regard to letter case.
class TFields {
public:
    std::int32_t Count() const { return static_cast<std::int32_t>(list_.size()); }
    TField *Fields(std::int32_t index) const;
    TField *operator[](std::int32_t index) const { return Fields(index); }
    TField *FindField(std::string_view name) const;
    // EDatabaseError "Field '%s' not found".
    TField *FieldByName(std::string_view name) const;
    // The data field with FieldNo = Number, nil when none.
    TField *FieldByNumber(std::int32_t number) const;
    std::int32_t IndexOf(const TField *field) const;
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }

private:
    friend class TField;
    friend class TDataSet;
    void Add(TField *field) { list_.push_back(field); }
    void Remove(TField *field);

    std::vector<TField *> list_;
};

// A number's text as a currency value shows: with at least the currency's two decimals ("382.5"
// reads "382.50", "91500" reads "91500.00"). Decimals beyond two stay, so no digit of the value is
// hidden; a text in exponent form, or one that is no plain number, is returned as it is.
std::string CurrencyText(std::string numberText);

// The field class of a type, made with Owner; nil for a type without one.
TField *CreateFieldOfType(TFieldType type, TComponent *owner);

// Native forms (see the top of this file) shared by fields and parameters. Size is the
// definition's size (string length, byte count).
std::int32_t NativeDataSize(TFieldType type, std::int32_t size);
// A value in the native form; for strings and bytes the data is as long as the value (and a NUL
// for strings). EVariantError or EConvertError when it does not convert.
std::vector<std::uint8_t> VariantToNative(TFieldType type, const Variant &value);
Variant NativeToVariant(TFieldType type, const void *data, std::int32_t size);
