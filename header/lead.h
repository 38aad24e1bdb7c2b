// The 96-byte lead at the start of every package file, and its reading and
// writing through a descriptor object.
#ifndef VOK_HEADER_LEAD_H
#define VOK_HEADER_LEAD_H

#include <cstddef>
#include <cstdint>

#include "vokio.h"

inline constexpr size_t LEAD_SIZE = 96;
inline constexpr unsigned char LEAD_MAGIC[4] = {0xed, 0xab, 0xee, 0xdb};

enum {
    LEAD_TYPE_BINARY = 0,
    LEAD_TYPE_SOURCE = 1,
};

// The kind of signature section that follows the lead.
enum {
    LEAD_SIGTYPE_NONE = 0,
    LEAD_SIGTYPE_OLDPGP = 1,           // a 256-byte old-style PGP block
    LEAD_SIGTYPE_UNSUPPORTED = 2,
    LEAD_SIGTYPE_INTERNAL_A = 3,       // old internal-only kinds, refused
    LEAD_SIGTYPE_INTERNAL_B = 4,
    LEAD_SIGTYPE_HEADER = 5,           // padded signature header, size checked
    LEAD_SIGTYPE_HEADER_NOSIZE = 6,    // the same without the size check
};

// Laid out exactly as on disk, so the 96 bytes of a file land in it as they
// are; the integers are big-endian on disk and in host order after a read.
struct Lead {
    unsigned char magic[4];
    unsigned char major;
    unsigned char minor;
    int16_t type;
    int16_t archNum;
    char name[66];  // NUL-padded; a 66-byte name has no terminator
    int16_t osNum;
    int16_t signatureType;
    char reserved[16];
};

static_assert(sizeof(Lead) == LEAD_SIZE);
static_assert(offsetof(Lead, type) == 6 && offsetof(Lead, archNum) == 8 &&
              offsetof(Lead, name) == 10 && offsetof(Lead, osNum) == 76 &&
              offsetof(Lead, signatureType) == 78 && offsetof(Lead, reserved) == 80);

// Reads one lead from fd's current position into *lead (first zeroed).
// Returns 0, or 1 when fewer than 96 bytes arrived: then "read failed: %s
// (%d)\n" is logged and *lead keeps the bytes read, unconverted. Leads of
// major 0 and 1 keep signatureType's two bytes as stored. The magic is not
// checked.
int vokReadLead(FD_t fd, Lead* lead);

// Writes *lead as 96 bytes at fd's current position, with the correct magic
// whatever lead->magic holds and every integer big-endian. Returns 0, or 1
// when the write did not take all 96 bytes. *lead is not changed.
int vokWriteLead(FD_t fd, const Lead* lead);

#endif
