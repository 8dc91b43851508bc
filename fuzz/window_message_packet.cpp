// Feeds arbitrary bytes to the decoder of the packets other processes send to our windows; what
// it accepts must encode back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "win/Ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ipc::Packet packet;
    if (!ipc::DecodePacket(data, size, packet))
        return 0;
    std::vector<std::uint8_t> again = ipc::EncodePacket(packet);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data))
        std::abort();
    return 0;
}
