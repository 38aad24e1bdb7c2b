// Timing and scratch-file helpers shared by the whole-file benchmarks.
#ifndef VOK_BENCH_BENCH_UTIL_H
#define VOK_BENCH_BENCH_UTIL_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench {

// Best of `runs` wall-clock times of fn, in seconds.
inline double bestOf(int runs, const std::function<void()>& fn)
{
    double best = 1e300;
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best)
            best = s;
    }
    return best;
}

// Best times of several functions run in turns, so that the page cache and
// the machine's load treat them alike.
inline std::vector<double> bestInTurns(int runs, const std::vector<std::function<void()>>& fns)
{
    std::vector<double> best(fns.size(), 1e300);
    for (int r = 0; r < runs; r++) {
        for (size_t i = 0; i < fns.size(); i++) {
            double s = bestOf(1, fns[i]);
            if (s < best[i])
                best[i] = s;
        }
    }
    return best;
}

// A scratch directory removed at exit of the holder.
struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/vokbench.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

// Writes `mib` MiB of mixed text-like bytes (compressible, not trivially).
inline void makeFile(const std::string& path, size_t mib)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(1 << 20, '\0');
    unsigned x = 12345;
    for (size_t m = 0; m < mib; m++) {
        for (char& c : block) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(((x >> 16) % 7 == 0) ? (x >> 24) : ('a' + ((x >> 20) % 26)));
        }
        (void)!write(fd, block.data(), block.size());
    }
    close(fd);
}

inline void report(const char* what, double secs, double peerSecs, const char* peer, double mib)
{
    printf("%-34s %8.3f s %9.1f MiB/s   ratio to %s: %.2f\n", what, secs, mib / secs, peer, secs / peerSecs);
}

inline void reportPeer(const char* what, double secs, double mib)
{
    printf("%-34s %8.3f s %9.1f MiB/s\n", what, secs, mib / secs);
}

inline void runShell(const std::string& cmd)
{
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "bench: command failed: %s\n", cmd.c_str());
}

}  // namespace bench

#endif
