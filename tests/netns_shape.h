// The shape of the private network namespace a test program runs in (tests/netns-run): what
// the machine looks like to discovery.
#pragma once

#include <cstdlib>
#include <string>

namespace quvaro_test {

// "loopback", "desktop" or "offline".
inline std::string NetnsShape()
{
    const char *shape = std::getenv("QUVARO_NETNS_SHAPE");
    return shape != nullptr && *shape != '\0' ? shape : "loopback";
}

// The address this machine's broadcasts leave from, which is also the address a server on every
// address answers this machine from: the LAN address on a desktop, else 127.0.0.1.
inline std::string NetnsAddress()
{
    const char *address = std::getenv("QUVARO_NETNS_ADDRESS");
    return address != nullptr && *address != '\0' ? address : "127.0.0.1";
}

inline bool DesktopShape()
{
    return NetnsShape() == "desktop";
}

} // namespace quvaro_test
