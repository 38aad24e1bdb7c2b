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

class Db3Test : public dbsupport::DbTest {
protected:
    Database* open(int mode)
    {
        Database* db = nullptr;
        EXPECT_EQ(vokdbOpen(nullptr, &db, mode, 0644), 0) << logged();
        return db;
    }
    static int put(DbIndex* dbi, DbCursor cursor, const std::string& key, const std::string& data)
    {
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
        if (rc)
            return "<" + std::to_string(rc) + ">";
        return std::string(static_cast<char*>(d), dlen);
    }
    // Every record, walked with a private cursor.
    static Records walk(DbIndex* dbi)
    {
        Records records;
        DbCursor cursor = nullptr;
        EXPECT_EQ(dbiOpenCursor(dbi, &cursor, DBI_ITERATOR), 0);
        for (;;) {
            void* k = nullptr;
            size_t klen = 0;
            void* d = nullptr;
            size_t dlen = 0;
            int rc = dbiGetKey(dbi, cursor, &k, &klen, &d, &dlen, 0);
            if (rc) {
                EXPECT_EQ(rc, DB_NOTFOUND);
                break;
            }
            records.emplace(std::string(static_cast<char*>(k), klen), std::string(static_cast<char*>(d), dlen));
        }
        EXPECT_EQ(dbiCloseCursor(dbi, cursor, DBI_ITERATOR), 0);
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
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    for (const auto& [key, data] : kRecords)
        ASSERT_EQ(put(name, nullptr, key, data), 0);
    EXPECT_EQ(get(name, nullptr, "bash"), "shell");
    EXPECT_EQ(walk(name), kRecords);
    ASSERT_EQ(vokdbClose(db), 0);

    EXPECT_EQ(dumpRecords(indexFile("Name")), kRecords);
    std::string header = dbsupport::dumpHeader(indexFile("Name"));
    EXPECT_NE(header.find("type=hash\n"), std::string::npos) << header;
    EXPECT_NE(header.find("db_pagesize=512\n"), std::string::npos) << header;
    for (const char* file : {"Packages", "Name"}) {
        RunResult r = dbsupport::verifyFile(indexFile(file));
        EXPECT_EQ(r.status, 0) << file << ": " << r.out;
    }
    RunResult stat = dbsupport::statFile(indexFile("Name"));
    EXPECT_EQ(stat.status, 0) << stat.out;
    EXPECT_TRUE(std::regex_search(stat.out, std::regex("\n4\tNumber of keys in the database"))) << stat.out;
    EXPECT_EQ(logged(), "");
}

TEST_F(Db3Test, RecordsWrittenByTheUtilitiesReadBack)
{
    ASSERT_EQ(vokdbCreate(nullptr, 0644), 0) << logged();
    unlink(indexFile("Name").c_str());
    std::string input = "VERSION=3\nformat=print\ntype=btree\nHEADER=END\n bash\n shell\n zsh\n \\00\\ff\nDATA=END\n";
    RunResult r = runCommand("db5.3_load " + shellQuote(indexFile("Name")), input);
    ASSERT_EQ(r.status, 0) << r.out;
    define("_dbi_config_Name", "unknown:mpool:cdb");
    Database* db = open(O_RDONLY);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->type, DB_BTREE) << "the file tells its access method";
    EXPECT_EQ(walk(name), (Records{{"bash", "shell"}, {"zsh", std::string("\x00\xff", 2)}}));
    vokdbClose(db);
}

TEST_F(Db3Test, CursorWritesAndDeletes)
{
    define("_dbi_config_Name", "btree:bt_dup:mpool:cdb");
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->permitDuplicates, 1);

    DbCursor cursor = nullptr;
    ASSERT_EQ(dbiOpenCursor(name, &cursor, DBI_WRITECURSOR), 0);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(put(name, cursor, "perl", "one"), 0);
    ASSERT_EQ(put(name, cursor, "perl", "two"), 0);
    ASSERT_EQ(put(name, cursor, "ruby", "three"), 0);
    EXPECT_EQ(get(name, cursor, "perl"), "one");
    unsigned int count = 0;
    ASSERT_EQ(dbiCountDuplicates(name, cursor, &count, 0), 0);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(dbiDeleteKey(name, cursor, "ruby", 4, 0), 0);
    EXPECT_EQ(dbiDeleteKey(name, cursor, "ruby", 4, 0), DB_NOTFOUND);
    ASSERT_EQ(dbiCloseCursor(name, cursor, DBI_WRITECURSOR), 0);
    ASSERT_EQ(vokdbClose(db), 0);

    EXPECT_EQ(dumpRecords(indexFile("Name")), (Records{{"perl", "one"}, {"perl", "two"}}));
    EXPECT_NE(dbsupport::dumpHeader(indexFile("Name")).find("duplicates=1\n"), std::string::npos);
    RunResult stat = dbsupport::statFile(indexFile("Name"));
    EXPECT_NE(stat.out.find("Btree magic number"), std::string::npos) << stat.out;
    EXPECT_EQ(dbsupport::verifyFile(indexFile("Name")).status, 0);
    EXPECT_EQ(logged(), "");
}

TEST_F(Db3Test, SharedCursorIsHandedOutUntilClosed)
{
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    DbCursor first = nullptr;
    DbCursor second = nullptr;
    ASSERT_EQ(dbiOpenCursor(name, &first, DBI_WRITECURSOR), 0);
    ASSERT_EQ(dbiOpenCursor(name, &second, DBI_WRITECURSOR), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(name->rmw, first);
    ASSERT_EQ(dbiCloseCursor(name, nullptr, 0), 0) << "no cursor means the shared one";
    EXPECT_EQ(name->rmw, nullptr);
    EXPECT_EQ(dbiCloseCursor(name, nullptr, 0), -2);
    vokdbClose(db);
}

TEST_F(Db3Test, MissingKeyIsQuiet)
{
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    DbCursor cursor = nullptr;
    ASSERT_EQ(dbiOpenCursor(name, &cursor, DBI_ITERATOR), 0);
    EXPECT_EQ(get(name, nullptr, "absent"), "<" + std::to_string(DB_NOTFOUND) + ">");
    EXPECT_EQ(get(name, cursor, "absent"), "<" + std::to_string(DB_NOTFOUND) + ">");
    dbiCloseCursor(name, cursor, DBI_ITERATOR);
    vokdbClose(db);
    EXPECT_EQ(logged(), "");
}

TEST_F(Db3Test, FailedPutPrintsOneLine)
{
    ASSERT_EQ(vokdbCreate(nullptr, 0644), 0) << logged();
    Database* db = open(O_RDONLY);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    int rc = put(name, nullptr, "bash", "shell");
    EXPECT_NE(rc, 0);
    EXPECT_EQ(logged(), "    db" + std::to_string(DB_VERSION_MAJOR) + " error(" + std::to_string(rc) +
                            ") from db->put: " + db_strerror(rc) + "\n");
    vokdbClose(db);
}

TEST_F(Db3Test, TemporaryIndexLeavesNoFile)
{
    define("_dbi_config_Name", "hash:mpool:cdb:temporary:verify");
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(put(name, nullptr, "bash", "shell"), 0);
    EXPECT_EQ(get(name, nullptr, "bash"), "shell");
    EXPECT_EQ(vokdbClose(db), 0);
    struct stat st;
    EXPECT_NE(stat(indexFile("Name").c_str(), &st), 0);
    EXPECT_EQ(stat(indexFile("Packages").c_str(), &st), 0);
    EXPECT_EQ(logged(), "");
}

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
    if (!c.fileExists)
        unlink(indexFile("Name").c_str());
    define("_dbi_config_Name", "hash:mpool:cdb:create:rdonly");
    Database* db = open(O_RDONLY);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr) << logged();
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
    bool little = htonl(1) != 1;
    define("_dbi_config_Name", little ? "hash:mpool:cdb:lorder=4321" : "hash:mpool:cdb:lorder=1234");
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(put(name, nullptr, "bash", "shell"), 0);
    EXPECT_EQ(dbiIsByteSwapped(name), 1);
    EXPECT_EQ(dbiIsByteSwapped(db->slots[0]), 0);
    vokdbClose(db);
    EXPECT_EQ(dumpRecords(indexFile("Name")), (Records{{"bash", "shell"}}));
}

TEST_F(Db3Test, StatCountsTheKeys)
{
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    DbIndex* name = dbiOpenIndex(db, VOKTAG_NAME, 0);
    ASSERT_NE(name, nullptr);
    for (const auto& [key, data] : kRecords)
        ASSERT_EQ(put(name, nullptr, key, data), 0);
    ASSERT_EQ(name->backend->stat(name, 0), 0);
    ASSERT_NE(name->stats, nullptr);
    EXPECT_EQ(static_cast<DB_HASH_STAT*>(name->stats)->hash_nkeys, kRecords.size());
    EXPECT_EQ(static_cast<DB_HASH_STAT*>(name->stats)->hash_pagesize, 512u);
    vokdbClose(db);
}

TEST_F(Db3Test, EnvironmentIsSharedAndClosedByTheLastIndex)
{
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    ASSERT_NE(db->environment, nullptr);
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
        logFreeRecords();
        Database* db = nullptr;
        int rc = vokdbOpen(nullptr, &db, mode, 0644);
        bool logOk = logged().find(expectedLog) != std::string::npos;
        vokdbClose(db);
        _exit(rc == expectedRc && logOk ? 0 : 10 + (rc < 0 ? -rc : rc));
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(Db3Test, SecondWriterIsKeptOut)
{
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    DbIndex* packages = db->slots[0];
    uint32_t instance = 1;
    ASSERT_EQ(dbiPutKey(packages, nullptr, &instance, 4, "header", 6, 0), 0);

    std::string message = "cannot get exclusive lock on " + home_ + "/Packages\n";
    EXPECT_EQ(childOpen(O_RDWR, -2, message.c_str()), 0) << "a second writer must fail, saying why";
    EXPECT_EQ(childOpen(O_RDONLY, 0, ""), 0) << "a reader of the shared store goes on";
    ASSERT_EQ(dbiSyncIndex(packages, 0), 0);
    ASSERT_EQ(vokdbClose(db), 0);

    EXPECT_EQ(childOpen(O_RDWR, 0, ""), 0) << "the lock goes with the first writer's close";
    EXPECT_EQ(dumpRecords(indexFile("Packages")), (Records{{std::string("\x01\x00\x00\x00", 4), "header"}}));
    EXPECT_EQ(dbsupport::verifyFile(indexFile("Packages")).status, 0);
}

TEST_F(Db3Test, SecondOpenInOneProcessLocksAgain)
{
    Database* db = open(O_RDWR | O_CREAT);
    ASSERT_NE(db, nullptr);
    vokdbClose(db);
    db = open(O_RDWR);
    ASSERT_NE(db, nullptr);
    std::string message = "cannot get exclusive lock on " + home_ + "/Packages\n";
    EXPECT_EQ(childOpen(O_RDWR, -2, message.c_str()), 0) << "the reopened database must hold the lock too";
    vokdbClose(db);
}

}  // namespace
