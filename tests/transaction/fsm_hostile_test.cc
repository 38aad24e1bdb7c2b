// Hostile packages and archives: each install leaves the sentinel beside
// the root empty, the old files as they were, and no name of its own but
// what it committed; with and without a transaction id, with and without
// package commit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fsmtest.h"

namespace fs = std::filesystem;
using fsmtest::File;
using fsmtest::Installed;
using fsmtest::Package;

namespace {

// One way of running the install. Each case runs under four of these: tid 0 or 0x1234, with
// per-file or with package commit.
struct Mode {
    int32_t tid;
    bool packageCommit;
};

// One hostile input and what the install must answer. Every case lists kGood first, so the body
// can tell a refusal before the first file from a failure at the second by whether /usr/bin/a is
// there.
struct Hostile {
    const char* name;
    // Prepares the root (which holds the old files) and the sentinel.
    std::function<void(const std::string& root, const std::string& sentinel)> setup;
    std::vector<File> files;  // the header's files; the archive holds them in this order
    std::function<std::string(const std::vector<File>&)> archive;  // default: the files' archive
    int rc;           // 0: the install succeeds
    bool touchesNothing;  // refused before the first file
    // Runs the install in a child process whose files may not grow past 100000 bytes, which stands
    // for a disk that fills up.
    bool fullDisk = false;
};

// gtest finds this by the argument's type and prints the case's name in a failure, not the raw
// bytes of the struct.
void PrintTo(const Hostile& c, std::ostream* os)
{
    *os << c.name;
}

void PrintTo(const Mode& m, std::ostream* os)
{
    *os << "tid " << m.tid << (m.packageCommit ? ", package commit" : ", per-file commit");
}

const File kGood{"/usr/bin/a", 0100755, "good new file"};
// 300000 bytes are more than the 150000 the truncated archive keeps and the 100000 the full disk
// allows, so both cases break off inside this file's data, after kGood was read whole.
const File kNewX{"/usr/bin/x", 0100644, std::string(300000, 'n')};

std::string cut(const std::string& s, size_t keep)
{
    return s.substr(0, keep);
}

const Hostile kCases[] = {
    {"DotDotInAHeaderPath", nullptr, {kGood, {"/usr/../../sentinel/evil", 0100644, "evil"}}, nullptr,
     CPIOERR_BAD_HEADER, true},
    {"LinkOutOfTheRootToADirectoryOfFiles",
     [](const std::string& root, const std::string& sentinel) {
         fs::create_directory_symlink(sentinel, root + "/opt");
     },
     {kGood, {"/opt/evil/x", 0100644, "evil"}}, nullptr, CPIOERR_MKDIR, true},
    // Out of the root the link would lead to the sentinel beside it.
    {"RelativeLinkUpAndOutOfTheRoot",
     [](const std::string& root, const std::string&) {
         // Read from root/usr, the first ".." is root and the second the directory holding both,
         // so the link names the sentinel. Nothing has to be made below it, so the refusal comes
         // at the open, after kGood.
         fs::create_directory_symlink("../../sentinel", root + "/usr/opt");
     },
     {kGood, {"/usr/opt/x", 0100644, "evil"}}, nullptr, CPIOERR_OPEN, false},
    {"LinkPlantedAtTheTemporaryNames",
     [](const std::string& root, const std::string& sentinel) {
         // A temporary name is the final name, a semicolon and the transaction id as eight hex
         // digits. The first suffix is the one tid 0x1234 uses; the second would be that of tid 0.
         for (const char* suffix : {";00001234", ";00000000"})
             fs::create_symlink(sentinel + "/planted", root + "/usr/bin/x" + suffix);
     },
     {kGood, kNewX}, nullptr, 0, false},
    {"ArchiveNameNotInTheHeader", nullptr, {kGood},
     [](const std::vector<File>& files) {
         return pkgw::cpioNewc({fsmtest::entryOf(files[0]), {"./etc/passwd", "root::0:0:::\n"}});
     },
     CPIOERR_NOT_IN_HEADER, false},
    {"TruncatedArchive", nullptr, {kGood, kNewX},
     [](const std::vector<File>& files) { return cut(fsmtest::archiveOf(files), 150000); }, CPIOERR_READ, false},
    {"HugeSizeField", nullptr, {kGood, kNewX},
     [](const std::vector<File>& files) {
         pkgw::CpioFile x = fsmtest::entryOf(files[1]);
         // The size field now claims 4294967280 bytes while the data is still 300000 long, so the
         // read runs into the end of the archive.
         x.size = 0xfffffff0;
         return pkgw::cpioNewc({fsmtest::entryOf(files[0]), x});
     },
     CPIOERR_READ, false},
    {"Md5Mismatch", nullptr, {kGood, {"/usr/bin/x", 0100644, "new", 0, 0, 0, 0, std::string(32, 'e')}}, nullptr,
     CPIOERR_MD5_MISMATCH, false},
    {"FullDisk", nullptr, {kGood, kNewX}, nullptr, CPIOERR_WRITE, false, true},
};

class HostileInstall : public ::testing::TestWithParam<std::tuple<Hostile, Mode>> {
protected:
    void SetUp() override
    {
        // Root and sentinel must be neighbours in one directory: "/usr/../../sentinel" and the
        // relative link lead to the sentinel only from there.
        root_ = outer_.file("root");
        sentinel_ = outer_.file("sentinel");
        fs::create_directories(root_ + "/usr/bin");
        fs::create_directories(root_ + "/usr/lib");
        fs::create_directory(sentinel_);
        outer_.write("root/usr/bin/x", "old x");
        outer_.write("root/usr/lib/old", "old lib");
    }
    std::vector<std::string> names() const { return fsmtest::namesBelow(root_); }

    TempDir outer_;
    std::string root_, sentinel_;
};

TEST_P(HostileInstall, LeavesTheOldFilesAndNothingOfItsOwn)
{
    const Hostile& c = std::get<0>(GetParam());
    const Mode& m = std::get<1>(GetParam());
    if (c.setup)
        c.setup(root_, sentinel_);
    // Taken after the setup, so that links the case planted count as old names.
    const std::vector<std::string> before = names();
    // Written before the fork, so the child's file size limit does not touch the archive itself.
    const std::string archive =
        outer_.write("archive.cpio", c.archive ? c.archive(c.files) : fsmtest::archiveOf(c.files));
    const uint32_t flags = m.packageCommit ? uint32_t{TRANS_COMMIT_PACKAGE} : 0u;

    int rc = -1;
    if (c.fullDisk) {
        // Empties the stdio buffers, or the child would hold a copy of unwritten output and could
        // print it a second time.
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            // A child that hangs is killed after a minute. WIFEXITED is then false and the test
            // fails, where waitpid would otherwise block for good.
            alarm(60);
            // With the signal ignored, a write past the limit fails with EFBIG and the install
            // sees an error; by default the signal would kill the child.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {100000, 100000};
            setrlimit(RLIMIT_FSIZE, &rl);
            Package pkg(c.files);
            // _exit skips the destructors and exit handlers the child shares with the test
            // process. An exit status holds 8 bits, hence the mask.
            _exit(static_cast<int>(fsmtest::install(pkg, root_, archive, flags, m.tid).result() & 0xff));
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // The child could hand back just the low byte. If it matches the expected code's low byte,
        // the full code is put back; otherwise the byte itself goes into the comparison below and
        // shows in the failure.
        rc = WEXITSTATUS(status) == (c.rc & 0xff) ? static_cast<int>(c.rc) : WEXITSTATUS(status);
    } else {
        Package pkg(c.files);
        rc = fsmtest::install(pkg, root_, archive, flags, m.tid).result();
    }
    EXPECT_EQ(rc, c.rc) << cpioErrorText(rc);

    EXPECT_TRUE(fs::is_empty(sentinel_)) << "the install reached outside its root";
    EXPECT_EQ(readFile(root_ + "/usr/lib/old"), "old lib");
    // A successful package commit also leaves "old x" here, since the new content still waits
    // under its temporary name.
    const bool committed = c.rc == 0 && !m.packageCommit;
    EXPECT_EQ(readFile(root_ + "/usr/bin/x"), committed ? kNewX.data : "old x");

    // What is there besides the old names: the good file when it was
    // committed; under temporary names only what a successful package
    // commit left for its commit, and the links planted at names the run
    // did not use.
    const std::regex temp(R"(/usr/bin/[ax];[0-9a-f]{8})");
    // Applied to both lists, so final names are compared exactly while temporary names are counted
    // by kind further down.
    auto withoutTemps = [&temp](std::vector<std::string> v) {
        v.erase(std::remove_if(v.begin(), v.end(), [&temp](const std::string& n) { return std::regex_match(n, temp); }),
                v.end());
        return v;
    };
    std::vector<std::string> expected = withoutTemps(before);
    if (!c.touchesNothing && !m.packageCommit)
        expected.push_back("/usr/bin/a");
    std::sort(expected.begin(), expected.end());
    const std::vector<std::string> found = names();
    EXPECT_EQ(withoutTemps(found), expected);
    size_t regularTemps = 0, links = 0;
    for (const std::string& n : found) {
        // lstat, because a planted link points at a file that does not exist: stat would fail on
        // it and the link would go uncounted.
        struct stat st {};
        if (!std::regex_match(n, temp) || lstat((root_ + n).c_str(), &st) != 0)
            continue;
        regularTemps += S_ISREG(st.st_mode);
        links += S_ISLNK(st.st_mode);
    }
    // The two are a and x, waiting for the package's commit. A failed run, or one that commits
    // file by file, must leave none.
    EXPECT_EQ(regularTemps, c.rc == 0 && m.packageCommit ? 2u : 0u);
    if (std::string(c.name) == "LinkPlantedAtTheTemporaryNames") {
        EXPECT_EQ(links, m.tid == 0x1234 ? 1u : 2u) << "a planted name the run used is replaced, never followed";
    }
}

// Builds names such as "FullDisk_Tid_PackageCommit". They must differ for each pair of case and
// mode, as gtest refuses duplicates.
std::string caseName(const ::testing::TestParamInfo<std::tuple<Hostile, Mode>>& info)
{
    const Mode& m = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + (m.tid ? "_Tid" : "_NoTid") +
           (m.packageCommit ? "_PackageCommit" : "_FileCommit");
}

// Nine cases in four modes make 36 tests.
INSTANTIATE_TEST_SUITE_P(Cases, HostileInstall,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Mode{0, false}, Mode{0x1234, false}, Mode{0, true},
                                                              Mode{0x1234, true})),
                         caseName);

}  // namespace
