// The four section tools over every package fixture: each writes its
// section, the four outputs put together give the file again (or the file
// with the region the loader adds), and the payload is a cpio archive that
// gzip or bzip2 and cpio list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pkgfixtures.h"
#include "support/run.h"
#include "tools.h"

namespace {

using namespace tools;
using pkgfix::Fixture;

// One fixture and one route. The fixture is held by value, so a parameter stays valid after the
// list it was copied from is gone.
struct SplitParam {
    Fixture fixture;
    Via via;
};

void PrintTo(const SplitParam& p, std::ostream* os)
{
    *os << p.fixture.name << " by " << viaName(p.via);
}

std::vector<SplitParam> splitParams()
{
    std::vector<SplitParam> all;
    // Each fixture goes through all three routes, because a file, a redirected file and a pipe
    // differ in whether the input can seek.
    for (const Fixture& f : pkgfix::fixtures())
        for (Via via : {Via::Path, Via::StdinFile, Via::StdinPipe})
            all.push_back({f, via});
    return all;
}

class Split : public ::testing::TestWithParam<SplitParam> {
protected:
    TempDir dir;
};

TEST_P(Split, FourOutputsGiveTheFile)
{
    const Fixture& f = GetParam().fixture;
    const Via via = GetParam().via;
    const std::string bytes = f.package.bytes();

    Outcome lead = runTool(dir, kVoklead, bytes, via);
    Outcome sig = runTool(dir, kVoksignature, bytes, via);
    Outcome header = runTool(dir, kVokheader, bytes, via);
    Outcome archive = runTool(dir, kVokarchive, bytes, via);
    for (const Outcome* o : {&lead, &sig, &header, &archive}) {
        // A tool's own message is shown when its status is wrong, which tells the four apart by
        // the program name in it.
        EXPECT_EQ(o->status, 0) << o->err;
    }
    EXPECT_EQ(lead.err, "");
    // A package without a signature is no failure: the tool says so on standard error and still
    // ends with status 0.
    EXPECT_EQ(sig.err, f.package.signature.empty() ? "No signature available.\n" : "");
    EXPECT_EQ(header.err, "");
    EXPECT_EQ(archive.err, "");

    EXPECT_EQ(lead.out, f.package.lead);
    EXPECT_EQ(sig.out, f.signatureOut);
    EXPECT_EQ(header.out, f.headerOut);
    EXPECT_EQ(archive.out, f.package.payload);

    const std::string joined = lead.out + sig.out + header.out + archive.out;
    EXPECT_EQ(joined, f.package.lead + f.signatureOut + f.headerOut + f.package.payload);
    // Where the loader adds a region, signatureOut or headerOut differs from the bytes in the
    // file, so the joined output can match the expected sections but not the file.
    if (f.splitsExactly) {
        EXPECT_EQ(joined, bytes) << "the sections do not give the file again";
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Split, ::testing::ValuesIn(splitParams()), [](const auto& info) {
    return info.param.fixture.name + "_" + viaName(info.param.via);
});

// Keeps the fixtures whose payload really is an archive; the others would make the decompressor or
// cpio fail.
std::vector<Fixture> archiveFixtures()
{
    std::vector<Fixture> all;
    for (const Fixture& f : pkgfix::fixtures())
        if (f.payloadIsArchive)
            all.push_back(f);
    return all;
}

class Payload : public ::testing::TestWithParam<Fixture> {
protected:
    TempDir dir;
};

TEST_P(Payload, ListsTheFilesThroughCpio)
{
    const Fixture& f = GetParam();
    const std::string path = dir.write("pkg", f.package.bytes());
    const char* decompress = f.compressor == pkgw::Compressor::gzip ? "gzip -dc" : "bzip2 -dc";
    // A shell pipeline returns the status of its last command, here cpio. A failure of vokarchive
    // therefore shows through what cpio makes of the cut input and through the list of names.
    RunResult r = runCommand(shellQuote(kVokarchive.path) + " " + shellQuote(path) + " | " + decompress +
                             " | cpio -it --quiet");
    ASSERT_EQ(r.status, 0);
    std::string expected;
    // The order counts: cpio prints names as they stand in the archive, one to a line, and leaves
    // out the trailer entry.
    for (const pkgw::CpioFile& file : f.files)
        expected += file.name + "\n";
    EXPECT_EQ(r.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Tools, Payload, ::testing::ValuesIn(archiveFixtures()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
