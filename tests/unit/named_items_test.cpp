// The named hierarchy of data-access nodes: owners found by name and opened first, closing
// through the chain, names compared case-insensitively, deferred opening while loading,
// temporary dependents and freeing in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "skdbbase.h"
#include "skerry_units.h"
#include "skunits.h"
#include "vcl/Classes.h"

namespace {

using Trace = std::vector<std::string>;

// Where nodes of each level are looked up by name; level 1 is standalone.
struct World {
    // The level-n list sits at index n - 1. Each Node adds itself to its list in the constructor
    // and removes itself in Destroy, and FindOwner searches the list one index lower.
    std::array<TskDBStandaloneList, 4> levels;
    // Records each successful open and each close as "open X" or "close X", in call order, so
    // tests can compare whole sequences.
    Trace trace;
    std::string failOpen; // DBName whose open raises
};

// A node of a given level that finds its owner among the nodes one level up and records its
// opens and closes. An empty owner name means the node of the level above called "default".
class Node : public TskDBListItem {
public:
    // The level must lie in 1..4 because it indexes the four lists. An empty name or owner name
    // leaves the base class's value untouched.
    Node(TComponent *owner, World *world, std::int32_t level, std::string name = {},
         std::string ownerName = {})
        : TskDBListItem(owner), world_(world)
    {
        SetLevel(level);
        SetStandalone(level == 1);
        // The label appears in error messages, as the "[SessionName]" fragment in the no-name open
        // failure shows.
        SetNameLabel(level == 1 ? "ClientName" : level == 2 ? "SessionName" : "DatabaseName");
        // Registering here makes the node findable by FindOwner of nodes one level down from the
        // moment it is built, before any name is set.
        world_->levels[level - 1].Add(this);
        if (!name.empty())
            SetDBName(name);
        if (!ownerName.empty())
            SetOwnerName(ownerName);
    }

    // Runs after the close is recorded. The temporaries test uses it to add a new dependent to the
    // owner while that owner is closing its dependents.
    std::function<void()> onClose;

protected:
    // Level 1 has no owner, so it gets nullptr. Other levels search the level above: a level-3
    // node with owner name "Sess" looks in levels[1], and an empty name looks for "default".
    // FindItem leaves found as nullptr on a miss, so a missing owner also yields nullptr.
    TskDBListItem *FindOwner(const std::string &name) override
    {
        if (Level() == 1)
            return nullptr;
        TskDBListItem *found = nullptr;
        world_->levels[Level() - 2].FindItem(name.empty() ? "default" : name, found);
        return found;
    }
    // Throwing before the push_back keeps a failed open out of the trace, so tests can tell how
    // far a chain got.
    void OpenPrimitive() override
    {
        if (DBName() == world_->failOpen)
            throw Exception("cannot open " + DBName());
        world_->trace.push_back("open " + DBName());
    }
    // Recording after the base call puts this node's entry after any entries made during that
    // call, which gives the dependents-first order the first test expects.
    void ClosePrimitive() override
    {
        TskDBListItem::ClosePrimitive();
        world_->trace.push_back("close " + DBName());
        if (onClose)
            onClose();
    }
    // Removing from the level list before the base Destroy means a freed node can no longer be
    // found by name. The freeing test relies on this when it checks that every list ends empty.
    void Destroy() override
    {
        world_->levels[Level() - 1].Remove(this);
        TskDBListItem::Destroy();
    }

private:
    // Not owned. In each test the World is declared before the node pointers, so it is destroyed
    // after them.
    World *world_;
};

using NodePtr = TComponentPtr<Node>;

// Returns the ErrorCode of an EskDatabaseError, or 0 when the action completes; message is written
// only on that error. Any other exception type, such as the Exception thrown by OpenPrimitive,
// passes through.
TskResult CodeOf(const std::function<void()> &action, std::string *message = nullptr)
{
    try {
        action();
    } catch (const EskDatabaseError &e) {
        if (message)
            *message = e.Message();
        return e.ErrorCode();
    }
    return 0;
}

// Nodes are built from the bottom up: owners are bound by name only when Open runs, so the order
// of creation does not matter.
TEST(NamedItems, OpeningANodeOpensItsOwnerChainFromTheTop)
{
    World w;
    NodePtr db(new Node(nullptr, &w, 3, "Data", "Sess"));
    NodePtr session(new Node(nullptr, &w, 2, "Sess", "Cli"));
    NodePtr client(new Node(nullptr, &w, 1, "Cli"));
    db->Open();
    EXPECT_EQ(w.trace, (Trace{"open Cli", "open Sess", "open Data"}));
    EXPECT_TRUE(client->Active() && session->Active() && db->Active());
    EXPECT_EQ(db->GetOwner(), session.get());
    EXPECT_EQ(session->DependentList()->Count(), 1);
    EXPECT_EQ(session->DependentList()->Items(0), db.get());

    w.trace.clear();
    client->Close();
    // Every dependent closes before the node's own close.
    EXPECT_EQ(w.trace, (Trace{"close Data", "close Sess", "close Cli"}));
    EXPECT_FALSE(client->Active() || session->Active() || db->Active());
}

TEST(NamedItems, EmptyOwnerNameBindsTheDefaultOwnerOfTheLevel)
{
    World w;
    NodePtr client(new Node(nullptr, &w, 1, "default"));
    NodePtr session(new Node(nullptr, &w, 2, "S"));
    session->Open();
    EXPECT_EQ(session->GetOwner(), client.get());
    EXPECT_EQ(session->GetOwnerName(), "default");
    EXPECT_TRUE(client->Active());
}

TEST(NamedItems, OpenFailuresRaiseTheirCodesAndLeaveTheNodeClosed)
{
    struct Case {
        const char *what;
        std::string name, ownerName;
        bool makeOwner;
        TskResult code;
        const char *inMessage;
    };
    // Each case gives the code expected and a fragment the error message must contain.
    const Case cases[] = {
        {"no name", "", "C", true, 54537, "[SessionName]"},
        {"no owner name and no default", "S", "", false, 54538, "without specifying an owner"},
        {"owner of that name missing", "S", "Nobody", true, 54536, "[S] has no owner"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        // Without the client no node called "default" exists, so the empty owner name has nothing
        // to bind to.
        NodePtr client(c.makeOwner ? new Node(nullptr, &w, 1, "C") : nullptr);
        NodePtr session(new Node(nullptr, &w, 2, c.name, c.ownerName));
        std::string message;
        EXPECT_EQ(CodeOf([&] { session->Open(); }, &message), c.code);
        EXPECT_NE(message.find(c.inMessage), std::string::npos) << message;
        EXPECT_FALSE(session->Active());
        // No open ran at all, neither the owner's nor the node's own.
        EXPECT_TRUE(w.trace.empty());
    }
}

// Since failOpen is "S", the client opens, the session's open throws, and the database is never
// reached. Exception is not EskDatabaseError, so EXPECT_THROW is used here rather than CodeOf.
TEST(NamedItems, AFailedOwnerOpenLeavesTheDependentClosedAndTheChainAsFarAsItGot)
{
    World w;
    w.failOpen = "S";
    NodePtr client(new Node(nullptr, &w, 1, "C"));
    NodePtr session(new Node(nullptr, &w, 2, "S", "C"));
    NodePtr db(new Node(nullptr, &w, 3, "D", "S"));
    EXPECT_THROW(db->Open(), Exception);
    EXPECT_TRUE(client->Active());
    EXPECT_FALSE(session->Active());
    EXPECT_FALSE(db->Active());
}

// CheckInactive(false) raises on an open node, while CheckInactive(true) closes it instead.
TEST(NamedItems, MustBeOpenAndMustBeClosedChecks)
{
    World w;
    NodePtr client(new Node(nullptr, &w, 1, "C"));
    EXPECT_EQ(CodeOf([&] { client->CheckActive(); }), 54535);
    client->Open();
    EXPECT_EQ(CodeOf([&] { client->CheckInactive(false); }), 54534);
    EXPECT_TRUE(client->Active());
    client->CheckInactive(true);
    EXPECT_FALSE(client->Active());
}

// A change of owner name that still matches the same owner keeps the node open and bound. A new
// owner name or a null owner closes and unbinds it. A rename of the node itself closes it but
// leaves it in the owner's dependents. In every case the owner stays open.
TEST(NamedItems, RenamesAndOwnerNameChanges)
{
    struct Case {
        const char *what;
        std::function<void(Node &db)> change;
        bool staysOpen;
        bool staysBound;
    };
    const Case cases[] = {
        {"owner name equal but for letter case", [](Node &d) { d.SetOwnerName("sESS"); }, true,
         true},
        {"other owner name", [](Node &d) { d.SetOwnerName("Other"); }, false, false},
        {"own rename", [](Node &d) { d.SetDBName("Renamed"); }, false, true},
        {"bound to no owner", [](Node &d) { d.SetOwner(nullptr); }, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        NodePtr client(new Node(nullptr, &w, 1, "Cli"));
        NodePtr session(new Node(nullptr, &w, 2, "Sess", "Cli"));
        NodePtr db(new Node(nullptr, &w, 3, "Data", "Sess"));
        db->Open();
        c.change(*db);
        EXPECT_EQ(db->Active(), c.staysOpen);
        EXPECT_EQ(session->HasDependent(db.get()), c.staysBound);
        EXPECT_EQ(session->DependentList()->Count(), c.staysBound ? 1 : 0);
        EXPECT_TRUE(session->Active());
    }
}

TEST(NamedItems, LookUpByNameIgnoresLetterCase)
{
    World w;
    NodePtr client(new Node(nullptr, &w, 1, "Cli"));
    NodePtr a(new Node(nullptr, &w, 2, "Alpha", "Cli"));
    NodePtr b(new Node(nullptr, &w, 2, "Beta", "Cli"));
    NodePtr other(new Node(nullptr, &w, 2, "Gamma")); // not bound to the client
    // GetOwner binds by name without opening, which fills the client's dependent list with exactly
    // a and b.
    a->GetOwner();
    b->GetOwner();
    TskDBList *list = client->DependentList();
    ASSERT_EQ(list->Count(), 2);
    struct Case {
        const char *name;
        Node *expected;
    };
    for (const Case &c : {Case{"alpha", a.get()}, Case{"BETA", b.get()}, Case{"gamma", nullptr},
                          Case{"", nullptr}, Case{"Alph", nullptr}}) {
        SCOPED_TRACE(c.name);
        // Found starts as a non-null node, so each case checks that FindItem overwrites it, with
        // nullptr on a miss. "Alph" shows that a prefix does not match.
        TskDBListItem *found = other.get();
        EXPECT_EQ(list->FindItem(c.name, found), c.expected != nullptr);
        EXPECT_EQ(found, c.expected);
    }
    TskDBListItem *found = nullptr;
    // The level list holds Gamma even though no owner lists it as a dependent.
    EXPECT_TRUE(w.levels[1].FindItem("GAMMA", found));
    EXPECT_EQ(found, other.get());
    EXPECT_FALSE(w.levels[1].FindItem("delta", found));
    EXPECT_EQ(found, nullptr);
}

TEST(NamedItems, DependentListIndexIsChecked)
{
    World w;
    NodePtr client(new Node(nullptr, &w, 1, "Cli"));
    EXPECT_EQ(client->DependentList()->Count(), 0);
    NodePtr s(new Node(nullptr, &w, 2, "S", "Cli"));
    s->GetOwner();
    try {
        // With one dependent, index 1 is one past the end.
        client->DependentList()->Items(1);
        ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "1 not < 1");
    }
    EXPECT_THROW(client->DependentList()->Items(-1), Exception);
}

TEST(NamedItems, DestroyedOwnerLeavesDependentsClosedKeepingTheName)
{
    World w;
    NodePtr client(new Node(nullptr, &w, 1, "Cli"));
    NodePtr session(new Node(nullptr, &w, 2, "Sess", "Cli"));
    NodePtr db(new Node(nullptr, &w, 3, "Data", "Sess"));
    db->Open();
    // Freeing the open owner closes the database and unbinds it but keeps its owner name. The next
    // Open finds "SESS" under that name, ignoring letter case, and opens it too.
    session.reset();
    EXPECT_FALSE(db->Active());
    EXPECT_TRUE(client->Active());
    EXPECT_EQ(db->GetOwnerName(), "Sess");
    EXPECT_EQ(db->GetOwner(), nullptr);
    EXPECT_EQ(client->DependentList()->Count(), 0);

    NodePtr again(new Node(nullptr, &w, 2, "SESS", "Cli"));
    db->Open();
    EXPECT_EQ(db->GetOwner(), again.get());
    EXPECT_TRUE(again->Active());
}

TEST(NamedItems, FreeingAnOpenHierarchyInAnyOrderLeavesNothingDangling)
{
    // Starting sorted, next_permutation visits all six freeing orders.
    std::array<int, 3> order{0, 1, 2};
    do {
        World w;
        // Raw pointers freed by Free; nodes[k] holds level k + 1, and a null entry marks a freed
        // node.
        std::array<Node *, 3> nodes{new Node(nullptr, &w, 1, "C"),
                                    new Node(nullptr, &w, 2, "S", "C"),
                                    new Node(nullptr, &w, 3, "D", "S")};
        nodes[2]->Open();
        for (int i : order) {
            nodes[i]->Free();
            nodes[i] = nullptr;
            // Whatever is left is either still bound to a live owner or closed.
            for (Node *n : nodes) {
                if (!n)
                    continue;
                // Each survivor's owner name and dependent list are read after every Free,
                // touching any link it still holds to the node just freed.
                n->GetOwnerName();
                n->DependentList()->Count();
                // nodes[Level() - 2] is the slot of this node's owner.
                if (n->Level() > 1 && !nodes[n->Level() - 2]) {
                    EXPECT_FALSE(n->Active());
                }
            }
        }
        for (const auto &list : w.levels)
            EXPECT_EQ(list.Count(), 0);
    } while (std::next_permutation(order.begin(), order.end()));
}

// Ways a deferred open is recorded: the platform's reading of a form, or explicit loading
// brackets on nodes built in code.
TEST(NamedItems, DeferredOpeningRunsClientsFirstWhateverTheOrder)
{
    struct Case {
        const char *what;
        std::array<int, 3> creation; // levels, in creation order
        bool throughReading;
    };
    const Case cases[] = {
        {"database first, brackets", {3, 2, 1}, false},
        {"client first, brackets", {1, 2, 3}, false},
        {"session first, reading", {2, 3, 1}, true},
        {"database first, reading", {3, 1, 2}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        // Nodes take form as their component owner, so made keeps raw pointers without freeing
        // them.
        TComponentPtr<TComponent> form(new TComponent(nullptr));
        std::vector<Node *> made;
        auto build = [&] {
            for (int level : c.creation) {
                auto *n = new Node(form.get(), &w, level);
                if (!c.throughReading)
                    n->BeginLoading();
                n->SetDBName(level == 1 ? "C" : level == 2 ? "S" : "D");
                if (level > 1)
                    n->SetOwnerName(level == 2 ? "C" : "S");
                // While loading, Open only records the request: the node stays closed with
                // StreamedActive set.
                n->Open();
                EXPECT_FALSE(n->Active());
                EXPECT_TRUE(n->StreamedActive());
                made.push_back(n);
            }
        };
        if (c.throughReading) {
            // ReadComponent runs build as the reading of form, which puts the nodes in the loading
            // state without BeginLoading.
            ReadComponent(form.get(), build);
        } else {
            build();
            // Ending the bracket of one node runs the pass for every recorded node, clients first:
            // with creation {3, 2, 1} the first node is D, yet the trace reads C, S, D.
            made.front()->EndLoading();
        }
        EXPECT_EQ(w.trace, (Trace{"open C", "open S", "open D"}));
        for (Node *n : made) {
            EXPECT_TRUE(n->Active());
            EXPECT_FALSE(n->StreamedActive());
            EXPECT_FALSE(n->Loading());
        }
    }
}

TEST(NamedItems, DeferredNodeWhoseOwnerFailedStaysClosedUntilALaterPass)
{
    World w;
    w.failOpen = "C";
    TComponentPtr<TComponent> form(new TComponent(nullptr));
    Node *client = nullptr;
    Node *session = nullptr;
    EXPECT_THROW(ReadComponent(form.get(),
                               [&] {
                                   client = new Node(form.get(), &w, 1, "C");
                                   session = new Node(form.get(), &w, 2, "S", "C");
                                   // The session's request is recorded before the client's. The
                                   // pass still tries the client first, which throws, so the
                                   // session is never opened.
                                   session->Open();
                                   client->Open();
                               }),
                 Exception);
    EXPECT_TRUE(client->LoadActiveFailed());
    EXPECT_FALSE(client->Active());
    EXPECT_FALSE(session->Active());
    EXPECT_TRUE(session->StreamedActive());
    // Both stay recorded: a later pass, once the owner can open, opens them in order.
    w.failOpen.clear();
    // A fresh bracket on the session alone runs a pass that also opens the still-recorded client,
    // and opens it first.
    session->BeginLoading();
    session->EndLoading();
    EXPECT_TRUE(client->Active());
    EXPECT_FALSE(client->LoadActiveFailed());
    EXPECT_TRUE(session->Active());
    EXPECT_FALSE(session->StreamedActive());
    EXPECT_EQ(w.trace, (Trace{"open C", "open S"}));
}

TEST(NamedItems, CloseRequestWhileLoadingOnlyRecordsAndFreedNodesAreNotReached)
{
    World w;
    NodePtr client(new Node(nullptr, &w, 1, "C"));
    client->Open();
    client->BeginLoading();
    // While loading, Close only records, so the client stays open. Ending the bracket leaves it
    // open, and the trace keeps only the open from before the bracket.
    client->Close();
    EXPECT_TRUE(client->Active());
    auto *gone = new Node(nullptr, &w, 2, "S", "C");
    gone->BeginLoading();
    gone->Open();
    gone->Free(); // recorded, then freed before the pass
    client->EndLoading();
    EXPECT_TRUE(client->Active());
    EXPECT_FALSE(client->Loading());
    EXPECT_EQ(w.trace, (Trace{"open C"}));
}

TEST(NamedItems, CloseTemporaryDependentsFreesOnlyTemporariesByReference)
{
    World w;
    NodePtr client(new Node(nullptr, &w, 1, "C"));
    std::vector<Node *> kept;
    for (const char *name : {"k1", "k2"}) {
        kept.push_back(new Node(nullptr, &w, 2, name, "C"));
        kept.back()->GetOwner();
    }
    std::vector<std::string> temporaries{"t1", "t2", "t3"};
    Node *made = nullptr;
    for (const std::string &name : temporaries) {
        auto *t = new Node(nullptr, &w, 2, name, "C");
        // Only the temporaries are opened; the kept nodes are merely bound through GetOwner.
        t->SetTemporary(true);
        t->Open();
        // Closing it adds a permanent dependent, which moves the others in the list.
        if (name == "t2")
            t->onClose = [&] {
                made = new Node(nullptr, &w, 2, "late", "C");
                made->GetOwner();
            };
    }
    // Two kept dependents plus three temporaries.
    ASSERT_EQ(client->DependentList()->Count(), 5);
    client->CloseTemporaryDependents();
    ASSERT_NE(made, nullptr);
    // The three temporaries are gone, and the dependent added during t2's close stays; the level
    // list counts the same three survivors, since Destroy removes freed nodes.
    EXPECT_EQ(client->DependentList()->Count(), 3);
    for (Node *k : kept)
        EXPECT_TRUE(client->HasDependent(k));
    EXPECT_TRUE(client->HasDependent(made));
    EXPECT_EQ(w.levels[1].Count(), 3);
    for (const std::string &name : temporaries)
        EXPECT_NE(std::find(w.trace.begin(), w.trace.end(), "close " + name), w.trace.end());
    // Kept and late nodes are raw pointers, so they are freed by hand before the client's NodePtr
    // frees the client.
    for (Node *k : kept)
        k->Free();
    made->Free();
}

} // namespace
