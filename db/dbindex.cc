// Index records: item sets in memory and one key's record in an index.
#include "dbindex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "header.h"
#include "i18n.h"
#include "voklog.h"
#include "voktag.h"
#include "vokutil.h"

namespace {

// Keeps the records that map an index key to items, each a header instance with a tag index, and
// changes them by reading, editing in memory and writing back. dbiLookupKey decodes a record into
// an IndexSet and dbiStoreItems encodes one, deleting the key when the set is empty; adding and
// removing are built on these two. Where an index permits duplicates, a key can have several
// records, and removal takes a path of its own. From the lookups, a negative result means the key
// is absent and a positive one is an error. Sets belong to the caller, who frees them with
// indexSetFree.
constexpr int kMsgLookup = 11;
constexpr int kMsgStore = 12;
constexpr int kMsgCount = 6;

uint32_t swapWord(uint32_t v)
{
    return __builtin_bswap32(v);
}

// The key as it appears in messages: its bytes up to the length.
std::string keyText(const void* key, size_t keylen)
{
    return std::string(static_cast<const char*>(key), keylen);
}

// A length of 0 asks for the key to be measured as NUL-terminated text, so a binary key needs its
// real length. The empty text still gives 0.
size_t keyLength(const void* key, size_t keylen)
{
    return keylen == 0 && key != nullptr ? strlen(static_cast<const char*>(key)) : keylen;
}

}  // namespace

// The zeroed allocation also clears the members that are not set here.
IndexItem* indexItemNew(uint32_t instance, uint32_t tagIndex)
{
    auto* item = static_cast<IndexItem*>(vokCalloc(1, sizeof(IndexItem)));
    item->instance = instance;
    item->tagIndex = tagIndex;
    return item;
}

int indexItemCompare(const void* a, const void* b)
{
    const auto* x = static_cast<const IndexItem*>(a);
    const auto* y = static_cast<const IndexItem*>(b);
    return static_cast<int>(x->instance - y->instance);
}

// std::sort wants a strict order; the signed difference of instances wraps
// for far-apart numbers, so the order compares the numbers themselves.
static bool itemBefore(const IndexItem& a, const IndexItem& b)
{
    return a.instance < b.instance;
}

// Adds copies of count items to the end of set, or returns 1 and changes nothing when an argument
// is unusable. Nothing looks for equal items, so adding one twice stores it twice. items must not
// point into the set itself, because the reallocation may move that array.
int indexSetAppend(IndexSet* set, const void* items, int count, size_t itemSize, int sort)
{
    if (set == nullptr || items == nullptr || count < 1 || itemSize == 0)
        return 1;
    size_t total = static_cast<size_t>(set->count) + static_cast<size_t>(count);
    set->items = static_cast<IndexItem*>(vokRealloc(set->items, total * sizeof(IndexItem)));
    const auto* src = static_cast<const char*>(items);
    // The caller's items may be shorter or longer than an IndexItem. Only the common part is
    // copied, and the memset leaves the rest zero: a 4-byte item brings its instance and gets tag
    // index 0.
    size_t copy = std::min(itemSize, sizeof(IndexItem));
    for (int i = 0; i < count; i++) {
        IndexItem* dst = &set->items[set->count + i];
        memset(dst, 0, sizeof(*dst));
        memcpy(dst, src + static_cast<size_t>(i) * itemSize, copy);
    }
    set->count = static_cast<int>(total);
    // Sorts the old items together with the new ones. The stable sort keeps items of equal
    // instance in the order they were added.
    if (sort && set->count > 1)
        std::stable_sort(set->items, set->items + set->count, itemBefore);
    return 0;
}

// Drops from set the items whose instance occurs in items, whatever their tag index. 0 means
// something was removed; 1 means nothing was, or an argument was unusable. A set of 3, 5, 5, 9
// pruned by 5 becomes 3, 9.
int indexSetPrune(IndexSet* set, void* items, int count, size_t itemSize, int sorted)
{
    if (set == nullptr || items == nullptr || count < 1 || itemSize < sizeof(uint32_t))
        return 1;
    auto* base = static_cast<char*>(items);
    std::vector<uint32_t> gone;
    gone.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        uint32_t instance;
        // Reads the instance from the start of each item, which is why itemSize must be at least
        // 4. memcpy avoids any demand on alignment.
        memcpy(&instance, base + static_cast<size_t>(i) * itemSize, sizeof(instance));
        gone.push_back(instance);
    }
    if (!sorted && count > 1) {
        // The caller's items are sorted in place, whole.
        std::vector<char> bytes(base, base + static_cast<size_t>(count) * itemSize);
        // Sorts positions instead of the items, whose size is known only at run time, then writes
        // each item back from the copy, since writing in place would overwrite items still to be
        // moved.
        std::vector<int> order(static_cast<size_t>(count));
        for (int i = 0; i < count; i++)
            order[static_cast<size_t>(i)] = i;
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return gone[size_t(a)] < gone[size_t(b)]; });
        for (int i = 0; i < count; i++)
            memcpy(base + static_cast<size_t>(i) * itemSize, bytes.data() + static_cast<size_t>(order[size_t(i)]) * itemSize,
                   itemSize);
    }
    // The binary search below needs this order, so it is made here even if the caller claims
    // sorted items; that argument only decides whether the caller's own array is rearranged.
    std::sort(gone.begin(), gone.end());
    int kept = 0;
    for (int i = 0; i < set->count; i++) {
        if (std::binary_search(gone.begin(), gone.end(), set->items[i].instance))
            continue;
        // Kept items slide down over removed ones in their old order. kept never passes i, so no
        // unread item is overwritten. The array is not shrunk.
        set->items[kept++] = set->items[i];
    }
    bool removed = kept != set->count;
    set->count = kept;
    return removed ? 0 : 1;
}

int indexSetCount(const IndexSet* set)
{
    return set ? set->count : 0;
}

// A NULL set or a position out of range gives 0 instead of failing.
uint32_t indexSetInstance(const IndexSet* set, int i)
{
    return set && i >= 0 && i < set->count ? set->items[i].instance : 0;
}

uint32_t indexSetTagIndex(const IndexSet* set, int i)
{
    return set && i >= 0 && i < set->count ? set->items[i].tagIndex : 0;
}

// The NULL result lets dbiAddItem drop a set and clear its variable in one assignment.
IndexSet* indexSetFree(IndexSet* set)
{
    if (set) {
        free(set->items);
        free(set);
    }
    return nullptr;
}

namespace {

void reportLookupError(DbIndex* dbi, int rc, const void* key, size_t keylen)
{
    logMessage(logCode(kMsgLookup, LOGPRI_ERR), _("error(%d) getting \"%s\" records from %s index\n"), rc,
               keyText(key, keylen).c_str(), vokTagName(dbi->tag));
}

// The items of one record's data, in a new set.
IndexSet* itemsOf(DbIndex* dbi, const void* data, size_t datalen)
{
    // Any configured length other than 4 is treated as 8, here and in dbiStoreItems, so that
    // reading and writing agree.
    size_t itemLength = dbi->itemLength == 4 ? 4 : 8;
    // Trailing bytes that do not fill an item are ignored: 20 bytes at 8 each give 2 items.
    size_t count = data ? datalen / itemLength : 0;
    bool swapped = dbiIsByteSwapped(dbi) > 0;
    auto* set = static_cast<IndexSet*>(vokCalloc(1, sizeof(IndexSet)));
    set->count = static_cast<int>(count);
    // Asks for at least one item, so an empty record does not lead to an allocation of size 0.
    set->items = static_cast<IndexItem*>(vokCalloc(count ? count : 1, sizeof(IndexItem)));
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < count; i++) {
        uint32_t words[2] = {0, 0};
        // The data may not be aligned for 32-bit access, hence the copy. With 4-byte items the
        // second word stays 0.
        memcpy(words, bytes + i * itemLength, itemLength);
        if (swapped) {
            words[0] = swapWord(words[0]);
            words[1] = swapWord(words[1]);
        }
        set->items[i].instance = words[0];
        set->items[i].tagIndex = itemLength == 8 ? words[1] : 0;
    }
    return set;
}

// Owns the sets of a key's records.
struct Records {
    std::vector<IndexSet*> sets;
    Records() = default;
    // A copy would free the same sets twice.
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    ~Records()
    {
        for (IndexSet* set : sets)
            indexSetFree(set);
    }
};

// Every record of a key in an index that permits duplicates, in order, read
// through cursor (positioned on the key first). 0, negative when the key
// is not there, or a positive error (logged).
int readDuplicates(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, Records& out)
{
    IndexSet* first = nullptr;
    int rc = dbiLookupKey(dbi, cursor, key, keylen, &first);
    if (rc != 0)
        return rc;
    // From here on the set belongs to out, whose destructor frees it even when a later read fails.
    out.sets.push_back(first);
    for (;;) {
        void* k = nullptr;
        size_t klen = 0;
        void* data = nullptr;
        size_t datalen = 0;
        // A NULL key asks the cursor for the record after the current one, so this relies on the
        // lookup above having positioned it.
        rc = dbiGetKey(dbi, cursor, &k, &klen, &data, &datalen, 0);
        if (rc < 0)
            return 0;
        if (rc > 0) {
            reportLookupError(dbi, rc, key, keylen);
            return rc;
        }
        // The duplicates of a key lie together; the next key ends them. The
        // empty text is stored as its NUL.
        const size_t stored = keylen == 0 ? 1 : keylen;
        if (klen != stored || memcmp(k, key, stored) != 0)
            return 0;
        out.sets.push_back(itemsOf(dbi, data, datalen));
    }
}

// The duplicates form of dbiRemoveInstance: the records are read, pruned,
// and, when any changed, all deleted and the non-empty ones put back in
// their order (a put of a duplicate appends it).
int removeFromDuplicates(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, uint32_t instance,
                         int* removed)
{
    Records records;
    int rc;
    if (cursor != nullptr) {
        rc = readDuplicates(dbi, cursor, key, keylen, records);
    } else {
        // A cursor of its own to walk the records, closed before the first
        // write: under concurrent-data-store locking a write would wait for
        // it for ever.
        DbCursor walk = nullptr;
        rc = dbiOpenCursor(dbi, &walk, DBI_ITERATOR);
        if (rc != 0)
            return rc;
        rc = readDuplicates(dbi, walk, key, keylen, records);
        dbiCloseCursor(dbi, walk, DBI_ITERATOR);
    }
    if (rc != 0)
        return rc;
    // Only the instance matters to indexSetPrune; the other members are fillers.
    IndexItem probe = {instance, 0, 0, 0};
    for (IndexSet* set : records.sets) {
        int before = set->count;
        indexSetPrune(set, &probe, 1, sizeof probe, 1);
        *removed += before - set->count;
    }
    // Nothing matched, so the records are left as they are, without a write.
    if (*removed == 0)
        return 0;
    // Without a cursor one delete takes every record of the key; through a
    // cursor each delete takes the first.
    const IndexSet none = {nullptr, 0};
    // For example, records {1}, {2}, {1} without instance 1 leave only {2}: one delete without a
    // cursor, or three through one, and then a single put.
    const size_t deletes = cursor != nullptr ? records.sets.size() : 1;
    for (size_t i = 0; i < deletes; i++) {
        if ((rc = dbiStoreItems(dbi, cursor, key, keylen, &none)) != 0)
            return rc;
    }
    for (IndexSet* set : records.sets) {
        if (set->count > 0 && (rc = dbiStoreItems(dbi, cursor, key, keylen, set)) != 0)
            return rc;
    }
    return 0;
}

}  // namespace

// Gives the caller a new set in *setp on success and NULL otherwise. An absent key is an ordinary
// outcome and is not logged; a positive error is.
int dbiLookupKey(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, IndexSet** setp)
{
    *setp = nullptr;
    keylen = keyLength(key, keylen);
    void* k = const_cast<void*>(key);
    size_t klen = keylen;
    void* data = nullptr;
    size_t datalen = 0;
    int rc = dbiGetKey(dbi, cursor, &k, &klen, &data, &datalen, 0);
    if (rc < 0)
        return rc;
    if (rc > 0) {
        reportLookupError(dbi, rc, key, keylen);
        return rc;
    }
    *setp = itemsOf(dbi, data, datalen);
    return 0;
}

int dbiStoreItems(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const IndexSet* set)
{
    keylen = keyLength(key, keylen);
    int rc;
    // A record without items is not kept: storing an empty or NULL set removes the key.
    // removeFromDuplicates uses this as its delete.
    if (set == nullptr || set->count == 0) {
        rc = dbiDeleteKey(dbi, cursor, key, keylen, 0);
        if (rc)
            logMessage(logCode(kMsgStore, LOGPRI_ERR), _("error(%d) removing record %s from %s\n"), rc,
                       keyText(key, keylen).c_str(), vokTagName(dbi->tag));
        return rc;
    }
    size_t itemLength = dbi->itemLength == 4 ? 4 : 8;
    bool swapped = dbiIsByteSwapped(dbi) > 0;
    std::vector<unsigned char> buf(static_cast<size_t>(set->count) * itemLength);
    for (int i = 0; i < set->count; i++) {
        uint32_t words[2] = {set->items[i].instance, set->items[i].tagIndex};
        if (swapped) {
            words[0] = swapWord(words[0]);
            words[1] = swapWord(words[1]);
        }
        // Copies only the instance when items are 4 bytes long, so a tag index is dropped there.
        // Three items take 12 bytes in such an index and 24 in the others.
        memcpy(buf.data() + static_cast<size_t>(i) * itemLength, words, itemLength);
    }
    rc = dbiPutKey(dbi, cursor, key, keylen, buf.data(), buf.size(), 0);
    if (rc)
        logMessage(logCode(kMsgStore, LOGPRI_ERR), _("error(%d) storing record %s into %s\n"), rc,
                   keyText(key, keylen).c_str(), vokTagName(dbi->tag));
    return rc;
}

// Where each key has one record, the record is read, extended and written back whole; an absent
// key starts with an empty set.
int dbiAddItem(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const IndexItem* item)
{
    IndexSet* set = nullptr;
    int rc = dbiLookupKey(dbi, cursor, key, keylen, &set);
    if (rc > 0)
        return rc;
    // With duplicates, a put appends a record of its own, so the items just read must be dropped
    // or they would be stored a second time.
    if (set != nullptr && dbi->permitDuplicates)
        set = indexSetFree(set);
    if (set == nullptr)
        set = static_cast<IndexSet*>(vokCalloc(1, sizeof(IndexSet)));
    indexSetAppend(set, item, 1, sizeof(IndexItem), 0);
    rc = dbiStoreItems(dbi, cursor, key, keylen, set);
    indexSetFree(set);
    return rc;
}

// Removes every item of instance under key and reports how many in *removed. The result is
// negative when the key is absent; 0 with *removed at 0 means the key exists but does not hold the
// instance.
int dbiRemoveInstance(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, uint32_t instance,
                      int* removed)
{
    *removed = 0;
    keylen = keyLength(key, keylen);
    if (dbi->permitDuplicates)
        return removeFromDuplicates(dbi, cursor, key, keylen, instance, removed);
    IndexSet* set = nullptr;
    int rc = dbiLookupKey(dbi, cursor, key, keylen, &set);
    if (rc != 0)
        return rc;
    const int before = set->count;
    IndexItem probe = {instance, 0, 0, 0};
    // Writes only if something was pruned. Taking 7 from {4, 7} stores {4}; taking it from {7}
    // leaves an empty set, for which dbiStoreItems deletes the key.
    if (indexSetPrune(set, &probe, 1, sizeof probe, 1) == 0) {
        *removed = before - set->count;
        rc = dbiStoreItems(dbi, cursor, key, keylen, set);
    }
    indexSetFree(set);
    return rc;
}

// Matches by instance alone, so items of that instance with another tag index go too. An absent
// key counts as success, but a key that lacks the instance gives 1, like an error.
int dbiRemoveItem(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const IndexItem* item)
{
    int removed = 0;
    int rc = dbiRemoveInstance(dbi, cursor, key, keylen, item->instance, &removed);
    if (rc < 0)
        return 0;
    return rc > 0 || removed == 0 ? 1 : 0;
}

int dbiUpdateRecord(DbIndex* dbi, DbCursor cursor, uint32_t instance, Header* h)
{
    // The size is taken without the header magic, and it decides how many bytes of the blob are
    // stored.
    uint32_t length = hdrSizeOnDisk(h, HDR_MAGIC_NO);
    void* blob = hdrUnload(h);
    if (blob == nullptr) {
        fprintf(stderr, "*** dbiUpdateRecord: uh is NULL\n");
        return 22;
    }
    int rc;
    {
        // The inner block sets the guard's lifetime: it covers the write and the sync and ends
        // before the blob is freed.
        DbSignalGuard guard(dbi->database);
        // The key is the instance number's bytes as they lie in memory; no swapping is done at
        // this level.
        rc = dbiPutKey(dbi, cursor, &instance, sizeof(instance), blob, length, 0);
        dbiSyncIndex(dbi, 0);
    }
    free(blob);
    return rc;
}

// Counts the items in the record of name, so a package installed in two versions counts twice. No
// database, no name or an index that does not open gives 0, and a failed lookup gives -1.
int vokdbCountByName(Database* db, const char* name)
{
    if (db == nullptr || name == nullptr || *name == '\0')
        return 0;
    DbIndex* dbi = dbiOpenIndex(db, VOKTAG_NAME, 0);
    if (dbi == nullptr)
        return 0;
    DbCursor cursor = nullptr;
    dbiOpenCursor(dbi, &cursor, 0);
    IndexSet* set = nullptr;
    int rc = dbiLookupKey(dbi, cursor, name, strlen(name), &set);
    // Closed before the result is examined, so the error return does not leave the cursor open.
    dbiCloseCursor(dbi, cursor, 0);
    if (rc > 0) {
        logMessage(logCode(kMsgCount, LOGPRI_ERR), _("error(%d) counting packages\n"), rc);
        return -1;
    }
    // For an absent name set is still NULL, which counts as 0 and may be passed to indexSetFree.
    int count = indexSetCount(set);
    indexSetFree(set);
    return count;
}
