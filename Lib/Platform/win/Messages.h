// Window messages: hidden windows owned by the thread that made them, per-thread message queues,
// posted and sent messages, window timers, registered message names, and the same messages
// between processes of one user on this machine (broadcast, WM_COPYDATA, sender identity).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

// A window handle. It names the window in every process: the owning process id in the high 32
// bits, a number local to that process in the low 32 bits (never 0). 0 is "no window".
using HWND = std::uint64_t;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// The window procedure: (window, message, wParam, lParam) -> result.
using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

inline constexpr HWND HWND_BROADCAST = 0xFFFF;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

// PeekMessage.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
// Ours: takes only what is queued already and collects no new input, for a thread that has
// just waited for its input (MsgWaitForInput) and so saves a system call per look.
inline constexpr UINT PM_QUEUEDONLY = 0x0004;

// SendMessageTimeout. SMTO_BLOCK is accepted but a waiting sender always serves the messages
// that other threads and processes send to its own windows, so two threads that send to each
// other at the same moment never stall each other. SMTO_ABORTIFHUNG fails the call at once when
// the receiving thread has not looked at its queue for 5 seconds.
inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// Last-error values set by this unit (GetLastError).
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_MESSAGE_SYNC_ONLY = 1159;
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_BROKEN_PIPE = 109;

// Largest WM_COPYDATA payload carried to another thread or process.
inline constexpr std::uint32_t kMaxCopyDataSize = 65536;

// The payload of WM_COPYDATA (lParam points at it while the receiver handles the message; the
// receiver must copy what it keeps).
struct COPYDATASTRUCT {
    std::uintptr_t dwData = 0;
    std::uint32_t cbData = 0;
    void *lpData = nullptr;
};

// Who sent or posted a message: the process and, when the sender named one, its window.
struct MessageOrigin {
    std::uint32_t processId = 0;
    HWND window = 0;
};

struct MSG {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::uint32_t time = 0; // milliseconds of the monotonic clock, truncated to 32 bits
    MessageOrigin origin;
};

// The calling thread's last error of this unit's calls.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);
// A short text for an error number of this unit (for log lines).
const char *SysErrorText(std::uint32_t error);

// ---- Windows --------------------------------------------------------------------------------

// Creates a hidden top-level window owned by the calling thread; its procedure runs on that
// thread only. 0 when no window could be made (last error set).
HWND AllocateHWnd(WindowProc proc);
// Destroys a window of this process: its timers end, messages still queued for it are dropped,
// and senders waiting on it fail with ERROR_INVALID_WINDOW_HANDLE. Nothing for 0 or unknown.
void DeallocateHWnd(HWND window);
// True while the window exists. For a window of another process that process is asked; a
// vanished process has no windows.
bool IsWindow(HWND window);
// Process id encoded in a window handle.
inline std::uint32_t WindowProcessId(HWND window)
{
    return static_cast<std::uint32_t>(window >> 32);
}
// The default processing of a message no procedure handles: 0, and WM_QUERYENDSESSION allowed.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Posting and sending ----------------------------------------------------------------------

// Queues a message for the window's owner thread and returns at once. Window 0 posts a thread
// message to the calling thread; HWND_BROADCAST posts to every window of this process and of
// every other process of this user that takes part in messages between processes (see
// RegisterWindowMessage). WM_COPYDATA cannot be posted (ERROR_MESSAGE_SYNC_ONLY).
bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The same, naming the sending window, which the receiver learns through GetMessageOrigin.
bool PostMessageFrom(HWND from, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Whether another process of this user takes part in messages between processes, so that a
// broadcast could reach a window outside this one.
bool OtherProcessesTakePart();

// Runs the window procedure on the window's owner thread and returns its result; waits without
// limit. 0 when the window does not exist.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the window procedure on its owner thread, waiting at most TimeoutMs. True with *Result
// when it ran; False with ERROR_TIMEOUT when the time ran out (the message may still be handled
// later: do not send it again), or with ERROR_INVALID_WINDOW_HANDLE when the window does not
// exist or vanished before handling it (it was not handled). WM_COPYDATA payloads are copied
// (at most kMaxCopyDataSize bytes to another thread or process).
bool SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                        UINT timeoutMs, LRESULT *result);
bool SendMessageTimeoutFrom(HWND from, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                            UINT flags, UINT timeoutMs, LRESULT *result);

// During a window procedure: who sent or posted the message being handled ({0, 0} outside one).
MessageOrigin GetMessageOrigin();
// During a window procedure: True when the message was sent (SendMessage...), not posted.
bool InSendMessage();

// ---- The calling thread's queue --------------------------------------------------------------

// Serves the messages other threads have sent to this thread's windows, then looks for a posted
// message (or a due timer) for Window (0: any window of the thread and thread messages) with a
// number in [MinMessage, MaxMessage] (0, 0: all). Removes it with PM_REMOVE. New input (socket
// notifications) is collected when nothing already queued fits, unless PM_QUEUEDONLY is given.
bool PeekMessage(MSG *msg, HWND window, UINT minMessage, UINT maxMessage, UINT removeFlags);
// Waits for a message and removes it; False for WM_QUIT.
bool GetMessage(MSG *msg, HWND window, UINT minMessage, UINT maxMessage);
inline bool TranslateMessage(const MSG *)
{
    return false;
}
// Calls the procedure of the message's window with the message (on its owner thread only).
LRESULT DispatchMessage(const MSG *msg);
void PostQuitMessage(int exitCode);

// Waits at most TimeoutMs (0: only looks) until input arrives for this thread: a posted or sent
// message, a due timer or a socket notification, that arrived since the thread last looked at
// its queue. True when input arrived, False when the time ran out. Posting a message (even
// WM_NULL) to one of the thread's windows ends the wait early. On return the input that is
// ready has been collected into the queue (so PM_QUEUEDONLY finds it).
bool MsgWaitForInput(std::uint32_t timeoutMs);

// A descriptor that becomes readable whenever the calling thread's queue has something to do
// (a message, a due timer, a watched socket). A foreign event loop (Qt's) polls it and then runs
// PeekMessage/DispatchMessage until the queue is empty.
int ThreadMessageFd();

// ---- Timers ------------------------------------------------------------------------------------

// Sets (or resets) timer Id of the window: WM_TIMER with wParam = Id is generated on the
// window's owner thread every ElapseMs (at most one pending per timer; it ranks below posted
// messages). Returns Id, or 0 for an unknown window.
std::uintptr_t SetTimer(HWND window, std::uintptr_t id, UINT elapseMs);
bool KillTimer(HWND window, std::uintptr_t id);

// ---- Registered messages -----------------------------------------------------------------------

// The message number for Name, equal in every process: derived from the name (letter case
// ignored) by a fixed hash into 0xC000-0xFFFF. 0 for an empty name, or when another name
// registered in this process has the same number. A process that registers a message takes part
// in messages between processes from then on (its endpoint opens; see OpenMessageEndpoint).
UINT RegisterWindowMessage(std::string_view name);

// Makes this process reachable by other processes of the same user: one Unix-domain socket
// in the runtime directory ($QUVARO_RUNTIME_DIR, else $XDG_RUNTIME_DIR/quvaro-msg, else
// /tmp/quvaro-<uid>; mode 0700). Idempotent. False when the directory or socket cannot be used.
bool OpenMessageEndpoint();
