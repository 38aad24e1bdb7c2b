// What the units of the file state machine share beyond its public header:
// the transaction set's settings it reads, and the per-goal steps.
#ifndef VOK_TRANSACTION_FSM_INTERNAL_H
#define VOK_TRANSACTION_FSM_INTERNAL_H

#include <cstdint>

#include "fsm.h"

// The set's settings; a NULL set has flags 0, root "/", tid 0 and no notify
// function.
uint32_t fsmTsFlags(const TransactionSet* ts);
const char* fsmTsRoot(const TransactionSet* ts);
int32_t fsmTsTid(const TransactionSet* ts);
// Calls the set's notify function for fi's package (header, what, amount,
// total, key, notify data); nothing without a set or function.
void fsmTsNotify(TransactionSet* ts, FileInfo* fi, int what, uint64_t amount, uint64_t total);

// The first path of fi that a header must not hold (a directory name not
// starting with '/', a "." or ".." component, an empty base name or one
// with '/'), as a new string; NULL when every path is sound.
char* fsmBadHeaderPath(const FileInfo* fi);

// The action of file i of fi: its own, or the package-wide one.
int fsmFileAction(const FileInfo* fi, int i);

// Install steps (fsm_install.cc).
int fsmVerify(FileStateMachine* fsm);
int fsmProcessInstall(FileStateMachine* fsm);
int fsmCommitFile(FileStateMachine* fsm);
// Looks at the current file's own name on disk (without suffixes): sets
// ost, existsOnDisk and statDone. 0, or the stat stage's error when it is
// anything but a missing file.
int fsmStatOwnName(FileStateMachine* fsm);
// After a failed install: removes every temporary name this run made and
// has not committed, and with package commit (or when nothing was
// installed) the directories it created, newest first.
void fsmUndoRun(FileStateMachine* fsm, bool removeDirs);
// After the trailer: directory entries get their attributes (their times
// are no longer disturbed by files made inside them), the archive stream is
// read to its end, and files that never came are named.
int fsmFinishInstall(FileStateMachine* fsm);
// Directory entries kept in lateDirs get their mode, owner and times, the
// deepest first: 0 or the first error.
int fsmCommitLateDirs(FileStateMachine* fsm);

// Erase and commit steps (fsm_erase.cc): the loop of both goals, and
// FSM_COMMIT of an erase.
int fsmEraseGoal(FileStateMachine* fsm);
int fsmCommitErase(FileStateMachine* fsm);

// Build steps (fsm_build.cc): the goal with its pass over the sets left,
// FSM_PROCESS, and linkSetAdd's side of it.
int fsmBuildGoal(FileStateMachine* fsm);
int fsmProcessBuild(FileStateMachine* fsm);
int fsmBuildLinkSetAdd(FileStateMachine* fsm);

// Hands a new copy of text to the failed-file slot when it is still empty.
void fsmSetFailed(FileStateMachine* fsm, const char* text);
// The current file's own name (dirName + baseName), for messages.
char* fsmOwnName(const FileStateMachine* fsm);

#endif
