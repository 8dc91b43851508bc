// The request dispatcher without sockets: each message decoded, checked against the connection
// that sends it, carried out and answered in its documented layout; what a connection holds is
// released when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "dispatch_test_support.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class DispatcherTest : public DispatchFixture {
protected:
    // A connection with a session, the Main database and People built and opened on Index.
    struct Client {
        // The port lives on the heap so that its address stays fixed when a Client is moved, since
        // Calls keeps a reference to it.
        std::unique_ptr<DirectPort> port;
        std::unique_ptr<Calls> calls;
        std::uint32_t db = 0;
        OpenedTable people;
    };

    // Builds People only when asked: a second client of the same table passes false, because
    // building an existing name answers kAlreadyExists and would fail the helper's expectation.
    Client Connect(std::uint32_t clientId, bool build, std::int32_t index = 0)
    {
        TableClient c = ConnectToTable(*dispatcher_, clientId, "People",
                                       build ? people_.get() : nullptr, index);
        // Moves each part out of the TableClient, the opened table's dictionary included, so that
        // Client owns all of them.
        return Client{std::move(c.port), std::move(c.calls), c.db, std::move(c.table)};
    }

    // The qualified call is needed: written unqualified, the name would find this member and call
    // itself.
    Bytes Person(std::uint32_t id, const std::string &name, const std::string &city,
                 std::int16_t age)
    {
        // Binds the fixture's People dictionary, so tests pass only the field values.
        return sk2test::Person(*people_, id, name, city, age);
    }
};

// Builds People, shows that a second build under the same name in other case is refused, opens by
// index name, and then checks the table messages' exact replies.
TEST_F(DispatcherTest, TableOpenAnswersTheDictionaryAndTheIndex)
{
    DirectPort port(*dispatcher_, 1);
    Calls calls(port);
    std::uint32_t db = calls.SessionAndDatabase();
    ASSERT_EQ(calls.Build(db, "People", *people_), 0);
    EXPECT_EQ(calls.Build(db, "PEOPLE", *people_), kAlreadyExists);

    OpenedTable t;
    // The index number passed is 0, yet the name "BYNAME" decides the index, as the check below
    // shows.
    ASSERT_EQ(calls.Open(db, "People", t, 0, "BYNAME"), 0);
    EXPECT_NE(t.cursor, 0u);
    EXPECT_EQ(t.index, 2); // found by name, case aside
    EXPECT_EQ(t.dict->RecordLength(), people_->RecordLength());
    ASSERT_EQ(t.dict->IndexCount(), people_->IndexCount());
    for (std::int32_t i = 0; i < people_->IndexCount(); ++i) {
        EXPECT_EQ(t.dict->IndexName(i), people_->IndexName(i));
        EXPECT_EQ(t.dict->IndexKeyLength(i), people_->IndexKeyLength(i));
    }

    // TableGetDictionary answers the same stream alone.
    Answer d = calls.Raw(sknmTableGetDictionary, BodyOf(TskTableNameRequest{db, "people"}));
    ASSERT_EQ(d.error, 0);
    // A fresh dictionary is read from the reply alone and compared with the one the table was
    // built from.
    TskDataDictionary again(4096);
    // The count returned must equal the body's size, so nothing follows the stream in this reply,
    // unlike TableOpen's.
    EXPECT_EQ(again.ReadFromStream(d.body), d.body.size());
    EXPECT_EQ(again.RecordLength(), people_->RecordLength());

    // The table list: 48-byte entries, the name as a length byte and its characters.
    Answer l = calls.Raw(sknmTableGetList, BodyOf(TskTableGetListRequest{db, ""}));
    ASSERT_EQ(l.error, 0);
    // A single 48-byte entry means exactly one table, the one built above.
    ASSERT_EQ(l.body.size(), 48u);
    // Byte 0 holds the name's length and the characters follow it, so the range is [1, 1 +
    // length).
    EXPECT_EQ(std::string(l.body.begin() + 1, l.body.begin() + 1 + l.body[0]), "People");

    // Each case gives a message, its body, the expected code and the exact reply body, which is
    // empty when the code is an error.
    struct Case {
        std::uint32_t msg;
        Bytes body;
        TskResult error;
        Bytes reply;
    };
    const Case cases[] = {
        {sknmTableExists, BodyOf(TskTableNameRequest{db, "PEOPLE"}), 0, {1}},
        {sknmTableExists, BodyOf(TskTableNameRequest{db, "Nobody"}), 0, {0}},
        {sknmTableLockedExclusive, BodyOf(TskTableNameRequest{db, "People"}), 0, {0}},
        {sknmTableOpen,
         BodyOf(TskTableOpenRequest{db, "Nobody", "", 0, 1, 1, 0}),
         kObjectNotFound,
         {}},
        {sknmTableOpen,
         BodyOf(TskTableOpenRequest{db, "People", "NoSuch", 0, 1, 1, 0}),
         kIndexNotFound,
         {}},
    };
    // MessageName labels each failure with the message that caused it.
    for (const Case &c : cases) {
        Answer a = calls.Raw(c.msg, c.body);
        EXPECT_EQ(a.error, c.error) << MessageName(c.msg);
        EXPECT_EQ(a.body, c.reply) << MessageName(c.msg);
    }
}

TEST_F(DispatcherTest, RecordsAreWrittenAndReadBothWaysWithBookmarks)
{
    // Index 2 orders the records by name, so reading order tells whether the index is used.
    Client a = Connect(1, true, 2); // ByName
    Calls &calls = *a.calls;
    // The records go in out of name order and with Id 0; AutoIncrementNumbersNewRecords shows such
    // records getting numbers.
    for (auto [name, age] : {std::pair{"carol", 41}, {"Alice", 30}, {"bob", 25}})
        ASSERT_EQ(calls.Insert(a.people, Person(0, name, "Oslo", static_cast<std::int16_t>(age))),
                  0);
    EXPECT_EQ(calls.Count(a.people), 3u);
    // Names reads forward from the start until kAtEnd, and with false backward from the end until
    // kAtBeginning.
    EXPECT_EQ(calls.Names(a.people), (std::vector<std::string>{"Alice", "bob", "carol"}));
    EXPECT_EQ(calls.Names(a.people, false), (std::vector<std::string>{"carol", "bob", "Alice"}));

    // A bookmark on "bob" brings the cursor back there from anywhere.
    ASSERT_EQ(calls.Simple(sknmCursorSetToBegin, a.people.cursor), 0);
    Bytes r;
    // The first read puts the cursor on Alice and the second on bob; a bookmark is taken after
    // each.
    ASSERT_EQ(calls.Read(sknmRecordGetNext, a.people, r), 0);
    Bytes first = calls.Bookmark(a.people);
    ASSERT_EQ(calls.Read(sknmRecordGetNext, a.people, r), 0);
    Bytes bob = calls.Bookmark(a.people);
    // Moving to the end first proves that SetToBookmark brings the cursor back from elsewhere, not
    // just leaves it where it was.
    ASSERT_EQ(calls.Simple(sknmCursorSetToEnd, a.people.cursor), 0);
    ASSERT_EQ(calls.SetToBookmark(a.people, bob), 0);
    ASSERT_EQ(calls.Read(sknmRecordGet, a.people, r), 0);
    EXPECT_EQ(NameOf(*people_, r), "bob");
    // The reply's first four bytes are a signed compare result: -1 means the first bookmark comes
    // before bob's in the index order.
    Answer cmp = calls.Raw(sknmCursorCompareBookmarks,
                           BodyOf(TskCursorCompareBookmarksRequest{a.people.cursor, first, bob}));
    ASSERT_EQ(cmp.error, 0);
    EXPECT_EQ(static_cast<std::int32_t>(U32At(cmp.body, 0)), -1);

    // Modify moves the record in the index; delete leaves the cursor on a gap.
    Bytes changed = Person(IdOf(*people_, r), "zed", "Oslo", 26);
    ASSERT_EQ(calls.Modify(a.people, changed), 0);
    EXPECT_EQ(calls.Names(a.people), (std::vector<std::string>{"Alice", "carol", "zed"}));
    ASSERT_EQ(calls.SetToBookmark(a.people, first), 0);
    // Delete is given the record length, so its reply carries the image of the deleted record,
    // here Alice.
    Answer del = calls.Raw(
        sknmRecordDelete, BodyOf(TskRecordDeleteRequest{a.people.cursor, a.people.RecordLength()}));
    ASSERT_EQ(del.error, 0);
    EXPECT_EQ(NameOf(*people_, del.body), "Alice");
    // After the delete the cursor sits on a gap: getting the current record answers
    // kRecordDeleted, while GetNext moves on to carol.
    EXPECT_EQ(calls.Read(sknmRecordGet, a.people, r), kRecordDeleted);
    ASSERT_EQ(calls.Read(sknmRecordGetNext, a.people, r), 0);
    EXPECT_EQ(NameOf(*people_, r), "carol");
    EXPECT_EQ(calls.Count(a.people), 2u);

    // Without a buffer (R = 0) the cursor moves and nothing comes back.
    ASSERT_EQ(calls.Simple(sknmCursorSetToBegin, a.people.cursor), 0);
    // R = 0 and B = 0 ask for no data, so the reply body is empty, yet the cursor has moved to
    // carol, as the RecordGet below shows.
    Answer moved =
        calls.Raw(sknmRecordGetNext, BodyOf(TskRecordReadRequest{a.people.cursor, 0, 0, 0}));
    EXPECT_EQ(moved.error, 0);
    EXPECT_TRUE(moved.body.empty());
    ASSERT_EQ(calls.Read(sknmRecordGet, a.people, r), 0);
    EXPECT_EQ(NameOf(*people_, r), "carol");
    // Checks the database's integrity through a handle of the engine's own, apart from this
    // connection.
    ExpectIntact();
}

TEST_F(DispatcherTest, ARecordReadCarriesItsBookmarkOnlyForAConnectionThatAskedForIt)
{
    // A connection granted skwaRecordBookmark whose read of one record names the cursor's
    // bookmark size gets the record and its bookmark after it: one round trip reads a row a
    // dataset can come back to. Every other read gets the record alone, as the protocol has it:
    // a client that never asked sends the bookmark size with every buffer it gives, and copies
    // the reply into an image of the record's length.
    Client a = Connect(1, true, 2); // ByName
    Calls &calls = *a.calls;
    for (auto [name, age] : {std::pair{"carol", 41}, {"Alice", 30}, {"bob", 25}})
        ASSERT_EQ(calls.Insert(a.people, Person(0, name, "Oslo", static_cast<std::int16_t>(age))),
                  0);
    // r is the table's record length and b the cursor's bookmark size; the cases name these sizes
    // in their requests.
    const std::uint32_t cursor = a.people.cursor, r = a.people.RecordLength();
    const std::uint32_t b = a.people.BookmarkSize();
    // A zero size would make the "without a bookmark size" case the same as the others, and would
    // wrap b - 1 to 0xFFFFFFFF.
    ASSERT_GT(b, 0u);
    struct Case {
        const char *what;
        std::uint32_t msg;
        // A positioning message, or sknmRecordGetNext, which means a read is done first so that
        // RecordGet has a current record.
        std::uint32_t from; // where the cursor is put first
        std::uint32_t bookmarkSize;
        const char *name; // the record read
        bool withBookmark; // for a connection that asked
    };
    const Case cases[] = {
        {"next", sknmRecordGetNext, sknmCursorSetToBegin, b, "Alice", true},
        {"prior", sknmRecordGetPrior, sknmCursorSetToEnd, b, "carol", true},
        {"next without a bookmark size", sknmRecordGetNext, sknmCursorSetToBegin, 0, "Alice",
         false},
        {"next with another bookmark size", sknmRecordGetNext, sknmCursorSetToBegin, b - 1, "Alice",
         false},
        {"current, after a next", sknmRecordGet, sknmRecordGetNext, b, "Alice", true},
        {"by key", sknmRecordGetForKey, sknmCursorSetToBegin, b, "bob", true},
    };
    // Every case runs twice: first with the grant withheld, then with it given.
    for (bool asked : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (asked ? ", asked for" : ", not asked for"));
            // The grant is cleared while the cursor is positioned, because Calls::Read expects
            // exactly R bytes back and would fail if a bookmark followed.
            a.port->SetWireAdditions(0);
            ASSERT_EQ(calls.Simple(sknmCursorSetToBegin, cursor), 0);
            if (c.from == sknmRecordGetNext) {
                Bytes first;
                ASSERT_EQ(calls.Read(sknmRecordGetNext, a.people, first), 0);
            } else {
                ASSERT_EQ(calls.Simple(c.from, cursor), 0);
            }
            // The grant is given only now, so that it covers only the read under test.
            a.port->SetWireAdditions(asked ? skwaRecordBookmark : 0);
            // The search key is a People image with only the name "bob" set; the look-up finds bob
            // wherever the cursor was.
            const Bytes key = Person(0, "bob", "", 0);
            const Answer read =
                c.msg == sknmRecordGetForKey
                    ? calls.Raw(c.msg,
                                BodyOf(TskRecordGetForKeyRequest{cursor, false, 1, 0, r,
                                                                 c.bookmarkSize, TskByteView(key)}))
                    : calls.Raw(c.msg, BodyOf(TskRecordReadRequest{cursor, r, c.bookmarkSize, 0}));
            ASSERT_EQ(read.error, 0);
            // A bookmark follows only when the connection asked for one and the case names the
            // cursor's own size b. A size of 0 or b - 1 gets the record alone.
            const bool withBookmark = asked && c.withBookmark;
            ASSERT_EQ(read.body.size(), withBookmark ? r + b : r);
            // The first r bytes are always the record, whether or not a bookmark follows.
            EXPECT_EQ(NameOf(*people_, Bytes(read.body.begin(), read.body.begin() + r)), c.name);
            if (withBookmark) {
                // The bookmark that follows equals one taken afterwards, so it marks where the
                // read left the cursor.
                EXPECT_EQ(Bytes(read.body.begin() + r, read.body.end()), calls.Bookmark(a.people));
            }
        }
    }
}

TEST_F(DispatcherTest, AutoIncrementNumbersNewRecords)
{
    // Index 1 orders the records by Id, so reading from the end yields the highest number.
    Client a = Connect(1, true, 1); // ById
    Calls &calls = *a.calls;
    for (const char *name : {"a", "b", "c"})
        ASSERT_EQ(calls.Insert(a.people, Person(0, name, "x", 1)), 0);
    // The first four bytes hold the counter, 3 after three inserts, which makes it the last number
    // given out.
    Answer v = calls.Raw(sknmTableGetAutoInc, BodyOf(TskCursorRequest{a.people.cursor}));
    ASSERT_EQ(v.error, 0);
    EXPECT_EQ(U32At(v.body, 0), 3u);
    // The counter is set to 100, and the next insert is numbered 101, one past it.
    ASSERT_EQ(
        calls.Raw(sknmTableSetAutoInc, BodyOf(TskTableSetAutoIncRequest{a.people.cursor, 100}))
            .error,
        0);
    ASSERT_EQ(calls.Insert(a.people, Person(0, "d", "x", 1)), 0);
    Bytes r;
    // Reading backward from the end of ById gives the highest Id, the record just inserted.
    ASSERT_EQ(calls.Simple(sknmCursorSetToEnd, a.people.cursor), 0);
    ASSERT_EQ(calls.Read(sknmRecordGetPrior, a.people, r), 0);
    EXPECT_EQ(IdOf(*people_, r), 101u);
    EXPECT_EQ(NameOf(*people_, r), "d");
}

TEST_F(DispatcherTest, TransactionsRollBackCommitAndDieWithTheirConnection)
{
    Client a = Connect(1, true);
    // B opens the table A built; its reads show what other connections see of A's work.
    Client b = Connect(2, false);
    Calls &ca = *a.calls;
    ASSERT_EQ(ca.Transaction(a.db, true), 0);
    // A second start while a transaction runs is refused with kTransactionActive and leaves the
    // first one running.
    EXPECT_EQ(ca.Transaction(a.db, true), kTransactionActive);
    ASSERT_EQ(ca.Insert(a.people, Person(0, "gone", "x", 1)), 0);
    // Ending with commit false rolls back, so B counts no records.
    ASSERT_EQ(ca.Transaction(a.db, false, false), 0);
    EXPECT_EQ(b.calls->Count(b.people), 0u);

    ASSERT_EQ(ca.Transaction(a.db, true), 0);
    ASSERT_EQ(ca.Insert(a.people, Person(0, "kept", "x", 1)), 0);
    EXPECT_EQ(b.calls->Count(b.people), 0u); // not before the commit
    ASSERT_EQ(ca.Transaction(a.db, false, true), 0);
    EXPECT_EQ(b.calls->Names(b.people), (std::vector<std::string>{"kept"}));
    // Ending when no transaction runs answers kNotApplicable.
    EXPECT_EQ(ca.Transaction(a.db, false, true), kNotApplicable);

    // A connection that drops inside a transaction loses what the transaction did.
    ASSERT_EQ(ca.Transaction(a.db, true), 0);
    ASSERT_EQ(ca.Insert(a.people, Person(0, "lost", "x", 1)), 0);
    // Close tells the dispatcher the connection has gone while its transaction still runs.
    a.port->Close();
    EXPECT_EQ(b.calls->Names(b.people), (std::vector<std::string>{"kept"}));
    // ... and the file's write lock with it: the other connection can write at once.
    EXPECT_EQ(b.calls->Insert(b.people, Person(0, "next", "x", 1)), 0);
    ExpectIntact();
}

TEST_F(DispatcherTest, RecordLocksHoldOffOtherConnectionsUntilReleasedOrDropped)
{
    Client a = Connect(1, true);
    Client b = Connect(2, false);
    ASSERT_EQ(a.calls->Insert(a.people, Person(0, "shared", "x", 1)), 0);
    Bytes r;
    // B's read puts its cursor on the same record that A will lock.
    ASSERT_EQ(b.calls->Read(sknmRecordGetNext, b.people, r), 0);

    // A writes-locks the record; B's write lock waits out its time-out less the margin.
    ASSERT_EQ(a.calls->Read(sknmRecordGet, a.people, r, 2), 0);
    Answer locked =
        a.calls->Raw(sknmRecordIsLocked, BodyOf(TskCursorLockRequest{a.people.cursor, 2}));
    ASSERT_EQ(locked.error, 0);
    EXPECT_EQ(locked.body, Bytes{1});
    auto start = Clock::now();
    // B asks with a time-out of 800 ms; it must be refused after at least 450 ms, and before the
    // client would stop waiting.
    EXPECT_EQ(b.calls->Read(sknmRecordGet, b.people, r, 2, 800), kRecordLocked);
    std::int64_t waited = MsSince(start);
    EXPECT_GE(waited, 450);
    EXPECT_LT(waited, 800 + 500); // the client waits time-out + 500 ms
    // Reading without a lock is not held up; modifying is.
    EXPECT_EQ(b.calls->Read(sknmRecordGet, b.people, r, 0, 800), 0);
    EXPECT_EQ(b.calls
                  ->Raw(sknmRecordModify,
                        BodyOf(TskRecordModifyRequest{b.people.cursor, b.people.BookmarkSize(),
                                                      true, TskByteView(r)}),
                        500)
                  .error,
              kRecordLocked);

    // Once A releases the lock, B's locking read succeeds at once.
    ASSERT_EQ(a.calls
                  ->Raw(sknmRecordReleaseLock,
                        BodyOf(TskRecordReleaseLockRequest{a.people.cursor, false}))
                  .error,
              0);
    EXPECT_EQ(b.calls->Read(sknmRecordGet, b.people, r, 2, 800), 0);

    // B holds it now; when B's connection drops, A gets it at once.
    b.port->Close();
    start = Clock::now();
    EXPECT_EQ(a.calls->Read(sknmRecordGet, a.people, r, 2, 800), 0);
    EXPECT_LT(MsSince(start), 400);
}

// The user who asks is at the keyboard, the one who holds the record may edit it for as long
// as they like: whatever the request's time-out (none at all here), a record that another
// connection holds locked is refused within the lock's short wait, to each request that would
// lock it, rather than waited for until the holder lets it go.
TEST_F(DispatcherTest, ARecordAnotherConnectionHoldsIsRefusedPromptlyWhateverTheTimeOut)
{
    struct Case {
        const char *name;
        // Each case asks for the record through B's calls and cursor, with a request time-out of
        // 0.
        std::function<TskResult(Calls &, const OpenedTable &, Bytes &)> ask;
    };
    const Case cases[] = {
        {"a read that locks", [](Calls &c, const OpenedTable &t,
                                 Bytes &r) { return c.Read(sknmRecordGet, t, r, 2, 0); }},
        {"a change",
         [](Calls &c, const OpenedTable &t, Bytes &r) {
             return c
                 .Raw(sknmRecordModify,
                      BodyOf(
                          TskRecordModifyRequest{t.cursor, t.BookmarkSize(), true, TskByteView(r)}),
                      0)
                 .error;
         }},
        {"a deletion",
         [](Calls &c, const OpenedTable &t, Bytes &) {
             // A record length of 0 deletes without asking for the deleted record back.
             return c.Raw(sknmRecordDelete, BodyOf(TskRecordDeleteRequest{t.cursor, 0}), 0).error;
         }},
    };
    Client a = Connect(1, true);
    Client b = Connect(2, false);
    ASSERT_EQ(a.calls->Insert(a.people, Person(0, "held", "x", 1)), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes r;
        // A takes a write lock again in each round, because the previous round released it.
        ASSERT_EQ(a.calls->Simple(sknmCursorSetToBegin, a.people.cursor), 0);
        ASSERT_EQ(a.calls->Read(sknmRecordGetNext, a.people, r, 2), 0);
        // B's plain read puts its cursor on the held record without locking it.
        ASSERT_EQ(b.calls->Simple(sknmCursorSetToBegin, b.people.cursor), 0);
        ASSERT_EQ(b.calls->Read(sknmRecordGetNext, b.people, r), 0);
        std::atomic<bool> answered{false};
        TskResult rc = -1;
        // The request runs on its own thread, so that this thread can still release the lock if
        // B's request never came back.
        std::thread asking([&] {
            rc = c.ask(*b.calls, b.people, r);
            answered = true;
        });
        // The holder lets the record go only once B has its answer (or once a wait that
        // would never end has gone on long enough).
        EXPECT_TRUE(quvaro_test::WaitFor([&] { return answered.load(); }));
        ASSERT_EQ(a.calls
                      ->Raw(sknmRecordReleaseLock,
                            BodyOf(TskRecordReleaseLockRequest{a.people.cursor, false}))
                      .error,
                  0);
        asking.join();
        // rc is read only after the join, which makes the other thread's write to it visible here.
        EXPECT_EQ(rc, kRecordLocked);
    }
}

class CappedWaitTest : public DispatcherTest {
protected:
    DispatcherOptions Options() override
    {
        DispatcherOptions o;
        // Caps a lock wait at 300 ms, even for a request whose time-out of 0 would otherwise wait
        // for ever.
        o.maxWaitMs = 300;
        return o;
    }
};

TEST_F(CappedWaitTest, ATimeOutOfZeroStillEndsALockWait)
{
    Client a = Connect(1, true);
    Client b = Connect(2, false);
    ASSERT_EQ(a.calls->Insert(a.people, Person(0, "x", "x", 1), 2), 0); // inserted locked
    Bytes r;
    ASSERT_EQ(b.calls->Read(sknmRecordGetNext, b.people, r), 0);
    auto start = Clock::now();
    // The refusal comes near the 300 ms cap: after at least 250 ms, and well before 3000 ms.
    EXPECT_EQ(b.calls->Read(sknmRecordGet, b.people, r, 2, 0), kRecordLocked);
    EXPECT_GE(MsSince(start), 250);
    EXPECT_LT(MsSince(start), 3000);
    // B's transaction holds the database file's write lock; A's insert waits for it, and gives
    // up within the cap.
    EXPECT_EQ(b.calls->Transaction(b.db, true), 0);
    start = Clock::now();
    // The wait for the file's write lock is refused with the same code as a record lock, and
    // within the cap.
    EXPECT_EQ(a.calls->Insert(a.people, Person(0, "y", "x", 1)), kRecordLocked);
    EXPECT_LT(MsSince(start), 3000);
}

TEST_F(CappedWaitTest, AStatementsOwnTimeOutOutlivesTheCapThatBoundsOneWithout)
{
    // The recursive query never ends, since count(*) runs over an endless sequence, so only a
    // time-out stops it.
    const std::string runaway =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
    constexpr std::int32_t kOwnMs = 1000;
    struct Case {
        std::int32_t own;           // the statement's time-out
        std::int32_t request;       // the request's (0: the client waits for ever)
        TskWireAdditions additions; // what the client was granted
        bool whole;                 // the statement runs its whole time-out
    };
    // With its own time-out of 1000 ms a statement runs all of it. With none, the 300 ms cap stops
    // it. A request time-out of 600 ms shortens it, unless the connection was granted work
    // notices.
    const Case cases[] = {
        {kOwnMs, 0, 0, true},
        {0, 0, 0, false}, // the cap
        // A client that waits only its request's time-out, and one that work notices hold.
        {kOwnMs, 600, 0, false},
        {kOwnMs, 600, skwaWorkNotices, true},
    };
    Client a = Connect(1, true);
    for (const Case &c : cases) {
        // The trace names each case's statement time-out, request time-out and granted additions.
        SCOPED_TRACE(testing::Message() << c.own << " " << c.request << " " << c.additions);
        // The grant is changed per case on the same connection; the dispatcher reads it from the
        // connection on each request.
        a.port->SetWireAdditions(c.additions);
        // Run at once, and allocated, prepared and run.
        auto start = Clock::now();
        // The statement's own time-out goes in the request body, and the request's time-out is
        // passed separately, 0 meaning the client waits for ever.
        EXPECT_EQ(a.calls
                      ->Raw(sknmSQLExecDirect,
                            BodyOf(TskSQLExecDirectRequest{a.db, c.own, 0, runaway}), c.request)
                      .error,
                  kSqlTimedOut);
        std::vector<std::int64_t> took{MsSince(start)};
        // A prepared statement gets its time-out when it is allocated, so the Exec below carries
        // none of its own.
        const Answer alloc =
            a.calls->Raw(sknmSQLAlloc, BodyOf(TskDatabaseTimeoutRequest{a.db, c.own}), 0);
        ASSERT_EQ(alloc.error, 0);
        // The first four bytes of the allocation's reply are the statement's handle.
        const std::uint32_t stmt = U32At(alloc.body, 0);
        ASSERT_EQ(
            a.calls->Raw(sknmSQLPrepare, BodyOf(TskSQLPrepareRequest{stmt, runaway}), 0).error, 0);
        start = Clock::now();
        EXPECT_EQ(a.calls->Raw(sknmSQLExec, BodyOf(TskSQLExecRequest{stmt, 0}), c.request).error,
                  kSqlTimedOut);
        took.push_back(MsSince(start));
        // Both timings, the direct run and the prepared one, are judged against 900 ms (kOwnMs -
        // 100): at least that when the whole time-out runs, less otherwise.
        for (const std::int64_t ms : took) {
            if (c.whole) {
                EXPECT_GE(ms, kOwnMs - 100);
            } else {
                EXPECT_LT(ms, kOwnMs - 100);
            }
        }
    }
}

TEST_F(DispatcherTest, IdentifiersOfAnotherConnectionAreRefused)
{
    Client a = Connect(1, true);
    ASSERT_EQ(a.calls->Insert(a.people, Person(0, "mine", "x", 1)), 0);
    // A second session of A's, which B will try to use.
    std::uint32_t session = a.calls->SessionAdd();
    // Connection 2 has no session and no database of its own, only A's identifiers to try.
    DirectPort other(*dispatcher_, 2);
    Calls b(other);

    const std::uint32_t db = a.db, cur = a.people.cursor, rl = a.people.RecordLength();
    Bytes record = Person(0, "theirs", "x", 1);
    struct Case {
        std::uint32_t msg;
        Bytes body;
    };
    // Each message names one of A's session, database or cursor; each must be refused as if the
    // identifier did not exist.
    const Case cases[] = {
        {sknmSessionSetCurrent, BodyOf(TskSessionRequest{session})},
        {sknmSessionRemove, BodyOf(TskSessionRequest{session})},
        {sknmDatabaseClose, BodyOf(TskDatabaseRequest{db})},
        {sknmDatabaseQueryValue, BodyOf(TskDatabaseRequest{db})},
        {sknmTableGetList, BodyOf(TskTableGetListRequest{db, ""})},
        {sknmTransactionStart, BodyOf(TskTransactionStartRequest{db, false})},
        {sknmTableOpen, BodyOf(TskTableOpenRequest{db, "People", "", 0, 1, 1, 0})},
        {sknmTableDelete, BodyOf(TskTableDeleteRequest{db, "People"})},
        {sknmTableEmpty, BodyOf(TskTableEmptyRequest{db, 0, "People"})},
        {sknmCursorSetToBegin, BodyOf(TskCursorRequest{cur})},
        {sknmRecordGetNext, BodyOf(TskRecordReadRequest{cur, rl, 0, 0})},
        {sknmRecordInsert, BodyOf(TskRecordInsertRequest{cur, 0, 0, TskByteView(record)})},
        {sknmTableGetRecordCount, BodyOf(TskCursorRequest{cur})},
        {sknmCursorClone, BodyOf(TskCursorCloneRequest{cur, 0})},
        {sknmCursorClose, BodyOf(TskCursorRequest{cur})},
    };
    for (const Case &c : cases) {
        Answer answer = b.Raw(c.msg, c.body);
        EXPECT_EQ(answer.error, kInvalidHandle) << MessageName(c.msg);
        // A refusal carries no body, so it gives away nothing about A's objects.
        EXPECT_TRUE(answer.body.empty()) << MessageName(c.msg);
    }
    // Nor may a cursor of one connection be set to another's.
    std::uint32_t ownDb = b.SessionAndDatabase();
    OpenedTable own;
    ASSERT_EQ(b.Open(ownDb, "People", own), 0);
    EXPECT_EQ(
        b.Raw(sknmCursorSetToCursor, BodyOf(TskCursorSetToCursorRequest{own.cursor, cur})).error,
        kInvalidHandle);
    // B's own database, but A's cursor in the second field, is refused all the same.
    EXPECT_EQ(b.Raw(sknmTableEmpty, BodyOf(TskTableEmptyRequest{ownDb, cur, "People"})).error,
              kInvalidHandle);

    // All of it left A's objects as they were.
    EXPECT_EQ(a.calls->Count(a.people), 1u);
    // A can still make its session current, so B's attempts removed nothing of A's.
    EXPECT_EQ(a.calls->Raw(sknmSessionSetCurrent, BodyOf(TskSessionRequest{session})).error, 0);
    // Identifiers never handed out, and 0, are refused the same way.
    for (std::uint32_t id : {0u, 0xFFFFFFFFu, cur + 1000})
        EXPECT_EQ(a.calls->Simple(sknmCursorSetToBegin, id), kInvalidHandle) << id;
}

TEST_F(DispatcherTest, SessionsOwnTheDatabasesOpenedInThem)
{
    DirectPort port(*dispatcher_, 1);
    Calls calls(port);
    std::uint32_t s1 = calls.SessionAdd();
    std::uint32_t s2 = calls.SessionAdd();
    EXPECT_NE(s1, s2);
    ASSERT_EQ(calls.Raw(sknmSessionSetCurrent, BodyOf(TskSessionRequest{s1})).error, 0);
    std::uint32_t db1 = 0, db2 = 0;
    ASSERT_EQ(calls.OpenDatabase("Main", db1), 0);
    ASSERT_EQ(calls.Build(db1, "People", *people_), 0);
    OpenedTable t;
    ASSERT_EQ(calls.Open(db1, "People", t), 0);
    ASSERT_EQ(calls.Raw(sknmSessionSetCurrent, BodyOf(TskSessionRequest{s2})).error, 0);
    // The alias is matched regardless of case, and this database belongs to session s2.
    ASSERT_EQ(calls.OpenDatabase("main", db2), 0);

    // Removing s1 closes what was opened in it: db1 and the People cursor.
    ASSERT_EQ(calls.Raw(sknmSessionRemove, BodyOf(TskSessionRequest{s1})).error, 0);
    // Its database and cursor went with it; the other session's stayed.
    EXPECT_EQ(calls.Simple(sknmCursorSetToBegin, t.cursor), kInvalidHandle);
    EXPECT_EQ(calls.Raw(sknmDatabaseClose, BodyOf(TskDatabaseRequest{db1})).error, kInvalidHandle);
    EXPECT_EQ(calls.Raw(sknmSessionSetCurrent, BodyOf(TskSessionRequest{s1})).error,
              kInvalidHandle);
    // db2 still answers the query, so s2's database survived.
    EXPECT_EQ(calls.Raw(sknmDatabaseQueryValue, BodyOf(TskDatabaseRequest{db2})).body,
              (Bytes{0, 0, 0, 0}));
    // The engine's counts show that the removal released the cursor and db1, and left only db2.
    EXPECT_EQ(engine_->OpenCursorCount(), 0u);
    EXPECT_EQ(engine_->OpenDatabaseCount(), 1u);
    // Closing the connection releases db2 and drops the connection from the dispatcher's count.
    port.Close();
    EXPECT_EQ(engine_->OpenDatabaseCount(), 0u);
    EXPECT_EQ(dispatcher_->ConnectionCount(), 0u);
}

TEST_F(DispatcherTest, AliasesAreListedAndNeverChanged)
{
    // A second folder under the root becomes a second alias, Demo, which sorts before Main.
    std::filesystem::create_directory(root_.Path() + "/Demo");
    DirectPort port(*dispatcher_, 1);
    Calls calls(port);
    Answer list = calls.Raw(sknmAliasGetList, {});
    ASSERT_EQ(list.error, 0);
    // 252-byte entries: +0 name s31, +32 path s219, sorted by name.
    ASSERT_EQ(list.body.size(), 2 * 252u);
    // Reads a name or path stored as a length byte followed by its characters, at offset at in the
    // list.
    auto text = [&](std::size_t at) {
        return std::string(list.body.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                           list.body.begin() + static_cast<std::ptrdiff_t>(at) + 1 + list.body[at]);
    };
    // The paths are compared with the canonical root, so that a root reached through a symbolic
    // link still matches.
    const std::string root = std::filesystem::canonical(root_.Path()).string();
    EXPECT_EQ(text(0), "Demo");
    EXPECT_EQ(text(32), root + "/Demo");
    EXPECT_EQ(text(252), "Main");
    EXPECT_EQ(text(252 + 32), root + "/Main");

    Answer path = calls.Raw(sknmAliasGetPath, BodyOf(TskAliasRequest{"MAIN"}));
    ASSERT_EQ(path.error, 0);
    // AliasGetPath answers a 220-byte field: the path's length byte and its characters.
    ASSERT_EQ(path.body.size(), 220u);
    EXPECT_EQ(std::string(path.body.begin() + 1, path.body.begin() + 1 + path.body[0]),
              root + "/Main");

    // A database opens by its alias's path or folder name, never by any other path. (Read-write:
    // the alias has no database file yet, and a read-only open does not make one.)
    struct PathCase {
        std::string path;
        TskResult error;
    };
    // The alias's full path, with or without a trailing slash, and its bare folder name are
    // accepted; every other path, even one that resolves back to Main, is refused with 10040.
    const PathCase paths[] = {{root + "/Main", 0}, {root + "/Main/", 0},       {"Main", 0},
                              {root, 10040},       {root + "/Main/..", 10040}, {"../Main", 10040},
                              {"/etc", 10040},     {root + "/Nope", 10040},    {"..", 10040},
                              {"", 10040}};
    for (const PathCase &c : paths) {
        Answer a = calls.Raw(sknmDatabaseOpenByPath,
                             BodyOf(TskDatabaseOpenByPathRequest{c.path, 1, 1, 0}));
        EXPECT_EQ(a.error, c.error) << c.path;
        // An open that succeeds answers a four-byte database ID; a refusal answers nothing.
        EXPECT_EQ(a.body.size(), c.error == 0 ? 4u : 0u) << c.path;
    }

    // None of the alias-changing messages is served: each answers 10503 and leaves the folders and
    // the list unchanged.
    const std::pair<std::uint32_t, Bytes> admin[] = {
        {sknmAliasAdd, BodyOf(TskAliasPathRequest{"New", "/tmp"})},
        {sknmAliasSetPath, BodyOf(TskAliasPathRequest{"Main", "/tmp"})},
        {sknmAliasDelete, BodyOf(TskAliasDeleteRequest{"Main"})},
        {sknmAliasModify, BodyOf(TskAliasModifyRequest{1, "Main", "Other", "/tmp"})},
    };
    for (const auto &[msg, body] : admin)
        EXPECT_EQ(calls.Raw(msg, body).error, 10503) << MessageName(msg);
    EXPECT_TRUE(std::filesystem::is_directory(root_.Path() + "/Main"));
    EXPECT_EQ(calls.Raw(sknmAliasGetList, {}).body.size(), 2 * 252u);
}

TEST_F(DispatcherTest, BatchesReadInsertAndDeleteWithinTheirBound)
{
    // Index 1 orders by Id, so the records come back in insertion order and the duplicate Id
    // collides.
    Client a = Connect(1, true, 1);
    Calls &calls = *a.calls;
    const std::uint32_t rl = a.people.RecordLength();

    Bytes records;
    // Five records with Id 0, named n0 to n4, numbered by the table.
    for (int i = 0; i < 5; ++i) {
        Bytes r = Person(0, "n" + std::to_string(i), "x", static_cast<std::int16_t>(i));
        records.insert(records.end(), r.begin(), r.end());
    }
    // A duplicate Id in the unique index fails alone.
    Bytes dup = Person(2, "dup", "x", 9);
    records.insert(records.end(), dup.begin(), dup.end());
    // Six records of rl bytes each go in a single batch request.
    Answer ins = calls.Raw(sknmRecordInsertBatch,
                           BodyOf(TskRecordInsertBatchRequest{a.people.cursor, rl, 6, records}));
    ASSERT_EQ(ins.error, 0);
    // The reply holds one four-byte code per record, 6 × 4 = 24 bytes.
    ASSERT_EQ(ins.body.size(), 6 * 4u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(U32At(ins.body, 4 * i), 0u) << i;
    // Only the sixth code, at offset 5 × 4 = 20, is a failure; the five records before it went in
    // regardless.
    EXPECT_EQ(U32At(ins.body, 20), static_cast<std::uint32_t>(kKeyViolation));

    // +0 N, +4 the batch's code, +8 N records; the end of the table stops it.
    ASSERT_EQ(calls.Simple(sknmCursorSetToBegin, a.people.cursor), 0);
    // Three records from the start: the body is 8 + 3 × rl bytes, and the third record, at 8 + 2 ×
    // rl, is n2.
    Answer get =
        calls.Raw(sknmRecordGetBatch, BodyOf(TskRecordGetBatchRequest{a.people.cursor, rl, 3}));
    ASSERT_EQ(get.error, 0);
    ASSERT_EQ(get.body.size(), 8 + 3 * rl);
    EXPECT_EQ(U32At(get.body, 0), 3u);
    EXPECT_EQ(U32At(get.body, 4), 0u);
    EXPECT_EQ(NameOf(*people_, Bytes(get.body.begin() + 8 + 2 * rl, get.body.end())), "n2");
    // The next batch goes on where the last one stopped: only n3 and n4 remain, so N is 2 and the
    // batch's code is kAtEnd while the request itself succeeds.
    get = calls.Raw(sknmRecordGetBatch, BodyOf(TskRecordGetBatchRequest{a.people.cursor, rl, 3}));
    ASSERT_EQ(get.error, 0);
    EXPECT_EQ(U32At(get.body, 0), 2u);
    EXPECT_EQ(U32At(get.body, 4), static_cast<std::uint32_t>(kAtEnd));
    EXPECT_EQ(get.body.size(), 8 + 2 * rl);
    // The batch's read snapshot ended with it: a transaction starts, and another connection
    // writes, at once.
    ASSERT_EQ(calls.Transaction(a.db, true), 0);
    ASSERT_EQ(calls.Transaction(a.db, false, false), 0);
    Client b = Connect(2, false);
    EXPECT_EQ(b.calls->Insert(b.people, Person(0, "n5", "x", 5)), 0);

    // Records beyond 65500 bytes, or of another length, are refused before anything is read.
    EXPECT_EQ(calls
                  .Raw(sknmRecordGetBatch,
                       BodyOf(TskRecordGetBatchRequest{a.people.cursor, rl, 65500 / rl + 1}))
                  .error,
              kRowFetchLimit);
    EXPECT_EQ(
        calls.Raw(sknmRecordGetBatch, BodyOf(TskRecordGetBatchRequest{a.people.cursor, rl + 1, 1}))
            .error,
        kInvalidParameter);

    // Delete by bookmarks: the first two records, then a bookmark of the first again.
    ASSERT_EQ(calls.Simple(sknmCursorSetToBegin, a.people.cursor), 0);
    Bytes r, marks;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(calls.Read(sknmRecordGetNext, a.people, r), 0);
        Bytes m = calls.Bookmark(a.people);
        marks.insert(marks.end(), m.begin(), m.end());
    }
    marks.insert(marks.end(), marks.begin(), marks.begin() + a.people.BookmarkSize());
    const std::uint32_t bs = a.people.BookmarkSize();
    // The third bookmark repeats the first, so its record is already gone when the batch reaches
    // it.
    Answer del = calls.Raw(sknmRecordDeleteBatch,
                           BodyOf(TskRecordDeleteBatchRequest{a.people.cursor, 3, bs, marks}));
    ASSERT_EQ(del.error, 0);
    // Three codes of four bytes each; the repeated bookmark answers kRecordDeleted.
    ASSERT_EQ(del.body.size(), 12u);
    EXPECT_EQ(U32At(del.body, 0), 0u);
    EXPECT_EQ(U32At(del.body, 4), 0u);
    EXPECT_EQ(U32At(del.body, 8), static_cast<std::uint32_t>(kRecordDeleted));
    // n2 to n5 remain, B's n5 included, so both earlier deletions took effect.
    EXPECT_EQ(calls.Names(a.people), (std::vector<std::string>{"n2", "n3", "n4", "n5"}));
    ExpectIntact();
}

TEST_F(DispatcherTest, MalformedAndUnservedRequestsGetACodeAndNoBody)
{
    Client a = Connect(1, true);
    const std::uint32_t cur = a.people.cursor;
    Bytes cursorOnly = BodyOf(TskCursorRequest{cur});
    // The body is a single byte longer than a cursor request, which must be refused as firmly as
    // one that is short.
    Bytes longer = cursorOnly;
    longer.push_back(0);
    Bytes read = BodyOf(TskRecordReadRequest{cur, a.people.RecordLength(), 0, 0});
    Bytes badName(36, 0);
    badName[0] = 1;  // DatabaseID 1 ...
    badName[4] = 40; // ... and a name length beyond its 31-character field
    struct Case {
        const char *what;
        std::uint32_t msg;
        Bytes body;
        TskResult error;
    };
    const Case cases[] = {
        {"empty body", sknmCursorSetToBegin, {}, kInvalidParameter},
        {"short", sknmCursorSetToBegin, Bytes(cursorOnly.begin(), cursorOnly.end() - 1),
         kInvalidParameter},
        {"long", sknmCursorSetToBegin, longer, kInvalidParameter},
        {"body where none belongs", sknmAliasGetList, {1}, kInvalidParameter},
        {"truncated read", sknmRecordGetNext, Bytes(read.begin(), read.begin() + 12),
         kInvalidParameter},
        {"name length beyond its field", sknmTableExists, badName, kInvalidParameter},
        {"record length not the table's", sknmRecordGetNext,
         BodyOf(TskRecordReadRequest{cur, a.people.RecordLength() - 1, 0, 0}), kInvalidParameter},
        {"record shorter than the table's", sknmRecordInsert,
         BodyOf(TskRecordInsertRequest{cur, 0, 0, Bytes(3, 0)}), kInvalidParameter},
        {"unknown lock type", sknmRecordIsLocked, BodyOf(TskCursorLockRequest{cur, 7}),
         kInvalidParameter},
        {"bookmark size not the cursor's", sknmCursorGetBookmark,
         BodyOf(TskCursorGetBookmarkRequest{cur, 5}), kInvalidParameter},
        {"garbage bookmark", sknmCursorSetToBookmark,
         BodyOf(TskCursorSetToBookmarkRequest{cur, Bytes(a.people.BookmarkSize(), 0xEE)}),
         kInvalidParameter},
        {"insert batch over the bound", sknmRecordInsertBatch,
         [&] {
             // +0 CursorID, +4 record length 100, +8 count 656: 65600 bytes of records.
             Bytes b(12 + 656 * 100, 0);
             // The cursor ID is written low byte first, as the helper U32At reads it back.
             for (int i = 0; i < 4; ++i)
                 b[i] = static_cast<std::uint8_t>(cur >> (8 * i));
             b[4] = 100;
             // Bytes 8 and 9 make 0x90 + 0x02 × 256 = 656 records of 100 bytes each.
             b[8] = 0x90;
             b[9] = 0x02;
             return b;
         }(),
         kRowFetchLimit},
        {"dictionary that is not one", sknmTableBuild,
         [&] {
             Bytes b = BodyOf(TskTableBuildRequest{a.db, false, "Bad", StreamOf(*people_)});
             // Cutting the last five bytes leaves a dictionary stream that ends too soon.
             b.resize(b.size() - 5);
             return b;
         }(),
         kInvalidParameter},
        {"filter without a body", sknmCursorSetFilter, {}, kInvalidParameter},
        {"key positioning without a body", sknmCursorSetToKey, {}, kInvalidParameter},
        {"index switch without a body", sknmCursorSwitchToIndex, {}, kInvalidParameter},
        {"range without a body", sknmCursorSetRange, {}, kInvalidParameter},
        {"key look-up without a body", sknmRecordGetForKey, {}, kInvalidParameter},
        {"key extraction without a body", sknmRecordExtractKey, {}, kInvalidParameter},
        {"BLOB read without offset and length", sknmBlobRead, cursorOnly, kInvalidParameter},
        {"restructure without a body", sknmTableRestructure, {}, kInvalidParameter},
        {"index add without a body", sknmIndexAdd, {}, kInvalidParameter},
        {"SQL without a body", sknmSQLExecDirect, {}, kInvalidParameter},
        // Served in the second half: capability not supported, whatever the body.
        {"pair", sknmCursorPairRequest, {}, kNotSupported},
        {"not a message", 0x7777, {1, 2, 3}, kNotSupported},
    };
    for (const Case &c : cases) {
        Answer answer = a.calls->Raw(c.msg, c.body);
        EXPECT_EQ(answer.error, c.error) << c.what;
        EXPECT_TRUE(answer.body.empty()) << c.what;
    }
    // None of it disturbed the cursor.
    ASSERT_EQ(a.calls->Insert(a.people, Person(0, "still", "x", 1)), 0);
    EXPECT_EQ(a.calls->Names(a.people), (std::vector<std::string>{"still"}));
}

TEST_F(DispatcherTest, ServerAndClientMessages)
{
    DirectPort port(*dispatcher_, 1);
    Calls calls(port);
    Answer when = calls.Raw(sknmGetServerDateTime, {});
    ASSERT_EQ(when.error, 0);
    ASSERT_EQ(when.body.size(), 8u);
    double day = 0;
    // The eight bytes are copied straight into a double, in the host's byte order.
    std::memcpy(&day, when.body.data(), 8);
    // Local time as a day number: today lies well after 2020-01-01 (43831) and before 2100.
    EXPECT_GT(day, 43831.0);
    EXPECT_LT(day, 73051.0);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The fractional part of the day number is the time of day, compared with the local clock
    // within five seconds.
    double fraction = day - static_cast<std::int64_t>(day);
    double expected = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
    EXPECT_NEAR(fraction, expected, 5.0 / 86400 + 1e-9);

    // A one-byte reply of 0 says the server accepts writes.
    EXPECT_EQ(calls.Raw(sknmServerIsReadOnly, {}).body, Bytes{0});
    EXPECT_EQ(calls.Raw(sknmClientSetTimeout, BodyOf(TskTimeoutRequest{1234})).error, 0);
    std::uint32_t s = calls.SessionAdd();
    EXPECT_EQ(calls.Raw(sknmSessionSetTimeout, BodyOf(TskSessionTimeoutRequest{s, 99})).error, 0);
    // Only one session was handed out, so s + 1 names none and is refused.
    EXPECT_EQ(calls.Raw(sknmSessionSetTimeout, BodyOf(TskSessionTimeoutRequest{s + 1, 99})).error,
              kInvalidHandle);
}

class LimitsTest : public DispatcherTest {
protected:
    DispatcherOptions Options() override
    {
        DispatcherOptions o;
        // Caps each connection at two sessions, two databases and three cursors.
        o.maxSessions = 2;
        o.maxDatabases = 2;
        o.maxCursors = 3;
        return o;
    }
};

TEST_F(LimitsTest, AConnectionCannotHoldMoreThanItsShare)
{
    Client a = Connect(1, true); // one session, one database, one cursor
    Calls &calls = *a.calls;
    // A second session fits within the limit of two; a third is refused with 9480.
    EXPECT_NE(calls.SessionAdd(), 0u);
    EXPECT_EQ(calls.Raw(sknmSessionAdd, BodyOf(TskTimeoutRequest{0})).error, 9480);
    std::uint32_t db2 = 0, db3 = 0;
    EXPECT_EQ(calls.OpenDatabase("Main", db2), 0);
    // The third database on this connection is refused with 9482.
    EXPECT_EQ(calls.OpenDatabase("Main", db3), 9482);
    OpenedTable t2, t3, t4;
    // The second cursor is t2 and the third is the clone; a fourth, t3, is refused with 9478.
    EXPECT_EQ(calls.Open(db2, "People", t2), 0);
    Answer clone = calls.Raw(sknmCursorClone, BodyOf(TskCursorCloneRequest{a.people.cursor, 0}));
    EXPECT_EQ(clone.error, 0);
    EXPECT_EQ(calls.Open(a.db, "People", t3), 9478);
    // Closing a database frees its cursors' places.
    EXPECT_EQ(calls.Raw(sknmDatabaseClose, BodyOf(TskDatabaseRequest{db2})).error, 0);
    EXPECT_EQ(calls.Open(a.db, "People", t4), 0);
}

} // namespace
} // namespace sk2test
