// The socket protocols: connections over non-blocking stream sockets driven by notifications,
// the stream cut into blocks, and server discovery over datagrams.
#include "skllprotsock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstring>
#include <netinet/tcp.h>

#include "io/ByteReader.h"
#include "win/CodePage.h"

namespace {

using Clock = std::chrono::steady_clock;

// Carries the comms protocol's messages over Winsock stream sockets and finds servers with
// datagram broadcasts. Every socket notification arrives at WindowProc on the protocol's window,
// and HandleNotification routes it by socket: connect results go to the wait in ConnectToAddress,
// accepts to Accept, datagrams to ReadDatagram, and the rest to the matching TskWinsockConnection.
// Incoming bytes fill each connection's cutter, which splits them into blocks for
// DoMessageReceived. Outgoing blocks go through SendBlock, which holds multi-block messages
// together and queues what the socket will not take until a write notification resumes sending.
// InternalStartup creates the notification window, so it must run before Listen, ConnectToAddress
// or discovery register their sockets with it.
constexpr long kConnectionEvents = winsock::FD_READ | winsock::FD_WRITE | winsock::FD_CLOSE;
// Rounds of reading one read notification may do before the thread serves its other work; the
// notification comes again while bytes wait.
constexpr int kReadRounds = 16;

std::int32_t SocketNumber(TSocket socket)
{
    // Narrows the socket handle to an int for the log format.
    return static_cast<std::int32_t>(socket);
}

// Closes a socket it still holds when it goes.
struct SocketGuard {
    // The socket to close on destruction; INVALID_SOCKET once released.
    TSocket socket;
    ~SocketGuard() { WinsockClose(socket); }
    // Returns the socket and leaves INVALID_SOCKET in its place, so the caller owns it from here
    // on.
    TSocket Release()
    {
        TSocket s = socket;
        socket = winsock::INVALID_SOCKET;
        return s;
    }
};

std::int64_t ElapsedMs(Clock::time_point since)
{
    // Uses the steady clock, so a change to the wall clock cannot shorten or stretch a timed wait.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

} // namespace

bool TskServerNameOrder::operator()(const std::string &a, const std::string &b) const
{
    // A strict ordering by AnsiCompareText, so names that compare equal sort as the same key.
    return AnsiCompareText(a, b) < 0;
}

// ---- TskWinsockConnection -------------------------------------------------------------------

TskWinsockConnection::TskWinsockConnection(TskWinsockProtocol *owner, TSocket socket,
                                           std::uint8_t family, std::string_view remoteName)
    : TskConnection(owner, remoteName), socket_(socket), indexSocket_(socket), family_(family),
      cutter_(skcMaxWinsockMsgSize, skcSocketReadSize),
      scratch_(std::make_unique_for_overwrite<std::uint8_t[]>(skcMaxWinsockMsgSize))
{
    // Socket connections start as hung up by the peer until this side decides otherwise.
    SetLocalHangUp(false);
    // Nagle is switched back on if the socket has it off, because the batching in SendBlock relies
    // on small writes being coalesced.
    if (family == skfTCPIP) {
        int noDelay = 0;
        int length = sizeof noDelay;
        WinsockGetSockOpt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        if (noDelay != 0) {
            noDelay = 0;
            WinsockSetSockOpt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        }
    }
    // Asks for both buffer sizes, then reads back what the system actually granted, since that can
    // differ from the request.
    int size = skcSocketBufferSize;
    WinsockSetSockOpt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    WinsockSetSockOpt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int length = sizeof receiveBufferSize_;
    WinsockGetSockOpt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize_, &length);
    length = sizeof sendBufferSize_;
    WinsockGetSockOpt(socket, SOL_SOCKET, SO_SNDBUF, &sendBufferSize_, &length);
}

TskWinsockConnection::~TskWinsockConnection()
{
    CloseOnce();
}

void TskWinsockConnection::Close()
{
    TskPadlockGuard guard(Padlock());
    // Runs under the padlock, so a SendBlock on another thread sees either the open socket or
    // INVALID_SOCKET and returns kSendClosed. Queued and held bytes are dropped unsent.
    WinsockClose(socket_);
    socket_ = winsock::INVALID_SOCKET;
    queue_.clear();
    held_.clear();
    wouldBlock_ = false;
}

bool TskWinsockConnection::WouldBlock() const
{
    TskPadlockGuard guard(const_cast<TskWinsockConnection *>(this)->Padlock());
    return wouldBlock_;
}

std::size_t TskWinsockConnection::QueuedBytes() const
{
    TskPadlockGuard guard(const_cast<TskWinsockConnection *>(this)->Padlock());
    std::size_t total = 0;
    // Counts only each node's unsent remainder: a 100-byte node with offset 40 adds 60.
    for (const Node &node : queue_)
        total += node.bytes.size() - node.offset;
    return total;
}

int TskWinsockConnection::SendBlock(const std::uint8_t *data, std::int32_t length)
{
    TskPadlockGuard guard(Padlock());
    // Returns 0 when the block is written or queued, kSendClosed after Close, or a Winsock error
    // code.
    if (socket_ == winsock::INVALID_SOCKET)
        return kSendClosed;
    const auto size = static_cast<std::size_t>(length);
    // The blocks of one message are held here and written together with its last block: a
    // message sent block by block leaves a small segment in flight, and Nagle then keeps the
    // rest back until the peer's delayed acknowledgement.
    const bool more = length >= skcMsgHeaderSize && data[skoLastPart] == 0;
    // Once something is held, every later block is appended, including the last one, so the
    // message leaves in order as one write.
    if (more || !held_.empty()) {
        const std::size_t start = held_.size();
        held_.resize(start + size);
        // The scrambled form is built in the held buffer rather than in the caller's data.
        if (IsScrambledBlock(data, size))
            ScrambleCopy(data, size, held_.data() + start);
        else
            std::memcpy(held_.data() + start, data, size);
        // A very long message is passed on in large pieces rather than copied whole.
        if (more && held_.size() < kHeldLimit)
            return 0;
        // MSG_MORE is passed while the message is unfinished, so the kernel may keep this piece
        // back until the rest follows.
        int error = WriteLocked(held_.data(), held_.size(), more);
        held_.clear();
        // Memory grown by one very long message is given back rather than kept for the
        // connection's lifetime.
        if (held_.capacity() > kHeldLimit)
            held_.shrink_to_fit();
        return error;
    }
    const std::uint8_t *out = data;
    if (IsScrambledBlock(data, size)) {
        // Single-block messages are scrambled into scratch_, which is sized for the largest
        // Winsock message.
        ScrambleCopy(data, size, scratch_.get());
        out = scratch_.get();
    }
    return WriteLocked(out, size, false);
}

int TskWinsockConnection::WriteLocked(const std::uint8_t *out, std::size_t size, bool more)
{
    const int flags = more ? MSG_MORE : 0;
    // The direct path is taken only when nothing is waiting; otherwise these bytes would overtake
    // queued ones.
    if (queue_.empty() && !wouldBlock_) {
        std::size_t sent = 0;
        while (sent < size) {
            // send takes an int length, so a larger buffer goes in pieces of at most INT_MAX.
            const std::size_t piece = std::min<std::size_t>(size - sent, INT_MAX);
            int n = winsock::send(socket_, reinterpret_cast<const char *>(out + sent),
                                  static_cast<int>(piece), flags);
            if (n == winsock::SOCKET_ERROR) {
                int error = winsock::WSAGetLastError();
                if (error != winsock::WSAEWOULDBLOCK)
                    return error;
                // From here on, FD_WRITE has to come before anything more is sent.
                wouldBlock_ = true;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        // The unsent tail becomes one node: 10000 bytes of which 6000 were accepted leave a
        // 4000-byte node at offset 0.
        if (sent < size)
            queue_.push_back(Node{std::vector<std::uint8_t>(out + sent, out + size), 0, more});
        return 0;
    }
    queue_.push_back(Node{std::vector<std::uint8_t>(out, out + size), 0, more});
    // While blocked, the node only waits; ResumeSending flushes it on the next write notification.
    return wouldBlock_ ? 0 : FlushLocked();
}

int TskWinsockConnection::ResumeSending()
{
    TskPadlockGuard guard(Padlock());
    // A closed connection has nothing left to send, so no error is reported.
    if (socket_ == winsock::INVALID_SOCKET)
        return 0;
    // A write notification means the socket has room again.
    wouldBlock_ = false;
    return FlushLocked();
}

int TskWinsockConnection::FlushLocked()
{
    // Sends from the head node's offset; a partial send only advances the offset, and a node is
    // removed once fully sent. On would-block, wouldBlock_ stays set and the remaining nodes wait;
    // any other error is returned with the queue untouched.
    while (!queue_.empty() && !wouldBlock_) {
        Node &head = queue_.front();
        int n = winsock::send(
            socket_, reinterpret_cast<const char *>(head.bytes.data()) + head.offset,
            static_cast<int>(head.bytes.size() - head.offset), head.more ? MSG_MORE : 0);
        if (n == winsock::SOCKET_ERROR) {
            int error = winsock::WSAGetLastError();
            if (error != winsock::WSAEWOULDBLOCK)
                return error;
            wouldBlock_ = true;
            return 0;
        }
        head.offset += static_cast<std::size_t>(n);
        if (head.offset == head.bytes.size())
            queue_.pop_front();
    }
    return 0;
}

// ---- TskWinsockProtocol ---------------------------------------------------------------------

TskWinsockProtocol::TskWinsockProtocol(std::string_view name, bool isServer, std::uint8_t family)
    : TskBaseCommsProtocol(name, isServer), family_(family)
{
    // Without Winsock no protocol of either family can be built.
    if (!WinsockLoad())
        RaiseTableErrorNoArgs<EskWinsockException>(SK_GENERAL_STRINGS, 385);
    SetMaxMessageSize(skcMaxWinsockMsgSize);
    if (family == skfTCPIP) {
        // The first address of an interface that is up (loopback last), which is the address
        // the peers see this host by; the host name's own address may be one no interface
        // carries (Debian's 127.0.1.1).
        std::vector<in_addr> addresses = winsock::GetInterfaceAddresses();
        std::string hostName;
        if (!addresses.empty()) {
            // Falls back to the host name's address only when no interface address is known; error
            // 387 is raised if that also fails.
            localAddress_ = addresses.front().s_addr;
        } else if (!WinsockGetLocalHost(0, hostName, localAddress_)) {
            RaiseTableErrorNoArgs<EskWinsockException>(SK_GENERAL_STRINGS, 387);
        }
        localAddressKnown_ = true;
        SetNetName(WinsockInetNtoa(localAddress_));
    } else {
        // Without an IPX address the protocol can still be asked about; it fails to start.
        try {
            // An unknown IPX address is kept as false here, and InternalStartup raises error 387
            // later.
            localAddressKnown_ = WinsockGetLocalIPXAddr(localNetNum_, localNode_);
        } catch (const EskWinsockException &) {
            localAddressKnown_ = false;
        }
        if (localAddressKnown_)
            SetNetName(WinsockIPXAddrToStr(localNetNum_, localNode_));
    }
}

TskWinsockProtocol::~TskWinsockProtocol()
{
    // Connections close first, then the discovery socket, then the listener.
    CloseAllConnections();
    StopReceivingDatagrams();
    WinsockClose(listenSocket_);
    listenSocket_ = winsock::INVALID_SOCKET;
}

int TskWinsockProtocol::StreamProtocol() const
{
    // 0 lets Winsock choose the default protocol for the address family and socket type.
    return family_ == skfTCPIP ? 0 : winsock::NSPROTO_SPXII;
}

int TskWinsockProtocol::DatagramProtocol() const
{
    return family_ == skfTCPIP ? 0 : winsock::NSPROTO_IPX;
}

bool TskWinsockProtocol::PeerAddress(std::string_view address, std::uint16_t port,
                                     sockaddr_storage &peer, int &peerLength, std::string *hostName)
{
    // The whole storage is zeroed, so bytes beyond the family's own address structure are 0.
    std::memset(&peer, 0, sizeof peer);
    if (family_ == skfTCPIP) {
        std::uint32_t ip = 0;
        // A dotted address is used as it stands; anything else is resolved as a host name, and its
        // official name is returned through hostName.
        if (!WinsockInetAddr(address, ip)) {
            std::string official;
            if (!WinsockHostAddress(address, official, ip))
                return false;
            if (hostName != nullptr)
                *hostName = official;
        }
        auto *in = reinterpret_cast<sockaddr_in *>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = ip;
        peerLength = sizeof(sockaddr_in);
        return true;
    }
    winsock::SOCKADDR_IPX ipx;
    ipx.sa_family = winsock::WSA_AF_IPX;
    if (!WinsockStrToIPXAddr(address, ipx.sa_netnum, ipx.sa_nodenum))
        return false;
    ipx.sa_socket = htons(port);
    std::memcpy(&peer, &ipx, sizeof ipx);
    peerLength = sizeof ipx;
    return true;
}

void TskWinsockProtocol::InternalStartup()
{
    // An IPX protocol whose local address could not be read fails here.
    if (!localAddressKnown_)
        RaiseTableErrorNoArgs<EskWinsockException>(SK_GENERAL_STRINGS, 387);
    // The window must exist before any socket is registered, since every notification is posted to
    // it.
    if (!CreateNotifyWindow()) {
        LogString("Could not create notification window.");
        RaiseTableErrorNoArgs<EskCommsException>(SK_GENERAL_STRINGS, 368);
    }
    if (!IsServer())
        return;
    // The listener is bound to this host's address and the fixed server port. If bind raises, the
    // guard closes the socket; listening starts only in Listen.
    SocketGuard guard{WinsockSocket(family_ == skfTCPIP ? AF_INET : winsock::WSA_AF_IPX,
                                    SOCK_STREAM, StreamProtocol())};
    sockaddr_storage local{};
    int localLength = 0;
    if (family_ == skfTCPIP) {
        auto *in = reinterpret_cast<sockaddr_in *>(&local);
        in->sin_family = AF_INET;
        in->sin_port = htons(skcTCPPort);
        in->sin_addr.s_addr = localAddress_;
        localLength = sizeof(sockaddr_in);
    } else {
        winsock::SOCKADDR_IPX ipx;
        ipx.sa_family = winsock::WSA_AF_IPX;
        std::memcpy(ipx.sa_netnum, localNetNum_, 4);
        std::memcpy(ipx.sa_nodenum, localNode_, 6);
        ipx.sa_socket = htons(skcSPXSocket);
        std::memcpy(&local, &ipx, sizeof ipx);
        localLength = sizeof ipx;
    }
    if (winsock::bind(guard.socket, reinterpret_cast<const sockaddr *>(&local), localLength) != 0)
        RaiseWinsockError(winsock::WSAGetLastError());
    listenSocket_ = guard.Release();
}

void TskWinsockProtocol::InternalShutdown()
{
    // The base shutdown runs first; clearing listening_ lets a later restart listen again on the
    // new socket.
    TskBaseCommsProtocol::InternalShutdown();
    listening_.store(false);
    WinsockClose(listenSocket_);
    listenSocket_ = winsock::INVALID_SOCKET;
}

void TskWinsockProtocol::Listen()
{
    if (!IsServer())
        RaiseTableErrorNoArgs<EskCommsException>(SK_GENERAL_STRINGS, 370);
    if (listening_.load())
        return;
    // Registering for accept notifications before listen means a connection arriving at once is
    // still announced.
    WinsockAsyncSelect(listenSocket_, NotifyWindow(), winsock::FD_ACCEPT);
    if (winsock::listen(listenSocket_, skcListenBacklog) != 0)
        RaiseWinsockError(winsock::WSAGetLastError());
    listening_.store(true);
}

// ---- Notifications ----------------------------------------------------------------------

LRESULT TskWinsockProtocol::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == skwmCommsNotify) {
        // Only notifications posted by this process are acted on. wParam carries the socket, and
        // lParam packs the event with its error.
        if (MessageFromThisProcess())
            HandleNotification(static_cast<TSocket>(wParam), winsock::WSAGETSELECTEVENT(lParam),
                               winsock::WSAGETSELECTERROR(lParam));
        return 0;
    }
    return TskBaseCommsProtocol::WindowProc(message, wParam, lParam);
}

void TskWinsockProtocol::HandleNotification(TSocket socket, long event, int error)
{
    // Connect, accept and datagram events are matched by socket before the connection lookup,
    // because those sockets are not registered connections.
    if (event == winsock::FD_CONNECT) {
        // A refused or failed connect ends the caller's wait at once.
        if (socket == connectSocket_.load()) {
            // The error is stored before pending is cleared, so the waiting loop reads the final
            // result once it sees pending false.
            connectError_.store(error);
            connectPending_.store(false);
        }
        return;
    }
    if (event == winsock::FD_ACCEPT) {
        if (socket == listenSocket_)
            Accept();
        return;
    }
    if (socket == datagramSocket_.load()) {
        if (event == winsock::FD_READ)
            ReadDatagram();
        return;
    }
    TskConnectionPtr connection = FindByIndexKey(socket);
    if (event == winsock::FD_CLOSE) {
        // The bytes the peer sent before it closed are still delivered (a last reply).
        if (connection) {
            ReadStream(connection);
            LoseConnection(connection);
        }
        return;
    }
    // Any other event carrying an error counts as losing the connection to the peer.
    if (error != 0) {
        if (connection)
            LoseConnection(connection);
        return;
    }
    if (event == winsock::FD_READ) {
        if (!connection) {
            LogStringFmt("Could not find connection for socket %d", {SocketNumber(socket)});
            return;
        }
        ReadStream(connection);
    } else if (event == winsock::FD_WRITE && connection) {
        // Every connection this protocol registers is a TskWinsockConnection, which makes the
        // downcast hold.
        auto *socketConnection = static_cast<TskWinsockConnection *>(connection.get());
        int result = socketConnection->ResumeSending();
        if (result != 0) {
            LogStringFmt("Unhandled Winsock Exception   %d", {result});
            // A send error is this side's failure, so the hang-up is marked as local.
            connection->SetLocalHangUp(true);
            HangUp(connection);
        }
    }
}

void TskWinsockProtocol::LoseConnection(const TskConnectionPtr &connection)
{
    // A connection already hung up, for example by a handler during reading, is not hung up twice.
    if (connection->Closed())
        return;
    // Marks the hang-up as coming from the peer side.
    connection->SetLocalHangUp(false);
    HangUp(connection);
}

void TskWinsockProtocol::Accept()
{
    // No peer address is asked for, so the connection's remote name stays empty.
    TSocket socket = winsock::accept(listenSocket_, nullptr, nullptr);
    if (socket == winsock::INVALID_SOCKET)
        return;
    TskConnectionPtr connection;
    {
        // The guard closes the socket only if the connection cannot be built; once it is built,
        // the connection owns the socket.
        SocketGuard guard{socket};
        connection = std::make_shared<TskWinsockConnection>(this, socket, family_, "");
        guard.Release();
    }
    // The connection is added before it is registered, so its first notification finds it. If
    // registration raises, it is removed again and DoAddClient never runs.
    AddConnection(connection);
    try {
        WinsockAsyncSelect(socket, NotifyWindow(), kConnectionEvents);
    } catch (...) {
        RemoveConnection(connection->ClientID());
        throw;
    }
    DoAddClient(connection->ClientID());
}

void TskWinsockProtocol::ReadStream(const TskConnectionPtr &connection)
{
    auto *socketConnection = static_cast<TskWinsockConnection *>(connection.get());
    TskStreamCutter &cutter = socketConnection->Cutter();
    TskCutResult status = TskCutResult::Ok;
    bool lost = false;
    // Reading stops after kReadRounds, on a hang-up, or once the cutter has lost its place in the
    // stream.
    for (int round = 0; round < kReadRounds && !connection->Closed() && !cutter.Broken(); ++round) {
        TSocket socket = socketConnection->Socket();
        const std::size_t want = cutter.FreeCount();
        if (socket == winsock::INVALID_SOCKET || want == 0)
            break;
        // Reading straight into the free space (rather than asking first how much is waiting)
        // saves a system call per read; a short read means the socket is drained for now.
        int n = winsock::recv(socket, reinterpret_cast<char *>(cutter.FreeSpace()),
                              static_cast<int>(std::min<std::size_t>(want, INT_MAX)), 0);
        if (n == winsock::SOCKET_ERROR) {
            lost = winsock::WSAGetLastError() != winsock::WSAEWOULDBLOCK;
            break;
        }
        // 0 is the peer's orderly close; the FD_CLOSE notification deals with that.
        if (n == 0)
            break;
        // Filling all free space means more may be waiting: asking for 4096 bytes and getting 1000
        // ends the reading, while getting 4096 reads again.
        const bool drained = static_cast<std::size_t>(n) < want;
        cutter.Commit(static_cast<std::size_t>(n));
        try {
            // Each complete block goes to DoMessageReceived; a false return from the block
            // callback refuses the block and stops cutting.
            WithDelivery(connection, [&] {
                status = cutter.Cut([&] { RegisterKeepAlive(*connection); },
                                    [&](std::uint8_t *block, std::int32_t blockLen) {
                                        bool taken = DoMessageReceived(connection, block, blockLen);
                                        // A hang-up asked for by the receiver stops the cut.
                                        return taken && !HangUpRequested(*connection);
                                    });
            });
        } catch (const std::exception &e) {
            // An exception from a handler is handled like a refused block.
            LogStringFmt("Block from client %d failed: %s",
                         {connection->ClientID(), std::string(e.what())});
            status = TskCutResult::Refused;
        }
        if (status != TskCutResult::Ok || drained)
            break;
    }
    // A handler that hung up has already ended the connection, so nothing more is done.
    if (connection->Closed())
        return;
    if (status == TskCutResult::BadBlockLen) {
        // The stream cannot be cut any further: the connection is as good as lost.
        std::int32_t blockLen = cutter.BadBlockLen();
        // The log says whether the bad length is above MaxMessageSize or at most it.
        if (blockLen > MaxMessageSize())
            LogStringFmt("Message size %d too large.", {blockLen});
        else
            LogStringFmt("Message size %d too small.", {blockLen});
        LoseConnection(connection);
    } else if (status == TskCutResult::Refused) {
        // A refused block ends the connection from this side.
        connection->SetLocalHangUp(true);
        HangUp(connection);
    } else if (lost) {
        LoseConnection(connection);
    }
}

// ---- Sending ------------------------------------------------------------------------------

TskResult TskWinsockProtocol::SendMsg(std::uint32_t clientID, const void *data, std::int32_t length)
{
    TskConnectionPtr connection = FindConnection(clientID);
    // 292 is returned for an unknown or closed connection, and 293 for a bad length or missing
    // data.
    if (!connection)
        return 292;
    // An empty message counts as sent without touching the socket.
    if (length == 0)
        return 0;
    if (length < 0 || length > MaxMessageSize() || data == nullptr)
        return 293;
    auto *socketConnection = static_cast<TskWinsockConnection *>(connection.get());
    int error = 0;
    try {
        error = socketConnection->SendBlock(static_cast<const std::uint8_t *>(data), length);
    } catch (const std::exception &) {
        // An exception from SendBlock, such as failed growth of the held buffer, is handled like a
        // full send buffer and hangs up.
        error = winsock::WSAENOBUFS;
    }
    if (error == 0)
        return 0;
    if (error == TskWinsockConnection::kSendClosed)
        return 292;
    LogStringFmt("Unhandled Winsock Exception   %d", {error});
    connection->SetLocalHangUp(true);
    HangUp(connection);
    // The socket's own number would read as an unrelated server result: the request fails
    // with the lost connection instead.
    return 292;
}

// ---- Connecting -----------------------------------------------------------------------------

TskResult TskWinsockProtocol::ConnectToAddress(std::string_view address, std::int32_t timeout,
                                               std::uint32_t &clientID)
{
    // Only a client connects out; a server raises error 369.
    if (IsServer())
        RaiseTableErrorNoArgs<EskCommsException>(SK_GENERAL_STRINGS, 369);
    if (address.empty())
        return 11278;
    sockaddr_storage peer;
    int peerLength = 0;
    std::string hostName;
    const std::uint16_t port = family_ == skfTCPIP ? skcTCPPort : skcSPXSocket;
    // 11278 covers an empty address, an unresolvable one, a refusal and a timeout alike.
    if (!PeerAddress(address, port, peer, peerLength, &hostName))
        return 11278;
    // A timeout of zero or less means skcDefaultConnectTimeout milliseconds.
    if (timeout <= 0)
        timeout = skcDefaultConnectTimeout;

    SocketGuard guard{WinsockSocket(family_ == skfTCPIP ? AF_INET : winsock::WSA_AF_IPX,
                                    SOCK_STREAM, StreamProtocol())};
    // Clears the pending flag and the connect socket on every exit, including raised errors, so a
    // late FD_CONNECT matches nothing.
    struct PendingReset {
        TskWinsockProtocol *protocol;
        ~PendingReset()
        {
            protocol->connectPending_.store(false);
            protocol->connectSocket_.store(winsock::INVALID_SOCKET);
        }
    } pendingReset{this};
    connectError_.store(0);
    // Publishing the socket before the select lets FD_CONNECT for it be recognised at once.
    connectSocket_.store(guard.socket);
    connectPending_.store(true);
    WinsockAsyncSelect(guard.socket, NotifyWindow(), winsock::FD_CONNECT);
    const auto *peerAddress = reinterpret_cast<const sockaddr *>(&peer);
    try {
        WinsockCheckError(winsock::connect(guard.socket, peerAddress, peerLength), false);
        const auto start = Clock::now();
        auto lastCall = start;
        // Pumping messages is what lets FD_CONNECT arrive and clear connectPending_. The connect
        // call is repeated after every skcConnectRetryInterval milliseconds until the timeout.
        while (connectPending_.load() && ElapsedMs(start) < timeout) {
            if (ElapsedMs(lastCall) > skcConnectRetryInterval) {
                lastCall = Clock::now();
                WinsockCheckError(winsock::connect(guard.socket, peerAddress, peerLength), true);
            }
            PumpMessages();
        }
    } catch (const EskWinsockException &e) {
        // Refused or unreachable at once: the same outcome as a refusal reported later.
        LogStringFmt("Could not connect to %s: %s", {std::string(address), e.Message()});
        return 11278;
    }
    // Still pending means the time ran out; a stored error means the peer refused. In both cases
    // the guard closes the socket.
    if (connectPending_.load() || connectError_.load() != 0)
        return 11278;

    // The host name is the official name when the address had to be resolved, and empty for a
    // dotted address.
    auto connection = std::make_shared<TskWinsockConnection>(this, guard.socket, family_, hostName);
    guard.Release();
    AddConnection(connection);
    try {
        // Registering for the connection events replaces the connect-only registration on this
        // socket.
        WinsockAsyncSelect(connection->Socket(), NotifyWindow(), kConnectionEvents);
    } catch (...) {
        RemoveConnection(connection->ClientID());
        throw;
    }
    clientID = connection->ClientID();
    return 0;
}

// ---- Datagrams and discovery ----------------------------------------------------------------

bool TskWinsockProtocol::ReceivingDatagrams() const
{
    return datagramSocket_.load() != winsock::INVALID_SOCKET;
}

void TskWinsockProtocol::ReceiveDatagrams()
{
    // The mutex keeps setup, closing and reading of the datagram socket apart, and a second call
    // while the socket is open does nothing.
    std::lock_guard lock(datagramMutex_);
    if (datagramSocket_.load() != winsock::INVALID_SOCKET)
        return;
    SocketGuard guard{WinsockSocket(family_ == skfTCPIP ? AF_INET : winsock::WSA_AF_IPX, SOCK_DGRAM,
                                    DatagramProtocol())};
    sockaddr_storage local{};
    int localLength = 0;
    if (family_ == skfTCPIP) {
        // Bound to every address: broadcasts and the replies to them only reach a socket
        // that is not tied to one interface address.
        auto *in = reinterpret_cast<sockaddr_in *>(&local);
        in->sin_family = AF_INET;
        // Each role binds its own port, and SendDatagram always addresses the other role's port.
        in->sin_port = htons(IsServer() ? skcUDPServerPort : skcUDPClientPort);
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        localLength = sizeof(sockaddr_in);
        if (IsServer()) {
            // Several listeners on one host all hear the broadcast. The caller's reply port
            // stays exclusive: replies sent to it must reach the one query that asked.
            int on = 1;
            WinsockSetSockOpt(guard.socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
    } else {
        winsock::SOCKADDR_IPX ipx;
        ipx.sa_family = winsock::WSA_AF_IPX;
        std::memcpy(ipx.sa_netnum, localNetNum_, 4);
        std::memcpy(ipx.sa_nodenum, localNode_, 6);
        ipx.sa_socket = htons(IsServer() ? skcIPXServerSocket : skcIPXClientSocket);
        std::memcpy(&local, &ipx, sizeof ipx);
        localLength = sizeof ipx;
        int on = 1;
        // IPX sets broadcast on the receiving socket too.
        WinsockSetSockOpt(guard.socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    if (winsock::bind(guard.socket, reinterpret_cast<const sockaddr *>(&local), localLength) != 0)
        RaiseWinsockError(winsock::WSAGetLastError());
    WinsockAsyncSelect(guard.socket, NotifyWindow(), winsock::FD_READ | winsock::FD_WRITE);
    // The socket is published only after bind and select succeed, so a half-set-up socket is never
    // seen by ReadDatagram.
    datagramSocket_.store(guard.Release());
}

void TskWinsockProtocol::StopReceivingDatagrams()
{
    std::lock_guard lock(datagramMutex_);
    // The exchange leaves INVALID_SOCKET behind, so a socket is closed only once even if this runs
    // again.
    WinsockClose(datagramSocket_.exchange(winsock::INVALID_SOCKET));
}

void TskWinsockProtocol::ReadDatagram()
{
    std::uint8_t buffer[skcDatagramBufferSize];
    sockaddr_storage from{};
    int fromLength = sizeof from;
    int n = 0;
    {
        // Only the receive happens under the lock; handling the datagram, which may send a reply,
        // happens after it is released.
        std::lock_guard lock(datagramMutex_);
        TSocket socket = datagramSocket_.load();
        if (socket == winsock::INVALID_SOCKET)
            return;
        n = winsock::recvfrom(socket, reinterpret_cast<char *>(buffer), sizeof buffer, 0,
                              reinterpret_cast<sockaddr *>(&from), &fromLength);
    }
    if (n == winsock::SOCKET_ERROR) {
        // A datagram longer than any the protocol knows is read whole and dropped.
        if (winsock::WSAGetLastError() == winsock::WSAEMSGSIZE)
            LogString("Oversized datagram dropped.");
        return;
    }
    std::string address;
    if (family_ == skfTCPIP) {
        address = WinsockInetNtoa(reinterpret_cast<const sockaddr_in *>(&from)->sin_addr.s_addr);
    } else {
        const auto *ipx = reinterpret_cast<const winsock::SOCKADDR_IPX *>(&from);
        address = WinsockIPXAddrToStr(ipx->sa_netnum, ipx->sa_nodenum);
    }
    // The address is cut to skcNetNameMax characters before it is passed on.
    DoDatagramReceived(address.substr(0, skcNetNameMax), buffer, n);
}

void TskWinsockProtocol::DoDatagramReceived(const std::string &address, const std::uint8_t *data,
                                            std::int32_t length)
{
    // The base protocol sees every datagram before it is treated as a discovery request or reply.
    TskBaseCommsProtocol::DoDatagramReceived(address, data, length);
    const auto size = static_cast<std::size_t>(std::max(length, 0));
    if (IsServerNameRequest(data, size)) {
        // Only a server answers, and not while this protocol is itself collecting replies.
        if (!IsServer() || collecting_.load())
            return;
        std::uint8_t reply[skcServerNameReplySize];
        EncodeServerNameReply(GetServerName(), GetNetName(), reply);
        // A failed reply is logged rather than raised, so one unreachable asker does not break
        // notification handling.
        try {
            SendDatagram(address, reply, skcServerNameReplySize);
        } catch (const std::exception &e) {
            LogStringFmt("Could not answer %s: %s", {address, std::string(e.what())});
        }
        return;
    }
    // Replies that arrive outside GetServerNames are ignored.
    if (!collecting_.load())
        return;
    std::string entry;
    // A length byte beyond its 32-byte field marks a forged reply rather than a long name.
    const bool lengthsFit = size == static_cast<std::size_t>(skcServerNameReplySize) &&
                            data[4] <= skcNetNameMax && data[4 + skcNameFieldSize] <= skcNetNameMax;
    if (!lengthsFit || !DiscoveryEntryFromReply(data, size, address, entry)) {
        LogStringFmt("Bad server name reply from %s dropped.", {address});
        return;
    }
    TskPadlockGuard guard(serverListLock_);
    // The set keeps the entries in TskServerNameOrder, so a server that answers twice is listed
    // once.
    serverList_.insert(entry);
}

void TskWinsockProtocol::SendDatagram(std::string_view address, const void *data,
                                      std::int32_t length)
{
    const std::uint16_t port = family_ == skfTCPIP
                                   ? (IsServer() ? skcUDPClientPort : skcUDPServerPort)
                                   : (IsServer() ? skcIPXClientSocket : skcIPXServerSocket);
    sockaddr_storage peer{};
    int peerLength = 0;
    // A non-empty address gets one datagram; an empty one means broadcast.
    if (!address.empty()) {
        // An address that cannot be read sends nothing.
        if (PeerAddress(address, port, peer, peerLength, nullptr))
            CheckDatagramSent(SendDatagramTo(peer, peerLength, false, data, length));
        return;
    }
    if (family_ == skfTCPIP) {
        auto *in = reinterpret_cast<sockaddr_in *>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_BROADCAST);
        peerLength = sizeof(sockaddr_in);
    } else {
        winsock::SOCKADDR_IPX ipx;
        ipx.sa_family = winsock::WSA_AF_IPX;
        std::memset(ipx.sa_nodenum, 0xFF, sizeof ipx.sa_nodenum);
        ipx.sa_socket = htons(port);
        std::memcpy(&peer, &ipx, sizeof ipx);
        peerLength = sizeof ipx;
    }
    const int error = SendDatagramTo(peer, peerLength, true, data, length);
    // Only a TCP/IP broadcast that finds no route is retried per network. If no network took it,
    // the original error is raised below.
    if (family_ == skfTCPIP && NoRouteError(error)) {
        LogStringFmt("No route for the broadcast (%d): sent to each network of this machine.",
                     {error});
        if (BroadcastOnEachNetwork(port, data, length))
            return;
    }
    CheckDatagramSent(error);
}

void TskWinsockProtocol::CheckDatagramSent(int error)
{
    // Would-block is not raised, so a datagram the socket could not take is simply not sent.
    if (error != 0 && error != winsock::WSAEWOULDBLOCK)
        RaiseWinsockError(error);
}

bool TskWinsockProtocol::NoRouteError(int error)
{
    return error == winsock::WSAENETUNREACH || error == winsock::WSAEHOSTUNREACH ||
           error == winsock::WSAENETDOWN;
}

bool TskWinsockProtocol::BroadcastOnEachNetwork(std::uint16_t port, const void *data,
                                                std::int32_t length)
{
    // Without a route for the broadcast (no default route: an offline machine, or a LAN
    // without a gateway) it goes to each network of this machine instead, loopback included,
    // so the servers this machine can reach still hear it.
    bool sent = false;
    for (const winsock::InterfaceAddress &network : winsock::GetInterfaceList()) {
        // Interfaces without a broadcast address are skipped.
        if (network.broadcast.s_addr == 0)
            continue;
        sockaddr_storage peer{};
        auto *in = reinterpret_cast<sockaddr_in *>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr = network.broadcast;
        const int error = SendDatagramTo(peer, sizeof(sockaddr_in), true, data, length);
        // The result is true when at least one network took the datagram; the other failures are
        // only logged.
        if (error == 0)
            sent = true;
        else
            LogStringFmt("Broadcast to %s failed: %d",
                         {WinsockInetNtoa(network.broadcast.s_addr), error});
    }
    return sent;
}

int TskWinsockProtocol::SendDatagramTo(const sockaddr_storage &peer, int peerLength, bool broadcast,
                                       const void *data, std::int32_t length)
{
    // Each datagram uses a fresh socket that the guard closes on return; broadcasting needs
    // SO_BROADCAST set on it.
    SocketGuard guard{WinsockSocket(family_ == skfTCPIP ? AF_INET : winsock::WSA_AF_IPX, SOCK_DGRAM,
                                    DatagramProtocol())};
    if (broadcast) {
        int on = 1;
        WinsockSetSockOpt(guard.socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    if (winsock::sendto(guard.socket, static_cast<const char *>(data), length, 0,
                        reinterpret_cast<const sockaddr *>(&peer),
                        peerLength) != winsock::SOCKET_ERROR)
        return 0;
    // Read before the socket's closing can replace it.
    return winsock::WSAGetLastError();
}

void TskWinsockProtocol::GetServerNames(std::vector<std::string> *list, std::int32_t timeout)
{
    // A null list is ignored, and a server raises error 369.
    if (list == nullptr)
        return;
    if (IsServer())
        RaiseTableErrorNoArgs<EskCommsException>(SK_GENERAL_STRINGS, 369);
    const std::uint8_t familyBit = family_ == skfTCPIP ? skwpTCPIP : skwpIPXSPX;
    // Without the family installed, the result is an empty list and no datagram is sent.
    if ((WinsockInstalledProtocols() & familyBit) == 0) {
        list->clear();
        return;
    }
    ReceiveDatagrams();
    collecting_.store(true);
    // Collection stops and the datagram socket closes on every exit, including an error raised
    // while sending the request.
    struct Finally {
        TskWinsockProtocol *protocol;
        ~Finally()
        {
            protocol->collecting_.store(false);
            protocol->StopReceivingDatagrams();
        }
    } finally{this};
    list->clear();
    {
        TskPadlockGuard guard(serverListLock_);
        serverList_.clear();
    }
    // 0 (no limit) and negative values still end within the discovery's upper bound.
    const std::int32_t wait =
        timeout <= 0 ? skcMaxDiscoveryWait : std::min(timeout, skcMaxDiscoveryWait);
    const auto start = Clock::now();
    std::uint8_t request[skcServerNameRequestSize];
    EncodeServerNameRequest(request);
    SendDatagram("", request, skcServerNameRequestSize);
    // Replies are turned into entries on the protocol's thread meanwhile.
    while (ElapsedMs(start) < wait)
        PumpMessages();
    TskPadlockGuard guard(serverListLock_);
    // The list comes out in the set's order, copied under the same lock that guards insertion.
    list->assign(serverList_.begin(), serverList_.end());
}

// ---- The two families -----------------------------------------------------------------------

TskTCPIPProtocol::TskTCPIPProtocol(std::string_view name, bool isServer)
    : TskWinsockProtocol(name, isServer, skfTCPIP)
{
}

TskTCPIPProtocol::~TskTCPIPProtocol() = default;

bool TskTCPIPProtocol::Supported()
{
    // Supported only when Winsock loads and reports the TCP/IP bit as installed.
    return WinsockLoad() && (WinsockInstalledProtocols() & skwpTCPIP) != 0;
}

TskCommsProtocolClass TskTCPIPProtocol::Class()
{
    // Built once and shared; the factory creates a TCP/IP protocol for the given name and role.
    static const TskCommsProtocolClassInfo info{
        "TskTCPIPProtocol", &TskTCPIPProtocol::ProtocolName, &TskTCPIPProtocol::Supported,
        [](std::string_view name, bool isServer) -> std::unique_ptr<TskBaseCommsProtocol> {
            return std::make_unique<TskTCPIPProtocol>(name, isServer);
        }};
    return &info;
}

TskIPXSPXProtocol::TskIPXSPXProtocol(std::string_view name, bool isServer)
    : TskWinsockProtocol(name, isServer, skfIPXSPX)
{
}

TskIPXSPXProtocol::~TskIPXSPXProtocol() = default;

bool TskIPXSPXProtocol::Supported()
{
    // Supported only when Winsock loads and reports the IPX/SPX bit as installed.
    return WinsockLoad() && (WinsockInstalledProtocols() & skwpIPXSPX) != 0;
}

TskCommsProtocolClass TskIPXSPXProtocol::Class()
{
    // Built once and shared; the factory creates an IPX/SPX protocol for the given name and role.
    static const TskCommsProtocolClassInfo info{
        "TskIPXSPXProtocol", &TskIPXSPXProtocol::ProtocolName, &TskIPXSPXProtocol::Supported,
        [](std::string_view name, bool isServer) -> std::unique_ptr<TskBaseCommsProtocol> {
            return std::make_unique<TskIPXSPXProtocol>(name, isServer);
        }};
    return &info;
}
