// Message boxes, input box, common dialogs and modal forms answered through the scripted seam;
// the default error box; the exception-safe event dispatch; the screen cursor.
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCursor>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QPrinter>
#include <QTimer>
#include <QWidget>

#include "QtTestApplication.h"
#include "gui/Dialogs.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "vcl/SysUtils.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Each test sets the application title, which the custom-type, ShowMessage and error boxes below
// expect as their caption.
class DialogSeam : public ::testing::Test {
protected:
    void SetUp() override { SetApplicationTitle(QStringLiteral("Quvaro")); }
};

struct MessageCase {
    TMsgDlgType type;
    TMsgDlgButtons buttons;
    TModalResult answer;
    const char *caption;
};

TEST_F(DialogSeam, MessageDlgShowsTextTypeAndButtonsAndReturnsTheAnswer)
{
    const MessageCase cases[] = {
        {mtConfirmation, {mbYes, mbNo}, mrYes, "Confirmation"},
        {mtConfirmation, {mbYes, mbNo, mbCancel, mbAll}, mrAll, "Confirmation"},
        {mtConfirmation, {mbYes, mbNo, mbCancel}, mrCancel, "Confirmation"},
        {mtError, {mbYes, mbNo}, mrNo, "Error"},
        {mtWarning, {mbOK}, mrOk, "Warning"},
        {mtInformation, {mbOK}, mrOk, "Information"},
        {mtCustom, {mbOK}, mrOk, "Quvaro"},
    };
    // A fresh script per case keeps Shown to the one dialog that case opens.
    for (const MessageCase &c : cases) {
        ScriptedDialogs script;
        script.ThenResult(c.answer);
        QString text = QStringLiteral("Replace \"a\" with \"b\" ?");
        EXPECT_EQ(MessageDlg(text, c.type, c.buttons, 0), c.answer) << c.caption;
        ASSERT_THAT(script.Shown(), SizeIs(1));
        const DialogShown &shown = script.Shown()[0];
        EXPECT_EQ(shown.kind, DialogKind::Message);
        EXPECT_EQ(shown.text, text);
        EXPECT_EQ(shown.type, c.type);
        EXPECT_EQ(shown.buttons, c.buttons);
        // The caption follows the box type; the custom type takes the application title.
        EXPECT_EQ(shown.caption, QString::fromLatin1(c.caption));
        // No problems: each scripted answer is one of that case's buttons.
        EXPECT_THAT(script.Problems(), IsEmpty());
    }
}

TEST_F(DialogSeam, EscapeAnswersCancelThenNoThenOk)
{
    struct EscapeCase {
        TMsgDlgButtons buttons;
        TModalResult expected;
    };
    // Going by the cases: Cancel when the buttons have it, else No, else OK. {Yes, All} gives Yes,
    // and an empty set gives OK.
    const EscapeCase cases[] = {
        {{mbYes, mbNo, mbCancel, mbAll}, mrCancel},
        {{mbYes, mbNo}, mrNo},
        {{mbOK}, mrOk},
        {{mbOK, mbCancel}, mrCancel},
        {{mbYes, mbAll}, mrYes},
        {{}, mrOk},
    };
    for (const EscapeCase &c : cases)
        EXPECT_EQ(MessageDlgEscapeResult(c.buttons), c.expected) << c.buttons.Bits();
}

TEST_F(DialogSeam, AnAnswerTheBoxCannotGiveIsReportedAndTakenAsEscape)
{
    ScriptedDialogs script;
    // All is not among the box's Yes and No, so the script records a problem and the call gets the
    // escape answer, No.
    script.ThenResult(mrAll);
    EXPECT_EQ(
        MessageDlg(QStringLiteral("Delete choosen record ?"), mtConfirmation, {mbYes, mbNo}, 0),
        mrNo);
    EXPECT_THAT(script.Problems(), SizeIs(1));
}

TEST_F(DialogSeam, AnUnscriptedDialogIsRecordedAndAnsweredAsEscape)
{
    ScriptedDialogs script;
    // With nothing scripted, each dialog is recorded as shown and as a problem and gets the escape
    // answer: Cancel here, and false with the value unchanged for InputQuery.
    EXPECT_EQ(MessageDlg(QStringLiteral("Save changes to the field ?"), mtConfirmation,
                         {mbYes, mbNo, mbCancel}, 0),
              mrCancel);
    QString value = QStringLiteral("Orders");
    EXPECT_FALSE(
        InputQuery(QStringLiteral("Rename table [Orders]"), QStringLiteral("New name"), value));
    EXPECT_EQ(value, QStringLiteral("Orders"));
    EXPECT_THAT(script.Shown(), SizeIs(2));
    EXPECT_THAT(script.Problems(), SizeIs(2));
}

// With no answerer on the offscreen platform nothing may wait for a user: each dialog returns
// at once as if cancelled.
TEST_F(DialogSeam, WithoutAnAnswererOffscreenDialogsReturnAtOnce)
{
    // No script object exists yet, so no answerer is installed.
    ASSERT_EQ(DialogAnswerer(), nullptr);
    EXPECT_EQ(MessageDlg(QStringLiteral("Reconnect?"), mtError, {mbYes, mbNo}, 0), mrNo);
    QString value = QStringLiteral("x");
    EXPECT_FALSE(InputQuery(QStringLiteral("c"), QStringLiteral("p"), value));
    TOpenDialog open;
    EXPECT_FALSE(open.Execute());
    QDialog form;
    EXPECT_EQ(ShowModal(form), mrCancel);
    // Returns without waiting; the test asserts nothing about where the text goes.
    ShowErrorBox(QStringLiteral("Quvaro"), QStringLiteral("goes to stderr"));
}

TEST_F(DialogSeam, ScriptsNestAndRestoreThePreviousAnswerer)
{
    ScriptedDialogs outer;
    {
        ScriptedDialogs inner;
        // Constructing a script installs it as the answerer; destroying it puts the earlier one
        // back.
        EXPECT_EQ(DialogAnswerer(), &inner);
    }
    EXPECT_EQ(DialogAnswerer(), &outer);
}

TEST_F(DialogSeam, ShowMessageIsAnOkBoxTitledWithTheApplication)
{
    ScriptedDialogs script;
    script.ThenResult(mrOk);
    ShowMessage(QStringLiteral("Reconnect was unsuccessful"));
    ASSERT_THAT(script.Shown(), SizeIs(1));
    EXPECT_EQ(script.Shown()[0].caption, QStringLiteral("Quvaro"));
    // An OK-only box.
    EXPECT_EQ(script.Shown()[0].buttons, TMsgDlgButtons({mbOK}));
}

TEST_F(DialogSeam, InputQueryTakesTheValueOnlyWhenConfirmed)
{
    ScriptedDialogs script;
    // Answers in call order: the first query is accepted with new text, the second cancelled.
    script.Then(DialogAnswer::Accept(QStringLiteral("Customers"))).Then(DialogAnswer::Cancel());
    QString value = QStringLiteral("Orders");
    EXPECT_TRUE(
        InputQuery(QStringLiteral("Rename table [Orders]"), QStringLiteral("New name"), value));
    EXPECT_EQ(value, QStringLiteral("Customers"));
    EXPECT_FALSE(
        InputQuery(QStringLiteral("Rename table [Customers]"), QStringLiteral("New name"), value));
    // The cancelled query leaves the value from the first answer.
    EXPECT_EQ(value, QStringLiteral("Customers"));
    ASSERT_THAT(script.Shown(), SizeIs(2));
    EXPECT_EQ(script.Shown()[0].kind, DialogKind::Input);
    EXPECT_EQ(script.Shown()[0].caption, QStringLiteral("Rename table [Orders]"));
    EXPECT_EQ(script.Shown()[0].text, QStringLiteral("New name"));
    // The record keeps the value the box opened with.
    EXPECT_EQ(script.Shown()[0].value, QStringLiteral("Orders"));
}

TEST(FileDialogFilter, BecomesQtNameFilters)
{
    struct FilterCase {
        const char *filter;
        QStringList expected;
    };
    // Entries are description|patterns pairs. Semicolons in a description become spaces, and a
    // description without patterns in parentheses gets them appended, as "CSV files|*.csv" becomes
    // "CSV files (*.csv)". A description with no patterns, or an empty filter, gives no filters.
    const FilterCase cases[] = {
        {"Text documents (*.txt)|*.txt", {"Text documents (*.txt)"}},
        {"Documents (*.rtf;*.doc;*.txt)|*.rtf;*.doc;*.txt|Rich Text Files (*.rtf)|*.rtf",
         {"Documents (*.rtf *.doc *.txt)", "Rich Text Files (*.rtf)"}},
        {"All files (*.*)|*.*|CSV files|*.csv|Text files|*.txt",
         {"All files (*.*)", "CSV files (*.csv)", "Text files (*.txt)"}},
        {"All (*.jpg;*.jpeg;*.bmp)|*.jpg;*.jpeg;*.bmp|Icons (*.ico)|*.ico",
         {"All (*.jpg *.jpeg *.bmp)", "Icons (*.ico)"}},
        {"Only a description", {}},
        {"Empty patterns|", {}},
        {"", {}},
    };
    for (const FilterCase &c : cases)
        EXPECT_EQ(QtNameFilters(QString::fromLatin1(c.filter)), c.expected) << c.filter;
}

TEST_F(DialogSeam, FileDialogsShowTheirSettingsAndTakeTheChoice)
{
    ScriptedDialogs script;
    DialogAnswer chosen = DialogAnswer::Accept(QStringLiteral("/data/export"));
    // The answer chooses the second filter as well as a name.
    chosen.filterIndex = 2;
    script.Then(chosen).Then(DialogAnswer::Accept(QStringLiteral("/data/notes.txt")));

    TSaveDialog save;
    save.SetTitle(QStringLiteral("Angiv filnavn for eksport"));
    save.SetFilter(QStringLiteral("Komma separeret filer (*.csv)|*.csv|Alle filer (*.*)|*.*"));
    save.SetDefaultExt(QStringLiteral("csv"));
    save.SetOptions({ofOverwritePrompt, ofHideReadOnly, ofPathMustExist, ofEnableSizing});
    ASSERT_TRUE(save.Execute());
    // The answer named no extension; the dialog's "csv" was added.
    EXPECT_EQ(save.FileName(), QStringLiteral("/data/export.csv")); // the default extension
    EXPECT_EQ(save.FilterIndex(), 2);

    TOpenDialog open;
    open.SetFilter(QStringLiteral("Text documents (*.txt)|*.txt"));
    ASSERT_TRUE(open.Execute());
    EXPECT_EQ(open.FileName(), QStringLiteral("/data/notes.txt"));

    ASSERT_THAT(script.Shown(), SizeIs(2));
    const DialogShown &shown = script.Shown()[0];
    EXPECT_EQ(shown.kind, DialogKind::SaveFile);
    EXPECT_EQ(shown.caption, QStringLiteral("Angiv filnavn for eksport"));
    EXPECT_EQ(shown.filter, save.Filter());
    EXPECT_TRUE(shown.options.Contains(ofOverwritePrompt));
    EXPECT_EQ(script.Shown()[1].kind, DialogKind::OpenFile);
    // The open dialog got no options from the test, yet it reports these two.
    EXPECT_EQ(script.Shown()[1].options, TOpenOptions({ofHideReadOnly, ofEnableSizing}));
}

TEST_F(DialogSeam, CancelledFileDialogKeepsTheFileName)
{
    ScriptedDialogs script;
    script.Then(DialogAnswer::Cancel());
    TOpenDialog open;
    open.SetFileName(QStringLiteral("/data/old.txt"));
    EXPECT_FALSE(open.Execute());
    EXPECT_EQ(open.FileName(), QStringLiteral("/data/old.txt"));
    ASSERT_THAT(script.Shown(), SizeIs(1));
    // The dialog opened on the file name it already had.
    EXPECT_EQ(script.Shown()[0].value, QStringLiteral("/data/old.txt"));
}

TEST_F(DialogSeam, FontAndColourDialogsStartFromTheCurrentValue)
{
    ScriptedDialogs script;
    QFont times(QStringLiteral("Times New Roman"), 14);
    // Four answers in call order: font chosen, font cancelled, colour chosen, colour cancelled.
    script.Then(DialogAnswer::ChooseFont(times))
        .Then(DialogAnswer::Cancel())
        .Then(DialogAnswer::ChooseColor(Qt::red))
        .Then(DialogAnswer::Cancel());

    TFontDialog font;
    font.SetFont(QFont(QStringLiteral("Arial"), 8));
    EXPECT_TRUE(font.Execute());
    EXPECT_EQ(font.Font(), times);
    EXPECT_FALSE(font.Execute());
    // The cancelled dialog keeps the font chosen before.
    EXPECT_EQ(font.Font(), times);

    TColorDialog colour;
    colour.SetColor(Qt::blue);
    EXPECT_TRUE(colour.Execute());
    EXPECT_EQ(colour.Color(), QColor(Qt::red));
    EXPECT_FALSE(colour.Execute());
    EXPECT_EQ(colour.Color(), QColor(Qt::red));

    ASSERT_THAT(script.Shown(), SizeIs(4));
    // The record holds the font the dialog started from, not the one chosen.
    EXPECT_EQ(script.Shown()[0].font.family(), QStringLiteral("Arial"));
    // The colour dialog likewise started from blue.
    EXPECT_EQ(script.Shown()[2].color, QColor(Qt::blue));
}

TEST_F(DialogSeam, ScriptedPrintJobGoesToThePdfTheAnswerNames)
{
    ScriptedDialogs script;
    script.Then(DialogAnswer::Accept(QStringLiteral("/tmp/quvaro-print.pdf")))
        .Then(DialogAnswer::Cancel());
    QPrinter printer;
    TPrintDialog dialog;
    // Accepting with a file name sends the printer's output to that PDF file.
    ASSERT_TRUE(dialog.Execute(printer));
    EXPECT_EQ(printer.outputFormat(), QPrinter::PdfFormat);
    EXPECT_EQ(printer.outputFileName(), QStringLiteral("/tmp/quvaro-print.pdf"));
    // The cancelled second dialog gives false.
    EXPECT_FALSE(dialog.Execute(printer));
}

TEST_F(DialogSeam, ModalFormsReturnTheFormsOwnResultOrTheScriptedOne)
{
    ScriptedDialogs script;
    // The first callback ends the form with OK itself. The second does nothing, so the scripted
    // Cancel is returned. The last gives a bare result with no form callback.
    script.Then(DialogAnswer::WithForm([](QDialog &form) { form.done(mrOk); }))
        .Then(DialogAnswer::WithForm([](QDialog &) {}, mrCancel))
        .Then(DialogAnswer::Result(100)); // the filter dialog's "set"

    QDialog form;
    form.setWindowTitle(QStringLiteral("Edit blobfield [Notes]"));
    EXPECT_EQ(ShowModal(form), mrOk);
    EXPECT_EQ(ShowModal(form), mrCancel);
    EXPECT_EQ(ShowModal(form), 100);
    ASSERT_THAT(script.Shown(), SizeIs(3));
    EXPECT_EQ(script.Shown()[0].kind, DialogKind::Form);
    // The record keeps the form itself and takes its window title as the caption.
    EXPECT_EQ(script.Shown()[0].form, &form);
    EXPECT_EQ(script.Shown()[0].caption, QStringLiteral("Edit blobfield [Notes]"));
}

TEST_F(DialogSeam, DefaultErrorBoxShowsTheMessageUnderTheApplicationsTitle)
{
    ScriptedDialogs script;
    // Three OK answers for the three boxes expected: the database error, the runtime error and the
    // non-exception value.
    script.ThenResult(mrOk).ThenResult(mrOk).ThenResult(mrOk);

    // EAbort shows no box and uses no answer.
    ShowException(EAbort()); // silent
    // The system's messages are Windows-1252 text.
    ShowException(EDatabaseError("Skerry: Caf\xE9 not found [$2202/8706]"));
    ShowException(std::runtime_error("plain failure"));
    // A thrown int is not an exception class; its box reads "Unknown exception".
    HandleException(std::make_exception_ptr(42));

    ASSERT_THAT(script.Shown(), SizeIs(3));
    const DialogShown &box = script.Shown()[0];
    EXPECT_EQ(box.kind, DialogKind::ErrorBox);
    EXPECT_EQ(box.caption, QStringLiteral("Quvaro"));
    // The byte message is turned into the matching Unicode text.
    EXPECT_EQ(box.text, QString::fromUtf8("Skerry: Caf\u00e9 not found [$2202/8706]"));
    EXPECT_EQ(box.type, mtError);
    EXPECT_EQ(box.buttons, TMsgDlgButtons({mbOK}));
    EXPECT_EQ(script.Shown()[1].text, QStringLiteral("plain failure"));
    EXPECT_EQ(script.Shown()[2].text, QStringLiteral("Unknown exception"));
    EXPECT_THAT(script.Problems(), IsEmpty());
}

// An event handler that throws: the error box shows it and the loop delivers the next event.
class ThrowingObject : public QObject {
public:
    // Offsets from QEvent::User, in the order they were handled.
    std::vector<int> seen;

    bool event(QEvent *e) override
    {
        // Only user events are counted and acted on; Qt's own events go to the base class.
        if (e->type() < QEvent::User)
            return QObject::event(e);
        int n = e->type() - QEvent::User;
        seen.push_back(n);
        // Offset 1 throws a database error, offset 2 aborts, and offset 3 returns normally.
        if (n == 1)
            throw EDatabaseError("Cannot modify a read-only dataset");
        if (n == 2)
            Abort();
        return true;
    }
};

TEST_F(DialogSeam, ExceptionFromAnEventHandlerReachesTheErrorBoxAndTheLoopGoesOn)
{
    ScriptedDialogs script;
    script.ThenResult(mrOk);
    ThrowingObject object;
    for (int n : {1, 2, 3})
        QCoreApplication::postEvent(&object,
                                    new QEvent(static_cast<QEvent::Type>(QEvent::User + n)));
    // All three posted events are delivered in this one run, though the first two throw.
    ProcessMessages();
    EXPECT_THAT(object.seen, ElementsAre(1, 2, 3));
    ASSERT_THAT(script.Shown(), SizeIs(1)); // the abort is silent
    EXPECT_EQ(script.Shown()[0].text, QStringLiteral("Cannot modify a read-only dataset"));
}

TEST(ModalBox, GoesWithItsWindowWhenWhatItRunsDestroysThatWindow)
{
    // As a table window is released while an error box over it runs its own loop.
    auto *window = new QWidget;
    // The box is held for window. The window is freed later, from within the box's own exec loop.
    TModalBox<QDialog> box(window);
    QTimer::singleShot(0, window, [window] { window->deleteLater(); });
    box->exec();
    // Deleting the window took the box with it, and the holder reports it gone.
    EXPECT_FALSE(box.Alive());

    // A window that stays keeps the box until the holder frees it.
    QWidget stays;
    // Watches the second box so its freeing can be seen after the holder's scope.
    QPointer<QDialog> freed;
    {
        TModalBox<QDialog> other(&stays);
        freed = other.operator->();
        // Reject ends exec with the window still alive.
        QTimer::singleShot(0, freed, [&freed] { freed->reject(); });
        other->exec();
        EXPECT_TRUE(other.Alive());
    }
    // Leaving the scope freed the box.
    EXPECT_TRUE(freed.isNull());
}

TEST(ModalBox, AScriptedFormThatTakesItsWindowAlongAnswersNothing)
{
    ScriptedDialogs script;
    auto *window = new QWidget;
    TModalBox<QDialog> box(window);
    script.Then(DialogAnswer::WithForm(
        [window](QDialog &form) {
            form.setResult(mrOk);
            // Deleting the window from inside the form also destroys the box.
            delete window;
        },
        mrOk));
    // The scripted OK is not returned: with the box gone, ShowModal gives mrNone.
    EXPECT_EQ(ShowModal(*box), mrNone);
    EXPECT_FALSE(box.Alive());
}

TEST(ScreenCursor, HourglassForTheGuardsLifetimeAndResetInEveryCase)
{
    {
        // The guard sets the hourglass on construction and resets it when it is destroyed.
        TWaitCursor wait;
        EXPECT_EQ(ScreenCursor(), crHourGlass);
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(ScreenCursor(), crDefault);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // The reset also happens when the guard is destroyed while an exception unwinds.
    EXPECT_THROW(
        {
            TWaitCursor wait;
            throw EDatabaseError("server call failed");
        },
        EDatabaseError);
    EXPECT_EQ(ScreenCursor(), crDefault);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(ScreenCursor, IsOneSettingNotAStack)
{
    TWaitCursor outer;
    {
        // The inner guard's reset ends the hourglass although outer is still alive.
        TWaitCursor inner;
    }
    // As the system's screen cursor: resetting ends the hourglass whoever set it.
    EXPECT_EQ(ScreenCursor(), crDefault);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    SetScreenCursor(crHourGlass);
    SetScreenCursor(crHourGlass);
    // Two hourglass settings are undone by one reset; nothing is counted.
    SetScreenCursor(crDefault);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

} // namespace
