// The field editors' shared window behaviour: modal result through the close query, file
// commands, dropped files and hints.
#include "ZLEditForm.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QUrl>

#include "gui/Application.h"

namespace {

// The longest file name a drop may carry.
constexpr int kMaxDroppedPath = 260;

QStringList droppedFiles(const QMimeData *data)
{
    QStringList files;
    if (data == nullptr)
        return files;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            files << url.toLocalFile();
    return files;
}

} // namespace

TZLEditForm::TZLEditForm(QWidget *owner) : QDialog(owner)
{
    setModal(true);
}

TZLEditForm::~TZLEditForm() = default;

void TZLEditForm::InitEditor(QWidget *editor, QStatusBar *statusBar)
{
    editor_ = editor;
    static const int widths[] = {120, 60, 50};
    for (int i = 0; i < 3; ++i) {
        auto *label = new QLabel(statusBar);
        label->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        label->setMinimumWidth(widths[i]);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        statusBar->addWidget(label, i == 2 ? 1 : 0);
        panels_[i] = label;
    }
    QString folder = QCoreApplication::applicationDirPath();
    openDialog_.SetInitialDir(folder);
    saveDialog_.SetInitialDir(folder);
    // Files dropped on the text arrive at its viewport.
    editor->setAcceptDrops(true);
    editor->installEventFilter(this);
    if (QWidget *viewport = editor->findChild<QWidget *>(QStringLiteral("qt_scrollarea_viewport")))
        viewport->installEventFilter(this);
}

void TZLEditForm::Bind(QAction *action, std::function<void()> handler)
{
    connect(action, &QAction::triggered, this, [handler = std::move(handler)] {
        try {
            handler();
        } catch (...) {
            HandleException();
        }
    });
}

void TZLEditForm::FormCloseQuery(bool &canClose)
{
    if (!Modified()) {
        modalResult_ = mrCancel;
        return;
    }
    switch (MessageDlg(QStringLiteral("Save changes to the field ?"), mtConfirmation,
                       {mbYes, mbNo, mbCancel}, 0)) {
    case mrYes:
        modalResult_ = mrOk;
        break;
    case mrNo:
        modalResult_ = mrCancel;
        break;
    default:
        modalResult_ = mrNone;
        canClose = false;
        break;
    }
}

void TZLEditForm::FormClose()
{
    DisplayHint(QString());
}

void TZLEditForm::ActionFileExitExecute()
{
    modalResult_ = mrOk;
    close();
}

void TZLEditForm::ActionFileOpenExecute()
{
    if (Modified()) {
        TModalResult answer = MessageDlg(QStringLiteral("Save changes to file ?"), mtConfirmation,
                                         {mbYes, mbNo, mbCancel}, 0);
        if (answer != mrYes && answer != mrNo)
            return;
        if (answer == mrYes) {
            if (!saveDialog_.Execute(this))
                return;
            SaveToFile(saveDialog_.FileName());
        }
    }
    if (openDialog_.Execute(this))
        LoadAsChange(openDialog_.FileName());
}

void TZLEditForm::ActionFileSaveAsExecute()
{
    if (saveDialog_.Execute(this))
        SaveToFile(saveDialog_.FileName());
}

void TZLEditForm::ShowModifiedState()
{
    if (panels_[1] != nullptr)
        panels_[1]->setText(Modified() ? QStringLiteral("Modified") : QString());
}

void TZLEditForm::WMDropFiles(const QStringList &files)
{
    if (files.isEmpty() || files.first().isEmpty() || files.first().size() > kMaxDroppedPath)
        return;
    if (MessageDlg(QStringLiteral("Overwrite the current document with the dropped file ?"),
                   mtConfirmation, {mbYes, mbNo}, 0) == mrYes)
        LoadAsChange(files.first());
}

void TZLEditForm::LoadAsChange(const QString &path)
{
    LoadFromFile(path);
    SetModified(true);
    ShowModifiedState();
}

void TZLEditForm::DisplayHint(const QString &hint)
{
    if (panels_[2] != nullptr)
        panels_[2]->setText(hint);
}

void TZLEditForm::closeEvent(QCloseEvent *event)
{
    bool canClose = true;
    try {
        FormCloseQuery(canClose);
    } catch (...) {
        HandleException();
        canClose = false;
    }
    if (!canClose) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
    // The modal result, not QDialog's own Rejected, is what the caller reads.
    done(modalResult_);
}

void TZLEditForm::reject()
{
    close();
}

bool TZLEditForm::event(QEvent *event)
{
    if (event->type() == QEvent::StatusTip) {
        DisplayHint(static_cast<QStatusTipEvent *>(event)->tip());
        return true;
    }
    return QDialog::event(event);
}

bool TZLEditForm::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto *drag = static_cast<QDropEvent *>(event);
        if (!droppedFiles(drag->mimeData()).isEmpty()) {
            drag->acceptProposedAction();
            return true;
        }
        break;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        QStringList files = droppedFiles(drop->mimeData());
        if (!files.isEmpty()) {
            drop->acceptProposedAction();
            try {
                WMDropFiles(files);
            } catch (...) {
                HandleException();
            }
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}
