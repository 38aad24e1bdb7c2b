// The block allocator of the single-file package database: a heap of
// variable-size blocks in one file, opened through the "fadio" layer.
#ifndef VOK_DB_FALLOC_H
#define VOK_DB_FALLOC_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "vokio.h"
#include "voklog.h"

// File layout (32-bit words in the writing machine's byte order): an 8-byte
// file header {FAD_MAGIC, firstFree}, then blocks without gaps from offset 8.
// A block of size S (a multiple of 64) starts with a FadBlockHeader, ends
// with a FadBlockTrailer, and holds its record from block + 16 on; that data
// offset is the record's offset. Free blocks form a list ordered by offset.
inline constexpr uint32_t FAD_MAGIC = 0x02050920;
inline constexpr uint32_t FAD_FIRST_BLOCK = 8;
// Larger blocks count as damaged unless their trailer confirms them.
inline constexpr uint32_t FAD_MAX_BLOCK = 0x200000;

struct FadFileHeader {
    uint32_t magic;
    uint32_t firstFree;  // 0 when nothing is free
};

struct FadBlockHeader {
    uint32_t size;      // whole block, header and trailer included
    uint32_t freeNext;  // next free block above, 0 for none (only while free)
    uint32_t freePrev;  // previous free block below, 0 for none
    uint32_t isFree;    // 1 free, 0 used
};

struct FadBlockTrailer {
    uint32_t size;
    uint32_t isFree;
};

// Defects fadSanity reports.
enum {
    FAD_BAD_SIZE = 1,
    FAD_BAD_NEXT = 2,
    FAD_BAD_PREV = 4,
    FAD_BAD_ISFREE = 8,
};

// Every report of a damaged file (and of a refused free) carries this log
// code, at error priority: the operation fails and the program goes on.
inline constexpr int FAD_DAMAGED = logCode(129, LOGPRI_ERR);

// Fills the "fadio" layer (the plain layer's operations with fadOpen as its
// open) and registers it, so that Fopen's ".fadio" mode opens allocator
// files. The database calls it before it opens a single-file database; any
// number of calls is harmless.
void fadInit(void);

// Opens (creating it with O_CREAT) an allocator file read-write or
// read-only; O_WRONLY is refused. An empty file gets the file header. The
// descriptor's top layer is fadio, fadFirstFree and fadFileSize hold the
// file's state. NULL when the file cannot be opened, is not an allocator
// file, or an empty one cannot be written; close with Fclose.
FD_t fadOpen(const char* path, int flags, mode_t perms);

// Reserves a block for n data bytes: the first free block that is large
// enough, whole, or else a new block at the end of the file. Either way its
// data holds zeros before the block is marked used, so that a process ended
// before the caller writes its record leaves no removed record behind.
// Returns the data offset, or 0 when nothing could be reserved: a failed
// read or write (the file is left as it was) or a damaged free list
// (reported).
unsigned int fadAlloc(FD_t fd, size_t n);

// Puts the used block whose data starts at offset on the free list. Returns
// 0, or 1 with the file unchanged when a read or write failed, or when the
// offset is not a used block's data (already free, not a block, or damaged;
// reported).
int fadFree(FD_t fd, unsigned int offset);

// How many data bytes the used block whose data starts at offset holds, 0
// when offset is not a sound used block's data. A rewrite of a record that
// needs more goes to a new block.
size_t fadDataSize(FD_t fd, unsigned int offset);

// The data offset of the first used block, 0 when there is none.
unsigned int fadFirstOffset(FD_t fd);
// The data offset of the next used block after the one at offset, 0 at the
// end, after a failed read, or when a free block's size is damaged
// (reported). Past a damaged block header it resumes, on a 64-byte step, at
// the next sound one, free or not. Never goes backwards.
unsigned int fadNextOffset(FD_t fd, unsigned int offset);

// The defects (FAD_BAD_*) of the header h of the block at offset: a size of
// 0, not a multiple of 64, running past the end of the file, or above
// FAD_MAX_BLOCK without a trailer that repeats it; links that are not block
// offsets inside the file; isFree neither 0 nor 1. With print nonzero the
// defects are also logged as a warning.
int fadSanity(FD_t fd, unsigned int offset, const FadBlockHeader* h, int print);

// Seek to offset from the start, then one Fread or Fwrite of count bytes:
// its result, or -1 when the seek fails.
ssize_t fadPread(FD_t fd, void* buf, size_t count, int64_t offset);
ssize_t fadPwrite(FD_t fd, const void* buf, size_t count, int64_t offset);

#endif
