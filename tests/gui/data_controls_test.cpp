// Data-aware field controls and the navigator over a dataset: what each shows, when the dataset's
// edit begins, what is written back and when, what Esc and a refused value do, and which values
// survive untouched when the user did not change them.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "QtTestApplication.h"
#include "gui/AnsiText.h"
#include "gui/DBCtrls.h"
#include "gui/FileIo.h"
#include "gui/ScriptedDialogs.h"
#include "unit/helpers/memory_dataset.h"

// Failures show the text.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// A width x height image in one colour, encoded as a bitmap and returned as the bytes a graphic
// field holds; 90 is passed to EncodePicture as it stands.
std::string Bmp(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    std::vector<std::uint8_t> bytes = EncodePicture(image, TPictureFormat::Bitmap, 90);
    return std::string(bytes.begin(), bytes.end());
}

// RTF with a group this program does not understand; only a real edit may rewrite it.
const std::string kRtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}{\\*\\privatething keep "
                         "me}Hello \\b bold\\b0  text\\par\r\n}";

// Each test gets a fresh MemoryDataSet with eight fields of different types and two records, a
// data source over it, and a form that stays hidden until ShowForm.
class Controls : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetApplicationTitle(QStringLiteral("Quvaro"));
        // ds and source belong to owner and go with it; the form is owned separately by the
        // unique_ptr.
        ds = new MemoryDataSet(owner.get());
        ds->FieldDefs().Add("Name", ftString, 12);
        ds->FieldDefs().Add("Count", ftInteger);
        ds->FieldDefs().Add("Flag", ftBoolean);
        ds->FieldDefs().Add("When", ftDateTime);
        ds->FieldDefs().Add("Day", ftDate);
        ds->FieldDefs().Add("Notes", ftMemo);
        ds->FieldDefs().Add("Rich", ftFmtMemo);
        ds->FieldDefs().Add("Photo", ftGraphic);
        ds->Open();
        // The first record fills every field but Flag, which stays null; the tests read that as a
        // partly checked box.
        ds->Append();
        Field("Name")->SetAsString("first");
        Field("Count")->SetAsInteger(7);
        Field("When")->SetAsDateTime(EncodeDate(2020, 5, 17) + EncodeTime(13, 45, 30, 0));
        Field("Day")->SetAsDateTime(EncodeDate(2019, 1, 31));
        Field("Notes")->SetAsString("line one\nline two");
        Field("Rich")->SetAsString(kRtf);
        Field("Photo")->SetAsString(Bmp(3, 2, qRgb(255, 0, 0)));
        ds->Post();
        // The second record sets only Name and Count (8), so its other fields are null and their
        // controls show nothing.
        ds->AppendRecord({std::string("second"), 8});
        // Every test starts on the first record, "first" with Count 7.
        ds->First();
        source = new TDataSource(owner.get());
        source->SetDataSet(ds);
        form = std::make_unique<QWidget>();
        form->resize(400, 300);
    }

    TField *Field(const char *name) { return ds->FieldByName(name); }

    // A control on the form, bound by property names as the field view binds it.
    template <class T> T *Make(const char *field)
    {
        // The control is parented to the form and bound through the same property names the field
        // view uses.
        auto *control = new T(form.get());
        control->setProperty("DataField", QString::fromLatin1(field));
        control->setProperty("DataSource", QVariant::fromValue(source));
        // Each control sits 40 pixels further down, counted over the form's children including
        // itself: the first lands at 40, the second at 80.
        control->move(0, 40 * static_cast<int>(form->children().size()));
        return control;
    }

    void ShowForm()
    {
        form->show();
        // Focus and key clicks below need an exposed, active window; the ASSERT ends the test if
        // it never appears.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        form->activateWindow();
    }

    // Focus to another control, as a user clicking elsewhere.
    void LeaveTo(QWidget *other)
    {
        other->setFocus(Qt::MouseFocusReason);
        // Events are processed so the focus change, and the write on leaving that it sets off, are
        // done before the next line runs.
        QApplication::processEvents();
    }

    TComponentPtr<TComponent> owner{new TComponent(nullptr)};
    MemoryDataSet *ds = nullptr;
    TDataSource *source = nullptr;
    // Declared after owner, so it is destroyed first, taking its controls before the dataset and
    // source they are bound to.
    std::unique_ptr<QWidget> form;
};

TEST_F(Controls, EachControlShowsItsFieldAndFollowsTheRecord)
{
    auto *edit = Make<TDBEdit>("Count");
    auto *check = Make<TDBCheckBox>("Flag");
    auto *text = Make<TDBText>("Name");
    auto *memo = Make<TDBMemo>("Notes");
    auto *date = Make<TDBDateEdit>("When");
    auto *image = Make<TDBImage>("Photo");
    auto *rich = Make<TDBRichEdit>("Rich");
    EXPECT_EQ(edit->DataField(), "Count");
    EXPECT_EQ(edit->DataSource(), source);
    // The integer field shows as text and, as the next check shows, is aligned right.
    EXPECT_EQ(edit->text(), "7");
    EXPECT_EQ(edit->alignment() & Qt::AlignRight, Qt::AlignRight);
    // Flag is null on the first record, which a check box shows as partly checked.
    EXPECT_EQ(check->checkState(), Qt::PartiallyChecked); // null
    EXPECT_EQ(text->text(), "first");
    EXPECT_EQ(memo->toPlainText(), "line one\nline two");
    EXPECT_EQ(date->Editor()->text(), "2020-05-17 13:45:30"); // a date-time shows whole
    EXPECT_EQ(image->Picture().Width(), 3);
    EXPECT_EQ(rich->toPlainText(), "Hello bold text\n");

    // Moving to the second record updates every control, and its null fields show empty.
    ds->Next();
    EXPECT_EQ(edit->text(), "8");
    EXPECT_EQ(text->text(), "second");
    EXPECT_EQ(memo->toPlainText(), "");
    EXPECT_EQ(date->Editor()->text(), "");
    EXPECT_TRUE(image->Picture().Empty());
    EXPECT_EQ(rich->toPlainText(), "");

    // Closed: nothing shown, nothing editable.
    ds->Close();
    // Once the dataset is closed the edit is both empty and read only.
    EXPECT_EQ(edit->text(), "");
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_EQ(text->text(), "");
}

TEST_F(Controls, AnEditBeginsTheDatasetsEditAtTheFirstChangeAndWritesOnEnter)
{
    auto *edit = Make<TDBEdit>("Name");
    ShowForm();
    edit->setFocus();
    // The edit's length limit follows the field size of 12.
    EXPECT_EQ(edit->maxLength(), 12);
    // Focus alone does not begin an edit; the first typed key does.
    EXPECT_EQ(ds->State(), dsBrowse);
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClicks(edit, "ly");
    EXPECT_EQ(ds->State(), dsEdit);
    // The dataset is in edit, but the text reaches the field only on Enter.
    EXPECT_EQ(Field("Name")->AsString(), "first"); // not yet written
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(Field("Name")->AsString(), "firstly");
    // Post and First reread the record, showing the value was stored, not only held in the
    // control.
    ds->Post();
    ds->First();
    EXPECT_EQ(Field("Name")->AsString(), "firstly");
}

TEST_F(Controls, EscPutsTheFieldsValueBack)
{
    auto *edit = Make<TDBEdit>("Name");
    ShowForm();
    edit->setFocus();
    QTest::keyClicks(edit, "zzz");
    // Esc puts the field's value back into the control, so the Post that follows stores "first"
    // unchanged.
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_EQ(edit->text(), "first");
    ds->Post();
    EXPECT_EQ(Field("Name")->AsString(), "first");
}

TEST_F(Controls, LeavingWritesAndARefusedValueKeepsTheFieldAndTheFocus)
{
    auto *edit = Make<TDBEdit>("Count");
    auto *other = Make<TDBEdit>("Name");
    ShowForm();
    edit->setFocus();
    // Selecting all first makes the typed text replace the shown "7".
    edit->selectAll();
    QTest::keyClicks(edit, "42");
    // Leaving the control writes the text; 42 reaches Count without Enter.
    LeaveTo(other);
    EXPECT_EQ(Field("Count")->AsInteger(), 42);

    // ScriptedDialogs answers the next dialog with OK instead of waiting for a user, and records
    // each dialog shown.
    ScriptedDialogs script;
    script.ThenResult(mrOk);
    edit->setFocus();
    edit->selectAll();
    // "4x" is no integer: leaving shows one error box, Count keeps 42 and the focus goes back to
    // the edit.
    QTest::keyClicks(edit, "4x");
    LeaveTo(other);
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_EQ(script.Shown()[0].kind, DialogKind::ErrorBox);
    EXPECT_EQ(Field("Count")->AsInteger(), 42);
    // Further events are processed so the focus's return has landed before it is checked.
    QApplication::processEvents();
    EXPECT_TRUE(edit->hasFocus());
    EXPECT_EQ(edit->text(), "4x"); // the user's text stays to be corrected
}

TEST_F(Controls, AFieldThatCannotChangeIsNotEdited)
{
    // The dataset is made read only before the controls are created, so they all come up read
    // only.
    ds->readOnly = true;
    auto *edit = Make<TDBEdit>("Name");
    auto *check = Make<TDBCheckBox>("Flag");
    auto *date = Make<TDBDateEdit>("Day");
    ShowForm();
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_TRUE(date->Editor()->isReadOnly());
    EXPECT_FALSE(date->CalendarButton()->isEnabled());
    // A click on the read-only box leaves it partly checked and starts no edit.
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(check->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(ds->State(), dsBrowse);
}

TEST_F(Controls, ACheckBoxWritesAtOnce)
{
    auto *check = Make<TDBCheckBox>("Flag");
    ShowForm();
    // One click writes at once and begins the edit; the second writes false rather than null, so
    // clicks only toggle between checked and unchecked.
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(ds->State(), dsEdit);
    EXPECT_EQ(check->checkState(), Qt::Checked);
    EXPECT_TRUE(Field("Flag")->AsBoolean());
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_FALSE(Field("Flag")->AsBoolean());
    EXPECT_FALSE(Field("Flag")->IsNull());
}

// A radio group shows which of its values the field holds and writes a click at once.
TEST_F(Controls, ARadioGroupShowsTheFieldsValueAndWritesAClick)
{
    // Values map each button to a field value: Count 7 checks button 1 on the first record, 8
    // checks button 2 on the second.
    auto *group = Make<TDBRadioGroup>("Count");
    group->SetColumns(3);
    group->SetItems({QStringLiteral("none"), QStringLiteral("seven"), QStringLiteral("eight")});
    group->SetValues({QStringLiteral("0"), QStringLiteral("7"), QStringLiteral("8")});
    ShowForm();
    EXPECT_EQ(group->ItemIndex(), 1);
    ds->Next();
    EXPECT_EQ(group->ItemIndex(), 2);

    // A value that is none of them checks no button.
    ds->Edit();
    // 5 is none of the values, so no button is checked; Cancel puts 8 back.
    Field("Count")->SetAsInteger(5);
    EXPECT_EQ(group->ItemIndex(), -1);
    ds->Cancel();

    // Clicking button 0 writes its value "0" and begins the edit.
    QTest::mouseClick(group->Button(0), Qt::LeftButton);
    EXPECT_EQ(ds->State(), dsEdit);
    EXPECT_EQ(Field("Count")->AsInteger(), 0);
    EXPECT_EQ(group->ItemIndex(), 0);
    // Items without values stand for their captions.
    auto *names = Make<TDBRadioGroup>("Name");
    names->SetItems({QStringLiteral("first"), QStringLiteral("second")});
    names->show();
    EXPECT_EQ(names->ItemIndex(), 1);
    QTest::mouseClick(names->Button(0), Qt::LeftButton);
    EXPECT_EQ(Field("Name")->AsString(), "first");

    // A dataset that cannot change: the buttons are disabled and a click changes nothing.
    ds->Cancel();
    ds->readOnly = true;
    auto *locked = Make<TDBRadioGroup>("Count");
    locked->SetItems({QStringLiteral("seven"), QStringLiteral("eight")});
    locked->SetValues({QStringLiteral("7"), QStringLiteral("8")});
    locked->show();
    // With the dataset read only the buttons are disabled, and a click neither edits nor writes.
    EXPECT_FALSE(locked->Button(0)->isEnabled());
    QTest::mouseClick(locked->Button(0), Qt::LeftButton);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(Field("Count")->AsInteger(), 8);
}

TEST_F(Controls, AMemoWritesCrLfAndOnlyWhenChanged)
{
    auto *memo = Make<TDBMemo>("Notes");
    auto *name = Make<TDBEdit>("Name");
    ShowForm();
    // Another field's change is posted; the memo's LF-only text is not rewritten.
    name->setFocus();
    QTest::keyClicks(name, "X");
    LeaveTo(memo);
    ds->Post();
    EXPECT_EQ(Field("Notes")->AsString(), "line one\nline two");

    memo->moveCursor(QTextCursor::End);
    // A real edit writes every line break as CR LF, while the control itself still shows LF.
    QTest::keyClick(memo, Qt::Key_Return);
    QTest::keyClicks(memo, "three");
    EXPECT_EQ(ds->State(), dsEdit);
    LeaveTo(name);
    ds->Post();
    EXPECT_EQ(Field("Notes")->AsString(), "line one\r\nline two\r\nthree");
    EXPECT_EQ(memo->toPlainText(), "line one\nline two\nthree");
}

TEST_F(Controls, AMemoEditKeepsTheCharactersItDidNotTouch)
{
    ds->Edit();
    // Bytes outside plain ASCII are set straight into the field, so the test can check that an
    // edit adds only its own character.
    Field("Notes")->SetAsString("caf\xe9\xa0noir\r\n\x80 5");
    ds->Post();
    auto *memo = Make<TDBMemo>("Notes");
    auto *name = Make<TDBEdit>("Name");
    ShowForm();
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, "!");
    LeaveTo(name);
    ds->Post();
    // The no-break space stays one: it is no plain space in the code page.
    EXPECT_EQ(Field("Notes")->AsString(), "caf\xe9\xa0noir\r\n\x80 5!");
}

TEST_F(Controls, UnchangedRichTextKeepsItsBytesAndAnEditWritesRtf)
{
    // kRtf holds a group the control does not keep; while the control is unchanged, posting
    // another field stores those bytes as they were.
    auto *rich = Make<TDBRichEdit>("Rich");
    auto *name = Make<TDBEdit>("Name");
    ShowForm();
    name->setFocus();
    QTest::keyClicks(name, "Y");
    LeaveTo(rich);
    ds->Post();
    EXPECT_EQ(Field("Rich")->AsString(), kRtf);

    // Once the text is edited, new RTF is written: the test checks only that it starts with {\rtf
    // and holds the typed text.
    rich->moveCursor(QTextCursor::End);
    QTest::keyClicks(rich, " more");
    LeaveTo(name);
    ds->Post();
    const std::string stored = Field("Rich")->AsString();
    EXPECT_EQ(stored.rfind("{\\rtf", 0), 0u);
    EXPECT_NE(stored.find("more"), std::string::npos);
    EXPECT_EQ(rich->toPlainText(), "Hello bold text\n more");
}

// A field's RTF with parts the control's document cannot keep: the first change asks; No puts
// the field's content back and leaves the record alone, Yes goes on and is not asked again.
TEST_F(Controls, RichTextThatCannotBeKeptWholeAsksAtTheFirstChange)
{
    // The footnote group is a part the control's document cannot keep, so the first change must
    // ask.
    const std::string withNote = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Body"
                                 "{\\footnote \\pard A note.} text\\par\r\n}";
    ds->Edit();
    Field("Rich")->SetAsString(withNote);
    ds->Post();
    auto *rich = Make<TDBRichEdit>("Rich");
    auto *name = Make<TDBEdit>("Name");
    ShowForm();
    rich->setFocus();
    rich->moveCursor(QTextCursor::Start);
    {
        // Each script lives in its own block, so its answer applies only to the keystrokes inside
        // that block.
        ScriptedDialogs script;
        script.ThenResult(mrNo);
        QTest::keyClicks(rich, "x");
        ASSERT_EQ(script.Shown().size(), 1u);
        EXPECT_TRUE(script.Shown()[0].text.contains(QStringLiteral("footnotes")));
    }
    // After No, the control shows the field's content again without the typed x, and no edit
    // began.
    EXPECT_EQ(rich->toPlainText(), "Body text\n");
    EXPECT_EQ(ds->State(), dsBrowse);
    {
        ScriptedDialogs script;
        script.ThenResult(mrYes);
        rich->moveCursor(QTextCursor::Start);
        QTest::keyClicks(rich, "yz");
        // After Yes, two keystrokes bring one question only, and no problem is recorded.
        EXPECT_EQ(script.Shown().size(), 1u);
        EXPECT_TRUE(script.Problems().empty());
    }
    EXPECT_EQ(ds->State(), dsEdit);
    LeaveTo(name);
    ds->Post();
    const std::string stored = Field("Rich")->AsString();
    // The stored RTF has the typed text before Body, and the footnote is gone.
    EXPECT_NE(stored.find("yzBody"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("note"), std::string::npos);
}

// RTF that cannot be read here shows as its source; editing that would replace the document, so
// the first change asks, naming why.
TEST_F(Controls, UnreadableRichTextAsksBeforeAnEditReplacesIt)
{
    // The code page named in this header cannot be read here, so the control shows the source text
    // itself.
    const std::string unreadable = "{\\rtf1\\ansi\\ansicpg4242 \\'cf\\'f0}";
    ds->Edit();
    Field("Rich")->SetAsString(unreadable);
    ds->Post();
    auto *rich = Make<TDBRichEdit>("Rich");
    ShowForm();
    EXPECT_EQ(rich->toPlainText(), QStringFromAnsi(unreadable));
    rich->setFocus();
    ScriptedDialogs script;
    script.ThenResult(mrNo);
    QTest::keyClicks(rich, "x");
    ASSERT_EQ(script.Shown().size(), 1u);
    // The question names the code page from the header, and after No the field's bytes stay as
    // they were.
    EXPECT_TRUE(script.Shown()[0].text.contains(QStringLiteral("code page 4242")));
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(Field("Rich")->AsString(), unreadable);
}

// One row of the date-edit table: the field, the text typed, whether the field starts null, the
// value expected and the text shown after the write.
struct DateCase {
    const char *name;
    const char *field;
    const char *typed;
    bool startNull;
    TDateTime expected; // 0: null
    const char *shown;  // after the write
};

// Failure messages name the case rather than printing its fields.
void PrintTo(const DateCase &c, std::ostream *os)
{
    *os << c.name;
}

// The Controls fixture with a DateCase parameter for each run.
class DateEdit : public Controls, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateEdit, WritesTheDateAndKeepsTheTimeOfDay)
{
    const DateCase &c = GetParam();
    // The field is cleared first, so the typed date starts from no time of day.
    if (c.startNull) {
        ds->Edit();
        Field(c.field)->Clear();
        ds->Post();
    }
    auto *date = Make<TDBDateEdit>(c.field);
    auto *other = Make<TDBEdit>("Name");
    ShowForm();
    date->setFocus();
    date->Editor()->selectAll();
    // Empty typed text becomes a Delete on the selected text, which clears the editor.
    if (*c.typed)
        QTest::keyClicks(date->Editor(), c.typed);
    else
        QTest::keyClick(date->Editor(), Qt::Key_Delete);
    LeaveTo(other);
    ds->Post();
    // An expected value of 0 means the field must be null.
    if (c.expected == 0)
        EXPECT_TRUE(Field(c.field)->IsNull());
    else
        EXPECT_DOUBLE_EQ(Field(c.field)->AsDateTime(), c.expected);
    EXPECT_EQ(date->Editor()->text(), c.shown);
}

// For example, "2021-01-02" typed into When, which held 13:45:30, keeps that time and shows
// "2021-01-02 13:45:30"; a time typed as 00:00:00 stores the date alone and shows no time.
INSTANTIATE_TEST_SUITE_P(
    Table, DateEdit,
    ::testing::Values(
        DateCase{"DateTimeKeepsItsTime", "When", "2021-01-02", false,
                 EncodeDate(2021, 1, 2) + EncodeTime(13, 45, 30, 0), "2021-01-02 13:45:30"},
        DateCase{"DateTimeTakesATypedTime", "When", "2021-01-02 08:05", false,
                 EncodeDate(2021, 1, 2) + EncodeTime(8, 5, 0, 0), "2021-01-02 08:05:00"},
        DateCase{"DateTimeTakesMidnight", "When", "2021-01-02 00:00:00", false,
                 EncodeDate(2021, 1, 2), "2021-01-02"},
        DateCase{"NullDateTimeStartsAtMidnight", "When", "2021-01-02", true, EncodeDate(2021, 1, 2),
                 "2021-01-02"},
        DateCase{"Date", "Day", "1999-12-31", false, EncodeDate(1999, 12, 31), "1999-12-31"},
        DateCase{"EmptyTextIsNoDate", "When", "", false, 0, ""},
        DateCase{"EmptyDate", "Day", "", false, 0, ""}),
    [](const ::testing::TestParamInfo<DateCase> &info) { return info.param.name; });

TEST_F(Controls, ADateEditRefusesTextThatIsNoDate)
{
    auto *date = Make<TDBDateEdit>("When");
    auto *other = Make<TDBEdit>("Name");
    ShowForm();
    ScriptedDialogs script;
    script.ThenResult(mrOk);
    date->setFocus();
    date->Editor()->selectAll();
    // Month 13 is no date: leaving shows one error box and the field keeps its old value.
    QTest::keyClicks(date->Editor(), "2021-13-45");
    LeaveTo(other);
    EXPECT_EQ(script.Shown().size(), 1u);
    EXPECT_DOUBLE_EQ(Field("When")->AsDateTime(),
                     EncodeDate(2020, 5, 17) + EncodeTime(13, 45, 30, 0));

    // The calendar's choice is written at once, the time of day kept.
    date->SetDate(EncodeDate(2022, 2, 22));
    // SetDate, as the calendar uses it, writes at once and keeps 13:45:30.
    EXPECT_DOUBLE_EQ(Field("When")->AsDateTime(),
                     EncodeDate(2022, 2, 22) + EncodeTime(13, 45, 30, 0));
}

// The time a date-time edit shows is to the second: a time left as it is shown keeps the
// milliseconds the field holds when the date is changed in the text, or from the calendar.
TEST_F(Controls, ADateTimeEditKeepsTheTimeItShows)
{
    ds->Edit();
    // The time holds 250 milliseconds, more than the editor shows.
    Field("When")->SetAsDateTime(EncodeDate(2018, 10, 2) + EncodeTime(2, 16, 7, 250));
    ds->Post();
    auto *date = Make<TDBDateEdit>("When");
    auto *other = Make<TDBEdit>("Name");
    ShowForm();
    EXPECT_EQ(date->Editor()->text(), "2018-10-02 02:16:07");
    date->setFocus();
    // Position 10 is just after the day's digits: Backspace removes the "2" and "5" makes "05".
    date->Editor()->setCursorPosition(10);
    QTest::keyClick(date->Editor(), Qt::Key_Backspace);
    QTest::keyClicks(date->Editor(), "5");
    EXPECT_EQ(date->Editor()->text(), "2018-10-05 02:16:07");
    LeaveTo(other);
    ds->Post();
    // The 250 milliseconds survive, though the text held only whole seconds.
    EXPECT_DOUBLE_EQ(Field("When")->AsDateTime(),
                     EncodeDate(2018, 10, 5) + EncodeTime(2, 16, 7, 250));

    // A calendar date keeps the milliseconds too, and the editor shows the new date with the same
    // time.
    date->SetDate(EncodeDate(2019, 3, 4));
    ds->Post();
    EXPECT_DOUBLE_EQ(Field("When")->AsDateTime(),
                     EncodeDate(2019, 3, 4) + EncodeTime(2, 16, 7, 250));
    EXPECT_EQ(date->Editor()->text(), "2019-03-04 02:16:07");
}

TEST_F(Controls, AnImageWritesOnlyAChangedPictureInItsOwnFormat)
{
    auto *image = Make<TDBImage>("Photo");
    auto *name = Make<TDBEdit>("Name");
    ShowForm();
    // Posting another field's change leaves the picture's bytes exactly as stored.
    const std::string stored = Field("Photo")->AsString();
    name->setFocus();
    QTest::keyClicks(name, "Z");
    LeaveTo(image);
    ds->Post();
    EXPECT_EQ(Field("Photo")->AsString(), stored);

    // A file's bytes are stored as they are.
    QTemporaryDir dir;
    const QString path = dir.filePath("blue.jpg");
    QImage blue(5, 4, QImage::Format_RGB32);
    blue.fill(qRgb(0, 0, 255));
    std::vector<std::uint8_t> jpeg = EncodePicture(blue, TPictureFormat::Jpeg, 80);
    WriteWholeFile(path, jpeg);
    // A loaded file's bytes go into the field unchanged, here a JPEG, and the load itself begins
    // the edit.
    image->LoadFromFile(path);
    EXPECT_EQ(ds->State(), dsEdit);
    EXPECT_EQ(image->Picture().Width(), 5);
    LeaveTo(name);
    ds->Post();
    EXPECT_EQ(Field("Photo")->AsString(), std::string(jpeg.begin(), jpeg.end()));

    // Pasted: kept as a bitmap.
    QGuiApplication::clipboard()->setImage(blue.scaled(7, 7));
    // A pasted image is stored as a bitmap, whose bytes start with "BM".
    image->PasteFromClipboard();
    ds->Post();
    EXPECT_EQ(Field("Photo")->AsString().substr(0, 2), "BM");
    EXPECT_EQ(image->Picture().Width(), 7);

    // A file that is no picture leaves the field alone.
    const QString junk = dir.filePath("junk.bmp");
    WriteWholeFile(junk, std::vector<std::uint8_t>{'n', 'o', 'p', 'e'});
    // Bytes that are no picture raise EInvalidGraphic; no edit begins and the 7-pixel picture
    // stays.
    EXPECT_THROW(image->LoadFromFile(junk), EInvalidGraphic);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(image->Picture().Width(), 7);
}

TEST_F(Controls, AnUnreadablePictureIsExplainedAndKept)
{
    ds->Edit();
    // Bytes that start like a bitmap but are not one: the control shows no picture, sets an error
    // text and, even when painted, never rewrites the field.
    Field("Photo")->SetAsString("BM but not really a bitmap");
    ds->Post();
    auto *image = Make<TDBImage>("Photo");
    EXPECT_TRUE(image->Picture().Empty());
    EXPECT_FALSE(image->PictureError().isEmpty());
    ShowForm();
    image->repaint();
    EXPECT_EQ(Field("Photo")->AsString(), "BM but not really a bitmap");

    // Without automatic display nothing is read until asked for.
    ds->Next();
    ds->First();
    // With automatic display off, moving between records reads no picture, so no error appears
    // until LoadPicture.
    image->SetAutoDisplay(false);
    ds->Next();
    ds->First();
    EXPECT_TRUE(image->PictureError().isEmpty());
    image->LoadPicture();
    EXPECT_FALSE(image->PictureError().isEmpty());
}

TEST_F(Controls, ATextLabelShowsTheDisplayText)
{
    auto *blob = Make<TDBText>("Photo");
    auto *count = Make<TDBText>("Count");
    // A graphic field's label shows "(GRAPHIC)" while it holds data and "(Graphic)" when null, as
    // on the second record.
    EXPECT_EQ(blob->text(), "(GRAPHIC)");
    EXPECT_EQ(count->text(), "7");
    ds->Next();
    EXPECT_EQ(blob->text(), "(Graphic)");
}

// ---- Navigator ----

class Navigator : public Controls {
protected:
    // Packs the enabled state of all ten buttons into one mask, button i in bit i, so a whole
    // state is checked at once.
    std::uint32_t Enabled()
    {
        std::uint32_t bits = 0;
        for (int i = 0; i < 10; ++i)
            if (nav->Button(static_cast<TNavigateBtn>(i))->isEnabled())
                bits |= 1u << i;
        return bits;
    }
    void SetUp() override
    {
        Controls::SetUp();
        // The navigator is made after Controls::SetUp, so the form and source it needs already
        // exist.
        nav = new TDBNavigator(form.get());
        nav->SetDataSource(source);
    }
    TDBNavigator *nav = nullptr;
};

// A button's mask bit, placed by its enum value as in Enabled.
constexpr std::uint32_t Bit(TNavigateBtn b)
{
    return 1u << b;
}

TEST_F(Navigator, ButtonsAreEnabledWhenTheirActionCanBeTaken)
{
    const std::uint32_t moves = Bit(nbFirst) | Bit(nbPrior) | Bit(nbNext) | Bit(nbLast);
    const std::uint32_t browsing = Bit(nbInsert) | Bit(nbDelete) | Bit(nbEdit) | Bit(nbRefresh);
    // On the first record: forward only.
    EXPECT_EQ(Enabled(), Bit(nbNext) | Bit(nbLast) | browsing);
    ds->Next();
    ds->Prior();
    EXPECT_EQ(Enabled(), moves | browsing); // neither end known
    ds->Last();
    EXPECT_EQ(Enabled(), Bit(nbFirst) | Bit(nbPrior) | browsing);
    ds->Edit();
    // While editing, only the buttons that are no moves are compared: Post and Cancel come on,
    // Edit and Refresh go off.
    EXPECT_EQ(Enabled() & ~moves, Bit(nbInsert) | Bit(nbDelete) | Bit(nbPost) | Bit(nbCancel));
    ds->Cancel();
    ds->readOnly = true;
    ds->First();
    // Read only: moves and Refresh stay, Insert, Delete and Edit go.
    EXPECT_EQ(Enabled(), Bit(nbNext) | Bit(nbLast) | Bit(nbRefresh));
    ds->Close();
    EXPECT_EQ(Enabled(), 0u);
}

TEST_F(Navigator, AnEmptyDatasetOffersInsertOnly)
{
    ds->First();
    // Two deletes leave the dataset empty; the mask expected then is Insert, Edit and Refresh.
    ds->Delete();
    ds->Delete();
    EXPECT_EQ(Enabled(), Bit(nbInsert) | Bit(nbEdit) | Bit(nbRefresh));
}

TEST_F(Navigator, TheVisibleButtonsAreASet)
{
    // 0x3FF is all ten buttons and 0x1F0 clears buttons 4 to 8: button 4 gives (0x1F0 >> 4) & 1 =
    // 1, hidden, and button 9 gives 0, visible.
    nav->SetVisibleButtons(TButtonSet::FromBits(0x3FF & ~0x1F0u));
    ShowForm();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(nav->Button(static_cast<TNavigateBtn>(i))->isVisible(), ((0x1F0u >> i) & 1) == 0)
            << i;
    EXPECT_EQ(nav->Button(nbPost)->toolTip(), "Post edit");
}

TEST_F(Navigator, ClicksMoveEditAndDeleteWithConfirmation)
{
    ShowForm();
    QTest::mouseClick(nav->Button(nbLast), Qt::LeftButton);
    EXPECT_EQ(Field("Name")->AsString(), "second");
    QTest::mouseClick(nav->Button(nbInsert), Qt::LeftButton);
    EXPECT_EQ(ds->State(), dsInsert);
    QTest::mouseClick(nav->Button(nbCancel), Qt::LeftButton);
    QTest::mouseClick(nav->Button(nbEdit), Qt::LeftButton);
    Field("Name")->SetAsString("edited");
    QTest::mouseClick(nav->Button(nbPost), Qt::LeftButton);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(Field("Name")->AsString(), "edited");

    ScriptedDialogs script;
    // The first delete is answered Cancel and keeps both records; the second is answered OK and
    // removes one.
    script.ThenResult(mrCancel).ThenResult(mrOk);
    QTest::mouseClick(nav->Button(nbDelete), Qt::LeftButton);
    EXPECT_EQ(ds->StoredCount(), 2);
    QTest::mouseClick(nav->Button(nbDelete), Qt::LeftButton);
    EXPECT_EQ(ds->StoredCount(), 1);
    ASSERT_EQ(script.Shown().size(), 2u);
    EXPECT_EQ(script.Shown()[1].text, "Delete record?");
    // Without confirmation, the third delete asks nothing and the dialog count stays at 2.
    nav->SetConfirmDelete(false);
    QTest::mouseClick(nav->Button(nbDelete), Qt::LeftButton);
    EXPECT_EQ(ds->StoredCount(), 0);
    EXPECT_EQ(script.Shown().size(), 2u);
}

TEST_F(Navigator, AFailedPostIsReportedAndTheRecordStaysEdited)
{
    ShowForm();
    ScriptedDialogs script;
    script.ThenResult(mrOk);
    ds->Edit();
    Field("Name")->SetAsString("refused");
    // The next Post fails: the navigator shows the message, and the record stays in edit with its
    // changed value.
    ds->failNextPost = true;
    QTest::mouseClick(nav->Button(nbPost), Qt::LeftButton);
    ASSERT_EQ(script.Shown().size(), 1u);
    EXPECT_EQ(script.Shown()[0].text, "Post refused");
    EXPECT_EQ(ds->State(), dsEdit);
    EXPECT_EQ(Field("Name")->AsString(), "refused");
}

} // namespace
