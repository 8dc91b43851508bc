// Feeds arbitrary bytes to the layout reader: every input ends in a layout or an EReportError,
// and a layout that was read writes a file that reads back to the same layout and bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/ReportFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    TfrLayout layout;
    try {
        layout = ReadLayout(bytes);
    } catch (const EReportError &) {
        return 0;
    }
    const std::string written = WriteLayout(layout);
    const TfrLayout back = ReadLayout(written);
    if (!(back == layout) || WriteLayout(back) != written)
        std::abort();
    return 0;
}
