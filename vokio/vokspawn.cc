// Starting a program in a child process whose every input is prepared in
// the parent; the child reports a failure before execve through a pipe that
// execve closes.
#include "vokspawn.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace {

// What the child writes into the status pipe when it cannot go on.
struct ChildReport {
    int step;
    int error;
};

// The pointer arrays execve takes, built before fork: the child must not
// allocate.
std::vector<char*> pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& t : texts)
        out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// Closes every descriptor from first up, except keep; without close_range
// (older kernels) one by one up to limit.
void closeFrom(int first, int keep, int limit)
{
    auto closeSpan = [limit](unsigned lo, unsigned hi) {
        if (lo > hi)
            return;
        if (close_range(lo, hi, 0) == 0)
            return;
        for (unsigned fd = lo; fd <= hi && fd < static_cast<unsigned>(limit); fd++)
            close(static_cast<int>(fd));
    };
    if (keep >= first) {
        closeSpan(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1);
        closeSpan(static_cast<unsigned>(keep) + 1, ~0U);
    } else {
        closeSpan(static_cast<unsigned>(first), ~0U);
    }
}

[[noreturn]] void childFail(int reportFd, SpawnStep step, int error, int status)
{
    ChildReport report{static_cast<int>(step), error};
    while (write(reportFd, &report, sizeof report) < 0 && errno == EINTR) {
    }
    _exit(status);
}

// In the child: only async-signal-safe calls from here to execve.
[[noreturn]] void runChild(const SpawnCommand& command, char* const* argv, char* const* envp,
                           int* lifted, int reportFd, int limit)
{
    int firstFree = STDERR_FILENO + 1;
    for (const auto& [target, source] : command.fds)
        firstFree = std::max(firstFree, target + 1);
    // The status pipe and every source first go above all targets, so no
    // move can overwrite a descriptor still to be moved.
    if (reportFd < firstFree) {
        int moved = fcntl(reportFd, F_DUPFD_CLOEXEC, firstFree);
        if (moved < 0)
            _exit(command.failureStatus);
        close(reportFd);
        reportFd = moved;
    }
    size_t n = command.fds.size();
    for (size_t i = 0; i < n; i++) {
        int source = command.fds[i].second;
        lifted[i] = source == kSpawnClose ? kSpawnClose : fcntl(source, F_DUPFD, firstFree);
        if (source != kSpawnClose && lifted[i] < 0)
            childFail(reportFd, SpawnStep::Descriptors, errno, command.failureStatus);
    }
    for (size_t i = 0; i < n; i++) {
        int target = command.fds[i].first;
        if (lifted[i] == kSpawnClose)
            close(target);
        else if (dup2(lifted[i], target) < 0)
            childFail(reportFd, SpawnStep::Descriptors, errno, command.failureStatus);
    }
    closeFrom(firstFree, reportFd, limit);

    if (!command.root.empty() && (chroot(command.root.c_str()) != 0 || chdir("/") != 0))
        childFail(reportFd, SpawnStep::Root, errno, command.failureStatus);
    execve(command.path.c_str(), argv, envp);
    childFail(reportFd, SpawnStep::Exec, errno, command.failureStatus);
}

}  // namespace

bool spawnStart(const SpawnCommand& command, SpawnChild* child)
{
    *child = SpawnChild{};
    std::vector<char*> argv = pointers(command.argv);
    std::vector<char*> envp = pointers(command.env);
    std::vector<int> lifted(command.fds.size() + 1);
    struct rlimit files {};
    int limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < INT_MAX
                    ? static_cast<int>(files.rlim_cur)
                    : 1024;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        child->failed = SpawnStep::Descriptors;
        child->error = errno;
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        runChild(command, argv.data(), envp.data(), lifted.data(), report[1], limit);
    }
    int forkError = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        child->failed = SpawnStep::Fork;
        child->error = forkError;
        return false;
    }
    child->pid = pid;

    // End of file: execve closed the pipe, the program runs.
    ChildReport got{};
    ssize_t r;
    while ((r = read(report[0], &got, sizeof got)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (r != static_cast<ssize_t>(sizeof got))
        return true;
    spawnWait(child);
    child->failed = static_cast<SpawnStep>(got.step);
    child->error = got.error;
    return false;
}

bool spawnWait(SpawnChild* child)
{
    int status = 0;
    while (waitpid(child->pid, &status, 0) < 0) {
        if (errno != EINTR) {
            child->failed = SpawnStep::Wait;
            child->error = errno;
            return false;
        }
    }
    child->status = status;
    return true;
}

std::vector<std::string> spawnEnvironment(const std::vector<std::string>& set,
                                          bool (*drop)(std::string_view name))
{
    auto nameOf = [](std::string_view text) { return text.substr(0, text.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        std::string_view name = nameOf(*e);
        bool replaced = std::any_of(set.begin(), set.end(),
                                    [name, &nameOf](const std::string& s) { return nameOf(s) == name; });
        if (!replaced && (drop == nullptr || !drop(name)))
            env.emplace_back(*e);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}
