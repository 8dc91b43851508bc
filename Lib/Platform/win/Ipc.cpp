// Window messages between processes: the packet codec, the endpoint thread of this process and
// the calls that reach windows of other processes.
#include "win/Ipc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "io/LittleEndian.h"
#include "win/MessageQueue.h"
#include "win/Window.h"

namespace ipc {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'V', 'W', 'M'};
constexpr std::uint16_t kVersion = 1;
// Time a connected peer has to deliver its packet before the endpoint closes the connection.
constexpr std::uint64_t kConnectionIdleMs = 5000; // a peer that connects must speak at once
// Cap on connections waiting for their packet; a peer over the cap is counted as dropped and
// closed at once.
constexpr std::size_t kMaxConnections = 256;
constexpr UINT kAnswerWaitMs = 2000; // posts and queries are answered by the peer's thread
// A Send with SMTO_ABORTIFHUNG is answered Hung, without being queued, when the target queue has
// not been looked at for longer than this.
constexpr std::uint64_t kHungMs = 5000;

// ---- Bytes ----------------------------------------------------------------------------------

// Reads fixed-size fields from a buffer of known size; every read is checked against it.
class BoundedReader {
public:
    BoundedReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    // Compares without ever computing At + N, so no overflow is possible. For example, with size
    // 72: at 68, n 4 is true; at 70, n 4 is false.
    bool Has(std::size_t at, std::size_t n) const { return at <= size_ && n <= size_ - at; }
    std::uint64_t Read(std::size_t at, std::size_t n) const
    {
        // Out of range, the read yields 0 instead of touching memory past the buffer.
        return Has(at, n) ? LoadLE(data_ + at, n) : 0;
    }
    // Unchecked; the caller must have proved the range with Has.
    const std::uint8_t *At(std::size_t at) const { return data_ + at; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

// ---- Sockets ----------------------------------------------------------------------------------

class Fd {
public:
    // Owns at most one descriptor and closes it on destruction or Reset; -1 means none.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return fd_; }
    // Gives the descriptor up without closing it; the caller then owns it.
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// SO_PEERCRED gives the kernel's record of the peer's process and user. The result counts only
// when the whole struct was filled.
bool PeerCredentials(int fd, ucred &cred)
{
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
}

bool FillAddress(const std::string &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL; an empty path is refused as well.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// For example, directory D and process 4242 give "D/4242.sock".
std::string SocketPathOf(const std::string &dir, std::uint32_t pid)
{
    return dir + "/" + std::to_string(pid) + ".sock";
}

bool ProcessGone(std::uint32_t pid)
{
    // Process 0 counts as gone. Signal 0 only probes; an error other than ESRCH, such as EPERM,
    // means the process exists.
    return pid == 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

bool SendPacket(int fd, const Packet &packet)
{
    const std::vector<std::uint8_t> bytes = EncodePacket(packet);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT never blocks. A
    // sequenced packet goes out whole or not at all, so success means the full size.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(bytes.size());
}

// Reads one packet that is waiting on Fd. False on end of stream, error or a malformed packet.
bool ReceivePacket(int fd, Packet &packet, bool &wouldBlock)
{
    // The buffer is one byte larger than the maximum, and MSG_TRUNC makes recv report a packet's
    // real length. A packet that is too long therefore shows as N above kMaxPacketSize and is
    // refused instead of being decoded cut short.
    std::vector<std::uint8_t> buffer(kMaxPacketSize + 1);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    // WouldBlock tells "nothing there yet" apart from failure; N of zero is the end of the stream.
    wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxPacketSize) {
        return false;
    }
    return DecodePacket(buffer.data(), static_cast<std::size_t>(n), packet);
}

// Connects to the endpoint of process Pid; -1 when it has none. The listener must run as this
// user and be that very process. The socket of a process that no longer exists is removed.
int ConnectToProcess(std::uint32_t pid)
{
    const std::string dir = RuntimeDirectory();
    sockaddr_un addr;
    if (dir.empty() || !FillAddress(SocketPathOf(dir, pid), addr)) {
        return -1;
    }
    Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0) {
        return -1;
    }
    if (connect(fd.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // The socket file is removed only when the connection failed because nobody listens, and
        // the process is gone. The socket of a live but busy process stays.
        if ((errno == ECONNREFUSED || errno == ENOENT) && ProcessGone(pid)) {
            unlink(addr.sun_path);
        }
        return -1;
    }
    ucred cred{};
    // The check compares against the kernel's record of the listener, not the file name.
    if (!PeerCredentials(fd.Get(), cred) || cred.uid != geteuid() ||
        static_cast<std::uint32_t>(cred.pid) != pid) {
        return -1;
    }
    return fd.Release();
}

// Sends Packet to process Pid and waits at most TimeoutMs for the answer. While it waits the
// calling thread serves the messages sent to its own windows.
enum class ExchangeResult { Answered, NoPeer, TimedOut, Closed };

// Waits in one of two ways. Without ServeOwnQueue it blocks in poll. With it, a watch on the
// thread's message queue reads the answer while messages sent to this thread are dispatched. A
// failed connect or send both give NoPeer.
ExchangeResult Exchange(std::uint32_t pid, const Packet &packet, UINT timeoutMs, Packet &answer,
                        bool serveOwnQueue)
{
    Fd fd(ConnectToProcess(pid));
    if (fd.Get() < 0 || !SendPacket(fd.Get(), packet)) {
        return ExchangeResult::NoPeer;
    }
    if (!serveOwnQueue) {
        pollfd p{fd.Get(), POLLIN, 0};
        // Zero (timeout) and negative (error) are both reported as TimedOut.
        const int ready = poll(&p, 1, static_cast<int>(timeoutMs));
        if (ready <= 0) {
            return ExchangeResult::TimedOut;
        }
        bool wouldBlock = false;
        // An end of stream, a bad packet, or a packet that is not an Answer all give Closed.
        if (!ReceivePacket(fd.Get(), answer, wouldBlock) || answer.kind != PacketKind::Answer) {
            return ExchangeResult::Closed;
        }
        return ExchangeResult::Answered;
    }
    auto queue = msgq::ThreadMessageQueue::Current();
    bool finished = false;
    bool answered = false;
    // Runs while WaitServingSentMessages dispatches. Finished is set on a packet or on end or
    // error, but not while the read would block. The Finished guard ignores events that arrive
    // after that.
    const std::uint64_t watch = queue->AddWatch(fd.Get(), EPOLLIN, [&](std::uint32_t) {
        if (finished) {
            return;
        }
        bool wouldBlock = false;
        if (ReceivePacket(fd.Get(), answer, wouldBlock)) {
            answered = answer.kind == PacketKind::Answer;
            finished = true;
        } else if (!wouldBlock) {
            finished = true;
        }
    });
    // A watch id of zero means the queue did not register the descriptor.
    if (watch == 0) {
        return ExchangeResult::NoPeer;
    }
    // The watch refers to this frame: it goes even when a served message throws.
    struct WatchRemover {
        msgq::ThreadMessageQueue &queue;
        std::uint64_t id;
        ~WatchRemover() { queue.RemoveWatch(id); }
    } remover{*queue, watch};
    // False when the timeout passes before the callback sets Finished.
    const bool done = msgq::WaitServingSentMessages([&] { return finished; }, timeoutMs);
    if (!done) {
        return ExchangeResult::TimedOut;
    }
    return answered ? ExchangeResult::Answered : ExchangeResult::Closed;
}

// ---- The endpoint --------------------------------------------------------------------------

struct Connection {
    // Pid comes from the kernel's credentials when the connection is accepted. DeadlineMs is when
    // the peer's silence closes the connection.
    Fd fd;
    std::uint32_t pid = 0;
    std::uint64_t deadlineMs = 0;
};

// One listening socket per process at SocketPathOf(RuntimeDirectory, own pid), served by a thread
// running an epoll loop. Open and Shutdown pair up under Mutex, and each connection carries
// exactly one request.
class Endpoint {
public:
    bool Open();
    std::string Path()
    {
        std::lock_guard lock(mutex_);
        return path_;
    }
    void Shutdown();

    // Counters read from other threads through RejectedPeerCount and DroppedPacketCount.
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> dropped{0};

private:
    void Run();
    void AcceptAll();
    void Serve(std::uint64_t id);
    void Handle(const Packet &packet, std::shared_ptr<Connection> connection);
    void Answer(int fd, AnswerStatus status, LRESULT result);

    std::mutex mutex_;
    bool open_ = false;
    std::uint32_t ownerPid_ = 0;
    std::string path_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    int epollFd_ = -1;
    std::thread thread_;
    // Endpoint thread only.
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    // Connection ids start above kListenId and kStopId, so an epoll event's data alone tells which
    // source fired.
    std::uint64_t nextId_ = 16;
};

// Epoll data values for the listening socket and the stop eventfd.
constexpr std::uint64_t kListenId = 1;
constexpr std::uint64_t kStopId = 2;

Endpoint &TheEndpoint()
{
    static Endpoint *endpoint = new Endpoint; // the endpoint thread may outlive static objects
    return *endpoint;
}

void ShutdownAtExit()
{
    // Registered with atexit by the first successful Open.
    TheEndpoint().Shutdown();
}

bool Endpoint::Open()
{
    std::lock_guard lock(mutex_);
    // A second Open does nothing and reports success.
    if (open_) {
        return true;
    }
    const std::string dir = RuntimeDirectory();
    const std::uint32_t pid = msgwin::SelfPid();
    // No runtime directory gives an empty path, which FillAddress refuses, so Open fails.
    const std::string path = dir.empty() ? std::string() : SocketPathOf(dir, pid);
    sockaddr_un addr;
    if (!FillAddress(path, addr)) {
        return false;
    }
    Fd listenFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    Fd stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Fd epollFd(epoll_create1(EPOLL_CLOEXEC));
    // On any failure the Fd guards close whatever was opened.
    if (listenFd.Get() < 0 || stopFd.Get() < 0 || epollFd.Get() < 0) {
        return false;
    }
    // A socket left with our process id belongs to a process that has ended.
    unlink(path.c_str());
    if (bind(listenFd.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        return false;
    }
    // Only the owner may connect; the directory is already closed to others by RuntimeDirectory.
    chmod(path.c_str(), 0600);
    if (listen(listenFd.Get(), 64) != 0) {
        unlink(path.c_str());
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, listenFd.Get(), &ev);
    ev.data.u64 = kStopId;
    epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, stopFd.Get(), &ev);

    // The members take over the descriptors only once every step has succeeded; Shutdown closes
    // them.
    listenFd_ = listenFd.Release();
    stopFd_ = stopFd.Release();
    epollFd_ = epollFd.Release();
    path_ = path;
    ownerPid_ = pid;
    open_ = true;
    thread_ = std::thread([this] { Run(); });
    static std::once_flag registered;
    // Registered once per process, however often Open and Shutdown alternate.
    std::call_once(registered, [] { std::atexit(ShutdownAtExit); });
    return true;
}

void Endpoint::Shutdown()
{
    std::lock_guard lock(mutex_);
    // A forked child shares nothing of its parent's endpoint: not its thread, not its socket.
    if (!open_ || ownerPid_ != msgwin::SelfPid()) {
        return;
    }
    const std::uint64_t one = 1;
    // The eventfd write wakes epoll_wait with kStopId, and Run returns before the join.
    [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
    if (thread_.joinable()) {
        thread_.join();
    }
    // The state is reset after the thread has ended, so a later Open can start afresh.
    unlink(path_.c_str());
    close(listenFd_);
    close(stopFd_);
    close(epollFd_);
    listenFd_ = stopFd_ = epollFd_ = -1;
    path_.clear();
    open_ = false;
}

void Endpoint::Run()
{
    for (;;) {
        std::uint64_t now = msgq::NowMs();
        // Peers that connect and say nothing are closed, so they cannot pin descriptors.
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Dropping the connection's entry closes its socket, unless a pending Send completion
            // still holds it.
            if (it->second->deadlineMs <= now) {
                epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd.Get(), nullptr);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        // With no connections the wait is unbounded; otherwise it lasts until the nearest
        // deadline. For example, deadlines 100 ms and 40 ms away give 40.
        int timeout = -1;
        for (const auto &[id, connection] : connections_) {
            // Expired connections were just removed, so every deadline here lies ahead and Left is
            // at least 1.
            const int left = static_cast<int>(connection->deadlineMs - now);
            timeout = timeout < 0 || left < timeout ? left : timeout;
        }
        epoll_event events[32];
        // On an error or interrupted wait N is negative and the loop simply goes around again.
        const int n = epoll_wait(epollFd_, events, 32, timeout);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            // Stopping drops every waiting connection; the rest of the batch is ignored.
            if (id == kStopId) {
                connections_.clear();
                return;
            }
            if (id == kListenId) {
                AcceptAll();
            } else {
                Serve(id);
            }
        }
    }
}

void Endpoint::AcceptAll()
{
    for (;;) {
        // Accepts until the non-blocking listener has nothing left pending.
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd.Reset(fd);
        ucred cred{};
        // A peer of another user is refused.
        if (!PeerCredentials(fd, cred) || cred.uid != geteuid()) {
            ++rejected;
            continue; // closed by the connection's destructor
        }
        if (connections_.size() >= kMaxConnections) {
            ++dropped;
            continue;
        }
        connection->pid = static_cast<std::uint32_t>(cred.pid);
        connection->deadlineMs = msgq::NowMs() + kConnectionIdleMs;
        const std::uint64_t id = nextId_++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        // If epoll refuses the descriptor, the connection is discarded and closed.
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
            connections_.emplace(id, std::move(connection));
        }
    }
}

void Endpoint::Serve(std::uint64_t id)
{
    // An event for a connection that is already gone is ignored.
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    std::shared_ptr<Connection> connection = it->second;
    Packet packet;
    bool wouldBlock = false;
    const bool ok = ReceivePacket(connection->fd.Get(), packet, wouldBlock);
    // Nothing to read yet: the connection keeps waiting under its deadline.
    if (!ok && wouldBlock) {
        return;
    }
    // One packet per connection: from here on the connection lives as long as its answer.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection->fd.Get(), nullptr);
    connections_.erase(it);
    // A bad packet or end of stream is counted as dropped; the socket closes with the last
    // reference to the connection.
    if (!ok) {
        ++dropped;
        return;
    }
    // The kernel vouches for the peer's process id; a packet claiming another is forged, as is
    // a sender window of another process.
    const bool forged =
        packet.senderPid != connection->pid ||
        (packet.senderWindow != 0 && WindowProcessId(packet.senderWindow) != packet.senderPid) ||
        packet.kind == PacketKind::Answer;
    // An Answer only travels back on the requester's own connection, so one arriving here is
    // dropped too.
    if (forged) {
        ++dropped;
        return;
    }
    Handle(packet, std::move(connection));
}

// The status goes in FlagsOrStatus and the result in LParam; a failed send is ignored.
void Endpoint::Answer(int fd, AnswerStatus status, LRESULT result)
{
    Packet answer;
    answer.kind = PacketKind::Answer;
    answer.senderPid = msgwin::SelfPid();
    answer.flagsOrStatus = static_cast<std::uint32_t>(status);
    answer.lParam = result;
    SendPacket(fd, answer);
}

void Endpoint::Handle(const Packet &packet, std::shared_ptr<Connection> connection)
{
    // The origin goes along, so the receiving side can see which process and window posted or
    // sent.
    const MessageOrigin origin{packet.senderPid, packet.senderWindow};
    const int fd = connection->fd.Get();
    switch (packet.kind) {
    // A broadcast gets no answer; it is posted to every window of this process.
    case PacketKind::Broadcast:
        for (HWND hwnd : msgwin::LocalWindows()) {
            msgwin::PostLocal(hwnd, packet.message, packet.wParam, packet.lParam, origin);
        }
        return;
    case PacketKind::QueryWindow:
        Answer(fd,
               msgwin::FindLocalWindow(packet.targetWindow) ? AnswerStatus::Handled
                                                            : AnswerStatus::NoWindow,
               0);
        return;
    case PacketKind::Post:
        // A posted WM_COPYDATA is answered NoWindow without calling PostLocal; DecodePacket
        // already refuses it.
        Answer(fd,
               packet.message != WM_COPYDATA &&
                       msgwin::PostLocal(packet.targetWindow, packet.message, packet.wParam,
                                         packet.lParam, origin)
                   ? AnswerStatus::Handled
                   : AnswerStatus::NoWindow,
               0);
        return;
    case PacketKind::Send:
        break;
    case PacketKind::Answer:
        return;
    }
    // A Send is queued to the thread that owns the target window and answered once that thread has
    // run it.
    auto queue = msgwin::OwnerQueue(packet.targetWindow);
    if (!queue) {
        Answer(fd, AnswerStatus::NoWindow, 0);
        return;
    }
    if ((packet.flagsOrStatus & SMTO_ABORTIFHUNG) != 0 &&
        queue->MillisecondsSinceLastLook() > kHungMs) {
        Answer(fd, AnswerStatus::Hung, 0);
        return;
    }
    auto sent = std::make_unique<msgq::SentMessage>();
    sent->hwnd = packet.targetWindow;
    sent->message = packet.message;
    sent->wParam = packet.wParam;
    // A WM_COPYDATA pointer means nothing in this process, so lParam is zeroed and the copied
    // bytes travel in Data with DwData beside them.
    sent->lParam = packet.message == WM_COPYDATA ? 0 : packet.lParam;
    sent->origin = origin;
    if (packet.message == WM_COPYDATA) {
        sent->hasCopyData = true;
        sent->dwData = static_cast<std::uintptr_t>(packet.dwData);
        sent->data = packet.payload;
    }
    // The answer goes out whenever the owner thread has run the procedure; a sender that gave
    // up meanwhile has closed its end and the answer is lost harmlessly.
    sent->complete = [this, connection](msgq::SendStatus status, LRESULT result) {
        Answer(connection->fd.Get(),
               status == msgq::SendStatus::Handled ? AnswerStatus::Handled
               : status == msgq::SendStatus::Hung  ? AnswerStatus::Hung
                                                   : AnswerStatus::NoWindow,
               result);
    };
    // A queue that refuses the message is answered NoWindow at once.
    if (!queue->EnqueueSent(std::move(sent))) {
        Answer(fd, AnswerStatus::NoWindow, 0);
    }
}

// Fills the fields every request shares; flags, timeout, dwData and payload keep their defaults.
Packet MakePacket(PacketKind kind, HWND from, HWND target, UINT message, WPARAM wParam,
                  LPARAM lParam)
{
    Packet packet;
    packet.kind = kind;
    packet.senderPid = msgwin::SelfPid();
    packet.senderWindow = from;
    packet.targetWindow = target;
    packet.message = message;
    packet.wParam = wParam;
    packet.lParam = lParam;
    return packet;
}

} // namespace

// Header layout, little-endian: magic at 0, version 4, kind 6, sender pid 8, flags or status 12,
// sender window 16, target window 24, message 32, payload length 36, wParam 40, lParam 48, dwData
// 56, timeout 64. The payload follows the header.
std::vector<std::uint8_t> EncodePacket(const Packet &packet)
{
    // The vector is zero-filled, so the four bytes at 68, which DecodePacket requires to be zero,
    // stay zero.
    std::vector<std::uint8_t> out(kPacketHeaderSize + packet.payload.size(), 0);
    std::memcpy(out.data(), kMagic, 4);
    StoreLE16(out.data() + 4, kVersion);
    StoreLE16(out.data() + 6, static_cast<std::uint16_t>(packet.kind));
    StoreLE32(out.data() + 8, packet.senderPid);
    StoreLE32(out.data() + 12, packet.flagsOrStatus);
    StoreLE64(out.data() + 16, packet.senderWindow);
    StoreLE64(out.data() + 24, packet.targetWindow);
    StoreLE32(out.data() + 32, packet.message);
    StoreLE32(out.data() + 36, static_cast<std::uint32_t>(packet.payload.size()));
    StoreLE64(out.data() + 40, static_cast<std::uint64_t>(packet.wParam));
    StoreLE64(out.data() + 48, static_cast<std::uint64_t>(packet.lParam));
    StoreLE64(out.data() + 56, packet.dwData);
    StoreLE32(out.data() + 64, packet.timeoutMs);
    if (!packet.payload.empty()) {
        std::memcpy(out.data() + kPacketHeaderSize, packet.payload.data(), packet.payload.size());
    }
    return out;
}

bool DecodePacket(const std::uint8_t *data, std::size_t size, Packet &packet)
{
    BoundedReader reader(data, size);
    if (data == nullptr || !reader.Has(0, kPacketHeaderSize) || size > kMaxPacketSize ||
        std::memcmp(reader.At(0), kMagic, 4) != 0 || reader.Read(4, 2) != kVersion ||
        reader.Read(68, 4) != 0) {
        return false;
    }
    const auto kind = static_cast<std::uint16_t>(reader.Read(6, 2));
    // The kind must lie in the numeric range from Post to Answer.
    if (kind < static_cast<std::uint16_t>(PacketKind::Post) ||
        kind > static_cast<std::uint16_t>(PacketKind::Answer)) {
        return false;
    }
    const std::uint64_t payloadLength = reader.Read(36, 4);
    // The declared payload length must equal what actually follows the header and stay within
    // kMaxCopyDataSize.
    if (payloadLength > kMaxCopyDataSize || payloadLength != size - kPacketHeaderSize) {
        return false;
    }
    const auto message = static_cast<UINT>(reader.Read(32, 4));
    // Only a sent WM_COPYDATA carries bytes, and it cannot be posted or broadcast.
    const bool copyData = message == WM_COPYDATA;
    const auto packetKind = static_cast<PacketKind>(kind);
    if (payloadLength != 0 && !(copyData && packetKind == PacketKind::Send)) {
        return false;
    }
    // Even without a payload, WM_COPYDATA can be neither posted nor broadcast.
    if (copyData && (packetKind == PacketKind::Post || packetKind == PacketKind::Broadcast)) {
        return false;
    }
    packet.kind = packetKind;
    packet.senderPid = static_cast<std::uint32_t>(reader.Read(8, 4));
    packet.flagsOrStatus = static_cast<std::uint32_t>(reader.Read(12, 4));
    packet.senderWindow = reader.Read(16, 8);
    packet.targetWindow = reader.Read(24, 8);
    packet.message = message;
    packet.wParam = static_cast<WPARAM>(reader.Read(40, 8));
    packet.lParam = static_cast<LPARAM>(reader.Read(48, 8));
    packet.dwData = reader.Read(56, 8);
    packet.timeoutMs = static_cast<std::uint32_t>(reader.Read(64, 4));
    packet.payload.assign(reader.At(kPacketHeaderSize),
                          reader.At(kPacketHeaderSize) + payloadLength);
    return true;
}

// The directory comes from QUVARO_RUNTIME_DIR, else XDG_RUNTIME_DIR plus "/quvaro-msg", else
// "/tmp/quvaro-" plus the effective uid. An empty setting is skipped. Trailing slashes are
// stripped, with "/" kept, so "/a/b//" becomes "/a/b".
std::string RuntimeDirectory()
{
    std::string dir;
    if (const char *env = std::getenv("QUVARO_RUNTIME_DIR"); env != nullptr && *env != 0) {
        dir = env;
    } else if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != 0) {
        dir = std::string(xdg) + "/quvaro-msg";
    } else {
        dir = "/tmp/quvaro-" + std::to_string(geteuid());
    }
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    // Only the last component is created; an existing one is accepted here and checked below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    // Only a real directory of ours that nobody else can enter is used: another user could
    // otherwise read the messages or plant sockets in it.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link planted at the path is refused.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        return {};
    }
    return dir;
}

bool OpenEndpoint()
{
    return TheEndpoint().Open();
}

std::string EndpointPath()
{
    return TheEndpoint().Path();
}

std::uint64_t RejectedPeerCount()
{
    return TheEndpoint().rejected.load();
}

std::uint64_t DroppedPacketCount()
{
    return TheEndpoint().dropped.load();
}

// Waits in poll, up to kAnswerWaitMs, for the peer to confirm the post. A timeout sets
// ERROR_TIMEOUT; every other failure, including a NoWindow answer, sets
// ERROR_INVALID_WINDOW_HANDLE.
bool PostRemote(HWND from, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Packet answer;
    const auto result =
        Exchange(WindowProcessId(window),
                 MakePacket(PacketKind::Post, from, window, message, wParam, lParam), kAnswerWaitMs,
                 answer, false);
    if (result == ExchangeResult::TimedOut) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    if (result != ExchangeResult::Answered ||
        answer.flagsOrStatus != static_cast<std::uint32_t>(AnswerStatus::Handled)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

bool SendRemote(HWND from, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                const COPYDATASTRUCT *copyData, UINT flags, UINT timeoutMs, LRESULT *result)
{
    Packet packet = MakePacket(PacketKind::Send, from, window, message, wParam, lParam);
    packet.flagsOrStatus = flags;
    packet.timeoutMs = timeoutMs;
    if (copyData != nullptr) {
        // With copy data, lParam is zeroed and cbData bytes of lpData are copied into the payload;
        // a cbData of zero sends dwData alone.
        packet.lParam = 0;
        packet.dwData = copyData->dwData;
        if (copyData->cbData > 0) {
            const auto *bytes = static_cast<const std::uint8_t *>(copyData->lpData);
            packet.payload.assign(bytes, bytes + copyData->cbData);
        }
    }
    Packet answer;
    // The caller's timeout goes into the packet and also bounds the wait, which serves this
    // thread's sent messages meanwhile.
    switch (Exchange(WindowProcessId(window), packet, timeoutMs, answer, true)) {
    case ExchangeResult::Answered:
        break;
    case ExchangeResult::TimedOut:
        SetLastError(ERROR_TIMEOUT);
        return false;
    case ExchangeResult::NoPeer:
    case ExchangeResult::Closed:
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // Hung is reported as ERROR_TIMEOUT, just like a wait that ran out; an unknown status counts
    // as no window.
    switch (static_cast<AnswerStatus>(answer.flagsOrStatus)) {
    case AnswerStatus::Handled:
        if (result != nullptr) {
            *result = answer.lParam;
        }
        return true;
    case AnswerStatus::Hung:
        SetLastError(ERROR_TIMEOUT);
        return false;
    case AnswerStatus::NoWindow:
    default:
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
}

bool RemoteWindowExists(HWND window)
{
    const std::uint32_t pid = WindowProcessId(window);
    // A process that no longer exists is answered without connecting.
    if (ProcessGone(pid)) {
        return false;
    }
    Packet answer;
    switch (Exchange(pid, MakePacket(PacketKind::QueryWindow, 0, window, 0, 0, 0), kAnswerWaitMs,
                     answer, false)) {
    case ExchangeResult::Answered:
        return answer.flagsOrStatus == static_cast<std::uint32_t>(AnswerStatus::Handled);
    case ExchangeResult::TimedOut:
        return true; // alive but slow: the window is still there as far as anyone knows
    default:
        return false;
    }
}

namespace {

// The processes other than this one whose endpoints stand in the runtime directory (some may
// have ended without removing theirs).
std::vector<std::uint32_t> OtherEndpointPids()
{
    std::vector<std::uint32_t> pids;
    const std::string dir = RuntimeDirectory();
    if (dir.empty()) {
        return pids;
    }
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            const std::string name = entry->d_name;
            const std::size_t dot = name.find('.');
            // Accepts only digits followed by exactly ".sock". For example, "4242.sock" passes,
            // while "42a.sock", ".sock" and "4242.sock.old" do not. At most 10 digits are allowed.
            if (dot == 0 || dot == std::string::npos || name.substr(dot) != ".sock" ||
                name.find_first_not_of("0123456789") != dot || dot > 10) {
                continue;
            }
            const unsigned long pid = std::stoul(name.substr(0, dot));
            // The range check removes ten-digit numbers such as 9999999999 that no 32-bit pid can
            // be; this process and pid 0 are skipped.
            if (pid != 0 && pid <= 0xFFFFFFFFul && pid != msgwin::SelfPid()) {
                pids.push_back(static_cast<std::uint32_t>(pid));
            }
        }
        closedir(d);
    }
    return pids;
}

} // namespace

// Nothing is waited for. A process that cannot be reached is skipped, and its stale socket is
// removed when the process has ended.
void BroadcastRemote(HWND from, UINT message, WPARAM wParam, LPARAM lParam)
{
    const Packet packet = MakePacket(PacketKind::Broadcast, from, 0, message, wParam, lParam);
    for (std::uint32_t pid : OtherEndpointPids()) {
        Fd fd(ConnectToProcess(pid));
        if (fd.Get() >= 0) {
            SendPacket(fd.Get(), packet);
        }
    }
}

// Socket files of processes that have ended do not count.
bool OtherProcessesTakePart()
{
    for (std::uint32_t pid : OtherEndpointPids()) {
        if (!ProcessGone(pid)) {
            return true;
        }
    }
    return false;
}

} // namespace ipc
