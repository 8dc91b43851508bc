// The range and filter dialogs' shared behaviour.
#include "QVARowDialog.h"

#include <QHeaderView>
#include <QPushButton>

#include "gui/DBCtrls.h"
#include "gui/DBGrids.h"
#include "gui/Dialogs.h"
#include "vcl/DB.h"

TQVARowDialog::TQVARowDialog(QWidget *owner) : QDialog(owner), rowSource_(new TDataSource(nullptr))
{
}

// The source goes first: the controls still standing let go of it.
TQVARowDialog::~TQVARowDialog() = default;

void TQVARowDialog::reject()
{
    done(mrCancel);
}

void TQVARowDialog::BindRows(TDBGrid *grid, TDBNavigator *navigator)
{
    grid->SetOptions({dgEditing, dgColumnResize, dgColLines, dgRowLines, dgAlwaysShowSelection,
                      dgConfirmDelete, dgCancelOnExit});
    grid->SetReadOnly(true);
    // The one column shown fills the list: the labels are short, their field is not.
    grid->horizontalHeader()->setStretchLastSection(true);
    grid->SetDataSource(rowSource_.get());
    navigator->SetVisibleButtons({nbFirst, nbPrior, nbNext, nbLast, nbEdit, nbPost, nbCancel});
    navigator->SetDataSource(rowSource_.get());
}

void TQVARowDialog::CloseWith(QPushButton *button, int result)
{
    connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
}

void TQVARowDialog::ClearRows(const std::function<void(TDataSet &row)> &clear)
{
    TDataSet *rows = rowSource_->DataSet();
    if (rows == nullptr)
        return;
    rows->DisableControls();
    try {
        for (rows->First(); !rows->Eof(); rows->Next()) {
            rows->Edit();
            clear(*rows);
            rows->Post();
        }
        rows->First();
    } catch (...) {
        rows->EnableControls();
        throw;
    }
    rows->EnableControls();
}
