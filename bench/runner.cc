// Alternated timing of two sides and its report.
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Times two runnable sides against each other and prints which is faster. compare drives it: it
// warms the page cache, runs each side once with the time discarded, then collects the seconds of
// alternated runs, which go through comparisonOf and summarize to print. command wraps a shell
// command as such a run, and fail ends the process at the first error, so no report is built from
// a broken run.
extern char** environ;

namespace bench {

namespace {

double timeOnce(const Side& side)
{
    auto t0 = std::chrono::steady_clock::now();
    side.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// A negative request, or a BENCH_PAIRS that atoi turns into 0, also ends at the minimum: 3 becomes
// 5, while 12 stays 12.
int pairsWanted(int asked)
{
    if (asked == 0) {
        const char* env = getenv("BENCH_PAIRS");
        asked = env != nullptr ? atoi(env) : kMinPairs;
    }
    return std::max(asked, kMinPairs);
}

void fail(const std::string& message)
{
    // Buffered report lines go out first, so the message follows them when both streams share a
    // terminal or file.
    fflush(stdout);
    fprintf(stderr, "bench: %s\n", message.c_str());
    exit(1);
}

// Takes its own copy because it sorts: the vectors kept in a Comparison stay in run order. No
// times give all zeros.
Summary summarize(std::vector<double> seconds)
{
    Summary s;
    if (seconds.empty())
        return s;
    std::sort(seconds.begin(), seconds.end());
    size_t n = seconds.size();
    // Five times take index 2; four take the mean of indexes 1 and 2.
    s.median = n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    s.min = seconds.front();
    s.max = seconds.back();
    return s;
}

void warmPageCache(const std::vector<std::string>& files)
{
    std::vector<char> buf(1 << 20);
    for (const std::string& file : files) {
        int fd = open(file.c_str(), O_RDONLY);
        if (fd < 0)
            fail("cannot open " + file + ": " + strerror(errno));
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) {
        }
        // close may overwrite errno, so the error of the last read is saved first.
        int err = errno;
        close(fd);
        if (n < 0)
            fail("cannot read " + file + ": " + strerror(err));
    }
}

Comparison comparisonOf(const std::string& title, const std::string& method, const std::string& nameA,
                        std::vector<double> secondsA, const std::string& nameB, std::vector<double> secondsB)
{
    Comparison c;
    c.title = title;
    c.method = method;
    c.nameA = nameA;
    c.nameB = nameB;
    c.secondsA = std::move(secondsA);
    c.secondsB = std::move(secondsB);
    c.a = summarize(c.secondsA);
    c.b = summarize(c.secondsB);
    c.ratio = c.a.median / c.b.median;
    return c;
}

Comparison compare(const std::string& title, const Side& a, const Side& b, const Options& options)
{
    warmPageCache(options.warm);
    timeOnce(a);
    timeOnce(b);
    const int pairs = pairsWanted(options.pairs);
    std::vector<double> secondsA, secondsB;
    // Alternating spreads a slow drift in machine load over both sides instead of charging it to
    // one.
    for (int i = 0; i < pairs; i++) {
        secondsA.push_back(timeOnce(a));
        secondsB.push_back(timeOnce(b));
    }
    Comparison result = comparisonOf(title, std::to_string(pairs) + " alternated pairs after one warm-up each",
                                     a.name, std::move(secondsA), b.name, std::move(secondsB));
    print(result, options.bytes);
    return result;
}

void print(const Comparison& result, double bytes)
{
    // One unit for the whole report, the one that suits its longest time.
    const double longest = std::max(result.a.max, result.b.max);
    const char* unit = "s";
    double scale = 1;
    // Each limit is 10,000 of the smaller unit, so the longest time stays below five digits before
    // the point and fits the column: 0.43 s prints as 430.000 ms, 12 s as 12.000 s.
    if (longest < 1e-5) {
        unit = "ns";
        scale = 1e9;
    } else if (longest < 1e-2) {
        unit = "us";
        scale = 1e6;
    } else if (longest < 10) {
        unit = "ms";
        scale = 1e3;
    }
    const int width = static_cast<int>(std::max(result.nameA.size(), result.nameB.size()));
    printf("%s: %s\n", result.title.c_str(), result.method.c_str());
    auto row = [&](const std::string& name, const Summary& s) {
        printf("  %-*s  median %9.3f %s  min %9.3f %s  max %9.3f %s", width, name.c_str(), s.median * scale, unit,
               s.min * scale, unit, s.max * scale, unit);
        // Throughput follows the median: 256 MiB at a median of 0.5 s prints 512.0 MiB/s.
        if (bytes > 0)
            printf("  %9.1f MiB/s", bytes / (1 << 20) / s.median);
        printf("\n");
    };
    row(result.nameA, result.a);
    row(result.nameB, result.b);
    printf("  ratio of medians %s / %s: %.2f\n", result.nameA.c_str(), result.nameB.c_str(), result.ratio);
    fflush(stdout);
}

std::function<void()> command(const std::string& shellCommand)
{
    // The string is captured by value because the returned function outlives the argument, often a
    // temporary.
    return [shellCommand] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"sh", "-c", shellCommand.c_str(), nullptr};
        pid_t pid;
        int err = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number rather than setting errno.
        if (err != 0)
            fail("cannot start /bin/sh: " + std::string(strerror(err)));
        int status = 0;
        // A signal can interrupt the wait, so EINTR tries again; leaving early would time an
        // unfinished command.
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                fail("waitpid: " + std::string(strerror(errno)));
        // A shell killed by a signal has no exit status and counts as failed too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("command failed: " + shellCommand);
    };
}

}  // namespace bench
