// Rebuilding a Berkeley DB database: the packages carried over, bad and
// duplicate records, the temporary and the named target directory, the
// file operations of the move, and faults (a failing put, index write or
// read, a failing rename, a read-only directory, a full disk) that must
// each leave the old database as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "db/dbsupport.h"
#define KILLPOINTS_SYSTEM_CALLS
#include "db/killpoints.h"
#include "db/pkgdb.h"
#include "db/pkgset.h"
#include "dbadd.h"
#include "header.h"
#include "rebuild.h"
#include "support/child.h"
#include "voktag.h"

namespace {

using dbsupport::logged;
using pkgset::Items;
using pkgset::Names;

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A package the rebuild carries: it has a build time.
Header* makeHeader(const std::string& name, const std::string& release, int files = 3)
{
    pkgdb::Package p{name, "1.0", release, "Applications/Text", {}, {"libc.so.6"}, {name}, {}};
    for (int i = 0; i < files; i++)
        p.files.push_back("/usr/share/" + name + "/file" + std::to_string(i));
    Header* h = pkgdb::makeHeader(p);
    int32_t built = 1000000000;
    hdrAddEntry(h, VOKTAG_BUILDTIME, VOK_INT32_TYPE, &built, 1);
    return h;
}

class Rebuild : public dbsupport::DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        dbsupport::define("_dbapi_rebuild", "3");
        killpoints::renameFault() = nullptr;
    }
    void TearDown() override
    {
        killpoints::renameFault() = nullptr;
        DbTest::TearDown();
    }
    // Adds the headers (each freed) to the database at "%{_dbpath}".
    void fill(std::vector<Header*> headers, std::vector<uint32_t> removed = {})
    {
        Database* db = nullptr;
        ASSERT_EQ(vokdbOpen(nullptr, &db, O_RDWR | O_CREAT, 0644), 0) << logged();
        for (Header* h : headers) {
            EXPECT_EQ(vokdbAddPackage(db, -1, h), 0) << logged();
            hdrFree(h);
        }
        for (uint32_t instance : removed)
            EXPECT_EQ(vokdbRemove(db, 0, instance), 0) << logged();
        ASSERT_EQ(vokdbClose(db), 0) << logged();
    }
    void fillThree() { fill({makeHeader("alpha", "1"), makeHeader("beta", "1"), makeHeader("gamma", "1")}, {2}); }
    // What is left in the temporary directory's parent besides the database.
    std::vector<std::string> strayEntries()
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename() != "db")
                out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    void expectVerified(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            RunResult r = dbsupport::verifyFile(indexFile(name));
            EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        }
    }
};

TEST_F(Rebuild, CarriesEveryPackageAndRenumbers)
{
    fillThree();
    ASSERT_EQ(vokdbRebuild(nullptr), 0) << logged();
    EXPECT_EQ(pkgset::packagesAt(), (Names{"alpha-1.0-1", "gamma-1.0-1"}));
    EXPECT_EQ(pkgset::packagesInFile(indexFile("Packages")), (Names{"alpha-1.0-1", "gamma-1.0-1"}));
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Name"), "gamma"), (Items{{2, 0}}));
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Basenames"), "file2"), (Items{{1, 2}, {2, 2}}));
    EXPECT_TRUE(pkgset::itemsInFile(indexFile("Name"), "beta").empty());
    expectVerified({"Packages", "Name", "Basenames", "Dirnames", "Requirename", "Providename", "Group"});
    EXPECT_TRUE(strayEntries().empty()) << strayEntries()[0];
}

TEST_F(Rebuild, PassesOverRecordsWithoutABuildTime)
{
    Header* unbuilt = makeHeader("delta", "1");
    hdrRemoveEntry(unbuilt, VOKTAG_BUILDTIME);
    fill({makeHeader("alpha", "1"), unbuilt});
    ASSERT_EQ(vokdbRebuild(nullptr), 0) << logged();
    EXPECT_NE(logged().find("record number 2 in database is bad -- skipping."), std::string::npos) << logged();
    EXPECT_EQ(pkgset::packagesAt(), (Names{"alpha-1.0-1"}));
}

struct DuplicateCase {
    const char* name;
    const char* filter;
    Names after;
};

class Duplicates : public Rebuild, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(Duplicates, AreKeptOrFilteredAsConfigured)
{
    dbsupport::define("_filterdbdups", GetParam().filter);
    fill({makeHeader("alpha", "1"), makeHeader("alpha", "1"), makeHeader("alpha", "2")});
    ASSERT_EQ(vokdbRebuild(nullptr), 0) << logged();
    EXPECT_EQ(pkgset::packagesAt(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Rebuild, Duplicates,
                         ::testing::Values(DuplicateCase{"kept", "0", {"alpha-1.0-1", "alpha-1.0-1", "alpha-1.0-2"}},
                                           DuplicateCase{"filtered", "1", {"alpha-1.0-1", "alpha-1.0-2"}}),
                         [](const ::testing::TestParamInfo<DuplicateCase>& info) { return std::string(info.param.name); });

TEST_F(Rebuild, IntoANamedPathKeepsTheOldDatabase)
{
    fillThree();
    std::string before = readFile(indexFile("Packages"));
    std::string target = dir_.file("rebuilt");
    dbsupport::define("_dbpath_rebuild", target);
    ASSERT_EQ(vokdbRebuild(nullptr), 0) << logged();
    EXPECT_EQ(readFile(indexFile("Packages")), before);
    EXPECT_EQ(pkgset::packagesInFile(target + "/Packages"), (Names{"alpha-1.0-1", "gamma-1.0-1"}));
    RunResult r = dbsupport::verifyFile(target + "/Packages");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Rebuild, WithoutADatabasePathDoesNothing)
{
    fillThree();
    macroDelete(nullptr, "_dbpath");
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    dbsupport::define("_dbpath", home_);
    EXPECT_EQ(pkgset::packagesAt(), (Names{"alpha-1.0-1", "gamma-1.0-1"}));
    EXPECT_TRUE(strayEntries().empty());
}

TEST_F(Rebuild, ExistingTemporaryDirectoryIsLeftAlone)
{
    fillThree();
    std::string temporary = home_ + "rebuilddb." + std::to_string(getpid());
    ASSERT_EQ(mkdir(temporary.c_str(), 0755), 0);
    std::ofstream(temporary + "/Packages") << "someone else's";
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    EXPECT_NE(logged().find("temporary database " + temporary + " already exists"), std::string::npos) << logged();
    EXPECT_EQ(readFile(temporary + "/Packages"), "someone else's");
    EXPECT_EQ(pkgset::packagesAt(), (Names{"alpha-1.0-1", "gamma-1.0-1"}));
}

// A fault while rebuilding: the rebuild fails, the old database holds the
// same packages with the same bytes, and the temporary directory is gone.
class RebuildFaults : public Rebuild {
protected:
    void SetUp() override
    {
        Rebuild::SetUp();
        std::vector<Header*> headers;
        for (const char* name : {"alpha", "beta", "gamma", "delta"})
            headers.push_back(makeHeader(name, "1", 200));
        fill(headers);
        before_ = pkgset::packagesAt();
        packagesBytes_ = readFile(indexFile("Packages"));
        nameBytes_ = readFile(indexFile("Name"));
        ASSERT_EQ(before_.size(), 4u);
    }
    void expectOldDatabase()
    {
        EXPECT_EQ(readFile(indexFile("Packages")), packagesBytes_);
        EXPECT_EQ(readFile(indexFile("Name")), nameBytes_);
        EXPECT_EQ(pkgset::packagesAt(), before_);
        EXPECT_EQ(pkgset::packagesInFile(indexFile("Packages")), before_);
        std::vector<std::string> stray = strayEntries();
        EXPECT_TRUE(stray.empty()) << stray[0];
        RunResult r = runCommand("ls -A " + shellQuote(home_));
        EXPECT_EQ(r.out.find(".old"), std::string::npos) << r.out;
    }
    // Runs the rebuild in a child process set up by prepare; its result.
    int rebuildInChild(const std::function<void()>& prepare)
    {
        int status = inChild([&] {
            prepare();
            return vokdbRebuild(nullptr);
        });
        EXPECT_GE(status, 0) << "ended by a signal";
        return status;
    }

    Names before_;
    std::string packagesBytes_, nameBytes_;
};

bool inNewDatabase(DbIndex* d)
{
    return (d->database->mode & O_CREAT) != 0;
}

TEST_F(RebuildFaults, FailedHeaderPut)
{
    pkgset::FailingBackendScope scope;
    pkgset::failing().put = [](DbIndex* d, const void* k, size_t kl, size_t) {
        static int stored = 0;
        return inNewDatabase(d) && d->tag == DBI_PACKAGES && pkgset::keyWord(k, kl) != 0 && ++stored > 2 ? ENOSPC
                                                                                                       : 0;
    };
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    EXPECT_NE(logged().find("cannot add record originally at"), std::string::npos) << logged();
    pkgset::failing() = pkgset::FailingBackend();
    expectOldDatabase();
}

TEST_F(RebuildFaults, HeaderLostWithoutAnError)
{
    pkgset::FailingBackendScope scope;
    pkgset::failing().drop = [](DbIndex* d, const void* k, size_t kl, size_t) {
        return inNewDatabase(d) && d->tag == DBI_PACKAGES && pkgset::keyWord(k, kl) == 3;
    };
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    EXPECT_NE(logged().find("new database holds 3 of 4 packages"), std::string::npos) << logged();
    pkgset::failing() = pkgset::FailingBackend();
    expectOldDatabase();
}

TEST_F(RebuildFaults, FailedIndexEntry)
{
    pkgset::FailingBackendScope scope;
    pkgset::failing().put = [](DbIndex* d, const void*, size_t, size_t) {
        return inNewDatabase(d) && d->tag == VOKTAG_DIRNAMES ? ENOSPC : 0;
    };
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    pkgset::failing() = pkgset::FailingBackend();
    expectOldDatabase();
}

TEST_F(RebuildFaults, FailedReadOfTheOldDatabase)
{
    pkgset::FailingBackendScope scope;
    pkgset::failing().get = [](DbIndex* d, const void* k, size_t) {
        static int walked = 0;
        return !inNewDatabase(d) && d->tag == DBI_PACKAGES && k == nullptr && ++walked > 3 ? EIO : 0;
    };
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    pkgset::failing() = pkgset::FailingBackend();
    expectOldDatabase();
}

TEST_F(RebuildFaults, FailedRenameIsUndone)
{
    // The new Name index cannot be moved in, after Packages was; the way
    // back works.
    killpoints::renameFault() = [](const char* oldpath, const char* newpath) {
        return endsWith(newpath, "/db/Name") && !endsWith(oldpath, ".old") ? EXDEV : 0;
    };
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    EXPECT_NE(logged().find("failed to replace old database with new database!"), std::string::npos) << logged();
    killpoints::renameFault() = nullptr;
    expectOldDatabase();
}

TEST_F(RebuildFaults, RenameThatCannotBeUndoneKeepsTheNewFiles)
{
    // Neither the new Name index nor the old one can reach the database
    // directory again: the new database stays for a hand recovery.
    killpoints::renameFault() = [](const char*, const char* newpath) { return endsWith(newpath, "/db/Name") ? EIO : 0; };
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    killpoints::renameFault() = nullptr;
    std::string temporary = home_ + "rebuilddb." + std::to_string(getpid());
    EXPECT_NE(logged().find("replace files in " + home_ + " with files from " + temporary + " to recover"),
              std::string::npos)
        << logged();
    EXPECT_EQ(access((temporary + "/Name").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(temporary + "/Name.old"), nameBytes_);
    EXPECT_EQ(readFile(indexFile("Packages")), packagesBytes_);
    // Until the way back is finished, no database opens.
    killpoints::renameFault() = [](const char*, const char* newpath) { return endsWith(newpath, "/db/Name") ? EIO : 0; };
    Database* db = nullptr;
    EXPECT_EQ(vokdbOpen(nullptr, &db, O_RDONLY, 0644), 1);
    EXPECT_EQ(db, nullptr);
    // Once the file can move, the next open finishes it.
    killpoints::renameFault() = nullptr;
    logReset();
    logSetCallback(dbsupport::keepRecords);
    EXPECT_EQ(pkgset::packagesAt(), before_);
    EXPECT_NE(logged().find("undoing the interrupted rebuild of database " + home_ + " from " + temporary),
              std::string::npos)
        << logged();
    expectOldDatabase();
}

TEST_F(RebuildFaults, AReaderThatMayNotWriteLeavesAnUnfinishedMoveAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read as another user";
    killpoints::renameFault() = [](const char*, const char* newpath) { return endsWith(newpath, "/db/Name") ? EIO : 0; };
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    killpoints::renameFault() = nullptr;
    std::string listing = runCommand("ls -lAR " + shellQuote(dir_.path())).out;
    chmod(dir_.path().c_str(), 0755);
    int rc = rebuildInChild([] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        Database* db = nullptr;
        int open = vokdbOpen(nullptr, &db, O_RDONLY, 0644);
        _exit(open == 1 && logged().find("is in the middle of a rebuild that only its owner can finish") !=
                               std::string::npos
                  ? 1
                  : 0);
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(runCommand("ls -lAR " + shellQuote(dir_.path())).out, listing);
    EXPECT_EQ(pkgset::packagesAt(), before_);
    expectOldDatabase();
}

// What a rebuild killed inside its move used to leave: the database
// directory without Packages, the old files beside the new ones in the
// rebuild's folder, and no journal.
TEST_F(RebuildFaults, IndexesWithoutPackagesAreNotGivenANewDatabase)
{
    std::string folder = home_ + "rebuilddb.999999999";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(rename(indexFile("Packages").c_str(), (folder + "/Packages.old").c_str()), 0);
    Database* db = nullptr;
    EXPECT_EQ(vokdbOpen(nullptr, &db, O_RDWR | O_CREAT, 0644), 1);
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(logged().find("database " + home_ + " has index files but no Packages"), std::string::npos) << logged();
    EXPECT_NE(logged().find("replace files in " + home_ + " with files from " + folder + " to recover"),
              std::string::npos)
        << logged();
    EXPECT_NE(access(indexFile("Packages").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(folder + "/Packages.old"), packagesBytes_);
    EXPECT_EQ(readFile(indexFile("Name")), nameBytes_);
}

struct LeftoverCase {
    const char* name;
    bool ownPid;  // else a process that is gone
    bool locked;  // a rebuild holds the folder
    bool removed;
};

class Leftovers : public Rebuild, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftovers, AreRemovedByTheNextOpenUnlessARebuildHoldsThem)
{
    fillThree();
    std::string folder = home_ + "rebuilddb." + (GetParam().ownPid ? std::to_string(getpid()) : "999999999");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::ofstream(folder + "/Packages") << "half made";
    std::ofstream(folder + "/log.0000000001") << "its log";
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    if (GetParam().locked) {
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
    }
    EXPECT_EQ(pkgset::packagesAt(), (Names{"alpha-1.0-1", "gamma-1.0-1"}));
    close(fd);
    EXPECT_EQ(access(folder.c_str(), F_OK) != 0, GetParam().removed);
    EXPECT_EQ(logged().find("removing leftover rebuild directory " + folder) != std::string::npos,
              GetParam().removed)
        << logged();
}

INSTANTIATE_TEST_SUITE_P(Rebuild, Leftovers,
                         ::testing::Values(LeftoverCase{"of_a_process_gone", false, false, true},
                                           LeftoverCase{"of_this_process_not_rebuilding", true, false, true},
                                           LeftoverCase{"held_by_a_rebuild", false, true, false},
                                           LeftoverCase{"held_by_a_rebuild_of_this_process", true, true, false}),
                         [](const ::testing::TestParamInfo<LeftoverCase>& info) { return std::string(info.param.name); });

// A writer of another process opened the database before the rebuild and
// adds packages after it, or while it runs: each add is kept, or it fails
// and says why. A success that the move then throws away is the fault.
struct WriterCase {
    const char* name;
    bool whileRebuilding;  // else once the rebuild is done
    int adds;
};

void PrintTo(const WriterCase& c, std::ostream* os)
{
    *os << c.name;
}

class RebuildBesideAWriter : public Rebuild, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(RebuildBesideAWriter, KeepsEveryAddOrRefusesIt)
{
    fillThree();
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const int adds = GetParam().adds;
    // Exits with the number of adds that succeeded, plus 100 when the next
    // one failed with the reason, plus 200 when it failed without it.
    pid_t writer = forkChild([&] {
        Database* db = nullptr;
        if (vokdbOpen(nullptr, &db, O_RDWR, 0644) != 0)
            return 250;
        char c = 'r';
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
            return 251;
        for (int i = 0; i < adds; i++) {
            Header* h = makeHeader("late" + std::to_string(i), "1");
            int rc = vokdbAddPackage(db, -1, h);
            hdrFree(h);
            if (rc) {
                bool said = logged().find("was rebuilt by another process; reopen it") != std::string::npos;
                vokdbClose(db);
                return i + (said ? 100 : 200);
            }
        }
        vokdbClose(db);
        return adds;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    auto letGo = [&] { ASSERT_EQ(write(go[1], &c, 1), 1); };
    int rebuilt;
    if (GetParam().whileRebuilding) {
        letGo();
        rebuilt = inChild([] { return vokdbRebuild(nullptr); });
    } else {
        rebuilt = inChild([] { return vokdbRebuild(nullptr); });
        letGo();
    }
    int status = waitChild(writer);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
    EXPECT_EQ(rebuilt, 0);
    ASSERT_TRUE(status == adds || (status >= 100 && status < 100 + adds)) << "writer status " << status;
    int kept = status % 100;
    if (!GetParam().whileRebuilding) {
        EXPECT_EQ(kept, 0) << "an add into the replaced files succeeded";
    }
    Names expected = {"alpha-1.0-1", "gamma-1.0-1"};
    for (int i = 0; i < kept; i++)
        expected.push_back("late" + std::to_string(i) + "-1.0-1");
    Names found = pkgset::packagesAt();
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << logged();
}

INSTANTIATE_TEST_SUITE_P(Rebuild, RebuildBesideAWriter,
                         ::testing::Values(WriterCase{"after_it", false, 1}, WriterCase{"while_it_runs", true, 30}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

TEST_F(RebuildFaults, DamagedJournalStopsTheOpen)
{
    std::ofstream(indexFile("rebuilddb.journal")) << "vok database move 1\nstate f\nfrom /\n";
    Database* db = nullptr;
    EXPECT_EQ(vokdbOpen(nullptr, &db, O_RDONLY, 0644), 1);
    EXPECT_NE(logged().find("cannot read the journal " + indexFile("rebuilddb.journal")), std::string::npos)
        << logged();
    EXPECT_EQ(readFile(indexFile("Packages")), packagesBytes_);
    EXPECT_EQ(readFile(indexFile("Name")), nameBytes_);
}

TEST_F(RebuildFaults, ReadOnlyDirectory)
{
    chmod(dir_.path().c_str(), 0755);
    int rc = rebuildInChild([&] {
        if (geteuid() == 0) {
            // root may write anywhere; a plain user may not write here.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
        } else {
            chmod(dir_.path().c_str(), 0555);
        }
    });
    chmod(dir_.path().c_str(), 0755);
    EXPECT_EQ(rc, 1);
    expectOldDatabase();
}

TEST_F(RebuildFaults, FullDisk)
{
    // Files may not grow past a quarter of the old Packages file.
    rlim_t limit = packagesBytes_.size() / 4;
    int rc = rebuildInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(99);
    });
    EXPECT_EQ(rc, 1);
    expectOldDatabase();
}

// The move on its own.
class MoveFiles : public Rebuild {
protected:
    void SetUp() override
    {
        Rebuild::SetUp();
        from_ = dir_.file("new");
        ASSERT_EQ(mkdir(from_.c_str(), 0755), 0);
        for (const char* name : {"Packages", "Name"})
            std::ofstream(from_ + "/" + name) << "new " << name;
        for (const char* name : {"Packages", "Name", "Group"})
            std::ofstream(indexFile(name)) << "old " << name;
        std::ofstream(indexFile("Depends")) << "cache";
    }
    std::string from_;
};

TEST_F(MoveFiles, ReplacesTheOldFilesAndDropsTheirLeftovers)
{
    ASSERT_EQ(vokdbMoveFiles("/", from_.c_str(), 3, home_.c_str(), 3), 0);
    EXPECT_EQ(readFile(indexFile("Packages")), "new Packages");
    EXPECT_EQ(readFile(indexFile("Name")), "new Name");
    // An old index the new database has no file for would name instances
    // that now belong to other packages.
    EXPECT_NE(access(indexFile("Group").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(indexFile("Depends")), "cache");
    RunResult r = runCommand("ls -A " + shellQuote(from_));
    EXPECT_EQ(r.out, "");
}

TEST_F(MoveFiles, AFailedRenameRestoresBothDirectories)
{
    killpoints::renameFault() = [](const char* oldpath, const char* newpath) {
        return endsWith(newpath, "/db/Name") && !endsWith(oldpath, ".old") ? EIO : 0;
    };
    EXPECT_EQ(vokdbMoveFiles("/", from_.c_str(), 3, home_.c_str(), 3), 1);
    killpoints::renameFault() = nullptr;
    for (const char* name : {"Packages", "Name", "Group"})
        EXPECT_EQ(readFile(indexFile(name)), std::string("old ") + name);
    for (const char* name : {"Packages", "Name"})
        EXPECT_EQ(readFile(from_ + "/" + name), std::string("new ") + name);
    RunResult r = runCommand("ls -A " + shellQuote(from_));
    EXPECT_EQ(r.out, "Name\nPackages\n");
}

TEST_F(MoveFiles, NothingToMoveKeepsTheOldFiles)
{
    std::string empty = dir_.file("empty");
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    for (int fromApi : {3, 1, 4}) {
        EXPECT_EQ(vokdbMoveFiles("/", empty.c_str(), fromApi, home_.c_str(), 3), 1) << fromApi;
        EXPECT_EQ(vokdbMoveFiles("/", empty.c_str(), fromApi, home_.c_str(), 1), 1) << fromApi;
    }
    for (const char* name : {"Packages", "Name", "Group"})
        EXPECT_EQ(readFile(indexFile(name)), std::string("old ") + name);
}

TEST_F(MoveFiles, OtherFormatsFilesGoAfterTheMove)
{
    for (const char* name : {"packages.vok", "nameindex.vok", "Requireversion.idx"})
        std::ofstream(indexFile(name)) << "legacy";
    ASSERT_EQ(vokdbMoveFiles("/", from_.c_str(), 3, home_.c_str(), 1), 0);
    for (const char* name : {"packages.vok", "nameindex.vok", "Requireversion.idx"})
        EXPECT_NE(access(indexFile(name).c_str(), F_OK), 0) << name;
    EXPECT_EQ(readFile(indexFile("Packages")), "new Packages");
}

TEST_F(Rebuild, FromTheSingleFileFormatToBerkeleyDb)
{
    dbsupport::define("_dbapi", "1");
    fill({makeHeader("alpha", "1"), makeHeader("gamma", "1")});
    ASSERT_EQ(access(indexFile("packages.vok").c_str(), F_OK), 0);
    Names before = pkgset::packagesAt();
    ASSERT_EQ(before, (Names{"alpha-1.0-1", "gamma-1.0-1"}));

    ASSERT_EQ(vokdbRebuild(nullptr), 0) << logged();
    EXPECT_NE(access(indexFile("packages.vok").c_str(), F_OK), 0);
    EXPECT_EQ(pkgset::packagesInFile(indexFile("Packages")), before);
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Name"), "alpha"), (Items{{1, 0}}));
    expectVerified({"Packages", "Name", "Basenames", "Dirnames", "Requirename", "Providename", "Group"});
    dbsupport::define("_dbapi", "3");
    EXPECT_EQ(pkgset::packagesAt(), before);
    EXPECT_TRUE(strayEntries().empty());
}

// Nothing outside the root is touched, however the database path reads.
TEST_F(Rebuild, StaysInsideItsRoot)
{
    std::string root = dir_.file("root");
    std::string outside = dir_.file("outside");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    for (const char* name : {"Packages", "Name", "__db.001", "packages.vok"})
        std::ofstream(outside + "/" + name) << "not ours";

    vokdbRemoveFiles(root.c_str(), "/../outside", 3);
    vokdbRemoveFiles(root.c_str(), "/../outside", 1);
    EXPECT_EQ(vokdbMoveFiles(root.c_str(), "/../db", 3, "/../outside", 3), 1);
    dbsupport::define("_dbpath", "/../outside");
    EXPECT_EQ(vokdbRebuild(root.c_str()), 1);
    for (const char* name : {"Packages", "Name", "__db.001", "packages.vok"})
        EXPECT_EQ(readFile(outside + "/" + name), "not ours") << name;
    RunResult r = runCommand("ls -A " + shellQuote(root));
    EXPECT_EQ(r.out, "");
}

// A root named relative to the working directory is the same root to
// every step of the rebuild, also to the one that frees the new files of
// their log.
struct RootCase {
    const char* name;
    bool relative;
};

void PrintTo(const RootCase& c, std::ostream* os)
{
    *os << c.name;
}

class RebuildInRoot : public Rebuild, public ::testing::WithParamInterface<RootCase> {};

TEST_P(RebuildInRoot, UsesThePathBelowIt)
{
    std::string root = dir_.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/var/db").c_str(), 0755), 0);
    dbsupport::define("_dbpath", "/var/db");
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const std::string given = GetParam().relative ? "root" : root;
    Database* db = nullptr;
    EXPECT_EQ(vokdbOpen(given.c_str(), &db, O_RDWR | O_CREAT, 0644), 0) << logged();
    if (db) {
        Header* h = makeHeader("alpha", "1");
        EXPECT_EQ(vokdbAddPackage(db, -1, h), 0);
        hdrFree(h);
        EXPECT_EQ(vokdbClose(db), 0);
    }
    int rebuilt = vokdbRebuild(given.c_str());
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_EQ(rebuilt, 0) << logged();
    EXPECT_EQ(pkgset::packagesInFile(root + "/var/db/Packages"), (Names{"alpha-1.0-1"}));
    RunResult r = runCommand("ls -A " + shellQuote(root + "/var"));
    EXPECT_EQ(r.out, "db\n");
}

INSTANTIATE_TEST_SUITE_P(Rebuild, RebuildInRoot,
                         ::testing::Values(RootCase{"Absolute", false}, RootCase{"Relative", true}),
                         [](const ::testing::TestParamInfo<RootCase>& info) { return info.param.name; });

// A rebuild killed at any point: at the next open the database directory
// holds the whole old database or the whole new one, and nothing of the
// rebuild is left beside it.
class RebuildCrash : public Rebuild {
protected:
    using Files = std::map<std::string, std::string>;
    using Contents = std::map<std::string, dbsupport::Records>;
    enum Outcome { OLD, NEW };

    void SetUp() override
    {
        Rebuild::SetUp();
        killpoints::disarm();
        // Processes are killed, the machine is not: nothing waits for the disk.
        killpoints::syncToDisk(false);
        useApi(oldApi());
        // Over Berkeley DB, one removed package makes the rebuild renumber.
        if (oldApi() == 3)
            fill({makeHeader("alpha", "1"), makeHeader("beta", "1"), makeHeader("gamma", "1"),
                  makeHeader("delta", "1")},
                 {2});
        else
            fill({makeHeader("alpha", "1"), makeHeader("gamma", "1"), makeHeader("delta", "1")});
        saved_ = filesOf(home_, true);
        oldFiles_ = filesOf(home_, false);
        if (oldApi() == 3)
            expectVerified(names(oldFiles_));
        oldContents_ = contentsNow();
        restore();

        // The uninterrupted rebuild: what a finished one leaves, and how
        // many calls and how long it takes.
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(rebuildInChild(0), 0);
        duration_ = std::chrono::steady_clock::now() - started;
        calls_ = killpoints::calls();
        useApi(3);
        newContents_ = contentsNow();
        ASSERT_NE(newContents_, oldContents_);
        ASSERT_EQ(pkgset::packagesInFile(indexFile("Packages")), (Names{"alpha-1.0-1", "delta-1.0-1", "gamma-1.0-1"}));
        restore();
    }

    void TearDown() override
    {
        killpoints::syncToDisk(true);
        Rebuild::TearDown();
    }
    // The api of the old database; the new one is a Berkeley DB database.
    virtual int oldApi() const { return 3; }
    void useApi(int api) { dbsupport::define("_dbapi", std::to_string(api)); }

    static bool isDataFile(const std::string& name)
    {
        return name.rfind("__db.", 0) != 0 && name.rfind("log.", 0) != 0 && name.rfind("rebuilddb.", 0) != 0;
    }
    // The regular files of a directory with their bytes: every one, or the
    // database files alone.
    static Files filesOf(const std::string& dir, bool all)
    {
        Files files;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::string name = entry.path().filename();
            if (entry.is_regular_file() && (all || isDataFile(name)))
                files[name] = readFile(dir + "/" + name);
        }
        return files;
    }
    static std::vector<std::string> names(const Files& files)
    {
        std::vector<std::string> out;
        for (const auto& f : files)
            out.push_back(f.first);
        return out;
    }
    // What every index of the database at the database path holds, read
    // through the library, with the names of its files.
    Contents contentsNow()
    {
        Contents c;
        for (const std::string& name : names(filesOf(home_, false)))
            c["file " + name];
        // The single-file format by its packages.
        if (access(indexFile("packages.vok").c_str(), F_OK) == 0) {
            for (const std::string& nvr : pkgset::packagesAt())
                c["packages"].emplace(nvr, "");
            return c;
        }
        Database* db = nullptr;
        EXPECT_EQ(vokdbOpen(nullptr, &db, O_RDONLY, 0644), 0) << logged();
        if (db == nullptr)
            return c;
        vokdbOpenAllIndexes(db);
        for (int slot = 0; slot < db->slotCount; slot++) {
            if (DbIndex* dbi = db->slots[slot]) {
                dbsupport::Records& records = c[vokTagName(dbiTagOfSlot(slot))];
                dbsupport::walkIndex(dbi, [&](const std::string& k, const std::string& d) { records.emplace(k, d); });
            }
        }
        vokdbClose(db);
        return c;
    }
    // The old database back in place, and nothing else.
    void restore() { restore({{"db", saved_}}); }
    // Every folder of the test directory with its files.
    using Tree = std::map<std::string, Files>;
    Tree tree()
    {
        Tree t;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            t[entry.path().filename()] = filesOf(entry.path(), true);
        return t;
    }
    void restore(const Tree& t)
    {
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            std::filesystem::remove_all(entry.path());
        for (const auto& [folder, files] : t) {
            mkdir(dir_.file(folder).c_str(), 0755);
            for (const auto& [name, bytes] : files)
                std::ofstream(dir_.file(folder) + "/" + name, std::ios::binary) << bytes;
        }
        logReset();
        logSetCallback(dbsupport::keepRecords);
        useApi(oldApi());
    }
    // A rebuild in a child process that dies before its call killAt (0: it
    // does not), or at the given time; its exit status, -SIGKILL when killed.
    int rebuildInChild(long killAt, std::optional<std::chrono::microseconds> after = std::nullopt,
                       const std::function<void()>& prepare = nullptr)
    {
        return killpoints::runArmed(
            killAt,
            [&] {
                if (prepare)
                    prepare();
                return vokdbRebuild(nullptr);
            },
            after);
    }
    bool anythingLeft()
    {
        return !strayEntries().empty() || access(indexFile("rebuilddb.journal").c_str(), F_OK) == 0 ||
               access(indexFile("rebuilddb.journal.new").c_str(), F_OK) == 0;
    }
    // Opens the database as the next program would and tells which one it
    // found; fails the test on anything else.
    Outcome expectWholeDatabase(const std::string& when)
    {
        bool leftovers = anythingLeft();
        if (oldApi() == 3) {
            Database* db = nullptr;
            EXPECT_EQ(vokdbOpen(nullptr, &db, O_RDONLY, 0644), 0) << when << "\n" << logged();
            vokdbClose(db);
        } else {
            // An open of either format begins with this; which format to
            // open in is known only after it.
            EXPECT_EQ(vokdbRecoverRebuild(nullptr, home_.c_str(), O_RDONLY), 0) << when << "\n" << logged();
        }
        if (leftovers) {
            EXPECT_TRUE(logged().find("removing leftover rebuild directory") != std::string::npos ||
                        logged().find("finishing the interrupted rebuild") != std::string::npos ||
                        logged().find("undoing the interrupted rebuild") != std::string::npos)
                << when << "\n" << logged();
        }
        EXPECT_FALSE(anythingLeft()) << when << ": " << runCommand("ls -A " + shellQuote(dir_.path()) + " " + shellQuote(home_)).out;
        Files now = filesOf(home_, false);
        if (now == oldFiles_)
            return OLD;
        if (!now.count("packages.vok"))
            useApi(3);
        // Recovery at the open may have written pages anew: what the files
        // hold is what counts.
        Contents contents = contentsNow();
        if (contents != oldContents_) {
            EXPECT_EQ(contents, newContents_) << when << ": neither the old database nor the new one";
        }
        for (const std::string& name : names(now)) {
            RunResult r = dbsupport::verifyFile(indexFile(name));
            EXPECT_EQ(r.status, 0) << when << ": " << name << ": " << r.out;
        }
        return contents == oldContents_ ? OLD : NEW;
    }
    // After a killed rebuild the database takes a package, and a rebuild
    // works again.
    void expectUsable(const std::string& when)
    {
        Names before{"alpha-1.0-1", "delta-1.0-1", "gamma-1.0-1"};
        ASSERT_EQ(pkgset::packagesAt(), before) << when;
        Database* db = nullptr;
        ASSERT_EQ(vokdbOpen(nullptr, &db, O_RDWR | O_CREAT, 0644), 0) << when << "\n" << logged();
        Header* h = makeHeader("epsilon", "1");
        EXPECT_EQ(vokdbAddPackage(db, -1, h), 0) << when;
        hdrFree(h);
        vokdbClose(db);
        ASSERT_EQ(vokdbRebuild(nullptr), 0) << when << "\n" << logged();
        Names after = before;
        after.push_back("epsilon-1.0-1");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(pkgset::packagesInFile(indexFile("Packages")), after) << when;
        EXPECT_EQ(pkgset::itemsInFile(indexFile("Name"), "epsilon").size(), 1u) << when;
        EXPECT_FALSE(anythingLeft()) << when;
    }

    // Kills the rebuild before each of its calls from first on, in turn
    // (prepared in the child by prepare); what each next open found.
    std::vector<Outcome> killAtEveryCall(long first, long calls, const std::function<void()>& prepare = nullptr)
    {
        EXPECT_GT(calls, 10);
        std::vector<Outcome> outcomes;
        for (long k = first; k <= calls && !HasFailure(); k++) {
            std::string when = "killed before call " + std::to_string(k) + " of " + std::to_string(calls);
            EXPECT_EQ(rebuildInChild(k, {}, prepare), killpoints::kKilled) << when;
            Outcome outcome = expectWholeDatabase(when);
            // The first kill, the first of each outcome and the last.
            bool checkUse = k == first || k == calls || outcome != outcomes.back();
            if (checkUse)
                expectUsable(when);
            outcomes.push_back(outcome);
            restore();
            // (A rebuild of the old format would not open the new one.)
            if (checkUse && oldApi() == 3) {
                // The same kill, and a rebuild straight after it.
                EXPECT_EQ(rebuildInChild(k, {}, prepare), killpoints::kKilled) << when;
                EXPECT_EQ(vokdbRebuild(nullptr), 0) << when << "\n" << logged();
                EXPECT_EQ(pkgset::packagesAt(), (Names{"alpha-1.0-1", "delta-1.0-1", "gamma-1.0-1"})) << when;
                EXPECT_FALSE(anythingLeft()) << when;
                restore();
            }
        }
        return outcomes;
    }

    // The outcomes run from `before` to `after` once, never back.
    static void expectOneSwitch(const std::vector<Outcome>& outcomes, Outcome before, Outcome after)
    {
        ASSERT_FALSE(outcomes.empty());
        EXPECT_EQ(outcomes.front(), before);
        auto first = std::find(outcomes.begin(), outcomes.end(), after);
        EXPECT_NE(first, outcomes.end());
        EXPECT_EQ(std::count(first, outcomes.end(), before), 0);
    }

    Files saved_, oldFiles_;
    Contents oldContents_, newContents_;
    long calls_ = 0;
    std::chrono::steady_clock::duration duration_{};
};

TEST_F(RebuildCrash, KilledBeforeEveryFileChange)
{
    std::vector<Outcome> outcomes = killAtEveryCall(1, calls_);
    // Once the new database has been chosen, no later kill brings the old
    // one back; the move is the very last part.
    expectOneSwitch(outcomes, OLD, NEW);
}

// The same for a rebuild from the single-file format into Berkeley DB.
class RebuildCrashFromSingleFile : public RebuildCrash {
protected:
    int oldApi() const override { return 1; }
};

TEST_F(RebuildCrashFromSingleFile, KilledBeforeEveryFileChange)
{
    std::vector<Outcome> outcomes = killAtEveryCall(1, calls_);
    expectOneSwitch(outcomes, OLD, NEW);
}

TEST_F(RebuildCrash, KilledWhileUndoingAMoveThatFailed)
{
    // The new Name index cannot be moved in: the move turns back. Up to
    // its first rename the run is that of the test above; from there on it
    // is killed before every call.
    auto fault = [] {
        killpoints::renameFault() = [](const char* oldpath, const char* newpath) {
            if (killpoints::marked() == 0 && endsWith(newpath, ".old"))
                killpoints::mark();
            return endsWith(newpath, "/db/Name") && !endsWith(oldpath, ".old") ? EXDEV : 0;
        };
    };
    ASSERT_EQ(rebuildInChild(0, {}, fault), 1);
    long calls = killpoints::calls();
    long firstRename = killpoints::marked();
    ASSERT_GT(firstRename, 0);
    ASSERT_EQ(expectWholeDatabase("not killed"), OLD);
    restore();
    std::vector<Outcome> outcomes = killAtEveryCall(firstRename, calls, fault);
    // Killed before the move turned back, the next open finishes it; from
    // then on, the old database stays.
    expectOneSwitch(outcomes, NEW, OLD);
}

TEST_F(RebuildCrash, KilledWhileAnOpenFinishesTheMove)
{
    // A rebuild killed just after its move began; the open that finishes
    // the move is killed before each of its own calls in turn.
    auto markFirstRename = [] {
        killpoints::renameFault() = [](const char*, const char* newpath) {
            if (killpoints::marked() == 0 && endsWith(newpath, ".old"))
                killpoints::mark();
            return 0;
        };
    };
    ASSERT_EQ(rebuildInChild(0, {}, markFirstRename), 0);
    long firstRename = killpoints::marked();
    ASSERT_GT(firstRename, 0);
    restore();
    ASSERT_EQ(rebuildInChild(firstRename + 1), killpoints::kKilled);
    ASSERT_EQ(access(indexFile("rebuilddb.journal").c_str(), F_OK), 0);
    Tree halfMoved = tree();

    auto openInChild = [](long killAt) {
        return killpoints::runArmed(killAt, [] {
            Database* db = nullptr;
            int rc = vokdbOpen(nullptr, &db, O_RDONLY, 0644);
            vokdbClose(db);
            return rc;
        });
    };
    restore(halfMoved);
    ASSERT_EQ(openInChild(0), 0);
    long calls = killpoints::calls();
    ASSERT_GT(calls, 3);
    for (long k = 1; k <= calls && !HasFailure(); k++) {
        restore(halfMoved);
        std::string when = "open killed before call " + std::to_string(k) + " of " + std::to_string(calls);
        EXPECT_EQ(openInChild(k), killpoints::kKilled) << when;
        EXPECT_EQ(expectWholeDatabase(when), NEW) << when;
    }
}

TEST_F(RebuildCrash, KilledAtRandomTimes)
{
    std::random_device seed;
    unsigned s = seed();
    std::mt19937 random(s);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(duration_).count();
    std::uniform_int_distribution<long> at(1, std::max<long>(span, 2));
    for (int round = 0; round < 12 && !HasFailure(); round++) {
        long us = at(random);
        std::string when = "killed after " + std::to_string(us) + " us (seed " + std::to_string(s) + ")";
        int rc = rebuildInChild(0, std::chrono::microseconds(us));
        Outcome outcome = expectWholeDatabase(when);
        if (rc == 0) {
            EXPECT_EQ(outcome, NEW) << when;
        }
        restore();
    }
}

struct LegacyNameCase {
    const char* name;
    int tag;
    const char* file;
};

class LegacyNames : public ::testing::TestWithParam<LegacyNameCase> {};

TEST_P(LegacyNames, NameTheSingleFileFormatsFiles)
{
    char* file = dbiLegacyFileName(GetParam().tag);
    EXPECT_STREQ(file, GetParam().file);
    free(file);
}

INSTANTIATE_TEST_SUITE_P(
    Rebuild, LegacyNames,
    ::testing::Values(LegacyNameCase{"packages", DBI_PACKAGES, "packages.vok"},
                      LegacyNameCase{"name", VOKTAG_NAME, "nameindex.vok"},
                      LegacyNameCase{"group", VOKTAG_GROUP, "groupindex.vok"},
                      LegacyNameCase{"provides", VOKTAG_PROVIDENAME, "providesindex.vok"},
                      LegacyNameCase{"requires", VOKTAG_REQUIRENAME, "requiredby.vok"},
                      LegacyNameCase{"conflicts", VOKTAG_CONFLICTNAME, "conflictsindex.vok"},
                      LegacyNameCase{"triggers", VOKTAG_TRIGGERNAME, "triggerindex.vok"},
                      LegacyNameCase{"files", VOKTAG_BASENAMES, "fileindex.vok"},
                      LegacyNameCase{"other_tag", VOKTAG_DIRNAMES, "Dirnames.idx"}),
    [](const ::testing::TestParamInfo<LegacyNameCase>& info) { return std::string(info.param.name); });

TEST_F(Rebuild, FileExistsByKind)
{
    std::string file = dir_.file("there");
    std::ofstream(file) << "x";
    EXPECT_EQ(fileExists(file.c_str()), 1);
    EXPECT_EQ(fileExists(("file://localhost" + file).c_str()), 1);
    EXPECT_EQ(fileExists(dir_.file("missing").c_str()), 0);
    EXPECT_EQ(fileExists("-"), 0);
    EXPECT_EQ(fileExists(""), 1);  // the root directory
    // A path through a file is no "not found": it may exist for all we know.
    EXPECT_EQ(fileExists((file + "/below").c_str()), 1);
}

}  // namespace
