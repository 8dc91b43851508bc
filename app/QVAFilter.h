// The filter dialog of the table window: one row per field, each with a comparison and the
// text compared with, edited in place in the window's filter rows.
#pragma once

#include <memory>

#include "QVARowDialog.h"

class QPushButton;
class TDataSource;
class TDBEdit;
class TDBGrid;
class TDBNavigator;
class TDBRadioGroup;

namespace Ui {
class TFrmQVAFilter;
}

class TFrmQVAFilter : public TQVARowDialog {
    Q_OBJECT

public:
    static constexpr int mrSetFilter = 100;
    static constexpr int mrClearFilter = 101;

    explicit TFrmQVAFilter(QWidget *owner = nullptr);
    ~TFrmQVAFilter() override;

    TDataSource *DSCFilters() const { return RowSource(); }
    TDBGrid *DBGridFields() const;
    TDBRadioGroup *DBRadioGroupKind() const;
    TDBEdit *DBEditFilter() const;
    TDBNavigator *DBNavigatorFilters() const;
    QPushButton *BitBtnClear() const;
    QPushButton *BitBtnSetFilter() const;
    QPushButton *BitBtnClearFilter() const;
    QPushButton *BitBtnCancel() const;

    // Every row without a comparison and with an empty text.
    void BitBtnClearClick();

private:
    std::unique_ptr<Ui::TFrmQVAFilter> ui_;
};
