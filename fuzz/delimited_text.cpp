// Feeds arbitrary bytes to the delimited-text reader: every input ends in records or an
// EDelimitedText, and the records read, written again in the same dialect, read back the same.
// The first byte picks the separator (and, by its top bit, whether the text is read as UTF-8,
// after the whole-file check of the encoding), the second the surrounder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DelimitedText.h"

namespace {

struct Record {
    std::vector<std::string> texts;
    std::vector<bool> quoted;
    bool operator==(const Record &) const = default;
};

std::vector<Record> ReadAll(const std::string &bytes, char separator, char surrounder, bool utf8)
{
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    stream.SetPosition(0);
    if (utf8) {
        TextIsUtf8(stream);
        if (stream.Position() != 0)
            std::abort();
    }
    TDelimitedReader reader(stream, separator, surrounder, utf8);
    std::vector<Record> records;
    while (reader.ReadRecord()) {
        Record r;
        for (std::size_t i = 0; i < reader.FieldCount(); ++i) {
            r.texts.push_back(reader.Field(i).Text);
            r.quoted.push_back(reader.Field(i).Quoted);
        }
        records.push_back(r);
    }
    if (reader.BytesRead() != static_cast<std::int64_t>(bytes.size()))
        std::abort();
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const char kSeparators[] = {',', ';', '\t', '|', ' '};
    static const char kSurrounders[] = {'"', '\'', '\xFF'};
    const char separator = kSeparators[data[0] % sizeof kSeparators];
    const char surrounder = kSurrounders[data[1] % sizeof kSurrounders];
    const bool utf8 = (data[0] & 0x80) != 0;
    const std::string bytes(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::vector<Record> records;
    try {
        records = ReadAll(bytes, separator, surrounder, utf8);
    } catch (const EDelimitedText &) {
        return 0;
    }
    std::string written;
    for (const Record &r : records) {
        for (std::size_t i = 0; i < r.texts.size(); ++i) {
            if (i > 0)
                written.push_back(separator);
            // A value read between surrounders keeps them, so that an empty one stays a value.
            const bool surround = r.quoted[i] || (written.empty() && BeginsWithMark(r.texts[i]));
            AppendDelimitedField(written, r.texts[i], separator, surrounder, surround);
        }
        written += "\r\n";
    }
    // What was read is in the code page, and reads back the same as such.
    std::vector<Record> back = ReadAll(written, separator, surrounder, false);
    // Bare values that needed surrounders come back quoted; the texts must be the same.
    if (back.size() != records.size())
        std::abort();
    for (std::size_t k = 0; k < back.size(); ++k)
        if (back[k].texts != records[k].texts)
            std::abort();
    return 0;
}
