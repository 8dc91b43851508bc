// The client library's log-on and server-choice dialogs: what they show, what they accept, and
// the library's prompts answered through them.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "QtTestApplication.h"
#include "gui/Dialogs.h"
#include "gui/ScriptedDialogs.h"
#include "sk2ui.h"
#include "skdb.h"
#include "skerry_units.h"
#include "sklogdlg.h"
#include "sksrvdlg.h"
#include "skunits.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr int kLimitMs = 5000;

// Types Text into Widget key by key, as a user would.
void Type(QWidget *widget, const QString &text)
{
    // Each character goes in as a key press and release with key code 0 and the character as event
    // text, so it passes through the widget's own key handling and limits such as a maximum length
    // apply, which setting the text directly would not test.
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(widget, &release);
    }
}

// Once Dialog's modal loop runs, hands the active modal dialog (as T) to Act. A dialog still open
// after the time limit is cancelled, so a broken test fails instead of waiting.
template <typename T> void WhenModal(T &dialog, std::function<void(T &)> act)
{
    // A zero-delay timer fires only once an event loop runs, which here is the loop started by the
    // dialog's exec(), so the dialog is up when Act runs; Act is captured by value because this
    // function returns long before the timer fires.
    QTimer::singleShot(0, &dialog, [act] {
        // The active modal widget is checked instead of the passed dialog, so the test fails when
        // nothing of type T is actually in its modal loop.
        auto *up = dynamic_cast<T *>(QApplication::activeModalWidget());
        if (up == nullptr) {
            ADD_FAILURE() << "no modal dialog of the expected kind is up";
            return;
        }
        act(*up);
    });
    // With the dialog as the timer's context object, this limit is discarded when the dialog is
    // destroyed at the end of its scope, so it never reaches a dialog created later, as in the
    // tests' loops.
    QTimer::singleShot(kLimitMs, &dialog, [&dialog] { dialog.done(mrAbort); });
}

// Counts the default beeps; the library's prompts and the dialogs' own are restored after.
class SkerryDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The prompts and the beep are global hooks; keeping their values here lets each test
        // install or replace them without the change reaching the next test.
        savedLogin_ = LoginPrompt;
        savedBeep_ = LoginBeep;
        savedServer_ = ServerPrompt;
        // A refused OK is expected to call LoginBeep once; counting through it keeps the run
        // silent and lets the tests compare the number.
        LoginBeep = [this] { ++beeps_; };
    }
    void TearDown() override
    {
        LoginPrompt = savedLogin_;
        LoginBeep = savedBeep_;
        ServerPrompt = savedServer_;
    }

    int beeps_ = 0;

private:
    TskLoginPrompt savedLogin_;
    std::function<void()> savedBeep_;
    TskServerPrompt savedServer_;
};

void ExpectCentredOnPrimaryScreen(const QWidget &form)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // availableGeometry leaves out areas such as task bars, so centring is checked against the
    // usable area; a Manhattan length of 2 allows rounding, e.g. an offset of (1,1) passes and
    // (2,1) fails.
    const QPoint offset = form.geometry().center() - screen->availableGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
}

TEST_F(SkerryDialogs, LoginDialogShowsItsCaptionLabelsAndTabOrder)
{
    TSKLoginDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Skerry Server Log On"));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // The ampersand marks the mnemonic letter, and the buddy is the edit that the mnemonic gives
    // focus to.
    EXPECT_EQ(dialog.lblUserName->text(), QStringLiteral("&User name: "));
    EXPECT_EQ(dialog.lblUserName->buddy(), dialog.edtUserName);
    EXPECT_EQ(dialog.lblPassword->text(), QStringLiteral("&Password: "));
    EXPECT_EQ(dialog.lblPassword->buddy(), dialog.edtPassword);
    EXPECT_EQ(dialog.btnOK->text(), QStringLiteral("&OK"));
    EXPECT_TRUE(dialog.btnOK->isDefault());
    EXPECT_EQ(dialog.btnCancel->text(), QStringLiteral("Cancel"));
    // Only lower bounds, so the check still holds when the layout makes the form larger.
    EXPECT_GE(dialog.width(), 332);
    EXPECT_GE(dialog.height(), 73);
    ExpectCentredOnPrimaryScreen(dialog);

    std::vector<QWidget *> chain;
    QWidget *w = dialog.edtUserName;
    // Starting at the user name edit, widgets with NoFocus, such as the labels, are skipped, and
    // the first four widgets that can take focus give the tab order.
    for (int i = 0; i < 4; ++i, w = w->nextInFocusChain()) {
        while (w->focusPolicy() == Qt::NoFocus)
            w = w->nextInFocusChain();
        chain.push_back(w);
    }
    EXPECT_THAT(
        chain, ElementsAre(dialog.edtUserName, dialog.edtPassword, dialog.btnOK, dialog.btnCancel));
}

TEST_F(SkerryDialogs, LoginDialogHidesThePasswordAndTakesAtMost31Characters)
{
    TSKLoginDialog dialog;
    Type(dialog.edtPassword, QStringLiteral("secret"));
    EXPECT_EQ(dialog.Password(), "secret");
    // displayText is what the edit shows, so the typed text must not appear there when the echo
    // mode masks it.
    EXPECT_FALSE(dialog.edtPassword->displayText().contains(QStringLiteral("secret")));

    // 40 characters against a limit of 31: typing stops after 31, and SetPassword cuts a longer
    // value to 31 too, so the limit holds for text set from code.
    const QString longText(40, QLatin1Char('x'));
    Type(dialog.edtUserName, longText);
    EXPECT_EQ(dialog.UserName(), std::string(31, 'x'));
    dialog.SetPassword(std::string(40, 'p'));
    EXPECT_EQ(dialog.Password(), std::string(31, 'p'));
}

TEST_F(SkerryDialogs, LoginDialogConvertsNamesAtTheEdgeOfTheCodePage)
{
    TSKLoginDialog dialog;
    // The std::string side uses a single-byte code page: 0xE9 is é, 0xFC is ü, and 0x80 is the
    // euro sign, which marks Windows-1252 rather than Latin-1, where 0x80 has no euro.
    dialog.SetUserName("Jos\xE9");
    EXPECT_EQ(dialog.edtUserName->text(), QString::fromUtf8("Jos\xC3\xA9"));
    // Starts from an empty field so the result holds only the typed text.
    dialog.edtPassword->clear();
    Type(dialog.edtPassword, QString::fromUtf8("M\xC3\xBCller\xE2\x82\xAC"));
    EXPECT_EQ(dialog.Password(), "M\xFCller\x80");
}

struct OkCase {
    const char *user;
    const char *password;
    // Whether OK accepts and closes the dialog.
    bool closes;
    bool focusOnPassword; // where the focus goes when refused
};

TEST_F(SkerryDialogs, LoginDialogOkNeedsAUserNameAndAPassword)
{
    // The user name is checked first: with both empty the focus goes to the user name; with only
    // the password missing it goes to the password.
    const OkCase cases[] = {
        {"", "", false, false},
        {"", "pw", false, false},
        {"bob", "", false, true},
        {"bob", "pw", true, false},
    };
    for (const OkCase &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        // The fixture lives across all cases, so the count is reset for each one.
        beeps_ = 0;
        TSKLoginDialog dialog;
        dialog.SetUserName(c.user);
        dialog.SetPassword(c.password);
        bool stayedOpen = false;
        QWidget *focus = nullptr;
        WhenModal<TSKLoginDialog>(dialog, [&](TSKLoginDialog &up) {
            // The click itself takes the focus, as a mouse click would.
            up.btnOK->setFocus();
            up.btnOK->click();
            // Visibility and focus are read inside the modal loop, because after exec() returns a
            // closed dialog would no longer show where a refusal left them.
            stayedOpen = up.isVisible();
            focus = up.focusWidget();
            if (stayedOpen)
                up.btnCancel->click();
        });
        // Blocks until the scripted action closes the dialog or the time limit aborts it.
        const int result = dialog.exec();
        if (c.closes) {
            EXPECT_EQ(result, mrOk);
            EXPECT_FALSE(stayedOpen);
            EXPECT_EQ(beeps_, 0);
        } else {
            EXPECT_TRUE(stayedOpen);
            EXPECT_EQ(focus, c.focusOnPassword ? dialog.edtPassword : dialog.edtUserName);
            EXPECT_EQ(beeps_, 1);
            // A refused OK leaves the dialog open; the following Cancel click is what ends exec().
            EXPECT_EQ(result, mrCancel);
        }
    }
}

TEST_F(SkerryDialogs, LoginDialogCancelEscapeAndCloseAllAnswerCancel)
{
    const std::function<void(TSKLoginDialog &)> ways[] = {
        [](TSKLoginDialog &d) { d.btnCancel->click(); },
        [](TSKLoginDialog &d) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(&d, &escape);
        },
        [](TSKLoginDialog &d) { d.close(); },
    };
    for (const auto &way : ways) {
        TSKLoginDialog dialog;
        dialog.SetUserName("bob");
        dialog.SetPassword("pw");
        // Each way runs on a fresh dialog already filled with valid values, so only the way of
        // closing decides the result.
        WhenModal<TSKLoginDialog>(dialog, way);
        EXPECT_EQ(dialog.exec(), mrCancel);
    }
}

TEST_F(SkerryDialogs, PickServerDialogOffersOnlyTheListedServers)
{
    TSKPickServerDlg dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Skerry Server Selection"));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Without a close button in the title bar, the dialog can be left only through its buttons or
    // keys.
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_EQ(dialog.LoginToLabel->text(), QStringLiteral("Login to:"));
    // Not editable, so only the listed entries can be chosen.
    EXPECT_FALSE(dialog.CBNames->isEditable());
    EXPECT_TRUE(dialog.OKBtn->isDefault());
    EXPECT_GE(dialog.width(), 432);
    EXPECT_GE(dialog.height(), 73);
    ExpectCentredOnPrimaryScreen(dialog);

    dialog.CBNames->addItems({QStringLiteral("alpha@127.0.0.1"), QStringLiteral("beta@127.0.0.2")});
    WhenModal<TSKPickServerDlg>(dialog, [](TSKPickServerDlg &up) {
        up.CBNames->setCurrentIndex(1);
        up.OKBtn->click();
    });
    EXPECT_EQ(dialog.exec(), mrOk);
    EXPECT_EQ(dialog.CBNames->currentText(), QStringLiteral("beta@127.0.0.2"));
}

// ---- The library's prompts, answered through the installed dialogs ----

TEST_F(SkerryDialogs, InstalledLoginPromptShowsTheValuesAndReturnsWhatWasTyped)
{
    // Installing sets the library's global LoginPrompt and ServerPrompt hooks to these dialogs.
    InstallSkerryDialogs();
    // Set again after installation, so the count is kept whatever the installation put in the
    // hook.
    LoginBeep = [this] { ++beeps_; };
    ScriptedDialogs script;
    QString shownUser;
    script.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto &login = dynamic_cast<TSKLoginDialog &>(form);
        shownUser = login.edtUserName->text();
        // OK with the password still empty is refused; then the user types one.
        login.btnOK->click();
        login.edtUserName->clear();
        Type(login.edtUserName, QString(40, QLatin1Char('u')));
        Type(login.edtPassword, QString(40, QLatin1Char('p')));
        login.btnOK->click();
    }));
    std::string user = "bob";
    std::string password;
    ASSERT_TRUE(LoginPrompt);
    // The user value goes in as the name shown in the form and comes back as what was typed.
    EXPECT_TRUE(LoginPrompt(user, password));
    EXPECT_EQ(shownUser, QStringLiteral("bob"));
    EXPECT_EQ(user, std::string(31, 'u'));
    EXPECT_EQ(password, std::string(31, 'p'));
    EXPECT_EQ(beeps_, 1);
    ASSERT_THAT(script.Shown(), SizeIs(1));
    EXPECT_EQ(script.Shown()[0].caption, QStringLiteral("Skerry Server Log On"));
    EXPECT_THAT(script.Problems(), IsEmpty());
}

TEST_F(SkerryDialogs, InstalledLoginPromptIsCancelledUnlessOkCloses)
{
    InstallSkerryDialogs();
    // The second answer leaves the form without a successful OK, because the user name is empty.
    const std::function<void(QDialog &)> answers[] = {
        [](QDialog &form) { dynamic_cast<TSKLoginDialog &>(form).btnCancel->click(); },
        // OK refused (empty user name) and the form left: not a login.
        [](QDialog &form) { dynamic_cast<TSKLoginDialog &>(form).btnOK->click(); },
    };
    for (const auto &answer : answers) {
        ScriptedDialogs script;
        script.Then(DialogAnswer::WithForm(answer));
        std::string user;
        // A non-empty password shows that a prompt that fails leaves the caller's values alone.
        std::string password = "kept";
        EXPECT_FALSE(LoginPrompt(user, password));
        EXPECT_EQ(user, "");
        EXPECT_EQ(password, "kept");
    }
}

TEST_F(SkerryDialogs, InstalledServerPromptListsTheNamesWithTheFirstSelected)
{
    InstallSkerryDialogs();
    const std::vector<std::string> names = {"alpha@127.0.0.1", "beta@127.0.0.2", "gamma@127.0.0.3"};
    ScriptedDialogs script;
    QStringList listed;
    int selected = -1;
    script.Then(DialogAnswer::WithForm([&](QDialog &form) {
        auto &pick = dynamic_cast<TSKPickServerDlg &>(form);
        for (int i = 0; i < pick.CBNames->count(); ++i)
            listed << pick.CBNames->itemText(i);
        selected = pick.CBNames->currentIndex();
        // Picks the third entry, away from the first one selected on entry.
        pick.CBNames->setCurrentIndex(2);
        pick.OKBtn->click();
    }));
    std::string chosen = names.front();
    ASSERT_TRUE(ServerPrompt);
    EXPECT_TRUE(ServerPrompt(names, chosen));
    EXPECT_EQ(chosen, "gamma@127.0.0.3");
    EXPECT_EQ(listed,
              QStringList({QStringLiteral("alpha@127.0.0.1"), QStringLiteral("beta@127.0.0.2"),
                           QStringLiteral("gamma@127.0.0.3")}));
    EXPECT_EQ(selected, 0);
    ASSERT_THAT(script.Shown(), SizeIs(1));
    EXPECT_EQ(script.Shown()[0].caption, QStringLiteral("Skerry Server Selection"));
}

TEST_F(SkerryDialogs, InstalledServerPromptCutsTheChoiceAndReportsACancel)
{
    InstallSkerryDialogs();
    const std::string longName = std::string(50, 'n') + "@127.0.0.1" + std::string(20, 'x');
    {
        ScriptedDialogs script;
        script.Then(DialogAnswer::WithForm(
            [](QDialog &form) { dynamic_cast<TSKPickServerDlg &>(form).OKBtn->click(); }));
        std::string chosen;
        // OK without changing the selection returns the first entry, here the long name.
        EXPECT_TRUE(ServerPrompt({longName, "zeta"}, chosen));
        EXPECT_EQ(chosen, longName.substr(0, 63));
    }
    {
        // Closed another way: no choice, and the caller's value stays.
        ScriptedDialogs script;
        // reject() closes the form without either button.
        script.Then(DialogAnswer::WithForm([](QDialog &form) { form.reject(); }));
        std::string chosen = "alpha";
        EXPECT_FALSE(ServerPrompt({"alpha", "beta"}, chosen));
        EXPECT_EQ(chosen, "alpha");
    }
}

TEST_F(SkerryDialogs, SessionWithoutOnLoginAsksThroughTheLogOnDialog)
{
    InstallSkerryDialogs();
    // The session is created with a null owner and held by TskComponentPtr for the test.
    TskComponentPtr<TskSession> session(new TskSession(nullptr));
    ScriptedDialogs script;
    script.Then(DialogAnswer::WithForm([](QDialog &form) {
        auto &login = dynamic_cast<TSKLoginDialog &>(form);
        login.edtUserName->clear();
        Type(login.edtUserName, QStringLiteral("ann"));
        Type(login.edtPassword, QStringLiteral("pw"));
        login.btnOK->click();
    }));
    std::string user = "bob";
    std::string password;
    bool accepted = false;
    // With OnLogin unset, DoLogin asks through the installed login prompt, whose form the script
    // fills in.
    session->DoLogin(user, password, accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(user, "ann");
    EXPECT_EQ(password, "pw");

    // The application's own handler takes the place of the dialog.
    session->OnLogin = [](TskSession *, std::string &u, std::string &p, bool &result) {
        u = "handler";
        p = "secret";
        result = true;
    };
    session->DoLogin(user, password, accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(user, "handler");
    // Still one form shown: the second DoLogin went to the handler and opened no dialog.
    EXPECT_THAT(script.Shown(), SizeIs(1));
    EXPECT_THAT(script.Problems(), IsEmpty());
}

} // namespace
