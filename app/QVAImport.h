// Import of delimited text: the dialog that picks a file and its format, and the import itself,
// which reads the file into a table inside one transaction of the table's database, so that
// either every record is stored or none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QDialog>

#include "vcl/SysUtils.h"

class TskTable;

namespace Ui {
class TFrmQVAImport;
}

// A line of the file that the table cannot take, or that is not delimited text: the message
// names the line (and the field where one is at fault).
class EImportError : public Exception {
public:
    EImportError(std::int64_t line, const std::string &message);
    std::int64_t Line() const { return line_; }

private:
    std::int64_t line_;
};

// The file was read and sent whole, but the answer to the commit never came: the records may
// be stored or not, and the message says to check the table before importing again.
class EImportOutcomeUnknown : public Exception {
public:
    explicit EImportOutcomeUnknown(const std::string &reason);
};

struct TImportSettings {
    char Separator = ',';
    char Surrounder = '"';
    // The first record names the fields; otherwise the records hold the table's fields in the
    // table's order.
    bool FieldNamesFirst = true;
};

// Bytes read of the file's size; False cancels the import.
using TImportProgress = std::function<bool(std::int64_t done, std::int64_t total)>;

// What an import stored. Short lines held fewer values than there are fields: their records
// were stored with the other fields left empty (null), as a new record has them.
struct TImportSummary {
    std::int64_t Stored = 0;
    std::int64_t ShortLines = 0;
    std::int64_t FirstShortLine = 0; // 0: none
};

// The message that closes an import that had something to say (empty when it had not): the
// short lines, how many and where the first is.
std::string ImportClosingMessage(const TImportSummary &summary);

// Reads FileName (a name in the system's encoding) into Table: every record or none, in one
// transaction of the table's database (a pending edit of the table is posted first). The file
// is read as UTF-8 when TextIsUtf8 says so, else in the code page; a text the code page lacks
// is refused with its line and field. Returns the number of records stored. A cancelled import
// raises the silent abort; every failure rolls the transaction back, except a commit whose
// answer never came: EImportOutcomeUnknown, nothing rolled back. Summary, when given, receives
// what was stored.
std::int64_t ImportDelimitedText(TskTable &table, const std::string &fileName,
                                 const TImportSettings &settings,
                                 const TImportProgress &progress = {},
                                 TImportSummary *summary = nullptr);

class TFrmQVAImport : public QDialog {
    Q_OBJECT

public:
    explicit TFrmQVAImport(QWidget *owner = nullptr);
    ~TFrmQVAImport() override;

    TskTable *TargetTable() const { return targetTable_; }
    void SetTargetTable(TskTable *table) { targetTable_ = table; }

    Ui::TFrmQVAImport &Form() const { return *ui_; }

    void BitBtnOkClick();
    void BitBtnSeparatorTabClick();
    void BitBtnSurrounderClick();
    // OK only for a chosen file and a separator and a surrounder of one character each, not the
    // same one.
    void UpdateOk();
    bool Importing() const { return importing_; }

public slots:
    // While the import runs, Cancel (and Esc, and closing) cancels it.
    void reject() override;

private:
    std::unique_ptr<Ui::TFrmQVAImport> ui_;
    TskTable *targetTable_ = nullptr;
    bool importing_ = false;
    bool cancelled_ = false;
};
