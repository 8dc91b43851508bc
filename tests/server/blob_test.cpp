// The BLOB messages through the dispatcher: bytes kept exactly whatever their size and chunk
// boundaries, a BLOB changed under an edit seen by others only once its record is posted, the
// old value kept by a cancel, a rollback or a lost connection, BLOB numbers checked against the
// record and table that hold them, BLOBs freed with the field a restructure leaves out, readers
// never given two versions, a file that fails under a reader reported as failing, and the
// replies laid out as the catalogue documents them.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>

#include "dispatch_test_support.h"
#include "record_fields.h"
#include "store/blobs.h"
#include "store/mapped_reads.h"
#include "store/paths.h"
#include "test_bytes.h"

namespace sk2test {
namespace {

using quvaro_test::Pattern;

constexpr std::uint32_t kPiece = 64000; // what a client moves per request

// Docs: 0 Id AutoInc | 1 Title ShortString(20) | 2 Body BLOBMemo | 3 Picture BLOBGraphic;
// index 1 "ById".
std::unique_ptr<TskDataDictionary> DocsDictionary()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    d->AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    d->AddField("Title", "", sktShortString, 20, 0, false, nullptr);
    d->AddField("Body", "", sktBLOBMemo, 0, 0, false, nullptr);
    d->AddField("Picture", "", sktBLOBGraphic, 0, 0, false, nullptr);
    d->AddIndex("ById", "", 0, 1, std::vector<std::int32_t>{0}, {}, false, true, false);
    return d;
}

Bytes Text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// One connection with a session, the Main database and Docs open on ById.
struct Client : TableClient {
    explicit Client(TableClient c) : TableClient(std::move(c)) {}

    Answer Raw(std::uint32_t msgId, const Bytes &body) { return calls->Raw(msgId, body); }

    TskResult Create(TskBlobNumber &number)
    {
        Answer a = Raw(sknmBlobCreate, BodyOf(TskCursorRequest{table.cursor}));
        if (a.error == 0) {
            EXPECT_EQ(a.body.size(), 8u);
            number.Words = {U32At(a.body, 0), U32At(a.body, 4)};
        }
        return a.error;
    }
    TskResult Write(const TskBlobNumber &n, std::uint32_t offset, const Bytes &data)
    {
        return Raw(sknmBlobWrite,
                   BodyOf(TskBlobWriteRequest{table.cursor, n, offset, TskByteView(data)}))
            .error;
    }
    // Data in pieces of 64000 bytes from Offset, as a client's stream writes.
    TskResult WriteAll(const TskBlobNumber &n, const Bytes &data, std::uint32_t offset = 0)
    {
        for (std::size_t at = 0; at < data.size(); at += kPiece) {
            Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(
                                           std::min<std::size_t>(data.size(), at + kPiece)));
            if (TskResult rc = Write(n, offset + static_cast<std::uint32_t>(at), piece); rc != 0)
                return rc;
        }
        return 0;
    }
    TskResult Read(const TskBlobNumber &n, std::uint32_t offset, std::uint32_t length, Bytes &out)
    {
        Answer a = Raw(sknmBlobRead, BodyOf(TskBlobReadRequest{table.cursor, n, offset, length}));
        out.clear();
        if (a.error == 0) {
            EXPECT_GE(a.body.size(), 4u);
            EXPECT_EQ(U32At(a.body, 0), a.body.size() - 4);
            out.assign(a.body.begin() + 4, a.body.end());
        }
        return a.error;
    }
    // The whole BLOB, read as a client's stream reads: 64000 bytes at a time until a short
    // piece or the end; the first failure in Rc.
    Bytes ReadAll(const TskBlobNumber &n, TskResult &rc)
    {
        Bytes all, piece;
        for (;;) {
            rc = Read(n, static_cast<std::uint32_t>(all.size()), kPiece, piece);
            if (rc == kEndOfBlob)
                rc = 0;
            if (rc != 0)
                return all;
            all.insert(all.end(), piece.begin(), piece.end());
            if (piece.size() < kPiece)
                return all;
        }
    }
    Bytes ReadAll(const TskBlobNumber &n)
    {
        TskResult rc = 0;
        Bytes all = ReadAll(n, rc);
        EXPECT_EQ(rc, 0);
        return all;
    }
    TskResult Length(const TskBlobNumber &n, std::uint32_t &length)
    {
        Answer a = Raw(sknmBlobGetLength, BodyOf(TskBlobRequest{table.cursor, n}));
        if (a.error == 0) {
            EXPECT_EQ(a.body.size(), 4u);
            length = U32At(a.body, 0);
        }
        return a.error;
    }
    TskResult Truncate(const TskBlobNumber &n, std::uint32_t length)
    {
        return Raw(sknmBlobTruncate, BodyOf(TskBlobTruncateRequest{table.cursor, n, length})).error;
    }
    TskResult Free(const TskBlobNumber &n, bool readOnly = true)
    {
        return Raw(sknmBlobFree, BodyOf(TskBlobFreeRequest{table.cursor, n, readOnly})).error;
    }
    TskResult Delete(const TskBlobNumber &n)
    {
        return Raw(sknmBlobDelete, BodyOf(TskBlobRequest{table.cursor, n})).error;
    }

    // The first record (locked for writing when Lock is 2).
    TskResult First(Bytes &record, std::uint8_t lock = 0)
    {
        EXPECT_EQ(calls->Simple(sknmCursorSetToBegin, table.cursor), 0);
        return calls->Read(sknmRecordGetNext, table, record, lock);
    }
    TskResult Edit(Bytes &record) { return calls->Read(sknmRecordGet, table, record, 2); }
    TskResult Post(const Bytes &record) { return calls->Modify(table, record); }
    TskResult Cancel()
    {
        return Raw(sknmRecordReleaseLock, BodyOf(TskRecordReleaseLockRequest{table.cursor, false}))
            .error;
    }
};

class BlobTest : public DispatchFixture {
protected:
    void SetUp() override
    {
        DispatchFixture::SetUp();
        docsDict_ = DocsDictionary();
    }

    Client Connect(std::uint32_t clientId, bool build = false, std::uint8_t openMode = 1)
    {
        return Client(ConnectToTable(*dispatcher_, clientId, "Docs",
                                     build ? docsDict_.get() : nullptr, 1, openMode));
    }

    Bytes Doc(const std::string &title, const TskBlobNumber *body = nullptr,
              const TskBlobNumber *picture = nullptr)
    {
        Bytes r(docsDict_->RecordLength());
        docsDict_->InitRecord(r.data());
        quvaro_test::SetShortString(*docsDict_, r, 1, title);
        if (body)
            SetBlob(r, 2, *body);
        if (picture)
            SetBlob(r, 3, *picture);
        return r;
    }

    void SetBlob(Bytes &record, std::int32_t field, const TskBlobNumber &n)
    {
        quvaro_test::SetBlobNumber(*docsDict_, record, field, n);
    }

    TskBlobNumber BlobOf(const Bytes &record, std::int32_t field = 2)
    {
        return quvaro_test::BlobNumberAt(*docsDict_, record, field);
    }

    // A record "doc" whose Body holds Content, inserted through C.
    TskBlobNumber InsertDoc(Client &c, const Bytes &content, const std::string &title = "doc")
    {
        TskBlobNumber n;
        EXPECT_EQ(c.Create(n), 0);
        EXPECT_EQ(c.WriteAll(n, content), 0);
        EXPECT_EQ(c.calls->Insert(c.table, Doc(title, &n)), 0);
        return n;
    }

    IntegrityReport Check()
    {
        OwnerId owner = engine_->Connect();
        std::uint32_t id = 0;
        IntegrityReport report;
        EXPECT_EQ(engine_->DatabaseOpenByAlias(owner, "Main", 0, 1, id), kOk);
        EXPECT_EQ(CheckDatabaseIntegrity(*engine_->FindDatabase(owner, id), report), kOk);
        for (const std::string &p : report.problems)
            ADD_FAILURE() << p;
        engine_->Disconnect(owner);
        return report;
    }

    std::unique_ptr<TskDataDictionary> docsDict_;
};

TEST_F(BlobTest, EverySizeReadsBackByteExactFromAnotherConnection)
{
    Client writer = Connect(1, true);
    Client reader = Connect(2);
    const std::vector<std::size_t> sizes = {0,     1,     63999,  64000,  64001,  65535,
                                            65536, 65537, 128000, 131072, 131073, 5000000};
    std::vector<TskBlobNumber> numbers;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        numbers.push_back(InsertDoc(writer, Pattern(sizes[i], static_cast<std::uint32_t>(i)),
                                    "size " + std::to_string(sizes[i])));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        std::uint32_t length = 1;
        EXPECT_EQ(reader.Length(numbers[i], length), 0);
        EXPECT_EQ(length, sizes[i]);
        EXPECT_EQ(reader.ReadAll(numbers[i]), Pattern(sizes[i], static_cast<std::uint32_t>(i)));
        EXPECT_EQ(reader.Free(numbers[i]), 0);
    }
    IntegrityReport report = Check();
    EXPECT_EQ(report.blobs, static_cast<std::int64_t>(sizes.size()));
    EXPECT_EQ(report.pendingBlobVersions, 0);
}

TEST_F(BlobTest, ReadsAnswerWhatLiesBetweenTheOffsetAndTheEnd)
{
    Client c = Connect(1, true);
    const Bytes content = Pattern(200000, 7);
    TskBlobNumber n = InsertDoc(c, content);
    struct Case {
        std::uint32_t offset, length;
        TskResult rc;
        std::size_t bytes;
    };
    const Case cases[] = {
        {0, 10, 0, 10},
        {65530, 20, 0, 20},       // across a chunk boundary
        {64000, 64000, 0, 64000}, // a client's second piece, over two chunks
        {131072, 65536, 0, 65536},
        {199990, 100, 0, 10}, // short at the end
        {200000, 1, kEndOfBlob, 0},
        {200000, 0, 0, 0},
        {200001, 1, kInvalidBlobOffset, 0},
        {0xFFFFFFFF, 1, kInvalidBlobOffset, 0},
        {0, kMaxBlobTransfer + 1, kInvalidBlobLength, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.offset) + "+" + std::to_string(k.length));
        Bytes out;
        ASSERT_EQ(c.Read(n, k.offset, k.length, out), k.rc);
        ASSERT_EQ(out.size(), k.bytes);
        EXPECT_TRUE(std::equal(out.begin(), out.end(),
                               content.begin() + std::min<std::size_t>(k.offset, content.size())));
    }
}

// A file damaged by another program: a chunk gone, cut short, grown or of another type. A read
// that touches it answers "Corrupt BLOB file." and no bytes; a read of the whole chunks beside
// it still answers them.
TEST_F(BlobTest, ADamagedChunkIsReportedAndTheChunksBesideItStillRead)
{
    Client c = Connect(1, true);
    const Bytes content = Pattern(200000, 3); // chunks 0 to 2 whole, chunk 3 of 3392 bytes
    struct Case {
        const char *name;
        const char *damage; // ?1: the id of chunk 1
    };
    const Case cases[] = {
        {"gone", "DELETE FROM sk_blob_chunk WHERE id = ?1"},
        {"cut short", "UPDATE sk_blob_chunk SET data = substr(data, 1, 1000) WHERE id = ?1"},
        {"grown", "UPDATE sk_blob_chunk SET data = data || x'00' WHERE id = ?1"},
        {"a number", "UPDATE sk_blob_chunk SET data = 7 WHERE id = ?1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TskBlobNumber n = InsertDoc(c, content, k.name);
        {
            sqlite3 *raw = nullptr;
            const std::string file = root_.Path() + "/Main/" + sk2server::kDatabaseFileName;
            ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
            sqlite3_stmt *ids = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT id FROM sk_blob_chunk ORDER BY id DESC",
                                         -1, &ids, nullptr),
                      SQLITE_OK);
            // The newest BLOB's four chunks come first, last chunk first: the third is chunk 1.
            std::vector<std::int64_t> newest;
            while (newest.size() < 4 && sqlite3_step(ids) == SQLITE_ROW)
                newest.push_back(sqlite3_column_int64(ids, 0));
            sqlite3_finalize(ids);
            ASSERT_EQ(newest.size(), 4u);
            sqlite3_stmt *damage = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(raw, k.damage, -1, &damage, nullptr), SQLITE_OK);
            sqlite3_bind_int64(damage, 1, newest[2]);
            EXPECT_EQ(sqlite3_step(damage), SQLITE_DONE);
            sqlite3_finalize(damage);
            sqlite3_close(raw);
        }
        Bytes out{1, 2, 3};
        EXPECT_EQ(c.Read(n, 64000, 64000, out), kCorruptBlob); // chunks 0 and 1
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(c.Read(n, 70000, 10, out), kCorruptBlob); // inside chunk 1
        ASSERT_EQ(c.Read(n, 0, 1000, out), 0);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin()));
        ASSERT_EQ(c.Read(n, 2 * kBlobChunkSize, 100000, out), 0); // chunks 2 and 3, to the end
        EXPECT_EQ(out.size(), 200000u - 2 * kBlobChunkSize);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin() + 2 * kBlobChunkSize));
        EXPECT_EQ(c.Free(n), 0);
    }
}

TEST_F(BlobTest, AChangeUnderAnEditShowsElsewhereOnlyOnceTheRecordIsPosted)
{
    Client a = Connect(1, true);
    Client b = Connect(2);
    const Bytes before = Pattern(150000, 1), after = Pattern(70000, 2);
    TskBlobNumber n = InsertDoc(a, before);

    Bytes record;
    ASSERT_EQ(a.First(record), 0);
    ASSERT_EQ(a.Edit(record), 0);
    ASSERT_EQ(a.Truncate(n, 0), 0);
    ASSERT_EQ(a.WriteAll(n, after), 0);
    // The writer reads its own change; everyone else the posted value, whole.
    EXPECT_EQ(a.ReadAll(n), after);
    EXPECT_EQ(b.ReadAll(n), before);
    ASSERT_EQ(b.Free(n), 0);
    std::uint32_t length = 0;
    EXPECT_EQ(b.Length(n, length), 0);
    EXPECT_EQ(length, before.size());
    ASSERT_EQ(b.Free(n), 0);

    ASSERT_EQ(a.Post(record), 0);
    EXPECT_EQ(b.ReadAll(n), after);
    EXPECT_EQ(a.ReadAll(n), after);
    IntegrityReport report = Check();
    EXPECT_EQ(report.pendingBlobVersions, 0);
}

TEST_F(BlobTest, ACancelARollbackOrALostConnectionKeepsTheOldValueWhole)
{
    enum class End { Cancel, Rollback, Disconnect, FailedPost };
    for (End end : {End::Cancel, End::Rollback, End::Disconnect, End::FailedPost}) {
        SCOPED_TRACE(static_cast<int>(end));
        Client a = Connect(1, true);
        Client b = Connect(2);
        const Bytes before = Pattern(100000, 3);
        TskBlobNumber n = InsertDoc(a, before);
        TskBlobNumber made;
        if (end == End::Rollback) {
            ASSERT_EQ(a.calls->Transaction(a.db, true), 0);
        }
        Bytes record;
        ASSERT_EQ(a.First(record), 0);
        ASSERT_EQ(a.Edit(record), 0);
        // The body rewritten in part (a chunk and a half) and a picture made.
        ASSERT_EQ(a.Write(n, 1000, Pattern(100000, 4)), 0);
        ASSERT_EQ(a.Create(made), 0);
        ASSERT_EQ(a.WriteAll(made, Pattern(5000, 5)), 0);
        SetBlob(record, 3, made);
        switch (end) {
        case End::Cancel:
            ASSERT_EQ(a.Cancel(), 0);
            break;
        case End::Rollback:
            ASSERT_EQ(a.Post(record), 0);
            EXPECT_EQ(a.ReadAll(n).size(), 101000u);
            ASSERT_EQ(a.calls->Transaction(a.db, false, false), 0);
            break;
        case End::Disconnect:
            a.port->Close();
            break;
        case End::FailedPost: {
            // A record naming a BLOB that is not its own is refused whole: the edit stays
            // pending, and its cancel then leaves the old value.
            Bytes wrong = record;
            SetBlob(wrong, 2, BlobNumberOf(987654));
            ASSERT_EQ(a.Post(wrong), kInvalidBlobHandle);
            EXPECT_EQ(a.ReadAll(n).size(), 101000u);
            ASSERT_EQ(a.Cancel(), 0);
            break;
        }
        }
        EXPECT_EQ(b.ReadAll(n), before);
        ASSERT_EQ(b.First(record), 0);
        EXPECT_TRUE(docsDict_->IsRecordFieldNull(3, record.data()));
        if (end != End::Disconnect) {
            EXPECT_EQ(a.ReadAll(n), before);
            Bytes ignored;
            EXPECT_EQ(a.Read(made, 0, 10, ignored), kInvalidBlobHandle);
        }
        IntegrityReport report = Check();
        EXPECT_EQ(report.pendingBlobVersions, 0);
        EXPECT_EQ(report.blobs, 1);
        a.port->Close();
        b.port->Close();
        server_->Stop();
        std::filesystem::remove_all(root_.Path() + "/Main");
        std::filesystem::create_directory(root_.Path() + "/Main");
        server_->Start();
        engine_ = &server_->Engine();
        dispatcher_ = &server_->GetDispatcher();
    }
}

TEST_F(BlobTest, APostedBlobChangesOnlyUnderItsRecordsWriteLock)
{
    Client a = Connect(1, true);
    Client b = Connect(2);
    TskBlobNumber n = InsertDoc(a, Text("posted"));
    Bytes record;
    ASSERT_EQ(a.First(record), 0);
    EXPECT_EQ(a.Write(n, 0, Text("X")), kRecordNotLocked);
    EXPECT_EQ(a.Truncate(n, 0), kRecordNotLocked);

    // B holds the lock: A cannot take it, and B may write.
    ASSERT_EQ(b.First(record, 2), 0);
    Bytes refused;
    EXPECT_EQ(a.calls->Read(sknmRecordGet, a.table, refused, 2, 600), kRecordLocked);
    EXPECT_EQ(a.Write(n, 0, Text("X")), kRecordNotLocked);
    EXPECT_EQ(b.Write(n, 0, Text("P")), 0);
    ASSERT_EQ(b.Post(record), 0);
    EXPECT_EQ(a.ReadAll(n), Text("Posted"));

    // A cursor open for reading only writes nothing, and makes nothing.
    Client r = Connect(3, false, 0);
    TskBlobNumber none;
    ASSERT_EQ(r.First(record), 0);
    EXPECT_EQ(r.Create(none), kReadOnly);
    EXPECT_EQ(r.Write(n, 0, Text("X")), kReadOnly);
    EXPECT_EQ(r.ReadAll(n), Text("Posted"));
}

TEST_F(BlobTest, ARecordNamesOnlyItsOwnBlobsAndThoseItsWriterMade)
{
    Client a = Connect(1, true);
    Client b = Connect(2);
    TskBlobNumber first = InsertDoc(a, Text("first"), "first");
    TskBlobNumber second = InsertDoc(a, Text("second"), "second");
    TskBlobNumber theirs;
    ASSERT_EQ(b.Create(theirs), 0);
    TskBlobNumber mine;
    ASSERT_EQ(a.Create(mine), 0);

    struct Case {
        const char *what;
        TskBlobNumber body;
        bool picture;
        TskBlobNumber pictureNumber;
    };
    const Case cases[] = {
        {"another record's BLOB", second, false, {}},
        {"a number never handed out", BlobNumberOf(4242), false, {}},
        {"the number 0", TskBlobNumber{}, false, {}},
        {"a BLOB another connection made", theirs, false, {}},
        {"one BLOB in two fields", first, true, first},
        {"a made BLOB in two fields", mine, true, mine},
    };
    Bytes record;
    ASSERT_EQ(a.First(record), 0);
    ASSERT_EQ(a.Edit(record), 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Bytes changed = record;
        SetBlob(changed, 2, k.body);
        if (k.picture)
            SetBlob(changed, 3, k.pictureNumber);
        EXPECT_EQ(a.Post(changed), kInvalidBlobHandle);
        docsDict_->SetRecordField(0, changed.data(), nullptr); // a new record, numbered anew
        EXPECT_EQ(a.calls->Insert(a.table, changed), kInvalidBlobHandle);
    }
    // Another table's BLOB is not found through this table's cursor.
    OpenedTable people;
    ASSERT_EQ(a.calls->Build(a.db, "People", *people_), 0);
    ASSERT_EQ(a.calls->Open(a.db, "People", people), 0);
    Answer read = a.Raw(sknmBlobRead, BodyOf(TskBlobReadRequest{people.cursor, first, 0, 10}));
    EXPECT_EQ(read.error, kInvalidBlobHandle);
    EXPECT_TRUE(read.body.empty());

    // What stays: both records with their own BLOBs.
    EXPECT_EQ(b.ReadAll(first), Text("first"));
    EXPECT_EQ(b.ReadAll(second), Text("second"));
    ASSERT_EQ(a.Cancel(), 0);
    EXPECT_EQ(b.Delete(theirs), 0);
    IntegrityReport report = Check();
    EXPECT_EQ(report.blobs, 2);
    EXPECT_EQ(report.pendingBlobVersions, 0);
}

TEST_F(BlobTest, ABlobGoesWithItsFieldItsRecordAndItsTable)
{
    Client a = Connect(1, true);
    Client b = Connect(2);
    TskBlobNumber kept = InsertDoc(a, Pattern(70000, 1), "kept");
    TskBlobNumber cleared = InsertDoc(a, Pattern(70000, 2), "cleared");
    TskBlobNumber deleted = InsertDoc(a, Pattern(70000, 3), "deleted");
    Bytes ignored;

    // The field set to null and the record posted: the BLOB is gone.
    Bytes record;
    ASSERT_EQ(a.First(record), 0);
    ASSERT_EQ(a.calls->Read(sknmRecordGetNext, a.table, record, 2), 0);
    ASSERT_EQ(BlobOf(record), cleared);
    docsDict_->SetRecordFieldNull(2, record.data(), true);
    ASSERT_EQ(a.Post(record), 0);
    EXPECT_EQ(b.Read(cleared, 0, 10, ignored), kInvalidBlobHandle);

    // The record deleted: its BLOB too.
    ASSERT_EQ(a.calls->Read(sknmRecordGetNext, a.table, record, 0), 0);
    ASSERT_EQ(BlobOf(record), deleted);
    ASSERT_EQ(a.Raw(sknmRecordDelete, BodyOf(TskRecordDeleteRequest{a.table.cursor, 0})).error, 0);
    EXPECT_EQ(b.Read(deleted, 0, 10, ignored), kInvalidBlobHandle);
    EXPECT_EQ(b.ReadAll(kept), Pattern(70000, 1));
    EXPECT_EQ(Check().blobs, 1);

    // The table emptied: every BLOB of it.
    ASSERT_EQ(b.Free(kept), 0);
    ASSERT_EQ(b.calls->Simple(sknmCursorClose, b.table.cursor), 0);
    ASSERT_EQ(
        a.Raw(sknmTableEmpty, BodyOf(TskTableEmptyRequest{a.db, a.table.cursor, "Docs"})).error, 0);
    EXPECT_EQ(a.Read(kept, 0, 10, ignored), kInvalidBlobHandle);
    EXPECT_EQ(Check().blobs, 0);
}

// A restructure that leaves a BLOB field out frees that field's BLOBs, chunks and all, in its own
// transaction: stopped part way it keeps every one; done, the store holds only the BLOBs the
// records still name.
TEST_F(BlobTest, ARestructureWithoutABlobFieldFreesItsBlobsAndOnlyWhenItIsDone)
{
    Client a = Connect(1, true);
    struct Stored {
        Bytes body, picture;
        TskBlobNumber bodyNumber, pictureNumber;
    };
    // Bodies and pictures of one, two and three chunks; a record without BLOBs.
    std::vector<Stored> docs = {{Pattern(70000, 1), Pattern(10, 2), {}, {}},
                                {Pattern(5, 3), Pattern(140000, 4), {}, {}},
                                {Pattern(131073, 5), Pattern(65536, 6), {}, {}}};
    for (Stored &d : docs) {
        ASSERT_EQ(a.Create(d.bodyNumber), 0);
        ASSERT_EQ(a.WriteAll(d.bodyNumber, d.body), 0);
        ASSERT_EQ(a.Create(d.pictureNumber), 0);
        ASSERT_EQ(a.WriteAll(d.pictureNumber, d.picture), 0);
        ASSERT_EQ(a.calls->Insert(a.table, Doc("doc", &d.bodyNumber, &d.pictureNumber)), 0);
    }
    ASSERT_EQ(a.calls->Insert(a.table, Doc("bare")), 0);
    ASSERT_EQ(a.calls->Simple(sknmCursorClose, a.table.cursor), 0);

    // Docs without Body; Picture moves up one place.
    TskDataDictionary slim(4096);
    slim.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    slim.AddField("Title", "", sktShortString, 20, 0, false, nullptr);
    slim.AddField("Picture", "", sktBLOBGraphic, 0, 0, false, nullptr);
    slim.AddIndex("ById", "", 0, 1, std::vector<std::int32_t>{0}, {}, false, true, false);
    const Bytes stream = StreamOf(slim);

    OwnerId owner = engine_->Connect();
    std::uint32_t dbId = 0;
    ASSERT_EQ(engine_->DatabaseOpenByAlias(owner, "Main", 1, 1, dbId), kOk);
    Database &db = *engine_->FindDatabase(owner, dbId);
    auto count = [&](const char *table) {
        Statement *stmt = db.Sql().Prepare(std::string("SELECT count(*) FROM ") + table);
        EXPECT_NE(stmt, nullptr);
        StatementUse use(*stmt);
        EXPECT_EQ(use->Step(), SQLITE_ROW);
        return use->ColumnInt(0);
    };
    // 2 + 1, 1 + 3, 3 + 1 chunks.
    ASSERT_EQ(count("sk_blob_chunk"), 11);

    // Stopped once some records are written in the new layout: nothing is freed.
    MaintenanceHooks hooks;
    hooks.batchRows = 1;
    int steps = 0;
    hooks.stop = [&] { return ++steps > 3; };
    EXPECT_EQ(db.RestructureTable("Docs", stream, {}, hooks), kMaintenanceStopped);
    EXPECT_EQ(count("sk_blob_chunk"), 11);
    EXPECT_EQ(count("sk_blob"), 6);
    EXPECT_EQ(Check().blobs, 6);

    hooks.stop = nullptr;
    ASSERT_EQ(db.RestructureTable("Docs", stream, {}, hooks), kOk);
    EXPECT_EQ(count("sk_blob"), 3);
    EXPECT_EQ(count("sk_blob_version"), 3);
    EXPECT_EQ(count("sk_blob_chunk"), 1 + 3 + 1);
    EXPECT_EQ(Check().blobs, 3);
    engine_->Disconnect(owner);

    Client b = Connect(2);
    Bytes ignored;
    for (const Stored &d : docs) {
        EXPECT_EQ(b.ReadAll(d.pictureNumber), d.picture);
        EXPECT_EQ(b.Read(d.bodyNumber, 0, 10, ignored), kInvalidBlobHandle);
    }
}

TEST_F(BlobTest, AReaderIsToldWhenAPostReplacesTheValueItIsReading)
{
    Client a = Connect(1, true);
    Client b = Connect(2);
    const Bytes before = Pattern(200000, 1), after = Pattern(90000, 2);
    TskBlobNumber n = InsertDoc(a, before);

    Bytes piece;
    ASSERT_EQ(b.Read(n, 0, kPiece, piece), 0);
    Bytes record;
    ASSERT_EQ(a.First(record, 2), 0);
    ASSERT_EQ(a.Truncate(n, 0), 0);
    ASSERT_EQ(a.WriteAll(n, after), 0);
    // Before the post B goes on reading the value it began with.
    ASSERT_EQ(b.Read(n, kPiece, kPiece, piece), 0);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), before.begin() + kPiece));
    ASSERT_EQ(a.Post(record), 0);
    // Its next piece would come from another value: refused, once.
    EXPECT_EQ(b.Read(n, 2 * kPiece, kPiece, piece), kBlobModified);
    EXPECT_EQ(b.ReadAll(n), after);
    ASSERT_EQ(b.Free(n), 0);
    // A reading that was released begins afresh without complaint.
    ASSERT_EQ(b.Read(n, 0, 10, piece), 0);
    ASSERT_EQ(b.Free(n), 0);
    ASSERT_EQ(a.First(record, 2), 0);
    ASSERT_EQ(a.Truncate(n, 5), 0);
    ASSERT_EQ(a.Post(record), 0);
    EXPECT_EQ(b.ReadAll(n), Bytes(after.begin(), after.begin() + 5));
}

TEST_F(BlobTest, WritesAndTruncationsLeaveNoHoles)
{
    Client a = Connect(1, true);
    Bytes content = Pattern(140000, 9);
    TskBlobNumber n = InsertDoc(a, content);
    Bytes record;
    ASSERT_EQ(a.First(record, 2), 0);
    EXPECT_EQ(a.Write(n, 140001, Text("x")), kInvalidBlobOffset);
    EXPECT_EQ(a.Truncate(n, 140001), kInvalidBlobOffset);
    EXPECT_EQ(a.Write(n, 0xFFFFFFFF, Text("xy")), kInvalidBlobLength);

    // A rewrite across two chunk boundaries, an append at the end, a cut inside a chunk.
    const Bytes patch = Pattern(70000, 10);
    ASSERT_EQ(a.Write(n, 65530, patch), 0);
    std::copy(patch.begin(), patch.end(), content.begin() + 65530);
    ASSERT_EQ(a.Write(n, 140000, Text("tail")), 0);
    content.insert(content.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(a.ReadAll(n), content);
    ASSERT_EQ(a.Truncate(n, 131075), 0);
    content.resize(131075);
    ASSERT_EQ(a.Write(n, 131075, Text("!")), 0);
    content.push_back('!');
    ASSERT_EQ(a.Post(record), 0);
    Client b = Connect(2);
    EXPECT_EQ(b.ReadAll(n), content);
    EXPECT_EQ(Check().pendingBlobVersions, 0);
}

TEST_F(BlobTest, DeleteDropsOnlyWhatIsPendingAndReleaseOnlyEndsAReading)
{
    Client a = Connect(1, true);
    TskBlobNumber posted = InsertDoc(a, Text("posted"));
    TskBlobNumber made;
    ASSERT_EQ(a.Create(made), 0);
    ASSERT_EQ(a.Write(made, 0, Text("made")), 0);
    // A release, even one that says "read only", keeps a pending change for the post.
    EXPECT_EQ(a.Free(made, true), 0);
    EXPECT_EQ(a.ReadAll(made), Text("made"));
    EXPECT_EQ(a.Delete(made), 0);
    Bytes ignored;
    EXPECT_EQ(a.Read(made, 0, 1, ignored), kInvalidBlobHandle);
    EXPECT_EQ(a.Delete(posted), kNotApplicable);
    EXPECT_EQ(a.ReadAll(posted), Text("posted"));
    EXPECT_EQ(a.Free(TskBlobNumber{}), kInvalidBlobHandle);
}

TEST_F(BlobTest, RepliesFollowTheCatalogueLayouts)
{
    Client a = Connect(1, true);
    // BlobCreate: the number, 8 bytes.
    Answer made = a.Raw(sknmBlobCreate, BodyOf(TskCursorRequest{a.table.cursor}));
    ASSERT_EQ(made.error, 0);
    ASSERT_EQ(made.body.size(), 8u);
    const Bytes number(made.body.begin(), made.body.end());

    // BlobWrite: +0 cursor, +4 number, +12 offset, +16 N, +20 N bytes; no reply body.
    Bytes write;
    write.reserve(32);
    for (int i = 0; i < 4; ++i)
        write.push_back(static_cast<std::uint8_t>(a.table.cursor >> (8 * i)));
    write.insert(write.end(), number.begin(), number.end());
    write.insert(write.end(), {0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'});
    Answer written = a.Raw(sknmBlobWrite, write);
    EXPECT_EQ(written.error, 0);
    EXPECT_TRUE(written.body.empty());

    // BlobRead: +0 cursor, +4 number, +12 offset, +16 length; the reply N, then N bytes.
    Bytes read(write.begin(), write.begin() + 12);
    read.insert(read.end(), {1, 0, 0, 0, 10, 0, 0, 0});
    Answer got = a.Raw(sknmBlobRead, read);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.body, (Bytes{2, 0, 0, 0, 'b', 'c'}));

    // BlobGetLength: +0 cursor, +4 number; the reply the length.
    Answer length = a.Raw(sknmBlobGetLength, Bytes(write.begin(), write.begin() + 12));
    EXPECT_EQ(length.error, 0);
    EXPECT_EQ(length.body, (Bytes{3, 0, 0, 0}));

    // BlobFree: +12 the read-only byte; no reply body.
    Bytes release(write.begin(), write.begin() + 12);
    release.push_back(1);
    Answer released = a.Raw(sknmBlobFree, release);
    EXPECT_EQ(released.error, 0);
    EXPECT_TRUE(released.body.empty());

    // FileBlobAdd: refused, whatever the name (260 bytes: cursor, then s255).
    Bytes file(260, 0);
    std::memcpy(file.data(), write.data(), 4);
    const std::string name = "/etc/passwd";
    file[4] = static_cast<std::uint8_t>(name.size());
    std::memcpy(file.data() + 5, name.data(), name.size());
    Answer added = a.Raw(sknmFileBlobAdd, file);
    EXPECT_EQ(added.error, 10504);
    EXPECT_TRUE(added.body.empty());
}

TEST_F(BlobTest, MalformedRequestsAreRefusedWithNothingChanged)
{
    Client a = Connect(1, true);
    TskBlobNumber n = InsertDoc(a, Text("value"));
    const Bytes good = BodyOf(TskBlobReadRequest{a.table.cursor, n, 0, 5});
    struct Case {
        const char *what;
        std::uint32_t msg;
        Bytes body;
        TskResult rc;
    };
    Bytes stranger = good;
    stranger[0] ^= 0x55; // a cursor id not handed to this connection
    Bytes writeShort = BodyOf(TskBlobWriteRequest{a.table.cursor, n, 0, TskByteView(Text("abc"))});
    writeShort.pop_back(); // N says 3, two bytes follow
    const Case cases[] = {
        {"a read one byte short", sknmBlobRead, Bytes(good.begin(), good.end() - 1),
         kInvalidParameter},
        {"a read one byte long", sknmBlobRead,
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         kInvalidParameter},
        {"a stranger's cursor", sknmBlobRead, stranger, kInvalidHandle},
        {"a write shorter than its N", sknmBlobWrite, writeShort, kInvalidParameter},
        {"an empty create", sknmBlobCreate, Bytes{}, kInvalidParameter},
        {"a free without its flag", sknmBlobFree, Bytes(good.begin(), good.begin() + 12),
         kInvalidParameter},
        {"a file BLOB of a stranger's cursor", sknmFileBlobAdd, Bytes(260, 0x41), kInvalidHandle},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Answer r = a.Raw(k.msg, k.body);
        EXPECT_EQ(r.error, k.rc);
        EXPECT_TRUE(r.body.empty());
    }
    Client b = Connect(2);
    EXPECT_EQ(b.ReadAll(n), Text("value"));
}

// The system's pread under SQLite's files, made to fail with Error (EIO as a failing disk gives,
// ETIMEDOUT as a network file system may) for the reads of one file that reach past From. The
// system's own comes back when the object goes.
class FailingReads {
public:
    FailingReads(const std::string &file, std::int64_t from, int error)
    {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        inode_ = st.st_ino;
        from_ = from;
        error_ = error;
        failed_ = 0;
        int replaced = 0;
        for (const char *name : {"pread", "pread64"})
            replaced += unix_->xSetSystemCall(
                            unix_, name, reinterpret_cast<sqlite3_syscall_ptr>(&Read)) == SQLITE_OK;
        EXPECT_GT(replaced, 0) << "SQLite reads with neither pread nor pread64";
    }
    ~FailingReads()
    {
        for (const char *name : {"pread", "pread64"})
            unix_->xSetSystemCall(unix_, name, nullptr);
    }
    FailingReads(const FailingReads &) = delete;
    FailingReads &operator=(const FailingReads &) = delete;

    int Failed() const { return failed_; }

private:
    static ssize_t Read(int fd, void *buffer, size_t count, off_t offset)
    {
        struct stat st {};
        if (offset + static_cast<off_t>(count) > from_ && ::fstat(fd, &st) == 0 &&
            st.st_ino == inode_) {
            ++failed_;
            errno = error_;
            return -1;
        }
        return ::pread(fd, buffer, count, offset);
    }

    sqlite3_vfs *unix_ = sqlite3_vfs_find("unix");
    static inline std::atomic<ino_t> inode_{0};
    static inline std::atomic<off_t> from_{0};
    static inline std::atomic<int> error_{0};
    static inline std::atomic<int> failed_{0};
};

class BlobFaultTest : public BlobTest {
protected:
    EngineOptions EngineSettings() override
    {
        EngineOptions options;
        options.log = [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_ += line + "\n";
        };
        return options;
    }

    std::string Log()
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }

    // Moves what the log holds into the file itself (with a handle of the test's own).
    static void Checkpoint(const std::string &file)
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &stmt, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(stmt, 0), 0) << "the checkpoint was kept waiting";
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
    }

    std::mutex logMutex_;
    std::string log_;
};

// The pages of a BLOB are copied out of a mapping of the file. When the file is cut short under
// that mapping (by another program), or the disk fails under it, the copy faults: the fault is
// caught, the page is read from the file instead, and the client hears what that read says (a
// file that ends too soon is damaged, a read that fails is a read failure). Never a signal, never
// wrong bytes; and once the file is whole again, it reads again.
TEST_F(BlobFaultTest, AFaultUnderAReaderIsReportedAsWhatTheFileSays)
{
    Client c = Connect(1, true);
    const std::string file = root_.Path() + "/Main/" + sk2server::kDatabaseFileName;
    ASSERT_EQ(c.calls->Insert(c.table, Doc("first")), 0);
    Checkpoint(file);
    const auto before = static_cast<std::int64_t>(std::filesystem::file_size(file));
    const Bytes content = Pattern(7 * kPiece, 5);
    TskBlobNumber n = InsertDoc(c, content);
    Checkpoint(file);
    const auto whole = static_cast<std::int64_t>(std::filesystem::file_size(file));
    ASSERT_GT(whole, before + static_cast<std::int64_t>(content.size()));
    // The BLOB's pages are those the file grew by. A write after the checkpoint keeps the size
    // of the database in the log, so that SQLite reads those pages from the file even once it
    // is cut short.
    ASSERT_EQ(c.calls->Insert(c.table, Doc("after")), 0);
    Bytes tail(static_cast<std::size_t>(whole - before));
    {
        std::ifstream in(file, std::ios::binary);
        in.seekg(before);
        ASSERT_TRUE(in.read(reinterpret_cast<char *>(tail.data()),
                            static_cast<std::streamsize>(tail.size())));
    }
    // Every piece is read once: none is in a cache.
    std::uint32_t next = 0;
    auto readNext = [&](Bytes &out) {
        const std::uint32_t i = next++;
        TskResult rc = c.Read(n, i * kPiece, kPiece, out);
        EXPECT_EQ(c.Free(n), 0);
        return std::make_pair(
            rc, Bytes(content.begin() + i * kPiece, content.begin() + (i + 1) * kPiece));
    };

    struct Case {
        const char *name;
        int error; // of the reads of the file (0: they read what is there)
        TskResult rc;
        const char *logged;
    };
    const Case cases[] = {
        {"cut short", 0, kCorruptFile, ": database disk image is malformed"},
        {"cut short, and its reads fail", EIO, kStorageFailure,
         ": disk I/O error (Input/output error)"},
        {"cut short, and its reads time out", ETIMEDOUT, kStorageFailure,
         ": disk I/O error (Connection timed out)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A piece read while the file is whole maps all of it.
        Bytes out;
        auto [rc, expected] = readNext(out);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(out, expected);

        const std::uint64_t faults = sk2server::MappedReadFaults();
        std::filesystem::resize_file(file, static_cast<std::uintmax_t>(before));
        {
            std::optional<FailingReads> failing;
            if (k.error != 0)
                failing.emplace(file, before, k.error);
            out = {1, 2, 3};
            EXPECT_EQ(readNext(out).first, k.rc);
            EXPECT_TRUE(out.empty());
            if (failing) {
                EXPECT_GT(failing->Failed(), 0);
            }
        }
        EXPECT_GT(sk2server::MappedReadFaults(), faults);
        EXPECT_NE(Log().find(file + k.logged), std::string::npos) << Log();
        // The disk comes back.
        std::fstream back(file, std::ios::binary | std::ios::in | std::ios::out);
        back.seekp(before);
        ASSERT_TRUE(back.write(reinterpret_cast<const char *>(tail.data()),
                               static_cast<std::streamsize>(tail.size())));
    }
    Bytes out;
    auto [rc, expected] = readNext(out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, expected);
}

} // namespace
} // namespace sk2test
