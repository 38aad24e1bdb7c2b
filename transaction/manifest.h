// Package manifests: text files of glob patterns that stand for the
// packages they name.
#ifndef VOK_TRANSACTION_MANIFEST_H
#define VOK_TRANSACTION_MANIFEST_H

#include "vokio.h"

// Reads the manifest from fd (which must be a live descriptor: anything else
// fails an assertion) through whatever layers it has, to its end. On each
// line a '#' starts a comment; blank lines are skipped; a line whose first
// non-blank byte is a control character or not ASCII makes the whole
// manifest fail. The patterns of all lines are expanded with vokGlob.
//
// *argcPtr and *argvPtr give the caller's argument vector (argc entries of a
// malloc'ed array; NULL entries count as done, and leading ones are
// dropped). On 0 the vector is replaced: the expanded paths, then the
// caller's entries from its first non-NULL one, then a NULL; the caller's
// texts move into it and its old array is freed. Free each text and the
// array with free(). Either place may be NULL: without argvPtr the result is
// only the answer, without argcPtr the caller's vector counts as empty.
// 1, with the caller's vector unchanged, for a manifest that cannot be read,
// holds no patterns or a bad line, or whose patterns expand to nothing or
// fail to expand. Nothing is logged.
int vokReadManifest(FD_t fd, int* argcPtr, const char*** argvPtr);

#endif
