// Walking an index from a position: one statement stepping through the rows in index order,
// within a cursor's key bounds, handing each row to a visitor until it takes one or pauses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "store/storage.h"

namespace sk2server {

// A stretch of an index's encoded keys: Lower (inclusive) to Upper (exclusive), either side
// open when absent.
struct KeyBounds {
    std::optional<std::string> lower;
    std::optional<std::string> upper;

    bool Unbounded() const { return !lower && !upper; }
    // No key at all lies inside.
    bool Empty() const { return lower && upper && *lower >= *upper; }
    bool Contains(const std::string &key) const
    {
        return (!lower || key >= *lower) && (!upper || key < *upper);
    }
    // The keys inside both.
    KeyBounds Within(const KeyBounds &other) const;
    // The keys that begin with Prefix.
    static KeyBounds Prefix(const std::string &prefix);
};

enum class ScanStep {
    Skip, // go on to the next row
    Take, // stop here: this is the row
    Pause // stop here without taking it (the visitor's time is up)
};

// Sees each row: its record number, record image (of the table's record length) and encoded
// key (empty for index 0). The spans are valid only during the call.
using ScanVisitor = std::function<ScanStep(std::int64_t recno, std::span<const std::uint8_t> record,
                                           std::span<const std::uint8_t> key)>;

// What the scan ended on.
struct ScanEnd {
    ScanStep step = ScanStep::Skip; // Skip: the rows ran out
    Row row;                        // the row taken or paused on
    bool within = false;            // Pause: the row's judgement was cut short, not made
};

// Visits the rows of index IndexNo after (Next) or before (Prior) the position (Key, RecNo),
// from the very start or end when FromEnd is set, that lie within Bounds (index 0, the record
// number order, has no keys: its bounds must be open). A stored record of the wrong length gives
// kCorruptFile.
TskResult ScanIndex(Database &db, const TableInfo &table, std::int32_t indexNo,
                    SeekDirection direction, bool fromEnd, const std::string &key,
                    std::int64_t recno, const KeyBounds &bounds, const ScanVisitor &visit,
                    ScanEnd &end);

// The number of rows of index IndexNo whose keys lie within Bounds, counted by the index alone
// (index 0 has no keys: its bounds must be open).
TskResult CountIndexRows(Database &db, const TableInfo &table, std::int32_t indexNo,
                         const KeyBounds &bounds, std::int64_t &count);

} // namespace sk2server
