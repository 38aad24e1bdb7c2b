// Path kinds, path parts and the printable form of URLs.
#include <gtest/gtest.h>

#include <string>

#include "url.h"
#include "urlsafe.h"

namespace {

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
    };
    for (const Case& c : cases)
        EXPECT_EQ(urlSafeText(c.text), c.safe) << c.text;
}

}  // namespace
