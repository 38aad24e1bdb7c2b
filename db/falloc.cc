// First-fit allocation, freeing and the walk over the used blocks of an
// allocator file. A change that fails half-way is written back as it was.
#include "falloc.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "i18n.h"
#include "vokio_internal.h"

namespace {

constexpr uint32_t kAlign = 64;
constexpr uint32_t kDataStart = sizeof(FadBlockHeader);
constexpr uint32_t kOverhead = sizeof(FadBlockHeader) + sizeof(FadBlockTrailer);

const char* const kRebuildHint = N_(
    "- please run\n\t\"vok --rebuilddb\"\n"
    "More information is available in the vok documentation\n"
    "if \"vok --rebuilddb\" fails to correct the problem.\n");

uint64_t fileSize(FD_t fd)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(fd->fadFileSize));
}

uint32_t firstFree(FD_t fd)
{
    return static_cast<uint32_t>(fd->fadFirstFree);
}

template <class T>
bool readAt(FD_t fd, T* v, uint64_t offset)
{
    return fadPread(fd, v, sizeof *v, static_cast<int64_t>(offset)) == static_cast<ssize_t>(sizeof *v);
}

template <class T>
bool writeAt(FD_t fd, const T& v, uint64_t offset)
{
    return fadPwrite(fd, &v, sizeof v, static_cast<int64_t>(offset)) == static_cast<ssize_t>(sizeof v);
}

uint64_t trailerAt(uint64_t block, const FadBlockHeader& h)
{
    return block + h.size - sizeof(FadBlockTrailer);
}

void reportFreeListCorrupt(uint64_t block)
{
    logMessage(FAD_DAMAGED, _("free list corrupt (%u)%s"), static_cast<unsigned>(block), _(kRebuildHint));
}

void reportDamagedBlock(uint64_t block)
{
    logMessage(FAD_DAMAGED, _("damaged block (%u)%s"), static_cast<unsigned>(block), _(kRebuildHint));
}

void reportUndoFailed(uint64_t offset)
{
    logMessage(FAD_DAMAGED, _("cannot undo a failed write at offset %u%s"), static_cast<unsigned>(offset),
               _(kRebuildHint));
}

// Where a block may start: 8 modulo 64, inside the file.
bool isBlockOffset(FD_t fd, uint64_t block)
{
    return block % kAlign == FAD_FIRST_BLOCK && block < fileSize(fd);
}

// A size the block's trailer can be found by. Blocks above the limit are
// only written by fadAlloc, which always writes the trailer too.
bool sizeSound(FD_t fd, uint64_t block, const FadBlockHeader& h)
{
    if (h.size == 0 || h.size % kAlign != 0 || block + h.size > fileSize(fd))
        return false;
    if (h.size <= FAD_MAX_BLOCK)
        return true;
    FadBlockTrailer t;
    return readAt(fd, &t, trailerAt(block, h)) && t.size == h.size && t.isFree == h.isFree;
}

enum class Read { Ok, Failed, Damaged };

// Reads the free-list member at block, reached from the member below (0 for
// the file header). The list ascends, so anything not above is a loop.
Read readFree(FD_t fd, uint64_t block, uint64_t below, FadBlockHeader* h)
{
    if (!isBlockOffset(fd, block) || block <= below) {
        reportFreeListCorrupt(block);
        return Read::Damaged;
    }
    if (!readAt(fd, h, block))
        return Read::Failed;
    if (h->isFree != 1 || !sizeSound(fd, block, *h)) {
        reportFreeListCorrupt(block);
        return Read::Damaged;
    }
    return Read::Ok;
}

enum class Used { Ok, Failed, NotBlock, Free, Damaged };

// Reads header and trailer of the used block whose data starts at offset.
Used readUsed(FD_t fd, unsigned int offset, uint64_t* block, FadBlockHeader* h, FadBlockTrailer* t)
{
    if (offset < kDataStart || !isBlockOffset(fd, offset - kDataStart))
        return Used::NotBlock;
    *block = offset - kDataStart;
    if (!readAt(fd, h, *block))
        return Used::Failed;
    if (h->isFree == 1)
        return Used::Free;
    if (h->isFree != 0 || !sizeSound(fd, *block, *h))
        return Used::Damaged;
    if (!readAt(fd, t, trailerAt(*block, *h)))
        return Used::Failed;
    return t->size == h->size ? Used::Ok : Used::Damaged;
}

// The writes of one change, each with the bytes it replaced, so that a
// failure can put them all back.
class Changes {
public:
    explicit Changes(FD_t fd) : fd_(fd), firstFree_(fd->fadFirstFree) {}
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;

    template <class T>
    bool write(uint64_t offset, const T& after, const T& before)
    {
        Saved s{offset, sizeof before, {}};
        memcpy(s.bytes, &before, sizeof before);
        done_.push_back(s);
        return writeAt(fd_, after, offset);
    }

    // The failed write itself may have landed partly, so it goes back too.
    // A failure here leaves the file damaged: it is reported.
    void undo()
    {
        fd_->fadFirstFree = firstFree_;
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
            if (fadPwrite(fd_, it->bytes, it->length, static_cast<int64_t>(it->offset)) !=
                static_cast<ssize_t>(it->length)) {
                reportUndoFailed(it->offset);
                return;
            }
        }
    }

private:
    struct Saved {
        uint64_t offset;
        size_t length;
        unsigned char bytes[sizeof(FadBlockHeader)];
    };
    FD_t fd_;
    int32_t firstFree_;
    std::vector<Saved> done_;
};

// Writes zeros over size bytes at offset.
bool writeZeros(FD_t fd, uint64_t offset, uint64_t size)
{
    static const char zeros[8192] = {};
    for (uint64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, size - done));
        if (fadPwrite(fd, zeros, n, static_cast<int64_t>(offset + done)) != static_cast<ssize_t>(n))
            return false;
        done += n;
    }
    return true;
}

// Hands out the free block whole, unlinking it from its list neighbours.
unsigned int takeFree(FD_t fd, uint64_t prev, const FadBlockHeader& prevH, uint64_t block,
                      const FadBlockHeader& h)
{
    const uint32_t next = h.freeNext;
    FadBlockHeader nextH{};
    if (next != 0 && readFree(fd, next, block, &nextH) != Read::Ok)
        return 0;
    FadBlockTrailer t;
    if (!readAt(fd, &t, trailerAt(block, h)))
        return 0;
    // A free block still holds the record it held. Marked used, it would
    // bring that record back if the process ended before the caller wrote
    // the new one: its data is emptied first, while it is still free, as a
    // new block's is.
    if (!writeZeros(fd, block + kDataStart, h.size - kOverhead))
        return 0;

    Changes c(fd);
    bool ok;
    if (prev == 0) {
        fd->fadFirstFree = static_cast<int32_t>(next);
        ok = c.write(0, FadFileHeader{FAD_MAGIC, next}, FadFileHeader{FAD_MAGIC, static_cast<uint32_t>(block)});
    } else {
        FadBlockHeader after = prevH;
        after.freeNext = next;
        ok = c.write(prev, after, prevH);
    }
    if (ok && next != 0) {
        FadBlockHeader after = nextH;
        after.freePrev = static_cast<uint32_t>(prev);
        ok = c.write(next, after, nextH);
    }
    if (ok) {
        FadBlockHeader after = h;
        after.isFree = 0;
        ok = c.write(block, after, h);
    }
    if (ok) {
        FadBlockTrailer after = t;
        after.isFree = 0;
        ok = c.write(trailerAt(block, h), after, t);
    }
    if (!ok) {
        c.undo();
        return 0;
    }
    return static_cast<unsigned int>(block + kDataStart);
}

// A new block at the end: its space first, then its header and trailer.
// A failure cuts the file back to where it ended.
unsigned int appendBlock(FD_t fd, uint64_t size)
{
    const uint64_t block = fileSize(fd);
    if (block + size > INT32_MAX)
        return 0;
    bool ok = writeZeros(fd, block, size);
    const FadBlockHeader h = {static_cast<uint32_t>(size), 0, 0, 0};
    ok = ok && writeAt(fd, h, block);
    ok = ok && writeAt(fd, FadBlockTrailer{h.size, 0}, trailerAt(block, h));
    if (!ok) {
        if (ftruncate(Fileno(fd), static_cast<off_t>(block)) != 0)
            reportUndoFailed(block);
        return 0;
    }
    fd->fadFileSize = static_cast<int32_t>(block + size);
    return static_cast<unsigned int>(block + kDataStart);
}

}  // namespace

unsigned int fadAlloc(FD_t fd, size_t n)
{
    FDSANE(fd);
    if (n > INT32_MAX)
        return 0;
    const uint64_t size = (n + kOverhead + kAlign - 1) / kAlign * kAlign;

    uint64_t prev = 0;
    FadBlockHeader prevH{};
    for (uint64_t block = firstFree(fd); block != 0;) {
        FadBlockHeader h;
        if (readFree(fd, block, prev, &h) != Read::Ok)
            return 0;
        if (h.size >= size)
            return takeFree(fd, prev, prevH, block, h);
        prev = block;
        prevH = h;
        block = h.freeNext;
    }
    return appendBlock(fd, size);
}

int fadFree(FD_t fd, unsigned int offset)
{
    FDSANE(fd);
    uint64_t block = 0;
    FadBlockHeader h;
    FadBlockTrailer t;
    switch (readUsed(fd, offset, &block, &h, &t)) {
    case Used::Ok:
        break;
    case Used::Failed:
        return 1;
    case Used::NotBlock:
        logMessage(FAD_DAMAGED, _("%u is not the offset of a record\n"), offset);
        return 1;
    case Used::Free:
        logMessage(FAD_DAMAGED, _("record %u is already free\n"), offset);
        return 1;
    case Used::Damaged:
        reportDamagedBlock(block);
        return 1;
    }

    // The free neighbours: the last member below the block and the first
    // above. Meeting the block itself means a used block is on the list.
    uint64_t prev = 0;
    FadBlockHeader prevH{};
    uint64_t next = firstFree(fd);
    while (next != 0 && next <= block) {
        if (readFree(fd, next, prev, &prevH) != Read::Ok)
            return 1;
        prev = next;
        next = prevH.freeNext;
    }
    FadBlockHeader nextH{};
    if (next != 0 && readFree(fd, next, prev, &nextH) != Read::Ok)
        return 1;

    Changes c(fd);
    bool ok = c.write(block, FadBlockHeader{h.size, static_cast<uint32_t>(next), static_cast<uint32_t>(prev), 1}, h);
    ok = ok && c.write(trailerAt(block, h), FadBlockTrailer{t.size, 1}, t);
    if (ok && next != 0) {
        FadBlockHeader after = nextH;
        after.freePrev = static_cast<uint32_t>(block);
        ok = c.write(next, after, nextH);
    }
    if (ok && prev == 0) {
        const uint32_t before = firstFree(fd);
        fd->fadFirstFree = static_cast<int32_t>(block);
        ok = c.write(0, FadFileHeader{FAD_MAGIC, static_cast<uint32_t>(block)}, FadFileHeader{FAD_MAGIC, before});
    } else if (ok) {
        FadBlockHeader after = prevH;
        after.freeNext = static_cast<uint32_t>(block);
        ok = c.write(prev, after, prevH);
    }
    if (!ok) {
        c.undo();
        return 1;
    }
    return 0;
}

size_t fadDataSize(FD_t fd, unsigned int offset)
{
    FDSANE(fd);
    uint64_t block = 0;
    FadBlockHeader h;
    FadBlockTrailer t;
    if (readUsed(fd, offset, &block, &h, &t) != Used::Ok)
        return 0;
    return h.size - kOverhead;
}

int fadSanity(FD_t fd, unsigned int offset, const FadBlockHeader* h, int print)
{
    FDSANE(fd);
    int defects = 0;
    if (!sizeSound(fd, offset, *h))
        defects |= FAD_BAD_SIZE;
    if (h->freeNext != 0 && !isBlockOffset(fd, h->freeNext))
        defects |= FAD_BAD_NEXT;
    if (h->freePrev != 0 && !isBlockOffset(fd, h->freePrev))
        defects |= FAD_BAD_PREV;
    if (h->isFree > 1)
        defects |= FAD_BAD_ISFREE;
    if (defects != 0 && print)
        logMessage(logCode(129, LOGPRI_WARNING), _("block %u: size %u next %u prev %u free %u (defects 0x%x)\n"),
                   offset, h->size, h->freeNext, h->freePrev, h->isFree, static_cast<unsigned>(defects));
    return defects;
}

unsigned int fadNextOffset(FD_t fd, unsigned int offset)
{
    FDSANE(fd);
    const uint64_t block = offset != 0 ? static_cast<uint64_t>(offset) - kDataStart : FAD_FIRST_BLOCK;
    if (offset != 0 && offset < kDataStart + FAD_FIRST_BLOCK)
        return 0;
    if (block >= fileSize(fd))
        return 0;
    FadBlockHeader h;
    if (!readAt(fd, &h, block))
        return 0;
    if (offset == 0 && h.isFree == 0)
        return static_cast<unsigned int>(block + kDataStart);

    if (fadSanity(fd, static_cast<unsigned int>(block), &h, 0) == 0) {
        // Each free block's size leads to the next block; a bad one would
        // loop or leave the file, so the walk ends there.
        uint64_t p = block + h.size;
        for (;;) {
            if (p >= fileSize(fd))
                return 0;
            FadBlockHeader ph;
            if (!readAt(fd, &ph, p))
                return 0;
            if (ph.isFree != 1)
                return static_cast<unsigned int>(p + kDataStart);
            if (!sizeSound(fd, p, ph)) {
                reportDamagedBlock(p);
                return 0;
            }
            p += ph.size;
        }
    }

    for (uint64_t p = block + kAlign; p < fileSize(fd); p += kAlign) {
        FadBlockHeader ph;
        if (!readAt(fd, &ph, p))
            return 0;
        if (fadSanity(fd, static_cast<unsigned int>(p), &ph, 0) == 0)
            return static_cast<unsigned int>(p + kDataStart);
    }
    return 0;
}

unsigned int fadFirstOffset(FD_t fd)
{
    return fadNextOffset(fd, 0);
}
