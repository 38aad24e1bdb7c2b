// The dependency check of a transaction: the requirements and conflicts of
// the packages it installs, the conflicts installed packages hold against
// them, and the requirements of installed packages that its erasures would
// break; with the database's own answers kept in its Depends index.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "depends.h"
#include "hdrarrays.h"
#include "hdrutil.h"
#include "i18n.h"
#include "libprovides.h"
#include "matchiter.h"
#include "vokdb.h"
#include "voklog.h"
#include "vokutil.h"

int dependsCacheEnabled = 1;

namespace {

enum { SATISFIED = 0, UNSATISFIED = 1, FAILED = 2 };

// The package whose conflict is checked: its own provides and files never
// count against it.
struct Self {
    const AvailablePackage* added = nullptr;  // as a package being added
    uint32_t instance = 0;                    // as an installed package; 0 when it is not one
    // A lookup of the name could find the package itself, so the answer is
    // its own: the cache, which holds answers for everyone, is not used.
    bool candidate = false;
};

bool debugging()
{
    return logEnabled(LOGPRI_DEBUG);
}

// The cached answer for keyText, 0 or 1; -1 when there is none. A Depends
// index that does not open turns the cache off.
int cacheRead(Database* db, const char* keyText)
{
    DbIndex* dbi = dbiOpenIndex(db, DBI_DEPENDS, 0);
    if (dbi == nullptr) {
        dependsCacheEnabled = 0;
        return -1;
    }
    DbCursor cursor = nullptr;
    dbiOpenCursor(dbi, &cursor, 0);
    void* key = const_cast<char*>(keyText);
    size_t keylen = strlen(keyText);
    void* data = nullptr;
    size_t datalen = 0;
    int value = -1;
    if (dbiGetKey(dbi, cursor, &key, &keylen, &data, &datalen, 0) == 0 && data != nullptr && datalen == 4) {
        int32_t stored = 0;
        memcpy(&stored, data, sizeof stored);
        // Anything else than the two answers is damage, not an answer.
        if (stored == SATISFIED || stored == UNSATISFIED)
            value = stored;
    }
    dbiCloseCursor(dbi, cursor, 0);
    return value;
}

void cacheWrite(Database* db, const char* keyText, int32_t value)
{
    DbIndex* dbi = dbiOpenIndex(db, DBI_DEPENDS, 0);
    if (dbi == nullptr) {
        dependsCacheEnabled = 0;
        return;
    }
    DbCursor cursor = nullptr;
    dbiOpenCursor(dbi, &cursor, DBI_WRITECURSOR);
    if (dbiPutKey(dbi, cursor, keyText, strlen(keyText), &value, sizeof value, 0) != 0)
        dependsCacheEnabled = 0;
    dbiCloseCursor(dbi, cursor, DBI_WRITECURSOR);
}

// The installed packages (not those being erased) that the index of tag
// lists under key: false when a listed index does not open (no answer);
// *mi is NULL when nothing is there to find.
bool installedUnder(TransactionSet* ts, int tag, const char* key, MatchIterator** mi)
{
    *mi = nullptr;
    // An index that is not listed has nothing to find.
    if (dbiSlotOfTag(tag) >= 0 && dbiOpenIndex(ts->db, tag, 0) == nullptr)
        return false;
    *mi = vokdbIteratorNew(ts->db, tag, key, 0);
    if (*mi && ts->removedCount > 0)
        vokdbIteratorPrune(*mi, ts->removed, ts->removedCount, 1);
    return true;
}

// Hands every header of mi to visit until one returns true: 1 when one
// did, 0 when none did, -1 when the walk failed. Frees mi.
template <typename Visit>
int walk(MatchIterator* mi, Visit visit)
{
    int rc = 0;
    while (Header* h = vokdbIteratorNext(mi)) {
        if (visit(h)) {
            rc = 1;
            break;
        }
    }
    if (rc == 0 && vokdbIteratorError(mi) != 0)
        rc = -1;
    vokdbIteratorFree(mi);
    return rc;
}

// Whether an installed header found under key in the index of tag (not one
// being erased, not self) passes test: SATISFIED when one does, UNSATISFIED
// when none does, FAILED when the index does not open or the walk fails.
template <typename Test>
int findInstalled(TransactionSet* ts, int tag, const char* key, uint32_t selfInstance, Test test)
{
    MatchIterator* mi = nullptr;
    if (!installedUnder(ts, tag, key, &mi))
        return FAILED;
    if (mi == nullptr)
        return UNSATISFIED;
    int rc = walk(mi, [&](Header* h) {
        return (selfInstance == 0 || vokdbIteratorOffset(mi) != selfInstance) && test(h);
    });
    return rc > 0 ? SATISFIED : rc == 0 ? UNSATISFIED : FAILED;
}

// The installed packages' answer: files, then provides, then the packages
// of that name.
int installedAnswer(TransactionSet* ts, const char* keyType, const char* body, const char* name, const char* version,
                    int32_t flags, uint32_t selfInstance)
{
    auto provides = [&](Header* h) { return hdrProvidesMatch(h, name, version, flags) != 0; };
    if (*name == '/') {
        int rc = findInstalled(ts, VOKTAG_BASENAMES, name, selfInstance, [](Header*) { return true; });
        if (rc == SATISFIED && debugging())
            logMessage(LOGPRI_DEBUG, _("%s: %-45s YES (db files)\n"), keyType, body);
        if (rc != UNSATISFIED)
            return rc;
    }
    int rc = findInstalled(ts, VOKTAG_PROVIDENAME, name, selfInstance, provides);
    if (rc == SATISFIED && debugging())
        logMessage(LOGPRI_DEBUG, _("%s: %-45s YES (db provides)\n"), keyType, body);
    if (rc != UNSATISFIED)
        return rc;
    rc = findInstalled(ts, VOKTAG_NAME, name, selfInstance, provides);
    if (rc == SATISFIED && debugging())
        logMessage(LOGPRI_DEBUG, _("%s: %-45s YES (db package)\n"), keyType, body);
    return rc;
}

AvailablePackage** suggestionsFor(TransactionSet* ts, const char* name, const char* version, int32_t flags)
{
    return alFindProviders(&ts->available, nullptr, nullptr, name, version, flags);
}

int unsatisfied(TransactionSet* ts, const char* keyType, const char* keyText, const char* name, const char* version,
                int32_t flags, AvailablePackage*** suggestions, const Self& self)
{
    if (suggestions)
        *suggestions = nullptr;
    const char* body = dependencyKeyBody(keyText);

    if (strncmp(name, "voklib(", 7) == 0) {
        if (vokCheckLibProvide(name, version, flags)) {
            if (debugging())
                logMessage(LOGPRI_DEBUG, _("%s: %-45s YES (voklib provides)\n"), keyType, body);
            return SATISFIED;
        }
        if (debugging())
            logMessage(LOGPRI_DEBUG, _("%s: %-45s NO\n"), keyType, body);
        return UNSATISFIED;
    }

    // A package being added counts before anything the cache remembers.
    if (AvailablePackage** found = alFindProvidersExcept(&ts->added, keyType, name, version, flags, self.added)) {
        free(found);
        return SATISFIED;
    }

    Database* db = ts->db;
    // The cache holds the installed set's answers as the set is: it is left
    // alone while the transaction erases (the lookups then pass the erased
    // packages over) and where the package asking could answer itself.
    const bool cached = db != nullptr && ts->removedCount == 0 && !self.candidate;
    if (cached && dependsCacheEnabled) {
        int value = cacheRead(db, keyText);
        if (value >= 0) {
            if (debugging())
                logMessage(LOGPRI_DEBUG, _("%s: %-45s %-s (cached)\n"), keyType, keyText,
                           value ? _("NO ") : _("YES"));
            if (value == UNSATISFIED && suggestions)
                *suggestions = suggestionsFor(ts, name, version, flags);
            return value;
        }
    }

    if (db) {
        int rc = installedAnswer(ts, keyType, body, name, version, flags, self.instance);
        if (rc == FAILED)
            return FAILED;
        if (rc == SATISFIED) {
            if (cached && dependsCacheEnabled)
                cacheWrite(db, keyText, SATISFIED);
            return SATISFIED;
        }
    }

    if (suggestions)
        *suggestions = suggestionsFor(ts, name, version, flags);
    if (debugging())
        logMessage(LOGPRI_DEBUG, _("%s: %-45s NO\n"), keyType, body);
    if (cached && dependsCacheEnabled)
        cacheWrite(db, keyText, UNSATISFIED);
    return UNSATISFIED;
}

char* copyText(const char* text)
{
    return vokStrdup(text ? text : "");
}

void addProblem(ProblemSet* set, Header* h, const char* needsName, const char* needsVersion, int32_t needsFlags,
                AvailablePackage** suggestions, int32_t sense)
{
    if (set->count == set->capacity) {
        // Past the first five the array doubles: a long list of problems
        // costs linear copying.
        int32_t capacity = set->capacity + std::max<int32_t>(5, set->capacity);
        set->problems = static_cast<DependencyProblem*>(
            vokRealloc(set->problems, sizeof(DependencyProblem) * static_cast<size_t>(capacity)));
        set->capacity = capacity;
    }
    const char *name = nullptr, *version = nullptr, *release = nullptr;
    hdrGetNVR(h, &name, &version, &release);
    DependencyProblem& p = set->problems[set->count++];
    p.byName = copyText(name);
    p.byVersion = copyText(version);
    p.byRelease = copyText(release);
    p.byHeader = hdrLink(h);
    p.needsName = copyText(needsName);
    p.needsVersion = copyText(needsVersion);
    p.needsFlags = needsFlags;
    p.suggestedKeys = nullptr;
    if (suggestions) {
        size_t n = 0;
        while (suggestions[n])
            n++;
        p.suggestedKeys = static_cast<const void**>(vokMalloc(sizeof(void*) * (n + 1)));
        for (size_t i = 0; i < n; i++)
            p.suggestedKeys[i] = suggestions[i]->key;
        p.suggestedKeys[n] = nullptr;
    }
    p.sense = sense;
}

// One dependency of a triple, with its absent arrays read as "" and 0.
struct Dependency {
    const char* name;
    const char* version;
    int32_t flags;
};

Dependency dependencyAt(const HdrDependencies& deps, int32_t i)
{
    return {deps.names[i], deps.versions ? deps.versions[i] : "", deps.flags ? deps.flags[i] : 0};
}

bool wanted(const Dependency& d, const char* onlyName, int multilibOnly)
{
    if (onlyName && strcmp(onlyName, d.name) != 0)
        return false;
    return !multilibOnly || (d.flags & SENSE_MULTILIB);
}

bool provides(const HdrDependencies& deps, const char* name)
{
    for (int32_t i = 0; i < deps.count; i++)
        if (strcmp(deps.names[i], name) == 0)
            return true;
    return false;
}

int checkRequires(TransactionSet* ts, ProblemSet* set, Header* h, const char* onlyName, int multilibOnly)
{
    HdrDependencies requirements;
    if (hdrGetDependencies(h, VOKTAG_REQUIRENAME, &requirements) != HDR_ARRAYS_OK)
        return 0;
    int rc = 0;
    for (int32_t i = 0; i < requirements.count && rc == 0; i++) {
        Dependency d = dependencyAt(requirements, i);
        if (!wanted(d, onlyName, multilibOnly))
            continue;
        char* keyText = dependencyText("R", d.name, d.version, d.flags);
        AvailablePackage** suggestions = nullptr;
        int result = unsatisfied(ts, " Requires", keyText, d.name, d.version, d.flags, &suggestions, Self{});
        if (result == UNSATISFIED) {
            if (debugging()) {
                const char *n = nullptr, *v = nullptr, *r = nullptr;
                hdrGetNVR(h, &n, &v, &r);
                logMessage(LOGPRI_DEBUG, _("package %s-%s-%s require not satisfied: %s\n"), n ? n : "",
                           v ? v : "", r ? r : "", dependencyKeyBody(keyText));
            }
            addProblem(set, h, d.name, d.version, d.flags, suggestions, DEP_SENSE_REQUIRES);
        } else if (result != SATISFIED) {
            rc = 1;
        }
        free(suggestions);
        free(keyText);
    }
    hdrFreeDependencies(&requirements);
    return rc;
}

int checkConflicts(TransactionSet* ts, ProblemSet* set, Header* h, const char* onlyName, int multilibOnly,
                   const Self& self)
{
    HdrDependencies conflicts;
    if (hdrGetDependencies(h, VOKTAG_CONFLICTNAME, &conflicts) != HDR_ARRAYS_OK)
        return 0;
    const char* ownName = nullptr;
    hdrGetNVR(h, &ownName, nullptr, nullptr);
    HdrDependencies ownProvides;
    hdrGetDependencies(h, VOKTAG_PROVIDENAME, &ownProvides);
    int rc = 0;
    for (int32_t i = 0; i < conflicts.count && rc == 0; i++) {
        Dependency d = dependencyAt(conflicts, i);
        if (!wanted(d, onlyName, multilibOnly))
            continue;
        Self conflicting = self;
        conflicting.candidate = *d.name == '/' || (ownName && strcmp(ownName, d.name) == 0) ||
                                provides(ownProvides, d.name);
        char* keyText = dependencyText("C", d.name, d.version, d.flags);
        int result = unsatisfied(ts, "Conflicts", keyText, d.name, d.version, d.flags, nullptr, conflicting);
        if (result == SATISFIED) {
            if (debugging())
                logMessage(LOGPRI_DEBUG, _("package %s conflicts: %s\n"), ownName ? ownName : "",
                           dependencyKeyBody(keyText));
            addProblem(set, h, d.name, d.version, d.flags, nullptr, DEP_SENSE_CONFLICTS);
        } else if (result != UNSATISFIED) {
            rc = 1;
        }
        free(keyText);
    }
    hdrFreeDependencies(&ownProvides);
    hdrFreeDependencies(&conflicts);
    return rc;
}

int checkPackage(TransactionSet* ts, ProblemSet* set, Header* h, const char* onlyName, int multilibOnly,
                 const Self& self)
{
    if (checkRequires(ts, set, h, onlyName, multilibOnly))
        return 1;
    return checkConflicts(ts, set, h, onlyName, multilibOnly, self);
}

// Checks, limited to the dependencies named key, every installed package
// (not being erased) that the index of tag lists under key. 0, or 1 when a
// check could not be made, the index did not open or the walk failed.
int checkInstalledSet(TransactionSet* ts, ProblemSet* set, int tag, const char* key)
{
    if (ts->db == nullptr)
        return 0;
    MatchIterator* mi = nullptr;
    if (!installedUnder(ts, tag, key, &mi))
        return 1;
    if (mi == nullptr)
        return 0;
    return walk(mi, [&](Header* h) {
               Self self;
               self.instance = vokdbIteratorOffset(mi);
               return checkPackage(ts, set, h, key, 0, self) != 0;
           }) != 0;
}

int checkRequirers(TransactionSet* ts, ProblemSet* set, const char* name)
{
    return checkInstalledSet(ts, set, VOKTAG_REQUIRENAME, name);
}

int checkConflicters(TransactionSet* ts, ProblemSet* set, const char* name)
{
    return checkInstalledSet(ts, set, VOKTAG_CONFLICTNAME, name);
}

int checkAdded(TransactionSet* ts, ProblemSet* set)
{
    for (int32_t i = 0; i < ts->added.count; i++) {
        const AvailablePackage* p = &ts->added.packages[i];
        if (debugging())
            logMessage(LOGPRI_DEBUG, "========== +++ %s-%s-%s\n", p->name, p->version, p->release);
        Self self;
        self.added = p;
        if (checkPackage(ts, set, p->h, nullptr, p->multiLib != 0, self))
            return 1;
        if (checkConflicters(ts, set, p->name))
            return 1;
        for (int32_t j = 0; j < p->provideCount; j++)
            if (checkConflicters(ts, set, p->provideNames[j]))
                return 1;
    }
    return 0;
}

// The installed packages that need what one erased package takes away:
// its name, its provides, its files.
int checkErased(TransactionSet* ts, ProblemSet* set, Header* h)
{
    const char *name = nullptr, *version = nullptr, *release = nullptr;
    hdrGetNVR(h, &name, &version, &release);
    if (debugging())
        logMessage(LOGPRI_DEBUG, "========== --- %s-%s-%s\n", name ? name : "", version ? version : "",
                   release ? release : "");
    if (name && checkRequirers(ts, set, name))
        return 1;
    HdrDependencies provides;
    if (hdrGetDependencies(h, VOKTAG_PROVIDENAME, &provides) == HDR_ARRAYS_OK) {
        int rc = 0;
        for (int32_t i = 0; i < provides.count && rc == 0; i++)
            rc = checkRequirers(ts, set, provides.names[i]);
        hdrFreeDependencies(&provides);
        if (rc)
            return 1;
    }
    std::vector<HdrArray> files = hdrFileListTable();
    if (hdrGetArrays(h, _("file list"), files) != HDR_ARRAYS_OK)
        return 0;
    const auto* baseNames = static_cast<const char* const*>(files[HDR_FILE_BASENAMES].data);
    const auto* dirNames = static_cast<const char* const*>(files[HDR_FILE_DIRNAMES].data);
    const auto* dirIndexes = static_cast<const int32_t*>(files[HDR_FILE_DIRINDEXES].data);
    int rc = 0;
    std::string path;
    for (int32_t i = 0; i < files[HDR_FILE_BASENAMES].count && rc == 0; i++) {
        path.assign(dirNames[dirIndexes[i]]).append(baseNames[i]);
        rc = checkRequirers(ts, set, path.c_str());
    }
    hdrFreeArrays(files);
    return rc;
}

int checkErasures(TransactionSet* ts, ProblemSet* set)
{
    if (ts->removedCount == 0 || ts->db == nullptr)
        return 0;
    MatchIterator* mi = vokdbIteratorNew(ts->db, DBI_PACKAGES, nullptr, 0);
    if (mi == nullptr)
        return 1;
    vokdbIteratorAppend(mi, ts->removed, ts->removedCount);
    return walk(mi, [&](Header* h) { return checkErased(ts, set, h) != 0; }) != 0;
}

}  // namespace

int depUnsatisfied(TransactionSet* ts, const char* keyType, const char* keyText, const char* name,
                   const char* version, int32_t flags, AvailablePackage*** suggestions)
{
    return unsatisfied(ts, keyType, keyText, name, version, flags, suggestions, Self{});
}

int depCheckPackage(TransactionSet* ts, ProblemSet* set, Header* h, const char* onlyName, int multilibOnly)
{
    Self self;
    for (int32_t i = 0; i < ts->added.count && self.added == nullptr; i++)
        if (ts->added.packages[i].h == h)
            self.added = &ts->added.packages[i];
    return checkPackage(ts, set, h, onlyName, multilibOnly, self);
}

int vokdepCheckTransaction(TransactionSet* ts, DependencyProblem** problems, int* count)
{
    *problems = nullptr;
    *count = 0;
    ProblemSet set;
    alIndexBuild(&ts->added);
    alIndexBuild(&ts->available);

    int rc = checkAdded(ts, &set);
    if (rc == 0)
        rc = checkErasures(ts, &set);

    if (rc == 0 && set.count > 0) {
        *problems = set.problems;
        *count = set.count;
    } else {
        vokdepFreeProblems(set.problems, set.count);
    }
    if (dependsCacheEnabled)
        vokdepCloseIndex(ts->db, DBI_DEPENDS);
    return rc;
}

DependencyProblem* vokdepFreeProblems(DependencyProblem* problems, int count)
{
    for (int i = 0; i < count; i++) {
        DependencyProblem& p = problems[i];
        free(p.byName);
        free(p.byVersion);
        free(p.byRelease);
        hdrFree(p.byHeader);
        free(p.needsName);
        free(p.needsVersion);
        free(p.suggestedKeys);
    }
    free(problems);
    return nullptr;
}

int vokdepCloseIndex(Database* db, int tag)
{
    if (db == nullptr)
        return 0;
    int slot = dbiSlotOfTag(tag);
    if (slot < 0 || slot >= db->slotCount || db->slots[slot] == nullptr)
        return 0;
    DbIndex* dbi = db->slots[slot];
    db->slots[slot] = nullptr;
    return dbiCloseIndex(dbi, 0);
}
