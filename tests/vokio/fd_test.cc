// The descriptor object: creation, references, layer stack, statistics,
// digests and the description text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/capture.h"
#include "support/streams.h"
#include "vokio_internal.h"

namespace {

class FdTest : public ::testing::Test {
protected:
    void TearDown() override { vokioResetState(); }
};


TEST_F(FdTest, NewDescriptorHasOnePlainLayerAndOneReference)
{
    FD_t fd = fdNew("test", "fd_test", __LINE__);
    EXPECT_EQ(fd->nrefs, 1);
    EXPECT_EQ(fd->magic, FDMAGIC);
    EXPECT_EQ(fd->topLayer, 0);
    EXPECT_EQ(fdGetIo(fd), fdio);
    EXPECT_EQ(fd->bytesRemain, -1);
    EXPECT_EQ(fd->contentLength, -1);
    EXPECT_EQ(fd->rd_timeoutsecs, 1);
    EXPECT_EQ(fd->urlType, URL_PLAIN);
    ASSERT_NE(fd->stats, nullptr);
    EXPECT_EQ(fd->stats->create.tv_sec, fd->stats->begin.tv_sec);
    EXPECT_EQ(fd->stats->create.tv_usec, fd->stats->begin.tv_usec);

    char expect[64];
    snprintf(expect, sizeof expect, "\t| FD %d fp %p", -1, static_cast<void*>(nullptr));
    EXPECT_STREQ(fdDescribe(fd), expect);
    EXPECT_EQ(fdFree(fd, "test", "fd_test", __LINE__), nullptr);
}

TEST_F(FdTest, ThirdFreeAfterTwoLinksFreesTheObject)
{
    FD_t fd = fdNew("test", "fd_test", __LINE__);
    fdLink(fd, "a", "fd_test", __LINE__);
    fdLink(fd, "b", "fd_test", __LINE__);
    EXPECT_EQ(fdFree(fd, "b", "fd_test", __LINE__), fd);
    EXPECT_EQ(fdFree(fd, "a", "fd_test", __LINE__), fd);
    EXPECT_EQ(fdFree(fd, "test", "fd_test", __LINE__), nullptr);
}

TEST_F(FdTest, ReferenceTracesPrintOnlyWithTheTraceBit)
{
    {
        ioDebug = 1;
        CaptureFd err(2);
        FD_t fd = fdNew("quiet", "fd_test", 7);
        fdFree(fd, "quiet", "fd_test", 8);
        EXPECT_EQ(err.finish(), "");
    }
    ioDebug = static_cast<int>(FD_TRACE_REFS);
    CaptureFd err(2);
    FD_t fd = fdNew("label", "fd_test", 7);
    char head[64];
    snprintf(head, sizeof head, "--> fd  %p ++ 1 label at fd_test:7 ", static_cast<void*>(fd));
    fdFree(fd, "label", "fd_test", 8);
    std::string text = err.finish();
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find("-- 1 label at fd_test:8 "), std::string::npos) << text;
}

TEST_F(FdTest, NinthLayerIsNotPushed)
{
    FD_t fd = fdNew("test", "fd_test", __LINE__);
    for (int i = 0; i < 8; i++)
        fdPush(fd, fdio, nullptr, 100 + i);
    EXPECT_EQ(fd->topLayer, 7);
    EXPECT_EQ(fdGetFdno(fd), 106);  // pushes 1..7 landed; the eighth was dropped
    fdPop(fd);
    EXPECT_EQ(fd->topLayer, 6);
    EXPECT_EQ(fd->layers[7].io, nullptr);
    EXPECT_EQ(fd->layers[7].fdno, -1);
    fdFree(fd, "test", "fd_test", __LINE__);
}

TEST_F(FdTest, DescriptionNamesEveryLayerFromTheTop)
{
    FD_t fd = fdNew("test", "fd_test", __LINE__);
    fdSetFdno(fd, 3);
    fd->bytesRemain = 10;
    fd->chunked = 1;
    int tag = 0;
    fdPush(fd, gzdio, &tag, 3);
    char expect[160];
    snprintf(expect, sizeof expect, " clen 10 chunked\t| GZD %p fdno 3 | FD 3 fp %p", static_cast<void*>(&tag),
             static_cast<void*>(nullptr));
    EXPECT_STREQ(fdDescribe(fd), expect);
    fdPop(fd);
    fdFree(fd, "test", "fd_test", __LINE__);
}

TEST_F(FdTest, FinishingDigestsOutOfOrderKeepsTheOtherRunning)
{
    // MD5 and SHA-1 of "abc" followed by "def".
    const std::string md5abcdef = "e80b5017098950fc58aad83c8c14978e";
    const std::string sha1abcdef = "1f8ac10f23c5b5bc1167bda84b833e5c057a77d2";
    const std::string sha1abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string md5abc = "900150983cd24fb0d6963f7d28e17f72";

    FD_t fd = fdNew("test", "fd_test", __LINE__);
    fdAddDigest(fd, DIGEST_MD5, 0);
    fdAddDigest(fd, DIGEST_SHA1, 0);
    fdUpdateDigests(fd, "abc", 3);
    EXPECT_EQ(finishDigestHex(fd, DIGEST_SHA1), sha1abc);  // slot 1, the highest
    EXPECT_EQ(fd->digestCount, 1);
    fdUpdateDigests(fd, "def", 3);
    EXPECT_EQ(finishDigestHex(fd, DIGEST_MD5), md5abcdef);
    EXPECT_EQ(fd->digestCount, 0);

    fdAddDigest(fd, DIGEST_MD5, 0);
    fdAddDigest(fd, DIGEST_SHA1, 0);
    fdUpdateDigests(fd, "abc", 3);
    EXPECT_EQ(finishDigestHex(fd, DIGEST_MD5), md5abc);  // slot 0 while slot 1 lives
    EXPECT_EQ(fd->digestCount, 2);
    EXPECT_EQ(fd->digests[0].ctx, nullptr);
    fdUpdateDigests(fd, "def", 3);
    EXPECT_EQ(finishDigestHex(fd, DIGEST_SHA1), sha1abcdef);
    EXPECT_EQ(fd->digestCount, 1) << "the top slot went; the empty slot 0 stays counted";

    void* data = &fd;
    size_t len = 99;
    fdFinishDigest(fd, DIGEST_MD5, &data, &len, 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    fdFree(fd, "test", "fd_test", __LINE__);
}

TEST_F(FdTest, FifthDigestIsNotAddedAndFreeFinishesRunningDigests)
{
    FD_t fd = fdNew("test", "fd_test", __LINE__);
    for (int i = 0; i < 5; i++)
        fdAddDigest(fd, DIGEST_MD5, 0);
    EXPECT_EQ(fd->digestCount, 4);
    fdUpdateDigests(fd, "x", 1);
    // Leak checking under the sanitizer build shows the contexts are released.
    EXPECT_EQ(fdFree(fd, "test", "fd_test", __LINE__), nullptr);
}

TEST_F(FdTest, StatisticsCountBytesLowerTheLimitAndKeepTheLastSeek)
{
    FD_t fd = fdNew("test", "fd_test", __LINE__);
    fd->bytesRemain = 100;
    fdStatsEnter(fd, IOSTAT_READ);
    fdStatsExit(fd, IOSTAT_READ, 30);
    fdStatsEnter(fd, IOSTAT_SEEK);
    fdStatsExit(fd, IOSTAT_SEEK, 500);
    fdStatsEnter(fd, IOSTAT_SEEK);
    fdStatsExit(fd, IOSTAT_SEEK, 7);
    EXPECT_EQ(fd->stats->ops[IOSTAT_READ].count, 1);
    EXPECT_EQ(fd->stats->ops[IOSTAT_READ].bytes, 30);
    EXPECT_EQ(fd->stats->ops[IOSTAT_SEEK].bytes, 7);
    EXPECT_EQ(fd->bytesRemain, 70);
    errno = EIO;
    fdStatsExit(fd, IOSTAT_WRITE, -1);
    EXPECT_EQ(fd->savedErrno, EIO);
    fdFree(fd, "test", "fd_test", __LINE__);
}

TEST_F(FdTest, ElapsedTimeBorrowsASecondForNegativeMicroseconds)
{
    struct Case {
        timeval begin, now;
        int32_t ms;
    } cases[] = {
        {{1, 200000}, {2, 100000}, 900},
        {{1, 0}, {1, 999}, 0},
        {{5, 500000}, {7, 500000}, 2000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tvElapsedMs(c.begin, c.now), c.ms) << c.begin.tv_sec << "." << c.begin.tv_usec;
}

TEST_F(FdTest, PrintStatsShowsReadsAndWritesWithLabel)
{
    FD_t fd = fdNew("test", "fd_test", __LINE__);
    for (int i = 0; i < 3; i++) {
        fdStatsEnter(fd, IOSTAT_READ);
        fdStatsExit(fd, IOSTAT_READ, 10);
    }
    char buf[256] = {0};
    FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    fdPrintStats(fd, "GZDIO", f);
    fclose(f);
    EXPECT_STREQ(buf, "GZDIO:       3 reads,       30 total bytes in 0.000 secs\n");
    fdFree(fd, "test", "fd_test", __LINE__);
}

TEST_F(FdTest, FilenoOfNullIsMinusTwo)
{
    EXPECT_EQ(fdFileno(nullptr), -2);
}

using FdDeathTest = FdTest;

TEST_F(FdDeathTest, DeadOrNullDescriptorEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fdLink(nullptr, "x", "fd_test", 1), "fd && fd->magic == FDMAGIC");
    EXPECT_DEATH(fdFree(nullptr, "x", "fd_test", 1), "fd && fd->magic == FDMAGIC");
    EXPECT_DEATH(fdPush(nullptr, fdio, nullptr, 1), "fd && fd->magic == FDMAGIC");
    FileDesc fake{};
    fake.magic = 0x12345678;
    EXPECT_DEATH(fdGetIo(&fake), "fd && fd->magic == FDMAGIC");
}

}  // namespace
