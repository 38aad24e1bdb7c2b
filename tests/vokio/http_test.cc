// The HTTP client against a real server of our own (Python's http.server)
// and a scripted fake: GET with keep-alive, chunked PUT, the protocol
// version switch, chunked responses, status codes, retries and proxies.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "net.h"
#include "net_testing.h"
#include "support/netserver.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "url.h"
#include "vokio_internal.h"
#include "vokmacro.h"

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

class HttpServerTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        log = logDir.file("requests");
        server = std::make_unique<PyServer>("httpserver.py", std::vector<std::string>{root.path(), log});
        ASSERT_TRUE(server->ok()) << "the HTTP server did not start";
    }
    void TearDown() override
    {
        NetTest::TearDown();
        server.reset();
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }
    std::vector<std::string> requests() const
    {
        return access(log.c_str(), F_OK) == 0 ? lines(readFile(log)) : std::vector<std::string>{};
    }
    TempDir root;
    TempDir logDir;
    TempDir local;
    std::string log;
    std::unique_ptr<PyServer> server;
};

std::string getAll(const std::string& url, int* closeRc = nullptr)
{
    FD_t fd = Fopen(url.c_str(), "r.ufdio");
    EXPECT_NE(fd, nullptr);
    if (fd == nullptr)
        return "";
    EXPECT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    std::string got;
    EXPECT_TRUE(readAll(fd, &got));
    int rc = Fclose(fd);
    if (closeRc)
        *closeRc = rc;
    return got;
}

TEST_F(HttpServerTest, GetGivesTheBytesCurlGetsAndKeepsTheConnection)
{
    const std::string a = patternBytes(200000, 5);
    root.write("a.vok", a);
    root.write("b.vok", "bee");
    EXPECT_TRUE(getAll(url("/a.vok")) == a);
    EXPECT_EQ(getAll(url("/b.vok")), "bee");
    EXPECT_TRUE(getAll(url("/a.vok")) == a);

    const std::vector<std::string> reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port());
    EXPECT_NE(reqs[0].find(" GET /a.vok HTTP/1.0 | " + host), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[1].find(" GET /b.vok HTTP/1.1 | " + host), std::string::npos)
        << "HTTP/1.1 once the server spoke it: " << reqs[1];
    EXPECT_NE(reqs[2].find(" GET /a.vok HTTP/1.1"), std::string::npos) << reqs[2];
    const std::string port1 = reqs[1].substr(0, reqs[1].find(' '));
    const std::string port2 = reqs[2].substr(0, reqs[2].find(' '));
    EXPECT_EQ(port1, port2) << "the third request reused the kept connection";

    ASSERT_TRUE(haveProgram("curl"));
    RunResult curl = runCommand("curl -s --max-time 20 " + shellQuote(url("/a.vok")));
    EXPECT_EQ(curl.status, 0);
    EXPECT_TRUE(curl.out == a) << "curl got " << curl.out.size() << " bytes";
}

TEST_F(HttpServerTest, PutSendsAChunkedBodyThatTheServerStores)
{
    const std::string body = patternBytes(150000, 8);
    FD_t fd = Fopen(url("/up.vok").c_str(), "w.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    for (size_t at = 0; at < body.size(); at += 40000) {
        size_t n = std::min<size_t>(40000, body.size() - at);
        EXPECT_EQ(Fwrite(body.data() + at, 1, n, fd), static_cast<ssize_t>(n));
    }
    EXPECT_EQ(Fclose(fd), 0) << "201 Created";
    EXPECT_TRUE(readFile(root.file("up.vok")) == body);
    RunResult curl = runCommand("curl -s --max-time 20 " + shellQuote(url("/up.vok")));
    EXPECT_TRUE(curl.out == body);
}

TEST_F(HttpServerTest, DownloadCannotSeek)
{
    root.write("s", "0123456789");
    FD_t fd = Fopen(url("/s").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
    EXPECT_EQ(fdSize(fd), 10);
    EXPECT_EQ(Fseek(fd, 2, SEEK_SET), -2);
    std::string got;
    EXPECT_TRUE(readAll(fd, &got));
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(Fclose(fd), 0);
}

TEST_F(NetTest, ErrorTextOfAUrl)
{
    EXPECT_STREQ(urlErrorText("ftp://h:port/x"), "Malformed URL");
    EXPECT_STREQ(urlErrorText("http://h:x/"), "Malformed URL");
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/x";
    FD_t fd = Fopen(refused.c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    Fclose(fd);
    EXPECT_STREQ(urlErrorText(refused.c_str()), "Failed to connect to server");
    errno = ENOENT;
    EXPECT_STREQ(urlErrorText("/no/such"), strerror(ENOENT));
}

TEST_F(HttpServerTest, MissingFileIsNotFound)
{
    FD_t fd = Fopen(url("/missing").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_NE(Ferror(fd), 0);
    EXPECT_STREQ(Fstrerror(fd), "File not found on server");
    Fclose(fd);
    EXPECT_STREQ(urlErrorText(url("/missing").c_str()), "File not found on server");
}

TEST_F(HttpServerTest, GetFileWritesTheLocalCopy)
{
    const std::string content = patternBytes(50000, 2);
    root.write("c.vok", content);
    EXPECT_EQ(urlGetFile(url("/c.vok").c_str(), local.file("c").c_str()), 0);
    EXPECT_TRUE(readFile(local.file("c")) == content);
    EXPECT_EQ(urlGetFile(url("/none").c_str(), local.file("d").c_str()), -100);
    EXPECT_EQ(access(local.file("d").c_str(), F_OK), -1);
}

// The request head the fake reads, up to its empty line.
std::string readHead(FakeConn& c)
{
    std::string head;
    for (;;) {
        std::string line = c.readLine();
        head += line;
        if (line.empty() || line == "\r\n")
            return head;
    }
}

std::string firstLine(const std::string& head)
{
    return head.substr(0, head.find("\r\n"));
}

std::string fakeUrl(const FakeServer& srv, const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(srv.port()) + path;
}

TEST_F(NetTest, ChunkedResponseIsDecodedAndTheConnectionKept)
{
    FakeServer* self = nullptr;
    FakeServer srv([&](FakeConn& c, int) {
        self->note(firstLine(readHead(c)));
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        self->note(firstLine(readHead(c)));
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n");
        self->note(firstLine(readHead(c)));
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend");
    });
    self = &srv;
    EXPECT_EQ(getAll(fakeUrl(srv, "/a")), "ok");
    EXPECT_EQ(getAll(fakeUrl(srv, "/b")), "hello, world");
    EXPECT_EQ(getAll(fakeUrl(srv, "/c")), "end") << "the whole chunked body was read, so the connection stayed";
    vokioResetState();
    const std::vector<std::string> notes = srv.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], "GET /a HTTP/1.0");
    EXPECT_EQ(notes[1], "GET /b HTTP/1.1");
    EXPECT_EQ(notes[2], "GET /c HTTP/1.1");
}

TEST_F(NetTest, BrokenChunkFramingIsAnError)
{
    FakeServer srv([&](FakeConn& c, int) {
        readHead(c);
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXYZ\r\n");
    });
    FD_t fd = Fopen(fakeUrl(srv, "/x").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0);
    std::string got;
    EXPECT_FALSE(readAll(fd, &got));
    Fclose(fd);
    vokioResetState();
}

// A server that goes silent in the middle of a body: the read that waited
// in vain fails with its reason, it does not end the data as if all came.
TEST_F(NetTest, ABodyThatStopsComingTimesOut)
{
    httpTimeoutSecs = 1;
    FakeServer srv([&](FakeConn& c, int) {
        readHead(c);
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        c.readLine();  // silent until the client gives up and closes
    });
    FD_t fd = Fopen(fakeUrl(srv, "/x").c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(Ferror(fd), 0);
    char buf[100];
    errno = 0;
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_NE(Ferror(fd), 0);
    EXPECT_STREQ(Fstrerror(fd), "Connection timed out");
    Fclose(fd);
    vokioResetState();
}

TEST_F(NetTest, StatusOtherThan200IsNotFoundAfterOneRetry)
{
    for (const char* status : {"301 Moved Permanently", "404 Not Found", "500 Internal Server Error"}) {
        SCOPED_TRACE(status);
        FakeServer* self = nullptr;
        FakeServer srv(
            [&](FakeConn& c, int) {
                self->note(firstLine(readHead(c)));
                c.send(std::string("HTTP/1.1 ") + status + "\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
            },
            2);
        self = &srv;
        FD_t fd = Fopen(fakeUrl(srv, "/x").c_str(), "r.ufdio");
        ASSERT_NE(fd, nullptr);
        EXPECT_STREQ(Fstrerror(fd), "File not found on server");
        Fclose(fd);
        vokioResetState();
        EXPECT_EQ(srv.notes().size(), 2u) << "the request went out twice, the second on a new connection";
    }
}

TEST_F(NetTest, HostWithoutPathRequestsTheRoot)
{
    FakeServer* self = nullptr;
    FakeServer srv([&](FakeConn& c, int) {
        self->note(readHead(c));
        c.send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nroot");
    });
    self = &srv;
    EXPECT_EQ(getAll("http://127.0.0.1:" + std::to_string(srv.port())), "root");
    vokioResetState();
    ASSERT_EQ(srv.notes().size(), 1u);
    EXPECT_EQ(srv.notes()[0], "GET / HTTP/1.0\r\nUser-Agent: vok/2.2.0\r\nHost: 127.0.0.1:" +
                                  std::to_string(srv.port()) + "\r\nAccept: text/plain\r\n\r\n");
}

TEST_F(NetTest, KeptConnectionClosedByTheServerIsReplacedOnce)
{
    FakeServer* self = nullptr;
    FakeServer srv(
        [&](FakeConn& c, int index) {
            if (index == 0) {
                self->note(firstLine(readHead(c)));
                c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
                // The next request arrives, and the server lets go without
                // an answer.
                self->note(firstLine(readHead(c)));
                return;
            }
            self->note(firstLine(readHead(c)));
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
        },
        2);
    self = &srv;
    EXPECT_EQ(getAll(fakeUrl(srv, "/1")), "first");
    EXPECT_EQ(getAll(fakeUrl(srv, "/2")), "second");
    vokioResetState();
    const std::vector<std::string> notes = srv.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1], "GET /2 HTTP/1.1");
    EXPECT_EQ(notes[2], "GET /2 HTTP/1.1");
}

TEST_F(NetTest, Http10AnswerClosesTheConnection)
{
    FakeServer* self = nullptr;
    FakeServer srv(
        [&](FakeConn& c, int index) {
            self->note(firstLine(readHead(c)));
            c.send("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(index));
            self->note("end " + c.readLine());
        },
        2);
    self = &srv;
    EXPECT_EQ(getAll(fakeUrl(srv, "/a")), "0");
    EXPECT_EQ(getAll(fakeUrl(srv, "/b")), "1") << "a second connection";
    vokioResetState();
}

TEST_F(NetTest, BodyShorterThanItsLengthIsAnError)
{
    FakeServer srv([&](FakeConn& c, int) {
        readHead(c);
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
    });
    TempDir local;
    EXPECT_LT(urlGetFile(fakeUrl(srv, "/x").c_str(), local.file("x").c_str()), 0);
    EXPECT_EQ(access(local.file("x").c_str(), F_OK), -1);
    vokioResetState();
}

TEST_F(NetTest, PutResultIsTheServerAnswer)
{
    struct Case {
        const char* status;
        int closeRc;
    } cases[] = {
        {"200 OK", 0}, {"201 Created", 0}, {"204 No Content", 0}, {"403 Forbidden", -1}, {"500 Oops", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status);
        FakeServer* self = nullptr;
        FakeServer srv([&](FakeConn& c, int) {
            self->note(readHead(c));
            std::string body;
            for (;;) {
                std::string line = c.readLine();
                if (line.empty() || line == "0\r\n")
                    break;
                body += c.readBytes(static_cast<size_t>(std::stoul(line, nullptr, 16)));
                c.readLine();
            }
            self->note(body);
            self->note(c.readLine());
            c.send(std::string("HTTP/1.1 ") + k.status + "\r\nContent-Length: 0\r\n\r\n");
        });
        self = &srv;
        FD_t fd = Fopen(fakeUrl(srv, "/up").c_str(), "w.ufdio");
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(Ferror(fd), 0) << Fstrerror(fd);
        EXPECT_EQ(Fwrite("abc", 1, 3, fd), 3);
        EXPECT_EQ(Fwrite("defg", 1, 4, fd), 4);
        EXPECT_EQ(Fclose(fd), k.closeRc);
        vokioResetState();
        const std::vector<std::string> notes = srv.notes();
        ASSERT_EQ(notes.size(), 3u);
        EXPECT_EQ(firstLine(notes[0]), "PUT /up HTTP/1.0");
        EXPECT_NE(notes[0].find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
        EXPECT_EQ(notes[1], "abcdefg");
        EXPECT_EQ(notes[2], "\r\n");
    }
}

TEST_F(NetTest, ProxyGetsTheOpenedUrlWithoutItsUserPart)
{
    FakeServer* self = nullptr;
    FakeServer srv([&](FakeConn& c, int) {
        for (int i = 0; i < 2; i++) {
            self->note(readHead(c));
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    self = &srv;
    ASSERT_EQ(macroDefine(nullptr, "_httpproxy 127.0.0.1", 0), 0);
    ASSERT_EQ(macroDefine(nullptr, ("_httpport " + std::to_string(srv.port())).c_str(), 0), 0);
    EXPECT_EQ(getAll("http://joe:s3cret@origin.invalid:8080/first"), "ok");
    EXPECT_EQ(getAll("http://joe:s3cret@origin.invalid:8080/second"), "ok");
    vokioResetState();
    const std::vector<std::string> notes = srv.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(firstLine(notes[0]), "GET http://origin.invalid:8080/first HTTP/1.0");
    EXPECT_EQ(firstLine(notes[1]), "GET http://origin.invalid:8080/second HTTP/1.1")
        << "the URL being opened, not the one the connection was made for";
    for (const std::string& n : notes)
        EXPECT_EQ(n.find("s3cret"), std::string::npos) << n;
}

TEST_F(NetTest, ControlBytesInAnHttpUrlAreRefused)
{
    FD_t fd = Fopen("http://127.0.0.1:1/a\r\nX-Evil: 1", "r.ufdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_STREQ(Fstrerror(fd), "Bad server response") << "refused before connecting (else -6)";
    Fclose(fd);
}

TEST_F(NetTest, DashOpenedForReadingAndWritingIsRefused)
{
    errno = 0;
    EXPECT_EQ(Fopen("-", "r+.ufdio"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
