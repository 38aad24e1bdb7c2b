// The one way benchmarks compare two sides: alternated whole runs after a
// warm-up of each, reported as median, minimum and maximum per side and the
// ratio of the medians.
#ifndef VOK_BENCH_RUNNER_H
#define VOK_BENCH_RUNNER_H

#include <functional>
#include <string>
#include <vector>

namespace bench {

// Fewer alternated pairs than this say nothing a median can trust.
constexpr int kMinPairs = 5;

// One side of a comparison: a name for the report and one whole run. A run
// that fails must say so and end the program (see fail), never return early
// and pass for fast.
struct Side {
    std::string name;
    std::function<void()> run;
};

struct Summary {
    double median = 0;
    double min = 0;
    double max = 0;
};

struct Comparison {
    std::string title;
    std::string method;  // how the times were taken, for the report
    std::string nameA, nameB;
    std::vector<double> secondsA, secondsB;  // in run order
    Summary a, b;
    double ratio = 0;  // a.median / b.median
};

struct Options {
    // Alternated pairs after the warm-up; below kMinPairs is raised to it.
    // 0 takes BENCH_PAIRS from the environment, else kMinPairs.
    int pairs = 0;
    // Bytes one run handles, for a throughput column; 0 prints none.
    double bytes = 0;
    // Files read whole before the warm-up, so both sides find them in the
    // page cache.
    std::vector<std::string> warm;
};

// The pairs (or repetitions) to take: asked, or for 0 BENCH_PAIRS from the
// environment, else kMinPairs; never fewer than kMinPairs.
int pairsWanted(int asked = 0);

// Median (mean of the middle two for an even count), minimum and maximum.
Summary summarize(std::vector<double> seconds);

// The comparison of times already taken, in run order.
Comparison comparisonOf(const std::string& title, const std::string& method, const std::string& nameA,
                        std::vector<double> secondsA, const std::string& nameB, std::vector<double> secondsB);

// Reads each file to its end and throws the bytes away; a file that cannot
// be read is fatal.
void warmPageCache(const std::vector<std::string>& files);

// Runs a once and b once to warm up, then a, b, a, b ... for the pairs, each
// run timed on the monotonic clock; prints the result (see print) and
// returns it.
Comparison compare(const std::string& title, const Side& a, const Side& b, const Options& options = {});

// The report of one comparison on standard output, in one unit (s, ms, us
// or ns) that suits it:
//   <title>: <method>
//     <name a>  median 412.000 ms  min 405.000 ms  max 430.000 ms  [621.4 MiB/s]
//     <name b>  median ...
//     ratio of medians <name a> / <name b>: 1.03
void print(const Comparison& result, double bytes = 0);

// A run of `sh -c command` with standard input and output on /dev/null;
// standard error stays the caller's. Exit status other than 0 is fatal.
std::function<void()> command(const std::string& shellCommand);

// Prints "bench: <message>" on standard error and exits with status 1.
[[noreturn]] void fail(const std::string& message);

}  // namespace bench

#endif
