// Reading a package of 50,000 files up to its payload against reading the
// same file's bytes, and the expansion of compressed file lists of 12,500
// to 100,000 paths: the ratio of 100,000 to 12,500 staying near 8 shows the
// cost is linear in the number of paths.
//   pkgread_bench [--benchmark_repetitions=n]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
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

void BM_ExpandFileList(benchmark::State& state)
{
    const std::string& blob = compressedBlob(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Header* h = hdrCopyLoad(blob.data());
        vokExpandFileList(h);
        if (!hdrHasEntry(h, VOKTAG_OLDFILENAMES))
            bench::fail("no file list came out");
        hdrFree(h);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ReadPackage)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileBytes)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandFileList)->Arg(12500)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return bench::microMain(argc, argv,
                            {{"vokReadPackage of 50,000 files / reading the file's bytes", "BM_ReadPackage/50000",
                              "BM_ReadFileBytes/50000"},
                             {"file-list expansion of 100,000 / 12,500 paths (linear: 8)",
                              "BM_ExpandFileList/100000", "BM_ExpandFileList/12500"},
                             {"file-list expansion of 100,000 / 50,000 paths (linear: 2)",
                              "BM_ExpandFileList/100000", "BM_ExpandFileList/50000"}});
}
