// The armor checksum: the standard check values and the checksum GnuPG
// wrote under its own armored export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crc24.h"
#include "crypto.h"
#include "support/tempdir.h"

namespace {

struct Case {
    const char* name;
    std::string bytes;
    uint32_t crc;
};

const Case kCases[] = {
    {"empty", "", 0xB704CE},
    {"check string", "123456789", 0x21CF02},
};

TEST(Crc24, KnownValues)
{
    // With a length of 0 the pointer isn't read, so null is allowed and the result is the start
    // value of the checksum.
    EXPECT_EQ(crc24(nullptr, 0), 0xB704CEu);
    for (const Case& c : kCases) {
        EXPECT_EQ(crc24(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.crc)
            << c.name;
    }
}

TEST(Crc24, ResultStaysWithin24Bits)
{
    std::string bytes = patternBytes(4096, 3);
    // Steps of 97 give 43 lengths from 0 to 4074. The mask keeps bits 24 to 31, which must be
    // clear.
    for (size_t n = 0; n < bytes.size(); n += 97)
        EXPECT_EQ(crc24(reinterpret_cast<const uint8_t*>(bytes.data()), n) & ~0xFFFFFFu, 0u);
}

// The last base64 line of gpg --armor output is '=' and the checksum.
TEST(Crc24, MatchesTheChecksumGnuPGWrote)
{
    std::string dir = std::string(getenv("VOK_SOURCE_DIR")) + "/tests/vokio/pgp/";
    std::string binary = readFile(dir + "rsa.pub");
    std::string armor = readFile(dir + "rsa.asc");
    size_t eq = armor.find("\n=");
    ASSERT_NE(eq, std::string::npos);
    // Skips the newline and the "=". Four base64 characters hold the three checksum bytes.
    std::string sumText = armor.substr(eq + 2, 4);
    void* sum = nullptr;
    size_t sumLength = 0;
    ASSERT_EQ(b64decode(sumText.c_str(), &sum, &sumLength), 0);
    ASSERT_EQ(sumLength, 3u);
    const uint8_t* s = static_cast<const uint8_t*>(sum);
    // The high byte comes first: 21 CF 02 gives 0x21CF02. The length check above makes s[2] valid.
    uint32_t expected = (uint32_t{s[0]} << 16) | (uint32_t{s[1]} << 8) | s[2];
    free(sum);
    EXPECT_EQ(crc24(reinterpret_cast<const uint8_t*>(binary.data()), binary.size()), expected);
}

}  // namespace
