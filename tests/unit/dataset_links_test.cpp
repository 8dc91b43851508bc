// What data sources and data links hear of a dataset, suspended controls, the master/detail link,
// and record filters with the Find operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/helpers/memory_dataset.h"

namespace {

using Trace = std::vector<std::string>;

// Builds an open dataset with an integer Id and a ten-character Name, adds rows with Ids 1 to
// count and names "p1", "p2" and so on, then returns to the first record.
MemoryDataSet *People(TComponent *owner, int count)
{
    auto *ds = new MemoryDataSet(owner);
    ds->FieldDefs().Add("Id", ftInteger);
    ds->FieldDefs().Add("Name", ftString, 10);
    ds->Open();
    for (int i = 1; i <= count; ++i)
        ds->AddRow({i, "p" + std::to_string(i)});
    ds->First();
    return ds;
}

// Any state but the four named ones comes out as "other", so a trace never carries the filter
// state by name.
const char *StateName(TDataSetState state)
{
    switch (state) {
    case dsInactive:
        return "inactive";
    case dsBrowse:
        return "browse";
    case dsEdit:
        return "edit";
    case dsInsert:
        return "insert";
    default:
        return "other";
    }
}

class Links : public ::testing::Test {
protected:
    // The handlers are hooked and the link is attached before the source gets its dataset, so the
    // first assignment is what both traces hear: "browse" at the source and "active" at the link.
    void SetUp() override
    {
        ds = People(owner.get(), 5);
        source = new TDataSource(owner.get());
        source->OnStateChange = [this](TDataSource *s) {
            sourceTrace.push_back(StateName(s->State()));
        };
        source->OnDataChange = [this](TDataSource *, TField *field) {
            // A null field stands for a change of the whole record; a change of one field is
            // traced with its name, as in "data Name".
            sourceTrace.push_back(field ? "data " + field->FieldName() : "data");
        };
        // A window of two records, which the scrolling checks below depend on.
        link.SetBufferCount(2);
        link.SetDataSource(source);
        source->SetDataSet(ds);
    }

    TComponentPtr<TComponent> owner{new TComponent(nullptr)};
    MemoryDataSet *ds = nullptr;
    TDataSource *source = nullptr;
    RecordingLink link;
    Trace sourceTrace;
};

TEST_F(Links, ALinkHearsActivationScrollingEditingAndClosing)
{
    EXPECT_TRUE(link.Active());
    EXPECT_EQ(link.events, (Trace{"active"}));
    EXPECT_EQ(sourceTrace, (Trace{"browse"}));
    link.events.clear();
    sourceTrace.clear();

    ds->Next(); // inside the window of two
    ds->Next(); // the window moves down one record
    // Every Next is checked first; the number is how far the window itself moved: 0 for record 1
    // to 2, both already shown, and 1 for record 2 to 3, which pushes the window down to records 2
    // and 3 and keeps the active row at the bottom.
    EXPECT_EQ(link.events, (Trace{"check", "scrolled 0", "check", "scrolled 1"}));
    EXPECT_EQ(link.ActiveRecord(), 1);
    EXPECT_EQ(link.RecordCount(), 2);
    link.events.clear();

    ds->Edit();
    ds->FieldByName("Name")->SetAsString("x");
    ds->Post();
    // The link is asked to write its values ("update") while still editing; only after that does
    // it hear the state drop back and the record change.
    EXPECT_EQ(link.events, (Trace{"check", "editing", "record", "record Name", "update", "check",
                                  "not editing", "changed"}));
    // Whole-record "data" notices come in between the state changes, and the field assignment is
    // heard as "data Name".
    EXPECT_EQ(sourceTrace, (Trace{"data", "data", "edit", "data", "data Name", "browse", "data"}));
    link.events.clear();

    ds->Close();
    EXPECT_EQ(link.events, (Trace{"inactive"}));
    EXPECT_FALSE(link.Active());
    EXPECT_EQ(source->State(), dsInactive);
}

TEST_F(Links, TheLinkWindowShowsTheBufferedRecords)
{
    // The grid reads each row by making it active for a moment.
    ds->Next();
    ds->Next(); // records 2 and 3 in the window, 3 active
    std::vector<int> rows;
    std::int32_t active = link.ActiveRecord();
    for (std::int32_t row = 0; row < link.RecordCount(); ++row) {
        // Making a row active repositions the dataset's fields on that buffered record, so the Id
        // read next belongs to that row.
        link.SetActiveRecord(row);
        rows.push_back(ds->FieldByName("Id")->AsInteger());
    }
    // Restoring the remembered row matters: without it the fields would stay on the last row read
    // rather than the cursor record.
    link.SetActiveRecord(active);
    EXPECT_EQ(rows, (std::vector<int>{2, 3}));
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 3);
}

TEST_F(Links, ADisabledSourceSwitchesItsLinksOff)
{
    link.events.clear();
    // Disabling the source deactivates its links straight away, and the Next below reaches no link
    // at all.
    source->SetEnabled(false);
    EXPECT_FALSE(link.Active());
    ds->Next(); // unheard
    source->SetEnabled(true);
    EXPECT_EQ(link.events, (Trace{"inactive", "active"}));
}

TEST_F(Links, SuspendedControlsHearOneChangeWhenResumed)
{
    link.events.clear();
    ds->DisableControls();
    // Suspension nests, so two disables need two enables before anything is announced.
    ds->DisableControls();
    EXPECT_TRUE(ds->ControlsDisabled());
    ds->Next();
    ds->Edit();
    ds->FieldByName("Name")->SetAsString("y");
    ds->Post();
    ds->Last();
    ds->EnableControls();
    EXPECT_TRUE(link.events.empty()); // still suspended once
    ds->EnableControls();
    EXPECT_FALSE(ds->ControlsDisabled());
    // The scroll, the edit and the jump to the last record all fold into one "changed".
    EXPECT_EQ(link.events, (Trace{"changed"}));

    // A state left different is announced first.
    link.events.clear();
    ds->DisableControls();
    ds->Edit();
    ds->EnableControls();
    EXPECT_EQ(link.events, (Trace{"editing", "changed"}));
    // Cancel returns the dataset to browse, so the next part starts from browsing.
    ds->Cancel();

    // Closing while suspended reaches the links at once; reopening waits for the resume.
    link.events.clear();
    ds->DisableControls();
    ds->Close();
    EXPECT_EQ(link.events, (Trace{"inactive"}));
    ds->Open();
    // The single event is the "inactive" from the close; the open stays silent until the resume.
    EXPECT_EQ(link.events.size(), 1u);
    ds->EnableControls();
    EXPECT_EQ(link.events, (Trace{"inactive", "active", "changed"}));
}

// A detail dataset whose master is reached through its master link.
class DetailDataSet : public MemoryDataSet {
public:
    explicit DetailDataSet(TComponent *owner) : MemoryDataSet(owner) {}
    TMasterDataLink masterLink{this};
    // The dataset's own data source is whatever its master link is attached to, which is how the
    // link checks below walk from a detail up to its master.
    TDataSource *GetDataSource() const override { return masterLink.DataSource(); }
};

TEST_F(Links, TheMasterLinkFiresOnMasterScrollAndLinkFieldChanges)
{
    auto *detail = new DetailDataSet(owner.get());
    detail->FieldDefs().Add("CustId", ftInteger);
    detail->FieldDefs().Add("Item", ftString, 10);
    detail->Open();
    detail->AddRow({1, "tea"});
    // The link field is named before the link is attached, so the Id field is resolved and the
    // first change is heard on attach.
    detail->masterLink.SetFieldNames("Id");
    Trace heard;
    detail->masterLink.OnMasterChange = [&](TMasterDataLink *l) {
        heard.push_back("change " + l->Fields()[0]->AsString());
    };
    detail->masterLink.OnMasterDisable = [&](TMasterDataLink *) { heard.push_back("disable"); };
    detail->masterLink.SetDataSource(source);
    EXPECT_EQ(heard, (Trace{"change 1"}));
    ASSERT_EQ(detail->masterLink.Fields().size(), 1u);
    EXPECT_EQ(detail->masterLink.Fields()[0], ds->FieldByName("Id"));

    // Expected walk: Next gives 2, MoveBy(2) gives 4, Edit repeats 4, setting Name adds nothing,
    // setting Id gives 40, Cancel restores 4, and Close disables the link.
    ds->Next();
    ds->MoveBy(2);
    ds->Edit();
    ds->FieldByName("Name")->SetAsString("other"); // not a link field
    ds->FieldByName("Id")->SetAsInteger(40);
    ds->Cancel();
    ds->Close();
    // Editing the master tells the detail again (the whole record may change); a change of a
    // field outside the link does not.
    EXPECT_EQ(heard, (Trace{"change 1", "change 2", "change 4", "change 4", "change 40", "change 4",
                            "disable"}));
    // Once the master closes, the link no longer holds any master fields.
    EXPECT_TRUE(detail->masterLink.Fields().empty());

    // A detail edit left pending is posted before the master moves on.
    ds->Open();
    detail->Edit();
    detail->FieldByName("Item")->SetAsString("coffee");
    // Moving the master posts the detail's pending edit, so the detail is browsing again and keeps
    // the new value.
    ds->Next();
    EXPECT_EQ(detail->State(), dsBrowse);
    EXPECT_EQ(detail->FieldByName("Item")->AsString(), "coffee");
    detail->masterLink.SetDataSource(nullptr);
}

TEST_F(Links, CircularLinksAreRefused)
{
    auto *detail = new DetailDataSet(owner.get());
    detail->FieldDefs().Add("CustId", ftInteger);
    detail->masterLink.SetDataSource(source); // source feeds detail
    try {
        // The source already feeds the detail's master link, so showing the detail through it
        // would make the detail its own master.
        source->SetDataSet(detail);
        ADD_FAILURE() << "a source made to feed its own detail";
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(e.Message(), "Circular datalinks are not allowed");
    }
    // The refused assignment leaves the source on its old dataset.
    EXPECT_EQ(source->DataSet(), ds);
    auto *detailSource = new TDataSource(owner.get());
    detailSource->SetDataSet(detail);
    // The chain runs from detailSource to detail, and from detail's master link back to ds through
    // source.
    EXPECT_TRUE(ds->IsLinkedTo(detailSource)); // its detail leads back to it
    // Source shows ds, which has no data source of its own, so the chain never reaches detail.
    EXPECT_FALSE(detail->IsLinkedTo(source));
    EXPECT_TRUE(detail->IsLinkedTo(detailSource)); // its own source
    EXPECT_TRUE(source->IsLinkedTo(detail));
    detail->masterLink.SetDataSource(nullptr);
}

class Filters : public ::testing::Test {
protected:
    void SetUp() override
    {
        ds = People(owner.get(), 6);
        // The handler records the state it is called in and accepts only even Ids.
        ds->SetOnFilterRecord([this](TDataSet *d, bool &accept) {
            states.push_back(d->State());
            accept = d->FieldByName("Id")->AsInteger() % 2 == 0;
        });
    }
    // Walks from the first record to the end, so afterwards the cursor is at the end.
    std::vector<int> Ids()
    {
        std::vector<int> ids;
        ds->First();
        while (!ds->Eof()) {
            ids.push_back(ds->FieldByName("Id")->AsInteger());
            ds->Next();
        }
        return ids;
    }

    TComponentPtr<TComponent> owner{new TComponent(nullptr)};
    MemoryDataSet *ds = nullptr;
    std::vector<TDataSetState> states;
};

TEST_F(Filters, OnFilterRecordDecidesInTheFilterStateWhileFiltered)
{
    EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(states.empty()); // not filtered: the handler is not asked
    ds->SetFiltered(true);
    EXPECT_EQ(Ids(), (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(ds->RecordCount(), 3);
    ASSERT_FALSE(states.empty());
    // Each decision is made in the filter state, yet the dataset is back to browsing once the walk
    // is done.
    for (TDataSetState s : states)
        EXPECT_EQ(s, dsFilter);
    EXPECT_EQ(ds->State(), dsBrowse);
    ds->SetFiltered(false);
    EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Filters, FindOperationsApplyTheFilterForTheSearchAlone)
{
    ds->MoveBy(2); // record 3
    // From record 3, FindNext applies the filter for this search only and lands on 4 even though
    // the dataset is not filtered.
    EXPECT_TRUE(ds->FindNext());
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 4);
    EXPECT_TRUE(ds->FindFirst());
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 2);
    EXPECT_TRUE(ds->Found());
    EXPECT_TRUE(ds->FindLast());
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 6);
    EXPECT_FALSE(ds->FindNext());
    EXPECT_FALSE(ds->Found());
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 6); // a failed search does not move
    EXPECT_TRUE(ds->FindPrior());
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 4);
    EXPECT_FALSE(ds->Filtered());
    ds->Next();
    // The filter was applied only for the searches, so Next from 4 reaches 5.
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 5); // unfiltered again
}

TEST_F(Filters, AFailingFilterHandlerLeavesTheDatasetBrowsing)
{
    ds->SetOnFilterRecord([](TDataSet *, bool &) { throw EDatabaseError("filter failed"); });
    // A throwing handler makes the switch fail, and the dataset is left in browse rather than in
    // the filter state.
    EXPECT_THROW(ds->SetFiltered(true), EDatabaseError);
    EXPECT_EQ(ds->State(), dsBrowse);
    ds->SetFiltered(false);
    // With the filter switched back off, all six records are reachable again.
    EXPECT_EQ(Ids().size(), 6u);
}

} // namespace
