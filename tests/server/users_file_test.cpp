// The users file (names and password hashes), the line maker for it, and the server's answer
// to an attach for known, unknown and refused users.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result_codes.h"
#include "net/handshake.h"
#include "net/users.h"
#include "skllprot.h"

using namespace sk2server;

namespace {

TEST(UsersFileTest, ParsesNamesAndHashes)
{
    UserTable users;
    std::string error;
    // Lines starting with '#' and blank lines are skipped, and CRLF endings are accepted.
    // Whitespace around the name and the hash is trimmed, while the inner space in "Bob Smith" is
    // kept.
    ASSERT_TRUE(users.Parse("# users\n"
                            "\n"
                            "alice:00000041\r\n"
                            "  Bob Smith : 00000452 \n"
                            "carol:0fffffff\n"
                            "J\xC3\xBCrgen:00000001\n", // UTF-8 in the file, ANSI on the wire
                            "users", error))
        << error;
    struct Case {
        std::string name;
        std::optional<std::uint32_t> hash;
    };
    // Lookups ignore case but need the exact name, so a prefix or a trailing space does not match.
    // An empty optional means an unknown user. The UTF-8 spelling itself is not found, only its
    // one-byte ANSI form.
    const Case cases[] = {
        {"alice", 0x41},
        {"ALICE", 0x41},
        {"Bob Smith", 0x452},
        {"bob smith", 0x452},
        {"carol", 0x0FFFFFFF},
        {"J\xFCrgen", 1},
        {"J\xC3\xBCrgen", std::nullopt},
        {"", std::nullopt},
        {"alic", std::nullopt},
        {"alice ", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(users.HashOf(c.name), c.hash) << "'" << c.name << "'";
}

TEST(UsersFileTest, RefusesBadFiles)
{
    struct Case {
        const char *text;
        const char *why; // part of the message
    };
    const Case cases[] = {
        {"alice 00000041\n", "line 1"},
        {"# only comments\n\n", "no users"},
        {"", "no users"},
        {"alice:00000000\n", "empty password"},
        {"alice:10000000\n", "top four bits"},
        {"alice:123456789\n", "hexadecimal"},
        {"alice:12g4abcd\n", "hexadecimal"},
        {"alice:\n", "hexadecimal"},
        // A password where its hash belongs: short, whether or not it looks hexadecimal.
        {"alice:00000041\nbob:cafe\n", "line 2: the hash must be 8 hexadecimal digits"},
        {"alice:secret\n", "line 1: the hash must be 8 hexadecimal digits"},
        {"alice:0000041\n", "line 1"},
        {":41\n", "empty user name"},
        {"abcdefghijklmnopqrstuvwxyz012345:41\n", "longer than 31"},
        {"al\x01ice:41\n", "control character"},
        {"alice:00000041\nbob:00000042\nAlice:00000043\n", "line 3"},
    };
    for (const Case &c : cases) {
        UserTable users;
        std::string error;
        EXPECT_FALSE(users.Parse(c.text, "users", error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
        // A bad line anywhere refuses the whole file; no users from earlier valid lines are kept.
        EXPECT_TRUE(users.Users().empty());
    }
}

TEST(UsersFileTest, ByteOrderMarkIsNotPartOfTheFirstName)
{
    UserTable users;
    std::string error;
    ASSERT_TRUE(users.Parse("\xEF\xBB\xBF"
                            "alice:00000041\nbob:00000042\n",
                            "users", error))
        << error;
    EXPECT_EQ(users.HashOf("alice"), 0x41u);
    EXPECT_EQ(users.HashOf("bob"), 0x42u);
    ASSERT_EQ(users.Users().size(), 2u);
    // The byte order mark is removed before parsing, so the first name is plain "alice".
    EXPECT_EQ(users.Users()[0].name, "alice");
}

TEST(UsersFileTest, LineMakerGivesTheElfHashOfTheAnsiPassword)
{
    struct Case {
        const char *name;
        const char *password;
        const char *line; // empty: refused
    };
    const Case cases[] = {
        {"alice", "A", "alice:00000041"},                        // ElfHash("A") = 65
        {"alice", "AB", "alice:00000452"},                       // 65 * 16 + 66
        {"J\xC3\xBCrgen", "\xC3\xBC", "J\xC3\xBCrgen:000000FC"}, // u-umlaut is $FC in ANSI
        {"alice", "", ""},
        {"", "x", ""},
        {"a:b", "x", ""},
        {"alice", "abcdefghijklmnopqrstuvwxyz0123456", ""},
    };
    for (const Case &c : cases) {
        std::string error;
        auto line = UserFileLine(c.name, c.password, error);
        if (*c.line) {
            ASSERT_TRUE(line) << c.name << ": " << error;
            EXPECT_EQ(*line, c.line);
            UserTable users;
            // Every line the maker produces must be accepted back by the parser.
            ASSERT_TRUE(users.Parse(*line, "made", error)) << error;
        } else {
            EXPECT_FALSE(line) << c.name << "/" << c.password;
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(UsersFileTest, AttachAnswersKnownAndUnknownUsersAlike)
{
    UserTable users;
    std::string error;
    ASSERT_TRUE(users.Parse("alice:00ABCDEF\n", "users", error));
    LoginPolicy policy;
    policy.users = &users;
    policy.keepAliveInterval = 1234;
    const std::uint32_t code = 0x11112222, decoy = 0x0DEC0DE0;
    auto attach = [&](const char *user) {
        std::uint8_t body[skcAttachRequestSize];
        EncodeAttachRequest(user, 5000, body);
        // Passes 42 as the client id, which the decoded reply must echo back.
        return DecideAttach(body, policy, 42, code, decoy);
    };

    AttachDecision known = attach("alice");
    AttachDecision unknown = attach("mallory");
    // Known and unknown users get replies of the same shape with the same flags. The only
    // difference is the scramble code: it is XORed with the stored hash for a known user and with
    // the decoy for an unknown one.
    for (const AttachDecision *d : {&known, &unknown}) {
        EXPECT_EQ(d->errorCode, 0);
        TskAttachReply r;
        ASSERT_TRUE(DecodeAttachReply(d->body.data(), d->body.size(), r));
        EXPECT_EQ(r.ClientID, 42u);
        EXPECT_EQ(r.ServerVersion, 20500);
        EXPECT_TRUE(r.IsSecure);
        EXPECT_EQ(r.KeepAliveInterval, 1234);
        EXPECT_EQ(r.ScrambleCode, code ^ (d == &known ? 0x00ABCDEFu : decoy));
    }
    EXPECT_TRUE(known.knownUser);
    EXPECT_FALSE(unknown.knownUser);
    EXPECT_EQ(unknown.userName, "mallory");

    // With login turned off, every user counts as known. The reply is marked not secure, and the
    // scramble code is sent without any XOR.
    policy.noLogin = true;
    AttachDecision open = attach("mallory");
    TskAttachReply r;
    ASSERT_TRUE(DecodeAttachReply(open.body.data(), open.body.size(), r));
    EXPECT_TRUE(open.knownUser);
    EXPECT_FALSE(r.IsSecure);
    EXPECT_EQ(r.ScrambleCode, code);
}

} // namespace
