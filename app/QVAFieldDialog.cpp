// The field dialogs' shared behaviour.
#include "QVAFieldDialog.h"

#include <QComboBox>
#include <QPushButton>

#include "Utility.h"
#include "gui/AnsiText.h"
#include "gui/Dialogs.h"

namespace {

// Role under which AddFieldItem's addItem stores the item data (Qt::UserRole, the role addItem
// uses for user data); FieldItemText reads it back from the same role, so the two must stay equal.
constexpr int kItemTextRole = Qt::UserRole;

} // namespace

TQVAFieldDialog::TQVAFieldDialog(QWidget *owner) : QDialog(owner)
{
    // A dialog frame without border icons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
}

void TQVAFieldDialog::AddFieldItem(QComboBox *list, const std::string &name,
                                   const std::string &label)
{
    // The list shows only the label, converted from the ANSI text, while the data keeps name and
    // label as bytes; e.g. name "CUST_ID", label "Customer" is shown as "Customer" and stored as
    // "CUST_ID;Customer".
    list->addItem(QStringFromAnsi(label), QByteArray::fromStdString(name + ";" + label));
}

std::string TQVAFieldDialog::FieldItemText(const QComboBox *list)
{
    // With no selected item (index -1) the result is empty.
    if (list->currentIndex() < 0)
        return std::string();
    return list->currentData(kItemTextRole).toByteArray().toStdString();
}

std::string TQVAFieldDialog::FieldItemName(const QComboBox *list)
{
    const std::string text = FieldItemText(list);
    // The name ends at the first ";": "CUST_ID;Customer" gives "CUST_ID". Text without a ";"
    // (including empty text) is returned whole, since find gives npos.
    return text.substr(0, text.find(';'));
}

void TQVAFieldDialog::SetUpButtons(QPushButton *ok, QPushButton *cancel)
{
    connect(ok, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(cancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
    CenterForm(this);
}

void TQVAFieldDialog::reject()
{
    // Esc and the close button end with mrCancel, the same result as the Cancel button, rather
    // than QDialog::Rejected.
    done(mrCancel);
}
