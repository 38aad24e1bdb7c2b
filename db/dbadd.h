// Adding a package header to the database with all its index entries, and
// removing one by its instance number.
#ifndef VOK_DB_DBADD_H
#define VOK_DB_DBADD_H

#include <cstdint>

#include "vokdb.h"

struct Header;

// Stores h under a new instance number and indexes it in every listed
// index. A tid other than 0 and -1 is recorded as VOKTAG_INSTALLTID unless
// h has one. 0 without a database; 0 when the header was stored (entries of
// single keys that fail are logged and do not change the result); else the
// failure: -2 when Packages does not open, or the error of reading or
// writing the instance counter or of storing the header. The Depends index
// (the dependency check's cache), when listed, is emptied: its answers were
// read from the installed set before the change. Every signal is blocked
// meanwhile.
int vokdbAddPackage(Database* db, int tid, Header* h);
// vokdbAddPackage that also counts, into *entryFailures (when not NULL),
// the index entries that could not be stored (a Depends index that could
// not be emptied counts as one): the rebuild keeps no database that lost
// any.
int vokdbAddPackageCounted(Database* db, int tid, Header* h, int* entryFailures);

// Removes the header of instance with its index entries. 0 without a
// database and on success; 1 when the header cannot be read; else the
// first failure of the Packages delete (then nothing else is touched), of
// an index record, or of emptying the Depends index (as for an add). tid is
// not used.
int vokdbRemove(Database* db, int tid, uint32_t instance);

#endif
