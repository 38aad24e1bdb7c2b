// The package database: the database object with one index slot per
// indexed tag, the index record with its configuration options, and the
// table of storage backends through which every index is reached.
#ifndef VOK_DB_VOKDB_H
#define VOK_DB_VOKDB_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <signal.h>

struct Database;
struct DbIndex;

// A backend cursor; NULL stands for "no cursor" (direct record access).
using DbCursor = void*;

// Cursor flag bits of copen and cclose.
enum {
    DBI_WRITECURSOR = 1,  // the cursor will write
    DBI_ITERATOR = 2,     // a private cursor of the caller, not the index's shared one
};

// The operation table of one storage backend. Every operation returns 0, a
// negative Berkeley DB code (DB_NOTFOUND ...), -2 for a missing handle or
// cursor, or a positive system error number.
struct DbBackend {
    int major;
    int minor;
    int patch;
    // Builds and opens the index of tag; on success *dbip receives it.
    int (*open)(Database* db, int tag, DbIndex** dbip);
    // Closes the index and frees the DbIndex, whatever the result.
    int (*close)(DbIndex* dbi, unsigned int flags);
    int (*sync)(DbIndex* dbi, unsigned int flags);
    int (*copen)(DbIndex* dbi, DbCursor* cursorp, unsigned int flags);
    int (*cclose)(DbIndex* dbi, DbCursor cursor, unsigned int flags);
    int (*cdel)(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, unsigned int flags);
    // key, keylen, data and datalen are in-out; a NULL *keyp with a cursor
    // asks for the next record. Data handed back stays the backend's.
    int (*cget)(DbIndex* dbi, DbCursor cursor, void** keyp, size_t* keylenp, void** datap,
                size_t* datalenp, unsigned int flags);
    int (*cput)(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const void* data,
                size_t datalen, unsigned int flags);
    int (*ccount)(DbIndex* dbi, DbCursor cursor, unsigned int* countp, unsigned int flags);
    // Nonzero when the index file was written in the other byte order.
    int (*byteswapped)(DbIndex* dbi);
    int (*stat)(DbIndex* dbi, unsigned int flags);
};

// Backends by api number: 0 and 1 the single-file backend (filled in when
// it registers), 2 none, 3 the Berkeley DB backend, 4 none.
inline constexpr int DB_BACKEND_COUNT = 5;
extern const DbBackend* DbBackendTable[DB_BACKEND_COUNT];
extern const DbBackend db1vec;
extern const DbBackend db3vec;

// One open index: its options (read by dbiNew from the configuration
// macros), then what ties it to its database and backend. Texts are owned
// (freed by dbiFree) or NULL.
struct DbIndex {
    char* root;     // overrides the database's root
    char* home;     // overrides the database's home
    char* file;     // file name; default: the index name
    char* subfile;  // stored only
    char* tmpdir;   // temporary directory of the environment
    int ecflags;    // environment-create flags (cleared before use)
    int cflags;     // db_create flags
    int oeflags;    // open flags of both the environment and the database
    int eflags;     // environment open flags
    int oflags;     // database open flags
    int tflags;     // transaction flags (stored only)
    int type;       // access method: DB_BTREE, DB_HASH, DB_RECNO, DB_QUEUE, DB_UNKNOWN
    int mode;       // open mode, the database's
    int perms;      // permission bits of created files
    int32_t shmkey;
    int api;        // the backend's major version, set by its open
    int verify;     // verify the index file when it closes
    int teardown;   // remove the environment when its last index closes
    int usecursors;
    int usedbenv;   // open inside the database's shared environment
    int permitDuplicates;  // the hash or btree flags allow duplicates
    int rmwcursor;  // open the shared write cursor at index open
    int nofsync;    // file sync becomes a no-op for the whole process
    int nodbsync;   // no sync after each package add or remove
    int lockdbfd;   // lock the index file with fcntl
    int temporary;  // in-memory index
    int debug;      // print the index operations' trace lines
    int byteswapped;
    char* host;     // stored only
    int32_t clTimeout;  // stored only
    int32_t svTimeout;  // stored only
    int lorder;
    void* errcall;  // never set: the database's are used
    FILE* errfile;  // never set
    char* errpfx;   // stored only; the database's prefix is used
    int verbose;    // DB_VERB_* categories
    int regionInit;  // stored only
    int tasSpins;    // stored only
    int mpMmapsize;
    int mpSize;
    int lkMax;       // stored only
    int lkDetect;    // the deadlock detector's choice of a victim
    int lgMax;       // stored only
    int lgBsize;     // stored only
    int txMax;       // stored only
    int cachesize;
    int pagesize;
    int hFfactor;
    int hNelem;
    int hFlags;
    int btFlags;
    int reFlags;     // stored only
    int reDelim;
    int reLen;
    int rePad;
    char* reSource;
    int qExtentsize;
    int chksum;       // pages of new files carry checksums
    int logAutoremove;  // log files no longer needed are removed

    Database* database;
    int tag;
    int itemLength;          // bytes of one stored item: 4 for tags 0 and 1, else 8
    unsigned int lastOffset; // walk position of the single-file backend
    void* handle;            // DB* of Berkeley DB, FD_t of the single-file backend
    DbCursor rmw;            // the shared cursor, or NULL
    void* stats;             // the last stat block (malloc'ed by the backend)
    const DbBackend* backend;
};

// One row of the option table. argInfo: the low 16 bits the kind, the top
// byte the operator.
struct DbIndexOption {
    const char* longName;
    int shortName;
    int argInfo;
    void* field;  // into the parse template
    int value;    // stored by value rows
    void* reserved1;
    void* reserved2;
};

enum {
    DBI_ARG_SWITCH = 0,
    DBI_ARG_STRING = 1,
    DBI_ARG_INT = 2,
    DBI_ARG_LONG = 3,
    DBI_ARG_VALUE = 7,
    DBI_ARG_KIND_MASK = 0xffff,
    DBI_ARG_NOT = 0x01000000,  // complement the value first
    DBI_ARG_XOR = 0x02000000,
    DBI_ARG_AND = 0x04000000,
    DBI_ARG_OR = 0x08000000,
    DBI_ARG_OP_MASK = 0x0e000000,
};

// The options of an index with no configuration macros.
extern const char* const dbiDefaultConfig;

// The option table, ended by a row with a NULL name.
extern const DbIndexOption dbiOptionTable[];

// A new index of tag for db, configured from "%{_dbi_config_<name>}", else
// "%{_dbi_config}", else dbiDefaultConfig. Bad options are logged and
// skipped; never NULL. db may be NULL (mode 0).
DbIndex* dbiNew(Database* db, int tag);
// Frees the texts, the stat block and the record; returns NULL. NULL passes.
DbIndex* dbiFree(DbIndex* dbi);
// Combines value into the int (or 32-bit long) field of row by the
// operator of argInfo. 0, or -19 for an unknown operator.
int dbiOptionStoreInt(const DbIndexOption* row, int argInfo, int value);
int dbiOptionStoreLong(const DbIndexOption* row, int argInfo, int32_t value);
// The names of the open-flag options in flags, ':'-joined, with any bits
// left as "0x%x". The text lives in a buffer that the next call overwrites.
const char* dbiFlagsToText(int flags, int isEnvironment);

// The open database.
struct Database {
    char* root;    // path-expanded; "/" when none was given
    char* home;    // database directory below root, path-expanded
    int flags;     // openDatabase flags
    int mode;      // O_RDONLY, O_RDWR, O_CREAT handed to every index
    int perms;     // of created files
    int api;       // index into DbBackendTable; -1 probes
    char* errpfx;  // prefix of Berkeley DB's error lines
    int removeEnvironment;  // remove the environment after its last index closes
    int filterDuplicates;   // "%{_filterdbdups}"
    int chrootDone;         // index paths are formed without the root while set
    void* errcall;          // never set
    FILE* errfile;          // standard error once an environment was opened
    int envUsers;           // open indexes sharing the environment
    void* environment;      // DB_ENV*, or NULL
    int slotCount;
    DbIndex** slots;        // one per indexed tag, NULL until opened
    int transactional;      // the environment has transactions (set by its open)
    void* txn;              // DB_TXN* of the add or remove under way, or NULL
    int txnFailed;          // the first lock conflict met by it: retry the whole change
};

// openDatabase flags.
enum {
    DB_OPEN_CHECK_ONLY = 1,  // close the database again, hand nothing back
    DB_OPEN_MINIMAL = 2,
};

// Set while a rebuild opens the old database.
extern int vokdbRebuilding;

// Rebuilds the process-wide list of indexed tags from "%{_dbi_tags}" (or
// the built-in list); entry 0 is always Packages. Unknown names are
// reported on standard error and skipped.
void dbiTagsInit(void);
// The slot of tag, or -1 when the tag is not listed.
int dbiSlotOfTag(int tag);
// How many tags are listed, and the tag of slot i.
int dbiTagCount(void);
int dbiTagOfSlot(int slot);

// A new, unopened database object; NULL (logged) when no database path is
// set. Negative mode, perms or flags keep the defaults.
Database* newDatabase(const char* root, const char* home, int mode, int perms, int flags);
// Opens the database and its Packages index; 0, 1 for a bad mode or no
// database path, -2 when Packages would not open. On 0 without the check-
// only flag *dbp receives the database (close with vokdbClose).
int openDatabase(const char* root, const char* home, int api, Database** dbp, int mode, int perms,
                 int flags);
// openDatabase with the api "%{_dbapi}" and no home.
int vokdbOpen(const char* root, Database** dbp, int mode, int perms);
// Creates the database with every listed index: 0, or the first failure
// (-2 when an index would not open).
int vokdbCreate(const char* root, int perms);
// Verifies every index file of the database; the first failure.
int vokdbVerify(const char* root);
// Opens every listed index not yet open; failures leave the slot empty.
// 0, or -2 without a database.
int vokdbOpenAllIndexes(Database* db);
int vokdbSyncAll(Database* db);
// Closes every open index (last slot first) and frees db; the first
// failure. NULL passes.
int vokdbClose(Database* db);

// The open index of tag, opened on first use; NULL when the tag is not
// listed or its index would not open (reported once per slot).
DbIndex* dbiOpenIndex(Database* db, int tag, unsigned int flags);

// The index operations: the backend's result (see DbBackend).
int dbiOpenCursor(DbIndex* dbi, DbCursor* cursorp, unsigned int flags);
int dbiCloseCursor(DbIndex* dbi, DbCursor cursor, unsigned int flags);
int dbiDeleteKey(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, unsigned int flags);
int dbiGetKey(DbIndex* dbi, DbCursor cursor, void** keyp, size_t* keylenp, void** datap,
              size_t* datalenp, unsigned int flags);
int dbiPutKey(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const void* data,
              size_t datalen, unsigned int flags);
int dbiCountDuplicates(DbIndex* dbi, DbCursor cursor, unsigned int* countp, unsigned int flags);
int dbiSyncIndex(DbIndex* dbi, unsigned int flags);
int dbiIsByteSwapped(DbIndex* dbi);
// Closes the index with verification on; dbi is freed.
int dbiVerifyIndex(DbIndex* dbi, unsigned int flags);
// Closes the index; dbi is freed. The caller empties the slot.
int dbiCloseIndex(DbIndex* dbi, unsigned int flags);

// Blocks every signal, saving the previous mask in *saved; signalsRestore
// sets it again. db is not used.
int signalsBlock(Database* db, sigset_t* saved);
int signalsRestore(Database* db, sigset_t* saved);

// Every signal blocked for the life of the guard: the previous mask comes
// back on every way out of the scope.
class DbSignalGuard {
public:
    explicit DbSignalGuard(Database* db) : db_(db) { signalsBlock(db_, &saved_); }
    ~DbSignalGuard() { signalsRestore(db_, &saved_); }
    DbSignalGuard(const DbSignalGuard&) = delete;
    DbSignalGuard& operator=(const DbSignalGuard&) = delete;

private:
    Database* db_;
    sigset_t saved_;
};

// For tests: the tag list, the once-per-process values and the report
// counters back to their state at start.
void vokdbResetState(void);

#endif
