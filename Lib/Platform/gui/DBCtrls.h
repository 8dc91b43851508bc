// Data-aware controls: each shows one field of a data source's dataset and edits it through one
// field data link. An edit begins in the dataset through the link the moment the user changes the
// control, is written into the record when the control is left, Enter is pressed or the dataset
// asks for it (a post, a move), and Esc puts the field's value back.
//
// Forms bind a control by name: DataField (the field's name) and DataSource are Qt properties.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

#include "DataSourceProperty.h"
#include "ExtCtrls.h"
#include "Keys.h"
#include "Picture.h"
#include "RichEdit.h"
#include "vcl/DB.h"

class QToolButton;

// The link of a control to one field of the data source's dataset.
class TFieldDataLink : public TDataLink {
public:
    // The field named FieldName while the dataset is open and has it; nil otherwise.
    TField *Field() const { return field_; }
    const std::string &FieldName() const { return fieldName_; }
    void SetFieldName(const std::string &value);
    // The field can be changed through this link now or after an Edit.
    bool CanModify() const;
    // Starts editing the dataset's record (the data source's Edit); the result is Editing.
    bool Edit();
    // The control's value was changed by the user: it is written at the next UpdateRecord.
    void Modified() { modified_ = true; }
    bool IsModified() const { return modified_; }
    // Drops the control's change: the control shows the field's value again.
    void Reset();

    // The control shows the field's value (new record, changed field, another field).
    std::function<void()> OnDataChange;
    // Editing began or ended, or the field changed.
    std::function<void()> OnEditingChange;
    // The control writes its value into the field.
    std::function<void()> OnUpdateData;
    // The dataset asks for the field's control to take the focus.
    std::function<void()> OnFocusControl;

protected:
    void ActiveChanged() override;
    void EditingChanged() override;
    void LayoutChanged() override;
    void RecordChanged(TField *field) override;
    void UpdateData() override;
    void FocusControl(TField **field) override;

private:
    void UpdateField();
    void DataChanged();

    std::string fieldName_;
    TField *field_ = nullptr;
    bool modified_ = false;
};

// What every data-aware field control shares: the link, the properties, writing on leave and
// Enter, restoring on Esc, and starting the dataset's edit before the user's first change.
class TDBFieldControl {
public:
    explicit TDBFieldControl(QWidget *widget);
    virtual ~TDBFieldControl() = default;

    TField *Field() const { return link_.Field(); }
    TFieldDataLink &DataLink() { return link_; }
    QString DataField() const;
    void SetDataField(const QString &name);
    TDataSource *DataSource() const { return link_.DataSource(); }
    void SetDataSource(TDataSource *source);
    bool ReadOnly() const { return link_.ReadOnly(); }
    void SetReadOnly(bool value);

    // Writes a pending change into the field; a value the field refuses raises.
    void UpdateRecord() { link_.UpdateRecord(); }

protected:
    // Shows the field's value (or nothing without a field).
    virtual void LoadFromField() = 0;
    // Writes the control's value into the field.
    virtual void SaveToField() = 0;
    // The control's own read-only state follows whether the field can change.
    virtual void ReadOnlyChanged(bool readOnly) {}

    // On a change of the user: the dataset edits the record unless it does already; the control
    // keeps what the user sees and typed. False (the change is to be dropped, the control shows
    // the field again) when the field cannot change or the edit failed (the error was shown).
    bool BeginChange();
    // After a change of the user.
    void Changed() { link_.Modified(); }
    // Key handling shared by the controls: Esc restores a changed value, Enter (when
    // EnterWrites) writes it. True when the key was used up.
    bool HandleKey(QKeyEvent *event, bool enterWrites);
    // Leaving the control writes its change; a refused value is shown and the control keeps
    // the focus.
    void Leave();
    // Runs Action; an exception goes to the default error box and False is returned.
    bool Guard(const std::function<void()> &action);
    bool Loading() const { return loading_; }
    // Shows the field's value again (not while the control's own change starts an edit).
    void Reload();

private:
    void UpdateReadOnly();

    QWidget *widget_;
    TFieldDataLink link_;
    bool loading_ = false;
    bool keepContent_ = false;
};

// A one-line edit of the field's text.
class TDBEdit : public QLineEdit, public TDBFieldControl {
    Q_OBJECT
    Q_PROPERTY(QString DataField READ DataField WRITE SetDataField)
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBEdit(QWidget *parent = nullptr);

protected:
    void LoadFromField() override;
    void SaveToField() override;
    void ReadOnlyChanged(bool readOnly) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void TextEdited(const QString &text);
};

// A check box for a Boolean field; a null value shows the third state.
class TDBCheckBox : public QCheckBox, public TDBFieldControl {
    Q_OBJECT
    Q_PROPERTY(QString DataField READ DataField WRITE SetDataField)
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBCheckBox(QWidget *parent = nullptr);

protected:
    void LoadFromField() override;
    void SaveToField() override;
    void nextCheckState() override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
};

// A radio group for a field whose value is one of a few: button I stands for Values[I] (its
// caption when there are fewer values than items), compared with the field's text. A value that
// is none of them checks no button; a click writes its value into the record at once.
class TDBRadioGroup : public TRadioGroup, public TDBFieldControl {
    Q_OBJECT
    Q_PROPERTY(QString DataField READ DataField WRITE SetDataField)
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBRadioGroup(QWidget *parent = nullptr);

    const QStringList &Values() const { return values_; }
    void SetValues(const QStringList &values);
    // Shows the field's value among the new items.
    void SetItems(const QStringList &items);

protected:
    void LoadFromField() override;
    void SaveToField() override;
    void ReadOnlyChanged(bool readOnly) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QString ValueOf(int index) const;
    void ButtonClicked(int index);

    QStringList values_;
};

// A read-only label showing the field's display text.
class TDBText : public QLabel, public TDBFieldControl {
    Q_OBJECT
    Q_PROPERTY(QString DataField READ DataField WRITE SetDataField)
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBText(QWidget *parent = nullptr);

protected:
    void LoadFromField() override;
    void SaveToField() override {}
};

// Several lines of plain text: a memo field's content (line ends CR LF in the field), or another
// field's text. An unchanged memo is never written back.
class TDBMemo : public QPlainTextEdit, public TDBFieldControl {
    Q_OBJECT
    Q_PROPERTY(QString DataField READ DataField WRITE SetDataField)
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBMemo(QWidget *parent = nullptr);

protected:
    void LoadFromField() override;
    void SaveToField() override;
    void ReadOnlyChanged(bool readOnly) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void ContentsChanged();
};

// A formatted memo field: its RTF shown as rich text. The content is written back, as RTF, only
// after the user changed it, so RTF this control does not understand survives viewing.
class TDBRichEdit : public TRichEdit, public TDBFieldControl {
    Q_OBJECT
    Q_PROPERTY(QString DataField READ DataField WRITE SetDataField)
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBRichEdit(QWidget *parent = nullptr);

protected:
    void LoadFromField() override;
    void SaveToField() override;
    void ReadOnlyChanged(bool readOnly) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void ContentsChanged();

    // What the field's content held that the document cannot keep, and whether the user agreed
    // to store it without that; asked at the first change.
    QStringList dropped_;
    bool dropAgreed_ = false;
};

// A date: the field's date as yyyy-mm-dd, or empty for a null value, with a calendar to pick
// from. Clearing the text writes a null date. A date-time field shows its whole value, as
// yyyy-mm-dd hh:nn:ss (the date alone at midnight); a date typed alone, or picked from the
// calendar, keeps the time of day the field holds, and so does a time left as it is shown.
class TDBDateEdit : public QWidget, public TDBFieldControl {
    Q_OBJECT
    Q_PROPERTY(QString DataField READ DataField WRITE SetDataField)
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBDateEdit(QWidget *parent = nullptr);

    QLineEdit *Editor() const { return edit_; }
    QToolButton *CalendarButton() const { return button_; }
    // The date shown, as the field would take it (0 for none); raises for text that is no date.
    TDateTime Date() const;
    // Sets the date as the user would (0: no date), and writes it.
    void SetDate(TDateTime date);

protected:
    void LoadFromField() override;
    void SaveToField() override;
    void ReadOnlyChanged(bool readOnly) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void ShowCalendar();
    // The field is a date-time: its text holds the time too.
    bool WithTime() const;

    QLineEdit *edit_;
    QToolButton *button_;
};

// A picture field, drawn as stored (or stretched, or centred); pasted or loaded pictures are
// written back in their own format, and a stored picture that was not changed keeps its bytes.
class TDBImage : public QFrame, public TDBFieldControl {
    Q_OBJECT
    Q_PROPERTY(QString DataField READ DataField WRITE SetDataField)
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBImage(QWidget *parent = nullptr);

    const TPicture &Picture() const { return picture_; }
    bool Center() const { return center_; }
    void SetCenter(bool value);
    // Scaled to fill the control, keeping its proportions.
    bool Stretch() const { return stretch_; }
    void SetStretch(bool value);
    // Without it the picture is read only when asked for (LoadPicture, Enter, double-click).
    bool AutoDisplay() const { return autoDisplay_; }
    void SetAutoDisplay(bool value);
    // Kept for the menu's sake; drawing is the same either way.
    bool QuickDraw() const { return quickDraw_; }
    void SetQuickDraw(bool value) { quickDraw_ = value; }
    // Why a stored picture is not shown (damaged, or a format that cannot be drawn); empty when
    // it is.
    const QString &PictureError() const { return pictureError_; }

    // Room for a small picture.
    QSize sizeHint() const override;

    void LoadPicture();
    void CopyToClipboard();
    // Each of these starts the dataset's edit first; a dataset that cannot edit raises.
    void CutToClipboard();
    void PasteFromClipboard();
    // A file that cannot be read raises and leaves the picture as it was.
    void LoadFromFile(const QString &path);
    void SaveToFile(const QString &path);

protected:
    void LoadFromField() override;
    void SaveToField() override;
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // The picture changed by the user: Picture is the new one.
    void SetPicture(const TPicture &picture);

    TPicture picture_;
    QString pictureError_;
    bool loaded_ = false;
    bool center_ = true;
    bool stretch_ = false;
    bool autoDisplay_ = true;
    bool quickDraw_ = true;
};

enum TNavigateBtn {
    nbFirst,
    nbPrior,
    nbNext,
    nbLast,
    nbInsert,
    nbDelete,
    nbEdit,
    nbPost,
    nbCancel,
    nbRefresh
};
using TButtonSet = TSet<TNavigateBtn>;

// Ten buttons that move through and edit the data source's dataset; each is enabled when its
// action can be taken.
class TDBNavigator : public QWidget {
    Q_OBJECT
    Q_PROPERTY(TDataSource *DataSource READ DataSource WRITE SetDataSource)

public:
    explicit TDBNavigator(QWidget *parent = nullptr);
    ~TDBNavigator() override;

    TDataSource *DataSource() const;
    void SetDataSource(TDataSource *source);
    TButtonSet VisibleButtons() const { return visible_; }
    void SetVisibleButtons(TButtonSet value);
    // Delete asks "Delete record?" first.
    bool ConfirmDelete() const { return confirmDelete_; }
    void SetConfirmDelete(bool value) { confirmDelete_ = value; }
    // Buttons drawn without a frame until the mouse is over them.
    void SetFlat(bool value);

    QToolButton *Button(TNavigateBtn button) const;
    // What a click on Button does; a failure raises.
    void BtnClick(TNavigateBtn button);

private:
    class Link;
    void UpdateButtons();

    std::unique_ptr<Link> link_;
    QToolButton *buttons_[10] = {};
    TButtonSet visible_ = TButtonSet::FromBits(0x3FF);
    bool confirmDelete_ = true;
};
