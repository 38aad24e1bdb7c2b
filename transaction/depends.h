// The transaction set: what one transaction installs, offers and erases, and
// the order it does so in; its available lists and the matching of
// dependencies against them; with the flag bits, trigger senses and
// progress kinds that every unit of the transaction library shares.
#ifndef VOK_TRANSACTION_DEPENDS_H
#define VOK_TRANSACTION_DEPENDS_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "header.h"
#include "vokio.h"

struct Database;

// Bits of a dependency's flags (VOKTAG_REQUIREFLAGS, VOKTAG_PROVIDEFLAGS,
// VOKTAG_CONFLICTFLAGS, VOKTAG_OBSOLETEFLAGS, VOKTAG_TRIGGERFLAGS).
enum : int32_t {
    SENSE_LESS = 0x2,
    SENSE_GREATER = 0x4,
    SENSE_EQUAL = 0x8,
    SENSE_SENSEMASK = 0xf,  // none set: unversioned
    SENSE_PREREQ = 0x40,    // legacy prerequisite
    SENSE_SCRIPT_PRE = 0x200,
    SENSE_SCRIPT_POST = 0x400,
    SENSE_SCRIPT_PREUN = 0x800,
    SENSE_SCRIPT_POSTUN = 0x1000,
    SENSE_SCRIPT_VERIFY = 0x2000,
    SENSE_FIND_REQUIRES = 0x4000,  // printed "Requires(auto):"
    SENSE_TRIGGER_IN = 0x10000,
    SENSE_TRIGGER_UN = 0x20000,
    SENSE_TRIGGER_POSTUN = 0x40000,
    SENSE_MULTILIB = 0x80000,
};

// Bits of a transaction set's flags.
enum : uint32_t {
    TRANS_TEST = 0x1,
    TRANS_DB_ONLY = 0x8,
    TRANS_MULTILIB = 0x100,
    TRANS_COMMIT_PACKAGE = 0x800,
    TRANS_NO_PRE = 0x20000,
    TRANS_NO_POST = 0x40000,
    TRANS_NO_TRIGGER_IN = 0x80000,
    TRANS_NO_TRIGGER_UN = 0x100000,
    TRANS_NO_PREUN = 0x200000,
    TRANS_NO_POSTUN = 0x400000,
    TRANS_NO_TRIGGER_POSTUN = 0x800000,
    TRANS_APPLY_ONLY = 0x2000000,
};

// Kinds of progress the state machines report through a set's notify
// function.
enum {
    NOTIFY_UNPACK_PROGRESS = 0,
    NOTIFY_UNPACK_START = 1,
    NOTIFY_ERASE_START = 8,
    NOTIFY_ERASE_STOP = 9,
};

// The file flags (VOKTAG_FILEFLAGS) with which a file of a multilib
// companion still counts as its package's.
enum : int32_t { FILE_MULTILIB_FLAGS = 0xe00 };

struct AvailablePackage;

// One ordering relation q-before-p, kept in q's relations, newest first.
struct TsortRelation {
    AvailablePackage* successor;  // p
    TsortRelation* next;          // the next relation of q
    int32_t requireIndex;         // p's requirement that made the relation
};

// A path prefix of a package that moves on installation; a list of them
// ends with a pair whose two members are NULL. Either member alone may be
// NULL.
struct Relocation {
    const char* oldPath;
    const char* newPath;
};

// One package of an available list. The texts and integer arrays point into
// the header (its own reference keeps them valid); the pointer arrays of the
// text arrays belong to the record. Damaged parallel arrays count as absent.
struct AvailablePackage {
    Header* h;  // one reference
    const char *name, *version, *release;  // "" for a missing version or release
    const char** provideNames;     // NULL when absent
    const char** provideVersions;  // NULL when absent (names may still be there)
    const int32_t* provideFlags;   // NULL when absent
    const char** requireNames;
    const char** requireVersions;
    const int32_t* requireFlags;
    const char** baseNames;  // NULL without files
    const int32_t* epoch;    // NULL when absent
    int32_t provideCount;    // entries of provideNames (versions and flags have as many or more)
    int32_t requireCount;
    int32_t fileCount;

    // Ordering results and the ordering cell, owned by the ordering.
    AvailablePackage* parent;
    int32_t degree, depth, predecessorCount, tree;
    int32_t tsortCount;           // predecessors not yet placed
    AvailablePackage* queueNext;  // while queued: the next package of the queue
    TsortRelation* relations;     // this package's successors; freed by alFree
    AvailablePackage* loopChain;
    int32_t queued;
    int32_t successorCount;

    uint32_t multiLib;      // the multilib mask of a multilib companion, else 0
    const void* key;        // the caller's, handed out as a suggestion
    Relocation* relocations;  // owned copy ending in a NULL pair, or NULL
    FD_t fd;                // one reference, or NULL
};

// An entry of the provides index: one provide of one package.
struct ProvidesIndexEntry {
    AvailablePackage* package;
    const char* name;  // the package's provide name
    int32_t nameLength;
    int32_t provideIndex;  // into the package's provide arrays
    int32_t kind;          // 1: a provide
};

// A file of a directory of the list.
struct FileIndexEntry {
    int32_t packageIndex;
    int32_t fileFlags;
    const char* baseName;  // the package's
};

// Directories by length, then bytes: the order the list keeps them in. A
// strict weak order, unlike version comparison.
struct DirNameOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const
    {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
};

// The files of one directory. The first sortedCount are sorted by base
// name, equal names in the order added; the rest were added since the
// directory was last looked up, in the order added.
struct DirIndexEntry {
    std::vector<FileIndexEntry> files;
    size_t sortedCount = 0;
};

struct AvailableList {
    AvailablePackage* packages = nullptr;  // in the order added; indexes never change
    int32_t growBy = 0;
    int32_t count = 0;
    int32_t capacity = 0;
    // Every provide of the records, by name length, then bytes, equal names
    // in the order added; empty until built.
    std::vector<ProvidesIndexEntry> providesIndex;
    // Every directory of the records (with its trailing '/').
    std::map<std::string, DirIndexEntry, DirNameOrder> dirs;
};

// One step of a transaction.
struct TransactionElement {
    int32_t type;      // TR_ADDED: install, TR_REMOVED: erase
    int32_t which;     // install: index in the added list; erase: database instance
    int32_t causedBy;  // erase: the added package that made it, or -1
};

enum { TR_ADDED = 0, TR_REMOVED = 1 };

// Progress of the state machines; the result is ignored.
using TransactionNotify = void* (*)(const Header* h, int32_t kind, unsigned long amount, unsigned long total,
                                    const void* key, void* data);

// What one transaction installs, offers and erases, in which order, and the
// settings the state machines read. Made by voktransNew, freed by
// voktransFree.
struct TransactionSet {
    uint32_t flags = 0;  // TRANS_*
    TransactionNotify notifyFn = nullptr;
    void* notifyArg = nullptr;
    Database* db = nullptr;  // borrowed; NULL for a set without a database
    uint32_t* removed = nullptr;  // instances to erase, ascending, no duplicates
    int32_t removedCount = 0;
    int32_t removedCapacity = 0;
    AvailableList added;      // the packages to install
    AvailableList available;  // packages that may be suggested
    TransactionElement* order = nullptr;  // malloc'ed; the ordering may replace it
    int32_t orderCount = 0;
    int32_t orderCapacity = 0;
    int32_t chrooted = 0;
    char* root = nullptr;  // always ends in '/'
    char* cwd = nullptr;
    FD_t scriptOutput = nullptr;  // linked
    int32_t growBy = 0;  // growth step of every array of the set: 5
    int32_t tid = 0;
};

// A new empty set on db (may be NULL), installing below root (NULL or ""
// mean "/"; a '/' is appended when missing).
TransactionSet* voktransNew(Database* db, const char* root);
// Queues the installation of h (fd, key and relocations are kept with it;
// fd and relocations may be NULL). With upgrade and a database, every
// installed package of the same name whose epoch, version or release
// differs, and every installed package that h obsoletes, is queued for
// erasure too (not for a source package). Always 0.
int voktransAddInstall(TransactionSet* ts, Header* h, FD_t fd, const void* key, int upgrade,
                       const Relocation* relocations);
// Adds h to the packages that may be suggested.
void voktransAddAvailable(TransactionSet* ts, Header* h, const void* key);
// Queues the erasure of the installed package of that instance; nothing
// when it is queued already.
void voktransAddErase(TransactionSet* ts, uint32_t instance);
// Frees everything the set holds and the set; NULL is accepted. NULL.
TransactionSet* voktransFree(TransactionSet* ts);

// Prepares a list whose growBy is set: growBy empty records, no index.
void alInit(AvailableList* list);
// Appends a record for h and discards the provides index. The pointer is
// valid until the next addition to the list.
AvailablePackage* alAddPackage(AvailableList* list, Header* h, const void* key, FD_t fd,
                               const Relocation* relocations);
// Builds the provides index unless it is built.
void alIndexBuild(AvailableList* list);
void alIndexFree(AvailableList* list);
// Frees every record and index; the list is left empty.
void alFree(AvailableList* list);

// The operators of a dependency's sense bits: "<", ">" and "=" for the bits
// set, in that order ("" for none).
std::string dependencySenseText(int32_t flags);

// The readable form of a dependency: "label name <=> version", each part
// only when present. A new text the caller frees.
char* dependencyText(const char* label, const char* name, const char* version, int32_t flags);
// A dependency key text past its label and blank ("R perl >= 5.6" gives
// "perl >= 5.6"); never past the end of a shorter text.
inline const char* dependencyKeyBody(const char* keyText)
{
    for (int skip = 0; skip < 2 && *keyText != '\0'; skip++)
        keyText++;
    return keyText;
}
// Cuts a writable "[epoch:]version[-release]" in place. *epoch is NULL
// without one ("0" when it is empty), *release NULL without a '-'. Each
// out-pointer may be NULL.
void splitVersion(char* text, const char** epoch, const char** version, const char** release);
// 1 when the ranges overlap: equal names, and an unversioned side, or
// versions whose order the sense bits of both admit.
int vokDepRangesOverlap(const char* nameA, const char* versionA, int32_t flagsA, const char* nameB,
                        const char* versionB, int32_t flagsB);
// 1 when a provide of h of that name overlaps the range (also when h's
// provides carry no versions at all).
int hdrProvidesMatch(Header* h, const char* name, const char* version, int32_t flags);
// 1 when h's own epoch, version and release lie in the range.
int hdrMatchesDependency(Header* h, const char* name, const char* version, int32_t flags);
// The package of the list that contains path and was added first: a
// NULL-ended array (free it with free()) or NULL. A multilib companion's
// file counts only with one of FILE_MULTILIB_FLAGS. keyType, when given,
// labels a debug line. Files added to the directory since its last lookup
// are sorted in first.
AvailablePackage** alFindFileProviders(AvailableList* list, const char* keyType, const char* path);
// The packages of the list that provide the range (or, for a name that
// begins with '/', contain that path): a NULL-ended array in index order
// (free() it), or NULL. Needs the provides index built (alIndexBuild);
// keyText is not used.
AvailablePackage** alFindProviders(AvailableList* list, const char* keyType, const char* keyText, const char* name,
                                   const char* version, int32_t flags);
// alFindProviders that passes over one package of the list (NULL: none),
// as if it were not there: a package's own provides and files never
// satisfy its own conflicts.
AvailablePackage** alFindProvidersExcept(AvailableList* list, const char* keyType, const char* name,
                                         const char* version, int32_t flags, const AvailablePackage* except);

// One unmet requirement or one conflict that is present. Every pointer is
// owned by the record (vokdepFreeProblems frees them).
struct DependencyProblem {
    char *byName, *byVersion, *byRelease;  // the package that has the dependency
    Header* byHeader;                      // one reference
    char* needsName;                       // the required or conflicting name
    char* needsVersion;                    // its version, maybe ""
    int32_t needsFlags;
    // Keys of available packages that would satisfy a requirement, ending
    // in NULL; NULL when there are none, and always for a conflict.
    const void** suggestedKeys;
    int32_t sense;  // DEP_SENSE_*
};

enum {
    DEP_SENSE_REQUIRES = 0,   // a requirement is not satisfied
    DEP_SENSE_CONFLICTS = 1,  // a conflict is present
};

// The problems one check collects.
struct ProblemSet {
    DependencyProblem* problems = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

// Whether the dependency check keeps its answers in the Depends index of
// the database: on at start, off for the rest of the process once that
// index does not open or a write to it fails.
extern int dependsCacheEnabled;

// Checks one dependency (keyText is its dependencyText with label "R" or
// "C", keyType labels the debug lines) against the library's capabilities,
// the added packages and, with a database, the installed packages not
// being erased. 0 satisfied, 1 not satisfied, 2 when a database index it
// needs does not open or a walk over one fails (no verdict). suggestions,
// when given, receives the available packages that would satisfy an unmet
// requirement (a NULL-ended array to free(), or NULL).
int depUnsatisfied(TransactionSet* ts, const char* keyType, const char* keyText, const char* name,
                   const char* version, int32_t flags, AvailablePackage*** suggestions);
// Appends the unmet requirements and present conflicts of h to set; with
// onlyName, only the dependencies of that name; with multilibOnly, only
// those flagged SENSE_MULTILIB. 0, or 1 when a check could not be made.
int depCheckPackage(TransactionSet* ts, ProblemSet* set, Header* h, const char* onlyName, int multilibOnly);
// Checks every requirement and conflict that the transaction touches. 0:
// *problems and *count receive the problems (NULL and 0 when there are
// none; free with vokdepFreeProblems); 1: a check could not be made, and
// *problems and *count are NULL and 0.
int vokdepCheckTransaction(TransactionSet* ts, DependencyProblem** problems, int* count);
// Frees every record and the array. Returns NULL.
DependencyProblem* vokdepFreeProblems(DependencyProblem* problems, int count);
// Closes the open index of tag in db and empties its slot: the close's
// result, 0 when nothing was open.
int vokdepCloseIndex(Database* db, int tag);

// Puts the steps of the transaction in order: every added package after
// the added packages it requires (install prerequisites first), every
// erasure caused by an install right after it, the other erasures last.
// Dependency loops are broken by dropping ordinary requirements, with up to
// 10 rescans. 0 ordered; 1 a loop could not be broken (the order is left
// as it was). May be called again on the same set.
int vokdepSortTransaction(TransactionSet* ts);
// 1 when "%{?_dependency_whiteout}" (read once per process) names the
// pair p.name>q.name: p's requirements on q make no ordering relation.
int depIgnored(const AvailablePackage* p, const AvailablePackage* q);
// Describes the ordering relation q-before-p ("Requires: name >= 1.0",
// with the label of its kind): a new text, or NULL when q has no relation
// to p. With zap, the relation is removed when its requirement is an
// ordinary one (no install prerequisite), counted in *zapCount.
char* zapRelation(AvailablePackage* q, AvailablePackage* p, int zap, int* zapCount);

// For tests: the dependency-cache switch back on, the whiteout list to be
// read again.
void vokdepResetState(void);

#endif
