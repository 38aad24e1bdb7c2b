// A large file copied in 1 KiB calls through the plain layer, against
// read/write with the same block size and against cat.
//   copy_bench [MiB]   (default 256)
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "bench_util.h"
#include "vokio.h"

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    bench::Scratch scratch;
    const std::string src = scratch.file("src");
    const std::string dst = scratch.file("dst");
    bench::makeFile(src, mib);
    constexpr size_t kBlock = 1024;

    auto viaVok = [&] {
        FD_t in = Fopen(src.c_str(), "r");
        FD_t out = Fopen(dst.c_str(), "w");
        char buf[kBlock];
        ssize_t n;
        while ((n = Fread(buf, 1, kBlock, in)) > 0)
            Fwrite(buf, 1, static_cast<size_t>(n), out);
        Fclose(in);
        Fclose(out);
    };
    auto viaSyscalls = [&] {
        int in = open(src.c_str(), O_RDONLY);
        int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buf[kBlock];
        ssize_t n;
        while ((n = read(in, buf, kBlock)) > 0)
            (void)!write(out, buf, static_cast<size_t>(n));
        close(in);
        close(out);
    };
    auto viaCat = [&] { bench::runShell("cat '" + src + "' > '" + dst + "'"); };
    std::vector<double> t = bench::bestInTurns(5, {viaVok, viaSyscalls, viaCat});
    double vok = t[0], raw = t[1], cat = t[2];

    printf("copy of %zu MiB, best of 5 turns\n", mib);
    bench::report("Fread/Fwrite 1 KiB (fdio)", vok, raw, "read/write", static_cast<double>(mib));
    bench::reportPeer("read/write 1 KiB", raw, static_cast<double>(mib));
    bench::report("Fread/Fwrite 1 KiB (fdio)", vok, cat, "cat", static_cast<double>(mib));
    bench::reportPeer("cat", cat, static_cast<double>(mib));
    return 0;
}
