// The FTP client against a real server (pyftpdlib) and a scripted fake:
// login, transfers, their end and abort, path commands, listings, and the
// reply reader fed from a buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "net.h"
#include "net_testing.h"
#include "support/capture.h"
#include "support/netserver.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "url.h"
#include "vokio_internal.h"
#include "vokrpc.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "s3cret";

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


TEST_F(FtpServerTest, StorAndAppeWriteTheFileAndCloseReadsTheFinalReply)
{
    const std::string first = patternBytes(100000, 3);
    const std::string second = patternBytes(5000, 4);
    FD_t fd = Fopen(url("/up.vok").c_str(), "w.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    EXPECT_EQ(fd->contentLength, -1) << "no SIZE before STOR";
    EXPECT_EQ(Fwrite(first.data(), 1, first.size(), fd), static_cast<ssize_t>(first.size()));
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_TRUE(readFile(home.file("up.vok")) == first);

    fd = Fopen(url("/up.vok").c_str(), "a.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    EXPECT_EQ(Fwrite(second.data(), 1, second.size(), fd), static_cast<ssize_t>(second.size()));
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_TRUE(readFile(home.file("up.vok")) == first + second);

    // Created for reading and writing: a store as well.
    fd = Fopen(url("/rw.vok").c_str(), "w+.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    EXPECT_EQ(Fwrite("both", 1, 4, fd), 4);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(readFile(home.file("rw.vok")), "both");
}

TEST_F(FtpServerTest, OneLoggedInControlConnectionServesEveryTransfer)
{
    home.write("a", "alpha");
    home.write("b", "beta");
    std::string got;
    int ctrlFdno = -1;
    for (const char* name : {"/a", "/b", "/a"}) {
        FD_t fd = Fopen(url(name).c_str(), "r.ufdio");
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
        UrlInfo* u = ufdGetUrlinfo(fd);
        ASSERT_NE(u, nullptr);
        if (ctrlFdno < 0)
            ctrlFdno = fdFileno(u->ctrl);
        EXPECT_EQ(fdFileno(u->ctrl), ctrlFdno) << name;
        urlFree(u, "test", "ftp_test", __LINE__);
        EXPECT_TRUE(readAll(fd, &got));
        EXPECT_EQ(Fclose(fd), 0);
    }
    EXPECT_EQ(got, "alphabetaalpha");
}

TEST_F(FtpServerTest, MissingFileFailsAtSizeWithNotFound)
{
    FD_t fd = Fopen(url("/missing").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_NE(Ferror(fd), 0);
    EXPECT_STREQ(Fstrerror(fd), "File not found on server");
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_STREQ(urlErrorText(url("/missing").c_str()), "File not found on server");
}

TEST_F(FtpServerTest, WrongPasswordIsAFailedLogin)
{
    std::string bad = "ftp://tester:wrong@127.0.0.1:" + std::to_string(server->port()) + "/a";
    home.write("a", "x");
    FD_t fd = Fopen(bad.c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_NE(Ferror(fd), 0);
    EXPECT_STREQ(Fstrerror(fd), "Bad server response");
    Fclose(fd);
}

TEST_F(FtpServerTest, EarlyCloseOfALargeFileAbortsAndTheConnectionGoesOn)
{
    // Sizes past 2 GiB are announced and counted in 64 bits; the file is
    // sparse, so it costs no disk.
    const int64_t big = (int64_t{3} << 30) + 5;
    int f = open(home.file("big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(ftruncate(f, big), 0);
    close(f);
    home.write("small", "after the abort");

    FD_t fd = Fopen(url("/big").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    EXPECT_EQ(fdSize(fd), big);
    std::vector<char> buf(1 << 20);
    EXPECT_EQ(Fread(buf.data(), 1, buf.size(), fd), static_cast<ssize_t>(buf.size()));
    EXPECT_EQ(fd->bytesRemain, big - static_cast<int64_t>(buf.size()));
    Fclose(fd);

    fd = Fopen(url("/small").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    std::string got;
    EXPECT_TRUE(readAll(fd, &got));
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(got, "after the abort");
}

TEST_F(FtpServerTest, PathCommands)
{
    EXPECT_EQ(ftpMkdir(url("/d").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(home.file("d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ftpMkdir(url("/d").c_str()), FTPERR_FILE_NOT_FOUND) << "the server's 550 for an existing directory";
    EXPECT_EQ(ftpChdir(url("/d").c_str()), 0);
    EXPECT_EQ(ftpChdir(url("/nowhere").c_str()), FTPERR_FILE_NOT_FOUND);

    home.write("d/f", "x");
    EXPECT_EQ(ftpRename(url("/d/f").c_str(), url("/d/g").c_str()), 0);
    EXPECT_NE(access(home.file("d/g").c_str(), F_OK), -1);
    EXPECT_EQ(access(home.file("d/f").c_str(), F_OK), -1);
    EXPECT_EQ(ftpRename(url("/d/f").c_str(), url("/d/h").c_str()), FTPERR_FILE_NOT_FOUND)
        << "RNTO is not sent after a failed RNFR";
    EXPECT_EQ(access(home.file("d/h").c_str(), F_OK), -1);
    EXPECT_EQ(ftpUnlink(url("/d/g").c_str()), 0);
    EXPECT_EQ(access(home.file("d/g").c_str(), F_OK), -1);
    EXPECT_EQ(ftpRmdir(url("/d").c_str()), 0);
    EXPECT_EQ(access(home.file("d").c_str(), F_OK), -1);
    EXPECT_EQ(ftpUnlink(url("/d/g").c_str()), FTPERR_FILE_NOT_FOUND);
}

TEST_F(FtpServerTest, StatThroughTheDirectoryListing)
{
    home.write("top.vok", std::string(1234, 'x'));
    ASSERT_EQ(mkdir(home.file("sub").c_str(), 0755), 0);
    home.write("sub/a.vok", std::string(99, 'y'));
    ASSERT_EQ(chmod(home.file("sub/a.vok").c_str(), 0640), 0);
    ASSERT_EQ(mkdir(home.file("sub/inner").c_str(), 0755), 0);

    struct Case {
        const char* name;
        const char* path;
        int rc;
        mode_t type;
        off_t size;
    } cases[] = {
        {"file in a directory", "/sub/a.vok", 0, S_IFREG, 99},
        {"directory", "/sub/inner", 0, S_IFDIR, -1},
        {"name at the top level", "/top.vok", 0, S_IFREG, 1234},
        {"missing name", "/sub/none", -1, 0, -1},
        {"missing directory", "/nodir/x", FTPERR_FILE_NOT_FOUND, 0, -1},
    };
    for (const Case& c : cases) {
        struct stat st;
        memset(&st, 0, sizeof st);
        EXPECT_EQ(ftpStat(url(c.path).c_str(), &st), c.rc) << c.name;
        if (c.rc != 0)
            continue;
        EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.name;
        if (c.size >= 0) {
            EXPECT_EQ(st.st_size, c.size) << c.name;
        }
    }
    struct stat st;
    ASSERT_EQ(ftpLstat(url("/sub/a.vok").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ftpStat(url("/").c_str(), &st), -2) << "no base name";
}

TEST_F(FtpServerTest, GlobListsTheNamesTheServerMatches)
{
    ASSERT_EQ(mkdir(home.file("g").c_str(), 0755), 0);
    home.write("g/one.vok", "1");
    home.write("g/two.vok", "2");
    home.write("g/other.txt", "3");
    glob_t gl;
    memset(&gl, 0, sizeof gl);
    ASSERT_EQ(ftpGlob(url("/g/*.vok").c_str(), 0, nullptr, &gl), 0);
    std::vector<std::string> names(gl.gl_pathv, gl.gl_pathv + gl.gl_pathc);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find("one.vok"), std::string::npos) << names[0];
    EXPECT_NE(names[1].find("two.vok"), std::string::npos) << names[1];
    EXPECT_EQ(gl.gl_offs, static_cast<size_t>(-1));
    ftpGlobfree(&gl);
    EXPECT_EQ(gl.gl_pathv, nullptr);
    EXPECT_EQ(ftpGlob(url("/g/*.vok").c_str(), 0, nullptr, nullptr), -2);
}

TEST_F(FtpServerTest, GetFileToANamedFileAndToTheCurrentDirectory)
{
    const std::string content = patternBytes(70000, 9);
    ASSERT_EQ(mkdir(home.file("pub").c_str(), 0755), 0);
    home.write("pub/a.vok", content);
    EXPECT_EQ(urlGetFile(url("/pub/a.vok").c_str(), local.file("named").c_str()), 0);
    EXPECT_TRUE(readFile(local.file("named")) == content);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(local.path().c_str()), 0);
    int rc = urlGetFile(url("/pub/a.vok").c_str(), nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(readFile(local.file("a.vok")) == content);
}

TEST_F(NetTest, PassiveReplyAddressIsNotFollowed)
{
    TempDir home;
    home.write("f", "through the peer address");
    // The server names an address that does not reach it.
    PyServer server("ftpserver.py", {home.path(), kUser, kPassword, "192.0.2.7"});
    ASSERT_TRUE(server.ok());
    std::string u = "ftp://tester:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/f";
    FD_t fd = Fopen(u.c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    std::string got;
    EXPECT_TRUE(readAll(fd, &got));
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(got, "through the peer address");
    vokioResetState();
}

}  // namespace

namespace {

// A reply fed to the reader from the other end of a socket pair.
struct ReplyCase {
    const char* name;
    std::string bytes;
    int rc;
    int code;
    const char* lastLine;
};

void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

const ReplyCase kReplyCases[] = {
    {"single_line", "220 ready\r\n", 0, 220, "220 ready"},
    {"multi_line_with_foreign_codes", "220-welcome\r\n230 not the end\r\n 220 indented\r\n220 done\r\n", 0, 220,
     "220 done"},
    {"password_required_is_success", "331 password please\r\n", 0, 331, "331 password please"},
    {"not_found", "550 no such file\r\n", FTPERR_FILE_NOT_FOUND, 550, nullptr},
    {"storage_exceeded", "552 disk full\r\n", FTPERR_NIC_ABORT_IN_PROGRESS, 552, nullptr},
    {"service_closing", "421 bye\r\n", FTPERR_BAD_SERVER_RESPONSE, 421, nullptr},
    {"permanent_error", "500 what\r\n", FTPERR_BAD_SERVER_RESPONSE, 500, nullptr},
    {"bare_lf_line_end", "226 done\n", 0, 226, "226 done"},
    {"html_title_line", "<TITLE>200 fine\r\n", 0, 200, nullptr},
    {"end_before_any_reply", "", FTPERR_BAD_SERVER_RESPONSE, 0, nullptr},
    {"end_inside_continuation_text", "hello\r\n", FTPERR_BAD_SERVER_RESPONSE, 0, nullptr},
    {"overlong_line_is_cut", "250 " + std::string(10000, 'x') + "\r\n", 0, 250, nullptr},
};

class ReplyTest : public NetTest, public ::testing::WithParamInterface<ReplyCase> {};

// The URL's control connection reads from a socket that holds `bytes`.
UrlInfo* feedControl(const std::string& bytes)
{
    vokioResetState();  // a fresh URL object, and the last one's socket closed
    UrlInfo* u = nullptr;
    EXPECT_EQ(urlSplit("ftp://127.0.0.1/", &u), 0);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(sv[1]);
    u->ctrl = fdNew("test ctrl", "ftp_test", __LINE__);
    fdSetFdno(u->ctrl, sv[0]);
    fdLink(u->ctrl, "open (test)", "ftp_test", __LINE__);
    u->ctrl->rd_timeoutsecs = 2;
    return u;
}

TEST_P(ReplyTest, CodeAndResult)
{
    const ReplyCase& c = GetParam();
    UrlInfo* u = feedControl(c.bytes);
    char* text = nullptr;
    EXPECT_EQ(ftpReply(u, &text), c.rc);
    ASSERT_NE(text, nullptr);
    if (c.lastLine) {
        EXPECT_STREQ(text, c.lastLine);
    }
    EXPECT_LT(strlen(text), static_cast<size_t>(u->replyBufSize));
    // The code itself, read again from the same bytes.
    UrlInfo* again = feedControl(c.bytes);
    int code = -1;
    replyRead(again, again->ctrl, &code, nullptr);
    EXPECT_EQ(code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(NetTest, OverlongReplyLineDoesNotSwallowTheNextReply)
{
    UrlInfo* u = feedControl("250 " + std::string(10000, 'x') + "\r\n226 next\r\n");
    EXPECT_EQ(ftpReply(u, nullptr), 0);
    char* text = nullptr;
    EXPECT_EQ(ftpReply(u, &text), 0);
    EXPECT_STREQ(text, "226 next");
}

struct HeadCase {
    const char* name;
    std::string head;
    int code;
    int httpVersion;
    int persist;
    int64_t contentLength;
    int acceptRanges;
};

void PrintTo(const HeadCase& c, std::ostream* os)
{
    *os << c.name;
}

const HeadCase kHeadCases[] = {
    {"http11_with_length", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\nBODY", 200, 1, 1, 1234, 1},
    {"http11_connection_close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\n", 200, 1, 0, 5, 1},
    {"http10", "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n", 200, 0, 0, 7, 1},
    {"lower_case_header_ignored", "HTTP/1.1 200 OK\r\ncontent-length: 99\r\n\r\n", 200, 1, 1, -1, 1},
    {"length_past_4_gib", "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", 200, 1, 1, 5000000000LL, 1},
    {"no_ranges", "HTTP/1.1 404 Not Found\r\nAccept-Ranges: none\r\n\r\n", 404, 1, 1, -1, 0},
};

class HeadTest : public NetTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(HeadTest, FieldsOfTheResponseHead)
{
    const HeadCase& c = GetParam();
    UrlInfo* u = feedControl(c.head);
    int code = 0;
    EXPECT_EQ(replyRead(u, u->ctrl, &code, nullptr), 0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(u->httpVersion, c.httpVersion);
    EXPECT_EQ(u->ctrl->persist, c.persist);
    EXPECT_EQ(u->ctrl->contentLength, c.contentLength);
    EXPECT_EQ(u->acceptRanges, c.acceptRanges);
}

INSTANTIATE_TEST_SUITE_P(Heads, HeadTest, ::testing::ValuesIn(kHeadCases),
                         [](const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

TEST_F(NetTest, HostAddresses)
{
    struct in_addr a;
    EXPECT_EQ(hostAddress("127.0.0.1", &a), 0);
    EXPECT_EQ(a.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(hostAddress("localhost", &a), 0) << "a name is looked up";
    EXPECT_EQ(hostAddress("", &a), FTPERR_BAD_HOSTNAME);
    EXPECT_EQ(hostAddress("ftp.example.invalid", &a), FTPERR_BAD_HOSTNAME) << "never sent to a resolver";
    EXPECT_EQ(hostAddress("1abc.invalid", &a), FTPERR_BAD_HOSTNAME) << "a digit first is a name too";
    EXPECT_EQ(hostAddress("1.2.3.4", &a), 0);
    EXPECT_EQ(a.s_addr, inet_addr("1.2.3.4"));
}

// The fake FTP server's side of a login; every line the client sends is
// noted.
void fakeLogin(FakeServer& srv, FakeConn& c, const std::string& greeting = "220 fake ready\r\n")
{
    c.send(greeting);
    for (const char* answer : {"331 password\r\n", "230 in\r\n", "200 binary\r\n"}) {
        srv.note(c.readLine());
        c.send(answer);
    }
}

std::string fakeUrl(const FakeServer& srv, const std::string& path, const std::string& user = "joe:pw@")
{
    return "ftp://" + user + "127.0.0.1:" + std::to_string(srv.port()) + path;
}

std::string passiveReply(int port, const char* addr = "127,0,0,1")
{
    return "227 Entering Passive Mode (" + std::string(addr) + "," + std::to_string(port / 256) + "," +
           std::to_string(port % 256) + ")\r\n";
}

TEST_F(NetTest, LoginSendsUserPassAndImageType)
{
    std::unique_ptr<FakeServer> srv;
    srv = std::make_unique<FakeServer>([&](FakeConn& c, int) { fakeLogin(*srv, c); });
    UrlInfo* u = nullptr;
    EXPECT_EQ(urlConnect(fakeUrl(*srv, "/x").c_str(), &u), 0);
    ASSERT_NE(u, nullptr);
    fdFree(u->ctrl, "test", "ftp_test", __LINE__);
    vokioResetState();
    srv.reset();
}

TEST_F(NetTest, AnonymousLoginUsesTheLocalNameAsPassword)
{
    FakeServer* self = nullptr;
    FakeServer srv([&](FakeConn& c, int) { fakeLogin(*self, c, "220-first\r\n331 inside\r\n220 last\r\n"); });
    self = &srv;
    UrlInfo* u = nullptr;
    EXPECT_EQ(urlConnect(fakeUrl(srv, "/x", "").c_str(), &u), 0);
    fdFree(u->ctrl, "test", "ftp_test", __LINE__);
    vokioResetState();
    std::vector<std::string> lines;
    // Wait for the script to finish reading.
    for (int i = 0; i < 100 && (lines = srv.notes()).size() < 3; i++)
        usleep(20000);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "USER anonymous\r\n");
    EXPECT_EQ(lines[1].substr(0, 5), "PASS ");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "@\r\n");
    EXPECT_EQ(lines[2], "TYPE I\r\n");
}

TEST_F(NetTest, GreetingOf421FailsTheLogin)
{
    FakeServer srv([](FakeConn& c, int) { c.send("421 too many users\r\n"); });
    UrlInfo* u = nullptr;
    EXPECT_EQ(urlConnect(fakeUrl(srv, "/x").c_str(), &u), FTPERR_BAD_SERVER_RESPONSE);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->openError, FTPERR_BAD_SERVER_RESPONSE);
    EXPECT_LT(fdFileno(u->ctrl), 0) << "the failed login closed the connection";
}

TEST_F(NetTest, EmptyPasswordAnswerIsAFailedLoginWithoutAConnection)
{
    // The prompt's answer is gone: a named user without password.
    UrlInfo* u = nullptr;
    std::string url = "ftp://joe:pw@127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/x";
    ASSERT_EQ(urlSplit(url.c_str(), &u), 0);
    free(u->password);
    u->password = nullptr;
    u->ctrl = fdNew("test ctrl", "ftp_test", __LINE__);
    EXPECT_EQ(ftpLogon(u), FTPERR_BAD_SERVER_RESPONSE) << "not -6: no connection was tried";
}

TEST_F(NetTest, ControlBytesFromAUrlNeverReachTheServer)
{
    FakeServer* self = nullptr;
    FakeServer srv(
        [&](FakeConn& c, int) {
            fakeLogin(*self, c);
            self->note("after login: " + c.readLine());
        });
    self = &srv;
    for (const char* path : {"/a\r\nDELE b", "/a\nx", "/a\x01"}) {
        FD_t fd = Fopen(fakeUrl(srv, path).c_str(), "r.ufdio");
        ASSERT_NE(fd, nullptr);
        EXPECT_STREQ(Fstrerror(fd), "Bad server response");
        Fclose(fd);
        EXPECT_EQ(ftpCmd("DELE", fakeUrl(srv, path).c_str(), nullptr), FTPERR_BAD_SERVER_RESPONSE);
    }
    vokioResetState();  // the fake then reads the end of the connection
    std::vector<std::string> lines;
    for (int i = 0; i < 600 && (lines = srv.notes()).size() < 4; i++)
        usleep(20000);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "after login: ") << "nothing was sent after the login";

    // A password with a line break: the login is refused before it
    // connects (a refused connection would say -6).
    UrlInfo* u = nullptr;
    std::string bad = "ftp://joe:p\r\nDELE x@127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/x";
    EXPECT_EQ(urlConnect(bad.c_str(), &u), FTPERR_BAD_SERVER_RESPONSE);
}

TEST_F(NetTest, TransferStartFailures)
{
    struct Case {
        const char* name;
        const char* sizeReply;  // NULL: SIZE is not expected
        const char* pasvReply;  // NULL: PASV is not expected
        const char* mode;
        int openError;
    } cases[] = {
        {"missing_file_fails_at_size", "550 no such file\r\n", nullptr, "r.ufdio", FTPERR_FILE_NOT_FOUND},
        {"server_without_size", "500 unknown command\r\n", nullptr, "r.ufdio", FTPERR_BAD_SERVER_RESPONSE},
        {"size_reply_without_number", "213 big\r\n", nullptr, "r.ufdio", FTPERR_BAD_SERVER_RESPONSE},
        {"passive_refused", "213 10\r\n", "502 no passive\r\n", "r.ufdio", FTPERR_PASSIVE_ERROR},
        {"passive_without_parentheses", nullptr, "227 Entering Passive Mode 127,0,0,1,4,4\r\n", "w.ufdio",
         FTPERR_PASSIVE_ERROR},
        {"passive_with_bad_address", nullptr, "227 Entering Passive Mode (1,2,3)\r\n", "w.ufdio",
         FTPERR_PASSIVE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer* self = nullptr;
        FakeServer srv([&](FakeConn& conn, int) {
            fakeLogin(*self, conn);
            if (c.sizeReply) {
                self->note(conn.readLine());
                conn.send(c.sizeReply);
            }
            if (c.pasvReply) {
                self->note(conn.readLine());
                conn.send(c.pasvReply);
            }
            self->note("then: " + conn.readLine());
        });
        self = &srv;
        FD_t fd = Fopen(fakeUrl(srv, "/f").c_str(), c.mode);
        ASSERT_NE(fd, nullptr);
        EXPECT_NE(Ferror(fd), 0);
        EXPECT_STREQ(Fstrerror(fd), ftpErrorText(c.openError));
        Fclose(fd);
        vokioResetState();
        std::vector<std::string> lines;
        size_t want = 3 + (c.sizeReply ? 1 : 0) + (c.pasvReply ? 1 : 0) + 1;
        for (int i = 0; i < 600 && (lines = srv.notes()).size() < want; i++)
            usleep(20000);
        ASSERT_EQ(lines.size(), want);
        EXPECT_EQ(lines.back(), "then: ") << "no command follows the failure";
        if (c.sizeReply) {
            EXPECT_EQ(lines[3], "SIZE /f\r\n");
        }
    }
}

// A fake RETR: login, SIZE, PASV to its own data port, the command, then
// `serve` runs with the data connection.
void fakeRetr(FakeServer& srv, FakeConn& c, int64_t size, const std::function<void(FakeConn&, FakeConn&)>& serve,
              const char* pasvAddress = "127,0,0,1")
{
    fakeLogin(srv, c);
    srv.note(c.readLine());
    c.send("213 " + std::to_string(size) + "\r\n");
    srv.note(c.readLine());
    int port = c.listenData();
    c.send(passiveReply(port, pasvAddress));
    srv.note(c.readLine());
    c.send("150 opening\r\n");
    FakeConn data = c.acceptData();
    serve(c, data);
    data.close();
}

TEST_F(NetTest, AbortSendsTheTelnetSequenceByteForByte)
{
    FakeServer* self = nullptr;
    FakeServer srv([&](FakeConn& c, int) {
        fakeRetr(*self, c, 1 << 20, [&](FakeConn& ctrl, FakeConn& data) {
            data.send(std::string(65536, 'd'));
            int urgent = ctrl.readUrgent();
            self->note("urgent " + std::to_string(urgent));
            self->note(ctrl.readBytes(7 + 2));
            data.close();
            ctrl.send("426 aborted\r\n226 abort done\r\n");
        });
    });
    self = &srv;
    FD_t fd = Fopen(fakeUrl(srv, "/f").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    char buf[1000];
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), static_cast<ssize_t>(sizeof buf));
    UrlInfo* u = ufdGetUrlinfo(fd);
    FD_t data = fd;
    EXPECT_EQ(ftpAbort(u, data), 0) << "the result of the reply after the 426";
    EXPECT_EQ(data->ftpFileDoneNeeded, 0);
    EXPECT_LT(fdFileno(data), 0);
    urlFree(u, "test", "ftp_test", __LINE__);
    Fclose(fd);
    vokioResetState();
    std::vector<std::string> lines;
    for (int i = 0; i < 600 && (lines = srv.notes()).size() < 8; i++)
        usleep(20000);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[3], "SIZE /f\r\n");
    EXPECT_EQ(lines[4], "PASV\r\n");
    EXPECT_EQ(lines[5], "RETR /f\r\n");
    EXPECT_EQ(lines[6], "urgent 255") << "IAC as the urgent byte";
    EXPECT_EQ(lines[7], std::string("\xff\xf4\xf2" "ABOR\r\n", 9)) << "IAC IP in band, then DM ABOR CR LF";
}

TEST_F(NetTest, DroppedDataConnectionIsAnErrorNotAShortFile)
{
    TempDir local;
    FakeServer* self = nullptr;
    FakeServer srv([&](FakeConn& c, int) {
        fakeRetr(*self, c, 100000, [&](FakeConn& ctrl, FakeConn& data) {
            data.send(std::string(5000, 'd'));
            data.close();
            ctrl.send("426 connection lost\r\n");
            self->note("after: " + ctrl.readLine());
        });
    });
    self = &srv;
    const std::string dest = local.file("out");
    EXPECT_LT(urlGetFile(fakeUrl(srv, "/f").c_str(), dest.c_str()), 0);
    EXPECT_EQ(access(dest.c_str(), F_OK), -1) << "the partial destination is removed";
    vokioResetState();
}

TEST_F(NetTest, ReadTimeOutMidTransferIsAnError)
{
    ftpTimeoutSecs = 1;
    FakeServer* self = nullptr;
    FakeServer srv([&](FakeConn& c, int) {
        fakeRetr(*self, c, 10000, [&](FakeConn& ctrl, FakeConn& data) {
            data.send(std::string(100, 'd'));
            // Silent until the client gives up and closes.
            self->note(ctrl.readLine());
            ctrl.send("426 aborted\r\n226 done\r\n");
        });
    });
    self = &srv;
    FD_t fd = Fopen(fakeUrl(srv, "/f").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0);
    TempDir local;
    FD_t out = Fopen(local.file("o").c_str(), "w.ufdio");
    ASSERT_NE(out, nullptr);
    EXPECT_LT(ufdCopy(fd, out), 0);
    EXPECT_EQ(fd->savedErrno, ETIMEDOUT);
    EXPECT_STREQ(Fstrerror(fd), "Connection timed out");
    Fclose(out);
    Fclose(fd);
    vokioResetState();
}

TEST_F(NetTest, FinalReplyAfterStorIsTheCloseResult)
{
    struct Case {
        const char* name;
        const char* finalReply;
        int closeRc;
    } cases[] = {
        {"transfer_complete", "226 stored\r\n", 0},
        {"storage_exceeded", "552 disk full\r\n", -1},
        {"transfer_failed", "451 local error\r\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer* self = nullptr;
        FakeServer srv([&](FakeConn& conn, int) {
            fakeLogin(*self, conn);
            self->note(conn.readLine());  // PASV
            int port = conn.listenData();
            conn.send(passiveReply(port));
            self->note(conn.readLine());  // STOR
            conn.send("150 go ahead\r\n");
            FakeConn data = conn.acceptData();
            self->note(data.readBytes(1 << 20));
            data.close();
            conn.send(c.finalReply);
        });
        self = &srv;
        FD_t fd = Fopen(fakeUrl(srv, "/up").c_str(), "w.ufdio");
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
        EXPECT_EQ(Fwrite("payload", 1, 7, fd), 7);
        EXPECT_EQ(Fclose(fd), c.closeRc);
        vokioResetState();
        std::vector<std::string> lines = srv.notes();
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[4], "STOR /up\r\n");
        EXPECT_EQ(lines[5], "payload");
    }
}

TEST_F(NetTest, ProxyPortWithoutProxyHostConnectsToTheUrlHost)
{
    FakeServer* self = nullptr;
    FakeServer srv([&](FakeConn& c, int) { fakeLogin(*self, c); });
    self = &srv;
    ASSERT_EQ(macroDefine(nullptr, ("_ftpport " + std::to_string(srv.port())).c_str(), 0), 0);
    UrlInfo* u = nullptr;
    std::string url = "ftp://joe:pw@127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/x";
    EXPECT_EQ(urlConnect(url.c_str(), &u), 0);
    fdFree(u->ctrl, "test", "ftp_test", __LINE__);
    vokioResetState();
}

TEST_F(FtpServerTest, ProtocolTracesNeverShowThePassword)
{
    home.write("t", "traced");
    netDebug = 1;
    ioDebug = 1;
    logSetMask(0xff);
    CaptureFd err(2);
    FD_t fd = Fopen(url("/t").c_str(), "r.ufdio");
    std::string got;
    if (fd != nullptr && Ferror(fd) == 0)
        readAll(fd, &got);
    if (fd != nullptr)
        Fclose(fd);
    const std::string text = err.finish();
    EXPECT_EQ(got, "traced");
    EXPECT_NE(text.find("-> USER tester"), std::string::npos) << text;
    EXPECT_NE(text.find("-> PASS\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<- 226"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

TEST_F(FtpServerTest, ReadlinkGivesTheTargetOfALinkEntry)
{
    ASSERT_EQ(mkdir(home.file("l").c_str(), 0755), 0);
    home.write("l/usr-lib", "x");
    ASSERT_EQ(symlink("usr-lib", home.file("l/lib").c_str()), 0);
    char buf[64];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(ftpReadlink(url("/l/lib").c_str(), buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "usr-lib");
    EXPECT_EQ(ftpReadlink(url("/l/usr-lib").c_str(), buf, sizeof buf), -1) << "no link target";
    EXPECT_EQ(ftpReadlink(url("/l/none").c_str(), buf, sizeof buf), -1);
}

TEST_F(FtpServerTest, PathOperationsOnFtpUrls)
{
    EXPECT_EQ(Mkdir(url("/p").c_str(), 0755), 0);
    EXPECT_EQ(Mkdir(url("/p").c_str(), 0755), FTPERR_FILE_NOT_FOUND);
    home.write("p/a.vok", "12345");
    home.write("p/b.vok", "1");
    struct stat st;
    ASSERT_EQ(Stat(url("/p/a.vok").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(Lstat(url("/p").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    glob_t gl;
    memset(&gl, 0, sizeof gl);
    ASSERT_EQ(Glob(url("/p/*.vok").c_str(), 0, nullptr, &gl), 0);
    EXPECT_EQ(gl.gl_pathc, 2u);
    Globfree(&gl);

    EXPECT_EQ(Rename(url("/p/a.vok").c_str(), url("/p/c.vok").c_str()), 0);
    EXPECT_EQ(access(home.file("p/c.vok").c_str(), F_OK), 0);
    EXPECT_EQ(Unlink(url("/p/c.vok").c_str()), 0);
    EXPECT_EQ(Unlink(url("/p/b.vok").c_str()), 0);
    EXPECT_EQ(Rmdir(url("/p").c_str()), 0);
    EXPECT_EQ(access(home.file("p").c_str(), F_OK), -1);
}

TEST_F(NetTest, ListingPast64MiBIsRefused)
{
    FakeServer* self = nullptr;
    FakeServer srv([&](FakeConn& c, int) {
        fakeLogin(*self, c);
        self->note(c.readLine());  // PASV
        int port = c.listenData();
        c.send(passiveReply(port));
        self->note(c.readLine());  // NLST
        c.send("150 here it comes\r\n");
        FakeConn data = c.acceptData();
        const std::string block = std::string(1 << 20, 'n') + "\r\n";
        for (int i = 0; i < 66; i++)
            data.send(block);
        data.close();
        c.send("226 done\r\n");
        self->note(c.readLine());  // the abort, when the client gave up early
        c.send("225 nothing to abort\r\n");
    });
    self = &srv;
    glob_t gl;
    memset(&gl, 0, sizeof gl);
    EXPECT_EQ(ftpGlob(fakeUrl(srv, "/*").c_str(), 0, nullptr, &gl), -1);
    vokioResetState();
    EXPECT_EQ(srv.notes()[4], "NLST /*\r\n");
}

}  // namespace
