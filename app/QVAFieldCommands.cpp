// The picture and text field commands of the table window's field view.
#include "QVAFieldCommands.h"

#include <memory>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "QVAImageView.h"
#include "ZLEditRTF.h"
#include "ZLEditTXT.h"
#include "gui/AnsiText.h"
#include "gui/Application.h"
#include "gui/DBCtrls.h"
#include "gui/FileIo.h"
#include "gui/RichText.h"
#include "vcl/Classes.h"
#include "vcl/DB.h"

namespace {

// The largest BLOB the separate editors take in; a larger one is refused rather than read.
constexpr std::int64_t kMaxEditedBlob = 256ll * 1024 * 1024;

const char *const kPictureFilter =
    "All (*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf)|*.jpg;*.jpeg;*.bmp;*.ico;*.emf;*.wmf|"
    "JPEG Image File (*.jpg)|*.jpg|JPEG Image File (*.jpeg)|*.jpeg|Bitmaps (*.bmp)|*.bmp|"
    "Icons (*.ico)|*.ico|Enhanced Metafiles (*.emf)|*.emf|Metafiles (*.wmf)|*.wmf";
const char *const kTextFilter = "Text documents (*.txt)|*.txt";

// True only for the memo and rich-text field controls, the kinds the text commands act on; a
// picture control, any other widget and a null pointer all give false.
bool IsTextControl(const QWidget *w)
{
    return qobject_cast<const TDBMemo *>(w) != nullptr ||
           qobject_cast<const TDBRichEdit *>(w) != nullptr;
}

// Returns the widget as the common data-aware control when it is a picture, memo or rich-text
// control, and null for anything else, so TextField and UpdateControl quietly do nothing on other
// widgets.
TDBFieldControl *FieldControlOf(QWidget *w)
{
    if (auto *image = qobject_cast<TDBImage *>(w))
        return image;
    if (auto *memo = qobject_cast<TDBMemo *>(w))
        return memo;
    if (auto *rich = qobject_cast<TDBRichEdit *>(w))
        return rich;
    return nullptr;
}

} // namespace

// Both popups are built with all their actions before the dialogs are set up. ReadOnly starts as a
// function that always answers false, so every command stays enabled until the window supplies its
// own test.
TQVAFieldCommands::TQVAFieldCommands(QWidget *window, TDataSet *table)
    : QObject(window), window_(window), table_(table)
{
    ReadOnly = [] { return false; };

    // The window is the menus' parent, so they live as long as the window does.
    popupMenuImage_ = new QMenu(window);
    popupMenuImage_->setObjectName(QStringLiteral("PopupMenuImage"));
    AddItem(popupMenuImage_, "MIImageCut", "Cut", "Ctrl+Del", &TQVAFieldCommands::MIImageCutClick);
    AddItem(popupMenuImage_, "MIImageCopy", "Copy", "Ctrl+Ins",
            &TQVAFieldCommands::MIImageCopyClick);
    AddItem(popupMenuImage_, "MIImagePaste", "Paste", "Shift+Ins",
            &TQVAFieldCommands::MIImagePasteClick);
    AddItem(popupMenuImage_, "MIImageLoadFromFile", "Load from file", "F3",
            &TQVAFieldCommands::MIImageLoadFromFileClick);
    AddItem(popupMenuImage_, "MIImageSaveToFile", "Save to file", "F2",
            &TQVAFieldCommands::MIImageSaveToFileClick);
    AddItem(popupMenuImage_, "MIImageView1To1", "View 1:1", "F4",
            &TQVAFieldCommands::MIImageView1To1Click);
    popupMenuImage_->addSeparator()->setObjectName(QStringLiteral("MIImageN1"));
    AddItem(popupMenuImage_, "MIImageCenter", "Center image", "",
            &TQVAFieldCommands::MIImageCenterClick);
    AddItem(popupMenuImage_, "MIImageStretch", "Stretch image", "",
            &TQVAFieldCommands::MIImageStretchClick);
    AddItem(popupMenuImage_, "MIImageAutoDisplay", "Auto display", "",
            &TQVAFieldCommands::MIImageAutoDisplayClick);
    AddItem(popupMenuImage_, "MIImageQuickDraw", "Quick draw", "",
            &TQVAFieldCommands::MIImageQuickDrawClick);
    // These four actions are display toggles. Their check marks are reset from the picture's
    // current state each time the popup is prepared. Each is found by the object name AddItem gave
    // it, so the names here must match those above.
    for (const char *name :
         {"MIImageCenter", "MIImageStretch", "MIImageAutoDisplay", "MIImageQuickDraw"})
        popupMenuImage_->findChild<QAction *>(QString::fromLatin1(name))->setCheckable(true);

    popupMenuText_ = new QMenu(window);
    popupMenuText_->setObjectName(QStringLiteral("PopupMenuText"));
    AddItem(popupMenuText_, "MITextCut", "Cut", "Ctrl+Del", &TQVAFieldCommands::MITextCutClick);
    AddItem(popupMenuText_, "MITextCopy", "Copy", "Ctrl+Ins", &TQVAFieldCommands::MITextCopyClick);
    AddItem(popupMenuText_, "MITextPaste", "Paste", "Shift+Ins",
            &TQVAFieldCommands::MITextPasteClick);
    AddItem(popupMenuText_, "MITextLoadFromFile", "Load from file ...", "F3",
            &TQVAFieldCommands::MITextLoadFromFileClick);
    AddItem(popupMenuText_, "MITextSaveToFile", "Save as ...", "F2",
            &TQVAFieldCommands::MITextSaveToFileClick);
    AddItem(popupMenuText_, "MITextEdit", "Seperate window edit", "F4",
            &TQVAFieldCommands::MITextEditClick);

    openPictureDialog_.SetTitle(QStringLiteral("Select an image"));
    openPictureDialog_.SetFilter(QString::fromLatin1(kPictureFilter));
    // The open dialog accepts only an existing file in an existing folder.
    openPictureDialog_.SetOptions(
        {ofHideReadOnly, ofPathMustExist, ofFileMustExist, ofEnableSizing});
    savePictureDialog_.SetTitle(QStringLiteral("Save image as"));
    savePictureDialog_.SetFilter(QString::fromLatin1(kPictureFilter));
    // The save dialog asks before overwriting, and the folder must exist.
    savePictureDialog_.SetOptions(
        {ofOverwritePrompt, ofHideReadOnly, ofPathMustExist, ofEnableSizing});
    openDialogText_.SetTitle(QStringLiteral("Select a text document"));
    openDialogText_.SetFilter(QString::fromLatin1(kTextFilter));
    saveDialogText_.SetTitle(QStringLiteral("Save text as"));
    saveDialogText_.SetFilter(QString::fromLatin1(kTextFilter));
    // A question before an existing file is overwritten, as the picture dialog asks.
    saveDialogText_.SetOptions({ofOverwritePrompt});
}

TQVAFieldCommands::~TQVAFieldCommands() = default;

// Each action gets an object name so the popup preparers can look it up with findChild. A
// non-empty shortcut becomes a key sequence. This object filters the action's events, so a
// shortcut passes through eventFilter before it fires. The handler runs inside a try block, so an
// exception from a command is shown through HandleException instead of escaping the signal.
QAction *TQVAFieldCommands::AddItem(QMenu *menu, const char *name, const char *caption,
                                    const char *shortcut, void (TQVAFieldCommands::*handler)())
{
    QAction *action = menu->addAction(QString::fromLatin1(caption));
    action->setObjectName(QString::fromLatin1(name));
    // eventFilter tells which popup an action belongs to through action->parent(), so this parent
    // must stay the menu.
    action->setParent(menu);
    // An empty shortcut string means no key: the display toggles get none.
    if (*shortcut != '\0') {
        action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
        // Only while a control with this popup has the focus: the same keys mean other things
        // elsewhere in the window (F3 is "Search again" on the grid).
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    }
    action->installEventFilter(this);
    connect(action, &QAction::triggered, this, [this, handler] {
        try {
            (this->*handler)();
        } catch (...) {
            HandleException();
        }
    });
    return action;
}

// The popup's own action objects are added to the control, so their shortcuts work while the
// control has the focus. The popup shows every control's last prepared state. A right click goes
// through Popup, which prepares the items first. The event filter catches Shift+F10 on key
// release.
void TQVAFieldCommands::AttachImage(TDBImage *control)
{
    control->addActions(popupMenuImage_->actions());
    control->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(control, &QWidget::customContextMenuRequested, this, [this, control](QPoint at) {
        Popup(popupMenuImage_, &TQVAFieldCommands::PopupMenuImagePopup, control,
              control->mapToGlobal(at));
    });
    control->installEventFilter(this);
}

// Same wiring as AttachImage, with the text popup, for a memo or rich-text control.
void TQVAFieldCommands::AttachText(QWidget *control)
{
    control->addActions(popupMenuText_->actions());
    control->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(control, &QWidget::customContextMenuRequested, this, [this, control](QPoint at) {
        Popup(popupMenuText_, &TQVAFieldCommands::PopupMenuTextPopup, control,
              control->mapToGlobal(at));
    });
    control->installEventFilter(this);
}

// The focus is set first because the preparers read the window's focus widget, not Sender. The
// menu appears only when the preparer accepts that widget. Exceptions from either step are shown,
// not passed on.
void TQVAFieldCommands::Popup(QMenu *menu, bool (TQVAFieldCommands::*prepare)(), QWidget *sender,
                              const QPoint &at)
{
    try {
        // A click on a control that does not take the focus by itself still makes it the one
        // the commands act on.
        if (sender != nullptr && QApplication::focusWidget() != sender)
            sender->setFocus(Qt::PopupFocusReason);
        if ((this->*prepare)())
            menu->popup(at);
    } catch (...) {
        HandleException();
    }
}

// The window's focus widget is chosen only if it is a picture control; otherwise PopupComponent is
// cleared and the menu stays shut. Only Cut, Paste and Load depend on ReadOnly; Copy, Save, View
// and the toggles are never disabled here.
bool TQVAFieldCommands::PopupMenuImagePopup()
{
    QWidget *active = window_->focusWidget();
    if (qobject_cast<TDBImage *>(active) == nullptr) {
        popupComponent_ = nullptr;
        return false;
    }
    popupComponent_ = active;
    // ReadOnly is asked on every preparation, so a change to the window's read-only state takes
    // effect at the next popup or shortcut.
    const bool canChange = !ReadOnly();
    for (const char *name : {"MIImageCut", "MIImagePaste", "MIImageLoadFromFile"})
        popupMenuImage_->findChild<QAction *>(QString::fromLatin1(name))->setEnabled(canChange);
    // It cannot be null here, because PopupComponent was just set to a picture control.
    TDBImage *image = Image();
    const std::pair<const char *, bool> checks[] = {
        {"MIImageCenter", image->Center()},
        {"MIImageStretch", image->Stretch()},
        {"MIImageAutoDisplay", image->AutoDisplay()},
        {"MIImageQuickDraw", image->QuickDraw()},
    };
    for (auto [name, checked] : checks)
        popupMenuImage_->findChild<QAction *>(QString::fromLatin1(name))->setChecked(checked);
    return true;
}

// Same choice for a memo or rich-text control. The text popup has no check marks, only the three
// changing commands tied to ReadOnly.
bool TQVAFieldCommands::PopupMenuTextPopup()
{
    QWidget *active = window_->focusWidget();
    if (!IsTextControl(active)) {
        popupComponent_ = nullptr;
        return false;
    }
    popupComponent_ = active;
    const bool canChange = !ReadOnly();
    for (const char *name : {"MITextCut", "MITextPaste", "MITextLoadFromFile"})
        popupMenuText_->findChild<QAction *>(QString::fromLatin1(name))->setEnabled(canChange);
    return true;
}

// PopupComponent is a QPointer, so it turns null once the control is destroyed. The cast then
// yields null, and every picture command does nothing.
TDBImage *TQVAFieldCommands::Image() const
{
    return qobject_cast<TDBImage *>(popupComponent_.data());
}

// The bound field of the current memo or rich-text control. It is null for a picture control or no
// control, and may be null for an unbound control, which the callers check.
TField *TQVAFieldCommands::TextField() const
{
    TDBFieldControl *control = FieldControlOf(popupComponent_.data());
    return control != nullptr && IsTextControl(popupComponent_.data()) ? control->Field() : nullptr;
}

// A table already editing or inserting is left in that state, so a pending insert is not turned
// into an edit.
void TQVAFieldCommands::EditTable()
{
    if (table_->State() != dsEdit && table_->State() != dsInsert)
        table_->Edit();
}

// Typed text that has not yet been posted reaches the record before its BLOB is read.
void TQVAFieldCommands::UpdateControl()
{
    if (TDBFieldControl *control = FieldControlOf(popupComponent_.data()))
        control->UpdateRecord();
}

// ---- Picture commands ----

void TQVAFieldCommands::MIImageCutClick()
{
    // Cut and Paste change the field, so the table enters edit state before the clipboard call.
    if (TDBImage *image = Image()) {
        EditTable();
        image->CutToClipboard();
    }
}

// Copy only reads the picture, so the table's state is left alone.
void TQVAFieldCommands::MIImageCopyClick()
{
    if (TDBImage *image = Image())
        image->CopyToClipboard();
}

void TQVAFieldCommands::MIImagePasteClick()
{
    if (TDBImage *image = Image()) {
        EditTable();
        image->PasteFromClipboard();
    }
}

void TQVAFieldCommands::MIImageLoadFromFileClick()
{
    TDBImage *image = Image();
    // A cancelled dialog returns before the table is put into edit state.
    if (image == nullptr || !openPictureDialog_.Execute(window_))
        return;
    EditTable();
    image->LoadFromFile(openPictureDialog_.FileName());
}

void TQVAFieldCommands::MIImageSaveToFileClick()
{
    TDBImage *image = Image();
    if (image == nullptr || !savePictureDialog_.Execute(window_))
        return;
    // Saving reads the picture only, so no edit state is needed.
    image->SaveToFile(savePictureDialog_.FileName());
}

void TQVAFieldCommands::MIImageView1To1Click()
{
    TDBImage *image = Image();
    if (image == nullptr)
        return;
    // The picture is loaded from the field first, so the viewer gets the record's current content.
    image->LoadPicture();
    // The viewer belongs to this function and is destroyed once its modal run ends.
    auto view = std::make_unique<TFrmQVAImageView>(window_);
    view->SetPicture(image->Picture());
    TField *field = image->Field();
    // The viewer is titled with the bound field's name, or with the control's DataField text when
    // no field is bound.
    view->FitTo(field != nullptr ? QStringFromAnsi(field->FieldName()) : image->DataField());
    ShowModal(*view);
}

void TQVAFieldCommands::MIImageCenterClick()
{
    // Each toggle inverts the control's current setting, so the check mark from the popup and the
    // control agree.
    if (TDBImage *image = Image())
        image->SetCenter(!image->Center());
}

void TQVAFieldCommands::MIImageStretchClick()
{
    if (TDBImage *image = Image())
        image->SetStretch(!image->Stretch());
}

void TQVAFieldCommands::MIImageAutoDisplayClick()
{
    if (TDBImage *image = Image())
        image->SetAutoDisplay(!image->AutoDisplay());
}

void TQVAFieldCommands::MIImageQuickDrawClick()
{
    if (TDBImage *image = Image())
        image->SetQuickDraw(!image->QuickDraw());
}

// ---- Text commands ----

void TQVAFieldCommands::MITextCutClick()
{
    QWidget *control = popupComponent_.data();
    // The control is checked again because PopupComponent may be gone or of another kind when the
    // command is run.
    if (!IsTextControl(control))
        return;
    EditTable();
    // The call is made on whichever Qt text editor class the control turns out to be.
    if (auto *memo = qobject_cast<QPlainTextEdit *>(control))
        memo->cut();
    else if (auto *rich = qobject_cast<QTextEdit *>(control))
        rich->cut();
}

// Copy changes nothing, so it puts the table in no edit state and needs no text-control check; any
// other widget matches neither cast.
void TQVAFieldCommands::MITextCopyClick()
{
    QWidget *control = popupComponent_.data();
    if (auto *memo = qobject_cast<QPlainTextEdit *>(control))
        memo->copy();
    else if (auto *rich = qobject_cast<QTextEdit *>(control))
        rich->copy();
}

void TQVAFieldCommands::MITextPasteClick()
{
    QWidget *control = popupComponent_.data();
    if (!IsTextControl(control))
        return;
    EditTable();
    if (auto *memo = qobject_cast<QPlainTextEdit *>(control))
        memo->paste();
    else if (auto *rich = qobject_cast<QTextEdit *>(control))
        rich->paste();
}

void TQVAFieldCommands::MITextLoadFromFileClick()
{
    TField *field = TextField();
    if (field == nullptr || !openDialogText_.Execute(window_))
        return;
    // The file's text becomes the field's content, line ends as they are: read as the import
    // reads text, so that a UTF-8 file is stored in the code page and not as its bytes, and
    // text the code page cannot hold is refused before the record is touched.
    const QString path = openDialogText_.FileName();
    // The whole file is read before any conversion, so a read error leaves the record untouched.
    std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    const std::string content =
        qobject_cast<TDBRichEdit *>(popupComponent_.data()) != nullptr
            ? RichTextFileContent(bytes, path)
            : TextFileToAnsi(
                  std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
                  path);
    // Edit state begins only after the content has been converted without error.
    EditTable();
    SaveLinesToBlob(content, field);
}

void TQVAFieldCommands::MITextSaveToFileClick()
{
    TField *field = TextField();
    if (field == nullptr || !saveDialogText_.Execute(window_))
        return;
    // What the user typed into the control counts as the field's content.
    UpdateControl();
    // RTF goes out byte for byte; plain text so that "Load from file ..." reads it back as it is.
    const std::string content = LoadLinesFromBlob(field);
    // Plain text is converted back with AnsiToTextFile, and content recognised as RTF is written
    // unchanged.
    WriteWholeFile(saveDialogText_.FileName(),
                   std::string_view(IsRtf(content) ? content : AnsiToTextFile(content)));
}

void TQVAFieldCommands::MITextEditClick()
{
    QWidget *control = popupComponent_.data();
    TField *field = TextField();
    if (field == nullptr)
        return;
    // The editor starts from what the control shows, typing included.
    UpdateControl();
    // The editor's kind follows the control's: the rich-text editor for a rich-text control, the
    // plain one otherwise. Exactly one of rtf and txt is set, and editor owns that one.
    const bool rich = qobject_cast<TDBRichEdit *>(control) != nullptr;
    std::unique_ptr<TZLEditForm> editor;
    TFrmZLEditTXT *txt = nullptr;
    TFrmZLEditRTF *rtf = nullptr;
    if (rich)
        editor.reset(rtf = new TFrmZLEditRTF(window_));
    else
        editor.reset(txt = new TFrmZLEditTXT(window_));
    // On an empty table there is no record to read, so the editor starts blank.
    if (!table_->IsEmpty()) {
        std::string bytes = LoadLinesFromBlob(field);
        if (rtf != nullptr)
            rtf->LoadLines(bytes);
        else
            txt->SetLines(AnsiLinesToText(bytes));
    }
    // The field's display label and a closing bracket are appended to the editor's own caption.
    editor->setWindowTitle(editor->windowTitle() + QStringFromAnsi(field->DisplayLabel()) +
                           QLatin1Char(']'));
    if (rtf != nullptr) {
        // The editor's change handlers run once on the loaded content, as an edit by the user
        // would run them.
        rtf->RichEditRTFChange();
        rtf->RichEditRTFSelectionChange();
    } else {
        txt->MemoTXTChange();
    }
    // A store that fails (a read-only window, a lost lock) shows its error and gives the text
    // back to the user, who can retry, save it to a file or discard it knowingly.
    for (;;) {
        // Any answer but OK discards the edited text and leaves the record as it was.
        if (ShowModal(*editor) != mrOk)
            return;
        try {
            // Text the table's code page cannot hold is refused before anything is stored.
            if (txt != nullptr)
                FieldTextToAnsi(txt->Lines(), *field);
            EditTable();
            SaveLinesToBlob(rtf != nullptr ? rtf->SaveLines() : TextToAnsiLines(txt->Lines()),
                            field);
            return;
        } catch (...) {
            // After the error is shown the loop shows the same editor again, so the text is still
            // there.
            HandleException();
        }
    }
}

// ---- Keys ----

void TQVAFieldCommands::DBImageKeyUp(QWidget *sender, TKeyCode &key, TShiftState shift)
{
    // Only Shift+F10 on a picture control is handled. Setting key to 0 tells eventFilter that the
    // release was used.
    if (qobject_cast<TDBImage *>(sender) == nullptr || key != VK_F10 || !shift.Contains(ssShift))
        return;
    key = 0;
    popupComponent_ = sender;
    // The control's position within its scroll box, read as a position in the window.
    Popup(popupMenuImage_, &TQVAFieldCommands::PopupMenuImagePopup, sender,
          window_->mapToGlobal(sender->pos()));
}

void TQVAFieldCommands::DBBlobTextKeyUp(QWidget *sender, TKeyCode &key, TShiftState shift)
{
    // The same for a memo or rich-text control. Any other widget, including a picture control,
    // returns at once.
    if (!IsTextControl(sender) || key != VK_F10 || !shift.Contains(ssShift))
        return;
    key = 0;
    popupComponent_ = sender;
    Popup(popupMenuText_, &TQVAFieldCommands::PopupMenuTextPopup, sender,
          window_->mapToGlobal(sender->pos()));
}

// The filter serves two kinds of watched objects: the popup actions, for shortcut events, and the
// attached controls, for key releases.
bool TQVAFieldCommands::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Shortcut) {
        // From the keyboard a command acts on the control with the focus and is refused where
        // its popup would show it disabled, as if the popup had been opened.
        auto *action = qobject_cast<QAction *>(watched);
        QMenu *menu = action != nullptr ? qobject_cast<QMenu *>(action->parent()) : nullptr;
        if (menu == popupMenuImage_ || menu == popupMenuText_) {
            bool usable = false;
            try {
                // Preparing the popup also sets PopupComponent to the focused control, so the
                // command that follows acts on it. A focus widget of the wrong kind makes the
                // shortcut unusable.
                usable = (menu == popupMenuImage_ ? PopupMenuImagePopup() : PopupMenuTextPopup()) &&
                         action->isEnabled();
            } catch (...) {
                HandleException();
            }
            // Enabled again so that the next key reaches this check too.
            for (QAction *item : menu->actions())
                item->setEnabled(true);
            // True swallows the shortcut, so the action does not trigger.
            return !usable;
        }
    }
    if (event->type() == QEvent::KeyRelease) {
        auto *keyEvent = static_cast<QKeyEvent *>(event);
        auto *widget = qobject_cast<QWidget *>(watched);
        TKeyCode key = VirtualKeyOf(*keyEvent);
        const TShiftState shift = ShiftStateOf(keyEvent->modifiers());
        // Any other widget goes to the text handler, which checks the control's kind itself.
        if (qobject_cast<TDBImage *>(widget) != nullptr)
            DBImageKeyUp(widget, key, shift);
        else
            DBBlobTextKeyUp(widget, key, shift);
        // The key became 0 only if a handler used it, and then the release is not passed on.
        if (key == 0 && VirtualKeyOf(*keyEvent) != 0)
            return true;
    }
    return QObject::eventFilter(watched, event);
}

// ---- BLOB content ----

std::string TQVAFieldCommands::LoadLinesFromBlob(TField *field)
{
    // The whole field is read in one piece through a read stream.
    std::unique_ptr<TStream> stream = field->DataSet()->CreateBlobStream(field, bmRead);
    const std::int64_t size = stream->Size();
    // The size is checked before anything is allocated. The limit is 256 × 1024 × 1024 =
    // 268,435,456 bytes, below the 32-bit maximum of 2,147,483,647, so the cast to the read count
    // cannot overflow. A larger field raises EReadError.
    if (size > kMaxEditedBlob)
        throw EReadError(Format("The field %s is too large to edit", {field->DisplayName()}));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    stream->SetPosition(0);
    // An empty field gives an empty string without a read.
    if (size > 0)
        stream->ReadBuffer(bytes.data(), static_cast<std::int32_t>(size));
    return bytes;
}

void TQVAFieldCommands::SaveLinesToBlob(std::string_view bytes, TField *field)
{
    // A write stream is opened even for empty bytes. Only non-empty content is then written, in a
    // single call.
    std::unique_ptr<TStream> stream = field->DataSet()->CreateBlobStream(field, bmWrite);
    if (!bytes.empty())
        stream->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}
