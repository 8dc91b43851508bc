// Components: the nine-state lifecycle through its next-state table, failing hooks, dependents
// notified from a snapshot, destruction notices, owners, free notification and the log.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "skerry_units.h"
#include "skllbase.h"
#include "skllcomp.h"
#include "skllexcp.h"
#include "sklllog.h"
#include "skunits.h"

namespace {

using Trace = std::vector<std::string>;

// Indexes the array by the state's value, so the nine names must follow the TskState enumeration
// order from 0 to 8; a value outside that range would read past the array.
const char *StateName(TskState s)
{
    static const char *const names[] = {"inactive", "initializing",  "starting",
                                        "started",  "shutting down", "stopping",
                                        "stopped",  "unsupported",   "failed"};
    return names[s];
}

// Records its hooks and state-change events; a hook can be made to fail.
class Machine : public TskStateComponent {
public:
    // With no trace passed the machine writes into its own; passing one lets several machines and
    // listeners write into a single ordered sequence. The handler records the state that has just
    // been entered, which is why each event line follows its hook.
    explicit Machine(TskComponent *owner = nullptr, Trace *trace = nullptr)
        : TskStateComponent(owner), trace_(trace ? trace : &own_)
    {
        OnStateChange = [this](TskStateComponent *sender) {
            trace_->push_back(std::string("event ") + StateName(sender->State()));
        };
    }
    Trace &trace() { return *trace_; }
    // Name of the hook that throws, or "any" to make every hook throw; an empty string means no
    // hook fails.
    std::string failIn;

protected:
    void EnterInitializing() override { Hook("EnterInitializing"); }
    void EnterStarting() override { Hook("EnterStarting"); }
    void EnterShuttingDown() override { Hook("EnterShuttingDown"); }
    void EnterInactive() override { Hook("EnterInactive"); }

private:
    // The name is recorded before the throw, so a failing hook still shows in the trace and the
    // tests can see where the walk stopped.
    void Hook(const std::string &name)
    {
        trace_->push_back(name);
        if (failIn == name || failIn == "any")
            throw Exception(name + " failed");
    }
    Trace own_;
    Trace *trace_;
};

// Example from the table: from started (3) towards inactive (0) the next state is shutting down
// (4); from stopped (6) towards started (3) the next state is initializing (1). Every entry in the
// unsupported and failed rows is the row's own state, so no target ever leads out of them.
TEST(StateTable, EveryEntryOfTheNextStateTable)
{
    // Row: current state; column: target; entry: the next state.
    const int expected[9][9] = {
        {0, 1, 1, 1, 1, 1, 1, 7, 8}, {0, 2, 2, 2, 2, 2, 2, 0, 0}, {0, 3, 2, 3, 3, 3, 3, 0, 0},
        {4, 5, 5, 3, 4, 5, 5, 0, 0}, {0, 0, 0, 0, 4, 0, 0, 0, 0}, {6, 6, 6, 6, 6, 5, 6, 0, 0},
        {1, 1, 1, 1, 1, 1, 6, 0, 0}, {7, 7, 7, 7, 7, 7, 7, 7, 7}, {8, 8, 8, 8, 8, 8, 8, 8, 8},
    };
    // All 81 pairs are checked, and the streamed message names the pair that differs.
    for (int from = 0; from < 9; ++from) {
        for (int to = 0; to < 9; ++to) {
            EXPECT_EQ(NextStateTowards(static_cast<TskState>(from), static_cast<TskState>(to)),
                      expected[from][to])
                << from << " -> " << to;
        }
    }
}

// One walk: the states applied first as setup, the final target, and the trace expected from the
// final SetState call alone.
struct Path {
    std::vector<TskState> setup;
    TskState target;
    Trace expected;
};

// Each step calls its hook before the state-change event; stopping and stopped have no overridden
// hook here, so only their events appear.
TEST(StateComponent, PathsWalkTheTableCallingHooksThenTheEvent)
{
    const Path paths[] = {
        {{},
         sksStarted,
         {"EnterInitializing", "event initializing", "EnterStarting", "event starting",
          "event started"}},
        {{sksStarted},
         sksInactive,
         {"EnterShuttingDown", "event shutting down", "EnterInactive", "event inactive"}},
        {{sksStarted}, sksStopped, {"event stopping", "event stopped"}},
        {{sksStarted, sksStopped},
         sksStarted,
         {"EnterInitializing", "event initializing", "EnterStarting", "event starting",
          "event started"}},
        {{sksStarted, sksStopped},
         sksInactive,
         {"EnterInitializing", "event initializing", "EnterInactive", "event inactive"}},
        {{}, sksFailed, {"event failed"}},
        {{}, sksUnsupported, {"event unsupported"}},
        // Straight back to inactive (no shutting down), then the one step.
        {{sksStarted}, sksUnsupported, {"EnterInactive", "event inactive", "event unsupported"}},
        {{sksStarted, sksStopped}, sksFailed, {"EnterInactive", "event inactive", "event failed"}},
        {{sksFailed}, sksStarted, {}},
        {{sksUnsupported}, sksInactive, {}},
        {{sksStarted}, sksStarted, {}},
    };
    for (const Path &p : paths) {
        SCOPED_TRACE(testing::Message() << "to " << StateName(p.target));
        TskComponentPtr<Machine> m(new Machine);
        for (TskState s : p.setup)
            m->SetState(s);
        // Clearing here leaves only what the final call records to compare with the expectation.
        m->trace().clear();
        m->SetState(p.target);
        EXPECT_EQ(m->trace(), p.expected);
        // Setting a state on a failed or unsupported component changes nothing, so in those cases
        // the end state is the last setup state and not the target.
        TskState expectedEnd = p.target;
        if (!p.setup.empty() && (p.setup.back() == sksFailed || p.setup.back() == sksUnsupported))
            expectedEnd = p.setup.back();
        EXPECT_EQ(m->State(), expectedEnd);
    }
}

// A failure part-way leaves nothing half built behind a false state: the shutting-down and
// inactive hooks undo the steps, and the exception reaches the caller.
TEST(StateComponent, AFailingStepIsUndoneThroughTheShutdownHooks)
{
    // Each case makes one hook throw. In the expected traces the undo runs EnterShuttingDown and
    // EnterInactive without recording any event, and a hook that throws records no event of its
    // own. If EnterInactive itself fails there is nothing left to undo with, and the component
    // ends in failed instead of inactive.
    const struct {
        const char *failIn;
        std::vector<TskState> setup;
        TskState target;
        Trace expected;
        TskState end;
    } cases[] = {
        {"EnterStarting",
         {},
         sksStarted,
         {"EnterInitializing", "event initializing", "EnterStarting", "EnterShuttingDown",
          "EnterInactive"},
         sksInactive},
        {"EnterInitializing",
         {sksStarted, sksStopped},
         sksStarted,
         {"EnterInitializing", "EnterShuttingDown", "EnterInactive"},
         sksInactive},
        {"EnterShuttingDown",
         {sksStarted},
         sksInactive,
         {"EnterShuttingDown", "EnterInactive"},
         sksInactive},
        {"EnterInactive",
         {sksStarted},
         sksInactive,
         {"EnterShuttingDown", "event shutting down", "EnterInactive"},
         sksFailed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failIn);
        TskComponentPtr<Machine> m(new Machine);
        for (TskState s : c.setup)
            m->SetState(s);
        m->trace().clear();
        m->failIn = c.failIn;
        EXPECT_THROW(m->SetState(c.target), Exception);
        EXPECT_EQ(m->trace(), c.expected);
        EXPECT_EQ(m->State(), c.end);
        // Cleared so that later hook calls on this machine do not throw.
        m->failIn.clear();
    }
}

// The listener throws only once started has been reached. The exception reaches the caller
// unchanged, the shutdown hooks still bring the state back to inactive, and no event is recorded
// on the way down.
TEST(StateComponent, AFailingEventAfterStartedTakesTheComponentDown)
{
    TskComponentPtr<Machine> m(new Machine);
    Trace trace;
    // This replaces the handler the Machine constructor installed, so m->trace() now holds only
    // hook names and the events go to the local trace.
    m->OnStateChange = [&](TskStateComponent *sender) {
        trace.push_back(StateName(sender->State()));
        if (sender->State() == sksStarted)
            throw Exception("listener failed");
    };
    try {
        m->SetState(sksStarted);
        ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "listener failed");
    }
    EXPECT_EQ(m->State(), sksInactive);
    EXPECT_EQ(trace, (Trace{"initializing", "starting", "started"}));
    Trace hooks(m->trace().begin(), m->trace().end());
    EXPECT_EQ(hooks,
              (Trace{"EnterInitializing", "EnterStarting", "EnterShuttingDown", "EnterInactive"}));
}

// With every hook failing, the undo fails as well and the component lands in failed. A later
// SetState is then ignored without calling any hook or event, so the trace stays empty.
TEST(StateComponent, AFailureThatCannotBeUndoneEndsInFailed)
{
    TskComponentPtr<Machine> m(new Machine);
    m->failIn = "any";
    EXPECT_THROW(m->SetState(sksStarted), Exception);
    EXPECT_EQ(m->State(), sksFailed);
    m->failIn.clear();
    m->trace().clear();
    m->SetState(sksStarted); // failed stays failed, without events
    EXPECT_EQ(m->State(), sksFailed);
    EXPECT_TRUE(m->trace().empty());
}

// Only inactive, unsupported and failed satisfy CheckInactive, and only started satisfies
// CheckStarted; a stopped component passes neither check.
TEST(StateComponent, CheckInactiveAndCheckStarted)
{
    const struct {
        std::vector<TskState> setup;
        bool inactiveOk;
        bool startedOk;
    } cases[] = {
        {{}, true, false},
        {{sksStarted}, false, true},
        {{sksStarted, sksStopped}, false, false},
        {{sksUnsupported}, true, false},
        {{sksFailed}, true, false},
    };
    for (const auto &c : cases) {
        TskComponentPtr<Machine> m(new Machine);
        for (TskState s : c.setup)
            m->SetState(s);
        SCOPED_TRACE(StateName(m->State()));
        if (c.inactiveOk) {
            EXPECT_NO_THROW(m->CheckInactive());
        } else {
            try {
                m->CheckInactive();
                ADD_FAILURE() << "no exception";
            } catch (const EskServerComponentError &e) {
                // Each failing check raises EskServerComponentError carrying its own code. The
                // exact text, including the bracketed codes, is part of what is checked.
                EXPECT_EQ(e.ErrorCode(), 1285);
                EXPECT_EQ(e.Message(), "Skerry: This object must be inactive before performing "
                                       "this operation. [$505/1285]");
            }
        }
        if (c.startedOk) {
            EXPECT_NO_THROW(m->CheckStarted());
        } else {
            try {
                m->CheckStarted();
                ADD_FAILURE() << "no exception";
            } catch (const EskServerComponentError &e) {
                EXPECT_EQ(e.ErrorCode(), 1286);
                EXPECT_EQ(e.Message(), "Skerry: This object must be started before performing "
                                       "this operation. [$506/1286]");
            }
        }
    }
}

// Records the notices it receives into a shared trace.
class Listener : public TskComponent {
public:
    // Has no owner. Its name begins every trace line, in the form "name:how:data".
    Listener(std::string name, Trace *trace) : TskComponent(nullptr), trace_(trace)
    {
        SetName(name);
    }
    // An optional action run after the notice has been recorded, which lets a test act on the
    // sender while the notice is still running.
    std::function<void(std::uint8_t how, TskComponent *sender)> onNotice;

    void DependentNotification(std::uint8_t how, TskComponent *sender, std::int32_t data) override
    {
        trace_->push_back(Name() + ":" + std::to_string(how) + ":" + std::to_string(data));
        if (onNotice)
            onNotice(how, sender);
    }

private:
    Trace *trace_;
};

// A dependent added twice is kept once, a null dependent is ignored, adding the sender to its own
// list throws, and removing something never added does nothing. Notices go to the newest dependent
// first.
TEST(Dependents, DestructionNoticesGoNewestFirstAndOnce)
{
    Trace trace;
    TskComponentPtr<Listener> a(new Listener("a", &trace)), b(new Listener("b", &trace)),
        c(new Listener("c", &trace));
    // The machine keeps its own trace, so its hooks do not appear in the shared listener trace;
    // only the notices do.
    auto *sender = new Machine;
    sender->AddDependent(a.get());
    sender->AddDependent(b.get());
    sender->AddDependent(c.get());
    sender->AddDependent(b.get()); // recorded once
    sender->AddDependent(nullptr);
    EXPECT_EQ(sender->DependentCount(), 3);
    EXPECT_THROW(sender->AddDependent(sender), Exception);
    sender->RemoveDependent(sender); // never added: nothing

    sender->SetState(sksStarted);
    sender->trace().clear();
    sender->Free();
    // A state component deactivates first: notice 4, the walk to inactive, then notice 5.
    EXPECT_EQ(trace, (Trace{"c:4:0", "b:4:0", "a:4:0", "c:5:0", "b:5:0", "a:5:0"}));
}

TEST(Dependents, ASecondDestructionNoticeIsNotSent)
{
    class Noisy : public TskComponent {
    public:
        Noisy() : TskComponent(nullptr) {}

    protected:
        // Sends a destroy notice, then a deactivate notice, then lets the base send destroy again.
        // The expected trace shows the second destroy is dropped while the deactivate sent between
        // the two still arrives.
        void Destroy() override
        {
            NotifyDependents(dnDestroy);
            NotifyDependents(dnDeactivate);
            TskComponent::Destroy(); // sends dnDestroy again
        }
    };
    Trace trace;
    TskComponentPtr<Listener> a(new Listener("a", &trace));
    auto *noisy = new Noisy;
    noisy->AddDependent(a.get());
    // The Ex form carries a data value, which appears as the third field of the trace line.
    noisy->NotifyDependentsEx(dnConnectionLost, 77);
    noisy->Free();
    EXPECT_EQ(trace, (Trace{"a:10:77", "a:5:0", "a:4:0"}));
}

// Receivers that change the sender's dependents while being notified: the sender holds no lock
// then, so nothing deadlocks even with other threads alive, and a dependent removed before its
// turn is not notified.
TEST(Dependents, ReceiversMayAddAndRemoveDependentsDuringANotice)
{
    // The dependents are notified newest first, so c runs before b and a. Removing b before its
    // turn means b is never notified, and late, added during the notice, is not reached by it.
    // After the notice a and late remain, which gives the count of 2.
    Trace trace;
    TskComponentPtr<Listener> a(new Listener("a", &trace)), b(new Listener("b", &trace)),
        c(new Listener("c", &trace)), late(new Listener("late", &trace));
    // Freed before its dependents (which do not unregister themselves here).
    TskComponentPtr<TskComponent> sender(new TskComponent(nullptr));
    sender->AddDependent(a.get());
    sender->AddDependent(b.get());
    sender->AddDependent(c.get());
    c->onNotice = [&](std::uint8_t, TskComponent *from) {
        from->RemoveDependent(c.get()); // itself
        from->RemoveDependent(b.get()); // one not yet notified
        from->AddDependent(late.get()); // one added meanwhile waits for the next notice
    };
    // The thread does nothing; it exists only so that a second thread is alive while the notice
    // runs.
    std::thread bystander([] {}); // a second thread exists while the notice runs
    sender->NotifyDependents(dnRebind);
    bystander.join();
    EXPECT_EQ(trace, (Trace{"c:6:0", "a:6:0"}));
    EXPECT_EQ(sender->DependentCount(), 2);
    EXPECT_TRUE(sender->HasDependent(late.get()));
    EXPECT_FALSE(sender->HasDependent(b.get()));
}

// SetVersion has no effect: Version always returns the same string.
TEST(Component, VersionIsFixed)
{
    TskComponentPtr<TskComponent> c(new TskComponent(nullptr));
    EXPECT_EQ(c->Version(), "2.0500");
    c->SetVersion("9.9");
    EXPECT_EQ(c->Version(), "2.0500");
}

// Owned components are freed with their owner through their whole tear-down, so a started
// child still walks its shutdown hooks.
TEST(Component, OwnerFreesOwnedComponentsLastFirst)
{
    // Both children write into the shared trace. Components(1) returns the second child created,
    // so children are indexed in creation order.
    Trace trace;
    auto *owner = new TskComponent(nullptr);
    auto *first = new Machine(owner, &trace);
    first->SetName("first");
    auto *second = new Machine(owner, &trace);
    second->SetName("second");
    EXPECT_EQ(owner->ComponentCount(), 2);
    EXPECT_EQ(owner->Components(1), second);
    EXPECT_EQ(first->Owner(), owner);
    // Each started child is torn down as in the destruction test: notice 4, shutting down,
    // inactive, then notice 5. The two children's sequences are identical, so the trace cannot
    // tell them apart.
    second->SetState(sksStarted);
    first->SetState(sksStarted);
    trace.clear();
    TskComponentPtr<Listener> watcher(new Listener("w", &trace));
    first->AddDependent(watcher.get());
    second->AddDependent(watcher.get());

    owner->Free();
    EXPECT_EQ(trace, (Trace{"w:4:0", "EnterShuttingDown", "event shutting down", "EnterInactive",
                            "event inactive", "w:5:0", "w:4:0", "EnterShuttingDown",
                            "event shutting down", "EnterInactive", "event inactive", "w:5:0"}));
}

// A failing tear-down of one owned component neither stops the others from being freed nor
// keeps the failure from the caller.
TEST(Component, AFailingChildDoesNotStrandItsSiblings)
{
    // Static because a local class cannot capture a local variable but can use a static one. It
    // counts the destructors that actually run.
    static int freed = 0;
    class Counted : public TskComponent {
    public:
        explicit Counted(TskComponent *owner) : TskComponent(owner) {}

    protected:
        ~Counted() override { ++freed; }
    };
    class Failing : public Counted {
    public:
        using Counted::Counted;

    protected:
        // Runs the base tear-down first and only then throws, so the component is already torn
        // down when the exception leaves. The test expects all three children to be destroyed and
        // the exception to reach the caller of owner->Free().
        void Destroy() override
        {
            Counted::Destroy();
            throw Exception("child tear-down failed");
        }
    };
    freed = 0;
    auto *owner = new TskComponent(nullptr);
    new Counted(owner);
    new Failing(owner);
    new Counted(owner);
    try {
        owner->Free();
        ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "child tear-down failed");
    }
    EXPECT_EQ(freed, 3);
}

// A freed child removes itself from its owner's list, and afterwards Components(0) yields nullptr
// instead of a stale pointer.
TEST(Component, FreeingAnOwnedComponentLeavesItsOwner)
{
    TskComponentPtr<TskComponent> owner(new TskComponent(nullptr));
    auto *child = new TskComponent(owner.get());
    EXPECT_EQ(owner->ComponentCount(), 1);
    child->Free();
    EXPECT_EQ(owner->ComponentCount(), 0);
    EXPECT_EQ(owner->Components(0), nullptr);
}

// Turns each write into a line of the shared trace. A block is recorded only as its title and
// length, never as its bytes.
class CaptureLog : public TskBaseLog {
public:
    explicit CaptureLog(Trace *lines) : TskBaseLog(nullptr), lines_(lines) {}
    void WriteBlock(const std::string &title, const void *, std::int32_t length) override
    {
        lines_->push_back(title + "/" + std::to_string(length));
    }
    void WriteString(const std::string &text) override { lines_->push_back(text); }
    void WriteFormatted(const std::string &format, std::initializer_list<FormatArg> args) override
    {
        lines_->push_back(Format(format, args));
    }
    void WriteStrings(const std::vector<std::string> &lines) override
    {
        lines_->insert(lines_->end(), lines.begin(), lines.end());
    }

private:
    Trace *lines_;
};

// LogMsg writes only when a log is assigned and SetEventLogEnabled(true) has been called; the
// first two messages are dropped for lack of one or the other.
TEST(Loggable, LogMsgWritesOnlyWhenEnabledAndAssignedAndAFreedLogIsForgotten)
{
    Trace lines;
    TskComponentPtr<Machine> m(new Machine);
    auto *log = new CaptureLog(&lines);
    m->LogMsg("no log yet");
    m->SetEventLog(log);
    m->LogMsg("not enabled");
    m->SetEventLogEnabled(true);
    m->LogMsg("written");
    EXPECT_EQ(lines, (Trace{"written"}));
    EXPECT_EQ(m->EventLog(), log);

    // The log's own enabled flag and file name are properties of the log itself, separate from the
    // component's flag, and are only checked to read back what was set.
    log->SetEnabled(true);
    log->SetFileName("quvaro.log");
    EXPECT_TRUE(log->Enabled());
    EXPECT_EQ(log->FileName(), "quvaro.log");

    // Freeing the log clears the component's link to it, so later messages are dropped rather than
    // written to a destroyed object.
    log->Free();
    EXPECT_EQ(m->EventLog(), nullptr);
    m->LogMsg("after the log went");
    EXPECT_EQ(lines, (Trace{"written"}));
}

// Tells its trace when the log it writes to goes away.
class LogWatcher : public Machine {
public:
    LogWatcher(std::string name, Trace *trace) : Machine(nullptr, trace), name_(std::move(name)) {}

protected:
    // The check runs before the base call, while EventLog() still names the log being removed;
    // that is how the test tells "its own log" apart from any other component going away.
    void Notification(TComponent *component, TOperation operation) override
    {
        if (operation == opRemove && component != nullptr && component == EventLog())
            trace().push_back(name_ + " lost its log");
        Machine::Notification(component, operation);
    }

private:
    std::string name_;
};

TEST(Loggable, AComponentFreedBeforeItsLogLeavesNoDanglingLink)
{
    Trace trace;
    auto *log = new CaptureLog(&trace);
    auto *gone = new LogWatcher("gone", &trace);
    auto *stays = new LogWatcher("stays", &trace);
    gone->SetEventLog(log);
    stays->SetEventLog(log);
    gone->Free();
    trace.clear();
    // Only the component still alive hears of the log going (a link left behind would reach
    // the freed one).
    log->Free();
    EXPECT_EQ(trace, (Trace{"stays lost its log"}));
    EXPECT_EQ(stays->EventLog(), nullptr);
    stays->Free();
}

// The set behaves as an unordered set: Include then Exclude of the same flag leaves it empty
// again, and the order of the initializer list does not affect equality.
TEST(LogOptions, SetOperations)
{
    TskTransportLogOptions options;
    EXPECT_TRUE(options.IsEmpty());
    options.Include(sktpLogReplies);
    EXPECT_TRUE(options.Contains(sktpLogReplies));
    EXPECT_FALSE(options.Contains(sktpLogErrors));
    options.Exclude(sktpLogReplies);
    EXPECT_TRUE(options.IsEmpty());
    EXPECT_EQ((TskTransportLogOptions{sktpLogErrors, sktpLogRequests}),
              (TskTransportLogOptions{sktpLogRequests, sktpLogErrors}));
}

} // namespace
