// The log-on dialog, built in code: two edits with their labels, OK and Cancel.
#include "sklogdlg.h"

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include "gui/AnsiText.h"
#include "gui/Dialogs.h"
#include "skdb.h"

namespace {

// The same 31-character limit that sk2ui cuts names to after the dialog closes.
constexpr int kMaxNameLength = 31;
constexpr int kClientWidth = 332;
constexpr int kClientHeight = 73;

// Used for both refusals in btnOKClick when an edit is empty.
void DefaultBeep()
{
    // The same beep the login sounds before a repeated prompt, so one hook silences or counts
    // both.
    if (LoginBeep)
        LoginBeep();
    else
        QApplication::beep();
}

} // namespace

TSKLoginDialog::TSKLoginDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QStringLiteral("Skerry Server Log On"));

    lblUserName = new QLabel(QStringLiteral("&User name: "), this);
    edtUserName = new QLineEdit(this);
    // The buddies make the & shortcuts of the labels move the focus to their edits.
    lblUserName->setBuddy(edtUserName);
    lblPassword = new QLabel(QStringLiteral("&Password: "), this);
    edtPassword = new QLineEdit(this);
    lblPassword->setBuddy(edtPassword);
    // What is typed is never shown.
    edtPassword->setEchoMode(QLineEdit::Password);
    btnOK = new QPushButton(QStringLiteral("&OK"), this);
    // As the default button, Enter in either edit presses OK and so runs the same empty-edit
    // checks.
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);

    auto *grid = new QGridLayout(this);
    grid->addWidget(lblUserName, 0, 0);
    grid->addWidget(edtUserName, 0, 1);
    grid->addWidget(btnOK, 0, 2);
    grid->addWidget(lblPassword, 1, 0);
    grid->addWidget(edtPassword, 1, 1);
    grid->addWidget(btnCancel, 1, 2);
    grid->setColumnStretch(1, 1);

    // Tab walks from the user name to the password, then OK, then Cancel.
    setTabOrder(edtUserName, edtPassword);
    setTabOrder(edtPassword, btnOK);
    setTabOrder(btnOK, btnCancel);

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    // Cancel closes with mrCancel, the same result reject gives for Escape and the close button.
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });

    // Must come after the edits are created, because it sets their length limits.
    FormCreate();

    // A dialog border: the size is fixed, at least the form's client area.
    setFixedSize(sizeHint().expandedTo(QSize(kClientWidth, kClientHeight)));
    // Runs after the fixed size is set, so the centring on the primary screen's free area uses the
    // final width and height. Without a primary screen the dialog stays where Qt places it.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TSKLoginDialog::FormCreate()
{
    edtUserName->setMaxLength(kMaxNameLength);
    edtPassword->setMaxLength(kMaxNameLength);
}

std::string TSKLoginDialog::UserName() const
{
    return QStringToAnsi(edtUserName->text());
}

void TSKLoginDialog::SetUserName(const std::string &value)
{
    edtUserName->setText(QStringFromAnsi(value));
}

std::string TSKLoginDialog::Password() const
{
    return QStringToAnsi(edtPassword->text());
}

void TSKLoginDialog::SetPassword(const std::string &value)
{
    edtPassword->setText(QStringFromAnsi(value));
}

void TSKLoginDialog::btnOKClick()
{
    // The user name is checked first, so with both edits empty the focus lands on the user name.
    if (edtUserName->text().isEmpty()) {
        edtUserName->setFocus();
        DefaultBeep();
        return;
    }
    if (edtPassword->text().isEmpty()) {
        edtPassword->setFocus();
        DefaultBeep();
        return;
    }
    // The dialog closes with mrOk only when both edits hold text.
    done(mrOk);
}

void TSKLoginDialog::reject()
{
    done(mrCancel);
}
