// What the tests of the main window share: the client library's units around the program's
// tests, a main window whose log-on the test answers, walking the tree to a node as the user
// expands it, running a popup command on a node, the error boxes the scripted user saw, and a
// second client that sees on the server what the commands did. Including this header starts
// and finishes the units; a program includes it instead of skerry_units.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "QVAMain.h"
#include "app_test_server.h"
#include "gui/Application.h"
#include "gui/ScriptedDialogs.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skunits.h"
#include "vcl/Classes.h"

namespace app_test {

// The client library's units, started before the program's first test and finished after its
// last, under the application's title, as the application does around its windows.
class SkerryUnits : public ::testing::Environment {
public:
    void SetUp() override
    {
        skInit();
        SetApplicationTitle(QStringLiteral("Quvaro"));
    }
    void TearDown() override { skFinish(); }
};

// One registration per program, however many of its files include this.
inline ::testing::Environment *const skerryUnits =
    ::testing::AddGlobalTestEnvironment(new SkerryUnits);

// Runs the windows' deferred deletions (a released window goes at once).
inline void DeleteReleased()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// With QUVARO_SCREENSHOTS naming a folder (a run under a real display), Window is shown as it is
// and saved there as Name.png for the eye; otherwise nothing happens.
inline void SaveShot(QWidget &window, const QString &name)
{
    const char *folder = std::getenv("QUVARO_SCREENSHOTS");
    if (folder == nullptr)
        return;
    window.show();
    window.raise();
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    window.grab().save(QDir(QString::fromLocal8Bit(folder)).filePath(name + ".png"));
}

// The texts of the error boxes the scripted user saw.
inline std::vector<std::string> ErrorBoxes(const ScriptedDialogs &dialogs)
{
    std::vector<std::string> texts;
    for (const DialogShown &shown : dialogs.Shown())
        if (shown.kind == DialogKind::ErrorBox)
            texts.push_back(shown.text.toStdString());
    return texts;
}

// Scripted dialogs that look around before each answer.
class ProbingDialogs : public ScriptedDialogs {
public:
    explicit ProbingDialogs(std::function<void(const DialogShown &)> probe)
        : probe_(std::move(probe))
    {
    }
    DialogAnswer Answer(const DialogShown &shown) override
    {
        probe_(shown);
        return ScriptedDialogs::Answer(shown);
    }

private:
    std::function<void(const DialogShown &)> probe_;
};

// The child of Parent with Text, nil when there is none.
inline QTreeWidgetItem *Child(QTreeWidgetItem *parent, const std::string &text)
{
    for (int i = 0; parent && i < parent->childCount(); ++i)
        if (TFrmQVAMain::NodeText(parent->child(i)) == text)
            return parent->child(i);
    return nullptr;
}

// The tree of one main window, walked down to a node as the user expands it.
class TreeWalk {
public:
    explicit TreeWalk(TFrmQVAMain &main) : main_(main), tree_(main.TreeViewTavik()) {}

    QTreeWidgetItem *Protocol(int index) { return tree_->topLevelItem(index); }
    // The server node under TCP/IP (the protocol expanded when it is not yet).
    QTreeWidgetItem *Server(const std::string &entry)
    {
        QTreeWidgetItem *tcp = Protocol(1);
        if (!tcp->isExpanded())
            tree_->expandItem(tcp);
        return Child(tcp, entry);
    }
    QTreeWidgetItem *Database(const std::string &entry, const std::string &alias)
    {
        QTreeWidgetItem *server = Server(entry);
        if (server == nullptr)
            return nullptr;
        if (!server->isExpanded())
            tree_->expandItem(server);
        QTreeWidgetItem *database = Child(server, alias);
        if (database != nullptr && !database->isExpanded())
            tree_->expandItem(database);
        return database;
    }
    QTreeWidgetItem *Table(const std::string &entry, const std::string &alias,
                           const std::string &table)
    {
        return Child(Database(entry, alias), table);
    }

    // The user selects Node, opens its popup and clicks the item named Name.
    void Command(QTreeWidgetItem *node, const char *name)
    {
        tree_->setCurrentItem(node);
        main_.TreeViewTavikChange(node);
        QAction *item = main_.findChild<QAction *>(QString::fromLatin1(name));
        ASSERT_NE(item, nullptr) << name;
        ASSERT_NE(main_.MenuItemNode(item), nullptr) << name << " is on no popup of the node";
        item->trigger();
    }

    // The popup of Node as the user opens it (its "Windows" submenu rebuilt), closed again.
    QMenu *OpenPopup(QTreeWidgetItem *node)
    {
        tree_->setCurrentItem(node);
        main_.TreeViewTavikChange(node);
        QMenu *popup = main_.TreePopupMenu();
        if (popup != nullptr) {
            popup->popup(main_.mapToGlobal(QPoint(10, 10)));
            popup->close();
        }
        return popup;
    }

private:
    TFrmQVAMain &main_;
    QTreeWidget *tree_;
};

// The log-on dialog as a user answers it who knows the server's one user and its password.
inline bool KnownUser(std::string &user, std::string &password)
{
    user = kUser;
    password = kPassword;
    return true;
}

// A test with the program's main window on the screen, its log-on dialog answered by the test.
class MainWindowTest : public ::testing::Test {
protected:
    // The main window shown, the log-on dialog answered by Prompt until CloseMainWindow.
    void OpenMainWindow(TskLoginPrompt prompt = KnownUser)
    {
        savedPrompt_ = LoginPrompt;
        LoginPrompt = std::move(prompt);
        main_ = std::make_unique<TFrmQVAMain>();
        main_->show();
        walk_ = std::make_unique<TreeWalk>(*main_);
    }
    // The main window gone with every window it released, the log-on dialog as it was.
    void CloseMainWindow()
    {
        walk_.reset();
        main_.reset();
        DeleteReleased();
        LoginPrompt = savedPrompt_;
    }

    std::unique_ptr<TFrmQVAMain> main_;
    std::unique_ptr<TreeWalk> walk_;
    TskLoginPrompt savedPrompt_;
};

// A main window test whose suite shares one server: the suite's SetUpTestSuite makes it.
class ServerWindowTest : public MainWindowTest {
protected:
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    // The suite's server running again where a test stopped it, and watching no request.
    static void ServerReady()
    {
        if (!server_->Running())
            server_->Start();
        server_->ObserveRequests(nullptr);
    }

    // Counts the requests of one message the server gets from now on.
    static std::shared_ptr<std::atomic<int>> CountRequests(std::uint32_t message)
    {
        auto count = std::make_shared<std::atomic<int>>(0);
        server_->ObserveRequests([count, message](std::uint32_t msgId, sk2server::TestHooks &) {
            if (msgId == message)
                ++*count;
        });
        return count;
    }

    static inline AppTestServer *server_ = nullptr;
};

// Another login to the same server, as a second program would have: it reads what the window
// wrote and holds tables open where a test needs that.
class SecondClient {
public:
    SecondClient(const std::string &serverEntry, const std::string &alias)
    {
        static int made = 0;
        const std::string name = "Second" + std::to_string(++made);
        engine_.reset(new TskCommsEngine(nullptr));
        engine_->SetCommsEngineName(name);
        engine_->SetProtocol(ptTCPIP);
        engine_->SetServerName(serverEntry);
        engine_->SetUserName(kUser);
        session_.reset(new TskSession(nullptr));
        session_->SetCommsEngineName(name);
        session_->SetSessionName(name + "_S");
        session_->OnLogin = [](TskSession *, std::string &, std::string &password, bool &ok) {
            password = kPassword;
            ok = true;
        };
        database_.reset(new TskDatabase(nullptr));
        database_->SetSessionName(name + "_S");
        database_->SetDatabaseName(name + "_D");
        database_->SetAliasName(alias);
        table_.reset(new TskTable(nullptr));
        table_->SetSessionName(name + "_S");
        table_->SetDatabaseName(name + "_D");
    }
    ~SecondClient()
    {
        table_.reset();
        database_.reset();
        session_.reset();
        engine_.reset();
    }
    SecondClient(const SecondClient &) = delete;
    SecondClient &operator=(const SecondClient &) = delete;

    // The table opened afresh (raises what the open raises).
    TskTable &Table(const std::string &tableName)
    {
        table_->Close();
        table_->SetTableName(tableName);
        table_->Open();
        return *table_;
    }
    void CloseTable() { table_->Close(); }
    std::int32_t RecordCount(const std::string &tableName)
    {
        const std::int32_t count = Table(tableName).RecordCount();
        CloseTable();
        return count;
    }
    std::vector<std::string> TableNames()
    {
        std::vector<std::string> names;
        database_->GetTableNames(&names);
        return names;
    }
    TskDatabase &Database() { return *database_; }

private:
    TComponentPtr<TskCommsEngine> engine_;
    TComponentPtr<TskSession> session_;
    TComponentPtr<TskDatabase> database_;
    TComponentPtr<TskTable> table_;
};

} // namespace app_test
