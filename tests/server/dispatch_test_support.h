// What the dispatcher's tests share: a way to carry one request to the server (the dispatcher
// itself, or a real socket), the protocol's operations spelled out over it, and a raw socket
// client for what a well-behaved client never sends.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "server_fixture.h"
#include "skhash.h"
#include "skmsgcat.h"
#include "skwireadd.h"
#include "test_server.h"
#include "wire_test_client.h"

namespace sk2test {

using Bytes = std::vector<std::uint8_t>;

// A reply: its code and its body.
struct Answer {
    TskResult error = -1;
    Bytes body;
};

inline std::uint32_t U32At(const Bytes &b, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

template <class Request> Bytes BodyOf(const Request &request)
{
    Bytes body;
    EXPECT_EQ(EncodeRequest(request, body), 0);
    return body;
}

// Carries one request to the server and brings its reply back.
class RequestPort {
public:
    virtual ~RequestPort() = default;
    virtual Answer Call(std::uint32_t msgId, const Bytes &body, std::int32_t timeout = 5000) = 0;
};

// The dispatcher itself, as the connection it is told of.
class DirectPort : public RequestPort {
public:
    DirectPort(Dispatcher &dispatcher, std::uint32_t clientId) : dispatcher_(dispatcher)
    {
        client_.clientId = clientId;
        client_.userName = "tester";
        dispatcher_.ConnectionOpened(client_);
    }
    ~DirectPort() override { Close(); }

    Answer Call(std::uint32_t msgId, const Bytes &body, std::int32_t timeout = 5000) override
    {
        Reply r = dispatcher_.Handle(client_, IncomingRequest{msgId, 1, timeout, body});
        EXPECT_TRUE(r.msgId == 0) << "reply under another message id";
        return Answer{r.errorCode, std::move(r.body)};
    }
    // The wire additions the network layer granted the connection at its request.
    void SetWireAdditions(TskWireAdditions additions) { client_.wireAdditions = additions; }
    // The connection goes away (the network layer's ConnectionClosed).
    void Close()
    {
        if (open_)
            dispatcher_.ConnectionClosed(client_.clientId);
        open_ = false;
    }

private:
    Dispatcher &dispatcher_;
    ClientInfo client_;
    bool open_ = true;
};

// A client over a real TCP socket on loopback, speaking through WireTestClient.
class SocketPort : public RequestPort {
public:
    ~SocketPort() override
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Source, when given, is the loopback address (127.x.y.z) the connection comes from.
    bool Connect(std::uint16_t port = skcTCPPort, const char *source = nullptr)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
                return false;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }

    bool Send(const Bytes &bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Reads until Done() holds, the server hangs up, or the time is up.
    template <class Done> bool ReadUntil(Done done, std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (closed)
                return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            std::uint8_t buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                closed = true;
            else if (!wire.Feed(buffer, static_cast<std::size_t>(n)))
                closed = true;
        }
        return true;
    }

    bool NextReply(WireTestClient::Message &message,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        return ReadUntil([&] { return !wire.replies.empty(); }, timeout) && wire.PopReply(message);
    }

    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        ReadUntil([&] { return closed; }, timeout);
        return closed;
    }

    bool Login(const std::string &user, const std::string &password)
    {
        WireTestClient::Message reply;
        if (!Send(wire.Attach(user)) || !NextReply(reply) ||
            !wire.ApplyAttachReply(reply, ElfHash(password)))
            return false;
        return Send(wire.Request(sknmCheckSecure, {})) && NextReply(reply) &&
               reply.header.MsgID == sknmCheckSecure && reply.header.ErrorCode == 0;
    }

    Answer Call(std::uint32_t msgId, const Bytes &body, std::int32_t timeout = 5000) override
    {
        std::uint32_t requestId = 0;
        WireTestClient::Message reply;
        if (!Send(wire.Request(msgId, body, timeout, &requestId)) || !NextReply(reply)) {
            ADD_FAILURE() << "no reply to message " << msgId;
            return Answer{};
        }
        EXPECT_EQ(reply.header.MsgID, msgId);
        EXPECT_EQ(reply.header.RequestID, requestId);
        EXPECT_TRUE(reply.flagsOk);
        return Answer{reply.header.ErrorCode, std::move(reply.body)};
    }

    int fd = -1;
    bool closed = false;
    WireTestClient wire;
};

// A table opened: the cursor, its dictionary (read from the reply) and its index.
struct OpenedTable {
    std::uint32_t cursor = 0;
    std::unique_ptr<TskDataDictionary> dict;
    std::int32_t index = -1;

    std::uint32_t BookmarkSize() const { return dict->IndexBookmarkSize(index); }
    std::uint32_t RecordLength() const { return dict->RecordLength(); }
};

// The protocol's operations over a port, as a client library would send them.
class Calls {
public:
    explicit Calls(RequestPort &port) : port(port) {}

    Answer Raw(std::uint32_t msgId, const Bytes &body, std::int32_t timeout = 5000)
    {
        return port.Call(msgId, body, timeout);
    }

    std::uint32_t SessionAdd()
    {
        Answer a = Raw(sknmSessionAdd, BodyOf(TskTimeoutRequest{5000}));
        EXPECT_EQ(a.error, 0);
        return a.body.size() == 4 ? U32At(a.body, 0) : 0;
    }

    TskResult OpenDatabase(const std::string &alias, std::uint32_t &id, std::uint8_t openMode = 1,
                           std::uint8_t shareMode = 1)
    {
        id = 0;
        Answer a = Raw(sknmDatabaseOpenByAlias,
                       BodyOf(TskDatabaseOpenByAliasRequest{alias, openMode, shareMode, 5000}));
        if (a.error == 0 && a.body.size() == 4)
            id = U32At(a.body, 0);
        return a.error;
    }

    // A session made current and the alias's database opened in it.
    std::uint32_t SessionAndDatabase(const std::string &alias = "Main")
    {
        std::uint32_t session = SessionAdd();
        EXPECT_EQ(Raw(sknmSessionSetCurrent, BodyOf(TskSessionRequest{session})).error, 0);
        std::uint32_t db = 0;
        EXPECT_EQ(OpenDatabase(alias, db), 0);
        return db;
    }

    TskResult Build(std::uint32_t db, const std::string &name, TskDataDictionary &dict,
                    bool overwrite = false)
    {
        Bytes stream = StreamOf(dict);
        return Raw(sknmTableBuild,
                   BodyOf(TskTableBuildRequest{db, overwrite, name, TskByteView(stream)}))
            .error;
    }

    // Opens Table; the reply is read as its layout says: +0 CursorID, the dictionary's stream,
    // then the index number.
    TskResult Open(std::uint32_t db, const std::string &table, OpenedTable &opened,
                   std::int32_t index = 0, const std::string &indexName = "",
                   std::uint8_t openMode = 1, std::uint8_t shareMode = 1)
    {
        Answer a = Raw(sknmTableOpen, BodyOf(TskTableOpenRequest{db, table, indexName, index,
                                                                 openMode, shareMode, 5000}));
        if (a.error != 0)
            return a.error;
        EXPECT_GE(a.body.size(), 8u);
        opened.cursor = U32At(a.body, 0);
        opened.dict = std::make_unique<TskDataDictionary>(4096);
        std::size_t used = 0;
        opened.dict->ReadFromStream(std::span<const std::uint8_t>(a.body).subspan(4), used);
        EXPECT_EQ(4 + used + 4, a.body.size());
        opened.index = static_cast<std::int32_t>(U32At(a.body, 4 + used));
        return 0;
    }

    TskResult Insert(const OpenedTable &t, const Bytes &record, std::uint8_t lock = 0)
    {
        return Raw(sknmRecordInsert, BodyOf(TskRecordInsertRequest{t.cursor, t.BookmarkSize(), lock,
                                                                   TskByteView(record)}))
            .error;
    }

    TskResult Modify(const OpenedTable &t, const Bytes &record, bool releaseLock = true)
    {
        return Raw(sknmRecordModify,
                   BodyOf(TskRecordModifyRequest{t.cursor, t.BookmarkSize(), releaseLock,
                                                 TskByteView(record)}))
            .error;
    }

    // RecordGet, RecordGetNext or RecordGetPrior with a buffer, as every client sends it (R and
    // B); the reply is the record alone, R bytes, on a connection that never asked for more.
    TskResult Read(std::uint32_t msgId, const OpenedTable &t, Bytes &record, std::uint8_t lock = 0,
                   std::int32_t timeout = 5000)
    {
        Answer a = Raw(
            msgId, BodyOf(TskRecordReadRequest{t.cursor, t.RecordLength(), t.BookmarkSize(), lock}),
            timeout);
        if (a.error == 0) {
            EXPECT_EQ(a.body.size(), t.RecordLength());
        }
        record = std::move(a.body);
        return a.error;
    }

    TskResult Simple(std::uint32_t msgId, std::uint32_t cursor)
    {
        return Raw(msgId, BodyOf(TskCursorRequest{cursor})).error;
    }

    Bytes Bookmark(const OpenedTable &t)
    {
        Answer a = Raw(sknmCursorGetBookmark,
                       BodyOf(TskCursorGetBookmarkRequest{t.cursor, t.BookmarkSize()}));
        EXPECT_EQ(a.error, 0);
        EXPECT_EQ(a.body.size(), t.BookmarkSize());
        return a.body;
    }

    TskResult SetToBookmark(const OpenedTable &t, const Bytes &bookmark)
    {
        return Raw(sknmCursorSetToBookmark,
                   BodyOf(TskCursorSetToBookmarkRequest{t.cursor, TskByteView(bookmark)}))
            .error;
    }

    std::uint32_t Count(const OpenedTable &t)
    {
        Answer a = Raw(sknmTableGetRecordCount, BodyOf(TskCursorRequest{t.cursor}));
        EXPECT_EQ(a.error, 0);
        return a.body.size() == 4 ? U32At(a.body, 0) : 0xFFFFFFFF;
    }

    TskResult Transaction(std::uint32_t db, bool start, bool commit = true)
    {
        return start ? Raw(sknmTransactionStart, BodyOf(TskTransactionStartRequest{db, true})).error
                     : Raw(sknmTransactionEnd, BodyOf(TskTransactionEndRequest{db, commit})).error;
    }

    // The names read with RecordGetNext from the start (or RecordGetPrior from the end).
    std::vector<std::string> Names(const OpenedTable &t, bool forward = true)
    {
        std::vector<std::string> names;
        EXPECT_EQ(Simple(forward ? sknmCursorSetToBegin : sknmCursorSetToEnd, t.cursor), 0);
        Bytes r;
        TskResult rc;
        while ((rc = Read(forward ? sknmRecordGetNext : sknmRecordGetPrior, t, r)) == 0)
            names.push_back(NameOf(*t.dict, r));
        EXPECT_EQ(rc, forward ? kAtEnd : kAtBeginning);
        return names;
    }

    RequestPort &port;
};

// A connection with a session, the Main database and one table open.
struct TableClient {
    std::unique_ptr<DirectPort> port;
    std::unique_ptr<Calls> calls;
    std::uint32_t db = 0;
    OpenedTable table;
};

// Connects to Dispatcher as ClientId and opens Table on Index, in OpenMode; Build, when given,
// is the dictionary to build the table from first.
inline TableClient ConnectToTable(Dispatcher &dispatcher, std::uint32_t clientId,
                                  const std::string &table, TskDataDictionary *build,
                                  std::int32_t index = 0, std::uint8_t openMode = 1)
{
    TableClient c;
    c.port = std::make_unique<DirectPort>(dispatcher, clientId);
    c.calls = std::make_unique<Calls>(*c.port);
    c.db = c.calls->SessionAndDatabase();
    if (build) {
        EXPECT_EQ(c.calls->Build(c.db, table, *build), 0);
    }
    EXPECT_EQ(c.calls->Open(c.db, table, c.table, index, "", openMode), 0);
    return c;
}

// A root with the alias "Main", its engine and a dispatcher (the test server without its
// network, unless a test's ServerOptions turn it on).
class DispatchFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(root_.Path() + "/Main");
        people_ = PeopleDictionary();
        server_ = std::make_unique<quvaro_test::TestServer>(ServerOptions());
        engine_ = &server_->Engine();
        dispatcher_ = &server_->GetDispatcher();
    }
    void TearDown() override
    {
        dispatcher_ = nullptr;
        engine_ = nullptr;
        server_.reset();
    }

    virtual DispatcherOptions Options() { return DispatcherOptions(); }
    virtual EngineOptions EngineSettings() { return EngineOptions(); }
    // What the fixture runs: by default the engine and the dispatcher alone, which the test
    // calls directly.
    virtual quvaro_test::TestServerOptions ServerOptions()
    {
        return {.root = root_.Path(),
                .listen = false,
                .engine = EngineSettings(),
                .dispatcher = Options()};
    }
    // The fixture's options with the network on, under Name, logging in Users (from a users
    // file in the scratch folder).
    quvaro_test::TestServerOptions Listening(const std::string &name,
                                             const std::vector<quvaro_test::TestUser> &users)
    {
        quvaro_test::TestServerOptions o = DispatchFixture::ServerOptions();
        o.usersFile = root_.Path() + "/users";
        quvaro_test::WriteUsersFile(o.usersFile, users);
        o.name = name;
        o.listen = true;
        return o;
    }

    // Checks every table of Alias with a handle of its own.
    void ExpectIntact(const std::string &alias = "Main")
    {
        OwnerId owner = engine_->Connect();
        std::uint32_t id = 0;
        ASSERT_EQ(engine_->DatabaseOpenByAlias(owner, alias, 0, 1, id), kOk);
        IntegrityReport report;
        EXPECT_EQ(CheckDatabaseIntegrity(*engine_->FindDatabase(owner, id), report), kOk);
        for (const std::string &p : report.problems)
            ADD_FAILURE() << p;
        engine_->Disconnect(owner);
    }

    ScratchDir root_;
    std::unique_ptr<quvaro_test::TestServer> server_;
    ServerEngine *engine_ = nullptr;
    Dispatcher *dispatcher_ = nullptr;
    std::unique_ptr<TskDataDictionary> people_;
};

} // namespace sk2test
