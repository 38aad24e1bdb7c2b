// Record get and put through the index operations against the same calls
// on a raw Berkeley DB handle with the same settings: what the database
// object, the option record and the backend table cost over the library.
#include <benchmark/benchmark.h>

#include <db.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "micro.h"
#include "vokdb.h"
#include "voklog.h"
#include "vokmacro.h"
#include "voktag.h"

namespace {

// Fills a database with a fixed set of keys, then times gets and puts that cycle over those keys.
// Every benchmark function builds a fixture of its own before its timed loop: IndexFixture goes
// through dbiGetKey and dbiPutKey, RawFixture through the DB handle's own get and put. Both store
// the whole key set first, so the loops revisit keys that have already been put. main pairs the
// results by benchmark name.
constexpr int kKeys = 2000;  // the pages fit the 512 KB cache: the calls, not the disk, are timed
constexpr size_t kDataSize = 8;  // one index item

std::vector<std::string> makeKeys()
{
    std::vector<std::string> keys;
    // 100003 is prime and i stays below it, so the keys are distinct but out of numeric order: i =
    // 1 gives 7919 and i = 13 gives 102947 % 100003 = 2944. The largest product, 1999 * 7919,
    // still fits an int.
    for (int i = 0; i < kKeys; i++)
        keys.push_back("package-name-" + std::to_string(i * 7919 % 100003));
    return keys;
}

const std::vector<std::string>& keys()
{
    // Built on the first call, which a fixture's constructor makes, so the cost stays out of the
    // timed loops.
    static const std::vector<std::string> k = makeKeys();
    return k;
}

const char kData[kDataSize] = {1, 0, 0, 0, 2, 0, 0, 0};

// A database opened through vokdb with its built-in index options.
class IndexFixture {
public:
    IndexFixture()
    {
        std::string home = scratch_.file("db");
        mkdir(home.c_str(), 0755);
        // vokdbOpen is given no path, so the macros have to be in place before it is called.
        macroAdd(nullptr, "_dbpath", nullptr, home.c_str(), MACRO_LEVEL_GLOBAL);
        macroAdd(nullptr, "_dbapi", nullptr, "3", MACRO_LEVEL_GLOBAL);
        if (vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644) != 0)
            abort();
        name_ = dbiOpenIndex(db_, VOKTAG_NAME, 0);
        if (name_ == nullptr)
            abort();
        for (const std::string& k : keys())
            dbiPutKey(name_, nullptr, k.data(), k.size(), kData, kDataSize, 0);
    }
    ~IndexFixture()
    {
        // The database is closed while its macros and directory still exist; scratch_ is a member,
        // so its directory goes only after this body ends. The resets keep these settings from
        // carrying over into the next fixture.
        vokdbClose(db_);
        macroResetState();
        vokdbResetState();
    }
    DbIndex* name() const { return name_; }

private:
    bench::Scratch scratch_;
    Database* db_ = nullptr;
    DbIndex* name_ = nullptr;
};

// The same environment and database settings, opened directly.
class RawFixture {
public:
    RawFixture()
    {
        std::string home = scratch_.file("db");
        mkdir(home.c_str(), 0755);
        db_env_create(&env_, 0);
        env_->set_mp_mmapsize(env_, 8 << 20);
        // The size is given as gigabytes plus bytes: 0 and 512 << 10, which is 524,288 bytes. It
        // is set before the open, which creates the pool.
        env_->set_cachesize(env_, 0, 512 << 10, 0);
        // DB_INIT_CDB gives locking without transactions, which is why get and put pass a null
        // transaction. DB_PRIVATE keeps the environment's regions in this process's memory instead
        // of in shared files.
        if (env_->open(env_, home.c_str(), DB_CREATE | DB_INIT_CDB | DB_INIT_MPOOL | DB_PRIVATE, 0644) != 0)
            abort();
        // Packages shares the cache as it does in a database.
        packages_ = openHash(home + "/Packages");
        db_ = openHash(home + "/Name");
        for (const std::string& k : keys())
            put(k);
    }
    ~RawFixture()
    {
        // Both database handles belong to the environment and must be closed before it.
        db_->close(db_, 0);
        packages_->close(packages_, 0);
        env_->close(env_, 0);
    }
    int get(const std::string& k, DBT* data) const
    {
        DBT key;
        // Berkeley DB reads the other DBT fields too, so they must be zero. With no flags set in
        // data, the library returns a pointer to memory it manages, which a later call on the
        // handle may reuse.
        memset(&key, 0, sizeof key);
        memset(data, 0, sizeof *data);
        key.data = const_cast<char*>(k.data());
        key.size = static_cast<u_int32_t>(k.size());
        return db_->get(db_, nullptr, &key, data, 0);
    }
    int put(const std::string& k) const
    {
        DBT key;
        DBT data;
        memset(&key, 0, sizeof key);
        memset(&data, 0, sizeof data);
        key.data = const_cast<char*>(k.data());
        key.size = static_cast<u_int32_t>(k.size());
        data.data = const_cast<char*>(kData);
        data.size = kDataSize;
        return db_->put(db_, nullptr, &key, &data, 0);
    }

private:
    DB* openHash(const std::string& file)
    {
        DB* db = nullptr;
        db_create(&db, env_, 0);
        // The page size is fixed when the file is created, so it must be set before the open.
        db->set_pagesize(db, 512);
        if (db->open(db, nullptr, file.c_str(), nullptr, DB_HASH, DB_CREATE, 0644) != 0)
            abort();
        return db;
    }

    bench::Scratch scratch_;
    DB_ENV* env_ = nullptr;
    DB* packages_ = nullptr;
    DB* db_ = nullptr;
};

void BM_IndexGet(benchmark::State& state)
{
    IndexFixture f;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = keys()[i++ % keys().size()];
        // dbiGetKey takes the addresses of the key and its length, so each round passes fresh
        // local copies instead of the shared string's own fields.
        void* key = const_cast<char*>(k.data());
        size_t keylen = k.size();
        void* data = nullptr;
        size_t datalen = 0;
        int rc = dbiGetKey(f.name(), nullptr, &key, &keylen, &data, &datalen, 0);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(data);
    }
}

void BM_RawGet(benchmark::State& state)
{
    RawFixture f;
    size_t i = 0;
    for (auto _ : state) {
        DBT data;
        int rc = f.get(keys()[i++ % keys().size()], &data);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(data.data);
    }
}

void BM_IndexPut(benchmark::State& state)
{
    IndexFixture f;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = keys()[i++ % keys().size()];
        int rc = dbiPutKey(f.name(), nullptr, k.data(), k.size(), kData, kDataSize, 0);
        benchmark::DoNotOptimize(rc);
    }
}

void BM_RawPut(benchmark::State& state)
{
    RawFixture f;
    size_t i = 0;
    for (auto _ : state) {
        int rc = f.put(keys()[i++ % keys().size()]);
        benchmark::DoNotOptimize(rc);
    }
}

BENCHMARK(BM_IndexGet);
BENCHMARK(BM_RawGet);
BENCHMARK(BM_IndexPut);
BENCHMARK(BM_RawPut);

}  // namespace

int main(int argc, char** argv)
{
    // These strings must match the registered function names, the library side first and the raw
    // side second.
    return bench::microMain(argc, argv,
                            {{"get of an 8-byte item", "BM_IndexGet", "BM_RawGet"},
                             {"put of an 8-byte item", "BM_IndexPut", "BM_RawPut"}});
}
