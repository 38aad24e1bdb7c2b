// Scratch files for the whole-file benchmarks.
#ifndef VOK_BENCH_BENCH_UTIL_H
#define VOK_BENCH_BENCH_UTIL_H

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "runner.h"

namespace bench {

// A scratch directory removed at exit of the holder.
struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/vokbench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            fail("cannot make a scratch directory");
        dir = tmpl;
    }
    ~Scratch() { command("rm -rf '" + dir + "'")(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

// Writes `mib` MiB of mixed text-like bytes (compressible, not trivially).
inline void makeFile(const std::string& path, size_t mib)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail("cannot write " + path);
    std::string block(1 << 20, '\0');
    unsigned x = 12345;
    for (size_t m = 0; m < mib; m++) {
        for (char& c : block) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(((x >> 16) % 7 == 0) ? (x >> 24) : ('a' + ((x >> 20) % 26)));
        }
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            fail("cannot write " + path);
    }
    close(fd);
}

}  // namespace bench

#endif
