// A group box of radio buttons chosen by index: the radio groups of dialogs and, data-aware,
// of forms.
#pragma once

#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QGridLayout;
class QRadioButton;

// One button per item, in Columns columns filled row by row. ItemIndex is the checked button,
// -1 for none; the user's click reports ItemClicked.
class TRadioGroup : public QGroupBox {
    Q_OBJECT

public:
    explicit TRadioGroup(QWidget *parent = nullptr);

    const QStringList &Items() const { return items_; }
    void SetItems(const QStringList &items);
    int Columns() const { return columns_; }
    void SetColumns(int value);
    int ItemIndex() const;
    // Checks button Index; any other value checks none.
    void SetItemIndex(int index);
    QRadioButton *Button(int index) const;
    // Every button enabled or not.
    void SetButtonsEnabled(bool value);

signals:
    void ItemClicked(int index);

private:
    void Rebuild();

    QStringList items_;
    int columns_ = 1;
    bool buttonsEnabled_ = true;
    QGridLayout *layout_;
    QButtonGroup *group_;
};
