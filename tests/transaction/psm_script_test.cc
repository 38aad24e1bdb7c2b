// Scriptlets run by real /bin/sh and /bin/bash scripts that write what they
// got (arguments, environment, input, open descriptors) into files of a
// temporary directory; installs below a temporary root, entered through a
// static shell when the tests run as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "depends.h"
#include "fileinfo.h"
#include "hdrutil.h"
#include "header.h"
#include "psm.h"
#include "psmtest.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/tempdir.h"
#include "vokio.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

namespace fs = std::filesystem;
using dbsupport::define;

// A transaction set on a root inside a temporary directory (or "/" with the
// temporary files inside one), a state machine record on it, and the log
// kept for inspection.
class ScriptTest : public ::testing::Test {
protected:
    // Macros, header helpers and the log keep process-wide state, so every test starts by
    // resetting them. The callback is installed after logReset, so that the reset cannot undo it,
    // and the directory for temporary files exists before a set is made.
    void SetUp() override
    {
        macroResetState();
        hdrUtilResetState();
        logReset();
        logSetCallback(dbsupport::keepRecords);
        root_ = outer_.file("root");
        std::filesystem::create_directory(root_);
        // Temporary files of the root "/" stay inside the test's directory.
        define("_tmppath", outer_.file("tmp"));
        std::filesystem::create_directory(outer_.file("tmp"));
        useRoot("/");
    }
    void TearDown() override
    {
        // scriptOutput is a descriptor the test owns; it is cleared before the set is freed, so
        // voktransFree never meets one that the test has closed or still has to close.
        if (ts_ != nullptr) {
            ts_->scriptOutput = nullptr;
            voktransFree(ts_);
        }
        logReset();
        macroResetState();
        hdrUtilResetState();
    }

    // A new set (and a zeroed record on it) installing below root.
    void useRoot(const std::string& root)
    {
        // ts_ is null only on the first call, from SetUp. A test that calls this again to move to
        // another root gives up the set made for "/" here, so a pointer to the old set must not be
        // kept across the call.
        if (ts_ != nullptr)
            voktransFree(ts_);
        ts_ = voktransNew(nullptr, root.c_str());
        // The record is replaced whole, which drops its pointer to the freed set as well as tags
        // and counts from earlier use. fi_ itself is not reset, only linked again.
        psm_ = PackageStateMachine{};
        psm_.ts = ts_;
        psm_.fi = &fi_;
    }

    std::string logged() { return dbsupport::logged(); }

    // Files in the temporary directory of the root "/" or below root_.
    std::vector<std::string> tempFiles(const std::string& dir) const
    {
        std::vector<std::string> names;
        // A directory that does not exist gives an empty list, so an empty() check on the result
        // also holds when the directory was never made.
        if (std::filesystem::exists(dir))
            for (const auto& e : std::filesystem::directory_iterator(dir))
                names.push_back(e.path().filename().string());
        return names;
    }

    TempDir outer_;
    std::string root_;
    // Owned by the fixture: freed by useRoot when it is replaced and by TearDown at the end.
    TransactionSet* ts_ = nullptr;
    FileInfo fi_{};
    PackageStateMachine psm_{};
};
// A header of name-version-release with the install prefixes given.
inline Header* packageHeader(const std::string& name, const std::string& version = "1.0",
                             const std::string& release = "1", const std::vector<std::string>& prefixes = {})
{
    // The caller owns the header returned and releases it with hdrFree, as Scriptlet::TearDown
    // does.
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, name.c_str(), 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, version.c_str(), 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, release.c_str(), 1);
    // Without prefixes the tag is left out altogether instead of being added with a count of zero.
    // The array handed over holds pointers into the strings of prefixes, which live until this
    // function returns.
    if (!prefixes.empty()) {
        std::vector<const char*> p;
        for (const std::string& s : prefixes)
            p.push_back(s.c_str());
        hdrAddEntry(h, VOKTAG_INSTPREFIXES, VOK_STRING_ARRAY_TYPE, p.data(), static_cast<int32_t>(p.size()));
    }
    return h;
}


// A script writing its arguments, environment, input and open descriptors
// (number and target, one a line) into files of dir.
std::string recorder(const std::string& dir)
{
    return "out=" + dir + "\n"
           "printf '%s\\n' \"$0\" \"$@\" > $out/args\n"
           "env > $out/env\n"
           "cat > $out/stdin\n"
           "(for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done) > $out/fds\n";
}

// A final newline adds no empty element: "a\nb\n" gives two lines and an empty text gives none.
// Empty lines in between are kept, so an empty argument still counts as one.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Each line is split at its first '=', so "A=b=c" gives A the value "b=c". Lines without '=', such
// as the rest of a value that spans lines, are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> environmentOf(const std::string& text)
{
    std::map<std::string, std::string> env;
    for (const std::string& line : lines(text)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// Adds a header for pkg-1.0-1 with two install prefixes to the base fixture, and run() to hand it
// to psmRunScript together with the fixture's record. The name and version turn up in the expected
// messages, the prefixes in the script's environment.
class Scriptlet : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        h_ = packageHeader("pkg", "1.0", "1", {"/usr", "/opt"});
    }
    // The reverse of SetUp: the header goes before the base class resets the state of the header
    // helpers.
    void TearDown() override
    {
        hdrFree(h_);
        ScriptTest::TearDown();
    }
    // An empty argv becomes a count of zero and a null pointer, which stands for "no interpreter
    // named". A negative count is left off the script's command line, while 0 is a real argument,
    // so the default count2 of -1 gives a script one count. The const_cast is there because data()
    // of a const vector yields pointers to const elements.
    int run(const std::vector<const char*>& argv, const char* script, int count1 = 1, int count2 = -1,
            const char* name = "%post")
    {
        return psmRunScript(&psm_, h_, name, static_cast<int>(argv.size()),
                            argv.empty() ? nullptr : const_cast<const char**>(argv.data()), script, count1, count2);
    }
    std::string tmp() const { return outer_.file("tmp"); }

    TempDir seen_;  // where the scripts write what they got
    Header* h_ = nullptr;
};

// Only the tags of script bodies have names. The tag of an interpreter, here VOKTAG_PREINPROG,
// gets the same fallback text as the meaningless tag 0.
TEST(ScriptTagName, NamesTheScriptletTags)
{
    const std::pair<int32_t, const char*> cases[] = {
        {VOKTAG_PREIN, "%pre"},        {VOKTAG_POSTIN, "%post"},        {VOKTAG_PREUN, "%preun"},
        {VOKTAG_POSTUN, "%postun"},    {VOKTAG_VERIFYSCRIPT, "%verify"}, {VOKTAG_TRIGGERSCRIPTS, "%trigger"},
        {VOKTAG_PREINPROG, "%unknownscript"}, {0, "%unknownscript"},
    };
    for (const auto& [tag, name] : cases)
        EXPECT_STREQ(psmScriptTagName(tag), name) << tag;
}

TEST_F(Scriptlet, ABodyRunsUnderShWithItsFileTheCountAndThePrefixes)
{
    std::string script = recorder(seen_.path());
    ASSERT_EQ(run({}, script.c_str(), 2), 0) << logged();
    std::vector<std::string> args = lines(readFile(seen_.file("args")));
    // Two lines mean $0 and one count; the second count of -1 added nothing.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(fs::path(args[0]).parent_path(), fs::path(tmp()));
    // rfind with position 0 can match only at the start, so this is a prefix test. The part of the
    // name after "vok-tmp." differs from run to run and is not compared.
    EXPECT_EQ(fs::path(args[0]).filename().string().rfind("vok-tmp.", 0), 0u) << args[0];
    EXPECT_EQ(args[1], "2") << "one count for a package's own scriptlet";
    EXPECT_FALSE(fs::exists(args[0])) << "the script's file is removed";

    auto env = environmentOf(readFile(seen_.file("env")));
    EXPECT_EQ(env["PATH"], "/sbin:/bin:/usr/sbin:/usr/bin:/usr/X11R6/bin");
    // The prefixes are numbered from 0 in header order, and the name without a number repeats the
    // first of them.
    EXPECT_EQ(env["VOK_INSTALL_PREFIX0"], "/usr");
    EXPECT_EQ(env["VOK_INSTALL_PREFIX1"], "/opt");
    EXPECT_EQ(env["VOK_INSTALL_PREFIX"], "/usr");
    EXPECT_EQ(readFile(seen_.file("stdin")), "") << "standard input ends at once";

    // Nothing of this process is open in the script but the three standard
    // descriptors and the script the shell reads.
    for (const std::string& line : lines(readFile(seen_.file("fds")))) {
        // stoi stops at the blank, so a line such as "0 pipe:[77]" gives descriptor 0, and the
        // target is what follows the blank.
        int fd = std::stoi(line);
        std::string target = line.substr(line.find(' ') + 1);
        // Descriptors 1 and 2 are let through whatever they lead to, because they depend on how
        // the test program was started. Above 2 only the script file itself is accepted, so a
        // descriptor inherited from this process fails the test.
        if (fd == 0) {
            EXPECT_EQ(target.rfind("pipe:", 0), 0u) << line;
        } else if (fd > 2) {
            EXPECT_EQ(target, args[0]) << line;
        }
    }
    EXPECT_EQ(logged(), "");
}

// "$-" holds the option letters in force in the shell, so an 'e' in it proves that -e reached bash
// as an option and did not end up among the script's arguments. The four lines are "$-", the
// script's path, and the counts 1 and 0.
TEST_F(Scriptlet, InterpreterArgumentsComeFirstAndTriggerScriptsGetTwoCounts)
{
    std::string script = "printf '%s\\n' \"$-\" \"$0\" \"$@\" > " + seen_.file("args") + "\n";
    ASSERT_EQ(run({"/bin/bash", "-e"}, script.c_str(), 1, 0, "%trigger"), 0) << logged();
    std::vector<std::string> args = lines(readFile(seen_.file("args")));
    ASSERT_EQ(args.size(), 4u);
    EXPECT_NE(args[0].find('e'), std::string::npos) << "bash got -e: " << args[0];
    EXPECT_EQ(fs::path(args[1]).parent_path(), fs::path(tmp()));
    EXPECT_EQ(args[2], "1");
    EXPECT_EQ(args[3], "0");
}

// With a null script no file is made and the count directly follows the interpreter's own
// arguments. sh -c takes the first word after the command as $0, which is why echoing "$0" prints
// 3.
TEST_F(Scriptlet, AnInterpreterWithoutBodyGetsOnlyItsArgumentsAndTheCount)
{
    std::string command = "echo \"$0\" > " + seen_.file("ran");
    ASSERT_EQ(run({"/bin/sh", "-c", command.c_str()}, nullptr, 3), 0) << logged();
    EXPECT_EQ(readFile(seen_.file("ran")), "3\n");
    EXPECT_TRUE(tempFiles(tmp()).empty());
}

TEST_F(Scriptlet, NothingToRunIsSuccess)
{
    EXPECT_EQ(run({}, nullptr), 0);
    EXPECT_EQ(logged(), "");
}

// The macro replaces the default path instead of extending it: the whole of PATH is compared with
// the value defined here.
TEST_F(Scriptlet, TheInstallScriptPathMacroGivesThePath)
{
    define("_install_script_path", "/opt/tools/bin:/bin");
    std::string script = "echo \"$PATH\" > " + seen_.file("path");
    ASSERT_EQ(run({}, script.c_str()), 0) << logged();
    EXPECT_EQ(readFile(seen_.file("path")), "/opt/tools/bin:/bin\n");
}

// result is what psmRunScript returns and message is the complete text it logs. The script's own
// exit status appears in the message only.
struct FailureCase {
    const char* name;
    std::vector<const char*> argv;
    const char* script;
    int result;
    const char* message;
};

// gtest finds this by argument lookup and prints the case's name; without it, a failure would show
// the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScriptletFailure : public Scriptlet, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ScriptletFailure, IsReportedAndLeavesNoFile)
{
    const FailureCase& c = GetParam();
    EXPECT_EQ(run(c.argv, c.script), c.result);
    // The log is compared as a whole, so a second message would fail the case too.
    EXPECT_EQ(logged(), std::string("    ") + c.message);
    EXPECT_TRUE(tempFiles(tmp()).empty());
}

// All four failures return 2 and differ in their message only. An interpreter that does not exist
// is noticed in the child and reported as exit status 255, whereas a relative one is refused with
// a message of its own and has no exit status.
INSTANTIATE_TEST_SUITE_P(
    Scriptlets, ScriptletFailure,
    ::testing::Values(
        FailureCase{"ExitStatus", {}, "exit 3", 2, "execution of %post scriptlet from pkg-1.0-1 failed, exit status 3\n"},
        FailureCase{"Signal",
                    {},
                    "kill -KILL $$",
                    2,
                    "execution of %post scriptlet from pkg-1.0-1 failed, killed by signal 9\n"},
        FailureCase{"MissingInterpreter",
                    {"/nonexistent/bin/perl"},
                    "print 1;",
                    2,
                    "execution of %post scriptlet from pkg-1.0-1 failed, exit status 255\n"},
        FailureCase{"RelativeInterpreter",
                    {"sh"},
                    "true",
                    2,
                    "execution of %post scriptlet from pkg-1.0-1 failed, interpreter sh is not an absolute path\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scriptlet, ScriptOutputTakesStandardErrorAndVerboseLoggingStandardOutputToo)
{
    TempDir outDir;
    const char* script = "echo to-out; echo to-err >&2";
    // In the first pass only to-err reaches the file and to-out is dropped; in the second both do,
    // in the order written. The two masks differ in the single bit 0x40.
    for (bool verbose : {false, true}) {
        std::string path = outDir.file(verbose ? "verbose" : "quiet");
        FD_t out = Fopen(path.c_str(), "w.fdio");
        ASSERT_NE(out, nullptr);
        ts_->scriptOutput = out;
        logSetMask(verbose ? 0x7f : 0x3f);
        // Descriptor 1 of this process is captured to show that the script's standard output does
        // not leak there, not even in the quiet pass where the file does not get it either.
        CaptureFd captured(1);
        EXPECT_EQ(run({}, script), 0);
        EXPECT_EQ(captured.finish(), "");
        // The set must not keep a descriptor that the next line closes.
        ts_->scriptOutput = nullptr;
        Fclose(out);
        EXPECT_EQ(readFile(path), verbose ? "to-out\nto-err\n" : "to-err\n") << verbose;
    }
}

TEST_F(Scriptlet, DebugLoggingTracesShellScriptsAndKeepsTheirFiles)
{
    logSetMask(0xff);
    std::string script = "echo \"$0\" > " + seen_.file("sh") + "\n";
    ASSERT_EQ(run({}, script.c_str()), 0);
    // The script reports its own path, so the file can be read after the run; this works only
    // because the debug mask keeps it. "set -x" stands on a line of its own ahead of the unchanged
    // body.
    std::string file = lines(readFile(seen_.file("sh")))[0];
    EXPECT_EQ(readFile(file), "set -x\n" + script);

    // cat is no shell: it gets the text alone, and shows it.
    CaptureFd captured(1);
    // The count of -1 matters here: with a count of 1, cat would get "1" as another file to show,
    // and fail on it.
    ASSERT_EQ(run({"/bin/cat"}, "plain text\n", -1), 0);
    EXPECT_EQ(captured.finish(), "plain text\n");
    // One file from each of the two runs above.
    EXPECT_EQ(tempFiles(tmp()).size(), 2u);
}

TEST_F(Scriptlet, AnUncreatableTemporaryFileRunsNothing)
{
    // A plain file in the place of the parent directory stops root as well, which permission bits
    // would not. The result is 1, where a script that was started and failed gives 2.
    std::string blocker = outer_.write("plain", "");
    define("_tmppath", blocker + "/tmp");
    std::string script = "touch " + seen_.file("ran");
    EXPECT_EQ(run({}, script.c_str()), 1);
    EXPECT_FALSE(fs::exists(seen_.file("ran")));
}

TEST_F(Scriptlet, AForkFailureIsTwoWithAMessage)
{
    // The child may run as user 65534. It has to be able to reach and write these directories, so
    // that starting the script is the only step that fails.
    chmod(outer_.path().c_str(), 0777);
    chmod(tmp().c_str(), 0777);
    chmod(seen_.path().c_str(), 0777);
    std::string script = "touch " + seen_.file("ran");
    int status = inChild([&] {
        // The limit on processes does not bind root, so root is given up first. The group has to
        // change before the user, since setgid is no longer allowed after setuid. The child
        // reports through its exit status, where 10 to 14 tell which step went wrong, because
        // gtest failures recorded there would not reach the parent.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 10;
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            return 11;
        if (run({}, script.c_str()) != 2)
            return 12;
        // The system's reason follows "fork failed: ", so only the beginning of the message is
        // compared. The log is read in the child, where it was written.
        std::string text = logged();
        if (text.rfind("    execution of %post scriptlet from pkg-1.0-1 failed, fork failed: ", 0) != 0)
            return 13;
        return tempFiles(tmp()).empty() ? 0 : 14;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(seen_.file("ran")));
}

// Below a root the script's file is made inside it, and the child enters
// the root: the shell is the root's own, and the path it gets is the one
// seen from there.
class ScriptletInRoot : public psmtest::PsmTest {
protected:
    // A skip in SetUp also keeps the test's body from running. Entering a root needs the
    // privilege, and the shell has to be static because the root holds no libraries for it.
    void SetUp() override
    {
        PsmTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "entering a root needs root";
        if (!putShell())
            GTEST_SKIP() << "needs a static shell (busybox-static)";
        logSetMask(0x3f);
        define("_tmppath", host_.path());
    }
    TempDir host_;  // the temporary directory of the root "/"
};

TEST_F(ScriptletInRoot, TheChildEntersIt)
{
    TransactionSet* ts = voktransNew(db_, root_.c_str());
    FileInfo fi{};
    PackageStateMachine psm{};
    psm.ts = ts;
    psm.fi = &fi;
    Header* h = packageHeader("pkg", "1.0", "1", {"/usr", "/opt"});
    // From here on the macro names a path as seen from inside the root. The test ends by checking
    // that host_, the value set in SetUp, has stayed empty.
    define("_tmppath", "/var/tmp");
    // The script writes to absolute paths at the top of the tree. They can be found below the
    // test's root only if the child had entered it before the shell opened them.
    const char* script = "printf '%s\\n' \"$0\" \"$@\" > /args; pwd > /where; env > /env";
    EXPECT_EQ(psmRunScript(&psm, h, "%post", 0, nullptr, script, 1, -1), 0) << log();
    hdrFree(h);
    voktransFree(ts);
    std::vector<std::string> args = lines(readFile(at("/args")));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(fs::path(args[0]).parent_path(), fs::path("/var/tmp"));
    EXPECT_TRUE(exists("/var/tmp")) << "made below the root";
    EXPECT_FALSE(exists(args[0])) << "removed afterwards";
    EXPECT_EQ(args[1], "1");
    // The child also changed its working directory to the new root; entering a root does not do
    // that by itself.
    EXPECT_EQ(readFile(at("/where")), "/\n");
    EXPECT_EQ(environmentOf(readFile(at("/env")))["VOK_INSTALL_PREFIX1"], "/opt");
    EXPECT_TRUE(fs::is_empty(host_.path())) << "nothing in the host's temporary directory";
}

TEST_F(Scriptlet, ARootThatCannotBeEnteredRunsNothing)
{
    useRoot(root_);
    define("_tmppath", "/var/tmp");
    chmod(outer_.path().c_str(), 0755);
    fs::create_directories(root_ + "/var/tmp");
    // The empty string stands for the root itself. When run as root, the three directories are
    // given to user 65534, so the child can make the script's file and fails no earlier than at
    // entering the root. An ordinary user owns them already, so there a failing chown is accepted.
    for (const char* dir : {"", "/var", "/var/tmp"})
        ASSERT_EQ(chown((root_ + dir).c_str(), 65534, 65534) == 0 || geteuid() != 0, true);
    chmod(seen_.path().c_str(), 0777);
    std::string script = "touch " + seen_.file("ran");
    int status = inChild([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 10;
        if (run({}, script.c_str()) != 2)
            return 11;
        // The message names the root with a slash at its end, although useRoot was given it
        // without one.
        if (logged() != "    cannot run %post scriptlet of pkg-1.0-1: " + root_ + "/ cannot be entered\n")
            return 12;
        return tempFiles(root_ + "/var/tmp").empty() ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(seen_.file("ran")));
}

// A link on the way to the temporary directory leads elsewhere inside the
// root than outside it: the path handed over would name another file.
TEST_F(Scriptlet, AFileTheRootDoesNotReachIsNeverRun)
{
    TempDir elsewhere;
    fs::create_directories(root_ + "/var");
    fs::create_directory_symlink(elsewhere.path(), root_ + "/var/tmp");
    // The link's target is made inside the root too. The path therefore exists from both sides but
    // means two different directories, so a check for mere existence inside the root would not
    // notice the difference.
    fs::create_directories(root_ + elsewhere.path());
    useRoot(root_);
    define("_tmppath", "/var/tmp");
    std::string script = "touch " + seen_.file("ran");
    EXPECT_EQ(run({}, script.c_str()), 1);
    // The rest of the file's name varies, so the message is searched for its fixed part.
    EXPECT_NE(logged().find("is not reached as /var/tmp/vok-tmp."), std::string::npos) << logged();
    EXPECT_FALSE(fs::exists(seen_.file("ran")));
    EXPECT_TRUE(tempFiles(elsewhere.path()).empty());
}

// A link in the root that leads out of it never has the temporary
// directory made on the host.
TEST_F(Scriptlet, ALinkOutOfTheRootMakesNothingOutside)
{
    TempDir outside;
    // Here the link is /var itself, one step above the directory that would have to be made. The
    // message names /var/tmp, the directory, and no script file, unlike the test before.
    fs::create_directory_symlink(outside.path(), root_ + "/var");
    useRoot(root_);
    define("_tmppath", "/var/tmp");
    std::string script = "touch " + seen_.file("ran");
    EXPECT_EQ(run({}, script.c_str()), 1);
    EXPECT_NE(logged().find("is not reached as /var/tmp inside " + root_ + "/"), std::string::npos) << logged();
    EXPECT_FALSE(fs::exists(seen_.file("ran")));
    EXPECT_TRUE(tempFiles(outside.path()).empty()) << "made outside the root";
}

// Sets up the record for psmRunPackageScript, which takes no script but looks up body and
// interpreter in the header by the two tags kept in the record.
class PackageScript : public Scriptlet {
protected:
    void SetUp() override
    {
        Scriptlet::SetUp();
        fi_.type = TR_ADDED;
        // Borrowed: h_ stays owned by Scriptlet, whose TearDown frees it.
        fi_.h = h_;
        fi_.getEntry = hdrGetEntryMinMemory;
        fi_.freeData = hdrFreeData;
        psm_.bodyTag = VOKTAG_PREIN;
        psm_.interpreterTag = VOKTAG_PREINPROG;
        psm_.packageCountArg = 4;
    }
};

TEST_F(PackageScript, RunsTheBodyAndInterpreterTheRecordNames)
{
    std::string body = "printf '%s\\n' \"$0\" \"$@\" > " + seen_.file("args");
    hdrAddEntry(h_, VOKTAG_PREIN, VOK_STRING_TYPE, body.c_str(), 1);
    hdrAddEntry(h_, VOKTAG_PREINPROG, VOK_STRING_TYPE, "/bin/bash", 1);
    // A body under a neighbouring tag that would fail. If the wrong tag were looked up, the result
    // would not be 0.
    hdrAddEntry(h_, VOKTAG_POSTIN, VOK_STRING_TYPE, "exit 1", 1);
    ASSERT_EQ(psmRunPackageScript(&psm_), 0) << logged();
    std::vector<std::string> args = lines(readFile(seen_.file("args")));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], "4");

    // The header has no entries under these tags, and a scriptlet that is not there counts as
    // success.
    psm_.bodyTag = VOKTAG_PREUN;
    psm_.interpreterTag = VOKTAG_PREUNPROG;
    EXPECT_EQ(psmRunPackageScript(&psm_), 0) << "none there";
}

TEST_F(PackageScript, AnInterpreterListKeepsItsArguments)
{
    const char* prog[] = {"/bin/sh", "-c", "echo \"$0\" > \"$1\""};
    std::string target = seen_.file("ran");
    std::string cmd = std::string("echo \"$0\" > ") + target;
    prog[2] = cmd.c_str();
    // There is no body in the header, so the three strings are the whole command. The count 4 is
    // added after them, where sh -c takes it as $0.
    hdrAddEntry(h_, VOKTAG_PREINPROG, VOK_STRING_ARRAY_TYPE, prog, 3);
    ASSERT_EQ(psmRunPackageScript(&psm_), 0) << logged();
    EXPECT_EQ(readFile(target), "4\n");
}

TEST_F(PackageScript, AScriptletTagOfAnotherTypeIsRefused)
{
    const int32_t number = 7;
    // A body that would succeed if it ran, so the result 2 shows that the unusable interpreter
    // entry is not passed over in favour of the default shell.
    hdrAddEntry(h_, VOKTAG_PREIN, VOK_STRING_TYPE, "exit 0", 1);
    hdrAddEntry(h_, VOKTAG_PREINPROG, VOK_INT32_TYPE, &number, 1);
    EXPECT_EQ(psmRunPackageScript(&psm_), 2);
    EXPECT_EQ(logged(), "    %pre scriptlet of pkg-1.0-1 is damaged: Preinprog has type 4\n");
}

}  // namespace
