// The text field editor: file, print and clipboard commands over one plain-text memo.
#include "ZLEditTXT.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QTextDocument>

#include "gui/FileIo.h"
#include "gui/RichText.h"
#include "ui_ZLEditTXT.h"
#include "vcl/SysUtils.h"

TFrmZLEditTXT::TFrmZLEditTXT(QWidget *owner)
    : TZLEditForm(owner), ui_(std::make_unique<Ui::TFrmZLEditTXT>())
{
    // The form's widgets exist only after setupUi, so it must come before anything that touches
    // ui_.
    ui_->setupUi(this);
    InitEditor(ui_->MemoTXT, ui_->StatusBarTXT);

    Bind(ui_->ActionFileNew, [this] { ActionFileNewExecute(); });
    Bind(ui_->ActionFileOpen, [this] { ActionFileOpenExecute(); });
    Bind(ui_->ActionFileSaveAs, [this] { ActionFileSaveAsExecute(); });
    Bind(ui_->ActionFilePrint, [this] { ActionFilePrintExecute(); });
    Bind(ui_->ActionFileExit, [this] { ActionFileExitExecute(); });
    Bind(ui_->ActionEditUndo, [this] { ActionEditUndoExecute(); });
    Bind(ui_->ActionEditCut, [this] { ActionEditCutExecute(); });
    Bind(ui_->ActionEditCopy, [this] { ActionEditCopyExecute(); });
    Bind(ui_->ActionEditPaste, [this] { ActionEditPasteExecute(); });

    QPlainTextEdit *memo = ui_->MemoTXT;
    // Both signals refresh the modified display: modificationChanged also fires when the flag
    // flips without a text change, as after SetModified(false) or an undo back to the stored text.
    connect(memo, &QPlainTextEdit::textChanged, this, [this] { MemoTXTChange(); });
    connect(memo, &QPlainTextEdit::modificationChanged, this, [this] { MemoTXTChange(); });
    // The actions follow the memo's state as it changes.
    auto update = [this] { ActionListUpdate(); };
    // Save As depends on the text, Cut and Copy on the selection, and Undo on the undo stack, so
    // each of these signals triggers a refresh.
    connect(memo, &QPlainTextEdit::textChanged, this, update);
    connect(memo, &QPlainTextEdit::selectionChanged, this, update);
    connect(memo, &QPlainTextEdit::undoAvailable, this, update);
    // FormCreate runs after the connections, so the actions and status it sets up match the memo's
    // starting state.
    FormCreate();
}

TFrmZLEditTXT::~TFrmZLEditTXT() = default;

QPlainTextEdit *TFrmZLEditTXT::MemoTXT() const
{
    return ui_->MemoTXT;
}

QString TFrmZLEditTXT::Lines() const
{
    return PlainText(*ui_->MemoTXT->document());
}

void TFrmZLEditTXT::SetLines(const QString &lines)
{
    ui_->MemoTXT->setPlainText(lines);
    // Clearing the flag after the fill means closing without edits does not offer to store the
    // text again.
    SetModified(false);
}

void TFrmZLEditTXT::FormCreate()
{
    // A question before a file is overwritten, as the picture and rich-text dialogs ask.
    QString filter = QStringLiteral("Text files (*.txt)|*.txt");
    OpenDialog().SetFilter(filter);
    OpenDialog().SetTitle(QStringLiteral("Open a document"));
    SaveDialog().SetFilter(filter);
    SaveDialog().SetTitle(QStringLiteral("Save document as"));
    SaveDialog().SetOptions({ofOverwritePrompt});

    SetGlyphs({
        {ui_->ActionFileNew, "document-new"},
        {ui_->ActionFileOpen, "document-open"},
        {ui_->ActionFileSaveAs, "document-save-as"},
        {ui_->ActionFilePrint, "document-print"},
        {ui_->ActionFileExit, "application-exit"},
        {ui_->ActionEditUndo, "edit-undo"},
        {ui_->ActionEditCut, "edit-cut"},
        {ui_->ActionEditCopy, "edit-copy"},
        {ui_->ActionEditPaste, "edit-paste"},
    });
    // No memo signal has fired yet, so the status and the actions are set once by hand before the
    // window is first shown.
    MemoTXTChange();
    ActionListUpdate();
}

bool TFrmZLEditTXT::Modified() const
{
    return ui_->MemoTXT->document()->isModified();
}

void TFrmZLEditTXT::SetModified(bool modified)
{
    ui_->MemoTXT->document()->setModified(modified);
}

void TFrmZLEditTXT::LoadFromFile(const QString &path)
{
    QString text = ReadTextFile(path);
    ui_->MemoTXT->setPlainText(text);
}

void TFrmZLEditTXT::SaveToFile(const QString &path)
{
    WriteTextFile(path, Lines());
}

void TFrmZLEditTXT::ActionListUpdate()
{
    QPlainTextEdit *memo = ui_->MemoTXT;
    // An empty memo, as after File New, has nothing to save, so Save As is greyed out.
    ui_->ActionFileSaveAs->setEnabled(!memo->document()->isEmpty());
    // Cut and Copy are enabled only when text is selected.
    bool selected = memo->textCursor().hasSelection();
    ui_->ActionEditCut->setEnabled(selected);
    ui_->ActionEditCopy->setEnabled(selected);
    ui_->ActionEditUndo->setEnabled(memo->document()->isUndoAvailable());
}

void TFrmZLEditTXT::ActionFileNewExecute()
{
    ui_->MemoTXT->clear();
    // Emptying the document is a change: closing must offer to store it.
    SetModified(true);
    MemoTXTChange();
}

void TFrmZLEditTXT::ActionFilePrintExecute()
{
    QPrinter printer;
    // A cancelled print dialog prints nothing and raises no error.
    if (!printDialog_.Execute(printer, this))
        return;
    // Line by line, wrapped at the page's width and broken into pages.
    QTextDocument doc;
    // The memo's font is used so that the printed lines wrap the way they look on screen.
    doc.setDefaultFont(ui_->MemoTXT->font());
    doc.setPlainText(Lines());
    // QTextDocument::print reports no failure itself; the printer's state afterwards is the only
    // sign, and it is turned into an exception for the caller.
    doc.print(&printer);
    if (printer.printerState() == QPrinter::Error)
        throw Exception("The document could not be printed");
}

void TFrmZLEditTXT::ActionEditUndoExecute()
{
    ui_->MemoTXT->undo();
}

void TFrmZLEditTXT::ActionEditCutExecute()
{
    ui_->MemoTXT->cut();
}

void TFrmZLEditTXT::ActionEditCopyExecute()
{
    ui_->MemoTXT->copy();
}

void TFrmZLEditTXT::ActionEditPasteExecute()
{
    ui_->MemoTXT->paste();
}

void TFrmZLEditTXT::MemoTXTChange()
{
    // Every text or modification change in the memo, and File New, pass through here.
    ShowModifiedState();
}
