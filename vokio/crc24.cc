// The 24-bit checksum of OpenPGP ASCII armor, bit by bit: armor blocks are
// small and the checksum is never on a hot path.
#include "crc24.h"

uint32_t crc24(const uint8_t* data, size_t length)
{
    constexpr uint32_t kInit = 0xB704CE;
    constexpr uint32_t kPoly = 0x1864CFB;
    uint32_t crc = kInit;
    for (size_t i = 0; i < length; i++) {
        crc ^= static_cast<uint32_t>(data[i]) << 16;
        for (int bit = 0; bit < 8; bit++) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= kPoly;
        }
    }
    return crc & 0xFFFFFF;
}
