// Export and import against a real sk2server: a table of every field type, and one of text
// fields of every width, exported through the wizard and imported into an empty copy give the
// same records; the import takes the dialect's cases and the encodings other programs write,
// and every malformed file, or text the code page lacks, is refused with its line while the
// table stays as it was for another client; a cancelled import, a running transaction and a
// pending edit are handled.
#include "e2e/client_tree.h"
#include "e2e/e2e_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>

#include "DelimitedText.h"
#include "DualList.h"
#include "QVAExport.h"
#include "QVAImport.h"
#include "error_code_of.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skerry_units.h"
#include "ui_QVAExport.h"

namespace {

using e2e::ServerRoot;
using e2e::Tree;
using quvaro_test::PumpUntil;
using quvaro_test::TestServer;
using ::testing::HasSubstr;

// A table of every field type a table can hold (a file BLOB names a file of the server's
// machine and is refused there), with a unique index on I32.
std::unique_ptr<TskDataDictionary> AllTypes()
{
    auto d = std::make_unique<TskDataDictionary>(8192);
    // The BLOB file comes before the fields, so each BLOB field of the table has a file to be kept
    // in.
    d->AddFile("BLOB File", "BLB", 8192, skftBLOB);
    struct Def {
        const char *name;
        TskFieldType type;
        std::uint32_t units, decimals;
    };
    // Units and decimals matter only where they are not zero: the widths of the strings and of the
    // byte array, and the decimals of Sgl, Ext and Cur.
    const Def defs[] = {
        {"Id", sktAutoInc, 0, 0},
        {"Flag", sktBoolean, 0, 0},
        {"Ch", sktChar, 0, 0},
        {"WCh", sktWideChar, 0, 0},
        {"U8", sktByte, 0, 0},
        {"U16", sktWord16, 0, 0},
        {"U32", sktWord32, 0, 0},
        {"I8", sktInt8, 0, 0},
        {"I16", sktInt16, 0, 0},
        {"I32", sktInt32, 0, 0},
        {"Sgl", sktSingle, 8, 3},
        {"Dbl", sktDouble, 0, 0},
        {"Ext", sktExtended, 18, 6},
        {"Cmp", sktComp, 0, 0},
        {"Cur", sktCurrency, 0, 2},
        {"Day", sktSysToolsDate, 0, 0},
        {"Clock", sktSysToolsTime, 0, 0},
        {"Stamp", sktDateTime, 0, 0},
        {"Blob", sktBLOB, 0, 0},
        {"Memo", sktBLOBMemo, 0, 0},
        {"Fmt", sktBLOBFmtMemo, 0, 0},
        {"Ole", sktBLOBOLEObj, 0, 0},
        {"Pic", sktBLOBGraphic, 0, 0},
        {"DbOle", sktBLOBDBSOLEObj, 0, 0},
        {"Typed", sktBLOBTypedBin, 0, 0},
        {"Raw", sktByteArray, 8, 0},
        {"SStr", sktShortString, 30, 0},
        {"AStr", sktANSIShortString, 30, 0},
        {"NStr", sktNullString, 40, 0},
        {"ANStr", sktANSINullString, 40, 0},
        {"WStr", sktWideString, 20, 0},
    };
    for (const Def &f : defs)
        d->AddField(f.name, "", f.type, f.units, f.decimals, false, nullptr);
    // The index covers the single field I32 and is unique. Each record therefore gives I32 a
    // different value (1, 2 and -2147483648), or leaves it null as the first record does.
    d->AddIndex("ByI32", "", 0, 1, std::vector<std::int32_t>{d->GetFieldFromName("I32")}, {}, false,
                true, false);
    return d;
}

// Lines of the People table's file: P<from> to P<to - 1>, with ages.
std::string PeopleLines(int from, int to)
{
    // Names are P followed by the number, and ages are the number mod 100. For example,
    // PeopleLines(5000, 5002) gives "P5000,0\r\nP5001,1\r\n".
    std::string lines;
    for (int i = from; i < to; ++i)
        lines += "P" + std::to_string(i) + "," + std::to_string(i % 100) + "\r\n";
    return lines;
}

// What a client reads of a record: each field's null flag and value (its native form, or a
// BLOB's bytes).
using Values = std::vector<std::pair<bool, std::string>>;

// For a BLOB it takes the null flag and the AsString bytes. For any other field it takes the raw
// buffer of DataSize bytes that GetData fills. When GetData answers false the field counts as null
// and its value is left empty, so two nulls compare equal whatever the buffer held.
Values ReadRecord(TDataSet *t)
{
    Values values;
    for (TField *f : t->Fields()) {
        if (f->IsBlob()) {
            values.emplace_back(f->IsNull(), f->AsString());
            continue;
        }
        // Comparing native buffers, not texts, catches a difference that a text form could round
        // away, such as the last bits of a float.
        std::string native(static_cast<std::size_t>(f->DataSize()), '\0');
        const bool has = f->GetData(native.data());
        values.emplace_back(!has, has ? native : std::string());
    }
    return values;
}

std::vector<Values> ReadAll(TDataSet *t)
{
    std::vector<Values> rows;
    for (t->First(); !t->Eof(); t->Next())
        rows.push_back(ReadRecord(t));
    return rows;
}

// Two client trees share one server: Mine builds, fills and imports, and Theirs reads back what
// the server holds. A value that only lives on Mine's side therefore cannot pass a check.
class ImportExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        server = std::make_unique<TestServer>(root);
        mine = std::make_unique<Tree>("Mine");
        theirs = std::make_unique<Tree>("Theirs");
        mine->database->Open();
    }
    void TearDown() override
    {
        // The tables are cleared first, so each one closes while its tree, and the session it
        // uses, still exists.
        tables.clear();
        mine.reset();
        theirs.reset();
        EXPECT_TRUE(PumpUntil([&] { return server->Connections() == 0; }, 3000));
        server.reset();
    }

    void Build(const char *name, TskDataDictionary &dict)
    {
        ASSERT_EQ(mine->Remote().TableBuild(mine->database->DatabaseID(), true, name, false, dict),
                  0);
    }
    // Each table is kept in tables, so the raw pointer handed back stays valid until TearDown.
    // Tables opened on each call pile up there until then.
    TskTable *Open(Tree &on, const char *name)
    {
        auto *t = new TskTable(nullptr);
        tables.emplace_back(t);
        t->SetSessionName(on.SessionName());
        t->SetDatabaseName(on.DatabaseName());
        t->SetTableName(name);
        t->Open();
        return t;
    }
    std::string Path(const char *name) const { return dir.filePath(name).toStdString(); }
    // Returns the path, so a case can write a file and import it in one expression. Writing the
    // same name again replaces the earlier file.
    std::string Write(const char *name, const std::string &bytes) const
    {
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }
    static std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The People table: Name (unique, at most 10 characters) and Age, with two records.
    TskTable *People()
    {
        TskDataDictionary dict(4096);
        dict.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        dict.AddField("Name", "", sktShortString, 10, 0, false, nullptr);
        dict.AddField("Age", "", sktInt16, 0, 0, false, nullptr);
        // The index is on field 1, which is Name (Id is field 0), and it is unique. A name already
        // in the table, or repeated within a file, is therefore a key violation.
        dict.AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, false, true, false);
        Build("People", dict);
        TskTable *t = Open(*mine, "People");
        for (auto [name, age] : {std::pair{"Ann", 30}, std::pair{"Bob", 40}}) {
            t->Append();
            t->FieldByName("Name")->SetAsString(name);
            t->FieldByName("Age")->SetAsInteger(age);
            t->Post();
        }
        return t;
    }
    // People as another client sees them, "name/age" from the first record.
    std::vector<std::string> PeopleSeenByAnother()
    {
        // Opens a new table on Theirs on each call and closes it afterwards, so each call reads
        // the records as the server holds them at that moment.
        TskTable *other = Open(*theirs, "People");
        std::vector<std::string> rows;
        for (other->First(); !other->Eof(); other->Next())
            rows.push_back(other->FieldByName("Name")->AsString() + "/" +
                           other->FieldByName("Age")->AsString());
        other->Close();
        return rows;
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<Tree> mine;
    std::unique_ptr<Tree> theirs;
    std::vector<TComponentPtr<TskTable>> tables;
    QTemporaryDir dir;
};

TEST_F(ImportExport, EveryFieldTypeComesBackTheSameThroughExportAndImport)
{
    auto dict = AllTypes();
    Build("AllTypes", *dict);
    Build("Copy", *dict);
    TskTable *source = Open(*mine, "AllTypes");

    const std::string tricky = "a,b;\"quoted\" \r\nnext line\rcr\nlf \xE9\xFC\x80\xFF end";
    std::string binary;
    // Every byte value from 0 to 255 once, then CR LF and a quoted comma. The BLOB thus holds
    // every byte a delimited file has to carry through unchanged.
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<char>(i));
    binary += "\r\n\",\"";
    // Appends one record, fills it and posts it. Fields the fill leaves alone stay null, which the
    // first record relies on.
    auto add = [&](const std::function<void(TskTable *)> &fill) {
        source->Append();
        fill(source);
        source->Post();
    };
    auto set = [](TskTable *t, const char *field, const std::string &text) {
        t->FieldByName(field)->SetAsString(text);
    };
    // Nothing but the number the server gives.
    add([](TskTable *) {});
    // Ordinary values.
    add([&](TskTable *t) {
        set(t, "Flag", "True");
        set(t, "Ch", "x");
        set(t, "WCh", "\xE9");
        set(t, "U8", "200");
        set(t, "U16", "60000");
        set(t, "U32", "4000000000");
        set(t, "I8", "-100");
        set(t, "I16", "-30000");
        set(t, "I32", "1");
        t->FieldByName("Sgl")->SetAsFloat(0.1);
        t->FieldByName("Dbl")->SetAsFloat(1.0 / 3.0);
        t->FieldByName("Ext")->SetAsFloat(-123456.789012345);
        // The framework holds a Comp value as a double: whole numbers up to 2^53.
        set(t, "Cmp", "-9007199254740992");
        t->FieldByName("Cur")->SetAsFloat(1234.5678);
        set(t, "Day", "2021-03-04");
        set(t, "Clock", "23:59:59.999");
        set(t, "Stamp", "2021-03-04 05:06:07.089");
        set(t, "Blob", binary);
        set(t, "Memo", "first line\r\nsecond line\r\n");
        set(t, "Fmt", "{\\rtf1\\ansi Hello, \"world\"\\par}");
        set(t, "Ole", std::string("\0\1\2", 3));
        set(t, "Pic", binary.substr(0, 100));
        set(t, "DbOle", "x");
        set(t, "Typed", "typed\r\n");
        set(t, "Raw", std::string("ab\0\r\n,\"c", 8));
        set(t, "SStr", "plain");
        set(t, "AStr", "Z\xFCrich");
        set(t, "NStr", "null-terminated");
        set(t, "ANStr", "M\xE1laga");
        set(t, "WStr", "wide \xC5re");
    });
    // Separators, surrounders, line breaks and characters 128 to 255 in every text field.
    add([&](TskTable *t) {
        set(t, "I32", "2");
        t->FieldByName("Cur")->SetAsFloat(382.5);
        set(t, "Ch", "\"");
        set(t, "WCh", ",");
        set(t, "Memo", tricky);
        set(t, "Fmt", tricky);
        set(t, "SStr", "a,b \"c\" \xE9");
        set(t, "AStr", "\r\n");
        set(t, "NStr", "x\"\"y,,\r\xFF");
        set(t, "ANStr", "\x80\x81\x8D\x9F\xA0");
        set(t, "WStr", "\"\xE9,\r\n");
    });
    // Extremes, and empty texts that are there.
    add([&](TskTable *t) {
        set(t, "Flag", "False");
        set(t, "U8", "0");
        set(t, "U32", "4294967295");
        set(t, "I8", "127");
        set(t, "I16", "-32768");
        set(t, "I32", "-2147483648");
        // Dbl takes the largest finite double, Ext the smallest positive subnormal double, and Sgl
        // the most negative single. These check that the written digits read back bit for bit at
        // both ends.
        t->FieldByName("Dbl")->SetAsFloat(1.7976931348623157e308);
        t->FieldByName("Ext")->SetAsFloat(4.9e-324);
        t->FieldByName("Sgl")->SetAsFloat(-3.4028234663852886e38);
        set(t, "Cmp", "9007199254740991");
        t->FieldByName("Cur")->SetAsFloat(-0.0001);
        set(t, "Day", "1900-01-01");
        set(t, "Clock", "00:00:00.001");
        set(t, "Stamp", "9999-12-31 23:59:59.999");
        set(t, "SStr", "");
        set(t, "AStr", "");
        set(t, "NStr", "");
        set(t, "ANStr", "");
        set(t, "WStr", "");
        set(t, "Ch", " ");
    });
    // This is read from the source through Mine, and later compared with what Theirs reads from
    // Copy after the round trip.
    const std::vector<Values> before = ReadAll(source);
    ASSERT_EQ(before.size(), 4u);

    // Each value is written as its field's own text, but for the digits a number needs to read
    // back the same and the milliseconds a time has.
    std::string text;
    // ExportText writes each field's export form into text. That form is then held against
    // AsString in a way chosen by the field's data type.
    for (source->First(); !source->Eof(); source->Next()) {
        for (TField *f : source->Fields()) {
            ExportText(*f, text);
            const std::string own = f->AsString();
            switch (f->DataType()) {
            case ftFloat:
            case ftCurrency:
            case ftBCD:
                EXPECT_EQ(text.empty(), own.empty()) << f->FieldName();
                if (!text.empty()) {
                    // StrToFloat of the written text must equal AsFloat exactly. The export thus
                    // carries enough digits even where its text differs from AsString.
                    EXPECT_EQ(StrToFloat(text), f->AsFloat()) << f->FieldName() << " " << text;
                }
                // An amount is written with the decimals it is shown with: 382.50.
                if (f->DataType() == ftCurrency) {
                    EXPECT_EQ(text, f->DisplayText()) << f->FieldName();
                    if (f->AsFloat() == 382.5) {
                        EXPECT_EQ(text, "382.50");
                    }
                }
                break;
            case ftTime:
            case ftDateTime:
                // The export may add milliseconds that AsString leaves out, so only the part as
                // long as AsString has to match.
                EXPECT_EQ(text.substr(0, own.size()), own) << f->FieldName();
                break;
            default:
                // Every other type is written exactly as AsString shows it.
                EXPECT_EQ(text, own) << f->FieldName();
                break;
            }
        }
    }

    const std::string file = Path("alltypes.csv");
    {
        // The wizard lives only in this block, so it is gone before the file is imported.
        TFrmQVAExport wizard;
        wizard.OpenOn(*source);
        // BtnAllRight moves every field to the chosen list. The checkbox adds the header line of
        // names that the default import settings read first.
        wizard.DualListFields()->BtnAllRight()->click();
        wizard.Form().CheckBoxFieldnamesIncluded->setChecked(true);
        wizard.Form().EditExportFile->setText(QString::fromStdString(file));
        EXPECT_EQ(wizard.ExecuteExport(), 4);
    }
    TskTable *copy = Open(*mine, "Copy");
    // Copy has the same dictionary and starts empty. ImportDelimitedText returns the number of
    // records stored, 4.
    EXPECT_EQ(ImportDelimitedText(*copy, file, TImportSettings()), 4);

    TskTable *seen = Open(*theirs, "Copy");
    const std::vector<Values> after = ReadAll(seen);
    ASSERT_EQ(after.size(), before.size());
    // Comparing field by field means a failure names both the record and the field that differ.
    for (std::size_t r = 0; r < before.size(); ++r)
        for (std::size_t f = 0; f < before[r].size(); ++f)
            EXPECT_EQ(after[r][f], before[r][f])
                << "record " << r << ", field "
                << source->Fields()[static_cast<int>(f)]->FieldName();
}

// Text of Length characters: every kind of byte the dialect treats apart (separators,
// surrounders, line breaks, characters 128 to 255), so that a value cut anywhere shows.
std::string LongText(std::size_t length, char seed)
{
    // Every seventh character (i = 0, 7, 14, ...) is seed + i % 20, and the others cycle through
    // kPiece. The last character is forced to 'Z', so a value cut short shows at its end. For
    // example, LongText(3, 'm') builds "m,b" and ends as "m,Z".
    static const std::string kPiece = "a,b \"q\"\r\n\xE9\x80\xFF;x";
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; text.size() < length; ++i)
        text.push_back(i % 7 == 0 ? static_cast<char>(seed + i % 20) : kPiece[i % kPiece.size()]);
    text.back() = 'Z';
    return text;
}

// The characters of a value as ReadRecord gives it (its native text stops at a NUL).
std::size_t TextLength(const std::pair<bool, std::string> &value)
{
    // A null counts as 0. strlen stops at the first NUL, so a native string buffer reports its
    // text length, not its DataSize.
    return value.first ? 0 : std::strlen(value.second.c_str());
}

TEST_F(ImportExport, TextFieldsOfEveryWidthComeBackWhole)
{
    // Text fields of each width around the edges a reader could have: one character, a 512-byte
    // buffer (narrow and wide), a few thousand, and past 8192, where the table shows the field
    // as a memo; memos and formatted memos of any length; a currency; a long byte array.
    TskDataDictionary dict(65536);
    dict.AddFile("BLOB File", "BLB", 8192, skftBLOB);
    struct Def {
        const char *name;
        TskFieldType type;
        std::uint32_t units;
    };
    const Def defs[] = {
        {"N1", sktNullString, 1},       {"N511", sktNullString, 511},
        {"N512", sktNullString, 512},   {"A2000", sktANSINullString, 2000},
        {"N8192", sktNullString, 8192}, {"N30000", sktNullString, 30000},
        {"S255", sktShortString, 255},  {"W255", sktWideString, 255},
        {"W256", sktWideString, 256},   {"W2000", sktWideString, 2000},
        {"W4096", sktWideString, 4096}, {"Memo", sktBLOBMemo, 0},
        {"Fmt", sktBLOBFmtMemo, 0},     {"Cur", sktCurrency, 0},
        {"B2000", sktByteArray, 2000},
    };
    for (const Def &f : defs)
        dict.AddField(f.name, "", f.type, f.units, f.type == sktCurrency ? 2 : 0, false, nullptr);
    Build("Long", dict);
    Build("LongCopy", dict);
    TskTable *source = Open(*mine, "Long");

    const std::string memo = LongText(300000, 'm');
    const std::string rtf = "{\\rtf1\\ansi " + LongText(70000, 'r') + "\\par}";
    // Every field full to its width; then a character each; then nothing but a currency.
    source->Append();
    // The first record fills each sized field with exactly its units of LongText, seeded by the
    // first letter of the field's name. The currency is set to 1234.5. Memo and Fmt are set after
    // the loop to 300000 characters and to an RTF wrapper around 70000.
    for (const Def &f : defs) {
        if (f.type == sktCurrency)
            source->FieldByName(f.name)->SetAsFloat(1234.5);
        else if (f.units > 0)
            source->FieldByName(f.name)->SetAsString(LongText(f.units, f.name[0]));
    }
    source->FieldByName("Memo")->SetAsString(memo);
    source->FieldByName("Fmt")->SetAsString(rtf);
    source->Post();
    source->Append();
    // The second record sets every field from a string, memos and byte array included: "-0.01" for
    // the currency and a single character for all the others.
    for (const Def &f : defs)
        source->FieldByName(f.name)->SetAsString(f.type == sktCurrency ? "-0.01" : "\xE9");
    source->Post();
    source->Append();
    // The third record sets only the currency, leaving every other field null.
    source->FieldByName("Cur")->SetAsFloat(12.3456);
    source->Post();
    const std::vector<Values> before = ReadAll(source);
    ASSERT_EQ(before.size(), 3u);
    // The values went in whole, so that a shorter one coming back is the export's doing.
    source->First();
    for (const Def &f : defs)
        if (f.units > 0) {
            // Each text came back from the source at its full width. A value that is shorter after
            // the round trip is therefore the export's or the import's doing.
            EXPECT_EQ(source->FieldByName(f.name)->AsString().size(), f.units) << f.name;
        }
    EXPECT_EQ(source->FieldByName("Memo")->AsString(), memo);

    const std::string file = Path("long.csv");
    {
        TFrmQVAExport wizard;
        wizard.OpenOn(*source);
        wizard.DualListFields()->BtnAllRight()->click();
        wizard.Form().CheckBoxFieldnamesIncluded->setChecked(true);
        wizard.Form().EditExportFile->setText(QString::fromStdString(file));
        EXPECT_EQ(wizard.ExecuteExport(), 3);
    }
    // A currency is written as the field shows it, when that reads back as the same amount.
    const std::string written = Read(file);
    source->First();
    const std::string shown = source->FieldByName("Cur")->DisplayText();
    EXPECT_EQ(StrToFloat(shown), 1234.5);
    // Cur is neither the first nor the last field, so its value sits between two commas. Finding
    // ",1234.50," or whatever DisplayText gives shows the amount was written bare, without
    // surrounders.
    EXPECT_NE(written.find("," + shown + ","), std::string::npos) << shown;

    TskTable *copy = Open(*mine, "LongCopy");
    EXPECT_EQ(ImportDelimitedText(*copy, file, TImportSettings()), 3);
    TskTable *seen = Open(*theirs, "LongCopy");
    const std::vector<Values> after = ReadAll(seen);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t r = 0; r < before.size(); ++r)
        for (std::size_t f = 0; f < before[r].size(); ++f)
            EXPECT_TRUE(after[r][f] == before[r][f])
                << "record " << r << ", field "
                << source->Fields()[static_cast<int>(f)]->FieldName() << ": "
                << TextLength(after[r][f]) << " characters back of " << TextLength(before[r][f]);
}

TEST_F(ImportExport, AValueLongerThanAWideFieldIsRefused)
{
    // The dataset shows a wide field of 255 characters with room for 511 bytes; the field still
    // takes 255 characters and would cut a longer text short.
    TskDataDictionary dict(65536);
    dict.AddField("W255", "", sktWideString, 255, 0, false, nullptr);
    dict.AddField("W5000", "", sktWideString, 5000, 0, false, nullptr);
    Build("Wide", dict);
    TskTable *t = Open(*mine, "Wide");
    struct Case {
        const char *field;
        std::size_t length;
        const char *says;
    };
    const Case cases[] = {{"W255", 256, "takes 255"}, {"W5000", 5001, "takes 5000"}};
    for (const Case &c : cases) {
        const std::string file =
            Write("wide.csv", std::string(c.field) + "\r\n" + std::string(c.length, 'w') + "\r\n");
        try {
            ImportDelimitedText(*t, file, TImportSettings());
            ADD_FAILURE() << c.field << ": no error";
        } catch (const EImportError &e) {
            EXPECT_EQ(e.Line(), 2) << e.Message();
            EXPECT_THAT(e.Message(), HasSubstr(c.says));
        }
        // One character shorter fits and is stored. Across the two cases this leaves two records:
        // the first with W255 filled, the second with W5000.
        const std::string fits = Write("fits.csv", std::string(c.field) + "\r\n" +
                                                       std::string(c.length - 1, 'w') + "\r\n");
        EXPECT_EQ(ImportDelimitedText(*t, fits, TImportSettings()), 1) << c.field;
    }
    TskTable *other = Open(*theirs, "Wide");
    other->First();
    EXPECT_TRUE(other->FieldByName("W255")->AsString() == std::string(255, 'w'));
    other->Next();
    EXPECT_TRUE(other->FieldByName("W5000")->AsString() == std::string(5000, 'w'));
}

// A Byte field is unsigned and an Int8 field signed, each of 8 bits: a value beyond is refused
// with the field's own range, and the ends of each range are stored.
TEST_F(ImportExport, ByteAndInt8FieldsStateTheirOwnRange)
{
    TskDataDictionary dict(4096);
    dict.AddField("U8", "", sktByte, 0, 0, false, nullptr);
    dict.AddField("I8", "", sktInt8, 0, 0, false, nullptr);
    Build("Small", dict);
    TskTable *t = Open(*mine, "Small");
    struct Case {
        const char *line;
        const char *says;
    };
    const Case cases[] = {
        {"256,0", "field 'U8': 256 is not a valid value for field 'U8'. The allowed range is 0 to "
                  "255"},
        {"-1,0", "The allowed range is 0 to 255"},
        {"0,128", "field 'I8': 128 is not a valid value for field 'I8'. The allowed range is -128 "
                  "to 127"},
        {"0,-129", "The allowed range is -128 to 127"},
    };
    for (const Case &c : cases) {
        const std::string file = Write("small.csv", std::string("U8,I8\r\n") + c.line + "\r\n");
        try {
            ImportDelimitedText(*t, file, TImportSettings());
            ADD_FAILURE() << c.line << ": no error";
        } catch (const EImportError &e) {
            EXPECT_EQ(e.Line(), 2) << e.Message();
            EXPECT_THAT(e.Message(), HasSubstr(c.says));
        }
    }
    // Both ends of both ranges are stored, giving 0/-128 and 255/127 in file order.
    const std::string ends = Write("ends.csv", "U8,I8\r\n0,-128\r\n255,127\r\n");
    EXPECT_EQ(ImportDelimitedText(*t, ends, TImportSettings()), 2);
    TskTable *other = Open(*theirs, "Small");
    std::vector<std::string> stored;
    for (other->First(); !other->Eof(); other->Next())
        stored.push_back(other->FieldByName("U8")->AsString() + "/" +
                         other->FieldByName("I8")->AsString());
    EXPECT_EQ(stored, (std::vector<std::string>{"0/-128", "255/127"}));
}

TEST_F(ImportExport, AWideTextTheCodePageLacksStopsTheExport)
{
    // Another program stored 東京 in a wide field: the dataset shows it as "??", which the file
    // must not take for the text.
    TskDataDictionary dict(4096);
    dict.AddField("Name", "", sktShortString, 20, 0, false, nullptr);
    dict.AddField("City", "", sktWideString, 30, 0, false, nullptr);
    Build("Cities", dict);
    TskCursorID cursor = 0;
    TMemoryStream layout;
    // The cursor is opened through the remote interface, so records can be written as raw bytes
    // without the dataset turning text into the code page.
    ASSERT_EQ(mine->Remote().TableOpen(mine->database->DatabaseID(), "Cities", false, "", 0, 1, 1,
                                       e2e::kTimeout, cursor, &layout),
              0);
    const std::vector<std::pair<std::string, std::u16string>> rows = {{"Ana", u"S\u00e3o Paulo"},
                                                                      {"Kenji", u"\u6771\u4eac"}};
    for (const auto &[name, city] : rows) {
        // Each record is built by hand. InitRecord comes first. The short string goes in as a
        // length byte followed by its characters. The wide field goes in as its UTF-16 units, two
        // bytes each, zero-padded to the field's length.
        std::vector<std::uint8_t> record(dict.RecordLength());
        dict.InitRecord(record.data());
        std::vector<std::uint8_t> shortName(dict.FieldLength(0), 0);
        shortName[0] = static_cast<std::uint8_t>(name.size());
        std::memcpy(shortName.data() + 1, name.data(), name.size());
        dict.SetRecordField(0, record.data(), shortName.data());
        std::vector<std::uint8_t> wide(dict.FieldLength(1), 0);
        std::memcpy(wide.data(), city.data(), city.size() * 2);
        dict.SetRecordField(1, record.data(), wide.data());
        ASSERT_EQ(mine->Remote().RecordInsert(cursor, 0, record.data()), 0);
    }
    // The cursor is closed before the dataset opens the same table.
    ASSERT_EQ(mine->Remote().CursorClose(cursor), 0);
    TskTable *source = Open(*mine, "Cities");

    const std::string file = Path("cities.csv");
    TFrmQVAExport wizard;
    wizard.OpenOn(*source);
    wizard.DualListFields()->BtnAllRight()->click();
    wizard.Form().EditExportFile->setText(QString::fromStdString(file));
    try {
        wizard.ExecuteExport();
        ADD_FAILURE() << "no error";
    } catch (const Exception &e) {
        // The message names record 2, whose city has no form in Windows-1252. The first record's
        // city has one.
        EXPECT_EQ(e.Message(), "Record 2, field 'City': the character U+6771 cannot be written in "
                               "the file's ANSI code page (Windows-1252); the export is stopped");
    }
    // Nothing is left under the file's name, and no piece beside it.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file)));
    // Hidden files are listed as well, so a hidden temporary piece left by the export would show.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(ImportExport, TextOfTheCodePageThatReadsAsUtf8ComesBackAsItWas)
{
    // "Ã©" and "â‚¬" in Windows-1252 are the bytes of "é" and "€" in UTF-8: a file of such text
    // alone would be read back as UTF-8.
    TskTable *t = People();
    t->Append();
    // These are the bytes the comment above describes, stored as a third record besides Ann and
    // Bob.
    t->FieldByName("Name")->SetAsString("\xC3\xA9\xE2\x82\xAC");
    t->FieldByName("Age")->SetAsInteger(7);
    t->Post();
    const std::vector<std::string> before = PeopleSeenByAnother();
    const std::string file = Path("mojibake.csv");
    {
        TFrmQVAExport wizard;
        wizard.OpenOn(*t);
        wizard.DualListFields()->BtnAllRight()->click();
        wizard.Form().CheckBoxFieldnamesIncluded->setChecked(true);
        wizard.Form().EditExportFile->setText(QString::fromStdString(file));
        // People() added Ann and Bob, so the export writes 3 records.
        EXPECT_EQ(wizard.ExecuteExport(), 3);
    }
    // Written as UTF-8 with its mark, the file reads back as the text it was.
    EXPECT_EQ(Read(file).substr(0, 3), std::string(kUtf8Mark));
    t->First();
    // Every record is deleted so the import can bring the same names back without breaking the
    // unique Name index. Theirs must then see exactly the rows it saw before the export.
    while (!t->Eof())
        t->Delete();
    EXPECT_EQ(ImportDelimitedText(*t, file, TImportSettings()), 3);
    EXPECT_EQ(PeopleSeenByAnother(), before);
}

TEST_F(ImportExport, TheImportTakesTheCasesOfTheDialect)
{
    TskTable *t = People();
    struct Case {
        const char *name;
        std::string bytes;
        TImportSettings settings;
        std::vector<std::string> added;
    };
    // tabs uses a tab as separator and an apostrophe as surrounder. tableOrder has no header line
    // and takes the values in the table's field order, so ",Oz,12" leaves the autoinc Id empty,
    // sets Name to Oz and Age to 12.
    TImportSettings tabs;
    tabs.Separator = '\t';
    tabs.Surrounder = '\'';
    TImportSettings tableOrder;
    tableOrder.FieldNamesFirst = false;
    const Case cases[] = {
        {"names and values",
         "\"Name\",\"Age\"\r\n\"Cy\",\"1\"\r\n\"Di\",\"2\"\r\n",
         {},
         {"Cy/1", "Di/2"}},
        {"bare values, LF, no last line end", "Age,Name\n3,Ed\n4,Fy", {}, {"Ed/3", "Fy/4"}},
        {"empty lines and a trailing one", "Name,Age\r\n\r\nGil,5\r\n\r\n", {}, {"Gil/5"}},
        {"a header alone", "Name,Age\r\n", {}, {}},
        {"fewer values than names", "Name,Age\r\nHal\r\n", {}, {"Hal/"}},
        {"a bare empty value is missing, a quoted one empty",
         "Name,Age\r\n,6\r\n\"\",7\r\n",
         {},
         {"/6", "/7"}},
        {"quotes inside and a separator", "Name,Age\r\n\"I,\"\"j\"\"\",8\r\n", {}, {"I,\"j\"/8"}},
        {"a bare surrounder", "Name,Age\r\nK\"l,9\r\n", {}, {"K\"l/9"}},
        {"a byte-order mark and UTF-8",
         "\xEF\xBB\xBFName,Age\r\nJos\xC3\xA9,10\r\n",
         {},
         {"Jos\xE9/10"}},
        {"tabs and apostrophes", "Name\tAge\r\n'M\tn'\t11\r\n", tabs, {"M\tn/11"}},
        {"an end-of-file mark and a line end", "Name,Age\r\nPia,13\r\n\x1A\r\n", {}, {"Pia/13"}},
        {"two end-of-file marks", "Name,Age\nQuin,14\n\x1A\x1A", {}, {"Quin/14"}},
        {"the table's own order", ",Oz,12\r\n", tableOrder, {"Oz/12"}},
    };
    // expected starts with the two records People() added, and each case's added rows are appended
    // to it.
    std::vector<std::string> expected = {"Ann/30", "Bob/40"};
    int n = 0;
    for (const Case &c : cases) {
        const std::string file = Write(("case" + std::to_string(n++)).c_str(), c.bytes);
        EXPECT_EQ(ImportDelimitedText(*t, file, c.settings),
                  static_cast<std::int64_t>(c.added.size()))
            << c.name;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        std::vector<std::string> seen = PeopleSeenByAnother();
        EXPECT_EQ(seen, expected) << c.name;
        // The name is unique: clear the new ones away for the next case.
        expected = seen;
    }
    // The empty-name records differ only in null: the quoted one holds an empty text.
    TskTable *other = Open(*theirs, "People");
    // Locate by Age 6 and by Age 7 tells apart the two records whose names both read as empty
    // text.
    ASSERT_TRUE(other->Locate("Age", Variant(6), {}));
    EXPECT_TRUE(other->FieldByName("Name")->IsNull());
    ASSERT_TRUE(other->Locate("Age", Variant(7), {}));
    EXPECT_FALSE(other->FieldByName("Name")->IsNull());
}

TEST_F(ImportExport, AMalformedFileIsRefusedWithItsLineAndNothingIsStored)
{
    TskTable *t = People();
    const std::string many = "Name,Age\r\n" + PeopleLines(0, 3000);
    struct Case {
        const char *name;
        std::string bytes;
        std::int64_t line;
        const char *says;
    };
    const Case cases[] = {
        {"an unterminated quote", "Name,Age\r\nCy,1\r\n\"Di,2\r\nEd,3\r\n", 3,
         "no closing surrounder"},
        {"too many values", "Name,Age\r\nCy,1\r\nDi,2,x\r\n", 3, "3 values for 2 fields"},
        {"a value that does not convert", "Name,Age\r\nCy,1\r\nDi,old\r\n", 3, "field 'Age'"},
        {"a value out of range", "Name,Age\r\nCy,70000\r\n", 2, "field 'Age'"},
        {"a text too long for its field", "Name,Age\r\nCyrillianus,1\r\n", 2, "takes 10"},
        {"a NUL in a text", std::string("Name,Age\r\nC\0y,1\r\n", 17), 2, "NUL"},
        {"a name the table lacks", "Name,Height\r\nCy,1\r\n", 1, "'Height' is not a field"},
        {"a field named twice", "Name,Name,Age\r\nCy,Di,1\r\n", 1,
         "the field 'Name' is named twice, by values 1 and 2"},
        {"a field named twice in another case", "Age,Name,AGE\r\nCy,1,2\r\n", 1,
         "the field 'Age' is named twice, by values 1 and 3"},
        {"a key already there", "Name,Age\r\nCy,1\r\nBob,2\r\n", 3, "Key violation"},
        {"a key twice in the file", "Name,Age\r\nCy,1\r\nDi,2\r\nCy,3\r\n", 4, "Key violation"},
        {"a bad line after batches went out", many + "Zed,x\r\n", 3002, "field 'Age'"},
        // Lines enough for several batches, each sent while the next is read.
        {"a key twice in the first batch", "Name,Age\r\nCy,1\r\nCy,2\r\n" + PeopleLines(0, 10000),
         3, "Key violation"},
        {"a key twice in a middle batch",
         "Name,Age\r\n" + PeopleLines(0, 5000) + "P3,1\r\n" + PeopleLines(5000, 10000), 5002,
         "Key violation"},
        {"a key twice in the last batch", "Name,Age\r\n" + PeopleLines(0, 10000) + "P7,1\r\n",
         10002, "Key violation"},
        {"a picture instead of text", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 1,
         "is not a field"},
        {"binary garbage after the header", std::string("Name,Age\r\n\x01\x02,\xFF\xFE\0\r\n", 17),
         2, "field 'Age'"},
    };
    // This is Ann/30 and Bob/40 as Theirs reads them. Every refused file must leave exactly that.
    const std::vector<std::string> original = PeopleSeenByAnother();
    int n = 0;
    for (const Case &c : cases) {
        const std::string file = Write(("bad" + std::to_string(n++)).c_str(), c.bytes);
        try {
            ImportDelimitedText(*t, file, TImportSettings());
            ADD_FAILURE() << c.name << ": no error";
        } catch (const EImportError &e) {
            EXPECT_EQ(e.Line(), c.line) << c.name << ": " << e.Message();
            EXPECT_THAT(e.Message(), HasSubstr(c.says)) << c.name;
        } catch (const EDelimitedText &e) {
            EXPECT_EQ(e.Line(), c.line) << c.name << ": " << e.Message();
            EXPECT_THAT(e.Message(), HasSubstr(c.says)) << c.name;
        }
        // After each refusal, another client sees the table unchanged, no transaction is left
        // open, the dataset is back in browse state and its controls work again.
        EXPECT_EQ(PeopleSeenByAnother(), original) << c.name;
        EXPECT_FALSE(mine->database->InTransaction()) << c.name;
        EXPECT_EQ(t->State(), dsBrowse) << c.name;
        EXPECT_FALSE(t->ControlsDisabled()) << c.name;
    }
}

std::string Fixture(const char *name)
{
    // The folder comes from the QUVARO_FIXTURES environment variable, or else the relative path
    // tests/fixtures. Without the variable, the tests find the files only when run from the folder
    // that holds tests.
    const char *folder = std::getenv("QUVARO_FIXTURES");
    return std::string(folder ? folder : "tests/fixtures") + "/import/" + name;
}

TEST_F(ImportExport, FilesOfOtherProgramsAreReadInTheirOwnEncoding)
{
    // Name (narrow) and City (wide): the code page holds for both.
    TskDataDictionary dict(4096);
    dict.AddField("Name", "", sktShortString, 20, 0, false, nullptr);
    dict.AddField("City", "", sktWideString, 30, 0, false, nullptr);
    Build("Places", dict);
    TskTable *t = Open(*mine, "Places");
    // These are the three rows every accepted fixture must give, in the form AsString shows them.
    const std::vector<std::string> places = {"Ana/S\xE3o Paulo", "Zo\xEB \"Z\"/K\xF6ln, Nordrhein",
                                             "\xD8ystein/Troms\xF8"};
    // A folder and a file whose names are not ASCII, as the system writes them.
    const QString odd = dir.filePath(QStringLiteral("donn\u00e9es"));
    ASSERT_TRUE(QDir().mkpath(odd));
    // A copy of one fixture under a Cyrillic name in a folder with an accented name. The path case
    // then reads known content through a name that is not ASCII.
    const QString oddFile = odd + QStringLiteral("/\u0434\u0430\u043d\u043d\u044b\u0435.csv");
    ASSERT_TRUE(QFile::copy(QString::fromStdString(Fixture("python-csv.csv")), oddFile));
    struct Case {
        const char *name;
        std::string path;
        std::int64_t stored; // -1: refused
        std::int64_t line;
        const char *says;
    };
    const Case cases[] = {
        {"UTF-8 after the mark", Fixture("utf8-mark.csv"), 3, 0, ""},
        {"UTF-8 from Python's csv module", Fixture("python-csv.csv"), 3, 0, ""},
        {"UTF-8 from the sqlite3 shell", Fixture("sqlite3-csv.csv"), 3, 0, ""},
        {"Windows-1252", Fixture("windows-1252.csv"), 3, 0, ""},
        {"a path that is not ASCII", QFile::encodeName(oddFile).toStdString(), 3, 0, ""},
        {"UTF-16 little-endian", Fixture("utf16le-mark.csv"), -1, 0, "holds UTF-16 text"},
        {"UTF-16 big-endian", Fixture("utf16be-mark.csv"), -1, 0, "holds UTF-16 text"},
        {"UTF-16 little-endian without a mark", Fixture("utf16le-no-mark.csv"), -1, 0,
         "looks like UTF-16 text"},
        {"UTF-16 big-endian without a mark", Fixture("utf16be-no-mark.csv"), -1, 0,
         "looks like UTF-16 text"},
        // As DOS programs end a text file: the mark is no record, nor part of one.
        {"Windows-1252 ending in a DOS end-of-file mark", Fixture("dos-eof.csv"), 3, 0, ""},
        {"a character the code page lacks", Fixture("utf8-beyond-code-page.csv"), -1, 3,
         "field 'City': the character U+6771 cannot be stored"},
    };
    for (const Case &c : cases) {
        try {
            EXPECT_EQ(ImportDelimitedText(*t, c.path, TImportSettings()), c.stored) << c.name;
        } catch (const Exception &e) {
            EXPECT_EQ(c.stored, -1) << c.name << ": " << e.Message();
            EXPECT_THAT(e.Message(), HasSubstr(c.says)) << c.name;
            std::int64_t line = -1;
            // Whichever exception carries a line gives it. Any other Exception leaves -1, which
            // fails the check because every case expects 0 or more.
            if (const auto *delimited = dynamic_cast<const EDelimitedText *>(&e))
                line = delimited->Line();
            else if (const auto *import = dynamic_cast<const EImportError *>(&e))
                line = import->Line();
            EXPECT_EQ(line, c.line) << c.name << ": " << e.Message();
        }
        TskTable *other = Open(*theirs, "Places");
        std::vector<std::string> seen;
        for (other->First(); !other->Eof(); other->Next())
            seen.push_back(other->FieldByName("Name")->AsString() + "/" +
                           other->FieldByName("City")->AsString());
        other->Close();
        // What was stored is exactly the places, never a substitute for a character.
        EXPECT_EQ(seen, c.stored < 0 ? std::vector<std::string>{} : places) << c.name;
        // The loop has no step: each Delete removes the current record, so the loop runs until Eof
        // and the next case starts with an empty table.
        for (t->First(); !t->Eof();)
            t->Delete();
    }
}

TEST_F(ImportExport, ACancelledImportStoresNothing)
{
    TskTable *t = People();
    // 5000 lines after the header, enough that the first call to the progress callback comes while
    // records are still left.
    const std::string file = Write("many.csv", "Name,Age\r\n" + PeopleLines(0, 5000));
    int asked = 0;
    // The first look at the progress comes after the first few hundred records.
    EXPECT_THROW(ImportDelimitedText(*t, file, TImportSettings(),
                                     [&](std::int64_t done, std::int64_t total) {
                                         EXPECT_GT(done, 0);
                                         EXPECT_LT(done, total);
                                         ++asked;
                                         return false;
                                     }),
                 EAbort);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(PeopleSeenByAnother(), (std::vector<std::string>{"Ann/30", "Bob/40"}));
}

TEST_F(ImportExport, AConnectionLostWhileABatchIsOnItsWayStoresNothing)
{
    TskTable *t = People();
    // 12000 lines, enough for at least three batches.
    const std::string file = Write("lost.csv", "Name,Age\r\n" + PeopleLines(0, 12000));
    mine->engine->OnConnectionLost = [](TskBaseClient *, void *, bool, bool &retry) {
        retry = false;
    };
    // The server hangs up on the second batch, which went while the third was read.
    std::atomic<int> batches{0};
    // The observer counts record-insert batches as they reach the server. On the second batch it
    // sets the server to hang up, while Mine is already reading the third.
    server->ObserveRequests([&](std::uint32_t, std::uint32_t msg, std::span<const std::uint8_t>) {
        if (msg == sknmRecordInsertBatch && ++batches == 2)
            server->Hooks().hangUpAfterRequests = 1;
    });
    // CodeOf runs the call and returns the error code it failed with.
    EXPECT_EQ(quvaro_test::CodeOf([&] { ImportDelimitedText(*t, file, TImportSettings()); }), 292);
    server->ObserveRequests(nullptr);
    server->Hooks().hangUpAfterRequests = 0;
    // Exactly two batches reached the server: nothing was sent after the hang-up, and no batch was
    // sent again.
    EXPECT_EQ(batches.load(), 2);
    EXPECT_EQ(PeopleSeenByAnother(), (std::vector<std::string>{"Ann/30", "Bob/40"}));
}

TEST_F(ImportExport, APendingEditIsPostedBeforeTheImportBegins)
{
    TskTable *t = People();
    t->First();
    // The edit is left in progress: Ann's age of 31 has not been posted yet.
    t->Edit();
    t->FieldByName("Age")->SetAsInteger(31);
    const std::string bad = Write("bad.csv", "Name,Age\r\nCy,x\r\n");
    // The import fails on "x", yet another client sees Ann/31. The edit was posted before the
    // import began and was not undone by the refusal.
    EXPECT_THROW(ImportDelimitedText(*t, bad, TImportSettings()), EImportError);
    EXPECT_EQ(PeopleSeenByAnother(), (std::vector<std::string>{"Ann/31", "Bob/40"}));
}

TEST_F(ImportExport, AnImportIsRefusedWhileATransactionRuns)
{
    TskTable *t = People();
    const std::string file = Write("ok.csv", "Name,Age\r\nCy,1\r\n");
    // The transaction is started by the caller. The import refuses to run inside it, and after the
    // Rollback the table holds its two records and its controls are enabled.
    mine->database->StartTransaction();
    EXPECT_EQ(quvaro_test::CodeOf([&] { ImportDelimitedText(*t, file, TImportSettings()); }),
              0x2810);
    mine->database->Rollback();
    EXPECT_EQ(PeopleSeenByAnother(), (std::vector<std::string>{"Ann/30", "Bob/40"}));
    EXPECT_FALSE(t->ControlsDisabled());
}

TEST_F(ImportExport, AFileThatCannotBeOpenedLeavesNoTransaction)
{
    TskTable *t = People();
    // The missing file raises EFOpenError and leaves no transaction open on the database.
    EXPECT_THROW(ImportDelimitedText(*t, Path("missing.csv"), TImportSettings()), EFOpenError);
    EXPECT_FALSE(mine->database->InTransaction());
}

} // namespace
