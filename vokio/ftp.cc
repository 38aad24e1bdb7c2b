// The FTP client and what it shares with HTTP: host lookup, TCP connections
// onto descriptors, the reader of server replies, FTP commands, the login,
// passive transfers, their end and their abort, and FTP path commands.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "i18n.h"
#include "net.h"
#include "os2compat.h"
#include "urlsafe.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokutil.h"

// Runs FTP over two descriptors: u->ctrl carries commands and replies and outlives a transfer, and
// a data descriptor carries the content. urlConnect logs in where needed, ftpOpen prepares the
// data descriptor, ftpStart begins the transfer through ftpReq, and ftpClose collects the final
// reply or aborts. Replies pass from replyRead through replyLine, which also reads HTTP heads, to
// ftpReply, which turns codes into errors. They belong to commands only by their order, so one
// left unread would answer the wrong command. Every open socket holds a reference that its close
// gives back.
int netDebug = 0;
int ftpTimeoutSecs = 60;
int httpTimeoutSecs = 60;

namespace {

constexpr const char* kFile = "ftp";
// Seconds the abort waits for the data connection and for the replies.
constexpr int kAbortTimeoutSecs = 10;

// Telnet bytes of the abort sequence.
constexpr unsigned char IAC = 255;
constexpr unsigned char IP = 244;
constexpr unsigned char DM = 242;

// Call it before anything that may change errno, because it stores errno beside the text for code.
// A null fd is ignored.
void markError(FD_t fd, int code)
{
    if (fd == nullptr)
        return;
    fd->savedErrno = errno;
    fd->errorText = ftpErrorText(code);
}

// A short write counts as a failure: the server would otherwise wait for the rest of the line.
bool writeAll(FD_t fd, const std::string& line)
{
    return fdWrite(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int sendWords(UrlInfo* u, char** text, const std::vector<const char*>& words)
{
    URLSANE(u);
    std::string line;
    for (const char* w : words) {
        // A CR or LF inside a word would end the command early and turn the rest into a second
        // one. All words are checked before the first byte is sent.
        if (netHasControl(w))
            return FTPERR_BAD_SERVER_RESPONSE;
        if (!line.empty())
            line += ' ';
        line += w;
    }
    line += "\r\n";
    if (netDebug) {
        // The password is the next word, so the trace shows the command name alone.
        if (!words.empty() && strcmp(words[0], "PASS") == 0)
            fprintf(stderr, "-> PASS\n");
        else
            fprintf(stderr, "-> %s", line.c_str());
    }
    if (u->ctrl == nullptr || fdFileno(u->ctrl) < 0 || !writeAll(u->ctrl, line))
        return FTPERR_SERVER_IO_ERROR;
    // On return *text points into u->replyBuf and holds only until the next reply is read. The
    // earlier returns leave it unset.
    return ftpReply(u, text);
}

// Handles one complete reply line; false when the reply is complete.
bool replyLine(UrlInfo* u, FD_t fd, char* line, char code[4])
{
    if (netDebug)
        fprintf(stderr, "<- %s\n", line);
    // An empty line ends an HTTP response head.
    if (*line == '\0')
        return false;
    if (strncmp(line, "HTTP", 4) == 0) {
        fd->contentLength = -1;
        const char* dot = strchr(line, '.');
        // "HTTP/1.1 200 OK" gives minor 1, persist 1 and code 200. With 1.0 or without a dot,
        // minor is 0 and the connection is not kept. The head goes on after this line, hence the
        // true below.
        int minor = (dot && (dot[1] == '1' || dot[1] == '2')) ? dot[1] - '0' : 0;
        u->httpVersion = minor;
        fd->persist = minor ? 1 : 0;
        const char* blank = strchr(line, ' ');
        if (blank && isdigit(static_cast<unsigned char>(blank[1])) && blank[2] && blank[3]) {
            memcpy(code, blank + 1, 3);
            code[3] = '\0';
        }
        return true;
    }
    // A header has its colon before any blank. An FTP reply such as "220 ready" meets the blank
    // first and falls through to the code handling.
    size_t word = strcspn(line, " :");
    if (line[word] == ':') {
        const char* value = line + word + 1;
        while (*value == ' ' || *value == '\t')
            value++;
        // The name is copied with its colon, so the comparisons include it.
        std::string name(line, word + 1);
        if (name == "Accept-Ranges:") {
            if (strcmp(value, "bytes") == 0)
                u->acceptRanges = 1;
            else if (strcmp(value, "none") == 0)
                u->acceptRanges = 0;
        } else if (name == "Content-Length:") {
            if (isdigit(static_cast<unsigned char>(*value)))
                fd->contentLength = strtoll(value, nullptr, 10);
        } else if (name == "Connection:") {
            if (strcmp(value, "close") == 0)
                fd->persist = 0;
        } else if (name == "Transfer-Encoding:") {
            if (strcmp(value, "chunked") == 0)
                fd->chunkedRead = 1;
        }
        return true;
    }
    // A status can also stand in an HTML title: "<TITLE>404 Not Found" is treated like "404 Not
    // Found".
    if (strncmp(line, "<TITLE>", 7) == 0)
        line += 7;
    if (!isdigit(static_cast<unsigned char>(*line)))
        return true;
    if (code[0] == '\0') {
        if (strlen(line) < 3)
            return true;
        memcpy(code, line, 3);
        code[3] = '\0';
        // The first code decides. "230-Welcome" opens a reply of several lines, while "230 Done"
        // is complete at once.
        return line[3] == '-';
    }
    // Inside such a reply only the same code followed by a blank ends it: after "230-", the line
    // "230 Done" does, "230-More" and "226 x" do not.
    return !(strncmp(line, code, 3) == 0 && line[3] == ' ');
}

}  // namespace

bool netHasControl(const char* text)
{
    // A null text has no control characters and passes. A tab counts as one; bytes from 0x80 up do
    // not.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// fdClose drops a reference even when there is no number to close, so the check for an open
// descriptor keeps a repeated call from releasing one that belongs to somebody else.
int netCloseConnection(FD_t fd)
{
    if (fd == nullptr || fdFileno(fd) < 0)
        return 0;
    return fdClose(fd);
}

const char* urlErrorText(const char* url)
{
    UrlType type = urlTypeOf(url);
    if (type != URL_FTP && type != URL_HTTP)
        return strerror(errno);
    UrlInfo* u = nullptr;
    if (urlSplit(url, &u) < 0)
        return "Malformed URL";
    // openError was recorded by urlConnect or ftpStart. For other kinds of URL the text comes from
    // errno, so ask before another call changes it.
    return ftpErrorText(u->openError);
}

int hostAddress(const char* host, struct in_addr* address)
{
    if (host == nullptr || *host == '\0')
        return FTPERR_BAD_HOSTNAME;
    // A name that begins with a digit is a name too unless it is dotted.
    if (isdigit(static_cast<unsigned char>(host[0])) && inet_aton(host, address))
        return 0;
    // Names under "invalid" never resolve; no resolver is asked about them.
    size_t len = strlen(host);
    // Length 8 is that of ".invalid", so "db.invalid" is compared from its third character on.
    if (asciiStrCaseCmp(host, "invalid") == 0 || (len > 8 && asciiStrCaseCmp(host + len - 8, ".invalid") == 0)) {
        errno = EHOSTUNREACH;
        return FTPERR_BAD_HOSTNAME;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        // Resolver errors mostly don't set errno. It gets a value here because markError saves it
        // for the caller's message.
        errno = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return FTPERR_BAD_HOSTNAME;
    }
    *address = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

// Puts a connected socket into fd but takes no reference for it; the caller adds the one that
// closing will drop. On failure fd keeps its old number.
int tcpOpen(FD_t fd, const char* host, int port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    int rc = hostAddress(host, &sin.sin_addr);
    int sock = -1;
    if (rc == 0) {
        sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0 || connect(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0)
            rc = FTPERR_FAILED_CONNECT;
    }
    if (rc < 0) {
        // Comes before close, which could overwrite the errno of the failed connect.
        markError(fd, rc);
        if (sock >= 0)
            close(sock);
        return rc;
    }
    if (netDebug)
        fprintf(stderr, "++ connect %s:%d on fdno %d\n", inet_ntoa(sin.sin_addr), port, sock);
    fdSetFdno(fd, sock);
    return 0;
}

// Reads lines until replyLine reports the end of a reply. *textp is the shared buffer with the
// line read last, and *codep is 0 when no code was seen.
int replyRead(UrlInfo* u, FD_t fd, int* codep, char** textp)
{
    URLSANE(u);
    if (u->replyBuf == nullptr) {
        u->replyBufSize = urlIoBufSize > 16 ? urlIoBufSize : 16;
        u->replyBuf = static_cast<char*>(vokCalloc(1, static_cast<size_t>(u->replyBufSize)));
    }
    char* buf = u->replyBuf;
    // One byte is held back because fdReadLine writes its NUL behind a full buffer.
    const size_t room = static_cast<size_t>(u->replyBufSize) - 1;
    buf[0] = '\0';
    char code[4] = "";
    int ec = 0;
    bool more = true;
    bool complete = false;  // a whole reply (or response head) was seen
    size_t kept = 0;        // bytes of a line still without its LF
    bool dropping = false;  // discarding the rest of an overlong line
    while (more && ec == 0) {
        int rc = fdReadLine(fd, buf + kept, room - kept);
        if (rc < 0) {
            ec = FTPERR_BAD_SERVER_RESPONSE;
            break;
        }
        if (rc == 0)
            more = false;
        kept += static_cast<size_t>(rc);
        buf[kept] = '\0';
        bool hasLf = kept > 0 && buf[kept - 1] == '\n';
        if (dropping) {
            // Only the part up to the LF of the overlong line is dropped.
            kept = 0;
            buf[0] = '\0';
            if (hasLf)
                dropping = false;
            continue;
        }
        if (!hasLf && kept < room && rc > 0)
            continue;  // the rest of the line comes with the next read
        if (kept == 0)
            break;
        // The line fills the buffer without an LF. Its beginning is still evaluated below, and the
        // following reads are discarded up to the LF, so that its tail is not taken for a new
        // line.
        if (!hasLf && kept >= room)
            dropping = true;
        if (hasLf)
            buf[--kept] = '\0';
        if (kept > 0 && buf[kept - 1] == '\r')
            buf[--kept] = '\0';
        if (!replyLine(u, fd, buf, code)) {
            more = false;
            complete = true;
        }
        kept = 0;
        if (more && rc > 0 && fdWritable(fd, 0) <= 0)
            more = false;
    }
    // A connection that ends before any reply is not an answer.
    if (ec == 0 && !complete && code[0] == '\0')
        ec = FTPERR_BAD_SERVER_RESPONSE;
    if (textp)
        *textp = buf;
    if (codep)
        *codep = code[0] ? atoi(code) : 0;
    return ec;
}

int ftpReply(UrlInfo* u, char** text)
{
    URLSANE(u);
    int code = 0;
    int rc = replyRead(u, u->ctrl, &code, text);
    // A control connection that failed mid-reply, or that the server is
    // closing, cannot carry another command: the next connect starts anew.
    if (rc < 0 || code == 421)
        netCloseConnection(u->ctrl);
    if (code == 550)
        return FTPERR_FILE_NOT_FOUND;
    if (code == 552)
        return FTPERR_NIC_ABORT_IN_PROGRESS;
    // Codes below 400 are successes here, including intermediate ones such as 331 after USER or
    // 350 after RNFR.
    if (code >= 400 && code <= 599)
        return FTPERR_BAD_SERVER_RESPONSE;
    return rc;
}

// The words must end with a null pointer. The first null ends the list, so an optional argument
// may be null if it comes last.
int ftpSend(UrlInfo* u, char** text, const char* word, ...)
{
    std::vector<const char*> words;
    va_list ap;
    va_start(ap, word);
    for (const char* w = word; w != nullptr; w = va_arg(ap, const char*))
        words.push_back(w);
    va_end(ap);
    return sendWords(u, text, words);
}

int ftpLogon(UrlInfo* u)
{
    URLSANE(u);
    FD_t ctrl = u->ctrl;
    // With a proxy the connection goes to the proxy's host and port, each falling back to the
    // URL's own; a negative port becomes 21.
    const char* host = u->proxyHost ? u->proxyHost : u->host;
    int port = u->proxyPort > 0 ? u->proxyPort : u->port;
    if (port < 0)
        port = 21;
    const char* user = u->proxyUser ? u->proxyUser : (u->user ? u->user : "anonymous");
    std::string password;
    int rc = 0;
    if (u->password != nullptr) {
        password = u->password;
    } else if (u->user != nullptr && u->proxyUser == nullptr) {
        // A named user whose password prompt gave nothing cannot log in.
        rc = FTPERR_BAD_SERVER_RESPONSE;
    } else {
        uid_t uid = getuid();
        const struct passwd* pw = uid != 0 ? getpwuid(uid) : nullptr;
        password = std::string(pw && pw->pw_name ? pw->pw_name : "root") + "@";
    }
    // Nothing goes out for a login that could not be sent whole.
    if (rc == 0 && (netHasControl(user) || netHasControl(password.c_str())))
        rc = FTPERR_BAD_SERVER_RESPONSE;
    if (rc == 0 && (host == nullptr || *host == '\0'))
        rc = FTPERR_BAD_HOSTNAME;
    // A connection that is no longer writable is closed here, which makes the next step open a new
    // one.
    if (rc == 0 && fdFileno(ctrl) >= 0 && fdWritable(ctrl, 0) <= 0)
        netCloseConnection(ctrl);
    if (rc == 0 && fdFileno(ctrl) < 0) {
        rc = tcpOpen(ctrl, host, port);
        if (rc < 0)
            return rc;
        // The open socket's own reference, dropped by netCloseConnection. It is taken only after
        // tcpOpen succeeded, so the early return owes nothing.
        fdLink(ctrl, "open ctrl (ftpLogon)", kFile, __LINE__);
    }
    if (rc == 0)
        rc = ftpReply(u, nullptr);
    if (rc == 0)
        rc = ftpSend(u, nullptr, "USER", user, nullptr);
    if (rc == 0)
        rc = ftpSend(u, nullptr, "PASS", password.c_str(), nullptr);
    // Binary type for the whole session, so the server doesn't convert line ends and SIZE agrees
    // with the bytes sent.
    if (rc == 0)
        rc = ftpSend(u, nullptr, "TYPE", "I", nullptr);
    std::fill(password.begin(), password.end(), '\0');
    if (rc < 0) {
        markError(ctrl, rc);
        netCloseConnection(ctrl);
    }
    return rc;
}

// On success with an FTP URL the caller owes one fdFree on u->ctrl; on failure that hold is
// already given back. For other types nothing is connected. *uret is set even when the login
// fails, so the caller can reach openError.
int urlConnect(const char* url, UrlInfo** uret)
{
    UrlInfo* u = nullptr;
    if (urlSplit(url, &u) < 0)
        return -1;
    int rc = 0;
    if (u->urlType == URL_FTP) {
        if (u->ctrl == nullptr) {
            u->ctrl = fdNew("persist ctrl (urlConnect FTP)", kFile, __LINE__);
            fdSetIo(u->ctrl, ufdio);
        }
        FD_t ctrl = u->ctrl;
        // The control descriptor is reused, so limits from an earlier use are cleared; a
        // bytesRemain of 0 would make fdWrite drop the next command.
        ctrl->rd_timeoutsecs = ftpTimeoutSecs;
        ctrl->contentLength = -1;
        ctrl->bytesRemain = -1;
        ctrl->url = nullptr;
        ctrl->ftpFileDoneNeeded = 0;
        fdLink(ctrl, "grab ctrl (urlConnect FTP)", kFile, __LINE__);
        if (fdFileno(ctrl) < 0) {
            logMessage(LOGPRI_DEBUG, _("logging into %s as %s, pw %s\n"), u->host ? u->host : "???",
                       u->user ? u->user : "ftp", u->password ? "(password)" : "(username)");
            rc = ftpLogon(u);
            if (rc < 0) {
                fdFree(ctrl, "grab ctrl (urlConnect FTP)", kFile, __LINE__);
                u->openError = rc;
            }
        }
    }
    if (uret)
        *uret = u;
    return rc;
}

int ftpCmd(const char* command, const char* url, const char* arg)
{
    UrlInfo* u = nullptr;
    if (urlConnect(url, &u) < 0)
        return -1;
    const char* path = nullptr;
    urlPath(url, &path);
    // A null arg ends the word list right there, so the command goes out with the path alone.
    int rc = ftpSend(u, nullptr, command, path, arg, nullptr);
    fdFree(u->ctrl, "grab ctrl (ftpCmd)", kFile, __LINE__);
    return rc;
}

int ftpMkdir(const char* url) { return ftpCmd("MKD", url, nullptr); }
int ftpChdir(const char* url) { return ftpCmd("CWD", url, nullptr); }
int ftpRmdir(const char* url) { return ftpCmd("RMD", url, nullptr); }
int ftpUnlink(const char* url) { return ftpCmd("DELE", url, nullptr); }

// RNTO is sent only after the server accepted RNFR. FTP ties the two together on one control
// connection, so both URLs must lead to the same one.
int ftpRename(const char* oldurl, const char* newurl)
{
    int rc = ftpCmd("RNFR", oldurl, nullptr);
    if (rc < 0)
        return rc;
    return ftpCmd("RNTO", newurl, nullptr);
}

// Starts a transfer: SIZE for a download, PASV, the data connection, then the command itself. On
// success data holds an open socket and u->ctrl two more references, which ftpFileDone or ftpAbort
// returns.
int ftpReq(FD_t data, const char* command, const char* argument)
{
    FDSANE(data);
    UrlInfo* u = data->url;
    URLSANE(u);
    FD_t ctrl = u->ctrl;
    if (command == nullptr)
        return FTPERR_UNKNOWN;
    int rc = 0;
    char* text = nullptr;
    struct sockaddr_in sin;
    std::string line = command;
    if (argument != nullptr) {
        line += ' ';
        line += argument;
    }
    line += "\r\n";

    if (netHasControl(argument)) {
        rc = FTPERR_BAD_SERVER_RESPONSE;
        goto errxit;
    }
    if (strncmp(command, "RETR", 4) == 0) {
        // "213 1024" gives contentLength 1024, which ftpStart turns into the read limit.
        rc = ftpSend(u, &text, "SIZE", argument, nullptr);
        if (rc < 0)
            goto errxit;
        int code = 0;
        long long size = 0;
        if (sscanf(text, "%d %lld", &code, &size) != 2 || size < 0) {
            rc = FTPERR_BAD_SERVER_RESPONSE;
            goto errxit;
        }
        data->contentLength = size;
    }

    if (ftpSend(u, &text, "PASV", nullptr) < 0) {
        rc = FTPERR_PASSIVE_ERROR;
        goto errxit;
    }
    {
        // The braces end these variables before errxit; C++ does not allow a goto into the scope
        // of an initialised variable.
        char* open = strchr(text, '(');
        char* close = open ? strchr(open, ')') : nullptr;
        if (close == nullptr)
            return FTPERR_PASSIVE_ERROR;
        std::string inner(open + 1, close);
        // The last two commas frame the port: with "...,19,137" prev stands before 19, and
        // everything ahead of it is the address.
        size_t last = inner.rfind(',');
        size_t prev = last == std::string::npos || last == 0 ? std::string::npos : inner.rfind(',', last - 1);
        if (prev == std::string::npos)
            return FTPERR_PASSIVE_ERROR;
        // Four address numbers before the port's two.
        if (std::count(inner.begin(), inner.end(), ',') != 5) {
            rc = FTPERR_PASSIVE_ERROR;
            goto errxit;
        }
        int hi = 0, lo = 0;
        std::string addr = inner.substr(0, prev);
        for (char& c : addr)
            if (c == ',')
                c = '.';
        struct in_addr named;
        if (sscanf(inner.c_str() + prev + 1, "%d,%d", &hi, &lo) != 2 || hi < 0 || hi > 255 || lo < 0 ||
            lo > 255 || !inet_aton(addr.c_str(), &named)) {
            rc = FTPERR_PASSIVE_ERROR;
            goto errxit;
        }
        // The address in the reply is the server's claim; the data
        // connection goes where the control connection goes.
        socklen_t len = sizeof sin;
        memset(&sin, 0, sizeof sin);
        if (getpeername(fdFileno(ctrl), reinterpret_cast<struct sockaddr*>(&sin), &len) < 0 ||
            sin.sin_family != AF_INET) {
            rc = FTPERR_PASSIVE_ERROR;
            goto errxit;
        }
        // The port comes in two bytes, high one first: 19 and 137 give 19 * 256 + 137 = 5001.
        sin.sin_port = htons(static_cast<uint16_t>(hi * 256 + lo));
    }

    {
        int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            rc = FTPERR_FAILED_CONNECT;
            goto errxit;
        }
        fdSetFdno(data, sock);
        // Taken as soon as the number is stored, so that the close at errxit has a reference to
        // drop if connect fails.
        fdLink(data, "open data (ftpReq)", kFile, __LINE__);
        int crc;
        do {
            crc = connect(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin);
        } while (crc < 0 && errno == EINTR);
        if (crc < 0) {
            rc = FTPERR_FAILED_DATA_CONNECT;
            goto errxit;
        }
    }

    if (netDebug)
        fprintf(stderr, "-> %s", line.c_str());
    // In passive mode the client connects first; the command follows once the data connection
    // stands.
    if (!writeAll(ctrl, line)) {
        rc = FTPERR_SERVER_IO_ERROR;
        goto errxit;
    }
    rc = ftpReply(u, nullptr);
    if (rc < 0)
        goto errxit;
    // The flag and the two references belong together: whoever clears the flag has to drop both.
    data->ftpFileDoneNeeded = 1;
    fdLink(ctrl, "grab data (ftpReq)", kFile, __LINE__);
    fdLink(ctrl, "open data (ftpReq)", kFile, __LINE__);
    return 0;

errxit:
    markError(ctrl, rc);
    netCloseConnection(data);
    return rc;
}

// Reads the reply that ends a transfer, and waits for it if need be. It may run only once per
// transfer: the flag is asserted and cleared before the two holds on the control connection go
// back.
int ftpFileDone(UrlInfo* u, FD_t data)
{
    URLSANE(u);
    FDSANE(data);
    assert(data->ftpFileDoneNeeded);
    data->ftpFileDoneNeeded = 0;
    fdFree(u->ctrl, "open data (ftpFileDone)", kFile, __LINE__);
    fdFree(u->ctrl, "grab data (ftpFileDone)", kFile, __LINE__);
    return ftpReply(u, nullptr);
}

int ftpAbort(UrlInfo* u, FD_t data)
{
    URLSANE(u);
    FD_t ctrl = u->ctrl;
    if (data != nullptr) {
        // Only a transfer that ftpReq started holds the control connection.
        if (data->ftpFileDoneNeeded) {
            fdFree(ctrl, "grab data (ftpAbort)", kFile, __LINE__);
            fdFree(ctrl, "open data (ftpAbort)", kFile, __LINE__);
        }
        data->ftpFileDoneNeeded = 0;
    }
    if (ioDebug & FD_TRACE_IO)
        fprintf(stderr, "-> ABOR\n");

    // Telnet's interrupt signal, sent as urgent data so that a server busy with the transfer
    // notices it. The last IAC joins with the DM sent next to form the synch mark.
    const unsigned char interrupt[3] = {IAC, IP, IAC};
    if (send(fdFileno(ctrl), interrupt, sizeof interrupt, MSG_OOB | MSG_NOSIGNAL) != 3) {
        netCloseConnection(ctrl);
        return FTPERR_SERVER_IO_ERROR;
    }
    snprintf(u->replyBuf ? u->replyBuf : nullptr, u->replyBuf ? static_cast<size_t>(u->replyBufSize) : 0,
             "%cABOR\r\n", static_cast<char>(DM));
    // Seven bytes: DM, the four letters of ABOR, CR and LF. The reply buffer serves as scratch
    // space, so without an earlier reply there is none and the abort fails.
    if (u->replyBuf == nullptr || fdWrite(ctrl, u->replyBuf, 7) != 7) {
        netCloseConnection(ctrl);
        return FTPERR_SERVER_IO_ERROR;
    }

    if (data != nullptr && fdFileno(data) >= 0) {
        int saved = data->rd_timeoutsecs;
        data->rd_timeoutsecs = kAbortTimeoutSecs;
        if (fdReadable(data, kAbortTimeoutSecs) > 0) {
            // Only what the server still sends is drained, never past the
            // end of the content it announced.
            data->bytesRemain = -1;
            // The bytes are thrown away; the reply buffer can take them because no reply is being
            // read now.
            while (fdReadFully(data, u->replyBuf, static_cast<size_t>(u->replyBufSize)) > 0) {
            }
        }
        data->rd_timeoutsecs = saved;
        int sock = fdFileno(data);
        shutdown(sock, SHUT_RDWR);
        close(sock);
        // With -1 stored, the netCloseConnection that follows in ftpClose does nothing, so the
        // socket's reference is dropped just once.
        fdSetFdno(data, -1);
        fdFree(data, "open data (ftpAbort)", kFile, __LINE__);
    }

    int saved = ctrl->rd_timeoutsecs;
    ctrl->rd_timeoutsecs = kAbortTimeoutSecs;
    int rc = ftpReply(u, nullptr);
    // The interrupted transfer and ABOR are answered separately. The last reply read decides the
    // result, and none is read once ftpReply has closed the connection.
    if (rc == FTPERR_NIC_ABORT_IN_PROGRESS)
        rc = ftpReply(u, nullptr);
    if (fdFileno(ctrl) >= 0)
        rc = ftpReply(u, nullptr);
    ctrl->rd_timeoutsecs = saved;
    return rc;
}

// Logs in and prepares a descriptor, but starts no transfer; ftpStart does that. On success the
// control connection, the descriptor and the URL each carry a hold that ftpClose gives back.
FD_t ftpOpen(const char* url, int flags, mode_t mode, UrlInfo** uret)
{
    (void)flags;
    (void)mode;
    UrlInfo* u = nullptr;
    int rc = urlConnect(url, &u);
    if (uret)
        *uret = u;
    if (rc < 0)
        return nullptr;
    if (u->data == nullptr)
        u->data = fdNew("persist data (ftpOpen)", kFile, __LINE__);
    FD_t fd;
    // A null url marks the kept descriptor as idle. If it is busy with another transfer, this one
    // gets a descriptor of its own.
    if (u->data->url == nullptr)
        fd = fdLink(u->data, "grab data (ftpOpen persist data)", kFile, __LINE__);
    else
        fd = fdNew("grab data (ftpOpen)", kFile, __LINE__);
    urlReadyTransfer(fd, u, URL_FTP, ftpTimeoutSecs, "url (ftpOpen)");
    fd->persist = 0;
    return fd;
}

void urlReadyTransfer(FileDesc* fd, UrlInfo* u, UrlType type, int timeoutSecs, const char* label)
{
    fdSetIo(fd, ufdio);
    fd->ftpFileDoneNeeded = 0;
    fd->rd_timeoutsecs = timeoutSecs;
    fd->contentLength = -1;
    fd->bytesRemain = -1;
    fd->chunkedRead = 0;
    fd->errorText = nullptr;
    fd->savedErrno = 0;
    // Takes a reference on the URL and marks the descriptor as busy; dropTransferHolds undoes
    // both.
    fd->url = urlLink(u, label, kFile, __LINE__);
    fd->urlType = type;
}

int ftpStart(FD_t fd, UrlInfo* u, int flags, const char* path)
{
    // Write-only gives STOR, or APPE with O_APPEND. Read-write with O_CREAT gives STOR, and the
    // rest RETR.
    const char* cmd = "RETR";
    if ((flags & O_ACCMODE) == O_WRONLY)
        cmd = (flags & O_APPEND) ? "APPE" : "STOR";
    else if (flags & O_CREAT)
        cmd = "STOR";
    u->openError = ftpReq(fd, cmd, path);
    if (u->openError == 0) {
        // After a download of known size, fdRead reports the end by itself at the last byte. An
        // upload has no limit.
        fd->bytesRemain = strcmp(cmd, "RETR") == 0 ? fd->contentLength : -1;
        fd->chunked = 0;
    }
    return u->openError;
}

// Drops the holds an open took: the transfer's on the descriptor, the
// descriptor's on the URL, the open's on the control connection. The
// descriptor may be gone afterwards.
static void dropTransferHolds(FD_t fd, UrlInfo* u, bool holdsCtrl)
{
    // Done first, while fd surely exists; this is also why u is passed in separately.
    fd->url = nullptr;
    if (holdsCtrl && u->ctrl != nullptr && u->ctrl != fd)
        fdFree(u->ctrl, "grab ctrl (ufdClose)", kFile, __LINE__);
    fdFree(fd, "grab data (ufdClose)", kFile, __LINE__);
    urlFree(u, "url (ufdClose)", kFile, __LINE__);
}

int ftpClose(FD_t fd)
{
    FDSANE(fd);
    UrlInfo* u = fd->url;
    URLSANE(u);
    if (fpioEnabled && fdGetIo(fd) == fpio)
        fdSetFp(fd, nullptr);
    int rc = 0;
    // An extra hold keeps fd valid until the last line, although dropTransferHolds may release the
    // transfer's own.
    fdLink(fd, "ftpClose", kFile, __LINE__);
    if (fd->bytesRemain > 0) {
        if (fd->ftpFileDoneNeeded) {
            // The content was not read to its end. If the server has already answered, its reply
            // is collected; otherwise the transfer is aborted.
            if (fdReadable(u->ctrl, 0) > 0)
                ftpFileDone(u, fd);
            else
                ftpAbort(u, fd);
        }
        rc = netCloseConnection(fd);
    } else {
        bool owed = fd->ftpFileDoneNeeded != 0;
        // The data connection closes before the final reply is awaited: closing is what tells the
        // server that an upload is complete, so the other order would wait in vain.
        rc = netCloseConnection(fd);
        if (owed && ftpFileDone(u, fd) < 0) {
            fd->errorText = _("Server I/O error");
            rc = -1;
        }
    }
    dropTransferHolds(fd, u, true);
    fdFree(fd, "ftpClose", kFile, __LINE__);
    return rc;
}

void netResetState(void)
{
    netDebug = 0;
    ftpTimeoutSecs = 60;
    httpTimeoutSecs = 60;
}
