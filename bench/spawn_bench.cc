// Starting programs: the spawn helper (status pipe, descriptor moves,
// close_range) against posix_spawn of the same program, and a whole
// scriptlet (temporary file, environment, child, wait, removal) against
// writing the script to a file and running sh on it with posix_spawn.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "depends.h"
#include "fileinfo.h"
#include "header.h"
#include "micro.h"
#include "psm.h"
#include "vokspawn.h"
#include "vokmacro.h"

// Measures two ways of starting /bin/true and two ways of running a one-line script. posixRun is
// the baseline in both pairs, and the two script benchmarks share the directory that scratch
// creates. main hands the pairs to microMain and removes that directory once the benchmarks are
// done.
extern char** environ;

namespace {

void BM_SpawnHelper(benchmark::State& state)
{
    SpawnCommand command;
    command.path = "/bin/true";
    command.argv = {"true"};
    command.env = spawnEnvironment({});
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    command.fds = {{0, null}};
    // The command and its descriptor are set up once, outside the timed loop; the descriptor must
    // stay open until the last iteration.
    for (auto _ : state) {
        SpawnChild child;
        if (!spawnStart(command, &child) || !spawnWait(&child) || child.status != 0)
            state.SkipWithError("spawn failed");
    }
    close(null);
}

// Returns the raw wait status, not the exit code, or -1 if the program did not start. Callers may
// only compare it with 0, which means a normal exit with status 0.
int posixRun(const char* path, char* const* argv)
{
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void BM_PosixSpawn(benchmark::State& state)
{
    // A writable array, since argv takes char* and not const char*.
    char name[] = "true";
    char* argv[] = {name, nullptr};
    for (auto _ : state)
        if (posixRun("/bin/true", argv) != 0)
            state.SkipWithError("posix_spawn failed");
}

std::string scratch()
{
    // The static initializer runs once, so later calls get the same directory. mkdtemp writes the
    // final name into tmpl, which must therefore be an array.
    static std::string dir = [] {
        char tmpl[] = "/tmp/vok-spawn-bench.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

void BM_Scriptlet(benchmark::State& state)
{
    macroAdd(nullptr, "_tmppath", nullptr, scratch().c_str(), MACRO_LEVEL_GLOBAL);
    TransactionSet* ts = voktransNew(nullptr, "/");
    FileInfo fi{};
    PackageStateMachine psm{};
    psm.ts = ts;
    psm.fi = &fi;
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, "pkg", 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, "1.0", 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, "1", 1);
    // The transaction set and header are built once and reused, so only psmRunScript is timed.
    for (auto _ : state)
        if (psmRunScript(&psm, h, "%post", 0, nullptr, "exit 0\n", 1, -1) != 0)
            state.SkipWithError("scriptlet failed");
    hdrFree(h);
    voktransFree(ts);
}

void BM_ShOnAFile(benchmark::State& state)
{
    std::string path = scratch() + "/script";
    char sh[] = "/bin/sh", one[] = "1";
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "w");
        fputs("exit 0\n", f);
        // Closing flushes the script to the file before sh opens it.
        fclose(f);
        char* argv[] = {sh, path.data(), one, nullptr};
        if (posixRun("/bin/sh", argv) != 0)
            state.SkipWithError("sh failed");
        unlink(path.c_str());
    }
}

// main names these benchmarks again as strings, so a rename must change both places.
BENCHMARK(BM_SpawnHelper);
BENCHMARK(BM_PosixSpawn);
BENCHMARK(BM_Scriptlet);
BENCHMARK(BM_ShOnAFile);

}  // namespace

int main(int argc, char** argv)
{
    int rc = bench::microMain(argc, argv,
                              {{"/bin/true started and waited for", "BM_SpawnHelper", "BM_PosixSpawn"},
                               {"a one-line scriptlet", "BM_Scriptlet", "BM_ShOnAFile"}});
    std::string dir = scratch();
    // rmdir takes only an empty directory, hence the unlink in each iteration of BM_ShOnAFile.
    rmdir(dir.c_str());
    return rc;
}
