// The search dialog of the table window, and the rule by which a search and a search and
// replace match a field's text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QVAFieldDialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class TRadioGroup;

namespace Ui {
class TFrmQVASearch;
}

// Search criteria: the field's text equals the search text, starts with it, or holds it.
enum TQVASearchCriteria : std::int32_t { scWholeWords = 0, scStartWith = 1, scExists = 2 };

// Whether a field's Text matches Search by Criteria. Without CaseSensitive both texts are
// upper-cased by the ASCII rule only. An empty search text occurs nowhere inside a text, so it
// matches only an empty text, and only as a whole word. Any other criteria matches nothing.
bool SearchMatches(const std::string &text, const std::string &search, std::int32_t criteria,
                   bool caseSensitive);

class TFrmQVASearch : public TQVAFieldDialog {
    Q_OBJECT

public:
    explicit TFrmQVASearch(QWidget *owner = nullptr);
    ~TFrmQVASearch() override;

    QComboBox *ComboBoxField() const;
    QLineEdit *EditSearchString() const;
    TRadioGroup *RadioGroupCriteria() const;
    TRadioGroup *RadioGroupDirection() const;
    QCheckBox *CheckBoxCaseSensitive() const;
    QPushButton *BitBtnOk() const;
    QPushButton *BitBtnCancel() const;

    // "Search" is enabled exactly when a field is chosen and there is a text to search for.
    void SearchFieldStringReplaceChange();

private:
    std::unique_ptr<Ui::TFrmQVASearch> ui_;
};

// The open search dialog, nil while none is.
extern TFrmQVASearch *FrmQVASearch;
