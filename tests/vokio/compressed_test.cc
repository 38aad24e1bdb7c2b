// What both compressed layers must do alike: give back the bytes written,
// keep digests of the uncompressed bytes, and agree with the real programs.
#include <gtest/gtest.h>

#include <string>

#include "support/run.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "vokio_internal.h"

namespace {

struct Layer {
    const char* name;      // the layer name in a mode
    const char* program;   // the program that speaks the same format
    int digest;            // the digest kept while writing and reading
};

class CompressedTest : public ::testing::TestWithParam<Layer> {
protected:
    void TearDown() override { vokioResetState(); }
    std::string mode(const char* kind) const { return std::string(kind) + "." + GetParam().name; }
    TempDir dir;
};

TEST_P(CompressedTest, RoundTripKeepsBytesAndDigestsSeeUncompressedData)
{
    const Layer& layer = GetParam();
    const std::string data = patternBytes(100000);
    const std::string path = dir.file("round");

    FD_t fd = Fopen(path.c_str(), mode("w9").c_str());
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->nrefs, 2) << "the opener's reference and the push's";
    fdAddDigest(fd, layer.digest, 0);
    EXPECT_EQ(writeInPieces(fd, data), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(Ferror(fd), 0);
    const std::string written = finishDigestHex(fd, layer.digest);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_LT(readFile(path).size(), data.size());

    fd = Fopen(path.c_str(), mode("r").c_str());
    ASSERT_NE(fd, nullptr);
    fdAddDigest(fd, layer.digest, 0);
    ReadResult r = readAll(fd, 3333);
    EXPECT_EQ(r.lastRc, 0);
    EXPECT_EQ(r.data.size(), data.size());
    EXPECT_TRUE(r.data == data) << "decompressed bytes differ";
    EXPECT_EQ(Ferror(fd), 0);
    const std::string read = finishDigestHex(fd, layer.digest);
    EXPECT_EQ(Fclose(fd), 0);

    EXPECT_EQ(written, digestHex(layer.digest, data));
    EXPECT_EQ(read, written);
}

TEST_P(CompressedTest, AgreesWithTheRealProgramBothWays)
{
    const Layer& layer = GetParam();
    const std::string program = layer.program;
    if (!haveProgram(program))
        GTEST_SKIP() << program << " missing";
    for (size_t size : {size_t{0}, size_t{1}, size_t{70000}, size_t{1} << 20}) {
        const std::string data = patternBytes(size, 7);
        const std::string ours = dir.file("ours");
        FD_t fd = Fopen(ours.c_str(), mode("w9").c_str());
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(writeInPieces(fd, data), static_cast<ssize_t>(size));
        EXPECT_EQ(Fclose(fd), 0);
        RunResult r = runCommand(program + " -dc " + shellQuote(ours));
        EXPECT_EQ(r.status, 0) << size << " bytes";
        EXPECT_TRUE(r.out == data) << program << " -dc disagrees for " << size << " bytes";

        RunResult packed = runCommand(program + " -9 -c", data);
        ASSERT_EQ(packed.status, 0);
        const std::string theirs = dir.write("theirs", packed.out);
        fd = Fopen(theirs.c_str(), mode("r").c_str());
        ASSERT_NE(fd, nullptr);
        ReadResult back = readAll(fd);
        EXPECT_EQ(back.lastRc, 0);
        EXPECT_TRUE(back.data == data) << "reading " << program << " -9 output of " << size << " bytes";
        EXPECT_EQ(Ferror(fd), 0);
        EXPECT_EQ(Fclose(fd), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, CompressedTest,
                         ::testing::Values(Layer{"gzdio", "gzip", DIGEST_MD5}, Layer{"bzdio", "bzip2", DIGEST_SHA1}),
                         [](const ::testing::TestParamInfo<Layer>& info) { return std::string(info.param.name); });

}  // namespace
