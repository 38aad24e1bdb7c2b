// A small chained hash table that maps a key to the list of data pointers
// added under it, with the caller's hash and equality functions.
#ifndef VOK_DB_HASH_H
#define VOK_DB_HASH_H

#include <cstdint>

using HashFunctionType = uint32_t (*)(const void* key);
// 0 when the two keys are equal.
using HashEqualityType = int (*)(const void* key1, const void* key2);

struct HashBucket {
    const void* key;     // the caller's pointer, or the table's copy
    const void** data;   // in adding order
    int dataCount;
    HashBucket* next;    // next entry of the same chain
};

struct HashTable {
    int bucketCount;     // fixed at creation
    int keySize;         // 0: keys are the caller's; above 0: copied, that many bytes
    int freeData;        // nonzero: data items are the table's, released with free()
    HashBucket** buckets;
    HashFunctionType fn;
    HashEqualityType eq;
};

// A table of bucketCount chains (at least 1). With keySize 0 the table keeps
// the caller's key pointers and never releases them; above 0 it stores and
// releases its own copy of keySize bytes of each key. With freeData set the
// data items are released with free() by hashTableFree.
HashTable* hashTableCreate(int bucketCount, int keySize, int freeData, HashFunctionType fn,
                           HashEqualityType eq);

// Adds data under key (a new key goes to the head of its chain). The same
// key added again accumulates its data in one entry; the same data pointer
// may be added twice.
void hashTableAdd(HashTable* ht, const void* key, const void* data);

// 0 when key is present: stores the entry's own data array (not a copy), its
// count and the key as stored; each output may be NULL. 1 when absent, and
// the outputs are left as they were.
int hashTableGetEntry(HashTable* ht, const void* key, const void*** data, int* dataCount,
                      const void** tableKey);

// 1 when key is present, 0 when not.
int hashTableHasEntry(HashTable* ht, const void* key);

// Releases the table, its entries and whatever it owns. NULL passes.
void hashTableFree(HashTable* ht);

// The function pair for text keys: n * 65536 + s * 256 + t in 32-bit
// arithmetic, n the text length as a signed 16-bit number, s the low byte
// of the byte sum and t the exclusive-or of the bytes (both as signed
// bytes), over the first n bytes; the empty text gives 0.
uint32_t hashFunctionString(const void* string);
int hashEqualString(const void* key1, const void* key2);  // strcmp

#endif
