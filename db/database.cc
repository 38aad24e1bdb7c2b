// The database object: the list of indexed tags, opening and closing a
// database and its index slots, the traced index operations, and the
// signal guard of database writes.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "i18n.h"
#include "voklog.h"
#include "vokmacro.h"
#include "voktag.h"
#include "vokutil.h"
#include "vokdb.h"
#include "dbi_internal.h"
#include "rebuild.h"

// Keeps a process-wide list of tags in which a tag's position is its slot number, and gives each
// Database an array of open indexes addressed by the same numbers. Opening a database loads the
// list if needed, opens Packages and leaves the other indexes to be opened on demand through
// dbiOpenIndex, which picks a backend from the table and caches the index in its slot. Record,
// cursor and sync calls then go to that index's own backend, with trace lines when its debug field
// is set. Closing walks the slots backwards and frees the object last.
int vokdbRebuilding = 0;

// Indexed by api number: 0 and 1 both give db1vec, 3 gives db3vec. A null entry is passed over
// while probing and refused when asked for by number.
const DbBackend* DbBackendTable[DB_BACKEND_COUNT] = {&db1vec, &db1vec, nullptr, &db3vec, nullptr};

namespace {

constexpr int kDbMessage = logCode(10, LOGPRI_ERR);
constexpr int kReportSlots = 32;

const char* const kDefaultTags =
    "Packages:Name:Basenames:Group:Requirename:Providename:Conflictname:Triggername:Dirnames:"
    "Requireversion:Provideversion:Installtid:Removetid";

// Process-wide state of the database object.
struct DbState {
    // Once loaded, a tag's position is its slot number and DBI_PACKAGES sits at 0. Changing the
    // order while a Database is open would make its slots array answer for other tags.
    std::vector<int> tags;
    bool haveFilterDuplicates = false;
    int filterDuplicates = 0;
    bool tagsInitDone = false;
    // Failed opens counted per slot modulo kReportSlots, so that only the first one is logged;
    // slot 35 shares counter 3 with slot 3.
    int openReports[kReportSlots] = {};
    int probeReports[kReportSlots] = {};
};
DbState state;

// Tags the database's own loops never open as indexes.
bool isPseudoIndex(int tag)
{
    return tag == DBI_DEPENDS || tag == DBI_ADDED || tag == DBI_REMOVED || tag == DBI_AVAILABLE;
}

std::string tagName(int tag)
{
    return vokTagName(tag);
}

// Releases the object's own memory only. Indexes still in the slots are not closed, so vokdbClose
// empties them first.
void freeDatabase(Database* db)
{
    free(db->errpfx);
    free(db->root);
    free(db->home);
    free(db->slots);
    free(db);
}

// A key that is the empty text travels with its NUL as a 1-byte key.
size_t backendKeyLength(const void* key, size_t keylen)
{
    // Reads one byte of the key even though the length is 0, so a non-null key must point at
    // readable memory. A null key keeps length 0.
    if (key != nullptr && keylen == 0 && *static_cast<const char*>(key) == '\0')
        return 1;
    return keylen;
}

bool isPrintableKey(const void* key, size_t keylen)
{
    const unsigned char* p = static_cast<const unsigned char*>(key);
    for (size_t i = 0; i < keylen; i++)
        if (p[i] < 0x20 || p[i] > 0x7e)
            return false;
    return true;
}

uint32_t firstWord(const void* p, size_t len)
{
    // Starting from zero leaves the missing bytes of a short value at zero, and memcpy copes with
    // unaligned data. The word is in host byte order.
    uint32_t word = 0;
    if (p != nullptr)
        memcpy(&word, p, len < sizeof word ? len : sizeof word);
    return word;
}

// The quoted key of the Get and Put trace lines.
std::string keyText(const void* key, size_t keylen, bool shortKey)
{
    if (key == nullptr)
        return "";
    // A short key with an unprintable byte is shown as a number: bytes 05 00 00 00 give "#5" on a
    // little-endian machine, while the four letters "bash" stay text.
    if (shortKey && !isPrintableKey(key, keylen))
        return "#" + std::to_string(static_cast<int32_t>(firstWord(key, keylen)));
    // The key need not end in a NUL; strnlen stops at the first NUL or at keylen, whichever comes
    // first.
    return std::string(static_cast<const char*>(key), strnlen(static_cast<const char*>(key), keylen));
}

void traceRecord(const char* op, DbIndex* dbi, const void* key, size_t keylen, const void* data,
                 size_t datalen, bool shortKey, int rc)
{
    // Data is looked at only after a successful call that returned at least four bytes; otherwise
    // the fixed pattern is printed.
    uint32_t word = (rc == 0 && data != nullptr && datalen >= 4) ? firstWord(data, datalen) : 0xdeadbeef;
    fprintf(stderr, "    %s %s key (%p,%ld) data (%p,%ld) \"%s\" %x rc %d\n", op, tagName(dbi->tag).c_str(),
            key, static_cast<long>(keylen), data, static_cast<long>(datalen),
            keyText(key, keylen, shortKey).c_str(), word, rc);
}

}  // namespace

void dbiTagsInit(void)
{
    char* text = macroExpandStrings("%{_dbi_tags}", nullptr);
    if (dbiTextUnset(text)) {
        free(text);
        text = vokStrdup(kDefaultTags);
    }
    // Packages takes slot 0 whatever the macro lists, and a later token for the same tag is
    // dropped as a duplicate. openDatabase relies on this to reach Packages first.
    state.tags.assign(1, DBI_PACKAGES);
    char* p = text;
    while (char* token = dbiNextToken(&p)) {
        if (*token == '\0')
            continue;
        int tag = vokTagValue(token);
        if (tag < 0) {
            fprintf(stderr, _("dbiTagsInit: unrecognized tag name: \"%s\" ignored\n"), token);
            continue;
        }
        bool listed = false;
        for (int t : state.tags)
            listed = listed || t == tag;
        if (!listed)
            state.tags.push_back(tag);
    }
    free(text);
}

int dbiSlotOfTag(int tag)
{
    for (size_t i = 0; i < state.tags.size(); i++)
        if (state.tags[i] == tag)
            return static_cast<int>(i);
    return -1;
}

int dbiTagCount(void)
{
    return static_cast<int>(state.tags.size());
}

int dbiTagOfSlot(int slot)
{
    if (slot < 0 || slot >= dbiTagCount())
        return -1;
    return state.tags[static_cast<size_t>(slot)];
}

Database* newDatabase(const char* root, const char* home, int mode, int perms, int flags)
{
    Database* db = static_cast<Database*>(vokCalloc(1, sizeof(Database)));
    db->mode = 0;
    db->perms = 0644;
    db->api = -1;
    // The macro is expanded once and the answer kept for later databases, until vokdbResetState
    // clears it.
    if (!state.haveFilterDuplicates) {
        state.filterDuplicates = macroExpandNumber("%{_filterdbdups}");
        state.haveFilterDuplicates = true;
    }
    // Permissions that give the owner neither read nor write become 0644: 0044 is replaced, 0640
    // stays. A value of -1 has all bits set and passes here, but the sign test below then keeps
    // the default of 0644.
    if ((perms & 0600) == 0)
        perms = 0644;
    if (mode >= 0)
        db->mode = mode;
    if (perms >= 0)
        db->perms = perms;
    if (flags >= 0)
        db->flags = flags;
    db->root = macroExpandPath(root && *root ? root : "/", nullptr);
    db->home = macroExpandPath(home && *home ? home : "%{_dbpath}", nullptr);
    if (dbiTextUnset(db->home)) {
        logMessage(kDbMessage, _("no dbpath has been set\n"));
        freeDatabase(db);
        return nullptr;
    }
    db->errpfx = macroExpandStrings("vokdb", nullptr);
    db->filterDuplicates = state.filterDuplicates;
    db->removeEnvironment = 0;
    db->slotCount = dbiTagCount();
    // At least one element is allocated, so an empty tag list does not ask for a zero-sized block.
    db->slots = static_cast<DbIndex**>(vokCalloc(static_cast<size_t>(db->slotCount ? db->slotCount : 1),
                                                 sizeof(DbIndex*)));
    return db;
}

int openDatabase(const char* root, const char* home, int api, Database** dbp, int mode, int perms,
                 int flags)
{
    if (!state.tagsInitDone || state.tags.empty()) {
        dbiTagsInit();
        state.tagsInitDone = true;
    }
    // An api outside -1 to 3 turns into -1, which makes dbiOpenIndex probe the backends; 0 is
    // treated as 1.
    if (api < -1 || api > 3)
        api = -1;
    if (api == 0)
        api = 1;
    // Cleared before the first failure return, so the caller never keeps an old pointer after a
    // failed open.
    if (dbp)
        *dbp = nullptr;
    if ((mode & O_ACCMODE) == O_WRONLY)
        return 1;
    Database* db = newDatabase(root, home, mode, perms, flags);
    if (db == nullptr)
        return 1;
    if (vokdbRecoverRebuild(db->root, db->home, db->mode) != 0) {
        vokdbClose(db);
        return 1;
    }

    // No environment files are unlinked here, stale or not: the region
    // files may be another process's, in use. An environment left by a
    // process that died is recovered when it is opened (DB_REGISTER).

    db->api = api;
    int rc = 0;
    // The loop ends once Packages is open. As that is slot 0, the other indexes stay closed until
    // dbiOpenIndex is called for them.
    for (int slot = 0; slot < db->slotCount; slot++) {
        int tag = dbiTagOfSlot(slot);
        if (isPseudoIndex(tag))
            continue;
        if (dbiOpenIndex(db, tag, 0) == nullptr) {
            rc = -2;
            break;
        }
        if (tag == DBI_PACKAGES)
            break;
    }

    // With DB_OPEN_CHECK_ONLY or a null dbp the database is closed again, and the result can be 0
    // although no object is handed out.
    if (rc == 0 && !(flags & DB_OPEN_CHECK_ONLY) && dbp)
        *dbp = db;
    else
        vokdbClose(db);
    return rc;
}

int vokdbOpen(const char* root, Database** dbp, int mode, int perms)
{
    return openDatabase(root, nullptr, macroExpandNumber("%{_dbapi}"), dbp, mode, perms, 0);
}

// Creating a database makes every listed index, so that a later read-only
// open finds them all; one that cannot be made fails the create.
int vokdbCreate(const char* root, int perms)
{
    Database* db = nullptr;
    int rc = openDatabase(root, nullptr, macroExpandNumber("%{_dbapi}"), &db, O_CREAT | O_RDWR, perms, 0);
    if (rc != 0 || db == nullptr)
        return rc ? rc : 1;
    // One failure does not stop the loop: the remaining indexes are still made, and the first
    // error is returned in preference to the result of closing.
    for (int slot = 0; slot < db->slotCount; slot++) {
        int tag = dbiTagOfSlot(slot);
        if (isPseudoIndex(tag) || db->slots[slot])
            continue;
        if (dbiOpenIndex(db, tag, 0) == nullptr && rc == 0)
            rc = -2;
    }
    int xx = vokdbClose(db);
    return rc ? rc : xx;
}

int vokdbVerify(const char* root)
{
    Database* db = nullptr;
    int rc = openDatabase(root, nullptr, macroExpandNumber("%{_dbapi}"), &db, O_RDONLY, 0644, 0);
    if (rc == 0 && db) {
        rc = vokdbOpenAllIndexes(db);
        for (int slot = db->slotCount - 1; slot >= 0; slot--) {
            DbIndex* dbi = db->slots[slot];
            if (dbi == nullptr)
                continue;
            // The slot is emptied first because verifying closes and frees the index; vokdbClose
            // would otherwise close it a second time.
            db->slots[slot] = nullptr;
            int xx = dbiVerifyIndex(dbi, 0);
            if (xx && rc == 0)
                rc = xx;
        }
        int xx = vokdbClose(db);
        if (xx && rc == 0)
            rc = xx;
    }
    return rc;
}

int vokdbOpenAllIndexes(Database* db)
{
    if (db == nullptr)
        return -2;
    for (int slot = 0; slot < db->slotCount; slot++) {
        int tag = dbiTagOfSlot(slot);
        if (isPseudoIndex(tag) || db->slots[slot])
            continue;
        // The result is not looked at: an index that cannot be opened leaves its slot empty, and
        // the return value stays 0.
        dbiOpenIndex(db, tag, 0);
    }
    return 0;
}

int vokdbSyncAll(Database* db)
{
    if (db == nullptr)
        return 0;
    // Every open index is synced even after a failure, and the first error is the one returned.
    int rc = 0;
    for (int slot = 0; slot < db->slotCount; slot++) {
        if (db->slots[slot] == nullptr)
            continue;
        int xx = dbiSyncIndex(db->slots[slot], 0);
        if (xx && rc == 0)
            rc = xx;
    }
    return rc;
}

int vokdbClose(Database* db)
{
    if (db == nullptr)
        return 0;
    int rc = 0;
    // Going backwards closes Packages, in slot 0, last. In the Berkeley DB backend the last index
    // using the shared environment also closes that environment.
    for (int slot = db->slotCount - 1; slot >= 0; slot--) {
        DbIndex* dbi = db->slots[slot];
        if (dbi == nullptr)
            continue;
        db->slots[slot] = nullptr;
        int xx = dbiCloseIndex(dbi, 0);
        if (xx && rc == 0)
            rc = xx;
    }
    // The object is freed even when an index failed to close, so the caller must drop its pointer
    // whatever the result.
    freeDatabase(db);
    return rc;
}

DbIndex* dbiOpenIndex(Database* db, int tag, unsigned int /*flags*/)
{
    if (db == nullptr)
        return nullptr;
    int slot = dbiSlotOfTag(tag);
    // The second test covers a tag list that has grown since this Database was made, whose slots
    // array still has the old size.
    if (slot < 0 || slot >= db->slotCount)
        return nullptr;
    // Repeated calls return the same index. The Database owns it, so whoever closes it directly
    // must empty the slot first, as vokdbClose does.
    if (db->slots[slot])
        return db->slots[slot];

    int rebuildApi = macroExpandNumber("%{_dbapi_rebuild}");
    if (rebuildApi < 1 || rebuildApi > 3)
        rebuildApi = 3;
    // While vokdbRebuilding is set, the backend is probed for each index even if the database has
    // already settled on one.
    int wanted = vokdbRebuilding ? -1 : db->api;
    int report = slot % kReportSlots;
    DbIndex* dbi = nullptr;

    if (wanted != -1) {
        if (wanted < 0 || wanted >= DB_BACKEND_COUNT || DbBackendTable[wanted] == nullptr)
            return nullptr;
        errno = 0;
        int rc = DbBackendTable[wanted]->open(db, tag, &dbi);
        if (rc != 0) {
            // Positive results are errno values and get their text from strerror; negative ones
            // are printed as a number only.
            if (state.openReports[report]++ == 0)
                logMessage(kDbMessage, _("cannot open %s index using db%d - %s (%d)\n"), tagName(tag).c_str(),
                           wanted, rc > 0 ? strerror(rc) : "", rc);
            return nullptr;
        }
    } else {
        int found = -1;
        // Tries the highest number first: 3, then 1, since entry 2 is null. The first backend that
        // opens the index wins.
        for (int k = 3; k >= 1; k--) {
            if (DbBackendTable[k] == nullptr)
                continue;
            errno = 0;
            dbi = nullptr;
            if (DbBackendTable[k]->open(db, tag, &dbi) == 0 && dbi) {
                found = k;
                break;
            }
        }
        if (found < 0) {
            if (state.probeReports[report]++ == 0)
                logMessage(kDbMessage, _("cannot open %s index\n"), tagName(tag).c_str());
            return nullptr;
        }
        // The first successful probe settles the api, so outside a rebuild later opens go straight
        // to that backend.
        if (db->api == -1)
            db->api = found;
        // Outside a rebuild a probed index is kept only if its backend is the one named by
        // %{_dbapi_rebuild}. With a setting of 3, an index found by backend 1 is closed and null
        // is returned.
        if (found != rebuildApi && !vokdbRebuilding) {
            dbiCloseIndex(dbi, 0);
            return nullptr;
        }
    }
    if (dbi == nullptr)
        return nullptr;
    db->slots[slot] = dbi;
    return dbi;
}

int dbiOpenCursor(DbIndex* dbi, DbCursor* cursorp, unsigned int flags)
{
    if (dbi->debug)
        fprintf(stderr, "+++ RMW %s %s\n", tagName(dbi->tag).c_str(),
                (flags & DBI_WRITECURSOR) ? "WRITECURSOR" : "");
    // Success can come with a null cursor: the Berkeley DB backend does this for a shared cursor
    // when usecursors is off, and record calls then work on the database handle.
    return dbi->backend->copen(dbi, cursorp, flags);
}

int dbiCloseCursor(DbIndex* dbi, DbCursor cursor, unsigned int flags)
{
    if (dbi->debug)
        fprintf(stderr, "--- RMW %s\n", tagName(dbi->tag).c_str());
    // In a transactional Berkeley DB index, closing a write cursor opened outside a change commits
    // its transaction, so a nonzero result can mean that its writes were lost.
    return dbi->backend->cclose(dbi, cursor, flags);
}

int dbiDeleteKey(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, unsigned int flags)
{
    // With a cursor, the Berkeley DB backend deletes the one record it finds under the key;
    // without one, it deletes all duplicates of the key.
    int rc = dbi->backend->cdel(dbi, cursor, key, backendKeyLength(key, keylen), flags);
    if (dbi->debug) {
        std::string text = dbi->tag != DBI_PACKAGES && key ? keyText(key, keylen, false) : "";
        fprintf(stderr, "    Del %s key (%p,%ld) %s rc %d\n", tagName(dbi->tag).c_str(), key,
                static_cast<long>(keylen), text.c_str(), rc);
    }
    return rc;
}

int dbiGetKey(DbIndex* dbi, DbCursor cursor, void** keyp, size_t* keylenp, void** datap,
              size_t* datalenp, unsigned int flags)
{
    size_t given = *keylenp;
    // A null key with a cursor asks the Berkeley DB backend for the next record; a non-null key
    // looks up that key. On success the pointers refer to memory the library manages, which a
    // later call may reuse.
    size_t sent = backendKeyLength(*keyp, given);
    *keylenp = sent;
    int rc = dbi->backend->cget(dbi, cursor, keyp, keylenp, datap, datalenp, flags);
    // Undoes the lengthening of an empty key: given 0, sent 1 and still 1 afterwards, the caller
    // sees 0 again. Another length from the backend is left alone.
    if (sent != given && *keylenp == sent)
        *keylenp = given;
    if (dbi->debug)
        traceRecord("Get", dbi, *keyp, *keylenp, *datap, *datalenp, *keylenp < 5, rc);
    return rc;
}

int dbiPutKey(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const void* data,
              size_t datalen, unsigned int flags)
{
    // With a cursor, the Berkeley DB backend adds the data as the last duplicate of the key.
    int rc = dbi->backend->cput(dbi, cursor, key, backendKeyLength(key, keylen), data, datalen, flags);
    if (dbi->debug)
        traceRecord("Put", dbi, key, keylen, data, datalen, keylen == 4, rc);
    return rc;
}

int dbiCountDuplicates(DbIndex* dbi, DbCursor cursor, unsigned int* countp, unsigned int flags)
{
    unsigned int count = 0;
    // The cursor must already stand on a record, since the count is of the duplicates of that key.
    // *countp is left untouched on failure.
    int rc = dbi->backend->ccount(dbi, cursor, &count, flags);
    if (rc == 0 && countp)
        *countp = count;
    if (rc == 0 && count > 1)
        fprintf(stderr, "    Count %s: %u rc %d\n", tagName(dbi->tag).c_str(), count, rc);
    return rc;
}

int dbiSyncIndex(DbIndex* dbi, unsigned int flags)
{
    if (dbi->debug)
        fprintf(stderr, "    Sync %s\n", tagName(dbi->tag).c_str());
    // Inside a change the Berkeley DB backend returns 0 without writing, because the commit's log
    // flush makes the data durable.
    return dbi->backend->sync(dbi, flags);
}

int dbiIsByteSwapped(DbIndex* dbi)
{
    return dbi->backend->byteswapped(dbi);
}

int dbiVerifyIndex(DbIndex* dbi, unsigned int flags)
{
    dbi->verify = 1;
    // Both values are copied out before the close, which frees dbi; the trace line below must not
    // read it. The check itself is done by the backend's close when it sees verify set.
    bool debug = dbi->debug;
    std::string name = tagName(dbi->tag);
    int rc = dbi->backend->close(dbi, flags);
    if (debug)
        fprintf(stderr, "    Verify %s rc %d\n", name.c_str(), rc);
    return rc;
}

int dbiCloseIndex(DbIndex* dbi, unsigned int flags)
{
    if (dbi->debug)
        fprintf(stderr, "    Close %s\n", tagName(dbi->tag).c_str());
    return dbi->backend->close(dbi, flags);
}

int signalsBlock(Database* /*db*/, sigset_t* saved)
{
    // The previous mask goes into saved and must reach signalsRestore unchanged. Nested pairs each
    // need their own variable, or the inner one overwrites the outer mask. SIGKILL and SIGSTOP
    // cannot be blocked.
    sigset_t all;
    sigfillset(&all);
    return sigprocmask(SIG_BLOCK, &all, saved);
}

int signalsRestore(Database* /*db*/, sigset_t* saved)
{
    return sigprocmask(SIG_SETMASK, saved, nullptr);
}

void vokdbResetState(void)
{
    // Drops the tag list, cached macro value and report counters, so the next openDatabase reads
    // the macros again. Open databases are not closed, and their slots have no tags until the list
    // is loaded again.
    state = DbState{};
    vokdbRebuilding = 0;
}
