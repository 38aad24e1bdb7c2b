// The block allocator on a scratch file: one allocation and its free with a
// free list of N blocks too small to take (the first-fit scan reads each),
// and a walk over N used blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "falloc.h"
#include "micro.h"

namespace {

// A new allocator file in a scratch directory, removed with it.
class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/falloc_bench.XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        path_ = dir_ + "/packages.vok";
        fadInit();
        fd_ = fadOpen(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    }
    ~Scratch()
    {
        if (fd_ != nullptr)
            Fclose(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    FD_t fd() const { return fd_; }

private:
    std::string dir_;
    std::string path_;
    FD_t fd_ = nullptr;
};

void BM_AllocPastFreeBlocks(benchmark::State& state)
{
    Scratch s;
    FD_t fd = s.fd();
    // Small blocks alternate with used ones; all are freed only at the end,
    // or each allocation would take the block freed before it.
    std::vector<unsigned> small;
    for (int64_t i = 0; i < state.range(0); i++) {
        small.push_back(fadAlloc(fd, 40));
        fadAlloc(fd, 40);
    }
    for (unsigned off : small)
        fadFree(fd, off);
    const unsigned fit = fadAlloc(fd, 1000);
    fadFree(fd, fit);
    for (auto _ : state) {
        unsigned off = fadAlloc(fd, 1000);
        if (off != fit)
            state.SkipWithError("the free block was not found");
        fadFree(fd, off);
    }
}

void BM_Walk(benchmark::State& state)
{
    Scratch s;
    FD_t fd = s.fd();
    for (int64_t i = 0; i < state.range(0); i++)
        fadAlloc(fd, 500);
    for (auto _ : state) {
        int64_t n = 0;
        for (unsigned off = fadFirstOffset(fd); off != 0; off = fadNextOffset(fd, off))
            n++;
        if (n != state.range(0))
            state.SkipWithError("the walk missed blocks");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_AllocPastFreeBlocks)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_Walk)->Arg(1000);

int main(int argc, char** argv)
{
    return bench::microMain(argc, argv, {});
}
