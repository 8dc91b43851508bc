// A remote engine on a fake transport with a login, a session, a database, a cursor and an SQL
// statement open, and the byte helpers that golden bodies are written with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fake_transport.h"
#include "skclreng.h"
#include "skerry_units.h"
#include "sklldict.h"
#include "skunits.h"
#include "vcl/Classes.h"

namespace engine_test {

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes le16(std::uint16_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

inline Bytes u8(std::uint8_t v)
{
    return {v};
}

inline Bytes zeros(std::size_t n)
{
    return Bytes(n, 0);
}

inline Bytes text(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes fill(std::size_t n, std::uint8_t first)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// A fixed name field: length byte, the characters, zeros to the field's size.
inline Bytes field(std::string_view s, std::size_t size)
{
    Bytes f(size, 0);
    f[0] = static_cast<std::uint8_t>(s.size());
    std::copy(s.begin(), s.end(), f.begin() + 1);
    return f;
}

inline Bytes s31(std::string_view s)
{
    return field(s, 32);
}

inline Bytes s219(std::string_view s)
{
    return field(s, 220);
}

// A bundle sub-record: MsgID, Length (its 12-byte head included), ErrorCode u16, Kind, a byte.
inline Bytes sub(std::uint32_t msgID, std::uint16_t error, const Bytes &body)
{
    return cat({le32(msgID),
                le32(static_cast<std::uint32_t>(12 + body.size())),
                le16(error),
                {0, 0},
                body});
}

// The dictionary stream of one table: one Int32 field "ID" (4 bytes), index 0 only (the
// sequential index with its 8-byte key). Record length R = 8 + a 1-byte null bitmap = 9; key
// length K = 8; bookmark size B = 24 + 8 = 32.
inline const Bytes kDict = cat({{0x08},
                                {0x02, 0x01},
                                {0x06, 0x12},
                                text("Data/DataDict File"),
                                {0x06, 0x03, 0x53, 0x4B, 0x32},
                                {0x03, 0x00, 0x10},
                                {0x02, 0x00},
                                {0x02, 0x01},
                                {0x06, 0x02, 0x49, 0x44},
                                {0x06, 0x00},
                                {0x02, 0x0A},
                                {0x02, 0x00},
                                {0x02, 0x00},
                                {0x02, 0x04},
                                {0x02, 0x08},
                                {0x08},
                                {0x08},
                                {0x02, 0x04},
                                {0x02, 0x01}});
inline constexpr std::uint32_t kR = 9;
inline constexpr std::uint32_t kK = 8;
inline constexpr std::uint32_t kB = 32;

// Server identifiers with four different bytes each, so a field out of place shows.
inline constexpr std::uint32_t kServerClient = 0x00000077;
inline constexpr std::uint32_t kSess = 0x5E5E0A01;
inline constexpr std::uint32_t kDb = 0x0A0B0C0D;
inline constexpr std::uint32_t kCur = 0x11223344;
inline constexpr std::uint32_t kCur2 = 0x55667788;
inline constexpr std::uint32_t kStmt = 0x01020304;

// The time-outs of each proxy, so that the one a request went out with shows whose it is.
inline constexpr std::int32_t kClientTimeout = 1111;
inline constexpr std::int32_t kSessTimeout = 2222;
inline constexpr std::int32_t kDbTimeout = 3333;
inline constexpr std::int32_t kCurTimeout = 4444;
inline constexpr std::int32_t kStmtTimeout = 5555;

// A dependent that records the notifications it hears.
class RecordingDependent : public TskComponent {
public:
    RecordingDependent() : TskComponent(nullptr) {}
    struct Heard {
        std::uint8_t How;
        std::int32_t Data;
    };
    std::vector<Heard> heard;
    void DependentNotification(std::uint8_t how, TskComponent *, std::int32_t data) override
    {
        heard.push_back({how, data});
    }
    std::int32_t Count(std::uint8_t how) const
    {
        std::int32_t n = 0;
        for (const Heard &h : heard)
            n += h.How == how ? 1 : 0;
        return n;
    }
};

class RemoteEngineFixture {
public:
    RemoteEngineFixture() : transport(new FakeTransport), engine(new TSKRemoteServerEngine(nullptr))
    {
        transport->SetState(sksStarted);
        engine->SetTransport(transport.get());
        engine->SetState(sksStarted);
    }
    virtual ~RemoteEngineFixture() = default;

    TskResult Login()
    {
        TskWord32 hash = 0xCAFE;
        return engine->ClientAdd(client, "stored", "SYSDBA", kClientTimeout, hash);
    }
    TskResult OpenSession()
    {
        transport->Script(Answer(le32(kSess)));
        return engine->SessionAdd(client, kSessTimeout, session);
    }
    TskResult OpenDatabase()
    {
        transport->Script(Answer(le32(kDb)));
        return engine->DatabaseOpenByAlias(client, "Main", 1, 1, kDbTimeout, database);
    }
    TskResult OpenCursor(TskCursorID &into, std::uint32_t serverID = kCur,
                         const Bytes &dictionary = kDict, std::int32_t indexNumber = 0)
    {
        transport->Script(Answer(
            cat({le32(serverID), dictionary, le32(static_cast<std::uint32_t>(indexNumber))})));
        TMemoryStream stream;
        return engine->TableOpen(database, "People", false, "", 0, 1, 1, kCurTimeout, into,
                                 &stream);
    }
    TskResult AllocStatement()
    {
        transport->Script(Answer(le32(kStmt)));
        return engine->SQLAlloc(client, database, kStmtTimeout, stmt);
    }
    // Everything open; nothing recorded yet.
    void OpenAll()
    {
        ASSERT_EQ(Login(), 0);
        ASSERT_EQ(OpenSession(), 0);
        ASSERT_EQ(OpenDatabase(), 0);
        ASSERT_EQ(OpenCursor(cursor), 0);
        ASSERT_EQ(AllocStatement(), 0);
        transport->Sent.clear();
    }
    const SentRequest &Last() const { return transport->Sent.back(); }
    std::size_t SentCount() const { return transport->Sent.size(); }

    TskComponentPtr<FakeTransport> transport;
    TskComponentPtr<TSKRemoteServerEngine> engine;
    TskClientID client = 0;
    TskSessionID session = 0;
    TskDatabaseID database = 0;
    TskCursorID cursor = 0;
    TskSqlStmtID stmt = 0;
};

} // namespace engine_test
