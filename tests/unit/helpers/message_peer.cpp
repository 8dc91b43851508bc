// A second process for the tests of window messages between processes. Modes:
//   register NAME...   prints the registered message number of each name
//   serve              a window that answers the test's partner search and WM_COPYDATA
//   serve-as UID       the same after switching to user UID; reports what reached it when a
//                      line "report" arrives on its standard input
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "win/Ipc.h"
#include "win/Messages.h"

namespace {

// The search and echo handlers compare against these fixed values, so the test's side has to use
// the same numbers.
constexpr LPARAM kConnectAnswer = 0x4631;
constexpr UINT kFound = WM_USER + 9;
constexpr UINT kDestroyYourWindow = WM_USER + 20;
constexpr UINT kQuit = WM_USER + 21;
constexpr std::uintptr_t kEchoData = 0x4633;
constexpr WPARAM kEchoWParam = 4321;

// Set once by Serve before the message loop runs and only read afterwards.
HWND self = 0;
UINT searchMessage = 0;
// Counts every message that reaches Procedure, including ones passed on to DefWindowProc, and is
// printed in the "report" answer.
int received = 0;

// Each byte is XORed into the hash and the hash is then multiplied. The final mask clears the top
// bit, so the result is never negative as an LRESULT and never equals the -1 failure answer.
std::uint32_t Checksum(const std::uint8_t *data, std::uint32_t size)
{
    std::uint32_t hash = 2166136261u;
    for (std::uint32_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash & 0x7FFFFFFFu;
}

LRESULT Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    ++received;
    // The check on zero keeps a message numbered 0 from being taken for the search message before
    // Serve registers it.
    if (message == searchMessage && searchMessage != 0) {
        // It answers only when the search carries the expected lParam and wParam names a live
        // window. The answer posts this window's handle back in wParam.
        if (lParam == kConnectAnswer && IsWindow(static_cast<HWND>(wParam))) {
            PostMessageFrom(hwnd, static_cast<HWND>(wParam), kFound, static_cast<WPARAM>(hwnd),
                            kConnectAnswer);
        }
        return 0;
    }
    if (message == WM_COPYDATA) {
        const auto *copyData = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        const auto *bytes = static_cast<const std::uint8_t *>(copyData->lpData);
        const std::uint32_t checksum = Checksum(bytes, copyData->cbData);
        // Answer with the bytes reversed while the sender still waits for this message.
        std::vector<std::uint8_t> reversed(bytes, bytes + copyData->cbData);
        // The reversed copy built in a temporary is swapped into place, so the vector ends up
        // holding the bytes in reverse order.
        std::vector<std::uint8_t>(reversed.rbegin(), reversed.rend()).swap(reversed);
        COPYDATASTRUCT echo;
        echo.dwData = kEchoData;
        echo.cbData = static_cast<std::uint32_t>(reversed.size());
        // An empty message is echoed with a null data pointer and a zero length.
        echo.lpData = reversed.empty() ? nullptr : reversed.data();
        LRESULT echoResult = 0;
        const MessageOrigin origin = GetMessageOrigin();
        // The conditions are evaluated left to right and stop at the first false one. No echo is
        // sent when the origin window is unknown. The checks on wParam and dwData run only after
        // the echo, so a mismatch still sends the echo but answers -1.
        const bool ok = origin.window != 0 &&
                        SendMessageTimeoutFrom(hwnd, origin.window, WM_COPYDATA, kEchoWParam,
                                               reinterpret_cast<LPARAM>(&echo), SMTO_BLOCK, 5000,
                                               &echoResult) &&
                        echoResult == 77 && wParam == 1234 && copyData->dwData == 0x4632;
        return ok ? static_cast<LRESULT>(checksum) : -1;
    }
    if (message == kDestroyYourWindow) {
        // Answers 1 so the sender can tell the request was handled.
        DeallocateHWnd(hwnd);
        return 1;
    }
    if (message == kQuit) {
        // The WM_QUIT this posts is what makes Serve's loop return 0.
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

int Register(int argc, char **argv)
{
    // Names start at argv[2]. The numbers go on one line separated by spaces, and with no names
    // only a newline is printed.
    for (int i = 2; i < argc; ++i) {
        std::printf("%s%u", i > 2 ? " " : "", RegisterWindowMessage(argv[i]));
    }
    std::printf("\n");
    return 0;
}

int Serve(bool reportOnInput)
{
    // Registered before the window exists, so Procedure can already recognise the search message.
    searchMessage = RegisterWindowMessage("QuvaroTestSearch");
    self = AllocateHWnd(Procedure);
    if (self == 0 || searchMessage == 0 || !OpenMessageEndpoint()) {
        std::printf("failed\n");
        return 2;
    }
    // Flushed at once so a parent reading the pipe sees the handle without waiting for the buffer
    // to fill.
    std::printf("ready %llu\n", static_cast<unsigned long long>(self));
    std::fflush(stdout);
    const int stdinFlags = fcntl(0, F_GETFL);
    // Non-blocking stdin lets read return at once, so waiting for "report" never stalls message
    // dispatch.
    fcntl(0, F_SETFL, stdinFlags | O_NONBLOCK);
    std::string input;
    // A peer left behind by a failed test ends by itself.
    for (int idle = 0; idle < 3000; ++idle) {
        MSG msg;
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                return 0;
            }
            DispatchMessage(&msg);
        }
        if (reportOnInput) {
            char buffer[64];
            const ssize_t n = read(0, buffer, sizeof buffer);
            if (n > 0) {
                // Input builds up across reads, so a "report" line split over two reads is still
                // found.
                input.append(buffer, static_cast<std::size_t>(n));
            }
            if (input.find("report\n") != std::string::npos) {
                std::printf("rejected %llu received %d\n",
                            static_cast<unsigned long long>(ipc::RejectedPeerCount()), received);
                std::fflush(stdout);
                return 0;
            }
        }
        MsgWaitForInput(10);
    }
    return 3;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "register") == 0) {
        return Register(argc, argv);
    }
    if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
        return Serve(false);
    }
    if (argc == 3 && std::strcmp(argv[1], "serve-as") == 0) {
        const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        // Supplementary groups are dropped and the group is changed first, because once setuid
        // gives up root the other two calls would no longer be allowed. The group number is taken
        // to be the same as UID.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            std::printf("failed\n");
            return 2;
        }
        return Serve(true);
    }
    std::fprintf(stderr, "usage: message_peer register NAME... | serve | serve-as UID\n");
    return 1;
}
