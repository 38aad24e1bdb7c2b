// A large file copied in 1 KiB calls through the plain layer, against
// read/write with the same block size, against dd bs=1k (the same calls made
// by a program of its own) and against cat.
//   copy_bench [MiB]   (default 256)
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "bench_util.h"
#include "runner.h"
#include "vokio.h"

// Makes one source file in a scratch directory and defines four ways of copying it to the same
// destination path. bench::compare then gets them in three pairs, with the plain-layer copy as the
// first side of each. The lambdas capture the paths by reference, so src, dst and the scratch
// directory have to outlive the comparisons.
int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    bench::Scratch scratch;
    const std::string src = scratch.file("src");
    const std::string dst = scratch.file("dst");
    bench::makeFile(src, mib);
    constexpr size_t kBlock = 1024;

    const bench::Side vok{"Fread/Fwrite 1 KiB (fdio)", [&] {
        FD_t in = Fopen(src.c_str(), "r");
        FD_t out = Fopen(dst.c_str(), "w");
        if (in == nullptr || out == nullptr)
            bench::fail("Fopen failed");
        char buf[kBlock];
        ssize_t n;
        // With an item size of 1, n counts bytes, so a short last block is written at its true
        // length. Zero and negative results both end the loop, and the check after it tells them
        // apart.
        while ((n = Fread(buf, 1, kBlock, in)) > 0)
            if (Fwrite(buf, 1, static_cast<size_t>(n), out) != n)
                bench::fail("Fwrite failed");
        if (n < 0)
            bench::fail("Fread failed");
        Fclose(in);
        Fclose(out);
    }};
    const bench::Side raw{"read/write 1 KiB", [&] {
        int in = open(src.c_str(), O_RDONLY);
        // O_TRUNC empties what the previous copy left, since the sides share dst.
        int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0)
            bench::fail("open failed");
        char buf[kBlock];
        ssize_t n;
        while ((n = read(in, buf, kBlock)) > 0)
            if (write(out, buf, static_cast<size_t>(n)) != n)
                bench::fail("write failed");
        if (n < 0)
            bench::fail("read failed");
        close(in);
        close(out);
    }};
    const bench::Side dd{"dd bs=1k", bench::command("dd bs=1k status=none if='" + src + "' of='" + dst + "'")};
    const bench::Side cat{"cat", bench::command("cat '" + src + "' > '" + dst + "'")};

    bench::Options options;
    // The shift turns MiB into bytes: 256 becomes 268,435,456.
    options.bytes = static_cast<double>(mib << 20);
    options.warm = {src};
    const std::string title = "copy of " + std::to_string(mib) + " MiB";
    bench::compare(title, vok, raw, options);
    bench::compare(title, vok, dd, options);
    bench::compare(title, vok, cat, options);
    return 0;
}
