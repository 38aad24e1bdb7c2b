// The "fadio" layer: the plain layer's operations on an allocator file,
// whose opening checks or writes the file header.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "falloc.h"
#include "vokio_internal.h"

namespace {

IoVector fadioVector;

void fadioFill(void)
{
    // Filled again on each fadOpen, so a descriptor gets a complete table even when fadInit was
    // not called first.
    fadioVector = *fdio;
    fadioVector.open = fadOpen;
}

}  // namespace

void fadInit(void)
{
    fadioFill();
    fadioRegister(&fadioVector);
}

FD_t fadOpen(const char* path, int flags, mode_t perms)
{
    // The allocator reads every header it changes.
    if ((flags & O_ACCMODE) == O_WRONLY)
        return nullptr;
    // Standard input cannot be opened read-write.
    if (urlTypeOf(path) == URL_DASH && (flags & O_ACCMODE) != O_RDONLY) {
        errno = EINVAL;
        return nullptr;
    }
    FD_t fd = ufdOpen(path, flags, perms);
    if (Ferror(fd)) {
        if (fd != nullptr)
            Fclose(fd);
        return nullptr;
    }

    fadioFill();
    fdSetIo(fd, &fadioVector);

    fd->fadFirstFree = 0;
    int end = Fseek(fd, 0, SEEK_END);
    bool ok = end >= 0;
    // An empty file becomes a database with no free blocks; end then moves past the header, which
    // is where appendBlock puts the first block.
    if (ok && end == 0) {
        const FadFileHeader fh = {FAD_MAGIC, 0};
        ok = fadPwrite(fd, &fh, sizeof fh, 0) == static_cast<ssize_t>(sizeof fh);
        end = sizeof fh;
    } else if (ok) {
        FadFileHeader fh;
        ok = fadPread(fd, &fh, sizeof fh, 0) == static_cast<ssize_t>(sizeof fh) && fh.magic == FAD_MAGIC;
        if (ok)
            fd->fadFirstFree = static_cast<int32_t>(fh.firstFree);
    }
    if (!ok) {
        Fclose(fd);
        return nullptr;
    }
    // Allocation and the walk take the end of the file from this field, so appendBlock has to
    // advance it with each block it adds.
    fd->fadFileSize = end;
    return fd;
}

// Moves the descriptor's position before reading. Callers compare the result with the full count,
// so a short read is a failure to them just as -1 is.
ssize_t fadPread(FD_t fd, void* buf, size_t count, int64_t offset)
{
    if (Fseek(fd, offset, SEEK_SET) < 0)
        return -1;
    return Fread(buf, 1, count, fd);
}

ssize_t fadPwrite(FD_t fd, const void* buf, size_t count, int64_t offset)
{
    if (Fseek(fd, offset, SEEK_SET) < 0)
        return -1;
    return Fwrite(buf, 1, count, fd);
}
