// The main window: a narrow window docked at the screen's left edge holding the tree of
// protocols, servers, databases and tables, which owns every live connection of the program.
#pragma once

#include <memory>
#include <string>

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QRect>

#include "gui/Keys.h"

class QAction;
class QLabel;
class QMenu;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class TComponent;
class TFrmQVATable;
class TLongCommand;
class TskBaseClient;
class TskCommsEngine;
class TskDatabase;

namespace Ui {
class TFrmQVAMain;
}

class TFrmQVAMain : public QMainWindow {
    Q_OBJECT

public:
    // The tree's levels; a node's image is its level.
    enum TNodeLevel { nlProtocol = 0, nlServer = 1, nlDatabase = 2, nlTable = 3 };

    explicit TFrmQVAMain(QWidget *parent = nullptr);
    ~TFrmQVAMain() override;

    QTreeWidget *TreeViewTavik() const;
    QLabel *StatusBarPanel(int index) const;
    // The engine of the protocol nodes: lists the servers of the last expanded protocol.
    TskCommsEngine *CommsEngineGlobal() const { return commsEngineGlobal_; }
    // Owner of every client object the window makes (they die with the window at the latest).
    TComponent *ComponentOwner() const { return componentOwner_; }

    QMenu *PopupMenuProtocol() const { return popupMenuProtocol_; }
    QMenu *PopupMenuServer() const { return popupMenuServer_; }
    QMenu *PopupMenuDatabase() const { return popupMenuDatabase_; }
    QMenu *PopupMenuTable() const { return popupMenuTable_; }
    // The popup menu attached to the tree (nil until the first selection change), and the node
    // a popup was last attached for.
    QMenu *TreePopupMenu() const { return treePopupMenu_; }
    static QTreeWidgetItem *PopupNode(const QMenu *menu);

    // The level of Node (its depth), and its text in the system's code page.
    static int NodeLevel(const QTreeWidgetItem *node);
    static std::string NodeText(const QTreeWidgetItem *node);
    // The client object behind an expanded node: a server node's TskSession (whose Tag holds its
    // comms engine), a database node's TskDatabase; nil otherwise.
    static TComponent *NodeData(const QTreeWidgetItem *node);
    static bool HasExpandButton(const QTreeWidgetItem *node);
    // A table node's open window, nil when it has none. The link is weak both ways: a window
    // that goes away for any reason leaves its node without a window.
    static TFrmQVATable *NodeWindow(const QTreeWidgetItem *node);
    static void SetNodeWindow(QTreeWidgetItem *node, TFrmQVATable *window);
    // The open table windows, oldest first.
    QList<TFrmQVATable *> TableWindows() const;
    // The table windows on the screen (those not yet gone or going), oldest first, and the
    // first of them with Caption.
    QList<TFrmQVATable *> OpenTableWindows() const;
    TFrmQVATable *FindTableWindow(const QString &caption) const;
    // The node a command of one of the four popups works on (the popup's Tag); nil for an item
    // of no popup or a popup without node.
    QTreeWidgetItem *MenuItemNode(const QAction *item) const;

    // A table node's window: shown and brought forward when it exists, else made, its two
    // tables opened and shown. A failure leaves no window (the node stays openable) and
    // raises.
    void OpenTableWindow(QTreeWidgetItem *node);

    // The tree's handlers. Expanding fills the node from the servers (AllowExpansion False and
    // no expand button when that fails, the exception going on); collapsing frees everything
    // below the node.
    void TreeViewTavikExpanding(QTreeWidgetItem *node, bool &allowExpansion);
    void TreeViewTavikCollapsing(QTreeWidgetItem *node, bool &allowCollapse);
    void TreeViewTavikChange(QTreeWidgetItem *node);
    // Double-click and Enter (without Shift, Ctrl or Alt) open the selected table node's window.
    void TreeViewTavikClick();
    void TreeViewTavikKeyUp(TKeyCode &key, TShiftState shift);

    // "Info" of the protocol, server and database popups: a modal information window. The
    // protocol and server windows report a failed connection in their status text alone.
    void PMProtocolInfoClick(QAction *sender);
    void PMServerInfoClick(QAction *sender);
    void PMDatabaseInfoClick(QAction *sender);

    // The table popup's commands. Each but Info first takes the table's window out of the way
    // (its tables close on the server) and works on a table of its own; Rename, Empty, Reindex
    // and Pack bring the window back afterwards at its old place.
    void PMTableInfoClick(QAction *sender);
    void PMTableRenameClick(QAction *sender);
    void PMTableEmptyClick(QAction *sender);
    void PMTableDeleteClick(QAction *sender);
    void PMTableReindexClick(QAction *sender);
    void PMTablePackClick(QAction *sender);

    // The "Windows" submenu of every popup: rebuilt with one item per table window each time a
    // popup opens, and shown only when it lists one.
    void PopupMenuPopup(QMenu *popup);
    void MIWindowClick(QAction *sender);
    void MIWMinimizeAllClick();
    void MIWRestoreAllClick();
    void MIWCloseAllClick();
    void MIWMoreWindowsClick();
    // The "Windows" item of a popup.
    static QMenu *WindowsMenu(const QMenu *popup);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void FormDestroy();
    void CreatePopupMenus();
    // Appends the "Windows" submenu to Popup; its items are named after Prefix ("PMTable").
    void AddWindowsMenu(QMenu *popup, const QString &prefix);
    // Binds a popup item to its handler inside the guard of the default error box.
    // TakesWindow: the handler takes the node's table window away (see CommandUnder).
    void BindMenuItem(QAction *item, void (TFrmQVAMain::*handler)(QAction *),
                      bool takesWindow = false);
    // Docks the window at the left edge of the screen's work area, full height, own width.
    void AlignLeft();
    // The tree's one column: as wide as its widest row, at least as wide as the tree.
    void FitColumn();

    void ExpandProtocolNode(QTreeWidgetItem *node, bool &allowExpansion);
    void ExpandServerNode(QTreeWidgetItem *node, bool &allowExpansion);
    void ExpandDatabaseNode(QTreeWidgetItem *node, bool &allowExpansion);
    // The OnConnectionLost of a server node's comms engine; SessionName names the node's session.
    void ServerConnectionLost(TskBaseClient *client, const std::string &sessionName, void *source,
                              bool starting, bool &retry);
    // Collapses Node's children (deepest first), deletes them and frees Node's objects.
    void ReleaseNode(QTreeWidgetItem *node);
    QTreeWidgetItem *AddChild(QTreeWidgetItem *parent, const std::string &text, int level,
                              bool expandButton);
    static void SetHasChildren(QTreeWidgetItem *node, bool value);
    static void SetNodeData(QTreeWidgetItem *node, TComponent *data);
    static void SetNodeText(QTreeWidgetItem *node, const std::string &text);
    // Deletes Node (and what is below it) from the tree; no popup keeps it.
    void DeleteNode(QTreeWidgetItem *node);

    // A table node's connected database (from its database node); raises without one.
    static TskDatabase *TableDatabase(QTreeWidgetItem *node);
    // Where a table window stood before a command took it out of the way.
    struct TWindowPlace {
        bool wasOpen = false;
        QRect bounds;
    };
    // The node's window (if any) goes, closing its tables on the server; its place is kept.
    TWindowPlace TakeWindowOutOfTheWay(QTreeWidgetItem *node);
    // The long command that runs in a table window of Node or of a node under it (or in one of
    // that window's dialogs); nil when none does.
    TLongCommand *CommandUnder(QTreeWidgetItem *node) const;
    // The window opens again at its place when there was one.
    void BringWindowBack(QTreeWidgetItem *node, const TWindowPlace &place);

    // Qt's signals, each ending in the default error box when its handler fails.
    void ItemExpanded(QTreeWidgetItem *item);
    void ItemCollapsed(QTreeWidgetItem *item);
    void SelectionChanged();
    void ContextMenuRequested(const QPoint &pos);

    std::unique_ptr<Ui::TFrmQVAMain> ui_;
    TComponent *componentOwner_ = nullptr;
    TskCommsEngine *commsEngineGlobal_ = nullptr;
    QMenu *popupMenuProtocol_ = nullptr;
    QMenu *popupMenuServer_ = nullptr;
    QMenu *popupMenuDatabase_ = nullptr;
    QMenu *popupMenuTable_ = nullptr;
    QMenu *treePopupMenu_ = nullptr;
    QLabel *statusPanels_[3] = {};
    // The selection change reaches TreeViewTavikChange after this delay.
    QTimer *changeTimer_ = nullptr;
    // Set while the window itself expands or collapses a node, so Qt's signals are not taken
    // for the user's.
    bool treeChanging_ = false;
    bool aligned_ = false;
    // The table windows, which have no Qt parent: they go before the window's client objects.
    QList<QPointer<TFrmQVATable>> tableWindows_;
};

// The main window, set when it is made (the program's first form).
extern TFrmQVAMain *FrmQVAMain;
