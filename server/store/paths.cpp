// The server's root folder and its aliases.
#include "store/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/result_codes.h"
#include "win/CodePage.h"

namespace sk2server {

namespace {

// Resolves Path into Out with every link, "." and ".." followed; gives False, with errno set by
// realpath, when any part of the path cannot be resolved.
bool canonical(const std::string &path, std::string &out)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr)
        return false;
    out = buf;
    return true;
}

} // namespace

bool IsValidAliasName(std::string_view name)
{
    // The length is counted in bytes, and any leading dot is refused, which also rules out "." and
    // "..".
    if (name.empty() || name.size() > 31 || name.front() == '.')
        return false;
    // Bytes from 0x80 up pass, so multibyte names are accepted; only control bytes, separators and
    // ':' are refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':')
            return false;
    return true;
}

bool RootDir::Open(const std::string &path, RootDir &root, std::string &error)
{
    if (path.empty()) {
        error = "no root folder given";
        return false;
    }
    std::string canon;
    if (!canonical(path, canon)) {
        error = "root folder " + path + ": " + std::strerror(errno);
        return false;
    }
    // The canonical path is checked, so a link given as the root is judged by the folder it leads
    // to.
    struct stat st {};
    if (stat(canon.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "root " + path + " is not a folder";
        return false;
    }
    if (access(canon.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = "root folder " + path + " is not readable and writable: " + std::strerror(errno);
        return false;
    }
    root.path_ = canon;
    return true;
}

bool RootDir::Contains(const std::string &canonicalPath) const
{
    // For example, root "/srv" contains "/srv/a", but neither "/srv" itself nor "/srvx/a", whose
    // byte after the prefix is not '/'.
    return canonicalPath.size() > path_.size() + 1 &&
           canonicalPath.compare(0, path_.size(), path_) == 0 &&
           (path_ == "/" || canonicalPath[path_.size()] == '/');
}

TskResult RootDir::Resolve(std::string_view name, AliasInfo &alias) const
{
    if (!IsValidAliasName(name))
        return kInvalidParameter;
    std::string found;
    struct stat st {};
    std::string exact = path_ + "/" + std::string(name);
    // lstat, so an entry that is itself a link still counts as an exact match; where it leads is
    // checked below.
    if (lstat(exact.c_str(), &st) == 0) {
        found = std::string(name);
    } else {
        // Only usable folders inside the root are listed, sorted, so the first case-folded match
        // in name order wins.
        for (const AliasInfo &a : List()) {
            if (SameAsciiText(a.name, name)) {
                found = a.name;
                break;
            }
        }
        if (found.empty())
            return kObjectNotFound;
    }
    std::string canon;
    // A dangling link fails here and counts as not found.
    if (!canonical(path_ + "/" + found, canon))
        return kObjectNotFound;
    // A link that leads out of the root is no alias of ours.
    if (!Contains(canon))
        return kInvalidParameter;
    if (stat(canon.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return kObjectNotFound;
    alias.name = found;
    alias.path = canon;
    return kOk;
}

std::vector<AliasInfo> RootDir::List() const
{
    std::vector<AliasInfo> result;
    DIR *dir = opendir(path_.c_str());
    if (dir == nullptr)
        return result;
    // readdir also gives "." and "..", which IsValidAliasName drops by their leading dot.
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (!IsValidAliasName(name))
            continue;
        std::string canon;
        struct stat st {};
        // Entries whose canonical path leaves the root, or that are not folders, are skipped
        // without error.
        if (!canonical(path_ + "/" + name, canon) || !Contains(canon) ||
            stat(canon.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        result.push_back({name, canon});
    }
    closedir(dir);
    std::sort(result.begin(), result.end(),
              [](const AliasInfo &a, const AliasInfo &b) { return a.name < b.name; });
    return result;
}

RootLock::~RootLock()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RootLock::Acquire(const std::string &root, std::string &error)
{
    std::string file = root + "/.sk2server.lock";
    // O_NOFOLLOW makes the open fail when a link stands at the lock file's name, instead of
    // locking the file it leads to.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot create " + file + ": " + std::strerror(errno);
        return false;
    }
    // LOCK_NB gives EWOULDBLOCK at once when another descriptor holds the lock; the lock lasts as
    // long as the descriptor stays open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another sk2server already serves " + root
                                     : "cannot lock " + file + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    // An earlier lock is released only after the new one is held, so a failed Acquire keeps it.
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    return true;
}

} // namespace sk2server
