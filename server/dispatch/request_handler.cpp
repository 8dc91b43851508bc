// The handler that serves no message.
#include "dispatch/request_handler.h"

#include "base/result_codes.h"

namespace sk2server {

Reply UnsupportedRequestHandler::Handle(const ClientInfo &, const IncomingRequest &)
{
    return Reply{kNotSupported, {}, 0};
}

} // namespace sk2server
