// The socket protocols: TCP/IP and IPX/SPX over Windows Sockets with non-blocking sockets whose
// notifications arrive on the protocol's window, and the discovery of servers by broadcast.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "skllprotbase.h"
#include "skllwsck.h"

inline constexpr std::int32_t skcSocketBufferSize = 32768;
// The most one read of a connection takes: several blocks at once (a reply of 64 000 bytes
// comes in three), so that a reply costs one system call rather than one per block. Only this
// side's buffer: blocks on the wire stay within skcMaxWinsockMsgSize.
inline constexpr std::size_t skcSocketReadSize = 4 * skcMaxWinsockMsgSize;
inline constexpr std::int32_t skcConnectRetryInterval = 1000;
inline constexpr std::int32_t skcDatagramBufferSize = 128;
inline constexpr std::int32_t skcListenBacklog = 5;
inline constexpr std::int32_t skcMaxDiscoveryWait = 500;
// The connect time-out used when a caller gives none (0 or less).
inline constexpr std::int32_t skcDefaultConnectTimeout = 10000;

// Families of the socket protocols.
inline constexpr std::uint8_t skfTCPIP = 0;
inline constexpr std::uint8_t skfIPXSPX = 1;

class TskWinsockProtocol;

// Order of the found servers: the platform's sorted string list, which compares texts without
// regard to letter case in the user's locale and keeps the first of two equal ones.
struct TskServerNameOrder {
    bool operator()(const std::string &a, const std::string &b) const;
};

// One socket connection: its receive buffer of skcSocketReadSize bytes (cut into blocks) and its
// queue of unsent bytes.
class TskWinsockConnection : public TskConnection {
public:
    // Clears TCP_NODELAY when it is set and sets both socket buffers to 32768 bytes; failures
    // raise.
    TskWinsockConnection(TskWinsockProtocol *owner, TSocket socket, std::uint8_t family,
                         std::string_view remoteName);
    ~TskWinsockConnection() override;

    TSocket Socket() const { return indexSocket_; }
    std::uint8_t Family() const { return family_; }
    std::int32_t ReceiveBufferSize() const { return receiveBufferSize_; }
    std::int32_t SendBufferSize() const { return sendBufferSize_; }
    bool WouldBlock() const;
    // Bytes queued and not yet taken by the socket.
    std::size_t QueuedBytes() const;

    // Sends a scrambled copy of the block, queueing what the socket does not take now. The
    // blocks of one message are held until its last block and the whole message is written at
    // once, so it leaves in as few segments as its size allows. 0, the socket error, or
    // kSendClosed when the connection was hung up meanwhile.
    static constexpr int kSendClosed = -1;
    int SendBlock(const std::uint8_t *data, std::int32_t length);
    // The socket takes data again: sends the queue until it is empty or refused again.
    int ResumeSending();

    TskStreamCutter &Cutter() { return cutter_; }

protected:
    std::uint64_t IndexKey() const override { return indexSocket_; }
    void Close() override;

private:
    struct Node {
        std::vector<std::uint8_t> bytes;
        std::size_t offset = 0;
        bool more = false;
    };
    int FlushLocked();
    int WriteLocked(const std::uint8_t *out, std::size_t size, bool more);

    // Held bytes past which a long message is passed on before its last block.
    static constexpr std::size_t kHeldLimit = 1024 * 1024;

    TSocket socket_;
    const TSocket indexSocket_;
    std::uint8_t family_;
    std::int32_t receiveBufferSize_ = 0;
    std::int32_t sendBufferSize_ = 0;
    TskStreamCutter cutter_;
    std::deque<Node> queue_;
    bool wouldBlock_ = false;
    std::unique_ptr<std::uint8_t[]> scratch_; // a scrambled block on its way to the socket
    std::vector<std::uint8_t> held_;          // the first blocks of a message, scrambled
};

// TCP/IP and IPX/SPX over Windows Sockets. A caller connects and queries; a listener (used in
// listening mode) binds its stream socket at start-up, accepts after Listen and answers
// discovery while it receives datagrams.
class TskWinsockProtocol : public TskBaseCommsProtocol {
public:
    ~TskWinsockProtocol() override;

    TskResult ConnectToAddress(std::string_view address, std::int32_t timeout,
                               std::uint32_t &clientID) override;
    void GetServerNames(std::vector<std::string> *list, std::int32_t timeout) override;
    void Listen() override;
    TskResult SendMsg(std::uint32_t clientID, const void *data, std::int32_t length) override;
    // What the socket does not take at once is queued on the connection: sending never waits.
    bool SendsWithoutWaiting() const override { return true; }
    void ReceiveDatagrams() override;
    void StopReceivingDatagrams() override;
    void SendDatagram(std::string_view address, const void *data, std::int32_t length) override;

    std::uint8_t Family() const { return family_; }
    // The local IPv4 address in network byte order (TCP/IP).
    std::uint32_t LocalAddress() const { return localAddress_; }
    bool Listening() const { return listening_.load(); }
    bool ReceivingDatagrams() const;

protected:
    // Loads Windows Sockets (385 when that fails) and finds the local address (387).
    TskWinsockProtocol(std::string_view name, bool isServer, std::uint8_t family);

    void InternalStartup() override;
    void InternalShutdown() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void DoDatagramReceived(const std::string &address, const std::uint8_t *data,
                            std::int32_t length) override;

private:
    void HandleNotification(TSocket socket, long event, int error);
    void Accept();
    void ReadStream(const TskConnectionPtr &connection);
    void ReadDatagram();
    void LoseConnection(const TskConnectionPtr &connection);
    // The peer address of a text: TCP/IP dotted or looked up by name, IPX/SPX by its pattern.
    bool PeerAddress(std::string_view address, std::uint16_t port, sockaddr_storage &peer,
                     int &peerLength, std::string *hostName);
    int StreamProtocol() const;
    int DatagramProtocol() const;
    // One datagram from a socket of its own: 0, or the error of the send.
    int SendDatagramTo(const sockaddr_storage &peer, int peerLength, bool broadcast,
                       const void *data, std::int32_t length);
    // Raises the error of a send (a would-block send is no failure).
    static void CheckDatagramSent(int error);
    // The broadcast found no route: sent to each network's own broadcast address instead.
    // False when it could go nowhere.
    bool BroadcastOnEachNetwork(std::uint16_t port, const void *data, std::int32_t length);
    static bool NoRouteError(int error);

    std::uint8_t family_;
    std::uint32_t localAddress_ = 0;
    std::uint8_t localNetNum_[4] = {};
    std::uint8_t localNode_[6] = {};
    bool localAddressKnown_ = false;

    std::atomic<bool> collecting_{false};
    mutable TskPadlock serverListLock_;
    std::set<std::string, TskServerNameOrder> serverList_;

    std::atomic<bool> listening_{false};
    TSocket listenSocket_ = winsock::INVALID_SOCKET;
    mutable std::mutex datagramMutex_; // opening, reading and closing the datagram socket
    std::atomic<TSocket> datagramSocket_{winsock::INVALID_SOCKET};

    std::atomic<bool> connectPending_{false};
    std::atomic<TSocket> connectSocket_{winsock::INVALID_SOCKET};
    std::atomic<int> connectError_{0};
};

class TskTCPIPProtocol : public TskWinsockProtocol {
public:
    TskTCPIPProtocol(std::string_view name, bool isServer);
    ~TskTCPIPProtocol() override;

    static std::string ProtocolName() { return "TCP/IP (SK)"; }
    // Windows Sockets loads and reports TCP/IP installed.
    static bool Supported();
    static TskCommsProtocolClass Class();
    std::string GetProtocolName() const override { return ProtocolName(); }
};

// IPX/SPX has no address family on this system: the class exists so that a transport can ask
// for it, finds it unsupported, and a protocol made anyway fails to start (387) and discovers
// nothing.
class TskIPXSPXProtocol : public TskWinsockProtocol {
public:
    TskIPXSPXProtocol(std::string_view name, bool isServer);
    ~TskIPXSPXProtocol() override;

    static std::string ProtocolName() { return "IPX/SPX (SK)"; }
    static bool Supported();
    static TskCommsProtocolClass Class();
    std::string GetProtocolName() const override { return ProtocolName(); }
};
