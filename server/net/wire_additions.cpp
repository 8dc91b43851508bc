// The server's answer to a request for the wire additions.
#include "net/wire_additions.h"

#include "base/result_codes.h"

namespace sk2server {

Reply AnswerWireAdditions(ClientInfo &client, std::span<const std::uint8_t> body, bool refuse)
{
    client.wireAdditions = 0;
    if (refuse)
        return Reply{kNotSupported, {}, 0};
    TskWireAdditions asked = 0;
    if (!DecodeWireAdditions(body, asked))
        return Reply{kRequestMalformed, {}, 0};
    client.wireAdditions = asked & kOfferedWireAdditions;
    return Reply{0, EncodeWireAdditions(client.wireAdditions), 0};
}

} // namespace sk2server
