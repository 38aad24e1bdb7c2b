// The file state machine's BUILD and ERASE goals against the tools that do
// the same job: BUILD of a tree of 10,000 small files and of a tree of two
// 1 GiB files against `find . | cpio -o -H newc` on the same tree, ERASE
// of 10,000 files against `rm -rf` of a copy of the same tree (made before
// every run, untimed).
//   fsmgoals_bench [small files] [big file MiB]   (defaults 10000, 1024)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "cpio.h"
#include "depends.h"
#include "fileinfo.h"
#include "fsm.h"
#include "fsmtree.h"
#include "runner.h"
#include "vokio.h"

namespace {

// A package being erased or repackaged that lists every entry of a tree,
// run again and again below a root.
class Goal {
public:
    Goal(const std::string& tree, int goal, const std::string& root) : goal_(goal)
    {
        Header* h = bench::headerOfTree(tree, &bytes);
        fi_.type = TR_REMOVED;
        fiLoad(h, &fi_);
        hdrFree(h);
        if (goal == FSM_GOAL_BUILD) {
            fi_.action = FA_COPYOUT;  // the files in header order
        } else {
            for (int i = 0; i < fi_.fileCount; i++)
                fi_.actions[i] = FA_ERASE;
        }
        ts_ = voktransNew(nullptr, root.c_str());
        ts_->tid = 1;
    }
    ~Goal()
    {
        voktransFree(ts_);
        fiFree(&fi_);
    }
    Goal(const Goal&) = delete;
    Goal& operator=(const Goal&) = delete;

    void run(FD_t archive)
    {
        char* failed = nullptr;
        int rc = fsmStart(fi_.fsm, goal_, ts_, &fi_, archive, nullptr, &failed);
        int finish = fsmFinish(fi_.fsm);
        if (rc != 0 || finish != 0)
            bench::fail(std::string(fsmStageName(goal_)) + " failed: " + cpioErrorText(rc ? rc : finish) + " " +
                        (failed ? failed : ""));
        free(failed);
    }
    double bytes = 0;

private:
    int goal_;
    FileInfo fi_{};
    TransactionSet* ts_ = nullptr;
};

void compareBuild(const std::string& title, const std::string& tree, const std::string& out)
{
    Goal build(tree, FSM_GOAL_BUILD, tree);
    bench::Options options;
    options.bytes = build.bytes;
    bench::compare(title,
                   {"fsm BUILD",
                    [&] {
                        FD_t fd = Fopen(out.c_str(), "w.ufdio");
                        if (fd == nullptr || Ferror(fd))
                            bench::fail("cannot open " + out);
                        build.run(fd);
                        if (Fclose(fd) != 0)
                            bench::fail("cannot write " + out);
                    }},
                   {"find . | cpio -o -H newc",
                    bench::command("cd '" + tree + "' && find . | cpio -o -H newc --quiet > '" + out + "'")},
                   options);
}

}  // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? atoi(argv[1]) : 10000;
    const size_t mib = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1024;
    bench::Scratch scratch;
    const std::string out = scratch.file("out.cpio");

    const std::string small = scratch.file("small");
    mkdir(small.c_str(), 0755);
    bench::makeSmallTree(small, files);
    compareBuild("BUILD of " + std::to_string(files) + " small files", small, out);

    const std::string victim = scratch.file("victim");
    Goal erase(small, FSM_GOAL_ERASE, victim);
    bench::Options options;
    options.before = bench::command("rm -rf '" + victim + "' && cp -a '" + small + "' '" + victim + "'");
    bench::compare("ERASE of " + std::to_string(files) + " files",
                   {"fsm ERASE",
                    [&] {
                        erase.run(nullptr);
                        // Only an emptied root goes.
                        if (rmdir(victim.c_str()) != 0)
                            bench::fail("ERASE left files in " + victim);
                    }},
                   {"rm -rf", bench::command("rm -rf '" + victim + "'")}, options);
    bench::command("rm -rf '" + small + "' '" + victim + "'")();

    const std::string big = scratch.file("big");
    mkdir(big.c_str(), 0755);
    bench::makeFile(big + "/one", mib);
    bench::makeFile(big + "/two", mib);
    compareBuild("BUILD of two files of " + std::to_string(mib) + " MiB", big, out);
    return 0;
}
