// SQL's temporary files and the budget of the disk they take.
#include "store/sql_temp_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sk2server {

// Holds one budget's state: the limits, and the bytes that all of its accounts count together. The
// budget and each of its accounts hold it by shared_ptr, so it lives as long as the last account
// that still points to it.
struct SqlDiskAccount::Shared {
    explicit Shared(SqlDiskLimits l) : limits(std::move(l))
    {
        // An empty folder is resolved once, here, so every account's Folder() gives the same path.
        // A TMPDIR that is set but empty falls back to /tmp, as an unset one does.
        if (limits.folder.empty()) {
            const char *tmp = std::getenv("TMPDIR");
            limits.folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        }
    }
    SqlDiskLimits limits;
    // The sum over every account of this budget, changed only by Take and Give. Relaxed order
    // suffices because it is a counter that guards no other memory.
    std::atomic<std::uint64_t> used{0};
};

namespace {

// Adds Bytes to Used only if the sum stays within Limit. The compare-and-swap loop keeps two
// threads from passing the limit together: a failed exchange reloads now and repeats the test. The
// test compares now with limit - bytes, so it never computes the overflowing now + bytes; e.g.
// with limit 100, now 70 and bytes 40, 70 > 60 and the take is refused.
bool takeWithin(std::atomic<std::uint64_t> &used, std::uint64_t limit, std::uint64_t bytes)
{
    std::uint64_t now = used.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || now > limit - bytes)
            return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

// The account in force on this thread, set and restored by SqlDiskScope. It points at the caller's
// shared_ptr, which Open copies into each file it makes.
thread_local const SqlDiskAccountPtr *currentAccount = nullptr;
// Thread-local, so TakeSqlTempFailure on a statement's thread sees the failures of that thread
// only.
thread_local std::string lastFailure;

// A temporary file: a descriptor of a file without a name, and the length counted for it.
struct TempFile {
    // Must stay the first member: SQLite passes back the sqlite3_file it allocated (szOsFile
    // bytes), and ours casts that pointer to TempFile.
    sqlite3_file base;
    int fd;
    // The length charged to the account, which FileSize reports without asking the system.
    sqlite3_int64 counted;
    SqlDiskAccountPtr *account; // its own reference, freed with the file
};

TempFile &ours(sqlite3_file *file)
{
    return *reinterpret_cast<TempFile *>(file);
}

// Names the account's folder, so it needs f.account still set; Close clears it.
void noteFailure(const TempFile &f, const char *what, int error)
{
    lastFailure = std::string(what) + " in " + (*f.account)->Folder() + ": " + std::strerror(error);
}

// Gives back every byte the file counted, then drops the file's own reference to the account, so
// the budget is repaid even when the statement's reference is already gone.
int Close(sqlite3_file *file)
{
    TempFile &f = ours(file);
    ::close(f.fd);
    (*f.account)->Give(static_cast<std::uint64_t>(f.counted));
    delete f.account;
    f.account = nullptr;
    return SQLITE_OK;
}

// Loops because pread may return fewer bytes than asked, and retries when a signal interrupts it
// (EINTR); a return of 0 is the end of the file.
int Read(sqlite3_file *file, void *out, int amount, sqlite3_int64 offset)
{
    TempFile &f = ours(file);
    auto *p = static_cast<char *>(out);
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(amount)) {
        const ssize_t n = ::pread(f.fd, p + got, static_cast<std::size_t>(amount) - got,
                                  offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            noteFailure(f, "A temporary file could not be read", errno);
            return SQLITE_IOERR_READ;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // SQLite requires the unread tail to be zero-filled and reported as SQLITE_IOERR_SHORT_READ,
    // which it treats as reading past the end, not as a failure.
    if (got < static_cast<std::size_t>(amount)) {
        std::memset(p + got, 0, static_cast<std::size_t>(amount) - got);
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

// Counts the file as Length bytes long; False when the budget has no room for that.
bool countTo(TempFile &f, sqlite3_int64 length)
{
    // Growth takes only the difference and shrinking gives only the difference back; e.g. with
    // 8192 counted, length 12288 takes 4096 and length 4096 gives 4096. On refusal the count stays
    // as it was.
    if (length > f.counted) {
        if (!(*f.account)->Take(static_cast<std::uint64_t>(length - f.counted)))
            return false;
    } else {
        (*f.account)->Give(static_cast<std::uint64_t>(f.counted - length));
    }
    f.counted = length;
    return true;
}

int Write(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset)
{
    TempFile &f = ours(file);
    // Kept so that a failed write can give back what was taken for it.
    const sqlite3_int64 before = f.counted;
    // Only a write that ends past the counted length takes budget. A refusal returns SQLITE_FULL,
    // as a full disk would, before the file is touched.
    if (offset + amount > f.counted && !countTo(f, offset + amount))
        return SQLITE_FULL;
    const auto *p = static_cast<const char *>(data);
    std::size_t put = 0;
    while (put < static_cast<std::size_t>(amount)) {
        const ssize_t n = ::pwrite(f.fd, p + put, static_cast<std::size_t>(amount) - put,
                                   offset + static_cast<off_t>(put));
        if (n < 0 && errno == EINTR)
            continue;
        // A pwrite that writes nothing while bytes remain is treated as a lack of space.
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            noteFailure(f, "A temporary file could not be written", error);
            // Gives back the room taken for this write.
            countTo(f, before);
            // ENOSPC and EDQUOT become SQLITE_FULL, as a budget refusal does; any other error
            // becomes a write error.
            return error == ENOSPC || error == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        }
        put += static_cast<std::size_t>(n);
    }
    return SQLITE_OK;
}

int Truncate(sqlite3_file *file, sqlite3_int64 size)
{
    TempFile &f = ours(file);
    const sqlite3_int64 before = f.counted;
    // Growth is taken before ftruncate, so a refused size leaves the file as it was. Shrinking is
    // counted only after the cut succeeds, so a failed cut keeps counting the bytes the file still
    // holds.
    if (size > f.counted && !countTo(f, size))
        return SQLITE_FULL;
    if (::ftruncate(f.fd, size) != 0) {
        noteFailure(f, "A temporary file could not be cut short", errno);
        // Gives back the growth taken before the failed cut.
        countTo(f, before);
        return SQLITE_IOERR_TRUNCATE;
    }
    // After a shrink this gives back the difference; after growth it changes nothing, because the
    // count already equals Size.
    countTo(f, size);
    return SQLITE_OK;
}

int Sync(sqlite3_file *, int)
{
    return SQLITE_OK; // nothing of a temporary file outlives the process
}

// SQLite takes this as the file's length. Write and Truncate keep it at the end of the furthest
// write, or at the size the file was cut to.
int FileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    *size = ours(file).counted;
    return SQLITE_OK;
}

int Lock(sqlite3_file *, int)
{
    return SQLITE_OK; // a file without a name is the connection's alone
}

// No other connection can reach a file without a name, so a reserved lock is never reported.
int CheckReservedLock(sqlite3_file *, int *out)
{
    *out = 0;
    return SQLITE_OK;
}

int FileControl(sqlite3_file *, int, void *)
{
    // SQLITE_NOTFOUND tells SQLite that no file control is handled here.
    return SQLITE_NOTFOUND;
}

int SectorSize(sqlite3_file *)
{
    return 4096;
}

int DeviceCharacteristics(sqlite3_file *)
{
    // No device guarantees are claimed, so SQLite assumes no atomic or safe-append writes.
    return 0;
}

// Version 1: no memory mapping, so that every byte SQLite reads of the files goes through
// buffers it allocates (and counts as the statement's memory).
constexpr sqlite3_io_methods kMethods = {
    1,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Lock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    nullptr, // xShmMap and the rest: not in version 1
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A descriptor of a new file in Folder that has no name.
int openNameless(const std::string &folder, int &error)
{
    // O_TMPFILE takes the folder's path and makes the unnamed file inside that folder, with mode
    // 0600.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // Not every file system makes nameless files: then a unique name, taken away at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        // These three errors are the ones open gives where O_TMPFILE is not supported; any other
        // error, such as a missing folder, is reported as it is.
        error = errno;
        return -1;
    }
    // mkostemp replaces the six X's in place, so the name must be a writable buffer; the file gets
    // mode 0600.
    std::string name = folder + "/sk2server-sql-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    ::unlink(name.c_str());
    // Once unlinked, the descriptor is the file's only reference, so the file goes when it is
    // closed or the process ends.
    return fd;
}

sqlite3_vfs *real(sqlite3_vfs *vfs)
{
    // registerVfs stores the default VFS here; every call that does not concern temporary files is
    // passed on to it.
    return static_cast<sqlite3_vfs *>(vfs->pAppData);
}

int Open(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    // Only temporary files are ours; SQL's connections open no other (their database is in
    // memory), and any that came would be the default VFS's.
    if (name != nullptr)
        return real(vfs)->xOpen(real(vfs), name, file, flags, outFlags);
    TempFile &f = ours(file);
    // pMethods stays null until the open succeeds, because SQLite calls xClose only on files whose
    // pMethods is set.
    f.base.pMethods = nullptr;
    // Both the scope's pointer and the shared_ptr it points to must be set for a file to be
    // counted.
    if (currentAccount == nullptr || *currentAccount == nullptr) {
        lastFailure = "A temporary file was wanted outside of a statement";
        return SQLITE_CANTOPEN;
    }
    int error = 0;
    f.fd = openNameless((*currentAccount)->Folder(), error);
    if (f.fd < 0) {
        lastFailure = "A temporary file could not be made in " + (*currentAccount)->Folder() +
                      ": " + std::strerror(error);
        return error == ENOSPC || error == EDQUOT ? SQLITE_FULL : SQLITE_CANTOPEN;
    }
    f.counted = 0;
    // The file keeps a reference of its own, so the account lives as long as any of its files
    // stays open. The nothrow allocation turns a lack of memory into SQLITE_NOMEM instead of an
    // exception thrown into SQLite.
    f.account = new (std::nothrow) SqlDiskAccountPtr(*currentAccount);
    if (f.account == nullptr) {
        ::close(f.fd);
        return SQLITE_NOMEM;
    }
    f.base.pMethods = &kMethods;
    // The open flags are reported back unchanged.
    if (outFlags != nullptr)
        *outFlags = flags;
    return SQLITE_OK;
}

int Delete(sqlite3_vfs *vfs, const char *name, int syncDir)
{
    return real(vfs)->xDelete(real(vfs), name, syncDir);
}

int Access(sqlite3_vfs *vfs, const char *name, int flags, int *out)
{
    return real(vfs)->xAccess(real(vfs), name, flags, out);
}

int FullPathname(sqlite3_vfs *vfs, const char *name, int size, char *out)
{
    return real(vfs)->xFullPathname(real(vfs), name, size, out);
}

void *DlOpen(sqlite3_vfs *, const char *)
{
    return nullptr; // extensions are never loaded
}

void DlError(sqlite3_vfs *, int size, char *out)
{
    // Every library-loading error gets an empty message.
    if (size > 0)
        out[0] = '\0';
}

void (*DlSym(sqlite3_vfs *, void *, const char *))(void)
{
    return nullptr;
}

void DlClose(sqlite3_vfs *, void *)
{
}

int Randomness(sqlite3_vfs *vfs, int size, char *out)
{
    return real(vfs)->xRandomness(real(vfs), size, out);
}

int Sleep(sqlite3_vfs *vfs, int microseconds)
{
    return real(vfs)->xSleep(real(vfs), microseconds);
}

int CurrentTime(sqlite3_vfs *vfs, double *out)
{
    return real(vfs)->xCurrentTime(real(vfs), out);
}

int GetLastError(sqlite3_vfs *vfs, int size, char *out)
{
    return real(vfs)->xGetLastError(real(vfs), size, out);
}

int CurrentTimeInt64(sqlite3_vfs *vfs, sqlite3_int64 *out)
{
    return real(vfs)->xCurrentTimeInt64(real(vfs), out);
}

// Wraps the default VFS. Returns null when SQLite cannot initialise, when there is no default VFS,
// or when it is older than version 2, whose xCurrentTimeInt64 is passed on.
sqlite3_vfs *registerVfs()
{
    // Static, so it outlives every connection: SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs{};
    if (sqlite3_initialize() != SQLITE_OK)
        return nullptr;
    sqlite3_vfs *base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 2)
        return nullptr;
    vfs.iVersion = 2;
    // SQLite allocates szOsFile bytes for each file. The larger of the two sizes fits a TempFile
    // as well as the default VFS's file for the named opens passed through.
    vfs.szOsFile = std::max(static_cast<int>(sizeof(TempFile)), base->szOsFile);
    vfs.mxPathname = base->mxPathname;
    vfs.zName = "sk2server-sql-temp";
    vfs.pAppData = base;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 0 means it is not made the default, so only connections that name it use it.
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
        return nullptr;
    return &vfs;
}

} // namespace

bool SqlDiskAccount::Take(std::uint64_t bytes)
{
    // The statement's limit is tried first, then the server's. If the server refuses, the
    // statement's share is given back, so nothing stays taken. Either refusal sets Refused.
    if (!takeWithin(bytes_, shared_->limits.perStatement, bytes)) {
        refused_.store(true, std::memory_order_relaxed);
        return false;
    }
    if (!takeWithin(shared_->used, shared_->limits.total, bytes)) {
        bytes_.fetch_sub(bytes, std::memory_order_relaxed);
        refused_.store(true, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void SqlDiskAccount::Give(std::uint64_t bytes)
{
    // Both counters drop by the same amount, which must have been taken before.
    bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    shared_->used.fetch_sub(bytes, std::memory_order_relaxed);
}

const std::string &SqlDiskAccount::Folder() const
{
    return shared_->limits.folder;
}

const SqlDiskLimits &SqlDiskAccount::Limits() const
{
    return shared_->limits;
}

SqlDiskBudget::SqlDiskBudget(SqlDiskLimits limits)
    : shared_(std::make_shared<SqlDiskAccount::Shared>(std::move(limits)))
{
}

SqlDiskBudget::~SqlDiskBudget() = default;

SqlDiskAccountPtr SqlDiskBudget::Open()
{
    // The constructor is private, so accounts are made only here, each sharing this budget's
    // state.
    return SqlDiskAccountPtr(new SqlDiskAccount(shared_));
}

const SqlDiskLimits &SqlDiskBudget::Limits() const
{
    return shared_->limits;
}

std::uint64_t SqlDiskBudget::Used() const
{
    return shared_->used.load(std::memory_order_relaxed);
}

// Keeps the outer account so that nested scopes restore it when they end. Scopes must therefore
// end on the thread that made them, in the reverse order of their making.
SqlDiskScope::SqlDiskScope(const SqlDiskAccountPtr *account) : previous_(currentAccount)
{
    currentAccount = account;
}

SqlDiskScope::~SqlDiskScope()
{
    currentAccount = previous_;
}

const char *SqlTempVfsName()
{
    // Registered on the first call only; static initialisation keeps that safe across threads, and
    // a failed registration is never retried.
    static sqlite3_vfs *const vfs = registerVfs();
    return vfs != nullptr ? vfs->zName : nullptr;
}

std::string TakeSqlTempFailure()
{
    std::string failure;
    // The swap leaves the thread's message empty, so each failure is returned once.
    failure.swap(lastFailure);
    return failure;
}

} // namespace sk2server
