// The search-and-replace dialog.
#include "QVASearchReplace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "QVASearch.h"
#include "gui/ExtCtrls.h"
#include "ui_QVASearchReplace.h"

// Sets up the table window's search-and-replace dialog. It offers the same criteria items as the
// search dialog but starts on Whole words. Its third direction choice is "All records" rather than
// "From top". OK follows changes of the field and of both texts through
// SearchFieldStringReplaceChange. The accessors give the generated controls, including the two
// confirmation check boxes, to their caller.
TFrmQVASearchReplace *FrmQVASearchReplace = nullptr;

TFrmQVASearchReplace::TFrmQVASearchReplace(QWidget *owner)
    : TQVAFieldDialog(owner), ui_(std::make_unique<Ui::TFrmQVASearchReplace>())
{
    ui_->setupUi(this);
    resize(285, 325);
    ui_->RadioGroupCriteria->SetItems(
        {QStringLiteral("Whole words"), QStringLiteral("Start with"), QStringLiteral("Exists")});
    // Index 0, so the dialog opens expecting the field's whole text to equal the search text.
    ui_->RadioGroupCriteria->SetItemIndex(scWholeWords);
    ui_->RadioGroupDirection->SetItems(
        {QStringLiteral("Backward"), QStringLiteral("Forward"), QStringLiteral("All records")});
    // Index 1 is "Forward", as in the search dialog.
    ui_->RadioGroupDirection->SetItemIndex(1);
    connect(ui_->ComboBoxField, &QComboBox::currentIndexChanged, this,
            &TFrmQVASearchReplace::SearchFieldStringReplaceChange);
    connect(ui_->EditSearchString, &QLineEdit::textChanged, this,
            &TFrmQVASearchReplace::SearchFieldStringReplaceChange);
    // The replacement text is watched as well, because an empty search text with a non-empty
    // replacement still enables OK.
    connect(ui_->EditReplaceString, &QLineEdit::textChanged, this,
            &TFrmQVASearchReplace::SearchFieldStringReplaceChange);
    SetUpButtons(ui_->BitBtnOk, ui_->BitBtnCancel);
}

TFrmQVASearchReplace::~TFrmQVASearchReplace() = default;

QComboBox *TFrmQVASearchReplace::ComboBoxField() const
{
    return ui_->ComboBoxField;
}

QLineEdit *TFrmQVASearchReplace::EditSearchString() const
{
    return ui_->EditSearchString;
}

QLineEdit *TFrmQVASearchReplace::EditReplaceString() const
{
    return ui_->EditReplaceString;
}

TRadioGroup *TFrmQVASearchReplace::RadioGroupCriteria() const
{
    return ui_->RadioGroupCriteria;
}

TRadioGroup *TFrmQVASearchReplace::RadioGroupDirection() const
{
    return ui_->RadioGroupDirection;
}

QCheckBox *TFrmQVASearchReplace::CheckBoxCaseSensitive() const
{
    return ui_->CheckBoxCaseSensitive;
}

QCheckBox *TFrmQVASearchReplace::CheckBoxPromptReplace() const
{
    return ui_->CheckBoxPromptReplace;
}

QCheckBox *TFrmQVASearchReplace::CheckBoxPromptAtEnd() const
{
    return ui_->CheckBoxPromptAtEnd;
}

QPushButton *TFrmQVASearchReplace::BitBtnOk() const
{
    return ui_->BitBtnOk;
}

QPushButton *TFrmQVASearchReplace::BitBtnCancel() const
{
    return ui_->BitBtnCancel;
}

void TFrmQVASearchReplace::SearchFieldStringReplaceChange()
{
    // Unlike the search dialog, an empty search text is allowed when a replacement is typed. Under
    // SearchMatches such a search can match only an empty field, and only with Whole words. For
    // example, search "" and replacement "X" enable OK.
    ui_->BitBtnOk->setEnabled(
        ui_->ComboBoxField->currentIndex() >= 0 &&
        (!ui_->EditSearchString->text().isEmpty() || !ui_->EditReplaceString->text().isEmpty()));
}
