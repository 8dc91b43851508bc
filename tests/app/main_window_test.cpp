// The main window as it starts: three protocol roots and nothing connected, docked at the left
// edge; popups following the selected node's level; dialogs placed by CenterForm.
#include <dirent.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSignalBlocker>
#include <QTreeWidget>

#include "QVAMain.h"
#include "Utility.h"
#include "gui/QtTestApplication.h"
#include "skdb.h"
#include "skerry_units.h"
#include "skunits.h"

namespace {

// Sockets of this process (a connection, a listener or a datagram socket all count).
int OpenSockets()
{
    // Counts the links in /proc/self/fd whose target starts with "socket:"; -1 means /proc could
    // not be read, and two such results still compare equal.
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    // The "." and ".." entries and the directory handle opened here are not socket links, so they
    // never add to the count.
    while (dirent *entry = readdir(dir)) {
        char target[256];
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not null-terminate, so the target string is built from exactly n bytes;
        // the -1 leaves one spare byte in the buffer, and n <= 0 (a failed read) is skipped.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0)
            ++count;
    }
    closedir(dir);
    return count;
}

// Counts one entry per thread in /proc/self/task, skipping "." and ".."; -1 if the directory
// cannot be opened.
int ThreadCount()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// Runs the event loop for at least ms milliseconds so that pending timers fire, such as the
// popup's change delay that the 120 ms waits cover; each pass is capped at 5 ms so the timer is
// checked often.
void ProcessEventsFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(MainWindowTest, StartsWithThreeProtocolRootsAndNothingConnected)
{
    const int socketsBefore = OpenSockets();
    const int threadsBefore = ThreadCount();
    // Taken before construction: the window's engine adds one client (checked as +1 below) and
    // removes it when the window is destroyed.
    const std::int32_t clientsBefore = ClientList->Count();

    auto window = std::make_unique<TFrmQVAMain>();
    window->show();
    // 100 ms of events lets any startup work run before the counts are compared.
    ProcessEventsFor(100);

    QTreeWidget *tree = window->TreeViewTavik();
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    const char *roots[] = {"Single user", "TCP/IP", "IPX/SPX"};
    for (int i = 0; i < 3; ++i) {
        QTreeWidgetItem *root = tree->topLevelItem(i);
        EXPECT_EQ(root->text(0).toStdString(), roots[i]);
        EXPECT_TRUE(TFrmQVAMain::HasExpandButton(root)) << roots[i];
        EXPECT_EQ(root->childCount(), 0);
        EXPECT_FALSE(root->isExpanded());
        // A root carries no node data while it is unexpanded and has no children.
        EXPECT_EQ(TFrmQVAMain::NodeData(root), nullptr);
    }
    EXPECT_TRUE(tree->selectedItems().isEmpty());
    EXPECT_EQ(window->TreePopupMenu(), nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Quvaro");

    // The window's engine exists, closed, on the single-user protocol, and nothing has touched
    // the network: no socket, no transport thread.
    TskCommsEngine *global = window->CommsEngineGlobal();
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->CommsEngineName(), "CommsEngineQVA");
    EXPECT_EQ(global->Protocol(), ptSingleUser);
    EXPECT_FALSE(global->Active());
    EXPECT_EQ(ClientList->Count(), clientsBefore + 1);
    // Equal socket and thread counts show that building and showing the window neither opened a
    // socket nor started a thread.
    EXPECT_EQ(OpenSockets(), socketsBefore);
    EXPECT_EQ(ThreadCount(), threadsBefore);

    // The status bar's fixed texts.
    EXPECT_EQ(window->StatusBarPanel(0)->text().toStdString(), "Single user");
    EXPECT_EQ(window->StatusBarPanel(1)->text().toStdString(), "Local server");
    EXPECT_EQ(window->StatusBarPanel(2)->text().toStdString(), "");

    window.reset();
    EXPECT_EQ(ClientList->Count(), clientsBefore);
}

TEST(MainWindowTest, DocksAtTheLeftEdgeWithTheWorkAreasHeight)
{
    auto window = std::make_unique<TFrmQVAMain>();
    // Placed away from the left edge on purpose: once shown, the frame must move to the work
    // area's top-left corner and take its full height, while the client width stays at 200.
    window->setGeometry(300, 200, 200, 180);
    window->show();
    ProcessEventsFor(50);
    const QRect work = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    EXPECT_EQ(frame.left(), work.left());
    EXPECT_EQ(frame.top(), work.top());
    EXPECT_EQ(frame.height(), work.height());
    EXPECT_EQ(window->width(), 200);
}

TEST(MainWindowTest, PopupFollowsTheSelectedNodesLevel)
{
    auto window = std::make_unique<TFrmQVAMain>();
    QTreeWidget *tree = window->TreeViewTavik();
    QTreeWidgetItem *tcp = tree->topLevelItem(1);
    // Nodes of the lower levels as an expansion would add them.
    auto *server = new QTreeWidgetItem(tcp, QStringList("S@127.0.0.1"));
    auto *database = new QTreeWidgetItem(server, QStringList("Demo"));
    auto *table = new QTreeWidgetItem(database, QStringList("Customers"));

    const struct {
        QTreeWidgetItem *node;
        QMenu *menu;
    } cases[] = {
        {tcp, window->PopupMenuProtocol()},
        {server, window->PopupMenuServer()},
        {database, window->PopupMenuDatabase()},
        {table, window->PopupMenuTable()},
    };
    QMenu *previous = nullptr;
    for (const auto &c : cases) {
        // Selecting alone does not switch the popup; before any events run it is still the
        // previous case's menu (nullptr for the first case).
        tree->setCurrentItem(c.node);
        // The switch comes after the change delay, not at once.
        EXPECT_EQ(window->TreePopupMenu(), previous);
        ProcessEventsFor(120);
        previous = c.menu;
        EXPECT_EQ(window->TreePopupMenu(), c.menu) << c.node->text(0).toStdString();
        EXPECT_EQ(TFrmQVAMain::PopupNode(c.menu), c.node);
    }

    // Clearing the selection also takes the delay before the popup becomes nullptr.
    tree->clearSelection();
    ProcessEventsFor(120);
    EXPECT_EQ(window->TreePopupMenu(), nullptr);
    // A popup still names the node it was last attached for.
    EXPECT_EQ(TFrmQVAMain::PopupNode(window->PopupMenuTable()), table);

    // Each popup: a disabled title, its commands, and the "Windows" submenu at the end (disabled
    // while no table window is open). Items that no command stands behind are shown disabled
    // rather than doing nothing.
    const struct {
        QMenu *menu;
        QStringList items;
        QStringList disabled;
    } popups[] = {
        {window->PopupMenuProtocol(), {"Protocol", "Info", "Windows"}, {"Protocol", "Windows"}},
        {window->PopupMenuServer(), {"Server", "Info", "Windows"}, {"Server", "Windows"}},
        {window->PopupMenuDatabase(),
         {"Database", "Info", "Rename", "Remove", "Add table", "Windows"},
         {"Database", "Rename", "Remove", "Add table", "Windows"}},
        {window->PopupMenuTable(),
         {"Table", "Info", "Rename", "Empty", "Destroy", "Reindex", "Pack", "Windows"},
         {"Table", "Windows"}},
    };
    for (const auto &p : popups) {
        // Tags each failure below with the menu's object name.
        SCOPED_TRACE(p.menu->objectName().toStdString());
        QStringList texts, disabled;
        for (QAction *item : p.menu->actions()) {
            texts.append(item->text());
            if (!item->isEnabled())
                disabled.append(item->text());
        }
        EXPECT_EQ(texts, p.items);
        EXPECT_EQ(disabled, p.disabled);
        // The last action must own a submenu, the "Windows" one.
        EXPECT_NE(p.menu->actions().last()->menu(), nullptr);
    }
}

TEST(MainWindowTest, ARightClickShowsThePopupOfTheClickedNodeAtOnce)
{
    auto window = std::make_unique<TFrmQVAMain>();
    window->show();
    ProcessEventsFor(50);
    QTreeWidget *tree = window->TreeViewTavik();
    QTreeWidgetItem *tcp = tree->topLevelItem(1);
    auto *server = new QTreeWidgetItem(tcp, QStringList("S@127.0.0.1"));
    {
        // Shown open without the window's expansion (which would search the network).
        const QSignalBlocker quiet(tree);
        tcp->setExpanded(true);
    }
    // The protocol popup is made current first, so the checks below show that a right click
    // replaces it at once rather than after the delay.
    tree->setCurrentItem(tcp);
    ProcessEventsFor(120);
    ASSERT_EQ(window->TreePopupMenu(), window->PopupMenuProtocol());

    // The click selects the server node; its popup comes up, not the protocol's.
    const QPoint at = tree->visualItemRect(server).center();
    // Emitting the signal directly stands in for the right click at the centre of the server's
    // row; the checks that follow run with no event processing, so selection and popup change
    // within the emit.
    emit tree->customContextMenuRequested(at);
    EXPECT_TRUE(server->isSelected());
    EXPECT_EQ(window->TreePopupMenu(), window->PopupMenuServer());
    EXPECT_EQ(TFrmQVAMain::PopupNode(window->PopupMenuServer()), server);
    EXPECT_TRUE(window->PopupMenuServer()->isVisible());
    // Closed so the visible popup does not outlive the test.
    window->PopupMenuServer()->close();
}

TEST(MainWindowTest, CollapsingARootForgetsPopupNodesBelowIt)
{
    auto window = std::make_unique<TFrmQVAMain>();
    QTreeWidget *tree = window->TreeViewTavik();
    QTreeWidgetItem *tcp = tree->topLevelItem(1);
    auto *server = new QTreeWidgetItem(tcp, QStringList("S@127.0.0.1"));
    tree->setCurrentItem(server);
    ProcessEventsFor(120);
    ASSERT_EQ(TFrmQVAMain::PopupNode(window->PopupMenuServer()), server);

    bool allow = false;
    // allow starts false, so its becoming true is the handler's doing; the handler also empties
    // tcp, keeps its expand button and drops the server menu's node.
    window->TreeViewTavikCollapsing(tcp, allow);
    EXPECT_TRUE(allow);
    EXPECT_EQ(tcp->childCount(), 0);
    EXPECT_TRUE(TFrmQVAMain::HasExpandButton(tcp));
    EXPECT_EQ(TFrmQVAMain::PopupNode(window->PopupMenuServer()), nullptr);
}

// ---- CenterForm ----

class CenterFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Owner rectangle (100,50) 200x300: its centre is (200,200), the reference for the
        // expected positions below.
        main_ = std::make_unique<QWidget>();
        main_->setGeometry(100, 50, 200, 300);
        main_->show();
        SetApplicationMainForm(main_.get());
        // The primary screen's full geometry, not its available area, is the bound the
        // expectations use.
        screen_ = QGuiApplication::primaryScreen()->geometry().size();
    }
    // Unregistered so later tests see no main form.
    void TearDown() override { SetApplicationMainForm(nullptr); }

    std::unique_ptr<QWidget> main_;
    QSize screen_;
};

TEST_F(CenterFormTest, PlacesFormsOverTheirOwnerAndKeepsThemOnTheScreen)
{
    // Worked cases: owner 100+200 gives centre x 200, form 100 wide gives left 150; height 80
    // gives top 200-40 = 160. Widths 201 and 101 halve to 100 and 50, giving the same 150. A
    // 400-wide form over centre 50 would start at -150 and is moved to 0. A 300-wide form over
    // centre W-50 would end at W+100, so it is moved to W-300.
    struct Case {
        const char *what;
        int ownerLeft, ownerWidth, formWidth, formHeight;
        int expectLeft, expectTop;
    };
    // Owner at top 50, height 300: its centre is at 200 vertically.
    const Case cases[] = {
        {"centred over the owner", 100, 200, 100, 80, 100 + 100 - 50, 50 + 150 - 40},
        {"odd sizes halve toward zero", 100, 201, 101, 81, 100 + 100 - 50, 50 + 150 - 40},
        {"left of the screen goes to 0", 0, 100, 400, 80, 0, 50 + 150 - 40},
        {"past the right edge ends on it", screen_.width() - 100, 100, 300, 80,
         screen_.width() - 300, 50 + 150 - 40},
    };
    for (const Case &c : cases) {
        // Top and height stay at 50 and 300, so every case expects a top of 160.
        main_->setGeometry(c.ownerLeft, 50, c.ownerWidth, 300);
        // A fresh dialog each pass, owned by main_ and destroyed at the end of the iteration.
        QDialog form(main_.get());
        form.resize(c.formWidth, c.formHeight);
        CenterForm(&form);
        EXPECT_EQ(form.pos(), QPoint(c.expectLeft, c.expectTop)) << c.what;
    }
}

TEST_F(CenterFormTest, TallFormsStayOnTheScreenVertically)
{
    QDialog form(main_.get());
    // Centred, the top would be 200 - (H+40)/2, which is negative, so it is moved to 0.
    form.resize(100, screen_.height() + 40);
    CenterForm(&form);
    EXPECT_EQ(form.pos().y(), 0);

    // The owner's centre is H-15; a 200-high form centred there ends at H+85, so it moves up to
    // H-200.
    main_->setGeometry(100, screen_.height() - 20, 200, 10);
    QDialog low(main_.get());
    low.resize(100, 200);
    CenterForm(&low);
    EXPECT_EQ(low.pos().y(), screen_.height() - 200);
}

TEST_F(CenterFormTest, WithoutOwnerTheMainFormIsTheReference)
{
    // A null form must simply return.
    CenterForm(nullptr); // nothing to place, nothing to fail

    QDialog form; // no owner; nothing is active on the offscreen platform
    form.resize(60, 40);
    CenterForm(&form);
    // The expectation holds only while no window is active, so it is checked only then: main form
    // centre (200,200) minus half of 60x40 gives (170,180).
    if (QApplication::activeWindow() == nullptr) {
        EXPECT_EQ(form.pos(), QPoint(100 + 100 - 30, 50 + 150 - 20));
    }

    // Neither owner nor main form: the screen.
    SetApplicationMainForm(nullptr);
    if (QApplication::activeWindow() == nullptr) {
        CenterForm(&form);
        // Screen centre minus half the form, with integer halves: on 1920x1080 that is (930,520).
        EXPECT_EQ(form.pos(), QPoint(screen_.width() / 2 - 30, screen_.height() / 2 - 20));
    }
}

} // namespace
