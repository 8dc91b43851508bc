// The database information window: how one alias of a server looks to a client (its path on the
// server, the flags of a database opened on it, its tables), with the database reports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QDialog>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class TComponent;
class TskDatabase;

namespace Ui {
class TFrmQVADatabaseInfo;
}

class TFrmQVADatabaseInfo : public QDialog {
    Q_OBJECT

public:
    explicit TFrmQVADatabaseInfo(QWidget *owner = nullptr);
    // FormDestroy: the window's database is closed and freed.
    ~TFrmQVADatabaseInfo() override;

    // Opens a database of the window's own on Alias inside the session SessionName (the tree's
    // server session) and shows what it finds. Server is the server node's text, Protocol the
    // protocol number of the tree. A database that cannot be opened raises.
    void FillDatabaseInfo(std::uint8_t protocol, const std::string &server,
                          const std::string &alias, const std::string &sessionName);

    // The two reports, each over a connection of its own; the one with every table asks first.
    void BitBtnDBReportClick();
    void BitBtnDBTableReportClick();

    TskDatabase *Database() const { return database_; }
    const std::string &Path() const { return path_; }
    QLabel *StaticTextDBDef() const;
    QLabel *StaticTextPath() const;
    QLabel *LabelVersion() const;
    QListWidget *ListBoxTables() const;
    QCheckBox *CheckBoxIsSQLBased() const;
    QCheckBox *CheckBoxInTransaction() const;
    QCheckBox *CheckBoxTemporary() const;
    QCheckBox *CheckBoxExclusive() const;
    QCheckBox *CheckBoxReadOnly() const;
    QCheckBox *CheckBoxIsOwned() const;
    QCheckBox *CheckBoxLoadActiveFailed() const;
    QPushButton *BitBtnDone() const;
    QPushButton *BitBtnDBReport() const;
    QPushButton *BitBtnDBTableReport() const;

protected:
    // Escape closes the window as Done does.
    void reject() override;

private:
    void FormCreate();

    std::unique_ptr<Ui::TFrmQVADatabaseInfo> ui_;
    // Owner of the window's database.
    TComponent *components_ = nullptr;
    std::uint8_t protocol_ = 0;
    std::string server_;
    std::string alias_;
    std::string path_;
    std::string sessionName_;
    TskDatabase *database_ = nullptr;
};
