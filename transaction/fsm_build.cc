// Writing a package's files from disk into a new payload archive: the
// BUILD goal, one newc entry per file, and hard-link sets written together
// with their data on the member written last. The archive holds only what
// was read whole from the file examined; a build that cannot say so fails.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpio.h"
#include "fileinfo.h"
#include "fsm.h"
#include "fsm_internal.h"
#include "i18n.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokutil.h"

namespace {

// newc keeps a size in 32 bits.
constexpr uint64_t kLargestEntry = 0xffffffffULL;

unsigned mappingOf(const FileInfo* fi, int index)
{
    return static_cast<unsigned>(fi->fileMappingFlags ? fi->fileMappingFlags[index] : fi->mappingFlags);
}

// The name of the current file in the archive.
std::string archiveName(const FileStateMachine* fsm)
{
    const FileInfo* fi = fsmMapIteratorFi(fsm);
    if (fsm->mappingFlags & FI_MAP_ABSOLUTE) {
        std::string name = (fsm->mappingFlags & FI_MAP_ADDDOT) ? "." : "";
        return name + (fsm->dirName ? fsm->dirName : "") + (fsm->baseName ? fsm->baseName : "");
    }
    if (fsm->mappingFlags & FI_MAP_PATH) {
        if (fi && fi->paths && fsm->fileIndex >= 0 && fsm->fileIndex < fi->fileCount) {
            const char* path = fi->paths[fsm->fileIndex];
            const size_t strip = fi->stripLength > 0 ? static_cast<size_t>(fi->stripLength) : 0;
            // A strip length beyond the path would leave no name at all.
            return strip < strlen(path) ? path + strip : path;
        }
        return fsm->baseName ? fsm->baseName : "";
    }
    return fsm->path ? fsm->path : "";
}

// Opens the current regular file for reading and checks that it is the
// file INIT examined (ost): the same inode, still regular, still its size.
// 0, or an error code with the file closed.
int openExamined(FileStateMachine* fsm)
{
    int rc = fsmRunStage(fsm, FSM_READ_OPEN);
    if (rc != 0)
        return rc;
    struct stat now;
    if (fstat(Fileno(fsm->rfd), &now) != 0) {
        const int err = errno;
        fsmRunStage(fsm, FSM_READ_CLOSE);
        errno = err;
        return CPIOERR_STAT;
    }
    if (!S_ISREG(now.st_mode) || now.st_dev != fsm->ost.st_dev || now.st_ino != fsm->ost.st_ino ||
        now.st_size != fsm->ost.st_size) {
        logMessage(LOGPRI_ERR, _("%s changed while it was being archived\n"), fsm->path);
        fsmRunStage(fsm, FSM_READ_CLOSE);
        errno = EAGAIN;
        return CPIOERR_READ;
    }
    return 0;
}

// Copies size bytes of the open file into the archive; fewer bytes than
// that is a failure, never an entry filled up with anything.
int copyData(FileStateMachine* fsm, uint64_t size)
{
    uint64_t remaining = size;
    while (remaining > 0) {
        fsm->rdreq = static_cast<unsigned>(std::min<uint64_t>(remaining, fsm->rdbufSize));
        errno = 0;
        int rc = fsmRunStage(fsm, FSM_READ_DATA);
        if (rc != 0) {
            // The file ended early: it shrank while it was read.
            if (errno == 0)
                errno = ENODATA;
            return rc;
        }
        rc = fsmRunStage(fsm, FSM_ARCHIVE_WRITE);
        if (rc != 0)
            return rc;
        remaining -= fsm->wrnb;
    }
    return 0;
}

// One archive entry for the current file (fsmWriteFile), under the inode
// number given.
int writeEntry(FileStateMachine* fsm, int writeData, uint32_t ino)
{
    char* const savedPath = fsm->path;
    char* const savedSrc = fsm->srcPath;
    const struct stat savedSt = fsm->st;
    const int64_t start = fsm->cfd ? fsm->cfd->archivePos : 0;
    const mode_t mode = fsm->st.st_mode;

    uint64_t size = 0;
    std::string target;
    int rc = 0;
    if (writeData && S_ISREG(mode)) {
        size = static_cast<uint64_t>(fsm->ost.st_size);
        if (size > kLargestEntry) {
            errno = EFBIG;
            rc = CPIOERR_WRITE;
        } else {
            // Before the header, so a file that is not the one examined
            // leaves nothing of it in the archive.
            rc = openExamined(fsm);
        }
    } else if (writeData && S_ISLNK(mode)) {
        rc = fsmRunStage(fsm, FSM_READLINK);
        if (rc == 0) {
            target.assign(fsm->rdbuf, fsm->rdnb);
            size = target.size();
        }
    }

    if (rc == 0) {
        const std::string name = archiveName(fsm);
        fsm->st.st_ino = ino;
        fsm->st.st_size = S_ISDIR(mode) ? 0 : static_cast<off_t>(size);
        fsm->path = vokStrdup(name.c_str());
        rc = fsmRunStage(fsm, FSM_HWRITE);
        free(fsm->path);
        fsm->path = savedPath;
        fsm->st = savedSt;
    }
    if (rc == 0 && S_ISREG(mode) && size > 0) {
        rc = copyData(fsm, size);
    } else if (rc == 0 && !target.empty()) {
        memcpy(fsm->rdbuf, target.data(), target.size());
        fsm->rdnb = static_cast<unsigned>(target.size());
        rc = fsmRunStage(fsm, FSM_ARCHIVE_WRITE);
    }
    if (rc == 0)
        rc = fsmRunStage(fsm, FSM_PAD);
    if (rc == 0 && fsm->cfd) {
        const uint64_t bytes = static_cast<uint64_t>(fsm->cfd->archivePos - start);
        fsmTsNotify(fsmMapIteratorTs(fsm), fsmMapIteratorFi(fsm), NOTIFY_UNPACK_PROGRESS, bytes, bytes);
    }
    const int closed = fsmRunStage(fsm, FSM_READ_CLOSE);
    if (rc == 0)
        rc = closed;
    fsm->path = savedPath;
    fsm->srcPath = savedSrc;
    return rc;
}

uint32_t nextIno(FileStateMachine* fsm)
{
    return ++fsm->lastIno;
}

void unlinkSet(FileStateMachine* fsm, HardLinkSet* set)
{
    for (HardLinkSet** p = &fsm->linkSets; *p; p = &(*p)->next) {
        if (*p == set) {
            *p = set->next;
            set->next = nullptr;
            return;
        }
    }
}

int membersPresent(const HardLinkSet* set)
{
    return static_cast<int>(std::count_if(set->fileIndexes.begin(), set->fileIndexes.end(),
                                          [](int index) { return index >= 0; }));
}

}  // namespace

int fsmWriteFile(FileStateMachine* fsm, int writeData)
{
    return writeEntry(fsm, writeData, nextIno(fsm));
}

int writeLinkSet(FileStateMachine* fsm)
{
    HardLinkSet* set = fsm->currentLinkSet;
    if (set == nullptr)
        return 0;
    char* const savedPath = fsm->path;
    const char* const savedSuffix = fsm->newSuffix;
    const int savedIndex = fsm->fileIndex;
    fsm->path = nullptr;
    fsm->newSuffix = nullptr;

    // Members in the order they came; the last one present carries the
    // data, every other one is written with size 0 before it.
    int last = -1;
    for (size_t k = 0; k < set->fileIndexes.size(); k++)
        if (set->fileIndexes[k] >= 0)
            last = static_cast<int>(k);
    const uint32_t ino = nextIno(fsm);
    int rc = 0;
    for (size_t k = 0; k < set->fileIndexes.size(); k++) {
        if (set->fileIndexes[k] < 0)
            continue;
        fsm->fileIndex = set->fileIndexes[k];
        fsm->newSuffix = set->linkSuffixes[k];
        free(fsm->path);
        fsm->path = nullptr;
        int written = fsmRunStage(fsm, FSM_MAP);
        if (written == 0)
            written = writeEntry(fsm, static_cast<int>(k) == last, ino);
        if (written != 0) {
            fsmSetFailed(fsm, fsm->path);
            if (rc == 0)
                rc = written;
        }
        free(fsm->path);
        fsm->path = nullptr;
        set->fileIndexes[k] = -1;
    }
    fsm->path = savedPath;
    fsm->newSuffix = savedSuffix;
    fsm->fileIndex = savedIndex;
    return rc;
}

int fsmBuildLinkSetAdd(FileStateMachine* fsm)
{
    HardLinkSet* set = fsm->linkSets;
    while (set && !(set->st.st_ino == fsm->st.st_ino && set->st.st_dev == fsm->st.st_dev))
        set = set->next;
    if (set == nullptr) {
        set = new HardLinkSet{};
        set->st = fsm->st;
        set->memberCount = static_cast<int>(std::min<nlink_t>(fsm->st.st_nlink, INT32_MAX));
        set->pending = set->memberCount;
        set->dataSlot = -1;
        set->createdSlot = -1;
        set->next = fsm->linkSets;
        fsm->linkSets = set;
    }
    fsm->currentLinkSet = set;
    set->fileIndexes.push_back(fsm->fileIndex);
    set->linkSuffixes.push_back(fsm->newSuffix);
    set->pending--;
    return set->pending > 0 ? 1 : 0;
}

int fsmProcessBuild(FileStateMachine* fsm)
{
    if (fsm->deferred)
        return 0;
    if (S_ISDIR(fsm->st.st_mode) || fsm->st.st_nlink < 2)
        return fsmWriteFile(fsm, 1);
    // The set of this file is complete. Only a package that must hold every
    // link writes it now; the others wait for the end.
    if (!(fsm->mappingFlags & FI_ALL_HARDLINKS))
        return 0;
    HardLinkSet* set = fsm->currentLinkSet;
    int rc = writeLinkSet(fsm);
    if (rc == 0 && set) {
        unlinkSet(fsm, set);
        linkSetFree(set);
        fsm->currentLinkSet = nullptr;
    }
    return rc;
}

int fsmBuildGoal(FileStateMachine* fsm)
{
    FileInfo* fi = fsmMapIteratorFi(fsm);
    fsm->lastIno = 0;
    int rc = 0;
    for (;;) {
        rc = fsmRunStage(fsm, FSM_INIT);
        if (rc == CPIOERR_TRAILER) {
            rc = 0;
            break;
        }
        if (rc != 0) {
            fsm->deferred = 1;
            fsmRunStage(fsm, FSM_UNDO);
            break;
        }
        if (!fsm->deferred && !fsm->existsOnDisk) {
            // Nothing on disk is nothing to archive: no entry of a made-up
            // type is written for it.
            logMessage(LOGPRI_WARNING, _("%s: not found, left out of the archive\n"), fsm->path);
            fsm->deferred = 1;
        }
        rc = fsmRunStage(fsm, FSM_PROCESS);
        if (rc != 0) {
            fsmRunStage(fsm, FSM_UNDO);
            break;
        }
        if (fsmRunStage(fsm, FSM_FINI) != 0)
            break;
    }

    // Sets still here are written with the members the package has, their
    // count as link count. A package that must hold every link still fails
    // at the finish for such a set (it stays on the list for DESTROY).
    // They go in the order their first members came.
    std::vector<HardLinkSet*> left;
    for (HardLinkSet* set = fsm->linkSets; set; set = set->next)
        left.insert(left.begin(), set);
    fsm->linkSets = nullptr;
    HardLinkSet* incomplete = nullptr;
    for (HardLinkSet* set : left) {
        set->next = nullptr;
        int first = -1;
        for (int index : set->fileIndexes) {
            if (index >= 0) {
                first = index;
                break;
            }
        }
        const bool mustBeWhole = fi && first >= 0 && (mappingOf(fi, first) & FI_ALL_HARDLINKS) != 0;
        if (rc == 0 && first >= 0) {
            set->st.st_nlink = static_cast<nlink_t>(membersPresent(set));
            fsm->st = set->st;
            fsm->ost = set->st;
            fsm->currentLinkSet = set;
            if (mustBeWhole) {
                fsm->fileIndex = first;
                fsmRunStage(fsm, FSM_MAP);
                fsmSetFailed(fsm, fsm->path);
                free(fsm->path);
                fsm->path = nullptr;
            }
            rc = writeLinkSet(fsm);
            fsm->currentLinkSet = nullptr;
        }
        if (mustBeWhole) {
            set->next = incomplete;
            incomplete = set;
        } else {
            linkSetFree(set);
        }
    }
    fsm->linkSets = incomplete;
    memset(&fsm->st, 0, sizeof fsm->st);
    memset(&fsm->ost, 0, sizeof fsm->ost);
    if (rc == 0)
        rc = fsmRunStage(fsm, FSM_TRAILER);
    return rc;
}
