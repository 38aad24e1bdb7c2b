// The transaction set and its available lists: adding packages to install,
// to offer and to erase, and the provides and directory indexes of a list.
#include "depends.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "hdrarrays.h"
#include "hdrutil.h"
#include "i18n.h"
#include "matchiter.h"
#include "vercmp.h"
#include "vokio_internal.h"
#include "vokutil.h"

namespace {

// With this step the order and removed arrays start with 5 slots and go to 10, then 20, as
// reserveOne doubles them.
constexpr int32_t kGrowBy = 5;

// Makes room for one more element. The step is growBy or the current
// capacity, whichever is larger, so n additions cost O(n) copying; the new
// elements are zeroed.
template <typename T>
void reserveOne(T*& array, int32_t& capacity, int32_t used, int32_t growBy)
{
    // Growth moves the elements as raw bytes and zero-fills the new ones, which is valid only for
    // trivially copyable types.
    static_assert(std::is_trivially_copyable_v<T>);
    if (used < capacity)
        return;
    int32_t step = std::max(growBy, capacity);
    // Tested by subtraction, because capacity + step could itself overflow int32_t.
    if (capacity > INT32_MAX - step)
        vokAllocFailed(SIZE_MAX);
    size_t bytes = sizeof(T) * static_cast<size_t>(capacity + step);
    array = static_cast<T*>(vokRealloc(array, bytes));
    // The memory a reallocation adds has no defined content, so just the new tail is cleared; the
    // elements before it keep their values.
    memset(static_cast<void*>(array + capacity), 0, sizeof(T) * static_cast<size_t>(step));
    capacity += step;
}

// The multilib mask of a header, 0 when it has none. The normal hand-out:
// an entry of another type comes as hdrFreeData expects it (the
// minimum-memory form hands binary data out as the header's own bytes).
uint32_t multilibMask(Header* h)
{
    int32_t type = VOK_NULL_TYPE, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(h, VOKTAG_MULTILIBS, &type, &data, &count))
        return 0;
    if (type != VOK_INT32_TYPE || count < 1) {
        hdrFreeData(data, type);
        return 0;
    }
    return *static_cast<const uint32_t*>(data);
}

// Deep copy, so the caller may release its own list afterwards. An entry with one NULL member is
// still copied; the list ends where both are NULL. The extra zeroed element from vokCalloc serves
// as that end mark.
Relocation* copyRelocations(const Relocation* relocations)
{
    size_t n = 0;
    while (relocations[n].oldPath || relocations[n].newPath)
        n++;
    auto* copy = static_cast<Relocation*>(vokCalloc(n + 1, sizeof(Relocation)));
    for (size_t i = 0; i < n; i++) {
        copy[i].oldPath = relocations[i].oldPath ? vokStrdup(relocations[i].oldPath) : nullptr;
        copy[i].newPath = relocations[i].newPath ? vokStrdup(relocations[i].newPath) : nullptr;
    }
    return copy;
}

// Must use the same end test as copyRelocations: stopping at the first NULL oldPath would leak the
// pairs behind it.
void freeRelocations(Relocation* relocations)
{
    if (relocations == nullptr)
        return;
    for (Relocation* r = relocations; r->oldPath || r->newPath; r++) {
        free(const_cast<char*>(r->oldPath));
        free(const_cast<char*>(r->newPath));
    }
    free(relocations);
}

// Files the package adds to the list's directories: every directory of the
// package gets its entry, every file one file entry in its directory.
void addFiles(AvailableList* list, AvailablePackage* p, int32_t packageIndex)
{
    std::vector<HdrArray> table = hdrFileListTable({{VOKTAG_FILEFLAGS, VOK_INT32_TYPE}});
    if (hdrGetArrays(p->h, _("file list"), table) != HDR_ARRAYS_OK)
        return;
    const auto* dirNames = static_cast<const char* const*>(table[HDR_FILE_DIRNAMES].data);
    const auto* dirIndexes = static_cast<const int32_t*>(table[HDR_FILE_DIRINDEXES].data);
    const auto* fileFlags = static_cast<const int32_t*>(table[HDR_FILE_PERFILE].data);
    p->baseNames = static_cast<const char**>(const_cast<void*>(table[HDR_FILE_BASENAMES].data));
    p->fileCount = table[HDR_FILE_BASENAMES].count;
    // Taking the base names out of the table keeps hdrFreeArrays below from releasing an array
    // that alFree frees later.
    table[HDR_FILE_BASENAMES].data = nullptr;  // the record's now

    // Maps a directory number of the package to its entry in the list. The pointers stay good
    // while further directories are inserted, since std::map never moves its elements.
    std::vector<DirIndexEntry*> dirOf(static_cast<size_t>(table[HDR_FILE_DIRNAMES].count));
    for (size_t d = 0; d < dirOf.size(); d++) {
        std::string_view name = dirNames[d];
        // DirNameOrder is transparent, so the lookup works on the string_view and a std::string is
        // built only for a new directory.
        auto it = list->dirs.find(name);
        if (it == list->dirs.end())
            it = list->dirs.emplace(std::string(name), DirIndexEntry{}).first;
        dirOf[d] = &it->second;
    }
    // With dirNames {"/usr/", "/etc/"} and dirIndexes {0, 1, 0}, files 0 and 2 go to "/usr/" and
    // file 1 to "/etc/". Entries are appended without touching sortedCount, so they join the
    // unsorted tail. They hold the package's index rather than its address, because the packages
    // array may move when it grows.
    for (int32_t i = 0; i < p->fileCount; i++)
        dirOf[static_cast<size_t>(dirIndexes[i])]->files.push_back(
            {packageIndex, fileFlags ? fileFlags[i] : 0, p->baseNames[i]});
    hdrFreeArrays(table);
}

// Comparing lengths first settles most pairs without reading the text, and puts "zz" before "abc".
// A lookup by binary search has to use this same order.
bool byProvideName(const ProvidesIndexEntry& a, const ProvidesIndexEntry& b)
{
    if (a.nameLength != b.nameLength)
        return a.nameLength < b.nameLength;
    return strcmp(a.name, b.name) < 0;
}

// Queues the erasure of instance unless it is queued already. removed stays
// ascending: the instance goes in at its place, at the end when largest.
void addErase(TransactionSet* ts, uint32_t instance, int32_t causedBy)
{
    uint32_t* end = ts->removed + ts->removedCount;
    uint32_t* at = std::lower_bound(ts->removed, end, instance);
    if (at != end && *at == instance)
        return;
    // Kept as an offset because reserveOne may move the array, after which the pointer at would
    // dangle.
    size_t pos = static_cast<size_t>(at - ts->removed);
    reserveOne(ts->removed, ts->removedCapacity, ts->removedCount, ts->growBy);
    // Opens a gap at pos. Adding 20 to {10, 30} gives pos 1, moves one element and leaves {10, 20,
    // 30}.
    memmove(ts->removed + pos + 1, ts->removed + pos,
            sizeof(uint32_t) * (static_cast<size_t>(ts->removedCount) - pos));
    ts->removed[pos] = instance;
    ts->removedCount++;

    // The order array records steps as they are queued, unlike removed, which is sorted by
    // instance. The early return above keeps the two in step: an instance queued twice gets one
    // step, with the cause given first.
    reserveOne(ts->order, ts->orderCapacity, ts->orderCount, ts->growBy);
    ts->order[ts->orderCount++] = {TR_REMOVED, static_cast<int32_t>(instance), causedBy};
}

// An upgrade replaces every installed package of the same name that is not
// the same epoch, version and release; an equal one of another multilib
// mask makes the new package its companion.
void eraseReplaced(TransactionSet* ts, Header* h, int32_t packageIndex)
{
    const char* name = ts->added.packages[packageIndex].name;
    if (*name == '\0')
        return;
    MatchIterator* mi = vokdbIteratorNew(ts->db, VOKTAG_NAME, name, 0);
    if (mi == nullptr)
        return;
    // Erasures are only queued here, so the database is not changed while the iterator walks it.
    // The iterator's offset is the instance of the header it just returned.
    while (Header* old = vokdbIteratorNext(mi)) {
        if (hdrCompareEVR(old, h) != 0) {
            addErase(ts, vokdbIteratorOffset(mi), packageIndex);
            continue;
        }
        uint32_t mask = multilibMask(h), oldMask = multilibMask(old);
        // Masks 1 and 2 share no bit, so the new package becomes a companion with multiLib 1;
        // masks 3 and 1 overlap and leave it an ordinary package.
        if (mask && oldMask && (mask & oldMask) == 0)
            ts->added.packages[packageIndex].multiLib = mask;
    }
    vokdbIteratorFree(mi);
}

// Looks up each obsoleted name among the installed packages and queues the matches for erasure,
// with packageIndex as their cause.
void eraseObsoleted(TransactionSet* ts, Header* h, int32_t packageIndex)
{
    HdrDependencies obsoletes;
    if (hdrGetDependencies(h, VOKTAG_OBSOLETENAME, &obsoletes) != HDR_ARRAYS_OK)
        return;
    for (int32_t i = 0; i < obsoletes.count; i++) {
        const char* obsoleted = obsoletes.names[i];
        // A package never obsoletes its own installed copies.
        if (*obsoleted == '\0' || strcmp(obsoleted, ts->added.packages[packageIndex].name) == 0)
            continue;
        MatchIterator* mi = vokdbIteratorNew(ts->db, VOKTAG_NAME, obsoleted, 0);
        if (mi == nullptr)
            continue;
        // Leaves out instances already queued, by eraseReplaced, by an earlier obsoleted name or
        // by the caller. The list is passed anew for each name because it grows during this loop.
        if (ts->removedCount > 0)
            vokdbIteratorPrune(mi, ts->removed, ts->removedCount, 1);
        while (Header* old = vokdbIteratorNext(mi)) {
            // Without a versions array every installed version of the name is obsoleted. Missing
            // flags count as 0, an unversioned dependency.
            if (obsoletes.versions == nullptr ||
                hdrMatchesDependency(old, obsoleted, obsoletes.versions[i], obsoletes.flags ? obsoletes.flags[i] : 0))
                addErase(ts, vokdbIteratorOffset(mi), packageIndex);
        }
        vokdbIteratorFree(mi);
    }
    hdrFreeDependencies(&obsoletes);
}

}  // namespace

// Reads growBy, so the caller must set it first. With a growBy of 0 the list has no array, and
// voktransAddInstall then queues nothing.
void alInit(AvailableList* list)
{
    list->capacity = list->growBy;
    list->count = 0;
    list->packages = list->capacity > 0
                         ? static_cast<AvailablePackage*>(vokCalloc(static_cast<size_t>(list->capacity),
                                                                    sizeof(AvailablePackage)))
                         : nullptr;
    list->providesIndex.clear();
    list->dirs.clear();
}

// Fills the record from the header: names, multilib mask, dependencies and files. The new record's
// index is the old count, and it is what the directory entries and transaction steps refer to.
AvailablePackage* alAddPackage(AvailableList* list, Header* h, const void* key, FD_t fd,
                               const Relocation* relocations)
{
    reserveOne(list->packages, list->capacity, list->count, list->growBy);
    const int32_t packageIndex = list->count++;
    AvailablePackage* p = &list->packages[packageIndex];
    *p = AvailablePackage{};
    // The reference keeps the header alive for as long as the record points at its texts and
    // integer arrays.
    p->h = hdrLink(h);
    hdrGetNVR(h, &p->name, &p->version, &p->release);
    // Empty strings stand in for missing values so that the strcmp calls on names need no NULL
    // test.
    p->name = p->name ? p->name : "";
    p->version = p->version ? p->version : "";
    p->release = p->release ? p->release : "";

    if (uint32_t mask = multilibMask(h)) {
        // Only the later of two packages is marked: same name and equal epoch, version and
        // release, but masks without a common bit. The earlier one keeps all its provides in the
        // index.
        for (int32_t i = 0; i < packageIndex; i++) {
            AvailablePackage* earlier = &list->packages[i];
            if (strcmp(earlier->name, p->name) != 0)
                continue;
            uint32_t earlierMask = multilibMask(earlier->h);
            if (earlierMask && (earlierMask & mask) == 0 && hdrCompareEVR(earlier->h, h) == 0)
                p->multiLib = mask;
        }
    }

    p->epoch = hdrGetEpoch(h);
    HdrDependencies deps;
    // The arrays are handed over to the record, so deps is not freed here; alFree does that. If
    // the read fails, the fields keep the NULL and 0 set by the reset above.
    if (hdrGetDependencies(h, VOKTAG_PROVIDENAME, &deps) == HDR_ARRAYS_OK) {
        p->provideNames = deps.names;
        p->provideVersions = deps.versions;
        p->provideFlags = deps.flags;
        p->provideCount = deps.count;
    }
    if (hdrGetDependencies(h, VOKTAG_REQUIRENAME, &deps) == HDR_ARRAYS_OK) {
        p->requireNames = deps.names;
        p->requireVersions = deps.versions;
        p->requireFlags = deps.flags;
        p->requireCount = deps.count;
    }
    addFiles(list, p, packageIndex);

    p->key = key;
    if (fd)
        p->fd = fdLink(fd, "alAddPackage", __FILE__, __LINE__);
    if (relocations)
        p->relocations = copyRelocations(relocations);

    // The index entries hold pointers into packages, which reserveOne may have moved, and they
    // lack the new provides. The next alIndexBuild collects them all again.
    alIndexFree(list);
    return p;
}

void alIndexBuild(AvailableList* list)
{
    // An empty index means not built, so a repeated call returns at once, except for a list
    // without provides, which is counted again each time.
    if (!list->providesIndex.empty() || list->packages == nullptr)
        return;
    size_t total = 0;
    for (int32_t i = 0; i < list->count; i++)
        total += static_cast<size_t>(list->packages[i].provideCount);
    if (total == 0)
        return;
    // total is an upper bound, since provides of multilib companions may be skipped below.
    list->providesIndex.reserve(total);
    for (int32_t i = 0; i < list->count; i++) {
        AvailablePackage* p = &list->packages[i];
        for (int32_t j = 0; j < p->provideCount; j++) {
            // A multilib companion adds only its multilib provides.
            if (p->multiLib && !(p->provideFlags && (p->provideFlags[j] & SENSE_MULTILIB)))
                continue;
            const char* name = p->provideNames[j];
            list->providesIndex.push_back({p, name, static_cast<int32_t>(strlen(name)), j, 1});
        }
    }
    // The sort has to be stable: entries were pushed in package order, and equal names must stay
    // in the order added.
    std::stable_sort(list->providesIndex.begin(), list->providesIndex.end(), byProvideName);
}

void alIndexFree(AvailableList* list)
{
    list->providesIndex.clear();
    // clear alone keeps the vector's storage; this asks for it to be given back.
    list->providesIndex.shrink_to_fit();
}

void alFree(AvailableList* list)
{
    for (int32_t i = 0; i < list->count; i++) {
        AvailablePackage* p = &list->packages[i];
        // Unlinks the head before freeing it, so next is read while the relation still exists.
        while (TsortRelation* r = p->relations) {
            p->relations = r->next;
            free(r);
        }
        // Only the pointer arrays are released here. The flags and the epoch lie in the header and
        // go with its reference, dropped after these calls.
        hdrFreeData(p->provideNames, VOK_STRING_ARRAY_TYPE);
        hdrFreeData(p->provideVersions, VOK_STRING_ARRAY_TYPE);
        hdrFreeData(p->requireNames, VOK_STRING_ARRAY_TYPE);
        hdrFreeData(p->requireVersions, VOK_STRING_ARRAY_TYPE);
        hdrFreeData(p->baseNames, VOK_STRING_ARRAY_TYPE);
        hdrFree(p->h);
        freeRelocations(p->relocations);
        if (p->fd)
            fdFree(p->fd, "alAddPackage (alFree)", __FILE__, __LINE__);
    }
    free(list->packages);
    list->packages = nullptr;
    list->count = 0;
    list->capacity = 0;
    alIndexFree(list);
    // The file entries still point to base names of the headers released above, so they must not
    // outlive the records.
    list->dirs.clear();
}

// The set starts with empty arrays of growBy slots. growBy is given to each list before alInit,
// which takes its first capacity from it.
TransactionSet* voktransNew(Database* db, const char* root)
{
    auto* ts = new TransactionSet{};
    ts->db = db;
    ts->growBy = kGrowBy;
    ts->removedCapacity = ts->growBy;
    ts->removed = static_cast<uint32_t*>(vokCalloc(static_cast<size_t>(ts->removedCapacity), sizeof(uint32_t)));
    ts->added.growBy = ts->growBy;
    alInit(&ts->added);
    ts->available.growBy = ts->growBy;
    alInit(&ts->available);
    ts->orderCapacity = ts->growBy;
    ts->order = static_cast<TransactionElement*>(
        vokCalloc(static_cast<size_t>(ts->orderCapacity), sizeof(TransactionElement)));
    // "/mnt" becomes "/mnt/", "/mnt/" stays as it is, and NULL or "" becomes "/".
    std::string r = root ? root : "";
    if (r.empty() || r.back() != '/')
        r += '/';
    ts->root = vokStrdup(r.c_str());
    return ts;
}

int voktransAddInstall(TransactionSet* ts, Header* h, FD_t fd, const void* key, int upgrade,
                       const Relocation* relocations)
{
    reserveOne(ts->order, ts->orderCapacity, ts->orderCount, ts->growBy);
    ts->order[ts->orderCount].type = TR_ADDED;
    if (ts->added.packages == nullptr)
        return 0;
    alAddPackage(&ts->added, h, key, fd, relocations);
    const int32_t packageIndex = ts->added.count - 1;
    // The install step is appended before the erasures it causes, which addErase puts behind it.
    // orderCount grows only here, so the early return above leaves the order unchanged.
    ts->order[ts->orderCount++] = {TR_ADDED, packageIndex, -1};

    // A source package never replaces anything.
    if (!upgrade || ts->db == nullptr || hdrHasEntry(h, VOKTAG_ISSOURCE))
        return 0;
    // Both calls take the package by index and need its record in the added list already, since
    // they read its name from there.
    eraseReplaced(ts, h, packageIndex);
    eraseObsoleted(ts, h, packageIndex);
    return 0;
}

// An offered package gets no step in the order and causes no erasures; it has neither an open file
// nor relocations.
void voktransAddAvailable(TransactionSet* ts, Header* h, const void* key)
{
    alAddPackage(&ts->available, h, key, nullptr, nullptr);
}

void voktransAddErase(TransactionSet* ts, uint32_t instance)
{
    // The cause -1 marks an erasure asked for directly, not one made by an added package.
    addErase(ts, instance, -1);
}

// The result is NULL so that a caller can clear its pointer in the same statement. The database is
// borrowed and stays open. The arrays come from the C allocator and need free, while the set
// itself was made with new.
TransactionSet* voktransFree(TransactionSet* ts)
{
    if (ts == nullptr)
        return nullptr;
    alFree(&ts->added);
    alFree(&ts->available);
    free(ts->removed);
    free(ts->order);
    free(ts->root);
    free(ts->cwd);
    if (ts->scriptOutput)
        fdFree(ts->scriptOutput, "voktransSetScriptFd (voktransFree", __FILE__, __LINE__);
    delete ts;
    return nullptr;
}
