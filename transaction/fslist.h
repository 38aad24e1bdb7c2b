// The mounted filesystems, and the disk space a package's files need on
// each of them.
#ifndef VOK_TRANSACTION_FSLIST_H
#define VOK_TRANSACTION_FSLIST_H

#include <cstdint>

// The list is process-wide: one entry per line of the mount table
// (/proc/self/mounts) whose mount point could be examined with stat(), in
// table order. No list exists at program start.

// Hands out the NULL-ended array of mount points (NULL when no list exists;
// it belongs to the list and lives until vokFilesystemListFree) and the
// number of entries (0 when no list exists). Either place may be NULL. Never
// builds the list. Always 0.
int vokFilesystemList(const char*** names, int* count);

// Builds the list anew. A mount point that cannot be examined is left out
// (a debug line says why). 0, or 1 when the mount table cannot be read
// (logged as an error; no list exists then).
int vokFilesystemListBuild(void);

// Forgets the list and everything it handed out.
void vokFilesystemListFree(void);

// The bytes the files need per filesystem: paths[i] (fileCount of them) has
// sizes[i] bytes; a path not beginning with '/' lies in %{_sourcedir} ("."
// when that is unset or relative). A directory that does not exist yet
// counts on the filesystem of its nearest existing ancestor. Builds the list
// when none exists. 0 with, when usage is not NULL, a new array of one sum
// per list entry (free() it); 1 when the list cannot be built, a directory
// cannot be examined or lies on no listed filesystem (logged as errors).
// flags is not used.
int vokFilesystemUsage(const char** paths, const int32_t* sizes, int fileCount, uint64_t** usage,
                       int flags);

// For tests: reads the mount table from path from now on (NULL: the
// process's own table again). The list is not rebuilt.
void vokFilesystemListSetMountTable(const char* path);

#endif
