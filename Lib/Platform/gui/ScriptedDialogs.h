// Answers dialogs from a script in place of a user and records what each would have shown; the
// seam that GUI tests install so that no modal dialog ever waits.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Dialogs.h"

class ScriptedDialogs : public TDialogAnswerer {
public:
    // Installs itself as the process-wide answerer; the destructor puts back the previous one.
    ScriptedDialogs();
    ~ScriptedDialogs() override;
    ScriptedDialogs(const ScriptedDialogs &) = delete;
    ScriptedDialogs &operator=(const ScriptedDialogs &) = delete;

    // Queues the answer to the next dialog.
    ScriptedDialogs &Then(DialogAnswer answer);
    ScriptedDialogs &ThenResult(TModalResult result) { return Then(DialogAnswer::Result(result)); }

    DialogAnswer Answer(const DialogShown &shown) override;
    // Progress windows take no scripted answer: each is recorded and handed to OnProgress, which
    // may press its Cancel.
    void ProgressAppeared(const DialogShown &shown) override;
    std::function<void(QDialog &progress)> OnProgress;
    // The progress windows that appeared (their forms are gone with their commands).
    const std::vector<DialogShown> &ProgressWindows() const { return progress_; }

    const std::vector<DialogShown> &Shown() const { return shown_; }
    // Dialogs that came without a scripted answer, and answers the dialog could not have given
    // (a button the box does not have). Each was answered as its escape key would be.
    const std::vector<std::string> &Problems() const { return problems_; }
    std::size_t Pending() const { return answers_.size(); }

private:
    TDialogAnswerer *previous_;
    std::deque<DialogAnswer> answers_;
    std::vector<DialogShown> shown_;
    std::vector<DialogShown> progress_;
    std::vector<std::string> problems_;
};
