// The gzip layer: round trips with digests, agreement with gzip(1), damaged
// streams, write failures, flush, seek, statistics and traces.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/capture.h"
#include "support/run.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

// GoogleTest builds a fresh fixture, and so a fresh dir, for each test. The resets in TearDown
// take no object: they act on state the tests share, so that one test does not leave it changed
// for the next.
class GzdioTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        vokioResetState();
        logReset();
    }
    TempDir dir;
};

// Takes the stream from the gzip program, so the reading tests do not depend on the layer's own
// writer. EXPECT is used since ASSERT cannot stand in a function that returns a value; on failure
// the caller gets whatever came out.
std::string gzipOf(const std::string& data)
{
    RunResult r = runCommand("gzip -9 -c", data);
    EXPECT_EQ(r.status, 0);
    return r.out;
}

TEST_F(GzdioTest, PushSharesTheDescriptorWithTheLayerBelow)
{
    const std::string path = dir.file("round.gz");

    FD_t fd = Fopen(path.c_str(), "w9.gzdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(fd->topLayer, 1);
    EXPECT_EQ(fdGetIo(fd), gzdio);
    EXPECT_EQ(fd->layers[0].io, ufdio);
    // Checked first, since two layers both holding -1 would pass the comparison that follows.
    EXPECT_GE(fd->layers[1].fdno, 0);
    EXPECT_EQ(fd->layers[1].fdno, fd->layers[0].fdno) << "both layers hold the descriptor";
    EXPECT_EQ(fd->nrefs, 2) << "the opener's reference and the push's";
    EXPECT_EQ(Fclose(fd), 0);
}

// Closes fd while the test holds one more reference: whatever the close
// answers, the stack gives up the opener's and the layer's references (a
// failed close once kept the layer's, and the object leaked), and a failed
// close leaves its error readable through the test's reference.
int closeKeepingOneReference(FD_t fd, const char* what)
{
    // Keeps the object alive past Fclose so that its fields can still be read. With the opener's,
    // the push's and this one the count is 3; the close must give up two, leaving 1.
    fdLink(fd, "test", "gzdio_test", __LINE__);
    int rc = Fclose(fd);
    EXPECT_EQ(fd->magic, FDMAGIC) << what;
    EXPECT_EQ(fd->nrefs, 1) << what << ": only the test's reference may remain";
    if (rc != 0) {
        EXPECT_NE(fd->errorText, nullptr) << what;
    }
    EXPECT_EQ(fdFree(fd, "test", "gzdio_test", __LINE__), nullptr) << what;
    return rc;
}

// For streams whose close has to fail. DamagedStreamsReportAnErrorAndEnd calls
// closeKeepingOneReference directly instead, as it leaves the close result open.
void expectClosedWithError(FD_t fd, const char* what)
{
    EXPECT_NE(closeKeepingOneReference(fd, what), 0) << what;
}

TEST_F(GzdioTest, DamagedStreamsReportAnErrorAndEnd)
{
    if (!haveProgram("gzip"))
        GTEST_SKIP() << "gzip missing";
    const std::string data = patternBytes(50000, 3);
    const std::string good = gzipOf(data);
    ASSERT_GT(good.size(), 100u);
    auto flip = [&](size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x55);
        return s;
    };
    // A gzip stream ends in 8 bytes, a 4-byte CRC and then a 4-byte length. So size - 6 hits the
    // CRC, size - 2 hits the length, and cutting 8 removes exactly the trailer. The header is 10
    // bytes because gzip read standard input and had no file name to store.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut after the header", good.substr(0, 10)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"cut before the trailer", good.substr(0, good.size() - 8)},
        {"last trailer byte missing", good.substr(0, good.size() - 1)},
        {"compressed data changed", flip(good.size() / 3)},
        {"checksum changed", flip(good.size() - 6)},
        {"length changed", flip(good.size() - 2)},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("bad.gz", c.bytes);
        FD_t fd = Fopen(path.c_str(), "r.gzdio");
        ASSERT_NE(fd, nullptr) << c.what;
        StreamRead r = readAll(fd, 1000);
        EXPECT_TRUE(r.sawError) << c.what << ": the last read must fail";
        // Only a bound, since the amount delivered before the error depends on the damage: a bare
        // header yields no data, while a wrong checksum shows up only at the end.
        EXPECT_LE(r.data.size(), data.size()) << c.what;
        EXPECT_EQ(Ferror(fd), -1) << c.what;
        const char* text = Fstrerror(fd);
        ASSERT_NE(text, nullptr) << c.what;
        EXPECT_GT(strlen(text), 0u) << c.what;
        // Later reads keep failing rather than pretending the stream ended.
        char buf[16];
        EXPECT_LT(Fread(buf, 1, sizeof buf, fd), 0) << c.what;

        closeKeepingOneReference(fd, c.what);
    }
}

TEST_F(GzdioTest, TruncatedStreamDeliversItsDataBeforeTheError)
{
    if (!haveProgram("gzip"))
        GTEST_SKIP() << "gzip missing";
    const std::string data = patternBytes(200000, 5);
    const std::string good = gzipOf(data);
    const std::string path = dir.write("cut.gz", good.substr(0, good.size() - 8));
    FD_t fd = Fopen(path.c_str(), "r.gzdio");
    ASSERT_NE(fd, nullptr);
    StreamRead r = readAll(fd, 1 << 16);
    EXPECT_TRUE(r.sawError);
    EXPECT_TRUE(r.data == data) << "all the data was there, only the trailer is missing; got "
                                << r.data.size() << " bytes";
    expectClosedWithError(fd, "truncated");
}

TEST_F(GzdioTest, ErrorTextOutlivesARewind)
{
    if (!haveProgram("gzip"))
        GTEST_SKIP() << "gzip missing";
    const std::string data = patternBytes(30000, 9);
    const std::string good = gzipOf(data);
    const std::string path = dir.write("rewind.gz", good.substr(0, good.size() / 2));
    FD_t fd = Fopen(path.c_str(), "r.gzdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_TRUE(readAll(fd).sawError);
    // zlib lets a cut stream start over, and drops its message on the way.
    EXPECT_EQ(Fseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(Ferror(fd), -1) << "the error stays recorded";
    ASSERT_NE(Fstrerror(fd), nullptr);
    EXPECT_GT(strlen(Fstrerror(fd)), 0u);
    char buf[100];
    // The recorded error does not block reading: after the rewind the data comes again from offset
    // 0, although Ferror has just answered -1.
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 100);
    EXPECT_EQ(std::string(buf, 100), data.substr(0, 100));
    expectClosedWithError(fd, "rewound");
}

TEST_F(GzdioTest, FailedWritesAreReportedWithTheSystemError)
{
    // 5 bytes fit in zlib's buffer, so Fwrite succeeds and the error appears at the close. 4 << 20
    // is 4 MiB, more than the buffer holds, so the device is reached during the write.
    struct Case {
        const char* what;
        size_t size;
        bool writeFails;  // else only the close, which flushes, fails
    } cases[] = {
        {"small write", 5, false},
        {"large write", 4 << 20, true},
    };
    for (const Case& c : cases) {
        // /dev/full opens normally and fails writes with ENOSPC, which gives a full disk without
        // filling one.
        FD_t fd = Fopen("/dev/full", "w9.gzdio");
        ASSERT_NE(fd, nullptr) << c.what;
        // Noise barely compresses, so a large write reaches the device.
        std::string data(c.size, '\0');
        // A linear congruential generator with a fixed seed, so each run writes the same bytes.
        // Its low bits repeat after short periods; the shift and the cast take bits 23 to 30,
        // which vary far more. Unsigned overflow simply wraps.
        unsigned x = 99;
        for (char& ch : data) {
            x = x * 1103515245u + 12345u;
            ch = static_cast<char>(x >> 23);
        }
        ssize_t n = Fwrite(data.data(), 1, data.size(), fd);
        if (c.writeFails) {
            EXPECT_EQ(n, -1) << c.what << ": a failed write answers -1, as every layer's does";
            EXPECT_EQ(Ferror(fd), -1) << c.what;
            EXPECT_EQ(fd->savedErrno, ENOSPC) << c.what;
            ASSERT_NE(Fstrerror(fd), nullptr);
            EXPECT_STREQ(Fstrerror(fd), strerror(ENOSPC)) << c.what;
        } else {
            EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << c.what;
            EXPECT_EQ(Ferror(fd), 0) << c.what;
        }
        expectClosedWithError(fd, c.what);
    }
}

TEST_F(GzdioTest, FailedFlushRecordsTheSystemError)
{
    FD_t fd = Fopen("/dev/full", "w9.gzdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Fwrite("hello", 1, 5, fd), 5) << "small writes stay in zlib";
    EXPECT_EQ(Ferror(fd), 0);
    EXPECT_NE(Fflush(fd), 0);
    EXPECT_EQ(Ferror(fd), -1) << "the flush failure must be recorded";
    EXPECT_EQ(fd->savedErrno, ENOSPC);
    ASSERT_NE(Fstrerror(fd), nullptr);
    EXPECT_STREQ(Fstrerror(fd), strerror(ENOSPC));
    expectClosedWithError(fd, "flush failed");
}

TEST_F(GzdioTest, FlushEmitsASyncPointThatDecompresses)
{
    const std::string path = dir.file("flush.gz");
    FD_t fd = Fopen(path.c_str(), "w9.gzdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Fwrite("hello, world\n", 1, 13, fd), 13);
    EXPECT_EQ(readFile(path).size(), 0u) << "zlib keeps small writes until it must";
    EXPECT_EQ(Fflush(fd), 0);
    const std::string flushed = readFile(path);
    // A 10-byte header plus the 4-byte marker is the least there can be; the check also keeps
    // size() - 4 from wrapping around below.
    ASSERT_GE(flushed.size(), 14u);
    // The length 4 is needed: the literal begins with a zero byte and would otherwise make an
    // empty string.
    EXPECT_EQ(flushed.substr(flushed.size() - 4), std::string("\x00\x00\xff\xff", 4))
        << "a sync flush ends with an empty stored block";
    EXPECT_EQ(Fclose(fd), 0);

    // What had been flushed reads back although the stream was not ended.
    const std::string partial = dir.write("partial.gz", flushed);
    fd = Fopen(partial.c_str(), "r.gzdio");
    // Zeroed so that the 13 bytes read are followed by a terminator for EXPECT_STREQ.
    char buf[64] = {0};
    EXPECT_EQ(Fread(buf, 1, 13, fd), 13);
    EXPECT_STREQ(buf, "hello, world\n");
    closeKeepingOneReference(fd, "unended stream");
}

TEST_F(GzdioTest, SeekMovesInTheUncompressedData)
{
    const std::string data = patternBytes(20000, 2);
    const std::string path = dir.file("seek.gz");
    FD_t fd = Fopen(path.c_str(), "w9.gzdio");
    Fwrite(data.data(), 1, data.size(), fd);
    Fclose(fd);

    fd = Fopen(path.c_str(), "r.gzdio");
    ASSERT_NE(fd, nullptr);
    // Fseek answers the new offset, unlike the C library's fseek, which answers 0.
    EXPECT_EQ(Fseek(fd, 12345, SEEK_SET), 12345);
    char buf[10];
    ASSERT_EQ(Fread(buf, 1, sizeof buf, fd), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(12345, 10));
    EXPECT_EQ(Fseek(fd, 5, SEEK_SET), 5) << "backwards means starting over";
    ASSERT_EQ(Fread(buf, 1, sizeof buf, fd), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(5, 10));
    EXPECT_EQ(fd->stats->ops[IOSTAT_SEEK].count, 2);
    // The byte figure is the position reached by the last seek, 5, not the sum 12350.
    EXPECT_EQ(fd->stats->ops[IOSTAT_SEEK].bytes, 5);
    EXPECT_EQ(Ferror(fd), 0);
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(GzdioTest, SeekWithAByteLimitEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = dir.file("limit.gz");
    FD_t fd = Fopen(path.c_str(), "w9.gzdio");
    ASSERT_NE(fd, nullptr);
    fd->bytesRemain = 100;
    EXPECT_DEATH(Fseek(fd, 0, SEEK_SET), "fd->bytesRemain == -1");
    // The death took place in a child process, so here fd is still open with the limit at 100; it
    // goes back to the value the assertion demands before the close.
    fd->bytesRemain = -1;
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(GzdioTest, PushRefusesModesOtherThanReadAndWrite)
{
    const std::string path = dir.file("plain");
    FD_t fd = Fopen(path.c_str(), "wb.ufdio");
    ASSERT_NE(fd, nullptr);
    const int fdno = Fileno(fd);
    // A refused push must leave the stack as it was: top layer 0, only the opener's reference and
    // the same descriptor number. The write and close below rely on that.
    for (const char* mode : {"a", "x", ""}) {
        EXPECT_EQ(gzdFdopen(fd, mode), nullptr) << "mode \"" << mode << "\"";
        EXPECT_EQ(fd->topLayer, 0);
        EXPECT_EQ(fd->nrefs, 1);
        EXPECT_EQ(Fileno(fd), fdno);
    }
    EXPECT_EQ(gzdFdopen(fd, nullptr), nullptr);
    EXPECT_EQ(Fwrite("still usable", 1, 12, fd), 12);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(readFile(path), "still usable");

    // A refused layer makes the whole open fail; the caller does not get the plain layer alone.
    EXPECT_EQ(Fopen(dir.file("append.gz").c_str(), "a.gzdio"), nullptr);
}

// fdNew alone gives an object with no open descriptor, so there is nothing for zlib to attach to.
// The failed push must not keep a reference: the single fdFree below still ends the object.
TEST_F(GzdioTest, PushOnADescriptorWithoutNumberFails)
{
    FD_t fd = fdNew("test", "gzdio_test", __LINE__);
    EXPECT_EQ(gzdFdopen(fd, "r"), nullptr);
    EXPECT_EQ(fd->topLayer, 0);
    EXPECT_EQ(fdFree(fd, "test", "gzdio_test", __LINE__), nullptr);
}

TEST_F(GzdioTest, OpenByPathRefusesModesOtherThanReadAndWrite)
{
    EXPECT_EQ(gzdio->fopen(dir.file("own.gz").c_str(), "a"), nullptr);
    EXPECT_EQ(gzdio->fopen(dir.file("own.gz").c_str(), "x"), nullptr);
}

TEST_F(GzdioTest, CloseReleasesTheDescriptorOnce)
{
    const std::string path = dir.file("once.gz");
    FD_t fd = Fopen(path.c_str(), "w9.gzdio");
    ASSERT_NE(fd, nullptr);
    const int fdno = Fileno(fd);
    EXPECT_EQ(Fclose(fd), 0) << "the plain layer must not close the number again";
    // F_GETFD fails with EBADF only for a number that is not open, so this shows the descriptor
    // was really closed.
    EXPECT_EQ(fcntl(fdno, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(GzdioTest, TracesFollowTheTraceBit)
{
    const std::string path = dir.file("trace.gz");
    FD_t fd = Fopen(path.c_str(), "w9.gzdio");
    ASSERT_NE(fd, nullptr);
    {
        CaptureFd err(2);
        Fwrite("abc", 1, 3, fd);
        EXPECT_EQ(err.finish(), "") << "no trace without the bit";
    }
    fd->flags |= FD_TRACE_IO;
    CaptureFd err(2);
    const char buf[] = "hello";
    Fwrite(buf, 1, 5, fd);
    // Built before the close, as fdDescribe needs a live fd. The count is printed in hex by %lx,
    // which for 5 reads the same as decimal.
    char expectWrite[256];
    snprintf(expectWrite, sizeof expectWrite, "==>\tgzdWrite(%p,%p,%u) rc %lx %s\n", static_cast<void*>(fd),
             static_cast<const void*>(buf), 5u, 5ul, fdDescribe(fd));
    char expectClose[256];
    // Ends after the error number, so what follows it in the trace is left unchecked.
    snprintf(expectClose, sizeof expectClose, "==>\tgzdClose(%p) zerror %d ", static_cast<void*>(fd), 0);
    Fclose(fd);
    const std::string text = err.finish();
    EXPECT_NE(text.find(expectWrite), std::string::npos) << text;
    EXPECT_NE(text.find(expectClose), std::string::npos) << text;
}

}  // namespace
