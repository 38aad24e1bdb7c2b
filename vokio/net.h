// The FTP and HTTP client: control connections, server replies, the login,
// transfers over data connections, HTTP requests and FTP directory listings.
// Every result is 0 or one of the negative FTPERR_* codes of url.h unless a
// call says otherwise.
#ifndef VOK_VOKIO_NET_H
#define VOK_VOKIO_NET_H

#include <cstdint>
#include <glob.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "url.h"
#include "vokrpc.h"

struct FileDesc;

// Process-wide settings; nothing in the library changes them.
extern int netDebug;        // protocol traces on standard error when nonzero
extern int ftpTimeoutSecs;  // read time-out of FTP descriptors, 60
extern int httpTimeoutSecs; // read time-out of HTTP descriptors, 60

// For an FTP or HTTP URL: "Malformed URL" when it does not parse, else the
// text of the cached URL's openError; strerror(errno) for other kinds.
const char* urlErrorText(const char* url);

// A dotted address, else the address of a host name: 0, -4 (a dotted
// address that does not convert) or -5 (name not found).
int hostAddress(const char* host, struct in_addr* address);
// Connects to host:port and makes the socket fd's descriptor number; on
// failure the descriptor carries the error number and text.
int tcpOpen(FileDesc* fd, const char* host, int port);

// Reads one server reply (an FTP reply, single or multi-line, or an HTTP
// response head) from fd into u's reply buffer. *code (when given) gets the
// reply code, 0 when none; *text (when given) the buffer, which holds the
// last line read. 0, or -1 for a read error, a time-out or an end of data
// before any reply.
int replyRead(UrlInfo* u, FileDesc* fd, int* code, char** text);
// replyRead on the control connection; 550 gives -10, 552 -11, another
// 4xx/5xx code -1.
int ftpReply(UrlInfo* u, char** text);
// Sends the words joined by blanks (the list ends at the first NULL) and
// CR LF, then reads the reply. A word holding a control character is
// refused with -1 before anything is sent.
int ftpSend(UrlInfo* u, char** text, const char* word, ...) __attribute__((sentinel));
// Connects to the server (or the proxy) and logs in.
int ftpLogon(UrlInfo* u);
// Parses url into *u (the cached object, no new reference); for FTP makes
// sure its control connection is logged in. 0, -1 when the URL does not
// parse, or the login's code (also left in openError).
int urlConnect(const char* url, UrlInfo** u);
// One FTP command with the URL's path part and arg (may be NULL).
int ftpCmd(const char* command, const char* url, const char* arg);

// Starts a transfer on data: "RETR" (after "SIZE"), "STOR", "APPE" or
// "NLST" with argument (may be NULL), in passive mode. The data connection
// goes to the control connection's peer at the port the server names.
int ftpReq(FileDesc* data, const char* command, const char* argument);
// Reads the final reply of a finished transfer.
int ftpFileDone(UrlInfo* u, FileDesc* data);
// Aborts a running transfer (Telnet IP as urgent data, DM, "ABOR").
int ftpAbort(UrlInfo* u, FileDesc* data);

// Sends one HTTP request ("GET" or "PUT") for path on fd; url is the text
// being opened, named in full to a proxy (without its user part). "GET"
// reads the response head and retries once on a new connection.
int httpReq(FileDesc* fd, const char* method, const char* path, const char* url = nullptr);
// Reads a response head: -10 for any status but 200.
int httpResp(UrlInfo* u, FileDesc* fd, char** text);

// Readies a descriptor ftpOpen or httpOpen hands out for a new transfer:
// the URL-aware layer, the protocol's read time-out, no length announced,
// no error, and a reference to u (labelled with label).
void urlReadyTransfer(FileDesc* fd, UrlInfo* u, UrlType type, int timeoutSecs, const char* label);

// Starts the transfer of a descriptor from ftpOpen or httpOpen as the open
// flags ask (FTP "RETR", "STOR" or "APPE"; HTTP "GET" or "PUT") and sets its
// byte limit; the code goes to u->openError too.
int ftpStart(FileDesc* fd, UrlInfo* u, int flags, const char* path);
int httpStart(FileDesc* fd, UrlInfo* u, int flags, const char* path, const char* url);
// The close of an FTP or HTTP transfer descriptor: finishes the exchange,
// keeps or closes the connection and drops the transfer's holds. 0, or -1
// when the data did not arrive whole or the server's final answer is a
// failure.
int ftpClose(FileDesc* fd);
int httpClose(FileDesc* fd);
// Reads the next chunk header of a chunked HTTP body once the current chunk
// is used up. 1 when more data follows, 0 at the end of the body, -1 when
// the framing is broken or the connection fails.
int httpNextChunk(FileDesc* fd);

// The FTP path commands, stat, link and glob are declared with the path
// operations (vokrpc.h). The listing behind them:
enum { NLST_STAT = 1, NLST_LSTAT = 2, NLST_READLINK = 3, NLST_ACCESS = 4, NLST_GLOB = 5 };
// Largest listing read into the listing buffer.
inline constexpr int64_t kFtpListMax = 64 << 20;
int ftpNLST(const char* url, int mode, struct stat* st, char* buf, size_t size);

// Parses one "ls -l" line into st: 1, or 0 when the line is not one. *name
// and *link (when asked for) get new texts the caller frees; *link is NULL
// without a link target.
int lsParseLine(const char* line, struct stat* st, char** name, char** link);
// The current time the date rules of lsParseLine measure against; 0 (the
// default) means the clock. For tests.
void lsSetNow(time_t now);

// Whether a text holds a control character (below 0x20, or DEL); such a
// text never goes into a command or request line.
bool netHasControl(const char* text);
// Closes the descriptor's connection when it has one (0 when none); the
// close drops the hold taken when the connection was opened.
int netCloseConnection(FileDesc* fd);

// For tests: the network settings back to their values at start.
void netResetState(void);

#endif
