// Google Benchmark micro-benchmarks reported the runner's way: repeated runs
// in random interleaving, medians, and the ratio of medians for named pairs.
#ifndef VOK_BENCH_MICRO_H
#define VOK_BENCH_MICRO_H

#include <string>
#include <utility>
#include <vector>

namespace bench {

// Two registered benchmarks to set side by side (their full names, as the
// table shows them, e.g. "BM_DigestContext/md5/64").
struct MicroPair {
    std::string title;
    std::string a, b;
};

// A main for a micro-benchmark program: runs what is registered with at
// least kMinPairs repetitions (BENCH_PAIRS or --benchmark_repetitions for
// more) in random interleaving, shows the aggregates (median among them),
// then prints each pair as print() does from the repetitions' times per
// iteration. Other --benchmark_* flags work as usual. Returns the exit status.
int microMain(int argc, char** argv, const std::vector<MicroPair>& pairs);

}  // namespace bench

#endif
