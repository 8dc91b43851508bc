// The table information window: an open table's data dictionary (block size, record lengths,
// encryption, and grids of its fields, indexes and files), with the table report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QDialog>

class QLabel;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QWidget;
class TskTable;

namespace Ui {
class TFrmQVATableInfo;
}

class TFrmQVATableInfo : public QDialog {
    Q_OBJECT

public:
    explicit TFrmQVATableInfo(QWidget *owner = nullptr);
    ~TFrmQVATableInfo() override;

    // Shows the dictionary of Table, which must be open. Path is the display path of the table
    // (\"protocol"\server\alias\table).
    void FillTableInfo(TskTable *table, const std::string &path);
    // The keys of the table report (Protocol is the protocol number of the tree), and the tree's
    // session of the server, whose login the report's connection logs in with.
    void SetReportKeys(std::uint8_t protocol, const std::string &server, const std::string &alias,
                       const std::string &table, const std::string &sessionName);
    void BitBtnTableReportClick();

    // "True" or "False"; "I" for a case-insensitive index, "S" otherwise.
    static const char *BoolText(bool value);
    static const char *CaseText(bool caseInsensitive);
    // The text of a grid's cell as the window's grids number them: row 0 is the fixed title row.
    static QString Cell(const QTableWidget *grid, int col, int row);

    QLabel *StaticTextTblDef() const;
    QLabel *LabelBlockSize() const;
    QLabel *LabelLogicalRecLength() const;
    QLabel *LabelEncryptedData() const;
    QLabel *LabelPhysicalRecLength() const;
    QLabel *LabelVersion() const;
    QTabWidget *PageControl1() const;
    QWidget *TabSheetFields() const;
    QWidget *TabSheetIndexes() const;
    QWidget *TabSheetFiles() const;
    QTableWidget *StringGridFields() const;
    QTableWidget *StringGridIndexes() const;
    QTableWidget *StringGridFiles() const;
    QPushButton *BitBtnDone() const;
    QPushButton *BitBtnTableReport() const;
    // The sheet is listed among the window's pages.
    bool SheetVisible(QWidget *sheet) const;

    std::uint8_t ReportProtocol() const { return protocol_; }
    const std::string &ReportServer() const { return server_; }
    const std::string &ReportAlias() const { return alias_; }
    const std::string &ReportTable() const { return table_; }

protected:
    // Escape closes the window as Done does.
    void reject() override;

private:
    void FormCreate();
    // Sets the cells of Row (0: the title row) and widens every column narrower than its text
    // in that row.
    void SetRow(QTableWidget *grid, int row, const QStringList &cells);
    void SetSheetVisible(QWidget *sheet, bool visible);
    // The width Grid needs to show every column without scrolling.
    static int ContentWidth(const QTableWidget *grid);
    // Widens the window, within its screen, so that Grid can be ContentWidth wide.
    void WidenToShow(QTableWidget *grid, int contentWidth);

    std::unique_ptr<Ui::TFrmQVATableInfo> ui_;
    std::uint8_t protocol_ = 0;
    std::string server_;
    std::string alias_;
    std::string table_;
    std::string sessionName_;
};
