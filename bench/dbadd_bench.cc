// Package adds of headers with 1,000 files each, with the built-in index
// options and with the sync options (nofsync, nodbsync) on, against the
// same Berkeley DB calls made directly: every get, put, delete and sync an
// add makes is recorded once, then replayed on raw handles opened with the
// same settings, so the pair shows what the add costs over its calls. Each
// row gives the adds per second by the wall clock and by processor time.
#include <benchmark/benchmark.h>

#include <db.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <vector>

#include "bench_util.h"
#include "dbadd.h"
#include "header.h"
#include "micro.h"
#include "vokdb.h"
#include "voklog.h"
#include "vokmacro.h"
#include "voktag.h"

namespace {

constexpr int kFiles = 1000;
constexpr int kCycle = 32;  // adds into one database before it starts afresh

int quiet(void)
{
    return 0;
}

void addStrings(Header* h, int32_t tag, const std::vector<std::string>& values)
{
    std::vector<const char*> p;
    for (const std::string& v : values)
        p.push_back(v.c_str());
    hdrAddEntry(h, tag, VOK_STRING_ARRAY_TYPE, p.data(), static_cast<int32_t>(p.size()));
}

// Package n: 1,000 files in 20 directories of its own, a few shared and own
// dependencies.
Header* makeHeader(int n)
{
    std::string name = "package" + std::to_string(n);
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, name.c_str(), 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, "1.0", 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, "1", 1);
    int32_t built = 1000000000 + n;
    hdrAddEntry(h, VOKTAG_BUILDTIME, VOK_INT32_TYPE, &built, 1);
    hdrAddI18NString(h, VOKTAG_GROUP, "Applications/Text", "C");
    std::vector<std::string> dirs, bases;
    std::vector<int32_t> indexes;
    for (int d = 0; d < 20; d++)
        dirs.push_back("/usr/share/" + name + "/part" + std::to_string(d) + "/");
    for (int i = 0; i < kFiles; i++) {
        bases.push_back("file" + std::to_string(i) + ".txt");
        indexes.push_back(i % 20);
    }
    addStrings(h, VOKTAG_DIRNAMES, dirs);
    addStrings(h, VOKTAG_BASENAMES, bases);
    hdrAddEntry(h, VOKTAG_DIRINDEXES, VOK_INT32_TYPE, indexes.data(), kFiles);
    std::vector<std::string> needs = {"libc.so.6", "/bin/sh", "lib" + name + ".so"};
    addStrings(h, VOKTAG_REQUIRENAME, needs);
    addStrings(h, VOKTAG_REQUIREVERSION, std::vector<std::string>(needs.size()));
    std::vector<int32_t> flags(needs.size(), 0);
    hdrAddEntry(h, VOKTAG_REQUIREFLAGS, VOK_INT32_TYPE, flags.data(), static_cast<int32_t>(flags.size()));
    addStrings(h, VOKTAG_PROVIDENAME, {name, "lib" + name + ".so"});
    return h;
}

const std::vector<Header*>& headers()
{
    static const std::vector<Header*> all = [] {
        std::vector<Header*> v;
        for (int n = 0; n < kCycle; n++)
            v.push_back(makeHeader(n));
        return v;
    }();
    return all;
}

// The two ways of running: the built-in options, and those plus the
// options that skip the file syncs.
std::string configFor(bool noSync)
{
    return std::string(dbiDefaultConfig) + (noSync ? ":nofsync:nodbsync" : "");
}

int noFsync(int)
{
    return 0;
}

// A fresh database directory opened through vokdb.
class Library {
public:
    explicit Library(bool noSync)
    {
        logSetCallback(quiet);
        macroAdd(nullptr, "_dbapi", nullptr, "3", MACRO_LEVEL_GLOBAL);
        macroAdd(nullptr, "_dbi_config", nullptr, configFor(noSync).c_str(), MACRO_LEVEL_GLOBAL);
        if (!noSync)
            db_env_set_func_fsync(nullptr);
    }
    ~Library() { close(); }
    void open()
    {
        close();
        home_ = scratch_.file("db" + std::to_string(++generation_));
        mkdir(home_.c_str(), 0755);
        macroAdd(nullptr, "_dbpath", nullptr, home_.c_str(), MACRO_LEVEL_GLOBAL);
        if (vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644) != 0)
            bench::fail("cannot open the database");
    }
    void close()
    {
        if (db_)
            vokdbClose(db_);
        db_ = nullptr;
    }
    Database* db() const { return db_; }

private:
    bench::Scratch scratch_;
    std::string home_;
    int generation_ = 0;
    Database* db_ = nullptr;
};

// One Berkeley DB call of an add, as the backend received it.
struct Call {
    enum Kind { GET, PUT, DEL, SYNC } kind;
    int tag;
    std::string key;   // empty with hasKey false: the next record of a cursor
    bool hasKey;
    std::string data;  // of a put
};

using Trace = std::vector<std::vector<Call>>;  // per add of the cycle

std::vector<Call>*& recording()
{
    static std::vector<Call>* calls = nullptr;
    return calls;
}

const DbBackend& recordingTable()
{
    static DbBackend table = [] {
        DbBackend t = db3vec;
        t.open = [](Database* db, int tag, DbIndex** dbip) {
            int rc = db3vec.open(db, tag, dbip);
            if (rc == 0 && *dbip)
                (*dbip)->backend = &recordingTable();
            return rc;
        };
        t.cget = [](DbIndex* d, DbCursor c, void** k, size_t* kl, void** v, size_t* vl, unsigned f) {
            if (recording())
                recording()->push_back({Call::GET, d->tag, *k ? std::string(static_cast<char*>(*k), *kl) : "",
                                        *k != nullptr, ""});
            return db3vec.cget(d, c, k, kl, v, vl, f);
        };
        t.cput = [](DbIndex* d, DbCursor c, const void* k, size_t kl, const void* v, size_t vl, unsigned f) {
            if (recording())
                recording()->push_back({Call::PUT, d->tag, std::string(static_cast<const char*>(k), kl), true,
                                        std::string(static_cast<const char*>(v), vl)});
            return db3vec.cput(d, c, k, kl, v, vl, f);
        };
        t.cdel = [](DbIndex* d, DbCursor c, const void* k, size_t kl, unsigned f) {
            if (recording())
                recording()->push_back({Call::DEL, d->tag, std::string(static_cast<const char*>(k), kl), true, ""});
            return db3vec.cdel(d, c, k, kl, f);
        };
        t.sync = [](DbIndex* d, unsigned f) {
            if (recording())
                recording()->push_back({Call::SYNC, d->tag, "", false, ""});
            return db3vec.sync(d, f);
        };
        return t;
    }();
    return table;
}

// The calls of one cycle of adds.
const Trace& traceOf(bool noSync)
{
    static std::map<bool, Trace> traces;
    auto found = traces.find(noSync);
    if (found != traces.end())
        return found->second;
    Trace trace(kCycle);
    {
        Library lib(noSync);
        DbBackendTable[3] = &recordingTable();
        lib.open();
        for (int n = 0; n < kCycle; n++) {
            recording() = &trace[static_cast<size_t>(n)];
            if (vokdbAddPackage(lib.db(), -1, headers()[static_cast<size_t>(n)]) != 0)
                bench::fail("add failed while recording");
        }
        recording() = nullptr;
        lib.close();
        DbBackendTable[3] = &db3vec;
    }
    macroResetState();
    vokdbResetState();
    return traces[noSync] = trace;
}

// The same environment and database settings, opened directly, one handle
// per index opened on its first call as the library does, and each add one
// transaction (in which the library's syncs are no-ops: the commit's log
// flush makes the add durable).
class Raw {
public:
    explicit Raw(bool noSync) : noSync_(noSync) { db_env_set_func_fsync(noSync ? noFsync : nullptr); }
    ~Raw() { close(); }
    void open()
    {
        close();
        std::string home = scratch_.file("raw" + std::to_string(++generation_));
        mkdir(home.c_str(), 0755);
        home_ = home;
        db_env_create(&env_, 0);
        env_->set_mp_mmapsize(env_, 8 << 20);
        env_->set_cachesize(env_, 0, 512 << 10, 0);
        env_->set_lk_detect(env_, DB_LOCK_MAXWRITE);
        env_->log_set_config(env_, DB_LOG_AUTO_REMOVE, 1);
        if (env_->open(env_, home.c_str(),
                       DB_CREATE | DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK | DB_INIT_MPOOL | DB_REGISTER | DB_RECOVER,
                       0644) != 0)
            bench::fail("cannot open the raw environment");
    }
    void close()
    {
        for (auto& [tag, db] : dbs_)
            db->close(db, 0);
        dbs_.clear();
        if (env_) {
            env_->txn_checkpoint(env_, 0, 0, 0);
            env_->close(env_, 0);
        }
        env_ = nullptr;
    }
    void replay(const std::vector<Call>& calls)
    {
        for (const Call& c : calls)
            handle(c.tag);
        DB_TXN* txn = nullptr;
        env_->txn_begin(env_, nullptr, &txn, 0);
        for (const Call& c : calls) {
            DB* db = handle(c.tag);
            DBT key, data;
            memset(&key, 0, sizeof key);
            memset(&data, 0, sizeof data);
            key.data = const_cast<char*>(c.key.data());
            key.size = static_cast<u_int32_t>(c.key.size());
            int rc = 0;
            switch (c.kind) {
            case Call::GET:
                rc = db->get(db, txn, &key, &data, DB_RMW);
                break;
            case Call::PUT:
                data.data = const_cast<char*>(c.data.data());
                data.size = static_cast<u_int32_t>(c.data.size());
                rc = db->put(db, txn, &key, &data, 0);
                break;
            case Call::DEL:
                rc = db->del(db, txn, &key, 0);
                break;
            case Call::SYNC:
                break;
            }
            benchmark::DoNotOptimize(rc);
        }
        txn->commit(txn, noSync_ ? DB_TXN_NOSYNC : 0);
    }

private:
    DB* handle(int tag)
    {
        auto found = dbs_.find(tag);
        if (found != dbs_.end())
            return found->second;
        DB* db = nullptr;
        db_create(&db, env_, 0);
        db->set_pagesize(db, 4096);
        db->set_flags(db, DB_CHKSUM);
        std::string file = vokTagName(tag);
        if (db->open(db, nullptr, file.c_str(), nullptr, DB_HASH, DB_CREATE | DB_AUTO_COMMIT, 0644) != 0)
            bench::fail("cannot open " + file);
        dbs_[tag] = db;
        return db;
    }

    bool noSync_;
    bench::Scratch scratch_;
    std::string home_;
    int generation_ = 0;
    DB_ENV* env_ = nullptr;
    std::map<int, DB*> dbs_;
};

// The wall-clock and processor time of the adds alone (the opening of each
// fresh database left out). With the file syncs the two part: the process
// waits for the disk, and the wall-clock rate is what a user sees.
class AddClock {
public:
    template <class F>
    void time(F&& add)
    {
        const double wall0 = now(CLOCK_MONOTONIC), cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
        add();
        wall_ += now(CLOCK_MONOTONIC) - wall0;
        cpu_ += now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        adds_++;
    }
    void report(benchmark::State& state) const
    {
        state.counters["adds/s wall"] = wall_ > 0 ? adds_ / wall_ : 0;
        state.counters["adds/s cpu"] = cpu_ > 0 ? adds_ / cpu_ : 0;
    }

private:
    static double now(clockid_t clock)
    {
        struct timespec ts;
        clock_gettime(clock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    double wall_ = 0, cpu_ = 0;
    double adds_ = 0;
};

void BM_Add(benchmark::State& state, bool noSync)
{
    headers();
    Library lib(noSync);
    AddClock clock;
    int n = 0;
    for (auto _ : state) {
        if (n % kCycle == 0) {
            state.PauseTiming();
            lib.open();
            state.ResumeTiming();
        }
        clock.time([&] {
            if (vokdbAddPackage(lib.db(), -1, headers()[static_cast<size_t>(n % kCycle)]) != 0)
                bench::fail("add failed");
        });
        n++;
    }
    lib.close();
    macroResetState();
    vokdbResetState();
    clock.report(state);
}

void BM_RawCalls(benchmark::State& state, bool noSync)
{
    const Trace& trace = traceOf(noSync);
    Raw raw(noSync);
    AddClock clock;
    int n = 0;
    for (auto _ : state) {
        if (n % kCycle == 0) {
            state.PauseTiming();
            raw.open();
            state.ResumeTiming();
        }
        clock.time([&] { raw.replay(trace[static_cast<size_t>(n % kCycle)]); });
        n++;
    }
    raw.close();
    db_env_set_func_fsync(nullptr);
    clock.report(state);
}

BENCHMARK_CAPTURE(BM_Add, sync, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawCalls, sync, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Add, nosync, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawCalls, nosync, true)->Unit(benchmark::kMillisecond);

void printCallCounts()
{
    for (bool noSync : {false, true}) {
        const Trace& trace = traceOf(noSync);
        size_t counts[4] = {};
        for (const auto& add : trace)
            for (const Call& c : add)
                counts[c.kind]++;
        printf("Berkeley DB calls per add (%s): %.1f gets, %.1f puts, %.1f deletes, %.1f syncs\n",
               noSync ? "nofsync:nodbsync" : "built-in options", counts[0] / double(kCycle),
               counts[1] / double(kCycle), counts[2] / double(kCycle), counts[3] / double(kCycle));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    printCallCounts();
    return bench::microMain(argc, argv,
                            {{"adds with the built-in options", "BM_Add/sync", "BM_RawCalls/sync"},
                             {"adds with nofsync:nodbsync", "BM_Add/nosync", "BM_RawCalls/nosync"}});
}
