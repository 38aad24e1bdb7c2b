// Kill points of a test process: the calls a test chooses to count are
// counted, and a process that armed a kill point dies with SIGKILL just
// before the call of that number. Children run through runArmed, so that
// a parent learns how a child ended (support/child.h's waitChild status)
// and how many calls it made.
//
// Three seams feed the count, each for what its tests must cut:
// - the calls that change files (write, pwrite, ftruncate, fsync,
//   fdatasync, rename, link, unlink, rmdir), made by the library or by
//   Berkeley DB, stood in for when the including file defines
//   KILLPOINTS_SYSTEM_CALLS first (they are defined for the whole program:
//   do that in one test file of a binary only); renames can also be failed
//   on purpose;
// - Berkeley DB's own writes, through its I/O hooks (countBerkeleyDbWrites);
// - the writes through one open file's I/O vector (countWritesOf).
// A binary feeds it through one of them, or a call would count twice.
#ifndef VOK_TESTS_DB_KILLPOINTS_H
#define VOK_TESTS_DB_KILLPOINTS_H

#include <db.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

#include "support/child.h"
#include "vokio_internal.h"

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

// Every seam calls this just before the call it counts.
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

// The status runArmed and waitChild give a child that a kill point ended.
inline constexpr int kKilled = -SIGKILL;

// Runs body in a child armed at killAt (0: it only counts; calls() then
// tells the parent how many calls it made), killed after the given time
// if one is given; waitChild's status of the child.
template <class Body>
int runArmed(long killAt, Body&& body, std::optional<std::chrono::microseconds> killAfter = std::nullopt)
{
    counter();  // made before the fork, so that the child counts where the parent reads
    pid_t pid = ::forkChild([&] {
        arm(killAt);
        int rc = body();
        disarm();
        return rc;
    });
    if (killAfter) {
        std::this_thread::sleep_for(*killAfter);
        kill(pid, SIGKILL);
    }
    return ::waitChild(pid);
}

// Counts the writes Berkeley DB makes, through its own I/O hooks: only
// those, none of the library's own.
inline void countBerkeleyDbWrites()
{
    db_env_set_func_pwrite([](int fd, const void* buf, size_t n, off_t offset) -> ssize_t {
        reached();
        return pwrite(fd, buf, n, offset);
    });
    db_env_set_func_write([](int fd, const void* buf, size_t n) -> ssize_t {
        reached();
        return write(fd, buf, n);
    });
}

// Counts the writes through fd, whichever part of the library makes them,
// by giving it an I/O vector of its own.
inline void countWritesOf(FD_t fd)
{
    static FDIO_t underlying;
    static IoVector counting;
    underlying = fdGetIo(fd);
    counting = *underlying;
    counting.write = [](FD_t f, const void* buf, size_t count) {
        reached();
        return underlying->write(f, buf, count);
    };
    fdSetIo(fd, &counting);
}

}  // namespace killpoints

#ifdef KILLPOINTS_SYSTEM_CALLS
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

#endif  // KILLPOINTS_SYSTEM_CALLS

#endif
