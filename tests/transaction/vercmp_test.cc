// Version comparison, both ways round, and the comparison of two headers by
// epoch, version and release.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "header/hdrtest.h"
#include "vercmp.h"

namespace {

int sign(int v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// Each pair is compared both ways; the expected signs are a against b and b
// against a. Where both are -1, a segment is missing or of the other kind.
struct Pair {
    std::string a, b;
    int ab, ba;
};

const Pair kPairs[] = {
    {"1.0", "1.0", 0, 0},
    {"1.0", "1-0", 0, 0},
    {"1.0", "1_0", 0, 0},
    {"1.01", "1.1", 0, 0},
    {"0", "00", 0, 0},
    {"1.10", "1.9", 1, -1},
    {"2.0.1", "2.0", 1, -1},
    {"1.0a", "1.0", 1, -1},
    {"1.0a", "1.0.1", -1, -1},
    {"1.1", "1.", -1, -1},
    {"2.0.", "2.0", 1, -1},
    {"", "a", -1, 1},
    {"", "", 0, 0},
    {"", "1", -1, 1},
    {"abc", "abd", -1, 1},
    {"B", "a", -1, 1},
    {"abc", "ab", 1, -1},
    {"1.0~rc1", "1.0", 1, -1},
    // Digit runs beyond any integer type compare by length, then digits.
    {"123456789012345678901234567890", "123456789012345678901234567891", -1, 1},
    {"1" + std::string(30, '0'), std::string(30, '9'), 1, -1},
    {std::string(40, '0') + "7", "7", 0, 0},
    {"1.000000000000000000000000002", "1.2", 0, 0},
    // Leading zeros never make a number longer.
    {"010", "9", 1, -1},
    {"1.002", "1.10", -1, 1},
    // Letters against digits: the first text decides the kind, the other
    // has no such segment.
    {"a", "1", -1, -1},
    {"1.a", "1.1", -1, -1},
    {"1a", "1b", -1, 1},
    {"1a2", "1a10", -1, 1},
    // Bytes above 0x7f are separators, never part of a segment.
    {"1\xff" "2", "1.2", 0, 0},
    {"1.\xc3\xa9" "2", "1.2", 0, 0},
    {"\xc3\xa9", "", 1, -1},
    {"1\x80", "1", 1, -1},
    {"1", "\xc3\xa9" "1", 0, 0},
};

std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return "\"" + out + "\"";
}

TEST(VersionCompare, PairsBothWaysRound)
{
    for (const Pair& p : kPairs) {
        EXPECT_EQ(sign(vokVersionCompare(p.a.c_str(), p.b.c_str())), p.ab) << printable(p.a) << " vs " << printable(p.b);
        EXPECT_EQ(sign(vokVersionCompare(p.b.c_str(), p.a.c_str())), p.ba) << printable(p.b) << " vs " << printable(p.a);
    }
}

TEST(VersionCompare, ATextEqualsItself)
{
    for (const Pair& p : kPairs) {
        EXPECT_EQ(vokVersionCompare(p.a.c_str(), p.a.c_str()), 0) << printable(p.a);
        EXPECT_EQ(vokVersionCompare(p.b.c_str(), std::string(p.b).c_str()), 0) << printable(p.b);
    }
}

TEST(VersionCompare, LeavesItsInputsAlone)
{
    // The segments are compared where they lie: nothing is cut or copied
    // into the caller's texts, which may be read-only.
    static const char a[] = "1.2a-3";
    static const char b[] = "1.2b.3";
    EXPECT_LT(vokVersionCompare(a, b), 0);
    EXPECT_STREQ(a, "1.2a-3");
    EXPECT_STREQ(b, "1.2b.3");
}

// A header with a name, then epoch, version and release where given.
struct Evr {
    std::optional<int32_t> epoch;
    const char* version;
    const char* release;
};

hdrtest::HeaderPtr evrHeader(const Evr& e)
{
    hdrtest::HeaderPtr h(hdrNew());
    hdrAddEntry(h.get(), VOKTAG_NAME, VOK_STRING_TYPE, "foo", 1);
    if (e.epoch)
        hdrAddEntry(h.get(), VOKTAG_EPOCH, VOK_INT32_TYPE, &*e.epoch, 1);
    if (e.version)
        hdrAddEntry(h.get(), VOKTAG_VERSION, VOK_STRING_TYPE, e.version, 1);
    if (e.release)
        hdrAddEntry(h.get(), VOKTAG_RELEASE, VOK_STRING_TYPE, e.release, 1);
    return h;
}

TEST(HeaderCompare, EpochThenVersionThenRelease)
{
    struct Case {
        const char* name;
        Evr a, b;
        int want;
    } cases[] = {
        {"an epoch of 0 beats none", {0, "1.0", "1"}, {std::nullopt, "9.0", "9"}, 1},
        {"none loses to an epoch of 0", {std::nullopt, "9.0", "9"}, {0, "1.0", "1"}, -1},
        {"smaller epoch, larger version", {1, "9.0", "9"}, {2, "1.0", "1"}, -1},
        {"epochs compare signed", {-1, "1.0", "1"}, {1, "1.0", "1"}, -1},
        {"equal epochs go on to versions", {3, "1.10", "1"}, {3, "1.9", "1"}, 1},
        {"no epochs go on to versions", {std::nullopt, "2.0", "1"}, {std::nullopt, "2.0.1", "1"}, -1},
        {"equal versions go on to releases", {std::nullopt, "1.0", "10"}, {std::nullopt, "1.0", "9"}, 1},
        {"all equal", {7, "1.0", "1"}, {7, "1.0", "1"}, 0},
        {"a missing release reads as empty", {std::nullopt, "1.0", nullptr}, {std::nullopt, "1.0", "1"}, -1},
        {"two missing releases are equal", {std::nullopt, "1.0", nullptr}, {std::nullopt, "1.0", nullptr}, 0},
        {"a missing version reads as empty", {std::nullopt, nullptr, "1"}, {std::nullopt, "0", "1"}, -1},
        {"the result is only -1, 0 or 1", {std::nullopt, "abc", "1"}, {std::nullopt, "abz", "1"}, -1},
    };
    for (const Case& c : cases) {
        hdrtest::HeaderPtr a = evrHeader(c.a), b = evrHeader(c.b);
        EXPECT_EQ(hdrCompareEVR(a.get(), b.get()), c.want) << c.name;
        EXPECT_EQ(hdrCompareEVR(b.get(), a.get()), -c.want) << c.name << " (reversed)";
    }
}

TEST(HeaderCompare, AnEpochOfAnotherTypeCountsAsNone)
{
    hdrtest::HeaderPtr a = evrHeader({std::nullopt, "1.0", "1"});
    hdrAddEntry(a.get(), VOKTAG_EPOCH, VOK_STRING_TYPE, "5", 1);
    hdrtest::HeaderPtr b = evrHeader({std::nullopt, "1.0", "1"});
    EXPECT_EQ(hdrCompareEVR(a.get(), b.get()), 0);
}

}  // namespace
