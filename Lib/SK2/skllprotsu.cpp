// The single-user protocol: the partner search, the connect handshake, blocks and hang-ups as
// WM_COPYDATA between the two hidden windows.
#include "skllprotsu.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kSendFlags = SMTO_BLOCK | SMTO_ABORTIFHUNG;
// The connect handshake may run this much past the search's time-out; the caller waits for
// the time-out plus 500 ms, so the handshake still ends while somebody waits for it.
constexpr std::int32_t kConnectMargin = 400;

std::int64_t ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::atomic<std::int32_t> listenersInProcess{0};

} // namespace

// ---- TskSingleUserConnection ----------------------------------------------------------------

TskSingleUserConnection::TskSingleUserConnection(TskSingleUserProtocol *owner, HWND partnerWindow,
                                                 HWND ownWindow, std::uint32_t clientID)
    : TskConnection(owner, "", clientID), partner_(partnerWindow), own_(ownWindow),
      sendBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(skcMaxSUPMsgSize))
{
}

TskSingleUserConnection::~TskSingleUserConnection()
{
    CloseOnce();
}

void TskSingleUserConnection::Close()
{
    HWND partner = partner_.load();
    if (!LocalHangUp() || partner == 0)
        return;
    COPYDATASTRUCT notice;
    notice.dwData = sksuHangUp;
    LRESULT answer = 0;
    // A partner that is gone makes this fail at once; nothing more is owed to it.
    SendMessageTimeoutFrom(own_, partner, WM_COPYDATA, ClientID(),
                           reinterpret_cast<LPARAM>(&notice), kSendFlags, skcSUPSendTimeout,
                           &answer);
}

TskSingleUserConnection::SendOutcome TskSingleUserConnection::SendBlock(const std::uint8_t *data,
                                                                        std::int32_t length,
                                                                        std::uint32_t &error,
                                                                        std::uint32_t shownID)
{
    TskPadlockGuard guard(sendLock_);
    error = 0;
    if (Closed())
        return SendOutcome::Closed;
    const auto size = static_cast<std::size_t>(length);
    ScrambleCopy(data, size, sendBuffer_.get());
    COPYDATASTRUCT block;
    block.dwData = sksuData;
    block.cbData = static_cast<std::uint32_t>(size);
    block.lpData = sendBuffer_.get();
    LRESULT answer = 0;
    if (SendMessageTimeoutFrom(
            own_, partner_.load(), WM_COPYDATA, shownID != 0 ? shownID : ClientID(),
            reinterpret_cast<LPARAM>(&block), kSendFlags, skcSUPSendTimeout, &answer))
        return answer == 0 ? SendOutcome::Sent : SendOutcome::Unconfirmed;
    error = ::GetLastError();
    return error == ERROR_TIMEOUT ? SendOutcome::Unconfirmed : SendOutcome::PartnerGone;
}

// ---- TskSingleUserProtocol ------------------------------------------------------------------

TskSingleUserProtocol::TskSingleUserProtocol(std::string_view name, bool isServer)
    : TskBaseCommsProtocol(name, isServer),
      connectMessage_(RegisterWindowMessage("Skerry2SingleUser")),
      searchMessage_(RegisterWindowMessage("Skerry2SingleUserPostMessage"))
{
    SetMaxMessageSize(skcMaxSUPMsgSize);
}

TskSingleUserProtocol::~TskSingleUserProtocol()
{
    // While the connections can still reach this protocol's parts.
    CloseAllConnections();
    // A listener destroyed without its shut-down answers no search any more either.
    if (countedListener_)
        --listenersInProcess;
}

TskCommsProtocolClass TskSingleUserProtocol::Class()
{
    static const TskCommsProtocolClassInfo info{
        "TskSingleUserProtocol", &TskSingleUserProtocol::ProtocolName,
        &TskSingleUserProtocol::Supported,
        [](std::string_view name, bool isServer) -> std::unique_ptr<TskBaseCommsProtocol> {
            return std::make_unique<TskSingleUserProtocol>(name, isServer);
        }};
    return &info;
}

void TskSingleUserProtocol::InternalStartup()
{
    if (!CreateNotifyWindow()) {
        LogString("Could not create notification window.");
        RaiseTableErrorNoArgs<EskCommsException>(SK_GENERAL_STRINGS, 368);
    }
    if (IsServer() && !countedListener_) {
        countedListener_ = true;
        ++listenersInProcess;
    }
}

void TskSingleUserProtocol::InternalShutdown()
{
    if (countedListener_) {
        countedListener_ = false;
        --listenersInProcess;
    }
    TskBaseCommsProtocol::InternalShutdown();
}

std::int32_t TskSingleUserProtocol::ListenersInProcess()
{
    return listenersInProcess.load();
}

void TskSingleUserProtocol::GetServerNames(std::vector<std::string> *list, std::int32_t)
{
    if (list == nullptr)
        return;
    list->clear();
    list->push_back("Local server");
}

// ---- Connecting -----------------------------------------------------------------------------

TskResult TskSingleUserProtocol::ConnectToAddress(std::string_view, std::int32_t timeout,
                                                  std::uint32_t &clientID)
{
    if (IsServer())
        RaiseTableErrorNoArgs<EskCommsException>(SK_GENERAL_STRINGS, 369);
    if (NotifyWindow() == 0)
        return 11278; // not started: nothing could answer this protocol
    if (timeout <= 0)
        timeout = 10000;
    auto connection = std::make_shared<TskSingleUserConnection>(this, 0, NotifyWindow());
    // The identifier offered to the server must be free in this protocol too: the server keys
    // the client under it until the attach assigns another.
    while (FindConnection(connection->ClientID()))
        connection = std::make_shared<TskSingleUserConnection>(this, 0, NotifyWindow());
    HWND found = 0;
    HWND partner = SearchPartner(connection->ClientID(), timeout, found);
    if (partner == 0) {
        // A server that answered the search may have taken the connect after the wait ended:
        // it hears of the hang-up when this connection goes.
        connection->SetPartnerWindow(found);
        return 11278;
    }
    connection->SetPartnerWindow(partner);
    AddConnection(connection);
    clientID = connection->ClientID();
    return 0;
}

HWND TskSingleUserProtocol::SearchPartner(std::uint32_t clientID, std::int32_t timeout, HWND &found)
{
    const HWND own = NotifyWindow();
    found = 0;
    foundPartner_.store(0);
    // A partner is a listener's window, in this process or another that takes part in window
    // messages. With none of either the search could only wait out its time-out.
    if (ListenersInProcess() == 0 && !OtherProcessesTakePart()) {
        LogString("No single-user server on this machine.");
        return 0;
    }
    const auto start = Clock::now();
    auto lastBroadcast = start;
    PostMessageFrom(own, HWND_BROADCAST, searchMessage_, own, sksuConnectAnswer);
    while (foundPartner_.load() == 0 && ElapsedMs(start) < timeout) {
        MSG msg;
        if (PeekMessage(&msg, own, skwmSUPPartnerFound, skwmSUPPartnerFound, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        } else if (ElapsedMs(lastBroadcast) > static_cast<std::int64_t>(skcSUPSendTimeout)) {
            lastBroadcast = Clock::now();
            PostMessageFrom(own, HWND_BROADCAST, searchMessage_, own, sksuConnectAnswer);
        }
        if (foundPartner_.load() == 0)
            PumpMessages();
    }
    const HWND partner = foundPartner_.load();
    if (partner == 0)
        return 0;
    found = partner;
    // The handshake is bounded by what is left of the time-out: a caller that has given up
    // must not be left with a connection made behind its back.
    auto budget = [&] {
        std::int64_t left = timeout - ElapsedMs(start) + kConnectMargin;
        return static_cast<UINT>(std::max<std::int64_t>(left, 1));
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        LRESULT answer = 0;
        if (!SendMessageTimeoutFrom(own, partner, connectMessage_, clientID,
                                    static_cast<LPARAM>(own), kSendFlags, budget(), &answer))
            break; // not sent again: a connect that timed out may still be taken
        if (answer == sksuConnectAnswer)
            return partner;
        if (ElapsedMs(start) >= timeout + kConnectMargin)
            break;
    }
    const std::uint32_t error = ::GetLastError();
    LogStringFmt("Error %d when finding SUP partner: %s",
                 {static_cast<std::int32_t>(error), SysErrorText(error)});
    return 0;
}

bool TskSingleUserProtocol::AcceptClient(std::uint32_t clientID, HWND partner)
{
    if (clientID == 0 || partner == 0)
        return false;
    if (TskConnectionPtr existing = FindConnection(clientID)) {
        // The same client asking again is the same connection; another client offering an
        // identifier already in use is refused rather than mixed up with it.
        auto *known = static_cast<TskSingleUserConnection *>(existing.get());
        return known->PartnerWindow() == partner;
    }
    // A window has one connection: an older one left by a connect its client gave up on goes.
    if (TskConnectionPtr old = FindByIndexKey(partner)) {
        old->SetLocalHangUp(true);
        HangUp(old);
    }
    auto connection =
        std::make_shared<TskSingleUserConnection>(this, partner, NotifyWindow(), clientID);
    AddConnection(connection);
    try {
        DoAddClient(connection->ClientID());
    } catch (...) {
        RemoveConnection(connection->ClientID());
        throw;
    }
    return true;
}

// ---- Sending --------------------------------------------------------------------------------

TskResult TskSingleUserProtocol::SendMsg(std::uint32_t clientID, const void *data,
                                         std::int32_t length)
{
    return SendMsgAs(clientID, 0, data, length);
}

TskResult TskSingleUserProtocol::SendMsgAs(std::uint32_t clientID, std::uint32_t shownID,
                                           const void *data, std::int32_t length)
{
    TskConnectionPtr connection = FindConnection(clientID);
    if (!connection)
        return 292;
    if (length == 0)
        return 0;
    if (length < 0 || length > MaxMessageSize() || data == nullptr)
        return 293;
    auto *windowConnection = static_cast<TskSingleUserConnection *>(connection.get());
    std::uint32_t error = 0;
    switch (windowConnection->SendBlock(static_cast<const std::uint8_t *>(data), length, error,
                                        shownID)) {
    case TskSingleUserConnection::SendOutcome::Sent:
        return 0;
    case TskSingleUserConnection::SendOutcome::Unconfirmed:
        LogStringFmt("Error %d sending message via SUP connection: %s",
                     {static_cast<std::int32_t>(error), SysErrorText(error)});
        return 0;
    case TskSingleUserConnection::SendOutcome::PartnerGone:
        LogStringFmt("Error %d sending message via SUP connection: %s",
                     {static_cast<std::int32_t>(error), SysErrorText(error)});
        connection->SetLocalHangUp(true);
        HangUp(connection);
        return 292;
    case TskSingleUserConnection::SendOutcome::Closed:
        break;
    }
    return 292;
}

// ---- Window procedure -----------------------------------------------------------------------

LRESULT TskSingleUserProtocol::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    const MessageOrigin origin = GetMessageOrigin();
    if (message == connectMessage_ && message != 0) {
        // Only the client window itself may ask for its connection.
        const auto client = static_cast<HWND>(lParam);
        if (!IsServer() || client == 0 || origin.window != client)
            return 0;
        return AcceptClient(static_cast<std::uint32_t>(wParam), client) ? sksuConnectAnswer : 0;
    }
    if (message == searchMessage_ && message != 0) {
        const auto client = static_cast<HWND>(wParam);
        if (IsServer() && lParam == sksuConnectAnswer && client != 0 && origin.window == client)
            PostMessageFrom(NotifyWindow(), client, skwmSUPPartnerFound,
                            static_cast<WPARAM>(NotifyWindow()), sksuConnectAnswer);
        return 0;
    }
    if (message == skwmSUPPartnerFound) {
        const auto server = static_cast<HWND>(wParam);
        if (!IsServer() && foundPartner_.load() == 0 && lParam == sksuConnectAnswer &&
            origin.window == server && IsWindow(server))
            foundPartner_.store(server);
        return 0;
    }
    if (message == WM_COPYDATA) {
        ReceiveCopyData(static_cast<std::uint32_t>(wParam),
                        reinterpret_cast<const COPYDATASTRUCT *>(lParam), origin);
        return 0;
    }
    return TskBaseCommsProtocol::WindowProc(message, wParam, lParam);
}

void TskSingleUserProtocol::ReceiveCopyData(std::uint32_t clientID, const COPYDATASTRUCT *copyData,
                                            const MessageOrigin &origin)
{
    if (copyData == nullptr)
        return;
    if (copyData->dwData != sksuData && copyData->dwData != sksuHangUp)
        return;
    TskConnectionPtr connection = FindConnection(clientID);
    auto *windowConnection = static_cast<TskSingleUserConnection *>(connection.get());
    if (copyData->dwData == sksuHangUp) {
        if (connection && origin.window == windowConnection->PartnerWindow()) {
            connection->SetLocalHangUp(false);
            HangUp(connection);
        }
        return;
    }
    if (!connection) {
        LogStringFmt("Could not find connection for client %d", {clientID});
        return;
    }
    if (origin.window != windowConnection->PartnerWindow()) {
        LogStringFmt("Block for client %d from another window dropped.", {clientID});
        return;
    }
    const std::size_t size = copyData->cbData;
    const auto *bytes = static_cast<const std::uint8_t *>(copyData->lpData);
    if (size > 0 && bytes == nullptr)
        return;
    switch (ClassifyPayload(bytes, size, MaxMessageSize())) {
    case TskPayloadKind::KeepAlive:
        RegisterKeepAlive(*connection);
        return;
    case TskPayloadKind::Malformed:
        if (size > static_cast<std::size_t>(MaxMessageSize()))
            LogStringFmt("Message size %d too large.", {static_cast<std::int32_t>(size)});
        else
            LogStringFmt("Malformed block of %d bytes from client %d dropped.",
                         {static_cast<std::int32_t>(size), clientID});
        return;
    case TskPayloadKind::Block:
        break;
    }
    // Descrambled in a copy of its own: the payload may be the sender's buffer.
    if (receiveBuffers_.size() <= receiveDepth_)
        receiveBuffers_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(skcMaxSUPMsgSize));
    std::uint8_t *buffer = receiveBuffers_[receiveDepth_].get();
    std::memcpy(buffer, bytes, size);
    ++receiveDepth_;
    try {
        WithDelivery(connection, [&] {
            DoMessageReceived(connection, buffer, static_cast<std::int32_t>(size));
        });
    } catch (...) {
        --receiveDepth_;
        throw;
    }
    --receiveDepth_;
}
