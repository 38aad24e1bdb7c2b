// The layout of a descriptor object and its I/O layers, and the operations
// the layers share. Used by the layers themselves and by the code that
// keeps state in a descriptor (URL, database, archive).
#ifndef VOK_VOKIO_VOKIO_INTERNAL_H
#define VOK_VOKIO_VOKIO_INTERNAL_H

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>
#include <sys/types.h>

#include "digest.h"
#include "url.h"
#include "vokio.h"

struct UrlInfo;

inline constexpr uint32_t FDMAGIC = 0x04463138;
inline constexpr uint32_t FD_TRACE_IO = 0x40000000;
inline constexpr uint32_t FD_TRACE_REFS = 0x20000000;
inline constexpr int FDMAX_LAYERS = 8;
inline constexpr int FDMAX_DIGESTS = 4;

// The operation table of one layer kind, slot by slot.
struct IoVector {
    ssize_t (*read)(FD_t fd, void* buf, size_t count);
    ssize_t (*write)(FD_t fd, const void* buf, size_t count);
    int (*seek)(FD_t fd, int64_t offset, int whence);
    int (*close)(FD_t fd);
    FD_t (*ref)(FD_t fd, const char* msg, const char* file, unsigned line);
    FD_t (*unref)(FD_t fd, const char* msg, const char* file, unsigned line);
    FD_t (*create)(const char* msg, const char* file, unsigned line);
    int (*fileno)(FD_t fd);
    FD_t (*open)(const char* path, int flags, mode_t mode);
    FD_t (*fopen)(const char* path, const char* fmode);
    void* (*handle)(FD_t fd);
    int (*flush)(FD_t fd);
    int (*mkdir)(const char* path, mode_t mode);
    int (*chdir)(const char* path);
    int (*rmdir)(const char* path);
    int (*rename)(const char* oldpath, const char* newpath);
    int (*unlink)(const char* path);
};

struct IoLayer {
    FDIO_t io;
    void* fp;   // stdio stream, zlib or bzip2 handle, or NULL
    int fdno;   // -1 when none
};

enum { IOSTAT_READ = 0, IOSTAT_WRITE = 1, IOSTAT_SEEK = 2, IOSTAT_CLOSE = 3 };

struct IoStatOp {
    int32_t count;
    int64_t bytes;  // for IOSTAT_SEEK: the result of the last seek
    int32_t msecs;
};

struct IoStats {
    struct timeval create;
    struct timeval begin;
    IoStatOp ops[4];
};

struct FdDigest {
    int32_t algorithm;  // DIGEST_MD5 or DIGEST_SHA1
    DIGEST_CTX ctx;     // owned; NULL when the slot is empty
};

struct FileDesc {
    int32_t nrefs;
    uint32_t flags;
    uint32_t magic;
    int32_t topLayer;  // -1 when the stack is empty
    IoLayer layers[FDMAX_LAYERS];
    UrlType urlType;
    UrlInfo* url;      // held by the URL-aware layer; fdFree leaves it
    int32_t rd_timeoutsecs;
    int64_t bytesRemain;    // -1 unlimited; 0 end of content
    int64_t contentLength;  // -1 when not announced
    int32_t persist;
    int32_t chunked;
    int32_t savedErrno;
    const char* errorText;  // never owned
    IoStats* stats;
    int32_t digestCount;
    FdDigest digests[FDMAX_DIGESTS];
    int32_t ftpFileDoneNeeded;
    int32_t chunkedRead;    // an HTTP body in chunks: bytesRemain counts the chunk
    int32_t fadFirstFree;
    int32_t fadFileSize;
    int32_t archivePos;
};

#define FDSANE(fd) assert(fd && fd->magic == FDMAGIC)

// Descriptor object (fd.cc).
FD_t fdNew(const char* msg, const char* file, unsigned line);
FD_t fdLink(FD_t fd, const char* msg, const char* file, unsigned line);
FD_t fdFree(FD_t fd, const char* msg, const char* file, unsigned line);
int fdFileno(FD_t fd);
FDIO_t fdGetIo(FD_t fd);
void fdSetIo(FD_t fd, FDIO_t io);
void* fdGetFp(FD_t fd);
void fdSetFp(FD_t fd, void* fp);
int fdGetFdno(FD_t fd);
void fdSetFdno(FD_t fd, int fdno);
void fdPush(FD_t fd, FDIO_t io, void* fp, int fdno);
void fdPop(FD_t fd);
// A layer whose close released the descriptor the layers below share clears
// that number in them, so it is not closed again (it may name another file).
void fdForgetFdno(FD_t fd, int fdno);
// The topmost layer of that kind, NULL when there is none.
IoLayer* fdFindLayer(FD_t fd, FDIO_t io);
// Whether a compressed layer's close prints its statistics: while ioDebug
// is set or the log shows debug messages.
bool fdStatsWanted(void);
const char* fdDescribe(FD_t fd);
void fdStatsEnter(FD_t fd, int op);
void fdStatsExit(FD_t fd, int op, ssize_t rc);
void fdPrintStats(FD_t fd, const char* label, FILE* f);
void fdAddDigest(FD_t fd, int algorithm, int flags);
void fdUpdateDigests(FD_t fd, const void* buf, ssize_t n);
void fdFinishDigest(FD_t fd, int algorithm, void** data, size_t* length, int asAscii);
// Milliseconds from begin to now, borrowing seconds for negative micros.
int32_t tvElapsedMs(const struct timeval& begin, const struct timeval& now);
// Whether the descriptor (or ioDebug) carries a trace bit.
inline bool fdTracing(FD_t fd, uint32_t bit)
{
    return ((fd ? fd->flags : 0u) | static_cast<uint32_t>(ioDebug)) & bit;
}

// Plain descriptor layer (fdio.cc).
FD_t fdOpen(const char* path, int flags, mode_t mode);
ssize_t fdRead(FD_t fd, void* buf, size_t count);
ssize_t fdWrite(FD_t fd, const void* buf, size_t count);
int fdSeek(FD_t fd, int64_t offset, int whence);
int fdClose(FD_t fd);
FD_t fdDup(int fdno);
int fdReadable(FD_t fd, int secs);
int fdWritable(FD_t fd, int secs);
// Reads up to size bytes, through the first newline, and terminates them:
// buf must hold size + 1 bytes. Returns the count, or -1 on a failure or a
// time-out.
int fdReadLine(FD_t fd, char* buf, size_t size);
ssize_t fdReadFully(FD_t fd, void* buf, size_t length);

// URL-aware layer (ufdio.cc).
FD_t ufdOpen(const char* url, int flags, mode_t mode);
ssize_t ufdRead(FD_t fd, void* buf, size_t count);
ssize_t ufdWrite(FD_t fd, const void* buf, size_t count);
int ufdSeek(FD_t fd, int64_t offset, int whence);
int ufdClose(FD_t fd);
// Choose and prepare the descriptor of a network transfer; *u gets the
// cached URL (NULL when it did not parse). NULL when no transfer starts.
FD_t ftpOpen(const char* url, int flags, mode_t mode, UrlInfo** u);
FD_t httpOpen(const char* url, int flags, mode_t mode, UrlInfo** u);
// The descriptor's URL with a new reference (release it with urlFree);
// NULL when it has none.
UrlInfo* ufdGetUrlinfo(FD_t fd);
// Copies sfd to its end into tfd: bytes copied, or a negative error
// (FTPERR_FILE_IO_ERROR for a short write).
int64_t ufdCopy(FD_t sfd, FD_t tfd);
// ufdCopy, then Fclose(sfd) in every case: 0 or the negative error.
int ufdCopyClose(FD_t sfd, FD_t tfd);

// Compressed layers (gzdio.cc, bzdio.cc).
FD_t gzdOpen(const char* path, const char* mode);
FD_t gzdFdopen(FD_t fd, const char* mode);
void* gzdGetFp(FD_t fd);
int gzdFlush(FD_t fd);
ssize_t gzdRead(FD_t fd, void* buf, size_t count);
ssize_t gzdWrite(FD_t fd, const void* buf, size_t count);
int gzdSeek(FD_t fd, int64_t offset, int whence);
int gzdClose(FD_t fd);

FD_t bzdOpen(const char* path, const char* mode);
FD_t bzdFdopen(FD_t fd, const char* mode);
void* bzdGetFp(FD_t fd);
int bzdFlush(FD_t fd);
ssize_t bzdRead(FD_t fd, void* buf, size_t count);
ssize_t bzdWrite(FD_t fd, const void* buf, size_t count);
int bzdSeek(FD_t fd, int64_t offset, int whence);
int bzdClose(FD_t fd);

// For tests: process-wide I/O and URL settings back to their values at
// start, the URL cache emptied.
void vokioResetState(void);

#endif
