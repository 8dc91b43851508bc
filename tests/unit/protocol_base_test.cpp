// The protocol base without a network: connection lists and re-keying, the once-only hang-up
// report, the keep-alive sweep on a tick count the test moves, received blocks, hang-ups asked
// for during a delivery and from another thread, the log and the start-up.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/protocol_thread.h"
#include "io/ByteReader.h"
#include "skerry_units.h"
#include "skllprotbase.h"
#include "skunits.h"
#include "wait_for.h"
#include "win/Sync.h"

namespace {

using quvaro_test::WaitFor;

class FakeConnection : public TskConnection {
public:
    FakeConnection(TskBaseCommsProtocol *owner, EventRecord *record, std::uint32_t clientID = 0)
        : TskConnection(owner, "peer", clientID), record_(record)
    {
    }
    ~FakeConnection() override { CloseOnce(); }

protected:
    // Each close is recorded as "close <id>", and the hang-up tests compare this line in order
    // with the hang-up report.
    void Close() override { record_->Add("close " + std::to_string(ClientID())); }

private:
    EventRecord *record_;
};

// A protocol whose sends are recorded instead of going anywhere.
class FakeProtocol : public TskBaseCommsProtocol {
public:
    // The name given here is what the start-up test reads back: GetServerName gives "fake" and
    // GetNetName gives "Local".
    explicit FakeProtocol(EventRecord *record)
        : TskBaseCommsProtocol("fake@here", false), record_(record)
    {
        // The hang-up test expects this event when the hang-up is marked local, and
        // OnConnectionLost when it is not.
        OnHangUp = [this](TskBaseCommsProtocol *, std::uint32_t id) {
            record_->Add("hangup " + std::to_string(id));
        };
        OnConnectionLost = [this](TskBaseCommsProtocol *, std::uint32_t id) {
            record_->Add("lost " + std::to_string(id));
        };
    }
    ~FakeProtocol() override { CloseAllConnections(); }

    // AddConnection can give the connection a new identifier when the one it offers is taken. The
    // shared pointer is returned so a test can still inspect the connection after the protocol has
    // dropped it.
    std::shared_ptr<FakeConnection> Add(std::uint32_t clientID = 0)
    {
        auto connection = std::make_shared<FakeConnection>(this, record_, clientID);
        AddConnection(connection);
        return connection;
    }

    // The address and port are ignored. The new connection's identifier is handed back and 0
    // reports success; the thread test uses this to create a connection on the protocol's thread.
    TskResult ConnectToAddress(std::string_view, std::int32_t, std::uint32_t &clientID) override
    {
        clientID = Add()->ClientID();
        return 0;
    }
    void GetServerNames(std::vector<std::string> *list, std::int32_t) override { list->clear(); }
    std::string GetProtocolName() const override { return "Fake"; }
    void Listen() override {}
    // The test expects 292 once a hung-up connection can no longer be found.
    TskResult SendMsg(std::uint32_t clientID, const void *, std::int32_t length) override
    {
        TskConnectionPtr connection = FindConnection(clientID);
        if (!connection)
            return 292;
        if (failSends) {
            // The hang-up is marked local first, so a failed send is reported as "hangup" and not
            // as "lost".
            connection->SetLocalHangUp(true);
            HangUp(connection);
            return 292;
        }
        // Keep-alives are 4 bytes long, so the sweep fixture counts them by the line "send <id>
        // 4".
        record_->Add("send " + std::to_string(clientID) + " " + std::to_string(length));
        return 0;
    }
    void ReceiveDatagrams() override {}
    void StopReceivingDatagrams() override {}
    void SendDatagram(std::string_view, const void *, std::int32_t) override {}

    void Sweep() { KeepAliveSweep(); }
    // bytes is taken by value, so whatever DoMessageReceived does to the buffer never reaches the
    // caller's vector. WithDelivery is what defers a hang-up asked for inside the callback until
    // the delivery ends.
    bool Deliver(const TskConnectionPtr &connection, std::vector<std::uint8_t> bytes)
    {
        bool taken = false;
        WithDelivery(connection, [&] {
            taken = DoMessageReceived(connection, bytes.data(),
                                      static_cast<std::int32_t>(bytes.size()));
        });
        return taken;
    }

    bool failSends = false;
    bool failStartup = false;

protected:
    // The window is created before the failure is thrown, and the start-up test then expects
    // Startup to leave neither a window nor a signalled started event behind.
    void InternalStartup() override
    {
        // ASSERT_TRUE returns from this void function on failure, so no throw follows.
        ASSERT_TRUE(CreateNotifyWindow());
        if (failStartup)
            throw EskCommsException("no start", 291);
    }

private:
    EventRecord *record_;
};

// Builds a 32-byte header followed by dataLength bytes of fill. The id sits at offset 0, the whole
// size at 4 and the data length at 8, all little-endian. For example, Block(12, 300, 0x5A) is 332
// bytes long and has 332 at offset 4 and 300 at offset 8.
std::vector<std::uint8_t> Block(std::uint32_t msgID, std::int32_t dataLength, std::uint8_t fill)
{
    std::vector<std::uint8_t> block(static_cast<std::size_t>(32 + dataLength), fill);
    StoreLE32(block.data(), msgID);
    StoreLE32(block.data() + 4, static_cast<std::uint32_t>(block.size()));
    StoreLE32(block.data() + 8, static_cast<std::uint32_t>(dataLength));
    block[28] = 1;
    block[29] = 1;
    block[31] = 1;
    return block;
}

std::string Id(const TskConnectionPtr &c)
{
    return std::to_string(c->ClientID());
}

TEST(ProtocolConnections, ChangeClientIDKeepsExactlyOneKeyAndRefusesATakenOne)
{
    EventRecord record;
    FakeProtocol protocol(&record);
    auto a = protocol.Add();
    auto b = protocol.Add();
    const std::uint32_t first = a->ClientID();

    // The connection moves to key 5000 and its old key no longer finds anything; moving it back
    // restores the old key and drops 5000.
    EXPECT_TRUE(protocol.ChangeClientID(first, 5000));
    EXPECT_EQ(protocol.FindConnection(5000), a);
    EXPECT_EQ(protocol.FindConnection(first), nullptr);
    EXPECT_TRUE(protocol.ChangeClientID(5000, first));
    EXPECT_EQ(protocol.FindConnection(first), a);
    EXPECT_EQ(protocol.FindConnection(5000), nullptr);

    // Into an identifier another connection has: refused, both stay findable as they were.
    EXPECT_FALSE(protocol.ChangeClientID(first, b->ClientID()));
    EXPECT_EQ(protocol.FindConnection(first), a);
    EXPECT_EQ(protocol.FindConnection(b->ClientID()), b);
    // A source identifier that no connection has is refused.
    EXPECT_FALSE(protocol.ChangeClientID(123456, 654321));
    EXPECT_EQ(protocol.ConnectionCount(), 2);
    // Index 1 gives b, the second of the two connections, and index 2 is past both and gives 0.
    EXPECT_EQ(protocol.GetClientIDOfConnection(1), b->ClientID());
    EXPECT_EQ(protocol.GetClientIDOfConnection(2), 0u);
}

TEST(ProtocolConnections, AConnectionOfferingATakenIdentifierIsEnteredUnderAFreshOne)
{
    EventRecord record;
    FakeProtocol protocol(&record);
    auto a = protocol.Add(77);
    // The second offer of 77 is taken, so b gets a fresh, non-zero identifier and a keeps 77.
    auto b = protocol.Add(77);
    EXPECT_EQ(a->ClientID(), 77u);
    EXPECT_NE(b->ClientID(), 77u);
    EXPECT_NE(b->ClientID(), 0u);
    EXPECT_EQ(protocol.FindConnection(77), a);
    EXPECT_EQ(protocol.FindConnection(b->ClientID()), b);
}

TEST(ProtocolConnections, EachConnectionHasItsOwnScrambleCodeAndTable)
{
    EventRecord record;
    FakeProtocol protocol(&record);
    auto a = protocol.Add();
    protocol.SetScrambleCode(a->ClientID(), 0x12345678u);
    EXPECT_EQ(protocol.GetScrambleCode(a->ClientID()), 0x12345678u);
    // An identifier with no connection gives 0.
    EXPECT_EQ(protocol.GetScrambleCode(999), 0u);

    // The table comes from the code: scrambling a block with it matches the codec's table.
    std::vector<std::uint8_t> block = Block(12, 300, 0x5A);
    std::vector<std::uint8_t> copy(block.size());
    // The first 8 bytes, id and size, are copied unchanged. From byte 8 on each byte is XORed with
    // the table, which repeats every 256 bytes, so byte 264 uses table[0] again.
    a->ScrambleCopy(block.data(), block.size(), copy.data());
    TskScrambleTable table;
    BuildScrambleTable(0x12345678u, table);
    for (std::size_t i = 8; i < block.size(); ++i)
        ASSERT_EQ(copy[i], block[i] ^ table[(i - 8) % 256]) << i;
    EXPECT_EQ(0, std::memcmp(copy.data(), block.data(), 8));
}

struct HangUpCase {
    // Whether the hang-up is marked local, and the report word the record must then show.
    bool localHangUp;
    const char *report;
};

class ProtocolHangUp : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(ProtocolHangUp, IsReportedOnceWithTheEventOfItsSideAndClosesTheConnection)
{
    EventRecord record;
    FakeProtocol protocol(&record);
    auto connection = protocol.Add();
    const std::string id = Id(connection);
    connection->SetLocalHangUp(GetParam().localHangUp);
    // The three requests, two by pointer and one by identifier, must still produce exactly one
    // report line and one close line.
    protocol.HangUp(connection);
    protocol.HangUp(connection);
    protocol.HangUpByClientID(connection->ClientID());

    EXPECT_EQ(record.Lines(),
              (std::vector<std::string>{std::string(GetParam().report) + " " + id, "close " + id}));
    EXPECT_TRUE(connection->Closed());
    EXPECT_EQ(protocol.FindConnection(connection->ClientID()), nullptr);
    EXPECT_EQ(protocol.ConnectionCount(), 0);
    std::uint8_t keepAlive[4];
    EncodeKeepAlive(keepAlive);
    // With the connection gone, SendMsg finds nothing and returns 292.
    EXPECT_EQ(protocol.SendMsg(connection->ClientID(), keepAlive, 4), 292);
}

INSTANTIATE_TEST_SUITE_P(Sides, ProtocolHangUp,
                         ::testing::Values(HangUpCase{true, "hangup"}, HangUpCase{false, "lost"}));

// The sweep on a tick count the test moves: LastMsgInterval 1000, KeepAliveRetries 5.
class KeepAliveSweep : public ::testing::Test {
protected:
    // ticks_ is declared before protocol_, so the moved tick count exists before the connection is
    // added, and the 1000 ms interval counts from 1000000.
    KeepAliveSweep() : ticks_(1000000), protocol_(&record_)
    {
        protocol_.SetLastMsgInterval(1000);
        protocol_.SetKeepAliveRetries(5);
        connection_ = protocol_.Add();
        sent_ = "send " + Id(connection_) + " 4";
    }
    std::size_t KeepAlivesSent() const { return record_.Count(sent_); }
    void SweepAfter(std::uint32_t ms)
    {
        ticks_.Advance(ms);
        protocol_.Sweep();
    }

    win::ScopedTickCount ticks_;
    EventRecord record_;
    FakeProtocol protocol_;
    std::shared_ptr<FakeConnection> connection_;
    std::string sent_;
};

TEST_F(KeepAliveSweep, ASilentPeerGetsExactlyRetriesKeepAlivesThenIsHungUpHere)
{
    // 999 ms is one short of the interval, so no keep-alive is sent yet.
    SweepAfter(999);
    EXPECT_EQ(KeepAlivesSent(), 0u);
    for (int i = 1; i <= 5; ++i) {
        // The first sweep brings the silence to exactly 1000 ms; each later sweep waits 5000 ms
        // and adds one keep-alive, up to the retry limit of 5.
        SweepAfter(i == 1 ? 1 : 5000);
        EXPECT_EQ(KeepAlivesSent(), static_cast<std::size_t>(i));
        EXPECT_EQ(connection_->KeepAliveCount(), i);
    }
    EXPECT_FALSE(connection_->Closed());
    // With five keep-alives unanswered, the sixth sweep hangs up and sends no sixth keep-alive.
    SweepAfter(5000);
    EXPECT_TRUE(connection_->Closed());
    EXPECT_TRUE(record_.Contains("hangup " + Id(connection_)));
    // A closed connection gets no further keep-alives and no second hang-up report.
    SweepAfter(5000);
    EXPECT_EQ(KeepAlivesSent(), 5u);
    EXPECT_EQ(record_.Count("hangup " + Id(connection_)), 1u);
}

TEST_F(KeepAliveSweep, ABlockFromThePeerStartsTheCountAgain)
{
    SweepAfter(1000);
    SweepAfter(5000);
    SweepAfter(5000);
    EXPECT_EQ(KeepAlivesSent(), 3u);
    // A delivered block resets the keep-alive count to 0.
    EXPECT_TRUE(protocol_.Deliver(connection_, Block(12, 0, 0)));
    EXPECT_EQ(connection_->KeepAliveCount(), 0);
    SweepAfter(500); // the last-message timer started again with the block
    EXPECT_EQ(KeepAlivesSent(), 3u);
    // This brings the silence since the block to 1000 ms and sends keep-alive 4. The four sweeps
    // after it make 8 in all, which is 5 since the reset, so the next sweep hangs up.
    SweepAfter(500);
    for (int i = 0; i < 4; ++i)
        SweepAfter(5000);
    EXPECT_EQ(KeepAlivesSent(), 8u);
    EXPECT_FALSE(connection_->Closed());
    SweepAfter(5000);
    EXPECT_TRUE(connection_->Closed());
}

TEST_F(KeepAliveSweep, AKeepAliveFromThePeerIsAnsweredOnceOnTheNextTick)
{
    std::uint8_t keepAlive[4];
    EncodeKeepAlive(keepAlive);
    EXPECT_TRUE(
        protocol_.Deliver(connection_, std::vector<std::uint8_t>(keepAlive, keepAlive + 4)));
    // A keep-alive from the peer only marks a reply as due; nothing is sent until the next sweep.
    EXPECT_TRUE(connection_->KeepAliveDue());
    // 10 ms is far below the 1000 ms interval, so the one send here is the reply and not a timed
    // keep-alive.
    SweepAfter(10);
    EXPECT_EQ(KeepAlivesSent(), 1u);
    EXPECT_FALSE(connection_->KeepAliveDue());
    SweepAfter(10);
    EXPECT_EQ(KeepAlivesSent(), 1u);
}

TEST_F(KeepAliveSweep, AKeepAliveThatCannotBeSentHangsUpOnceAndIsNotCounted)
{
    protocol_.failSends = true;
    // The first due keep-alive fails in SendMsg, which hangs up at once; the failed send does not
    // raise the count.
    SweepAfter(1000);
    EXPECT_TRUE(connection_->Closed());
    EXPECT_EQ(connection_->KeepAliveCount(), 0);
    EXPECT_EQ(record_.Count("hangup " + Id(connection_)), 1u);
    SweepAfter(5000);
    EXPECT_EQ(record_.Count("hangup " + Id(connection_)), 1u);
}

TEST(ProtocolReceive, BlocksAreDescrambledWithTheConnectionsTableAttachBlocksAreNot)
{
    EventRecord record;
    FakeProtocol protocol(&record);
    auto connection = protocol.Add();
    protocol.SetScrambleCode(connection->ClientID(), 0xCAFEF00Du);
    TskScrambleTable table;
    BuildScrambleTable(0xCAFEF00Du, table);
    std::vector<std::vector<std::uint8_t>> seen;
    protocol.OnMessageReceived = [&](TskBaseCommsProtocol *, std::uint32_t clientID,
                                     std::uint8_t *data, std::int32_t length) {
        EXPECT_EQ(clientID, connection->ClientID());
        seen.emplace_back(data, data + length);
        return true;
    };
    // This block travels scrambled from byte 8 on and must reach the handler as clear.
    const std::vector<std::uint8_t> clear = Block(0x0500, 400, 0x33);
    std::vector<std::uint8_t> wire = clear;
    for (std::size_t i = 8; i < wire.size(); ++i)
        wire[i] ^= table[(i - 8) % 256];
    // The block with id 15 is sent unscrambled, and the handler must see it unchanged.
    const std::vector<std::uint8_t> attach = Block(15, 72, 0x44);

    EXPECT_TRUE(protocol.Deliver(connection, wire));
    EXPECT_TRUE(protocol.Deliver(connection, attach));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], clear);
    EXPECT_EQ(seen[1], attach);
}

TEST(ProtocolReceive, ABlockBeyondTheMaximumIsNotTakenAndLogged)
{
    EventRecord record;
    EventRecord logLines;
    FakeProtocol protocol(&record);
    TskComponentPtr<RecordLog> log(new RecordLog(&logLines));
    protocol.SetEventLog(log.get());
    protocol.SetLogEnabled(true);
    auto connection = protocol.Add();
    bool called = false;
    protocol.OnMessageReceived = [&](TskBaseCommsProtocol *, std::uint32_t, std::uint8_t *,
                                     std::int32_t) { return called = true; };
    // 32 header bytes plus skcMaxWinsockMsgSize − 31 data bytes is one byte over the maximum; the
    // logged size 24577 is that total.
    EXPECT_FALSE(protocol.Deliver(connection, Block(12, skcMaxWinsockMsgSize - 31, 0)));
    EXPECT_FALSE(called);
    EXPECT_EQ(logLines.Lines(), std::vector<std::string>{"Fake: Message size 24577 too large."});
    // log is destroyed before protocol because of declaration order, so the protocol's pointer to
    // it is cleared first.
    protocol.SetEventLog(nullptr);
}

TEST(ProtocolReceive, AHangUpAskedForDuringADeliveryWaitsForItsEnd)
{
    EventRecord record;
    FakeProtocol protocol(&record);
    auto connection = protocol.Add();
    bool closedInside = true;
    protocol.OnMessageReceived = [&](TskBaseCommsProtocol *sender, std::uint32_t clientID,
                                     std::uint8_t *, std::int32_t) {
        // The hang-up is asked for while the delivery is still running.
        sender->HangUpByClientID(clientID);
        closedInside = connection->Closed();
        return false;
    };
    EXPECT_FALSE(protocol.Deliver(connection, Block(12, 10, 1)));
    // The connection is still open inside the callback; the report and the close follow only when
    // the delivery ends.
    EXPECT_FALSE(closedInside);
    EXPECT_TRUE(connection->Closed());
    EXPECT_EQ(record.Lines(),
              (std::vector<std::string>{"hangup " + Id(connection), "close " + Id(connection)}));
}

TEST(ProtocolThreads, AHangUpFromAnotherThreadIsCarriedOutOnTheProtocolsThreadBeforeItReturns)
{
    EventRecord record;
    FakeProtocol protocol(&record);
    std::thread::id reportedOn;
    protocol.OnHangUp = [&](TskBaseCommsProtocol *, std::uint32_t id) {
        reportedOn = std::this_thread::get_id();
        record.Add("hangup " + std::to_string(id));
    };
    ProtocolThread thread(protocol);
    ASSERT_EQ(thread.StartError(), "");
    std::uint32_t clientID = 0;
    // The connection is made on the protocol's thread, so the hang-up below crosses threads.
    ASSERT_EQ(thread.Invoke([&] { return protocol.ConnectToAddress("", 0, clientID); }), 0);

    // The checks that follow run with no wait, so they rely on this call returning only after the
    // report and the close have run on the protocol's thread.
    protocol.HangUpByClientID(clientID);
    EXPECT_EQ(reportedOn, thread.Id());
    EXPECT_EQ(record.Count("hangup " + std::to_string(clientID)), 1u);
    EXPECT_TRUE(record.Contains("close " + std::to_string(clientID)));
    EXPECT_EQ(protocol.ConnectionCount(), 0);
}

TEST(ProtocolLog, LinesCarryTheProtocolsNameAndNeedBothTheLogAndTheSwitch)
{
    EventRecord record;
    EventRecord logLines;
    FakeProtocol protocol(&record);
    TskComponentPtr<RecordLog> log(new RecordLog(&logLines));
    // Without a log this line is dropped.
    protocol.LogString("dropped: no log");
    protocol.SetEventLog(log.get());
    // With a log but logging not enabled, this line is dropped too.
    protocol.LogString("dropped: not enabled");
    protocol.SetLogEnabled(true);
    // Only this line gets through, prefixed with the protocol name and a colon.
    protocol.LogStringFmt("%s %d", {"kept", 7});
    EXPECT_EQ(logLines.Lines(), std::vector<std::string>{"Fake: kept 7"});
    protocol.SetEventLog(nullptr);
}

// A log that holds the line being written until the test lets it go.
class HeldLog : public TskBaseLog {
public:
    HeldLog() : TskBaseLog(nullptr) {}
    void WriteBlock(const std::string &, const void *, std::int32_t) override {}
    // The write blocks until the test releases it. It then records whether the owner had already
    // marked the log replaced; that can only be true if the removal did not wait for this write.
    void WriteString(const std::string &) override
    {
        entered.store(true);
        WaitFor([&] { return released.load(); });
        replacedDuringWrite.store(replaced.load());
    }
    void WriteFormatted(const std::string &, std::initializer_list<FormatArg>) override {}
    void WriteStrings(const std::vector<std::string> &) override {}

    std::atomic<bool> entered{false}, released{false}, replaced{false};
    std::atomic<bool> replacedDuringWrite{false};
};

// The owner of a log takes it away (and then frees it) while the protocol's thread writes a
// line: the removal waits for the line, so the log is never written to once it is gone.
TEST(ProtocolLog, TakingTheLogAwayWaitsForTheLineBeingWritten)
{
    EventRecord record;
    FakeProtocol protocol(&record);
    TskComponentPtr<HeldLog> log(new HeldLog);
    protocol.SetEventLog(log.get());
    protocol.SetLogEnabled(true);
    std::thread writer([&] { protocol.LogString("line"); });
    // WaitFor reports whether the condition came true, so the test stops here if the write never
    // started.
    ASSERT_TRUE(WaitFor([&] { return log->entered.load(); }));
    std::thread owner([&] {
        protocol.SetEventLog(nullptr);
        log->replaced.store(true);
    });
    // Time for the owner to get past the removal, were nothing holding it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log->released.store(true);
    writer.join();
    owner.join();
    EXPECT_FALSE(log->replacedDuringWrite.load());
    EXPECT_EQ(protocol.EventLog(), nullptr);
}

TEST(ProtocolStartup, NamesAndAFailedStartLeavingNothingBehind)
{
    EventRecord record;
    FakeProtocol protocol(&record);
    EXPECT_EQ(protocol.GetServerName(), "fake");
    EXPECT_EQ(protocol.GetNetName(), "Local");
    protocol.failStartup = true;
    // The throw comes out of Startup; afterwards the test expects no window and a started event
    // that is still unsignalled.
    EXPECT_THROW(protocol.Startup(), EskCommsException);
    EXPECT_FALSE(protocol.Started());
    EXPECT_EQ(protocol.NotifyWindow(), 0u);
    // A timeout of 0 only polls the event and does not wait.
    EXPECT_EQ(win::WaitForSingleObject(protocol.StartedEvent()->Handle(), 0), win::WAIT_TIMEOUT);

    protocol.failStartup = false;
    protocol.Startup();
    // A second Startup on a started protocol must not throw.
    protocol.Startup();
    EXPECT_TRUE(protocol.Started());
    EXPECT_NE(protocol.NotifyWindow(), 0u);
    EXPECT_EQ(win::WaitForSingleObject(protocol.StartedEvent()->Handle(), 0), win::WAIT_OBJECT_0);
    // Shutdown clears both the started state and the window.
    protocol.Shutdown();
    EXPECT_FALSE(protocol.Started());
    EXPECT_EQ(protocol.NotifyWindow(), 0u);
}

} // namespace
