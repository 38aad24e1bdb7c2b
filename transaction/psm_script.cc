// Placeholder until the scriptlet runner lands: nothing is run.
#include "psm.h"

const char* psmScriptTagName(int32_t) { return "%unknownscript"; }
int psmRunPackageScript(PackageStateMachine*) { return 0; }
int psmRunScript(PackageStateMachine*, Header*, const char*, int, const char**, const char*, int, int)
{
    return 0;
}
