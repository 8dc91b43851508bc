// Reading and appending records in batches through TskTable on a real server: a pass over the
// records sees what browsing sees (through indexes, ranges and filters, BLOBs included) and
// leaves the table where browsing would; appended batches are stored as a post stores records,
// and a refused record is named, with nothing of the transaction left behind.
#include "client_tree.h"
#include "e2e_support.h"

#include "error_code_of.h"
#include "skdbdset.h"
#include "skerry_units.h"

namespace {

using namespace e2e;

constexpr TskResult kKeyViolation = 9729; // "Key violation."

std::unique_ptr<TskDataDictionary> NotesDictionary()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    d->AddFile("BLOB File", "BLB", 4096, skftBLOB);
    d->AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    d->AddField("Name", "", sktShortString, 20, 0, false, nullptr);
    d->AddField("Amount", "", sktDouble, 0, 0, false, nullptr);
    d->AddField("Body", "", sktBLOBMemo, 0, 0, false, nullptr);
    d->AddIndex("ByName", "", 0, 1, std::vector<std::int32_t>{1}, {}, false, true, false);
    return d;
}

class DatasetBatch : public TwoClients {
protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        auto dict = NotesDictionary();
        ASSERT_EQ(
            mine->Remote().TableBuild(mine->database->DatabaseID(), true, "Notes", false, *dict),
            0);
    }

    // Appends Count records named N00000 ... in batches, in one transaction.
    void AppendNotes(TskTable *t, int count, int first = 0)
    {
        mine->database->StartTransaction();
        t->BeginBatchAppend();
        for (int i = first; i < first + count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "N%05d", i);
            t->FieldByName("Name")->SetAsString(name);
            t->FieldByName("Amount")->SetAsFloat(i / 4.0);
            if (i % 100 == 0)
                t->FieldByName("Body")->SetAsString(std::string(70000 + i, 'b'));
            if (t->PostToBatch())
                t->FlushBatch();
        }
        t->EndBatchAppend(true);
        mine->database->Commit();
    }

    // Name and amount of every record from the first, as browsing sees them.
    static std::vector<std::string> Browse(TskTable *t)
    {
        std::vector<std::string> rows;
        for (t->First(); !t->Eof(); t->Next())
            rows.push_back(t->FieldByName("Name")->AsString() + "/" +
                           t->FieldByName("Amount")->AsString());
        return rows;
    }
    static std::vector<std::string> Scan(TskTable *t)
    {
        std::vector<std::string> rows;
        t->BeginScan();
        while (t->ScanNext())
            rows.push_back(t->FieldByName("Name")->AsString() + "/" +
                           t->FieldByName("Amount")->AsString());
        t->EndScan();
        return rows;
    }
};

TEST_F(DatasetBatch, AppendedBatchesAreStoredAsPostsStoreThem)
{
    TskTable *t = OpenTable(*mine, "Notes");
    AppendNotes(t, 2500);
    EXPECT_EQ(t->State(), dsBrowse);
    TskTable *other = OpenTable(*theirs, "Notes");
    EXPECT_EQ(other->RecordCount(), 2500);
    other->SetIndexName("ByName");
    std::vector<std::string> rows = Browse(other);
    ASSERT_EQ(rows.size(), 2500u);
    EXPECT_EQ(rows[0], "N00000/0");
    EXPECT_EQ(rows[2499], "N02499/624.75");
    // Numbered by the server as single posts are, BLOBs stored with their records.
    ASSERT_TRUE(other->Locate("Name", Variant("N00300"), 0));
    EXPECT_EQ(other->FieldByName("Id")->AsInteger(), 301);
    EXPECT_EQ(other->FieldByName("Body")->AsString(), std::string(70300, 'b'));
    ASSERT_TRUE(other->Locate("Name", Variant("N00301"), 0));
    EXPECT_TRUE(other->FieldByName("Body")->IsNull());
}

TEST_F(DatasetBatch, ARefusedRecordIsNamedAndTheRollbackLeavesNothing)
{
    TskTable *t = OpenTable(*mine, "Notes");
    AppendNotes(t, 3);
    mine->database->StartTransaction();
    t->BeginBatchAppend();
    for (const char *name : {"A1", "A2", "N00001", "A3"}) {
        t->FieldByName("Name")->SetAsString(name);
        t->PostToBatch();
    }
    EXPECT_EQ(t->BatchCount(), 4);
    EXPECT_EQ(quvaro_test::CodeOf([&] { t->FlushBatch(); }), kKeyViolation);
    EXPECT_EQ(t->FailedBatchRecord(), 2);
    t->EndBatchAppend(false);
    mine->database->Rollback();
    TskTable *other = OpenTable(*theirs, "Notes");
    EXPECT_EQ(Browse(other), (std::vector<std::string>{"N00000/0", "N00001/0.25", "N00002/0.5"}));
}

TEST_F(DatasetBatch, ABatchSentAheadIsAnsweredInItsTurn)
{
    TskTable *t = OpenTable(*mine, "Notes");
    AppendNotes(t, 3);
    TskTable *same = OpenTable(*mine, "Notes"); // the same login
    auto post = [&](std::initializer_list<const char *> names) {
        for (const char *name : names) {
            t->FieldByName("Name")->SetAsString(name);
            t->PostToBatch();
        }
    };

    // Stored: each send answers for the batch sent before it.
    mine->database->StartTransaction();
    t->BeginBatchAppend();
    post({"A1", "A2"});
    EXPECT_EQ(t->SendBatch(), 0u);
    post({"A3"});
    EXPECT_EQ(t->SendBatch(), 2u);
    // Another request of the login meanwhile is answered after the batch, and the batch's
    // answer is kept for it.
    EXPECT_EQ(same->RecordCount(), 6);
    post({"A4"});
    EXPECT_EQ(t->SendBatch(), 1u);
    t->EndBatchAppend(true);
    mine->database->Commit();
    EXPECT_EQ(OpenTable(*theirs, "Notes")->RecordCount(), 7);

    // Refused: named by the send after it, counted in the batch that was refused; the
    // records sent after it count after it.
    mine->database->StartTransaction();
    t->BeginBatchAppend();
    post({"B1", "N00001", "B2"});
    EXPECT_EQ(t->SendBatch(), 0u);
    EXPECT_EQ(same->RecordCount(), 9);
    post({"B3"});
    EXPECT_EQ(quvaro_test::CodeOf([&] { t->SendBatch(); }), kKeyViolation);
    EXPECT_EQ(t->FailedBatchRecord(), 1);
    t->EndBatchAppend(false);
    mine->database->Rollback();

    // A refusal in the last batch, flushed after one sent ahead was stored.
    mine->database->StartTransaction();
    t->BeginBatchAppend();
    post({"C1", "C2"});
    t->SendBatch();
    post({"C3", "A2"});
    EXPECT_EQ(quvaro_test::CodeOf([&] { t->FlushBatch(); }), kKeyViolation);
    EXPECT_EQ(t->FailedBatchRecord(), 3);
    // Ended with a batch on its way: its answer goes, and the login goes on as before.
    post({"D1"});
    t->SendBatch();
    t->EndBatchAppend(false);
    mine->database->Rollback();
    EXPECT_EQ(same->RecordCount(), 7);
    EXPECT_EQ(OpenTable(*theirs, "Notes")->RecordCount(), 7);

    // Closed with a batch on its way: the batch's answer is dropped, and the login goes on.
    mine->database->StartTransaction();
    t->BeginBatchAppend();
    post({"E1"});
    t->SendBatch();
    t->Close();
    EXPECT_EQ(same->RecordCount(), 8);
    mine->database->Rollback();
    EXPECT_EQ(same->RecordCount(), 7);
}

TEST_F(DatasetBatch, EndingWithoutSendingDropsTheQueuedRecords)
{
    TskTable *t = OpenTable(*mine, "Notes");
    t->BeginBatchAppend();
    t->FieldByName("Name")->SetAsString("never");
    EXPECT_FALSE(t->PostToBatch());
    t->FieldByName("Name")->SetAsString("begun");
    t->EndBatchAppend(false);
    EXPECT_EQ(t->State(), dsBrowse);
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_EQ(server->Engine().OpenCursorCount(), 1u);
    // Outside a batch append the calls are refused.
    EXPECT_THROW(t->PostToBatch(), EDatabaseError);
    EXPECT_THROW(t->FlushBatch(), EDatabaseError);
}

TEST_F(DatasetBatch, ARequiredFieldIsCheckedAsAPostChecksIt)
{
    TskTable *t = OpenTable(*mine, "Notes");
    t->FieldByName("Name")->SetRequired(true);
    t->BeginBatchAppend();
    EXPECT_THROW(t->PostToBatch(), EDatabaseError);
    EXPECT_EQ(t->BatchCount(), 0);
    t->EndBatchAppend(false);
}

TEST_F(DatasetBatch, APassSeesWhatBrowsingSeesAndEndsOnTheFirstRecord)
{
    TskTable *t = OpenTable(*mine, "Notes");
    AppendNotes(t, 3000);
    struct Case {
        const char *what;
        std::function<void(TskTable *)> set;
    };
    const Case cases[] = {
        {"record order", [](TskTable *) {}},
        {"an index", [](TskTable *x) { x->SetIndexName("ByName"); }},
        {"a range",
         [](TskTable *x) {
             x->SetIndexName("ByName");
             x->SetRangeStart();
             x->FieldByName("Name")->SetAsString("N01000");
             x->SetRangeEnd();
             x->FieldByName("Name")->SetAsString("N01999");
             x->ApplyRange();
         }},
        {"a server filter",
         [](TskTable *x) {
             x->SetFilter("Amount > 700");
             x->SetFiltered(true);
         }},
        {"a filter of the client's",
         [](TskTable *x) {
             x->SetOnFilterRecord([](TDataSet *d, bool &accept) {
                 accept = d->FieldByName("Name")->AsString().back() == '7';
             });
             x->SetFiltered(true);
         }},
    };
    for (const Case &c : cases) {
        TskTable *x = OpenTable(*theirs, "Notes");
        c.set(x);
        const std::vector<std::string> browsed = Browse(x);
        const std::vector<std::string> scanned = Scan(x);
        EXPECT_FALSE(browsed.empty()) << c.what;
        EXPECT_EQ(scanned, browsed) << c.what;
        EXPECT_FALSE(x->ControlsDisabled()) << c.what;
        x->Next();
        x->First();
        EXPECT_EQ(x->FieldByName("Name")->AsString() + "/" + x->FieldByName("Amount")->AsString(),
                  browsed.front())
            << c.what;
    }
}

TEST_F(DatasetBatch, APassReadsTheBlobsOfEachRecord)
{
    TskTable *t = OpenTable(*mine, "Notes");
    AppendNotes(t, 250);
    std::vector<std::size_t> lengths;
    t->BeginScan();
    while (t->ScanNext())
        lengths.push_back(t->FieldByName("Body")->AsString().size());
    t->EndScan();
    ASSERT_EQ(lengths.size(), 250u);
    EXPECT_EQ(lengths[0], 70000u);
    EXPECT_EQ(lengths[1], 0u);
    EXPECT_EQ(lengths[200], 70200u);
}

TEST_F(DatasetBatch, APassOverAnEmptyTableFindsNothingAndTheDataLinksHearNothing)
{
    TskTable *t = OpenTable(*mine, "Notes");
    t->BeginScan();
    EXPECT_FALSE(t->ScanNext());
    t->EndScan();

    AppendNotes(t, 10);
    int events = 0;
    class Counter : public TDataLink {
    public:
        explicit Counter(int &events) : events_(events) {}

    protected:
        void DataSetChanged() override { ++events_; }
        void DataSetScrolled(std::int32_t) override { ++events_; }
        void RecordChanged(TField *) override { ++events_; }

    private:
        int &events_;
    } link(events);
    TDataSource *source = new TDataSource(nullptr);
    TComponentPtr<TDataSource> owned(source);
    source->SetDataSet(t);
    link.SetDataSource(source);
    t->BeginScan();
    const int before = events;
    int seen = 0;
    while (t->ScanNext())
        ++seen;
    EXPECT_EQ(events, before);
    t->EndScan();
    EXPECT_EQ(seen, 10);
    EXPECT_GT(events, before);
    link.SetDataSource(nullptr);
}

} // namespace
