// The root and its aliases: names a client may use, folders and links that stay inside the root,
// and one server per root.
#include "server_fixture.h"

#include <fstream>
#include <unistd.h>

using namespace sk2test;

namespace {

// The cases mark the length limit: 31 characters are accepted and 32 are refused. Names that are
// empty, dot-only or start with a dot are refused, as are names holding a path separator, a drive
// colon or a tab.
TEST(AliasPathsTest, AliasNames)
{
    struct Case {
        const char *name;
        bool valid;
    };
    const Case cases[] = {
        {"Sales", true},
        {"My Data-2", true},
        {"Müller", true},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"a/b", false},
        {"a\\b", false},
        {"C:", false},
        {"tab\there", false},
        {"1234567890123456789012345678901", true},
        {"12345678901234567890123456789012", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsValidAliasName(c.name), c.valid) << '"' << c.name << '"';
}

// Each test gets a root holding a folder, a hidden folder, a plain file and two folder links. One
// link points back into the root and one points out of it to a second scratch folder.
class RootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::create_directory(root_.Path() + "/Sales");
        fs::create_directory(root_.Path() + "/.hidden");
        fs::create_directory(outside_.Path() + "/Secret");
        std::ofstream(root_.Path() + "/notes.txt") << "not a database";
        fs::create_directory_symlink(root_.Path() + "/Sales", root_.Path() + "/Inside");
        fs::create_directory_symlink(outside_.Path() + "/Secret", root_.Path() + "/Outside");
        std::string error;
        ASSERT_TRUE(RootDir::Open(root_.Path(), dir_, error)) << error;
    }

    ScratchDir root_;
    ScratchDir outside_;
    RootDir dir_;
};

TEST_F(RootTest, AliasesResolveOnlyToFoldersInsideTheRoot)
{
    // Both Sales and Inside must resolve to this canonical path, so a link inside the root reports
    // the folder it leads to.
    std::string sales = std::filesystem::canonical(root_.Path() + "/Sales").string();
    struct Case {
        const char *asked;
        TskResult expected;
        const char *name;
    };
    // Names match regardless of case, and the reply carries the stored spelling. The link leading
    // outside, dot names and paths are refused as invalid parameters. A missing name or a plain
    // file is not found.
    const Case cases[] = {
        {"Sales", kOk, "Sales"},
        {"SALES", kOk, "Sales"},
        {"Inside", kOk, "Inside"},
        {"Outside", kInvalidParameter, ""},
        {"notes.txt", kObjectNotFound, ""},
        {"Nowhere", kObjectNotFound, ""},
        {".hidden", kInvalidParameter, ""},
        {"..", kInvalidParameter, ""},
        {"../Sales", kInvalidParameter, ""},
        {"/etc", kInvalidParameter, ""},
    };
    for (const Case &c : cases) {
        AliasInfo info;
        EXPECT_EQ(dir_.Resolve(c.asked, info), c.expected) << c.asked;
        if (c.expected == kOk) {
            EXPECT_EQ(info.name, c.name);
            EXPECT_EQ(info.path, sales);
        }
    }
    std::vector<std::string> listed;
    for (const AliasInfo &a : dir_.List())
        listed.push_back(a.name);
    // The list holds only resolvable aliases, in this order. The hidden folder, the file and the
    // outside link are left out.
    EXPECT_EQ(listed, (std::vector<std::string>{"Inside", "Sales"}));
}

TEST_F(RootTest, OneServerPerRoot)
{
    std::string error;
    auto first = ServerEngine::Create(root_.Path(), error);
    ASSERT_TRUE(first) << error;
    auto second = ServerEngine::Create(root_.Path(), error);
    // The refusal message must say the root is already served.
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("already serves"), std::string::npos) << error;
    // Once the first engine is released, the same root can be served again.
    first.reset();
    EXPECT_TRUE(ServerEngine::Create(root_.Path(), error)) << error;
}

TEST(RootOpenTest, UnusableRootsAreRefusedWithAMessage)
{
    ScratchDir scratch;
    std::string file = scratch.Path() + "/plain";
    std::ofstream(file) << "x";
    RootDir dir;
    std::string error;
    EXPECT_FALSE(RootDir::Open(scratch.Path() + "/missing", dir, error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_FALSE(RootDir::Open(file, dir, error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    // An empty path is refused as well; its message is not checked.
    EXPECT_FALSE(RootDir::Open("", dir, error));
}

} // namespace
