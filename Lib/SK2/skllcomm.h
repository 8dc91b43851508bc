// The transport classes above the concrete one: the component with its published properties
// and the command-handler link of listening mode, and the threaded transport with its request
// queue and the list of requests waiting for replies. Also the server-side receivers of complete
// incoming requests (command handler, engine manager).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skllbase.h"
#include "skllcomp.h"
#include "sklllog.h"
#include "skllreq.h"

class TskBaseTransport;
class TskBaseCommandHandler;
class TskBaseEngineManager;
class TskThreadPool;

enum TskTransportMode : std::uint8_t { sktmSend, sktmListen };

// A complete incoming request as a listening transport hands it on.
struct TskTransportMessage {
    std::uint32_t MsgID = 0;
    std::uint32_t ClientID = 0;
    std::uint32_t RequestID = 0;
    TskResult ErrorCode = 0;
    std::int32_t Timeout = 0;
    std::vector<std::uint8_t> Data;
};

// Listening mode: a client attaches. Listener, userID, timeout and clientVersion are given; the
// handler sets passwordHash, aClientID (unique among the listener's clients), errorCode,
// isSecure and serverVersion.
using TskAddClientEvent = std::function<void(
    TskBaseTransport *listener, const std::string &userID, std::int32_t timeout,
    std::int32_t clientVersion, TskWord32 &passwordHash, std::uint32_t &aClientID,
    std::int32_t &errorCode, bool &isSecure, std::int32_t &serverVersion)>;
// Listening mode: a client goes away; the handler sets errorCode.
using TskRemoveClientEvent = std::function<void(TskBaseTransport *listener, std::uint32_t aClientID,
                                                std::int32_t &errorCode)>;
// A connection was lost (called on the thread that created the transport).
using TskConnectionLostEvent =
    std::function<void(TskBaseTransport *sender, std::uint32_t clientID)>;

// Receives a request's reply: the reply's message identifier, its error code, its data and
// length (no data and -1 after a time-out), and the cookie given with the request. The reply
// buffer is freed after the callback returns: it must copy what it keeps.
using TskReplyCallback = void (*)(std::int32_t replyMsgID, TskResult errorCode,
                                  const std::uint8_t *replyData, std::int32_t replyLen,
                                  void *cookie);

// Receives a request's reply as TskReplyCallback does, but owns its buffer rather than copying
// it: ReplyData is a pool block (PoolGetMem) of ReplyLen bytes that the receiver frees with
// PoolFreeMem, or nil (no data; ReplyLen -1 after a time-out).
using TskReplyTaker = void (*)(std::int32_t replyMsgID, TskResult errorCode,
                               std::uint8_t *replyData, std::int32_t replyLen, void *cookie);

// A request on its way whose reply its caller takes later (TskBaseTransport::BeginRequest).
// Freed without Finish, it is given up: a late reply is dropped.
class TskPendingReply {
public:
    virtual ~TskPendingReply() = default;
    // Waits for the reply as Request does, from this call on, and hands it to Callback; the
    // request's error code. Once only.
    virtual TskResult Finish(TskReplyCallback callback, void *cookie) = 0;
};

// A transport: a state component that carries requests to a server and brings the replies back
// (sending mode), or receives requests and answers them (listening mode).
class TskBaseTransport : public TskStateComponent {
public:
    explicit TskBaseTransport(TComponent *owner);

    TskBaseCommandHandler *CommandHandler() const { return commandHandler_; }
    virtual void SetCommandHandler(TskBaseCommandHandler *handler);
    bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool value);
    TskTransportLogOptions EventLogOptions() const { return eventLogOptions_; }
    virtual void SetEventLogOptions(TskTransportLogOptions options) { eventLogOptions_ = options; }
    TskTransportMode Mode() const { return mode_; }
    virtual void SetMode(TskTransportMode mode);
    std::int32_t MsgCount() const { return msgCount_.load(); }
    bool RespondToBroadcasts() const { return respondToBroadcasts_; }
    virtual void SetRespondToBroadcasts(bool value) { respondToBroadcasts_ = value; }
    std::string ServerName() const { return serverName_.Str(); }
    // Requires the inactive state; cut to 63 characters.
    virtual void SetServerName(const std::string &name);
    bool ServerNameRequired() const { return serverNameRequired_; }

    TskAddClientEvent OnAddClient;
    TskConnectionLostEvent OnConnectionLost;
    TskRemoveClientEvent OnRemoveClient;

    // The default OnConnectionLost: dnConnectionLost with the client identifier to the
    // dependents.
    void DefaultConnectionLost(TskBaseTransport *sender, std::uint32_t clientID);

    // 1287 unless listening, 1288 unless sending, 1289 when a server name is required and none
    // is set (EskServerComponentError).
    void RequireListenMode() const;
    void RequireSendMode() const;
    void RequireServerName() const;

    virtual std::uint32_t GetConnectionID(std::int32_t index) = 0;
    // Sends the reply to the request being processed on this thread (listening mode).
    virtual TskResult Reply(std::uint32_t msgID, TskResult errorCode, const void *data,
                            std::int32_t length);
    // Records this transport as the one processing a request on the calling thread.
    void SetCurrentTransport();
    virtual void BeginUpdate() {}
    virtual void EndUpdate() {}
    virtual std::int32_t ConnectionCount() = 0;
    // Connects to the server and logs in (see the concrete transport); 0 or a result code.
    virtual TskResult ConnectAndAttach(const std::string &userName, TskWord32 passwordHash,
                                       std::int32_t timeout, std::uint32_t &clientID) = 0;
    // The same login, made only when the server checks no password (its answer to the login
    // says so): no password is used. A server that checks passwords is hung up on before any
    // password is asked of the user, and the answer is 10036 ("Unknown user name or
    // password."), as from a transport that cannot tell.
    virtual TskResult ConnectWithoutPassword(const std::string &userName, std::int32_t timeout,
                                             std::uint32_t &clientID);
    // Whether the server answers at all, asked before anyone is asked for a password: 0, or
    // the code of the failed connection. A transport that cannot tell answers 0.
    virtual TskResult ProbeServer(std::int32_t timeout) { return 0; }
    virtual std::string GetProtocolName() = 0;
    virtual void GetServerNames(std::vector<std::string> *list, std::int32_t timeout) = 0;
    virtual bool IsConnected() = 0;
    // Queues a request without waiting for its reply (skrmPost) or waiting only until it has
    // been sent (skrmPostAndWait). The transport identifier is ignored.
    virtual TskResult Post(std::uint32_t transportID, std::uint32_t clientID, std::uint32_t msgID,
                           const void *data, std::int32_t length, std::int32_t timeout,
                           TskReplyMode replyMode);
    // Passes a complete incoming request to the command handler (listening mode).
    virtual void Process(TskTransportMessage &message);
    // Reply of the transport processing a request on the calling thread; 1286-style failures
    // of that transport travel on, and without such a transport nothing happens (result 0).
    static TskResult ThreadReply(std::uint32_t msgID, TskResult errorCode, const void *data,
                                 std::int32_t length);
    // Sends a request and waits for its reply; the reply goes to Callback. Returns the
    // request's error code.
    virtual TskResult Request(std::uint32_t transportID, std::uint32_t clientID,
                              std::uint32_t msgID, std::int32_t timeout, const void *data,
                              std::int32_t length, TskReplyCallback callback, void *cookie);
    // Request whose reply goes to Taker with its buffer, so that a large reply is not copied
    // once more on its way. The base copies the reply Request brings into a block of its own.
    virtual TskResult RequestTaking(std::uint32_t clientID, std::uint32_t msgID,
                                    std::int32_t timeout, const void *data, std::int32_t length,
                                    TskReplyTaker taker, void *cookie);
    // Request in two halves, for a caller with work to do while the server answers: sends the
    // request (or queues it to be sent) and returns; the reply is waited for by the result's
    // Finish. Nil from a transport that sends only with Request.
    virtual std::unique_ptr<TskPendingReply> BeginRequest(std::uint32_t clientID,
                                                          std::uint32_t msgID,
                                                          std::int32_t timeout, const void *data,
                                                          std::int32_t length)
    {
        (void)clientID, (void)msgID, (void)timeout, (void)data, (void)length;
        return nullptr;
    }
    void ResetMsgCount() { msgCount_.store(0); }
    virtual bool Supported() { return true; }
    virtual void TerminateConnection(std::uint32_t clientID) = 0;
    // Gives the connection of ClientID up as if it had been lost: it is hung up here without a
    // word to the server, the requests waiting on it end with 292 (any thread may call this,
    // to end another thread's wait), and the loss is announced as a lost connection's is
    // (OnConnectionLost on the creating thread), so that its owner may reconnect. The base
    // only terminates the connection.
    virtual void AbandonConnection(std::uint32_t clientID) { TerminateConnection(clientID); }
    // The server of ClientID was asked for work notices and agreed to send them: from now on a
    // work notice for a request of that connection moves the end of its wait (see
    // TskThreadedTransport::QueueRequest). The base takes none.
    virtual void AcceptWorkNotices(std::uint32_t clientID) { (void)clientID; }
    virtual void ThreadStep() = 0;

    // The transport, client identifier and request identity of the request being processed on
    // the calling thread (listening mode).
    static TskBaseTransport *CurrentTransport();
    static std::uint32_t CurrentClientID();
    static std::uint32_t CurrentRequestID();
    static void SetCurrentRequest(TskBaseTransport *transport, std::uint32_t clientID,
                                  std::uint32_t requestID);

    std::string ClassName() const override { return "TskBaseTransport"; }

protected:
    void SetServerNameRequired(bool value) { serverNameRequired_ = value; }
    // Stores the name whatever the state (the transport's own use while it initialises).
    void StoreServerName(const std::string &name) { serverName_.Assign(name); }
    void IncrementMsgCount() { msgCount_.fetch_add(1); }
    // Writes with sktpLogErrors set.
    bool LogOption(TskTransportLogOption option) const;
    void Destroy() override;
    using TskStateComponent::Notification;
    void Notification(TskComponent *component, TOperation operation) override;

private:
    friend class TskBaseCommandHandler;
    TskBaseCommandHandler *commandHandler_ = nullptr;
    bool enabled_ = false;
    TskTransportLogOptions eventLogOptions_;
    TskTransportMode mode_ = sktmSend;
    std::atomic<std::int32_t> msgCount_{0};
    bool respondToBroadcasts_ = false;
    TskNetAddress serverName_;
    bool serverNameRequired_ = true;
};

// A transport whose requests are queued for a worker thread, which sends them and matches the
// replies through the list of requests waiting for one. A concrete transport may send a request
// from its caller's thread instead, when nothing is queued before it (SendDirect).
//
// Who finishes a request is decided under the waiting list's write lock: the transport thread
// completes it (reply, send failure, lost connection) or the caller gives up on it (time-out),
// whichever comes first; the other side then leaves the reply fields alone. A request that
// timed out is taken out of the waiting list at once, so a late reply is dropped and a lost
// connection fails a request somebody still waits for.
class TskThreadedTransport : public TskBaseTransport {
public:
    explicit TskThreadedTransport(TComponent *owner);

    TskThreadPool *ThreadPool() const { return threadPool_; }
    virtual void SetThreadPool(TskThreadPool *pool);

    // Queues the request and waits for it: the time-out plus 500 ms, or without limit for a
    // time-out of 0 (or a negative one). On return the request is complete: answered, failed
    // or (Aborted) given up by the caller with ErrorCode 288 or 289. The wake-up window is
    // for the concrete transport (the base ignores it).
    //
    // Keep-alives and replies to other requests say nothing about this one: they never make
    // the wait longer. Only a work notice for this very request does, which a server sends
    // only to a client that asked for them (TskLegacyTransport): the wait then ends the
    // time-out plus 500 ms after the last one, and notices that come more than
    // skcWorkNoticeLimit after the wait began are not heeded. A thread's wait watch
    // (win::ScopedWaitWatch) is called while the caller waits; when it answers false the
    // request's connection is given up (AbandonConnection) and the request ends with 292.
    virtual void QueueRequest(TskRequest *request, std::int32_t timeout, std::uintptr_t wakeUp);

    // Log lines (each only when the log is enabled and assigned and the option is set).
    void LogRequest(TskRequest *request, const char *tag);
    void LogRequest(const char *tag, std::uint32_t requestID, std::uint32_t clientID,
                    std::uint32_t msgID, const void *data, std::int32_t length,
                    std::int32_t timeout);
    void LogRequestText(const std::string &text);
    void LogReply(TskRequest *request);
    void LogReply(std::uint32_t requestID, std::uint32_t clientID, std::int32_t msgID,
                  const void *data, std::int32_t length, TskResult errorCode);

    TskResult Request(std::uint32_t transportID, std::uint32_t clientID, std::uint32_t msgID,
                      std::int32_t timeout, const void *data, std::int32_t length,
                      TskReplyCallback callback, void *cookie) override;
    // Hands the reply buffer the transport filled over to Taker: no copy.
    TskResult RequestTaking(std::uint32_t clientID, std::uint32_t msgID, std::int32_t timeout,
                            const void *data, std::int32_t length, TskReplyTaker taker,
                            void *cookie) override;
    std::unique_ptr<TskPendingReply> BeginRequest(std::uint32_t clientID, std::uint32_t msgID,
                                                  std::int32_t timeout, const void *data,
                                                  std::int32_t length) override;
    TskResult Post(std::uint32_t transportID, std::uint32_t clientID, std::uint32_t msgID,
                   const void *data, std::int32_t length, std::int32_t timeout,
                   TskReplyMode replyMode) override;

    // Requests queued and waiting for a reply (for diagnostics and tests).
    std::int32_t QueuedCount();
    std::int32_t WaitingCount();

    std::string ClassName() const override { return "TskThreadedTransport"; }

protected:
    // The caller's side of a queued request: hands the request to the transport's custody,
    // queues it, calls WakeUp, and (with Wait) waits WaitTime ms (0 = no limit).
    void EnqueueAndWait(TskRequest *request, std::uint32_t waitTime, bool wait,
                        std::uintptr_t wakeUp);
    // The end of a request its caller waited for: hands the reply to Callback (if any) and
    // logs a request given up. The request's error code.
    TskResult DeliverReply(TskRequest *request, TskReplyCallback callback, void *cookie);
    // The same end, the reply's buffer handed over to Taker.
    TskResult DeliverReply(TskRequest *request, TskReplyTaker taker, void *cookie);
    // Called after a request was queued, to wake the thread that sends.
    virtual void WakeUp(std::uintptr_t wakeUp) { (void)wakeUp; }
    // Offered each request (already in the transport's custody) before it is queued: a
    // transport that can send it at once on the calling thread, in its turn, does so and
    // returns True; False queues it for the transport thread. The base never sends here.
    virtual bool SendDirect(TskRequest *request)
    {
        (void)request;
        return false;
    }
    // Marks a request that was never queued as being sent (for SendDirect). False, and nothing
    // marked, when its caller has already given up on it.
    bool BeginDirectSend(TskRequest *request);
    // What Request and Post pass as the wake-up (the base has none).
    virtual std::uintptr_t WakeUpTarget() { return 0; }

    // The transport thread's side.
    // The next request to send, marked as being sent; requests given up by their callers are
    // released on the way. Nil when the queue is empty.
    TskRequest *TakeNextRequest();
    // Enters a request in the waiting list before its first block goes out. False when its
    // caller has already given up on it (nothing is to be sent).
    bool EnterWaiting(TskRequest *request);
    // Ends the sending of a request with the send's result: a failed skrmRequest request is
    // completed with the result as its error code, a sent skrmPostAndWait request is
    // completed; the transport's reference is released when the request no longer waits.
    void FinishSending(TskRequest *request, TskResult result);
    // The waiting request with that identity, locked against completion by anyone else until
    // EndReply; nil (and nothing locked) when there is none.
    TskRequest *BeginReply(std::uint32_t requestID);
    // Ends a BeginReply. With Complete the request leaves the waiting list as complete (its
    // caller is signalled); otherwise it goes on waiting.
    void EndReply(TskRequest *request, bool complete);
    // Completes a request the transport answers itself (it is not sent): Fill sets its reply
    // under the lock. False, and nothing filled, when its caller has already given up; True
    // means the caller must now be signalled.
    bool CompleteDirect(TskRequest *request, const std::function<void(TskRequest *)> &fill);
    // Fails the first waiting request of that client at once with Code (lost connection).
    // True when there was one.
    bool FailFirstWaiting(std::uint32_t clientID, TskResult code);
    // Fails every waiting request of that client at once with Code (a connection hung up
    // here, which can answer none of them).
    void FailWaiting(std::uint32_t clientID, TskResult code);
    // The server of ClientID works on the request with that identity and message: a work
    // notice, which moves the end of its caller's wait (see QueueRequest). Nothing when no such
    // request of that client waits.
    void NoteWork(std::uint32_t requestID, std::uint32_t msgID, std::uint32_t clientID);
    // Completes every request still queued or waiting with Code (the transport stops).
    void FailAllRequests(TskResult code);

    void Destroy() override;
    using TskBaseTransport::Notification;
    void Notification(TskComponent *component, TOperation operation) override;

private:
    class PendingReply;

    // A request of the caller's, queued, waited for and ended by Deliver(request).
    template <typename Deliver>
    TskResult requestAndDeliver(std::uint32_t clientID, std::uint32_t msgID, std::int32_t timeout,
                                const void *data, std::int32_t length, Deliver deliver);
    // Under the waiting list's write lock: takes the request out of the waiting list.
    void leaveWaiting(TskRequest *request);
    // Under the waiting list's write lock: takes every waiting request of ClientID (of every
    // client when it is empty) out of the list and ends those not yet complete with Code and
    // no reply data. Adds the requests whose callers are to be signalled to Signalled, and
    // those no longer being sent (whose custody reference is to go) to Finished: the caller
    // does both once the lock is released.
    void failWaitingLocked(std::optional<std::uint32_t> clientID, TskResult code,
                           std::vector<TskRequest *> &signalled,
                           std::vector<TskRequest *> &finished);
    // The caller's wait for a queued request (see QueueRequest); a wait that fails gives the
    // request up with its code.
    void waitForServer(TskRequest *request, std::uint32_t waitTime);
    // The wait itself: 0 when the request was signalled, else the code of the wait that failed.
    TskResult waitForReply(TskRequest *request, std::uint32_t waitTime);
    // The caller gave up (wait failed with Code): decides, under the lock, who owns the end.
    void giveUp(TskRequest *request, TskResult code);
    // Logs a request its caller gave up on.
    void logAborted(TskRequest *request);
    // Releases the transport's reference once the request is neither sent nor waiting.
    static void releaseIfIdle(TskRequest *request, bool idle);

    TskThreadPool *threadPool_ = nullptr;
    TskThreadQueue *requestQueue_;
    TskThreadList *waitingList_;
};

// A receiver of complete incoming requests that a command handler offers each request to.
class TskBaseCommandPlugin : public TskComponent {
public:
    explicit TskBaseCommandPlugin(TComponent *owner) : TskComponent(owner) {}
    // True when the plug-in handled (and answered) the message.
    virtual bool HandleMessage(TskTransportMessage &message) = 0;
};

// Listening mode: receives the complete incoming requests of its transports and passes each to
// its plug-ins, then to its engine manager; a request nobody handles is answered with 153.
class TskBaseCommandHandler : public TskStateComponent {
public:
    explicit TskBaseCommandHandler(TComponent *owner);

    TskBaseEngineManager *EngineManager() const { return engineManager_; }
    void SetEngineManager(TskBaseEngineManager *manager);

    std::int32_t TransportCount() const { return static_cast<std::int32_t>(transports_.size()); }
    TskBaseTransport *Transports(std::int32_t index) const;
    void AddPlugin(TskBaseCommandPlugin *plugin);
    void RemovePlugin(TskBaseCommandPlugin *plugin);

    virtual void Process(TskTransportMessage &message);
    // State changes are passed to every enabled transport first, step by step.
    void SetState(TskState target) override;

    std::string ClassName() const override { return "TskBaseCommandHandler"; }

protected:
    void EnterInitializing() override {}
    void EnterShuttingDown() override {}
    void EnterInactive() override {}
    void EnterStarting() override {}
    void Destroy() override;
    using TskStateComponent::Notification;
    void Notification(TskComponent *component, TOperation operation) override;

private:
    friend class TskBaseTransport;
    friend class TskBaseEngineManager;
    void addTransport(TskBaseTransport *transport);
    void removeTransport(TskBaseTransport *transport);

    TskBaseEngineManager *engineManager_ = nullptr;
    std::vector<TskBaseTransport *> transports_;
    std::vector<TskBaseCommandPlugin *> plugins_;
};

// Keeps the command handlers attached to it; the handling itself belongs to the subclass.
class TskBaseEngineManager : public TskComponent {
public:
    explicit TskBaseEngineManager(TComponent *owner);

    std::int32_t CommandHandlerCount() const { return static_cast<std::int32_t>(handlers_.size()); }
    // True when the manager handled (and answered) the message.
    virtual bool HandleMessage(TskTransportMessage &message) = 0;

    std::string ClassName() const override { return "TskBaseEngineManager"; }

protected:
    void Destroy() override;

private:
    friend class TskBaseCommandHandler;
    std::vector<TskBaseCommandHandler *> handlers_;
};
