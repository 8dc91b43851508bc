// The replace dialog.
#include "QVAReplace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "gui/ExtCtrls.h"
#include "ui_QVAReplace.h"

// Nothing in this file assigns it, so it stays null until other code sets it.
TFrmQVAReplace *FrmQVAReplace = nullptr;

TFrmQVAReplace::TFrmQVAReplace(QWidget *owner)
    : TQVAFieldDialog(owner), ui_(std::make_unique<Ui::TFrmQVAReplace>())
{
    ui_->setupUi(this);
    // The fixed size, applied after setupUi, replaces the size the form was designed with.
    resize(285, 233);
    ui_->RadioGroupDirection->SetItems(
        {QStringLiteral("Backward"), QStringLiteral("Forward"), QStringLiteral("All records")});
    // The items are indexed 0 Backward, 1 Forward and 2 All records, so Forward is preselected.
    ui_->RadioGroupDirection->SetItemIndex(1);
    connect(ui_->ComboBoxField, &QComboBox::currentIndexChanged, this,
            &TFrmQVAReplace::ComboBoxFieldChange);
    // Edits to the value also re-run the check, although only the chosen field decides it.
    connect(ui_->EditReplaceString, &QLineEdit::textChanged, this,
            &TFrmQVAReplace::ComboBoxFieldChange);
    SetUpButtons(ui_->BitBtnOk, ui_->BitBtnCancel);
}

TFrmQVAReplace::~TFrmQVAReplace() = default;

QComboBox *TFrmQVAReplace::ComboBoxField() const
{
    return ui_->ComboBoxField;
}

QLineEdit *TFrmQVAReplace::EditReplaceString() const
{
    return ui_->EditReplaceString;
}

TRadioGroup *TFrmQVAReplace::RadioGroupDirection() const
{
    return ui_->RadioGroupDirection;
}

QCheckBox *TFrmQVAReplace::CheckBoxPromptReplace() const
{
    return ui_->CheckBoxPromptReplace;
}

QCheckBox *TFrmQVAReplace::CheckBoxPromptAtEnd() const
{
    return ui_->CheckBoxPromptAtEnd;
}

QPushButton *TFrmQVAReplace::BitBtnOk() const
{
    return ui_->BitBtnOk;
}

QPushButton *TFrmQVAReplace::BitBtnCancel() const
{
    return ui_->BitBtnCancel;
}

void TFrmQVAReplace::ComboBoxFieldChange()
{
    // currentIndex is -1 when the combo is empty or nothing is chosen. Until one of the two
    // signals fires, the button keeps its state from the form.
    ui_->BitBtnOk->setEnabled(ui_->ComboBoxField->currentIndex() >= 0);
}
