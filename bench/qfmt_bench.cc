// Query-format arrays over a header's file list: the time per element
// should stay the same from 10,000 to 100,000 elements.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qfmt.h"

namespace {

Header* fileListHeader(int files)
{
    std::vector<std::string> names;
    std::vector<const char*> p;
    names.reserve(static_cast<size_t>(files));
    for (int i = 0; i < files; i++) {
        char name[32];
        snprintf(name, sizeof name, "file-%07d.txt", i);
        names.emplace_back(name);
    }
    for (const std::string& n : names)
        p.push_back(n.c_str());
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, "bench", 1);
    hdrAddEntry(h, VOKTAG_BASENAMES, VOK_STRING_ARRAY_TYPE, p.data(), files);
    return h;
}

void BM_ArrayFormat(benchmark::State& state, const char* format)
{
    const int files = static_cast<int>(state.range(0));
    Header* h = fileListHeader(files);
    size_t bytes = 0;
    for (auto _ : state) {
        char* text = hdrSprintf(h, format, tagTable, builtinFormats, nullptr);
        if (text == nullptr) {
            state.SkipWithError("the format did not parse");
            break;
        }
        benchmark::DoNotOptimize(text);
        bytes = strlen(text);
        free(text);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * files);
    state.counters["out_bytes"] = static_cast<double>(bytes);
    hdrFree(h);
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(10000)->Arg(100000)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_ArrayFormat, basenames, "[%{BASENAMES}\n]")->Apply(sizes);
BENCHMARK_CAPTURE(BM_ArrayFormat, padded_with_name, "[%-30{BASENAMES} %{=NAME}\n]")->Apply(sizes);
BENCHMARK_CAPTURE(BM_ArrayFormat, shescape, "[%{BASENAMES:shescape} ]")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
