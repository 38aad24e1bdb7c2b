// The public file API: descriptor objects opened by path and mode string,
// read, written, sought and closed through their stack of I/O layers.
#ifndef VOK_VOKIO_VOKIO_H
#define VOK_VOKIO_VOKIO_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct FileDesc;
struct IoVector;
using FD_t = FileDesc*;
using FDIO_t = const IoVector*;

// The layer kinds. A layer's kind is told by comparing its table with these.
extern FDIO_t fdio;
extern FDIO_t ufdio;
extern FDIO_t gzdio;
extern FDIO_t bzdio;
extern FDIO_t fpio;
// The block allocator's layer; NULL until the database registers it.
extern FDIO_t fadio;
void fadioRegister(FDIO_t io);

// Splits a mode such as "rb.ufdio" or "w9.gzdio". Buffers get at most
// size - 1 characters and a NUL. *layerName points into mode, or stays
// untouched when there is none; flags get the open(2) flags. An invalid
// first character leaves stdioBuf empty.
void parseOpenMode(const char* mode, char* stdioBuf, size_t stdioSize,
                   char* otherBuf, size_t otherSize, const char** layerName, int* flags);

// Opens path with mode. A failed local open gives NULL with errno set; a
// failed FTP or HTTP open gives an object without descriptor whose Ferror
// is nonzero and whose Fstrerror says why (Fclose it like any other).
FD_t Fopen(const char* path, const char* mode);
// Pushes the layer the mode names onto fd; returns fd or the pushed stack,
// NULL when the push failed (fd stays open then).
FD_t Fdopen(FD_t fd, const char* mode);
// Items (stdio layer) or bytes read/written; -2 when the top layer cannot.
ssize_t Fread(void* buf, size_t size, size_t nmemb, FD_t fd);
ssize_t Fwrite(const void* buf, size_t size, size_t nmemb, FD_t fd);
int Fseek(FD_t fd, int64_t offset, int whence);
// Closes and pops every layer, then drops the reference Fopen gave.
// Returns the first failure of the layers (see the unit for layer 0).
int Fclose(FD_t fd);
int Fflush(FD_t fd);
int Ferror(FD_t fd);        // 0, or nonzero after an error; -1 for NULL
int Fileno(FD_t fd);        // first descriptor from the top, -1 if none
int Fcntl(FD_t fd, int op, void* arg);
const char* Fstrerror(FD_t fd);
const char* fdStrerror(FD_t fd);

// Size of the descriptor's content: announced length, else the size of a
// local regular file, else -1 (pipes, FIFOs, devices: read to the end).
int64_t fdSize(FD_t fd);

// Reads all of path into a new NUL-terminated buffer (freed by the caller).
// 0 on success (an empty input of any kind gives a NULL buffer), 1 read
// failed, 2 open failed; on failure *buf is NULL and *len 0.
int vokReadWholeFile(const char* path, char** buf, ssize_t* len);

// Process-wide switches.
extern int ioDebug;      // "***" diagnostics when nonzero; trace bits below
extern int fpioEnabled;  // 0: "fpio" pushes nothing

#endif
