// Path kinds, path parts, parsed URLs and their cache, the copy of a URL to
// a local file, and the printable form of URLs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/capture.h"
#include "support/netserver.h"
#include "support/tempdir.h"
#include "url.h"
#include "urlsafe.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

class UrlTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        urlResetState();
        vokioResetState();
        macroResetState();
        logReset();
    }
    TempDir dir;
};

std::string shown(const char* text)
{
    return text ? "\"" + std::string(text) + "\"" : "(null)";
}

TEST(UrlPath, KindAndPathPartByPrefix)
{
    struct Case {
        const char* text;
        UrlType type;
        const char* path;
    } cases[] = {
        {"ftp://h/pub/x", URL_FTP, "/pub/x"},
        {"ftp://h", URL_FTP, ""},
        {"file:///etc/x", URL_FILE, "/etc/x"},
        {"http://h", URL_HTTP, ""},
        {"http://h:80/a/b", URL_HTTP, "/a/b"},
        {"-", URL_DASH, ""},
        {"-anything", URL_DASH, ""},
        {"FTP://h/x", URL_PLAIN, "FTP://h/x"},
        {"/usr/lib", URL_PLAIN, "/usr/lib"},
        {"", URL_PLAIN, ""},
        {nullptr, URL_PLAIN, ""},
    };
    for (const Case& c : cases) {
        const char* path = nullptr;
        EXPECT_EQ(urlPath(c.text, &path), c.type) << (c.text ? c.text : "(null)");
        EXPECT_STREQ(path, c.path) << (c.text ? c.text : "(null)");
        EXPECT_EQ(urlTypeOf(c.text), c.type);
    }
}

TEST(UrlSafeText, MasksOnlyThePassword)
{
    struct Case {
        const char* text;
        const char* safe;
    } cases[] = {
        {"ftp://joe:pw@host/x", "ftp://joe:********@host/x"},
        {"http://a:b@h:8080/p@q", "http://a:********@h:8080/p@q"},
        {"ftp://joe@host/x", "ftp://joe@host/x"},
        {"ftp://host:21/x", "ftp://host:21/x"},
        {"/local/user:pw@x", "/local/user:pw@x"},
        {"ftp://u:p@ss@h/", "ftp://u:********@h/"},
        {"ftp://u:p:q@h/x", "ftp://u:p:********@h/x"},
        {"ftp://u:pa/ss@h/x", "ftp://u:********@h/x"},
        {"ftp://u:p?w@h/x", "ftp://u:********@h/x"},
        {"ftp://a?:b@h/", "ftp://a?:********@h/"},
        {"http://u:p@h?q=x@y", "http://u:********@h?q=x@y"},
        {"http://h/p?q=u:x@y", "http://h/p?q=u:x@y"},
        {"http://h:80?a=b@c", "http://h:********@c"},  // the parser reads user h, host c
        {"http://ftp://joe:pw@h/x", "http://ftp://joe:********@h/x"},
        {"file:///etc/x", "file:///etc/x"},
        {":pw@h:21/x", ":********@h:21/x"},
        {nullptr, "(null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(urlSafeText(c.text), c.safe) << shown(c.text);
}

TEST_F(UrlTest, MaskedTextNeverShowsWhatSplitTakesAsThePassword)
{
    for (const char* text : {"ftp://joe:pw@h/x", "ftp://u:p:q@h/x", "http://ftp://a:b@h/x", "ftp://:p@h/", "ftp://a?:b@h/",
                             "http://u:p@h?q=x@y", "ftp://u:p@ss@h/"}) {
        UrlInfo* u = nullptr;
        ASSERT_EQ(urlSplit(text, &u), 0) << text;
        ASSERT_NE(u->password, nullptr) << text;
        std::string safe = urlSafeText(text);
        std::string host = u->host;
        EXPECT_EQ(safe.find(std::string(":") + u->password + "@"), std::string::npos) << text << " -> " << safe;
        EXPECT_NE(safe.find("@" + host.substr(host.rfind('@') + 1)), std::string::npos)
            << "the host stays visible: " << safe;
        urlResetState();
    }
}

struct SplitCase {
    const char* name;
    const char* text;
    UrlType type;
    const char* service;
    const char* user;
    const char* password;
    const char* host;
    const char* portstr;
    int port;
    const char* path;
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

class UrlSplitTest : public ::testing::TestWithParam<SplitCase> {
protected:
    void TearDown() override
    {
        urlResetState();
        logReset();
    }
};

TEST_P(UrlSplitTest, KindPartsAndPortOfOneUrl)
{
    const SplitCase& c = GetParam();
    UrlInfo* u = nullptr;
    ASSERT_EQ(urlSplit(c.text, &u), 0);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->magic, URLMAGIC);
    EXPECT_STREQ(u->url, c.text);
    EXPECT_EQ(u->urlType, c.type);
    EXPECT_EQ(shown(u->service), shown(c.service));
    EXPECT_EQ(shown(u->user), shown(c.user));
    EXPECT_EQ(shown(u->password), shown(c.password));
    EXPECT_EQ(shown(u->host), shown(c.host));
    EXPECT_EQ(shown(u->portstr), shown(c.portstr));
    EXPECT_EQ(u->port, c.port);
    const char* path = nullptr;
    EXPECT_EQ(urlPath(c.text, &path), c.type);
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(u->nrefs, 1) << "the cache holds the only reference";
    EXPECT_EQ(u->proxyHost, nullptr);
    EXPECT_EQ(u->proxyPort, -1);
    EXPECT_EQ(u->acceptRanges, 1);
}

const SplitCase kSplitCases[] = {
    {"FtpWithEverything", "ftp://joe:pw@ftp.example.com:2121/pub/x", URL_FTP, "ftp", "joe", "pw",
     "ftp.example.com", "2121", 2121, "/pub/x"},
    {"FtpDefaultPort", "ftp://h/pub/x", URL_FTP, "ftp", nullptr, nullptr, "h", nullptr, 21, "/pub/x"},
    {"EmptyPortTextTakesTheDefault", "ftp://h:/x", URL_FTP, "ftp", nullptr, nullptr, "h", "", 21, "/x"},
    {"HttpWithoutPath", "http://h", URL_HTTP, "http", nullptr, nullptr, "h", nullptr, 80, ""},
    {"LastColonEndsTheUser", "http://a:b:c@h:0x1F90/", URL_HTTP, "http", "a:b", "c", "h", "0x1F90", 8080, "/"},
    {"OctalPort", "http://h:025/d", URL_HTTP, "http", nullptr, nullptr, "h", "025", 21, "/d"},
    {"EmptyUser", "ftp://:secret@h/", URL_FTP, "ftp", "", "secret", "h", nullptr, 21, "/"},
    {"FirstAtEndsTheUserPart", "ftp://u:p@ss@h/", URL_FTP, "ftp", "u", "p", "ss@h", nullptr, 21, "/"},
    {"LaterSchemeNamesTheService", "http://ftp://h/x", URL_HTTP, "ftp", nullptr, nullptr, "h", nullptr, 21,
     "//h/x"},
    {"FileKeepsNoPort", "file://localhost/etc/x", URL_FILE, "file", nullptr, nullptr, "localhost", nullptr, -1,
     "/etc/x"},
    {"UpperCaseSchemeIsPlain", "FTP://h/x", URL_PLAIN, "FTP", nullptr, nullptr, "h", nullptr, -1, "FTP://h/x"},
    {"PlainPath", "/usr/lib/x", URL_PLAIN, nullptr, nullptr, nullptr, "", nullptr, -1, "/usr/lib/x"},
    {"Dash", "-", URL_DASH, nullptr, nullptr, nullptr, "-", nullptr, -1, ""},
};

INSTANTIATE_TEST_SUITE_P(Urls, UrlSplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST_F(UrlTest, NonNumericPortIsRefusedAndNothingIsCached)
{
    for (const char* text : {"ftp://h:21x/a", "http://h:port/", "ftp://h:99999999999/"}) {
        UrlInfo* u = reinterpret_cast<UrlInfo*>(0x1);
        EXPECT_EQ(urlSplit(text, &u), -1) << text;
        EXPECT_EQ(u, reinterpret_cast<UrlInfo*>(0x1)) << text;
        EXPECT_STREQ(logLastText(), "url port must be a number\n");
        EXPECT_EQ(logLastCode() & 7, LOGPRI_ERR);
    }
    EXPECT_EQ(urlSplit("ftp://h/", nullptr), -1);
    CaptureFd err(2);
    urlFreeCache();
    EXPECT_EQ(err.finish(), "") << "nothing was cached";
}

TEST_F(UrlTest, CacheSharesOneObjectPerServiceHostUserAndPort)
{
    UrlInfo* first = nullptr;
    ASSERT_EQ(urlSplit("ftp://joe:pw@h/pub/a", &first), 0);
    struct Case {
        const char* text;
        bool shared;
    } cases[] = {
        {"ftp://joe:pw@h/pub/b", true},
        {"ftp://joe:other@h/", true},
        {"ftp://joe:pw@h", true},
        {"ftp://ann:pw@h/pub/a", false},
        {"ftp://joe:pw@h:21/pub/a", false},
        {"ftp://joe:pw@g/pub/a", false},
        {"http://joe:pw@h/pub/a", false},
    };
    for (const Case& c : cases) {
        UrlInfo* u = nullptr;
        ASSERT_EQ(urlSplit(c.text, &u), 0) << c.text;
        EXPECT_EQ(u == first, c.shared) << c.text;
        EXPECT_EQ(u->nrefs, 1) << c.text;
    }
    EXPECT_STREQ(first->password, "pw") << "the cached object keeps its first password";
    EXPECT_STREQ(first->url, "ftp://joe:pw@h/pub/a");
}

TEST_F(UrlTest, ProxySettingsAreWorkedOutAgainAtEveryFind)
{
    // Nothing sets the proxy settings, so every find clears what an earlier
    // one (or a caller) left in the object.
    for (const char* text : {"ftp://joe:pw@h/x", "http://h/x"}) {
        UrlInfo* u = nullptr;
        ASSERT_EQ(urlSplit(text, &u), 0) << text;
        u->proxyHost = strdup("proxy.example");
        u->proxyPort = 3128;
        UrlInfo* again = nullptr;
        ASSERT_EQ(urlSplit(text, &again), 0) << text;
        ASSERT_EQ(again, u) << text;
        EXPECT_EQ(u->proxyHost, nullptr) << text;
        EXPECT_EQ(u->proxyPort, -1) << text;
        EXPECT_EQ(u->proxyUser, nullptr) << text;
    }
    EXPECT_EQ(urlExpandSetting("_ftpproxy"), "%{_ftpproxy}") << "an unset setting reads as itself";
    ASSERT_EQ(macroDefine(nullptr, "_ftpproxy gate.example", 0), 0);
    EXPECT_EQ(urlExpandSetting("_ftpproxy"), "gate.example");
}

TEST_F(UrlTest, ProxySettingsComeFromMacros)
{
    struct Case {
        const char* name;
        const char* definitions;  // one per line
        const char* url;
        const char* proxyHost;    // nullptr: not set
        int proxyPort;
        const char* proxyUser;
        const char* stderrText;
    };
    const Case cases[] = {
        {"http_host_and_port", "_httpproxy cache.example\n_httpport 3128", "http://h/x", "cache.example", 3128,
         nullptr, ""},
        {"http_host_only", "_httpproxy cache.example", "http://h/x", "cache.example", -1, nullptr, ""},
        {"ftp_proxy_logs_in_as_user_at_host", "_ftpproxy gate.example\n_ftpport 2121", "ftp://joe:pw@h/x",
         "gate.example", 2121, "joe@h", ""},
        {"ftp_proxy_anonymous", "_ftpproxy gate.example", "ftp://h/x", "gate.example", -1, "anonymous@h", ""},
        {"port_not_a_number", "_httpport eighty", "http://h/x", nullptr, -1, nullptr,
         "error: httpport must be a number\n"},
        {"other_protocol_untouched", "_ftpproxy gate.example", "http://h/x", nullptr, -1, nullptr, ""},
        {"setting_from_another_macro", "_gate gate.example\n_ftpproxy %{_gate}", "ftp://h/x", "gate.example", -1,
         "anonymous@h", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string defs = c.definitions;
        for (size_t at = 0; at <= defs.size();) {
            size_t end = defs.find('\n', at);
            if (end == std::string::npos)
                end = defs.size();
            ASSERT_EQ(macroDefine(nullptr, defs.substr(at, end - at).c_str(), 0), 0);
            at = end + 1;
        }
        CaptureFd err(2);
        UrlInfo* u = nullptr;
        ASSERT_EQ(urlSplit(c.url, &u), 0);
        EXPECT_EQ(err.finish(), c.stderrText);
        EXPECT_EQ(shown(u->proxyHost), shown(c.proxyHost));
        EXPECT_EQ(u->proxyPort, c.proxyPort);
        EXPECT_EQ(shown(u->proxyUser), shown(c.proxyUser));
        urlResetState();
        macroResetState();
    }
}

TEST_F(UrlTest, FreedSlotIsReusedAndHoldersAreWarnedAbout)
{
    UrlInfo* kept = nullptr;
    ASSERT_EQ(urlSplit("http://h1/", &kept), 0);
    urlLink(kept, "holder", "url_test", __LINE__);
    UrlInfo* other = nullptr;
    ASSERT_EQ(urlSplit("http://h2/", &other), 0);

    CaptureFd err(2);
    urlFreeCache();
    std::string text = err.finish();
    char expected[200];
    snprintf(expected, sizeof expected, "warning: _url_cache[0] %p nrefs(1) != 1 (h1 http)\n",
             static_cast<void*>(kept));
    EXPECT_EQ(text, expected);
    ASSERT_EQ(kept->magic, URLMAGIC) << "the holder's reference keeps it alive";
    EXPECT_EQ(urlFree(kept, "holder", "url_test", __LINE__), nullptr);

    UrlInfo* again = nullptr;
    ASSERT_EQ(urlSplit("http://h1/", &again), 0);
    EXPECT_EQ(again->nrefs, 1) << "a new object after the cache was emptied";
}

TEST_F(UrlTest, ReferenceTracesFollowTheDebugSwitch)
{
    UrlInfo* u = urlNew("made", "url_test", 7);
    CaptureFd quiet(2);
    urlLink(u, "quiet", "url_test", 8);
    urlFree(u, "quiet", "url_test", 9);
    EXPECT_EQ(quiet.finish(), "");
    urlDebug = static_cast<int>(FD_TRACE_REFS);
    CaptureFd err(2);
    urlLink(u, "holder", "src", 10);
    urlFree(u, "holder", "src", 11);
    urlFree(u, "made", "src", 12);
    char expected[300];
    snprintf(expected, sizeof expected,
             "--> url %p ++ 2 holder at src:10\n--> url %p -- 2 holder at src:11\n--> url %p -- 1 made at src:12\n",
             static_cast<void*>(u), static_cast<void*>(u), static_cast<void*>(u));
    EXPECT_EQ(err.finish(), expected);
}

// A pipe whose write end becomes a URL's persistent descriptor.
struct PersistentPipe {
    int r = -1;
    FD_t fd = nullptr;
    PersistentPipe()
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        r = p[0];
        fd = fdDup(p[1]);  // the open connection's reference
        close(p[1]);
        fdLink(fd, "persist (test)", "url_test", __LINE__);  // the URL's own
    }
    ~PersistentPipe() { close(r); }
    // The write end was closed when the reader sees the end of data.
    bool writerClosed() const
    {
        fcntl(r, F_SETFL, O_NONBLOCK);
        char c;
        return read(r, &c, 1) == 0;
    }
};

TEST_F(UrlTest, LastReferenceReleasesThePersistentDescriptors)
{
    UrlInfo* u = urlNew("test", "url_test", __LINE__);
    PersistentPipe ctrl;
    PersistentPipe data;
    u->ctrl = ctrl.fd;
    u->data = data.fd;
    // A stream on the data descriptor, holding bytes not yet written.
    FILE* fp = fdopen(fdFileno(data.fd), "w");
    ASSERT_NE(fp, nullptr);
    fputs("buffered", fp);
    fdSetFp(data.fd, fp);

    CaptureFd err(2);
    EXPECT_EQ(urlFree(u, "test", "url_test", __LINE__), nullptr);
    EXPECT_EQ(err.finish(), "");
    EXPECT_TRUE(ctrl.writerClosed());
    char buf[16] = {0};
    EXPECT_EQ(read(data.r, buf, sizeof buf - 1), 8) << "the stream was flushed and closed";
    EXPECT_STREQ(buf, "buffered");
}

TEST_F(UrlTest, DescriptorStillHeldElsewhereIsWarnedAbout)
{
    UrlInfo* u = urlNew("test", "url_test", __LINE__);
    u->host = strdup("h");
    u->service = strdup("ftp");
    PersistentPipe ctrl;
    u->ctrl = ctrl.fd;
    fdLink(ctrl.fd, "elsewhere", "url_test", __LINE__);
    CaptureFd err(2);
    urlFree(u, "test", "url_test", __LINE__);
    char expected[200];
    snprintf(expected, sizeof expected, "warning: u %p ctrl %p nrefs != 0 (h ftp)\n", static_cast<void*>(u),
             static_cast<void*>(ctrl.fd));
    EXPECT_EQ(err.finish(), expected);
    EXPECT_TRUE(ctrl.writerClosed()) << "the connection is closed although the object lives on";
    EXPECT_EQ(fdFree(ctrl.fd, "elsewhere", "url_test", __LINE__), nullptr);
}

TEST(UrlPasswordPrompt, WithoutATerminalNobodyIsAskedAndStandardInputIsLeftAlone)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setsid();  // no controlling terminal from here on
            int p[2];
            if (pipe(p) != 0 || write(p[1], "data\n", 5) != 5)
                _exit(3);
            close(p[1]);
            dup2(p[0], 0);
            UrlInfo* u = nullptr;
            if (urlSplit("ftp://joe@h/x", &u) != 0)
                _exit(4);
            char c;
            _exit(u->password == nullptr && read(0, &c, 1) == 1 && c == 'd' ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UrlStrcmp, NullsCompareEqualOnlyToEachOther)
{
    EXPECT_EQ(urlStrcmp(nullptr, nullptr), 0);
    EXPECT_EQ(urlStrcmp("a", nullptr), -1);
    EXPECT_EQ(urlStrcmp(nullptr, "a"), -1);
    EXPECT_EQ(urlStrcmp("a", "a"), 0);
    EXPECT_LT(urlStrcmp("a", "b"), 0);
}

TEST_F(UrlTest, GetFileCopiesALocalFile)
{
    const std::string data = patternBytes(70000, 4);
    const std::string src = dir.write("src.bin", data);
    struct Case {
        const char* name;
        std::string url;
        std::string dest;
    } cases[] = {
        {"plain path", src, dir.file("copy1")},
        {"file URL", "file://" + src, dir.file("copy2")},
        {"file URL destination", src, "file://" + dir.file("copy3")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(urlGetFile(c.url.c_str(), c.dest.c_str()), 0) << c.name;
        const char* path = nullptr;
        urlPath(c.dest.c_str(), &path);
        EXPECT_TRUE(readFile(path) == data) << c.name;
    }
}

TEST_F(UrlTest, GetFileWithoutDestinationWritesTheLastComponentHere)
{
    const std::string data = "content\n";
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string src = dir.write("sub/a.vok", data);
    ASSERT_EQ(mkdir(dir.file("here").c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.file("here").c_str()), 0);
    int rc = urlGetFile(("file://" + src).c_str(), nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(dir.file("here/a.vok")), data);
}

TEST_F(UrlTest, GetFileFailures)
{
    const std::string src = dir.write("src", "x");
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string url;
        std::string dest;
        int rc;
        bool destRemains;
    } cases[] = {
        {"no path", "ftp://h", dir.file("d1"), -100, false},
        {"standard input", "-", dir.file("d2"), -100, false},
        {"missing source", dir.file("missing"), dir.file("d3"), -100, false},
        {"source unreachable", "ftp://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/x", dir.file("d4"), -100,
         false},
        {"uncreatable destination", src, dir.file("nodir/d5"), -100, false},
        {"failed copy removes the destination", dir.file("adir"), dir.file("d6"), -1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(urlGetFile(c.url.c_str(), c.dest.c_str()), c.rc) << c.name;
        EXPECT_EQ(access(c.dest.c_str(), F_OK) == 0, c.destRemains) << c.name;
    }
}

TEST_F(UrlTest, GetFileTraceHidesThePassword)
{
    urlDebug = 1;
    const std::string src = dir.write("src", "x");
    const std::string dest = "file://joe:s3cret@localhost" + dir.file("out");
    CaptureFd err(2);
    EXPECT_EQ(urlGetFile(src.c_str(), dest.c_str()), 0);
    std::string text = err.finish();
    EXPECT_EQ(readFile(dir.file("out")), "x");
    EXPECT_NE(text.find("*** urlGetFile sfd "), std::string::npos) << text;
    EXPECT_NE(text.find(" " + src + " tfd "), std::string::npos) << text;
    EXPECT_NE(text.find("file://joe:********@localhost" + dir.file("out") + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST(FtpErrorText, CodesAndTheirTexts)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {FTPERR_BAD_SERVER_RESPONSE, "Bad server response"},
        {FTPERR_FAILED_CONNECT, "Failed to connect to server"},
        {FTPERR_FILE_IO_ERROR, "I/O error to local file"},
        {FTPERR_NIC_ABORT_IN_PROGRESS, "Abort in progress"},
        {-12, "Unknown or unexpected error"},
        {FTPERR_UNKNOWN, "Unknown or unexpected error"},
        {5, "Unknown or unexpected error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(ftpErrorText(c.code), c.text) << c.code;
}

}  // namespace
