// Rebuilding a Berkeley DB database: the packages carried over, bad and
// duplicate records, the temporary and the named target directory, the
// file operations of the move, and faults (a failing put, index write or
// read, a failing rename, a read-only directory, a full disk) that must
// each leave the old database as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgdb.h"
#include "db/pkgset.h"
#include "dbadd.h"
#include "header.h"
#include "rebuild.h"
#include "voktag.h"

namespace {

// Renames the test chooses to fail: the library's Rename reaches rename(2)
// through this definition.
std::function<int(const char*, const char*)>& renameFault()
{
    static std::function<int(const char*, const char*)> f;
    return f;
}

}  // namespace

extern "C" int rename(const char* oldpath, const char* newpath)
{
    if (renameFault()) {
        int err = renameFault()(oldpath, newpath);
        if (err) {
            errno = err;
            return -1;
        }
    }
    return renameat(AT_FDCWD, oldpath, AT_FDCWD, newpath);
}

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
        renameFault() = nullptr;
    }
    void TearDown() override
    {
        renameFault() = nullptr;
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
        RunResult r = runCommand("ls -A " + shellQuote(dir_.path()));
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            if (line != "db")
                out.push_back(line);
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
        pid_t child = fork();
        if (child == 0) {
            alarm(60);
            prepare();
            _exit(vokdbRebuild(nullptr));
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    renameFault() = [](const char* oldpath, const char* newpath) {
        return endsWith(newpath, "/db/Name") && !endsWith(oldpath, ".old") ? EXDEV : 0;
    };
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    EXPECT_NE(logged().find("failed to replace old database with new database!"), std::string::npos) << logged();
    renameFault() = nullptr;
    expectOldDatabase();
}

TEST_F(RebuildFaults, RenameThatCannotBeUndoneKeepsTheNewFiles)
{
    // Neither the new Name index nor the old one can reach the database
    // directory again: the new database stays for a hand recovery.
    renameFault() = [](const char*, const char* newpath) { return endsWith(newpath, "/db/Name") ? EIO : 0; };
    EXPECT_EQ(vokdbRebuild(nullptr), 1);
    renameFault() = nullptr;
    std::string temporary = home_ + "rebuilddb." + std::to_string(getpid());
    EXPECT_NE(logged().find("replace files in " + home_ + " with files from " + temporary + " to recover"),
              std::string::npos)
        << logged();
    EXPECT_EQ(access((temporary + "/Name").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(temporary + "/Name.old"), nameBytes_);
    EXPECT_EQ(readFile(indexFile("Packages")), packagesBytes_);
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
    renameFault() = [](const char* oldpath, const char* newpath) {
        return endsWith(newpath, "/db/Name") && !endsWith(oldpath, ".old") ? EIO : 0;
    };
    EXPECT_EQ(vokdbMoveFiles("/", from_.c_str(), 3, home_.c_str(), 3), 1);
    renameFault() = nullptr;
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

TEST_F(Rebuild, InsideARootUsesThePathBelowIt)
{
    std::string root = dir_.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/var/db").c_str(), 0755), 0);
    dbsupport::define("_dbpath", "/var/db");
    Database* db = nullptr;
    ASSERT_EQ(vokdbOpen(root.c_str(), &db, O_RDWR | O_CREAT, 0644), 0) << logged();
    Header* h = makeHeader("alpha", "1");
    ASSERT_EQ(vokdbAddPackage(db, -1, h), 0);
    hdrFree(h);
    ASSERT_EQ(vokdbClose(db), 0);
    ASSERT_EQ(vokdbRebuild(root.c_str()), 0) << logged();
    EXPECT_EQ(pkgset::packagesInFile(root + "/var/db/Packages"), (Names{"alpha-1.0-1"}));
    RunResult r = runCommand("ls -A " + shellQuote(root + "/var"));
    EXPECT_EQ(r.out, "db\n");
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
