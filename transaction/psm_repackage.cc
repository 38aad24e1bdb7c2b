// Placeholder until repackaging lands: every repackaging fails.
#include "psm_internal.h"

int psmRepackageInit(PackageStateMachine*) { return 2; }
int psmRepackagePre(PackageStateMachine*) { return 2; }
int psmRepackageProcess(PackageStateMachine*) { return 2; }
