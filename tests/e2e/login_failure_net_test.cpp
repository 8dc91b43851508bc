// A login that cannot reach a server must say so, and must not be taken for a refused password
// (which would send the user back to the password prompt): no server at all, a server stopped
// after an earlier session, and peers that accept the connection but end it before answering.
// A wrong password is still a refusal.
#include "e2e_support.h"

#include <poll.h>

#include <atomic>
#include <vector>

#include "skdb.h"

namespace {

using namespace e2e;

constexpr TskResult kCannotConnect = 11278; // "Cannot locate or connect to network server."
constexpr TskResult kBadLogin = 10036;      // "Unknown user name or password."

const std::string kAddress = std::string(kServerName) + "@127.0.0.1";

// A login site that gives the same credentials every time it is asked and counts the asking.
class CountingSite : public TskLoginSite {
public:
    explicit CountingSite(std::string password) : password_(std::move(password)) {}
    void ChooseServer(std::string &serverName) override { serverName = kAddress; }
    void DoLogin(std::string &userName, std::string &password, bool &accepted) override
    {
        ++prompts;
        userName = kUser;
        password = password_;
        accepted = true;
    }
    int prompts = 0;

private:
    std::string password_;
};

TskComponentPtr<TskCommsEngine> MakeEngine()
{
    TskComponentPtr<TskCommsEngine> e(new TskCommsEngine(nullptr));
    e->SetAutoClientName(true);
    e->SetProtocol(ptTCPIP);
    e->SetServerName(kAddress);
    e->SetTimeOut(kTimeout);
    e->SetPasswordRetries(3);
    e->Open();
    return e;
}

// The code OpenConnection ended with (0 when it connected).
TskResult OpenConnection(TskCommsEngine &e, TskLoginSite &site)
{
    try {
        e.OpenConnection(site);
    } catch (const EskDatabaseError &ex) {
        return ex.ErrorCode();
    }
    return 0;
}

// How a fake server treats each connection it accepts.
enum class PeerAction {
    CloseAtOnce,         // accept and close without reading
    ResetAtOnce,         // accept and reset (linger 0)
    CloseAfterFirstRead, // read what the client sent first (the attach), then close
    // Answer the attach, then hang up on the check: still listening (as a server refusing a
    // wrong password does) or gone (a server that stopped under the login).
    RefuseCheck,
    VanishBeforeCheck
};

void Put32(std::uint8_t *at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Get32(const std::uint8_t *at)
{
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Reads Count bytes within three seconds.
bool ReadExactly(int s, std::uint8_t *out, std::size_t count)
{
    std::size_t got = 0;
    while (got < count) {
        pollfd q{s, POLLIN, 0};
        if (poll(&q, 1, 3000) <= 0)
            return false;
        ssize_t n = recv(s, out + got, count - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the attach block and answers it from the documented layouts: the 32-byte header
// (MsgID 0, BlockLen 4, TotalLen 8, ClientID 12, RequestID 16, ErrorCode 20, Timeout 24,
// FirstPart 28, LastPart 29, MsgType 31) and the 25-byte attach reply, not secure.
bool AnswerAttach(int s)
{
    std::uint8_t head[32];
    if (!ReadExactly(s, head, sizeof head) || Get32(head) != 15)
        return false;
    std::uint32_t blockLen = Get32(head + 4);
    if (blockLen < 32 || blockLen > 4096)
        return false;
    std::vector<std::uint8_t> rest(blockLen - 32);
    if (!ReadExactly(s, rest.data(), rest.size()))
        return false;
    std::uint8_t reply[32 + 25] = {};
    Put32(reply, 15);
    Put32(reply + 4, sizeof reply);
    Put32(reply + 8, 25);
    Put32(reply + 12, Get32(head + 12));
    Put32(reply + 16, Get32(head + 16));
    reply[28] = 1;
    reply[29] = 1;
    reply[31] = 2;
    std::uint8_t *data = reply + 32;
    Put32(data, 7777);
    Put32(data + 4, 20500);
    Put32(data + 8, 0x2468ACE0);
    Put32(data + 12, 30000);
    Put32(data + 16, 5000);
    Put32(data + 20, 5);
    return send(s, reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
}

// Something that accepts TCP connections on the server's port and never answers a login.
class SilentPeer {
public:
    explicit SilentPeer(PeerAction action) : action_(action)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(25445);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 8) != 0)
            throw std::runtime_error("the fake server cannot listen");
        thread_ = std::thread([this] { Serve(); });
    }
    ~SilentPeer()
    {
        stop_ = true;
        thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    int Accepted() const { return accepted_.load(); }

private:
    void Serve()
    {
        while (!stop_ && listener_ >= 0) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int s = accept(listener_, nullptr, nullptr);
            if (s < 0)
                continue;
            ++accepted_;
            if (action_ == PeerAction::ResetAtOnce) {
                linger l{1, 0};
                setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            } else if (action_ == PeerAction::CloseAfterFirstRead) {
                pollfd q{s, POLLIN, 0};
                char buf[512];
                if (poll(&q, 1, 3000) > 0)
                    (void)recv(s, buf, sizeof buf, 0);
            } else if (action_ == PeerAction::RefuseCheck ||
                       action_ == PeerAction::VanishBeforeCheck) {
                if (AnswerAttach(s)) {
                    if (action_ == PeerAction::VanishBeforeCheck) {
                        close(listener_);
                        listener_ = -1;
                    }
                    // The check arrives: the answer is the hang-up.
                    std::uint8_t check[32];
                    (void)ReadExactly(s, check, sizeof check);
                }
            }
            close(s);
        }
    }

    PeerAction action_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(LoginFailure, NoServerIsAConnectionFailureBeforeAnyPrompt)
{
    ASSERT_FALSE(ServerPortOpen());
    auto e = MakeEngine();
    CountingSite site(kPassword);
    EXPECT_EQ(OpenConnection(*e, site), kCannotConnect);
    EXPECT_EQ(site.prompts, 0);
    EXPECT_FALSE(e->IsConnected());
    // Every later attempt says the same.
    e->Close();
    e->Open();
    CountingSite again(kPassword);
    EXPECT_EQ(OpenConnection(*e, again), kCannotConnect);
    EXPECT_EQ(again.prompts, 0);
}

// The reported case: a session ended, the server stopped, and the same client logs in again on
// the transport it kept.
TEST(LoginFailure, ServerStoppedAfterASessionIsAConnectionFailureOnTheFirstAttempt)
{
    struct Case {
        const char *what;
        bool closeBeforeStop; // log off first, or let the server's end drop the session
    };
    const Case cases[] = {{"logged off, then server stopped", true},
                          {"server stopped under the session", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServerRoot root;
        auto server = std::make_unique<TestServer>(root);
        auto e = MakeEngine();
        CountingSite first(kPassword);
        ASSERT_EQ(OpenConnection(*e, first), 0);
        ASSERT_TRUE(e->IsConnected());

        if (c.closeBeforeStop)
            e->Close();
        server.reset();
        ASSERT_FALSE(ServerPortOpen());
        // Let the client hear of the lost connection as an application would.
        PumpUntil([] { return false; }, 300);
        if (!c.closeBeforeStop)
            e->Close();

        e->Open();
        CountingSite site(kPassword);
        EXPECT_EQ(OpenConnection(*e, site), kCannotConnect);
        EXPECT_EQ(site.prompts, 0) << "asked for a password that could not reach a server";
        EXPECT_FALSE(e->IsConnected());

        // Once the server is back the same client logs in.
        server = std::make_unique<TestServer>(root);
        e->Close();
        e->Open();
        CountingSite back(kPassword);
        EXPECT_EQ(OpenConnection(*e, back), 0);
        EXPECT_EQ(back.prompts, 1);
        e.reset();
    }
}

TEST(LoginFailure, PeerThatEndsTheConnectionBeforeAnsweringIsAConnectionFailure)
{
    struct Case {
        const char *what;
        PeerAction action;
    };
    const Case cases[] = {{"closed at once", PeerAction::CloseAtOnce},
                          {"reset at once", PeerAction::ResetAtOnce},
                          {"closed after the attach", PeerAction::CloseAfterFirstRead}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SilentPeer peer(c.action);
        auto e = MakeEngine();
        CountingSite site(kPassword);
        EXPECT_EQ(OpenConnection(*e, site), kCannotConnect);
        // The check before the prompt may already see the peer end the connection; at most the
        // one prompt before the first attempt.
        EXPECT_LE(site.prompts, 1) << "a connection failure was taken for a refused password";
        EXPECT_FALSE(e->IsConnected());
        EXPECT_GE(peer.Accepted(), 1);
    }
}

// A hang-up on the check is how a server refuses a password; it is a refusal only when the
// server is still there to refuse. The peer's answer to the login says it checks no password,
// so the first attempt goes without one: a refusal then asks the user, a server gone does not.
TEST(LoginFailure, HangUpOnTheCheckIsARefusalOnlyWhileTheServerIsThere)
{
    struct Case {
        const char *what;
        PeerAction action;
        TskResult code;
        int prompts;
    };
    const Case cases[] = {{"server still listening", PeerAction::RefuseCheck, kBadLogin, 4},
                          {"server gone", PeerAction::VanishBeforeCheck, kCannotConnect, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SilentPeer peer(c.action);
        auto e = MakeEngine();
        CountingSite site(kPassword);
        EXPECT_EQ(OpenConnection(*e, site), c.code);
        EXPECT_EQ(site.prompts, c.prompts);
        EXPECT_FALSE(e->IsConnected());
        EXPECT_GE(peer.Accepted(), 1);
    }
}

TEST(LoginFailure, WrongPasswordIsStillARefusalAndAsksAgain)
{
    ServerRoot root;
    TestServer server(root);
    auto e = MakeEngine();
    e->SetPasswordRetries(2);
    CountingSite site("wrong");
    EXPECT_EQ(OpenConnection(*e, site), kBadLogin);
    EXPECT_EQ(site.prompts, 3);
    EXPECT_FALSE(e->IsConnected());
    EXPECT_TRUE(PumpUntil([&] { return server.Connections() == 0; }, 3000));
}

// The handshake itself, below the client: each way of failing gives its own code.
TEST(LoginFailure, HandshakeCodes)
{
    auto attach = [](const std::string &password) {
        ClientSide client;
        TskClientID id = 0;
        return client.Login(id, kUser, password);
    };
    EXPECT_EQ(attach(kPassword), kCannotConnect); // nothing listens yet
    {
        SilentPeer peer(PeerAction::CloseAfterFirstRead);
        EXPECT_EQ(attach(kPassword), kCannotConnect);
    }
    ServerRoot root;
    TestServer server(root);
    EXPECT_EQ(attach(kPassword), 0);
    EXPECT_EQ(attach("wrong"), kBadLogin);
}

} // namespace
