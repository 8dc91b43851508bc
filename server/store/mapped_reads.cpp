// The mapped-reads VFS: every file of the default VFS wrapped and its calls passed through; the
// reads of the main file and its log inside a scope copied out of mappings under a guard of
// their faults.
#include "store/mapped_reads.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace sk2server {

namespace {

// The file control that starts and ends a scope (our own opcode, which no other VFS knows).
constexpr int kScopeControl = 0x534B4D52;
// The most of a file one connection maps (a larger file is mapped up to there and read beyond
// as always). Only address space: a thousand connections map at most 4 TiB of it.
constexpr std::int64_t kMostMapped = std::int64_t{4} << 30;

std::atomic<std::uint64_t> faultsCaught{0};

// ---- The guard of a copy out of a mapping ---------------------------------------------------

// The copy in progress on this thread: where a fault inside it jumps back to. Static TLS, so that
// the signal handler reaches it without allocating; volatile, so that the compiler neither drops
// its setting before the copy (nothing in the copy reads it) nor moves it.
thread_local sigjmp_buf *volatile tCopying __attribute__((tls_model("initial-exec"))) = nullptr;
struct sigaction previousBusHandler;

// A fault of a mapping is a SIGBUS. One inside a guarded copy ends that copy; any other goes
// where it would have gone without us.
void OnBus(int signal, siginfo_t *info, void *context)
{
    if (sigjmp_buf *jump = tCopying) {
        tCopying = nullptr;
        siglongjmp(*jump, 1);
    }
    if ((previousBusHandler.sa_flags & SA_SIGINFO) != 0 &&
        previousBusHandler.sa_sigaction != nullptr) {
        previousBusHandler.sa_sigaction(signal, info, context);
    } else if (previousBusHandler.sa_handler != SIG_DFL &&
               previousBusHandler.sa_handler != SIG_IGN) {
        previousBusHandler.sa_handler(signal);
    } else {
        // The former disposition again: the faulting access, made once more when this handler
        // returns, ends the program as it would have.
        sigaction(SIGBUS, &previousBusHandler, nullptr);
    }
}

void InstallBusHandler()
{
    struct sigaction action {};
    action.sa_sigaction = OnBus;
    // Not deferred: the handler leaves by a jump that does not restore the signal mask.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBusHandler);
}

// Copies Size bytes from a mapping; false when the mapping faulted (nothing is then known of
// what reached To).
__attribute__((noinline)) bool GuardedCopy(void *to, const void *from, std::size_t size)
{
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0)
        return false;
    tCopying = &jump;
    // The copy stays between the two settings.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tCopying = nullptr;
    return true;
}

// ---- The files ---------------------------------------------------------------------------------

// One open file: ours first (SQLite knows it as the file), then the default VFS's, whose size
// SQLite allots after ours.
struct MappedFile {
    sqlite3_file base;
    sqlite3_file *real;
    int fd;        // the default VFS's descriptor of the main file or its log; -1: not known
    bool on;       // inside a scope
    bool remapped; // mapped anew in this scope already
    unsigned char *map;
    std::int64_t mapped;
};

MappedFile &Ours(sqlite3_file *file)
{
    return *reinterpret_cast<MappedFile *>(file);
}

sqlite3_file *Real(sqlite3_file *file)
{
    return Ours(file).real;
}

void Unmap(MappedFile &f)
{
    if (f.map != nullptr)
        ::munmap(f.map, static_cast<std::size_t>(f.mapped));
    f.map = nullptr;
    f.mapped = 0;
}

// Maps the file as it is now, or the part of it that it has grown by since it was mapped (the
// pages mapped already stay mapped), through the descriptor the connection reads the file with:
// the mapping is of the very file the connection has open, wherever its name leads.
void Map(MappedFile &f)
{
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0)
        return;
    const std::int64_t size = std::min<std::int64_t>(st.st_size, kMostMapped);
    if (size <= f.mapped)
        return;
    void *map = f.map != nullptr ? ::mremap(f.map, static_cast<std::size_t>(f.mapped),
                                            static_cast<std::size_t>(size), MREMAP_MAYMOVE)
                                 : ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ,
                                          MAP_SHARED, f.fd, 0);
    if (map == MAP_FAILED)
        return; // what was mapped stays
    f.map = static_cast<unsigned char *>(map);
    f.mapped = size;
}

int Close(sqlite3_file *file)
{
    MappedFile &f = Ours(file);
    Unmap(f);
    return f.real->pMethods->xClose(f.real);
}

int Read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    MappedFile &f = Ours(file);
    if (f.on && amount > 0 && offset >= 0) {
        const std::int64_t end = offset + amount;
        if (end > f.mapped && !f.remapped) {
            // Not mapped yet in this connection, or grown since.
            f.remapped = true;
            Map(f);
        }
        if (end <= f.mapped) {
            if (GuardedCopy(buffer, f.map + offset, static_cast<std::size_t>(amount)))
                return SQLITE_OK;
            // The file ends before the mapping does, or could not be read: the mapping goes,
            // and the page is read as always, which tells SQLite what the file says.
            faultsCaught.fetch_add(1, std::memory_order_relaxed);
            Unmap(f);
            f.remapped = true;
        }
    }
    return f.real->pMethods->xRead(f.real, buffer, amount, offset);
}

int Write(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    // A shared mapping shows what is written at once: it stays.
    return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}

int Truncate(sqlite3_file *file, sqlite3_int64 size)
{
    Unmap(Ours(file));
    return Real(file)->pMethods->xTruncate(Real(file), size);
}

int Sync(sqlite3_file *file, int flags)
{
    return Real(file)->pMethods->xSync(Real(file), flags);
}

int FileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    return Real(file)->pMethods->xFileSize(Real(file), size);
}

int Lock(sqlite3_file *file, int level)
{
    return Real(file)->pMethods->xLock(Real(file), level);
}

int Unlock(sqlite3_file *file, int level)
{
    return Real(file)->pMethods->xUnlock(Real(file), level);
}

int CheckReservedLock(sqlite3_file *file, int *out)
{
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}

int FileControl(sqlite3_file *file, int op, void *arg)
{
    MappedFile &f = Ours(file);
    if (op == kScopeControl) {
        f.on = f.fd >= 0 && *static_cast<const bool *>(arg);
        f.remapped = false;
        return SQLITE_OK;
    }
    return f.real->pMethods->xFileControl(f.real, op, arg);
}

int SectorSize(sqlite3_file *file)
{
    return Real(file)->pMethods->xSectorSize(Real(file));
}

int DeviceCharacteristics(sqlite3_file *file)
{
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

int ShmMap(sqlite3_file *file, int region, int size, int extend, void volatile **out)
{
    return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}

int ShmLock(sqlite3_file *file, int offset, int n, int flags)
{
    return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}

void ShmBarrier(sqlite3_file *file)
{
    Real(file)->pMethods->xShmBarrier(Real(file));
}

int ShmUnmap(sqlite3_file *file, int deleteFlag)
{
    return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}

int Fetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out)
{
    return Real(file)->pMethods->xFetch(Real(file), offset, amount, out);
}

int Unfetch(sqlite3_file *file, sqlite3_int64 offset, void *page)
{
    return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
}

// The methods of our files, one set per version of the default VFS's methods (a file has the
// calls its own file has, and no more).
constexpr sqlite3_io_methods MethodsOf(int version)
{
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = Close;
    m.xRead = Read;
    m.xWrite = Write;
    m.xTruncate = Truncate;
    m.xSync = Sync;
    m.xFileSize = FileSize;
    m.xLock = Lock;
    m.xUnlock = Unlock;
    m.xCheckReservedLock = CheckReservedLock;
    m.xFileControl = FileControl;
    m.xSectorSize = SectorSize;
    m.xDeviceCharacteristics = DeviceCharacteristics;
    if (version >= 2) {
        m.xShmMap = ShmMap;
        m.xShmLock = ShmLock;
        m.xShmBarrier = ShmBarrier;
        m.xShmUnmap = ShmUnmap;
    }
    if (version >= 3) {
        m.xFetch = Fetch;
        m.xUnfetch = Unfetch;
    }
    return m;
}

constexpr sqlite3_io_methods kMethods[3] = {MethodsOf(1), MethodsOf(2), MethodsOf(3)};

// ---- The VFS -----------------------------------------------------------------------------------

// The descriptors of the files a connection opens are learnt from the system call the default
// VFS opens them with: the open of the name being opened on this thread is noted.
using OpenCall = int (*)(const char *, int, int);
OpenCall systemOpen = nullptr;
thread_local const char *tOpening = nullptr;
thread_local int tOpened = -1;

int NotedOpen(const char *path, int flags, int mode)
{
    const int fd = systemOpen(path, flags, mode);
    if (tOpening != nullptr && path != nullptr && std::strcmp(path, tOpening) == 0)
        tOpened = fd;
    return fd;
}

sqlite3_vfs *Real(sqlite3_vfs *vfs)
{
    return static_cast<sqlite3_vfs *>(vfs->pAppData);
}

int Open(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    MappedFile &f = Ours(file);
    f.real = reinterpret_cast<sqlite3_file *>(&f + 1);
    f.fd = -1;
    f.on = false;
    f.remapped = false;
    f.map = nullptr;
    f.mapped = 0;
    f.base.pMethods = nullptr;
    // Only the main file and its log are mapped. A descriptor the default VFS did not open now
    // (it may take one it kept from an earlier connection) is not known: that file is read as
    // always.
    const bool mappable = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0 && name != nullptr;
    tOpening = mappable ? name : nullptr;
    tOpened = -1;
    const int rc = Real(vfs)->xOpen(Real(vfs), name, f.real, flags, outFlags);
    tOpening = nullptr;
    if (rc == SQLITE_OK && mappable)
        f.fd = tOpened;
    // A file the default VFS did not open has no methods, and SQLite does not close it.
    if (f.real->pMethods == nullptr)
        return rc;
    f.base.pMethods = &kMethods[std::clamp(f.real->pMethods->iVersion, 1, 3) - 1];
    return rc;
}

int Delete(sqlite3_vfs *vfs, const char *name, int syncDir)
{
    return Real(vfs)->xDelete(Real(vfs), name, syncDir);
}

int Access(sqlite3_vfs *vfs, const char *name, int flags, int *out)
{
    return Real(vfs)->xAccess(Real(vfs), name, flags, out);
}

int FullPathname(sqlite3_vfs *vfs, const char *name, int size, char *out)
{
    return Real(vfs)->xFullPathname(Real(vfs), name, size, out);
}

void *DlOpen(sqlite3_vfs *vfs, const char *name)
{
    return Real(vfs)->xDlOpen(Real(vfs), name);
}

void DlError(sqlite3_vfs *vfs, int size, char *out)
{
    Real(vfs)->xDlError(Real(vfs), size, out);
}

void (*DlSym(sqlite3_vfs *vfs, void *handle, const char *symbol))(void)
{
    return Real(vfs)->xDlSym(Real(vfs), handle, symbol);
}

void DlClose(sqlite3_vfs *vfs, void *handle)
{
    Real(vfs)->xDlClose(Real(vfs), handle);
}

int Randomness(sqlite3_vfs *vfs, int size, char *out)
{
    return Real(vfs)->xRandomness(Real(vfs), size, out);
}

int Sleep(sqlite3_vfs *vfs, int microseconds)
{
    return Real(vfs)->xSleep(Real(vfs), microseconds);
}

int CurrentTime(sqlite3_vfs *vfs, double *out)
{
    return Real(vfs)->xCurrentTime(Real(vfs), out);
}

int GetLastError(sqlite3_vfs *vfs, int size, char *out)
{
    return Real(vfs)->xGetLastError(Real(vfs), size, out);
}

int CurrentTimeInt64(sqlite3_vfs *vfs, sqlite3_int64 *out)
{
    return Real(vfs)->xCurrentTimeInt64(Real(vfs), out);
}

int SetSystemCall(sqlite3_vfs *vfs, const char *name, sqlite3_syscall_ptr call)
{
    return Real(vfs)->xSetSystemCall(Real(vfs), name, call);
}

sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs *vfs, const char *name)
{
    return Real(vfs)->xGetSystemCall(Real(vfs), name);
}

const char *NextSystemCall(sqlite3_vfs *vfs, const char *name)
{
    return Real(vfs)->xNextSystemCall(Real(vfs), name);
}

sqlite3_vfs *Register()
{
    static sqlite3_vfs vfs{};
    sqlite3_initialize();
    sqlite3_vfs *real = sqlite3_vfs_find(nullptr);
    if (real == nullptr)
        return nullptr;
    vfs.iVersion = std::min(real->iVersion, 3);
    vfs.szOsFile = static_cast<int>(sizeof(MappedFile)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = "sk2server-mapped-reads";
    vfs.pAppData = real;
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
    if (vfs.iVersion >= 2)
        vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (vfs.iVersion >= 3) {
        vfs.xSetSystemCall = SetSystemCall;
        vfs.xGetSystemCall = GetSystemCall;
        vfs.xNextSystemCall = NextSystemCall;
    }
    if (vfs.iVersion >= 3) {
        systemOpen = reinterpret_cast<OpenCall>(real->xGetSystemCall(real, "open"));
        if (systemOpen != nullptr)
            real->xSetSystemCall(real, "open", reinterpret_cast<sqlite3_syscall_ptr>(NotedOpen));
    }
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
        return nullptr;
    InstallBusHandler();
    return &vfs;
}

} // namespace

const char *MappedReadsVfsName()
{
    static sqlite3_vfs *const vfs = Register();
    return vfs != nullptr ? vfs->zName : nullptr;
}

namespace {

// Starts or ends a scope on Db's main file and its log.
void Scope(sqlite3 *db, bool on)
{
    sqlite3_file_control(db, "main", kScopeControl, &on);
    sqlite3_file *log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
        log != nullptr && log->pMethods != nullptr)
        log->pMethods->xFileControl(log, kScopeControl, &on);
}

} // namespace

MappedReads::MappedReads(sqlite3 *db) : db_(db)
{
    Scope(db_, true);
}

MappedReads::~MappedReads()
{
    Scope(db_, false);
}

std::uint64_t MappedReadFaults()
{
    return faultsCaught.load(std::memory_order_relaxed);
}

} // namespace sk2server
