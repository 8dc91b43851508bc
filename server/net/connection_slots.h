// Who may hold a connection: logged-in clients up to their limit, and connections still at their
// login within a small budget of their own, so that a peer without a password can never take
// the places of those who have one.
//
// A connection that has not logged in waits in the budget. When the budget (all addresses) or
// its address's share is full, a newcomer takes the place of a waiting connection: one of the
// address that holds the most waiting connections (for the address's share, its own), those
// that have not sent their login yet before those that have, the longest waiting first. A peer
// that holds idle connections thus only ever pushes out its own, and a client that logs in at
// once is not pushed out by connections that arrive after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sk2server {

struct SlotLimits {
    std::size_t maxLoggedIn = 256;
    // Connections that have not logged in yet, all addresses together and per address.
    std::size_t maxWaiting = 128;
    std::size_t maxWaitingPerAddress = 32;
};

class ConnectionSlots {
public:
    explicit ConnectionSlots(SlotLimits limits = {}) : limits_(limits) {}

    // A new connection from Host. Returns the waiting connections it replaces: the caller hangs
    // them up (they no longer count).
    std::vector<std::uint32_t> Admit(std::uint32_t id, const std::string &host);
    // The connection has sent its login (it is answered now).
    void Attached(std::uint32_t id);
    // Whether one more client may log in now; asked before a login is answered.
    bool HasRoomForLogin() const;
    // The connection proved its password: it leaves the waiting budget for a logged-in slot.
    // False when every slot is taken (it must then be hung up).
    bool LogIn(std::uint32_t id);
    // The connection ended (or was pushed out).
    void Remove(std::uint32_t id);

    std::size_t LoggedIn() const;
    std::size_t Waiting() const;
    std::size_t WaitingFrom(const std::string &host) const;
    const SlotLimits &Limits() const { return limits_; }

private:
    struct Waiter {
        std::string host;
        std::uint64_t order = 0; // admission order: smaller waited longer
        bool attached = false;
    };

    // The waiting connection to push out among those of Host (all hosts when empty).
    std::map<std::uint32_t, Waiter>::iterator victimLocked(const std::string &host);

    SlotLimits limits_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Waiter> waiting_;
    std::map<std::string, std::size_t> waitingPerHost_;
    std::set<std::uint32_t> loggedIn_;
    std::uint64_t nextOrder_ = 0;
};

} // namespace sk2server
