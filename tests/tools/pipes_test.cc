// The section tools between pipes whose other end pauses, as a pager or a
// busy consumer does: every byte comes through and the status is 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pkgwriter.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "tools.h"

namespace {

using namespace tools;

constexpr int kPauseSecs = 4;

// A package whose header and payload are each larger than a pipe's buffer,
// so that a writer of either section has to wait for its reader.
const pkgw::Package& bigPackage()
{
    static const pkgw::Package p = [] {
        std::vector<pkgw::CpioFile> files;
        for (int i = 0; i < 3000; i++)
            files.push_back({"./usr/share/doc/stalled/page-" + std::to_string(i) + ".txt", "x\n", 0100644});
        files.push_back({"./usr/lib/stalled/big.bin", patternBytes(2 << 20, 9), 0100644});
        return pkgw::makePackage("stalled", files);
    }();
    return p;
}

struct PausedCase {
    const Tool* tool;
    std::string expected;
    // Where the input stops for the pause: inside the section the tool
    // reads last.
    size_t pauseAt;
};

TEST(Pipes, APausingReaderOrWriterLosesNothing)
{
    const pkgw::Package& p = bigPackage();
    ASSERT_GT(p.header.size(), 65536u);
    ASSERT_GT(p.payload.size(), 65536u);
    const size_t lead = p.lead.size();
    const size_t sig = lead + p.signature.size();
    const size_t header = sig + p.header.size();
    const std::vector<PausedCase> cases = {
        {&kVoklead, p.lead, lead / 2},
        {&kVoksignature, p.signature, lead + p.signature.size() / 2},
        {&kVokheader, p.header, sig + p.header.size() / 2},
        {&kVokarchive, p.payload, header + p.payload.size() / 2},
    };

    TempDir dir;
    const std::string pkg = dir.write("pkg", p.bytes());
    // Every pipeline runs at once, so the pauses overlap.
    std::string script;
    for (const PausedCase& c : cases) {
        const std::string tool = shellQuote(c.tool->path);
        const std::string base = shellQuote(dir.file(c.tool->name));
        script += "{ " + tool + " " + shellQuote(pkg) + " 2>" + base + ".reader.err; echo $? >" + base +
                  ".reader.status; } | { sleep " + std::to_string(kPauseSecs) + "; cat; } >" + base +
                  ".reader.out &\n";
        script += "{ head -c " + std::to_string(c.pauseAt) + " " + shellQuote(pkg) + "; sleep " +
                  std::to_string(kPauseSecs) + "; tail -c +" + std::to_string(c.pauseAt + 1) + " " +
                  shellQuote(pkg) + "; } | { " + tool + " 2>" + base + ".writer.err; echo $? >" + base +
                  ".writer.status; } >" + base + ".writer.out &\n";
    }
    script += "wait\n";
    RunResult r = runCommand(script);
    ASSERT_EQ(r.status, 0) << r.out;

    for (const PausedCase& c : cases) {
        for (const char* side : {"reader", "writer"}) {
            SCOPED_TRACE(std::string(c.tool->name) + ", the " + side + " pausing");
            const std::string base = dir.file(c.tool->name) + "." + side;
            EXPECT_EQ(readFile(base + ".status"), "0\n");
            EXPECT_EQ(readFile(base + ".err"), "");
            const std::string out = readFile(base + ".out");
            EXPECT_TRUE(out == c.expected) << "wrote " << out.size() << " of " << c.expected.size() << " bytes";
        }
    }
}

}  // namespace
