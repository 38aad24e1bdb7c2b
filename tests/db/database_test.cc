// The database object: the indexed-tag list, creating and opening a
// database and its slots, backend probing, the index operations with their
// trace lines, and the signal guard.
#include <gtest/gtest.h>

#include <db.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "db/dbsupport.h"
#include "support/capture.h"
#include "vokdb.h"
#include "voktag.h"

namespace {

using dbsupport::define;
using dbsupport::logged;

// Exercises the database layer on real Berkeley DB files in a scratch directory. Macros such as
// _dbi_tags, _dbi_config and _dbpath steer it, so a test defines them before the call that reads
// them, then opens or creates a database, works on an index and closes it. Results are judged by
// return codes, by the files left in home_, by the messages logged() collects and by trace lines
// captured from standard error. Slot 0 is Packages and opens with the database, while dbiOpenIndex
// fills the other slots on demand. The signal guard is tested at the end without a database.
class DatabaseTest : public dbsupport::DbTest {
protected:
    std::vector<int> listedTags()
    {
        // Collected in slot order, so comparing the vector checks the positions as well as the
        // tags.
        std::vector<int> tags;
        for (int i = 0; i < dbiTagCount(); i++)
            tags.push_back(dbiTagOfSlot(i));
        return tags;
    }
    // The files of the database directory, without the environment's
    // (regions, registry and log) unless asked for.
    std::vector<std::string> homeEntries(bool withEnvironment = false)
    {
        std::vector<std::string> names;
        DIR* dir = opendir(home_.c_str());
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            bool environment = name.rfind("__db.", 0) == 0 || name.rfind("log.", 0) == 0;
            if (withEnvironment || !environment)
                names.push_back(name);
        }
        closedir(dir);
        // readdir promises no order; sorting lets tests compare against a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    Database* openWritable()
    {
        Database* db = nullptr;
        // A fatal ASSERT needs a void function, so a failed open is only recorded here and callers
        // must test the pointer themselves.
        EXPECT_EQ(vokdbOpen(nullptr, &db, O_RDWR | O_CREAT, 0644), 0) << logged();
        return db;
    }
};

// The list used when _dbi_tags is undefined, empty or expands to nothing set, in slot order. The
// create and verify tests also take it as the list of index files to expect, so a new built-in tag
// has to be added here.
const std::vector<int> kBuiltInTags = {
    DBI_PACKAGES,         VOKTAG_NAME,        VOKTAG_BASENAMES,      VOKTAG_GROUP,      VOKTAG_REQUIRENAME,
    VOKTAG_PROVIDENAME,   VOKTAG_CONFLICTNAME, VOKTAG_TRIGGERNAME,   VOKTAG_DIRNAMES,   VOKTAG_REQUIREVERSION,
    VOKTAG_PROVIDEVERSION, VOKTAG_INSTALLTID, VOKTAG_REMOVETID,
};

struct TagsCase {
    const char* name;
    const char* tags;  // _dbi_tags; NULL: undefined
    std::vector<int> expected;
    const char* report;  // what standard error receives
};

// GoogleTest finds this overload by argument type and shows the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const TagsCase& c, std::ostream* os)
{
    *os << c.name;
}

class TagList : public DatabaseTest, public ::testing::WithParamInterface<TagsCase> {};

TEST_P(TagList, BuildsTheSlots)
{
    const TagsCase& c = GetParam();
    // A null leaves the macro undefined, whereas "" defines it as empty; the table has a row for
    // each.
    if (c.tags)
        define("_dbi_tags", c.tags);
    CaptureFd err(2);
    dbiTagsInit();
    // The whole capture is compared, so an empty report demands silence.
    EXPECT_EQ(err.finish(), c.report);
    EXPECT_EQ(listedTags(), c.expected);
}

const TagsCase kTagsCases[] = {
    {"Undefined", nullptr, kBuiltInTags, ""},
    {"Empty", "", kBuiltInTags, ""},
    {"NotSet", "%{no_such_macro}", kBuiltInTags, ""},
    {"DuplicateAndUnknown", "Name:Name:Bogus", {DBI_PACKAGES, VOKTAG_NAME},
     "dbiTagsInit: unrecognized tag name: \"Bogus\" ignored\n"},
    {"PackagesAddsNothing", "Packages Group", {DBI_PACKAGES, VOKTAG_GROUP}, ""},
    {"WhiteSpaceAndColons", " name\tGroup\n:\vBasenames ", {DBI_PACKAGES, VOKTAG_NAME, VOKTAG_GROUP, VOKTAG_BASENAMES},
     ""},
    {"ColonBeforeSlashesKeepsToken", "Name:http://x", {DBI_PACKAGES, VOKTAG_NAME},
     "dbiTagsInit: unrecognized tag name: \"http://x\" ignored\n"},
};

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Tags, TagList, ::testing::ValuesIn(kTagsCases),
                         [](const ::testing::TestParamInfo<TagsCase>& info) { return info.param.name; });

TEST_F(DatabaseTest, SlotOfTagFollowsTheList)
{
    // Group comes before Name here, the reverse of the built-in order, so a slot number taken from
    // the built-in list would show up as a failure.
    define("_dbi_tags", "Group:Name");
    dbiTagsInit();
    EXPECT_EQ(dbiSlotOfTag(DBI_PACKAGES), 0);
    EXPECT_EQ(dbiSlotOfTag(VOKTAG_GROUP), 1);
    EXPECT_EQ(dbiSlotOfTag(VOKTAG_NAME), 2);
    EXPECT_EQ(dbiSlotOfTag(VOKTAG_BASENAMES), -1);
}

// perms is what the caller passes, expected what the object keeps. Without owner read and write
// the value falls back to 0644: 0044 is replaced, 0600 stays. In -1 every bit is set, so a test of
// the owner bits alone would let it through; negative values need a check of their own.
struct PermsCase {
    const char* name;
    int perms;
    int expected;
};

void PrintTo(const PermsCase& c, std::ostream* os)
{
    *os << c.name;
}

class DatabasePerms : public DatabaseTest, public ::testing::WithParamInterface<PermsCase> {};

TEST_P(DatabasePerms, NeedOwnerBits)
{
    Database* db = newDatabase(nullptr, nullptr, -1, GetParam().perms, -1);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->perms, GetParam().expected);
    // The mode was passed as -1 and is stored as 0.
    EXPECT_EQ(db->mode, 0);
    EXPECT_EQ(db->api, -1);
    vokdbClose(db);
}

const PermsCase kPermsCases[] = {
    {"None", 0, 0644},
    {"GroupAndOtherOnly", 0044, 0644},
    {"OwnerOnly", 0600, 0600},
    {"Negative", -1, 0644},
};

INSTANTIATE_TEST_SUITE_P(Perms, DatabasePerms, ::testing::ValuesIn(kPermsCases),
                         [](const ::testing::TestParamInfo<PermsCase>& info) { return info.param.name; });

TEST_F(DatabaseTest, NewDatabaseExpandsRootAndHome)
{
    // With null arguments the root becomes "/" and the home comes from the _dbpath macro.
    define("_top", dir_.path());
    Database* db = newDatabase(nullptr, nullptr, O_RDONLY, 0644, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(db->root, "/");
    EXPECT_EQ(db->home, home_);
    EXPECT_STREQ(db->errpfx, "vokdb");
    vokdbClose(db);

    // Macros are expanded and slashes tidied: the trailing "//" goes from the root, and
    // "/var//lib/" becomes "/var/lib".
    db = newDatabase("%{_top}//", "/var//lib/", O_RDONLY, 0644, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->root, dir_.path());
    EXPECT_STREQ(db->home, "/var/lib");
    vokdbClose(db);
}

TEST_F(DatabaseTest, NoDatabasePathGivesNoObject)
{
    macroDelete(nullptr, "_dbpath");
    EXPECT_EQ(newDatabase(nullptr, nullptr, 0, 0644, 0), nullptr);
    EXPECT_EQ(logged(), "    no dbpath has been set\n");
    // A non-null start value shows that a failed open really clears the caller's pointer. It is
    // compared, never followed.
    Database* db = reinterpret_cast<Database*>(1);
    EXPECT_EQ(vokdbOpen(nullptr, &db, O_RDONLY, 0644), 1);
    EXPECT_EQ(db, nullptr);
}

TEST_F(DatabaseTest, WriteOnlyIsRefusedAndCreatesNothing)
{
    Database* db = nullptr;
    // O_CREAT is added on purpose: were the mode refused only after work had begun, files would
    // remain. The listing includes environment files for the same reason.
    EXPECT_EQ(vokdbOpen(nullptr, &db, O_WRONLY | O_CREAT, 0644), 1);
    EXPECT_EQ(db, nullptr);
    EXPECT_TRUE(homeEntries(true).empty());
}

TEST_F(DatabaseTest, OpenMakesOnlyPackages)
{
    Database* db = openWritable();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->api, 3);
    EXPECT_NE(db->slots[0], nullptr);
    // Opening the database touches slot 0 alone. The other slots stay null, and no file appears
    // for them until dbiOpenIndex asks.
    for (int slot = 1; slot < db->slotCount; slot++)
        EXPECT_EQ(db->slots[slot], nullptr) << "slot " << slot;
    EXPECT_EQ(homeEntries(), std::vector<std::string>{"Packages"});

    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(dbiOpenIndex(db, VOKTAG_NAME, 0), name) << "an open slot is handed out again";
    EXPECT_EQ(dbiOpenIndex(db, VOKTAG_FILEMODES, 0), nullptr) << "not a listed tag";
    EXPECT_EQ(vokdbSyncAll(db), 0);
    EXPECT_EQ(vokdbClose(db), 0);
    EXPECT_EQ(logged(), "");
}

TEST_F(DatabaseTest, CheckOnlyHandsNothingBack)
{
    Database* db = reinterpret_cast<Database*>(1);
    // The check does a real open, which creates Packages, and then closes the database itself: the
    // result is 0, but the pointer comes back null.
    EXPECT_EQ(openDatabase(nullptr, nullptr, 3, &db, O_RDWR | O_CREAT, 0644, DB_OPEN_CHECK_ONLY), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(homeEntries(), std::vector<std::string>{"Packages"});
}

struct ApiCase {
    const char* name;
    // The backend number asked for. It can differ from foundApi, since -1 and numbers out of range
    // start a probe.
    int api;
    const char* rebuildApi;  // NULL: undefined
    int rebuilding;
    int rc;
    int foundApi;  // the database's api after the open; -9: no database came back
};

void PrintTo(const ApiCase& c, std::ostream* os)
{
    *os << c.name;
}

class ApiChoice : public DatabaseTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(ApiChoice, PicksTheBackend)
{
    const ApiCase& c = GetParam();
    if (c.rebuildApi)
        define("_dbapi_rebuild", c.rebuildApi);
    // Has to be set before the open, where it decides whether a probed backend that disagrees with
    // _dbapi_rebuild is accepted.
    vokdbRebuilding = c.rebuilding;
    Database* db = nullptr;
    EXPECT_EQ(openDatabase(nullptr, nullptr, c.api, &db, O_RDWR | O_CREAT, 0644, 0), c.rc);
    if (c.foundApi == -9) {
        EXPECT_EQ(db, nullptr);
    } else {
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->api, c.foundApi);
    }
    // Also reached with a null pointer in the refused cases; closing null returns 0.
    vokdbClose(db);
}

// The probe finds backend 3 each time. With _dbapi_rebuild at 2 that is a mismatch and gives -2,
// unless a rebuild is running. Asking for 0 yields backend 1, and position 2 has no backend, so it
// fails without probing.
const ApiCase kApiCases[] = {
    {"BerkeleyDb", 3, nullptr, 0, 0, 3},
    {"OutOfRangeProbes", 7, nullptr, 0, 0, 3},
    {"ProbeFindsRebuildApi", -1, "3", 0, 0, 3},
    {"ProbeRefusedWhenRebuildApiDiffers", -1, "2", 0, -2, -9},
    {"ProbeKeptWhileRebuilding", -1, "2", 1, 0, 3},
    {"ZeroMeansSingleFileBackend", 0, nullptr, 0, 0, 1},
    {"EmptyTablePosition", 2, nullptr, 0, -2, -9},
};

INSTANTIATE_TEST_SUITE_P(Api, ApiChoice, ::testing::ValuesIn(kApiCases),
                         [](const ::testing::TestParamInfo<ApiCase>& info) { return info.param.name; });

TEST_F(DatabaseTest, IndexThatWillNotOpenIsReportedOncePerSlot)
{
    // A directory where the index file should be.
    mkdir(indexFile("Packages").c_str(), 0755);
    // Each round uses a new Database object, so the memory of having reported the slot must
    // outlive the object.
    for (int i = 0; i < 2; i++) {
        Database* db = nullptr;
        EXPECT_EQ(vokdbOpen(nullptr, &db, O_RDWR | O_CREAT, 0644), -2);
        EXPECT_EQ(db, nullptr);
    }
    std::string log = logged();
    std::regex line("cannot open Packages index using db3 - [^\n]* \\(-?[0-9]+\\)\n");
    // A default-constructed iterator marks the end, so the distance is the number of matching
    // lines.
    auto n = std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    EXPECT_EQ(n, 1) << log;
}

TEST_F(DatabaseTest, MissingHomeNamesTheError)
{
    // O_RDONLY without O_CREAT: the missing directory has to surface as ENOENT, with both its text
    // and its number in the message.
    define("_dbpath", dir_.file("missing"));
    Database* db = nullptr;
    EXPECT_EQ(vokdbOpen(nullptr, &db, O_RDONLY, 0644), -2);
    EXPECT_EQ(logged(), std::string("    cannot open Packages index using db3 - ") + strerror(ENOENT) + " (2)\n");
}

TEST_F(DatabaseTest, CreateMakesEveryListedIndex)
{
    ASSERT_EQ(vokdbCreate(nullptr, 0644), 0) << logged();
    std::vector<std::string> entries = homeEntries();
    // Environment files are filtered out, so equal sizes mean that nothing beyond the 13 listed
    // indexes was created. The loop then finds each file under its tag's name.
    ASSERT_EQ(entries.size(), kBuiltInTags.size());
    for (int tag : kBuiltInTags) {
        std::string name = vokTagName(tag);
        RunResult r = dbsupport::verifyFile(indexFile(name));
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        EXPECT_NE(dbsupport::dumpHeader(indexFile(name)).find("type=hash\n"), std::string::npos) << name;
    }
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(vokdbVerify(nullptr), 0) << logged();
}

TEST_F(DatabaseTest, CreateFailsWhenAnIndexCannotBeMade)
{
    // Group is slot 3, so the failure comes after earlier indexes have been made, and the error
    // must still reach the caller.
    mkdir(indexFile("Group").c_str(), 0755);
    EXPECT_EQ(vokdbCreate(nullptr, 0644), -2);
    EXPECT_NE(logged().find("cannot open Group index using db3"), std::string::npos) << logged();
}

TEST_F(DatabaseTest, VerifyChecksEveryIndexFile)
{
    ASSERT_EQ(vokdbCreate(nullptr, 0644), 0) << logged();
    // Defined only after the create, so that run leaves no trace. One "rc 0" line per tag then
    // proves that no index was skipped.
    define("_dbi_config", "hash:mpool:cdb:debug");
    CaptureFd err(2);
    EXPECT_EQ(vokdbVerify(nullptr), 0);
    std::string trace = err.finish();
    for (int tag : kBuiltInTags)
        EXPECT_NE(trace.find(std::string("    Verify ") + vokTagName(tag) + " rc 0\n"), std::string::npos)
            << vokTagName(tag) << "\n" << trace;
}

// Files named like environment files that the database did not make (a
// region left behind, a file Berkeley DB makes a new index under before it
// renames it) may be another process's: neither an open nor a close
// removes them.
TEST_F(DatabaseTest, OthersEnvironmentFilesStay)
{
    Database* db = openWritable();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vokdbClose(db), 0);
    // Planted between a close and an open, so that the second open, the making of a new index and
    // the last close all run with these files present.
    for (const char* name : {"__db.014", "__db.015", "__db.Name"})
        dir_.write(std::string("db/") + name, "someone's");
    db = openWritable();
    ASSERT_NE(db, nullptr);
    // Group has no file yet, so this makes one, the operation in which Berkeley DB uses temporary
    // __db names.
    ASSERT_NE(dbiOpenIndex(db, VOKTAG_GROUP, 0), nullptr);
    ASSERT_EQ(vokdbClose(db), 0);
    std::vector<std::string> entries = homeEntries(true);
    for (const char* name : {"__db.014", "__db.015", "__db.Name"}) {
        EXPECT_NE(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
        EXPECT_EQ(readFile(indexFile(name)), "someone's") << name;
    }
    EXPECT_EQ(logged(), "");
}

TEST_F(DatabaseTest, NullDatabase)
{
    // Close and sync treat null as nothing to do and succeed. Opening all indexes reports -2, and
    // a single open returns null.
    EXPECT_EQ(vokdbClose(nullptr), 0);
    EXPECT_EQ(vokdbSyncAll(nullptr), 0);
    EXPECT_EQ(vokdbOpenAllIndexes(nullptr), -2);
    EXPECT_EQ(dbiOpenIndex(nullptr, DBI_PACKAGES, 0), nullptr);
}

TEST_F(DatabaseTest, EmptyTextKeyTravelsWithItsNul)
{
    Database* db = openWritable();
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    // A key of length 0 is stored as one NUL byte, as the dump below shows. The get must widen its
    // key in the same way to find the record, yet hand back 0 as the length.
    ASSERT_EQ(dbiPutKey(name, nullptr, "", 0, "data", 4, 0), 0);

    void* key = const_cast<char*>("");
    size_t keylen = 0;
    void* data = nullptr;
    size_t datalen = 0;
    ASSERT_EQ(dbiGetKey(name, nullptr, &key, &keylen, &data, &datalen, 0), 0);
    EXPECT_EQ(keylen, 0u) << "the caller's length comes back";
    EXPECT_EQ(std::string(static_cast<char*>(data), datalen), "data");
    ASSERT_EQ(vokdbClose(db), 0);

    dbsupport::Records records = dbsupport::dumpRecords(indexFile("Name"));
    EXPECT_EQ(records, (dbsupport::Records{{std::string(1, '\0'), "data"}}));
}

TEST_F(DatabaseTest, DebugTracesTheOperations)
{
    // Set before the open, so that Packages and Name both carry the debug option.
    define("_dbi_config", "hash:mpool:cdb:debug");
    Database* db = openWritable();
    ASSERT_NE(db, nullptr);
    DbIndex* packages = db->slots[0];
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    // Packages keys are traced as numbers, so this one appears as "#7", while Name keys appear as
    // text. The data word is printed in hex without its leading zero: 0x01020304 becomes 1020304.
    uint32_t instance = 7;
    uint32_t word = 0x01020304;

    CaptureFd err(2);
    dbiPutKey(packages, nullptr, &instance, sizeof instance, &word, sizeof word, 0);
    dbiPutKey(name, nullptr, "bash", 4, &word, sizeof word, 0);
    void* key = const_cast<char*>("zsh");
    size_t keylen = 3;
    void* data = nullptr;
    size_t datalen = 0;
    dbiGetKey(name, nullptr, &key, &keylen, &data, &datalen, 0);
    dbiDeleteKey(name, nullptr, "bash", 4, 0);
    DbCursor cursor = nullptr;
    dbiOpenCursor(name, &cursor, DBI_WRITECURSOR);
    dbiCloseCursor(name, cursor, 0);
    dbiSyncIndex(name, 0);
    std::string trace = err.finish();

    const char* expected[] = {
        "    Put Packages key \\(0x[0-9a-f]+,4\\) data \\(0x[0-9a-f]+,4\\) \"#7\" 1020304 rc 0\n",
        "    Put Name key \\(0x[0-9a-f]+,4\\) data \\(0x[0-9a-f]+,4\\) \"bash\" 1020304 rc 0\n",
        "    Get Name key \\(0x[0-9a-f]+,3\\) data \\(\\(nil\\)|0,0\\) \"zsh\" deadbeef rc -30988\n",
        "    Del Name key \\(0x[0-9a-f]+,4\\) bash rc 0\n",
        "\\+\\+\\+ RMW Name WRITECURSOR\n",
        "--- RMW Name\n",
        "    Sync Name\n",
    };
    std::string rest = trace;
    // Each pattern is searched for in what follows the previous match, so the order of the lines
    // is checked too, while other lines may stand between them.
    for (const char* line : expected) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(rest, m, std::regex(line))) << line << "\nin:\n" << trace;
        rest = m.suffix();
    }
    EXPECT_EQ(DB_NOTFOUND, -30988) << "the expected Get line above spells the code out";
    vokdbClose(db);
}

TEST_F(DatabaseTest, QuietWithoutDebug)
{
    Database* db = openWritable();
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    CaptureFd err(2);
    dbiPutKey(name, nullptr, "bash", 4, "x", 1, 0);
    dbiDeleteKey(name, nullptr, "bash", 4, 0);
    EXPECT_EQ(err.finish(), "");
    vokdbClose(db);
}

bool isBlocked(int sig)
{
    // With a null new set sigprocmask changes nothing and only reports the current mask.
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, sig) == 1;
}

// A write that gives up half way: the guard must still restore the mask.
int guardedWrite(bool fail, bool* blockedInside)
{
    // The destructor restores the mask, so both returns below are covered without any explicit
    // call.
    DbSignalGuard guard(nullptr);
    *blockedInside = isBlocked(SIGINT) && isBlocked(SIGTERM) && isBlocked(SIGHUP);
    if (fail)
        return 1;
    return 0;
}

TEST(SignalGuard, BlocksEverySignalAndRestoresOnEveryPath)
{
    sigset_t before;
    sigprocmask(SIG_SETMASK, nullptr, &before);
    for (bool fail : {false, true}) {
        bool inside = false;
        EXPECT_EQ(guardedWrite(fail, &inside), fail ? 1 : 0);
        EXPECT_TRUE(inside) << (fail ? "failing path" : "good path");
        // guardedWrite has returned by now, so the guard is gone; the failing path is checked as
        // strictly as the good one.
        EXPECT_FALSE(isBlocked(SIGINT)) << (fail ? "failing path" : "good path");
        EXPECT_FALSE(isBlocked(SIGTERM));
    }
    sigset_t saved;
    sigemptyset(&saved);
    // The explicit pair, without the guard object: saved receives the old mask and must be handed
    // unchanged to signalsRestore.
    ASSERT_EQ(signalsBlock(nullptr, &saved), 0);
    EXPECT_TRUE(isBlocked(SIGUSR1));
    ASSERT_EQ(signalsRestore(nullptr, &saved), 0);
    EXPECT_FALSE(isBlocked(SIGUSR1));
    sigset_t after;
    sigprocmask(SIG_SETMASK, nullptr, &after);
    // sigset_t has no comparison operator, so the masks are compared signal by signal, starting at
    // 1 because there is no signal 0.
    for (int sig = 1; sig < NSIG; sig++)
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "signal " << sig;
}

}  // namespace
