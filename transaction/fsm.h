// The file state machine: moves one package's files between its payload
// archive and the file system, as numbered stages run by one dispatcher.
// Every disk path it touches is a header path resolved inside the
// transaction's root (rootdir.h); the process never changes its own root.
#ifndef VOK_TRANSACTION_FSM_H
#define VOK_TRANSACTION_FSM_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vokio.h"

struct TransactionSet;
struct FileInfo;
class RootDir;

// Stage numbers. Bits: 0x8000 verbose (traced only with fsmDebug), 0x4000
// internal (not recorded as the current stage, result not kept), 0x2000
// system call, 0x1000 dead (neither recorded nor traced).
enum FileStage : int {
    FSM_VERBOSE = 0x8000,
    FSM_INTERNAL = 0x4000,
    FSM_SYSCALL = 0x2000,
    FSM_DEAD = 0x1000,

    FSM_UNKNOWN = 0,
    FSM_INIT = 0x5001,
    FSM_PRE = 0x5002,
    FSM_PROCESS = 0x8003,
    FSM_POST = 0x5004,
    FSM_UNDO = 5,
    FSM_FINI = 6,

    FSM_GOAL_INSTALL = 0x5007,
    FSM_GOAL_ERASE = 0x5008,
    FSM_GOAL_BUILD = 0x5009,
    FSM_GOAL_COMMIT = 0x500a,
    FSM_GOAL_UNDO = 0x500b,

    FSM_CREATE = 0x5011,
    FSM_MAP = 0x5012,
    FSM_MKDIRS = 0x4013,
    FSM_RMDIRS = 0x4014,
    FSM_MKLINKS = 0x4015,
    FSM_NOTIFY = 0x5016,
    FSM_DESTROY = 0x5017,
    FSM_VERIFY = 0x5018,
    FSM_COMMIT = 0x5019,

    FSM_UNLINK = 0x6021,
    FSM_RENAME = 0x6022,
    FSM_MKDIR = 0x6023,
    FSM_RMDIR = 0x6024,
    FSM_CHOWN = 0x6025,
    FSM_LCHOWN = 0x6026,
    FSM_CHMOD = 0x6027,
    FSM_UTIME = 0x6028,
    FSM_SYMLINK = 0x6029,
    FSM_LINK = 0x602a,
    FSM_MKFIFO = 0x602b,
    FSM_MKNOD = 0x602c,
    FSM_LSTAT = 0x602d,
    FSM_STAT = 0x602e,
    FSM_READLINK = 0x602f,
    FSM_CHROOT = 0x6030,

    FSM_NEXT = 0x5041,
    FSM_EAT = 0x5042,
    FSM_POS = 0x5043,
    FSM_PAD = 0x5044,
    FSM_TRAILER = 0x5045,
    FSM_HREAD = 0x5046,
    FSM_HWRITE = 0x5047,

    FSM_ARCHIVE_READ = 0x6048,
    FSM_ARCHIVE_WRITE = 0x6049,

    FSM_READ_OPEN = 0x6081,
    FSM_READ_DATA = 0x6082,
    FSM_READ_CLOSE = 0x6083,
    FSM_WRITE_OPEN = 0x6084,
    FSM_WRITE_DATA = 0x6085,
    FSM_WRITE_CLOSE = 0x6086,
};

// What happens to one file (per file in a FileInfo's actions).
enum FileAction : int {
    FA_UNKNOWN = 0,
    FA_CREATE = 1,
    FA_COPYIN = 2,
    FA_COPYOUT = 3,
    FA_BACKUP = 4,
    FA_SAVE = 5,
    FA_SKIP = 6,
    FA_ALTNAME = 7,
    FA_ERASE = 8,
    FA_SKIPNSTATE = 9,
    FA_SKIPNETSHARED = 10,
    FA_SKIPMULTILIB = 11,
};

// Transaction flag bits only this machine reads, beside
// TRANS_COMMIT_PACKAGE (depends.h).
enum : uint32_t {
    FSM_TRANS_COMMIT_LATER = 0x2000,  // like TRANS_COMMIT_PACKAGE: final names at COMMIT
    FSM_TRANS_NO_MD5 = 0x8000000,     // written files are not checked against their MD5
};

// A file with one of these actions is not touched.
inline bool fsmSkipping(int action)
{
    return action == FA_SKIP || action == FA_SKIPNSTATE || action == FA_SKIPNETSHARED ||
           action == FA_SKIPMULTILIB;
}

// One group of archive entries (or disk files) that share device and inode.
// Its arrays grow as members arrive and never beyond memberCount.
struct HardLinkSet {
    HardLinkSet* next;
    std::vector<const char*> linkSuffixes;  // newSuffix in force when each member came
    std::vector<int> fileIndexes;           // per member; -1 for a finished slot
    struct stat st;                         // status of the first member seen
    int memberCount;                        // link count of that status
    // Install: members seen and not yet committed. The build side counts
    // the members still to come.
    int pending;
    int dataSlot;     // install: the member that receives the data
    int createdSlot;  // install: the member created with the data, -1 before
    int dataSeen;     // install: an entry of the set carried data
};

// The walk over a package's files. Archive names are found through an index
// of the FileInfo's paths sorted once.
struct FileMapIterator {
    TransactionSet* ts;
    FileInfo* fi;
    int reverse;
    int isave;  // the index handed out last
    int i;      // the next index
    std::vector<int> sorted;  // file indexes in archiveNameCmp order of their paths
    int duplicate;            // a file whose path another file has too, -1 when none
};

struct FileStateMachine {
    char* path;     // owned: mapped disk path, or the archive name just read
    char* srcPath;  // source of a rename or link; owned while a stage sets it
    FD_t cfd;       // the archive stream, linked for the run
    FD_t rfd;       // file being read (build side)
    char* rdbuf;
    char* rdbufAlloc;
    unsigned rdbufSize;
    unsigned rdreq;
    unsigned rdnb;
    FD_t wfd;  // file being written (install side)
    char* wrbuf;  // archive reads land here
    char* wrbufAlloc;
    unsigned wrbufSize;
    unsigned wrreq;
    unsigned wrnb;
    FileMapIterator* iterator;
    int fileIndex;  // -1 none
    HardLinkSet* linkSets;
    HardLinkSet* currentLinkSet;
    unsigned* archiveSizeOut;
    char** failedFileOut;  // the caller frees what it is given
    char* subdir;
    const char* oldSuffix;  // ".vokorig", ".voksave" or NULL
    const char* newSuffix;  // ".voknew" or NULL
    const char* tempSuffix;  // tempSuffixBuffer when not empty, else NULL
    char tempSuffixBuffer[64];
    std::vector<int> dirVerified;  // per directory: length of the prefix known to exist
    char* lastDir;
    int lastDirLength;
    int lastDirAlloc;
    int deferred;
    int statDone;
    int existsOnDisk;  // install: the file's own name (without suffixes) exists
    int dirsCreated;
    int printPrefixLength;
    int rc;
    int commitNow;
    unsigned mappingFlags;
    const char* dirName;   // borrowed from the FileInfo
    const char* baseName;  // borrowed
    const char* md5Hex;    // borrowed; NULL: no check
    unsigned fileFlags;
    int action;
    int goal;
    int stage;
    struct stat st;   // from the archive header (install), from disk otherwise
    struct stat ost;  // what is on disk, from FSM_LSTAT / FSM_STAT

    // The run's view of the root and what it made there.
    RootDir* root;
    int savedErrno;                  // saved by the dispatcher around a stage
    std::vector<char> made;          // per file: its temporary name holds what this run wrote
    std::vector<char> seen;          // per file: its archive entry came in this run
    std::vector<std::string> dirsMade;  // directories this run created, in order
    int madeCurrentDir;              // the current file's directory was created by its PROCESS
    int attributesGiven;             // the current file got owner, mode and times while it was written
    int plainRename;                 // FSM_RENAME: neither name is a directory or a link
    int asRoot;                      // the run may give files away
    // Directory entries installed with per-file commit, with their status:
    // they get mode, owner and times after the archive's last file.
    std::vector<std::pair<int, struct stat>> lateDirs;
    // Build: the inode number the last entry got. The writer counts its
    // own, so the 32 bits of the archive never join unrelated files.
    uint32_t lastIno;
};

// Process-wide switches, off; nothing in the library sets them.
extern int fsmDebug;
extern int fsmStrictErase;

// A zeroed machine; fsmFree releases what is left in it and the machine.
// Always NULL.
FileStateMachine* fsmNew(void);
FileStateMachine* fsmFree(FileStateMachine* fsm);

// Runs a goal over fi's files: INSTALL reads archive onto the disk, ERASE
// removes the files, BUILD writes them from disk into archive, COMMIT gives
// the files an INSTALL with package commit left under their temporary names
// their final names and attributes. ts gives the flags, root, tid and
// notify function (a NULL ts works below "/"). archive is linked for the
// run; archiveSize, when given, gets the archive bytes read or written;
// failedFile, when given, gets a new copy of the first failing path (the
// caller frees it). 0 or a cpio error code (cpio.h). Call fsmFinish after
// it in every case.
int fsmStart(FileStateMachine* fsm, int goal, TransactionSet* ts, FileInfo* fi, FD_t archive,
             unsigned* archiveSize, char** failedFile);
// Ends the run: DESTROY when no error was kept (its result: an incomplete
// hard-link set is CPIOERR_MISSING_LINKS), else the kept error; releases
// the archive, the iterator and the buffers in every case.
int fsmFinish(FileStateMachine* fsm);

// Runs one stage: 0 or a cpio error code; CPIOERR_TRAILER ends the archive
// or the file list.
int fsmRunStage(FileStateMachine* fsm, int stage);

// Static texts: the stage and action names, "???" for other numbers.
const char* fsmStageName(int stage);
const char* fsmActionName(int action);

// The walk over fi's files (ts may be NULL). fileIterNext gives the next
// index or -1; fileIterFind the index of the file whose path is the archive
// name (archiveNameCmp), -1 when none; the walk goes on from there.
FileMapIterator* fileIterNew(TransactionSet* ts, FileInfo* fi);
FileMapIterator* fileIterFree(FileMapIterator* iter);  // always NULL
int fileIterNext(FileMapIterator* iter);
int fileIterFind(FileMapIterator* iter, const char* name);
// Orders archive names with a leading "./", then a leading "/", dropped.
int archiveNameCmp(const char* a, const char* b);
TransactionSet* fsmMapIteratorTs(const FileStateMachine* fsm);
FileInfo* fsmMapIteratorFi(const FileStateMachine* fsm);

// The mapping of the current file (fileIndex): its path (FSM_MAP) and its
// attributes. Both 0.
int fsmMapPath(FileStateMachine* fsm);
int fsmMapAttributes(FileStateMachine* fsm);
// dirName + subdir + baseName + suffix, a new string (free with free());
// subdir and suffix count only for a non-directory st. NULL without fsm.
char* fsmFsPath(const FileStateMachine* fsm, const struct stat* st, const char* subdir,
                const char* suffix);

// Writes the current regular file from the archive under its temporary
// name, with the MD5 check: 0 or an error code.
int fsmExpandFile(FileStateMachine* fsm);
// The stages FSM_MKDIRS and FSM_RMDIRS.
int fsmMakeDirs(FileStateMachine* fsm);
int fsmRemoveDirs(FileStateMachine* fsm);

// The directories of the package that hold files to install, in index order
// (reverse: the other way round). dirIterNext gives NULL at the end.
struct DirIterator;
DirIterator* dirIterNew(FileStateMachine* fsm, int reverse);
const char* dirIterNext(DirIterator* iter);
DirIterator* dirIterFree(DirIterator* iter);  // always NULL

// Build: fsmWriteFile writes one archive entry for the current file
// (header and name, the data when writeData is set and the file is regular
// or a symbolic link, padding): 0 or an error code. writeLinkSet writes
// every member of the current set, the data on the one written last: 0 or
// the first member's error (its path in the failed-file slot).
int fsmWriteFile(FileStateMachine* fsm, int writeData);
int writeLinkSet(FileStateMachine* fsm);

// Hard links: linkSetAdd files the current entry in its set. Install: 1:
// defer it, 0: go on with the file now current, which may be another
// member; or an error code above 1. Build: 1 while members of the set are
// still to come, else 0. fsmCreateLinks links the other made
// members to the created one (FSM_MKLINKS); fsmCommitLinkSet commits a
// complete set (the result of the last member committed).
int linkSetAdd(FileStateMachine* fsm);
int fsmCreateLinks(FileStateMachine* fsm);
int fsmCommitLinkSet(FileStateMachine* fsm);
HardLinkSet* linkSetFree(HardLinkSet* set);  // always NULL

#endif
