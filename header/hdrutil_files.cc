// Package utilities outside headers: URL-aware glob expansion, temporary
// files, directory paths, the environment, string splitting and the
// current directory.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hdrutil.h"
#include "url.h"
#include "vokmacro.h"
#include "voklog.h"
#include "vokrpc.h"
#include "vokutil.h"

namespace {

// The temporary directory, below the caller's prefix.
constexpr const char* kTmpPath = kTempDirMacro;
// Temporary names are "vok-tmp.N" with N below this.
constexpr unsigned kTempNames = 100000;

// The temporary directories made or tried so far (a failure is not
// retried), one per prefix: a scriptlet's file goes below its install root,
// and each root needs its own.
std::set<std::string>& tempDirsTried()
{
    static std::set<std::string>* const tried = new std::set<std::string>;
    return *tried;
}

// Glob characters in the path part of a URL: '*', '?', or a ']' after a
// '['; a backslash makes the next character ordinary.
bool hasGlobChars(const char* text)
{
    const char* p = nullptr;
    urlPath(text, &p);
    bool open = false;
    for (; *p; p++) {
        switch (*p) {
        case '\\':
            if (p[1] == '\0')
                return false;
            p++;
            break;
        case '*':
        case '?':
            return true;
        case '[':
            open = true;
            break;
        case ']':
            if (open)
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

// Any unreadable directory ends the expansion.
int globError(const char*, int)
{
    return 1;
}

void freeAll(std::vector<char*>& paths)
{
    for (char* p : paths)
        free(p);
    paths.clear();
}

// Files are created 0600 whatever the process's mask.
class PrivateMask {
public:
    PrivateMask() : saved_(umask(077)) {}
    ~PrivateMask() { umask(saved_); }
    PrivateMask(const PrivateMask&) = delete;
    PrivateMask& operator=(const PrivateMask&) = delete;

private:
    mode_t saved_;
};

// Makes the temporary directory below prefix, once per directory. Only a
// local directory can be made here; a remote one is left to the server.
bool makeTempDir(const char* prefix)
{
    char* dir = macroBuildPath(prefix, kTmpPath, nullptr);
    if (!tempDirsTried().insert(dir).second) {
        free(dir);
        return true;
    }
    const char* path = nullptr;
    UrlType type = urlPath(dir, &path);
    int rc = 0;
    if (type == URL_PLAIN || type == URL_FILE)
        rc = vokMakeDirs(path, 0755, -1, -1);
    free(dir);
    return rc == 0;
}

}  // namespace

int vokGlob(const char* patterns, int* count, const char*** list)
{
    int ac = 0;
    const char** av = nullptr;
    int rc = argvParseString(patterns, &ac, &av);
    if (rc != 0)
        return rc;

    std::vector<char*> paths;
    for (int j = 0; j < ac && rc == 0; j++) {
        const char* word = av[j];
        if (!hasGlobChars(word)) {
            paths.push_back(vokStrdup(word));
            continue;
        }
        const char* path = nullptr;
        UrlType type = urlPath(word, &path);
        // The matches are path parts: the URL prefix goes back in front as
        // it was written. The path part keeps its leading '/', so a prefix
        // with an empty host ("file://") gives the word's own form back
        // ("file:///dir/match").
        std::string prefix;
        if (type == URL_FILE || type == URL_FTP || type == URL_HTTP)
            prefix.assign(word, static_cast<size_t>(path - word));
        glob_t gl{};
        rc = Glob(word, 0, globError, &gl);
        if (rc == GLOB_NOMATCH) {
            // No match is no error: the word just gives nothing.
            Globfree(&gl);
            rc = 0;
            continue;
        }
        if (rc != 0)
            break;
        for (size_t i = 0; i < gl.gl_pathc; i++)
            paths.push_back(vokStrdup((prefix + gl.gl_pathv[i]).c_str()));
        Globfree(&gl);
    }
    free(av);

    if (rc == 0 && paths.empty())
        rc = 1;
    if (rc != 0 || list == nullptr) {
        if (rc == 0 && count)
            *count = static_cast<int>(paths.size());
        freeAll(paths);
        return rc;
    }
    const char** out = static_cast<const char**>(vokMalloc(sizeof(char*) * (paths.size() + 1)));
    for (size_t i = 0; i < paths.size(); i++)
        out[i] = paths[i];
    out[paths.size()] = nullptr;
    if (count)
        *count = static_cast<int>(paths.size());
    *list = out;
    return 0;
}

int vokMakeTempFile(const char* prefix, char** fn, FD_t* fdp)
{
    if (prefix == nullptr)
        prefix = "";
    if (!makeTempDir(prefix))
        return 1;

    std::random_device random;
    std::uniform_int_distribution<unsigned> pick(0, kTempNames - 1);
    // A clash draws another name; the names run out only when every one
    // of them is taken.
    for (unsigned attempt = 0; attempt < kTempNames; attempt++) {
        std::string name = "vok-tmp." + std::to_string(pick(random));
        char* tempfn = macroBuildPath(prefix, kTmpPath, name.c_str());
        const char* path = nullptr;
        UrlType type = urlPath(tempfn, &path);
        if (*path == '\0' || type == URL_DASH || type == URL_HTTP) {
            free(tempfn);
            return 1;
        }
        FD_t fd = nullptr;
        {
            PrivateMask mask;
            errno = 0;
            fd = Fopen(tempfn, "wb+x.ufdio");
        }
        if (fd == nullptr && errno == EEXIST) {
            free(tempfn);
            continue;
        }
        if (fd == nullptr || Ferror(fd)) {
            if (fd)
                Fclose(fd);
            free(tempfn);
            return 1;
        }
        if (fdp)
            *fdp = fd;
        else
            Fclose(fd);
        if (fn)
            *fn = tempfn;
        else
            free(tempfn);
        return 0;
    }
    return 1;
}

int vokMakeDirs(const char* path, mode_t mode, int, int)
{
    if (path == nullptr)
        return -1;
    const std::string whole(path);
    bool created = false;
    for (size_t end = 1; end <= whole.size(); end++) {
        if (end < whole.size() && whole[end] != '/')
            continue;
        const std::string dir = whole.substr(0, end);
        struct stat st;
        if (stat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return ENOTDIR;
            continue;
        }
        if (errno != ENOENT)
            return errno;
        if (mkdir(dir.c_str(), mode) != 0)
            return errno;
        created = true;
    }
    if (created)
        logMessage(LOGPRI_WARNING, "created %%_tmppath directory %s\n", path);
    return 0;
}

// putenv keeps the very block it is given: every block handed to it stays
// here for the life of the process, also after a later value replaced it.
static int keepInEnvironment(const char* text)
{
    static std::vector<char*>* const kept = new std::vector<char*>;
    char* block = vokStrdup(text);
    kept->push_back(block);
    return putenv(block);
}

int vokPutEnv(const char* text)
{
    return keepInEnvironment(text);
}

int vokSetEnv(const char* name, const char* value, int overwrite)
{
    if (!overwrite && getenv(name) != nullptr)
        return 0;
    std::string text = std::string(name) + "=" + value;
    return keepInEnvironment(text.c_str());
}

char** splitString(const char* text, int length, char separator)
{
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    char* copy = static_cast<char*>(vokMalloc(n + 1));
    memcpy(copy, text, n);
    copy[n] = '\0';
    size_t fields = 1;
    for (size_t i = 0; i < n; i++)
        if (copy[i] == separator)
            fields++;
    char** list = static_cast<char**>(vokMalloc(sizeof(char*) * (fields + 1)));
    size_t f = 0;
    list[f++] = copy;
    for (size_t i = 0; i < n; i++) {
        if (copy[i] == separator) {
            copy[i] = '\0';
            list[f++] = copy + i + 1;
        }
    }
    list[f] = nullptr;
    return list;
}

void freeSplitString(char** list)
{
    if (list == nullptr)
        return;
    free(list[0]);
    free(list);
}

char* vokCurrentDir(void)
{
    size_t size = 50;
    char* buf = static_cast<char*>(vokCalloc(1, size));
    while (getcwd(buf, size) == nullptr) {
        if (errno != ERANGE) {
            buf[0] = '\0';
            break;
        }
        size += 50;
        buf = static_cast<char*>(vokRealloc(buf, size));
    }
    return buf;
}

int stringPtrCmp(const void* a, const void* b)
{
    return strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

void hdrUtilResetState(void)
{
    tempDirsTried().clear();
}
