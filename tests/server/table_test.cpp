// Tables of a database: build (and the checks on what a client sends), list, exists, dictionary,
// rename, delete, empty, exclusive opens, read-only databases and files that are not ours.
#include "server_fixture.h"

#include <fstream>
#include <sqlite3.h>

using namespace sk2test;

namespace {

// The documented stream of a dictionary with one file (Desc "Data/DataDict File", Ext "SK2",
// block size 4096), one Int32 field "ID" (Units 10, Offset 0, Length 4), FieldsLength 4 and only
// index 0. Positions of the values the tests change are named.
std::vector<std::uint8_t> oneFieldStream()
{
    // The stream is a leading run, then the description's characters, then the rest, 57 bytes in
    // all. Changing any part shifts the named positions below.
    std::vector<std::uint8_t> s = {0x08, 0x02, 0x01, 0x06, 0x12};
    for (char c : std::string("Data/DataDict File"))
        s.push_back(static_cast<std::uint8_t>(c));
    const std::uint8_t rest[] = {0x06, 0x03, 'S',  'K',  '2',  0x03, 0x00, 0x10, 0x02,
                                 0x00, 0x02, 0x01, 0x06, 0x02, 'I',  'D',  0x06, 0x00,
                                 0x02, 0x0A, 0x02, 0x00, 0x02, 0x00, 0x02, 0x04, 0x02,
                                 0x08, 0x08, 0x08, 0x02, 0x04, 0x02, 0x01};
    s.insert(s.end(), std::begin(rest), std::end(rest));
    return s;
}
// Each position is where the byte group in its comment starts. The cases change the byte after it
// (or, for the block size, the one two after it).
constexpr std::size_t kBlockSizeAt = 28;    // 03 00 10
constexpr std::size_t kOffsetAt = 45;       // 02 00
constexpr std::size_t kLengthAt = 47;       // 02 04
constexpr std::size_t kTypeAt = 49;         // 02 08
constexpr std::size_t kFieldsLengthAt = 53; // 02 04

class TableTest : public EngineFixture {};

TEST_F(TableTest, TheDocumentedStreamBuildsAndAlteredOnesAreRefused)
{
    // These asserts pin the layout. An edit to oneFieldStream that moves the bytes fails here,
    // instead of having each case alter some other byte.
    auto good = oneFieldStream();
    ASSERT_EQ(good.size(), 57u);
    ASSERT_EQ(good[kOffsetAt + 1], 0x00);
    ASSERT_EQ(good[kTypeAt + 1], 0x08);
    struct Case {
        const char *what;
        std::size_t at; // byte to change, or npos
        std::uint8_t value;
        int sizeChange; // bytes dropped (<0) or added (>0) at the end
    };
    const Case cases[] = {
        {"field offset that leaves a gap", kOffsetAt + 1, 0x03, 0},
        {"field length that is not the type's", kLengthAt + 1, 0x05, 0},
        {"fields length that is not the fields'", kFieldsLengthAt + 1, 0x09, 0},
        {"a reserved field type", kTypeAt + 1, 26, 0},
        {"a block size of 2048", kBlockSizeAt + 2, 0x08, 0},
        {"a truncated stream", std::string::npos, 0, -1},
        {"a byte after the dictionary", std::string::npos, 0, +1},
    };
    for (const Case &c : cases) {
        auto bad = good;
        if (c.at != std::string::npos)
            bad[c.at] = c.value;
        if (c.sizeChange < 0)
            bad.pop_back();
        if (c.sizeChange > 0)
            bad.push_back(0x08);
        // Every case uses the name "Bad". Because none of them may build, none can meet
        // kAlreadyExists either.
        EXPECT_EQ(db_->TableBuild("Bad", bad, false, Deadline::Now()), kDictionaryCorrupt)
            << c.what;
    }
    EXPECT_EQ(db_->TableBuild("Bad", {}, false, Deadline::Now()), kDictionaryCorrupt);
    bool exists = true;
    // None of the refused builds may leave a table behind, not even an empty one.
    ASSERT_EQ(db_->TableExists("Bad", exists), kOk);
    EXPECT_FALSE(exists);

    ASSERT_EQ(db_->TableBuild("Good", good, false, Deadline::Now()), kOk);
    std::vector<std::uint8_t> back;
    // The lower-case name still finds the table, and the dictionary comes back byte for byte as it
    // was sent.
    ASSERT_EQ(db_->TableGetDictionary("good", back), kOk);
    EXPECT_EQ(back, good);
}

TEST_F(TableTest, IndexesWithoutAKeyWeCanBuildAreRefused)
{
    struct Case {
        const char *what;
        std::function<void(TskDataDictionary &)> add;
        TskResult expected;
    };
    const Case cases[] = {
        {"a user-defined key",
         [](TskDataDictionary &d) { d.AddUserIndex("User", "", 0, 12, true, true, false); },
         kNotSupported},
        {"a BLOB key field",
         [](TskDataDictionary &d) {
             // The expectation shows that field 5 of the People dictionary is a BLOB. An index on
             // it cannot be built, so the whole table build is refused.
             d.AddIndex("OnNote", "", 0, 1, std::vector<std::int32_t>{5}, {}, true, true, false);
         },
         kInvalidParameter},
        {"an unknown helper",
         [](TskDataDictionary &d) {
             std::vector<std::string> helpers{"Phonetic"};
             d.AddIndex("Odd", "", 0, 1, std::vector<std::int32_t>{1}, helpers, true, true, false);
         },
         kInvalidParameter},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh dictionary, so only one refused index is ever added. The
        // shared name "T" works because no case builds.
        auto dict = PeopleDictionary();
        c.add(*dict);
        EXPECT_EQ(db_->TableBuild("T", StreamOf(*dict), false, Deadline::Now()), c.expected)
            << c.what;
    }
}

TEST_F(TableTest, NamesAreCheckedAndCompareIgnoringCase)
{
    auto stream = StreamOf(*dict_);
    // The refused names are: empty, containing '.', '/', '\\', a control character or '?', and one
    // of 32 characters.
    for (const char *bad :
         {"", "a.b", "a/b", "a\\b", "x\x01y", "what?", "abcdefghijklmnopqrstuvwxyz012345"}) {
        EXPECT_EQ(db_->TableBuild(bad, stream, false, Deadline::Now()), kInvalidParameter) << bad;
    }
    ASSERT_EQ(db_->TableBuild("People", stream, false, Deadline::Now()), kOk);
    EXPECT_EQ(db_->TableBuild("PEOPLE", stream, false, Deadline::Now()), kAlreadyExists);
    // Letters outside ASCII are accepted in a table name.
    ASSERT_EQ(db_->TableBuild("Städte", stream, false, Deadline::Now()), kOk);
    ASSERT_EQ(db_->TableBuild("Orders", stream, false, Deadline::Now()), kOk);

    std::vector<std::string> names;
    ASSERT_EQ(db_->TableGetList("", names), kOk);
    // The list comes back sorted. The filters compare ignoring case: "p*" matches People, and '?'
    // stands for one character in "?RDERS".
    EXPECT_EQ(names, (std::vector<std::string>{"Orders", "People", "Städte"}));
    ASSERT_EQ(db_->TableGetList("p*", names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"People"});
    ASSERT_EQ(db_->TableGetList("?RDERS", names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"Orders"});
    bool exists = false;
    ASSERT_EQ(db_->TableExists("people", exists), kOk);
    EXPECT_TRUE(exists);
    // A name that could never be built is answered as not existing, with kOk rather than
    // kInvalidParameter.
    ASSERT_EQ(db_->TableExists("a.b", exists), kOk);
    EXPECT_FALSE(exists);
}

TEST_F(TableTest, OverwriteReplacesTableAndRecords)
{
    BuildPeople();
    Cursor *c = Open();
    Insert(c, "gone", "X", 1);
    ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(c)), kOk);
    auto small = std::make_unique<TskDataDictionary>(4096);
    small->AddField("Only", "", sktInt32, 0, 0, false, nullptr);
    // Overwrite replaces the existing People, with its records, by the one-field layout.
    ASSERT_EQ(db_->TableBuild("People", StreamOf(*small), true, Deadline::Now()), kOk);
    std::uint32_t id = 0;
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "People", "", 0, 1, 1, id), kOk);
    Cursor *fresh = engine_->FindCursor(owner_, id);
    EXPECT_EQ(fresh->RecordLength(), small->RecordLength());
    // The count starts at 99, so a call that wrote nothing would fail the check for 0.
    std::uint32_t count = 99;
    ASSERT_EQ(fresh->GetRecordCount(count), kOk);
    EXPECT_EQ(count, 0u);
}

TEST_F(TableTest, RenameDeleteAndEmptyNeedTheTableToThemselves)
{
    BuildPeople();
    ASSERT_EQ(db_->TableBuild("Other", StreamOf(*dict_), false, Deadline::Now()), kOk);
    auto [owner, db] = SecondConnection();
    Cursor *theirs = Open(0, owner, db);
    Insert(theirs, "x", "X", 1);
    const Deadline now = Deadline::Now();
    EXPECT_EQ(db_->TableRename("People", "Folk", now), kTableBusy);
    // Onto a name that exists, the answer is that it exists, whether or not it is open.
    EXPECT_EQ(db_->TableRename("Other", "People", now), kAlreadyExists);
    EXPECT_EQ(db_->TableDelete("People", now), kTableBusy);
    EXPECT_EQ(db_->TableEmpty("People", nullptr, now), kTableBusy);
    std::uint32_t exclusive = 0;
    // Share mode 0 asks for an exclusive open, which another client's cursor prevents.
    EXPECT_EQ(engine_->TableOpen(owner_, dbId_, "People", "", 0, 1, 0, exclusive),
              kTableBusy); // exclusive while others have it open
    ASSERT_EQ(engine_->CursorClose(owner, CursorIdOf(theirs)), kOk);

    // The caller's own cursor may stay open while it empties the table.
    Cursor *mine = Open(0);
    // The engine form names the caller's own cursor, which may therefore stay open. The cursor
    // then reads nothing.
    ASSERT_EQ(engine_->TableEmpty(owner_, dbId_, CursorIdOf(mine), "People", now), kOk);
    EXPECT_EQ(Names(mine), std::vector<std::string>{});
    // Cursor handles belong to their owner. The same id sent by the other owner is not a handle of
    // that owner.
    EXPECT_EQ(engine_->TableEmpty(owner, db, CursorIdOf(mine), "People", now), kInvalidHandle);
    ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(mine)), kOk);

    EXPECT_EQ(db_->TableRename("People", "other", now), kAlreadyExists);
    EXPECT_EQ(db_->TableRename("Nobody", "Folk", now), kObjectNotFound);
    ASSERT_EQ(db_->TableRename("People", "Folk", now), kOk);
    // Renaming to the same name in another case is allowed, and the list shows the new spelling.
    ASSERT_EQ(db_->TableRename("Folk", "FOLK", now), kOk);
    std::vector<std::string> names;
    ASSERT_EQ(db_->TableGetList("", names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"FOLK", "Other"}));
    std::uint32_t id = 0;
    EXPECT_EQ(engine_->TableOpen(owner, db, "People", "", 0, 0, 1, id), kObjectNotFound);
    ASSERT_EQ(db_->TableDelete("folk", now), kOk);
    EXPECT_EQ(db_->TableDelete("folk", now), kObjectNotFound);
    ASSERT_EQ(db_->TableGetList("", names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"Other"});
}

TEST_F(TableTest, OpensAreCheckedForIndexModeAndShare)
{
    BuildPeople();
    std::uint32_t id = 0;
    struct Case {
        const char *what;
        std::string index;
        std::int32_t number;
        std::uint8_t openMode, shareMode;
        TskResult expected;
    };
    // People has five indexes, so the numbers 0 to 4 are valid. Open and share modes accept only 0
    // and 1.
    const Case cases[] = {
        {"index by name", "byname", 0, 1, 1, kOk},
        {"index by number", "", 4, 1, 1, kOk},
        {"unknown index name", "NoSuch", 0, 1, 1, kIndexNotFound},
        {"index number too high", "", 5, 1, 1, kIndexNotFound},
        {"negative index number", "", -1, 1, 1, kIndexNotFound},
        {"bad open mode", "", 0, 2, 1, kInvalidParameter},
        {"bad share mode", "", 0, 1, 2, kInvalidParameter},
    };
    for (const Case &c : cases)
        EXPECT_EQ(engine_->TableOpen(owner_, dbId_, "People", c.index, c.number, c.openMode,
                                     c.shareMode, id),
                  c.expected)
            << c.what;
    EXPECT_EQ(engine_->TableOpen(owner_, dbId_, "Nobody", "", 0, 1, 1, id), kObjectNotFound);
    EXPECT_EQ(engine_->TableOpen(owner_, 9999, "People", "", 0, 1, 1, id), kInvalidHandle);

    // Exclusive: nobody else gets in, and the table says so.
    auto [owner, db] = SecondConnection();
    std::uint32_t excl = 0;
    // The successful opens in the loop above were never closed, so owner_'s cursors keep this
    // exclusive open out until owner_ disconnects.
    EXPECT_EQ(engine_->TableOpen(owner, db, "People", "", 0, 1, 0, excl), kTableBusy);
    engine_->Disconnect(owner_);
    // Cleared because its owner has been disconnected, so nothing uses it afterwards.
    db_ = nullptr;
    ASSERT_EQ(engine_->TableOpen(owner, db, "People", "", 0, 1, 0, excl), kOk);
    bool locked = false;
    ASSERT_EQ(engine_->FindDatabase(owner, db)->TableLockedExclusive("people", locked), kOk);
    EXPECT_TRUE(locked);
    OwnerId third = engine_->Connect();
    std::uint32_t thirdDb = 0, shared = 0;
    ASSERT_EQ(engine_->DatabaseOpenByAlias(third, "Main", 0, 1, thirdDb), kOk);
    // While the exclusive cursor is open, even a shared, read-only open from a third owner is
    // refused.
    EXPECT_EQ(engine_->TableOpen(third, thirdDb, "People", "", 0, 0, 1, shared), kTableBusy);
    // Handles are the owner's alone.
    EXPECT_EQ(engine_->FindCursor(third, excl), nullptr);
    EXPECT_EQ(engine_->CursorClose(third, excl), kInvalidHandle);
    EXPECT_EQ(engine_->DatabaseClose(third, db), kInvalidHandle);
    ASSERT_EQ(engine_->CursorClose(owner, excl), kOk);
    // Once the exclusive cursor is closed, the same open goes through.
    EXPECT_EQ(engine_->TableOpen(third, thirdDb, "People", "", 0, 0, 1, shared), kOk);
}

TEST_F(TableTest, AReadOnlyDatabaseRefusesEveryWrite)
{
    BuildPeople();
    Cursor *w = Open();
    Insert(w, "x", "X", 1);
    OwnerId reader = engine_->Connect();
    std::uint32_t db = 0, id = 0;
    // Open mode 0 opens the database read-only, even while a writer's cursor is open on it.
    ASSERT_EQ(engine_->DatabaseOpenByAlias(reader, "Main", 0, 1, db), kOk);
    Database *ro = engine_->FindDatabase(reader, db);
    const Deadline now = Deadline::Now();
    EXPECT_EQ(ro->TableBuild("New", StreamOf(*dict_), false, now), kReadOnly);
    EXPECT_EQ(ro->TableRename("People", "P2", now), kReadOnly);
    EXPECT_EQ(ro->TableDelete("People", now), kReadOnly);
    EXPECT_EQ(ro->TableEmpty("People", nullptr, now), kReadOnly);
    // On a read-only database a read-write table open is refused, but a read-only open works.
    EXPECT_EQ(engine_->TableOpen(reader, db, "People", "", 0, 1, 1, id), kReadOnly);
    ASSERT_EQ(engine_->TableOpen(reader, db, "People", "", 0, 0, 1, id), kOk);
    Cursor *c = engine_->FindCursor(reader, id);
    std::vector<std::uint8_t> r;
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now), kOk);
    // Writes and write locks from a read-only database are refused, and so is a change to an
    // existing record.
    EXPECT_EQ(c->RecordModify(r, true, now), kReadOnly);
    EXPECT_EQ(c->TableLockAcquire(LockType::Write, now), kReadOnly);
}

TEST_F(TableTest, DatabaseOpensAreCheckedAndExclusive)
{
    std::uint32_t id = 0;
    OwnerId other = engine_->Connect();
    // Share mode 0 asks for the database alone, which the fixture's own open of Main prevents.
    // Aliases match ignoring case.
    EXPECT_EQ(engine_->DatabaseOpenByAlias(other, "Main", 1, 0, id), kTableBusy);
    EXPECT_EQ(engine_->DatabaseOpenByAlias(other, "main", 1, 1, id), kOk);
    EXPECT_EQ(engine_->DatabaseOpenByAlias(other, "Nowhere", 1, 1, id), kObjectNotFound);
    // A path in the alias is refused as invalid, before any look for the folder.
    EXPECT_EQ(engine_->DatabaseOpenByAlias(other, "../Main", 1, 1, id), kInvalidParameter);
    EXPECT_EQ(engine_->DatabaseOpenByAlias(other, "Main", 2, 1, id), kInvalidParameter);
}

TEST_F(TableTest, FilesThatAreNotOursAreRefused)
{
    struct Case {
        const char *alias;
        std::function<void(const std::string &)> make;
    };
    const Case cases[] = {
        {"Garbage", [](const std::string &file) { std::ofstream(file) << std::string(5000, 'x'); }},
        {"Foreign",
         [](const std::string &file) {
             sqlite3 *db = nullptr;
             ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
             sqlite3_exec(db, "CREATE TABLE accounts(id, balance)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
    };
    for (const Case &c : cases) {
        std::string dir = root_.Path() + "/" + c.alias;
        std::filesystem::create_directory(dir);
        c.make(dir + "/" + kDatabaseFileName);
        std::uint32_t id = 0;
        EXPECT_EQ(engine_->DatabaseOpenByAlias(owner_, c.alias, 1, 1, id), kForeignFile) << c.alias;
    }
}

TEST_F(TableTest, ADamagedCatalogueEntryIsReportedNotTrusted)
{
    BuildPeople();
    {
        sqlite3 *raw = nullptr;
        std::string file = root_.Path() + "/Main/" + kDatabaseFileName;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        // A two-byte blob is written straight over the table's stored dictionary in the catalogue
        // row.
        ASSERT_EQ(sqlite3_exec(raw, "UPDATE sk_table SET dict = x'0802' WHERE name = 'People'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    std::uint32_t id = 0;
    // The catalogue row still exists, but its dictionary does not parse, so the open answers
    // kDictionaryCorrupt instead of using it.
    EXPECT_EQ(engine_->TableOpen(owner_, dbId_, "People", "", 0, 1, 1, id), kDictionaryCorrupt);
    bool exists = false;
    ASSERT_EQ(db_->TableExists("People", exists), kOk);
    EXPECT_TRUE(exists);
    // It can still be replaced or deleted.
    ASSERT_EQ(db_->TableDelete("People", Deadline::Now()), kOk);
    // Cleared because the database has been deliberately damaged and the table dropped.
    db_ = nullptr; // nothing left to check
}

TEST_F(TableTest, ADamagedRowIsReportedNotRead)
{
    BuildPeople();
    Cursor *c = Open(2);
    Insert(c, "good", "X", 1);
    Insert(c, "short", "X", 2);
    {
        sqlite3 *raw = nullptr;
        std::string file = root_.Path() + "/Main/" + kDatabaseFileName;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        // Record 2's stored bytes are cut to a single byte, far shorter than the table's record
        // length.
        ASSERT_EQ(sqlite3_exec(raw, "UPDATE t_1 SET rec = x'00' WHERE recno = 2", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    std::vector<std::uint8_t> r;
    ASSERT_EQ(c->SetToBegin(), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, Deadline::Now()), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "good");
    // The good record reads as before. The short one answers kCorruptFile rather than being handed
    // out.
    EXPECT_EQ(c->RecordGetNext(LockType::None, &r, Deadline::Now()), kCorruptFile);
    IntegrityReport report;
    ASSERT_EQ(CheckDatabaseIntegrity(*db_, report), kOk);
    ASSERT_EQ(report.problems.size(), 1u);
    // The integrity check finds just this one problem and names the record and its length.
    EXPECT_NE(report.problems[0].find("record 2 has 1 bytes"), std::string::npos)
        << report.problems[0];
    // Cleared so that no further check runs on the database this test damaged.
    db_ = nullptr; // the check above is the one this test expects to fail
}

} // namespace
