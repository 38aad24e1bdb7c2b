// File fingerprints: the identity of a path whatever its spelling, made of
// the device and inode of its nearest existing directory, the missing rest
// of the directory and the base name, with a cache of directories seen.
#ifndef VOK_DB_FPRINT_H
#define VOK_DB_FPRINT_H

#include <cstdint>
#include <sys/types.h>

#include "hash.h"

struct Header;

// One examined directory; owned by its cache, the name in the same block.
struct FingerprintDirEntry {
    const char* dirName;  // absolute clean name without trailing '/'; the root is "/"
    dev_t dev;
    ino_t ino;
};

struct Fingerprint {
    const FingerprintDirEntry* entry;  // nearest existing directory; NULL: nothing to fingerprint
    const char* subDir;                // missing part below entry, no leading '/'; NULL when none
    const char* baseName;              // the caller's text
};

struct FingerprintCache {
    HashTable* ht;  // directory name -> FingerprintDirEntry
};

// A cache expecting about sizeHint directories; fpCacheFree releases it and
// every directory entry. Fingerprints must not outlive their cache.
FingerprintCache* fpCacheCreate(int sizeHint);
void fpCacheFree(FingerprintCache* cache);  // NULL passes

// The entry stored under exactly dirName, or NULL.
const FingerprintDirEntry* fpCacheLookupDir(FingerprintCache* cache, const char* dirName);

// The fingerprint of the file baseName in the directory dirName (with or
// without a trailing '/'; a relative name is taken from the current
// directory). Each distinct directory is examined with stat() once per
// cache; a missing directory is fingerprinted by its nearest existing
// parent. With scareMem set and an absolute dirName, the name is used as
// given (not cleaned) and subDir points into it; otherwise a non-NULL
// subDir is a new text the caller releases with free(). A NULL dirName
// gives three NULL fields; when not even the top of the name can be
// examined the entry is NULL and the fingerprint equals nothing.
Fingerprint fpLookupPath(FingerprintCache* cache, const char* dirName, const char* baseName, int scareMem);
Fingerprint fpLookup(FingerprintCache* cache, const char* dirName, const char* baseName, int scareMem);

// Fingerprints of a header-style file list: file i is
// dirNames[dirIndexes[i]] + baseNames[i]; scareMem is on, so subDirs point
// into dirNames. A file that shares the previous one's directory index
// reuses its directory part without a lookup.
void fpLookupList(FingerprintCache* cache, const char** dirNames, const char** baseNames,
                  const int32_t* dirIndexes, int count, Fingerprint* fpList);

// The same for the file list of h; fpList needs one slot per base name. A
// header without base names leaves fpList untouched. A file whose directory
// index lies outside the header's directory list gets an entry-less
// fingerprint. Sub-directories and base names point into h.
void fpLookupHeader(FingerprintCache* cache, Header* h, Fingerprint* fpList);

// Hash and equality of fingerprints (each key a const Fingerprint*), for
// callers that keep fingerprints in a HashTable. fpEqual is 0 when both
// name the same directory entry (device and inode), equal base names and
// equal missing parts (a trailing '/' of a missing part does not count);
// a fingerprint without entry equals only itself.
uint32_t fpHashFunction(const void* key);
int fpEqual(const void* key1, const void* key2);

#endif
