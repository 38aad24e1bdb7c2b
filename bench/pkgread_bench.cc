// Reading a package of 50,000 files up to its payload against reading the
// same file's bytes, and the expansion of compressed file lists of 12,500
// to 100,000 paths, each size in a process of its own: the ratio of 100,000
// to 12,500 staying near 8 shows the cost is linear in the number of paths.
//   pkgread_bench [--benchmark_* flags for the package read]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "hdrutil.h"
#include "header.h"
#include "lead.h"
#include "micro.h"
#include "package.h"
#include "signature.h"

namespace {

void addStrings(Header* h, int32_t tag, const std::vector<std::string>& strings)
{
    std::vector<const char*> ptrs;
    for (const std::string& s : strings)
        ptrs.push_back(s.c_str());
    hdrAddEntry(h, tag, VOK_STRING_ARRAY_TYPE, ptrs.data(), static_cast<int32_t>(ptrs.size()));
}

// A main header listing `files` files in the compressed form, with the
// per-file lists a package carries, in the region a written package has.
Header* packageHeader(int files)
{
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, "bench", 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, "1.0", 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, "1", 1);
    std::vector<std::string> base, dirs, md5s, users;
    std::vector<int32_t> ints, dirIndexes;
    std::vector<int16_t> modes;
    const int dirCount = files / 50 + 1;
    for (int d = 0; d < dirCount; d++)
        dirs.push_back("/usr/share/bench/directory-" + std::to_string(d) + "/");
    char buf[64];
    for (int i = 0; i < files; i++) {
        snprintf(buf, sizeof buf, "a-rather-long-file-name-%06d.txt", i);
        base.push_back(buf);
        snprintf(buf, sizeof buf, "%08x%08x%08x%08x", i, i * 7, i * 13, i * 31);
        md5s.push_back(buf);
        users.push_back("root");
        ints.push_back(i);
        dirIndexes.push_back(i / 50);
        modes.push_back(static_cast<int16_t>(0100644));
    }
    for (int32_t tag : {VOKTAG_FILESIZES, VOKTAG_FILEMTIMES, VOKTAG_FILEFLAGS})
        hdrAddEntry(h, tag, VOK_INT32_TYPE, ints.data(), files);
    hdrAddEntry(h, VOKTAG_FILEMODES, VOK_INT16_TYPE, modes.data(), files);
    addStrings(h, VOKTAG_FILEMD5S, md5s);
    addStrings(h, VOKTAG_FILEUSERNAME, users);
    addStrings(h, VOKTAG_FILEGROUPNAME, users);
    hdrAddEntry(h, VOKTAG_DIRINDEXES, VOK_INT32_TYPE, dirIndexes.data(), files);
    addStrings(h, VOKTAG_BASENAMES, base);
    addStrings(h, VOKTAG_DIRNAMES, dirs);
    return hdrReload(h, VOKTAG_HEADERIMMUTABLE);
}

bench::Scratch& scratch()
{
    static bench::Scratch s;
    return s;
}

// A complete package file (lead, size and MD5 signature, main header, a
// 64 KiB payload) of `files` files; made once.
const std::string& packageFile(int files)
{
    static std::map<int, std::string> made;
    auto it = made.find(files);
    if (it != made.end())
        return it->second;
    const std::string path = scratch().file("bench-" + std::to_string(files) + ".pkg");
    const std::string signedPart = path + ".signed";
    const std::string payload = scratch().file("payload");
    bench::makeFile(payload, 1);
    if (truncate(payload.c_str(), 64 << 10) != 0)
        bench::fail("cannot cut " + payload);

    Header* h = packageHeader(files);
    FD_t fd = Fopen(signedPart.c_str(), "w.ufdio");
    if (fd == nullptr || Ferror(fd) || hdrWrite(fd, h, HDR_MAGIC_YES) != 0)
        bench::fail("cannot write " + signedPart);
    std::string bytes(64 << 10, 'p');
    int in = open(payload.c_str(), O_RDONLY);
    if (in < 0 || read(in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        bench::fail("cannot read " + payload);
    close(in);
    if (Fwrite(bytes.data(), 1, bytes.size(), fd) != static_cast<ssize_t>(bytes.size()))
        bench::fail("cannot write " + signedPart);
    Fclose(fd);
    hdrFree(h);

    Header* sig = vokNewSignature();
    if (vokAddSignature(sig, signedPart.c_str(), VOKSIGTAG_SIZE, nullptr) != 0 ||
        vokAddSignature(sig, signedPart.c_str(), VOKSIGTAG_MD5, nullptr) != 0)
        bench::fail("cannot sign " + signedPart);
    sig = hdrReload(sig, VOKTAG_HEADERSIGNATURES);
    Lead lead{};
    lead.major = 4;
    lead.type = LEAD_TYPE_BINARY;
    lead.signatureType = LEAD_SIGTYPE_HEADER;
    snprintf(lead.name, sizeof lead.name, "bench-1.0-1");
    fd = Fopen(path.c_str(), "w.ufdio");
    if (fd == nullptr || Ferror(fd) || vokWriteLead(fd, &lead) != 0 || vokWriteSignature(fd, sig) != 0)
        bench::fail("cannot write " + path);
    FD_t from = Fopen(signedPart.c_str(), "r.ufdio");
    char buf[1 << 16];
    ssize_t n;
    while ((n = Fread(buf, 1, sizeof buf, from)) > 0)
        Fwrite(buf, 1, static_cast<size_t>(n), fd);
    Fclose(from);
    Fclose(fd);
    vokFreeSignature(sig);
    unlink(signedPart.c_str());
    return made.emplace(files, path).first->second;
}

void BM_ReadPackage(benchmark::State& state)
{
    const std::string& path = packageFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        FD_t fd = Fopen(path.c_str(), "r.ufdio");
        Header *sig = nullptr, *h = nullptr;
        if (vokReadPackage(fd, &sig, &h) != READ_OK || sig == nullptr || h == nullptr)
            bench::fail("cannot read " + path);
        benchmark::DoNotOptimize(h);
        hdrFree(h);
        hdrFree(sig);
        Fclose(fd);
    }
}

// The limit: the file's bytes read whole.
void BM_ReadFileBytes(benchmark::State& state)
{
    const std::string& path = packageFile(static_cast<int>(state.range(0)));
    std::string buf(1 << 16, '\0');
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        ssize_t n;
        size_t total = 0;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            total += static_cast<size_t>(n);
        close(fd);
        if (total == 0)
            bench::fail("cannot read " + path);
        benchmark::DoNotOptimize(total);
    }
}

// The blob of a header in the compressed form, loaded afresh every time.
const std::string& compressedBlob(int files)
{
    static std::map<int, std::string> blobs;
    auto it = blobs.find(files);
    if (it != blobs.end())
        return it->second;
    Header* h = packageHeader(files);
    void* blob = hdrUnload(h);
    std::string bytes(static_cast<const char*>(blob), hdrSizeOnDisk(h, HDR_MAGIC_NO));
    free(blob);
    hdrFree(h);
    return blobs.emplace(files, std::move(bytes)).first->second;
}

void expandOnce(const std::string& blob)
{
    Header* h = hdrCopyLoad(blob.data());
    vokExpandFileList(h);
    if (!hdrHasEntry(h, VOKTAG_OLDFILENAMES))
        bench::fail("no file list came out");
    hdrFree(h);
}

BENCHMARK(BM_ReadPackage)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileBytes)->Arg(50000)->Unit(benchmark::kMillisecond);

constexpr int kExpansionSizes[] = {12500, 25000, 50000, 100000};
constexpr int kWarmUps = 2;
constexpr int kTimedExpansions = 5;

// The median time of one expansion of `files` paths, measured in a child
// process that expands nothing else: in a process shared with other sizes
// the heap that earlier runs left (larger, or still to be grown with page
// faults) would decide the growth from size to size, not the expansion.
// Untimed expansions first let the allocator settle on this size's blocks.
double expansionInItsOwnProcess(int files)
{
    int fds[2];
    if (pipe(fds) != 0)
        bench::fail("no pipe");
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        bench::fail("no child process");
    if (pid == 0) {
        close(fds[0]);
        const std::string& blob = compressedBlob(files);
        for (int i = 0; i < kWarmUps; i++)
            expandOnce(blob);
        std::vector<double> seconds;
        for (int i = 0; i < kTimedExpansions; i++) {
            auto t0 = std::chrono::steady_clock::now();
            expandOnce(blob);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        double median = bench::summarize(seconds).median;
        _exit(write(fds[1], &median, sizeof median) == sizeof median ? 0 : 1);
    }
    close(fds[1]);
    double median = 0;
    bool got = read(fds[0], &median, sizeof median) == sizeof median;
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got)
        bench::fail("the expansion of " + std::to_string(files) + " paths failed");
    return median;
}

// Rounds of one process per size, the sizes alternating, then the growth
// between sizes as the runner reports a pair, and the time per path.
void compareExpansions()
{
    std::map<int, std::vector<double>> seconds;
    const int rounds = bench::pairsWanted();
    for (int round = 0; round < rounds; round++)
        for (int files : kExpansionSizes)
            seconds[files].push_back(expansionInItsOwnProcess(files));
    const std::string method = std::to_string(rounds) + " rounds of a process per size, " +
                               std::to_string(kWarmUps) + " untimed and " + std::to_string(kTimedExpansions) +
                               " timed expansions each";
    auto name = [](int files) { return "expansion of " + std::to_string(files) + " paths"; };
    bench::print(bench::comparisonOf("file-list expansion of 100,000 / 12,500 paths (linear: 8)", method,
                                     name(100000), seconds[100000], name(12500), seconds[12500]));
    bench::print(bench::comparisonOf("file-list expansion of 100,000 / 50,000 paths (linear: 2)", method,
                                     name(100000), seconds[100000], name(50000), seconds[50000]));
    printf("file-list expansion, median time per path:\n");
    for (int files : kExpansionSizes)
        printf("  %6d paths  %.1f ns\n", files, bench::summarize(seconds[files]).median / files * 1e9);
}

}  // namespace

int main(int argc, char** argv)
{
    int rc = bench::microMain(argc, argv,
                              {{"vokReadPackage of 50,000 files / reading the file's bytes", "BM_ReadPackage/50000",
                                "BM_ReadFileBytes/50000"}});
    if (rc == 0)
        compareExpansions();
    return rc;
}
