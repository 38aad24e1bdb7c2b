// The descriptor object: creation, traced references, the layer stack,
// statistics and the running digests.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vokio_internal.h"
#include "voklog.h"
#include "vokutil.h"

// Holds the state that stacked I/O layers share for one descriptor. fdNew hands out the first
// reference with the plain layer at index 0; fdPush and fdPop move topLayer, and the getters and
// setters work on that top entry, whereas fdFileno reads the bottom one. An I/O call brackets its
// work with fdStatsEnter and fdStatsExit, which time it and count bytesRemain down, and passes its
// data to fdUpdateDigests. The last fdFree destroys statistics, unfinished digests and the object,
// but closes no system descriptor, so that has to happen earlier.
int ioDebug = 0;

namespace {

void timeNow(struct timeval* tv)
{
    gettimeofday(tv, nullptr);
}

}  // namespace

// Borrows whole seconds until the microseconds are not negative. From 10 s 900000 us to 12 s
// 100000 us the differences are 2 and -800000, which become 1 and 200000, hence 1200 ms. A
// remainder below one millisecond is cut off.
int32_t tvElapsedMs(const struct timeval& begin, const struct timeval& now)
{
    long secs = now.tv_sec - begin.tv_sec;
    long usecs = now.tv_usec - begin.tv_usec;
    while (usecs < 0) {
        secs--;
        usecs += 1000000;
    }
    return static_cast<int32_t>(secs * 1000 + usecs / 1000);
}

FD_t fdNew(const char* msg, const char* file, unsigned line)
{
    FD_t fd = static_cast<FD_t>(vokCalloc(1, sizeof(*fd)));
    fd->nrefs = 0;
    fd->flags = 0;
    fd->magic = FDMAGIC;
    fd->topLayer = 0;
    // The zeroed memory would read as descriptor number 0, a valid one, so every layer needs an
    // explicit -1.
    for (IoLayer& l : fd->layers)
        l = IoLayer{nullptr, nullptr, -1};
    fd->layers[0].io = fdio;
    fd->urlType = URL_PLAIN;
    fd->url = nullptr;
    fd->rd_timeoutsecs = 1;
    // -1 means no limit. The 0 left by the allocation would make fdRead report the end at once.
    fd->bytesRemain = -1;
    fd->contentLength = -1;
    fd->errorText = nullptr;
    fd->stats = static_cast<IoStats*>(vokCalloc(1, sizeof(*fd->stats)));
    timeNow(&fd->stats->create);
    fd->stats->begin = fd->stats->create;
    fd->digestCount = 0;
    // Raises the count from 0 to 1: the caller owns this reference.
    return fdLink(fd, msg, file, line);
}

FD_t fdLink(FD_t fd, const char* msg, const char* file, unsigned line)
{
    if (fd == nullptr) {
        if (ioDebug & FD_TRACE_REFS)
            fprintf(stderr, "--> fd  %p ++ %d %s at %s:%u\n", static_cast<void*>(fd), -8, msg, file, line);
    }
    FDSANE(fd);
    fd->nrefs++;
    if (fdTracing(fd, FD_TRACE_REFS))
        fprintf(stderr, "--> fd  %p ++ %d %s at %s:%u %s\n", static_cast<void*>(fd), fd->nrefs, msg, file,
                line, fdDescribe(fd));
    return fd;
}

// Drops one reference. Returns fd while others remain and NULL once the object is gone, so a
// caller can assign the result to its pointer. The trace is printed before the count falls,
// because fdDescribe still reads the object.
FD_t fdFree(FD_t fd, const char* msg, const char* file, unsigned line)
{
    if (fd == nullptr) {
        if (ioDebug & FD_TRACE_REFS)
            fprintf(stderr, "--> fd  %p -- %d %s at %s:%u\n", static_cast<void*>(fd), -9, msg, file, line);
    }
    FDSANE(fd);
    if (fdTracing(fd, FD_TRACE_REFS))
        fprintf(stderr, "--> fd  %p -- %d %s at %s:%u %s\n", static_cast<void*>(fd), fd->nrefs, msg, file,
                line, fdDescribe(fd));
    if (--fd->nrefs > 0)
        return fd;
    free(fd->stats);
    fd->stats = nullptr;
    for (int i = fd->digestCount - 1; i >= 0; i--) {
        FdDigest& d = fd->digests[i];
        if (d.ctx == nullptr)
            continue;
        // With both outputs NULL the result is thrown away, but the context, which fd owns, is
        // still released.
        digestFinal(d.ctx, nullptr, nullptr, 0);
        d = FdDigest{0, nullptr};
    }
    fd->digestCount = 0;
    fd->magic = 0;
    free(fd);
    return nullptr;
}

int fdFileno(FD_t fd)
{
    // -2 tells a missing object from one whose descriptor is closed (-1); a caller that tests for
    // < 0 covers both.
    if (fd == nullptr)
        return -2;
    FDSANE(fd);
    return fd->layers[0].fdno;
}

FDIO_t fdGetIo(FD_t fd)
{
    FDSANE(fd);
    return fd->layers[fd->topLayer].io;
}

void fdSetIo(FD_t fd, FDIO_t io)
{
    FDSANE(fd);
    fd->layers[fd->topLayer].io = io;
}

void* fdGetFp(FD_t fd)
{
    FDSANE(fd);
    return fd->layers[fd->topLayer].fp;
}

void fdSetFp(FD_t fd, void* fp)
{
    FDSANE(fd);
    fd->layers[fd->topLayer].fp = fp;
}

int fdGetFdno(FD_t fd)
{
    FDSANE(fd);
    return fd->layers[fd->topLayer].fdno;
}

// Writes the top layer, whereas fdFileno reads layer 0: the two agree only while nothing is
// pushed.
void fdSetFdno(FD_t fd, int fdno)
{
    FDSANE(fd);
    fd->layers[fd->topLayer].fdno = fdno;
}

void fdPush(FD_t fd, FDIO_t io, void* fp, int fdno)
{
    FDSANE(fd);
    if (fd->topLayer >= FDMAX_LAYERS - 1)
        return;
    fd->topLayer++;
    fd->layers[fd->topLayer] = IoLayer{io, fp, fdno};
}

// Clears the entry only. Closing its fdno and releasing its fp remain the caller's task.
void fdPop(FD_t fd)
{
    FDSANE(fd);
    if (fd->topLayer < 0)
        return;
    fd->layers[fd->topLayer] = IoLayer{nullptr, nullptr, -1};
    fd->topLayer--;
}

// Searches from the top, so the uppermost of two layers with the same io wins. The pointer leads
// into fd itself and must not outlive it.
IoLayer* fdFindLayer(FD_t fd, FDIO_t io)
{
    FDSANE(fd);
    for (int i = fd->topLayer; i >= 0; i--) {
        if (fd->layers[i].io == io)
            return &fd->layers[i];
    }
    return nullptr;
}

bool fdStatsWanted(void)
{
    return ioDebug != 0 || logSetMask(0) > 0x7f;
}

// Marks the number as gone in each layer that holds it, without closing it, so that no layer uses
// a number the system may since have given to another file.
void fdForgetFdno(FD_t fd, int fdno)
{
    FDSANE(fd);
    if (fdno < 0)
        return;
    for (int i = fd->topLayer; i >= 0; i--) {
        if (fd->layers[i].fdno == fdno)
            fd->layers[i].fdno = -1;
    }
}

// The text lives in one static buffer: the next call overwrites it, so print or copy it first, and
// don't call this from two threads at once.
const char* fdDescribe(FD_t fd)
{
    // Eight layers of the longest form ("??? io %p fp %p fdno %d ???") fit.
    static char buf[1024];
    buf[0] = '\0';
    if (fd == nullptr)
        return buf;
    size_t off = 0;
    auto append = [&](const char* text) {
        size_t n = strlen(text);
        // Cuts the text to leave room for the NUL: at off 1020, ten more characters become 1024 -
        // 1 - 1020 = 3.
        if (off + n >= sizeof(buf))
            n = sizeof(buf) - 1 - off;
        memcpy(buf + off, text, n);
        off += n;
        buf[off] = '\0';
    };
    char part[128];
    if (fd->bytesRemain != -1) {
        snprintf(part, sizeof part, " clen %lld", static_cast<long long>(fd->bytesRemain));
        append(part);
    }
    if (fd->chunked)
        append(" chunked");
    append("\t");
    for (int i = fd->topLayer; i >= 0; i--) {
        const IoLayer& l = fd->layers[i];
        if (i != fd->topLayer)
            append(" ");
        append("| ");
        // An unset layer has a null io, so fadio is checked for null before it is compared;
        // otherwise such a layer would print as FAD.
        if (l.io == fdio)
            snprintf(part, sizeof part, "FD %d fp %p", l.fdno, l.fp);
        else if (l.io == ufdio)
            snprintf(part, sizeof part, "UFD %d fp %p", l.fdno, l.fp);
        else if (fadio != nullptr && l.io == fadio)
            snprintf(part, sizeof part, "FAD %d fp %p", l.fdno, l.fp);
        else if (l.io == gzdio)
            snprintf(part, sizeof part, "GZD %p fdno %d", l.fp, l.fdno);
        else if (l.io == bzdio)
            snprintf(part, sizeof part, "BZD %p fdno %d", l.fp, l.fdno);
        else if (l.io == fpio)
            snprintf(part, sizeof part, "%s %p(%d) fdno %d", l.fdno < 0 ? "LIBIO" : "FP", l.fp,
                     l.fp ? fileno(static_cast<FILE*>(l.fp)) : -1, l.fdno);
        else
            snprintf(part, sizeof part, "??? io %p fp %p fdno %d ???", static_cast<const void*>(l.io), l.fp,
                     l.fdno);
        append(part);
    }
    return buf;
}

// Pair it with fdStatsExit for the same op. There is a single start time per descriptor, so a
// nested pair would restart the outer clock.
void fdStatsEnter(FD_t fd, int op)
{
    FDSANE(fd);
    if (fd->stats == nullptr)
        return;
    fd->stats->ops[op].count++;
    timeNow(&fd->stats->begin);
}

void fdStatsExit(FD_t fd, int op, ssize_t rc)
{
    if (fd == nullptr)
        return;
    // errno is read before anything else here can change it; callers must not disturb it between
    // the failed call and this one.
    if (rc == -1)
        fd->savedErrno = errno;
    if (fd->stats == nullptr)
        return;
    struct timeval now;
    timeNow(&now);
    if (rc >= 0) {
        // A seek returns a position, not an amount, so it replaces the figure instead of adding to
        // it.
        if (op == IOSTAT_SEEK) {
            fd->stats->ops[op].bytes = rc;
        } else {
            fd->stats->ops[op].bytes += rc;
            // With 100 left, a transfer of 30 leaves 70. -1 is not counted down and so stays
            // unlimited.
            if (fd->bytesRemain > 0)
                fd->bytesRemain -= rc;
        }
    }
    fd->stats->ops[op].msecs += tvElapsedMs(fd->stats->begin, now);
    fd->stats->begin = now;
}

void fdPrintStats(FD_t fd, const char* label, FILE* f)
{
    if (fd == nullptr || fd->stats == nullptr)
        return;
    const IoStatOp& r = fd->stats->ops[IOSTAT_READ];
    const IoStatOp& w = fd->stats->ops[IOSTAT_WRITE];
    if (r.count > 0) {
        if (label)
            fprintf(f, "%s:", label);
        fprintf(f, "%8d reads, %8ld total bytes in %d.%03d secs\n", r.count, static_cast<long>(r.bytes),
                r.msecs / 1000, r.msecs % 1000);
    }
    if (w.count > 0) {
        if (label)
            fprintf(f, "%s:", label);
        fprintf(f, "%8d writes, %8ld total bytes in %d.%03d secs\n", w.count, static_cast<long>(w.bytes),
                w.msecs / 1000, w.msecs % 1000);
    }
}

void fdAddDigest(FD_t fd, int algorithm, int flags)
{
    FDSANE(fd);
    if (fd->digestCount >= FDMAX_DIGESTS)
        return;
    // An unknown algorithm gives a null ctx. It still takes a slot, which the loops over the
    // digests skip.
    fd->digests[fd->digestCount] = FdDigest{algorithm, digestInit(algorithm, flags)};
    fd->digestCount++;
}

void fdUpdateDigests(FD_t fd, const void* buf, ssize_t n)
{
    FDSANE(fd);
    if (buf == nullptr || n <= 0)
        return;
    for (int i = fd->digestCount - 1; i >= 0; i--) {
        if (fd->digests[i].ctx != nullptr)
            digestUpdate(fd->digests[i].ctx, buf, static_cast<size_t>(n));
    }
}

// Finishes the most recently added digest of this algorithm; an older one of the same kind keeps
// running. Without a match the outputs become NULL and 0.
void fdFinishDigest(FD_t fd, int algorithm, void** data, size_t* length, int asAscii)
{
    FDSANE(fd);
    int highest = -1;
    int finished = -1;
    for (int i = fd->digestCount - 1; i >= 0; i--) {
        FdDigest& d = fd->digests[i];
        if (d.ctx == nullptr)
            continue;
        if (i > highest)
            highest = i;
        if (finished < 0 && d.algorithm == algorithm) {
            digestFinal(d.ctx, data, length, asAscii);
            d = FdDigest{0, nullptr};
            finished = i;
        }
    }
    if (finished < 0) {
        if (data)
            *data = nullptr;
        if (length)
            *length = 0;
        return;
    }
    // Slots are not moved. With 0, 1 and 2 live, finishing 1 leaves a hole and the count at 3;
    // finishing 2 next lowers it to 2, and finishing 0 then gives 0.
    fd->digestCount = (highest == finished) ? finished : highest + 1;
}
