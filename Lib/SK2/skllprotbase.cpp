// The base of the communication protocols: the connection lists, the notification window, the
// keep-alive sweep and the hang-up rules.
#include "skllprotbase.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unistd.h>

#include "io/ByteReader.h"
#include "win/Sync.h"

namespace {

// Asks the protocol's own thread to carry out the hang-ups queued for it. Only this process
// may send it; the queue, not the message, says what to hang up.
constexpr UINT kProtocolHangUpMessage = 0x13F2;
constexpr std::uintptr_t kKeepAliveTimer = 1;
constexpr UINT kHangUpWaitMs = 10000;

// Connection identities: 32-bit values no two live connections of the process share. They
// are not addresses (a peer may echo one back), and the process id is mixed in so that two
// processes speaking to one single-user server rarely offer the same provisional value.
class IdentityRegistry {
public:
    std::uint32_t Acquire()
    {
        std::lock_guard guard(mutex_);
        for (;;) {
            std::uint32_t candidate = next_ * 0x9E3779B1u + base_;
            ++next_;
            if (candidate != 0 && live_.insert(candidate).second)
                return candidate;
        }
    }
    void Release(std::uint32_t identity)
    {
        std::lock_guard guard(mutex_);
        live_.erase(identity);
    }

private:
    std::mutex mutex_;
    std::set<std::uint32_t> live_;
    std::uint32_t next_ = 1;
    std::uint32_t base_ = static_cast<std::uint32_t>(::getpid()) * 0x85EBCA6Bu ^ 0xC2B2AE35u;
};

IdentityRegistry &Identities()
{
    static IdentityRegistry *registry = new IdentityRegistry;
    return *registry;
}

std::uint32_t SelfPid()
{
    static const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    return pid;
}

std::string Cut(std::string_view text, std::size_t max)
{
    return std::string(text.substr(0, std::min(text.size(), max)));
}

} // namespace

// ---- TskConnection ------------------------------------------------------------------------

TskConnection::TskConnection(TskBaseCommsProtocol *owner, std::string_view remoteName,
                             std::uint32_t clientID)
    : owner_(owner), identity_(Identities().Acquire()),
      clientID_(clientID != 0 ? clientID : identity_), remoteName_(Cut(remoteName, 63))
{
    StartTickTimer(lastMsgTimer_, owner != nullptr ? owner->LastMsgInterval() : skcLastMsgInterval);
}

TskConnection::~TskConnection()
{
    Identities().Release(identity_);
}

void TskConnection::CloseOnce()
{
    closed_.store(true, std::memory_order_release);
    if (!closeDone_.exchange(true))
        Close();
}

std::uint32_t TskConnection::ScrambleCode() const
{
    TskPadlockGuard guard(const_cast<TskPadlock &>(padlock_));
    return scrambleCode_;
}

void TskConnection::SetScrambleCodeLocked(std::uint32_t code)
{
    scrambleCode_ = code;
    BuildScrambleTable(code, scrambleTable_);
}

void TskConnection::ScrambleCopy(const std::uint8_t *block, std::size_t size, std::uint8_t *dest)
{
    TskPadlockGuard guard(padlock_);
    ScrambleBlockCopy(block, size, scrambleTable_, dest);
}

void TskConnection::Descramble(std::uint8_t *block, std::size_t size)
{
    TskPadlockGuard guard(padlock_);
    ScrambleBlock(block, size, scrambleTable_);
}

// ---- TskBaseCommsProtocol -----------------------------------------------------------------

TskBaseCommsProtocol::TskBaseCommsProtocol(std::string_view name, bool isServer)
    : isServer_(isServer), startedEvent_(new TskEvent)
{
    std::string serverName;
    std::string address;
    SplitNetName(name, serverName, address);
    serverName_ = serverName;
}

TskBaseCommsProtocol::~TskBaseCommsProtocol()
{
    CloseAllConnections();
    HWND window = notifyWindow_.exchange(0);
    if (window != 0) {
        KillTimer(window, kKeepAliveTimer);
        DeallocateHWnd(window);
    }
    startedEvent_->Free();
}

void TskBaseCommsProtocol::CloseAllConnections()
{
    std::vector<TskConnectionPtr> all;
    {
        TskPadlockGuard guard(padlock_);
        all.swap(connections_);
        byClientID_.clear();
        index_.clear();
    }
    {
        std::lock_guard guard(pendingMutex_);
        pendingHangUps_.clear();
    }
    // Last added first, as the lists are emptied.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        (*it)->CloseOnce();
}

void TskBaseCommsProtocol::Startup(bool signalStarted)
{
    if (Started())
        return;
    protocolThread_.store(std::this_thread::get_id());
    try {
        InternalStartup();
    } catch (...) {
        InternalShutdown();
        throw;
    }
    started_.store(true, std::memory_order_release);
    if (signalStarted)
        startedEvent_->SignalEvent();
}

void TskBaseCommsProtocol::Shutdown()
{
    if (!Started())
        return;
    InternalShutdown();
    started_.store(false, std::memory_order_release);
}

void TskBaseCommsProtocol::InternalShutdown()
{
    HWND window = notifyWindow_.exchange(0);
    if (window != 0) {
        KillTimer(window, kKeepAliveTimer);
        DeallocateHWnd(window);
    }
    // Hang-ups still queued for the window are done here, on the protocol's thread.
    RunPendingHangUps();
}

bool TskBaseCommsProtocol::CreateNotifyWindow()
{
    HWND window = AllocateHWnd([this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
        try {
            return WindowProc(message, wParam, lParam);
        } catch (const std::exception &e) {
            // A notification handler must not take the serving thread down with it; the
            // failure is kept in the log.
            LogStringFmt("Notification %d failed: %s",
                         {static_cast<std::int32_t>(message), std::string(e.what())});
            return LRESULT(0);
        }
    });
    if (window == 0)
        return false;
    SetTimer(window, kKeepAliveTimer,
             static_cast<UINT>(std::max<std::int32_t>(KeepAliveInterval(), 1)));
    notifyWindow_.store(window);
    return true;
}

LRESULT TskBaseCommsProtocol::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TIMER) {
        if (wParam == kKeepAliveTimer && MessageFromThisProcess())
            KeepAliveSweep();
        return 0;
    }
    if (message == kProtocolHangUpMessage) {
        if (!MessageFromThisProcess())
            return 0;
        RunPendingHangUps();
        return 1;
    }
    return DefWindowProc(NotifyWindow(), message, wParam, lParam);
}

void TskBaseCommsProtocol::WakeProtocolThread()
{
    if (HWND window = NotifyWindow(); window != 0)
        PostMessage(window, WM_NULL, 0, 0);
}

void TskBaseCommsProtocol::PumpMessages(std::uint32_t idleWaitMs)
{
    // Whether this thread's last round collected the input that was ready (socket
    // notifications): then what is queued is taken without another look, which would cost a
    // system call per round. A round that took queued messages only makes the next one look.
    thread_local bool inputCollected = false;
    HWND window = NotifyWindow();
    bool dispatched = false;
    MSG msg;
    const UINT flags = PM_REMOVE | (inputCollected ? PM_QUEUEDONLY : 0);
    // Only the thread that owns the window finds its messages; any other thread just waits.
    while (window != 0 && PeekMessage(&msg, window, 0, 0, flags)) {
        dispatched = true;
        DispatchMessage(&msg);
    }
    if (dispatched) {
        inputCollected = (flags & PM_QUEUEDONLY) == 0;
        return;
    }
    // The wait collects the input; what it brought is dispatched at once.
    MsgWaitForInput(idleWaitMs);
    while (window != 0 && PeekMessage(&msg, window, 0, 0, PM_REMOVE | PM_QUEUEDONLY))
        DispatchMessage(&msg);
    inputCollected = true;
}

bool TskBaseCommsProtocol::MessageFromThisProcess()
{
    return GetMessageOrigin().processId == SelfPid();
}

bool TskBaseCommsProtocol::OnProtocolThread() const
{
    return NotifyWindow() == 0 || protocolThread_.load() == std::this_thread::get_id();
}

// ---- Hang-ups -------------------------------------------------------------------------------

void TskBaseCommsProtocol::HangUp(const TskConnectionPtr &connection)
{
    if (!connection || connection->Closed())
        return;
    if (!OnProtocolThread()) {
        // The protocol's thread may be reading this very connection: the hang-up is carried out
        // there, and this thread waits until it is done.
        {
            std::lock_guard guard(pendingMutex_);
            pendingHangUps_.push_back(connection);
        }
        HWND window = NotifyWindow();
        LRESULT answer = 0;
        if (window != 0 && SendMessageTimeout(window, kProtocolHangUpMessage, 0, 0, SMTO_NORMAL,
                                              kHangUpWaitMs, &answer))
            return;
        if (window != 0 && ::GetLastError() == ERROR_TIMEOUT)
            return; // still queued: the protocol's thread does it when it next serves its window
        // The window is gone, so no thread serves the protocol any more.
        RunPendingHangUps();
        return;
    }
    if (connection->deliveryDepth_ > 0) {
        connection->hangUpRequested_ = true;
        return;
    }
    HangUpNow(connection);
}

void TskBaseCommsProtocol::HangUpNow(const TskConnectionPtr &connection)
{
    if (connection->Closed())
        return;
    // Out of the lists before the report: whoever the report wakes must already find the
    // connection gone.
    {
        TskPadlockGuard guard(padlock_);
        RemoveConnectionLocked(connection);
    }
    DoHangUp(connection);
    connection->CloseOnce();
}

void TskBaseCommsProtocol::FinishDelivery(const TskConnectionPtr &connection)
{
    if (connection->deliveryDepth_ == 0 && connection->hangUpRequested_) {
        connection->hangUpRequested_ = false;
        HangUpNow(connection);
    }
}

void TskBaseCommsProtocol::RunPendingHangUps()
{
    for (;;) {
        std::vector<TskConnectionPtr> pending;
        {
            std::lock_guard guard(pendingMutex_);
            pending.swap(pendingHangUps_);
        }
        if (pending.empty())
            return;
        for (const auto &connection : pending) {
            if (connection->deliveryDepth_ > 0)
                connection->hangUpRequested_ = true;
            else
                HangUpNow(connection);
        }
    }
}

void TskBaseCommsProtocol::HangUpByClientID(std::uint32_t clientID)
{
    TskConnectionPtr connection = FindConnection(clientID);
    if (!connection)
        return;
    connection->SetLocalHangUp(true);
    HangUp(connection);
}

void TskBaseCommsProtocol::DoHangUp(const TskConnectionPtr &connection)
{
    bool report = false;
    {
        TskPadlockGuard guard(connection->Padlock());
        report = !connection->hangUpReported_.exchange(true);
    }
    if (!report)
        return;
    // The event runs without the connection's padlock: its handler takes other locks.
    const TskCommsClientEvent &event = connection->LocalHangUp() ? OnHangUp : OnConnectionLost;
    if (event)
        event(this, connection->ClientID());
}

void TskBaseCommsProtocol::DoAddClient(std::uint32_t clientID)
{
    if (OnAddClient)
        OnAddClient(this, clientID);
}

void TskBaseCommsProtocol::DoDatagramReceived(const std::string &address, const std::uint8_t *data,
                                              std::int32_t length)
{
    if (OnDatagramReceived)
        OnDatagramReceived(this, address, data, length);
}

// ---- Connection lists -----------------------------------------------------------------------

void TskBaseCommsProtocol::AddConnection(const TskConnectionPtr &connection)
{
    TskPadlockGuard guard(padlock_);
    {
        TskPadlockGuard connectionGuard(connection->Padlock());
        connection->SetScrambleCodeLocked(ScrambleCodeFromTick(win::GetTickCount()));
    }
    while (byClientID_.count(connection->ClientID()) != 0) {
        std::uint32_t fresh = Identities().Acquire();
        Identities().Release(connection->identity_);
        connection->identity_ = fresh;
        connection->clientID_.store(fresh, std::memory_order_release);
    }
    connections_.push_back(connection);
    byClientID_.emplace(connection->ClientID(), connection);
    if (std::uint64_t key = connection->IndexKey(); key != 0)
        index_[key] = connection;
}

void TskBaseCommsProtocol::RemoveConnectionLocked(const TskConnectionPtr &connection)
{
    auto byID = byClientID_.find(connection->ClientID());
    if (byID != byClientID_.end() && byID->second == connection)
        byClientID_.erase(byID);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), connection),
                       connections_.end());
    if (std::uint64_t key = connection->IndexKey(); key != 0) {
        auto indexed = index_.find(key);
        if (indexed != index_.end() && indexed->second == connection)
            index_.erase(indexed);
    }
}

void TskBaseCommsProtocol::RemoveConnection(std::uint32_t clientID)
{
    TskConnectionPtr connection;
    {
        TskPadlockGuard guard(padlock_);
        auto found = byClientID_.find(clientID);
        if (found != byClientID_.end()) {
            connection = found->second;
        } else {
            auto it = std::find_if(
                connections_.begin(), connections_.end(),
                [clientID](const TskConnectionPtr &c) { return c->ClientID() == clientID; });
            if (it != connections_.end())
                connection = *it;
        }
        if (!connection)
            return;
        RemoveConnectionLocked(connection);
    }
    connection->CloseOnce();
}

TskConnectionPtr TskBaseCommsProtocol::FindConnection(std::uint32_t clientID) const
{
    TskPadlockGuard guard(padlock_);
    auto found = byClientID_.find(clientID);
    return found != byClientID_.end() ? found->second : nullptr;
}

TskConnectionPtr TskBaseCommsProtocol::FindByIndexKey(std::uint64_t key) const
{
    TskPadlockGuard guard(padlock_);
    auto found = index_.find(key);
    if (found != index_.end())
        return found->second;
    for (const auto &connection : connections_) {
        if (connection->IndexKey() == key)
            return connection;
    }
    return nullptr;
}

std::vector<TskConnectionPtr> TskBaseCommsProtocol::ConnectionSnapshot() const
{
    TskPadlockGuard guard(padlock_);
    return connections_;
}

std::int32_t TskBaseCommsProtocol::ConnectionCount() const
{
    TskPadlockGuard guard(padlock_);
    return static_cast<std::int32_t>(connections_.size());
}

std::uint32_t TskBaseCommsProtocol::GetClientIDOfConnection(std::int32_t index) const
{
    TskPadlockGuard guard(padlock_);
    if (index < 0 || static_cast<std::size_t>(index) >= connections_.size())
        return 0;
    return connections_[static_cast<std::size_t>(index)]->ClientID();
}

bool TskBaseCommsProtocol::ChangeClientID(std::uint32_t oldID, std::uint32_t newID)
{
    TskPadlockGuard guard(padlock_);
    auto found = byClientID_.find(oldID);
    if (found == byClientID_.end())
        return false;
    if (oldID == newID)
        return true;
    // Two connections under one identifier would leave one of them unreachable.
    if (byClientID_.count(newID) != 0)
        return false;
    TskConnectionPtr connection = found->second;
    byClientID_.erase(found);
    connection->clientID_.store(newID, std::memory_order_release);
    byClientID_.emplace(newID, connection);
    return true;
}

std::uint32_t TskBaseCommsProtocol::GetScrambleCode(std::uint32_t clientID) const
{
    TskConnectionPtr connection = FindConnection(clientID);
    return connection ? connection->ScrambleCode() : 0;
}

void TskBaseCommsProtocol::SetScrambleCode(std::uint32_t clientID, std::uint32_t code)
{
    TskConnectionPtr connection = FindConnection(clientID);
    if (!connection)
        return;
    TskPadlockGuard guard(connection->Padlock());
    connection->SetScrambleCodeLocked(code);
}

// ---- Names and log --------------------------------------------------------------------------

std::string TskBaseCommsProtocol::GetNetName() const
{
    TskPadlockGuard guard(padlock_);
    return netName_;
}

std::string TskBaseCommsProtocol::GetServerName() const
{
    TskPadlockGuard guard(padlock_);
    return serverName_;
}

void TskBaseCommsProtocol::SetNetName(std::string_view name)
{
    TskPadlockGuard guard(padlock_);
    netName_ = Cut(name, skcNetNameMax);
}

void TskBaseCommsProtocol::SetEventLog(TskBaseLog *log)
{
    std::lock_guard<std::mutex> guard(logMutex_);
    eventLog_.store(log);
}

void TskBaseCommsProtocol::LogString(const std::string &text)
{
    if (!LogEnabled() || EventLog() == nullptr)
        return;
    const std::string line = Format("%s: %s", {GetProtocolName(), text});
    std::lock_guard<std::mutex> guard(logMutex_);
    if (TskBaseLog *log = eventLog_.load())
        log->WriteString(line);
}

void TskBaseCommsProtocol::LogStringFmt(const std::string &format,
                                        std::initializer_list<FormatArg> args)
{
    if (LogEnabled() && EventLog() != nullptr)
        LogString(Format(format, args));
}

// ---- Received bytes and keep-alive ----------------------------------------------------------

void TskBaseCommsProtocol::ResetKeepAlive(TskConnection &connection, bool due)
{
    connection.keepAliveCount_.store(0);
    {
        TskPadlockGuard guard(connection.Padlock());
        StartTickTimer(connection.lastMsgTimer_, LastMsgInterval());
    }
    connection.keepAliveDue_.store(due);
}

void TskBaseCommsProtocol::RegisterKeepAlive(TskConnection &connection)
{
    ResetKeepAlive(connection, true);
}

bool TskBaseCommsProtocol::DoMessageReceived(const TskConnectionPtr &connection, std::uint8_t *data,
                                             std::int32_t length)
{
    if (length >= skcKeepAliveSize && LoadLE32(data) == sknmKeepAlive) {
        RegisterKeepAlive(*connection);
        return true;
    }
    ResetKeepAlive(*connection, false);
    if (length > MaxMessageSize()) {
        LogStringFmt("Message size %d too large.", {length});
        return false;
    }
    connection->Descramble(data, static_cast<std::size_t>(std::max(length, 0)));
    if (OnMessageReceived)
        return OnMessageReceived(this, connection->ClientID(), data, length);
    return true;
}

void TskBaseCommsProtocol::KeepAliveSweep()
{
    // The sweep works on a snapshot and does not hold the protocol's padlock while it sends:
    // a send may block (single user) or hang a connection up, and the connections it holds
    // stay valid either way.
    std::vector<TskConnectionPtr> connections = ConnectionSnapshot();
    const std::int32_t retries = KeepAliveRetries();
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
        const TskConnectionPtr &connection = *it;
        if (connection->Closed())
            continue;
        if (retries > connection->keepAliveCount_.load()) {
            bool due = connection->keepAliveDue_.exchange(false);
            bool silent = false;
            {
                TskPadlockGuard guard(connection->Padlock());
                silent = TickTimerExpired(connection->lastMsgTimer_);
            }
            if (!due && !silent)
                continue;
            std::uint8_t keepAlive[skcKeepAliveSize];
            EncodeKeepAlive(keepAlive);
            // A failed send has hung the connection up already; it is not counted.
            if (SendMsg(connection->ClientID(), keepAlive, skcKeepAliveSize) == 0)
                connection->keepAliveCount_.fetch_add(1);
        } else {
            connection->SetLocalHangUp(true);
            HangUp(connection);
        }
    }
}
