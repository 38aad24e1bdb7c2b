// The tag table and the lookups between tag names and numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <strings.h>

#include "voktag.h"

namespace {

TEST(TagTable, HoldsTheNamedTagsInNumberOrderWithAliasesAfterTheirPrimaries)
{
    ASSERT_EQ(tagTableSize, 107);
    // The array holds one entry more than tagTableSize counts: a terminator with a null name and
    // value 0, so reading this index stays in bounds.
    EXPECT_EQ(tagTable[tagTableSize].name, nullptr);
    EXPECT_EQ(tagTable[tagTableSize].val, 0);
    std::set<std::string> names;
    for (int i = 0; i < tagTableSize; i++) {
        const TagTableEntry& t = tagTable[i];
        // This has to be an ASSERT, since strncmp and the std::string built below can't take a
        // null name.
        ASSERT_NE(t.name, nullptr) << i;
        EXPECT_EQ(strncmp(t.name, "VOKTAG_", 7), 0) << t.name;
        EXPECT_TRUE(names.insert(t.name).second) << "twice: " << t.name;
        if (i > 0) {
            // Equal neighbours are allowed because an alias repeats its primary's number, as
            // VOKTAG_EPOCH and VOKTAG_SERIAL both carry 1003.
            EXPECT_LE(tagTable[i - 1].val, t.val) << t.name << " out of order";
        }
    }
    struct Alias {
        const char* alias;
        const char* primary;
    };
    for (Alias a : {Alias{"VOKTAG_SERIAL", "VOKTAG_EPOCH"}, Alias{"VOKTAG_COPYRIGHT", "VOKTAG_LICENSE"},
                    Alias{"VOKTAG_PROVIDES", "VOKTAG_PROVIDENAME"},
                    Alias{"VOKTAG_OBSOLETES", "VOKTAG_OBSOLETENAME"}}) {
        int at = 0;
        // The bound is tested first so that strcmp never gets the terminator's null name when an
        // alias is absent.
        while (at < tagTableSize && strcmp(tagTable[at].name, a.alias) != 0)
            at++;
        ASSERT_LT(at, tagTableSize) << a.alias;
        // An alias at index 0 would have no primary before it, and at - 1 below would read outside
        // the table.
        ASSERT_GT(at, 0);
        EXPECT_STREQ(tagTable[at - 1].name, a.primary);
        EXPECT_EQ(tagTable[at - 1].val, tagTable[at].val);
    }
}

TEST(TagTable, NumbersAreTheOnesWrittenInBlobs)
{
    // The numbers are part of the file format.
    struct Case {
        int32_t constant;
        // Written as a literal, so renumbering a constant in the header fails here instead of
        // silently changing the format.
        int32_t number;
    } cases[] = {
        {VOKTAG_HEADERIMAGE, 61},  {VOKTAG_HEADERIMMUTABLE, 63}, {VOKTAG_HEADERI18NTABLE, 100},
        {VOKTAG_SIGMD5, 261},      {VOKTAG_NAME, 1000},          {VOKTAG_SERIAL, 1003},
        {VOKTAG_OLDFILENAMES, 1027}, {VOKTAG_VERIFYSCRIPT, 1079}, {VOKTAG_BASENAMES, 1117},
        {VOKTAG_PLATFORM, 1132},   {VOKTAG_SIGPGP5, 263},        {VOKTAG_PRIORDIRNAMES, 1121},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.constant, c.number);
}

struct NameCase {
    int32_t tag;
    const char* name;
};

// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// NameCase.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.tag;
}

class TagName : public ::testing::TestWithParam<NameCase> {};

TEST_P(TagName, GivesTheDisplayName)
{
    EXPECT_STREQ(vokTagName(GetParam().tag), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TagName,
    ::testing::Values(NameCase{1000, "Name"}, NameCase{1003, "Epoch"}, NameCase{1014, "License"},
                      NameCase{1090, "Obsoletename"}, NameCase{1047, "Providename"},
                      NameCase{100, "Headeri18ntable"}, NameCase{1125, "Payloadcompressor"},
                      NameCase{1035, "Filemd5s"}, NameCase{0, "Packages"}, NameCase{1, "Depends"},
                      NameCase{3, "Added"}, NameCase{4, "Removed"}, NameCase{5, "Available"},
                      NameCase{2, "(unknown)"}, NameCase{15, "(unknown)"},
                      NameCase{1017, "(unknown)"}, NameCase{99999, "(unknown)"},
                      NameCase{-1, "(unknown)"}),
    [](const auto& info) {
        // Test names must be unique and can't contain a minus sign, so -1 becomes "Tag0Negative"
        // beside "Tag0" for 0. A second negative case would collide with it.
        return "Tag" + std::to_string(info.param.tag < 0 ? 0 : info.param.tag) +
               (info.param.tag < 0 ? "Negative" : "");
    });

struct ValueCase {
    // Serves as the test's name, so it must be unique and alphanumeric; the looked-up name may be
    // empty or non-ASCII.
    const char* label;
    const char* name;
    int32_t value;
};

void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.label;
}

class TagValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(TagValue, GivesTheNumber)
{
    // Failure is -1, not 0, because 0 is the valid number of "Packages".
    EXPECT_EQ(vokTagValue(GetParam().name), GetParam().value);
}

// Tag names match in any letter case and without their VOKTAG_ prefix, whereas "Packages" matches
// only as spelled: "packages" gives -1.
INSTANTIATE_TEST_SUITE_P(
    Values, TagValue,
    ::testing::Values(ValueCase{"Alias", "Serial", 1003}, ValueCase{"LowerCase", "license", 1014},
                      ValueCase{"Mixed", "Basenames", 1117}, ValueCase{"Upper", "BASENAMES", 1117},
                      ValueCase{"Lower", "basenames", 1117},
                      ValueCase{"WithPrefix", "VOKTAG_BASENAMES", -1},
                      ValueCase{"DatabaseName", "Packages", 0}, ValueCase{"Available", "Available", 5},
                      ValueCase{"DatabaseNameLowerCase", "packages", -1},
                      ValueCase{"Label", "Label", -1}, ValueCase{"Empty", "", -1},
                      ValueCase{"Unknown", "NoSuchTag", -1}, ValueCase{"Digits", "Filemd5s", 1035},
                      ValueCase{"NonAsciiCase", "n\xc3\xa1me", -1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TagTable, EveryNumberNamesItsPrimaryAndBack)
{
    for (int i = 0; i < tagTableSize; i++) {
        // Copied into a string because the returned buffer is reused by the next call.
        std::string name = vokTagName(tagTable[i].val);
        // "Payloadcompressor" is exactly 17 characters, so it sits at this limit.
        EXPECT_LE(name.size(), 17u) << name;
        EXPECT_EQ(vokTagValue(name.c_str()), tagTable[i].val) << name;
        // Aliases give their primary's name.
        const TagTableEntry* primary = &tagTable[i];
        // Steps back over entries with the same number, from VOKTAG_SERIAL to VOKTAG_EPOCH for
        // 1003. The pointer test comes first to keep primary[-1] inside the table.
        while (primary > tagTable && primary[-1].val == primary->val)
            primary--;
        // Skips the 7 characters of "VOKTAG_" and ignores case, so "Epoch" matches "EPOCH".
        EXPECT_EQ(strcasecmp(name.c_str(), primary->name + 7), 0) << name;
    }
}

TEST(TagTable, TheNameBufferIsOverwrittenByTheNextCall)
{
    const char* first = vokTagName(1000);
    const char* second = vokTagName(1001);
    // Both calls return the same address, so the text for 1000 is gone once 1001 is looked up. A
    // caller that needs two names must copy the first.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Version");
}

}  // namespace
