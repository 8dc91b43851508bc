// Record and table locks: which requests conflict, waits bounded by the deadline, and release on
// unlock, cursor close, transaction end and disconnect.
#include "server_fixture.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "wait_for.h"

using namespace sk2test;
using namespace std::chrono_literals;

namespace {

// Two lock keys differing only in name: kOther stands for a different table throughout.
const LockKey kTable{1, "T"};
const LockKey kOther{1, "U"};

// Each case sets up one lock held by holder a, then has holder b ask with a deadline of now, so
// the answer comes at once with no waiting; a refusal shows as kRecordLocked.
TEST(LockManagerTest, ConflictTable)
{
    // What one holder has (on record 7 or on the table), what another asks for, and whether the
    // other gets it at once.
    enum class Held { RecordRead, RecordWrite, TableRead, TableWrite, Insert };
    // OtherRecordWrite asks for record 8 while the held lock is on record 7, to check that record
    // locks are kept per record.
    enum class Asked { RecordRead, RecordWrite, OtherRecordWrite, TableRead, TableWrite, Insert };
    struct Case {
        Held held;
        Asked asked;
        bool granted;
    };
    // As an example, RecordWrite held against TableRead asked is refused, because a table read
    // would cover record 7, which a is writing; Insert held blocks a table read but not a record
    // write or another insert.
    const Case cases[] = {
        {Held::RecordRead, Asked::RecordRead, true},
        {Held::RecordRead, Asked::RecordWrite, false},
        {Held::RecordWrite, Asked::RecordRead, false},
        {Held::RecordWrite, Asked::OtherRecordWrite, true},
        {Held::RecordWrite, Asked::TableRead, false},
        {Held::RecordRead, Asked::TableRead, true},
        {Held::RecordRead, Asked::TableWrite, false},
        {Held::TableRead, Asked::RecordRead, true},
        {Held::TableRead, Asked::RecordWrite, false},
        {Held::TableRead, Asked::TableRead, true},
        {Held::TableRead, Asked::Insert, false},
        {Held::TableWrite, Asked::RecordRead, false},
        {Held::TableWrite, Asked::TableRead, false},
        {Held::TableWrite, Asked::Insert, false},
        {Held::Insert, Asked::TableRead, false},
        {Held::Insert, Asked::RecordWrite, true},
        {Held::Insert, Asked::Insert, true},
    };
    for (const Case &c : cases) {
        // A fresh manager per case, so no lock from one case can affect the next.
        LockManager locks;
        // The argument is what ReleaseOwner later takes; two different values here give a and b
        // different owners.
        HolderId a = locks.NewHolder(1), b = locks.NewHolder(2);
        Requester ra{a, 0}, rb{b, 0};
        auto now = Deadline::Now();
        switch (c.held) {
        case Held::RecordRead:
            ASSERT_EQ(locks.LockRecord(kTable, 7, LockType::Read, ra, now), kOk);
            break;
        case Held::RecordWrite:
            ASSERT_EQ(locks.LockRecord(kTable, 7, LockType::Write, ra, now), kOk);
            break;
        case Held::TableRead:
            ASSERT_EQ(locks.LockTable(kTable, LockType::Read, ra, now), kOk);
            break;
        case Held::TableWrite:
            ASSERT_EQ(locks.LockTable(kTable, LockType::Write, ra, now), kOk);
            break;
        case Held::Insert:
            ASSERT_EQ(locks.BeginInsert(kTable, ra, now), kOk);
            break;
        }
        TskResult rc = kOk;
        switch (c.asked) {
        case Asked::RecordRead:
            rc = locks.LockRecord(kTable, 7, LockType::Read, rb, now);
            break;
        case Asked::RecordWrite:
            rc = locks.LockRecord(kTable, 7, LockType::Write, rb, now);
            break;
        case Asked::OtherRecordWrite:
            rc = locks.LockRecord(kTable, 8, LockType::Write, rb, now);
            break;
        case Asked::TableRead:
            rc = locks.LockTable(kTable, LockType::Read, rb, now);
            break;
        case Asked::TableWrite:
            rc = locks.LockTable(kTable, LockType::Write, rb, now);
            break;
        case Asked::Insert:
            rc = locks.BeginInsert(kTable, rb, now);
            break;
        }
        // Every refusal, whether of a record, a table or an insert request, comes back as
        // kRecordLocked.
        EXPECT_EQ(rc, c.granted ? kOk : kRecordLocked)
            << "held " << static_cast<int>(c.held) << " asked " << static_cast<int>(c.asked);
        // The same request by the holder itself, or on another table, is always granted.
        EXPECT_EQ(locks.LockRecord(kOther, 7, LockType::Write, rb, now), kOk);
        // Holder a asks for a read lock on another record of the table it already holds a lock in;
        // this succeeds in every case, whatever a holds.
        EXPECT_EQ(locks.LockRecord(kTable, 9, LockType::Read, ra, now), kOk);
    }
}

TEST(LockManagerTest, WaitsEndAtTheDeadlineOrWhenTheLockIsFree)
{
    LockManager locks;
    HolderId a = locks.NewHolder(1), b = locks.NewHolder(2);
    ASSERT_EQ(locks.LockRecord(kTable, 1, LockType::Write, {a, 0}, Deadline::Now()), kOk);

    auto start = std::chrono::steady_clock::now();
    // A deadline 80 ms away must end in kRecordLocked no sooner than 80 ms, showing the request
    // waited for the full time instead of failing at once.
    EXPECT_EQ(locks.LockRecord(kTable, 1, LockType::Write, {b, 0}, Deadline::In(80ms)),
              kRecordLocked);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);

    auto waiter = std::async(std::launch::async, [&] {
        return locks.LockRecord(kTable, 1, LockType::Write, {b, 0}, Deadline::In(10s));
    });
    // After 50 ms the waiter must still be blocked; the unlock that follows is what wakes it.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    locks.UnlockRecord(kTable, 1, a);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), kOk);
    // The woken waiter now holds the write lock itself, not just a success code.
    EXPECT_TRUE(locks.HoldsRecord(kTable, 1, {b, 0}, LockType::Write));

    // Shut-down wakes a waiter without a deadline.
    auto forever = std::async(std::launch::async, [&] {
        // Holder a asks for a read lock on the record b now write-locks, with no deadline, so only
        // the shutdown can end this wait.
        return locks.LockRecord(kTable, 1, LockType::Read, {a, 0}, Deadline::Never());
    });
    EXPECT_EQ(forever.wait_for(30ms), std::future_status::timeout);
    locks.Shutdown();
    ASSERT_EQ(forever.wait_for(5s), std::future_status::ready);
    // A waiter woken by shutdown gets kRecordLocked, not the lock.
    EXPECT_EQ(forever.get(), kRecordLocked);
}

TEST(LockManagerTest, AWaitingTableLockIsNotOvertakenByLaterRequests)
{
    LockManager locks;
    HolderId a = locks.NewHolder(1), b = locks.NewHolder(2), c = locks.NewHolder(3),
             d = locks.NewHolder(4);
    auto now = Deadline::Now();
    ASSERT_EQ(locks.LockRecord(kTable, 1, LockType::Write, {a, 0}, now), kOk);
    // C asks for A's record and waits; B asks for the table after it and waits too.
    auto cWaits = std::async(std::launch::async, [&] {
        return locks.LockRecord(kTable, 1, LockType::Write, {c, 0}, Deadline::In(10s));
    });
    // Waiting until C is counted fixes the order: C is queued before B asks.
    ASSERT_TRUE(quvaro_test::WaitFor([&] { return locks.Waiting() == 1; }));
    auto bWaits = std::async(std::launch::async, [&] {
        return locks.LockTable(kTable, LockType::Write, {b, 0}, Deadline::In(10s));
    });
    // Both counts are checked so that B is known to be queued as a table lock and also blocked,
    // before the later requests are tried.
    ASSERT_TRUE(quvaro_test::WaitFor([&] { return locks.QueuedTableLocks(kTable) == 1; }));
    ASSERT_TRUE(quvaro_test::WaitFor([&] { return locks.Waiting() == 2; }));

    // Later requests of holders without locks in the table wait behind B; other tables and A,
    // which holds a lock here already, go on.
    EXPECT_EQ(locks.LockRecord(kTable, 2, LockType::Write, {d, 0}, now), kRecordLocked);
    EXPECT_EQ(locks.LockRecord(kTable, 2, LockType::Read, {d, 0}, now), kRecordLocked);
    EXPECT_EQ(locks.BeginInsert(kTable, {d, 0}, now), kRecordLocked);
    EXPECT_EQ(locks.LockTable(kTable, LockType::Read, {d, 0}, now), kRecordLocked);
    EXPECT_EQ(locks.LockRecord(kOther, 2, LockType::Write, {d, 0}, now), kOk);
    // A already holds a lock in kTable, so it is not held behind B; if it were, A would wait on B
    // while B waits on A's record 1.
    EXPECT_EQ(locks.LockRecord(kTable, 3, LockType::Write, {a, 0}, now), kOk);

    // A lets record 1 go: C asked before B and gets it while B waits.
    locks.UnlockRecord(kTable, 1, a);
    ASSERT_EQ(cWaits.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cWaits.get(), kOk);
    // A drops its last lock here, so only C's record 1 lock still stands in B's way, and B must
    // keep waiting.
    locks.UnlockRecord(kTable, 3, a);
    EXPECT_EQ(bWaits.wait_for(50ms), std::future_status::timeout);
    locks.UnlockRecord(kTable, 1, c);
    ASSERT_EQ(bWaits.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(bWaits.get(), kOk);
    // Once B is granted, its queue entry is gone.
    EXPECT_EQ(locks.QueuedTableLocks(kTable), 0u);

    // Once B is through, the others are served as before.
    locks.UnlockTable(kTable, LockType::Write, b);
    // With B's table lock released, a holder without locks in the table is granted again.
    EXPECT_EQ(locks.LockRecord(kTable, 2, LockType::Write, {d, 0}, now), kOk);
}

TEST(LockManagerTest, AWaitingTableLockThatGivesUpLeavesNoTrace)
{
    LockManager locks;
    HolderId a = locks.NewHolder(1), b = locks.NewHolder(2), c = locks.NewHolder(3);
    ASSERT_EQ(locks.LockRecord(kTable, 1, LockType::Read, {a, 0}, Deadline::Now()), kOk);
    // B's wait ends after 30 ms; afterwards no queue entry may remain, otherwise C, which holds
    // nothing in the table, would be refused as D was above.
    EXPECT_EQ(locks.LockTable(kTable, LockType::Write, {b, 0}, Deadline::In(30ms)), kRecordLocked);
    EXPECT_EQ(locks.QueuedTableLocks(kTable), 0u);
    EXPECT_EQ(locks.LockRecord(kTable, 2, LockType::Write, {c, 0}, Deadline::Now()), kOk);
}

TEST(LockManagerTest, OwnerAndHolderReleaseDropEverything)
{
    LockManager locks;
    // a1 and a2 share owner 1, so releasing that owner must drop the locks of both holders.
    HolderId a1 = locks.NewHolder(1), a2 = locks.NewHolder(1), b = locks.NewHolder(2);
    auto now = Deadline::Now();
    // Opening with true is what OpenedExclusively reports, and it keeps b's plain open out with
    // kTableBusy.
    ASSERT_EQ(locks.Open(kTable, {a1, 0}, true), kOk);
    ASSERT_EQ(locks.LockRecord(kTable, 1, LockType::Write, {a1, 0}, now), kOk);
    ASSERT_EQ(locks.LockTable(kOther, LockType::Write, {a2, 0}, now), kOk);
    EXPECT_EQ(locks.Open(kTable, {b, 0}, false), kTableBusy);
    EXPECT_TRUE(locks.OpenedExclusively(kTable));
    // Drops a1's open and record lock and a2's table lock in one call, after which b can open
    // kTable exclusively and take both locks.
    locks.ReleaseOwner(1);
    EXPECT_EQ(locks.Open(kTable, {b, 0}, true), kOk);
    EXPECT_EQ(locks.LockRecord(kTable, 1, LockType::Write, {b, 0}, now), kOk);
    EXPECT_EQ(locks.LockTable(kOther, LockType::Write, {b, 0}, now), kOk);
    // Releasing one holder drops its record and table locks: no record locks stay on kTable and
    // kOther is not locked even for reading.
    locks.ReleaseHolder(b);
    EXPECT_EQ(locks.RecordLockCount(kTable), 0u);
    EXPECT_FALSE(locks.TableLocked(kOther, LockType::Read));
}

// Two cursors on the same table from two connections (a_ on the fixture's, b_ on a second one)
// over the records "one" and "two", with a_ set to the beginning.
class RecordLockTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        BuildPeople();
        a_ = Open(1);
        Insert(a_, "one", "X", 1);
        Insert(a_, "two", "X", 2);
        auto [owner, db] = SecondConnection();
        otherOwner_ = owner;
        b_ = Open(1, owner, db);
        ASSERT_EQ(a_->SetToBegin(), kOk);
    }

    Cursor *a_ = nullptr;
    Cursor *b_ = nullptr;
    OwnerId otherOwner_ = 0;
    // One record image buffer shared by both cursors' reads in each test.
    std::vector<std::uint8_t> r_;
};

TEST_F(RecordLockTest, AWriteLockKeepsOtherWritersOutUntilReleased)
{
    ASSERT_EQ(a_->RecordGetNext(LockType::Write, &r_, Deadline::Now()), kOk); // "one", locked
    ASSERT_EQ(b_->RecordGetNext(LockType::None, &r_, Deadline::Now()), kOk);  // reading is free
    EXPECT_EQ(NameOf(*dict_, r_), "one");
    // While a_ holds the write lock, b_'s write lock, read lock, modify and delete are all
    // refused, whether b_ waits 50 ms or not at all.
    EXPECT_EQ(b_->RecordGet(LockType::Write, &r_, Deadline::In(50ms)), kRecordLocked);
    EXPECT_EQ(b_->RecordGet(LockType::Read, &r_, Deadline::Now()), kRecordLocked);
    EXPECT_EQ(b_->RecordModify(Person(*dict_, 1, "b", "X", 1), true, Deadline::In(50ms)),
              kRecordLocked);
    EXPECT_EQ(b_->RecordDelete(nullptr, Deadline::Now()), kRecordLocked);
    bool locked = false;
    ASSERT_EQ(b_->RecordIsLocked(LockType::Write, locked), kOk);
    EXPECT_TRUE(locked);

    // The holder writes and releases; the other then gets the fresh record under its lock.
    ASSERT_EQ(a_->RecordModify(Person(*dict_, 1, "uno", "X", 1), true, Deadline::Now()), kOk);
    ASSERT_EQ(b_->RecordGet(LockType::Write, &r_, Deadline::Now()), kOk);
    EXPECT_EQ(NameOf(*dict_, r_), "uno");
    EXPECT_EQ(a_->RecordGet(LockType::Write, &r_, Deadline::Now()), kRecordLocked);
}

TEST_F(RecordLockTest, AWaitingWriterGetsTheLockWhenItIsReleased)
{
    ASSERT_EQ(a_->RecordGetNext(LockType::Write, &r_, Deadline::Now()), kOk);
    ASSERT_EQ(b_->RecordGetNext(LockType::None, &r_, Deadline::Now()), kOk);
    auto waiter = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> mine;
        TskResult rc = b_->RecordGet(LockType::Write, &mine, Deadline::In(10s));
        return std::make_pair(rc, mine);
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(a_->RecordModify(Person(*dict_, 1, "first", "X", 1), true, Deadline::Now()), kOk);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto [rc, image] = waiter.get();
    EXPECT_EQ(rc, kOk);
    // The waiter sees "first", which a_ wrote just before releasing, so the image is read after
    // the lock is granted.
    EXPECT_EQ(NameOf(*dict_, image), "first"); // read after the lock, so not stale
}

TEST_F(RecordLockTest, LocksGoWithTheCursorTheConnectionAndTheNextMove)
{
    struct Case {
        const char *how;
        std::function<void()> release;
    };
    // Each way of ending a_'s write lock on "one" is tried in turn; disconnect comes last because
    // it also ends the connection's database handle.
    const Case cases[] = {
        {"release", [this] { a_->RecordReleaseLock(false); }},
        {"release all", [this] { a_->RecordReleaseLock(true); }},
        {"moving on",
         [this] { EXPECT_EQ(a_->RecordGetNext(LockType::None, nullptr, Deadline::Now()), kOk); }},
        {"cursor close",
         [this] {
             ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(a_)), kOk);
             // The cursor is reopened because the later cases use a_ again.
             a_ = Open(1);
         }},
        {"disconnect", [this] { engine_->Disconnect(owner_); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_EQ(a_->SetToBegin(), kOk);
        ASSERT_EQ(b_->SetToBegin(), kOk);
        ASSERT_EQ(a_->RecordGetNext(LockType::Write, &r_, Deadline::Now()), kOk);
        ASSERT_EQ(b_->RecordGetNext(LockType::None, &r_, Deadline::Now()), kOk);
        ASSERT_EQ(b_->RecordGet(LockType::Write, &r_, Deadline::Now()), kRecordLocked);
        c.release();
        EXPECT_EQ(b_->RecordGet(LockType::Write, &r_, Deadline::Now()), kOk);
        // b_ drops its lock, so the next case starts with no locks held.
        ASSERT_EQ(b_->RecordReleaseLock(true), kOk);
    }
    // After a disconnect the database handle is gone too.
    EXPECT_EQ(engine_->FindDatabase(owner_, dbId_), nullptr);
    // Cleared because FindDatabase shows the handle no longer exists after the disconnect.
    db_ = nullptr;
}

TEST_F(RecordLockTest, ReadLocksAreShared)
{
    ASSERT_EQ(a_->RecordGetNext(LockType::Read, &r_, Deadline::Now()), kOk);
    ASSERT_EQ(b_->RecordGetNext(LockType::Read, &r_, Deadline::Now()), kOk);
    // Both cursors read-lock "one"; a_'s modify is refused because of b_'s read lock, not its own,
    // as it succeeds once b_ releases.
    EXPECT_EQ(a_->RecordModify(r_, true, Deadline::In(30ms)), kRecordLocked);
    ASSERT_EQ(b_->RecordReleaseLock(false), kOk);
    EXPECT_EQ(a_->RecordModify(r_, true, Deadline::Now()), kOk);
}

TEST_F(RecordLockTest, TableLocksGuardTheWholeTable)
{
    ASSERT_EQ(a_->TableLockAcquire(LockType::Write, Deadline::Now()), kOk);
    bool locked = false;
    ASSERT_EQ(b_->TableIsLocked(LockType::Write, locked), kOk);
    EXPECT_TRUE(locked);
    // A table write lock keeps b_ from a table read lock, from record read locks and from inserts.
    EXPECT_EQ(b_->TableLockAcquire(LockType::Read, Deadline::In(20ms)), kRecordLocked);
    EXPECT_EQ(b_->RecordGetNext(LockType::Read, &r_, Deadline::Now()), kRecordLocked);
    EXPECT_EQ(b_->RecordInsert(LockType::None, Person(*dict_, 0, "x", "X", 1), Deadline::Now()),
              kRecordLocked);
    // The holder itself writes freely.
    ASSERT_EQ(a_->RecordInsert(LockType::None, Person(*dict_, 0, "x", "X", 1), Deadline::Now()),
              kOk);
    ASSERT_EQ(a_->TableLockRelease(LockType::Write), kOk);
    // a_ trades its write lock for a read lock, which b_ can share, but a table read lock still
    // blocks b_'s insert.
    ASSERT_EQ(a_->TableLockAcquire(LockType::Read, Deadline::Now()), kOk);
    EXPECT_EQ(b_->TableLockAcquire(LockType::Read, Deadline::Now()), kOk);
    EXPECT_EQ(b_->RecordInsert(LockType::None, Person(*dict_, 0, "y", "X", 1), Deadline::Now()),
              kRecordLocked);
    // Closing a_ drops its table read lock; b_ then releases its own, and its insert goes through.
    a_->Close();
    EXPECT_EQ(b_->TableLockRelease(LockType::Read), kOk);
    EXPECT_EQ(b_->RecordInsert(LockType::None, Person(*dict_, 0, "y", "X", 1), Deadline::Now()),
              kOk);
}

} // namespace
