// The plain descriptor layer: open, read, write, seek and close on an
// operating-system descriptor, with HTTP chunk framing, readiness waits,
// line reads and full reads.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os2compat.h"
#include "urlsafe.h"
#include "vokio_internal.h"

namespace {

// Makes the system calls beneath the descriptor object and keeps its accounts in step: fdRead and
// fdWrite are limited by bytesRemain, timed and fed to the digests. fdOpen and fdDup create a
// descriptor with one reference, and fdClose closes the number and gives one reference back. The
// table fdio offers these functions to callers that work through a layer's slots. fdReadLine reads
// the system descriptor directly, waiting before each byte and leaving limits, statistics and
// digests alone, while fdReadFully repeats fdRead.
constexpr const char* kFile = "vokio";

// Lowers a request to a positive byte limit; -1 (compared unsigned) never limits.
size_t capByRemain(FD_t fd, size_t count)
{
    // With 100 bytes left, a request for 4096 becomes 100, so a read cannot run into whatever
    // follows on the same connection. Zero is not handled here: fdRead and fdWrite return before
    // they ask.
    if (fd->bytesRemain > 0 && static_cast<size_t>(fd->bytesRemain) < count)
        return static_cast<size_t>(fd->bytesRemain);
    return count;
}

// The entries are matched to IoVector's fields by position, so their order must follow that type.
// The path operations are the system calls themselves.
const IoVector fdioVector = {
    fdRead, fdWrite, fdSeek, fdClose, fdLink, fdFree, fdNew, fdFileno,
    fdOpen, nullptr, fdGetFp, nullptr,
    ::mkdir, ::chdir, ::rmdir, ::rename, ::unlink,
};

}  // namespace

FDIO_t fdio = &fdioVector;

// The object is made only after open succeeded, so a failure leaves nothing to release and errno
// as open set it.
FD_t fdOpen(const char* path, int flags, mode_t mode)
{
    int fdno = open(path, flags, mode);
    if (fdno < 0)
        return nullptr;
    FD_t fd = fdNew("open (fdOpen)", kFile, __LINE__);
    fdSetFdno(fd, fdno);
    fd->flags = static_cast<uint32_t>(flags);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tfdOpen(\"%s\",%x,0%o) %s\n", urlSafeText(path).c_str(), static_cast<unsigned>(flags),
                static_cast<unsigned>(mode), fdDescribe(fd));
    return fd;
}

ssize_t fdRead(FD_t fd, void* buf, size_t count)
{
    FDSANE(fd);
    // The announced content is used up. Asking the system again could block on a connection that
    // stays open.
    if (fd->bytesRemain == 0)
        return 0;
    fdStatsEnter(fd, IOSTAT_READ);
    ssize_t rc = read(fdFileno(fd), buf, capByRemain(fd, count));
    if (rc == -1)
        fd->savedErrno = errno;
    fdStatsExit(fd, IOSTAT_READ, rc);
    // The digests see only the bytes that really arrived, not the size asked for.
    if (rc > 0)
        fdUpdateDigests(fd, buf, rc);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tfdRead(%p,%p,%ld) rc %ld %s\n", static_cast<void*>(fd), buf,
                static_cast<long>(count), static_cast<long>(rc), fdDescribe(fd));
    return rc;
}

ssize_t fdWrite(FD_t fd, const void* buf, size_t count)
{
    FDSANE(fd);
    int fdno = fdFileno(fd);
    // Where the system has a text mode, this keeps line ends from being translated, so it has to
    // come before the first byte goes out.
    setmode(fdno, O_BINARY);
    if (fd->bytesRemain == 0)
        return 0;
    if (count > 0)
        fdUpdateDigests(fd, buf, static_cast<ssize_t>(count));
    if (fd->chunked) {
        // The header gives the size in hex: 4096 bytes are announced as "1000" and CR LF. A count
        // of 0 sends the line "0", which marks the last chunk, and returns just below without a
        // payload.
        char head[32];
        int n = snprintf(head, sizeof head, "%x\r\n", static_cast<unsigned>(count));
        // Without its header the chunk would corrupt the stream: fail.
        if (write(fdno, head, static_cast<size_t>(n)) != n) {
            fd->savedErrno = errno;
            return -1;
        }
    }
    if (count == 0)
        return 0;
    fdStatsEnter(fd, IOSTAT_WRITE);
    ssize_t rc = write(fdno, buf, capByRemain(fd, count));
    if (rc == -1)
        fd->savedErrno = errno;
    fdStatsExit(fd, IOSTAT_WRITE, rc);
    // Ends the chunk. The framing bytes appear neither in rc nor in the statistics, so a caller
    // can compare rc with its own count.
    if (fd->chunked) {
        if (write(fdno, "\r\n", 2) != 2)
            fd->savedErrno = errno;
    }
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tfdWrite(%p,%p,%ld) rc %ld %s\n", static_cast<void*>(fd), buf,
                static_cast<long>(count), static_cast<long>(rc), fdDescribe(fd));
    return rc;
}

int fdSeek(FD_t fd, int64_t offset, int whence)
{
    FDSANE(fd);
    // bytesRemain counts forward from the current position and would be wrong after a jump, so
    // only an unlimited descriptor may seek.
    assert(fd->bytesRemain == -1);
    fdStatsEnter(fd, IOSTAT_SEEK);
    off_t rc = lseek(fdFileno(fd), static_cast<off_t>(offset), whence);
    fdStatsExit(fd, IOSTAT_SEEK, rc);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tfdSeek(%p,%ld,%d) rc %lx %s\n", static_cast<void*>(fd), static_cast<long>(offset),
                whence, static_cast<unsigned long>(rc), fdDescribe(fd));
    // The slot's result is an int: a position past its range reads as the
    // largest one, never as a negative number that callers take for a failure.
    return rc > INT_MAX ? INT_MAX : static_cast<int>(rc);
}

// Closes the number and drops one reference; other holders keep an object whose descriptor is -1.
// A second call returns -2 but drops a reference all the same, so each call needs a reference of
// its own.
int fdClose(FD_t fd)
{
    if (fd == nullptr)
        return -2;
    FDSANE(fd);
    int fdno = fdFileno(fd);
    // The number leaves the object before close, since the system may hand it out again right
    // afterwards.
    fdSetFdno(fd, -1);
    fdStatsEnter(fd, IOSTAT_CLOSE);
    int rc = (fdno >= 0) ? close(fdno) : -2;
    if (rc == -1)
        fd->savedErrno = errno;
    fdStatsExit(fd, IOSTAT_CLOSE, rc);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==>\tfdClose(%p) rc %lx %s\n", static_cast<void*>(fd),
                static_cast<unsigned long>(static_cast<long>(rc)), fdDescribe(fd));
    // The object may be gone after this, so tracing and statistics come first and the result is
    // kept in a local.
    fdFree(fd, "open (fdClose)", kFile, __LINE__);
    return rc;
}

// An announced length wins over fstat. -1 means the size is unknown, which differs from an empty
// file's 0.
int64_t fdSize(FD_t fd)
{
    FDSANE(fd);
    if (fd->contentLength >= 0)
        return fd->contentLength;
    if (fd->urlType == URL_PLAIN || fd->urlType == URL_FILE) {
        // Only a regular file's size is its content: fstat says 0 for pipes,
        // FIFOs and devices, whatever they will deliver.
        struct stat st;
        if (fstat(Fileno(fd), &st) == 0 && S_ISREG(st.st_mode))
            return st.st_size;
    }
    return -1;
}

// The caller keeps fdno and closes it separately. Both numbers share one file position, as dup
// defines it.
FD_t fdDup(int fdno)
{
    int nfdno = dup(fdno);
    if (nfdno < 0)
        return nullptr;
    FD_t fd = fdNew("open (fdDup)", kFile, __LINE__);
    fdSetFdno(fd, nfdno);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==> fdDup(%d) fd %p %s\n", fdno, static_cast<void*>(fd), fdDescribe(fd));
    return fd;
}

int fdReadable(FD_t fd, int secs)
{
    int fdno = fdFileno(fd);
    if (fdno < 0)
        return -1;
    setmode(fdno, O_BINARY);
    // Cleared so that a value other than 0 afterwards comes from the wait and not from an earlier
    // call.
    errno = 0;
    return vokWaitFd(fdno, secs, false);
}

int fdWritable(FD_t fd, int secs)
{
    int fdno = fdFileno(fd);
    if (fdno < 0)
        return -1;
    setmode(fdno, O_BINARY);
    errno = 0;
    int rc = vokWaitFd(fdno, secs, true);
    if (ioDebug && errno != 0)
        fprintf(stderr, "*** fdWritable fdno %d rc %d %s\n", fdno, rc, strerror(errno));
    return rc;
}

// Reads up to and including LF; "220 ok" with CR LF returns 8. buf needs size + 1 bytes, as the
// NUL follows a full line. 0 means the end or a closed descriptor, -1 a timeout or an error, with
// the text so far left in buf.
int fdReadLine(FD_t fd, char* buf, size_t size)
{
    // The buffer holds a text from the first moment, on every path, so a
    // diagnostic or the caller can show it.
    buf[0] = '\0';
    int fdno = fdFileno(fd);
    if (fdno < 0)
        return 0;
    int secs = fd->rd_timeoutsecs;
    setmode(fdno, O_BINARY);
    size_t n = 0;
    bool failed = false;
    while (n < size) {
        // The timeout applies to each byte and not to the whole line, so a slow but steady sender
        // is not cut off.
        int ready = fdReadable(fd, secs);
        if (ready <= 0) {
            failed = true;
            break;
        }
        errno = 0;
        // One byte at a time: whatever follows the LF stays in the system's buffer for the next
        // reader.
        ssize_t rc = read(fdno, buf + n, 1);
        if (rc < 0) {
            fd->savedErrno = errno;
            if (vokWouldBlock(errno))
                continue;
            if (ioDebug)
                fprintf(stderr, "*** read: fd %p rc %d errno %d %s \"%s\"\n", static_cast<void*>(fd),
                        static_cast<int>(rc), errno, strerror(errno), buf);
            failed = true;
            break;
        }
        if (rc == 0) {
            if (ioDebug)
                fprintf(stderr, "*** read: fd %p rc %d EOF errno %d %s \"%s\"\n", static_cast<void*>(fd),
                        static_cast<int>(rc), errno, strerror(errno), buf);
            break;
        }
        n++;
        buf[n] = '\0';
        if (buf[n - 1] == '\n')
            break;
    }
    return failed ? -1 : static_cast<int>(n);
}

ssize_t fdReadFully(FD_t fd, void* buf, size_t length)
{
    int fdno = fdFileno(fd);
    struct stat st;
    bool regular = fstat(fdno, &st) == 0 && S_ISREG(st.st_mode);
    setmode(fdno, O_BINARY);
    // A regular file delivers all it has in one call, so a short count already means its end.
    if (regular)
        return fdio->read(fd, buf, length);
    size_t total = 0;
    while (total < length) {
        // A pipe may deliver 1000 bytes as 400 and 600, hence the loop. If it ends after 400, the
        // result is 400. An error returns -1 even when earlier bytes are already in buf.
        ssize_t rc = fdio->read(fd, static_cast<char*>(buf) + total, length - total);
        if (rc < 0)
            return rc;
        if (rc == 0)
            return static_cast<ssize_t>(total);
        total += static_cast<size_t>(rc);
    }
    return static_cast<ssize_t>(length);
}
