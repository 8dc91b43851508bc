// Cursors over stored tables: order of every index both ways, the crack states and their codes,
// deletes, bookmarks, modifications, key violations, auto-increment and visibility.
#include "server_fixture.h"

#include <cstring>
#include <filesystem>

using namespace sk2test;

namespace {

// Each test gets a fresh engine from EngineFixture::SetUp and then the people of BuildFivePeople:
// by record number bob, Alice, carol, Dave and alice, with Ids 1 to 5 in that order.
class CursorTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        BuildFivePeople();
    }

    const Deadline now_ = Deadline::Now();
};

TEST_F(CursorTest, EveryIndexIsWalkedInItsOrderBothWays)
{
    struct Case {
        std::int32_t index;
        std::vector<std::string> order;
    };
    // Each case lists the names in the index's forward order. Names(cursor, true) walks forward
    // and Names(cursor, false) walks backward, so the second check expects the exact reverse. In
    // index 2, Alice (record 2) comes before alice (record 5) only because equal names fall back
    // to the record number. In index 3, Alice and Dave share Bergen and go by age, 25 before 40.
    const Case cases[] = {
        {0, {"bob", "Alice", "carol", "Dave", "alice"}}, // record number
        {1, {"bob", "Alice", "carol", "Dave", "alice"}}, // Id, unique
        {2, {"Alice", "alice", "bob", "carol", "Dave"}}, // Name ignoring case; ties by recno
        {3, {"Alice", "Dave", "carol", "bob", "alice"}}, // City, then Age
        {4, {"Dave", "bob", "alice", "Alice", "carol"}}, // Age descending
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        Cursor *cursor = Open(c.index);
        ASSERT_NE(cursor, nullptr);
        EXPECT_EQ(Names(cursor, true), c.order);
        std::vector<std::string> reversed(c.order.rbegin(), c.order.rend());
        EXPECT_EQ(Names(cursor, false), reversed);
    }
}

TEST_F(CursorTest, CracksAtBothEndsAnswerWithTheirCodes)
{
    // Open places the cursor before the first record, so there is nothing to get and a step back
    // answers kAtBeginning. Asking twice shows the cursor stays in that crack and does not move.
    Cursor *c = Open(2);
    std::vector<std::uint8_t> r;
    EXPECT_EQ(c->RecordGet(LockType::None, &r, now_), kNoCurrentRecord);
    EXPECT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kAtBeginning);
    EXPECT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kAtBeginning);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Alice");

    // SetToEnd mirrors the start. RecordGet has no record and a step forward answers kAtEnd, while
    // a step back finds Dave, last by name ignoring case.
    ASSERT_EQ(c->SetToEnd(), kOk);
    EXPECT_EQ(c->RecordGet(LockType::None, &r, now_), kNoCurrentRecord);
    EXPECT_EQ(c->RecordGetNext(LockType::None, &r, now_), kAtEnd);
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Dave");
    // Running off the end leaves the cursor after the last record.
    EXPECT_EQ(c->RecordGetNext(LockType::None, &r, now_), kAtEnd);
    EXPECT_EQ(c->State(), CursorState::AfterLast);
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Dave");
    // RecordGet without a buffer still answers.
    EXPECT_EQ(c->RecordGet(LockType::None, nullptr, now_), kOk);
}

TEST_F(CursorTest, DeletedRecordLeavesAGapTheCursorMovesOnFrom)
{
    // Three steps from the start land on bob. After the delete the cursor stands in bob's gap, so
    // RecordGet and a second delete both answer kRecordDeleted, while steps out of the gap reach
    // its neighbours carol and alice.
    Cursor *c = Open(2); // Alice alice bob carol Dave
    std::vector<std::uint8_t> r, deleted;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    ASSERT_EQ(NameOf(*dict_, r), "bob");
    ASSERT_EQ(c->RecordDelete(&deleted, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, deleted), "bob");
    EXPECT_EQ(c->RecordGet(LockType::None, &r, now_), kRecordDeleted);
    EXPECT_EQ(c->RecordDelete(nullptr, now_), kRecordDeleted);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "alice");

    // Deleted by another connection while this cursor stands on it.
    auto [other, otherDb] = SecondConnection();
    // The last step back left c on alice. The second connection walks its own cursor to alice and
    // deletes her, and c then finds that gap under itself, with Alice before it and three records
    // left in all.
    Cursor *o = Open(2, other, otherDb);
    ASSERT_EQ(o->RecordGetNext(LockType::None, &r, now_), kOk); // Alice
    ASSERT_EQ(o->RecordGetNext(LockType::None, &r, now_), kOk); // alice
    ASSERT_EQ(o->RecordDelete(nullptr, now_), kOk);
    EXPECT_EQ(c->RecordGet(LockType::None, &r, now_), kRecordDeleted);
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Alice");
    EXPECT_EQ(Names(c), (std::vector<std::string>{"Alice", "carol", "Dave"}));
    std::uint32_t count = 0;
    ASSERT_EQ(c->GetRecordCount(count), kOk);
    EXPECT_EQ(count, 3u);
}

TEST_F(CursorTest, BookmarksReturnToRecordsAndCompareInIndexOrder)
{
    Cursor *c = Open(3); // Alice Dave carol bob alice
    // The size is a 24-byte header, whose fields MalformedBookmarksAreRefused edits at offsets 0,
    // 4, 8, 16 and 20, plus room for one key of index 3.
    EXPECT_EQ(c->BookmarkSize(), 24u + dict_->IndexKeyLength(3));
    std::vector<std::vector<std::uint8_t>> marks;
    std::vector<std::uint8_t> r, bm;
    c->GetBookmark(bm);
    marks.push_back(bm); // before the first
    while (c->RecordGetNext(LockType::None, &r, now_) == kOk) {
        c->GetBookmark(bm);
        EXPECT_EQ(bm.size(), c->BookmarkSize());
        marks.push_back(bm);
    }
    c->GetBookmark(bm);
    marks.push_back(bm); // after the last
    // The seven marks are the crack before the first record, one per record in index order, and
    // the crack after the last. Every pair must compare by its place in that list, so the cracks
    // sort below and above all records.
    ASSERT_EQ(marks.size(), 7u);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        for (std::size_t j = 0; j < marks.size(); ++j) {
            std::int32_t cmp = 99;
            ASSERT_EQ(c->CompareBookmarks(marks[i], marks[j], cmp), kOk);
            EXPECT_EQ(cmp, i < j ? -1 : (i > j ? 1 : 0)) << i << " vs " << j;
        }
    }
    const char *names[] = {"Alice", "Dave", "carol", "bob", "alice"};
    // Walking the records backwards shows that SetToBookmark lands on its record wherever the
    // cursor stood. marks[i + 1] belongs to names[i] because marks[0] is the crack before the
    // first.
    for (int i = 4; i >= 0; --i) {
        ASSERT_EQ(c->SetToBookmark(marks[i + 1]), kOk);
        ASSERT_EQ(c->RecordGet(LockType::None, &r, now_), kOk);
        EXPECT_EQ(NameOf(*dict_, r), names[i]);
    }
    // The before-first bookmark restores the crack itself, not the first record. RecordGet has
    // nothing there until a step forward reaches Alice.
    ASSERT_EQ(c->SetToBookmark(marks[0]), kOk);
    EXPECT_EQ(c->RecordGet(LockType::None, &r, now_), kNoCurrentRecord);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Alice");

    // The bookmark of a deleted record finds its gap: nothing there, its neighbours around.
    ASSERT_EQ(c->SetToBookmark(marks[3]), kOk); // carol
    // After carol is deleted and the cursor is moved away, her bookmark still places the cursor in
    // her gap, and the next record from there is bob.
    ASSERT_EQ(c->RecordDelete(nullptr, now_), kOk);
    ASSERT_EQ(c->SetToBegin(), kOk);
    ASSERT_EQ(c->SetToBookmark(marks[3]), kOk);
    EXPECT_EQ(c->RecordGet(LockType::None, &r, now_), kRecordDeleted);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "bob");

    // A record that moved in the index since its bookmark is found where it is now.
    ASSERT_EQ(c->SetToBookmark(marks[2]), kOk); // Dave, Bergen 40
    // Dave moves from Bergen to Zug, so in City-then-Age order he now stands just before alice.
    // The bookmark taken while he was in Bergen brings the cursor to his new place, as shown by
    // alice being the next record.
    auto moved = Person(*dict_, 4, "Dave", "Zug", 40);
    ASSERT_EQ(c->RecordModify(moved, true, now_), kOk);
    ASSERT_EQ(c->SetToBegin(), kOk);
    ASSERT_EQ(c->SetToBookmark(marks[2]), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "alice"); // Åre sorts after Zug
}

TEST_F(CursorTest, MalformedBookmarksAreRefused)
{
    Cursor *c = Open(2);
    std::vector<std::uint8_t> r, good;
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    ASSERT_EQ(c->GetBookmark(good), kOk);
    struct Case {
        const char *what;
        std::size_t offset;
        std::uint8_t value;
    };
    // Each case changes one header field of a good bookmark, except the record number, whose 8
    // bytes at offset 8 are zeroed together. SetToBookmark and CompareBookmarks must both refuse
    // every variant, as they must a bookmark one byte short and an empty one.
    const Case cases[] = {
        {"magic", 0, 0x00},    {"index number", 4, 3}, {"record number 0", 8, 0},
        {"generation", 16, 9}, {"crack state", 20, 7},
    };
    for (const Case &k : cases) {
        auto bad = good;
        if (k.offset == 8)
            std::memset(bad.data() + 8, 0, 8);
        else
            bad[k.offset] = k.value;
        EXPECT_EQ(c->SetToBookmark(bad), kInvalidParameter) << k.what;
        std::int32_t cmp = 0;
        EXPECT_EQ(c->CompareBookmarks(good, bad, cmp), kInvalidParameter) << k.what;
    }
    auto shorter = good;
    shorter.pop_back();
    EXPECT_EQ(c->SetToBookmark(shorter), kInvalidParameter);
    EXPECT_EQ(c->SetToBookmark({}), kInvalidParameter);
    // The cursor did not move.
    ASSERT_EQ(c->RecordGet(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Alice");
}

TEST_F(CursorTest, ModifyMovesTheRecordInEveryIndex)
{
    Cursor *c = Open(2);
    std::vector<std::uint8_t> r;
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk); // Alice, id 2
    // Renaming Alice to Zelda and making her 99 moves her to the end of the name order and to the
    // front of the age-descending order. The cursor stays on her, so the next step runs off the
    // end.
    ASSERT_EQ(c->RecordModify(Person(*dict_, 2, "Zelda", "Bergen", 99), true, now_), kOk);
    // The cursor stays on the record, now at the end of the name order.
    EXPECT_EQ(c->RecordGetNext(LockType::None, &r, now_), kAtEnd);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"alice", "bob", "carol", "Dave", "Zelda"}));
    EXPECT_EQ(Names(Open(4)), (std::vector<std::string>{"Zelda", "Dave", "bob", "alice", "carol"}));
}

// A change rewrites the index entries of the keys it changes and no others (each rewritten
// entry is a page in the log). The teardown's integrity check holds every key column to its
// record.
TEST_F(CursorTest, AChangeRewritesOnlyTheKeysItChanges)
{
    // A change is measured by how much the database's log file grows. Each frame is 24 bytes plus
    // a 4096-byte page, so the growth divided by kFrame counts the pages written. With no key
    // changed only the record's page is written (1). Renaming also writes the ByName entry's page
    // (2).
    const std::string log = root_.Path() + "/Main/skerry.db-wal";
    constexpr std::uintmax_t kFrame = 24 + 4096;
    struct Case {
        const char *what;
        std::string name;
        std::string city;
        std::int16_t age;
        double score;
        std::uintmax_t pages; // the record's page and one per index entry rewritten
        std::vector<std::string> byName;
    };
    // From Alice (Bergen, 25), id 2; every index is a page of its own here.
    const Case cases[] = {
        {"no key", "Alice", "Bergen", 25, 7.5, 1, {"Alice", "alice", "bob", "carol", "Dave"}},
        {"the name alone", "Zelda", "Bergen", 25, 7.5, 2,
         {"alice", "bob", "carol", "Dave", "Zelda"}},
        {"the age, in two keys", "Zelda", "Bergen", 26, 7.5, 5,
         {"alice", "bob", "carol", "Dave", "Zelda"}},
        {"the name back", "Alice", "Bergen", 26, 7.5, 2,
         {"Alice", "alice", "bob", "carol", "Dave"}},
    };
    // Open(1) walks by Id, so the second record is Alice, Id 2. Every case modifies that one
    // record in place, starting from what the case before it left.
    Cursor *c = Open(1);
    std::vector<std::uint8_t> r;
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    ASSERT_EQ(NameOf(*dict_, r), "Alice");
    for (const Case &k : cases) {
        const std::uintmax_t before = std::filesystem::file_size(log);
        ASSERT_EQ(c->RecordModify(Person(*dict_, 2, k.name, k.city, k.age, k.score), false, now_),
                  kOk)
            << k.what;
        EXPECT_EQ((std::filesystem::file_size(log) - before) / kFrame, k.pages) << k.what;
        ASSERT_EQ(c->RecordGet(LockType::None, &r, now_), kOk);
        EXPECT_EQ(NameOf(*dict_, r), k.name) << k.what;
        EXPECT_EQ(AgeOf(*dict_, r), k.age) << k.what;
        EXPECT_EQ(Names(Open(2)), k.byName) << k.what;
    }
}

TEST_F(CursorTest, KeyViolationsChangeNothing)
{
    // Id 3 is carol's. The refused insert must leave the records and the counter as they were.
    Cursor *c = Open(1);
    // Insert with an Id that exists.
    EXPECT_EQ(c->RecordInsert(LockType::None, Person(*dict_, 3, "dup", "X", 1), now_),
              kKeyViolation);
    // Modify to an Id that exists.
    std::vector<std::uint8_t> r;
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk); // id 1, bob
    // Moving bob from Id 1 to alice's Id 5 is refused. Afterwards the cursor still holds bob with
    // Id 1, the order by Id is unchanged, and the counter still reads 5, so the refused insert
    // used up no number.
    EXPECT_EQ(c->RecordModify(Person(*dict_, 5, "bob", "Oslo", 30), true, now_), kKeyViolation);
    ASSERT_EQ(c->RecordGet(LockType::None, &r, now_), kOk);
    EXPECT_EQ(IdOf(*dict_, r), 1u);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"bob", "Alice", "carol", "Dave", "alice"}));
    std::uint32_t next = 0;
    ASSERT_EQ(c->GetAutoInc(next), kOk);
    EXPECT_EQ(next, 5u);
}

TEST_F(CursorTest, AutoIncNumbersRecordsWithoutOne)
{
    Cursor *c = Open(1);
    std::vector<std::uint8_t> r;
    struct Step {
        std::uint32_t given; // 0: none
        std::uint32_t setTo; // 0: leave the counter
        std::uint32_t expected;
    };
    // The counter starts at 5. A record without an Id gets 6. Id 100 is kept and raises the
    // counter, so the next unnumbered record gets 101. SetAutoInc(500) makes the next 501. Id 50,
    // below the counter, is kept without lowering it, so the next is 502, where the counter ends.
    const Step steps[] = {{0, 0, 6},     {100, 0, 100}, {0, 0, 101},
                          {0, 500, 501}, {50, 0, 50},   {0, 0, 502}};
    for (const Step &s : steps) {
        if (s.setTo != 0) {
            ASSERT_EQ(c->SetAutoInc(s.setTo, now_), kOk);
        }
        ASSERT_EQ(c->RecordInsert(LockType::None, Person(*dict_, s.given, "n", "c", 1), now_), kOk);
        ASSERT_EQ(c->RecordGet(LockType::None, &r, now_), kOk);
        EXPECT_EQ(IdOf(*dict_, r), s.expected);
        // The assigned number is written into the record itself, so the Id field is not null after
        // the insert.
        EXPECT_FALSE(dict_->IsRecordFieldNull(0, r.data()));
    }
    std::uint32_t value = 0;
    ASSERT_EQ(c->GetAutoInc(value), kOk);
    EXPECT_EQ(value, 502u);
}

TEST_F(CursorTest, OtherConnectionsChangesShowAtTheNextFetch)
{
    Cursor *c = Open(2);
    std::vector<std::uint8_t> r;
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk); // Alice
    auto [other, otherDb] = SecondConnection();
    Cursor *o = Open(0, other, otherDb);
    // The second connection inserts through its own cursor in record-number order. c, standing on
    // Alice by name, sees both new records on its next moves without reopening.
    ASSERT_EQ(o->RecordInsert(LockType::None, Person(*dict_, 0, "Aaron", "X", 1), now_), kOk);
    ASSERT_EQ(o->RecordInsert(LockType::None, Person(*dict_, 0, "Ada", "X", 1), now_), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "alice");
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kOk);
    // Two steps back from alice pass Alice and reach Ada, which sorts between Aaron and Alice when
    // case is ignored. The count is the five people plus the two new ones.
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Ada");
    std::uint32_t count = 0;
    ASSERT_EQ(c->GetRecordCount(count), kOk);
    EXPECT_EQ(count, 7u);
}

TEST_F(CursorTest, WritesAreCheckedBeforeTheyReachTheTable)
{
    Cursor *c = Open(0);
    // A record must be exactly the table's record length, so one byte more or one byte less is
    // refused, as is lock type 7. Modify and delete on a cursor that has not yet moved have no
    // record to act on.
    auto good = Person(*dict_, 0, "x", "y", 1);
    auto longer = good;
    longer.push_back(0);
    auto shorter = good;
    shorter.pop_back();
    EXPECT_EQ(c->RecordInsert(LockType::None, longer, now_), kInvalidParameter);
    EXPECT_EQ(c->RecordInsert(LockType::None, shorter, now_), kInvalidParameter);
    EXPECT_EQ(c->RecordInsert(static_cast<LockType>(7), good, now_), kInvalidParameter);
    EXPECT_EQ(c->RecordModify(good, true, now_), kNoCurrentRecord);
    EXPECT_EQ(c->RecordDelete(nullptr, now_), kNoCurrentRecord);

    // A cursor opened for reading only may still step through records but refuses every write,
    // including setting the counter. The count of five afterwards shows that nothing reached the
    // table.
    Cursor *reader = Open(0, 0, 0, 0); // open mode 0: reads only
    std::vector<std::uint8_t> r;
    ASSERT_EQ(reader->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(reader->RecordInsert(LockType::None, good, now_), kReadOnly);
    EXPECT_EQ(reader->RecordModify(r, true, now_), kReadOnly);
    EXPECT_EQ(reader->RecordDelete(nullptr, now_), kReadOnly);
    EXPECT_EQ(reader->SetAutoInc(9, now_), kReadOnly);
    std::uint32_t count = 0;
    ASSERT_EQ(c->GetRecordCount(count), kOk);
    EXPECT_EQ(count, 5u);
}

TEST_F(CursorTest, ACloneSharesTableIndexAndPosition)
{
    std::uint32_t sourceId = 0, cloneId = 0;
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "People", "ByName", 0, 1, 0, sourceId), kOk);
    Cursor *source = engine_->FindCursor(owner_, sourceId);
    std::vector<std::uint8_t> r;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(source->RecordGetNext(LockType::None, &r, now_), kOk); // carol
    // The clone gets in although the source has the table exclusively; others do not.
    ASSERT_EQ(engine_->CursorClone(owner_, sourceId, 0, cloneId), kOk);
    auto [other, otherDb] = SecondConnection();
    std::uint32_t theirs = 0;
    // A second connection opening the same table is turned away with kTableBusy while the source
    // holds it, even though the clone for the same owner was let in.
    EXPECT_EQ(engine_->TableOpen(other, otherDb, "People", "", 0, 0, 1, theirs), kTableBusy);
    Cursor *clone = engine_->FindCursor(owner_, cloneId);
    // The clone takes the source's index (2, ByName) and its place on carol, but it moves on its
    // own: stepping the clone to Dave leaves the source on carol.
    EXPECT_EQ(clone->IndexNumber(), 2);
    ASSERT_EQ(clone->RecordGet(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    ASSERT_EQ(clone->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Dave");
    EXPECT_EQ(clone->RecordDelete(nullptr, now_), kReadOnly);    // opened for reading
    ASSERT_EQ(source->RecordGet(LockType::None, &r, now_), kOk); // the source did not move
    EXPECT_EQ(NameOf(*dict_, r), "carol");

    std::uint32_t id = 0;
    // The value 2 where 0 succeeded is refused as a bad parameter. An unknown cursor Id, or a
    // cursor owned by the other connection, is refused as a bad handle.
    EXPECT_EQ(engine_->CursorClone(owner_, sourceId, 2, id), kInvalidParameter);
    EXPECT_EQ(engine_->CursorClone(owner_, 4242, 0, id), kInvalidHandle);
    EXPECT_EQ(engine_->CursorClone(other, sourceId, 0, id), kInvalidHandle);
}

TEST_F(CursorTest, CursorToCursorPlacesTheRecordInTheDestinationsOrder)
{
    Cursor *byName = Open(2);
    Cursor *byAge = Open(4); // Dave bob alice Alice carol
    Cursor *byName2 = Open(2);
    std::vector<std::uint8_t> r;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(byName->RecordGetNext(LockType::None, &r, now_), kOk); // carol
    // CursorSetToCursor takes the owner, then the destination, then the source. byAge is placed on
    // the record byName stands on, carol, and then moves in age order, where Alice comes just
    // before her.
    ASSERT_EQ(engine_->CursorSetToCursor(owner_, CursorIdOf(byAge), CursorIdOf(byName)), kOk);
    ASSERT_EQ(byAge->RecordGet(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    ASSERT_EQ(byAge->RecordGetPrior(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Alice");

    // A gap is copied within one index, and cannot be placed in another.
    ASSERT_EQ(byName->RecordDelete(nullptr, now_), kOk);
    // After carol is deleted, byName stands in her gap. A cursor on the same index copies that gap
    // and steps on to Dave, but byAge, on another index, cannot take it and gets kRecordDeleted.
    ASSERT_EQ(engine_->CursorSetToCursor(owner_, CursorIdOf(byName2), CursorIdOf(byName)), kOk);
    EXPECT_EQ(byName2->RecordGet(LockType::None, &r, now_), kRecordDeleted);
    ASSERT_EQ(byName2->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Dave");
    EXPECT_EQ(engine_->CursorSetToCursor(owner_, CursorIdOf(byAge), CursorIdOf(byName)),
              kRecordDeleted);

    // Other is built from the same dictionary but is a different table, so placing its cursor from
    // a People cursor is a bad parameter. An unknown source Id, or cursors of another owner, are
    // bad handles.
    ASSERT_EQ(db_->TableBuild("Other", StreamOf(*dict_), false, now_), kOk);
    std::uint32_t otherTable = 0;
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "Other", "", 2, 1, 1, otherTable), kOk);
    EXPECT_EQ(engine_->CursorSetToCursor(owner_, otherTable, CursorIdOf(byName2)),
              kInvalidParameter);
    EXPECT_EQ(engine_->CursorSetToCursor(owner_, otherTable, 777), kInvalidHandle);
    auto [other, otherDb] = SecondConnection();
    EXPECT_EQ(engine_->CursorSetToCursor(other, CursorIdOf(byAge), CursorIdOf(byName)),
              kInvalidHandle);
}

} // namespace
