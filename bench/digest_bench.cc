// Digest contexts against libcrypto's own one-shot calls on the same bytes:
// what the context layer costs over the hash itself.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <string>
#include <vector>

#include "digest.h"
#include "micro.h"

namespace {

// The bytes live in one static string, refilled only when n changes, so repeated calls of one size
// cost a comparison. A returned reference shows other bytes after a call with another size. The
// cast keeps the low eight bits: index 0 gives 7, index 1 gives 138, index 2 gives 269 - 256 = 13.
const std::string& block(size_t n)
{
    static std::string b;
    if (b.size() != n) {
        b.assign(n, '\0');
        for (size_t i = 0; i < n; i++)
            b[i] = static_cast<char>(i * 131 + 7);
    }
    return b;
}

void BM_DigestContext(benchmark::State& state, int algorithm)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A context serves one message, so creating it, finishing it and freeing its output all
        // fall inside the timed loop; that is the overhead being measured.
        DIGEST_CTX ctx = digestInit(algorithm, 0);
        digestUpdate(ctx, data.data(), data.size());
        void* out = nullptr;
        digestFinal(ctx, &out, nullptr, 0);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Libcrypto(benchmark::State& state, const EVP_MD* md)
{
    const std::string& data = block(static_cast<size_t>(state.range(0)));
    // Large enough for any libcrypto digest, so this side allocates no output buffer in the loop.
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int len = 0;
        EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(BM_DigestContext, md5, DIGEST_MD5)->Arg(64)->Arg(1 << 16);
BENCHMARK_CAPTURE(BM_Libcrypto, md5, EVP_md5())->Arg(64)->Arg(1 << 16);
BENCHMARK_CAPTURE(BM_DigestContext, sha1, DIGEST_SHA1)->Arg(64)->Arg(1 << 16);
BENCHMARK_CAPTURE(BM_Libcrypto, sha1, EVP_sha1())->Arg(64)->Arg(1 << 16);

}  // namespace

int main(int argc, char** argv)
{
    std::vector<bench::MicroPair> pairs;
    // These strings must equal the registered names, function/capture/argument, where 1 << 16
    // appears as 65536: BM_Libcrypto/sha1/65536.
    for (const char* algorithm : {"md5", "sha1"})
        for (const char* size : {"64", "65536"})
            pairs.push_back({std::string(algorithm) + " of " + size + " bytes",
                             std::string("BM_DigestContext/") + algorithm + "/" + size,
                             std::string("BM_Libcrypto/") + algorithm + "/" + size});
    return bench::microMain(argc, argv, pairs);
}
