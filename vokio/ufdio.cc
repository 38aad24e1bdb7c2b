// The URL-aware layer: opens a path by its kind (a local file, "-" for
// standard input and output, an FTP or HTTP URL), moves whole counts through
// the plain layer, and copies one descriptor into another.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os2compat.h"
#include "urlsafe.h"
#include "vokio_internal.h"
#include "vokrpc.h"

namespace {

constexpr const char* kFile = "ufdio";

// Seconds a read waits for data on standard input and on local files that
// are not regular files (pipes, FIFOs, devices); regular files never wait.
constexpr int kStreamTimeoutSecs = 600;
constexpr int kFileTimeoutSecs = 1;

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

void notify(int what, int64_t amount, int64_t total)
{
    urlNotify(nullptr, what, static_cast<unsigned long>(amount), static_cast<unsigned long>(total), nullptr,
              urlNotifyData);
}

}  // namespace

FDIO_t ufdio = &ufdioVector;

// The network client is not part of this build: the URL is parsed (and
// cached), no connection is made, and the open fails with the connect code.
static FD_t networkMissing(const char* url, UrlInfo** uret)
{
    UrlInfo* u = nullptr;
    if (urlSplit(url, &u) < 0)
        u = nullptr;
    else
        u->openError = FTPERR_FAILED_CONNECT;
    *uret = u;
    return nullptr;
}

// The FTP transfer code replaces this with the login, the choice of the data
// descriptor and its preparation.
FD_t ftpOpen(const char* url, int flags, mode_t mode, UrlInfo** uret)
{
    (void)flags;
    (void)mode;
    return networkMissing(url, uret);
}

// The HTTP transfer code replaces this with the choice of the connection and
// its preparation.
FD_t httpOpen(const char* url, int flags, mode_t mode, UrlInfo** uret)
{
    (void)flags;
    (void)mode;
    return networkMissing(url, uret);
}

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
        break;
    }
    case URL_DASH:
        assert(!(flags & O_RDWR));
        fd = fdDup((flags & O_WRONLY) ? STDOUT_FILENO : STDIN_FILENO);
        if (fd == nullptr)
            return nullptr;
        fdSetIo(fd, ufdio);
        fd->regularFile = isRegularFile(fdFileno(fd));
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
        fd->regularFile = isRegularFile(fdFileno(fd));
        fd->rd_timeoutsecs = fd->regularFile ? kFileTimeoutSecs : kStreamTimeoutSecs;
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
        if (fd->bytesRemain == 0)
            return static_cast<ssize_t>(total);
        int ready = fd->regularFile ? 1 : fdReadable(fd, fd->rd_timeoutsecs);
        if (ready == 0 && total == 0) {
            // Waiting in vain is not the end of the data.
            fd->savedErrno = ETIMEDOUT;
            fd->errorText = strerror(ETIMEDOUT);
            errno = ETIMEDOUT;
            return -1;
        }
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
        int ready = fd->regularFile ? 1 : fdWritable(fd, 2);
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
    // Only a network transfer leaves its URL on the descriptor; it gives the
    // reference back here.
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
        fprintf(stderr, "++ copied %d bytes: %s\n", static_cast<int>(copied),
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
