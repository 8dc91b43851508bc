// Transactions: isolation until commit, rollback, one writer at a time, locks kept to the end,
// and a dropped connection's transaction rolled back.
#include "server_fixture.h"

#include <chrono>

using namespace sk2test;
using namespace std::chrono_literals;

namespace {

class TransactionTest : public EngineFixture {
protected:
    // Each test starts from one committed row, "base", which both cursors can see. Open(2) gives
    // cursors whose Names come back in alphabetical order, so expected lists are sorted by name
    // rather than by insert order.
    void SetUp() override
    {
        EngineFixture::SetUp();
        BuildPeople();
        mine_ = Open(2);
        Insert(mine_, "base", "X", 1);
        // theirs_ belongs to a separate owner and database handle, so it stands outside any
        // transaction started on db_ and shows only what has been committed.
        auto [owner, db] = SecondConnection();
        otherOwner_ = owner;
        otherDb_ = db;
        theirs_ = Open(2, owner, db);
    }

    Cursor *mine_ = nullptr;
    Cursor *theirs_ = nullptr;
    OwnerId otherOwner_ = 0;
    std::uint32_t otherDb_ = 0;
};

TEST_F(TransactionTest, ChangesShowElsewhereOnlyAfterCommit)
{
    // Rollback runs first and must leave only "base". That lets the commit pass start from the
    // same state as the fixture.
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
        Insert(mine_, "added", "X", 2);
        EXPECT_EQ(Names(mine_), (std::vector<std::string>{"added", "base"}));
        EXPECT_EQ(Names(theirs_), std::vector<std::string>{"base"});
        // Either way, the same expected list must then hold for both cursors. The transaction's
        // own cursor must not keep a view that differs from everyone else's.
        ASSERT_EQ(commit ? db_->TransactionCommit() : db_->TransactionRollback(), kOk);
        auto expected =
            commit ? std::vector<std::string>{"added", "base"} : std::vector<std::string>{"base"};
        EXPECT_EQ(Names(theirs_), expected);
        EXPECT_EQ(Names(mine_), expected);
    }
}

TEST_F(TransactionTest, CommittedWorkIsSeenAndRolledBackWorkIsNot)
{
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    Insert(mine_, "kept", "X", 2);
    ASSERT_EQ(db_->TransactionCommit(), kOk);
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    Insert(mine_, "dropped", "X", 3);
    EXPECT_EQ(Names(mine_), (std::vector<std::string>{"base", "dropped", "kept"}));
    ASSERT_EQ(db_->TransactionRollback(), kOk);
    EXPECT_EQ(Names(theirs_), (std::vector<std::string>{"base", "kept"}));
    EXPECT_EQ(Names(mine_), (std::vector<std::string>{"base", "kept"}));
    // The auto-increment counter went back with the rollback.
    std::uint32_t counter = 0;
    ASSERT_EQ(mine_->GetAutoInc(counter), kOk);
    EXPECT_EQ(counter, 2u);
}

TEST_F(TransactionTest, StartAndEndAreCheckedAgainstTheState)
{
    EXPECT_EQ(db_->TransactionCommit(), kNotApplicable);
    EXPECT_EQ(db_->TransactionRollback(), kNotApplicable);
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    // A nested start is refused, and the first transaction stays open; the commit that follows
    // still succeeds.
    EXPECT_EQ(db_->TransactionStart(Deadline::Now()), kTransactionActive);
    ASSERT_EQ(db_->TransactionCommit(), kOk);
    EXPECT_EQ(db_->TransactionCommit(), kNotApplicable);
}

TEST_F(TransactionTest, AnotherWriterWaitsUntilItsDeadline)
{
    Database *other = engine_->FindDatabase(otherOwner_, otherDb_);
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    auto start = std::chrono::steady_clock::now();
    // With no lock asked for, a plain insert from the other connection still waits for the open
    // write transaction. It returns kRecordLocked only once its deadline has run out, which the
    // elapsed-time check confirms.
    EXPECT_EQ(theirs_->RecordInsert(LockType::None, Person(*dict_, 0, "late", "X", 1),
                                    Deadline::In(120ms)),
              kRecordLocked);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
    // Starting a transaction on the other database is blocked the same way, so only one writer
    // holds a transaction at a time.
    EXPECT_EQ(other->TransactionStart(Deadline::In(20ms)), kRecordLocked);
    ASSERT_EQ(db_->TransactionCommit(), kOk);
    // Once the commit releases the writer slot, an insert with an immediate deadline goes through
    // at once.
    EXPECT_EQ(
        theirs_->RecordInsert(LockType::None, Person(*dict_, 0, "late", "X", 1), Deadline::Now()),
        kOk);
    EXPECT_EQ(Names(mine_), (std::vector<std::string>{"base", "late"}));
}

TEST_F(TransactionTest, RecordLocksAreKeptUntilTheTransactionEnds)
{
    std::vector<std::uint8_t> r;
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    ASSERT_EQ(mine_->SetToBegin(), kOk);
    // Takes the write lock on the first row in name order, which is "base".
    ASSERT_EQ(mine_->RecordGetNext(LockType::Write, &r, Deadline::Now()), kOk);
    ASSERT_EQ(mine_->RecordModify(Person(*dict_, 1, "changed", "X", 1), true, Deadline::Now()),
              kOk);
    // Releasing the lock inside a transaction succeeds, but the checks below show the lock is
    // still held until commit.
    ASSERT_EQ(mine_->RecordReleaseLock(true), kOk);
    ASSERT_EQ(theirs_->RecordGetNext(LockType::None, &r, Deadline::Now()), kOk);
    // A read without a lock is not blocked, and it returns the last committed row, not the
    // uncommitted "changed".
    EXPECT_EQ(NameOf(*dict_, r), "base"); // the committed image
    EXPECT_EQ(theirs_->RecordGet(LockType::Write, &r, Deadline::In(20ms)), kRecordLocked);
    // A second cursor of the same transaction shares its locks.
    Cursor *again = Open(0);
    ASSERT_EQ(again->RecordGetNext(LockType::Write, &r, Deadline::Now()), kOk);
    ASSERT_EQ(db_->TransactionCommit(), kOk);
    // After the commit, the lock is gone and the modified row is visible. RecordGet works on the
    // record theirs_ last read.
    ASSERT_EQ(theirs_->RecordGet(LockType::Write, &r, Deadline::Now()), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "changed");
}

TEST_F(TransactionTest, ADroppedConnectionRollsBackAndReleases)
{
    std::vector<std::uint8_t> r;
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    Insert(mine_, "ghost", "X", 5);
    ASSERT_EQ(mine_->SetToBegin(), kOk);
    ASSERT_EQ(mine_->RecordGetNext(LockType::Write, &r, Deadline::Now()), kOk);
    // Disconnecting the owner must roll back "ghost" and free the write lock on "base". Both
    // effects are checked through the other connection. The db_ pointer is cleared because its
    // connection no longer exists.
    engine_->Disconnect(owner_);
    db_ = nullptr;
    EXPECT_EQ(Names(theirs_), std::vector<std::string>{"base"});
    ASSERT_EQ(theirs_->SetToBegin(), kOk);
    ASSERT_EQ(theirs_->RecordGetNext(LockType::Write, &r, Deadline::Now()), kOk);
    EXPECT_EQ(
        theirs_->RecordInsert(LockType::None, Person(*dict_, 0, "next", "X", 1), Deadline::Now()),
        kOk);
    std::uint32_t count = 0;
    ASSERT_EQ(theirs_->GetRecordCount(count), kOk);
    // Two rows: "base" and "next". "ghost" did not survive the disconnect.
    EXPECT_EQ(count, 2u);
}

TEST_F(TransactionTest, AKeyViolationUndoesOnlyItsOwnStatement)
{
    Cursor *byId = Open(1);
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    ASSERT_EQ(byId->RecordInsert(LockType::None, Person(*dict_, 0, "two", "X", 2), Deadline::Now()),
              kOk);
    // This second insert through the cursor opened with Open(1) clashes on a unique key with
    // "two". Only this statement is undone, and the transaction stays usable and commits "two".
    EXPECT_EQ(
        byId->RecordInsert(LockType::None, Person(*dict_, 2, "clash", "X", 2), Deadline::Now()),
        kKeyViolation);
    ASSERT_EQ(db_->TransactionCommit(), kOk);
    EXPECT_EQ(Names(theirs_), (std::vector<std::string>{"base", "two"}));
}

TEST_F(TransactionTest, TablesBuiltInsideATransactionFollowIt)
{
    auto stream = StreamOf(*dict_);
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    // A table built inside the transaction is tied to that transaction's outcome.
    ASSERT_EQ(db_->TableBuild("Later", stream, false, Deadline::Now()), kOk);
    std::uint32_t id = 0;
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "Later", "", 0, 1, 1, id), kOk);
    ASSERT_EQ(engine_->FindCursor(owner_, id)
                  ->RecordInsert(LockType::None, Person(*dict_, 0, "l", "X", 1), Deadline::Now()),
              kOk);
    // Closing the cursor does not release the transaction's claim on the new table.
    ASSERT_EQ(engine_->CursorClose(owner_, id), kOk);
    // Claimed by the transaction: the other connection cannot open it meanwhile.
    std::uint32_t theirId = 0;
    EXPECT_EQ(engine_->TableOpen(otherOwner_, otherDb_, "Later", "", 0, 0, 1, theirId), kTableBusy);
    ASSERT_EQ(db_->TransactionRollback(), kOk);
    bool exists = true;
    ASSERT_EQ(db_->TableExists("Later", exists), kOk);
    EXPECT_FALSE(exists);
    // After the rollback the table is gone, not merely empty, so opening it reports
    // kObjectNotFound instead of kTableBusy.
    EXPECT_EQ(engine_->TableOpen(otherOwner_, otherDb_, "Later", "", 0, 0, 1, theirId),
              kObjectNotFound);
    // Built again for good.
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    ASSERT_EQ(db_->TableBuild("Later", stream, false, Deadline::Now()), kOk);
    ASSERT_EQ(db_->TransactionCommit(), kOk);
    // Built and committed, the table can now be opened by the other connection.
    EXPECT_EQ(engine_->TableOpen(otherOwner_, otherDb_, "Later", "", 0, 0, 1, theirId), kOk);
}

TEST_F(TransactionTest, ATransactionLostUnderneathIsNeverReportedAsCommitted)
{
    ASSERT_EQ(db_->TransactionStart(Deadline::Now()), kOk);
    Insert(mine_, "before", "X", 2);
    // What SQLite does by itself after a full disk or an I/O error.
    ASSERT_EQ(db_->Sql().Exec("ROLLBACK"), kOk);
    // Both the next write and the commit must report kTransactionRolledBack and never kOk. After
    // that the engine clears its transaction state, and "before" is gone.
    EXPECT_EQ(
        mine_->RecordInsert(LockType::None, Person(*dict_, 0, "after", "X", 3), Deadline::Now()),
        kTransactionRolledBack);
    EXPECT_EQ(db_->TransactionCommit(), kTransactionRolledBack);
    EXPECT_FALSE(db_->InTransaction());
    EXPECT_EQ(Names(theirs_), std::vector<std::string>{"base"});
    // The database works on normally afterwards.
    Insert(mine_, "later", "X", 4);
    EXPECT_EQ(Names(theirs_), (std::vector<std::string>{"base", "later"}));
}

} // namespace
