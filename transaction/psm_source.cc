// Installing a source package: its files go flat into the source directory,
// its .spec file into %{_specdir}, owned by the calling user, through
// the package state machine's unpacking and the file state machine's
// root-confined calls. No scriptlet, trigger or database is involved.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fsm.h"
#include "fsm_internal.h"
#include "hdrutil.h"
#include "i18n.h"
#include "package.h"
#include "psm.h"
#include "url.h"
#include "vokmacro.h"
#include "voklog.h"
#include "vokrpc.h"
#include "vokutil.h"

namespace {

constexpr int kNoSpecMessage = 25;
constexpr int kBinaryMessage = 26;
constexpr int kSourceDirMessage = 30;

// The header's file flag of the .spec file.
constexpr uint32_t kSpecFileFlag = 0x20;

// The text of a string-valued macro directory as seen from the root, and
// on the host (below root).
struct BuildDir {
    std::string inRoot;
    std::string host;
};

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

BuildDir buildDir(const char* root, const char* macro)
{
    char* host = macroBuildPath(root, macro, "");
    char* inRoot = macroBuildPath("/", macro, "");
    BuildDir dir{withoutTrailingSlash(inRoot), withoutTrailingSlash(host)};
    free(host);
    free(inRoot);
    return dir;
}

std::string joinPath(const std::string& dir, const char* name)
{
    return (dir.empty() || dir.back() != '/' ? dir + "/" : dir) + name;
}

bool endsWithSpec(const char* path)
{
    const size_t n = strlen(path);
    return n >= 5 && strcmp(path + n - 5, ".spec") == 0;
}

int findSpecFile(const FileInfo* fi)
{
    if (fi->fileFlags && hdrHasEntry(fi->h, VOKTAG_COOKIE)) {
        for (int i = 0; i < fi->fileCount; i++)
            if (fi->fileFlags[i] & kSpecFileFlag)
                return i;
    }
    for (int i = 0; fi->paths && i < fi->fileCount; i++)
        if (endsWithSpec(fi->paths[i]))
            return i;
    return fi->fileCount;
}

// The directory names and indexes of the files in one block the FileInfo
// owns as its dirNames: file spec goes to the second directory, every
// other file to the first.
void redirectFiles(FileInfo* fi, const std::string& sourceDir, const std::string& specDir, int spec)
{
    FiFreeDataFn freeData = fi->freeData ? fi->freeData : hdrFreeData;
    if (fi->dirNames)
        freeData(fi->dirNames, -1);
    const std::string names[2] = {joinPath(sourceDir, ""), joinPath(specDir, "")};
    const size_t count = static_cast<size_t>(fi->fileCount);
    const size_t pointers = 2 * sizeof(char*);
    const size_t indexes = count * sizeof(int32_t);
    auto* block = static_cast<char*>(vokMalloc(pointers + indexes + names[0].size() + names[1].size() + 2));
    auto** dirs = reinterpret_cast<const char**>(block);
    auto* dirIndexes = reinterpret_cast<int32_t*>(block + pointers);
    char* text = block + pointers + indexes;
    for (int d = 0; d < 2; d++) {
        memcpy(text, names[d].c_str(), names[d].size() + 1);
        dirs[d] = text;
        text += names[d].size() + 1;
    }
    for (size_t i = 0; i < count; i++)
        dirIndexes[i] = static_cast<int>(i) == spec ? 1 : 0;
    fi->dirNames = dirs;
    fi->dirIndexes = dirIndexes;
    fi->dirCount = 2;
}

// Every file must land in its directory under a name of its own: a base
// name that is not a plain name, or two files of one name, refuse the
// package before anything is written.
bool namesStayInPlace(FileInfo* fi)
{
    if (char* bad = fsmBadHeaderPath(fi)) {
        logMessage(LOGPRI_ERR, _("source package file %s is not a plain file name\n"), bad);
        free(bad);
        return false;
    }
    std::set<std::string> seen;
    for (int i = 0; i < fi->fileCount; i++) {
        std::string path = std::string(fi->dirNames[fi->dirIndexes[i]]) + fi->baseNames[i];
        if (!seen.insert(path).second) {
            logMessage(LOGPRI_ERR, _("source package contains more than one file named %s\n"), fi->baseNames[i]);
            return false;
        }
    }
    return true;
}

// Prepares the FileInfo for unpacking into the build tree: the caller's
// owner, no digests, every file created.
void prepareForBuildTree(FileInfo* fi)
{
    FiFreeDataFn freeData = fi->freeData ? fi->freeData : hdrFreeData;
    if (fi->fileMd5s)
        freeData(fi->fileMd5s, -1);
    fi->fileMd5s = nullptr;
    free(fi->fileMappingFlags);
    fi->fileMappingFlags = nullptr;
    fi->mappingFlags = 0x0f;

    fi->uid = getuid();
    fi->gid = getgid();
    fi->printPrefixLength = fi->stripLength = 0;
    const size_t count = static_cast<size_t>(fi->fileCount > 0 ? fi->fileCount : 0);
    free(fi->fileUids);
    free(fi->fileGids);
    fi->fileUids = static_cast<uint32_t*>(vokCalloc(count > 0 ? count : 1, sizeof(uint32_t)));
    fi->fileGids = static_cast<uint32_t*>(vokCalloc(count > 0 ? count : 1, sizeof(uint32_t)));
    for (size_t i = 0; i < count; i++) {
        fi->fileUids[i] = fi->uid;
        fi->fileGids[i] = fi->gid;
        fi->actions[i] = FA_CREATE;
    }

    free(const_cast<char**>(fi->paths));
    fi->paths = nullptr;
    int pathCount = 0;
    vokBuildFileList(fi->h, &fi->paths, &pathCount);
}

// Steps of vokInstallSource after the package was read and queued; h is
// the reader's header (its reference stays the caller's). 0 or 2.
int unpackSource(TransactionSet* ts, FileInfo* fi, Header* h, const char* root, char** cookieSlot,
                 std::string* specPath)
{
    if (ts->added.count <= 0)
        return 2;
    fi->type = TR_ADDED;
    fi->package = &ts->added.packages[0];
    fiLoad(h, fi);
    psmDefineNVR(fi, fi->h);
    PackageStateMachine psm{};
    psm.ts = ts;
    psm.fi = fi;
    if (cookieSlot) {
        *cookieSlot = nullptr;
        int32_t type = 0, count = 0;
        const void* cookie = nullptr;
        if (hdrGetEntry(fi->h, VOKTAG_COOKIE, &type, &cookie, &count)) {
            if (type == VOK_STRING_TYPE)
                *cookieSlot = vokStrdup(static_cast<const char*>(cookie));
            hdrFreeData(cookie, type);
        }
    }
    if (fi->damaged) {
        // fiLoad named the package; nothing of a list that does not fit
        // together is unpacked.
        return 2;
    }
    prepareForBuildTree(fi);
    const int spec = findSpecFile(fi);

    const BuildDir sourceDir = buildDir(root, "%{_sourcedir}");
    const BuildDir specDir = buildDir(root, "%{_specdir}");
    if (psmMakeSourceDir(sourceDir.host.c_str(), "sourcedir") != 0 ||
        psmMakeSourceDir(specDir.host.c_str(), "specdir") != 0)
        return 2;
    if (spec == fi->fileCount) {
        logMessage(logCode(kNoSpecMessage, LOGPRI_ERR), _("source package contains no .spec file\n"));
        return 2;
    }
    redirectFiles(fi, sourceDir.inRoot, specDir.inRoot, spec);
    *specPath = joinPath(specDir.host, fi->baseNames[spec]);
    if (!namesStayInPlace(fi))
        return 2;

    psm.goal = PSM_GOAL_INSTALL;
    const int rc = psmRunStage(&psm, PSM_PROCESS);
    psmRunStage(&psm, PSM_FINI);
    return rc == 0 ? 0 : 2;
}

}  // namespace

void psmDefineNVR(FileInfo*, Header* h)
{
    static const struct {
        const char* macro;
        int32_t tag;
    } kRows[] = {
        {"name", VOKTAG_NAME},
        {"version", VOKTAG_VERSION},
        {"release", VOKTAG_RELEASE},
        {"epoch", VOKTAG_EPOCH},
    };
    for (const auto& row : kRows) {
        int32_t type = 0, count = 0;
        const void* data = nullptr;
        // The normal form, whatever the entry's type: hdrFreeData releases
        // exactly what it hands out, which the minimum-memory form of
        // binary data would not allow.
        if (h == nullptr || !hdrGetEntry(h, row.tag, &type, &data, &count) || data == nullptr)
            continue;
        if (type == VOK_STRING_TYPE) {
            macroAdd(nullptr, row.macro, nullptr, static_cast<const char*>(data), -1);
        } else if (type == VOK_INT32_TYPE && count > 0) {
            char text[16];
            snprintf(text, sizeof text, "%d", *static_cast<const int32_t*>(data));
            macroAdd(nullptr, row.macro, nullptr, text, -1);
        }
        hdrFreeData(data, type);
    }
}

int psmMakeSourceDir(const char* path, const char* label)
{
    struct stat st;
    if (Stat(path, &st) != 0) {
        const char* pathPart = nullptr;
        bool made = false;
        switch (urlPath(path, &pathPart)) {
        case URL_PLAIN:
        case URL_FILE:
            made = errno == ENOENT && Mkdir(path, 0755) == 0;
            break;
        case URL_FTP:
        case URL_HTTP:
            made = Mkdir(path, 0755) == 0;
            break;
        case URL_DASH:
        default:
            break;
        }
        if (!made) {
            logMessage(logCode(kSourceDirMessage, LOGPRI_ERR), _("cannot create %%%s %s\n"), label, path);
            return 2;
        }
    }
    if (Access(path, W_OK) != 0) {
        logMessage(logCode(kSourceDirMessage, LOGPRI_ERR), _("cannot write to %%%s %s\n"), label, path);
        return 2;
    }
    return 0;
}

int vokInstallSource(const char* root, FD_t fd, char** specFileSlot, TransactionNotify notifyFn, void* notifyArg,
                     char** cookieSlot)
{
    TransactionSet* ts = voktransNew(nullptr, root);
    ts->notifyFn = notifyFn;
    ts->notifyArg = notifyArg;
    FileInfo* fi = static_cast<FileInfo*>(vokCalloc(1, sizeof(FileInfo)));
    Header* h = nullptr;
    int isSource = 0;
    std::string specPath;
    int rc = vokReadPackageHeader(fd, &h, &isSource, nullptr, nullptr);
    if (rc == 0) {
        if (isSource) {
            voktransAddInstall(ts, h, fd, nullptr, 0, nullptr);
            rc = unpackSource(ts, fi, h, root, cookieSlot, &specPath);
        } else {
            logMessage(logCode(kBinaryMessage, LOGPRI_ERR), _("source package expected, binary found\n"));
            rc = 2;
        }
    }
    if (rc == 0 && specFileSlot)
        *specFileSlot = vokStrdup(specPath.c_str());
    if (h)
        hdrFree(h);
    fiFree(fi);
    free(fi);
    voktransFree(ts);
    return rc;
}
