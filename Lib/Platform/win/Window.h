// The table of this process's windows (handles never come from pointers) and the running of a
// window procedure on its owner thread. Internal to the platform layer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "win/MessageQueue.h"
#include "win/Messages.h"

namespace msgwin {

struct WindowRecord {
    HWND hwnd = 0;
    WindowProc proc;
    std::weak_ptr<msgq::ThreadMessageQueue> queue;
};

std::uint32_t SelfPid();
inline bool IsLocalHandle(HWND window)
{
    return window != 0 && WindowProcessId(window) == SelfPid();
}

// A window of this process, or null.
std::shared_ptr<WindowRecord> FindLocalWindow(HWND window);
// The queue of the thread that owns a window of this process, or null.
std::shared_ptr<msgq::ThreadMessageQueue> OwnerQueue(HWND window);
// Every window of this process (a snapshot).
std::vector<HWND> LocalWindows();
// Destroys every window owned by Queue's thread (the thread ends).
void DestroyWindowsOf(const msgq::ThreadMessageQueue *queue);

// Creates a window of the calling thread (0 when its queue cannot be made).
HWND CreateLocalWindow(WindowProc proc);
// Removes a window of this process from the table and from its queue.
void DestroyLocalWindow(HWND window);

// Calls the window's procedure on the calling thread, which the message's origin and kind are
// known to during the call (GetMessageOrigin, InSendMessage).
LRESULT CallWindowProcedure(const WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam,
                            const MessageOrigin &origin, bool sent);
MessageOrigin CurrentOrigin();
bool CurrentIsSent();

// Runs a sent message on the calling thread (the owner) and completes it.
void RunSentMessage(msgq::SentMessage &sent, const msgq::ThreadMessageQueue *queue);

// Posts to one window of this process. False (last error set) when it does not exist.
bool PostLocal(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
               const MessageOrigin &origin);

} // namespace msgwin
