// The intermediate server engine: a server engine with a list of attached transports whose
// state follows the engine's, each step reaching the transports first.
#pragma once

#include <vector>

#include "sklleng.h"

class TskIntermediateServerEngine : public TskBaseServerEngine {
public:
    explicit TskIntermediateServerEngine(TComponent *owner);

    // Walks to Target one step at a time: at every step each attached transport (newest first)
    // is told the step's state, then the engine and its attached components take it. The walk
    // uses a snapshot of the transports, so one may detach itself meanwhile. A failure returns
    // the transports that already stepped to the state they had and travels on (the engine
    // restores itself).
    void SetState(TskState target) override;

    // No operation of the remote engine attaches a transport; an engine that does sets the
    // transport's engine reference here and clears it when it detaches or goes.
    void AttachTransport(TskEngineAttachedComponent *transport);
    void DetachTransport(TskEngineAttachedComponent *transport);
    // Oldest first (a snapshot).
    std::vector<TskEngineAttachedComponent *> AttachedTransports() const;

    std::string ClassName() const override { return "TskIntermediateServerEngine"; }

protected:
    void Destroy() override;

private:
    bool IsTransportAttached(const TskEngineAttachedComponent *transport) const;

    TskThreadList *attachedTransports_;
};
