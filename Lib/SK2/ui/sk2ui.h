// Connects the client library's prompts to its Qt dialogs: the log-on dialog, its beep, the
// server choice and the message boxes (the question after a lost connection among them).
#pragma once

#include <string>

#include "skdb.h"

// Sets LoginPrompt, LoginBeep and ServerPrompt so that a login without its own handlers shows
// TSKLoginDialog and TSKPickServerDlg modally, and MessagePrompt so that the library's messages
// are the platform's message boxes. Called once by the application at start-up.
void InstallSkerryDialogs();
// The library's message boxes as the platform's: a question as an error box with Yes and No
// (True for Yes), information with OK.
bool SkerryMessageBox(const std::string &text, TskMessageKind kind);
