// The process's window table and the running of window procedures on their owner threads.
#include "win/Window.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <random>
#include <unistd.h>
#include <unordered_map>

namespace msgwin {

namespace {

struct WindowTable {
    std::mutex mutex;
    std::unordered_map<HWND, std::shared_ptr<WindowRecord>> windows;
    // Low 32 bits of the next handle; only changed under mutex.
    std::uint32_t nextLocal = 0;
};

// Never destroyed: windows may be looked up by the endpoint thread while the process exits.
WindowTable &Table()
{
    static WindowTable *table = [] {
        auto *t = new WindowTable;
        // A random start keeps a new process from reusing the handles of an earlier process
        // that had the same id.
        std::random_device random;
        t->nextLocal = static_cast<std::uint32_t>(random());
        return t;
    }();
    return *table;
}

struct DispatchContext {
    MessageOrigin origin;
    bool sent = false;
};

// Per thread, so each owner thread sees the origin of the message it is running, not that of
// another thread.
thread_local DispatchContext tlsContext;

// Restores the caller's context when a (possibly nested) procedure call ends.
class ContextScope {
public:
    // The whole previous context is saved, so a send that arrives inside a procedure, and runs
    // another procedure, leaves the outer call's origin and sent flag intact on return.
    ContextScope(const MessageOrigin &origin, bool sent) : saved_(tlsContext)
    {
        tlsContext.origin = origin;
        tlsContext.sent = sent;
    }
    ~ContextScope() { tlsContext = saved_; }
    ContextScope(const ContextScope &) = delete;
    ContextScope &operator=(const ContextScope &) = delete;

private:
    DispatchContext saved_;
};

} // namespace

namespace {

std::atomic<std::uint32_t> cachedPid{0};

void ForgetPidInChild()
{
    // A forked child has a new pid; zeroing the cache makes its next SelfPid read getpid again
    // instead of stamping the parent's id into new handles.
    cachedPid = 0;
}

} // namespace

std::uint32_t SelfPid()
{
    // Asked on every post and send: kept, and forgotten in a forked child.
    std::uint32_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        // The static initializer runs on the first call only, so the fork handler is registered
        // once per process.
        static const bool registered = pthread_atfork(nullptr, nullptr, ForgetPidInChild) == 0;
        (void)registered;
        pid = static_cast<std::uint32_t>(getpid());
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

HWND CreateLocalWindow(WindowProc proc)
{
    // The window belongs to the calling thread: its queue receives the window's posts and serves
    // its sent messages.
    auto queue = msgq::ThreadMessageQueue::Current();
    if (!queue->Valid()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    auto record = std::make_shared<WindowRecord>();
    record->proc = std::move(proc);
    record->queue = queue;
    WindowTable &table = Table();
    std::lock_guard lock(table.mutex);
    // The high 32 bits hold the process id and the low 32 bits a counter: pid 1234 with counter 7
    // gives (1234 << 32) | 7.
    const HWND base = static_cast<HWND>(SelfPid()) << 32;
    HWND hwnd = 0;
    do {
        ++table.nextLocal;
        // When the counter wraps to 0, hwnd is forced to 0 so the loop tries again; the low half
        // is never 0, and a value still in the table is skipped.
        hwnd = table.nextLocal == 0 ? 0 : base | table.nextLocal;
    } while (hwnd == 0 || table.windows.count(hwnd) != 0);
    record->hwnd = hwnd;
    table.windows.emplace(hwnd, std::move(record));
    return hwnd;
}

void DestroyLocalWindow(HWND window)
{
    std::shared_ptr<WindowRecord> record;
    {
        WindowTable &table = Table();
        std::lock_guard lock(table.mutex);
        auto it = table.windows.find(window);
        if (it == table.windows.end()) {
            return;
        }
        // The record leaves the table under the lock, and ForgetWindow runs after the lock is
        // released, so the queue's work is not done while the table mutex is held.
        record = std::move(it->second);
        table.windows.erase(it);
    }
    if (auto queue = record->queue.lock()) {
        queue->ForgetWindow(window);
    }
}

std::shared_ptr<WindowRecord> FindLocalWindow(HWND window)
{
    WindowTable &table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.windows.find(window);
    // A shared_ptr is handed out, so the record stays alive through a procedure call even if
    // DestroyLocalWindow removes it meanwhile.
    return it == table.windows.end() ? nullptr : it->second;
}

std::shared_ptr<msgq::ThreadMessageQueue> OwnerQueue(HWND window)
{
    auto record = FindLocalWindow(window);
    return record ? record->queue.lock() : nullptr;
}

std::vector<HWND> LocalWindows()
{
    WindowTable &table = Table();
    std::lock_guard lock(table.mutex);
    std::vector<HWND> result;
    result.reserve(table.windows.size());
    for (const auto &[hwnd, record] : table.windows) {
        result.push_back(hwnd);
    }
    return result;
}

void DestroyWindowsOf(const msgq::ThreadMessageQueue *queue)
{
    std::vector<HWND> owned;
    {
        WindowTable &table = Table();
        std::lock_guard lock(table.mutex);
        for (const auto &[hwnd, record] : table.windows) {
            auto owner = record->queue.lock();
            // Windows whose queue has already expired are collected too, so the windows of an
            // ended thread leave the table.
            if (!owner || owner.get() == queue) {
                owned.push_back(hwnd);
            }
        }
    }
    // Destroyed outside the lock: DestroyLocalWindow takes the table mutex itself, and std::mutex
    // is not recursive.
    for (HWND hwnd : owned) {
        DestroyLocalWindow(hwnd);
    }
}

LRESULT CallWindowProcedure(const WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam,
                            const MessageOrigin &origin, bool sent)
{
    ContextScope scope(origin, sent);
    if (!record.proc) {
        // A window created without a procedure falls back to DefWindowProc.
        return DefWindowProc(record.hwnd, message, wParam, lParam);
    }
    return record.proc(record.hwnd, message, wParam, lParam);
}

MessageOrigin CurrentOrigin()
{
    return tlsContext.origin;
}

bool CurrentIsSent()
{
    return tlsContext.sent;
}

void RunSentMessage(msgq::SentMessage &sent, const msgq::ThreadMessageQueue *queue)
{
    auto record = FindLocalWindow(sent.hwnd);
    // A window destroyed meanwhile, or owned by a queue other than the serving one, completes with
    // NoWindow, so the sender is released rather than left waiting.
    if (!record || record->queue.lock().get() != queue) {
        sent.complete(msgq::SendStatus::NoWindow, 0);
        return;
    }
    LPARAM lParam = sent.lParam;
    // copyData lives in this frame and lpData points into sent.data, so the pointer the procedure
    // gets is valid only during the call.
    COPYDATASTRUCT copyData;
    if (sent.hasCopyData) {
        copyData.dwData = sent.dwData;
        copyData.cbData = static_cast<std::uint32_t>(sent.data.size());
        copyData.lpData = sent.data.empty() ? nullptr : sent.data.data();
        lParam = reinterpret_cast<LPARAM>(&copyData);
    }
    LRESULT result = 0;
    try {
        result = CallWindowProcedure(*record, sent.message, sent.wParam, lParam, sent.origin, true);
    } catch (...) {
        // The sender learns that the message ran; the failure goes on to the serving thread's
        // caller instead of vanishing.
        sent.complete(msgq::SendStatus::Handled, 0);
        throw;
    }
    sent.complete(msgq::SendStatus::Handled, result);
}

bool PostLocal(HWND window, UINT message, WPARAM wParam, LPARAM lParam, const MessageOrigin &origin)
{
    auto queue = OwnerQueue(window);
    MSG msg;
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    // msg.time is NowMs cut to 32 bits.
    msg.time = static_cast<std::uint32_t>(msgq::NowMs());
    msg.origin = origin;
    // A window that is not in the table and a Post the queue refuses both report an invalid
    // handle.
    if (!queue || !queue->Post(msg)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

} // namespace msgwin
