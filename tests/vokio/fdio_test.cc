// The plain descriptor layer on real files and pipes.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/capture.h"
#include "support/tempdir.h"
#include "vokio_internal.h"

namespace {

class FdioTest : public ::testing::Test {
protected:
    void TearDown() override { vokioResetState(); }
    TempDir dir;
};

// A pipe whose read end is wrapped in a plain descriptor object.
struct PipeFd {
    int w = -1;
    FD_t fd = nullptr;
    PipeFd()
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        w = p[1];
        fd = fdNew("pipe", "fdio_test", __LINE__);
        fdSetFdno(fd, p[0]);
    }
    void send(const std::string& s) { EXPECT_EQ(write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void hangUp()
    {
        if (w >= 0)
            close(w);
        w = -1;
    }
    ~PipeFd()
    {
        hangUp();
        fdClose(fd);
    }
};

TEST_F(FdioTest, WriteSeekReadRoundTrip)
{
    std::string path = dir.file("a");
    FD_t fd = fdOpen(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->flags, static_cast<uint32_t>(O_RDWR | O_CREAT));
    EXPECT_EQ(fdWrite(fd, "hello world", 11), 11);
    EXPECT_EQ(fdSeek(fd, 6, SEEK_SET), 6);
    EXPECT_EQ(fd->stats->ops[IOSTAT_SEEK].bytes, 6);
    char buf[16] = {0};
    EXPECT_EQ(fdRead(fd, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(fdRead(fd, buf, sizeof buf), 0);
    EXPECT_EQ(fdSize(fd), 11);
    EXPECT_EQ(fd->stats->ops[IOSTAT_READ].count, 2);
    EXPECT_EQ(fd->stats->ops[IOSTAT_WRITE].bytes, 11);
    EXPECT_EQ(fdClose(fd), 0);
}

TEST_F(FdioTest, SeekPastTwoGibIsASuccessNotAFailure)
{
    // A sparse file of 3 GiB: the position does not fit the int result.
    std::string path = dir.file("big");
    FD_t fd = fdOpen(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(fd, nullptr);
    const int64_t far = int64_t{3} << 30;
    ASSERT_EQ(ftruncate(fdFileno(fd), far + 4), 0);
    EXPECT_EQ(fdSeek(fd, far, SEEK_SET), INT_MAX);
    EXPECT_EQ(fd->stats->ops[IOSTAT_SEEK].bytes, far) << "the statistics keep the whole position";
    EXPECT_EQ(fdWrite(fd, "tail", 4), 4);
    EXPECT_EQ(fdSeek(fd, -4, SEEK_END), INT_MAX);
    char buf[4];
    EXPECT_EQ(fdRead(fd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    EXPECT_EQ(fdSeek(fd, -1, SEEK_SET), -1) << "a real failure stays -1";
    EXPECT_EQ(fdClose(fd), 0);
}

TEST_F(FdioTest, OpenFailureReturnsNullWithErrno)
{
    errno = 0;
    EXPECT_EQ(fdOpen(dir.file("missing/x").c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FdioTest, ByteLimitCapsReadsAndStopsAtZero)
{
    std::string path = dir.write("f", std::string(100, 'x'));
    FD_t fd = fdOpen(path.c_str(), O_RDONLY, 0);
    fd->bytesRemain = 10;
    char buf[100];
    EXPECT_EQ(fdRead(fd, buf, 100), 10);
    EXPECT_EQ(fd->bytesRemain, 0);
    EXPECT_EQ(fdRead(fd, buf, 100), 0);
    EXPECT_EQ(fdWrite(fd, buf, 100), 0);
    EXPECT_EQ(fd->stats->ops[IOSTAT_READ].count, 1) << "a read at the end must not reach the system";
    fdClose(fd);
}

TEST_F(FdioTest, ChunkedWritesFrameEveryBlock)
{
    std::string path = dir.file("chunks");
    FD_t fd = fdOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fd->chunked = 1;
    EXPECT_EQ(fdWrite(fd, "abcdefghijklmnopqrstuvwxyz", 26), 26);
    EXPECT_EQ(fdWrite(fd, "", 0), 0);
    fdClose(fd);
    EXPECT_EQ(readFile(path), "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n");
}

TEST_F(FdioTest, FailedChunkHeaderFailsTheWrite)
{
    std::string path = dir.write("ro", "");
    FD_t fd = fdOpen(path.c_str(), O_RDONLY, 0);
    fd->chunked = 1;
    EXPECT_EQ(fdWrite(fd, "abc", 3), -1);
    EXPECT_EQ(fd->savedErrno, EBADF);
    EXPECT_EQ(fd->stats->ops[IOSTAT_WRITE].count, 0) << "no data may follow a lost chunk header";
    fdClose(fd);
}

TEST_F(FdioTest, DigestsSeeWrittenBytesEvenWhenTheWriteFails)
{
    std::string path = dir.write("ro", "");
    FD_t fd = fdOpen(path.c_str(), O_RDONLY, 0);
    fdAddDigest(fd, DIGEST_MD5, 0);
    EXPECT_EQ(fdWrite(fd, "abc", 3), -1);
    EXPECT_EQ(fd->savedErrno, EBADF);
    void* hex = nullptr;
    fdFinishDigest(fd, DIGEST_MD5, &hex, nullptr, 1);
    EXPECT_STREQ(static_cast<char*>(hex), "900150983cd24fb0d6963f7d28e17f72");
    free(hex);
    fdClose(fd);
}

TEST_F(FdioTest, CloseWithoutDescriptorAnswersMinusTwoAndFrees)
{
    FD_t fd = fdNew("test", "fdio_test", __LINE__);
    EXPECT_EQ(fdClose(fd), -2);  // the one reference went with it
    EXPECT_EQ(fdClose(nullptr), -2);
}

TEST_F(FdioTest, ReadLineStopsAtLineEndSizeOrEnd)
{
    struct Case {
        std::string input;
        size_t size;
        int result;
        std::string text;
    } cases[] = {
        {"abc\ndef", 10, 4, "abc\n"},
        {"abc\ndef", 2, 2, "ab"},
        {"abc", 10, 3, "abc"},
        {"", 10, 0, ""},
    };
    for (const Case& c : cases) {
        PipeFd p;
        p.send(c.input);
        p.hangUp();
        char buf[32];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(fdReadLine(p.fd, buf, c.size), c.result) << c.input;
        EXPECT_EQ(std::string(buf), c.text) << "the text must be NUL-terminated: " << c.input;
    }
}

TEST_F(FdioTest, ReadLineWithoutDescriptorLeavesAnEmptyText)
{
    FD_t fd = fdNew("test", "fdio_test", __LINE__);
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(fdReadLine(fd, buf, 4), 0);
    EXPECT_EQ(buf[0], '\0');
    fdFree(fd, "test", "fdio_test", __LINE__);
}

TEST_F(FdioTest, OpenTracesHideThePasswordOfAUrlShapedPath)
{
    // A local path that reads like a URL: "ftp:" / "" / "joe:s3cret@h" / "x".
    ASSERT_EQ(mkdir(dir.file("ftp:").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("ftp:/joe:s3cret@h").c_str(), 0755), 0);
    dir.write("ftp:/joe:s3cret@h/x", "x");
    FD_t gz = Fopen(dir.file("ftp:/joe:s3cret@h/x.gz").c_str(), "w9.gzdio");
    ASSERT_NE(gz, nullptr);
    Fclose(gz);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ioDebug = static_cast<int>(FD_TRACE_IO);
    CaptureFd err(2);
    FD_t fd = fdOpen("ftp://joe:s3cret@h/x", O_RDONLY, 0);
    FD_t zd = gzdio->fopen("ftp://joe:s3cret@h/x.gz", "r");
    std::string text = err.finish();
    ioDebug = 0;
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(zd, nullptr);
    fdClose(fd);
    gzdClose(zd);
    fdFree(zd, "test", "fdio_test", __LINE__);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("==>\tfdOpen(\"ftp://joe:********@h/x\",0,00) "), std::string::npos) << text;
    EXPECT_NE(text.find("==>\tgzdOpen(\"ftp://joe:********@h/x.gz\", \"r\") "), std::string::npos) << text;
}

TEST_F(FdioTest, ReadLineTimesOutWithoutData)
{
    PipeFd p;
    p.fd->rd_timeoutsecs = 0;
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(fdReadLine(p.fd, buf, 4), -1);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(FdioTest, ReadFullyCollectsPipeDeliveriesUntilTheEnd)
{
    PipeFd p;
    std::thread writer([&] {
        p.send("0123456789");
        usleep(20000);
        p.send("abcdef");
        p.hangUp();
    });
    char buf[32];
    EXPECT_EQ(fdReadFully(p.fd, buf, 32), 16);
    writer.join();
    EXPECT_EQ(std::string(buf, 16), "0123456789abcdef");
}

TEST_F(FdioTest, ReadFullyReadsARegularFileInOneCall)
{
    std::string path = dir.write("reg", "abcdefgh");
    FD_t fd = fdOpen(path.c_str(), O_RDONLY, 0);
    char buf[8];
    EXPECT_EQ(fdReadFully(fd, buf, 8), 8);
    EXPECT_EQ(fd->stats->ops[IOSTAT_READ].count, 1);
    fdClose(fd);
}

TEST_F(FdioTest, DupGivesAnIndependentDescriptor)
{
    std::string path = dir.write("d", "data");
    int raw = open(path.c_str(), O_RDONLY);
    FD_t fd = fdDup(raw);
    ASSERT_NE(fd, nullptr);
    EXPECT_NE(fdFileno(fd), raw);
    close(raw);
    char buf[4];
    EXPECT_EQ(fdRead(fd, buf, 4), 4);
    EXPECT_EQ(fdClose(fd), 0);
    EXPECT_EQ(fdDup(-1), nullptr);
}

TEST_F(FdioTest, ReadinessOfPipeEnds)
{
    PipeFd p;
    EXPECT_EQ(fdReadable(p.fd, 0), 0);
    p.send("x");
    EXPECT_EQ(fdReadable(p.fd, 0), 1);
    FD_t none = fdNew("test", "fdio_test", __LINE__);
    EXPECT_EQ(fdReadable(none, 0), -1);
    EXPECT_EQ(fdWritable(none, 0), -1);
    fdFree(none, "test", "fdio_test", __LINE__);
}

TEST_F(FdioTest, SizeUsesAnnouncedLengthFirst)
{
    FD_t fd = fdNew("test", "fdio_test", __LINE__);
    fd->urlType = URL_HTTP;
    EXPECT_EQ(fdSize(fd), -1);
    fd->contentLength = 500;
    EXPECT_EQ(fdSize(fd), 500);
    fdFree(fd, "test", "fdio_test", __LINE__);
}

TEST_F(FdioTest, SeekWithAByteLimitEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FD_t fd = fdNew("test", "fdio_test", __LINE__);
    fd->bytesRemain = 5;
    EXPECT_DEATH(fdSeek(fd, 0, SEEK_SET), "fd->bytesRemain == -1");
    fdFree(fd, "test", "fdio_test", __LINE__);
}

TEST_F(FdioTest, IoTraceLinesPrintWhenAsked)
{
    std::string path = dir.write("t", "abc");
    ioDebug = static_cast<int>(FD_TRACE_IO);
    CaptureFd err(2);
    FD_t fd = fdOpen(path.c_str(), O_RDONLY, 0);
    char buf[4];
    fdRead(fd, buf, 4);
    fdClose(fd);
    std::string text = err.finish();
    EXPECT_NE(text.find("==>\tfdOpen(\"" + path + "\",0,00) "), std::string::npos) << text;
    EXPECT_NE(text.find(",4) rc 3 "), std::string::npos) << text;
    EXPECT_NE(text.find(") rc 0 "), std::string::npos) << text;
}

}  // namespace
