// Message boxes and common dialogs over Qt's, each routed through the answerer when one is set.
#include "Dialogs.h"

#include <cstdio>
#include <utility>
#include <vector>

#include <QApplication>
#include <QColorDialog>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>

#include "Application.h"

namespace {

TDialogAnswerer *currentAnswerer = nullptr;

// Buttons are added to the box in this order, and MessageDlgCanAnswer and MessageDlgEscapeResult
// search it in this order. Each of them skips mbHelp.
constexpr TMsgDlgBtn buttonOrder[] = {mbYes,    mbNo,  mbOK,      mbCancel,   mbAbort, mbRetry,
                                      mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp};

// The '&' marks the following letter as the button's keyboard mnemonic in Qt.
const char *buttonCaption(TMsgDlgBtn button)
{
    switch (button) {
    case mbYes:
        return "&Yes";
    case mbNo:
        return "&No";
    case mbOK:
        return "OK";
    case mbCancel:
        return "Cancel";
    case mbAbort:
        return "&Abort";
    case mbRetry:
        return "&Retry";
    case mbIgnore:
        return "&Ignore";
    case mbAll:
        return "&All";
    case mbNoToAll:
        return "N&o to All";
    case mbYesToAll:
        return "Yes to &All";
    case mbHelp:
        return "&Help";
    }
    return "";
}

// Only the stderr report of an unanswered dialog uses this name.
const char *kindName(DialogKind kind)
{
    switch (kind) {
    case DialogKind::Message:
        return "message box";
    case DialogKind::ErrorBox:
        return "error box";
    case DialogKind::Input:
        return "input box";
    case DialogKind::OpenFile:
        return "open dialog";
    case DialogKind::SaveFile:
        return "save dialog";
    case DialogKind::Font:
        return "font dialog";
    case DialogKind::Color:
        return "colour dialog";
    case DialogKind::Print:
        return "print dialog";
    case DialogKind::Form:
        return "modal form";
    case DialogKind::Progress:
        return "progress window";
    }
    return "dialog";
}

// A modal dialog needs someone at a real display to answer it; on the offscreen and minimal
// platforms (and without a widget application) it would wait for ever.
bool someoneCanAnswer()
{
    // The cast yields null both when no application object exists and when the application is only
    // a QCoreApplication or QGuiApplication, so no widget can be shown.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
        return false;
    QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// Reports the dialog on stderr and answers Cancel. For message and error boxes the result becomes
// the escape result instead, because the box may have no Cancel button: a Yes/No box gives mrNo.
DialogAnswer unanswered(const DialogShown &shown)
{
    std::fprintf(stderr, "%s: nobody can answer the %s \"%s\" here; taken as cancelled\n",
                 qPrintable(ApplicationTitle()), kindName(shown.kind),
                 qPrintable(shown.text.isEmpty() ? shown.caption : shown.text));
    DialogAnswer answer = DialogAnswer::Cancel();
    if (shown.kind == DialogKind::Message || shown.kind == DialogKind::ErrorBox)
        answer.modalResult = MessageDlgEscapeResult(shown.buttons);
    return answer;
}

// An installed answerer is asked first, even on a headless platform. Real, which opens the actual
// window, runs only when there is no answerer and a display can answer.
template <typename Real> DialogAnswer ask(const DialogShown &shown, Real real)
{
    if (currentAnswerer != nullptr)
        return currentAnswerer->Answer(shown);
    if (!someoneCanAnswer())
        return unanswered(shown);
    return real();
}

QWidget *activeWindow()
{
    // Without a QApplication the dialog gets no parent, and the QApplication static is never
    // called.
    return qobject_cast<QApplication *>(QCoreApplication::instance()) ? QApplication::activeWindow()
                                                                      : nullptr;
}

// The system writes line breaks in messages as a bare carriage return.
QString displayText(const QString &text)
{
    QString result = text;
    // CRLF must be replaced before a lone CR. Otherwise "a\r\nb" would become "a\n\nb" instead of
    // "a\nb".
    result.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

QMessageBox::Icon iconOf(TMsgDlgType type)
{
    switch (type) {
    case mtWarning:
        return QMessageBox::Warning;
    case mtError:
        return QMessageBox::Critical;
    case mtInformation:
        return QMessageBox::Information;
    case mtConfirmation:
        return QMessageBox::Question;
    case mtCustom:
        return QMessageBox::NoIcon;
    }
    return QMessageBox::NoIcon;
}

TModalResult runMessageBox(const DialogShown &shown)
{
    TModalBox<QMessageBox> box(iconOf(shown.type), shown.caption, displayText(shown.text),
                               QMessageBox::NoButton, activeWindow());
    // Plain text keeps markup-like characters in a message from being rendered as rich text.
    box->setTextFormat(Qt::PlainText);
    std::vector<std::pair<QAbstractButton *, TModalResult>> results;
    // The escape result comes from the whole button set, so the button that gives it becomes the
    // box's escape button as it is added.
    TModalResult escape = MessageDlgEscapeResult(shown.buttons);
    for (TMsgDlgBtn button : buttonOrder) {
        if (!shown.buttons.Contains(button) || button == mbHelp)
            continue;
        // Action role keeps the buttons in the system's order on every platform style.
        QPushButton *push =
            box->addButton(QString::fromLatin1(buttonCaption(button)), QMessageBox::ActionRole);
        TModalResult result = ModalResultOf(button);
        results.emplace_back(push, result);
        if (result == escape)
            box->setEscapeButton(push);
    }
    // OK is preferred over Yes as the default button, and the first match is kept because later
    // matches need defaultButton() to still be null. Yes/No/Cancel defaults to Yes, OK/Cancel to
    // OK.
    for (TMsgDlgBtn preferred : {mbOK, mbYes}) {
        for (auto &[push, result] : results)
            if (result == ModalResultOf(preferred) && box->defaultButton() == nullptr)
                box->setDefaultButton(static_cast<QPushButton *>(push));
    }
    box->exec();
    // The event loop may have destroyed the box together with its parent window. In that case the
    // box is not touched again and the escape result is returned.
    if (!box.Alive())
        return escape;
    for (auto &[push, result] : results)
        if (box->clickedButton() == push)
            return result;
    // A box closed without any recorded button click answers as if escape had been pressed.
    return escape;
}

// The chosen name with the default extension added when it has none.
QString withDefaultExt(const QString &name, const QString &defaultExt)
{
    // Examples: "report" with "csv" becomes "report.csv", while "report.txt" is unchanged. An
    // empty name or an empty default extension also leaves the name unchanged.
    if (name.isEmpty() || defaultExt.isEmpty() || !QFileInfo(name).suffix().isEmpty())
        return name;
    return name + QLatin1Char('.') + defaultExt;
}

} // namespace

// mbHelp maps to mrNone, a result that no shown box can give.
TModalResult ModalResultOf(TMsgDlgBtn button)
{
    switch (button) {
    case mbYes:
        return mrYes;
    case mbNo:
        return mrNo;
    case mbOK:
        return mrOk;
    case mbCancel:
        return mrCancel;
    case mbAbort:
        return mrAbort;
    case mbRetry:
        return mrRetry;
    case mbIgnore:
        return mrIgnore;
    case mbAll:
        return mrAll;
    case mbNoToAll:
        return mrNoToAll;
    case mbYesToAll:
        return mrYesToAll;
    case mbHelp:
        return mrNone;
    }
    return mrNone;
}

bool MessageDlgCanAnswer(TMsgDlgButtons buttons, TModalResult result)
{
    // Like MessageDlg, an empty set counts as an OK box. For buttons {Yes, No}, mrOk is false and
    // mrNo is true.
    if (buttons.Empty())
        buttons = {mbOK};
    for (TMsgDlgBtn button : buttonOrder)
        if (button != mbHelp && buttons.Contains(button) && ModalResultOf(button) == result)
            return true;
    return false;
}

TModalResult MessageDlgEscapeResult(TMsgDlgButtons buttons)
{
    // The fixed preference comes first, then the first button in display order. {Abort, Retry,
    // Ignore} gives mrAbort, and {Yes, Retry} gives mrYes. Only the empty set reaches the final
    // mrOk.
    for (TMsgDlgBtn button : {mbCancel, mbNo, mbOK})
        if (buttons.Contains(button))
            return ModalResultOf(button);
    for (TMsgDlgBtn button : buttonOrder)
        if (button != mbHelp && buttons.Contains(button))
            return ModalResultOf(button);
    return mrOk; // an empty set shows OK
}

QString MessageDlgCaption(TMsgDlgType type)
{
    switch (type) {
    case mtWarning:
        return QStringLiteral("Warning");
    case mtError:
        return QStringLiteral("Error");
    case mtInformation:
        return QStringLiteral("Information");
    case mtConfirmation:
        return QStringLiteral("Confirmation");
    case mtCustom:
        return ApplicationTitle();
    }
    return ApplicationTitle();
}

TModalResult MessageDlg(const QString &msg, TMsgDlgType type, TMsgDlgButtons buttons, int helpCtx)
{
    (void)helpCtx;
    // mbHelp is removed before the empty check, so a set holding only mbHelp becomes an OK box.
    buttons.Exclude(mbHelp);
    if (buttons.Empty())
        buttons = {mbOK};
    DialogShown shown;
    shown.kind = DialogKind::Message;
    shown.caption = MessageDlgCaption(type);
    shown.text = msg;
    shown.type = type;
    shown.buttons = buttons;
    // Both the real box and an answerer end up in the same check below.
    DialogAnswer answer = ask(shown, [&] { return DialogAnswer::Result(runMessageBox(shown)); });
    // An answerer cannot press a button the box does not have.
    if (!MessageDlgCanAnswer(buttons, answer.modalResult))
        return MessageDlgEscapeResult(buttons);
    return answer.modalResult;
}

void ShowMessage(const QString &msg)
{
    MessageDlg(msg, mtCustom, {mbOK}, 0);
}

void ShowErrorBox(const QString &caption, const QString &msg)
{
    DialogShown shown;
    shown.kind = DialogKind::ErrorBox;
    shown.caption = caption;
    shown.text = msg;
    shown.type = mtError;
    shown.buttons = {mbOK};
    // When headless without an answerer, the caption and the message are printed directly instead
    // of going through unanswered's report. The box's result is never used.
    if (currentAnswerer == nullptr && !someoneCanAnswer()) {
        // Keep the message where someone can read it.
        std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(msg));
        return;
    }
    ask(shown, [&] {
        TModalBox<QMessageBox> box(QMessageBox::Critical, caption, displayText(msg),
                                   QMessageBox::Ok, activeWindow());
        box->setTextFormat(Qt::PlainText);
        box->exec();
        return DialogAnswer::Result(mrOk);
    });
}

// Value is left unchanged when the box is cancelled or the dialog has been destroyed.
bool InputQuery(const QString &caption, const QString &prompt, QString &value)
{
    DialogShown shown;
    shown.kind = DialogKind::Input;
    shown.caption = caption;
    shown.text = prompt;
    shown.value = value;
    DialogAnswer answer = ask(shown, [&] {
        TModalBox<QInputDialog> dialog(activeWindow());
        dialog->setWindowTitle(caption);
        dialog->setLabelText(prompt);
        dialog->setTextValue(value);
        if (dialog->exec() != QDialog::Accepted || !dialog.Alive())
            return DialogAnswer::Cancel();
        return DialogAnswer::Accept(dialog->textValue());
    });
    if (!answer.accepted)
        return false;
    value = answer.text;
    return true;
}

// This function does not go through ask, because an answerer can also act on the form through the
// answer's interact callback.
TModalResult ShowModal(QDialog &form)
{
    DialogShown shown;
    shown.kind = DialogKind::Form;
    shown.caption = form.windowTitle();
    shown.form = &form;
    if (currentAnswerer == nullptr) {
        if (!someoneCanAnswer())
            return unanswered(shown).modalResult;
        // Starting from mrNone lets the check below tell whether the scripted interaction set a
        // result.
        form.setResult(mrNone);
        return form.exec();
    }
    DialogAnswer answer = currentAnswerer->Answer(shown);
    // The result is reset before interact runs so that a result left from an earlier showing is
    // not mistaken for one set now.
    form.setResult(mrNone);
    if (answer.interact) {
        // What the scripted user does may destroy the form with its window; exec() then
        // answers nothing too.
        const QPointer<QDialog> alive(&form);
        answer.interact(form);
        if (alive.isNull())
            return mrNone;
    }
    // A result the form set itself, for example through an OK button the interaction clicked, wins
    // over the answer's fallback.
    if (form.result() != mrNone)
        return form.result();
    // The fallback is stored in the form too, so form.result() agrees with the returned value.
    form.setResult(answer.modalResult);
    return answer.modalResult;
}

// Description and patterns alternate, and a trailing description without patterns is dropped by
// the i + 1 bound. For example, "Text (*.txt)|*.txt;*.text|All|*" gives "Text (*.txt *.text)" and
// "All (*)". A pair whose patterns are all blank is skipped.
QStringList QtNameFilters(const QString &filter)
{
    QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString &pattern : patterns)
            pattern = pattern.trimmed();
        patterns.removeAll(QString());
        if (patterns.isEmpty())
            continue;
        // Qt reads the patterns from the parentheses at the end of the text.
        if (description.endsWith(QLatin1Char(')'))) {
            // Only the text from the last '(' is cut, so "Logs (old) (*.log)" keeps "Logs (old)"
            // as its description.
            qsizetype open = description.lastIndexOf(QLatin1Char('('));
            if (open >= 0)
                description = description.left(open).trimmed();
        }
        // An empty description yields just the parenthesised pattern list, with no leading space.
        QString entry = description.isEmpty() ? QString() : description + QLatin1Char(' ');
        result << entry + QLatin1Char('(') + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return result;
}

TOpenDialog::TOpenDialog() : options_{ofHideReadOnly, ofEnableSizing}
{
}

bool TOpenDialog::Execute(QWidget *parent)
{
    DialogShown shown;
    // The shown record mirrors every setting, so an answerer sees what the real dialog would
    // offer.
    shown.kind = save_ ? DialogKind::SaveFile : DialogKind::OpenFile;
    shown.caption = title_;
    shown.value = fileName_;
    shown.filter = filter_;
    shown.filterIndex = filterIndex_;
    shown.initialDir = initialDir_;
    shown.defaultExt = defaultExt_;
    shown.options = options_;
    DialogAnswer answer = ask(shown, [&] {
        TModalBox<QFileDialog> dialog(parent ? parent : activeWindow(), title_, initialDir_);
        QStringList filters = QtNameFilters(filter_);
        if (!filters.isEmpty()) {
            dialog->setNameFilters(filters);
            // A 1-based index outside the list leaves Qt's default filter selected.
            if (filterIndex_ >= 1 && filterIndex_ <= filters.size())
                dialog->selectNameFilter(filters[filterIndex_ - 1]);
        }
        dialog->setAcceptMode(save_ ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        // ExistingFile is used only when opening with ofFileMustExist. Saving, or opening without
        // that option, accepts any name.
        dialog->setFileMode(!save_ && options_.Contains(ofFileMustExist) ? QFileDialog::ExistingFile
                                                                         : QFileDialog::AnyFile);
        // Qt asks before overwriting by default, so that prompt is switched off unless
        // ofOverwritePrompt is set.
        if (save_ && !options_.Contains(ofOverwritePrompt))
            dialog->setOption(QFileDialog::DontConfirmOverwrite);
        if (!defaultExt_.isEmpty())
            dialog->setDefaultSuffix(defaultExt_);
        if (!fileName_.isEmpty())
            dialog->selectFile(fileName_);
        if (dialog->exec() != QDialog::Accepted || !dialog.Alive() ||
            dialog->selectedFiles().isEmpty())
            return DialogAnswer::Cancel();
        DialogAnswer chosen = DialogAnswer::Accept(dialog->selectedFiles().first());
        // A filter not found gives indexOf -1, so the result is 0, and FilterIndex then keeps its
        // old value.
        chosen.filterIndex = static_cast<int>(filters.indexOf(dialog->selectedNameFilter())) + 1;
        return chosen;
    });
    // An accepted answer with an empty name counts as a cancel, so an answerer must supply a file
    // name.
    if (!answer.accepted || answer.text.isEmpty())
        return false;
    // The default extension is also added to names that come from an answerer. A name already
    // carrying a suffix is unchanged.
    fileName_ = withDefaultExt(answer.text, defaultExt_);
    if (answer.filterIndex > 0)
        filterIndex_ = answer.filterIndex;
    return true;
}

bool TFontDialog::Execute(QWidget *parent)
{
    DialogShown shown;
    shown.kind = DialogKind::Font;
    shown.font = font_;
    DialogAnswer answer = ask(shown, [&] {
        bool ok = false;
        QFont chosen = QFontDialog::getFont(&ok, font_, parent ? parent : activeWindow());
        return ok ? DialogAnswer::ChooseFont(chosen) : DialogAnswer::Cancel();
    });
    if (!answer.accepted)
        return false;
    font_ = answer.font;
    return true;
}

bool TColorDialog::Execute(QWidget *parent)
{
    DialogShown shown;
    shown.kind = DialogKind::Color;
    shown.color = color_;
    DialogAnswer answer = ask(shown, [&] {
        QColor chosen = QColorDialog::getColor(color_, parent ? parent : activeWindow());
        // getColor returns an invalid colour when the user cancels.
        return chosen.isValid() ? DialogAnswer::ChooseColor(chosen) : DialogAnswer::Cancel();
    });
    // An answerer that accepts with an invalid colour also counts as a cancel.
    if (!answer.accepted || !answer.color.isValid())
        return false;
    color_ = answer.color;
    return true;
}

bool TPrintDialog::Execute(QPrinter &printer, QWidget *parent)
{
    DialogShown shown;
    shown.kind = DialogKind::Print;
    DialogAnswer answer = ask(shown, [&] {
        // QPrintDialog writes the user's choices straight into Printer, so nothing is copied back
        // afterwards.
        TModalBox<QPrintDialog> dialog(&printer, parent ? parent : activeWindow());
        return dialog->exec() == QDialog::Accepted && dialog.Alive() ? DialogAnswer::Accept()
                                                                     : DialogAnswer::Cancel();
    });
    if (!answer.accepted)
        return false;
    // A scripted job goes to the PDF file the answer names.
    if (!answer.text.isEmpty()) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(answer.text);
    }
    return true;
}

DialogAnswer DialogAnswer::Result(TModalResult result)
{
    DialogAnswer answer;
    // Every result except mrCancel and mrNone counts as accepted, so mrNo and mrAbort are accepted
    // too.
    answer.accepted = result != mrCancel && result != mrNone;
    answer.modalResult = result;
    return answer;
}

DialogAnswer DialogAnswer::Accept(const QString &text)
{
    DialogAnswer answer;
    answer.accepted = true;
    answer.modalResult = mrOk;
    answer.text = text;
    return answer;
}

DialogAnswer DialogAnswer::Cancel()
{
    // A default answer is not accepted and carries mrCancel.
    return DialogAnswer{};
}

DialogAnswer DialogAnswer::ChooseFont(const QFont &font)
{
    // Accept() contributes accepted and mrOk, and this adds the font.
    DialogAnswer answer = Accept();
    answer.font = font;
    return answer;
}

DialogAnswer DialogAnswer::ChooseColor(const QColor &color)
{
    DialogAnswer answer = Accept();
    answer.color = color;
    return answer;
}

DialogAnswer DialogAnswer::WithForm(std::function<void(QDialog &)> interact, TModalResult fallback)
{
    // The fallback is returned by ShowModal only when interact leaves the form's result at mrNone.
    // Its accepted flag is never consulted there.
    DialogAnswer answer = Result(fallback);
    answer.interact = std::move(interact);
    return answer;
}

TDialogAnswerer *SetDialogAnswerer(TDialogAnswerer *answerer)
{
    // Returns the previous answerer so that a caller can restore it when done, which allows
    // answerers to be nested.
    return std::exchange(currentAnswerer, answerer);
}

TDialogAnswerer *DialogAnswerer()
{
    return currentAnswerer;
}
