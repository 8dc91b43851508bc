// Feeds request bodies straight into the server's dispatcher after a login, as database servers
// fuzz their protocol loop: each input is a connection that opens a session, the database and
// a table (with a record that holds a BLOB), then sends the input's requests. Every reply must
// be a code with an empty body or a success; when the connection goes every object it opened
// must be gone, and from time to time the database must check out whole, with no BLOB change
// left pending.
//
// Input: records of  control u8 | message u8 | length u16 | length bytes of body.
//   control bit 0: the body's first 4 bytes become the connection's cursor id
//           bit 1: ... its database id (at offset 4 when bit 0 is set too)
//           bit 2: ... its session id
//           bit 3: a whole record image of the table is appended to the body
//           bit 4: the BLOB number the connection was given last goes at offset 4 (8 bytes)
//           bit 5: the appended record names that BLOB in its BLOB field
//           bit 7: the message byte is the message id itself, not an index into the catalogue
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
#include "skmsgcat.h"
#include "store/integrity.h"

using namespace sk2server;

namespace {

struct World {
    std::string root;
    std::unique_ptr<ServerEngine> engine;
    std::unique_ptr<Dispatcher> dispatcher;
    std::vector<std::uint8_t> dictionary;
    std::vector<std::uint8_t> record;
    std::unique_ptr<TskDataDictionary> dict;
    std::uint32_t nextClient = 1;
    int runs = 0;
};

void RemoveRoot(World *world)
{
    std::error_code ec;
    std::filesystem::remove_all(world->root, ec);
}

World &TheWorld()
{
    static World *world = [] {
        auto *w = new World;
        w->engine = FuzzServerEngine("dispatch", w->root);
        w->dispatcher = std::make_unique<Dispatcher>(*w->engine);

        w->dict = std::make_unique<TskDataDictionary>(4096);
        TskDataDictionary &d = *w->dict;
        d.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        d.AddField("Name", "", sktShortString, 12, 0, false, nullptr);
        d.AddField("Age", "", sktInt16, 0, 0, false, nullptr);
        d.AddField("Note", "", sktBLOBMemo, 0, 0, false, nullptr);
        d.AddIndex("ById", "", 0, 1, std::vector<std::int32_t>{0}, {}, false, true, false);
        d.AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, true);
        d.AddIndex("ByAge", "", 0, 1, std::vector<std::int32_t>{2}, {}, true, false, false);
        d.WriteToStream(w->dictionary);
        w->record.resize(d.RecordLength());
        d.InitRecord(w->record.data());
        std::uint8_t name[13] = {3, 'a', 'b', 'c'};
        d.SetRecordField(1, w->record.data(), name);
        std::int16_t age = 42;
        d.SetRecordField(2, w->record.data(), &age);
        static World *forExit = w;
        std::atexit([] { RemoveRoot(forExit); });
        return w;
    }();
    return *world;
}

std::uint32_t U32(const std::vector<std::uint8_t> &b)
{
    return b.size() < 4 ? 0
                        : b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

class Connection {
public:
    explicit Connection(World &w) : w_(w)
    {
        client_.clientId = w.nextClient++;
        w.dispatcher->ConnectionOpened(client_);
    }
    ~Connection() { w_.dispatcher->ConnectionClosed(client_.clientId); }

    Reply Send(std::uint32_t msgId, const std::vector<std::uint8_t> &body)
    {
        // A time-out shorter than the wait margin: nothing may wait.
        Reply reply = w_.dispatcher->Handle(client_, IncomingRequest{msgId, 1, 100, body});
        if (reply.errorCode != 0 && !reply.body.empty())
            std::abort(); // a refusal carries no body
        if (msgId == sknmBlobCreate && reply.errorCode == 0) {
            if (reply.body.size() != 8)
                std::abort();
            blob.Words = {U32(reply.body), U32({reply.body.begin() + 4, reply.body.end()})};
        }
        return reply;
    }
    template <class Request> Reply Send(std::uint32_t msgId, const Request &request)
    {
        std::vector<std::uint8_t> body;
        if (EncodeRequest(request, body) != 0)
            std::abort();
        return Send(msgId, body);
    }

    // Session, database and table, as a client opens them.
    bool Open()
    {
        Reply r = Send(sknmSessionAdd, TskTimeoutRequest{1000});
        session = U32(r.body);
        Send(sknmSessionSetCurrent, TskSessionRequest{session});
        r = Send(sknmDatabaseOpenByAlias, TskDatabaseOpenByAliasRequest{"Main", 1, 1, 1000});
        database = U32(r.body);
        if (r.errorCode != 0)
            return false;
        r = Send(sknmTableOpen, TskTableOpenRequest{database, "T", "", 1, 1, 1, 1000});
        if (r.errorCode != 0) {
            // Deleted or renamed by an earlier input: build it again.
            Send(sknmTableBuild,
                 TskTableBuildRequest{database, true, "T", TskByteView(w_.dictionary)});
            r = Send(sknmTableOpen, TskTableOpenRequest{database, "T", "", 1, 1, 1, 1000});
        }
        cursor = U32(r.body);
        if (r.errorCode != 0)
            return false;
        // Keep the table small from one input to the next.
        if (++w_.runs % 200 == 0)
            Send(sknmTableEmpty, TskTableEmptyRequest{database, cursor, "T"});
        Send(sknmRecordInsert, TskRecordInsertRequest{cursor, 0, 0, TskByteView(w_.record)});
        // A record holding a BLOB of a few bytes.
        if (Send(sknmBlobCreate, TskCursorRequest{cursor}).errorCode != 0)
            return false;
        const std::uint8_t text[] = "a short note";
        Send(sknmBlobWrite, TskBlobWriteRequest{cursor, blob, 0, TskByteView(text)});
        Send(sknmRecordInsert,
             TskRecordInsertRequest{cursor, 0, 0, TskByteView(RecordWithBlob(w_.record))});
        return true;
    }

    // The record image with this connection's last BLOB number in its BLOB field.
    std::vector<std::uint8_t> RecordWithBlob(std::vector<std::uint8_t> record) const
    {
        std::uint8_t number[8];
        for (int i = 0; i < 8; ++i)
            number[i] = static_cast<std::uint8_t>(blob.Words[i / 4] >> (8 * (i % 4)));
        w_.dict->SetRecordField(3, record.data(), number);
        return record;
    }

    std::uint32_t session = 0, database = 0, cursor = 0;
    TskBlobNumber blob;

private:
    World &w_;
    ClientInfo client_;
};

void Put32(std::vector<std::uint8_t> &body, std::size_t at, std::uint32_t value)
{
    if (body.size() < at + 4)
        body.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        body[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    World &w = TheWorld();
    {
        Connection conn(w);
        if (!conn.Open())
            std::abort();
        const auto ids = CatalogueMessageIDs();
        std::size_t at = 0;
        for (int sent = 0; sent < 64 && at + 4 <= size; ++sent) {
            const std::uint8_t control = data[at];
            const std::uint8_t selector = data[at + 1];
            std::size_t length = data[at + 2] | data[at + 3] << 8;
            at += 4;
            length = std::min(length, size - at);
            std::vector<std::uint8_t> body(data + at, data + at + length);
            at += length;
            const std::uint32_t msgId = (control & 0x80) ? selector : ids[selector % ids.size()];
            if (control & 1)
                Put32(body, 0, conn.cursor);
            if (control & 2)
                Put32(body, (control & 1) ? 4 : 0, conn.database);
            if (control & 4)
                Put32(body, 0, conn.session);
            if (control & 0x10) {
                Put32(body, 4, conn.blob.Words[0]);
                Put32(body, 8, conn.blob.Words[1]);
            }
            if (control & 8) {
                const auto record = (control & 0x20) ? conn.RecordWithBlob(w.record) : w.record;
                body.insert(body.end(), record.begin(), record.end());
            }
            conn.Send(msgId, body);
        }
    }
    // The connection is gone, and everything it had open with it.
    if (w.engine->OpenCursorCount() != 0 || w.engine->OpenDatabaseCount() != 0 ||
        w.dispatcher->ConnectionCount() != 0)
        std::abort();
    // The file whole: every record's BLOBs its own and complete, nothing left pending.
    if (w.runs % 50 == 0) {
        OwnerId owner = w.engine->Connect();
        std::uint32_t id = 0;
        if (w.engine->DatabaseOpenByAlias(owner, "Main", 0, 1, id) != 0)
            std::abort();
        IntegrityReport report;
        if (CheckDatabaseIntegrity(*w.engine->FindDatabase(owner, id), report) != 0 ||
            !report.Ok() || report.pendingBlobVersions != 0)
            std::abort();
        w.engine->Disconnect(owner);
    }
    return 0;
}
