// The client configuration: which protocol and server a configuration file yields, the defaults
// when it says nothing usable, one case rule for protocol names, and reads that never write.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "skclcfg.h"
#include "skerry_units.h"
#include "skunits.h"

namespace {

namespace fs = std::filesystem;

// The section header for the machine-wide client configuration key; the tests write their values
// below it.
const char *const kSection =
    "[HKEY_LOCAL_MACHINE\\Software\\Larkspur\\Skerry\\2.0\\Client Configuration]\n";

// Points the configuration at a file of its own for one test.
class ClientConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep each test's directory separate, and removing it first
        // drops leftovers from an earlier run.
        dir_ = fs::temp_directory_path() /
               ("client-config-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "client.conf";
        ::setenv("QUVARO_CLIENT_CONFIG", path_.c_str(), 1);
    }
    // The variable is unset before the files go, so no later test reads a path that no longer
    // exists.
    void TearDown() override
    {
        ::unsetenv("QUVARO_CLIENT_CONFIG");
        fs::remove_all(dir_);
    }
    void Write(const std::string &text)
    {
        // Opening without append truncates, so every Write replaces the whole file.
        std::ofstream out(path_, std::ios::binary);
        out << text;
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(ClientConfigTest, KeyIsTheClientRootFollowedByClientConfiguration)
{
    EXPECT_EQ(ClientConfigKey(), "\\Software\\Larkspur\\Skerry\\2.0\\Client Configuration");
}

// Matching ignores letter case, and a match keeps the value exactly as written as Name. No match
// gives the single-user protocol under its canonical name.
TEST_F(ClientConfigTest, ProtocolValueGivesItsProtocolAndKeepsTheNameAsWritten)
{
    struct Case {
        const char *value;
        TskProtocolType protocol;
        const char *name;
    };
    const Case cases[] = {
        {"TCP/IP", ptTCPIP, "TCP/IP"},
        {"tcp/ip", ptTCPIP, "tcp/ip"},
        {"IPX/SPX", ptIPXSPX, "IPX/SPX"},
        {"ipx/Spx", ptIPXSPX, "ipx/Spx"},
        {"Single User", ptSingleUser, "Single User"},
        {"SINGLE USER", ptSingleUser, "SINGLE USER"},
        // Anything else is the single-user protocol under its own name.
        {"NetBEUI", ptSingleUser, "Single User"},
        {"TCP/IP ", ptSingleUser, "Single User"}, // quoted, so the blank stays and no match
        {"", ptSingleUser, "Single User"},
    };
    for (const Case &c : cases) {
        // The file is rewritten for each case, so no case sees an earlier one's value.
        Write(std::string(kSection) + "Protocol=\"" + c.value + "\"\n");
        TskClientProtocol read = ReadClientProtocol();
        EXPECT_EQ(read.Protocol, c.protocol) << c.value;
        EXPECT_EQ(read.Name, c.name) << c.value;
    }
}

// Only values under the machine-wide client configuration key count, and anything absent falls
// back to single-user and an empty server name.
TEST_F(ClientConfigTest, MissingFileKeyOrValueGivesTheDefaults)
{
    // No file at all.
    TskClientProtocol none = ReadClientProtocol();
    EXPECT_EQ(none.Protocol, ptSingleUser);
    EXPECT_EQ(none.Name, "Single User");
    EXPECT_EQ(ReadClientServerName(), "");

    // The values under another key, or under the current user's root, do not count.
    Write("[HKEY_LOCAL_MACHINE\\Software\\Larkspur\\Skerry\\2.0]\nProtocol=TCP/IP\n"
          "[HKEY_CURRENT_USER\\Software\\Larkspur\\Skerry\\2.0\\Client Configuration]\n"
          "Protocol=TCP/IP\nServerName=ALPHA\n");
    EXPECT_EQ(ReadClientProtocol().Protocol, ptSingleUser);
    EXPECT_EQ(ReadClientServerName(), "");

    // The key without the values.
    Write(std::string(kSection) + "Other=1\n");
    EXPECT_EQ(ReadClientProtocol().Protocol, ptSingleUser);
    EXPECT_EQ(ReadClientServerName(), "");
}

// The server name is cut to 63 characters.
TEST_F(ClientConfigTest, ServerNameIsReadAndCutTo63Characters)
{
    Write(std::string(kSection) + "ServerName=ALPHA@10.0.0.7\n");
    EXPECT_EQ(ReadClientServerName(), "ALPHA@10.0.0.7");

    const std::string seventy(70, 'S');
    Write(std::string(kSection) + "ServerName=" + seventy + "\n");
    EXPECT_EQ(ReadClientServerName(), seventy.substr(0, 63));
}

// Nothing is cached, so a rewrite between calls is seen at once.
TEST_F(ClientConfigTest, EveryCallReadsTheFileAgain)
{
    Write(std::string(kSection) + "Protocol=TCP/IP\n");
    EXPECT_EQ(ReadClientProtocol().Protocol, ptTCPIP);
    Write(std::string(kSection) + "Protocol=IPX/SPX\n");
    EXPECT_EQ(ReadClientProtocol().Protocol, ptIPXSPX);
}

// An absent file stays absent, and an existing one keeps its content byte for byte.
TEST_F(ClientConfigTest, ReadingNeverCreatesTheFileOrTheKey)
{
    ReadClientProtocol();
    ReadClientServerName();
    EXPECT_FALSE(fs::exists(path_));

    const std::string text = "# nothing here yet\n";
    Write(text);
    ReadClientProtocol();
    ReadClientServerName();
    std::ifstream in(path_, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, text);
}

// Names map to types by whole-name match ignoring case, so "TCP/IPX" is no prefix match. Unknown
// names give the single-user protocol, and ptRegistry has no name.
TEST(ProtocolNames, NamesAndTypesMapBothWaysWithOneCaseRule)
{
    EXPECT_EQ(ProtocolNameOf(ptTCPIP), "TCP/IP");
    EXPECT_EQ(ProtocolNameOf(ptIPXSPX), "IPX/SPX");
    EXPECT_EQ(ProtocolNameOf(ptSingleUser), "Single User");
    EXPECT_EQ(ProtocolNameOf(ptRegistry), "");

    struct Case {
        const char *name;
        TskProtocolType protocol;
    };
    const Case cases[] = {
        {"TCP/IP", ptTCPIP},   {"tcp/ip", ptTCPIP},           {"IPX/SPX", ptIPXSPX},
        {"Ipx/spx", ptIPXSPX}, {"Single User", ptSingleUser}, {"anything", ptSingleUser},
        {"", ptSingleUser},    {"TCP/IPX", ptSingleUser},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ProtocolTypeFromName(c.name), c.protocol) << c.name;
}

} // namespace
