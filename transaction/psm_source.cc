// Placeholder until the source installer lands: every call fails.
#include "psm.h"

int vokInstallSource(const char*, FD_t, char**, TransactionNotify, void*, char**) { return 2; }
void psmDefineNVR(FileInfo*, Header*) {}
int psmMakeSourceDir(const char*, const char*) { return 2; }
