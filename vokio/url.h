// The kind of a path text, the path part of a URL, parsed URLs shared through
// a process-wide cache, and the copy of a URL's content to a local file.
#ifndef VOK_VOKIO_URL_H
#define VOK_VOKIO_URL_H

#include <cassert>
#include <cstdint>
#include <string>

struct FileDesc;

enum UrlType {
    URL_PLAIN = 0,  // no recognised prefix, NULL or empty
    URL_DASH = 1,   // any text beginning with '-': standard input or output
    URL_FILE = 2,   // "file://"
    URL_FTP = 3,    // "ftp://"
    URL_HTTP = 4,   // "http://"
};

// Result codes of the network client: 0 success, every failure negative.
enum {
    FTPERR_BAD_SERVER_RESPONSE = -1,
    FTPERR_SERVER_IO_ERROR = -2,
    FTPERR_SERVER_TIMEOUT = -3,
    FTPERR_BAD_HOST_ADDR = -4,
    FTPERR_BAD_HOSTNAME = -5,
    FTPERR_FAILED_CONNECT = -6,
    FTPERR_FILE_IO_ERROR = -7,
    FTPERR_PASSIVE_ERROR = -8,
    FTPERR_FAILED_DATA_CONNECT = -9,
    FTPERR_FILE_NOT_FOUND = -10,
    FTPERR_NIC_ABORT_IN_PROGRESS = -11,
    FTPERR_UNKNOWN = -100,  // general failure: no command, urlGetFile
};

// The translated text of a network result code; "Unknown or unexpected
// error" for a code outside the table.
const char* ftpErrorText(int code);

inline constexpr uint32_t URLMAGIC = 0xd00b1ed0;

// One parsed URL, shared through the cache by every path of the same
// service, host, user and port text.
struct UrlInfo {
    int nrefs;
    char* url;         // the full text it was made from
    char* service;     // text before "://"; NULL without one
    char* user;        // NULL when absent
    char* password;    // NULL when absent; never printed
    char* host;
    char* portstr;     // port text as written; NULL when absent
    char* proxyUser;   // FTP proxy login "user@host"; NULL without proxy
    char* proxyHost;   // NULL without proxy
    int proxyPort;     // -1 when unset
    int port;          // -1 when unset
    UrlType urlType;
    FileDesc* ctrl;    // persistent (control) connection, owned reference
    FileDesc* data;    // persistent data descriptor, owned reference
    int replyBufSize;
    char* replyBuf;
    int openError;     // network code of the last failed open or login
    int httpVersion;
    int acceptRanges;
    uint32_t magic;
};

#define URLSANE(u) assert(u && u->magic == URLMAGIC)

// Process-wide settings. Nothing in the library changes them.
extern int urlIoBufSize;  // reply buffer size, 4096
extern int urlDebug;      // FD_TRACE_REFS: reference traces; nonzero: urlGetFile trace

UrlType urlTypeOf(const char* text);
// Returns the kind; *path (when given) points into text at the path part.
UrlType urlPath(const char* text, const char** path);

// A new object with one reference; urlLink adds one; urlFree drops one and
// returns u while references remain, else frees it (and its persistent
// descriptors) and returns NULL.
UrlInfo* urlNew(const char* msg, const char* file, unsigned line);
UrlInfo* urlLink(UrlInfo* u, const char* msg, const char* file, unsigned line);
UrlInfo* urlFree(UrlInfo* u, const char* msg, const char* file, unsigned line);
// Releases every cached object and empties the cache, warning about objects
// that other holders still keep.
void urlFreeCache(void);
// strcmp, where two NULLs are equal and one NULL differs (-1).
int urlStrcmp(const char* a, const char* b);

// Parses text into the cached object for its service, host, user and port;
// the caller gets no reference of its own (take one with urlLink to keep
// the pointer). 0, or -1 when u is NULL or the port is not a number.
int urlSplit(const char* text, UrlInfo** u);
// Replaces *u (a new object, whose reference is consumed) by the cached one
// of the same key, then applies the proxy settings and, for FTP, asks for a
// missing password (always when mustAsk is nonzero).
void urlFind(UrlInfo** u, int mustAsk);

// Copies the content of url to the local file dest (NULL: the last
// component of the URL's path). 0, -100 when the URL has no path or either
// side cannot be opened, else the copy's negative result (the partial
// destination is removed).
int urlGetFile(const char* url, const char* dest);

// The expansion of a configuration text "%{name}" for the URL layer's proxy
// settings; a result that still begins with '%' means "not set".
std::string urlExpandSetting(const char* name);

// Progress of a descriptor copy (ufdCopy): called with what 2 at the start
// and at the end (amount = total = bytes copied), and with what 0 about once
// every `count` bytes; h and key are always NULL, the result is ignored.
using UrlNotifyCallback = void* (*)(const void* h, int what, unsigned long amount, unsigned long total,
                                    const void* key, void* data);
// Stores the callback, its data and the interval (a negative count: 4096).
void urlSetNotify(UrlNotifyCallback notify, void* data, int count);

// For tests: empty the cache and restore the settings and the progress
// callback (vokioResetState calls it).
void urlResetState(void);

#endif
