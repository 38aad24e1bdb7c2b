// Reader of OpenPGP public keys in ASCII armor, and the armor name tables.
#ifndef VOK_VOKIO_ARMOR_H
#define VOK_VOKIO_ARMOR_H

#include <cstddef>
#include <cstdint>

#include "pgp.h"

extern const PgpNameTable pgpArmorTable[];     // block types: 2 "PUBLIC KEY BLOCK"
extern const PgpNameTable pgpArmorKeyTable[];  // armor header keys: "Version: " ...

// Reads the file fileName and finds its first armored public key block.
// Lines may end in "\n" or "\r\n"; the last line may lack its end.
//  2: a block was found and its checksum fits: *packets (when packets is
//     not NULL) gets the decoded bytes in a new block (free() it) and
//     *length their count.
//  0: the file is text holding no public key block, or begins with a zero
//     byte.
// -1: the file cannot be read or is empty, holds binary packets, names an
//     armor type not in the table, has a malformed end line, or its block
//     does not decode or fails the checksum.
// On every result but 2, *packets gets NULL and *length the length of the
// file as read (0 when nothing was read). Nothing is printed.
int pgpReadArmor(const char* fileName, uint8_t** packets, size_t* length);

#endif
