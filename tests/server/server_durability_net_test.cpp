// The sk2server program as a child process (in a private network namespace): records a client
// saw committed survive kill -9 of the server, an unfinished transaction does not, and the
// program refuses a bad start with a clear message and a non-zero exit.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "dispatch_test_support.h"
#include "server_program.h"

namespace sk2test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ServerProgramTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder whose users file holds alice with password secret and whose
    // root knows the alias Main; people_ is rebuilt here so the Person records built from it match
    // the People table that each test builds.
    void SetUp() override { people_ = PeopleDictionary(); }

    std::vector<std::string> ServeArgs() const
    {
        return quvaro_test::ServeArguments(folder_, "Durable");
    }

    // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
    // on failure the port is still returned and the test goes on to fail at its first call.
    std::unique_ptr<SocketPort> Client()
    {
        auto port = std::make_unique<SocketPort>();
        EXPECT_TRUE(port->Connect());
        EXPECT_TRUE(port->Login("alice", "secret"));
        return port;
    }

    // folder_ must stay declared before root_ and users_, because members are initialised in
    // declaration order and both read from it.
    quvaro_test::ServerFolder folder_{{.aliases = {"Main"}, .users = {{"alice", "secret"}}}};
    const std::string root_ = folder_.Root();
    const std::string users_ = folder_.UsersFile();
    std::unique_ptr<TskDataDictionary> people_;
};

TEST_F(ServerProgramTest, CommittedRecordsSurviveKillNine)
{
    std::vector<std::string> expected;
    {
        quvaro_test::ServerProgram server(folder_.Path());
        ASSERT_TRUE(server.Start(ServeArgs()));
        ASSERT_TRUE(server.WaitListening()) << server.Err();
        auto port = Client();
        Calls calls(*port);
        std::uint32_t db = calls.SessionAndDatabase();
        ASSERT_EQ(calls.Build(db, "People", *people_), 0);
        OpenedTable t;
        ASSERT_EQ(calls.Open(db, "People", t, 1), 0);
        for (int i = 0; i < 20; ++i) {
            std::string name = "auto" + std::to_string(i);
            ASSERT_EQ(calls.Insert(t, Person(*people_, 0, name, "x", 1)), 0);
            expected.push_back(name);
        }
        // The last record changed, the first deleted.
        ASSERT_EQ(calls.Modify(t, Person(*people_, 20, "changed", "x", 2)), 0);
        // The modified record is the twentieth inserted, so the last expected name is replaced.
        expected.back() = "changed";
        // Going to the beginning and reading once puts the cursor on the first record, which the
        // delete at the cursor then removes; so auto0 leaves expected.
        ASSERT_EQ(calls.Simple(sknmCursorSetToBegin, t.cursor), 0);
        Bytes r;
        ASSERT_EQ(calls.Read(sknmRecordGetNext, t, r), 0);
        ASSERT_EQ(calls.Raw(sknmRecordDelete, BodyOf(TskRecordDeleteRequest{t.cursor, 0})).error,
                  0);
        expected.erase(expected.begin());
        // A committed transaction, then one left open.
        ASSERT_EQ(calls.Transaction(db, true), 0);
        for (const char *name : {"txn1", "txn2", "txn3"}) {
            ASSERT_EQ(calls.Insert(t, Person(*people_, 0, name, "x", 3)), 0);
            expected.push_back(name);
        }
        ASSERT_EQ(calls.Transaction(db, false, true), 0);
        ASSERT_EQ(calls.Transaction(db, true), 0);
        // The second transaction is never ended, so unfinished is kept out of expected and must be
        // gone after the kill.
        ASSERT_EQ(calls.Insert(t, Person(*people_, 0, "unfinished", "x", 4)), 0);

        // Every reply above has arrived: the server is killed outright now.
        server.Signal(SIGKILL);
        ASSERT_TRUE(server.Exited(10s));
        EXPECT_TRUE(server.KilledBy(SIGKILL));
    }

    quvaro_test::ServerProgram again(folder_.Path());
    ASSERT_TRUE(again.Start(ServeArgs()));
    ASSERT_TRUE(again.WaitListening()) << again.Err();
    {
        auto port = Client();
        Calls calls(*port);
        std::uint32_t db = calls.SessionAndDatabase();
        OpenedTable t;
        ASSERT_EQ(calls.Open(db, "People", t, 1), 0);
        // expected holds 22 names here: auto1 to auto18, changed, txn1, txn2 and txn3.
        EXPECT_EQ(calls.Names(t), expected);
        // Numbering goes on after the last committed number.
        ASSERT_EQ(calls.Insert(t, Person(*people_, 0, "later", "x", 5)), 0);
        Bytes r;
        ASSERT_EQ(calls.Read(sknmRecordGet, t, r), 0);
        // Before the kill, 20 plain inserts and 3 committed ones used numbers up to 23, so a new
        // record numbered 23 or less would mean the count restarted from an uncommitted state.
        EXPECT_GT(IdOf(*people_, r), 23u);
    }
    // A clean stop on SIGTERM.
    again.Signal(SIGTERM);
    ASSERT_TRUE(again.Exited(10s));
    EXPECT_EQ(again.ExitCode(), 0) << again.Err();

    // The file is sound and every index agrees with its records.
    std::string error;
    // The engine opens the root directly, which needs the server process to have exited first.
    auto engine = ServerEngine::Create(root_, error);
    ASSERT_TRUE(engine) << error;
    OwnerId owner = engine->Connect();
    std::uint32_t id = 0;
    ASSERT_EQ(engine->DatabaseOpenByAlias(owner, "Main", 0, 1, id), kOk);
    IntegrityReport report;
    EXPECT_EQ(CheckDatabaseIntegrity(*engine->FindDatabase(owner, id), report), kOk);
    for (const std::string &p : report.problems)
        ADD_FAILURE() << p;
    // later was inserted after expected was last changed, so the table holds 22 + 1 = 23 rows.
    EXPECT_EQ(report.rows, static_cast<std::int64_t>(expected.size()) + 1);
}

TEST_F(ServerProgramTest, BadStartsAreRefusedWithAReason)
{
    // A second server on the same root, and anything else on the port, are refused.
    quvaro_test::ServerProgram first(folder_.Path());
    ASSERT_TRUE(first.Start(ServeArgs()));
    ASSERT_TRUE(first.WaitListening()) << first.Err();
    std::string other = folder_.Path() + "/other";
    std::filesystem::create_directory(other);

    struct Case {
        const char *what;
        std::vector<std::string> args;
        int exit;
        const char *says;
    };
    // Argument and configuration errors expect exit code 2 and a taken port expects 1. Same root
    // relies on first still running; the no-login and port cases use the other root so that only
    // their own fault can be the one refused.
    const Case cases[] = {
        {"unknown option", {"--root", root_, "--colour"}, 2, "unknown argument"},
        {"no root", {"--users", users_}, 2, "--root"},
        {"missing root", {"--root", root_ + "/nope", "--users", users_}, 2, "root"},
        {"no-login off loopback",
         {"--root", other, "--no-login", "--listen", "0.0.0.0"},
         2,
         "loopback"},
        {"same root", {"--root", root_, "--users", users_}, 2, "already serves"},
        {"port in use", {"--root", other, "--users", users_}, 1, "in use"},
    };
    // Start only has to launch the process; each case then expects the exit within 20 seconds,
    // with the code and the stderr text both checked.
    for (const Case &c : cases) {
        quvaro_test::ServerProgram p(folder_.Path());
        ASSERT_TRUE(p.Start(c.args)) << c.what;
        ASSERT_TRUE(p.Exited(20s)) << c.what;
        EXPECT_EQ(p.ExitCode(), c.exit) << c.what << ": " << p.Err();
        EXPECT_NE(p.Err().find(c.says), std::string::npos) << c.what << ": " << p.Err();
    }
    // SIGINT, like SIGTERM in the test above, must give a clean stop with exit code 0.
    first.Signal(SIGINT);
    ASSERT_TRUE(first.Exited(10s));
    EXPECT_EQ(first.ExitCode(), 0) << first.Err();
}

TEST_F(ServerProgramTest, HashPasswordPrintsAUsersFileLine)
{
    std::string input = folder_.Path() + "/password";
    std::ofstream(input) << "secret\n";
    quvaro_test::ServerProgram p(folder_.Path());
    // The password comes from the file passed to Start, so the program reads secret from there and
    // not from a terminal.
    ASSERT_TRUE(p.Start({"--hash-password", "carol"}, input));
    ASSERT_TRUE(p.Exited(20s));
    EXPECT_EQ(p.ExitCode(), 0) << p.Err();
    char line[64];
    // The expected line is the name, a colon, and ElfHash of the password as 8 upper-case hex
    // digits padded with zeros.
    std::snprintf(line, sizeof line, "carol:%08X\n", ElfHash(std::string("secret")));
    EXPECT_EQ(p.Out(), line);

    quvaro_test::ServerProgram help(folder_.Path());
    ASSERT_TRUE(help.Start({"--help"}));
    ASSERT_TRUE(help.Exited(20s));
    EXPECT_EQ(help.ExitCode(), 0);
    EXPECT_NE(help.Out().find("--hash-password NAME"), std::string::npos);
    // The help text must not contain the words not listen.
    EXPECT_EQ(help.Out().find("not listen"), std::string::npos);
}

} // namespace
} // namespace sk2test
