// Query-format expansion: literals, escapes, tag references with flags and
// markers, arrays, conditions, computed tags and the extension chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qfmttest.h"

using namespace qfmttest;

namespace {

// A package with a name, three files, four requirements and some numbers.
std::vector<Entry> package()
{
    // Many expected texts depend on what is absent or uneven here. There is no EPOCH and no
    // CONFLICTNAME, so those serve as the missing tags. DIRINDEXES has two values against three
    // BASENAMES, and two of the four requirement versions are empty strings. Adding a tag or
    // changing a count changes the results of several cases below.
    return {
        str(VOKTAG_NAME, "foo"),
        str(VOKTAG_VERSION, "1.0"),
        str(VOKTAG_RELEASE, "2"),
        i32(VOKTAG_SIZE, {8}),
        i32(VOKTAG_BUILDTIME, {1000000000}),
        strs(VOKTAG_BASENAMES, {"a", "b", "c"}),
        i32(VOKTAG_DIRINDEXES, {0, 1}),
        strs(VOKTAG_REQUIRENAME, {"libc", "sh", "perl", "zlib"}),
        strs(VOKTAG_REQUIREVERSION, {"2.1", "", "5", ""}),
        ints(VOKTAG_FILEMODES, VOK_INT16_TYPE, {0100644, 0xffff, 040755}),
        ints(VOKTAG_FILESTATES, VOK_CHAR_TYPE, {0, -1, 2}),
        ints(VOKTAG_FILEINODES, VOK_INT8_TYPE, {-2}),
        bin(VOKTAG_SIGMD5, std::string("\x01\xab", 2)),
    };
}

// One expansion: a header is built from entries, format is expanded against it, and the result
// must equal expected. The name also becomes the test's name, so it must be unique within its
// suite and made of characters that are valid in an identifier.
struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* format;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name for a parameter
// instead of dumping the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Expand : public ::testing::TestWithParam<Case> {};

TEST_P(Expand, GivesTheExpectedText)
{
    const Case& c = GetParam();
    hdrtest::HeaderPtr h = makeHeader(c.entries);
    // A failed expansion would show up here as text starting with "error: ", since the helper
    // returns the message in that form.
    EXPECT_EQ(expand(h.get(), c.format), c.expected) << "format: " << c.format;
}

// For the cases that need EPOCH present. It is kept apart from package() because other cases rely
// on EPOCH being missing.
std::vector<Entry> withEpoch()
{
    std::vector<Entry> e = package();
    e.push_back(i32(VOKTAG_EPOCH, {3}));
    return e;
}

// An array repeats as often as its first unmarked reference with values has elements:
// "[%{=NAME}%{#REQUIRENAME}%{BASENAMES};]" runs three times, from BASENAMES, not four. A later
// reference that runs out prints (none), as DIRINDEXES does for "c". A single string is repeated
// in every round, but a single number is not, so SIZE gives "a8,b(none),c(none),". A condition
// tests whether the tag exists, not the current element, so "sh" with its empty version still
// prints " >= ". For strings, the flags # and 0 are dropped while the width stays: "%#05{NAME}"
// gives two spaces and foo.
INSTANTIATE_TEST_SUITE_P(
    Constructs, Expand,
    ::testing::Values(
        Case{"Literal", package(), "just text", "just text"},
        Case{"Empty", package(), "", ""},
        Case{"NameVersionRelease", package(), "%{NAME}-%{VERSION}-%{RELEASE}", "foo-1.0-2"},
        Case{"NamesIgnoreCase", package(), "%{name} %{Version} %{VOKTAG_RELEASE}", "foo 1.0 2"},
        Case{"AliasNamesTheSameTag", withEpoch(), "%{SERIAL}=%{EPOCH}", "3=3"},
        Case{"LeftJustified", package(), "%-10{NAME}|", "foo       |"},
        Case{"RightJustified", package(), "%6{NAME}|", "   foo|"},
        Case{"Precision", package(), "%.2{NAME}|%-4.1{VERSION}|", "fo|1   |"},
        Case{"WidestWidth", package(), "%4096{NAME}", std::string(4093, ' ') + "foo"},
        Case{"UndefinedStringFlagsDropped", package(), "%#05{NAME}|%+{NAME}", "  foo|foo"},
        Case{"IntegerFlags", package(), "%05{SIZE}|%+{SIZE}|% {SIZE}|%-3{SIZE}|", "00008|+8| 8|8  |"},
        Case{"MissingTag", package(), "%{EPOCH}", "(none)"},
        Case{"MissingTagKeepsFlags", package(), "%-8{EPOCH}|", "(none)  |"},
        Case{"Escapes", package(), "a\\tb\\nc\\\\d\\[e\\]\\%\\q",
             "a\tb\nc\\d[e]%q"},
        Case{"ControlEscapes", package(), "\\a\\b\\f\\r\\v", "\a\b\f\r\v"},
        Case{"TrailingBackslash", package(), "end\\", "end\\"},
        Case{"DoubledPercent", package(), "100%% %{SIZE}%%", "100% 8%"},
        Case{"Array", package(), "[%{BASENAMES} ]", "a b c "},
        Case{"ArrayWithJustOne", package(), "[%{BASENAMES} %{=NAME}\n]", "a foo\nb foo\nc foo\n"},
        Case{"ArrayJustOneOfAnArray", package(), "[%{BASENAMES}%{=REQUIRENAME},]", "alibc,blibc,clibc,"},
        Case{"ArrayWithoutValues", package(), "[%{CONFLICTNAME}\n]", "(none)"},
        Case{"ArrayWithoutReferences", package(), "[x]", "(none)"},
        Case{"ArrayCountsSkipMarkedReferences", package(), "[%{=NAME}%{#REQUIRENAME}%{BASENAMES};]",
             "foo4a;foo4b;foo4c;"},
        Case{"ArrayCountsFromFirstTagWithValues", package(), "[%{CONFLICTNAME}%{REQUIRENAME} ]",
             "(none)libc (none)sh (none)perl (none)zlib "},
        Case{"ArrayOfParallelTags", package(), "[%{REQUIRENAME}%|REQUIREVERSION?{ >= %{REQUIREVERSION}}|,]",
             "libc >= 2.1,sh >= ,perl >= 5,zlib >= ,"},
        Case{"ArrayPastAShorterTag", package(), "[%{BASENAMES}:%{DIRINDEXES} ]",
             "a:0 b:1 c:(none) "},
        Case{"ArrayOfAString", package(), "[%{NAME}]", "foo"},
        Case{"ArrayRepeatsAString", package(), "[%{BASENAMES}%{NAME},]", "afoo,bfoo,cfoo,"},
        Case{"ArrayPastASingleNumber", package(), "[%{BASENAMES}%{SIZE},]", "a8,b(none),c(none),"},
        Case{"NestedArray", package(), "[%{DIRINDEXES}(%|NAME?{[%{BASENAMES}]}|)]", "0(abc)1(abc)"},
        Case{"Count", package(), "%{#REQUIRENAME}", "4"},
        Case{"CountOfMissingTag", package(), "%{#CONFLICTNAME}", "1"},
        Case{"CountOfString", package(), "%{#NAME}", "1"},
        Case{"CountWithFormat", package(), "%{#REQUIRENAME:octal}", "4"},
        Case{"Int16IsUnsigned", package(), "[%{FILEMODES} ]", "33188 65535 16877 "},
        Case{"Int8IsSigned", package(), "%{FILEINODES}", "-2"},
        Case{"CharWidens", package(), "[%{FILESTATES},]", "0,-1,2,"},
        Case{"Binary", package(), "%{SIGMD5}", "01ab"},
        Case{"BinaryIgnoresFlags", package(), "%-10.1{SIGMD5}|", "01ab|"},
        Case{"ConditionHolds", withEpoch(), "%|EPOCH?{%{EPOCH}:}|%{VERSION}", "3:1.0"},
        Case{"ConditionFails", package(), "%|EPOCH?{%{EPOCH}:}|%{VERSION}", "1.0"},
        Case{"ConditionElse", package(), "%|EPOCH?{yes}:{no}|", "no"},
        Case{"ConditionOnUnknownName", package(), "%|NOSUCHTAG?{yes}:{no}|", "no"},
        Case{"ConditionOnEmptyName", package(), "%|?{yes}:{no}|", "no"},
        Case{"ConditionNested", withEpoch(), "%|EPOCH?{%|NAME?{[%{BASENAMES}]}|}|", "abc"},
        Case{"ConditionHoldsForAnyType", package(), "%|SIGMD5?{bin}|%|FILEMODES?{modes}|", "binmodes"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Octal and hex treat the value as unsigned: -1 as a 32-bit number is 37777777777, and the 16-bit
// 0xffff is 177777. Values that are not numbers, including a missing tag, give "(not a number)".
// shescape applies the flags first and quotes afterwards, so "%-5" pads foo to five characters
// inside the quotes. A quote in the text closes the quoting, adds an escaped quote and opens it
// again. An unknown format name is no error; the value prints as if no format were given.
INSTANTIATE_TEST_SUITE_P(
    Formats, Expand,
    ::testing::Values(
        Case{"Octal", package(), "%{SIZE:octal}", "10"},
        Case{"OctalOfString", package(), "%{NAME:octal}", "(not a number)"},
        Case{"OctalOfMissingTag", package(), "%{EPOCH:octal}", "(not a number)"},
        Case{"OctalAlternate", package(), "%#{SIZE:octal}|%-5{SIZE:octal}|", "010|10   |"},
        Case{"OctalOfInt16", package(), "[%{FILEMODES:octal} ]", "100644 177777 40755 "},
        Case{"OctalOfNegative", {i32(VOKTAG_SIZE, {-1})}, "%{SIZE:octal}", "37777777777"},
        Case{"Hex", {i32(VOKTAG_SIZE, {255})}, "%{SIZE:hex} %#{SIZE:hex} %08{SIZE:hex}",
             "ff 0xff 000000ff"},
        Case{"HexOfBinary", package(), "%{SIGMD5:hex}", "(not a number)"},
        Case{"UnknownFormatIsPlain", package(), "%{NAME:nosuchformat}", "foo"},
        Case{"FormatNamesAreCaseSensitive", package(), "%{SIZE:OCTAL}", "8"},
        Case{"ShescapeQuote", {str(VOKTAG_NAME, "it's")}, "%{NAME:shescape}", "'it'\\''s'"},
        Case{"ShescapeInteger", package(), "%{SIZE:shescape} %03{SIZE:shescape}", "8 008"},
        Case{"ShescapeKeepsFlagsInside", package(), "%-5{NAME:shescape}", "'foo  '"},
        Case{"ShescapeArrayElement", package(), "[%{REQUIRENAME:shescape} ]", "'libc' 'sh' 'perl' 'zlib' "},
        Case{"ShescapeBinary", package(), "%{SIGMD5:shescape}", "'\x01\xab'"},
        Case{"ShescapeMissing", package(), "%{EPOCH:shescape}", "'(none)'"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A format that must be rejected, with the exact message expected. These cases all run against
// package(), so no entries are listed.
struct ErrorCase {
    const char* name;
    const char* format;
    const char* message;
};

// Prints the case by name in test output, as for Case above.
void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, GiveNoTextAndTheMessage)
{
    const ErrorCase& c = GetParam();
    hdrtest::HeaderPtr h = makeHeader(package());
    std::string format = c.format;
    // A private, writable copy of the format, which lets the check further down notice any byte
    // that parsing changed and did not put back.
    std::vector<char> writable(format.begin(), format.end());
    // The range copied from the string leaves out its terminator, and hdrSprintf takes a C string.
    writable.push_back('\0');
    const char* error = nullptr;
    char* text = hdrSprintf(h.get(), writable.data(), tagTable, builtinFormats, &error);
    // The conditional keeps a null pointer out of the stream, since streaming a null char pointer
    // is undefined.
    EXPECT_EQ(text, nullptr) << "output: " << (text ? text : "");
    free(text);
    EXPECT_STREQ(error, c.message) << "format: " << c.format;
    // Reading the buffer as a C string also catches a zero byte left inside it, because the text
    // would then end early and differ.
    EXPECT_EQ(std::string(writable.data()), format) << "the format text is left as it was";

    // The second call passes no address for the message; the failure must still be reported by the
    // null result alone.
    text = hdrSprintf(h.get(), c.format, tagTable, builtinFormats, nullptr);
    EXPECT_EQ(text, nullptr) << "without a place for the message";
    free(text);
}

// Some messages depend on what follows the closing brace. "%|NAME?{x}" ends right after it and
// reports the missing }, while "%|NAME?{x}y" goes on with a wrong character and reports the
// missing colon. The else branch behaves alike: nothing after "{y}" gives the } message, and a "z"
// gives the one about the bar. In names, the part after VOKTAG_ ignores case but the prefix does
// not, so "%{voktag_name}" is unknown. When a format has two errors, the first one met from the
// left is reported, even if a bracket later on is wrong too.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Errors,
    ::testing::Values(
        ErrorCase{"NoBraceAfterPercent", "%NAME", "missing { after %"},
        ErrorCase{"PercentAtEnd", "text%", "missing { after %"},
        ErrorCase{"PercentBeforeNextPercent", "%5%{NAME}", "missing { after %"},
        ErrorCase{"NoClosingBrace", "%{NAME", "missing } after %{"},
        ErrorCase{"EmptyFormat", "%{NAME:}", "empty tag format"},
        ErrorCase{"EmptyFormatBeforeName", "%{:}", "empty tag format"},
        ErrorCase{"EmptyName", "%{}", "empty tag name"},
        ErrorCase{"EmptyNameAfterMarker", "%{=}", "empty tag name"},
        ErrorCase{"EmptyNameWithFormat", "%{#:octal}", "empty tag name"},
        ErrorCase{"UnknownTag", "%{NOSUCHTAG}", "unknown tag"},
        ErrorCase{"PrefixIsCaseSensitive", "%{voktag_name}", "unknown tag"},
        ErrorCase{"UnnamedTag", "%{SIGBROKENMD5_1}", "unknown tag"},
        ErrorCase{"UnexpectedBrace", "a}b", "unexpected }"},
        ErrorCase{"BraceInArray", "[a}]", "unexpected }"},
        ErrorCase{"UnexpectedBracket", "]", "unexpected ]"},
        ErrorCase{"BracketInCondition", "[%|NAME?{a]}|]", "unexpected ]"},
        ErrorCase{"UnclosedArray", "[%{NAME}", "] expected at end of array"},
        ErrorCase{"UnclosedNestedArray", "[[x]", "] expected at end of array"},
        ErrorCase{"NoQuestionMark", "%|NAME{x}|", "? expected in expression"},
        ErrorCase{"NoBraceAfterQuestion", "%|NAME?x}|", "{ expected after ? in expression"},
        ErrorCase{"QuestionAtEnd", "%|NAME?", "{ expected after ? in expression"},
        ErrorCase{"UnclosedIfBranch", "%|NAME?{x", "} expected in expression"},
        ErrorCase{"IfBranchLast", "%|NAME?{x}", "} expected in expression"},
        ErrorCase{"NoBarOrColon", "%|NAME?{x}y", ": expected following ? subexpression"},
        ErrorCase{"NoBraceAfterColon", "%|NAME?{x}:y}|", "{ expected after : in expression"},
        ErrorCase{"UnclosedElseBranch", "%|NAME?{x}:{y", "} expected in expression"},
        ErrorCase{"ElseBranchLast", "%|NAME?{x}:{y}", "} expected in expression"},
        ErrorCase{"NoBarAtEnd", "%|NAME?{x}:{y}z", "| expected at end of expression"},
        ErrorCase{"ErrorInsideBranch", "%|NAME?{%{NOSUCHTAG}}|", "unknown tag"},
        ErrorCase{"FirstErrorWins", "%{NOSUCHTAG}]", "unknown tag"},
        ErrorCase{"ErrorAfterGoodText", "%{NAME} [%{BASENAMES}", "] expected at end of array"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Only flags, a width and a precision may reach the C library's formatting.
INSTANTIATE_TEST_SUITE_P(
    PrintfFlags, Errors,
    ::testing::Values(
        ErrorCase{"Conversion", "%s{NAME}", "invalid printf flags after %"},
        ErrorCase{"WriteBack", "%n{NAME}", "invalid printf flags after %"},
        ErrorCase{"StarWidth", "%*{NAME}", "invalid printf flags after %"},
        ErrorCase{"Position", "%1$-5{NAME}", "invalid printf flags after %"},
        ErrorCase{"LengthModifier", "%l{SIZE}", "invalid printf flags after %"},
        ErrorCase{"Grouping", "%'{SIZE}", "invalid printf flags after %"},
        ErrorCase{"FlagAfterWidth", "%5-{NAME}", "invalid printf flags after %"},
        ErrorCase{"TwoPrecisions", "%1.2.3{NAME}", "invalid printf flags after %"},
        ErrorCase{"TextBeforeBrace", "100% off {NAME}", "invalid printf flags after %"},
        ErrorCase{"InArray", "[%x{BASENAMES}]", "invalid printf flags after %"},
        ErrorCase{"WidthTooLarge", "%4097{NAME}", "field width or precision too large"},
        ErrorCase{"PrecisionTooLarge", "%.99999999999999999999{NAME}", "field width or precision too large"},
        ErrorCase{"HugeWidth", "%-2147483648{NAME}", "field width or precision too large"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The accepted depth is 256 for arrays and for branches alike, and 257 is refused. Both sides of
// the limit are tested, so a change to it must be made here as well.
TEST(Sprintf, BoundsHowDeepArraysAndBranchesNest)
{
    hdrtest::HeaderPtr h = makeHeader(package());
    // Each level adds one "[%{NAME}" and the closing brackets follow at the end. Depth 2 gives
    // "[%{NAME}[%{NAME}]]". NAME has one value, so each level runs once and prints foo once, which
    // makes 256 times foo at the limit.
    auto arrays = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; i++)
            s += "[%{NAME}";
        return s + std::string(static_cast<size_t>(depth), ']');
    };
    // Depth 2 gives "%|NAME?{%|NAME?{x}|}|". The conditions all hold, so the single x in the
    // middle is the whole output.
    auto branches = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; i++)
            s += "%|NAME?{";
        s += "x";
        for (int i = 0; i < depth; i++)
            s += "}|";
        return s;
    };
    std::string names;
    for (int i = 0; i < 256; i++)
        names += "foo";
    EXPECT_EQ(expand(h.get(), arrays(256)), names);
    EXPECT_EQ(expand(h.get(), branches(256)), "x");
    EXPECT_EQ(expand(h.get(), arrays(257)), "error: query format nested too deeply");
    EXPECT_EQ(expand(h.get(), branches(257)), "error: query format nested too deeply");
    // None of these brackets is closed, yet the depth message is expected. The limit must
    // therefore stop the descent before the end of the text is reached, and the recursion stays
    // bounded however long the input is.
    EXPECT_EQ(expand(h.get(), std::string(1000000, '[')), "error: query format nested too deeply");
}

TEST(Sprintf, GoesThroughTheHeadersOwnVector)
{
    hdrtest::HeaderPtr h = makeHeader(package());
    EXPECT_NE(hdrVector->hdrSprintf, nullptr);
    // This replaces the function in one header's own table. Having no captures, the lambda
    // converts to the plain function pointer stored there. It returns a strdup copy because
    // callers release the result with free.
    h->vector.hdrSprintf = [](Header*, const char*, const TagTableEntry*, const FormatExtension*,
                              const char**) { return strdup("replaced"); };
    EXPECT_EQ(expand(h.get(), "%{NAME}"), "replaced");
    // Without a header there is no table to call through, so the result must be null and not a
    // crash.
    EXPECT_EQ(hdrSprintf(nullptr, "%{NAME}", tagTable, builtinFormats, nullptr), nullptr);
    // A second header is needed because h now has the replaced function, which would answer
    // "replaced" for a null format too.
    hdrtest::HeaderPtr other = makeHeader(package());
    EXPECT_EQ(hdrSprintf(other.get(), nullptr, tagTable, builtinFormats, nullptr), nullptr);
}

TEST(Sprintf, WithoutTablesKnowsNoNamesAndNoFormats)
{
    hdrtest::HeaderPtr h = makeHeader(package());
    // The last two arguments of expand are the extensions and the tag table. With a null tag table
    // even a common name such as NAME is unknown.
    EXPECT_EQ(expand(h.get(), "%{NAME}", builtinFormats, nullptr), "error: unknown tag");
    // With no extensions the name octal is not found, so 8 prints as plain decimal instead of the
    // 10 that octal would give.
    EXPECT_EQ(expand(h.get(), "%{SIZE:octal}", nullptr), "8");
    // A caller's table ends with an entry whose name is null. It replaces the standard one rather
    // than adding to it: "mine" finds VOKTAG_MINE without prefix or case, and fetches the value of
    // VOKTAG_NAME, while VERSION is no longer known.
    const TagTableEntry mine[] = {{"VOKTAG_MINE", VOKTAG_NAME}, {nullptr, 0}};
    EXPECT_EQ(expand(h.get(), "%{mine}", nullptr, mine), "foo");
    EXPECT_EQ(expand(h.get(), "%{VERSION}", nullptr, mine), "error: unknown tag");
}

TEST(Sprintf, GivesTheStringOfTheCurrentLanguage)
{
    hdrtest::HeaderPtr h(hdrNew());
    ASSERT_EQ(hdrAddI18NString(h.get(), VOKTAG_SUMMARY, "plain", "C"), 1);
    ASSERT_EQ(hdrAddI18NString(h.get(), VOKTAG_SUMMARY, "deutsch", "de"), 1);
    // The value is copied into keep before setenv runs, since setenv may invalidate the text that
    // getenv returned. Afterwards saved is used just to tell whether the variable was set at all.
    const char* saved = getenv("LANGUAGE");
    std::string keep = saved ? saved : "";
    setenv("LANGUAGE", "de", 1);
    // The two translations count as one value, so # gives 1.
    EXPECT_EQ(expand(h.get(), "%{SUMMARY} %{#SUMMARY}"), "deutsch 1");
    // The environment belongs to the whole process. Restoring it, including the unset state, keeps
    // this test from changing the language for tests that run later.
    if (saved)
        setenv("LANGUAGE", keep.c_str(), 1);
    else
        unsetenv("LANGUAGE");
}

// Every tag is fetched once per expansion, so an array costs time linear
// in its output.
TEST(Sprintf, FetchesEachTagOncePerExpansion)
{
    // Enough elements that fetching a tag again for each one would add thousands of entries to the
    // list checked below.
    std::vector<std::string> names;
    for (int i = 0; i < 2000; i++)
        names.push_back("file" + std::to_string(i));
    hdrtest::HeaderPtr h = makeHeader({str(VOKTAG_NAME, "foo"), strs(VOKTAG_BASENAMES, names),
                                       strs(VOKTAG_DIRNAMES, names)});
    // Static, so that the lambda can use it without a capture. A capturing lambda would not
    // convert to the function pointer in the header's table.
    static std::vector<int32_t> fetched;
    // The static vector outlives the test body, so a repeated run in the same process would start
    // with the old entries.
    fetched.clear();
    h->vector.hdrGetEntry = [](Header* hh, int32_t tag, int32_t* type, const void** data,
                               int32_t* count) {
        fetched.push_back(tag);
        // The tag is recorded and the call is then passed on to the default function, so the
        // output stays real while the fetches are counted.
        return defaultHeaderVector.hdrGetEntry(hh, tag, type, data, count);
    };
    // NAME is used inside the array with = and again after it, and BASENAMES both as a value and
    // as a count. These different uses must share one fetch.
    std::string out = expand(h.get(), "[%{BASENAMES} %{DIRNAMES} %{=NAME} %{#BASENAMES}\n]%{NAME}");
    // The first line is 20 characters and a newline; the 22nd character shows that the second line
    // follows directly.
    EXPECT_EQ(out.substr(0, 22), "file0 file0 foo 2000\nf");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2000);
    EXPECT_NE(out.find("\nfile1999 file1999 foo 2000\nfoo"), std::string::npos);
    // The order of fetching is not part of the check, so the list is sorted. A tag fetched twice
    // would still show up as an extra element.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<int32_t>{VOKTAG_NAME, VOKTAG_BASENAMES, VOKTAG_DIRNAMES}));
}

// Computed tags and formats of a caller's table, chained to the built-in
// formats.
int computedCalls;
// Both counters are globals because the tag functions below are plain functions without any
// context argument. The Extensions fixture sets them back to zero before each test.
int missingCalls;

// A computed tag returns 0 when it has a value. The text comes from strdup and freeData is 1,
// which hands it over to the caller to free.
int nameTag(Header*, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    computedCalls++;
    *type = VOK_STRING_TYPE;
    *data = strdup("computed");
    *count = 1;
    *freeData = 1;
    return 0;
}

// The data is static, so freeData is 0; a free on it would be undefined behaviour. Two values let
// it set the number of rounds of an array.
int listTag(Header*, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    static const char* const items[] = {"x", "y"};
    *type = VOK_STRING_ARRAY_TYPE;
    *data = items;
    *count = 2;
    *freeData = 0;
    return 0;
}

// A nonzero result means there is no value. The output parameters are left untouched, so the
// caller must not read them after this.
int missingTag(Header*, int32_t*, const void**, int32_t*, int*)
{
    missingCalls++;
    return 1;
}

// Succeeds, but with a type that the expansion has no text for, which leads to "(unknown type)" in
// the test of chained tables.
int oddTypeTag(Header*, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    static const char* const texts[] = {"a"};
    *type = VOK_I18NSTRING_TYPE;
    *data = texts;
    *count = 1;
    *freeData = 0;
    return 0;
}

// The arguments of one call to probeFormat, copied into values of their own because the pointers
// passed in need not outlive the call.
struct ProbeCall {
    int32_t type;
    std::string value;
    std::string prefix;
    int pad;
    int element;
};
std::vector<ProbeCall> probeCalls;

// Stands in as a format that records how it was called. It returns a fixed "P", so the output
// shows how many calls were made and the recorded list shows with what.
char* probeFormat(int32_t type, const void* data, char* printfPrefix, int padding, int element)
{
    ProbeCall c{type, "", printfPrefix, padding, element};
    // The type decides how data is read: a number is behind an int32_t pointer, binary data is raw
    // bytes, and both string types arrive as a pointer to the text itself.
    if (type == VOK_INT32_TYPE)
        c.value = std::to_string(*static_cast<const int32_t*>(data));
    else if (type == VOK_BIN_TYPE)
        c.value = std::string(static_cast<const char*>(data), static_cast<size_t>(element));
    else
        c.value = static_cast<const char*>(data);
    // Recorded before the prefix is changed on the next line, and as a std::string copy, so the
    // stored text stays "%-7.3" without the added s.
    probeCalls.push_back(c);
    strcat(printfPrefix, "s");  // the buffer has room for a conversion
    return strdup("P");
}

// A null result tells the caller that the format has no text for this value, and default
// formatting with the same flags is used.
char* declineFormat(int32_t, const void*, char*, int, int)
{
    return nullptr;
}

// Handles strings and declines other types with null. It works on a copy, since data is const and
// may point into the header, and leaves width and precision to qfmtString.
char* upperFormat(int32_t type, const void* data, char* printfPrefix, int, int)
{
    if (type != VOK_STRING_TYPE && type != VOK_STRING_ARRAY_TYPE)
        return nullptr;
    std::string s = static_cast<const char*>(data);
    // toupper is undefined for negative values other than EOF, and char may be signed, so each
    // character goes through unsigned char first.
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return qfmtString(printfPrefix, s.c_str());
}

// There is no end entry here: the chain entry sends the search on into builtinFormats, so it has
// to stay last. An entry placed after it would not be reached.
const FormatExtension secondTable[] = {
    {FORMAT_EXT_TAG, "VOKTAG_LIST", {.tagFunction = listTag}},
    {FORMAT_EXT_FORMAT, "upper", {.formatFunction = upperFormat}},
    {FORMAT_EXT_CHAIN, nullptr, {.more = builtinFormats}},
};

// The first three entries compute tags and the next two add formats. The search then goes on
// through secondTable to the built-in formats. The initializer names the union member that fits
// the entry's kind, and the two must agree. "hidden" stands behind the end entry on purpose, to
// show that it is not found.
const FormatExtension extensions[] = {
    {FORMAT_EXT_TAG, "VOKTAG_NAME", {.tagFunction = nameTag}},
    {FORMAT_EXT_TAG, "VOKTAG_MISSING", {.tagFunction = missingTag}},
    {FORMAT_EXT_TAG, "VOKTAG_ODDTYPE", {.tagFunction = oddTypeTag}},
    {FORMAT_EXT_FORMAT, "probe", {.formatFunction = probeFormat}},
    {FORMAT_EXT_FORMAT, "decline", {.formatFunction = declineFormat}},
    {FORMAT_EXT_CHAIN, nullptr, {.more = secondTable}},
    {FORMAT_EXT_END, nullptr, {.generic = nullptr}},
    {FORMAT_EXT_FORMAT, "hidden", {.formatFunction = upperFormat}},
};

class Extensions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counters and the call list are globals shared by the tests of this fixture. Without
        // the reset, the exact counts below would depend on which tests ran before.
        computedCalls = 0;
        missingCalls = 0;
        probeCalls.clear();
        // A new header for each test, so no changed table or value carries over.
        h_ = makeHeader(package());
    }
    // Uses the extensions table above together with the default tag table, so a name can come from
    // either.
    std::string run(const std::string& format) { return expand(h_.get(), format, extensions); }
    hdrtest::HeaderPtr h_;
};

// The header also has a NAME, "foo", but the computed one is found first. Four references in
// different spellings and one condition share a single evaluation. "computed" has 8 characters, so
// the width of 9 adds one space before the bar.
TEST_F(Extensions, AComputedTagHidesTheTableTagAndIsEvaluatedOncePerExpansion)
{
    EXPECT_EQ(run("%{NAME} %{name}%|NAME?{ yes}| [%{NAME}] %-9{VOKTAG_NAME}|"),
              "computed computed yes computed computed |");
    EXPECT_EQ(computedCalls, 1);
    EXPECT_EQ(run("%{NAME}"), "computed");
    EXPECT_EQ(computedCalls, 2) << "a new expansion evaluates it again";
}

// Only a successful value is kept for the rest of the expansion. The plain reference, the count
// and the array reference each call the function again, which makes 3. The count of a tag without
// value is 1, as for a missing tag of the header.
TEST_F(Extensions, AComputedTagWithoutValueIsAskedAgainAndPrintsNone)
{
    EXPECT_EQ(run("%{MISSING} %{#MISSING} [%{MISSING}]"), "(none) 1 (none)");
    EXPECT_EQ(missingCalls, 3);
    // A condition on a computed tag looks for its entry in the table and not for its value, so
    // this holds although the function would fail.
    EXPECT_EQ(run("%|MISSING?{holds}:{fails}|"), "holds") << "a computed tag always counts as present";
    EXPECT_EQ(missingCalls, 3) << "the condition does not evaluate it";
}

TEST_F(Extensions, ChainedTablesAreSearchedInOrderUpToTheEnd)
{
    // One format reaches all three tables: LIST and upper are in secondTable, octal is behind it
    // in the built-in formats. LIST gives two rounds, "X1.0" and "Y1.0", and the size 8 in octal
    // adds "10".
    EXPECT_EQ(run("[%{LIST:upper}%{=VERSION:upper}]%{SIZE:octal}"), "X1.0Y1.010");
    EXPECT_EQ(run("%{#LIST}"), "2");
    EXPECT_EQ(run("%{VERSION:hidden}"), "1.0") << "nothing after the end entry is seen";
    // The width survives the refusal: 8 is padded to four characters, and with the space from the
    // format that makes four spaces after 1.0.
    EXPECT_EQ(run("%{VERSION:decline} %4{SIZE:decline}"), "1.0    8") << "no text: default formatting";
    EXPECT_EQ(run("%{ODDTYPE}"), "(unknown type)");
}

TEST_F(Extensions, FormatFunctionsGetOneValueWithTheFlags)
{
    // The array goes round by round, a name and then a mode, for four rounds. That is 8 calls, and
    // with VERSION, SIGMD5, EPOCH and the count it makes the 12 letters.
    EXPECT_EQ(run("%-7.3{VERSION:probe}[%{REQUIRENAME:probe}%{FILEMODES:probe}]%{SIGMD5:probe}"
                  "%{EPOCH:probe}%5{#BASENAMES:probe}"),
              "PPPPPPPPPPPP");
    // The pad is the width and the precision added together, so "%-7.3" gives 7 + 3 = 10. Single
    // strings and "(none)" come with the string array type, while elements of a real string array
    // come with the plain string type. The 16-bit modes are widened to 32 bits, so 0xffff arrives
    // as 65535. The modes run out in the fourth round, which gives "(none)" with element 3. For
    // SIGMD5 the last number is its length of 2 bytes. A bare "%" in the later rows shows that the
    // s appended by one call does not reach the next.
    std::vector<ProbeCall> expected = {
        {VOK_STRING_ARRAY_TYPE, "1.0", "%-7.3", 10, 0},
        {VOK_STRING_TYPE, "libc", "%", 0, 0},
        {VOK_INT32_TYPE, "33188", "%", 0, 0},
        {VOK_STRING_TYPE, "sh", "%", 0, 1},
        {VOK_INT32_TYPE, "65535", "%", 0, 1},
        {VOK_STRING_TYPE, "perl", "%", 0, 2},
        {VOK_INT32_TYPE, "16877", "%", 0, 2},
        {VOK_STRING_TYPE, "zlib", "%", 0, 3},
        {VOK_STRING_ARRAY_TYPE, "(none)", "%", 0, 3},
        {VOK_BIN_TYPE, std::string("\x01\xab", 2), "%", 0, 2},
        {VOK_STRING_ARRAY_TYPE, "(none)", "%", 0, 0},
        {VOK_INT32_TYPE, "3", "%5", 5, 0},
    };
    // An assertion and not an expectation, because the loop indexes probeCalls by the expected
    // size and would read past its end if calls were missing.
    ASSERT_EQ(probeCalls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        // Adds the call's number to failures inside the loop, which would otherwise all point at
        // the same few lines.
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(probeCalls[i].type, expected[i].type);
        EXPECT_EQ(probeCalls[i].value, expected[i].value);
        EXPECT_EQ(probeCalls[i].prefix, expected[i].prefix);
        EXPECT_EQ(probeCalls[i].pad, expected[i].pad);
        EXPECT_EQ(probeCalls[i].element, expected[i].element);
    }
}

}  // namespace
