// Loads arbitrary bytes as the header of a multilib companion and merges its
// kept files and multilib dependencies into a copy of itself: damaged file
// lists, arrays of odd types and dependency triples that do not fit must be
// refused or merged into a header that still unloads, never read past.
#include <cstdint>
#include <cstdlib>

#include "fileinfo.h"
#include "fsm.h"
#include "fuzzheader.h"
#include "header.h"
#include "psm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Header* fresh = fuzzheader::load(data, size);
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
