// The "Windows" submenu of the tree's popups and the window list against table windows opened on
// a real sk2server: the open windows listed in order, raised, minimised, restored and closed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "QVAMain.h"
#include "QVATable.h"
#include "QVAWindowList.h"
#include "app_test_server.h"
#include "app_tree_support.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "skdb.h"
#include "skunits.h"

namespace {

using app_test::DeleteReleased;
using app_test::ServerWindowTest;

constexpr const char *kServerName = "QUVWINDOWS";
const std::string kServerEntry = std::string(kServerName) + "@127.0.0.1";

// The texts of a menu's items, separators as "-".
QStringList Texts(const QMenu *menu)
{
    QStringList texts;
    for (QAction *item : menu->actions())
        texts.append(item->isSeparator() ? QStringLiteral("-") : item->text());
    return texts;
}

// One server serves the whole suite, and each test gets its own main window. TearDown waits until
// the server is idle so the next test starts from a quiet server.
class WindowsMenuTest : public ServerWindowTest {
protected:
    static void SetUpTestSuite() { server_ = new AppTestServer(kServerName, {10, 5, 10, 10}); }

    void SetUp() override { OpenMainWindow(); }

    void TearDown() override
    {
        CloseMainWindow();
        EXPECT_TRUE(server_->WaitUntilIdle());
    }

    // Opens the windows of Tables, in that order.
    std::vector<TFrmQVATable *> OpenWindows(const std::vector<std::string> &tables)
    {
        // Returns an empty list if a table node is missing, which the callers' size assertions
        // catch. Each window is exposed before the next opens, so the opening order is the order
        // the menus list.
        std::vector<TFrmQVATable *> windows;
        for (const std::string &table : tables) {
            QTreeWidgetItem *node = walk_->Table(kServerEntry, "Demo", table);
            if (node == nullptr)
                return {};
            main_->OpenTableWindow(node);
            // NodeWindow maps a tree node to its open table window.
            windows.push_back(TFrmQVAMain::NodeWindow(node));
            EXPECT_TRUE(QTest::qWaitForWindowExposed(windows.back()));
        }
        return windows;
    }

    // Ctrl+0 acts only with the main window active and its tree focused.
    void ActivateMain()
    {
        main_->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(main_.get()));
        main_->TreeViewTavik()->setFocus();
    }

    // Index 0 to 3 gives the protocol, server, database and table popups, in the same order as the
    // node levels the tests walk.
    QMenu *Popups(int i) const
    {
        QMenu *popups[] = {main_->PopupMenuProtocol(), main_->PopupMenuServer(),
                           main_->PopupMenuDatabase(), main_->PopupMenuTable()};
        return popups[i];
    }
};

TEST_F(WindowsMenuTest, WithoutTableWindowsTheSubmenuIsHiddenAndTheListNeverShows)
{
    QTreeWidgetItem *table = walk_->Table(kServerEntry, "Demo", "Orders");
    ASSERT_NE(table, nullptr);
    // The protocol node, then the server (the table's grandparent), the database (its parent) and
    // the table itself.
    QTreeWidgetItem *nodes[] = {walk_->Protocol(1), table->parent()->parent(), table->parent(),
                                table};
    ScriptedDialogs dialogs;
    for (QTreeWidgetItem *node : nodes) {
        QMenu *popup = walk_->OpenPopup(node);
        ASSERT_NE(popup, nullptr);
        QMenu *windows = TFrmQVAMain::WindowsMenu(popup);
        ASSERT_NE(windows, nullptr);
        // Streams the popup's name so a failure shows which level failed.
        EXPECT_FALSE(windows->menuAction()->isVisible()) << popup->objectName().toStdString();
        EXPECT_EQ(Texts(windows), QStringList({"Minimize all", "Restore all", "Close all",
                                               "More windows ...", "-"}));
    }
    // "More windows ..." makes the list, finds it empty and shows nothing.
    main_->findChild<QAction *>("PMTableWMoreWindows")->trigger();
    ActivateMain();
    QTest::keyClick(main_->TreeViewTavik(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(WindowsMenuTest, TheSubmenuListsTheWindowsInOrderAndActsOnThem)
{
    const std::vector<TFrmQVATable *> windows = OpenWindows({"Orders", "Customers", "Products"});
    ASSERT_EQ(windows.size(), 3u);
    QStringList captions;
    for (TFrmQVATable *window : windows)
        captions.append(window->windowTitle());

    // i picks the level: 0 is the protocol, 1 the server, 2 the database and 3 the table. Each
    // popup is opened twice so that duplicated entries would show.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Opening a popup twice lists each window once.
        QTreeWidgetItem *node = i == 0 ? walk_->Protocol(1) : nullptr;
        if (i > 0) {
            QTreeWidgetItem *table =
                app_test::Child(walk_->Database(kServerEntry, "Demo"), "Orders");
            node = i == 1 ? table->parent()->parent() : i == 2 ? table->parent() : table;
        }
        walk_->OpenPopup(node);
        QMenu *popup = walk_->OpenPopup(node);
        ASSERT_EQ(popup, Popups(i));
        QMenu *submenu = TFrmQVAMain::WindowsMenu(popup);
        EXPECT_TRUE(submenu->menuAction()->isVisible());
        // The five fixed items, then one item per window caption in opening order.
        EXPECT_EQ(Texts(submenu), QStringList({"Minimize all", "Restore all", "Close all",
                                               "More windows ...", "-"}) +
                                      captions);
    }

    // Filled by the last loop pass, which opened the table popup.
    QMenu *submenu = TFrmQVAMain::WindowsMenu(main_->PopupMenuTable());
    const auto item = [&](const char *name) {
        return main_->findChild<QAction *>(QString::fromLatin1(name));
    };
    item("PMTableWMinimizeAll")->trigger();
    for (TFrmQVATable *window : windows)
        EXPECT_TRUE(window->isMinimized());
    // A window's item restores that window alone.
    submenu->actions()[6]->trigger();
    EXPECT_FALSE(windows[1]->isMinimized());
    EXPECT_TRUE(windows[0]->isMinimized());
    item("PMTableWRestoreAll")->trigger();
    for (TFrmQVATable *window : windows)
        EXPECT_FALSE(window->isMinimized());

    // An item of a window that went meanwhile finds nothing.
    QPointer<TFrmQVATable> first(windows[0]);
    // DeleteReleased runs the pending deletion, and the null QPointer proves the window is gone
    // before its item at index 5 is triggered.
    windows[0]->close();
    DeleteReleased();
    EXPECT_TRUE(first.isNull());
    submenu->actions()[5]->trigger();

    // After Close all, no window is kept by the main form or mapped from any node.
    item("PMTableWCloseAll")->trigger();
    DeleteReleased();
    EXPECT_TRUE(main_->TableWindows().isEmpty());
    QTreeWidgetItem *demo = walk_->Database(kServerEntry, "Demo");
    for (const char *table : {"Orders", "Customers", "Products"})
        EXPECT_EQ(TFrmQVAMain::NodeWindow(app_test::Child(demo, table)), nullptr) << table;
    // Reopening rebuilds the submenu, which is hidden again now that no table window is open.
    walk_->OpenPopup(demo);
    EXPECT_FALSE(TFrmQVAMain::WindowsMenu(main_->PopupMenuDatabase())->menuAction()->isVisible());
    // The nodes open new windows.
    EXPECT_EQ(OpenWindows({"Orders"}).size(), 1u);
}

TEST_F(WindowsMenuTest, TheWindowListRestoresOrClosesTheWindowsByCaption)
{
    const std::vector<TFrmQVATable *> windows = OpenWindows({"Orders", "Customers"});
    ASSERT_EQ(windows.size(), 2u);
    // A minimised window lets the double-click show that it restores.
    windows[1]->showMinimized();
    QTreeWidgetItem *table = app_test::Child(walk_->Database(kServerEntry, "Demo"), "Orders");
    walk_->OpenPopup(table);

    // Double-clicking the second item restores and focuses its window.
    QStringList listed;
    ScriptedDialogs dialogs;
    // Runs while the window list is modal.
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto &list = dynamic_cast<TFrmQVAWindowList &>(form);
        for (int i = 0; i < list.ListBoxWindows()->count(); ++i)
            listed.append(list.ListBoxWindows()->item(i)->text());
        EXPECT_EQ(list.windowTitle(), "Window list");
        // Restore without a selection does nothing.
        list.ListBoxWindows()->clearSelection();
        QTest::mouseClick(list.BitBtnRestore(), Qt::LeftButton);
        // mrNone means the dialog is still open.
        EXPECT_EQ(list.result(), mrNone);
        QListWidgetItem *second = list.ListBoxWindows()->item(1);
        list.ListBoxWindows()->setCurrentItem(second);
        const QRect at = list.ListBoxWindows()->visualItemRect(second);
        QTest::mouseClick(list.ListBoxWindows()->viewport(), Qt::LeftButton, Qt::NoModifier,
                          at.center());
        QTest::mouseDClick(list.ListBoxWindows()->viewport(), Qt::LeftButton, Qt::NoModifier,
                           at.center());
    }));
    // Ctrl+0 in the main window.
    ActivateMain();
    QTest::keyClick(main_->TreeViewTavik(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_TRUE(dialogs.Problems().empty());
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    // The list shows the window captions in opening order.
    EXPECT_EQ(listed, QStringList({windows[0]->windowTitle(), windows[1]->windowTitle()}));
    EXPECT_FALSE(windows[1]->isMinimized());

    // "&Close" closes the selected window and takes its item off; on the last item the list
    // empties and the buttons go grey; "Done" ends the dialog.
    QPointer<TFrmQVATable> orders(windows[0]), customers(windows[1]);
    bool enabledAtEnd = true;
    int countAtEnd = -1;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto &list = dynamic_cast<TFrmQVAWindowList &>(form);
        // Row 0 each time, since closing removes the item and the next one moves up.
        // DeleteReleased completes each deletion.
        for (int i = 0; i < 2; ++i) {
            list.ListBoxWindows()->setCurrentRow(0);
            QTest::mouseClick(list.BitBtnClose(), Qt::LeftButton);
            DeleteReleased();
        }
        countAtEnd = list.ListBoxWindows()->count();
        // True if either button is still enabled.
        enabledAtEnd = list.BitBtnRestore()->isEnabled() || list.BitBtnClose()->isEnabled();
        QTest::mouseClick(list.BitBtnCancel(), Qt::LeftButton);
    }));
    // This time the list is opened through the menu item instead of Ctrl+0.
    main_->findChild<QAction *>("PMTableWMoreWindows")->trigger();
    EXPECT_TRUE(dialogs.Problems().empty());
    EXPECT_EQ(countAtEnd, 0);
    EXPECT_FALSE(enabledAtEnd);
    EXPECT_TRUE(orders.isNull());
    EXPECT_TRUE(customers.isNull());
}

} // namespace
