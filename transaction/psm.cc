// The package state machine: one dispatcher for every stage of installing,
// erasing or repackaging a package, the marking of replaced files of other
// packages, and the merge of a multilib companion into its installed twin.
#include "psm.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cpio.h"
#include "dbadd.h"
#include "dbindex.h"
#include "fsm.h"
#include "hdrarrays.h"
#include "hdrutil.h"
#include "i18n.h"
#include "matchiter.h"
#include "psm_internal.h"
#include "ugid.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokutil.h"

namespace {

int runStage(PackageStateMachine* psm, int stage)
{
    return psmRunStage(psm, stage);
}

FiFreeDataFn freeDataOf(const FileInfo* fi)
{
    return fi->freeData ? fi->freeData : hdrFreeData;
}

FiGetEntryFn getEntryOf(const FileInfo* fi)
{
    return fi->getEntry ? fi->getEntry : hdrGetEntryMinMemory;
}

const char* text(const char* s)
{
    return s ? s : "";
}

// A single string of h; NULL when it is missing or not a string. Entries
// of an unexpected type are fetched in the normal form, whose every block
// hdrFreeData releases (the minimum-memory form hands binary data out as a
// pointer into the header).
const char* headerString(Header* h, int32_t tag)
{
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (h == nullptr || !hdrGetEntry(h, tag, &type, &data, &count))
        return nullptr;
    if (type != VOK_STRING_TYPE) {
        hdrFreeData(data, type);
        return nullptr;
    }
    return static_cast<const char*>(data);
}

bool headerInt32(Header* h, int32_t tag, int32_t* value)
{
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (h == nullptr || !hdrGetEntry(h, tag, &type, &data, &count))
        return false;
    bool ok = type == VOK_INT32_TYPE && count >= 1;
    if (ok)
        memcpy(value, data, sizeof *value);
    hdrFreeData(data, type);
    return ok;
}

// Replaces the first entry of tag, or adds one when there is none.
void putEntry(const FileInfo* fi, Header* h, int32_t tag, int32_t type, const void* data, int32_t count)
{
    FiAddEntryFn modify = fi->modifyEntry ? fi->modifyEntry : hdrModifyEntry;
    FiAddEntryFn add = fi->addEntry ? fi->addEntry : hdrAddEntry;
    if (!hdrHasEntry(h, tag) || !modify(h, tag, type, data, count)) {
        hdrRemoveEntry(h, tag);
        add(h, tag, type, data, count);
    }
}

// The compressor the header names for its payload; "gzip" when none.
const char* payloadCompressor(const FileInfo* fi)
{
    const char* compressor = headerString(fi->h, VOKTAG_PAYLOADCOMPRESSOR);
    return compressor ? compressor : "gzip";
}

bool knownCompressor(const char* compressor)
{
    return strcmp(compressor, "gzip") == 0 || strcmp(compressor, "bzip2") == 0;
}

// Whether the FileInfo's fileStates is a block of its own rather than the
// header's own array: INIT of an install and fiLoad of an erasure make
// such blocks; a source install hands the header's array through.
bool ownsFileStates(const FileInfo* fi)
{
    if (fi->fileStates == nullptr)
        return false;
    if (fi->type == TR_REMOVED || fi->h == nullptr)
        return true;
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntryMinMemory(fi->h, VOKTAG_FILESTATES, &type, &data, &count))
        return true;
    return data != fi->fileStates;
}

// The reason a package stream cannot hand its payload to a second
// descriptor: that descriptor reads at the kernel's offset, so a layer
// that reads ahead of it (stdio, a decompressor) or a stream that is no
// local file would leave it in the wrong place. NULL when it can.
const char* streamRefusal(FD_t fd)
{
    if (fd->urlType == URL_FTP || fd->urlType == URL_HTTP)
        return "network";
    for (int i = 0; i <= fd->topLayer; i++) {
        FDIO_t io = fd->layers[i].io;
        if (io == fpio)
            return "stdio";
        if (io == gzdio)
            return "gzip";
        if (io == bzdio)
            return "bzip2";
    }
    return nullptr;
}

// The words of FINI's failure report: the cpio text for the codes that
// can only be the file state machine's, the plain number otherwise (2, a
// script's status or a database code would be misnamed as cpio errors).
std::string resultText(int rc)
{
    const bool cpioCode = (rc & CPIOERR_CHECK_ERRNO) != 0 ||
                          (rc >= CPIOERR_HEADER_TOO_BIG && rc <= CPIOERR_NOT_IN_HEADER && rc != CPIOERR_TRAILER);
    if (cpioCode)
        return cpioErrorText(rc);
    char buf[64];
    snprintf(buf, sizeof buf, _("error %d"), rc);
    return buf;
}

// The owner and group of each file from the header's names (INIT of an
// install): both lists or neither, one name per file.
void fetchOwners(FileInfo* fi)
{
    if (fi->fileUsers || fi->fileGroups)
        return;
    std::vector<HdrArray> table =
        hdrFileListTable({{VOKTAG_FILEUSERNAME, VOK_STRING_ARRAY_TYPE}, {VOKTAG_FILEGROUPNAME, VOK_STRING_ARRAY_TYPE}});
    if (hdrGetArrays(fi->h, "file owners", table, getEntryOf(fi)) != HDR_ARRAYS_OK)
        return;
    HdrArray& users = table[HDR_FILE_PERFILE];
    HdrArray& groups = table[HDR_FILE_PERFILE + 1];
    if (table[HDR_FILE_BASENAMES].count == fi->fileCount) {
        // The record releases its lists through freeData: hand over only
        // blocks of their own.
        auto take = [](HdrArray& a) -> const char** {
            if (a.data == nullptr)
                return nullptr;
            const void* data = a.data;
            if (!a.owned) {
                size_t bytes = static_cast<size_t>(a.count) * sizeof(char*);
                void* copy = vokMalloc(bytes);
                memcpy(copy, data, bytes);
                data = copy;
            }
            a.data = nullptr;
            a.owned = false;
            return static_cast<const char**>(const_cast<void*>(data));
        };
        fi->fileUsers = take(users);
        fi->fileGroups = take(groups);
    }
    hdrFreeArrays(table);
}

int psmInit(PackageStateMachine* psm, int rc)
{
    TransactionSet* ts = psm->ts;
    FileInfo* fi = psm->fi;
    logMessage(LOGPRI_DEBUG, _("%s: %s-%s-%s has %d files, test = %d\n"), text(psm->goalName), text(fi->name),
               text(fi->version), text(fi->release), fi->fileCount, (ts->flags & TRANS_TEST) ? 1 : 0);

    psm->installedCount = vokdbCountByName(ts->db, fi->name);
    if (psm->installedCount < 0)
        return 2;

    if (psm->goal == PSM_GOAL_INSTALL) {
        psm->packageCountArg = psm->installedCount + 1;

        assert(psm->mi == nullptr);
        psm->mi = vokdbIteratorNew(ts->db, VOKTAG_NAME, fi->name, 0);
        if (psm->mi) {
            // Exact texts: as patterns of the default mode "1.0+git" would
            // not even match itself.
            vokdbIteratorAddPattern(psm->mi, VOKTAG_VERSION, MIRE_STRCMP, fi->version);
            vokdbIteratorAddPattern(psm->mi, VOKTAG_RELEASE, MIRE_STRCMP, fi->release);
            if (Header* h = vokdbIteratorNext(psm->mi)) {
                fi->record = vokdbIteratorOffset(psm->mi);
                if (ts->flags & TRANS_MULTILIB) {
                    if (psm->otherHeader)
                        hdrFree(psm->otherHeader);
                    psm->otherHeader = hdrCopy(h);
                }
            }
            psm->mi = vokdbIteratorFree(psm->mi);
        }

        // A damaged list counts no files; installing it as a package
        // without files would record files that were never unpacked.
        if (fi->damaged) {
            logMessage(LOGPRI_ERR, _("%s-%s-%s: its file list is damaged, it cannot be installed\n"),
                       text(fi->name), text(fi->version), text(fi->release));
            return 2;
        }
        if (fi->fileCount <= 0)
            return 0;

        // A block of its own in every case, so that POST can store it in
        // the header and FINI can tell it from the header's array.
        const size_t n = static_cast<size_t>(fi->fileCount);
        char* states = static_cast<char*>(vokCalloc(n, 1));
        if (fi->fileStates)
            memcpy(states, fi->fileStates, n);
        fi->fileStates = states;

        if (ts->flags & TRANS_DB_ONLY)
            return 0;

        const char* prefix = headerString(fi->h, VOKTAG_SINGLEPREFIX);
        fi->stripLength = prefix ? static_cast<int32_t>(strlen(prefix)) + 1 : 1;
        fi->mappingFlags = 0x0f;

        free(const_cast<char**>(fi->paths));
        fi->paths = nullptr;
        int count = 0;
        if (hdrHasEntry(fi->h, VOKTAG_PRIORBASENAMES))
            vokBuildOrigFileList(fi->h, &fi->paths, &count);
        else
            vokBuildFileList(fi->h, &fi->paths, &count);
        if (fi->paths == nullptr || count != fi->fileCount) {
            logMessage(LOGPRI_ERR, _("%s-%s-%s: its file paths cannot be built from its header\n"), text(fi->name),
                       text(fi->version), text(fi->release));
            free(const_cast<char**>(fi->paths));
            fi->paths = nullptr;
            return 2;
        }

        fetchOwners(fi);
        if (fi->fileUids == nullptr)
            fi->fileUids = static_cast<uint32_t*>(vokCalloc(n, sizeof(uint32_t)));
        if (fi->fileGids == nullptr)
            fi->fileGids = static_cast<uint32_t*>(vokCalloc(n, sizeof(uint32_t)));
        return 0;
    }

    if (psm->goal == PSM_GOAL_ERASE || psm->goal == PSM_GOAL_REPACKAGE) {
        psm->packageCountArg = psm->installedCount - 1;
        rc = runStage(psm, PSM_RDB_LOAD);
        if (psm->goal == PSM_GOAL_ERASE || rc != 0)
            return rc;
        return psmRepackageInit(psm);
    }
    return rc;
}

// The triggers of installed packages on this one, then its own on them:
// the first failure.
int runBothTriggers(PackageStateMachine* psm)
{
    int rc = runStage(psm, PSM_TRIGGERS);
    return rc != 0 ? rc : runStage(psm, PSM_IMMEDTRIGGERS);
}

int psmPre(PackageStateMachine* psm, int rc)
{
    TransactionSet* ts = psm->ts;
    FileInfo* fi = psm->fi;
    if (ts->flags & TRANS_TEST)
        return rc;
    rc = runStage(psm, PSM_CHROOTIN);

    if (psm->goal == PSM_GOAL_INSTALL) {
        psm->bodyTag = VOKTAG_PREIN;
        psm->interpreterTag = VOKTAG_PREINPROG;
        if (!(ts->flags & TRANS_NO_PRE)) {
            rc = runStage(psm, PSM_SCRIPT);
            if (rc != 0) {
                logMessage(logCode(110, LOGPRI_ERR), _("%s: %s scriptlet failed (%d), skipping %s-%s-%s\n"),
                           text(psm->goalName), psmScriptTagName(psm->bodyTag), rc, text(fi->name),
                           text(fi->version), text(fi->release));
                return rc;
            }
        }
    } else if (psm->goal == PSM_GOAL_ERASE) {
        psm->bodyTag = VOKTAG_PREUN;
        psm->interpreterTag = VOKTAG_PREUNPROG;
        psm->triggerSense = SENSE_TRIGGER_UN;
        psm->countAdjust = -1;
        if (!(ts->flags & TRANS_NO_TRIGGER_UN)) {
            rc = runBothTriggers(psm);
            if (rc != 0)
                return rc;
        }
        if (!(ts->flags & TRANS_NO_PREUN))
            rc = runStage(psm, PSM_SCRIPT);
    } else if (psm->goal == PSM_GOAL_REPACKAGE) {
        rc = psmRepackagePre(psm);
    }
    return rc;
}

// Owners and groups the system knows, for an install: an unknown name
// falls back to root and loses the matching set-id bit.
void mapOwners(FileInfo* fi)
{
    for (int32_t i = 0; i < fi->fileCount; i++) {
        uid_t uid = fi->uid;
        gid_t gid = fi->gid;
        uint16_t* mode = fi->fileModes ? const_cast<uint16_t*>(&fi->fileModes[i]) : nullptr;
        if (fi->fileUsers && userNameToUid(fi->fileUsers[i], &uid) != 0) {
            logMessage(LOGPRI_WARNING, _("user %s does not exist - using root\n"), fi->fileUsers[i]);
            uid = 0;
            if (mode)
                *mode = static_cast<uint16_t>(*mode & ~04000);
        }
        if (fi->fileGroups && groupNameToGid(fi->fileGroups[i], &gid) != 0) {
            gid = 0;
            if (mode)
                *mode = static_cast<uint16_t>(*mode & ~02000);
        }
        if (fi->fileUids)
            fi->fileUids[i] = uid;
        if (fi->fileGids)
            fi->fileGids[i] = gid;
    }
}

// One run of the file state machine: the first failure of its start and
// its finish (an incomplete hard-link set shows only at the finish).
int runFsm(PackageStateMachine* psm, int goal, FD_t archive)
{
    free(psm->failedPath);
    psm->failedPath = nullptr;
    int rc = fsmStart(psm->fi->fsm, goal, psm->ts, psm->fi, archive, nullptr, &psm->failedPath);
    int finish = fsmFinish(psm->fi->fsm);
    return rc != 0 ? rc : finish;
}

int psmProcessInstall(PackageStateMachine* psm, int rc)
{
    TransactionSet* ts = psm->ts;
    FileInfo* fi = psm->fi;
    if (fi->fileCount <= 0 || (ts->flags & TRANS_DB_ONLY))
        return rc;

    mapOwners(fi);
    runStage(psm, PSM_VOKIOFLAGS);

    if (fi->package == nullptr || fi->package->fd == nullptr)
        return 2;
    FD_t pkgfd = fi->package->fd;
    if (const char* layer = streamRefusal(pkgfd)) {
        logMessage(LOGPRI_ERR, _("cannot unpack %s-%s-%s: its package stream has a %s layer\n"), text(fi->name),
                   text(fi->version), text(fi->release), layer);
        return 2;
    }
    FD_t dup = fdDup(Fileno(pkgfd));
    if (dup == nullptr) {
        logMessage(LOGPRI_ERR, _("cannot unpack %s-%s-%s: %s\n"), text(fi->name), text(fi->version),
                   text(fi->release), strerror(errno));
        return 2;
    }
    psm->cfd = Fdopen(dup, psm->payloadMode);
    if (psm->cfd == nullptr) {
        const int saved = errno;
        Fclose(dup);
        errno = saved;
        logMessage(LOGPRI_ERR, _("cannot unpack %s-%s-%s: its payload does not open as %s\n"), text(fi->name),
                   text(fi->version), text(fi->release), text(psm->payloadMode));
        return 2;
    }

    int r = runFsm(psm, FSM_GOAL_INSTALL, psm->cfd);
    const int saved = errno;
    Fclose(psm->cfd);
    errno = saved;
    psm->cfd = nullptr;

    if (r == 0)
        r = runStage(psm, PSM_COMMIT);
    if (r != 0) {
        const char* compressor = payloadCompressor(fi);
        if (!knownCompressor(compressor))
            logMessage(LOGPRI_ERR, _("%s-%s-%s: payload compressor %s is not known; the payload was read as it is\n"),
                       text(fi->name), text(fi->version), text(fi->release), compressor);
        logMessage(logCode(116, LOGPRI_ERR), _("unpacking of archive failed%s%s: %s\n"),
                   psm->failedPath ? _(" on file ") : "", psm->failedPath ? psm->failedPath : "", cpioErrorText(r));
        return 2;
    }

    psm->notifyKind = NOTIFY_UNPACK_PROGRESS;
    psm->notifyAmount = psm->notifyTotal = fi->archiveSize ? fi->archiveSize : 100;
    runStage(psm, PSM_NOTIFY);
    return 0;
}

int psmProcess(PackageStateMachine* psm, int rc)
{
    TransactionSet* ts = psm->ts;
    FileInfo* fi = psm->fi;
    if (ts->flags & TRANS_TEST)
        return rc;
    if (psm->goal == PSM_GOAL_INSTALL)
        return psmProcessInstall(psm, rc);
    if (psm->goal == PSM_GOAL_ERASE) {
        if (fi->fileCount <= 0 || (ts->flags & (TRANS_DB_ONLY | TRANS_APPLY_ONLY)))
            return rc;
        const uint32_t count = static_cast<uint32_t>(fi->fileCount);
        psm->notifyKind = NOTIFY_ERASE_START;
        psm->notifyAmount = psm->notifyTotal = count;
        runStage(psm, PSM_NOTIFY);
        int r = runFsm(psm, FSM_GOAL_ERASE, nullptr);
        psm->notifyKind = NOTIFY_ERASE_STOP;
        psm->notifyAmount = 0;
        psm->notifyTotal = count;
        runStage(psm, PSM_NOTIFY);
        return r;
    }
    if (psm->goal == PSM_GOAL_REPACKAGE)
        return psmRepackageProcess(psm);
    return rc;
}

int psmPostInstall(PackageStateMachine* psm)
{
    TransactionSet* ts = psm->ts;
    FileInfo* fi = psm->fi;
    Header* h = fi->h;
    int rc = 0;

    if (h && fi->fileStates && fi->fileCount > 0)
        putEntry(fi, h, VOKTAG_FILESTATES, VOK_CHAR_TYPE, fi->fileStates, fi->fileCount);
    if (h) {
        const int32_t now = static_cast<int32_t>(time(nullptr));
        putEntry(fi, h, VOKTAG_INSTALLTIME, VOK_INT32_TYPE, &now, 1);
    }

    if ((ts->flags & TRANS_MULTILIB) && psm->otherHeader && h) {
        int32_t newMask = 0, oldMask = 0;
        if (headerInt32(h, VOKTAG_MULTILIBS, &newMask) &&
            headerInt32(psm->otherHeader, VOKTAG_MULTILIBS, &oldMask)) {
            const int32_t mask = newMask | oldMask;
            putEntry(fi, psm->otherHeader, VOKTAG_MULTILIBS, VOK_INT32_TYPE, &mask, 1);
        }
        rc = psmMergeFiles(fi, psm->otherHeader, h);
        if (rc != 0)
            return rc;
    }

    // The new record goes in before the old one of the same name, version
    // and release goes out: a failed add must not leave the package
    // without any record.
    rc = runStage(psm, PSM_RDB_ADD);
    if (rc != 0)
        return rc;
    if (fi->record != 0 && !(ts->flags & TRANS_APPLY_ONLY)) {
        rc = runStage(psm, PSM_RDB_REMOVE);
        if (rc != 0)
            return rc;
    }

    psm->bodyTag = VOKTAG_POSTIN;
    psm->interpreterTag = VOKTAG_POSTINPROG;
    psm->triggerSense = SENSE_TRIGGER_IN;
    psm->countAdjust = 0;
    if (!(ts->flags & TRANS_NO_POST)) {
        rc = runStage(psm, PSM_SCRIPT);
        if (rc != 0)
            return rc;
    }
    if (!(ts->flags & TRANS_NO_TRIGGER_IN)) {
        rc = runBothTriggers(psm);
        if (rc != 0)
            return rc;
    }
    if (!(ts->flags & TRANS_APPLY_ONLY))
        rc = psmMarkReplaced(psm);
    return rc;
}

int psmPostErase(PackageStateMachine* psm)
{
    TransactionSet* ts = psm->ts;
    psm->bodyTag = VOKTAG_POSTUN;
    psm->interpreterTag = VOKTAG_POSTUNPROG;
    psm->triggerSense = SENSE_TRIGGER_POSTUN;
    psm->countAdjust = -1;
    if (!(ts->flags & TRANS_NO_POSTUN))
        runStage(psm, PSM_SCRIPT);
    int triggers = 0;
    if (!(ts->flags & TRANS_NO_TRIGGER_POSTUN))
        triggers = runStage(psm, PSM_TRIGGERS);
    // The files are gone whatever the triggers said: a record kept for them
    // would claim a package that is not there.
    int rc = 0;
    if (!(ts->flags & TRANS_APPLY_ONLY))
        rc = runStage(psm, PSM_RDB_REMOVE);
    return rc != 0 ? rc : triggers;
}

int psmPost(PackageStateMachine* psm, int rc)
{
    if (psm->ts->flags & TRANS_TEST)
        return rc;
    if (psm->goal == PSM_GOAL_INSTALL) {
        rc = psmPostInstall(psm);
        if (rc != 0)
            return rc;
    } else if (psm->goal == PSM_GOAL_ERASE) {
        rc = psmPostErase(psm);
    } else if (psm->goal == PSM_GOAL_REPACKAGE) {
        rc = 0;
    }
    runStage(psm, PSM_CHROOTOUT);
    return rc;
}

int psmFini(PackageStateMachine* psm, int rc)
{
    FileInfo* fi = psm->fi;
    runStage(psm, PSM_CHROOTOUT);

    if (psm->repackageFd) {
        const int saved = errno;
        Fclose(psm->repackageFd);
        errno = saved;
        psm->repackageFd = nullptr;
    }

    if (rc != 0) {
        if (psm->failedPath)
            logMessage(logCode(116, LOGPRI_ERR), _("%s failed on file %s: %s\n"), text(psm->goalName),
                       psm->failedPath, resultText(rc).c_str());
        else
            logMessage(logCode(116, LOGPRI_ERR), _("%s failed: %s\n"), text(psm->goalName), resultText(rc).c_str());
    } else if (psm->goal == PSM_GOAL_REPACKAGE && !(psm->ts && (psm->ts->flags & TRANS_TEST))) {
        // A test run writes no file to tell of.
        logMessage(LOGPRI_INFO, _("Wrote: %s\n"), psm->repackageUrl ? psm->repackageUrl : "???");
    }

    // Whose the file states are must be asked while the header is held.
    const bool ownStates = ownsFileStates(fi);
    if ((psm->goal == PSM_GOAL_ERASE || psm->goal == PSM_GOAL_REPACKAGE) && fi->h) {
        hdrFree(fi->h);
        fi->h = nullptr;
    }

    if (psm->otherHeader)
        hdrFree(psm->otherHeader);
    psm->otherHeader = nullptr;
    free(psm->repackageUrl);
    psm->repackageUrl = nullptr;
    psm->repackagePath = nullptr;
    free(psm->payloadMode);
    psm->payloadMode = nullptr;
    free(psm->failedPath);
    psm->failedPath = nullptr;

    free(fi->fileGids);
    free(fi->fileUids);
    fi->fileGids = nullptr;
    fi->fileUids = nullptr;
    FiFreeDataFn freeData = freeDataOf(fi);
    if (fi->fileGroups)
        freeData(fi->fileGroups, -1);
    if (fi->fileUsers)
        freeData(fi->fileUsers, -1);
    fi->fileGroups = nullptr;
    fi->fileUsers = nullptr;
    free(const_cast<char**>(fi->paths));
    fi->paths = nullptr;
    if (ownStates) {
        free(fi->fileStates);
        fi->fileStates = nullptr;
    }
    return rc;
}

int psmVokioFlags(PackageStateMachine* psm)
{
    const char* compressor = payloadCompressor(psm->fi);
    const bool writing = psm->goal == PSM_GOAL_REPACKAGE;
    // Any other compressor gets no layer at all: "w9" alone would make the
    // open push gzip.
    std::string mode = writing ? "w" : "r";
    if (strcmp(compressor, "gzip") == 0)
        mode += writing ? "9.gzdio" : ".gzdio";
    else if (strcmp(compressor, "bzip2") == 0)
        mode += writing ? "9.bzdio" : ".bzdio";
    free(psm->payloadMode);
    psm->payloadMode = vokStrdup(mode.c_str());
    return 0;
}

int psmRdbLoad(PackageStateMachine* psm)
{
    FileInfo* fi = psm->fi;
    assert(psm->mi == nullptr);
    const uint32_t record = fi->record;
    psm->mi = vokdbIteratorNew(psm->ts->db, DBI_PACKAGES, &record, sizeof record);
    Header* h = psm->mi ? vokdbIteratorNext(psm->mi) : nullptr;
    if (h) {
        if (fi->h)
            hdrFree(fi->h);
        fi->h = hdrLink(h);
    } else {
        fprintf(stderr, "*** PSM_RDB_LOAD: header #%u not found\n", record);
    }
    psm->mi = vokdbIteratorFree(psm->mi);
    return h ? 0 : 2;
}

}  // namespace

int psmRunStage(PackageStateMachine* psm, int stage)
{
    TransactionSet* ts = psm->ts;
    FileInfo* fi = psm->fi;
    int rc = psm->result;

    switch (stage) {
    case PSM_GOAL_INSTALL:
    case PSM_GOAL_ERASE:
    case PSM_GOAL_REPACKAGE:
        psm->goal = stage;
        psm->result = 0;
        psm->goalName = psmStageName(stage);
        rc = runStage(psm, PSM_INIT);
        if (rc == 0)
            rc = runStage(psm, PSM_PRE);
        if (rc == 0)
            rc = runStage(psm, PSM_PROCESS);
        if (rc == 0)
            rc = runStage(psm, PSM_POST);
        // FINI reports the outcome, so it is handed the sequence's result.
        psm->result = rc;
        runStage(psm, PSM_FINI);
        return rc;
    case PSM_INIT:
        return psmInit(psm, rc);
    case PSM_PRE:
        return psmPre(psm, rc);
    case PSM_PROCESS:
        return psmProcess(psm, rc);
    case PSM_POST:
        return psmPost(psm, rc);
    case PSM_FINI:
        return psmFini(psm, rc);
    case PSM_NOTIFY:
        if (ts && ts->notifyFn)
            ts->notifyFn(fi->h, psm->notifyKind, psm->notifyAmount, psm->notifyTotal,
                         fi->package ? fi->package->key : nullptr, ts->notifyArg);
        return rc;
    case PSM_COMMIT:
        if ((ts->flags & TRANS_COMMIT_PACKAGE) && !(ts->flags & TRANS_APPLY_ONLY))
            return runFsm(psm, FSM_GOAL_COMMIT, nullptr);
        return rc;
    case PSM_CHROOTIN:
        // The process keeps its root: the file state machine resolves every
        // path inside the set's root, the scriptlet's child enters it, and
        // indexes opened meanwhile stay below it.
        if (ts->root && !ts->chrooted && !psm->chrooted)
            psm->chrooted = 1;
        return rc;
    case PSM_CHROOTOUT:
        psm->chrooted = 0;
        return rc;
    case PSM_SCRIPT:
        logMessage(LOGPRI_DEBUG, _("%s: running %s script(s) (if any)\n"), text(psm->goalName),
                   psmScriptTagName(psm->bodyTag));
        return psmRunPackageScript(psm);
    case PSM_TRIGGERS:
        return psmRunTriggers(psm);
    case PSM_IMMEDTRIGGERS:
        return psmRunImmedTriggers(psm);
    case PSM_VOKIOFLAGS:
        return psmVokioFlags(psm);
    case PSM_RDB_LOAD:
        return psmRdbLoad(psm);
    case PSM_RDB_ADD: {
        if ((ts->flags & TRANS_TEST) || fi->h == nullptr)
            return rc;
        // A multilib companion of an installed twin is recorded as the twin
        // it was merged into: one record for the package.
        Header* h = (ts->flags & TRANS_MULTILIB) && psm->otherHeader ? psm->otherHeader : fi->h;
        return vokdbAddPackage(ts->db, ts->tid, h);
    }
    case PSM_RDB_REMOVE:
        if (ts->flags & TRANS_TEST)
            return rc;
        return vokdbRemove(ts->db, ts->tid, fi->record);
    default:
        return rc;
    }
}

const char* psmStageName(int stage)
{
    switch (stage) {
    case PSM_UNKNOWN: return "unknown";
    case PSM_INIT: return "init";
    case PSM_PRE: return "pre";
    case PSM_PROCESS: return "process";
    case PSM_POST: return "post";
    case PSM_UNDO: return "undo";
    case PSM_FINI: return "fini";
    case PSM_GOAL_INSTALL: return "  install";
    case PSM_GOAL_ERASE: return "    erase";
    case PSM_GOAL_COMMIT: return "   commit";
    case PSM_GOAL_REPACKAGE: return "repackage";
    case PSM_CREATE: return "create";
    case PSM_NOTIFY: return "notify";
    case PSM_DESTROY: return "destroy";
    case PSM_COMMIT: return "commit";
    case PSM_CHROOTIN: return "chrootin";
    case PSM_CHROOTOUT: return "chrootout";
    case PSM_SCRIPT: return "script";
    case PSM_TRIGGERS: return "triggers";
    case PSM_IMMEDTRIGGERS: return "immedtriggers";
    case PSM_VOKIOFLAGS: return "vokioflags";
    case PSM_RDB_LOAD: return "vokdbload";
    case PSM_RDB_ADD: return "vokdbadd";
    case PSM_RDB_REMOVE: return "vokdbremove";
    default: return "???";
    }
}

int psmMarkReplaced(PackageStateMachine* psm)
{
    FileInfo* fi = psm->fi;
    if (fi->fileCount <= 0 || fi->replaced == nullptr)
        return 0;

    std::vector<uint32_t> instances;
    int32_t previous = 0;
    for (const SharedFileInfo* sfi = fi->replaced; sfi->otherInstance != 0; sfi++) {
        if (sfi->otherInstance != previous)
            instances.push_back(static_cast<uint32_t>(sfi->otherInstance));
        previous = sfi->otherInstance;
    }
    if (instances.empty())
        return 0;

    MatchIterator* mi = vokdbIteratorNew(psm->ts->db, DBI_PACKAGES, nullptr, 0);
    if (mi == nullptr)
        return 0;
    vokdbIteratorAppend(mi, instances.data(), static_cast<int>(instances.size()));
    vokdbIteratorSetRewrite(mi, 1);
    while (Header* h = vokdbIteratorNext(mi)) {
        int32_t type = 0, count = 0;
        const void* data = nullptr;
        if (!hdrGetEntry(h, VOKTAG_FILESTATES, &type, &data, &count))
            continue;
        if (type != VOK_CHAR_TYPE) {
            hdrFreeData(data, type);
            continue;
        }
        const int32_t instance = static_cast<int32_t>(vokdbIteratorOffset(mi));
        std::vector<char> states(static_cast<const char*>(data), static_cast<const char*>(data) + count);
        bool modified = false;
        // The entries of one instance form one run; a run is looked for
        // from the start, so a record the walk passed over (gone, or
        // without states) does not hold up the records after it.
        const SharedFileInfo* sfi = fi->replaced;
        while (sfi->otherInstance != 0 && sfi->otherInstance != instance)
            sfi++;
        for (; sfi->otherInstance != 0 && sfi->otherInstance == instance; sfi++) {
            if (sfi->otherFileNum < 0 || sfi->otherFileNum >= count) {
                logMessage(LOGPRI_WARNING, _("package record %u has no file %d: its state is left alone\n"),
                           static_cast<unsigned>(instance), sfi->otherFileNum);
                continue;
            }
            char& state = states[static_cast<size_t>(sfi->otherFileNum)];
            if (state != 1) {
                state = 1;
                modified = true;
            }
        }
        if (modified) {
            hdrModifyEntry(h, VOKTAG_FILESTATES, VOK_CHAR_TYPE, states.data(), count);
            vokdbIteratorSetModified(mi, 1);
        }
    }
    vokdbIteratorFree(mi);
    return 0;
}

namespace {

// The width of one element of a per-file array that can be merged; 0 for
// another type.
size_t elementWidth(int32_t type)
{
    switch (type) {
    case VOK_CHAR_TYPE:
    case VOK_INT8_TYPE: return 1;
    case VOK_INT16_TYPE: return 2;
    case VOK_INT32_TYPE: return 4;
    case VOK_STRING_ARRAY_TYPE: return sizeof(char*);
    default: return 0;
    }
}

void mergeDependencies(FileInfo* fi, Header* target, Header* newHeader, int32_t nameTag, int32_t versionTag,
                       int32_t flagsTag)
{
    HdrDependencies fresh, old;
    if (hdrGetDependencies(newHeader, nameTag, &fresh, getEntryOf(fi)) != HDR_ARRAYS_OK)
        return;
    hdrGetDependencies(target, nameTag, &old, getEntryOf(fi));
    std::vector<const char*> names, versions;
    std::vector<int32_t> flags;
    for (int32_t i = 0; i < fresh.count; i++) {
        const char* version = fresh.versions ? fresh.versions[i] : "";
        const int32_t f = fresh.flags ? fresh.flags[i] : 0;
        bool present = false;
        for (int32_t j = 0; j < old.count && !present; j++) {
            const char* oldVersion = old.versions ? old.versions[j] : "";
            const int32_t oldFlags = old.flags ? old.flags[j] : 0;
            present = strcmp(old.names[j], fresh.names[i]) == 0 && strcmp(oldVersion, version) == 0 &&
                      (oldFlags & SENSE_SENSEMASK) == (f & SENSE_SENSEMASK);
        }
        if (present || !(f & SENSE_MULTILIB))
            continue;
        names.push_back(fresh.names[i]);
        versions.push_back(version);
        flags.push_back(f);
    }
    if (!names.empty()) {
        const int32_t n = static_cast<int32_t>(names.size());
        hdrAddOrAppendEntry(target, nameTag, VOK_STRING_ARRAY_TYPE, names.data(), n);
        hdrAddOrAppendEntry(target, versionTag, VOK_STRING_ARRAY_TYPE, versions.data(), n);
        hdrAddOrAppendEntry(target, flagsTag, VOK_INT32_TYPE, flags.data(), n);
    }
    hdrFreeDependencies(&fresh);
    hdrFreeDependencies(&old);
}

}  // namespace

int psmMergeFiles(FileInfo* fi, Header* target, Header* newHeader)
{
    static const int32_t kPerFile[] = {
        VOKTAG_FILESIZES,      VOKTAG_FILESTATES,    VOKTAG_FILEMODES,       VOKTAG_FILERDEVS,
        VOKTAG_FILEMTIMES,     VOKTAG_FILEMD5S,      VOKTAG_FILELINKTOS,     VOKTAG_FILEFLAGS,
        VOKTAG_FILEUSERNAME,   VOKTAG_FILEGROUPNAME, VOKTAG_FILEVERIFYFLAGS, VOKTAG_FILEDEVICES,
        VOKTAG_FILEINODES,     VOKTAG_FILELANGS,
    };
    FiGetEntryFn get = getEntryOf(fi);

    // The new header's arrays, each of a type that can be merged, checked
    // as one file list: one entry per file, directory indexes in range.
    std::vector<HdrArray> perFile;
    for (int32_t tag : kPerFile) {
        int32_t type = 0, count = 0;
        const void* data = nullptr;
        if (!hdrGetEntry(newHeader, tag, &type, &data, &count))
            continue;
        hdrFreeData(data, type);
        if (elementWidth(type) == 0) {
            logMessage(logCode(130, LOGPRI_ERR), _("Data type %d not supported\n"), type);
            return 1;
        }
        perFile.push_back({tag, type});
    }
    std::vector<HdrArray> table = hdrFileListTable({});
    table.insert(table.end(), perFile.begin(), perFile.end());
    int found = hdrGetArrays(newHeader, "file list", table, get);
    if (found == HDR_ARRAYS_DAMAGED)
        return 1;
    const int32_t fileCount = table[HDR_FILE_BASENAMES].count;
    if (found == HDR_ARRAYS_OK && (fileCount != fi->fileCount || fi->actions == nullptr)) {
        logMessage(LOGPRI_ERR, _("%s-%s-%s: its file list does not match the package being installed\n"),
                   text(fi->name), text(fi->version), text(fi->release));
        hdrFreeArrays(table);
        return 1;
    }
    auto kept = [fi](int32_t i) { return fi->actions[i] != FA_SKIPMULTILIB; };

    int32_t size = 0;
    headerInt32(target, VOKTAG_SIZE, &size);
    if (found == HDR_ARRAYS_OK) {
        const uint32_t* sizes = nullptr;
        for (size_t k = HDR_FILE_PERFILE; k < table.size(); k++)
            if (table[k].tag == VOKTAG_FILESIZES && table[k].type == VOK_INT32_TYPE)
                sizes = static_cast<const uint32_t*>(table[k].data);
        for (int32_t i = 0; sizes && i < fileCount; i++)
            if (kept(i))
                size = static_cast<int32_t>(static_cast<uint32_t>(size) + sizes[i]);
    }
    putEntry(fi, target, VOKTAG_SIZE, VOK_INT32_TYPE, &size, 1);

    if (found == HDR_ARRAYS_OK) {
        // The per-file arrays in the fixed order, the base names last.
        std::vector<size_t> order;
        for (size_t k = HDR_FILE_PERFILE; k < table.size(); k++)
            order.push_back(k);
        order.push_back(HDR_FILE_BASENAMES);
        for (size_t k : order) {
            const HdrArray& a = table[k];
            if (a.data == nullptr)
                continue;
            const size_t width = elementWidth(a.type);
            std::vector<char> out;
            int32_t keptCount = 0;
            for (int32_t i = 0; i < fileCount; i++) {
                if (!kept(i))
                    continue;
                const char* element = static_cast<const char*>(a.data) + static_cast<size_t>(i) * width;
                out.insert(out.end(), element, element + width);
                keptCount++;
            }
            if (keptCount > 0)
                hdrAddOrAppendEntry(target, a.tag, a.type, out.data(), keptCount);
        }

        // Directories: the target's names, then each new one once.
        std::vector<std::string> dirs;
        {
            int32_t type = 0, count = 0;
            const void* data = nullptr;
            if (hdrGetEntry(target, VOKTAG_DIRNAMES, &type, &data, &count)) {
                if (type == VOK_STRING_ARRAY_TYPE)
                    for (int32_t j = 0; j < count; j++)
                        dirs.emplace_back(static_cast<const char* const*>(data)[j]);
                hdrFreeData(data, type);
            }
        }
        const size_t oldDirCount = dirs.size();
        const auto* newDirs = static_cast<const char* const*>(table[HDR_FILE_DIRNAMES].data);
        const auto* newIndexes = static_cast<const int32_t*>(table[HDR_FILE_DIRINDEXES].data);
        std::vector<int32_t> indexes;
        for (int32_t i = 0; i < fileCount; i++) {
            if (!kept(i))
                continue;
            const char* dir = newDirs[newIndexes[i]];
            size_t j = 0;
            while (j < dirs.size() && dirs[j] != dir)
                j++;
            if (j == dirs.size())
                dirs.emplace_back(dir);
            indexes.push_back(static_cast<int32_t>(j));
        }
        if (!indexes.empty())
            hdrAddOrAppendEntry(target, VOKTAG_DIRINDEXES, VOK_INT32_TYPE, indexes.data(),
                                static_cast<int32_t>(indexes.size()));
        if (dirs.size() > oldDirCount) {
            std::vector<const char*> added;
            for (size_t j = oldDirCount; j < dirs.size(); j++)
                added.push_back(dirs[j].c_str());
            hdrAddOrAppendEntry(target, VOKTAG_DIRNAMES, VOK_STRING_ARRAY_TYPE, added.data(),
                                static_cast<int32_t>(added.size()));
        }
        hdrFreeArrays(table);
    }

    mergeDependencies(fi, target, newHeader, VOKTAG_REQUIRENAME, VOKTAG_REQUIREVERSION, VOKTAG_REQUIREFLAGS);
    mergeDependencies(fi, target, newHeader, VOKTAG_PROVIDENAME, VOKTAG_PROVIDEVERSION, VOKTAG_PROVIDEFLAGS);
    mergeDependencies(fi, target, newHeader, VOKTAG_CONFLICTNAME, VOKTAG_CONFLICTVERSION, VOKTAG_CONFLICTFLAGS);
    return 0;
}
