// Serving the test thread's window messages while it waits: a transport's notices, a window's
// replies and the sockets' events reach the thread that made them through its queue, so a test
// that waits for them must dispatch them meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "win/Messages.h"

namespace quvaro_test {

// Dispatches the thread's messages until Done holds or about Ms milliseconds have passed; True
// when Done. The limit only ends a wait that would never end (see wait_for.h).
inline bool PumpUntil(const std::function<bool()> &done, std::uint32_t ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        MSG msg;
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        MsgWaitForInput(1);
    }
}

} // namespace quvaro_test
