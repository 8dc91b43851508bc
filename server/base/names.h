// Names the server compares without regard to case: user names, SQL function names. Only the
// ASCII letters fold, so that a name never matches by the rules of a code page.
#pragma once

#include <cstddef>
#include <string_view>

namespace sk2server {

// A and B the same but for the case of their ASCII letters.
inline bool SameNameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace sk2server
