// Runs a piece of a test in a forked child, for what must not touch the
// test process itself: another uid, resource limits, a changed root.
#ifndef VOK_TESTS_SUPPORT_CHILD_H
#define VOK_TESTS_SUPPORT_CHILD_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// Starts body in a child process, which exits with what body returns (and
// is ended after a minute, should it hang); the parent goes on at once.
template <class Body>
pid_t forkChild(Body&& body)
{
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        alarm(60);
        _exit(body());
    }
    return child;
}

// A child's exit status, or minus the signal that ended it.
inline int waitChild(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1000;
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Runs body in a child process and gives its exit status (-1 for a signal).
inline int inChild(const std::function<int()>& body)
{
    int status = waitChild(forkChild(body));
    return status >= 0 ? status : -1;
}

#endif
