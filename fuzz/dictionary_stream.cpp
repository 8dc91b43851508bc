// Feeds arbitrary bytes to the data dictionary's stream reader. A stream it accepts must
// describe records and keys that stay inside their buffers, and must write back to a stream
// that reads to the same dictionary.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sklldict.h"
#include "skllexcp.h"
#include "sksrixhl.h"
#include "skunits.h"

namespace {

void exerciseRecords(TskDataDictionary &dict)
{
    std::vector<std::uint8_t> record(dict.RecordLength());
    dict.InitRecord(record.data());
    dict.SetDefaultFieldValues(record.data());
    for (std::int32_t i = 0; i < dict.FieldCount(); ++i) {
        std::vector<std::uint8_t> value(dict.FieldLength(i), 0x5A);
        bool isNull = false;
        dict.SetRecordField(i, record.data(), value.data());
        dict.GetRecordField(i, record.data(), value.data(), isNull);
    }
    for (std::int32_t n = 1; n < dict.IndexCount(); ++n) {
        if (dict.IndexType(n) != 0)
            continue;
        try {
            TskIndexKeyBuilder builder(dict, n);
            if (builder.KeyLength() != dict.IndexKeyLength(n))
                std::abort();
            std::vector<std::uint8_t> key1(builder.KeyLength());
            std::vector<std::uint8_t> key2(builder.KeyLength());
            builder.BuildKey(record.data(), key1.data());
            dict.InitRecord(record.data());
            builder.BuildKey(record.data(), key2.data());
            builder.CompareKeys(key1.data(), key2.data());
            builder.CompareKeys(key1.data(), key2.data(), 0, 3);
        } catch (const EskException &) {
            // An unknown helper, or a BLOB key field: refused by name, not by a crash.
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    skInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TskDataDictionary dict(4096);
    std::size_t used = 0;
    try {
        used = dict.ReadFromStream(std::span<const std::uint8_t>(data, size));
    } catch (const EReadError &) {
        return 0;
    }
    if (used > size)
        std::abort();

    std::vector<std::uint8_t> written;
    dict.WriteToStream(written);
    TskDataDictionary again(4096);
    if (again.ReadFromStream(written) != written.size())
        std::abort();
    std::vector<std::uint8_t> rewritten;
    again.WriteToStream(rewritten);
    if (rewritten != written)
        std::abort();

    exerciseRecords(dict);
    return 0;
}
