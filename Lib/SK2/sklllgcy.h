// The transport the client uses: a protocol run on a worker thread of its own, requests sent
// block by block and matched with their replies, lost connections announced on the creating
// thread, the connection handshake, and the listening role that receives and answers requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "skclcfg.h"
#include "skllcomm.h"
#include "skllprotbase.h"
#include "win/Messages.h"

class TskLegacyTransport;

// The worker thread of a legacy transport: starts the protocol, runs the transport's steps until
// it is terminated, then shuts the protocol down. Created suspended; the transport frees it.
class TskLegacyTransportThread : public TskThread {
public:
    explicit TskLegacyTransportThread(TskLegacyTransport *transport);
    ~TskLegacyTransportThread() override;

protected:
    void Execute() override;

private:
    TskLegacyTransport *transport_;
};

class TskLegacyTransport : public TskThreadedTransport {
public:
    explicit TskLegacyTransport(TComponent *owner);

    TskProtocolType Protocol() const { return protocol_; }
    // Requires the inactive state. ptSingleUser stops requiring a server name (for good) and
    // names the server "Local". The state becomes sksInactive when the protocol class is
    // supported here, else sksUnsupported.
    void SetProtocol(TskProtocolType protocol);
    // The protocol class of Protocol (for ptRegistry the one the configuration names).
    TskCommsProtocolClass ProtocolClass() const;
    // The protocol object while the transport is initialised (nil otherwise).
    TskBaseCommsProtocol *ProtocolObject() const { return protocolObject_.get(); }
    // The transport's own window, on the thread that created it.
    HWND Window() const { return window_; }

    void SetServerName(const std::string &name) override;
    // The name and address parts of ServerName.
    const std::string &ServerNamePart() const { return namePart_; }
    const std::string &AddressPart() const { return addressPart_; }
    void SetRespondToBroadcasts(bool value) override;
    void SetEventLog(TskBaseLog *log) override;
    void SetEventLogEnabled(bool value) override;
    // Writes with sktpLogErrors set.
    void LogMsg(const std::string &text) override;

    std::uint32_t GetConnectionID(std::int32_t index) override;
    std::int32_t ConnectionCount() override;
    // Connects to the server of ServerName and logs in with the user name and password hash;
    // the server's client identifier goes into ClientID. 0 or a result code; on failure no
    // connection is left behind.
    TskResult ConnectAndAttach(const std::string &userName, TskWord32 passwordHash,
                               std::int32_t timeout, std::uint32_t &clientID) override;
    TskResult ConnectWithoutPassword(const std::string &userName, std::int32_t timeout,
                                     std::uint32_t &clientID) override;
    // The connect step alone, its connection hung up at once.
    TskResult ProbeServer(std::int32_t timeout) override;
    std::string GetProtocolName() override;
    void GetServerNames(std::vector<std::string> *list, std::int32_t timeout) override;
    bool IsConnected() override;
    TskResult Reply(std::uint32_t msgID, TskResult errorCode, const void *data,
                    std::int32_t length) override;
    bool Supported() override;
    // Hangs the connection up here; nothing is sent to the server. Its requests that wait for
    // a reply end at once with 292: none can come any more.
    void TerminateConnection(std::uint32_t clientID) override;
    void AbandonConnection(std::uint32_t clientID) override;
    // Nothing when there is no such connection.
    void AcceptWorkNotices(std::uint32_t clientID) override;
    void ThreadStep() override;
    void QueueRequest(TskRequest *request, std::int32_t timeout, std::uintptr_t wakeUp) override;

    std::string ClassName() const override { return "TskLegacyTransport"; }

protected:
    void EnterInitializing() override;
    void EnterShuttingDown() override;
    void EnterInactive() override;
    void EnterStarting() override;
    void Destroy() override;
    using TskThreadedTransport::Notification;
    void Notification(TskComponent *component, TOperation operation) override;

    void WakeUp(std::uintptr_t wakeUp) override;
    std::uintptr_t WakeUpTarget() override;
    bool SendDirect(TskRequest *request) override;

    // A block from the protocol (transport thread): replies, work notices and requests by
    // their type.
    virtual bool HandleReply(std::uint32_t clientID, std::uint8_t *data, std::int32_t length);
    virtual bool HandleRequest(std::uint32_t clientID, std::uint8_t *data, std::int32_t length);
    // A complete incoming request (listening mode).
    virtual void ProcessMessage(TskTransportMessage &message);

private:
    friend class TskLegacyTransportThread;

    // One incoming request still being reassembled (listening mode).
    struct PendingMessage {
        TskTransportMessage Message;
        std::int32_t TotalLen = 0;
    };
    using PendingKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

    LRESULT WindowProcedure(UINT message, WPARAM wParam, LPARAM lParam);
    void StopThread();
    void FreeProtocol();
    void ThreadBody(TskLegacyTransportThread *thread);

    // Transport thread.
    bool MessageReceived(std::uint32_t clientID, std::uint8_t *data, std::int32_t length);
    // The connection of ClientID was given work notices (AcceptWorkNotices).
    bool TakesWorkNotices(std::uint32_t clientID) const;
    void ConnectionLost(std::uint32_t clientID);
    // The remove-client handler: once per client, whether it detached or its connection went.
    void RemoveClient(std::uint32_t clientID, bool detached);
    // Sends the queued requests unless another thread is sending right now (that thread then
    // looks at the queue again when it is done).
    void SendQueuedRequests();
    TskResult SendRequest(TskRequest *request);
    void SendConnect(TskRequest *request);
    // Sends a reply to the connection of ClientID; its header (and the protocol, where it names
    // the connection) shows ShownID instead when that is not 0.
    TskResult SendReply(std::uint32_t clientID, std::uint32_t requestID, std::uint32_t msgID,
                        TskResult errorCode, const void *data, std::int32_t length,
                        std::uint32_t shownID = 0);
    enum class Reassembly { Pending, Complete, Incomplete, Dropped, Bad };
    // Adds a request block to its message (listening mode).
    Reassembly Reassemble(std::uint32_t clientID, const TskMsgHeader &header,
                          const std::uint8_t *part, std::int32_t partLen,
                          TskTransportMessage &complete);
    void ListenerAttach(TskTransportMessage &message);
    void DispatchComplete(TskTransportMessage &message);

    // Caller's thread: connects and logs in. WithoutPassword: only a server that checks no
    // password is logged in to, and PasswordHash is not used.
    TskResult Attach(const std::string &userName, TskWord32 passwordHash, bool withoutPassword,
                     std::int32_t timeout, std::uint32_t &clientID);
    // Caller's thread: one handshake step, queued and waited for like any request.
    TskResult HandshakeRequest(std::uint32_t clientID, std::uint32_t msgID, const void *data,
                               std::int32_t length, std::int32_t timeout, TskRequest *&request);

    TskProtocolType protocol_ = ptRegistry;
    HWND window_ = 0;
    std::unique_ptr<TskBaseCommsProtocol> protocolObject_;
    // Held while a request's blocks go out, from the transport thread or a caller's: requests
    // leave in their order, one at a time, through the shared send buffer. The transport thread
    // only ever tries it, so it never waits for a caller (who may wait for it in a hang-up).
    std::mutex sendMutex_;
    std::uint8_t *sendBuffer_ = nullptr;
    std::int32_t sendBufferSize_ = 0;
    std::string namePart_;
    std::string addressPart_;
    TskLegacyTransportThread *thread_ = nullptr;

    // Listening mode: messages being reassembled (the transport thread adds to them, a client's
    // going away may drop them from a pool thread), and the clients whose going away has
    // already been handled.
    std::mutex pendingMutex_;
    std::map<PendingKey, PendingMessage> pending_;
    std::int64_t pendingBytes_ = 0;
    std::set<std::uint32_t> removedClients_;
    std::atomic<std::int32_t> poolJobs_{0};
    // The transport thread runs its step loop.
    std::atomic<bool> stepping_{false};
};
