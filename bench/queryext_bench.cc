// The query-format extensions: base64 and armor of a 4 MiB signature blob
// against base64 -w 72 and gpg --enarmor, then in-process pairs: full file
// paths against base names, mode strings against octal, and the disk usage
// of 100,000 files against one stat() per directory.
//   queryext_bench [--benchmark_repetitions=n]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench_util.h"
#include "fslist.h"
#include "micro.h"
#include "queryext.h"
#include "runner.h"
#include "vokio.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kPerDir = 50;

void addStrings(Header* h, int32_t tag, const std::vector<std::string>& strings)
{
    std::vector<const char*> ptrs;
    for (const std::string& s : strings)
        ptrs.push_back(s.c_str());
    hdrAddEntry(h, tag, VOK_STRING_ARRAY_TYPE, ptrs.data(), static_cast<int32_t>(ptrs.size()));
}

// kFiles files in directories of kPerDir, all below /usr (which exists).
Header* fileHeader()
{
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, "bench", 1);
    std::vector<std::string> dirs, bases;
    std::vector<int32_t> indexes, sizes;
    std::vector<int16_t> modes;
    for (int d = 0; d < kFiles / kPerDir; d++)
        dirs.push_back("/usr/share/bench-directory-" + std::to_string(d) + "/");
    char buf[64];
    for (int i = 0; i < kFiles; i++) {
        snprintf(buf, sizeof buf, "a-rather-long-file-name-%06d.txt", i);
        bases.push_back(buf);
        indexes.push_back(i / kPerDir);
        sizes.push_back(i);
        modes.push_back(static_cast<int16_t>(i % 3 ? 0100644 : 040755));
    }
    addStrings(h, VOKTAG_DIRNAMES, dirs);
    addStrings(h, VOKTAG_BASENAMES, bases);
    hdrAddEntry(h, VOKTAG_DIRINDEXES, VOK_INT32_TYPE, indexes.data(), kFiles);
    hdrAddEntry(h, VOKTAG_FILESIZES, VOK_INT32_TYPE, sizes.data(), kFiles);
    hdrAddEntry(h, VOKTAG_FILEMODES, VOK_INT16_TYPE, modes.data(), kFiles);
    return h;
}

Header* theFiles()
{
    static Header* h = fileHeader();
    return h;
}

void BM_Format(benchmark::State& state, const char* format)
{
    for (auto _ : state) {
        char* text = hdrSprintf(theFiles(), format, tagTable, headerExtensions, nullptr);
        if (text == nullptr) {
            state.SkipWithError("the format did not expand");
            break;
        }
        benchmark::DoNotOptimize(text);
        free(text);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}
BENCHMARK_CAPTURE(BM_Format, filenames, "[%{FILENAMES}\n]")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Format, basenames, "[%{BASENAMES}\n]")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Format, perms, "[%{FILEMODES:perms}\n]")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Format, octal, "[%{FILEMODES:octal}\n]")->Unit(benchmark::kMillisecond);

struct Paths {
    std::vector<std::string> texts;
    std::vector<const char*> ptrs;
    std::vector<int32_t> sizes;
    std::vector<std::string> dirs;
};

const Paths& thePaths()
{
    static Paths p = [] {
        Paths p;
        for (int i = 0; i < kFiles; i++) {
            std::string dir = "/usr/share/bench-directory-" + std::to_string(i / kPerDir);
            if (i % kPerDir == 0)
                p.dirs.push_back(dir);
            p.texts.push_back(dir + "/file-" + std::to_string(i));
            p.sizes.push_back(i);
        }
        for (const std::string& t : p.texts)
            p.ptrs.push_back(t.c_str());
        return p;
    }();
    return p;
}

void BM_Usage(benchmark::State& state)
{
    const Paths& p = thePaths();
    vokFilesystemListBuild();
    for (auto _ : state) {
        uint64_t* usage = nullptr;
        if (vokFilesystemUsage(const_cast<const char**>(p.ptrs.data()), p.sizes.data(), kFiles, &usage, 0) != 0) {
            state.SkipWithError("usage failed");
            break;
        }
        benchmark::DoNotOptimize(usage);
        free(usage);
    }
}
BENCHMARK(BM_Usage)->Unit(benchmark::kMillisecond);

// The floor: what the usage walk cannot avoid, a failed stat() of each
// missing directory and one of its parent.
void BM_StatPerDirectory(benchmark::State& state)
{
    const Paths& p = thePaths();
    for (auto _ : state) {
        dev_t sum = 0;
        for (const std::string& d : p.dirs) {
            struct stat st;
            if (stat(d.c_str(), &st) != 0 && stat("/usr/share", &st) == 0)
                sum += st.st_dev;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_StatPerDirectory)->Unit(benchmark::kMillisecond);

void blobComparisons()
{
    bench::Scratch scratch;
    const std::string file = scratch.file("blob");
    bench::makeFile(file, 4);
    char* bytes = nullptr;
    ssize_t length = 0;
    if (vokReadWholeFile(file.c_str(), &bytes, &length) != 0)
        bench::fail("cannot read " + file);
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_SIGGPG, VOK_BIN_TYPE, bytes, static_cast<int32_t>(length));
    free(bytes);
    auto format = [h](const char* text) {
        return [h, text] {
            char* out = hdrSprintf(h, text, tagTable, headerExtensions, nullptr);
            if (out == nullptr || strlen(out) < 4 << 20)
                bench::fail(std::string("no text from ") + text);
            free(out);
        };
    };
    bench::Options options;
    options.bytes = static_cast<double>(length);
    options.warm = {file};
    bench::compare("base64 of a 4 MiB blob", {"%{SIGGPG:base64}", format("%{SIGGPG:base64}")},
                   {"base64 -w 72", bench::command("base64 -w 72 '" + file + "'")}, options);
    bench::compare("armor of a 4 MiB blob", {"%{SIGGPG:armor}", format("%{SIGGPG:armor}")},
                   {"gpg --enarmor", bench::command("gpg --batch --quiet --homedir '" + scratch.dir +
                                                    "' --enarmor < '" + file + "'")},
                   options);
    hdrFree(h);
}

}  // namespace

int main(int argc, char** argv)
{
    blobComparisons();
    return bench::microMain(argc, argv,
                            {{"full paths against base names, 100,000 files", "BM_Format/filenames",
                              "BM_Format/basenames"},
                             {"mode strings against octal, 100,000 modes", "BM_Format/perms", "BM_Format/octal"},
                             {"usage of 100,000 files against a stat per directory", "BM_Usage",
                              "BM_StatPerDirectory"}});
}
