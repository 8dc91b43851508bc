// The dataset framework's opening and closing, the record-buffer window, scrolling, bookmarks and
// the generic Locate and Lookup, driven through a dataset over an array of records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/helpers/memory_dataset.h"

namespace {

using Trace = std::vector<std::string>;

class Navigation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ds = new MemoryDataSet(owner.get());
        ds->SetName("People");
        ds->FieldDefs().Add("Id", ftInteger);
        ds->FieldDefs().Add("Name", ftString, 10);
        source = new TDataSource(owner.get());
        source->SetDataSet(ds);
        link.SetBufferCount(3); // a window of three records, as a small grid would show
        link.SetDataSource(source);
    }
    void Fill(int count)
    {
        ds->Open();
        for (int i = 1; i <= count; ++i)
            ds->AddRow({i, std::string(1, static_cast<char>('a' + i - 1)) + "x"});
        ds->First();
    }
    int Id() { return ds->FieldByName("Id")->AsInteger(); }
    void Record(Trace &trace)
    {
        auto add = [&trace](const char *name) {
            return [&trace, name](TDataSet *) { trace.push_back(name); };
        };
        ds->BeforeOpen = add("BeforeOpen");
        ds->AfterOpen = add("AfterOpen");
        ds->BeforeClose = add("BeforeClose");
        ds->AfterClose = add("AfterClose");
        ds->BeforeScroll = add("BeforeScroll");
        ds->AfterScroll = add("AfterScroll");
    }

    TComponentPtr<TComponent> owner{new TComponent(nullptr)};
    MemoryDataSet *ds = nullptr;
    TDataSource *source = nullptr;
    RecordingLink link;
};

TEST_F(Navigation, OpeningAndClosingRunTheirEventsAndReleaseEverything)
{
    Fill(2);
    ds->Close();
    Trace trace;
    Record(trace);
    ds->Open();
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_TRUE(ds->DefaultFields());
    EXPECT_EQ(ds->FieldCount(), 2);
    EXPECT_EQ(ds->BufferCount(), 3);
    EXPECT_EQ(ds->liveBuffers, 4); // the window and the scratch buffer
    ds->Close();
    EXPECT_EQ(trace,
              (Trace{"BeforeOpen", "AfterOpen", "AfterScroll", "BeforeClose", "AfterClose"}));
    EXPECT_EQ(ds->State(), dsInactive);
    EXPECT_EQ(ds->FieldCount(), 0); // default fields go with the cursor
    EXPECT_EQ(ds->liveBuffers, 0);
    EXPECT_THROW(ds->RecordCount(), EDatabaseError);
}

// An open that fails after its fields were made leaves nothing behind, even when the
// descendant's cursor says it is closed: the next open makes its fields afresh and they go with
// it again.
TEST_F(Navigation, AFailedOpenClosesWhatItBuilt)
{
    ds->failNextOpen = true;
    EXPECT_THROW(ds->Open(), EDatabaseError);
    EXPECT_EQ(ds->State(), dsInactive);
    EXPECT_EQ(ds->FieldCount(), 0);
    EXPECT_EQ(ds->liveBuffers, 0);
    ds->Open();
    EXPECT_TRUE(ds->DefaultFields());
    EXPECT_EQ(ds->FieldCount(), 2);
    ds->Close();
    EXPECT_EQ(ds->FieldCount(), 0);
}

TEST_F(Navigation, AnOpenRequestedWhileReadingWaitsForLoaded)
{
    Trace trace;
    Record(trace);
    ReadComponent(ds, [&] {
        ds->Open();
        EXPECT_FALSE(ds->Active());
        EXPECT_TRUE(trace.empty());
    });
    EXPECT_TRUE(ds->Active());
    EXPECT_EQ(trace, (Trace{"BeforeOpen", "AfterOpen"}));
}

TEST_F(Navigation, AnEmptyDatasetIsAtBothEndsAndDoesNotScroll)
{
    Trace trace;
    Record(trace);
    ds->Open();
    EXPECT_EQ(trace, (Trace{"BeforeOpen", "AfterOpen"})); // no record, no AfterScroll
    EXPECT_TRUE(ds->IsEmpty());
    EXPECT_TRUE(ds->Bof());
    EXPECT_TRUE(ds->Eof());
    EXPECT_EQ(ds->MoveBy(1), 0);
    EXPECT_EQ(ds->RecordCount(), 0);
    EXPECT_TRUE(ds->FieldByName("Id")->IsNull());
    EXPECT_TRUE(ds->GetBookmark().empty());
}

TEST_F(Navigation, NextAndPriorWalkEveryRecordThroughTheWindow)
{
    Fill(7);
    EXPECT_TRUE(ds->Bof());
    std::vector<int> ids{Id()};
    while (true) {
        ds->Next();
        if (ds->Eof())
            break;
        ids.push_back(Id());
        EXPECT_LE(ds->BufferedRecordCount(), 3);
        EXPECT_GE(link.ActiveRecord(), 0);
        EXPECT_LT(link.ActiveRecord(), 3);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(Id(), 7); // Next at the end stays on the last record
    ds->Last();
    EXPECT_TRUE(ds->Eof());
    std::vector<int> back{Id()};
    while (true) {
        ds->Prior();
        if (ds->Bof())
            break;
        back.push_back(Id());
    }
    EXPECT_EQ(back, (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(Navigation, MovingInsideTheWindowFetchesNothing)
{
    Fill(7);
    int calls = ds->getRecordCalls;
    ds->Next();
    ds->Next(); // records 2 and 3 are already buffered
    EXPECT_EQ(ds->getRecordCalls, calls);
    EXPECT_EQ(link.ActiveRecord(), 2);
    ds->Next(); // record 4 is fetched; the window moves on by one
    EXPECT_EQ(ds->getRecordCalls, calls + 1);
    EXPECT_EQ(Id(), 4);
    EXPECT_EQ(link.ActiveRecord(), 2);
    ds->Prior();
    ds->Prior(); // 3 and 2 are buffered
    EXPECT_EQ(ds->getRecordCalls, calls + 1);
    EXPECT_EQ(link.ActiveRecord(), 0);
}

TEST_F(Navigation, MoveByReportsHowFarItGotAndStopsAtTheEnds)
{
    Fill(7);
    struct Step {
        int distance;
        int moved;
        int id;
        bool bof;
        bool eof;
    };
    const Step steps[] = {
        {3, 3, 4, false, false},  {-10, -3, 1, true, false}, {-1, 0, 1, true, false},
        {100, 6, 7, false, true}, {1, 0, 7, false, true},    {-2, -2, 5, false, false},
        {0, 0, 5, false, false},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(ds->MoveBy(s.distance), s.moved) << s.distance;
        EXPECT_EQ(Id(), s.id) << s.distance;
        EXPECT_EQ(ds->Bof(), s.bof) << s.distance;
        EXPECT_EQ(ds->Eof(), s.eof) << s.distance;
    }
}

TEST_F(Navigation, BookmarksReturnToTheirRecordAndCompareByPosition)
{
    Fill(6);
    ds->MoveBy(2);
    TBookmark third = ds->GetBookmark();
    ds->Last();
    TBookmark last = ds->GetBookmark();
    Trace trace;
    Record(trace);
    ds->GotoBookmark(third);
    EXPECT_EQ(Id(), 3);
    EXPECT_EQ(trace, (Trace{"BeforeScroll", "AfterScroll"}));
    EXPECT_TRUE(ds->BookmarkValid(third));
    EXPECT_LT(ds->CompareBookmarks(third, last), 0);
    EXPECT_GT(ds->CompareBookmarks(last, third), 0);
    EXPECT_EQ(ds->CompareBookmarks({}, {}), 0);

    TBookmark none;
    trace.clear();
    ds->GotoBookmark(none); // nothing happens
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(Id(), 3);

    ds->Delete(); // record 3 goes; its bookmark no longer leads anywhere
    EXPECT_FALSE(ds->BookmarkValid(third));
    EXPECT_EQ(Id(), 4);
    ds->FreeBookmark(third);
    EXPECT_TRUE(third.empty());
}

TEST_F(Navigation, ABookmarkOfAnotherSizeIsRefusedBeforeTheDescendantReadsIt)
{
    // A bookmark taken under another layout (another index of a table) is shorter or longer
    // than the dataset's: the descendant reads its own bookmark size from what it is given.
    Fill(4);
    ds->MoveBy(2);
    const TBookmark third = ds->GetBookmark();
    ASSERT_EQ(third.size(), 4u);
    const struct {
        const char *what;
        TBookmark bookmark;
    } cases[] = {
        {"shorter", TBookmark(third.begin(), third.begin() + 2)},
        {"one byte", TBookmark(third.begin(), third.begin() + 1)},
        {"longer",
         [&] {
             TBookmark b = third;
             b.push_back(0);
             return b;
         }()},
    };
    ds->First();
    Trace trace;
    Record(trace);
    for (const auto &c : cases) {
        EXPECT_THROW(ds->GotoBookmark(c.bookmark), EDatabaseError) << c.what;
        EXPECT_EQ(Id(), 1) << c.what << ": the dataset stays where it was";
        EXPECT_FALSE(ds->BookmarkValid(c.bookmark)) << c.what;
    }
    EXPECT_TRUE(trace.empty()) << "no scroll begins";
    ds->GotoBookmark(third);
    EXPECT_EQ(Id(), 3);
}

TEST_F(Navigation, RecordCountAndRecNoComeFromTheDescendant)
{
    Fill(5);
    EXPECT_EQ(ds->RecordCount(), 5);
    ds->MoveBy(3);
    EXPECT_EQ(ds->RecNo(), 4);
}

TEST_F(Navigation, ResyncRebuildsTheWindowAroundTheCursorRecord)
{
    Fill(9);
    ds->MoveBy(4); // record 5, at the bottom of the window
    ASSERT_EQ(link.ActiveRecord(), 2);
    link.events.clear();
    ds->Refresh();
    EXPECT_EQ(Id(), 5);
    EXPECT_EQ(link.ActiveRecord(), 2); // keeps its place in the window
    EXPECT_EQ(ds->BufferedRecordCount(), 3);
    EXPECT_EQ(link.events, (Trace{"check", "changed"}));
}

TEST_F(Navigation, GenericLocateAndLookupScanWithoutLosingThePlace)
{
    Fill(5); // names ax, bx, cx, dx, ex
    ds->MoveBy(1);
    struct Case {
        std::string fields;
        Variant values;
        TLocateOptions options;
        bool found;
        int id; // where the dataset stands afterwards
    };
    const Case cases[] = {
        {"Name", Variant("cx"), 0, true, 3},
        {"Name", Variant("DX"), 0, false, 3},
        {"Name", Variant("DX"), loCaseInsensitive, true, 4},
        {"Name", Variant("e"), loPartialKey, true, 5},
        {"Name", Variant("e"), 0, false, 5},
        {"Id;Name", Variant::FromArray({Variant(2), Variant("bx")}), 0, true, 2},
        {"Id;Name", Variant::FromArray({Variant(2), Variant("cx")}), 0, false, 2},
        {"Id", Variant("4"), 0, true, 4},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ds->Locate(c.fields, c.values, c.options), c.found) << c.fields;
        EXPECT_EQ(Id(), c.id) << c.fields;
    }
    EXPECT_THROW(ds->Locate("Nope", Variant(1), 0), EDatabaseError);

    ds->First();
    EXPECT_EQ(ds->Lookup("Id", Variant(4), "Name").AsString(), "dx");
    Variant both = ds->Lookup("Name", Variant("ex"), "Id;Name");
    ASSERT_TRUE(both.IsArray());
    EXPECT_EQ(both.Item(0).AsInteger(), 5);
    EXPECT_TRUE(ds->Lookup("Id", Variant(99), "Name").IsNull());
    EXPECT_EQ(Id(), 1); // Lookup does not move
}

TEST_F(Navigation, AWiderLinkWidensTheWindowOfAnOpenDataset)
{
    Fill(8);
    ds->MoveBy(2);
    RecordingLink wide;
    wide.SetBufferCount(5);
    wide.SetDataSource(source);
    EXPECT_EQ(ds->BufferCount(), 5);
    EXPECT_EQ(ds->BufferedRecordCount(), 5);
    EXPECT_EQ(Id(), 3);
    ds->Next();
    ds->Next();
    EXPECT_EQ(Id(), 5);
    wide.SetDataSource(nullptr);
    wide.SetBufferCount(1);
}

// A grid opened on the last record (or grown there) shows the records before it, not one row
// above empty ones.
TEST_F(Navigation, AWiderLinkOnTheLastRecordFillsItsWindowWithTheRecordsBefore)
{
    Fill(8);
    ds->Last();
    RecordingLink wide;
    wide.SetBufferCount(5);
    wide.SetDataSource(source);
    EXPECT_EQ(ds->BufferedRecordCount(), 5);
    EXPECT_EQ(wide.RecordCount(), 5);
    EXPECT_EQ(wide.ActiveRecord(), 4);
    EXPECT_EQ(link.ActiveRecord(), 2); // the narrow window still ends on the active record
    EXPECT_EQ(Id(), 8);
    std::vector<int> shown;
    for (int row = 0; row < wide.RecordCount(); ++row) {
        wide.SetActiveRecord(row);
        shown.push_back(Id());
    }
    wide.SetActiveRecord(4);
    EXPECT_EQ(shown, (std::vector<int>{4, 5, 6, 7, 8}));
    EXPECT_TRUE(ds->Eof());
    ds->Prior();
    EXPECT_EQ(Id(), 7);
    EXPECT_EQ(wide.ActiveRecord(), 3);

    // More rows than records: every record, the active one where it was.
    ds->Last();
    wide.SetBufferCount(12);
    EXPECT_EQ(wide.RecordCount(), 8);
    EXPECT_EQ(wide.ActiveRecord(), 7);
    EXPECT_EQ(Id(), 8);
    wide.SetDataSource(nullptr);
    wide.SetBufferCount(1);
}

} // namespace
