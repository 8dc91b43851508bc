// Shared pieces of the server tests: a scratch root folder with an alias, a sample table's
// dictionary, and record images made field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "dispatch/server_engine.h"
#include "scratch_dir.h"
#include "sklldict.h"
#include "store/cursor.h"
#include "store/integrity.h"

namespace sk2test {

using namespace sk2server;

using quvaro_test::ScratchDir;

// How many times slower the sanitizers run work that no time-out can cut short (formatting and
// copying megabytes, a busy machine's sixteen threads of it): the bounds on how soon such work
// ends grow with it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kSanitizerSlowdown = 5;
#elif __has_feature(address_sanitizer)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// The sample table "People":
//   0 Id AutoInc | 1 Name ShortString(12) | 2 City ANSIShortString(10) | 3 Age Int16 |
//   4 Score Double | 5 Note BLOBMemo
// Indexes: 1 "ById" (Id, unique) | 2 "ByName" (Name, case-insensitive, duplicates) |
//          3 "ByCityAge" (City, Age) | 4 "ByAgeDesc" (Age, descending)
inline std::unique_ptr<TskDataDictionary> PeopleDictionary()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    d->AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    d->AddField("Name", "", sktShortString, 12, 0, false, nullptr);
    d->AddField("City", "", sktANSIShortString, 10, 0, false, nullptr);
    d->AddField("Age", "", sktInt16, 0, 0, false, nullptr);
    d->AddField("Score", "", sktDouble, 0, 0, false, nullptr);
    d->AddField("Note", "", sktBLOBMemo, 0, 0, false, nullptr);
    d->AddIndex("ById", "", 0, 1, std::vector<std::int32_t>{0}, {}, false, true, false);
    d->AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, true);
    d->AddIndex("ByCityAge", "", 0, 2, std::vector<std::int32_t>{2, 3}, {}, true, true, false);
    d->AddIndex("ByAgeDesc", "", 0, 1, std::vector<std::int32_t>{3}, {}, true, false, false);
    return d;
}

inline std::vector<std::uint8_t> StreamOf(TskDataDictionary &dict)
{
    std::vector<std::uint8_t> stream;
    dict.WriteToStream(stream);
    return stream;
}

// A People record; Id 0 leaves it null (the server numbers it).
inline std::vector<std::uint8_t> Person(const TskDataDictionary &d, std::uint32_t id,
                                        const std::string &name, const std::string &city,
                                        std::int16_t age, double score = 0)
{
    std::vector<std::uint8_t> r(d.RecordLength());
    d.InitRecord(r.data());
    if (id != 0) {
        std::uint8_t b[4];
        std::memcpy(b, &id, 4);
        d.SetRecordField(0, r.data(), b);
    }
    std::vector<std::uint8_t> s(d.FieldLength(1), 0);
    s[0] = static_cast<std::uint8_t>(name.size());
    std::memcpy(s.data() + 1, name.data(), name.size());
    d.SetRecordField(1, r.data(), s.data());
    std::vector<std::uint8_t> c(d.FieldLength(2), 0);
    c[0] = static_cast<std::uint8_t>(city.size());
    std::memcpy(c.data() + 1, city.data(), city.size());
    d.SetRecordField(2, r.data(), c.data());
    d.SetRecordField(3, r.data(), &age);
    d.SetRecordField(4, r.data(), &score);
    return r;
}

inline std::string NameOf(const TskDataDictionary &d, const std::vector<std::uint8_t> &r)
{
    const std::uint8_t *p = r.data() + d.FieldOffset(1);
    return std::string(reinterpret_cast<const char *>(p + 1), p[0]);
}

inline std::uint32_t IdOf(const TskDataDictionary &d, const std::vector<std::uint8_t> &r)
{
    std::uint32_t id = 0;
    std::memcpy(&id, r.data() + d.FieldOffset(0), 4);
    return id;
}

inline std::int16_t AgeOf(const TskDataDictionary &d, const std::vector<std::uint8_t> &r)
{
    std::int16_t age = 0;
    std::memcpy(&age, r.data() + d.FieldOffset(3), 2);
    return age;
}

// A root with the alias "Main", an engine over it and one connection with the database open.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(root_.Path() + "/Main");
        std::string error;
        engine_ = ServerEngine::Create(root_.Path(), error);
        ASSERT_TRUE(engine_) << error;
        owner_ = engine_->Connect();
        ASSERT_EQ(engine_->DatabaseOpenByAlias(owner_, "Main", 1, 1, dbId_), kOk);
        db_ = engine_->FindDatabase(owner_, dbId_);
        dict_ = PeopleDictionary();
    }

    void TearDown() override
    {
        if (engine_ && db_) {
            IntegrityReport report;
            EXPECT_EQ(CheckDatabaseIntegrity(*db_, report), kOk);
            for (const std::string &p : report.problems)
                ADD_FAILURE() << p;
        }
        engine_.reset();
    }

    void BuildPeople()
    {
        auto stream = StreamOf(*dict_);
        ASSERT_EQ(db_->TableBuild("People", stream, false, Deadline::Now()), kOk);
    }

    // People with five records, in this record order: bob (Oslo, 30), Alice (Bergen, 25),
    // carol (Oslo, 25), Dave (Bergen, 40) and alice (Åre in the ANSI code page, 30; above every
    // ASCII letter).
    void BuildFivePeople()
    {
        BuildPeople();
        Cursor *c = Open();
        ASSERT_NE(c, nullptr);
        Insert(c, "bob", "Oslo", 30);
        Insert(c, "Alice", "Bergen", 25);
        Insert(c, "carol", "Oslo", 25);
        Insert(c, "Dave", "Bergen", 40);
        Insert(c, "alice", "\xC5re", 30);
        ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(c)), kOk);
    }

    // Opens People on Index (number) for writing, shared, for Owner's database DbId.
    Cursor *Open(std::int32_t index = 0, OwnerId owner = 0, std::uint32_t dbId = 0,
                 std::uint8_t openMode = 1, std::uint8_t shareMode = 1)
    {
        owner = owner ? owner : owner_;
        dbId = dbId ? dbId : dbId_;
        std::uint32_t id = 0;
        TskResult rc =
            engine_->TableOpen(owner, dbId, "People", "", index, openMode, shareMode, id);
        EXPECT_EQ(rc, kOk);
        if (rc != kOk)
            return nullptr;
        Cursor *c = engine_->FindCursor(owner, id);
        cursorIds_[c] = id;
        return c;
    }

    std::uint32_t CursorIdOf(Cursor *c) { return cursorIds_[c]; }

    // A second connection with its own handle on the database.
    std::pair<OwnerId, std::uint32_t> SecondConnection()
    {
        OwnerId other = engine_->Connect();
        std::uint32_t id = 0;
        EXPECT_EQ(engine_->DatabaseOpenByAlias(other, "Main", 1, 1, id), kOk);
        return {other, id};
    }

    void Insert(Cursor *c, const std::string &name, const std::string &city, std::int16_t age)
    {
        ASSERT_EQ(
            c->RecordInsert(LockType::None, Person(*dict_, 0, name, city, age), Deadline::Now()),
            kOk);
    }

    // The names read from the start with RecordGetNext (or from the end with RecordGetPrior).
    std::vector<std::string> Names(Cursor *c, bool forward = true)
    {
        std::vector<std::string> names;
        forward ? c->SetToBegin() : c->SetToEnd();
        std::vector<std::uint8_t> r;
        TskResult rc;
        while ((rc = forward ? c->RecordGetNext(LockType::None, &r, Deadline::Now())
                             : c->RecordGetPrior(LockType::None, &r, Deadline::Now())) == kOk)
            names.push_back(NameOf(*dict_, r));
        EXPECT_EQ(rc, forward ? kAtEnd : kAtBeginning);
        return names;
    }

    ScratchDir root_;
    std::unique_ptr<ServerEngine> engine_;
    OwnerId owner_ = 0;
    std::uint32_t dbId_ = 0;
    Database *db_ = nullptr;
    std::unique_ptr<TskDataDictionary> dict_;
    std::map<Cursor *, std::uint32_t> cursorIds_;
};

} // namespace sk2test
