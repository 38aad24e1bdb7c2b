// Parallel arrays of a package header, checked before use. A header comes
// from a file anyone may have made: dependency triples, trigger lists and
// file lists whose counts disagree, whose types are wrong or whose indexes
// point outside their target array would have the code read past them. Every
// unit of the transaction library fetches such arrays here and nowhere else.
#ifndef VOK_TRANSACTION_HDRARRAYS_H
#define VOK_TRANSACTION_HDRARRAYS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "header.h"

// How an array's count must relate to the count of the array its countOf
// names (by position in the table).
enum HdrArrayCount : int32_t {
    HDR_COUNT_SAME = 0,      // exactly that count
    HDR_COUNT_AT_LEAST = 1,  // that count or more; entries beyond it are never read
    HDR_COUNT_ANY = 2,       // any count (directory names, scripts)
};

// One array of a group, as a table entry: what to fetch and how it must fit
// the others (filled in by the caller), then what was found (filled in by
// hdrGetArrays). The first entry of a table is the group's lead: the group
// exists when the header has it, and its count is the group's count.
struct HdrArray {
    int32_t tag = 0;
    int32_t type = VOK_NULL_TYPE;  // the type the entry must have
    bool required = false;         // its absence damages the group (the lead always counts as required)
    HdrArrayCount countRule = HDR_COUNT_SAME;
    int32_t countOf = 0;  // the table entry its count is measured against; the lead by default
    int32_t boundBy = -1;  // INT32 only: every value must lie in [0, count of that entry)
    // Results: the data as the get operation handed it out, and its count;
    // NULL and 0 when absent; whether data is a block of its own that
    // hdrFreeArrays releases (the minimum-memory form hands binary data out
    // as a pointer into the header).
    const void* data = nullptr;
    int32_t count = 0;
    bool owned = false;
};

enum {
    HDR_ARRAYS_ABSENT = 0,    // the header has no lead (or an empty one): nothing to use
    HDR_ARRAYS_OK = 1,        // every present array fits; the data are the caller's
    HDR_ARRAYS_DAMAGED = -1,  // something does not fit: a warning was logged
};

// A header get operation: hdrGetEntry, hdrGetEntryMinMemory, or a record's
// own (a file info's getEntry).
using HdrGetFn = int (*)(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count);

// Fetches every array of the table with get and checks them as a group:
// each present array must have its type and its count rule; an array that
// is required, or whose countOf or boundBy entry is absent, must be there;
// the values of an array with boundBy must be valid indexes of that entry.
//   HDR_ARRAYS_OK: data and count are set (NULL and 0 for absent optional
//     arrays); the caller releases them with hdrFreeArrays (or each data
//     whose owned is set with hdrFreeData (data, type)).
//   HDR_ARRAYS_ABSENT, HDR_ARRAYS_DAMAGED: nothing is handed out (every data
//     NULL, every count 0). A damaged group also logs a warning naming the
//     package (name-version-release as far as known), what (such as
//     "provides" or "file list") and the fault.
// A table's own mistakes (a countOf or boundBy outside it, boundBy on a type
// other than INT32) end the program: they are the caller's bug.
int hdrGetArrays(Header* h, const char* what, std::span<HdrArray> arrays,
                 HdrGetFn get = hdrGetEntryMinMemory);

// Releases every data of the table with hdrFreeData and clears data and
// count. Safe on a table whose arrays were never fetched or were released.
void hdrFreeArrays(std::span<HdrArray> arrays);

// A dependency triple: names, and the versions and flags beside them. An
// absent version or flag array stays NULL (old packages have unversioned
// lists); a present one of the wrong type, or shorter than the names, makes
// the whole triple absent.
struct HdrDependencies {
    const char** names = nullptr;
    const char** versions = nullptr;
    const int32_t* flags = nullptr;
    int32_t count = 0;  // entries of names; versions and flags have at least as many
};

// Fetches the triple whose name tag is nameTag: VOKTAG_PROVIDENAME,
// VOKTAG_REQUIRENAME, VOKTAG_CONFLICTNAME, VOKTAG_OBSOLETENAME or
// VOKTAG_TRIGGERNAME (another tag ends the program). Results as
// hdrGetArrays; *deps is all NULL and 0 unless HDR_ARRAYS_OK. Release with
// hdrFreeDependencies.
int hdrGetDependencies(Header* h, int32_t nameTag, HdrDependencies* deps,
                       HdrGetFn get = hdrGetEntryMinMemory);
void hdrFreeDependencies(HdrDependencies* deps);

// Positions in a file-list table.
enum {
    HDR_FILE_BASENAMES = 0,   // the lead: one entry per file
    HDR_FILE_DIRNAMES = 1,    // required, any count
    HDR_FILE_DIRINDEXES = 2,  // required, one per file, each a valid index of the directory names
    HDR_FILE_PERFILE = 3,     // the caller's per-file arrays, in the order given
};

// A file-list table: base names, directory names and directory indexes as
// above, then for each {tag, type} of perFile an optional array of exactly
// one entry per file (give required = true in an entry to require it). Pass
// the result to hdrGetArrays.
std::vector<HdrArray> hdrFileListTable(std::initializer_list<HdrArray> perFile = {});

// A header's trigger lists, fetched and checked as one group for the life
// of the object: one index, flag and version per trigger name, every index
// naming one of the scripts, and (when present) one interpreter per script.
// Anything that does not fit makes the lists absent, with the warning of
// hdrGetArrays naming the package.
class HdrTriggers {
public:
    explicit HdrTriggers(Header* h, HdrGetFn get = hdrGetEntryMinMemory);
    ~HdrTriggers() { hdrFreeArrays(arrays_); }
    HdrTriggers(const HdrTriggers&) = delete;
    HdrTriggers& operator=(const HdrTriggers&) = delete;

    bool ok() const { return rc_ == HDR_ARRAYS_OK; }
    int result() const { return rc_; }  // as hdrGetArrays
    int32_t triggers() const { return arrays_[NAMES].count; }
    int32_t scripts() const { return arrays_[SCRIPTS].count; }
    const char* name(int32_t i) const { return strings(NAMES)[i]; }
    const char* version(int32_t i) const { return strings(VERSIONS)[i]; }
    int32_t index(int32_t i) const { return static_cast<const int32_t*>(arrays_[INDEXES].data)[i]; }
    int32_t flags(int32_t i) const { return static_cast<const int32_t*>(arrays_[FLAGS].data)[i]; }
    const char* script(int32_t s) const { return strings(SCRIPTS)[s]; }
    bool hasInterpreters() const { return arrays_[PROGS].data != nullptr; }
    const char* const* interpreter(int32_t s) const { return &strings(PROGS)[s]; }

private:
    enum { NAMES, INDEXES, FLAGS, VERSIONS, SCRIPTS, PROGS };
    const char* const* strings(int which) const
    {
        return static_cast<const char* const*>(arrays_[which].data);
    }
    HdrArray arrays_[6];
    int rc_;
};

#endif
