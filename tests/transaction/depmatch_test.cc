// Dependency matching: dependency texts, version splitting, the range
// overlap test over every sense combination, and matching against a
// header's provides and its own version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgdb.h"
#include "depends.h"
#include "header/hdrtest.h"
#include "support/capture.h"
#include "support/pkgwriter.h"
#include "transtest.h"
#include "vercmp.h"
#include "voklog.h"

namespace {

using hdrtest::HeaderPtr;
using namespace transtest;

std::string text(const char* label, const char* name, const char* version, int32_t flags)
{
    char* t = dependencyText(label, name, version, flags);
    std::string s = t;
    free(t);
    return s;
}

TEST(DependencyText, EachPartOnlyWhenPresent)
{
    EXPECT_EQ(text("R", "perl", "5.6", 0xC), "R perl >= 5.6");
    EXPECT_EQ(text(nullptr, "perl", "5.6", 0xC), "perl >= 5.6");
    EXPECT_EQ(text(nullptr, "perl", nullptr, 0), "perl");
    EXPECT_EQ(text("C", "perl", "", 0x2), "C perl <");
    EXPECT_EQ(text(nullptr, "perl", "1", 0), "perl 1");
    EXPECT_EQ(text(nullptr, "foo", "1", 0xE), "foo <>= 1");
    EXPECT_EQ(text(nullptr, "foo", "1", 0x40 | SENSE_LESS), "foo < 1");  // only the sense bits print
    EXPECT_EQ(text(nullptr, nullptr, "1", SENSE_EQUAL), "= 1");
}

TEST(SplitVersion, EpochVersionRelease)
{
    struct Case {
        const char* text;
        const char *epoch, *version, *release;  // nullptr: none
    } cases[] = {
        {":1.0", "0", "1.0", nullptr},
        {"2:1.0-3-4", "2", "1.0-3", "4"},
        {"abc:1.0", nullptr, "abc:1.0", nullptr},
        {"1.0", nullptr, "1.0", nullptr},
        {"1.0-2", nullptr, "1.0", "2"},
        {"12-3", nullptr, "12", "3"},
        {"5:", "5", "", nullptr},
        {"", nullptr, "", nullptr},
        {"1:2:3", "1", "2:3", nullptr},
    };
    auto show = [](const char* s) { return s ? std::string(s) : std::string("<none>"); };
    for (const Case& c : cases) {
        std::string copy = c.text;
        const char *epoch = "x", *version = "x", *release = "x";
        splitVersion(copy.data(), &epoch, &version, &release);
        EXPECT_EQ(show(epoch), show(c.epoch)) << c.text;
        EXPECT_EQ(show(version), show(c.version)) << c.text;
        EXPECT_EQ(show(release), show(c.release)) << c.text;
        std::string again = c.text;
        splitVersion(again.data(), nullptr, nullptr, nullptr);  // every out-pointer may be NULL
    }
}

class Overlap : public ::testing::Test {
protected:
    void SetUp() override
    {
        logReset();
        logSetCallback(dbsupport::keepRecords);
    }
    void TearDown() override { logReset(); }
};

struct Range {
    const char* version;
    int32_t flags;
};

// The ranges of foo, A against B.
struct OverlapCase {
    Range a, b;
    int want;
};

std::string describe(const OverlapCase& c)
{
    return text(nullptr, "foo", c.a.version, c.a.flags) + " vs " + text(nullptr, "foo", c.b.version, c.b.flags);
}

TEST_F(Overlap, EverySenseCombination)
{
    // A range admits a value when the value's order against the bound is
    // among its senses; two ranges overlap when a value lies in both. The
    // sample values lie below, on and between the bounds and above them.
    const int32_t senses[] = {LT, LE, EQ, GE, GT, LT | GT};
    const char* bounds[] = {"1.0", "2.0", "3.0"};
    const char* samples[] = {"0.5", "1.0", "1.5", "2.0", "2.5", "3.0", "3.5"};
    auto admits = [](const char* bound, int32_t flags, const char* value) {
        int cmp = vokVersionCompare(value, bound);
        return (cmp < 0 && (flags & LT)) || (cmp == 0 && (flags & EQ)) || (cmp > 0 && (flags & GT));
    };
    for (int32_t fa : senses) {
        for (int32_t fb : senses) {
            for (const char* vb : bounds) {
                bool want = false;
                for (const char* v : samples)
                    want = want || (admits("2.0", fa, v) && admits(vb, fb, v));
                OverlapCase c{{"2.0", fa}, {vb, fb}, want};
                EXPECT_EQ(vokDepRangesOverlap("foo", "2.0", fa, "foo", vb, fb), c.want) << describe(c);
                EXPECT_EQ(vokDepRangesOverlap("foo", vb, fb, "foo", "2.0", fa), c.want) << describe(c) << " reversed";
            }
        }
    }
}

TEST_F(Overlap, TheNamedCases)
{
    const OverlapCase cases[] = {
        // Unversioned sides overlap everything of the name.
        {{"", 0}, {"1.0", LT}, 1},
        {{"1.0", 0}, {"1.0", LT}, 1},
        {{"2.0", GE}, {"", EQ}, 1},
        {{"2.0", GE}, {"1.9", EQ}, 0},
        {{"2.0", GE}, {"2.0", EQ}, 1},
        {{"2.0", LT}, {"1.0", GT}, 1},
        {{"1.0", GT}, {"2.0", LT}, 1},
        {{"1.0", LT}, {"2.0", GT}, 0},
        // Epochs.
        {{"1:1.0", EQ}, {"1.0", EQ}, 1},  // B lacks one: assumed the same as A's
        {{"1.0", EQ}, {"1:1.0", EQ}, 0},  // B's epoch makes A older
        {{"0:1.0", EQ}, {"1.0", EQ}, 1},
        {{"1.0", EQ}, {"0:1.0", EQ}, 1},
        {{"1:1.0", EQ}, {"2:0.5", LT}, 1},
        {{"3:1.0", GE}, {"2:9.0", LE}, 0},
        {{"10:1.0", EQ}, {"9:1.0", GT}, 1},  // epochs compare as numbers
        {{":1.0", EQ}, {"0:1.0", EQ}, 1},
        // Releases: missing on one side matches any.
        {{"1.0", EQ}, {"1.0-5", EQ}, 1},
        {{"1.0-5", EQ}, {"1.0", EQ}, 1},
        {{"1.0-5", EQ}, {"1.0-6", EQ}, 0},
        {{"1.0-5", LT}, {"1.0-4", EQ}, 1},
        {{"1.0-5", GT}, {"1.0-4", EQ}, 0},
        {{"1.0-", EQ}, {"1.0-4", EQ}, 1},  // an empty release is a missing one
        {{"1:1.0-5", GE}, {"1:1.0-5", LE}, 1},
    };
    for (const OverlapCase& c : cases)
        EXPECT_EQ(vokDepRangesOverlap("foo", c.a.version, c.a.flags, "foo", c.b.version, c.b.flags), c.want)
            << describe(c);
}

TEST_F(Overlap, DifferentNamesNeverOverlap)
{
    EXPECT_EQ(vokDepRangesOverlap("foo", "", 0, "bar", "", 0), 0);
    EXPECT_EQ(vokDepRangesOverlap("foo", "1", EQ, "foo2", "1", EQ), 0);
}

TEST_F(Overlap, AHugeEpochIsLargeNotUndefined)
{
    // Beyond the range of long the digits read as its largest value: still
    // above 0, so B's missing epoch is assumed equal.
    const std::string huge = std::string(40, '9') + ":1.0";
    EXPECT_EQ(vokDepRangesOverlap("foo", huge.c_str(), EQ, "foo", "1.0", EQ), 1);
    EXPECT_EQ(vokDepRangesOverlap("foo", "1.0", EQ, "foo", huge.c_str(), EQ), 0);
    const std::string other = std::string(40, '9') + "8:1.0";
    EXPECT_EQ(vokDepRangesOverlap("foo", huge.c_str(), EQ, "foo", other.c_str(), LT), 1);  // compared as texts
}

TEST_F(Overlap, DebugLinesOnlyWhenTheMaskPrintsThem)
{
    vokDepRangesOverlap("foo", "1.0", EQ, "foo", "1.0", EQ);
    EXPECT_EQ(logRecordCount(), 0);

    logSetCallback(nullptr);
    logSetMask(0xff);
    CaptureFd err(2);
    EXPECT_EQ(vokDepRangesOverlap("foo", "1:1.0", EQ, "foo", "1.0", GE), 1);
    EXPECT_EQ(vokDepRangesOverlap("foo", "1.0", LT, "foo", "2.0", GT), 0);
    std::string out = err.finish();
    EXPECT_NE(out.find("D: the \"B\" dependency needs an epoch (assuming same as \"A\")\n"
                       "\tA foo = 1:1.0\tB foo >= 1.0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("D:   YES    A foo = 1:1.0\tB foo >= 1.0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("D:   NO     A foo < 1.0\tB foo > 2.0\n"), std::string::npos) << out;
}

// Headers from fixture packages.
HeaderPtr header(const pkgdb::Package& p)
{
    return HeaderPtr(pkgdb::makeHeader(p));
}

TEST_F(Overlap, HeaderProvides)
{
    pkgdb::Package p{"foo", "1.0", "1", "", {}, {}, {}, {}};
    p.provideDeps = {{"libfoo", EQ, "2.0"}, {"libfoo", EQ, "3.0"}, {"bar", 0, ""}};
    HeaderPtr h = header(p);
    const Requirement cases[] = {
        {"libfoo", "3.0", GE, 1},  // the second provide of the name
        {"libfoo", "4.0", GE, 0},
        {"libfoo", "2.5", LT, 1},
        {"bar", "7", GT, 1},      // an unversioned provide
        {"baz", "1", GT, 0},      // no provide of the name
        {"baz", "", 0, 1},        // an unversioned requirement needs no look
        {"baz", nullptr, GT, 1},
    };
    for (const Requirement& c : cases)
        EXPECT_EQ(hdrProvidesMatch(h.get(), c.name, c.version, c.flags), c.want) << c;
}

TEST_F(Overlap, HeaderProvidesWithoutVersionsMatchEverything)
{
    HeaderPtr old = hdrtest::copyLoad(pkgw::legacyBlob({pkgw::stringEntry(VOKTAG_NAME, "old"),
                                                        pkgw::stringArrayEntry(VOKTAG_PROVIDENAME, {"thing"})}));
    EXPECT_EQ(hdrProvidesMatch(old.get(), "other", "9", GE), 1);
    HeaderPtr none = header({"none", "1", "1", "", {}, {}, {}, {}});
    EXPECT_EQ(hdrProvidesMatch(none.get(), "other", "9", GE), 1);
    HeaderPtr onlyVersions = hdrtest::copyLoad(pkgw::legacyBlob(
        {pkgw::stringEntry(VOKTAG_NAME, "v"), pkgw::stringArrayEntry(VOKTAG_PROVIDEVERSION, {"1"})}));
    EXPECT_EQ(hdrProvidesMatch(onlyVersions.get(), "other", "9", GE), 0);
}

TEST_F(Overlap, DamagedProvidesMatchNothing)
{
    // The version array is one short and ends the blob: taken whole, the
    // third version would be read past the header.
    HeaderPtr h = hdrtest::copyLoad(pkgw::legacyBlob({pkgw::stringEntry(VOKTAG_NAME, "foo"),
                                                      pkgw::stringArrayEntry(VOKTAG_PROVIDENAME, {"a", "b", "c"}),
                                                      pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {EQ, EQ, EQ}),
                                                      pkgw::stringArrayEntry(VOKTAG_PROVIDEVERSION, {"1", "2"})}));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(hdrProvidesMatch(h.get(), "c", "3", EQ), 0);
    EXPECT_EQ(hdrProvidesMatch(h.get(), "a", "1", EQ), 0);
    EXPECT_NE(std::string(logLastText()).find("package foo: damaged provides ignored"), std::string::npos)
        << logLastText();
}

TEST_F(Overlap, HeaderItself)
{
    pkgdb::Package p{"foo", "1.2", "3", "", {}, {}, {}, {}};
    HeaderPtr plain = header(p);
    p.epoch = 2;
    HeaderPtr withEpoch = header(p);
    struct Case {
        Header* h;
        const char* version;
        int32_t flags;
        int want;
    } cases[] = {
        {plain.get(), "1.2", EQ, 1},
        {plain.get(), "1.2-3", EQ, 1},
        {plain.get(), "1.2-4", LT, 1},
        {plain.get(), "1.2-3", LT, 0},
        {plain.get(), "1.3", GE, 0},
        {plain.get(), "1:1.0", GE, 0},  // the requirement's epoch makes the header older
        {withEpoch.get(), "1.2", EQ, 1},  // a missing epoch in the range is assumed the same
        {withEpoch.get(), "2:1.2-3", EQ, 1},
        {withEpoch.get(), "3:0.1", LT, 1},
        {withEpoch.get(), "1:9.9", GT, 1},
        {withEpoch.get(), "1:9.9", LE, 0},
        {plain.get(), "", GE, 1},
        {plain.get(), "9", 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hdrMatchesDependency(c.h, "foo", c.version, c.flags), c.want)
            << (c.h == plain.get() ? "foo-1.2-3" : "foo-2:1.2-3") << " in " << text(nullptr, "foo", c.version, c.flags);
    EXPECT_EQ(hdrMatchesDependency(plain.get(), "bar", "1.2", EQ), 0);
}

TEST_F(Overlap, AHeaderWithoutVersionOrReleaseMatchesAsEmpty)
{
    HeaderPtr h = hdrtest::copyLoad(pkgw::legacyBlob({pkgw::stringEntry(VOKTAG_NAME, "foo")}));
    EXPECT_EQ(hdrMatchesDependency(h.get(), "foo", "1.0", LT), 1);
    EXPECT_EQ(hdrMatchesDependency(h.get(), "foo", "1.0", GE), 0);
}

}  // namespace
