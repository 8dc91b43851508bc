// String tables: "STR0" resources of the program read through TskStringResource, and the
// reader's own table SKSRMGR_STRINGS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "skllbase.h"
#include "vcl/SysUtils.h"
#include "win/Resources.h"

// One opened string table.
//
// Resource layout ("STR0"), all numbers unsigned 32-bit little-endian:
//   0            4            signature "STR0"
//   4            4            Count
//   8            12 x Count   index {Id, Offset, Length}, ascending Id; Offset from the start of
//                             the resource, Length in UTF-16 units
//   8 + 12 x Count            the texts, UTF-16LE, back to back, no terminators
//
// The table is checked once when it is opened, so a lookup never reads outside the resource.
class TskStringResource {
public:
    TskStringResource(HINSTANCE instance, std::string_view resourceName);
    ~TskStringResource();
    TskStringResource(const TskStringResource &) = delete;
    TskStringResource &operator=(const TskStringResource &) = delete;

    // Closes the open table, then opens the named one (nothing when the name is empty).
    void SwitchTable(HINSTANCE instance, std::string_view resourceName);
    void CloseTable();

    // The text of Id in the ANSI code page; empty when the table lacks it (unless ReportError).
    std::string GetString(std::int32_t id) const;
    // The text of Id into Buffer of BufSize bytes, cut to whole characters and NUL-terminated;
    // returns Buffer. Nothing is written when Buffer is nil or BufSize is 0.
    char *GetStringZ(std::int32_t id, char *buffer, std::size_t bufSize) const;

    // True: an id that the table lacks raises EskStringResourceError instead of giving "".
    bool ReportError() const { return reportError_; }
    void SetReportError(bool value) { reportError_ = value; }

    // Number of strings, and the id of entry Index (0 <= Index < Count) in ascending order.
    std::uint32_t Count() const;
    std::uint32_t IdAt(std::uint32_t index) const;

private:
    [[noreturn]] static void raiseReaderError(std::int32_t id,
                                              std::initializer_list<FormatArg> args);
    const std::uint8_t *lockTable() const;
    void unlockTable() const;
    // Index entry of Id in the locked table; nil when absent.
    const std::uint8_t *findEntry(std::int32_t id) const;
    std::u16string textOf(const std::uint8_t *entry) const;
    // The UTF-16 text of Id; found is false when the table lacks it (and Report is false).
    std::u16string wideText(std::int32_t id, bool report, bool &found) const;

    bool reportError_ = false;
    std::unique_ptr<TResourceData> resData_;      // nil when no table is open
    mutable const std::uint8_t *table_ = nullptr; // set while a lookup is under way
    std::uint32_t count_ = 0;
    mutable TskPadlock lock_;
};

// The reader's own texts (1 to 6); nil before skInit and after skFinish.
extern TskStringResource *SKSRMGR_STRINGS;

// Unit start-up helpers: open the program's table of the given resource name into a unit
// variable, and free it again (the variable becomes nil).
void skOpenStringTable(TskStringResource *&table, std::string_view resourceName);
void skCloseStringTable(TskStringResource *&table);

// Adds the string tables compiled into the program to HInstance() (done once; later calls do
// nothing).
void skRegisterStringTableResources();
