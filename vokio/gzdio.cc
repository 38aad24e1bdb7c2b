// The gzip layer: zlib compression and decompression on the fly, pushed on an
// open descriptor or opened on a path, with statistics and digests of the
// uncompressed bytes.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "os2compat.h"
#include "urlsafe.h"
#include "vokio_internal.h"

namespace {

constexpr const char* kFile = "vokio";

const IoVector gzdioVector = {
    gzdRead, gzdWrite, gzdSeek, gzdClose, fdLink, fdFree, fdNew, fdFileno,
    nullptr, gzdOpen, gzdGetFp, gzdFlush,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// zlib counts in int; larger requests are served in pieces.
constexpr size_t kMaxPiece = static_cast<size_t>(INT_MAX) & ~size_t{0xfff};

gzFile gzdHandle(FD_t fd)
{
    IoLayer* l = fdFindLayer(fd, gzdio);
    return l ? static_cast<gzFile>(l->fp) : nullptr;
}

void binaryMode(FD_t fd)
{
    setmode(fdFileno(fd), O_BINARY);
}

// err is errno as the failing call left it; asking zlib may change errno.
void recordError(FD_t fd, gzFile gz, int err)
{
    int code = Z_OK;
    fd->errorText = gzerror(gz, &code);
    if (code == Z_ERRNO) {
        fd->savedErrno = err;
        fd->errorText = strerror(err);
    }
}

// A recorded text of zlib's lives in the handle, and zlib frees it when the
// next error, a rewind or the close replaces it. Before any of these the
// static text of the same code takes its place.
void detachErrorText(FD_t fd, gzFile gz)
{
    if (fd->errorText == nullptr)
        return;
    int code = Z_OK;
    const char* text = gzerror(gz, &code);
    if (fd->errorText == text)
        fd->errorText = (code == Z_ERRNO) ? strerror(fd->savedErrno) : zError(code);
}


}  // namespace

FDIO_t gzdio = &gzdioVector;

FD_t gzdOpen(const char* path, const char* fmode)
{
    if (fmode == nullptr)
        return nullptr;
    const char* zmode;
    if (fmode[0] == 'w')
        zmode = "wb9";
    else if (fmode[0] == 'r')
        zmode = "rb";
    else
        return nullptr;
    gzFile gz = gzopen(path, zmode);
    if (gz == nullptr)
        return nullptr;
    FD_t fd = fdNew("open (gzdOpen)", kFile, __LINE__);
    fdPop(fd);
    fdPush(fd, gzdio, gz, -1);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tgzdOpen(\"%s\", \"%s\") fd %p %s\n", urlSafeText(path).c_str(), fmode,
                static_cast<void*>(fd),
                fdDescribe(fd));
    return fdLink(fd, "gzdOpen", kFile, __LINE__);
}

FD_t gzdFdopen(FD_t fd, const char* fmode)
{
    FDSANE(fd);
    if (fmode == nullptr)
        return nullptr;
    int fdno = fdFileno(fd);
    if (fdno < 0)
        return nullptr;
    // A full stack would drop the layer, and the stream with it.
    if (fd->topLayer >= FDMAX_LAYERS - 1)
        return nullptr;
    setmode(fdno, O_BINARY);
    gzFile gz;
    if (fmode[0] == 'w')
        gz = gzdopen(fdno, "wb9");
    else if (fmode[0] == 'r')
        gz = gzdopen(fdno, "rb");
    else
        return nullptr;
    if (gz == nullptr)
        return nullptr;
    fdPush(fd, gzdio, gz, fdno);
    return fdLink(fd, "gzdFdopen", kFile, __LINE__);
}

void* gzdGetFp(FD_t fd)
{
    binaryMode(fd);
    return gzdHandle(fd);
}

int gzdFlush(FD_t fd)
{
    gzFile gz = gzdHandle(fd);
    binaryMode(fd);
    if (gz == nullptr)
        return -2;
    detachErrorText(fd, gz);
    errno = 0;
    int rc = gzflush(gz, Z_SYNC_FLUSH);
    if (rc != Z_OK)
        recordError(fd, gz, errno);
    return rc;
}

ssize_t gzdRead(FD_t fd, void* buf, size_t count)
{
    FDSANE(fd);
    if (fd->bytesRemain == 0)
        return 0;
    gzFile gz = gzdHandle(fd);
    if (gz == nullptr)
        return -2;
    binaryMode(fd);
    detachErrorText(fd, gz);
    fdStatsEnter(fd, IOSTAT_READ);
    const unsigned want = static_cast<unsigned>(count < kMaxPiece ? count : kMaxPiece);
    errno = 0;
    ssize_t rc = gzread(gz, buf, want);
    const int err = errno;
    // A stream cut short reads like an early end; only the handle's error
    // code tells the two apart.
    int code = Z_OK;
    if (rc >= 0 && rc < static_cast<ssize_t>(want))
        gzerror(gz, &code);
    if (rc == 0 && want > 0 && code != Z_OK)
        rc = -1;
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tgzdRead(%p,%p,%u) rc %lx %s\n", static_cast<void*>(fd), buf,
                static_cast<unsigned>(count), static_cast<unsigned long>(rc), fdDescribe(fd));
    if (rc < 0 || code != Z_OK)
        recordError(fd, gz, err);
    if (rc >= 0) {
        fdStatsExit(fd, IOSTAT_READ, rc);
        fdUpdateDigests(fd, buf, rc);
    }
    return rc;
}

ssize_t gzdWrite(FD_t fd, const void* buf, size_t count)
{
    FDSANE(fd);
    if (fd->bytesRemain == 0)
        return 0;
    if (count > 0)
        fdUpdateDigests(fd, buf, static_cast<ssize_t>(count));
    gzFile gz = gzdHandle(fd);
    if (gz == nullptr)
        return -2;
    binaryMode(fd);
    detachErrorText(fd, gz);
    fdStatsEnter(fd, IOSTAT_WRITE);
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    int rc = 0;
    int err = 0;
    do {
        size_t piece = count - done < kMaxPiece ? count - done : kMaxPiece;
        errno = 0;
        rc = gzwrite(gz, p + done, static_cast<unsigned>(piece));
        err = errno;
        if (rc <= 0)
            break;
        done += static_cast<size_t>(rc);
    } while (done < count);
    // zlib answers 0, not a negative count, when it could not write.
    const bool failed = rc < 0 || (rc == 0 && count > 0);
    const ssize_t result = failed ? -1 : static_cast<ssize_t>(done);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tgzdWrite(%p,%p,%u) rc %lx %s\n", static_cast<void*>(fd), buf,
                static_cast<unsigned>(count), static_cast<unsigned long>(result), fdDescribe(fd));
    if (failed)
        recordError(fd, gz, err);
    if (result > 0)
        fdStatsExit(fd, IOSTAT_WRITE, result);
    return result;
}

int gzdSeek(FD_t fd, int64_t offset, int whence)
{
    FDSANE(fd);
    assert(fd->bytesRemain == -1);
    gzFile gz = gzdHandle(fd);
    if (gz == nullptr)
        return -2;
    binaryMode(fd);
    detachErrorText(fd, gz);
    fdStatsEnter(fd, IOSTAT_SEEK);
    errno = 0;
    z_off_t rc = gzseek(gz, static_cast<z_off_t>(offset), whence);
    const int err = errno;
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tgzdSeek(%p,%ld,%d) rc %lx %s\n", static_cast<void*>(fd), static_cast<long>(offset),
                whence, static_cast<unsigned long>(rc), fdDescribe(fd));
    if (rc < 0)
        recordError(fd, gz, err);
    else
        fdStatsExit(fd, IOSTAT_SEEK, rc);
    return static_cast<int>(rc);
}

int gzdClose(FD_t fd)
{
    IoLayer* l = fdFindLayer(fd, gzdio);
    gzFile gz = l ? static_cast<gzFile>(l->fp) : nullptr;
    if (gz == nullptr)
        return -2;
    binaryMode(fd);
    detachErrorText(fd, gz);
    fdStatsEnter(fd, IOSTAT_CLOSE);
    errno = 0;
    int rc = gzclose(gz);
    const int err = errno;
    l->fp = nullptr;
    fdForgetFdno(fd, l->fdno);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tgzdClose(%p) zerror %d %s\n", static_cast<void*>(fd), rc, fdDescribe(fd));
    if (rc == Z_ERRNO) {
        fd->savedErrno = err;
        fd->errorText = strerror(err);
    } else if (rc < 0) {
        fd->errorText = zError(rc);
    } else {
        fdStatsExit(fd, IOSTAT_CLOSE, rc);
    }
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tgzdClose(%p) rc %lx %s\n", static_cast<void*>(fd),
                static_cast<unsigned long>(static_cast<long>(rc)), fdDescribe(fd));
    if (fdStatsWanted())
        fdPrintStats(fd, "GZDIO", stderr);
    // The stream is gone whatever the result: so is the push's reference.
    fdFree(fd, "open (gzdClose)", kFile, __LINE__);
    return rc;
}
