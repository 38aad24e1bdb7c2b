// A whole package through the package state machine against the tools that
// move the same files: the install goal (unpack, database add, notes) of
// 2,000 small files from a gzip payload against zcat | cpio -idm, and the
// erase goal (database load, removal of the files and the record) against
// rm -rf of the same tree. Every run starts from a fresh root with its own
// database, made untimed; for the erase the package is installed there
// first, untimed, for both sides.
//   psm_bench [files]   (default 2000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "depends.h"
#include "fileinfo.h"
#include "fsm.h"
#include "fsmtree.h"
#include "header.h"
#include "matchiter.h"
#include "psm.h"
#include "runner.h"
#include "vokdb.h"
#include "vokio.h"
#include "vokmacro.h"

namespace {

constexpr const char* kDbPath = "/var/lib/vok";

class Root {
public:
    Root(const std::string& dir, const std::string& tree, const std::string& payload) : dir_(dir)
    {
        h_ = bench::headerOfTree(tree, &bytes);
        macroAdd(nullptr, "_dbpath", nullptr, kDbPath, MACRO_LEVEL_GLOBAL);
        macroAdd(nullptr, "_dbapi", nullptr, "3", MACRO_LEVEL_GLOBAL);
        payload_ = Fopen(payload.c_str(), "r.ufdio");
        if (payload_ == nullptr || Ferror(payload_))
            bench::fail("cannot open " + payload);
    }
    ~Root()
    {
        closeDb();
        Fclose(payload_);
        hdrFree(h_);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    // An empty root with a new database, open.
    void fresh()
    {
        closeDb();
        bench::command("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + kDbPath + "'")();
        if (vokdbCreate(dir_.c_str(), 0644) != 0 || vokdbOpen(dir_.c_str(), &db_, O_RDWR, 0644) != 0)
            bench::fail("cannot make the database below " + dir_);
    }
    void install()
    {
        // The state machine reads the payload at the stream's own offset.
        lseek(Fileno(payload_), 0, SEEK_SET);
        TransactionSet* ts = voktransNew(db_, dir_.c_str());
        ts->tid = 1;
        voktransAddInstall(ts, h_, payload_, nullptr, 0, nullptr);
        FileInfo fi{};
        fi.type = TR_ADDED;
        fiLoad(h_, &fi);
        fi.package = &ts->added.packages[0];
        run(ts, fi, PSM_GOAL_INSTALL);
    }
    void erase()
    {
        uint32_t instance = 0;
        MatchIterator* mi = vokdbIteratorNew(db_, VOKTAG_NAME, "bench", 0);
        Header* installed = mi ? vokdbIteratorNext(mi) : nullptr;
        if (installed == nullptr)
            bench::fail("nothing installed to erase");
        instance = vokdbIteratorOffset(mi);
        FileInfo fi{};
        fi.type = TR_REMOVED;
        fiLoad(installed, &fi);
        vokdbIteratorFree(mi);
        fi.record = instance;
        for (int i = 0; i < fi.fileCount; i++)
            fi.actions[i] = FA_ERASE;
        run(voktransNew(db_, dir_.c_str()), fi, PSM_GOAL_ERASE);
    }
    double bytes = 0;

private:
    void run(TransactionSet* ts, FileInfo& fi, int goal)
    {
        PackageStateMachine psm{};
        psm.ts = ts;
        psm.fi = &fi;
        int rc = psmRunStage(&psm, goal);
        fiFree(&fi);
        voktransFree(ts);
        if (rc != 0)
            bench::fail(std::string(psmStageName(goal)) + " failed: " + std::to_string(rc));
    }
    void closeDb()
    {
        if (db_)
            vokdbClose(db_);
        db_ = nullptr;
    }
    std::string dir_;
    Header* h_ = nullptr;
    FD_t payload_ = nullptr;
    Database* db_ = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? atoi(argv[1]) : 2000;
    bench::Scratch scratch;
    const std::string tree = scratch.file("tree");
    const std::string root = scratch.file("root");
    const std::string payload = scratch.file("payload.cpio.gz");
    mkdir(tree.c_str(), 0755);
    bench::makeSmallTree(tree, files);
    bench::command("cd '" + tree + "' && find . -mindepth 1 | cpio -o -H newc --quiet | gzip -1 > '" + payload + "'")();
    Root pkg(root, tree, payload);
    const std::string title = std::to_string(files) + " small files";

    bench::Options install;
    install.bytes = pkg.bytes;
    install.warm = {payload};
    install.before = [&] { pkg.fresh(); };
    bench::compare(title + ", install", {"psm INSTALL goal", [&] { pkg.install(); }},
                   {"zcat | cpio -idm", bench::command("cd '" + root + "' && zcat '" + payload + "' | cpio -idm --quiet")},
                   install);

    bench::Options erase;
    erase.before = [&] {
        pkg.fresh();
        pkg.install();
    };
    bench::compare(title + ", erase", {"psm ERASE goal", [&] { pkg.erase(); }},
                   {"rm -rf", bench::command("cd '" + root + "' && rm -rf ./d*")}, erase);
    return 0;
}
