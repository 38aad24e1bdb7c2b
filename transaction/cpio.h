// The payload archive: SVR4 portable ASCII ("newc") cpio headers, the
// trailer record, and the texts of the cpio error codes. Bytes move through
// the file state machine's archive stages, which count the position.
#ifndef VOK_TRANSACTION_CPIO_H
#define VOK_TRANSACTION_CPIO_H

#include <sys/stat.h>

struct FileStateMachine;

// Results of the archive code and of the file state machine. With bit
// 0x8000 a system call failed and errno holds the cause.
enum CpioError : int {
    CPIOERR_CHECK_ERRNO = 0x8000,

    CPIOERR_BAD_MAGIC = 2,
    CPIOERR_BAD_HEADER = 3,
    CPIOERR_HEADER_TOO_BIG = 22,
    CPIOERR_TRAILER = 23,  // end of the archive; never a failure
    CPIOERR_UNKNOWN_TYPE = 24,
    CPIOERR_MISSING_LINKS = 25,
    CPIOERR_MD5_MISMATCH = 26,
    CPIOERR_INTERNAL = 27,
    CPIOERR_NOT_IN_HEADER = 28,

    CPIOERR_OPEN = 0x8004,
    CPIOERR_CHMOD = 0x8005,
    CPIOERR_CHOWN = 0x8006,
    CPIOERR_WRITE = 0x8007,
    CPIOERR_UTIME = 0x8008,
    CPIOERR_UNLINK = 0x8009,
    CPIOERR_RENAME = 0x800a,
    CPIOERR_SYMLINK = 0x800b,
    CPIOERR_STAT = 0x800c,
    CPIOERR_LSTAT = 0x800d,
    CPIOERR_MKDIR = 0x800e,
    CPIOERR_RMDIR = 0x800f,
    CPIOERR_MKNOD = 0x8010,
    CPIOERR_MKFIFO = 0x8011,
    CPIOERR_LINK = 0x8012,
    CPIOERR_READLINK = 0x8013,
    CPIOERR_READ = 0x8014,
    CPIOERR_COPY = 0x8015,
};

// Bytes of a header before the name; the magic the writer uses.
inline constexpr unsigned CPIO_HEADER_SIZE = 110;
inline constexpr const char* CPIO_NEWC_MAGIC = "070701";
inline constexpr const char* CPIO_CRC_MAGIC = "070702";
inline constexpr const char* CPIO_TRAILER = "TRAILER!!!";
// Longest name size (with its NUL) the reader takes.
inline constexpr unsigned CPIO_MAX_NAMESIZE = 4096;

// Writes the header for st and the machine's path as its name, then the
// name's padding: 0 or the archive stage's error (CPIOERR_WRITE for a short
// write); CPIOERR_HEADER_TOO_BIG for a name of CPIO_MAX_NAMESIZE bytes or
// more. The machine's rdbuf holds the bytes meanwhile. Numbers are written
// as their low 32 bits.
int cpioWriteHeader(FileStateMachine* fsm, struct stat* st);
// Writes the trailer record and its padding: 0 or an error code.
int cpioWriteTrailer(FileStateMachine* fsm);
// Reads the next header and name (the caller has skipped the padding before
// it) into st and a new path of the machine: 0, or CPIOERR_READ for a short
// header, CPIOERR_BAD_HEADER for a bad magic, a field that is not 8
// hexadecimal characters, a name size of 0 or above CPIO_MAX_NAMESIZE (or
// not below the work buffer), or a name without its NUL; the archive
// stage's own error as it is (CPIOERR_READ for a short name). path is NULL
// after a failure. Sizes are unsigned 32-bit.
int cpioReadHeader(FileStateMachine* fsm, struct stat* st);
// Converts the width characters at field in base; *end points after the
// last character the conversion took (field + width when it took all).
unsigned long cpioParseHex(const char* field, const char** end, int base, int width);
// "cpio: " and the message for code, with " failed - " and errno's text for
// codes with bit 0x8000; a static buffer of 256 bytes that the next call
// overwrites. errno is left as it was.
const char* cpioErrorText(int code);

#endif
