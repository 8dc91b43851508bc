// Loggable components and state components: the nine-state lifecycle walked one step at a time
// through a fixed next-state table, with a hook on entering four of the states.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "skllbase.h"
#include "sklllog.h"

// A component with an optional event log.
class TskLoggableComponent : public TskComponent {
public:
    explicit TskLoggableComponent(TComponent *owner);

    TskBaseLog *EventLog() const { return eventLog_; }
    // The old log is told that this component goes away, the new one is asked to tell this
    // component when it is freed.
    virtual void SetEventLog(TskBaseLog *log);
    virtual bool EventLogEnabled() const { return eventLogEnabled_; }
    virtual void SetEventLogEnabled(bool value) { eventLogEnabled_ = value; }
    // Writes Text when the log is enabled and assigned.
    virtual void LogMsg(const std::string &text);

protected:
    void Destroy() override;
    using TskComponent::Notification;
    void Notification(TComponent *component, TOperation operation) override;

private:
    TskBaseLog *eventLog_ = nullptr;
    bool eventLogEnabled_ = false;
};

// Values in this order; the order indexes the next-state table.
enum TskState : std::uint8_t {
    sksInactive,
    sksInitializing,
    sksStarting,
    sksStarted,
    sksShuttingDown,
    sksStopping,
    sksStopped,
    sksUnsupported,
    sksFailed
};

// The state entered by the next step from `current` towards `target`.
TskState NextStateTowards(TskState current, TskState target);

// A component with a lifecycle. State changes are made by one thread at a time (the owner's).
class TskStateComponent : public TskLoggableComponent {
public:
    explicit TskStateComponent(TComponent *owner);

    TskState State() const { return state_; }

    // Called after every step of a state change.
    std::function<void(TskStateComponent *sender)> OnStateChange;

    // Raise EskServerComponentError 1285 unless inactive, unsupported or failed; 1286 unless
    // started.
    virtual void CheckInactive() const;
    virtual void CheckStarted() const;

    // Walks to Target one step at a time, calling the entered state's hook and then
    // OnStateChange. When a hook or the event raises, the work already done is undone by the
    // shutting-down and inactive hooks and the component rests in sksInactive (or sksFailed when
    // that undoing fails too); the exception travels on.
    virtual void SetState(TskState target);
    virtual void SetStateInactive() { SetState(sksInactive); }
    virtual void SetStateStarted() { SetState(sksStarted); }
    virtual void SetStateStopped() { SetState(sksStopped); }

protected:
    virtual void EnterInitializing() = 0;
    virtual void EnterShuttingDown() = 0;
    virtual void EnterInactive() = 0;
    virtual void EnterStarting() = 0;

    // dnDeactivate to the dependents, then the component goes inactive.
    void BeforeDestruction() override;
    void Destroy() override;

private:
    void EnterHook(TskState state);
    void WalkBack(TskState reached, bool hookFailed);

    TskState state_ = sksInactive;
};
