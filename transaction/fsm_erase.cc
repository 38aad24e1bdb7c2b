// Erasing a package's files, and committing the files of a package
// installed for a later commit: the ERASE and COMMIT goals and what one
// file undergoes in each. Paths are the header's, resolved inside the root
// like every other path of the machine; nothing is ever followed out of it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpio.h"
#include "fileinfo.h"
#include "fsm.h"
#include "fsm_internal.h"
#include "i18n.h"
#include "voklog.h"

namespace {

// Message numbers of the removals, and the mark of a message that does not
// fail the erase.
constexpr int kUnlinkMessage = 16;
constexpr int kRmdirMessage = 17;
constexpr int kSoftMessage = 0x2000000;

// The log code of a removal's message. A removal that did not happen while
// the erase goes on is a warning, so it is seen; what is expected (a file
// already gone, a directory other packages still fill) stays at debug.
int removalCode(int number, bool expected)
{
    if (fsmStrictErase)
        return logCode(number, LOGPRI_ERR);
    return kSoftMessage | logCode(number, expected ? LOGPRI_DEBUG : LOGPRI_WARNING);
}

// The package's own word on what the file is: a directory is removed with
// rmdir, anything else with unlink, whatever stands at its name now. So a
// link where the package had a directory (/lib -> usr/lib) is never
// removed, and rmdir never removes what a directory holds.
bool isDirectoryEntry(const FileStateMachine* fsm)
{
    const FileInfo* fi = fsmMapIteratorFi(fsm);
    if (fi && fi->fileModes && fsm->fileIndex >= 0 && fsm->fileIndex < fi->fileCount)
        return S_ISDIR(fi->fileModes[fsm->fileIndex]);
    return S_ISDIR(fsm->st.st_mode);
}

// Keeps an erased config file under its backup name. The rename moves it in
// one step, so a failure leaves it where it was.
int saveOldFile(FileStateMachine* fsm)
{
    const FileInfo* fi = fsmMapIteratorFi(fsm);
    char* savedPath = fsm->path;
    char* savedSrc = fsm->srcPath;
    fsm->srcPath = fsmFsPath(fsm, &fsm->st, nullptr, nullptr);
    fsm->path = fsmFsPath(fsm, &fsm->st, nullptr, fsm->oldSuffix);
    int rc = fsmRunStage(fsm, FSM_RENAME);
    if (rc == 0)
        logMessage(LOGPRI_WARNING, _("%s saved as %s\n"), fsm->srcPath, fsm->path);
    else
        logMessage(fsmStrictErase ? LOGPRI_ERR : LOGPRI_WARNING, _("%s save of %s as %s failed: %s\n"),
                   fi ? fiTypeString(fi) : "", fsm->srcPath, fsm->path, strerror(errno));
    free(fsm->srcPath);
    free(fsm->path);
    fsm->path = savedPath;
    fsm->srcPath = savedSrc;
    return rc;
}

int removeFile(FileStateMachine* fsm)
{
    const FileInfo* fi = fsmMapIteratorFi(fsm);
    const char* type = fi ? fiTypeString(fi) : "";
    const bool missingOk = (fsm->fileFlags & FILEF_MISSINGOK) != 0;
    if (isDirectoryEntry(fsm)) {
        int rc = fsmRunStage(fsm, FSM_RMDIR);
        if (rc == 0)
            return 0;
        const int err = errno;
        // rmdir answers EEXIST as well as ENOTEMPTY for a directory that
        // still holds something.
        if (err == ENOENT || err == ENOTEMPTY || err == EEXIST) {
            if (!missingOk)
                logMessage(removalCode(kRmdirMessage, true), _("%s rmdir of %s failed: Directory not empty\n"), type,
                           fsm->path);
        } else {
            logMessage(removalCode(kRmdirMessage, false), _("%s rmdir of %s failed: %s\n"), type, fsm->path,
                       strerror(err));
        }
        errno = err;
        return rc;
    }
    int rc = fsmRunStage(fsm, FSM_UNLINK);
    if (rc == 0)
        return 0;
    const int err = errno;
    if (!(err == ENOENT && missingOk))
        logMessage(removalCode(kUnlinkMessage, err == ENOENT), _("%s unlink of %s failed: %s\n"), type, fsm->path,
                   strerror(err));
    errno = err;
    return rc;
}

// What COMMIT needs beyond INIT: a file's temporary name is what there is
// to commit (none: nothing was made for it, as for a ghost or a skipped
// file), its own name is what a backup keeps; a directory gets its
// attributes after every file inside it was renamed.
int prepareCommit(FileStateMachine* fsm)
{
    if (fsm->deferred)
        return 0;
    if (isDirectoryEntry(fsm)) {
        if (fsm->existsOnDisk && S_ISDIR(fsm->st.st_mode))
            fsm->lateDirs.push_back({fsm->fileIndex, fsm->st});
        fsm->deferred = 1;
        return 0;
    }
    if (!fsm->existsOnDisk) {
        fsm->deferred = 1;
        return 0;
    }
    return fsmStatOwnName(fsm);
}

}  // namespace

int fsmCommitErase(FileStateMachine* fsm)
{
    int rc = 0;
    if (fsm->statDone && fsm->existsOnDisk && fsm->oldSuffix && !S_ISDIR(fsm->st.st_mode))
        rc = saveOldFile(fsm);
    if (fsm->action == FA_ERASE)
        rc = removeFile(fsm);
    if (!fsmStrictErase)
        return 0;
    if (rc != 0) {
        char* own = fsmOwnName(fsm);
        fsmSetFailed(fsm, own);
        free(own);
    }
    return rc;
}

int fsmEraseGoal(FileStateMachine* fsm)
{
    const bool committing = fsm->goal == FSM_GOAL_COMMIT;
    if (committing)
        fsm->lateDirs.clear();
    int rc = 0;
    for (;;) {
        rc = fsmRunStage(fsm, FSM_INIT);
        if (rc == CPIOERR_TRAILER) {
            rc = 0;
            break;
        }
        if (committing) {
            // A file that cannot be looked at cannot be committed.
            if (rc == 0)
                rc = prepareCommit(fsm);
            if (rc != 0) {
                fsm->deferred = 1;
                fsmRunStage(fsm, FSM_UNDO);
                fsmRunStage(fsm, FSM_FINI);
                break;
            }
        }
        // An erase goes on after a file it could not look at: its removal
        // is tried and reported like any other.
        int fini = fsmRunStage(fsm, FSM_FINI);
        if (fini != 0) {
            rc = fini;
            break;
        }
    }
    if (committing && rc == 0)
        rc = fsmCommitLateDirs(fsm);
    // What was not committed goes: the old files stay as they were.
    if (committing && rc != 0)
        fsmUndoRun(fsm, false);
    return rc;
}
