// Stand-ins for the few OS/2 runtime calls the library uses that Linux lacks.
// Everything that knows the library is not running on OS/2 lives here.
#ifndef VOK_PLATFORM_OS2COMPAT_H
#define VOK_PLATFORM_OS2COMPAT_H

#include <cerrno>
#include <fcntl.h>

// Linux never translates line ends, so the binary and text open flags are
// empty and switching a descriptor's mode changes nothing.
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_TEXT
#define O_TEXT 0
#endif

// setmode(fd, O_BINARY|O_TEXT): returns the previous mode; here always binary.
int setmode(int fd, int mode);

// The device the library names "nul".
inline constexpr const char* vokNullDevice = "/dev/null";

// A read or write that would block; the OS/2 runtime reported it as 35.
inline bool vokWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Waits up to `seconds` (negative: without limit) until `fd` is readable
// (wantWrite false) or writable. Returns 1 ready, 0 time-out, -1 error
// (errno set). A wait interrupted by a signal is resumed.
int vokWaitFd(int fd, int seconds, bool wantWrite);

#endif
