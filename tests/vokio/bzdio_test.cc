// The bzip2 layer: round trips with digests, agreement with bzip2(1), the
// end of a stream, damaged streams, write failures, seek, flush, statistics.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/capture.h"
#include "support/run.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

class BzdioTest : public ::testing::Test {
protected:
    // Tests change settings that belong to the whole process, such as the debug level. GoogleTest
    // calls TearDown even after a failed ASSERT, so the next test starts from the reset state.
    void TearDown() override
    {
        vokioResetState();
        logReset();
    }
    TempDir dir;
};

// Needs the bzip2 program; the tests that call this check haveProgram first and skip without it.
std::string bzip2Of(const std::string& data)
{
    RunResult r = runCommand("bzip2 -9 -c", data);
    EXPECT_EQ(r.status, 0);
    return r.out;
}

TEST_F(BzdioTest, PushTakesTheDescriptorFromTheLayerBelow)
{
    const std::string path = dir.file("round.bz2");

    FD_t fd = Fopen(path.c_str(), "w9.bzdio");
    ASSERT_NE(fd, nullptr);
    // Opening with ".bzdio" stacks two layers on one object: index 0 is the plain file, index 1
    // the compressor. The descriptor moves up, so that one layer owns it and Fileno finds it at
    // the top. The push takes a second reference, which Fclose has to drop as well.
    ASSERT_EQ(fd->topLayer, 1);
    EXPECT_EQ(fdGetIo(fd), bzdio);
    EXPECT_EQ(fd->layers[0].fdno, -1) << "the layer below gave its descriptor up";
    EXPECT_GE(fd->layers[1].fdno, 0);
    EXPECT_EQ(Fileno(fd), fd->layers[1].fdno);
    EXPECT_EQ(fd->nrefs, 2);
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(BzdioTest, ModeDigitChoosesTheBlockSize)
{
    struct Case {
        const char* mode;
        char level;
    } cases[] = {{"w9.bzdio", '9'}, {"w1.bzdio", '1'}, {"wb5.bzdio", '5'}, {"w.bzdio", '9'}};
    // A bzip2 file begins with "BZh" and the block size digit, so the fourth byte shows which
    // level reached the library. "wb5" has the digit behind another letter, and "w" without a
    // digit gives 9.
    for (const Case& c : cases) {
        const std::string path = dir.file("level.bz2");
        FD_t fd = Fopen(path.c_str(), c.mode);
        ASSERT_NE(fd, nullptr) << c.mode;
        Fwrite("x", 1, 1, fd);
        EXPECT_EQ(Fclose(fd), 0);
        EXPECT_EQ(readFile(path).substr(0, 4), std::string("BZh") + c.level) << c.mode;
    }
}

TEST_F(BzdioTest, ReadsAfterTheEndGiveNothing)
{
    const std::string path = dir.file("end.bz2");
    FD_t fd = Fopen(path.c_str(), "w9.bzdio");
    Fwrite("short stream", 1, 12, fd);
    Fclose(fd);

    fd = Fopen(path.c_str(), "r.bzdio");
    ASSERT_NE(fd, nullptr);
    // The zeroed buffer ends the 12 bytes with a NUL, which the string comparison needs.
    char buf[64] = {0};
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 12);
    EXPECT_STREQ(buf, "short stream");
    // The end has to stay an end: repeated reads return 0 and must not turn into an error from a
    // library stream that is already finished.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 0) << "read " << i << " after the end";
    EXPECT_EQ(Ferror(fd), 0);
    EXPECT_EQ(fd->errorText, nullptr);
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(BzdioTest, DamagedStreamsReportTheLibraryText)
{
    if (!haveProgram("bzip2"))
        GTEST_SKIP() << "bzip2 missing";
    const std::string data = patternBytes(50000, 3);
    const std::string good = bzip2Of(data);
    // The cases below cut off 6 bytes, halve the stream and change 4 bytes from its middle on,
    // which needs a stream of reasonable size.
    ASSERT_GT(good.size(), 100u);
    // XOR with a nonzero value changes each of the four bytes whatever it held, so the damage
    // can't happen to leave the stream intact.
    auto changed = [&](size_t at) {
        std::string s = good;
        for (size_t i = at; i < at + 4; i++)
            s[i] = static_cast<char>(s[i] ^ 0x5a);
        return s;
    };
    // A stream that stops early, even at zero bytes, is an unexpected end. "BZx" swaps the third
    // signature byte and keeps the length, which gives the separate text for a bad signature.
    struct Case {
        const char* what;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"empty", "", "UNEXPECTED_EOF"},
        {"only the signature", good.substr(0, 4), "UNEXPECTED_EOF"},
        {"cut in the middle", good.substr(0, good.size() / 2), "UNEXPECTED_EOF"},
        {"end marker missing", good.substr(0, good.size() - 6), "UNEXPECTED_EOF"},
        {"signature changed", "BZx" + good.substr(3), "DATA_ERROR_MAGIC"},
        {"block data changed", changed(good.size() / 2), "DATA_ERROR"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("bad.bz2", c.bytes);
        FD_t fd = Fopen(path.c_str(), "r.bzdio");
        // Opening succeeds even for an empty or damaged file, because the layer looks at the data
        // with the first read.
        ASSERT_NE(fd, nullptr) << c.what;
        StreamRead r = readAll(fd, 1000);
        EXPECT_TRUE(r.sawError) << c.what;
        EXPECT_EQ(r.lastRc, -1) << c.what;
        EXPECT_EQ(Ferror(fd), -1) << c.what;
        ASSERT_NE(Fstrerror(fd), nullptr) << c.what;
        EXPECT_STREQ(Fstrerror(fd), c.text) << c.what;
        char buf[16];
        // The error sticks to the stream: a later read gives -1 again, not 0, so a caller can't
        // mistake the damage for a normal end. Closing the stream still returns 0.
        EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), -1) << c.what << ": later reads fail too";
        EXPECT_EQ(Fclose(fd), 0) << c.what;
    }
}

TEST_F(BzdioTest, FailedFinalWriteIsReported)
{
    // Linux fails writes to /dev/full with ENOSPC. Four bytes stay inside the compressor, so the
    // Fwrite below succeeds and the error first appears when Fclose writes out the rest.
    FD_t fd = Fopen("/dev/full", "w9.bzdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(Fwrite("lost", 1, 4, fd), 4) << "the compressor keeps it";
    EXPECT_EQ(Ferror(fd), 0);
    // An extra reference keeps the object past Fclose to show its error.
    fdLink(fd, "test", "bzdio_test", __LINE__);
    EXPECT_EQ(Fclose(fd), -1);
    EXPECT_STREQ(fd->errorText, "IO_ERROR");
    EXPECT_EQ(fd->savedErrno, ENOSPC);
    // Opening gave two references and fdLink a third. Fclose drops two of them, and the fdFree
    // below drops the last one and returns null. Without the extra reference these checks would
    // read a freed object.
    EXPECT_EQ(fd->nrefs, 1) << "the bzip2 close drops its reference even when it fails";
    EXPECT_EQ(fdFree(fd, "test", "bzdio_test", __LINE__), nullptr);
}

TEST_F(BzdioTest, FailedWriteIsReported)
{
    FD_t fd = Fopen("/dev/full", "w9.bzdio");
    ASSERT_NE(fd, nullptr);
    // Noise does not compress, so the compressor must write as it goes.
    std::string data(4 << 20, '\0');
    unsigned x = 7;
    for (char& ch : data) {
        x = x * 1103515245u + 12345u;
        // The byte comes from bits 23 to 30 of the generator. Its low bits repeat after short
        // periods (the lowest eight after 256 steps) and would compress well. Unsigned overflow
        // just wraps, so the sequence is the same on every run.
        ch = static_cast<char>(x >> 23);
    }
    // 4 MiB is several times the largest bzip2 block of 900,000 bytes, so output is due during
    // this call and the failure shows here, before the close.
    EXPECT_EQ(Fwrite(data.data(), 1, data.size(), fd), -1);
    EXPECT_EQ(Ferror(fd), -1);
    ASSERT_NE(Fstrerror(fd), nullptr);
    EXPECT_STREQ(Fstrerror(fd), "IO_ERROR");
    EXPECT_EQ(Fclose(fd), -1);
}

TEST_F(BzdioTest, FailedPushKeepsTheDescriptorBelow)
{
    // POSIX hands out the lowest free descriptor number, so a descriptor left open by a failed
    // Fopen would raise this number.
    const int before = lowestFreeFd();
    // Appending is not a bzip2 mode: the library reads, which a descriptor
    // opened for writing refuses.
    EXPECT_EQ(Fopen(dir.file("append.bz2").c_str(), "a.bzdio"), nullptr);
    EXPECT_EQ(lowestFreeFd(), before) << "no descriptor leaked";

    const std::string path = dir.file("plain");
    FD_t fd = Fopen(path.c_str(), "wb.ufdio");
    ASSERT_NE(fd, nullptr);
    const int fdno = Fileno(fd);
    // A null mode is refused and the file layer keeps its descriptor. The next call gets further:
    // "r" asks the library to read from a descriptor opened for writing, so the push must be
    // undone, with the layer index, the reference count and the descriptor as before.
    EXPECT_EQ(bzdFdopen(fd, nullptr), nullptr);
    EXPECT_EQ(fdFileno(fd), fdno);
    EXPECT_EQ(bzdFdopen(fd, "r"), nullptr);
    EXPECT_EQ(fdFileno(fd), fdno) << "the descriptor went back to the layer below";
    EXPECT_EQ(fd->topLayer, 0);
    EXPECT_EQ(fd->nrefs, 1);
    // Writing plain bytes afterwards shows that the object still works as an ordinary file and
    // that the failed push put nothing into it.
    EXPECT_EQ(Fwrite("still usable", 1, 12, fd), 12);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(readFile(path), "still usable");
    EXPECT_EQ(lowestFreeFd(), before);
}

TEST_F(BzdioTest, SeekIsRefusedAndFlushSucceeds)
{
    const std::string path = dir.file("seek.bz2");
    FD_t fd = Fopen(path.c_str(), "w9.bzdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(Fflush(fd), 0);
    // A compressed stream can't be repositioned, so both directions return -2, even for a seek to
    // the start of a stream with nothing written. The refusal doesn't spoil the stream, which
    // still closes with 0.
    EXPECT_EQ(Fseek(fd, 0, SEEK_SET), -2);
    EXPECT_EQ(Fclose(fd), 0);

    fd = Fopen(path.c_str(), "r.bzdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(Fseek(fd, 10, SEEK_CUR), -2);
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(BzdioTest, SeekOnAnotherLayerEndsTheProgram)
{
    // The threadsafe style runs the test binary again for the child process instead of going on
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FD_t fd = fdNew("test", "bzdio_test", __LINE__);
    // The pattern is a regular expression, hence the escaped parentheses around the asserted
    // condition. The call dies in the child process, so the parent still owns `fd` and frees it
    // below.
    EXPECT_DEATH(bzdSeek(fd, 0, SEEK_SET), "fdGetIo\\(fd\\) == bzdio");
    fdFree(fd, "test", "bzdio_test", __LINE__);
}

TEST_F(BzdioTest, OpenByPathPassesTheModeOn)
{
    const std::string path = dir.file("own.bz2");
    // Calling the table's own open skips Fopen and its stacking. The object comes back with two
    // references: Fclose drops one, and the fdFree below drops the one taken under "bzdOpen" and
    // returns null.
    FD_t fd = bzdio->fopen(path.c_str(), "w2");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(Fwrite("by path", 1, 7, fd), 7);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(fdFree(fd, "bzdOpen", "bzdio_test", __LINE__), nullptr);
    EXPECT_EQ(readFile(path).substr(0, 4), "BZh2") << "the digit picks the block size";
}

TEST_F(BzdioTest, FileOfSeveralStreamsReadsWholeAsBzip2Does)
{
    if (!haveProgram("bzip2"))
        GTEST_SKIP() << "bzip2 missing";
    const std::string a = patternBytes(30000, 1);
    const std::string b = patternBytes(70000, 2);
    const std::string c = "tail\n";
    const std::string one = bzip2Of(a) + bzip2Of(b) + bzip2Of(c);
    // Streams placed one after another form a valid bzip2 file, so the reader must go on when one
    // ends. An empty stream in the middle must not pass for the end of the file, and bytes behind
    // the last stream that don't start a new one are ignored.
    struct Case {
        const char* name;
        std::string bytes;
        std::string data;
    } cases[] = {
        {"three streams", one, a + b + c},
        {"an empty stream between", bzip2Of(a) + bzip2Of("") + bzip2Of(c), a + c},
        {"trailing garbage", bzip2Of(a) + "not bzip2 data", a},
    };
    for (const Case& k : cases) {
        const std::string path = dir.write("multi.bz2", k.bytes);
        // The real program reads the same file first, so a mistake in the expected data shows up
        // as such and isn't blamed on the layer.
        RunResult ref = runCommand("bzip2 -dc " + shellQuote(path));
        EXPECT_EQ(ref.status, 0) << k.name;
        EXPECT_TRUE(ref.out == k.data) << k.name << ": the reference disagrees";
        // The first stream holds 30000 bytes. Chunks of 1000 end exactly on its boundary, while a
        // chunk of 65536 reaches across it into the next stream.
        for (size_t chunk : {size_t{1000}, size_t{1} << 16}) {
            FD_t fd = Fopen(path.c_str(), "r.bzdio");
            ASSERT_NE(fd, nullptr) << k.name;
            StreamRead r = readAll(fd, chunk);
            EXPECT_FALSE(r.sawError) << k.name;
            EXPECT_EQ(r.lastRc, 0) << k.name;
            EXPECT_TRUE(r.data == k.data) << k.name << ": read " << r.data.size() << " of " << k.data.size();
            EXPECT_EQ(Ferror(fd), 0) << k.name;
            EXPECT_EQ(Fclose(fd), 0) << k.name;
        }
    }
}

TEST_F(BzdioTest, DamageInALaterStreamIsAnError)
{
    if (!haveProgram("bzip2"))
        GTEST_SKIP() << "bzip2 missing";
    const std::string first = bzip2Of(patternBytes(20000, 3));
    std::string second = bzip2Of(patternBytes(20000, 4));
    // The damage is in the middle of the second stream, behind an intact signature. The reader
    // must neither treat it as ignorable trailing bytes nor hold back the 20000 bytes of the first
    // stream.
    second[second.size() / 2] = static_cast<char>(second[second.size() / 2] ^ 0x55);
    const std::string path = dir.write("bad.bz2", first + second);
    FD_t fd = Fopen(path.c_str(), "r.bzdio");
    ASSERT_NE(fd, nullptr);
    StreamRead r = readAll(fd, 4096);
    EXPECT_TRUE(r.sawError);
    EXPECT_GE(r.data.size(), 20000u) << "the first stream was delivered";
    EXPECT_NE(Ferror(fd), 0);
    Fclose(fd);
}

TEST_F(BzdioTest, CloseTraceFollowsTheTraceBit)
{
    const std::string path = dir.file("trace.bz2");
    FD_t fd = Fopen(path.c_str(), "w9.bzdio");
    ASSERT_NE(fd, nullptr);
    fd->flags |= FD_TRACE_IO;
    char expect[128];
    // The expected text is built with the object's own address, so a trace line for another object
    // wouldn't match. It is searched for as a part of the output, and whatever follows "rc 0 "
    // isn't checked.
    snprintf(expect, sizeof expect, "==>\tbzdClose(%p) rc %lx ", static_cast<void*>(fd), 0ul);
    CaptureFd err(2);
    EXPECT_EQ(Fclose(fd), 0);
    const std::string text = err.finish();
    EXPECT_NE(text.find(expect), std::string::npos) << text;
}

}  // namespace
