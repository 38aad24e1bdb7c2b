// The package database with the built-in options as a crash, a second
// process and a damaged file meet it: a process killed before any write of
// an add or a remove, or at a random time, leaves every committed package
// whole and the one in flight wholly there or wholly absent; writers of
// several processes lose nothing; a reader beside a writer sees only whole
// packages and writes nothing; a flipped byte is a clean error that a
// rebuild mends; databases made with the older options still open.
#include <gtest/gtest.h>

#include <db.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "db/dbsupport.h"
#include "db/killpoints.h"
#include "db/pkgdb.h"
#include "db/pkgset.h"
#include "support/child.h"
#include "dbadd.h"
#include "dbindex.h"
#include "header.h"
#include "matchiter.h"
#include "rebuild.h"
#include "vokdb.h"
#include "voktag.h"

namespace {

using dbsupport::define;
using dbsupport::logged;

// Package i: files of its own and one every package has, a dependency on
// the package before it, a capability and a group shared with others.
pkgdb::Package fixture(const std::string& name, int i)
{
    pkgdb::Package p;
    p.name = name;
    p.version = "1." + std::to_string(i);
    p.release = "1";
    p.group = "Group/" + std::to_string(i % 3);
    for (int f = 0; f < 8; f++)
        p.files.push_back("/usr/share/" + name + "/file" + std::to_string(f));
    p.files.push_back("/usr/share/doc/README");
    p.requireNames = {"libc.so.6", "capability" + std::to_string(i > 0 ? i - 1 : 0)};
    p.provideNames = {"capability" + std::to_string(i)};
    return p;
}

int addFixture(Database* db, const std::string& name, int i)
{
    Header* h = pkgdb::makeHeader(fixture(name, i));
    // A rebuild keeps only headers with a build time.
    int32_t built = 1000000000 + i;
    hdrAddEntry(h, VOKTAG_BUILDTIME, VOK_INT32_TYPE, &built, 1);
    int rc = vokdbAddPackage(db, -1, h);
    hdrFree(h);
    return rc;
}

// The instance of the package named name, 0 when there is none.
uint32_t instanceOf(Database* db, const std::string& name)
{
    MatchIterator* mi = vokdbIteratorNew(db, VOKTAG_NAME, name.c_str(), 0);
    uint32_t instance = vokdbIteratorNext(mi) ? vokdbIteratorOffset(mi) : 0;
    vokdbIteratorFree(mi);
    return instance;
}

// Every record of an index; a failing walk ends with a record naming the
// error.
void walkIndex(DbIndex* dbi, const std::function<void(const std::string&, const std::string&)>& each)
{
    int rc = dbsupport::walkIndex(dbi, each);
    if (rc != DB_NOTFOUND)
        each("<error " + std::to_string(rc) + ">", "");
}

// What a database holds, independent of the instance numbers it gave: the
// packages whose headers load (by name) and, per index and key, the
// items as (package, tag index). An item whose instance has no header shows
// as "#<instance>".
std::string contents(Database* db)
{
    vokdbOpenAllIndexes(db);
    std::map<uint32_t, std::string> names;
    std::map<std::string, std::multiset<std::string>> lines;
    walkIndex(db->slots[0], [&](const std::string& key, const std::string& data) {
        uint32_t instance = 0;
        if (key.size() == 4)
            memcpy(&instance, key.data(), 4);
        if (key.size() == 4 && instance == 0)
            return;
        Header* h = hdrCopyLoad(data.data());
        std::string name = h ? pkgset::nvr(h) : "<damaged " + std::to_string(instance) + ">";
        hdrFree(h);
        names[instance] = name;
        lines["Packages"].insert(name);
    });
    for (int slot = 1; slot < db->slotCount; slot++) {
        DbIndex* dbi = db->slots[slot];
        if (dbi == nullptr)
            continue;
        std::string index = vokTagName(dbi->tag);
        walkIndex(dbi, [&](const std::string& key, const std::string& data) {
            std::string& line = const_cast<std::string&>(key);
            std::multiset<std::string>& items = lines[index + " " + line];
            for (size_t at = 0; at + 8 <= data.size(); at += 8) {
                uint32_t word[2];
                memcpy(word, data.data() + at, 8);
                auto found = names.find(word[0]);
                items.insert((found != names.end() ? found->second : "#" + std::to_string(word[0])) + "/" +
                             std::to_string(word[1]));
            }
        });
    }
    std::ostringstream out;
    for (const auto& [key, items] : lines) {
        out << key << ":";
        for (const std::string& item : items)
            out << " " << item;
        out << "\n";
    }
    return out.str();
}

// The body of a child that says what went wrong, for the parent's report.
template <class Body>
auto reporting(Body& body)
{
    return [&body] {
        logFreeRecords();
        int status = body();
        if (status != 0)
            fprintf(stderr, "child %d: status %d\n%s", getpid(), status, logged().c_str());
        return status;
    };
}

template <class Body>
pid_t forkReporting(Body&& body)
{
    return forkChild(reporting(body));
}

class DbTxn : public dbsupport::DbTest {
protected:
    Database* openAt(const std::string& home, int mode)
    {
        define("_dbpath", home);
        Database* db = nullptr;
        EXPECT_EQ(vokdbOpen(nullptr, &db, mode, 0644), 0) << logged();
        return db;
    }
    // A database of the packages base0 .. base<n-1> in a directory of its
    // own.
    std::string makeBase(const std::string& name, int n)
    {
        std::string home = dir_.file(name);
        mkdir(home.c_str(), 0755);
        Database* db = openAt(home, O_RDWR | O_CREAT);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(addFixture(db, "base" + std::to_string(i), i), 0);
        EXPECT_EQ(vokdbClose(db), 0);
        return home;
    }
    std::string copyOf(const std::string& from, const std::string& name)
    {
        std::string to = dir_.file(name);
        runCommand("rm -rf " + shellQuote(to));
        RunResult r = runCommand("cp -a --sparse=always " + shellQuote(from) + " " + shellQuote(to));
        EXPECT_EQ(r.status, 0) << r.out;
        return to;
    }
    // What the database at home holds, read as the next process would.
    std::string contentsAt(const std::string& home)
    {
        Database* db = openAt(home, O_RDONLY);
        if (db == nullptr)
            return "<no database>";
        std::string text = contents(db);
        EXPECT_EQ(vokdbClose(db), 0) << logged();
        return text;
    }
    // db5.3_verify's complaints about the index files at home.
    std::string verifyAll(const std::string& home)
    {
        std::string names;
        for (int slot = 0; slot < dbiTagCount(); slot++)
            names += std::string(" ") + vokTagName(dbiTagOfSlot(slot));
        RunResult r = runCommand("cd " + shellQuote(home) + " && for f in" + names +
                                 "; do [ ! -f $f ] || db5.3_verify $f >/dev/null 2>&1 || echo bad $f; done");
        return r.out;
    }
    // One change made by a child that is killed before its k-th write of
    // Berkeley DB's, for every k the change makes from its open to its
    // close: the database the next process opens holds what it held before
    // or after the change.
    void killAtEveryWrite(const std::string& base, const std::function<int(Database*)>& change)
    {
        auto run = [&](const std::string& home, long k) {
            auto body = [&] {
                killpoints::countBerkeleyDbWrites();
                Database* db = openAt(home, O_RDWR);
                if (db == nullptr || change(db) != 0)
                    return 1;
                vokdbClose(db);
                return 0;
            };
            return killpoints::runArmed(k, reporting(body));
        };
        std::string before = contentsAt(base);
        std::string done = copyOf(base, "done");
        ASSERT_EQ(run(done, 0), 0);
        const long total = killpoints::calls();
        ASSERT_GT(total, 1) << "the change makes no write that can be counted";
        std::string after = contentsAt(done);
        ASSERT_NE(before, after);
        for (long k = 1; k <= total; k++) {
            std::string home = copyOf(base, "killed");
            EXPECT_EQ(run(home, k), killpoints::kKilled) << "kill point " << k;
            std::string now = contentsAt(home);
            EXPECT_TRUE(now == before || now == after) << "killed before write " << k << " of " << total << ":\n"
                                                        << now << "\nbefore:\n" << before << "\nafter:\n" << after;
            EXPECT_EQ(verifyAll(home), "") << "kill point " << k;
        }
    }
};

// The built-in options, and those with the syncs off: without them the
// last changes may be lost, but what is there is whole.
struct SyncCase {
    const char* name;
    const char* extra;  // appended to the built-in options
};

void PrintTo(const SyncCase& c, std::ostream* os)
{
    *os << c.name;
}

class KilledChange : public DbTxn, public ::testing::WithParamInterface<SyncCase> {
protected:
    void SetUp() override
    {
        DbTxn::SetUp();
        if (*GetParam().extra)
            define("_dbi_config", std::string(dbiDefaultConfig) + GetParam().extra);
    }
};

TEST_P(KilledChange, AddIsWhollyThereOrAbsent)
{
    std::string base = makeBase("base", 4);
    killAtEveryWrite(base, [](Database* db) { return addFixture(db, "added", 4); });
}

TEST_P(KilledChange, RemoveIsWhollyDoneOrUndone)
{
    std::string base = makeBase("base", 4);
    killAtEveryWrite(base, [](Database* db) {
        uint32_t instance = instanceOf(db, "base2");
        return instance ? vokdbRemove(db, 0, instance) : 1;
    });
}

const SyncCase kSyncCases[] = {
    {"BuiltIn", ""},
    {"NoSyncs", ":nofsync:nodbsync"},
};

INSTANTIATE_TEST_SUITE_P(Options, KilledChange, ::testing::ValuesIn(kSyncCases),
                         [](const ::testing::TestParamInfo<SyncCase>& info) { return info.param.name; });

// A loop of adds killed at a random time: every add that returned is there
// whole, and the one under way is wholly there or absent.
TEST_F(DbTxn, AddsKilledAtRandomTimesKeepEveryReturnedAdd)
{
    constexpr int kAdds = 10;
    std::string base = makeBase("base", 3);
    // What the database holds after the first j adds of the loop.
    std::vector<std::string> expected;
    std::string reference = copyOf(base, "reference");
    expected.push_back(contentsAt(reference));
    for (int j = 0; j < kAdds; j++) {
        Database* db = openAt(reference, O_RDWR);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(addFixture(db, "loop" + std::to_string(j), j), 0);
        ASSERT_EQ(vokdbClose(db), 0);
        expected.push_back(contentsAt(reference));
    }

    std::mt19937 random(20261226);
    for (int round = 0; round < 6; round++) {
        std::string home = copyOf(base, "random");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = forkReporting([&] {
            close(fds[0]);
            Database* db = openAt(home, O_RDWR);
            if (db == nullptr || write(fds[1], "o", 1) != 1)
                return 1;
            for (int j = 0; j < kAdds; j++) {
                if (addFixture(db, "loop" + std::to_string(j), j) != 0 || write(fds[1], "+", 1) != 1)
                    return 2;
            }
            vokdbClose(db);
            return 0;
        });
        close(fds[1]);
        char c = 0;
        ASSERT_EQ(read(fds[0], &c, 1), 1) << "the child did not open the database";
        usleep(static_cast<useconds_t>(random() % 60000));
        kill(pid, SIGKILL);
        int status = waitChild(pid);
        int returned = 0;
        while (read(fds[0], &c, 1) == 1)
            returned++;
        close(fds[0]);
        ASSERT_TRUE(status == 0 || status == killpoints::kKilled) << status;
        std::string now = contentsAt(home);
        bool whole = now == expected[static_cast<size_t>(returned)] ||
                     (returned < kAdds && now == expected[static_cast<size_t>(returned) + 1]);
        EXPECT_TRUE(whole) << "round " << round << ", " << returned << " adds returned:\n" << now;
        EXPECT_EQ(verifyAll(home), "") << "round " << round;
    }
}

// Writers of four processes at once, on a directory that has no database
// yet and on one that has: every add returns 0 and nothing is lost.
class FourWriters : public DbTxn, public ::testing::WithParamInterface<int> {};

TEST_P(FourWriters, LoseNothing)
{
    constexpr int kWriters = 4;
    constexpr int kAddsEach = 5;
    int basePackages = GetParam();
    std::string start = basePackages ? makeBase("base", basePackages) : dir_.file("empty");
    mkdir(start.c_str(), 0755);
    std::string home = copyOf(start, "shared");

    std::string reference = copyOf(start, "reference");
    {
        Database* db = openAt(reference, O_RDWR | O_CREAT);
        ASSERT_NE(db, nullptr);
        for (int w = 0; w < kWriters; w++)
            for (int j = 0; j < kAddsEach; j++)
                ASSERT_EQ(addFixture(db, "w" + std::to_string(w) + "-" + std::to_string(j), w * kAddsEach + j), 0);
        ASSERT_EQ(vokdbClose(db), 0);
    }

    // The writers start together when the parent closes the pipe.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; w++)
        writers.push_back(forkReporting([&, w] {
            close(gate[1]);
            char c;
            if (read(gate[0], &c, 1) != 0)
                return 10;
            define("_dbpath", home);
            Database* db = nullptr;
            if (vokdbOpen(nullptr, &db, O_RDWR | O_CREAT, 0644) != 0)
                return 11;
            int failed = 0;
            for (int j = 0; j < kAddsEach; j++)
                if (addFixture(db, "w" + std::to_string(w) + "-" + std::to_string(j), w * kAddsEach + j) != 0)
                    failed++;
            if (vokdbClose(db) != 0)
                return 12;
            return failed;
        }));
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : writers)
        EXPECT_EQ(waitChild(pid), 0) << "a writer failed";
    EXPECT_EQ(contentsAt(home), contentsAt(reference));
    EXPECT_EQ(verifyAll(home), "");
}

INSTANTIATE_TEST_SUITE_P(Databases, FourWriters, ::testing::Values(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param ? std::string("Existing") : std::string("EmptyDirectory");
                         });

// A reader walking beside a writer of another process: each walk holds
// every package that was there before the writer started (and no package
// twice), every header loads, and the name index finds each walked package
// at the instance the walk gave.
TEST_F(DbTxn, ReaderBesideAWriterSeesWholePackages)
{
    constexpr int kBase = 4;
    std::string home = makeBase("base", kBase);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t writer = forkReporting([&] {
        close(fds[0]);
        Database* db = openAt(home, O_RDWR);
        if (db == nullptr)
            return 1;
        for (int j = 0; j < 24; j++) {
            std::string name = "w" + std::to_string(j);
            if (addFixture(db, name, j) != 0)
                return 2;
            // Every other package goes again: removes beside the reader too.
            if (j % 2 == 1) {
                uint32_t instance = instanceOf(db, name);
                if (instance == 0 || vokdbRemove(db, 0, instance) != 0)
                    return 3;
            }
            if (j == 0 && write(fds[1], "o", 1) != 1)
                return 4;
        }
        close(fds[1]);
        return vokdbClose(db) == 0 ? 0 : 5;
    });
    close(fds[1]);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    int walks = 0;
    int status = -1;
    do {
        Database* db = openAt(home, O_RDONLY);
        ASSERT_NE(db, nullptr);
        MatchIterator* mi = vokdbIteratorNew(db, DBI_PACKAGES, nullptr, 0);
        std::map<uint32_t, std::string> seen;
        while (Header* h = vokdbIteratorNext(mi)) {
            uint32_t instance = vokdbIteratorOffset(mi);
            EXPECT_TRUE(seen.emplace(instance, pkgset::text(h, VOKTAG_NAME)).second) << "instance " << instance
                                                                                     << " walked twice";
        }
        EXPECT_EQ(vokdbIteratorError(mi), 0);
        vokdbIteratorFree(mi);
        std::set<std::string> names;
        for (const auto& [instance, name] : seen) {
            names.insert(name);
            bool removedByWriter = name[0] == 'w' && std::stoi(name.substr(1)) % 2 == 1;
            if (!removedByWriter) {
                EXPECT_EQ(instanceOf(db, name), instance) << name;
            }
        }
        for (int i = 0; i < kBase; i++)
            EXPECT_EQ(names.count("base" + std::to_string(i)), 1u) << "walk " << walks;
        EXPECT_EQ(vokdbClose(db), 0);
        walks++;
        int wstatus = 0;
        if (waitpid(writer, &wstatus, WNOHANG) == writer)
            status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    } while (status < 0);
    close(fds[0]);
    EXPECT_EQ(status, 0);
    EXPECT_GT(walks, 1);
    EXPECT_EQ(verifyAll(home), "");
}

// Every index file's bytes, size and modification time.
std::map<std::string, std::string> fileStates(const std::string& home)
{
    std::map<std::string, std::string> states;
    for (int slot = 0; slot < dbiTagCount(); slot++) {
        std::string file = home + "/" + vokTagName(dbiTagOfSlot(slot));
        struct stat st;
        if (stat(file.c_str(), &st) != 0)
            continue;
        states[file] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " + readFile(file);
    }
    return states;
}

// Flips one byte of a file in place.
void flipByte(const std::string& file, off_t offset)
{
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
    byte ^= 0x5a;
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    close(fd);
}

// Reads every index and looks every base package up by name, in a child:
// its exit status (minus a signal when it crashed).
int readEverything(DbTxn& t, const std::string& home, int packages)
{
    (void)t;
    return waitChild(forkReporting([&] {
        define("_dbpath", home);
        Database* db = nullptr;
        if (vokdbOpen(nullptr, &db, O_RDONLY, 0644) != 0)
            return 0;
        contents(db);
        for (int i = 0; i < packages; i++)
            instanceOf(db, "base" + std::to_string(i));
        vokdbClose(db);
        return 0;
    }));
}

TEST_F(DbTxn, ReaderWritesNothing)
{
    std::string home = makeBase("base", 4);
    auto before = fileStates(home);
    ASSERT_EQ(readEverything(*this, home, 4), 0);
    EXPECT_EQ(fileStates(home), before);
}

// One flipped byte in a page of the Name index, for every page of it: the
// reads that meet it fail cleanly, nothing is written into the files, and a
// rebuild from the intact Packages brings every package and entry back.
TEST_F(DbTxn, FlippedByteInAnIndexFailsCleanlyAndARebuildMendsIt)
{
    define("_dbapi_rebuild", "3");
    constexpr int kPackages = 6;
    std::string base = makeBase("base", kPackages);
    std::string whole = contentsAt(base);
    struct stat st;
    ASSERT_EQ(stat((base + "/Name").c_str(), &st), 0);
    std::string header = dbsupport::dumpHeader(base + "/Name");
    size_t at = header.find("db_pagesize=");
    ASSERT_NE(at, std::string::npos) << header;
    off_t pageSize = std::stoi(header.substr(at + 12));
    for (off_t page = 0; page < st.st_size / pageSize; page++) {
        std::string home = copyOf(base, "damaged");
        flipByte(home + "/Name", page * pageSize + 300);
        auto before = fileStates(home);
        EXPECT_EQ(readEverything(*this, home, kPackages), 0) << "page " << page;
        EXPECT_EQ(fileStates(home), before) << "page " << page;

        define("_dbpath", home);
        EXPECT_EQ(vokdbRebuild(nullptr), 0) << "page " << page << "\n" << logged();
        logFreeRecords();
        EXPECT_EQ(contentsAt(home), whole) << "page " << page;
        EXPECT_EQ(verifyAll(home), "") << "page " << page;
    }
}

// A database made with the options of before (a concurrent data store, no
// checksums, no log) opens with the built-in options, takes an add and a
// remove, and stays a set of files the Berkeley DB utilities read.
TEST_F(DbTxn, DatabaseOfTheOlderOptionsOpens)
{
    define("_dbi_config", dbsupport::kConcurrentStoreConfig);
    std::string home = makeBase("old", 4);
    std::string before = contentsAt(home);
    macroDelete(nullptr, "_dbi_config");

    EXPECT_EQ(contentsAt(home), before);
    Database* db = openAt(home, O_RDWR);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(addFixture(db, "added", 4), 0);
    EXPECT_EQ(vokdbRemove(db, 0, instanceOf(db, "base1")), 0);
    ASSERT_EQ(vokdbClose(db), 0);
    EXPECT_EQ(pkgset::packagesAt(), (pkgset::Names{"added-1.4-1", "base0-1.0-1", "base2-1.2-1", "base3-1.3-1"}));
    EXPECT_EQ(verifyAll(home), "");
    EXPECT_EQ(pkgset::packagesInFile(home + "/Packages"),
              (pkgset::Names{"added-1.4-1", "base0-1.0-1", "base2-1.2-1", "base3-1.3-1"}));
}

}  // namespace
