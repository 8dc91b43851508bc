// Waiting for something another thread or process brings about. The limit only ends a wait
// that would never end; a loaded machine may take long, and that must not fail a test.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quvaro_test {

inline bool WaitFor(const std::function<bool()> &done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace quvaro_test
