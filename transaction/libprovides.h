// The capabilities of the library itself ("voklib(...)"), which answer
// requirements that no package provides.
#ifndef VOK_TRANSACTION_LIBPROVIDES_H
#define VOK_TRANSACTION_LIBPROVIDES_H

#include <cstdint>
#include <cstdio>

// One built-in capability; the table ends with a NULL name.
struct LibProvide {
    const char* name;
    const char* version;  // "version-release"
    int32_t flags;        // dependency flags
    const char* description;
};

extern const LibProvide libProvides[];

// 1 when a built-in capability satisfies the requirement, else 0.
int vokCheckLibProvide(const char* name, const char* version, int32_t flags);
// Prints the table: each name with its sense and version, then its
// description on a line of its own after a tab.
void vokShowLibProvides(FILE* fp);
// The number of capabilities. Each out-pointer given receives an array of
// count + 1 elements (the last NULL or 0) that the caller frees; the texts
// are the table's own.
int vokGetLibProvides(const char*** names, int32_t** flags, const char*** versions);

#endif
