// Fields of every type over their native forms, text and variant conversions, field and index
// definitions, and query parameters.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "unit/helpers/memory_dataset.h"

namespace {

// Hex formats bytes as lowercase two-digit hex separated by single spaces, the same form as the
// native strings in the case tables. The first byte gets no leading space because out is still
// empty then. For example, {0x7b, 0x00} gives "7b" and then " 00", which makes "7b 00". An empty
// vector gives "".
std::string Hex(const std::vector<std::uint8_t> &bytes)
{
    std::string out;
    // Four chars hold a space, two hex digits and the terminator; snprintf is bounded by sizeof b,
    // so it never writes past them.
    char b[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", v);
        out += b;
    }
    return out;
}

// A dataset with one field F of the given type, open, in insert state on a new record.
class OneField {
public:
    // The definition must be added before Open, because the binding test below shows a dataset
    // refuses new fields once it is open. Append leaves the dataset in insert state, so every
    // setter in the tests writes to the edit buffer. The tables pass a size of 0 for fixed-size
    // types.
    OneField(TFieldType type, std::int32_t size)
    {
        ds_->FieldDefs().Add("F", type, size);
        ds_->Open();
        ds_->Append();
    }
    TField *F() { return ds_->FieldByName("F"); }
    MemoryDataSet *DataSet() { return ds_.get(); }
    // Native copies DataSize bytes of the field's current value through GetData. A false return
    // from GetData fails the expectation, so call it only once a value has been set.
    std::vector<std::uint8_t> Native()
    {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(F()->DataSize()));
        EXPECT_TRUE(F()->GetData(bytes.data()));
        return bytes;
    }

private:
    // The member initializer builds the dataset before the constructor body runs. TComponentPtr
    // frees it together with the OneField.
    TComponentPtr<MemoryDataSet> ds_{new MemoryDataSet};
};

// Each case checks that the new field starts null, sets it, and compares the native bytes, the
// text and the variant type. It then posts and rereads the record, rewrites the field from its own
// Value(), and finally clears and cancels. Comparing the whole hex string also checks the byte
// count. For example, "abcdefg" in a size-5 string reads back as "abcde".
TEST(FieldTypes, EachTypeWritesItsNativeFormAndReadsItBack)
{
    struct Case {
        const char *what;
        TFieldType type;
        std::int32_t size;
        std::function<void(TField *)> set;
        const char *native; // the documented native form, as hex bytes
        const char *text;   // AsString
        TVarType variant;
    };
    const Case cases[] = {
        {"string cut to its size", ftString, 5, [](TField *f) { f->SetAsString("abcdefg"); },
         "61 62 63 64 65 00", "abcde", TVarType::String},
        {"smallint", ftSmallint, 0, [](TField *f) { f->SetAsInteger(-2); }, "fe ff", "-2",
         TVarType::Integer},
        {"word", ftWord, 0, [](TField *f) { f->SetAsInteger(65535); }, "ff ff", "65535",
         TVarType::Integer},
        {"integer from text", ftInteger, 0, [](TField *f) { f->SetAsString(" 123 "); },
         "7b 00 00 00", "123", TVarType::Integer},
        {"integer from a float rounds", ftInteger, 0, [](TField *f) { f->SetAsFloat(2.5e0 + 0.6); },
         "03 00 00 00", "3", TVarType::Integer},
        // Auto-increment values are unsigned 32-bit numbers: they take the 64-bit form.
        {"auto-increment", ftAutoInc, 0, [](TField *f) { f->SetAsInteger(7); },
         "07 00 00 00 00 00 00 00", "7", TVarType::Integer},
        {"auto-increment from 2^31", ftAutoInc, 0, [](TField *f) { f->SetAsString("3000000000"); },
         "00 5e d0 b2 00 00 00 00", "3000000000", TVarType::Integer},
        {"largeint", ftLargeint, 0, [](TField *f) { f->SetAsLargeInt(1LL << 40); },
         "00 00 00 00 00 01 00 00", "1099511627776", TVarType::Integer},
        {"boolean true", ftBoolean, 0, [](TField *f) { f->SetAsBoolean(true); }, "ff ff", "True",
         TVarType::Boolean},
        {"boolean from text", ftBoolean, 0, [](TField *f) { f->SetAsString("no"); }, "00 00",
         "False", TVarType::Boolean},
        {"float", ftFloat, 0, [](TField *f) { f->SetAsFloat(1.5); }, "00 00 00 00 00 00 f8 3f",
         "1.5", TVarType::Float},
        {"currency", ftCurrency, 0, [](TField *f) { f->SetAsString("12.25"); },
         "00 00 00 00 00 80 28 40", "12.25", TVarType::Currency},
        {"date", ftDate, 0, [](TField *f) { f->SetAsString("2024-02-29"); }, "81 46 0b 00",
         "2024-02-29", TVarType::Date},
        {"date written m/d/yyyy", ftDate, 0, [](TField *f) { f->SetAsString("2/29/2024"); },
         "81 46 0b 00", "2024-02-29", TVarType::Date},
        {"time", ftTime, 0, [](TField *f) { f->SetAsString("1:45:30 PM"); }, "90 c4 f3 02",
         "13:45:30", TVarType::Date},
        {"date-time", ftDateTime, 0, [](TField *f) { f->SetAsString("2000-01-01 12:00"); },
         "00 00 07 5b c2 af cc 42", "2000-01-01 12:00:00", TVarType::Date},
        {"bytes padded", ftBytes, 4, [](TField *f) { f->SetAsString("ab"); }, "61 62 00 00", "ab",
         TVarType::Bytes},
        {"varbytes cut", ftVarBytes, 4, [](TField *f) { f->SetAsString("abcdef"); },
         "04 00 61 62 63 64", "abcd", TVarType::Bytes},
        {"wide string", ftWideString, 3, [](TField *f) { f->SetAsString("h\xe9"); },
         "68 00 e9 00 00 00 00 00", "h\xe9", TVarType::String},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh OneField for each case keeps one type's state and field from reaching the next
        // case.
        OneField one(c.type, c.size);
        TField *f = one.F();
        EXPECT_TRUE(f->IsNull());
        EXPECT_EQ(f->AsVariant().Type(), TVarType::Null);
        c.set(f);
        EXPECT_FALSE(f->IsNull());
        EXPECT_EQ(Hex(one.Native()), c.native);
        // A fixed-length bytes field reads back with its zero padding. Its AsString is therefore
        // the four characters "ab\0\0" rather than the case's text "ab".
        if (c.type == ftBytes)
            EXPECT_EQ(f->AsString(), std::string("ab\0\0", 4));
        else
            EXPECT_EQ(f->AsString(), c.text);
        EXPECT_EQ(f->AsVariant().Type(), c.variant);
        // The value survives a post and a read back through the record.
        one.DataSet()->Post();
        // The posted record is the only one, so First lands on it, and Native then reads the
        // stored row instead of the edit buffer.
        one.DataSet()->First();
        EXPECT_EQ(Hex(one.Native()), c.native);
        // A variant of the field's own value writes the same native form.
        one.DataSet()->Edit();
        // Setting the field from its own variant proves that the variant conversion writes back
        // exactly the bytes it came from.
        f->SetValue(f->Value());
        EXPECT_EQ(Hex(one.Native()), c.native);
        // Clear makes the field null and its text empty. The Cancel that follows throws that
        // change away, so the dataset returns to browse state before it is destroyed.
        f->Clear();
        EXPECT_TRUE(f->IsNull());
        EXPECT_EQ(f->AsString(), "");
        one.DataSet()->Cancel();
    }
}

// Each case must raise one of two exception classes and must leave the field null. The
// EConvertError handler comes first, so a conversion error is always classified as one, whatever
// it derives from.
TEST(FieldTypes, ValuesOutsideTheTypeAreRefused)
{
    struct Case {
        TFieldType type;
        std::function<void(TField *)> set;
        const char *message; // nullptr: only the exception class is checked
        bool convertError;
    };
    const Case cases[] = {
        {ftSmallint, [](TField *f) { f->SetAsInteger(40000); },
         "40000 is not a valid value for field 'F'. The allowed range is -32768 to 32767", false},
        {ftWord, [](TField *f) { f->SetAsInteger(-1); },
         "-1 is not a valid value for field 'F'. The allowed range is 0 to 65535", false},
        {ftInteger, [](TField *f) { f->SetAsLargeInt(1LL << 31); },
         "2147483648 is not a valid value for field 'F'. The allowed range is -2147483648 to "
         "2147483647",
         false},
        {ftInteger, [](TField *f) { f->SetAsString("12x"); }, "'12x' is not a valid integer value",
         true},
        {ftFloat, [](TField *f) { f->SetAsString("1,5"); },
         "'1,5' is not a valid floating point value", true},
        {ftBoolean, [](TField *f) { f->SetAsString("maybe"); },
         "'maybe' is not a valid boolean value for field 'F'", true},
        {ftDate, [](TField *f) { f->SetAsString("2023-02-29"); },
         "'2023-02-29' is not a valid date and time", true},
        {ftTime, [](TField *f) { f->SetAsString("24:00"); }, "'24:00' is not a valid time", true},
        {ftBoolean, [](TField *f) { f->SetAsDateTime(1); },
         "Cannot access field 'F' as type DateTime", false},
    };
    for (const Case &c : cases) {
        OneField one(c.type, 0);
        try {
            c.set(one.F());
            // If set returned without throwing, the expected message is reported as the failure.
            ADD_FAILURE() << c.message;
        } catch (const EConvertError &e) {
            EXPECT_TRUE(c.convertError) << e.Message();
            EXPECT_EQ(e.Message(), c.message);
        } catch (const EDatabaseError &e) {
            EXPECT_FALSE(c.convertError) << e.Message();
            EXPECT_EQ(e.Message(), c.message);
        }
        // A refused value must not reach the record. This shows that the range or format check
        // runs before the write.
        EXPECT_TRUE(one.F()->IsNull()) << c.message; // nothing was written
    }
}

// Text that is only whitespace, such as "  ", turns a non-string field back to null. A string
// field instead stores "" as a real, non-null value.
TEST(FieldTypes, EmptyTextClearsAValueExceptInAStringField)
{
    struct Case {
        TFieldType type;
        const char *value;
    };
    const Case cases[] = {{ftInteger, "1"},       {ftFloat, "1.5"},           {ftBoolean, "true"},
                          {ftDate, "2001-01-01"}, {ftDateTime, "2001-01-01"}, {ftLargeint, "-7"}};
    for (const Case &c : cases) {
        TFieldType type = c.type;
        OneField one(type, 0);
        one.F()->SetAsString(c.value);
        ASSERT_FALSE(one.F()->IsNull()) << FieldTypeName(type);
        one.F()->SetAsString("  ");
        EXPECT_TRUE(one.F()->IsNull()) << FieldTypeName(type);
    }
    OneField text(ftString, 5);
    text.F()->SetAsString("");
    EXPECT_FALSE(text.F()->IsNull());
    EXPECT_EQ(text.F()->AsString(), "");
}

// A string field's display width equals its size, as both 30 and 31 show. The other types take
// fixed widths, and the numeric types are right-aligned.
TEST(FieldTypes, DisplayDefaultsFollowTheType)
{
    struct Case {
        TFieldType type;
        std::int32_t size;
        std::int32_t width;
        TAlignment alignment;
    };
    const Case cases[] = {
        {ftString, 31, 31, taLeftJustify},  {ftString, 30, 30, taLeftJustify},
        {ftSmallint, 0, 6, taRightJustify}, {ftInteger, 0, 11, taRightJustify},
        {ftFloat, 0, 10, taRightJustify},   {ftBoolean, 0, 5, taLeftJustify},
        {ftDate, 0, 10, taLeftJustify},     {ftDateTime, 0, 19, taLeftJustify},
    };
    for (const Case &c : cases) {
        OneField one(c.type, c.size);
        EXPECT_EQ(one.F()->DisplayWidth(), c.width) << FieldTypeName(c.type);
        EXPECT_EQ(one.F()->Alignment(), c.alignment) << FieldTypeName(c.type);
    }
    OneField one(ftInteger, 0);
    // The label falls back to the field name until SetDisplayLabel replaces it.
    EXPECT_EQ(one.F()->DisplayLabel(), "F");
    one.F()->SetDisplayLabel("Number");
    EXPECT_EQ(one.F()->DisplayLabel(), "Number");
    // OnGetText receives display as true for DisplayText and false for Text. That is how the same
    // value 4 shows as "#4" but edits as "4".
    one.F()->OnGetText = [](TField *f, std::string &text, bool display) {
        text = display ? "#" + f->AsString() : f->AsString();
    };
    one.F()->SetAsInteger(4);
    EXPECT_EQ(one.F()->DisplayText(), "#4");
    EXPECT_EQ(one.F()->Text(), "4");
}

// In each case, Open must fail with the stated message and leave the dataset inactive with no live
// buffers. Freeing the bad field must leave the dataset with no fields, so the next case starts
// clean.
TEST(FieldBinding, FieldsMustMatchTheirDefinitionsAndTheirDatasetMustBeClosed)
{
    TComponentPtr<MemoryDataSet> ds(new MemoryDataSet);
    ds->FieldDefs().Add("Name", ftString, 10);
    ds->FieldDefs().Add("Count", ftInteger);
    struct Case {
        std::function<TField *(TComponent *)> make;
        const char *message;
    };
    const Case cases[] = {
        {[](TComponent *o) {
             auto *f = new TStringField(o);
             f->SetFieldName("Name"); // size 20, the definition says 10
             return f;
         },
         "Size mismatch for field 'Name', expecting: 20 actual: 10"},
        {[](TComponent *o) {
             auto *f = new TFloatField(o);
             f->SetFieldName("Count");
             return f;
         },
         "Type mismatch for field 'Count', expecting: Float actual: Integer"},
        {[](TComponent *o) {
             auto *f = new TIntegerField(o);
             f->SetFieldName("Missing");
             return f;
         },
         "Field 'Missing' not found"},
    };
    for (const Case &c : cases) {
        // With a null owner, the explicit Free at the end of the iteration is the only thing that
        // releases the field.
        TField *field = c.make(nullptr);
        field->SetDataSet(ds.get());
        try {
            ds->Open();
            ADD_FAILURE() << "opened with " << c.message;
        } catch (const EDatabaseError &e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_FALSE(ds->Active());
        EXPECT_EQ(ds->liveBuffers, 0);
        field->Free();
        EXPECT_EQ(ds->FieldCount(), 0);
    }
    ds->Open();
    // The dataset owns this field, so it is released with the dataset even though SetDataSet
    // refuses it.
    auto *late = new TIntegerField(ds.get());
    late->SetFieldName("Late");
    try {
        late->SetDataSet(ds.get());
        ADD_FAILURE() << "field added to an open dataset";
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(e.Message(), "Cannot perform this operation on an open dataset");
    }
    ds->Close();
    // Field names are compared case-insensitively. "name" therefore collides with the "Name" field
    // that CreateField made from the definition, and CreateField takes its size of 10 from that
    // definition.
    auto *twin = new TStringField(ds.get());
    twin->SetFieldName("name");
    TField *first = ds->FieldDefs()[0]->CreateField(ds.get());
    EXPECT_EQ(first->Size(), 10);
    EXPECT_THROW(twin->SetDataSet(ds.get()), EDatabaseError); // a second "Name"
}

// Name lookups here ignore case. IndexOf is zero-based while FieldNo is one-based, so "Name" is at
// index 1 with number 2. Find throws rather than returning null, adding "id" next to "Id" is
// refused, and ftCursor has no field class.
TEST(FieldDefinitions, FindAndDuplicates)
{
    TFieldDefs defs(nullptr);
    defs.Add("Id", ftInteger);
    defs.Add("Name", ftString, 20, true);
    EXPECT_EQ(defs.IndexOf("NAME"), 1);
    EXPECT_EQ(defs.Find("name")->FieldNo(), 2);
    EXPECT_TRUE(defs.Find("Name")->Required());
    EXPECT_THROW(defs.Add("id", ftFloat), EDatabaseError);
    try {
        defs.Find("Other");
        ADD_FAILURE();
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(e.Message(), "Field 'Other' not found");
    }
    EXPECT_EQ(CreateFieldOfType(ftCursor, nullptr), nullptr);
}

TEST(IndexDefinitions, AnIndexForFieldsIsAnExactListElseALeadingOne)
{
    TIndexDefs defs(nullptr);
    defs.Add("", "Id", ixPrimary | ixUnique);
    defs.Add("ByNameDesc", "Name", ixDescending);
    defs.Add("ByNameCity", "Name;City", 0);
    defs.Add("ByNameCI", "Name", ixCaseInsensitive);
    defs.Add("ByExpr", "", ixExpression);
    defs.Add("ByCity", "CITY", 0);
    struct Case {
        const char *fields;
        bool caseInsensitive;
        const char *index; // nullptr: none
    };
    const Case cases[] = {
        {"Name", false, "ByNameCI"}, // the exact list wins over a leading one
        {"name", true, "ByNameCI"},
        {"Name;City", true, nullptr}, // only case-insensitive indexes qualify
        {"Name;City", false, "ByNameCity"},
        {"City", false, "ByCity"},
        {"Nam", false, nullptr}, // a name must be whole
        {"Id", false, ""},
        {"", false, nullptr},
    };
    for (const Case &c : cases) {
        TIndexDef *def = defs.GetIndexForFields(c.fields, c.caseInsensitive);
        std::string got = def ? def->Name() : "<none>";
        EXPECT_EQ(got, c.index ? c.index : "<none>") << c.fields;
    }
    TIndexDefs leading(nullptr);
    leading.Add("NameCity", "Name;City", 0);
    // FindIndexForFields accepts an index whose list only begins with the fields, so "NAME" finds
    // NameCity. "City" is not a leading field of any index, so that search throws.
    EXPECT_EQ(leading.FindIndexForFields("NAME")->Name(), "NameCity");
    try {
        leading.FindIndexForFields("City");
        ADD_FAILURE();
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(e.Message(), "No index for fields 'City'");
    }
    EXPECT_EQ(defs.IndexOf("bynamedesc"), 1);
    EXPECT_THROW(defs.Find("Nothing"), EDatabaseError);
}

// Each parameter starts as ftUnknown, and the typed setter chooses its DataType and marks it
// bound. A copy given the same type and the native bytes must produce the same text. Clear empties
// the list, so each iteration creates "P" anew.
TEST(Params, NativeDataFollowsTheDataType)
{
    TParams params;
    struct Case {
        std::function<void(TParam *)> set;
        TFieldType type;
        const char *native;
    };
    const Case cases[] = {
        {[](TParam *p) { p->SetAsString("ab"); }, ftString, "61 62 00"},
        {[](TParam *p) { p->SetAsSmallInt(-2); }, ftSmallint, "fe ff"},
        {[](TParam *p) { p->SetAsInteger(123); }, ftInteger, "7b 00 00 00"},
        {[](TParam *p) { p->SetAsBoolean(true); }, ftBoolean, "ff ff"},
        {[](TParam *p) { p->SetAsFloat(1.5); }, ftFloat, "00 00 00 00 00 00 f8 3f"},
        {[](TParam *p) { p->SetAsDate(EncodeDate(2024, 2, 29)); }, ftDate, "81 46 0b 00"},
        {[](TParam *p) { p->SetAsDateTime(EncodeDate(2000, 1, 1) + 0.5); }, ftDateTime,
         "00 00 07 5b c2 af cc 42"},
    };
    for (const Case &c : cases) {
        TParam *p = params.CreateParam(ftUnknown, "P", ptInput);
        c.set(p);
        EXPECT_EQ(p->DataType(), c.type);
        EXPECT_TRUE(p->Bound());
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(p->GetDataSize()));
        p->GetData(bytes.data());
        EXPECT_EQ(Hex(bytes), c.native) << FieldTypeName(c.type);
        // Reading the native form back gives the same value.
        TParam copy;
        copy.SetDataType(p->DataType());
        copy.SetData(bytes.data());
        EXPECT_EQ(copy.AsString(), p->AsString()) << FieldTypeName(c.type);
        params.Clear();
    }
    // A typed parameter that was never given a value is null and has a data size of 0.
    TParam null;
    null.SetDataType(ftInteger);
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.GetDataSize(), 0);
}

// Names match without regard to case, so "B" takes the 5 from "b" and keeps its own name. The
// target keeps its two parameters: "c" is not added and "a" stays null. Assign copies everything,
// and IsEqual compares values, so changing one value breaks the equality.
TEST(Params, AssignValuesCopiesBySameNameOnly)
{
    TParams target, source;
    target.CreateParam(ftUnknown, "a", ptInput);
    target.CreateParam(ftUnknown, "B", ptInput);
    source.CreateParam(ftUnknown, "b", ptInput)->SetAsInteger(5);
    source.CreateParam(ftUnknown, "c", ptInput)->SetAsString("x");
    target.AssignValues(source);
    EXPECT_EQ(target.Count(), 2);
    EXPECT_TRUE(target.ParamByName("a")->IsNull());
    EXPECT_EQ(target.ParamByName("b")->AsInteger(), 5);
    EXPECT_EQ(target.Items(1)->Name(), "B"); // the target keeps its own name
    try {
        target.ParamByName("c");
        ADD_FAILURE();
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(e.Message(), "Parameter 'c' not found");
    }
    TParams copy;
    copy.Assign(&source);
    EXPECT_TRUE(copy.IsEqual(source));
    copy.Items(0)->SetAsInteger(6);
    EXPECT_FALSE(copy.IsEqual(source));
}

// AssignField copies the field's type and value but leaves Bound false.
TEST(Params, AssignFieldTakesTypeAndValueButNotBound)
{
    OneField one(ftSmallint, 0);
    one.F()->SetAsInteger(12);
    TParam p;
    p.AssignField(one.F());
    EXPECT_EQ(p.DataType(), ftSmallint);
    EXPECT_EQ(p.AsInteger(), 12);
    EXPECT_FALSE(p.Bound());
}

// A currency shows at least its two decimals, in the text shown and the text edited alike, so a
// column of amounts lines up; decimals beyond two stay, and the value's own text is unchanged.
TEST(FieldTypes, ACurrencyIsShownWithItsTwoDecimals)
{
    struct Case {
        double value;
        const char *shown;
        const char *asString;
    };
    const Case cases[] = {
        {382.5, "382.50", "382.5"},      {97.42, "97.42", "97.42"}, {91500, "91500.00", "91500"},
        {-0.5, "-0.50", "-0.5"},         {0, "0.00", "0"},          {12.3456, "12.3456", "12.3456"},
        {-0.0001, "-0.0001", "-0.0001"}, {1e20, "1E+20", "1E+20"},
    };
    // The same cases run against both currency and BCD fields. f is reused, so each SetAsFloat
    // overwrites the previous value.
    for (TFieldType type : {ftCurrency, ftBCD}) {
        OneField one(type, 0);
        TField *f = one.F();
        EXPECT_EQ(f->DisplayText(), "") << "a null value shows nothing";
        for (const Case &c : cases) {
            f->SetAsFloat(c.value);
            EXPECT_EQ(f->DisplayText(), c.shown) << c.value;
            EXPECT_EQ(f->Text(), c.shown) << c.value;
            EXPECT_EQ(f->AsString(), c.asString) << c.value;
            // What is shown is typed back as the same value.
            f->SetText(f->Text());
            EXPECT_EQ(f->AsFloat(), c.value);
        }
    }
    // A float field has no two-decimal display, so 382.5 stays "382.5".
    OneField plain(ftFloat, 0);
    plain.F()->SetAsFloat(382.5);
    EXPECT_EQ(plain.F()->DisplayText(), "382.5") << "a float keeps its own digits";
}

// "1899-12-30" is day 0 and a day is 1.0, so 06:00 adds 0.25, giving 36526.25 on 2000-01-01.
// Before day 0 the time runs away from zero: 1899-12-29 06:00 is -1 - 0.25 = -1.25. Midnight
// writes no time part. m/d/yyyy input is accepted but always written back as yyyy-mm-dd.
TEST(TextForms, DatesTimesAndNumbersReadAndWriteTheSameWayEverywhere)
{
    struct Case {
        const char *text;
        double value; // as TDateTime or number
        const char *written;
    };
    const Case dates[] = {
        {"1899-12-30", 0, "1899-12-30"},
        {"12/31/1899", 1, "1899-12-31"},
        {"0001-01-01", 1 - 693594, "0001-01-01"},
        {"2000-01-01 06:00", 36526.25, "2000-01-01 06:00:00"},
        {"2000-01-01 12:00 am", 36526, "2000-01-01"},
        {"1899-12-29 06:00:00", -1.25, "1899-12-29 06:00:00"},
    };
    for (const Case &c : dates) {
        EXPECT_DOUBLE_EQ(StrToDateTime(c.text), c.value) << c.text;
        EXPECT_EQ(DateTimeToStr(c.value), c.written) << c.text;
    }
    // A bare time and empty text are refused, just like a bad month or hour.
    for (const char *bad : {"2001-13-01", "2001-1-1x", "10:00", "2001-02-03 25:00", ""})
        EXPECT_THROW(StrToDateTime(bad), EConvertError) << bad;
    EXPECT_EQ(FloatToStr(0.1), "0.1");
    EXPECT_EQ(FloatToStr(-2), "-2");
    EXPECT_EQ(FloatToStr(1e20), "1E+20");
    EXPECT_DOUBLE_EQ(StrToFloat(" -1.25e2 "), -125);
    EXPECT_EQ(StrToInt("+42"), 42);
    EXPECT_THROW(StrToInt("99999999999"), EConvertError);
    EXPECT_EQ(Variant(true).AsString(), "True");
    EXPECT_TRUE(Variant("TRUE").AsBoolean());
    // A null variant refuses conversion to an integer but reads as "" when taken as text.
    EXPECT_THROW(Variant::Null().AsInteger(), EVariantError);
    EXPECT_EQ(Variant::Null().AsString(), "");
}

// FindField ignores case and reports the definition's number and type. The reported Size of 9 for
// an 8-character string is one more than the field size, matching the extra trailing byte seen in
// the string native form above.
TEST(FilterFields, TheParserFindsTheDatasetsDataFieldsByName)
{
    OneField one(ftString, 8);
    TDataSetFilterFields fields(*one.DataSet());
    TFilterField found;
    ASSERT_TRUE(fields.FindField("f", found));
    EXPECT_EQ(found.Name, "F");
    EXPECT_EQ(found.FieldNo, 1);
    EXPECT_EQ(found.DataType, ftString);
    EXPECT_EQ(found.Size, 9);
    EXPECT_FALSE(fields.FindField("G", found));
    // The field node written for F carries its number (node area at 10; a binary node of 12
    // bytes first, then the field node, whose number is at +8).
    TExprParser parser(fields, "F = 'x'", 0);
    const std::vector<std::uint8_t> &data = parser.FilterData();
    // This check keeps every index read below within the buffer; the highest one used is 10 + 12 +
    // 9 = 31.
    ASSERT_GT(data.size(), 10u + 12u + 10u);
    EXPECT_EQ(data[10 + 12], fncField);
    // << binds tighter than |, so this reads the number as a low byte plus a high byte shifted up
    // by 8.
    EXPECT_EQ(data[10 + 12 + 8] | data[10 + 12 + 9] << 8, 1);
    // A filter naming a field the dataset lacks is refused while the parser is being built.
    EXPECT_THROW(TExprParser(fields, "G = 'x'", 0), EFilterExprError);
}

} // namespace
