// Writes allocator files byte by byte for the tests: a file header and a
// row of blocks whose words the test states, sound or damaged.
#ifndef VOK_TESTS_DB_FADIMAGE_H
#define VOK_TESTS_DB_FADIMAGE_H

#include <cstdint>
#include <initializer_list>
#include <string>

namespace fadimage {

// The 32-bit little-endian word v.
inline std::string word(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

inline uint32_t wordAt(const std::string& s, size_t offset)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(s.at(offset + i));
    return v;
}

inline void putWord(std::string& s, size_t offset, uint32_t v)
{
    s.replace(offset, 4, word(v));
}

struct Block {
    uint32_t size;
    uint32_t freeNext = 0;
    uint32_t freePrev = 0;
    uint32_t isFree = 0;
};

inline Block used(uint32_t size) { return {size, 0, 0, 0}; }
inline Block freed(uint32_t size, uint32_t next, uint32_t prev) { return {size, next, prev, 1}; }

// The file header, then each block from offset 8 on: header words, zero
// data, trailer {size, isFree}.
inline std::string image(uint32_t firstFree, std::initializer_list<Block> blocks)
{
    std::string s = word(0x02050920) + word(firstFree);
    for (const Block& b : blocks) {
        std::string block = word(b.size) + word(b.freeNext) + word(b.freePrev) + word(b.isFree);
        block.resize(b.size - 8, '\0');
        block += word(b.size) + word(b.isFree);
        s += block;
    }
    return s;
}

}  // namespace fadimage

#endif
