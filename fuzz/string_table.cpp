// Feeds arbitrary bytes to the string-table reader as a resource and looks ids up in whatever
// it accepts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "skllexcp.h"
#include "sksrmgr.h"
#include "win/Resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static TResourceModule module;
    module.AddCopy("FUZZ", std::span<const std::uint8_t>(data, size));
    try {
        TskStringResource table(&module, "FUZZ");
        std::uint32_t count = table.Count();
        char buffer[16];
        for (std::uint32_t i = 0; i < count && i < 64; ++i) {
            auto id = static_cast<std::int32_t>(table.IdAt(i));
            (void)table.GetString(id);
            table.GetStringZ(id, buffer, sizeof buffer);
            // The next id, wrapping past the largest: absent, or the next entry.
            (void)table.GetString(static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1));
        }
        // Ids taken from the input itself: present or not, a lookup stays inside the table.
        for (std::size_t at = 0; at + 4 <= size && at < 64; at += 4) {
            std::int32_t id =
                data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                static_cast<std::int32_t>(static_cast<std::uint32_t>(data[at + 3]) << 24);
            table.GetStringZ(id, buffer, 1 + at % sizeof buffer);
        }
    } catch (const EskStringResourceError &) {
        // A refused table is the expected outcome for most inputs.
    }
    return 0;
}
