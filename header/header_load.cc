// The blob form of a header: loading (with regions, dribble entries and
// legacy blobs), unloading, its size on disk, reading and writing it, and
// the image of a region as a blob of its own.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "header_internal.h"
#include "vokio_internal.h"
#include "vokutil.h"

const unsigned char HEADER_MAGIC[8] = {0x8e, 0xad, 0xe8, 0x01, 0x00, 0x00, 0x00, 0x00};

namespace {

constexpr int32_t kRecordSize = 16;

struct Record {
    int32_t tag, type, offset, count;
};

Record getRecord(const char* p)
{
    return Record{static_cast<int32_t>(blobGet32(p)), static_cast<int32_t>(blobGet32(p + 4)),
                  static_cast<int32_t>(blobGet32(p + 8)), static_cast<int32_t>(blobGet32(p + 12))};
}

void putRecord(char* p, const Record& r)
{
    blobPut32(p, static_cast<uint32_t>(r.tag));
    blobPut32(p + 4, static_cast<uint32_t>(r.type));
    blobPut32(p + 8, static_cast<uint32_t>(r.offset));
    blobPut32(p + 12, static_cast<uint32_t>(r.count));
}

bool storableType(int32_t type)
{
    return type >= VOK_NULL_TYPE && type <= VOK_MAX_TYPE && type != VOK_INT64_TYPE;
}

int64_t alignUp(int64_t pos, int32_t type)
{
    int size = tagTypeSizes[type];
    if (size > 1 && pos % size != 0)
        pos += size - pos % size;
    return pos;
}

// Bytes of a record's data at offset in a store of size bytes, or -1 when
// the record is malformed or its data (string terminators included) does
// not lie inside the store.
int64_t storedLength(const Record& r, const char* store, int64_t size)
{
    if (!storableType(r.type) || r.count < 0 || r.offset < 0 || r.offset > size)
        return -1;
    // Every other type's count is bounded by the bytes behind it; a NULL
    // record has none, so elements it claims are not there, yet every
    // reader that walks them (an array of a query format) would repeat
    // once per claimed element. No writer makes such a record.
    if (r.type == VOK_NULL_TYPE && r.count != 0)
        return -1;
    const char* p = store + r.offset;
    int64_t avail = size - r.offset;
    if (r.type == VOK_STRING_TYPE) {
        if (r.count != 1)
            return -1;
        const void* nul = memchr(p, '\0', static_cast<size_t>(avail));
        return nul == nullptr ? -1 : static_cast<const char*>(nul) - p + 1;
    }
    if (r.type == VOK_STRING_ARRAY_TYPE || r.type == VOK_I18NSTRING_TYPE) {
        if (r.count > avail)
            return -1;
        const char* q = p;
        for (int32_t i = 0; i < r.count; i++) {
            const void* nul = memchr(q, '\0', static_cast<size_t>(p + avail - q));
            if (nul == nullptr)
                return -1;
            q = static_cast<const char*>(nul) + 1;
        }
        return q - p;
    }
    // Integers are handed out in place, so they must lie at their alignment.
    if (tagTypeSizes[r.type] > 1 && r.offset % tagTypeSizes[r.type] != 0)
        return -1;
    int64_t length = static_cast<int64_t>(r.count) * tagTypeSizes[r.type];
    return length <= avail ? length : -1;
}

// The records from..to-1 of a blob checked against its store. *running
// becomes the data length they cover: their lengths, each padded to its
// alignment first, or, where they leave gaps, the end of the last data.
// With lengths, record i's data length goes to lengths[i], so that the
// load need not scan its strings again.
bool checkRecords(const char* records, int32_t from, int32_t to, const char* store,
                  uint32_t dataSize, int64_t* running, int32_t* lengths = nullptr)
{
    int64_t end = 0;
    for (int32_t i = from; i < to; i++) {
        Record r = getRecord(records + static_cast<ptrdiff_t>(i) * kRecordSize);
        int64_t length = storedLength(r, store, dataSize);
        if (length < 0)
            return false;
        if (lengths != nullptr)
            lengths[i] = static_cast<int32_t>(length);
        *running = alignUp(*running, r.type) + length;
        end = std::max(end, r.offset + length);
    }
    // Written back, the region is copied as one piece of that length.
    *running = std::max(*running, end);
    return true;
}

bool isTextType(int32_t type)
{
    return type == VOK_STRING_TYPE || type == VOK_STRING_ARRAY_TYPE || type == VOK_I18NSTRING_TYPE;
}

// Whether the data of an integer record (converted in place on loading)
// overlaps the data of a text record: the conversion would move the
// terminators that the text's length was measured by.
bool conversionTouchesText(const char* records, int32_t count, const int32_t* lengths)
{
    struct Span {
        int64_t start, end;
        bool text;
    };
    std::vector<Span> spans;
    for (int32_t i = 0; i < count; i++) {
        Record r = getRecord(records + static_cast<ptrdiff_t>(i) * kRecordSize);
        bool converted = r.type == VOK_INT16_TYPE || r.type == VOK_INT32_TYPE;
        if (lengths[i] > 0 && (converted || isTextType(r.type)))
            spans.push_back({r.offset, static_cast<int64_t>(r.offset) + lengths[i], !converted});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    // In order of their starts, a span overlaps an earlier one exactly when
    // it starts before the furthest end so far.
    int64_t textEnd = 0, convertedEnd = 0;
    for (const Span& sp : spans) {
        if (sp.start < (sp.text ? convertedEnd : textEnd))
            return true;
        (sp.text ? textEnd : convertedEnd) = std::max(sp.text ? textEnd : convertedEnd, sp.end);
    }
    return false;
}

// Turns checked records from..to-1 (their lengths from the check) into index
// entries at out, converting their integers to host order in place.
void loadRecords(const char* records, int32_t from, int32_t to, char* store, const int32_t* lengths,
                 int32_t marker, IndexEntry* out)
{
    for (int32_t i = from; i < to; i++, out++) {
        Record r = getRecord(records + static_cast<ptrdiff_t>(i) * kRecordSize);
        out->info = EntryInfo{r.tag, r.type, marker, r.count};
        out->data = store + r.offset;
        out->length = lengths[i];
        out->rdlen = 0;
        swapEntryData(r.type, out->data, r.count);
    }
}

// Dribble entries replace the region's entries of their tags (and the new
// file list replaces the old one). The region entry itself stays.
void applyDribbles(Header* h, int32_t regionEnd)
{
    IndexEntry* idx = h->index;
    std::unordered_set<int32_t> tags;
    for (int32_t i = regionEnd; i < h->indexUsed; i++)
        tags.insert(idx[i].info.tag);
    bool newFileList = tags.count(VOKTAG_BASENAMES) != 0;
    int32_t kept = 1;
    for (int32_t i = 1; i < regionEnd; i++) {
        int32_t tag = idx[i].info.tag;
        if (tags.count(tag) != 0 || (newFileList && tag == VOKTAG_OLDFILENAMES))
            continue;
        idx[kept++] = idx[i];
    }
    for (int32_t i = regionEnd; i < h->indexUsed; i++)
        idx[kept++] = idx[i];
    h->indexUsed = kept;
}

void sortByTag(Header* h)
{
    h->flags &= ~HDR_SORTED;
    headerSort(h);
}

// Bytes of a blob, from its counts.
size_t blobLength(const void* blob)
{
    return 8 + static_cast<size_t>(kRecordSize) * blobGet32(blob) +
           blobGet32(static_cast<const char*>(blob) + 4);
}

bool countsWithinLimits(uint32_t entryCount, uint32_t dataSize)
{
    return entryCount < HEADER_MAX_ENTRIES && dataSize < HEADER_MAX_DATA &&
           8 + static_cast<uint64_t>(kRecordSize) * entryCount + dataSize <= HEADER_SIZE_LIMIT;
}

// Converts the integers of count copied records to big-endian in a store
// of size bytes, and checks that the records cover `covered` bytes, as
// they did when loaded.
bool restoreRecords(const char* records, int32_t count, char* store, int64_t size,
                    int64_t covered)
{
    for (int32_t i = 0; i < count; i++) {
        Record r = getRecord(records + static_cast<ptrdiff_t>(i) * kRecordSize);
        if (r.type != VOK_INT16_TYPE && r.type != VOK_INT32_TYPE)
            continue;
        int64_t length = static_cast<int64_t>(r.count) * tagTypeSizes[r.type];
        if (r.count < 0 || r.offset < 0 || r.offset + length > size)
            return false;
        swapEntryData(r.type, store + r.offset, r.count);
    }
    int64_t running = 0;
    return checkRecords(records, 0, count, store, static_cast<uint32_t>(size), &running) &&
           running == covered;
}

// One pass over the entries in unload order. Without out it only counts
// records and data bytes; with out (sized by a counting pass) it writes
// them, false when they cannot be written back as counted.
bool unloadPass(Header* h, char* out, int64_t* recordsOut, int64_t* dataOut)
{
    headerSortByOffset(h);
    int64_t records = 0, data = 0;
    int32_t regionMarker = 1;  // none
    char* outRecords = out != nullptr ? out + 8 : nullptr;
    char* outStore = out != nullptr ? outRecords + static_cast<ptrdiff_t>(*recordsOut) * kRecordSize
                                    : nullptr;
    for (int32_t i = 0; i < h->indexUsed; i++) {
        IndexEntry* e = &h->index[i];
        if (i == 0 && hdrIsRegionHead(h, e)) {
            int32_t n = -e->info.offset / kRecordSize;
            const char* old = static_cast<const char*>(e->data) - 8;
            uint32_t oldCount = blobGet32(old);
            uint32_t oldSize = blobGet32(old + 4);
            const char* oldRecords = old + 8;
            const char* oldStore = oldRecords + static_cast<ptrdiff_t>(oldCount) * kRecordSize;
            if (out != nullptr && (n < 1 || static_cast<uint32_t>(n) > oldCount ||
                                   e->rdlen > static_cast<int64_t>(oldSize)))
                return false;
            bool legacy = (h->flags & HDR_LEGACY) != 0;
            int32_t regionRecords = legacy ? n + 1 : n;
            // Every region is written with its trailer, also one read
            // without (as a legacy blob is): the dribble records behind the
            // region would join it on the next load otherwise. The trailer
            // follows the region's data; a region record offset of 0 means
            // "no trailer", so behind a region without data it follows one
            // zero byte.
            const int32_t trailerAt = e->rdlen > 0 ? e->rdlen : 1;
            int64_t regionData = static_cast<int64_t>(trailerAt) + kRecordSize;
            if (out != nullptr) {
                // For a legacy blob 61, unless a reload asked for another
                // region tag; the trailer repeats the tag.
                putRecord(outRecords, Record{e->info.tag, VOK_BIN_TYPE, trailerAt, 16});
                if (legacy)
                    memcpy(outRecords + kRecordSize, oldRecords, static_cast<size_t>(n) * kRecordSize);
                else
                    memcpy(outRecords + kRecordSize, oldRecords + kRecordSize,
                           static_cast<size_t>(n - 1) * kRecordSize);
                memcpy(outStore, oldStore, static_cast<size_t>(e->rdlen));
                putRecord(outStore + trailerAt,
                          Record{e->info.tag, VOK_BIN_TYPE, -kRecordSize * regionRecords, 16});
                if (!restoreRecords(outRecords + kRecordSize, regionRecords - 1, outStore,
                                    regionData, e->rdlen))
                    return false;
            }
            records += regionRecords;
            data += regionData;
            regionMarker = e->info.offset;
            continue;
        }
        if (e->info.offset == regionMarker)
            continue;  // written with its region
        // Dribble entries, owned entries, and loaded entries whose region
        // entry was removed are written entry by entry.
        if (e->data == nullptr || e->length <= 0)
            continue;
        data = alignUp(data, e->info.type);
        if (out != nullptr) {
            if (records >= *recordsOut || data + e->length > *dataOut)
                return false;
            putRecord(outRecords + records * kRecordSize,
                      Record{e->info.tag, e->info.type, static_cast<int32_t>(data), e->info.count});
            memcpy(outStore + data, e->data, static_cast<size_t>(e->length));
            swapEntryData(e->info.type, outStore + data, e->info.count);
        }
        records++;
        data += e->length;
    }
    if (out != nullptr)
        return records == *recordsOut && data == *dataOut;
    *recordsOut = records;
    *dataOut = data;
    return true;
}

// Loads a blob the header is to own; frees it when the load fails.
Header* loadOwned(void* blob)
{
    Header* h = hdrVector->hdrLoad(blob);
    if (h == nullptr) {
        free(blob);
        return nullptr;
    }
    h->flags |= HDR_OWNS_BLOB;
    return h;
}

}  // namespace

void headerSortByOffset(Header* h)
{
    std::stable_sort(h->index, h->index + h->indexUsed, [](const IndexEntry& a, const IndexEntry& b) {
        if (a.info.offset != b.info.offset)
            return a.info.offset < b.info.offset;
        if (a.info.offset < 0)
            return reinterpret_cast<uintptr_t>(a.data) < reinterpret_cast<uintptr_t>(b.data);
        return a.info.tag < b.info.tag;
    });
    // No longer in tag order: the next lookup sorts again.
    h->flags &= ~HDR_SORTED;
}

void* headerUnload(Header* h)
{
    int64_t records = 0, data = 0;
    unloadPass(h, nullptr, &records, &data);
    char* blob = nullptr;
    if (records < HEADER_MAX_ENTRIES && data < HEADER_MAX_DATA) {
        blob = static_cast<char*>(vokCalloc(1, 8 + static_cast<size_t>(records) * kRecordSize +
                                                   static_cast<size_t>(data)));
        blobPut32(blob, static_cast<uint32_t>(records));
        blobPut32(blob + 4, static_cast<uint32_t>(data));
        if (!unloadPass(h, blob, &records, &data)) {
            free(blob);
            blob = nullptr;
        }
    }
    sortByTag(h);
    return blob;
}

uint32_t headerSizeOnDisk(Header* h, int magicFlag)
{
    int64_t records = 0, data = 0;
    unloadPass(h, nullptr, &records, &data);
    sortByTag(h);
    uint32_t size = (magicFlag == HDR_MAGIC_YES ? 8 : 0) + 8;
    return size + static_cast<uint32_t>(records) * kRecordSize + static_cast<uint32_t>(data);
}

int regionImage(const Header* h, const IndexEntry* e, const void** dataOut, int32_t* countOut)
{
    const char* blob = static_cast<const char*>(h->blob);
    uint32_t entryCount = blobGet32(blob);
    uint32_t dataSize = blobGet32(blob + 4);
    const char* records = blob + 8;
    const char* store = records + static_cast<ptrdiff_t>(entryCount) * kRecordSize;
    int32_t n = -e->info.offset / kRecordSize;
    if (n < 1 || static_cast<uint32_t>(n) > entryCount || e->rdlen > static_cast<int64_t>(dataSize))
        return 0;
    // A legacy region has no region record: its image holds all its records.
    // Tag 61 leaves its own record and trailer out; 62 and 63 keep both.
    int32_t first = 0, copied = n;
    int64_t bytes = e->rdlen;
    if ((h->flags & HDR_LEGACY) == 0) {
        if (e->info.tag == VOKTAG_HEADERIMAGE) {
            first = 1;
            copied = n - 1;
        } else {
            bytes += kRecordSize;
        }
    }
    size_t length = 8 + static_cast<size_t>(copied) * kRecordSize + static_cast<size_t>(bytes);
    char* image = static_cast<char*>(vokCalloc(1, length));
    blobPut32(image, static_cast<uint32_t>(copied));
    blobPut32(image + 4, static_cast<uint32_t>(bytes));
    memcpy(image + 8, records + static_cast<ptrdiff_t>(first) * kRecordSize,
           static_cast<size_t>(copied) * kRecordSize);
    char* imageStore = image + 8 + static_cast<ptrdiff_t>(copied) * kRecordSize;
    memcpy(imageStore, store, static_cast<size_t>(std::min<int64_t>(bytes, dataSize)));
    for (int32_t i = 0; i < copied; i++) {
        Record r = getRecord(image + 8 + static_cast<ptrdiff_t>(i) * kRecordSize);
        if (r.type < VOK_NULL_TYPE || r.type > VOK_MAX_TYPE) {
            free(image);
            return 0;
        }
        if (r.type != VOK_INT16_TYPE && r.type != VOK_INT32_TYPE)
            continue;
        int64_t size = static_cast<int64_t>(r.count) * tagTypeSizes[r.type];
        if (r.count < 0 || r.offset < 0 || r.offset + size > bytes) {
            free(image);
            return 0;
        }
        swapEntryData(r.type, imageStore + r.offset, r.count);
    }
    *dataOut = image;
    *countOut = static_cast<int32_t>(length);
    return 1;
}

Header* headerLoad(void* blobArg)
{
    char* blob = static_cast<char*>(blobArg);
    uint32_t entryCount = blobGet32(blob);
    uint32_t dataSize = blobGet32(blob + 4);
    if (entryCount >= HEADER_MAX_ENTRIES || dataSize >= HEADER_MAX_DATA)
        return nullptr;
    const int32_t il = static_cast<int32_t>(entryCount);
    char* records = blob + 8;
    char* store = records + static_cast<ptrdiff_t>(il) * kRecordSize;

    // Check everything before touching the blob, so that a refused blob
    // stays as it was.
    bool legacy = false, oldFirstTag = false;
    int32_t n = 0, regionTag = VOKTAG_HEADERIMAGE, regionCount = 16;
    int64_t rdlen = 0;
    // The data length of every record, measured once by the check.
    std::vector<int32_t> lengths(static_cast<size_t>(il));
    if (il > 0) {
        Record first = getRecord(records);
        oldFirstTag = first.tag == VOKTAG_OLDVERIFYSCRIPT && first.type == VOK_STRING_TYPE &&
                      first.count == 1;
        legacy = oldFirstTag || first.tag >= VOKTAG_HEADERI18NTABLE;
        if (legacy) {
            n = il;
            if (!checkRecords(records, 0, il, store, dataSize, &rdlen, lengths.data()))
                return nullptr;
        } else {
            if (first.type < VOK_NULL_TYPE || first.type > VOK_MAX_TYPE ||
                static_cast<uint32_t>(first.count) >= HEADER_MAX_ENTRIES ||
                static_cast<uint32_t>(first.offset) >= HEADER_MAX_DATA)
                return nullptr;
            regionCount = first.count;
            if (first.offset == 0) {
                n = il;
            } else if (!hdrIsRegionTag(first.tag)) {
                // Under another tag the record would be an entry of its own,
                // and the region's records would be written back without
                // their region record.
                return nullptr;
            } else {
                if (static_cast<int64_t>(first.offset) + kRecordSize > dataSize)
                    return nullptr;
                Record trailer = getRecord(store + first.offset);
                int64_t span = -static_cast<int64_t>(trailer.offset);
                if (span < kRecordSize || span >= HEADER_MAX_DATA || span / kRecordSize > il)
                    return nullptr;
                n = static_cast<int32_t>(span / kRecordSize);
                regionTag = first.tag;
            }
            if (!checkRecords(records, 1, n, store, dataSize, &rdlen, lengths.data()))
                return nullptr;
            int64_t dribble = 0;
            if (!checkRecords(records, n, il, store, dataSize, &dribble, lengths.data()))
                return nullptr;
        }
        if (rdlen > dataSize)
            return nullptr;  // overlapping entries
        // The region record of a blob with a region is no entry of its own.
        if (conversionTouchesText(records + (legacy ? 0 : kRecordSize), legacy ? il : il - 1,
                                  lengths.data() + (legacy ? 0 : 1)))
            return nullptr;
    }

    Header* h = static_cast<Header*>(vokCalloc(1, sizeof(Header)));
    h->vector = *hdrVector;
    h->blob = blob;
    h->indexAlloced = il + 1;
    h->index = static_cast<IndexEntry*>(vokCalloc(static_cast<size_t>(il) + 1, sizeof(IndexEntry)));
    h->flags = HDR_SORTED;
    h->nrefs = 1;
    if (il == 0)
        return h;

    if (oldFirstTag)
        blobPut32(records, VOKTAG_VERIFYSCRIPT);
    int32_t marker = -kRecordSize * n;
    IndexEntry* region = &h->index[0];
    region->info = EntryInfo{regionTag, VOK_BIN_TYPE, marker, regionCount};
    region->data = records;
    region->length = kRecordSize * il + static_cast<int32_t>(dataSize);
    region->rdlen = static_cast<int32_t>(rdlen);
    if (legacy) {
        h->flags |= HDR_LEGACY;
        loadRecords(records, 0, il, store, lengths.data(), marker, &h->index[1]);
        h->indexUsed = il + 1;
    } else {
        loadRecords(records, 1, n, store, lengths.data(), marker, &h->index[1]);
        loadRecords(records, n, il, store, lengths.data(), marker + 1, &h->index[n]);
        h->indexUsed = il;
        if (n < il)
            applyDribbles(h, n);
    }
    sortByTag(h);
    return h;
}

Header* headerCopyLoad(const void* blob)
{
    uint32_t entryCount = blobGet32(blob);
    uint32_t dataSize = blobGet32(static_cast<const char*>(blob) + 4);
    if (!countsWithinLimits(entryCount, dataSize))
        return nullptr;
    size_t length = blobLength(blob);
    void* copy = vokMalloc(length);
    memcpy(copy, blob, length);
    return loadOwned(copy);
}

Header* headerRead(FD_t fd, int magicFlag)
{
    unsigned char start[16];
    size_t want = magicFlag == HDR_MAGIC_YES ? 16 : 8;
    if (fdReadFully(fd, start, want) != static_cast<ssize_t>(want))
        return nullptr;
    const unsigned char* counts = start;
    if (magicFlag == HDR_MAGIC_YES) {
        if (memcmp(start, HEADER_MAGIC, 4) != 0)
            return nullptr;
        counts += 8;
    }
    uint32_t entryCount = blobGet32(counts);
    uint32_t dataSize = blobGet32(counts + 4);
    if (!countsWithinLimits(entryCount, dataSize))
        return nullptr;
    size_t length = blobLength(counts);
    char* blob = static_cast<char*>(vokMalloc(length));
    memcpy(blob, counts, 8);
    if (fdReadFully(fd, blob + 8, length - 8) != static_cast<ssize_t>(length - 8)) {
        free(blob);
        return nullptr;
    }
    return loadOwned(blob);
}

int headerWrite(FD_t fd, Header* h, int magicFlag)
{
    void* blob = h->vector.hdrUnload(h);
    if (blob == nullptr)
        return 1;
    size_t length = blobLength(blob);
    int rc = 1;
    if (magicFlag != HDR_MAGIC_YES || Fwrite(HEADER_MAGIC, 1, sizeof HEADER_MAGIC, fd) == 8)
        rc = Fwrite(blob, 1, length, fd) == static_cast<ssize_t>(length) ? 0 : 1;
    free(blob);
    return rc;
}

Header* headerReload(Header* h, int32_t tag)
{
    void* blob = h->vector.hdrUnload(h);
    hdrFree(h);
    if (blob == nullptr)
        return nullptr;
    Header* fresh = loadOwned(blob);
    if (fresh != nullptr && (tag == VOKTAG_HEADERSIGNATURES || tag == VOKTAG_HEADERIMMUTABLE)) {
        for (int32_t i = 0; i < fresh->indexUsed; i++) {
            if (hdrIsRegionHead(fresh, &fresh->index[i])) {
                fresh->index[i].info.tag = tag;
                fresh->flags &= ~HDR_SORTED;
                break;
            }
        }
    }
    return fresh;
}
