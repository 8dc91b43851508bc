// The server choice: lists the servers that answered the search and lets the user pick one.
#pragma once

#include <QDialog>

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;

class TSKPickServerDlg : public QDialog {
public:
    explicit TSKPickServerDlg(QWidget *parent = nullptr);

    // Escape and the window's close button give Cancel (no server chosen).
    void reject() override;

    QFrame *Bevel;
    QLabel *LoginToLabel;
    // A drop-down list: the user can only pick one of its entries.
    QComboBox *CBNames;
    QPushButton *OKBtn;
};
