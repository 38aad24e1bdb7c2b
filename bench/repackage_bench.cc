// Repackaging against the tools that do the same work: the package state
// machine's INIT, PRE and PROCESS of a repackaging (lead, signature,
// header, the payload compressed at level 9, and the digest of what was
// written) of a tree of 10,000 small files and of a tree of two big files,
// against `find . | cpio -o -H newc | gzip -9` and md5sum of the result.
//   repackage_bench [small files] [big file MiB]   (defaults 10000, 256)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "depends.h"
#include "fileinfo.h"
#include "fsmtree.h"
#include "psm.h"
#include "psm_internal.h"
#include "runner.h"
#include "vokmacro.h"

namespace {

// Writes the package of a tree into out, again and again.
class Repackage {
public:
    Repackage(const std::string& tree, const std::string& out) : out_(out)
    {
        Header* h = bench::headerOfTree(tree, &bytes);
        header_ = hdrReload(h, VOKTAG_HEADERIMMUTABLE);
        fi_.type = TR_REMOVED;
        fiLoad(header_, &fi_);
        ts_ = voktransNew(nullptr, tree.c_str());
        ts_->tid = 1;
    }
    ~Repackage()
    {
        voktransFree(ts_);
        fiFree(&fi_);
        hdrFree(header_);
    }
    Repackage(const Repackage&) = delete;
    Repackage& operator=(const Repackage&) = delete;

    void run()
    {
        unlink(out_.c_str());
        PackageStateMachine psm{};
        psm.ts = ts_;
        psm.fi = &fi_;
        psm.goal = PSM_GOAL_REPACKAGE;
        fi_.h = hdrLink(header_);
        int rc = psmRepackageInit(&psm);
        if (rc == 0)
            rc = psmRepackagePre(&psm);
        if (rc == 0)
            rc = psmRepackageProcess(&psm);
        psm.result = rc;
        psmRunStage(&psm, PSM_FINI);
        if (rc != 0)
            bench::fail("repackaging failed: " + std::to_string(rc));
    }
    double bytes = 0;

private:
    std::string out_;
    Header* header_ = nullptr;
    FileInfo fi_{};
    TransactionSet* ts_ = nullptr;
};

void compareRepackage(const std::string& title, const std::string& tree, const std::string& dir)
{
    macroAdd(nullptr, "_repackage_dir", nullptr, dir.c_str(), MACRO_LEVEL_GLOBAL);
    macroAdd(nullptr, "_repackage_name_fmt", nullptr, "bench.vok", MACRO_LEVEL_GLOBAL);
    Repackage repackage(tree, dir + "/bench.vok");
    bench::Options options;
    options.bytes = repackage.bytes;
    const std::string peerOut = dir + "/peer.cpio.gz";
    bench::compare(title, {"repackage", [&] { repackage.run(); }},
                   {"find | cpio -o | gzip -9; md5sum",
                    bench::command("cd '" + tree + "' && find . | cpio -o -H newc --quiet | gzip -9 > '" + peerOut +
                                   "' && md5sum '" + peerOut + "'")},
                   options);
}

}  // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? atoi(argv[1]) : 10000;
    const size_t mib = argc > 2 ? strtoul(argv[2], nullptr, 10) : 256;
    bench::Scratch scratch;
    const std::string out = scratch.file("out");
    mkdir(out.c_str(), 0755);

    const std::string small = scratch.file("small");
    mkdir(small.c_str(), 0755);
    bench::makeSmallTree(small, files);
    compareRepackage("repackaging of " + std::to_string(files) + " small files", small, out);
    bench::command("rm -rf '" + small + "'")();

    const std::string big = scratch.file("big");
    mkdir(big.c_str(), 0755);
    bench::makeFile(big + "/one", mib);
    bench::makeFile(big + "/two", mib);
    compareRepackage("repackaging of two files of " + std::to_string(mib) + " MiB", big, out);
    return 0;
}
