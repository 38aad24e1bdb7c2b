// The URL-aware layer: opens a path by its kind (a local file, "-" for
// standard input and output, an FTP or HTTP URL), moves whole counts through
// the plain layer, and copies one descriptor into another.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net.h"
#include "os2compat.h"
#include "urlsafe.h"
#include "vokio_internal.h"
#include "vokrpc.h"

namespace {

constexpr const char* kFile = "ufdio";

// The read time-outs the descriptors of standard input and of local paths
// carry; only network connections ever wait on them (isNetwork).
constexpr int kStreamTimeoutSecs = 600;
constexpr int kFileTimeoutSecs = 1;
// Seconds a write to a network connection waits for room.
constexpr int kWriteTimeoutSecs = 2;

const IoVector ufdioVector = {
    ufdRead, ufdWrite, ufdSeek, ufdClose, fdLink, fdFree, fdNew, fdFileno,
    ufdOpen, nullptr, fdGetFp, nullptr,
    Mkdir, Chdir, Rmdir, Rename, Unlink,
};

UrlNotifyCallback urlNotify = nullptr;
void* urlNotifyData = nullptr;
int urlNotifyCount = -1;

bool isRegularFile(int fdno)
{
    struct stat st;
    return fstat(fdno, &st) == 0 && S_ISREG(st.st_mode);
}

// Only a connection to a server can go silent for good. Local descriptors
// (files, pipes, FIFOs, terminals, devices, standard input and output)
// block as every filter does: a consumer that pauses (a pager, cpio on a
// slow disk) must not cut the stream, so they are never waited on.
bool isNetwork(FD_t fd)
{
    return fd->urlType == URL_FTP || fd->urlType == URL_HTTP;
}

// A network wait that ran out (or failed) is a failure with its reason,
// never a short count that a caller would take for the end of the data.
ssize_t waitFailed(FD_t fd, int ready)
{
    int err = ready == 0 ? ETIMEDOUT : errno != 0 ? errno : EBADF;
    fd->savedErrno = err;
    fd->errorText = strerror(err);
    errno = err;
    return -1;
}

// A failed URL open answers an object without descriptor that carries the
// reason, so that Ferror is nonzero and Fstrerror says why.
FD_t failedOpen(UrlType type, const UrlInfo* u)
{
    FD_t fd = fdNew("open (ufdOpen failed)", kFile, __LINE__);
    fdSetIo(fd, ufdio);
    fd->urlType = type;
    fd->errorText = u ? ftpErrorText(u->openError) : "Malformed URL";
    return fd;
}

// The data ended before the length the server announced: what came is
// handed out, and the read after it fails.
ssize_t shortContent(FD_t fd, size_t total)
{
    if (total > 0)
        return static_cast<ssize_t>(total);
    fd->savedErrno = ECONNRESET;
    fd->errorText = ftpErrorText(FTPERR_SERVER_IO_ERROR);
    errno = ECONNRESET;
    return -1;
}

void notify(int what, int64_t amount, int64_t total)
{
    urlNotify(nullptr, what, static_cast<unsigned long>(amount), static_cast<unsigned long>(total), nullptr,
              urlNotifyData);
}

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
    case URL_HTTP: {
        UrlInfo* u = nullptr;
        fd = type == URL_FTP ? ftpOpen(url, flags, mode, &u) : httpOpen(url, flags, mode, &u);
        if (fd == nullptr)
            return failedOpen(type, u);
        if ((type == URL_FTP ? ftpStart(fd, u, flags, path) : httpStart(fd, u, flags, path, url)) < 0) {
            ufdClose(fd);
            return failedOpen(type, u);
        }
        break;
    }
    case URL_DASH:
        // Standard input and output are one direction each.
        if ((flags & O_ACCMODE) == O_RDWR) {
            errno = EINVAL;
            return nullptr;
        }
        fd = fdDup((flags & O_WRONLY) ? STDOUT_FILENO : STDIN_FILENO);
        if (fd == nullptr)
            return nullptr;
        fdSetIo(fd, ufdio);
        fd->rd_timeoutsecs = kStreamTimeoutSecs;
        fd->bytesRemain = -1;
        fd->contentLength = -1;
        break;
    case URL_PLAIN:
    case URL_FILE:
        fd = fdOpen(path, flags, mode);
        if (fd == nullptr)
            return nullptr;
        fdSetIo(fd, ufdio);
        fd->rd_timeoutsecs = kFileTimeoutSecs;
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
    if (fdGetIo(fd) == fdio && isRegularFile(fdFileno(fd)))
        return fdRead(fd, buf, count);
    assert(fd->rd_timeoutsecs >= 0);
    size_t total = 0;
    while (total < count) {
        if (fd->bytesRemain == 0) {
            int more = fd->chunkedRead ? httpNextChunk(fd) : 0;
            if (more < 0)
                return shortContent(fd, total);
            if (more == 0)
                return static_cast<ssize_t>(total);
        }
        if (isNetwork(fd)) {
            int ready = fdReadable(fd, fd->rd_timeoutsecs);
            if (ready <= 0)
                return waitFailed(fd, ready);
        }
        ssize_t rc = fdRead(fd, p + total, count - total);
        if (rc < 0) {
            // A local descriptor left non-blocking by whoever opened it:
            // wait for it, without a limit, rather than spin.
            if (vokWouldBlock(errno) && (isNetwork(fd) || fdReadable(fd, -1) > 0))
                continue;
            if (ioDebug)
                fprintf(stderr, "*** read: rc %d errno %d %s \"%.*s\"\n", static_cast<int>(rc), errno,
                        strerror(errno), static_cast<int>(total), p);
            return rc;
        }
        if (rc == 0)
            return fd->bytesRemain > 0 ? shortContent(fd, total) : static_cast<ssize_t>(total);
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
        if (isNetwork(fd)) {
            int ready = fdWritable(fd, kWriteTimeoutSecs);
            if (ready <= 0)
                return waitFailed(fd, ready);
        }
        ssize_t rc = fdWrite(fd, p + total, count - total);
        if (rc < 0) {
            // A local descriptor left non-blocking by whoever opened it:
            // wait for it, without a limit, rather than spin.
            if (vokWouldBlock(errno) && (isNetwork(fd) || fdWritable(fd, -1) > 0))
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
    // A network transfer finishes its exchange with the server.
    if (fd->url != nullptr && fd->urlType == URL_FTP)
        return ftpClose(fd);
    if (fd->url != nullptr && fd->urlType == URL_HTTP)
        return httpClose(fd);
    // Any other holder of a URL gives the reference back here.
    if (fd->url != nullptr) {
        UrlInfo* u = fd->url;
        fd->url = nullptr;
        urlFree(u, "url (ufdClose)", kFile, __LINE__);
    }
    return fdClose(fd);
}

UrlInfo* ufdGetUrlinfo(FD_t fd)
{
    FDSANE(fd);
    if (fd->url == nullptr)
        return nullptr;
    return urlLink(fd->url, "ufdGetUrlinfo", kFile, __LINE__);
}

void urlSetNotify(UrlNotifyCallback cb, void* data, int count)
{
    urlNotify = cb;
    urlNotifyData = data;
    urlNotifyCount = count >= 0 ? count : 4096;
}

int64_t ufdCopy(FD_t sfd, FD_t tfd)
{
    char buf[8192];
    int64_t copied = 0;
    int64_t rc = 0;
    int64_t lastStep = -1;
    if (urlNotify)
        notify(2, 0, 0);
    for (;;) {
        ssize_t n = Fread(buf, 1, sizeof buf, sfd);
        if (n < 0) {
            rc = n;
            break;
        }
        if (n == 0) {
            rc = copied;
            break;
        }
        ssize_t w = Fwrite(buf, 1, static_cast<size_t>(n), tfd);
        if (w < 0) {
            rc = w;
            break;
        }
        if (w != n) {
            rc = FTPERR_FILE_IO_ERROR;
            break;
        }
        copied += n;
        if (urlNotify && urlNotifyCount > 0) {
            int64_t step = copied / urlNotifyCount;
            if (step != lastStep) {
                notify(0, copied, 0);
                lastStep = step;
            }
        }
    }
    if (fdTracing(sfd, FD_TRACE_IO))
        fprintf(stderr, "++ copied %lld bytes: %s\n", static_cast<long long>(copied),
                ftpErrorText(rc > 0 ? 0 : static_cast<int>(rc)));
    if (urlNotify)
        notify(2, copied, copied);
    return rc;
}

int ufdCopyClose(FD_t sfd, FD_t tfd)
{
    FDSANE(sfd);
    FDSANE(tfd);
    int64_t rc = ufdCopy(sfd, tfd);
    Fclose(sfd);
    return rc > 0 ? 0 : static_cast<int>(rc);
}
