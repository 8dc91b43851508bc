// Program resources held in memory or read from files, looked up by name.
#include "Resources.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "win/CodePage.h"

// Each Add method sets one member; LoadResource tries copy, then path, then staticBytes, so an
// entry with none of them loads as an empty block.
struct TResourceModule::Entry {
    std::span<const std::uint8_t> staticBytes;
    std::shared_ptr<const std::vector<std::uint8_t>> copy; // set for AddCopy
    std::string path;                                      // set for AddFile
};

namespace {

// Resource names ignore the case of ASCII letters.
std::string nameKey(std::string_view name)
{
    return AsciiUpperCase(name);
}

std::shared_ptr<const std::vector<std::uint8_t>> readFile(const std::string &path)
{
    std::error_code error;
    // The error_code form keeps a missing or unreadable path from throwing; directories and other
    // non-regular files are refused too.
    if (!std::filesystem::is_regular_file(path, error))
        return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                             std::istreambuf_iterator<char>());
    // Only a hard read error (badbit) fails; an empty file gives an empty vector, which loads as a
    // valid empty resource.
    if (in.bad())
        return nullptr;
    return bytes;
}

} // namespace

void TResourceModule::put(std::string_view name, std::shared_ptr<const Entry> entry)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Replacing an entry does not affect HRSRC values already found: they hold their own reference
    // to the old entry.
    entries_[nameKey(name)] = std::move(entry);
}

void TResourceModule::AddStatic(std::string_view name, std::span<const std::uint8_t> bytes)
{
    auto entry = std::make_shared<Entry>();
    entry->staticBytes = bytes;
    put(name, std::move(entry));
}

void TResourceModule::AddCopy(std::string_view name, std::span<const std::uint8_t> bytes)
{
    auto entry = std::make_shared<Entry>();
    entry->copy = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    put(name, std::move(entry));
}

void TResourceModule::AddFile(std::string_view name, std::string path)
{
    auto entry = std::make_shared<Entry>();
    entry->path = std::move(path);
    put(name, std::move(entry));
}

void TResourceModule::Remove(std::string_view name)
{
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.erase(nameKey(name));
}

std::shared_ptr<const TResourceModule::Entry> TResourceModule::Find(std::string_view name) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Returning a shared_ptr copy under the lock keeps the entry alive after a later Remove or
    // replacement.
    auto it = entries_.find(nameKey(name));
    return it == entries_.end() ? nullptr : it->second;
}

HINSTANCE HInstance()
{
    // A function-local static is built once, on the first call, with thread-safe initialisation.
    static TResourceModule program;
    return &program;
}

TResourceData::TResourceData(std::shared_ptr<const std::vector<std::uint8_t>> owned)
    : owned_(std::move(owned)), bytes_(*owned_)
{
}

TResourceData::TResourceData(std::span<const std::uint8_t> bytes) : bytes_(bytes)
{
}

const std::uint8_t *TResourceData::Lock()
{
    // The count is only tracked: Lock copies and pins nothing, and the bytes stay valid for the
    // life of the object.
    ++lockCount_;
    // An empty block still has an address, so that "locked" and "empty" stay distinct.
    static const std::uint8_t empty = 0;
    return bytes_.empty() ? &empty : bytes_.data();
}

void TResourceData::Unlock()
{
    // Extra Unlock calls leave the count at zero instead of making it negative.
    if (lockCount_ > 0)
        --lockCount_;
}

HRSRC FindResource(HINSTANCE module, std::string_view name)
{
    if (module == nullptr)
        return nullptr;
    return module->Find(name);
}

std::unique_ptr<TResourceData> LoadResource(HINSTANCE module, const HRSRC &resource)
{
    if (module == nullptr || resource == nullptr)
        return nullptr;
    // The loaded resource shares the entry's vector, so several loads of an AddCopy resource use
    // one buffer.
    if (resource->copy != nullptr)
        return std::make_unique<TResourceData>(resource->copy);
    if (!resource->path.empty()) {
        // The file is read again on every load, so a change to it shows in the next load.
        auto bytes = readFile(resource->path);
        if (bytes == nullptr)
            return nullptr;
        return std::make_unique<TResourceData>(std::move(bytes));
    }
    // A static resource only gets a view over the caller's bytes.
    return std::make_unique<TResourceData>(resource->staticBytes);
}
