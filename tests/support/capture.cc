// Redirection of standard output or error into a file, for the tests.
#include "support/capture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

CaptureFd::CaptureFd(int fd) : fd_(fd)
{
    char tmpl[] = "/tmp/vokcapture.XXXXXX";
    int t = mkstemp(tmpl);
    path_ = tmpl;
    fflush(fd_ == 1 ? stdout : stderr);
    saved_ = dup(fd_);
    dup2(t, fd_);
    close(t);
}

CaptureFd::~CaptureFd()
{
    finish();
}

std::string CaptureFd::finish()
{
    if (done_)
        return text_;
    done_ = true;
    fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    text_ = ss.str();
    unlink(path_.c_str());
    return text_;
}

std::string printedTo(const std::function<void(FILE*)>& print)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    print(f);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}
