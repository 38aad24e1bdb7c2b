// The texts that tell a user why a transaction cannot go ahead: the unmet
// requirements and present conflicts of a dependency check, and the
// problems of a transaction run, one sentence each.
#ifndef VOK_TRANSACTION_PROBLEMS_H
#define VOK_TRANSACTION_PROBLEMS_H

#include <cstdint>
#include <cstdio>

#include "depends.h"

// Kinds of transaction problem.
enum ProblemType {
    PROB_WRONG_ARCH = 0,
    PROB_WRONG_OS = 1,
    PROB_ALREADY_INSTALLED = 2,
    PROB_NOT_RELOCATABLE = 3,
    PROB_UNMET_REQUIRES = 4,
    PROB_UNMET_CONFLICTS = 5,
    PROB_FILE_CONFLICT_NEW = 6,
    PROB_FILE_CONFLICT_INSTALLED = 7,
    PROB_NEWER_INSTALLED = 8,
    PROB_DISK_SPACE = 9,
    PROB_DISK_INODES = 10,
    PROB_PRETRANS_FAILED = 11,
};

// One problem of a transaction run. A NULL text reads as "".
struct TransactionProblem {
    const char* packageText;  // "name-version-release"
    // A second package, or for the unmet kinds a dependency key text
    // ("R name >= 1.0": label, blank, dependency).
    const char* otherText;
    const void* key;  // the caller's key of the package
    Header* h;
    int32_t type;     // ProblemType
    int32_t ignored;  // nonzero: the user chose to ignore it
    const char* pathText;  // a path, filesystem or call, by kind
    uint32_t number;       // bytes, inodes or an error number, by kind
};

// Problems of a run; this library only reads such sets.
struct TransactionProblemSet {
    int32_t count;
    int32_t capacity;
    TransactionProblem* problems;
};

// Prints the sense of a dependency and its version to fp: a blank, '<',
// '>' and '=' for the bits set, a blank and the version. Nothing for flags
// 0; flags without sense bits still print both blanks and the version.
void printDependencyFlags(FILE* fp, const char* version, int32_t flags);

// 0 when the two records count as the same problem, else 1: the same
// sense, and no field where both sides have a text (or nonzero flags) that
// differ. A NULL text matches anything; the header and suggestions are not
// compared.
int dependencyProblemCompare(const DependencyProblem* a, const DependencyProblem* b);

// Prints one line per problem, leaving out a record equal to an earlier
// one: a tab, the needed name with its flags and version, then " is needed
// by name-version-release" or " conflicts with name-version-release".
// Suggestions are not printed.
void vokPrintDependencyProblems(FILE* fp, const DependencyProblem* problems, int count);

// The translated sentence of a problem: a new text that the caller frees.
char* vokProblemText(const TransactionProblem* problem);
// Prints the sentence and a line feed to fp.
void vokProblemPrint(FILE* fp, const TransactionProblem* problem);
// Prints every problem of the set that is not ignored, in order; fp NULL
// is standard error. Nothing for a NULL set.
void vokProblemSetPrint(FILE* fp, const TransactionProblemSet* set);

#endif
