// The bzip2 layer: libbz2 compression and decompression on the fly, pushed
// on an open descriptor or opened on a path, with statistics and digests of
// the uncompressed bytes.
#include <bzlib.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os2compat.h"
#include "vokio_internal.h"
#include "vokutil.h"

namespace {

constexpr const char* kFile = "vokio";

const IoVector bzdioVector = {
    bzdRead, bzdWrite, bzdSeek, bzdClose, fdLink, fdFree, fdNew, fdFileno,
    nullptr, bzdOpen, bzdGetFp, bzdFlush,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// libbz2 counts in int; larger requests are served in pieces.
constexpr size_t kMaxPiece = static_cast<size_t>(INT_MAX) & ~size_t{0xfff};

// The layer's handle. libbz2's own file handle closes with a call that
// cannot report a failed final write, and answers an error, not 0, to reads
// after the end; so the layer drives the stream and its stdio file itself.
struct BzdStream {
    FILE* fp;
    BZFILE* bz;
    bool writing;
    bool atEnd;       // the end was reported; later reads give 0
    int readStatus;   // a failed read's status; later reads fail at once
    int small;        // the small decompressor, for every stream read
    int streamsDone;  // streams read to their end
};

bool isStdStream(FILE* fp)
{
    return fp == stdin || fp == stdout;
}

// Mode letters as libbz2 reads them: 'w' writes, 'r' (or neither) reads,
// 's' asks for the small decompressor, a digit is the block size in 100k.
// On a descriptor, *fdTaken tells whether a failed open has closed it.
BzdStream* bzdStreamOpen(const char* path, int fdno, const char* mode, bool* fdTaken)
{
    bool writing = false;
    int small = 0;
    int blockSize100k = 9;
    for (const char* m = mode; *m != '\0'; m++) {
        if (*m == 'r')
            writing = false;
        else if (*m == 'w')
            writing = true;
        else if (*m == 's')
            small = 1;
        else if (isdigit(static_cast<unsigned char>(*m)))
            blockSize100k = *m - '0';
    }
    const char* stdioMode = writing ? "wb" : "rb";
    FILE* fp;
    if (fdno >= 0)
        fp = fdopen(fdno, stdioMode);
    else if (path == nullptr || path[0] == '\0')
        fp = writing ? stdout : stdin;
    else
        fp = fopen(path, stdioMode);
    if (fp == nullptr)
        return nullptr;
    if (fdTaken)
        *fdTaken = true;

    int status = BZ_OK;
    BZFILE* bz;
    if (writing) {
        if (blockSize100k < 1)
            blockSize100k = 1;
        bz = BZ2_bzWriteOpen(&status, fp, blockSize100k, 0, 0);
    } else {
        bz = BZ2_bzReadOpen(&status, fp, 0, small, nullptr, 0);
    }
    if (bz == nullptr) {
        if (!isStdStream(fp))
            fclose(fp);
        return nullptr;
    }
    BzdStream* s = static_cast<BzdStream*>(vokCalloc(1, sizeof(BzdStream)));
    *s = BzdStream{fp, bz, writing, false, BZ_OK, small, 0};
    return s;
}

// Ends the stream and releases it. 0, or -1 with *text the library's (or
// the system's) text and *err the error number of the failure.
int bzdStreamClose(BzdStream* s, const char** text, int* err)
{
    int rc = 0;
    int status = BZ_OK;
    if (s->writing) {
        errno = 0;
        BZ2_bzWriteClose64(&status, s->bz, 0, nullptr, nullptr, nullptr, nullptr);
        if (status != BZ_OK) {
            int code;
            *err = errno;
            *text = BZ2_bzerror(s->bz, &code);
            rc = -1;
            // A failed close keeps its state; only an abandoning close on a
            // file without its error mark releases it.
            clearerr(s->fp);
            BZ2_bzWriteClose64(&status, s->bz, 1, nullptr, nullptr, nullptr, nullptr);
        }
    } else if (s->bz != nullptr) {
        BZ2_bzReadClose(&status, s->bz);
    }
    if (!isStdStream(s->fp)) {
        errno = 0;
        if (fclose(s->fp) != 0 && rc == 0) {
            *err = errno;
            *text = strerror(errno);
            rc = -1;
        }
    }
    free(s);
    return rc;
}

// After the end of one stream, starts the next one in the file, as
// `cat a.bz2 b.bz2` makes and `bzip2 -dc` reads. False at the end of the file.
bool bzdNextStream(BzdStream* s)
{
    int status = BZ_OK;
    void* unused = nullptr;
    int nUnused = 0;
    BZ2_bzReadGetUnused(&status, s->bz, &unused, &nUnused);
    if (status != BZ_OK)
        return false;
    std::vector<char> rest(static_cast<char*>(unused), static_cast<char*>(unused) + nUnused);
    BZ2_bzReadClose(&status, s->bz);
    s->bz = nullptr;
    s->streamsDone++;
    if (rest.empty()) {
        int c = fgetc(s->fp);
        if (c == EOF)
            return false;
        ungetc(c, s->fp);
    }
    s->bz = BZ2_bzReadOpen(&status, s->fp, 0, s->small, rest.empty() ? nullptr : rest.data(), nUnused);
    return s->bz != nullptr;
}

BzdStream* bzdStream(FD_t fd)
{
    IoLayer* l = fdFindLayer(fd, bzdio);
    return l ? static_cast<BzdStream*>(l->fp) : nullptr;
}


}  // namespace

FDIO_t bzdio = &bzdioVector;

FD_t bzdOpen(const char* path, const char* fmode)
{
    if (fmode == nullptr)
        return nullptr;
    BzdStream* s = bzdStreamOpen(path, -1, fmode, nullptr);
    if (s == nullptr)
        return nullptr;
    FD_t fd = fdNew("open (bzdOpen)", kFile, __LINE__);
    fdPop(fd);
    fdPush(fd, bzdio, s, -1);
    return fdLink(fd, "bzdOpen", kFile, __LINE__);
}

FD_t bzdFdopen(FD_t fd, const char* fmode)
{
    FDSANE(fd);
    if (fmode == nullptr)
        return nullptr;
    // A full stack would drop the layer, and the stream with it.
    if (fd->topLayer >= FDMAX_LAYERS - 1)
        return nullptr;
    int fdno = fdFileno(fd);
    fdSetFdno(fd, -1);
    if (fdno < 0)
        return nullptr;
    bool fdTaken = false;
    BzdStream* s = bzdStreamOpen(nullptr, fdno, fmode, &fdTaken);
    if (s == nullptr) {
        // Unless the stream took the descriptor with it, the layer below
        // keeps it, so that its close releases it.
        if (!fdTaken)
            fdSetFdno(fd, fdno);
        return nullptr;
    }
    fdPush(fd, bzdio, s, fdno);
    return fdLink(fd, "bzdFdopen", kFile, __LINE__);
}

void* bzdGetFp(FD_t fd)
{
    return bzdStream(fd);
}

int bzdFlush(FD_t fd)
{
    BzdStream* s = bzdStream(fd);
    return BZ2_bzflush(s ? s->bz : nullptr);
}

ssize_t bzdRead(FD_t fd, void* buf, size_t count)
{
    FDSANE(fd);
    if (fd->bytesRemain == 0)
        return 0;
    fdStatsEnter(fd, IOSTAT_READ);
    BzdStream* s = bzdStream(fd);
    if (s == nullptr || s->atEnd)
        return 0;
    if (s->readStatus != BZ_OK)
        return -1;
    if (count == 0) {
        fdStatsExit(fd, IOSTAT_READ, 0);
        return 0;
    }
    int status = BZ_OK;
    int n = 0;
    for (;;) {
        n = BZ2_bzRead(&status, s->bz, buf, static_cast<int>(count < kMaxPiece ? count : kMaxPiece));
        // What follows a complete stream without the stream signature is
        // trailing garbage, which bzip2 -dc also ignores.
        if (status == BZ_DATA_ERROR_MAGIC && s->streamsDone > 0) {
            status = BZ_STREAM_END;
            s->atEnd = true;
            n = 0;
            break;
        }
        if (status != BZ_STREAM_END)
            break;
        if (!bzdNextStream(s)) {
            s->atEnd = true;
            break;
        }
        if (n > 0)
            break;
    }
    if (status < 0) {
        int code;
        s->readStatus = status;
        fd->errorText = BZ2_bzerror(s->bz, &code);
        return -1;
    }
    fdStatsExit(fd, IOSTAT_READ, n);
    fdUpdateDigests(fd, buf, n);
    return n;
}

ssize_t bzdWrite(FD_t fd, const void* buf, size_t count)
{
    FDSANE(fd);
    IoLayer* l = fdFindLayer(fd, bzdio);
    // Layer 0 gave its descriptor to this layer, which now writes it.
    setmode(l ? l->fdno : fdFileno(fd), O_BINARY);
    if (fd->bytesRemain == 0)
        return 0;
    if (count > 0)
        fdUpdateDigests(fd, buf, static_cast<ssize_t>(count));
    BzdStream* s = l ? static_cast<BzdStream*>(l->fp) : nullptr;
    if (s == nullptr)
        return -2;
    fdStatsEnter(fd, IOSTAT_WRITE);
    char* p = static_cast<char*>(const_cast<void*>(buf));
    size_t done = 0;
    int status = BZ_OK;
    while (done < count) {
        size_t piece = count - done < kMaxPiece ? count - done : kMaxPiece;
        BZ2_bzWrite(&status, s->bz, p + done, static_cast<int>(piece));
        if (status != BZ_OK)
            break;
        done += piece;
    }
    if (status != BZ_OK) {
        int code;
        fd->errorText = BZ2_bzerror(s->bz, &code);
        return -1;
    }
    fdStatsExit(fd, IOSTAT_WRITE, static_cast<ssize_t>(count));
    return static_cast<ssize_t>(count);
}

int bzdSeek(FD_t fd, int64_t offset, int whence)
{
    (void)offset;
    (void)whence;
    assert(fdGetIo(fd) == bzdio);
    return -2;
}

int bzdClose(FD_t fd)
{
    IoLayer* l = fdFindLayer(fd, bzdio);
    BzdStream* s = l ? static_cast<BzdStream*>(l->fp) : nullptr;
    if (s == nullptr)
        return -2;
    fdStatsEnter(fd, IOSTAT_CLOSE);
    const char* text = nullptr;
    int err = 0;
    int rc = bzdStreamClose(s, &text, &err);
    // The stream's stdio file closed the descriptor.
    l->fp = nullptr;
    l->fdno = -1;
    if (rc != 0) {
        fd->errorText = text;
        errno = err;
    }
    fdStatsExit(fd, IOSTAT_CLOSE, rc);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tbzdClose(%p) rc %lx %s\n", static_cast<void*>(fd),
                static_cast<unsigned long>(static_cast<long>(rc)), fdDescribe(fd));
    if (fdStatsWanted())
        fdPrintStats(fd, "BZDIO", stderr);
    fdFree(fd, "open (bzdClose)", kFile, __LINE__);
    return rc;
}
