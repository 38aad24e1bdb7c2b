// The URL-aware path operations: each classifies its path and acts on the
// local file system, sends an FTP command, asks the FTP listing code, or
// refuses the kind.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "url.h"
#include "urlsafe.h"
#include "vokio.h"
#include "vokrpc.h"
#include "vokutil.h"

namespace {

// The answer for a kind the operation does not handle.
constexpr int kRefused = -2;

// The length of the URL prefix (scheme, user, host and port) before the
// path part.
int prefixLength(const char* text)
{
    const char* path = nullptr;
    urlPath(text, &path);
    return static_cast<int>(path - text);
}

// Same scheme, user and host, letter case aside, over prefixes of equal
// length.
bool samePrefix(const char* a, const char* b)
{
    int n = prefixLength(a);
    return n == prefixLength(b) && asciiStrNCaseCmp(a, b, static_cast<size_t>(n)) == 0;
}

const char* localPath(const char* text)
{
    const char* path = nullptr;
    urlPath(text, &path);
    return path;
}

void traceTwo(const char* what, const char* oldpath, const char* newpath)
{
    if (ioDebug)
        fprintf(stderr, "*** %s old %*s new %*s\n", what, prefixLength(oldpath), urlSafeText(oldpath).c_str(),
                prefixLength(newpath), urlSafeText(newpath).c_str());
}

// Dispatch by kind: the FTP side for an FTP URL, the local call on the path
// part for local kinds, -2 for "-". An HTTP URL names a remote file: an
// operation that only reads takes its path part as a local path, one that
// changes the file system refuses it.
enum class Use { Reads, Changes };

template <typename Ftp, typename Local>
int dispatch(Use use, const char* path, Ftp ftp, Local local)
{
    const char* lpath = nullptr;
    switch (urlPath(path, &lpath)) {
    case URL_FTP:
        return ftp(path);
    case URL_HTTP:
        if (use == Use::Changes)
            break;
        return local(lpath);
    case URL_PLAIN:
    case URL_FILE:
        return local(lpath);
    case URL_DASH:
        break;
    }
    return kRefused;
}

template <typename Ftp, typename Local>
int changing(const char* path, Ftp ftp, Local local)
{
    return dispatch(Use::Changes, path, ftp, local);
}

template <typename Ftp, typename Local>
int reading(const char* path, Ftp ftp, Local local)
{
    return dispatch(Use::Reads, path, ftp, local);
}

}  // namespace

int Mkdir(const char* path, mode_t mode)
{
    return changing(path, ftpMkdir, [mode](const char* p) { return mkdir(p, mode); });
}

int Chdir(const char* path)
{
    return reading(path, ftpChdir, chdir);
}

int Rmdir(const char* path)
{
    return changing(path, ftpRmdir, rmdir);
}

int Unlink(const char* path)
{
    return changing(path, ftpUnlink, unlink);
}

int Stat(const char* path, struct stat* st)
{
    if (ioDebug)
        fprintf(stderr, "*** Stat(%s,%p)\n", urlSafeText(path).c_str(), static_cast<void*>(st));
    return reading(
        path, [st](const char* url) { return ftpStat(url, st); }, [st](const char* p) { return stat(p, st); });
}

int Lstat(const char* path, struct stat* st)
{
    if (ioDebug)
        fprintf(stderr, "*** Lstat(%s,%p)\n", urlSafeText(path).c_str(), static_cast<void*>(st));
    return reading(
        path, [st](const char* url) { return ftpLstat(url, st); }, [st](const char* p) { return lstat(p, st); });
}

int Readlink(const char* path, char* buf, size_t size)
{
    return reading(
        path, [=](const char* url) { return ftpReadlink(url, buf, size); },
        [=](const char* p) {
            // readlink(2) cuts a long target without saying so: read it
            // whole first, then see whether it fits.
            char target[PATH_MAX];
            ssize_t n = readlink(p, target, sizeof target);
            if (n < 0)
                return -1;
            if (static_cast<size_t>(n) >= sizeof target || static_cast<size_t>(n) >= size) {
                errno = ENAMETOOLONG;
                return -1;
            }
            memcpy(buf, target, static_cast<size_t>(n));
            buf[n] = '\0';
            return static_cast<int>(n);
        });
}

int Access(const char* path, int amode)
{
    if (ioDebug)
        fprintf(stderr, "*** Access(%s,%d)\n", urlSafeText(path).c_str(), amode);
    const char* lpath = nullptr;
    switch (urlPath(path, &lpath)) {
    case URL_PLAIN:
    case URL_FILE:
    case URL_HTTP:
    case URL_FTP:
        return access(lpath, amode);
    case URL_DASH:
        break;
    }
    return kRefused;
}

int Glob(const char* pattern, int flags, int (*errfunc)(const char* epath, int eerrno), glob_t* pglob)
{
    if (ioDebug)
        fprintf(stderr, "*** Glob(%s,0x%x,%p,%p)\n", urlSafeText(pattern).c_str(), static_cast<unsigned>(flags),
                reinterpret_cast<void*>(errfunc), static_cast<void*>(pglob));
    return reading(
        pattern, [=](const char* url) { return ftpGlob(url, flags, errfunc, pglob); },
        [=](const char* p) { return glob(p, flags, errfunc, pglob); });
}

void Globfree(glob_t* pglob)
{
    if (ioDebug)
        fprintf(stderr, "*** Globfree(%p)\n", static_cast<void*>(pglob));
    if (pglob->gl_offs == static_cast<size_t>(-1))
        ftpGlobfree(pglob);
    else
        globfree(pglob);
}

DIR* Opendir(const char* path)
{
    if (ioDebug)
        fprintf(stderr, "*** Opendir(%s)\n", urlSafeText(path).c_str());
    const char* lpath = nullptr;
    if (urlPath(path, &lpath) == URL_DASH)
        return nullptr;
    return opendir(lpath);
}

struct dirent* Readdir(DIR* dir)
{
    if (ioDebug)
        fprintf(stderr, "*** Readdir(%p)\n", static_cast<void*>(dir));
    return readdir(dir);
}

int Closedir(DIR* dir)
{
    if (ioDebug)
        fprintf(stderr, "*** Closedir(%p)\n", static_cast<void*>(dir));
    return closedir(dir);
}

int Rename(const char* oldpath, const char* newpath)
{
    if (strcmp(oldpath, newpath) == 0)
        return 0;
    UrlType oldType = urlTypeOf(oldpath);
    if (oldType == URL_DASH || oldType == URL_HTTP)
        return kRefused;
    switch (urlTypeOf(newpath)) {
    case URL_FTP:
        traceTwo("rename", oldpath, newpath);
        if (oldType != URL_FTP || !samePrefix(oldpath, newpath))
            return kRefused;
        return ftpRename(oldpath, newpath);
    case URL_FILE:
        return rename(localPath(oldpath), localPath(newpath));
    case URL_PLAIN:
        // rename(2) replaces an existing target in one step; removing it
        // first would lose it whenever the rename then fails.
        return rename(oldpath, newpath);
    case URL_HTTP:
    case URL_DASH:
        break;
    }
    return kRefused;
}

int Link(const char* oldpath, const char* newpath)
{
    UrlType oldType = urlTypeOf(oldpath);
    UrlType newType = urlTypeOf(newpath);
    if (oldType == URL_DASH || newType == URL_DASH || oldType == URL_HTTP || newType == URL_HTTP)
        return kRefused;
    if (newType != URL_PLAIN) {
        traceTwo("link", oldpath, newpath);
        if (oldType != newType || !samePrefix(oldpath, newpath))
            return kRefused;
    }
    // An FTP server has no hard links to make.
    if (oldType == URL_FTP || newType == URL_FTP)
        return 0;
    return link(localPath(oldpath), localPath(newpath));
}

// The FTP side of these operations is the FTP client's: ftp.cc holds the
// commands, ftplist.cc the listings.
