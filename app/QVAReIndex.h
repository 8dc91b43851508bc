// The reindex dialog: the indexes of one table, rebuilt one by one or all in turn as server
// tasks whose progress the gauge shows.
#pragma once

#include <memory>

#include <QDialog>

class QHeaderView;
class QListWidget;
class QProgressBar;
class QPushButton;
class TskTable;

namespace Ui {
class TFrmQVAReIndex;
}

class TFrmQVAReIndex : public QDialog {
    Q_OBJECT

public:
    explicit TFrmQVAReIndex(QWidget *owner = nullptr);
    ~TFrmQVAReIndex() override;

    // The table whose indexes are rebuilt; the caller opens it exclusively, fills the list with
    // one "name=fields" item per index (in dictionary order) and completes the caption.
    TskTable *TargetTable() const { return targetTable_; }
    void SetTargetTable(TskTable *table) { targetTable_ = table; }

    // Rebuilds the index of the selected item (its row is the index number) and follows the
    // task to its end; then the selection moves on to the next item. A refusal raises and
    // leaves the dialog open.
    void BitBtnSelectedClick();
    // Every index in turn, each after the previous one ended; then the dialog closes with OK.
    void BitBtnAllClick();
    void HeaderIndexesSizing();
    void FormResize();

    QProgressBar *GaugeIndex() const;
    QHeaderView *HeaderIndexes() const { return headerIndexes_; }
    QListWidget *ListBoxIndexes() const;
    QPushButton *BitBtnSelected() const;
    QPushButton *BitBtnAll() const;
    QPushButton *BitBtnDone() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    // The name column opens wide enough for the longest name the font draws, as far as the
    // window leaves room for the fields.
    void showEvent(QShowEvent *event) override;
    // Escape closes the dialog as Done does.
    void reject() override;

private:
    void FormCreate();
    int SelectedIndex() const;

    std::unique_ptr<Ui::TFrmQVAReIndex> ui_;
    QHeaderView *headerIndexes_ = nullptr;
    TskTable *targetTable_ = nullptr;
};
