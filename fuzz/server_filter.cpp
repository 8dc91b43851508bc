// Sends arbitrary bytes to the server as the body of a filter request (the cursor id replaced by
// a real one) over a table of every comparable field type, then reads the table through the
// filter both ways and through the Locate filter. The request must be refused with a code or
// accepted; once accepted, the server must deliver exactly the records the client's evaluator
// accepts, at once (a time-out is a failure), and the cursor must go on serving.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "fuzz_server_root.h"
#include "skfltexp.h"
#include "skmsgcat.h"

using namespace sk2server;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct World {
    std::unique_ptr<FuzzServer> server;
    std::unique_ptr<TskDataDictionary> dict;
    std::vector<Bytes> records;
    std::uint32_t cursor = 0;
};

World &TheWorld()
{
    static World *world = [] {
        auto *w = new World;
        w->server = std::make_unique<FuzzServer>("filter");

        w->dict = std::make_unique<TskDataDictionary>(4096);
        TskDataDictionary &d = *w->dict;
        struct F {
            const char *name;
            TskFieldType type;
            std::uint32_t units;
        };
        // The fields of the end-to-end tests' expression table (its seeds name them), and two
        // more types.
        const F fields[] = {
            {"Name", sktNullString, 16},   {"Code", sktShortString, 8},
            {"Wide", sktWideString, 12},   {"Initial", sktChar, 0},
            {"Age", sktInt16, 0},          {"Count", sktInt32, 0},
            {"Big", sktWord32, 0},         {"Small", sktByte, 0},
            {"Price", sktCurrency, 0},     {"Ratio", sktDouble, 0},
            {"Active", sktBoolean, 0},     {"Born", sktSysToolsDate, 0},
            {"Alarm", sktSysToolsTime, 0}, {"Stamp", sktDateTime, 0},
            {"Ext", sktExtended, 0},       {"Raw", sktByteArray, 3},
        };
        for (const F &f : fields)
            d.AddField(f.name, "", f.type, f.units, 0, false, nullptr);
        d.AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{0}, {}, true, true, true);
        // Records: all null, then values from patterns, so that comparisons go every way.
        for (int n = 0; n < 6; ++n) {
            Bytes r(d.RecordLength());
            d.InitRecord(r.data());
            for (std::int32_t i = 0; n > 0 && i < d.FieldCount(); ++i) {
                if ((n + i) % 5 == 0)
                    continue; // left null
                Bytes v(d.FieldLength(i));
                for (std::size_t k = 0; k < v.size(); ++k)
                    v[k] = static_cast<std::uint8_t>(0x30 + (n * 7 + i + k) % 60);
                d.SetRecordField(i, r.data(), v.data());
            }
            w->records.push_back(r);
        }
        w->cursor = w->server->OpenNewTable("Kinds", d);
        TskNoBody none;
        for (const Bytes &r : w->records)
            if (!w->server->Ask(sknmRecordInsert, TskRecordInsertRequest{w->cursor, 0, 0, r}, none))
                std::abort();
        static World *forExit = w;
        std::atexit([] { forExit->server.reset(); });
        return w;
    }();
    return *world;
}

// The record images the cursor delivers from its start (or end), in index order.
std::vector<Bytes> ReadAll(World &w, bool forward)
{
    std::vector<Bytes> seen;
    if (w.server->Call(forward ? sknmCursorSetToBegin : sknmCursorSetToEnd, FuzzU32(w.cursor))
            .errorCode != 0)
        std::abort();
    const TskRecordReadRequest read{w.cursor, w.dict->RecordLength(), 0, 0};
    Bytes body;
    EncodeRequest(read, body);
    // A filter's own time-out (a fuzzed one can be a millisecond or two) may cut a scan on a
    // busy machine; the same read asked again goes on where it stopped, so it is asked again,
    // a bounded number of times.
    constexpr int kFilterTimedOut = 15444;
    int retries = 0;
    while (seen.size() <= w.records.size()) {
        Reply answer = w.server->Call(forward ? sknmRecordGetNext : sknmRecordGetPrior, body);
        if (answer.errorCode == kFilterTimedOut && ++retries <= 1000)
            continue;
        if (answer.errorCode == 8706 || answer.errorCode == 8705)
            return seen;
        if (answer.errorCode != 0 || answer.body.size() != w.dict->RecordLength())
            std::abort();
        seen.push_back(answer.body);
    }
    std::abort(); // more records than the table holds
}

// The records the cursor must deliver under Body's expression: those the client's evaluator
// accepts. False when the body is no filter request at all.
bool Expected(World &w, const Bytes &body, std::vector<Bytes> &expected)
{
    TskCursorFilterRequest request;
    if (DecodeRequest(body, request) != 0)
        return false;
    TskFilterEvaluator local(request.Expression, w.dict.get());
    expected.clear();
    for (const Bytes &r : w.records)
        if (request.Expression.empty() || local.MatchesRecord(r.data(), r.size()))
            expected.push_back(r);
    return true;
}

void CheckDelivers(World &w, const std::vector<Bytes> &expected)
{
    for (bool forward : {true, false}) {
        std::vector<Bytes> seen = ReadAll(w, forward);
        if (seen.size() != expected.size())
            std::abort();
        for (const Bytes &r : seen)
            if (std::find(expected.begin(), expected.end(), r) == expected.end())
                std::abort();
    }
}

// A refusal is a code the message allows, without a body.
void CheckRefusal(const Reply &reply)
{
    if (reply.errorCode != 9986 && reply.errorCode != 10050 && reply.errorCode != 9990)
        std::abort();
    if (!reply.body.empty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    World &w = TheWorld();
    Bytes body(data, data + size);
    if (body.size() >= 4)
        std::memcpy(body.data(), FuzzU32(w.cursor).data(), 4);
    Bytes none = FuzzU32(w.cursor);
    const Bytes emptyBlock = {0, 0, 0, 0, 2, 0, 10, 0, 0, 0, 0, 0, 0, 0};
    none.insert(none.end(), emptyBlock.begin(), emptyBlock.end());

    std::vector<Bytes> expected;
    // As the client's filter, then as the Locate filter over none of the client's.
    const Reply set = w.server->Call(sknmCursorSetFilter, body);
    if (set.errorCode != 0) {
        CheckRefusal(set);
    } else {
        if (!Expected(w, body, expected))
            std::abort();
        CheckDelivers(w, expected);
        if (w.server->Call(sknmCursorSetFilter, none).errorCode != 0)
            std::abort();
    }
    const Reply over = w.server->Call(sknmCursorOverrideFilter, body);
    if (over.errorCode != 0) {
        CheckRefusal(over);
    } else {
        if (!Expected(w, body, expected))
            std::abort();
        CheckDelivers(w, expected);
        if (w.server->Call(sknmCursorRestoreFilter, FuzzU32(w.cursor)).errorCode != 0)
            std::abort();
    }
    // The cursor still serves every record.
    if (ReadAll(w, true).size() != w.records.size())
        std::abort();
    return 0;
}
