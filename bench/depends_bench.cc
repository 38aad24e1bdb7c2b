// The transaction set at two sizes each: adding packages of 50 files and 5
// provides (with the list's index built), queuing erasures in ascending and
// in shuffled order, and range-overlap checks. The ratio of the large to
// the small size shows the growth: n log n for 1,000 to 10,000 packages is
// about 13.3, linear growth 10. Past 1,000 packages the headers no longer
// fit the caches, which adds to the first ratio; 20,000 against 10,000
// shows the growth among sizes that are both out of cache.
//   depends_bench [--benchmark_repetitions=n]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/pkgdb.h"
#include "depends.h"
#include "micro.h"
#include "runner.h"

namespace {

// Package n: 20 files in /usr/bin/ and 10 in /usr/share/man/man1/, which
// every package shares, and 10 each in two directories of its own; it
// provides itself, a library, a common part, a configuration and one of
// 100 virtual names.
pkgdb::Package package(int n)
{
    const std::string name = "package" + std::to_string(n);
    pkgdb::Package p{name, "1." + std::to_string(n % 17), std::to_string(n % 5 + 1), "", {}, {}, {}, {}};
    for (int i = 0; i < 20; i++)
        p.files.push_back("/usr/bin/" + name + "-tool" + std::to_string(i));
    for (int i = 0; i < 10; i++)
        p.files.push_back("/usr/share/man/man1/" + name + "-tool" + std::to_string(i) + ".1.gz");
    for (int i = 0; i < 10; i++)
        p.files.push_back("/usr/lib/" + name + "/module" + std::to_string(i) + ".so");
    for (int i = 0; i < 10; i++)
        p.files.push_back("/usr/share/doc/" + name + "-" + p.version + "/file" + std::to_string(i));
    std::sort(p.files.begin(), p.files.end());
    p.provideDeps = {{name, SENSE_EQUAL, p.version + "-" + p.release},
                     {"lib" + name + ".so.1", 0, ""},
                     {name + "-common", SENSE_EQUAL, p.version},
                     {"config(" + name + ")", SENSE_EQUAL, p.version + "-" + p.release},
                     {"virtual" + std::to_string(n % 100), 0, ""}};
    p.requireDeps = {{"libc.so.6", 0, ""}, {"/bin/sh", 0, ""}};
    return p;
}

// The headers, loaded from their blobs as a package file's are; made once.
const std::vector<Header*>& headers(int count)
{
    static std::vector<Header*> made;
    while (static_cast<int>(made.size()) < count) {
        Header* h = pkgdb::makeHeader(package(static_cast<int>(made.size())));
        made.push_back(hdrReload(h, VOKTAG_HEADERIMMUTABLE));
    }
    return made;
}

void BM_AddPackages(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::vector<Header*>& hs = headers(count);
    for (auto _ : state) {
        TransactionSet* ts = voktransNew(nullptr, "/");
        for (int i = 0; i < count; i++)
            voktransAddInstall(ts, hs[static_cast<size_t>(i)], nullptr, nullptr, 0, nullptr);
        alIndexBuild(&ts->added);
        if (ts->added.count != count || ts->added.providesIndex.size() != 5 * static_cast<size_t>(count))
            bench::fail("packages went missing");
        voktransFree(ts);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

std::vector<uint32_t> instances(int count, bool shuffled)
{
    std::vector<uint32_t> v(static_cast<size_t>(count));
    for (int i = 0; i < count; i++)
        v[static_cast<size_t>(i)] = static_cast<uint32_t>(i + 1);
    if (shuffled)
        std::shuffle(v.begin(), v.end(), std::mt19937(7));
    return v;
}

void erasures(benchmark::State& state, bool shuffled)
{
    const int count = static_cast<int>(state.range(0));
    const std::vector<uint32_t> order = instances(count, shuffled);
    for (auto _ : state) {
        TransactionSet* ts = voktransNew(nullptr, "/");
        for (uint32_t instance : order)
            voktransAddErase(ts, instance);
        if (ts->removedCount != count)
            bench::fail("erasures went missing");
        voktransFree(ts);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void BM_EraseAscending(benchmark::State& state)
{
    erasures(state, false);
}

void BM_EraseShuffled(benchmark::State& state)
{
    erasures(state, true);
}

struct Range {
    std::string version;
    int32_t flags;
};

// Pairs of ranges with and without epochs and releases, of every sense.
std::vector<std::pair<Range, Range>> rangePairs()
{
    const char* versions[] = {"1.0", "1.0-1", "2:1.0", "1:2.3.4-5", "0.9.12", "1.0a", "10", "3.2.1-2.el"};
    const int32_t senses[] = {SENSE_LESS, SENSE_LESS | SENSE_EQUAL, SENSE_EQUAL, SENSE_GREATER | SENSE_EQUAL,
                              SENSE_GREATER};
    std::vector<std::pair<Range, Range>> pairs;
    for (const char* a : versions)
        for (const char* b : versions)
            for (int32_t fa : senses)
                pairs.push_back({{a, fa}, {b, senses[(fa + pairs.size()) % 5]}});
    return pairs;
}

void BM_RangeOverlap(benchmark::State& state)
{
    const int64_t count = state.range(0);
    const std::vector<std::pair<Range, Range>> pairs = rangePairs();
    for (auto _ : state) {
        int64_t overlaps = 0;
        for (int64_t i = 0; i < count; i++) {
            const auto& [a, b] = pairs[static_cast<size_t>(i) % pairs.size()];
            overlaps += vokDepRangesOverlap("name", a.version.c_str(), a.flags, "name", b.version.c_str(), b.flags);
        }
        benchmark::DoNotOptimize(overlaps);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

BENCHMARK(BM_AddPackages)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EraseAscending)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EraseShuffled)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeOverlap)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return bench::microMain(
        argc, argv,
        {{"adding 10,000 / 1,000 packages (n log n: 13.3)", "BM_AddPackages/10000", "BM_AddPackages/1000"},
         {"adding 20,000 / 10,000 packages (n log n: 2.15)", "BM_AddPackages/20000", "BM_AddPackages/10000"},
         {"10,000 / 1,000 ascending erasures (linear: 10)", "BM_EraseAscending/10000", "BM_EraseAscending/1000"},
         {"10,000 / 1,000 shuffled erasures (n log n: 13.3)", "BM_EraseShuffled/10000", "BM_EraseShuffled/1000"},
         {"1,000,000 / 100,000 range overlaps (linear: 10)", "BM_RangeOverlap/1000000", "BM_RangeOverlap/100000"}});
}
