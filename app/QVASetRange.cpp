// The range dialog.
#include "QVASetRange.h"

#include <QPushButton>

#include "Utility.h"
#include "gui/Application.h"
#include "gui/DBCtrls.h"
#include "gui/DBGrids.h"
#include "gui/Dialogs.h"
#include "ui_QVASetRange.h"
#include "vcl/DB.h"

TFrmQVASetRange::TFrmQVASetRange(QWidget *owner)
    : TQVARowDialog(owner), ui_(std::make_unique<Ui::TFrmQVASetRange>())
{
    ui_->setupUi(this);
    // The height is fixed; the width may grow.
    resize(389, 241);
    setMinimumWidth(389);
    setFixedHeight(241);

    // The grid, the navigator and both edits all use RowSource, so they always show the same range
    // row.
    BindRows(ui_->DBGridFields, ui_->DBNavigator1);
    ui_->DBEditRangeFrom->SetDataSource(DSCRanges());
    ui_->DBEditRangeFrom->SetDataField(QStringLiteral("RangeFrom"));
    ui_->DBEditRangeTo->SetDataSource(DSCRanges());
    ui_->DBEditRangeTo->SetDataField(QStringLiteral("RangeTo"));

    // Clear empties the bounds but leaves the dialog open for new ones.
    connect(ui_->BitBtnClear, &QPushButton::clicked, this, [this] {
        try {
            BitBtnClearClick();
        } catch (...) {
            HandleException();
        }
    });
    connect(ui_->BitBtnSetRange, &QPushButton::clicked, this, [this] {
        try {
            // If the field refuses the row's text, Post throws and the dialog does not close.
            BitBtnSetRangeClick();
        } catch (...) {
            // The row the field refused stays in edit; the dialog stays open.
            HandleException();
            return;
        }
        done(mrSetRange);
    });
    // These buttons close without posting; the table window's KeepRowEdits keeps a row still in
    // edit after the dialog returns.
    CloseWith(ui_->BitBtnClearRange, mrClearRange);
    CloseWith(ui_->BitBtnCancel, mrCancel);
    CenterForm(this);
}

TFrmQVASetRange::~TFrmQVASetRange() = default;

TDBGrid *TFrmQVASetRange::DBGridFields() const
{
    return ui_->DBGridFields;
}

TDBEdit *TFrmQVASetRange::DBEditRangeFrom() const
{
    return ui_->DBEditRangeFrom;
}

TDBEdit *TFrmQVASetRange::DBEditRangeTo() const
{
    return ui_->DBEditRangeTo;
}

TDBNavigator *TFrmQVASetRange::DBNavigator1() const
{
    return ui_->DBNavigator1;
}

QPushButton *TFrmQVASetRange::BitBtnClear() const
{
    return ui_->BitBtnClear;
}

QPushButton *TFrmQVASetRange::BitBtnSetRange() const
{
    return ui_->BitBtnSetRange;
}

QPushButton *TFrmQVASetRange::BitBtnClearRange() const
{
    return ui_->BitBtnClearRange;
}

QPushButton *TFrmQVASetRange::BitBtnCancel() const
{
    return ui_->BitBtnCancel;
}

void TFrmQVASetRange::BitBtnClearClick()
{
    ClearRows([](TDataSet &row) {
        row.FieldByName("RangeFrom")->SetAsString(std::string());
        row.FieldByName("RangeTo")->SetAsString(std::string());
    });
}

void TFrmQVASetRange::BitBtnSetRangeClick()
{
    // The table window attaches its range rows before ShowModal and detaches them afterwards, so
    // the data set can be null outside that time.
    TDataSet *rows = DSCRanges()->DataSet();
    // A row that is only being browsed has nothing to post.
    if (rows != nullptr && (rows->State() == dsEdit || rows->State() == dsInsert))
        rows->Post();
}
