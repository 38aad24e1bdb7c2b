// Feeds arbitrary bytes to the header loader as a blob, then exercises what
// a loaded header offers: every hand-out, the region images, iteration,
// unloading, its size on disk and loading the unloaded blob again, before
// and after entries are added to it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "header_internal.h"

namespace {

uint32_t get32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Every text a hand-out holds, read to its terminator as callers do.
void readTexts(int32_t type, const void* data, int32_t count)
{
    volatile size_t sum = 0;
    if (type == VOK_STRING_TYPE) {
        sum = sum + strlen(static_cast<const char*>(data));
    } else if (type == VOK_STRING_ARRAY_TYPE || type == VOK_I18NSTRING_TYPE) {
        for (int32_t i = 0; i < count; i++)
            sum = sum + strlen(static_cast<const char* const*>(data)[i]);
    }
}

void touchEverything(Header* h)
{
    HeaderIterator* hi = hdrInitIterator(h);
    int32_t tag, type, count;
    const void* data;
    std::vector<int32_t> tags = {VOKTAG_HEADERIMAGE, VOKTAG_HEADERSIGNATURES,
                                 VOKTAG_HEADERIMMUTABLE};
    while (hdrNextIterator(hi, &tag, &type, &data, &count)) {
        tags.push_back(tag);
        hdrFreeData(data, type);
    }
    hdrFreeIterator(hi);
    for (int32_t t : tags) {
        if (hdrGetEntry(h, t, &type, &data, &count)) {
            readTexts(type, data, count);
            hdrFreeData(data, type);
        }
        if (hdrIsRegionTag(t))
            continue;  // the minimum form is the same image
        if (hdrGetEntryMinMemory(h, t, &type, &data, &count)) {
            readTexts(type, data, count);
            if (type == VOK_STRING_ARRAY_TYPE)
                free(const_cast<void*>(data));  // only the pointer array
        }
    }
}

size_t blobLength(const void* blob)
{
    const uint8_t* p = static_cast<const uint8_t*>(blob);
    return 8 + 16 * size_t{get32(p)} + get32(p + 4);
}

// What the header writes, it must read again, at the size it said, and the
// header read back must write the same size again, unless it was written
// without a region: read back as a legacy blob, it gains one.
void checkRoundTrip(Header* h, bool touch)
{
    uint32_t size = hdrSizeOnDisk(h, HDR_MAGIC_NO);
    void* out = hdrUnload(h);
    if (out == nullptr)
        return;
    if (blobLength(out) != size)
        abort();
    Header* again = hdrCopyLoad(out);
    if (again == nullptr)
        abort();
    if ((again->flags & HDR_LEGACY) == 0 && hdrSizeOnDisk(again, HDR_MAGIC_NO) != size)
        abort();
    if (touch)
        touchEverything(again);
    hdrFree(again);
    free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    uint32_t entryCount = get32(data), dataSize = get32(data + 4);
    if (entryCount >= HEADER_MAX_ENTRIES || dataSize >= HEADER_MAX_DATA) {
        if (hdrCopyLoad(data) != nullptr)
            abort();
        return 0;
    }
    // The counts say how long the blob is; a short input is padded with
    // zeros up to that length, within reason.
    size_t need = blobLength(data);
    if (need > size + 65536)
        return 0;
    std::vector<uint8_t> blob(data, data + size);
    if (blob.size() < need)
        blob.resize(need);

    Header* h = hdrCopyLoad(blob.data());
    if (h == nullptr)
        return 0;
    touchEverything(h);
    checkRoundTrip(h, true);
    int32_t v = 1;
    hdrAddEntry(h, 1000, VOK_STRING_TYPE, "added", 1);
    hdrAppendEntry(h, 1009, VOK_INT32_TYPE, &v, 1);
    hdrRemoveEntry(h, 1117);
    // Added entries travel as dribbles behind the region they were added to.
    checkRoundTrip(h, false);
    Header* reloaded = hdrReload(h, VOKTAG_HEADERIMMUTABLE);
    if (reloaded != nullptr)
        touchEverything(reloaded);
    hdrFree(reloaded);
    return 0;
}
