// Table windows opened from the main window's tree against a real sk2server run in the test's
// process (inside netns-run), and a second login that reads what the window wrote.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTreeWidget>

#include "QVAMain.h"
#include "QVATable.h"
#include "app_test_server.h"
#include "app_tree_support.h"
#include "gui/DBGrids.h"
#include "gui/QtTestApplication.h"
#include "memtable/MemTable.h"
#include "skdb.h"
#include "skdbdset.h"

namespace table_window_test {

using app_test::DeleteReleased;
using app_test::ErrorBoxes;

// Another login to the same server, as a second program would have: it reads what the window
// wrote.
class SecondClient {
public:
    explicit SecondClient(const std::string &serverEntry)
    {
        engine_.reset(new TskCommsEngine(nullptr));
        engine_->SetCommsEngineName("Second");
        engine_->SetProtocol(ptTCPIP);
        engine_->SetServerName(serverEntry);
        engine_->SetUserName(kUser);
        session_.reset(new TskSession(nullptr));
        session_->SetCommsEngineName("Second");
        session_->SetSessionName("Second_S");
        session_->OnLogin = [](TskSession *, std::string &, std::string &password, bool &ok) {
            password = kPassword;
            ok = true;
        };
        database_.reset(new TskDatabase(nullptr));
        database_->SetSessionName("Second_S");
        database_->SetDatabaseName("Second_D");
        database_->SetAliasName("Demo");
        table_.reset(new TskTable(nullptr));
        table_->SetSessionName("Second_S");
        table_->SetDatabaseName("Second_D");
    }
    ~SecondClient()
    {
        table_.reset();
        database_.reset();
        session_.reset();
        engine_.reset();
    }

    // Every record's value of Field, in the table's order, read afresh.
    std::vector<std::string> Column(const std::string &tableName, const std::string &field)
    {
        Open(tableName);
        std::vector<std::string> values;
        for (table_->First(); !table_->Eof(); table_->Next())
            values.push_back(table_->FieldByName(field)->AsString());
        return values;
    }
    TskTable &Table(const std::string &tableName)
    {
        Open(tableName);
        return *table_;
    }

private:
    void Open(const std::string &tableName)
    {
        table_->Close();
        table_->SetTableName(tableName);
        table_->Open();
    }

    TComponentPtr<TskCommsEngine> engine_;
    TComponentPtr<TskSession> session_;
    TComponentPtr<TskDatabase> database_;
    TComponentPtr<TskTable> table_;
};

// A main window whose tree reaches the server's "Demo" database. A test suite starts its
// server in SetUpTestSuite with StartServer.
class TableWindowFixture : public app_test::ServerWindowTest {
protected:
    static void StartServer(const std::string &name, sk2server::DemoSize size)
    {
        serverEntry_ = name + "@127.0.0.1";
        server_ = new AppTestServer(name, size);
    }

    void SetUp() override
    {
        ServerReady();
        OpenMainWindow();
        tree_ = main_->TreeViewTavik();
    }

    void TearDown() override
    {
        CloseMainWindow();
        EXPECT_TRUE(server_->WaitUntilIdle());
    }

    static const std::string &ServerEntry() { return serverEntry_; }

    // The filter dialog's row of Field gets Kind and Text, as the user sets them in it.
    static void SetFilterRow(TFrmQVATable *window, const std::string &field, int kind,
                             const std::string &text)
    {
        TkbmMemTable *rows = window->TblFilters_();
        ASSERT_TRUE(rows->Locate("Field", Variant(field), 0)) << field;
        rows->Edit();
        rows->FieldByName("Kind")->SetAsInteger(kind);
        rows->FieldByName("Filter")->SetAsString(text);
        rows->Post();
    }

    // The "Demo" database's node, the tree expanded down to it.
    QTreeWidgetItem *Database() { return walk_->Database(serverEntry_, "Demo"); }

    QTreeWidgetItem *TableNode(const std::string &table)
    {
        return walk_->Table(serverEntry_, "Demo", table);
    }

    // The user's double-click on the node.
    void DoubleClick(QTreeWidgetItem *node)
    {
        tree_->scrollToItem(node);
        const QPoint at = tree_->visualItemRect(node).center();
        QTest::mouseClick(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(tree_->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    void KeyOnTree(QTreeWidgetItem *node, Qt::Key key, Qt::KeyboardModifiers modifiers)
    {
        tree_->setCurrentItem(node);
        QTest::keyClick(tree_, key, modifiers);
    }

    TFrmQVATable *Open(const std::string &table)
    {
        QTreeWidgetItem *node = TableNode(table);
        if (node == nullptr)
            return nullptr;
        DoubleClick(node);
        TFrmQVATable *window = TFrmQVAMain::NodeWindow(node);
        if (window != nullptr) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        }
        return window;
    }

    void Key(TDBGrid *grid, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget *target = grid->Editor() ? static_cast<QWidget *>(grid->Editor()) : grid;
        QTest::keyClick(target, key, modifiers);
    }
    void Type(TDBGrid *grid, const std::string &text)
    {
        for (char c : text) {
            QWidget *target = grid->Editor() ? static_cast<QWidget *>(grid->Editor()) : grid;
            QTest::keyClick(target, c);
        }
    }

    static inline std::string serverEntry_;
    QTreeWidget *tree_ = nullptr;
};

} // namespace table_window_test
