// The library's own capabilities.
#include "libprovides.h"

#include <cstdlib>

#include "depends.h"
#include "problems.h"
#include "vokutil.h"

// Holds the fixed list of capabilities that the functions below match against requirements, print,
// or copy into parallel arrays. Each of them walks the rows until a NULL name, so new rows belong
// before the last one. A row without a version or with zero flags would still be printed and
// listed, but could never satisfy a requirement.
const LibProvide libProvides[] = {
    {"voklib(VersionedDependencies)", "3.0.3-1", 0x1000048,
     "PreReq:, Provides:, and Obsoletes: dependencies support versions."},
    {"voklib(CompressedFileNames)", "3.0.4-1", 0x1000048,
     "file name(s) are stored as (dirName,baseName,dirIndex) tuple, not as path."},
    {"voklib(PayloadIsBzip2)", "3.0.5-1", 0x1000048, "package payload is compressed using bzip2."},
    {"voklib(PayloadFilesHavePrefix)", "4.0-1", 0x1000048, "package payload file(s) have \"./\" prefix."},
    {"voklib(ExplicitPackageProvide)", "4.0-1", 0x1000048, "package name-version-release is not implicitly provided."},
    {"voklib(HeaderLoadSortsTags)", "4.0.1-1", 0x8, "header tags are always sorted after being loaded."},
    {"voklib(ScriptletInterpreterArgs)", "4.0.3-1", 0x8, "the scriptlet interpreter can use arguments from header."},
    {"voklib(PartialHardlinkSets)", "4.0.4-1", 0x8, "a hardlink file set may be installed without being complete."},
    {nullptr, nullptr, 0, nullptr},
};

int vokCheckLibProvide(const char* name, const char* version, int32_t flags)
{
    for (const LibProvide* p = libProvides; p->name; p++) {
        // The first row whose range overlaps the requirement's decides; a row lacking version or
        // flags has no range to compare.
        if (p->version && p->flags && vokDepRangesOverlap(name, version, flags, p->name, p->version, p->flags))
            return 1;
    }
    return 0;
}

void vokShowLibProvides(FILE* fp)
{
    for (const LibProvide* p = libProvides; p->name; p++) {
        fprintf(fp, "    %s", p->name);
        if (p->version && p->flags)
            printDependencyFlags(fp, p->version, p->flags);
        fputc('\n', fp);
        if (p->description)
            fprintf(fp, "\t%s\n", p->description);
    }
}

int vokGetLibProvides(const char*** names, int32_t** flags, const char*** versions)
{
    // The end row is not counted: the 8 capabilities here give arrays of 9 elements.
    size_t count = 0;
    while (libProvides[count].name)
        count++;
    if (names) {
        *names = static_cast<const char**>(vokCalloc(count + 1, sizeof(char*)));
        // All three arrays are filled in table order, so index i means the same capability in
        // each.
        for (size_t i = 0; i < count; i++)
            (*names)[i] = libProvides[i].name;
    }
    if (flags) {
        *flags = static_cast<int32_t*>(vokCalloc(count + 1, sizeof(int32_t)));
        for (size_t i = 0; i < count; i++)
            (*flags)[i] = libProvides[i].flags;
    }
    if (versions) {
        *versions = static_cast<const char**>(vokCalloc(count + 1, sizeof(char*)));
        for (size_t i = 0; i < count; i++)
            (*versions)[i] = libProvides[i].version;
    }
    // Returned whichever pointers are given, so a call with three NULLs just counts.
    return static_cast<int>(count);
}
