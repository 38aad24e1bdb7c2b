// The FTP client against a real server (pyftpdlib) and a scripted fake:
// login, transfers, their end and abort, path commands, listings, and the
// reply reader fed from a buffer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "net.h"
#include "support/netserver.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "url.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "s3cret";

void resetAll()
{
    vokioResetState();
    netResetState();
    macroResetState();
    logReset();
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        resetAll();
        ioDebug = 0;
        ftpTimeoutSecs = 5;
        httpTimeoutSecs = 5;
    }
    void TearDown() override { resetAll(); }
};

// Reads a descriptor to its end; false when a read fails.
bool readAll(FD_t fd, std::string* out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = Fread(buf, 1, sizeof buf, fd);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

class FtpServerTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        server = std::make_unique<PyServer>("ftpserver.py", std::vector<std::string>{home.path(), kUser, kPassword});
        ASSERT_TRUE(server->ok()) << "the FTP server did not start";
    }
    void TearDown() override
    {
        NetTest::TearDown();  // closes the cached control connections first
        server.reset();
    }
    std::string url(const std::string& path) const
    {
        return std::string("ftp://") + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(server->port()) +
               path;
    }
    TempDir home;
    TempDir local;
    std::unique_ptr<PyServer> server;
};

TEST_F(FtpServerTest, RetrGivesTheBytesCurlGets)
{
    const std::string content = patternBytes(300000, 7);
    home.write("a.vok", content);
    FD_t fd = Fopen(url("/a.vok").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    EXPECT_EQ(fdSize(fd), static_cast<int64_t>(content.size())) << "SIZE announces the length";
    std::string got;
    EXPECT_TRUE(readAll(fd, &got));
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_TRUE(got == content) << "got " << got.size() << " bytes";

    ASSERT_TRUE(haveProgram("curl"));
    RunResult curl = runCommand("curl -s --max-time 20 " + shellQuote(url("/a.vok")));
    EXPECT_EQ(curl.status, 0);
    EXPECT_TRUE(curl.out == got) << "curl got " << curl.out.size() << " bytes";
}

}  // namespace
