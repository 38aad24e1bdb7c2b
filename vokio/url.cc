// Classification of path texts by URL prefix, the path part of a URL, parsed
// URLs shared through the process-wide cache, the proxy settings, the copy
// of a URL to a local file, and the form of a URL that is safe to print.
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

#include "i18n.h"
#include "url.h"
#include "urlsafe.h"
#include "vokio_internal.h"
#include "vokmacro.h"
#include "voklog.h"
#include "vokutil.h"

int urlIoBufSize = 4096;
int urlDebug = 0;

namespace {

constexpr const char* kFile = "url";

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

// The cache: one reference to every object stored; a slot may be empty.
UrlInfo** _url_cache = nullptr;
int _url_count = 0;

const char* orEmpty(const char* text)
{
    return text ? text : "";
}

// strtol base 0 over the whole text, within int; false for anything else.
bool parseNumber(const char* text, int* value)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 0);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// Drops the object's persistent descriptor: a stdio stream on its top layer
// is closed through a stdio layer, an open descriptor number through the
// plain layer, then the object's own reference goes.
void releasePersistent(UrlInfo* u, FileDesc** slot, const char* what)
{
    FD_t fd = *slot;
    *slot = nullptr;
    if (fd == nullptr)
        return;
    FDSANE(fd);
    void* fp = fdGetFp(fd);
    if (fp != nullptr) {
        fdPush(fd, fpio, fp, fileno(static_cast<FILE*>(fp)));
        Fclose(fd);
    } else if (fdFileno(fd) >= 0) {
        fdio->close(fd);
    }
    if (fdFree(fd, what, kFile, __LINE__) != nullptr) {
        if (slot == &u->ctrl)
            fprintf(stderr, _("warning: u %p ctrl %p nrefs != 0 (%s %s)\n"), static_cast<void*>(u),
                    static_cast<void*>(fd), orEmpty(u->host), orEmpty(u->service));
        else
            fprintf(stderr, _("warning: u %p data %p nrefs != 0 (%s %s)\n"), static_cast<void*>(u),
                    static_cast<void*>(fd), orEmpty(u->host), orEmpty(u->service));
    }
}

// Asks for the password of an FTP URL without echo. A prompt that returns
// nothing leaves the password unset.
void askPassword(UrlInfo* u)
{
    // Without a terminal nobody can answer, and the reader would take its
    // answer from standard input, which may be the caller's data.
    int savedErrno = errno;
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The probe is no error of the caller's.
    errno = savedErrno;
    if (tty < 0)
        return;
    close(tty);
    const char* fmt = _("Password for %s@%s: ");
    int n = snprintf(nullptr, 0, fmt, orEmpty(u->user), orEmpty(u->host));
    std::string prompt(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    snprintf(prompt.data(), prompt.size() + 1, fmt, orEmpty(u->user), orEmpty(u->host));
    char* answer = getpass(prompt.c_str());
    free(u->password);
    u->password = nullptr;
    if (answer != nullptr) {
        u->password = vokStrdup(answer);
        // The reader's buffer outlives the call; leave no copy behind.
        memset(answer, 0, strlen(answer));
    }
}

// The proxy host and port of one protocol from its two settings.
void applyProxy(UrlInfo* u, const char* hostSetting, const char* portSetting, bool ftpLogin)
{
    std::string host = urlExpandSetting(hostSetting);
    if (host.empty() || host[0] != '%') {
        u->proxyHost = vokStrdup(host.c_str());
        if (ftpLogin) {
            std::string login = std::string(u->user ? u->user : "anonymous") + "@" + orEmpty(u->host);
            free(u->proxyUser);
            u->proxyUser = vokStrdup(login.c_str());
        }
    }
    std::string port = urlExpandSetting(portSetting);
    if (port.empty() || port[0] != '%') {
        int value = -1;
        if (parseNumber(port.c_str(), &value))
            u->proxyPort = value;
        else
            fprintf(stderr, _("error: %sport must be a number\n"), orEmpty(u->service));
    }
}

// Removes a partly written local destination. Only local kinds are removed:
// "-" is standard output.
void removeLocal(const char* dest)
{
    const char* path = nullptr;
    UrlType type = urlPath(dest, &path);
    if (type == URL_PLAIN || type == URL_FILE)
        unlink(path);
}

}  // namespace

const char* ftpErrorText(int code)
{
    switch (code) {
    case 0:
        return _("Success");
    case FTPERR_BAD_SERVER_RESPONSE:
        return _("Bad server response");
    case FTPERR_SERVER_IO_ERROR:
        return _("Server I/O error");
    case FTPERR_SERVER_TIMEOUT:
        return _("Server timeout");
    case FTPERR_BAD_HOST_ADDR:
        return _("Unable to lookup server host address");
    case FTPERR_BAD_HOSTNAME:
        return _("Unable to lookup server host name");
    case FTPERR_FAILED_CONNECT:
        return _("Failed to connect to server");
    case FTPERR_FILE_IO_ERROR:
        return _("I/O error to local file");
    case FTPERR_PASSIVE_ERROR:
        return _("Error setting remote server to passive mode");
    case FTPERR_FAILED_DATA_CONNECT:
        return _("Failed to establish data connection to server");
    case FTPERR_FILE_NOT_FOUND:
        return _("File not found on server");
    case FTPERR_NIC_ABORT_IN_PROGRESS:
        return _("Abort in progress");
    default:
        return _("Unknown or unexpected error");
    }
}

// A setting's text: the expansion of "%{name}" in the global macro table.
// An undefined macro expands to itself, so a '%' first means "not set".
std::string urlExpandSetting(const char* name)
{
    std::string ref = std::string("%{") + name + "}";
    char* text = macroExpandStrings(ref.c_str(), static_cast<const char*>(nullptr));
    std::string value = text ? text : ref;
    free(text);
    return value;
}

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

UrlInfo* urlNew(const char* msg, const char* file, unsigned line)
{
    UrlInfo* u = static_cast<UrlInfo*>(vokCalloc(1, sizeof(*u)));
    u->proxyPort = -1;
    u->port = -1;
    u->urlType = URL_PLAIN;
    u->acceptRanges = 1;
    u->magic = URLMAGIC;
    return urlLink(u, msg, file, line);
}

UrlInfo* urlLink(UrlInfo* u, const char* msg, const char* file, unsigned line)
{
    URLSANE(u);
    u->nrefs++;
    if (urlDebug & FD_TRACE_REFS)
        fprintf(stderr, "--> url %p ++ %d %s at %s:%u\n", static_cast<void*>(u), u->nrefs, msg, file, line);
    return u;
}

UrlInfo* urlFree(UrlInfo* u, const char* msg, const char* file, unsigned line)
{
    URLSANE(u);
    if (urlDebug & FD_TRACE_REFS)
        fprintf(stderr, "--> url %p -- %d %s at %s:%u\n", static_cast<void*>(u), u->nrefs, msg, file, line);
    if (--u->nrefs > 0)
        return u;
    releasePersistent(u, &u->ctrl, "persist ctrl (urlFree)");
    releasePersistent(u, &u->data, "persist data (urlFree)");
    free(u->replyBuf);
    free(u->url);
    free(u->service);
    free(u->user);
    if (u->password != nullptr) {
        memset(u->password, 0, strlen(u->password));
        free(u->password);
    }
    free(u->host);
    free(u->portstr);
    free(u->proxyUser);
    free(u->proxyHost);
    u->magic = 0;
    free(u);
    return nullptr;
}

void urlFreeCache(void)
{
    for (int i = 0; i < _url_count; i++) {
        UrlInfo* u = _url_cache[i];
        if (u == nullptr)
            continue;
        _url_cache[i] = nullptr;
        u = urlFree(u, "_url_cache", kFile, __LINE__);
        if (u != nullptr)
            fprintf(stderr, _("warning: _url_cache[%d] %p nrefs(%d) != 1 (%s %s)\n"), i,
                    static_cast<void*>(u), u->nrefs, orEmpty(u->host), orEmpty(u->service));
    }
    free(_url_cache);
    _url_cache = nullptr;
    _url_count = 0;
}

int urlStrcmp(const char* a, const char* b)
{
    if (a && b)
        return strcmp(a, b);
    return (a == nullptr && b == nullptr) ? 0 : -1;
}

void urlFind(UrlInfo** uret, int mustAsk)
{
    if (uret == nullptr || *uret == nullptr)
        return;
    UrlInfo* u = *uret;
    URLSANE(u);

    int hit = -1;
    int firstEmpty = -1;
    for (int i = 0; i < _url_count; i++) {
        UrlInfo* c = _url_cache[i];
        if (c == nullptr) {
            if (firstEmpty < 0)
                firstEmpty = i;
            continue;
        }
        if (urlStrcmp(u->service, c->service) == 0 && urlStrcmp(u->host, c->host) == 0 &&
            urlStrcmp(u->user, c->user) == 0 && urlStrcmp(u->portstr, c->portstr) == 0) {
            hit = i;
            break;
        }
    }
    if (hit >= 0) {
        urlFree(u, "urlSplit (urlFind hit)", kFile, __LINE__);
    } else {
        if (firstEmpty >= 0) {
            hit = firstEmpty;
        } else {
            _url_cache = static_cast<UrlInfo**>(
                vokRealloc(_url_cache, sizeof(*_url_cache) * static_cast<size_t>(_url_count + 1)));
            hit = _url_count++;
        }
        _url_cache[hit] = urlLink(u, "_url_cache (miss)", kFile, __LINE__);
        urlFree(u, "urlSplit (urlFind miss)", kFile, __LINE__);
    }
    u = _url_cache[hit];
    *uret = u;

    u->proxyPort = -1;
    free(u->proxyHost);
    u->proxyHost = nullptr;

    if (u->urlType == URL_FTP) {
        if (mustAsk || (u->user != nullptr && u->password == nullptr))
            askPassword(u);
        applyProxy(u, "_ftpproxy", "_ftpport", true);
    } else if (u->urlType == URL_HTTP) {
        applyProxy(u, "_httpproxy", "_httpport", false);
    }
}

int urlSplit(const char* text, UrlInfo** uret)
{
    if (uret == nullptr)
        return -1;
    UrlInfo* u = urlNew("urlSplit", kFile, __LINE__);
    u->url = vokStrdup(text ? text : "");
    u->urlType = urlTypeOf(text);
    const std::string work = u->url;
    constexpr size_t npos = std::string::npos;

    // Peel "scheme://" prefixes; the last one names the service.
    size_t s = 0;
    size_t from = 0;
    size_t se;
    for (;;) {
        se = work.find('/', from);
        if (se != npos && se != s && work[se - 1] == ':' && se + 1 < work.size() && work[se + 1] == '/') {
            free(u->service);
            u->service = vokStrdup(work.substr(s, se - 1 - s).c_str());
            s = se + 2;
            from = s + 1;
            continue;
        }
        break;
    }
    std::string part = work.substr(s, se == npos ? npos : se - s);

    size_t at = part.find('@');
    if (at != npos) {
        std::string userPart = part.substr(0, at);
        size_t colon = userPart.rfind(':');
        if (colon != npos) {
            u->user = vokStrdup(userPart.substr(0, colon).c_str());
            u->password = vokStrdup(userPart.substr(colon + 1).c_str());
        } else {
            u->user = vokStrdup(userPart.c_str());
        }
        part = part.substr(at + 1);
    }

    size_t colon = part.find(':');
    if (colon != npos) {
        u->portstr = vokStrdup(part.substr(colon + 1).c_str());
        part.resize(colon);
        if (u->portstr[0] != '\0' && !parseNumber(u->portstr, &u->port)) {
            logMessage(LOGPRI_ERR, "%s", _("url port must be a number\n"));
            urlFree(u, "urlSplit (error)", kFile, __LINE__);
            return -1;
        }
    }
    u->host = vokStrdup(part.c_str());

    if (u->port < 0 && u->service != nullptr) {
        const struct servent* se2 = getservbyname(u->service, "tcp");
        if (se2 != nullptr)
            u->port = ntohs(static_cast<uint16_t>(se2->s_port));
        else if (u->urlType == URL_FTP)
            u->port = 21;
        else if (u->urlType == URL_HTTP)
            u->port = 80;
    }

    *uret = u;
    urlFind(uret, 0);
    return 0;
}

int urlGetFile(const char* url, const char* dest)
{
    const char* sfuPath = nullptr;
    urlPath(url, &sfuPath);
    if (*sfuPath == '\0')
        return FTPERR_UNKNOWN;

    FD_t sfd = Fopen(url, "rb.ufdio");
    if (sfd == nullptr || Ferror(sfd)) {
        logMessage(LOGPRI_DEBUG, _("failed to open %s: %s\n"), urlSafeText(url).c_str(), Fstrerror(sfd));
        if (sfd != nullptr)
            Fclose(sfd);
        return FTPERR_UNKNOWN;
    }

    std::string target;
    if (dest == nullptr) {
        const char* slash = strrchr(sfuPath, '/');
        target = slash ? slash + 1 : sfuPath;
        dest = target.c_str();
    }
    FD_t tfd = Fopen(dest, "wb.ufdio");
    if (urlDebug)
        fprintf(stderr, "*** urlGetFile sfd %p %s tfd %p %s\n", static_cast<void*>(sfd), urlSafeText(url).c_str(),
                static_cast<void*>(tfd), urlSafeText(dest).c_str());
    if (tfd == nullptr || Ferror(tfd)) {
        logMessage(LOGPRI_DEBUG, _("failed to create %s: %s\n"), urlSafeText(dest).c_str(), Fstrerror(tfd));
        if (tfd != nullptr)
            Fclose(tfd);
        Fclose(sfd);
        return FTPERR_UNKNOWN;
    }

    int rc = ufdCopyClose(sfd, tfd);
    // Closed before the removal: a file still open cannot be removed on
    // every system.
    Fclose(tfd);
    if (rc != 0)
        removeLocal(dest);
    return rc;
}

void urlResetState(void)
{
    urlFreeCache();
    urlSetNotify(nullptr, nullptr, -1);
    urlIoBufSize = 4096;
    urlDebug = 0;
}

// What urlSplit takes as the password is masked, in any text: after the
// last "scheme://" (or from the start), in the part before the first '/',
// the text between the last ':' before the first '@' and that '@'. A
// password that holds '@' is masked up to the last '@' before the path or a
// query, so no piece of it shows as a host. A password that holds '/' cuts
// the part early: no '@' before the cut and a port text that is not a number
// show it, and the text from the first ':' to the next '@' is masked then.
std::string urlSafeText(const char* text)
{
    if (text == nullptr)
        return "(null)";
    const std::string s = text;
    constexpr size_t npos = std::string::npos;
    size_t start = 0;
    size_t from = 0;
    size_t se;
    for (;;) {
        se = s.find('/', from);
        if (se != npos && se != start && s[se - 1] == ':' && se + 1 < s.size() && s[se + 1] == '/') {
            start = se + 2;
            from = start + 1;
            continue;
        }
        break;
    }
    const size_t end = se == npos ? s.size() : se;
    const std::string mask = "********";
    const size_t firstAt = s.find('@', start);
    if (firstAt != npos && firstAt < end) {
        size_t colon = s.rfind(':', firstAt);
        if (colon == npos || colon < start)
            return s;
        size_t query = s.find_first_of("?#", firstAt);
        size_t lastAt = s.rfind('@', (query < end ? query : end) - 1);
        return s.substr(0, colon + 1) + mask + s.substr(lastAt);
    }
    size_t colon = s.find(':', start);
    if (colon == npos || colon >= end || firstAt == npos)
        return s;
    int port = 0;
    const std::string portText = s.substr(colon + 1, end - colon - 1);
    if (!portText.empty() && parseNumber(portText.c_str(), &port))
        return s;
    return s.substr(0, colon + 1) + mask + s.substr(firstAt);
}
