// The read-only registry over the configuration file: where values are found, how damaged files
// read, and that nothing is ever created.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "win/Registry.h"

namespace {

// The key path every registry test opens under the chosen root; a matching section in the file
// names the root first and then this path.
const std::string kKey = "\\Software\\Larkspur\\Skerry\\2.0\\Client Configuration";

// Each test gets its own fresh temporary folder, and the environment variable points the registry
// at a file in it that does not exist until Write is called. Every test therefore starts with no
// configuration file at all.
class RegistryFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // and not a pointer to a string literal.
        char dir[] = "/tmp/quvaro-registry-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/client.conf";
        // The last argument 1 overwrites any value left by the environment or an earlier test, so
        // the registry reads this test's file and no other.
        setenv("QUVARO_CLIENT_CONFIG", path_.c_str(), 1);
    }
    void TearDown() override
    {
        // The file comes first because rmdir only removes an empty folder. When a test never wrote
        // the file, unlink fails and that result is ignored.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        // Removing the variable keeps it from reaching later tests, such as the one that expects
        // the path to fall back to XDG_CONFIG_HOME and HOME.
        unsetenv("QUVARO_CLIENT_CONFIG");
    }
    void Write(const std::string &content)
    {
        // Binary mode with truncation writes each row's bytes exactly, including CRLF pairs and
        // embedded NUL bytes, and replaces whatever the previous row left in the file.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string Read()
    {
        // Read returns the file byte for byte, so a test can prove that a failed open with the
        // create flag left the file unchanged.
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    std::string path_;
};

TEST_F(RegistryFile, MissingFileOrKeyGivesNothingAndCreatesNothing)
{
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    // Passing true for create still fails, and the check on access shows that the file was not
    // created.
    EXPECT_FALSE(registry.OpenKey(kKey, true));
    EXPECT_FALSE(registry.ValueExists("Protocol"));
    EXPECT_EQ(registry.ReadString("Protocol"), "");
    EXPECT_NE(access(path_.c_str(), F_OK), 0);

    const std::string other = "[HKLM\\Software\\Other]\nProtocol=TCP/IP\n";
    Write(other);
    // Now the file exists but holds only another section. The open still fails, and Read confirms
    // the content is exactly what was written.
    EXPECT_FALSE(registry.OpenKey(kKey, true));
    EXPECT_EQ(Read(), other);
}

TEST_F(RegistryFile, ValuesAreFoundWhateverTheSpelling)
{
    // exists and value are what ValueExists and ReadString must report for valueName; a value that
    // is absent reads as an empty string.
    struct Case {
        const char *what;
        std::string content;
        HKEY root;
        const char *valueName;
        bool exists;
        const char *value;
    };
    const std::string section = "[HKEY_LOCAL_MACHINE\\Software\\Larkspur\\Skerry\\2.0\\Client "
                                "Configuration]\n";
    const Case cases[] = {
        {"plain", section + "Protocol=TCP/IP\n", HKEY_LOCAL_MACHINE, "Protocol", true, "TCP/IP"},
        {"value name case", section + "PROTOCOL=IPX/SPX\n", HKEY_LOCAL_MACHINE, "protocol", true,
         "IPX/SPX"},
        {"short root, key case, doubled slashes",
         "[hklm\\\\SOFTWARE\\larkspur\\Skerry\\2.0\\client configuration\\]\nProtocol=x\n",
         HKEY_LOCAL_MACHINE, "Protocol", true, "x"},
        {"other root", section, HKEY_CURRENT_USER, "Protocol", false, ""},
        {"blanks and quotes", section + "  ServerName =   \"  ALPHA@10.0.0.7 \"  \n",
         HKEY_LOCAL_MACHINE, "ServerName", true, "  ALPHA@10.0.0.7 "},
        {"CRLF lines",
         "# comment\r\n" + std::string("[HKLM\\Software\\Larkspur\\Skerry\\2.0\\"
                                       "Client Configuration]\r\nProtocol=a\r\n"),
         HKEY_LOCAL_MACHINE, "Protocol", true, "a"},
        {"equals in value", section + "ServerName=A=B\n", HKEY_LOCAL_MACHINE, "ServerName", true,
         "A=B"},
        {"empty value", section + "ServerName=\n", HKEY_LOCAL_MACHINE, "ServerName", true, ""},
        {"missing value", section + "Protocol=TCP/IP\n", HKEY_LOCAL_MACHINE, "ServerName", false,
         ""},
        {"last one wins", section + "Protocol=a\nProtocol=b\n", HKEY_LOCAL_MACHINE, "Protocol",
         true, "b"},
        {"other section's values", section + "[HKLM\\Software\\Other]\nServerName=elsewhere\n",
         HKEY_LOCAL_MACHINE, "ServerName", false, ""},
        {"unclosed section",
         "[HKLM\\Software\\Larkspur\\Skerry\\2.0\\Client Configuration\n"
         "Protocol=TCP/IP\n" +
             section,
         HKEY_LOCAL_MACHINE, "Protocol", false, ""},
        {"control bytes", section + std::string("Protocol=TC\0P\n", 14) + "ServerName=ok\n",
         HKEY_LOCAL_MACHINE, "Protocol", false, ""},
        {"over-long line", section + "Protocol=" + std::string(5000, 'x') + "\n",
         HKEY_LOCAL_MACHINE, "Protocol", false, ""},
        {"no newline at the end", section + "Protocol=Single User", HKEY_LOCAL_MACHINE, "Protocol",
         true, "Single User"},
    };
    // A new TRegistry is made for every row and Write replaces the file, so no row can see another
    // row's content.
    for (const Case &c : cases) {
        Write(c.content);
        TRegistry registry;
        registry.SetRootKey(c.root);
        // The result of the open is only checked when the value exists. Rows such as "other root"
        // and "unclosed section" expect nothing to be found, so they do not fix what OpenKey
        // returns.
        const bool opened = registry.OpenKey(kKey, false);
        EXPECT_EQ(registry.ValueExists(c.valueName), c.exists) << c.what;
        EXPECT_EQ(registry.ReadString(c.valueName), c.value) << c.what;
        if (c.exists) {
            EXPECT_TRUE(opened) << c.what;
        }
    }
}

TEST_F(RegistryFile, DamagedFilesReadAsDefaults)
{
    const std::string section = "[HKLM\\Software\\Larkspur\\Skerry\\2.0\\Client Configuration]\n";
    std::string garbage;
    // 131 is odd, so (i * 131) & 0xFF runs through all 256 byte values in each stretch of 256,
    // which gives 16 full rounds in 4096 bytes.
    for (int i = 0; i < 4096; ++i) {
        garbage.push_back(static_cast<char>((i * 131) & 0xFF));
    }
    // 2 << 20 is 2,097,152 '#' bytes placed after a valid Protocol line. The test expects even
    // that line to go unread, so a file this large is refused as a whole.
    const std::string huge = section + "Protocol=TCP/IP\n" + std::string(2 << 20, '#');
    // The third file has a section header split over two lines, a name-less "=" line, and an empty
    // "[]" header.
    for (const std::string &content : {garbage, huge, std::string("[\n]\n=\n[]")}) {
        Write(content);
        TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        registry.OpenKey(kKey, false);
        EXPECT_FALSE(registry.ValueExists("Protocol"));
        EXPECT_EQ(registry.ReadString("Protocol"), "");
    }
}

TEST_F(RegistryFile, EveryOpenReadsTheFileAgain)
{
    const std::string section = "[HKLM\\Software\\Larkspur\\Skerry\\2.0\\Client Configuration]\n";
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    Write(section + "Protocol=TCP/IP\n");
    ASSERT_TRUE(registry.OpenKey(kKey, false));
    EXPECT_EQ(registry.ReadString("Protocol"), "TCP/IP");
    Write(section + "Protocol=IPX/SPX\n");
    // OpenKeyReadOnly also reads the file again; it returns the value written after the first
    // open, not a cached one.
    ASSERT_TRUE(registry.OpenKeyReadOnly(kKey));
    EXPECT_EQ(registry.ReadString("Protocol"), "IPX/SPX");
    registry.CloseKey();
    // Once CloseKey has run, no value is visible until a key is opened again.
    EXPECT_FALSE(registry.ValueExists("Protocol"));
}

TEST(RegistryLocation, FollowsTheEnvironment)
{
    // HOME is saved so it can be put back at the end; other tests in the process may rely on it.
    const char *savedHome = std::getenv("HOME");
    const std::string home = savedHome != nullptr ? savedHome : "";
    setenv("QUVARO_CLIENT_CONFIG", "/some/where.conf", 1);
    // The explicit variable wins over every other source.
    EXPECT_EQ(RegistryFilePath(), "/some/where.conf");
    unsetenv("QUVARO_CLIENT_CONFIG");
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // Without that variable, XDG_CONFIG_HOME is joined with a fixed folder and file name.
    EXPECT_EQ(RegistryFilePath(), "/cfg/quvaro/client.conf");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(RegistryFilePath(), "/home/someone/.config/quvaro/client.conf");
    // When HOME was unset at the start, this sets it to an empty string rather than unsetting it.
    setenv("HOME", home.c_str(), 1);
}

} // namespace
