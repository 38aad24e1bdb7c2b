// Path operations that take URLs as well as local paths: each looks at the
// kind of its path and acts on the local file system, asks the FTP server,
// or refuses.
#ifndef VOK_VOKIO_VOKRPC_H
#define VOK_VOKIO_VOKRPC_H

#include <cstddef>
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/types.h>

// Every operation answers, by the kind of its path:
//   local path, "file://" URL: the runtime call's result (0, or -1 with
//     errno) on the local path (the path part of a URL; its host is ignored);
//   "http://" URL: the reading operations (Chdir, Stat, Lstat, Readlink,
//     Access, Glob, Opendir) act on the path part as a local path; the
//     changing ones (Mkdir, Rmdir, Unlink, Rename, Link) refuse it with -2,
//     as the URL names a file on another machine;
//   "ftp://" URL: the FTP result, 0 or a negative network code (-1 when no
//     logged-in connection can be made);
//   "-": -2 (NULL for Opendir), since it is neither a file nor a directory.
// While ioDebug is set, Stat, Lstat, Access, Glob, Globfree, Opendir,
// Readdir, Closedir, and Rename and Link of URLs, print a "***" line to
// standard error first.

int Mkdir(const char* path, mode_t mode);  // FTP: "MKD", the mode unused
int Chdir(const char* path);               // FTP: "CWD"
int Rmdir(const char* path);               // FTP: "RMD"
int Unlink(const char* path);              // FTP: "DELE"
int Stat(const char* path, struct stat* st);
// A symbolic link is described itself, not followed (lstat(2)).
int Lstat(const char* path, struct stat* st);
// Copies a symbolic link's target into buf with a NUL and returns its
// length; -1 with ENAMETOOLONG when it does not fit in size bytes (buf
// untouched then), -1 with readlink(2)'s errno otherwise (EINVAL: not a
// link).
int Readlink(const char* path, char* buf, size_t size);
// FTP URLs are tested on the local file system with the URL's path part.
int Access(const char* path, int amode);
// Local matches are path parts (no URL prefix). An FTP result is marked by
// gl_offs == (size_t)-1; free every result with Globfree.
int Glob(const char* pattern, int flags, int (*errfunc)(const char* epath, int eerrno), glob_t* pglob);
void Globfree(glob_t* pglob);
// FTP URLs open the path part on the local file system.
DIR* Opendir(const char* path);
struct dirent* Readdir(DIR* dir);
int Closedir(DIR* dir);

// Same texts: 0 without any call. Local: rename(2), which replaces an
// existing target atomically (a failed rename leaves the target as it was).
// Two FTP URLs of the same server and user (letter case aside): "RNFR" then
// "RNTO"; URLs of different servers or kinds: -2. A "file://" new path
// takes both texts as path parts.
int Rename(const char* oldpath, const char* newpath);
// Local paths: link(2). A URL new path needs an old path of the same kind
// and prefix (else -2); two FTP URLs give 0 and make nothing, as the server
// has no hard links. Neither text is written.
int Link(const char* oldpath, const char* newpath);

// The FTP commands behind the operations above (url: the whole URL).
int ftpMkdir(const char* url);
int ftpChdir(const char* url);
int ftpRmdir(const char* url);
int ftpUnlink(const char* url);
// "RNFR" with the old path part and, only when that succeeds, "RNTO" with
// the new one; the last command's result.
int ftpRename(const char* oldurl, const char* newurl);

// FTP directory listings.
int ftpStat(const char* url, struct stat* st);
int ftpLstat(const char* url, struct stat* st);
int ftpReadlink(const char* url, char* buf, size_t size);
int ftpGlob(const char* url, int flags, int (*errfunc)(const char* epath, int eerrno), glob_t* pglob);
void ftpGlobfree(glob_t* pglob);

#endif
