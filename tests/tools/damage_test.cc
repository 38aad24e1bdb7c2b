// Damaged packages: random byte changes and truncations of the fixtures.
// No tool may crash or hang on them; each ends with 0, or with 1 and its
// failure line.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/pkgfixtures.h"
#include "tools.h"

namespace {

using namespace tools;
using pkgfix::Fixture;

constexpr int kTimeLimitSecs = 20;

// Variants of the bytes: a few bytes changed (mostly in the lead, the
// signature and the header, where the structure is), and cuts at the
// section boundaries, around them and at random places.
std::vector<std::string> damaged(const Fixture& f, unsigned seed)
{
    const std::string bytes = f.package.bytes();
    const size_t structure = f.package.lead.size() + f.package.signature.size() + f.package.header.size();
    std::mt19937 rng(seed);
    std::vector<std::string> all;
    for (int i = 0; i < 24; i++) {
        std::string b = bytes;
        const size_t span = (i % 4 == 3) ? b.size() : structure;
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int c = 0; c < changes; c++)
            b[rng() % span] = static_cast<char>(rng());
        all.push_back(b);
    }
    std::vector<size_t> cuts;
    size_t edge = 0;
    for (const std::string* s : {&f.package.lead, &f.package.signature, &f.package.header}) {
        edge += s->size();
        for (size_t d : {size_t{0}, size_t{1}, size_t{7}})
            if (edge >= d)
                cuts.push_back(edge - d);
        cuts.push_back(edge + 1);
    }
    for (int i = 0; i < 6; i++)
        cuts.push_back(rng() % bytes.size());
    for (size_t cut : cuts)
        if (cut < bytes.size())
            all.push_back(bytes.substr(0, cut));
    return all;
}

class Damaged : public ::testing::TestWithParam<Fixture> {
protected:
    TempDir dir;
};

TEST_P(Damaged, NoToolCrashesOrHangs)
{
    const Fixture& f = GetParam();
    const std::vector<std::string> variants = damaged(f, static_cast<unsigned>(std::hash<std::string>{}(f.name)));
    for (size_t i = 0; i < variants.size(); i++) {
        for (const Tool& tool : {kVoklead, kVoksignature, kVokheader, kVokarchive}) {
            const std::string path = dir.write("pkg", variants[i]);
            Outcome r = runProgram(dir, tool.path, {tool.path, path}, Input::Closed, "", Output::File, kTimeLimitSecs);
            const std::string where = std::string(tool.name) + " on variant " + std::to_string(i);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << where << ": status " << r.status << "\n" << r.err;
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << where << "\n" << r.err;
            EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << where << "\n" << r.err;
            if (r.status == 1 && tool.path != kVoklead.path) {
                const std::string line = std::string(tool.path) + ": " + path + ": ";
                EXPECT_NE(r.err.find(line), std::string::npos) << where << " gave no failure line:\n" << r.err;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Damaged, ::testing::ValuesIn(pkgfix::fixtures()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
