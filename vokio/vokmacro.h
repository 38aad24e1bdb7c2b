// The macro engine: tables of named definitions, expansion of texts that
// refer to them, macro files, and the path operations built on expansion.
#ifndef VOK_VOKIO_VOKMACRO_H
#define VOK_VOKIO_VOKMACRO_H

#include <cstdio>

// One definition of one name. Definitions of a name form a stack through
// prev; all of them share the name text of the bottom one.
struct MacroEntry {
    MacroEntry* prev;  // the older definition this one hides, or NULL
    const char* name;
    const char* opts;  // NULL: plain macro; else getopt letters ("" counts)
    const char* body;  // never NULL; "" when none was given
    int used;          // successful expansions of the body
    int level;
};

// A name-sorted table: one slot per name holding its newest definition.
// Slots 0..count-1 are filled and in strcmp order of their names.
struct MacroContext {
    MacroEntry** entries;
    int capacity;
    int count;
};

// Process-wide tables. A NULL context in any call means the global one.
extern MacroContext globalMacroContext;
// Definitions a front end takes from its command line; macroReadFiles puts
// them on top of the global ones.
extern MacroContext cmdlineMacroContext;

// Levels of definitions by where they come from, lowest first. DEFAULT
// and RC are stored as given (macroAdd); MACROFILES and CMDLINE are handed
// to macroDefine and macroCopyToGlobal, which store one level below.
enum {
    MACRO_LEVEL_DEFAULT = -15,  // built-in configuration defaults
    MACRO_LEVEL_MACROFILES = -13,
    MACRO_LEVEL_RC = -11,       // rc option values and the target macros
    MACRO_LEVEL_CMDLINE = -7,
    MACRO_LEVEL_GLOBAL = 0,
};

// Pushes a definition of name (any text); body NULL is stored as "".
void macroAdd(MacroContext* ctx, const char* name, const char* opts, const char* body, int level);
// Removes the newest definition of name; an unknown name is ignored.
void macroDelete(MacroContext* ctx, const char* name);
// Defines from definition text ("name(opts) body" or "name {body}") at
// level - 1, without expanding the body. Errors are logged; always 0.
int macroDefine(MacroContext* ctx, const char* text, int level);
// Adds the newest definition of every name of ctx to the global table at
// level - 1. Nothing for NULL, the global table or an empty table.
void macroCopyToGlobal(MacroContext* ctx, int level);
// Removes every definition and releases the slots.
void macroFreeContext(MacroContext* ctx);
// Prints the table (newest definitions only); NULL stream: standard error.
void macroDump(MacroContext* ctx, FILE* stream);

// Expansion settings of the whole process.
extern int macroMaxDepth;             // 16
extern int macroTraceCallsDefault;    // 0
extern int macroTraceResultsDefault;  // 0

// Expands the text in buf, which has room for buflen bytes, and writes the
// result back: at most buflen - 1 characters and a NUL. Returns 0, or 1
// after an unterminated reference, a command that could not start, a too
// deep recursion, or output that did not fit ("Target buffer overflow" is
// logged then; buf keeps what fitted). NULL buf or buflen 0 returns 0.
// spec is handed through and never read.
int macroExpandInPlace(void* spec, MacroContext* ctx, char* buf, size_t buflen);
// Expands the concatenation of the texts up to a NULL in the global table;
// returns a new text (caller frees) even after an error, which is logged.
char* macroExpandStrings(const char* first, ...) __attribute__((sentinel));
// Expands text: Y/y gives 1; N/n, '%' (not set), empty or not wholly a
// number gives 0; else the number (base 0, so "0x10" is 16). NULL gives 0.
int macroExpandNumber(const char* text);

// Reads each file of a ':'-separated list ("~/" means $HOME; a ':' before
// "//" belongs to a URL) into the global table, later files on top, then
// copies the command-line table on top. ctx is unused; NULL list: nothing.
// Files that cannot be opened are skipped silently.
void macroReadFiles(MacroContext* ctx, const char* list);

// Normalises a path in place: doubled '/', "." and "dir/.." go, a trailing
// '/' goes, a leading "./" or ".." stays, "scheme://host" stays whole, and
// each ':'-separated piece is cleaned on its own. Returns path (NULL: NULL).
char* pathClean(char* path);
// Expands the concatenation of the texts up to a NULL and cleans it; a new
// text (caller frees). A NULL first text gives "".
char* macroExpandPath(const char* first, ...) __attribute__((sentinel));
// Joins root, dir and file (each expanded) with one '/' each, keeping the
// URL prefix of the first of them that is a file, ftp or http URL; an
// empty root or dir counts as "/". A new text (caller frees).
char* macroBuildPath(const char* root, const char* dir, const char* file);

enum {
    COMPRESSION_NONE = 0,
    COMPRESSION_GZIP_FAMILY = 1,
    COMPRESSION_BZIP2 = 2,
    COMPRESSION_ZIP = 3,
};

// Classifies path by its first four bytes into *type (always set, 0 unless
// recognised). Returns 0 when the bytes were examined or the file is
// shorter than four bytes (logged), 1 when it cannot be opened or read.
int fileCompressionType(const char* path, int* type);

// For tests: both tables emptied and the settings back to their values at
// start.
void macroResetState(void);

#endif
