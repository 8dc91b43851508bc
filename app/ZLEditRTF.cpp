// The rich-text field editor: the text editor's commands over a rich edit, the format commands
// on the current text attributes and paragraph, and a tool bar that follows the caret.
#include "ZLEditRTF.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPrinter>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextList>

#include "gui/AnsiText.h"
#include "gui/FileIo.h"
#include "gui/RichEdit.h"
#include "gui/RichText.h"
#include "ui_ZLEditRTF.h"
#include "vcl/SysUtils.h"

namespace {

// The window's font: Arial, 11 pixels high; new text starts in it.
constexpr int kFormFontPixels = 11;

// DemiBold and heavier count as bold. A semi-bold run from a loaded document therefore shows Bold
// checked, and a Bold click turns it Normal.
bool isBold(const QTextCharFormat &format)
{
    return format.fontWeight() >= QFont::DemiBold;
}

// Underlined in any style (dotted, wavy ...), as documents of other editors have them.
bool isUnderlined(const QTextCharFormat &format)
{
    return format.underlineStyle() != QTextCharFormat::NoUnderline;
}

// The format's first family, else the fallback's (the document's default font) when the format
// names none or its first name is empty.
QString familyOf(const QTextCharFormat &format, const QFont &fallback)
{
    QStringList families = format.fontFamilies().toStringList();
    if (!families.isEmpty() && !families.first().isEmpty())
        return families.first();
    return fallback.family();
}

// fontPointSize is 0 when the format sets no size, so the fallback's size is used then. A fallback
// sized in pixels reports pointSizeF -1, which gives 8 points.
double pointSizeOf(const QTextCharFormat &format, const QFont &fallback)
{
    if (format.fontPointSize() > 0)
        return format.fontPointSize();
    return fallback.pointSizeF() > 0 ? fallback.pointSizeF() : 8.0;
}

} // namespace

TFrmZLEditRTF::TFrmZLEditRTF(QWidget *owner)
    : TZLEditForm(owner), ui_(std::make_unique<Ui::TFrmZLEditRTF>())
{
    ui_->setupUi(this);
    // InitEditor needs the rich edit and the status bar, so it must run after setupUi has made
    // them.
    InitEditor(ui_->RichEditRTF, ui_->StatusBarRTF);

    // The font boxes stand in the tool bar before the colour button.
    comboBoxFonts_ = new QComboBox(ui_->ToolBarRTF);
    comboBoxFonts_->setObjectName(QStringLiteral("ComboBoxFonts"));
    comboBoxFonts_->setEditable(false);
    comboBoxFonts_->setMinimumWidth(145);
    comboBoxFonts_->setMaximumWidth(145);
    editFontSize_ = new QSpinBox(ui_->ToolBarRTF);
    editFontSize_->setObjectName(QStringLiteral("EditFontSize"));
    // Sizes from 1 to 999 points; without wrapping, stepping past either end stops at that end.
    editFontSize_->setRange(1, 999);
    editFontSize_->setWrapping(false);
    ui_->ToolBarRTF->insertWidget(ui_->ActionFormatColor, comboBoxFonts_);
    ui_->ToolBarRTF->insertWidget(ui_->ActionFormatColor, editFontSize_);
    // The box is as wide as the text "9999" plus 28 pixels.
    editFontSize_->setMaximumWidth(
        editFontSize_->fontMetrics().horizontalAdvance(QStringLiteral("9999")) + 28);

    // A QActionGroup is exclusive by default, so checking one alignment button unchecks the other
    // two.
    auto *alignments = new QActionGroup(this);
    alignments->addAction(ui_->ActionFormatAlignLeft);
    alignments->addAction(ui_->ActionFormatAlignCenter);
    alignments->addAction(ui_->ActionFormatAlignRight);

    const std::pair<QAction *, void (TFrmZLEditRTF::*)()> handlers[] = {
        {ui_->ActionEditUndo, &TFrmZLEditRTF::ActionEditUndoExecute},
        {ui_->ActionEditCut, &TFrmZLEditRTF::ActionEditCutExecute},
        {ui_->ActionEditCopy, &TFrmZLEditRTF::ActionEditCopyExecute},
        {ui_->ActionEditPaste, &TFrmZLEditRTF::ActionEditPasteExecute},
        {ui_->ActionFileNew, &TFrmZLEditRTF::ActionFileNewExecute},
        {ui_->ActionFileOpen, &TFrmZLEditRTF::ActionFileOpenExecute},
        {ui_->ActionFileSaveAs, &TFrmZLEditRTF::ActionFileSaveAsExecute},
        {ui_->ActionFilePrint, &TFrmZLEditRTF::ActionFilePrintExecute},
        {ui_->ActionFileExit, &TFrmZLEditRTF::ActionFileExitExecute},
        {ui_->ActionFormatFont, &TFrmZLEditRTF::ActionFormatFontExecute},
        {ui_->ActionFormatFontName, &TFrmZLEditRTF::ActionFormatFontNameExecute},
        {ui_->ActionFormatFontSize, &TFrmZLEditRTF::ActionFormatFontSizeExecute},
        {ui_->ActionFormatColor, &TFrmZLEditRTF::ActionFormatColorExecute},
        {ui_->ActionFormatBGColor, &TFrmZLEditRTF::ActionFormatBGColorExecute},
        {ui_->ActionFormatBold, &TFrmZLEditRTF::ActionFormatBoldExecute},
        {ui_->ActionFormatItalic, &TFrmZLEditRTF::ActionFormatItalicExecute},
        {ui_->ActionFormatUnderLine, &TFrmZLEditRTF::ActionFormatUnderLineExecute},
        {ui_->ActionFormatStrikeOut, &TFrmZLEditRTF::ActionFormatStrikeOutExecute},
        {ui_->ActionFormatAlignLeft, &TFrmZLEditRTF::ActionFormatAlignLeftExecute},
        {ui_->ActionFormatAlignCenter, &TFrmZLEditRTF::ActionFormatAlignCenterExecute},
        {ui_->ActionFormatAlignRight, &TFrmZLEditRTF::ActionFormatAlignRightExecute},
        {ui_->ActionFormatBullets, &TFrmZLEditRTF::ActionFormatBulletsExecute},
    };
    // Each command runs through Bind, so any command's exception goes to the error box. The member
    // pointer is copied into the lambda because the entry belongs to the loop.
    for (const auto &entry : handlers) {
        auto handler = entry.second;
        Bind(entry.first, [this, handler] { (this->*handler)(); });
    }
    // The font boxes run the actions of their names.
    connect(comboBoxFonts_, &QComboBox::currentIndexChanged, this,
            [this] { ui_->ActionFormatFontName->trigger(); });
    // Each change of value, typed or stepped, triggers the size action. Code that sets the value
    // (FormCreate, RichEditRTFSelectionChange) holds FUpdating, so the caret's own size is not
    // applied back to the text.
    connect(editFontSize_, &QSpinBox::valueChanged, this,
            [this] { ui_->ActionFormatFontSize->trigger(); });

    QTextEdit *edit = ui_->RichEditRTF;
    // textChanged and modificationChanged both refresh panel 1: SetModified changes the flag
    // without changing the text.
    connect(edit, &QTextEdit::textChanged, this, [this] { RichEditRTFChange(); });
    connect(edit->document(), &QTextDocument::modificationChanged, this,
            [this] { RichEditRTFChange(); });
    // Caret moves and selection changes both refresh the font boxes, the format buttons and the
    // position panel.
    connect(edit, &QTextEdit::cursorPositionChanged, this,
            [this] { RichEditRTFSelectionChange(); });
    connect(edit, &QTextEdit::selectionChanged, this, [this] { RichEditRTFSelectionChange(); });
    // Which commands are enabled depends on the text, the selection, the undo stack and the
    // clipboard; each of these signals reruns ActionListUpdate.
    auto update = [this] { ActionListUpdate(); };
    connect(edit, &QTextEdit::textChanged, this, update);
    connect(edit, &QTextEdit::selectionChanged, this, update);
    connect(edit, &QTextEdit::undoAvailable, this, update);
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this, update);
    // The font list is rebuilt when the installed fonts change.
    connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, this, [this] { GetFontNames(); });
    // FormCreate runs after the connections, so the spin box value it sets already reaches the
    // size action, which FUpdating then stops.
    FormCreate();
    // Wide enough for the whole tool bar, which this style draws a little wider than the
    // layout's design width.
    resize(std::max(width(), ui_->ToolBarRTF->sizeHint().width()), height());
}

TFrmZLEditRTF::~TFrmZLEditRTF() = default;

QTextEdit *TFrmZLEditRTF::RichEditRTF() const
{
    return ui_->RichEditRTF;
}

void TFrmZLEditRTF::LoadLines(std::string_view bytes)
{
    QTextDocument *doc = ui_->RichEditRTF->document();
    // Loading is no step the user could undo.
    doc->setUndoRedoEnabled(false);
    QStringList dropped;
    // A reader that throws still gets undo turned back on before the exception goes on, so the
    // editor never stays without undo.
    try {
        dropped = LoadRichText(bytes, *doc);
    } catch (...) {
        doc->setUndoRedoEnabled(true);
        throw;
    }
    doc->setUndoRedoEnabled(true);
    // The list LoadRichText returns is what ConfirmStore asks about. Each load resets dropAgreed_,
    // so the question is asked again for the new content.
    dropped_ = dropped;
    dropAgreed_ = false;
    // A loaded text counts as unmodified; LoadAsChange marks a file load modified afterwards.
    SetModified(false);
}

std::string TFrmZLEditRTF::SaveLines() const
{
    // The document is always written out as RTF by WriteRtf, whatever it was loaded from.
    return WriteRtf(*ui_->RichEditRTF->document());
}

void TFrmZLEditRTF::FormCreate()
{
    // The font boxes take the hints of the actions they trigger, so they show the same tooltip and
    // status hint.
    const QString hintName = ui_->ActionFormatFontName->statusTip();
    const QString hintSize = ui_->ActionFormatFontSize->statusTip();
    comboBoxFonts_->setToolTip(hintName);
    comboBoxFonts_->setStatusTip(hintName);
    editFontSize_->setToolTip(hintSize);
    editFontSize_->setStatusTip(hintSize);

    FUpdating = false;
    const QString filter = QStringLiteral("Documents (*.rtf;*.doc;*.txt)|*.rtf;*.doc;*.txt|"
                                          "Rich Text Files (*.rtf)|*.rtf|"
                                          "Wordpad files (*.doc)|*.doc|Text Files (*.txt)|*.txt");
    OpenDialog().SetFilter(filter);
    OpenDialog().SetTitle(QStringLiteral("Open a document"));
    OpenDialog().SetOptions({ofHideReadOnly, ofPathMustExist, ofFileMustExist, ofEnableSizing});
    SaveDialog().SetFilter(filter);
    SaveDialog().SetTitle(QStringLiteral("Save document as"));
    SaveDialog().SetOptions({ofOverwritePrompt, ofHideReadOnly, ofPathMustExist, ofEnableSizing});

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
        {ui_->ActionFormatFont, "preferences-desktop-font"},
        {ui_->ActionFormatColor, "format-text-color"},
        {ui_->ActionFormatBGColor, "format-fill-color"},
        {ui_->ActionFormatBold, "format-text-bold"},
        {ui_->ActionFormatItalic, "format-text-italic"},
        {ui_->ActionFormatUnderLine, "format-text-underline"},
        {ui_->ActionFormatStrikeOut, "format-text-strikethrough"},
        {ui_->ActionFormatAlignLeft, "format-justify-left"},
        {ui_->ActionFormatAlignCenter, "format-justify-center"},
        {ui_->ActionFormatAlignRight, "format-justify-right"},
        {ui_->ActionFormatBullets, "format-list-unordered"},
    });

    // New text starts in the window's font: its size in points from its height in pixels.
    QTextEdit *edit = ui_->RichEditRTF;
    // A DPI of zero or less counts as 96.
    const int dpi = edit->logicalDpiY() > 0 ? edit->logicalDpiY() : 96;
    QFont font(QStringLiteral("Arial"));
    // Points from pixels: at 96 dpi, 11 * 72 / 96 = 8.25 rounds to 8 points; at 120 dpi, 6.6
    // rounds to 7.
    font.setPointSize(static_cast<int>(std::lround(kFormFontPixels * 72.0 / dpi)));
    edit->document()->setDefaultFont(font);
    // Family and size are also set explicitly as the current format, so the first typed text
    // carries them in its own format and CurrText reports them.
    QTextCharFormat start;
    start.setFontFamilies({font.family()});
    start.setFontPointSize(font.pointSize());
    edit->setCurrentCharFormat(start);
    // Setting the spin box fires valueChanged and with it the size action; FUpdating makes that
    // action return, so nothing is merged and nothing is marked modified.
    FUpdating = true;
    editFontSize_->setValue(font.pointSize());
    FUpdating = false;

    // The font list, panels, buttons and enabled commands are then brought into line with the
    // empty document.
    GetFontNames();
    RichEditRTFChange();
    RichEditRTFSelectionChange();
    ActionListUpdate();
}

void TFrmZLEditRTF::GetFontNames()
{
    // The caller's FUpdating is kept and restored, as this runs both from FormCreate and on font
    // changes. Clearing and refilling the box move its index, which would otherwise trigger the
    // font-name action.
    const bool updating = FUpdating;
    FUpdating = true;
    comboBoxFonts_->clear();
    comboBoxFonts_->addItems(QFontDatabase::families());
    FUpdating = updating;
    QString name = familyOf(CurrText(), ui_->RichEditRTF->document()->defaultFont());
    int index = comboBoxFonts_->findText(name);
    // A name fontconfig stands in for (Arial) shows as the face that stands in.
    if (index < 0)
        index = comboBoxFonts_->findText(QFontInfo(QFont(name)).family());
    FUpdating = true;
    // When neither name is listed, the index is -1 and the box shows nothing; the font-name action
    // ignores an index below 0.
    comboBoxFonts_->setCurrentIndex(index);
    FUpdating = updating;
}

QTextCharFormat TFrmZLEditRTF::CurrText() const
{
    // The caret's character format, as the tool bar shows it and as new typing receives it.
    return ui_->RichEditRTF->currentCharFormat();
}

void TFrmZLEditRTF::MergeCurrText(const QTextCharFormat &format)
{
    // Only the properties set in Format change; the others stay. They apply to the selection, or
    // without one to the format of the next typing.
    ui_->RichEditRTF->mergeCurrentCharFormat(format);
}

bool TFrmZLEditRTF::Modified() const
{
    return ui_->RichEditRTF->document()->isModified();
}

void TFrmZLEditRTF::SetModified(bool modified)
{
    // Panel 1 is refreshed directly as well, since setModified with an unchanged flag emits no
    // modificationChanged.
    ui_->RichEditRTF->document()->setModified(modified);
    RichEditRTFChange();
}

void TFrmZLEditRTF::LoadFromFile(const QString &path)
{
    // The whole file is read, passed through RichTextFileContent with its path, then handed to
    // LoadLines, so a file load resets the loss list as any load does.
    LoadLines(RichTextFileContent(ReadWholeFile(path), path));
}

void TFrmZLEditRTF::SaveToFile(const QString &path)
{
    SaveRichTextToFile(*ui_->RichEditRTF->document(), path);
}

void TFrmZLEditRTF::ActionListUpdate()
{
    QTextEdit *edit = ui_->RichEditRTF;
    // Save As needs a non-empty document, Cut and Copy need a selection, Undo needs the document's
    // undo stack and Paste needs what canPaste accepts.
    ui_->ActionFileSaveAs->setEnabled(!edit->document()->isEmpty());
    bool selected = edit->textCursor().hasSelection();
    ui_->ActionEditCut->setEnabled(selected);
    ui_->ActionEditCopy->setEnabled(selected);
    ui_->ActionEditUndo->setEnabled(edit->document()->isUndoAvailable());
    ui_->ActionEditPaste->setEnabled(edit->canPaste());
}

bool TFrmZLEditRTF::ConfirmStore()
{
    // With no losses, or losses already agreed to, the store goes ahead without a question. A Yes
    // is remembered until the next load; a No leaves dropAgreed_ false, so the next store asks
    // again.
    if (dropped_.isEmpty() || dropAgreed_)
        return true;
    dropAgreed_ = MessageDlg(RichTextLossQuestion(dropped_), mtWarning, {mbYes, mbNo}, 0) == mrYes;
    return dropAgreed_;
}

void TFrmZLEditRTF::ActionFileNewExecute()
{
    // A new document has lost nothing, so the loss list is emptied. SetModified(true) makes the
    // empty text a change the close query offers to store.
    dropped_.clear();
    ui_->RichEditRTF->clear();
    SetModified(true);
}

QString TFrmZLEditRTF::PrintTitle() const
{
    // The document name is "Blobfield : " and the text between the first '[' and the ']' after it.
    // For "Edit [Notes]", open is 5 and close is 11, so mid(6, 5) gives "Notes". Without '[' the
    // whole caption is used; without a closing ']' all that follows '[' is used.
    QString caption = windowTitle();
    qsizetype open = caption.indexOf(QLatin1Char('['));
    if (open < 0)
        return QStringLiteral("Blobfield : ") + caption;
    qsizetype close = caption.indexOf(QLatin1Char(']'), open + 1);
    return QStringLiteral("Blobfield : ") +
           caption.mid(open + 1, close < 0 ? -1 : close - open - 1);
}

void TFrmZLEditRTF::ActionFilePrintExecute()
{
    QPrinter printer;
    if (!printDialog_.Execute(printer, this))
        return;
    printer.setDocName(PrintTitle());
    PrintRichText(*ui_->RichEditRTF->document(), printer);
    // A printer left in its Error state becomes an exception, which Bind shows in the error box.
    if (printer.printerState() == QPrinter::Error)
        throw Exception("The document could not be printed");
}

void TFrmZLEditRTF::ActionEditUndoExecute()
{
    // The edit commands use QTextEdit's own undo stack and clipboard; ActionListUpdate decides
    // when they are enabled.
    ui_->RichEditRTF->undo();
}

void TFrmZLEditRTF::ActionEditCutExecute()
{
    ui_->RichEditRTF->cut();
}

void TFrmZLEditRTF::ActionEditCopyExecute()
{
    ui_->RichEditRTF->copy();
}

void TFrmZLEditRTF::ActionEditPasteExecute()
{
    ui_->RichEditRTF->paste();
}

void TFrmZLEditRTF::ActionFormatFontExecute()
{
    // The dialog starts from the caret's format, with the default font's family and size where the
    // format sets none.
    QTextCharFormat current = CurrText();
    const QFont base = ui_->RichEditRTF->document()->defaultFont();
    QFont font(familyOf(current, base));
    font.setPointSizeF(pointSizeOf(current, base));
    font.setBold(isBold(current));
    font.setItalic(current.fontItalic());
    font.setUnderline(current.fontUnderline());
    font.setStrikeOut(current.fontStrikeOut());
    fontDialog_.SetFont(font);
    if (fontDialog_.Execute(this)) {
        const QFont chosen = fontDialog_.Font();
        QTextCharFormat format;
        format.setFontFamilies({chosen.family()});
        // A chosen font sized only in pixels has no point size, so the text keeps its own size.
        if (chosen.pointSizeF() > 0)
            format.setFontPointSize(chosen.pointSizeF());
        // Weight is either Bold or Normal, so a DemiBold run comes back as one of the two.
        format.setFontWeight(chosen.bold() ? QFont::Bold : QFont::Normal);
        format.setFontItalic(chosen.italic());
        format.setFontUnderline(chosen.underline());
        format.setFontStrikeOut(chosen.strikeOut());
        MergeCurrText(format);
    }
    // The tool bar is refreshed to show the format now at the caret.
    RichEditRTFSelectionChange();
    SetModified(true);
}

void TFrmZLEditRTF::ActionFormatFontNameExecute()
{
    // FUpdating skips index changes made by code (GetFontNames, selection refreshes). An index
    // below 0 means no listed font is shown.
    if (FUpdating || comboBoxFonts_->currentIndex() < 0)
        return;
    QTextCharFormat format;
    format.setFontFamilies({comboBoxFonts_->currentText()});
    MergeCurrText(format);
    SetModified(true);
}

void TFrmZLEditRTF::ActionFormatFontSizeExecute()
{
    if (FUpdating)
        return;
    QTextCharFormat format;
    // Whole points only, as the spin box holds integers.
    format.setFontPointSize(editFontSize_->value());
    MergeCurrText(format);
    SetModified(true);
}

void TFrmZLEditRTF::ActionFormatColorExecute()
{
    QTextCharFormat current = CurrText();
    // A format with no foreground brush (the default colour) starts the dialog at black.
    colorDialog_.SetColor(current.foreground().style() != Qt::NoBrush ? current.foreground().color()
                                                                      : QColor(Qt::black));
    if (colorDialog_.Execute(this)) {
        QTextCharFormat format;
        format.setForeground(colorDialog_.Color());
        MergeCurrText(format);
    }
    SetModified(true);
}

void TFrmZLEditRTF::ActionFormatBGColorExecute()
{
    QTextEdit *edit = ui_->RichEditRTF;
    colorDialog_.SetColor(edit->palette().color(QPalette::Base));
    if (colorDialog_.Execute(this)) {
        // The control's background, not the text's: the field does not keep it.
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Base, colorDialog_.Color());
        edit->setPalette(palette);
    }
    SetModified(true);
}

void TFrmZLEditRTF::ActionFormatBoldExecute()
{
    if (FUpdating)
        return;
    QTextCharFormat format;
    // The toggle follows CurrText: bold (DemiBold or heavier) becomes Normal, anything else
    // becomes Bold.
    format.setFontWeight(isBold(CurrText()) ? QFont::Normal : QFont::Bold);
    MergeCurrText(format);
    // The button is set from the merged format, so it shows what the text now has.
    ui_->ActionFormatBold->setChecked(isBold(CurrText()));
}

void TFrmZLEditRTF::ActionFormatItalicExecute()
{
    if (FUpdating)
        return;
    QTextCharFormat format;
    format.setFontItalic(!CurrText().fontItalic());
    MergeCurrText(format);
    ui_->ActionFormatItalic->setChecked(CurrText().fontItalic());
}

void TFrmZLEditRTF::ActionFormatUnderLineExecute()
{
    if (FUpdating)
        return;
    QTextCharFormat format;
    // Any underline style counts as on, and setFontUnderline(false) sets NoUnderline, so a click
    // takes a wavy underline off; turning underline on gives a single line.
    format.setFontUnderline(!isUnderlined(CurrText()));
    MergeCurrText(format);
    ui_->ActionFormatUnderLine->setChecked(isUnderlined(CurrText()));
}

void TFrmZLEditRTF::ActionFormatStrikeOutExecute()
{
    if (FUpdating)
        return;
    QTextCharFormat format;
    format.setFontStrikeOut(!CurrText().fontStrikeOut());
    MergeCurrText(format);
    ui_->ActionFormatStrikeOut->setChecked(CurrText().fontStrikeOut());
}

void TFrmZLEditRTF::SetAlignment(Qt::Alignment alignment)
{
    if (FUpdating)
        return;
    // setAlignment sets every paragraph the selection touches; the buttons then show the value
    // chosen.
    ui_->RichEditRTF->setAlignment(alignment);
    ShowAlignment(alignment);
}

void TFrmZLEditRTF::ShowAlignment(Qt::Alignment alignment)
{
    // Exact comparison: a value other than these three leaves all buttons unchecked.
    // RichEditRTFSelectionChange therefore maps such values to left before calling.
    ui_->ActionFormatAlignLeft->setChecked(alignment == Qt::AlignLeft);
    ui_->ActionFormatAlignCenter->setChecked(alignment == Qt::AlignHCenter);
    ui_->ActionFormatAlignRight->setChecked(alignment == Qt::AlignRight);
}

void TFrmZLEditRTF::ActionFormatAlignLeftExecute()
{
    SetAlignment(Qt::AlignLeft);
}

void TFrmZLEditRTF::ActionFormatAlignCenterExecute()
{
    SetAlignment(Qt::AlignHCenter);
}

void TFrmZLEditRTF::ActionFormatAlignRightExecute()
{
    SetAlignment(Qt::AlignRight);
}

void TFrmZLEditRTF::ActionFormatBulletsExecute()
{
    if (FUpdating)
        return;
    QTextEdit *edit = ui_->RichEditRTF;
    QTextDocument *doc = edit->document();
    QTextCursor cursor = edit->textCursor();
    // The caret's paragraph decides: a list there turns bullets off for the whole selection, no
    // list turns them on.
    const bool on = cursor.block().textList() == nullptr;
    // Every paragraph of the selection, the caret's alone without one.
    QTextBlock first = doc->findBlock(cursor.selectionStart());
    QTextBlock last = doc->findBlock(cursor.selectionEnd());
    // The edit block makes the whole change a single undo step.
    cursor.beginEditBlock();
    QTextList *list = nullptr;
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        if (QTextList *old = block.textList()) {
            // A paragraph is taken out of any list it had and its indent reset to 0, both when
            // turning on and off, so a numbered list becomes one new disc list instead of a nested
            // one.
            old->remove(block);
            QTextBlockFormat format = block.blockFormat();
            format.setIndent(0);
            QTextCursor(block).setBlockFormat(format);
        }
        if (on) {
            // The first paragraph creates the list and the rest join it, so a selection over three
            // paragraphs becomes one list of three items.
            if (list == nullptr) {
                QTextListFormat bullets;
                bullets.setStyle(QTextListFormat::ListDisc);
                // As the reader shows word processors' lists: a paragraph with a margin of its
                // own has its bullet in that margin.
                if (block.blockFormat().leftMargin() > 0)
                    bullets.setIndent(0);
                list = QTextCursor(block).createList(bullets);
            } else {
                list->add(block);
            }
        }
        // The walk includes the last paragraph of the selection and stops there.
        if (block == last)
            break;
    }
    cursor.endEditBlock();
    // The button reads the result at the caret once the edit is done.
    ui_->ActionFormatBullets->setChecked(edit->textCursor().block().textList() != nullptr);
}

void TFrmZLEditRTF::RichEditRTFChange()
{
    ShowModifiedState();
}

void TFrmZLEditRTF::RichEditRTFSelectionChange()
{
    // FUpdating holds through the whole refresh: setting the box index, the spin value and the
    // checked states fires signals, which must not run the format actions back on the text.
    FUpdating = true;
    QTextEdit *edit = ui_->RichEditRTF;
    const QTextCharFormat current = CurrText();
    const QFont base = edit->document()->defaultFont();
    const QString family = familyOf(current, base);
    int index = comboBoxFonts_->findText(family);
    if (index < 0)
        index = comboBoxFonts_->findText(QFontInfo(QFont(family)).family());
    comboBoxFonts_->setCurrentIndex(index);
    // The size is rounded to whole points for the spin box; std::lround turns 10.5 into 11.
    editFontSize_->setValue(static_cast<int>(std::lround(pointSizeOf(current, base))));
    ui_->ActionFormatBold->setChecked(isBold(current));
    ui_->ActionFormatItalic->setChecked(current.fontItalic());
    ui_->ActionFormatUnderLine->setChecked(isUnderlined(current));
    ui_->ActionFormatStrikeOut->setChecked(current.fontStrikeOut());
    const QTextBlock block = edit->textCursor().block();
    ui_->ActionFormatBullets->setChecked(block.textList() != nullptr);
    // Only the horizontal bits count. Center and right show as themselves; every other value,
    // justified included, shows as left.
    Qt::Alignment alignment = block.blockFormat().alignment() & Qt::AlignHorizontal_Mask;
    ShowAlignment(alignment == Qt::AlignHCenter || alignment == Qt::AlignRight ? alignment
                                                                               : Qt::AlignLeft);
    UpdateCursorPos();
    FUpdating = false;
}

void TFrmZLEditRTF::UpdateCursorPos()
{
    const QTextCursor cursor = ui_->RichEditRTF->textCursor();
    QTextCursor start(ui_->RichEditRTF->document());
    // The position is that of the selection's start, counted in paragraphs. A caret before the
    // fourth character of the second paragraph shows "Line:   2   Col:   4".
    start.setPosition(cursor.selectionStart());
    StatusBarPanel(0)->setText(
        QStringFromAnsi(Format("%s: %3d   %s: %3d", {"Line", start.blockNumber() + 1, "Col",
                                                     start.positionInBlock() + 1})));
}
