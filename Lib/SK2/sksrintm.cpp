// The intermediate server engine: attached transports walked ahead of the engine.
#include "sksrintm.h"

#include <algorithm>

namespace {

// Transports are stored as integer list items keyed by their address, so the key converts back to
// the transport pointer in AttachedTransports and IsTransportAttached can search by it.
std::intptr_t KeyOf(const void *object)
{
    return reinterpret_cast<std::intptr_t>(object);
}

} // namespace

TskIntermediateServerEngine::TskIntermediateServerEngine(TComponent *owner)
    : TskBaseServerEngine(owner), attachedTransports_(new TskThreadList)
{
    // Unsorted, so the items keep insertion order; AttachedTransports reports them oldest first
    // and the reverse walks in Destroy and SetState reach the newest first.
    attachedTransports_->SetSorted(false);
}

void TskIntermediateServerEngine::Destroy()
{
    if (attachedTransports_) {
        // Each transport's engine reference is cleared, newest first, before the list is freed, so
        // no transport is left pointing at this engine.
        std::vector<TskEngineAttachedComponent *> transports = AttachedTransports();
        for (auto it = transports.rbegin(); it != transports.rend(); ++it)
            (*it)->SetServerEngine(nullptr);
        FreeAndNil(attachedTransports_);
    }
    TskBaseServerEngine::Destroy();
}

std::vector<TskEngineAttachedComponent *> TskIntermediateServerEngine::AttachedTransports() const
{
    std::vector<TskEngineAttachedComponent *> transports;
    if (!attachedTransports_)
        return transports;
    // The read lock covers only the copy; callers work on the returned vector without holding it.
    attachedTransports_->BeginRead();
    for (std::int32_t i = 0; i < attachedTransports_->Count(); ++i) {
        auto *entry = static_cast<TskIntListItem *>(attachedTransports_->Items(i));
        transports.push_back(reinterpret_cast<TskEngineAttachedComponent *>(entry->KeyAsInt()));
    }
    attachedTransports_->EndRead();
    return transports;
}

bool TskIntermediateServerEngine::IsTransportAttached(
    const TskEngineAttachedComponent *transport) const
{
    if (!attachedTransports_)
        return false;
    attachedTransports_->BeginRead();
    std::intptr_t key = KeyOf(transport);
    bool found = attachedTransports_->IndexOf(&key) >= 0;
    attachedTransports_->EndRead();
    return found;
}

void TskIntermediateServerEngine::AttachTransport(TskEngineAttachedComponent *transport)
{
    // A nil transport or one already attached is ignored, so attaching twice leaves a single entry
    // and a single SetServerEngine call.
    if (!transport || IsTransportAttached(transport))
        return;
    attachedTransports_->BeginWrite();
    attachedTransports_->Insert(new TskIntListItem(KeyOf(transport)));
    attachedTransports_->EndWrite();
    // The transport's engine reference is set only after the write lock is released.
    transport->SetServerEngine(this);
}

void TskIntermediateServerEngine::DetachTransport(TskEngineAttachedComponent *transport)
{
    if (!transport || !IsTransportAttached(transport))
        return;
    transport->SetServerEngine(nullptr);
    attachedTransports_->BeginWrite();
    std::intptr_t key = KeyOf(transport);
    attachedTransports_->Delete(&key);
    attachedTransports_->EndWrite();
}

void TskIntermediateServerEngine::SetState(TskState target)
{
    if (State() == target)
        return;
    // The state the engine and every stepped transport are returned to if any step throws.
    const TskState original = State();
    std::vector<TskEngineAttachedComponent *> stepped;
    try {
        while (State() != target) {
            // NextStateTowards returning the current state means no further step exists, and the
            // break stops the loop from spinning forever.
            TskState next = NextStateTowards(State(), target);
            if (next == State())
                break;
            std::vector<TskEngineAttachedComponent *> transports = AttachedTransports();
            for (auto it = transports.rbegin(); it != transports.rend(); ++it) {
                // A transport detached during this step, after the snapshot was taken, is skipped.
                if (!IsTransportAttached(*it))
                    continue;
                // Each transport is recorded once, in the order it first stepped, so the rollback
                // can walk them in reverse.
                if (std::find(stepped.begin(), stepped.end(), *it) == stepped.end())
                    stepped.push_back(*it);
                (*it)->SetState(next);
            }
            TskBaseServerEngine::SetState(next);
        }
    } catch (...) {
        // Rollback reaches the most recently stepped transport first; errors from the rollback are
        // swallowed so the original exception is the one rethrown.
        for (auto it = stepped.rbegin(); it != stepped.rend(); ++it) {
            if (!IsTransportAttached(*it))
                continue;
            try {
                (*it)->SetState(original);
            } catch (...) {
            }
        }
        try {
            if (State() != original)
                TskBaseServerEngine::SetState(original);
        } catch (...) {
        }
        throw;
    }
}
