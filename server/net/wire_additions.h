// The server's answer to a client's request for the wire additions (skwireadd.h): which of them
// sk2server offers, and the connection's set of those it granted.
#pragma once

#include <span>

#include "dispatch/request_handler.h"
#include "skwireadd.h"

namespace sk2server {

// What sk2server can do beyond the protocol, each for a connection that asked for it.
inline constexpr TskWireAdditions kOfferedWireAdditions =
    skwaRecordBookmark | skwaCountSlices | skwaFilterContains | skwaWorkNotices;

// The reply to a request for the additions (body Body) from Client, whose additions become
// those granted: the offered ones among those asked for. A body that does not decode grants
// nothing and is answered as malformed. With Refuse (a test's switch) the request is answered
// as by a server that does not know the message, "Capability not supported.", and nothing is
// granted.
Reply AnswerWireAdditions(ClientInfo &client, std::span<const std::uint8_t> body, bool refuse);

} // namespace sk2server
