// Loggable and state components.
#include "skllcomp.h"

#include <exception>

#include "skllexcp.h"

// =============================================================================================
// Loggable component

TskLoggableComponent::TskLoggableComponent(TComponent *owner) : TskComponent(owner)
{
}

// Registers for the new log's free notification and drops the old one's, so only the log currently
// held can clear eventLog_ through Notification when it is freed.
void TskLoggableComponent::SetEventLog(TskBaseLog *log)
{
    // Setting the same log again returns early, so its free notification is never removed and then
    // added back.
    if (log == eventLog_)
        return;
    if (eventLog_)
        eventLog_->RemoveFreeNotification(this);
    if (log)
        log->FreeNotification(this);
    eventLog_ = log;
}

// Text is dropped without error when logging is disabled or no log is assigned.
void TskLoggableComponent::LogMsg(const std::string &text)
{
    if (EventLogEnabled() && eventLog_)
        eventLog_->WriteString(text);
}

void TskLoggableComponent::Destroy()
{
    // Detaching the log first removes the free notification this component holds on it, so the log
    // keeps no link to a freed component.
    SetEventLog(nullptr);
    TskComponent::Destroy();
}

void TskLoggableComponent::Notification(TComponent *component, TOperation operation)
{
    TskComponent::Notification(component, operation);
    // Clearing the pointer when the log is freed keeps LogMsg and SetEventLog from touching a
    // freed log.
    if (operation == opRemove && component == eventLog_)
        eventLog_ = nullptr;
}

// =============================================================================================
// State component

namespace {

// Row: the current state; column: the target; entry: the state the next step enters.
// clang-format off
constexpr TskState kNextState[9][9] = {
    /* inactive      */ {sksInactive, sksInitializing, sksInitializing, sksInitializing,
                         sksInitializing, sksInitializing, sksInitializing, sksUnsupported,
                         sksFailed},
    /* initializing  */ {sksInactive, sksStarting, sksStarting, sksStarting, sksStarting,
                         sksStarting, sksStarting, sksInactive, sksInactive},
    /* starting      */ {sksInactive, sksStarted, sksStarting, sksStarted, sksStarted, sksStarted,
                         sksStarted, sksInactive, sksInactive},
    /* started       */ {sksShuttingDown, sksStopping, sksStopping, sksStarted, sksShuttingDown,
                         sksStopping, sksStopping, sksInactive, sksInactive},
    /* shutting down */ {sksInactive, sksInactive, sksInactive, sksInactive, sksShuttingDown,
                         sksInactive, sksInactive, sksInactive, sksInactive},
    /* stopping      */ {sksStopped, sksStopped, sksStopped, sksStopped, sksStopped, sksStopping,
                         sksStopped, sksInactive, sksInactive},
    /* stopped       */ {sksInitializing, sksInitializing, sksInitializing, sksInitializing,
                         sksInitializing, sksInitializing, sksStopped, sksInactive, sksInactive},
    /* unsupported   */ {sksUnsupported, sksUnsupported, sksUnsupported, sksUnsupported,
                         sksUnsupported, sksUnsupported, sksUnsupported, sksUnsupported,
                         sksUnsupported},
    /* failed        */ {sksFailed, sksFailed, sksFailed, sksFailed, sksFailed, sksFailed,
                         sksFailed, sksFailed, sksFailed},
};
// clang-format on

std::string MessageOf(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

TskState NextStateTowards(TskState current, TskState target)
{
    // An out-of-range value returns current, which SetState reads as "no step left" and stops.
    if (current > sksFailed || target > sksFailed)
        return current;
    // From sksStarted towards sksStopped the table gives sksStopping, then sksStopping gives
    // sksStopped. From sksInactive towards sksStarted the walk is Initializing, Starting, Started.
    return kNextState[current][target];
}

TskStateComponent::TskStateComponent(TComponent *owner) : TskLoggableComponent(owner)
{
}

void TskStateComponent::CheckInactive() const
{
    // Unsupported and failed components pass as inactive, since no state change can move them
    // anyway.
    if (state_ != sksInactive && state_ != sksUnsupported && state_ != sksFailed)
        RaiseComponentError(1285);
}

void TskStateComponent::CheckStarted() const
{
    if (state_ != sksStarted)
        RaiseComponentError(1286);
}

void TskStateComponent::EnterHook(TskState state)
{
    // Only four states run a hook; entering Started, Stopping, Stopped, Unsupported or Failed only
    // changes the label.
    switch (state) {
    case sksInactive:
        EnterInactive();
        break;
    case sksInitializing:
        EnterInitializing();
        break;
    case sksStarting:
        EnterStarting();
        break;
    case sksShuttingDown:
        EnterShuttingDown();
        break;
    default:
        break;
    }
}

void TskStateComponent::SetState(TskState target)
{
    if (state_ == target)
        return;
    // Tells WalkBack whether the entered state's hook raised or only OnStateChange did; in both
    // cases state_ already names the state just entered.
    bool hookFailed = false;
    try {
        while (state_ != target) {
            TskState next = NextStateTowards(state_, target);
            // This is reached for unsupported and failed, and for values outside the table, and
            // stops the walk without raising.
            if (next == state_)
                break; // unsupported and failed reach nothing else
            // state_ is set before the hook runs, so the hook and any clean-up see the state being
            // entered.
            state_ = next;
            hookFailed = true;
            EnterHook(next);
            hookFailed = false;
            if (OnStateChange)
                OnStateChange(this);
        }
    } catch (...) {
        // The walk is undone from the state it reached; the original exception then goes on.
        WalkBack(state_, hookFailed);
        throw;
    }
}

// A failed step leaves behind whatever the hooks before it built (a protocol, a thread), so the
// component is taken down through the shutting-down and inactive hooks rather than merely
// relabelled. If that fails as well, it rests in sksFailed, which no later SetState leaves.
void TskStateComponent::WalkBack(TskState reached, bool hookFailed)
{
    try {
        switch (reached) {
        case sksInactive:
            // Already inactive: if the inactive hook itself raised, its clean-up is in doubt and
            // the component is marked failed; if only OnStateChange raised, it stays inactive.
            if (hookFailed)
                state_ = sksFailed;
            return;
        case sksUnsupported:
        case sksFailed:
            return;
        // The shutting-down hook is not run again; the walk goes straight to the inactive hook.
        case sksShuttingDown:
            break;
        default:
            state_ = sksShuttingDown;
            EnterShuttingDown();
            break;
        }
        state_ = sksInactive;
        EnterInactive();
    } catch (...) {
        // Any clean-up failure is logged and swallowed here, so the caller sees the first
        // exception, not this one.
        state_ = sksFailed;
        LogMsg("State change clean-up failed: " + MessageOf(std::current_exception()));
    }
}

void TskStateComponent::BeforeDestruction()
{
    TskLoggableComponent::BeforeDestruction();
    // Dependents are told before this component leaves its state, while it is still working.
    NotifyDependents(dnDeactivate);
    if (state_ != sksInactive)
        SetState(sksInactive);
}

void TskStateComponent::Destroy()
{
    // SetState may raise here, and then the log is not detached.
    if (state_ != sksInactive)
        SetState(sksInactive);
    TskLoggableComponent::Destroy();
}
