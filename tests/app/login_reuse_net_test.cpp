// The commands that open connections of their own to a server the tree is logged in to (server
// information, the database information window's two reports, the table information window's
// report) log them in as the tree did: the log-on dialog, counted where the dialog seam shows
// it, comes up only when the server refuses that login, once per command, and never for a
// server that checks no password.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "QVADatabaseInfo.h"
#include "QVAMain.h"
#include "QVAServerInfo.h"
#include "QVATableInfo.h"
#include "app_test_server.h"
#include "app_tree_support.h"
#include "gui/Dialogs.h"
#include "gui/QtTestApplication.h"
#include "report/ReportPreview.h"
#include "sk2ui.h"
#include "skdb.h"
#include "sklogdlg.h"

namespace {

using app_test::ServerWindowTest;

constexpr const char *kServerName = "QUVLOGON";
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";

// The user at the screen: types the server's one user and password into every log-on dialog,
// says Yes to the time-consuming report's question, closes every preview, and on an
// information window does what the command under test needs.
class ScreenUser : public TDialogAnswerer {
public:
    ScreenUser() : previous_(SetDialogAnswerer(this)) {}
    ~ScreenUser() override { SetDialogAnswerer(previous_); }
    ScreenUser(const ScreenUser &) = delete;
    ScreenUser &operator=(const ScreenUser &) = delete;

    std::function<void(QDialog &)> onInfoWindow;
    int logOns = 0;
    int previews = 0;
    int others = 0;

    DialogAnswer Answer(const DialogShown &shown) override
    {
        if (dynamic_cast<TSKLoginDialog *>(shown.form) != nullptr) {
            ++logOns;
            return DialogAnswer::WithForm([](QDialog &form) {
                auto &dialog = static_cast<TSKLoginDialog &>(form);
                dialog.edtUserName->setText(QString::fromLatin1(kUser));
                dialog.edtPassword->setText(QString::fromLatin1(kPassword));
                dialog.btnOK->click();
            });
        }
        if (dynamic_cast<TfrPreviewForm *>(shown.form) != nullptr) {
            ++previews;
            return DialogAnswer::Result(mrCancel);
        }
        if (shown.form != nullptr && onInfoWindow)
            return DialogAnswer::WithForm(onInfoWindow, mrOk);
        if (shown.kind == DialogKind::Message && shown.buttons.Contains(mbYes))
            return DialogAnswer::Result(mrYes);
        ++others;
        return DialogAnswer::Result(MessageDlgEscapeResult(shown.buttons));
    }

private:
    TDialogAnswerer *previous_;
};

// The commands under test, each with what shows that it did its work.
enum class Command { ServerInfo, DatabaseReport, DatabaseAndTablesReport, TableReport };

const Command kCommands[] = {Command::ServerInfo, Command::DatabaseReport,
                             Command::DatabaseAndTablesReport, Command::TableReport};

const char *NameOf(Command command)
{
    switch (command) {
    case Command::ServerInfo:
        return "server info";
    case Command::DatabaseReport:
        return "database report";
    case Command::DatabaseAndTablesReport:
        return "database + table report";
    case Command::TableReport:
        return "table report";
    }
    return "";
}

class LoginReuseTest : public ServerWindowTest {
protected:
    static void SetUpTestSuite() { server_ = new AppTestServer(kServerName, {6, 4, 5, 3}); }

    void SetUp() override
    {
        ServerReady();
        // The library's own log-on dialog, shown through the dialog seam.
        savedMessages_ = MessagePrompt;
        savedServerPrompt_ = ServerPrompt;
        savedBeep_ = LoginBeep;
        const TskLoginPrompt original = LoginPrompt;
        InstallSkerryDialogs();
        OpenMainWindow(LoginPrompt);
        // CloseMainWindow puts this one back.
        savedPrompt_ = original;
    }
    void TearDown() override
    {
        CloseMainWindow();
        MessagePrompt = savedMessages_;
        ServerPrompt = savedServerPrompt_;
        LoginBeep = savedBeep_;
        server_->RefuseLogins(0);
        EXPECT_TRUE(server_->WaitUntilIdle());
    }

    // Runs Command as the user does; True when it did its work (the server information shows
    // the server ready, a report reaches its preview).
    bool Run(Command command, ScreenUser &user)
    {
        QString status;
        user.previews = 0;
        switch (command) {
        case Command::ServerInfo:
            user.onInfoWindow = [&status](QDialog &form) {
                status = dynamic_cast<TFrmQVAServerInfo &>(form).LabelStatus()->text();
            };
            walk_->Command(walk_->Server(kServerEntry), "PMServerInfo");
            return status == "Server activated and ready";
        case Command::DatabaseReport:
        case Command::DatabaseAndTablesReport:
            user.onInfoWindow = [command](QDialog &form) {
                auto &info = dynamic_cast<TFrmQVADatabaseInfo &>(form);
                (command == Command::DatabaseReport ? info.BitBtnDBReport()
                                                    : info.BitBtnDBTableReport())
                    ->click();
            };
            walk_->Command(walk_->Database(kServerEntry, "Demo"), "PMDatabaseInfo");
            return user.previews == 1;
        case Command::TableReport:
            user.onInfoWindow = [](QDialog &form) {
                dynamic_cast<TFrmQVATableInfo &>(form).BitBtnTableReport()->click();
            };
            walk_->Command(walk_->Table(kServerEntry, "Demo", "Orders"), "PMTableInfo");
            return user.previews == 1;
        }
        return false;
    }

    // The tree expanded down to the Demo database's tables: logged in to the server.
    void LogTreeIn(ScreenUser &user)
    {
        ASSERT_NE(walk_->Table(kServerEntry, "Demo", "Orders"), nullptr);
        user.onInfoWindow = nullptr;
    }

private:
    TskMessagePrompt savedMessages_;
    TskServerPrompt savedServerPrompt_;
    std::function<void()> savedBeep_;
};

TEST_F(LoginReuseTest, ACommandLogsInAsTheTreeDidAndAsksOnlyWhenThatIsRefused)
{
    ScreenUser user;
    LogTreeIn(user);
    EXPECT_EQ(user.logOns, 1) << "the tree's own log-on";

    for (Command command : kCommands) {
        SCOPED_TRACE(NameOf(command));
        user.logOns = 0;
        EXPECT_TRUE(Run(command, user));
        EXPECT_EQ(user.logOns, 0);

        // The server no longer takes the tree's password: asked once, and what the user types
        // serves every further connection of the command.
        user.logOns = 0;
        server_->RefuseLogins(1);
        EXPECT_TRUE(Run(command, user));
        EXPECT_EQ(user.logOns, 1);
        server_->RefuseLogins(0);
    }
    EXPECT_EQ(user.others, 0);
}

TEST_F(LoginReuseTest, TheKeptPasswordGoesWithTheTreesLogin)
{
    ScreenUser user;
    LogTreeIn(user);
    QTreeWidgetItem *server = walk_->Server(kServerEntry);
    auto *session = dynamic_cast<TskSession *>(TFrmQVAMain::NodeData(server));
    ASSERT_NE(session, nullptr);
    TskBaseClient *client = session->Client();
    EXPECT_EQ(client->LoginCredentials().Password(), kPassword);

    // Collapsed, the server node is logged off, and the information window logs in afresh.
    main_->TreeViewTavik()->collapseItem(server);
    EXPECT_EQ(TFrmQVAMain::NodeData(server), nullptr);
    user.logOns = 0;
    EXPECT_TRUE(Run(Command::ServerInfo, user));
    EXPECT_EQ(user.logOns, 1);
}

class NoLoginServerTest : public LoginReuseTest {
protected:
    static void SetUpTestSuite()
    {
        server_ = new AppTestServer(kServerName, {6, 4, 5, 3});
        server_->Stop();
        server_->SetNoLogin(true);
        server_->Start();
    }
};

TEST_F(NoLoginServerTest, NothingAsksForAPassword)
{
    ScreenUser user;
    LogTreeIn(user);
    for (Command command : kCommands) {
        SCOPED_TRACE(NameOf(command));
        EXPECT_TRUE(Run(command, user));
    }
    EXPECT_EQ(user.logOns, 0);
    EXPECT_EQ(user.others, 0);
}

} // namespace
