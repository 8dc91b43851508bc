// Window messages: the calls of the public unit over the thread queues, the window table and the
// endpoint between processes.
#include "win/Messages.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "win/CodePage.h"
#include "win/Ipc.h"
#include "win/MessageQueue.h"
#include "win/Window.h"

// A handle travels unchanged in wParam and lParam (the message's origin or target window), so any
// build where either is narrower than the 64-bit handle is refused at compile time.
static_assert(sizeof(WPARAM) >= sizeof(HWND) && sizeof(LPARAM) >= sizeof(HWND),
              "a window handle travels in wParam and lParam");

namespace {

// Each thread sees only its own last error; it starts at ERROR_SUCCESS and is never reset by a
// call that succeeds.
thread_local std::uint32_t tlsLastError = ERROR_SUCCESS;

// Compared with the receiver's MillisecondsSinceLastLook for SMTO_ABORTIFHUNG: a receiver that
// last looked 5001 ms ago fails the send at once, one that looked 4999 ms ago is sent to.
constexpr std::uint64_t kHungMs = 5000;

// The state a sender waits on while another thread of this process runs its message.
struct SendWait {
    std::mutex mutex;
    bool done = false;
    // Meaningful only once done is true; status, result and done are written together under the
    // mutex by the completion.
    msgq::SendStatus status = msgq::SendStatus::NoWindow;
    LRESULT result = 0;
    // Weak, so a queued message whose completion holds this state does not keep the sender's queue
    // alive; a sender whose queue is gone is simply not woken.
    std::weak_ptr<msgq::ThreadMessageQueue> waiter;
};

// Sends to a window of this process. On the owner thread the procedure is called directly;
// otherwise the message is queued there and the caller waits, serving its own sent messages, until
// the completion reports back or TimeoutMs runs out.
bool SendLocal(HWND from, HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
               UINT timeoutMs, LRESULT *result)
{
    auto record = msgwin::FindLocalWindow(window);
    // A window whose owner queue no longer exists counts as no window.
    auto queue = record ? record->queue.lock() : nullptr;
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    const MessageOrigin origin{msgwin::SelfPid(), from};
    // Same thread: no queue, no timeout and no hung check; the procedure runs now and its result
    // is returned directly (the final true marks the call as sent).
    if (queue.get() == msgq::ThreadMessageQueue::CurrentIfAny()) {
        const LRESULT r =
            msgwin::CallWindowProcedure(*record, message, wParam, lParam, origin, true);
        if (result != nullptr) {
            *result = r;
        }
        return true;
    }
    // Checked before queuing, so a hung receiver gets nothing it could run later.
    if ((flags & SMTO_ABORTIFHUNG) != 0 && queue->MillisecondsSinceLastLook() > kHungMs) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    auto sent = std::make_unique<msgq::SentMessage>();
    sent->hwnd = window;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->origin = origin;
    // SendMessageTimeoutFrom has already checked lParam, and the size for another thread, before
    // this point.
    if (message == WM_COPYDATA) {
        // The receiver gets its own copy: a sender that stops waiting may free its buffer.
        const auto *copyData = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        sent->hasCopyData = true;
        sent->dwData = copyData->dwData;
        if (copyData->cbData > 0) {
            const auto *bytes = static_cast<const std::uint8_t *>(copyData->lpData);
            sent->data.assign(bytes, bytes + copyData->cbData);
        }
        // The caller's pointer is not carried to the other thread; the payload lives on in dwData
        // and data.
        sent->lParam = 0;
    }
    // Shared between this frame and the completion: after a timeout the message may still run
    // later, and its completion then writes into state that is still alive.
    auto wait = std::make_shared<SendWait>();
    // Creates the sender's queue if it had none, so the completion has something to wake and the
    // wait below has a queue to serve.
    wait->waiter = msgq::ThreadMessageQueue::Current();
    sent->complete = [wait](msgq::SendStatus status, LRESULT r) {
        {
            std::lock_guard lock(wait->mutex);
            wait->done = true;
            wait->status = status;
            wait->result = r;
        }
        // Woken after the lock is released, so the waiter's Done check does not block on it.
        if (auto waiter = wait->waiter.lock()) {
            waiter->Wake();
        }
    };
    // A refused message was never queued, so its completion will not run; the send fails as if the
    // window were gone.
    if (!queue->EnqueueSent(std::move(sent))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // Serving messages sent to this thread while waiting lets two threads that send to each other
    // at once both finish.
    const bool finished = msgq::WaitServingSentMessages(
        [&wait] {
            std::lock_guard lock(wait->mutex);
            return wait->done;
        },
        timeoutMs);
    // On timeout the message stays queued and may still be handled; the result is then recorded in
    // wait but nobody reads it.
    if (!finished) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    std::lock_guard lock(wait->mutex);
    if (wait->status != msgq::SendStatus::Handled) {
        // Hung becomes ERROR_TIMEOUT; NoWindow (the window vanished before handling) becomes
        // ERROR_INVALID_WINDOW_HANDLE.
        SetLastError(wait->status == msgq::SendStatus::Hung ? ERROR_TIMEOUT
                                                            : ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (result != nullptr) {
        *result = wait->result;
    }
    return true;
}

struct RegisteredNames {
    std::mutex mutex;
    // Number to upper-cased name, so the same name registered again is accepted while a different
    // name with the same number is not.
    std::map<UINT, std::string> byNumber;
};

RegisteredNames &Registered()
{
    // Never deleted, so it stays usable from other static destructors at exit.
    static RegisteredNames *names = new RegisteredNames;
    return *names;
}

} // namespace

std::uint32_t GetLastError()
{
    return tlsLastError;
}

void SetLastError(std::uint32_t error)
{
    tlsLastError = error;
}

const char *SysErrorText(std::uint32_t error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return "The operation completed successfully.";
    case ERROR_ACCESS_DENIED:
        return "Access is denied.";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "Not enough storage is available to process this command.";
    case ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE:
        return "The pipe has been ended.";
    case ERROR_MESSAGE_SYNC_ONLY:
        return "The message can be used only with synchronous operations.";
    case ERROR_INVALID_WINDOW_HANDLE:
        return "Invalid window handle.";
    case ERROR_TIMEOUT:
        return "This operation returned because the timeout period expired.";
    default:
        return "Unknown error.";
    }
}

HWND AllocateHWnd(WindowProc proc)
{
    return msgwin::CreateLocalWindow(std::move(proc));
}

void DeallocateHWnd(HWND window)
{
    // Handles of other processes and 0 are ignored.
    if (msgwin::IsLocalHandle(window)) {
        msgwin::DestroyLocalWindow(window);
    }
}

bool IsWindow(HWND window)
{
    // 0 and HWND_BROADCAST are never windows, not even of another process.
    if (window == 0 || window == HWND_BROADCAST) {
        return false;
    }
    if (msgwin::IsLocalHandle(window)) {
        return msgwin::FindLocalWindow(window) != nullptr;
    }
    return ipc::RemoteWindowExists(window);
}

LRESULT DefWindowProc(HWND, UINT message, WPARAM, LPARAM)
{
    return message == WM_QUERYENDSESSION ? 1 : 0;
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return PostMessageFrom(0, window, message, wParam, lParam);
}

bool PostMessageFrom(HWND from, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COPYDATA) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return false;
    }
    const MessageOrigin origin{msgwin::SelfPid(), from};
    if (window == HWND_BROADCAST) {
        // Results of the single posts are not collected: a broadcast reports true even when some
        // window took nothing.
        for (HWND hwnd : msgwin::LocalWindows()) {
            msgwin::PostLocal(hwnd, message, wParam, lParam, origin);
        }
        ipc::BroadcastRemote(from, message, wParam, lParam);
        return true;
    }
    // Window 0 is a thread message for the calling thread: hwnd stays 0 and time wraps after about
    // 49.7 days.
    if (window == 0) {
        MSG msg;
        msg.message = message;
        msg.wParam = wParam;
        msg.lParam = lParam;
        msg.time = static_cast<std::uint32_t>(msgq::NowMs());
        msg.origin = origin;
        // A refused post is reported as ERROR_NOT_ENOUGH_MEMORY.
        if (!msgq::ThreadMessageQueue::Current()->Post(msg)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        return true;
    }
    if (msgwin::IsLocalHandle(window)) {
        return msgwin::PostLocal(window, message, wParam, lParam, origin);
    }
    return ipc::PostRemote(from, window, message, wParam, lParam);
}

bool OtherProcessesTakePart()
{
    return ipc::OtherProcessesTakePart();
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    // A failed send and a procedure that returned 0 both give 0; only the last error tells them
    // apart.
    if (!SendMessageTimeoutFrom(0, window, message, wParam, lParam, SMTO_NORMAL, msgq::kWaitForever,
                                &result)) {
        return 0;
    }
    return result;
}

bool SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                        UINT timeoutMs, LRESULT *result)
{
    return SendMessageTimeoutFrom(0, window, message, wParam, lParam, flags, timeoutMs, result);
}

bool SendMessageTimeoutFrom(HWND from, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                            UINT flags, UINT timeoutMs, LRESULT *result)
{
    // A send needs one target: broadcasting is possible only by posting.
    if (window == 0 || window == HWND_BROADCAST) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    const COPYDATASTRUCT *copyData = nullptr;
    if (message == WM_COPYDATA) {
        copyData = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        if (copyData == nullptr || (copyData->cbData > 0 && copyData->lpData == nullptr)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Same-thread calls pass the caller's structure as it is; anything else is copied.
        const auto owner = msgwin::IsLocalHandle(window) ? msgwin::OwnerQueue(window) : nullptr;
        const bool sameThread = owner && owner.get() == msgq::ThreadMessageQueue::CurrentIfAny();
        if (!sameThread && copyData->cbData > kMaxCopyDataSize) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
    }
    if (msgwin::IsLocalHandle(window)) {
        return SendLocal(from, window, message, wParam, lParam, flags, timeoutMs, result);
    }
    return ipc::SendRemote(from, window, message, wParam, lParam, copyData, flags, timeoutMs,
                           result);
}

MessageOrigin GetMessageOrigin()
{
    return msgwin::CurrentOrigin();
}

bool InSendMessage()
{
    return msgwin::CurrentIsSent();
}

bool PeekMessage(MSG *msg, HWND window, UINT minMessage, UINT maxMessage, UINT removeFlags)
{
    if (msg == nullptr) {
        return false;
    }
    return msgq::ThreadMessageQueue::Current()->Peek(msg, window, minMessage, maxMessage,
                                                     (removeFlags & PM_REMOVE) != 0,
                                                     (removeFlags & PM_QUEUEDONLY) == 0);
}

bool GetMessage(MSG *msg, HWND window, UINT minMessage, UINT maxMessage)
{
    auto queue = msgq::ThreadMessageQueue::Current();
    // An invalid queue could never be woken, so the loop below would spin; it fails at once
    // instead.
    if (msg == nullptr || !queue->Valid()) {
        return false;
    }
    while (!queue->Peek(msg, window, minMessage, maxMessage, true)) {
        queue->WaitForever();
    }
    // On WM_QUIT msg is still filled in (its wParam is the exit code) and the message is removed.
    return msg->message != WM_QUIT;
}

LRESULT DispatchMessage(const MSG *msg)
{
    if (msg == nullptr || msg->hwnd == 0) {
        return 0;
    }
    auto record = msgwin::FindLocalWindow(msg->hwnd);
    // A message whose window belongs to another thread, or no longer exists, is dropped with 0 and
    // no procedure runs.
    if (!record || record->queue.lock().get() != msgq::ThreadMessageQueue::CurrentIfAny()) {
        return 0;
    }
    return msgwin::CallWindowProcedure(*record, msg->message, msg->wParam, msg->lParam, msg->origin,
                                       false);
}

void PostQuitMessage(int exitCode)
{
    // A thread message to the calling thread; the exit code travels in wParam.
    PostMessage(0, WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

bool MsgWaitForInput(std::uint32_t timeoutMs)
{
    return msgq::ThreadMessageQueue::Current()->WaitForInput(timeoutMs);
}

int ThreadMessageFd()
{
    return msgq::ThreadMessageQueue::Current()->Fd();
}

std::uintptr_t SetTimer(HWND window, std::uintptr_t id, UINT elapseMs)
{
    // The timer lives in the window's owner queue, not the caller's, so WM_TIMER arrives on the
    // owner thread; an id of 0 cannot be told apart from failure.
    auto queue = msgwin::IsLocalHandle(window) ? msgwin::OwnerQueue(window) : nullptr;
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    queue->SetTimer(window, id, elapseMs);
    return id;
}

bool KillTimer(HWND window, std::uintptr_t id)
{
    auto queue = msgwin::IsLocalHandle(window) ? msgwin::OwnerQueue(window) : nullptr;
    return queue && queue->KillTimer(window, id);
}

UINT RegisterWindowMessage(std::string_view name)
{
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // FNV-1a over the name in upper case: every process computes the same number.
    std::string key;
    // FNV-1a offset basis and prime; 32-bit overflow of the multiplication wraps, as the hash
    // needs.
    std::uint32_t hash = 2166136261u;
    for (char c : name) {
        // ASCII letters only, so that no locale changes the number.
        const char upper = AsciiUpper(c);
        key.push_back(upper);
        hash ^= static_cast<std::uint8_t>(upper);
        hash *= 16777619u;
    }
    // Low 14 bits of the hash above 0xC000: hash 0x12345678 gives 0x1678, so the number is 0xD678.
    const UINT number = 0xC000u + (hash % 0x4000u);
    {
        RegisteredNames &names = Registered();
        std::lock_guard lock(names.mutex);
        // Registering the same name again, in any letter case, finds its own entry and returns the
        // same number.
        auto [it, inserted] = names.byNumber.emplace(number, key);
        if (!inserted && it->second != key) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    // Whether the endpoint opened does not change the result: the number is returned either way.
    ipc::OpenEndpoint();
    return number;
}

bool OpenMessageEndpoint()
{
    return ipc::OpenEndpoint();
}
