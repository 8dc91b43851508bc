// The search-and-replace dialog of the table window: a field, the text to search for and the
// one that replaces the field's whole value, the criteria, direction and confirmations.
#pragma once

#include <memory>

#include "QVAFieldDialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class TRadioGroup;

namespace Ui {
class TFrmQVASearchReplace;
}

class TFrmQVASearchReplace : public TQVAFieldDialog {
    Q_OBJECT

public:
    explicit TFrmQVASearchReplace(QWidget *owner = nullptr);
    ~TFrmQVASearchReplace() override;

    QComboBox *ComboBoxField() const;
    QLineEdit *EditSearchString() const;
    QLineEdit *EditReplaceString() const;
    TRadioGroup *RadioGroupCriteria() const;
    TRadioGroup *RadioGroupDirection() const;
    QCheckBox *CheckBoxCaseSensitive() const;
    QCheckBox *CheckBoxPromptReplace() const;
    QCheckBox *CheckBoxPromptAtEnd() const;
    QPushButton *BitBtnOk() const;
    QPushButton *BitBtnCancel() const;

    // "Replace" is enabled exactly when a field is chosen and the search text or the
    // replacement text is not empty.
    void SearchFieldStringReplaceChange();

private:
    std::unique_ptr<Ui::TFrmQVASearchReplace> ui_;
};

// The open dialog, nil while none is.
extern TFrmQVASearchReplace *FrmQVASearchReplace;
