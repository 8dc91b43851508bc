// The server's TCP side: listening, accepting, and one thread per connection.
#include "net/listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sk2server {

namespace {

constexpr int kBacklog = 64;
// How often the accepting thread looks for finished connection threads when nothing wakes it.
constexpr int kReapIntervalMs = 1000;

std::uint32_t randomWord()
{
    std::uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == sizeof value)
        return value;
    // Only when the kernel cannot deliver: a code still differs per connection and start.
    static std::atomic<std::uint32_t> counter{0};
    auto ticks =
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return ticks * 2654435761u + counter.fetch_add(0x9E3779B9u);
}

std::string errnoText(int error)
{
    return std::strerror(error);
}

// Writes all of Data; False when the peer is gone or took nothing for the send time-out.
bool sendAll(int fd, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Writes a work notice unless the socket is busy: another write under way (Lock held), or no
// room in the socket for it now. Bytes of it that did go are followed by the rest, so the stream
// stays whole.
bool sendNotice(int fd, std::mutex &lock, const std::uint8_t *data, std::size_t size)
{
    std::unique_lock<std::mutex> writing(lock, std::try_to_lock);
    if (!writing.owns_lock())
        return false;
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return false;
    return sendAll(fd, data + sent, size - static_cast<std::size_t>(sent));
}

void setOption(int fd, int level, int name, int value)
{
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

std::string SocketAddressText(const void *sockaddrIn)
{
    const auto *addr = static_cast<const sockaddr_in *>(sockaddrIn);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr->sin_port));
}

Listener::Listener(ListenerSettings settings, RequestHandler &handler, Logger logger,
                   TestHooks *hooks)
    : settings_(std::move(settings)), handler_(handler), logger_(std::move(logger)), hooks_(hooks),
      slots_(SlotLimits{settings_.maxConnections, settings_.maxWaiting,
                        settings_.maxWaitingPerAddress}),
      pendingBudget_(settings_.connection.limits.maxTotalPendingBytes),
      throttle_(settings_.throttle), workNotices_(settings_.connection.login.keepAliveInterval)
{
    settings_.connection.limits.shared = &pendingBudget_;
    settings_.connection.workNotices = &workNotices_;
    settings_.connection.connectionSlots = &slots_;
    settings_.connection.throttle = &throttle_;
    settings_.connection.preLoginLog = &preLoginLog_;
}

Listener::~Listener()
{
    Stop();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

bool Listener::Start(std::string &error)
{
    if (wakeFd_ < 0) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            error = "cannot create an event: " + errnoText(errno);
            return false;
        }
    }
    stopping_ = false;
    return StartListening(error);
}

bool Listener::StartListening(std::string &error)
{
    if (acceptThread_.joinable())
        return true;
    if (wakeFd_ < 0) {
        error = "the listener was not started";
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(settings_.port);
    if (inet_pton(AF_INET, settings_.address.c_str(), &addr.sin_addr) != 1) {
        error = "'" + settings_.address + "' is not an IPv4 address";
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot create a TCP socket: " + errnoText(errno);
        return false;
    }
    // A restarted server can bind while old connections of its predecessor linger.
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    std::string where = "TCP port " + std::to_string(settings_.port) + " on " + settings_.address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EADDRINUSE)
            error = where + " is already in use (is another server running?)";
        else if (e == EADDRNOTAVAIL)
            error = "'" + settings_.address + "' is not an address of this machine";
        else
            error = "cannot bind " + where + ": " + errnoText(e);
        return false;
    }
    if (::listen(fd, kBacklog) != 0) {
        int e = errno;
        ::close(fd);
        error = e == EADDRINUSE ? where + " is already in use (is another server running?)"
                                : "cannot listen on " + where + ": " + errnoText(e);
        return false;
    }
    listenFd_ = fd;
    stopAccepting_ = false;
    try {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error &e) {
        ::close(listenFd_);
        listenFd_ = -1;
        error = std::string("cannot start the accepting thread: ") + e.what();
        return false;
    }
    return true;
}

void Listener::StopListening()
{
    if (!acceptThread_.joinable())
        return;
    stopAccepting_ = true;
    wake();
    acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
}

void Listener::Stop()
{
    Stop(Deadline::Never());
}

bool Listener::Stop(const Deadline &until)
{
    stopping_ = true;
    StopListening();
    std::vector<std::thread> finished;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (auto &[id, live] : connections_)
            if (live->fd >= 0)
                ::shutdown(live->fd, SHUT_RDWR);
        const auto allDone = [this] {
            return std::all_of(connections_.begin(), connections_.end(),
                               [](const auto &entry) { return entry.second->done.load(); });
        };
        if (until.IsNever())
            ended_.wait(lock, allDone);
        else if (!ended_.wait_until(lock, until.At(), allDone))
            return false;
        // The threads are done with their entries (they mark them under the lock, last).
        reapLocked(finished);
    }
    for (auto &t : finished)
        t.join();
    return true;
}

std::size_t Listener::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const auto &[id, live] : connections_)
        if (!live->done)
            ++count;
    return count;
}

std::vector<std::uint32_t> Listener::ClientIds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto &[id, live] : connections_)
        if (!live->done)
            ids.push_back(id);
    return ids;
}

bool Listener::HangUp(std::uint32_t clientId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(clientId);
    if (it == connections_.end() || it->second->fd < 0)
        return false;
    // The connection's thread sees the end of its stream and closes the socket itself.
    ::shutdown(it->second->fd, SHUT_RDWR);
    return true;
}

void Listener::HangUpAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[id, live] : connections_)
        if (live->fd >= 0)
            ::shutdown(live->fd, SHUT_RDWR);
}

void Listener::wake()
{
    std::uint64_t one = 1;
    if (wakeFd_ >= 0)
        (void)!::write(wakeFd_, &one, sizeof one);
}

void Listener::acceptLoop()
{
    // After a failed accept (no descriptor, no memory) the pending connection stays queued and
    // the socket stays readable: the loop waits, longer each time, instead of spinning.
    int pauseMs = 0;
    while (!stopAccepting_) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        int ready = ::poll(fds, pauseMs > 0 ? 1 : 2, pauseMs > 0 ? pauseMs : kReapIntervalMs);
        if (ready < 0 && errno != EINTR) {
            if (logger_)
                logger_("listener: waiting for connections failed: " + errnoText(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        reap();
        if (stopAccepting_)
            break;
        if (pauseMs > 0 || (fds[1].revents & POLLIN))
            pauseMs = accept() ? 0 : std::clamp(pauseMs * 2, 10, 1000);
    }
}

bool Listener::accept()
{
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            std::string line = "listener: cannot accept a connection: " + errnoText(e);
            if (logger_ && acceptLog_.Allow("accept", std::chrono::steady_clock::now(), line))
                logger_(line);
            return false;
        }
        return true;
    }
    std::string peerText = SocketAddressText(&peer);
    std::string host = HostOf(peerText);

    std::lock_guard<std::mutex> lock(mutex_);
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    timeval sendTimeout{settings_.sendTimeout / 1000, (settings_.sendTimeout % 1000) * 1000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    std::uint32_t clientId = newClientIdLocked();
    for (std::uint32_t pushedOut : slots_.Admit(clientId, host)) {
        auto it = connections_.find(pushedOut);
        if (it != connections_.end() && it->second->fd >= 0)
            ::shutdown(it->second->fd, SHUT_RDWR);
        std::string line =
            "listener: " + host + " waits at too many logins; a waiting connection makes room";
        if (logger_ && preLoginLog_.Allow(host, std::chrono::steady_clock::now(), line))
            logger_(line);
    }
    auto entry = std::make_unique<Live>();
    entry->fd = fd;
    Live &ref = *entry;
    connections_.emplace(clientId, std::move(entry));
    try {
        ref.thread =
            std::thread([this, &ref, clientId, peerText] { serve(ref, clientId, peerText); });
    } catch (const std::system_error &e) {
        ::close(fd);
        connections_.erase(clientId);
        slots_.Remove(clientId);
        if (logger_)
            logger_("listener: no thread for " + peerText + ": " + e.what());
        return false;
    }
    return true;
}

std::uint32_t Listener::newClientIdLocked()
{
    // Identifiers go up and are never 0; one still in use is skipped after a wrap-around.
    for (;;) {
        std::uint32_t id = nextClientId_++;
        if (nextClientId_ == 0)
            nextClientId_ = 1;
        if (id != 0 && connections_.find(id) == connections_.end())
            return id;
    }
}

void Listener::reapLocked(std::vector<std::thread> &finished)
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second->done) {
            if (it->second->thread.joinable())
                finished.push_back(std::move(it->second->thread));
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Listener::reap()
{
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reapLocked(finished);
    }
    for (auto &t : finished)
        t.join();
}

void Listener::serve(Live &live, std::uint32_t clientId, std::string peer)
{
    using Clock = ServerConnection::Clock;
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = live.fd;
    }
    ServerConnection::Keys keys;
    keys.scrambleCode = ScrambleCodeFromTick(randomWord());
    keys.decoyHash = randomWord() & 0x0FFFFFFFu;
    if (keys.decoyHash == 0)
        keys.decoyHash = 1;

    {
        // Replies go out on this thread, work notices on the notices' thread: one at a time.
        std::mutex writing;
        ServerConnection connection(
            clientId, keys, peer, settings_.connection, handler_,
            [fd, &writing](const std::uint8_t *data, std::size_t size) {
                std::lock_guard<std::mutex> lock(writing);
                return sendAll(fd, data, size);
            },
            logger_, Clock::now(), hooks_);
        connection.SetNoticeWriter([fd, &writing](const std::uint8_t *data, std::size_t size) {
            return sendNotice(fd, writing, data, size);
        });
        auto interval = std::chrono::milliseconds(std::max(1, connection.TickInterval()));
        Clock::time_point nextTick = Clock::now() + interval;

        while (connection.IsOpen() && !stopping_) {
            Clock::time_point due = connection.NextDue();
            if (due <= Clock::now()) {
                if (!connection.Due(Clock::now()))
                    break;
                continue;
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::min(nextTick, due) - Clock::now()) +
                        std::chrono::milliseconds(1);
            // The thread sleeps until its client's next bytes, however soon they follow the
            // answer: watching for them without sleeping saves a wake-up only on an idle machine,
            // takes a processor that a busy one needs, and a client that sends a byte at a time
            // would keep it taken.
            pollfd pfd{fd, POLLIN, 0};
            int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
            if (ready < 0 && errno != EINTR) {
                connection.Close();
                break;
            }
            Clock::time_point now = Clock::now();
            if (ready > 0) {
                ssize_t got = ::recv(fd, connection.ReadSpace(), connection.ReadSpaceSize(), 0);
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                    connection.PeerClosed(!stopping_);
                    break;
                }
                if (got > 0 && !connection.CommitRead(static_cast<std::size_t>(got), now))
                    break;
                // A request that crosses in pieces (a 64 KB batch from a client whose socket
                // takes less) gets no answer before its last piece, so the acknowledgement of
                // what was read goes now: kept back for the answer, it would leave only on the
                // delayed-acknowledgement timer, and the client would wait for it to send the
                // rest. The option holds for this acknowledgement only and is set again after
                // every such read.
                if (got > 0 && connection.AwaitsRest())
                    setOption(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
            }
            if (now >= nextTick) {
                if (!connection.Tick(now))
                    break;
                nextTick += interval;
                if (nextTick <= now)
                    nextTick = now + interval;
            }
        }
        // Leaving the scope closes the connection: the handler releases what the client held
        // before the socket goes.
    }

    slots_.Remove(clientId);
    std::lock_guard<std::mutex> lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    live.fd = -1;
    live.done = true;
    ended_.notify_all();
    wake();
}

} // namespace sk2server
