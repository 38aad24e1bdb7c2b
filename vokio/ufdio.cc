// The URL-aware layer: opens a path by its kind (a local file, or "-" for
// standard input and output) and moves whole counts through the plain layer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os2compat.h"
#include "urlsafe.h"
#include "vokio_internal.h"

namespace {

const IoVector ufdioVector = {
    ufdRead, ufdWrite, ufdSeek, ufdClose, fdLink, fdFree, fdNew, fdFileno,
    ufdOpen, nullptr, fdGetFp, nullptr,
    // Directory and name operations arrive with the URL-aware path calls.
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

FDIO_t ufdio = &ufdioVector;

FD_t ufdOpen(const char* url, int flags, mode_t mode)
{
    const char* path = nullptr;
    UrlType type = urlPath(url, &path);
    if (ioDebug)
        fprintf(stderr, "*** ufdOpen(%s,0x%x,0%o)\n", urlSafeText(url).c_str(), static_cast<unsigned>(flags),
                static_cast<unsigned>(mode));

    FD_t fd = nullptr;
    switch (type) {
    case URL_FTP:
    case URL_HTTP:
        // No network client in this build: the open fails with a reason.
        errno = EPROTONOSUPPORT;
        return nullptr;
    case URL_DASH:
        assert(!(flags & O_RDWR));
        fd = fdDup((flags & O_WRONLY) ? STDOUT_FILENO : STDIN_FILENO);
        if (fd == nullptr)
            return nullptr;
        fdSetIo(fd, ufdio);
        fd->rd_timeoutsecs = 600;
        fd->bytesRemain = -1;
        fd->contentLength = -1;
        break;
    case URL_PLAIN:
    case URL_FILE:
        fd = fdOpen(path, flags, mode);
        if (fd == nullptr)
            return nullptr;
        fdSetIo(fd, ufdio);
        fd->rd_timeoutsecs = 1;
        fd->bytesRemain = -1;
        fd->contentLength = -1;
        break;
    }

    fd->urlType = type;
    if (Fileno(fd) < 0) {
        ufdClose(fd);
        return nullptr;
    }
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tufdOpen(\"%s\",%x,0%o) %s\n", urlSafeText(url).c_str(),
                static_cast<unsigned>(flags), static_cast<unsigned>(mode), fdDescribe(fd));
    return fd;
}

ssize_t ufdRead(FD_t fd, void* buf, size_t count)
{
    FDSANE(fd);
    char* p = static_cast<char*>(buf);
    if (count > 0)
        p[0] = '\0';
    if (fdGetIo(fd) == fdio) {
        struct stat st;
        if (fstat(fdFileno(fd), &st) == 0 && S_ISREG(st.st_mode))
            return fdRead(fd, buf, count);
    }
    assert(fd->rd_timeoutsecs >= 0);
    size_t total = 0;
    while (total < count) {
        if (fd->bytesRemain == 0)
            return static_cast<ssize_t>(total);
        int ready = fdReadable(fd, fd->rd_timeoutsecs);
        if (ready <= 0)
            return static_cast<ssize_t>(total);
        ssize_t rc = fdRead(fd, p + total, count - total);
        if (rc < 0) {
            if (vokWouldBlock(errno))
                continue;
            if (ioDebug)
                fprintf(stderr, "*** read: rc %d errno %d %s \"%.*s\"\n", static_cast<int>(rc), errno,
                        strerror(errno), static_cast<int>(total), p);
            return rc;
        }
        if (rc == 0)
            return static_cast<ssize_t>(total);
        total += static_cast<size_t>(rc);
    }
    return static_cast<ssize_t>(count);
}

ssize_t ufdWrite(FD_t fd, const void* buf, size_t count)
{
    FDSANE(fd);
    const char* p = static_cast<const char*>(buf);
    size_t total = 0;
    while (total < count) {
        if (fd->bytesRemain == 0) {
            fprintf(stderr, "*** ufdWrite fd %p WRITE PAST END OF CONTENT\n", static_cast<void*>(fd));
            return static_cast<ssize_t>(total);
        }
        int ready = fdWritable(fd, 2);
        if (ready <= 0)
            return static_cast<ssize_t>(total);
        ssize_t rc = fdWrite(fd, p + total, count - total);
        if (rc < 0) {
            if (vokWouldBlock(errno))
                continue;
            if (ioDebug)
                fprintf(stderr, "*** write: rc %d errno %d %s \"%.*s\"\n", static_cast<int>(rc), errno,
                        strerror(errno), static_cast<int>(count), p);
            return rc;
        }
        if (rc == 0)
            return static_cast<ssize_t>(total);
        total += static_cast<size_t>(rc);
    }
    return static_cast<ssize_t>(count);
}

int ufdSeek(FD_t fd, int64_t offset, int whence)
{
    FDSANE(fd);
    setmode(fdFileno(fd), O_BINARY);
    if (fd->urlType != URL_PLAIN && fd->urlType != URL_FILE)
        return -2;
    return fdSeek(fd, offset, whence);
}

int ufdClose(FD_t fd)
{
    FDSANE(fd);
    return fdClose(fd);
}
