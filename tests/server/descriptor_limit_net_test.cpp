// The sk2server program under `ulimit -n 256` (in a private network namespace): twenty clients
// each open the same database thirty-two times and start transactions on it. The server shares
// its file handles between them, refuses transactions beyond its share with "Too many
// transactions in progress.", never runs out of descriptors, and a client that comes last still
// logs in and reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch_test_support.h"
#include "server_program.h"

namespace sk2test {
namespace {

constexpr int kClients = 20;
constexpr int kOpensEach = 32;

class DescriptorLimitTest : public ::testing::Test {
protected:
    void SetUp() override { people_ = PeopleDictionary(); }

    std::unique_ptr<SocketPort> Client()
    {
        auto port = std::make_unique<SocketPort>();
        EXPECT_TRUE(port->Connect());
        EXPECT_TRUE(port->Login("alice", "secret"));
        return port;
    }

    quvaro_test::ServerFolder folder_{{.aliases = {"Main"}, .users = {{"alice", "secret"}}}};
    std::unique_ptr<TskDataDictionary> people_;
};

TEST_F(DescriptorLimitTest, ClientsShareFileHandlesWithinTheLimit)
{
    quvaro_test::ServerProgram server(folder_.Path());
    ASSERT_TRUE(server.Start(quvaro_test::ServeArguments(folder_, "Tight"), "/dev/null", 256));
    ASSERT_TRUE(server.WaitListening()) << server.Err();
    {
        auto setup = Client();
        Calls calls(*setup);
        std::uint32_t db = calls.SessionAndDatabase();
        ASSERT_EQ(calls.Build(db, "People", *people_), 0);
        OpenedTable people;
        ASSERT_EQ(calls.Open(db, "People", people), 0);
        ASSERT_EQ(calls.Insert(people, Person(*people_, 0, "First", "Here", 40)), 0);
    }

    std::vector<std::unique_ptr<SocketPort>> clients;
    int started = 0, refused = 0;
    for (int k = 0; k < kClients; ++k) {
        SCOPED_TRACE("client " + std::to_string(k));
        clients.push_back(Client());
        Calls calls(*clients.back());
        std::uint32_t session = calls.SessionAdd();
        ASSERT_EQ(calls.Raw(sknmSessionSetCurrent, BodyOf(TskSessionRequest{session})).error, 0);
        std::vector<std::uint32_t> dbs;
        for (int i = 0; i < kOpensEach; ++i) {
            std::uint32_t db = 0;
            ASSERT_EQ(calls.OpenDatabase("Main", db, 0), 0) << "open " << i;
            dbs.push_back(db);
        }
        // Transactions keep their handles: beyond the server's share they are refused plainly.
        for (int i = 0; i < 2; ++i) {
            TskResult rc = calls.Transaction(dbs[static_cast<std::size_t>(i)], true);
            if (rc == 0)
                ++started;
            else if (rc == 9492)
                ++refused;
            else
                ADD_FAILURE() << "transaction start answered " << rc;
        }
    }
    EXPECT_GT(started, 0);
    EXPECT_GT(refused, 0);

    // A client that comes last still gets in and reads.
    auto last = Client();
    Calls calls(*last);
    std::uint32_t db = calls.SessionAndDatabase();
    OpenedTable people;
    ASSERT_EQ(calls.Open(db, "People", people), 0);
    Bytes record;
    ASSERT_EQ(calls.Read(sknmRecordGetNext, people, record), 0);
    EXPECT_EQ(NameOf(*people_, record), "First");

    clients.clear();
    last.reset();
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.Exited(std::chrono::seconds(20)));
    std::string log = server.Err();
    EXPECT_EQ(server.ExitCode(), 0) << log; // a sanitizer's report makes it fail as well
    EXPECT_EQ(log.find("cannot accept"), std::string::npos) << log;
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
    EXPECT_NE(log.find("may open 256 descriptors"), std::string::npos) << log;
}

} // namespace
} // namespace sk2test
