// Key comparison, key building and record-field access on a customer table of twelve fields
// with a three-field composite index whose string part ignores case.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sklldict.h"
#include "sksrixhl.h"
#include "sktbbase.h"
#include "skunits.h"

namespace {

// ID, NAME, FIRSTNAME, CITY, ZIP, PHONE, BALANCE, CREDIT, SINCE, ACTIVE, RATING, NOTES.
struct Customers {
    // Builds the twelve-field dictionary, then 1024 records and their BYNAME keys. It runs once,
    // inside the first benchmark that asks for it and before that benchmark's timed loop.
    Customers() : dict(4096)
    {
        skInit();
        // Fields are numbered in the order they are added: ID is 0, NAME 1, FIRSTNAME 2, CITY 3,
        // BALANCE 6 and RATING 10. The key fields and the benchmarks below use these numbers.
        dict.AddField("ID", "", sktAutoInc, 0, 0, false, nullptr);
        dict.AddField("NAME", "", sktShortString, 30, 0, true, nullptr);
        dict.AddField("FIRSTNAME", "", sktShortString, 20, 0, false, nullptr);
        dict.AddField("CITY", "", sktNullString, 24, 0, false, nullptr);
        dict.AddField("ZIP", "", sktShortString, 10, 0, false, nullptr);
        dict.AddField("PHONE", "", sktShortString, 20, 0, false, nullptr);
        dict.AddField("BALANCE", "", sktCurrency, 12, 2, false, nullptr);
        dict.AddField("CREDIT", "", sktDouble, 12, 2, false, nullptr);
        dict.AddField("SINCE", "", sktSysToolsDate, 0, 0, false, nullptr);
        dict.AddField("ACTIVE", "", sktBoolean, 0, 0, false, nullptr);
        dict.AddField("RATING", "", sktInt16, 0, 0, false, nullptr);
        dict.AddField("NOTES", "", sktBLOBMemo, 0, 0, false, nullptr);
        // Name (case-insensitive), city, customer number.
        const std::int32_t keyFields[] = {1, 3, 0};
        dict.AddIndex("BYNAME", "", 0, 3, keyFields, {}, true, true, true);
        builder = std::make_unique<TskIndexKeyBuilder>(dict, 1);

        // Few distinct names, so that many comparisons run into the later key fields.
        const char *names[] = {"Smith", "SMITH", "Jones", "jones", "Miller", "Brown", "brown"};
        const char *cities[] = {"Amsterdam", "Berlin", "Cork", "Dublin"};
        // The fixed seed makes every run build the same records and keys, so timings from
        // different runs compare.
        std::mt19937 random(42);
        // 1024 is a power of two, so the benchmarks' "& 1023" wraps a running counter into these
        // vectors without a division.
        for (int i = 0; i < 1024; ++i) {
            std::vector<std::uint8_t> record(dict.RecordLength());
            dict.InitRecord(record.data());
            // IDs are taken modulo 100000, so they run from 0 to 99999 and two records may share
            // one.
            std::int32_t id = static_cast<std::int32_t>(random() % 100000);
            // The seven names include case variants. With the case-insensitive key, "Smith" and
            // "SMITH" compare equal, and the comparison goes on to CITY and ID.
            setShortString(record, 1, names[random() % 7]);
            setShortString(record, 2, "Anne");
            // A null-terminated string field is zero-filled to its full length and the text copied
            // in without a length byte, unlike setShortString.
            std::vector<std::uint8_t> city(dict.FieldLength(3), 0);
            std::string c = cities[random() % 4];
            std::memcpy(city.data(), c.data(), c.size());
            dict.SetRecordField(3, record.data(), city.data());
            dict.SetRecordField(0, record.data(), &id);
            // The balance is stored from an 8-byte integer holding the generator's 32-bit output.
            std::int64_t balance = static_cast<std::int64_t>(random());
            dict.SetRecordField(6, record.data(), &balance);
            // The key is built only after every key field (NAME, CITY, ID) is set, so it reflects
            // the record's final values.
            std::vector<std::uint8_t> key(builder->KeyLength());
            builder->BuildKey(record.data(), key.data());
            records.push_back(std::move(record));
            keys.push_back(std::move(key));
        }
    }

    // Writes a length-prefixed string: byte 0 holds the length, the text follows and the rest
    // stays zero. For example, "Anne" becomes 4,'A','n','n','e',0,…
    void setShortString(std::vector<std::uint8_t> &record, std::int32_t field,
                        std::string_view text)
    {
        std::vector<std::uint8_t> value(dict.FieldLength(field), 0);
        value[0] = static_cast<std::uint8_t>(text.size());
        std::memcpy(value.data() + 1, text.data(), text.size());
        dict.SetRecordField(field, record.data(), value.data());
    }

    TskDataDictionary dict;
    std::unique_ptr<TskIndexKeyBuilder> builder;
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::vector<std::uint8_t>> keys;
};

Customers &customers()
{
    // A function-local static is made on the first call and shared by every benchmark in this
    // file.
    static Customers instance;
    return instance;
}

void BM_CompositeKeyCompare(benchmark::State &state)
{
    Customers &c = customers();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto &a = c.keys[i & 1023];
        // Pairs each key with a different one. For example, i=0 compares keys 0 and 3, and i=1
        // compares keys 1 and 10.
        const auto &b = c.keys[(i * 7 + 3) & 1023];
        benchmark::DoNotOptimize(c.builder->CompareKeys(a.data(), b.data()));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositeKeyCompare);

void BM_CompositeKeyComparePartial(benchmark::State &state)
{
    Customers &c = customers();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto &a = c.keys[i & 1023];
        const auto &b = c.keys[(i * 7 + 3) & 1023];
        // Same pairs as the full comparison, through the overload given 0 and 3, so the two
        // timings can be compared.
        benchmark::DoNotOptimize(c.builder->CompareKeys(a.data(), b.data(), 0, 3));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositeKeyComparePartial);

void BM_CompositeKeyBuild(benchmark::State &state)
{
    Customers &c = customers();
    std::vector<std::uint8_t> key(c.builder->KeyLength());
    std::size_t i = 0;
    for (auto _ : state) {
        c.builder->BuildKey(c.records[i & 1023].data(), key.data());
        // Keeps the built key observable so the build is not optimised away.
        benchmark::DoNotOptimize(key.data());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositeKeyBuild);

// Reads every non-BLOB field of a record, then writes one back.
void BM_RecordFieldAccess(benchmark::State &state)
{
    Customers &c = customers();
    std::uint8_t value[64];
    std::size_t i = 0;
    for (auto _ : state) {
        auto &record = c.records[i & 1023];
        // Fields 0 to 10 are read; field 11, the NOTES BLOB, is left out.
        for (std::int32_t f = 0; f < 11; ++f) {
            bool isNull = false;
            c.dict.GetRecordField(f, record.data(), value, isNull);
            benchmark::DoNotOptimize(isNull);
        }
        // After the loop, value holds field 10's own value, so writing it back leaves the record
        // unchanged for later iterations and benchmarks.
        c.dict.SetRecordField(10, record.data(), value);
        benchmark::ClobberMemory();
        ++i;
    }
    // Twelve accesses per iteration: eleven reads and one write.
    state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_RecordFieldAccess);

template <TskFieldType Type> void BM_CompareFieldValues(benchmark::State &state)
{
    Customers &c = customers();
    // A short string selects NAME, a null string selects CITY, and any other type (here
    // sktAutoInc) selects ID.
    std::int32_t field = Type == sktShortString ? 1 : (Type == sktNullString ? 3 : 0);
    std::uint32_t offset = c.dict.FieldOffset(field);
    std::uint32_t length = c.dict.FieldLength(field);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto &a = c.records[i & 1023];
        const auto &b = c.records[(i * 7 + 3) & 1023];
        benchmark::DoNotOptimize(
            CompareFieldValues(a.data() + offset, b.data() + offset, Type, true, length));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareFieldValues<sktAutoInc>);
BENCHMARK(BM_CompareFieldValues<sktShortString>);
BENCHMARK(BM_CompareFieldValues<sktNullString>);

// The locale-aware ANSI comparison, for scale.
void BM_CompareAnsiShortString(benchmark::State &state)
{
    Customers &c = customers();
    std::uint32_t offset = c.dict.FieldOffset(1);
    std::uint32_t length = c.dict.FieldLength(1);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto &a = c.records[i & 1023];
        const auto &b = c.records[(i * 7 + 3) & 1023];
        // The same NAME bytes, compared as the ANSI short-string type.
        benchmark::DoNotOptimize(CompareFieldValues(a.data() + offset, b.data() + offset,
                                                    sktANSIShortString, true, length));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareAnsiShortString);

void BM_DictionaryStreamRead(benchmark::State &state)
{
    Customers &c = customers();
    std::vector<std::uint8_t> stream;
    // The dictionary is written out once. Each iteration constructs a fresh dictionary and reads
    // the stream into it, so construction counts in the time, and each iteration counts the
    // stream's full size in bytes.
    c.dict.WriteToStream(stream);
    for (auto _ : state) {
        TskDataDictionary dict(4096);
        benchmark::DoNotOptimize(dict.ReadFromStream(stream));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DictionaryStreamRead);

} // namespace
