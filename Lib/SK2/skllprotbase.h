// The base of the communication protocols: connections keyed by client identifier, the hidden
// notification window that carries a protocol's notifications and keep-alive timer, hang-ups.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "skllbase.h"
#include "sklllog.h"
#include "skllprot.h"
#include "vcl/SysUtils.h"
#include "win/Messages.h"

class TskBaseCommsProtocol;

// One peer of a protocol. Connections are shared: whoever found one (another thread sending,
// the notification being handled) keeps it alive while it works with it, even when it is hung
// up meanwhile. A hung-up connection is closed (its socket or partner released) at once and
// refuses to send; the object itself goes with its last holder.
class TskConnection : public std::enable_shared_from_this<TskConnection> {
public:
    // ClientID 0: the connection's own identity, a value no other live connection of this
    // process has.
    TskConnection(TskBaseCommsProtocol *owner, std::string_view remoteName,
                  std::uint32_t clientID = 0);
    virtual ~TskConnection();
    TskConnection(const TskConnection &) = delete;
    TskConnection &operator=(const TskConnection &) = delete;

    std::uint32_t Identity() const { return identity_; }
    std::uint32_t ClientID() const { return clientID_.load(std::memory_order_acquire); }
    std::uint32_t ScrambleCode() const;
    // Copies a block to Dest and scrambles the copy with this connection's table.
    void ScrambleCopy(const std::uint8_t *block, std::size_t size, std::uint8_t *dest);
    // Descrambles a received block in place.
    void Descramble(std::uint8_t *block, std::size_t size);

    bool LocalHangUp() const { return localHangUp_.load(std::memory_order_acquire); }
    void SetLocalHangUp(bool value) { localHangUp_.store(value, std::memory_order_release); }
    bool HangUpReported() const { return hangUpReported_.load(std::memory_order_acquire); }
    // True once the connection has been hung up and taken out of its protocol.
    bool Closed() const { return closed_.load(std::memory_order_acquire); }

    TskPadlock &Padlock() { return padlock_; }
    TskBaseCommsProtocol *Owner() const { return owner_; }
    const std::string &RemoteName() const { return remoteName_; }
    std::int32_t KeepAliveCount() const { return keepAliveCount_.load(); }
    bool KeepAliveDue() const { return keepAliveDue_.load(); }
    // The peer was asked for work notices and agreed to send them (see
    // TskLegacyTransport::AcceptWorkNotices); until then a block of that type is none.
    bool TakesWorkNotices() const { return takesWorkNotices_.load(std::memory_order_acquire); }
    void SetTakesWorkNotices(bool value)
    {
        takesWorkNotices_.store(value, std::memory_order_release);
    }

protected:
    // The connection's key in its protocol's index (its socket or its partner window); 0: none.
    virtual std::uint64_t IndexKey() const { return 0; }
    // Releases what the connection holds outside this object. Runs once, when the connection
    // is taken out of its protocol (or destroyed without having been added).
    virtual void Close() {}
    // Marks the connection closed and runs Close the first time; a subclass's destructor calls
    // it while the subclass is still whole.
    void CloseOnce();

private:
    friend class TskBaseCommsProtocol;
    void SetScrambleCodeLocked(std::uint32_t code);

    TskBaseCommsProtocol *owner_;
    std::uint32_t identity_;
    std::atomic<std::uint32_t> clientID_;
    std::string remoteName_;
    TskPadlock padlock_;
    std::uint32_t scrambleCode_ = 0;
    TskScrambleTable scrambleTable_{};
    std::atomic<bool> localHangUp_{true};
    std::atomic<bool> hangUpReported_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> closeDone_{false};
    // Keep-alive bookkeeping (the timer under the padlock).
    std::atomic<std::int32_t> keepAliveCount_{0};
    std::atomic<bool> keepAliveDue_{false};
    TskTickTimer lastMsgTimer_;
    std::atomic<bool> takesWorkNotices_{false};
    // Delivery of received bytes under way on the protocol's thread, and a hang-up asked for
    // meanwhile (carried out when the delivery ends, so the bytes being read stay whole).
    int deliveryDepth_ = 0;
    bool hangUpRequested_ = false;
};

using TskConnectionPtr = std::shared_ptr<TskConnection>;

using TskCommsClientEvent =
    std::function<void(TskBaseCommsProtocol *sender, std::uint32_t clientID)>;
using TskCommsDatagramEvent =
    std::function<void(TskBaseCommsProtocol *sender, const std::string &address,
                       const std::uint8_t *data, std::int32_t length)>;
// A block arrived (descrambled, whole); the result says whether it was taken.
using TskCommsMessageEvent = std::function<bool(
    TskBaseCommsProtocol *sender, std::uint32_t clientID, std::uint8_t *data, std::int32_t length)>;

// What a transport needs to know of a protocol class before it makes one.
struct TskCommsProtocolClassInfo {
    const char *ClassName;
    std::string (*ProtocolName)();
    bool (*Supported)();
    std::unique_ptr<TskBaseCommsProtocol> (*Create)(std::string_view name, bool isServer);
};
using TskCommsProtocolClass = const TskCommsProtocolClassInfo *;

// A protocol object belongs to one transport, which starts it on its own thread: the hidden
// notification window, its keep-alive timer and every notification live on that thread. Other
// threads may call FindConnection, SendMsg, HangUp / HangUpByClientID, the client-identifier
// and scramble-code operations and the name getters; a hang-up asked for on another thread is
// carried out on the protocol's thread before the call returns.
class TskBaseCommsProtocol {
public:
    // Name: a server name, or a name and an address joined by an at sign.
    TskBaseCommsProtocol(std::string_view name, bool isServer);
    virtual ~TskBaseCommsProtocol();
    TskBaseCommsProtocol(const TskBaseCommsProtocol &) = delete;
    TskBaseCommsProtocol &operator=(const TskBaseCommsProtocol &) = delete;

    // On the thread that will serve the protocol. Idempotent; a failed start leaves nothing
    // behind (no window, no timer) and raises.
    // Without SignalStarted the caller signals StartedEvent itself once it is ready for its
    // peers (a listener after it listens).
    void Startup(bool signalStarted = true);
    void Shutdown();
    bool Started() const { return started_.load(std::memory_order_acquire); }
    // Signalled once the protocol has started.
    TskEvent *StartedEvent() const { return startedEvent_; }
    // Dispatches every message waiting for the notification window, or else waits at most
    // IdleWaitMs (1 ms unless given) for input to the thread (a message posted to the window,
    // a socket notification or a timer ends the wait early).
    void PumpMessages(std::uint32_t idleWaitMs = 1);
    // Ends a PumpMessages wait of the protocol's thread at once (any thread).
    void WakeProtocolThread();

    // Result 0 with the new connection's client identifier, or a result code.
    virtual TskResult ConnectToAddress(std::string_view address, std::int32_t timeout,
                                       std::uint32_t &clientID) = 0;
    // Clears List and fills it with the servers found; nothing without a list.
    virtual void GetServerNames(std::vector<std::string> *list, std::int32_t timeout) = 0;
    virtual std::string GetProtocolName() const = 0;
    virtual void Listen() = 0;
    // Sends one block (or a keep-alive) to the connection of ClientID: 0, 292 when there is no
    // such connection or it was hung up, 293 for an impossible length. A failure hangs the
    // connection up here.
    virtual TskResult SendMsg(std::uint32_t clientID, const void *data, std::int32_t length) = 0;
    // SendMsg to the connection of ClientID, but where the protocol names the connection
    // outside the block it is named ShownID (0: its own identifier). The reply to an attach
    // leaves under the identifier the client still knows, after the listener re-keyed it.
    virtual TskResult SendMsgAs(std::uint32_t clientID, std::uint32_t shownID, const void *data,
                                std::int32_t length)
    {
        (void)shownID; // the block's own header is all the peer sees
        return SendMsg(clientID, data, length);
    }
    // True when SendMsg never waits for the peer or its process while it sends, so that a
    // request may go out from the thread that makes it rather than from the protocol's own.
    virtual bool SendsWithoutWaiting() const { return false; }
    virtual void ReceiveDatagrams() = 0;
    virtual void StopReceivingDatagrams() = 0;
    virtual void SendDatagram(std::string_view address, const void *data, std::int32_t length) = 0;

    // Takes the connection out of the lists, reports the hang-up (once per connection) and
    // closes it.
    void HangUp(const TskConnectionPtr &connection);
    // Marks the connection as hung up here and hangs it up; nothing when unknown.
    void HangUpByClientID(std::uint32_t clientID);

    // Gives the connection a scramble code from the tick count and enters it in the lists. A
    // connection whose identifier another connection of this protocol already has is entered
    // under a fresh identity instead.
    void AddConnection(const TskConnectionPtr &connection);
    // Takes the connection of ClientID out of the lists and closes it (protocol's thread).
    void RemoveConnection(std::uint32_t clientID);
    TskConnectionPtr FindConnection(std::uint32_t clientID) const;
    std::int32_t ConnectionCount() const;
    // 0 when there is no connection at that index.
    std::uint32_t GetClientIDOfConnection(std::int32_t index) const;
    // Re-keys the connection of OldID under NewID. False (nothing changed) when OldID is
    // unknown or another connection already has NewID.
    bool ChangeClientID(std::uint32_t oldID, std::uint32_t newID);
    // 0 when unknown.
    std::uint32_t GetScrambleCode(std::uint32_t clientID) const;
    // Sets the code and rebuilds the table; nothing when unknown.
    void SetScrambleCode(std::uint32_t clientID, std::uint32_t code);

    std::string GetNetName() const;
    std::string GetServerName() const;
    void SetNetName(std::string_view name);

    // "%s: %s" with the protocol's name, when logging is enabled and a log is assigned.
    void LogString(const std::string &text);
    void LogStringFmt(const std::string &format, std::initializer_list<FormatArg> args);

    bool IsServer() const { return isServer_; }
    TskBaseLog *EventLog() const { return eventLog_.load(); }
    // Once this returns, no line is being written to the log it replaces: the log's owner may
    // free it while the protocol's thread is logging.
    void SetEventLog(TskBaseLog *log);
    bool LogEnabled() const { return logEnabled_.load(); }
    void SetLogEnabled(bool value) { logEnabled_.store(value); }
    // Keep-alive settings. The timer's period is KeepAliveInterval as it was at Startup.
    std::int32_t KeepAliveInterval() const { return keepAliveInterval_.load(); }
    void SetKeepAliveInterval(std::int32_t value) { keepAliveInterval_.store(value); }
    std::int32_t KeepAliveRetries() const { return keepAliveRetries_.load(); }
    void SetKeepAliveRetries(std::int32_t value) { keepAliveRetries_.store(value); }
    std::int32_t LastMsgInterval() const { return lastMsgInterval_.load(); }
    void SetLastMsgInterval(std::int32_t value) { lastMsgInterval_.store(value); }
    std::int32_t MaxMessageSize() const { return maxMessageSize_; }
    HWND NotifyWindow() const { return notifyWindow_.load(); }

    TskCommsClientEvent OnAddClient;
    TskCommsClientEvent OnConnectionLost; // hung up by the peer
    TskCommsClientEvent OnHangUp;         // hung up on this side
    TskCommsDatagramEvent OnDatagramReceived;
    TskCommsMessageEvent OnMessageReceived;

protected:
    virtual void InternalStartup() = 0;
    virtual void InternalShutdown();
    // Makes the hidden window on the calling thread and sets timer 1 to KeepAliveInterval.
    // False when no window could be made.
    virtual bool CreateNotifyWindow();
    // The notification window's procedure (the base handles the keep-alive timer).
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    virtual void DoHangUp(const TskConnectionPtr &connection);
    virtual void DoAddClient(std::uint32_t clientID);
    virtual void DoDatagramReceived(const std::string &address, const std::uint8_t *data,
                                    std::int32_t length);
    // A keep-alive value or a whole block from the connection's peer: a keep-alive is
    // registered; a block resets the keep-alive state, is descrambled in place and handed to
    // OnMessageReceived. False: not taken.
    bool DoMessageReceived(const TskConnectionPtr &connection, std::uint8_t *data,
                           std::int32_t length);
    void RegisterKeepAlive(TskConnection &connection);
    void KeepAliveSweep();

    void SetMaxMessageSize(std::int32_t size) { maxMessageSize_ = size; }
    TskConnectionPtr FindByIndexKey(std::uint64_t key) const;
    // A snapshot of the connections in the order they were added.
    std::vector<TskConnectionPtr> ConnectionSnapshot() const;
    bool OnProtocolThread() const;
    // True while handling a message this process produced itself (timers, socket notifications,
    // its own requests): other processes of the user may post to the window as well.
    static bool MessageFromThisProcess();
    // Closes every connection (without reports); concrete protocols call it from their
    // destructors while their own parts are still whole.
    void CloseAllConnections();

    // Runs Deliver while the connection's received bytes are being handed on: a hang-up asked
    // for meanwhile waits for the end of the delivery.
    template <class F> void WithDelivery(const TskConnectionPtr &connection, F &&deliver)
    {
        ++connection->deliveryDepth_;
        try {
            deliver();
        } catch (...) {
            --connection->deliveryDepth_;
            FinishDelivery(connection);
            throw;
        }
        --connection->deliveryDepth_;
        FinishDelivery(connection);
    }
    // True while a hang-up of the connection waits for the end of its delivery.
    static bool HangUpRequested(const TskConnection &connection)
    {
        return connection.hangUpRequested_;
    }

    mutable TskPadlock padlock_; // the lists, the names

private:
    void HangUpNow(const TskConnectionPtr &connection);
    void FinishDelivery(const TskConnectionPtr &connection);
    void RunPendingHangUps();
    void RemoveConnectionLocked(const TskConnectionPtr &connection);
    void ResetKeepAlive(TskConnection &connection, bool due);

    bool isServer_;
    std::atomic<TskBaseLog *> eventLog_{nullptr};
    std::mutex logMutex_; // held while a line is written to eventLog_
    std::atomic<bool> logEnabled_{false};
    std::atomic<std::int32_t> keepAliveInterval_{skcKeepAliveInterval};
    std::atomic<std::int32_t> keepAliveRetries_{skcKeepAliveRetries};
    std::atomic<std::int32_t> lastMsgInterval_{skcLastMsgInterval};
    std::string serverName_;
    std::string netName_ = "Local";
    std::int32_t maxMessageSize_ = skcMaxWinsockMsgSize;
    std::atomic<HWND> notifyWindow_{0};
    std::atomic<std::thread::id> protocolThread_{};
    std::atomic<bool> started_{false};
    TskEvent *startedEvent_;

    std::vector<TskConnectionPtr> connections_;
    std::map<std::uint32_t, TskConnectionPtr> byClientID_;
    std::map<std::uint64_t, TskConnectionPtr> index_;

    std::mutex pendingMutex_;
    std::vector<TskConnectionPtr> pendingHangUps_;
};
