// The remote engine's behaviour on a fake transport: handle checks (nothing sent for a handle of
// the wrong kind), the outcomes of send-and-wait, replies reused from bundles, the login, a lost
// connection (its proxies freed, nothing sent, the loss passed on), ownership of the proxies,
// index switches, time-outs and the batch limits.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/engine_fixture.h"
#include "skdbbase.h"
#include "skerry_units.h"
#include "sklleng.h"
#include "skmsgcat.h"

namespace {

using namespace engine_test;

// The engine with its helpers; the leak check of its proxies is the owner's.
class EngineState : public RemoteEngineFixture {
public:
    // Resolves the fixture's client handle through the engine's own handle check. The check's
    // result code is dropped, so a caller sees only the pointer, which starts null.
    TSKProxyClient *Client()
    {
        TSKProxyClient *c = nullptr;
        engine->CheckClientHandle(client, c);
        return c;
    }
    // Resolves a cursor handle in the same way as Client(). The tests assert the result is not
    // null before they use it.
    TSKProxyCursor *Cursor(TskCursorID id)
    {
        TSKProxyCursor *c = nullptr;
        engine->CheckCursorHandle(id, c);
        return c;
    }
};

// Each TEST_F records the live proxy-handle count before the body runs and compares it after the
// engine is freed, so every such test also checks that the engine left no proxy behind.
// Parameterized tests build a bare EngineState instead and skip this check.
class RemoteEngine : public ::testing::Test, public EngineState {
protected:
    // Taken before the body opens anything, so the baseline excludes this test's own client,
    // session, database, cursor and statement.
    void SetUp() override { baselineHandles = TskProxyHandles::LiveCount(); }
    void TearDown() override
    {
        // The proxies belong to the engine, so the engine must go before the count can return to
        // the baseline.
        engine.reset();
        // Every proxy (and so every handle) went with the engine.
        EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    }

    std::int32_t baselineHandles = 0;
};

// ---- Handles ---------------------------------------------------------------------------------

struct HandleCase {
    // Used both as the generated test name and by PrintTo, so it holds only letters.
    const char *name;
    // Runs one engine operation with a handle of the wrong kind, a zero handle, an altered handle
    // or a closed handle, and returns its result.
    std::function<TskResult(EngineState &)> run;
};

// gtest calls this overload when it prints a failing parameter, so the report shows the case name
// instead of the struct's raw bytes.
void PrintTo(const HandleCase &c, std::ostream *os)
{
    *os << c.name;
}

class HandleCheckTest : public ::testing::TestWithParam<HandleCase> {};

TEST_P(HandleCheckTest, GivesInvalidHandleAndSendsNothing)
{
    // A bare EngineState, so the leak check that RemoteEngine's TearDown makes does not run here.
    EngineState e;
    e.OpenAll();
    // Counted after OpenAll, so only messages sent by the operation under test affect the final
    // comparison.
    const std::size_t sent = e.SentCount();
    // 9990 is the result the test name calls an invalid handle. The second check shows that the
    // refusal happens before anything goes out.
    EXPECT_EQ(GetParam().run(e), 9990);
    EXPECT_EQ(e.SentCount(), sent);
}

// Most cases pass a live handle of another kind in one argument position. The rest pass zero, a
// cursor handle with its lowest bit flipped, or a cursor that has already been closed.
INSTANTIATE_TEST_SUITE_P(
    Operations, HandleCheckTest,
    ::testing::Values(
        HandleCase{"noClient", [](EngineState &e) { return e.engine->ClientSetTimeout(0, 5); }},
        HandleCase{"sessionAsClient",
                   [](EngineState &e) { return e.engine->ClientRemove(e.session); }},
        HandleCase{"cursorAsSession",
                   [](EngineState &e) { return e.engine->SessionSetCurrent(e.client, e.cursor); }},
        HandleCase{"noSession",
                   [](EngineState &e) { return e.engine->SessionSetTimeout(e.client, 0, 5); }},
        HandleCase{"databaseAsCursor",
                   [](EngineState &e) { return e.engine->RecordGetNext(e.database, 0, nullptr); }},
        HandleCase{"cursorAsDatabase",
                   [](EngineState &e) { return e.engine->DatabaseClose(e.cursor); }},
        HandleCase{"statementAsCursor",
                   [](EngineState &e) { return e.engine->CursorClose(e.stmt); }},
        HandleCase{"cursorAsStatement", [](EngineState &e) { return e.engine->SQLFree(e.cursor); }},
        HandleCase{"clientAsDatabase",
                   [](EngineState &e) {
                       // Both are output or stream arguments that the refusal is expected to leave
                       // unused.
                       TskCursorID c;
                       TMemoryStream s;
                       // The client handle sits where a database handle belongs.
                       return e.engine->TableOpen(e.client, "T", false, "", 0, 1, 1, 10, c, &s);
                   }},
        HandleCase{
            "badSourceCursor",
            [](EngineState &e) { return e.engine->CursorSetToCursor(e.cursor, e.database); }},
        HandleCase{"badFirstCursorOfPair",
                   [](EngineState &e) { return e.engine->CursorPairRequest(e.stmt, e.cursor, 0); }},
        HandleCase{"badOptionalCursor",
                   [](EngineState &e) { return e.engine->TableEmpty(e.database, e.session, "T"); }},
        HandleCase{"oneBitOff",
                   [](EngineState &e) { return e.engine->CursorSetToBegin(e.cursor ^ 1); }},
        HandleCase{"closedCursor",
                   [](EngineState &e) {
                       // The close goes through normally; the handle it leaves behind is the stale
                       // one tried next.
                       e.engine->CursorClose(e.cursor);
                       // Drops the close's own message from the record, so the count after the
                       // call reflects only the stale-handle attempt.
                       e.transport->Sent.clear();
                       return e.engine->CursorSetToBegin(e.cursor);
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

// Both handles are live. Only the pairing of a session with a client that does not own it is
// wrong.
TEST_F(RemoteEngine, ASessionOfAnotherClientIsRefused)
{
    OpenAll();
    // A second login on the same engine, so `other` is a valid client handle that owns no
    // sessions.
    TskClientID other = 0;
    TskWord32 hash = 1;
    ASSERT_EQ(engine->ClientAdd(other, "", "OTHER", 100, hash), 0);
    // Counted after the second login, so its traffic is not charged to the refused calls.
    const std::size_t sent = SentCount();
    EXPECT_EQ(engine->SessionSetCurrent(other, session), 9990);
    EXPECT_EQ(engine->SessionRemove(other, session), 9990);
    EXPECT_EQ(SentCount(), sent);
}

// The second engine shares the transport but has never issued the cursor handle, so it must refuse
// a handle that is live in the first engine.
TEST_F(RemoteEngine, AHandleOfAnotherEngineIsRefused)
{
    OpenAll();
    TskComponentPtr<TSKRemoteServerEngine> other(new TSKRemoteServerEngine(nullptr));
    other->SetTransport(transport.get());
    std::uint32_t count = 0;
    EXPECT_EQ(other->TableGetRecordCount(cursor, count), 9990);
    // Expects zero sends through the transport both engines share.
    EXPECT_EQ(SentCount(), 0u);
}

// ---- Send and wait ---------------------------------------------------------------------------

struct OutcomeCase {
    // Used as the generated test name.
    const char *name;
    // What the fake transport answers to the next request.
    ScriptedReply reply;
    // The result TableGetRecordCount must return for that reply.
    TskResult expected;
};

void PrintTo(const OutcomeCase &c, std::ostream *os)
{
    *os << c.name;
}

class SendAndWaitOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SendAndWaitOutcome, BecomesTheOperationsResultAndReadsNothing)
{
    // Bare fixture, so no leak baseline is taken.
    RemoteEngineFixture e;
    e.OpenAll();
    e.transport->Script(GetParam().reply);
    // Seeded with a marker so any write by a failing call shows up in the next check.
    std::uint32_t count = 0xDEAD;
    EXPECT_EQ(e.engine->TableGetRecordCount(e.cursor, count), GetParam().expected);
    EXPECT_EQ(count, 0xDEADu);
    // The queue is empty again: the next request is sent and answered normally.
    e.transport->Script(Answer(le32(12)));
    EXPECT_EQ(e.engine->TableGetRecordCount(e.cursor, count), 0);
    EXPECT_EQ(count, 12u);
}

// In this file the second argument of Answer is the result code and the third marks which message
// the reply is for, with 255 used for bundles. A count reply must be exactly four bytes, so the
// 3-byte and 5-byte bodies both give 9986, as the empty and malformed bundles do. Transport
// failures pass their own code through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Replies, SendAndWaitOutcome,
    ::testing::Values(OutcomeCase{"serverError", Answer(le32(5), 0x2202), 0x2202},
                      OutcomeCase{"anotherMessage", Answer(le32(5), 0, 0x0700), 10760},
                      OutcomeCase{"noReply", Silent(), 10756},
                      OutcomeCase{"timedOut", TimedOut(), 288},
                      OutcomeCase{"connectionLost", Failed(292), 292},
                      OutcomeCase{"sendFailed", Failed(293), 293},
                      OutcomeCase{"emptyBundle", Answer({}, 0, 255), 9986},
                      OutcomeCase{"malformedBundle", Answer(cat({le32(0x0517), le32(3)}), 0, 255),
                                  9986},
                      OutcomeCase{"shortReply", Answer({1, 2, 3}), 9986},
                      OutcomeCase{"longReply", Answer({1, 2, 3, 4, 5}), 9986}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RemoteEngine, AReplyLeftByABundleIsUsedWithoutSendingTheRequest)
{
    OpenAll();
    // Distinct fill bytes, so a record copied into the bookmark buffer, or the other way round,
    // fails the comparison.
    const Bytes record = fill(kR, 0x30), bookmark = fill(kB, 0x60);
    // One network reply carries two sub-replies: the record for get-next and a bookmark the caller
    // has not asked for yet.
    transport->Script(Answer(
        cat({sub(sknmRecordGetNext, 0, record), sub(sknmCursorGetBookmark, 0, bookmark)}), 0, 255));
    Bytes r(kR), b(kB);
    ASSERT_EQ(engine->RecordGetNext(cursor, 0, r.data()), 0);
    EXPECT_EQ(r, record);
    // Only the get-next request went out.
    EXPECT_EQ(SentCount(), 1u);

    // Served from the sub-reply left over from the bundle. The unchanged count on the next line
    // shows no request was sent.
    ASSERT_EQ(engine->CursorGetBookmark(cursor, b.data()), 0);
    EXPECT_EQ(b, bookmark);
    EXPECT_EQ(SentCount(), 1u); // answered from the bundle

    // The bundled bookmark can be used once. A second request goes out and receives this fresh
    // reply.
    transport->Script(Answer(fill(kB, 0x90)));
    ASSERT_EQ(engine->CursorGetBookmark(cursor, b.data()), 0);
    EXPECT_EQ(SentCount(), 2u);
    EXPECT_EQ(b, fill(kB, 0x90));
}

TEST_F(RemoteEngine, ABookmarkSentWithTheRecordIsCopiedOnlyForACallerWithRoomForIt)
{
    // Set before OpenAll because the additions are settled at login. Afterwards the cursor reports
    // the bookmark addition as granted.
    transport->GrantWireAdditions = skwaRecordBookmark;
    OpenAll();
    ASSERT_TRUE(engine->CursorHasWireAddition(cursor, skwaRecordBookmark));
    const Bytes record = fill(kR, 0x30), bookmark = fill(kB, 0x60);
    // A plain read gives a buffer of the record's length: what follows it stays as it was.
    transport->Script(Answer(cat({record, bookmark})));
    Bytes plain(kR + kB, 0xEE);
    ASSERT_EQ(engine->RecordGetNext(cursor, 0, plain.data()), 0);
    EXPECT_EQ(plain, cat({record, Bytes(kB, 0xEE)}));

    // One read per move direction. The last case has a reply without a bookmark, to show that read
    // is cleared when nothing follows the record.
    struct Case {
        const char *what;
        TskRecordMove move;
        std::uint32_t msg;
        Bytes reply;
        bool bookmarkRead;
    };
    const Case cases[] = {
        {"next, with its bookmark", TskRecordMove::Next, sknmRecordGetNext, cat({record, bookmark}),
         true},
        {"prior, with its bookmark", TskRecordMove::Prior, sknmRecordGetPrior,
         cat({record, bookmark}), true},
        {"current, with its bookmark", TskRecordMove::Current, sknmRecordGet,
         cat({record, bookmark}), true},
        {"next, the record alone", TskRecordMove::Next, sknmRecordGetNext, record, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        transport->Script(Answer(c.reply));
        Bytes buffer(kR + kB, 0xEE);
        // Seeded with the opposite of the expected value, so the call must write the flag for the
        // check to pass.
        bool read = !c.bookmarkRead;
        // Lock type 2 is passed through. It appears as the last byte of the request body checked
        // below.
        ASSERT_EQ(engine->RecordReadWithBookmark(cursor, c.move, 2, buffer.data(), read), 0);
        EXPECT_EQ(read, c.bookmarkRead);
        EXPECT_EQ(buffer, cat({record, c.bookmarkRead ? bookmark : Bytes(kB, 0xEE)}));
        EXPECT_EQ(Last().MsgID, c.msg);
        // The request asks for the bookmark: the server's cursor, R, B and the lock type.
        EXPECT_EQ(Bytes(Last().Body.begin() + 4, Last().Body.end()),
                  cat({le32(kR), le32(kB), {2}}));
    }
    // A failed read says no bookmark came and leaves the buffer alone.
    transport->Script(Answer({}, 0x2202));
    Bytes buffer(kR + kB, 0xEE);
    // Seeded true so the failed call has to clear it.
    bool read = true;
    EXPECT_EQ(engine->RecordReadWithBookmark(cursor, TskRecordMove::Next, 0, buffer.data(), read),
              0x2202);
    EXPECT_FALSE(read);
    // Nothing, not even the record part, was written on failure.
    EXPECT_EQ(buffer, Bytes(kR + kB, 0xEE));
}

TEST_F(RemoteEngine, ALoginAsksForTheWireAdditionsAndUsesOnlyThoseGranted)
{
    struct Case {
        const char *what;
        // A server that gives no answer to the additions request at all.
        std::optional<TskWireAdditions> granted; // none: the server does not know the request
        TskWireAdditions has;
    };
    const Case cases[] = {
        {"a server that does not know the request", std::nullopt, 0},
        {"a server that grants nothing", 0, 0},
        {"a server that grants the bookmark alone", skwaRecordBookmark, skwaRecordBookmark},
        {"a server that grants everything", 0xFFFFFFFFu, skwaClientUses},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh engine and transport for each case, so one login's grant cannot leak into the
        // next.
        EngineState e;
        e.transport->GrantWireAdditions = c.granted;
        e.OpenAll();
        // The request is made once per login, asking for exactly skwaClientUses.
        ASSERT_EQ(e.transport->WireAdditionsAsked, std::vector<TskWireAdditions>{skwaClientUses});
        // Each bit is checked on its own, and the bit value is printed when one fails.
        for (TskWireAdditions bit : {skwaRecordBookmark, skwaCountSlices, skwaFilterContains})
            EXPECT_EQ(e.engine->CursorHasWireAddition(e.cursor, bit), (c.has & bit) != 0) << bit;
        // A read with room for the bookmark on a login without that addition reads the record
        // alone, whatever the server sends after it.
        const Bytes record = fill(kR, 0x31);
        // The server sends a bookmark after the record in every case. Whether it is copied depends
        // only on what the login granted.
        e.transport->Script(Answer(cat({record, fill(kB, 0x61)})));
        Bytes buffer(kR + kB, 0xEE);
        bool read = false;
        ASSERT_EQ(
            e.engine->RecordReadWithBookmark(e.cursor, TskRecordMove::Next, 0, buffer.data(), read),
            0);
        // Only the bookmark bit decides whether the extra kB bytes are taken from the reply.
        const bool withBookmark = (c.has & skwaRecordBookmark) != 0;
        EXPECT_EQ(read, withBookmark);
        EXPECT_EQ(buffer, cat({record, withBookmark ? fill(kB, 0x61) : Bytes(kB, 0xEE)}));
    }
}

TEST_F(RemoteEngine, AQueuedReplyForAnotherMessageIsDiscardedFirst)
{
    OpenAll();
    // Three sub-replies in one bundle. The middle one, for set-to-begin, sits between the two that
    // are asked for.
    transport->Script(
        Answer(cat({sub(sknmRecordGetNext, 0, fill(kR, 1)), sub(sknmCursorSetToBegin, 0, {}),
                    sub(sknmCursorGetBookmark, 0, fill(kB, 2))}),
               0, 255));
    Bytes r(kR), b(kB);
    ASSERT_EQ(engine->RecordGetNext(cursor, 0, r.data()), 0);
    // Finding the bookmark's sub-reply passes over, and throws away, the set-to-begin reply queued
    // before it.
    ASSERT_EQ(engine->CursorGetBookmark(cursor, b.data()), 0);
    EXPECT_EQ(SentCount(), 1u);
    // The set-to-begin reply went when the bookmark's was looked for: this one is sent.
    EXPECT_EQ(engine->CursorSetToBegin(cursor), 0);
    EXPECT_EQ(SentCount(), 2u);
    EXPECT_EQ(Last().MsgID, sknmCursorSetToBegin);
}

TEST_F(RemoteEngine, ABundleWhoseFirstReplyFailedAnswersWithThatCode)
{
    OpenAll();
    // The first sub-reply carries error 0x2202 and no record. A good bookmark sub-reply follows
    // it.
    transport->Script(Answer(
        cat({sub(sknmRecordGetNext, 0x2202, {}), sub(sknmCursorGetBookmark, 0, fill(kB, 2))}), 0,
        255));
    Bytes r(kR, 0xEE);
    EXPECT_EQ(engine->RecordGetNext(cursor, 0, r.data()), 0x2202);
    // The failing code comes back and the buffer keeps its fill.
    EXPECT_EQ(r, Bytes(kR, 0xEE));
    // Nothing else was taken from the bundle.
    Bytes b(kB);
    // Its result is not checked. Only the send count below matters.
    engine->CursorGetBookmark(cursor, b.data());
    // Two sends show that the bundled bookmark was not kept: the failed first reply caused the
    // rest of the bundle to be dropped.
    EXPECT_EQ(SentCount(), 2u);
}

// ---- Login -----------------------------------------------------------------------------------

TEST_F(RemoteEngine, ALoginSendsTheCutUserNameAndTheHash)
{
    // Passed by reference. The check below shows it reaches the transport unchanged.
    TskWord32 hash = 0x01020304;
    // A 40-character user name. The transport receives only its first 31 characters.
    ASSERT_EQ(engine->ClientAdd(client, "ignored", std::string(40, 'u'), 100, hash), 0);
    EXPECT_EQ(transport->LastUserName, std::string(31, 'u'));
    EXPECT_EQ(transport->LastPasswordHash, 0x01020304u);
    EXPECT_NE(client, 0u);
    // The engine's handle differs from the server's client identifier, which the proxy keeps.
    EXPECT_EQ(Client()->ServerClientID(), kServerClient);
    EXPECT_EQ(engine->ProxyClientCount(), 1);
}

// Each case sets up the fake transport so that the next login fails in one particular way.
struct LoginCase {
    const char *name;
    std::function<void(FakeTransport &)> arrange;
    TskResult expected;
};

void PrintTo(const LoginCase &c, std::ostream *os)
{
    *os << c.name;
}

class FailedLogin : public ::testing::TestWithParam<LoginCase> {};

// A failed login is never a success with a zero handle: the caller's ClientID stays as it was,
// and nothing is kept.
TEST_P(FailedLogin, ReturnsACodeAndAddsNothing)
{
    // Counted outside the block, so the fixture and its engine are destroyed before the final
    // comparison.
    const std::int32_t handles = TskProxyHandles::LiveCount();
    {
        RemoteEngineFixture e;
        GetParam().arrange(*e.transport);
        // Seeded with a marker. A failed login must not write zero, or anything else, into it.
        TskClientID id = 0x5555;
        TskWord32 hash = 7;
        EXPECT_EQ(e.engine->ClientAdd(id, "", "SYSDBA", 100, hash), GetParam().expected);
        EXPECT_EQ(id, 0x5555u);
        EXPECT_EQ(e.engine->ProxyClientCount(), 0);
    }
    EXPECT_EQ(TskProxyHandles::LiveCount(), handles);
}

// A refusal code passes through unchanged. A zero server client identifier and exceptions without
// a usable code become 293. A comms exception gives its own code.
INSTANTIATE_TEST_SUITE_P(
    Logins, FailedLogin,
    ::testing::Values(
        LoginCase{"refused", [](FakeTransport &t) { t.LoginResult = 10036; }, 10036},
        LoginCase{"noClientIdentifier", [](FakeTransport &t) { t.LoginClientID = 0; }, 293},
        LoginCase{"transportNotStarted", [](FakeTransport &t) { t.SetState(sksInactive); }, 1286},
        LoginCase{"commsException",
                  [](FakeTransport &t) {
                      // Raised inside the login exchange. The engine has to turn it into the
                      // result code 11278.
                      t.LoginThrows = [] { throw EskCommsException("gone", 11278); };
                  },
                  11278},
        // Any other failure reads as a transport error, never as success.
        LoginCase{
            "otherException",
            [](FakeTransport &t) { t.LoginThrows = [] { throw std::runtime_error("assertion"); }; },
            293},
        LoginCase{
            "exceptionWithoutCode",
            [](FakeTransport &t) { t.LoginThrows = [] { throw EskException("no code", 0); }; },
            293}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A lost connection -----------------------------------------------------------------------

TEST_F(RemoteEngine, ALostConnectionDropsTheLoginAndEveryProxyAndIsPassedOn)
{
    // OpenAll leaves a client, session, database, cursor and statement open on server client
    // kServerClient.
    OpenAll();
    // Kept because the engine's handle is what the notice carries, and the check at the end needs
    // it.
    const TskClientID lost = client;
    TskComponentPtr<RecordingDependent> dependent(new RecordingDependent);
    // Registered so the passed-on loss notice can be counted.
    engine->AddDependent(dependent.get());

    // The fake transport reports losing the server-side client kServerClient.
    transport->LoseConnection(kServerClient);

    ASSERT_EQ(dependent->Count(dnConnectionLost), 1);
    // The notice's Data holds the engine's client handle, not the server's identifier.
    EXPECT_EQ(static_cast<TskClientID>(dependent->heard.back().Data), lost);
    EXPECT_EQ(engine->ProxyClientCount(), 0);
    // Every proxy under the lost login was freed at the moment of the loss, before any close call.
    EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    // Nothing was sent and the connection was not hung up a second time.
    EXPECT_EQ(SentCount(), 0u);
    // A lost connection is not hung up, unlike ClientRemove.
    EXPECT_TRUE(transport->Terminated.empty());
    // The data access components still hold the handles: they are refused, not followed.
    EXPECT_EQ(engine->CursorClose(cursor), 9990);
    EXPECT_EQ(engine->DatabaseClose(database), 9990);
    EXPECT_EQ(engine->SessionRemove(lost, session), 9990);
    EXPECT_EQ(engine->SQLFree(stmt), 9990);
    EXPECT_EQ(SentCount(), 0u);
    // Unregistered before the dependent is released at the end of scope.
    engine->RemoveDependent(dependent.get());
}

TEST_F(RemoteEngine, ALossOfAnUnknownClientOrFromAnotherComponentChangesNothing)
{
    OpenAll();
    TskComponentPtr<RecordingDependent> dependent(new RecordingDependent);
    engine->AddDependent(dependent.get());
    // A server client the engine never logged in.
    transport->LoseConnection(kServerClient + 1);
    TskComponentPtr<FakeTransport> stranger(new FakeTransport);
    // The right identifier, but the notice comes from a transport the engine does not use. It is
    // ignored just the same.
    engine->DependentNotification(dnConnectionLost, stranger.get(), kServerClient);
    EXPECT_EQ(dependent->Count(dnConnectionLost), 0);
    EXPECT_EQ(engine->ProxyClientCount(), 1);
    // The login still works end to end, and a count of 3 is read.
    transport->Script(Answer(le32(3)));
    std::uint32_t n;
    EXPECT_EQ(engine->TableGetRecordCount(cursor, n), 0);
    engine->RemoveDependent(dependent.get());
}

// The connection goes while a table is being opened: the open returns the loss at once, no
// cursor proxy is left, and the loss notice that follows frees the rest.
TEST_F(RemoteEngine, ALossInTheMiddleOfAnOpenLeavesNoProxy)
{
    OpenAll();
    // Counted after OpenAll, so it includes the existing proxies but not any the open might add.
    const std::int32_t handles = TskProxyHandles::LiveCount();
    // The same failure the send-and-wait cases call connectionLost.
    transport->Script(Failed(292));
    TskCursorID opened = 0;
    TMemoryStream stream;
    EXPECT_EQ(engine->TableOpen(database, "People", false, "", 0, 1, 1, 100, opened, &stream), 292);
    // The output handle is left at its starting value.
    EXPECT_EQ(opened, 0u);
    // The cursor proxy made for the open did not outlive the failure.
    EXPECT_EQ(TskProxyHandles::LiveCount(), handles);
    // The notice arriving afterwards frees the proxies that OpenAll made.
    transport->LoseConnection(kServerClient);
    EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
}

TEST_F(RemoteEngine, AfterALossOnlyTheCloseMessagesSucceedAndNothingIsSent)
{
    OpenAll();
    // Marks the client as closed without sending a loss notice, so the proxies stay in place.
    Client()->SetForceClosed(true);
    // Writes and reads fail with 292, the connection-lost result from the send-and-wait cases, and
    // the read leaves the buffer unchanged.
    EXPECT_EQ(engine->RecordModify(cursor, fill(kR, 1).data(), false), 292);
    EXPECT_EQ(engine->RecordInsert(cursor, 0, fill(kR, 1).data()), 292);
    Bytes r(kR, 0xEE);
    EXPECT_EQ(engine->RecordGetNext(cursor, 0, r.data()), 292);
    EXPECT_EQ(r, Bytes(kR, 0xEE));
    // Close and free messages succeed locally for every kind of proxy, and none of them is sent.
    EXPECT_EQ(engine->CursorClose(cursor), 0);
    EXPECT_EQ(engine->SQLFree(stmt), 0);
    EXPECT_EQ(engine->DatabaseClose(database), 0);
    EXPECT_EQ(engine->SessionRemove(client, session), 0);
    EXPECT_EQ(SentCount(), 0u);
    // Removing a force-closed client hangs nothing up. The check below finds no terminate
    // recorded.
    EXPECT_EQ(engine->ClientRemove(client), 0);
    EXPECT_TRUE(transport->Terminated.empty());
}

// ---- Ownership -------------------------------------------------------------------------------

TEST_F(RemoteEngine, RemovingTheClientHangsUpAndFreesItsProxiesWithoutClosingEach)
{
    OpenAll();
    // One terminate call and no close messages: the client's session, database, cursor and
    // statement proxies are freed locally.
    EXPECT_EQ(engine->ClientRemove(client), 0);
    EXPECT_EQ(transport->Terminated, std::vector<std::uint32_t>{kServerClient});
    EXPECT_EQ(SentCount(), 0u);
    EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
    // The cursor's handle went with the client.
    EXPECT_EQ(engine->CursorSetToBegin(cursor), 9990);
}

TEST_F(RemoteEngine, ClosingADatabaseFreesItsCursorsAndStatements)
{
    OpenAll();
    TskCursorID clone = 0;
    // The clone's server-side cursor identifier.
    transport->Script(Answer(le32(kCur2)));
    ASSERT_EQ(engine->CursorClone(cursor, 0, clone), 0);
    // Cleared so the clone request is not counted. Only the close that follows is measured.
    transport->Sent.clear();
    EXPECT_EQ(engine->DatabaseClose(database), 0);
    // One message for the database, none for its two cursors or its statement, yet all three
    // handles are invalid afterwards.
    ASSERT_EQ(SentCount(), 1u); // the database's close alone
    EXPECT_EQ(Last().MsgID, sknmDatabaseClose);
    EXPECT_EQ(engine->CursorSetToBegin(cursor), 9990);
    EXPECT_EQ(engine->CursorSetToBegin(clone), 9990);
    EXPECT_EQ(engine->SQLFree(stmt), 9990);
}

TEST_F(RemoteEngine, FreeingTheEngineEndsTheLoginsItStillHolds)
{
    OpenAll();
    // Freeing the engine with a login still open ends that login through the transport, once.
    engine.reset();
    EXPECT_EQ(transport->Terminated, std::vector<std::uint32_t>{kServerClient});
    EXPECT_EQ(TskProxyHandles::LiveCount(), baselineHandles);
}

TEST_F(RemoteEngine, ACloneSharesTheDictionaryAndIndex)
{
    OpenAll();
    TskCursorID clone = 0;
    // The reply carries only the clone's server cursor. The rest of the checks show the proxy
    // copying its fields from the source cursor.
    transport->Script(Answer(le32(kCur2)));
    ASSERT_EQ(engine->CursorClone(cursor, 0, clone), 0);
    TSKProxyCursor *c = Cursor(clone);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->CursorID(), kCur2);
    EXPECT_EQ(c->ShareMode(), 1);
    // The table name is not copied. The dictionary-derived sizes and the index number are.
    EXPECT_TRUE(c->TableName().empty());
    EXPECT_EQ(c->RecordLength(), kR);
    EXPECT_EQ(c->BookmarkSize(), kB);
    EXPECT_EQ(c->IndexNumber(), 0);
}

TEST_F(RemoteEngine, AnSqlResultCursorHasShortBookmarksAndKeepsTheStreamOnFailure)
{
    OpenAll();
    TskCursorID result = 0;
    TMemoryStream stream;
    // The reply holds the result cursor's identifier, a dictionary stream, and a zero word after
    // it.
    transport->Script(Answer(cat({le32(kCur2), kDict, le32(0)})));
    ASSERT_EQ(engine->SQLExec(stmt, 0, result, &stream), 0);
    TSKProxyCursor *c = Cursor(result);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->NoKeyInBookmark());
    // A result cursor's bookmark has no index key: 24 bytes. The same 24 is the base of the keyed
    // size in the index-switch test.
    EXPECT_EQ(c->BookmarkSize(), 24u);
    // Taken from the dictionary stream in the reply, not from a fixed value.
    EXPECT_EQ(c->Dictionary().BlockSize(), 4096u); // as the stream says

    // A refused prepare still hands the server's message over in the stream.
    TMemoryStream message;
    // A refusal with body: a 32-bit length of 5 followed by the five bytes of "oops!".
    transport->Script(Answer(cat({le32(5), text("oops!")}), 0x3C01));
    EXPECT_EQ(engine->SQLPrepare(stmt, "select", &message), 0x3C01);
    // The whole body, length word included, is copied into the caller's stream despite the error.
    EXPECT_EQ(Bytes(message.Bytes().begin(), message.Bytes().end()), cat({le32(5), text("oops!")}));
}

// ---- Sessions --------------------------------------------------------------------------------

TEST_F(RemoteEngine, RemovingTheCurrentSessionFallsBackToTheFirstRemaining)
{
    // Logs in only, with no session yet, so this test controls which sessions exist.
    ASSERT_EQ(Login(), 0);
    TskSessionID first = 0, second = 0, current = 0;
    // Server session identifiers 1 and 2, for the first and second session.
    transport->Script(Answer(le32(1)));
    ASSERT_EQ(engine->SessionAdd(client, 10, first), 0);
    transport->Script(Answer(le32(2)));
    ASSERT_EQ(engine->SessionAdd(client, 10, second), 0);
    ASSERT_EQ(engine->SessionGetCurrent(client, current), 0);
    // A client with no current session takes the first one added.
    EXPECT_EQ(current, first); // the first added became current

    // Made current whatever the server answers.
    transport->Script(Answer({}, 0x2A01));
    EXPECT_EQ(engine->SessionSetCurrent(client, second), 0x2A01);
    engine->SessionGetCurrent(client, current);
    EXPECT_EQ(current, second);

    // The current session goes, and the remaining one becomes current again.
    EXPECT_EQ(engine->SessionRemove(client, second), 0);
    engine->SessionGetCurrent(client, current);
    EXPECT_EQ(current, first);
    std::int32_t count = 0;
    engine->SessionCount(client, count);
    EXPECT_EQ(count, 1);
}

// ---- Time-outs -------------------------------------------------------------------------------

struct TimeoutCase {
    // The generated test name.
    const char *name;
    // Sets one kind of proxy's time-out through the engine and returns the result.
    std::function<TskResult(EngineState &, std::int32_t)> set;
    // The time-out OpenAll gives that proxy, so setting it again is a no-op.
    std::int32_t current;
};

void PrintTo(const TimeoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnchangedTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(UnchangedTimeout, SendsNothing)
{
    EngineState e;
    e.OpenAll();
    // Setting the value the proxy already holds sends nothing.
    EXPECT_EQ(GetParam().set(e, GetParam().current), 0);
    EXPECT_EQ(e.SentCount(), 0u);
    // A changed value sends exactly one message carrying the new time-out.
    EXPECT_EQ(GetParam().set(e, GetParam().current + 1), 0);
    ASSERT_EQ(e.SentCount(), 1u);
    EXPECT_EQ(e.Last().Timeout, GetParam().current + 1);
    // The new value is stored, so repeating it sends nothing: the count stays at 1.
    EXPECT_EQ(GetParam().set(e, GetParam().current + 1), 0);
    EXPECT_EQ(e.SentCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, UnchangedTimeout,
    ::testing::Values(TimeoutCase{"client",
                                  [](EngineState &e, std::int32_t t) {
                                      return e.engine->ClientSetTimeout(e.client, t);
                                  },
                                  kClientTimeout},
                      TimeoutCase{"session",
                                  [](EngineState &e, std::int32_t t) {
                                      return e.engine->SessionSetTimeout(e.client, e.session, t);
                                  },
                                  kSessTimeout},
                      TimeoutCase{"database",
                                  [](EngineState &e, std::int32_t t) {
                                      return e.engine->DatabaseSetTimeout(e.database, t);
                                  },
                                  kDbTimeout},
                      TimeoutCase{"cursor",
                                  [](EngineState &e, std::int32_t t) {
                                      return e.engine->CursorSetTimeout(e.cursor, t);
                                  },
                                  kCurTimeout}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Index switch ----------------------------------------------------------------------------

// People: Id Int32, Name ShortString(20); index 1 "ByName" (key 21 bytes).
Bytes PeopleStream()
{
    // Built locally so the test knows the exact index layout the cursor will be given.
    TskDataDictionary d(4096);
    d.AddField("Id", "", sktInt32, 0, 0, false, nullptr);
    d.AddField("Name", "", sktShortString, 20, 0, false, nullptr);
    // Index number 1, named "ByName", over field 1 (Name).
    d.AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, false);
    Bytes stream;
    d.WriteToStream(stream);
    return stream;
}

TEST_F(RemoteEngine, AnIndexSwitchIsRecordedOnlyWhenTheServerSwitched)
{
    ASSERT_EQ(Login(), 0);
    ASSERT_EQ(OpenDatabase(), 0);
    ASSERT_EQ(OpenCursor(cursor, kCur, PeopleStream()), 0);
    TSKProxyCursor *c = Cursor(cursor);
    // The bookmark size under the index the cursor opened on, index 0.
    const std::uint32_t sequential = c->BookmarkSize();
    // 24 plus the key length of index 1. With the 21-byte key noted above, that is 45. It must
    // differ from the sequential size for the checks to prove anything.
    const std::uint32_t byName = 24 + c->Dictionary().IndexKeyLength(1);
    ASSERT_NE(sequential, byName);

    // Two server refusals and a time-out. None of them changes the proxy's index number or
    // bookmark size.
    for (TskResult refusal : {0x2205, 0x2A0C, 288}) {
        // 288 is the timed-out result from the send-and-wait cases, so that case is scripted as a
        // time-out rather than an answer.
        transport->Script(refusal == 288 ? TimedOut() : Answer({}, refusal));
        EXPECT_EQ(engine->CursorSwitchToIndex(cursor, "ByName", 0, true), refusal);
        EXPECT_EQ(c->IndexNumber(), 0);
        EXPECT_EQ(c->BookmarkSize(), sequential);
    }

    transport->Script(Answer({}));
    // "byname" finds "ByName": the name lookup ignores case.
    ASSERT_EQ(engine->CursorSwitchToIndex(cursor, "byname", 0, false), 0);
    EXPECT_EQ(c->IndexNumber(), 1);
    EXPECT_EQ(c->BookmarkSize(), byName);
    // The bookmark request follows the new size.
    transport->Script(Answer(fill(byName, 1)));
    Bytes bookmark(byName);
    EXPECT_EQ(engine->CursorGetBookmark(cursor, bookmark.data()), 0);
    // After the switch, the bookmark request carries the server cursor followed by the new size.
    EXPECT_EQ(Last().Body, cat({le32(kCur), le32(byName)}));

    // By number when no name is given.
    transport->Script(Answer({}));
    // An empty name selects by number, here index 0, which brings back its name and the sequential
    // bookmark size.
    ASSERT_EQ(engine->CursorSwitchToIndex(cursor, "", 0, false), 0);
    EXPECT_EQ(c->IndexName(), c->Dictionary().IndexName(0));
    EXPECT_EQ(c->BookmarkSize(), sequential);
}

// ---- Limits, results and refusals ------------------------------------------------------------

TEST_F(RemoteEngine, BatchesBeyond65500BytesAreRefusedBeforeSending)
{
    OpenAll();
    // Enough bytes for 656 records of 100 bytes, one more than the accepted batch.
    Bytes records(656 * 100, 1);
    std::vector<TskResult> errors(656);
    // 655 four-byte result slots, one for each record in the accepted batch.
    transport->Script(Answer(Bytes(655 * 4, 0)));
    // 655 × 100 = 65500 bytes, exactly the limit, so the batch is sent.
    EXPECT_EQ(engine->RecordInsertBatch(cursor, 655, 100, records.data(), errors.data()), 0);
    EXPECT_EQ(SentCount(), 1u);
    // 656 × 100 = 65600 bytes is over the limit. It is refused with 9500, as a delete batch of the
    // same size is, and so is a record length of 0.
    EXPECT_EQ(engine->RecordInsertBatch(cursor, 656, 100, records.data(), errors.data()), 9500);
    EXPECT_EQ(engine->RecordDeleteBatch(cursor, 656, 100, records.data(), errors.data()), 9500);
    EXPECT_EQ(engine->RecordInsertBatch(cursor, 1, 0, records.data(), errors.data()), 9500);
    // None of the three refusals reached the transport.
    EXPECT_EQ(SentCount(), 1u);
}

TEST_F(RemoteEngine, ANameLongerThanItsFieldIsRefusedByTheDestructiveMessages)
{
    OpenAll();
    // A 32-character name. Each destructive call refuses it with 9986 before sending.
    const std::string name32(32, 'n');
    EXPECT_EQ(engine->TableDelete(database, name32), 9986);
    EXPECT_EQ(engine->TableEmpty(database, 0, name32), 9986);
    EXPECT_EQ(engine->TableRename(database, "Old", name32), 9986);
    EXPECT_EQ(engine->AliasDelete(name32, client), 9986);
    EXPECT_EQ(SentCount(), 0u);
}

TEST_F(RemoteEngine, ARefusedTransactionStartIsRaised)
{
    OpenAll();
    transport->Script(Answer({}, 0x2801));
    try {
        // This call reports a server refusal by throwing, not by returning a code.
        engine->TransactionStart(database, false);
        FAIL() << "no exception";
    } catch (const EskDatabaseError &e) {
        // The exception carries the server's code unchanged.
        EXPECT_EQ(e.ErrorCode(), 0x2801);
    }
}

TEST_F(RemoteEngine, ATaskThatCouldNotStartLeavesItsIdentifierAtMinusOne)
{
    OpenAll();
    // Seeded with a marker so the -1 written on failure is visible.
    std::int32_t id = 77;
    transport->Script(Answer({}, 0x2A04));
    EXPECT_EQ(engine->TablePack(database, "People", id), 0x2A04);
    EXPECT_EQ(id, -1);
    // On success the task identifier comes from the reply: 9.
    transport->Script(Answer(le32(9)));
    EXPECT_EQ(engine->IndexRebuild(database, "People", "ByName", 1, id), 0);
    EXPECT_EQ(id, 9);
}

TEST_F(RemoteEngine, AnEndOfBlobReadsNothing)
{
    OpenAll();
    std::uint32_t bytesRead = 1234;
    Bytes buffer(8, 0xEE);
    // The reply holds two bytes of data but result 8711. Neither the bytes nor their length are
    // passed on.
    transport->Script(Answer(cat({le32(2), {1, 2}}), 8711));
    EXPECT_EQ(engine->BlobRead(cursor, TskBlobNumber{}, 0, 8, buffer.data(), bytesRead), 8711);
    EXPECT_EQ(bytesRead, 0u);
    EXPECT_EQ(buffer, Bytes(8, 0xEE));
}

TEST_F(RemoteEngine, ATransportThatIsNotStartedRaisesExceptInTheOpeningOperations)
{
    OpenAll();
    transport->SetState(sksInactive);
    // Operations that open an exchange throw when the transport is not started. SessionAdd returns
    // 1286 instead, the code the failed-login cases give for this state.
    EXPECT_THROW(engine->RecordGetNext(cursor, 0, nullptr), EskServerComponentError);
    TskSessionID s = 0;
    EXPECT_EQ(engine->SessionAdd(client, 10, s), 1286);
    // The session output is left at its starting value.
    EXPECT_EQ(s, 0u);
}

TEST_F(RemoteEngine, QuestionsWithoutALoginAnswerLocally)
{
    // Without a login, each question is answered locally: IsReadOnly and NoAutoSaveCfg give false,
    // the other two give fixed codes, and nothing is sent.
    EXPECT_FALSE(engine->IsReadOnly());
    double dt = 0;
    EXPECT_EQ(engine->GetServerDateTime(dt), 9990);
    EXPECT_EQ(engine->RecoveryAliasList(), 12289);
    EXPECT_FALSE(engine->NoAutoSaveCfg());
    EXPECT_EQ(SentCount(), 0u);

    ASSERT_EQ(Login(), 0);
    // Scripted to fail the date-time question that follows.
    transport->Script(Answer({}, 0x2A01));
    // A failed question reads as "not read-only"; the date-time keeps the local value.
    const double before = LocalDateTimeNow();
    EXPECT_EQ(engine->GetServerDateTime(dt), 0x2A01);
    EXPECT_GE(dt, before);
    // Less than 1.0 after the bound, so the fallback is a current local reading.
    EXPECT_LT(dt - before, 1.0);
    // A one-byte reply of 1 is read as read-only.
    transport->Script(Answer({1}));
    EXPECT_TRUE(engine->IsReadOnly());
}

TEST_F(RemoteEngine, ServerNamesComeFromTheTransport)
{
    transport->ServerNames = {"A@127.0.0.1", "B@127.0.0.2"};
    std::vector<std::string> names;
    // The names are handed back exactly as the transport lists them.
    EXPECT_EQ(engine->GetServerNames(&names, 100), 0);
    EXPECT_EQ(names, transport->ServerNames);
}

// ---- The transport ---------------------------------------------------------------------------

TEST_F(RemoteEngine, ChangingTheTransportDeactivatesTheDependents)
{
    TskComponentPtr<RecordingDependent> dependent(new RecordingDependent);
    engine->AddDependent(dependent.get());
    // Setting the transport the engine already uses does not deactivate its dependents.
    engine->SetTransport(transport.get());
    EXPECT_EQ(dependent->Count(dnDeactivate), 0);

    TskComponentPtr<FakeTransport> other(new FakeTransport);
    // Switching to another transport deactivates them once and moves the engine's registration
    // from the old transport to the new one.
    engine->SetTransport(other.get());
    EXPECT_EQ(dependent->Count(dnDeactivate), 1);
    EXPECT_FALSE(transport->HasDependent(engine.get()));
    EXPECT_TRUE(other->HasDependent(engine.get()));

    // The transport going away is heard (its deactivation, then its destruction), and the
    // engine lets go of it.
    other.reset();
    EXPECT_EQ(engine->Transport(), nullptr);
    EXPECT_EQ(dependent->Count(dnDeactivate), 3);
    // Unregistered before the dependent is released.
    engine->RemoveDependent(dependent.get());
}

TEST_F(RemoteEngine, AGoneTransportIsNeverReachedAgain)
{
    OpenAll();
    // The transport is destroyed while the login and its proxies are still open.
    transport.reset();
    EXPECT_EQ(engine->Transport(), nullptr);
    // The proxies let go of it too: a request fails as with a transport not started, and the
    // engine's release hangs nothing up through freed memory.
    EXPECT_THROW(engine->CursorSetToBegin(cursor), EskServerComponentError);
    // Freeing the engine now ends without a call into the destroyed transport.
    engine.reset();
}

TEST_F(RemoteEngine, EnginesJoinAndLeaveTheProcessWideLists)
{
    // Each list is keyed by the engine's address as an integer and searched under its read lock.
    auto contains = [](TskThreadList *list, const void *engine) {
        std::intptr_t key = reinterpret_cast<std::intptr_t>(engine);
        list->BeginRead();
        bool found = list->IndexOf(&key) >= 0;
        list->EndRead();
        return found;
    };
    // The address is kept so it can still be looked up after the engine is freed.
    const void *e = engine.get();
    EXPECT_TRUE(contains(RemoteServerEngineList, e));
    EXPECT_TRUE(contains(ServerEngineList, e));
    // Freeing the engine removes it from both lists.
    engine.reset();
    EXPECT_FALSE(contains(RemoteServerEngineList, e));
    EXPECT_FALSE(contains(ServerEngineList, e));
}

} // namespace
