// What the units of the database share behind the public header.
#ifndef VOK_DB_DBI_INTERNAL_H
#define VOK_DB_DBI_INTERNAL_H

#include <string>
#include <vector>

struct Database;

// Splits the configuration-list text at *cursor in place: skips white
// space, ends the token at white space or at a ':' not followed by "//"
// (so URLs stay whole) and moves *cursor past the terminator. NULL at the
// end of the text; a token may be empty ("a::b").
char* dbiNextToken(char** cursor);

// Whether a configuration text is not set: NULL, empty, or an unexpanded
// macro reference.
bool dbiTextUnset(const char* text);

// One transaction around one change of the database (an add or a remove)
// when its environment has transactions; nothing otherwise. Every index
// operation of db joins it until dbiTxnEnd. 0 or the error (logged).
int dbiTxnBegin(Database* db);
// Ends the transaction of dbiTxnBegin: the cursors opened in it are closed,
// then it commits (one log flush, none with Packages' nodbsync) or aborts.
// 0 or the error (logged); 0 when there is none.
int dbiTxnEnd(Database* db, bool commit);
// The writer's lock of a database's environment held outside any change,
// by a locker of its own: no writer of another process changes the
// database until it is released.
struct DbiWriterHold;
// Waits for the lock; *holdp stays NULL when the environment has no
// locking (no other process can share it then). 0 or the error (logged).
int dbiHoldWriter(Database* db, DbiWriterHold** holdp);
// Releases a hold of dbiHoldWriter (NULL: nothing); before db is closed.
void dbiReleaseWriter(DbiWriterHold* hold);
// Makes the Berkeley DB files (names below dbhome) movable into another
// environment: their log sequence numbers are reset. Then dbhome's own
// environment (regions, registry, log files) is removed when no process is
// attached to it. 0 or the first error.
int dbiDetachFiles(const std::string& dbhome, const std::vector<std::string>& files);

#endif
