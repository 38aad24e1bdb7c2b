// vokinstall: a package made by mkpackage installed into a temporary root
// with its own database, its record printed through the query format,
// its %post run inside the root (as root, with a static shell there), and
// the package erased again; an ordinary user installing into a root it
// owns with scripts off, and refused a scriptlet it may not run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/pkgset.h"
#include "examples.h"
#include "header/hdrtest.h"
#include "transaction/fsmtest.h"

namespace fs = std::filesystem;

namespace {

const char* const kPost =
    "echo \"post of hello: $1\"\n"
    "echo \"hello $1\" > /hello.postin\n";

// The names below root apart from the database and its directories.
std::vector<std::string> leftBesideDatabase(const std::string& root)
{
    std::vector<std::string> out;
    for (const std::string& name : fsmtest::namesBelow(root))
        if (name != "/var" && name != "/var/lib" && name.rfind("/var/lib/vok", 0) != 0)
            out.push_back(name);
    return out;
}

std::string programPath(const std::string& name)
{
    RunResult r = runCommand("command -v " + name);
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

class VokinstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An ordinary user must reach the program, the package and the roots.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        tree_ = examples::makeTree(dir_);
        Outcome made = examples::mkpackage(dir_, tree_, kPost);
        ASSERT_EQ(made.status, 0) << made.err;
        package_ = dir_.file("hello.pkg");
        examples::PackageParts parts;
        examples::readPackage(package_, &parts);
        ASSERT_NE(parts.h, nullptr);
        archiveSize_ = hdrtest::getInts(parts.h, VOKTAG_ARCHIVESIZE).at(0);
        fileCount_ = hdrtest::getStrings(parts.h, VOKTAG_BASENAMES).size();
        program_ = dir_.file("vokinstall");
        fs::copy_file(VOKINSTALL_BIN, program_);
    }

    // A new empty root of that name, owned by uid and gid.
    std::string makeRoot(const std::string& name, uid_t uid = geteuid(), gid_t gid = getegid())
    {
        std::string root = dir_.file(name);
        fs::create_directory(root);
        EXPECT_EQ(chown(root.c_str(), uid, gid), 0);
        return root;
    }

    // Runs vokinstall with args, as uid 65534 when asked (through setpriv),
    // with HOME in the run's folder so no rc file of the host is read.
    Outcome run(const std::vector<std::string>& args, bool asNobody = false)
    {
        std::vector<std::string> argv{"/usr/bin/env", "HOME=" + dir_.path()};
        if (asNobody)
            argv.insert(argv.end(), {programPath("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
        argv.push_back(program_);
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(dir_, argv[0], argv, Input::Closed, "", Output::File, 120);
    }

    // What vokinstall prints for the package: the record's lines in
    // between the install's progress and the erase's.
    std::string expectedRecord() const
    {
        RunResult listed =
            runCommand("cd " + shellQuote(tree_) + " && find . -mindepth 1 -printf '/%P %M\\n' | LC_ALL=C sort");
        std::string record = "installed record #1:\nhello-1.0-1\n";
        size_t start = 0;
        while (start < listed.out.size()) {
            size_t end = listed.out.find('\n', start);
            std::string line = listed.out.substr(start, end - start);
            size_t space = line.find(' ');
            record += line.substr(space + 1) + " " + line.substr(0, space) + "\n";
            start = end + 1;
        }
        return record;
    }

    // The output of a run that installed and erased the package; scriptOut
    // is what the scriptlets printed between.
    void expectInstalledAndErased(const Outcome& out, const std::string& root, const std::string& scriptOut = "")
    {
        const std::string size = std::to_string(archiveSize_);
        EXPECT_EQ(out.out, "unpacking hello-1.0-1 (" + size + " bytes) " + std::string(50, '#') + " done\n" +
                               scriptOut + expectedRecord() + "erasing hello-1.0-1: " + std::to_string(fileCount_) +
                               " files\nerased hello-1.0-1\n");
        EXPECT_EQ(pkgset::packagesInFile(root + "/var/lib/vok/Packages"), pkgset::Names{});
    }

    TempDir dir_;
    std::string tree_, package_, program_;
    int32_t archiveSize_ = 0;
    size_t fileCount_ = 0;
};

TEST_F(VokinstallTest, WithScriptsOffTheFilesComeAndGoAndNoScriptRuns)
{
    const std::string root = makeRoot("root");
    Outcome out = run({"--noscripts", root, package_});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
    expectInstalledAndErased(out, root);
    EXPECT_EQ(leftBesideDatabase(root), std::vector<std::string>{});
}

TEST_F(VokinstallTest, AsRootThePostRunsInsideTheRoot)
{
    const std::string busybox = programPath("busybox");
    if (geteuid() != 0 || busybox.empty() || runCommand("ldd " + shellQuote(busybox) + " >/dev/null 2>&1").status == 0)
        GTEST_SKIP() << "needs root and a static busybox";
    const std::string root = makeRoot("root");
    fs::create_directory(root + "/bin");
    fs::copy_file(busybox, root + "/bin/sh");
    Outcome out = run({root, package_});
    ASSERT_EQ(out.status, 0) << out.err;
    expectInstalledAndErased(out, root, "post of hello: 1\n");
    // The %post's file stays, and the folder its script was written to;
    // the package's files are gone.
    EXPECT_EQ(leftBesideDatabase(root), (std::vector<std::string>{"/bin", "/bin/sh", "/hello.postin", "/var/tmp"}));
    EXPECT_EQ(readFile(root + "/hello.postin"), "hello 1\n");
}

// An ordinary user: uid 65534 when the tests run as root, else the user
// running them.
TEST_F(VokinstallTest, AnOrdinaryUserInstallsIntoARootOfItsOwnWithScriptsOff)
{
    const bool asNobody = geteuid() == 0;
    if (asNobody && programPath("setpriv").empty())
        GTEST_SKIP() << "setpriv is not installed";
    const std::string root = asNobody ? makeRoot("root", 65534, 65534) : makeRoot("root");
    Outcome out = run({"--noscripts", root, package_}, asNobody);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
    expectInstalledAndErased(out, root);
    EXPECT_EQ(leftBesideDatabase(root), std::vector<std::string>{});
    if (asNobody) {
        struct stat st {};
        ASSERT_EQ(stat((root + "/var/lib/vok/Packages").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    }

    // With scripts on, the %post cannot run in a root the user may not
    // enter: the install fails, saying so, with files and record in place
    // until the erase.
    const std::string second = asNobody ? makeRoot("second", 65534, 65534) : makeRoot("second");
    fs::create_directory(second + "/bin");
    out = run({second, package_}, asNobody);
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find("cannot be entered"), std::string::npos) << out.err;
    EXPECT_NE(out.out.find(expectedRecord() + "erasing hello-1.0-1: " + std::to_string(fileCount_) + " files\n"), std::string::npos) << out.out;
    EXPECT_FALSE(fs::exists(second + "/hello.postin"));
}

TEST_F(VokinstallTest, BadArgumentsAndPackagesAreRefused)
{
    const std::string root = makeRoot("root");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {"no package", {root}, 2, "usage: vokinstall"},
        {"relative root", {"root", package_}, 2, "the root must be an absolute path"},
        {"missing package", {root, dir_.file("nothing.pkg")}, 1, "cannot open"},
        {"not a package", {root, dir_.write("text.pkg", "just text\n")}, 1, "is not a package file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = run(c.args);
        EXPECT_EQ(out.status, c.status);
        EXPECT_NE(out.err.find(c.says), std::string::npos) << out.err;
        EXPECT_EQ(leftBesideDatabase(root), std::vector<std::string>{});
    }
}

}  // namespace
