// The sk2server command line: every refusal with its message, and what the accepted forms mean.
#include "server_fixture.h"

#include <fstream>

#include "server_options.h"

using namespace sk2test;

namespace {

// Each case hands one argument list to ParseServerOptions and expects a refusal whose text
// contains the case's message; the joined arguments are printed with any failure so the offending
// case can be found.
TEST(ServerOptionsTest, RefusalsSayWhatIsWrong)
{
    // The users file exists but is empty, so the "exclude each other" case is refused for
    // combining --no-login with --users rather than for an unreadable file.
    ScratchDir dir;
    const std::string users = dir.Path() + "/users";
    std::ofstream(users) << "";
    struct Case {
        std::vector<std::string> args;
        // Matched with find, so only a substring of the full error has to appear.
        const char *message; // a part of the error
    };
    // The range cases include a 20-digit number, a negative value and a trailing unit ("30m",
    // "1G"); each must get the same range message as an in-range typo would, not a parse crash or
    // a different error. Passing the scratch folder itself as --users must also count as
    // unreadable.
    const Case cases[] = {
        {{}, "--root DIR is required"},
        {{"--no-login"}, "--root DIR is required"},
        {{"--root"}, "--root needs a value"},
        {{"--root", ""}, "--root needs a value"},
        {{"--root", "r", "--root", "s", "--no-login"}, "--root given twice"},
        {{"--root", "r", "--bogus"}, "unknown argument '--bogus'"},
        {{"--root", "r"}, "give --users FILE, or --no-login"},
        {{"--root", "r", "--users", dir.Path() + "/missing"}, "--users: cannot read"},
        {{"--root", "r", "--users", dir.Path()}, "--users: cannot read"},
        {{"--root", "r", "--no-login", "--users", users}, "exclude each other"},
        {{"--root", "r", "--no-login", "--listen", "0.0.0.0"}, "only while listening on loopback"},
        {{"--root", "r", "--no-login", "--listen", "10.1.2.3"}, "only while listening on loopback"},
        {{"--root", "r", "--no-login", "--listen", "localhost"}, "is not an IPv4 address"},
        {{"--root", "r", "--no-login", "--listen", "127.0.0.1:99"}, "is not an IPv4 address"},
        {{"--root", "r", "--no-login", "--name", std::string(32, 'n')}, "1 to 31 characters"},
        {{"--create-demo", "d", "--root", "r"}, "--create-demo takes no other option"},
        {{"--root", "r", "--no-login", "--transaction-age"}, "--transaction-age needs a value"},
        {{"--root", "r", "--no-login", "--transaction-age", "0"}, "1 to 1440 minutes"},
        {{"--root", "r", "--no-login", "--transaction-age", "1441"}, "1 to 1440 minutes"},
        {{"--root", "r", "--no-login", "--transaction-age", "-5"}, "1 to 1440 minutes"},
        {{"--root", "r", "--no-login", "--transaction-age", "30m"}, "1 to 1440 minutes"},
        {{"--root", "r", "--no-login", "--transaction-age", "99999999999999999999"},
         "1 to 1440 minutes"},
        {{"--root", "r", "--no-login", "--sql-temp", "0"}, "--sql-temp: give 1 to 1048576 MiB"},
        {{"--root", "r", "--no-login", "--sql-temp-total", "1048577"},
         "--sql-temp-total: give 1 to 1048576 MiB"},
        {{"--root", "r", "--no-login", "--sql-temp", "1G"}, "--sql-temp: give 1 to"},
    };
    // A fresh ServerOptions per case keeps fields set by one case from carrying into the next.
    for (const Case &c : cases) {
        ServerOptions opt;
        auto error = ParseServerOptions(c.args, opt);
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        // An empty optional means the parser accepted the arguments; ASSERT stops the test at the
        // first wrongly accepted case.
        ASSERT_TRUE(error.has_value()) << joined;
        EXPECT_NE(error->find(c.message), std::string::npos) << joined << "-> " << *error;
    }
}

// Success is an empty optional, so ASSERT_FALSE on the result means the arguments were accepted.
TEST(ServerOptionsTest, AcceptedFormsAndTheirMeaning)
{
    ScratchDir dir;
    const std::string users = dir.Path() + "/users";
    std::ofstream(users) << "";
    ServerOptions opt;
    ASSERT_FALSE(ParseServerOptions({"--root", "r", "--no-login"}, opt));
    EXPECT_EQ(opt.listen, "127.0.0.1");
    EXPECT_TRUE(opt.noLogin);
    EXPECT_FALSE(opt.name.empty()); // the host name
    EXPECT_LE(opt.name.size(), 31u);
    EXPECT_FALSE(opt.transactionAgeMinutes); // the server's own default
    EXPECT_FALSE(opt.noAdditions);

    ServerOptions wide;
    ASSERT_FALSE(ParseServerOptions({"--listen", "0.0.0.0", "--users", users, "--name",
                                     "Sales server", "--root", "r", "--transaction-age", "90",
                                     "--sql-temp", "200", "--sql-temp-total", "1048576",
                                     "--no-additions"},
                                    wide));
    EXPECT_EQ(wide.root, "r");
    EXPECT_EQ(wide.listen, "0.0.0.0");
    EXPECT_EQ(wide.users, users);
    EXPECT_EQ(wide.name, "Sales server");
    EXPECT_FALSE(wide.noLogin);
    EXPECT_EQ(wide.transactionAgeMinutes, 90);
    EXPECT_EQ(wide.sqlTempMiB, 200u);
    EXPECT_EQ(wide.sqlTempTotalMiB, 1048576u);
    EXPECT_TRUE(wide.noAdditions);

    ServerOptions loop;
    EXPECT_FALSE(ParseServerOptions({"--root", "r", "--no-login", "--listen", "127.8.9.10"}, loop));
    ServerOptions demo;
    // --create-demo on its own needs neither --root nor a login choice.
    ASSERT_FALSE(ParseServerOptions({"--create-demo", "d"}, demo));
    EXPECT_EQ(demo.demoDir, "d");
    ServerOptions help;
    ASSERT_FALSE(ParseServerOptions({"--root", "r", "--help"}, help)); // nothing else checked
    EXPECT_TRUE(help.help);
}

} // namespace
