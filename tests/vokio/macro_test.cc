// The macro table: definition stacks, sorted slots, the definition and
// removal texts with their errors, copying and the dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "macro_testing.h"

namespace {

// Exercises the macro table through adding, deleting, defining, copying, sorting and freeing, and
// checks it by reading its slots, by lookup and through the text of a dump. A null context stands
// for the global table. A name defined several times takes one slot, whose entries are linked
// through prev with the newest first. Definition texts come from a table of cases and end either
// in a stored entry or in an error on stderr. Local tables that get filled are released with
// macroFreeContext before their test ends.
std::string dumpOf(MacroContext* ctx)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    macroDump(ctx, f);
    // Closing the stream flushes it and makes text and size final, so it has to come before they
    // are read. The buffer then belongs to the caller and is freed after copying.
    fclose(f);
    std::string s(text, size);
    free(text);
    return s;
}

TEST_F(MacroTest, NewerDefinitionHidesOlderUntilRemoved)
{
    macroAdd(nullptr, "_name", nullptr, "first", 0);
    macroAdd(nullptr, "_name", nullptr, "second", 0);
    macroAdd(nullptr, "_other", nullptr, "x", 0);
    EXPECT_EQ(bodyOf("_name"), "second");
    // The count is the number of different names, not of definitions: three adds under two names
    // give 2, and it drops only when the last definition of a name is removed.
    EXPECT_EQ(globalMacroContext.count, 2);
    macroDelete(nullptr, "_name");
    EXPECT_EQ(bodyOf("_name"), "first");
    EXPECT_EQ(globalMacroContext.count, 2);
    macroDelete(nullptr, "_name");
    EXPECT_EQ(bodyOf("_name"), "<undefined>");
    EXPECT_EQ(globalMacroContext.count, 1);
    macroDelete(nullptr, "_name");  // no longer there: nothing happens
    EXPECT_EQ(bodyOf("_other"), "x");
}

// A null option string means a plain macro, an empty one a macro that takes arguments but has no
// options. Code that tests only for emptiness would mix the two up.
TEST_F(MacroTest, NullBodyIsEmptyAndOptionsMarkParametrised)
{
    macroAdd(nullptr, "plain", nullptr, nullptr, 3);
    macroAdd(nullptr, "param", "", "b", 3);
    EXPECT_STREQ(entryOf("plain")->body, "");
    EXPECT_EQ(entryOf("plain")->opts, nullptr);
    EXPECT_EQ(entryOf("plain")->level, 3);
    ASSERT_NE(entryOf("param")->opts, nullptr);
    EXPECT_STREQ(entryOf("param")->opts, "");
}

// Random adds and removes keep the slots sorted, filled and findable.
TEST_F(MacroTest, TableStaysSortedThroughAddsAndRemoves)
{
    // The fixed seed makes the sequence the same on every run, so a failure can be repeated. With
    // 300 possible names in 600 steps, names also get stacked and deletes also hit names that are
    // absent.
    std::mt19937 rng(7);
    // Holds one element for each live definition, so a name occurs as often as it is stacked. A
    // delete takes out one occurrence; since each body equals its name, it does not matter which.
    std::vector<std::string> live;
    for (int i = 0; i < 600; i++) {
        std::string name = "m" + std::to_string(rng() % 300);
        if (rng() % 3 == 0) {
            macroDelete(nullptr, name.c_str());
            auto it = std::find(live.begin(), live.end(), name);
            if (it != live.end())
                live.erase(it);
        } else {
            macroAdd(nullptr, name.c_str(), nullptr, name.c_str(), 0);
            live.push_back(name);
        }
    }
    std::vector<std::string> names(live);
    // The table must follow plain string order, in which "m10" comes before "m2". Duplicates are
    // dropped because stacked definitions share a slot.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    ASSERT_EQ(globalMacroContext.count, static_cast<int>(names.size()));
    for (int i = 0; i < globalMacroContext.count; i++) {
        ASSERT_NE(globalMacroContext.entries[i], nullptr);
        EXPECT_EQ(globalMacroContext.entries[i]->name, names[static_cast<size_t>(i)]);
    }
    // Slots past the count must be null, so a removal may not leave an old pointer behind.
    for (int i = globalMacroContext.count; i < globalMacroContext.capacity; i++)
        EXPECT_EQ(globalMacroContext.entries[i], nullptr);
    for (const std::string& n : names)
        EXPECT_EQ(bodyOf(n.c_str()), n);
}

TEST_F(MacroTest, SortOrdersSlotsAndTrimsEmptyOnes)
{
    MacroContext local = {nullptr, 0, 0};
    for (const char* n : {"ccc", "aaa", "bbb", "ddd"})
        macroAdd(&local, n, nullptr, "x", 0);
    // The adds left the slots as aaa, bbb, ccc, ddd. After the swap and the removal they are ddd,
    // null, ccc, aaa, so the sort has to order the entries and also close the gap, lowering the
    // count to 3.
    std::swap(local.entries[0], local.entries[3]);
    MacroEntry* gone = local.entries[1];
    local.entries[1] = nullptr;
    macroSortTable(&local);
    ASSERT_EQ(local.count, 3);
    EXPECT_STREQ(local.entries[0]->name, "aaa");
    EXPECT_STREQ(local.entries[1]->name, "ccc");
    EXPECT_STREQ(local.entries[2]->name, "ddd");
    // The entry taken out goes back behind the others, and the count is raised by hand so that the
    // sort sees it. This also returns it to the table, which then frees it with the rest.
    local.entries[3] = gone;
    local.count = 4;
    macroSortTable(&local);
    EXPECT_STREQ(local.entries[1]->name, "bbb");
    macroFreeContext(&local);
}

// The last argument is the number of characters of the name to use, with 0 for the whole string.
// Three characters of "abcdef" find "abc" and four do not; "ab" with 0 finds nothing, as a mere
// prefix of a stored name is no match.
TEST_F(MacroTest, LookupByPrefixLength)
{
    macroAdd(nullptr, "abc", nullptr, "1", 0);
    EXPECT_NE(macroFindEntry(nullptr, "abcdef", 3), nullptr);
    EXPECT_EQ(macroFindEntry(nullptr, "abcdef", 4), nullptr);
    EXPECT_EQ(macroFindEntry(nullptr, "ab", 0), nullptr);
    MacroContext none = {nullptr, 0, 0};
    EXPECT_EQ(macroFindEntry(&none, "abc", 0), nullptr);
}

struct DefineCase {
    const char* name;
    const char* text;
    const char* macro;   // name to look up; NULL: nothing is defined
    const char* opts;    // expected options; NULL: plain
    const char* body;
    const char* err;
};

void PrintTo(const DefineCase& c, std::ostream* os) { *os << c.name; }

class Define : public MacroTest, public ::testing::WithParamInterface<DefineCase> {};

TEST_P(Define, StoresOrRefuses)
{
    const DefineCase& c = GetParam();
    // The return value is 0 for refused texts too, so an error shows only in the stderr text and
    // in the table staying empty.
    std::string err = stderrOf([&] { EXPECT_EQ(macroDefine(nullptr, c.text, MACRO_LEVEL_MACROFILES), 0); });
    EXPECT_EQ(err, c.err);
    if (c.macro == nullptr) {
        EXPECT_EQ(globalMacroContext.count, 0);
        return;
    }
    const MacroEntry* me = entryOf(c.macro);
    ASSERT_NE(me, nullptr);
    EXPECT_STREQ(me->body, c.body);
    if (c.opts)
        EXPECT_STREQ(me->opts, c.opts);
    else
        EXPECT_EQ(me->opts, nullptr);
    EXPECT_EQ(me->level, -14);
}

// A name needs at least three characters and may not start with a digit. Outside braces a
// backslash is dropped and the next character taken as it is, so "a\\%b" becomes "a%b", and blanks
// at the end are cut. Inside braces the text is kept verbatim, backslashes included: in
// "{a{b}c\\}d}" the inner pair is counted and the escaped brace does not close the body.
const DefineCase kDefines[] = {
    {"LineBody", "  _abc  some text \t\n", "_abc", nullptr, "some text", ""},
    {"ThreeCharsWithUnderscore", "_ab x", "_ab", nullptr, "x", ""},
    {"TwoCharsIllegal", "ab x", nullptr, nullptr, nullptr, "error: Macro %ab has illegal name (%define)\n"},
    {"DigitFirstIllegal", "1abc x", nullptr, nullptr, nullptr, "error: Macro %1abc has illegal name (%define)\n"},
    {"NoNameIllegal", "  -x y", nullptr, nullptr, nullptr, "error: Macro % has illegal name (%define)\n"},
    {"UnterminatedOptions", "foo(x body", nullptr, nullptr, nullptr, "error: Macro %foo has unterminated opts\n"},
    {"UnterminatedBody", "foo {abc", nullptr, nullptr, nullptr, "error: Macro %foo has unterminated body\n"},
    {"EmptyBody", "foo   \t", nullptr, nullptr, nullptr, "error: Macro %foo has empty body\n"},
    {"EmptyBraces", "foo {}", nullptr, nullptr, nullptr, "error: Macro %foo has empty body\n"},
    {"ContinuedLine", "foo line1 \\\nline2", "foo", nullptr, "line1 \nline2", ""},
    {"BackslashTakesNextLiterally", "foo a\\%b\\\\c", "foo", nullptr, "a%b\\c", ""},
    {"BackslashAtEnd", "foo ab\\", "foo", nullptr, "ab", ""},
    {"BracedBodyKeepsBlanks", "foo {a b  }\n\nrest", "foo", nullptr, "a b  ", ""},
    {"BracedBodyNests", "foo {a{b}c\\}d}", "foo", nullptr, "a{b}c\\}d", ""},
    {"BracedBodyVerbatim", "foo {%{x}\n  y\\n}", "foo", nullptr, "%{x}\n  y\\n", ""},
    {"OptionsForArguments", "foo(x:) -%{-x*}-", "foo", "x:", "-%{-x*}-", ""},
    {"EmptyOptionsParametrised", "foo() b", "foo", "", "b", ""},
    {"CarriageReturnEndsLine", "foo abc\r\nnext", "foo", nullptr, "abc", ""},
};
INSTANTIATE_TEST_SUITE_P(Texts, Define, ::testing::ValuesIn(kDefines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MacroTest, DefineTextReturnsWhereItStopped)
{
    MacroState state{};
    state.context = &globalMacroContext;
    const char* text = "foo one\n\r\nnext";
    // The blank line after the definition is skipped together with its own line end, so the caller
    // can go on directly with the next text.
    EXPECT_STREQ(macroDefineText(&state, text, 0, false), "next");
    const char* open = "foo {abc";
    // For an unterminated body the returned pointer is at the opening brace, offset 4, not at the
    // end of the text.
    std::string err = stderrOf([&] { EXPECT_EQ(macroDefineText(&state, open, 0, false), open + 4); });
    EXPECT_EQ(macroUndefineText(nullptr, " foo\n\nnext"), std::string_view(" foo\n\nnext").substr(6));
}

// Just the top definition of each name is copied, together with its options, and it is stacked
// over what the global table already holds.
TEST_F(MacroTest, CopyToGlobalTakesNewestAtLevelBelow)
{
    macroAdd(&cmdlineMacroContext, "_both", nullptr, "older", 0);
    macroAdd(&cmdlineMacroContext, "_both", nullptr, "newer", 0);
    macroAdd(&cmdlineMacroContext, "_one", "x:", "b", 0);
    macroAdd(nullptr, "_both", nullptr, "file", -14);
    macroCopyToGlobal(&cmdlineMacroContext, MACRO_LEVEL_CMDLINE);
    EXPECT_EQ(bodyOf("_both"), "newer");
    EXPECT_EQ(entryOf("_both")->level, -8);
    ASSERT_NE(entryOf("_both")->prev, nullptr);
    EXPECT_STREQ(entryOf("_both")->prev->body, "file");
    EXPECT_STREQ(entryOf("_one")->opts, "x:");
    macroDelete(nullptr, "_both");
    EXPECT_EQ(bodyOf("_both"), "file");  // only one copy was added

    int before = globalMacroContext.count;
    // As null means the global table, both calls name the same table as source and target.
    macroCopyToGlobal(nullptr, 0);
    macroCopyToGlobal(&globalMacroContext, 0);
    EXPECT_EQ(globalMacroContext.count, before);
}

TEST_F(MacroTest, FreeContextEmptiesIt)
{
    MacroContext local = {nullptr, 0, 0};
    for (int i = 0; i < 40; i++)
        macroAdd(&local, ("n" + std::to_string(i)).c_str(), nullptr, "b", 0);
    // A second definition of an existing name needs no new slot, so the count stays at 40. The
    // capacity of 48 ties the test to the way the table grows; changing that means changing this
    // number.
    macroAdd(&local, "n1", nullptr, "again", 0);
    EXPECT_EQ(local.count, 40);
    EXPECT_EQ(local.capacity, 48);
    macroFreeContext(&local);
    EXPECT_EQ(local.entries, nullptr);
    EXPECT_EQ(local.count, 0);
    EXPECT_EQ(local.capacity, 0);
}

TEST_F(MacroTest, DumpGolden)
{
    macroDefine(nullptr, "abc() body", MACRO_LEVEL_MACROFILES);
    macroAdd(nullptr, "_used", "x:", "%{-x}", -3);
    macroAdd(nullptr, "_empty", nullptr, "", -11);
    // The expansion has to run before the dump, because it marks the macro as used: its line then
    // has '=' after the level where the others have ':'.
    Expansion e = expandText("%{_used -x 1}");
    EXPECT_EQ(e.out, "-x 1");
    // The lines follow the order of the slots, with '_' sorting before lower case letters. An
    // empty body prints no tab, and abc shows no parentheses because its option string is empty.
    EXPECT_EQ(dumpOf(nullptr),
              "========================\n"
              "-11: _empty\n"
              " -3= _used(x:)\t%{-x}\n"
              "-14: abc\tbody\n"
              "======================== active 3 empty 0\n");
    MacroContext none = {nullptr, 0, 0};
    EXPECT_EQ(dumpOf(&none), "========================\n======================== active 0 empty 0\n");
}

}  // namespace
