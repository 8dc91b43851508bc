// The window list: the open table windows by caption, one to restore and focus or to close.
#pragma once

#include <memory>

#include <QDialog>

class QListWidget;
class QPushButton;
class TFrmQVAMain;

namespace Ui {
class TFrmQVAWindowList;
}

class TFrmQVAWindowList : public QDialog {
    Q_OBJECT

public:
    // FormCreate lists the owner's table windows and centres the dialog over it.
    explicit TFrmQVAWindowList(TFrmQVAMain *owner);
    ~TFrmQVAWindowList() override;

    // With an item selected, closes the dialog with OK (the caller restores that window).
    void BitBtnRestoreClick();
    // Closes the window of the selected item and takes the item off the list; the dialog stays.
    void BitBtnCloseClick();

    QListWidget *ListBoxWindows() const;
    QPushButton *BitBtnRestore() const;
    QPushButton *BitBtnClose() const;
    QPushButton *BitBtnCancel() const;

protected:
    // Escape is Done: the dialog closes with Cancel.
    void reject() override;

private:
    void FormCreate();

    std::unique_ptr<Ui::TFrmQVAWindowList> ui_;
    TFrmQVAMain *owner_;
};
