// What the range and filter dialogs share: a grid over the table window's rows, edits of the
// selected row, a navigator, and the buttons that close the dialog with their modal result.
#pragma once

#include <functional>

#include <QDialog>

#include "vcl/Classes.h"

class QPushButton;
class TDataSet;
class TDataSource;
class TDBGrid;
class TDBNavigator;

class TQVARowDialog : public QDialog {
    Q_OBJECT

public:
    explicit TQVARowDialog(QWidget *owner);
    ~TQVARowDialog() override;

protected:
    // Esc and the window's close button: Cancel.
    void reject() override;
    // The data source of the rows; the table window sets its dataset.
    TDataSource *RowSource() const { return rowSource_.get(); }
    // The grid shows the rows read-only (only their visible fields); the navigator moves and
    // edits them.
    void BindRows(TDBGrid *grid, TDBNavigator *navigator);
    // Button closes the dialog with Result.
    void CloseWith(QPushButton *button, int result);
    // Every row from the first one edited by Clear and posted, the controls off meanwhile; the
    // rows' table ends on its first row.
    void ClearRows(const std::function<void(TDataSet &row)> &clear);

private:
    TComponentPtr<TDataSource> rowSource_;
};
