// The built-in query formats: times under a fixed zone and locale, shell
// quoting read back by a real shell, and the flag helpers formats share.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "qfmttest.h"
#include "support/run.h"
#include "vokutil.h"

using namespace qfmttest;

namespace {

// Walks the table up to its FORMAT_EXT_END entry, which is what bounds the loop, and skips entries
// of other types. An unknown name fails the test and gives null.
FormatFunction builtin(const char* name)
{
    for (const FormatExtension* e = builtinFormats; e->type != FORMAT_EXT_END; e++) {
        if (e->type == FORMAT_EXT_FORMAT && strcmp(e->name, name) == 0)
            return e->u.formatFunction;
    }
    ADD_FAILURE() << "no built-in format " << name;
    return nullptr;
}

// Takes ownership of a malloc'ed result: the text is copied, then freed. A null result becomes
// "<null>", so a comparison fails with something readable.
std::string take(char* text)
{
    std::string s = text != nullptr ? text : "<null>";
    free(text);
    return s;
}

TEST(BuiltinFormats, AreTheFiveInOrderThenTheEnd)
{
    const char* names[] = {"octal", "hex", "date", "day", "shescape"};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(builtinFormats[i].type, FORMAT_EXT_FORMAT);
        EXPECT_STREQ(builtinFormats[i].name, names[i]);
        EXPECT_NE(builtinFormats[i].u.formatFunction, nullptr);
    }
    // Loops over the table, such as the one in builtin, stop at this entry, so its place is
    // checked along with the names.
    EXPECT_EQ(builtinFormats[5].type, FORMAT_EXT_END);
}

// Sets TZ=UTC and LC_ALL=C for a test and puts both back after it.
class UtcTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        save("TZ", &tz_);
        save("LC_ALL", &lcAll_);
        // The values are saved before this point, as setenv replaces them. tzset then makes the C
        // library read the new TZ.
        setenv("TZ", "UTC", 1);
        setenv("LC_ALL", "C", 1);
        tzset();
        // setlocale returns a pointer to storage that the next call may overwrite, so the name is
        // copied into a string before the locale is changed.
        locale_ = setlocale(LC_ALL, nullptr);
        setlocale(LC_ALL, "C");
    }
    void TearDown() override
    {
        // The environment goes back first, because tzset takes the zone from TZ as it stands at
        // the call.
        restore("TZ", tz_);
        restore("LC_ALL", lcAll_);
        tzset();
        setlocale(LC_ALL, locale_.c_str());
    }

private:
    using Saved = std::pair<bool, std::string>;
    // The flag tells an unset variable from one set to an empty text, which differ for TZ. The
    // value is copied since a later setenv may invalidate getenv's pointer.
    static void save(const char* name, Saved* s)
    {
        const char* v = getenv(name);
        *s = {v != nullptr, v != nullptr ? v : ""};
    }
    static void restore(const char* name, const Saved& s)
    {
        if (s.first)
            setenv(name, s.second.c_str(), 1);
        else
            unsetenv(name);
    }
    Saved tz_, lcAll_;
    std::string locale_;
};

// One header and one format to expand on it. With no entries the header is empty, which is how a
// missing tag is tested.
struct TimeCase {
    const char* name;
    std::vector<Entry> entries;
    const char* format;
    const char* expected;
};

// googletest finds this overload by the argument's type and prints the case's name in place of its
// raw bytes.
void PrintTo(const TimeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the fixed zone and locale from UtcTime, so its SetUp and TearDown run around every case.
class Times : public UtcTime, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(Times, PrintInTheZoneAndLocale)
{
    const TimeCase& c = GetParam();
    hdrtest::HeaderPtr h = makeHeader(c.entries);
    EXPECT_EQ(expand(h.get(), c.format), c.expected) << "format: " << c.format;
}

// "date" pads the day of the month with a blank, "day" with a zero. In DayWithFlags the 15
// characters of "Thu Jan 01 1970" get three blanks to reach width 18, and precision 3 leaves
// "Thu". A string entry is refused even when its text is a number.
INSTANTIATE_TEST_SUITE_P(
    DateAndDay, Times,
    ::testing::Values(
        TimeCase{"DateOfEpoch", {i32(VOKTAG_BUILDTIME, {0})}, "%{BUILDTIME:date}", "Thu Jan  1 00:00:00 1970"},
        TimeCase{"DateLater", {i32(VOKTAG_BUILDTIME, {1000000000})}, "%{BUILDTIME:date}",
                 "Sun Sep  9 01:46:40 2001"},
        TimeCase{"DateBeforeEpoch", {i32(VOKTAG_BUILDTIME, {-86400})}, "%{BUILDTIME:date}",
                 "Wed Dec 31 00:00:00 1969"},
        TimeCase{"DayOfEpoch", {i32(VOKTAG_BUILDTIME, {0})}, "%{BUILDTIME:day}", "Thu Jan 01 1970"},
        TimeCase{"DayLater", {i32(VOKTAG_BUILDTIME, {1000000000})}, "%{BUILDTIME:day}", "Sun Sep 09 2001"},
        TimeCase{"DayWithFlags", {i32(VOKTAG_BUILDTIME, {0})}, "%-18{BUILDTIME:day}|%.3{BUILDTIME:day}",
                 "Thu Jan 01 1970   |Thu"},
        TimeCase{"DatesOfAnArray", {i32(VOKTAG_CHANGELOGTIME, {0, 86400})}, "[%{CHANGELOGTIME:day}\n]",
                 "Thu Jan 01 1970\nFri Jan 02 1970\n"},
        TimeCase{"DateOfInt16", {ints(VOKTAG_BUILDTIME, VOK_INT16_TYPE, {60})}, "%{BUILDTIME:date}",
                 "Thu Jan  1 00:01:00 1970"},
        TimeCase{"DateOfString", {str(VOKTAG_BUILDTIME, "0")}, "%{BUILDTIME:date}", "(not a number)"},
        TimeCase{"DayOfMissingTag", {}, "%{BUILDTIME:day}", "(not a number)"}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

struct ShellCase {
    const char* name;
    std::string text;
};

void PrintTo(const ShellCase& c, std::ostream* os)
{
    *os << c.name;
}

class Shescape : public ::testing::TestWithParam<ShellCase> {};

// What the format quotes, a shell's printf gives back as it was.
TEST_P(Shescape, ReadsBackThroughTheShell)
{
    const ShellCase& c = GetParam();
    // BASENAMES gets a second element, "x". Outside square brackets the format prints the first
    // element alone, so both formats must give c.text.
    hdrtest::HeaderPtr h = makeHeader({str(VOKTAG_NAME, c.text), strs(VOKTAG_BASENAMES, {c.text, "x"})});
    for (const char* format : {"%{NAME:shescape}", "%{BASENAMES:shescape}"}) {
        std::string quoted = expand(h.get(), format);
        // Even an empty text comes out quoted, as '', so there is a first character to look at.
        ASSERT_EQ(quoted.front(), '\'') << quoted;
        // Two shells read this. The outer one strips the layer added by shellQuote and hands
        // "printf %s " plus the quoted text to the inner one, which undoes the format's own
        // quoting. The text is printf's argument and not its format, so "%s" or "%n" in it stays
        // as it is.
        RunResult r = runCommand("/bin/sh -c 'printf %s '" + shellQuote(quoted));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.text) << format << " gave " << quoted;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Shescape,
    ::testing::Values(ShellCase{"Plain", "foo-1.0"}, ShellCase{"Empty", ""},
                      ShellCase{"OneQuote", "it's"}, ShellCase{"OnlyQuotes", "''''"},
                      ShellCase{"QuoteAtEnds", "'middle'"},
                      ShellCase{"Substitutions", "$(echo bad) `echo bad` ${HOME} $1"},
                      ShellCase{"Specials", "a;b|c&d>e<f*g?h[i]~!#\\\\ \"dq\""},
                      ShellCase{"Whitespace", " lead\ttab\nnewline trail "},
                      ShellCase{"Percent", "100% %s %n"},
                      ShellCase{"Utf8", "caf\xc3\xa9 \xe2\x82\xac"}),
    [](const ::testing::TestParamInfo<ShellCase>& info) { return std::string(info.param.name); });

TEST(ShescapeBinary, QuotesExactlyTheBytesItIsGiven)
{
    FormatFunction shescape = builtin("shescape");
    char prefix[16] = "%";
    // An exact-size block without a NUL: a read past it is caught.
    char* bytes = static_cast<char*>(vokMalloc(4));
    memcpy(bytes, "ab'c", 4);
    // A quote inside the text closes the quoted word, adds an escaped quote and opens the word
    // again: ab'c becomes 'ab'\''c'. The last argument is the number of bytes, so 2 gives 'ab' and
    // 0 an empty word.
    EXPECT_EQ(take(shescape(VOK_BIN_TYPE, bytes, prefix, 0, 4)), "'ab'\\''c'");
    EXPECT_EQ(take(shescape(VOK_BIN_TYPE, bytes, prefix, 0, 2)), "'ab'");
    EXPECT_EQ(take(shescape(VOK_BIN_TYPE, bytes, prefix, 0, 0)), "''");
    free(bytes);

    // A shell word holds no NUL: the text ends there and stays closed.
    const char withNul[] = {'x', '\0', 'y'};
    EXPECT_EQ(take(shescape(VOK_BIN_TYPE, withNul, prefix, 0, 3)), "'x'");
}

// The prefix is a printf directive without its conversion letter. Conversion 0 sends "abc" through
// qfmtString, any other sends 42 through qfmtInteger.
struct HelperCase {
    const char* name;
    const char* prefix;
    char conversion;  // 0: text
    std::string expected;
};

void PrintTo(const HelperCase& c, std::ostream* os)
{
    *os << c.name;
}

class Helpers : public ::testing::TestWithParam<HelperCase> {};

TEST_P(Helpers, ApplyOnlyTheFlagsTheConversionDefines)
{
    const HelperCase& c = GetParam();
    std::string got = c.conversion == 0 ? take(qfmtString(c.prefix, "abc"))
                                        : take(qfmtInteger(c.prefix, c.conversion, 42));
    // Streaming a null char pointer is not allowed, hence the word in its place.
    EXPECT_EQ(got, c.expected) << "prefix " << (c.prefix ? c.prefix : "NULL");
}

// 42 is 52 in octal and 2a in hex, so '#' gives "052". Text keeps '-', width and precision: "%+
// #05" acts like "%5". A prefix that is null, lacks '%' or already holds a letter, such as "%5s",
// counts as plain "%". Width 4096 leaves 4094 blanks after the two digits.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, Helpers,
    ::testing::Values(HelperCase{"TextPlain", "%", 0, "abc"},
                      HelperCase{"TextLeft", "%-5", 0, "abc  "},
                      HelperCase{"TextRight", "%5", 0, "  abc"},
                      HelperCase{"TextPrecision", "%.1", 0, "a"},
                      HelperCase{"TextZeroPrecision", "%5.0", 0, "     "},
                      HelperCase{"TextDropsNumberFlags", "%+ #05", 0, "  abc"},
                      HelperCase{"TextNullPrefix", nullptr, 0, "abc"},
                      HelperCase{"TextBadPrefixIsPlain", "%5s", 0, "abc"},
                      HelperCase{"TextNoPercentIsPlain", "-5", 0, "abc"},
                      HelperCase{"Decimal", "%+05", 'd', "+0042"},
                      HelperCase{"DecimalDropsAlternate", "%#5", 'd', "   42"},
                      HelperCase{"DecimalPrecision", "%.4", 'd', "0042"},
                      HelperCase{"OctalAlternate", "%#", 'o', "052"},
                      HelperCase{"HexDropsSign", "%+ -4", 'x', "2a  "},
                      HelperCase{"OtherConversionIsDecimal", "%", 'n', "42"},
                      HelperCase{"WidestWidth", "%-4096", 'd', "42" + std::string(4094, ' ')}),
    [](const ::testing::TestParamInfo<HelperCase>& info) { return std::string(info.param.name); });

// The entry's type decides, not its content: "12" is refused both as a string and as two bytes.
TEST(Formats, NumberFormatsRefuseOtherTypes)
{
    char prefix[16] = "%";
    for (const char* name : {"octal", "hex", "date", "day"}) {
        SCOPED_TRACE(name);
        FormatFunction f = builtin(name);
        EXPECT_EQ(take(f(VOK_STRING_TYPE, "12", prefix, 0, 0)), "(not a number)");
        EXPECT_EQ(take(f(VOK_BIN_TYPE, "12", prefix, 0, 2)), "(not a number)");
    }
}

}  // namespace
