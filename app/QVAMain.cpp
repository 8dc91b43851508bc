// The main window and its tree: expanding a node asks the servers for its children (servers of a
// protocol, aliases of a server, tables of a database); collapsing it frees every client object
// below it. Nothing is cached: each expansion asks again.
#include "QVAMain.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>

#include "QVADatabaseInfo.h"
#include "QVAProtocolInfo.h"
#include "QVAReIndex.h"
#include "QVAServerInfo.h"
#include "QVATable.h"
#include "QVATableInfo.h"
#include "QVAWindowList.h"
#include "Utility.h"
#include "gui/AnsiText.h"
#include "gui/Application.h"
#include "gui/Dialogs.h"
#include "gui/LongCommand.h"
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

// Texts of the information windows.
QString YesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

// The longest table name a request carries.
constexpr std::size_t kMaxTableName = 31;

// Table names compare with only 'a' to 'z' folded.
std::string FoldedName(std::string name)
{
    for (char &c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

// A new table name is sent as it stands, so it must be one the client can open again: not
// empty, not longer than a name field holds, and without the folder and extension marks that
// the client cuts a table name at.
void CheckNewTableName(const std::string &name)
{
    if (name.empty() || name.size() > kMaxTableName ||
        name.find_first_of("\\/:.") != std::string::npos)
        RaiseResultError(9995); // "Invalid table name."
}

// A table made for one command on the table of a tree node, freed however the command ends.
class TWorkTable {
public:
    TWorkTable(TskDatabase *database, const std::string &tableName) : table_(new TskTable(nullptr))
    {
        try {
            table_->SetSessionName(database->SessionName());
            table_->SetDatabaseName(database->DatabaseName());
            table_->SetTableName(tableName);
        } catch (...) {
            std::exception_ptr ignored;
            CloseAndFree(ignored, table_);
            throw;
        }
    }
    ~TWorkTable()
    {
        std::exception_ptr ignored;
        CloseAndFree(ignored, table_);
    }
    TWorkTable(const TWorkTable &) = delete;
    TWorkTable &operator=(const TWorkTable &) = delete;

    TskTable *operator->() const { return table_; }
    TskTable *Get() const { return table_; }
    // The normal end: the table closed and freed, the first failure raised.
    void Free()
    {
        std::exception_ptr first;
        TskTable *table = table_;
        table_ = nullptr;
        CloseAndFree(first, table);
        if (first)
            std::rethrow_exception(first);
    }

private:
    TskTable *table_;
};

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
    popupMenuProtocol_->addAction(ui_->PMProtocolInfo);
    AddWindowsMenu(popupMenuProtocol_, QStringLiteral("PMProtocol"));

    popupMenuServer_ = new QMenu(this);
    popupMenuServer_->setObjectName("PopupMenuServer");
    popupMenuServer_->addAction(ui_->PMServerServer);
    popupMenuServer_->addAction(ui_->PMServerInfo);
    AddWindowsMenu(popupMenuServer_, QStringLiteral("PMServer"));

    // Rename, Remove and Add table carry no action.
    popupMenuDatabase_ = new QMenu(this);
    popupMenuDatabase_->setObjectName("PopupMenuDatabase");
    popupMenuDatabase_->addAction(ui_->PMDatabaseDatabase);
    popupMenuDatabase_->addAction(ui_->PMDatabaseInfo);
    popupMenuDatabase_->addAction(ui_->PMDatabaseRename);
    popupMenuDatabase_->addAction(ui_->PMDatabaseDestroy);
    popupMenuDatabase_->addAction(ui_->PMDatabaseAddTable);
    AddWindowsMenu(popupMenuDatabase_, QStringLiteral("PMDatabase"));

    popupMenuTable_ = new QMenu(this);
    popupMenuTable_->setObjectName("PopupMenuTable");
    popupMenuTable_->addAction(ui_->PMTableTable);
    for (QAction *item : {ui_->PMTableInfo, ui_->PMTableRename, ui_->PMTableEmpty,
                          ui_->PMTableDelete, ui_->PMTableReindex, ui_->PMTablePack})
        popupMenuTable_->addAction(item);
    AddWindowsMenu(popupMenuTable_, QStringLiteral("PMTable"));

    BindMenuItem(ui_->PMProtocolInfo, &TFrmQVAMain::PMProtocolInfoClick);
    BindMenuItem(ui_->PMServerInfo, &TFrmQVAMain::PMServerInfoClick);
    BindMenuItem(ui_->PMDatabaseInfo, &TFrmQVAMain::PMDatabaseInfoClick);
    BindMenuItem(ui_->PMTableInfo, &TFrmQVAMain::PMTableInfoClick);
    BindMenuItem(ui_->PMTableRename, &TFrmQVAMain::PMTableRenameClick, true);
    BindMenuItem(ui_->PMTableEmpty, &TFrmQVAMain::PMTableEmptyClick, true);
    BindMenuItem(ui_->PMTableDelete, &TFrmQVAMain::PMTableDeleteClick, true);
    BindMenuItem(ui_->PMTableReindex, &TFrmQVAMain::PMTableReindexClick, true);
    BindMenuItem(ui_->PMTablePack, &TFrmQVAMain::PMTablePackClick, true);

    // "More windows ..." (Ctrl+0) works through the popup attached to the tree.
    auto *moreWindows = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_0), this);
    connect(moreWindows, &QShortcut::activated, this, [this] {
        if (treePopupMenu_ != nullptr)
            RunGuarded([this] { MIWMoreWindowsClick(); });
    });
}

void TFrmQVAMain::BindMenuItem(QAction *item, void (TFrmQVAMain::*handler)(QAction *),
                               bool takesWindow)
{
    connect(item, &QAction::triggered, this, [this, item, handler, takesWindow] {
        // A command that takes the node's table window away waits until a long command of that
        // window has stopped.
        if (takesWindow) {
            if (TLongCommand *command = CommandUnder(MenuItemNode(item))) {
                command->Stop();
                const QPointer<TFrmQVAMain> self(this);
                TLongCommand::AfterCurrent([self, item, handler] {
                    if (self)
                        (self.data()->*handler)(item);
                });
                return;
            }
        }
        RunGuarded([&] { (this->*handler)(item); });
    });
}

TLongCommand *TFrmQVAMain::CommandUnder(QTreeWidgetItem *node) const
{
    TLongCommand *command = TLongCommand::Current();
    if (command == nullptr || node == nullptr)
        return nullptr;
    // The command's window is a table window or one of its dialogs.
    std::vector<QWidget *> windows;
    for (QWidget *window = command->Window(); window != nullptr; window = window->parentWidget())
        windows.push_back(window);
    std::vector<QTreeWidgetItem *> pending{node};
    while (!pending.empty()) {
        QTreeWidgetItem *item = pending.back();
        pending.pop_back();
        TFrmQVATable *window = NodeWindow(item);
        if (window != nullptr && std::find(windows.begin(), windows.end(), window) != windows.end())
            return command;
        for (int i = 0; i < item->childCount(); ++i)
            pending.push_back(item->child(i));
    }
    return nullptr;
}

void TFrmQVAMain::AddWindowsMenu(QMenu *popup, const QString &prefix)
{
    auto *windows = new QMenu(QStringLiteral("Windows"), popup);
    windows->setObjectName(prefix + QStringLiteral("Windows"));
    const struct {
        const char *name;
        const char *caption;
        void (TFrmQVAMain::*handler)();
    } items[] = {
        {"WMinimizeAll", "Minimize all", &TFrmQVAMain::MIWMinimizeAllClick},
        {"WRestoreAll", "Restore all", &TFrmQVAMain::MIWRestoreAllClick},
        {"WCloseAll", "Close all", &TFrmQVAMain::MIWCloseAllClick},
        {"WMoreWindows", "More windows ...", &TFrmQVAMain::MIWMoreWindowsClick},
    };
    for (const auto &item : items) {
        QAction *action = windows->addAction(QString::fromLatin1(item.caption));
        action->setObjectName(prefix + QString::fromLatin1(item.name));
        connect(action, &QAction::triggered, this,
                [this, handler = item.handler] { RunGuarded([&] { (this->*handler)(); }); });
        if (std::string_view(item.name) == "WMoreWindows") {
            // Shown in the menu; the window's own shortcut carries it out.
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
            action->setShortcutContext(Qt::WidgetShortcut);
        }
    }
    QAction *separator = windows->addSeparator();
    separator->setObjectName(prefix + QStringLiteral("WSeperator"));
    popup->addMenu(windows);
    // Hidden until it lists a table window.
    windows->menuAction()->setVisible(false);
    connect(popup, &QMenu::aboutToShow, this,
            [this, popup] { RunGuarded([&] { PopupMenuPopup(popup); }); });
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
        engine->OnConnectionLost = [this, chainName](TskBaseClient *client, void *source,
                                                     bool starting, bool &retry) {
            ServerConnectionLost(client, chainName, source, starting, retry);
        };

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

// The library's own question and report, with the table windows of the server kept through a
// reconnection: their tables close and open again under the new login, and a window comes back
// to where its user was instead of going with the close.
void TFrmQVAMain::ServerConnectionLost(TskBaseClient *client, const std::string &sessionName,
                                       void *source, bool starting, bool &retry)
{
    if (starting) {
        client->DefaultConnectionLost(source, starting, retry);
        if (!retry)
            return;
        for (TFrmQVATable *window : TableWindows())
            if (window->Table()->SessionName() == sessionName)
                RunGuarded([window] { window->BeginReconnect(); });
        return;
    }
    // The windows whose tables did not open again go before a failure is reported. Only this
    // server's: another server's windows may still wait for their tables, their reconnection
    // held in a dialog whose event loop brought this one.
    for (TFrmQVATable *window : TableWindows())
        if (window->Table()->SessionName() == sessionName)
            RunGuarded([window] { window->EndReconnect(); });
    client->DefaultConnectionLost(source, starting, retry);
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
    // The connection, database or table of a window's long command closes once the command has
    // stopped: its requests may not lose their objects half-way.
    if (TLongCommand *command = CommandUnder(item)) {
        command->Stop();
        const QPointer<TFrmQVAMain> self(this);
        const QPersistentModelIndex index(ui_->TreeViewTavik->indexFromItem(item));
        TLongCommand::AfterCurrent([self, index] {
            if (!self || !index.isValid())
                return;
            QTreeWidgetItem *node = self->ui_->TreeViewTavik->itemFromIndex(index);
            if (node != nullptr && !node->isExpanded())
                self->ItemCollapsed(node);
        });
        return;
    }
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

// ---- Nodes the commands work on ----

void TFrmQVAMain::SetNodeText(QTreeWidgetItem *node, const std::string &text)
{
    node->setText(0, QStringFromAnsi(text));
    node->setData(0, kNodeTextRole, QByteArray(text.data(), static_cast<int>(text.size())));
}

void TFrmQVAMain::DeleteNode(QTreeWidgetItem *node)
{
    for (QMenu *menu : {popupMenuProtocol_, popupMenuServer_, popupMenuDatabase_, popupMenuTable_})
        if (PopupNode(menu) == node)
            menu->setProperty(kPopupTag, QVariant());
    delete node;
}

QTreeWidgetItem *TFrmQVAMain::MenuItemNode(const QAction *item) const
{
    if (item == nullptr)
        return nullptr;
    for (QMenu *menu : {popupMenuProtocol_, popupMenuServer_, popupMenuDatabase_, popupMenuTable_})
        if (menu->actions().contains(const_cast<QAction *>(item)))
            return PopupNode(menu);
    return nullptr;
}

TskDatabase *TFrmQVAMain::TableDatabase(QTreeWidgetItem *node)
{
    auto *database = dynamic_cast<TskDatabase *>(NodeData(node->parent()));
    if (database == nullptr)
        throw EskDatabaseError::CreateNoCode("The database of this table is not open");
    return database;
}

TFrmQVAMain::TWindowPlace TFrmQVAMain::TakeWindowOutOfTheWay(QTreeWidgetItem *node)
{
    TWindowPlace place;
    TFrmQVATable *window = NodeWindow(node);
    if (window == nullptr)
        return place;
    place.wasOpen = true;
    place.bounds = window->geometry();
    window->hide();
    SetNodeWindow(node, nullptr);
    tableWindows_.removeAll(window);
    // Its two tables close on the server now, before the command needs the table.
    delete window;
    return place;
}

void TFrmQVAMain::BringWindowBack(QTreeWidgetItem *node, const TWindowPlace &place)
{
    if (!place.wasOpen)
        return;
    OpenTableWindow(node);
    if (TFrmQVATable *window = NodeWindow(node))
        window->setGeometry(place.bounds);
}

// ---- Information windows ----

void TFrmQVAMain::PMProtocolInfoClick(QAction *sender)
{
    QTreeWidgetItem *node = MenuItemNode(sender);
    if (node == nullptr)
        return;
    const int protocol = ui_->TreeViewTavik->indexOfTopLevelItem(node);
    // The probe's failure is told by the status text alone.
    std::vector<std::string> servers;
    try {
        if (commsEngineGlobal_->Active())
            commsEngineGlobal_->Close();
        commsEngineGlobal_->SetProtocol(static_cast<TskProtocolType>(protocol));
        commsEngineGlobal_->Open();
        CheckProtocolInstalled(commsEngineGlobal_->Protocol());
        commsEngineGlobal_->GetServerNames(&servers);
    } catch (...) {
        std::exception_ptr ignored;
        RunStep(ignored, [this] { commsEngineGlobal_->Close(); });
    }

    auto info = std::make_unique<TFrmQVAProtocolInfo>(this);
    const QString text = QStringFromAnsi(NodeText(node));
    info->setWindowTitle(info->windowTitle() + QStringLiteral(" [") + text + QStringLiteral("]"));
    const QString definition = QStringLiteral("\\\"") + text + QStringLiteral("\"");
    info->StaticTextProtocolDef()->setText(definition);
    info->StaticTextProtocolDef()->setToolTip(definition);
    info->LabelStatus()->setText(
        commsEngineGlobal_->Active()
            ? QStringLiteral("Connected and available")
            : QStringLiteral("Could not connect or protocol not available"));
    info->LabelSessionCount()->setText(QString::number(commsEngineGlobal_->SessionCount()));
    info->LabelPasswordRetries()->setText(QString::number(commsEngineGlobal_->PasswordRetries()));
    info->LabelTimeOut()->setText(QString::number(commsEngineGlobal_->TimeOut()));
    info->LabelUserName()->setText(QStringFromAnsi(commsEngineGlobal_->UserName()));
    info->LabelVersion()->setText(QStringFromAnsi(commsEngineGlobal_->Version()));
    for (const std::string &server : servers)
        info->ListBoxServers()->addItem(QStringFromAnsi(server));
    ShowModal(*info);
}

void TFrmQVAMain::PMServerInfoClick(QAction *sender)
{
    QTreeWidgetItem *node = MenuItemNode(sender);
    if (node == nullptr)
        return;
    QTreeWidgetItem *protocolNode = node->parent();
    const std::string serverText = NodeText(node);

    // The probe's own engine and session, apart from the tree's; they go when the window has
    // gone, however it went.
    TskCommsEngine *engine = nullptr;
    TskSession *session = nullptr;
    struct ProbeRelease {
        TskSession *&session;
        TskCommsEngine *&engine;
        ~ProbeRelease()
        {
            std::exception_ptr ignored;
            CloseAndFree(ignored, session);
            CloseAndFree(ignored, engine);
        }
    } release{session, engine};

    std::vector<std::string> aliases;
    try {
        engine = new TskCommsEngine(componentOwner_);
        engine->SetIsDefault(false);
        engine->SetAutoClientName(true);
        engine->SetProtocol(
            static_cast<TskProtocolType>(ui_->TreeViewTavik->indexOfTopLevelItem(protocolNode)));
        engine->SetServerName(serverText);
        session = new TskSession(componentOwner_);
        session->SetIsDefault(false);
        session->SetCommsEngineName(engine->CommsEngineName());
        session->SetAutoSessionName(true);
        session->SetTag(reinterpret_cast<std::intptr_t>(engine));
        // While the tree is logged in to the server, the probe logs in as it did: the user is
        // asked only when the server refuses that.
        if (auto *treeSession = dynamic_cast<TskSession *>(NodeData(node)))
            if (TskBaseClient *treeClient = treeSession->Client())
                engine->OfferLogin(treeClient->LoginCredentials());
        engine->Open();
        session->Open();
        session->GetAliasNames(&aliases);
    } catch (...) {
        // Told by the status text alone.
    }

    auto info = std::make_unique<TFrmQVAServerInfo>(this);
    const QString server = QStringFromAnsi(serverText);
    info->setWindowTitle(info->windowTitle() + QStringLiteral(" [") + server + QStringLiteral("]"));
    const QString definition = QStringLiteral("\\\"") + QStringFromAnsi(NodeText(protocolNode)) +
                               QStringLiteral("\"\\") + server;
    info->StaticTextServerDef()->setText(definition);
    info->StaticTextServerDef()->setToolTip(definition);
    info->LabelStatus()->setText(QStringLiteral("Server activated and ready"));
    if (session != nullptr && session->Active()) {
        info->LabelTimeOut()->setText(QString::number(session->TimeOut()));
        info->LabelLoadActiveFailed()->setText(YesNo(session->LoadActiveFailed()));
        info->LabelVersion()->setText(QStringFromAnsi(session->Version()));
        for (const std::string &alias : aliases)
            info->ListBoxDatabases()->addItem(QStringFromAnsi(alias));
    } else {
        QString status = QStringLiteral("Could not connect to server or server not available");
        if (NodeData(node) != nullptr)
            status += QStringLiteral(
                "The program can not display the info while the server is open/expanded !");
        info->LabelStatus()->setText(status);
    }
    info->LabelStatus()->setToolTip(info->LabelStatus()->text());
    ShowModal(*info);
}

void TFrmQVAMain::PMDatabaseInfoClick(QAction *sender)
{
    QTreeWidgetItem *node = MenuItemNode(sender);
    if (node == nullptr)
        return;
    QTreeWidgetItem *serverNode = node->parent();
    QTreeWidgetItem *protocolNode = serverNode->parent();
    auto *session = dynamic_cast<TskSession *>(NodeData(serverNode));
    if (session == nullptr)
        throw EskDatabaseError::CreateNoCode("The server of this database is not connected");

    auto info = std::make_unique<TFrmQVADatabaseInfo>(this);
    {
        // The hourglass while the window reads the database, not while the user reads it.
        TWaitCursor wait;
        info->FillDatabaseInfo(
            static_cast<std::uint8_t>(ui_->TreeViewTavik->indexOfTopLevelItem(protocolNode)),
            NodeText(serverNode), NodeText(node), session->SessionName());
    }
    ShowModal(*info);
}

// ---- Table commands ----

void TFrmQVAMain::PMTableInfoClick(QAction *sender)
{
    QTreeWidgetItem *node = MenuItemNode(sender);
    if (node == nullptr)
        return;
    QTreeWidgetItem *databaseNode = node->parent();
    QTreeWidgetItem *serverNode = databaseNode->parent();
    QTreeWidgetItem *protocolNode = serverNode->parent();
    TskDatabase *database = TableDatabase(node);

    // The window's own table while it is open; a window whose table has closed (a failed
    // reopen) has no dictionary to show, so the command opens one of its own then.
    std::unique_ptr<TWorkTable> work;
    TskTable *table = nullptr;
    // A window whose long command reads through its table leaves it to that command.
    if (TFrmQVATable *window = NodeWindow(node);
        window && window->Table()->Active() && CommandUnder(node) == nullptr) {
        table = window->Table();
    } else {
        work = std::make_unique<TWorkTable>(database, NodeText(node));
        table = work->Get();
        table->Open();
    }

    auto info = std::make_unique<TFrmQVATableInfo>(this);
    const std::string path = "\\\"" + NodeText(protocolNode) + "\"\\" + NodeText(serverNode) +
                             "\\" + NodeText(databaseNode) + "\\" + NodeText(node);
    info->FillTableInfo(table, path);
    auto *session = dynamic_cast<TskSession *>(NodeData(serverNode));
    info->SetReportKeys(
        static_cast<std::uint8_t>(ui_->TreeViewTavik->indexOfTopLevelItem(protocolNode)),
        NodeText(serverNode), NodeText(databaseNode), NodeText(node),
        session ? session->SessionName() : std::string());
    ShowModal(*info);
    info.reset();
    if (work)
        work->Free();
}

void TFrmQVAMain::PMTableRenameClick(QAction *sender)
{
    QTreeWidgetItem *node = MenuItemNode(sender);
    if (node == nullptr)
        return;
    TWaitCursor wait;
    const std::string oldName = NodeText(node);
    QString value = QStringFromAnsi(oldName);
    if (!InputQuery(QStringLiteral("Rename table [") + QStringFromAnsi(oldName) +
                        QStringLiteral("]"),
                    QStringLiteral("New name"), value))
        return;
    const std::string newName = QStringToAnsi(value);
    if (FoldedName(newName) == FoldedName(oldName))
        return;
    // Refused before the window goes: nothing has changed yet.
    CheckNewTableName(newName);
    TskDatabase *database = TableDatabase(node);

    const TWindowPlace place = TakeWindowOutOfTheWay(node);
    TWorkTable table(database, oldName);
    table->RenameTable(newName);
    SetNodeText(node, newName);
    table.Free();
    BringWindowBack(node, place);
}

void TFrmQVAMain::PMTableEmptyClick(QAction *sender)
{
    QTreeWidgetItem *node = MenuItemNode(sender);
    if (node == nullptr)
        return;
    const std::string name = NodeText(node);
    if (MessageDlg(QStringLiteral("Destroy all data in the \"") + QStringFromAnsi(name) +
                       QStringLiteral("\" table ?"),
                   mtConfirmation, {mbYes, mbNo}, 0) != mrYes)
        return;
    TWaitCursor wait;
    TskDatabase *database = TableDatabase(node);
    const TWindowPlace place = TakeWindowOutOfTheWay(node);
    TWorkTable table(database, name);

    bool emptied = false;
    try {
        table->SetExclusive(true);
        table->EmptyTable();
        emptied = true;
    } catch (...) {
        // The server could not empty it in one go: record by record instead.
    }
    if (!emptied) {
        table->SetExclusive(false);
        table->Open();
        TskBaseDatabase *tableDatabase = table->Database();
        bool started = false;
        try {
            tableDatabase->StartTransaction();
            started = true;
            while (!table->Eof())
                table->Delete();
            tableDatabase->Commit();
        } catch (...) {
            // Only the transaction this command started is undone; the cause is what the user
            // is told.
            if (started) {
                std::exception_ptr ignored;
                RunStep(ignored, [tableDatabase] { tableDatabase->Rollback(); });
            }
            throw;
        }
    }
    table.Free();
    BringWindowBack(node, place);
}

void TFrmQVAMain::PMTableDeleteClick(QAction *sender)
{
    QTreeWidgetItem *node = MenuItemNode(sender);
    if (node == nullptr)
        return;
    const std::string name = NodeText(node);
    if (MessageDlg(QStringLiteral("Are you sure you want to delete the \"") +
                       QStringFromAnsi(name) + QStringLiteral("\" table ?"),
                   mtConfirmation, {mbYes, mbNo}, 0) != mrYes)
        return;
    TWaitCursor wait;
    TskDatabase *database = TableDatabase(node);
    TakeWindowOutOfTheWay(node);
    TWorkTable table(database, name);
    table->DeleteTable();
    // The node goes only once the server has deleted the table.
    DeleteNode(node);
    table.Free();
}

void TFrmQVAMain::PMTableReindexClick(QAction *sender)
{
    QTreeWidgetItem *node = MenuItemNode(sender);
    if (node == nullptr)
        return;
    TWaitCursor wait;
    const std::string name = NodeText(node);
    TskDatabase *database = TableDatabase(node);
    const TWindowPlace place = TakeWindowOutOfTheWay(node);
    TWorkTable table(database, name);
    table->SetExclusive(true);
    table->Open();
    table->IndexDefs().Update();
    if (table->IndexDefs().Count() == 0) {
        MessageDlg(QStringLiteral("There are no indexes in the \"") + QStringFromAnsi(name) +
                       QStringLiteral("\" table !"),
                   mtWarning, {mbOK}, 0);
    } else {
        auto dialog = std::make_unique<TFrmQVAReIndex>(this);
        for (std::int32_t i = 0; i < table->IndexDefs().Count(); ++i) {
            const TIndexDef *def = table->IndexDefs()[i];
            dialog->ListBoxIndexes()->addItem(QStringFromAnsi(def->Name() + "=" + def->Fields()));
        }
        dialog->SetTargetTable(table.Get());
        dialog->setWindowTitle(dialog->windowTitle() + QStringFromAnsi(name) + QStringLiteral("]"));
        ShowModal(*dialog);
        dialog->SetTargetTable(nullptr);
        dialog.reset();
        table->Close();
    }
    table.Free();
    BringWindowBack(node, place);
}

void TFrmQVAMain::PMTablePackClick(QAction *sender)
{
    QTreeWidgetItem *node = MenuItemNode(sender);
    if (node == nullptr)
        return;
    TWaitCursor wait;
    const std::string name = NodeText(node);
    const std::string databaseText = NodeText(node->parent());
    TskDatabase *database = TableDatabase(node);
    const TWindowPlace place = TakeWindowOutOfTheWay(node);

    std::exception_ptr failure;
    {
        TProgressForm progress(this, QStringLiteral("Packing table"),
                               QStringFromAnsi(databaseText + "\\" + name));
        TWorkTable table(database, name);
        try {
            // Fails here when anyone else has the table open.
            table->SetExclusive(true);
            table->Open();
            progress.ShowCentred();
            const bool pack =
                MessageDlg(QStringLiteral("Pack the table \"") +
                               QStringFromAnsi(databaseText + "\\" + name) + QStringLiteral("\" ?"),
                           mtConfirmation, {mbYes, mbNo}, 0) == mrYes;
            table->Close();
            if (pack) {
                std::int32_t taskID = -1;
                Check(database->PackTable(name, taskID));
                QProgressBar *bar = progress.ProgressBar();
                FollowServerTask(database->Session(), taskID, [bar](std::uint32_t percent) {
                    bar->setValue(static_cast<int>(std::min<std::uint32_t>(percent, 100)));
                });
                progress.StepIt();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        progress.hide();
        RunStep(failure, [&table] { table.Free(); });
    }
    // Back after a failure too; the pack's own failure is the one the user is told.
    RunStep(failure, [&] { BringWindowBack(node, place); });
    if (failure)
        std::rethrow_exception(failure);
}

// ---- The "Windows" submenu ----

QList<TFrmQVATable *> TFrmQVAMain::OpenTableWindows() const
{
    QList<TFrmQVATable *> windows;
    for (TFrmQVATable *window : TableWindows())
        if (!window->isHidden())
            windows.append(window);
    return windows;
}

TFrmQVATable *TFrmQVAMain::FindTableWindow(const QString &caption) const
{
    for (TFrmQVATable *window : OpenTableWindows())
        if (window->windowTitle() == caption)
            return window;
    return nullptr;
}

QMenu *TFrmQVAMain::WindowsMenu(const QMenu *popup)
{
    const QList<QAction *> items = popup ? popup->actions() : QList<QAction *>();
    return items.isEmpty() ? nullptr : items.last()->menu();
}

void TFrmQVAMain::PopupMenuPopup(QMenu *popup)
{
    QMenu *windows = WindowsMenu(popup);
    if (windows == nullptr)
        return;
    // The window items of the last popup go; the commands and the separator stay.
    QList<QAction *> items = windows->actions();
    while (!items.isEmpty() && !items.last()->isSeparator()) {
        QAction *item = items.takeLast();
        windows->removeAction(item);
        item->deleteLater();
    }
    for (TFrmQVATable *window : OpenTableWindows()) {
        QString caption = window->windowTitle();
        caption.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction *item = windows->addAction(caption);
        item->setData(QVariant::fromValue(QPointer<QWidget>(window)));
        connect(item, &QAction::triggered, this,
                [this, item] { RunGuarded([&] { MIWindowClick(item); }); });
    }
    windows->menuAction()->setVisible(windows->actions().size() > 5);
}

void TFrmQVAMain::MIWindowClick(QAction *sender)
{
    // A window that has gone meanwhile is simply not found.
    QWidget *window = sender ? sender->data().value<QPointer<QWidget>>().data() : nullptr;
    if (window == nullptr)
        return;
    window->showNormal();
    window->raise();
    window->activateWindow();
}

void TFrmQVAMain::MIWMinimizeAllClick()
{
    for (TFrmQVATable *window : OpenTableWindows())
        window->showMinimized();
}

void TFrmQVAMain::MIWRestoreAllClick()
{
    for (TFrmQVATable *window : OpenTableWindows())
        window->showNormal();
}

void TFrmQVAMain::MIWCloseAllClick()
{
    for (TFrmQVATable *window : OpenTableWindows())
        window->close();
}

void TFrmQVAMain::MIWMoreWindowsClick()
{
    auto list = std::make_unique<TFrmQVAWindowList>(this);
    if (list->ListBoxWindows()->count() == 0)
        return;
    if (ShowModal(*list) != mrOk)
        return;
    const QList<QListWidgetItem *> selected = list->ListBoxWindows()->selectedItems();
    if (selected.isEmpty())
        return;
    if (TFrmQVATable *window = FindTableWindow(selected.first()->text())) {
        window->showNormal();
        window->raise();
        window->activateWindow();
        window->setFocus();
    }
}
