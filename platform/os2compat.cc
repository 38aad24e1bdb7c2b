// Linux forms of the OS/2 runtime calls declared in os2compat.h.
#include "os2compat.h"

#include <poll.h>
#include <time.h>

int setmode(int fd, int mode)
{
    (void)fd;
    (void)mode;
    return O_BINARY;
}

int vokWaitFd(int fd, int seconds, bool wantWrite)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    for (;;) {
        int timeoutMs = -1;
        if (seconds >= 0) {
            struct timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL +
                           (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
            timeoutMs = ms > 0 ? static_cast<int>(ms) : 0;
        }
        struct pollfd p{fd, static_cast<short>(wantWrite ? POLLOUT : POLLIN), 0};
        int rc = poll(&p, 1, timeoutMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return rc < 0 ? -1 : 0;
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // POLLHUP and POLLERR count as ready: the next read or write reports it.
        return 1;
    }
}
