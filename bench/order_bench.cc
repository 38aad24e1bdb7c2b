// The dependency check and the ordering of a transaction of generated
// packages (a random graph, one long chain, many loops of two) at two sizes,
// each against coreutils tsort on the same pairs. The check runs against an
// empty Berkeley DB database in a scratch directory, so each package also
// costs its lookups of installed conflicters. The ratio of the large to the
// small size shows the growth: 4 for linear, about 4.7 for n log n.
//   order_bench [small] [large]        (defaults 2500 and 10000)
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench_util.h"
#include "depends.h"
#include "runner.h"
#include "transaction/transtest.h"
#include "vokdb.h"
#include "vokmacro.h"

namespace {

using transtest::Graph;
using transtest::SetPtr;

struct Kind {
    const char* name;
    Graph (*make)(int n);
};

Graph random(int n)
{
    return transtest::randomGraph(n, 2, 42);
}

Graph chain(int n)
{
    return transtest::chainGraph(n);
}

Graph twoCycles(int n)
{
    return transtest::twoCycleGraph(n);
}

void benchOne(const Kind& kind, int n, Database* db, const bench::Scratch& scratch)
{
    Graph g = kind.make(n);
    std::string pairs = scratch.file(std::string(kind.name) + "-" + std::to_string(n) + ".pairs");
    std::ofstream(pairs) << g.tsortInput();
    SetPtr ts(voktransNew(db, "/"));
    transtest::addInstalls(ts.get(), g.packages());

    // tsort reports a loop with status 1; it still orders everything.
    const bench::Side peer{"tsort", bench::command("tsort '" + pairs + "' 2>/dev/null; true")};
    bench::Options options;
    options.warm = {pairs};
    const std::string what = std::string(kind.name) + " of " + std::to_string(n) + " packages";

    int sorted = vokdepSortTransaction(ts.get());
    const bench::Side sort{"vokdepSortTransaction", [&] {
                               if (vokdepSortTransaction(ts.get()) != sorted)
                                   bench::fail("the ordering changed between runs");
                           }};
    bench::compare("ordering, " + what + (sorted ? " (a loop left)" : ""), sort, peer, options);

    const bench::Side check{"vokdepCheckTransaction", [&] {
                                DependencyProblem* problems = nullptr;
                                int count = 0;
                                if (vokdepCheckTransaction(ts.get(), &problems, &count) != 0 || count != 0)
                                    bench::fail("the check failed or found problems");
                            }};
    bench::compare("check, " + what, check, peer, options);
}

}  // namespace

int main(int argc, char** argv)
{
    const int small = argc > 1 ? atoi(argv[1]) : 2500;
    const int large = argc > 2 ? atoi(argv[2]) : 10000;
    bench::Scratch scratch;
    const std::string home = scratch.file("db");
    mkdir(home.c_str(), 0755);
    macroAdd(nullptr, "_dbpath", nullptr, home.c_str(), MACRO_LEVEL_GLOBAL);
    macroAdd(nullptr, "_dbapi", nullptr, "3", MACRO_LEVEL_GLOBAL);
    Database* db = nullptr;
    if (vokdbOpen(nullptr, &db, O_RDWR | O_CREAT, 0644) != 0)
        bench::fail("cannot create the database");

    const Kind kinds[] = {{"random graph", random}, {"chain", chain}, {"two-cycles", twoCycles}};
    for (const Kind& kind : kinds)
        for (int n : {small, large})
            benchOne(kind, n, db, scratch);
    vokdbClose(db);
    return 0;
}
