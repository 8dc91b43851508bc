// Long texts for SQL statements, built by functions whose widths stay within what printf and
// format take (their widths and precisions are bounded; replace is not).
#pragma once

#include <cstddef>
#include <string>

namespace sk2test {

// SQL for a text of Spaces spaces (a multiple of 1000) and then Tail, an SQL text literal's
// contents: what printf('%<Spaces + 1>s', Tail) makes for a one-character tail.
inline std::string SqlSpacesThen(std::size_t spaces, const std::string &tail)
{
    return "(replace(printf('%" + std::to_string(spaces / 1000) +
           "s', ''), ' ', printf('%1000s', '')) || '" + tail + "')";
}

} // namespace sk2test
