// The Berkeley DB backend against the Berkeley DB utilities: what the
// index operations write is what db5.3_dump reads back, every file passes
// db5.3_verify, and a second writing process is kept out.
#include <gtest/gtest.h>

#include <db.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/dbsupport.h"
#include "vokdb.h"
#include "voktag.h"

namespace {

using dbsupport::define;
using dbsupport::dumpRecords;
using dbsupport::logged;
using dbsupport::Records;

// Writes records through the Berkeley DB backend and checks them twice: through the index
// operations and, once the database is closed, with the Berkeley DB command-line utilities, which
// know nothing of the code under test. A typical test defines a config macro, calls openName() for
// the database and its Name index, uses put(), get() or walk(), closes the database and dumps the
// file. Macros come first because the open acts on them. Locking and directory permissions need a
// second process, so those tests fork a child that reports through its exit status.
class Db3Test : public dbsupport::DbTest {
protected:
    Database* open(int mode)
    {
        Database* db = nullptr;
        EXPECT_EQ(vokdbOpen(nullptr, &db, mode, 0644), 0) << logged();
        return db;
    }
    // The database and its Name index; NULL when either would not open.
    DbIndex* openName(Database** dbp, int mode)
    {
        *dbp = open(mode);
        // The index belongs to the database: tests close only *dbp, after which the returned
        // pointer must not be used.
        DbIndex* name = *dbp ? dbiOpenIndex(*dbp, VOKTAG_NAME, 0) : nullptr;
        EXPECT_NE(name, nullptr) << logged();
        return name;
    }
    static int put(DbIndex* dbi, DbCursor cursor, const std::string& key, const std::string& data)
    {
        // Lengths are passed explicitly, so keys and data containing NUL bytes go in whole.
        return dbiPutKey(dbi, cursor, key.data(), key.size(), data.data(), data.size(), 0);
    }
    // The record under key, or "<rc>" when the get fails.
    static std::string get(DbIndex* dbi, DbCursor cursor, const std::string& key)
    {
        void* k = const_cast<char*>(key.data());
        size_t klen = key.size();
        void* d = nullptr;
        size_t dlen = 0;
        int rc = dbiGetKey(dbi, cursor, &k, &klen, &d, &dlen, 0);
        // The brackets keep an error apart from a record: an absent key reads as "<" + DB_NOTFOUND
        // + ">".
        if (rc)
            return "<" + std::to_string(rc) + ">";
        // Copied at once, since the memory belongs to the library and a later call may reuse it.
        return std::string(static_cast<char*>(d), dlen);
    }
    // Every record, walked with a private cursor.
    static Records walk(DbIndex* dbi)
    {
        Records records;
        int rc = dbsupport::walkIndex(
            dbi, [&](const std::string& key, const std::string& data) { records.emplace(key, data); });
        // Running off the end is the normal finish of a walk. Another code means it broke off
        // early and the records are incomplete.
        EXPECT_EQ(rc, DB_NOTFOUND);
        return records;
    }
};

// Keys and data with bytes that db5.3_dump -p has to escape.
const Records kRecords = {
    {"bash", "shell"},
    {"back\\slash", std::string("\x00\x01\xff\x7f", 4)},
    {std::string("\x04\x00\x00\x00", 4), "instance"},
    {"zsh", std::string(3000, 'z')},
};

TEST_F(Db3Test, RecordsAreWhatTheDumpReads)
{
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDWR | O_CREAT);
    ASSERT_NE(name, nullptr);
    // The set mixes plain text, a backslash, NUL and high bytes, and a 3000-byte value that fills
    // most of a 4096-byte page. The hash order of the file doesn't matter to the comparison.
    for (const auto& [key, data] : kRecords)
        ASSERT_EQ(put(name, nullptr, key, data), 0);
    EXPECT_EQ(get(name, nullptr, "bash"), "shell");
    EXPECT_EQ(walk(name), kRecords);
    ASSERT_EQ(vokdbClose(db), 0);

    EXPECT_EQ(dumpRecords(indexFile("Name")), kRecords);
    std::string header = dbsupport::dumpHeader(indexFile("Name"));
    EXPECT_NE(header.find("type=hash\n"), std::string::npos) << header;
    EXPECT_NE(header.find("db_pagesize=4096\n"), std::string::npos) << header;
    for (const char* file : {"Packages", "Name"}) {
        RunResult r = dbsupport::verifyFile(indexFile(file));
        EXPECT_EQ(r.status, 0) << file << ": " << r.out;
    }
    RunResult stat = dbsupport::statFile(indexFile("Name"));
    EXPECT_EQ(stat.status, 0) << stat.out;
    // The 4 is the number of entries in kRecords and has to change with it.
    EXPECT_TRUE(std::regex_search(stat.out, std::regex("\n4\tNumber of keys in the database"))) << stat.out;
    EXPECT_EQ(logged(), "");
}

TEST_F(Db3Test, RecordsWrittenByTheUtilitiesReadBack)
{
    ASSERT_EQ(vokdbCreate(nullptr, 0644), 0) << logged();
    // Without this the loader would find the hash file that vokdbCreate made, instead of making a
    // btree of its own.
    unlink(indexFile("Name").c_str());
    // In the dump format each record line starts with a space, and keys and data alternate. "
    // \00\ff" is therefore a value of two bytes, the one expected under zsh below.
    std::string input = "VERSION=3\nformat=print\ntype=btree\nHEADER=END\n bash\n shell\n zsh\n \\00\\ff\nDATA=END\n";
    RunResult r = runCommand("db5.3_load " + shellQuote(indexFile("Name")), input);
    ASSERT_EQ(r.status, 0) << r.out;
    // The type "unknown" leaves the access method to the file. The macro carries the index's name,
    // so Packages keeps its usual configuration.
    define("_dbi_config_Name", "unknown:mpool:cdb");
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDONLY);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->type, DB_BTREE) << "the file tells its access method";
    EXPECT_EQ(walk(name), (Records{{"bash", "shell"}, {"zsh", std::string("\x00\xff", 2)}}));
    vokdbClose(db);
}

// An index configured with a home of its own joins the database's
// environment, yet its file is made and read in its own directory.
TEST_F(Db3Test, IndexWithAHomeOfItsOwnStaysThere)
{
    std::string other = dir_.file("other");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // Appended to the default configuration, so that the home is the only difference from an
    // ordinary index.
    define("_dbi_config_Name", std::string(dbiDefaultConfig) + ":home=" + other);
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDWR | O_CREAT);
    ASSERT_NE(name, nullptr);
    EXPECT_NE(db->environment, nullptr);
    ASSERT_EQ(put(name, nullptr, "bash", "shell"), 0);
    ASSERT_EQ(vokdbClose(db), 0);

    // The wrong place is checked as well as the right one, since a file made in the shared home
    // would still read back well through the index.
    EXPECT_EQ(access(indexFile("Name").c_str(), F_OK), -1) << "made in the database's directory";
    EXPECT_EQ(dumpRecords(other + "/Name"), (Records{{"bash", "shell"}}));
    db = nullptr;
    name = openName(&db, O_RDONLY);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(get(name, nullptr, "bash"), "shell");
    vokdbClose(db);
}

TEST_F(Db3Test, CursorWritesAndDeletes)
{
    // bt_dup lets a key hold several records, so the second put of "perl" adds one instead of
    // replacing the first.
    define("_dbi_config_Name", "btree:bt_dup:mpool:cdb");
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDWR | O_CREAT);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->permitDuplicates, 1);

    DbCursor cursor = nullptr;
    ASSERT_EQ(dbiOpenCursor(name, &cursor, DBI_WRITECURSOR), 0);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(put(name, cursor, "perl", "one"), 0);
    ASSERT_EQ(put(name, cursor, "perl", "two"), 0);
    ASSERT_EQ(put(name, cursor, "ruby", "three"), 0);
    // The get also positions the cursor, and the count below refers to that position, so the two
    // calls can't be swapped. It lands on the first of the pair, "one".
    EXPECT_EQ(get(name, cursor, "perl"), "one");
    unsigned int count = 0;
    ASSERT_EQ(dbiCountDuplicates(name, cursor, &count, 0), 0);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(dbiDeleteKey(name, cursor, "ruby", 4, 0), 0);
    // The only "ruby" record is gone, so the repeated delete reports that instead of succeeding.
    EXPECT_EQ(dbiDeleteKey(name, cursor, "ruby", 4, 0), DB_NOTFOUND);
    // An open cursor still refers to the index, so it is closed before the database.
    ASSERT_EQ(dbiCloseCursor(name, cursor, DBI_WRITECURSOR), 0);
    ASSERT_EQ(vokdbClose(db), 0);

    EXPECT_EQ(dumpRecords(indexFile("Name")), (Records{{"perl", "one"}, {"perl", "two"}}));
    // Permission for duplicates is written into the file itself, not only kept in the index
    // object.
    EXPECT_NE(dbsupport::dumpHeader(indexFile("Name")).find("duplicates=1\n"), std::string::npos);
    RunResult stat = dbsupport::statFile(indexFile("Name"));
    EXPECT_NE(stat.out.find("Btree magic number"), std::string::npos) << stat.out;
    EXPECT_EQ(dbsupport::verifyFile(indexFile("Name")).status, 0);
    EXPECT_EQ(logged(), "");
}

TEST_F(Db3Test, SharedCursorIsHandedOutUntilClosed)
{
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDWR | O_CREAT);
    ASSERT_NE(name, nullptr);
    DbCursor first = nullptr;
    DbCursor second = nullptr;
    ASSERT_EQ(dbiOpenCursor(name, &first, DBI_WRITECURSOR), 0);
    // A concurrent store allows one write cursor at a time, so a second real one would wait for
    // the first. The index hands out the cursor it keeps in rmw instead.
    ASSERT_EQ(dbiOpenCursor(name, &second, DBI_WRITECURSOR), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(name->rmw, first);
    // Opens aren't counted: one close ends the cursor for both holders, clears rmw and leaves
    // second dangling. The next close finds no shared cursor and returns -2.
    ASSERT_EQ(dbiCloseCursor(name, nullptr, 0), 0) << "no cursor means the shared one";
    EXPECT_EQ(name->rmw, nullptr);
    EXPECT_EQ(dbiCloseCursor(name, nullptr, 0), -2);
    vokdbClose(db);
}

TEST_F(Db3Test, MissingKeyIsQuiet)
{
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDWR | O_CREAT);
    ASSERT_NE(name, nullptr);
    DbCursor cursor = nullptr;
    ASSERT_EQ(dbiOpenCursor(name, &cursor, DBI_ITERATOR), 0);
    // Looked up without and with a cursor, since these are separate calls in Berkeley DB. An
    // absent key is an ordinary answer, so neither lookup may log a line.
    EXPECT_EQ(get(name, nullptr, "absent"), "<" + std::to_string(DB_NOTFOUND) + ">");
    EXPECT_EQ(get(name, cursor, "absent"), "<" + std::to_string(DB_NOTFOUND) + ">");
    dbiCloseCursor(name, cursor, DBI_ITERATOR);
    vokdbClose(db);
    EXPECT_EQ(logged(), "");
}

TEST_F(Db3Test, FailedPutPrintsOneLine)
{
    // A read-only open creates nothing, so the files have to exist beforehand.
    ASSERT_EQ(vokdbCreate(nullptr, 0644), 0) << logged();
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDONLY);
    ASSERT_NE(name, nullptr);
    int rc = put(name, nullptr, "bash", "shell");
    EXPECT_NE(rc, 0);
    // Built from the library's own version number, code and text, so the test pins the layout of
    // the message and not one particular error. Comparing the whole log shows that the failure is
    // reported once.
    EXPECT_EQ(logged(), "    db" + std::to_string(DB_VERSION_MAJOR) + " error(" + std::to_string(rc) +
                            ") from db->put: " + db_strerror(rc) + "\n");
    vokdbClose(db);
}

TEST_F(Db3Test, TemporaryIndexLeavesNoFile)
{
    // verify is asked for as well: with no file on disk to check, the close must still return 0
    // and log nothing.
    define("_dbi_config_Name", "hash:mpool:cdb:temporary:verify");
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDWR | O_CREAT);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(put(name, nullptr, "bash", "shell"), 0);
    EXPECT_EQ(get(name, nullptr, "bash"), "shell");
    EXPECT_EQ(vokdbClose(db), 0);
    struct stat st;
    EXPECT_NE(stat(indexFile("Name").c_str(), &st), 0);
    // The option is set for Name alone, so Packages must still be on disk.
    EXPECT_EQ(stat(indexFile("Packages").c_str(), &st), 0);
    EXPECT_EQ(logged(), "");
}

// Both cases open the database with O_RDONLY and configure create together with rdonly. Only the
// presence of the file differs, and it decides whether a put succeeds.
struct CreateReadOnlyCase {
    const char* name;
    bool fileExists;
    bool putWorks;
};

void PrintTo(const CreateReadOnlyCase& c, std::ostream* os)
{
    *os << c.name;
}

class CreateReadOnly : public Db3Test, public ::testing::WithParamInterface<CreateReadOnlyCase> {};

TEST_P(CreateReadOnly, ExistingFileStaysReadOnly)
{
    const CreateReadOnlyCase& c = GetParam();
    ASSERT_EQ(vokdbCreate(nullptr, 0644), 0) << logged();
    // Only Name is removed; Packages must remain, or the read-only open of the database would fail
    // first.
    if (!c.fileExists)
        unlink(indexFile("Name").c_str());
    define("_dbi_config_Name", "hash:mpool:cdb:create:rdonly");
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDONLY);
    ASSERT_NE(name, nullptr);
    // Reduced to success or failure, because the exact error code is of no interest here.
    EXPECT_EQ(put(name, nullptr, "bash", "shell") == 0, c.putWorks);
    vokdbClose(db);
    EXPECT_EQ(dbsupport::verifyFile(indexFile("Name")).status, 0);
}

const CreateReadOnlyCase kCreateReadOnlyCases[] = {
    {"MissingFileIsCreated", false, true},
    {"ExistingFileOpensReadOnly", true, false},
};

INSTANTIATE_TEST_SUITE_P(Flags, CreateReadOnly, ::testing::ValuesIn(kCreateReadOnlyCases),
                         [](const ::testing::TestParamInfo<CreateReadOnlyCase>& info) { return info.param.name; });

TEST_F(Db3Test, OtherByteOrderIsReported)
{
    // htonl changes 1 only on a little-endian host. The configured order is the opposite of the
    // host's: 4321 is big-endian, 1234 little-endian.
    bool little = htonl(1) != 1;
    define("_dbi_config_Name", little ? "hash:mpool:cdb:lorder=4321" : "hash:mpool:cdb:lorder=1234");
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDWR | O_CREAT);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(put(name, nullptr, "bash", "shell"), 0);
    EXPECT_EQ(dbiIsByteSwapped(name), 1);
    // Packages isn't covered by the macro for Name and keeps the host's order, which shows that
    // the answer is given per index.
    EXPECT_EQ(dbiIsByteSwapped(db->slots[0]), 0);
    vokdbClose(db);
    EXPECT_EQ(dumpRecords(indexFile("Name")), (Records{{"bash", "shell"}}));
}

TEST_F(Db3Test, StatCountsTheKeys)
{
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDWR | O_CREAT);
    ASSERT_NE(name, nullptr);
    for (const auto& [key, data] : kRecords)
        ASSERT_EQ(put(name, nullptr, key, data), 0);
    // The result is left in name->stats, and the casts below hold only because Name is a hash
    // here; a btree fills a different structure. The fields are read before the close, while the
    // index still exists.
    ASSERT_EQ(name->backend->stat(name, 0), 0);
    ASSERT_NE(name->stats, nullptr);
    EXPECT_EQ(static_cast<DB_HASH_STAT*>(name->stats)->hash_nkeys, kRecords.size());
    EXPECT_EQ(static_cast<DB_HASH_STAT*>(name->stats)->hash_pagesize, 4096u);
    vokdbClose(db);
}

TEST_F(Db3Test, EnvironmentIsSharedAndClosedByTheLastIndex)
{
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    ASSERT_NE(db->environment, nullptr);
    // Packages is the first user of the environment. Each further index that opens adds one, so
    // the count rises from 1 to slotCount.
    EXPECT_EQ(db->envUsers, 1);
    ASSERT_EQ(vokdbOpenAllIndexes(db), 0);
    EXPECT_EQ(db->envUsers, db->slotCount);
    EXPECT_EQ(db->errfile, stderr);
    ASSERT_EQ(vokdbClose(db), 0);
    EXPECT_EQ(logged(), "");
}

// The child's verdict as its exit status: 0 when it saw what was expected.
int childOpen(int mode, int expectedRc, const char* expectedLog)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The child inherits the parent's messages; they are dropped so that logged() holds only
        // its own.
        logFreeRecords();
        Database* db = nullptr;
        int rc = vokdbOpen(nullptr, &db, mode, 0644);
        // Searching for an empty string succeeds in any log, so "" means that the messages are not
        // checked.
        bool logOk = logged().find(expectedLog) != std::string::npos;
        vokdbClose(db);
        // _exit skips the cleanup inherited from the parent, which would otherwise run twice. A
        // wrong outcome exits with 10 plus the size of the code: an unexpected -2 gives 12, and
        // the right code with the wrong message gives 10 or more as well.
        _exit(rc == expectedRc && logOk ? 0 : 10 + (rc < 0 ? -rc : rc));
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // 100 stands for a child that was killed by a signal and so has no exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(Db3Test, SecondWriterIsKeptOut)
{
    define("_dbi_config", std::string(dbsupport::kConcurrentStoreConfig) + ":lockdbfd");
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    DbIndex* packages = db->slots[0];
    uint32_t instance = 1;
    ASSERT_EQ(dbiPutKey(packages, nullptr, &instance, 4, "header", 6, 0), 0);

    std::string message = "cannot get exclusive lock on " + home_ + "/Packages\n";
    // The parent's database is still open at this point, which is what the child has to run into.
    EXPECT_EQ(childOpen(O_RDWR, -2, message.c_str()), 0) << "a second writer must fail, saying why";
    EXPECT_EQ(childOpen(O_RDONLY, 0, ""), 0) << "a reader of the shared store goes on";
    // The first writer must still be able to work after the other processes have come and gone.
    ASSERT_EQ(dbiSyncIndex(packages, 0), 0);
    ASSERT_EQ(vokdbClose(db), 0);

    EXPECT_EQ(childOpen(O_RDWR, 0, ""), 0) << "the lock goes with the first writer's close";
    // The key is a uint32_t in host order, so 1 appears as these bytes on a little-endian machine.
    EXPECT_EQ(dumpRecords(indexFile("Packages")), (Records{{std::string("\x01\x00\x00\x00", 4), "header"}}));
    EXPECT_EQ(dbsupport::verifyFile(indexFile("Packages")).status, 0);
}

TEST_F(Db3Test, SecondOpenInOneProcessLocksAgain)
{
    define("_dbi_config", std::string(dbsupport::kConcurrentStoreConfig) + ":lockdbfd");
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    vokdbClose(db);
    // Opened again without O_CREAT in the same process. Nothing remembered from the first open may
    // lead the second to skip the lock, and only another process can tell.
    db = open(O_RDWR);
    ASSERT_NE(db, nullptr);
    std::string message = "cannot get exclusive lock on " + home_ + "/Packages\n";
    EXPECT_EQ(childOpen(O_RDWR, -2, message.c_str()), 0) << "the reopened database must hold the lock too";
    vokdbClose(db);
}

}  // namespace

namespace {

// verify is the value the index should hold after the open, not the one configured; the
// configuration asks for it in both cases.
struct VerifyCase {
    const char* name;
    int mode;
    int verify;
};

void PrintTo(const VerifyCase& c, std::ostream* os)
{
    *os << c.name;
}

class VerifyOption : public Db3Test, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyOption, OnlyForWriters)
{
    // Run before the macro is defined, so the files are made with the default configuration and
    // the option applies only to the open under test.
    ASSERT_EQ(vokdbCreate(nullptr, 0644), 0) << logged();
    define("_dbi_config", "hash:mpool:cdb:verify");
    Database* db = nullptr;
    DbIndex* name = openName(&db, GetParam().mode);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->verify, GetParam().verify);
    EXPECT_EQ(vokdbClose(db), 0);
    EXPECT_EQ(logged(), "");
}

const VerifyCase kVerifyCases[] = {
    {"ReadWrite", O_RDWR, 1},
    {"ReadOnly", O_RDONLY, 0},
};

INSTANTIATE_TEST_SUITE_P(Modes, VerifyOption, ::testing::ValuesIn(kVerifyCases),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) { return info.param.name; });

// A reader that may not write the database directory: no environment, the
// files opened read-only. The check runs as an unprivileged user, for whom
// the directory is not writable.
TEST_F(Db3Test, UnwritableHomeOpensWithoutEnvironment)
{
    Database* db = nullptr;
    DbIndex* name = openName(&db, O_RDWR | O_CREAT);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(put(name, nullptr, "bash", "shell"), 0);
    ASSERT_EQ(vokdbClose(db), 0);
    // The child may run as another user and must be able to pass through this directory to reach
    // home_.
    chmod(dir_.path().c_str(), 0755);
    bool root = getuid() == 0;
    // For root the mode bits are no obstacle, so there the child changes its user instead.
    // Otherwise the directory itself is made read-only.
    if (!root)
        chmod(home_.c_str(), 0555);

    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit codes 20 to 23 tell which step failed.
        if (root && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(20);
        // Checks the premise: with a writable directory the rest would test the wrong situation.
        if (access(home_.c_str(), W_OK) == 0)
            _exit(21);
        Database* reader = nullptr;
        if (vokdbOpen(nullptr, &reader, O_RDONLY, 0644) != 0)
            _exit(22);
        DbIndex* index = dbiOpenIndex(reader, VOKTAG_NAME, 0);
        // A successful read isn't enough. The index must have opened outside an environment and
        // read-only, and a put must fail; the final dump confirms that zsh never reached the file.
        bool ok = index && reader->environment == nullptr && index->usedbenv == 0 &&
                  (index->oflags & DB_RDONLY) && get(index, nullptr, "bash") == "shell" &&
                  put(index, nullptr, "zsh", "shell") != 0;
        vokdbClose(reader);
        _exit(ok ? 0 : 23);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // Restored before the ASSERT, which may leave the function early, so that the directory can be
    // removed afterwards.
    chmod(home_.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dumpRecords(indexFile("Name")), (Records{{"bash", "shell"}}));
}

}  // namespace

namespace {

// cursorAtOpen tells whether the index already holds its shared cursor when dbiOpenIndex returns,
// before anyone has asked for one.
struct RmwCase {
    const char* name;
    const char* config;
    int mode;
    bool cursorAtOpen;
};

void PrintTo(const RmwCase& c, std::ostream* os)
{
    *os << c.name;
}

class SharedCursorAtOpen : public Db3Test, public ::testing::WithParamInterface<RmwCase> {};

TEST_P(SharedCursorAtOpen, OnlyInAConcurrentStore)
{
    const RmwCase& c = GetParam();
    ASSERT_EQ(vokdbCreate(nullptr, 0644), 0) << logged();
    define("_dbi_config", c.config);
    Database* db = nullptr;
    DbIndex* name = openName(&db, c.mode);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->rmw != nullptr, c.cursorAtOpen);
    if (c.mode == O_RDWR) {
        // Writes through the index's own cursor, whichever way it came.
        DbCursor cursor = nullptr;
        // Returns the cursor made at the open if there is one and makes one otherwise, so callers
        // needn't know which configuration applies.
        ASSERT_EQ(dbiOpenCursor(name, &cursor, DBI_WRITECURSOR), 0);
        EXPECT_EQ(put(name, cursor, "bash", "shell"), 0);
        // The close also covers a cursor that came with the open; vokdbClose must then cope with
        // its absence.
        EXPECT_EQ(dbiCloseCursor(name, cursor, DBI_WRITECURSOR), 0);
    }
    EXPECT_EQ(vokdbClose(db), 0);
    EXPECT_EQ(logged(), "");
}

// rmwcursor takes effect only together with cdb, for readers as well as writers. "WithoutCdb" asks
// for it and gets none, yet its writes must work all the same.
const RmwCase kRmwCases[] = {
    {"WriterWithCdb", "hash:mpool:cdb:rmwcursor", O_RDWR, true},
    {"ReaderWithCdb", "hash:mpool:cdb:rmwcursor", O_RDONLY, true},
    {"WithoutCdb", "hash:mpool:rmwcursor", O_RDWR, false},
    {"NotAsked", "hash:mpool:cdb", O_RDWR, false},
};

INSTANTIATE_TEST_SUITE_P(Configs, SharedCursorAtOpen, ::testing::ValuesIn(kRmwCases),
                         [](const ::testing::TestParamInfo<RmwCase>& info) { return info.param.name; });

}  // namespace
