// The single-file backend of the package database (api 0 and 1): only the
// Packages index, kept in "packages.vok" of the database directory, a file
// of allocator blocks (falloc.h) holding one header blob each. A record's
// key, its instance, is the data offset of its block.
#ifndef VOK_DB_DBLEG_H
#define VOK_DB_DBLEG_H

#include <cstddef>

#include "vokdb.h"

// The file of the Packages index in the database directory.
inline constexpr const char* DB1_PACKAGES_FILE = "packages.vok";

// The operation table: version 1.85.0 and the db1* calls below.
extern const DbBackend db1vec;

// Opens the Packages index: the file is created when the database's mode
// has O_CREAT, and locked (a write lock for O_RDWR, else a read lock,
// without waiting) when the index has lockdbfd, cdb or lock. Returns 0 with *dbip set; 22 for any other tag, 14 when the path is
// empty, or the error number of the failed open or lock (22 when the file
// is not a database file). The index is freed on failure.
int db1open(Database* db, int tag, DbIndex** dbip);
// Closes the file (unlinking it for a temporary index) and frees dbi: 0 or
// the error number of the close.
int db1close(DbIndex* dbi, unsigned int flags);
// 0, or the error number of fsync.
int db1sync(DbIndex* dbi, unsigned int flags);
// There are no cursor objects: with nonzero flags *cursorp receives the
// marker (DbCursor)-1, with flags 0 it is left as it was. Closing a cursor
// restarts the walk.
int db1copen(DbIndex* dbi, DbCursor* cursorp, unsigned int flags);
int db1cclose(DbIndex* dbi, DbCursor cursor, unsigned int flags);

// Keys are 4-byte words; the cursor and the flags are not used. Results: 0,
// 22 for a tag other than Packages or a key that is not a word, 14 without
// an index or file.
//
// cget has three forms, by the key:
//  - no key (*keyp NULL): the next record of the walk that the index's
//    lastOffset keeps. *keyp then points at that word (length 4), which is
//    the record's instance, and *datap receives the record as with
//    db1GetRecord. Past the last record the result is DB_NOTFOUND, with
//    key and data left as they were, and stays so until the cursor is
//    closed.
//  - the word 0: reserves a block for *datalenp bytes; *datap then points at
//    a word of the backend's (length 4, valid until the next reservation or
//    the close) holding the new instance minus 1. 12 when no block could be
//    reserved.
//  - any other word: the record of that instance; DB_NOTFOUND when the
//    word is not the data offset of a block or its block is free, NULL data
//    when the record there cannot be read. Record data is a new blob (*datalenp its length)
//    that the caller frees with free().
int db1cget(DbIndex* dbi, DbCursor cursor, void** keyp, size_t* keylenp, void** datap,
            size_t* datalenp, unsigned int flags);
// The word 0 ends a reservation: nothing is written. Any other word writes
// the header blob data (datalen bytes, left as it was) as that instance's
// record. A blob larger than its block goes to a new block and the old one
// is freed, so the record's instance changes. 22 for a blob that does not
// fit datalen or an instance that is not a record, 12 when no new block
// could be reserved, 5 when the write failed.
int db1cput(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const void* data,
            size_t datalen, unsigned int flags);
// Frees the record's block: 0, 22 when the key is not a used record
// (reported), 5 when the file could not be changed.
int db1cdel(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, unsigned int flags);
int db1ccount(DbIndex* dbi, DbCursor cursor, unsigned int* countp, unsigned int flags);  // 22
int db1byteswapped(DbIndex* dbi);                                                      // 0
int db1stat(DbIndex* dbi, unsigned int flags);                                         // 22

// The record at offset as a new blob (free() it), with its own provide
// added and a list of full file names made absolute and compressed; NULL
// when there is none. A record
// that cannot be read there is reported as a broken chain and the next used
// block is tried once; a record found that way is reported as a reconnect
// and becomes the index's lastOffset, so that a walk goes on behind it.
void* db1GetRecord(DbIndex* dbi, unsigned int offset);

#endif
