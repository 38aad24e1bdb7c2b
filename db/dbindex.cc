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

size_t keyLength(const void* key, size_t keylen)
{
    return keylen == 0 && key != nullptr ? strlen(static_cast<const char*>(key)) : keylen;
}

}  // namespace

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

int indexSetAppend(IndexSet* set, const void* items, int count, size_t itemSize, int sort)
{
    if (set == nullptr || items == nullptr || count < 1 || itemSize == 0)
        return 1;
    size_t total = static_cast<size_t>(set->count) + static_cast<size_t>(count);
    set->items = static_cast<IndexItem*>(vokRealloc(set->items, total * sizeof(IndexItem)));
    const auto* src = static_cast<const char*>(items);
    size_t copy = std::min(itemSize, sizeof(IndexItem));
    for (int i = 0; i < count; i++) {
        IndexItem* dst = &set->items[set->count + i];
        memset(dst, 0, sizeof(*dst));
        memcpy(dst, src + static_cast<size_t>(i) * itemSize, copy);
    }
    set->count = static_cast<int>(total);
    if (sort && set->count > 1)
        std::stable_sort(set->items, set->items + set->count, itemBefore);
    return 0;
}

int indexSetPrune(IndexSet* set, void* items, int count, size_t itemSize, int sorted)
{
    if (set == nullptr || items == nullptr || count < 1 || itemSize < sizeof(uint32_t))
        return 1;
    auto* base = static_cast<char*>(items);
    std::vector<uint32_t> gone;
    gone.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        uint32_t instance;
        memcpy(&instance, base + static_cast<size_t>(i) * itemSize, sizeof(instance));
        gone.push_back(instance);
    }
    if (!sorted && count > 1) {
        // The caller's items are sorted in place, whole.
        std::vector<char> bytes(base, base + static_cast<size_t>(count) * itemSize);
        std::vector<int> order(static_cast<size_t>(count));
        for (int i = 0; i < count; i++)
            order[static_cast<size_t>(i)] = i;
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return gone[size_t(a)] < gone[size_t(b)]; });
        for (int i = 0; i < count; i++)
            memcpy(base + static_cast<size_t>(i) * itemSize, bytes.data() + static_cast<size_t>(order[size_t(i)]) * itemSize,
                   itemSize);
    }
    std::sort(gone.begin(), gone.end());
    int kept = 0;
    for (int i = 0; i < set->count; i++) {
        if (std::binary_search(gone.begin(), gone.end(), set->items[i].instance))
            continue;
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

uint32_t indexSetInstance(const IndexSet* set, int i)
{
    return set && i >= 0 && i < set->count ? set->items[i].instance : 0;
}

uint32_t indexSetTagIndex(const IndexSet* set, int i)
{
    return set && i >= 0 && i < set->count ? set->items[i].tagIndex : 0;
}

IndexSet* indexSetFree(IndexSet* set)
{
    if (set) {
        free(set->items);
        free(set);
    }
    return nullptr;
}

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
        logMessage(logCode(kMsgLookup, LOGPRI_ERR), _("error(%d) getting \"%s\" records from %s index\n"), rc,
                   keyText(key, keylen).c_str(), vokTagName(dbi->tag));
        return rc;
    }
    size_t itemLength = dbi->itemLength == 4 ? 4 : 8;
    size_t count = data ? datalen / itemLength : 0;
    bool swapped = dbiIsByteSwapped(dbi) > 0;
    auto* set = static_cast<IndexSet*>(vokCalloc(1, sizeof(IndexSet)));
    set->count = static_cast<int>(count);
    set->items = static_cast<IndexItem*>(vokCalloc(count ? count : 1, sizeof(IndexItem)));
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < count; i++) {
        uint32_t words[2] = {0, 0};
        memcpy(words, bytes + i * itemLength, itemLength);
        if (swapped) {
            words[0] = swapWord(words[0]);
            words[1] = swapWord(words[1]);
        }
        set->items[i].instance = words[0];
        set->items[i].tagIndex = itemLength == 8 ? words[1] : 0;
    }
    *setp = set;
    return 0;
}

int dbiStoreItems(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const IndexSet* set)
{
    keylen = keyLength(key, keylen);
    int rc;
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
        memcpy(buf.data() + static_cast<size_t>(i) * itemLength, words, itemLength);
    }
    rc = dbiPutKey(dbi, cursor, key, keylen, buf.data(), buf.size(), 0);
    if (rc)
        logMessage(logCode(kMsgStore, LOGPRI_ERR), _("error(%d) storing record %s into %s\n"), rc,
                   keyText(key, keylen).c_str(), vokTagName(dbi->tag));
    return rc;
}

int dbiAddItem(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const IndexItem* item)
{
    IndexSet* set = nullptr;
    int rc = dbiLookupKey(dbi, cursor, key, keylen, &set);
    if (rc > 0)
        return rc;
    if (set != nullptr && dbi->permitDuplicates)
        set = indexSetFree(set);
    if (set == nullptr)
        set = static_cast<IndexSet*>(vokCalloc(1, sizeof(IndexSet)));
    indexSetAppend(set, item, 1, sizeof(IndexItem), 0);
    rc = dbiStoreItems(dbi, cursor, key, keylen, set);
    indexSetFree(set);
    return rc;
}

int dbiRemoveItem(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const IndexItem* item)
{
    IndexSet* set = nullptr;
    int rc = dbiLookupKey(dbi, cursor, key, keylen, &set);
    if (rc < 0)
        return 0;
    if (rc > 0)
        return 1;
    IndexItem probe = *item;
    if (indexSetPrune(set, &probe, 1, sizeof(IndexItem), 1) != 0) {
        indexSetFree(set);
        return 1;
    }
    rc = dbiStoreItems(dbi, cursor, key, keylen, set);
    indexSetFree(set);
    return rc ? 1 : 0;
}

int dbiUpdateRecord(DbIndex* dbi, DbCursor cursor, uint32_t instance, Header* h)
{
    uint32_t length = hdrSizeOnDisk(h, HDR_MAGIC_NO);
    void* blob = hdrUnload(h);
    if (blob == nullptr) {
        fprintf(stderr, "*** dbiUpdateRecord: uh is NULL\n");
        return 22;
    }
    int rc;
    {
        DbSignalGuard guard(dbi->database);
        rc = dbiPutKey(dbi, cursor, &instance, sizeof(instance), blob, length, 0);
        dbiSyncIndex(dbi, 0);
    }
    free(blob);
    return rc;
}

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
    dbiCloseCursor(dbi, cursor, 0);
    if (rc > 0) {
        logMessage(logCode(kMsgCount, LOGPRI_ERR), _("error(%d) counting packages\n"), rc);
        return -1;
    }
    int count = indexSetCount(set);
    indexSetFree(set);
    return count;
}
