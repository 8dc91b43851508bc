// The sample database: alias "Demo" with related tables over the field types the browser shows,
// indexes of every kind, a few thousand records, and one large table for browsing and timing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sk2server {

struct DemoSize {
    int customers = 500;
    int products = 200;
    int orders = 3000;
    int events = 100000;
};

// Makes Root (when missing) and the alias folder "Demo" under it with its tables; an existing
// Demo table is replaced. Progress gets one line per table. False with a message in Error.
bool CreateDemo(const std::string &root, std::string &error,
                const std::function<void(const std::string &)> &progress = {},
                const DemoSize &size = DemoSize());

} // namespace sk2server
