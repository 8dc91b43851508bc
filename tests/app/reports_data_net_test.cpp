// The three reports of the reports data module against a real sk2server with the sample
// database: each reads over connections of its own, fills the in-memory tables, prints its
// layout and leaves no login behind, also when an alias vanishes half-way. With
// QUVARO_REPORT_OUTPUT set, each report is saved there as a PDF file from its preview.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QDir>

#include "QVAReportsData.h"
#include "app_test_server.h"
#include "gui/Application.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "gui/report_fixture.h"
#include "report/ReportPreview.h"
#include "skdb.h"
#include "skerry_units.h"

namespace {

using report_test::AllTexts;

constexpr const char *kServerName = "QUVREPORT";
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";
constexpr std::uint8_t kTcpIp = 1;

class ReportsDataNet : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new AppTestServer(kServerName, {12, 8, 20, 30}, {"Empty"});
        // A copy of the sample that a test takes away half-way through a report.
        std::filesystem::copy(server_->Root() + "/Demo", server_->Root() + "/Doomed",
                              std::filesystem::copy_options::recursive);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        SetApplicationTitle(QStringLiteral("Quvaro"));
        clientsBefore_ = ClientList->Count();
        savedPrompt_ = LoginPrompt;
        LoginPrompt = [this](std::string &user, std::string &password) {
            ++prompts_;
            user = kUser;
            password = kPassword;
            return true;
        };
        module_.reset(new TDMReports(nullptr));
    }

    void TearDown() override
    {
        module_.reset();
        LoginPrompt = savedPrompt_;
        EXPECT_EQ(ClientList->Count(), clientsBefore_);
        EXPECT_TRUE(server_->WaitUntilIdle());
    }

    // Answers the preview: keeps its texts, saves it for the eye when asked to, and notes the
    // cursor it was shown under.
    void ExpectPreview(const char *name)
    {
        dialogs_.Then(DialogAnswer::WithForm([this, name](QDialog &form) {
            auto &preview = dynamic_cast<TfrPreviewForm &>(form);
            cursorAtPreview_ = ScreenCursor();
            texts_ = AllTexts(module_->frReport1->PreparedReport());
            pages_ = preview.PageCount();
            if (const char *out = std::getenv("QUVARO_REPORT_OUTPUT"))
                preview.SaveTo(QDir(out).filePath(QString::fromLatin1(name) + ".pdf"), 1);
        }));
    }

    static AppTestServer *server_;
    TComponentPtr<TDMReports> module_;
    ScriptedDialogs dialogs_;
    std::int32_t clientsBefore_ = 0;
    TskLoginPrompt savedPrompt_;
    int prompts_ = 0;
    TCursor cursorAtPreview_ = crHourGlass;
    QStringList texts_;
    int pages_ = 0;
};

AppTestServer *ReportsDataNet::server_ = nullptr;

TEST_F(ReportsDataNet, DatabaseReportListsTheTablesOfTheAlias)
{
    ExpectPreview("database-report");
    SetScreenCursor(crHourGlass);
    module_->DatabaseReport(kTcpIp, kServerEntry, "Demo");
    SetScreenCursor(crDefault);
    ASSERT_TRUE(dialogs_.Problems().empty());
    // The caller's hourglass is gone while the user reads the preview.
    EXPECT_EQ(cursorAtPreview_, crDefault);
    EXPECT_EQ(prompts_, 1);
    EXPECT_TRUE(texts_.contains("Demo  on  " + QString::fromStdString(kServerEntry)));
    EXPECT_TRUE(texts_.contains("TCP/IP"));
    for (const char *table : {"Customers", "Events", "Orders", "Products"})
        EXPECT_TRUE(texts_.contains(table)) << table;
    EXPECT_TRUE(texts_.contains("4 table(s)"));
    // Only the names: the database report opens no table.
    TkbmMemTable *tables = module_->MemTables_;
    tables->First();
    EXPECT_EQ(tables->FieldByName("Table")->AsString(), "Customers");
    EXPECT_TRUE(tables->FieldByName("NumFields")->IsNull());
}

TEST_F(ReportsDataNet, DatabaseWithoutTablesHasAnEmptyList)
{
    ExpectPreview("empty-database-report");
    module_->DatabaseAndTablesReport(kTcpIp, kServerEntry, "Empty");
    ASSERT_TRUE(dialogs_.Problems().empty());
    EXPECT_EQ(prompts_, 1);
    TkbmMemTable *db = module_->MemDatabases_;
    db->First();
    EXPECT_EQ(db->FieldByName("NumTables")->AsInteger(), 0);
    EXPECT_EQ(db->FieldByName("Tables")->AsString(), "");
    EXPECT_EQ(module_->MemTables_->RecordCount(), 0);
    EXPECT_TRUE(texts_.contains("Empty"));
    EXPECT_TRUE(texts_.contains("0 table(s) with 0 fields, 0 indexes and 0 files in all"));
}

TEST_F(ReportsDataNet, DatabaseAndTablesReportDescribesEveryTable)
{
    ExpectPreview("database-and-tables-report");
    module_->DatabaseAndTablesReport(kTcpIp, kServerEntry, "Demo");
    ASSERT_TRUE(dialogs_.Problems().empty());
    // One login for the database, one for each table; the password typed for the first serves
    // the others.
    EXPECT_EQ(prompts_, 1);
    for (const char *text : {"Table  Customers", "Table  Products", "ByCountryCity",
                             "Country\nCity", "CreditLimit", "BLB"})
        EXPECT_TRUE(texts_.contains(text)) << text;
    EXPECT_TRUE(std::any_of(texts_.begin(), texts_.end(),
                            [](const QString &t) { return t.startsWith("4 table(s) with "); }));
    EXPECT_GE(pages_, 2);
}

TEST_F(ReportsDataNet, TableReportDescribesOneTable)
{
    ExpectPreview("table-report");
    module_->TableReport(kTcpIp, kServerEntry, "Demo", "Products");
    ASSERT_TRUE(dialogs_.Problems().empty());
    EXPECT_EQ(prompts_, 1);
    for (const char *text :
         {"Products", "ByCategoryPrice", "Category\nPrice", "Picture", "BLOB Graphic", "4096"})
        EXPECT_TRUE(texts_.contains(text)) << text;
    EXPECT_FALSE(texts_.contains("Customers"));
}

TEST_F(ReportsDataNet, AliasThatVanishesHalfWayLeavesNoLoginBehind)
{
    const std::size_t connectionsBefore = server_->Connections();
    // The database is read; the alias goes away just before the first table's login.
    module_->OnTablesRead = [](std::size_t done, std::size_t) {
        if (done == 0)
            std::filesystem::remove_all(server_->Root() + "/Doomed");
    };
    EXPECT_THROW(module_->DatabaseAndTablesReport(kTcpIp, kServerEntry, "Doomed"), EDatabaseError);
    EXPECT_EQ(prompts_, 1);
    EXPECT_TRUE(dialogs_.Shown().empty()); // no preview
    EXPECT_EQ(ClientList->Count(), clientsBefore_);
    EXPECT_TRUE(server_->WaitUntilIdle());
    EXPECT_EQ(server_->Connections(), connectionsBefore);
}

TEST_F(ReportsDataNet, UnknownTableFailsWithTheServersErrorAndFreesItsConnection)
{
    EXPECT_THROW(module_->TableReport(kTcpIp, kServerEntry, "Demo", "NoSuchTable"), EDatabaseError);
    EXPECT_TRUE(dialogs_.Shown().empty());
}

} // namespace
