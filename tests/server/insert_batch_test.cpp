// Record insert batches: one write for the whole batch (inside the client's transaction when it
// runs one), each record with its own result, in tables with BLOB fields and without,
// auto-increment numbers that stay unique (and go back when the last records are refused), and
// BLOBs made by the inserting cursor posted with their records.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "dispatch_test_support.h"
#include "record_fields.h"
#include "store/blobs.h"

namespace sk2test {
namespace {

class InsertBatchTest : public DispatchFixture {
protected:
    using Client = TableClient;

    Client Connect(std::uint32_t clientId, bool build, std::uint8_t openMode = 1)
    {
        return ConnectToTable(*dispatcher_, clientId, "People", build ? people_.get() : nullptr,
                              1, openMode);
    }

    // The batch's answer: its code and one result per record.
    std::vector<TskResult> Batch(Client &c, const std::vector<Bytes> &records,
                                 TskResult *error = nullptr)
    {
        Bytes all;
        for (const Bytes &r : records)
            all.insert(all.end(), r.begin(), r.end());
        Answer a = c.calls->Raw(
            sknmRecordInsertBatch,
            BodyOf(TskRecordInsertBatchRequest{c.table.cursor, c.table.RecordLength(),
                                               static_cast<std::uint32_t>(records.size()), all}));
        if (error)
            *error = a.error;
        std::vector<TskResult> results;
        for (std::size_t at = 0; at + 4 <= a.body.size(); at += 4)
            results.push_back(static_cast<TskResult>(U32At(a.body, at)));
        return results;
    }

    std::vector<Bytes> People(int count, const std::string &prefix)
    {
        std::vector<Bytes> records;
        for (int i = 0; i < count; ++i)
            records.push_back(
                Person(*people_, 0, prefix + std::to_string(i), "x", static_cast<std::int16_t>(i)));
        return records;
    }

    // The Ids of every record, in record order.
    std::vector<std::uint32_t> Ids(Client &c)
    {
        std::vector<std::uint32_t> ids;
        EXPECT_EQ(c.calls->Simple(sknmCursorSetToBegin, c.table.cursor), 0);
        Bytes r;
        while (c.calls->Read(sknmRecordGetNext, c.table, r) == 0)
            ids.push_back(IdOf(*people_, r));
        return ids;
    }
};

TEST_F(InsertBatchTest, EachRecordHasItsResultAloneOrInAGroup)
{
    Client a = Connect(1, true);
    ASSERT_EQ(a.calls->Insert(a.table, Person(*people_, 7, "seven", "x", 7)), 0);
    // 120 records, with a duplicate Id here and there: those fail alone; the rest go in.
    std::vector<Bytes> records = People(120, "p");
    const std::set<std::size_t> duplicates = {10, 75, 110};
    for (std::size_t i : duplicates)
        records[i] = Person(*people_, 7, "dup" + std::to_string(i), "x", 0);
    TskResult error = -1;
    std::vector<TskResult> results = Batch(a, records, &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(results.size(), 120u);
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], duplicates.count(i) ? kKeyViolation : kOk) << i;

    // Every record in once, with an Id of its own; the cursor on the last one inserted.
    std::vector<std::uint32_t> ids = Ids(a);
    EXPECT_EQ(ids.size(), 118u);
    EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), ids.size());
    Bytes last;
    ASSERT_EQ(a.calls->Simple(sknmCursorSetToEnd, a.table.cursor), 0);
    ASSERT_EQ(a.calls->Read(sknmRecordGetPrior, a.table, last), 0);
    std::vector<TskResult> more = Batch(a, People(1, "after"));
    ASSERT_EQ(more, std::vector<TskResult>{kOk});
    Bytes current;
    ASSERT_EQ(a.calls->Read(sknmRecordGet, a.table, current), 0);
    EXPECT_EQ(NameOf(*people_, current), "after0");
    EXPECT_GT(IdOf(*people_, current), IdOf(*people_, last));
    ExpectIntact();
}

// A table without BLOB fields, with two indexes besides its Ids (one of them unique), as an
// import fills it: inside the client's transaction (kept or rolled back) or in one of its own,
// each record refused for a key taken is refused alone and the others go in, and the numbers of
// the last records refused go back, so that the next record takes the first of them.
TEST_F(InsertBatchTest, IntoAnIndexedTableEachRefusedRecordIsRefusedAlone)
{
    TskDataDictionary plain(4096);
    plain.AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    plain.AddField("Name", "", sktShortString, 12, 0, false, nullptr);
    plain.AddField("Code", "", sktInt32, 0, 0, false, nullptr);
    plain.AddIndex("ById", "", 0, 1, std::vector<std::int32_t>{0}, {}, false, true, false);
    plain.AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, true, true, true);
    plain.AddIndex("ByCode", "", 0, 1, std::vector<std::int32_t>{2}, {}, false, false, false);
    Client a(ConnectToTable(*dispatcher_, 1, "Plain", &plain, 1));
    Client b(ConnectToTable(*dispatcher_, 2, "Plain", nullptr, 1));
    auto record = [&](std::int32_t code) {
        Bytes r(plain.RecordLength());
        plain.InitRecord(r.data());
        quvaro_test::SetShortString(plain, r, 1, "n" + std::to_string(code % 7));
        plain.SetRecordField(2, r.data(), &code);
        return r;
    };
    auto ids = [&] {
        std::vector<std::uint32_t> all;
        EXPECT_EQ(b.calls->Simple(sknmCursorSetToBegin, b.table.cursor), 0);
        Bytes r;
        while (b.calls->Read(sknmRecordGetNext, b.table, r) == 0)
            all.push_back(IdOf(plain, r));
        return all;
    };
    ASSERT_EQ(a.calls->Insert(a.table, record(-1)), 0);

    struct Case {
        const char *name;
        bool transaction, commit;
    };
    const Case cases[] = {
        {"in a transaction rolled back", true, false},
        {"in a transaction kept", true, true},
        {"alone", false, true},
    };
    std::int32_t code = 0;
    std::uint32_t kept = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // 120 new codes; the first, one in the middle and the last two taken already.
        std::vector<Bytes> records;
        for (int i = 0; i < 120; ++i)
            records.push_back(record(code + i));
        const std::set<std::size_t> taken = {0, 60, 118, 119};
        for (std::size_t i : taken)
            records[i] = record(-1);
        if (k.transaction) {
            ASSERT_EQ(a.calls->Transaction(a.db, true), 0);
        }
        std::vector<TskResult> results = Batch(a, records);
        ASSERT_EQ(results.size(), 120u);
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i], taken.count(i) ? kKeyViolation : kOk) << i;
        if (k.transaction) {
            ASSERT_EQ(a.calls->Transaction(a.db, false, k.commit), 0);
        }
        if (k.commit) {
            kept += 116;
            code += 120;
        }
        std::vector<std::uint32_t> now = ids();
        ASSERT_EQ(now.size(), kept);
        EXPECT_EQ(std::set<std::uint32_t>(now.begin(), now.end()).size(), now.size());
        // The next record, inserted alone, takes the number after the highest one kept.
        const std::uint32_t highest = *std::max_element(now.begin(), now.end());
        EXPECT_EQ(a.calls->Insert(a.table, record(-1)), kKeyViolation);
        ASSERT_EQ(a.calls->Insert(a.table, record(100000 + code)), 0);
        ++kept;
        now = ids();
        EXPECT_EQ(*std::max_element(now.begin(), now.end()), highest + 1);
    }
    ExpectIntact();
}

TEST_F(InsertBatchTest, InsideATransactionTheBatchGoesWithIt)
{
    Client a = Connect(1, true);
    Client b = Connect(2, false);
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        ASSERT_EQ(a.calls->Transaction(a.db, true), 0);
        EXPECT_EQ(Batch(a, People(60, commit ? "c" : "r")), std::vector<TskResult>(60, kOk));
        EXPECT_EQ(b.calls->Count(b.table), 0u); // nothing shows before the commit
        ASSERT_EQ(a.calls->Transaction(a.db, false, commit), 0);
        EXPECT_EQ(b.calls->Count(b.table), commit ? 60u : 0u);
    }
    // Numbers handed out inside the rolled-back transaction went back with it.
    std::vector<std::uint32_t> ids = Ids(b);
    ASSERT_EQ(ids.size(), 60u);
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids.back(), 60u);
}

TEST_F(InsertBatchTest, ABatchPostsTheBlobsItsCursorMade)
{
    Client a = Connect(1, true);
    Client b = Connect(2, false);
    Answer made = a.calls->Raw(sknmBlobCreate, BodyOf(TskCursorRequest{a.table.cursor}));
    ASSERT_EQ(made.error, 0);
    const TskBlobNumber number{{U32At(made.body, 0), U32At(made.body, 4)}};
    const Bytes text = {'n', 'o', 't', 'e'};
    ASSERT_EQ(a.calls
                  ->Raw(sknmBlobWrite,
                        BodyOf(TskBlobWriteRequest{a.table.cursor, number, 0, TskByteView(text)}))
                  .error,
              0);
    std::vector<Bytes> records = People(3, "b");
    people_->SetRecordField(5, records[1].data(), made.body.data());
    records[2] = records[1]; // the same BLOB again: refused for that record alone
    people_->SetRecordField(0, records[2].data(), nullptr);
    EXPECT_EQ(Batch(a, records), (std::vector<TskResult>{kOk, kOk, kInvalidBlobHandle}));

    Bytes r;
    ASSERT_EQ(b.calls->Simple(sknmCursorSetToEnd, b.table.cursor), 0);
    ASSERT_EQ(b.calls->Read(sknmRecordGetPrior, b.table, r), 0);
    EXPECT_EQ(NameOf(*people_, r), "b1"); // the record holding the BLOB, the last one in
    Answer read =
        b.calls->Raw(sknmBlobRead, BodyOf(TskBlobReadRequest{b.table.cursor, number, 0, 10}));
    ASSERT_EQ(read.error, 0);
    EXPECT_EQ(Bytes(read.body.begin() + 4, read.body.end()), text);
    ExpectIntact();
}

TEST_F(InsertBatchTest, AWholeBatchRefusedGivesEveryRecordTheCode)
{
    Client a = Connect(1, true);
    Client r = Connect(2, false, 0);
    TskResult error = -1;
    EXPECT_EQ(Batch(r, People(51, "ro"), &error), std::vector<TskResult>(51, kReadOnly));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(a.calls->Count(a.table), 0u);
    // Records of another length are refused before anything is written.
    Answer wrong = a.calls->Raw(
        sknmRecordInsertBatch,
        BodyOf(TskRecordInsertBatchRequest{a.table.cursor, a.table.RecordLength() + 1, 1,
                                           Bytes(a.table.RecordLength() + 1, 0)}));
    EXPECT_EQ(wrong.error, kInvalidParameter);
    EXPECT_EQ(a.calls->Count(a.table), 0u);
}

} // namespace
} // namespace sk2test
