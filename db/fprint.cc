// The fingerprint cache: directories looked up by name, examined with
// stat() once, and the fingerprints built from them.
#include "fprint.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "header.h"
#include "vokmacro.h"
#include "vokutil.h"

// Doubles the hint to keep chains short: a hint of 20 gives 40 buckets. The doubling is done in 64
// bits and capped at 1 << 24, so a huge hint cannot overflow the int. A hint of 0 or less gives a
// single bucket.
FingerprintCache* fpCacheCreate(int sizeHint)
{
    auto* cache = static_cast<FingerprintCache*>(vokCalloc(1, sizeof(FingerprintCache)));
    int buckets = sizeHint > 0 ? static_cast<int>(std::min<int64_t>(int64_t{sizeHint} * 2, 1 << 24)) : 1;
    // Key size 0 with freeData on suits the blocks addDirEntry builds: the key lies inside the
    // data item, so the table must free the item and leave the key alone.
    cache->ht = hashTableCreate(buckets, 0, 1, hashFunctionString, hashEqualString);
    return cache;
}

void fpCacheFree(FingerprintCache* cache)
{
    if (cache == nullptr)
        return;
    hashTableFree(cache->ht);
    free(cache);
}

const FingerprintDirEntry* fpCacheLookupDir(FingerprintCache* cache, const char* dirName)
{
    const void** data = nullptr;
    int count = 0;
    // fpLookupPath adds a name only after this lookup missed it, so the first data item is the
    // entry.
    if (hashTableGetEntry(cache->ht, dirName, &data, &count, nullptr) != 0 || count < 1)
        return nullptr;
    return static_cast<const FingerprintDirEntry*>(data[0]);
}

static const FingerprintDirEntry* addDirEntry(FingerprintCache* cache, const char* name, const struct stat& st)
{
    size_t len = strlen(name);
    // The entry and its name in one block, which the table frees.
    auto* block = static_cast<char*>(vokMalloc(sizeof(FingerprintDirEntry) + len + 1));
    auto* entry = reinterpret_cast<FingerprintDirEntry*>(block);
    char* copy = block + sizeof(FingerprintDirEntry);
    memcpy(copy, name, len + 1);
    entry->dirName = copy;
    entry->dev = st.st_dev;
    entry->ino = st.st_ino;
    // The key must be the copy inside the block: the table keeps the pointer it is given, and name
    // points into a string of the caller that changes and goes away.
    hashTableAdd(cache->ht, entry->dirName, entry);
    return entry;
}

static std::string cleaned(std::string text)
{
    // The cleaning is done in place on the character buffer, so the string's own length has to be
    // brought back to the new terminator afterwards.
    pathClean(text.data());
    text.resize(strlen(text.c_str()));
    return text;
}

// The absolute name of a relative directory, or the name itself when the
// current directory cannot be resolved.
static std::string absoluteName(const char* dirName)
{
    char* cwd = realpath(".", nullptr);
    if (cwd == nullptr)
        return dirName;
    std::string text = cwd;
    free(cwd);
    // A current directory of "/" already ends in the separator; any other gets one before the
    // relative name is joined on.
    if (text.empty() || text.back() != '/')
        text += '/';
    text += dirName;
    text = cleaned(text);
    if (text.empty() || text.back() != '/')
        text += '/';
    return text;
}

// Walks from the full directory name towards the root until a name is in the cache or stat()
// succeeds; what was cut off becomes subDir. With scareMem set and only /usr/lib existing,
// "/usr/lib/foo/bar/" is tried as "/usr/lib/foo/bar", "/usr/lib/foo" and "/usr/lib", which gives
// that entry and the subDir "foo/bar/".
Fingerprint fpLookupPath(FingerprintCache* cache, const char* dirName, const char* baseName, int scareMem)
{
    Fingerprint fp = {nullptr, nullptr, nullptr};
    if (dirName == nullptr)
        return fp;
    fp.baseName = baseName;

    std::string owned;
    const char* clean = dirName;
    if (dirName[0] == '/') {
        if (!scareMem) {
            owned = cleaned(dirName);
            clean = owned.c_str();
        }
    } else {
        // The name is built in a local string here, so subDir cannot point into it and must be a
        // copy, whatever the caller asked for.
        scareMem = 0;
        owned = absoluteName(dirName);
        clean = owned.c_str();
    }

    std::string cur = clean;
    // Entries are stored without the trailing slash, so it goes before the lookup; the root keeps
    // its only character.
    if (cur.size() > 1 && cur.back() == '/')
        cur.pop_back();
    for (;;) {
        const char* name = cur.empty() ? "/" : cur.c_str();
        if ((fp.entry = fpCacheLookupDir(cache, name)) != nullptr)
            break;
        struct stat st;
        // stat() follows symbolic links, so two spellings of one directory give the same device
        // and inode. Only a success is stored; a name that failed is tried again by a later
        // lookup.
        if (stat(name, &st) == 0) {
            fp.entry = addDirEntry(cache, name, st);
            break;
        }
        size_t slash = cur.rfind('/');
        // Nothing above the root, nor above the first part of a name that
        // stayed relative.
        if (cur.size() <= 1 || slash == std::string::npos)
            break;
        // Cutting at a slash in position 0 would leave nothing, so "/usr" becomes "/" and not the
        // empty text.
        cur.resize(slash == 0 ? 1 : slash);
    }
    if (fp.entry == nullptr)
        return fp;

    // cur is by now a leading part of clean, so its length is where the missing part begins. For
    // the root the slash is already counted in that length; otherwise it is skipped next.
    const char* rest = clean + (cur.empty() ? 0 : cur.size());
    if (*rest == '/')
        rest++;
    if (*rest == '\0' || strcmp(rest, "/") == 0)
        return fp;
    fp.subDir = scareMem ? rest : vokStrdup(rest);
    return fp;
}

Fingerprint fpLookup(FingerprintCache* cache, const char* dirName, const char* baseName, int scareMem)
{
    return fpLookupPath(cache, dirName, baseName, scareMem);
}

// dirCount < 0: the caller vouches for every index.
static void lookupList(FingerprintCache* cache, const char** dirNames, int dirCount, const char** baseNames,
                       const int32_t* dirIndexes, int count, Fingerprint* fpList)
{
    for (int i = 0; i < count; i++) {
        int32_t dx = dirIndexes[i];
        // Rejected files still get a slot with their base name, so fpList stays parallel to
        // baseNames.
        if (dirCount >= 0 && (dx < 0 || dx >= dirCount)) {
            fpList[i] = Fingerprint{nullptr, nullptr, baseNames[i]};
            continue;
        }
        // Files of one directory usually follow each other, so the previous result serves again.
        // One without an entry is not reused, and the lookup is repeated.
        if (i > 0 && dx == dirIndexes[i - 1] && fpList[i - 1].entry != nullptr) {
            fpList[i] = Fingerprint{fpList[i - 1].entry, fpList[i - 1].subDir, baseNames[i]};
            continue;
        }
        fpList[i] = fpLookupPath(cache, dirNames[dx], baseNames[i], 1);
    }
}

void fpLookupList(FingerprintCache* cache, const char** dirNames, const char** baseNames,
                  const int32_t* dirIndexes, int count, Fingerprint* fpList)
{
    lookupList(cache, dirNames, -1, baseNames, dirIndexes, count, fpList);
}

void fpLookupHeader(FingerprintCache* cache, Header* h, Fingerprint* fpList)
{
    int32_t baseType = 0, dirType = 0, indexType = 0;
    const void* baseData = nullptr;
    const void* dirData = nullptr;
    const void* indexData = nullptr;
    int32_t fileCount = 0, dirCount = 0, indexCount = 0;
    if (!hdrGetEntryMinMemory(h, VOKTAG_BASENAMES, &baseType, &baseData, &fileCount))
        return;
    if (baseType != VOK_STRING_ARRAY_TYPE) {
        hdrFreeData(baseData, baseType);
        return;
    }
    if (!hdrGetEntryMinMemory(h, VOKTAG_DIRNAMES, &dirType, &dirData, &dirCount) ||
        dirType != VOK_STRING_ARRAY_TYPE) {
        hdrFreeData(dirData, dirType);
        dirData = nullptr;
        // With a count of 0 lookupList rejects every index, so the missing directory list is never
        // read.
        dirCount = 0;
    }
    if (!hdrGetEntryMinMemory(h, VOKTAG_DIRINDEXES, &indexType, &indexData, &indexCount) ||
        indexType != VOK_INT32_TYPE)
        indexCount = 0;

    // Files past the end of the index list have no directory.
    std::string noIndex;
    const auto* dirIndexes = static_cast<const int32_t*>(indexData);
    if (indexCount < fileCount) {
        // Bytes of 0xff make each int32 slot -1, which lookupList rejects. With three files and
        // the indexes {0, 1} the list becomes {0, 1, -1}, and the third file gets no entry.
        noIndex.assign(sizeof(int32_t) * static_cast<size_t>(fileCount), '\xff');
        if (indexCount > 0)
            memcpy(noIndex.data(), indexData, sizeof(int32_t) * static_cast<size_t>(indexCount));
        dirIndexes = reinterpret_cast<const int32_t*>(noIndex.data());
    }
    lookupList(cache, static_cast<const char**>(const_cast<void*>(dirData)), dirCount,
               static_cast<const char**>(const_cast<void*>(baseData)), dirIndexes, fileCount, fpList);
    hdrFreeData(baseData, baseType);
    hdrFreeData(dirData, dirType);
}

// Leaves subDir out, because fpEqual accepts two spellings of it and equal fingerprints must have
// equal hashes. Fingerprints that differ only in subDir therefore collide and are told apart by
// fpEqual.
uint32_t fpHashFunction(const void* key)
{
    const auto* fp = static_cast<const Fingerprint*>(key);
    uint32_t x = 0;
    if (fp->baseName)
        for (const char* p = fp->baseName; *p; p++)
            x ^= static_cast<unsigned char>(*p);
    uint64_t dev = fp->entry ? static_cast<uint64_t>(fp->entry->dev) : 0;
    uint64_t ino = fp->entry ? static_cast<uint64_t>(fp->entry->ino) : 0;
    // For the base name "ab", device 0x0801 and inode 0x12345 the parts are 0x61 ^ 0x62 = 0x03,
    // 0x08 ^ 0x01 = 0x09 and 0x2345, together 0x03092345.
    return (x << 24) | (static_cast<uint32_t>(((dev >> 8) ^ dev) & 0xff) << 16) | static_cast<uint32_t>(ino & 0xffff);
}

static bool sameText(const char* a, const char* b)
{
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    return strcmp(a, b) == 0;
}

// Missing directory parts are spelt with or without a trailing '/'
// depending on where they came from.
static bool sameSubDir(const char* a, const char* b)
{
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    std::string_view x = a, y = b;
    // One slash at most is dropped from each side, so "foo/bar/" taken from a directory list
    // equals "foo/bar" from a cleaned name.
    if (!x.empty() && x.back() == '/')
        x.remove_suffix(1);
    if (!y.empty() && y.back() == '/')
        y.remove_suffix(1);
    return x == y;
}

int fpEqual(const void* key1, const void* key2)
{
    const auto* a = static_cast<const Fingerprint*>(key1);
    const auto* b = static_cast<const Fingerprint*>(key2);
    if (a == b)
        return 0;
    if (a->entry == nullptr || b->entry == nullptr)
        return 1;
    // Compares the numbers and not the entry pointers: one directory reached by two names has two
    // entries, and the two fingerprints may come from different caches.
    if (a->entry->dev != b->entry->dev || a->entry->ino != b->entry->ino)
        return 1;
    if (!sameText(a->baseName, b->baseName))
        return 1;
    return sameSubDir(a->subDir, b->subDir) ? 0 : 1;
}
