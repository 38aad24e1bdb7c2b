// The file state machine's frame: the dispatcher and its bookkeeping, the
// goal loop, the per-file stages, the system-call stages inside the root,
// and the archive stream stages.
#include "fsm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cpio.h"
#include "depends.h"
#include "fileinfo.h"
#include "fsm_internal.h"
#include "rootdir.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokutil.h"

// Runs one package's files through install, erase, build or commit as a series of numbered stages.
// fsmStart sets up the state object, refuses damaged headers, then runs FSM_CREATE and the goal;
// fsmFinish must follow it to run FSM_DESTROY after a success and release what the run held.
// Stages call one another through fsmRunStage and pass data through the shared FileStateMachine:
// path, st, ost, the buffers and rc. An install takes its files in archive order and looks each
// one up in the header, while the other goals walk the header's own list. File system work goes
// through fsm->root, and archive work goes through cfd, whose archivePos drives the padding.
int fsmDebug = 0;
int fsmStrictErase = 0;

namespace {

// Size of both rdbuf and wrbuf. Larger contents pass through in pieces of at most this many bytes.
constexpr unsigned kBufferSize = 65536;
// Archive headers and file data each start at a multiple of this many bytes, counted from
// archivePos 0.
constexpr int kAlignment = 4;
// The same label goes to fdLink and fdFree, so that taking and dropping the archive reference can
// be paired.
constexpr const char* kPersistLabel = "persist (fsm)";

// Callers ask this before they format a trace line, which spares the work when debug messages are
// masked out.
bool debugLogged()
{
    return (logSetMask(0) & (1 << LOGPRI_DEBUG)) != 0;
}

void freeBuffers(FileStateMachine* fsm)
{
    // The Alloc pointers own the memory. rdbuf and wrbuf are working pointers that may be aimed
    // elsewhere, so freeing through them would be wrong.
    free(fsm->rdbufAlloc);
    free(fsm->wrbufAlloc);
    fsm->rdbuf = fsm->rdbufAlloc = nullptr;
    fsm->wrbuf = fsm->wrbufAlloc = nullptr;
    fsm->rdbufSize = fsm->wrbufSize = 0;
}

void freeLinkSets(FileStateMachine* fsm)
{
    // The head moves on before the set is freed, because next lies inside the freed memory.
    while (HardLinkSet* set = fsm->linkSets) {
        fsm->linkSets = set->next;
        linkSetFree(set);
    }
    // This points at one of the sets just freed, so it must not outlive them.
    fsm->currentLinkSet = nullptr;
}

void freePaths(FileStateMachine* fsm)
{
    free(fsm->path);
    free(fsm->srcPath);
    fsm->path = fsm->srcPath = nullptr;
}

void freeLastDir(FileStateMachine* fsm)
{
    free(fsm->lastDir);
    fsm->lastDir = nullptr;
    fsm->lastDirLength = fsm->lastDirAlloc = 0;
}

// Leaves the first printPrefixLength bytes out of the traced path: with 9, "/tmp/root/etc/a"
// prints as "/etc/a". A negative length drops nothing, and one longer than the path gives an empty
// string.
const char* tracePath(const FileStateMachine* fsm)
{
    if (fsm->path == nullptr)
        return "";
    size_t n = strlen(fsm->path);
    size_t skip = fsm->printPrefixLength > 0 ? static_cast<size_t>(fsm->printPrefixLength) : 0;
    return skip <= n ? fsm->path + skip : "";
}

// The ordinary actions print as nothing, so that a name at the end of a trace line marks a file
// handled in some special way.
const char* traceAction(int action)
{
    switch (action) {
    case FA_CREATE:
    case FA_COPYIN:
    case FA_COPYOUT:
    case FA_ERASE:
        return "";
    default:
        return fsmActionName(action);
    }
}

// The runtime's text for the result of a system-call stage.
const char* callError(int rc)
{
    // errno is read only after a failure, since a successful call leaves an older value in it.
    // Nothing may change errno between the call and this.
    return rc < 0 ? strerror(errno) : "";
}

// The format attribute lets the compiler check the arguments against the format, which a plain
// variadic function would not get.
void traceCall(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void traceCall(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logMessageV(LOGPRI_DEBUG, fmt, ap);
    va_end(ap);
}

// Wraps a descriptor the root handed out in a plain descriptor object.
FD_t fdOfDescriptor(int fdno)
{
    // Its one reference is the opener's, which Fclose drops.
    FD_t fd = fdNew("open (fsm)", __FILE__, __LINE__);
    fdSetFdno(fd, fdno);
    return fd;
}

bool isInstall(const FileStateMachine* fsm)
{
    return fsm->goal == FSM_GOAL_INSTALL;
}

// Returns a reference so that callers can add to it. cfd must be set; the archive stages test that
// first.
int64_t& archivePos(FileStateMachine* fsm)
{
    return fsm->cfd->archivePos;
}

// Bytes from the current archive position to the next multiple of 4: position 110 gives 2, 109
// gives 3 and 112 gives 0. The outer remainder turns a full 4 into 0. Without an archive the
// position counts as 0, so no padding is due.
unsigned padding(FileStateMachine* fsm)
{
    int64_t pos = fsm->cfd ? fsm->cfd->archivePos : 0;
    return static_cast<unsigned>((kAlignment - pos % kAlignment) % kAlignment);
}

// Declared ahead because fsmRunStage calls these and they call back into fsmRunStage.
int stageInit(FileStateMachine* fsm);
int stageFini(FileStateMachine* fsm);
int stageUndo(FileStateMachine* fsm);
int stageCreate(FileStateMachine* fsm);
int stageDestroy(FileStateMachine* fsm);
int goalInstall(FileStateMachine* fsm);
int systemCall(FileStateMachine* fsm, int stage);
int streamStage(FileStateMachine* fsm, int stage);

}  // namespace

// --- names -------------------------------------------------------------

const char* fsmStageName(int stage)
{
    switch (stage) {
    case FSM_UNKNOWN: return "unknown";
    case FSM_INIT: return "init";
    case FSM_PRE: return "pre";
    case FSM_PROCESS: return "process";
    case FSM_POST: return "post";
    case FSM_UNDO: return "undo";
    case FSM_FINI: return "fini";
    case FSM_GOAL_INSTALL: return "INSTALL";
    case FSM_GOAL_ERASE: return "ERASE";
    case FSM_GOAL_BUILD: return "BUILD";
    case FSM_GOAL_COMMIT: return "COMMIT";
    case FSM_GOAL_UNDO: return "UNDO";
    case FSM_CREATE: return "create";
    case FSM_MAP: return "map";
    case FSM_MKDIRS: return "mkdirs";
    case FSM_RMDIRS: return "rmdirs";
    case FSM_MKLINKS: return "mklinks";
    case FSM_NOTIFY: return "notify";
    case FSM_DESTROY: return "destroy";
    case FSM_VERIFY: return "verify";
    case FSM_COMMIT: return "commit";
    case FSM_UNLINK: return "Unlink";
    case FSM_RENAME: return "Rename";
    case FSM_MKDIR: return "Mkdir";
    case FSM_RMDIR: return "rmdir";
    case FSM_CHOWN: return "chown";
    case FSM_LCHOWN: return "lchown";
    case FSM_CHMOD: return "chmod";
    case FSM_UTIME: return "utime";
    case FSM_SYMLINK: return "symlink";
    case FSM_LINK: return "Link";
    case FSM_MKFIFO: return "mkfifo";
    case FSM_MKNOD: return "mknod";
    case FSM_LSTAT: return "Lstat";
    case FSM_STAT: return "Stat";
    case FSM_READLINK: return "Readlink";
    case FSM_CHROOT: return "chroot";
    case FSM_NEXT: return "next";
    case FSM_EAT: return "eat";
    case FSM_POS: return "pos";
    case FSM_PAD: return "pad";
    case FSM_TRAILER: return "trailer";
    case FSM_HREAD: return "hread";
    case FSM_HWRITE: return "hwrite";
    case FSM_ARCHIVE_READ: return "Fread";
    case FSM_ARCHIVE_WRITE: return "Fwrite";
    case FSM_READ_OPEN: return "Fopen";
    case FSM_READ_DATA: return "Fread";
    case FSM_READ_CLOSE: return "Fclose";
    case FSM_WRITE_OPEN: return "Fopen";
    case FSM_WRITE_DATA: return "Fwrite";
    case FSM_WRITE_CLOSE: return "Fclose";
    default: return "???";
    }
}

const char* fsmActionName(int action)
{
    static const char* const names[] = {"unknown", "create", "copyin", "copyout", "backup", "save",
                                        "skip", "altname", "erase", "skipnstate", "skipnetshared",
                                        "skipmultilib"};
    if (action < 0 || action >= static_cast<int>(sizeof names / sizeof names[0]))
        return "???";
    return names[action];
}

// --- the walk over the files -------------------------------------------

int archiveNameCmp(const char* a, const char* b)
{
    // Drops one leading "./" and then one "/", so "./etc/a", "/etc/a" and "etc/a" compare as
    // equal. This lets an archive name match a header path whichever form either uses.
    auto strip = [](const char* s) {
        if (s[0] == '.' && s[1] == '/')
            s += 2;
        if (s[0] == '/')
            s += 1;
        return s;
    };
    return strcmp(strip(a), strip(b));
}

// Prepares two ways through the files: a counter for walking in header order, forwards or
// backwards, and an index sorted by name for fileIterFind. The iterator keeps plain pointers to ts
// and fi, so both must outlive it.
FileMapIterator* fileIterNew(TransactionSet* ts, FileInfo* fi)
{
    auto* iter = new FileMapIterator{};
    iter->ts = ts;
    iter->fi = fi;
    iter->duplicate = -1;
    // A removal walks from the last file to the first, so where the header lists a directory
    // before its contents, the contents go first. FA_COPYOUT keeps the forward order.
    iter->reverse = fi && fi->type == TR_REMOVED && fi->action != FA_COPYOUT;
    // With no files the reverse start is -1, which fileIterNext takes as the end at once.
    iter->i = iter->reverse && fi ? fi->fileCount - 1 : 0;
    iter->isave = iter->i;
    if (fi && fi->paths && fi->fileCount > 0) {
        // Sorted once, so a header in any file order installs.
        iter->sorted.resize(static_cast<size_t>(fi->fileCount));
        // The index holds file numbers, not paths, so the header's arrays stay in their own order.
        for (int i = 0; i < fi->fileCount; i++)
            iter->sorted[static_cast<size_t>(i)] = i;
        const char** paths = fi->paths;
        std::stable_sort(iter->sorted.begin(), iter->sorted.end(),
                         [paths](int a, int b) { return archiveNameCmp(paths[a], paths[b]) < 0; });
        // After sorting, equal names are neighbours, so one pass finds them. The sort is stable,
        // so the one recorded is the later in the header: for "/b", "/a", "/b" the index is 1, 0,
        // 2 and duplicate becomes 2. fsmStart refuses to install such a package.
        for (size_t k = 1; k < iter->sorted.size(); k++) {
            if (archiveNameCmp(paths[iter->sorted[k - 1]], paths[iter->sorted[k]]) == 0) {
                iter->duplicate = iter->sorted[k];
                break;
            }
        }
    }
    return iter;
}

// Accepts NULL and returns NULL, so a caller can free and clear its pointer in one assignment.
FileMapIterator* fileIterFree(FileMapIterator* iter)
{
    delete iter;
    return nullptr;
}

// Returns the current file number and moves on, or -1 at the end. isave keeps the number just
// returned while i already names the next one; three files in reverse give 2, 1, 0 and then -1.
int fileIterNext(FileMapIterator* iter)
{
    if (iter == nullptr || iter->fi == nullptr)
        return -1;
    int count = iter->fi->fileCount;
    if (iter->reverse) {
        if (iter->i < 0)
            return -1;
        iter->isave = iter->i--;
    } else {
        if (iter->i >= count)
            return -1;
        iter->isave = iter->i++;
    }
    return iter->isave;
}

// Binary search over the sorted index, returning the file number or -1. It must compare with
// archiveNameCmp, the order the index was sorted by. A failed search leaves the walk's position
// untouched.
int fileIterFind(FileMapIterator* iter, const char* name)
{
    if (iter == nullptr || iter->fi == nullptr || iter->fi->fileCount <= 0 || iter->fi->paths == nullptr ||
        name == nullptr || *name == '\0' || iter->sorted.empty())
        return -1;
    const char** paths = iter->fi->paths;
    auto it = std::lower_bound(iter->sorted.begin(), iter->sorted.end(), name,
                               [paths](int index, const char* key) { return archiveNameCmp(paths[index], key) < 0; });
    // lower_bound gives the first name not less than the key, which may be a different one: a
    // search for "b" among "a" and "c" lands on "c". Hence the test for equality.
    if (it == iter->sorted.end() || archiveNameCmp(paths[*it], name) != 0)
        return -1;
    // Moves the walk to the found file, so a following fileIterNext goes on with its neighbour in
    // the walk's direction.
    iter->isave = *it;
    iter->i = iter->reverse ? *it - 1 : *it + 1;
    return *it;
}

TransactionSet* fsmMapIteratorTs(const FileStateMachine* fsm)
{
    return fsm && fsm->iterator ? fsm->iterator->ts : nullptr;
}

FileInfo* fsmMapIteratorFi(const FileStateMachine* fsm)
{
    return fsm && fsm->iterator ? fsm->iterator->fi : nullptr;
}

// --- the transaction set's settings --------------------------------------

uint32_t fsmTsFlags(const TransactionSet* ts)
{
    return ts ? ts->flags : 0;
}

// An unset or empty root means the real one, so callers get a usable directory name in every case.
const char* fsmTsRoot(const TransactionSet* ts)
{
    return ts && ts->root && *ts->root ? ts->root : "/";
}

int32_t fsmTsTid(const TransactionSet* ts)
{
    return ts ? ts->tid : 0;
}

void fsmTsNotify(TransactionSet* ts, FileInfo* fi, int what, uint64_t amount, uint64_t total)
{
    // Without a callback, a transaction set or a file list there is nobody to tell or nothing to
    // tell about, and the call does nothing.
    if (ts == nullptr || ts->notifyFn == nullptr || fi == nullptr)
        return;
    ts->notifyFn(fi->h, what, amount, total, fi->package ? fi->package->key : nullptr, ts->notifyArg);
}

// --- header paths --------------------------------------------------------

namespace {

bool badComponent(std::string_view c)
{
    return c == "." || c == "..";
}

// Accepts only absolute names without a "." or ".." component: "/usr/../etc/" is refused at its
// second component. Empty components pass, so a trailing or doubled slash does no harm.
bool badDirName(const char* dir)
{
    if (dir == nullptr || dir[0] != '/')
        return true;
    std::string_view d(dir);
    size_t start = 0;
    while (start < d.size()) {
        size_t slash = d.find('/', start);
        if (slash == std::string_view::npos)
            slash = d.size();
        if (badComponent(d.substr(start, slash - start)))
            return true;
        // Steps over the slash. For the last component this puts start past the end, which
        // finishes the loop.
        start = slash + 1;
    }
    return false;
}

bool badBaseName(const char* base)
{
    // The NULL test must come first, as the later tests read the string. A slash is refused
    // because the directory part is checked separately and must not be extended here.
    return base == nullptr || *base == '\0' || strchr(base, '/') != nullptr || badComponent(base);
}

}  // namespace

// Returns a copy of the first unacceptable path, which the caller frees, or NULL when all pass.
// Where there are files, the name and index arrays must exist; fsmStart checks that before it
// calls.
char* fsmBadHeaderPath(const FileInfo* fi)
{
    // Directories come first, so that by the time files are checked, the names in this list are
    // known not to be NULL.
    for (int d = 0; d < fi->dirCount; d++)
        if (badDirName(fi->dirNames[d]))
            return vokStrdup(fi->dirNames[d] ? fi->dirNames[d] : "");
    for (int i = 0; i < fi->fileCount; i++) {
        // Each dirIndexes entry must lie within dirNames.
        const char* dir = fi->dirNames[fi->dirIndexes[i]];
        if (badBaseName(fi->baseNames[i])) {
            std::string path = std::string(dir) + (fi->baseNames[i] ? fi->baseNames[i] : "");
            return vokStrdup(path.c_str());
        }
    }
    return nullptr;
}

// The first name recorded stays, so the cleanup that follows an error cannot replace the file that
// caused it. The text is copied, and the copy passes to the caller of fsmStart.
void fsmSetFailed(FileStateMachine* fsm, const char* text)
{
    if (fsm->failedFileOut && *fsm->failedFileOut == nullptr && text)
        *fsm->failedFileOut = vokStrdup(text);
}

// Builds the file's name without a subdirectory or suffix, so that messages show the final name
// and not a temporary one. The caller frees it.
char* fsmOwnName(const FileStateMachine* fsm)
{
    return fsmFsPath(fsm, nullptr, nullptr, nullptr);
}

// --- object and run -----------------------------------------------------

FileStateMachine* fsmNew(void)
{
    auto* fsm = new FileStateMachine{};
    // Zero is a valid file number, so "no file" needs -1.
    fsm->fileIndex = -1;
    return fsm;
}

// Releases everything, including what is left when fsmFinish was not run. It returns NULL so that
// the caller can clear its pointer in the same statement.
FileStateMachine* fsmFree(FileStateMachine* fsm)
{
    if (fsm == nullptr)
        return nullptr;
    freePaths(fsm);
    freeLinkSets(fsm);
    freeLastDir(fsm);
    freeBuffers(fsm);
    fsm->iterator = fileIterFree(fsm->iterator);
    if (fsm->cfd) {
        fdFree(fsm->cfd, kPersistLabel, __FILE__, __LINE__);
        fsm->cfd = nullptr;
    }
    delete fsm->root;
    delete fsm;
    return nullptr;
}

// Begins a run and carries it through its goal. It returns 0 or the first error, which also stays
// in fsm->rc for fsmFinish. archiveSize and failedFile may be NULL; if given, they are reset here
// and must stay valid until fsmFinish, since the machine keeps both pointers.
int fsmStart(FileStateMachine* fsm, int goal, TransactionSet* ts, FileInfo* fi, FD_t archive,
             unsigned* archiveSize, char** failedFile)
{
    fsm->goal = goal;
    if (archive) {
        // The machine takes a reference of its own, so the caller may drop its one while the run
        // goes on. fsmFinish or fsmFree gives it back.
        fsm->cfd = fdLink(archive, kPersistLabel, __FILE__, __LINE__);
        // Padding is reckoned from this count, so it must be 0 exactly where the archive begins.
        fsm->cfd->archivePos = 0;
    }
    fsm->iterator = fileIterFree(fsm->iterator);
    fsm->iterator = fileIterNew(ts, fi);
    if (goal == FSM_GOAL_INSTALL)
        fsmTsNotify(ts, fi, NOTIFY_UNPACK_START, 0, fi ? fi->archiveSize : 0);
    fsm->archiveSizeOut = archiveSize;
    if (archiveSize)
        *archiveSize = 0;
    fsm->failedFileOut = failedFile;
    if (failedFile)
        *failedFile = nullptr;

    // The temporary names of a package committed later stay those of its
    // install run.
    if (goal != FSM_GOAL_COMMIT)
        fsm->tempSuffixBuffer[0] = '\0';
    else if (fsm->tempSuffixBuffer[0] == '\0' && fsmTsTid(ts) > 0)
        snprintf(fsm->tempSuffixBuffer, sizeof fsm->tempSuffixBuffer, ";%08x",
                 static_cast<uint32_t>(fsmTsTid(ts)));
    if (goal == FSM_GOAL_INSTALL) {
        // Every file is written beside its final name first; a run without
        // a transaction id draws its own.
        uint32_t id = static_cast<uint32_t>(fsmTsTid(ts));
        // A drawn id keeps runs without a transaction id from sharing temporary names. If no
        // random bytes can be had, process id and time are mixed instead.
        if (id == 0 && getentropy(&id, sizeof id) != 0)
            id = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr));
        // The id is written as eight hex digits after a semicolon, so id 95 gives ";0000005f".
        snprintf(fsm->tempSuffixBuffer, sizeof fsm->tempSuffixBuffer, ";%08x", id);
    }

    // Must be cleared before the first stage: fsmRunStage starts from this value, and an error
    // left by an earlier run would be taken for a new one.
    fsm->rc = 0;
    if (fi) {
        // Nothing is touched for a package whose paths the machine cannot
        // trust, whether its header came from a file or the database.
        int refused = 0;
        bool mapsPaths = (fi->mappingFlags & FI_MAP_PATH) != 0;
        // Where files carry flags of their own, each of them must ask for path mapping as well as
        // the package; one file without it refuses the run.
        for (int i = 0; fi->fileMappingFlags && i < fi->fileCount; i++)
            mapsPaths = mapsPaths && (fi->fileMappingFlags[i] & FI_MAP_PATH) != 0;
        // The arrays are tested before fsmBadHeaderPath reads them, so the order of these branches
        // matters.
        if (fi->damaged || (fi->fileCount > 0 && (!fi->baseNames || !fi->dirNames || !fi->dirIndexes))) {
            refused = CPIOERR_BAD_HEADER;
        } else if (fi->fileCount > 0 && !mapsPaths) {
            refused = CPIOERR_INTERNAL;
        } else if (char* bad = fsmBadHeaderPath(fi)) {
            fsmSetFailed(fsm, bad);
            free(bad);
            refused = CPIOERR_BAD_HEADER;
        } else if (goal == FSM_GOAL_INSTALL && fsm->iterator->duplicate >= 0) {
            // duplicate is set only when the paths array exists, so it can be read here.
            fsmSetFailed(fsm, fi->paths[fsm->iterator->duplicate]);
            refused = CPIOERR_BAD_HEADER;
        }
        if (refused) {
            // Keeping the refusal in rc makes fsmFinish skip FSM_DESTROY, which has nothing to
            // undo as FSM_CREATE never ran.
            fsm->rc = refused;
            return refused;
        }
    }

    int rc = fsmRunStage(fsm, FSM_CREATE);
    if (rc == 0)
        rc = fsmRunStage(fsm, goal);
    // DESTROY is only run for a run whose error is kept as none.
    fsm->rc = rc;
    // The size is reported only for a run that succeeded; otherwise it stays 0.
    if (archiveSize && rc == 0 && fsm->cfd)
        *archiveSize = static_cast<unsigned>(fsm->cfd->archivePos);
    return rc;
}

// Ends the run that fsmStart began and returns its result. The object can be started again: the
// root is closed but kept, and the temporary suffix is kept too, so that a later commit run finds
// the files under the names the install gave them.
int fsmFinish(FileStateMachine* fsm)
{
    int rc = fsm->rc;
    // A failed goal has done its own undoing, so only a run without an error goes through
    // FSM_DESTROY, which may still find incomplete link sets.
    if (rc == 0)
        rc = fsmRunStage(fsm, FSM_DESTROY);
    fsm->iterator = fileIterFree(fsm->iterator);
    if (fsm->cfd) {
        fdFree(fsm->cfd, kPersistLabel, __FILE__, __LINE__);
        fsm->cfd = nullptr;
    }
    // Cleared because the place belongs to the caller and may be gone after this call.
    fsm->failedFileOut = nullptr;
    freePaths(fsm);
    freeLinkSets(fsm);
    freeLastDir(fsm);
    freeBuffers(fsm);
    if (fsm->root)
        fsm->root->close();
    return rc;
}

// --- the dispatcher -----------------------------------------------------

int fsmRunStage(FileStateMachine* fsm, int stage)
{
    // Taken before any logging, which could change errno.
    const int saveErrno = errno;
    // A stage with nothing to do hands on the standing result instead of turning an earlier error
    // into success.
    int rc = fsm->rc;

    if (!(stage & FSM_DEAD)) {
        if (!(stage & FSM_INTERNAL)) {
            fsm->stage = stage;
            if ((fsmDebug || !(stage & FSM_VERBOSE)) && debugLogged())
                logMessage(LOGPRI_DEBUG, "%-8s  %06o%3d (%4d,%4d)%10d %s %s\n", fsmStageName(stage),
                           static_cast<unsigned>(fsm->st.st_mode), static_cast<int>(fsm->st.st_nlink),
                           static_cast<int>(fsm->st.st_uid), static_cast<int>(fsm->st.st_gid),
                           static_cast<int>(fsm->st.st_size), tracePath(fsm), traceAction(fsm->action));
        } else if (!(stage & FSM_SYSCALL) && fsmDebug && debugLogged()) {
            logMessage(LOGPRI_DEBUG, " %8s %06o%3d (%4d,%4d)%10d %s %s\n", fsmStageName(stage),
                       static_cast<unsigned>(fsm->st.st_mode), static_cast<int>(fsm->st.st_nlink),
                       static_cast<int>(fsm->st.st_uid), static_cast<int>(fsm->st.st_gid),
                       static_cast<int>(fsm->st.st_size), fsm->path ? fsm->path : "", traceAction(fsm->action));
        }
    }
    // Lets a stage put errno back after a failure it tolerates. Each nested stage overwrites this
    // with the value at its own entry.
    fsm->savedErrno = saveErrno;

    switch (stage) {
    case FSM_UNKNOWN:
    case FSM_PRE:
    case FSM_POST:
    case FSM_GOAL_UNDO:
        break;
    case FSM_CREATE:
        rc = stageCreate(fsm);
        break;
    case FSM_INIT:
        rc = stageInit(fsm);
        break;
    case FSM_MAP:
        rc = fsmMapPath(fsm);
        break;
    case FSM_MKDIRS:
        rc = fsmMakeDirs(fsm);
        break;
    case FSM_RMDIRS:
        // Directories are removed only if a directory was recorded and verified before; otherwise
        // the standing result passes through.
        if (fsm->lastDir && !fsm->dirVerified.empty())
            rc = fsmRemoveDirs(fsm);
        break;
    case FSM_MKLINKS:
        rc = fsmCreateLinks(fsm);
        break;
    case FSM_PROCESS:
        rc = isInstall(fsm) ? fsmProcessInstall(fsm)
             : fsm->goal == FSM_GOAL_BUILD ? fsmProcessBuild(fsm)
                                           : CPIOERR_INTERNAL;
        break;
    case FSM_VERIFY:
        rc = isInstall(fsm) ? fsmVerify(fsm) : CPIOERR_INTERNAL;
        break;
    case FSM_COMMIT:
        rc = isInstall(fsm) || fsm->goal == FSM_GOAL_COMMIT ? fsmCommitFile(fsm)
             : fsm->goal == FSM_GOAL_ERASE                 ? fsmCommitErase(fsm)
                                                           : CPIOERR_INTERNAL;
        break;
    case FSM_UNDO:
        rc = stageUndo(fsm);
        break;
    case FSM_FINI:
        rc = stageFini(fsm);
        break;
    case FSM_NOTIFY:
        // Reports the archive position reached against the package's total. Nothing here changes
        // rc.
        if (fsm->goal == FSM_GOAL_INSTALL || fsm->goal == FSM_GOAL_BUILD) {
            FileInfo* fi = fsmMapIteratorFi(fsm);
            if (fsm->cfd && fi)
                fsmTsNotify(fsmMapIteratorTs(fsm), fi, NOTIFY_UNPACK_PROGRESS,
                            static_cast<uint64_t>(fsm->cfd->archivePos), fi->archiveSize);
        }
        break;
    case FSM_DESTROY:
        rc = stageDestroy(fsm);
        break;
    case FSM_GOAL_INSTALL:
        rc = goalInstall(fsm);
        break;
    case FSM_GOAL_ERASE:
    case FSM_GOAL_COMMIT:
        rc = fsmEraseGoal(fsm);
        break;
    case FSM_GOAL_BUILD:
        rc = fsmBuildGoal(fsm);
        break;
    case FSM_CHROOT:
        break;
    default:
        // Relies on the system-call stages being numbered without a gap from FSM_UNLINK to
        // FSM_READLINK. Anything else goes to streamStage, which returns the standing result for a
        // stage it does not know.
        if ((stage & FSM_SYSCALL) && stage >= FSM_UNLINK && stage <= FSM_READLINK)
            rc = systemCall(fsm, stage);
        else
            rc = streamStage(fsm, stage);
        break;
    }

    // The trailer is a normal end, so it is stored as 0, but the caller still gets CPIOERR_TRAILER
    // as the return value and can leave its loop.
    if (!(stage & FSM_INTERNAL))
        fsm->rc = rc == CPIOERR_TRAILER ? 0 : rc;
    return rc;
}

namespace {

// --- per-file frame -----------------------------------------------------

int stageCreate(FileStateMachine* fsm)
{
    TransactionSet* ts = fsmMapIteratorTs(fsm);
    FileInfo* fi = fsmMapIteratorFi(fsm);
    uint32_t flags = fsmTsFlags(ts);
    // Only an install waits for a commit: an erase that waited would remove
    // nothing and succeed.
    fsm->commitNow = fsm->goal != FSM_GOAL_INSTALL || ts == nullptr ||
                     !(flags & (uint32_t{TRANS_COMMIT_PACKAGE} | uint32_t{FSM_TRANS_COMMIT_LATER}));
    freePaths(fsm);
    fsm->dirVerified.clear();
    freeLastDir(fsm);
    freeBuffers(fsm);
    // Only these goals move file contents. The others keep a buffer size of 0, which the readlink
    // stage reports as ENOBUFS.
    if (fsm->goal == FSM_GOAL_INSTALL || fsm->goal == FSM_GOAL_BUILD) {
        fsm->rdbuf = fsm->rdbufAlloc = static_cast<char*>(vokMalloc(kBufferSize));
        fsm->wrbuf = fsm->wrbufAlloc = static_cast<char*>(vokMalloc(kBufferSize));
        fsm->rdbufSize = fsm->wrbufSize = kBufferSize;
    }
    fsm->dirsCreated = 0;
    fsm->fileIndex = -1;
    fsm->asRoot = geteuid() == 0;
    freeLinkSets(fsm);
    if (fsm->goal == FSM_GOAL_INSTALL) {
        size_t count = fi && fi->fileCount > 0 ? static_cast<size_t>(fi->fileCount) : 0;
        // Both arrays have one entry per header file: made marks files created on disk by this
        // run, and seen marks files whose archive entry has arrived.
        fsm->made.assign(count, 0);
        fsm->seen.assign(count, 0);
        fsm->dirsMade.clear();
        fsm->lateDirs.clear();
    }
    // The object survives fsmFinish, so a second run reuses it and only opens it again.
    if (fsm->root == nullptr)
        fsm->root = new RootDir;
    if (fsm->root->open(fsmTsRoot(ts)) != 0) {
        fsmSetFailed(fsm, fsmTsRoot(ts));
        return CPIOERR_OPEN;
    }
    errno = 0;
    int rc = 0;
    if (fsm->goal == FSM_GOAL_INSTALL) {
        rc = fsmRunStage(fsm, FSM_MKDIRS);
        if (rc == 0)
            fsm->dirsCreated = 1;
        else
            fsmUndoRun(fsm, true);
    }
    return rc;
}

// Brings in the next file: finds it, maps its path, looks at what is on disk, sets its attributes
// and decides whether its work waits. Returns CPIOERR_TRAILER when no file is left.
int stageInit(FileStateMachine* fsm)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    free(fsm->path);
    fsm->path = nullptr;
    fsm->deferred = fsm->existsOnDisk = fsm->statDone = 0;
    fsm->madeCurrentDir = 0;
    fsm->attributesGiven = 0;
    fsm->subdir = nullptr;
    fsm->action = FA_UNKNOWN;
    fsm->oldSuffix = fsm->newSuffix = nullptr;
    // NULL, not an empty string, stands for a run without temporary names.
    fsm->tempSuffix = fsm->tempSuffixBuffer[0] ? fsm->tempSuffixBuffer : nullptr;
    fsm->currentLinkSet = nullptr;

    int rc = 0;
    if (isInstall(fsm)) {
        // An install learns its next file from the archive, which sets path and st. The other
        // goals only check that no earlier stage failed.
        rc = fsmRunStage(fsm, FSM_NEXT);
    } else if (fsm->rc != 0) {
        return fsm->rc;
    }
    if (rc != 0)
        return rc;

    // An install looks the archive's name up, so archive and header may be in different orders;
    // the other goals take the next file of the walk.
    fsm->fileIndex = isInstall(fsm) ? fileIterFind(fsm->iterator, fsm->path) : fileIterNext(fsm->iterator);
    if (fsm->fileIndex < 0) {
        if (isInstall(fsm)) {
            // The archive holds a file the header does not list. There is no header entry to name
            // it by, so its archive name is reported.
            fsmSetFailed(fsm, fsm->path);
            return CPIOERR_NOT_IN_HEADER;
        }
        // The end of the walk is reported like the archive's trailer, so both kinds of goal loop
        // can stop on the same value.
        return CPIOERR_TRAILER;
    }
    if (isInstall(fsm))
        fsm->seen[static_cast<size_t>(fsm->fileIndex)] = 1;
    // Gives the mapping stage the header's file type, as nothing has been read from disk yet.
    if (!isInstall(fsm) && fi && fi->fileModes)
        fsm->st.st_mode = fi->fileModes[fsm->fileIndex];

    rc = fsmRunStage(fsm, FSM_MAP);
    if (rc != 0)
        return rc;

    if (isInstall(fsm)) {
        // What matters on disk is the file's own name, not the temporary
        // one it is written under.
        rc = fsmStatOwnName(fsm);
    } else if (fsm->path) {
        rc = fsmRunStage(fsm, (fsm->mappingFlags & FI_FOLLOW_LINKS) ? FSM_STAT : FSM_LSTAT);
        // A missing file is no error here; it only clears existsOnDisk. This holds for lstat
        // alone: when links are followed, a missing target comes back as CPIOERR_STAT and ends the
        // stage.
        if (rc == CPIOERR_LSTAT && errno == ENOENT) {
            errno = fsm->savedErrno;
            rc = 0;
            fsm->existsOnDisk = 0;
        } else if (rc == 0) {
            fsm->existsOnDisk = 1;
        }
        fsm->statDone = 1;
    } else {
        fsm->existsOnDisk = 0;
        fsm->statDone = 1;
    }
    if (rc != 0)
        return rc;
    // These goals work from what is on disk, while an install keeps the st that came from the
    // archive header.
    if (!isInstall(fsm))
        fsm->st = fsm->ost;

    rc = fsmMapAttributes(fsm);
    if (rc != 0)
        return rc;

    // A deferred file is neither committed by stageFini nor removed by stageUndo.
    fsm->deferred = fsmSkipping(fsm->action) ? 1 : 0;
    if ((isInstall(fsm) || fsm->goal == FSM_GOAL_BUILD) && !S_ISDIR(fsm->st.st_mode) && fsm->st.st_nlink > 1) {
        rc = linkSetAdd(fsm);
        // Results 0 and 1 say whether this member of the set has to wait; anything greater is an
        // error. Directories are left out, since their link count does not mean hard links.
        if (rc > 1)
            return rc;
        fsm->deferred = rc;
        rc = 0;
    }
    return rc;
}

// Finishes the current file, then clears its path and both stat buffers so that nothing carries
// over to the next. When the package is committed later, nothing is renamed here and the files
// keep their temporary names.
int stageFini(FileStateMachine* fsm)
{
    // Starts from the result of the preceding stage, which is what a deferred file returns.
    int rc = fsm->rc;
    if (!fsm->deferred && fsm->commitNow) {
        if (isInstall(fsm)) {
            if (S_ISDIR(fsm->st.st_mode)) {
                // Its times and mode are given after the last file made
                // inside it.
                fsm->lateDirs.push_back({fsm->fileIndex, fsm->st});
                rc = 0;
            } else if (fsm->st.st_nlink < 2) {
                rc = fsmRunStage(fsm, FSM_COMMIT);
            } else {
                // Linked files are committed as a set, because the members share one content.
                rc = fsmCommitLinkSet(fsm);
            }
        } else if (fsm->goal == FSM_GOAL_COMMIT || fsm->goal == FSM_GOAL_ERASE) {
            rc = fsmRunStage(fsm, FSM_COMMIT);
        }
    }
    freePaths(fsm);
    memset(&fsm->st, 0, sizeof fsm->st);
    memset(&fsm->ost, 0, sizeof fsm->ost);
    return rc;
}

// Takes back the current file after an error and records its name for the caller. Files finished
// earlier are left to fsmUndoRun.
int stageUndo(FileStateMachine* fsm)
{
    if (!fsm->deferred && isInstall(fsm) && fsm->fileIndex >= 0) {
        if (S_ISDIR(fsm->st.st_mode)) {
            // Only a directory this run made is removed; one that was there before stays.
            if (fsm->madeCurrentDir)
                fsmRunStage(fsm, FSM_RMDIR);
        } else if (fsm->made[static_cast<size_t>(fsm->fileIndex)] && fsm->path) {
            if (fsmRunStage(fsm, FSM_UNLINK) == 0)
                fsm->made[static_cast<size_t>(fsm->fileIndex)] = 0;
        }
        // The removal may have changed errno, which still has to describe the original error.
        errno = fsm->savedErrno;
    }
    if (fsm->fileIndex >= 0 && fsmMapIteratorFi(fsm)) {
        char* own = fsmOwnName(fsm);
        fsmSetFailed(fsm, own);
        free(own);
    } else {
        fsmSetFailed(fsm, fsm->path);
    }
    // Returns the standing error, not 0, because the dispatcher stores this result in fsm->rc.
    return fsm->rc;
}

// Runs after a successful goal and checks the link sets still held. An incomplete set turns the
// run into a failure, and an install is then undone.
int stageDestroy(FileStateMachine* fsm)
{
    int rc = 0;
    free(fsm->path);
    fsm->path = nullptr;
    while (HardLinkSet* set = fsm->linkSets) {
        fsm->linkSets = set->next;
        // The first bad set decides the error; later ones are only freed.
        if (isInstall(fsm) && rc == 0) {
            // A set installs whole or not at all: every member came, and
            // each was committed (or, for a package committed later, made).
            FileInfo* fi = fsmMapIteratorFi(fsm);
            // With a link count of 3 but only two members arrived, the set is incomplete.
            bool bad = static_cast<int>(set->fileIndexes.size()) < set->memberCount;
            int named = -1;
            for (int index : set->fileIndexes) {
                // Negative entries are members that need no further look.
                if (index < 0)
                    continue;
                const bool skip = fsmSkipping(fsmFileAction(fi, index));
                // With immediate commits, a member still listed here was never committed. With a
                // later commit, it is enough that the file was made, or that it is skipped.
                const bool unfinished = fsm->commitNow || (!skip && !fsm->made[static_cast<size_t>(index)]);
                bad = bad || unfinished;
                // Picks the file to name in the error: the first member, replaced by the first one
                // that is not skipped if the earlier choice was. For a skipped file 4 and a
                // created file 7, it names 7.
                if (named < 0 || (!skip && fsmSkipping(fsmFileAction(fi, named))))
                    named = index;
            }
            if (bad) {
                rc = CPIOERR_MISSING_LINKS;
                if (named >= 0) {
                    fsm->fileIndex = named;
                    // The walk has moved on, so the path fields must be mapped again for the
                    // chosen file before its name can be built.
                    fsmRunStage(fsm, FSM_MAP);
                    char* own = fsmOwnName(fsm);
                    fsmSetFailed(fsm, own);
                    free(own);
                }
            }
        }
        // A build leaves here only the sets of a package that must hold
        // every link of them.
        if (fsm->goal == FSM_GOAL_BUILD)
            rc = CPIOERR_MISSING_LINKS;
        linkSetFree(set);
    }
    fsm->currentLinkSet = nullptr;
    free(fsm->path);
    fsm->path = nullptr;
    if (rc != 0 && isInstall(fsm))
        fsmUndoRun(fsm, !fsm->commitNow);
    freeLastDir(fsm);
    freeBuffers(fsm);
    return rc;
}

// One pass per archive entry: init, process, notify, fini. Every error ends the install and undoes
// the files already handled; only the trailer leads to fsmFinishInstall.
int goalInstall(FileStateMachine* fsm)
{
    for (;;) {
        int rc = fsmRunStage(fsm, FSM_INIT);
        if (rc == CPIOERR_TRAILER)
            return fsmFinishInstall(fsm);
        if (rc != 0) {
            // Nothing has been made for this file yet, so UNDO must only record its name. Marking
            // it deferred keeps UNDO from removing anything.
            fsm->deferred = 1;
            fsmRunStage(fsm, FSM_UNDO);
            fsmUndoRun(fsm, !fsm->commitNow);
            return rc;
        }
        rc = fsmRunStage(fsm, FSM_PROCESS);
        if (rc != 0) {
            fsmRunStage(fsm, FSM_UNDO);
            fsmUndoRun(fsm, !fsm->commitNow);
            return rc;
        }
        fsmRunStage(fsm, FSM_NOTIFY);
        rc = fsmRunStage(fsm, FSM_FINI);
        if (rc != 0) {
            // UNDO is not run here, because stageFini has already cleared the path and st that it
            // works from.
            fsmUndoRun(fsm, !fsm->commitNow);
            return rc;
        }
    }
}

// --- system calls inside the root ---------------------------------------

int systemCall(FileStateMachine* fsm, int stage)
{
    RootDir* root = fsm->root;
    const char* path = fsm->path ? fsm->path : "";
    const char* src = fsm->srcPath ? fsm->srcPath : "";
    const char* name = fsmStageName(stage);
    const bool trace = fsmDebug && debugLogged();
    // With no open root there is nothing to resolve names against, so the call is refused as for a
    // bad descriptor.
    if (root == nullptr || !root->isOpen()) {
        errno = EBADF;
        return CPIOERR_OPEN;
    }
    int rc = 0;
    switch (stage) {
    case FSM_UNLINK:
        rc = root->unlink(path);
        if (trace)
            traceCall(" %8s (%s) %s\n", name, path, callError(rc));
        return rc < 0 ? CPIOERR_UNLINK : rc;
    case FSM_RENAME:
        rc = root->rename(src, path, fsm->plainRename != 0);
        if (trace)
            traceCall(" %8s (%s, %s) %s\n", name, src, path, callError(rc));
        return rc < 0 ? CPIOERR_RENAME : rc;
    case FSM_MKDIR:
        // The mask keeps the permission, set-id and sticky bits and drops the file type: 040755
        // becomes 0755.
        rc = root->mkdir(path, fsm->st.st_mode & 07777);
        if (trace)
            traceCall(" %8s (%s, 0%04o) %s\n", name, path, static_cast<unsigned>(fsm->st.st_mode & 07777),
                      callError(rc));
        return rc < 0 ? CPIOERR_MKDIR : rc;
    case FSM_RMDIR:
        rc = root->rmdir(path);
        if (trace)
            traceCall(" %8s (%s) %s\n", name, path, callError(rc));
        return rc < 0 ? CPIOERR_RMDIR : rc;
    case FSM_CHOWN:
    case FSM_LCHOWN:
        // Never follows a link: for a link both stages are its own owner.
        // A file being written is given its attributes through its
        // descriptor.
        rc = fsm->wfd ? fchown(Fileno(fsm->wfd), fsm->st.st_uid, fsm->st.st_gid)
                      : root->chown(path, fsm->st.st_uid, fsm->st.st_gid);
        if (trace)
            traceCall(" %8s (%s, %d, %d) %s\n", name, path, static_cast<int>(fsm->st.st_uid),
                      static_cast<int>(fsm->st.st_gid), callError(rc));
        return rc < 0 ? CPIOERR_CHOWN : rc;
    case FSM_CHMOD:
        rc = fsm->wfd ? fchmod(Fileno(fsm->wfd), fsm->st.st_mode & 07777) : root->chmod(path, fsm->st.st_mode & 07777);
        if (trace)
            traceCall(" %8s (%s, 0%04o) %s\n", name, path, static_cast<unsigned>(fsm->st.st_mode & 07777),
                      callError(rc));
        return rc < 0 ? CPIOERR_CHMOD : rc;
    case FSM_UTIME:
        if (fsm->wfd) {
            // Access and modification time both get the header's time, in whole seconds.
            struct timespec times[2] = {{fsm->st.st_mtime, 0}, {fsm->st.st_mtime, 0}};
            rc = futimens(Fileno(fsm->wfd), times);
        } else {
            rc = root->utime(path, fsm->st.st_mtime);
        }
        if (trace)
            traceCall(" %8s (%s, 0x%x) %s\n", name, path, static_cast<unsigned>(fsm->st.st_mtime), callError(rc));
        return rc < 0 ? CPIOERR_UTIME : rc;
    case FSM_SYMLINK:
        // srcPath holds the link's target text.
        rc = root->symlink(src, path);
        if (trace)
            traceCall(" %8s (%s, %s) %s\n", name, src, path, callError(rc));
        return rc < 0 ? CPIOERR_SYMLINK : rc;
    case FSM_LINK:
        rc = root->link(src, path);
        if (trace)
            traceCall(" %8s (%s, %s) %s\n", name, src, path, callError(rc));
        return rc < 0 ? CPIOERR_LINK : rc;
    case FSM_MKFIFO:
        rc = root->mkfifo(path, fsm->st.st_mode & 07777);
        if (trace)
            traceCall(" %8s (%s, 0%04o) %s\n", name, path, static_cast<unsigned>(fsm->st.st_mode & 07777),
                      callError(rc));
        return rc < 0 ? CPIOERR_MKFIFO : rc;
    case FSM_MKNOD:
        // Takes the whole mode, unlike the calls above, because the type bits say which kind of
        // node to make.
        rc = root->mknod(path, fsm->st.st_mode, fsm->st.st_rdev);
        if (trace)
            traceCall(" %8s (%s, 0%o, 0x%x) %s\n", name, path, static_cast<unsigned>(fsm->st.st_mode & ~07777),
                      static_cast<unsigned>(fsm->st.st_rdev), callError(rc));
        return rc < 0 ? CPIOERR_MKNOD : rc;
    case FSM_LSTAT:
    case FSM_STAT:
        // The result goes to ost, so st keeps the attributes the file is meant to have.
        rc = stage == FSM_LSTAT ? root->lstat(path, &fsm->ost) : root->stat(path, &fsm->ost);
        // A missing file is an everyday answer here and is not traced.
        if (trace && rc < 0 && errno != ENOENT)
            traceCall(" %8s (%s, ost) %s\n", name, path, callError(rc));
        if (rc < 0)
            return stage == FSM_LSTAT ? CPIOERR_LSTAT : CPIOERR_STAT;
        return 0;
    case FSM_READLINK: {
        // One byte is held back for the terminator written below, as readlink does not add one. A
        // 65536-byte buffer thus takes at most 65535 bytes of target.
        ssize_t n = fsm->rdbufSize > 0 ? root->readlink(path, fsm->rdbuf, fsm->rdbufSize - 1) : -1;
        if (n < 0 && fsm->rdbufSize == 0)
            errno = ENOBUFS;
        if (trace)
            traceCall(" %8s (%s, rdbuf, %d) %s\n", name, path, static_cast<int>(fsm->rdbufSize),
                      callError(n < 0 ? -1 : 0));
        if (n < 0)
            return CPIOERR_READLINK;
        fsm->rdnb = static_cast<unsigned>(n);
        fsm->rdbuf[n] = '\0';
        return 0;
    }
    default:
        return CPIOERR_INTERNAL;
    }
}

// --- the archive and file streams ---------------------------------------

int streamStage(FileStateMachine* fsm, int stage)
{
    const bool trace = fsmDebug && debugLogged();
    switch (stage) {
    case FSM_ARCHIVE_READ: {
        if (fsm->cfd == nullptr) {
            errno = EBADF;
            return CPIOERR_READ;
        }
        ssize_t n = Fread(fsm->wrbuf, 1, fsm->wrreq, fsm->cfd);
        // A negative result must not reach the unsigned count, where it would become a huge
        // number.
        fsm->rdnb = n > 0 ? static_cast<unsigned>(n) : 0;
        if (trace)
            traceCall(" %8s (%s, %d, cfd)\trdnb %d\n", fsmStageName(stage),
                      fsm->wrbuf == fsm->wrbufAlloc ? "wrbuf" : "mmap", static_cast<int>(fsm->wrreq),
                      static_cast<int>(fsm->rdnb));
        // Counted even when the read falls short, so the position matches what was really
        // consumed.
        if (fsm->rdnb != 0)
            archivePos(fsm) += fsm->rdnb;
        if (n < 0 || fsm->rdnb != fsm->wrreq || Ferror(fsm->cfd))
            return CPIOERR_READ;
        return 0;
    }
    case FSM_ARCHIVE_WRITE: {
        if (fsm->cfd == nullptr) {
            errno = EBADF;
            return CPIOERR_WRITE;
        }
        ssize_t n = Fwrite(fsm->rdbuf, 1, fsm->rdnb, fsm->cfd);
        fsm->wrnb = n > 0 ? static_cast<unsigned>(n) : 0;
        if (trace)
            traceCall(" %8s (%s, %d, cfd)\twrnb %d\n", fsmStageName(stage),
                      fsm->rdbuf == fsm->rdbufAlloc ? "rdbuf" : "mmap", static_cast<int>(fsm->rdnb),
                      static_cast<int>(fsm->wrnb));
        if (fsm->wrnb != 0)
            archivePos(fsm) += fsm->wrnb;
        if (n < 0 || fsm->wrnb != fsm->rdnb || Ferror(fsm->cfd))
            return CPIOERR_WRITE;
        return 0;
    }
    case FSM_READ_OPEN:
    case FSM_WRITE_OPEN: {
        const bool reading = stage == FSM_READ_OPEN;
        int fdno = -1;
        if (fsm->root && fsm->root->isOpen()) {
            if (reading) {
                fdno = fsm->root->openRead(fsm->path);
            } else {
                // The new file never opens an existing name; a stale one of
                // an earlier run goes, without being followed, and the
                // create is tried once more.
                fdno = fsm->root->create(fsm->path, 0600);
                if (fdno < 0 && errno == EEXIST && fsm->root->unlink(fsm->path) == 0)
                    fdno = fsm->root->create(fsm->path, 0600);
                // Marked as soon as the name exists, so that a later failure, even in the first
                // write, still finds the file to remove.
                if (fdno >= 0 && fsm->fileIndex >= 0 && static_cast<size_t>(fsm->fileIndex) < fsm->made.size())
                    fsm->made[static_cast<size_t>(fsm->fileIndex)] = 1;
            }
        } else {
            errno = EBADF;
        }
        FD_t fd = fdno >= 0 ? fdOfDescriptor(fdno) : nullptr;
        (reading ? fsm->rfd : fsm->wfd) = fd;
        if (fd == nullptr)
            return CPIOERR_OPEN;
        if (trace)
            traceCall(" %8s (%s, \"%s\") %p %p\n", fsmStageName(stage), fsm->path, reading ? "r" : "w",
                      static_cast<void*>(fd), static_cast<void*>(reading ? fsm->rdbuf : fsm->wrbuf));
        return 0;
    }
    case FSM_READ_DATA: {
        ssize_t n = Fread(fsm->rdbuf, 1, fsm->rdreq, fsm->rfd);
        fsm->rdnb = n > 0 ? static_cast<unsigned>(n) : 0;
        if (trace)
            traceCall(" %8s (rdbuf, %d, rfd)\trdnb %d\n", fsmStageName(stage), static_cast<int>(fsm->rdreq),
                      static_cast<int>(fsm->rdnb));
        if (n < 0 || fsm->rdnb != fsm->rdreq || Ferror(fsm->rfd))
            return CPIOERR_READ;
        return 0;
    }
    case FSM_WRITE_DATA: {
        // Writes rdnb bytes, the count the last read left there. No stage that changes rdnb may
        // come between that read and this write.
        ssize_t n = Fwrite(fsm->wrbuf, 1, fsm->rdnb, fsm->wfd);
        fsm->wrnb = n > 0 ? static_cast<unsigned>(n) : 0;
        if (trace)
            traceCall(" %8s (wrbuf, %d, wfd)\twrnb %d\n", fsmStageName(stage), static_cast<int>(fsm->rdnb),
                      static_cast<int>(fsm->wrnb));
        if (n < 0 || fsm->wrnb != fsm->rdnb || Ferror(fsm->wfd))
            return CPIOERR_WRITE;
        return 0;
    }
    case FSM_READ_CLOSE: {
        int rc = 0;
        if (fsm->rfd) {
            if (trace)
                traceCall(" %8s (%p)\n", fsmStageName(stage), static_cast<void*>(fsm->rfd));
            if (Fclose(fsm->rfd) != 0)
                rc = CPIOERR_READ;
            else
                errno = fsm->savedErrno;
        }
        // Cleared even after a failed close, because the descriptor object must not be used or
        // closed again.
        fsm->rfd = nullptr;
        return rc;
    }
    case FSM_WRITE_CLOSE: {
        int rc = 0;
        if (fsm->wfd) {
            if (trace)
                traceCall(" %8s (%p)\n", fsmStageName(stage), static_cast<void*>(fsm->wfd));
            // The data is only safe once the close has succeeded.
            if (Fclose(fsm->wfd) != 0)
                rc = CPIOERR_WRITE;
            else
                errno = fsm->savedErrno;
        }
        // The attribute calls go through wfd while it is set, so clearing it sends later ones to
        // the path.
        fsm->wfd = nullptr;
        return rc;
    }
    // Reads up to the next multiple of 4 and drops the bytes: two at position 110, none at 112.
    // They land in wrbuf and change rdnb.
    case FSM_POS: {
        unsigned n = padding(fsm);
        if (n > 0) {
            fsm->wrreq = n;
            fsmRunStage(fsm, FSM_ARCHIVE_READ);
        }
        return 0;
    }
    case FSM_PAD: {
        unsigned n = padding(fsm);
        if (n == 0)
            return 0;
        // A pad that did not reach the archive breaks every entry after it.
        memset(fsm->rdbuf, 0, n);
        // Overwrites the start of rdbuf and its count, so pending data must be written before a
        // pad.
        fsm->rdnb = n;
        return fsmRunStage(fsm, FSM_ARCHIVE_WRITE);
    }
    case FSM_HREAD: {
        // The data of the entry before may end off the boundary, so the position is aligned before
        // the header is read.
        fsmRunStage(fsm, FSM_POS);
        return cpioReadHeader(fsm, &fsm->st);
    }
    case FSM_HWRITE:
        return cpioWriteHeader(fsm, &fsm->st);
    case FSM_TRAILER:
        return cpioWriteTrailer(fsm);
    case FSM_NEXT: {
        int rc = fsmRunStage(fsm, FSM_HREAD);
        if (rc != 0)
            return rc;
        // The trailer is recognised by its name alone. Its path is freed at once, since no file
        // belongs to it.
        if (strcmp(fsm->path, CPIO_TRAILER) == 0) {
            free(fsm->path);
            fsm->path = nullptr;
            return CPIOERR_TRAILER;
        }
        // Skips the padding between the name and the data, so that the next read starts at the
        // file's first byte.
        return fsmRunStage(fsm, FSM_POS);
    }
    // Reads past the current file's data without keeping it, so the next header is found in the
    // right place. The size is taken as an unsigned 32-bit number; 150000 bytes go in reads of
    // 65536, 65536 and 18928.
    case FSM_EAT: {
        uint64_t remaining = static_cast<uint32_t>(fsm->st.st_size);
        int rc = 0;
        while (remaining > 0) {
            fsm->wrreq = static_cast<unsigned>(std::min<uint64_t>(remaining, fsm->wrbufSize));
            rc = fsmRunStage(fsm, FSM_ARCHIVE_READ);
            if (rc != 0)
                break;
            remaining -= fsm->rdnb;
        }
        return rc;
    }
    default:
        return fsm->rc;
    }
}

}  // namespace
