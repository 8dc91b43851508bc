// The text field editor: a modal window in which a memo field's text is edited as plain lines,
// larger than the table window's field view allows. It never touches the dataset: the caller
// fills MemoTXT, shows the window, and stores the text when the modal result is OK.
#pragma once

#include <memory>

#include <QString>

#include "ZLEditForm.h"

class QPlainTextEdit;

namespace Ui {
class TFrmZLEditTXT;
}

class TFrmZLEditTXT : public TZLEditForm {
    Q_OBJECT

public:
    explicit TFrmZLEditTXT(QWidget *owner = nullptr);
    ~TFrmZLEditTXT() override;

    QPlainTextEdit *MemoTXT() const;
    // The memo's lines, '\n' between them: every character as typed (no-break spaces stay).
    QString Lines() const;
    // Replaces the memo's lines; the text is then unmodified until the user changes it.
    void SetLines(const QString &lines);

    void FormCreate();
    void ActionListUpdate();
    void ActionFileNewExecute();
    void ActionFilePrintExecute();
    void ActionEditUndoExecute();
    void ActionEditCutExecute();
    void ActionEditCopyExecute();
    void ActionEditPasteExecute();
    void MemoTXTChange();

protected:
    bool Modified() const override;
    void SetModified(bool modified) override;
    void LoadFromFile(const QString &path) override;
    void SaveToFile(const QString &path) override;

private:
    std::unique_ptr<Ui::TFrmZLEditTXT> ui_;
};
