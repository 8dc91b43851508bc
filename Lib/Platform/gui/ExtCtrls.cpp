// The radio group.
#include "ExtCtrls.h"

#include <algorithm>

#include <QButtonGroup>
#include <QGridLayout>
#include <QRadioButton>

TRadioGroup::TRadioGroup(QWidget *parent)
    : QGroupBox(parent), layout_(new QGridLayout(this)), group_(new QButtonGroup(this))
{
    // The buttons sit as close as a dialog's rows of check boxes do.
    layout_->setContentsMargins(8, 4, 8, 4);
    layout_->setVerticalSpacing(2);
    // Exclusive, so checking one button unchecks the rest and ItemIndex names at most one button.
    group_->setExclusive(true);
    // idClicked comes from a click, not from setChecked, so SetItemIndex and Rebuild report no
    // ItemClicked.
    connect(group_, &QButtonGroup::idClicked, this, &TRadioGroup::ItemClicked);
}

void TRadioGroup::SetItems(const QStringList &items)
{
    // The checked index outlives the rebuild by id: three items checked at 2 replaced by two items
    // leave none checked, since no button has id 2.
    const int index = ItemIndex();
    items_ = items;
    Rebuild();
    SetItemIndex(index);
}

void TRadioGroup::SetColumns(int value)
{
    const int index = ItemIndex();
    // A value below 1 becomes 1, which also keeps Rebuild from dividing by zero.
    columns_ = std::max(1, value);
    Rebuild();
    SetItemIndex(index);
}

int TRadioGroup::ItemIndex() const
{
    // Ids are the items' positions, set in Rebuild; -1 when no button is checked.
    return group_->checkedId();
}

void TRadioGroup::SetItemIndex(int index)
{
    // An exclusive group cannot uncheck its last checked button; for a moment it is not one.
    group_->setExclusive(false);
    for (QAbstractButton *button : group_->buttons())
        button->setChecked(group_->id(button) == index);
    group_->setExclusive(true);
}

QRadioButton *TRadioGroup::Button(int index) const
{
    return qobject_cast<QRadioButton *>(group_->button(index));
}

void TRadioGroup::SetButtonsEnabled(bool value)
{
    buttonsEnabled_ = value;
    for (QAbstractButton *button : group_->buttons())
        button->setEnabled(value);
}

void TRadioGroup::Rebuild()
{
    // buttons() returns a copy, so taking buttons out of the group does not disturb the loop.
    for (QAbstractButton *button : group_->buttons()) {
        group_->removeButton(button);
        delete button;
    }
    for (int i = 0; i < items_.size(); ++i) {
        auto *button = new QRadioButton(items_[i], this);
        button->setObjectName(QStringLiteral("Item%1").arg(i));
        // New buttons take the last SetButtonsEnabled value.
        button->setEnabled(buttonsEnabled_);
        group_->addButton(button, i);
        // Row by row: with 2 columns, item 3 goes to row 1, column 1 and item 4 to row 2, column
        // 0.
        layout_->addWidget(button, i / columns_, i % columns_);
    }
}
