// The whole server on loopback inside a private network namespace: discovery, login and the
// messages of sessions, databases, tables, cursors, records, locks and transactions through the
// client library's own transport; then what a hostile or broken client sends, over a raw socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "dispatch_test_support.h"
#include "server_main.h"
#include "skerry_units.h"
#include "sklllgcy.h"
#include "skunits.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using quvaro_test::WaitFor;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Default time-out handed to the client library for a login and for every request that does not
// pass its own.
constexpr std::int32_t kTimeout = 5000;

// Whole milliseconds on the steady clock since start, truncated; the lock tests compare it against
// a request's deadline.
std::int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Filled only by CaptureReply through the request's cookie; called stays false if the library
// never invoked the callback, which Call checks.
struct Capture {
    bool called = false;
    TskResult error = 0;
    std::int32_t msgId = 0;
    Bytes data;
};

void CaptureReply(std::int32_t msgId, TskResult error, const std::uint8_t *data, std::int32_t len,
                  void *cookie)
{
    // The cookie is always the Capture that Call passed to Request.
    auto *c = static_cast<Capture *>(cookie);
    c->called = true;
    c->msgId = msgId;
    c->error = error;
    // A null pointer or a length of zero or less becomes the empty range (nullptr, nullptr), so
    // data ends up empty and nothing is read.
    c->data.assign(data && len > 0 ? data : nullptr, data && len > 0 ? data + len : nullptr);
}

// The client library's transport, logged in to the server under test.
class TransportPort : public RequestPort {
public:
    // Targets TCP/IP and the server named Quay on loopback, the same name@address form that
    // discovery returns, and is marked started so that a login may follow.
    TransportPort() : client_(new TskLegacyTransport(nullptr))
    {
        client_->SetProtocol(ptTCPIP);
        client_->SetServerName("Quay@127.0.0.1");
        client_->SetState(sksStarted);
    }

    TskResult Login(const std::string &user, const std::string &password)
    {
        // The password travels as its ElfHash; on success the library stores the connection's
        // identifier in clientId_, which every later Call sends.
        return client_->ConnectAndAttach(user, ElfHash(password), kTimeout, clientId_);
    }

    // The reply arrives through CaptureReply. Besides returning it, Call checks that a reply came
    // at all, that the call's own result equals the reply's error, and that the reply echoes the
    // request's message identifier.
    Answer Call(std::uint32_t msgId, const Bytes &body, std::int32_t timeout = kTimeout) override
    {
        Capture reply;
        TskResult rc =
            client_->Request(0, clientId_, msgId, timeout, body.data(),
                             static_cast<std::int32_t>(body.size()), CaptureReply, &reply);
        EXPECT_TRUE(reply.called) << "no reply to " << MessageName(msgId);
        EXPECT_EQ(rc, reply.error);
        EXPECT_EQ(reply.msgId, static_cast<std::int32_t>(msgId));
        return Answer{reply.error, std::move(reply.data)};
    }

    TskLegacyTransport &Transport() { return *client_; }

private:
    TskComponentPtr<TskLegacyTransport> client_;
    // Stays zero until a login succeeds.
    std::uint32_t clientId_ = 0;
};

class ServerE2ETest : public DispatchFixture {
protected:
    // The server listens under the name Quay with two users and answers discovery, which the first
    // test needs.
    quvaro_test::TestServerOptions ServerOptions() override
    {
        quvaro_test::TestServerOptions o =
            Listening("Quay", {{"alice", "secret"}, {"bob", "hunter2"}});
        o.discovery = true;
        return o;
    }

    // A refused login only adds a failure: the port is still returned, so the caller goes on with
    // an unattached port.
    std::unique_ptr<TransportPort> LoggedIn(const std::string &user = "alice",
                                            const std::string &password = "secret")
    {
        auto port = std::make_unique<TransportPort>();
        EXPECT_EQ(port->Login(user, password), 0);
        return port;
    }

    // A SocketPort speaks the wire format directly, so tests can send hand-made blocks and watch
    // for the server hanging up.
    std::unique_ptr<SocketPort> RawLoggedIn()
    {
        auto port = std::make_unique<SocketPort>();
        EXPECT_TRUE(port->Connect());
        EXPECT_TRUE(port->Login("alice", "secret"));
        return port;
    }
};

TEST_F(ServerE2ETest, DiscoveryAndLoginRightWrongAndUnknown)
{
    TskComponentPtr<TskLegacyTransport> finder(new TskLegacyTransport(nullptr));
    finder->SetProtocol(ptTCPIP);
    std::vector<std::string> names;
    // Waits up to 500 for answers; exactly one server must answer, and rfind at position 0 checks
    // that its name begins with "Quay@".
    finder->GetServerNames(&names, 500);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("Quay@", 0), 0u) << names[0];

    struct Case {
        const char *user;
        const char *password;
        TskResult result;
    };
    // The user name is matched without regard to case, but the password is not: a wrong password,
    // an unknown user and an empty password all get the same refusal, 10036.
    const Case cases[] = {{"alice", "secret", 0},
                          {"ALICE", "secret", 0},
                          {"alice", "Secret", 10036},
                          {"mallory", "secret", 10036},
                          {"bob", "", 10036}};
    for (const Case &c : cases) {
        TransportPort port;
        EXPECT_EQ(port.Login(c.user, c.password), c.result) << c.user << "/" << c.password;
        if (c.result == 0) {
            // A logged-in connection can be served at once; this server answers that it is not
            // read-only with a single zero byte.
            EXPECT_EQ(Calls(port).Raw(sknmServerIsReadOnly, {}).body, Bytes{0});
        }
    }
    // Refused logins leave nothing behind in the dispatcher.
    EXPECT_TRUE(WaitFor([&] { return dispatcher_->ConnectionCount() == 0; }));
}

TEST_F(ServerE2ETest, AClientBrowsesAndEditsATable)
{
    auto port = LoggedIn();
    Calls calls(*port);
    Answer aliases = calls.Raw(sknmAliasGetList, {});
    ASSERT_EQ(aliases.error, 0);
    // The alias list always comes back as 252 bytes, with the first alias name starting after its
    // first byte.
    ASSERT_EQ(aliases.body.size(), 252u);
    EXPECT_EQ(std::string(aliases.body.begin() + 1, aliases.body.begin() + 5), "Main");

    std::uint32_t db = calls.SessionAndDatabase();
    ASSERT_EQ(calls.Build(db, "People", *people_), 0);
    OpenedTable t;
    // Index 4 orders by age, highest first, so Names lists ben (60), cid (40), ann (20), and
    // Names(t, false) walks the other way.
    ASSERT_EQ(calls.Open(db, "People", t, 4), 0); // ByAgeDesc
    EXPECT_EQ(t.dict->IndexName(4), "ByAgeDesc");
    for (auto [name, age] : {std::pair{"ann", 20}, {"ben", 60}, {"cid", 40}})
        ASSERT_EQ(
            calls.Insert(t, Person(*people_, 0, name, "Rome", static_cast<std::int16_t>(age))), 0);
    EXPECT_EQ(calls.Names(t), (std::vector<std::string>{"ben", "cid", "ann"}));
    EXPECT_EQ(calls.Names(t, false), (std::vector<std::string>{"ann", "cid", "ben"}));

    // Bookmark the middle record, change it, come back to it, delete it.
    ASSERT_EQ(calls.Simple(sknmCursorSetToBegin, t.cursor), 0);
    Bytes r;
    ASSERT_EQ(calls.Read(sknmRecordGetNext, t, r), 0);
    // The second read lands on cid and takes a write lock (lock mode 2), so the Modify below may
    // change it.
    ASSERT_EQ(calls.Read(sknmRecordGetNext, t, r, 2), 0);
    Bytes mark = calls.Bookmark(t);
    // Age 50 keeps cid in the middle (60 > 50 > 20), so the bookmark still names the middle record
    // after the change.
    ASSERT_EQ(calls.Modify(t, Person(*people_, IdOf(*people_, r), "cid", "Rome", 50)), 0);
    ASSERT_EQ(calls.Simple(sknmCursorSetToEnd, t.cursor), 0);
    ASSERT_EQ(calls.SetToBookmark(t, mark), 0);
    ASSERT_EQ(calls.Read(sknmRecordGet, t, r), 0);
    EXPECT_EQ(AgeOf(*people_, r), 50);
    ASSERT_EQ(calls.Raw(sknmRecordDelete, BodyOf(TskRecordDeleteRequest{t.cursor, 0})).error, 0);
    EXPECT_EQ(calls.Names(t), (std::vector<std::string>{"ben", "ann"}));

    // A batch of records travels in a request of several blocks, and back in a reply of
    // several blocks (a block carries at most 24544 bytes over TCP).
    const std::uint32_t rl = t.RecordLength();
    // n records fit within 65500 bytes, so the request needs three blocks of at most 24544 bytes
    // each (65500 / 24544 is about 2.7).
    const std::uint32_t n = 65500 / rl;
    Bytes batch;
    for (std::uint32_t i = 0; i < n; ++i) {
        Bytes one = Person(*people_, 0, "b" + std::to_string(i), "Oslo", 1);
        batch.insert(batch.end(), one.begin(), one.end());
    }
    Answer ins = calls.Raw(sknmRecordInsertBatch,
                           BodyOf(TskRecordInsertBatchRequest{t.cursor, rl, n, batch}), 60000);
    ASSERT_EQ(ins.error, 0);
    // The reply carries one 4-byte result per record, each zero for success.
    ASSERT_EQ(ins.body.size(), 4 * n);
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(U32At(ins.body, 4 * i), 0u) << i;
    // The batch plus ben and ann; cid was deleted.
    EXPECT_EQ(calls.Count(t), n + 2);
    OpenedTable byId;
    ASSERT_EQ(calls.Open(db, "People", byId, 1), 0);
    ASSERT_EQ(calls.Simple(sknmCursorSetToBegin, byId.cursor), 0);
    Answer got =
        calls.Raw(sknmRecordGetBatch, BodyOf(TskRecordGetBatchRequest{byId.cursor, rl, n}));
    ASSERT_EQ(got.error, 0);
    ASSERT_EQ(got.body.size(), 8 + n * rl);
    EXPECT_EQ(U32At(got.body, 0), n);
    // Index 1 puts ann and ben ahead of the batch, so the n records fetched stop two short of the
    // end: the last is b(n-3), not b(n-1).
    EXPECT_EQ(NameOf(*people_, Bytes(got.body.end() - rl, got.body.end())),
              "b" + std::to_string(n - 3));
    ExpectIntact();
}

TEST_F(ServerE2ETest, TwoClientsShareLocksAndTransactions)
{
    auto pa = LoggedIn();
    auto pb = LoggedIn("bob", "hunter2");
    Calls a(*pa), b(*pb);
    std::uint32_t dba = a.SessionAndDatabase();
    std::uint32_t dbb = b.SessionAndDatabase();
    ASSERT_EQ(a.Build(dba, "People", *people_), 0);
    OpenedTable ta, tb;
    ASSERT_EQ(a.Open(dba, "People", ta), 0);
    ASSERT_EQ(b.Open(dbb, "People", tb), 0);
    ASSERT_EQ(a.Insert(ta, Person(*people_, 0, "one", "x", 1)), 0);

    // A locks the record for writing; B's lock gives up before B's own deadline.
    Bytes r;
    // Lock mode 2 gives A a write lock on the one record; B's plain GetNext below still reads it.
    ASSERT_EQ(a.Read(sknmRecordGet, ta, r, 2), 0);
    ASSERT_EQ(b.Read(sknmRecordGetNext, tb, r), 0);
    auto start = Clock::now();
    // B's own time-out of 1000 ends its lock attempt with kRecordLocked, well before 1500 ms have
    // passed.
    EXPECT_EQ(b.Read(sknmRecordGet, tb, r, 2, 1000), kRecordLocked);
    EXPECT_LT(MsSince(start), 1500);
    ASSERT_EQ(a.Modify(ta, Person(*people_, 1, "uno", "x", 1)), 0); // and releases
    // A's Modify has released the lock, so B gets it at once and sees the new name.
    ASSERT_EQ(b.Read(sknmRecordGet, tb, r, 2, 1000), 0);
    EXPECT_EQ(NameOf(*people_, r), "uno");
    ASSERT_EQ(
        b.Raw(sknmRecordReleaseLock, BodyOf(TskRecordReleaseLockRequest{tb.cursor, true})).error,
        0);

    // A's rolled-back insert never shows to B; its committed one does.
    ASSERT_EQ(a.Transaction(dba, true), 0);
    ASSERT_EQ(a.Insert(ta, Person(*people_, 0, "two", "x", 2)), 0);
    ASSERT_EQ(a.Transaction(dba, false, false), 0);
    ASSERT_EQ(a.Transaction(dba, true), 0);
    ASSERT_EQ(a.Insert(ta, Person(*people_, 0, "three", "x", 3)), 0);
    // Until A commits, B sees only the record committed earlier.
    EXPECT_EQ(b.Names(tb), (std::vector<std::string>{"uno"}));
    ASSERT_EQ(a.Transaction(dba, false, true), 0);
    EXPECT_EQ(b.Names(tb), (std::vector<std::string>{"uno", "three"}));

    // An identifier of A's is no good on B's connection.
    EXPECT_EQ(b.Simple(sknmCursorSetToBegin, ta.cursor), kInvalidHandle);
    EXPECT_EQ(b.Raw(sknmDatabaseClose, BodyOf(TskDatabaseRequest{dba})).error, kInvalidHandle);
    // A sees uno and three; the rolled-back insert is gone.
    EXPECT_EQ(a.Count(ta), 2u);
}

TEST_F(ServerE2ETest, ADroppedConnectionReleasesWhatItHeld)
{
    auto other = LoggedIn();
    Calls b(*other);
    std::uint32_t dbb = b.SessionAndDatabase();
    ASSERT_EQ(b.Build(dbb, "People", *people_), 0);
    OpenedTable tb;
    ASSERT_EQ(b.Open(dbb, "People", tb), 0);
    ASSERT_EQ(b.Insert(tb, Person(*people_, 0, "held", "x", 1)), 0);

    {
        auto raw = RawLoggedIn();
        Calls a(*raw);
        std::uint32_t dba = a.SessionAndDatabase();
        OpenedTable ta;
        ASSERT_EQ(a.Open(dba, "People", ta, 0, "", 1, 1), 0);
        Bytes r;
        ASSERT_EQ(a.Read(sknmRecordGetNext, ta, r, 2), 0); // a write lock
        ASSERT_EQ(a.Transaction(dba, true), 0);            // the file's write lock
        ASSERT_EQ(a.Insert(ta, Person(*people_, 0, "pending", "x", 2)), 0);
        // One cursor is B's and one is the raw client's.
        EXPECT_EQ(engine_->OpenCursorCount(), 2u);
        // The socket closes here, with no goodbye.
    }
    // Closing the socket makes the server drop the raw client's cursor, leaving only B's.
    EXPECT_TRUE(WaitFor([&] { return engine_->OpenCursorCount() == 1; }));
    Bytes r;
    ASSERT_EQ(b.Simple(sknmCursorSetToBegin, tb.cursor), 0);
    auto start = Clock::now();
    // B's write lock on the record the raw client had locked must come well within 1000 ms, which
    // shows it was freed and not merely timed out.
    ASSERT_EQ(b.Read(sknmRecordGetNext, tb, r, 2, 2000), 0);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(b.Insert(tb, Person(*people_, 0, "after", "x", 3)), 0);
    // The raw client's pending insert was rolled back with its transaction; only B's records
    // remain.
    EXPECT_EQ(b.Names(tb), (std::vector<std::string>{"held", "after"}));
    ExpectIntact();
}

TEST_F(ServerE2ETest, HostileRequestsGetARefusalOrAHangUpAndTheServerCarriesOn)
{
    auto good = LoggedIn();
    Calls g(*good);
    std::uint32_t db = g.SessionAndDatabase();
    ASSERT_EQ(g.Build(db, "People", *people_), 0);
    OpenedTable t;
    ASSERT_EQ(g.Open(db, "People", t), 0);

    // Refused with a code, the connection kept.
    {
        auto raw = RawLoggedIn();
        struct Case {
            const char *what;
            std::uint32_t msg;
            Bytes body;
            TskResult error;
        };
        Bytes truncated = BodyOf(TskTableOpenRequest{db, "People", "", 0, 1, 1, 0});
        // Cut to 40 bytes, the open request no longer holds all its fields.
        truncated.resize(40);
        // Each case is a single request on a logged-in raw connection; each must get its code with
        // an empty body, and the connection must stay open afterwards.
        const Case cases[] = {
            {"another connection's cursor", sknmRecordGetNext,
             BodyOf(TskRecordReadRequest{t.cursor, t.RecordLength(), 0, 0}), kInvalidHandle},
            {"another connection's database", sknmTableOpen,
             BodyOf(TskTableOpenRequest{db, "People", "", 0, 1, 1, 0}), kInvalidHandle},
            {"truncated", sknmTableOpen, truncated, kInvalidParameter},
            {"garbage", sknmTransactionStart, Bytes(300, 0xFF), kInvalidParameter},
            {"unknown message", 0xDEAD, Bytes(10, 1), kNotSupported},
        };
        for (const Case &c : cases) {
            Answer a = raw->Call(c.msg, c.body);
            EXPECT_EQ(a.error, c.error) << c.what;
            EXPECT_TRUE(a.body.empty()) << c.what;
        }
        EXPECT_FALSE(raw->closed);
    }

    // A request larger than the server accepts: refused at its first block, or hung up.
    {
        auto raw = RawLoggedIn();
        TskMsgHeader h;
        h.MsgID = sknmRecordInsertBatch;
        h.ClientID = raw->wire.clientId;
        h.RequestID = 77;
        // Declares a request of 512 MiB but sends only a first block of header plus 100 bytes, so
        // the server must judge it from that block alone.
        h.TotalLen = 512 * 1024 * 1024;
        h.FirstPart = true;
        h.LastPart = false;
        h.MsgType = skmtRequest;
        Bytes block(skcMsgHeaderSize + 100, 0);
        h.BlockLen = static_cast<std::int32_t>(block.size());
        EncodeMsgHeader(h, block.data());
        // Scrambled with the connection's table like every real block, so the server can read the
        // header.
        ScrambleBlock(block.data(), block.size(), raw->wire.table);
        EXPECT_TRUE(raw->Send(block));
        WireTestClient::Message reply;
        bool answered = raw->NextReply(reply, 3s);
        // Either answer passes: an error reply, or the connection closed with no reply.
        EXPECT_TRUE(answered ? reply.header.ErrorCode != 0 : raw->closed);
        EXPECT_TRUE(reply.body.empty());
    }
    // Hung up: bytes that are not a block.
    {
        auto raw = RawLoggedIn();
        Bytes junk(64, 0x5A); // a block length that no block has
        raw->Send(junk);
        EXPECT_TRUE(raw->WaitClosed());
    }
    // Requests before the login are not served.
    {
        // Never logged in, so this request is the first thing the server sees on the connection.
        SocketPort raw;
        ASSERT_TRUE(raw.Connect());
        raw.Send(raw.wire.Request(sknmAliasGetList, {}));
        WireTestClient::Message reply;
        bool answered = raw.NextReply(reply, 2s);
        EXPECT_TRUE(!answered || reply.header.ErrorCode != 0);
        EXPECT_TRUE(raw.WaitClosed());
    }

    // The well-behaved client never noticed.
    ASSERT_EQ(g.Insert(t, Person(*people_, 0, "fine", "x", 1)), 0);
    EXPECT_EQ(g.Names(t), (std::vector<std::string>{"fine"}));
    // Only the well-behaved connection should remain once the raw ones are gone.
    EXPECT_TRUE(WaitFor([&] { return dispatcher_->ConnectionCount() == 1; }));
}

TEST_F(ServerE2ETest, StoppingTheServerEndsALockWaitAtOnce)
{
    auto pa = LoggedIn();
    Calls a(*pa);
    std::uint32_t dba = a.SessionAndDatabase();
    ASSERT_EQ(a.Build(dba, "People", *people_), 0);
    OpenedTable ta;
    ASSERT_EQ(a.Open(dba, "People", ta), 0);
    // Lock mode 2 leaves A holding a write lock on the record that B asks for below.
    ASSERT_EQ(a.Insert(ta, Person(*people_, 0, "x", "x", 1), 2), 0);

    auto raw = RawLoggedIn();
    Calls b(*raw);
    std::uint32_t dbb = b.SessionAndDatabase();
    OpenedTable tb;
    ASSERT_EQ(b.Open(dbb, "People", tb), 0);
    Bytes r;
    ASSERT_EQ(b.Read(sknmRecordGetNext, tb, r), 0);
    // B waits for A's lock with a long time-out, and the server stops meanwhile.
    ASSERT_TRUE(raw->Send(raw->wire.Request(
        sknmRecordGet, BodyOf(TskRecordReadRequest{tb.cursor, tb.RecordLength(), 0, 2}), 15000)));
    // Gives the request time to reach the server and start waiting on A's lock.
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    server_->Network().Stop();
    // Stop must end the lock wait at once, well inside B's 15000, and leave no cursors and no
    // connections behind.
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(engine_->OpenCursorCount(), 0u);
    EXPECT_EQ(dispatcher_->ConnectionCount(), 0u);
}

} // namespace
} // namespace sk2test
