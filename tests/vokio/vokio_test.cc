// The file API: mode strings, layer stacks, dispatch, close results,
// error reporting and whole-file reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/capture.h"
#include "support/tempdir.h"
#include "vokio_internal.h"

namespace {

class FileApiTest : public ::testing::Test {
protected:
    void TearDown() override { vokioResetState(); }
    TempDir dir;
};

// Puts `fd` in place of standard input until destruction.
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(dup(0)) { dup2(fd, 0); }
    ~StdinFrom()
    {
        dup2(saved_, 0);
        close(saved_);
    }

private:
    int saved_;
};

TEST(ParseOpenMode, SplitsModeTextLayerAndFlags)
{
    struct Case {
        const char* mode;
        const char* stdio;
        const char* other;
        const char* layer;  // nullptr: none
        int flags;
    } cases[] = {
        {"rb.ufdio", "rb", "", "ufdio", O_RDONLY},
        {"w9.gzdio", "w", "9", "gzdio", O_WRONLY | O_CREAT | O_TRUNC},
        {"a+", "a+", "", nullptr, O_RDWR | O_CREAT | O_APPEND},
        {"rt", "rt", "", nullptr, O_RDONLY},
        {"r", "r", "", nullptr, O_RDONLY},
        {"r.", "r", "", nullptr, O_RDONLY},
        {"wx", "wx", "", nullptr, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL},
        {"r+b.fdio", "r+b", "", "fdio", O_RDWR},
        {"w9fh.x.y", "w", "9fh", "x.y", O_WRONLY | O_CREAT | O_TRUNC},
    };
    for (const Case& c : cases) {
        char stdioText[20], other[20];
        const char* layer = nullptr;
        int flags = -1;
        parseOpenMode(c.mode, stdioText, sizeof stdioText, other, sizeof other, &layer, &flags);
        EXPECT_STREQ(stdioText, c.stdio) << c.mode;
        EXPECT_STREQ(other, c.other) << c.mode;
        if (c.layer)
            EXPECT_STREQ(layer, c.layer) << c.mode;
        else
            EXPECT_EQ(layer, nullptr) << c.mode;
        EXPECT_EQ(flags, c.flags) << c.mode;
    }
}

TEST(ParseOpenMode, InvalidFirstCharacterProducesNothing)
{
    for (const char* mode : {"z", "", "+r", ".fdio"}) {
        char stdioText[20] = "junk", other[20] = "junk";
        const char* layer = nullptr;
        int flags = 1234;
        parseOpenMode(mode, stdioText, sizeof stdioText, other, sizeof other, &layer, &flags);
        EXPECT_STREQ(stdioText, "") << mode;
        EXPECT_EQ(layer, nullptr) << mode;
        EXPECT_EQ(flags, 1234) << mode;
    }
}

TEST(ParseOpenMode, BuffersAreBounded)
{
    std::string mode = "r" + std::string(40, 'b') + std::string(40, '7');
    char stdioText[20], other[20];
    parseOpenMode(mode.c_str(), stdioText, sizeof stdioText, other, sizeof other, nullptr, nullptr);
    EXPECT_EQ(std::string(stdioText), "r" + std::string(18, 'b'));
    EXPECT_EQ(std::string(other), std::string(19, '7'));
}

TEST_F(FileApiTest, InvalidModeOpensNothing)
{
    std::string path = dir.write("f", "x");
    EXPECT_EQ(Fopen(path.c_str(), "z"), nullptr);
    EXPECT_EQ(Fopen(path.c_str(), ""), nullptr);
    EXPECT_EQ(Fopen(nullptr, "r"), nullptr);
    EXPECT_EQ(Fopen(path.c_str(), nullptr), nullptr);
    FD_t fd = Fopen(path.c_str(), "r");
    EXPECT_EQ(Fdopen(fd, "q"), nullptr);
    EXPECT_EQ(Fdopen(fd, nullptr), nullptr);
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(FileApiTest, PlainModesWriteAndReadTheBytesUnchanged)
{
    // An empty extra text must not select compression.
    std::string path = dir.file("plain");
    for (const char* mode : {"w", "w.fdio", "wb"}) {
        FD_t fd = Fopen(path.c_str(), mode);
        ASSERT_NE(fd, nullptr) << mode;
        EXPECT_EQ(fd->topLayer, 0) << mode;
        EXPECT_EQ(fdGetIo(fd), fdio) << mode;
        EXPECT_EQ(Fwrite("payload", 1, 7, fd), 7);
        EXPECT_EQ(Fclose(fd), 0);
        EXPECT_EQ(readFile(path), "payload") << mode;
    }
    FD_t fd = Fopen(path.c_str(), "r");
    char buf[16];
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 7);
    EXPECT_EQ(Ferror(fd), 0);
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(FileApiTest, LevelDigitsWithoutLayerNameSelectGzip)
{
    std::string path = dir.file("z");
    FD_t fd = Fopen(path.c_str(), "w9");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fdGetIo(fd), gzdio);
    EXPECT_EQ(fd->layers[0].io, fdio);
    Fwrite("hello", 1, 5, fd);
    EXPECT_EQ(Fclose(fd), 0);
    std::string bytes = readFile(path);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
}

TEST_F(FileApiTest, DashIsAFileForPlainModesAndStandardInputForUfdio)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    dir.write("-", "from the file");
    FD_t fd = Fopen("-", "r");
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(fd, nullptr);
    char buf[32] = {0};
    EXPECT_EQ(Fread(buf, 1, sizeof buf - 1, fd), 13);
    EXPECT_STREQ(buf, "from the file");
    Fclose(fd);

    int in = open(dir.write("stdin", "from stdin").c_str(), O_RDONLY);
    StdinFrom redirect(in);
    close(in);
    fd = Fopen("-", "rb.ufdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->urlType, URL_DASH);
    EXPECT_EQ(fd->rd_timeoutsecs, 600);
    EXPECT_EQ(fdGetIo(fd), ufdio);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(Fread(buf, 1, sizeof buf - 1, fd), 10);
    EXPECT_STREQ(buf, "from stdin");
    EXPECT_EQ(Fseek(fd, 0, SEEK_SET), -2);
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(FileApiTest, UnknownLayerNameOpensUrlAwareWithoutAddingALayer)
{
    std::string path = dir.write("u", "0123456789");
    FD_t fd = Fopen(path.c_str(), "r.nosuchlayer");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->topLayer, 0);
    EXPECT_EQ(fdGetIo(fd), ufdio);
    EXPECT_EQ(Fseek(fd, 4, SEEK_SET), 4);
    char buf[8] = {0};
    EXPECT_EQ(Fread(buf, 1, 3, fd), 3);
    EXPECT_STREQ(buf, "456");
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(FileApiTest, FailedOpenOfMissingFileIsNull)
{
    EXPECT_EQ(Fopen(dir.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(Fopen(dir.file("missing").c_str(), "rb.ufdio"), nullptr);
    EXPECT_EQ(Fopen(dir.file("missing").c_str(), "r.fadio"), nullptr) << "no block allocator registered";
}

TEST_F(FileApiTest, FcloseReportsAFailedCloseOfThePlainDescriptor)
{
    std::string path = dir.file("c");
    FD_t fd = Fopen(path.c_str(), "w");
    ASSERT_NE(fd, nullptr);
    close(Fileno(fd));  // the descriptor goes away behind the object's back
    EXPECT_EQ(Fclose(fd), -1);
}

TEST_F(FileApiTest, StdioStreamLayerReadsItemsAndClosesCleanly)
{
    std::string path = dir.write("s", "abcdefghij");
    FD_t fd = Fopen(path.c_str(), "r.fpio");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->topLayer, 1);
    EXPECT_EQ(fdGetIo(fd), fpio);
    EXPECT_EQ(fd->layers[0].fp, fd->layers[1].fp) << "the layer below takes the stream as its handle";
    char buf[8] = {0};
    EXPECT_EQ(Fread(buf, 2, 3, fd), 3) << "items, not bytes";
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(Fseek(fd, 1, SEEK_SET), 0);
    EXPECT_EQ(Fread(buf, 1, 1, fd), 1);
    EXPECT_EQ(buf[0], 'b');
    EXPECT_EQ(Fflush(fd), 0);
    EXPECT_EQ(Ferror(fd), 0);
    EXPECT_EQ(Fclose(fd), 0);

    fpioEnabled = 0;
    fd = Fopen(path.c_str(), "r.fpio");
    EXPECT_EQ(fd->topLayer, 0);
    EXPECT_EQ(fdGetIo(fd), ufdio);
    EXPECT_EQ(Fclose(fd), 0);
}

const IoVector kNoOps = {};

TEST_F(FileApiTest, MissingOperationsAnswerMinusTwo)
{
    FD_t fd = fdNew("test", "vokio_test", __LINE__);
    fdPush(fd, &kNoOps, nullptr, -1);
    char buf[4];
    EXPECT_EQ(Fread(buf, 1, 4, fd), -2);
    EXPECT_EQ(Fwrite(buf, 1, 4, fd), -2);
    EXPECT_EQ(Fseek(fd, 0, SEEK_SET), -2);
    fdPop(fd);
    fdFree(fd, "test", "vokio_test", __LINE__);
}

TEST_F(FileApiTest, FilenoAndFerrorLookDownTheStack)
{
    FD_t fd = fdNew("test", "vokio_test", __LINE__);
    EXPECT_EQ(Fileno(fd), -1);
    EXPECT_EQ(Ferror(fd), -1) << "no descriptor is an error for a plain layer";
    fdPush(fd, ufdio, nullptr, 9);
    EXPECT_EQ(Fileno(fd), 9);
    fdPop(fd);
    fdFree(fd, "test", "vokio_test", __LINE__);
    EXPECT_EQ(Ferror(nullptr), -1);
    EXPECT_EQ(Fflush(nullptr), -1);
    errno = ENOENT;
    EXPECT_STREQ(Fstrerror(nullptr), strerror(ENOENT));
}

TEST_F(FileApiTest, FstrerrorOfAPlainStackIsTheSavedError)
{
    std::string path = dir.write("e", "");
    FD_t fd = Fopen(path.c_str(), "r");
    EXPECT_EQ(Fwrite("x", 1, 1, fd), -1);
    EXPECT_STREQ(Fstrerror(fd), strerror(EBADF));
    Fclose(fd);
}

TEST_F(FileApiTest, StdioStreamLayerReportsFailedWritesAndFlushes)
{
    struct Case {
        const char* name;
        size_t size;
        bool writeFails;  // else the flush does
    } cases[] = {
        {"buffered write, failed flush", 10, false},
        {"write larger than the buffer", 1 << 17, true},
    };
    for (const Case& c : cases) {
        FD_t fd = Fopen("/dev/full", "w.fpio");
        ASSERT_NE(fd, nullptr) << c.name;
        ASSERT_EQ(fdGetIo(fd), fpio);
        const std::string data(c.size, 'x');
        ssize_t n = Fwrite(data.data(), 1, data.size(), fd);
        if (c.writeFails) {
            EXPECT_LT(n, static_cast<ssize_t>(data.size())) << c.name;
        } else {
            EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << c.name;
            EXPECT_NE(Fflush(fd), 0) << c.name;
        }
        EXPECT_NE(Ferror(fd), 0) << c.name;
        EXPECT_STREQ(Fstrerror(fd), strerror(ENOSPC)) << c.name;
        Fclose(fd);
    }
}

TEST_F(FileApiTest, StdioStreamLayerSaysWhyAReadFailed)
{
    FD_t fd = Fopen(dir.path().c_str(), "r.fpio");  // a directory opens, but reads fail
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(fdGetIo(fd), fpio);
    char buf[16];
    EXPECT_EQ(Fread(buf, 1, sizeof(buf), fd), 0);
    EXPECT_NE(Ferror(fd), 0);
    EXPECT_STREQ(Fstrerror(fd), strerror(EISDIR));
    Fclose(fd);
}

TEST_F(FileApiTest, DiagnosticsShowUrlsWithoutPasswords)
{
    ioDebug = 1;
    CaptureFd err(2);
    FD_t fd = Fopen("ftp://joe:s3cret@example.invalid/pub/x", "r.ufdio");
    std::string text = err.finish();
    ASSERT_NE(fd, nullptr) << "a failed URL open answers an object that says why";
    EXPECT_NE(Ferror(fd), 0);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("*** Fopen ufdio path ftp://joe:********@example.invalid/pub/x fmode r.ufdio\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("*** ufdOpen(ftp://joe:********@example.invalid/pub/x,0x0,0666)\n"), std::string::npos)
        << text;
}

TEST_F(FileApiTest, FdopenTracesOnlyUnderTheTraceBit)
{
    std::string path = dir.write("t", "x");
    ioDebug = static_cast<int>(FD_TRACE_IO);
    CaptureFd err(2);
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    Fclose(fd);
    std::string text = err.finish();
    EXPECT_NE(text.find("*** Fopen ufdio path " + path + " fmode r.ufdio\n"), std::string::npos) << text;
    EXPECT_NE(text.find("==> Fdopen("), std::string::npos) << text;
    EXPECT_NE(text.find("==> Fclose("), std::string::npos) << text;
}

TEST_F(FileApiTest, ReadWholeFileOfRegularFiles)
{
    char* buf = reinterpret_cast<char*>(1);
    ssize_t len = 7;
    EXPECT_EQ(vokReadWholeFile(dir.write("empty", "").c_str(), &buf, &len), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0);

    std::string hundred = patternBytes(100);
    EXPECT_EQ(vokReadWholeFile(dir.write("h", hundred).c_str(), &buf, &len), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 100);
    EXPECT_EQ(std::string(buf, 100), hundred);
    EXPECT_EQ(buf[100], '\0');
    free(buf);

    EXPECT_EQ(vokReadWholeFile(dir.file("missing").c_str(), &buf, &len), 2);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(vokReadWholeFile(dir.path().c_str(), &buf, &len), 1) << "a directory cannot be read";
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0);
}

TEST_F(FileApiTest, ReadWholeFileReadsAPipeToItsEnd)
{
    const std::string big = patternBytes(200000, 3);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
        size_t off = 0;
        while (off < big.size()) {
            ssize_t n = write(p[1], big.data() + off, std::min<size_t>(4096, big.size() - off));
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(p[1]);
    });
    StdinFrom redirect(p[0]);
    close(p[0]);
    char* buf = nullptr;
    ssize_t len = 0;
    EXPECT_EQ(vokReadWholeFile("-", &buf, &len), 0);
    writer.join();
    ASSERT_EQ(len, static_cast<ssize_t>(big.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), big);
    EXPECT_EQ(buf[len], '\0');
    free(buf);
}

}  // namespace
