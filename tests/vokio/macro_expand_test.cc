// Expansion of macro references: forms, flags, directives, functions,
// parametrised calls, commands, limits, traces and the public entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "macro_testing.h"
#include "support/run.h"

namespace {

struct ExpandCase {
    const char* name;
    std::vector<const char*> defs;
    std::string input;
    std::string out;
    int rc;
    std::string err;  // all of standard error
};

void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.name; }

class Expand : public MacroTest, public ::testing::WithParamInterface<ExpandCase> {};

TEST_P(Expand, GivesOutputCodeAndMessages)
{
    const ExpandCase& c = GetParam();
    for (const char* d : c.defs)
        macroDefine(nullptr, d, MACRO_LEVEL_MACROFILES);
    Expansion e = expandText(c.input);
    EXPECT_EQ(e.out, c.out) << "input: " << c.input;
    EXPECT_EQ(e.rc, c.rc);
    EXPECT_EQ(e.err, c.err);
}

const std::vector<const char*> kWho = {"who world"};
const std::vector<const char*> kParam = {"pmx(x:) 0=%0 **=%** -x=%{-x} x*=%{-x*} #=%# 1=%1 2=%2 *=[%*]"};
const std::vector<const char*> kOpt = {"opt(ab) [%{-a:A}%{-b:B}%*]"};

const ExpandCase kReferences[] = {
    {"DoublePercent", {}, "100%% sure", "100% sure", 0, ""},
    {"UndefinedBareStays", {}, "a %nope b", "a %nope b", 0, ""},
    {"UndefinedBracedStays", {}, "x%{nope}y", "x%{nope}y", 0, ""},
    {"BareNameEndsAtNonNameChar", kWho, "%{who}s %who.", "worlds world.", 0, ""},
    {"CheckUndefinedIsEmpty", {}, "[%{?nope}]", "[]", 0, ""},
    {"CheckDefinedGivesBody", kWho, "[%{?who}]", "[world]", 0, ""},
    {"CheckDefinedGivesArgument", kWho, "[%{?who:yes %who}]", "[yes world]", 0, ""},
    {"NegatedCheckUndefinedGivesExpandedArgument", kWho, "%{!?nope:hi %{who}}", "hi world", 0, ""},
    {"NegatedCheckDefinedIsEmpty", kWho, "[%{!?who:x}]", "[]", 0, ""},
    {"FlagsInAnyOrder", kWho, "[%{?!nope:a}%{!?!?who:b}]", "[ab]", 0, ""},
    {"BareCheckForm", kWho, "[%?who|%?nope]", "[world|]", 0, ""},
    {"ChainOfMacros", {"first <%{second}>", "second plain"}, "%first", "<plain>", 0, ""},
    {"EmptyBracesGivePercent", {}, "a%{}b", "a%b", 0, ""},
    {"PercentBeforeNonNameStays", {}, "50% off", "50% off", 0, ""},
    {"PercentAtEndStays", {}, "cost%", "cost%", 0, ""},
    {"UndefinedOptionMacroIsEmpty", {}, "[%-x|%{-x:y}|%{!-x:z}]", "[||z]", 0, ""},
    {"UnterminatedBrace", kWho, "ab%{who", "ab", 1, "error: Unterminated {: {who\n  0< ab\n"},
    {"UnterminatedCommand", {}, "ab%(echo", "ab", 1, "error: Unterminated (: (echo\n  0< ab\n"},
    {"EscapedBraceDoesNotClose", {}, "%{?nope:a\\}b}c", "c", 0, ""},
};
INSTANTIATE_TEST_SUITE_P(References, Expand, ::testing::ValuesIn(kReferences),
                         [](const auto& info) { return std::string(info.param.name); });

const ExpandCase kFunctions[] = {
    {"SourceNumberRefersToSourceMacro", {"SOURCE3 src3.tar"}, "%{S:3}", "src3.tar", 0, ""},
    {"SourceNumberUndefinedStays", {}, "%{S:3}", "%SOURCE3", 0, ""},
    {"SourceNonNumericIsArgument", {}, "%{S:abc}", "abc", 0, ""},
    {"PatchNumber", {"PATCH12 fix.diff"}, "%{P:12}", "fix.diff", 0, ""},
    {"FileForm", {}, "%{F:a}", "filea.file", 0, ""},
    {"BasenameKeepsSlash", {}, "%{basename:/a/b}", "/b", 0, ""},
    {"BasenameWithoutSlash", {}, "%{basename:ab}", "ab", 0, ""},
    {"BasenameOfExpandedArgument", {"dir /x/y/z"}, "%{basename:%{dir}}", "/z", 0, ""},
    {"SuffixAfterLastDot", {}, "%{suffix:x.tar.gz}", "gz", 0, ""},
    {"SuffixWithoutDotIsEmpty", {}, "[%{suffix:noext}]", "[]", 0, ""},
    {"ExpandTwice", {"who world", "inner %%{who}"}, "%{expand:%inner}", "world", 0, ""},
    {"ExpandOfNothingIsEmpty", {}, "[%{expand:%{?nope}}]", "[]", 0, ""},
    {"UrlToPath", {}, "%{url2path:ftp://h/x/y}", "/x/y", 0, ""},
    {"UrlToPathEmptyIsRoot", {}, "%{u2p:http://h}", "/", 0, ""},
    {"PlainPathIsItself", {}, "%{u2p:/a/b}", "/a/b", 0, ""},
    {"VerboseOffByDefault", {}, "[%{verbose:v}|%{!verbose:q}]", "[|q]", 0, ""},
    {"FunctionsBeatTableEntries", {"basename never"}, "%{basename:/p/q}", "/q", 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Functions, Expand, ::testing::ValuesIn(kFunctions),
                         [](const auto& info) { return std::string(info.param.name); });

const ExpandCase kDirectives[] = {
    {"DefineThenUse", {}, "%define foo bar\n<%foo>", "<bar>", 0, ""},
    {"DefineBodyNotExpanded", kWho, "%define foo %%who\n%undefine who\n<%foo>", "<%who>", 0, ""},
    {"GlobalBodyExpandedAtOnce", kWho, "%global ggg %{who}\n%undefine who\n<%ggg>", "<world>", 0, ""},
    {"UndefineRevealsOlder", {"who old", "who new"}, "%who %undefine who\n%who", "new old", 0, ""},
    {"UndefineIllegalName", {}, "%undefine ab\nx", "x", 0, "error: Macro %ab has illegal name (%undefine)\n"},
    {"DefineIllegalName", {}, "%define 1ab x\ny", "y", 0, "error: Macro %1ab has illegal name (%define)\n"},
    {"DefineUnterminatedBodyStopsAtBrace", {}, "%define foo {abc", "{abc", 0,
     "error: Macro %foo has unterminated body\n"},
    {"EchoWritesExpandedArgument", kWho, "x%{echo:hi %{who}}y", "xy", 0, "hi world"},
    {"EchoWithoutArgumentPrintsName", {}, "%echo", "", 0, "echo"},
    {"WarnWritesArgument", {}, "%{warn:careful}", "", 0, "careful"},
    {"ErrorIsLogged", kWho, "a%{error:bad %who}b", "ab", 0, "error: bad world\n"},
};
INSTANTIATE_TEST_SUITE_P(Directives, Expand, ::testing::ValuesIn(kDirectives),
                         [](const auto& info) { return std::string(info.param.name); });

const ExpandCase kParametrised[] = {
    {"ArgumentMacros", kParam, "%pmx -x val one two\nafter",
     "0=pmx **=-x val one two -x=-x val x*=val #=2 1=one 2=two *=[ one two]after", 0, ""},
    {"BlanksCollapse", kParam, "%pmx  -x\tv   a \n", "0=pmx **=-x v a -x=-x v x*=v #=1 1=a 2=%2 *=[ a]", 0, ""},
    {"OptionsScannedAfreshEachCall", kOpt, "%opt -a x\n%opt -b y\n%opt z\n", "[A x][B y][ z]", 0, ""},
    {"CombinedLetters", kOpt, "%opt -ab z\n", "[AB z]", 0, ""},
    {"DoubleDashEndsOptions", kOpt, "%opt -- -a\n", "[ -a]", 0, ""},
    {"NoReordering", kOpt, "%opt x -a\n", "[ x -a]", 0, ""},
    {"AttachedValue", {"kvx(k:) <%{-k*}>"}, "%kvx -kvalue\n%kvx -k other\n", "<value><other>", 0, ""},
    {"UnknownOptionStopsCollection", kOpt, "%opt -a -z y\n", "[A%*]", 0, "error: Unknown option z in opt(ab)\n"},
    {"MissingValue", kParam, "%pmx -x\n", "0=pmx **=-x -x= x*= #=%# 1=%1 2=%2 *=[%*]", 0,
     "error: Unknown option x in pmx(x:)\n"},
    {"BracedCallTakesArgumentsToBrace", {"npx() <%#|%0|%*>"}, "%{npx a  b}c", "<2|npx| a b>c", 0, ""},
    {"CallWithoutArguments", {"npx() <%#|%0|%*|%**>"}, "%{npx}.%npx.", "<0|npx||>.<0|npx||>.", 0, ""},
    {"ArgumentsGoneAfterCall", {"npx() <%1>"}, "%{npx a} %1 %{?1:left}", "<a> %1 ", 0, ""},
    {"DefineInsideCallGoneAfterIt", {"pdef() {%define inner yes\n%inner}"}, "%pdef\n[%{?inner:still}]",
     "yes\n[]", 0, ""},
    {"GlobalInsideCallStays", {"pglo() {%global outer yes\n}"}, "%pglo\n[%{?outer:still}]", "\n[still]", 0, ""},
    {"ArgumentsExpandedWhereUsed", {"npx() <%1>", "who world"}, "%{npx %{who}}", "<world>", 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Parametrised, Expand, ::testing::ValuesIn(kParametrised),
                         [](const auto& info) { return std::string(info.param.name); });

const ExpandCase kCommands[] = {
    {"OutputWithoutLineEnd", {}, "[%(echo hello)]", "[hello]", 0, ""},
    {"InnerLinesStay", {}, "[%(printf 'a\\nb\\n\\n')]", "[a\nb]", 0, ""},
    {"CommandTextExpandedFirst", kWho, "%(echo %{who} | tr a-z A-Z)", "WORLD", 0, ""},
    {"StatusNotExamined", {}, "[%(echo out; exit 3)]", "[out]", 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Commands, Expand, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MacroTest, CommandOutputMatchesShell)
{
    const std::string command = "for i in 1 2 3; do printf '%s-' $i; done; echo; uname -s";
    RunResult sh = runCommand("/bin/sh -c " + shellQuote(command));
    ASSERT_EQ(sh.status, 0);
    while (!sh.out.empty() && sh.out.back() == '\n')
        sh.out.pop_back();
    Expansion e = expandText("%(" + command + ")");
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.out, sh.out);
}

TEST_F(MacroTest, CommandThatCannotStartFails)
{
    macroSystemCalls.openCommand = [](const char*) -> FILE* { return nullptr; };
    Expansion e = expandText("a%(true)b");
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.out, "a");
}

TEST_F(MacroTest, SelfReferenceStopsAtDepthLimit)
{
    defineAll({"loop x%{loop}"});
    Expansion e = expandText("%loop");
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.out, std::string(15, 'x'));  // bodies at depths 2 to 16
    EXPECT_NE(e.err.find("error: Recursion depth(17) greater than max(16)\n"), std::string::npos) << e.err;
}

TEST_F(MacroTest, DepthLimitIsTheSetting)
{
    defineAll({"loop x%{loop}"});
    macroMaxDepth = 4;
    Expansion e = expandText("%loop");
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.out, "xxx");
    EXPECT_NE(e.err.find("Recursion depth(5) greater than max(4)"), std::string::npos) << e.err;
}

// A definition that expands itself through %global or a command text must
// reach the depth limit instead of starting over at depth 0.
TEST_F(MacroTest, GlobalAndCommandTextKeepTheDepth)
{
    defineAll({"self %global ggg %self", "cmd %(echo %cmd)"});
    Expansion g = expandText("%self");
    EXPECT_NE(g.err.find("Recursion depth(17) greater than max(16)"), std::string::npos) << g.err;
    EXPECT_NE(g.err.find("error: Macro %ggg failed to expand\n"), std::string::npos);

    int started = 0;
    static int* counter;
    counter = &started;
    macroSystemCalls.openCommand = [](const char* c) {
        ++*counter;
        return popen(c, "r");
    };
    Expansion c = expandText("%cmd");
    EXPECT_EQ(c.rc, 1);
    EXPECT_EQ(started, 0);
    EXPECT_NE(c.err.find("Recursion depth(17) greater than max(16)"), std::string::npos);
}

// A command text that does not fit its work area is not run cut short.
TEST_F(MacroTest, CommandTooLongIsNotRun)
{
    macroAdd(nullptr, "big", nullptr, std::string(9000, 'a').c_str(), -14);
    static int started;
    started = 0;
    macroSystemCalls.openCommand = [](const char* c) {
        started++;
        return popen(c, "r");
    };
    Expansion e = expandText("<%(echo %big)>");
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.out, "<");
    EXPECT_EQ(started, 0);
    EXPECT_EQ(e.err.find("error: Target buffer overflow\n"), 0u) << e.err;
    macroAdd(nullptr, "mid", nullptr, std::string(8000, 'a').c_str(), -14);
    Expansion fits = expandText("<%(echo %mid)>", 10000);
    EXPECT_EQ(fits.rc, 0);
    EXPECT_EQ(fits.out, "<" + std::string(8000, 'a') + ">");
    EXPECT_EQ(started, 1);
}

TEST_F(MacroTest, UsedCountsSuccessfulExpansions)
{
    defineAll({"who world", "loop %{loop}"});
    expandText("%who %who %{?who}");
    EXPECT_EQ(entryOf("who")->used, 2);
    expandText("%loop");
    EXPECT_EQ(entryOf("loop")->used, 0);
}

TEST_F(MacroTest, MacroThatRemovesItselfWhileExpanding)
{
    defineAll({"gone older", "gone {a%undefine gone\nb}"});
    Expansion e = expandText("%gone|%gone");
    EXPECT_EQ(e.out, "ab|older");
    EXPECT_EQ(e.rc, 0);
}

struct OverflowCase {
    const char* name;
    std::vector<const char*> defs;
    std::string input;
    size_t size;
    std::string out;
    int rc;
};

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

class Overflow : public MacroTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(Overflow, LostTextFailsWithMessage)
{
    const OverflowCase& c = GetParam();
    for (const char* d : c.defs)
        macroDefine(nullptr, d, MACRO_LEVEL_MACROFILES);
    Expansion e = expandText(c.input, c.size);
    EXPECT_EQ(e.out, c.out);
    EXPECT_LE(e.out.size(), c.size - 1);
    EXPECT_EQ(e.rc, c.rc);
    EXPECT_EQ(e.err, c.rc ? "error: Target buffer overflow\n" : "");
}

const OverflowCase kOverflow[] = {
    {"PlainTextCut", {}, "abcdef", 6, "abcde", 1},
    {"PlainTextFitsExactly", {}, "abcdef", 7, "abcdef", 0},
    {"MacroBodyCut", kWho, "%who!", 5, "worl", 1},
    {"MacroBodyFillsRoomThenMore", kWho, "%who!", 6, "world", 1},
    {"MacroBodyFitsExactly", kWho, "<%who>", 8, "<world>", 0},
    {"CommandOutputCut", {"dig 0123456789"}, "%(echo %dig%dig)", 20, "0123456789012345678", 1},
    {"CommandLineEndNeedsNoRoom", {"dig 0123456789"}, "%(echo %dig%dig)", 21, "01234567890123456789", 0},
    {"SizeOneHoldsOnlyTheEnd", {}, "x", 1, "", 1},
};
INSTANTIATE_TEST_SUITE_P(Room, Overflow, ::testing::ValuesIn(kOverflow),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MacroTest, InPlaceRefusesNothingToDo)
{
    EXPECT_EQ(macroExpandInPlace(nullptr, nullptr, nullptr, 10), 0);
    char buf[4] = "%%";
    EXPECT_EQ(macroExpandInPlace(nullptr, nullptr, buf, 0), 0);
    EXPECT_STREQ(buf, "%%");
}

TEST_F(MacroTest, InPlaceUsesTheGivenTable)
{
    MacroContext local = {nullptr, 0, 0};
    macroAdd(&local, "who", nullptr, "local", 0);
    defineAll({"who global"});
    char buf[64] = "%who";
    CaptureFd err(2);
    EXPECT_EQ(macroExpandInPlace(nullptr, &local, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "local");
    macroFreeContext(&local);
}

TEST_F(MacroTest, ExpandStringsConcatenates)
{
    defineAll({"who world"});
    char* s = macroExpandStrings("%{who}", " and ", "%who", nullptr);
    EXPECT_STREQ(s, "world and world");
    free(s);
    s = macroExpandStrings(nullptr, nullptr);
    EXPECT_STREQ(s, "");
    free(s);
}

TEST_F(MacroTest, ExpandStringsCutsAtWorkAreaAndSaysSo)
{
    std::string big(10000, 'a');
    char* s = nullptr;
    std::string err = stderrOf([&] { s = macroExpandStrings(big.c_str(), nullptr); });
    EXPECT_EQ(std::string(s), std::string(8191, 'a'));
    EXPECT_EQ(err, "error: Target buffer overflow\n");
    free(s);
}

TEST_F(MacroTest, ExpandStringsReturnsPartialTextAfterError)
{
    char* s = nullptr;
    std::string err = stderrOf([&] { s = macroExpandStrings("ok %{broken", nullptr); });
    EXPECT_STREQ(s, "ok ");
    EXPECT_NE(err.find("Unterminated {"), std::string::npos);
    free(s);
}

struct NumberCase {
    const char* name;
    const char* text;
    int value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class Number : public MacroTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(Number, Converts)
{
    defineAll({"num 42", "yes Yes", "hex 0x10", "nox no"});
    EXPECT_EQ(macroExpandNumber(GetParam().text), GetParam().value);
}

const NumberCase kNumbers[] = {
    {"Null", nullptr, 0},         {"UpperY", "Y", 1},          {"LowerYes", "yes", 1},
    {"MacroYes", "%{yes}", 1},    {"UpperN", "N", 0},          {"MacroNo", "%{nox}", 0},
    {"Hex", "0x10", 16},          {"MacroHex", "%{hex}", 16},  {"Octal", "010", 8},
    {"Decimal", "%{num}", 42},    {"Negative", "-3", -3},      {"TrailingLetters", "12ab", 0},
    {"Undefined", "%{nope}", 0},  {"Empty", "", 0},            {"EmptyCheck", "%{?nope}", 0},
};
INSTANTIATE_TEST_SUITE_P(Texts, Number, ::testing::ValuesIn(kNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

// The call and result traces of one nested expansion, line by line.
TEST_F(MacroTest, TraceGolden)
{
    defineAll({"aaa %{bbb}", "bbb x"});
    Expansion e = expandText("%trace %aaa end");
    EXPECT_EQ(e.out, " x end");
    EXPECT_EQ(e.err,
              "  1>   %aaa^end\n"
              "  2>     %{bbb}^\n"
              "  2<     x\n"
              "  1<   x\n"
              "  0<  x end\n");
    // At depth 1 the trace directive set the defaults for later expansions.
    EXPECT_EQ(macroTraceCallsDefault, 1);
    Expansion off = expandText("%{!trace}%who");
    EXPECT_EQ(off.err, "  1>   %{!trace}^who\n");
    EXPECT_EQ(macroTraceCallsDefault, 0);
}

TEST_F(MacroTest, TraceCutsLongLines)
{
    defineAll({"bbb x"});
    macroTraceCallsDefault = 1;
    Expansion e = expandText("%bbb " + std::string(70, 'z'));
    // 61 - 2 x depth characters from the name on, then "...".
    EXPECT_EQ(e.err, "  1>   %bbb^" + std::string(55, 'z') + "...\n");
}

TEST_F(MacroTest, TraceShowsLastLineOfNestedOutput)
{
    defineAll({"two {first\nsecond\n}"});
    macroTraceResultsDefault = 1;
    Expansion e = expandText("<%two>");
    EXPECT_EQ(e.out, "<first\nsecond\n>");
    EXPECT_EQ(e.err,
              "  1<   second\n"
              "  0< <first\nsecond\n>\n");
}

TEST_F(MacroTest, EmptyResultTrace)
{
    defineAll({"nil %{?nope}"});
    macroTraceResultsDefault = 1;
    Expansion e = expandText("%nil");
    EXPECT_EQ(e.err, "  1<   (empty)\n  0< (empty)\n");
}

TEST_F(MacroTest, DumpDirectiveGolden)
{
    defineAll({"who world", "pmx(x:) %{-x*}"});
    Expansion e = expandText("%who%dump\n\nend");
    EXPECT_EQ(e.out, "worldend");
    EXPECT_EQ(e.err,
              "========================\n"
              "-14: pmx(x:)\t%{-x*}\n"
              "-14= who\tworld\n"
              "======================== active 2 empty 0\n");
}

}  // namespace
