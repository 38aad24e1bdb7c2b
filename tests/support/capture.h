// Captures what the code under test writes to standard output or error.
#ifndef VOK_TESTS_SUPPORT_CAPTURE_H
#define VOK_TESTS_SUPPORT_CAPTURE_H

#include <cstdio>
#include <functional>
#include <string>

// Redirects descriptor 1 or 2 (and flushes the matching stdio stream) into a
// temporary file until finish() or destruction.
class CaptureFd {
public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;
    // Restores the descriptor and returns everything written meanwhile.
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

// What print writes to the stdio stream it is given (an in-memory one).
std::string printedTo(const std::function<void(FILE*)>& print);

#endif
