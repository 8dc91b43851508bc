// Connects the client library's prompts to its Qt dialogs: the log-on dialog, its beep and the
// server choice.
#pragma once

// Sets LoginPrompt, LoginBeep and ServerPrompt so that a login without its own handlers shows
// TSKLoginDialog and TSKPickServerDlg modally. Called once by the application at start-up.
void InstallSkerryDialogs();
