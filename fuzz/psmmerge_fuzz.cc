// Loads arbitrary bytes as the header of a multilib companion and merges its
// kept files and multilib dependencies into a copy of itself: damaged file
// lists, arrays of odd types and dependency triples that do not fit must be
// refused or merged into a header that still unloads, never read past.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fileinfo.h"
#include "fsm.h"
#include "header.h"
#include "psm.h"

namespace {

uint32_t get32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    uint32_t entryCount = get32(data), dataSize = get32(data + 4);
    if (entryCount >= HEADER_MAX_ENTRIES || dataSize >= HEADER_MAX_DATA)
        return 0;
    size_t need = 8 + 16 * size_t{entryCount} + dataSize;
    if (need > size + 65536)
        return 0;
    for (uint32_t i = 0; i < entryCount && 8 + 16 * size_t{i} + 16 <= size; i++)
        if (get32(data + 8 + 16 * size_t{i} + 12) > 100000)
            return 0;
    std::vector<uint8_t> blob(data, data + size);
    if (blob.size() < need)
        blob.resize(need);
    Header* fresh = hdrCopyLoad(blob.data());
    if (fresh == nullptr)
        return 0;
    FileInfo fi{};
    fi.type = TR_ADDED;
    fiLoad(fresh, &fi);
    // Which files the companion keeps comes from the bytes too.
    for (int32_t i = 0; i < fi.fileCount; i++)
        if (data[static_cast<size_t>(i) % size] & 1)
            fi.actions[i] = FA_SKIPMULTILIB;
    Header* target = hdrCopy(fresh);
    if (target) {
        psmMergeFiles(&fi, target, fresh);
        free(hdrUnload(target));
        hdrFree(target);
    }
    fiFree(&fi);
    hdrFree(fresh);
    return 0;
}
