// The rich-text field editor: a modal window in which a formatted-memo field is edited as rich
// text (fonts, sizes, colours, bold, italic, underline, strike-out, alignment, bullets), with the
// text editor's file, print, clipboard, drop and close behaviour. The caller fills RichEditRTF,
// shows the window, and stores the text as RTF when the modal result is OK.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <QString>
#include <QStringList>
#include <QTextCharFormat>

#include "ZLEditForm.h"

class QComboBox;
class QSpinBox;
class QTextEdit;

namespace Ui {
class TFrmZLEditRTF;
}

class TFrmZLEditRTF : public TZLEditForm {
    Q_OBJECT

public:
    explicit TFrmZLEditRTF(QWidget *owner = nullptr);
    ~TFrmZLEditRTF() override;

    QTextEdit *RichEditRTF() const;
    QComboBox *ComboBoxFonts() const { return comboBoxFonts_; }
    // The font size box; its arrows are the up-down control. Sizes run from 1 to 999, so an
    // empty or zero size is never applied.
    QSpinBox *EditFontSize() const { return editFontSize_; }

    // Field or file content (RTF, else plain ANSI text) as the document; unmodified after.
    void LoadLines(std::string_view bytes);
    // The document as RTF.
    std::string SaveLines() const;
    // What the loaded content held that the document cannot keep (see ReadRtf).
    const QStringList &Dropped() const { return dropped_; }

    void FormCreate();
    void ActionListUpdate();
    void ActionFileNewExecute();
    void ActionFilePrintExecute();
    void ActionEditUndoExecute();
    void ActionEditCutExecute();
    void ActionEditCopyExecute();
    void ActionEditPasteExecute();
    void ActionFormatFontExecute();
    void ActionFormatFontNameExecute();
    void ActionFormatFontSizeExecute();
    void ActionFormatColorExecute();
    void ActionFormatBGColorExecute();
    void ActionFormatBoldExecute();
    void ActionFormatItalicExecute();
    void ActionFormatUnderLineExecute();
    void ActionFormatStrikeOutExecute();
    void ActionFormatAlignLeftExecute();
    void ActionFormatAlignCenterExecute();
    void ActionFormatAlignRightExecute();
    void ActionFormatBulletsExecute();
    void RichEditRTFChange();
    void RichEditRTFSelectionChange();

    // The print job's title: "Blobfield : " and the text between the caption's "[" and "]".
    QString PrintTitle() const;

protected:
    // Before the first store of a text that lost part of its content: "This document holds
    // ..., which the editor cannot keep" with Yes (store, and do not ask again) and No.
    bool ConfirmStore() override;
    bool Modified() const override;
    void SetModified(bool modified) override;
    void LoadFromFile(const QString &path) override;
    void SaveToFile(const QString &path) override;

private:
    // The attributes the format commands change: the selection's when text is selected, else
    // those new text gets.
    QTextCharFormat CurrText() const;
    void MergeCurrText(const QTextCharFormat &format);
    void GetFontNames();
    void UpdateCursorPos();
    void SetAlignment(Qt::Alignment alignment);
    void ShowAlignment(Qt::Alignment alignment);

    std::unique_ptr<Ui::TFrmZLEditRTF> ui_;
    QComboBox *comboBoxFonts_ = nullptr;
    QSpinBox *editFontSize_ = nullptr;
    TFontDialog fontDialog_;
    TColorDialog colorDialog_;
    // Set while the tool bar follows the caret, so that the changes it makes to the font boxes
    // apply nothing.
    bool FUpdating = false;
    QStringList dropped_;
    bool dropAgreed_ = false;
};
