// Lookups by name and by file path, and a walk of every header, in a
// Berkeley DB database of 10,000 packages of 50 files each; the walk
// through an iterator against a raw cursor walk of the Packages records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "db/pkgdb.h"
#include "matchiter.h"
#include "micro.h"
#include "vokmacro.h"

namespace {

// Times lookups and full walks over one shared database. The first call to fixture() builds it,
// and each benchmark makes that call before its loop, so the building is not timed. The two
// lookups differ only in tag and key and share one template, which makes, steps and frees an
// iterator per key. The two walks read the same Packages index, one through a MatchIterator and
// one through a bare cursor, and main compares only those.
constexpr int kPackages = 10000;
constexpr int kFiles = 50;
constexpr int kDirs = 100;

std::string fileDir(const std::string& root, int pkg)
{
    // A hundred packages share each directory: package 1234 goes to d34.
    return root + "/usr/share/d" + std::to_string(pkg % kDirs) + "/";
}

std::string fileBase(int pkg, int file)
{
    // The package number makes each base name unique in the database, as in f1234_7, so a base
    // name belongs to one package.
    return "f" + std::to_string(pkg) + "_" + std::to_string(file);
}

// Built once per process in a scratch directory, removed at exit.
struct Fixture {
    std::string top;
    std::string root;
    Database* db = nullptr;

    Fixture()
    {
        char tmpl[] = "/tmp/vok-dbindex-bench-XXXXXX";
        top = mkdtemp(tmpl);
        root = top + "/root";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/usr").c_str(), 0755);
        mkdir((root + "/usr/share").c_str(), 0755);
        // mkdir makes a single level, so the parents above come first.
        for (int d = 0; d < kDirs; d++)
            mkdir((root + "/usr/share/d" + std::to_string(d)).c_str(), 0755);
        std::string home = top + "/db";
        mkdir(home.c_str(), 0755);
        macroAdd(nullptr, "_dbpath", nullptr, home.c_str(), MACRO_LEVEL_GLOBAL);
        macroAdd(nullptr, "_dbapi", nullptr, "3", MACRO_LEVEL_GLOBAL);
        if (vokdbOpen(nullptr, &db, O_RDWR | O_CREAT, 0644) != 0)
            abort();
        for (int i = 0; i < kPackages; i++) {
            pkgdb::Package p;
            p.name = "pkg" + std::to_string(i);
            p.version = "1." + std::to_string(i % 7);
            p.release = "1";
            p.group = "Group" + std::to_string(i % 100);
            for (int f = 0; f < kFiles; f++)
                p.files.push_back(fileDir(root, i) + fileBase(i, f));
            pkgdb::addPackage(db, p);
        }
    }
    ~Fixture()
    {
        // The database must be closed before its directory is removed.
        vokdbClose(db);
        std::string cmd = "rm -rf '" + top + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", top.c_str());
    }
};

Fixture& fixture()
{
    // The static's destructor runs at normal process exit, closing the database and removing the
    // tree.
    static Fixture f;
    return f;
}

// One iterator per key of the tag, keys taken across the whole database.
template <typename KeyOf>
void lookups(benchmark::State& state, int tag, KeyOf keyOf)
{
    Fixture& f = fixture();
    int i = 0;
    for (auto _ : state) {
        std::string key = keyOf(f, i);
        // Creating the iterator, fetching the first match and freeing it are all part of the timed
        // lookup; further matches are not read.
        MatchIterator* mi = vokdbIteratorNew(f.db, tag, key.c_str(), key.size());
        benchmark::DoNotOptimize(vokdbIteratorNext(mi));
        vokdbIteratorFree(mi);
        // 7919 shares no factor with 10,000, so every package is visited once before any repeats,
        // and neighbouring lookups land far apart: 0, 7919, 5838, 3757.
        i = (i + 7919) % kPackages;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NameLookup(benchmark::State& state)
{
    lookups(state, VOKTAG_NAME, [](Fixture&, int i) { return "pkg" + std::to_string(i); });
}

void BM_FileLookup(benchmark::State& state)
{
    // The file number varies with the package: i = 7919 asks for file 19 in d19, f7919_19.
    lookups(state, VOKTAG_BASENAMES,
            [](Fixture& f, int i) { return fileDir(f.root, i) + fileBase(i, i % kFiles); });
}

void BM_IteratorWalk(benchmark::State& state)
{
    Fixture& f = fixture();
    int64_t headers = 0;
    for (auto _ : state) {
        // A null key of length 0 selects the whole index instead of one record.
        MatchIterator* mi = vokdbIteratorNew(f.db, DBI_PACKAGES, nullptr, 0);
        while (vokdbIteratorNext(mi) != nullptr)
            headers++;
        vokdbIteratorFree(mi);
    }
    // The count runs over all rounds, so the rate is per header and not per walk.
    state.SetItemsProcessed(headers);
}

// The records as the backend hands them out, nothing loaded.
void BM_CursorWalk(benchmark::State& state)
{
    Fixture& f = fixture();
    DbIndex* packages = dbiOpenIndex(f.db, DBI_PACKAGES, 0);
    int64_t records = 0;
    for (auto _ : state) {
        DbCursor cursor = nullptr;
        dbiOpenCursor(packages, &cursor, DBI_ITERATOR);
        for (;;) {
            // The key is reset to null on each pass because that asks the cursor for its next
            // record; a key left from the last pass would name a record instead. Any nonzero
            // return ends the walk.
            void* key = nullptr;
            size_t keylen = 0;
            void* data = nullptr;
            size_t datalen = 0;
            if (dbiGetKey(packages, cursor, &key, &keylen, &data, &datalen, 0) != 0)
                break;
            benchmark::DoNotOptimize(data);
            records++;
        }
        dbiCloseCursor(packages, cursor, DBI_ITERATOR);
    }
    state.SetItemsProcessed(records);
}

BENCHMARK(BM_NameLookup);
BENCHMARK(BM_FileLookup);
BENCHMARK(BM_IteratorWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return bench::microMain(argc, argv, {{"walk of 10,000 headers", "BM_IteratorWalk", "BM_CursorWalk"}});
}
