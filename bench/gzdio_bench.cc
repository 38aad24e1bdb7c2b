// Decompression through the gzip layer against gzip -dc, and MD5 through a
// descriptor digest against md5sum, each pair run alternately.
//   gzdio_bench [gzip MiB] [md5 MiB]   (defaults 100 and 256)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "runner.h"
#include "vokio_internal.h"

namespace {

// The titles in main print this divided by 1024, so they follow a change here.
constexpr size_t kChunk = 64 * 1024;

// Reads the whole stream; a read error is fatal. Returns the byte count.
long long drain(FD_t fd)
{
    std::vector<char> buf(kChunk);
    long long total = 0;
    ssize_t n;
    // The loop stops on zero at the end of the stream and on a negative count for an error; the
    // test after it tells the two apart.
    while ((n = Fread(buf.data(), 1, buf.size(), fd)) > 0)
        total += n;
    if (n < 0)
        bench::fail("Fread failed");
    return total;
}

// Collects everything the shell command prints on standard output, trailing newline included.
std::string commandOutput(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        bench::fail("cannot run " + cmd);
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // The exit status is known only here, after the output has been read to its end, so a command
    // that prints something and then fails is still caught.
    if (pclose(p) != 0)
        bench::fail("command failed: " + cmd);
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
    // bench::command returns a callable; the trailing () runs it at once, while the Side values
    // below keep theirs for the comparison.
    bench::command("gzip -c '" + plain + "' > '" + packed + "'")();

    // Each run opens the file afresh, since draining leaves the stream at its end. The captures
    // are references, so packed and gzMib must outlive the comparison.
    const bench::Side vokGz{"Fread through r.gzdio", [&] {
        FD_t fd = Fopen(packed.c_str(), "r.gzdio");
        if (fd == nullptr)
            bench::fail("Fopen r.gzdio failed");
        long long got = drain(fd);
        Fclose(fd);
        // A short read would pass for a fast one, so the count must match exactly: 100 MiB is 100
        // << 20 = 104857600 bytes.
        if (got != static_cast<long long>(gzMib << 20))
            bench::fail("r.gzdio read " + std::to_string(got) + " bytes, expected " + std::to_string(gzMib << 20));
    }};
    const bench::Side gzip{"gzip -dc > /dev/null", bench::command("gzip -dc '" + packed + "'")};
    bench::Options gzOptions;
    // The rate is based on the uncompressed size, not on the size of the packed file.
    gzOptions.bytes = static_cast<double>(gzMib << 20);
    gzOptions.warm = {packed};
    bench::compare("gzip stream of " + std::to_string(gzMib) + " MiB (uncompressed), read in " +
                       std::to_string(kChunk / 1024) + " KiB calls",
                   vokGz, gzip, gzOptions);

    const std::string big = scratch.file("big");
    bench::makeFile(big, md5Mib);
    std::string theirs = commandOutput("md5sum '" + big + "'");
    // md5sum prints the digest, a space and then the file name; only the text before the first
    // space is kept.
    theirs = theirs.substr(0, theirs.find(' '));
    const bench::Side vokMd5{"fdAddDigest + Fread (ufdio)", [&] {
        FD_t fd = Fopen(big.c_str(), "r.ufdio");
        if (fd == nullptr)
            bench::fail("Fopen r.ufdio failed");
        // The digest is attached before the first read so that it covers the whole file, and it is
        // finished before Fclose, while the descriptor still exists.
        fdAddDigest(fd, DIGEST_MD5, 0);
        drain(fd);
        void* hex = nullptr;
        fdFinishDigest(fd, DIGEST_MD5, &hex, nullptr, 1);
        std::string ours = hex ? static_cast<char*>(hex) : "";
        free(hex);
        Fclose(fd);
        if (ours != theirs)
            bench::fail("MD5 " + ours + " disagrees with md5sum " + theirs);
    }};
    const bench::Side md5sum{"md5sum", bench::command("md5sum '" + big + "'")};
    bench::Options md5Options;
    md5Options.bytes = static_cast<double>(md5Mib << 20);
    md5Options.warm = {big};
    bench::compare("MD5 of " + std::to_string(md5Mib) + " MiB, read in " + std::to_string(kChunk / 1024) + " KiB calls",
                   vokMd5, md5sum, md5Options);
    return 0;
}
