// Child processes that run another program: everything the program gets
// (path, argument vector, environment, descriptors, root directory) is made
// ready in the parent, so that the child only moves descriptors, closes the
// rest, enters the root when asked and calls execve. The signing commands
// and the scriptlets start their programs here.
#ifndef VOK_VOKIO_VOKSPAWN_H
#define VOK_VOKIO_VOKSPAWN_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The step at which starting or waiting for a program failed.
enum class SpawnStep {
    None = 0,     // no failure
    Fork,         // fork(2) failed: there is no child
    Descriptors,  // the descriptors could not be arranged (the parent's status pipe, the child's moves)
    Root,         // the child could not enter the root (chroot or chdir)
    Exec,         // execve failed
    Wait,         // waitpid failed (other than EINTR, which is retried)
};

// A descriptor for the child to close rather than receive.
inline constexpr int kSpawnClose = -1;

struct SpawnCommand {
    std::string path;               // the program given to execve
    std::vector<std::string> argv;  // its whole argument vector, argv[0] included
    std::vector<std::string> env;   // "NAME=value" texts, the whole environment
    // Descriptors of the child: {target, source} makes the parent's source
    // the child's target (kSpawnClose as source closes target). Descriptors
    // 0 to 2 that are not listed stay as the parent has them; every
    // descriptor above 2 and above the highest target is closed.
    std::vector<std::pair<int, int>> fds;
    // Entered with chroot and chdir("/") before execve when not empty; path
    // is then resolved inside it.
    std::string root;
    // The child's exit status when it cannot run the program.
    int failureStatus = 127;
};

// A started (or failed) child.
struct SpawnChild {
    pid_t pid = -1;
    SpawnStep failed = SpawnStep::None;
    int error = 0;   // errno of the failed step
    int status = 0;  // the wait status once the child was waited for
};

// Starts command in a child. true: the program runs (child->pid is set);
// wait for it with spawnWait. false: child->failed and child->error say
// why; a child that was made has ended (with failureStatus) and been waited
// for (child->status). The call returns once the program runs or failed.
bool spawnStart(const SpawnCommand& command, SpawnChild* child);

// Waits for a started child, retrying on EINTR. true with child->status;
// false with child->failed = SpawnStep::Wait and child->error.
bool spawnWait(SpawnChild* child);

// The calling process's environment without the variables named in set or
// accepted by drop, followed by the texts of set ("NAME=value"), in order.
std::vector<std::string> spawnEnvironment(const std::vector<std::string>& set,
                                          bool (*drop)(std::string_view name) = nullptr);

#endif
