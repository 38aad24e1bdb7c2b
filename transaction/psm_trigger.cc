// Placeholder until the trigger runner lands: no trigger runs.
#include "psm.h"

int psmHandleTrigger(PackageStateMachine*, Header*, Header*, int, unsigned char*) { return 0; }
int psmRunTriggers(PackageStateMachine*) { return 0; }
int psmRunImmedTriggers(PackageStateMachine*) { return 0; }
