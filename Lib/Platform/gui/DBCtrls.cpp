// Data-aware field controls and the navigator.
#include "DBCtrls.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <QToolButton>
#include <QWidgetAction>

#include "AnsiText.h"
#include "Application.h"
#include "Dialogs.h"
#include "RichText.h"

namespace {

// Memo text in the field ends its lines with CR LF; the controls use LF.
QString MemoToText(const std::string &memo)
{
    QString text = QStringFromAnsi(memo);
    // Unlike AnsiLinesToText, a final line end is kept, so the control shows the trailing empty
    // line the blob holds.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

std::string TextToMemo(QString text, const TField &field)
{
    // The text is taken by value, so only the local copy changes. No CR LF is added after the last
    // line, and FieldTextToAnsi raises before anything is stored if a character does not fit the
    // code page.
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return FieldTextToAnsi(text, field);
}

// Focus that leaves for a menu or another window is not the user leaving the control.
bool LeavesControl(const QFocusEvent *event)
{
    // Any other reason, such as Tab, a mouse click or another focus call, counts as leaving and
    // writes the pending value.
    return event->reason() != Qt::PopupFocusReason &&
           event->reason() != Qt::ActiveWindowFocusReason;
}

std::string BlobBytes(TField *field)
{
    // A null blob reads as no bytes, so a null field and an empty one load the same way.
    return field->IsNull() ? std::string() : field->AsString();
}

} // namespace

// =============================================================================================
// Field data link

void TFieldDataLink::SetFieldName(const std::string &value)
{
    // Setting the same name again does nothing; in particular the control is not reloaded.
    if (value == fieldName_)
        return;
    fieldName_ = value;
    UpdateField();
}

bool TFieldDataLink::CanModify() const
{
    // The link must not be read-only, a field must be found, and the field itself must allow
    // changes.
    return !ReadOnly() && field_ && field_->CanModify();
}

bool TFieldDataLink::Edit()
{
    // The result is whether the link is editing now, so it is also true when the dataset was
    // already in edit state.
    if (CanModify())
        TDataLink::Edit();
    return Editing();
}

void TFieldDataLink::Reset()
{
    // DataChanged clears the modified flag and calls OnDataChange, so the control reloads the
    // field's value and the typed text is dropped.
    DataChanged();
}

void TFieldDataLink::UpdateField()
{
    TField *field = nullptr;
    // A field is looked up only when the dataset is active and a name is set; otherwise the link
    // has no field.
    if (Active() && !fieldName_.empty())
        field = DataSet()->FindField(fieldName_);
    // A different field can change whether the control may be modified, so OnEditingChange
    // rechecks read-only before the reload below.
    if (field != field_) {
        field_ = field;
        if (OnEditingChange)
            OnEditingChange();
    }
    // The reload happens even when the field is unchanged, so the control always follows the
    // record it now sits on.
    DataChanged();
}

void TFieldDataLink::DataChanged()
{
    // The flag is cleared before the control loads, so content set by OnDataChange counts as
    // unmodified.
    modified_ = false;
    if (OnDataChange)
        OnDataChange();
}

void TFieldDataLink::ActiveChanged()
{
    UpdateField();
}

void TFieldDataLink::EditingChanged()
{
    if (OnEditingChange)
        OnEditingChange();
}

void TFieldDataLink::LayoutChanged()
{
    // The fields may have been made anew.
    UpdateField();
}

void TFieldDataLink::RecordChanged(TField *field)
{
    // A null field means the whole record changed; a change to another field leaves this control
    // as it is.
    if (field == nullptr || field == field_)
        DataChanged();
}

void TFieldDataLink::UpdateData()
{
    // Nothing is written unless the control reported a change.
    if (!modified_)
        return;
    if (field_ && OnUpdateData)
        OnUpdateData();
    // If OnUpdateData throws, this line is skipped and the change stays pending. A later
    // UpdateRecord or Leave tries again instead of losing the typed value.
    modified_ = false;
}

void TFieldDataLink::FocusControl(TField **field)
{
    // Setting *field to null claims the request, so the control that shows this field takes focus.
    if (field && *field && *field == field_ && OnFocusControl) {
        *field = nullptr;
        OnFocusControl();
    }
}

// =============================================================================================
// Shared control behaviour

TDBFieldControl::TDBFieldControl(QWidget *widget) : widget_(widget)
{
    // These callbacks are the only route from link events to the control: data changes reload it,
    // editing changes recompute read-only, writes save it, and focus requests reach the widget.
    link_.OnDataChange = [this] { Reload(); };
    link_.OnEditingChange = [this] { UpdateReadOnly(); };
    link_.OnUpdateData = [this] { SaveToField(); };
    link_.OnFocusControl = [this] { widget_->setFocus(Qt::OtherFocusReason); };
}

QString TDBFieldControl::DataField() const
{
    // The link keeps the field name as ANSI bytes; the Qt side sees it as a QString.
    return QStringFromAnsi(link_.FieldName());
}

void TDBFieldControl::SetDataField(const QString &name)
{
    link_.SetFieldName(QStringToAnsi(name));
}

void TDBFieldControl::SetDataSource(TDataSource *source)
{
    link_.SetDataSource(source);
    // Which field is found, and whether it can be modified, depends on the source, so read-only is
    // worked out again.
    UpdateReadOnly();
}

void TDBFieldControl::SetReadOnly(bool value)
{
    link_.SetReadOnly(value);
    UpdateReadOnly();
}

void TDBFieldControl::UpdateReadOnly()
{
    ReadOnlyChanged(!link_.CanModify());
}

void TDBFieldControl::Reload()
{
    // keepContent_ is set while BeginChange puts the dataset into edit state. The data change that
    // this may report must not overwrite what the user has just typed.
    if (keepContent_)
        return;
    // Loading() is true while the field is being loaded, so the change handlers ignore the signals
    // raised by filling the widget. It is reset on both paths, so a throwing load does not leave
    // the control deaf to edits.
    loading_ = true;
    try {
        LoadFromField();
    } catch (...) {
        loading_ = false;
        throw;
    }
    loading_ = false;
    UpdateReadOnly();
}

bool TDBFieldControl::BeginChange()
{
    // Already editing: no need to ask the dataset again.
    if (link_.Editing())
        return true;
    bool editing = false;
    keepContent_ = true;
    // Guard reports any exception from Edit. The change is allowed only if Edit did not throw and
    // the link really is editing afterwards.
    bool ok = Guard([this, &editing] { editing = link_.Edit(); });
    keepContent_ = false;
    return ok && editing;
}

bool TDBFieldControl::Guard(const std::function<void()> &action)
{
    // Any exception goes to the default error box, and the caller gets false instead of an
    // exception.
    try {
        action();
        return true;
    } catch (...) {
        HandleException();
        return false;
    }
}

bool TDBFieldControl::HandleKey(QKeyEvent *event, bool enterWrites)
{
    // Returns true when the key was used here; the caller then does not hand it on.
    switch (VirtualKeyOf(*event)) {
    case VK_ESCAPE:
        // With nothing typed, Escape is left for others, for example a dialog's cancel.
        if (!link_.IsModified())
            return false;
        // Puts the field's value back in the control and clears the pending change.
        Guard([this] { link_.Reset(); });
        event->accept();
        return true;
    case VK_RETURN:
        // Memo and rich edit pass false, so Enter reaches the editor as a new line.
        if (!enterWrites)
            return false;
        // A refused value uses the key up; otherwise Enter goes on (a dialog's default button).
        return !Guard([this] { link_.UpdateRecord(); });
    default:
        return false;
    }
}

void TDBFieldControl::Leave()
{
    if (!link_.IsModified())
        return;
    // A value the field refuses sends focus back to the control. This is done through the event
    // loop so it comes after the focus change under way, and QPointer skips it if the widget is
    // deleted meanwhile.
    if (!Guard([this] { link_.UpdateRecord(); })) {
        QPointer<QWidget> widget(widget_);
        QTimer::singleShot(0, widget_, [widget] {
            if (widget)
                widget->setFocus(Qt::OtherFocusReason);
        });
    }
}

// =============================================================================================
// Edit

TDBEdit::TDBEdit(QWidget *parent) : QLineEdit(parent), TDBFieldControl(this)
{
    // textEdited is emitted only for changes the user makes, not for setText, so loading does not
    // count as an edit.
    connect(this, &QLineEdit::textEdited, this, &TDBEdit::TextEdited);
    // Shows the empty, unbound state at once, before any field is linked.
    Reload();
}

void TDBEdit::LoadFromField()
{
    TField *field = Field();
    if (field == nullptr) {
        setText(QString());
        // With no field the control goes back to QLineEdit's default length limit.
        setMaxLength(32767);
        return;
    }
    const bool text = field->DataType() == ftString || field->DataType() == ftWideString ||
                      field->DataType() == ftFixedChar;
    // Only text fields limit the length, to the field's size; a string field of size 10 allows 10
    // characters. Other types, or size 0, use the default.
    setMaxLength(text && field->Size() > 0 ? field->Size() : 32767);
    setAlignment((field->Alignment() == taRightJustify ? Qt::AlignRight
                  : field->Alignment() == taCenter     ? Qt::AlignHCenter
                                                       : Qt::AlignLeft) |
                 Qt::AlignVCenter);
    // While the user works in it the control shows the text to edit, else the text to read.
    const bool editingText = hasFocus() && DataLink().CanModify();
    // editingText depends on hasFocus(), which is why focusInEvent and focusOutEvent reload: they
    // switch between the two texts.
    setText(QStringFromAnsi(editingText ? field->Text() : field->DisplayText()));
    // Puts the cursor at the start so the beginning of a long value is in view.
    setCursorPosition(0);
}

void TDBEdit::SaveToField()
{
    // FieldTextToAnsi raises if a character cannot be stored, before SetText sees any text.
    Field()->SetText(FieldTextToAnsi(text(), *Field()));
}

void TDBEdit::ReadOnlyChanged(bool readOnly)
{
    setReadOnly(readOnly);
}

void TDBEdit::TextEdited(const QString &)
{
    if (Loading())
        return;
    // The dataset refused to edit: reloading takes the keystroke back out, so the control never
    // shows a value the record does not hold.
    if (!BeginChange()) {
        Guard([this] { Reload(); });
        return;
    }
    Changed();
}

void TDBEdit::keyPressEvent(QKeyEvent *event)
{
    // After Escape puts the value back, or Enter writes it, the whole text is selected.
    if (HandleKey(event, true)) {
        selectAll();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TDBEdit::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    // Gaining focus switches to the editing text unless a change is pending, because reloading
    // then would drop the change.
    if (!DataLink().IsModified())
        Guard([this] { Reload(); });
}

void TDBEdit::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    // Focus lost to a popup or to another window neither writes nor reloads.
    if (!LeavesControl(event))
        return;
    Leave();
    // If the write failed, the change is still pending and no reload happens, so the typed text
    // stays in the control for correcting.
    if (!DataLink().IsModified())
        Guard([this] { Reload(); });
}

// =============================================================================================
// Check box

TDBCheckBox::TDBCheckBox(QWidget *parent) : QCheckBox(parent), TDBFieldControl(this)
{
    Reload();
}

void TDBCheckBox::LoadFromField()
{
    TField *field = Field();
    if (field == nullptr || field->IsNull()) {
        // No field and a null value both show as partly checked. Tristate is switched on only for
        // this, so the user's clicks never reach the partial state.
        setTristate(true);
        setCheckState(Qt::PartiallyChecked);
        return;
    }
    setCheckState(field->AsBoolean() ? Qt::Checked : Qt::Unchecked);
    setTristate(false);
}

void TDBCheckBox::SaveToField()
{
    // The partial state can come only from a null load; saving it stores null again.
    if (checkState() == Qt::PartiallyChecked)
        Field()->Clear();
    else
        Field()->SetAsBoolean(checkState() == Qt::Checked);
}

// Overrides Qt's cycling so that a click moves only between checked and unchecked, even from the
// partial state.
void TDBCheckBox::nextCheckState()
{
    if (!BeginChange()) {
        Guard([this] { Reload(); });
        return;
    }
    setCheckState(checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    setTristate(false);
    Changed();
    // Nothing of a click is left to type: the value goes into the record at once.
    if (!Guard([this] { UpdateRecord(); }))
        Guard([this] { Reload(); });
}

void TDBCheckBox::keyPressEvent(QKeyEvent *event)
{
    if (HandleKey(event, true))
        return;
    QCheckBox::keyPressEvent(event);
}

void TDBCheckBox::focusOutEvent(QFocusEvent *event)
{
    QCheckBox::focusOutEvent(event);
    if (LeavesControl(event))
        Leave();
}

// =============================================================================================
// Radio group

TDBRadioGroup::TDBRadioGroup(QWidget *parent) : TRadioGroup(parent), TDBFieldControl(this)
{
    // ItemClicked carries the index of the button the user chose.
    connect(this, &TRadioGroup::ItemClicked, this, &TDBRadioGroup::ButtonClicked);
    Reload();
}

void TDBRadioGroup::SetValues(const QStringList &values)
{
    values_ = values;
    Guard([this] { Reload(); });
}

void TDBRadioGroup::SetItems(const QStringList &items)
{
    TRadioGroup::SetItems(items);
    // New buttons take their enabled state from the link at once, as ReadOnlyChanged would set it.
    SetButtonsEnabled(DataLink().CanModify());
    Guard([this] { Reload(); });
}

QString TDBRadioGroup::ValueOf(int index) const
{
    // An item with no value of its own stores its caption. With values ["Y"] and items ["Yes",
    // "No"], item 0 stores "Y" and item 1 stores "No".
    return index < values_.size() ? values_[index] : Items().value(index);
}

void TDBRadioGroup::LoadFromField()
{
    TField *field = Field();
    int index = -1;
    if (field != nullptr) {
        const QString text = QStringFromAnsi(field->Text());
        // The first item whose value equals the field's text wins. If none matches, the index
        // stays -1 and no button is selected.
        for (int i = 0; i < Items().size() && index < 0; ++i)
            if (ValueOf(i) == text)
                index = i;
    }
    SetItemIndex(index);
}

void TDBRadioGroup::SaveToField()
{
    const int index = ItemIndex();
    // No selection stores null.
    if (index < 0)
        Field()->Clear();
    else
        Field()->SetAsString(QStringToAnsi(ValueOf(index)));
}

void TDBRadioGroup::ReadOnlyChanged(bool readOnly)
{
    SetButtonsEnabled(!readOnly);
}

void TDBRadioGroup::ButtonClicked(int index)
{
    // SetItemIndex during a load must not count as a click.
    if (Loading())
        return;
    if (!BeginChange()) {
        Guard([this] { Reload(); });
        return;
    }
    SetItemIndex(index);
    Changed();
    // As with a check box, a click leaves nothing to type: the value goes in at once.
    if (!Guard([this] { UpdateRecord(); }))
        Guard([this] { Reload(); });
}

void TDBRadioGroup::keyPressEvent(QKeyEvent *event)
{
    if (HandleKey(event, true))
        return;
    TRadioGroup::keyPressEvent(event);
}

// =============================================================================================
// Text label

TDBText::TDBText(QWidget *parent) : QLabel(parent), TDBFieldControl(this)
{
    // Plain text, so field content that looks like markup is shown as it stands.
    setTextFormat(Qt::PlainText);
    Reload();
}

void TDBText::LoadFromField()
{
    TField *field = Field();
    setText(field ? QStringFromAnsi(field->DisplayText()) : QString());
}

// =============================================================================================
// Memo

TDBMemo::TDBMemo(QWidget *parent) : QPlainTextEdit(parent), TDBFieldControl(this)
{
    connect(this, &QPlainTextEdit::textChanged, this, &TDBMemo::ContentsChanged);
    Reload();
}

void TDBMemo::LoadFromField()
{
    TField *field = Field();
    // Blob memos hold CR LF lines and are converted; other fields show their Text as it is.
    if (field == nullptr)
        setPlainText(QString());
    else if (field->IsBlob())
        setPlainText(MemoToText(BlobBytes(field)));
    else
        setPlainText(QStringFromAnsi(field->Text()));
    // Marks the loaded content as unchanged in the document's own flag.
    document()->setModified(false);
}

void TDBMemo::SaveToField()
{
    TField *field = Field();
    // toPlainText() would turn no-break spaces into spaces.
    const QString text = PlainText(*document());
    // A blob gets CR LF line ends. Other fields take the LF text, checked for the code page.
    if (field->IsBlob())
        field->SetAsString(TextToMemo(text, *field));
    else
        field->SetText(FieldTextToAnsi(text, *field));
}

void TDBMemo::ReadOnlyChanged(bool readOnly)
{
    setReadOnly(readOnly);
}

void TDBMemo::ContentsChanged()
{
    if (Loading())
        return;
    if (!BeginChange()) {
        Guard([this] { Reload(); });
        return;
    }
    Changed();
}

void TDBMemo::keyPressEvent(QKeyEvent *event)
{
    // Enter is a new line here.
    if (HandleKey(event, false))
        return;
    QPlainTextEdit::keyPressEvent(event);
}

void TDBMemo::focusOutEvent(QFocusEvent *event)
{
    QPlainTextEdit::focusOutEvent(event);
    if (LeavesControl(event))
        Leave();
}

// =============================================================================================
// Rich edit

TDBRichEdit::TDBRichEdit(QWidget *parent) : TRichEdit(parent), TDBFieldControl(this)
{
    setAcceptRichText(true);
    connect(this, &QTextEdit::textChanged, this, &TDBRichEdit::ContentsChanged);
    Reload();
}

void TDBRichEdit::LoadFromField()
{
    TField *field = Field();
    if (field == nullptr) {
        clear();
    } else {
        std::string bytes = BlobBytes(field);
        // dropped_ lists what the last load could not keep; it is reset on each load, and so is
        // the user's consent.
        dropped_.clear();
        dropAgreed_ = false;
        try {
            dropped_ = LoadRichText(bytes, *document());
        } catch (const ERichTextError &e) {
            // RTF that cannot be read here (nested too deeply, or in a code page that cannot be
            // converted): its source as text, and an edit would replace the whole document, so
            // the first change asks.
            setPlainText(QStringFromAnsi(bytes));
            // A one-item list is enough for ContentsChanged to ask before the first change.
            dropped_ = QStringList{QStringLiteral("rich text that cannot be read here (%1)")
                                       .arg(QStringFromAnsi(e.Message()))};
        }
    }
    document()->setModified(false);
}

void TDBRichEdit::SaveToField()
{
    // The whole document is written as RTF, replacing the field's earlier bytes.
    Field()->SetAsString(WriteRtf(*document()));
}

void TDBRichEdit::ReadOnlyChanged(bool readOnly)
{
    setReadOnly(readOnly);
}

void TDBRichEdit::ContentsChanged()
{
    if (Loading())
        return;
    // The first change to content the document could not keep whole asks first; No puts the
    // field's content back.
    if (!dropped_.isEmpty() && !dropAgreed_) {
        // Answering No reloads the field and undoes the change. Yes is remembered until the next
        // load, so the question comes once per record.
        if (MessageDlg(RichTextLossQuestion(dropped_), mtWarning, {mbYes, mbNo}, 0) != mrYes) {
            Guard([this] { Reload(); });
            return;
        }
        dropAgreed_ = true;
    }
    if (!BeginChange()) {
        Guard([this] { Reload(); });
        return;
    }
    Changed();
}

void TDBRichEdit::keyPressEvent(QKeyEvent *event)
{
    if (HandleKey(event, false))
        return;
    QTextEdit::keyPressEvent(event);
}

void TDBRichEdit::focusOutEvent(QFocusEvent *event)
{
    QTextEdit::focusOutEvent(event);
    if (LeavesControl(event))
        Leave();
}

// =============================================================================================
// Date edit

TDBDateEdit::TDBDateEdit(QWidget *parent)
    : QWidget(parent), TDBFieldControl(this), edit_(new QLineEdit(this)),
      button_(new QToolButton(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(edit_);
    layout->addWidget(button_);
    edit_->setObjectName("Editor");
    edit_->setClearButtonEnabled(true);
    button_->setObjectName("CalendarButton");
    button_->setArrowType(Qt::DownArrow);
    button_->setToolTip(QStringLiteral("Choose a date"));
    // The button never takes focus, so a click on it does not move focus away from the editor and
    // does not trigger Leave.
    button_->setFocusPolicy(Qt::NoFocus);
    // Focus given to the composite, including from FocusControl, lands in the line edit.
    setFocusProxy(edit_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The edit's key and focus-out events are handled in eventFilter, since they belong to the
    // inner widget.
    edit_->installEventFilter(this);
    connect(edit_, &QLineEdit::textEdited, this, [this] {
        if (Loading())
            return;
        if (!BeginChange()) {
            Guard([this] { Reload(); });
            return;
        }
        Changed();
    });
    connect(button_, &QToolButton::clicked, this, [this] { ShowCalendar(); });
    Reload();
}

bool TDBDateEdit::WithTime() const
{
    return Field() != nullptr && Field()->DataType() == ftDateTime;
}

void TDBDateEdit::LoadFromField()
{
    // A date-time shows whole, as the grid shows it (the time left out at midnight).
    const bool withTime = WithTime();
    const QString placeholder =
        withTime ? QStringLiteral("yyyy-mm-dd hh:nn:ss") : QStringLiteral("yyyy-mm-dd");
    // Only when the field's kind changes are the placeholder and minimum width set again.
    if (edit_->placeholderText() != placeholder) {
        edit_->setPlaceholderText(placeholder);
        // Room for the text and the clear button.
        const QFontMetrics metrics = edit_->fontMetrics();
        // The width fits a sample of the longest text plus two line heights, room for the clear
        // button, and a small margin.
        edit_->setMinimumWidth(metrics.horizontalAdvance(withTime
                                                             ? QStringLiteral("0000-00-00 00:00:00")
                                                             : QStringLiteral("0000-00-00")) +
                               2 * metrics.height() + 8);
    }
    TField *field = Field();
    if (field == nullptr || field->IsNull())
        edit_->setText(QString());
    else
        edit_->setText(QStringFromAnsi(withTime ? DateTimeToStr(field->AsDateTime())
                                                : DateToStr(field->AsDateTime())));
}

TDateTime TDBDateEdit::Date() const
{
    const std::string text = QStringToAnsi(edit_->text().trimmed());
    // 0 stands for no date; SaveToField clears the field for it.
    if (text.empty())
        return 0;
    // Text that is not a date makes these raise EConvertError for the caller, as ShowCalendar
    // expects.
    return WithTime() ? StrToDateTime(text) : StrToDate(text);
}

void TDBDateEdit::SaveToField()
{
    TField *field = Field();
    const TDateTime date = Date();
    if (date == 0) {
        field->Clear();
        return;
    }
    TTimeStamp stamp = DateTimeToTimeStamp(date);
    if (!WithTime()) {
        // A date-only field keeps no time of day.
        stamp.Time = 0;
    } else if (!field->IsNull()) {
        // A date typed alone changes the date only; a time as the field shows it (to the
        // second) is the time the field holds, milliseconds included.
        const TDateTime held = field->AsDateTime();
        const bool timeTyped = edit_->text().trimmed().contains(QLatin1Char(':'));
        // If the field holds 10:15:30.250 and the user types 10:15:30, the .250 survives. Typing
        // 10:16:00 stores the new time, and typing a date alone keeps 10:15:30.250.
        if (!timeTyped || TimeToStr(date) == TimeToStr(held))
            stamp.Time = DateTimeToTimeStamp(held).Time;
    }
    field->SetAsDateTime(TimeStampToDateTime(stamp));
}

void TDBDateEdit::SetDate(TDateTime date)
{
    // Unlike the typing path, a refused edit raises here, naming the field or else the field name
    // that was set.
    if (!BeginChange())
        DatabaseErrorFmt("Field '%s' cannot be modified",
                         {Field() ? Field()->DisplayName() : QStringToAnsi(DataField())});
    // A date-time keeps the time its text shows.
    QString text = date == 0 ? QString() : QStringFromAnsi(DateToStr(date));
    const QString shown = edit_->text().trimmed();
    // Everything from the first space on, which is the time part, is added to the new date, so
    // picking a day keeps the time typed.
    const qsizetype gap = shown.indexOf(QLatin1Char(' '));
    if (!text.isEmpty() && WithTime() && gap > 0)
        text += shown.mid(gap);
    edit_->setText(text);
    Changed();
    // The picked date goes into the record at once, as a click does in a check box.
    UpdateRecord();
}

void TDBDateEdit::ReadOnlyChanged(bool readOnly)
{
    edit_->setReadOnly(readOnly);
    button_->setEnabled(!readOnly);
}

bool TDBDateEdit::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == edit_) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (HandleKey(key, true)) {
                edit_->selectAll();
                return true;
            }
            // Alt+Down opens the calendar, as the button does.
            if (key->key() == Qt::Key_Down && (key->modifiers() & Qt::AltModifier)) {
                ShowCalendar();
                return true;
            }
        } else if (event->type() == QEvent::FocusOut) {
            if (LeavesControl(static_cast<QFocusEvent *>(event)))
                Leave();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TDBDateEdit::ShowCalendar()
{
    // A read-only field gets no calendar.
    if (!DataLink().CanModify())
        return;
    QMenu menu(this);
    // The calendar is a child of the menu, so it is destroyed with the menu when this method
    // returns.
    auto *calendar = new QCalendarWidget(&menu);
    calendar->setGridVisible(true);
    try {
        // If the typed text is a date, the calendar starts on that date.
        const TDateTime shown = Date();
        if (shown != 0) {
            int y = 0, m = 0, d = 0;
            DecodeDate(shown, y, m, d);
            calendar->setSelectedDate(QDate(y, m, d));
        }
    } catch (const EConvertError &) {
        // Text that is no date yet: the calendar starts at today.
    }
    auto *action = new QWidgetAction(&menu);
    action->setDefaultWidget(calendar);
    menu.addAction(action);
    // Capturing menu by reference works because exec below blocks until the menu closes. The menu
    // closes before SetDate, which may raise an error box.
    connect(calendar, &QCalendarWidget::clicked, &menu, [this, &menu](const QDate &date) {
        menu.close();
        Guard([this, date] { SetDate(EncodeDate(date.year(), date.month(), date.day())); });
    });
    // exec blocks; the menu appears just below the control.
    menu.exec(mapToGlobal(QPoint(0, height())));
}

// =============================================================================================
// Image

TDBImage::TDBImage(QWidget *parent) : QFrame(parent), TDBFieldControl(this)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    setMinimumSize(32, 32);
    Reload();
}

QSize TDBImage::sizeHint() const
{
    const int line = fontMetrics().height();
    // About ten lines wide and seven and a half lines tall in the widget's font.
    return {line * 10, line * 15 / 2};
}

void TDBImage::SetCenter(bool value)
{
    center_ = value;
    update();
}

void TDBImage::SetStretch(bool value)
{
    stretch_ = value;
    update();
}

void TDBImage::SetAutoDisplay(bool value)
{
    if (value == autoDisplay_)
        return;
    autoDisplay_ = value;
    // Turning the option on reads the picture now; turning it off keeps what is shown.
    if (value)
        LoadPicture();
}

void TDBImage::LoadFromField()
{
    picture_.Clear();
    pictureError_.clear();
    loaded_ = false;
    TField *field = Field();
    // Without autoDisplay_ nothing is read and loaded_ stays false, so paintEvent shows the
    // field's label until LoadPicture is called.
    if (field != nullptr && autoDisplay_) {
        const std::string bytes = BlobBytes(field);
        try {
            picture_.LoadFromBytes(
                std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
        } catch (const std::exception &error) {
            // Shown in place of the picture; the stored bytes stay as they are.
            pictureError_ = QStringFromAnsi(error.what());
        }
        // loaded_ is set even when reading failed, so the error message is shown and later
        // LoadPicture calls do not read again.
        loaded_ = true;
    }
    update();
}

void TDBImage::LoadPicture()
{
    // Reading again would throw away a picture the user has set but not yet written.
    if (loaded_ || Field() == nullptr || DataLink().IsModified())
        return;
    const bool autoDisplay = autoDisplay_;
    // Forces one load with autoDisplay_ on. The old setting comes back whether Reload succeeds or
    // throws.
    autoDisplay_ = true;
    try {
        Reload();
    } catch (...) {
        autoDisplay_ = autoDisplay;
        throw;
    }
    autoDisplay_ = autoDisplay;
}

void TDBImage::SaveToField()
{
    TField *field = Field();
    const std::vector<std::uint8_t> bytes = picture_.SaveToBytes();
    // An empty picture stores null rather than no bytes.
    if (bytes.empty())
        field->Clear();
    else
        field->SetAsString(std::string(bytes.begin(), bytes.end()));
}

void TDBImage::SetPicture(const TPicture &picture)
{
    if (!BeginChange())
        DatabaseErrorFmt("Field '%s' cannot be modified",
                         {Field() ? Field()->DisplayName() : QStringToAnsi(DataField())});
    // The picture counts as loaded and readable, so paintEvent draws it instead of the label or an
    // old error.
    picture_ = picture;
    pictureError_.clear();
    loaded_ = true;
    Changed();
    update();
}

void TDBImage::CopyToClipboard()
{
    LoadPicture();
    // A metafile goes as its own bytes, not as the placeholder it shows.
    if (!picture_.Empty())
        QGuiApplication::clipboard()->setMimeData(PictureToMimeData(picture_));
}

void TDBImage::CutToClipboard()
{
    CopyToClipboard();
    // The empty picture that replaces it is written as null by SaveToField.
    SetPicture(TPicture());
}

void TDBImage::PasteFromClipboard()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    // Anything on the clipboard that is not a picture is ignored without an error.
    if (!MimeDataHasPicture(data))
        return;
    TPicture picture;
    PictureFromMimeData(picture, data);
    SetPicture(picture);
}

void TDBImage::LoadFromFile(const QString &path)
{
    TPicture picture;
    picture.LoadFromFile(path);
    SetPicture(picture);
}

void TDBImage::SaveToFile(const QString &path)
{
    // Loads first, so a picture not yet displayed is saved from the field's bytes, not from the
    // empty picture.
    LoadPicture();
    picture_.SaveToFile(path);
}

void TDBImage::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    // The picture and text sit one pixel inside the frame's contents, and the focus rectangle is
    // drawn on this area.
    const QRect area = contentsRect().adjusted(1, 1, -1, -1);
    painter.setClipRect(area);
    TField *field = Field();
    if (!loaded_ || !pictureError_.isEmpty()) {
        // No picture read yet: the field's label; an unreadable one: why.
        QString text = !pictureError_.isEmpty() ? pictureError_
                       : field                  ? QStringFromAnsi(field->DisplayLabel())
                                                : QString();
        painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, text);
    } else if (!picture_.Empty()) {
        const QImage &image = picture_.Image();
        QRect target(area.topLeft(), image.size());
        if (stretch_) {
            // Stretching scales up or down but keeps the aspect ratio: 100×50 in a 200×200 area
            // becomes 200×100, at the top left unless centred.
            target.setSize(image.size().scaled(area.size(), Qt::KeepAspectRatio));
            if (center_)
                target.moveCenter(area.center());
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
        } else if (center_) {
            target.moveCenter(area.center());
        }
        painter.drawImage(target, image);
    }
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = area;
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void TDBImage::keyPressEvent(QKeyEvent *event)
{
    const TKeyCode key = VirtualKeyOf(*event);
    const TShiftState shift = ShiftStateOf(event->modifiers());
    // The modifiers must match exactly, so Ctrl+Shift+C is not copy.
    const bool ctrl = shift == TShiftState{ssCtrl};
    const bool shifted = shift == TShiftState{ssShift};
    if (key == VK_ESCAPE && DataLink().IsModified()) {
        Guard([this] { DataLink().Reset(); });
    } else if (key == VK_RETURN && shift.Empty()) {
        // Enter reads a picture that autoDisplay_ left unloaded.
        Guard([this] { LoadPicture(); });
    } else if ((ctrl && (key == 'C' || key == VK_INSERT))) {
        Guard([this] { CopyToClipboard(); });
    } else if ((ctrl && key == 'X') || (shifted && key == VK_DELETE)) {
        Guard([this] { CutToClipboard(); });
    } else if ((ctrl && key == 'V') || (shifted && key == VK_INSERT)) {
        Guard([this] { PasteFromClipboard(); });
    } else {
        QFrame::keyPressEvent(event);
        return;
    }
    // Only the keys handled above are accepted; others went to QFrame.
    event->accept();
}

void TDBImage::mouseDoubleClickEvent(QMouseEvent *event)
{
    Guard([this] { LoadPicture(); });
    QFrame::mouseDoubleClickEvent(event);
}

void TDBImage::mousePressEvent(QMouseEvent *event)
{
    // A click gives the control focus, so its keys and focus rectangle follow.
    setFocus(Qt::MouseFocusReason);
    QFrame::mousePressEvent(event);
}

void TDBImage::focusOutEvent(QFocusEvent *event)
{
    QFrame::focusOutEvent(event);
    // Repaints to remove the focus rectangle.
    update();
    if (LeavesControl(event))
        Leave();
}

// =============================================================================================
// Navigator

namespace {

struct NavigatorButton {
    const char *name;
    const char *hint;
};

// Entry i belongs to TNavigateBtn value i, since the constructor casts the index, so the order
// must follow that enumeration.
constexpr NavigatorButton kNavigatorButtons[10] = {
    {"First", "First record"},   {"Prior", "Prior record"},   {"Next", "Next record"},
    {"Last", "Last record"},     {"Insert", "Insert record"}, {"Delete", "Delete record"},
    {"Edit", "Edit record"},     {"Post", "Post edit"},       {"Cancel", "Cancel edit"},
    {"Refresh", "Refresh data"},
};

// The button's glyph, drawn in the palette's button text colour so that it follows the style
// (the disabled look is made from it by Qt).
QIcon NavigatorGlyph(TNavigateBtn button, const QColor &color)
{
    // Drawn at the device pixel ratio, so the 16×16 glyph stays sharp on high-density screens.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(16, 16) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(color);
    auto triangle = [&p](QPointF a, QPointF b, QPointF c) {
        QPainterPath path;
        path.moveTo(a);
        path.lineTo(b);
        path.lineTo(c);
        path.closeSubpath();
        p.drawPath(path);
    };
    switch (button) {
    case nbFirst:
        p.drawLine(QPointF(4, 4), QPointF(4, 12));
        triangle({12, 4}, {12, 12}, {6, 8});
        break;
    case nbPrior:
        triangle({11, 4}, {11, 12}, {5, 8});
        break;
    case nbNext:
        triangle({5, 4}, {5, 12}, {11, 8});
        break;
    case nbLast:
        p.drawLine(QPointF(12, 4), QPointF(12, 12));
        triangle({4, 4}, {4, 12}, {10, 8});
        break;
    case nbInsert:
        p.drawLine(QPointF(8, 3.5), QPointF(8, 12.5));
        p.drawLine(QPointF(3.5, 8), QPointF(12.5, 8));
        break;
    case nbDelete:
        p.drawLine(QPointF(3.5, 8), QPointF(12.5, 8));
        break;
    case nbEdit:
        triangle({4, 11}, {12, 11}, {8, 5});
        break;
    case nbPost:
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({QPointF(3.5, 8.5), QPointF(6.5, 11.5), QPointF(12.5, 4.5)}));
        break;
    case nbCancel:
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
        break;
    case nbRefresh: {
        p.setBrush(Qt::NoBrush);
        // Qt takes arc angles in sixteenths of a degree: the arc starts at 60° and sweeps 290°,
        // and the triangle is its arrowhead.
        p.drawArc(QRectF(3.5, 3.5, 9, 9), 60 * 16, 290 * 16);
        p.setBrush(color);
        triangle({10.5, 1.5}, {13.5, 5.5}, {9, 6.5});
        break;
    }
    }
    p.end();
    return QIcon(pixmap);
}

} // namespace

class TDBNavigator::Link : public TDataLink {
public:
    explicit Link(TDBNavigator *navigator) : navigator_(navigator) {}

protected:
    // Every state change of the dataset updates which buttons are enabled.
    void ActiveChanged() override { navigator_->UpdateButtons(); }
    void EditingChanged() override { navigator_->UpdateButtons(); }
    void DataSetChanged() override { navigator_->UpdateButtons(); }

private:
    TDBNavigator *navigator_;
};

TDBNavigator::TDBNavigator(QWidget *parent) : QWidget(parent), link_(std::make_unique<Link>(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The colour is read once, so the glyphs keep the palette the widget had when it was made.
    const QColor glyph = palette().color(QPalette::ButtonText);
    for (int i = 0; i < 10; ++i) {
        auto *button = new QToolButton(this);
        const auto which = static_cast<TNavigateBtn>(i);
        button->setObjectName(QStringLiteral("Btn") + QLatin1String(kNavigatorButtons[i].name));
        button->setToolTip(QLatin1String(kNavigatorButtons[i].hint));
        button->setIcon(NavigatorGlyph(which, glyph));
        button->setFocusPolicy(Qt::NoFocus);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // An exception from a button goes to the default error box instead of out of the slot.
        connect(button, &QToolButton::clicked, this, [this, which] {
            try {
                BtnClick(which);
            } catch (...) {
                HandleException();
            }
        });
        layout->addWidget(button);
        buttons_[i] = button;
    }
    UpdateButtons();
}

TDBNavigator::~TDBNavigator() = default;

TDataSource *TDBNavigator::DataSource() const
{
    return link_->DataSource();
}

void TDBNavigator::SetDataSource(TDataSource *source)
{
    link_->SetDataSource(source);
    UpdateButtons();
}

void TDBNavigator::SetVisibleButtons(TButtonSet value)
{
    visible_ = value;
    for (int i = 0; i < 10; ++i)
        buttons_[i]->setVisible(value.Contains(static_cast<TNavigateBtn>(i)));
}

void TDBNavigator::SetFlat(bool value)
{
    for (QToolButton *button : buttons_)
        button->setAutoRaise(value);
}

QToolButton *TDBNavigator::Button(TNavigateBtn button) const
{
    return buttons_[static_cast<int>(button)];
}

void TDBNavigator::UpdateButtons()
{
    TDataSet *dataSet = link_->DataSet();
    // When active is false, the flags below are false without calling dataSet, which may then be
    // null.
    const bool active = isEnabled() && link_->Active() && dataSet != nullptr;
    const bool up = active && !dataSet->Bof();
    const bool down = active && !dataSet->Eof();
    const bool canModify = active && dataSet->CanModify();
    const bool editing = active && link_->Editing();
    Button(nbFirst)->setEnabled(up);
    Button(nbPrior)->setEnabled(up);
    Button(nbNext)->setEnabled(down);
    Button(nbLast)->setEnabled(down);
    Button(nbInsert)->setEnabled(canModify);
    // Bof and Eof together mean there is no record, so there is nothing to delete. Because
    // canModify is false when dataSet is null, dataSet is never dereferenced then.
    Button(nbDelete)->setEnabled(canModify && !(dataSet->Bof() && dataSet->Eof()));
    Button(nbEdit)->setEnabled(canModify && !editing);
    Button(nbPost)->setEnabled(canModify && editing);
    Button(nbCancel)->setEnabled(canModify && editing);
    // Refresh is refused while editing so that a pending edit is not discarded.
    Button(nbRefresh)->setEnabled(active && !editing);
}

void TDBNavigator::BtnClick(TNavigateBtn button)
{
    TDataSet *dataSet = link_->DataSet();
    // Clicks on an unbound or closed navigator do nothing.
    if (dataSet == nullptr || !link_->Active())
        return;
    switch (button) {
    case nbFirst:
        dataSet->First();
        break;
    case nbPrior:
        dataSet->Prior();
        break;
    case nbNext:
        dataSet->Next();
        break;
    case nbLast:
        dataSet->Last();
        break;
    case nbInsert:
        dataSet->Insert();
        break;
    case nbDelete:
        // With confirmDelete_ off the record is deleted without asking; Cancel in the question
        // keeps it.
        if (!confirmDelete_ || MessageDlg(QStringLiteral("Delete record?"), mtConfirmation,
                                          {mbOK, mbCancel}, 0) == mrOk)
            dataSet->Delete();
        break;
    case nbEdit:
        dataSet->Edit();
        break;
    case nbPost:
        dataSet->Post();
        break;
    case nbCancel:
        dataSet->Cancel();
        break;
    case nbRefresh:
        dataSet->Refresh();
        break;
    }
}
