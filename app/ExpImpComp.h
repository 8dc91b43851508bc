// The export file component: writes the records that its OnWrite event hands it, one at a time,
// to a text file in one of four layouts (comma-separated, tab-separated, name-and-value, one
// value per line). It does not know where the records come from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vcl/Classes.h"

enum TExpImpTypes : std::uint8_t { eitNone = 0, eitCSV = 1, eitTAB = 2, eitLDIF = 3, eitLIN = 4 };

class TExpImp;

using TExpImpNotifyEvent = std::function<void(TExpImp *sender)>;
// Fields: the record's items, to be filled; StopWriting True ends the file after this record.
using TExpImpWriteEvent =
    std::function<void(TExpImp *sender, TStringList &fields, bool &stopWriting)>;
using TExpImpReadEvent =
    std::function<void(TExpImp *sender, TStringList &fields, bool &stopReading)>;

// An item whose object is kExpImpSurround stands between surrounders in the comma-separated
// layout even when it need not: an empty value that is there, as opposed to a missing one.
constexpr std::intptr_t kExpImpSurround = 1;

class TExpImp : public TComponent {
public:
    explicit TExpImp(TComponent *owner);

    // Each setter refuses while WriteRecords runs (" is in progress !" after the name).
    const std::string &FilePath() const { return filePath_; }
    void SetFilePath(const std::string &value);
    TExpImpTypes FileType() const { return fileType_; }
    // A new type presets its separator and surrounder (comma-separated: "," and a double quote;
    // tab-separated: a tab; name-and-value: ":"). A value beyond eitLIN is refused.
    void SetFileType(TExpImpTypes value);
    std::uint16_t FieldCount() const { return fieldCount_; }
    void SetFieldCount(std::uint16_t value);
    char FieldSeparator() const { return fieldSeparator_; }
    void SetFieldSeparator(char value);
    char FieldSurrounder() const { return fieldSurrounder_; }
    void SetFieldSurrounder(char value);
    // Only kept: a caller that wants a header line supplies it as the first record.
    bool FieldNamesExists() const { return fieldNamesExists_; }
    void SetFieldNamesExists(bool value);
    std::string Version() const { return "1.0.1.0"; }
    bool InProgress() const { return inProgress_; }

    TExpImpNotifyEvent OnBeforeActive;
    TExpImpNotifyEvent OnAfterActive;
    // Declared for a reading side; nothing reads files through the component.
    TExpImpReadEvent OnRead;
    TExpImpWriteEvent OnWrite;

    // Writes the file: asks OnWrite for records until it says stop, each written in the
    // layout of FileType (an empty record writes nothing). AppendIfExists adds to the end of an
    // existing file; otherwise the file is created or emptied. Configuration errors leave the
    // file untouched; any other failure closes the file with what was written so far.
    void WriteRecords(bool appendIfExists);

protected:
    ~TExpImp() override;
    void Destroy() override;

private:
    class Output;

    void CheckNotActive() const;
    [[noreturn]] void Raise(const char *text) const;
    void WriteCSV(const TStringList &fields);
    void WriteTAB(const TStringList &fields);
    void WriteLDIF(const TStringList &fields);
    void WriteLIN(const TStringList &fields);

    std::unique_ptr<Output> outputFile_;
    bool inProgress_ = false;
    std::string filePath_;
    TExpImpTypes fileType_ = eitNone;
    std::uint16_t fieldCount_ = 0;
    char fieldSeparator_ = ',';
    char fieldSurrounder_ = '"';
    bool fieldNamesExists_ = false;
};
