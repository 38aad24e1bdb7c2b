// Index configuration: the option table, the option language of the
// configuration macros, and the constructor and destructor of DbIndex.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <db.h>

#include "i18n.h"
#include "voklog.h"
#include "vokmacro.h"
#include "voktag.h"
#include "vokutil.h"
#include "vokdb.h"
#include "dbi_internal.h"

namespace {

// Turns an option text into the settings of a new database index, and turns open flags back into
// option names. dbiNew fetches the text, cuts it into tokens in place and looks each one up in a
// table whose rows hold a field's address, a value and the way to store it. Those addresses lie in
// one static record, so parsing fills that record first and the result is then copied to the heap.
// Calls of dbiNew must therefore not overlap. An unknown option or a bad number is logged and
// skipped, and the remaining options still apply.
constexpr int kOptionMessage = logCode(126, LOGPRI_ERR);

// Options are parsed into this record, which is then copied into the new
// index and zeroed again.
DbIndex dbiTemplate;

// Rows of this kind collect bits, so several can share one field. The exact value also serves as a
// mark: applyOption honours '!' and dbiFlagsToText prints a name only where argInfo equals kOr.
constexpr int kOr = DBI_ARG_OR | DBI_ARG_VALUE;
// No operator bit is set here, so the value replaces the field and the last such option wins:
// "btree:hash" leaves DB_HASH.
constexpr int kSet = DBI_ARG_VALUE;

}  // namespace

// A transactional store shared by every process that opens the directory:
// each add or remove is one transaction over all the files it touches, the
// log makes it whole after a crash (recovery runs when the first process
// registers after one that died), readers and writers of different
// processes meet in one lock table, and every page carries a checksum.
// Every page a change touches costs a lock and a log record: pages of a
// file-system block hold a package's many small keys in few of them.
const char* const dbiDefaultConfig =
    "db3:hash:mpool:txn:log:lock:register:recover:log_autoremove:lk_maxwrite:chksum:usecursors:"
    "mp_mmapsize=8Mb:mp_size=512Kb:pagesize=4096:perms=0644";

// The address does two jobs: it is where a parsed value is stored, and dbiFlagsToText compares it
// to find the rows of one flag word. It is untyped, so the row's kind must match the member's
// type, with no help from the compiler.
#define F(member) (static_cast<void*>(&dbiTemplate.member))

// Berkeley DB 5.3 has no "client" (RPC), "force" and "txn_nosync" open
// flags and no "chkpoint" verbose category: those names are unknown options.
const DbIndexOption dbiOptionTable[] = {
    {"xa_create", 0, kOr, F(cflags), DB_XA_CREATE, nullptr, nullptr},

    {"create", 0, kOr, F(oeflags), DB_CREATE, nullptr, nullptr},
    {"thread", 0, kOr, F(oeflags), DB_THREAD, nullptr, nullptr},

    {"cdb", 0, kOr, F(eflags), DB_INIT_CDB, nullptr, nullptr},
    {"lock", 0, kOr, F(eflags), DB_INIT_LOCK, nullptr, nullptr},
    {"log", 0, kOr, F(eflags), DB_INIT_LOG, nullptr, nullptr},
    {"mpool", 0, kOr, F(eflags), DB_INIT_MPOOL, nullptr, nullptr},
    {"txn", 0, kOr, F(eflags), DB_INIT_TXN, nullptr, nullptr},
    {"joinenv", 0, kOr, F(eflags), DB_JOINENV, nullptr, nullptr},
    {"recover", 0, kOr, F(eflags), DB_RECOVER, nullptr, nullptr},
    {"recover_fatal", 0, kOr, F(eflags), DB_RECOVER_FATAL, nullptr, nullptr},
    {"shared", 0, kOr, F(eflags), DB_SYSTEM_MEM, nullptr, nullptr},
    {"use_environ_root", 0, kOr, F(eflags), DB_USE_ENVIRON_ROOT, nullptr, nullptr},
    {"use_environ", 0, kOr, F(eflags), DB_USE_ENVIRON, nullptr, nullptr},
    {"lockdown", 0, kOr, F(eflags), DB_LOCKDOWN, nullptr, nullptr},
    {"private", 0, kOr, F(eflags), DB_PRIVATE, nullptr, nullptr},
    {"register", 0, kOr, F(eflags), DB_REGISTER, nullptr, nullptr},

    {"txn_sync", 0, kOr, F(tflags), DB_TXN_SYNC, nullptr, nullptr},
    {"txn_nowait", 0, kOr, F(tflags), DB_TXN_NOWAIT, nullptr, nullptr},

    {"excl", 0, kOr, F(oflags), DB_EXCL, nullptr, nullptr},
    {"nommap", 0, kOr, F(oflags), DB_NOMMAP, nullptr, nullptr},
    {"rdonly", 0, kOr, F(oflags), DB_RDONLY, nullptr, nullptr},
    {"truncate", 0, kOr, F(oflags), DB_TRUNCATE, nullptr, nullptr},
    {"fcntl_locking", 0, kOr, F(oflags), DB_FCNTL_LOCKING, nullptr, nullptr},

    {"btree", 0, kSet, F(type), DB_BTREE, nullptr, nullptr},
    {"hash", 0, kSet, F(type), DB_HASH, nullptr, nullptr},
    {"recno", 0, kSet, F(type), DB_RECNO, nullptr, nullptr},
    {"queue", 0, kSet, F(type), DB_QUEUE, nullptr, nullptr},
    {"unknown", 0, kSet, F(type), DB_UNKNOWN, nullptr, nullptr},

    {"root", 0, DBI_ARG_STRING, F(root), 0, nullptr, nullptr},
    {"home", 0, DBI_ARG_STRING, F(home), 0, nullptr, nullptr},
    {"file", 0, DBI_ARG_STRING, F(file), 0, nullptr, nullptr},
    {"subfile", 0, DBI_ARG_STRING, F(subfile), 0, nullptr, nullptr},
    {"mode", 0, DBI_ARG_INT, F(mode), 0, nullptr, nullptr},
    {"perms", 0, DBI_ARG_INT, F(perms), 0, nullptr, nullptr},
    {"shmkey", 0, DBI_ARG_LONG, F(shmkey), 0, nullptr, nullptr},
    {"tmpdir", 0, DBI_ARG_STRING, F(tmpdir), 0, nullptr, nullptr},
    {"host", 0, DBI_ARG_STRING, F(host), 0, nullptr, nullptr},
    {"server", 0, DBI_ARG_STRING, F(host), 0, nullptr, nullptr},
    {"cl_timeout", 0, DBI_ARG_LONG, F(clTimeout), 0, nullptr, nullptr},
    {"sv_timeout", 0, DBI_ARG_LONG, F(svTimeout), 0, nullptr, nullptr},

    {"verify", 0, DBI_ARG_SWITCH, F(verify), 0, nullptr, nullptr},
    {"teardown", 0, DBI_ARG_SWITCH, F(teardown), 0, nullptr, nullptr},
    {"usecursors", 0, DBI_ARG_SWITCH, F(usecursors), 0, nullptr, nullptr},
    {"usedbenv", 0, DBI_ARG_SWITCH, F(usedbenv), 0, nullptr, nullptr},
    {"rmwcursor", 0, DBI_ARG_SWITCH, F(rmwcursor), 0, nullptr, nullptr},
    {"nofsync", 0, DBI_ARG_SWITCH, F(nofsync), 0, nullptr, nullptr},
    {"nodbsync", 0, DBI_ARG_SWITCH, F(nodbsync), 0, nullptr, nullptr},
    {"lockdbfd", 0, DBI_ARG_SWITCH, F(lockdbfd), 0, nullptr, nullptr},
    {"temporary", 0, DBI_ARG_SWITCH, F(temporary), 0, nullptr, nullptr},
    {"debug", 0, DBI_ARG_SWITCH, F(debug), 0, nullptr, nullptr},
    {"chksum", 0, DBI_ARG_SWITCH, F(chksum), 0, nullptr, nullptr},
    {"log_autoremove", 0, DBI_ARG_SWITCH, F(logAutoremove), 0, nullptr, nullptr},

    {"cachesize", 0, DBI_ARG_INT, F(cachesize), 0, nullptr, nullptr},
    {"errpfx", 0, DBI_ARG_STRING, F(errpfx), 0, nullptr, nullptr},
    {"region_init", 0, kSet, F(regionInit), 1, nullptr, nullptr},
    {"tas_spins", 0, DBI_ARG_INT, F(tasSpins), 0, nullptr, nullptr},

    {"deadlock", 0, kOr, F(verbose), DB_VERB_DEADLOCK, nullptr, nullptr},
    {"recovery", 0, kOr, F(verbose), DB_VERB_RECOVERY, nullptr, nullptr},
    {"waitsfor", 0, kOr, F(verbose), DB_VERB_WAITSFOR, nullptr, nullptr},
    {"verbose", 0, kSet, F(verbose), -1, nullptr, nullptr},

    {"lk_oldest", 0, kSet, F(lkDetect), DB_LOCK_OLDEST, nullptr, nullptr},
    {"lk_random", 0, kSet, F(lkDetect), DB_LOCK_RANDOM, nullptr, nullptr},
    {"lk_youngest", 0, kSet, F(lkDetect), DB_LOCK_YOUNGEST, nullptr, nullptr},
    {"lk_maxwrite", 0, kSet, F(lkDetect), DB_LOCK_MAXWRITE, nullptr, nullptr},

    {"lk_max", 0, DBI_ARG_INT, F(lkMax), 0, nullptr, nullptr},
    {"lg_bsize", 0, DBI_ARG_INT, F(lgBsize), 0, nullptr, nullptr},
    {"lg_max", 0, DBI_ARG_INT, F(lgMax), 0, nullptr, nullptr},
    {"tx_max", 0, DBI_ARG_INT, F(txMax), 0, nullptr, nullptr},
    {"lorder", 0, DBI_ARG_INT, F(lorder), 0, nullptr, nullptr},
    {"mp_mmapsize", 0, DBI_ARG_INT, F(mpMmapsize), 0, nullptr, nullptr},
    {"mp_size", 0, DBI_ARG_INT, F(mpSize), 0, nullptr, nullptr},
    {"pagesize", 0, DBI_ARG_INT, F(pagesize), 0, nullptr, nullptr},

    {"bt_dup", 0, kOr, F(btFlags), DB_DUP, nullptr, nullptr},
    {"bt_dupsort", 0, kOr, F(btFlags), DB_DUPSORT, nullptr, nullptr},
    {"bt_recnum", 0, kOr, F(btFlags), DB_RECNUM, nullptr, nullptr},
    {"bt_revsplitoff", 0, kOr, F(btFlags), DB_REVSPLITOFF, nullptr, nullptr},

    {"h_dup", 0, kOr, F(hFlags), DB_DUP, nullptr, nullptr},
    {"h_dupsort", 0, kOr, F(hFlags), DB_DUPSORT, nullptr, nullptr},
    {"h_ffactor", 0, DBI_ARG_INT, F(hFfactor), 0, nullptr, nullptr},
    {"h_nelem", 0, DBI_ARG_INT, F(hNelem), 0, nullptr, nullptr},

    {"re_renumber", 0, kOr, F(reFlags), DB_RENUMBER, nullptr, nullptr},
    {"re_snapshot", 0, kOr, F(reFlags), DB_SNAPSHOT, nullptr, nullptr},
    {"re_delim", 0, DBI_ARG_INT, F(reDelim), 0, nullptr, nullptr},
    {"re_len", 0, DBI_ARG_INT, F(reLen), 0, nullptr, nullptr},
    {"re_pad", 0, DBI_ARG_INT, F(rePad), 0, nullptr, nullptr},
    {"re_source", 0, DBI_ARG_STRING, F(reSource), 0, nullptr, nullptr},
    {"q_extentsize", 0, DBI_ARG_INT, F(qExtentsize), 0, nullptr, nullptr},

    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

#undef F

namespace {

// Combines value with the field's present content as the operator bits of argInfo ask. Clearing a
// flag uses AND with NOT: a field of 5 and a value of 4 give 5 & ~4 = 1.
template <typename T>
int storeWithOperator(T* field, int argInfo, T value)
{
    // The complement is taken before the operator is applied, so NOT works together with each of
    // them.
    if (argInfo & DBI_ARG_NOT)
        value = static_cast<T>(~value);
    switch (argInfo & DBI_ARG_OP_MASK) {
    case 0:
        *field = value;
        break;
    case DBI_ARG_XOR:
        *field ^= value;
        break;
    case DBI_ARG_AND:
        *field &= value;
        break;
    case DBI_ARG_OR:
        *field |= value;
        break;
    default:
        // More than one operator bit, or an unknown one, leaves the field as it was.
        return -19;
    }
    return 0;
}

// Names must match exactly, including case. The scan stops at the row with a null longName, so
// that row has to stay last in the table.
const DbIndexOption* findOption(const char* name)
{
    for (const DbIndexOption* row = dbiOptionTable; row->longName; row++)
        if (strcmp(row->longName, name) == 0)
            return row;
    return nullptr;
}

// The number of an int or long option, with an optional "Mb" or "Kb"
// multiplier, checked against the 32-bit range of the fields: a value the
// field cannot hold is reported and skipped rather than cut.
bool parseNumber(const char* name, const char* value, bool isLong, int32_t* out)
{
    // A number option written without '=' arrives here as NULL, and one with nothing after the '='
    // as an empty text.
    if (value == nullptr || *value == '\0') {
        logMessage(kOptionMessage, _("%s has invalid numeric value, skipped\n"), name);
        return false;
    }
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so it is
    // zeroed first and read straight after the call.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0644" is octal (420 decimal), "0x10" is 16 and
    // "4096" is decimal.
    long long n = strtoll(value, &end, 0);
    bool overflow = errno == ERANGE;
    if (*end != '\0') {
        int shift = 0;
        // Only the two letters after the digits are compared, without regard to case. "512Kb"
        // gives a shift of 10 and so 512 * 1024 = 524288.
        if (asciiStrNCaseCmp(end, "Mb", 2) == 0)
            shift = 20;
        else if (asciiStrNCaseCmp(end, "Kb", 2) == 0)
            shift = 10;
        // Rejects an unknown suffix such as "12x", and a suffix without digits such as "Mb", where
        // strtoll consumed nothing and end still equals value.
        if (shift == 0 || end == value) {
            logMessage(kOptionMessage, _("%s has invalid numeric value, skipped\n"), name);
            return false;
        }
        // The limit is shifted down instead of the number up, so the test itself cannot overflow.
        // The scaling multiplies because n may be negative.
        if (n > (LLONG_MAX >> shift) || n < (LLONG_MIN >> shift))
            overflow = true;
        else
            n *= 1LL << shift;
    }
    // A long field is 32 bits wide, and its extremes are what a clamped
    // conversion gives back, so they count as out of range too.
    if (isLong && (overflow || n >= INT32_MAX || n <= INT32_MIN)) {
        logMessage(kOptionMessage, _("%s has too large or too small long value, skipped\n"), name);
        return false;
    }
    // An int field accepts its extremes. "2047Mb" is 2146435072 and fits, while "2048Mb" is
    // 2147483648, one more than INT32_MAX, and is skipped.
    if (!isLong && (overflow || n > INT32_MAX || n < INT32_MIN)) {
        logMessage(kOptionMessage, _("%s has too large or too small integer value, skipped\n"), name);
        return false;
    }
    *out = static_cast<int32_t>(n);
    return true;
}

// Applies one token of the form name, !name or name=value to dbiTemplate. The token is cut at '='
// in place, so a log message that prints it shows the name with its '!' marks but without the
// value.
void applyOption(char* token)
{
    char* value = strchr(token, '=');
    if (value)
        *value++ = '\0';
    const char* name = token;
    int bangs = 0;
    // Each '!' is counted, so that an even number cancels out: "!!create" sets the flag just as
    // "create" does.
    while (*name == '!') {
        name++;
        bangs++;
    }
    // The word naming this backend opens the built-in configuration.
    if (strcmp(name, "db3") == 0 && value == nullptr && bangs == 0)
        return;
    const DbIndexOption* row = findOption(name);
    if (row == nullptr) {
        logMessage(kOptionMessage, _("unrecognized db option: \"%s\" ignored.\n"), token);
        return;
    }
    int argInfo = row->argInfo;
    // An odd number of '!' turns setting the bits into clearing them, which lets a later token
    // undo an earlier one: "txn:!txn" leaves DB_INIT_TXN off. Rows of other kinds take no notice
    // of the marks.
    if (argInfo == kOr && (bangs % 2) == 1)
        argInfo = DBI_ARG_AND | DBI_ARG_NOT | DBI_ARG_VALUE;
    switch (argInfo & DBI_ARG_KIND_MASK) {
    case DBI_ARG_SWITCH:
        *static_cast<int*>(row->field) = 1;
        break;
    case DBI_ARG_STRING: {
        char** field = static_cast<char**>(row->field);
        // A repeated string option replaces the earlier text, which must be freed here. The new
        // text is copied because the token lies in the configuration text, which dbiNew frees
        // after parsing.
        free(*field);
        *field = vokStrdup(value ? value : "");
        break;
    }
    case DBI_ARG_VALUE:
        dbiOptionStoreInt(row, argInfo, row->value);
        break;
    case DBI_ARG_INT:
    case DBI_ARG_LONG: {
        bool isLong = (argInfo & DBI_ARG_KIND_MASK) == DBI_ARG_LONG;
        int32_t n = 0;
        // parseNumber has already logged the reason, and the field keeps the value it had before
        // this token.
        if (!parseNumber(name, value, isLong, &n))
            return;
        if (isLong)
            dbiOptionStoreLong(row, argInfo, n);
        else
            dbiOptionStoreInt(row, argInfo, n);
        break;
    }
    default:
        break;
    }
}

// Works from left to right, so later options override or add to earlier ones. Empty tokens, as
// between the colons of "a::b", are passed over without a message.
void parseConfig(char* text)
{
    char* p = text;
    while (char* token = dbiNextToken(&p))
        if (*token)
            applyOption(token);
}

// Finds the text for an index by falling back in three steps: the macro named after its tag, the
// general macro, then the built-in text. The caller frees the result.
char* configText(int tag)
{
    std::string ref = "%{_dbi_config_";
    ref += vokTagName(tag);
    ref += "}";
    char* text = macroExpandStrings(ref.c_str(), nullptr);
    // A macro that is not defined stays in the text with its leading '%', which dbiTextUnset takes
    // as not set, as it does an empty definition.
    if (!dbiTextUnset(text))
        return text;
    free(text);
    text = macroExpandStrings("%{_dbi_config}", nullptr);
    if (!dbiTextUnset(text))
        return text;
    free(text);
    // The built-in text goes through expansion as well, which gives a fresh text that parseConfig
    // may cut up and dbiNew may free, unlike the constant itself.
    return macroExpandStrings(dbiDefaultConfig, nullptr);
}

}  // namespace

// Tokens point into the caller's text, so it must be writable and outlive them. "a::b" gives "a",
// then an empty token, then "b", then NULL. A final ':' adds no empty token, because the next call
// already starts at the end.
char* dbiNextToken(char** cursor)
{
    char* p = *cursor;
    while (asciiIsSpace(*p))
        p++;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char* token = p;
    // Looks two characters beyond a ':' to tell a separator from the start of "://". strncmp stops
    // at the terminating NUL, so a ':' at the very end is not read past.
    while (*p && !asciiIsSpace(*p) && !(*p == ':' && strncmp(p + 1, "//", 2) != 0))
        p++;
    if (*p)
        *p++ = '\0';
    *cursor = p;
    return token;
}

bool dbiTextUnset(const char* text)
{
    return text == nullptr || *text == '\0' || *text == '%';
}

// For rows whose field is an int. A row without a field is accepted and does nothing.
int dbiOptionStoreInt(const DbIndexOption* row, int argInfo, int value)
{
    if (row->field == nullptr)
        return 0;
    return storeWithOperator(static_cast<int*>(row->field), argInfo, value);
}

// The counterpart for long options, whose fields are 32 bits wide whatever the size of the
// platform's long.
int dbiOptionStoreLong(const DbIndexOption* row, int argInfo, int32_t value)
{
    if (row->field == nullptr)
        return 0;
    return storeWithOperator(static_cast<int32_t*>(row->field), argInfo, value);
}

// Builds the index record for tag, with options from the configuration first and the fixed
// settings after, so that the latter prevail. The record is released with dbiFree.
DbIndex* dbiNew(Database* db, int tag)
{
    char* text = configText(tag);
    // Many options add bits to what is already there, so anything left in the record would leak
    // into this index.
    dbiTemplate = DbIndex{};
    if (!dbiTextUnset(text))
        parseConfig(text);
    free(text);

    // The plain copy hands over the string pointers too. Clearing the template afterwards leaves
    // the new index as their only owner; otherwise the next string option parsed would free a text
    // this index still uses.
    DbIndex* dbi = static_cast<DbIndex*>(vokMalloc(sizeof(DbIndex)));
    *dbi = dbiTemplate;
    dbiTemplate = DbIndex{};

    // Falls back only when the owner could neither read nor write: 0044 becomes 0644, but 0400 is
    // kept.
    if ((dbi->perms & 0600) == 0)
        dbi->perms = 0644;
    dbi->mode = db ? db->mode : 0;
    dbi->database = db;
    dbi->tag = tag;
    // Items of these two indexes hold the instance number alone, 4 bytes. The others add a 4-byte
    // tag index. The record code in dbindex.cc sizes its data by this value.
    dbi->itemLength = (tag == DBI_PACKAGES || tag == DBI_DEPENDS) ? 4 : 8;
    dbi->usecursors = 1;
    // Without "usedbenv" in the text, which the built-in default does not have either, the index
    // is still put into an environment. The sizes set here, 8 MiB and 512 KiB, replace those from
    // the text.
    if (!dbi->usedbenv) {
        dbi->usedbenv = 1;
        dbi->eflags |= DB_INIT_MPOOL | DB_JOINENV;
        dbi->mpMmapsize = 8 << 20;
        dbi->mpSize = 512 << 10;
        dbi->teardown = 1;
    }
    // Derived from the access method's flags, so "h_dup" or "bt_dup" is enough. It decides whether
    // a key has one record with all its items or several records.
    if ((dbi->hFlags | dbi->btFlags) & DB_DUP)
        dbi->permitDuplicates = 1;
    return dbi;
}

// Accepts NULL and returns NULL, so a caller can free and clear its pointer in one statement. It
// releases memory only and closes no handle.
DbIndex* dbiFree(DbIndex* dbi)
{
    if (dbi == nullptr)
        return nullptr;
    // These are the members filled by the string rows of the option table ("server" shares host).
    // A new string option needs its member added here, or its text leaks.
    for (char* text : {dbi->root, dbi->home, dbi->file, dbi->subfile, dbi->tmpdir, dbi->host,
                       dbi->errpfx, dbi->reSource})
        free(text);
    free(dbi->stats);
    free(dbi);
    return nullptr;
}

// Names the set bits in table order, joined by ':', for example "create:txn" for DB_CREATE |
// DB_INIT_TXN with isEnvironment set. The text lives in a static buffer, so it lasts only until
// the next call.
const char* dbiFlagsToText(int flags, int isEnvironment)
{
    static std::string buffer;
    buffer.clear();
    // The same bit can mean different things when opening an environment and when opening a
    // database, so only the flag word that fits the call is searched, after the common one.
    const void* second = isEnvironment ? static_cast<const void*>(&dbiTemplate.eflags)
                                       : static_cast<const void*>(&dbiTemplate.oflags);
    for (const void* field : {static_cast<const void*>(&dbiTemplate.oeflags), second}) {
        for (const DbIndexOption* row = dbiOptionTable; row->longName; row++) {
            // A row whose value is 0 must be left out: it would pass the bit test below for any
            // flags.
            if (row->field != field || row->argInfo != kOr || row->value == 0)
                continue;
            if ((flags & row->value) != row->value)
                continue;
            if (!buffer.empty())
                buffer += ':';
            buffer += row->longName;
            // Taking named bits away keeps a second row with the same bits from being printed and
            // leaves the unnamed ones for the hexadecimal tail.
            flags &= ~row->value;
        }
    }
    if (flags) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned int>(flags));
        if (!buffer.empty())
            buffer += ':';
        buffer += hex;
    }
    return buffer.c_str();
}
