// The code of the data-access error an action raises, and its message: what most tests of the
// data-access components look at.
#pragma once

#include <functional>
#include <string>

#include "skdbbase.h"

namespace quvaro_test {

// -1 when the action raises nothing.
inline TskResult CodeOf(const std::function<void()> &action, std::string *message = nullptr)
{
    try {
        action();
    } catch (const EskDatabaseError &e) {
        if (message)
            *message = e.Message();
        return e.ErrorCode();
    }
    return -1;
}

} // namespace quvaro_test
