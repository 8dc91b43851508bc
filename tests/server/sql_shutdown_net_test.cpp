// The sk2server program stops on SIGTERM within a few seconds while sixteen clients each run a
// statement that computes for long within single steps of SQL (a LIKE that tries every place
// of a text of megabytes, an instr whose needle begins inside a character, a printf asked for
// two billion repetitions, a trim by a set of tens of millions of characters), and answers
// every one of those clients before it goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch_test_support.h"
#include "server_program.h"
#include "sql_texts.h"
#include "wait_for.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;
using quvaro_test::WaitFor;

constexpr int kClients = 16;
// The statements the clients run, in turn.
const std::string kLongWork[] = {
    // '%', then 998 spaces and a 'c' that never comes: every one of the eight million places of
    // the text is tried against a thousand characters.
    "SELECT " + SqlSpacesThen(8000000, "b") + " LIKE '%' || printf('%998s', 'c') || '%'",
    // 200 000 two-byte characters, and a needle of 100 000 that begins with the second byte of
    // one: it matches at every other byte, never at a character's start.
    "WITH t(x) AS (SELECT replace(printf('%200000s', ''), ' ', char(233))) "
    "SELECT instr(x, CAST(substr(CAST(x AS BLOB), 2, 200001) AS TEXT)) FROM t",
    "SELECT length(printf('%.*c', 2147483647, 'x'))",
    "SELECT length(trim('abc', replace(printf('%30s', ''), ' ', "
    "replace(printf('%1000000s', ''), ' ', char(233)))))",
};

// The processor time (user and system) process Pid has used so far, from /proc.
std::chrono::milliseconds ProcessorTime(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which ends with the last ')': state is field 3,
    // user time 14 and system time 15, in clock ticks.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long user = 0, system = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            user = std::stoll(field);
        if (n == 15)
            system = std::stoll(field);
    }
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(SqlShutdown, SigtermEndsTheServerWhileStatementsComputeWithinOneStep)
{
    quvaro_test::ServerFolder folder({.aliases = {"Main"}, .users = {{"alice", "secret"}}});
    quvaro_test::ServerProgram server(folder.Path());
    ASSERT_TRUE(server.Start(quvaro_test::ServeArguments(folder, "Busy")));
    ASSERT_TRUE(server.WaitListening()) << server.Err();
    std::vector<std::unique_ptr<SocketPort>> clients;
    for (int k = 0; k < kClients; ++k) {
        auto port = std::make_unique<SocketPort>();
        ASSERT_TRUE(port->Connect());
        ASSERT_TRUE(port->Login("alice", "secret"));
        Calls calls(*port);
        const std::uint32_t db = calls.SessionAndDatabase();
        // No time-out of the statement's own, and the longest a client may give a request: only
        // the server's stop can end these soon.
        ASSERT_TRUE(port->Send(port->wire.Request(
            sknmSQLExecDirect,
            BodyOf(TskSQLExecDirectRequest{db, 0, 0, kLongWork[k % std::size(kLongWork)]}), 0)));
        clients.push_back(std::move(port));
    }
    // The statements run when the server has spent a few seconds of processor time on them.
    const auto busySince = ProcessorTime(server.Pid());
    ASSERT_TRUE(WaitFor([&] { return ProcessorTime(server.Pid()) - busySince >= 3s; }, 60s));

    // A few seconds, on a busy machine; the sanitizers stretch it.
    const auto bound = 10s * kSanitizerSlowdown;
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.Exited(bound)) << "still running " << bound.count() << " s after SIGTERM";
    EXPECT_EQ(server.ExitCode(), 0) << server.Err();
    // Each client heard of its statement, or of the end of its connection.
    for (auto &port : clients) {
        WireTestClient::Message reply;
        if (port->NextReply(reply, 5s)) {
            EXPECT_EQ(reply.header.MsgID, sknmSQLExecDirect);
            // (A statement that was refused at once, or ended before the signal, may have been
            // answered before it.)
        } else {
            EXPECT_TRUE(port->closed);
        }
    }
}

} // namespace
} // namespace sk2test
