// Headers: tagged package metadata in memory, its method vector, and the
// blob form in which headers are stored in package files and the database.
#ifndef VOK_HEADER_HEADER_H
#define VOK_HEADER_HEADER_H

#include <cstdint>

#include "vokio.h"
#include "voktag.h"

// Data types of header entries.
enum TagType : int32_t {
    VOK_NULL_TYPE = 0,
    VOK_CHAR_TYPE = 1,
    VOK_INT8_TYPE = 2,
    VOK_INT16_TYPE = 3,
    VOK_INT32_TYPE = 4,
    VOK_INT64_TYPE = 5,  // never stored; sizing it ends the program
    VOK_STRING_TYPE = 6,
    VOK_BIN_TYPE = 7,
    VOK_STRING_ARRAY_TYPE = 8,
    VOK_I18NSTRING_TYPE = 9,
};
inline constexpr int32_t VOK_MAX_TYPE = VOK_I18NSTRING_TYPE;

// Element size per type, which is also the alignment of the data in a blob's
// data store when above 1; -1 for the variable-sized and unsupported types.
extern const int tagTypeSizes[VOK_MAX_TYPE + 1];

// Whether a blob is written or read with the 8-byte header magic.
enum { HDR_MAGIC_NO = 0, HDR_MAGIC_YES = 1 };
extern const unsigned char HEADER_MAGIC[8];  // 8E AD E8 01 00 00 00 00

// Bound on 8 + 16 * entryCount + dataSize of a blob taken from a file or a
// caller's buffer, beside the two count limits.
inline constexpr uint32_t HEADER_SIZE_LIMIT = 0x02000000;
inline constexpr uint32_t HEADER_MAX_ENTRIES = 65536;    // entryCount below this
inline constexpr uint32_t HEADER_MAX_DATA = 0x01000000;  // dataSize below this

struct Header;
struct HeaderIterator;
struct FormatExtension;

// Data handed out by a get operation or an iterator. Depending on the entry
// it points into the header or is a new block; release it with hdrFreeData
// (data, type) using the type that came back, which frees exactly what the
// normal hand-out allocates (binary data, string arrays, i18n strings).
//
//   entry type              normal hand-out            minimum-memory form
//   STRING, count 1         pointer into the header    the same
//   STRING_ARRAY, I18NSTRING  new block: count char*     new array of count char*
//                           then a copy of the strings  into the header
//   BIN of a region 61-63   new blob of the region     the same
//   other BIN               new copy of the bytes      pointer into the header
//   integers, CHAR          pointer into the header    the same
//
// hdrGetEntry and hdrGetEntryMinMemory hand an I18NSTRING entry out as one
// STRING (count 1, pointer into the header) chosen for the current locale:
// the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set, a
// ':'-separated list matched against the header's language table.

// The operation table every header carries a private copy of. Constructors
// are called through the process-wide hdrVector; everything else through
// the header's own copy (the hdr* functions below do that).
struct HeaderVector {
    Header* (*hdrNew)();
    void (*hdrFree)(Header* h);
    Header* (*hdrLink)(Header* h);
    void (*hdrSort)(Header* h);
    void (*hdrSortByOffset)(Header* h);
    uint32_t (*hdrSizeOnDisk)(Header* h, int magicFlag);
    void* (*hdrUnload)(Header* h);
    Header* (*hdrReload)(Header* h, int32_t tag);
    Header* (*hdrCopy)(Header* h);
    Header* (*hdrLoad)(void* blob);
    Header* (*hdrCopyLoad)(const void* blob);
    Header* (*hdrRead)(FD_t fd, int magicFlag);
    int (*hdrWrite)(FD_t fd, Header* h, int magicFlag);
    int (*hdrHasEntry)(Header* h, int32_t tag);
    void (*hdrFreeTagData)(Header* h, const void* data, int32_t type);
    int (*hdrGetEntry)(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count);
    int (*hdrGetEntryMinMemory)(Header* h, int32_t tag, int32_t* type, const void** data,
                                int32_t* count);
    int (*hdrAddEntry)(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
    int (*hdrAppendEntry)(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
    int (*hdrAddOrAppendEntry)(Header* h, int32_t tag, int32_t type, const void* data,
                               int32_t count);
    int (*hdrAddI18NString)(Header* h, int32_t tag, const char* string, const char* lang);
    int (*hdrModifyEntry)(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
    int (*hdrRemoveEntry)(Header* h, int32_t tag);
    // The query-format expansion (qfmt.h).
    char* (*hdrSprintf)(Header* h, const char* format, const TagTableEntry* tags,
                        const FormatExtension* extensions, const char** errorText);
    void (*hdrCopyTags)(Header* source, Header* target, const int32_t* tags);
    void (*hdrFreeIterator)(HeaderIterator* hi);
    HeaderIterator* (*hdrInitIterator)(Header* h);
    int (*hdrNextIterator)(HeaderIterator* hi, int32_t* tag, int32_t* type, const void** data,
                           int32_t* count);
    void (*hdrUnlink)(Header* h);
    void* reserved1;
    void* reserved2;
    int version;  // 1
};

extern const HeaderVector defaultHeaderVector;
// The vector new headers copy; points at defaultHeaderVector.
extern const HeaderVector* hdrVector;

// Every output parameter below may be NULL; it is then skipped.

// A new empty header with one reference.
Header* hdrNew();
// Drops one reference; the last one frees the header and what it owns.
void hdrFree(Header* h);
Header* hdrLink(Header* h);  // adds a reference; returns h
void hdrUnlink(Header* h);   // drops a reference without freeing
// Sorts the entries by tag (lookups do this when needed).
void hdrSort(Header* h);
// Sorts by where the data lies: the region, its dribble entries, then the
// entries the header owns by tag. Leaves the tag order flag as it was.
void hdrSortByOffset(Header* h);

// The blob of h without magic, in a block the caller frees; NULL when it
// would exceed the count limits. Entries loaded as a region are written as
// that region, entries added later after it.
void* hdrUnload(Header* h);
// The bytes hdrWrite writes for h with that magic flag.
uint32_t hdrSizeOnDisk(Header* h, int magicFlag);
// Unloads h, drops one reference of it and loads the blob as a new header
// that owns it; a region entry first in it takes tag 62 or 63 when asked.
// NULL when h could not be unloaded.
Header* hdrReload(Header* h, int32_t tag);
// A new header with every non-region entry of h, owning its blob.
Header* hdrCopy(Header* h);

// Loads a blob in place: the header points into it and converts its
// integers to host order, so it must stay alive and unchanged while the
// header lives, and is no longer a valid image afterwards. The blob must
// hold the 8 + 16 * entryCount + dataSize bytes its counts announce. A
// malformed blob gives NULL and is left as it was.
Header* hdrLoad(void* blob);
// Loads a private copy of the blob, which the header owns; NULL when the
// counts exceed the limits or the blob is malformed.
Header* hdrCopyLoad(const void* blob);
// Reads one blob (after the magic with HDR_MAGIC_YES, whose last 4 bytes
// are not compared) from the current position; NULL on a short read, a
// wrong magic, counts over the limits or a malformed blob.
Header* hdrRead(FD_t fd, int magicFlag);
// Writes h (after the magic when the flag is HDR_MAGIC_YES); 0 when all
// bytes were written, 1 otherwise. Writes no padding.
int hdrWrite(FD_t fd, Header* h, int magicFlag);

int hdrHasEntry(Header* h, int32_t tag);  // 1 / 0; region entries count
// 1 and the entry's data when the tag exists, else 0 with *data NULL and
// *count 0 (*type untouched).
int hdrGetEntry(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count);
int hdrGetEntryMinMemory(Header* h, int32_t tag, int32_t* type, const void** data,
                         int32_t* count);
// data is in argument form: a char* for STRING, an array of count char*
// for STRING_ARRAY and I18NSTRING, else count elements. The header copies
// it. Add allows duplicates; a count of 0 or less, or a type outside 0..9,
// gives 0.
int hdrAddEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
// Appends to the entry of that tag and type (not STRING or I18NSTRING); 0
// when there is none.
int hdrAppendEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
int hdrAddOrAppendEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
// Stores string as the text of lang (NULL or "" means "C") in the i18n
// entry of tag, adding lang to the language table when needed; 0 when the
// header has no language table but already an i18n entry of the tag.
int hdrAddI18NString(Header* h, int32_t tag, const char* string, const char* lang);
// When an entry of that tag and type exists, replaces type, count and data
// of the first entry of the tag; else 0.
int hdrModifyEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
// Removes every entry of the tag: 0, or 1 when there was none.
int hdrRemoveEntry(Header* h, int32_t tag);
// Adds to target each listed tag (the list ends with 0) that target lacks
// and source has. Nothing when both are the same header.
void hdrCopyTags(Header* source, Header* target, const int32_t* tags);
void hdrFreeTagData(Header* h, const void* data, int32_t type);
void hdrFreeData(const void* data, int32_t type);

// An iterator over the entries in tag order, skipping the region entries;
// it holds a reference on h. i18n entries come out as all their strings.
HeaderIterator* hdrInitIterator(Header* h);
// 1 and the next entry (data released as above), 0 at the end.
int hdrNextIterator(HeaderIterator* hi, int32_t* tag, int32_t* type, const void** data,
                    int32_t* count);
void hdrFreeIterator(HeaderIterator* hi);

#endif
