// The layout of a header and the entry operations its units share with the
// query-format code.
#ifndef VOK_HEADER_HEADER_INTERNAL_H
#define VOK_HEADER_HEADER_INTERNAL_H

#include <cstdint>

#include "header.h"

enum HeaderFlags : uint32_t {
    HDR_SORTED = 1,     // index is in tag order
    HDR_OWNS_BLOB = 2,  // the header frees its blob
    HDR_LEGACY = 4,     // loaded from a blob without a region
};

// One entry record, as in a blob.
struct EntryInfo {
    int32_t tag;
    int32_t type;
    // 0: data owned by the header; -(16 * n): the region of n records and
    // every entry loaded inside it; -(16 * n) + 1: dribble entries loaded
    // after that region. In a blob: the data's position in the data store.
    int32_t offset;
    int32_t count;
};

struct IndexEntry {
    EntryInfo info;
    void* data;      // stored form; owned block or inside the blob
    int32_t length;  // bytes of data
    int32_t rdlen;   // region entry: data-store bytes its entries cover
};

struct Header {
    HeaderVector vector;  // private copy, taken at creation
    void* blob;           // image the header was loaded from, or NULL
    IndexEntry* index;
    int32_t indexUsed;
    int32_t indexAlloced;
    uint32_t flags;
    int32_t nrefs;
};

struct HeaderIterator {
    Header* h;  // holds one reference
    int32_t nextIndex;
};

inline bool hdrIsRegionTag(int32_t tag)
{
    return tag >= VOKTAG_HEADERIMAGE && tag <= VOKTAG_HEADERIMMUTABLE;
}

// The head entry of a loaded region: a region tag whose data is the first
// record of the blob it was loaded from.
bool hdrIsRegionHead(const Header* h, const IndexEntry* e);

// Bytes of data of count elements. STRING with a count other than 1 and
// INT64 end the program; stored says whether string arrays lie end to end
// (else data is an array of char*).
int32_t dataLength(int32_t type, const void* data, int32_t count, bool stored);

// An entry of the tag (type 0: any type), sorting first when needed.
IndexEntry* findEntry(Header* h, int32_t tag, int32_t type);
// Hands the entry's data out (see header.h). 1 on success.
int copyEntry(const Header* h, const IndexEntry* e, int32_t* type, const void** data,
              int32_t* count, bool minMemory);
// As hdrGetEntry, but an i18n entry comes out as all its strings. Without a
// data place only answers whether the tag exists.
int getRawEntry(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count);

// The i18n string of an entry for the current locale (header_i18n.cc).
const char* hdrChooseI18NString(Header* h, const IndexEntry* e);
// The string at position i of count strings lying end to end in length
// bytes; NULL when they end before it.
const char* storedString(const void* data, int32_t length, int32_t count, int32_t i);

// Big-endian 32-bit values in a blob, at any alignment.
uint32_t blobGet32(const void* p);
void blobPut32(void* p, uint32_t v);
// Turns the count integers of a 16- or 32-bit entry between host and
// big-endian order in place; other types are left alone.
void swapEntryData(int32_t type, void* data, int32_t count);
// The image of a region entry as a blob of its own (see header.h).
int regionImage(const Header* h, const IndexEntry* e, const void** data, int32_t* count);

// Slot implementations for the default vector, one unit each.
Header* headerNew();
void headerFree(Header* h);
void headerSort(Header* h);
void headerSortByOffset(Header* h);
uint32_t headerSizeOnDisk(Header* h, int magicFlag);
void* headerUnload(Header* h);
Header* headerReload(Header* h, int32_t tag);
Header* headerCopy(Header* h);
Header* headerLoad(void* blob);
Header* headerCopyLoad(const void* blob);
Header* headerRead(FD_t fd, int magicFlag);
int headerWrite(FD_t fd, Header* h, int magicFlag);
int headerAddI18NString(Header* h, int32_t tag, const char* string, const char* lang);
int headerAddEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
int headerAppendEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
char* headerSprintf(Header* h, const char* format, const TagTableEntry* tags,
                    const FormatExtension* extensions, const char** errorText);
// Resizes an entry's data to an owned block of length bytes, keeping what
// fits; the entry no longer points into the blob.
void entryOwnData(IndexEntry* e, int32_t length);

#endif
