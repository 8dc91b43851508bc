// What the search, search-and-replace and replace dialogs share: a list of the table's fields to
// choose from (each item shows the field's display label and keeps "name;label"), the Arial
// dialog frame without border icons, and OK and Cancel buttons.
#pragma once

#include <string>

#include <QDialog>

class QComboBox;
class QPushButton;

class TQVAFieldDialog : public QDialog {
    Q_OBJECT

public:
    explicit TQVAFieldDialog(QWidget *owner);

    // An item for a field: its text is the name, ";" and the display label; the list shows the
    // part after the first ";".
    static void AddFieldItem(QComboBox *list, const std::string &name, const std::string &label);
    // The text of the selected item ("name;label"); empty without one.
    static std::string FieldItemText(const QComboBox *list);
    // The selected item's text before its first ";".
    static std::string FieldItemName(const QComboBox *list);

protected:
    // OK closes with mrOk, Cancel (and Esc) with mrCancel; the dialog is placed over its owner.
    void SetUpButtons(QPushButton *ok, QPushButton *cancel);
    void reject() override;
};
