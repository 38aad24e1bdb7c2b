// Runs a piece of a test in a forked child, for what must not touch the
// test process itself: another uid, resource limits, a changed root.
#ifndef VOK_TESTS_SUPPORT_CHILD_H
#define VOK_TESTS_SUPPORT_CHILD_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// Runs body in a child process and gives its exit status (-1 for a signal).
inline int inChild(const std::function<int()>& body)
{
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        alarm(60);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif
