// The wire additions' request and reply bodies.
#include "skwireadd.h"

#include "io/ByteReader.h"
#include "io/LittleEndian.h"

// Each body holds exactly one word: version 1 (skcWireAdditionsVersion), word count 1, then the
// 32-bit set. For skwaRecordBookmark | skwaWorkNotices (9) it is the 8 bytes 01 00 01 00 09 00 00
// 00.
std::vector<std::uint8_t> EncodeWireAdditions(TskWireAdditions additions)
{
    std::vector<std::uint8_t> body;
    AppendLE(body, skcWireAdditionsVersion, 2);
    AppendLE(body, 1, 2);
    AppendLE(body, additions, 4);
    return body;
}

bool DecodeWireAdditions(std::span<const std::uint8_t> body, TskWireAdditions &additions)
{
    // Cleared first, so a body that fails to decode leaves no bits set.
    additions = 0;
    TskByteReader reader(body);
    const std::uint16_t version = reader.U16();
    const std::uint16_t words = reader.U16();
    if (!reader.Ok() || version < 1 || words < 1 || words > skcWireAdditionsMaxWords ||
        reader.Remaining() != words * 4u)
        return false;
    // Only the first word is kept: further words (up to 8) are checked for length, but their bits
    // are dropped.
    additions = reader.U32();
    return true;
}

TskWireAdditions GrantedWireAdditions(TskWireAdditions asked, std::int32_t errorCode,
                                      std::span<const std::uint8_t> body)
{
    TskWireAdditions granted = 0;
    // One granted bit outside Asked rejects the whole reply, not just that bit: asked 0011 and
    // granted 0101 gives 0.
    if (errorCode != 0 || !DecodeWireAdditions(body, granted) || (granted & ~asked) != 0)
        return 0;
    return granted;
}
