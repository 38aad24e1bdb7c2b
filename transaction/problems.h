// The texts that tell a user why a transaction cannot go ahead.
#ifndef VOK_TRANSACTION_PROBLEMS_H
#define VOK_TRANSACTION_PROBLEMS_H

#include <cstdint>
#include <cstdio>

// Prints the sense of a dependency and its version to fp: a blank, '<',
// '>' and '=' for the bits set, a blank and the version. Nothing for flags
// 0; flags without sense bits still print both blanks and the version.
void printDependencyFlags(FILE* fp, const char* version, int32_t flags);

#endif
