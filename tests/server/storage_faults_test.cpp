// What the server makes of a file system that says no: a full disk, an alias folder it may not
// write, a database on a read-only mount, files that are not its own, and database files that
// are missing. Each answers the code that names the cause and leaves a log line with the file
// and the system's reason; nothing a client saw committed is lost, and nothing is made or
// changed that was not asked for.
//
// The disk and the read-only mount are a small tmpfs and a read-only bind mount inside a mount
// namespace of this test's own: nothing of them reaches the machine's mounts.
#include "server_fixture.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace sk2test;

namespace {

// Enters a private mount namespace before the first test (while the process has one thread).
class PrivateMounts : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::getuid() != 0) {
            why = "needs root (mount namespaces)";
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        ready = true;
    }

    static bool ready;
    static std::string why;
};
bool PrivateMounts::ready = false;
std::string PrivateMounts::why;
[[maybe_unused]] ::testing::Environment *const kMounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// This thread loses root's right to pass over file permissions for the life of the object, so
// that a folder without write permission refuses it as it refuses everyone else.
class WithoutFileRights {
public:
    WithoutFileRights()
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileRights()
    {
        if (active_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    bool Active() const { return active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

std::string ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class StorageFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateMounts::ready)
            GTEST_SKIP() << PrivateMounts::why;
        root_ = scratch_.Path() + "/root";
        std::filesystem::create_directories(root_);
        people_ = PeopleDictionary();
    }
    void TearDown() override
    {
        engine_.reset();
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }

    void MountTmpfs(const std::string &at, const char *size)
    {
        std::string options = std::string("size=") + size + ",mode=0755";
        ASSERT_EQ(::mount("sk2test", at.c_str(), "tmpfs", 0, options.c_str()), 0)
            << std::strerror(errno);
        mounts_.push_back(at);
    }

    void MountReadOnly(const std::string &at)
    {
        ASSERT_EQ(::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        mounts_.push_back(at);
        ASSERT_EQ(::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                  0)
            << std::strerror(errno);
    }

    void StartEngine()
    {
        EngineOptions options;
        options.log = [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        };
        std::string error;
        engine_ = ServerEngine::Create(root_, error, options);
        ASSERT_TRUE(engine_) << error;
    }

    // A log line that holds every one of Parts.
    bool Logged(std::initializer_list<std::string> parts)
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        for (const std::string &line : log_) {
            bool all = true;
            for (const std::string &p : parts)
                all = all && line.find(p) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    }
    std::string Log()
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::string all;
        for (const std::string &line : log_)
            all += line + "\n";
        return all;
    }

    // Opens Alias for Owner (a new connection when 0); the database's id in Id.
    TskResult OpenAlias(const std::string &alias, std::uint8_t openMode, std::uint32_t &id,
                        OwnerId owner = 0)
    {
        return engine_->DatabaseOpenByAlias(owner ? owner : engine_->Connect(), alias, openMode, 1,
                                            id);
    }

    std::string DbFile(const std::string &alias) { return root_ + "/" + alias + "/skerry.db"; }

    ScratchDir scratch_;
    std::string root_;
    std::vector<std::string> mounts_;
    std::unique_ptr<ServerEngine> engine_;
    std::unique_ptr<TskDataDictionary> people_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(StorageFaultTest, AFullDiskSaysSoAndLosesNothingCommitted)
{
    MountTmpfs(root_, "1m");
    std::filesystem::create_directory(root_ + "/Main");
    StartEngine();
    OwnerId owner = engine_->Connect();
    std::uint32_t dbId = 0;
    ASSERT_EQ(OpenAlias("Main", 1, dbId, owner), kOk);
    Database *db = engine_->FindDatabase(owner, dbId);
    auto stream = StreamOf(*people_);
    ASSERT_EQ(db->TableBuild("People", stream, false, Deadline::Now()), kOk);
    std::uint32_t cursorId = 0;
    ASSERT_EQ(engine_->TableOpen(owner, dbId, "People", "", 0, 1, 1, cursorId), kOk);
    Cursor *cursor = engine_->FindCursor(owner, cursorId);
    auto insert = [&](const std::string &name) {
        return cursor->RecordInsert(LockType::None, Person(*people_, 0, name, "Full", 1),
                                    Deadline::In(std::chrono::seconds(5)));
    };
    int committed = 0;
    for (; committed < 5; ++committed)
        ASSERT_EQ(insert("before" + std::to_string(committed)), kOk);

    // Fill the disk to the last byte.
    {
        int fd = ::open((root_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }

    // A transaction's commit that finds no room says so; none of it is kept.
    ASSERT_EQ(db->TransactionStart(Deadline::In(std::chrono::seconds(5))), kOk);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(insert("txn" + std::to_string(i)), kOk);
    EXPECT_EQ(db->TransactionCommit(), kDiskFull);
    EXPECT_FALSE(db->InTransaction());

    // Single writes go on while there is room, then say the disk is full.
    TskResult rc = kOk;
    for (int i = 0; i < 5000 && rc == kOk; ++i) {
        rc = insert("while full " + std::to_string(i));
        committed += rc == kOk;
    }
    EXPECT_EQ(rc, kDiskFull);
    EXPECT_TRUE(Logged({DbFile("Main"), "No space left on device"})) << Log();

    // Room again: the server goes on, and every committed record is there.
    std::filesystem::remove(root_ + "/filler");
    ASSERT_EQ(insert("after"), kOk);
    ++committed;
    std::int64_t count = 0;
    ASSERT_EQ(db->CountRows(cursor->Table(), count), kOk);
    EXPECT_EQ(count, committed);
    cursor->SetToBegin();
    std::vector<std::uint8_t> record;
    while (cursor->RecordGetNext(LockType::None, &record, Deadline::Now()) == kOk)
        EXPECT_EQ(NameOf(*people_, record).rfind("txn", 0), std::string::npos);
}

TEST_F(StorageFaultTest, AnAliasFolderThatMayNotBeWrittenSaysAccessDenied)
{
    std::filesystem::create_directory(root_ + "/Locked");
    ASSERT_EQ(::chmod((root_ + "/Locked").c_str(), 0555), 0);
    StartEngine();
    std::uint32_t id = 0;
    WithoutFileRights noRights;
    ASSERT_TRUE(noRights.Active());
    EXPECT_EQ(OpenAlias("Locked", 1, id), kAccessDenied);
    EXPECT_TRUE(Logged({DbFile("Locked"), "Permission denied"})) << Log();
    EXPECT_FALSE(Exists(DbFile("Locked")));
}

TEST_F(StorageFaultTest, ADatabaseOnAReadOnlyMountSaysReadOnly)
{
    std::filesystem::create_directory(root_ + "/Archive");
    StartEngine();
    {
        OwnerId owner = engine_->Connect();
        std::uint32_t id = 0;
        ASSERT_EQ(OpenAlias("Archive", 1, id, owner), kOk);
        auto stream = StreamOf(*people_);
        ASSERT_EQ(
            engine_->FindDatabase(owner, id)->TableBuild("People", stream, false, Deadline::Now()),
            kOk);
        engine_->Disconnect(owner);
    }
    MountReadOnly(root_ + "/Archive");
    for (std::uint8_t openMode : {1, 0}) {
        SCOPED_TRACE(openMode == 1 ? "read-write open" : "read-only open");
        std::uint32_t id = 0;
        EXPECT_EQ(OpenAlias("Archive", openMode, id), kDatabaseReadOnly);
    }
    EXPECT_TRUE(Logged({DbFile("Archive"), "Read-only file system"})) << Log();
}

TEST_F(StorageFaultTest, FilesThatAreNotOursAreRefusedAndLeftAsTheyAre)
{
    struct Case {
        const char *name;
        const char *sql; // made with SQLite; none: Text is the file
        const char *text;
    };
    const Case cases[] = {
        {"another program's SQLite file", "CREATE TABLE notes(x); INSERT INTO notes VALUES(1);",
         nullptr},
        {"an SQLite file with another application id",
         "PRAGMA application_id=1234; CREATE TABLE t(x);", nullptr},
        {"no database at all", nullptr, "Dear admin, this is a letter, not a database.\n"},
    };
    StartEngine();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string alias = "Foreign" + std::to_string(n++);
        std::filesystem::create_directory(root_ + "/" + alias);
        std::string file = DbFile(alias);
        if (c.sql) {
            sqlite3 *other = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(other);
        } else {
            std::ofstream(file) << c.text;
        }
        const std::string before = ReadBytes(file);
        for (std::uint8_t openMode : {1, 0}) {
            std::uint32_t id = 0;
            EXPECT_EQ(OpenAlias(alias, openMode, id), kForeignFile);
        }
        EXPECT_EQ(ReadBytes(file), before);
        EXPECT_FALSE(Exists(file + "-wal"));
        EXPECT_TRUE(Logged({file})) << Log();
    }
}

TEST_F(StorageFaultTest, AMissingDatabaseIsMadeOnlyWhereThatWasAsked)
{
    struct Case {
        const char *name;
        const char *leftover; // a file in the folder besides the database, or none
        std::uint8_t openMode;
        TskResult result;
    };
    const Case cases[] = {
        {"empty folder, read-only open", nullptr, 0, kObjectNotFound},
        {"folder with a WAL of a moved database", "skerry.db-wal", 1, kObjectNotFound},
        {"folder with a journal of a moved database", "skerry.db-journal", 1, kObjectNotFound},
        {"empty folder, read-write open", nullptr, 1, kOk},
    };
    StartEngine();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string alias = "New" + std::to_string(n++);
        std::filesystem::create_directory(root_ + "/" + alias);
        if (c.leftover)
            std::ofstream(root_ + "/" + alias + "/" + c.leftover) << "left behind";
        std::uint32_t id = 0;
        EXPECT_EQ(OpenAlias(alias, c.openMode, id), c.result);
        EXPECT_EQ(Exists(DbFile(alias)), c.result == kOk);
        if (c.result != kOk) {
            EXPECT_TRUE(Logged({DbFile(alias), "missing"})) << Log();
        }
    }
}

TEST_F(StorageFaultTest, ADatabaseMovedWhileInUseIsNotMadeAnew)
{
    std::filesystem::create_directory(root_ + "/Main");
    std::filesystem::create_directory(root_ + "/Moved");
    StartEngine();
    OwnerId a = engine_->Connect();
    std::uint32_t dbId = 0;
    ASSERT_EQ(OpenAlias("Main", 1, dbId, a), kOk);
    Database *db = engine_->FindDatabase(a, dbId);
    auto stream = StreamOf(*people_);
    ASSERT_EQ(db->TableBuild("People", stream, false, Deadline::Now()), kOk);
    std::uint32_t cursorId = 0;
    ASSERT_EQ(engine_->TableOpen(a, dbId, "People", "", 0, 1, 1, cursorId), kOk);
    Cursor *cursor = engine_->FindCursor(a, cursorId);
    auto insert = [&](const std::string &name) {
        TskResult rc = cursor->RecordInsert(LockType::None, Person(*people_, 0, name, "X", 1),
                                            Deadline::In(std::chrono::seconds(5)));
        db->ReleaseHandle(); // as at the end of every request
        return rc;
    };
    ASSERT_EQ(insert("one"), kOk);

    std::filesystem::rename(DbFile("Main"), DbFile("Moved"));
    // Nobody gets a new, empty database under the old name while A still works on the file.
    std::uint32_t other = 0;
    EXPECT_EQ(OpenAlias("Main", 1, other), kObjectNotFound);
    EXPECT_FALSE(Exists(DbFile("Main")));
    EXPECT_TRUE(Logged({DbFile("Main"), "moved or replaced"})) << Log();
    ASSERT_EQ(insert("two"), kOk);
    engine_->Disconnect(a);

    // What A committed is in the WAL that stayed with the name: no new database is made over
    // it, and once the file is back in its place every record is there.
    EXPECT_EQ(OpenAlias("Main", 1, other), kObjectNotFound);
    EXPECT_FALSE(Exists(DbFile("Main")));
    std::filesystem::rename(DbFile("Moved"), DbFile("Main"));
    OwnerId b = engine_->Connect();
    ASSERT_EQ(OpenAlias("Main", 0, dbId, b), kOk);
    ASSERT_EQ(engine_->TableOpen(b, dbId, "People", "", 0, 0, 1, cursorId), kOk);
    Cursor *back = engine_->FindCursor(b, cursorId);
    std::int64_t count = 0;
    ASSERT_EQ(engine_->FindDatabase(b, dbId)->CountRows(back->Table(), count), kOk);
    EXPECT_EQ(count, 2);
}

} // namespace
