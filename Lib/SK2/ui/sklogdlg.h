// The log-on dialog: asks for the user name and password of a login the server refused or that
// has no user name yet.
#pragma once

#include <string>

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class TSKLoginDialog : public QDialog {
public:
    explicit TSKLoginDialog(QWidget *parent = nullptr);

    // The edits' texts as the library holds names (ANSI). Setting cuts to 31 characters.
    std::string UserName() const;
    void SetUserName(const std::string &value);
    std::string Password() const;
    void SetPassword(const std::string &value);

    // OK closes the dialog only with a user name and a password; otherwise the focus goes to
    // the empty edit and the default beep sounds.
    void btnOKClick();
    // Escape and the window's close button answer as Cancel does.
    void reject() override;

    QLabel *lblUserName;
    QLineEdit *edtUserName;
    QLabel *lblPassword;
    QLineEdit *edtPassword;
    QPushButton *btnOK;
    QPushButton *btnCancel;

private:
    void FormCreate();
};
