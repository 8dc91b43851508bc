// A server process killed with SIGKILL loses no committed record and keeps no uncommitted one;
// the file it leaves opens and checks clean.
#include "server_fixture.h"

#include <atomic>
#include <filesystem>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace sk2test;

namespace {

class DurabilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(root_.Path() + "/Main");
        // The engine goes out of scope when SetUp returns, so the People table is built before any
        // test, child process or reopen opens the file on its own.
        auto engine = open(owner_, dbId_);
        auto dict = PeopleDictionary();
        ASSERT_EQ(engine->FindDatabase(owner_, dbId_)
                      ->TableBuild("People", StreamOf(*dict), false, Deadline::Now()),
                  kOk);
    }

    // Returns nullptr if the engine cannot be created or the "Main" alias fails to open, and the
    // error text is dropped. The owner out-parameter is set even when the alias open then fails;
    // dbId is meaningful only on success.
    std::unique_ptr<ServerEngine> open(OwnerId &owner, std::uint32_t &dbId)
    {
        std::string error;
        auto engine = ServerEngine::Create(root_.Path(), error);
        if (!engine)
            return nullptr;
        owner = engine->Connect();
        if (engine->DatabaseOpenByAlias(owner, "Main", 1, 1, dbId) != kOk)
            return nullptr;
        return engine;
    }

    // Runs Work in a child process that reports numbers through a pipe; once Wanted numbers
    // have come, the child is killed with SIGKILL. Returns the numbers it reported.
    std::vector<std::uint32_t>
    runAndKill(const std::function<void(ServerEngine &, Cursor &, Database &, int fd)> &work,
               std::size_t wanted)
    {
        // Each 4-byte number goes through the pipe in one write. Writes that small do not
        // interleave on a pipe, so writer threads in the child can share fds[1].
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        // The child opens its own engine on the file. It leaves only through _exit, which skips
        // the atexit handlers and stdio flushing of the forked copy. Codes 3 to 9 say where it
        // stopped, and the status message at the end shows them.
        if (pid == 0) {
            close(fds[0]);
            OwnerId owner = 0;
            std::uint32_t db = 0, cursor = 0;
            auto engine = open(owner, db);
            if (!engine || engine->TableOpen(owner, db, "People", "", 0, 1, 1, cursor) != kOk)
                _exit(3);
            work(*engine, *engine->FindCursor(owner, cursor), *engine->FindDatabase(owner, db),
                 fds[1]);
            _exit(4); // the work never ends by itself
        }
        // With the parent's write end closed, read returns 0 once the child is gone. The loop then
        // stops instead of waiting on a pipe the parent itself keeps open.
        close(fds[1]);
        std::vector<std::uint32_t> acked;
        while (acked.size() < wanted) {
            pollfd p{fds[0], POLLIN, 0};
            // A silent child is waited for at most 60 seconds per number. A timeout, EOF or short
            // read ends the loop early, and the size check below reports the shortfall.
            if (poll(&p, 1, 60000) <= 0)
                break;
            std::uint32_t n = 0;
            if (read(fds[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n))
                break;
            acked.push_back(n);
        }
        // The child is killed even if it already stopped. waitpid reaps it, so the next open sees
        // no other process on the file.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(fds[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child ended by itself with status " << status;
        EXPECT_EQ(acked.size(), wanted);
        return acked;
    }

    // Names of every record, and the integrity of the file.
    std::set<std::string> reopenAndRead()
    {
        OwnerId owner = 0;
        std::uint32_t db = 0, cursor = 0;
        auto engine = open(owner, db);
        EXPECT_TRUE(engine);
        if (!engine)
            return {};
        IntegrityReport report;
        // Integrity is checked before anything reads or writes through this engine, so the report
        // describes the file as the killed process left it.
        EXPECT_EQ(CheckDatabaseIntegrity(*engine->FindDatabase(owner, db), report), kOk);
        for (const std::string &p : report.problems)
            ADD_FAILURE() << p;
        EXPECT_EQ(engine->TableOpen(owner, db, "People", "ByName", 0, 1, 1, cursor), kOk);
        Cursor *c = engine->FindCursor(owner, cursor);
        std::set<std::string> names;
        std::vector<std::uint8_t> r;
        // Records are walked through the ByName index until RecordGetNext stops returning kOk.
        while (c->RecordGetNext(LockType::None, &r, Deadline::Now()) == kOk)
            names.insert(NameOf(*dict_, r));
        // The file takes new work.
        EXPECT_EQ(
            c->RecordInsert(LockType::None, Person(*dict_, 0, "after", "X", 1), Deadline::Now()),
            kOk);
        return names;
    }

    static void ack(int fd, std::uint32_t n)
    {
        // A failed or short write ends the child with code 5 instead of leaving the parent
        // waiting.
        if (write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n))
            _exit(5);
    }

    ScratchDir root_;
    OwnerId owner_ = 0;
    std::uint32_t dbId_ = 0;
    // The parent uses this dictionary for NameOf and Person. The tests build their own for the
    // code that runs in the child.
    std::unique_ptr<TskDataDictionary> dict_ = PeopleDictionary();
};

TEST_F(DurabilityTest, EveryAcknowledgedCommitSurvivesSigkill)
{
    auto dict = PeopleDictionary();
    auto acked = runAndKill(
        [&](ServerEngine &, Cursor &c, Database &db, int fd) {
            for (std::uint32_t i = 1;; ++i) {
                // Every fourth number opens a three-record transaction. At i=4, records n4, n5 and
                // n6 are committed, i becomes 6, and the loop moves on to 7. So the names stay
                // consecutive, and none is acknowledged before its commit returns.
                if (i % 4 == 0) {
                    // A transaction of several records, acknowledged after its commit.
                    if (db.TransactionStart(Deadline::In(std::chrono::seconds(5))) != kOk)
                        _exit(6);
                    for (std::uint32_t k = 0; k < 3; ++k)
                        if (c.RecordInsert(LockType::None,
                                           Person(*dict, 0, "n" + std::to_string(i + k), "X", 1),
                                           Deadline::Now()) != kOk)
                            _exit(7);
                    if (db.TransactionCommit() != kOk)
                        _exit(8);
                    for (std::uint32_t k = 0; k < 3; ++k)
                        ack(fd, i + k);
                    // Records are inserted after the last acknowledgement but before the kill may
                    // survive too. Only acknowledged numbers are checked.
                    i += 2;
                } else {
                    if (c.RecordInsert(LockType::None,
                                       Person(*dict, 0, "n" + std::to_string(i), "X", 1),
                                       Deadline::Now()) != kOk)
                        _exit(9);
                    ack(fd, i);
                }
            }
        },
        300);
    auto names = reopenAndRead();
    for (std::uint32_t n : acked)
        EXPECT_TRUE(names.count("n" + std::to_string(n))) << "lost record n" << n;
}

// Writers of one file that wait for each other go together, one commit and one flush for the
// group: each is acknowledged only once that flush has ended.
TEST_F(DurabilityTest, EveryAcknowledgedWriteOfManyWritersSurvivesSigkill)
{
    constexpr std::uint32_t kWriters = 8;
    auto dict = PeopleDictionary();
    auto acked = runAndKill(
        [&](ServerEngine &engine, Cursor &, Database &, int fd) {
            std::vector<std::thread> writers;
            for (std::uint32_t w = 0; w < kWriters; ++w)
                writers.emplace_back([&, w] {
                    const OwnerId owner = engine.Connect();
                    std::uint32_t db = 0, cursor = 0;
                    if (engine.DatabaseOpenByAlias(owner, "Main", 1, 1, db) != kOk ||
                        engine.TableOpen(owner, db, "People", "", 0, 1, 1, cursor) != kOk)
                        _exit(6);
                    Cursor &c = *engine.FindCursor(owner, cursor);
                    for (std::uint32_t i = 1;; ++i) {
                        // n / 100000 recovers the writer, which holds while i stays below 100000.
                        // For example, writer 3's fifth record is 300005.
                        const std::uint32_t n = w * 100000 + i;
                        if (c.RecordInsert(LockType::None,
                                           Person(*dict, 0, "w" + std::to_string(n), "X", 1),
                                           Deadline::In(std::chrono::seconds(10))) != kOk)
                            _exit(7);
                        ack(fd, n);
                    }
                });
            // The writer threads never return, so this join blocks until the parent's SIGKILL.
            for (std::thread &t : writers)
                t.join();
        },
        600);
    auto names = reopenAndRead();
    std::set<std::uint32_t> writersSeen;
    for (std::uint32_t n : acked) {
        writersSeen.insert(n / 100000);
        EXPECT_TRUE(names.count("w" + std::to_string(n))) << "lost record w" << n;
    }
    // All eight writers must be acknowledged at least once before 600 numbers arrive, so no writer
    // is starved while the others commit.
    EXPECT_EQ(writersSeen.size(), kWriters);
}

// Writers that follow each other without a pause, and readers that come and go, must not keep
// the file's log from being restarted: it would grow by every commit for as long as they work.
TEST_F(DurabilityTest, TheLogStaysShortUnderWritersAndReadersThatNeverPause)
{
    OwnerId owner = 0;
    std::uint32_t db = 0;
    auto engine = open(owner, db);
    ASSERT_TRUE(engine);
    // A client of its own on People, reading only or writing too.
    auto client = [&](std::uint8_t openMode) -> Cursor * {
        const OwnerId o = engine->Connect();
        std::uint32_t d = 0, c = 0;
        if (engine->DatabaseOpenByAlias(o, "Main", 1, 1, d) != kOk ||
            engine->TableOpen(o, d, "People", "", 0, openMode, 1, c) != kOk)
            return nullptr;
        return engine->FindCursor(o, c);
    };

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            Cursor *reader = client(0);
            std::vector<std::uint8_t> record;
            // At the end of the table the reader goes back to the start, so there is a reader on
            // the file for the whole run. A client that fails to open ends its thread quietly.
            while (reader != nullptr && !stop)
                if (reader->RecordGetNext(LockType::None, &record, Deadline::Now()) != kOk)
                    reader->SetToBegin();
        });
    // Each insert is a commit of a few pages: together many times the log's checkpoint length
    // (1 000 pages).
    constexpr int kWriters = 4;
    // 4 writers times 800 inserts makes 3200 commits. At a few pages each, that is several times
    // the 1 000-page checkpoint length.
    constexpr int kInserts = 800;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            Cursor *writer = client(1);
            for (int i = 0; writer != nullptr && i < kInserts; ++i)
                if (writer->RecordInsert(
                        LockType::None,
                        Person(*dict_, 0, "w" + std::to_string(w) + "." + std::to_string(i), "X", 1),
                        Deadline::In(std::chrono::seconds(10))) != kOk)
                    ++refused;
        });
    for (std::thread &t : writers)
        t.join();
    // Readers stop only after every writer has joined, so the log is measured with no thread still
    // using the file.
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    const auto log = std::filesystem::file_size(root_.Path() + "/Main/skerry.db-wal");
    // The bound is 2500 frames of a 4096-byte page plus 24 bytes, which is 10,300,000 bytes, or
    // 2.5 checkpoint lengths. The message divides by 4120 to give the length in frames.
    EXPECT_LT(log, 2500u * (4096 + 24)) << "the log is " << log / 4120 << " pages long";
}

TEST_F(DurabilityTest, AnUncommittedTransactionLeavesNoTrace)
{
    auto dict = PeopleDictionary();
    runAndKill(
        [&](ServerEngine &, Cursor &c, Database &db, int fd) {
            // "kept" is inserted before the transaction starts, so it is committed on its own.
            if (c.RecordInsert(LockType::None, Person(*dict, 0, "kept", "X", 1), Deadline::Now()) !=
                    kOk ||
                db.TransactionStart(Deadline::Now()) != kOk)
                _exit(6);
            // The transaction is still open when these 200 inserts are acknowledged with a single
            // number, and the child then waits forever. So the kill always lands before any commit
            // of open0 to open199.
            for (int k = 0; k < 200; ++k)
                if (c.RecordInsert(LockType::None,
                                   Person(*dict, 0, "open" + std::to_string(k), "X", 1),
                                   Deadline::Now()) != kOk)
                    _exit(7);
            ack(fd, 1);
            for (;;)
                pause();
        },
        1);
    // SetUp builds People empty, and "after" is added once the names are read. So any name besides
    // "kept" comes from the uncommitted transaction.
    EXPECT_EQ(reopenAndRead(), std::set<std::string>{"kept"});
}

} // namespace
