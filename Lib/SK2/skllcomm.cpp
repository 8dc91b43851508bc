// The transport base, the threaded transport's request queue and waiting list, and the
// server-side receivers of complete requests.
#include "skllcomm.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "skllexcp.h"
#include "skllthrd.h"
#include "win/Sync.h"

namespace {

// "Connection to server is no longer valid.": a request whose connection was given up.
constexpr TskResult kConnectionGivenUp = 292;

// The request being processed on this thread (listening mode).
thread_local TskBaseTransport *tlsTransport = nullptr;
// Set only by SetCurrentRequest; being per thread, each listening thread sees the client and
// request it is serving.
thread_local std::uint32_t tlsClientID = 0;
thread_local std::uint32_t tlsRequestID = 0;

// Gives the caller's reference to a request back when the caller is done with it.
struct ReleaseAtEnd {
    // Holds the caller's reference; the release runs on every exit, including an exception thrown
    // while the reply is delivered.
    TskRequest *request;
    ~ReleaseAtEnd() { request->Release(); }
};

// A reply as Request brings it, copied into a block its taker owns (RequestTaking of a
// transport that has no buffer of its own to hand over).
struct TakerCookie {
    // Lives on RequestTaking's stack frame, so it is valid only while Request is still running.
    TskReplyTaker taker;
    void *cookie;
};

// With data and a positive length the taker gets a pool-allocated copy that it must free;
// otherwise (no data, a length of 0, or -1 for an aborted reply) it gets null with the length
// unchanged.
void CopyForTaker(std::int32_t replyMsgID, TskResult errorCode, const std::uint8_t *replyData,
                  std::int32_t replyLen, void *cookie)
{
    const auto *target = static_cast<const TakerCookie *>(cookie);
    std::uint8_t *copy = nullptr;
    if (replyData && replyLen > 0) {
        PoolGetMem(copy, static_cast<std::size_t>(replyLen));
        std::memcpy(copy, replyData, static_cast<std::size_t>(replyLen));
    }
    target->taker(replyMsgID, errorCode, copy, replyLen, target->cookie);
}

std::string MessageOf(std::exception_ptr failure)
{
    try {
        // Rethrowing is the only way to read what an exception_ptr holds.
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

// =============================================================================================
// TskBaseTransport

TskBaseTransport::TskBaseTransport(TComponent *owner) : TskStateComponent(owner)
{
    // The default handler passes the lost client to dependents; a replacement handler takes its
    // place.
    OnConnectionLost = [this](TskBaseTransport *sender, std::uint32_t clientID) {
        DefaultConnectionLost(sender, clientID);
    };
}

void TskBaseTransport::SetCommandHandler(TskBaseCommandHandler *handler)
{
    // The early return keeps a handler from being added twice; otherwise the old handler loses
    // both this transport and its free notification before the new one gets them.
    if (handler == commandHandler_)
        return;
    if (commandHandler_) {
        commandHandler_->removeTransport(this);
        commandHandler_->RemoveFreeNotification(this);
    }
    commandHandler_ = handler;
    if (handler) {
        handler->addTransport(this);
        handler->FreeNotification(this);
    }
}

void TskBaseTransport::SetEnabled(bool value)
{
    if (value == enabled_)
        return;
    // Dependents hear dnDeactivate while the transport is still active, before its state drops; a
    // transport that is already inactive is only flagged.
    if (!value && State() != sksInactive) {
        NotifyDependents(dnDeactivate);
        SetState(sksInactive);
    }
    enabled_ = value;
}

void TskBaseTransport::SetMode(TskTransportMode mode)
{
    if (mode == mode_)
        return;
    // CheckInactive runs only when the value really changes, so setting the current mode again
    // passes even while active.
    CheckInactive();
    mode_ = mode;
}

void TskBaseTransport::SetServerName(const std::string &name)
{
    if (name == serverName_.Str())
        return;
    CheckInactive();
    serverName_.Assign(name);
}

void TskBaseTransport::DefaultConnectionLost(TskBaseTransport *, std::uint32_t clientID)
{
    NotifyDependentsEx(dnConnectionLost, static_cast<std::int32_t>(clientID));
}

void TskBaseTransport::RequireListenMode() const
{
    if (mode_ != sktmListen)
        RaiseComponentError(1287);
}

void TskBaseTransport::RequireSendMode() const
{
    if (mode_ == sktmListen)
        RaiseComponentError(1288);
}

void TskBaseTransport::RequireServerName() const
{
    // An empty name raises only when serverNameRequired_ is set.
    if (serverNameRequired_ && serverName_.Length() == 0)
        RaiseComponentError(1289);
}

// The base ignores its arguments, leaves the out parameter untouched and always refuses.
TskResult TskBaseTransport::ConnectWithoutPassword(const std::string &, std::int32_t,
                                                   std::uint32_t &)
{
    return 10036; // "Unknown user name or password."
}

TskResult TskBaseTransport::Reply(std::uint32_t, TskResult, const void *, std::int32_t)
{
    // The base sends nothing: after CheckStarted it reports success.
    CheckStarted();
    return 0;
}

void TskBaseTransport::SetCurrentTransport()
{
    // Lets ThreadReply on this thread reach this transport.
    tlsTransport = this;
}

TskResult TskBaseTransport::Post(std::uint32_t, std::uint32_t, std::uint32_t, const void *,
                                 std::int32_t, std::int32_t, TskReplyMode)
{
    CheckStarted();
    return 0;
}

TskResult TskBaseTransport::Request(std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t,
                                    const void *, std::int32_t, TskReplyCallback, void *)
{
    CheckStarted();
    return 0;
}

// Request must call CopyForTaker before it returns, because target is a local of this frame.
TskResult TskBaseTransport::RequestTaking(std::uint32_t clientID, std::uint32_t msgID,
                                          std::int32_t timeout, const void *data,
                                          std::int32_t length, TskReplyTaker taker, void *cookie)
{
    TakerCookie target{taker, cookie};
    return Request(0, clientID, msgID, timeout, data, length, CopyForTaker, &target);
}

void TskBaseTransport::Process(TskTransportMessage &message)
{
    // The current transport is set even when there is no handler; in that case the message is
    // dropped and not counted.
    SetCurrentTransport();
    if (!commandHandler_)
        return;
    IncrementMsgCount();
    commandHandler_->Process(message);
}

TskResult TskBaseTransport::ThreadReply(std::uint32_t msgID, TskResult errorCode, const void *data,
                                        std::int32_t length)
{
    // With no transport recorded on this thread nothing is sent, and the result is 0.
    if (!tlsTransport)
        return 0;
    return tlsTransport->Reply(msgID, errorCode, data, length);
}

TskBaseTransport *TskBaseTransport::CurrentTransport()
{
    return tlsTransport;
}

std::uint32_t TskBaseTransport::CurrentClientID()
{
    return tlsClientID;
}

std::uint32_t TskBaseTransport::CurrentRequestID()
{
    return tlsRequestID;
}

void TskBaseTransport::SetCurrentRequest(TskBaseTransport *transport, std::uint32_t clientID,
                                         std::uint32_t requestID)
{
    tlsTransport = transport;
    tlsClientID = clientID;
    tlsRequestID = requestID;
}

bool TskBaseTransport::LogOption(TskTransportLogOption option) const
{
    // Logging needs all three: logging enabled, an event log present, and the option chosen.
    return EventLogEnabled() && EventLog() && eventLogOptions_.Contains(option);
}

void TskBaseTransport::Destroy()
{
    // Dependents are told first, then the handler is detached. Clearing the thread slot stops a
    // later ThreadReply on this thread from reaching the freed transport, but only on the calling
    // thread.
    NotifyDependents(dnDestroy);
    SetCommandHandler(nullptr);
    if (tlsTransport == this)
        tlsTransport = nullptr;
    TskStateComponent::Destroy();
}

void TskBaseTransport::Notification(TskComponent *component, TOperation operation)
{
    TskStateComponent::Notification(component, operation);
    // The handler is going away, so the pointer is dropped without calling RemoveFreeNotification
    // on it.
    if (operation == opRemove && component == commandHandler_) {
        commandHandler_->removeTransport(this);
        commandHandler_ = nullptr;
    }
}

// =============================================================================================
// TskThreadedTransport

TskThreadedTransport::TskThreadedTransport(TComponent *owner)
    : TskBaseTransport(owner), requestQueue_(new TskThreadQueue), waitingList_(new TskThreadList)
{
}

void TskThreadedTransport::SetThreadPool(TskThreadPool *pool)
{
    if (pool == threadPool_)
        return;
    // The old pool stops notifying this transport before the new one is set, as SetCommandHandler
    // does with handlers.
    if (threadPool_)
        threadPool_->RemoveFreeNotification(this);
    threadPool_ = pool;
    if (pool)
        pool->FreeNotification(this);
}

void TskThreadedTransport::QueueRequest(TskRequest *request, std::int32_t timeout,
                                        std::uintptr_t wakeUp)
{
    // The wait allowed is ReplyWaitTime of the time-out, and the caller blocks until the reply
    // comes or the wait ends.
    EnqueueAndWait(request, ReplyWaitTime(timeout), true, wakeUp);
}

void TskThreadedTransport::EnqueueAndWait(TskRequest *request, std::uint32_t waitTime, bool wait,
                                          std::uintptr_t wakeUp)
{
    request->SetEventLog(EventLog());
    // This reference is the transport's own. It goes back when the transport next finds the
    // request neither waiting nor being sent (FinishSending, EndReply, giveUp, the Fail methods)
    // or when it drops a request whose caller gave up (TakeNextRequest, FailAllRequests).
    request->AddRef(); // the transport's custody
    // Sending on this thread, when the transport can, saves two thread hand-offs per request.
    if (!SendDirect(request)) {
        {
            TskWriteScope<TskThreadQueue> lock(requestQueue_);
            requestQueue_->Enqueue(request);
        }
        // The wake-up comes after the queue lock is released, so the woken thread does not block
        // on it at once.
        WakeUp(wakeUp);
    }
    if (!wait)
        return;
    waitForServer(request, waitTime);
}

void TskThreadedTransport::waitForServer(TskRequest *request, std::uint32_t waitTime)
{
    // A nonzero code passes to giveUp, which leaves alone a request the transport has completed
    // meanwhile.
    if (const TskResult code = waitForReply(request, waitTime); code != 0)
        giveUp(request, code);
}

TskResult TskThreadedTransport::waitForReply(TskRequest *request, std::uint32_t waitTime)
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // A post waits for its sending, which nothing from the server speeds up.
    if (request->ReplyMode() != skrmRequest)
        return request->WaitForReply(waitTime);
    // The caller sleeps until the reply however soon it comes: watching for it without sleeping
    // saves a wake-up only on an idle machine, and costs a processor that a busy one needs.
    const bool watched = win::WaitIsWatched();
    // Zero means no limit (see limited below). When nothing watches the wait, it is handed whole
    // to WaitForReply.
    if (waitTime == 0 && !watched)
        return request->WaitForReply(0);

    const bool limited = waitTime != 0;
    // Example: waitTime 5000 gives end = begun + 5 s. If the slice runs out at that point and the
    // server last noted work at begun + 4 s, end moves to begun + 9 s. This repeats only while
    // noticesHeeded has not run out.
    const Clock::duration window = milliseconds(waitTime);
    const Clock::time_point begun = Clock::now();
    Clock::time_point end = begun + window;
    // Measured on the tick count, as the keep-alive's spells of quiet are.
    TskTickTimer noticesHeeded;
    StartTickTimer(noticesHeeded, skcWorkNoticeLimit);
    for (;;) {
        // An unlimited wait still goes in WaitWatchEvery slices so the loop keeps turning; a
        // watched wait is never given more than one such slice.
        Clock::duration slice = limited ? end - Clock::now() : milliseconds(win::WaitWatchEvery);
        if (watched)
            slice = std::min<Clock::duration>(slice, milliseconds(win::WaitWatchEvery));
        // Rounding up turns 0.4 ms left into a 1 ms wait rather than 0. A slice already used up
        // gives 288 without waiting, which leads to the end check below.
        const auto sliceMs = std::chrono::ceil<milliseconds>(slice).count();
        const TskResult code =
            sliceMs > 0 ? request->WaitForReply(static_cast<std::uint32_t>(sliceMs)) : 288;
        // Any result other than 288 ends the wait, with that result.
        if (code != 288)
            return code;
        const Clock::time_point now = Clock::now();
        if (limited && now >= end) {
            // Only the server's word that it works on this very request moves the end: the
            // time-out runs again from its last notice, while notices are still heeded.
            const Clock::time_point noticed = request->WorkNoticed();
            // min means the server never noted work on this request; notice plus window at or
            // before now means its last notice is older than one full window.
            if (noticed == Clock::time_point::min() || noticed + window <= now ||
                TickTimerExpired(noticesHeeded))
                return code;
            end = noticed + window;
        }
        const auto waited = std::chrono::duration_cast<milliseconds>(now - begun).count();
        // The elapsed time is capped one below win::INFINITE, so that a long wait never passes
        // that value.
        if (watched && !win::WatchWait(static_cast<std::uint32_t>(
                           std::min<std::int64_t>(waited, win::INFINITE - 1)))) {
            // Told to stop waiting: nothing that comes on this connection can be awaited any
            // more, so it goes, and whoever owns it hears that it was lost.
            AbandonConnection(request->ClientID());
            return kConnectionGivenUp;
        }
    }
}

void TskThreadedTransport::giveUp(TskRequest *request, TskResult code)
{
    // The waiting list's lock orders this against FinishSending, EndReply and the other
    // completers, so exactly one of them completes the request.
    bool releaseCustody = false;
    {
        TskWriteScope<TskThreadList> lock(waitingList_);
        if (request->Completed())
            return; // the transport finished it first; its result stands
        request->SetCompleted();
        request->SetAborted(true);
        request->SetErrorCode(code);
        // An aborted request answers with its own message ID.
        request->SetReplyMsgID(static_cast<std::int32_t>(request->MsgID()));
        if (request->Waiting()) {
            leaveWaiting(request);
            // The reference is given back here only if the request is in the waiting list and not
            // being sent; FinishSending releases a request that is still being sent.
            releaseCustody = !request->Sending();
        }
        // Still queued or being sent: the transport thread gives its reference back when it
        // next touches the request.
    }
    if (releaseCustody)
        request->Release();
}

void TskThreadedTransport::leaveWaiting(TskRequest *request)
{
    // The caller must hold the waiting list's write lock; the list finds entries by their request
    // ID, as BeginReply and NoteWork look them up.
    waitingList_->Remove(request->Key());
    request->SetWaiting(false);
}

void TskThreadedTransport::releaseIfIdle(TskRequest *request, bool idle)
{
    if (idle)
        request->Release();
}

TskRequest *TskThreadedTransport::TakeNextRequest()
{
    for (;;) {
        TskRequest *request = nullptr;
        bool given = false;
        {
            // The waiting list is locked before the queue, in the same order as FailAllRequests.
            TskWriteScope<TskThreadList> lock(waitingList_);
            TskWriteScope<TskThreadQueue> queueLock(requestQueue_);
            request = static_cast<TskRequest *>(requestQueue_->Dequeue());
            if (!request)
                return nullptr;
            // A request completed while it was queued means its caller gave up; it is skipped and
            // the loop takes the next one.
            given = request->Completed();
            if (!given)
                request->SetSending(true);
        }
        if (!given)
            return request;
        request->Release(); // its caller gave up before it was sent
    }
}

bool TskThreadedTransport::BeginDirectSend(TskRequest *request)
{
    // The direct-send version of TakeNextRequest's check: false means the caller gave up and
    // nothing should be sent.
    TskWriteScope<TskThreadList> lock(waitingList_);
    if (request->Completed())
        return false;
    request->SetSending(true);
    return true;
}

bool TskThreadedTransport::EnterWaiting(TskRequest *request)
{
    TskWriteScope<TskThreadList> lock(waitingList_);
    // False for a completed request, so the transport does not wait for a reply nobody wants. A
    // second call with a request already waiting adds nothing.
    if (request->Completed())
        return false;
    if (!request->Waiting()) {
        waitingList_->Insert(request);
        request->SetWaiting(true);
    }
    return true;
}

void TskThreadedTransport::FinishSending(TskRequest *request, TskResult result)
{
    bool signal = false;
    bool idle = false;
    {
        TskWriteScope<TskThreadList> lock(waitingList_);
        request->SetSending(false);
        // A successfully sent request stays open for its reply. Example: a request sent with
        // result 0 and already waiting stays incomplete; idle is false, and the reference is kept
        // until its reply arrives.
        if (!request->Completed()) {
            if (request->ReplyMode() == skrmRequest && result != 0) {
                request->SetErrorCode(result);
                request->SetReplyMsgID(static_cast<std::int32_t>(request->MsgID()));
                request->SetCompleted();
                if (request->Waiting())
                    leaveWaiting(request);
                signal = true;
            } else if (request->ReplyMode() == skrmPostAndWait) {
                request->SetErrorCode(result);
                request->SetCompleted();
                if (request->Waiting())
                    leaveWaiting(request);
                signal = true;
            } else if (request->ReplyMode() == skrmPost) {
                request->SetCompleted();
            }
        }
        idle = !request->Waiting();
    }
    // The transport's reference keeps the request alive until it has been signalled.
    if (signal)
        request->Signal();
    releaseIfIdle(request, idle);
}

TskRequest *TskThreadedTransport::BeginReply(std::uint32_t requestID)
{
    // On a hit the write lock is left held, and EndReply must release it; on a miss it is released
    // here and the result is null.
    waitingList_->BeginWrite();
    std::intptr_t key = static_cast<std::intptr_t>(requestID);
    std::int32_t index = waitingList_->IndexOf(&key);
    if (index < 0) {
        waitingList_->EndWrite();
        return nullptr;
    }
    return static_cast<TskRequest *>(waitingList_->Items(index));
}

void TskThreadedTransport::EndReply(TskRequest *request, bool complete)
{
    bool idle = false;
    // With complete false only the lock is released, so a reply can be built over several calls
    // under one lock.
    if (complete) {
        request->SetCompleted();
        leaveWaiting(request);
        idle = !request->Sending();
    }
    waitingList_->EndWrite();
    if (complete) {
        request->Signal();
        releaseIfIdle(request, idle);
    }
}

// Fills and completes under the lock, but neither signals nor releases; both are left to the
// caller.
bool TskThreadedTransport::CompleteDirect(TskRequest *request,
                                          const std::function<void(TskRequest *)> &fill)
{
    TskWriteScope<TskThreadList> lock(waitingList_);
    if (request->Completed())
        return false;
    fill(request);
    request->SetCompleted();
    if (request->Waiting())
        leaveWaiting(request);
    return true;
}

bool TskThreadedTransport::FailFirstWaiting(std::uint32_t clientID, TskResult code)
{
    TskRequest *request = nullptr;
    bool idle = false;
    {
        TskWriteScope<TskThreadList> lock(waitingList_);
        // Only one request fails: the first incomplete one of that client in list order.
        for (std::int32_t i = 0; i < waitingList_->Count(); ++i) {
            auto *candidate = static_cast<TskRequest *>(waitingList_->Items(i));
            if (candidate->ClientID() == clientID && !candidate->Completed()) {
                request = candidate;
                break;
            }
        }
        if (!request)
            return false;
        request->StartReply(static_cast<std::int32_t>(request->MsgID()), code, nullptr, 0, 0);
        request->SetCompleted();
        leaveWaiting(request);
        idle = !request->Sending();
    }
    request->Signal();
    releaseIfIdle(request, idle);
    return true;
}

void TskThreadedTransport::FailWaiting(std::uint32_t clientID, TskResult code)
{
    std::vector<TskRequest *> signalled;
    std::vector<TskRequest *> finished;
    {
        TskWriteScope<TskThreadList> lock(waitingList_);
        failWaitingLocked(clientID, code, signalled, finished);
    }
    // Signals and releases wait until the lock is released, so that woken callers and freed
    // requests do not run under it.
    for (TskRequest *request : signalled)
        request->Signal();
    for (TskRequest *request : finished)
        request->Release();
}

void TskThreadedTransport::failWaitingLocked(std::optional<std::uint32_t> clientID, TskResult code,
                                             std::vector<TskRequest *> &signalled,
                                             std::vector<TskRequest *> &finished)
{
    // The loop walks backwards, because leaveWaiting removes the current entry; the lower indices
    // are not yet visited and stay valid.
    for (std::int32_t i = waitingList_->Count() - 1; i >= 0; --i) {
        auto *request = static_cast<TskRequest *>(waitingList_->Items(i));
        if (clientID && request->ClientID() != *clientID)
            continue;
        leaveWaiting(request);
        if (!request->Completed()) {
            // A reply taken in part is dropped with its buffer: the caller sees the code alone.
            request->StartReply(static_cast<std::int32_t>(request->MsgID()), code, nullptr, 0, 0);
            request->SetCompleted();
            signalled.push_back(request);
        }
        // A request still being sent is released by FinishSending instead.
        if (!request->Sending())
            finished.push_back(request);
    }
}

void TskThreadedTransport::NoteWork(std::uint32_t requestID, std::uint32_t msgID,
                                    std::uint32_t clientID)
{
    // Only a read lock is taken, since the list itself is not changed.
    TskReadScope<TskThreadList> lock(waitingList_);
    std::intptr_t key = static_cast<std::intptr_t>(requestID);
    const std::int32_t index = waitingList_->IndexOf(&key);
    if (index < 0)
        return;
    auto *request = static_cast<TskRequest *>(waitingList_->Items(index));
    // A notice speaks for the connection it came on, never for another's request, and for the
    // message that request sent.
    if (request->ClientID() == clientID && request->MsgID() == msgID)
        request->NoteWork();
}

void TskThreadedTransport::FailAllRequests(TskResult code)
{
    std::vector<TskRequest *> finished;
    std::vector<TskRequest *> signalled;
    {
        TskWriteScope<TskThreadList> lock(waitingList_);
        TskWriteScope<TskThreadQueue> queueLock(requestQueue_);
        // Every dequeued request was in the transport's custody and is released. Plain posts are
        // completed without a signal because nobody waits on them.
        while (auto *request = static_cast<TskRequest *>(requestQueue_->Dequeue())) {
            if (!request->Completed()) {
                request->SetErrorCode(code);
                request->SetReplyMsgID(static_cast<std::int32_t>(request->MsgID()));
                request->SetCompleted();
                if (request->ReplyMode() != skrmPost)
                    signalled.push_back(request);
            }
            finished.push_back(request);
        }
        // Passing no client fails every waiting request.
        failWaitingLocked(std::nullopt, code, signalled, finished);
    }
    for (TskRequest *request : signalled)
        request->Signal();
    for (TskRequest *request : finished)
        request->Release();
}

template <typename Deliver>
TskResult TskThreadedTransport::requestAndDeliver(std::uint32_t clientID, std::uint32_t msgID,
                                                  std::int32_t timeout, const void *data,
                                                  std::int32_t length, Deliver deliver)
{
    CheckStarted();
    // A negative time-out should have been resolved by the owner; here it means no limit.
    if (timeout < 0)
        timeout = 0;
    // The new request's own reference belongs to the caller and is given back by ReleaseAtEnd;
    // EnqueueAndWait adds the transport's.
    ReleaseAtEnd held{new TskRequest(clientID, msgID, data, length, timeout, skrmRequest)};
    QueueRequest(held.request, timeout, WakeUpTarget());
    return deliver(held.request);
}

TskResult TskThreadedTransport::Request(std::uint32_t, std::uint32_t clientID, std::uint32_t msgID,
                                        std::int32_t timeout, const void *data, std::int32_t length,
                                        TskReplyCallback callback, void *cookie)
{
    return requestAndDeliver(clientID, msgID, timeout, data, length, [&](TskRequest *request) {
        return DeliverReply(request, callback, cookie);
    });
}

TskResult TskThreadedTransport::RequestTaking(std::uint32_t clientID, std::uint32_t msgID,
                                              std::int32_t timeout, const void *data,
                                              std::int32_t length, TskReplyTaker taker,
                                              void *cookie)
{
    return requestAndDeliver(clientID, msgID, timeout, data, length, [&](TskRequest *request) {
        return DeliverReply(request, taker, cookie);
    });
}

TskResult TskThreadedTransport::DeliverReply(TskRequest *request, TskReplyCallback callback,
                                             void *cookie)
{
    TskResult result = request->ErrorCode();
    if (callback) {
        // An aborted request gives the callback null data and length -1 with its own message ID;
        // callback may be null.
        if (request->Aborted())
            callback(static_cast<std::int32_t>(request->MsgID()), result, nullptr, -1, cookie);
        else
            callback(request->ReplyMsgID(), result, request->ReplyData(), request->ReplyLen(),
                     cookie);
    }
    if (request->Aborted())
        logAborted(request);
    return result;
}

// Unlike the callback, the taker must not be null: it is always called.
TskResult TskThreadedTransport::DeliverReply(TskRequest *request, TskReplyTaker taker, void *cookie)
{
    const TskResult result = request->ErrorCode();
    if (request->Aborted()) {
        logAborted(request);
        taker(static_cast<std::int32_t>(request->MsgID()), result, nullptr, -1, cookie);
    } else {
        // Complete: the transport's thread no longer touches the reply, and its buffer goes.
        const std::int32_t length = request->ReplyLen();
        taker(request->ReplyMsgID(), result, request->TakeReplyData(), length, cookie);
    }
    return result;
}

void TskThreadedTransport::logAborted(TskRequest *request)
{
    LogRequestText(Format(
        "*** Req %d aborted, Clnt %d, Err %d, Tmout %d",
        {request->RequestID(), request->ClientID(), request->ErrorCode(), request->Timeout()}));
}

// A request sent by BeginRequest: the caller's reference to it until Finish.
class TskThreadedTransport::PendingReply : public TskPendingReply {
public:
    PendingReply(TskThreadedTransport &transport, TskRequest *request)
        : transport_(transport), request_(request)
    {
    }
    // A reply never collected is given up with 288 before the caller's reference goes back.
    ~PendingReply() override
    {
        if (!request_)
            return;
        transport_.giveUp(request_, 288);
        request_->Release();
    }
    TskResult Finish(TskReplyCallback callback, void *cookie) override
    {
        if (!request_)
            throw std::logic_error("the reply of a request was taken twice");
        struct Releaser {
            TskRequest *&request;
            ~Releaser()
            {
                request->Release();
                request = nullptr;
            }
        } releaser{request_};
        transport_.waitForServer(request_, ReplyWaitTime(request_->Timeout()));
        return transport_.DeliverReply(request_, callback, cookie);
    }

private:
    TskThreadedTransport &transport_;
    TskRequest *request_;
};

std::unique_ptr<TskPendingReply>
TskThreadedTransport::BeginRequest(std::uint32_t clientID, std::uint32_t msgID,
                                   std::int32_t timeout, const void *data, std::int32_t length)
{
    CheckStarted();
    if (timeout < 0)
        timeout = 0;
    auto *request = new TskRequest(clientID, msgID, data, length, timeout, skrmRequest);
    // The pending reply exists before the request is queued, so an exception from EnqueueAndWait
    // leaves it to give the request up and release it.
    auto pending = std::make_unique<PendingReply>(*this, request);
    // With wait false the call returns once the request is queued or sent, and the wait time is
    // unused; Finish does the waiting.
    EnqueueAndWait(request, 0, false, WakeUpTarget());
    return pending;
}

TskResult TskThreadedTransport::Post(std::uint32_t, std::uint32_t clientID, std::uint32_t msgID,
                                     const void *data, std::int32_t length, std::int32_t timeout,
                                     TskReplyMode replyMode)
{
    CheckStarted();
    if (timeout < 0)
        timeout = 0;
    auto *request = new TskRequest(clientID, msgID, data, length, timeout, replyMode);
    struct Releaser {
        TskRequest *request;
        ~Releaser() { request->Release(); }
    } releaser{request};

    // A plain post returns 0 as soon as it is handed over; the other modes wait and return the
    // request's error code.
    bool wait = replyMode != skrmPost;
    // Waiting for a post to go out has no server round trip to allow for: the plain time-out.
    EnqueueAndWait(request, ReplyWaitTime(timeout, 0), wait, WakeUpTarget());
    if (!wait)
        return 0;
    TskResult result = request->ErrorCode();
    if (request->Aborted())
        LogRequestText(Format("*** Req %d aborted, Clnt %d, Err %d, Tmout %d",
                              {request->RequestID(), clientID, result, timeout}));
    return result;
}

std::int32_t TskThreadedTransport::QueuedCount()
{
    // A write lock is taken even though the count is only read.
    TskWriteScope<TskThreadQueue> lock(requestQueue_);
    return requestQueue_->Count();
}

std::int32_t TskThreadedTransport::WaitingCount()
{
    // Reads under the list's read lock, taken and released by hand.
    waitingList_->BeginRead();
    std::int32_t count = waitingList_->Count();
    waitingList_->EndRead();
    return count;
}

void TskThreadedTransport::LogRequest(TskRequest *request, const char *tag)
{
    LogRequest(tag, request->RequestID(), request->ClientID(), request->MsgID(),
               request->RequestData(), request->RequestDataLen(), request->Timeout());
}

void TskThreadedTransport::LogRequest(const char *tag, std::uint32_t requestID,
                                      std::uint32_t clientID, std::uint32_t msgID, const void *data,
                                      std::int32_t length, std::int32_t timeout)
{
    if (!LogOption(sktpLogRequests))
        return;
    EventLog()->WriteFormatted("%s: %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                               {tag, requestID, clientID, msgID, length, timeout});
    // A negative length appears in the log as given, but no bytes are dumped.
    EventLog()->WriteBlock("Data", data, length > 0 ? length : 0);
}

void TskThreadedTransport::LogRequestText(const std::string &text)
{
    if (LogOption(sktpLogRequests))
        EventLog()->WriteString(text);
}

void TskThreadedTransport::LogReply(TskRequest *request)
{
    LogReply(request->RequestID(), request->ClientID(), request->ReplyMsgID(), request->ReplyData(),
             request->ReplyLen(), request->ErrorCode());
}

void TskThreadedTransport::LogReply(std::uint32_t requestID, std::uint32_t clientID,
                                    std::int32_t msgID, const void *data, std::int32_t length,
                                    TskResult errorCode)
{
    if (!LogOption(sktpLogReplies))
        return;
    EventLog()->WriteFormatted("Reply: %d, Clnt %d, Msg %d, Len %d, Err %d",
                               {requestID, clientID, msgID, length, errorCode});
    EventLog()->WriteBlock("Data", data, length > 0 ? length : 0);
}

void TskThreadedTransport::Destroy()
{
    // A failure in the base teardown is held until the lists are emptied and freed, then raised
    // again.
    std::exception_ptr failure;
    try {
        TskBaseTransport::Destroy();
    } catch (...) {
        failure = std::current_exception();
    }
    SetThreadPool(nullptr);
    // The thread has stopped: nobody sends or answers any more. Requests left behind are
    // completed (their callers, if any still wait, return at once) and the lists emptied
    // before they are freed, as freeing a list would free the items it still holds.
    FailAllRequests(292);
    FreeAndNil(requestQueue_);
    FreeAndNil(waitingList_);
    if (failure)
        std::rethrow_exception(failure);
}

void TskThreadedTransport::Notification(TskComponent *component, TOperation operation)
{
    TskBaseTransport::Notification(component, operation);
    // The freed pool is dropped without calling RemoveFreeNotification on it.
    if (operation == opRemove && component == threadPool_)
        threadPool_ = nullptr;
}

// =============================================================================================
// Command handler and engine manager

TskBaseCommandHandler::TskBaseCommandHandler(TComponent *owner) : TskStateComponent(owner)
{
}

void TskBaseCommandHandler::SetEngineManager(TskBaseEngineManager *manager)
{
    if (manager == engineManager_)
        return;
    if (engineManager_) {
        // The manager's handler list is kept in step here, from the handler's side.
        auto &list = engineManager_->handlers_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        engineManager_->RemoveFreeNotification(this);
    }
    engineManager_ = manager;
    if (manager) {
        manager->handlers_.push_back(this);
        manager->FreeNotification(this);
    }
}

TskBaseTransport *TskBaseCommandHandler::Transports(std::int32_t index) const
{
    if (index < 0 || index >= TransportCount())
        return nullptr;
    return transports_[static_cast<std::size_t>(index)];
}

void TskBaseCommandHandler::AddPlugin(TskBaseCommandPlugin *plugin)
{
    // Null plugins and plugins already added are ignored.
    if (!plugin || std::find(plugins_.begin(), plugins_.end(), plugin) != plugins_.end())
        return;
    plugins_.push_back(plugin);
    plugin->FreeNotification(this);
}

void TskBaseCommandHandler::RemovePlugin(TskBaseCommandPlugin *plugin)
{
    auto it = std::find(plugins_.begin(), plugins_.end(), plugin);
    if (it == plugins_.end())
        return;
    plugins_.erase(it);
    plugin->RemoveFreeNotification(this);
}

void TskBaseCommandHandler::Process(TskTransportMessage &message)
{
    // Plugins are asked in the order they were added; the first one that handles the message ends
    // the search.
    for (TskBaseCommandPlugin *plugin : plugins_) {
        if (plugin->HandleMessage(message))
            return;
    }
    if (engineManager_ && engineManager_->HandleMessage(message))
        return;
    // Unhandled messages are answered with 153 through ThreadReply, which reaches the transport
    // that Process recorded on this thread.
    TskBaseTransport::ThreadReply(message.MsgID, 153, nullptr, 0);
}

void TskBaseCommandHandler::SetState(TskState target)
{
    // States are taken one step at a time; a step that makes no progress ends the loop instead of
    // spinning.
    while (State() != target) {
        TskState next = NextStateTowards(State(), target);
        if (next == State())
            break;
        // Transports move with the handler except towards stopping and stopped. Disabled
        // transports are skipped.
        if (target != sksStopping && target != sksStopped) {
            // A snapshot: a failing transport may be detached meanwhile.
            std::vector<TskBaseTransport *> transports = transports_;
            for (TskBaseTransport *transport : transports) {
                if (!transport->Enabled())
                    continue;
                try {
                    // A transport that fails a step is logged, forced to sksFailed (any error from
                    // that is swallowed) and disabled, so later steps skip it while the rest go
                    // on.
                    transport->SetState(next);
                } catch (...) {
                    LogMsg(Format("Transport state failure: %s",
                                  {MessageOf(std::current_exception())}));
                    try {
                        transport->SetState(sksFailed);
                    } catch (...) {
                    }
                    transport->SetEnabled(false);
                }
            }
        }
        // The handler itself steps only after its transports have.
        TskStateComponent::SetState(next);
    }
}

void TskBaseCommandHandler::addTransport(TskBaseTransport *transport)
{
    if (std::find(transports_.begin(), transports_.end(), transport) == transports_.end())
        transports_.push_back(transport);
}

void TskBaseCommandHandler::removeTransport(TskBaseTransport *transport)
{
    transports_.erase(std::remove(transports_.begin(), transports_.end(), transport),
                      transports_.end());
}

void TskBaseCommandHandler::Destroy()
{
    // The base SetState is called, so the transports are not walked through state changes while
    // the handler is torn down.
    if (State() != sksInactive)
        TskStateComponent::SetState(sksInactive);
    while (!plugins_.empty())
        RemovePlugin(plugins_.back());
    // Each call detaches the last transport from this handler and shrinks transports_, which ends
    // the loop.
    while (!transports_.empty())
        transports_.back()->SetCommandHandler(nullptr);
    SetEngineManager(nullptr);
    TskStateComponent::Destroy();
}

void TskBaseCommandHandler::Notification(TskComponent *component, TOperation operation)
{
    TskStateComponent::Notification(component, operation);
    if (operation != opRemove)
        return;
    if (component == engineManager_) {
        auto &list = engineManager_->handlers_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        engineManager_ = nullptr;
    }
    // Every removed component is erased from the plugin list; components that are not plugins
    // match nothing.
    plugins_.erase(std::remove(plugins_.begin(), plugins_.end(), component), plugins_.end());
}

TskBaseEngineManager::TskBaseEngineManager(TComponent *owner) : TskComponent(owner)
{
}

void TskBaseEngineManager::Destroy()
{
    // SetEngineManager(nullptr) takes the handler out of handlers_, so the loop ends.
    while (!handlers_.empty())
        handlers_.back()->SetEngineManager(nullptr);
    TskComponent::Destroy();
}
