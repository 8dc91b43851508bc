// Window messages between two real processes: registered numbers, the broadcast partner search
// and the sender's identity, WM_COPYDATA both ways while the sender waits, windows and processes
// that vanish, forged or damaged packets, and a peer of another user.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "pump_until.h"
#include "win/Ipc.h"
#include "win/Messages.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using quvaro_test::PumpUntil;

// Sent as lParam of the broadcast search; the test expects the partner to hand this same value
// back as lParam of its kFound answer.
constexpr LPARAM kConnectAnswer = 0x4631;
// The message the partner posts back to the searching window, with its own window in wParam.
constexpr UINT kFound = WM_USER + 9;
// Asks the peer's window to destroy itself; the test expects SendMessage to answer 1 once it has.
constexpr UINT kDestroyYourWindow = WM_USER + 20;

// The helper program in a child process, with its standard output (and input) on pipes.
class Peer : public quvaro_test::ChildProcess {
public:
    // Starts QUVARO_MESSAGE_PEER with Args after it, and passes Env on to ChildProcess, as the
    // other-user test does with its runtime directory.
    explicit Peer(const std::vector<std::string> &args,
                  const std::map<std::string, std::string> &env = {})
        : ChildProcess(Argv(args), env)
    {
    }

    // The window the peer announced ("ready <hwnd>").
    HWND AwaitReady()
    {
        // rfind at position 0 is a prefix test: "ready 42" yields window 42, while any other line
        // records a failure and returns 0, which every caller checks with ASSERT_NE.
        const std::string line = ReadLine();
        if (line.rfind("ready ", 0) != 0) {
            ADD_FAILURE() << "peer said: " << line;
            return 0;
        }
        return std::stoull(line.substr(6));
    }

private:
    // Puts the helper program's path in front of the arguments, as argv[0].
    static std::vector<std::string> Argv(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {QUVARO_MESSAGE_PEER};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// One message as the test window heard it; origin and sent are read inside the handler, where the
// message they describe is the one being handled.
struct Received {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    MessageOrigin origin;
    bool sent = false;
    // dwData and data are filled only for WM_COPYDATA; for every other message they stay empty.
    std::uintptr_t dwData = 0;
    std::vector<std::uint8_t> data;
};

class MessagesBetweenProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The endpoint is opened before the window exists; if opening fails the test stops here.
        ASSERT_TRUE(OpenMessageEndpoint());
        window_ = AllocateHWnd([this](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            Received r;
            r.message = m;
            r.wParam = w;
            r.lParam = l;
            r.origin = GetMessageOrigin();
            r.sent = InSendMessage();
            // For WM_COPYDATA, lParam points at a COPYDATASTRUCT: its bytes are copied out while
            // the handler runs and lParam is stored as 0, so no pointer is kept past the call.
            if (m == WM_COPYDATA) {
                const auto *cds = reinterpret_cast<const COPYDATASTRUCT *>(l);
                const auto *p = static_cast<const std::uint8_t *>(cds->lpData);
                r.dwData = cds->dwData;
                r.data.assign(p, p + cds->cbData);
                r.lParam = 0;
            }
            received_.push_back(r);
            // Every WM_COPYDATA is answered 77, every other message 0.
            return m == WM_COPYDATA ? 77 : 0;
        });
        ASSERT_NE(window_, 0u);
    }
    void TearDown() override { DeallocateHWnd(window_); }

    // First message with this number in arrival order, or nullptr; the pointer stays valid only
    // until received_ grows or is cleared.
    const Received *Find(UINT message) const
    {
        for (const Received &r : received_) {
            if (r.message == message) {
                return &r;
            }
        }
        return nullptr;
    }

    HWND window_ = 0;
    std::vector<Received> received_;
};

// The value the test expects the peer to return for a WM_COPYDATA: each byte is xored in and the
// hash multiplied in 32-bit arithmetic, and the top bit is cleared so the result is non-negative
// once stored as an LRESULT.
std::uint32_t Checksum(const std::vector<std::uint8_t> &data)
{
    std::uint32_t hash = 2166136261u;
    for (std::uint8_t b : data) {
        hash = (hash ^ b) * 16777619u;
    }
    return hash & 0x7FFFFFFFu;
}

TEST(RegisteredMessages, NumbersAgreeBetweenProcesses)
{
    const std::vector<std::string> names = {"Skerry2SingleUser", "Skerry2SingleUserPostMessage",
                                            "skerry2singleuser", "QuvaroTestSearch"};
    // The peer registers the same four names and prints their numbers on one line, space-separated
    // and in the same order, which is how expected is built below.
    Peer peer({"register", names[0], names[1], names[2], names[3]});
    std::string expected;
    std::vector<UINT> numbers;
    for (const std::string &name : names) {
        const UINT number = RegisterWindowMessage(name);
        EXPECT_GE(number, 0xC000u) << name;
        EXPECT_LE(number, 0xFFFFu) << name;
        numbers.push_back(number);
        expected += (expected.empty() ? "" : " ") + std::to_string(number);
    }
    EXPECT_EQ(peer.ReadLine(), expected);
    EXPECT_NE(numbers[0], numbers[1]);
    EXPECT_EQ(numbers[0], numbers[2]); // letter case does not matter
    // An empty name registers nothing and gives 0.
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

TEST_F(MessagesBetweenProcesses, BroadcastFindsAPartnerThatNamesItself)
{
    const UINT search = RegisterWindowMessage("QuvaroTestSearch");
    Peer peer({"serve"});
    const HWND partner = peer.AwaitReady();
    ASSERT_NE(partner, 0u);
    EXPECT_EQ(WindowProcessId(partner), static_cast<std::uint32_t>(peer.Pid()));
    EXPECT_TRUE(IsWindow(partner));

    // wParam carries window_ so the partner knows where to answer; the broadcast goes to every
    // window, this process's own included.
    ASSERT_TRUE(PostMessage(HWND_BROADCAST, search, static_cast<WPARAM>(window_), kConnectAnswer));
    ASSERT_TRUE(PumpUntil([&] { return Find(kFound) != nullptr; }));
    const Received *found = Find(kFound);
    EXPECT_EQ(found->wParam, partner);
    EXPECT_EQ(found->lParam, kConnectAnswer);
    EXPECT_EQ(found->origin.window, partner);
    EXPECT_EQ(found->origin.processId, static_cast<std::uint32_t>(peer.Pid()));
    // kFound was posted, not sent, so InSendMessage was false while it was handled.
    EXPECT_FALSE(found->sent);
    // The broadcast reached this process's own window too, as coming from nobody's window.
    const Received *own = Find(search);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->origin.window, 0u);
    EXPECT_EQ(own->origin.processId, static_cast<std::uint32_t>(getpid()));
}

TEST_F(MessagesBetweenProcesses, CopyDataTravelsBothWaysWhileTheSenderWaits)
{
    Peer peer({"serve"});
    const HWND partner = peer.AwaitReady();
    ASSERT_NE(partner, 0u);
    // Runs once with the largest allowed payload and once empty; the empty round passes a null
    // lpData with cbData 0.
    for (const std::size_t size : {std::size_t{kMaxCopyDataSize}, std::size_t{0}}) {
        received_.clear();
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i) {
            // A pattern that does not repeat every 256 bytes: byte 257 is (257*31 + 1) mod 256 =
            // 32, where plain i*31 would repeat byte 1's value, 31.
            data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
        }
        COPYDATASTRUCT cds;
        cds.dwData = 0x4632;
        cds.cbData = static_cast<std::uint32_t>(size);
        cds.lpData = size == 0 ? nullptr : data.data();
        LRESULT result = 0;
        // The peer sends its echo back before it answers: this thread must serve it while it
        // waits, or both sides wait out their time-outs.
        ASSERT_TRUE(SendMessageTimeoutFrom(window_, partner, WM_COPYDATA, 1234,
                                           reinterpret_cast<LPARAM>(&cds),
                                           SMTO_BLOCK | SMTO_ABORTIFHUNG, 10000, &result))
            << GetLastError();
        // The partner's answer is the checksum of what it received, so every byte must have
        // arrived intact.
        EXPECT_EQ(result, static_cast<LRESULT>(Checksum(data))) << size;
        const Received *echo = Find(WM_COPYDATA);
        ASSERT_NE(echo, nullptr);
        EXPECT_TRUE(echo->sent);
        EXPECT_EQ(echo->wParam, 4321u);
        EXPECT_EQ(echo->dwData, 0x4633u);
        EXPECT_EQ(echo->origin.window, partner);
        EXPECT_EQ(echo->origin.processId, static_cast<std::uint32_t>(peer.Pid()));
        // The echo carries the bytes reversed, with wParam 4321 and dwData 0x4633, so it cannot be
        // mistaken for the message this test sent.
        EXPECT_EQ(echo->data, std::vector<std::uint8_t>(data.rbegin(), data.rend()));
    }
    // One byte over the limit is refused on this side with ERROR_INVALID_PARAMETER.
    std::vector<std::uint8_t> tooBig(kMaxCopyDataSize + 1);
    COPYDATASTRUCT cds;
    cds.cbData = static_cast<std::uint32_t>(tooBig.size());
    cds.lpData = tooBig.data();
    LRESULT result = 0;
    EXPECT_FALSE(SendMessageTimeout(partner, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                    SMTO_BLOCK, 5000, &result));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MessagesBetweenProcesses, AWindowDestroyedInALiveProcessIsGone)
{
    Peer peer({"serve"});
    const HWND partner = peer.AwaitReady();
    ASSERT_NE(partner, 0u);
    // The peer answers 1 after destroying its window; from then on the handle is gone though the
    // process lives on.
    EXPECT_EQ(SendMessage(partner, kDestroyYourWindow, 0, 0), 1);
    EXPECT_FALSE(IsWindow(partner));
    LRESULT result = 0;
    // Failing within 4 s of an 8 s time-out shows the send failed at once instead of waiting the
    // time-out out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendMessageTimeout(partner, WM_USER, 0, 0, SMTO_BLOCK, 8000, &result));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(PostMessage(partner, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // Signal 0 only checks that the peer process still exists.
    EXPECT_EQ(kill(peer.Pid(), 0), 0);
}

TEST_F(MessagesBetweenProcesses, AVanishedProcessHasNoWindows)
{
    Peer peer({"serve"});
    const HWND partner = peer.AwaitReady();
    ASSERT_NE(partner, 0u);
    // Each process's endpoint is a socket named after its pid in the runtime directory.
    const std::string socketPath =
        ipc::RuntimeDirectory() + "/" + std::to_string(peer.Pid()) + ".sock";
    EXPECT_EQ(access(socketPath.c_str(), F_OK), 0);
    peer.Kill(); // no chance to clean up
    // The killed peer left its socket file behind, yet its window already counts as gone.
    EXPECT_FALSE(IsWindow(partner));
    LRESULT result = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendMessageTimeout(partner, WM_USER, 0, 0, SMTO_BLOCK, 8000, &result));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(PostMessage(partner, WM_USER, 0, 0));
    // The next broadcast clears the dead process's socket away.
    ASSERT_TRUE(PostMessage(HWND_BROADCAST, WM_USER + 50, 0, 0));
    // Broadcasting removed the stale socket, so access now fails.
    EXPECT_NE(access(socketPath.c_str(), F_OK), 0);
}

// A sequenced-packet Unix socket, so each send is one message and each recv reads one whole
// packet; -1 when connect fails. strncpy copies at most one byte less than sun_path, and the
// zeroed addr keeps the path terminated.
int ConnectRaw(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends Bytes on a fresh connection; the answer's size, 0 when the endpoint closed without one
// (a close with our packet unread reads as a reset), -1 without an answer in time, -2 when
// there was no endpoint to connect to.
ssize_t SendRaw(const std::string &path, const std::vector<std::uint8_t> &bytes,
                ipc::Packet *answer = nullptr)
{
    const int fd = ConnectRaw(path);
    if (fd < 0) {
        return -2;
    }
    // Only the reply is judged: a refused or dropped packet shows up as the read result below.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    std::vector<std::uint8_t> buffer(ipc::kMaxPacketSize);
    ssize_t n = -1;
    // Waits up to 5000 ms for a reply or a close; a poll that times out leaves n at -1.
    if (poll(&p, 1, 5000) == 1) {
        n = recv(fd, buffer.data(), buffer.size(), 0);
        // A reset means the endpoint closed with our packet unread, so it counts as a close
        // without answer.
        if (n < 0 && errno == ECONNRESET) {
            n = 0;
        }
    }
    if (n > 0 && answer != nullptr) {
        ipc::DecodePacket(buffer.data(), static_cast<std::size_t>(n), *answer);
    }
    close(fd);
    return n;
}

TEST_F(MessagesBetweenProcesses, ForgedOrDamagedPacketsAreDropped)
{
    const std::string path = ipc::EndpointPath();
    ASSERT_FALSE(path.empty());
    const auto self = static_cast<std::uint32_t>(getpid());
    // Builds an encoded Post to window_ that claims process Pid and sender window From.
    auto post = [&](std::uint32_t pid, HWND from) {
        ipc::Packet packet;
        packet.kind = ipc::PacketKind::Post;
        packet.senderPid = pid;
        packet.senderWindow = from;
        packet.targetWindow = window_;
        packet.message = WM_USER + 60;
        packet.wParam = 60;
        return ipc::EncodePacket(packet);
    };
    auto damaged = post(self, 0);
    damaged[0] = 'X';
    // 100 bytes over the largest packet the endpoint reads.
    std::vector<std::uint8_t> huge(ipc::kMaxPacketSize + 100, 0x41);
    // Each case must be closed without answer and counted once as dropped: random bytes, a broken
    // magic, an oversized packet, a pid other than this process's, and an honest pid with a window
    // whose upper 32 bits name process self + 1.
    const struct {
        const char *what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"garbage", {1, 2, 3, 4, 5}},
        {"damaged", damaged},
        {"over-long", huge},
        {"another process's id", post(self + 1, 0)},
        {"another process's window", post(self, (static_cast<HWND>(self) + 1) << 32 | 5)},
    };
    for (const auto &c : cases) {
        const std::uint64_t before = ipc::DroppedPacketCount();
        EXPECT_EQ(SendRaw(path, c.bytes), 0) << c.what;
        EXPECT_EQ(ipc::DroppedPacketCount(), before + 1) << c.what;
    }
    // Pumps for the whole 50, so a wrongly accepted post would have been dispatched before the
    // check below.
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(Find(WM_USER + 60), nullptr);

    // The endpoint still serves an honest packet afterwards.
    ipc::Packet answer;
    // An honest post from window_ to itself gets an Answer with status Handled and is then
    // dispatched with window_ as its origin.
    EXPECT_GT(SendRaw(path, post(self, window_), &answer), 0);
    EXPECT_EQ(answer.kind, ipc::PacketKind::Answer);
    EXPECT_EQ(answer.flagsOrStatus, static_cast<std::uint32_t>(ipc::AnswerStatus::Handled));
    ASSERT_TRUE(PumpUntil([&] { return Find(WM_USER + 60) != nullptr; }));
    EXPECT_EQ(Find(WM_USER + 60)->origin.window, window_);
}

// Whether Id has a place in this process's user namespace (Map is /proc/self/uid_map or
// gid_map). In a user namespace of its own, as tests/netns-run makes for a user who is not
// root, only that user's own id does.
bool IdMapped(const char *map, unsigned long id)
{
    std::ifstream in(map);
    unsigned long inside = 0, outside = 0, count = 0;
    while (in >> inside >> outside >> count) {
        // Each map line is inside start, outside start, count; with the single line "0 1000 1"
        // only id 0 is mapped, so 65534 is not. Comparing id - inside with count avoids the
        // overflow inside + count could have.
        if (id >= inside && id - inside < count)
            return true;
    }
    return false;
}

TEST(MessagesFromAnotherUser, AreRefused)
{
    // The peer runs as this user and group id, which differs from root's.
    constexpr uid_t kNobody = 65534;
    // Running a peer as another user needs root here and both the uid and gid 65534 mapped in this
    // namespace.
    if (geteuid() != 0 || !IdMapped("/proc/self/uid_map", kNobody) ||
        !IdMapped("/proc/self/gid_map", kNobody)) {
        GTEST_SKIP() << "needs root, with other users' ids, to run a peer as another user";
    }
    char dirTemplate[] = "/tmp/quvaro-uid-test.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    // The directory belongs to that user alone, so the peer can create its socket there;
    // QUVARO_RUNTIME_DIR points the peer at it.
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    {
        Peer peer({"serve-as", std::to_string(kNobody)}, {{"QUVARO_RUNTIME_DIR", dir}});
        const HWND partner = peer.AwaitReady();
        ASSERT_NE(partner, 0u);
        ipc::Packet packet;
        packet.kind = ipc::PacketKind::Post;
        packet.senderPid = static_cast<std::uint32_t>(getpid());
        packet.targetWindow = partner;
        packet.message = WM_USER + 70;
        // Root can reach the socket through the file system, but the peer checks who connects.
        EXPECT_EQ(
            SendRaw(dir + "/" + std::to_string(peer.Pid()) + ".sock", ipc::EncodePacket(packet)),
            0);
        // The peer reports its own counts: one connection rejected, no message delivered.
        ASSERT_TRUE(peer.Write("report\n"));
        EXPECT_EQ(peer.ReadLine(), "rejected 1 received 0");
    }
    // Runs after the block above has ended, so the peer is already gone when its directory is
    // removed.
    const std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

} // namespace
