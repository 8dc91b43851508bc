// The main window and its tree: expanding a node asks the servers for its children (servers of a
// protocol, aliases of a server, tables of a database); collapsing it frees every client object
// below it. Nothing is cached: each expansion asks again.
#include "QVAMain.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>

#include "QVATable.h"
#include "Utility.h"
#include "gui/AnsiText.h"
#include "gui/Application.h"
#include "gui/WaitCursor.h"
#include "skdb.h"
#include "skdbdset.h"
#include "skllexcp.h"
#include "sklllgcy.h"
#include "ui_QVAMain.h"
#include "vcl/Classes.h"
#include "win/CodePage.h"

TFrmQVAMain *FrmQVAMain = nullptr;

namespace {

// Where a node keeps its client object and its name in the system's code page (a name from a
// server need not survive a round trip through QString).
constexpr int kNodeDataRole = Qt::UserRole;
constexpr int kNodeTextRole = Qt::UserRole + 1;
// Where a table node keeps its open window (a guarded pointer: it empties when the window goes).
constexpr int kNodeWindowRole = Qt::UserRole + 2;
// Where a popup menu keeps the node it was last attached for.
constexpr const char *kPopupTag = "Tag";

// Delay between a selection change and the popup switch.
constexpr int kChangeDelayMs = 50;

QIcon LevelImage(int level)
{
    static const QStyle::StandardPixmap images[] = {
        QStyle::SP_DriveNetIcon, // protocol
        QStyle::SP_ComputerIcon, // server
        QStyle::SP_DriveHDIcon,  // database
        QStyle::SP_FileIcon,     // table
    };
    if (level < 0 || level > 3)
        return {};
    return QApplication::style()->standardIcon(images[level]);
}

// A protocol this machine lacks (IPX/SPX on Linux) would answer a search with no server at all;
// the user is told instead that it cannot run.
void CheckProtocolInstalled(TskProtocolType protocol)
{
    TskComponentPtr<TskLegacyTransport> probe(new TskLegacyTransport(nullptr));
    probe->SetProtocol(protocol);
    if (!probe->Supported())
        RaiseTableError<EskCommsException>(SK_GENERAL_STRINGS, 291, {probe->GetProtocolName()});
}

} // namespace

TFrmQVAMain::TFrmQVAMain(QWidget *parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::TFrmQVAMain>())
{
    ui_->setupUi(this);
    // A narrow tool window: system menu and minimize, never maximized.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    // The client objects of the window and of its tree all have this owner, so they die with
    // the window at the latest, the most recently made first.
    componentOwner_ = new TComponent(nullptr);
    try {
        commsEngineGlobal_ = new TskCommsEngine(componentOwner_);
        commsEngineGlobal_->SetName("CommsEngineGlobal");
        commsEngineGlobal_->SetCommsEngineName("CommsEngineQVA");
    } catch (...) {
        // No window without its engine (its name is taken while another main window lives).
        componentOwner_->Free();
        throw;
    }

    // Three panels of fixed texts: decoration, nothing writes to them.
    static const struct {
        const char *text;
        int width;
    } panels[] = {{"Single user", 60}, {"Local server", 70}, {"", 50}};
    for (int i = 0; i < 3; ++i) {
        auto *label = new QLabel(QString::fromLatin1(panels[i].text), ui_->StatusBar);
        // At least the panel's width, and wide enough for its text in the font in use.
        const int textWidth =
            label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->frameWidth() + 6;
        label->setMinimumWidth(std::max(panels[i].width, textWidth));
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        ui_->StatusBar->addWidget(label, i == 2 ? 1 : 0);
        statusPanels_[i] = label;
    }

    CreatePopupMenus();

    changeTimer_ = new QTimer(this);
    changeTimer_->setSingleShot(true);
    changeTimer_->setInterval(kChangeDelayMs);
    connect(changeTimer_, &QTimer::timeout, this, [this] {
        try {
            const auto selected = ui_->TreeViewTavik->selectedItems();
            TreeViewTavikChange(selected.isEmpty() ? nullptr : selected.first());
        } catch (...) {
            HandleException();
        }
    });

    QTreeWidget *tree = ui_->TreeViewTavik;
    // Long names (a server with its address) scroll sideways instead of being cut short; the
    // column still fills the tree's width so that a selected row is marked across it.
    tree->header()->setStretchLastSection(false);
    tree->viewport()->installEventFilter(this);
    tree->installEventFilter(this);
    connect(tree, &QTreeWidget::itemExpanded, this, &TFrmQVAMain::ItemExpanded);
    connect(tree, &QTreeWidget::itemCollapsed, this, &TFrmQVAMain::ItemCollapsed);
    connect(tree, &QTreeWidget::itemSelectionChanged, this, &TFrmQVAMain::SelectionChanged);
    connect(tree, &QWidget::customContextMenuRequested, this, &TFrmQVAMain::ContextMenuRequested);
    setFocusProxy(tree);

    FormCreate();
}

TFrmQVAMain::~TFrmQVAMain()
{
    // The table windows first: their tables close while their databases and sessions exist.
    for (const QPointer<TFrmQVATable> &window : tableWindows_)
        delete window.data();
    tableWindows_.clear();
    FormDestroy();
    // The owned client objects go now, the run-time ones (servers, databases) before the
    // window's own engine: every open server chain is closed while its transport exists.
    TComponent *owner = componentOwner_;
    componentOwner_ = nullptr;
    commsEngineGlobal_ = nullptr;
    try {
        owner->Free();
    } catch (...) {
        // A server that refuses a log-off at exit cannot be told anything more.
    }
    if (FrmQVAMain == this)
        FrmQVAMain = nullptr;
}

QTreeWidget *TFrmQVAMain::TreeViewTavik() const
{
    return ui_->TreeViewTavik;
}

QLabel *TFrmQVAMain::StatusBarPanel(int index) const
{
    return index >= 0 && index < 3 ? statusPanels_[index] : nullptr;
}

void TFrmQVAMain::FormCreate()
{
    QTreeWidget *tree = ui_->TreeViewTavik;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *root = tree->topLevelItem(i);
        root->setData(0, kNodeTextRole, QByteArray(QStringToAnsi(root->text(0)).c_str()));
        root->setIcon(0, LevelImage(nlProtocol));
        SetHasChildren(root, true);
    }
    AlignLeft();
}

void TFrmQVAMain::FormDestroy()
{
    // Only the items go: no collapse handler runs; the client objects are freed by their owner.
    changeTimer_->stop();
    for (QMenu *menu : {popupMenuProtocol_, popupMenuServer_, popupMenuDatabase_, popupMenuTable_})
        menu->setProperty(kPopupTag, QVariant());
    treeChanging_ = true;
    ui_->TreeViewTavik->clear();
    treeChanging_ = false;
}

void TFrmQVAMain::CreatePopupMenus()
{
    popupMenuProtocol_ = new QMenu(this);
    popupMenuProtocol_->setObjectName("PopupMenuProtocol");
    popupMenuProtocol_->addAction(ui_->PMProtocolProtocol);

    popupMenuServer_ = new QMenu(this);
    popupMenuServer_->setObjectName("PopupMenuServer");
    popupMenuServer_->addAction(ui_->PMServerServer);

    // Rename, Remove and Add table carry no action.
    popupMenuDatabase_ = new QMenu(this);
    popupMenuDatabase_->setObjectName("PopupMenuDatabase");
    popupMenuDatabase_->addAction(ui_->PMDatabaseDatabase);
    popupMenuDatabase_->addAction(ui_->PMDatabaseRename);
    popupMenuDatabase_->addAction(ui_->PMDatabaseDestroy);
    popupMenuDatabase_->addAction(ui_->PMDatabaseAddTable);

    popupMenuTable_ = new QMenu(this);
    popupMenuTable_->setObjectName("PopupMenuTable");
    popupMenuTable_->addAction(ui_->PMTableTable);
}

void TFrmQVAMain::AlignLeft()
{
    QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (s == nullptr)
        return;
    const QRect work = s->availableGeometry();
    // The frame is known once the window is shown; before that it counts as none.
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    const int frameLeft = client.left() - frame.left();
    const int frameTop = client.top() - frame.top();
    const int frameHeight = frame.height() - client.height();
    setGeometry(work.left() + frameLeft, work.top() + frameTop, width(),
                std::max(minimumHeight(), work.height() - frameHeight));
}

void TFrmQVAMain::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!aligned_ && !event->spontaneous()) {
        aligned_ = true;
        // Now with the frame the window manager gave it.
        QTimer::singleShot(0, this, [this] { AlignLeft(); });
    }
}

void TFrmQVAMain::FitColumn()
{
    QTreeWidget *tree = ui_->TreeViewTavik;
    tree->resizeColumnToContents(0);
    if (tree->columnWidth(0) < tree->viewport()->width())
        tree->setColumnWidth(0, tree->viewport()->width());
}

bool TFrmQVAMain::eventFilter(QObject *watched, QEvent *event)
{
    QTreeWidget *tree = ui_->TreeViewTavik;
    if (event->type() == QEvent::Resize && watched == tree->viewport())
        QTimer::singleShot(0, this, [this] { FitColumn(); });
    if (event->type() == QEvent::MouseButtonDblClick && watched == tree->viewport()) {
        // The press before it has selected the node; the tree's own double-click follows.
        try {
            TreeViewTavikClick();
        } catch (...) {
            HandleException();
        }
    }
    if (event->type() == QEvent::KeyPress && watched == tree) {
        auto *keyEvent = static_cast<QKeyEvent *>(event);
        TKeyCode key = VirtualKeyOf(*keyEvent);
        try {
            TreeViewTavikKeyUp(key, ShiftStateOf(keyEvent->modifiers()));
        } catch (...) {
            HandleException();
            key = 0;
        }
        if (key == 0)
            return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- Nodes ----

int TFrmQVAMain::NodeLevel(const QTreeWidgetItem *node)
{
    int level = 0;
    for (const QTreeWidgetItem *p = node ? node->parent() : nullptr; p; p = p->parent())
        ++level;
    return level;
}

std::string TFrmQVAMain::NodeText(const QTreeWidgetItem *node)
{
    if (node == nullptr)
        return {};
    QVariant stored = node->data(0, kNodeTextRole);
    if (stored.isValid())
        return stored.toByteArray().toStdString();
    return QStringToAnsi(node->text(0));
}

TComponent *TFrmQVAMain::NodeData(const QTreeWidgetItem *node)
{
    if (node == nullptr)
        return nullptr;
    return reinterpret_cast<TComponent *>(node->data(0, kNodeDataRole).value<quintptr>());
}

void TFrmQVAMain::SetNodeData(QTreeWidgetItem *node, TComponent *data)
{
    if (data == nullptr)
        node->setData(0, kNodeDataRole, QVariant());
    else
        node->setData(0, kNodeDataRole, QVariant::fromValue(reinterpret_cast<quintptr>(data)));
}

TFrmQVATable *TFrmQVAMain::NodeWindow(const QTreeWidgetItem *node)
{
    if (node == nullptr)
        return nullptr;
    return node->data(0, kNodeWindowRole).value<QPointer<TFrmQVATable>>().data();
}

void TFrmQVAMain::SetNodeWindow(QTreeWidgetItem *node, TFrmQVATable *window)
{
    if (window == nullptr)
        node->setData(0, kNodeWindowRole, QVariant());
    else
        node->setData(0, kNodeWindowRole, QVariant::fromValue(QPointer<TFrmQVATable>(window)));
}

QList<TFrmQVATable *> TFrmQVAMain::TableWindows() const
{
    QList<TFrmQVATable *> windows;
    for (const QPointer<TFrmQVATable> &window : tableWindows_)
        if (window)
            windows.append(window.data());
    return windows;
}

bool TFrmQVAMain::HasExpandButton(const QTreeWidgetItem *node)
{
    return node && (node->childCount() > 0 ||
                    node->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator);
}

void TFrmQVAMain::SetHasChildren(QTreeWidgetItem *node, bool value)
{
    node->setChildIndicatorPolicy(value ? QTreeWidgetItem::ShowIndicator
                                        : QTreeWidgetItem::DontShowIndicator);
}

QTreeWidgetItem *TFrmQVAMain::AddChild(QTreeWidgetItem *parent, const std::string &text, int level,
                                       bool expandButton)
{
    auto *child = new QTreeWidgetItem(parent);
    child->setText(0, QStringFromAnsi(text));
    child->setData(0, kNodeTextRole, QByteArray(text.data(), static_cast<int>(text.size())));
    child->setIcon(0, LevelImage(level));
    SetHasChildren(child, expandButton);
    return child;
}

QTreeWidgetItem *TFrmQVAMain::PopupNode(const QMenu *menu)
{
    if (menu == nullptr)
        return nullptr;
    return reinterpret_cast<QTreeWidgetItem *>(menu->property(kPopupTag).value<quintptr>());
}

// ---- Expanding ----

void TFrmQVAMain::TreeViewTavikExpanding(QTreeWidgetItem *node, bool &allowExpansion)
{
    try {
        switch (NodeLevel(node)) {
        case nlProtocol:
            ExpandProtocolNode(node, allowExpansion);
            break;
        case nlServer:
            ExpandServerNode(node, allowExpansion);
            break;
        case nlDatabase:
            ExpandDatabaseNode(node, allowExpansion);
            break;
        default:
            allowExpansion = false;
            return;
        }
        // One level, case-sensitive, in the user's locale.
        QList<QTreeWidgetItem *> children = node->takeChildren();
        std::stable_sort(children.begin(), children.end(),
                         [](const QTreeWidgetItem *a, const QTreeWidgetItem *b) {
                             return AnsiCompareStr(NodeText(a), NodeText(b)) < 0;
                         });
        node->addChildren(children);
    } catch (...) {
        allowExpansion = false;
        SetHasChildren(node, false);
        throw;
    }
}

void TFrmQVAMain::ExpandProtocolNode(QTreeWidgetItem *node, bool &allowExpansion)
{
    TWaitCursor wait;
    std::vector<std::string> names;
    QTreeWidget *tree = ui_->TreeViewTavik;
    try {
        if (commsEngineGlobal_->Active())
            commsEngineGlobal_->Close();
        // A root's position is its protocol.
        commsEngineGlobal_->SetProtocol(
            static_cast<TskProtocolType>(tree->indexOfTopLevelItem(node)));
        // Opening does not connect; the names come from a broadcast on that protocol.
        commsEngineGlobal_->Open();
        CheckProtocolInstalled(commsEngineGlobal_->Protocol());
        commsEngineGlobal_->GetServerNames(&names);
        for (const std::string &name : names)
            AddChild(node, name, nlServer, true);
        allowExpansion = true;
    } catch (...) {
        qDeleteAll(node->takeChildren());
        SetHasChildren(node, false);
        std::exception_ptr ignored;
        RunStep(ignored, [this] { commsEngineGlobal_->Close(); });
        throw;
    }
}

void TFrmQVAMain::ExpandServerNode(QTreeWidgetItem *node, bool &allowExpansion)
{
    TWaitCursor wait;
    std::vector<std::string> aliases;
    QTreeWidgetItem *protocolNode = node->parent();
    // Unique in the process: the same server under two protocols gets two names.
    const std::string chainName = NodeText(protocolNode) + NodeText(node);
    TskCommsEngine *engine = nullptr;
    TskSession *session = nullptr;
    try {
        engine = new TskCommsEngine(componentOwner_);
        engine->SetIsDefault(false);
        engine->SetProtocol(
            static_cast<TskProtocolType>(ui_->TreeViewTavik->indexOfTopLevelItem(protocolNode)));
        engine->SetServerName(NodeText(node));
        engine->SetCommsEngineName(chainName);

        session = new TskSession(componentOwner_);
        session->SetIsDefault(false);
        session->SetSessionName(chainName);
        session->SetCommsEngineName(engine->CommsEngineName());
        session->SetTag(reinterpret_cast<std::intptr_t>(engine));

        // Opening the session connects and logs in, through the log-on dialog.
        engine->Open();
        session->Open();
        // A refused list is a failure to report, not a server without databases.
        Check(session->GetAliasNamesEx(&aliases, true));
        for (const std::string &alias : aliases)
            AddChild(node, alias, nlDatabase, true);
        SetNodeData(node, session);
        allowExpansion = true;
    } catch (...) {
        std::exception_ptr ignored;
        CloseAndFree(ignored, session);
        CloseAndFree(ignored, engine);
        qDeleteAll(node->takeChildren());
        allowExpansion = false;
        SetNodeData(node, nullptr);
        SetHasChildren(node, false);
        throw;
    }
}

void TFrmQVAMain::ExpandDatabaseNode(QTreeWidgetItem *node, bool &allowExpansion)
{
    TWaitCursor wait;
    std::vector<std::string> tables;
    auto *session = dynamic_cast<TskSession *>(NodeData(node->parent()));
    auto *database = new TskDatabase(componentOwner_);
    try {
        if (session == nullptr)
            throw EskDatabaseError::CreateNoCode("The server of this database is not connected");
        const std::string alias = NodeText(node);
        database->SetAliasName(alias);
        database->SetSessionName(session->SessionName());
        database->SetDatabaseName(session->SessionName() + alias);
        database->SetConnected(true);
        database->GetTableNames(&tables);
        for (const std::string &table : tables)
            AddChild(node, table, nlTable, false);
        SetNodeData(node, database);
        allowExpansion = true;
    } catch (...) {
        std::exception_ptr ignored;
        CloseAndFree(ignored, database);
        qDeleteAll(node->takeChildren());
        SetNodeData(node, nullptr);
        SetHasChildren(node, false);
        allowExpansion = false;
        throw;
    }
}

// ---- Collapsing ----

void TFrmQVAMain::TreeViewTavikCollapsing(QTreeWidgetItem *node, bool &allowCollapse)
{
    ReleaseNode(node);
    allowCollapse = true;
}

void TFrmQVAMain::ReleaseNode(QTreeWidgetItem *node)
{
    // Every step runs whatever an earlier one raised (a server that went away refuses the
    // log-off), so nothing below the node outlives the collapse; the first failure is reported
    // once the node is back in its initial state.
    std::exception_ptr first;
    for (int i = 0; i < node->childCount(); ++i)
        RunStep(first, [this, child = node->child(i)] { ReleaseNode(child); });

    const QList<QTreeWidgetItem *> children = node->takeChildren();
    for (QMenu *menu : {popupMenuProtocol_, popupMenuServer_, popupMenuDatabase_, popupMenuTable_})
        if (children.contains(PopupNode(menu)))
            menu->setProperty(kPopupTag, QVariant());
    qDeleteAll(children);

    if (TComponent *data = NodeData(node)) {
        SetNodeData(node, nullptr);
        if (auto *session = dynamic_cast<TskSession *>(data)) {
            // The engine first: closing it closes the session and logs off.
            auto *engine = reinterpret_cast<TskCommsEngine *>(session->Tag());
            CloseAndFree(first, engine);
            CloseAndFree(first, session);
        } else if (auto *database = dynamic_cast<TskDatabase *>(data)) {
            CloseAndFree(first, database);
        }
    }
    if (NodeLevel(node) < nlTable)
        SetHasChildren(node, true);
    if (first)
        std::rethrow_exception(first);
}

// ---- Selection and popups ----

void TFrmQVAMain::TreeViewTavikChange(QTreeWidgetItem *node)
{
    QMenu *menu = nullptr;
    if (node != nullptr) {
        switch (NodeLevel(node)) {
        case nlProtocol:
            menu = popupMenuProtocol_;
            break;
        case nlServer:
            menu = popupMenuServer_;
            break;
        case nlDatabase:
            menu = popupMenuDatabase_;
            break;
        case nlTable:
            menu = popupMenuTable_;
            break;
        default:
            break;
        }
    }
    treePopupMenu_ = menu;
    if (menu != nullptr)
        menu->setProperty(kPopupTag, QVariant::fromValue(reinterpret_cast<quintptr>(node)));
}

// ---- Table windows ----

void TFrmQVAMain::TreeViewTavikClick()
{
    const auto selected = ui_->TreeViewTavik->selectedItems();
    if (!selected.isEmpty() && NodeLevel(selected.first()) == nlTable)
        OpenTableWindow(selected.first());
}

void TFrmQVAMain::TreeViewTavikKeyUp(TKeyCode &key, TShiftState shift)
{
    if (!shift.Empty() || key != VK_RETURN)
        return;
    const auto selected = ui_->TreeViewTavik->selectedItems();
    if (selected.isEmpty() || NodeLevel(selected.first()) != nlTable)
        return;
    key = 0;
    OpenTableWindow(selected.first());
}

void TFrmQVAMain::OpenTableWindow(QTreeWidgetItem *node)
{
    if (TFrmQVATable *window = NodeWindow(node)) {
        if (window->isMinimized())
            window->showNormal();
        else
            window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    TWaitCursor wait;
    QTreeWidgetItem *databaseNode = node->parent();
    // A database closed under the node (its connection was lost) opens again with the table.
    auto *database = dynamic_cast<TskDatabase *>(NodeData(databaseNode));
    if (database == nullptr)
        throw EskDatabaseError::CreateNoCode("The database of this table is not open");

    auto *window = new TFrmQVATable();
    tableWindows_.removeAll(nullptr);
    tableWindows_.append(window);
    try {
        for (TskTable *table : {window->Table(), window->Table2()}) {
            table->SetSessionName(database->SessionName());
            table->SetDatabaseName(database->DatabaseName());
            table->SetTableName(NodeText(node));
            table->Open();
        }
        // Table ["TCP/IP"\server\alias\table]
        QTreeWidgetItem *serverNode = databaseNode->parent();
        QTreeWidgetItem *protocolNode = serverNode->parent();
        const std::string place = NodeText(protocolNode) + "\"\\" + NodeText(serverNode) + "\\" +
                                  NodeText(databaseNode) + "\\" + NodeText(node) + "]";
        window->setWindowTitle(window->windowTitle() + QStringFromAnsi(place));
        window->SetTreeNode(ui_->TreeViewTavik, node);
        SetNodeWindow(node, window);
        window->show();
    } catch (...) {
        std::exception_ptr ignored;
        RunStep(ignored, [window] { window->Table2()->Close(); });
        RunStep(ignored, [window] { window->Table()->Close(); });
        SetNodeWindow(node, nullptr);
        window->hide();
        tableWindows_.removeAll(window);
        delete window;
        throw;
    }
}

// ---- Qt's signals ----

void TFrmQVAMain::ItemExpanded(QTreeWidgetItem *item)
{
    if (treeChanging_)
        return;
    bool allowExpansion = true;
    std::exception_ptr failure;
    try {
        TreeViewTavikExpanding(item, allowExpansion);
    } catch (...) {
        failure = std::current_exception();
        allowExpansion = false;
    }
    if (!allowExpansion) {
        // Qt has already opened the node: close it again without running the collapse.
        treeChanging_ = true;
        item->setExpanded(false);
        treeChanging_ = false;
    }
    FitColumn();
    if (failure)
        HandleException(failure);
}

void TFrmQVAMain::ItemCollapsed(QTreeWidgetItem *item)
{
    if (treeChanging_)
        return;
    bool allowCollapse = true;
    std::exception_ptr failure;
    try {
        TreeViewTavikCollapsing(item, allowCollapse);
    } catch (...) {
        failure = std::current_exception();
    }
    FitColumn();
    if (failure)
        HandleException(failure);
}

void TFrmQVAMain::SelectionChanged()
{
    changeTimer_->start();
}

void TFrmQVAMain::ContextMenuRequested(const QPoint &pos)
{
    try {
        QTreeWidget *tree = ui_->TreeViewTavik;
        // A right click selects its node; the popup then belongs to that node at once rather
        // than to the one selected before.
        if (QTreeWidgetItem *item = tree->itemAt(pos)) {
            tree->setCurrentItem(item);
            item->setSelected(true);
        }
        if (changeTimer_->isActive()) {
            changeTimer_->stop();
            const auto selected = tree->selectedItems();
            TreeViewTavikChange(selected.isEmpty() ? nullptr : selected.first());
        }
        if (treePopupMenu_ != nullptr)
            treePopupMenu_->popup(tree->viewport()->mapToGlobal(pos));
    } catch (...) {
        HandleException();
    }
}
