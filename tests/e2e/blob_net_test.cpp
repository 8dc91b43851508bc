// BLOBs through the client library's remote engine against a real server: every size across
// the wire byte for byte, and the old value kept whole by a cancelled edit, a rolled-back
// transaction, a client process killed in the middle of a large write and a server killed
// (kill -9) in the middle of a transaction.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "blob_support.h"
#include "child_process.h"
#include "skerry_units.h"
#include "store/integrity.h"
#include "test_bytes.h"
#include "wait_for.h"

namespace {

using namespace e2e;
using quvaro_test::Pattern;

// Pending versions left in the root's Main database, and the problems its check finds; read
// through an engine of this process (no server may be running on the root).
std::int64_t PendingLeftIn(const ServerRoot &root)
{
    std::string error;
    auto engine = sk2server::ServerEngine::Create(root.Root(), error);
    EXPECT_TRUE(engine) << error;
    if (!engine)
        return -1;
    sk2server::OwnerId owner = engine->Connect();
    std::uint32_t id = 0;
    EXPECT_EQ(engine->DatabaseOpenByAlias(owner, "Main", 0, 1, id), 0);
    sk2server::IntegrityReport report;
    EXPECT_EQ(sk2server::CheckDatabaseIntegrity(*engine->FindDatabase(owner, id), report), 0);
    for (const std::string &p : report.problems)
        ADD_FAILURE() << p;
    engine->Disconnect(owner);
    return report.pendingBlobVersions;
}

class BlobE2E : public ::testing::Test {
protected:
    ServerRoot root;
};

TEST_F(BlobE2E, EverySizeCrossesTheWireByteExact)
{
    TestServer server(root);
    DocsClient writer, reader;
    ASSERT_EQ(writer.Open(true), 0);
    ASSERT_EQ(reader.Open(false), 0);
    const std::size_t sizes[] = {0, 1, 63999, 64000, 64001, 5000000};
    std::vector<TskBlobNumber> numbers;
    for (std::size_t size : sizes)
        numbers.push_back(
            writer.Insert(Pattern(size, static_cast<std::uint32_t>(size)), std::to_string(size)));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        std::uint32_t length = 1;
        EXPECT_EQ(reader.E().BlobGetLength(reader.cursor, numbers[i], length), 0);
        EXPECT_EQ(length, sizes[i]);
        EXPECT_EQ(reader.Read(numbers[i]), Pattern(sizes[i], static_cast<std::uint32_t>(sizes[i])));
    }
    // The records carry the numbers the server handed out.
    Bytes record;
    ASSERT_EQ(reader.First(record), 0);
    EXPECT_EQ(BodyOf(*reader.dict, record), numbers[0]);
}

TEST_F(BlobE2E, ACancelledEditAndARolledBackTransactionKeepTheOldBlob)
{
    TestServer server(root);
    DocsClient a, b;
    ASSERT_EQ(a.Open(true), 0);
    ASSERT_EQ(b.Open(false), 0);
    const Bytes before = Pattern(300000, 1);
    const TskBlobNumber n = a.Insert(before);
    for (bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "rolled back" : "cancelled");
        if (inTransaction) {
            ASSERT_EQ(a.E().TransactionStart(a.database, true), 0);
        }
        Bytes record;
        ASSERT_EQ(a.First(record, 2), 0);
        ASSERT_EQ(a.E().BlobTruncate(a.cursor, n, 0), 0);
        ASSERT_EQ(WriteBlob(a.E(), a.cursor, n, Pattern(200000, 2)), 0);
        EXPECT_EQ(a.Read(n), Pattern(200000, 2));
        EXPECT_EQ(b.Read(n), before);
        if (inTransaction) {
            ASSERT_EQ(a.E().RecordModify(a.cursor, record.data(), true), 0);
            ASSERT_EQ(a.E().TransactionRollback(a.database), 0);
        } else {
            ASSERT_EQ(a.E().RecordReleaseLock(a.cursor, false), 0);
        }
        EXPECT_EQ(b.Read(n), before);
        EXPECT_EQ(a.Read(n), before);
    }
}

TEST_F(BlobE2E, AClientKilledInTheMiddleOfALargeWriteLeavesTheOldValue)
{
    TestServer server(root);
    DocsClient reader;
    ASSERT_EQ(reader.Open(true), 0);
    const Bytes before = Pattern(5000000, 5);
    const TskBlobNumber n = reader.Insert(before);
    ASSERT_EQ(server.Connections(), 1u);

    quvaro_test::ChildProcess writer({QUVARO_BLOB_WRITER});
    // Killed once a megabyte and more of its write has gone out.
    std::size_t written = 0;
    for (std::string line = writer.ReadLine(30000); !line.empty(); line = writer.ReadLine(30000)) {
        ASSERT_EQ(line.rfind("wrote ", 0), 0u) << line;
        written = std::stoul(line.substr(6));
        if (written >= (1u << 20))
            break;
    }
    ASSERT_GE(written, 1u << 20);
    EXPECT_EQ(reader.Read(n), before);
    writer.Kill();

    EXPECT_TRUE(quvaro_test::WaitFor([&] { return server.Connections() == 1; }));
    EXPECT_EQ(reader.Read(n), before);
    // Nothing of the write is left behind.
    reader.E().CursorClose(reader.cursor);
    reader.E().DatabaseClose(reader.database);
    sk2server::OwnerId owner = server.Engine().Connect();
    std::uint32_t id = 0;
    ASSERT_EQ(server.Engine().DatabaseOpenByAlias(owner, "Main", 0, 1, id), 0);
    sk2server::IntegrityReport report;
    EXPECT_EQ(sk2server::CheckDatabaseIntegrity(*server.Engine().FindDatabase(owner, id), report),
              0);
    EXPECT_TRUE(report.Ok());
    EXPECT_EQ(report.pendingBlobVersions, 0);
    EXPECT_EQ(report.blobs, 1);
    server.Engine().Disconnect(owner);
}

TEST_F(BlobE2E, AServerKilledInTheMiddleOfATransactionLeavesTheOldBlobWhole)
{
    const Bytes before = Pattern(1000000, 7);
    TskBlobNumber n;
    for (bool inTransaction : {true, false}) {
        SCOPED_TRACE(inTransaction ? "posted inside a transaction" : "pending under an edit");
        {
            ServerProgram server;
            ASSERT_TRUE(server.Start(quvaro_test::ServeArguments(root)));
            ASSERT_TRUE(server.WaitListening());
            DocsClient a;
            ASSERT_EQ(a.Open(inTransaction), 0);
            if (inTransaction)
                n = a.Insert(before);
            if (inTransaction) {
                ASSERT_EQ(a.E().TransactionStart(a.database, true), 0);
            }
            Bytes record;
            ASSERT_EQ(a.First(record, 2), 0);
            ASSERT_EQ(a.E().BlobTruncate(a.cursor, n, 0), 0);
            ASSERT_EQ(WriteBlob(a.E(), a.cursor, n, Pattern(3000000, 8)), 0);
            if (inTransaction) {
                // Posted inside the transaction, then written again under a second edit.
                ASSERT_EQ(a.E().RecordModify(a.cursor, record.data(), true), 0);
                ASSERT_EQ(a.First(record, 2), 0);
                ASSERT_EQ(WriteBlob(a.E(), a.cursor, n, Pattern(500000, 9), 3000000), 0);
            }
            server.Stop(SIGKILL);
            ASSERT_TRUE(PumpUntil([&] { return a.E().ProxyClientCount() == 0; }, 5000));
        }
        {
            ServerProgram server;
            ASSERT_TRUE(server.Start(quvaro_test::ServeArguments(root)));
            ASSERT_TRUE(server.WaitListening());
            DocsClient b;
            ASSERT_EQ(b.Open(false), 0);
            EXPECT_EQ(b.Read(n), before);
        }
        // What the killed server had pending went when the next one opened the file.
        EXPECT_EQ(PendingLeftIn(root), 0);
    }
}

TEST_F(BlobE2E, FileBlobsAreRefused)
{
    TestServer server(root);
    DocsClient a;
    ASSERT_EQ(a.Open(true), 0);
    TskBlobNumber n;
    EXPECT_EQ(a.E().FileBlobAdd(a.cursor, "/etc/hostname", n), 10504); // "Access denied."
}

} // namespace
