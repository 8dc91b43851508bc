// Feeds arbitrary bytes to the stream cutter in reads of varying sizes, descrambling each block
// as a receiver would, and checks that every delivered block is whole and within the limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "skllprot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the maximum block size, the second the read pattern.
    const std::int32_t maxima[] = {64, 256, skcMaxWinsockMsgSize, skcMaxSUPMsgSize};
    std::int32_t maxSize = maxima[data[0] & 3];
    std::size_t chunkSeed = data[1];
    data += 2;
    size -= 2;

    TskScrambleTable table;
    BuildScrambleTable(static_cast<std::uint32_t>(chunkSeed * 2654435761u), table);
    TskStreamCutter cutter(maxSize);
    std::size_t at = 0;
    std::size_t delivered = 0;
    while (at < size && !cutter.Broken()) {
        std::size_t chunk = 1 + (chunkSeed + at * 31) % 97;
        std::size_t n = chunk < size - at ? chunk : size - at;
        if (n > cutter.FreeCount())
            n = cutter.FreeCount();
        if (n == 0)
            std::abort(); // a full buffer that is not broken would stall the connection
        std::memcpy(cutter.FreeSpace(), data + at, n);
        cutter.Commit(n);
        at += n;
        cutter.Cut([] {},
                   [&](std::uint8_t *block, std::int32_t len) {
                       if (len < skcMsgHeaderSize || len > maxSize)
                           std::abort();
                       if (static_cast<std::int32_t>(LoadLE32(block + skoBlockLen)) != len)
                           std::abort();
                       ScrambleBlock(block, static_cast<std::size_t>(len), table);
                       TskMsgHeader header;
                       if (!DecodeMsgHeader(block, static_cast<std::size_t>(len), header))
                           std::abort();
                       delivered += static_cast<std::size_t>(len);
                       return (header.MsgID & 0xFF) != 0xEE; // some blocks are refused
                   });
    }
    if (delivered > size || cutter.FillCount() > static_cast<std::size_t>(maxSize))
        std::abort();
    return 0;
}
