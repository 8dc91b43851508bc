// The platform's component base (ownership, names, free notification, loading), persistent
// assignment, streams and string lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "vcl/Classes.h"

namespace {

using Trace = std::vector<std::string>;

// Records its tear-down, notifications and loading into a shared trace.
class Probe : public TComponent {
public:
    // Passing the owner on to TComponent is what puts the probe in its owner's list. The trace is
    // only borrowed and must outlive the probe, because the destructor still writes to it.
    Probe(TComponent *owner, std::string tag, Trace *trace)
        : TComponent(owner), tag_(std::move(tag)), trace_(trace)
    {
    }
    // Notification clears this only for an opRemove of this very component. If no notification was
    // registered, it is left pointing at a freed component.
    TComponent *partner = nullptr; // a reference that free notification must clear
    // Runs after the base Loaded, so a test can act in the middle of loading, for instance by
    // freeing a sibling.
    std::function<void()> onLoaded;

    void Loaded() override
    {
        // Records whether csReading is still set when Loaded runs. The loading tests expect 0, so
        // reading must already be cleared by then.
        trace_->push_back(tag_ +
                          ".Loaded reading=" + std::to_string((ComponentState() & csReading) != 0));
        TComponent::Loaded();
        if (onLoaded)
            onLoaded();
    }

protected:
    // With a protected destructor, probes cannot be deleted from outside. The tests end them
    // through Free, through their owner, or through TComponentPtr.
    ~Probe() override { trace_->push_back(tag_ + ".freed"); }
    void Notification(TComponent *component, TOperation operation) override
    {
        // The base runs first so its own bookkeeping for the removed component happens before the
        // probe reacts.
        TComponent::Notification(component, operation);
        if (operation == opRemove && component == partner) {
            partner = nullptr;
            trace_->push_back(tag_ + ".partner gone");
        }
    }

private:
    std::string tag_;
    Trace *trace_;
};

// Freeing runs depth first and last first. Here b1 goes before b and b before owner; a already
// left the list by freeing itself.
TEST(ComponentOwnership, OwnerFreesItsComponentsLastFirstAndEachLeavesItsOwner)
{
    Trace trace;
    auto *owner = new Probe(nullptr, "owner", &trace);
    auto *a = new Probe(owner, "a", &trace);
    auto *b = new Probe(owner, "b", &trace);
    new Probe(b, "b1", &trace);
    // Counts only direct children. b1 belongs to b, so owner has 2.
    ASSERT_EQ(owner->ComponentCount(), 2);
    EXPECT_EQ(owner->Components(0), a);
    EXPECT_EQ(a->Owner(), owner);
    EXPECT_EQ(b->ComponentIndex(), 1);
    // An index past the end gives nullptr rather than raising, unlike TStringList::Strings.
    EXPECT_EQ(owner->Components(2), nullptr);

    a->Free(); // freeing one leaves its owner's list
    EXPECT_EQ(owner->ComponentCount(), 1);
    EXPECT_EQ(owner->Components(0), b);

    // Clearing the trace here leaves a.freed out of the order being checked.
    trace.clear();
    owner->Free();
    EXPECT_EQ(trace, (Trace{"b1.freed", "b.freed", "owner.freed"}));
}

// Only watched registers a notification, yet watcher is told, and it is told before watched's
// destructor body runs.
TEST(ComponentOwnership, FreeNotificationClearsReferencesBothWays)
{
    Trace trace;
    TComponentPtr<Probe> watcher(new Probe(nullptr, "watcher", &trace));
    auto *watched = new Probe(nullptr, "watched", &trace);
    watcher->partner = watched;
    watched->FreeNotification(watcher.get());
    // This back reference is never exercised here, because watcher outlives watched.
    watched->partner = watcher.get();
    watched->Free();
    EXPECT_EQ(watcher->partner, nullptr);
    EXPECT_EQ(trace, (Trace{"watcher.partner gone", "watched.freed"}));

    // After RemoveFreeNotification nothing is told; and the pair may be dropped from either end.
    auto *other = new Probe(nullptr, "other", &trace);
    watcher->partner = other;
    // Registered from watcher's side and removed from other's side, so one call undoes the pair
    // from either end.
    watcher->FreeNotification(other);
    other->RemoveFreeNotification(watcher.get());
    trace.clear();
    other->Free();
    EXPECT_EQ(watcher->partner, other); // not told
    EXPECT_EQ(trace, (Trace{"other.freed"}));
    // partner now points at freed memory and is cleared before the test ends.
    watcher->partner = nullptr;
}

TEST(ComponentNames, NamesAreIdentifiersUniqueAmongSiblings)
{
    TComponentPtr<TComponent> owner(new TComponent(nullptr));
    auto *first = new TComponent(owner.get());
    auto *second = new TComponent(owner.get());
    TComponentPtr<TComponent> stranger(new TComponent(nullptr));
    first->SetName("Table1");

    struct Case {
        TComponent *component;
        const char *name;
        const char *error; // nullptr: accepted
    };
    // Duplicate checks ignore case and apply only among components of the same owner. A failed
    // SetName must leave the old name in place.
    const Case cases[] = {
        {second, "table1", "A component named table1 already exists"},
        {second, "TABLE1", "A component named TABLE1 already exists"},
        {second, "1Table", "'1Table' is not a valid component name"},
        {second, "Table 2", "'Table 2' is not a valid component name"},
        {second, "Table_2", nullptr},
        {second, "", nullptr},               // unnamed is always allowed
        {first, "TABLE1", nullptr},          // a component may change its own name's case
        {stranger.get(), "TABLE1", nullptr}, // another owner's namespace
        {owner.get(), "Table1", nullptr},    // the owner is not its own sibling
    };
    // The cases run in order on the same components, so each one sees the names set by the cases
    // before it. For example, second is unnamed again by the time first becomes TABLE1.
    for (const Case &c : cases) {
        std::string before = c.component->Name();
        try {
            c.component->SetName(c.name);
            EXPECT_EQ(c.error, nullptr) << c.name;
            EXPECT_EQ(c.component->Name(), c.name);
        } catch (const EComponentError &e) {
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.Message();
            EXPECT_EQ(e.Message(), c.error);
            EXPECT_EQ(c.component->Name(), before);
        }
    }
    // Lookup ignores case: first is now named TABLE1 and is still found as table1.
    EXPECT_EQ(owner->FindComponent("table1"), first);
    EXPECT_EQ(owner->FindComponent("nothing"), nullptr);
}

TEST(ComponentLoading, LoadedRunsAfterEveryValueIsAssignedRootFirst)
{
    Trace trace;
    auto *root = new Probe(nullptr, "root", &trace);
    // The pointer takes the whole tree and frees it at the end of the test. The raw root pointer
    // stays in use inside the lambda.
    TComponentPtr<Probe> rootOwner(root);
    auto *child = new Probe(root, "child", &trace);
    auto *grandchild = new Probe(child, "grandchild", &trace);
    Probe *made = nullptr;
    ReadComponent(root, [&] {
        for (TComponent *c : {static_cast<TComponent *>(root), static_cast<TComponent *>(child),
                              static_cast<TComponent *>(grandchild)})
            EXPECT_EQ(c->ComponentState() & (csLoading | csReading), csLoading | csReading);
        // A component created while its owner is being read gets csReading itself, so its Loaded
        // runs after the others.
        made = new Probe(child, "made", &trace); // made while reading: read with the rest
        EXPECT_TRUE(made->ComponentState() & csReading);
        trace.push_back("assigned");
    });
    EXPECT_EQ(trace, (Trace{"assigned", "root.Loaded reading=0", "child.Loaded reading=0",
                            "grandchild.Loaded reading=0", "made.Loaded reading=0"}));
    // Once ReadComponent returns, every component, the late one included, has dropped both marks.
    for (TComponent *c : {static_cast<TComponent *>(root), static_cast<TComponent *>(made)})
        EXPECT_EQ(c->ComponentState() & (csLoading | csReading), 0);
}

TEST(ComponentLoading, AFailedReadClearsTheMarksAndLoadsNothing)
{
    Trace trace;
    TComponentPtr<Probe> root(new Probe(nullptr, "root", &trace));
    // The exception propagates, no Loaded runs, and both marks are still cleared.
    EXPECT_THROW(ReadComponent(root.get(), [] { throw Exception("bad layout"); }), Exception);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(root->ComponentState() & (csLoading | csReading), 0);
}

TEST(ComponentLoading, AComponentFreedByAnotherLoadedIsNotLoaded)
{
    Trace trace;
    TComponentPtr<Probe> root(new Probe(nullptr, "root", &trace));
    auto *victim = new Probe(root.get(), "victim", &trace);
    root->onLoaded = [&] { victim->Free(); };
    ReadComponent(root.get(), [] {});
    // victim is freed during root's Loaded. The expected trace has no victim.Loaded, so loading
    // skips components freed along the way.
    EXPECT_EQ(trace, (Trace{"root.Loaded reading=0", "victim.freed"}));
}

// Assign raises EConvertError when the source is nil or a class with no way to assign. The message
// names the source class, or nil.
TEST(Persistent, AssignWithoutAWayRaisesConvertError)
{
    TStringList list;
    try {
        list.Assign(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const EConvertError &e) {
        EXPECT_EQ(e.Message(), "Cannot assign a nil to a TStringList");
    }
    TComponentPtr<TComponent> component(new TComponent(nullptr));
    try {
        list.Assign(component.get());
        ADD_FAILURE() << "no exception";
    } catch (const EConvertError &e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TComponent to a TStringList");
    }
}

TEST(MemoryStream, ReadsWritesAndSeeksWithinAndBeyondItsEnd)
{
    TMemoryStream s;
    EXPECT_EQ(s.Write("abcdef", 6), 6);
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(s.Seek(2, soBeginning), 2);
    char buf[8] = {};
    // Reading from position 2 of 6 bytes returns only the 4 that are left and moves to 6, where
    // the next read gets 0.
    EXPECT_EQ(s.Read(buf, 8), 4); // only what is left
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(s.Read(buf, 8), 0);
    EXPECT_EQ(s.Seek(-1, soEnd), 5);
    // Position 5 plus 3 gives 8, which lies past the size of 6. Seeking there is allowed, and
    // reading there returns 0.
    EXPECT_EQ(s.Seek(3, soCurrent), 8);
    EXPECT_EQ(s.Read(buf, 1), 0);  // beyond the end
    EXPECT_EQ(s.Write("Z", 1), 1); // the gap is zero-filled
    ASSERT_EQ(s.Size(), 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.Memory()), 9),
              std::string("abcdef\0\0Z", 9));
    // A negative position raises, whereas a short Read simply returns less.
    EXPECT_THROW(s.Seek(-1, soBeginning), EStreamError);
    s.SetSize(3);
    EXPECT_EQ(s.Position(), 3); // pulled back to the new end
    s.SetPosition(0);
    // ReadBuffer raises EReadError when fewer bytes remain than asked for: here 3 bytes remain and
    // 4 were requested.
    EXPECT_THROW(s.ReadBuffer(buf, 4), EReadError);
}

TEST(MemoryStream, CopyFromTakesAWholeSourceOrACount)
{
    TMemoryStream source, target;
    source.WriteBuffer("0123456789", 10);
    source.SetPosition(7);
    // A count of 0 rewinds the source and copies all 10 bytes, ignoring position 7.
    EXPECT_EQ(target.CopyFrom(source, 0), 10); // 0: everything, from the beginning
    source.SetPosition(2);
    EXPECT_EQ(target.CopyFrom(source, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(target.Memory()), 13), "0123456789234");
    source.SetPosition(9);
    // From position 9 only 1 of the 5 bytes is left, so the copy raises.
    EXPECT_THROW(target.CopyFrom(source, 5), EReadError);
}

TEST(FileStream, RoundTripsAndReportsOpenAndCreateFailures)
{
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quvaro_fs_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "data.bin").string();
    {
        TFileStream out(path, fmCreate);
        out.WriteBuffer("hello", 5);
    }
    TMemoryStream loaded;
    loaded.LoadFromFile(path);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(loaded.Memory()), 5), "hello");
    {
        TFileStream rw(path, fmOpenReadWrite);
        EXPECT_EQ(rw.Size(), 5);
        rw.Seek(0, soEnd);
        rw.WriteBuffer("!", 1);
        // Truncates the 6 bytes to 2, which pulls position 6 back to 2.
        rw.SetSize(2);
        EXPECT_EQ(rw.Position(), 2);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 2u);

    std::string missing = (dir / "missing.bin").string();
    try {
        TFileStream in(missing, fmOpenRead);
        ADD_FAILURE() << "opened a missing file";
    } catch (const EFOpenError &e) {
        // Checks only the prefix, because the reason that follows the message's last ". " comes
        // from the system.
        EXPECT_EQ(e.Message().rfind("Cannot open file \"" + missing + "\". ", 0), 0u)
            << e.Message();
    }
    std::string inMissingDir = (dir / "no" / "such" / "file").string();
    // fmCreate does not create missing parent directories.
    EXPECT_THROW(TFileStream(inMissingDir, fmCreate), EFCreateError);
    std::filesystem::remove_all(dir);
}

TEST(StringList, TextSplitsOnEveryLineBreakKind)
{
    struct Case {
        const char *text;
        std::vector<std::string> lines;
    };
    // A lone CR, a lone LF or a CRLF each end a line. A final break adds no empty line, but an
    // empty line between two breaks is kept.
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\ntwo\rthree", {"one", "two", "three"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
    };
    for (const Case &c : cases) {
        TStringList list;
        list.SetText(c.text);
        std::vector<std::string> lines;
        for (std::int32_t i = 0; i < list.Count(); ++i)
            lines.push_back(list.Strings(i));
        EXPECT_EQ(lines, c.lines) << c.text;
    }
    TStringList list;
    list.Add("x");
    list.Add("y");
    // Text puts CRLF after every line, the last included. IndexOf ignores case.
    EXPECT_EQ(list.Text(), "x\r\ny\r\n");
    EXPECT_EQ(list.IndexOf("Y"), 1);
    EXPECT_THROW(list.Strings(2), EStringListError);
}

TEST(StringList, AnUpdateFiresOneChangeAtItsEnd)
{
    TStringList list;
    std::vector<std::string> events;
    list.OnChanging = [&](TStringList *) { events.push_back("changing"); };
    list.OnChange = [&](TStringList *s) {
        events.push_back("change " + std::to_string(s->Count()));
    };
    list.Add("a");
    list.BeginUpdate();
    list.Add("b");
    list.BeginUpdate();
    list.Delete(0);
    list.EndUpdate();
    list.Add("c");
    list.EndUpdate();
    // Nested updates give one changing and one change, the change coming only after the outer
    // EndUpdate. Its count is 2 because a was deleted and b and c were added.
    EXPECT_EQ(events, (std::vector<std::string>{"changing", "change 1", "changing", "change 2"}));
}

} // namespace
