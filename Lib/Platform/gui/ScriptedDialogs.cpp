// The scripted answerer.
#include "ScriptedDialogs.h"

#include <utility>

// SetDialogAnswerer hands back the answerer it replaces; it is kept in previous_ so the destructor
// can put it back.
ScriptedDialogs::ScriptedDialogs() : previous_(SetDialogAnswerer(this))
{
}

ScriptedDialogs::~ScriptedDialogs()
{
    SetDialogAnswerer(previous_);
}

ScriptedDialogs &ScriptedDialogs::Then(DialogAnswer answer)
{
    answers_.push_back(std::move(answer));
    return *this;
}

DialogAnswer ScriptedDialogs::Answer(const DialogShown &shown)
{
    // Every dialog is recorded before it is answered, including those answered only by the escape
    // fallback below.
    shown_.push_back(shown);
    bool isBox = shown.kind == DialogKind::Message || shown.kind == DialogKind::ErrorBox;
    // A dialog is quoted by its text, or by its caption when it has no text.
    auto describe = [&] {
        return std::string("\"") +
               (shown.text.isEmpty() ? shown.caption : shown.text).toStdString() + "\"";
    };
    if (answers_.empty()) {
        problems_.push_back(std::string("no scripted answer for ") + describe());
        // With the script used up, the dialog is cancelled, but a message or error box gets
        // whatever result its escape key gives for its buttons.
        DialogAnswer escape = DialogAnswer::Cancel();
        if (isBox)
            escape.modalResult = MessageDlgEscapeResult(shown.buttons);
        return escape;
    }
    DialogAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    // An answer naming a button the box lacks is logged and swapped for the escape result, so the
    // run goes on instead of returning an impossible result.
    if (isBox && !MessageDlgCanAnswer(shown.buttons, answer.modalResult)) {
        problems_.push_back(std::string("answer ") + std::to_string(answer.modalResult) +
                            " is not a button of " + describe());
        answer.modalResult = MessageDlgEscapeResult(shown.buttons);
    }
    return answer;
}

void ScriptedDialogs::ProgressAppeared(const DialogShown &shown)
{
    progress_.push_back(shown);
    if (OnProgress && shown.form != nullptr)
        OnProgress(*shown.form);
}
