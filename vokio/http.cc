// The HTTP client: the choice of a connection for a transfer, requests
// ("GET" and chunked "PUT"), response heads, chunked bodies, and the end of
// a transfer with its keep-alive decision.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "i18n.h"
#include "net.h"
#include "vokio_internal.h"
#include "vokutil.h"

namespace {

// Carries one transfer from connection to release: httpOpen picks a descriptor, httpStart sends
// the request and sets up the body counters, httpNextChunk moves a reader on to the next chunk,
// and httpClose finishes an upload and decides whether the connection stays open. They share the
// descriptor's fields: bytesRemain counts what is left of the body or chunk, chunkedRead marks a
// chunked answer still in progress, and chunked marks an upload. The references taken by httpOpen
// and httpReq are given back in httpClose.
constexpr const char* kFile = "http";
constexpr const char* kClientVersion = "2.2.0";

// The URL as a proxy must see it: without its "user:password@" part.
std::string withoutUserInfo(const char* url)
{
    std::string s = url ? url : "";
    size_t scheme = s.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t slash = s.find('/', start);
    size_t at = s.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= start)
        s.erase(start, at + 1 - start);
    if (s.find('/', start) == std::string::npos)
        s += '/';
    return s;
}

// One line of a chunked body's framing, without its CR LF.
bool readFramingLine(FD_t fd, std::string* line)
{
    char buf[256];
    int n = fdReadLine(fd, buf, sizeof buf - 1);
    // Text that comes back without a final LF is a failure, not a short line: a size cut in half
    // would still parse, but as a wrong length.
    if (n <= 0 || buf[n - 1] != '\n')
        return false;
    line->assign(buf, static_cast<size_t>(n - 1));
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

// Reads a chunk-size line; starts the chunk, or at the last one reads the
// trailer and ends the body.
int startChunk(FD_t fd)
{
    std::string line;
    if (!readFramingLine(fd, &line))
        return -1;
    char* end = nullptr;
    errno = 0;
    long long size = strtoll(line.c_str(), &end, 16);
    // At least one hex digit must be there, and only an extension, a blank or the end may follow:
    // "1a;x=y" gives 26, while "1g" is refused. Negative sizes and sizes beyond long long are
    // refused too, since bytesRemain must be a true count.
    if (end == line.c_str() || (*end != '\0' && *end != ';' && *end != ' ') || size < 0 || errno == ERANGE)
        return -1;
    if (size > 0) {
        fd->bytesRemain = size;
        return 1;
    }
    // Trailer lines are read and dropped up to the empty one, so that nothing of this body is left
    // in front of the next answer.
    for (;;) {
        if (!readFramingLine(fd, &line))
            return -1;
        if (line.empty())
            break;
    }
    fd->chunkedRead = 0;
    fd->bytesRemain = 0;
    return 0;
}

}  // namespace

// To be called when the current chunk's data has been read to its end, because the next thing
// expected is the empty line behind it. Gives 1 when a new chunk has begun, 0 when the body is
// over or was not chunked, and -1 on broken framing.
int httpNextChunk(FD_t fd)
{
    FDSANE(fd);
    if (!fd->chunkedRead)
        return 0;
    std::string line;
    // Every chunk's data ends with CR LF.
    if (!readFramingLine(fd, &line) || !line.empty())
        return -1;
    return startChunk(fd);
}

int httpResp(UrlInfo* u, FD_t fd, char** text)
{
    int code = 0;
    // Cleared before the head is read, so that the flag of an earlier answer on this connection
    // cannot carry over.
    fd->chunkedRead = 0;
    int rc = replyRead(u, fd, &code, text);
    if (rc == 0 && code != 200)
        rc = FTPERR_FILE_NOT_FOUND;
    if (netDebug && rc != 0)
        fprintf(stderr, "*** httpResp: rc %d ec %d\n", rc, code);
    return rc;
}

namespace {

int sendRequest(FD_t fd, const char* method, const char* path, const char* url)
{
    UrlInfo* u = fd->url;
    URLSANE(u);
    assert(u->ctrl != nullptr);
    const char* host = u->proxyHost ? u->proxyHost : u->host;
    if (host == nullptr || *host == '\0')
        return FTPERR_BAD_HOSTNAME;
    // A negative port means none was given and becomes 80.
    int port = u->proxyPort > 0 ? u->proxyPort : u->port;
    if (port < 0)
        port = 80;
    std::string target = path ? path : "";
    if (u->proxyHost || u->proxyPort > 0)
        target = withoutUserInfo(url ? url : u->url);
    if (target.empty())
        target = "/";
    // A line end in the target or host would split the request head into lines of its own, so
    // nothing is sent.
    if (netHasControl(target.c_str()) || netHasControl(host))
        return FTPERR_BAD_SERVER_RESPONSE;

    int rc = 0;
    // A GET whose answer fails, a code other than 200 included, closes its connection and is sent
    // once more on a new one. A PUT leaves the loop once its head is out, because its body follows
    // later.
    for (int attempt = 0; attempt < 2; attempt++) {
        // A kept connection must be idle: anything to read on it (its end,
        // above all) means the server has let it go.
        if (fdFileno(fd) >= 0 && (fdWritable(fd, 0) <= 0 || fdReadable(fd, 0) != 0))
            netCloseConnection(fd);
        if (fdFileno(fd) < 0) {
            rc = tcpOpen(fd, host, port);
            if (rc < 0)
                return rc;
            fdLink(fd, "open ctrl (httpReq)", kFile, __LINE__);
        }
        const bool put = strcmp(method, "PUT") == 0;
        const char* fmt = put ? "%s %s HTTP/1.%d\r\nUser-Agent: vok/%s\r\nHost: %s:%d\r\nAccept: text/plain\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"
                              : "%s %s HTTP/1.%d\r\nUser-Agent: vok/%s\r\nHost: %s:%d\r\nAccept: text/plain\r\n\r\n";
        int n = snprintf(nullptr, 0, fmt, method, target.c_str(), u->httpVersion ? 1 : 0, kClientVersion, host,
                         port);
        std::string req(static_cast<size_t>(n), '\0');
        // The first snprintf only measured. This one may write size() + 1 bytes, since its NUL
        // lands on the string's own terminator.
        snprintf(req.data(), req.size() + 1, fmt, method, target.c_str(), u->httpVersion ? 1 : 0, kClientVersion,
                 host, port);
        if (netDebug)
            fprintf(stderr, "-> %s", req.c_str());
        // Off while the head is written, so that the head does not go out as a chunk; a PUT turns
        // it on afterwards for the body.
        fd->chunked = 0;
        if (fdWrite(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
            rc = FTPERR_SERVER_IO_ERROR;
            break;
        }
        if (put) {
            fd->chunked = 1;
            rc = 0;
            break;
        }
        rc = httpResp(u, fd, nullptr);
        if (rc == 0)
            break;
        netCloseConnection(fd);
    }
    if (rc < 0) {
        // errno is saved first, as the calls below may change it.
        fd->savedErrno = errno;
        fd->errorText = ftpErrorText(rc);
        netCloseConnection(fd);
    }
    return rc;
}

}  // namespace

int httpReq(FD_t fd, const char* method, const char* path, const char* url)
{
    FDSANE(fd);
    int rc = sendRequest(fd, method, path, url);
    // The request holds the descriptor until its close, also when it failed:
    // the close of the failed open lets go of it.
    fdLink(fd, "grab data (httpReq)", kFile, __LINE__);
    return rc;
}

FD_t httpOpen(const char* url, int flags, mode_t mode, UrlInfo** uret)
{
    (void)flags;
    (void)mode;
    UrlInfo* u = nullptr;
    if (urlSplit(url, &u) < 0) {
        if (uret)
            *uret = nullptr;
        return nullptr;
    }
    if (uret)
        *uret = u;
    // The URL keeps up to two lasting descriptors, ctrl and data. One whose url is null is idle,
    // which is how httpClose leaves it. With both busy the transfer gets a descriptor of its own,
    // which httpClose will not keep open.
    if (u->ctrl == nullptr)
        u->ctrl = fdNew("persist ctrl (httpOpen)", kFile, __LINE__);
    if (u->ctrl->nrefs > 2 && u->data == nullptr)
        u->data = fdNew("persist data (httpOpen)", kFile, __LINE__);
    FD_t fd;
    if (u->ctrl->url == nullptr)
        fd = fdLink(u->ctrl, "grab ctrl (httpOpen persist ctrl)", kFile, __LINE__);
    else if (u->data != nullptr && u->data->url == nullptr)
        fd = fdLink(u->data, "grab ctrl (httpOpen persist data)", kFile, __LINE__);
    else
        fd = fdNew("grab ctrl (httpOpen)", kFile, __LINE__);
    urlReadyTransfer(fd, u, URL_HTTP, httpTimeoutSecs, "url (httpOpen)");
    fd->chunked = 0;
    return fd;
}

int httpStart(FD_t fd, UrlInfo* u, int flags, const char* path, const char* url)
{
    const bool put = (flags & O_ACCMODE) == O_WRONLY;
    u->openError = httpReq(fd, put ? "PUT" : "GET", path, url);
    if (u->openError != 0)
        return u->openError;
    if (put) {
        // The length of an upload is not known beforehand.
        fd->bytesRemain = -1;
        return 0;
    }
    fd->chunked = 0;
    fd->bytesRemain = fd->contentLength;
    // The first size line is read here, so bytesRemain already holds the first chunk's size when
    // reading starts. An empty chunked body leaves it at 0 with chunkedRead cleared, which reads
    // as a finished body.
    if (fd->chunkedRead) {
        fd->contentLength = -1;
        if (startChunk(fd) < 0) {
            fd->errorText = ftpErrorText(FTPERR_BAD_SERVER_RESPONSE);
            u->openError = FTPERR_BAD_SERVER_RESPONSE;
            netCloseConnection(fd);
            return u->openError;
        }
    }
    return 0;
}

int httpClose(FD_t fd)
{
    FDSANE(fd);
    UrlInfo* u = fd->url;
    URLSANE(u);
    // An extra reference of its own keeps the descriptor alive through the releases at the end.
    fdLink(fd, "httpClose", kFile, __LINE__);
    int rc = 0;
    const bool wasPut = fd->chunked != 0;
    if (wasPut && fdFileno(fd) >= 0) {
        fd->chunked = 1;
        // The empty write in chunked mode marks the end of the body; the bare CR LF, sent with
        // chunking off, then closes the empty trailer.
        bool sent = fdWrite(fd, "", 0) == 0;
        fd->chunked = 0;
        if (netDebug)
            fprintf(stderr, "-> \r\n");
        sent = sent && fdWrite(fd, "\r\n", 2) == 2;
        int code = 0;
        fd->chunkedRead = 0;
        // Any 2xx of these three says the server stored the body.
        if (!sent || replyRead(u, fd, &code, nullptr) < 0 || (code != 200 && code != 201 && code != 204)) {
            fd->errorText = ftpErrorText(sent ? FTPERR_FILE_NOT_FOUND : FTPERR_SERVER_IO_ERROR);
            rc = -1;
        }
        // The answer's body is not read: the connection cannot be kept.
        fd->persist = 0;
    }
    fd->chunked = 0;
    if (fpioEnabled && fdGetIo(fd) == fpio)
        fdSetFp(fd, nullptr);
    // The connection is kept only if the answer was read to its end. With 10 bytes announced and 4
    // read, bytesRemain is 6, and those 6 bytes would be taken for the head of the next answer.
    // This must be worked out before the counters are reset.
    const bool keep = fd->persist && u->httpVersion && (fd == u->ctrl || fd == u->data) && fd->bytesRemain == 0 &&
                      !fd->chunkedRead;
    fd->contentLength = -1;
    fd->bytesRemain = -1;
    fd->chunkedRead = 0;
    if (!keep) {
        int crc = netCloseConnection(fd);
        // A failed close is reported only if the upload itself did not fail first.
        if (rc == 0)
            rc = crc;
    }
    // The request's hold, the transfer's hold, the URL reference.
    fd->url = nullptr;
    fdFree(fd, "grab data (httpClose)", kFile, __LINE__);
    fdFree(fd, "grab ctrl (httpClose)", kFile, __LINE__);
    urlFree(u, "url (httpClose)", kFile, __LINE__);
    fdFree(fd, "httpClose", kFile, __LINE__);
    return rc;
}
