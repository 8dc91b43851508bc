// The export file component: its four layouts, its presets and checks, appending and replacing,
// and what a failure leaves in the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ExpImpComp.h"

namespace {

using Records = std::vector<std::vector<std::string>>;

// Each test gets its own directory under the system temp path, named after the process id and the
// test, and removes it again in TearDown.
class ExportFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep parallel runs and separate tests from sharing one
        // file.
        dir_ = std::filesystem::temp_directory_path() /
               ("quvaro-expimp-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "out.txt").string();
        expImp_.reset(new TExpImp(nullptr));
        // The name "ExpImp" prefixes every error message checked below.
        expImp_->SetName("ExpImp");
        expImp_->SetFilePath(path_);
    }
    void TearDown() override
    {
        // The component is released first, then the directory with whatever the test wrote.
        expImp_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Hands out Records one per call, then an empty record with the stop flag.
    void Feed(const Records &records)
    {
        // Resets the counter so that Feed can be called again within one test.
        next_ = 0;
        // The records are captured by value, so the handler does not depend on the caller's
        // temporary list.
        expImp_->OnWrite = [this, records](TExpImp *, TStringList &fields, bool &stop) {
            fields.Clear();
            // After the last record the handler hands back an empty list with the stop flag set.
            // The tests below show that this closing call writes nothing.
            if (next_ == records.size()) {
                stop = true;
                return;
            }
            for (const std::string &item : records[next_])
                fields.Add(item);
            ++next_;
        };
    }

    std::string Written() const
    {
        // Read in binary so that line endings come back byte for byte. A missing file reads as an
        // empty string.
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void Prefill(const std::string &bytes) const
    {
        // Replaces any existing file with exactly these bytes.
        std::ofstream(path_, std::ios::binary) << bytes;
    }

    std::filesystem::path dir_;
    std::string path_;
    TComponentPtr<TExpImp> expImp_;
    // Index of the next record to hand out. The handler in
    // AnItemMarkedSurroundStandsBetweenSurrounders also uses it as its call count.
    std::size_t next_ = 0;
};

TEST_F(ExportFile, ANewComponentHasItsDefaults)
{
    EXPECT_EQ(expImp_->FileType(), eitNone);
    EXPECT_EQ(expImp_->FieldCount(), 0);
    EXPECT_EQ(expImp_->FieldSeparator(), ',');
    EXPECT_EQ(expImp_->FieldSurrounder(), '"');
    EXPECT_FALSE(expImp_->FieldNamesExists());
    EXPECT_EQ(expImp_->Version(), "1.0.1.0");
}

TEST_F(ExportFile, CommaSeparatedSurroundsWhatWouldOtherwiseBreakTheRecord)
{
    // With ' as surrounder, a value is surrounded when it holds the separator, the surrounder, or
    // a line break. A surrounder inside is doubled, so it's becomes 'it''s'. Double quotes alone
    // no longer trigger surrounding, and an empty value stays bare.
    expImp_->SetFileType(eitCSV);
    expImp_->SetFieldSurrounder('\'');
    Feed({{"one", "two,three", "7"}, {"it's", "", "x"}, {""}, {"a\r\nb", "say \"hi\""}});
    expImp_->WriteRecords(false);
    EXPECT_EQ(Written(), "one,'two,three',7\r\n"
                         "'it''s',,x\r\n"
                         "\r\n"
                         "'a\r\nb',say \"hi\"\r\n");
}

TEST_F(ExportFile, AnItemMarkedSurroundStandsBetweenSurrounders)
{
    expImp_->SetFileType(eitCSV);
    expImp_->OnWrite = [this](TExpImp *, TStringList &fields, bool &stop) {
        fields.Clear();
        if (next_++ == 0) {
            // kExpImpSurround as an item's object forces surrounders even around an empty value.
            // The plain empty item between the two stays bare.
            fields.AddObject("", kExpImpSurround);
            fields.Add("");
            fields.AddObject("v", kExpImpSurround);
        }
        // The second call returns empty fields with the stop flag set, so one record is written.
        stop = next_ > 1;
    };
    expImp_->WriteRecords(false);
    EXPECT_EQ(Written(), "\"\",,\"v\"\r\n");
}

TEST_F(ExportFile, AFirstValueThatLooksLikeAByteOrderMarkIsSurrounded)
{
    expImp_->SetFileType(eitCSV);
    // Only the first value of the first record is surrounded when it starts with those bytes. The
    // second value, the next record's first value and the first value of an appended export all
    // stay bare.
    Feed({{"\xEF\xBB\xBFx", "\xEF\xBB\xBF"}, {"\xEF\xBB\xBFy"}});
    expImp_->WriteRecords(false);
    EXPECT_EQ(Written(), "\"\xEF\xBB\xBFx\",\xEF\xBB\xBF\r\n\xEF\xBB\xBFy\r\n");
    Feed({{"\xEF\xBB\xBFz"}});
    expImp_->WriteRecords(true);
    EXPECT_EQ(Written(), "\"\xEF\xBB\xBFx\",\xEF\xBB\xBF\r\n\xEF\xBB\xBFy\r\n\xEF\xBB\xBFz\r\n");
}

TEST_F(ExportFile, TabSeparatedNeverSurrounds)
{
    expImp_->SetFileType(eitTAB);
    // Choosing TAB presets the separator to a tab.
    EXPECT_EQ(expImp_->FieldSeparator(), '\t');
    Feed({{"a", "b,c", "\"d\""}});
    expImp_->WriteRecords(false);
    EXPECT_EQ(Written(), "a\tb,c\t\"d\"\r\n");
}

TEST_F(ExportFile, NameAndValueWritesALinePerItemAndAnEmptyLinePerRecord)
{
    // Choosing LDIF presets ':' as the separator. Each name=value item becomes a name:value line,
    // empty items are skipped, and a blank line ends each record.
    expImp_->SetFileType(eitLDIF);
    EXPECT_EQ(expImp_->FieldSeparator(), ':');
    Feed({{"cn=Sales", "", "ou=x"}, {"cn=first", "cn=second"}});
    expImp_->WriteRecords(false);
    EXPECT_EQ(Written(), "cn:Sales\r\nou:x\r\n\r\n"
                         "cn:first\r\ncn:first\r\n\r\n");
}

TEST_F(ExportFile, NameAndValueRefusesAnItemWithoutEqualsKeepingEarlierLines)
{
    expImp_->SetFileType(eitLDIF);
    // "broken" has no '=', so the export fails. The first record and the ou:x line already written
    // stay in the file, and the failed record gets no closing blank line.
    Feed({{"cn=Sales"}, {"ou=x", "broken"}});
    try {
        expImp_->WriteRecords(false);
        FAIL() << "no error";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "ExpImp LDIF export fields in wrong format!");
    }
    EXPECT_EQ(Written(), "cn:Sales\r\n\r\nou:x\r\n");
    EXPECT_FALSE(expImp_->InProgress());
}

TEST_F(ExportFile, OneValuePerLineChecksTheCountAndEndsCleanly)
{
    expImp_->SetFileType(eitLIN);
    // Each record must hold exactly FieldCount values, one per line, with no blank line between
    // records.
    expImp_->SetFieldCount(3);
    // The empty record that ends every export writes nothing and raises nothing.
    Feed({{"a", "b", "c"}, {"d", "e", "f"}});
    expImp_->WriteRecords(false);
    EXPECT_EQ(Written(), "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n");

    // The second record holds 2 values instead of 3. The export fails, and only the first record
    // remains in the file.
    Feed({{"a", "b", "c"}, {"x", "y"}});
    try {
        expImp_->WriteRecords(false);
        FAIL() << "no error";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "ExpImp Number of fields for export does not match!");
    }
    EXPECT_EQ(Written(), "a\r\nb\r\nc\r\n");
}

TEST_F(ExportFile, ConfigurationErrorsLeaveTheFileUntouched)
{
    struct Case {
        TExpImpTypes type;
        char separator;
        char surrounder;
        std::uint16_t count;
        const char *message;
    };
    // Each bad setting is caught before the file is opened, so the old content is left untouched
    // every time.
    const Case cases[] = {
        {eitNone, ',', '"', 0, "ExpImp The file type is not set !"},
        {eitCSV, '\0', '"', 0, "ExpImpField separator not set!"},
        {eitCSV, ',', '\0', 0, "ExpImpField surrounder not set!"},
        {eitLDIF, '\0', '"', 0, "ExpImpField separator not set!"},
        {eitLIN, ',', '"', 0, "ExpImpField count is not set!"},
    };
    Prefill("old\r\n");
    for (const Case &c : cases) {
        expImp_->SetFileType(c.type);
        expImp_->SetFieldSeparator(c.separator);
        expImp_->SetFieldSurrounder(c.surrounder);
        expImp_->SetFieldCount(c.count);
        Feed({{"new"}});
        try {
            expImp_->WriteRecords(false);
            ADD_FAILURE() << c.message << ": no error";
        } catch (const Exception &e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_EQ(Written(), "old\r\n") << c.message;
    }
    // A value cast from outside the listed types is refused by the setter itself.
    EXPECT_THROW(expImp_->SetFileType(static_cast<TExpImpTypes>(5)), Exception);
}

TEST_F(ExportFile, WithoutAWriteHandlerNoFileIsTouched)
{
    expImp_->SetFileType(eitCSV);
    // With no OnWrite handler, WriteRecords returns without creating the file.
    expImp_->WriteRecords(false);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ExportFile, SettingTheTypePresetsOnlyOnAChange)
{
    // Setting the same type again keeps a custom separator. Changing the type resets both presets,
    // including a surrounder set under TAB.
    expImp_->SetFileType(eitCSV);
    expImp_->SetFieldSeparator(';');
    expImp_->SetFileType(eitCSV);
    EXPECT_EQ(expImp_->FieldSeparator(), ';');
    expImp_->SetFileType(eitTAB);
    expImp_->SetFieldSurrounder('\'');
    expImp_->SetFileType(eitCSV);
    EXPECT_EQ(expImp_->FieldSeparator(), ',');
    EXPECT_EQ(expImp_->FieldSurrounder(), '"');
}

TEST_F(ExportFile, AppendingKeepsTheOldContentReplacingDropsIt)
{
    expImp_->SetFileType(eitCSV);
    Prefill("old,row\r\n");
    Feed({{"new", "row"}});
    expImp_->WriteRecords(true);
    EXPECT_EQ(Written(), "old,row\r\nnew,row\r\n");
    Feed({{"only"}});
    // Without append, the file is truncated and holds only the new record.
    expImp_->WriteRecords(false);
    EXPECT_EQ(Written(), "only\r\n");
    // Appending to a file that is not there makes it.
    std::filesystem::remove(path_);
    Feed({{"fresh"}});
    expImp_->WriteRecords(true);
    EXPECT_EQ(Written(), "fresh\r\n");
}

TEST_F(ExportFile, PropertiesAreRefusedWhileWriting)
{
    expImp_->SetFileType(eitCSV);
    expImp_->OnWrite = [](TExpImp *sender, TStringList &fields, bool &stop) {
        fields.Clear();
        fields.Add("before");
        stop = true;
        // Changing a property during an export throws. This aborts the run before the record is
        // written, leaves the path unchanged and clears the in-progress flag.
        sender->SetFilePath("elsewhere");
    };
    try {
        expImp_->WriteRecords(false);
        FAIL() << "no error";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "ExpImp is in progress !");
    }
    EXPECT_FALSE(expImp_->InProgress());
    EXPECT_EQ(expImp_->FilePath(), path_);
    EXPECT_EQ(Written(), "");
    // Idle again: the property takes the value.
    expImp_->SetFieldNamesExists(true);
    EXPECT_TRUE(expImp_->FieldNamesExists());
}

TEST_F(ExportFile, AFailingHandlerLeavesWhatWasWrittenAndTheEventsRunInOrder)
{
    expImp_->SetFileType(eitCSV);
    std::vector<std::string> events;
    expImp_->OnBeforeActive = [&](TExpImp *) { events.push_back("before"); };
    expImp_->OnAfterActive = [&](TExpImp *) { events.push_back("after"); };
    int calls = 0;
    // The third call throws. The two earlier rows remain, OnAfterActive never runs, and the
    // in-progress flag is cleared.
    expImp_->OnWrite = [&](TExpImp *, TStringList &fields, bool &) {
        fields.Clear();
        if (++calls == 3)
            throw Exception("source failed");
        fields.Add("row" + std::to_string(calls));
    };
    EXPECT_THROW(expImp_->WriteRecords(false), Exception);
    EXPECT_EQ(Written(), "row1\r\nrow2\r\n");
    EXPECT_EQ(events, std::vector<std::string>{"before"});
    EXPECT_FALSE(expImp_->InProgress());

    calls = 0;
    // In a normal run that stops on the second call, both the before and the after events fire in
    // order.
    expImp_->OnWrite = [&](TExpImp *, TStringList &fields, bool &stop) {
        fields.Clear();
        stop = ++calls == 2;
        if (!stop)
            fields.Add("x");
    };
    events.clear();
    expImp_->WriteRecords(false);
    EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
}

TEST_F(ExportFile, AFileThatCannotBeCreatedRaisesTheFileError)
{
    expImp_->SetFileType(eitCSV);
    // The missing subdirectory is not created, so opening the file fails with EFCreateError and
    // the in-progress flag resets.
    expImp_->SetFilePath((dir_ / "missing" / "out.csv").string());
    Feed({{"x"}});
    EXPECT_THROW(expImp_->WriteRecords(false), EFCreateError);
    EXPECT_FALSE(expImp_->InProgress());
}

} // namespace
