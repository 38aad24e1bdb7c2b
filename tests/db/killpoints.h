// Kill points of a test process: the calls that change files (write,
// pwrite, ftruncate, fsync, fdatasync, rename, link, unlink, rmdir), made by the
// library or by Berkeley DB, are counted, and a process that armed a kill
// point dies with SIGKILL just before the call of that number. Renames can
// also be failed on purpose. The header defines those calls for the whole
// program: include it in one test file of a binary only.
#ifndef VOK_TESTS_DB_KILLPOINTS_H
#define VOK_TESTS_DB_KILLPOINTS_H

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace killpoints {

// Counted in memory shared with children, so that a parent learns how
// many calls a child made before it ended.
struct Counter {
    long calls;   // calls made since the last arm
    long killAt;  // 0: no kill; n: die before call n
    long marked;  // the call current at the last mark
    bool armed;
    bool noSync;  // syncs return at once, in every process
};

inline Counter& counter()
{
    static Counter* c = [] {
        void* p = mmap(nullptr, sizeof(Counter), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return static_cast<Counter*>(p == MAP_FAILED ? nullptr : p);
    }();
    return *c;
}

// Starts counting in this process (and its children): with killAt n > 0
// the process dies before its n-th call.
inline void arm(long killAt)
{
    counter().calls = 0;
    counter().marked = 0;
    counter().killAt = killAt;
    counter().armed = true;
}

inline void disarm()
{
    counter().armed = false;
    counter().killAt = 0;
}

// Whether syncs wait for the disk (they do unless a test says otherwise);
// tests that only kill processes need not wait.
inline void syncToDisk(bool on)
{
    counter().noSync = !on;
}

inline bool syncing()
{
    return !counter().armed && !counter().noSync;
}

inline long calls()
{
    return counter().calls;
}

// Notes the call being made (from a rename fault hook, say), so that a
// parent learns where in a child's run something happened.
inline void mark()
{
    counter().marked = counter().calls;
}

inline long marked()
{
    return counter().marked;
}

inline void reached()
{
    Counter& c = counter();
    if (!c.armed)
        return;
    if (++c.calls == c.killAt)
        kill(getpid(), SIGKILL);
}

// Return an error number to fail a rename instead of making it.
inline std::function<int(const char*, const char*)>& renameFault()
{
    static std::function<int(const char*, const char*)> f;
    return f;
}

}  // namespace killpoints

extern "C" {

// Each goes to the kernel itself: the real functions may be the
// sanitizer's, which would call back into these. (Not inline: the
// definitions must exist for the shared libraries to bind to.)
ssize_t write(int fd, const void* buf, size_t n)
{
    killpoints::reached();
    return syscall(SYS_write, fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
    killpoints::reached();
    return syscall(SYS_pwrite64, fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset)
{
    killpoints::reached();
    return syscall(SYS_pwrite64, fd, buf, n, offset);
}

int ftruncate(int fd, off_t length) noexcept
{
    killpoints::reached();
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

// An armed process counts its syncs without waiting for the disk: what a
// SIGKILL leaves is what the kernel holds, synced or not.
int fsync(int fd)
{
    killpoints::reached();
    return killpoints::syncing() ? static_cast<int>(syscall(SYS_fsync, fd)) : 0;
}

int fdatasync(int fd)
{
    killpoints::reached();
    return killpoints::syncing() ? static_cast<int>(syscall(SYS_fdatasync, fd)) : 0;
}

int rename(const char* oldpath, const char* newpath) noexcept
{
    killpoints::reached();
    if (killpoints::renameFault()) {
        int err = killpoints::renameFault()(oldpath, newpath);
        if (err) {
            errno = err;
            return -1;
        }
    }
    return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, oldpath, AT_FDCWD, newpath));
}

int link(const char* oldpath, const char* newpath) noexcept
{
    killpoints::reached();
    return static_cast<int>(syscall(SYS_linkat, AT_FDCWD, oldpath, AT_FDCWD, newpath, 0));
}

int unlink(const char* path) noexcept
{
    killpoints::reached();
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int rmdir(const char* path) noexcept
{
    killpoints::reached();
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

}  // extern "C"

#endif
