// Editing through the dataset framework: edit, insert, append, post, cancel and delete with their
// events and error handlers, required fields, new-record defaults, calculated fields, BLOB writes
// and their release, and the silent close of a dataset being destroyed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/helpers/memory_dataset.h"

namespace {

using Trace = std::vector<std::string>;

class Editing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ds = new MemoryDataSet(owner.get());
        ds->FieldDefs().Add("Id", ftInteger);
        ds->FieldDefs().Add("Name", ftString, 10);
        ds->FieldDefs().Add("Notes", ftMemo);
        ds->Open();
        for (int i = 1; i <= 4; ++i)
            ds->AddRow({i, "n" + std::to_string(i)});
        ds->First();
    }
    void RecordEvents()
    {
        auto add = [this](const char *name) {
            return [this, name](TDataSet *) { trace.push_back(name); };
        };
        ds->BeforeInsert = add("BeforeInsert");
        ds->AfterInsert = add("AfterInsert");
        ds->BeforeEdit = add("BeforeEdit");
        ds->AfterEdit = add("AfterEdit");
        ds->BeforePost = add("BeforePost");
        ds->AfterPost = add("AfterPost");
        ds->BeforeCancel = add("BeforeCancel");
        ds->AfterCancel = add("AfterCancel");
        ds->BeforeDelete = add("BeforeDelete");
        ds->AfterDelete = add("AfterDelete");
        ds->BeforeScroll = add("BeforeScroll");
        ds->AfterScroll = add("AfterScroll");
        ds->OnNewRecord = add("OnNewRecord");
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        ds->First();
        while (!ds->Eof()) {
            names.push_back(ds->FieldByName("Name")->AsString());
            ds->Next();
        }
        return names;
    }
    TField *F(const char *name) { return ds->FieldByName(name); }

    TComponentPtr<TComponent> owner{new TComponent(nullptr)};
    MemoryDataSet *ds = nullptr;
    Trace trace;
};

TEST_F(Editing, EditAndPostWriteTheRecordWithEventsInOrder)
{
    ds->Next();
    RecordEvents();
    ds->Edit();
    EXPECT_EQ(ds->State(), dsEdit);
    EXPECT_FALSE(ds->Modified());
    F("Name")->SetAsString("changed");
    EXPECT_TRUE(ds->Modified());
    ds->Post();
    EXPECT_EQ(trace, (Trace{"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"}));
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(F("Id")->AsInteger(), 2); // still on the edited record
    EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "changed", "n3", "n4"}));
}

TEST_F(Editing, CancelDropsTheChangesAndTheInsertedRecord)
{
    ds->Next();
    RecordEvents();
    ds->Edit();
    F("Name")->SetAsString("lost");
    ds->Cancel();
    EXPECT_EQ(F("Name")->AsString(), "n2");
    ds->Insert();
    F("Name")->SetAsString("gone");
    ds->Cancel();
    EXPECT_EQ(F("Id")->AsInteger(), 2); // back on the record the insert stood before
    EXPECT_EQ(trace, (Trace{"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel",
                            "BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert",
                            "AfterScroll", "BeforeCancel", "AfterCancel"}));
    EXPECT_EQ(ds->StoredCount(), 4);
}

TEST_F(Editing, InsertGoesBeforeTheActiveRecordAndAppendAfterTheLast)
{
    ds->MoveBy(2); // n3
    ds->Insert();
    EXPECT_FALSE(ds->Eof());
    F("Name")->SetAsString("before3");
    ds->Post();
    EXPECT_EQ(F("Name")->AsString(), "before3");
    ds->First();
    ds->Append();
    EXPECT_TRUE(ds->Eof()); // a record being appended stands at the end
    F("Name")->SetAsString("last");
    ds->Post();
    EXPECT_EQ(F("Name")->AsString(), "last");
    EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "n2", "before3", "n3", "n4", "last"}));
    // An empty dataset's first record.
    ds->Close();
    TComponentPtr<MemoryDataSet> empty(new MemoryDataSet);
    empty->FieldDefs().Add("Name", ftString, 5);
    empty->Open();
    empty->Insert();
    empty->FieldByName("Name")->SetAsString("only");
    empty->Post();
    EXPECT_EQ(empty->RecordCount(), 1);
    EXPECT_EQ(empty->FieldByName("Name")->AsString(), "only");
}

// Appending is told by where the new record stands, not by Eof: Eof is also set on an existing
// last record, and stays set through an Insert before it.
TEST_F(Editing, AppendingIsAnAppendNotAnInsertAtTheEnd)
{
    EXPECT_FALSE(ds->Appending());
    ds->Last();
    ASSERT_TRUE(ds->Eof());
    ds->Edit();
    EXPECT_FALSE(ds->Appending());
    ds->Cancel();
    ds->Insert();
    EXPECT_FALSE(ds->Appending());
    ds->Cancel();
    ds->Append();
    EXPECT_TRUE(ds->Appending());
    ds->Cancel();
    EXPECT_FALSE(ds->Appending());
    TComponentPtr<MemoryDataSet> empty(new MemoryDataSet);
    empty->FieldDefs().Add("Name", ftString, 5);
    empty->Open();
    empty->Insert();
    EXPECT_FALSE(empty->Appending());
    empty->Cancel();
    empty->Append();
    EXPECT_TRUE(empty->Appending());
}

TEST_F(Editing, DeleteRemovesTheActiveRecordAndMovesToTheNext)
{
    ds->Next();
    RecordEvents();
    ds->Delete();
    EXPECT_EQ(trace, (Trace{"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}));
    EXPECT_EQ(F("Name")->AsString(), "n3");
    ds->Last();
    ds->Delete(); // the last: the new last becomes current
    EXPECT_EQ(F("Name")->AsString(), "n3");
    ds->Delete();
    ds->Delete();
    EXPECT_TRUE(ds->IsEmpty());
    try {
        ds->Delete();
        ADD_FAILURE() << "deleted from an empty dataset";
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(e.Message(), "Cannot perform this operation on an empty dataset");
    }
}

TEST_F(Editing, CheckBrowseModePostsAChangedRecordAndCancelsAnUnchangedOne)
{
    RecordEvents();
    ds->Edit();
    ds->Next(); // an unchanged edit is cancelled by the move
    EXPECT_EQ(trace, (Trace{"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel",
                            "BeforeScroll", "AfterScroll"}));
    trace.clear();
    ds->Edit();
    F("Name")->SetAsString("kept");
    ds->Next(); // a changed one is posted
    EXPECT_EQ(trace, (Trace{"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost", "BeforeScroll",
                            "AfterScroll"}));
    EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "kept", "n3", "n4"}));
    // An insert whose only values came from OnNewRecord counts as unchanged.
    ds->OnNewRecord = [](TDataSet *d) { d->FieldByName("Name")->SetAsString("default"); };
    ds->Insert();
    EXPECT_FALSE(ds->Modified());
    ds->CheckBrowseMode();
    EXPECT_EQ(ds->StoredCount(), 4);
}

TEST_F(Editing, ErrorHandlersFailAbortOrRetryAPost)
{
    struct Case {
        TDataAction action;
        bool raises; // the post's error reaches the caller
        bool aborts; // a silent abort reaches the caller
        TDataSetState after;
    };
    const Case cases[] = {
        {daFail, true, false, dsEdit},
        {daAbort, false, true, dsEdit},
        {daRetry, false, false, dsBrowse}, // the second attempt succeeds
    };
    for (const Case &c : cases) {
        int calls = 0;
        ds->OnPostError = [&](TDataSet *, EDatabaseError &e, TDataAction &action) {
            ++calls;
            EXPECT_EQ(e.Message(), "Post refused");
            action = c.action;
        };
        ds->Edit();
        F("Name")->SetAsString("x");
        ds->failNextPost = true;
        bool raised = false, aborted = false;
        try {
            ds->Post();
        } catch (const EAbort &) {
            aborted = true;
        } catch (const EDatabaseError &) {
            raised = true;
        }
        EXPECT_EQ(raised, c.raises);
        EXPECT_EQ(aborted, c.aborts);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ds->State(), c.after);
        if (ds->State() == dsEdit)
            ds->Cancel();
    }
}

TEST_F(Editing, ARequiredFieldMustHaveAValueBeforePosting)
{
    F("Name")->SetRequired(true);
    ds->Append();
    F("Id")->SetAsInteger(9);
    try {
        ds->Post();
        ADD_FAILURE() << "posted without a required value";
    } catch (const EDatabaseError &e) {
        EXPECT_EQ(e.Message(), "Field 'Name' must have a value");
    }
    EXPECT_EQ(ds->State(), dsInsert);
    F("Name")->SetAsString("now");
    ds->Post();
    EXPECT_EQ(ds->StoredCount(), 5);
}

TEST_F(Editing, AFailingOnNewRecordLeavesNoInsert)
{
    // A full window of four: the insert pushes the last record out of it.
    TComponentPtr<TDataSource> source(new TDataSource(nullptr));
    source->SetDataSet(ds);
    RecordingLink link;
    link.SetBufferCount(4);
    link.SetDataSource(source.get());
    ds->First();
    ds->Next();
    ds->OnNewRecord = [](TDataSet *) { throw EDatabaseError("no defaults"); };
    EXPECT_THROW(ds->Insert(), EDatabaseError);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(F("Name")->AsString(), "n2");
    EXPECT_EQ(ds->BufferedRecordCount(), 4);
    ds->OnNewRecord = nullptr;
    EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "n2", "n3", "n4"}));
}

TEST_F(Editing, ValidateSeesTheNewValueAndMayRefuseIt)
{
    std::string seen;
    F("Name")->OnValidate = [&](TField *field) {
        seen = field->AsString();
        if (seen == "bad")
            throw EDatabaseError("refused");
    };
    ds->Edit();
    F("Name")->SetAsString("good");
    EXPECT_EQ(seen, "good");
    EXPECT_THROW(F("Name")->SetAsString("bad"), EDatabaseError);
    EXPECT_EQ(F("Name")->AsString(), "good"); // the refused value was not written
    ds->Cancel();
}

TEST_F(Editing, CalculatedFieldsFollowTheirRecordAndItsEdits)
{
    ds->Close();
    auto *length = new TIntegerField(owner.get());
    length->SetFieldName("NameLength");
    length->SetFieldKind(fkCalculated);
    // Persistent fields: the data fields must be declared too.
    auto *id = new TIntegerField(owner.get());
    id->SetFieldName("Id");
    auto *name = new TStringField(owner.get());
    name->SetFieldName("Name");
    name->SetSize(10);
    for (TField *f :
         {static_cast<TField *>(id), static_cast<TField *>(name), static_cast<TField *>(length)})
        f->SetDataSet(ds);
    int calcs = 0;
    ds->OnCalcFields = [&](TDataSet *d) {
        ++calcs;
        EXPECT_EQ(d->State(), dsCalcFields);
        d->FieldByName("NameLength")
            ->SetAsInteger(static_cast<int>(d->FieldByName("Name")->AsString().size()));
    };
    ds->Open();
    EXPECT_FALSE(ds->DefaultFields());
    EXPECT_EQ(ds->CalcFieldsSize(), 5); // flag byte and a 4-byte integer
    EXPECT_EQ(length->FieldNo(), -1);
    EXPECT_EQ(length->AsInteger(), 2);
    ds->Edit();
    int before = calcs;
    name->SetAsString("longer");
    EXPECT_GT(calcs, before); // recalculated on the change
    EXPECT_EQ(length->AsInteger(), 6);
    ds->Post();
    EXPECT_EQ(length->AsInteger(), 6);
    ds->Close();
    EXPECT_EQ(ds->FieldCount(), 3); // persistent fields stay
}

TEST_F(Editing, BlobWritesAreReleasedWhenTheRecordIsLetGo)
{
    auto *notes = static_cast<TBlobField *>(F("Notes"));
    EXPECT_TRUE(notes->IsNull());
    EXPECT_THROW(notes->SetAsString("not editing"), EDatabaseError);
    ds->Edit();
    notes->SetAsString("first text");
    EXPECT_TRUE(notes->Modified());
    EXPECT_EQ(notes->AsString(), "first text");
    EXPECT_EQ(ds->closeBlobCalls, 0);
    ds->Post();
    EXPECT_EQ(ds->closeBlobCalls, 1); // the written BLOB is released with the record's buffers
    EXPECT_FALSE(notes->Modified());
    EXPECT_EQ(notes->AsString(), "first text");
    EXPECT_EQ(notes->DisplayText(), "(MEMO)");

    ds->Edit();
    notes->Clear();
    EXPECT_TRUE(notes->IsNull()); // modified and empty
    ds->Cancel();
    EXPECT_EQ(ds->closeBlobCalls, 2);
    EXPECT_EQ(notes->AsString(), "first text");

    TMemoryStream source;
    source.WriteBuffer("from a stream", 13);
    ds->Edit();
    notes->LoadFromStream(source);
    ds->Post();
    TMemoryStream copy;
    notes->SaveToStream(copy);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(copy.Memory()), 13), "from a stream");
    ds->Next();
    EXPECT_EQ(notes->DisplayText(), "(Memo)");
}

// An error handler that retries may have moved the cursor (a search, a count): every attempt
// puts the cursor back on the active record first, so the post writes the record being edited.
TEST_F(Editing, ARetriedPostWritesTheRecordBeingEditedWhereverTheCursorWent)
{
    ds->MoveBy(1);
    ds->Edit();
    F("Name")->SetAsString("second");
    ds->failNextPost = true;
    ds->OnPostError = [this](TDataSet *, EDatabaseError &, TDataAction &action) {
        ds->MoveCursorAway(3);
        action = daRetry;
    };
    ds->Post();
    EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "second", "n3", "n4"}));
}

TEST_F(Editing, ARetriedDeleteDeletesTheActiveRecord)
{
    ds->MoveBy(2);
    bool failed = false;
    ds->BeforeDelete = [&](TDataSet *) {
        // The cursor wanders before the first attempt, as a handler or a count may move it.
        ds->MoveCursorAway(0);
    };
    ds->OnDeleteError = [&](TDataSet *, EDatabaseError &, TDataAction &action) {
        failed = true;
        action = daRetry;
    };
    ds->Delete();
    EXPECT_FALSE(failed);
    EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "n2", "n4"}));
}

TEST_F(Editing, AReadOnlyDatasetRefusesEveryChange)
{
    ds->readOnly = true;
    for (auto change : {&TDataSet::Edit, &TDataSet::Insert, &TDataSet::Append}) {
        try {
            (ds->*change)();
            ADD_FAILURE() << "changed a read-only dataset";
        } catch (const EDatabaseError &e) {
            EXPECT_EQ(e.Message(), "Cannot modify a read-only dataset");
        }
        EXPECT_EQ(ds->State(), dsBrowse);
    }
}

// A dataset with its own data left open closes silently when it is destroyed.
TEST(DataSetDestruction, ADatasetBeingDestroyedClosesWithoutEvents)
{
    Trace trace;
    auto *ds = new MemoryDataSet;
    ds->FieldDefs().Add("Id", ftInteger);
    ds->Open();
    ds->BeforeClose = [&](TDataSet *) { trace.push_back("BeforeClose"); };
    ds->AfterClose = [&](TDataSet *) { trace.push_back("AfterClose"); };
    TComponentPtr<TDataSource> source(new TDataSource(nullptr));
    source->SetDataSet(ds);
    RecordingLink link;
    link.SetDataSource(source.get());
    ds->Free();
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(source->DataSet(), nullptr);
    EXPECT_FALSE(link.Active());
    EXPECT_EQ(link.events.back(), "inactive");
}

} // namespace
