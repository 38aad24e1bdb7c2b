// What both compressed layers must do alike: give back the bytes written,
// keep digests of the uncompressed bytes, and agree with the real programs.
#include <gtest/gtest.h>

#include <string>

#include "support/capture.h"
#include "support/run.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

// One row of this type drives every test of the suite for one layer. `io` is the address of the
// table variable, so the table is looked up when a test runs and not when the row is built.
struct Layer {
    const char* name;      // the layer name in a mode
    const char* program;   // the program that speaks the same format
    int digest;            // the digest kept while writing and reading
    FDIO_t* io;            // the layer's table
    const char* label;     // the label of its close statistics
    const char* openLabel; // the reference its own open takes
};

class CompressedTest : public ::testing::TestWithParam<Layer> {
protected:
    void TearDown() override
    {
        vokioResetState();
        logReset();
    }
    // Joins the open mode and the layer name: "w9" becomes "w9.gzdio" in the gzip run and
    // "w9.bzdio" in the bzip2 run.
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
    // The digest has to be attached before the first byte moves, or it would miss the start of the
    // data.
    fdAddDigest(fd, layer.digest, 0);
    EXPECT_EQ(writeInPieces(fd, data), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(Ferror(fd), 0);
    // The digest is taken while the stream is open, since Fclose gives up the references that keep
    // the object alive.
    const std::string written = finishDigestHex(fd, layer.digest);
    EXPECT_EQ(Fclose(fd), 0);
    // A smaller file shows that the bytes were compressed and didn't just pass through to the file
    // layer.
    EXPECT_LT(readFile(path).size(), data.size());

    fd = Fopen(path.c_str(), mode("r").c_str());
    ASSERT_NE(fd, nullptr);
    fdAddDigest(fd, layer.digest, 0);
    // 3333 doesn't divide 100000: after 30 full pieces 10 bytes are left, so the last read is a
    // short one.
    StreamRead r = readAll(fd, 3333);
    EXPECT_EQ(r.lastRc, 0);
    EXPECT_EQ(r.data.size(), data.size());
    EXPECT_TRUE(r.data == data) << "decompressed bytes differ";
    EXPECT_EQ(Ferror(fd), 0);
    const std::string read = finishDigestHex(fd, layer.digest);
    EXPECT_EQ(Fclose(fd), 0);

    // The reference digest is computed from the plain data. If the layer fed compressed bytes to
    // the digest, writing and reading could still agree with each other, but not with this value.
    EXPECT_EQ(written, digestHex(layer.digest, data));
    EXPECT_EQ(read, written);
}

TEST_P(CompressedTest, AgreesWithTheRealProgramBothWays)
{
    const Layer& layer = GetParam();
    const std::string program = layer.program;
    if (!haveProgram(program))
        GTEST_SKIP() << program << " missing";
    // Zero bytes must still give a valid compressed file, and one byte is the smallest content.
    // 70000 lies just above 64 KiB, and 1 MiB is more than one bzip2 block even at level 9.
    for (size_t size : {size_t{0}, size_t{1}, size_t{70000}, size_t{1} << 20}) {
        const std::string data = patternBytes(size, 7);
        const std::string ours = dir.file("ours");
        FD_t fd = Fopen(ours.c_str(), mode("w9").c_str());
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(writeInPieces(fd, data), static_cast<ssize_t>(size));
        EXPECT_EQ(Fclose(fd), 0);
        // Checking each direction against the real program finds errors that a round trip hides,
        // where writer and reader share the same mistake.
        RunResult r = runCommand(program + " -dc " + shellQuote(ours));
        EXPECT_EQ(r.status, 0) << size << " bytes";
        EXPECT_TRUE(r.out == data) << program << " -dc disagrees for " << size << " bytes";

        RunResult packed = runCommand(program + " -9 -c", data);
        ASSERT_EQ(packed.status, 0);
        const std::string theirs = dir.write("theirs", packed.out);
        fd = Fopen(theirs.c_str(), mode("r").c_str());
        ASSERT_NE(fd, nullptr);
        StreamRead back = readAll(fd);
        EXPECT_EQ(back.lastRc, 0);
        EXPECT_TRUE(back.data == data) << "reading " << program << " -9 output of " << size << " bytes";
        EXPECT_EQ(Ferror(fd), 0);
        EXPECT_EQ(Fclose(fd), 0);
    }
}

TEST_P(CompressedTest, NoContentLeftMeansNoReadOrWrite)
{
    const Layer& layer = GetParam();
    FD_t fd = Fopen(dir.file("none").c_str(), mode("w9").c_str());
    ASSERT_NE(fd, nullptr);
    fdAddDigest(fd, layer.digest, 0);
    // With no content left, both calls return 0, which is not an error. They also leave the
    // operation counts at zero and feed nothing to the digest, which ends up as the digest of
    // empty input.
    fd->bytesRemain = 0;
    EXPECT_EQ(Fwrite("abc", 1, 3, fd), 0);
    char buf[4];
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 0);
    EXPECT_EQ(fd->stats->ops[IOSTAT_WRITE].count, 0);
    EXPECT_EQ(fd->stats->ops[IOSTAT_READ].count, 0);
    EXPECT_EQ(finishDigestHex(fd, layer.digest), digestHex(layer.digest, "")) << "the digest saw nothing";
    fd->bytesRemain = -1;
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_P(CompressedTest, OpenByPathHoldsTwoReferences)
{
    const Layer& layer = GetParam();
    const std::string path = dir.file("own");
    FDIO_t io = *layer.io;
    EXPECT_EQ(io->fopen(dir.file("missing").c_str(), "r"), nullptr);

    // The layer's own open puts the compressor at index 0 instead of stacking it on a file layer,
    // and the layer holds -1 as its descriptor. One of the two references outlives Fclose, so the
    // caller must release it with fdFree.
    FD_t fd = io->fopen(path.c_str(), "w");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->nrefs, 2);
    EXPECT_EQ(fd->topLayer, 0);
    EXPECT_EQ(fd->layers[0].io, io);
    EXPECT_EQ(fd->layers[0].fdno, -1);
    EXPECT_EQ(Fwrite("by path", 1, 7, fd), 7);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(fdFree(fd, layer.openLabel, "compressed_test", __LINE__), nullptr);

    fd = io->fopen(path.c_str(), "r");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(readAll(fd).data, "by path");
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(fdFree(fd, layer.openLabel, "compressed_test", __LINE__), nullptr);
}

TEST_P(CompressedTest, CloseStatisticsPrintOnlyWhenDebugging)
{
    const Layer& layer = GetParam();
    const std::string path = dir.file("stats");
    // Either switch alone is enough to print the statistics: ioDebug or a widened log mask. A mask
    // of 0 in a row means that the mask is left as it is.
    struct Case {
        int debug;
        int mask;
        bool prints;
    } cases[] = {
        {0, 0, false},
        {1, 0, true},
        {0, 0xff, true},
    };
    for (const Case& c : cases) {
        ioDebug = c.debug;
        if (c.mask)
            logSetMask(c.mask);
        FD_t fd = Fopen(path.c_str(), mode("w9").c_str());
        ASSERT_NE(fd, nullptr);
        CaptureFd err(2);
        Fwrite("0123456789", 1, 10, fd);
        Fwrite("abcde", 1, 5, fd);
        EXPECT_EQ(Fclose(fd), 0);
        fd = Fopen(path.c_str(), mode("r").c_str());
        ASSERT_NE(fd, nullptr);
        char buf[5];
        // The 15 bytes went in as two writes (10 and 5) and come out as three reads of 5. The
        // different counts keep the two statistics lines apart, and stopping at 15 bytes avoids a
        // fourth read that would be counted.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 5);
        EXPECT_EQ(Fclose(fd), 0);
        const std::string text = err.finish();

        char writes[128], reads[128];
        snprintf(writes, sizeof writes, "%s:%8d writes, %8ld total bytes in ", layer.label, 2, 15L);
        snprintf(reads, sizeof reads, "%s:%8d reads, %8ld total bytes in ", layer.label, 3, 15L);
        if (c.prints) {
            EXPECT_NE(text.find(writes), std::string::npos) << "ioDebug " << c.debug << ", got:\n" << text;
            EXPECT_NE(text.find(reads), std::string::npos) << "ioDebug " << c.debug << ", got:\n" << text;
            // The first and the last match are the same position, so "reads" appears exactly once,
            // and closing the write stream printed no such line.
            EXPECT_EQ(text.find("reads"), text.rfind("reads")) << "one reads line, after the read stream only";
        } else {
            EXPECT_EQ(text, "") << "nothing may print without debugging";
        }
        // The next row must start from the default state, and TearDown runs only after the whole
        // loop.
        vokioResetState();
        logReset();
    }
}

// The last argument names each run after its layer. GoogleTest wants these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layers, CompressedTest,
                         ::testing::Values(Layer{"gzdio", "gzip", DIGEST_MD5, &gzdio, "GZDIO", "gzdOpen"},
                                           Layer{"bzdio", "bzip2", DIGEST_SHA1, &bzdio, "BZDIO", "bzdOpen"}),
                         [](const ::testing::TestParamInfo<Layer>& info) { return std::string(info.param.name); });

}  // namespace
