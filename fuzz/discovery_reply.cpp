// Feeds arbitrary datagrams to the discovery decoders (reply, request, entry) and checks that an
// accepted reply yields names within their limits and free of '@' and control characters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "skllprot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    (void)IsServerNameRequest(data, size);
    TskServerNameReply reply;
    if (DecodeServerNameReply(data, size, reply)) {
        if (size != 68 || reply.ServerName.size() > 31 || reply.NetName.size() > 31)
            std::abort();
        if (!IsValidDiscoveryName(reply.ServerName) || !IsValidDiscoveryName(reply.NetName))
            std::abort();
        // Round trip: what was accepted encodes to a reply that decodes the same.
        std::uint8_t again[68];
        EncodeServerNameReply(reply.ServerName, reply.NetName, again);
        TskServerNameReply second;
        if (!DecodeServerNameReply(again, sizeof again, second) ||
            second.ServerName != reply.ServerName || second.NetName != reply.NetName)
            std::abort();
    }
    std::string entry;
    if (DiscoveryEntryFromReply(data, size, "127.0.0.1", entry)) {
        std::string name, address;
        SplitNetName(entry, name, address);
        if (address != "127.0.0.1")
            std::abort(); // the entry must lead back to the sender, never elsewhere
        if (entry.size() > 63)
            std::abort();
    }
    return 0;
}
