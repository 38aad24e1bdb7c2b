// Placeholder until the package state machine lands.
#include "psm.h"

int psmRunStage(PackageStateMachine* psm, int) { return psm->result; }
const char* psmStageName(int) { return "???"; }
int psmMarkReplaced(PackageStateMachine*) { return 0; }
int psmMergeFiles(FileInfo*, Header*, Header*) { return 0; }
