// Paths of a package resolved inside an install root as chroot(2) would
// resolve them, while the process keeps its own root: the directory of a
// path is reached with openat2 (RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS),
// or by a walk of its components that expands symbolic links inside the
// root where openat2 is missing, and the last component is worked on with
// the *at calls and never followed. So ".." and links never lead out of the
// root, and links inside it (/bin -> usr/bin) still work.
#ifndef VOK_TRANSACTION_ROOTDIR_H
#define VOK_TRANSACTION_ROOTDIR_H

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

// Every path below is a path inside the root ("/usr/bin/x"; one without the
// leading '/' counts from the root as well). A last component "." or "/"
// names the root itself; ".." as last component is refused with EINVAL, so
// no call reaches the directory above the root. Results are those of the
// system call: 0 (a descriptor, a length), or -1 with errno, also when a
// directory on the way is missing or not a directory.
class RootDir {
public:
    RootDir() = default;
    ~RootDir();
    RootDir(const RootDir&) = delete;
    RootDir& operator=(const RootDir&) = delete;

    // Opens root, a path of the host (NULL or "" is "/"); closes any root
    // opened before. 0, or -1 with errno.
    int open(const char* root);
    void close();
    bool isOpen() const { return rootfd_ >= 0; }

    int lstat(const char* path, struct stat* st);
    // Follows a last symbolic link too, inside the root.
    int stat(const char* path, struct stat* st);
    int mkdir(const char* path, mode_t mode);
    int rmdir(const char* path);
    int unlink(const char* path);  // never removes a directory
    // plainNames: the caller knows that neither name is a directory or a
    // link that a cached directory may have been reached through (a file it
    // just made, renamed over a file or over nothing), so nothing is looked
    // at first.
    int rename(const char* from, const char* to, bool plainNames = false);
    // A hard link to from itself (to a symbolic link, not its target).
    int link(const char* from, const char* to);
    int symlink(const char* target, const char* path);
    int mknod(const char* path, mode_t mode, dev_t dev);
    int mkfifo(const char* path, mode_t mode);
    int chown(const char* path, uid_t uid, gid_t gid);
    // A symbolic link has no mode of its own: EOPNOTSUPP.
    int chmod(const char* path, mode_t mode);
    // Access and modification time.
    int utime(const char* path, time_t mtime);
    ssize_t readlink(const char* path, char* buf, size_t size);
    // A new file opened for writing: O_CREAT | O_EXCL | O_NOFOLLOW, so an
    // existing name (a planted link included) fails with EEXIST.
    int create(const char* path, mode_t mode);
    // An existing file opened for reading; a last symbolic link fails, and
    // a FIFO opens without waiting for a writer (the caller checks what it
    // got).
    int openRead(const char* path);

    // For tests: resolve every directory by the walk, as without openat2.
    static void forceWalk(bool on);

private:
    struct Cached {
        std::string dir;
        int fd = -1;
    };
    // The directory holding path's last component (a descriptor the object
    // keeps; valid until the next call) and that component in *name.
    int parent(const char* path, std::string* name);
    // call (directory descriptor, last component) on path's parent, or -1
    // when the parent cannot be reached.
    template <typename Call>
    int atParent(const char* path, Call call);
    int resolveDir(const std::string& dir);
    int walk(const std::string& path, bool followLast);
    // After an operation that may have replaced or removed a directory or a
    // link on the way to a cached directory.
    void forget();
    bool isDirOrLink(int dirfd, const std::string& name);

    int rootfd_ = -1;
    Cached cache_[2];
    int lastUsed_ = 0;
};

#endif
