// The search dialog and the search's matching rule.
#include "QVASearch.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "gui/ExtCtrls.h"
#include "ui_QVASearch.h"

// Sets up the table window's search dialog and holds SearchMatches, the rule that decides whether
// a field's text matches. The constructor fills the criteria and direction choices and starts on
// Exists and Forward. Any change of field or search text re-runs SearchFieldStringReplaceChange,
// which enables OK. The accessors give the generated controls to their caller.
TFrmQVASearch *FrmQVASearch = nullptr;

namespace {

// Only 'a' to 'z' change; every other byte, including those of non-ASCII characters, passes
// through, so accented letters of different case stay different.
std::string AsciiUpper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

bool SearchMatches(const std::string &text, const std::string &search, std::int32_t criteria,
                   bool caseSensitive)
{
    const std::string field = caseSensitive ? text : AsciiUpper(text);
    const std::string wanted = caseSensitive ? search : AsciiUpper(search);
    switch (criteria) {
    case scWholeWords:
        return field == wanted;
    case scStartWith:
        // compare stops at the field's end, so a shorter field fails: "AB" against wanted "ABC"
        // compares less, while "ABCD" against "AB" gives 0 and matches.
        return !wanted.empty() && field.compare(0, wanted.size(), wanted) == 0;
    case scExists:
        // find of an empty text would return 0 and match everything, hence the emptiness check
        // here and above.
        return !wanted.empty() && field.find(wanted) != std::string::npos;
    default:
        return false;
    }
}

TFrmQVASearch::TFrmQVASearch(QWidget *owner)
    : TQVAFieldDialog(owner), ui_(std::make_unique<Ui::TFrmQVASearch>())
{
    ui_->setupUi(this);
    resize(285, 273);
    // The items follow the criteria enum's order, so the item index is the criteria value passed
    // to SearchMatches.
    ui_->RadioGroupCriteria->SetItems(
        {QStringLiteral("Whole words"), QStringLiteral("Start with"), QStringLiteral("Exists")});
    ui_->RadioGroupCriteria->SetItemIndex(scExists);
    ui_->RadioGroupDirection->SetItems(
        {QStringLiteral("Backward"), QStringLiteral("Forward"), QStringLiteral("From top")});
    // Index 1 is "Forward".
    ui_->RadioGroupDirection->SetItemIndex(1);
    connect(ui_->ComboBoxField, &QComboBox::currentIndexChanged, this,
            &TFrmQVASearch::SearchFieldStringReplaceChange);
    connect(ui_->EditSearchString, &QLineEdit::textChanged, this,
            &TFrmQVASearch::SearchFieldStringReplaceChange);
    SetUpButtons(ui_->BitBtnOk, ui_->BitBtnCancel);
}

TFrmQVASearch::~TFrmQVASearch() = default;

QComboBox *TFrmQVASearch::ComboBoxField() const
{
    return ui_->ComboBoxField;
}

QLineEdit *TFrmQVASearch::EditSearchString() const
{
    return ui_->EditSearchString;
}

TRadioGroup *TFrmQVASearch::RadioGroupCriteria() const
{
    return ui_->RadioGroupCriteria;
}

TRadioGroup *TFrmQVASearch::RadioGroupDirection() const
{
    return ui_->RadioGroupDirection;
}

QCheckBox *TFrmQVASearch::CheckBoxCaseSensitive() const
{
    return ui_->CheckBoxCaseSensitive;
}

QPushButton *TFrmQVASearch::BitBtnOk() const
{
    return ui_->BitBtnOk;
}

QPushButton *TFrmQVASearch::BitBtnCancel() const
{
    return ui_->BitBtnCancel;
}

void TFrmQVASearch::SearchFieldStringReplaceChange()
{
    // currentIndex is -1 while the combo box has no chosen item; the enabled state changes only
    // when one of the two connected signals fires.
    ui_->BitBtnOk->setEnabled(ui_->ComboBoxField->currentIndex() >= 0 &&
                              !ui_->EditSearchString->text().isEmpty());
}
