// The file state machine's BUILD and ERASE goals against the tools that do
// the same job: BUILD of a tree of 10,000 small files and of a tree of two
// 1 GiB files against `find . | cpio -o -H newc` on the same tree, ERASE
// of 10,000 files against `rm -rf` of a copy of the same tree.
//   fsmgoals_bench [small files] [big file MiB]   (defaults 10000, 1024)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_util.h"
#include "fileinfo.h"
#include "fsm.h"
#include "runner.h"
#include "transaction/fsmtest.h"
#include "vokio.h"

namespace {

// 100 directories of small files of 100 to 4,000 bytes, like a package's.
void makeSmallTree(const std::string& dir, int files)
{
    bench::command("mkdir -p '" + dir + "'")();
    std::string data(4000, 'x');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + (i * 7919) % 26);
    for (int d = 0; d < 100; d++)
        bench::command("mkdir -p '" + dir + "/d" + std::to_string(d) + "'")();
    for (int i = 0; i < files; i++) {
        std::string path = dir + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
        FILE* f = fopen(path.c_str(), "w");
        size_t size = 100 + (static_cast<size_t>(i) * 379) % 3900;
        if (f == nullptr || fwrite(data.data(), 1, size, f) != size || fclose(f) != 0)
            bench::fail("cannot write " + path);
    }
}

// A package being erased or repackaged that lists every entry of tree.
struct TreePackage {
    explicit TreePackage(const std::string& tree, int action)
        : pkg(fsmtest::filesOfTree(tree), 0, TR_REMOVED)
    {
        if (action == FA_COPYOUT)
            pkg.fi.action = FA_COPYOUT;  // the files in header order
        else
            pkg.setActions(action);
    }
    fsmtest::Package pkg;
};

bench::Side buildSide(TreePackage& tree, const std::string& root, const std::string& out)
{
    return {"BUILD through the file state machine", [&tree, root, out] {
                FD_t fd = Fopen(out.c_str(), "w.ufdio");
                if (fd == nullptr || Ferror(fd))
                    bench::fail("cannot open " + out);
                fsmtest::Installed run = fsmtest::runGoal(tree.pkg, FSM_GOAL_BUILD, root, fd);
                if (Fclose(fd) != 0 || run.result() != 0)
                    bench::fail(std::string("BUILD failed: ") + cpioErrorText(run.result()));
            }};
}

bench::Side cpioSide(const std::string& root, const std::string& out)
{
    return {"find . | cpio -o -H newc",
            bench::command("cd '" + root + "' && find . | cpio -o -H newc --quiet > '" + out + "'")};
}

void compareBuild(const std::string& title, const std::string& root, const std::string& out, double bytes)
{
    TreePackage tree(root, FA_COPYOUT);
    bench::Options options;
    options.bytes = bytes;
    bench::compare(title, buildSide(tree, root, out), cpioSide(root, out), options);
}

}  // namespace

int main(int argc, char** argv)
{
    const int smallFiles = argc > 1 ? atoi(argv[1]) : 10000;
    const size_t bigMib = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1024;
    bench::Scratch scratch;
    const std::string out = scratch.file("out.cpio");

    const std::string small = scratch.file("small");
    makeSmallTree(small, smallFiles);
    compareBuild("BUILD of " + std::to_string(smallFiles) + " small files", small, out, 0);

    const std::string big = scratch.file("big");
    bench::command("mkdir -p '" + big + "'")();
    bench::makeFile(big + "/one", bigMib);
    bench::command("cp '" + big + "/one' '" + big + "/two'")();
    compareBuild("BUILD of two files of " + std::to_string(bigMib) + " MiB", big, out,
                 2.0 * static_cast<double>(bigMib << 20));
    bench::command("rm -rf '" + big + "' '" + out + "'")();

    // Every run erases a copy of its own, made before the timing starts.
    const int runs = 2 * bench::pairsWanted() + 2;
    std::vector<std::string> copies;
    for (int i = 0; i < runs; i++) {
        copies.push_back(scratch.file("copy" + std::to_string(i)));
        bench::command("cp -a '" + small + "' '" + copies.back() + "'")();
    }
    TreePackage erased(small, FA_ERASE);
    size_t next = 0;
    auto take = [&copies, &next] {
        if (next >= copies.size())
            bench::fail("more runs than copies");
        return copies[next++];
    };
    const bench::Side ours{"ERASE through the file state machine", [&] {
                               std::string root = take();
                               fsmtest::Installed run = fsmtest::runGoal(erased.pkg, FSM_GOAL_ERASE, root, nullptr);
                               if (run.result() != 0)
                                   bench::fail(std::string("ERASE failed: ") + cpioErrorText(run.result()));
                               // Only an emptied root goes.
                               if (rmdir(root.c_str()) != 0)
                                   bench::fail("ERASE left files in " + root);
                           }};
    const bench::Side peer{"rm -rf", [&] { bench::command("rm -rf '" + take() + "'")(); }};
    bench::compare("ERASE of " + std::to_string(smallFiles) + " files", ours, peer);
    return 0;
}
