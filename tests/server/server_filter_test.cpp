// Server-side filters on cursors: only matching records in every direction and index, malformed
// expressions refused, an override in place of the client's filter until restored, scans cut by the
// filter's time-out that resume where they stopped (within a record as well: many contains tests
// over long texts), and filters carried by clones.
#include "server_fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filter_images.h"
#include "skfltexp.h"
#include "vcl/FilterExpr.h"

using namespace sk2test;

namespace {

// The People fields as the dataset describes them (dataset field types by ordinal).
const TFilterFieldList &PeopleFields()
{
    static const TFilterFieldList fields({
        {"Id", 1, 14, 4},
        {"Name", 2, 1, 12},
        {"City", 3, 1, 10},
        {"Age", 4, 2, 2},
        {"Score", 5, 6, 8},
    });
    return fields;
}

std::vector<std::uint8_t> Expr(const std::string &text, TFilterOptions options = 0)
{
    return TExprParser(PeopleFields(), text, options).FilterData();
}

struct Person {
    std::string name, city;
    std::int16_t age;
};

// Resets the filters' test delay when a test ends.
struct FilterDelay {
    explicit FilterDelay(std::chrono::microseconds d) { SetFilterDelayForTesting(d); }
    ~FilterDelay() { SetFilterDelayForTesting(std::chrono::microseconds(0)); }
};

class ServerFilterTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        BuildPeople();
        Cursor *c = Open();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(db_->TransactionStart(wait_), kOk);
        const char *cities[] = {"Oslo", "Bergen", "\xC5re", "Troms"};
        for (int i = 0; i < 200; ++i) {
            Person p{"p" + std::to_string(1000 + (i * 37) % 200), cities[i % 4],
                     static_cast<std::int16_t>(i % 50)};
            people_.push_back(p);
            Insert(c, p.name, p.city, p.age);
        }
        ASSERT_EQ(db_->TransactionCommit(), kOk);
        ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(c)), kOk);
    }

    // The names of the people that pass Keep, in insertion (record number) order.
    std::vector<std::string> Expected(const std::function<bool(const Person &)> &keep) const
    {
        std::vector<std::string> names;
        for (const Person &p : people_)
            if (keep(p))
                names.push_back(p.name);
        return names;
    }

    // Reads the whole cursor one way, repeating a read cut by the filter's time-out; Retries
    // counts those.
    std::vector<std::string> ReadAll(Cursor *c, bool forward, int *retries = nullptr)
    {
        std::vector<std::string> names;
        forward ? c->SetToBegin() : c->SetToEnd();
        std::vector<std::uint8_t> r;
        for (;;) {
            TskResult rc = forward ? c->RecordGetNext(LockType::None, &r, wait_)
                                   : c->RecordGetPrior(LockType::None, &r, wait_);
            if (rc == kFilterTimedOut) {
                if (retries)
                    ++*retries;
                continue;
            }
            if (rc != kOk) {
                EXPECT_EQ(rc, forward ? kAtEnd : kAtBeginning);
                break;
            }
            names.push_back(NameOf(*dict_, r));
        }
        if (!forward)
            std::reverse(names.begin(), names.end());
        return names;
    }

    // A key of ByCityAge with the city alone set, as a client composes it.
    std::vector<std::uint8_t> CityKey(const std::string &city) const
    {
        std::vector<std::uint8_t> r(dict_->RecordLength());
        dict_->InitRecord(r.data());
        std::vector<std::uint8_t> v(dict_->FieldLength(2), 0);
        v[0] = static_cast<std::uint8_t>(city.size());
        std::memcpy(v.data() + 1, city.data(), city.size());
        dict_->SetRecordField(2, r.data(), v.data());
        return r;
    }

    std::vector<Person> people_;
    const Deadline wait_ = Deadline::In(std::chrono::seconds(20));
};

TEST_F(ServerFilterTest, OnlyMatchingRecordsAreDeliveredBothWaysInEveryIndex)
{
    Cursor *c = Open();
    ASSERT_EQ(c->SetFilter(Expr("Age >= 45 AND City = 'Oslo'"), 0), kOk);
    const auto expected = Expected([](const Person &p) { return p.age >= 45 && p.city == "Oslo"; });
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(ReadAll(c, true), expected);
    EXPECT_EQ(ReadAll(c, false), expected);

    // Through the name index the same records, in name order.
    ASSERT_EQ(c->SwitchToIndex("ByName", 0, false), kOk);
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ReadAll(c, true), sorted);
    // The record count is the filter's, within a range as well.
    std::uint32_t count = 0;
    ASSERT_EQ(c->GetRecordCount(count), kOk);
    EXPECT_EQ(count, expected.size());
    ASSERT_EQ(c->SwitchToIndex("ByCityAge", 0, false), kOk);
    ASSERT_EQ(c->SetRange(false, 0, 0, CityKey("Oslo"), true, 0, 0, CityKey("Oslo"), true), kOk);
    ASSERT_EQ(c->SetFilter(Expr("Age >= 45"), 0), kOk);
    ASSERT_EQ(c->GetRecordCount(count), kOk);
    EXPECT_EQ(count, expected.size());
    ASSERT_EQ(c->ResetRange(), kOk);
    ASSERT_EQ(c->GetRecordCount(count), kOk);
    EXPECT_EQ(count, Expected([](const Person &p) { return p.age >= 45; }).size());

    // The empty expression removes the filter.
    ASSERT_EQ(c->SetFilter(EmptyFilterExpression(), 0), kOk);
    EXPECT_EQ(ReadAll(c, true).size(), people_.size());
    ASSERT_EQ(c->SetFilter(Expr("Name = 'p119*'"), 0), kOk);
    EXPECT_EQ(ReadAll(c, true).size(), 10u);
    ASSERT_EQ(c->SetFilter({}, 0), kOk); // the wire's "no expression"
    EXPECT_EQ(ReadAll(c, true).size(), people_.size());
}

TEST_F(ServerFilterTest, MalformedExpressionsAreRefusedAndTheFilterInForceStays)
{
    Cursor *c = Open();
    const std::vector<std::uint8_t> good = Expr("City = 'Bergen'");
    ASSERT_EQ(c->SetFilter(good, 0), kOk);
    auto with = [&](std::size_t at, std::uint16_t value) {
        std::vector<std::uint8_t> b = good;
        b[at] = static_cast<std::uint8_t>(value);
        b[at + 1] = static_cast<std::uint8_t>(value >> 8);
        return b;
    };
    // The root is a binary node (12 bytes) at 10: its operands are the words at 18 and 20.
    const std::vector<std::vector<std::uint8_t>> bad = {
        std::vector<std::uint8_t>(good.begin(), good.begin() + 8), // shorter than the header
        with(2, static_cast<std::uint16_t>(good.size() + 1)),      // longer than the bytes
        with(18, 4000),                                            // operand outside
        with(18, 0),                                               // operand is the root
        with(8, 60000),                                            // literals outside
    };
    // The code whose text tells the client its filter is bad, as its own check of an
    // expression says it.
    for (const auto &b : bad) {
        EXPECT_EQ(c->SetFilter(b, 0), skerrFilterHandleInvalid);
        EXPECT_EQ(c->OverrideFilter(b, 0), skerrFilterHandleInvalid);
    }
    EXPECT_EQ(ReadAll(c, true), Expected([](const Person &p) { return p.city == "Bergen"; }));
}

TEST_F(ServerFilterTest, AnOverrideTakesThePlaceOfTheFilterInForceUntilRestored)
{
    using Keep = std::function<bool(const Person &)>;
    const Keep all = [](const Person &) { return true; };
    const Keep fromForty = [](const Person &p) { return p.age >= 40; };
    const Keep upToForty = [](const Person &p) { return p.age <= 40; };
    struct Case {
        const char *name;
        const char *filter;   // the client's filter; empty: none
        const char *override; // empty: the empty expression
        Keep during, after;
    };
    const Case cases[] = {
        {"override over a filter", "Age >= 40", "Age <= 40", upToForty, fromForty},
        {"empty override over a filter", "Age >= 40", "", all, fromForty},
        {"override without a filter", "", "Age <= 40", upToForty, all},
        {"empty override without a filter", "", "", all, all},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Cursor *c = Open();
        ASSERT_EQ(c->SetFilter(Expr(k.filter), 0), kOk);
        ASSERT_EQ(c->OverrideFilter(Expr(k.override), 0), kOk);
        EXPECT_EQ(ReadAll(c, true), Expected(k.during));
        EXPECT_EQ(ReadAll(c, false), Expected(k.during));
        std::uint32_t count = 0;
        ASSERT_EQ(c->GetRecordCount(count), kOk);
        EXPECT_EQ(count, Expected(k.during).size());
        ASSERT_EQ(c->RestoreFilter(), kOk);
        EXPECT_EQ(ReadAll(c, true), Expected(k.after));
        ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(c)), kOk);
    }

    // A filter set while an override is in force is the one that comes back; until then the
    // override decides alone.
    Cursor *c = Open();
    ASSERT_EQ(c->OverrideFilter(Expr("Age = 9"), 0), kOk);
    ASSERT_EQ(c->SetFilter(Expr("Age = 10"), 0), kOk);
    EXPECT_EQ(ReadAll(c, true), Expected([](const Person &p) { return p.age == 9; }));
    ASSERT_EQ(c->RestoreFilter(), kOk);
    EXPECT_EQ(ReadAll(c, true), Expected([](const Person &p) { return p.age == 10; }));
}

TEST_F(ServerFilterTest, ScansCutByTheTimeOutResumeWhereTheyStoppedAndLoseNothing)
{
    FilterDelay slow(std::chrono::microseconds(300));
    Cursor *c = Open(3); // City, Age
    ASSERT_EQ(c->SetFilter(Expr("Age >= 47"), 1), kOk);
    auto expected = Expected([](const Person &p) { return p.age >= 47; });
    int retries = 0;
    std::vector<std::string> forward = ReadAll(c, true, &retries);
    EXPECT_GT(retries, 3);
    std::vector<std::string> backward = ReadAll(c, false, &retries);
    EXPECT_EQ(forward, backward);
    std::sort(forward.begin(), forward.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(forward, expected); // every one once

    // A read after the cursor moved elsewhere does not take up the old scan.
    c->SetToBegin();
    std::vector<std::uint8_t> r;
    TskResult rc;
    while ((rc = c->RecordGetNext(LockType::None, &r, wait_)) == kFilterTimedOut) {
    }
    ASSERT_EQ(rc, kOk);
    const std::string first = NameOf(*dict_, r);
    while ((rc = c->RecordGetNext(LockType::None, &r, wait_)) != kFilterTimedOut)
        ASSERT_EQ(rc, kOk) << "the scan never timed out";
    c->SetToBegin();
    while ((rc = c->RecordGetNext(LockType::None, &r, wait_)) == kFilterTimedOut) {
    }
    EXPECT_EQ(NameOf(*dict_, r), first);
}

TEST_F(ServerFilterTest, ACountCutByTheTimeOutGoesOnWhereItStoppedAndCountsEachRecordOnce)
{
    FilterDelay slow(std::chrono::microseconds(300));
    Cursor *c = Open(3); // City, Age
    ASSERT_EQ(c->SetFilter(Expr("Age >= 10"), 1), kOk);
    auto count = [&](int &retries) {
        std::uint32_t n = 0;
        TskResult rc;
        while ((rc = c->GetRecordCount(n, wait_, true)) == kFilterTimedOut)
            ++retries;
        EXPECT_EQ(rc, kOk);
        return n;
    };
    int retries = 0;
    EXPECT_EQ(count(retries), Expected([](const Person &p) { return p.age >= 10; }).size());
    EXPECT_GT(retries, 3);
    // A count not in slices (the protocol's own, for a client that did not ask) goes on to its
    // end whatever the filter's time-out.
    std::uint32_t whole = 0;
    ASSERT_EQ(c->GetRecordCount(whole, wait_), kOk);
    EXPECT_EQ(whole, Expected([](const Person &p) { return p.age >= 10; }).size());

    // Within a range: the range's records alone.
    ASSERT_EQ(c->SetRange(false, 0, 0, CityKey("Oslo"), true, 0, 0, CityKey("Oslo"), true), kOk);
    EXPECT_EQ(count(retries),
              Expected([](const Person &p) { return p.city == "Oslo" && p.age >= 10; }).size());

    // A count left half-way is not taken up by a count of another filter.
    std::uint32_t n = 0;
    ASSERT_EQ(c->ResetRange(), kOk);
    ASSERT_EQ(c->GetRecordCount(n, wait_, true), kFilterTimedOut);
    ASSERT_EQ(c->SetFilter(Expr("Age < 10"), 1), kOk);
    EXPECT_EQ(count(retries), Expected([](const Person &p) { return p.age < 10; }).size());
    // Nor by a count after the cursor moved.
    ASSERT_EQ(c->GetRecordCount(n, wait_, true), kFilterTimedOut);
    std::vector<std::uint8_t> r;
    TskResult rc;
    while ((rc = c->RecordGetNext(LockType::None, &r, wait_)) == kFilterTimedOut) {
    }
    ASSERT_EQ(rc, kOk);
    EXPECT_EQ(count(retries), Expected([](const Person &p) { return p.age < 10; }).size());
}

// A write between two slices of a count, by another connection or by the counting one: the
// answer is the count of the table as it is after the write, never a tally begun before it and
// finished after.
TEST_F(ServerFilterTest, ACountInSlicesIsTheCountOfOneStateOfTheTable)
{
    FilterDelay slow(std::chrono::microseconds(300));
    struct Case {
        const char *name;
        // Who deletes the first 60 records (in record number order) between the first slice
        // and the rest: the counting connection, or another one.
        bool sameConnection;
        // The other connection deletes them in a transaction before the count begins, and
        // commits between the slices.
        bool inTransaction;
    };
    const Case cases[] = {
        {"another connection deletes", false, false},
        {"the counting connection deletes", true, false},
        {"another connection's transaction commits", false, true},
    };
    const auto [other, otherDb] = SecondConnection();
    Database *second = engine_->FindDatabase(other, otherDb);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole table back: 200 records, every one passing the filter.
        Cursor *writer = c.sameConnection ? Open() : Open(0, other, otherDb);
        ASSERT_NE(writer, nullptr);
        std::uint32_t n = 0;
        ASSERT_EQ(writer->GetRecordCount(n, wait_), kOk);
        for (std::uint32_t i = n; i < 200; ++i)
            Insert(writer, "q" + std::to_string(i), "Oslo", 30);
        Database *writing = c.sameConnection ? db_ : second;
        if (c.inTransaction) {
            ASSERT_EQ(writing->TransactionStart(wait_), kOk);
        }
        constexpr int kDeleted = 60;
        auto deleteFirst = [&] {
            writer->SetToBegin();
            std::vector<std::uint8_t> r;
            for (int i = 0; i < kDeleted; ++i) {
                ASSERT_EQ(writer->RecordGetNext(LockType::None, &r, wait_), kOk);
                ASSERT_EQ(writer->RecordDelete(nullptr, wait_), kOk);
            }
        };
        if (c.inTransaction)
            deleteFirst(); // not seen by the count until the commit

        Cursor *counting = Open();
        ASSERT_EQ(counting->SetFilter(Expr("Age >= 0"), 1), kOk);
        ASSERT_EQ(counting->GetRecordCount(n, wait_, true), kFilterTimedOut);
        if (c.inTransaction) {
            ASSERT_EQ(writing->TransactionCommit(), kOk);
        } else {
            deleteFirst();
        }
        TskResult rc;
        while ((rc = counting->GetRecordCount(n, wait_, true)) == kFilterTimedOut) {
        }
        ASSERT_EQ(rc, kOk);
        EXPECT_EQ(n, 200u - kDeleted);
        ASSERT_EQ(engine_->CursorClose(owner_, CursorIdOf(counting)), kOk);
        ASSERT_EQ(engine_->CursorClose(c.sameConnection ? owner_ : other, CursorIdOf(writer)), kOk);
    }
}

TEST_F(ServerFilterTest, ContainsFindsATextAnywhereInAFieldForAClientThatAskedForIt)
{
    Cursor *c = Open();
    auto contains = [](const char *field, const std::string &text, bool caseInsensitive) {
        TFilterExpr builder(0);
        TFilterField described;
        PeopleFields().FindField(field, described);
        return builder.GetFilterData(builder.NewCompareNode(
            fopContains, builder.NewFieldNode(described),
            builder.NewConstNode(described, TFilterValue::Str(text)), caseInsensitive, 0));
    };
    // For a client that did not ask, 40 is an operator the evaluator does not know: False.
    ASSERT_EQ(c->SetFilter(contains("City", "erg", false), 0), kOk);
    EXPECT_TRUE(ReadAll(c, true).empty());
    ASSERT_EQ(c->SetFilter(contains("City", "erg", false), 0, true), kOk);
    EXPECT_EQ(ReadAll(c, true), Expected([](const Person &p) { return p.city == "Bergen"; }));
    ASSERT_EQ(c->SetFilter(contains("City", "ERG", false), 0, true), kOk);
    EXPECT_TRUE(ReadAll(c, true).empty());
    ASSERT_EQ(c->SetFilter(contains("City", "ERG", true), 0, true), kOk);
    EXPECT_EQ(ReadAll(c, true), Expected([](const Person &p) { return p.city == "Bergen"; }));
    // Code page letters are bytes: the A with a ring of \xC5re.
    ASSERT_EQ(c->SetFilter(contains("City", "\xC5r", false), 0, true), kOk);
    EXPECT_EQ(ReadAll(c, true), Expected([](const Person &p) { return p.city == "\xC5re"; }));
    // As an override in place of the client's own filter, and counted.
    ASSERT_EQ(c->SetFilter(Expr("Age < 5"), 0), kOk);
    ASSERT_EQ(c->OverrideFilter(contains("Name", "11", false), 0, true), kOk);
    const auto found =
        Expected([](const Person &p) { return p.name.find("11") != std::string::npos; });
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(ReadAll(c, true), found);
    std::uint32_t n = 0;
    ASSERT_EQ(c->GetRecordCount(n, wait_), kOk);
    EXPECT_EQ(n, found.size());
}

TEST_F(ServerFilterTest, AKeySearchCutByTheTimeOutGoesOnWhenAskedAgain)
{
    FilterDelay slow(std::chrono::microseconds(300));
    Cursor *c = Open(3); // City, Age
    ASSERT_EQ(c->SetFilter(Expr("Age = 48"), 1), kOk);
    std::vector<std::uint8_t> key(dict_->RecordLength());
    dict_->InitRecord(key.data());
    std::uint8_t city[11] = {4, 'O', 's', 'l', 'o'};
    dict_->SetRecordField(2, key.data(), city);
    std::vector<std::uint8_t> r;
    int retries = 0;
    TskResult rc;
    while ((rc = c->RecordGetForKey(false, 1, 0, key, &r, wait_)) == kFilterTimedOut)
        ++retries;
    ASSERT_EQ(rc, kOk);
    EXPECT_GT(retries, 2); // 50 Oslo records, the first of age 48 among the last
    // Of the two with that key the first in record number order (the index's order then).
    EXPECT_EQ(Expected([](const Person &p) { return p.city == "Oslo" && p.age == 48; }).at(0),
              NameOf(*dict_, r));
    // The cursor stands on it.
    std::vector<std::uint8_t> current;
    ASSERT_EQ(c->RecordGet(LockType::None, &current, wait_), kOk);
    EXPECT_EQ(current, r);

    // None carries the key and passes: not found, after as many tries as it takes.
    city[0] = 5;
    std::memcpy(city + 1, "Troms", 5);
    dict_->SetRecordField(2, key.data(), city);
    while ((rc = c->RecordGetForKey(false, 1, 0, key, &r, wait_)) == kFilterTimedOut) {
    }
    EXPECT_EQ(rc, kRecordNotFound);
    ASSERT_EQ(c->RecordGet(LockType::None, &current, wait_), kOk); // the cursor stayed
    EXPECT_EQ(AgeOf(*dict_, current), 48);
}

TEST_F(ServerFilterTest, ACloneTakesItsSourcesFiltersAndCursorToCursorShowsNoHiddenRecord)
{
    std::uint32_t sourceId = 0, cloneId = 0, plainId = 0;
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "People", "", 1, 1, 1, sourceId), kOk);
    ASSERT_EQ(engine_->TableOpen(owner_, dbId_, "People", "", 1, 1, 1, plainId), kOk);
    Cursor *source = engine_->FindCursor(owner_, sourceId);
    Cursor *plain = engine_->FindCursor(owner_, plainId);
    ASSERT_EQ(source->SetFilter(Expr("City = 'Bergen'"), 0), kOk);
    ASSERT_EQ(source->OverrideFilter(Expr("Age < 20"), 0), kOk);
    ASSERT_EQ(engine_->CursorClone(owner_, sourceId, 0, cloneId), kOk);
    Cursor *clone = engine_->FindCursor(owner_, cloneId);
    const auto young = Expected([](const Person &p) { return p.age < 20; });
    EXPECT_EQ(ReadAll(clone, true), young);
    ASSERT_EQ(clone->RestoreFilter(), kOk); // the clone's own from now on
    EXPECT_EQ(ReadAll(clone, true), Expected([](const Person &p) { return p.city == "Bergen"; }));
    EXPECT_EQ(ReadAll(source, true), young);
    ASSERT_EQ(source->RestoreFilter(), kOk);

    // The unfiltered cursor on a record of Oslo: the filtered one cannot take its place.
    std::vector<std::uint8_t> r;
    ASSERT_EQ(plain->SetToBegin(), kOk);
    ASSERT_EQ(plain->RecordGetNext(LockType::None, &r, wait_), kOk);
    ASSERT_EQ(NameOf(*dict_, r), people_[0].name); // Oslo, age 0
    ASSERT_EQ(source->SetToEnd(), kOk);
    EXPECT_EQ(engine_->CursorSetToCursor(owner_, sourceId, plainId), kRecordNotFound);
    EXPECT_EQ(source->RecordGet(LockType::None, &r, wait_), kNoCurrentRecord);
    // On a record of Bergen under 20 it can.
    ASSERT_EQ(plain->RecordGetNext(LockType::None, &r, wait_), kOk);
    ASSERT_EQ(NameOf(*dict_, r), people_[1].name);
    ASSERT_EQ(engine_->CursorSetToCursor(owner_, sourceId, plainId), kOk);
    ASSERT_EQ(source->RecordGet(LockType::None, &r, wait_), kOk);
    EXPECT_EQ(NameOf(*dict_, r), people_[1].name);
}

// Records of 60 000 characters, and contains tests of a needle of 20 000 that matches every
// place of them but its last character: trying every place costs the two lengths multiplied.
class LongTextFilterTest : public EngineFixture {
protected:
    static constexpr std::size_t kLength = 60000;

    void SetUp() override
    {
        EngineFixture::SetUp();
        texts_ = std::make_unique<TskDataDictionary>(65536);
        texts_->AddField("Id", "", sktInt32, 0, 0, false, nullptr);
        texts_->AddField("Body", "", sktNullString, kLength, 0, false, nullptr);
        auto stream = StreamOf(*texts_);
        ASSERT_EQ(db_->TableBuild("Texts", stream, false, Deadline::Now()), kOk);
        Cursor *c = OpenTexts();
        ASSERT_EQ(db_->TransactionStart(wait_), kOk);
        for (std::int32_t id = 1; id <= kRecords; ++id) {
            // Records 2 and 5 end with the needle's last character.
            std::string body(kLength, 'a');
            if (id == 2 || id == 5)
                body.back() = 'b';
            std::vector<std::uint8_t> r(texts_->RecordLength());
            texts_->InitRecord(r.data());
            texts_->SetRecordField(0, r.data(), &id);
            std::vector<std::uint8_t> text(body.begin(), body.end());
            text.push_back(0);
            texts_->SetRecordField(1, r.data(), text.data());
            ASSERT_EQ(c->RecordInsert(LockType::None, r, Deadline::Now()), kOk);
        }
        ASSERT_EQ(db_->TransactionCommit(), kOk);
    }

    Cursor *OpenTexts()
    {
        std::uint32_t id = 0;
        EXPECT_EQ(engine_->TableOpen(owner_, dbId_, "Texts", "", 0, 1, 1, id), kOk);
        return engine_->FindCursor(owner_, id);
    }

    static std::vector<std::uint8_t> Filter(std::size_t tests)
    {
        return ManyContains(tests, "Body", 2, std::string(kLength / 3 - 1, 'a') + "b");
    }

    // The ids a whole forward read delivers, repeating the reads cut by a time-out (counted in
    // Retries); each read within twice Bound.
    std::vector<std::int32_t> ReadIds(Cursor *c, std::chrono::milliseconds bound, int &retries,
                                      std::chrono::milliseconds request = std::chrono::seconds(60))
    {
        std::vector<std::int32_t> ids;
        c->SetToBegin();
        std::vector<std::uint8_t> r;
        for (int reads = 0; reads < 10000; ++reads) {
            const auto started = std::chrono::steady_clock::now();
            const TskResult rc = c->RecordGetNext(LockType::None, &r, Deadline::In(request));
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * bound * kSanitizerSlowdown);
            if (rc == kFilterTimedOut) {
                ++retries;
                continue;
            }
            if (rc != kOk) {
                EXPECT_EQ(rc, kAtEnd);
                return ids;
            }
            std::int32_t id = 0;
            std::memcpy(&id, r.data() + texts_->FieldOffset(0), 4);
            ids.push_back(id);
        }
        ADD_FAILURE() << "the read never ended";
        return ids;
    }

    static constexpr std::int32_t kRecords = 6;
    std::unique_ptr<TskDataDictionary> texts_;
    const Deadline wait_ = Deadline::In(std::chrono::seconds(20));
};

TEST_F(LongTextFilterTest, ManyContainsTestsOverLongTextsKeepTheFiltersTimeOut)
{
    Cursor *c = OpenTexts();
    const std::vector<std::int32_t> matching{2, 5};
    // Forty tests: each record's test is quick, and the filter's time-out is never reached.
    ASSERT_EQ(c->SetFilter(Filter(40), 1000, true), kOk);
    int retries = 0;
    EXPECT_EQ(ReadIds(c, std::chrono::milliseconds(1000), retries), matching);
    // A hundred tests and a time-out far below what one record's test takes: the tests are
    // stopped within records, which are judged again (and then whole) as the read goes on, and
    // every matching record comes once.
    ASSERT_EQ(c->SetFilter(Filter(100), 5, true), kOk);
    retries = 0;
    EXPECT_EQ(ReadIds(c, std::chrono::milliseconds(1000), retries), matching);
    EXPECT_GT(retries, 0);
    // The count goes on in the same way.
    std::uint32_t n = 0;
    TskResult rc;
    // (Each count is a request of its own, with a deadline of its own.)
    for (int counts = 0; counts < 10000; ++counts)
        if ((rc = c->GetRecordCount(n, Deadline::In(std::chrono::seconds(60)), true)) !=
            kFilterTimedOut)
            break;
    ASSERT_EQ(rc, kOk);
    EXPECT_EQ(n, matching.size());
    // With no time-out of the filter's own, the request's deadline stops the test within a
    // record just as well.
    ASSERT_EQ(c->SetFilter(Filter(100), 0, true), kOk);
    std::vector<std::uint8_t> r;
    c->SetToBegin();
    const auto started = std::chrono::steady_clock::now();
    rc = c->RecordGetNext(LockType::None, &r, Deadline::In(std::chrono::milliseconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(500 * kSanitizerSlowdown));
    EXPECT_EQ(rc, kFilterTimedOut);
}

} // namespace
