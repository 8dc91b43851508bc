// String tables read from "STR0" resources.
#include "sksrmgr.h"

#include <cassert>
#include <cstring>

#include "io/ByteReader.h"
#include "skllexcp.h"
#include "win/CodePage.h"

TskStringResource *SKSRMGR_STRINGS = nullptr;

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kEntrySize = 12;
constexpr std::size_t kMaxResourceName = 255;

// The reader's own texts, used only while SKSRMGR_STRINGS itself is not open: without them a
// failure to open that very table could not be reported.
const char *bootstrapText(std::int32_t id)
{
    switch (id) {
    case 1:
        return "String not found: %d";
    case 2:
        return "Cannot lock resource";
    case 3:
        return "String resource not found: %s";
    case 4:
        return "Unable to open string resource: %s";
    case 5:
        return "Invalid TPString resource";
    case 6:
        return "Invalid string index: %d";
    default:
        return "";
    }
}

// Checks the whole layout once: the signature, an index that fits, every text inside the
// resource and strictly ascending ids. Returns false for any damage.
bool validTable(const std::uint8_t *data, std::size_t size, std::uint32_t &count)
{
    TskByteReader reader(data, size);
    std::span<const std::uint8_t> signature = reader.Bytes(4);
    if (reader.Failed() || std::memcmp(signature.data(), "STR0", 4) != 0)
        return false;
    count = reader.U32();
    if (reader.Failed())
        return false;
    // 64-bit arithmetic: 12 x Count cannot wrap.
    std::uint64_t indexEnd = kHeaderSize + std::uint64_t{kEntrySize} * count;
    if (indexEnd > size)
        return false;
    std::uint32_t previousId = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t id = reader.U32();
        std::uint32_t offset = reader.U32();
        std::uint32_t length = reader.U32();
        if (reader.Failed())
            return false;
        if (i > 0 && id <= previousId)
            return false;
        if (std::uint64_t{offset} + 2 * std::uint64_t{length} > size)
            return false;
        previousId = id;
    }
    return true;
}

} // namespace

void TskStringResource::raiseReaderError(std::int32_t id, std::initializer_list<FormatArg> args)
{
    // The reader's own table never reports a missing id, so reading a text here cannot recurse.
    std::string text = bootstrapText(id);
    const TskStringResource *own = SKSRMGR_STRINGS;
    if (own != nullptr && own->resData_ != nullptr) {
        bool found = false;
        std::u16string wide = own->wideText(id, false, found);
        if (found)
            text = WideToAnsi(wide);
    }
    throw EskStringResourceError(Format(text, args));
}

TskStringResource::TskStringResource(HINSTANCE instance, std::string_view resourceName)
{
    SwitchTable(instance, resourceName);
}

TskStringResource::~TskStringResource()
{
    CloseTable();
}

void TskStringResource::SwitchTable(HINSTANCE instance, std::string_view resourceName)
{
    CloseTable();
    if (resourceName.empty())
        return;
    std::string name(resourceName.substr(0, kMaxResourceName));
    HRSRC found = FindResource(instance, name);
    if (found == nullptr)
        raiseReaderError(3, {name});
    std::unique_ptr<TResourceData> data = LoadResource(instance, found);
    if (data == nullptr)
        raiseReaderError(4, {name});

    TskPadlockGuard guard(lock_);
    const std::uint8_t *bytes = data->Lock();
    std::uint32_t count = 0;
    bool valid = bytes != nullptr && validTable(bytes, data->Size(), count);
    data->Unlock();
    if (bytes == nullptr)
        raiseReaderError(2, {});
    // A damaged table is not kept: later lookups then fail to lock instead of reading it.
    if (!valid)
        raiseReaderError(5, {});
    resData_ = std::move(data);
    count_ = count;
}

void TskStringResource::CloseTable()
{
    TskPadlockGuard guard(lock_);
    while (table_ != nullptr)
        unlockTable();
    resData_.reset();
    count_ = 0;
}

std::uint32_t TskStringResource::Count() const
{
    return count_;
}

const std::uint8_t *TskStringResource::lockTable() const
{
    lock_.Lock();
    const std::uint8_t *address = resData_ != nullptr ? resData_->Lock() : nullptr;
    if (address == nullptr) {
        lock_.Unlock();
        raiseReaderError(2, {});
    }
    table_ = address;
    return address;
}

void TskStringResource::unlockTable() const
{
    if (resData_ != nullptr)
        resData_->Unlock();
    table_ = nullptr;
    lock_.Unlock();
}

const std::uint8_t *TskStringResource::findEntry(std::int32_t id) const
{
    assert(table_ != nullptr && "Lock not obtained on string resource");
    // Signed bounds: an empty table gives high = -1 and the loop does not run.
    const auto wanted = static_cast<std::uint32_t>(id);
    std::int64_t low = 0;
    std::int64_t high = static_cast<std::int64_t>(count_) - 1;
    while (low <= high) {
        std::int64_t middle = (low + high) / 2;
        const std::uint8_t *entry = table_ + kHeaderSize + kEntrySize * middle;
        std::uint32_t entryId = LoadLE32(entry);
        if (entryId == wanted)
            return entry;
        if (entryId < wanted)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return nullptr;
}

std::u16string TskStringResource::textOf(const std::uint8_t *entry) const
{
    // Offset and Length were checked against the resource size when the table was opened.
    std::uint32_t offset = LoadLE32(entry + 4);
    std::uint32_t length = LoadLE32(entry + 8);
    std::u16string text(length, u'\0');
    const std::uint8_t *p = table_ + offset;
    for (std::uint32_t i = 0; i < length; ++i, p += 2)
        text[i] = static_cast<char16_t>(p[0] | (p[1] << 8));
    return text;
}

std::u16string TskStringResource::wideText(std::int32_t id, bool report, bool &found) const
{
    std::u16string text;
    found = false;
    lockTable();
    try {
        if (const std::uint8_t *entry = findEntry(id)) {
            text = textOf(entry);
            found = true;
        }
    } catch (...) {
        unlockTable();
        throw;
    }
    unlockTable();
    if (!found && report)
        raiseReaderError(1, {id});
    return text;
}

std::string TskStringResource::GetString(std::int32_t id) const
{
    bool found = false;
    return WideToAnsi(wideText(id, reportError_, found));
}

char *TskStringResource::GetStringZ(std::int32_t id, char *buffer, std::size_t bufSize) const
{
    if (buffer == nullptr || bufSize == 0)
        return buffer;
    bool found = false;
    std::u16string wide = wideText(id, reportError_, found);
    // The cut falls between whole code points: a surrogate pair is never split.
    std::size_t units = WidePrefixForAnsiBytes(wide, bufSize - 1);
    std::string cut = WideToAnsi(std::u16string_view(wide).substr(0, units));
    std::memcpy(buffer, cut.data(), cut.size());
    buffer[cut.size()] = '\0';
    return buffer;
}

std::uint32_t TskStringResource::IdAt(std::uint32_t index) const
{
    if (index >= count_)
        raiseReaderError(6, {static_cast<long long>(index)});
    lockTable();
    std::uint32_t id = LoadLE32(table_ + kHeaderSize + kEntrySize * index);
    unlockTable();
    return id;
}

void skOpenStringTable(TskStringResource *&table, std::string_view resourceName)
{
    if (table != nullptr)
        return;
    skRegisterStringTableResources();
    table = std::make_unique<TskStringResource>(HInstance(), resourceName).release();
}

void skCloseStringTable(TskStringResource *&table)
{
    std::unique_ptr<TskStringResource> owned(table);
    table = nullptr;
}
