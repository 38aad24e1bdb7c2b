// Package add and remove: the header record under a new instance number,
// and one item per value in every listed index.
#include "dbadd.h"

#include <db.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbi_internal.h"
#include "dbindex.h"
#include "hdrutil.h"
#include "header.h"
#include "i18n.h"
#include "matchiter.h"
#include "voklog.h"
#include "voktag.h"

namespace {

constexpr int kMsgPackage = 6;
// Requirements that only order the install (pre, post, preun, postun and
// the legacy prerequisite kinds) are not dependencies of the installed set.
constexpr int32_t kInstallPrerequisites = 0x5000600;
// How often a change undone for a lock conflict with another process is
// made again before its failure is returned.
constexpr int kAttempts = 100;

bool isPseudoIndex(int tag)
{
    return tag == DBI_DEPENDS || tag == DBI_ADDED || tag == DBI_REMOVED || tag == DBI_AVAILABLE;
}

// The keys one header entry gives, element i being the key of tag index i.
struct EntryKeys {
    std::vector<std::string> keys;
    bool oneText = false;  // a single text value (its own debug line)
};

// False when the header lacks the entry (a missing group counts as the
// text "Unknown").
bool entryKeys(Header* h, int tag, EntryKeys& out)
{
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(h, tag, &type, &data, &count)) {
        if (tag != VOKTAG_GROUP)
            return false;
        out.keys.push_back("Unknown");
        out.oneText = true;
        return true;
    }
    const auto* bytes = static_cast<const char*>(data);
    switch (type) {
    case VOK_CHAR_TYPE:
    case VOK_INT8_TYPE:
    case VOK_INT16_TYPE:
    case VOK_INT32_TYPE: {
        size_t width = static_cast<size_t>(tagTypeSizes[type]);
        for (int32_t i = 0; i < count; i++)
            out.keys.emplace_back(bytes + static_cast<size_t>(i) * width, width);
        break;
    }
    case VOK_STRING_TYPE:
    case VOK_I18NSTRING_TYPE:
        out.keys.emplace_back(bytes);
        out.oneText = true;
        break;
    case VOK_STRING_ARRAY_TYPE:
        for (int32_t i = 0; i < count; i++)
            out.keys.emplace_back(static_cast<const char* const*>(data)[i]);
        break;
    case VOK_BIN_TYPE:
        out.keys.emplace_back(bytes, static_cast<size_t>(count));
        break;
    default:
        break;
    }
    hdrFreeData(data, type);
    return true;
}

// The index of a secondary tag that h has an entry for, with the entry's
// keys in entry; NULL for the pseudo tags, a missing entry or an index that
// does not open.
DbIndex* entryIndex(Database* db, Header* h, int tag, EntryKeys& entry)
{
    if (isPseudoIndex(tag) || !entryKeys(h, tag, entry))
        return nullptr;
    return dbiOpenIndex(db, tag, 0);
}

// Whether element i of tag stays out of the index on an add.
std::vector<bool> skippedOnAdd(Header* h, int tag, const EntryKeys& entry)
{
    std::vector<bool> skip(entry.keys.size(), false);
    if (tag == VOKTAG_REQUIRENAME) {
        int32_t type = 0, count = 0;
        const void* data = nullptr;
        if (hdrGetEntry(h, VOKTAG_REQUIREFLAGS, &type, &data, &count) && type == VOK_INT32_TYPE) {
            const auto* flags = static_cast<const int32_t*>(data);
            for (size_t i = 0; i < skip.size() && i < static_cast<size_t>(count); i++)
                skip[i] = (flags[i] & kInstallPrerequisites) != 0;
        }
        hdrFreeData(data, type);
    } else if (tag == VOKTAG_TRIGGERNAME) {
        for (size_t i = 1; i < skip.size(); i++)
            for (size_t j = 0; j < i && !skip[i]; j++)
                skip[i] = entry.keys[j] == entry.keys[i];
    }
    return skip;
}

std::string nvr(Header* h)
{
    const char* n = nullptr;
    const char* v = nullptr;
    const char* r = nullptr;
    hdrGetNVR(h, &n, &v, &r);
    return std::string(n ? n : "(none)") + "-" + (v ? v : "(none)") + "-" + (r ? r : "(none)");
}

void syncUnlessAsked(DbIndex* dbi)
{
    if (!dbi->nodbsync)
        dbiSyncIndex(dbi, 0);
}

// The next instance number, counted in record 0 of Packages. 0 on success;
// a failure is logged and returned.
int allocateInstance(DbIndex* packages, Header* h, uint32_t* instance)
{
    DbCursor cursor = nullptr;
    dbiOpenCursor(packages, &cursor, DBI_WRITECURSOR);
    uint32_t zero = 0;
    void* key = &zero;
    size_t keylen = sizeof zero;
    void* data = nullptr;
    // The single-file backend reserves the header's block from this length.
    size_t datalen = hdrSizeOnDisk(h, HDR_MAGIC_NO);
    int rc = dbiGetKey(packages, cursor, &key, &keylen, &data, &datalen, 0);
    uint32_t highest = 0;
    if (rc == 0 && data != nullptr && datalen >= sizeof highest)
        memcpy(&highest, data, sizeof highest);
    // Only a record that is not there starts the count afresh: after a
    // failed read, 1 would overwrite the first package.
    if (rc == DB_NOTFOUND)
        rc = 0;
    if (rc == 0) {
        *instance = highest + 1;
        rc = dbiPutKey(packages, cursor, &zero, sizeof zero, instance, sizeof *instance, 0);
    }
    if (rc && !packages->database->txnFailed)
        logMessage(logCode(kMsgPackage, LOGPRI_ERR), _("error(%d) allocating new package instance\n"), rc);
    dbiSyncIndex(packages, 0);
    dbiCloseCursor(packages, cursor, DBI_WRITECURSOR);
    return rc;
}

// Removes the instance's items under one key. Unlike dbiRemoveItem's
// single 1, this tells a key that does not hold the instance (nothing to
// do) from a backend failure (returned).
int removeFromKey(DbIndex* dbi, DbCursor cursor, const std::string& key, uint32_t instance)
{
    int removed = 0;
    int rc = dbiRemoveInstance(dbi, cursor, key.data(), key.size(), instance, &removed);
    return rc == DB_NOTFOUND ? 0 : rc;
}

// Empties the dependency-check cache: its answers were read from the
// installed set as it was, and an add or a remove changes that set. 0, or
// the failure (-2 when the index does not open).
int emptyDependsCache(Database* db)
{
    DbIndex* dbi = dbiOpenIndex(db, DBI_DEPENDS, 0);
    if (dbi == nullptr)
        return -2;
    // A private cursor walks even where the index's options say
    // "no cursors".
    constexpr unsigned int kFlags = DBI_WRITECURSOR | DBI_ITERATOR;
    DbCursor cursor = nullptr;
    int rc = dbiOpenCursor(dbi, &cursor, kFlags);
    if (rc)
        return rc;
    int removed = 0;
    for (;;) {
        void* key = nullptr;
        size_t keylen = 0;
        void* data = nullptr;
        size_t datalen = 0;
        rc = dbiGetKey(dbi, cursor, &key, &keylen, &data, &datalen, 0);
        if (rc)
            break;
        std::string copy(static_cast<const char*>(key), keylen);
        rc = dbiDeleteKey(dbi, cursor, copy.data(), copy.size(), 0);
        if (rc)
            break;
        removed++;
    }
    if (rc == DB_NOTFOUND)
        rc = 0;
    int closed = dbiCloseCursor(dbi, cursor, kFlags);
    if (rc == 0)
        rc = closed;
    if (removed)
        logMessage(LOGPRI_DEBUG, "removing %d entries from %s index.\n", removed, vokTagName(DBI_DEPENDS));
    syncUnlessAsked(dbi);
    if (rc)
        logMessage(logCode(kMsgPackage, LOGPRI_ERR), _("error(%d) emptying the %s index\n"), rc,
                   vokTagName(DBI_DEPENDS));
    return rc;
}

// Opens, before a change begins, every index the change of h will write:
// an open inside it would create a missing file in a transaction of its
// own, which waits for the locks of other processes' changes while theirs
// wait for this one's.
void openIndexesOf(Database* db, Header* h)
{
    for (int slot = 0; slot < dbiTagCount(); slot++) {
        int tag = dbiTagOfSlot(slot);
        EntryKeys entry;
        if (tag == DBI_DEPENDS)
            dbiOpenIndex(db, tag, 0);
        else
            entryIndex(db, h, tag, entry);
    }
}

// Runs one change (an add or a remove) as one transaction: undone when it
// fails, made again when another process's change got in its way.
template <class Change>
int inTransaction(Database* db, Change&& change)
{
    for (int attempt = 1;; attempt++) {
        int rc = dbiTxnBegin(db);
        if (rc)
            return rc;
        rc = change();
        if (db->txnFailed) {
            dbiTxnEnd(db, false);
            if (attempt < kAttempts)
                continue;
            return db->txnFailed;
        }
        int end = dbiTxnEnd(db, rc == 0);
        return rc ? rc : end;
    }
}

int addPackage(Database* db, DbIndex* packages, Header* h, int* entryFailures)
{
    uint32_t instance = 0;
    int rc = allocateInstance(packages, h, &instance);
    if (rc)
        return rc;

    for (int slot = 0; slot < dbiTagCount(); slot++) {
        int tag = dbiTagOfSlot(slot);
        if (tag == DBI_PACKAGES) {
            DbCursor cursor = nullptr;
            dbiOpenCursor(packages, &cursor, DBI_WRITECURSOR);
            rc = dbiUpdateRecord(packages, cursor, instance, h);
            dbiCloseCursor(packages, cursor, DBI_WRITECURSOR);
            // Index entries of a header that is not stored would name a
            // package that is not there.
            if (rc)
                return rc;
            syncUnlessAsked(packages);
            logMessage(LOGPRI_DEBUG, "  +++ %10u %s\n", instance, nvr(h).c_str());
            continue;
        }
        if (tag == DBI_DEPENDS) {
            if (emptyDependsCache(db) != 0 && entryFailures)
                ++*entryFailures;
            continue;
        }
        EntryKeys entry;
        DbIndex* dbi = entryIndex(db, h, tag, entry);
        if (dbi == nullptr)
            continue;
        std::vector<bool> skip = skippedOnAdd(h, tag, entry);
        DbCursor cursor = nullptr;
        dbiOpenCursor(dbi, &cursor, DBI_WRITECURSOR);
        bool announced = false;
        for (size_t i = 0; i < entry.keys.size(); i++) {
            if (skip[i])
                continue;
            if (!announced) {
                if (entry.oneText)
                    logMessage(LOGPRI_DEBUG, "adding \"%s\" to %s index.\n", entry.keys[0].c_str(), vokTagName(tag));
                else
                    logMessage(LOGPRI_DEBUG, "adding %d entries to %s index.\n", static_cast<int>(entry.keys.size()),
                               vokTagName(tag));
                announced = true;
            }
            IndexItem item = {instance, static_cast<uint32_t>(i), 0, 0};
            const std::string& key = entry.keys[i];
            if (dbiAddItem(dbi, cursor, key.data(), key.size(), &item) != 0 && entryFailures)
                ++*entryFailures;
        }
        dbiCloseCursor(dbi, cursor, DBI_WRITECURSOR);
        syncUnlessAsked(dbi);
    }
    return 0;
}

// Removes the header's record and its index entries: 0, or the first
// failure (a failed delete of the record leaves the rest untouched).
int removePackage(Database* db, Header* h, uint32_t instance)
{
    int result = 0;
    for (int slot = 0; slot < dbiTagCount(); slot++) {
        int tag = dbiTagOfSlot(slot);
        if (tag == DBI_PACKAGES) {
            DbIndex* packages = dbiOpenIndex(db, DBI_PACKAGES, 0);
            int rc = -2;
            if (packages) {
                DbCursor cursor = nullptr;
                dbiOpenCursor(packages, &cursor, DBI_WRITECURSOR);
                rc = dbiDeleteKey(packages, cursor, &instance, sizeof instance, 0);
                dbiCloseCursor(packages, cursor, DBI_WRITECURSOR);
            }
            if (rc)
                return rc;
            syncUnlessAsked(packages);
            continue;
        }
        if (tag == DBI_DEPENDS) {
            int rc = emptyDependsCache(db);
            if (rc && result == 0)
                result = rc;
            continue;
        }
        EntryKeys entry;
        DbIndex* dbi = entryIndex(db, h, tag, entry);
        if (dbi == nullptr)
            continue;
        DbCursor cursor = nullptr;
        dbiOpenCursor(dbi, &cursor, DBI_WRITECURSOR);
        if (entry.oneText)
            logMessage(LOGPRI_DEBUG, "removing \"%s\" from %s index.\n", entry.keys[0].c_str(), vokTagName(tag));
        else
            logMessage(LOGPRI_DEBUG, "removing %d entries from %s index.\n", static_cast<int>(entry.keys.size()),
                       vokTagName(tag));
        for (const std::string& key : entry.keys) {
            int rc = removeFromKey(dbi, cursor, key, instance);
            if (rc && result == 0)
                result = rc;
        }
        dbiCloseCursor(dbi, cursor, DBI_WRITECURSOR);
        syncUnlessAsked(dbi);
    }
    return result;
}

}  // namespace

int vokdbAddPackageCounted(Database* db, int tid, Header* h, int* entryFailures)
{
    if (entryFailures)
        *entryFailures = 0;
    if (db == nullptr)
        return 0;
    if (tid != 0 && tid != -1 && !hdrHasEntry(h, VOKTAG_INSTALLTID)) {
        int32_t value = tid;
        hdrAddEntry(h, VOKTAG_INSTALLTID, VOK_INT32_TYPE, &value, 1);
    }

    DbSignalGuard guard(db);
    DbIndex* packages = dbiOpenIndex(db, DBI_PACKAGES, 0);
    if (packages == nullptr)
        return -2;
    openIndexesOf(db, h);
    return inTransaction(db, [&] {
        if (entryFailures)
            *entryFailures = 0;
        return addPackage(db, packages, h, entryFailures);
    });
}

int vokdbAddPackage(Database* db, int tid, Header* h)
{
    return vokdbAddPackageCounted(db, tid, h, nullptr);
}

int vokdbRemove(Database* db, int tid, uint32_t instance)
{
    (void)tid;
    if (db == nullptr)
        return 0;
    // The iterator's read cursor is gone before the first write: under the
    // store's locking a writer would wait for it for ever.
    Header* h = nullptr;
    {
        uint32_t key = instance;
        MatchIterator* mi = vokdbIteratorNew(db, DBI_PACKAGES, &key, sizeof key);
        Header* found = vokdbIteratorNext(mi);
        if (found)
            h = hdrLink(found);
        vokdbIteratorFree(mi);
    }
    if (h == nullptr) {
        logMessage(logCode(kMsgPackage, LOGPRI_ERR), _("%s: cannot read header at 0x%x\n"), "vokdbRemove", instance);
        return 1;
    }
    logMessage(LOGPRI_DEBUG, "  --- %10u %s\n", instance, nvr(h).c_str());

    int result = 0;
    {
        DbSignalGuard guard(db);
        openIndexesOf(db, h);
        result = inTransaction(db, [&] { return removePackage(db, h, instance); });
    }
    hdrFree(h);
    return result;
}
