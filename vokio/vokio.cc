// The public file calls: mode strings, the choice of layer stack, and the
// dispatch of reads, writes, seeks and closes to the top layer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <string>
#include <unistd.h>

#include "os2compat.h"
#include "urlsafe.h"
#include "vokio_internal.h"
#include "vokutil.h"

// Turns a mode string into open flags and a stack of I/O layers on one descriptor object, then
// sends later calls to the layer on top. Fopen parses the mode, lets a bottom layer open the path
// and hands the object to Fdopen, which pushes a compression or stdio layer when the mode asks for
// one. Reads, writes and seeks go straight to stdio when fpio is on top, otherwise through the
// layer's table. Fclose unwinds the stack from the top, and Ferror reads the error state that
// earlier calls left in the object.
int fpioEnabled = 1;
FDIO_t fadio = nullptr;

namespace {

constexpr const char* kFile = "vokio";

// Entries are positional and must follow the slot order of IoVector. Fread, Fwrite, Fseek and
// Fclose test for fpio first and call stdio, so they do not go through these slots; for them the
// table's address serves to identify the layer.
const IoVector fpioVector = {
    ufdRead, ufdWrite, fdSeek, ufdClose, fdLink, fdFree, fdNew, fdFileno,
    ufdOpen, nullptr, fdGetFp, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

FILE* fdGetFILE(FD_t fd)
{
    return static_cast<FILE*>(fdGetFp(fd));
}

// An empty text is refused, so a bare "r" is not taken for a compressed open; "w9" leaves "9" here
// and is.
bool isLevelText(const char* other)
{
    return other[0] != '\0' && strspn(other, "0123456789fh") == strlen(other);
}

}  // namespace

FDIO_t fpio = &fpioVector;

void fadioRegister(FDIO_t io)
{
    fadio = io;
}

// The fadio registration is left as it is.
void vokioResetState(void)
{
    ioDebug = 0;
    fpioEnabled = 1;
    urlResetState();
}

void parseOpenMode(const char* mode, char* stdioBuf, size_t stdioSize, char* otherBuf, size_t otherSize,
                   const char** layerName, int* flags)
{
    size_t ns = 0;
    size_t no = 0;
    if (stdioSize > 0)
        stdioBuf[0] = '\0';
    if (otherSize > 0)
        otherBuf[0] = '\0';
    // A NULL mode or an unknown first letter returns with empty buffers and *flags untouched, so
    // callers test stdioBuf before they use the flags.
    if (mode == nullptr)
        return;

    int f = 0;
    switch (mode[0]) {
    case 'r':
        f = O_RDONLY;
        break;
    case 'w':
        f = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        f = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        return;
    }
    // Keeps one place free for the NUL; characters beyond that are dropped silently, and a size of
    // 0 stores nothing.
    auto putStdio = [&](char c) {
        if (ns + 1 < stdioSize)
            stdioBuf[ns++] = c;
    };
    putStdio(mode[0]);
    if (mode[1] != 't')
        f |= O_BINARY;

    const char* layer = nullptr;
    // For "w9.gzdio", '9' goes to otherBuf and the dot ends the scan with layer at "gzdio", giving
    // "w", "9" and O_WRONLY | O_CREAT | O_TRUNC | O_BINARY. A dot with nothing after it names no
    // layer.
    for (const char* s = mode + 1; *s != '\0'; s++) {
        char c = *s;
        if (c == '.') {
            if (s[1] != '\0')
                layer = s + 1;
            break;
        }
        switch (c) {
        case 'b':
            f |= O_BINARY;
            putStdio(c);
            break;
        case 't':
            f |= O_TEXT;
            putStdio(c);
            break;
        case 'x':
            f |= O_EXCL;
            putStdio(c);
            break;
        case '+':
            // The access mode is replaced, not added to; the creation flags stay, so "w+" still
            // truncates and "r+" still needs an existing file.
            f &= ~(O_WRONLY | O_RDONLY);
            f |= O_RDWR;
            putStdio(c);
            break;
        default:
            if (no + 1 < otherSize)
                otherBuf[no++] = c;
            break;
        }
    }
    if (stdioSize > 0)
        stdioBuf[ns] = '\0';
    if (otherSize > 0)
        otherBuf[no] = '\0';
    if (layerName && layer)
        *layerName = layer;
    if (flags)
        *flags = f;
}

FD_t Fdopen(FD_t ofd, const char* mode)
{
    if (ioDebug)
        fprintf(stderr, "*** Fdopen(%p,%s) %s\n", static_cast<void*>(ofd), mode ? mode : "(null)",
                fdDescribe(ofd));
    FDSANE(ofd);
    if (mode == nullptr)
        return nullptr;

    char stdioText[20];
    char other[20];
    const char* layer = nullptr;
    // No flags are requested because the descriptor is already open.
    parseOpenMode(mode, stdioText, sizeof stdioText, other, sizeof other, &layer, nullptr);
    if (stdioText[0] == '\0')
        return nullptr;

    // Regroups the mode with the stdio letters first: "w9b.gzdio" becomes "wb9". Two texts of up
    // to 19 characters are cut to 19 together, so the level characters are lost first.
    std::string zstdio = std::string(stdioText) + other;
    zstdio.resize(std::min<size_t>(zstdio.size(), 19));

    FD_t fd = ofd;
    // Only decides whether the trace is printed; an unknown layer name returns fd unchanged rather
    // than failing.
    bool matched = true;
    if (layer == nullptr) {
        if (isLevelText(other))
            fd = gzdFdopen(fd, zstdio.c_str());
        else
            matched = false;
    } else if (strcmp(layer, "fdio") == 0 || strcmp(layer, "ufdio") == 0 || strcmp(layer, "fadio") == 0) {
        // The open itself built the stack.
    } else if (strcmp(layer, "gzdio") == 0) {
        fd = gzdFdopen(fd, zstdio.c_str());
    } else if (strcmp(layer, "bzdio") == 0) {
        fd = bzdFdopen(fd, zstdio.c_str());
    } else if (strcmp(layer, "fpio") == 0) {
        if (fpioEnabled) {
            int fdno = Fileno(fd);
            FILE* fp = fdopen(fdno, stdioText);
            if (ioDebug)
                fprintf(stderr, "*** Fdopen fpio fp %p\n", static_cast<void*>(fp));
            if (fp == nullptr)
                return nullptr;
            if (fdGetFp(fd) == nullptr)
                fdSetFp(fd, fp);
            // The new layer carries the same descriptor number as the one below, which is why
            // Fclose has to call fdForgetFdno after fclose.
            fdPush(fd, fpio, fp, fdno);
        }
    } else {
        matched = false;
    }
    if (matched && fd != nullptr && fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==> Fdopen(%p,\"%s\") returns fd %p %s\n", static_cast<void*>(ofd), mode,
                static_cast<void*>(fd), fdDescribe(fd));
    return fd;
}

FD_t Fopen(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr)
        return nullptr;
    char stdioText[20];
    char other[20];
    const char* layer = nullptr;
    int flags = 0;
    parseOpenMode(mode, stdioText, sizeof stdioText, other, sizeof other, &layer, &flags);
    if (stdioText[0] == '\0')
        return nullptr;
    const mode_t perms = 0666;

    FD_t fd = nullptr;
    if (layer == nullptr || strcmp(layer, "fdio") == 0) {
        if (ioDebug)
            fprintf(stderr, "*** Fopen fdio path %s fmode %s\n", urlSafeText(path).c_str(), mode);
        fd = fdOpen(path, flags, perms);
        // An object without a descriptor is closed and turned into NULL, so local failures look
        // the same to the caller however fdOpen reports them.
        if (fd != nullptr && fdFileno(fd) < 0) {
            fdClose(fd);
            fd = nullptr;
        }
        if (fd == nullptr)
            return nullptr;
    } else if (strcmp(layer, "fadio") == 0) {
        if (ioDebug)
            fprintf(stderr, "*** Fopen fadio path %s fmode %s\n", urlSafeText(path).c_str(), mode);
        // Without a registered allocator layer the open fails with ENOSYS instead of calling
        // through a null pointer.
        if (fadio == nullptr || fadio->open == nullptr) {
            errno = ENOSYS;
            return nullptr;
        }
        fd = fadio->open(path, flags, perms);
        if (fd != nullptr && fdFileno(fd) < 0) {
            fdClose(fd);
            fd = nullptr;
        }
        if (fd == nullptr)
            return nullptr;
    } else {
        if (ioDebug)
            fprintf(stderr, "*** Fopen ufdio path %s fmode %s\n", urlSafeText(path).c_str(), mode);
        // Other layer names, such as gzdio, bzdio and fpio, also open through the URL-aware layer,
        // and Fdopen then adds the named one.
        fd = ufdOpen(path, flags, perms);
        // An object without descriptor goes back as it is, so that Ferror and Fstrerror can
        // explain the failure; returning here also keeps Fdopen from pushing a layer onto it.
        if (fd == nullptr || fdFileno(fd) < 0)
            return fd;
    }
    // The caller never sees the object when the push fails: close it here
    // rather than leak the descriptor.
    FD_t nfd = Fdopen(fd, mode);
    if (nfd == nullptr)
        Fclose(fd);
    return nfd;
}

ssize_t Fread(void* buf, size_t size, size_t nmemb, FD_t fd)
{
    FDSANE(fd);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==> Fread(%p,%u,%u,%p) %s\n", buf, static_cast<unsigned>(size),
                static_cast<unsigned>(nmemb), static_cast<void*>(fd), fdDescribe(fd));
    if (fdGetIo(fd) == fpio) {
        // Kept as Fwrite keeps it, so that Fstrerror can say why.
        FILE* fp = fdGetFILE(fd);
        errno = 0;
        size_t n = fread(buf, size, nmemb, fp);
        // A short count alone may just be the end of the file; ferror tells the two apart.
        if (n < nmemb && ferror(fp))
            fd->savedErrno = errno;
        return static_cast<ssize_t>(n);
    }
    FDIO_t io = fdGetIo(fd);
    if (io == nullptr || io->read == nullptr)
        return -2;
    // The other layers count bytes: a full read of 10 items of 4 bytes returns 40 here, but 10
    // from stdio above.
    return io->read(fd, buf, size * nmemb);
}

ssize_t Fwrite(const void* buf, size_t size, size_t nmemb, FD_t fd)
{
    FDSANE(fd);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==> Fwrite(%p,%u,%u,%p) %s\n", buf, static_cast<unsigned>(size),
                static_cast<unsigned>(nmemb), static_cast<void*>(fd), fdDescribe(fd));
    if (fdGetIo(fd) == fpio) {
        errno = 0;
        size_t n = fwrite(buf, size, nmemb, fdGetFILE(fd));
        if (n < nmemb)
            fd->savedErrno = errno;
        return static_cast<ssize_t>(n);
    }
    FDIO_t io = fdGetIo(fd);
    if (io == nullptr || io->write == nullptr)
        return -2;
    return io->write(fd, buf, size * nmemb);
}

int Fseek(FD_t fd, int64_t offset, int whence)
{
    FDSANE(fd);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==> Fseek(%p,%ld,%d) %s\n", static_cast<void*>(fd), static_cast<long>(offset), whence,
                fdDescribe(fd));
    if (fdGetIo(fd) == fpio)
        return fseek(fdGetFILE(fd), static_cast<long>(offset), whence);
    FDIO_t io = fdGetIo(fd);
    if (io == nullptr || io->seek == nullptr)
        return -2;
    return io->seek(fd, offset, whence);
}

int Fclose(FD_t fd)
{
    FDSANE(fd);
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==> Fclose(%p) %s\n", static_cast<void*>(fd), fdDescribe(fd));
    // The extra reference keeps the object valid while the loop still reads topLayer and pops,
    // even if a layer's close drops a reference. The fdFree at the end balances it.
    fd = fdLink(fd, "Fclose", kFile, __LINE__);

    int rc = 0;
    while (fd->topLayer >= 0) {
        const int layer = fd->topLayer;
        int frc;
        if (fdGetIo(fd) == fpio) {
            // Taken before fclose, since fdForgetFdno needs the number to find it in the layers
            // below.
            int fdno = fdGetFdno(fd);
            frc = fclose(fdGetFILE(fd));
            // fclose released the descriptor; the layer below must not
            // close the number again (it may already name another file).
            fdForgetFdno(fd, fdno);
        } else {
            frc = fdGetIo(fd)->close(fd);
        }
        if (layer == 0) {
            // A failed close of the bottom descriptor is a failure too: data
            // may not have reached the file. A layer without descriptor
            // (-2) had nothing to close.
            if (rc == 0 && frc == -1)
                rc = -1;
            break;
        }
        // The first nonzero result from the top wins; a later failure lower down does not replace
        // it.
        if (rc == 0)
            rc = frc;
        // Popping makes the next layer the top, so the next round closes that one. Layer 0 leaves
        // the loop before this and is not popped.
        fdPop(fd);
    }
    fdFree(fd, "Fclose", kFile, __LINE__);
    return rc;
}

int Fflush(FD_t fd)
{
    if (fd == nullptr)
        return -1;
    if (fdGetIo(fd) == fpio) {
        errno = 0;
        int rc = fflush(fdGetFILE(fd));
        if (rc != 0)
            fd->savedErrno = errno;
        return rc;
    }
    // No stream or compression handle means nothing is buffered at this level. Only the top layer
    // is flushed.
    if (fdGetFp(fd) == nullptr)
        return 0;
    if (fdGetIo(fd) == gzdio)
        return gzdFlush(fd);
    if (fdGetIo(fd) == bzdio)
        return bzdFlush(fd);
    return 0;
}

int Ferror(FD_t fd)
{
    if (fd == nullptr)
        return -1;
    FDSANE(fd);
    int rc = 0;
    // Goes from the top down and stops at the first error. With gzdio at 1 over fdio at 0, the
    // extra decrement passes over 0, so only the gzdio test counts.
    for (int i = fd->topLayer; i >= 0; i--) {
        const IoLayer& l = fd->layers[i];
        if (l.io == fpio) {
            rc = ferror(static_cast<FILE*>(l.fp)) ? 1 : 0;
        } else if (l.io == gzdio || l.io == bzdio) {
            rc = (fd->savedErrno != 0 || fd->errorText != nullptr) ? -1 : 0;
            i--;  // the compression layer speaks for the layer it sits on
        } else {
            // No descriptor, or an error the layer recorded (a failed URL
            // open, a read that waited in vain).
            rc = (fdFileno(fd) < 0 || fd->errorText != nullptr) ? -1 : 0;
        }
        if (rc != 0)
            break;
    }
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==> Ferror(%p) rc %d %s\n", static_cast<void*>(fd), rc, fdDescribe(fd));
    return rc;
}

int Fileno(FD_t fd)
{
    FDSANE(fd);
    int rc = -1;
    for (int i = fd->topLayer; i >= 0; i--) {
        // Layers without a number of their own are passed over, so the number may come from a
        // lower layer.
        if (fd->layers[i].fdno != -1) {
            rc = fd->layers[i].fdno;
            break;
        }
    }
    if (fdTracing(fd, FD_TRACE_IO))
        fprintf(stderr, "==> Fileno(%p) rc %d %s\n", static_cast<void*>(fd), rc, fdDescribe(fd));
    return rc;
}

int Fcntl(FD_t fd, int op, void* arg)
{
    // With no descriptor in the stack this passes -1, and fcntl fails with EBADF.
    return fcntl(Fileno(fd), op, arg);
}

const char* Fstrerror(FD_t fd)
{
    // Fits a failed local Fopen, which returns NULL and leaves the reason in errno.
    if (fd == nullptr)
        return strerror(errno);
    return fdStrerror(fd);
}

const char* fdStrerror(FD_t fd)
{
    FDSANE(fd);
    FDIO_t io = fdGetIo(fd);
    if (io == gzdio || io == bzdio)
        return fd->errorText;
    // A recorded text takes precedence over the saved errno.
    if (fd->errorText != nullptr)
        return fd->errorText;
    return strerror(fd->savedErrno);
}

int vokReadWholeFile(const char* path, char** bufOut, ssize_t* lenOut)
{
    char* buf = nullptr;
    ssize_t len = 0;
    int rc = 0;

    // The ufdio layer lets path be a URL or standard input as well as a local file.
    FD_t fd = Fopen(path, "rb.ufdio");
    if (fd == nullptr || Ferror(fd)) {
        if (fd)
            Fclose(fd);
        rc = 2;
    } else {
        int64_t size = fdSize(fd);
        if (size == 0) {
            rc = 0;
        } else if (size > 0) {
            buf = static_cast<char*>(vokMalloc(static_cast<size_t>(size) + 1));
            buf[0] = '\0';
            ssize_t n = Fread(buf, 1, static_cast<size_t>(size), fd);
            // Fewer bytes than the announced size count as a failure, so a partly filled buffer is
            // not returned.
            if (n != size || Ferror(fd)) {
                rc = 1;
            } else {
                buf[size] = '\0';
                len = static_cast<ssize_t>(size);
            }
        } else {
            // Standard input, a pipe, a FIFO or a device: no size is known,
            // so read to the end.
            size_t cap = 65536;
            size_t have = 0;
            buf = static_cast<char*>(vokMalloc(cap + 1));
            for (;;) {
                // Must come before the read: with a full buffer the request would be 0 bytes, and
                // its result of 0 would pass for the end of input. Capacity goes from 65536 to
                // 131072 and so on, with one more byte allocated for the NUL.
                if (have == cap) {
                    cap *= 2;
                    buf = static_cast<char*>(vokRealloc(buf, cap + 1));
                }
                ssize_t n = Fread(buf + have, 1, cap - have, fd);
                if (n < 0 || Ferror(fd)) {
                    rc = 1;
                    break;
                }
                if (n == 0)
                    break;
                have += static_cast<size_t>(n);
            }
            // An empty stream gives a NULL buffer, as a file of size 0 does above.
            if (rc == 0 && have == 0) {
                free(buf);
                buf = nullptr;
            } else if (rc == 0) {
                buf = static_cast<char*>(vokRealloc(buf, have + 1));
                buf[have] = '\0';
                len = static_cast<ssize_t>(have);
            }
        }
        // Fclose runs even after a read error; its own failure turns a success into 1, and the
        // block below then discards the data.
        if (Fclose(fd) != 0 && rc == 0)
            rc = 1;
    }
    if (rc != 0) {
        free(buf);
        buf = nullptr;
        len = 0;
    }
    // A caller that passes no bufOut learns only the result and the length, so the buffer is freed
    // here.
    if (bufOut)
        *bufOut = buf;
    else
        free(buf);
    if (lenOut)
        *lenOut = len;
    return rc;
}
