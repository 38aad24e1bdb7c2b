// Match iterators: the installed headers that match a key of one index,
// narrowed by selector patterns on header tags, and the lookups that build
// their candidate sets (package labels, file paths, many fingerprints).
#ifndef VOK_DB_MATCHITER_H
#define VOK_DB_MATCHITER_H

#include <cstddef>
#include <cstdint>
#include <regex.h>

#include "dbindex.h"
#include "fprint.h"
#include "vokdb.h"

struct Header;

// How a selector compares its pattern with a header value.
enum MatchMode {
    MIRE_DEFAULT = 0,  // the configured default; then glob for file names, else a converted regex
    MIRE_STRCMP = 1,
    MIRE_REGEX = 2,    // extended POSIX syntax
    MIRE_GLOB = 3,     // fnmatch with '/' and a leading '.' matched literally
};

struct MatchSelector {
    int tag;
    int mode;
    char* pattern;   // owned
    int negate;      // matches when the pattern does not
    regex_t* preg;   // owned, regex mode only
    int cflags;      // regcomp flags
    int eflags;      // regexec flags
    int fnflags;     // fnmatch flags
};

struct MatchIterator {
    char* key;          // owned copy with a NUL behind it, or NULL
    size_t keylen;
    Database* db;
    int tag;            // the index searched (a label search counts as Name)
    IndexSet* set;      // candidates, or NULL to walk all of Packages
    DbCursor cursor;    // private cursor on Packages, opened by the first next
    int setIndex;       // next item of the set; without a set, records read
    Header* h;          // the header last handed out, owned
    int sorted;
    int cursorFlags;    // DBI_WRITECURSOR asks for a cursor that can write back
    int modified;       // h changed: written back when the iterator moves on or is freed
    uint32_t prevOffset;  // instance of h
    uint32_t offset;      // instance being read
    uint32_t tagIndex;    // tag index of the current item
    int selectorCount;
    MatchSelector* selectors;  // sorted by tag
    int error;          // what ended the walk: 0 the end, else the backend's error
    int done;           // the walk has ended
};

// An iterator over the headers whose tag index holds key (keylen 0: the
// text length): tag DBI_LABEL looks a label up in the Name index,
// VOKTAG_BASENAMES a file path by fingerprint, DBI_PACKAGES with a key the
// one record of that instance (a 4-byte word). Without a key every header
// of Packages is walked. NULL without a database, when the index does not
// open, or when nothing matches the key.
MatchIterator* vokdbIteratorNew(Database* db, int tag, const void* key, size_t keylen);
// The next matching header (the iterator's; link it to keep it), or NULL
// at the end. Damaged records and items whose header is missing are
// reported and passed over; a read failure ends the walk with the error
// kept for vokdbIteratorError.
Header* vokdbIteratorNext(MatchIterator* mi);
// Writes a modified header back, closes the cursors and frees everything.
// Returns NULL; NULL passes.
MatchIterator* vokdbIteratorFree(MatchIterator* mi);
// 0 while the walk goes on or after it reached its end; the backend's
// error when a read failure ended it.
int vokdbIteratorError(const MatchIterator* mi);

// Adds a selector on tag; a leading '!' negates it. 0 (also for a NULL
// iterator or pattern), the regcomp error code, or -1 for an unknown mode.
int vokdbIteratorAddPattern(MatchIterator* mi, int tag, int mode, const char* pattern);
int vokdbIteratorSetVersion(MatchIterator* mi, const char* version);
int vokdbIteratorSetRelease(MatchIterator* mi, const char* release);
// Sets or clears the write-cursor request (before the first next only);
// returns the previous setting.
int vokdbIteratorSetRewrite(MatchIterator* mi, int rewrite);
// Marks the current header changed; returns the previous mark.
int vokdbIteratorSetModified(MatchIterator* mi, int modified);
uint32_t vokdbIteratorOffset(const MatchIterator* mi);  // instance of the current header; 0 for NULL
uint32_t vokdbIteratorTagIndex(const MatchIterator* mi);
int vokdbIteratorCount(const MatchIterator* mi);  // items in the set; 0 without one
Database* vokdbIteratorDatabase(const MatchIterator* mi);
// Sorts the set by instance.
void vokdbIteratorSort(MatchIterator* mi);
// Appends the items of another key of the same index (keylen 0: the text
// length), each stamped with fingerprint number fpNum. 0, 1 for a NULL
// iterator or key or an index that does not open, else the lookup's result.
int vokdbIteratorGrow(MatchIterator* mi, const void* key, size_t keylen, int fpNum);
// Removes the items of the count instances (4-byte words). 1 for a NULL
// iterator or list or count < 1, else 0.
int vokdbIteratorPrune(MatchIterator* mi, uint32_t* instances, int count, int sorted);
// Appends one item (tag index 0) per instance. 1 for bad arguments, else 0.
int vokdbIteratorAppend(MatchIterator* mi, const uint32_t* instances, int count);

// Label lookups in the Name index: "name", "name-version" or
// "name-version-release". 0 found (*setp holds the items), 1 not found,
// 2 failure.
int dbiFindByLabel(DbIndex* dbi, DbCursor cursor, const char* label, IndexSet** setp);
int dbiFindMatches(DbIndex* dbi, DbCursor cursor, const char* name, const char* version,
                   const char* release, IndexSet** setp);
// The installed files whose fingerprint equals that of path: 0 found, 1
// nothing matched, a negative backend code when the base name is not
// indexed, a positive error, -2 without a path or Basenames index.
int dbiFindByFile(Database* db, const char* path, IndexSet** setp);
// For each of the count fingerprints, sets[i] receives a new set (free it
// with indexSetFree) of the installed files that match it. Returns 0.
int vokdbFindFingerprints(Database* db, const Fingerprint* fpList, IndexSet** sets, int count);

// Nonzero when the iterator's current header fails its selectors.
int miSkipHeader(MatchIterator* mi);
// 0 match, 1 no match, -1 failure (logged).
int miMatchPattern(const MatchSelector* mire, const char* value);
// The pattern to store for a selector (free() it): a default mode becomes
// glob for file and directory names and an anchored regex for the others.
char* miPatternToRegex(int tag, int* modep, const char* pattern);
int miSelectorCompare(const void* a, const void* b);

// For tests: forget the default mode read from "%{?_query_selector_match}".
void vokdbIteratorResetState(void);

#endif
