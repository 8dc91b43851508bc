// Opening a database file: the settings a new file gets, and that opening an existing file
// never waits behind another connection's write transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "base/result_codes.h"
#include "store/sqlite_db.h"

using namespace sk2server;

namespace {

class SqliteConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ =
            std::filesystem::temp_directory_path() /
            ("quvaro_sqlite_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "data.db").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Pragma(SqlConnection &conn, const std::string &sql)
    {
        Statement *stmt = conn.Prepare(sql);
        EXPECT_NE(stmt, nullptr);
        StatementUse use(*stmt);
        EXPECT_EQ(stmt->Step(), SQLITE_ROW);
        return stmt->ColumnString(0);
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(SqliteConnectionTest, NewFileGetsWalAndIncrementalVacuum)
{
    SqlConnection conn;
    ASSERT_EQ(conn.Open(path_, true), kOk);
    // Opening alone writes nothing to the file: the caller first makes sure it is ours.
    EXPECT_EQ(Pragma(conn, "PRAGMA journal_mode"), "delete");
    ASSERT_EQ(conn.UseWal(), kOk);
    EXPECT_EQ(Pragma(conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Pragma(conn, "PRAGMA auto_vacuum"), "2");
}

TEST_F(SqliteConnectionTest, OpeningDoesNotWaitBehindAnotherWriter)
{
    SqlConnection writer;
    ASSERT_EQ(writer.Open(path_, true), kOk);
    ASSERT_EQ(writer.UseWal(), kOk);
    ASSERT_EQ(writer.Exec("CREATE TABLE t(a INTEGER)"), kOk);
    ASSERT_EQ(writer.Exec("BEGIN IMMEDIATE"), kOk);
    ASSERT_EQ(writer.Exec("INSERT INTO t VALUES (1)"), kOk);

    SqlConnection reader;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(reader.Open(path_, false), kOk);
    ASSERT_EQ(reader.UseWal(), kOk);
    auto waited = std::chrono::steady_clock::now() - start;
    // A wait for the write lock would last the whole set-up deadline (seconds).
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(Pragma(reader, "SELECT count(*) FROM t"), "0");
    ASSERT_EQ(writer.Exec("COMMIT"), kOk);
}

} // namespace
