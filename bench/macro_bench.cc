// Expansions per second of the macro engine: plain text, many references in
// a large table, a parametrised call and a deep chain; and what adding a new
// name to a large table costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "micro.h"
#include "vokmacro.h"

namespace {

constexpr int kTableSize = 500;

std::string nameOf(int i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "_m%03d", i);
    return buf;
}

void fillTable()
{
    macroResetState();
    // Names go in out of order, as definitions from several files do.
    for (int k = 0; k < kTableSize; k++) {
        int i = (k * 7919) % kTableSize;
        macroAdd(nullptr, nameOf(i).c_str(), nullptr, ("value" + std::to_string(i)).c_str(), -14);
    }
}

// Expands text in a buffer of size bytes once per iteration.
void expandLoop(benchmark::State& state, const std::string& text, size_t size)
{
    std::vector<char> buf(size);
    for (auto _ : state) {
        std::copy(text.begin(), text.end(), buf.begin());
        buf[text.size()] = '\0';
        int rc = macroExpandInPlace(nullptr, nullptr, buf.data(), buf.size());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PlainText1KiB(benchmark::State& state)
{
    fillTable();
    std::string text;
    while (text.size() < 1024)
        text += "plain configuration text without references, ";
    text.resize(1024);
    expandLoop(state, text, 4096);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}

void BM_FiftyReferencesIn500(benchmark::State& state)
{
    fillTable();
    std::string text;
    for (int i = 0; i < 50; i++)
        text += "%{" + nameOf((i * 37) % kTableSize) + "} ";
    expandLoop(state, text, 4096);
}

void BM_ParametrisedCall(benchmark::State& state)
{
    fillTable();
    macroDefine(nullptr, "_call(ab:) <%{-a:A}|%{-b*}|%#|%1|%2|%*>", -13);
    expandLoop(state, "%{_call -a -b val one two}", 4096);
}

void BM_Depth8(benchmark::State& state)
{
    fillTable();
    // The reference is read at depth 1 and each body one deeper: 7 links.
    for (int i = 1; i < 7; i++)
        macroAdd(nullptr, ("_d" + std::to_string(i)).c_str(), nullptr, ("%{_d" + std::to_string(i + 1) + "}").c_str(), -14);
    macroAdd(nullptr, "_d7", nullptr, "leaf", -14);
    expandLoop(state, "%{_d1}", 4096);
}

void BM_AddAndRemoveNewName(benchmark::State& state)
{
    fillTable();
    for (auto _ : state) {
        macroAdd(nullptr, "_m250x", nullptr, "new", -14);
        macroDelete(nullptr, "_m250x");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_PlainText1KiB);
BENCHMARK(BM_FiftyReferencesIn500);
BENCHMARK(BM_ParametrisedCall);
BENCHMARK(BM_Depth8);
BENCHMARK(BM_AddAndRemoveNewName);

int main(int argc, char** argv)
{
    return bench::microMain(argc, argv, {});
}
