// Windows Sockets over BSD sockets: the handle table, errno to Windows Sockets error numbers,
// the socket calls, name look-ups and the asynchronous notifications, which are raised from
// the epoll wait of the thread that owns the notified window.
#include "winsock/Winsock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "win/MessageQueue.h"
#include "win/Window.h"

namespace winsock {

namespace {

// Per thread, so one thread's failure does not overwrite the error another thread is about to read
// with WSAGetLastError.
thread_local int tlsLastError = 0;

// One entry per SOCKET. id, fd and type are fixed before the entry enters the table; mutex guards
// every flag and the notification state below, which the socket calls and Evaluate on the owner
// thread both change.
struct SocketEntry {
    SOCKET id = INVALID_SOCKET;
    int fd = -1;
    int type = 0;

    std::mutex mutex;
    bool closed = false;
    bool nonBlocking = false;
    bool listening = false;
    bool connecting = false;
    bool connected = false;
    bool sendShutDown = false;

    // Notifications (WSAAsyncSelect).
    HWND window = 0;
    UINT message = 0;
    long events = 0;
    std::weak_ptr<msgq::ThreadMessageQueue> queue;
    std::uint64_t watchId = 0;
    std::uint32_t armed = 0; // the epoll events registered now
    bool readEnabled = true;
    bool writeEnabled = true;
    bool readMissed = false;    // an edge came while FD_READ was pending
    bool readElsewhere = false; // recv was called on a thread other than the window's owner
    bool writeMissed = false;   // an edge came while FD_WRITE was not re-enabled
    bool acceptEnabled = true;
    bool peerClosed = false; // the peer ended its side or the connection failed
    bool eof = false;        // and every byte it sent has been read
    bool closePosted = false;
};

struct SocketTable {
    std::mutex mutex;
    std::unordered_map<SOCKET, std::shared_ptr<SocketEntry>> sockets;
    // Handles go 0x100, 0x104, 0x108…; nextId only grows, so a closed handle is not handed out
    // again while it lasts.
    SOCKET nextId = 0x100;
};

SocketTable &Table()
{
    // Allocated once and never deleted, so the table stays usable during process exit.
    static SocketTable *table = new SocketTable;
    return *table;
}

// Returns SOCKET_ERROR so that callers can end with return Fail(code).
int Fail(int error)
{
    tlsLastError = error;
    return SOCKET_ERROR;
}

int FailErrno()
{
    return Fail(ErrorFromErrno(errno));
}

std::shared_ptr<SocketEntry> Find(SOCKET s)
{
    SocketTable &table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.sockets.find(s);
    if (it == table.sockets.end()) {
        // Find sets the error itself, so callers only return SOCKET_ERROR or INVALID_SOCKET on
        // null.
        tlsLastError = WSAENOTSOCK;
        return nullptr;
    }
    return it->second;
}

SOCKET Register(int fd, int type, bool nonBlocking)
{
    auto entry = std::make_shared<SocketEntry>();
    entry->fd = fd;
    entry->type = type;
    entry->nonBlocking = nonBlocking;
    SocketTable &table = Table();
    std::lock_guard lock(table.mutex);
    const SOCKET id = table.nextId;
    table.nextId += 4;
    entry->id = id;
    table.sockets.emplace(id, std::move(entry));
    return id;
}

bool SetNonBlocking(int fd, bool on)
{
    // Read, change and write back the file status flags so that only O_NONBLOCK changes.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    return fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

int PendingError(int fd)
{
    int error = 0;
    socklen_t len = sizeof error;
    // Reading SO_ERROR also clears the pending error. If getsockopt itself fails, its errno is
    // returned in place of the socket's error.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        return errno;
    }
    return error;
}

// A connected stream socket is watched edge-triggered with a fixed set of events: the hot path
// (a notification, its re-enabling call) then needs no epoll_ctl at all. Every other socket is
// watched level-triggered for exactly the notifications that are enabled.
bool EdgeTriggered(const SocketEntry &e)
{
    return e.type == SOCK_STREAM && e.connected && !e.listening && !e.connecting;
}

// The epoll events a socket waits for.
std::uint32_t InterestLocked(const SocketEntry &e)
{
    // A closed socket or one without notifications is disarmed (0).
    if (e.closed || e.events == 0) {
        return 0;
    }
    std::uint32_t interest = 0;
    if (e.listening) {
        // A listener waits only for incoming connections, and only while FD_ACCEPT is wanted and
        // not yet pending.
        if ((e.events & FD_ACCEPT) != 0 && e.acceptEnabled) {
            interest |= EPOLLIN;
        }
        return interest;
    }
    // Datagram sockets stay level-triggered and drop each event while its notification is pending.
    if (e.type == SOCK_DGRAM) {
        if ((e.events & FD_READ) != 0 && e.readEnabled) {
            interest |= EPOLLIN;
        }
        if ((e.events & FD_WRITE) != 0 && e.writeEnabled) {
            interest |= EPOLLOUT;
        }
        return interest;
    }
    if (e.connecting) {
        // A pending connect waits only for writability; epoll also reports errors and hang-ups,
        // which end a failed attempt.
        return EPOLLOUT;
    }
    if (!e.connected) {
        return 0; // an idle socket reports itself hung up; nothing to wait for yet
    }
    // After eof nothing more can be read, so EPOLLIN and EPOLLRDHUP are dropped; before it they
    // serve both FD_READ and FD_CLOSE.
    if (!e.eof && (e.events & (FD_READ | FD_CLOSE)) != 0) {
        interest |= EPOLLIN | EPOLLRDHUP;
    }
    if ((e.events & FD_WRITE) != 0) {
        interest |= EPOLLOUT;
    }
    // EPOLLET is added only when something is wanted, so 0 always means disarmed.
    return interest == 0 ? 0 : interest | EPOLLET;
}

// Registers what the socket waits for. A level-triggered socket may keep, lazily, the events of
// a notification just posted: its re-enabling call usually comes before the next wait, and a
// wake-up that finds nothing to post removes them. Force re-registers, which makes epoll look at
// the socket's state afresh.
void UpdateInterestLocked(SocketEntry &e, bool lazy = false, bool force = false)
{
    if (e.watchId == 0) {
        return;
    }
    const std::uint32_t strict = InterestLocked(e);
    // Lazy keeps events only when both the new and the old registration are level-triggered.
    // Example: FD_READ is posted and readEnabled turns false, so strict loses EPOLLIN; armed still
    // has it, so wanted equals armed and no epoll_ctl is made. If recv re-enables before the next
    // wait, nothing changes at all.
    const bool keep = lazy && strict != 0 && (strict & EPOLLET) == 0 && (e.armed & EPOLLET) == 0;
    const std::uint32_t wanted = keep ? e.armed | strict : strict;
    if (wanted == e.armed && !force) {
        return;
    }
    if (auto queue = e.queue.lock()) {
        // Forcing first disarms, then re-arms, so epoll checks readiness afresh even when wanted
        // equals armed.
        if (force && e.armed != 0) {
            queue->ModifyWatch(e.watchId, 0);
        }
        queue->ModifyWatch(e.watchId, wanted);
        // armed changes only when the queue is still alive to register with.
        e.armed = wanted;
    }
}

using Notification = std::pair<long, int>; // event, error number

// FD_READ when bytes wait (or an end that is not known yet might hide some); FD_CLOSE once the
// peer has ended and its last bytes are read, unless nobody reads them through notifications.
void ReadOrCloseLocked(SocketEntry &e, int available, std::vector<Notification> &due)
{
    // With bytes waiting, FD_READ is posted if enabled; if it is already pending, readMissed tells
    // ReenableRead to count the bytes again later.
    if (available > 0) {
        if ((e.events & FD_READ) != 0) {
            if (e.readEnabled) {
                due.emplace_back(FD_READ, 0);
                e.readEnabled = false;
            } else {
                e.readMissed = true;
            }
        }
    } else if (e.peerClosed) {
        e.eof = true;
    }
    // FD_CLOSE comes once per entry (closePosted). It comes at eof, or as soon as the peer ends
    // when FD_READ is not asked for, because then no handler drains the last bytes.
    const bool closeNow = e.eof || (e.peerClosed && (e.events & FD_READ) == 0);
    if (closeNow && (e.events & FD_CLOSE) != 0 && !e.closePosted) {
        // The socket's pending error goes with FD_CLOSE: 0 for an orderly end, for example
        // WSAECONNRESET after a reset.
        due.emplace_back(FD_CLOSE, ErrorFromErrno(PendingError(e.fd)));
        e.closePosted = true;
    }
}

int Available(int fd)
{
    int available = 0;
    // A failed ioctl counts as no bytes.
    return ioctl(fd, FIONREAD, &available) == 0 ? available : 0;
}

void PostAll(const SocketEntry &e, HWND window, UINT message, const std::vector<Notification> &due)
{
    for (const auto &[event, error] : due) {
        // wParam is the socket handle; lParam packs the event with its error.
        PostMessage(window, message, static_cast<WPARAM>(e.id), WSAMAKESELECTREPLY(event, error));
    }
}

// Runs on the owner thread of the notified window: turns the socket's state into the
// notifications that are due, each kind once until its re-enabling call.
void Evaluate(SocketEntry &e, std::uint32_t revents)
{
    // Notifications are collected under e.mutex and posted only after it is released.
    std::vector<Notification> due;
    HWND window = 0;
    UINT message = 0;
    {
        std::lock_guard lock(e.mutex);
        if (e.closed || e.events == 0) {
            return;
        }
        window = e.window;
        message = e.message;
        const bool hangUp = (revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        // Each branch posts a notification only if it is wanted and enabled, then disables it
        // until its re-enabling call (accept, recv, send), so a notification of one kind is not
        // queued twice.
        if (e.listening) {
            if ((revents & EPOLLIN) != 0 && (e.events & FD_ACCEPT) != 0 && e.acceptEnabled) {
                due.emplace_back(FD_ACCEPT, 0);
                e.acceptEnabled = false;
            }
        } else if (e.type == SOCK_DGRAM) {
            if ((revents & EPOLLERR) != 0) {
                PendingError(e.fd); // clears an error a datagram socket would report forever
            }
            if ((revents & EPOLLIN) != 0 && (e.events & FD_READ) != 0 && e.readEnabled) {
                due.emplace_back(FD_READ, 0);
                e.readEnabled = false;
            }
            if ((revents & EPOLLOUT) != 0 && (e.events & FD_WRITE) != 0 && e.writeEnabled) {
                due.emplace_back(FD_WRITE, 0);
                e.writeEnabled = false;
            }
        } else if (e.connecting) {
            // epoll reports errors and hang-ups even when only EPOLLOUT is registered, so each
            // ends the connect attempt.
            if ((revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
                const int error = PendingError(e.fd);
                e.connecting = false;
                // SO_ERROR decides the result: 0 makes the socket connected; ECONNREFUSED, for
                // example, reaches FD_CONNECT as WSAECONNREFUSED and leaves it unconnected.
                e.connected = error == 0;
                if ((e.events & FD_CONNECT) != 0) {
                    due.emplace_back(FD_CONNECT, ErrorFromErrno(error));
                }
                // The new registration reports what is ready at once: FD_WRITE among it.
                e.readEnabled = e.writeEnabled = true;
            }
        } else if (e.connected) {
            if ((revents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                if (hangUp) {
                    e.peerClosed = true;
                }
                // epoll drops an edge whose bytes a recv took before the wait returned, so on
                // the owner thread an edge means bytes. A recv on another thread may take them
                // between the wait and here, and an FD_READ with nothing behind it would never
                // be re-enabled by a handler that then leaves the socket alone: count then, and
                // for an ending connection, to tell its last bytes from its end.
                const bool count = e.peerClosed || e.readElsewhere;
                // Without a count, 1 stands for "bytes are there", which is what an edge on the
                // owner thread means.
                ReadOrCloseLocked(e, count ? Available(e.fd) : 1, due);
            }
            if ((revents & EPOLLOUT) != 0 && (e.events & FD_WRITE) != 0) {
                if (e.writeEnabled) {
                    due.emplace_back(FD_WRITE, 0);
                    e.writeEnabled = false;
                } else {
                    // The edge is used up while FD_WRITE is pending; ReenableWriteAfter polls for
                    // it later.
                    e.writeMissed = true;
                }
            }
        }
        // Lazy only when something was posted. A finished connect moves the interest from EPOLLOUT
        // to the edge-triggered set, which never takes the lazy path, so it is registered at once.
        UpdateInterestLocked(e, !due.empty());
    }
    PostAll(e, window, message, due);
}

// Registers the notifications of Entry with Window's owner thread (Entry locked).
int SelectLocked(const std::shared_ptr<SocketEntry> &entry, HWND window, UINT message, long events)
{
    SocketEntry &e = *entry;
    // The queue the socket is watched by now, if any.
    auto oldQueue = e.queue.lock();
    // Events 0 cancels notifications: the watch is removed and the entry forgets window, message
    // and queue.
    if (events == 0) {
        if (oldQueue && e.watchId != 0) {
            oldQueue->RemoveWatch(e.watchId);
        }
        e.watchId = 0;
        e.armed = 0;
        e.queue.reset();
        e.window = 0;
        e.message = 0;
        e.events = 0;
        return 0;
    }
    // Only a window of this process whose owner queue still exists can be notified; its owner
    // thread runs Evaluate.
    auto queue = msgwin::IsLocalHandle(window) ? msgwin::OwnerQueue(window) : nullptr;
    if (!queue) {
        return Fail(WSAEINVAL);
    }
    // Notifications need a non-blocking socket; ioctlsocket refuses to switch it back while events
    // are set.
    if (!SetNonBlocking(e.fd, true)) {
        return FailErrno();
    }
    e.nonBlocking = true;
    // Moving to another thread's window drops the watch from the old queue; a new one is added on
    // the new queue below.
    if (oldQueue != queue) {
        if (oldQueue && e.watchId != 0) {
            oldQueue->RemoveWatch(e.watchId);
        }
        e.watchId = 0;
        e.armed = 0;
    }
    e.window = window;
    e.message = message;
    e.events = events;
    e.queue = queue;
    // Every select re-enables each notification and forgets missed edges and reads from other
    // threads.
    e.readEnabled = e.writeEnabled = e.acceptEnabled = true;
    e.readMissed = e.writeMissed = e.readElsewhere = false;
    // A stream socket connected outside connect and accept is found with getpeername, so it is
    // watched as connected.
    if (e.type == SOCK_STREAM && !e.listening && !e.connecting && !e.connected) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        e.connected = ::getpeername(e.fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
    }
    if (e.watchId == 0) {
        std::weak_ptr<SocketEntry> weak = entry;
        // The callback holds only a weak pointer, so it neither keeps the entry alive nor touches
        // it once the entry is gone.
        e.watchId = queue->AddWatch(e.fd, 0, [weak](std::uint32_t revents) {
            if (auto locked = weak.lock()) {
                Evaluate(*locked, revents);
            }
        });
        // AddWatch returns 0 when it fails.
        if (e.watchId == 0) {
            return Fail(WSAENOBUFS);
        }
    }
    // Registered afresh, epoll reports what is ready now (for instance FD_WRITE at once).
    UpdateInterestLocked(e, false, true);
    return 0;
}

// After recv/recvfrom. An edge-triggered socket reports no second edge for bytes that were
// already there: when some may remain (the buffer was filled, an edge came while FD_READ was
// pending, or the peer has ended) the count decides whether FD_READ (or FD_CLOSE) is due now.
void ReenableRead(SocketEntry &e, bool filled)
{
    std::vector<Notification> due;
    HWND window = 0;
    UINT message = 0;
    {
        std::lock_guard lock(e.mutex);
        if (e.events == 0 || e.closed) {
            return;
        }
        // Once recv is seen on a thread other than the owner, readElsewhere stays set until the
        // next select.
        if (!e.readElsewhere) {
            const auto queue = e.queue.lock();
            e.readElsewhere = queue && queue->Owner() != std::this_thread::get_id();
        }
        // Level-triggered: re-enabling is enough, because epoll itself reports bytes that remain;
        // the lazy update usually finds the events still armed.
        if (!EdgeTriggered(e)) {
            if (!e.readEnabled) {
                e.readEnabled = true;
                UpdateInterestLocked(e, true);
            }
            return;
        }
        // Counting is needed only when FD_READ was pending and bytes may remain. Example: a
        // handler reads 512 bytes into a 512-byte buffer, so filled is true and Available decides
        // whether FD_READ is posted again at once.
        const bool check = !e.readEnabled && (e.readMissed || filled || e.peerClosed);
        e.readEnabled = true;
        if (!check) {
            return;
        }
        e.readMissed = false;
        ReadOrCloseLocked(e, Available(e.fd), due);
        window = e.window;
        message = e.message;
        // After eof the update removes EPOLLIN and EPOLLRDHUP.
        UpdateInterestLocked(e);
    }
    PostAll(e, window, message, due);
}

// After a send that would block: FD_WRITE comes when the socket takes data again.
void ReenableWriteAfter(SocketEntry &e, int error)
{
    // Only a send that would block re-enables FD_WRITE; a successful or failed send leaves it as
    // it is.
    if (error != WSAEWOULDBLOCK) {
        return;
    }
    std::vector<Notification> due;
    HWND window = 0;
    UINT message = 0;
    {
        std::lock_guard lock(e.mutex);
        if (e.events == 0 || e.closed) {
            return;
        }
        e.writeEnabled = true;
        if (!EdgeTriggered(e)) {
            UpdateInterestLocked(e, true);
            return;
        }
        // An edge that came before this call may already have been used up.
        if (e.writeMissed) {
            e.writeMissed = false;
            // A zero-timeout poll checks whether the socket takes data now, standing in for the
            // edge that was used up.
            pollfd p{e.fd, POLLOUT, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 && (e.events & FD_WRITE) != 0) {
                due.emplace_back(FD_WRITE, 0);
                e.writeEnabled = false;
            }
        }
        window = e.window;
        message = e.message;
    }
    PostAll(e, window, message, due);
}

int SendError(SocketEntry &e, int error)
{
    // A send after our own shutdown reads as WSAESHUTDOWN; otherwise the peer's end reads as
    // WSAECONNRESET.
    if (error == EPIPE) {
        std::lock_guard lock(e.mutex);
        return e.sendShutDown ? WSAESHUTDOWN : WSAECONNRESET;
    }
    return ErrorFromErrno(error);
}

int LookupError(int code)
{
    // getaddrinfo codes to Windows Sockets look-up errors; any code not listed becomes
    // WSANO_RECOVERY.
    switch (code) {
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        return ErrorFromErrno(errno);
    default:
        return WSANO_RECOVERY;
    }
}

// The buffers a returned hostent points into: one set per thread, refilled by that thread's next
// gethostbyname.
struct HostStorage {
    hostent host{};
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char *> addressList;
    char *noAliases[1] = {nullptr};
};

thread_local HostStorage tlsHost;
thread_local char tlsNtoa[16];

} // namespace

int ErrorFromErrno(int error)
{
    // Any errno not listed becomes WSAEINVAL; 0 stays 0, so a pending error of 0 means success.
    switch (error) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EAGAIN:
    case EINPROGRESS: // a non-blocking connect under way reads as "would block"
        return WSAEWOULDBLOCK;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    // Plain EPIPE means the peer is gone; send calls first check for their own shutdown in
    // SendError.
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EUSERS:
        return WSAEUSERS;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    default:
        return WSAEINVAL;
    }
}

namespace {
std::mutex startupMutex;
int startupCount = 0;
} // namespace

int WSAStartup(std::uint16_t versionRequested, WSADATA *data)
{
    // The low byte is the major version and the high byte the minor: 0x0202 is 2.2, 0x0101 is 1.1
    // (accepted) and 0x0001 is 1.0 (refused).
    const int major = versionRequested & 0xFF;
    const int minor = (versionRequested >> 8) & 0xFF;
    if (major < 1 || (major == 1 && minor < 1)) {
        return WSAVERNOTSUPPORTED;
    }
    if (data != nullptr) {
        *data = WSADATA{};
        // A request for 2.x or later gets 2.2; a 1.x request gets back exactly what it asked for.
        data->wVersion = major >= 2 ? 0x0202 : versionRequested;
        data->wHighVersion = 0x0202;
        std::snprintf(data->szDescription, sizeof data->szDescription, "BSD sockets");
        std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    }
    std::lock_guard lock(startupMutex);
    // Counted so that each WSACleanup must match an earlier startup.
    ++startupCount;
    return 0;
}

int WSACleanup()
{
    std::lock_guard lock(startupMutex);
    if (startupCount == 0) {
        // A cleanup without a matching startup fails and leaves the count at 0.
        return Fail(WSANOTINITIALISED);
    }
    --startupCount;
    return 0;
}

int WSAGetLastError()
{
    return tlsLastError;
}

void WSASetLastError(int error)
{
    tlsLastError = error;
}

SOCKET socket(int af, int type, int protocol)
{
    if (af != AF_INET) {
        Fail(WSAEAFNOSUPPORT); // IPX/SPX among them: the family does not exist here
        return INVALID_SOCKET;
    }
    // Only stream and datagram sockets are supported.
    if (type != SOCK_STREAM && type != SOCK_DGRAM) {
        Fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    // A new socket starts blocking, as on Windows.
    return Register(fd, type, false);
}

int bind(SOCKET s, const sockaddr *name, int nameLen)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || nameLen < 0) {
        return Fail(WSAEFAULT);
    }
    if (e->type == SOCK_STREAM) {
        // Windows lets a new listener take a port that closed connections still hold.
        const int on = 1;
        ::setsockopt(e->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(e->fd, name, static_cast<socklen_t>(nameLen)) != 0) {
        return FailErrno();
    }
    return 0;
}

int connect(SOCKET s, const sockaddr *name, int nameLen)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || nameLen < 0) {
        return Fail(WSAEFAULT);
    }
    const int rc = ::connect(e->fd, name, static_cast<socklen_t>(nameLen));
    // errno is taken at once, before locking and UpdateInterestLocked can change it.
    const int error = rc == 0 ? 0 : errno;
    HWND notifyWindow = 0;
    UINT notifyMessage = 0;
    {
        std::lock_guard lock(e->mutex);
        // A non-blocking connect under way: the watch switches to EPOLLOUT, and Evaluate posts
        // FD_CONNECT when it finishes.
        if (error == EINPROGRESS) {
            e->connecting = true;
            e->connected = false;
            e->peerClosed = e->eof = false;
            UpdateInterestLocked(*e);
        } else if (rc == 0 && e->type == SOCK_STREAM) {
            e->connecting = false;
            e->connected = true;
            e->writeEnabled = true;
            if ((e->events & FD_CONNECT) != 0) {
                notifyWindow = e->window;
                notifyMessage = e->message;
            }
            UpdateInterestLocked(*e);
        }
    }
    if (notifyWindow != 0) {
        PostMessage(notifyWindow, notifyMessage, static_cast<WPARAM>(s),
                    WSAMAKESELECTREPLY(FD_CONNECT, 0));
    }
    // EINPROGRESS returns as WSAEWOULDBLOCK.
    return rc == 0 ? 0 : Fail(ErrorFromErrno(error));
}

int listen(SOCKET s, int backlog)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (e->type != SOCK_STREAM) {
        return Fail(WSAEOPNOTSUPP);
    }
    if (::listen(e->fd, backlog) != 0) {
        return FailErrno();
    }
    std::lock_guard lock(e->mutex);
    // Marked listening only after listen succeeds; the watch then waits for EPOLLIN if FD_ACCEPT
    // is wanted.
    e->listening = true;
    UpdateInterestLocked(*e);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr *addr, int *addrLen)
{
    auto e = Find(s);
    if (!e) {
        return INVALID_SOCKET;
    }
    socklen_t len = addrLen != nullptr ? static_cast<socklen_t>(*addrLen) : 0;
    bool nonBlocking = false;
    {
        std::lock_guard lock(e->mutex);
        // The accepted socket is blocking or non-blocking like the listener.
        nonBlocking = e->nonBlocking;
    }
    const int fd = accept4(e->fd, addr, addr != nullptr ? &len : nullptr,
                           SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    const int error = fd < 0 ? errno : 0;
    HWND window = 0;
    UINT message = 0;
    long events = 0;
    {
        std::lock_guard lock(e->mutex);
        // Each accept call, even a failing one, re-enables FD_ACCEPT, so the next pending
        // connection is reported again.
        if (e->events != 0 && !e->acceptEnabled) {
            e->acceptEnabled = true;
            UpdateInterestLocked(*e, true);
        }
        window = e->window;
        message = e->message;
        events = e->events;
    }
    if (fd < 0) {
        Fail(ErrorFromErrno(error));
        return INVALID_SOCKET;
    }
    if (addrLen != nullptr) {
        *addrLen = static_cast<int>(len);
    }
    const SOCKET id = Register(fd, SOCK_STREAM, nonBlocking);
    auto accepted = Find(id);
    std::lock_guard lock(accepted->mutex);
    accepted->connected = true;
    // The accepted socket starts with the listener's notification settings.
    if (events != 0) {
        // The listener's window, message and events are copied; SelectLocked also makes the new
        // socket non-blocking and watched.
        SelectLocked(accepted, window, message, events);
    }
    return id;
}

int send(SOCKET s, const char *buf, int len, int flags)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return Fail(WSAEFAULT);
    }
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(e->fd, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL);
    if (n < 0) {
        const int error = SendError(*e, errno);
        ReenableWriteAfter(*e, error);
        return Fail(error);
    }
    return static_cast<int>(n);
}

int sendto(SOCKET s, const char *buf, int len, int flags, const sockaddr *to, int toLen)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (len < 0 || (buf == nullptr && len > 0) || toLen < 0) {
        return Fail(WSAEFAULT);
    }
    const ssize_t n = ::sendto(e->fd, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL, to,
                               static_cast<socklen_t>(toLen));
    if (n < 0) {
        const int error = SendError(*e, errno);
        ReenableWriteAfter(*e, error);
        return Fail(error);
    }
    return static_cast<int>(n);
}

int WSASend(SOCKET s, const WSABUF *buffers, std::uint32_t count, std::uint32_t *bytesSent,
            int flags)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    // More buffers than IOV_MAX could not be passed to sendmsg.
    if ((buffers == nullptr && count > 0) || count > IOV_MAX) {
        return Fail(WSAEFAULT);
    }
    std::vector<iovec> iov(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        iov[i].iov_base = buffers[i].buf;
        iov[i].iov_len = buffers[i].len;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    const ssize_t n = ::sendmsg(e->fd, &msg, flags | MSG_NOSIGNAL);
    if (n < 0) {
        const int error = SendError(*e, errno);
        ReenableWriteAfter(*e, error);
        return Fail(error);
    }
    if (bytesSent != nullptr) {
        *bytesSent = static_cast<std::uint32_t>(n);
    }
    // WSASend returns 0 and reports the byte count only through bytesSent.
    return 0;
}

int recv(SOCKET s, char *buf, int len, int flags)
{
    return recvfrom(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char *buf, int len, int flags, sockaddr *from, int *fromLen)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (len < 0 || (buf == nullptr && len > 0) || (from != nullptr && fromLen == nullptr)) {
        return Fail(WSAEFAULT);
    }
    socklen_t addrLen = fromLen != nullptr ? static_cast<socklen_t>(*fromLen) : 0;
    // A datagram is read whole or not at all: MSG_TRUNC reports its real length.
    const int extra = e->type == SOCK_DGRAM ? MSG_TRUNC : 0;
    const ssize_t n = ::recvfrom(e->fd, buf, static_cast<std::size_t>(len), flags | extra, from,
                                 from != nullptr ? &addrLen : nullptr);
    // errno is saved before ReenableRead, whose calls can change it.
    const int error = n < 0 ? errno : 0;
    // filled means the buffer was used up: for a stream, asking 100 and getting 100; for a
    // datagram of 150 bytes into 100, MSG_TRUNC gives n = 150.
    ReenableRead(*e, n > 0 && n >= len);
    if (n < 0) {
        return Fail(ErrorFromErrno(error));
    }
    if (fromLen != nullptr && from != nullptr) {
        *fromLen = static_cast<int>(addrLen);
    }
    // The buffer holds the first len bytes of the datagram; the rest is lost, and WSAEMSGSIZE is
    // returned.
    if (e->type == SOCK_DGRAM && n > len) {
        return Fail(WSAEMSGSIZE);
    }
    return static_cast<int>(n);
}

int closesocket(SOCKET s)
{
    std::shared_ptr<SocketEntry> e;
    {
        SocketTable &table = Table();
        std::lock_guard lock(table.mutex);
        auto it = table.sockets.find(s);
        if (it == table.sockets.end()) {
            return Fail(WSAENOTSOCK);
        }
        // Removed from the table first, so later Find calls fail with WSAENOTSOCK; closed is set
        // under the entry's mutex, so Evaluate and the re-enabling calls then return at once.
        e = std::move(it->second);
        table.sockets.erase(it);
    }
    std::lock_guard lock(e->mutex);
    e->closed = true;
    if (auto queue = e->queue.lock(); queue && e->watchId != 0) {
        queue->RemoveWatch(e->watchId);
    }
    e->watchId = 0;
    if (::close(e->fd) != 0) {
        return FailErrno();
    }
    return 0;
}

int shutdown(SOCKET s, int how)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    int sysHow = SHUT_RDWR;
    // SD_RECEIVE, SD_SEND and SD_BOTH map to the matching shutdown mode; any other value fails.
    if (how == SD_RECEIVE) {
        sysHow = SHUT_RD;
    } else if (how == SD_SEND) {
        sysHow = SHUT_WR;
    } else if (how != SD_BOTH) {
        return Fail(WSAEINVAL);
    }
    if (::shutdown(e->fd, sysHow) != 0) {
        return FailErrno();
    }
    // SD_SEND and SD_BOTH end our sending side; SendError then reports WSAESHUTDOWN for a later
    // send.
    if (how != SD_RECEIVE) {
        std::lock_guard lock(e->mutex);
        e->sendShutDown = true;
    }
    return 0;
}

int setsockopt(SOCKET s, int level, int optName, const char *optVal, int optLen)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (optLen < 0 || (optVal == nullptr && optLen > 0)) {
        return Fail(WSAEFAULT);
    }
    // Level, option name and value pass to the system unchanged.
    if (::setsockopt(e->fd, level, optName, optVal, static_cast<socklen_t>(optLen)) != 0) {
        return FailErrno();
    }
    return 0;
}

int getsockopt(SOCKET s, int level, int optName, char *optVal, int *optLen)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (optVal == nullptr || optLen == nullptr || *optLen < 0) {
        return Fail(WSAEFAULT);
    }
    socklen_t len = static_cast<socklen_t>(*optLen);
    if (::getsockopt(e->fd, level, optName, optVal, &len) != 0) {
        return FailErrno();
    }
    *optLen = static_cast<int>(len);
    // SO_ERROR is converted in place to a Windows Sockets error number, so callers compare it with
    // WSAE codes.
    if (level == SOL_SOCKET && optName == SO_ERROR && len >= sizeof(int)) {
        int error = 0;
        std::memcpy(&error, optVal, sizeof error);
        error = ErrorFromErrno(error);
        std::memcpy(optVal, &error, sizeof error);
    }
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, std::uint32_t *argp)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (argp == nullptr) {
        return Fail(WSAEFAULT);
    }
    if (cmd == static_cast<long>(FIONBIO)) {
        std::lock_guard lock(e->mutex);
        // A socket with notifications stays non-blocking.
        if (*argp == 0 && e->events != 0) {
            return Fail(WSAEINVAL);
        }
        if (!SetNonBlocking(e->fd, *argp != 0)) {
            return FailErrno();
        }
        e->nonBlocking = *argp != 0;
        return 0;
    }
    if (cmd == static_cast<long>(FIONREAD)) {
        int available = 0;
        if (::ioctl(e->fd, FIONREAD, &available) != 0) {
            return FailErrno();
        }
        *argp = available > 0 ? static_cast<std::uint32_t>(available) : 0;
        return 0;
    }
    // Only FIONBIO and FIONREAD are handled; any other command fails with WSAEINVAL.
    return Fail(WSAEINVAL);
}

int getpeername(SOCKET s, sockaddr *name, int *nameLen)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || nameLen == nullptr || *nameLen < 0) {
        return Fail(WSAEFAULT);
    }
    socklen_t len = static_cast<socklen_t>(*nameLen);
    if (::getpeername(e->fd, name, &len) != 0) {
        return FailErrno();
    }
    *nameLen = static_cast<int>(len);
    return 0;
}

int getsockname(SOCKET s, sockaddr *name, int *nameLen)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || nameLen == nullptr || *nameLen < 0) {
        return Fail(WSAEFAULT);
    }
    socklen_t len = static_cast<socklen_t>(*nameLen);
    if (::getsockname(e->fd, name, &len) != 0) {
        return FailErrno();
    }
    *nameLen = static_cast<int>(len);
    return 0;
}

int gethostname(char *name, int nameLen)
{
    if (name == nullptr || nameLen <= 0) {
        return Fail(WSAEFAULT);
    }
    if (::gethostname(name, static_cast<std::size_t>(nameLen)) != 0) {
        // A name longer than the buffer reads as WSAEFAULT.
        return Fail(errno == ENAMETOOLONG ? WSAEFAULT : ErrorFromErrno(errno));
    }
    // gethostname may fill the buffer without a terminator; the last byte is forced to 0.
    name[nameLen - 1] = 0;
    return 0;
}

hostent *gethostbyname(const char *name)
{
    char local[256];
    // A null or empty name looks up this host's own name.
    if (name == nullptr || *name == 0) {
        if (gethostname(local, sizeof local) != 0) {
            return nullptr;
        }
        name = local;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0) {
        tlsLastError = LookupError(rc);
        return nullptr;
    }
    HostStorage &h = tlsHost;
    // The canonical name of the first result is used, or else the name asked for.
    h.name = list->ai_canonname != nullptr ? list->ai_canonname : name;
    h.addresses.clear();
    // Only IPv4 results are kept, each address once, in the order returned.
    for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) {
            continue;
        }
        const in_addr address = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr;
        bool known = false;
        for (const in_addr &a : h.addresses) {
            known = known || a.s_addr == address.s_addr;
        }
        if (!known) {
            h.addresses.push_back(address);
        }
    }
    freeaddrinfo(list);
    if (h.addresses.empty()) {
        tlsLastError = WSANO_DATA;
        return nullptr;
    }
    h.addressList.clear();
    for (in_addr &a : h.addresses) {
        // addressList points into addresses, so both are rebuilt together and stay valid until
        // this thread's next call.
        h.addressList.push_back(reinterpret_cast<char *>(&a));
    }
    // The address list ends with a null pointer, as hostent readers expect; the alias list is an
    // empty null-terminated list.
    h.addressList.push_back(nullptr);
    h.host.h_name = h.name.data();
    h.host.h_aliases = h.noAliases;
    h.host.h_addrtype = AF_INET;
    h.host.h_length = sizeof(in_addr);
    h.host.h_addr_list = h.addressList.data();
    return &h.host;
}

std::uint32_t inet_addr(const char *text)
{
    if (text == nullptr) {
        return INADDR_NONE;
    }
    return ::inet_addr(text);
}

char *inet_ntoa(in_addr address)
{
    const auto *b = reinterpret_cast<const unsigned char *>(&address.s_addr);
    std::snprintf(tlsNtoa, sizeof tlsNtoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return tlsNtoa;
}

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events)
{
    auto e = Find(s);
    if (!e) {
        return SOCKET_ERROR;
    }
    // The entry stays locked through SelectLocked, which requires it.
    std::lock_guard lock(e->mutex);
    return SelectLocked(e, window, message, events);
}

int WSAEnumProtocols(const int *protocols, WSAPROTOCOL_INFO *buffer, std::uint32_t *bufferLength)
{
    if (bufferLength == nullptr) {
        return Fail(WSAEFAULT);
    }
    struct Candidate {
        int type;
        int protocol;
        const char *name;
        std::uint32_t messageSize;
    };
    // Only the families that exist here are probed: IPX/SPX is never installed.
    const Candidate candidates[] = {
        {SOCK_STREAM, IPPROTO_TCP, "TCP/IP", 0},
        {SOCK_DGRAM, IPPROTO_UDP, "UDP/IP", 65467},
    };
    std::vector<WSAPROTOCOL_INFO> found;
    for (const Candidate &c : candidates) {
        if (protocols != nullptr) {
            bool wanted = false;
            // The protocols list ends at 0; null means every candidate.
            for (const int *p = protocols; *p != 0; ++p) {
                wanted = wanted || *p == c.protocol;
            }
            if (!wanted) {
                continue;
            }
        }
        // A protocol is listed only if a socket of it can be created now; the probe socket is
        // closed at once.
        const int fd = ::socket(AF_INET, c.type | SOCK_CLOEXEC, c.protocol);
        if (fd < 0) {
            continue;
        }
        ::close(fd);
        WSAPROTOCOL_INFO info;
        info.iAddressFamily = AF_INET;
        info.iMaxSockAddr = sizeof(sockaddr_in);
        info.iMinSockAddr = sizeof(sockaddr_in);
        info.iSocketType = c.type;
        info.iProtocol = c.protocol;
        info.dwMessageSize = c.messageSize;
        std::snprintf(info.szProtocol, sizeof info.szProtocol, "%s", c.name);
        found.push_back(info);
    }
    const auto needed = static_cast<std::uint32_t>(found.size() * sizeof(WSAPROTOCOL_INFO));
    // With no buffer or too small a length, the needed byte count is returned through bufferLength
    // with WSAENOBUFS, so the caller can allocate and call again.
    if (buffer == nullptr || *bufferLength < needed) {
        *bufferLength = needed;
        return Fail(WSAENOBUFS);
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        buffer[i] = found[i];
    }
    // On success the number of entries written is returned.
    return static_cast<int>(found.size());
}

std::vector<InterfaceAddress> GetInterfaceList()
{
    std::vector<InterfaceAddress> found;
    ifaddrs *list = nullptr;
    // If the list cannot be read, the result is empty.
    if (getifaddrs(&list) != 0) {
        return found;
    }
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // Only IPv4 interfaces that are up are listed.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            (i->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        InterfaceAddress entry;
        entry.address = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
        if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
            entry.netmask = reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr;
        }
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (entry.loopback) {
            // Loopback has no broadcast flag, yet its network's last address reaches every
            // socket on it.
            entry.broadcast.s_addr = entry.address.s_addr | ~entry.netmask.s_addr;
        } else if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
                   i->ifa_broadaddr->sa_family == AF_INET) {
            entry.broadcast = reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr)->sin_addr;
        }
        found.push_back(entry);
    }
    freeifaddrs(list);
    return found;
}

std::vector<in_addr> GetInterfaceAddresses()
{
    std::vector<in_addr> others;
    std::vector<in_addr> loopback;
    for (const InterfaceAddress &entry : GetInterfaceList()) {
        (entry.loopback ? loopback : others).push_back(entry.address);
    }
    // Loopback addresses are moved to the end, after every other interface's address.
    others.insert(others.end(), loopback.begin(), loopback.end());
    return others;
}

} // namespace winsock
