// Classification of path texts by URL prefix, the path part of a URL, and
// the form of a URL that is safe to print.
#include <cstring>
#include <string>

#include "url.h"
#include "urlsafe.h"

namespace {

struct Prefix {
    const char* text;
    UrlType type;
};

constexpr Prefix kPrefixes[] = {
    {"file://", URL_FILE},
    {"ftp://", URL_FTP},
    {"http://", URL_HTTP},
    {"-", URL_DASH},
};

}  // namespace

UrlType urlTypeOf(const char* text)
{
    if (text == nullptr || *text == '\0')
        return URL_PLAIN;
    for (const Prefix& p : kPrefixes) {
        if (strncmp(text, p.text, strlen(p.text)) == 0)
            return p.type;
    }
    return URL_PLAIN;
}

UrlType urlPath(const char* text, const char** path)
{
    UrlType type = urlTypeOf(text);
    const char* p = text ? text : "";
    switch (type) {
    case URL_FTP:
    case URL_FILE:
    case URL_HTTP: {
        const char* after = p + (type == URL_FTP ? 6 : 7);
        const char* slash = strchr(after, '/');
        p = slash ? slash : after + strlen(after);
        break;
    }
    case URL_DASH:
        p = "";
        break;
    case URL_PLAIN:
        break;
    }
    if (path)
        *path = p;
    return type;
}

std::string urlSafeText(const char* text)
{
    if (text == nullptr)
        return "(null)";
    std::string s = text;
    size_t scheme = s.find("://");
    if (scheme == std::string::npos)
        return s;
    size_t hostStart = scheme + 3;
    size_t slash = s.find('/', hostStart);
    size_t at = s.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at == std::string::npos || at < hostStart)
        return s;
    size_t colon = s.find(':', hostStart);
    if (colon == std::string::npos || colon > at)
        return s;
    return s.substr(0, colon + 1) + "********" + s.substr(at);
}
