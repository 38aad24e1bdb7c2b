// Installing a payload through the file state machine against cpio -idm on
// the same archive (made by GNU cpio from a tree): 10,000 small files, and
// two 1 GiB files in one payload; each plain and gzip-compressed (zcat |
// cpio -idm). Every run extracts into an empty directory; removing the last
// tree is not timed. The big files are also installed without the MD5
// check, to show what the copy alone costs.
//   install_bench [small files] [big MiB]   (defaults 10000 and 1024)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cpio.h"
#include "depends.h"
#include "fileinfo.h"
#include "fsm.h"
#include "fsmtree.h"
#include "hdrutil.h"
#include "header.h"
#include "runner.h"
#include "vokio.h"

namespace {

// One package to install from one archive, again and again into dest.
class Installer {
public:
    Installer(const std::string& tree, const std::string& dest) : dest_(dest)
    {
        Header* h = bench::headerOfTree(tree, &bytes);
        fi_.type = TR_ADDED;
        fiLoad(h, &fi_);
        hdrFree(h);
        int count = 0;
        vokBuildFileList(fi_.h, &fi_.paths, &count);
        ts_ = voktransNew(nullptr, dest.c_str());
        ts_->tid = 1;
    }
    ~Installer()
    {
        voktransFree(ts_);
        fiFree(&fi_);
    }
    void run(const std::string& archive, const char* mode, uint32_t flags)
    {
        ts_->flags = flags;
        FD_t fd = Fopen(archive.c_str(), mode);
        if (fd == nullptr || Ferror(fd))
            bench::fail("cannot open " + archive);
        char* failed = nullptr;
        int rc = fsmStart(fi_.fsm, FSM_GOAL_INSTALL, ts_, &fi_, fd, nullptr, &failed);
        int finish = fsmFinish(fi_.fsm);
        Fclose(fd);
        if (rc != 0 || finish != 0)
            bench::fail(std::string("install failed: ") + cpioErrorText(rc ? rc : finish) + " " +
                        (failed ? failed : ""));
        free(failed);
    }
    double bytes = 0;

private:
    std::string dest_;
    FileInfo fi_{};
    TransactionSet* ts_ = nullptr;
};

void compareTree(const std::string& title, const std::string& tree, const bench::Scratch& scratch, bool withoutMd5)
{
    const std::string dest = scratch.file("dest");
    const std::string archive = scratch.file("archive.cpio");
    const std::string packed = archive + ".gz";
    bench::command("cd '" + tree + "' && find . -mindepth 1 | cpio -o -H newc --quiet > '" + archive + "'")();
    bench::command("gzip -1 -c '" + archive + "' > '" + packed + "'")();
    Installer installer(tree, dest);

    bench::Options options;
    options.bytes = installer.bytes;
    options.before = bench::command("rm -rf '" + dest + "' && mkdir '" + dest + "'");
    options.warm = {archive};
    bench::compare(title + ", plain payload",
                   {"fsm INSTALL", [&] { installer.run(archive, "r.ufdio", 0); }},
                   {"cpio -idm", bench::command("cd '" + dest + "' && cpio -idm --quiet < '" + archive + "'")},
                   options);
    if (withoutMd5)
        bench::compare(title + ", plain payload, no MD5 check",
                       {"fsm INSTALL", [&] { installer.run(archive, "r.ufdio", FSM_TRANS_NO_MD5); }},
                       {"cpio -idm", bench::command("cd '" + dest + "' && cpio -idm --quiet < '" + archive + "'")},
                       options);
    options.warm = {packed};
    bench::compare(title + ", gzip payload",
                   {"fsm INSTALL", [&] { installer.run(packed, "r.gzdio", 0); }},
                   {"zcat | cpio -idm",
                    bench::command("cd '" + dest + "' && zcat '" + packed + "' | cpio -idm --quiet")},
                   options);
    bench::command("rm -rf '" + dest + "' '" + archive + "' '" + packed + "'")();
}

}  // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? atoi(argv[1]) : 10000;
    const size_t mib = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1024;
    bench::Scratch scratch;

    const std::string small = scratch.file("small");
    mkdir(small.c_str(), 0755);
    bench::makeSmallTree(small, files);
    compareTree(std::to_string(files) + " small files", small, scratch, false);
    bench::command("rm -rf '" + small + "'")();

    const std::string big = scratch.file("big");
    mkdir(big.c_str(), 0755);
    bench::makeFile(big + "/one", mib);
    bench::makeFile(big + "/two", mib);
    compareTree("two files of " + std::to_string(mib) + " MiB", big, scratch, true);
    return 0;
}
