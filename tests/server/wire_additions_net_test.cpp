// The request for the wire additions over a real socket (run inside a private network
// namespace): what the server grants, what the requests after it see of the grant, and the test
// switch that answers it as a server built to the protocol alone does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "dispatch_test_support.h"
#include "net/wire_additions.h"

namespace sk2test {
namespace {

constexpr std::uint32_t kShowAdditions = 0x7E02;

// Answers kShowAdditions with the additions the connection was granted (4 bytes).
class AdditionsHandler : public RequestHandler {
public:
    Reply Handle(const ClientInfo &client, const IncomingRequest &request) override
    {
        if (request.msgId != kShowAdditions)
            return Reply{kNotSupported, {}, 0};
        Bytes body(4);
        StoreLE32(body.data(), client.wireAdditions);
        return Reply{0, body, 0};
    }
    void ConnectionClosed(std::uint32_t) override {}
};

TEST(WireAdditionsNet, TheServerGrantsWhatItOffersOfWhatWasAskedForThatConnectionAlone)
{
    AdditionsHandler handler;
    quvaro_test::TestServer server(quvaro_test::TestServerOptions{.handler = &handler});
    const Bytes kUnknown = EncodeWireAdditions(0x80000000u);
    struct Case {
        const char *what;
        std::optional<Bytes> request; // none: the client never asks
        bool refuse;                  // the server's test switch
        TskResult error;
        std::optional<TskWireAdditions> granted; // the reply's body; none: no body
    };
    const Case cases[] = {
        {"everything", EncodeWireAdditions(0xFFFFFFFFu), false, 0, kOfferedWireAdditions},
        {"the bookmark alone", EncodeWireAdditions(skwaRecordBookmark), false, 0,
         skwaRecordBookmark},
        {"an addition the server does not know", kUnknown, false, 0, 0},
        {"a body of another layout", Bytes{1, 0, 0, 0}, false, kRequestMalformed, std::nullopt},
        {"refused by the switch", EncodeWireAdditions(0xFFFFFFFFu), true, kNotSupported,
         std::nullopt},
        {"nothing asked", std::nullopt, false, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.Hooks().refuseWireAdditions = c.refuse;
        SocketPort port;
        ASSERT_TRUE(port.Connect());
        ASSERT_TRUE(port.Login("anyone", ""));
        TskWireAdditions granted = 0;
        if (c.request) {
            const Answer a = port.Call(sknmWireAdditions, *c.request);
            EXPECT_EQ(a.error, c.error);
            if (c.granted) {
                ASSERT_TRUE(DecodeWireAdditions(a.body, granted));
                EXPECT_EQ(granted, *c.granted);
            } else {
                EXPECT_TRUE(a.body.empty());
            }
        }
        // The requests that follow are served with what was granted, and only that.
        const Answer shown = port.Call(kShowAdditions, {});
        ASSERT_EQ(shown.body.size(), 4u);
        EXPECT_EQ(U32At(shown.body, 0), granted);
    }
}

} // namespace
} // namespace sk2test
