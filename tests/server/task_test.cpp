// Server-side tasks: the registry (numbers, progress, failures, retention, limits, stopping) and
// the table tasks it runs (pack and index rebuild: what they keep, what they repair, what they
// refuse, and that a failure leaves the table as it was).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "server_fixture.h"
#include "store/storage.h"
#include "dispatch/tasks.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;

// Lets a test hold a task's work at numbered points and release it step by step.
class Gate {
public:
    // Called by the work: waits until the test has opened point N.
    void Reach(int n)
    {
        // Records the highest point reached so far and wakes any WaitReached before blocking. Only
        // then does it wait until the test has opened point N or a later one, so the work stays
        // held here and the task keeps running.
        std::unique_lock<std::mutex> lock(mutex_);
        reached_ = std::max(reached_, n);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ >= n; });
    }
    // Takes the maximum, so opening a lower point after a higher one never closes it again.
    // Opening 3 also lets through work held at 1 or 2.
    void Open(int n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = std::max(open_, n);
        changed_.notify_all();
    }
    // Waits until the work has reached point N.
    bool WaitReached(int n)
    {
        // Gives up after ten seconds and returns false, so a work that never gets there fails the
        // test instead of hanging it.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return reached_ >= n; });
    }

private:
    // One mutex and one condition variable serve both directions: the work waits for open_ and the
    // test waits for reached_.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both start at 0, so Reach(0) would pass at once; points used here start at 1.
    int open_ = 0;
    int reached_ = 0;
};

// Polls Status every millisecond for up to ten seconds. It returns false at once when the registry
// does not know the task for this owner, and false on timeout; status holds the last state read.
bool WaitFinished(TaskRegistry &tasks, OwnerId owner, std::uint32_t id, TaskStatus &status)
{
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (!tasks.Status(owner, id, status))
            return false;
        if (status.finished)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A work that reports no progress and only returns rc, which is captured by value.
TaskWork Returning(TskResult rc)
{
    return [rc](TaskControl &) { return rc; };
}

TEST(TaskRegistry, ATaskShowsItsProgressUntilItFinishes)
{
    Gate gate; // outlives the registry, whose end waits for the work
    TaskRegistry tasks;
    std::uint32_t id = 0;
    ASSERT_EQ(tasks.Start(
                  7, TaskKind::Pack,
                  [&](TaskControl &c) {
                      // The three gate points let the test read the status between reports while
                      // the work is still running.
                      c.Progress(0, 8);
                      gate.Reach(1);
                      c.Progress(2, 8);
                      gate.Reach(2);
                      c.Progress(8, 8);
                      gate.Reach(3);
                      return kOk;
                  },
                  id),
              kOk);
    EXPECT_NE(id, 0u);
    TaskStatus s;
    ASSERT_TRUE(gate.WaitReached(1));
    // By point 1 only Progress(0, 8) has been reported, so the percent is 0 and the task counts as
    // running.
    ASSERT_TRUE(tasks.Status(7, id, s));
    EXPECT_EQ(s.id, id);
    EXPECT_FALSE(s.finished);
    EXPECT_EQ(s.Percent(), 0u);
    EXPECT_EQ(tasks.RunningCount(), 1u);
    gate.Open(1);
    ASSERT_TRUE(gate.WaitReached(2));
    ASSERT_TRUE(tasks.Status(7, id, s));
    EXPECT_EQ(s.done, 2u);
    EXPECT_EQ(s.total, 8u);
    // Two of eight steps done: 2 * 100 / 8 = 25.
    EXPECT_EQ(s.Percent(), 25u);
    EXPECT_FALSE(s.finished);
    gate.Open(2);
    ASSERT_TRUE(gate.WaitReached(3));
    ASSERT_TRUE(tasks.Status(7, id, s));
    EXPECT_EQ(s.Percent(), 100u);
    EXPECT_FALSE(s.finished) << "all steps done is not the end of the task";
    gate.Open(3);
    // Only after point 3 is opened does the work return kOk, and only then does the task read as
    // finished.
    ASSERT_TRUE(WaitFinished(tasks, 7, id, s));
    EXPECT_EQ(s.result, kOk);
    EXPECT_EQ(s.Percent(), 100u);
    EXPECT_EQ(tasks.RunningCount(), 0u);
}

TEST(TaskRegistry, AFailedTaskIsFinishedWithItsCodeNotAsDone)
{
    struct Case {
        const char *what;
        TaskWork work;
        TskResult expected;
    };
    // A returned code is kept as it is. A thrown bad_alloc becomes kOutOfMemory, an EskException
    // gives its own code, and any other exception becomes kTaskFailed.
    const Case cases[] = {
        {"returned code",
         [](TaskControl &c) {
             c.Progress(3, 10);
             return kKeyViolation;
         },
         kKeyViolation},
        {"out of memory", [](TaskControl &) -> TskResult { throw std::bad_alloc(); }, kOutOfMemory},
        {"library error",
         [](TaskControl &) -> TskResult { throw EskException("busy", kTableBusy); }, kTableBusy},
        {"anything else", [](TaskControl &) -> TskResult { throw std::runtime_error("?"); },
         kTaskFailed},
    };
    TaskRegistry tasks;
    for (const Case &c : cases) {
        std::uint32_t id = 0;
        ASSERT_EQ(tasks.Start(1, TaskKind::IndexRebuild, c.work, id), kOk) << c.what;
        TaskStatus s;
        ASSERT_TRUE(WaitFinished(tasks, 1, id, s)) << c.what;
        EXPECT_EQ(s.result, c.expected) << c.what;
        // Even the case that reported 3 of 10 (30 percent) must stay below 100, so a failed task
        // never looks done by its percent.
        EXPECT_LT(s.Percent(), 100u) << c.what;
        EXPECT_EQ(s.kind, TaskKind::IndexRebuild) << c.what;
    }
}

TEST(TaskRegistry, NumbersAreNeverZeroNorNegativeAndNotReusedWhileKnown)
{
    TaskLimits limits;
    // Starts the count two below the wrap point, so three tasks cross it.
    limits.firstId = 0x7FFFFFFE;
    TaskRegistry tasks(limits);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        std::uint32_t id = 0;
        ASSERT_EQ(tasks.Start(1, TaskKind::Pack, Returning(kOk), id), kOk);
        TaskStatus s;
        ASSERT_TRUE(WaitFinished(tasks, 1, id, s));
        ids.push_back(id);
    }
    // Past the largest positive number the count starts again at 1, never at 0 or -1.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x7FFFFFFE, 0x7FFFFFFF, 1}));
    // Numbers still known are skipped when the count comes round to them.
    limits.firstId = 0x7FFFFFFF;
    // 0x7FFFFFFF and 1 are still kept as outcomes. The count skips 0x7FFFFFFF, wraps past 0 to 1,
    // skips that too and gives 2.
    tasks.SetLimits(limits);
    std::uint32_t id = 0;
    ASSERT_EQ(tasks.Start(1, TaskKind::Pack, Returning(kOk), id), kOk);
    EXPECT_EQ(id, 2u);
}

TEST(TaskRegistry, OnlyTheStarterKnowsItsTask)
{
    TaskRegistry tasks;
    std::uint32_t id = 0;
    ASSERT_EQ(tasks.Start(1, TaskKind::Pack, Returning(kOk), id), kOk);
    TaskStatus s;
    ASSERT_TRUE(WaitFinished(tasks, 1, id, s));
    // Owner 2 gets nothing for owner 1's number.
    EXPECT_FALSE(tasks.Status(2, id, s));
    // A number never handed out is unknown.
    EXPECT_FALSE(tasks.Status(1, id + 1, s));
    // 0 is never a task number.
    EXPECT_FALSE(tasks.Status(1, 0, s));
}

TEST(TaskRegistry, OutcomesAreKeptForTheirTimeAndAtMostTheirCount)
{
    TaskLimits limits;
    // With three finished outcomes and room for two, the first one has to go.
    limits.maxKept = 2;
    Gate gate;
    TaskRegistry tasks(limits);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        std::uint32_t id = 0;
        ASSERT_EQ(tasks.Start(1, TaskKind::Pack, Returning(kOk), id), kOk);
        TaskStatus s;
        ASSERT_TRUE(WaitFinished(tasks, 1, id, s));
        ids.push_back(id);
    }
    TaskStatus s;
    EXPECT_FALSE(tasks.Status(1, ids[0], s)) << "the oldest outcome goes first";
    EXPECT_TRUE(tasks.Status(1, ids[1], s));
    EXPECT_TRUE(tasks.Status(1, ids[2], s));
    EXPECT_EQ(tasks.KnownCount(), 2u);

    // Once its time is up an outcome is forgotten, while a running task is not.
    limits.keepFor = 0ms;
    limits.firstId = 0;
    tasks.SetLimits(limits);
    std::uint32_t running = 0;
    ASSERT_EQ(tasks.Start(
                  1, TaskKind::Pack,
                  [&](TaskControl &) {
                      gate.Reach(1);
                      return kOk;
                  },
                  running),
              kOk);
    // With keepFor at zero, the finished third outcome is gone by the time it is asked for, while
    // the held task is still known.
    EXPECT_FALSE(tasks.Status(1, ids[2], s));
    EXPECT_TRUE(tasks.Status(1, running, s));
    // Releases the held work. The registry is declared after the gate and ends first, and its end
    // waits for work that only the gate can free.
    gate.Open(1);
}

TEST(TaskRegistry, StartsBeyondTheLimitsAreRefused)
{
    TaskLimits limits;
    // Three tasks at most in all, and two at most for each owner.
    limits.maxRunning = 3;
    limits.maxRunningPerOwner = 2;
    Gate gate;
    TaskRegistry tasks(limits);
    // Each work blocks at its own gate point. The gate is captured by reference and the point by
    // value, because the lambda outlives the call to held.
    auto held = [&](int point) {
        return [&gate, point](TaskControl &) {
            gate.Reach(point);
            return kOk;
        };
    };
    std::uint32_t a1 = 0, a2 = 0, b1 = 0, id = 0;
    ASSERT_EQ(tasks.Start(1, TaskKind::Pack, held(1), a1), kOk);
    ASSERT_EQ(tasks.Start(1, TaskKind::Pack, held(2), a2), kOk);
    // Owner 1 already runs two tasks, so a third is refused, and no number is given.
    EXPECT_EQ(tasks.Start(1, TaskKind::Pack, held(3), id), kTooManyTasks);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(tasks.Start(2, TaskKind::Pack, held(3), b1), kOk);
    // Owner 2 runs only one, but the server-wide three are in use: a1, a2 and b1.
    EXPECT_EQ(tasks.Start(2, TaskKind::Pack, held(3), id), kTooManyTasks) << "server-wide limit";
    // Frees only a1; a2 and b1 stay held at points 2 and 3.
    gate.Open(1);
    TaskStatus s;
    ASSERT_TRUE(WaitFinished(tasks, 1, a1, s));
    // With a1 finished, owner 1 runs one task and the server two, so this start fits both limits.
    EXPECT_EQ(tasks.Start(1, TaskKind::Pack, Returning(kOk), id), kOk);
    // Opening 3 also opens 2, so a2 and b1 both finish before the registry ends.
    gate.Open(3);
}

TEST(TaskRegistry, StoppingEndsRunningTasksWaitsForThemAndRefusesNewOnes)
{
    TaskLimits limits;
    limits.stepDelay = std::chrono::hours(1); // a stop must cut the pause short
    Gate gate;
    TaskRegistry tasks(limits);
    std::atomic<int> steps{0};
    std::uint32_t id = 0;
    ASSERT_EQ(tasks.Start(
                  1, TaskKind::Pack,
                  [&](TaskControl &c) {
                      gate.Reach(1);
                      // Reports progress until stop is asked for; each report is subject to the
                      // hour-long step delay that Stop has to break.
                      while (!c.StopRequested()) {
                          c.Progress(++steps, 1000);
                      }
                      return kMaintenanceStopped;
                  },
                  id),
              kOk);
    ASSERT_TRUE(gate.WaitReached(1));
    gate.Open(1);
    // Stop returns only after the work has ended, as the running count of 0 right after shows.
    tasks.Stop();
    EXPECT_EQ(tasks.RunningCount(), 0u);
    TaskStatus s;
    // The stopped task's outcome is still readable after Stop, with the code its work returned.
    ASSERT_TRUE(tasks.Status(1, id, s));
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.result, kMaintenanceStopped);
    std::uint32_t late = 0;
    // After Stop, every new start is refused with kTaskNotStarted.
    EXPECT_EQ(tasks.Start(1, TaskKind::Pack, Returning(kOk), late), kTaskNotStarted);
}

TEST(TaskRegistry, ARegistryDestroyedWhileATaskRunsStopsItFirst)
{
    std::atomic<bool> sawStop{false};
    Gate gate;
    {
        // Scoped so that the registry's destructor runs while the work is still in its loop.
        TaskRegistry tasks;
        std::uint32_t id = 0;
        ASSERT_EQ(tasks.Start(
                      1, TaskKind::Pack,
                      [&](TaskControl &c) {
                          gate.Reach(1);
                          // Polls every millisecond. The work only ends once the destructor asks
                          // it to stop, so sawStop being true proves it was asked to before the
                          // scope ended.
                          while (!c.StopRequested())
                              std::this_thread::sleep_for(1ms);
                          sawStop = true;
                          return kMaintenanceStopped;
                      },
                      id),
                  kOk);
        ASSERT_TRUE(gate.WaitReached(1));
        gate.Open(1);
    }
    EXPECT_TRUE(sawStop);
}

// Table tasks.

// Stands in for the registry when a test runs a task's work itself.
class ScriptedControl : public TaskControl {
public:
    // Counts reports, keeps the latest pair and passes it on to onProgress when one is set.
    void Progress(std::uint64_t done, std::uint64_t total) override
    {
        ++reports;
        lastDone = done;
        lastTotal = total;
        if (onProgress)
            onProgress(done, total);
    }
    // -1 never stops. With stopAfter 3, stop is asked for from the fourth report on, since reports
    // must exceed 3.
    bool StopRequested() const override { return stopAfter >= 0 && reports > stopAfter; }

    int reports = 0;
    int stopAfter = -1;
    std::uint64_t lastDone = 0, lastTotal = 0;
    std::function<void(std::uint64_t, std::uint64_t)> onProgress;
};

class TableTaskTest : public EngineFixture {
protected:
    // People is built and its info loaded before each test. batchRows 16 makes even a few hundred
    // rows take many steps.
    void SetUp() override
    {
        EngineFixture::SetUp();
        BuildPeople();
        ASSERT_EQ(db_->LoadTable("People", table_), kOk);
        limits_.batchRows = 16;
    }

    // An id of 0 is passed in the record; returns the record number the insert gave.
    std::int64_t Add(const std::string &name, const std::string &city, std::int16_t age)
    {
        auto record = Person(*dict_, 0, name, city, age);
        std::int64_t recno = 0;
        EXPECT_EQ(db_->InsertRow(*table_, record, recno, Deadline::Never()), kOk);
        return recno;
    }

    void Remove(std::int64_t recno)
    {
        // found must come back true: every record removed here exists.
        bool found = false;
        EXPECT_EQ(db_->DeleteRow(*table_, recno, Deadline::Never(), found), kOk);
        EXPECT_TRUE(found);
    }

    std::vector<Database::RawRow> Rows()
    {
        std::vector<Database::RawRow> rows;
        EXPECT_EQ(db_->ReadAllRows(*table_, rows), kOk);
        return rows;
    }

    std::int64_t Pragma(const std::string &name)
    {
        Statement *stmt = db_->Sql().Prepare("PRAGMA " + name);
        StatementUse use(*stmt);
        EXPECT_EQ(use->Step(), 100); // SQLITE_ROW
        return use->ColumnInt(0);
    }

    void Sql(const std::string &sql) { ASSERT_EQ(db_->Sql().Exec(sql), kOk) << sql; }

    // Prepares and runs a table task's work on this thread.
    TskResult Run(TaskKind kind, std::int32_t indexNo = 0, const std::string &indexName = "",
                  ScriptedControl *control = nullptr)
    {
        TaskWork work;
        // Checks the request and builds the work. On refusal its code comes back and nothing runs.
        TskResult rc =
            PrepareTableTask(*engine_, *db_, "People", kind, indexName, indexNo, limits_, work);
        if (rc != kOk)
            return rc;
        // A control that never asks to stop, used when the caller passes none.
        ScriptedControl own;
        rc = work(control ? *control : own);
        return rc;
    }

    std::vector<std::string> Problems()
    {
        // Integrity is checked on the table; an empty list means the records and their keys agree.
        IntegrityReport report;
        EXPECT_EQ(CheckTableIntegrity(*db_, "People", report), kOk);
        return report.problems;
    }

    // Equal only when both lists hold the same records in the same order, with the same numbers,
    // bytes and stored keys.
    static bool SameRows(const std::vector<Database::RawRow> &a,
                         const std::vector<Database::RawRow> &b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].recno != b[i].recno || a[i].record != b[i].record || a[i].keys != b[i].keys)
                return false;
        return true;
    }

    std::shared_ptr<const TableInfo> table_;
    TaskLimits limits_;
};

TEST_F(TableTaskTest, PackKeepsEveryRecordItsNumberAndKeysAndGivesTheSpaceBack)
{
    std::vector<std::int64_t> recnos;
    // One transaction for all 3000 inserts.
    ASSERT_EQ(db_->TransactionStart(Deadline::Never()), kOk);
    for (int i = 0; i < 3000; ++i)
        recnos.push_back(Add("name" + std::to_string(i % 97), "city" + std::to_string(i % 7),
                             static_cast<std::int16_t>(i % 90)));
    ASSERT_EQ(db_->TransactionCommit(), kOk);
    // Most records go, the last ones among them, so the highest numbers are gone too.
    std::size_t kept = 0;
    ASSERT_EQ(db_->TransactionStart(Deadline::Never()), kOk);
    for (std::size_t i = 0; i < recnos.size(); ++i) {
        // Keeps every third record except the last ten. That is indices 0, 3, …, 2988, so kept
        // ends at 997, and the highest number, recnos.back(), is deleted.
        if (i % 3 != 0 || i >= recnos.size() - 10)
            Remove(recnos[i]);
        else
            ++kept;
    }
    ASSERT_EQ(db_->TransactionCommit(), kOk);
    const std::int64_t highest = recnos.back();
    const auto before = Rows();
    ASSERT_EQ(before.size(), kept);
    // Page count before the pack, to show that the pack hands space back.
    const std::int64_t pagesBefore = Pragma("page_count");

    ScriptedControl control;
    std::uint64_t previous = 0;
    bool monotonic = true;
    control.onProgress = [&](std::uint64_t done, std::uint64_t) {
        monotonic = monotonic && done >= previous;
        previous = done;
    };
    // The control records whether done ever goes down across reports.
    ASSERT_EQ(Run(TaskKind::Pack, 0, "", &control), kOk);
    EXPECT_TRUE(monotonic);
    // The last report has done equal to total.
    EXPECT_EQ(control.lastDone, control.lastTotal);
    EXPECT_GT(control.reports, 10) << "progress comes in steps";

    // The table's info is loaded again after the pack, before any rows are read and compared.
    ASSERT_EQ(db_->LoadTable("People", table_), kOk);
    EXPECT_TRUE(SameRows(Rows(), before));
    EXPECT_TRUE(Problems().empty());
    EXPECT_LT(Pragma("page_count"), pagesBefore);
    // No free pages are left in the file after the pack.
    EXPECT_EQ(Pragma("freelist_count"), 0);
    // A new record gets a number above every number given before, deleted ones included, and
    // the next auto-increment value.
    std::int64_t fresh = Add("fresh", "x", 1);
    EXPECT_GT(fresh, highest);
    // 3000 ids were handed out before, so the next auto-increment value is 3001, even though the
    // highest ones were deleted.
    EXPECT_EQ(IdOf(*dict_, Rows().back().record), 3001u);
    // The table opens and reads in key order as before.
    Cursor *c = Open(2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Names(c).size(), kept + 1);
}

TEST_F(TableTaskTest, PackOfAnEmptyTableAndOfOneWithoutIndexes)
{
    // Packing a table with no records succeeds and leaves it empty, and the first insert
    // afterwards gets number 1.
    ASSERT_EQ(Run(TaskKind::Pack), kOk);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Add("first", "x", 1), 1);
    // Emptied by deletes: the numbers given before stay given.
    Remove(1);
    // Number 1 was given and deleted. The pack keeps it given, so the next insert gets 2.
    ASSERT_EQ(Run(TaskKind::Pack), kOk);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Add("second", "x", 1), 2);

    // A table with one Int32 field and no indexes.
    TskDataDictionary plain(4096);
    plain.AddField("Id", "", sktInt32, 0, 0, false, nullptr);
    auto stream = StreamOf(plain);
    ASSERT_EQ(db_->TableBuild("Plain", stream, false, Deadline::Never()), kOk);
    std::shared_ptr<const TableInfo> info;
    ASSERT_EQ(db_->LoadTable("Plain", info), kOk);
    // All-zero records of the table's length; forty of them are inserted.
    std::vector<std::uint8_t> rec(info->recordLength, 0);
    std::int64_t recno = 0;
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(db_->InsertRow(*info, rec, recno, Deadline::Never()), kOk);
    TaskWork work;
    // The lower-case name is expected to find the table built as Plain.
    ASSERT_EQ(PrepareTableTask(*engine_, *db_, "plain", TaskKind::Pack, "", 0, limits_, work), kOk);
    ScriptedControl control;
    ASSERT_EQ(work(control), kOk);
    std::int64_t count = 0;
    ASSERT_EQ(db_->LoadTable("Plain", info), kOk);
    ASSERT_EQ(db_->CountRows(*info, count), kOk);
    EXPECT_EQ(count, 40);
}

TEST_F(TableTaskTest, ReindexDerivesTheKeysAgainFromTheRecords)
{
    struct Case {
        const char *what;
        // Each spoiled column is set to the record number's bytes followed by 0xff, a key that no
        // record derives.
        std::vector<int> spoiled; // key columns spoiled before
        std::int32_t number;
        std::string name;
    };
    const Case cases[] = {
        {"one index by number", {2}, 2, ""},
        {"one index by name", {3}, 0, "ByCityAge"},
        {"every index through the record order index", {1, 2, 3, 4}, 0, ""},
    };
    // Fifty people, with ages 0 to 49 and four cities.
    for (int i = 0; i < 50; ++i)
        Add("n" + std::to_string(i), "c" + std::to_string(i % 4), static_cast<std::int16_t>(i));
    for (const Case &c : cases) {
        // Taken before spoiling, so the comparison after the rebuild includes the original keys.
        const auto good = Rows();
        for (int k : c.spoiled)
            Sql("UPDATE " + table_->sqlName + " SET k" + std::to_string(k) +
                " = CAST(recno AS BLOB) || x'ff'");
        // The spoiling must show up as problems, or the rebuild would prove nothing.
        ASSERT_FALSE(Problems().empty()) << c.what;
        // Number 0 with no name means every index, as the third case uses.
        ASSERT_EQ(Run(TaskKind::IndexRebuild, c.number, c.name), kOk) << c.what;
        EXPECT_TRUE(Problems().empty()) << c.what;
        EXPECT_TRUE(SameRows(Rows(), good)) << c.what;
    }
    // The rebuilt indexes serve reads in their order.
    Cursor *c = Open(4);
    ASSERT_NE(c, nullptr);
    auto names = Names(c);
    ASSERT_EQ(names.size(), 50u);
    EXPECT_EQ(names.front(), "n49");
}

TEST_F(TableTaskTest, ReindexOfOneIndexLeavesTheOthersAlone)
{
    for (int i = 0; i < 20; ++i)
        Add("n" + std::to_string(i), "c", static_cast<std::int16_t>(i));
    // Every one of the 20 rows gets the same wrong key for index 3.
    Sql("UPDATE " + table_->sqlName + " SET k3 = x'01'");
    ASSERT_EQ(Run(TaskKind::IndexRebuild, 2), kOk);
    // One problem per row remains, because rebuilding index 2 does not touch index 3.
    EXPECT_EQ(Problems().size(), 20u) << "index 3 stays as spoiled as it was";
    ASSERT_EQ(Run(TaskKind::IndexRebuild, 3), kOk);
    EXPECT_TRUE(Problems().empty());
}

TEST_F(TableTaskTest, AFailedTaskLeavesTheTableAsItWas)
{
    for (int i = 0; i < 60; ++i)
        Add("n" + std::to_string(i), "c", static_cast<std::int16_t>(i));
    struct Case {
        const char *what;
        std::string damage; // SQL run first (empty: none)
        std::string repair; // and afterwards
        TaskKind kind;
        std::int32_t index;
        int stopAfter;
        TskResult expected;
    };
    const std::string t = table_->sqlName;
    // Two damaged tables, which the work must refuse with a code, and two clean runs stopped by
    // the control after 3 and after 2 reports.
    const Case cases[] = {
        {"pack over a record of the wrong length",
         "UPDATE " + t + " SET rec = x'0102' WHERE recno = 40",
         "DELETE FROM " + t + " WHERE recno = 40", TaskKind::Pack, 0, -1, kCorruptFile},
        {"unique index the records break",
         "UPDATE " + t + " SET rec = (SELECT rec FROM " + t + " WHERE recno = 1) WHERE recno = 30",
         "DELETE FROM " + t + " WHERE recno = 30", TaskKind::IndexRebuild, 1, -1, kKeyViolation},
        {"pack stopped halfway", "", "", TaskKind::Pack, 0, 3, kMaintenanceStopped},
        {"rebuild of every index stopped halfway", "", "", TaskKind::IndexRebuild, 0, 2,
         kMaintenanceStopped},
    };
    for (const Case &c : cases) {
        if (!c.damage.empty())
            Sql(c.damage);
        const auto before = Rows();
        // The schema version must not change, so a failed task leaves no table or index created or
        // dropped behind.
        const std::int64_t objects = Pragma("schema_version");
        ScriptedControl control;
        // -1 for the damage cases, which fail on their own.
        control.stopAfter = c.stopAfter;
        EXPECT_EQ(Run(c.kind, c.index, "", &control), c.expected) << c.what;
        EXPECT_TRUE(SameRows(Rows(), before)) << c.what;
        EXPECT_EQ(Pragma("schema_version"), objects) << c.what << ": storage changed";
        // The table is free again: it opens, and a later task may run.
        std::uint32_t id = 0;
        // The open succeeds only if the ended task has let go of the table. The cursor is closed
        // at once so the next case is not refused as busy.
        ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "People", "", 0, 1, 1, id), kOk) << c.what;
        ASSERT_EQ(engine_->CursorClose(owner_, id), kOk);
        // The damaged record is deleted so that later cases and the last integrity check start
        // from sound data.
        if (!c.repair.empty())
            Sql(c.repair);
    }
    EXPECT_TRUE(Problems().empty());
}

TEST_F(TableTaskTest, AStartIsRefusedForTheseReasons)
{
    struct Case {
        const char *what;
        std::string table;
        TaskKind kind;
        std::int32_t index;
        std::string indexName;
        TskResult expected;
    };
    const Case cases[] = {
        {"unknown table", "Nobody", TaskKind::Pack, 0, "", kObjectNotFound},
        {"name no table can have", "a/b", TaskKind::Pack, 0, "", kInvalidParameter},
        {"no index -1", "People", TaskKind::IndexRebuild, -1, "", kIndexNotFound},
        {"no index past the last", "People", TaskKind::IndexRebuild, 5, "", kIndexNotFound},
        {"no index of that name", "People", TaskKind::IndexRebuild, 1, "ByShoeSize",
         kIndexNotFound},
    };
    for (const Case &c : cases) {
        TaskWork work;
        EXPECT_EQ(
            PrepareTableTask(*engine_, *db_, c.table, c.kind, c.indexName, c.index, limits_, work),
            c.expected)
            << c.what;
        // A refused start never hands out work.
        EXPECT_FALSE(work) << c.what;
    }
    TaskWork work;
    // A database opened for reading only.
    OwnerId reader = engine_->Connect();
    std::uint32_t readerDb = 0;
    // Mode 0 opens Main for reading only, which a table task refuses.
    ASSERT_EQ(engine_->DatabaseOpenByAlias(reader, "Main", 0, 1, readerDb), kOk);
    EXPECT_EQ(PrepareTableTask(*engine_, *engine_->FindDatabase(reader, readerDb), "People",
                               TaskKind::Pack, "", 0, limits_, work),
              kReadOnly);
    // Inside the client's own transaction.
    ASSERT_EQ(db_->TransactionStart(Deadline::Never()), kOk);
    // A task cannot start inside the client's own open transaction.
    EXPECT_EQ(PrepareTableTask(*engine_, *db_, "People", TaskKind::Pack, "", 0, limits_, work),
              kTransactionActive);
    ASSERT_EQ(db_->TransactionRollback(), kOk);
    // Open by the client itself or by anyone else.
    Cursor *own = Open();
    EXPECT_EQ(PrepareTableTask(*engine_, *db_, "People", TaskKind::Pack, "", 0, limits_, work),
              kTableBusy);
    ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(own)), kOk);
    auto [other, otherDb] = SecondConnection();
    std::uint32_t cursor = 0;
    ASSERT_EQ(engine_->TableOpen(other, otherDb, "People", "", 0, 0, 1, cursor), kOk);
    EXPECT_EQ(
        PrepareTableTask(*engine_, *db_, "People", TaskKind::IndexRebuild, "", 1, limits_, work),
        kTableBusy);
    // Disconnecting the other owner frees the table, so the same request now succeeds.
    engine_->Disconnect(other);
    EXPECT_EQ(
        PrepareTableTask(*engine_, *db_, "People", TaskKind::IndexRebuild, "", 1, limits_, work),
        kOk);
    // The prepared work is dropped without being run before the table is asked for again.
    work = nullptr;
    // A database the client has to itself keeps everyone out but the client's own task.
    engine_->Disconnect(reader);
    // db_ belonged to owner_ and is cleared along with it.
    engine_->Disconnect(owner_);
    db_ = nullptr;
    OwnerId client = engine_->Connect();
    std::uint32_t exclusiveDb = 0;
    // The open with mode 1 and 0 gives the client the database to itself; its own task is still
    // allowed to prepare and run.
    ASSERT_EQ(engine_->DatabaseOpenByAlias(client, "Main", 1, 0, exclusiveDb), kOk);
    ASSERT_EQ(PrepareTableTask(*engine_, *engine_->FindDatabase(client, exclusiveDb), "People",
                               TaskKind::Pack, "", 0, limits_, work),
              kOk);
    ScriptedControl control;
    EXPECT_EQ(work(control), kOk);
    engine_->Disconnect(client);
}

TEST_F(TableTaskTest, TheTableIsTheTasksUntilItEndsEvenWhenItsClientGoes)
{
    for (int i = 0; i < 100; ++i)
        Add("n" + std::to_string(i), "c", static_cast<std::int16_t>(i));
    // Removes records 1, 3, …, 99, so 50 records remain for the pack.
    for (int i = 1; i <= 100; i += 2)
        Remove(i);
    const auto before = Rows();
    // Someone else has the database open too (a connection opened while a task holds the
    // file's write lock would wait for it).
    auto [third, thirdDb] = SecondConnection();
    ASSERT_NE(thirdDb, 0u);
    TaskWork work;
    ASSERT_EQ(PrepareTableTask(*engine_, *db_, "People", TaskKind::Pack, "", 0, limits_, work),
              kOk);
    Gate gate;
    bool held = false;
    ScriptedControl control;
    // Holds the work at its first report with done above 0, only once, so the pack is halfway when
    // the test acts.
    control.onProgress = [&](std::uint64_t done, std::uint64_t) {
        if (done > 0 && !held) {
            held = true;
            gate.Reach(1);
        }
    };
    // -1 stays if the work never returns.
    TskResult result = -1;
    std::thread worker([&] {
        result = work(control);
        work = nullptr; // as the registry does before it shows the task finished
    });
    // On any way out of the test, including an early return from a failed ASSERT, this opens the
    // gate and joins the thread. A std::thread destroyed while still joinable would end the
    // process.
    struct Release {
        Gate &gate;
        std::thread &worker;
        ~Release()
        {
            gate.Open(1);
            if (worker.joinable())
                worker.join();
        }
    } release{gate, worker};
    // The work is now held mid-pack.
    ASSERT_TRUE(gate.WaitReached(1));
    // Halfway: the client hangs up, and nobody opens, renames or deletes the table.
    engine_->Disconnect(owner_);
    db_ = nullptr;
    std::uint32_t cursor = 0;
    EXPECT_EQ(engine_->TableOpen(third, thirdDb, "People", "", 0, 0, 1, cursor), kTableBusy);
    Database *thirdHandle = engine_->FindDatabase(third, thirdDb);
    // Deadline::Now makes the rename and the delete answer at once instead of waiting for the
    // table.
    EXPECT_EQ(thirdHandle->TableRename("People", "Folk", Deadline::Now()), kTableBusy);
    EXPECT_EQ(thirdHandle->TableDelete("People", Deadline::Now()), kTableBusy);
    gate.Open(1);
    // After this join, Release's destructor finds the thread no longer joinable and does not join
    // it again.
    worker.join();
    EXPECT_EQ(result, kOk);
    // Done, and the table free again.
    ASSERT_EQ(engine_->TableOpen(third, thirdDb, "People", "", 0, 0, 1, cursor), kOk);
    std::shared_ptr<const TableInfo> info;
    ASSERT_EQ(thirdHandle->LoadTable("People", info), kOk);
    std::vector<Database::RawRow> after;
    ASSERT_EQ(thirdHandle->ReadAllRows(*info, after), kOk);
    EXPECT_TRUE(SameRows(after, before));
    IntegrityReport report;
    // The check covers the whole database, not only People.
    EXPECT_EQ(CheckDatabaseIntegrity(*thirdHandle, report), kOk);
    EXPECT_TRUE(report.Ok());
    engine_->Disconnect(third);
}

} // namespace
} // namespace sk2test
