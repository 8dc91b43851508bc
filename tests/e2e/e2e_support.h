// What the end-to-end tests share: a scratch server root with its users file, served by the
// test server (test_server.h) or the sk2server program (server_program.h), and the client side:
// a remote engine on a TCP/IP legacy transport, logged in, with the sample table's dictionary
// and records made field by field.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pump_until.h"
#include "server_program.h"
#include "skclreng.h"
#include "skerry_units.h"
#include "skhash.h"
#include "sklldict.h"
#include "sklllgcy.h"
#include "skunits.h"
#include "test_server.h"
#include "vcl/Classes.h"

namespace e2e {

using quvaro_test::PumpUntil;
using quvaro_test::ServerPortOpen;
using quvaro_test::ServerProgram;
using quvaro_test::TestServer;
using Bytes = std::vector<std::uint8_t>;

constexpr const char *kServerName = quvaro_test::kTestServerName;
constexpr const char *kUser = "SYSDBA";
constexpr const char *kPassword = "masterkey";
constexpr std::int32_t kTimeout = 5000;

inline TskWord32 HashOf(const std::string &password)
{
    return ElfHash(password);
}

// A server root with the aliases Main and Second and a users file naming kUser, all removed
// with it.
class ServerRoot : public quvaro_test::ServerFolder {
public:
    ServerRoot()
        : ServerFolder(
              {.aliases = {"Main", "Second"}, .users = {{kUser, kPassword}}, .prefix = "sk2e2e-"})
    {
    }
};

// A fixture of the test server answering discovery on a root of its own, for clients that find
// it by name; every proxy handle the test's clients took is given back by the end.
class DiscoverableServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        baselineHandles = TskProxyHandles::LiveCount();
        server =
            std::make_unique<TestServer>(root, quvaro_test::TestServerOptions{.discovery = true});
    }
    void TearDown() override
    {
        server.reset();
        EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    }

    bool WaitConnections(std::size_t count)
    {
        return PumpUntil([&] { return server->Connections() == count; }, 3000);
    }

    ServerRoot root;
    std::unique_ptr<TestServer> server;
    std::int32_t baselineHandles = 0;
};

// A remote engine on a started TCP/IP transport to the test server.
class ClientSide {
public:
    // ServerName: a discovery entry (name@address) or a plain name.
    explicit ClientSide(const std::string &serverName = std::string(kServerName) + "@127.0.0.1")
        : transport(new TskLegacyTransport(nullptr)), engine(new TSKRemoteServerEngine(nullptr))
    {
        transport->SetMode(sktmSend);
        transport->SetProtocol(ptTCPIP);
        transport->SetServerName(serverName);
        engine->SetTransport(transport.get());
        transport->SetState(sksStarted);
        engine->SetState(sksStarted);
    }
    ~ClientSide()
    {
        engine.reset();
        transport.reset();
    }

    TskResult Login(TskClientID &client, const std::string &user = kUser,
                    const std::string &password = kPassword)
    {
        TskWord32 hash = HashOf(password);
        return engine->ClientAdd(client, user, user, kTimeout, hash);
    }

    TskComponentPtr<TskLegacyTransport> transport;
    TskComponentPtr<TSKRemoteServerEngine> engine;
};

// The sample table: 0 Id AutoInc | 1 Name ShortString(20) | 2 Age Int16; index 1 "ByName".
inline std::unique_ptr<TskDataDictionary> PeopleDictionary()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    d->AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    d->AddField("Name", "", sktShortString, 20, 0, false, nullptr);
    d->AddField("Age", "", sktInt16, 0, 0, false, nullptr);
    d->AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, true);
    return d;
}

inline Bytes Person(const TskDataDictionary &d, const std::string &name, std::int16_t age)
{
    Bytes r(d.RecordLength());
    d.InitRecord(r.data());
    Bytes s(d.FieldLength(1), 0);
    s[0] = static_cast<std::uint8_t>(name.size());
    std::memcpy(s.data() + 1, name.data(), name.size());
    d.SetRecordField(1, r.data(), s.data());
    d.SetRecordField(2, r.data(), &age);
    return r;
}

inline std::string NameOf(const TskDataDictionary &d, const std::uint8_t *record)
{
    const std::uint8_t *p = record + d.FieldOffset(1);
    return std::string(reinterpret_cast<const char *>(p + 1), p[0]);
}

inline std::uint32_t IdOf(const TskDataDictionary &d, const std::uint8_t *record)
{
    std::uint32_t id = 0;
    std::memcpy(&id, record + d.FieldOffset(0), 4);
    return id;
}

} // namespace e2e
