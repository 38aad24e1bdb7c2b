// Databases of fixture packages for the index, iterator and benchmark
// code: headers made with the header API, stored the way package add
// stores them (Packages record, record 0, one item per key of every
// listed index), and a backend wrapper that injects failures.
#ifndef VOK_TESTS_DB_PKGDB_H
#define VOK_TESTS_DB_PKGDB_H

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dbindex.h"
#include "header.h"
#include "vokdb.h"

namespace pkgdb {

// A versioned dependency.
struct Dep {
    std::string name;
    int32_t flags = 0;
    std::string version;
};

struct Package {
    std::string name, version, release, group;
    std::vector<std::string> files;  // absolute paths
    std::vector<std::string> requireNames, provideNames, triggerNames;
    // Versioned dependencies follow the unversioned names of their kind.
    std::vector<Dep> requireDeps = {}, provideDeps = {}, obsoleteDeps = {}, conflictDeps = {};
    std::optional<int32_t> epoch = std::nullopt;
    std::vector<int32_t> fileFlags = {};  // one per file when given
    uint32_t multilib = 0;           // VOKTAG_MULTILIBS when nonzero
    bool source = false;             // VOKTAG_ISSOURCE
};

inline void addStrings(Header* h, int32_t tag, const std::vector<std::string>& values)
{
    if (values.empty())
        return;
    std::vector<const char*> p;
    for (const std::string& v : values)
        p.push_back(v.c_str());
    hdrAddEntry(h, tag, VOK_STRING_ARRAY_TYPE, p.data(), static_cast<int32_t>(p.size()));
}

// A header naming the package, its group, its file list in the compressed
// form (directory names, base names, directory indexes, file flags when
// given) and its dependencies (the names alone with empty version texts
// and flags 0), epoch, multilib mask and source mark.
inline Header* makeHeader(const Package& p)
{
    Header* h = hdrNew();
    const char* text[] = {p.name.c_str(), p.version.c_str(), p.release.c_str()};
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, text[0], 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, text[1], 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, text[2], 1);
    if (!p.group.empty())
        hdrAddI18NString(h, VOKTAG_GROUP, p.group.c_str(), "C");
    if (!p.files.empty()) {
        std::vector<std::string> dirs, bases;
        std::vector<int32_t> indexes;
        for (const std::string& f : p.files) {
            size_t slash = f.rfind('/');
            std::string dir = f.substr(0, slash + 1);
            bases.push_back(f.substr(slash + 1));
            size_t dx = 0;
            while (dx < dirs.size() && dirs[dx] != dir)
                dx++;
            if (dx == dirs.size())
                dirs.push_back(dir);
            indexes.push_back(static_cast<int32_t>(dx));
        }
        addStrings(h, VOKTAG_BASENAMES, bases);
        addStrings(h, VOKTAG_DIRNAMES, dirs);
        hdrAddEntry(h, VOKTAG_DIRINDEXES, VOK_INT32_TYPE, indexes.data(), static_cast<int32_t>(indexes.size()));
    }
    auto deps = [&](int32_t nameTag, int32_t versionTag, int32_t flagsTag, const std::vector<std::string>& names,
                    const std::vector<Dep>& versioned = {}) {
        std::vector<Dep> all;
        for (const std::string& n : names)
            all.push_back({n, 0, ""});
        all.insert(all.end(), versioned.begin(), versioned.end());
        if (all.empty())
            return;
        std::vector<std::string> allNames, versions;
        std::vector<int32_t> flags;
        for (const Dep& d : all) {
            allNames.push_back(d.name);
            versions.push_back(d.version);
            flags.push_back(d.flags);
        }
        addStrings(h, nameTag, allNames);
        if (versionTag)
            addStrings(h, versionTag, versions);
        hdrAddEntry(h, flagsTag, VOK_INT32_TYPE, flags.data(), static_cast<int32_t>(flags.size()));
    };
    deps(VOKTAG_REQUIRENAME, VOKTAG_REQUIREVERSION, VOKTAG_REQUIREFLAGS, p.requireNames, p.requireDeps);
    deps(VOKTAG_PROVIDENAME, VOKTAG_PROVIDEVERSION, VOKTAG_PROVIDEFLAGS, p.provideNames, p.provideDeps);
    deps(VOKTAG_TRIGGERNAME, 0, VOKTAG_TRIGGERFLAGS, p.triggerNames);
    deps(VOKTAG_OBSOLETENAME, VOKTAG_OBSOLETEVERSION, VOKTAG_OBSOLETEFLAGS, {}, p.obsoleteDeps);
    deps(VOKTAG_CONFLICTNAME, VOKTAG_CONFLICTVERSION, VOKTAG_CONFLICTFLAGS, {}, p.conflictDeps);
    if (!p.fileFlags.empty())
        hdrAddEntry(h, VOKTAG_FILEFLAGS, VOK_INT32_TYPE, p.fileFlags.data(), static_cast<int32_t>(p.fileFlags.size()));
    if (p.epoch)
        hdrAddEntry(h, VOKTAG_EPOCH, VOK_INT32_TYPE, &*p.epoch, 1);
    if (p.multilib)
        hdrAddEntry(h, VOKTAG_MULTILIBS, VOK_INT32_TYPE, &p.multilib, 1);
    if (p.source) {
        const int32_t one = 1;
        hdrAddEntry(h, VOKTAG_ISSOURCE, VOK_INT32_TYPE, &one, 1);
    }
    return h;
}

// The keys one entry gives, each with its tag index.
struct Key {
    std::string bytes;
    uint32_t tagIndex;
};

inline std::vector<Key> entryKeys(Header* h, int32_t tag)
{
    std::vector<Key> keys;
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntryMinMemory(h, tag, &type, &data, &count))
        return keys;
    const auto* bytes = static_cast<const char*>(data);
    switch (type) {
    case VOK_CHAR_TYPE:
    case VOK_INT8_TYPE:
    case VOK_INT16_TYPE:
    case VOK_INT32_TYPE: {
        size_t width = type == VOK_INT32_TYPE ? 4 : type == VOK_INT16_TYPE ? 2 : 1;
        for (int32_t i = 0; i < count; i++)
            keys.push_back({std::string(bytes + i * width, width), static_cast<uint32_t>(i)});
        break;
    }
    case VOK_STRING_TYPE:
    case VOK_I18NSTRING_TYPE:
        keys.push_back({bytes, 0});
        break;
    case VOK_STRING_ARRAY_TYPE:
        for (int32_t i = 0; i < count; i++)
            keys.push_back({static_cast<const char* const*>(data)[i], static_cast<uint32_t>(i)});
        break;
    case VOK_BIN_TYPE:
        keys.push_back({std::string(bytes, static_cast<size_t>(count)), 0});
        break;
    default:
        break;
    }
    hdrFreeData(data, type);
    return keys;
}

// Stores h under the next instance (record 0 counts them) and indexes it
// in every listed index. Returns the instance.
inline uint32_t addHeader(Database* db, Header* h)
{
    DbIndex* packages = dbiOpenIndex(db, DBI_PACKAGES, 0);
    uint32_t zero = 0, highest = 0;
    void* k = &zero;
    size_t klen = sizeof zero;
    void* data = nullptr;
    size_t datalen = 0;
    if (dbiGetKey(packages, nullptr, &k, &klen, &data, &datalen, 0) == 0 && datalen >= 4)
        memcpy(&highest, data, 4);
    uint32_t instance = highest + 1;
    dbiPutKey(packages, nullptr, &zero, sizeof zero, &instance, sizeof instance, 0);
    void* blob = hdrUnload(h);
    dbiPutKey(packages, nullptr, &instance, sizeof instance, blob, hdrSizeOnDisk(h, HDR_MAGIC_NO), 0);
    free(blob);
    for (int slot = 1; slot < dbiTagCount(); slot++) {
        int tag = dbiTagOfSlot(slot);
        if (tag < 1000 || !hdrHasEntry(h, tag))
            continue;
        DbIndex* dbi = dbiOpenIndex(db, tag, 0);
        if (dbi == nullptr)
            continue;
        for (const Key& key : entryKeys(h, tag)) {
            IndexItem item = {instance, key.tagIndex, 0, 0};
            dbiAddItem(dbi, nullptr, key.bytes.data(), key.bytes.size(), &item);
        }
    }
    return instance;
}

inline uint32_t addPackage(Database* db, const Package& p)
{
    Header* h = makeHeader(p);
    uint32_t instance = addHeader(db, h);
    hdrFree(h);
    return instance;
}

// Failures injected into one open index: its backend table is replaced by
// a copy whose record operations count their calls and can fail.
struct Faults {
    int getRc = 0;      // returned by every get while nonzero
    int putRc = 0;      // returned by every put while nonzero
    int swapped = -1;   // the byte-order answer when not -1
    int gets = 0, puts = 0, dels = 0;
    size_t lastPutLength = 0;
};

inline Faults& faults()
{
    static Faults f;
    return f;
}

inline const DbBackend*& realBackend()
{
    static const DbBackend* real = nullptr;
    return real;
}

inline void injectFaults(DbIndex* dbi)
{
    static DbBackend fake;
    realBackend() = dbi->backend;
    fake = *dbi->backend;
    fake.cget = [](DbIndex* d, DbCursor c, void** k, size_t* kl, void** v, size_t* vl, unsigned f) {
        faults().gets++;
        return faults().getRc ? faults().getRc : realBackend()->cget(d, c, k, kl, v, vl, f);
    };
    fake.cput = [](DbIndex* d, DbCursor c, const void* k, size_t kl, const void* v, size_t vl, unsigned f) {
        faults().puts++;
        faults().lastPutLength = vl;
        return faults().putRc ? faults().putRc : realBackend()->cput(d, c, k, kl, v, vl, f);
    };
    fake.cdel = [](DbIndex* d, DbCursor c, const void* k, size_t kl, unsigned f) {
        faults().dels++;
        return realBackend()->cdel(d, c, k, kl, f);
    };
    fake.byteswapped = [](DbIndex* d) {
        return faults().swapped >= 0 ? faults().swapped : realBackend()->byteswapped(d);
    };
    faults() = Faults();
    dbi->backend = &fake;
}

}  // namespace pkgdb

#endif
