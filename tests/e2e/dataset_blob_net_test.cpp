// BLOB fields of TskTable on a real server through TskBlobStream: sizes across chunk borders
// byte for byte, the requests each stream makes (chunks of 64000 bytes, nothing for a null
// field, a truncate before a rewrite, the length only from the end), the release of what was
// read and written, the old value kept by a cancelled edit, a rolled-back transaction and a
// client killed in the middle of a write, a BLOB another client replaced while it was read, and
// the memo over a long text field that holds no BLOB.
#include "client_tree.h"
#include "e2e_support.h"

#include <poll.h>
#include <spawn.h>

#include <mutex>

#include "error_code_of.h"
#include "skdbblob.h"
#include "skdbdset.h"
#include "skerry_units.h"
#include "test_bytes.h"
#include "wait_for.h"

extern char **environ;

namespace {

using quvaro_test::CodeOf;
using quvaro_test::Pattern;
using namespace e2e;

std::uint32_t U32At(const Bytes &body, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, body.data() + at, 4);
    return v;
}

// The requests the server receives, for the tests that count them.
class RequestLog {
public:
    void Add(std::uint32_t msgId, std::span<const std::uint8_t> body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({msgId, Bytes(body.begin(), body.end())});
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }
    // The bodies of one message, in order.
    std::vector<Bytes> Of(std::uint32_t msgId)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Bytes> bodies;
        for (const auto &[id, body] : entries_)
            if (id == msgId)
                bodies.push_back(body);
        return bodies;
    }
    std::vector<std::uint32_t> Ids()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::uint32_t> ids;
        for (const auto &entry : entries_)
            ids.push_back(entry.first);
        return ids;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::uint32_t, Bytes>> entries_;
};

std::string Text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

class DatasetBlob : public TwoClients {
protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        server->ObserveRequests(
            [this](std::uint32_t, std::uint32_t msgId, std::span<const std::uint8_t> body) {
                log.Add(msgId, body);
            });
        // Blocks large enough for the long text field.
        TskDataDictionary dict(16384);
        dict.AddFile("BLOB File", "BLB", 16384, skftBLOB);
        dict.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
        dict.AddField("Name", "", sktShortString, 20, 0, false, nullptr);
        dict.AddField("Body", "", sktBLOB, 0, 0, false, nullptr);
        dict.AddField("Notes", "", sktBLOBMemo, 0, 0, false, nullptr);
        dict.AddField("Long", "", sktNullString, 9000, 0, false, nullptr);
        ASSERT_EQ(
            mine->Remote().TableBuild(mine->database->DatabaseID(), true, "Docs", false, dict), 0);
    }
    void TearDown() override
    {
        TwoClients::TearDown();
        // The server is gone; nothing calls the hook any more.
        log.Clear();
    }

    TskTable *Open(Tree &on) { return OpenTable(on, "Docs"); }

    static TBlobField *Blob(TskTable *table, const char *name)
    {
        return dynamic_cast<TBlobField *>(table->FieldByName(name));
    }

    // A new record called Name whose Body holds Content.
    static void Add(TskTable *table, const std::string &name, const Bytes &content)
    {
        table->Append();
        table->FieldByName("Name")->SetAsString(name);
        TMemoryStream source;
        source.WriteBuffer(content.data(), static_cast<std::int32_t>(content.size()));
        Blob(table, "Body")->LoadFromStream(source);
        table->Post();
    }

    static void Find(TskTable *table, const std::string &name) { FindRecord(table, "Name", name); }

    static Bytes Content(TskTable *table, const char *field = "Body")
    {
        TMemoryStream out;
        Blob(table, field)->SaveToStream(out);
        return Bytes(out.Bytes().begin(), out.Bytes().end());
    }

    RequestLog log;
};

TEST_F(DatasetBlob, EverySizeRoundTripsByteExactThroughTheStream)
{
    TskTable *a = Open(*mine);
    const std::size_t sizes[] = {0, 1, 63999, 64000, 64001, 5000000};
    for (std::size_t size : sizes)
        Add(a, std::to_string(size), Pattern(size, static_cast<std::uint32_t>(size)));
    TskTable *b = Open(*theirs);
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Find(b, std::to_string(size));
        std::unique_ptr<TStream> stream = b->CreateBlobStream(Blob(b, "Body"), bmRead);
        EXPECT_EQ(stream->Seek(0, soEnd), static_cast<std::int64_t>(size));
        stream->Seek(0, soBeginning);
        Bytes content(size + 10, 0);
        EXPECT_EQ(stream->Read(content.data(), static_cast<std::int32_t>(content.size())),
                  static_cast<std::int32_t>(size));
        content.resize(size);
        EXPECT_TRUE(content == Pattern(size, static_cast<std::uint32_t>(size)));
    }
}

TEST_F(DatasetBlob, AWriteGoesOutInChunksOf64000BytesAfterOneCreate)
{
    TskTable *a = Open(*mine);
    a->Append();
    a->FieldByName("Name")->SetAsString("chunks");
    log.Clear();
    {
        std::unique_ptr<TStream> stream = a->CreateBlobStream(Blob(a, "Body"), bmWrite);
        // A write stream on a null field sends nothing until the first write.
        EXPECT_TRUE(log.Ids().empty());
        const Bytes data = Pattern(2 * 64000 + 100, 5);
        EXPECT_EQ(stream->Write(data.data(), static_cast<std::int32_t>(data.size())),
                  static_cast<std::int32_t>(data.size()));
    }
    EXPECT_EQ(log.Of(sknmBlobCreate).size(), 1u);
    const std::vector<Bytes> writes = log.Of(sknmBlobWrite);
    ASSERT_EQ(writes.size(), 3u);
    const std::uint32_t offsets[] = {0, 64000, 128000};
    const std::uint32_t lengths[] = {64000, 64000, 100};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(U32At(writes[i], 12), offsets[i]);
        EXPECT_EQ(U32At(writes[i], 16), lengths[i]);
        EXPECT_EQ(writes[i].size(), 20u + lengths[i]);
    }
    a->Post();
    EXPECT_EQ(Content(a), Pattern(2 * 64000 + 100, 5));
}

TEST_F(DatasetBlob, ReadsAskOnlyForWhatIsThere)
{
    TskTable *a = Open(*mine);
    Add(a, "empty", {});
    a->Append();
    a->FieldByName("Name")->SetAsString("null");
    a->Post();
    Add(a, "short", Pattern(64010, 1));

    Find(a, "null");
    log.Clear();
    {
        std::unique_ptr<TStream> stream = a->CreateBlobStream(Blob(a, "Body"), bmRead);
        Bytes buffer(100);
        EXPECT_EQ(stream->Read(buffer.data(), 100), 0);
        EXPECT_EQ(stream->Seek(0, soEnd), 0);
    }
    EXPECT_TRUE(log.Ids().empty()); // a null field has no BLOB to ask about
    EXPECT_TRUE(Blob(a, "Body")->IsNull());

    Find(a, "short");
    log.Clear();
    {
        std::unique_ptr<TStream> stream = a->CreateBlobStream(Blob(a, "Body"), bmRead);
        Bytes buffer(2 * 64000);
        EXPECT_EQ(stream->Read(buffer.data(), 2 * 64000), 64010);
        buffer.resize(64010);
        EXPECT_TRUE(buffer == Pattern(64010, 1));
        EXPECT_EQ(log.Of(sknmBlobRead).size(), 2u);
        // Seeking asks nothing, except from the end.
        log.Clear();
        EXPECT_EQ(stream->Seek(10, soBeginning), 10);
        EXPECT_EQ(stream->Seek(5, soCurrent), 15);
        EXPECT_TRUE(log.Ids().empty());
        EXPECT_EQ(stream->Seek(-10, soEnd), 64000);
        EXPECT_EQ(log.Of(sknmBlobGetLength).size(), 1u);
        EXPECT_EQ(stream->Read(buffer.data(), 100), 10);
        // Beyond the end there is nothing, and no error.
        stream->Seek(70000, soBeginning);
        EXPECT_EQ(stream->Read(buffer.data(), 100), 0);
    }
    Find(a, "empty");
    EXPECT_EQ(Content(a), Bytes());
}

// A write stream starts an existing BLOB empty; the release of a written BLOB waits for the
// post, the one of a read BLOB comes when the stream goes, and each field keeps its own write
// flag, so reading one field does not make the release of another field's write read-only.
TEST_F(DatasetBlob, StreamsReleaseWhatTheyReadAtOnceAndWhatTheyWroteAtThePost)
{
    TskTable *a = Open(*mine);
    Add(a, "doc", Pattern(1000, 1));
    a->Edit();
    Blob(a, "Notes")->SetAsString("a note");
    a->Post();

    a->Edit();
    log.Clear();
    {
        std::unique_ptr<TStream> body = a->CreateBlobStream(Blob(a, "Body"), bmWrite);
        const std::vector<std::uint32_t> first = log.Ids();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0], sknmBlobTruncate);
        EXPECT_EQ(U32At(log.Of(sknmBlobTruncate)[0], 12), 0u);
        body->WriteBuffer("new", 3);
    }
    EXPECT_TRUE(log.Of(sknmBlobFree).empty());
    EXPECT_TRUE(Blob(a, "Body")->Modified());
    EXPECT_EQ(Blob(a, "Notes")->AsString(), "a note");
    const std::vector<Bytes> readFrees = log.Of(sknmBlobFree);
    ASSERT_EQ(readFrees.size(), 1u);
    EXPECT_EQ(readFrees[0][12], 1); // the read of Notes, released read-only
    log.Clear();
    a->Post();
    const std::vector<Bytes> postFrees = log.Of(sknmBlobFree);
    ASSERT_EQ(postFrees.size(), 1u);
    EXPECT_EQ(postFrees[0][12], 0); // the write of Body, released for writing

    TskTable *b = Open(*theirs);
    EXPECT_EQ(Text(Content(b)), "new");
    EXPECT_EQ(Blob(b, "Notes")->AsString(), "a note");
}

TEST_F(DatasetBlob, ACancelledEditAndARolledBackTransactionKeepTheOldBlob)
{
    TskTable *a = Open(*mine);
    Add(a, "doc", Pattern(200000, 1));
    TskTable *b = Open(*theirs);

    a->Edit();
    Blob(a, "Body")->SetAsString(std::string(150000, 'x'));
    a->Cancel();
    EXPECT_TRUE(Content(a) == Pattern(200000, 1));
    b->Refresh();
    EXPECT_TRUE(Content(b) == Pattern(200000, 1));

    mine->database->StartTransaction();
    a->Edit();
    Blob(a, "Body")->SetAsString(std::string(150000, 'y'));
    a->Post();
    mine->database->Rollback();
    a->Refresh();
    EXPECT_TRUE(Content(a) == Pattern(200000, 1));
    b->Refresh();
    EXPECT_TRUE(Content(b) == Pattern(200000, 1));

    // A committed edit shows.
    a->Edit();
    Blob(a, "Body")->SetAsString("done");
    a->Post();
    b->Refresh();
    EXPECT_EQ(Text(Content(b)), "done");
}

// A client process editing the record writes a large BLOB through its stream and is killed in
// the middle: the server keeps the old value whole, and the record is free again.
TEST_F(DatasetBlob, AClientKilledInTheMiddleOfAWriteLeavesTheOldBlob)
{
    TskTable *a = Open(*mine);
    Add(a, "doc", Pattern(100000, 3));
    a->Close();

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char *program = QUVARO_DATASET_BLOB_WRITER;
    char *argv[] = {const_cast<char *>(program), const_cast<char *>("Docs"),
                    const_cast<char *>("Body"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    // Wait until it has written ten chunks (640 000 bytes) of its BLOB.
    std::string seen;
    bool middle = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!middle && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<std::size_t>(n));
        middle = seen.find("chunk 10\n") != std::string::npos;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    ASSERT_TRUE(middle) << seen;

    // The server notices the dropped connection; then another client reads the old value.
    ASSERT_TRUE(quvaro_test::WaitFor([&] { return server->Connections() <= 1; }));
    TskTable *b = Open(*theirs);
    EXPECT_TRUE(Content(b) == Pattern(100000, 3));
    b->SetTimeout(1000);
    b->Edit(); // the killed client's lock is gone
    Blob(b, "Body")->SetAsString("after");
    b->Post();
    a->Open();
    EXPECT_EQ(Text(Content(a)), "after");
}

// Another client posts a new content while this one reads the BLOB: the release answers "BLOB
// has been modified.", and nothing is written for it; the record keeps its BLOB, whose new
// content the next read shows.
TEST_F(DatasetBlob, ABlobReplacedWhileItWasReadIsNotWrittenBack)
{
    TskTable *a = Open(*mine);
    Add(a, "doc", Pattern(1000, 1));
    TskTable *b = Open(*theirs);
    std::unique_ptr<TStream> reading = a->CreateBlobStream(Blob(a, "Body"), bmRead);
    Bytes part(10);
    ASSERT_EQ(reading->Read(part.data(), 10), 10);

    b->Edit();
    Blob(b, "Body")->SetAsString("replaced");
    b->Post();

    log.Clear();
    reading.reset();
    ASSERT_EQ(log.Of(sknmBlobFree).size(), 1u);
    EXPECT_TRUE(log.Of(sknmRecordModify).empty());
    EXPECT_FALSE(Blob(a, "Body")->IsNull());
    EXPECT_EQ(Text(Content(a)), "replaced");
    b->Refresh();
    EXPECT_EQ(Text(Content(b)), "replaced");
}

// A text field too long for a string field is shown as a memo: its stream reads and writes the
// text in the record, and never treats its bytes as a BLOB number.
TEST_F(DatasetBlob, ALongTextFieldIsAMemoOverTheRecordsOwnText)
{
    TskTable *a = Open(*mine);
    TField *text = a->FieldByName("Long");
    EXPECT_EQ(text->DataType(), ftMemo);
    a->Append();
    a->FieldByName("Name")->SetAsString("long");
    const std::string value = std::string(8000, 'q') + "end";
    log.Clear();
    text->SetAsString(value);
    a->Post();
    for (std::uint32_t blobMessage : {sknmBlobCreate, sknmBlobWrite, sknmBlobRead, sknmBlobFree})
        EXPECT_TRUE(log.Of(blobMessage).empty());

    TskTable *b = Open(*theirs);
    EXPECT_EQ(b->FieldByName("Long")->AsString(), value);
    TskBlobNumber number;
    bool isNull = true;
    EXPECT_EQ(
        b->GetBlobNumber(b->ActiveBuffer(), b->FieldByName("Long")->FieldNo(), number, isNull),
        0x2A01);
    // Longer text is cut to the field's 9000 characters.
    b->Edit();
    b->FieldByName("Long")->SetAsString(std::string(10000, 'z'));
    b->Post();
    EXPECT_EQ(b->FieldByName("Long")->AsString(), std::string(9000, 'z'));
}

TEST_F(DatasetBlob, StreamsThatMayNotOpenSayWhy)
{
    TskTable *a = Open(*mine);
    Add(a, "doc", Pattern(10, 1));
    // Writing outside an edit.
    EXPECT_EQ(CodeOf([&] { a->CreateBlobStream(Blob(a, "Body"), bmWrite); }), 54579);
    EXPECT_EQ(CodeOf([&] { a->CreateBlobStream(Blob(a, "Body"), bmReadWrite); }), 54579);
    // Writing a read-only field.
    Blob(a, "Body")->SetReadOnly(true);
    a->Edit();
    std::string message;
    EXPECT_EQ(CodeOf([&] { a->CreateBlobStream(Blob(a, "Body"), bmWrite); }, &message), 54578);
    EXPECT_NE(message.find("TBlobField"), std::string::npos); // the field is the object
    a->Cancel();
    Blob(a, "Body")->SetReadOnly(false);
    // Any access while a filter tests a record.
    TskResult inFilter = -1;
    a->SetOnFilterRecord([&](TDataSet *ds, bool &accept) {
        inFilter = CodeOf([&] { ds->CreateBlobStream(ds->FieldByName("Body"), bmRead); });
        accept = true;
    });
    a->SetFiltered(true);
    a->Close();
    a->Open();
    EXPECT_EQ(inFilter, 54577);
}

} // namespace
