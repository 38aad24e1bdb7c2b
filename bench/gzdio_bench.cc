// Decompression through the gzip layer against gzip -dc, and MD5 through a
// descriptor digest against md5sum, each measured in the same run.
//   gzdio_bench [gzip MiB] [md5 MiB]   (defaults 100 and 256)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "vokio_internal.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

// Reads the whole stream; returns the byte count, -1 on a read error.
long long drain(FD_t fd)
{
    std::vector<char> buf(kChunk);
    long long total = 0;
    ssize_t n;
    while ((n = Fread(buf.data(), 1, buf.size(), fd)) > 0)
        total += n;
    return n < 0 ? -1 : total;
}

std::string commandOutput(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t gzMib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 100;
    const size_t md5Mib = argc > 2 ? strtoul(argv[2], nullptr, 10) : 256;
    bench::Scratch scratch;

    const std::string plain = scratch.file("plain");
    const std::string packed = scratch.file("plain.gz");
    bench::makeFile(plain, gzMib);
    bench::runShell("gzip -c '" + plain + "' > '" + packed + "'");

    long long got = 0;
    double vokGz = bench::bestOf(3, [&] {
        FD_t fd = Fopen(packed.c_str(), "r.gzdio");
        got = fd ? drain(fd) : -1;
        if (fd)
            Fclose(fd);
    });
    if (got != static_cast<long long>(gzMib << 20))
        fprintf(stderr, "gzdio_bench: read %lld bytes, expected %zu\n", got, gzMib << 20);
    double gzipGz = bench::bestOf(3, [&] { bench::runShell("gzip -dc '" + packed + "' > /dev/null"); });

    printf("gzip stream of %zu MiB (uncompressed), read in %zu KiB calls, best of 3\n", gzMib, kChunk / 1024);
    bench::report("Fread through r.gzdio", vokGz, gzipGz, "gzip -dc", static_cast<double>(gzMib));
    bench::reportPeer("gzip -dc > /dev/null", gzipGz, static_cast<double>(gzMib));

    const std::string big = scratch.file("big");
    bench::makeFile(big, md5Mib);
    std::string ours;
    double vokMd5 = bench::bestOf(3, [&] {
        FD_t fd = Fopen(big.c_str(), "r.ufdio");
        if (fd == nullptr)
            return;
        fdAddDigest(fd, DIGEST_MD5, 0);
        drain(fd);
        void* hex = nullptr;
        fdFinishDigest(fd, DIGEST_MD5, &hex, nullptr, 1);
        ours = hex ? static_cast<char*>(hex) : "";
        free(hex);
        Fclose(fd);
    });
    std::string theirs;
    double md5sum = bench::bestOf(3, [&] { theirs = commandOutput("md5sum '" + big + "'"); });
    theirs = theirs.substr(0, theirs.find(' '));
    if (ours != theirs)
        fprintf(stderr, "gzdio_bench: MD5 %s disagrees with md5sum %s\n", ours.c_str(), theirs.c_str());

    printf("MD5 of %zu MiB, read in %zu KiB calls, best of 3\n", md5Mib, kChunk / 1024);
    bench::report("fdAddDigest + Fread (ufdio)", vokMd5, md5sum, "md5sum", static_cast<double>(md5Mib));
    bench::reportPeer("md5sum", md5sum, static_cast<double>(md5Mib));
    return 0;
}
