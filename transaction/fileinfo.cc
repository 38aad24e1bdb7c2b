// File info: a package's per-file arrays loaded from its header, checked as
// one group before any state machine uses them.
#include "fileinfo.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fsm.h"
#include "hdrarrays.h"
#include "vokutil.h"

namespace {

// A single string of the header, copied; "" when it is missing. Entries
// are fetched in the normal form, so that one of another type (from a
// header anyone may have made) is released whole by hdrFreeData.
char* copyString(FileInfo* fi, int32_t tag)
{
    int32_t type = 0;
    const void* data = nullptr;
    int32_t count = 0;
    // Even a missing entry yields an allocated string, so fiFree can free the field without a
    // special case.
    if (!hdrGetEntry(fi->h, tag, &type, &data, &count))
        return vokStrdup("");
    char* copy = vokStrdup(type == VOK_STRING_TYPE ? static_cast<const char*>(data) : "");
    hdrFreeData(data, type);
    return copy;
}

// Leaves *value untouched when the entry is missing, has another type or is empty; the caller
// supplies its own default.
bool getInt32(FileInfo* fi, int32_t tag, int32_t* value)
{
    int32_t type = 0;
    const void* data = nullptr;
    int32_t count = 0;
    if (!hdrGetEntry(fi->h, tag, &type, &data, &count))
        return false;
    const bool ok = type == VOK_INT32_TYPE && count >= 1;
    if (ok)
        memcpy(value, data, sizeof *value);
    hdrFreeData(data, type);
    return ok;
}

// Null stays null, so an absent array can still be told from an empty one. A size of zero still
// allocates one byte.
void* copyBlock(const void* data, size_t bytes)
{
    if (data == nullptr)
        return nullptr;
    void* copy = vokMalloc(bytes > 0 ? bytes : 1);
    memcpy(copy, data, bytes);
    return copy;
}

int longest(const char* const* strings, int32_t count)
{
    // Stays -1 for a null or empty list, which differs from the 0 of a list holding only empty
    // strings.
    int n = -1;
    for (int32_t i = 0; strings && i < count; i++) {
        int len = static_cast<int>(strlen(strings[i]));
        if (len > n)
            n = len;
    }
    return n;
}

// Positions of the per-file arrays in the file-list table.
enum {
    // These follow the order of the tables passed to hdrFileListTable in fiLoad, starting after
    // the shared entries. A row added or moved there must be moved here too, or a field would be
    // read from another array.
    kModes = HDR_FILE_PERFILE,
    kFlags,
    kSizes,
    kStates,
    kMd5s,
    kLinks,
    kLangs,  // the last three only for a package being installed
    kMtimes,
    kRdevs,
};

}  // namespace

void fiLoad(Header* h, FileInfo* fi)
{
    // A state machine already in fi is kept, as are a header and an actions array set beforehand.
    if (fi->fsm == nullptr)
        fi->fsm = fsmNew();
    fi->getEntry = fi->type == TR_ADDED ? hdrGetEntryMinMemory : hdrGetEntry;
    fi->addEntry = hdrAddEntry;
    fi->modifyEntry = hdrModifyEntry;
    fi->removeEntry = hdrRemoveEntry;
    fi->freeData = hdrFreeData;
    // Takes a reference of its own only when fi has no header yet; h is ignored otherwise. The
    // hdrFree calls here and in fiFree drop the reference held in fi->h.
    if (h && fi->h == nullptr)
        fi->h = hdrLink(h);
    Header* hdr = fi->h;

    // Copied because an erased package gives up its header before this function returns.
    fi->name = copyString(fi, VOKTAG_NAME);
    fi->version = copyString(fi, VOKTAG_VERSION);
    fi->release = copyString(fi, VOKTAG_RELEASE);
    // -1 keeps a missing epoch apart from an explicit epoch of 0.
    if (!getInt32(fi, VOKTAG_EPOCH, &fi->epoch))
        fi->epoch = -1;
    int32_t archiveSize = 0;
    // The header field is read as signed; the cast restores large sizes, so a stored -1294967296
    // becomes 3000000000.
    fi->archiveSize = getInt32(fi, VOKTAG_ARCHIVESIZE, &archiveSize) ? static_cast<uint32_t>(archiveSize) : 0;

    // The erase table ends before the langs, mtimes and rdevs, so kLangs, kMtimes and kRdevs are
    // valid indexes only for TR_ADDED.
    std::vector<HdrArray> files = fi->type == TR_ADDED
        ? hdrFileListTable({{VOKTAG_FILEMODES, VOK_INT16_TYPE},
                            {VOKTAG_FILEFLAGS, VOK_INT32_TYPE},
                            {VOKTAG_FILESIZES, VOK_INT32_TYPE},
                            {VOKTAG_FILESTATES, VOK_CHAR_TYPE},
                            {VOKTAG_FILEMD5S, VOK_STRING_ARRAY_TYPE},
                            {VOKTAG_FILELINKTOS, VOK_STRING_ARRAY_TYPE},
                            {VOKTAG_FILELANGS, VOK_STRING_ARRAY_TYPE},
                            {VOKTAG_FILEMTIMES, VOK_INT32_TYPE},
                            {VOKTAG_FILERDEVS, VOK_INT16_TYPE}})
        : hdrFileListTable({{VOKTAG_FILEMODES, VOK_INT16_TYPE},
                            {VOKTAG_FILEFLAGS, VOK_INT32_TYPE},
                            {VOKTAG_FILESIZES, VOK_INT32_TYPE},
                            {VOKTAG_FILESTATES, VOK_CHAR_TYPE},
                            {VOKTAG_FILEMD5S, VOK_STRING_ARRAY_TYPE},
                            {VOKTAG_FILELINKTOS, VOK_STRING_ARRAY_TYPE}});
    int found = hdrGetArrays(hdr, "file list", files, fi->getEntry);
    if (found != HDR_ARRAYS_OK) {
        // A damaged list is not an empty package: the state machines refuse
        // it rather than install nothing and succeed.
        fi->damaged = found == HDR_ARRAYS_DAMAGED;
        // This return leaves the array pointers, mapping flags and default modes as they were;
        // callers have to go by the zero counts and the damaged mark.
        fi->fileCount = 0;
        fi->dirCount = 0;
        // An erased package gives up its header on this path as well, just as after a full load.
        if (fi->type == TR_REMOVED)
            fi->h = nullptr, hdrFree(hdr);
        return;
    }
    auto data = [&files](int k) { return files[static_cast<size_t>(k)].data; };
    fi->baseNames = static_cast<const char**>(const_cast<void*>(data(HDR_FILE_BASENAMES)));
    fi->fileCount = files[HDR_FILE_BASENAMES].count;
    fi->dirNames = static_cast<const char**>(const_cast<void*>(data(HDR_FILE_DIRNAMES)));
    fi->dirCount = files[HDR_FILE_DIRNAMES].count;
    fi->dirIndexes = static_cast<const int32_t*>(data(HDR_FILE_DIRINDEXES));
    fi->fileModes = static_cast<const uint16_t*>(data(kModes));
    fi->fileFlags = static_cast<const uint32_t*>(data(kFlags));
    fi->fileSizes = static_cast<const uint32_t*>(data(kSizes));
    fi->fileStates = static_cast<char*>(const_cast<void*>(data(kStates)));
    fi->fileMd5s = static_cast<const char**>(const_cast<void*>(data(kMd5s)));
    fi->fileLinks = static_cast<const char**>(const_cast<void*>(data(kLinks)));

    fi->action = FA_UNKNOWN;
    fi->flags = 0;
    const size_t n = static_cast<size_t>(fi->fileCount);
    if (fi->actions == nullptr)
        fi->actions = static_cast<int32_t*>(vokCalloc(n, sizeof(int32_t)));

    if (fi->type == TR_ADDED) {
        // Path, mode, uid and gid mapping. The erase value 0xef adds the absolute, add-dot and
        // all-hardlinks bits but leaves out FI_FOLLOW_LINKS.
        fi->mappingFlags = 0x0f;
        fi->fileLangs = static_cast<const char**>(const_cast<void*>(data(kLangs)));
        fi->fileMtimes = static_cast<const uint32_t*>(data(kMtimes));
        fi->fileRdevs = static_cast<const uint16_t*>(data(kRdevs));
        fi->replacedSizes = static_cast<uint32_t*>(vokCalloc(n, sizeof(uint32_t)));
    } else {
        // The header goes until the erase loads it again: keep copies of
        // what points into it.
        fi->mappingFlags = 0xef;
        // The byte counts follow the element types: three files take 12 bytes for each 32-bit
        // array and 6 for the modes.
        fi->fileSizes = static_cast<const uint32_t*>(copyBlock(fi->fileSizes, n * 4));
        fi->fileFlags = static_cast<const uint32_t*>(copyBlock(fi->fileFlags, n * 4));
        fi->dirIndexes = static_cast<const int32_t*>(copyBlock(fi->dirIndexes, n * 4));
        fi->fileModes = static_cast<const uint16_t*>(copyBlock(fi->fileModes, n * 2));
        // A header without file states gives zeroed ones, so an erase always has a state array to
        // read.
        fi->fileStates = fi->fileStates ? static_cast<char*>(copyBlock(fi->fileStates, n))
                                        : static_cast<char*>(vokCalloc(n > 0 ? n : 1, 1));
        fi->h = nullptr;
        // Has to come after the copies above. The string arrays are not copied, yet the base and
        // directory names are read again just below, so they must not depend on this reference.
        hdrFree(hdr);
    }

    fi->maxDirNameLength = longest(fi->dirNames, fi->dirCount);
    fi->maxBaseNameLength = longest(fi->baseNames, fi->fileCount);
    fi->dirMode = 0755;
    fi->fileMode = 0644;
}

void fiFree(FileInfo* fi)
{
    // A fi that never went through fiLoad has no release function set, so the header's own is
    // used.
    FiFreeDataFn freeData = fi->freeData ? fi->freeData : hdrFreeData;
    free(fi->name);
    free(fi->version);
    free(fi->release);
    free(fi->actions);
    free(fi->replacedSizes);
    free(fi->replaced);
    // Clearing each pointer after its release lets fiFree run again on the same fi without freeing
    // anything twice.
    fi->name = fi->version = fi->release = nullptr;
    fi->actions = nullptr;
    fi->replacedSizes = nullptr;
    fi->replaced = nullptr;

    for (const char*** list : {&fi->baseNames, &fi->dirNames, &fi->origBaseNames, &fi->origDirNames, &fi->fileLinks,
                               &fi->fileMd5s, &fi->fileUsers, &fi->fileGroups, &fi->fileLangs}) {
        if (*list)
            freeData(*list, -1);
        *list = nullptr;
    }

    // The strings share one block with the pointer array, so a single free() releases every path.
    free(const_cast<char**>(fi->paths));
    free(fi->fileUids);
    free(fi->fileGids);
    free(fi->fileMappingFlags);
    fi->paths = nullptr;
    fi->fileUids = fi->fileGids = nullptr;
    fi->fileMappingFlags = nullptr;

    fi->fsm = fsmFree(fi->fsm);

    // Only an erased package owns these arrays; those of an installed one point into its header.
    // fi->type must therefore still be what it was at fiLoad.
    if (fi->type == TR_REMOVED) {
        freeData(fi->fileSizes, -1);
        freeData(fi->fileFlags, -1);
        freeData(fi->fileModes, -1);
        freeData(fi->fileStates, -1);
        freeData(fi->dirIndexes, -1);
        fi->fileSizes = nullptr;
        fi->fileFlags = nullptr;
        fi->fileModes = nullptr;
        fi->fileStates = nullptr;
        fi->dirIndexes = nullptr;
    }

    // Dropped last, because the lists released above may point into the header.
    if (fi->h) {
        hdrFree(fi->h);
        fi->h = nullptr;
    }
}

const char* fiTypeString(const FileInfo* fi)
{
    // Returns literals, which the caller must not free. Both known types are padded to the same
    // width so that they line up in printed columns.
    switch (fi->type) {
    case TR_ADDED:
        return " install";
    case TR_REMOVED:
        return "   erase";
    default:
        return "???";
    }
}
