// The filter dialog.
#include "QVAFilter.h"

#include <QPushButton>

#include "Utility.h"
#include "gui/Application.h"
#include "gui/DBCtrls.h"
#include "gui/DBGrids.h"
#include "gui/Dialogs.h"
#include "ui_QVAFilter.h"
#include "vcl/DB.h"

TFrmQVAFilter::TFrmQVAFilter(QWidget *owner)
    : TQVARowDialog(owner), ui_(std::make_unique<Ui::TFrmQVAFilter>())
{
    // The window flags are set after setupUi, so they replace whatever flags the form file set.
    ui_->setupUi(this);
    // A dialog border with the system menu only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    resize(401, 241);

    BindRows(ui_->DBGridFields, ui_->DBNavigatorFilters);
    TDBRadioGroup *kind = ui_->DBRadioGroupKind;
    // Seven columns put all seven choices on a single row.
    kind->SetColumns(7);
    // Items and values pair by position: the empty item stores 0 in Kind (no comparison), "="
    // stores 1, and so on up to "<=" stored as 6.
    kind->SetItems({QString(), QStringLiteral("="), QStringLiteral(">"), QStringLiteral("<"),
                    QStringLiteral("<>"), QStringLiteral(">="), QStringLiteral("<=")});
    kind->SetValues({QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"),
                     QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5"),
                     QStringLiteral("6")});
    // DSCFilters() is RowSource(), so the radio group and the edit work on the same filter rows as
    // the grid and navigator bound above.
    kind->SetDataSource(DSCFilters());
    kind->SetDataField(QStringLiteral("Kind"));
    ui_->DBEditFilter->SetDataSource(DSCFilters());
    ui_->DBEditFilter->SetDataField(QStringLiteral("Filter"));

    // The handler catches every exception, so none leaves the Qt slot; HandleException reports it.
    connect(ui_->BitBtnClear, &QPushButton::clicked, this, [this] {
        try {
            BitBtnClearClick();
        } catch (...) {
            HandleException();
        }
    });
    // Each closing button ends the dialog with its own result code (mrSetFilter 100, mrClearFilter
    // 101, mrCancel). The caller reads that code from the dialog's result to tell applying,
    // clearing and cancelling apart.
    CloseWith(ui_->BitBtnSetFilter, mrSetFilter);
    CloseWith(ui_->BitBtnClearFilter, mrClearFilter);
    CloseWith(ui_->BitBtnCancel, mrCancel);
    CenterForm(this);
}

TFrmQVAFilter::~TFrmQVAFilter() = default;

TDBGrid *TFrmQVAFilter::DBGridFields() const
{
    return ui_->DBGridFields;
}

TDBRadioGroup *TFrmQVAFilter::DBRadioGroupKind() const
{
    return ui_->DBRadioGroupKind;
}

TDBEdit *TFrmQVAFilter::DBEditFilter() const
{
    return ui_->DBEditFilter;
}

TDBNavigator *TFrmQVAFilter::DBNavigatorFilters() const
{
    return ui_->DBNavigatorFilters;
}

QPushButton *TFrmQVAFilter::BitBtnClear() const
{
    return ui_->BitBtnClear;
}

QPushButton *TFrmQVAFilter::BitBtnSetFilter() const
{
    return ui_->BitBtnSetFilter;
}

QPushButton *TFrmQVAFilter::BitBtnClearFilter() const
{
    return ui_->BitBtnClearFilter;
}

QPushButton *TFrmQVAFilter::BitBtnCancel() const
{
    return ui_->BitBtnCancel;
}

void TFrmQVAFilter::BitBtnClearClick()
{
    // The lambda receives each filter row in turn. Kind 0 selects the empty comparison item, and
    // the Filter text is emptied.
    ClearRows([](TDataSet &row) {
        row.FieldByName("Kind")->SetAsInteger(0);
        row.FieldByName("Filter")->SetAsString(std::string());
    });
}
