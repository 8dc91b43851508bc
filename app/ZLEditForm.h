// What the text and rich-text field editors share: a modal window over one document whose close
// query decides the modal result (OK: store the text, Cancel: store nothing), the file commands
// with their questions, files dropped on the editor, and the current hint in the status bar.
#pragma once

#include <functional>
#include <initializer_list>
#include <utility>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "gui/Dialogs.h"

class QAction;
class QLabel;
class QStatusBar;

class TZLEditForm : public QDialog {
    Q_OBJECT

public:
    ~TZLEditForm() override;

    // Set by the commands that close the window; the close query has the last word.
    TModalResult ModalResult() const { return modalResult_; }
    void SetModalResult(TModalResult result) { modalResult_ = result; }

    TOpenDialog &OpenDialog() { return openDialog_; }
    TSaveDialog &SaveDialog() { return saveDialog_; }

    // An unmodified text closes with Cancel; a modified one asks "Save changes to the field ?":
    // Yes closes with OK (when the store is not confirmed the window stays open with the text),
    // No with Cancel, Cancel keeps the window open.
    void FormCloseQuery(bool &canClose);
    void FormClose();
    // OK, then the close query.
    void ActionFileExitExecute();
    // A modified text is first offered for saving to a file ("Save changes to file ?"); then the
    // open dialog's file replaces the text, which counts as a change.
    void ActionFileOpenExecute();
    void ActionFileSaveAsExecute();
    // Status panel 1: "Modified" while the text is modified.
    void ShowModifiedState();
    QLabel *StatusBarPanel(int index) const { return panels_[index]; }

    // A file dropped from outside: after "Overwrite the current document with the dropped
    // file ?" it replaces the text (a change). Only the first of several files counts.
    void WMDropFiles(const QStringList &files);

    // Escape asks to close, as the close box does: the close query still decides.
    void reject() override;

protected:
    explicit TZLEditForm(QWidget *owner);

    // Called by the subclass's constructor once its widgets exist: Editor receives dropped files;
    // the status bar gets its three panels (widths 120,
    // 60 and 50) and shows hints in the last; the file dialogs start in the program's folder.
    void InitEditor(QWidget *editor, QStatusBar *statusBar);
    // Runs Handler as an event handler: an exception goes to the default error box.
    void Bind(QAction *action, std::function<void()> handler);
    // Each action's glyph: the desktop theme's icon of that name, else one drawn here.
    void SetGlyphs(std::initializer_list<std::pair<QAction *, const char *>> glyphs);

    // Asked before the text is stored in the field or saved to a file: False stores nothing. An
    // editor whose text lost part of what it was loaded from asks the user here.
    virtual bool ConfirmStore() { return true; }
    virtual bool Modified() const = 0;
    virtual void SetModified(bool modified) = 0;
    virtual void LoadFromFile(const QString &path) = 0;
    virtual void SaveToFile(const QString &path) = 0;

    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

    TOpenDialog openDialog_;
    TSaveDialog saveDialog_;
    TPrintDialog printDialog_;

private:
    void DisplayHint(const QString &hint);
    // Loads Path as the text and marks it modified: replacing the whole text is a change the
    // close query must see, or the field would keep its old text unasked.
    void LoadAsChange(const QString &path);

    QWidget *editor_ = nullptr;
    QLabel *panels_[3] = {};
    TModalResult modalResult_ = mrNone;
};
