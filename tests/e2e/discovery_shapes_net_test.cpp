// Discovery as each shape of machine sees it (tests/netns-run runs this program on loopback, on a
// desktop whose default route is a LAN interface, and offline): the real client's broadcast
// against real sk2server listeners on loopback, on every address and, on a desktop, on the LAN
// address beside one on loopback. Every server listed is one the client logs in to at the
// address it was listed with.
#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "netns_shape.h"
#include "skdb.h"

namespace {

using namespace e2e;
using quvaro_test::DesktopShape;
using quvaro_test::NetnsAddress;

// What "TCP/IP" lists: a comms engine that is open but not logged in asks the network.
std::vector<std::string> Discover()
{
    TskComponentPtr<TskCommsEngine> engine(new TskCommsEngine(nullptr));
    engine->SetCommsEngineName("Discovery");
    engine->SetProtocol(ptTCPIP);
    engine->Open();
    std::vector<std::string> names;
    engine->GetServerNames(&names);
    return names;
}

struct Listener {
    std::string name;
    std::string address;
};

struct ShapeCase {
    const char *what;
    std::vector<Listener> listeners;
    std::vector<std::string> listed;
    bool desktopOnly = false;
};

void PrintTo(const ShapeCase &c, std::ostream *os)
{
    *os << c.what;
}

class DiscoveryShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(DiscoveryShapes, ListsEveryServerThisMachineCanReachAtAnAddressItLogsInAt)
{
    const ShapeCase &c = GetParam();
    if (c.desktopOnly && !DesktopShape())
        GTEST_SKIP() << "needs a LAN address";
    std::vector<std::unique_ptr<ServerRoot>> roots;
    std::vector<std::unique_ptr<TestServer>> servers;
    for (const Listener &l : c.listeners) {
        roots.push_back(std::make_unique<ServerRoot>());
        servers.push_back(std::make_unique<TestServer>(
            *roots.back(), quvaro_test::TestServerOptions{
                               .name = l.name, .listenAddress = l.address, .discovery = true}));
    }
    const std::vector<std::string> listed = Discover();
    EXPECT_EQ(listed, c.listed);
    for (const std::string &entry : listed) {
        ClientSide client(entry);
        TskClientID id = 0;
        EXPECT_EQ(client.Login(id), 0) << entry;
        EXPECT_NE(id, 0u) << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, DiscoveryShapes,
    ::testing::Values(
        ShapeCase{"loopback", {{"LOOP", "127.0.0.1"}}, {"LOOP@127.0.0.1"}},
        // A server on every address answers from the address the asker's broadcast left by.
        ShapeCase{"every address", {{"ALL", "0.0.0.0"}}, {"ALL@" + NetnsAddress()}},
        ShapeCase{"loopback and LAN",
                  {{"LOOP", "127.0.0.1"}, {"LAN", "192.0.2.10"}},
                  {"LAN@192.0.2.10", "LOOP@127.0.0.1"},
                  true}),
    [](const ::testing::TestParamInfo<ShapeCase> &info) {
        std::string name;
        for (const char *p = info.param.what; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                name += *p;
        return name;
    });

TEST(DiscoveryShapes, NothingListeningListsNothingWithoutAnError)
{
    EXPECT_TRUE(Discover().empty());
}

} // namespace
