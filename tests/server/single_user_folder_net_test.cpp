// The single-user endpoint with a runtime folder that it may not use: the log says that local
// clients cannot reach the server instead of claiming to answer them. A program of its own, as
// the message socket, once open, stays open for the whole process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch_test_support.h"
#include "net/single_user.h"

namespace sk2test {
namespace {

class SingleUserFolderTest : public DispatchFixture {};

TEST_F(SingleUserFolderTest, AFolderOthersMayEnterIsReportedNotAnswered)
{
    // Open to the group and others: the message socket is not made there.
    const std::string folder = root_.Path() + "/messages";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(setenv("QUVARO_RUNTIME_DIR", folder.c_str(), 1), 0);

    SingleUserSettings settings;
    settings.login.noLogin = true;
    std::vector<std::string> lines;
    SingleUserEndpoint endpoint(settings, *dispatcher_,
                                [&lines](const std::string &line) { lines.push_back(line); });
    std::string error;
    ASSERT_TRUE(endpoint.Start(error)) << error;
    endpoint.Stop();

    bool reported = false;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find("answering local clients"), std::string::npos) << line;
        reported = reported || line.rfind("single-user: local clients cannot reach", 0) == 0;
    }
    EXPECT_TRUE(reported);
    struct stat st {};
    EXPECT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u); // left as it was
}

} // namespace
} // namespace sk2test
