// Path resolution inside an install root, and the *at calls on its results.
#include "rootdir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

#ifndef __NR_fchmodat2
// Lets the code build with kernel headers that lack the number. A running kernel without the call
// answers ENOSYS, which chmod handles.
#define __NR_fchmodat2 452
#endif

namespace {

// Shared by all RootDir objects. It becomes true the first time the kernel answers ENOSYS to
// openat2, so later lookups go straight to walk instead of failing first.
bool walkOnly = false;

// Symbolic links one resolution may expand, as the kernel allows.
constexpr int kMaxLinks = 40;

// Splits text at slashes, dropping empty components but keeping "." and "..": "a//b/" gives "a",
// "b". With front set the parts go before what is already queued, as the target of a link must be
// walked before the rest of the path.
void splitInto(std::deque<std::string>* out, std::string_view text, bool front)
{
    // Collected first and inserted as a block, since pushing them to the front one by one would
    // reverse their order.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos)
            slash = text.size();
        if (slash > start)
            parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    if (front)
        out->insert(out->begin(), parts.begin(), parts.end());
    else
        out->insert(out->end(), parts.begin(), parts.end());
}

// Whether anything but "" and "." is left to walk.
bool onlyEmpty(const std::deque<std::string>& todo)
{
    for (const std::string& c : todo)
        if (!c.empty() && c != ".")
            return false;
    return true;
}

// Lets the kernel do the whole lookup with rootfd as its root: absolute links and ".." stay inside
// it, and the magic links of procfs are refused. Returns a descriptor the caller owns, or -1 with
// errno set.
int openat2InRoot(int rootfd, const char* rel, uint64_t flags)
{
    // The kernel rejects nonzero fields that it does not expect, so the structure starts zeroed.
    struct open_how how = {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // A rename elsewhere during the lookup makes the kernel ask for a retry.
    for (int tries = 0;; tries++) {
        // At most 17 attempts are made; if the last one also ends in EAGAIN, that error goes to
        // the caller.
        long fd = syscall(SYS_openat2, rootfd, rel, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN || tries >= 16)
            return static_cast<int>(fd);
    }
}

// A path relative to the root, "." for the root itself.
std::string relative(std::string_view path)
{
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return path.empty() ? std::string(".") : std::string(path);
}

}  // namespace

void RootDir::forceWalk(bool on)
{
    // Passing false also undoes the switch made after an ENOSYS, so the next lookup tries openat2
    // again.
    walkOnly = on;
}

RootDir::~RootDir()
{
    close();
}

int RootDir::open(const char* root)
{
    close();
    if (root == nullptr || *root == '\0')
        root = "/";
    // O_PATH gives a handle that serves only as a starting point for lookups. On failure rootfd_
    // stays negative, and parent and stat then answer EBADF.
    rootfd_ = ::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return rootfd_ < 0 ? -1 : 0;
}

void RootDir::close()
{
    forget();
    if (rootfd_ >= 0)
        ::close(rootfd_);
    rootfd_ = -1;
}

// Needed after a change that may make a cached path lead elsewhere. It also closes descriptors
// obtained from parent, so callers use it only after their last call on those.
void RootDir::forget()
{
    for (Cached& c : cache_) {
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
        c.dir.clear();
    }
}

// Resolves path in user space where openat2 is missing. Components are taken from the front of a
// queue and opened one at a time from the innermost directory, with ".." stepping back along the
// descriptors already held. In "a/../../b", "a" is opened and dropped, the second ".." finds the
// chain empty, and "b" is opened in the root. The caller owns the returned descriptor.
int RootDir::walk(const std::string& path, bool followLast)
{
    std::vector<int> chain;  // directories below the root, innermost last
    auto closeChain = [&chain] {
        for (int fd : chain)
            ::close(fd);
        chain.clear();
    };
    std::deque<std::string> todo;
    splitInto(&todo, path, false);
    int links = 0;
    while (!todo.empty()) {
        std::string comp = std::move(todo.front());
        todo.pop_front();
        if (comp.empty() || comp == ".")
            continue;
        // Dropping a descriptor instead of opening ".." means that a directory moved during the
        // walk cannot lead it out of the root.
        if (comp == "..") {
            // Above the root is the root, as in a chroot.
            if (!chain.empty()) {
                ::close(chain.back());
                chain.pop_back();
            }
            continue;
        }
        // Trailing "." components do not count, so in "a/." the "a" is last. A remaining ".." does
        // count, and what stands before it must be a directory.
        const bool last = onlyEmpty(todo);
        int cur = chain.empty() ? rootfd_ : chain.back();
        // With O_PATH and O_NOFOLLOW together a symbolic link is itself opened, so the type check
        // and the reading of its target concern the same object even if the name is replaced in
        // between.
        int fd = openat(cur, comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            // The close calls below may change errno, so the reason is kept and put back last.
            int err = errno;
            if (fd >= 0)
                ::close(fd);
            closeChain();
            errno = err;
            return -1;
        }
        if (S_ISLNK(st.st_mode) && (!last || followLast)) {
            char target[PATH_MAX];
            // The empty path means the link behind fd itself. The result has no terminator, and
            // one that fills the buffer may have been cut, so it is refused as too long.
            ssize_t n = readlinkat(fd, "", target, sizeof target);
            int err = errno;
            ::close(fd);
            // The counter grows only after a good read; link number 41 ends the walk with ELOOP,
            // which also stops links that point at each other.
            if (n < 0 || n == static_cast<ssize_t>(sizeof target) || ++links > kMaxLinks) {
                closeChain();
                errno = n < 0 ? err : n == static_cast<ssize_t>(sizeof target) ? ENAMETOOLONG : ELOOP;
                return -1;
            }
            std::string_view t(target, static_cast<size_t>(n));
            // An absolute target starts again at the install root. A relative one continues from
            // the link's directory, as the link was never put on the chain: "a/l/x" with l
            // pointing to "../b" queues "..", "b", "x" and ends at "b/x".
            if (!t.empty() && t.front() == '/')
                closeChain();
            splitInto(&todo, t, true);
            continue;
        }
        // Checked here because a following ".." just shortens the chain, and "file/.." would
        // otherwise succeed.
        if (!last && !S_ISDIR(st.st_mode)) {
            ::close(fd);
            closeChain();
            errno = ENOTDIR;
            return -1;
        }
        chain.push_back(fd);
    }
    // The path came back to the root. A duplicate is returned so that the caller can close its
    // result without closing rootfd_.
    if (chain.empty())
        return fcntl(rootfd_, F_DUPFD_CLOEXEC, 0);
    int result = chain.back();
    chain.pop_back();
    closeChain();
    return result;
}

// Returns a directory descriptor that the cache owns; the caller must not close it, and it lasts
// until it is replaced or forget runs. The key is the text of the path, so two spellings of one
// directory take two entries.
int RootDir::resolveDir(const std::string& dir)
{
    for (int i = 0; i < 2; i++) {
        if (cache_[i].fd >= 0 && cache_[i].dir == dir) {
            lastUsed_ = i;
            return cache_[i].fd;
        }
    }
    int fd = -1;
    if (!walkOnly) {
        fd = openat2InRoot(rootfd_, dir.c_str(), O_PATH | O_DIRECTORY);
        // ENOSYS falls through to the walk within this same call; other errors are returned as
        // they are.
        if (fd < 0 && errno == ENOSYS)
            walkOnly = true;
    }
    if (walkOnly) {
        fd = walk(dir, true);
        // walk accepts a last component of any type, so this check supplies what O_DIRECTORY does
        // for openat2.
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
            ::close(fd);
            fd = -1;
            errno = ENOTDIR;
        }
    }
    // A failed lookup returns before anything is replaced, leaving both entries usable.
    if (fd < 0)
        return -1;
    // The entry not used last goes, so the two directories of a rename or a
    // link stay open together.
    int victim = 1 - lastUsed_;
    if (cache_[victim].fd >= 0)
        ::close(cache_[victim].fd);
    cache_[victim].dir = dir;
    cache_[victim].fd = fd;
    // For a rename with two uncached directories and lastUsed_ 0, the source goes to slot 1 and
    // the destination then to slot 0, so the first descriptor is still open.
    lastUsed_ = victim;
    return fd;
}

// Splits path into a directory, resolved inside the root with its links followed, and a last name
// left for the caller's *at call. "/usr/bin/x" gives the descriptor of "usr/bin" and the name "x".
// The descriptor is borrowed from the cache or is rootfd_ itself.
int RootDir::parent(const char* path, std::string* name)
{
    if (rootfd_ < 0) {
        errno = EBADF;
        return -1;
    }
    std::string_view p(path ? path : "");
    // With trailing slashes gone, "l/" means the name l itself, even where it is a symbolic link.
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    size_t slash = p.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
    std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // An empty or null path, or one made of slashes, is the root.
    if (base.empty()) {
        *name = ".";
        return rootfd_;
    }
    if (base == ".") {
        // "a/." names a itself.
        *name = ".";
        std::string d = relative(dir);
        return d == "." ? rootfd_ : resolveDir(d);
    }
    // The *at call would look ".." up from the descriptor alone, and from the root that leads
    // outside it.
    if (base == "..") {
        errno = EINVAL;
        return -1;
    }
    name->assign(base);
    std::string d = relative(dir);
    return d == "." ? rootfd_ : resolveDir(d);
}

template <typename Call>
int RootDir::atParent(const char* path, Call call)
{
    std::string name;
    int dfd = parent(path, &name);
    return dfd < 0 ? -1 : static_cast<int>(call(dfd, name.c_str()));
}

// Tells whether changing this name could alter where a cached path leads: a path can pass through
// a directory or a link, not through another kind of file. With nothing cached the fstatat is
// saved. It has to be asked before the change, while the name still exists.
bool RootDir::isDirOrLink(int dirfd, const std::string& name)
{
    if (cache_[0].fd < 0 && cache_[1].fd < 0)
        return false;
    struct stat st;
    return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
}

int RootDir::lstat(const char* path, struct stat* st)
{
    return atParent(path, [st](int dfd, const char* name) { return fstatat(dfd, name, st, AT_SYMLINK_NOFOLLOW); });
}

// Follows a link in the last component too, so the whole path is resolved inside the root instead
// of going through parent, whose *at calls would follow that link from the real root. The
// descriptor is not cached.
int RootDir::stat(const char* path, struct stat* st)
{
    if (rootfd_ < 0) {
        errno = EBADF;
        return -1;
    }
    std::string rel = relative(path ? path : "");
    int fd = -1;
    if (!walkOnly) {
        // O_PATH needs no read permission on the file and does not open a device or wait on a
        // FIFO.
        fd = openat2InRoot(rootfd_, rel.c_str(), O_PATH);
        if (fd < 0 && errno == ENOSYS)
            walkOnly = true;
    }
    if (walkOnly)
        fd = walk(rel, true);
    if (fd < 0)
        return -1;
    int rc = fstat(fd, st);
    int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}

int RootDir::mkdir(const char* path, mode_t mode)
{
    return atParent(path, [mode](int dfd, const char* name) { return mkdirat(dfd, name, mode); });
}

int RootDir::rmdir(const char* path)
{
    std::string name;
    int dfd = parent(path, &name);
    if (dfd < 0)
        return -1;
    int rc = unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
    // What was removed is known to be a directory. A cached descriptor would still refer to the
    // removed one even after the same path is made again.
    if (rc == 0)
        forget();
    return rc;
}

int RootDir::unlink(const char* path)
{
    std::string name;
    int dfd = parent(path, &name);
    if (dfd < 0)
        return -1;
    // Removing a regular file keeps the cache, so unlinking many files in one directory resolves
    // it once.
    bool onTheWay = isDirOrLink(dfd, name);
    int rc = unlinkat(dfd, name.c_str(), 0);
    if (rc == 0 && onTheWay)
        forget();
    return rc;
}

int RootDir::rename(const char* from, const char* to, bool plainNames)
{
    std::string fromName, toName;
    int fromfd = parent(from, &fromName);
    if (fromfd < 0)
        return -1;
    int tofd = parent(to, &toName);
    if (tofd < 0)
        return -1;
    // The destination counts as well, because a rename can replace a link or a directory there.
    // plainNames is the caller's word that neither name is one, which saves the two lookups; if it
    // is wrong, cached paths go stale.
    bool onTheWay = !plainNames && (isDirOrLink(fromfd, fromName) || isDirOrLink(tofd, toName));
    int rc = renameat(fromfd, fromName.c_str(), tofd, toName.c_str());
    if (rc == 0 && onTheWay)
        forget();
    return rc;
}

int RootDir::link(const char* from, const char* to)
{
    std::string fromName, toName;
    int fromfd = parent(from, &fromName);
    if (fromfd < 0)
        return -1;
    int tofd = parent(to, &toName);
    // Flag 0 links a symbolic link itself instead of its target. The new name must not exist yet,
    // so no cached path can depend on it and the cache is kept.
    return tofd < 0 ? -1 : linkat(fromfd, fromName.c_str(), tofd, toName.c_str(), 0);
}

int RootDir::symlink(const char* target, const char* path)
{
    // The target is stored as given, without resolving it; an absolute one is taken from the
    // install root when a lookup here follows it.
    return atParent(path, [target](int dfd, const char* name) { return symlinkat(target, dfd, name); });
}

int RootDir::mknod(const char* path, mode_t mode, dev_t dev)
{
    return atParent(path, [mode, dev](int dfd, const char* name) { return mknodat(dfd, name, mode, dev); });
}

int RootDir::mkfifo(const char* path, mode_t mode)
{
    return atParent(path, [mode](int dfd, const char* name) { return mkfifoat(dfd, name, mode); });
}

int RootDir::chown(const char* path, uid_t uid, gid_t gid)
{
    return atParent(path, [uid, gid](int dfd, const char* name) {
        return fchownat(dfd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
    });
}

int RootDir::chmod(const char* path, mode_t mode)
{
    return atParent(path, [mode](int dfd, const char* name) {
        long rc = syscall(__NR_fchmodat2, dfd, name, mode, AT_SYMLINK_NOFOLLOW);
        // ENOSYS alone leads to the fallback; another error, such as the refusal to change a link,
        // is the final answer.
        if (rc == 0 || errno != ENOSYS)
            return static_cast<int>(rc);
        // Older kernels: the C library checks the type through an O_PATH
        // descriptor and refuses a link the same way.
        return fchmodat(dfd, name, mode, AT_SYMLINK_NOFOLLOW);
    });
}

int RootDir::utime(const char* path, time_t mtime)
{
    return atParent(path, [mtime](int dfd, const char* name) {
        // The first entry is the access time and the second the modification time; both get mtime
        // with zero nanoseconds.
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        return utimensat(dfd, name, times, AT_SYMLINK_NOFOLLOW);
    });
}

ssize_t RootDir::readlink(const char* path, char* buf, size_t size)
{
    // The text in buf gets no terminator, and a count equal to size may mean that it was cut.
    return atParent(path, [buf, size](int dfd, const char* name) { return readlinkat(dfd, name, buf, size); });
}

int RootDir::create(const char* path, mode_t mode)
{
    return atParent(path, [mode](int dfd, const char* name) {
        // O_EXCL makes an existing name an error, even a dangling link, so nothing is overwritten
        // or written through. The umask still applies to mode, and the caller closes the
        // descriptor.
        return openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
}

int RootDir::openRead(const char* path)
{
    // A FIFO put where a file was must not hold the open up forever.
    return atParent(path, [](int dfd, const char* name) {
        // A link as the last name fails with ELOOP. O_NONBLOCK stays set on the descriptor the
        // caller receives and has to close.
        return openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
}
