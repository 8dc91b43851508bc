// The tables the browsing and server benchmarks read and write: a customer-like record of about
// 120 bytes with three indexes (or two, as an import fills it), and a deterministic filler for
// its records.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sklldict.h"

namespace bench {

inline void AddCustomerFields(TskDataDictionary &d)
{
    d.AddField("ID", "", sktAutoInc, 0, 0, false, nullptr);
    d.AddField("NAME", "", sktShortString, 30, 0, false, nullptr);
    d.AddField("CITY", "", sktShortString, 24, 0, false, nullptr);
    d.AddField("PHONE", "", sktShortString, 20, 0, false, nullptr);
    d.AddField("BALANCE", "", sktCurrency, 12, 2, false, nullptr);
    d.AddField("SINCE", "", sktInt32, 0, 0, false, nullptr);
    d.AddField("NOTE", "", sktShortString, 30, 0, false, nullptr);
}

inline std::unique_ptr<TskDataDictionary> Customers()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    AddCustomerFields(*d);
    d->AddIndex("BYID", "", 0, 1, std::vector<std::int32_t>{0}, {}, false, true, false);
    d->AddIndex("BYNAME", "", 0, 2, std::vector<std::int32_t>{1, 2}, {}, true, true, true);
    d->AddIndex("BYSINCE", "", 0, 1, std::vector<std::int32_t>{5}, {}, true, false, false);
    return d;
}

// The customer record in a table with two indexes, as an import fills it: BYNAME (NAME, CITY,
// case-insensitive) and BYSINCE.
inline std::unique_ptr<TskDataDictionary> Imports()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    AddCustomerFields(*d);
    d->AddIndex("BYNAME", "", 0, 2, std::vector<std::int32_t>{1, 2}, {}, true, true, true);
    d->AddIndex("BYSINCE", "", 0, 1, std::vector<std::int32_t>{5}, {}, true, false, false);
    return d;
}

inline std::vector<std::uint8_t> Customer(const TskDataDictionary &d, int n)
{
    std::vector<std::uint8_t> r(d.RecordLength());
    d.InitRecord(r.data());
    auto text = [&](int field, const std::string &value) {
        std::vector<std::uint8_t> s(d.FieldLength(field), 0);
        s[0] = static_cast<std::uint8_t>(value.size());
        std::memcpy(s.data() + 1, value.data(), value.size());
        d.SetRecordField(field, r.data(), s.data());
    };
    text(1, "Customer " + std::to_string((static_cast<std::int64_t>(n) * 7919) % 100000));
    text(2, "City " + std::to_string(n % 97));
    text(3, "+47 " + std::to_string(10000000 + n));
    std::int64_t balance = static_cast<std::int64_t>(n) * 1234;
    d.SetRecordField(4, r.data(), &balance);
    std::int32_t since = 40000 + n % 9000;
    d.SetRecordField(5, r.data(), &since);
    text(6, "note");
    return r;
}

} // namespace bench
