// The branches of the package state machine's stages that each unit of the
// machine supplies to the dispatcher in psm.cc.
#ifndef VOK_TRANSACTION_PSM_INTERNAL_H
#define VOK_TRANSACTION_PSM_INTERNAL_H

#include "psm.h"

// Repackaging (psm_repackage.cc). Init runs after the installed header was
// loaded, Pre after the root was entered; each returns the stage's result.
int psmRepackageInit(PackageStateMachine* psm);
int psmRepackagePre(PackageStateMachine* psm);
int psmRepackageProcess(PackageStateMachine* psm);

#endif
