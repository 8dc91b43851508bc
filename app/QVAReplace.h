// The replace dialog of the table window: a field and the value it gets in every record of a
// direction, with the confirmations.
#pragma once

#include <memory>

#include "QVAFieldDialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class TRadioGroup;

namespace Ui {
class TFrmQVAReplace;
}

class TFrmQVAReplace : public TQVAFieldDialog {
    Q_OBJECT

public:
    explicit TFrmQVAReplace(QWidget *owner = nullptr);
    ~TFrmQVAReplace() override;

    QComboBox *ComboBoxField() const;
    QLineEdit *EditReplaceString() const;
    TRadioGroup *RadioGroupDirection() const;
    QCheckBox *CheckBoxPromptReplace() const;
    QCheckBox *CheckBoxPromptAtEnd() const;
    QPushButton *BitBtnOk() const;
    QPushButton *BitBtnCancel() const;

    // "Replace" is enabled exactly when a field is chosen (an empty value is allowed).
    void ComboBoxFieldChange();

private:
    std::unique_ptr<Ui::TFrmQVAReplace> ui_;
};

// The open dialog, nil while none is.
extern TFrmQVAReplace *FrmQVAReplace;
