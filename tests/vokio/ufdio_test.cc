// The URL-aware layer: standard input and output through "ufdio" and
// "fpio", failed URL opens, read time-outs, local pipes and FIFOs, the
// descriptor copy with its progress calls, and whole-file reads of streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <dlfcn.h>
#include <poll.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/netserver.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "url.h"
#include "vokio_internal.h"

// Readiness waits are counted on their way to the C library.
namespace {
int pollCalls = 0;
}  // namespace

extern "C" int poll(struct pollfd* fds, nfds_t n, int timeout)
{
    static auto real = reinterpret_cast<int (*)(struct pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
    pollCalls++;
    return real(fds, n, timeout);
}

namespace {

class UfdioTest : public ::testing::Test {
protected:
    void TearDown() override { vokioResetState(); }
    TempDir dir;
};

// Puts `fd` in place of descriptor `target` until destruction.
class Redirect {
public:
    Redirect(int target, int fd) : target_(target), saved_(dup(target))
    {
        fflush(nullptr);
        dup2(fd, target);
    }
    ~Redirect()
    {
        dup2(saved_, target_);
        close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int target_;
    int saved_;
};

// Writes all of data to fd, then closes it.
void feed(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, std::min<size_t>(4096, data.size() - off));
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    close(fd);
}

// Reads fd to its end, then closes it.
std::string drain(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

struct DashCase {
    const char* name;
    const char* mode;
    FDIO_t* top;  // the layer expected on top
};

void PrintTo(const DashCase& c, std::ostream* os)
{
    *os << c.name;
}

class DashTest : public UfdioTest, public ::testing::WithParamInterface<DashCase> {};

TEST_P(DashTest, ReadsStandardInputFromAPipe)
{
    const DashCase& c = GetParam();
    const std::string data = patternBytes(150000, 2);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer(feed, p[1], data);
    std::string got;
    {
        Redirect in(STDIN_FILENO, p[0]);
        close(p[0]);
        std::string mode = std::string("r") + c.mode;
        FD_t fd = Fopen("-", mode.c_str());
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fdGetIo(fd), *c.top);
        EXPECT_EQ(fd->urlType, URL_DASH);
        EXPECT_EQ(fd->layers[0].io, ufdio);
        StreamRead r = readAll(fd, 7000);
        EXPECT_FALSE(r.sawError);
        got = r.data;
        EXPECT_EQ(Ferror(fd), 0);
        EXPECT_EQ(Fclose(fd), 0);
    }
    writer.join();
    EXPECT_TRUE(got == data) << "read " << got.size() << " of " << data.size() << " bytes";
}

TEST_P(DashTest, WritesStandardOutputIntoAPipe)
{
    const DashCase& c = GetParam();
    const std::string data = patternBytes(150000, 6);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    std::thread reader([&] { got = drain(p[0]); });
    {
        Redirect out(STDOUT_FILENO, p[1]);
        close(p[1]);
        std::string mode = std::string("w") + c.mode;
        FD_t fd = Fopen("-", mode.c_str());
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fdGetIo(fd), *c.top);
        EXPECT_EQ(fd->urlType, URL_DASH);
        EXPECT_EQ(writeInPieces(fd, data), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(Ferror(fd), 0);
        EXPECT_EQ(Fclose(fd), 0);
    }
    reader.join();
    EXPECT_TRUE(got == data) << "wrote " << got.size() << " of " << data.size() << " bytes";
}

const DashCase kDashCases[] = {
    {"ufdio", "b.ufdio", &ufdio},
    {"fpio", ".fpio", &fpio},
};

INSTANTIATE_TEST_SUITE_P(Layers, DashTest, ::testing::ValuesIn(kDashCases),
                         [](const ::testing::TestParamInfo<DashCase>& info) { return info.param.name; });

TEST_F(UfdioTest, FailedUrlOpenAnswersAnObjectThatSaysWhy)
{
    // A loopback port that nothing listens on: the connection is refused.
    const std::string host = "127.0.0.1:" + std::to_string(closedLoopbackPort());
    struct Case {
        std::string url;
        const char* mode;
        UrlType type;
        const char* why;
    } cases[] = {
        {"ftp://" + host + "/pub/x", "r.ufdio", URL_FTP, "Failed to connect to server"},
        {"ftp://joe:pw@" + host + "/pub/x", "w.ufdio", URL_FTP, "Failed to connect to server"},
        {"http://" + host + "/x", "r.gzdio", URL_HTTP, "Failed to connect to server"},
        {"http://" + host + "/x", "r.fpio", URL_HTTP, "Failed to connect to server"},
        {"http://127.0.0.1:port/x", "r.ufdio", URL_HTTP, "Malformed URL"},
    };
    for (const Case& c : cases) {
        FD_t fd = Fopen(c.url.c_str(), c.mode);
        ASSERT_NE(fd, nullptr) << c.url;
        EXPECT_EQ(fd->topLayer, 0) << c.url << ": no layer is pushed on a failed open";
        EXPECT_EQ(fd->urlType, c.type) << c.url;
        EXPECT_EQ(Fileno(fd), -1) << c.url;
        EXPECT_NE(Ferror(fd), 0) << c.url;
        EXPECT_STREQ(Fstrerror(fd), c.why) << c.url;
        EXPECT_EQ(Fclose(fd), 0) << c.url;
    }
}

TEST_F(UfdioTest, LocalOpenFailureIsNullWithTheSystemError)
{
    errno = 0;
    EXPECT_EQ(Fopen(dir.file("missing").c_str(), "r.ufdio"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Fopen(("file://" + dir.file("missing")).c_str(), "r.ufdio"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Descriptors of every local kind, for the read tests.
struct Source {
    const char* name;
    FD_t (*open)(TempDir& dir, int* writeEnd);
};

FD_t openRegular(TempDir& dir, int* writeEnd)
{
    *writeEnd = -1;
    return Fopen(dir.write("f", "abc").c_str(), "r.ufdio");
}

FD_t openPipe(TempDir&, int* writeEnd)
{
    int p[2];
    if (pipe(p) != 0)
        return nullptr;
    *writeEnd = p[1];
    std::string path = "/proc/self/fd/" + std::to_string(p[0]);
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    close(p[0]);
    return fd;
}

TEST_F(UfdioTest, ZeroCountReadLeavesTheBufferAlone)
{
    for (const Source& s : {Source{"regular file", openRegular}, Source{"pipe", openPipe}}) {
        int w = -1;
        FD_t fd = s.open(dir, &w);
        ASSERT_NE(fd, nullptr) << s.name;
        char buf[4] = {'X', 'X', 'X', 'X'};
        EXPECT_EQ(ufdRead(fd, buf, 0), 0) << s.name;
        EXPECT_EQ(buf[0], 'X') << s.name;
        if (w >= 0)
            close(w);
        Fclose(fd);
    }
}

TEST_F(UfdioTest, LocalPathsAndStandardInputCarryTheirReadTimeOuts)
{
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer; O_RDWR would not.
    std::thread writer([&] {
        int w = open(dir.file("fifo").c_str(), O_WRONLY);
        close(w);
    });
    FD_t fifo = Fopen(dir.file("fifo").c_str(), "r.ufdio");
    writer.join();
    ASSERT_NE(fifo, nullptr);
    EXPECT_EQ(fifo->rd_timeoutsecs, 1);
    Fclose(fifo);

    FD_t file = Fopen(dir.write("f", "x").c_str(), "r.ufdio");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->rd_timeoutsecs, 1);
    Fclose(file);
}

// A reader or writer on the other side of a local stream may pause for as
// long as it likes (a pager, cpio on a slow disk): the layer never waits for
// readiness there, so no time-out can cut the stream, and the reads and
// writes are the plain system calls.
TEST_F(UfdioTest, LocalDescriptorsAreNeverWaitedOn)
{
    const std::string data = patternBytes(10 * 1024, 3);
    char buf[1024];
    enum class Kind { RegularFile, Fifo, DevNull };
    struct Case {
        const char* name;
        const char* mode;
        Kind kind;
    };
    const Case cases[] = {
        {"read_regular_file", "r.ufdio", Kind::RegularFile},
        {"write_regular_file", "w.ufdio", Kind::RegularFile},
        {"read_fifo", "r.ufdio", Kind::Fifo},
        {"write_fifo", "w.ufdio", Kind::Fifo},
        {"write_dev_null", "w.ufdio", Kind::DevNull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool writing = c.mode[0] == 'w';
        std::string path = c.kind == Kind::DevNull ? "/dev/null" : dir.write(c.name, data);
        std::thread peer;
        std::string drained;
        if (c.kind == Kind::Fifo) {
            unlink(path.c_str());
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            peer = std::thread([&, writing] {
                int other = open(path.c_str(), writing ? O_RDONLY : O_WRONLY);
                if (writing) {
                    drained = drain(other);
                    return;
                }
                feed(other, data);
            });
        }
        FD_t fd = Fopen(path.c_str(), c.mode);
        ASSERT_NE(fd, nullptr);
        // Even a limit of nothing at all changes nothing for a local stream.
        fd->rd_timeoutsecs = 0;
        pollCalls = 0;
        size_t moved = 0;
        for (int i = 0; i < 10; i++) {
            ssize_t n = writing ? Fwrite(data.data() + moved, 1, sizeof buf, fd) : Fread(buf, 1, sizeof buf, fd);
            ASSERT_EQ(n, static_cast<ssize_t>(sizeof buf)) << "call " << i << ": " << Fstrerror(fd);
            moved += static_cast<size_t>(n);
        }
        EXPECT_EQ(moved, data.size());
        EXPECT_EQ(pollCalls, 0);
        EXPECT_EQ(Ferror(fd), 0);
        Fclose(fd);
        if (peer.joinable())
            peer.join();
        if (c.kind == Kind::Fifo && writing) {
            EXPECT_TRUE(drained == data) << "the reader got " << drained.size() << " bytes";
        }
    }
}

TEST_F(UfdioTest, AWriterThatPausesIsWaitedForWithoutLimit)
{
    int w = -1;
    FD_t fd = openPipe(dir, &w);
    ASSERT_NE(fd, nullptr);
    fd->rd_timeoutsecs = 0;
    std::thread writer([w] {
        EXPECT_EQ(write(w, "abc", 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(write(w, "defgh", 5), 5);
        close(w);
    });
    char buf[8] = {0};
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 8) << Fstrerror(fd);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(Ferror(fd), 0);
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 0) << "a closed writer is the end of the data";
    EXPECT_EQ(Ferror(fd), 0);
    writer.join();
    Fclose(fd);
}

TEST_F(UfdioTest, ANonBlockingLocalStreamIsWaitedForNotSpunOn)
{
    int w = -1;
    FD_t fd = openPipe(dir, &w);
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(fcntl(Fileno(fd), F_SETFL, fcntl(Fileno(fd), F_GETFL) | O_NONBLOCK), 0);
    std::thread writer([w] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(write(w, "late", 4), 4);
        close(w);
    });
    pollCalls = 0;
    char buf[4] = {0};
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 4) << Fstrerror(fd);
    EXPECT_EQ(std::string(buf, 4), "late");
    EXPECT_LE(pollCalls, 2) << "one wait per would-block, not a busy loop";
    writer.join();
    Fclose(fd);
}

struct NotifyCall {
    int what;
    unsigned long amount;
    unsigned long total;
    bool nullHandles;
};

std::vector<NotifyCall> notified;

void* recordNotify(const void* h, int what, unsigned long amount, unsigned long total, const void* key,
                   void* data)
{
    notified.push_back({what, amount, total, h == nullptr && key == nullptr && data == &notified});
    return nullptr;
}

TEST_F(UfdioTest, CopyCallsProgressAboutOncePerInterval)
{
    struct Case {
        const char* name;
        size_t size;
        int interval;
        std::vector<unsigned long> progress;
    } cases[] = {
        {"empty source", 0, 8192, {}},
        {"one interval per block", 20000, 8192, {8192, 16384}},
        {"interval larger than the data", 20000, 100000, {8192}},
        {"no progress without an interval", 20000, 0, {}},
    };
    for (const Case& c : cases) {
        const std::string data = patternBytes(c.size, 8);
        FD_t sfd = Fopen(dir.write("src", data).c_str(), "r.ufdio");
        FD_t tfd = Fopen(dir.file("dst").c_str(), "w.ufdio");
        ASSERT_NE(sfd, nullptr);
        ASSERT_NE(tfd, nullptr);
        notified.clear();
        urlSetNotify(recordNotify, &notified, c.interval);
        EXPECT_EQ(ufdCopyClose(sfd, tfd), 0) << c.name;
        EXPECT_EQ(Fclose(tfd), 0);
        EXPECT_TRUE(readFile(dir.file("dst")) == data) << c.name;
        ASSERT_EQ(notified.size(), c.progress.size() + 2) << c.name;
        EXPECT_EQ(notified.front().what, 2);
        EXPECT_EQ(notified.front().amount, 0u);
        for (size_t i = 0; i < c.progress.size(); i++) {
            EXPECT_EQ(notified[i + 1].what, 0) << c.name;
            EXPECT_EQ(notified[i + 1].amount, c.progress[i]) << c.name;
        }
        EXPECT_EQ(notified.back().what, 2);
        EXPECT_EQ(notified.back().amount, c.size);
        EXPECT_EQ(notified.back().total, c.size);
        for (const NotifyCall& n : notified)
            EXPECT_TRUE(n.nullHandles) << c.name;
    }
}

TEST_F(UfdioTest, CopyPassesAFailedWriteOn)
{
    FD_t sfd = Fopen(dir.write("src", patternBytes(10000)).c_str(), "r.ufdio");
    FD_t tfd = Fopen("/dev/full", "w.ufdio");
    ASSERT_NE(sfd, nullptr);
    ASSERT_NE(tfd, nullptr);
    EXPECT_EQ(ufdCopy(sfd, tfd), -1);
    EXPECT_EQ(tfd->savedErrno, ENOSPC);
    Fclose(sfd);
    Fclose(tfd);
}

TEST_F(UfdioTest, UrlOfADescriptorIsLentWithAReferenceAndDroppedAtClose)
{
    FD_t local = Fopen(dir.write("f", "x").c_str(), "r.ufdio");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(ufdGetUrlinfo(local), nullptr) << "local files have no URL";
    Fclose(local);

    UrlInfo* u = nullptr;
    ASSERT_EQ(urlSplit("http://h/x", &u), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    FD_t fd = fdDup(p[0]);
    close(p[0]);
    fdSetIo(fd, ufdio);
    fd->url = urlLink(u, "transfer (test)", "ufdio_test", __LINE__);
    UrlInfo* lent = ufdGetUrlinfo(fd);
    EXPECT_EQ(lent, u);
    EXPECT_EQ(u->nrefs, 3) << "cache, descriptor and borrower";
    urlFree(lent, "test", "ufdio_test", __LINE__);
    EXPECT_EQ(ufdClose(fd), 0);
    EXPECT_EQ(u->nrefs, 1) << "the close gave the descriptor's reference back";
}

TEST_F(UfdioTest, ReadWholeFileOfStreams)
{
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string data = patternBytes(100000, 7);
    struct Case {
        const char* name;
        std::string path;
        std::string data;
        bool viaStdin;
    } cases[] = {
        {"FIFO", dir.file("fifo"), data, false},
        {"empty FIFO", dir.file("fifo"), "", false},
        {"/dev/stdin on a pipe", "/dev/stdin", data, true},
        {"empty /dev/stdin", "/dev/stdin", "", true},
        {"empty standard input", "-", "", true},
    };
    for (const Case& c : cases) {
        int p[2] = {-1, -1};
        std::thread writer;
        std::unique_ptr<Redirect> in;
        if (c.viaStdin) {
            ASSERT_EQ(pipe(p), 0);
            in = std::make_unique<Redirect>(STDIN_FILENO, p[0]);
            close(p[0]);
            writer = std::thread(feed, p[1], c.data);
        } else {
            writer = std::thread([&] { feed(open(c.path.c_str(), O_WRONLY), c.data); });
        }
        char* buf = reinterpret_cast<char*>(1);
        ssize_t len = -1;
        EXPECT_EQ(vokReadWholeFile(c.path.c_str(), &buf, &len), 0) << c.name;
        writer.join();
        in.reset();
        EXPECT_EQ(len, static_cast<ssize_t>(c.data.size())) << c.name;
        if (c.data.empty()) {
            EXPECT_EQ(buf, nullptr) << c.name << ": empty input gives no buffer";
        } else {
            ASSERT_NE(buf, nullptr) << c.name;
            EXPECT_TRUE(std::string(buf, static_cast<size_t>(len)) == c.data) << c.name;
            EXPECT_EQ(buf[len], '\0');
        }
        if (buf != reinterpret_cast<char*>(1))
            free(buf);
    }
}

}  // namespace
