// The URL-aware path operations: each classifies its path and acts on the
// local file system, sends an FTP command, asks the FTP listing code, or
// refuses the kind.
#include <cerrno>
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
        path, [st](const char* url) { return ftpLstat(url, st); }, [st](const char* p) { return stat(p, st); });
}

int Readlink(const char* path, char* buf, size_t size)
{
    return reading(
        path, [=](const char* url) { return ftpReadlink(url, buf, size); },
        [=](const char* p) {
            size_t n = strlen(p);
            if (n >= size) {
                errno = ENAMETOOLONG;
                return -1;
            }
            memcpy(buf, p, n + 1);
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
    // The platform has no hard links: nothing to make.
    return 0;
}

// The FTP client is not part of this build: no logged-in control connection
// can be made, and every FTP command answers as a failed login does.
namespace {
constexpr int kNoConnection = -1;
}

int ftpMkdir(const char*)
{
    return kNoConnection;
}

int ftpChdir(const char*)
{
    return kNoConnection;
}

int ftpRmdir(const char*)
{
    return kNoConnection;
}

int ftpUnlink(const char*)
{
    return kNoConnection;
}

int ftpRename(const char*, const char*)
{
    return kNoConnection;
}

int ftpStat(const char*, struct stat*)
{
    return kNoConnection;
}

int ftpLstat(const char* url, struct stat*)
{
    if (ioDebug)
        fprintf(stderr, "*** ftpLstat(%s) rc %d\n", urlSafeText(url).c_str(), kNoConnection);
    return kNoConnection;
}

int ftpReadlink(const char*, char*, size_t)
{
    return kNoConnection;
}

int ftpGlob(const char* url, int flags, int (*errfunc)(const char* epath, int eerrno), glob_t* pglob)
{
    if (pglob == nullptr)
        return kRefused;
    if (ioDebug)
        fprintf(stderr, "*** ftpGlob(%s,0x%x,%p,%p) ftpNLST rc %d\n", urlSafeText(url).c_str(),
                static_cast<unsigned>(flags), reinterpret_cast<void*>(errfunc), static_cast<void*>(pglob),
                kNoConnection);
    return kNoConnection;
}

void ftpGlobfree(glob_t* pglob)
{
    if (ioDebug)
        fprintf(stderr, "*** ftpGlobfree(%p)\n", static_cast<void*>(pglob));
    if (pglob->gl_offs == static_cast<size_t>(-1)) {
        // The words of a listing are one block (argvParseString).
        free(pglob->gl_pathv);
        pglob->gl_pathv = nullptr;
    }
}
