// Running our programs with chosen standard streams and a time limit.
#include "support/program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// Spawns a program with its standard streams wired as the caller chose, waits for it under a
// deadline and collects its status and output. The descriptor changes are queued as spawn file
// actions, which take effect in the child alone; the parent then feeds a pipe if there is one,
// closes its own ends and polls for the exit. Captured output goes to files in the caller's
// directory and is read back after the wait, so the child never blocks on a parent that is not
// draining it.
extern char** environ;

namespace {

// Loops because write may take only part of the bytes. A failure ends the loop without a report,
// so a reader that stops early goes unnoticed here.
void writeAll(int fd, const std::string& bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
}

// The exit status, or -1 after killing a program that outlived the limit.
int waitWithLimit(pid_t pid, int timeoutSecs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSecs);
    int st = 0;
    for (;;) {
        // WNOHANG returns 0 while the child still runs, which leaves room to check the deadline
        // between polls.
        pid_t done = waitpid(pid, &st, WNOHANG);
        // Death by a signal maps to 128 plus its number, so SIGABRT (6) gives 134.
        if (done == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (done < 0)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays behind.
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

Outcome runProgram(const TempDir& dir, const std::string& program, const std::vector<std::string>& argv,
                   Input in, const std::string& stdinBytes, Output outTo, int timeoutSecs)
{
    const std::string outPath = dir.file("stdout");
    const std::string errPath = dir.file("stderr");
    const std::string inPath = dir.write("stdin", stdinBytes);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int master = -1;
    switch (in) {
    case Input::File:
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
        break;
    case Input::Pipe:
        EXPECT_EQ(pipe(inPipe), 0);
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        // The child must not keep a copy of the write end, or its own standard input would never
        // reach end of file.
        posix_spawn_file_actions_addclose(&actions, inPipe[1]);
        break;
    case Input::Closed:
        posix_spawn_file_actions_addclose(&actions, 0);
        break;
    case Input::TerminalHangup: {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        struct termios raw;
        tcgetattr(slave, &raw);
        // Raw mode turns off output processing, which could otherwise turn a newline into CR LF on
        // its way to the master.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        // Small enough for the terminal's buffer; the hang-up comes after it.
        EXPECT_LT(stdinBytes.size(), 4096u);
        writeAll(slave, stdinBytes);
        close(slave);
        posix_spawn_file_actions_adddup2(&actions, master, 0);
        break;
    }
    }
    switch (outTo) {
    case Output::File:
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
    case Output::DevFull:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    case Output::PipeWithoutReader:
        EXPECT_EQ(pipe(outPipe), 0);
        // With the read end gone before the spawn, the child's first write already meets a broken
        // pipe.
        close(outPipe[0]);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        break;
    case Output::Closed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The program starts with SIGPIPE at its default, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &sigs);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    Outcome r;
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0) << program << ": " << strerror(rc);
    if (in == Input::Pipe) {
        // Once the parent drops its read end, a write fails when the child is gone instead of
        // blocking on a full pipe.
        close(inPipe[0]);
        if (rc == 0) {
            // The program may stop reading early: that is not the test's failure.
            signal(SIGPIPE, SIG_IGN);
            writeAll(inPipe[1], stdinBytes);
        }
        // This close is what gives the child its end of file, so it has to come before the wait.
        close(inPipe[1]);
    }
    if (master >= 0)
        close(master);
    if (outTo == Output::PipeWithoutReader)
        close(outPipe[1]);
    if (rc != 0)
        return r;
    r.status = waitWithLimit(pid, timeoutSecs);
    EXPECT_NE(r.status, -1) << program << " did not end within " << timeoutSecs << " s";
    if (outTo == Output::File)
        r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}
