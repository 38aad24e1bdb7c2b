// Header and package utilities many modules share: name, version and
// release; the two forms of a file list; getters with derived answers; the
// self provide; URL-aware glob expansion; temporary files; directory paths;
// the environment; string splitting.
#ifndef VOK_HEADER_HDRUTIL_H
#define VOK_HEADER_HDRUTIL_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "header.h"
#include "vokio.h"

struct Lead;

// Each place given gets the string of VOKTAG_NAME, VOKTAG_VERSION or
// VOKTAG_RELEASE (a pointer into h), or NULL when the tag is missing or is
// not one STRING. Always 0.
int hdrGetNVR(Header* h, const char** name, const char** version, const char** release);

// Makes the package provide itself: name, flags 8 (equal) and
// "[epoch:]version-release", unless such a provide is there. Provides
// without versions first get empty versions and flags 0, so that the three
// lists stay parallel. Nothing without name, version and release.
void vokAddSelfProvide(Header* h);

// A file list comes in two forms: VOKTAG_OLDFILENAMES (full paths), or the
// compressed VOKTAG_DIRNAMES (each with its trailing '/'), VOKTAG_BASENAMES
// and VOKTAG_DIRINDEXES (per file, its directory's index). Entries of the
// wrong type, directory indexes outside the directory names, or lists whose
// counts disagree count as no file list: nothing is read or changed then.

// Brings h into the compressed form: without VOKTAG_DIRNAMES the full paths
// are split (a list of relative paths gets the one directory ""); then
// VOKTAG_OLDFILENAMES goes.
void vokCompressFileList(Header* h);
// Brings h into the expanded form: the full paths are built when h has
// none, then the three compressed tags go. With no paths to build nothing
// is removed.
void vokExpandFileList(Header* h);
// The full paths from the compressed tags (vokBuildFileList) or from the
// packaged ones VOKTAG_PRIORBASENAMES, VOKTAG_PRIORDIRNAMES and
// VOKTAG_PRIORDIRINDEXES (vokBuildOrigFileList): one block, count pointers
// then the strings, which the caller frees with free(). Without a (valid)
// list *list is NULL and *count 0.
void vokBuildFileList(Header* h, const char*** list, int* count);
void vokBuildOrigFileList(Header* h, const char*** list, int* count);

// hdrGetEntry with derived answers. VOKTAG_SUMMARY, VOKTAG_DESCRIPTION and
// VOKTAG_GROUP: the tag's query-format text followed by a newline, a new
// STRING (count 1) that the caller frees with free(); VOKTAG_OLDFILENAMES:
// the full paths (a STRING_ARRAY block, freed with hdrFreeData), also from
// the compressed form. 1 with the data, 0 with *count 0 when there is none.
int vokHeaderGetEntry(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count);
// The extension table the texts of vokHeaderGetEntry are formatted with:
// the transaction library sets its own when it is linked in; NULL (and the
// start) means the built-in formats.
void hdrUtilSetExtensions(const FormatExtension* extensions);
// As vokHeaderGetEntry; the signature tags 257-263 that h lacks are
// answered from sig's tags 1000-1006 (0 without sig). lead is not used.
int vokPackageGetEntry(const Lead* lead, Header* sig, Header* h, int32_t tag, int32_t* type,
                       const void** data, int32_t* count);

// Expands a text of words (shell quoting) into paths: words with glob
// characters ('*', '?', "[...]" in the path part; '\' escapes) through the
// URL-aware Glob, each match with the word's URL prefix put back, others as
// they are. 0 with the NULL-terminated list (each path and the list freed
// with free()) and its count; 1 when nothing came out; else the error of
// the word splitter or of Glob, with nothing handed out. Either place may
// be NULL.
int vokGlob(const char* patterns, int* count, const char*** list);

// The temporary directory's path as macro text: %{_tmppath}, else /var/tmp.
inline constexpr const char* kTempDirMacro = "%{?_tmppath:%{_tmppath}}%{!?_tmppath:/var/tmp}";

// Creates a new file named "vok-tmp.N" in the temporary directory
// (%{_tmppath}, else /var/tmp, below prefix; made once per prefix) with
// mode 0600, never opening an existing name; N is drawn from the system's
// random source, and a name in use is replaced by another. 0 with the
// descriptor (opened "wb+.ufdio") and, when fn is given, the path (caller
// frees); 1 on failure, nothing handed out.
int vokMakeTempFile(const char* prefix, char** fn, FD_t* fd);

// Makes every missing directory of path with mode; user and group are not
// used. 0 (with a warning when something was made), -1 for a NULL path,
// else the error number (ENOTDIR for a non-directory on the way).
int vokMakeDirs(const char* path, mode_t mode, int user, int group);

// putenv of a private copy of text (kept for the life of the process).
int vokPutEnv(const char* text);
// Sets name to value: 0 without overwrite when it already has a value,
// else the putenv result.
int vokSetEnv(const char* name, const char* value, int overwrite);

// The pieces of the first length characters of text between separators,
// then NULL; free with freeSplitString.
char** splitString(const char* text, int length, char separator);
void freeSplitString(char** list);

// The current directory as a new text (caller frees); "" when unknown.
char* vokCurrentDir(void);

// strcmp of the strings two char* places point at: for qsort and bsearch
// over string lists.
int stringPtrCmp(const void* a, const void* b);

// For tests: the temporary directory is made again by the next
// vokMakeTempFile.
void hdrUtilResetState(void);

#endif
