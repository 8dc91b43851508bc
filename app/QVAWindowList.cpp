// The window list.
#include "QVAWindowList.h"

#include <QListWidget>

#include "QVAMain.h"
#include "QVATable.h"
#include "Utility.h"
#include "gui/Dialogs.h"
#include "ui_QVAWindowList.h"

// A double-click and Restore share one handler, and Cancel and Escape both end the dialog with
// mrCancel.
TFrmQVAWindowList::TFrmQVAWindowList(TFrmQVAMain *owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TFrmQVAWindowList>()), owner_(owner)
{
    ui_->setupUi(this);
    // A sizeable tool window with the system menu and maximize button.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // The stored layout's font: Arial with an 11-pixel height.
    QFont arial(QStringLiteral("Arial"));
    arial.setPixelSize(11);
    setFont(arial);
    connect(ui_->ListBoxWindows, &QListWidget::itemDoubleClicked, this,
            [this] { RunGuarded([this] { BitBtnRestoreClick(); }); });
    connect(ui_->BitBtnRestore, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { BitBtnRestoreClick(); }); });
    connect(ui_->BitBtnClose, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { BitBtnCloseClick(); }); });
    connect(ui_->BitBtnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
    FormCreate();
}

TFrmQVAWindowList::~TFrmQVAWindowList() = default;

void TFrmQVAWindowList::FormCreate()
{
    // The dialog is centred before the owner check, so it is centred even with no owner and an
    // empty list.
    CenterForm(this);
    if (owner_ == nullptr)
        return;
    // Each open table window adds its caption, in the order that OpenTableWindows gives them.
    for (TFrmQVATable *window : owner_->OpenTableWindows())
        ui_->ListBoxWindows->addItem(window->windowTitle());
}

void TFrmQVAWindowList::reject()
{
    done(mrCancel);
}

void TFrmQVAWindowList::BitBtnRestoreClick()
{
    // Both a current item and a selection are needed; a current item left after the selection was
    // cleared does not close the dialog.
    if (ui_->ListBoxWindows->currentItem() != nullptr &&
        !ui_->ListBoxWindows->selectedItems().isEmpty())
        done(mrOk);
}

void TFrmQVAWindowList::BitBtnCloseClick()
{
    QListWidget *list = ui_->ListBoxWindows;
    const QList<QListWidgetItem *> selected = list->selectedItems();
    if (!selected.isEmpty() && owner_ != nullptr) {
        // Only the first selected item is handled.
        QListWidgetItem *item = selected.first();
        // A window that went away meanwhile is not found, and its item stays.
        if (TFrmQVATable *window = owner_->FindTableWindow(item->text())) {
            window->close();
            // Deleting the item also takes it off the list.
            delete item;
        }
    }
    // The buttons are set here whatever happened above, and are disabled once the list is empty;
    // nothing sets them when the dialog opens.
    const bool any = list->count() > 0;
    ui_->BitBtnRestore->setEnabled(any);
    ui_->BitBtnClose->setEnabled(any);
}

QListWidget *TFrmQVAWindowList::ListBoxWindows() const
{
    return ui_->ListBoxWindows;
}

QPushButton *TFrmQVAWindowList::BitBtnRestore() const
{
    return ui_->BitBtnRestore;
}

QPushButton *TFrmQVAWindowList::BitBtnClose() const
{
    return ui_->BitBtnClose;
}

QPushButton *TFrmQVAWindowList::BitBtnCancel() const
{
    return ui_->BitBtnCancel;
}
