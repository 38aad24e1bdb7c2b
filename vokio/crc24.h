// The 24-bit checksum of OpenPGP ASCII armor.
#ifndef VOK_VOKIO_CRC24_H
#define VOK_VOKIO_CRC24_H

#include <cstddef>
#include <cstdint>

// CRC-24 of length bytes: initial value 0xB704CE, generator 0x1864CFB, most
// significant bit first; the result fits in 24 bits. data may be NULL when
// length is 0.
uint32_t crc24(const uint8_t* data, size_t length);

#endif
