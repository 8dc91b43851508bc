// The sk2server program stops on SIGTERM within a few seconds while sixteen clients each run a
// statement that computes for long within single steps of SQL (a LIKE that tries every place
// of a text of megabytes, an instr whose needle begins inside a character, a printf asked for
// two billion repetitions, a trim by a set of tens of millions of characters), or reads a table
// through a filter of 800 contains tests over records of 60 000 characters; and answers every
// one of those clients before it goes. It stops within its bound, its database sound, even
// while sixteen statements compute where nothing looks at the stop. Killed while statements
// spill to temporary files, it leaves none behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/server_engine.h"
#include "dispatch_test_support.h"
#include "filter_images.h"
#include "server_program.h"
#include "skwireadd.h"
#include "sql_texts.h"
#include "store/integrity.h"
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

// Waits until Server has spent a few seconds of processor time on its clients' work, then sends
// it SIGTERM and expects it to stop within its bound, cleanly.
void StopOnceBusy(quvaro_test::ServerProgram &server)
{
    const auto busySince = ProcessorTime(server.Pid());
    ASSERT_TRUE(WaitFor([&] { return ProcessorTime(server.Pid()) - busySince >= 3s; }, 60s));

    // A few seconds, on a busy machine; the sanitizers stretch it.
    const auto bound = 10s * kSanitizerSlowdown;
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.Exited(bound)) << "still running " << bound.count() << " s after SIGTERM";
    EXPECT_EQ(server.ExitCode(), 0) << server.Err();
}

// Each client heard the reply to its request MsgID, or of the end of its connection. (A request
// refused at once, or ended before the signal, may have been answered before it.)
void ExpectAnsweredOrClosed(std::vector<std::unique_ptr<SocketPort>> &clients, std::uint32_t msgID)
{
    for (auto &port : clients) {
        WireTestClient::Message reply;
        if (port->NextReply(reply, 5s))
            EXPECT_EQ(reply.header.MsgID, msgID);
        else
            EXPECT_TRUE(port->closed);
    }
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
    ASSERT_NO_FATAL_FAILURE(StopOnceBusy(server));
    ExpectAnsweredOrClosed(clients, sknmSQLExecDirect);
}

TEST(SqlShutdown, SigtermEndsTheServerWithinItsBoundWhateverItsStatementsDoAndLosesNothing)
{
    quvaro_test::ServerFolder folder({.aliases = {"Main"}, .users = {{"alice", "secret"}}});
    auto people = PeopleDictionary();
    constexpr int kPeople = 25;
    quvaro_test::ServerProgram server(folder.Path());
    ASSERT_TRUE(server.Start(quvaro_test::ServeArguments(folder, "Busy")));
    ASSERT_TRUE(server.WaitListening()) << server.Err();
    {
        SocketPort port;
        ASSERT_TRUE(port.Connect());
        ASSERT_TRUE(port.Login("alice", "secret"));
        Calls calls(port);
        const std::uint32_t db = calls.SessionAndDatabase();
        ASSERT_EQ(calls.Build(db, "People", *people), 0);
        OpenedTable t;
        ASSERT_EQ(calls.Open(db, "People", t, 1), 0);
        for (int i = 0; i < kPeople; ++i)
            ASSERT_EQ(calls.Insert(t, Person(*people, 0, "p" + std::to_string(i), "x", 1)), 0);
    }
    // Nineteen hundred comparisons, ignoring case, of a text of 200 KB with itself in each of
    // many rows: straight work of SQL's own within a row, over values as long as that work
    // allows within the request's wait.
    std::string straight =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) SELECT ";
    for (int i = 0; i < 1900; ++i)
        straight += (i == 0 ? "" : ", ") + std::string("x = x COLLATE NOCASE");
    straight += " FROM n, (SELECT " + SqlSpacesThen(200000, "b") + " AS x)";
    std::vector<std::unique_ptr<SocketPort>> clients;
    for (int k = 0; k < kClients; ++k) {
        auto port = std::make_unique<SocketPort>();
        ASSERT_TRUE(port->Connect());
        ASSERT_TRUE(port->Login("alice", "secret"));
        Calls calls(*port);
        const std::uint32_t db = calls.SessionAndDatabase();
        ASSERT_TRUE(port->Send(port->wire.Request(
            sknmSQLExecDirect, BodyOf(TskSQLExecDirectRequest{db, 0, 0, straight}), 0)));
        clients.push_back(std::move(port));
    }
    ASSERT_NO_FATAL_FAILURE(StopOnceBusy(server));
    clients.clear();

    // The file is sound, with every record committed before.
    std::string error;
    auto engine = ServerEngine::Create(folder.Root(), error);
    ASSERT_TRUE(engine) << error;
    const OwnerId owner = engine->Connect();
    std::uint32_t id = 0;
    ASSERT_EQ(engine->DatabaseOpenByAlias(owner, "Main", 0, 1, id), kOk);
    IntegrityReport report;
    EXPECT_EQ(CheckDatabaseIntegrity(*engine->FindDatabase(owner, id), report), kOk);
    for (const std::string &p : report.problems)
        ADD_FAILURE() << p;
    EXPECT_EQ(report.rows, kPeople);
}

TEST(SqlShutdown, SigtermEndsTheServerWhileFiltersJudgeLongRecords)
{
    quvaro_test::ServerFolder folder({.aliases = {"Main"}, .users = {{"alice", "secret"}}});
    quvaro_test::ServerProgram server(folder.Path());
    ASSERT_TRUE(server.Start(quvaro_test::ServeArguments(folder, "Busy")));
    ASSERT_TRUE(server.WaitListening()) << server.Err();
    constexpr std::size_t kLength = 60000;
    {
        SocketPort port;
        ASSERT_TRUE(port.Connect());
        ASSERT_TRUE(port.Login("alice", "secret"));
        Calls calls(port);
        const std::uint32_t db = calls.SessionAndDatabase();
        TskDataDictionary texts(65536);
        texts.AddField("Id", "", sktInt32, 0, 0, false, nullptr);
        texts.AddField("Body", "", sktNullString, kLength, 0, false, nullptr);
        ASSERT_EQ(calls.Build(db, "Texts", texts), 0);
        OpenedTable opened;
        ASSERT_EQ(calls.Open(db, "Texts", opened), 0);
        for (std::int32_t id = 1; id <= 3; ++id) {
            Bytes r(texts.RecordLength());
            texts.InitRecord(r.data());
            texts.SetRecordField(0, r.data(), &id);
            Bytes body(kLength, 'a');
            body.push_back(0);
            texts.SetRecordField(1, r.data(), body.data());
            ASSERT_EQ(calls.Insert(opened, r), 0);
        }
    }
    // Eight hundred tests of a needle of 20 000 characters that matches every place of a
    // record but for its last character, with no time-out of the filter's own and none of the
    // request: only the server's stop can end these reads soon.
    const Bytes filter = ManyContains(800, "Body", 2, std::string(kLength / 3 - 1, 'a') + "b");
    std::vector<std::unique_ptr<SocketPort>> clients;
    for (int k = 0; k < kClients; ++k) {
        auto port = std::make_unique<SocketPort>();
        ASSERT_TRUE(port->Connect());
        ASSERT_TRUE(port->Login("alice", "secret"));
        // A client that asked for the server's contains test.
        ASSERT_EQ(port->Call(sknmWireAdditions, EncodeWireAdditions(skwaFilterContains)).error, 0);
        Calls calls(*port);
        const std::uint32_t db = calls.SessionAndDatabase();
        OpenedTable opened;
        ASSERT_EQ(calls.Open(db, "Texts", opened), 0);
        ASSERT_EQ(calls
                      .Raw(sknmCursorSetFilter,
                           BodyOf(TskCursorFilterRequest{opened.cursor, 0, TskByteView(filter)}))
                      .error,
                  0);
        ASSERT_TRUE(port->Send(
            port->wire.Request(sknmRecordGetNext,
                               BodyOf(TskRecordReadRequest{opened.cursor, opened.RecordLength(),
                                                           opened.BookmarkSize(), 0}),
                               0)));
        clients.push_back(std::move(port));
    }
    ASSERT_NO_FATAL_FAILURE(StopOnceBusy(server));
    ExpectAnsweredOrClosed(clients, sknmRecordGetNext);
}

// The descriptors process Pid holds open on files in Folder (named or not).
int FilesOpenIn(pid_t pid, const std::string &folder)
{
    int open = 0;
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &fd : std::filesystem::directory_iterator(fds, error))
        if (std::filesystem::read_symlink(fd.path(), error).string().rfind(folder + "/", 0) == 0)
            ++open;
    return open;
}

TEST(SqlShutdown, AServerKilledWhileStatementsSpillLeavesNoTemporaryFile)
{
    quvaro_test::ServerFolder folder({.aliases = {"Main"}, .users = {{"alice", "secret"}}});
    quvaro_test::ScratchDir temp("quvaro-sql-temp-");
    quvaro_test::ServerProgram server(folder.Path());
    // The server's temporary files go where TMPDIR says.
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string before = tmpdir != nullptr ? tmpdir : "";
    ::setenv("TMPDIR", temp.Path().c_str(), 1);
    const bool started = server.Start(quvaro_test::ServeArguments(folder, "Spill"));
    if (tmpdir != nullptr)
        ::setenv("TMPDIR", before.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_TRUE(started);
    ASSERT_TRUE(server.WaitListening()) << server.Err();
    std::vector<std::unique_ptr<SocketPort>> clients;
    for (int k = 0; k < 2; ++k) {
        auto port = std::make_unique<SocketPort>();
        ASSERT_TRUE(port->Connect());
        ASSERT_TRUE(port->Login("alice", "secret"));
        Calls calls(*port);
        const std::uint32_t db = calls.SessionAndDatabase();
        // A sort of 200 MB, no time-out: it spills for seconds.
        ASSERT_TRUE(port->Send(port->wire.Request(
            sknmSQLExecDirect,
            BodyOf(TskSQLExecDirectRequest{
                db, 0, 0,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                "500000) SELECT count(*) FROM (SELECT printf('%400d', i) AS t FROM n ORDER BY t)"}),
            0)));
        clients.push_back(std::move(port));
    }
    // Its files there have no name: the folder shows none while they are open, nor after.
    ASSERT_TRUE(WaitFor([&] { return FilesOpenIn(server.Pid(), temp.Path()) > 0; }, 60s));
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
    server.Stop(SIGKILL);
    EXPECT_TRUE(server.KilledBy(SIGKILL));
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
}

} // namespace
} // namespace sk2test
