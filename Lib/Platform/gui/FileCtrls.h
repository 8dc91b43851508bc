// The file-system controls of dialogs that pick a file themselves: a combo box of drives (on
// this system the mounted file systems), a list of folders, a list of the files in a folder and
// a combo box of file-name filters, each driving the next when they are connected.
#pragma once

#include <functional>

#include <QComboBox>
#include <QListWidget>
#include <QString>
#include <QStringList>

class QLabel;
class TFileListBox;
class TDirectoryListBox;

// Files of a folder that match a mask ("*.csv", several separated by ';'; "*.*" is every file).
class TFileListBox : public QListWidget {
public:
    explicit TFileListBox(QWidget *parent = nullptr);

    const QString &Directory() const { return directory_; }
    void SetDirectory(const QString &directory);
    const QString &Mask() const { return mask_; }
    void SetMask(const QString &mask);
    // The chosen file with its folder, empty when none is chosen.
    QString FileName() const;
    // Chooses the file of that name in the list (its folder becomes the list's).
    void SetFileName(const QString &path);
    // Reads the folder again.
    void Update();

    std::function<void(TFileListBox *sender)> OnChange;

private:
    QString directory_;
    QString mask_ = QStringLiteral("*.*");
};

// A folder and the way to it: every folder from the root down to it, then its subfolders. Going
// into one (double click or Enter) makes it the folder.
class TDirectoryListBox : public QListWidget {
public:
    explicit TDirectoryListBox(QWidget *parent = nullptr);

    const QString &Directory() const { return directory_; }
    // A folder that does not exist is refused (the old one stays).
    void SetDirectory(const QString &directory);
    // The label that shows the folder, and the file list that follows it.
    void SetDirLabel(QLabel *label);
    void SetFileList(TFileListBox *list);

    std::function<void(TDirectoryListBox *sender)> OnChange;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void Fill();
    void OpenItem(QListWidgetItem *item);

    QString directory_;
    QLabel *dirLabel_ = nullptr;
    TFileListBox *fileList_ = nullptr;
};

// The places folders hang from: the mounted file systems that hold files, the root first.
class TDriveComboBox : public QComboBox {
public:
    explicit TDriveComboBox(QWidget *parent = nullptr);

    QString Drive() const { return currentText(); }
    // The drive that holds Path becomes the chosen one (without moving the folder list).
    void SelectDriveOf(const QString &path);
    void SetDirList(TDirectoryListBox *list);

private:
    TDirectoryListBox *dirList_ = nullptr;
};

// A choice of file-name filters from the system's filter text ("All files (*.*)|*.*|...").
class TFilterComboBox : public QComboBox {
public:
    explicit TFilterComboBox(QWidget *parent = nullptr);

    const QString &Filter() const { return filter_; }
    void SetFilter(const QString &filter);
    // The masks of the chosen entry.
    QString Mask() const;
    void SetFileList(TFileListBox *list);

private:
    QString filter_;
    QStringList masks_;
    TFileListBox *fileList_ = nullptr;
};
