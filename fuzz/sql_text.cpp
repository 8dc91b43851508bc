// Sends arbitrary bytes to the server as the text of an SQL statement (SQLExecDirect, up to the
// first NUL) over a database with a table of several field types. The statement must be
// refused with one of the codes a statement may end with, or run within twice its time-out into
// a result that reads to its end; whatever it is, the table keeps every record unchanged, and
// the statements' memory goes back to the budget.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "fuzz_server_root.h"
#include "skmsgcat.h"
#include "store/sql.h"

using namespace sk2server;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The statement's own time-out; a fuzzed statement may compute for as long as it is allowed.
constexpr std::int32_t kStatementTimeoutMs = 300;

struct World {
    std::unique_ptr<FuzzServer> server;
    std::uint32_t database = 0;
    std::uint32_t cursor = 0; // on the table, to see that nothing changed
    Bytes records;            // the table's records, one after the other, as first read
};

// Every record Cursor delivers from its start, back to back; Count receives how many.
Bytes ReadAll(World &w, std::uint32_t cursor, std::uint32_t recordLength, std::size_t limit,
              std::size_t &count)
{
    if (w.server->Call(sknmCursorSetToBegin, FuzzU32(cursor)).errorCode != 0)
        std::abort();
    Bytes body;
    EncodeRequest(TskRecordReadRequest{cursor, recordLength, 0, 0}, body);
    Bytes all;
    for (count = 0; count <= limit; ++count) {
        Reply answer = w.server->Call(sknmRecordGetNext, body);
        if (answer.errorCode == kAtEnd)
            return all;
        if (answer.errorCode != 0 || answer.body.size() != recordLength)
            std::abort();
        all.insert(all.end(), answer.body.begin(), answer.body.end());
    }
    std::abort(); // more records than were ever made
}

World &TheWorld()
{
    static World *world = [] {
        auto *w = new World;
        EngineOptions options;
        options.sqlMemory.total = 96u << 20;
        options.sqlMemory.perConnection = 64u << 20;
        w->server = std::make_unique<FuzzServer>("sql", options);

        TskDataDictionary d(4096);
        d.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        d.AddField("Name", "", sktShortString, 20, 0, false, nullptr);
        d.AddField("Age", "", sktInt16, 0, 0, false, nullptr);
        d.AddField("Score", "", sktDouble, 0, 0, false, nullptr);
        d.AddField("Born", "", sktSysToolsDate, 0, 0, false, nullptr);
        d.AddField("Note", "", sktBLOBMemo, 0, 0, false, nullptr);
        d.AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, true);
        w->cursor = w->server->OpenNewTable("People", d, &w->database);
        TskNoBody none;
        const char *names[] = {"alice", "Bob", "carol", "D\xE9sir\xE9", "eve", ""};
        for (int n = 0; n < 6; ++n) {
            Bytes r(d.RecordLength());
            d.InitRecord(r.data());
            Bytes name(d.FieldLength(1), 0);
            name[0] = static_cast<std::uint8_t>(std::strlen(names[n]));
            std::memcpy(name.data() + 1, names[n], name[0]);
            d.SetRecordField(1, r.data(), name.data());
            const std::int16_t age = static_cast<std::int16_t>(20 + 7 * n);
            if (n != 3)
                d.SetRecordField(2, r.data(), &age);
            const double score = 1.5 * n - 2;
            d.SetRecordField(3, r.data(), &score);
            if (!w->server->Ask(sknmRecordInsert, TskRecordInsertRequest{w->cursor, 0, 0, r}, none))
                std::abort();
        }
        std::size_t count = 0;
        w->records = ReadAll(*w, w->cursor, d.RecordLength(), 6, count);
        if (count != 6)
            std::abort();
        static World *forExit = w;
        std::atexit([] { forExit->server.reset(); });
        return w;
    }();
    return *world;
}

// The codes a statement may be refused or stopped with.
bool IsStatementCode(TskResult code)
{
    switch (code) {
    case kSqlInvalidStatement:
    case kSqlInvalidParameter:
    case kSqlSyntaxError:
    case kSqlUnknownTable:
    case kSqlUnknownColumn:
    case kSqlOnlySelect:
    case kSqlNoInsert:
    case kSqlNoUpdate:
    case kSqlNoDelete:
    case kSqlNoDefinition:
    case kSqlNoTransaction:
    case kSqlMultipleStatements:
    case kSqlResultTooLarge:
    case kSqlTimedOut:
    case kOutOfMemory:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    World &w = TheWorld();
    const std::size_t end = std::find(data, data + size, 0) - data;
    const std::string text(reinterpret_cast<const char *>(data), end);
    Bytes body;
    if (EncodeRequest(TskSQLExecDirectRequest{w.database, kStatementTimeoutMs, 0, text}, body) != 0)
        std::abort();
    const auto started = std::chrono::steady_clock::now();
    Reply reply = w.server->Call(sknmSQLExecDirect, body, 60000);
    if (std::chrono::steady_clock::now() - started >
        std::chrono::milliseconds(2 * kStatementTimeoutMs + 2000))
        std::abort(); // the time-out did not hold
    if (reply.errorCode != 0) {
        if (!IsStatementCode(reply.errorCode))
            std::abort();
    } else {
        TskCursorOpenReply opened;
        if (DecodeReply(reply.body, opened) != 0 || opened.CursorID == 0)
            std::abort();
        Reply count = w.server->Call(sknmTableGetRecordCount, FuzzU32(opened.CursorID));
        TskValueReply rows;
        if (count.errorCode != 0 || DecodeReply(count.body, rows) != 0)
            std::abort();
        // The result reads to its end, record by record, as many as it counts.
        TskDataDictionary dict(4096);
        std::size_t used = 0;
        dict.ReadFromStream(opened.Dictionary, used);
        std::size_t read = 0;
        ReadAll(w, opened.CursorID, dict.RecordLength(), rows.Value, read);
        if (read != rows.Value)
            std::abort();
        if (w.server->Call(sknmCursorClose, FuzzU32(opened.CursorID)).errorCode != 0)
            std::abort();
    }
    // Nothing of the table changed, and every statement's memory went back.
    std::size_t count = 0;
    if (ReadAll(w, w.cursor, static_cast<std::uint32_t>(w.records.size() / 6), 6, count) !=
        w.records)
        std::abort();
    if (w.server->Engine().Sql().Budget().Used() > (1u << 20))
        std::abort();
    return 0;
}
