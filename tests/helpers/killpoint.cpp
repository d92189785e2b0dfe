// Preloaded into a process (LD_PRELOAD), counts the calls that decide what a crash leaves on the
// disk, on files below one folder, and kills the process with SIGKILL just before the N-th:
//   creating a file (open/openat with O_CREAT or O_TMPFILE), mkdir, write/pwrite/writev to a
//   file opened below the folder, fsync/fdatasync of one (a folder's too), syncfs, ftruncate,
//   rename, link, unlink/rmdir, and close of a file that was written.
// Environment, read once at load and then removed, so that child processes run unwatched:
//   ZEPHYN_KILLPOINT_UNDER  the folder (absolute, without links); nothing is counted without it
//   ZEPHYN_KILLPOINT_AT     kill before the call with this number (from 1); unset: never
//   ZEPHYN_KILLPOINT_LOG    a file to append one line per counted call to: "<n> <kind> <path>",
//                           and before the kill "dirty <device> <inode>" for every file written
//                           (or truncated) since its last fsync/fdatasync, then "kill <n>": what
//                           a power cut at that moment may find holding other bytes than written
// A call numbered after the kill point waits for the kill, so no thread gets past it.
// Not linked into anything: the tests start the launcher with it preloaded.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int kMaxFd = 65536;
constexpr size_t kPathMax = 4096;

char g_under[kPathMax];
size_t g_underLength = 0;
long g_killAt = 0;
int g_log = -1;
std::atomic<long> g_count { 0 };
// Per descriptor: 0 not below the folder, 1 below it, 2 below it and written.
std::atomic<unsigned char> g_tracked[kMaxFd];

// Files written and not flushed since, by device and inode.
constexpr int kMaxDirty = 8192;
struct Inode
{
    dev_t device;
    ino_t inode;
};
Inode g_dirty[kMaxDirty];
int g_dirtyCount = 0;
std::atomic_flag g_dirtyLock = ATOMIC_FLAG_INIT;

struct DirtyLock
{
    DirtyLock()
    {
        while (g_dirtyLock.test_and_set(std::memory_order_acquire)) { }
    }
    ~DirtyLock() { g_dirtyLock.clear(std::memory_order_release); }
};

void setDirty(int fd, bool dirty)
{
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return;
    DirtyLock lock;
    for (int i = 0; i < g_dirtyCount; ++i) {
        if (g_dirty[i].device == status.st_dev && g_dirty[i].inode == status.st_ino) {
            if (!dirty)
                g_dirty[i] = g_dirty[--g_dirtyCount];
            return;
        }
    }
    if (dirty && g_dirtyCount < kMaxDirty)
        g_dirty[g_dirtyCount++] = { status.st_dev, status.st_ino };
}

template<typename F> F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool below(const char* path)
{
    return g_underLength > 0 && std::strncmp(path, g_under, g_underLength) == 0
        && (path[g_underLength] == '/' || path[g_underLength] == '\0');
}

// The absolute path `path` names relative to `dirfd`, in `out`; false when it cannot be told.
bool resolve(int dirfd, const char* path, char* out)
{
    if (path == nullptr)
        return false;
    if (path[0] == '/') {
        std::snprintf(out, kPathMax, "%s", path);
        return true;
    }
    char base[kPathMax];
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base) == nullptr)
            return false;
    } else {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t length = readlink(link, base, sizeof base - 1);
        if (length < 0)
            return false;
        base[length] = '\0';
    }
    const int length = path[0] == '\0' ? std::snprintf(out, kPathMax, "%s", base)
                                       : std::snprintf(out, kPathMax, "%s/%s", base, path);
    return length > 0 && size_t(length) < kPathMax;
}

bool fdPath(int fd, char* out)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, out, kPathMax - 1);
    if (length < 0)
        return false;
    out[length] = '\0';
    return true;
}

bool tracked(int fd)
{
    return fd >= 0 && fd < kMaxFd && g_tracked[fd].load() != 0;
}

void writeLog(const char* format, ...)
{
    if (g_log < 0)
        return;
    char line[2 * kPathMax + 64];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    static const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (length > 0)
        realWrite(g_log, line, std::min(size_t(length), sizeof line - 1));
}

// Counts one call; kills the process when it is the one to stop before.
void count(const char* kind, const char* path, const char* second = nullptr)
{
    const long n = ++g_count;
    if (g_killAt > 0 && n > g_killAt) {
        for (;;)
            pause(); // the kill is on its way
    }
    if (second != nullptr)
        writeLog("%ld %s %s -> %s\n", n, kind, path, second);
    else
        writeLog("%ld %s %s\n", n, kind, path);
    if (n == g_killAt) {
        {
            DirtyLock lock;
            for (int i = 0; i < g_dirtyCount; ++i)
                writeLog("dirty %llu %llu\n", static_cast<unsigned long long>(g_dirty[i].device),
                         static_cast<unsigned long long>(g_dirty[i].inode));
        }
        writeLog("kill %ld\n", n);
        kill(getpid(), SIGKILL);
        for (;;)
            pause();
    }
}

void countFd(const char* kind, int fd)
{
    char path[kPathMax];
    if (!fdPath(fd, path))
        std::snprintf(path, sizeof path, "fd %d", fd);
    count(kind, path);
}

bool creates(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Before an open: counts a creation below the folder.
void beforeOpen(int dirfd, const char* path, int flags)
{
    char full[kPathMax];
    if (g_underLength > 0 && creates(flags) && resolve(dirfd, path, full) && below(full))
        count("create", full);
}

// After an open: remembers whether the descriptor is below the folder.
int afterOpen(int fd)
{
    if (fd >= 0 && fd < kMaxFd) {
        char path[kPathMax];
        g_tracked[fd].store(g_underLength > 0 && fdPath(fd, path) && below(path) ? 1 : 0);
    }
    return fd;
}

void beforeWrite(int fd)
{
    if (!tracked(fd))
        return;
    g_tracked[fd].store(2);
    countFd("write", fd);
    setDirty(fd, true);
}

void beforePathCall(const char* kind, int dirfd, const char* path)
{
    char full[kPathMax];
    if (g_underLength > 0 && resolve(dirfd, path, full) && below(full))
        count(kind, full);
}

void beforeTwoPaths(const char* kind, int fromDir, const char* from, int toDir, const char* to)
{
    if (g_underLength == 0)
        return;
    char source[kPathMax];
    char target[kPathMax];
    const bool hasSource = resolve(fromDir, from, source);
    const bool hasTarget = resolve(toDir, to, target);
    if ((hasSource && below(source)) || (hasTarget && below(target)))
        count(kind, hasSource ? source : "?", hasTarget ? target : "?");
}

int modeArgument(int flags, va_list arguments)
{
    return creates(flags) ? va_arg(arguments, int) : 0;
}

__attribute__((constructor)) void load()
{
    if (const char* under = std::getenv("ZEPHYN_KILLPOINT_UNDER"); under != nullptr && *under) {
        std::snprintf(g_under, sizeof g_under, "%s", under);
        g_underLength = std::strlen(g_under);
        while (g_underLength > 1 && g_under[g_underLength - 1] == '/')
            g_under[--g_underLength] = '\0';
    }
    if (const char* at = std::getenv("ZEPHYN_KILLPOINT_AT"))
        g_killAt = std::strtol(at, nullptr, 10);
    if (const char* log = std::getenv("ZEPHYN_KILLPOINT_LOG"); log != nullptr && *log) {
        static const auto realOpen = next<int (*)(const char*, int, ...)>("open");
        g_log = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    unsetenv("ZEPHYN_KILLPOINT_UNDER");
    unsetenv("ZEPHYN_KILLPOINT_AT");
    unsetenv("ZEPHYN_KILLPOINT_LOG");
    unsetenv("LD_PRELOAD");
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int mode = modeArgument(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    beforeOpen(AT_FDCWD, path, flags);
    return afterOpen(real(path, flags, mode));
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int mode = modeArgument(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    beforeOpen(AT_FDCWD, path, flags);
    return afterOpen(real(path, flags, mode));
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int mode = modeArgument(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    beforeOpen(dirfd, path, flags);
    return afterOpen(real(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int mode = modeArgument(flags, arguments);
    va_end(arguments);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    beforeOpen(dirfd, path, flags);
    return afterOpen(real(dirfd, path, flags, mode));
}

int creat(const char* path, mode_t mode)
{
    static const auto real = next<int (*)(const char*, mode_t)>("creat");
    beforeOpen(AT_FDCWD, path, O_CREAT);
    return afterOpen(real(path, mode));
}

int creat64(const char* path, mode_t mode)
{
    static const auto real = next<int (*)(const char*, mode_t)>("creat64");
    beforeOpen(AT_FDCWD, path, O_CREAT);
    return afterOpen(real(path, mode));
}

int mkdir(const char* path, mode_t mode)
{
    static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
    beforePathCall("mkdir", AT_FDCWD, path);
    return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode)
{
    static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
    beforePathCall("mkdir", dirfd, path);
    return real(dirfd, path, mode);
}

ssize_t write(int fd, const void* data, size_t size)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    beforeWrite(fd);
    return real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    beforeWrite(fd);
    return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    beforeWrite(fd);
    return real(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* vector, int count)
{
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    beforeWrite(fd);
    return real(fd, vector, count);
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    if (tracked(fd)) {
        countFd("fsync", fd);
        setDirty(fd, false);
    }
    return real(fd);
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    if (tracked(fd)) {
        countFd("fdatasync", fd);
        setDirty(fd, false);
    }
    return real(fd);
}

// Flushes every file of the file system the descriptor lies on.
int syncfs(int fd)
{
    static const auto real = next<int (*)(int)>("syncfs");
    struct stat status = {};
    if (fstat(fd, &status) == 0) {
        if (tracked(fd))
            countFd("syncfs", fd);
        DirtyLock lock;
        for (int i = 0; i < g_dirtyCount;) {
            if (g_dirty[i].device == status.st_dev)
                g_dirty[i] = g_dirty[--g_dirtyCount];
            else
                ++i;
        }
    }
    return real(fd);
}

int ftruncate(int fd, off_t length)
{
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    if (tracked(fd)) {
        countFd("truncate", fd);
        setDirty(fd, true);
    }
    return real(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    if (tracked(fd)) {
        countFd("truncate", fd);
        setDirty(fd, true);
    }
    return real(fd, length);
}

int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < kMaxFd) {
        if (g_tracked[fd].load() == 2)
            countFd("close", fd);
        g_tracked[fd].store(0);
    }
    return real(fd);
}

int rename(const char* from, const char* to)
{
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    beforeTwoPaths("rename", AT_FDCWD, from, AT_FDCWD, to);
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    beforeTwoPaths("rename", fromDir, from, toDir, to);
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    static const auto real
        = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    beforeTwoPaths("rename", fromDir, from, toDir, to);
    return real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to)
{
    static const auto real = next<int (*)(const char*, const char*)>("link");
    beforeTwoPaths("link", AT_FDCWD, from, AT_FDCWD, to);
    return real(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    beforeTwoPaths("link", fromDir, from, toDir, to);
    return real(fromDir, from, toDir, to, flags);
}

int unlink(const char* path)
{
    static const auto real = next<int (*)(const char*)>("unlink");
    beforePathCall("unlink", AT_FDCWD, path);
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags)
{
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    beforePathCall((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", dirfd, path);
    return real(dirfd, path, flags);
}

int rmdir(const char* path)
{
    static const auto real = next<int (*)(const char*)>("rmdir");
    beforePathCall("rmdir", AT_FDCWD, path);
    return real(path);
}

} // extern "C"
