// Reading an rc file of the size distributions ship (1,000 lines of compat,
// canon, translate and option lines) against only splitting the same file
// into lines and keywords with stdio; and rebuilding the compatibility
// scores of a 200-machine table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "micro.h"
#include "rcfile.h"
#include "rcfile_internal.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

constexpr int kMachines = 200;

std::string machineName(int i)
{
    return "m" + std::to_string(i);
}

// Each machine takes the next two down: a table as deep as it is wide.
std::string rcText()
{
    std::string text = "# made-up machines\n";
    for (int i = 0; i < kMachines; i++) {
        std::string m = machineName(i);
        text += "arch_compat: " + m + ": " + machineName(i + 1) + " " + machineName(i + 2) + "\n";
        text += "arch_canon: " + m + ": " + m + " " + std::to_string(i + 1) + "\n";
        text += "buildarch_translate: " + m + ": " + machineName(i / 2) + "\n";
        text += "optflags: " + m + " -O2 -march=" + m + "\n";
        text += "provides: cap-" + m + "\n";
    }
    return text;
}

const std::string& rcFile()
{
    static bench::Scratch scratch;
    static const std::string path = [] {
        std::string p = scratch.file("rc");
        FILE* f = fopen(p.c_str(), "w");
        if (f == nullptr)
            bench::fail("cannot write " + p);
        std::string text = rcText();
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return p;
    }();
    return path;
}

void BM_RcFileRead(benchmark::State& state)
{
    const std::string& path = rcFile();
    for (auto _ : state) {
        vokConfigurationFree();
        FD_t fd = Fopen(path.c_str(), "rb.fpio");
        if (rcFileRead(fd, path.c_str()) != 0)
            bench::fail("rc file failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMachines * 5);
}

// The floor: every line read and cut at its keyword, nothing stored.
void BM_StdioLinesAndKeywords(benchmark::State& state)
{
    const std::string& path = rcFile();
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "r");
        char line[1024];
        size_t keywords = 0;
        while (fgets(line, sizeof line, f)) {
            if (line[0] == '#')
                continue;
            keywords += strcspn(line, ": \t");
        }
        fclose(f);
        benchmark::DoNotOptimize(keywords);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMachines * 5);
}

void BM_CompatRebuild200(benchmark::State& state)
{
    vokConfigurationFree();
    MachineTable& t = machineTable(MACHTABLE_ARCH);
    for (int i = 0; i < kMachines; i++) {
        std::string line = machineName(i) + ": " + machineName(i + 1) + " " + machineName(i + 2);
        compatCacheAddLine(line.c_str(), "bench", i + 1, &t.cache);
    }
    for (auto _ : state) {
        equivTableRebuild(&t.cache, &t.equiv, "m0");
        benchmark::DoNotOptimize(t.equiv.list.size());
    }
    if (t.equiv.list.size() != kMachines + 2)
        bench::fail("wrong compatibility table");
}

}  // namespace

BENCHMARK(BM_RcFileRead);
BENCHMARK(BM_StdioLinesAndKeywords);
BENCHMARK(BM_CompatRebuild200);

int main(int argc, char** argv)
{
    logSetMask(1);
    return bench::microMain(argc, argv,
                            {{"rc file of 1,000 lines: rcFileRead vs stdio lines and keywords", "BM_RcFileRead",
                              "BM_StdioLinesAndKeywords"}});
}
