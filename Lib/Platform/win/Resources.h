// Program resources: named blocks of bytes that belong to a module (the program's own blocks are
// compiled in), found by name, loaded, locked for reading and freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The resources of one module. The program's own module is HInstance(); tests and tools may make
// modules of their own.
class TResourceModule {
public:
    TResourceModule() = default;
    TResourceModule(const TResourceModule &) = delete;
    TResourceModule &operator=(const TResourceModule &) = delete;

    // Adds (or replaces) a resource whose bytes live for the whole run, such as a compiled-in
    // array. The bytes are not copied.
    void AddStatic(std::string_view name, std::span<const std::uint8_t> bytes);
    // Adds (or replaces) a resource with a copy of the bytes.
    void AddCopy(std::string_view name, std::span<const std::uint8_t> bytes);
    // Adds (or replaces) a resource read from a file each time it is loaded; loading fails when
    // the file cannot be read.
    void AddFile(std::string_view name, std::string path);
    void Remove(std::string_view name);

    struct Entry;
    std::shared_ptr<const Entry> Find(std::string_view name) const;

private:
    void put(std::string_view name, std::shared_ptr<const Entry> entry);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
};

using HINSTANCE = TResourceModule *;
// A found resource, valid as long as its module keeps it.
using HRSRC = std::shared_ptr<const TResourceModule::Entry>;

// The program's own module.
HINSTANCE HInstance();

// A loaded resource. Its bytes stay valid until it is freed (destroyed); Lock gives their address
// for one read and Unlock ends that read.
class TResourceData {
public:
    explicit TResourceData(std::shared_ptr<const std::vector<std::uint8_t>> owned);
    TResourceData(std::span<const std::uint8_t> bytes);
    TResourceData(const TResourceData &) = delete;
    TResourceData &operator=(const TResourceData &) = delete;

    // Address of the bytes (never nil for a loaded resource, even an empty one).
    const std::uint8_t *Lock();
    void Unlock();
    std::size_t Size() const { return bytes_.size(); }
    int LockCount() const { return lockCount_; }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> owned_;
    std::span<const std::uint8_t> bytes_;
    int lockCount_ = 0;
};

// Finds a resource by name (case-insensitive for ASCII letters, as resource names are); nil when
// the module has none of that name or the module is nil.
HRSRC FindResource(HINSTANCE module, std::string_view name);
// Loads a found resource; nil when it cannot be loaded. Resetting the result frees it.
std::unique_ptr<TResourceData> LoadResource(HINSTANCE module, const HRSRC &resource);
