// The chained hash table: fixed bucket count, new keys at the chain head.
#include "hash.h"

#include <cstdlib>
#include <cstring>

#include "vokutil.h"

// Sets up empty chains that hashTableAdd fills. The bucket count is raised to at least 1 because
// chainOf divides by it, and a negative key size counts as 0. It never grows, so a low count only
// makes the chains longer. Keys that eq calls equal must get the same value from fn, or findEntry
// searches the wrong chain.
HashTable* hashTableCreate(int bucketCount, int keySize, int freeData, HashFunctionType fn,
                           HashEqualityType eq)
{
    auto* ht = static_cast<HashTable*>(vokCalloc(1, sizeof(HashTable)));
    ht->bucketCount = bucketCount > 0 ? bucketCount : 1;
    ht->keySize = keySize > 0 ? keySize : 0;
    ht->freeData = freeData;
    ht->buckets = static_cast<HashBucket**>(vokCalloc(static_cast<size_t>(ht->bucketCount), sizeof(HashBucket*)));
    ht->fn = fn;
    ht->eq = eq;
    return ht;
}

static HashBucket** chainOf(HashTable* ht, const void* key)
{
    uint32_t hash = ht->fn(key);
    return &ht->buckets[hash % static_cast<uint32_t>(ht->bucketCount)];
}

static HashBucket* findEntry(HashTable* ht, const void* key)
{
    for (HashBucket* b = *chainOf(ht, key); b != nullptr; b = b->next)
        if (ht->eq(b->key, key) == 0)
            return b;
    return nullptr;
}

// With key size 0 the key pointer is stored as given, so the text behind it must stay unchanged as
// long as the table lives. With freeData set, each stored pointer is freed once per adding, so an
// item must be added only once.
void hashTableAdd(HashTable* ht, const void* key, const void* data)
{
    HashBucket* b = findEntry(ht, key);
    if (b == nullptr) {
        b = static_cast<HashBucket*>(vokCalloc(1, sizeof(HashBucket)));
        if (ht->keySize > 0) {
            void* copy = vokMalloc(static_cast<size_t>(ht->keySize));
            memcpy(copy, key, static_cast<size_t>(ht->keySize));
            b->key = copy;
        } else {
            b->key = key;
        }
        HashBucket** chain = chainOf(ht, key);
        b->next = *chain;
        *chain = b;
    }
    // The array grows by one slot and may move, so an array obtained from hashTableGetEntry is
    // stale after another add under the same key.
    b->data = static_cast<const void**>(vokRealloc(b->data, sizeof(*b->data) * static_cast<size_t>(b->dataCount + 1)));
    b->data[b->dataCount++] = data;
}

int hashTableGetEntry(HashTable* ht, const void* key, const void*** data, int* dataCount,
                      const void** tableKey)
{
    HashBucket* b = findEntry(ht, key);
    if (b == nullptr)
        return 1;
    if (data)
        *data = b->data;
    if (dataCount)
        *dataCount = b->dataCount;
    if (tableKey)
        *tableKey = b->key;
    return 0;
}

int hashTableHasEntry(HashTable* ht, const void* key)
{
    return findEntry(ht, key) != nullptr ? 1 : 0;
}

void hashTableFree(HashTable* ht)
{
    if (ht == nullptr)
        return;
    for (int i = 0; i < ht->bucketCount; i++) {
        HashBucket* b = ht->buckets[i];
        while (b != nullptr) {
            // The successor is read first, as b is gone by the end of this round.
            HashBucket* next = b->next;
            if (ht->keySize > 0)
                free(const_cast<void*>(b->key));
            if (ht->freeData)
                for (int j = 0; j < b->dataCount; j++)
                    free(const_cast<void*>(b->data[j]));
            free(b->data);
            free(b);
            b = next;
        }
    }
    free(ht->buckets);
    free(ht);
}

// For "ab" n is 2, the sum 195 becomes -61 as a signed byte, and the exclusive-or is 3: 2 * 65536
// - 61 * 256 + 3 = 115459. A length from 32768 to 65535 turns negative, so the loop reads nothing
// and the length alone decides the value.
uint32_t hashFunctionString(const void* string)
{
    const auto* text = static_cast<const unsigned char*>(string);
    // The length wraps as a signed 16-bit number; everything after is done
    // unsigned so that no step overflows a signed type.
    auto n = static_cast<int16_t>(static_cast<uint16_t>(strlen(static_cast<const char*>(string))));
    uint32_t sum = 0;
    uint32_t x = 0;
    for (int i = 0; i < n; i++) {
        sum += text[i];
        x ^= text[i];
    }
    auto s = static_cast<int8_t>(static_cast<uint8_t>(sum));
    auto t = static_cast<int8_t>(static_cast<uint8_t>(x));
    return static_cast<uint32_t>(static_cast<int32_t>(n)) * 65536u +
           static_cast<uint32_t>(static_cast<int32_t>(s)) * 256u + static_cast<uint32_t>(static_cast<int32_t>(t));
}

int hashEqualString(const void* key1, const void* key2)
{
    return strcmp(static_cast<const char*>(key1), static_cast<const char*>(key2));
}
