// Child processes started through the spawn helper: real /bin/sh programs
// that write what they got (arguments, environment, input, descriptors)
// into files of a temporary directory.
#include "vokspawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/child.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace {

// Starts real programs through spawnStart and spawnWait and checks what the child received or how
// a failure came back. Most runs build a /bin/sh -c command with shell() and pass it to
// runToEnd(), which starts it, waits and returns the raw wait status for the W* macros. Tests that
// expect a failure, or must act between start and wait, call the two functions themselves and read
// the failed step and errno from SpawnChild. Steps that give up root or lower a limit run in
// inChild(), since the test process could not undo them.
SpawnCommand shell(const std::string& script, std::vector<std::string> env = {})
{
    SpawnCommand c;
    c.path = "/bin/sh";
    c.argv = {"sh", "-c", script};
    c.env = std::move(env);
    return c;
}

// Runs the command to its end; the wait status.
int runToEnd(const SpawnCommand& command)
{
    SpawnChild child;
    EXPECT_TRUE(spawnStart(command, &child)) << static_cast<int>(child.failed) << " " << child.error;
    EXPECT_TRUE(spawnWait(&child));
    return child.status;
}

TEST(Spawn, TheProgramGetsExactlyItsArgumentsAndEnvironment)
{
    TempDir dir;
    SpawnCommand c = shell("printf '%s|' \"$0\" \"$@\" > args; env > env", {"ONLY=this one", "PATH=/bin"});
    // After -c and its script, sh takes the next argument as $0 and the rest as "$@". printf
    // repeats its format for each one, so the empty last argument still leaves a bar: "name|two
    // words||".
    c.argv.insert(c.argv.end(), {"name", "two words", ""});
    c.argv[2].insert(0, "cd " + dir.path() + " && ");
    EXPECT_EQ(runToEnd(c), 0);
    EXPECT_EQ(readFile(dir.file("args")), "name|two words||");
    std::string env = readFile(dir.file("env"));
    EXPECT_NE(env.find("ONLY=this one\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << "nothing of the caller's environment: " << env;
}

TEST(Spawn, DescriptorsAreTheAskedOnesAndNoOthers)
{
    TempDir dir;
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(write(input[1], "fed", 3), 3);
    // The write end must be closed before the start: while the parent holds it open, cat never
    // sees end of input and the wait hangs.
    close(input[1]);
    int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0644);
    int stray = open(dir.path().c_str(), O_RDONLY);  // inheritable, must not reach the child
    ASSERT_GE(stray, 0);
    // $$ is the shell's pid, so ls lists the shell's descriptors and not its own. The final true
    // keeps ls from being the last command, which some shells run in their own place; the listing
    // would then include the directory ls has open.
    SpawnCommand c = shell("cat > " + dir.file("in") + "; ls /proc/$$/fd; true");
    c.fds = {{0, input[0]}, {1, out}};
    EXPECT_EQ(runToEnd(c), 0);
    close(input[0]);
    close(out);
    close(stray);
    EXPECT_EQ(readFile(dir.file("in")), "fed");
    // Descriptor 2 has no entry in fds and still stays open.
    EXPECT_EQ(readFile(dir.file("out")), "0\n1\n2\n");
}

// A source that is another entry's target is taken before it is replaced.
TEST(Spawn, DescriptorMovesDoNotOverwriteEachOther)
{
    TempDir dir;
    int file = open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0644);
    SpawnCommand c = shell("echo to-one; echo to-two >&2");
    // The source 1 means the caller's descriptor 1, here the capture. Applying the entries one
    // after another would put the file on 1 first and then copy it to 2, so both lines would land
    // in the file.
    c.fds = {{1, file}, {2, 1}};
    CaptureFd captured(1);
    int status = runToEnd(c);
    std::string stdoutText = captured.finish();
    close(file);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.file("out")), "to-one\n");
    EXPECT_EQ(stdoutText, "to-two\n");
}

TEST(Spawn, AClosedDescriptorIsClosedInTheChild)
{
    TempDir dir;
    int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0644);
    SpawnCommand c = shell("ls /proc/$$/fd; true");
    c.fds = {{0, kSpawnClose}, {1, out}};
    EXPECT_EQ(runToEnd(c), 0);
    close(out);
    EXPECT_EQ(readFile(dir.file("out")), "1\n2\n");
}

TEST(Spawn, AProgramThatCannotBeExecutedIsReported)
{
    TempDir dir;
    SpawnCommand c;
    c.path = dir.file("missing");
    c.argv = {"missing"};
    c.failureStatus = 99;
    SpawnChild child;
    EXPECT_FALSE(spawnStart(c, &child));
    EXPECT_EQ(child.failed, SpawnStep::Exec);
    EXPECT_EQ(child.error, ENOENT);
    // The status is there without a spawnWait: a failed start has already collected the child,
    // which exited with failureStatus.
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 99);
}

TEST(Spawn, ARootThatCannotBeEnteredRunsNothing)
{
    TempDir dir;
    SpawnCommand c = shell("touch " + dir.file("ran"));
    c.root = dir.file("no-such-root");
    SpawnChild child;
    EXPECT_FALSE(spawnStart(c, &child));
    EXPECT_EQ(child.failed, SpawnStep::Root);
    EXPECT_EQ(child.error, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));

    // An ordinary user may not enter any root.
    chmod(dir.path().c_str(), 0777);
    // This root exists and is open to everyone, so the error is the refused right to enter
    // (EPERM), not a missing path.
    c.root = dir.path();
    int result = inChild([&c] {
        // The group goes first, because after setuid the process may no longer change it. Result
        // 10 means the drop failed, 11 a wrong outcome.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 10;
        SpawnChild other;
        return !spawnStart(c, &other) && other.failed == SpawnStep::Root && other.error == EPERM ? 0 : 11;
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

TEST(Spawn, TheProgramRunsInsideTheRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "entering a root needs root";
    // The new root holds no loader or shared libraries, so only a static binary can start there.
    if (!std::filesystem::exists("/bin/busybox"))
        GTEST_SKIP() << "needs a static shell (busybox-static)";
    TempDir root;
    std::filesystem::create_directory(root.file("bin"));
    std::filesystem::copy_file("/bin/busybox", root.file("bin/busybox"));
    SpawnCommand c;
    c.path = "/bin/busybox";
    c.argv = {"sh", "-c", "pwd > /where; ls / > /listing"};
    c.root = root.path();
    EXPECT_EQ(runToEnd(c), 0);
    EXPECT_EQ(readFile(root.file("where")), "/\n");
    // The shell creates the listing file for the redirection before ls runs, so it shows up in its
    // own output.
    EXPECT_EQ(readFile(root.file("listing")), "bin\nlisting\nwhere\n");
}

TEST(Spawn, ASignalDeathKeepsItsNumber)
{
    int status = runToEnd(shell("kill -TERM $$"));
    // The shell dies of the signal itself; the status is not turned into an exit code such as 128
    // + 15 = 143.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Spawn, AForkFailureIsReported)
{
    int result = inChild([] {
        // Root is exempt from RLIMIT_NPROC, so the limit of 0 makes fork fail with EAGAIN only
        // after the drop.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 10;
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            return 11;
        SpawnChild child;
        if (spawnStart(shell("true"), &child))
            return 12;
        return child.failed == SpawnStep::Fork && child.error == EAGAIN && child.pid == -1 ? 0 : 13;
    });
    EXPECT_EQ(result, 0);
}

// A signal handled while the parent waits interrupts waitpid; the wait
// goes on and still sees the program's own status.
TEST(Spawn, AnInterruptedWaitIsResumed)
{
    static volatile sig_atomic_t alarms = 0;
    struct sigaction handler {}, saved {};
    handler.sa_handler = [](int) { alarms = alarms + 1; };
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;  // no SA_RESTART: waitpid fails with EINTR
    sigaction(SIGALRM, &handler, &saved);
    // An alarm every 20 ms against a sleep of 300 ms interrupts the wait about 15 times.
    struct itimerval every {{0, 20000}, {0, 20000}}, off {};
    SpawnChild child;
    ASSERT_TRUE(spawnStart(shell("sleep 0.3; exit 7"), &child));
    setitimer(ITIMER_REAL, &every, nullptr);
    bool waited = spawnWait(&child);
    // The timer stops before the old handler returns; a late SIGALRM with the default action would
    // kill the test process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_TRUE(waited) << strerror(child.error);
    EXPECT_GT(alarms, 0);
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 7);
}

TEST(Spawn, AWaitFailureIsReported)
{
    SpawnChild child;
    child.pid = getpid();  // not a child of this process
    EXPECT_FALSE(spawnWait(&child));
    EXPECT_EQ(child.failed, SpawnStep::Wait);
    EXPECT_EQ(child.error, ECHILD);
}

TEST(SpawnEnvironment, ReplacesDropsAndAppends)
{
    ScopedEnv keep("SPAWN_TEST_KEEP", "kept");
    ScopedEnv replaced("SPAWN_TEST_REPLACED", "old");
    ScopedEnv dropped("SPAWN_TEST_DROP_ME", "gone");
    std::vector<std::string> env = spawnEnvironment(
        {"SPAWN_TEST_REPLACED=new", "SPAWN_TEST_ADDED=1"},
        [](std::string_view name) { return name.starts_with("SPAWN_TEST_DROP"); });
    auto count = [&env](const std::string& text) { return std::count(env.begin(), env.end(), text); };
    EXPECT_EQ(count("SPAWN_TEST_KEEP=kept"), 1);
    EXPECT_EQ(count("SPAWN_TEST_REPLACED=old"), 0);
    EXPECT_EQ(count("SPAWN_TEST_DROP_ME=gone"), 0);
    // Guards the index below: with fewer than two entries, size() - 2 would wrap around.
    ASSERT_GE(env.size(), 2u);
    // A replaced variable does not keep its old place: the given entries follow the inherited
    // ones, in the order given.
    EXPECT_EQ(env[env.size() - 2], "SPAWN_TEST_REPLACED=new");
    EXPECT_EQ(env.back(), "SPAWN_TEST_ADDED=1");
}

}  // namespace
