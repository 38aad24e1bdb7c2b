// Match iterators over the Packages index and the lookups behind them.
#include "matchiter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <db.h>
#include <fnmatch.h>
#include <string>
#include <vector>

#include "header.h"
#include "i18n.h"
#include "voklog.h"
#include "vokmacro.h"
#include "voktag.h"
#include "vokutil.h"

namespace {

// Message numbers that logCode joins with a priority. kMsgSkipped is used for both kinds of
// skipped record: as a warning when the record is missing, as an error when it is damaged.
constexpr int kMsgSkipped = 139;
constexpr int kMsgRegcomp = 141;
constexpr int kMsgRegexec = 142;

// -1 until "%{?_query_selector_match}" was read.
int defaultMode = -1;

// Expands the macro once and keeps the answer until vokdbIteratorResetState. Any text other than
// the three names, the empty one included, means MIRE_DEFAULT, which leaves the choice to
// miPatternToRegex.
int configuredMode()
{
    if (defaultMode < 0) {
        char* text = macroExpandStrings("%{?_query_selector_match}", nullptr);
        if (strcmp(text, "strcmp") == 0)
            defaultMode = MIRE_STRCMP;
        else if (strcmp(text, "regex") == 0)
            defaultMode = MIRE_REGEX;
        else if (strcmp(text, "glob") == 0)
            defaultMode = MIRE_GLOB;
        else
            defaultMode = MIRE_DEFAULT;
        free(text);
    }
    return defaultMode;
}

// Looks at the instance alone; with a stable sort the items of one package keep their order among
// themselves.
bool itemBefore(const IndexItem& a, const IndexItem& b)
{
    return a.instance < b.instance;
}

// The bytes a stored blob announces: 8 + 16 * entries + data store.
bool blobFits(const void* data, size_t len)
{
    // The two counts take 8 bytes, so a shorter blob cannot even be measured.
    if (data == nullptr || len < 8)
        return false;
    const auto* p = static_cast<const unsigned char*>(data);
    // Both counts are stored high byte first and are put together byte by byte, whatever the
    // machine's order. In 64 bits the sum below cannot overflow, even with the largest counts.
    uint64_t entries = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
    uint64_t store = (uint64_t{p[4]} << 24) | (uint64_t{p[5]} << 16) | (uint64_t{p[6]} << 8) | p[7];
    // Two entries and a store of 20 bytes need 8 + 32 + 20 = 60 bytes. A longer blob passes, a
    // shorter one must not reach hdrCopyLoad, which is given no length.
    return 8 + 16 * entries + store <= len;
}

// A header's file list as the minimum-memory get hands it out.
struct FileList {
    Header* h;
    const char** baseNames = nullptr;
    const char** dirNames = nullptr;
    const int32_t* dirIndexes = nullptr;
    int32_t baseCount = 0, dirCount = 0, indexCount = 0;
    int32_t baseType = 0, dirType = 0;

    explicit FileList(Header* header) : h(header)
    {
        baseNames = static_cast<const char**>(get(VOKTAG_BASENAMES, VOK_STRING_ARRAY_TYPE, &baseType, &baseCount));
        dirNames = static_cast<const char**>(get(VOKTAG_DIRNAMES, VOK_STRING_ARRAY_TYPE, &dirType, &dirCount));
        int32_t indexType = 0;
        dirIndexes = static_cast<const int32_t*>(get(VOKTAG_DIRINDEXES, VOK_INT32_TYPE, &indexType, &indexCount));
    }
    // The entry's data, with a count of 0 unless it has the type wanted;
    // *type is what the release takes.
    void* get(int32_t tag, int32_t wanted, int32_t* type, int32_t* count)
    {
        const void* data = nullptr;
        // Data of the wrong type is still returned, with its real type, so that the destructor can
        // release it properly. The count of 0 makes valid() refuse every file, so it is never read
        // as the wanted type.
        if (!hdrGetEntryMinMemory(h, tag, type, &data, count) || *type != wanted)
            *count = 0;
        return const_cast<void*>(data);
    }
    ~FileList()
    {
        hdrFreeData(baseNames, baseType);
        hdrFreeData(dirNames, dirType);
    }
    // A copy would release the same lists a second time.
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;

    // A stored tag index is used only when it names a file whose
    // directory index names a directory.
    bool valid(uint32_t file) const
    {
        // Both lists must reach the file: with three base names and two directory indexes, files 0
        // and 1 pass and file 2 does not.
        if (file >= static_cast<uint32_t>(baseCount) || file >= static_cast<uint32_t>(indexCount))
            return false;
        int32_t dx = dirIndexes[file];
        return dx >= 0 && dx < dirCount;
    }
};

// The header of one instance, read through an iterator on Packages.
MatchIterator* iteratorOnInstance(Database* db, uint32_t instance)
{
    // The address of the local parameter is good enough, since vokdbIteratorNew copies the key.
    return vokdbIteratorNew(db, DBI_PACKAGES, &instance, sizeof(instance));
}

// Releases what the selector points to but not the selector itself, which is a slot of the
// iterator's array. preg is set only in regex mode.
void freeSelector(MatchSelector& s)
{
    free(s.pattern);
    if (s.preg) {
        regfree(s.preg);
        free(s.preg);
    }
}

bool selectorSucceeds(const MatchSelector& s, const char* value)
{
    // A matching error is nonzero like a plain mismatch, so it fails an ordinary selector and lets
    // a negated one succeed.
    int rc = miMatchPattern(&s, value);
    return s.negate ? rc != 0 : rc == 0;
}

// Whether h fails the selectors of mi.
bool skipHeader(const MatchIterator* mi, Header* h)
{
    if (h == nullptr || mi->selectorCount == 0)
        return false;
    // The selectors are sorted by tag, so those for one tag are neighbours. One success within a
    // tag is enough, but each tag needs one: names "foo" or "bar" with version "1.0" accept bar
    // 1.0 and refuse bar 2.0.
    for (int i = 0; i < mi->selectorCount;) {
        int tag = mi->selectors[i].tag;
        int end = i;
        while (end < mi->selectorCount && mi->selectors[end].tag == tag)
            end++;
        int32_t type = 0, count = 0;
        const void* data = nullptr;
        // A tag the header does not have puts no condition on it, and the next group is tried.
        if (!hdrGetEntryMinMemory(h, tag, &type, &data, &count)) {
            i = end;
            continue;
        }
        std::vector<std::string> values;
        char number[32];
        switch (type) {
        case VOK_CHAR_TYPE:
        case VOK_INT8_TYPE:
            // Numbers are compared as decimal text, and only the first value of an array is looked
            // at.
            snprintf(number, sizeof number, "%d", static_cast<int>(*static_cast<const int8_t*>(data)));
            values.emplace_back(number);
            break;
        case VOK_INT16_TYPE:
            snprintf(number, sizeof number, "%d", static_cast<int>(*static_cast<const int16_t*>(data)));
            values.emplace_back(number);
            break;
        case VOK_INT32_TYPE:
            snprintf(number, sizeof number, "%d", static_cast<int>(*static_cast<const int32_t*>(data)));
            values.emplace_back(number);
            break;
        case VOK_STRING_TYPE:
            values.emplace_back(static_cast<const char*>(data));
            break;
        case VOK_STRING_ARRAY_TYPE:
        case VOK_I18NSTRING_TYPE:
            for (int32_t k = 0; k < count; k++)
                values.emplace_back(static_cast<const char* const*>(data)[k]);
            break;
        // Other types give no text to compare, so the group has no success and the header is
        // skipped, even when the selectors are negated.
        default:
            break;
        }
        // The values were copied into strings above, so the header's data can go before the
        // matching starts.
        hdrFreeData(data, type);
        bool group = false;
        // A negated selector succeeds as soon as one value fails to match: "!a" accepts an array
        // that holds "a" and "b".
        for (int j = i; j < end && !group; j++)
            for (const std::string& v : values)
                if (selectorSucceeds(mi->selectors[j], v.c_str())) {
                    group = true;
                    break;
                }
        if (!group)
            return true;
        i = end;
    }
    return false;
}

// The record under an instance's item was not there.
// The instance a Packages key names; 0 for a key too short to hold one.
uint32_t keyWord(const void* key, size_t keylen)
{
    uint32_t word = 0;
    // Copied rather than read through a cast, as a key from the database need not be aligned for a
    // 32-bit load.
    if (key != nullptr && keylen >= sizeof(word))
        memcpy(&word, key, sizeof(word));
    return word;
}

void reportDangling(const MatchIterator* mi, uint32_t instance)
{
    logMessage(logCode(kMsgSkipped, LOGPRI_WARNING), _("vokdb: %s index names missing header instance #%u, skipping.\n"),
               vokTagName(mi->tag), instance);
}

// Ends the walk: the current header is written back when changed, then
// released.
Header* endWalk(MatchIterator* mi, DbIndex* packages, int error)
{
    // The write must come before the release and uses prevOffset, the instance h was loaded from.
    // Without an open index the change is not written.
    if (mi->h && mi->modified && mi->prevOffset && packages)
        dbiUpdateRecord(packages, mi->cursor, mi->prevOffset, mi->h);
    hdrFree(mi->h);
    mi->h = nullptr;
    mi->modified = 0;
    // With prevOffset at 0 vokdbIteratorOffset reports no current record, and done makes later
    // calls of vokdbIteratorNext return at once while error stays readable.
    mi->prevOffset = 0;
    mi->error = error;
    mi->done = 1;
    return nullptr;
}

}  // namespace

void vokdbIteratorResetState(void)
{
    // Makes the next vokdbIteratorAddPattern expand the macro again, which is needed after its
    // definition has changed.
    defaultMode = -1;
}

MatchIterator* vokdbIteratorNew(Database* db, int tag, const void* key, size_t keylen)
{
    if (db == nullptr)
        return nullptr;
    // A label is looked up in the name index, but its key is taken apart by dbiFindByLabel instead
    // of being used as it stands.
    bool label = tag == DBI_LABEL;
    if (label)
        tag = VOKTAG_NAME;
    DbIndex* dbi = dbiOpenIndex(db, tag, 0);
    if (dbi == nullptr)
        return nullptr;
    if (dbi->rmw)
        fprintf(stderr, "*** RMW %s %p\n", vokTagName(tag), dbi->rmw);
    dbi->lastOffset = 0;

    // A length of 0 means a text key. A Packages key is a binary instance number, so its length is
    // taken as given.
    if (key != nullptr && tag != DBI_PACKAGES && keylen == 0)
        keylen = strlen(static_cast<const char*>(key));

    // A key of another index is resolved to its set of instances right here. A Packages key is
    // only read by vokdbIteratorNext. Without a key there is no set, and unless vokdbIteratorGrow
    // or vokdbIteratorAppend makes one, the walk covers the whole of Packages, whatever the tag.
    IndexSet* set = nullptr;
    if (key != nullptr && tag != DBI_PACKAGES) {
        int rc;
        if (tag == VOKTAG_BASENAMES) {
            rc = dbiFindByFile(db, static_cast<const char*>(key), &set);
        } else {
            DbCursor cursor = nullptr;
            dbiOpenCursor(dbi, &cursor, 0);
            if (label)
                rc = dbiFindByLabel(dbi, cursor, static_cast<const char*>(key), &set);
            else
                rc = dbiLookupKey(dbi, cursor, key, keylen, &set);
            dbiCloseCursor(dbi, cursor, 0);
        }
        // No match and a failed lookup look the same to the caller: both give NULL.
        if (rc != 0) {
            indexSetFree(set);
            return nullptr;
        }
    }

    auto* mi = static_cast<MatchIterator*>(vokCalloc(1, sizeof(MatchIterator)));
    if (key != nullptr) {
        // The iterator keeps its own copy, so the caller's buffer may go; the extra byte ends a
        // text key.
        mi->key = static_cast<char*>(vokMalloc(keylen + 1));
        memcpy(mi->key, key, keylen);
        mi->key[keylen] = '\0';
        mi->keylen = keylen;
    }
    mi->db = db;
    mi->tag = tag;
    mi->set = set;
    return mi;
}

// Loads the next header that passes the selectors. The iterator owns it: it stays good until a
// later call moves to another record or ends the walk, or until vokdbIteratorFree, so a caller
// must not release it.
Header* vokdbIteratorNext(MatchIterator* mi)
{
    if (mi == nullptr || mi->done)
        return nullptr;
    DbIndex* dbi = dbiOpenIndex(mi->db, DBI_PACKAGES, 0);
    if (dbi == nullptr)
        return nullptr;
    if (mi->cursor == nullptr) {
        // The cursor is opened on the first call and not at creation, so that
        // vokdbIteratorSetRewrite can still choose its flags before that.
        int rc = dbiOpenCursor(dbi, &mi->cursor, static_cast<unsigned>(mi->cursorFlags | DBI_ITERATOR));
        if (rc != 0)
            return endWalk(mi, nullptr, rc);
    }
    dbi->lastOffset = mi->prevOffset;
    bool legacy = dbi->api == 1;

    for (;;) {
        void* data = nullptr;
        size_t datalen = 0;
        bool fetched = false;
        if (mi->set) {
            if (mi->setIndex >= mi->set->count)
                return endWalk(mi, dbi, 0);
            mi->offset = mi->set->items[mi->setIndex].instance;
            mi->tagIndex = mi->set->items[mi->setIndex].tagIndex;
            // From here on setIndex is one past the current item; vokdbFindFingerprints counts on
            // this when it looks for the item it was handed.
            mi->setIndex++;
        } else {
            // One record by its key is handed out once.
            if (mi->key && mi->setIndex > 0)
                return endWalk(mi, dbi, 0);
            // Record 0 is the instance counter, no package. Asked for by
            // its key it is not read at all: the single-file backend takes
            // a keyed read of 0 for the reservation of a new block.
            if (mi->key && keyWord(mi->key, mi->keylen) == 0)
                return endWalk(mi, dbi, 0);
            // Without a key, k goes in as NULL and comes back as the key of the record found,
            // which names its instance. setIndex only counts the reads here.
            void* k = mi->key;
            size_t klen = mi->keylen;
            int rc = dbiGetKey(dbi, mi->cursor, &k, &klen, &data, &datalen, 0);
            if (rc == DB_NOTFOUND)
                return endWalk(mi, dbi, 0);
            if (rc != 0)
                return endWalk(mi, dbi, rc);
            fetched = true;
            mi->setIndex++;
            const uint32_t word = keyWord(k, klen);
            // Record 0 is passed over wherever a walk meets it; a key of 0
            // without data is no record at all, and the walk ends there.
            if (word == 0) {
                if (data == nullptr || datalen == 0)
                    return endWalk(mi, dbi, 0);
                continue;
            }
            mi->offset = word;
        }
        if (mi->offset == 0)
            continue;

        // Several items can name one package, such as files 2 and 7 of instance 5. The second call
        // then returns the header already held, with pending changes intact, and only tagIndex
        // moves on. This works for neighbouring items; otherwise the header is loaded again.
        if (mi->prevOffset && mi->offset == mi->prevOffset && mi->h)
            return mi->h;

        // An item of a set carries only the instance number, so its record is read now. A missing
        // record costs one warning and the walk goes on, while any other failure ends it.
        if (!fetched) {
            uint32_t word = mi->offset;
            void* k = &word;
            size_t klen = sizeof(word);
            int rc = dbiGetKey(dbi, mi->cursor, &k, &klen, &data, &datalen, 0);
            if (rc == DB_NOTFOUND) {
                reportDangling(mi, mi->offset);
                continue;
            }
            if (rc != 0)
                return endWalk(mi, dbi, rc);
        }

        Header* h = blobFits(data, datalen) ? hdrCopyLoad(data) : nullptr;
        // With api 1 the buffer from dbiGetKey is released here, so it must be freed only after
        // the header was loaded from it, and also when that load failed.
        if (legacy)
            free(data);
        if (h == nullptr || !hdrHasEntry(h, VOKTAG_NAME)) {
            logMessage(logCode(kMsgSkipped, LOGPRI_ERR), _("vokdb: damaged header instance #%u retrieved, skipping.\n"),
                       mi->offset);
            hdrFree(h);
            // A walk by one key has no other record to try.
            if (mi->key && !mi->set)
                return endWalk(mi, dbi, 0);
            continue;
        }
        if (skipHeader(mi, h)) {
            hdrFree(h);
            if (mi->key && !mi->set)
                return endWalk(mi, dbi, 0);
            continue;
        }

        // The old header is written back only once its successor is ready, and under prevOffset,
        // because mi->offset already names the new record. Skipped records on the way leave the
        // old header in place.
        if (mi->h && mi->modified && mi->prevOffset)
            dbiUpdateRecord(dbi, mi->cursor, mi->prevOffset, mi->h);
        hdrFree(mi->h);
        mi->h = h;
        mi->prevOffset = mi->offset;
        mi->modified = 0;
        return h;
    }
}

// Writes back a change still pending, then releases everything the iterator owns. After a finished
// walk there is nothing left to write, since endWalk cleared h and modified. The NULL result lets
// a caller clear its pointer in the same statement.
MatchIterator* vokdbIteratorFree(MatchIterator* mi)
{
    if (mi == nullptr)
        return nullptr;
    DbIndex* dbi = dbiOpenIndex(mi->db, DBI_PACKAGES, 0);
    if (dbi && mi->h && mi->modified && mi->cursor && mi->prevOffset)
        dbiUpdateRecord(dbi, mi->cursor, mi->prevOffset, mi->h);
    hdrFree(mi->h);
    if (dbi && dbi->rmw)
        dbiCloseCursor(dbi, dbi->rmw, 0);
    for (int i = 0; i < mi->selectorCount; i++)
        freeSelector(mi->selectors[i]);
    free(mi->selectors);
    // The cursor is closed only now because the write above still needed it.
    if (dbi && mi->cursor)
        dbiCloseCursor(dbi, mi->cursor, DBI_ITERATOR);
    indexSetFree(mi->set);
    free(mi->key);
    free(mi);
    return nullptr;
}

int vokdbIteratorError(const MatchIterator* mi)
{
    // Stays 0 when the walk ended because there were no more records.
    return mi ? mi->error : 0;
}

// Returns a new string that the caller frees, and replaces MIRE_DEFAULT in *modep by the mode the
// string is meant for. An explicit mode keeps the pattern as written. By default file names become
// globs, and other tags get an anchored regular expression: "lib*.so" turns into "^lib.*\.so$".
char* miPatternToRegex(int tag, int* modep, const char* pattern)
{
    if (*modep != MIRE_DEFAULT && *modep <= MIRE_GLOB)
        return vokStrdup(pattern);
    if (tag == VOKTAG_BASENAMES || tag == VOKTAG_DIRNAMES) {
        *modep = MIRE_GLOB;
        return vokStrdup(pattern);
    }
    *modep = MIRE_REGEX;
    std::string out;
    if (pattern[0] != '^')
        out += '^';
    bool brackets = false;
    char prev = '\0';
    for (const char* s = pattern; *s; prev = *s, s++) {
        char c = *s;
        // Inside brackets the text is copied unchanged, so "[.*]" keeps its plain dot and star. A
        // ']' directly after the '[' is a member of the set and does not close it.
        if (brackets) {
            if (c == ']' && prev != '[')
                brackets = false;
            out += c;
            continue;
        }
        switch (c) {
        case '.':
            out += "\\.";
            break;
        case '*':
            out += ".*";
            break;
        case '\\':
            out += c;
            // The escaped character is taken along in the same round, otherwise "\*" would be
            // widened to "\.*".
            if (s[1] != '\0') {
                s++;
                out += *s;
            }
            break;
        case '[':
            brackets = true;
            out += c;
            break;
        default:
            out += c;
            break;
        }
    }
    // The length test comes first because an empty pattern has no last character; it ends up as
    // "^$" and matches only the empty text.
    size_t len = strlen(pattern);
    if (len == 0 || pattern[len - 1] != '$')
        out += '$';
    return vokStrdup(out.c_str());
}

int miSelectorCompare(const void* a, const void* b)
{
    return static_cast<const MatchSelector*>(a)->tag - static_cast<const MatchSelector*>(b)->tag;
}

// Adds one condition for vokdbIteratorNext to apply. Returns 0 when it was added, and also when mi
// or pattern is NULL and nothing was done; -1 for a mode out of range; or the code of regcomp,
// with the iterator unchanged.
int vokdbIteratorAddPattern(MatchIterator* mi, int tag, int mode, const char* pattern)
{
    int configured = configuredMode();
    if (mi == nullptr || pattern == nullptr)
        return 0;
    if (mode < MIRE_DEFAULT || mode > MIRE_GLOB)
        return -1;
    int negate = 0;
    // The mark has to go before the conversion, or it would end up inside the anchored expression:
    // "!foo" is stored as "^foo$" with negate set.
    if (*pattern == '!') {
        negate = 1;
        pattern++;
    }
    if (mode == MIRE_DEFAULT)
        mode = configured;
    // May change mode, so the tests below must look at the value after this call.
    char* stored = miPatternToRegex(tag, &mode, pattern);

    MatchSelector s = {};
    s.tag = tag;
    s.mode = mode;
    s.pattern = stored;
    s.negate = negate;
    if (mode == MIRE_REGEX) {
        s.cflags = REG_EXTENDED | REG_NOSUB;
        s.preg = static_cast<regex_t*>(vokCalloc(1, sizeof(regex_t)));
        int rc = regcomp(s.preg, stored, s.cflags);
        if (rc != 0) {
            char msg[256];
            regerror(rc, s.preg, msg, sizeof msg);
            logMessage(logCode(kMsgRegcomp, LOGPRI_ERR), "%s: regcomp failed: %s\n", stored, msg);
            free(s.preg);
            free(stored);
            return rc;
        }
    } else if (mode == MIRE_GLOB) {
        s.fnflags = FNM_PATHNAME | FNM_PERIOD;
    }
    mi->selectors = static_cast<MatchSelector*>(
        vokRealloc(mi->selectors, sizeof(MatchSelector) * static_cast<size_t>(mi->selectorCount + 1)));
    // The pattern and the compiled expression now belong to the array and are released by
    // vokdbIteratorFree.
    mi->selectors[mi->selectorCount++] = s;
    // skipHeader finds the selectors of one tag by scanning neighbours, so the order must hold
    // after each addition.
    std::stable_sort(mi->selectors, mi->selectors + mi->selectorCount,
                     [](const MatchSelector& a, const MatchSelector& b) { return a.tag < b.tag; });
    return 0;
}

// Gives 0 for a match, 1 for none and -1 for an error or an unknown mode. MIRE_DEFAULT counts as
// unknown here; selectors stored by vokdbIteratorAddPattern never have it, because the conversion
// has replaced it.
int miMatchPattern(const MatchSelector* mire, const char* value)
{
    switch (mire->mode) {
    case MIRE_STRCMP:
        return strcmp(mire->pattern, value) == 0 ? 0 : 1;
    case MIRE_REGEX: {
        int rc = regexec(mire->preg, value, 0, nullptr, mire->eflags);
        if (rc == 0 || rc == REG_NOMATCH)
            return rc == 0 ? 0 : 1;
        char msg[256];
        regerror(rc, mire->preg, msg, sizeof msg);
        logMessage(logCode(kMsgRegexec, LOGPRI_ERR), "%s: regexec failed: %s\n", mire->pattern, msg);
        return -1;
    }
    case MIRE_GLOB: {
        int rc = fnmatch(mire->pattern, value, mire->fnflags);
        if (rc == 0)
            return 0;
        return rc == FNM_NOMATCH ? 1 : -1;
    }
    default:
        return -1;
    }
}

int miSkipHeader(MatchIterator* mi)
{
    return mi && skipHeader(mi, mi->h) ? 1 : 0;
}

int vokdbIteratorSetVersion(MatchIterator* mi, const char* version)
{
    // Goes through the default mode, so the text is a pattern and not a plain string: unless the
    // macro says otherwise, "1.0" is matched as "^1\.0$". A NULL version adds no condition.
    return vokdbIteratorAddPattern(mi, VOKTAG_VERSION, MIRE_DEFAULT, version);
}

int vokdbIteratorSetRelease(MatchIterator* mi, const char* release)
{
    return vokdbIteratorAddPattern(mi, VOKTAG_RELEASE, MIRE_DEFAULT, release);
}

int vokdbIteratorSetRewrite(MatchIterator* mi, int rewrite)
{
    if (mi == nullptr)
        return 0;
    // Changes only the flags for a cursor still to be opened, so it must be called before the
    // first vokdbIteratorNext.
    int previous = mi->cursorFlags & DBI_WRITECURSOR ? 1 : 0;
    if (rewrite)
        mi->cursorFlags |= DBI_WRITECURSOR;
    else
        mi->cursorFlags &= ~DBI_WRITECURSOR;
    return previous;
}

int vokdbIteratorSetModified(MatchIterator* mi, int modified)
{
    if (mi == nullptr)
        return 0;
    // Only sets the mark. The header is written when the walk moves to another record, ends or is
    // freed, and the mark is cleared with each newly loaded header.
    int previous = mi->modified;
    mi->modified = modified;
    return previous;
}

uint32_t vokdbIteratorOffset(const MatchIterator* mi)
{
    // The instance of the header last returned, 0 before the first one and after the end.
    return mi ? mi->prevOffset : 0;
}

uint32_t vokdbIteratorTagIndex(const MatchIterator* mi)
{
    // The position within the tag's array that the current set item points at, such as the file's
    // number for base names. It stays 0 in a walk without a set.
    return mi ? mi->tagIndex : 0;
}

int vokdbIteratorCount(const MatchIterator* mi)
{
    return mi ? indexSetCount(mi->set) : 0;
}

Database* vokdbIteratorDatabase(const MatchIterator* mi)
{
    return mi ? mi->db : nullptr;
}

void vokdbIteratorSort(MatchIterator* mi)
{
    if (mi == nullptr || mi->set == nullptr || mi->set->count < 1)
        return;
    // Brings the items of one package together, so that its header is loaded once. The walk's
    // position is not reset, so sort before the first vokdbIteratorNext.
    std::stable_sort(mi->set->items, mi->set->items + mi->set->count, itemBefore);
    mi->sorted = 1;
}

// Looks up one more key in the iterator's own index and adds the hits to its set, unsorted. On a
// nonzero result the set is as it was. A walk that has ended stays ended, so all growing has to
// come first.
int vokdbIteratorGrow(MatchIterator* mi, const void* key, size_t keylen, int fpNum)
{
    if (mi == nullptr || key == nullptr)
        return 1;
    DbIndex* dbi = dbiOpenIndex(mi->db, mi->tag, 0);
    if (dbi == nullptr)
        return 1;
    if (keylen == 0)
        keylen = strlen(static_cast<const char*>(key));
    DbCursor cursor = nullptr;
    dbiOpenCursor(dbi, &cursor, 0);
    IndexSet* found = nullptr;
    int rc = dbiLookupKey(dbi, cursor, key, keylen, &found);
    dbiCloseCursor(dbi, cursor, 0);
    if (rc == 0) {
        // Each item remembers which request it came from, so that vokdbFindFingerprints can sort
        // the hits back to their fingerprints.
        for (int i = 0; i < found->count; i++)
            found->items[i].fingerprintNumber = fpNum;
        if (mi->set == nullptr)
            mi->set = static_cast<IndexSet*>(vokCalloc(1, sizeof(IndexSet)));
        indexSetAppend(mi->set, found->items, found->count, sizeof(IndexItem), 0);
        mi->sorted = 0;
    }
    indexSetFree(found);
    return rc;
}

int vokdbIteratorPrune(MatchIterator* mi, uint32_t* instances, int count, int sorted)
{
    if (mi == nullptr || instances == nullptr || count < 1)
        return 1;
    // Without a set there is nothing to prune, and the call still reports success.
    if (mi->set)
        indexSetPrune(mi->set, instances, count, sizeof(uint32_t), sorted);
    return 0;
}

int vokdbIteratorAppend(MatchIterator* mi, const uint32_t* instances, int count)
{
    if (mi == nullptr || instances == nullptr || count < 1)
        return 1;
    if (mi->set == nullptr)
        mi->set = static_cast<IndexSet*>(vokCalloc(1, sizeof(IndexSet)));
    for (int i = 0; i < count; i++) {
        // Only the instance is known here, so the tag index and the other fields are 0.
        IndexItem item = {instances[i], 0, 0, 0};
        indexSetAppend(mi->set, &item, 1, sizeof(item), 0);
    }
    mi->sorted = 0;
    return 0;
}

// Returns 0 with the matches in *setp, 1 for none and 2 for an error. The name is an exact key;
// version and release are patterns, tested by opening an iterator on each instance found.
int dbiFindMatches(DbIndex* dbi, DbCursor cursor, const char* name, const char* version,
                   const char* release, IndexSet** setp)
{
    int rc = dbiLookupKey(dbi, cursor, name, strlen(name), setp);
    if (rc != 0) {
        *setp = indexSetFree(*setp);
        // dbiFindByLabel goes on to its next reading after a 1 and stops after a 2, so this
        // mapping decides whether a failed lookup ends the search.
        return rc > 0 ? 2 : 1;
    }
    if (version == nullptr && release == nullptr)
        return 0;
    IndexSet* set = *setp;
    int kept = 0;
    int result = 0;
    for (int i = 0; i < set->count && result == 0; i++) {
        uint32_t instance = set->items[i].instance;
        if (instance == 0)
            continue;
        MatchIterator* mi = iteratorOnInstance(dbi->database, instance);
        if (mi == nullptr)
            continue;
        if ((version && vokdbIteratorSetVersion(mi, version) != 0) ||
            (release && vokdbIteratorSetRelease(mi, release) != 0)) {
            result = 2;
        } else if (vokdbIteratorNext(mi) != nullptr) {
            // Matches are moved to the front of the same array. kept never passes i, so only items
            // already examined are overwritten: of A, B, C without a match for B, A and C remain.
            set->items[kept++] = set->items[i];
        }
        vokdbIteratorFree(mi);
    }
    set->count = kept;
    if (result == 0 && kept == 0)
        result = 1;
    if (result != 0)
        *setp = indexSetFree(*setp);
    return result;
}

// The next '-' outside brackets, from position from down to (not
// including) the first character; npos when there is none.
static size_t labelDash(const std::string& s, size_t from)
{
    bool brackets = false;
    char seen = '\0';
    for (size_t i = from; i > 0; i--) {
        char c = s[i];
        if (c == '[')
            brackets = true;
        else if (c == ']' && seen != '[')
            brackets = false;
        seen = c;
        if (!brackets && c == '-')
            return i;
    }
    return std::string::npos;
}

// Tries the readings in turn and moves on only after a 1. "foo-bar-1.0-2" is first a whole name,
// then name "foo-bar-1.0" with version "2", then name "foo-bar" with version "1.0" and release
// "2".
int dbiFindByLabel(DbIndex* dbi, DbCursor cursor, const char* label, IndexSet** setp)
{
    *setp = nullptr;
    if (label == nullptr || *label == '\0')
        return 1;
    int rc = dbiFindMatches(dbi, cursor, label, nullptr, nullptr, setp);
    if (rc != 1)
        return rc;
    std::string s = label;
    size_t last = labelDash(s, s.size() - 1);
    if (last == std::string::npos)
        return 1;
    std::string name = s.substr(0, last), tail = s.substr(last + 1);
    rc = dbiFindMatches(dbi, cursor, name.c_str(), tail.c_str(), nullptr, setp);
    if (rc != 1)
        return rc;
    // With the dash at position 1 only the first character is left of it, and that cannot separate
    // a name from a version.
    if (last < 2)
        return 1;
    size_t second = labelDash(s, last - 1);
    if (second == std::string::npos)
        return 1;
    // In "foo-1.0-2" the dashes are at 3 and 7, so the version is the 7 - 3 - 1 = 3 characters
    // from position 4.
    std::string first = s.substr(0, second), version = s.substr(second + 1, last - second - 1);
    return dbiFindMatches(dbi, cursor, first.c_str(), version.c_str(), tail.c_str(), setp);
}

// The index knows base names only, so it also finds files of that name in other directories. Each
// candidate's directory is fingerprinted and compared with the wanted one, which makes the result
// independent of how path is spelt.
int dbiFindByFile(Database* db, const char* path, IndexSet** setp)
{
    *setp = nullptr;
    if (path == nullptr)
        return -2;
    const char* slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string();
    std::string base = slash ? std::string(slash + 1) : std::string(path);

    DbIndex* dbi = dbiOpenIndex(db, VOKTAG_BASENAMES, 0);
    if (dbi == nullptr)
        return -2;
    FingerprintCache* cache = fpCacheCreate(20);
    Fingerprint want = fpLookup(cache, dir.c_str(), base.c_str(), 1);
    // For a relative or empty directory fpLookup makes a new subDir even with scareMem set, and it
    // must be freed below. For an absolute one subDir points into dir.
    bool ownSubDir = dir.empty() || dir[0] != '/';

    IndexSet* all = nullptr;
    DbCursor cursor = nullptr;
    dbiOpenCursor(dbi, &cursor, 0);
    int rc = dbiLookupKey(dbi, cursor, base.c_str(), base.size(), &all);
    dbiCloseCursor(dbi, cursor, 0);

    IndexSet* found = nullptr;
    if (rc == 0) {
        found = static_cast<IndexSet*>(vokCalloc(1, sizeof(IndexSet)));
        for (int i = 0; i < all->count;) {
            int end = i + 1;
            // Neighbouring items of one package are handled together, with one read of its header.
            while (end < all->count && all->items[end].instance == all->items[i].instance)
                end++;
            MatchIterator* mi = iteratorOnInstance(db, all->items[i].instance);
            Header* h = vokdbIteratorNext(mi);
            if (h) {
                // The lists refer to h, which the iterator owns, so they must leave scope before
                // vokdbIteratorFree.
                FileList files(h);
                for (int k = i; k < end; k++) {
                    uint32_t file = all->items[k].tagIndex;
                    if (!files.valid(file))
                        continue;
                    Fingerprint have = fpLookup(cache, files.dirNames[files.dirIndexes[file]],
                                                files.baseNames[file], 1);
                    if (fpEqual(&want, &have) == 0)
                        indexSetAppend(found, &all->items[k], 1, sizeof(IndexItem), 0);
                }
            }
            vokdbIteratorFree(mi);
            i = end;
        }
        if (found->count == 0) {
            found = indexSetFree(found);
            // The base name exists, but in no directory that matches, which counts as not found.
            rc = 1;
        }
    }
    indexSetFree(all);
    if (ownSubDir)
        free(const_cast<char*>(want.subDir));
    // want.entry belongs to the cache, so the cache must outlast every comparison.
    fpCacheFree(cache);
    *setp = found;
    return rc;
}

int vokdbFindFingerprints(Database* db, const Fingerprint* fpList, IndexSet** sets, int count)
{
    // Created without a key, the iterator starts with no set and serves only to collect the hits
    // of all base names.
    MatchIterator* mi = vokdbIteratorNew(db, VOKTAG_BASENAMES, nullptr, 0);
    for (int i = 0; i < count; i++) {
        if (mi && fpList[i].baseName)
            vokdbIteratorGrow(mi, fpList[i].baseName, 0, i);
        // Every slot gets a set, empty at first, even when the index could not be opened; the
        // caller need not expect NULL.
        sets[i] = static_cast<IndexSet*>(vokCalloc(1, sizeof(IndexSet)));
    }
    if (mi == nullptr)
        return 0;
    // This test also keeps a search without hits from walking all of Packages, which is what an
    // iterator without a set does.
    if (mi->set && mi->set->count > 0) {
        FingerprintCache* cache = fpCacheCreate(mi->set->count);
        vokdbIteratorSort(mi);
        std::vector<const char*> bases;
        std::vector<int32_t> dirIndexes;
        std::vector<IndexItem> items;
        std::vector<Fingerprint> fps;
        Header* h;
        while ((h = vokdbIteratorNext(mi)) != nullptr) {
            // vokdbIteratorNext has already stepped past the item it used. For the sorted
            // instances 3, 3, 8 the first call leaves setIndex at 1, so start is 0 and end becomes
            // 2.
            int start = mi->setIndex - 1;
            int end = start + 1;
            while (end < mi->set->count && mi->set->items[end].instance == mi->set->items[start].instance)
                end++;
            FileList files(h);
            bases.clear();
            dirIndexes.clear();
            items.clear();
            for (int k = start; k < end; k++) {
                const IndexItem& item = mi->set->items[k];
                // fpLookupList does not check directory indexes, so a stale item has to be dropped
                // here.
                if (!files.valid(item.tagIndex) || item.fingerprintNumber < 0 || item.fingerprintNumber >= count)
                    continue;
                bases.push_back(files.baseNames[item.tagIndex]);
                dirIndexes.push_back(files.dirIndexes[item.tagIndex]);
                items.push_back(item);
            }
            // bases, dirIndexes, items and fps run in parallel: slot k describes the same file in
            // each.
            fps.resize(items.size());
            fpLookupList(cache, files.dirNames, bases.data(), dirIndexes.data(), static_cast<int>(items.size()),
                         fps.data());
            for (size_t k = 0; k < items.size(); k++)
                if (fpEqual(&fps[k], &fpList[items[k].fingerprintNumber]) == 0)
                    indexSetAppend(sets[items[k].fingerprintNumber], &items[k], 1, sizeof(IndexItem), 0);
            // The whole group is done, so the next call starts with the following package.
            mi->setIndex = end;
        }
        fpCacheFree(cache);
    }
    vokdbIteratorFree(mi);
    return 0;
}
