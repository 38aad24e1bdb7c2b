// Opens arbitrary bytes as a single-file database through the ".fadio" mode,
// walks its used blocks, and allocates and frees on it: every damage must be
// reported and no walk may go on for ever.
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "falloc.h"
#include "vokio.h"
#include "voklog.h"

namespace {

int keepQuiet(void)
{
    return 0;
}

std::vector<unsigned> walk(FD_t fd)
{
    std::vector<unsigned> offsets;
    for (unsigned off = fadFirstOffset(fd); off != 0; off = fadNextOffset(fd, off)) {
        if (!offsets.empty() && off <= offsets.back())
            __builtin_trap();  // a walk that goes backwards need not end
        offsets.push_back(off);
        (void)fadDataSize(fd, off);
    }
    return offsets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        fadInit();
        logSetCallback(keepQuiet);
        return true;
    }();
    (void)ready;

    int mfd = memfd_create("fadfuzz", 0);
    if (mfd < 0)
        return 0;
    if (size > 0 && write(mfd, data, size) != static_cast<ssize_t>(size)) {
        close(mfd);
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(mfd);
    FD_t fd = Fopen(path.c_str(), "r+.fadio");
    if (fd != nullptr) {
        std::vector<unsigned> used = walk(fd);
        // A few requests sized by the input's first bytes, then their frees
        // and a free of the first record found.
        std::vector<unsigned> got;
        for (size_t i = 0; i < 3 && i < size; i++)
            got.push_back(fadAlloc(fd, static_cast<size_t>(data[i]) * 8));
        if (!used.empty())
            (void)fadFree(fd, used.front());
        for (unsigned off : got)
            if (off != 0)
                (void)fadFree(fd, off);
        (void)walk(fd);
        Fclose(fd);
    }
    close(mfd);
    logFreeRecords();
    return 0;
}
