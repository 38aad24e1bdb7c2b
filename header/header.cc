// The header object: references, the entry index, lookups, adding and
// changing entries, handing data out, iteration and copying, and the
// method vector with its dispatchers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "header_internal.h"
#include "i18n.h"
#include "vokutil.h"

// Keeps tagged metadata entries in one growable array and finds, adds, changes, hands out,
// iterates and copies them. Each entry's data is either a block of its own, marked by an offset of
// 0 or more, or lies inside a loaded blob, marked by a negative offset; freeing and growing data
// both turn on that sign. Lookups go through findEntry, which first restores tag order if the
// sorted flag is clear, so an entry pointer holds only until the next add, removal or sort. Data
// is packed into stored form on the way in, and copyEntry turns it into what callers receive. The
// public calls dispatch through a table of function pointers.
const int tagTypeSizes[VOK_MAX_TYPE + 1] = {0, 1, 1, 2, 4, -1, -1, 1, -1, -1};

namespace {

constexpr int32_t kIndexGrowth = 8;

bool validType(int32_t type)
{
    // VOK_INT64_TYPE passes this range test, but dataLength ends the program when asked to size
    // it.
    return type >= VOK_NULL_TYPE && type <= VOK_MAX_TYPE;
}

bool isStringList(int32_t type)
{
    return type == VOK_STRING_ARRAY_TYPE || type == VOK_I18NSTRING_TYPE;
}

// Writes argument-form data in stored form at dest.
void storeData(char* dest, int32_t type, const void* data, int32_t count, int32_t length)
{
    if (isStringList(type)) {
        const char* const* strings = static_cast<const char* const*>(data);
        for (int32_t i = 0; i < count; i++) {
            // The NUL is copied as well, because it is the only separator between stored strings:
            // "a" and "bc" take 2 + 3 = 5 bytes.
            size_t n = strlen(strings[i]) + 1;
            memcpy(dest, strings[i], n);
            dest += n;
        }
    } else if (length > 0) {
        memcpy(dest, data, static_cast<size_t>(length));
    }
}

// Copies argument-form data into a new block in stored form.
void* grabData(int32_t type, const void* data, int32_t count, int32_t* lengthOut)
{
    // The size must be the argument-form one, since storeData writes exactly that many bytes into
    // the block.
    int32_t length = dataLength(type, data, count, false);
    char* block = static_cast<char*>(vokMalloc(static_cast<size_t>(length)));
    storeData(block, type, data, count, length);
    *lengthOut = length;
    return block;
}

void freeEntryData(IndexEntry* e)
{
    // A negative offset means the data lies inside the blob, which headerFree releases as a whole;
    // freeing such a pointer here would hit the middle of a block.
    if (e->info.offset >= 0)
        free(e->data);
    e->data = nullptr;
}

// count pointers to the strings lying end to end at data, either into a
// copy that follows them in the same block or into data itself.
const char** stringPointers(const IndexEntry* e, bool copy)
{
    size_t count = static_cast<size_t>(std::max<int32_t>(e->info.count, 0));
    size_t length = static_cast<size_t>(std::max<int32_t>(e->length, 0));
    size_t table = count * sizeof(char*);
    // One block holds the pointer table and, when copying, the strings behind it, so a single free
    // releases both. Without the copy the pointers lead into the entry's own data and hold only
    // while that stays in place. With 8-byte pointers, count 2 and length 5 need 16 + 5 = 21
    // bytes.
    char* block = static_cast<char*>(vokMalloc(table + (copy ? length : 0)));
    const char* strings = static_cast<const char*>(e->data);
    if (copy) {
        memcpy(block + table, e->data, length);
        strings = block + table;
    }
    const char** ptrs = reinterpret_cast<const char**>(block);
    const char* end = strings + length;
    const char* p = strings;
    for (size_t i = 0; i < count; i++) {
        // If count promises more strings than the data holds, the surplus pointers go to the last
        // data byte, which reads as an empty string when that byte is a NUL. For count 3 over the
        // 5 bytes of "a" and "bc", the pointers land at offsets 0, 2 and 4.
        ptrs[i] = p < end ? p : end - (length > 0 ? 1 : 0);
        const void* nul = p < end ? memchr(p, '\0', static_cast<size_t>(end - p)) : nullptr;
        p = nul != nullptr ? static_cast<const char*>(nul) + 1 : end;
    }
    return ptrs;
}

int getEntry(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count,
             bool minMemory)
{
    IndexEntry* e = findEntry(h, tag, VOK_NULL_TYPE);
    if (e != nullptr && e->info.type == VOK_I18NSTRING_TYPE) {
        const char* s = hdrChooseI18NString(h, e);
        if (s != nullptr) {
            if (type)
                *type = VOK_STRING_TYPE;
            if (data)
                *data = s;
            if (count)
                *count = 1;
            return 1;
        }
        // An i18n entry without a readable string is reported like a missing tag, so the code
        // below clears the outputs and returns 0.
        e = nullptr;
    }
    if (e == nullptr) {
        if (data)
            *data = nullptr;
        if (count)
            *count = 0;
        return 0;
    }
    return copyEntry(h, e, type, data, count, minMemory);
}

}  // namespace

uint32_t blobGet32(const void* p)
{
    // memcpy keeps the read valid at any alignment. On a little-endian host the bytes 00 00 00 10
    // come back as 16.
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

void blobPut32(void* p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// Swaps in place and is its own inverse, so the same call serves both directions. Types other than
// the 16-bit and 32-bit integers are left as they are.
void swapEntryData(int32_t type, void* data, int32_t count)
{
    char* p = static_cast<char*>(data);
    if (type == VOK_INT32_TYPE) {
        for (int32_t i = 0; i < count; i++, p += 4) {
            uint32_t v;
            memcpy(&v, p, 4);
            v = __builtin_bswap32(v);
            memcpy(p, &v, 4);
        }
    } else if (type == VOK_INT16_TYPE) {
        for (int32_t i = 0; i < count; i++, p += 2) {
            uint16_t v;
            memcpy(&v, p, 2);
            v = __builtin_bswap16(v);
            memcpy(p, &v, 2);
        }
    }
}

// Gives the byte size of count elements, where stored tells whether string lists lie end to end or
// come as an array of pointers. A STRING with a count other than 1, or a type without a size, ends
// the program, so callers must check untrusted types and counts first. Three INT32 values give 12,
// and the list "a", "bc" gives 5 in both forms.
int32_t dataLength(int32_t type, const void* data, int32_t count, bool stored)
{
    if (type == VOK_STRING_TYPE) {
        if (count != 1) {
            fprintf(stderr, _("dataLength() VOK_STRING_TYPE count must be 1.\n"));
            exit(1);
        }
        return static_cast<int32_t>(strlen(static_cast<const char*>(data)) + 1);
    }
    if (isStringList(type)) {
        size_t length = 0;
        if (stored) {
            // This walk has no end bound: data must really hold count terminated strings.
            const char* p = static_cast<const char*>(data);
            for (int32_t i = 0; i < count; i++) {
                size_t n = strlen(p) + 1;
                length += n;
                p += n;
            }
        } else {
            const char* const* strings = static_cast<const char* const*>(data);
            for (int32_t i = 0; i < count; i++)
                length += strlen(strings[i]) + 1;
        }
        return static_cast<int32_t>(length);
    }
    int size = validType(type) ? tagTypeSizes[type] : -1;
    if (size == -1) {
        fprintf(stderr, _("Data type %d not supported\n"), static_cast<int>(type));
        exit(1);
    }
    return count * size;
}

bool hdrIsRegionHead(const Header* h, const IndexEntry* e)
{
    // For such an entry data points just past the blob's two 4-byte counts, at the index rather
    // than at plain bytes, so its content has to be built by regionImage. An entry with a region
    // tag that was added by a call has offset 0 and fails this test.
    return hdrIsRegionTag(e->info.tag) && e->info.offset < 0 && h->blob != nullptr &&
           e->data == static_cast<char*>(h->blob) + 8;
}

// Makes the entry's data a separate block of length bytes, keeping the old content as far as it
// fits. It does not touch e->length, because callers still need the old value; they must set the
// new one themselves.
void entryOwnData(IndexEntry* e, int32_t length)
{
    if (e->info.offset < 0) {
        void* block = vokMalloc(static_cast<size_t>(length));
        memcpy(block, e->data, static_cast<size_t>(std::min(e->length, length)));
        e->data = block;
        // From here on freeEntryData frees this block; with the negative offset left in place it
        // would leak.
        e->info.offset = 0;
    } else {
        e->data = vokRealloc(e->data, static_cast<size_t>(length));
    }
}

// Finds string i by stepping over NULs without reading past length bytes. It gives null when i is
// outside 0..count-1 or the data ends before a complete string i. In "a", "bc" with length 5, i =
// 1 yields the pointer at offset 2.
const char* storedString(const void* data, int32_t length, int32_t count, int32_t i)
{
    if (i < 0 || i >= count)
        return nullptr;
    const char* p = static_cast<const char*>(data);
    const char* end = p + std::max<int32_t>(length, 0);
    for (int32_t k = 0; p < end; k++) {
        const void* nul = memchr(p, '\0', static_cast<size_t>(end - p));
        if (nul == nullptr)
            return nullptr;
        if (k == i)
            return p;
        p = static_cast<const char*>(nul) + 1;
    }
    return nullptr;
}

Header* headerNew()
{
    Header* h = static_cast<Header*>(vokCalloc(1, sizeof(Header)));
    // The table must be in place before the hdrLink call below, which dispatches through it. That
    // call raises the zeroed reference count to 1.
    h->vector = *hdrVector;
    h->indexAlloced = kIndexGrowth;
    h->index = static_cast<IndexEntry*>(vokCalloc(static_cast<size_t>(h->indexAlloced),
                                                  sizeof(IndexEntry)));
    // An empty index counts as sorted; headerAddEntry clears the flag when an add breaks the
    // order.
    h->flags = HDR_SORTED;
    return hdrLink(h);
}

void headerFree(Header* h)
{
    hdrUnlink(h);
    // hdrUnlink accepts null, so the test can follow it. With two references the first call goes
    // from 2 to 1 and returns here, and the second reaches 0 and frees.
    if (h == nullptr || h->nrefs > 0)
        return;
    for (int32_t i = 0; i < h->indexUsed; i++)
        freeEntryData(&h->index[i]);
    // Freed here rather than with the region entry, so that a header whose
    // region entry was removed still releases its blob.
    if ((h->flags & HDR_OWNS_BLOB) != 0)
        free(h->blob);
    free(h->index);
    free(h);
}

static Header* headerLink(Header* h)
{
    if (h != nullptr)
        h->nrefs++;
    return h;
}

static void headerUnlink(Header* h)
{
    if (h != nullptr)
        h->nrefs--;
}

void headerSort(Header* h)
{
    if ((h->flags & HDR_SORTED) != 0)
        return;
    // The sort must be stable: entries sharing a tag keep their relative order, and lookups by tag
    // alone return the first of them.
    std::stable_sort(h->index, h->index + h->indexUsed,
                     [](const IndexEntry& a, const IndexEntry& b) { return a.info.tag < b.info.tag; });
    h->flags |= HDR_SORTED;
}

IndexEntry* findEntry(Header* h, int32_t tag, int32_t type)
{
    if (h == nullptr)
        return nullptr;
    // Sorting moves entries within the array, so a lookup can make entry pointers obtained earlier
    // refer to something else.
    headerSort(h);
    IndexEntry* end = h->index + h->indexUsed;
    // lower_bound lands on the first of several equal tags: with tags 5, 7, 7, 9 a search for 7
    // gives index 1.
    IndexEntry* first = std::lower_bound(
        h->index, end, tag, [](const IndexEntry& e, int32_t t) { return e.info.tag < t; });
    if (first == end || first->info.tag != tag)
        return nullptr;
    // VOK_NULL_TYPE stands for any type here, so it cannot be used to search for entries of that
    // type alone.
    if (type == VOK_NULL_TYPE)
        return first;
    for (IndexEntry* e = first; e < end && e->info.tag == tag; e++) {
        if (e->info.type == type)
            return e;
    }
    return nullptr;
}

static int headerHasEntry(Header* h, int32_t tag)
{
    return findEntry(h, tag, VOK_NULL_TYPE) != nullptr ? 1 : 0;
}

int copyEntry(const Header* h, const IndexEntry* e, int32_t* type, const void** data,
              int32_t* count, bool minMemory)
{
    // Results are gathered in locals and written at the end, so a failing regionImage leaves the
    // caller's variables untouched.
    int32_t t = e->info.type;
    int32_t c = e->info.count;
    const void* d = e->data;
    if (t == VOK_STRING_TYPE && c == 1) {
        // pointer into the header
    } else if (t == VOK_STRING_TYPE || isStringList(t)) {
        // The pointer array is built only when someone takes it, since nobody could free it
        // otherwise.
        if (data != nullptr)
            d = stringPointers(e, !minMemory);
    } else if (t == VOK_BIN_TYPE && hdrIsRegionHead(h, e)) {
        if (data == nullptr) {
            // The count of a region is known only once its image is built, so the image is made
            // and dropped at once.
            const void* image = nullptr;
            if (!regionImage(h, e, &image, &c))
                return 0;
            free(const_cast<void*>(image));
        } else if (!regionImage(h, e, &d, &c)) {
            return 0;
        }
    } else if (t == VOK_BIN_TYPE) {
        // For binary data the byte length is handed out as the count.
        c = e->length;
        if (!minMemory && data != nullptr) {
            void* copy = vokMalloc(static_cast<size_t>(std::max<int32_t>(e->length, 0)));
            memcpy(copy, e->data, static_cast<size_t>(std::max<int32_t>(e->length, 0)));
            d = copy;
        }
    }
    if (type)
        *type = t;
    if (data)
        *data = d;
    if (count)
        *count = c;
    return 1;
}

int getRawEntry(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count)
{
    IndexEntry* e = findEntry(h, tag, VOK_NULL_TYPE);
    if (e == nullptr) {
        if (data)
            *data = nullptr;
        if (count)
            *count = 0;
        return 0;
    }
    // Without a data pointer this is a pure existence test; type and count are not written.
    if (data == nullptr)
        return 1;
    return copyEntry(h, e, type, data, count, false);
}

static int headerGetEntry(Header* h, int32_t tag, int32_t* type, const void** data,
                          int32_t* count)
{
    return getEntry(h, tag, type, data, count, false);
}

static int headerGetEntryMinMemory(Header* h, int32_t tag, int32_t* type, const void** data,
                                   int32_t* count)
{
    return getEntry(h, tag, type, data, count, true);
}

int headerAddEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count)
{
    if (count <= 0 || !validType(type))
        return 0;
    // Growing may move the whole array, which invalidates every IndexEntry pointer a caller still
    // holds. Room goes from 8 to 16 to 24 entries.
    if (h->indexUsed == h->indexAlloced) {
        h->indexAlloced += kIndexGrowth;
        h->index = static_cast<IndexEntry*>(
            vokRealloc(h->index, static_cast<size_t>(h->indexAlloced) * sizeof(IndexEntry)));
    }
    IndexEntry* e = &h->index[h->indexUsed];
    *e = IndexEntry{};
    e->info = EntryInfo{tag, type, 0, count};
    e->data = grabData(type, data, count, &e->length);
    // Only a tag below the last one breaks the order. An equal tag keeps the flag, because a
    // duplicate belongs after its equals: adding 5, 9, 9 stays sorted, and a following 7 clears
    // it.
    if (h->indexUsed > 0 && tag < h->index[h->indexUsed - 1].info.tag)
        h->flags &= ~HDR_SORTED;
    h->indexUsed++;
    return 1;
}

int headerAppendEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count)
{
    if (count <= 0 || !validType(type))
        return 0;
    IndexEntry* e = findEntry(h, tag, type);
    // A STRING holds exactly one string, and in an i18n entry a string's position selects its
    // language, so neither can simply be extended.
    if (e == nullptr || type == VOK_STRING_TYPE || type == VOK_I18NSTRING_TYPE)
        return 0;
    int32_t more = dataLength(type, data, count, false);
    int32_t old = e->length;
    // Blob data cannot grow where it lies, so it moves to its own block first. The new data then
    // goes right behind the old: "a" with length 2 plus "bc" gives length 5 and count 2.
    entryOwnData(e, old + more);
    storeData(static_cast<char*>(e->data) + old, type, data, count, more);
    e->length = old + more;
    e->info.count += count;
    return 1;
}

static int headerAddOrAppendEntry(Header* h, int32_t tag, int32_t type, const void* data,
                                  int32_t count)
{
    // An existing STRING or i18n entry therefore yields 0 instead of a duplicate, while an entry
    // of the same tag but another type does not prevent an add.
    if (findEntry(h, tag, type) != nullptr)
        return headerAppendEntry(h, tag, type, data, count);
    return headerAddEntry(h, tag, type, data, count);
}

static int headerModifyEntry(Header* h, int32_t tag, int32_t type, const void* data,
                             int32_t count)
{
    if (count <= 0 || !validType(type) || findEntry(h, tag, type) == nullptr)
        return 0;
    IndexEntry* e = findEntry(h, tag, VOK_NULL_TYPE);
    int32_t length = 0;
    // The copy is made before the old data is freed, so data may point into the entry being
    // replaced.
    void* fresh = grabData(type, data, count, &length);
    freeEntryData(e);
    e->info.type = type;
    e->info.count = count;
    // The fresh block belongs to the entry, even if the replaced data lay in the blob.
    e->info.offset = 0;
    e->data = fresh;
    e->length = length;
    return 1;
}

static int headerRemoveEntry(Header* h, int32_t tag)
{
    IndexEntry* first = findEntry(h, tag, VOK_NULL_TYPE);
    if (first == nullptr)
        return 1;
    IndexEntry* end = h->index + h->indexUsed;
    // findEntry has sorted the index, so all entries of the tag are adjacent and one run covers
    // them.
    IndexEntry* last = first;
    for (; last < end && last->info.tag == tag; last++)
        freeEntryData(last);
    // Closes the gap without changing the order, so the sorted flag stays true. With tags 5, 7, 7,
    // 9, removing 7 moves 9 to index 1 and leaves 2 entries. The slots behind the new end still
    // hold old pointers and must not be read or freed.
    std::copy(last, end, first);
    h->indexUsed -= static_cast<int32_t>(last - first);
    return 0;
}

static void headerFreeTagData(Header*, const void* data, int32_t type)
{
    hdrFreeData(data, type);
}

static HeaderIterator* headerInitIterator(Header* h)
{
    // The iterator walks by position, so order is settled first. Adding, removing or sorting
    // entries during the walk shifts positions and can skip or repeat entries.
    headerSort(h);
    HeaderIterator* hi = static_cast<HeaderIterator*>(vokMalloc(sizeof(HeaderIterator)));
    hi->h = hdrLink(h);
    hi->nextIndex = 0;
    return hi;
}

static int headerNextIterator(HeaderIterator* hi, int32_t* tag, int32_t* type,
                              const void** data, int32_t* count)
{
    Header* h = hi->h;
    // Region entries are passed over, so copyEntry below never has to build a region image and
    // cannot fail.
    while (hi->nextIndex < h->indexUsed && hdrIsRegionTag(h->index[hi->nextIndex].info.tag))
        hi->nextIndex++;
    if (hi->nextIndex >= h->indexUsed)
        return 0;
    const IndexEntry* e = &h->index[hi->nextIndex++];
    if (tag)
        *tag = e->info.tag;
    return copyEntry(h, e, type, data, count, false);
}

static void headerFreeIterator(HeaderIterator* hi)
{
    // Drops the iterator's reference, which may be the last one and then frees the header too.
    hdrFree(hi->h);
    free(hi);
}

Header* headerCopy(Header* h)
{
    Header* copy = hdrVector->hdrNew();
    // The iterator hands out i18n entries with all their strings, so translations survive the
    // copy; hdrGetEntry would reduce each to one string.
    HeaderIterator* hi = hdrInitIterator(h);
    int32_t tag, type, count;
    const void* data;
    while (hdrNextIterator(hi, &tag, &type, &data, &count)) {
        if (data != nullptr)
            hdrAddEntry(copy, tag, type, data, count);
        // hdrAddEntry has made its own copy, so the handed-out data can go.
        hdrFreeData(data, type);
    }
    hdrFreeIterator(hi);
    // Reloading packs the separately allocated entries into one blob and gives up the reference to
    // the interim header.
    return hdrReload(copy, VOKTAG_HEADERIMAGE);
}

static void headerCopyTags(Header* source, Header* target, const int32_t* tags)
{
    if (source == target || tags == nullptr)
        return;
    for (const int32_t* p = tags; *p != 0; p++) {
        // Checked against the target as it grows, so a tag listed twice is added once.
        if (hdrHasEntry(target, *p))
            continue;
        IndexEntry* e = findEntry(source, *p, VOK_NULL_TYPE);
        if (e == nullptr)
            continue;
        int32_t type, count;
        const void* data;
        bool allocated = false;
        // Translated text arrives in the target as a single STRING in the current locale, not as
        // an i18n entry.
        if (e->info.type == VOK_I18NSTRING_TYPE) {
            if (!hdrGetEntryMinMemory(source, *p, &type, &data, &count))
                continue;
        } else {
            if (!copyEntry(source, e, &type, &data, &count, true))
                continue;
            // Records which minimum-memory results are new blocks. hdrFreeData would be wrong
            // here: it frees by type alone, and plain binary data in this form points into the
            // source header.
            allocated = (type == VOK_STRING_TYPE && count != 1) || isStringList(type) ||
                        (type == VOK_BIN_TYPE && hdrIsRegionHead(source, e));
        }
        hdrAddEntry(target, *p, type, data, count);
        if (allocated)
            free(const_cast<void*>(data));
    }
}

// The initializers are positional and must follow the member order of HeaderVector; several
// members share a signature, so swapping two of those would still compile.
const HeaderVector defaultHeaderVector = {
    headerNew,
    headerFree,
    headerLink,
    headerSort,
    headerSortByOffset,
    headerSizeOnDisk,
    headerUnload,
    headerReload,
    headerCopy,
    headerLoad,
    headerCopyLoad,
    headerRead,
    headerWrite,
    headerHasEntry,
    headerFreeTagData,
    headerGetEntry,
    headerGetEntryMinMemory,
    headerAddEntry,
    headerAppendEntry,
    headerAddOrAppendEntry,
    headerAddI18NString,
    headerModifyEntry,
    headerRemoveEntry,
    headerSprintf,
    headerCopyTags,
    headerFreeIterator,
    headerInitIterator,
    headerNextIterator,
    headerUnlink,
    nullptr,
    nullptr,
    1,
};

// Pointing this elsewhere affects headers created afterwards; existing ones keep the table they
// copied.
const HeaderVector* hdrVector = &defaultHeaderVector;

// Dispatchers: constructors through the process-wide vector, everything
// else through the header's own copy.

Header* hdrNew()
{
    return hdrVector->hdrNew();
}

Header* hdrLoad(void* blob)
{
    return hdrVector->hdrLoad(blob);
}

Header* hdrCopyLoad(const void* blob)
{
    return hdrVector->hdrCopyLoad(blob);
}

Header* hdrRead(FD_t fd, int magicFlag)
{
    return hdrVector->hdrRead(fd, magicFlag);
}

void hdrFree(Header* h)
{
    if (h != nullptr)
        h->vector.hdrFree(h);
}

Header* hdrLink(Header* h)
{
    return h != nullptr ? h->vector.hdrLink(h) : nullptr;
}

void hdrUnlink(Header* h)
{
    if (h != nullptr)
        h->vector.hdrUnlink(h);
}

void hdrSort(Header* h)
{
    if (h != nullptr)
        h->vector.hdrSort(h);
}

void hdrSortByOffset(Header* h)
{
    if (h != nullptr)
        h->vector.hdrSortByOffset(h);
}

uint32_t hdrSizeOnDisk(Header* h, int magicFlag)
{
    return h != nullptr ? h->vector.hdrSizeOnDisk(h, magicFlag) : 0;
}

void* hdrUnload(Header* h)
{
    return h != nullptr ? h->vector.hdrUnload(h) : nullptr;
}

Header* hdrReload(Header* h, int32_t tag)
{
    return h != nullptr ? h->vector.hdrReload(h, tag) : nullptr;
}

Header* hdrCopy(Header* h)
{
    return h != nullptr ? h->vector.hdrCopy(h) : nullptr;
}

int hdrWrite(FD_t fd, Header* h, int magicFlag)
{
    // Null reports a failed write, since 0 means success here.
    return h != nullptr ? h->vector.hdrWrite(fd, h, magicFlag) : 1;
}

int hdrHasEntry(Header* h, int32_t tag)
{
    return h != nullptr ? h->vector.hdrHasEntry(h, tag) : 0;
}

int hdrGetEntry(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count)
{
    // A null header behaves like a missing tag, so callers can rely on cleared outputs in both
    // cases.
    if (h == nullptr) {
        if (data)
            *data = nullptr;
        if (count)
            *count = 0;
        return 0;
    }
    return h->vector.hdrGetEntry(h, tag, type, data, count);
}

int hdrGetEntryMinMemory(Header* h, int32_t tag, int32_t* type, const void** data,
                         int32_t* count)
{
    if (h == nullptr) {
        if (data)
            *data = nullptr;
        if (count)
            *count = 0;
        return 0;
    }
    return h->vector.hdrGetEntryMinMemory(h, tag, type, data, count);
}

int hdrAddEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count)
{
    return h != nullptr ? h->vector.hdrAddEntry(h, tag, type, data, count) : 0;
}

int hdrAppendEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count)
{
    return h != nullptr ? h->vector.hdrAppendEntry(h, tag, type, data, count) : 0;
}

int hdrAddOrAppendEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count)
{
    return h != nullptr ? h->vector.hdrAddOrAppendEntry(h, tag, type, data, count) : 0;
}

int hdrAddI18NString(Header* h, int32_t tag, const char* string, const char* lang)
{
    return h != nullptr ? h->vector.hdrAddI18NString(h, tag, string, lang) : 0;
}

int hdrModifyEntry(Header* h, int32_t tag, int32_t type, const void* data, int32_t count)
{
    return h != nullptr ? h->vector.hdrModifyEntry(h, tag, type, data, count) : 0;
}

int hdrRemoveEntry(Header* h, int32_t tag)
{
    // Null gives 1, the same answer as for a tag that is not there.
    return h != nullptr ? h->vector.hdrRemoveEntry(h, tag) : 1;
}

void hdrCopyTags(Header* source, Header* target, const int32_t* tags)
{
    // The source's table decides which implementation runs; the target's is not consulted for the
    // dispatch.
    if (source != nullptr && target != nullptr)
        source->vector.hdrCopyTags(source, target, tags);
}

void hdrFreeTagData(Header* h, const void* data, int32_t type)
{
    if (h != nullptr)
        h->vector.hdrFreeTagData(h, data, type);
    else
        hdrFreeData(data, type);
}

void hdrFreeData(const void* data, int32_t type)
{
    // Other types point into the header and must not be freed. Type -1 forces the free for a block
    // whose type the caller does not pass on. Binary data from the minimum-memory form must not
    // come here, as it is no block of its own.
    if (data != nullptr && (type == VOK_BIN_TYPE || type == VOK_STRING_ARRAY_TYPE ||
                            type == VOK_I18NSTRING_TYPE || type == -1))
        free(const_cast<void*>(data));
}

HeaderIterator* hdrInitIterator(Header* h)
{
    return h != nullptr ? h->vector.hdrInitIterator(h) : nullptr;
}

int hdrNextIterator(HeaderIterator* hi, int32_t* tag, int32_t* type, const void** data,
                    int32_t* count)
{
    // A null header gives a null iterator, which ends the loop at once, so the usual init, next
    // and free sequence needs no null check.
    return hi != nullptr ? hi->h->vector.hdrNextIterator(hi, tag, type, data, count) : 0;
}

void hdrFreeIterator(HeaderIterator* hi)
{
    if (hi != nullptr)
        hi->h->vector.hdrFreeIterator(hi);
}
