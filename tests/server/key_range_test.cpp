// Indexes, keys and ranges on server cursors: switching the index keeping the record, ranges on
// the leading key fields with inclusive and exclusive ends, partial keys, key searches and the
// keys extracted from records.
#include "server_fixture.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace sk2test;

namespace {

class KeyRangeTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        BuildPeople();
        Cursor *c = Open();
        ASSERT_NE(c, nullptr);
        Insert(c, "bob", "Oslo", 30);
        Insert(c, "Alice", "Bergen", 25);
        Insert(c, "carol", "Oslo", 25);
        Insert(c, "Dave", "Bergen", 40);
        Insert(c, "alice", "Bodo", 30);
        Insert(c, "Erik", "Oslo", 41);
        ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(c)), kOk);
    }

    // A key as a client composes it: a record image with only the fields given set, the others
    // null.
    std::vector<std::uint8_t> Key(std::optional<std::string> city, std::optional<std::int16_t> age,
                                  std::optional<std::string> name = std::nullopt)
    {
        std::vector<std::uint8_t> r(dict_->RecordLength());
        dict_->InitRecord(r.data());
        auto putString = [&](int field, const std::string &s) {
            std::vector<std::uint8_t> v(dict_->FieldLength(field), 0);
            v[0] = static_cast<std::uint8_t>(s.size());
            std::memcpy(v.data() + 1, s.data(), s.size());
            dict_->SetRecordField(field, r.data(), v.data());
        };
        if (name)
            putString(1, *name);
        if (city)
            putString(2, *city);
        if (age)
            dict_->SetRecordField(3, r.data(), &*age);
        return r;
    }

    std::vector<std::string> Forward(Cursor *c) { return Names(c, true); }

    const Deadline now_ = Deadline::Now();
};

TEST_F(KeyRangeTest, RangesOnTheLeadingKeyFields)
{
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char *what;
        Bytes start;
        std::uint32_t startFields, startPartial;
        bool startIncl;
        Bytes end;
        std::uint32_t endFields, endPartial;
        bool endIncl;
        std::vector<std::string> expected;
    };
    // ByCityAge order: Alice(Bergen 25) Dave(Bergen 40) alice(Bodo 30) carol(Oslo 25)
    // bob(Oslo 30) Erik(Oslo 41).
    const Case cases[] = {
        {"one city, the age left null",
         Key("Bergen", {}),
         0,
         0,
         true,
         Key("Bergen", {}),
         0,
         0,
         true,
         {"Alice", "Dave"}},
        {"both fields",
         Key("Bergen", 40),
         0,
         0,
         true,
         Key("Oslo", 30),
         0,
         0,
         true,
         {"Dave", "alice", "carol", "bob"}},
        {"exclusive ends",
         Key("Bergen", 40),
         0,
         0,
         false,
         Key("Oslo", 30),
         0,
         0,
         false,
         {"alice", "carol"}},
        {"exclusive start of one field",
         Key("Bergen", {}),
         0,
         0,
         false,
         {},
         0,
         0,
         true,
         {"alice", "carol", "bob", "Erik"}},
        {"exclusive end of one field",
         {},
         0,
         0,
         true,
         Key("Oslo", {}),
         0,
         0,
         false,
         {"Alice", "Dave", "alice"}},
        {"start only", Key("Oslo", 30), 0, 0, true, {}, 0, 0, true, {"bob", "Erik"}},
        {"field count 1 leaves the age out",
         Key("Oslo", 30),
         1,
         0,
         true,
         Key("Oslo", 26),
         1,
         0,
         true,
         {"carol", "bob", "Erik"}},
        {"partial city", Key("Bo", {}), 0, 2, true, Key("Bo", {}), 0, 2, true, {"alice"}},
        {"partial city over two",
         Key("B", {}),
         0,
         1,
         true,
         Key("B", {}),
         0,
         1,
         true,
         {"Alice", "Dave", "alice"}},
        {"start beyond the end", Key("Oslo", {}), 0, 0, true, Key("Bergen", {}), 0, 0, true, {}},
        {"no bound at all",
         {},
         0,
         0,
         true,
         {},
         0,
         0,
         true,
         {"Alice", "Dave", "alice", "carol", "bob", "Erik"}},
    };
    Cursor *c = Open(3);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(c->SetRange(false, k.startFields, k.startPartial, k.start, k.startIncl,
                              k.endFields, k.endPartial, k.end, k.endIncl),
                  kOk);
        EXPECT_EQ(Forward(c), k.expected);
        std::vector<std::string> backward = Names(c, false);
        EXPECT_EQ(std::vector<std::string>(backward.rbegin(), backward.rend()), k.expected);
        // The record count is the range's.
        std::uint32_t count = 99;
        ASSERT_EQ(c->GetRecordCount(count), kOk);
        EXPECT_EQ(count, k.expected.size());
    }
    ASSERT_EQ(c->ResetRange(), kOk);
    EXPECT_EQ(Forward(c).size(), 6u);
    std::uint32_t count = 0;
    ASSERT_EQ(c->GetRecordCount(count), kOk);
    EXPECT_EQ(count, 6u);

    // A descending index: the start is the higher age.
    Cursor *byAge = Open(4);
    ASSERT_EQ(byAge->SetRange(false, 0, 0, Key({}, 40), true, 0, 0, Key({}, 30), true), kOk);
    EXPECT_EQ(Forward(byAge), (std::vector<std::string>{"Dave", "bob", "alice"}));
    // Record number order has no keys.
    Cursor *plain = Open(0);
    EXPECT_EQ(plain->SetRange(false, 0, 0, Key("Oslo", {}), true, 0, 0, {}, true),
              kNoAssociatedIndex);
    EXPECT_EQ(plain->ResetRange(), kNoAssociatedIndex);
    // Keys of the wrong length.
    EXPECT_EQ(c->SetRange(false, 0, 0, std::vector<std::uint8_t>(3), true, 0, 0, {}, true),
              kInvalidParameter);
    EXPECT_EQ(c->SetRange(true, 0, 0, Key("Oslo", {}), true, 0, 0, {}, true), kInvalidParameter);
}

TEST_F(KeyRangeTest, ARangeBoundsEveryMoveAndItsResetKeepsThePosition)
{
    Cursor *c = Open(3);
    ASSERT_EQ(c->SetRange(false, 0, 0, Key("Bodo", {}), true, 0, 0, Key("Oslo", 30), true), kOk);
    std::vector<std::uint8_t> r;
    // The cursor stands before the range's first record.
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "alice");
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kAtBeginning);
    ASSERT_EQ(c->SetToEnd(), kOk);
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "bob");
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kAtEnd);
    // A bookmark outside the range places the cursor, and moves from it stay inside.
    Cursor *all = Open(3);
    ASSERT_EQ(all->RecordGetNext(LockType::None, &r, now_), kOk); // Alice, before the range
    std::vector<std::uint8_t> bookmark;
    ASSERT_EQ(all->GetBookmark(bookmark), kOk);
    ASSERT_EQ(c->SetToBookmark(bookmark), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "alice");
    // Reset: the same record, and the whole index around it.
    ASSERT_EQ(c->ResetRange(), kOk);
    ASSERT_EQ(c->RecordGet(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "alice");
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Dave");
    // A clone takes the range along.
    ASSERT_EQ(c->SetRange(false, 0, 0, Key("Oslo", {}), true, 0, 0, {}, true), kOk);
    std::uint32_t cloneId = 0;
    ASSERT_EQ(engine_->CursorClone(owner_, CursorIdOf(c), 0, cloneId), kOk);
    EXPECT_EQ(Forward(engine_->FindCursor(owner_, cloneId)),
              (std::vector<std::string>{"carol", "bob", "Erik"}));
}

TEST_F(KeyRangeTest, SwitchingTheIndexKeepsTheRecordAndDropsTheRange)
{
    Cursor *c = Open(2); // ByName, case-insensitive: Alice alice bob carol Dave Erik
    std::vector<std::uint8_t> r;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    ASSERT_EQ(NameOf(*dict_, r), "carol");
    ASSERT_EQ(c->SwitchToIndex("byCITYage", 0, true), kOk); // names fold a to z
    EXPECT_EQ(c->IndexNumber(), 3);
    EXPECT_EQ(c->BookmarkSize(), kBookmarkHeadSize + dict_->Index(3).KeyLength);
    ASSERT_EQ(c->RecordGet(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "bob"); // the next in City, Age order
    // A bookmark of the new index, with its longer key, returns to the record.
    std::vector<std::uint8_t> bookmark;
    ASSERT_EQ(c->GetBookmark(bookmark), kOk);
    EXPECT_EQ(bookmark.size(), c->BookmarkSize());

    // By number; the range goes with the old index.
    ASSERT_EQ(c->SetRange(false, 0, 0, Key("Oslo", {}), true, 0, 0, {}, true), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk); // carol
    ASSERT_EQ(c->SwitchToIndex("", 4, true), kOk);
    EXPECT_FALSE(c->HasRange());
    EXPECT_EQ(Forward(c).size(), 6u);
    ASSERT_EQ(c->SetToBookmark(bookmark), kInvalidParameter); // another index's bookmark

    // Without a record to keep: refused, nothing switched; without keeping: before the first.
    ASSERT_EQ(c->SetToBegin(), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    ASSERT_EQ(c->RecordDelete(nullptr, now_), kOk);
    EXPECT_EQ(c->SwitchToIndex("ByName", 0, true), kNoCurrentRecord);
    EXPECT_EQ(c->IndexNumber(), 4);
    ASSERT_EQ(c->SwitchToIndex("ByName", 0, false), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Alice");
    // Unknown indexes.
    EXPECT_EQ(c->SwitchToIndex("NoSuch", 0, false), kIndexNotFound);
    EXPECT_EQ(c->SwitchToIndex("", 5, false), kIndexNotFound);
    EXPECT_EQ(c->SwitchToIndex("", -1, false), kIndexNotFound);
    EXPECT_EQ(c->IndexNumber(), 2);
}

TEST_F(KeyRangeTest, KeySearchesAndExtractedKeys)
{
    Cursor *c = Open(3); // Alice Dave alice carol bob Erik
    std::vector<std::uint8_t> r;
    // Key look-ups: whole keys, the first fields, partial strings.
    ASSERT_EQ(c->RecordGetForKey(false, 2, 0, Key("Oslo", 30), &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "bob");
    ASSERT_EQ(c->RecordGetForKey(false, 1, 0, Key("Oslo", 99), &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    ASSERT_EQ(c->RecordGetForKey(false, 0, 2, Key("Bo", {}), &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "alice");
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk); // it stands there
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    EXPECT_EQ(c->RecordGetForKey(false, 2, 0, Key("Oslo", 31), &r, now_), kRecordNotFound);
    ASSERT_EQ(c->RecordGet(LockType::None, &r, now_), kOk); // the cursor stayed
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    // A raw key, as extracted.
    std::vector<std::uint8_t> raw;
    ASSERT_EQ(c->ExtractKey(nullptr, raw), kOk);
    EXPECT_EQ(raw.size(), dict_->Index(3).KeyLength);
    std::vector<std::uint8_t> other = Key("Bergen", 40);
    std::vector<std::uint8_t> daveKey;
    ASSERT_EQ(c->ExtractKey(&other, daveKey), kOk);
    ASSERT_EQ(c->RecordGetForKey(true, 2, 0, daveKey, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Dave");
    ASSERT_EQ(c->RecordGetForKey(true, 2, 0, raw, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    std::vector<std::uint8_t> shortRecord(5);
    EXPECT_EQ(c->ExtractKey(&shortRecord, raw), kInvalidParameter);

    // The case-insensitive name index finds either case; the first index has no keys.
    Cursor *byName = Open(2);
    ASSERT_EQ(byName->RecordGetForKey(false, 1, 0, Key({}, {}, "ALICE"), &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "Alice");
    EXPECT_EQ(Open(0)->RecordGetForKey(false, 1, 0, Key({}, {}, "bob"), &r, now_),
              kNoAssociatedIndex);

    // Positioning before a key: equal, greater, equal or greater.
    ASSERT_EQ(c->SetToKey(KeySearch::Equal, false, 1, 0, Key("Oslo", {})), kOk);
    EXPECT_EQ(c->RecordGet(LockType::None, &r, now_), kNoCurrentRecord);
    std::vector<std::uint8_t> bookmark;
    EXPECT_EQ(c->GetBookmark(bookmark), kNoCurrentRecord);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    ASSERT_EQ(c->SetToKey(KeySearch::Equal, false, 1, 0, Key("Oslo", {})), kOk);
    ASSERT_EQ(c->RecordGetPrior(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "alice");
    EXPECT_EQ(c->SetToKey(KeySearch::Equal, false, 1, 0, Key("Paris", {})), kRecordNotFound);
    ASSERT_EQ(c->SetToKey(KeySearch::GreaterOrEqual, false, 1, 0, Key("Bz", {})), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "carol");
    ASSERT_EQ(c->SetToKey(KeySearch::Greater, false, 1, 0, Key("Bergen", {})), kOk);
    ASSERT_EQ(c->RecordGetNext(LockType::None, &r, now_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), "alice");
    ASSERT_EQ(c->SetToKey(KeySearch::Greater, false, 2, 0, Key("Oslo", 41)), kOk);
    EXPECT_EQ(c->RecordGetNext(LockType::None, &r, now_), kAtEnd);
    EXPECT_EQ(c->SetToKey(static_cast<KeySearch>(3), false, 1, 0, Key("Oslo", {})),
              kInvalidParameter);
}

} // namespace
