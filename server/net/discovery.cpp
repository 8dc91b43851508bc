// The server's answer to discovery.
#include "net/discovery.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "skllprot.h"
#include "winsock/Winsock.h"

namespace sk2server {

namespace {

// Interfaces come and go (a cable, a VPN); the list is read again after this long.
constexpr auto kNetworksMaxAge = std::chrono::seconds(30);
// A request is 4 bytes; anything longer is read only far enough to see that it is longer.
constexpr std::size_t kDatagramBuffer = 64;

bool isLoopback(std::uint32_t address)
{
    return (address >> 24) == 127;
}

// inet_ntop wants network order, so the host-order value is converted back first. The buffer
// starts zeroed, so a failed conversion returns an empty string.
std::string addressText(std::uint32_t hostOrder)
{
    in_addr a{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace

// Each interface's address and mask are converted to host byte order here, so that the masking and
// comparisons in AskerMayConnect work on plain numbers.
std::vector<LocalNetwork> LocalNetworks()
{
    std::vector<LocalNetwork> networks;
    for (const winsock::InterfaceAddress &i : winsock::GetInterfaceList())
        networks.push_back({ntohl(i.address.s_addr), ntohl(i.netmask.s_addr)});
    return networks;
}

bool AskerMayConnect(std::uint32_t asker, std::uint32_t listenAddress,
                     const std::vector<LocalNetwork> &networks)
{
    if (isLoopback(asker))
        return true;
    // A client on this machine asks from whichever of its addresses the broadcast left by
    // (its LAN address on a desktop); it reaches a listener on any address of this machine,
    // loopback included, and the answer comes from that listener's own address.
    for (const LocalNetwork &n : networks)
        if (n.address == asker)
            return true;
    if (isLoopback(listenAddress) || asker == 0 || asker == 0xFFFFFFFFu)
        return false;
    for (const LocalNetwork &n : networks) {
        // A mask of 0 would make every asker match its network, so such entries are skipped along
        // with loopback ones.
        if (isLoopback(n.address) || n.mask == 0)
            continue;
        // A listener on one address only counts the network of that interface; a listener on 0
        // counts every interface's network.
        if (listenAddress != 0 && n.address != listenAddress)
            continue;
        // Neither the network's own number nor its broadcast address is a host.
        std::uint32_t host = asker & ~n.mask;
        if ((asker & n.mask) == (n.address & n.mask) && host != 0 && host != ~n.mask)
            return true;
    }
    return false;
}

void DiscoveryRateLimiter::refill(Bucket &bucket, double burst, double perSecond,
                                  Clock::time_point now)
{
    double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    if (seconds > 0)
        bucket.tokens = std::min(burst, bucket.tokens + seconds * perSecond);
    // The max keeps the stamp from going backwards, so the same interval is never counted twice by
    // a later refill.
    bucket.updated = std::max(bucket.updated, now);
}

// The shared bucket starts full at the first call's time, and each new asker also gets a full
// bucket. A request passes only if both buckets hold at least one token.
bool DiscoveryRateLimiter::Allow(std::uint32_t asker, Clock::time_point now)
{
    if (!totalStarted_) {
        total_ = Bucket{limits_.totalBurst, now};
        totalStarted_ = true;
    }
    refill(total_, limits_.totalBurst, limits_.totalPerSecond, now);

    auto it = askers_.find(asker);
    if (it == askers_.end()) {
        // The eviction scan is linear over the map. An evicted asker comes back later with a full
        // burst.
        if (askers_.size() >= limits_.maxAskers) {
            // Forget the asker idle the longest: it has the fullest bucket anyway.
            auto oldest =
                std::min_element(askers_.begin(), askers_.end(), [](const auto &a, const auto &b) {
                    return a.second.updated < b.second.updated;
                });
            // With maxAskers set to 0 the map can be empty here; nothing is erased and the map
            // then holds one asker at a time.
            if (oldest != askers_.end())
                askers_.erase(oldest);
        }
        it = askers_.emplace(asker, Bucket{limits_.perAskerBurst, now}).first;
    }
    refill(it->second, limits_.perAskerBurst, limits_.perAskerPerSecond, now);

    // Both buckets are checked before either is charged, so a refused request spends no tokens.
    if (it->second.tokens < 1 || total_.tokens < 1)
        return false;
    it->second.tokens -= 1;
    total_.tokens -= 1;
    return true;
}

std::string DiscoveryNetName(const std::string &listenAddress)
{
    in_addr a{};
    if (inet_pton(AF_INET, listenAddress.c_str(), &a) == 1 && a.s_addr != INADDR_ANY)
        return listenAddress;
    for (const LocalNetwork &n : LocalNetworks())
        if (!isLoopback(n.address))
            return addressText(n.address);
    return "127.0.0.1";
}

DiscoveryResponder::DiscoveryResponder(DiscoverySettings settings, Logger logger)
    : settings_(std::move(settings)), logger_(std::move(logger)), limiter_(settings_.limits)
{
}

DiscoveryResponder::~DiscoveryResponder()
{
    Stop();
}

// A second call while the thread runs does nothing. Three descriptors are set up: the request
// socket, the reply socket and the wake event. Any failure closes all three and resets them to -1,
// so Stop and the destructor never close them twice.
bool DiscoveryResponder::Start(std::string &error)
{
    if (thread_.joinable())
        return true;
    in_addr listen{};
    if (inet_pton(AF_INET, settings_.listenAddress.c_str(), &listen) != 1) {
        error = "'" + settings_.listenAddress + "' is not an IPv4 address";
        return false;
    }
    listenAddress_ = ntohl(listen.s_addr);

    // The message reads errno, so fail must follow the failing call directly. The thread case at
    // 191 sets errno itself because std::thread reports by exception.
    auto fail = [&](const std::string &what) {
        error = what + ": " + std::strerror(errno);
        for (int *fd : {&socket_, &replySocket_, &wakeFd_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        return false;
    };
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        return fail("cannot create the discovery socket");
    int one = 1;
    // Several servers on one machine may all answer the broadcast.
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(settings_.requestPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // The request socket binds to every address because broadcasts arrive at a broadcast address,
    // not at the listener's.
    if (::bind(socket_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
        return fail("cannot receive discovery requests on UDP port " +
                    std::to_string(settings_.requestPort));

    replySocket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (replySocket_ < 0)
        return fail("cannot create the discovery reply socket");
    if (listenAddress_ != 0) {
        // Answers come from the address clients must connect to, which is what they note.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(listenAddress_);
        // The port is left at 0, so the kernel picks the reply socket's source port.
        if (::bind(replySocket_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
            return fail("cannot send discovery replies from " + settings_.listenAddress);
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        return fail("cannot create an event");

    // The network list is read before the thread starts. After that, only the thread touches
    // networks_ and networksRead_.
    networks_ = LocalNetworks();
    networksRead_ = std::chrono::steady_clock::now();
    stop_ = false;
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error &e) {
        errno = EAGAIN;
        return fail(std::string("cannot start the discovery thread (") + e.what() + ")");
    }
    return true;
}

// stop_ is set before the event is written, so the loop sees it when poll returns. The descriptors
// are closed only after join, so the thread never polls a closed descriptor.
void DiscoveryResponder::Stop()
{
    if (thread_.joinable()) {
        stop_ = true;
        std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    for (int *fd : {&socket_, &replySocket_, &wakeFd_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void DiscoveryResponder::loop()
{
    while (!stop_) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            if (logger_)
                logger_(std::string("discovery: waiting failed: ") + std::strerror(errno));
            return;
        }
        // The event is never drained; it only ever wakes the loop for Stop, and stop_ then ends
        // it.
        if (stop_ || !(fds[0].revents & POLLIN))
            continue;
        std::uint8_t buffer[kDatagramBuffer];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC gives the datagram's real length, so a longer one is never taken for a
        // request by its first bytes.
        ssize_t size = ::recvfrom(socket_, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr *>(&from), &fromLen);
        // MSG_DONTWAIT keeps recvfrom from blocking where Stop's event could not reach it. With
        // MSG_TRUNC the size may exceed the 64 bytes in the buffer.
        if (size < 0 || fromLen < sizeof from || from.sin_family != AF_INET)
            continue;
        handle(buffer, static_cast<std::size_t>(size), ntohl(from.sin_addr.s_addr));
    }
}

void DiscoveryResponder::handle(const std::uint8_t *data, std::size_t size, std::uint32_t asker)
{
    auto now = std::chrono::steady_clock::now();
    // The format check runs first, before the network refresh and the other checks.
    if (!IsServerNameRequest(data, size)) {
        ++ignored_;
        return;
    }
    if (now - networksRead_ > kNetworksMaxAge) {
        networks_ = LocalNetworks();
        networksRead_ = now;
    }
    // Because of short-circuiting, only askers that pass the reachability check take tokens from
    // the limiter.
    if (!AskerMayConnect(asker, listenAddress_, networks_) || !limiter_.Allow(asker, now)) {
        ++ignored_;
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The reply goes to the asker's address but on the configured reply port, not the request's
    // source port.
    to.sin_port = htons(settings_.replyPort);
    to.sin_addr.s_addr = htonl(asker);
    // Each name is sent as its own datagram, while the limiter counted the request once. Only
    // complete sends are counted.
    for (const std::string &name : settings_.names) {
        std::uint8_t reply[skcServerNameReplySize];
        EncodeServerNameReply(name, settings_.netName, reply);
        if (::sendto(replySocket_, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to) == static_cast<ssize_t>(sizeof reply))
            ++repliesSent_;
    }
}

} // namespace sk2server
