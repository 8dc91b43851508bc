// The client library's prompts answered by its dialogs, shown modally through the platform's
// dialog seam (so tests script them like every other dialog).
#include "sk2ui.h"

#include <cstddef>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>

#include "gui/AnsiText.h"
#include "gui/Dialogs.h"
#include "skdb.h"
#include "sklogdlg.h"
#include "sksrvdlg.h"

namespace {

// These equal skcNetNameMax and skcNetAddressMax in value.
constexpr std::size_t kMaxName = 31;
constexpr std::size_t kMaxServerName = 63;

// Cuts by bytes of the ANSI text, so a 40-byte name keeps its first 31 bytes.
std::string Cut(std::string value, std::size_t maximum)
{
    if (value.size() > maximum)
        value.resize(maximum);
    return value;
}

// The edits start with the login's current values, which are written back only on OK. Otherwise
// both stay as they were and the result is false.
bool PromptForLogin(std::string &userName, std::string &password)
{
    TSKLoginDialog dialog;
    dialog.SetUserName(userName);
    dialog.SetPassword(password);
    if (ShowModal(dialog) != mrOk)
        return false;
    userName = Cut(dialog.UserName(), kMaxName);
    password = Cut(dialog.Password(), kMaxName);
    return true;
}

// An empty list returns false without showing the dialog. Otherwise the first server is
// preselected, and serverName is written only on OK.
bool PromptForServer(const std::vector<std::string> &names, std::string &serverName)
{
    if (names.empty())
        return false;
    TSKPickServerDlg dialog;
    for (const std::string &name : names)
        dialog.CBNames->addItem(QStringFromAnsi(name));
    dialog.CBNames->setCurrentIndex(0);
    if (ShowModal(dialog) != mrOk)
        return false;
    serverName = Cut(QStringToAnsi(dialog.CBNames->currentText()), kMaxServerName);
    return true;
}

} // namespace

bool SkerryMessageBox(const std::string &text, TskMessageKind kind)
{
    // A question is shown with the error icon, and only Yes gives true.
    if (kind == TskMessageKind::Question)
        return MessageDlg(QStringFromAnsi(text), mtError, TMsgDlgButtons{mbYes, mbNo}, 0) == mrYes;
    // Information boxes report true whatever button the user presses.
    MessageDlg(QStringFromAnsi(text), mtInformation, TMsgDlgButtons{mbOK}, 0);
    return true;
}

void InstallSkerryDialogs()
{
    // Replaces whatever handlers were set before.
    LoginPrompt = PromptForLogin;
    LoginBeep = [] { QApplication::beep(); };
    ServerPrompt = PromptForServer;
    MessagePrompt = SkerryMessageBox;
}
