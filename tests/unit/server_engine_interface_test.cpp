// The server-engine interface: state changes walked step by step through the attached
// transports and components before the engine's own hooks, a failed walk undone, components that
// detach themselves while being walked, and the two-way register of interests.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "skclreng.h"
#include "skerry_units.h"
#include "sklleng.h"
#include "skunits.h"

namespace {

// Indexes the array directly by the enum value, so s must be one of the nine states listed, in
// this order.
const char *StateName(TskState s)
{
    static const char *names[] = {"Inactive", "Initializing", "Starting",
                                  "Started",  "ShuttingDown", "Stopping",
                                  "Stopped",  "Unsupported",  "Failed"};
    return names[s];
}

using Log = std::vector<std::string>;

// An engine whose hooks write to the log.
class LoggingEngine : public TSKRemoteServerEngine {
public:
    explicit LoggingEngine(Log &log) : TSKRemoteServerEngine(nullptr), log_(log)
    {
        // Runs after each step, so every "changed:" entry follows the engine's hook for that step
        // and names the state the engine has just reached.
        OnStateChange = [this](TskStateComponent *) {
            log_.push_back(std::string("changed:") + StateName(State()));
        };
    }

protected:
    // No hook is overridden for Started, so the final step of a walk logs only the components and
    // the "changed:" entry.
    void EnterInitializing() override { log_.push_back("engine:Initializing"); }
    void EnterStarting() override { log_.push_back("engine:Starting"); }
    void EnterShuttingDown() override { log_.push_back("engine:ShuttingDown"); }
    void EnterInactive() override { log_.push_back("engine:Inactive"); }

private:
    Log &log_;
};

// A component that writes each state it is told to the log, and can refuse one or detach
// itself when told one.
class Attached : public TskEngineAttachedComponent {
public:
    // A null owner, as for every node these tests build; lifetime is left to TskComponentPtr.
    Attached(std::string name, Log &log)
        : TskEngineAttachedComponent(nullptr), name_(std::move(name)), log_(log)
    {
    }

    // Both default to sksFailed, a state these tests never request, so by default the component
    // neither refuses nor detaches.
    TskState failOn = sksFailed;
    TskState detachOn = sksFailed;

    // Logs the target first, so a refused or self-detaching step still shows in the log; throwing
    // before the base SetState leaves this component's state unchanged.
    void SetState(TskState target) override
    {
        log_.push_back(name_ + ":" + StateName(target));
        if (target == failOn)
            throw std::runtime_error("refused");
        // The ServerEngine() check keeps a component that is not attached from calling through a
        // null engine; after detaching, the base call still moves this component to the target.
        if (target == detachOn && ServerEngine())
            ServerEngine()->DetachComponent(this);
        TskEngineAttachedComponent::SetState(target);
    }

protected:
    void EnterInitializing() override {}
    void EnterShuttingDown() override {}
    void EnterInactive() override {}
    void EnterStarting() override {}

private:
    std::string name_;
    Log &log_;
};

template <class T> using Ptr = TskComponentPtr<T>;

// Going from Inactive to Started passes through Initializing and Starting; at each step the newest
// attached component is told first, then the older one, then the engine's hook.
TEST(EngineStates, EveryStepReachesTheAttachedComponentsBeforeTheEnginesHook)
{
    Log log;
    Ptr<LoggingEngine> engine(new LoggingEngine(log));
    Ptr<Attached> older(new Attached("older", log)), newer(new Attached("newer", log));
    engine->AttachComponent(older.get());
    engine->AttachComponent(newer.get());
    EXPECT_EQ(older->ServerEngine(), engine.get());

    engine->SetState(sksStarted);
    EXPECT_EQ(log,
              (Log{"newer:Initializing", "older:Initializing", "engine:Initializing",
                   "changed:Initializing", "newer:Starting", "older:Starting", "engine:Starting",
                   "changed:Starting", "newer:Started", "older:Started", "changed:Started"}));
    EXPECT_EQ(older->State(), sksStarted);

    log.clear();
    // Asking for the state already held walks nothing, so the log stays empty.
    engine->SetState(sksStarted);
    EXPECT_TRUE(log.empty());

    // Going down walks ShuttingDown and then Inactive, in the same newer-then-older order.
    engine->SetState(sksInactive);
    EXPECT_EQ(log, (Log{"newer:ShuttingDown", "older:ShuttingDown", "engine:ShuttingDown",
                        "changed:ShuttingDown", "newer:Inactive", "older:Inactive",
                        "engine:Inactive", "changed:Inactive"}));
    engine->DetachComponent(older.get());
    engine->DetachComponent(newer.get());
}

TEST(EngineStates, AFailedStepReturnsEngineAndComponentsToWhereTheyWere)
{
    Log log;
    Ptr<LoggingEngine> engine(new LoggingEngine(log));
    Ptr<Attached> older(new Attached("older", log)), newer(new Attached("newer", log));
    engine->AttachComponent(older.get());
    engine->AttachComponent(newer.get());
    // Newer is walked before older, so when older throws on Starting, newer already stands at
    // Starting; the checks below show the undo returns it to Inactive as well.
    older->failOn = sksStarting; // the newer one has stepped to Starting by then

    EXPECT_THROW(engine->SetState(sksStarted), std::runtime_error);
    EXPECT_EQ(engine->State(), sksInactive);
    EXPECT_EQ(older->State(), sksInactive);
    EXPECT_EQ(newer->State(), sksInactive);

    // With refusal switched off, the same walk now succeeds, so a failed walk leaves nothing
    // behind that blocks a retry.
    older->failOn = sksFailed;
    engine->SetState(sksStarted);
    EXPECT_EQ(engine->State(), sksStarted);
    EXPECT_EQ(older->State(), sksStarted);
    engine->DetachComponent(older.get());
    engine->DetachComponent(newer.get());
}

TEST(EngineStates, AComponentMayDetachItselfWhileItIsWalked)
{
    Log log;
    Ptr<LoggingEngine> engine(new LoggingEngine(log));
    Ptr<Attached> leaving(new Attached("leaving", log));
    engine->AttachComponent(leaving.get());
    // Leaves during the Starting step; the engine then carries on to Started with no component
    // attached.
    leaving->detachOn = sksStarting;

    engine->SetState(sksStarted); // would wait for its own lock if the walk held it
    EXPECT_EQ(engine->State(), sksStarted);
    EXPECT_EQ(leaving->ServerEngine(), nullptr);
    EXPECT_TRUE(engine->AttachedComponents().empty());
    // Told Starting once (when it left), and nothing after.
    EXPECT_EQ(std::count(log.begin(), log.end(), "leaving:Started"), 0);
}

// Transports are attached after the component here, yet they are told first.
TEST(EngineStates, AttachedTransportsStepFirstAndAreLetGoWithTheEngine)
{
    Log log;
    Ptr<LoggingEngine> engine(new LoggingEngine(log));
    Ptr<Attached> transport(new Attached("transport", log)), component(new Attached("comp", log));
    engine->AttachTransport(transport.get());
    engine->AttachComponent(component.get());
    engine->SetState(sksInitializing);
    EXPECT_EQ(log, (Log{"transport:Initializing", "comp:Initializing", "engine:Initializing",
                        "changed:Initializing"}));
    // Freeing the engine lets go of its transports and components, so neither keeps a pointer to
    // it.
    engine.reset();
    EXPECT_EQ(transport->ServerEngine(), nullptr);
    EXPECT_EQ(component->ServerEngine(), nullptr);
}

// Sources a and d and targets b and c give two keys on each side; each list keeps the order in
// which interests were added.
TEST(EngineInterests, AreKeptBothWaysAndDrainedKeysAreDropped)
{
    Ptr<TSKRemoteServerEngine> engine(new TSKRemoteServerEngine(nullptr));
    TskInterestStructure *interests = engine->Interests();
    int a, b, c, d;
    engine->AddInterest(&a, &b);
    engine->AddInterest(&a, &c);
    engine->AddInterest(&d, &b);
    engine->AddInterest(&a, &b); // recorded once
    EXPECT_EQ(interests->InterestsOf(&a), (std::vector<const void *>{&b, &c}));
    EXPECT_EQ(interests->InterestedIn(&b), (std::vector<const void *>{&a, &d}));
    EXPECT_EQ(interests->SourceCount(), 2);
    EXPECT_EQ(interests->TargetCount(), 2);

    // d had only this interest, so its source key goes; b is still wanted by a, so the target
    // count stays 2.
    engine->RemoveInterest(&d, &b);
    EXPECT_EQ(interests->SourceCount(), 1); // d has no interest left
    EXPECT_EQ(interests->InterestedIn(&b), (std::vector<const void *>{&a}));

    // a was the last source, so b and c are left with no interested source and both target keys
    // are dropped.
    engine->RemoveAllInterests(&a);
    EXPECT_EQ(interests->SourceCount(), 0);
    EXPECT_EQ(interests->TargetCount(), 0);
    // Forgetting a source that has no interests must do nothing, and must not throw.
    engine->RemoveAllInterests(&a); // nothing to forget
}

TEST(EngineInterests, ADetachedComponentLosesItsInterests)
{
    Log log;
    Ptr<TSKRemoteServerEngine> engine(new TSKRemoteServerEngine(nullptr));
    Ptr<Attached> component(new Attached("c", log));
    int target;
    engine->AttachComponent(component.get());
    engine->AddInterest(component.get(), &target);
    // Detaching also removes every interest the component held as a source.
    engine->DetachComponent(component.get());
    EXPECT_EQ(component->ServerEngine(), nullptr);
    EXPECT_TRUE(engine->Interests()->InterestedIn(&target).empty());
    EXPECT_EQ(engine->Interests()->SourceCount(), 0);
}

} // namespace
