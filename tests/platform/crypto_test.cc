// The hash adapter: word order of the results, reuse of a state block after
// a digest, and the byte swap.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto.h"

namespace {

struct Algorithm {
    const char* name;
    size_t paramSize;
    int (*reset)(void*);
    int (*update)(void*, const uint8_t*, size_t);
    int (*digest)(void*, uint32_t*);
    std::vector<uint32_t> ofAbc;  // the standard digest of "abc", read big-endian
    std::vector<uint32_t> ofEmpty;
};

const Algorithm kAlgorithms[] = {
    {"md5", md5ParamSize, md5Reset, md5Update, md5Digest,
     {0x90015098, 0x3cd24fb0, 0xd6963f7d, 0x28e17f72},
     {0xd41d8cd9, 0x8f00b204, 0xe9800998, 0xecf8427e}},
    {"sha1", sha1ParamSize, sha1Reset, sha1Update, sha1Digest,
     {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d},
     {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709}},
};

TEST(Crypto, WordsHoldTheEarliestByteMostSignificant)
{
    for (const Algorithm& a : kAlgorithms) {
        std::vector<uint64_t> block(a.paramSize / 8 + 1);
        void* param = block.data();
        EXPECT_EQ(a.reset(param), 0);
        EXPECT_EQ(a.update(param, reinterpret_cast<const uint8_t*>("a"), 1), 0);
        EXPECT_EQ(a.update(param, reinterpret_cast<const uint8_t*>("bc"), 2), 0);
        std::vector<uint32_t> words(a.ofAbc.size());
        EXPECT_EQ(a.digest(param, words.data()), 0);
        EXPECT_EQ(words, a.ofAbc) << a.name;

        // The digest leaves the block ready for the next message.
        EXPECT_EQ(a.digest(param, words.data()), 0);
        EXPECT_EQ(words, a.ofEmpty) << a.name << " after a digest";
    }
}

TEST(Crypto, ResetDiscardsFedBytes)
{
    for (const Algorithm& a : kAlgorithms) {
        std::vector<uint64_t> block(a.paramSize / 8 + 1);
        a.reset(block.data());
        a.update(block.data(), reinterpret_cast<const uint8_t*>("xyz"), 3);
        a.reset(block.data());
        a.update(block.data(), reinterpret_cast<const uint8_t*>("abc"), 3);
        std::vector<uint32_t> words(a.ofAbc.size());
        a.digest(block.data(), words.data());
        EXPECT_EQ(words, a.ofAbc) << a.name;
    }
}

TEST(Crypto, Swapu32ReversesTheBytes)
{
    EXPECT_EQ(swapu32(0x11223344u), 0x44332211u);
    EXPECT_EQ(swapu32(0x000000ffu), 0xff000000u);
    EXPECT_EQ(swapu32(swapu32(0x8badf00du)), 0x8badf00du);
}

}  // namespace
