// The table window's filter rows and searches, where the server judges them, pass and find
// exactly the records the window's own rule does: a table of tricky values (case, blanks,
// nulls, prefixes, quotes and stars, numbers whose texts sort otherwise, the largest unsigned
// values, dates, code-page letters, wide text) filtered and searched by every comparison against
// the window's rule applied to the same records. The cases the server can judge must go to it.
// Each test runs twice: with a server that grants the wire additions, and with one that refuses
// them (as a server built to the protocol alone does), where a search for a text anywhere in a
// field is the window's own walk. A search finds only records the window's filter shows, and a
// server that refuses a search's condition leaves the search to the window.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include "QVAFilter.h"
#include "QVASearch.h"
#include "dispatch/server_engine.h"
#include "gui/AnsiText.h"
#include "gui/ExtCtrls.h"
#include "gui/ScriptedDialogs.h"
#include "memtable/MemTable.h"
#include "skmsgcat.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;
using Value = std::optional<std::string>; // nullopt: null

enum class Family { Text, Integer, Boolean, Date, Float, Stamp };

struct Column {
    const char *name;
    TskFieldType type;
    std::uint32_t units;
    Family family;
};

// Windows-1252 text: u with diaeresis, AE, U with diaeresis.
const Column kColumns[] = {
    {"Name", sktShortString, 12, Family::Text}, {"Note", sktNullString, 12, Family::Text},
    {"Wide", sktWideString, 8, Family::Text},   {"Letter", sktChar, 0, Family::Text},
    {"Small", sktInt16, 0, Family::Integer},    {"Tiny", sktByte, 0, Family::Integer},
    {"Big", sktWord32, 0, Family::Integer},     {"Flag", sktBoolean, 0, Family::Boolean},
    {"Day", sktSysToolsDate, 0, Family::Date},  {"Amount", sktDouble, 0, Family::Float},
    {"Stamp", sktDateTime, 0, Family::Stamp},
};

// The records, column by column in kColumns' order, as the client writes them (AsString); the
// Word32 column holds values on both sides of 2^31.
const std::vector<std::vector<Value>> kRecords = {
    {"Abc", "abc", "Abc", "A", "10", "9", "4294967295", "True", "2019-05-01", "1.5",
     "2019-05-01 10:00:00"},
    {"abc", "", "", "a", "9", "10", "5", "False", "2020-02-29", "10", "2020-02-29"},
    {"", std::nullopt, "Z\xFCrich", std::nullopt, "-5", "0", "2147483648", std::nullopt,
     std::nullopt, "9.25", std::nullopt},
    {std::nullopt, "Ab", std::nullopt, "z", std::nullopt, std::nullopt, std::nullopt, "True",
     "1600-01-01", std::nullopt, "1899-12-30"},
    {"Z\xFCrich", "a'b", "x*", "\xDC", "0", "255", "0", "False", "2999-12-31", "-0.5",
     std::nullopt},
    {"x*",
     "\xC6"
     "ble",
     "ab", "'", "-32768", "1", "2147483647", "True", "2019-05-02", "0", std::nullopt},
    {"Ab", "Abcd", "ABC", "9", "32767", "7", "10", std::nullopt, "2019-05-01", "1000",
     std::nullopt},
    {" lead", "trail ", "a'b", " ", "100", "100", "100", "False", std::nullopt, std::nullopt,
     std::nullopt},
    {"Abcd", "z\xFCrich", "10", "*", "7", "9", "9", "True", "2000-01-01", "2", std::nullopt},
    {"10", "9", "9", "1", "-7", "20", "4294967196", std::nullopt, "1999-12-31", "3", std::nullopt},
};

const std::vector<std::string> kTexts[] = {
    // Text
    {"",
     "Abc",
     "abc",
     "Ab",
     "Abcd",
     "Z\xFCrich",
     "z\xFCrich",
     "a'b",
     "x*",
     "x",
     "9",
     "10",
     " lead",
     "trail ",
     "\xC6"
     "ble",
     "\xDC",
     "'",
     "A",
     "z",
     "*"},
    // Integer
    {"", "10", "9", "-5", "0", "007", "+5", "-0", "255", "256", "-1", "2147483647", "4294967295",
     "-32768", "-2147483648", "abc", " 9"},
    // Boolean
    {"", "True", "False", "true", "TRUE", "1"},
    // Date
    {"", "2019-05-01", "2019-5-1", "2019-05-01 ", "1600-01-01", "1899-12-30", "2999-12-31",
     "9999-12-31", "2020-02-29", "x"},
    // Float
    {"", "1.5", "10", "9.25", "1000"},
    // Stamp
    {"", "2019-05-01", "2019-05-01 10:00:00"},
};

bool PartFilterPasses(int kind, const std::string &text, const std::string &filter)
{
    const int order = text.compare(filter);
    switch (kind) {
    case 1:
        return order == 0;
    case 2:
        return order > 0;
    case 3:
        return order < 0;
    case 4:
        return order != 0;
    case 5:
        return order >= 0;
    case 6:
        return order <= 0;
    default:
        return true;
    }
}

// The parameter: the server refuses the wire additions.
class TableServerFilterTest : public TableWindowFixture,
                              public ::testing::WithParamInterface<bool> {
protected:
    static void SetUpTestSuite()
    {
        StartServer("QUVTRICK", {10, 2, 2, 0});
        BuildTricky();
    }
    void SetUp() override
    {
        TableWindowFixture::SetUp();
        server_->Hooks().refuseWireAdditions = GetParam();
    }
    void TearDown() override
    {
        server_->Hooks().refuseWireAdditions = false;
        server_->Hooks().failCount = 0;
        TableWindowFixture::TearDown();
    }

    TFrmQVATable *OpenCustomers() { return Open("Customers"); }

    // Runs the search dialog on Window for Text in Field by Criteria from the top, case aside,
    // and checks that it found a record (Found) or said "not found" (and nothing else came).
    static void Search(ScriptedDialogs &dialogs, TFrmQVATable *window, const char *field,
                       const std::string &text, int criteria, bool found)
    {
        const std::size_t shownBefore = dialogs.Shown().size();
        dialogs.Then(DialogAnswer::WithForm(
            [&](QDialog &form) {
                auto &dialog = static_cast<TFrmQVASearch &>(form);
                QComboBox *fields = dialog.ComboBoxField();
                fields->setCurrentIndex(fields->findText(QString::fromLatin1(field)));
                dialog.EditSearchString()->setText(QStringFromAnsi(text));
                dialog.RadioGroupCriteria()->SetItemIndex(criteria);
                dialog.RadioGroupDirection()->SetItemIndex(2);
                dialog.CheckBoxCaseSensitive()->setChecked(false);
            },
            mrOk));
        if (!found)
            dialogs.ThenResult(mrOk); // "Value ... not found in field ..."
        window->MISearchClick();
        EXPECT_EQ(dialogs.Shown().size(), shownBefore + (found ? 1u : 2u)) << text;
        EXPECT_EQ(dialogs.Pending(), 0u) << text;
    }

    // The table, built on the server and filled through a client.
    static void BuildTricky()
    {
        TskDataDictionary dict(4096);
        for (const Column &c : kColumns)
            dict.AddField(c.name, "", c.type, c.units, 0, false, nullptr);
        std::vector<std::uint8_t> stream;
        dict.WriteToStream(stream);
        sk2server::ServerEngine &engine = server_->Engine();
        const sk2server::OwnerId owner = engine.Connect();
        std::uint32_t dbId = 0;
        ASSERT_EQ(engine.DatabaseOpenByAlias(owner, "Demo", 1, 0, dbId), 0);
        ASSERT_EQ(engine.FindDatabase(owner, dbId)
                      ->TableBuild("Tricky", stream, true,
                                   sk2server::Deadline::In(std::chrono::seconds(30))),
                  0);
        engine.Disconnect(owner);

        SecondClient second(serverEntry_);
        TskTable &table = second.Table("Tricky");
        for (const std::vector<Value> &record : kRecords) {
            table.Append();
            for (std::size_t i = 0; i < record.size(); ++i) {
                TField *field = table.FieldByName(kColumns[i].name);
                if (record[i])
                    field->SetAsString(*record[i]);
                else
                    field->Clear();
            }
            table.Post();
        }
    }

    // Each record's text of every column, by the window's table, unfiltered.
    static std::vector<std::vector<std::string>> Texts(TskTable *table)
    {
        std::vector<std::vector<std::string>> texts;
        for (table->First(); !table->Eof(); table->Next()) {
            texts.emplace_back();
            for (const Column &c : kColumns)
                texts.back().push_back(table->FieldByName(c.name)->AsString());
        }
        return texts;
    }

    // The number of each record (its place in the unfiltered table) the window shows.
    static std::vector<int> ShownRecords(TskTable *table,
                                         const std::vector<std::vector<std::string>> &all)
    {
        // Every column's text together tells the records apart.
        std::vector<int> shown;
        for (table->First(); !table->Eof(); table->Next()) {
            std::vector<std::string> texts;
            for (const Column &c : kColumns)
                texts.push_back(table->FieldByName(c.name)->AsString());
            for (std::size_t r = 0; r < all.size(); ++r)
                if (all[r] == texts)
                    shown.push_back(static_cast<int>(r));
        }
        return shown;
    }
};

TEST_P(TableServerFilterTest, FilterRowsPassTheRecordsTheWindowsRulePasses)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Tricky");
    ASSERT_NE(window, nullptr);
    const std::vector<std::vector<std::string>> all = Texts(window->Table());
    ASSERT_EQ(all.size(), kRecords.size());
    int onServer = 0, cases = 0;
    for (std::size_t column = 0; column < std::size(kColumns); ++column) {
        const Column &c = kColumns[column];
        for (const std::string &text : kTexts[static_cast<int>(c.family)]) {
            // Texts compare by every kind; the other families by equality, unequality and one
            // order (which the window alone can judge: their texts sort otherwise).
            for (int kind : c.family == Family::Text ? std::vector<int>{1, 2, 3, 4, 5, 6}
                                                     : std::vector<int>{1, 4, 5}) {
                SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(kind) + " \"" + text +
                             "\"");
                SetFilterRow(window, c.name, kind, text);
                dialogs.ThenResult(TFrmQVAFilter::mrSetFilter);
                window->MIFilterClick();
                std::vector<int> expected;
                for (std::size_t r = 0; r < all.size(); ++r)
                    if (PartFilterPasses(kind, all[r][column], text))
                        expected.push_back(static_cast<int>(r));
                EXPECT_EQ(ShownRecords(window->Table(), all), expected);
                const bool server = !window->ClientFilterRows();
                onServer += server;
                ++cases;
                // Text against a text is always the server's to judge.
                if (c.family == Family::Text && !text.empty()) {
                    EXPECT_TRUE(server);
                }
                SetFilterRow(window, c.name, 0, std::string());
            }
        }
    }
    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    // Most of them are.
    EXPECT_GT(onServer * 2, cases);
}

TEST_P(TableServerFilterTest, SearchesFindTheRecordTheWindowsRuleFinds)
{
    ScriptedDialogs dialogs;
    TFrmQVATable *window = Open("Tricky");
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    const std::vector<std::vector<std::string>> all = Texts(table);
    auto overrides = CountRequests(sknmCursorOverrideFilter);
    int textSearches = 0;
    for (std::size_t column = 0; column < std::size(kColumns); ++column) {
        const Column &c = kColumns[column];
        for (const std::string &text : kTexts[static_cast<int>(c.family)]) {
            if (text.empty())
                continue; // the dialog does not search for nothing
            for (int criteria = 0; criteria <= 2; ++criteria) {
                for (bool caseSensitive : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " criteria " + std::to_string(criteria) +
                                 (caseSensitive ? " case" : "") + " \"" + text + "\"");
                    int expected = -1;
                    for (std::size_t r = 0; r < all.size() && expected < 0; ++r)
                        if (SearchMatches(all[r][column], text, criteria, caseSensitive))
                            expected = static_cast<int>(r);
                    table->Last(); // a miss comes back here
                    const std::size_t shownBefore = dialogs.Shown().size();
                    dialogs.Then(DialogAnswer::WithForm(
                        [&](QDialog &form) {
                            auto &dialog = static_cast<TFrmQVASearch &>(form);
                            QComboBox *fields = dialog.ComboBoxField();
                            fields->setCurrentIndex(fields->findText(QString::fromLatin1(c.name)));
                            dialog.EditSearchString()->setText(QStringFromAnsi(text));
                            dialog.RadioGroupCriteria()->SetItemIndex(criteria);
                            dialog.RadioGroupDirection()->SetItemIndex(2);
                            dialog.CheckBoxCaseSensitive()->setChecked(caseSensitive);
                        },
                        mrOk));
                    if (expected < 0)
                        dialogs.ThenResult(mrOk); // "Value ... not found in field ..."
                    window->MISearchClick();
                    EXPECT_EQ(dialogs.Shown().size(), shownBefore + (expected < 0 ? 2u : 1u));
                    std::vector<std::string> now;
                    for (const Column &k : kColumns)
                        now.push_back(table->FieldByName(k.name)->AsString());
                    EXPECT_EQ(
                        now,
                        all[static_cast<std::size_t>(expected < 0 ? all.size() - 1 : expected)]);
                    // A text anywhere in a field goes to a server that knows "contains".
                    textSearches += c.family == Family::Text && (criteria != 2 || !GetParam());
                }
            }
        }
    }
    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
    // Every search of a text the server can judge went to it.
    EXPECT_GE(overrides->load(), textSearches);
}

TEST_P(TableServerFilterTest, ASearchFindsOnlyRecordsTheWindowsFilterShows)
{
    // The window's filter judged by the server (a text row) and by the window (a currency row,
    // whose text the server cannot compare); the search is for the company of a record the
    // filter hides, and for that of the last record it shows.
    ScriptedDialogs dialogs;
    TFrmQVATable *window = OpenCustomers();
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    struct Row {
        std::string company, country, limit;
    };
    std::vector<Row> rows;
    for (table->First(); !table->Eof(); table->Next())
        rows.push_back({table->FieldByName("Company")->AsString(),
                        table->FieldByName("Country")->AsString(),
                        table->FieldByName("CreditLimit")->AsString()});
    ASSERT_GT(rows.size(), 2u);
    struct Case {
        const char *what;
        const char *field;
        std::string Row::*value;
        bool byServer;
    };
    const Case cases[] = {
        {"judged by the server", "Country", &Row::country, true},
        {"judged by the window", "CreditLimit", &Row::limit, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shownValue = rows.back().*c.value;
        const Row *hidden = nullptr;
        for (const Row &r : rows)
            if (r.*c.value != shownValue && hidden == nullptr)
                hidden = &r;
        ASSERT_NE(hidden, nullptr);
        SetFilterRow(window, c.field, 1, shownValue);
        dialogs.ThenResult(TFrmQVAFilter::mrSetFilter);
        window->MIFilterClick();
        EXPECT_EQ(window->ClientFilterRows(), !c.byServer);
        for (int criteria : {0, 2}) {
            SCOPED_TRACE(criteria);
            table->First();
            const std::string before = table->FieldByName("Company")->AsString();
            Search(dialogs, window, "Company", hidden->company, criteria, false);
            EXPECT_EQ(table->FieldByName("Company")->AsString(), before);
            Search(dialogs, window, "Company", rows.back().company, criteria, true);
            EXPECT_EQ(table->FieldByName("Company")->AsString(), rows.back().company);
        }
        SetFilterRow(window, c.field, 0, std::string());
        dialogs.ThenResult(TFrmQVAFilter::mrSetFilter);
        window->MIFilterClick();
    }
    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
}

TEST_P(TableServerFilterTest, ASearchWhoseConditionTheServerRefusesIsTheWindowsOwnWalk)
{
    // A server that refuses the search's condition ("Filter handle is invalid", as one that
    // cannot read an operator would): the search walks the records itself and finds the same.
    ScriptedDialogs dialogs;
    TFrmQVATable *window = OpenCustomers();
    ASSERT_NE(window, nullptr);
    TskTable *table = window->Table();
    table->Last();
    const std::string last = table->FieldByName("Company")->AsString();
    const std::string middle = last.substr(2, 4); // found anywhere in the name
    auto overrides = CountRequests(sknmCursorOverrideFilter);
    server_->Hooks().failResult = 10050;
    server_->Hooks().failMessage = sknmCursorOverrideFilter;
    server_->Hooks().failCount = 1000;
    for (int criteria : {0, 2}) {
        SCOPED_TRACE(criteria);
        table->First();
        Search(dialogs, window, "Company", criteria == 0 ? last : middle, criteria, true);
        const std::string found = table->FieldByName("Company")->AsString();
        if (criteria == 0)
            EXPECT_EQ(found, last);
        else
            EXPECT_TRUE(SearchMatches(found, middle, 2, false)) << found;
    }
    server_->Hooks().failCount = 0;
    // The condition went to the server, which refused it.
    EXPECT_GE(overrides->load(), 1);
    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_TRUE(ErrorBoxes(dialogs).empty());
}

INSTANTIATE_TEST_SUITE_P(Server, TableServerFilterTest, ::testing::Values(false, true),
                         [](const auto &info) {
                             return std::string(info.param ? "AdditionsRefused" : "Additions");
                         });

} // namespace
