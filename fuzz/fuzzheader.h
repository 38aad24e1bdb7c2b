// The header blob a fuzz input stands for: its counts say how long it is,
// and a short input is padded with zeros up to that length (within reason).
// Entries are not passed over for their counts: the loader bounds every
// count by the bytes behind it, and an input that makes the expansion
// outgrow that is a finding.
#ifndef VOK_FUZZ_FUZZHEADER_H
#define VOK_FUZZ_FUZZHEADER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "header.h"

namespace fuzzheader {

inline uint32_t get32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The header loaded from a copy of the input, or NULL when the input is
// passed over or does not load.
inline Header* load(const uint8_t* data, size_t size)
{
    if (size < 8)
        return nullptr;
    uint32_t entryCount = get32(data), dataSize = get32(data + 4);
    if (entryCount >= HEADER_MAX_ENTRIES || dataSize >= HEADER_MAX_DATA)
        return nullptr;
    size_t need = 8 + 16 * size_t{entryCount} + dataSize;
    if (need > size + 65536)
        return nullptr;
    std::vector<uint8_t> blob(data, data + size);
    if (blob.size() < need)
        blob.resize(need);
    return hdrCopyLoad(blob.data());
}

}  // namespace fuzzheader

#endif
