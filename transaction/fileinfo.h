// What the package and file state machines know about the contents of one
// package being installed or erased: its header, its per-file arrays, the
// action, owner and modes of each file, and its file state machine.
#ifndef VOK_TRANSACTION_FILEINFO_H
#define VOK_TRANSACTION_FILEINFO_H

#include <sys/types.h>

#include <cstdint>

#include "depends.h"
#include "header.h"

struct AvailablePackage;
struct FileStateMachine;

// Path and attribute mapping bits (a FileInfo's mappingFlags, or per file
// its fileMappingFlags).
enum : uint32_t {
    FI_MAP_PATH = 0x01,      // disk path = directory + base name (+ suffix)
    FI_MAP_MODE = 0x02,      // permission bits from the header
    FI_MAP_UID = 0x04,       // owner from the header
    FI_MAP_GID = 0x08,       // group from the header
    FI_FOLLOW_LINKS = 0x10,  // look at the disk with stat, not lstat
    FI_MAP_ABSOLUTE = 0x20,  // build side: archive name = directory + base name
    FI_MAP_ADDDOT = 0x40,    // build side: the archive name gets a leading "."
    FI_ALL_HARDLINKS = 0x80, // build side: every link of a set must be in the package
    FI_MAP_TYPE = 0x100,     // file type, special device and mtime from the header
};

// Header file flags the file state machine reads.
enum : uint32_t {
    FILEF_MISSINGOK = 0x08,  // "m": a missing file is no error on erase
    FILEF_GHOST = 0x40,      // "g": no suffixes for it
};

// A file of an installed package that a file of this one replaces.
struct SharedFileInfo {
    int32_t unused1;
    int32_t otherFileNum;   // index in the other package's file arrays
    int32_t otherInstance;  // the other package's database instance; 0 ends a list
    int32_t unused2;
};

using FiGetEntryFn = int (*)(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count);
using FiAddEntryFn = int (*)(Header* h, int32_t tag, int32_t type, const void* data, int32_t count);
using FiRemoveEntryFn = int (*)(Header* h, int32_t tag);
using FiFreeDataFn = void (*)(const void* data, int32_t type);

// Allocated zeroed by its user, filled by fiLoad, emptied by fiFree. Arrays
// of a TR_ADDED package point into its header (the string arrays are blocks
// of pointers the record releases); a TR_REMOVED package holds copies.
struct FileInfo {
    int32_t type;    // TR_ADDED or TR_REMOVED, set before fiLoad
    int32_t action;  // for files without an entry in actions
    int32_t* actions;  // owned, one per file
    FiGetEntryFn getEntry;
    FiAddEntryFn addEntry;
    FiAddEntryFn modifyEntry;
    FiRemoveEntryFn removeEntry;
    FiFreeDataFn freeData;
    Header* h;  // one reference
    char* name;
    char* version;
    char* release;
    int32_t epoch;  // -1 without VOKTAG_EPOCH
    uint32_t flags;
    const uint32_t* fileFlags;
    const uint32_t* fileSizes;
    const uint32_t* fileMtimes;
    const char** baseNames;
    const char** dirNames;
    const int32_t* dirIndexes;
    const char** origBaseNames;
    const char** origDirNames;
    const char** fileMd5s;
    const char** fileLinks;
    const uint16_t* fileModes;
    const uint16_t* fileRdevs;
    char* fileStates;
    const char** fileUsers;
    const char** fileGroups;
    const char** fileLangs;
    int32_t fileCount;
    int32_t dirCount;
    int32_t maxBaseNameLength;
    int32_t maxDirNameLength;
    int32_t printPrefixLength;
    int32_t stripLength;
    uint32_t archiveSize;  // VOKTAG_ARCHIVESIZE, 0 without it
    mode_t dirMode;        // 0755
    mode_t fileMode;       // 0644
    // Full path of each file in header order (one block, freed with free()):
    // the keys archive names are found by. Set when an install is prepared.
    const char** paths;
    int32_t mappingFlags;
    int32_t* fileMappingFlags;
    uint32_t uid;
    uint32_t* fileUids;
    uint32_t gid;
    uint32_t* fileGids;
    FileStateMachine* fsm;       // owned
    AvailablePackage* package;   // not owned
    SharedFileInfo* replaced;    // owned
    uint32_t* replacedSizes;     // owned
    uint32_t record;
    // The header's file list did not fit together (a per-file array of
    // another length or type, a directory index out of range): the lists
    // count as absent, and the file state machine refuses the package.
    int32_t damaged;
};

// Fills fi from h (fi->type set; h may be NULL when fi->h is set). A header
// whose file list is damaged logs a warning naming the package and sets
// fi->damaged.
void fiLoad(Header* h, FileInfo* fi);
// Releases what fiLoad and the state machines left in fi, but not fi.
void fiFree(FileInfo* fi);
// " install", "   erase" (eight characters), or "???".
const char* fiTypeString(const FileInfo* fi);

#endif
