// The range dialog of the table window: one row per key field of the chosen index, with the
// range's lower and upper bound as text, edited in place in the window's range rows.
#pragma once

#include <memory>

#include "QVARowDialog.h"

class QLabel;
class QPushButton;
class TDataSource;
class TDBEdit;
class TDBGrid;
class TDBNavigator;

namespace Ui {
class TFrmQVASetRange;
}

class TFrmQVASetRange : public TQVARowDialog {
    Q_OBJECT

public:
    // What the dialog's buttons close it with.
    static constexpr int mrSetRange = 100;
    static constexpr int mrClearRange = 101;

    explicit TFrmQVASetRange(QWidget *owner = nullptr);
    ~TFrmQVASetRange() override;

    TDataSource *DSCRanges() const { return RowSource(); }
    TDBGrid *DBGridFields() const;
    TDBEdit *DBEditRangeFrom() const;
    TDBEdit *DBEditRangeTo() const;
    TDBNavigator *DBNavigator1() const;
    QPushButton *BitBtnClear() const;
    QPushButton *BitBtnSetRange() const;
    QPushButton *BitBtnClearRange() const;
    QPushButton *BitBtnCancel() const;

    // Empties both bounds of every row.
    void BitBtnClearClick();
    // Posts the row being edited; the dialog then closes with mrSetRange.
    void BitBtnSetRangeClick();

private:
    std::unique_ptr<Ui::TFrmQVASetRange> ui_;
};
