// Message boxes, the one-line input box, modal forms and the common dialogs (open, save, font,
// colour, print), with a seam through which tests answer them in place of a user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "vcl/Sets.h"

class QDialog;
class QPrinter;
class QWidget;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
// Buttons appear in this order. There is no help system, so mbHelp is never shown.
enum TMsgDlgBtn {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp
};
using TMsgDlgButtons = TSet<TMsgDlgBtn>;

using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;
constexpr TModalResult mrAll = 8;
constexpr TModalResult mrNoToAll = 9;
constexpr TModalResult mrYesToAll = 10;

// The result a button gives, and whether a dialog with Buttons can give Result at all.
TModalResult ModalResultOf(TMsgDlgBtn button);
bool MessageDlgCanAnswer(TMsgDlgButtons buttons, TModalResult result);
// What the box answers to the escape key (or when no one can answer it): Cancel, else No,
// else OK, else the first button.
TModalResult MessageDlgEscapeResult(TMsgDlgButtons buttons);
// Window title of a message box of Type ("Warning", "Error", "Information", "Confirmation";
// the application's title for mtCustom).
QString MessageDlgCaption(TMsgDlgType type);

// Shows Msg modally and returns the modal result of the button pressed. An empty button set
// shows OK. HelpCtx is accepted and unused.
TModalResult MessageDlg(const QString &msg, TMsgDlgType type, TMsgDlgButtons buttons, int helpCtx);
// An OK box titled with the application's title.
void ShowMessage(const QString &msg);
// A stop-icon box with an OK button: the default error box.
void ShowErrorBox(const QString &caption, const QString &msg);
// The one-line input box. Returns True and updates Value when the user confirms.
bool InputQuery(const QString &caption, const QString &prompt, QString &value);
// Runs a form modally and returns its modal result (its result() when it closes).
TModalResult ShowModal(QDialog &form);

// A modal box made on the heap under the window it belongs to. What its event loop runs may
// destroy that window (a table window released when its connection is lost), and the box then
// goes with the window instead of being freed a second time: Alive() turns false. Otherwise the
// holder frees it.
template <typename T> class TModalBox {
public:
    template <typename... Args>
    explicit TModalBox(Args &&...args) : box_(new T(std::forward<Args>(args)...))
    {
    }
    ~TModalBox() { delete box_.data(); }
    TModalBox(const TModalBox &) = delete;
    TModalBox &operator=(const TModalBox &) = delete;

    T *operator->() const { return box_.data(); }
    T &operator*() const { return *box_; }
    bool Alive() const { return !box_.isNull(); }

private:
    QPointer<T> box_;
};

enum TOpenOption {
    ofReadOnly,
    ofOverwritePrompt,
    ofHideReadOnly,
    ofNoChangeDir,
    ofPathMustExist,
    ofFileMustExist,
    ofCreatePrompt,
    ofEnableSizing
};
using TOpenOptions = TSet<TOpenOption>;

// The system's filter text ("Text documents (*.txt)|*.txt|...": description and patterns
// alternate, patterns separated by ';') as Qt's name filters. A description that ends with a
// parenthesised pattern list has it replaced by the real patterns; a missing one is added.
QStringList QtNameFilters(const QString &filter);

class TOpenDialog {
public:
    TOpenDialog();
    virtual ~TOpenDialog() = default;

    const QString &Title() const { return title_; }
    void SetTitle(const QString &title) { title_ = title; }
    const QString &Filter() const { return filter_; }
    void SetFilter(const QString &filter) { filter_ = filter; }
    // 1-based, as in the filter text.
    int FilterIndex() const { return filterIndex_; }
    void SetFilterIndex(int index) { filterIndex_ = index; }
    const QString &InitialDir() const { return initialDir_; }
    void SetInitialDir(const QString &dir) { initialDir_ = dir; }
    // Without a leading dot ("csv"); added to a chosen name that has no extension.
    const QString &DefaultExt() const { return defaultExt_; }
    void SetDefaultExt(const QString &ext) { defaultExt_ = ext; }
    const QString &FileName() const { return fileName_; }
    void SetFileName(const QString &name) { fileName_ = name; }
    TOpenOptions Options() const { return options_; }
    void SetOptions(TOpenOptions options) { options_ = options; }

    // True when the user chose a file; FileName and FilterIndex then hold the choice.
    bool Execute(QWidget *parent = nullptr);

protected:
    bool save_ = false;

private:
    QString title_;
    QString filter_;
    int filterIndex_ = 1;
    QString initialDir_;
    QString defaultExt_;
    QString fileName_;
    TOpenOptions options_;
};

class TSaveDialog : public TOpenDialog {
public:
    TSaveDialog() { save_ = true; }
};

class TFontDialog {
public:
    const QFont &Font() const { return font_; }
    void SetFont(const QFont &font) { font_ = font; }
    bool Execute(QWidget *parent = nullptr);

private:
    QFont font_;
};

class TColorDialog {
public:
    const QColor &Color() const { return color_; }
    void SetColor(const QColor &color) { color_ = color; }
    bool Execute(QWidget *parent = nullptr);

private:
    QColor color_ = Qt::black;
};

class TPrintDialog {
public:
    // True when the user confirms; Printer is then set up for the job.
    bool Execute(QPrinter &printer, QWidget *parent = nullptr);
};

// ---- The seam ----

enum class DialogKind {
    Message,
    ErrorBox,
    Input,
    OpenFile,
    SaveFile,
    Font,
    Color,
    Print,
    Form,
    Progress // a long command's progress window: nothing waits for an answer
};

// What a dialog would have shown.
struct DialogShown {
    DialogKind kind = DialogKind::Message;
    QString caption;             // the window title
    QString text;                // message, or the input box's prompt
    TMsgDlgType type = mtCustom; // message boxes and the error box
    TMsgDlgButtons buttons;      // message boxes and the error box
    QString value;               // input box: the value offered; file dialogs: the file name
    QString filter;              // file dialogs, in the system's form
    int filterIndex = 0;
    QString initialDir;
    QString defaultExt;
    TOpenOptions options;
    QFont font;
    QColor color;
    QDialog *form = nullptr; // modal forms; the progress window (alive while its command runs)
};

// How a scripted user answers a dialog.
struct DialogAnswer {
    bool accepted = false;
    TModalResult modalResult = mrCancel;
    QString text; // input box value, chosen file name, or the PDF a print job goes to
    int filterIndex = 0;
    QFont font;
    QColor color;
    // Modal forms: acts on the form as a user would; the form's own result (when set) wins.
    std::function<void(QDialog &)> interact;

    static DialogAnswer Result(TModalResult result);
    static DialogAnswer Accept(const QString &text = {});
    static DialogAnswer Cancel();
    static DialogAnswer ChooseFont(const QFont &font);
    static DialogAnswer ChooseColor(const QColor &color);
    static DialogAnswer WithForm(std::function<void(QDialog &)> interact,
                                 TModalResult fallback = mrCancel);
};

class TDialogAnswerer {
public:
    virtual ~TDialogAnswerer() = default;
    virtual DialogAnswer Answer(const DialogShown &shown) = 0;
    // A long command's progress window appeared (Shown.form; its Cancel button is named
    // "BitBtnCancel"). It is not modal: the command goes on when this returns, and stops at its
    // next step when Cancel was pressed here. By default nothing is done.
    virtual void ProgressAppeared(const DialogShown &shown) { (void)shown; }
};

// The process-wide answerer (none: dialogs are shown to the user). Returns the previous one.
// Without an answerer on a platform where no one can answer (offscreen, minimal, or no
// QApplication), a dialog is taken as cancelled and reported on stderr, never left waiting.
TDialogAnswerer *SetDialogAnswerer(TDialogAnswerer *answerer);
TDialogAnswerer *DialogAnswerer();
