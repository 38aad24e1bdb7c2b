// The machine the library runs on and builds for: rc files, the option
// values they hold, the four machine tables (compatibility, canonical names
// and numbers, translations), the target macros, the built-in defaults, the
// host machine and the configuration display.
#ifndef VOK_TRANSACTION_RCFILE_H
#define VOK_TRANSACTION_RCFILE_H

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "vokio.h"

// The machine tables, in the order keywords are matched against them.
enum {
    MACHTABLE_ARCH = 0,       // installing; has canon lines
    MACHTABLE_OS = 1,         // installing; has canon lines
    MACHTABLE_BUILDARCH = 2,  // building; has translate lines
    MACHTABLE_BUILDOS = 3,    // building; has translate lines
    MACHTABLE_COUNT = 4,
};

// The two kinds of machine name.
enum {
    MACHINE_ARCH = 0,
    MACHINE_OS = 1,
};

// Option store slots. Only four are filled from rc files; the rest exist
// for callers that keep values of their own there.
enum {
    RCVAR_OPTFLAGS = 3,
    RCVAR_PROVIDES = 38,
    RCVAR_INCLUDE = 43,
    RCVAR_MACROFILES = 49,
    RCVAR_COUNT = 55,
};

// Canon numbers are 16-bit; this one means "not in the canon list".
inline constexpr int kUnknownMachineNumber = 255;

// One rc option line keyword.
struct RcOption {
    const char* name;
    int var;           // option store slot
    int archSpecific;  // the value starts with an architecture
    int macroize;      // also defined as a macro
    int localize;      // the macro's name gets a leading '_'
};

// The option table, sorted by name (ASCII case ignored), and its size.
extern const RcOption rcOptionTable[];
extern const int rcOptionTableSize;
// bsearch/qsort comparison of two RcOption records by name, ignoring the
// case of ASCII letters.
int rcOptionNameCmp(const void* a, const void* b);

// Names compatible with one key and their distance from it (the key 1),
// in the order they were found.
struct EquivEntry {
    std::string name;
    int score;
};
struct EquivTable {
    std::vector<EquivEntry> list;
    std::unordered_map<std::string, size_t> index;  // ASCII-lowered name -> list position
};

// One "_compat" line's content: the names the named machine can use.
struct CompatCacheEntry {
    std::string name;
    std::vector<std::string> equivs;
    bool visited;
};
struct CompatCache {
    std::vector<CompatCacheEntry> entries;
    std::unordered_map<std::string, size_t> index;  // name -> entries position
};

// "_canon" lines: each line gives two entries, so that the long and the
// short name both find the short name and number.
struct CanonEntry {
    std::string name;
    std::string shortName;
    int number;  // 0..65534
};
using CanonList = std::vector<CanonEntry>;

// "_translate" lines.
struct TranslateEntry {
    std::string name;
    std::string translated;
};
using TranslateList = std::vector<TranslateEntry>;

// Reads the rc file list (NULL: the default "~/.vokrc"), then sets the
// target macros and the machine from target (NULL: from the canonical
// names). 0, or -1 when an rc file failed (the machine is not set from the
// target then).
int vokReadConfiguration(const char* rcfiles, const char* target);

// Reads each file of a ';'-separated list (a ';' before "//" belongs to a
// URL; "~/" is $HOME), installing the defaults first. A missing file of the
// default list, or an unset HOME for it, reads nothing and is no error; in
// a caller's list both are. On success sets the machine and reads the
// option "macrofiles" as macro files. 0 or 1; each failure is logged.
int rcFilesRead(const char* rcfiles);
// Reads rc text from fd (closed on return) whose name is filename, for
// messages. Lines end at LF, CR or CR LF. 0, or 1 after a logged error.
int rcFileRead(FD_t fd, const char* filename);

// Option values. Get: arch NULL means the current architecture; the entry
// of that arch wins, else the first arch-independent one; NULL when none.
// The text belongs to the store. Set: copies value and arch, replacing the
// entry of the same arch (NULL arch: the arch-independent entry); a NULL
// value removes that entry.
// rcVarSet empties the slot and keeps value (NULL: nothing) as its only
// arch-independent entry. A slot outside 0..RCVAR_COUNT-1 holds nothing.
const char* rcVarGet(int var);
const char* rcVarGetForArch(int var, const char* arch);
void rcVarSet(int var, const char* value);
void rcVarSetForArch(int var, const char* value, const char* arch);
void rcVarClear(int var);

// Sets the current machine (NULL: the host's, translated by the build table
// in use); a changed name rebuilds that kind's compatibility scores from
// the host machine. The os "linux" is kept as "Linux".
void vokMachineSet(const char* arch, const char* os);
// The current names (NULL before the first setting); either out may be
// NULL. The texts belong to the library until the next set or free.
void vokMachineGet(const char** arch, const char** os);

// Chooses the tables in use (MACHTABLE_ARCH or _BUILDARCH, MACHTABLE_OS or
// _BUILDOS); a changed choice rebuilds its scores from the host machine.
void machineTablesSelect(int archTable, int osTable);
// Rebuilds the scores of the table in use for kind (MACHINE_*) from name.
void compatTablesRebuild(int kind, const char* name);
// The compatibility score of name in a table (0-3): 1 for the key, higher
// for less direct compatibility, 0 for none or a bad table.
int vokCompatScore(int table, const char* name);

// Canonical short name and number of the current machine; the current name
// and 255 when the canon list lacks it ("Unknown system" is then warned,
// once per name, while an install table is in use). The name belongs to
// the library. Either out may be NULL. Settles the machine from the host
// when it has not been set.
void vokArchInfo(const char** name, int* number);
void vokOsInfo(const char** name, int* number);

// Sets the machine from the host, makes the build tables current, and
// defines "_target", "_target_cpu" and "_target_os" (from *target when
// given, else from the canonical names) and, when the option has a value
// for that cpu, "optflags". *canonTarget, when asked for, gets the target
// text (caller frees).
void targetVarsRebuild(const char** target, char** canonTarget);

// Frees every table, option value and current name, and lets the next read
// install the defaults again. The host machine stays as detected.
void vokConfigurationFree(void);

// Table operations. Each line parser takes the text after the keyword's
// ':' and returns 0, or 1 after logging why (the list then is unchanged).
int compatCacheAddLine(const char* text, const char* file, int line, CompatCache* cache);
CompatCacheEntry* compatCacheFind(CompatCache* cache, const char* name);
// Marks name's entry visited and adds its names at distance, then visits
// each of them at distance + 1; an absent or visited entry adds nothing.
void compatCacheVisit(CompatCache* cache, EquivTable* table, const char* name, int distance);
void equivTableAdd(EquivTable* table, const char* name, int distance);
EquivEntry* equivTableFind(EquivTable* table, const char* name);
void equivTableRebuild(CompatCache* cache, EquivTable* table, const char* key);
int canonTableAddLine(const char* text, const char* file, int line, CanonList* list);
// The last entry of that name, or NULL.
const CanonEntry* canonTableLookup(const char* name, const CanonList* list);
int translateTableAddLine(const char* text, const char* file, int line, TranslateList* list);
// The last translation of name, or name itself.
const char* translateTableLookup(const char* name, const TranslateList* list);

// Built-in defaults: macros at MACRO_LEVEL_DEFAULT, and "optflags" "-O2"
// as option value when it has none.
void rcDefaultsInstall(void);
// With var not -1: nothing when the option already has a value, else it
// gets value. Then macroName is defined with macroValue (NULL: value).
void rcDefaultSet(int var, const char* macroName, const char* value, const char* macroValue);
// As rcDefaultSet, the value being "%{_topdir}" expanded, '/', subdir and
// the macro "%{_topdir}/" subdir.
void rcDefaultPathSet(int var, const char* macroName, const char* subdir);

// The host machine's architecture and operating-system names, detected
// once from uname (empty when it fails) with fix-ups for older systems and
// the canon lists known at the first call. Either out may be NULL.
void hostMachine(const char** arch, const char** os);

// Prints the machine, the compatibility lists, the option values, the
// library's capabilities and the macro table to stream. Leaves the install
// tables in use and the machine set to the host. Always 0.
int vokShowConfiguration(FILE* stream);

// For tests: vokConfigurationFree, the install tables in use again, the
// host machine forgotten, the real system calls back, and the unknown-system
// warnings forgotten.
void rcResetState(void);

#endif
