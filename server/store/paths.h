// The server's root folder and its aliases: every folder directly under the root is one alias,
// one database. Names from clients never lead outside the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skllexcp.h"

namespace sk2server {

// The SQLite file that holds an alias's tables, inside the alias's folder.
inline constexpr const char *kDatabaseFileName = "skerry.db";

// An alias name a client may use: 1 to 31 characters, none of them a path separator, a drive
// colon or a control character, and not beginning with '.' (so never "." or "..").
bool IsValidAliasName(std::string_view name);

struct AliasInfo {
    std::string name; // as the folder is named on disk
    std::string path; // absolute, canonical path of the folder
};

class RootDir {
public:
    // Opens an existing folder as the root; an unusable root gives a clear message in Error.
    static bool Open(const std::string &path, RootDir &root, std::string &error);

    const std::string &Path() const { return path_; }

    // The alias of Name: an exact folder name first, else the one that equals it with 'a' to 'z'
    // folded. kObjectNotFound when none exists, kInvalidParameter for a name no alias can have
    // or a folder that leads outside the root.
    TskResult Resolve(std::string_view name, AliasInfo &alias) const;
    // Every usable alias, sorted by name.
    std::vector<AliasInfo> List() const;
    // Whether Path (canonical) lies strictly inside the root.
    bool Contains(const std::string &canonicalPath) const;

private:
    std::string path_;
};

// Keeps a second server from serving the same root: the lock and the record locks live in one
// process. Held for the life of the object.
class RootLock {
public:
    RootLock() = default;
    ~RootLock();
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

    bool Acquire(const std::string &root, std::string &error);

private:
    int fd_ = -1;
};

} // namespace sk2server
