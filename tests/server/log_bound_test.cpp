// One writer goes on while three clients run long statements in turn, each starting before the
// one before it ends, so that some statement always holds a read snapshot: the database's log
// stays within its bound (a commit past it waits for the readers, and stops a statement that
// held its snapshot too long), and once the readers are gone it is cut back to its kept size.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_test_support.h"
#include "store/sql.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LogBoundTest : public DispatchFixture {
protected:
    EngineOptions EngineSettings() override
    {
        EngineOptions o;
        o.logLimits.boundPages = kBoundPages;
        o.logLimits.snapshotLimit = 1000ms;
        o.logLimits.keepBytes = kKeepBytes;
        return o;
    }

    static constexpr int kBoundPages = 256; // 1 MiB of 4 KiB pages
    static constexpr std::int64_t kKeepBytes = 64 << 10;

    std::int64_t LogSize() const
    {
        std::error_code ec;
        const auto size = std::filesystem::file_size(root_.Path() + "/Main/skerry.db-wal", ec);
        return ec ? 0 : static_cast<std::int64_t>(size);
    }
};

TEST_F(LogBoundTest, TheLogStaysBoundedWhileStatementsOverlapAndShrinksAfterwards)
{
    OwnerId owner = engine_->Connect();
    std::uint32_t dbId = 0;
    ASSERT_EQ(engine_->DatabaseOpenByAlias(owner, "Main", 1, 1, dbId), kOk);
    Database &db = *engine_->FindDatabase(owner, dbId);
    const Bytes stream = StreamOf(*people_);
    ASSERT_EQ(db.TableBuild("People", stream, false, Deadline::In(5s)), kOk);
    std::uint32_t cursorId = 0;
    ASSERT_EQ(engine_->TableOpen(owner, dbId, "People", "", 0, 1, 1, cursorId), kOk);
    Cursor &people = *engine_->FindCursor(owner, cursorId);

    std::atomic<bool> readersStop{false}, writerStop{false};
    std::atomic<int> written{0}, statements{0}, stoppedForLog{0};
    // The writer: one record per commit, as fast as it goes.
    std::thread writer([&] {
        for (int i = 0; !writerStop; ++i) {
            const Bytes r = Person(*people_, 0, "w" + std::to_string(i % 100000), "Oslo", 30);
            if (people.RecordInsert(LockType::None, r, Deadline::In(20s)) == kOk)
                ++written;
        }
    });
    // Three readers, each a connection of its own, started a third of a statement apart: a
    // statement reads People and then computes until its time-out of 1.5 s.
    std::vector<std::thread> readers;
    for (int n = 0; n < 3; ++n) {
        readers.emplace_back([&, n] {
            std::this_thread::sleep_for(n * 500ms);
            OwnerId own = engine_->Connect();
            std::uint32_t id = 0;
            ASSERT_EQ(engine_->DatabaseOpenByAlias(own, "Main", 0, 1, id), kOk);
            Database &mine = *engine_->FindDatabase(own, id);
            while (!readersStop) {
                SqlStatement stmt(mine, 1500, engine_->Sql());
                std::string message;
                const TskResult prepared =
                    stmt.Prepare("SELECT count(*) FROM People, (WITH RECURSIVE c(x) AS "
                                 "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)",
                                 message);
                // Preparing runs under the same time-out, which a machine whose disk is busy
                // with other work can use up before the statement starts: it holds no snapshot.
                if (prepared == kSqlTimedOut)
                    continue;
                ASSERT_EQ(prepared, kOk) << message;
                std::unique_ptr<Cursor> result;
                EXPECT_EQ(stmt.Execute(Deadline::In(30s), result, message), kSqlTimedOut);
                ++statements;
                if (message.find("others' writes") != std::string::npos)
                    ++stoppedForLog;
            }
            engine_->Disconnect(own);
        });
    }
    // The log's largest size over 8 s of it.
    std::int64_t largest = 0;
    const Clock::time_point end = Clock::now() + 8s;
    while (Clock::now() < end) {
        largest = std::max(largest, LogSize());
        std::this_thread::sleep_for(5ms);
    }
    readersStop = true;
    for (std::thread &t : readers)
        t.join();
    // With the readers gone, the log starts again and is cut back within a bound's worth of
    // further writes.
    const int before = written.load();
    const Clock::time_point giveUp = Clock::now() + 20s;
    bool cutBack = false;
    while (!cutBack && written.load() < before + 20 * kBoundPages && Clock::now() < giveUp) {
        cutBack = LogSize() <= kKeepBytes;
        std::this_thread::sleep_for(1ms);
    }
    const std::int64_t last = LogSize();
    writerStop = true;
    writer.join();
    engine_->Disconnect(owner);

    // Enough was written to pass the bound several times over (a record's commit writes about
    // seven pages: the table's, one of each index, the file's header and the free-list's),
    // while statements held snapshots.
    EXPECT_GT(written.load(), 150) << "a slow machine: the log was never tried";
    EXPECT_GE(statements.load(), 6);
    // The bound, and one commit's pages past it (each page with its 24-byte frame header).
    const std::int64_t bound = (kBoundPages + 16) * (4096 + 24) + 32;
    EXPECT_LE(largest, bound) << "the log grew to " << largest << " bytes, " << written.load()
                              << " records written";
    EXPECT_GT(stoppedForLog.load(), 0);
    EXPECT_TRUE(cutBack) << "the log stayed at " << last << " bytes";
}

} // namespace
} // namespace sk2test
