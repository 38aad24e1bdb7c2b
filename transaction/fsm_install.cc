// Installing a package's files: how an archive entry maps to a disk path
// and attributes, how each kind of file is created beside its final name
// and committed over it, the package's directories, and hard-link sets.
// Nothing is lost when an install fails: a file reaches its final name only
// complete and checked, an old file is kept by a link before it is
// replaced, and a failed run removes only what it made.
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "cpio.h"
#include "depends.h"
#include "fileinfo.h"
#include "fsm.h"
#include "fsm_internal.h"
#include "i18n.h"
#include "rootdir.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokutil.h"

namespace {

// True when the debug bit is set in the mask that logSetMask(0) hands back. Work done just for
// debug output, such as the directory listing in dirIterNew, is skipped when it is not.
bool debugLogged()
{
    return (logSetMask(0) & (1 << LOGPRI_DEBUG)) != 0;
}

// Compares the first 8 characters, so the temporary name, which is /dev/log with a suffix behind
// it, matches as well as the final one. A null path gives false.
bool isDevLog(const char* path)
{
    return path && strncmp(path, "/dev/log", 8) == 0;
}

// Everything that names the current file, kept while other members of a
// set or other files are mapped, and put back afterwards.
class CurrentFile {
public:
    // Takes over path and srcPath rather than copying them: both are heap strings, and the object
    // owns them until it puts them back. What the machine records about the run as a whole, such
    // as made, dirsMade and the link sets, is not saved, so changes to it survive.
    explicit CurrentFile(FileStateMachine* fsm)
        : fsm_(fsm), fileIndex_(fsm->fileIndex), path_(fsm->path), srcPath_(fsm->srcPath),
          oldSuffix_(fsm->oldSuffix), newSuffix_(fsm->newSuffix), dirName_(fsm->dirName),
          baseName_(fsm->baseName), md5Hex_(fsm->md5Hex), fileFlags_(fsm->fileFlags), action_(fsm->action),
          mappingFlags_(fsm->mappingFlags), printPrefixLength_(fsm->printPrefixLength),
          statDone_(fsm->statDone), existsOnDisk_(fsm->existsOnDisk), st_(fsm->st), ost_(fsm->ost)
    {
        // Cleared so that the next mapFile, which frees path before it maps, does not release the
        // string held here.
        fsm->path = nullptr;
        fsm->srcPath = nullptr;
    }
    ~CurrentFile()
    {
        // Whatever names the work in between left behind are released first; the saved ones then
        // take their place. Code that lends a string to path or srcPath must therefore take it out
        // again before the scope ends.
        free(fsm_->path);
        free(fsm_->srcPath);
        fsm_->fileIndex = fileIndex_;
        fsm_->path = path_;
        fsm_->srcPath = srcPath_;
        fsm_->oldSuffix = oldSuffix_;
        fsm_->newSuffix = newSuffix_;
        fsm_->dirName = dirName_;
        fsm_->baseName = baseName_;
        fsm_->md5Hex = md5Hex_;
        fsm_->fileFlags = fileFlags_;
        fsm_->action = action_;
        fsm_->mappingFlags = mappingFlags_;
        fsm_->printPrefixLength = printPrefixLength_;
        fsm_->statDone = statDone_;
        fsm_->existsOnDisk = existsOnDisk_;
        fsm_->st = st_;
        fsm_->ost = ost_;
    }
    // Two copies would each put back, and so later free, the same two strings.
    CurrentFile(const CurrentFile&) = delete;
    CurrentFile& operator=(const CurrentFile&) = delete;

private:
    FileStateMachine* fsm_;
    int fileIndex_;
    char* path_;
    char* srcPath_;
    // These pointers are plain copies and are not freed here, unlike path_ and srcPath_.
    const char* oldSuffix_;
    const char* newSuffix_;
    const char* dirName_;
    const char* baseName_;
    const char* md5Hex_;
    unsigned fileFlags_;
    int action_;
    unsigned mappingFlags_;
    int printPrefixLength_;
    int statDone_;
    int existsOnDisk_;
    struct stat st_;
    struct stat ost_;
};

// Makes file index the current one, with its path and attributes.
int mapFile(FileStateMachine* fsm, int index)
{
    // fsmMapPath leaves path alone when neither a mapping flag nor a suffix asks for a new one, so
    // the old name is dropped first and cannot pass for the new file's. A caller that still needs
    // the old name has to hold it in a CurrentFile.
    free(fsm->path);
    fsm->path = nullptr;
    fsm->fileIndex = index;
    int rc = fsmRunStage(fsm, FSM_MAP);
    if (rc == 0)
        rc = fsmMapAttributes(fsm);
    return rc;
}

// The position of the current file in made. An index of -1 becomes a huge value here, which is why
// fsmCommitFile tests the sign before it uses the result.
size_t slot(const FileStateMachine* fsm)
{
    return static_cast<size_t>(fsm->fileIndex);
}

// A name an earlier run left where a new file is about to be made goes
// first; unlink never follows it, and never removes a directory.
void removeStale(FileStateMachine* fsm)
{
    // The unlink may fail simply because nothing is there, and its result is ignored. errno is put
    // back so that a caller cleaning up after a failed stage still reports that stage's error.
    const int savedErrno = errno;
    fsm->root->unlink(fsm->path);
    errno = savedErrno;
}

// Runs a stage that makes a new name; a stale name of an earlier run in its
// place goes, and the stage is run once more.
int makeName(FileStateMachine* fsm, int stage)
{
    int rc = fsmRunStage(fsm, stage);
    // One retry, and for EEXIST alone: any other error, or a second EEXIST, goes back to the
    // caller.
    if (rc != 0 && errno == EEXIST) {
        removeStale(fsm);
        rc = fsmRunStage(fsm, stage);
    }
    // The mark is set only once the name exists. fsmUndoRun removes the temporary names marked
    // here, and fsmCommitLinkSet waits for the marks before it commits a set.
    if (rc == 0)
        fsm->made[slot(fsm)] = 1;
    return rc;
}

// Reads an entry's data into the work buffer (for a link's target).
int readData(FileStateMachine* fsm, std::string* out)
{
    uint32_t size = static_cast<uint32_t>(fsm->st.st_size);
    // The whole target has to fit the work buffer in one read, with room to spare, and be shorter
    // than PATH_MAX. A longer one is refused before any of it is read.
    if (size >= PATH_MAX || size >= fsm->wrbufSize) {
        errno = ENAMETOOLONG;
        return CPIOERR_SYMLINK;
    }
    // There is nothing to read for an empty entry, so the archive stage is not run and the target
    // is the empty string.
    if (size == 0) {
        out->clear();
        return 0;
    }
    fsm->wrreq = size;
    int rc = fsmRunStage(fsm, FSM_ARCHIVE_READ);
    if (rc == 0)
        out->assign(fsm->wrbuf, size);
    return rc;
}

// Creates one archive entry under its mapped (temporary) name by its type.
int createEntry(FileStateMachine* fsm)
{
    struct stat* st = &fsm->st;
    const mode_t mode = st->st_mode;
    int rc = 0;
    // fsmExpandFile reads the entry's data itself, so this branch returns without the FSM_EAT at
    // the end.
    if (S_ISREG(mode))
        return fsmExpandFile(fsm);
    if (S_ISDIR(mode)) {
        rc = fsmRunStage(fsm, FSM_VERIFY);
        // Here CPIOERR_LSTAT is an answer and not a failure: no usable directory stands at the
        // name, so one has to be made. A result of 0 means the existing one serves and is kept.
        if (rc == CPIOERR_LSTAT) {
            // Until its attributes are given at the end, a new directory is open to its owner
            // alone: 040755 is made as 040700. The mapped mode is put back right after, because
            // the later commit needs it.
            st->st_mode = (mode & ~07777) | 0700;
            rc = fsmRunStage(fsm, FSM_MKDIR);
            st->st_mode = mode;
            if (rc == 0) {
                fsm->madeCurrentDir = 1;
                // Remembered in the order of creation; fsmUndoRun walks the list backwards, so an
                // inner directory goes before the one around it.
                fsm->dirsMade.emplace_back(fsm->path);
            }
        }
    } else if (S_ISLNK(mode)) {
        std::string target;
        rc = readData(fsm, &target);
        if (rc != 0)
            return rc;
        // For FSM_SYMLINK srcPath carries the text of the link, not a file to be read. The data
        // was consumed by readData, so this branch too returns before FSM_EAT.
        fsm->srcPath = vokStrdup(target.c_str());
        rc = makeName(fsm, FSM_SYMLINK);
        free(fsm->srcPath);
        fsm->srcPath = nullptr;
        return rc;
    } else if (S_ISSOCK(mode)) {
        // A socket is made by whoever listens on it: the entry is accepted
        // and left alone.
    } else if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
        // Made without permissions; they are given at commit, after the
        // owner.
        st->st_mode = mode & ~07777;
        rc = makeName(fsm, S_ISFIFO(mode) ? FSM_MKFIFO : FSM_MKNOD);
        st->st_mode = mode;
    } else if (!isDevLog(fsm->path)) {
        // The log daemon's socket may come as anything; it makes its own.
        return CPIOERR_UNKNOWN_TYPE;
    }
    // Other kinds carry no data; an entry that claims some is read past.
    if (rc == 0)
        rc = fsmRunStage(fsm, FSM_EAT);
    return rc;
}

// Members of a set are recognized by the inode and device numbers of their archive entries,
// compared with those of the member that opened the set. fsmMapAttributes changes neither number,
// so the search still works after another member was mapped. Null means no set was opened yet.
HardLinkSet* findSet(FileStateMachine* fsm)
{
    for (HardLinkSet* set = fsm->linkSets; set; set = set->next)
        if (set->st.st_ino == fsm->st.st_ino && set->st.st_dev == fsm->st.st_dev)
            return set;
    return nullptr;
}

// Reports the failure under the file's own name instead of the temporary one in path, which would
// mean nothing to the user. The string is released here once fsmSetFailed has returned.
void failWithOwnName(FileStateMachine* fsm)
{
    char* own = fsmOwnName(fsm);
    fsmSetFailed(fsm, own);
    free(own);
}

// Gives the current file its owner (as root), mode and times; set-id bits
// stay only with the owner and group they were meant for.
int giveAttributes(FileStateMachine* fsm)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    struct stat* st = &fsm->st;
    const mode_t savedMode = st->st_mode;
    const time_t savedMtime = st->st_mtime;
    // The header's time wins over the one the archive entry carries. Mode and time are changed in
    // st only for the stages below and put back at the end, so the mapped values stay intact for
    // later steps.
    if (fi && fi->fileMtimes && fsm->fileIndex >= 0)
        st->st_mtime = static_cast<time_t>(fi->fileMtimes[fsm->fileIndex]);
    const bool asRoot = fsm->asRoot != 0;
    // Without root the file belongs to whoever runs the install, so a set-id bit would lend the
    // wrong identity. A file meant for uid 0 with mode 04755, installed by uid 1000, gets 0755.
    if (!asRoot) {
        if (st->st_uid != geteuid())
            st->st_mode &= ~static_cast<mode_t>(S_ISUID);
        if (st->st_gid != getegid())
            st->st_mode &= ~static_cast<mode_t>(S_ISGID);
    }
    int rc = 0;
    // The owner comes before the mode because a chown may clear the set-id bits, which the chmod
    // then sets. A symbolic link has its own owner changed and no chmod, since that would reach
    // its target.
    if (asRoot)
        rc = fsmRunStage(fsm, S_ISLNK(st->st_mode) ? FSM_LCHOWN : FSM_CHOWN);
    if (rc == 0 && !S_ISLNK(st->st_mode))
        rc = fsmRunStage(fsm, FSM_CHMOD);
    if (rc == 0)
        rc = fsmRunStage(fsm, FSM_UTIME);
    st->st_mode = savedMode;
    st->st_mtime = savedMtime;
    return rc;
}

// Keeps the old file under its backup name: a second link made beside it
// and renamed over the backup name, so the final name never vanishes.
int keepOldFile(FileStateMachine* fsm)
{
    char* savedPath = fsm->path;
    char* savedSrc = fsm->srcPath;
    char* oldName = fsmFsPath(fsm, &fsm->st, nullptr, nullptr);
    char* backup = fsmFsPath(fsm, &fsm->st, nullptr, fsm->oldSuffix);
    // With the backup name a.conf.voksave, the link is first made as a.conf.voksave plus the
    // temporary suffix. link refuses a name that exists while rename replaces it, so an earlier
    // backup stays until the new one is ready to take its place.
    std::string staging = std::string(backup) + (fsm->tempSuffix ? fsm->tempSuffix : "");
    fsm->srcPath = oldName;
    fsm->path = vokStrdup(staging.c_str());
    removeStale(fsm);
    int rc = fsmRunStage(fsm, FSM_LINK);
    // Without a temporary suffix both names are the same: removeStale has already cleared the
    // backup name and the link above was made there directly, so no rename is left to do.
    if (rc == 0 && staging != backup) {
        fsm->srcPath = fsm->path;
        fsm->path = backup;
        rc = fsmRunStage(fsm, FSM_RENAME);
        // path goes back to the staging string, so that removeStale acts on the staging name after
        // a failed rename and the three strings are each freed once below.
        fsm->path = fsm->srcPath;
        fsm->srcPath = oldName;
        if (rc != 0)
            removeStale(fsm);
    }
    if (rc == 0)
        logMessage(LOGPRI_WARNING, _("%s saved as %s\n"), oldName, backup);
    free(fsm->path);
    free(oldName);
    free(backup);
    fsm->path = savedPath;
    fsm->srcPath = savedSrc;
    return rc;
}

}  // namespace

// The per-file table wins where the header has one; otherwise a single action covers the whole
// package. The index is not checked here, so callers keep it below fileCount.
int fsmFileAction(const FileInfo* fi, int i)
{
    return fi->actions ? fi->actions[i] : fi->action;
}

// Directory entries get their attributes last: files made inside a
// directory change its times, and a directory without write permission
// could take no more files.
int fsmCommitLateDirs(FileStateMachine* fsm)
{
    int rc = 0;
    CurrentFile keep(fsm);
    // Walked from the last entry to the first: when a parent was recorded before its subdirectory,
    // the subdirectory is finished while the parent still has its working permissions. The first
    // failure ends the walk.
    for (auto it = fsm->lateDirs.rbegin(); it != fsm->lateDirs.rend() && rc == 0; ++it) {
        free(fsm->path);
        fsm->path = nullptr;
        fsm->fileIndex = it->first;
        // The attributes are those recorded when the entry was met, since st has described other
        // files since then.
        fsm->st = it->second;
        rc = fsmRunStage(fsm, FSM_MAP);
        // A link to a directory that served as the entry (/lib -> usr/lib)
        // is left as it is, and so is the directory behind it: a link has
        // no mode, and that directory is not the package's.
        if (rc == 0)
            rc = fsmRunStage(fsm, FSM_LSTAT);
        if (rc == 0 && !S_ISDIR(fsm->ost.st_mode))
            continue;
        // The FSM_LSTAT above has just looked at the directory, so the commit may treat it as an
        // entry that was examined and found.
        fsm->statDone = 1;
        fsm->existsOnDisk = 1;
        if (rc == 0)
            rc = fsmRunStage(fsm, FSM_COMMIT);
    }
    // Emptied after a failure too, so a later call cannot commit the same directories again.
    fsm->lateDirs.clear();
    return rc;
}

// --- mapping ------------------------------------------------------------

char* fsmFsPath(const FileStateMachine* fsm, const struct stat* st, const char* subdir, const char* suffix)
{
    if (fsm == nullptr)
        return nullptr;
    // Subdirectory and suffix are for files alone: a directory, or a null st, gets its plain name.
    // With directory /etc/, base name a.conf and suffix .voknew the result is /etc/a.conf.voknew;
    // for a directory entry it would be /etc/a.conf. The caller frees the result.
    const bool extras = st && !S_ISDIR(st->st_mode);
    std::string path = fsm->dirName ? fsm->dirName : "";
    if (extras && subdir)
        path += subdir;
    path += fsm->baseName ? fsm->baseName : "";
    if (extras && suffix)
        path += suffix;
    return vokStrdup(path.c_str());
}

// Chooses the current file's action, flags and suffixes from the header, and from these the name
// it is worked on under. It must run before fsmMapAttributes, which goes by the mappingFlags set
// here.
int fsmMapPath(FileStateMachine* fsm)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    // Everything is reset first, so nothing of the previous file remains when the index has no
    // header entry. Such a file keeps its path, has action FA_UNKNOWN and is not an error.
    fsm->oldSuffix = fsm->newSuffix = nullptr;
    fsm->printPrefixLength = 0;
    fsm->action = FA_UNKNOWN;
    fsm->mappingFlags = 0;
    const int i = fsm->fileIndex;
    if (fi == nullptr || i < 0 || i >= fi->fileCount || !fi->baseNames || !fi->dirNames || !fi->dirIndexes)
        return 0;

    fsm->printPrefixLength = fi->printPrefixLength;
    fsm->action = fsmFileAction(fi, i);
    fsm->fileFlags = fi->fileFlags ? fi->fileFlags[i] : fi->flags;
    fsm->mappingFlags = static_cast<unsigned>(fi->fileMappingFlags ? fi->fileMappingFlags[i] : fi->mappingFlags);
    fsm->dirName = fi->dirNames[fi->dirIndexes[i]];
    fsm->baseName = fi->baseNames[i];
    const bool ghost = (fsm->fileFlags & FILEF_GHOST) != 0;

    switch (fsm->action) {
    case FA_CREATE:
    case FA_COPYIN:
        assert(fi->type == TR_ADDED);
        break;
    // The suffix depends on the direction: an added package keeps the old file as .vokorig, a
    // removed one as .voksave. A ghost gets no suffix here or in the cases below, so no backup or
    // alternate name is made for it.
    case FA_BACKUP:
        if (!ghost)
            fsm->oldSuffix = fi->type == TR_ADDED ? ".vokorig" : ".voksave";
        break;
    case FA_SAVE:
        assert(fi->type == TR_ADDED);
        if (!ghost)
            fsm->oldSuffix = ".voksave";
        break;
    case FA_ALTNAME:
        assert(fi->type == TR_ADDED);
        if (!ghost)
            fsm->newSuffix = ".voknew";
        break;
    case FA_ERASE:
        assert(fi->type == TR_REMOVED);
        break;
    case FA_SKIPNSTATE:
        // Mapping also writes to the header here: the file's state records why it was skipped. A
        // header without a state table is left alone.
        if (fi->type == TR_ADDED && fi->fileStates)
            fi->fileStates[i] = 2;
        break;
    case FA_SKIPNETSHARED:
        if (fi->type == TR_ADDED && fi->fileStates)
            fi->fileStates[i] = 3;
        break;
    default:
        break;
    }

    // The temporary suffix wins over newSuffix. A file meant to become a.conf.voknew is first made
    // as a.conf plus the temporary suffix, and fsmCommitFile adds .voknew when it renames it. With
    // no temporary suffix the file is made under its alternate name at once.
    if ((fsm->mappingFlags & FI_MAP_PATH) || fsm->newSuffix) {
        free(fsm->path);
        fsm->path = fsmFsPath(fsm, &fsm->st, fsm->subdir, fsm->tempSuffix ? fsm->tempSuffix : fsm->newSuffix);
    }
    return 0;
}

// Replaces what the archive entry says about the file with what the header says, for those
// attributes the mapping flags name. Each value comes from its per-file table, or from the
// package-wide default where there is no table. An index outside the header changes nothing.
int fsmMapAttributes(FileStateMachine* fsm)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    const int i = fsm->fileIndex;
    if (fi == nullptr || i < 0 || i >= fi->fileCount)
        return 0;
    struct stat* st = &fsm->st;
    mode_t perms = S_ISDIR(st->st_mode) ? fi->dirMode : fi->fileMode;
    if (fi->fileModes)
        perms = fi->fileModes[i];
    const uint32_t uid = fi->fileUids ? fi->fileUids[i] : fi->uid;
    const uint32_t gid = fi->fileGids ? fi->fileGids[i] : fi->gid;
    const dev_t rdev = fi->fileRdevs ? fi->fileRdevs[i] : 0;
    const time_t mtime = fi->fileMtimes ? static_cast<time_t>(fi->fileMtimes[i]) : 0;

    // Permissions and file type are mapped separately. With this flag alone, an entry of 0100600
    // and a header mode of 0100755 give 0100755, the type bits still being the entry's.
    if (fsm->mappingFlags & FI_MAP_MODE)
        st->st_mode = (st->st_mode & S_IFMT) | (perms & ~S_IFMT);
    if (fsm->mappingFlags & FI_MAP_TYPE) {
        st->st_mode = (st->st_mode & ~S_IFMT) | (perms & S_IFMT);
        if (S_ISCHR(st->st_mode) && st->st_nlink == 0)
            st->st_nlink = 1;
        st->st_rdev = rdev;
        st->st_mtime = mtime;
    }
    if (fsm->mappingFlags & FI_MAP_UID)
        st->st_uid = uid;
    if (fsm->mappingFlags & FI_MAP_GID)
        st->st_gid = gid;

    TransactionSet* ts = fsmMapIteratorTs(fsm);
    // A null md5Hex makes fsmExpandFile write the file without comparing a digest; that happens
    // when the transaction turns the check off or the header carries no digests.
    fsm->md5Hex = ts && !(fsmTsFlags(ts) & FSM_TRANS_NO_MD5) && fi->fileMd5s ? fi->fileMd5s[i] : nullptr;
    return 0;
}

// Looks at what stands at the file's final name, while path goes on naming the temporary one. The
// result is in statDone and existsOnDisk, which decide later whether there is an old file to back
// up.
int fsmStatOwnName(FileStateMachine* fsm)
{
    char* saved = fsm->path;
    fsm->path = fsmOwnName(fsm);
    int rc = fsmRunStage(fsm, (fsm->mappingFlags & FI_FOLLOW_LINKS) ? FSM_STAT : FSM_LSTAT);
    free(fsm->path);
    fsm->path = saved;
    fsm->existsOnDisk = 0;
    // A missing file is an ordinary answer: it returns 0 with existsOnDisk at 0, and errno is put
    // back. Other errors are returned, also with existsOnDisk at 0.
    if ((rc == CPIOERR_LSTAT || rc == CPIOERR_STAT) && errno == ENOENT) {
        errno = fsm->savedErrno;
        rc = 0;
    } else if (rc == 0) {
        fsm->existsOnDisk = 1;
    }
    fsm->statDone = 1;
    return rc;
}

// --- one file -----------------------------------------------------------

int fsmVerify(FileStateMachine* fsm)
{
    // Nothing was found at the name, so ost describes no file and must not be compared.
    if (fsm->statDone && !fsm->existsOnDisk)
        return CPIOERR_LSTAT;
    const struct stat& st = fsm->st;
    const struct stat& ost = fsm->ost;
    if (S_ISDIR(st.st_mode)) {
        if (S_ISDIR(ost.st_mode))
            return 0;
        if (S_ISLNK(ost.st_mode)) {
            // A link to a directory inside the root serves as the directory
            // (/lib -> usr/lib).
            struct stat linked;
            if (fsm->root->stat(fsm->path, &linked) == 0 && S_ISDIR(linked.st_mode))
                return 0;
            // The failed look through the link must not leave its own error behind.
            errno = fsm->savedErrno;
        }
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        if ((ost.st_mode & S_IFMT) == (st.st_mode & S_IFMT))
            return 0;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        // For a device node the kind alone is not enough: the device number has to match too, or
        // the node would lead to other hardware.
        if ((ost.st_mode & S_IFMT) == (st.st_mode & S_IFMT) && ost.st_rdev == st.st_rdev)
            return 0;
    } else if (S_ISREG(st.st_mode)) {
        // Written under a new name and renamed over the old one.
        return CPIOERR_LSTAT;
    }
    // Something of the wrong kind occupies the name. After a successful unlink the answer is still
    // CPIOERR_LSTAT, which tells the caller to create the entry; a failed unlink returns its own
    // error.
    if (fsm->stage == FSM_PROCESS) {
        int rc = fsmRunStage(fsm, FSM_UNLINK);
        if (rc != 0)
            return rc;
    }
    return CPIOERR_LSTAT;
}

int fsmProcessInstall(FileStateMachine* fsm)
{
    // A file put off or skipped still has its data in the archive; it is read past so that the
    // next header is found where it should be.
    if (fsm->deferred)
        return fsmRunStage(fsm, FSM_EAT);
    // Directories are left out because their link count reflects their subdirectories, not further
    // names of the same file.
    HardLinkSet* set =
        !S_ISDIR(fsm->st.st_mode) && fsm->st.st_nlink > 1 ? fsm->currentLinkSet : nullptr;
    if (set && set->createdSlot >= 0) {
        // The set's data is on disk already: this member is a link to it.
        int rc = fsmRunStage(fsm, FSM_EAT);
        return rc != 0 ? rc : fsmRunStage(fsm, FSM_MKLINKS);
    }
    int rc = createEntry(fsm);
    if (rc == 0 && set) {
        // Set only after the data was created in full, because from here on the other members are
        // linked to this slot. fsmCreateLinks does nothing while it is negative.
        set->createdSlot = set->dataSlot;
        rc = fsmRunStage(fsm, FSM_MKLINKS);
    }
    return rc;
}

int fsmExpandFile(FileStateMachine* fsm)
{
    const uint32_t size = static_cast<uint32_t>(fsm->st.st_size);
    int rc = fsmRunStage(fsm, FSM_WRITE_OPEN);
    if (rc == 0) {
        // An empty file is not checked, having no data to digest. The digest is attached before
        // the first write so that it covers the whole file.
        const bool check = size > 0 && fsm->md5Hex != nullptr;
        if (check)
            fdAddDigest(fsm->wfd, DIGEST_MD5, 0);
        uint32_t remaining = size;
        while (remaining > 0) {
            // The data passes through the buffer in pieces: 10000 bytes with a 4096-byte buffer go
            // as 4096, 4096 and 1808. The progress notice is sent between pieces only, since the
            // last one comes from fsmCommitFile.
            fsm->wrreq = std::min<uint32_t>(remaining, fsm->wrbufSize);
            rc = fsmRunStage(fsm, FSM_ARCHIVE_READ);
            if (rc != 0)
                break;
            rc = fsmRunStage(fsm, FSM_WRITE_DATA);
            if (rc != 0)
                break;
            remaining -= fsm->wrnb;
            if (remaining > 0)
                fsmRunStage(fsm, FSM_NOTIFY);
        }
        if (rc == 0 && check) {
            void* md5 = nullptr;
            Fflush(fsm->wfd);
            fdFinishDigest(fsm->wfd, DIGEST_MD5, &md5, nullptr, 1);
            // A digest that could not be produced counts as a mismatch, so the file is never
            // accepted unchecked when a check was due.
            if (md5 == nullptr || strcmp(static_cast<const char*>(md5), fsm->md5Hex) != 0)
                rc = CPIOERR_MD5_MISMATCH;
            free(md5);
        }
        // A checked file gets its owner, mode and times while it is open.
        if (rc == 0) {
            rc = giveAttributes(fsm);
            // Tells fsmCommitFile not to give the attributes a second time.
            fsm->attributesGiven = rc == 0;
        }
    }
    // The close runs after a failure as well, but an earlier error is the one returned.
    int closed = fsmRunStage(fsm, FSM_WRITE_CLOSE);
    return rc != 0 ? rc : closed;
}

// Turns a finished temporary file into the final one: back up the old file, give the attributes,
// then rename. The rename comes last so that the final name never shows a file with the wrong
// owner or mode. Each step runs only if those before it succeeded.
int fsmCommitFile(FileStateMachine* fsm)
{
    int rc = 0;
    const struct stat* st = &fsm->st;
    // What was left alone (a socket, /dev/log) has nothing to commit.
    const bool made = fsm->fileIndex >= 0 && slot(fsm) < fsm->made.size() && fsm->made[slot(fsm)];
    if (made || S_ISDIR(st->st_mode) || (!S_ISSOCK(st->st_mode) && !isDevLog(fsm->path))) {
        // A backup needs an old file that was seen on disk, an action that set oldSuffix, and
        // something other than a directory on both sides, since a directory cannot be hard-linked.
        if (!S_ISDIR(st->st_mode) && fsm->statDone && fsm->existsOnDisk && fsm->oldSuffix &&
            !S_ISDIR(fsm->ost.st_mode))
            rc = keepOldFile(fsm);
        if (rc == 0 && !fsm->attributesGiven)
            rc = giveAttributes(fsm);
        // Directories are made under their final name, so there is nothing to rename; the same
        // holds for a file with no subdirectory or suffix.
        if (rc == 0 && !S_ISDIR(st->st_mode) && (fsm->subdir || fsm->tempSuffix || fsm->newSuffix)) {
            fsm->srcPath = fsm->path;
            fsm->path = fsmFsPath(fsm, st, nullptr, fsm->newSuffix);
            // What the rename replaces was looked at when the file began.
            fsm->plainRename = !S_ISLNK(st->st_mode) && fsm->statDone && !fsm->newSuffix &&
                               (!fsm->existsOnDisk || !(S_ISDIR(fsm->ost.st_mode) || S_ISLNK(fsm->ost.st_mode)));
            rc = fsmRunStage(fsm, FSM_RENAME);
            fsm->plainRename = 0;
            if (rc == 0) {
                // The temporary name is gone, so a later undo has nothing to remove for this file.
                if (fsm->fileIndex >= 0 && slot(fsm) < fsm->made.size())
                    fsm->made[slot(fsm)] = 0;
                if (fsm->newSuffix) {
                    char* own = fsmOwnName(fsm);
                    logMessage(LOGPRI_WARNING, _("%s created as %s\n"), own, fsm->path);
                    free(own);
                }
            }
            free(fsm->srcPath);
            fsm->srcPath = nullptr;
        }
    }
    if (rc == 0)
        return fsmRunStage(fsm, FSM_NOTIFY);
    failWithOwnName(fsm);
    return rc;
}

// Removes the temporary files still marked in made and, if asked, the directories this run
// created. Files already renamed had their mark cleared and stay. Errors are ignored and errno is
// kept, so the caller can still report the failure that led here.
void fsmUndoRun(FileStateMachine* fsm, bool removeDirs)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    RootDir* root = fsm->root;
    if (root == nullptr || !root->isOpen())
        return;
    const int savedErrno = errno;
    // The names are rebuilt from the header plus the temporary suffix. Without that suffix they
    // would be the final names, and the unlink would hit installed files.
    if (fi && fsm->tempSuffix && fi->baseNames && fi->dirNames && fi->dirIndexes) {
        for (size_t i = 0; i < fsm->made.size() && static_cast<int>(i) < fi->fileCount; i++) {
            if (!fsm->made[i])
                continue;
            std::string temp = std::string(fi->dirNames[fi->dirIndexes[i]]) + fi->baseNames[i] + fsm->tempSuffix;
            root->unlink(temp.c_str());
            fsm->made[i] = 0;
        }
    }
    if (removeDirs) {
        // Only what stayed empty goes: rmdir never removes content.
        for (auto it = fsm->dirsMade.rbegin(); it != fsm->dirsMade.rend(); ++it)
            root->rmdir(it->c_str());
        fsm->dirsMade.clear();
    }
    errno = savedErrno;
}

int fsmFinishInstall(FileStateMachine* fsm)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    fsmRunStage(fsm, FSM_POS);
    // Whatever follows the trailer is read too, so a compressed stream's
    // own check runs to its end.
    int rc = 0;
    for (;;) {
        ssize_t n = Fread(fsm->wrbuf, 1, fsm->wrbufSize, fsm->cfd);
        if (n < 0 || Ferror(fsm->cfd)) {
            // A stream can report an error without setting errno; EIO then gives the message a
            // cause.
            if (errno == 0)
                errno = EIO;
            rc = CPIOERR_READ;
            break;
        }
        if (n == 0)
            break;
    }
    // Directories are finished only after the stream was read to its end without error, so a
    // damaged tail stops the run before they get their final attributes.
    if (rc == 0)
        rc = fsmCommitLateDirs(fsm);
    if (rc != 0) {
        // With commitNow set, the created directories are kept and just the leftover temporary
        // files go.
        fsmUndoRun(fsm, !fsm->commitNow);
        return rc;
    }
    for (int i = 0; fi && i < fi->fileCount && static_cast<size_t>(i) < fsm->seen.size(); i++) {
        // A file the archive did not bring is worth a warning unless its action skips it or it is
        // a ghost, which has no data to bring. The install still succeeds.
        if (fsm->seen[static_cast<size_t>(i)] || fsmSkipping(fsmFileAction(fi, i)))
            continue;
        uint32_t flags = fi->fileFlags ? fi->fileFlags[i] : fi->flags;
        if (flags & FILEF_GHOST)
            continue;
        logMessage(LOGPRI_WARNING, _("%s-%s-%s: %s%s is not in the archive\n"), fi->name ? fi->name : "?",
                   fi->version ? fi->version : "?", fi->release ? fi->release : "?",
                   fi->dirNames[fi->dirIndexes[i]], fi->baseNames[i]);
    }
    fsmRunStage(fsm, FSM_NOTIFY);
    return 0;
}

// --- directories --------------------------------------------------------

struct DirIterator {
    FileStateMachine* fsm;
    // One mark for each directory of the header, or empty when there is nothing to walk.
    std::vector<char> marked;  // holds a file to install
    int reverse;
    int next;
    // Callers use it as the index into dirVerified, which has the same order as the header's
    // directories; it is -1 until the first one is handed out.
    int current;  // index of the directory handed out last
};

DirIterator* dirIterNew(FileStateMachine* fsm, int reverse)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    auto* iter = new DirIterator{fsm, {}, reverse, 0, -1};
    if (fi == nullptr || fi->dirCount <= 0 || !fi->dirNames) {
        // A package without directories still gets an iterator, one that ends at once, so callers
        // need no special case.
        iter->next = -1;
        return iter;
    }
    const size_t dirCount = static_cast<size_t>(fi->dirCount);
    iter->marked.assign(dirCount, 0);
    for (int i = 0; fi->dirIndexes && i < fi->fileCount; i++)
        if (!fsmSkipping(fsmFileAction(fi, i)))
            iter->marked[static_cast<size_t>(fi->dirIndexes[i])] = 1;
    if (!reverse && debugLogged()) {
        // A directory that is itself a package entry is listed by the
        // package; the others come only from the paths of its files.
        std::vector<char> entry(dirCount, 0);
        std::unordered_map<std::string, size_t> byName;
        for (size_t d = 0; d < dirCount; d++)
            byName.emplace(fi->dirNames[d], d);
        for (int i = 0; fi->fileModes && fi->dirIndexes && i < fi->fileCount; i++) {
            if (!S_ISDIR(fi->fileModes[i]))
                continue;
            // Directory names end in a slash while an entry's base name does not: /usr/ and share
            // are joined, with a slash added, to find /usr/share/.
            auto it = byName.find(std::string(fi->dirNames[fi->dirIndexes[i]]) + fi->baseNames[i] + "/");
            if (it != byName.end())
                entry[it->second] = 1;
        }
        logMessage(LOGPRI_DEBUG, "========= Directories not explictly included in package:\n");
        for (size_t d = 0; d < dirCount; d++)
            if (iter->marked[d] && !entry[d])
                logMessage(LOGPRI_DEBUG, "%9d %s\n", static_cast<int>(d), fi->dirNames[d]);
        logMessage(LOGPRI_DEBUG, "=========\n");
    }
    iter->next = reverse ? fi->dirCount - 1 : 0;
    return iter;
}

// Returns the next marked directory, or null at the end. The string belongs to the header and must
// not be freed. The position moves on before the return; going backwards it ends at -1, which the
// loop test catches.
const char* dirIterNext(DirIterator* iter)
{
    FileInfo* fi = fsmMapIteratorFi(iter->fsm);
    if (fi == nullptr)
        return nullptr;
    while (iter->next >= 0 && iter->next < static_cast<int>(iter->marked.size())) {
        int d = iter->reverse ? iter->next-- : iter->next++;
        if (iter->marked[static_cast<size_t>(d)]) {
            iter->current = d;
            return fi->dirNames[d];
        }
    }
    return nullptr;
}

// Returns null so that a caller can clear its pointer in the same statement.
DirIterator* dirIterFree(DirIterator* iter)
{
    delete iter;
    return nullptr;
}

// Creates the missing parent directories of the files to be installed, from the top down. For each
// directory, dirVerified keeps the length of the part known to exist already, and fsmRemoveDirs
// goes by it later. The machine's path and mode are borrowed for the work and put back at the end.
int fsmMakeDirs(FileStateMachine* fsm)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    if (fi == nullptr || fi->dirCount <= 0)
        return 0;
    fsm->dirVerified.assign(static_cast<size_t>(fi->dirCount), 0);
    char* savedPath = fsm->path;
    fsm->path = nullptr;
    const mode_t savedMode = fsm->st.st_mode;
    int rc = 0;
    DirIterator* iter = dirIterNew(fsm, 0);
    while (const char* dir = dirIterNext(iter)) {
        int& verified = fsm->dirVerified[static_cast<size_t>(iter->current)];
        const size_t len = strlen(dir);
        verified = static_cast<int>(len);
        if (len <= 1)
            continue;
        // The same directory as the one handled last needs no second look at the disk.
        if (fsm->lastDir && static_cast<int>(len) <= fsm->lastDirLength && strcmp(dir, fsm->lastDir) == 0)
            continue;
        for (size_t i = 1; i < len && rc == 0; i++) {
            if (dir[i] != '/')
                continue;
            // A leading part shared with the last directory is known to exist. After
            // /usr/share/doc/, the path /usr/share/man/ needs a look only at its last component.
            // The character behind the part must end a component, so that /usr/lib is not taken as
            // known from /usr/lib64/.
            if (fsm->lastDir && static_cast<int>(i) < fsm->lastDirLength && strncmp(fsm->lastDir, dir, i) == 0 &&
                (fsm->lastDir[i] == '/' || fsm->lastDir[i] == '\0')) {
                verified = static_cast<int>(i);
                continue;
            }
            free(fsm->path);
            // The part up to this slash, without it: for /usr/share/doc/ the loop tries /usr,
            // /usr/share and /usr/share/doc in turn.
            fsm->path = strndup(dir, i);
            rc = fsmRunStage(fsm, FSM_LSTAT);
            if (rc == 0) {
                // A link to a directory serves as one; anything else will
                // fail the files below it.
                if (S_ISDIR(fsm->ost.st_mode))
                    verified = static_cast<int>(i);
                continue;
            }
            // Only a missing component is created. Any other error, such as a denied look, ends
            // the work.
            if (rc == CPIOERR_LSTAT && errno == ENOENT) {
                fsm->st.st_mode = S_IFDIR | (fi->dirMode & 07777);
                rc = fsmRunStage(fsm, FSM_MKDIR);
                if (rc == 0) {
                    fsm->dirsMade.emplace_back(fsm->path);
                    if (debugLogged())
                        logMessage(LOGPRI_DEBUG, _("%s directory created with perms %04o.\n"), fsm->path,
                                   static_cast<unsigned>(fi->dirMode & 07777));
                }
            }
            if (rc != 0)
                fsmSetFailed(fsm, fsm->path);
        }
        if (rc != 0)
            break;
        // Grown with 100 bytes to spare, so a slightly longer name next time needs no new
        // allocation. The copy below takes the closing zero along.
        if (fsm->lastDirAlloc < static_cast<int>(len) + 1) {
            fsm->lastDirAlloc = static_cast<int>(len) + 100;
            fsm->lastDir = static_cast<char*>(vokRealloc(fsm->lastDir, static_cast<size_t>(fsm->lastDirAlloc)));
        }
        memcpy(fsm->lastDir, dir, len + 1);
        fsm->lastDirLength = static_cast<int>(len);
    }
    dirIterFree(iter);
    free(fsm->path);
    fsm->path = savedPath;
    fsm->st.st_mode = savedMode;
    return rc;
}

// Takes back directories below the part that dirVerified says was there before. The walk is in
// reverse order and tries rmdir, so a directory that still holds something stays.
int fsmRemoveDirs(FileStateMachine* fsm)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    if (fi == nullptr || fi->dirCount <= 0)
        return 0;
    char* savedPath = fsm->path;
    fsm->path = nullptr;
    int rc = 0;
    DirIterator* iter = dirIterNew(fsm, 1);
    while (const char* dir = dirIterNext(iter)) {
        const size_t d = static_cast<size_t>(iter->current);
        // The table is filled by fsmMakeDirs; if that did not run, it may be too short and the
        // directory is passed over.
        if (d >= fsm->dirVerified.size())
            continue;
        const int verified = fsm->dirVerified[d];
        const int len = static_cast<int>(strlen(dir));
        if (verified <= 0 || verified >= len)
            continue;
        // From the innermost component outwards. If /usr/share/doc/ was recorded with 4, the
        // length of /usr, then /usr/share/doc and /usr/share are tried and /usr is left alone.
        for (int i = len - 1; i > verified; i--) {
            if (dir[i] != '/')
                continue;
            free(fsm->path);
            fsm->path = strndup(dir, static_cast<size_t>(i));
            rc = fsmRunStage(fsm, FSM_RMDIR);
            // When a directory cannot be removed its parent still holds it, so going further up is
            // pointless.
            if (rc != 0)
                break;
        }
    }
    dirIterFree(iter);
    free(fsm->path);
    fsm->path = savedPath;
    return rc;
}

// --- hard links ---------------------------------------------------------

int linkSetAdd(FileStateMachine* fsm)
{
    // Enters the current file in its hard-link set and says what to do with it: 0 to go on with
    // the current file, 1 when there is nothing to create for it now, or an error code. The
    // current file may have become another member by the time it returns 0.
    if (fsm->goal == FSM_GOAL_BUILD)
        return fsmBuildLinkSetAdd(fsm);
    if (fsm->goal != FSM_GOAL_INSTALL)
        return CPIOERR_INTERNAL;
    FileInfo* fi = fsmMapIteratorFi(fsm);
    HardLinkSet* set = findSet(fsm);
    if (set == nullptr) {
        // More links than the package has files can never all come.
        if (fi == nullptr || static_cast<int>(fsm->st.st_nlink) > fi->fileCount) {
            failWithOwnName(fsm);
            return CPIOERR_MISSING_LINKS;
        }
        set = new HardLinkSet{};
        set->st = fsm->st;
        set->memberCount = static_cast<int>(fsm->st.st_nlink);
        // Slots are positions in fileIndexes, not file numbers of the package; -1 means none
        // chosen yet.
        set->dataSlot = -1;
        set->createdSlot = -1;
        set->next = fsm->linkSets;
        fsm->linkSets = set;
    }
    fsm->currentLinkSet = set;
    const bool skip = fsmSkipping(fsm->action);
    const bool carriesData = fsm->st.st_size > 0;
    if (static_cast<int>(set->fileIndexes.size()) >= set->memberCount ||
        (set->dataSeen && set->createdSlot < 0 && !skip)) {
        // One member more than its link count, or one whose data went by
        // for members that were all skipped.
        failWithOwnName(fsm);
        return CPIOERR_MISSING_LINKS;
    }
    // The data comes with one member alone, so a second entry carrying data contradicts the first.
    if (set->dataSeen && carriesData) {
        failWithOwnName(fsm);
        return CPIOERR_BAD_HEADER;
    }
    // The two lists grow together, so one slot number fits both.
    set->fileIndexes.push_back(fsm->fileIndex);
    set->linkSuffixes.push_back(fsm->newSuffix);
    set->pending++;
    if (carriesData)
        set->dataSeen = 1;
    // The data is on disk already: a wanted member goes on to be linked to it, a skipped one needs
    // nothing more.
    if (set->createdSlot >= 0)
        return skip ? 1 : 0;
    const int filled = static_cast<int>(set->fileIndexes.size());
    // In a set of three with sizes 0, 0 and 500, the first two stop here and the third goes on to
    // create the file. If all three are empty, the last one goes on because the set is then full.
    if (!carriesData && filled < set->memberCount)
        return 1;  // the data comes with a later member
    int data = -1;
    // Searched from the newest member backwards, so the current file is taken if it is wanted;
    // otherwise an earlier one that is not skipped receives the data.
    for (int k = filled - 1; k >= 0; k--) {
        if (!fsmSkipping(fsmFileAction(fi, set->fileIndexes[static_cast<size_t>(k)]))) {
            data = k;
            break;
        }
    }
    // All members so far are skipped, so the data has no place to go and is passed over.
    if (data < 0)
        return 1;
    set->dataSlot = data;
    const int index = set->fileIndexes[static_cast<size_t>(data)];
    // The entry with the data is itself skipped. The chosen member becomes the current file, so
    // the data now being read from the archive is written under that member's name.
    if (index != fsm->fileIndex)
        return mapFile(fsm, index);
    return 0;
}

// Links the members of the current set that have arrived to the one holding the data. It runs
// after the data is created and again for each later member, and skips those already made, so
// repeating it does no harm.
int fsmCreateLinks(FileStateMachine* fsm)
{
    HardLinkSet* set = fsm->currentLinkSet;
    if (set == nullptr || set->createdSlot < 0)
        return 0;
    FileInfo* fi = fsmMapIteratorFi(fsm);
    CurrentFile keep(fsm);
    int rc = mapFile(fsm, set->fileIndexes[static_cast<size_t>(set->createdSlot)]);
    if (rc != 0)
        return rc;
    // The name of the finished member is taken out of the machine, because the mapFile calls below
    // free path.
    char* source = fsm->path;
    fsm->path = nullptr;
    for (size_t k = 0; k < set->fileIndexes.size() && rc == 0; k++) {
        const int index = set->fileIndexes[k];
        // Passed over: the source itself, members already committed (index -1), those already made
        // and those whose action skips them.
        if (static_cast<int>(k) == set->createdSlot || index < 0 || fsm->made[static_cast<size_t>(index)] ||
            fsmSkipping(fsmFileAction(fi, index)))
            continue;
        rc = mapFile(fsm, index);
        if (rc != 0)
            break;
        fsm->srcPath = source;
        rc = makeName(fsm, FSM_LINK);
        // Taken back before anything else can free it: source serves all rounds of the loop and is
        // released once, at the end.
        fsm->srcPath = nullptr;
        if (rc != 0)
            failWithOwnName(fsm);
    }
    free(source);
    return rc;
}

// Commits the current file's set once it is complete; until then it returns 0 and leaves the
// temporary names in place. Without a set it hands back the result the machine already holds.
int fsmCommitLinkSet(FileStateMachine* fsm)
{
    HardLinkSet* set = findSet(fsm);
    if (set == nullptr)
        return fsm->rc;
    FileInfo* fi = fsmMapIteratorFi(fsm);
    // A set is committed whole, once every member has come and been made.
    if (static_cast<int>(set->fileIndexes.size()) < set->memberCount)
        return 0;
    for (int index : set->fileIndexes)
        if (index >= 0 && !fsmSkipping(fsmFileAction(fi, index)) && !fsm->made[static_cast<size_t>(index)])
            return 0;
    CurrentFile keep(fsm);
    int rc = 0;
    for (size_t k = 0; k < set->fileIndexes.size() && rc == 0; k++) {
        const int index = set->fileIndexes[k];
        if (index < 0)
            continue;
        rc = mapFile(fsm, index);
        if (rc == 0 && !fsmSkipping(fsm->action)) {
            // Each member replaces a different old file, so its final name is looked at anew
            // before the commit decides on a backup.
            rc = fsmStatOwnName(fsm);
            if (rc == 0)
                rc = fsmRunStage(fsm, FSM_COMMIT);
        }
        // Marks the member as dealt with, even if its commit failed, so it is not committed twice.
        // After a failure the remaining members keep their marks in made, and fsmUndoRun removes
        // their temporary names.
        set->fileIndexes[k] = -1;
        set->pending--;
    }
    return rc;
}

// Releases one set and returns null. A caller walking the list has to read next before the call.
HardLinkSet* linkSetFree(HardLinkSet* set)
{
    delete set;
    return nullptr;
}
