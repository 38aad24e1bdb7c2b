// The micro-benchmark main: Google Benchmark with repetitions, its
// aggregates shown, and the pairs compared from the repetitions.
#include "micro.h"

#include <benchmark/benchmark.h>

#include <map>

#include "runner.h"

namespace bench {

namespace {

// Shows the aggregates only and keeps every repetition's time per iteration.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate)
                shown.push_back(run);
            else if (!run.error_occurred && run.iterations > 0)
                seconds[run.benchmark_name()].push_back(run.real_accumulated_time /
                                                        static_cast<double>(run.iterations));
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }

    std::map<std::string, std::vector<double>> seconds;
};

}  // namespace

int microMain(int argc, char** argv, const std::vector<MicroPair>& pairs)
{
    const int repetitions = pairsWanted();
    // Ours first, so that flags given on the command line win.
    std::string repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args = {argv[0], repeat.data(), interleave.data()};
    args.insert(args.end(), argv + 1, argv + argc);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    for (const MicroPair& pair : pairs) {
        auto a = collector.seconds.find(pair.a);
        auto b = collector.seconds.find(pair.b);
        if (a == collector.seconds.end() || b == collector.seconds.end())
            continue;  // filtered out, or failed (the table says so)
        Comparison c = comparisonOf(pair.title, std::to_string(a->second.size()) + " repetitions in random interleaving",
                                    pair.a, a->second, pair.b, b->second);
        print(c);
    }
    return 0;
}

}  // namespace bench
