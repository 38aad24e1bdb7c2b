// The package state machine: carries one package through installation,
// erasure or repackaging in numbered stages run by psmRunStage, with the
// package's scriptlets and the triggers that concern it; and the installer
// of source packages, which runs two of its stages directly.
#ifndef VOK_TRANSACTION_PSM_H
#define VOK_TRANSACTION_PSM_H

#include <cstdint>

#include "depends.h"
#include "fileinfo.h"
#include "header.h"
#include "vokio.h"

struct MatchIterator;

// Stage numbers; psmStageName gives their names.
enum : int {
    PSM_UNKNOWN = 0,
    PSM_INIT = 1,
    PSM_PRE = 2,
    PSM_PROCESS = 3,
    PSM_POST = 4,
    PSM_UNDO = 5,
    PSM_FINI = 6,
    PSM_GOAL_INSTALL = 7,
    PSM_GOAL_ERASE = 8,
    PSM_GOAL_COMMIT = 10,
    PSM_GOAL_REPACKAGE = 12,
    PSM_CREATE = 17,
    PSM_NOTIFY = 22,
    PSM_DESTROY = 23,
    PSM_COMMIT = 25,
    PSM_CHROOTIN = 51,
    PSM_CHROOTOUT = 52,
    PSM_SCRIPT = 53,
    PSM_TRIGGERS = 54,
    PSM_IMMEDTRIGGERS = 55,
    PSM_VOKIOFLAGS = 56,
    PSM_RDB_LOAD = 97,
    PSM_RDB_ADD = 98,
    PSM_RDB_REMOVE = 99,
};

// Allocated zeroed by its user, who fills ts, fi and (for single stages)
// goal. FINI releases everything the stages made, so a record can be zeroed
// and reused.
struct PackageStateMachine {
    TransactionSet* ts;      // borrowed
    FileInfo* fi;            // borrowed
    FD_t cfd;                // the payload stream, only inside PROCESS
    FD_t repackageFd;        // the package file a repackaging writes; FINI closes it
    Header* otherHeader;     // owned; released by FINI
    MatchIterator* mi;       // only inside a stage
    const char* goalName;    // static
    char* payloadMode;       // owned: "r" or "w9", then ".gzdio" or ".bzdio"
    char* failedPath;        // owned: where the file state machine stopped
    char* repackageUrl;      // owned
    const char* repackagePath;  // borrowed from repackageUrl
    int32_t bodyTag;         // the scriptlet the SCRIPT stage runs
    int32_t interpreterTag;
    int32_t installedCount;   // installed packages of this name, counted by INIT
    int32_t packageCountArg;  // first argument of the package's own scriptlets
    int32_t triggerSense;     // SENSE_TRIGGER_IN, _UN or _POSTUN
    int32_t countAdjust;      // added to the handled package's count for triggers
    int32_t chrooted;         // this machine entered the root (bookkeeping only)
    int32_t notifyKind;
    uint32_t notifyAmount;
    uint32_t notifyTotal;
    int result;  // every stage starts from it; the goal stage sets it
    int goal;    // PSM_GOAL_INSTALL, PSM_GOAL_ERASE or PSM_GOAL_REPACKAGE
};

// Runs one stage (a goal runs INIT, PRE, PROCESS, POST and FINI). 0, 2 for
// the machine's own failures, or the code of the step that failed.
int psmRunStage(PackageStateMachine* psm, int stage);
// "init", "  install", ... ; "???" for a number without a name.
const char* psmStageName(int stage);
// Marks the files of installed packages that this package replaced. 0.
int psmMarkReplaced(PackageStateMachine* psm);
// Merges the kept files and multilib dependencies of newHeader into target.
// 0, or 1 for a file array of a type that cannot be merged.
int psmMergeFiles(FileInfo* fi, Header* target, Header* newHeader);

// Scriptlets.
// "%pre", "%post", "%preun", "%postun", "%verify", "%trigger", or
// "%unknownscript".
const char* psmScriptTagName(int32_t tag);
// The package's scriptlet named by bodyTag and interpreterTag; 0 when there
// is none.
int psmRunPackageScript(PackageStateMachine* psm);
// Runs one scriptlet of h: the interpreter argv (argc entries; none means
// "/bin/sh") with the script's file and the counts that are 0 or more.
// 0, 1 when the script file or the output cannot be set up, 2 when the
// scriptlet failed.
int psmRunScript(PackageStateMachine* psm, Header* h, const char* scriptName, int argc,
                 const char** argv, const char* script, int count1, int count2);

// Triggers.
// Runs the first trigger condition of triggered that source satisfies.
// alreadyRun (may be NULL) has one byte per script index.
int psmHandleTrigger(PackageStateMachine* psm, Header* source, Header* triggered, int count2,
                     unsigned char* alreadyRun);
// The triggers of installed packages on the package being handled.
int psmRunTriggers(PackageStateMachine* psm);
// The package's own triggers on installed packages.
int psmRunImmedTriggers(PackageStateMachine* psm);

// Source packages.
// Unpacks the source package on fd below %{_sourcedir}, its spec file below
// %{_specdir}. 0, the reader's result for an unreadable package, else 2.
// specFileSlot receives the .spec file's path on success (the caller frees
// it); cookieSlot a copy of the package's cookie or NULL.
int vokInstallSource(const char* root, FD_t fd, char** specFileSlot, TransactionNotify notifyFn,
                     void* notifyArg, char** cookieSlot);
// Defines the macros name, version, release and epoch from h.
void psmDefineNVR(FileInfo* fi, Header* h);
// Makes sure path is a writable directory (made 0755 when missing). 0 or 2.
int psmMakeSourceDir(const char* path, const char* label);

#endif
