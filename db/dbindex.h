// Index records: the items a secondary index keeps under each key, the
// in-memory sets built from them, and the reading, storing, extending and
// shrinking of one key's record; also the writing of a Packages record.
#ifndef VOK_DB_DBINDEX_H
#define VOK_DB_DBINDEX_H

#include <cstddef>
#include <cstdint>

#include "vokdb.h"

struct Header;

// One item of a key: which header (its Packages record number) and where
// the value sits in that header's tag array. Stored as {instance, tag
// index} (8 bytes) or {instance} (4 bytes) in the file's own byte order.
struct IndexItem {
    uint32_t instance;
    uint32_t tagIndex;
    int32_t fingerprintNumber;  // the query fingerprint that matched; 0 from disk
    int32_t databaseNumber;     // always 0
};

struct IndexSet {
    IndexItem* items;  // owned, in stored order unless sorted
    int count;
};

// A new item (free() it), the other fields 0.
IndexItem* indexItemNew(uint32_t instance, uint32_t tagIndex);
// The sort and search order of items: a->instance - b->instance as a
// signed difference.
int indexItemCompare(const void* a, const void* b);

// Appends count items whose starts are itemSize bytes apart, copying the
// first min(itemSize, 16) bytes of each into a zeroed IndexItem; with sort
// set the set is then sorted by instance. 0, or 1 (nothing done) for a NULL
// set or items, count < 1 or itemSize 0.
int indexSetAppend(IndexSet* set, const void* items, int count, size_t itemSize, int sort);
// Removes every set item whose instance occurs among the count items
// (itemSize bytes apart; they are sorted in place unless sorted is set).
// 0 when anything was removed, else 1.
int indexSetPrune(IndexSet* set, void* items, int count, size_t itemSize, int sorted);
int indexSetCount(const IndexSet* set);  // 0 for NULL
// Fields of item i; 0 when i is outside the set.
uint32_t indexSetInstance(const IndexSet* set, int i);
uint32_t indexSetTagIndex(const IndexSet* set, int i);
// Frees the set and its items; returns NULL. NULL passes.
IndexSet* indexSetFree(IndexSet* set);

// Reads the items of key (keylen 0: the text length) into a new set for
// *setp (indexSetFree it). 0 found, a negative backend code when the key
// is not there (*setp NULL, nothing logged), a positive error (logged).
int dbiLookupKey(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, IndexSet** setp);
// Writes the set as the record of key, or deletes the key for an empty
// set; failures are logged. 0 or the backend's error.
int dbiStoreItems(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const IndexSet* set);
// Appends item to the record of key (a new record holding only item when
// the index permits duplicates). 0, or the lookup's error, or the store's.
int dbiAddItem(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const IndexItem* item);
// Removes every item of instance from the record of key (keylen 0: the
// text length), or, in an index that permits duplicates, from every record
// of the key; a record left empty is deleted, the others keep their order.
// *removed receives the number of items removed. 0, a negative backend
// code when the key is not there (nothing logged), a positive error
// (logged).
int dbiRemoveInstance(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, uint32_t instance,
                      int* removed);
// dbiRemoveInstance for item->instance. 0, also when the key is not there;
// 1 when the lookup or the store failed or the instance was not under the
// key.
int dbiRemoveItem(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const IndexItem* item);
// Writes h as Packages record instance (then syncs), with every signal
// blocked. The put's result; 22 when h cannot be unloaded.
int dbiUpdateRecord(DbIndex* dbi, DbCursor cursor, uint32_t instance, Header* h);

// How many Name index items name has: 0 when none (or no database, no
// name, no index); -1 after an index error (logged).
int vokdbCountByName(Database* db, const char* name);

#endif
