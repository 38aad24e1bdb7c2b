// The crypto adapter: word order of the hash results, reuse of a state block
// after a digest, the byte swap, big numbers from hexadecimal text, and
// base64 both ways (checked against the base64 program).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto.h"
#include "support/run.h"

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

struct HexCase {
    const char* name;
    const char* hex;
    int rc;
    const char* value;  // lowercase, without leading zeros; "" when refused
};

const HexCase kHexCases[] = {
    {"plain", "10001", 0, "10001"},
    {"uppercase", "ABCDEF0123", 0, "abcdef0123"},
    {"leading zeros", "000000ff", 0, "ff"},
    {"zero", "0000", 0, "0"},
    {"long", "8000000000000000000000000000000000000001", 0,
     "8000000000000000000000000000000000000001"},
    {"empty", "", -1, ""},
    {"sign", "-1f", -1, ""},
    {"foreign character", "12g4", -1, ""},
    {"trailing blank", "1234 ", -1, ""},
};

TEST(CryptoNumbers, SetFromHexReadsTheWholeText)
{
    for (const HexCase& c : kHexCases) {
        mp32number n{};
        EXPECT_EQ(mp32nsethex(&n, c.hex), c.rc) << c.name;
        EXPECT_EQ(mp32nhex(&n), c.value) << c.name;
        mp32barrett b{};
        EXPECT_EQ(mp32bsethex(&b, c.hex), c.rc) << c.name;
        EXPECT_EQ(mp32bhex(&b), c.value) << c.name;
        mp32nfree(&n);
        mp32bfree(&b);
        EXPECT_EQ(n.bn, nullptr);
        EXPECT_EQ(b.bn, nullptr);
    }
}

TEST(CryptoNumbers, SettingReplacesAndFreeingTwiceIsHarmless)
{
    rsapk pk{};
    ASSERT_EQ(mp32bsethex(&pk.n, "c0ffee"), 0);
    ASSERT_EQ(mp32bsethex(&pk.n, "beef"), 0);
    ASSERT_EQ(mp32nsethex(&pk.e, "3"), 0);
    EXPECT_EQ(mp32bhex(&pk.n), "beef");
    // A refused text empties the number rather than keeping the old value.
    EXPECT_EQ(mp32nsethex(&pk.e, "x"), -1);
    EXPECT_EQ(mp32nhex(&pk.e), "");
    rsapkFree(&pk);
    rsapkFree(&pk);
    EXPECT_EQ(pk.n.bn, nullptr);
}

struct DecodeCase {
    const char* name;
    const char* text;
    int rc;
    std::string bytes;
};

const DecodeCase kDecodeCases[] = {
    {"empty", "", 0, ""},
    {"one block", "YWJj", 0, "abc"},
    {"padded", "YWI=", 0, "ab"},
    {"two pads", "YQ==", 0, "a"},
    {"line ends skipped", "YW\nJj\nZGVm\n", 0, "abcdef"},
    {"crlf line ends skipped", "YWJj\r\nZGVm\r\n", 0, "abcdef"},
    {"binary", "AP8Q", 0, std::string("\x00\xff\x10", 3)},
    {"foreign character", "YW*j", -1, ""},
    {"missing pad", "YWI", -1, ""},
    {"data after the pad", "YQ==YWJj", -1, ""},
};

TEST(CryptoBase64, DecodeSkipsLineEndsAndRefusesForeignText)
{
    for (const DecodeCase& c : kDecodeCases) {
        void* data = reinterpret_cast<void*>(1);
        size_t length = 99;
        int rc = b64decode(c.text, &data, &length);
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == 0) {
            ASSERT_NE(data, nullptr) << c.name;
            EXPECT_EQ(std::string(static_cast<char*>(data), length), c.bytes) << c.name;
            free(data);
        }
    }
}

TEST(CryptoBase64, EncodeAgreesWithTheBase64ProgramAndRoundTrips)
{
    if (!haveProgram("base64"))
        GTEST_SKIP() << "no base64 program";
    for (size_t n : {0, 1, 2, 3, 53, 54, 55, 100, 108, 1000}) {
        std::string bytes;
        for (size_t i = 0; i < n; i++)
            bytes += static_cast<char>((i * 151 + 7) & 0xff);
        char* text = b64encode(bytes.data(), bytes.size());
        ASSERT_NE(text, nullptr);
        RunResult want = runCommand("base64 -w 72", bytes);
        EXPECT_EQ(text, want.out) << n << " bytes";

        void* data = nullptr;
        size_t length = 0;
        ASSERT_EQ(b64decode(text, &data, &length), 0) << n << " bytes";
        EXPECT_EQ(std::string(static_cast<char*>(data), length), bytes) << n << " bytes";
        free(data);
        free(text);
    }
}

}  // namespace
