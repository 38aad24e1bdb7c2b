// The OpenPGP readers on a key GnuPG made: a walk that fills a verification
// record, and the armor reader (file read, base64, checksum) on its export.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "armor.h"
#include "micro.h"
#include "pgp.h"

namespace {

std::string fixturePath(const char* name)
{
    return std::string(VOK_PGP_FIXTURES) + "/" + name;
}

void BM_ReadPackets(benchmark::State& state)
{
    std::ifstream in(fixturePath("rsasub.pub"), std::ios::binary);
    std::vector<uint8_t> key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) {
        PgpVerifyData* dig = pgpNewVerifyData();
        benchmark::DoNotOptimize(pgpReadPackets(key.data(), key.size(), dig, 0));
        pgpFreeVerifyData(dig);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * key.size()));
}
BENCHMARK(BM_ReadPackets);

void BM_ReadArmor(benchmark::State& state)
{
    std::string path = fixturePath("rsa.asc");
    for (auto _ : state) {
        uint8_t* packets = nullptr;
        size_t length = 0;
        benchmark::DoNotOptimize(pgpReadArmor(path.c_str(), &packets, &length));
        free(packets);
    }
}
BENCHMARK(BM_ReadArmor);

}  // namespace

int main(int argc, char** argv)
{
    return bench::microMain(argc, argv, {});
}
