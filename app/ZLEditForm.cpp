// The field editors' shared window behaviour: modal result through the close query, file
// commands, dropped files and hints.
#include "ZLEditForm.h"

#include <string_view>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QIcon>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QUrl>

#include "gui/Application.h"

namespace {

// The longest file name a drop may carry.
constexpr int kMaxDroppedPath = 260;

// Collects the local file paths a drag's URLs carry and skips the remote ones. Null mime data, or
// data with no local file, gives an empty list, which the event filter reads as "not a file drop"
// and leaves to the dialog.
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

// A 16 by 16 glyph for the editors' actions, drawn in Ink; a null icon for an unknown name.
QIcon DrawnGlyph(std::string_view name, const QColor &ink)
{
    // The glyph is drawn on a transparent 16 by 16 pixmap with a 1.2-pixel, round-capped pen, so
    // the coordinates ending in .5 below put a stroke on the centre of a pixel row or column.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Draws one letter centred in the whole glyph, in a 14-pixel sans serif font, after Style has
    // changed the font (bold, italic, another family ...).
    auto letter = [&](const char *text, auto style) {
        QFont font(QStringLiteral("Sans Serif"));
        font.setPixelSize(14);
        style(font);
        p.setFont(font);
        p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, QString::fromLatin1(text));
    };
    // Four strokes 3 pixels apart from y 3.5, long and short in turn. Align places each one:
    // negative starts it at x 1, positive ends it at x 15, zero centres it, so a 9-wide stroke
    // starts at (16 - 9) / 2 = 3.
    auto lines = [&](int align) {
        const int widths[] = {14, 9, 14, 9};
        for (int i = 0; i < 4; ++i) {
            int w = widths[i];
            int x = align < 0 ? 1 : align > 0 ? 15 - w : (16 - w) / 2;
            p.drawLine(QPointF(x, 3.5 + i * 3), QPointF(x + w, 3.5 + i * 3));
        }
    };
    if (name == "document-print") {
        p.drawRect(QRectF(4.5, 1.5, 7, 4));
        p.drawRoundedRect(QRectF(1.5, 5.5, 13, 6), 1, 1);
        // Shapes drawn later paint over earlier ones, so the white-filled sheet hides the outline
        // of the body where the two overlap.
        p.setBrush(Qt::white);
        p.drawRect(QRectF(4.5, 9.5, 7, 5));
    } else if (name == "edit-cut") {
        p.drawEllipse(QRectF(1.5, 10.5, 4, 4));
        p.drawEllipse(QRectF(10.5, 10.5, 4, 4));
        p.drawLine(QPointF(5, 11), QPointF(12, 1.5));
        p.drawLine(QPointF(11, 11), QPointF(4, 1.5));
    } else if (name == "edit-copy") {
        p.drawRect(QRectF(1.5, 1.5, 8, 10));
        // The front sheet is filled white, so it hides the part of the back sheet it overlaps.
        p.setBrush(Qt::white);
        p.drawRect(QRectF(6.5, 4.5, 8, 10));
    } else if (name == "edit-paste") {
        p.drawRoundedRect(QRectF(1.5, 2.5, 11, 12.5), 1, 1);
        // The clip is filled with Ink; the brush then turns white, so the sheet in front hides the
        // board behind it.
        p.setBrush(ink);
        p.drawRect(QRectF(4.5, 1, 5, 3));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(7.5, 6.5, 7, 8.5));
    } else if (name == "edit-undo") {
        QPainterPath path;
        path.moveTo(13, 13);
        path.cubicTo(14, 5, 8, 3, 3, 7);
        p.drawPath(path);
        // The path above is stroked only; the arrowhead is filled with Ink.
        p.setBrush(ink);
        p.drawPolygon(QPolygonF({QPointF(1.5, 3.5), QPointF(2.5, 9.5), QPointF(7, 6)}));
    } else if (name == "application-exit") {
        p.drawRect(QRectF(1.5, 1.5, 8, 13));
        p.drawLine(QPointF(6, 8), QPointF(14.5, 8));
        p.drawLine(QPointF(11.5, 5), QPointF(14.5, 8));
        p.drawLine(QPointF(11.5, 11), QPointF(14.5, 8));
    } else if (name == "format-text-bold") {
        letter("B", [](QFont &f) { f.setBold(true); });
    } else if (name == "format-text-italic") {
        letter("I", [](QFont &f) {
            f.setItalic(true);
            f.setFamily(QStringLiteral("Serif"));
        });
    } else if (name == "format-text-underline") {
        letter("U", [](QFont &f) { f.setUnderline(true); });
    } else if (name == "format-text-strikethrough") {
        letter("S", [](QFont &f) { f.setStrikeOut(true); });
    } else if (name == "preferences-desktop-font") {
        letter("F", [](QFont &f) { f.setFamily(QStringLiteral("Serif")); });
    } else if (name == "format-text-color") {
        QFont font(QStringLiteral("Sans Serif"));
        font.setPixelSize(12);
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRect(0, -2, 16, 14), Qt::AlignCenter, QStringLiteral("A"));
        // A fixed red bar under the letter, painted with fillRect, so the pen adds no outline to
        // it.
        p.fillRect(QRectF(1, 12.5, 14, 3), QColor(200, 30, 30));
    } else if (name == "format-fill-color") {
        p.setBrush(QColor(250, 230, 120));
        p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2, 2);
    } else if (name == "format-justify-left") {
        lines(-1);
    } else if (name == "format-justify-center") {
        lines(0);
    } else if (name == "format-justify-right") {
        lines(1);
    } else if (name == "format-list-unordered") {
        p.setBrush(ink);
        for (int i = 0; i < 3; ++i) {
            p.drawEllipse(QRectF(1.5, 2 + i * 5, 2.5, 2.5));
            p.drawLine(QPointF(6, 3.2 + i * 5), QPointF(14.5, 3.2 + i * 5));
        }
    } else {
        // The painter ends when it is destroyed at this return; the caller gets a null icon.
        return QIcon();
    }
    // The painter must end before the pixmap becomes an icon, so that the icon holds the finished
    // drawing.
    p.end();
    return QIcon(pixmap);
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
    // Widths of panel 0 (the caret position the rich editor writes), panel 1 (the "Modified" mark)
    // and panel 2 (hints). Only the last gets stretch factor 1, so it takes the rest of the bar's
    // width.
    static const int widths[] = {120, 60, 50};
    for (int i = 0; i < 3; ++i) {
        auto *label = new QLabel(statusBar);
        label->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        label->setMinimumWidth(widths[i]);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        statusBar->addWidget(label, i == 2 ? 1 : 0);
        // Until InitEditor has run these stay null, and ShowModifiedState and DisplayHint then do
        // nothing.
        panels_[i] = label;
    }
    // Both file dialogs start in the folder of the program's executable.
    QString folder = QCoreApplication::applicationDirPath();
    openDialog_.SetInitialDir(folder);
    saveDialog_.SetInitialDir(folder);
    // Files dropped on the text arrive at its viewport.
    editor->setAcceptDrops(true);
    // The filter goes on the editor and, when it has one, on the child Qt names
    // qt_scrollarea_viewport. An editor without that child gets only the first filter.
    editor->installEventFilter(this);
    if (QWidget *viewport = editor->findChild<QWidget *>(QStringLiteral("qt_scrollarea_viewport")))
        viewport->installEventFilter(this);
}

void TZLEditForm::Bind(QAction *action, std::function<void()> handler)
{
    // The handler is moved into the connection's lambda and lives as long as the connection. Its
    // exception is caught here and shown by HandleException, so it never unwinds through Qt's
    // signal delivery.
    connect(action, &QAction::triggered, this, [handler = std::move(handler)] {
        try {
            handler();
        } catch (...) {
            HandleException();
        }
    });
}

void TZLEditForm::SetGlyphs(std::initializer_list<std::pair<QAction *, const char *>> glyphs)
{
    // Drawn glyphs take the button text colour of the palette at the moment SetGlyphs runs; a
    // later palette change does not redraw them.
    const QColor ink = palette().color(QPalette::ButtonText);
    for (auto [action, name] : glyphs) {
        const std::string_view glyph(name);
        // Choice in order: the desktop theme's icon, then for the three file commands the style's
        // standard icon, then a drawn glyph. An unknown name draws a null icon, so the action
        // shows none.
        QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
        if (icon.isNull() && glyph == "document-new")
            icon = style()->standardIcon(QStyle::SP_FileIcon);
        else if (icon.isNull() && glyph == "document-open")
            icon = style()->standardIcon(QStyle::SP_DialogOpenButton);
        else if (icon.isNull() && glyph == "document-save-as")
            icon = style()->standardIcon(QStyle::SP_DialogSaveButton);
        else if (icon.isNull())
            icon = DrawnGlyph(glyph, ink);
        action->setIcon(icon);
    }
}

void TZLEditForm::FormCloseQuery(bool &canClose)
{
    // Every path below sets modalResult_ anew, so a result set earlier is replaced: the exit
    // command sets OK, yet on an unmodified text the window still closes with Cancel.
    if (!Modified()) {
        modalResult_ = mrCancel;
        return;
    }
    // Any answer other than Yes or No falls to the default branch and keeps the window open.
    switch (MessageDlg(QStringLiteral("Save changes to the field ?"), mtConfirmation,
                       {mbYes, mbNo, mbCancel}, 0)) {
    case mrYes:
        // ConfirmStore is asked only after Yes, so an editor can put its own question (the rich
        // editor asks about lost content); a No there keeps the window.
        if (ConfirmStore()) {
            modalResult_ = mrOk;
            break;
        }
        // Not storing what the editor would drop is no leave to drop the edits: the window stays
        // open with them, as Cancel keeps it.
        modalResult_ = mrNone;
        canClose = false;
        break;
    // No closes with Cancel, so the caller stores nothing and the edits are dropped.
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
    // The hint panel is emptied when a close goes ahead, so no old hint remains in panel 2.
    DisplayHint(QString());
}

void TZLEditForm::ActionFileExitExecute()
{
    // This OK is provisional: close() runs closeEvent, whose close query sets the result again.
    modalResult_ = mrOk;
    close();
}

void TZLEditForm::ActionFileOpenExecute()
{
    // Yes with a declined ConfirmStore or a cancelled save dialog stops here, and nothing is
    // loaded. No goes straight to the open dialog and drops the edits only if a file is then
    // chosen.
    if (Modified()) {
        TModalResult answer = MessageDlg(QStringLiteral("Save changes to file ?"), mtConfirmation,
                                         {mbYes, mbNo, mbCancel}, 0);
        if (answer != mrYes && answer != mrNo)
            return;
        if (answer == mrYes) {
            if (!ConfirmStore() || !saveDialog_.Execute(this))
                return;
            // The save happens before the open dialog, so cancelling the open dialog still leaves
            // this file written.
            SaveToFile(saveDialog_.FileName());
        }
    }
    if (openDialog_.Execute(this))
        LoadAsChange(openDialog_.FileName());
}

void TZLEditForm::ActionFileSaveAsExecute()
{
    // ConfirmStore comes first, so a declined loss question opens no save dialog at all.
    if (ConfirmStore() && saveDialog_.Execute(this))
        SaveToFile(saveDialog_.FileName());
}

void TZLEditForm::ShowModifiedState()
{
    // Null while InitEditor has not made the panels.
    if (panels_[1] != nullptr)
        panels_[1]->setText(Modified() ? QStringLiteral("Modified") : QString());
}

void TZLEditForm::WMDropFiles(const QStringList &files)
{
    // Only the first file counts. An empty path, or one longer than kMaxDroppedPath (260)
    // characters, is ignored without a question.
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
    // The close goes ahead unless the query clears canClose. An exception in the query is shown
    // and keeps the window open, so an error does not also close the window over the user's text.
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
    // FormClose runs only for a close that goes ahead.
    FormClose();
    event->accept();
    // The modal result, not QDialog's own Rejected, is what the caller reads.
    done(modalResult_);
}

void TZLEditForm::reject()
{
    // QDialog::reject would end exec with Rejected and skip the query; close() sends a QCloseEvent
    // to closeEvent instead.
    close();
}

bool TZLEditForm::event(QEvent *event)
{
    // Status tips of the actions and widgets under the mouse reach this window as StatusTip
    // events. Panel 2 shows them, and returning true marks them handled here.
    if (event->type() == QEvent::StatusTip) {
        DisplayHint(static_cast<QStatusTipEvent *>(event)->tip());
        return true;
    }
    return QDialog::event(event);
}

bool TZLEditForm::eventFilter(QObject *watched, QEvent *event)
{
    // Drag enter and drag move are accepted only when the data holds a local file, so every other
    // drag goes on to the default handling.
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
            // The drop is accepted before WMDropFiles asks its question and loads. Its exception
            // is shown here, so it does not leave the event filter into Qt's dispatch.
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
