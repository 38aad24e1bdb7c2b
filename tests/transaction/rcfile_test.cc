// rc files in temporary directories, written with LF, CR LF and CR line
// ends: compatibility scores, canon, translate and option lines, the target
// macros, includes, the rc file list and the option store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "rc_testing.h"
#include "support/scopedenv.h"

namespace {

// Each table case runs once per kind of line end.
class RcLineEnds : public RcTest, public ::testing::WithParamInterface<LineEnd> {
protected:
    // Writes the lines with the parameter's line ends and reads them as the
    // only rc file of the configuration; returns vokReadConfiguration's
    // result and keeps what was logged in err.
    int configure(const std::vector<std::string>& lines, const char* target = nullptr)
    {
        // The same file name is overwritten by each call, and path is kept because the expected
        // messages contain it.
        path = dir.write("rc", joinLines(lines, GetParam().text));
        int rc = 0;
        // stderrOf captures only while the lambda runs, so the result travels out by reference and
        // err is complete once the call returns.
        err = stderrOf([&] { rc = vokReadConfiguration(path.c_str(), target); });
        return rc;
    }

    // Reads the lines as one rc file on its own and checks its result and
    // messages ("%F" in err is the file).
    void readExpecting(const std::vector<std::string>& lines, int result, const char* expectedErr)
    {
        // Goes straight to the reader of a single file, so the result is 0 or 1 and no target
        // macros are built. configure() above runs the whole configuration and reports failure as
        // -1.
        path = dir.write("rc", joinLines(lines, GetParam().text));
        int rc = 0;
        err = stderrOf([&] { rc = readRcFile(path); });
        EXPECT_EQ(rc, result);
        EXPECT_EQ(err, withFile(expectedErr, path));
    }

    TempDir dir;
    std::string path;
    std::string err;
};

std::string lineEndName(const ::testing::TestParamInfo<LineEnd>& info)
{
    return info.param.name;
}

// Makes three tests of each TEST_P below, such as Ends/RcLineEnds.CanonLines/CRLF, all over the
// same tables.
INSTANTIATE_TEST_SUITE_P(Ends, RcLineEnds, ::testing::ValuesIn(kLineEnds), lineEndName);

// hostArch is the machine the made-up uname reports, where the search for compatible names begins.
// A score of 0 in scores means that the name is not compatible.
struct ScoreCase {
    const char* name;
    const char* hostArch;
    std::vector<std::string> lines;
    int table;
    std::vector<std::pair<const char*, int>> scores;
};

// The host scores 1 and each step along the compat lines adds one: i686 is 1, i586 is 2, and i486
// and i386, both listed for i586, are 3. In FirstAddedDistanceWins y gets 4 by way of a and x,
// although the way through b would give 3. A second line for a name replaces its list rather than
// extending it, and build tables take nothing from arch_compat lines.
const ScoreCase kScoreCases[] = {
    {"ChainedLines", "i686",
     {"arch_compat: i686: i586", "arch_compat: i586: i486 i386"},
     MACHTABLE_ARCH,
     {{"i686", 1}, {"i586", 2}, {"i486", 3}, {"i386", 3}, {"x86_64", 0}}},
    {"BlankBeforeSecondColon", "i686", {"arch_compat: i686 : i586"}, MACHTABLE_ARCH, {{"i586", 2}}},
    {"TabStaysInsideName", "i686",
     {"arch_compat: i686: i586\ti486"},
     MACHTABLE_ARCH,
     {{"i586\ti486", 2}, {"i586", 0}, {"i486", 0}}},
    {"ScoresIgnoreCase", "i686", {"arch_compat: i686: i586"}, MACHTABLE_ARCH, {{"I586", 2}, {"I686", 1}}},
    {"LaterLineReplacesList", "i686",
     {"arch_compat: i686: i586", "arch_compat: i686: athlon"},
     MACHTABLE_ARCH,
     {{"athlon", 2}, {"i586", 0}}},
    // Depth first: y is reached through a and x before b is visited.
    {"FirstAddedDistanceWins", "i686",
     {"arch_compat: i686: a b", "arch_compat: a: x", "arch_compat: x: y", "arch_compat: b: y"},
     MACHTABLE_ARCH,
     {{"a", 2}, {"b", 2}, {"x", 3}, {"y", 4}}},
    {"CycleEnds", "i686",
     {"arch_compat: i686: i586", "arch_compat: i586: i686 i486"},
     MACHTABLE_ARCH,
     {{"i686", 1}, {"i586", 2}, {"i486", 3}}},
    {"EmptyListMakesNoNames", "i686",
     {"arch_compat: i686: i586", "arch_compat: i686:"},
     MACHTABLE_ARCH,
     {{"i686", 1}, {"i586", 0}}},
    {"NoUnderscoreBeforeKind", "i686", {"archcompat: i686: i586"}, MACHTABLE_ARCH, {{"i586", 2}}},
    {"OperatingSystems", "x86_64", {"os_compat: Linux: GNU"}, MACHTABLE_OS, {{"Linux", 1}, {"GNU", 2}}},
    {"BuildTable", "x86_64",
     {"buildarch_compat: x86_64: noarch", "arch_compat: x86_64: i686"},
     MACHTABLE_BUILDARCH,
     {{"x86_64", 1}, {"noarch", 2}, {"i686", 0}}},
};

TEST_P(RcLineEnds, CompatibilityScores)
{
    for (const ScoreCase& c : kScoreCases) {
        SCOPED_TRACE(c.name);
        // All rows share one gtest test, so the fixture is set up again by hand to forget the
        // previous row. It also resets the made-up host, so the machine must be set after it.
        SetUp();
        fakeHost().machine = c.hostArch;
        ASSERT_EQ(configure(c.lines), 0) << err;
        EXPECT_EQ(err, "");
        for (const auto& [name, score] : c.scores)
            EXPECT_EQ(vokCompatScore(c.table, name), score) << name;
    }
}

// result and err are what reading the lines gives, and lookups then tell what the table holds.
// After a refused line they show that earlier lines were kept and nothing of the bad one was.
struct CanonCase {
    const char* name;
    std::vector<std::string> lines;
    int result;       // of rcFileRead
    const char* err;  // "%F" is the file
    int table;
    // Lookups: name, short name (NULL: not found), number.
    std::vector<std::tuple<const char*, const char*, int>> lookups;
};

// A line stores its data under both names, so "athlon" and "i686" both lead to short name i686 and
// number 5. Unlike scores, these lookups respect case: "Athlon" is not found. Numbers run up to
// 65534, while 65535 and everything beyond, signs and trailing letters are refused with the
// offending text in the message.
const CanonCase kCanonCases[] = {
    {"BothNamesFindShortName", {"arch_canon: athlon: i686 5"}, 0, "", MACHTABLE_ARCH,
     {{"athlon", "i686", 5}, {"i686", "i686", 5}, {"Athlon", nullptr, 0}}},
    {"LaterLineWins", {"os_canon: Linux: Linux 1", "os_canon: Linux: Linux 7"}, 0, "", MACHTABLE_OS,
     {{"Linux", "Linux", 7}}},
    {"NoColonNeeded", {"os_canon: Linux Linux 2"}, 0, "", MACHTABLE_OS, {{"Linux", "Linux", 2}}},
    {"LargestNumber", {"arch_canon: foo: bar 65534"}, 0, "", MACHTABLE_ARCH, {{"foo", "bar", 65534}}},
    {"TooManyArgs", {"arch_canon: ok: ok 1", "arch_canon: foo: bar 12 13"}, 1,
     "error: Too many args in data line at %F:2\n", MACHTABLE_ARCH, {{"ok", "ok", 1}, {"foo", nullptr, 0}}},
    {"NotANumber", {"arch_canon: foo: bar x"}, 1, "error: Bad arch/os number: x (%F:1)\n", MACHTABLE_ARCH,
     {{"foo", nullptr, 0}}},
    {"NumberWithTail", {"arch_canon: foo: bar 12x"}, 1, "error: Bad arch/os number: 12x (%F:1)\n",
     MACHTABLE_ARCH, {{"foo", nullptr, 0}}},
    {"AllOnesIn16Bits", {"arch_canon: foo: bar 65535"}, 1, "error: Bad arch/os number: 65535 (%F:1)\n",
     MACHTABLE_ARCH, {{"foo", nullptr, 0}}},
    {"Beyond16Bits", {"arch_canon: foo: bar 70000"}, 1, "error: Bad arch/os number: 70000 (%F:1)\n",
     MACHTABLE_ARCH, {{"foo", nullptr, 0}}},
    {"HugeNumber", {"arch_canon: foo: bar 99999999999999999999999"}, 1,
     "error: Bad arch/os number: 99999999999999999999999 (%F:1)\n", MACHTABLE_ARCH, {{"foo", nullptr, 0}}},
    {"Negative", {"arch_canon: foo: bar -1"}, 1, "error: Bad arch/os number: -1 (%F:1)\n", MACHTABLE_ARCH,
     {{"foo", nullptr, 0}}},
    {"Incomplete", {"os_canon: foo: bar"}, 1, "error: Incomplete data line at %F:1\n", MACHTABLE_OS,
     {{"foo", nullptr, 0}, {"bar", nullptr, 0}}},
};

TEST_P(RcLineEnds, CanonLines)
{
    for (const CanonCase& c : kCanonCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        readExpecting(c.lines, c.result, c.err);
        const CanonList& list = machineTable(c.table).canon;
        for (const auto& [name, shortName, number] : c.lookups) {
            const CanonEntry* entry = canonTableLookup(name, &list);
            // A null short name in a row means that the name must not be found, so there is no
            // entry to compare.
            if (shortName == nullptr) {
                EXPECT_EQ(entry, nullptr) << name;
                continue;
            }
            ASSERT_NE(entry, nullptr) << name;
            EXPECT_EQ(entry->shortName, shortName);
            EXPECT_EQ(entry->number, number);
        }
        // A refused line adds nothing: two entries per accepted line.
        size_t accepted = c.result == 0 ? c.lines.size() : c.lines.size() - 1;
        // Lines for the same name are not merged: two accepted lines for Linux make four entries
        // and the lookup picks the newer. Each failing row has exactly one refused line, so
        // TooManyArgs with two lines leaves two entries.
        EXPECT_EQ(list.size(), 2 * accepted);
    }
}

// The canonical names and numbers of the running machine.
TEST_P(RcLineEnds, MachineInfoFromCanonLines)
{
    // The lines are keyed by the names uname reports, x86_64 and Linux. The target macro then
    // takes the short name amd64 and the system in small letters.
    ASSERT_EQ(configure({"arch_canon: x86_64: amd64 1", "os_canon: Linux: Linux 1"}), 0) << err;
    const char* name = nullptr;
    int number = 0;
    vokArchInfo(&name, &number);
    EXPECT_STREQ(name, "amd64");
    EXPECT_EQ(number, 1);
    vokOsInfo(&name, &number);
    EXPECT_STREQ(name, "Linux");
    EXPECT_EQ(number, 1);
    EXPECT_EQ(expand("%{_target}"), "amd64-linux");
}

struct TranslateCase {
    const char* name;
    std::vector<std::string> lines;
    int result;
    const char* err;
    std::vector<std::pair<const char*, const char*>> lookups;
};

// A name without a translate line comes back unchanged, so i586 gives i586. The refused rows use
// the same effect to show that a bad line left no translation behind.
const TranslateCase kTranslateCases[] = {
    {"Translates", {"buildarch_translate: i686: i386"}, 0, "", {{"i686", "i386"}, {"i586", "i586"}}},
    {"LaterLineWins", {"buildarch_translate: i686: i386", "buildarch_translate: i686: i486"}, 0, "",
     {{"i686", "i486"}}},
    {"Incomplete", {"buildarch_translate: i686"}, 1, "error: Incomplete default line at %F:1\n",
     {{"i686", "i686"}}},
    {"TooManyArgs", {"buildarch_translate: i686: i386 i486"}, 1, "error: Too many args in default line at %F:1\n",
     {{"i686", "i686"}}},
};

TEST_P(RcLineEnds, TranslateLines)
{
    for (const TranslateCase& c : kTranslateCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        readExpecting(c.lines, c.result, c.err);
        for (const auto& [name, translated] : c.lookups)
            EXPECT_STREQ(translateTableLookup(name, &machineTable(MACHTABLE_BUILDARCH).translate), translated);
    }
}

// The build machine is the host's name as the translate lines give it.
TEST_P(RcLineEnds, TranslatedHostIsBuildMachine)
{
    // The fixture has already set up the default host, so the machine is changed before the
    // configuration asks uname.
    fakeHost().machine = "i686";
    ASSERT_EQ(configure({"buildarch_translate: i686: i386", "buildos_translate: Linux: linux"}), 0) << err;
    EXPECT_EQ(expand("%{_target_cpu}-%{_target_os}"), "i386-linux");
    const char *arch, *os;
    // The translation gives "linux", but the machine itself reports "Linux" with a capital, while
    // the macro above keeps small letters.
    vokMachineGet(&arch, &os);
    EXPECT_STREQ(arch, "i386");
    EXPECT_STREQ(os, "Linux");
}

struct TargetCase {
    const char* name;
    std::vector<std::string> lines;
    const char* target;
    const char* cpu;
    const char* os;
};

// The cpu is the part before the first dash and the system is the last part once a final "-gnu" in
// any case is gone. So "i386-pc-linux-gnu" gives i386 and linux, and the vendor in the middle is
// dropped. A missing system is filled in from the host, and no target at all means the host under
// its canonical name.
const TargetCase kTargetCases[] = {
    {"FullTriple", {}, "i386-pc-linux-gnu", "i386", "linux"},
    {"CpuAndOs", {}, "i386-Linux", "i386", "linux"},
    {"GnuInAnyCase", {}, "armv7l-unknown-linux-GNU", "armv7l", "linux"},
    {"OnlyLastGnuGoes", {}, "sparc-sun-solaris2.8", "sparc", "solaris2.8"},
    {"CapitalsLowered", {}, "I686-PC-Linux", "i686", "linux"},
    {"CpuOnlyTakesHostOs", {}, "i686", "i686", "linux"},
    {"NoTargetIsHost", {}, nullptr, "x86_64", "linux"},
    {"NoTargetIsCanonicalName", {"arch_canon: x86_64: amd64 1"}, nullptr, "amd64", "linux"},
};

TEST_P(RcLineEnds, TargetMacros)
{
    for (const TargetCase& c : kTargetCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(configure(c.lines, c.target), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(expand("%{_target_cpu}"), c.cpu);
        EXPECT_EQ(expand("%{_target_os}"), c.os);
        EXPECT_EQ(expand("%{_target}"), std::string(c.cpu) + "-" + c.os);
        // The level shows that the macros come from the rc stage and not from the built-in
        // defaults.
        EXPECT_EQ(macroOf("_target")->level, MACRO_LEVEL_RC);
        // Rebuilt targets replace their definitions instead of piling up.
        EXPECT_EQ(macroOf("_target_cpu")->prev, nullptr);
        const char *arch, *os;
        vokMachineGet(&arch, &os);
        EXPECT_STREQ(arch, c.cpu);
        // Only linux is capitalised for the machine. Other systems, such as solaris2.8, are the
        // same in the macro and in the machine.
        EXPECT_STREQ(os, std::string(c.os) == "linux" ? "Linux" : c.os);
    }
}

TEST_F(RcTest, CanonTargetHandedToCaller)
{
    const char* target = "I386-pc-Linux-gnu";
    char* canon = nullptr;
    // The canonical text is handed over in memory that the caller must free, separately from the
    // target passed in.
    targetVarsRebuild(&target, &canon);
    ASSERT_NE(canon, nullptr);
    EXPECT_STREQ(canon, "i386-linux");
    free(canon);
}

// level tells two equal values apart: "-O2" at MACRO_LEVEL_DEFAULT is the untouched built-in
// macro, while "-O2" at MACRO_LEVEL_RC was looked up for the target and defined again.
struct OptflagsCase {
    const char* name;
    const char* hostArch;
    std::vector<std::string> lines;
    const char* target;
    const char* macro;  // expansion of %{optflags}
    int level;
    const char* err;
};

// "optflags: i686" ends right after the name and is reported as a missing architecture, while the
// same line with blanks behind it has an architecture and lacks the value. Reading fails in both,
// so the target step does not run and the default macro stays in force.
const OptflagsCase kOptflagsCases[] = {
    {"OwnArch", "i686", {"optflags: i686 -O2 -march=i686"}, nullptr, "-O2 -march=i686", MACRO_LEVEL_RC, ""},
    // The default is the arch-independent value, made the target's macro.
    {"OtherArchTakesDefault", "x86_64", {"optflags: i686 -O2 -march=i686"}, nullptr, "-O2", MACRO_LEVEL_RC, ""},
    {"EachArchItsOwn", "x86_64", {"optflags: i686 -O2 -march=i686", "optflags: x86_64 -O2 -g"}, nullptr, "-O2 -g",
     MACRO_LEVEL_RC, ""},
    {"TargetChoosesArch", "x86_64", {"optflags: i686 -O2 -march=i686"}, "i686-linux", "-O2 -march=i686",
     MACRO_LEVEL_RC, ""},
    {"KeywordIgnoresCase", "i686", {"OptFlags: i686 -O3"}, nullptr, "-O3", MACRO_LEVEL_RC, ""},
    {"MissingArchitecture", "i686", {"optflags: i686"}, nullptr, "-O2", MACRO_LEVEL_DEFAULT,
     "error: missing architecture for optflags at %F:1\n"},
    {"MissingValueAfterArch", "i686", {"optflags: i686   "}, nullptr, "-O2", MACRO_LEVEL_DEFAULT,
     "error: missing argument for optflags at %F:1\n"},
    {"MissingArgument", "i686", {"optflags:"}, nullptr, "-O2", MACRO_LEVEL_DEFAULT,
     "error: missing argument for optflags at %F:1\n"},
};

TEST_P(RcLineEnds, Optflags)
{
    for (const OptflagsCase& c : kOptflagsCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fakeHost().machine = c.hostArch;
        int rc = configure(c.lines, c.target);
        // The whole configuration reports a failed file as -1, whereas the single-file reader
        // gives 1 for the same mistake.
        EXPECT_EQ(rc, *c.err ? -1 : 0);
        EXPECT_EQ(err, withFile(c.err, path));
        EXPECT_EQ(expand("%{optflags}"), c.macro);
        EXPECT_EQ(macroOf("optflags")->level, c.level);
    }
}

TEST_P(RcLineEnds, OptflagsStoredPerArch)
{
    ASSERT_EQ(configure({"optflags: i686 -O2 -march=i686", "optflags: x86_64 -O2 -g"}), 0) << err;
    // Values for several architectures are held side by side, so a lookup by name works for
    // machines other than the current one. The plain rcVarGet below picks the value of the host,
    // x86_64.
    EXPECT_STREQ(rcVarGetForArch(RCVAR_OPTFLAGS, "i686"), "-O2 -march=i686");
    EXPECT_STREQ(rcVarGetForArch(RCVAR_OPTFLAGS, "x86_64"), "-O2 -g");
    EXPECT_STREQ(rcVarGet(RCVAR_OPTFLAGS), "-O2 -g");
    // The built-in default is the arch-independent value.
    EXPECT_STREQ(rcVarGetForArch(RCVAR_OPTFLAGS, "sparc"), "-O2");
}

// "provides" lines pile up, each after a blank.
TEST_P(RcLineEnds, ProvidesAppend)
{
    // The blank goes before each piece, the first one included, so the stored value begins with a
    // blank.
    ASSERT_EQ(configure({"provides: a", "provides: b c"}), 0) << err;
    EXPECT_STREQ(rcVarGet(RCVAR_PROVIDES), " a b c");
}

// The same mistakes give the same line numbers whatever the line ends.
TEST_P(RcLineEnds, LineNumbersCountEachEndOnce)
{
    EXPECT_EQ(configure({"# a comment", "", "   ", "bogus: 1", "  \t# indented comment", "os_canon: x"}), -1);
    EXPECT_EQ(err, withFile("error: bad option 'bogus' at %F:4\n"
                            "error: Incomplete data line at %F:6\n",
                            path));
}

TEST_F(RcTest, MixedLineEndsAndLastLineWithoutEnd)
{
    TempDir dir;
    // The text splits into seven lines: "a: 1" ended by CR LF, an empty one ended by LF, "b: 2"
    // ended by CR, an empty one ended by CR, "c: 3" ended by LF, an empty one ended by CR LF, and
    // "d: 4" without an end. CR followed by LF is one end, but CR followed by CR is two.
    std::string file = dir.write("rc", "a: 1\r\n\nb: 2\r\rc: 3\n\r\nd: 4");
    // Unknown options are reported, yet they do not make the read fail, hence the result 0.
    std::string err = stderrOf([&] { EXPECT_EQ(readRcFile(file), 0); });
    EXPECT_EQ(err, withFile("error: bad option 'a' at %F:1\n"
                            "error: bad option 'b' at %F:3\n"
                            "error: bad option 'c' at %F:5\n"
                            "error: bad option 'd' at %F:7\n",
                            file));
}

struct LineCase {
    const char* name;
    std::string text;
    int result;
    const char* err;
};

// The byte in "missing ':'" is the first one after the blanks: 0x69 is the 'i' of i686 and 0x00
// the end of the text. 0xe9 must print as one byte, without sign extension. In the last row the
// length 24 is given explicitly so that the string keeps its NUL: 17 characters of a good line,
// the NUL and 6 more that must be ignored.
const LineCase kLineCases[] = {
    {"NoColon", "arch_compat i686", 1, "error: missing ':' (found 0x69) at %F:1\n"},
    {"NothingAfterKeyword", "optflags", 1, "error: missing ':' (found 0x00) at %F:1\n"},
    {"HighByteShownAsByte", "arch \xe9: x", 1, "error: missing ':' (found 0xe9) at %F:1\n"},
    {"UnknownKeywordGoesOn", "bogus: x\noptflags:", 1,
     "error: bad option 'bogus' at %F:1\nerror: missing argument for optflags at %F:2\n"},
    {"KindNotInTable", "arch_translate: a b\nbuildarch_canon: a b 1\nos_frob: x", 0,
     "error: bad option 'arch_translate' at %F:1\nerror: bad option 'buildarch_canon' at %F:2\n"
     "error: bad option 'os_frob' at %F:3\n"},
    {"CompatWithoutSecondColon", "arch_compat: i686", 1, "error: missing second ':' at %F:1\n"},
    {"CompatWithoutName", "arch_compat:   : i586", 1, "error: missing architecture name at %F:1\n"},
    {"EmptyFile", "", 0, ""},
    {"OnlyComments", "# one\n#two", 0, ""},
    {"TextEndsAtNul", std::string("os_canon: a: a 1\n\0bogus:", 24), 0, ""},
};

TEST_F(RcTest, LineSyntax)
{
    TempDir dir;
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.write("rc", c.text);
        int rc = 0;
        std::string err = stderrOf([&] { rc = readRcFile(file); });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(err, withFile(c.err, file));
    }
}

// A text of unknown size (a pipe) is read to its end, however long.
TEST_F(RcTest, PipeReadToItsEnd)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string text;
    // The text far exceeds one pipe buffer, and the only meaningful line comes last, so finding it
    // proves that the read went to the end.
    while (text.size() < 200000)
        text += "# filler line to pass the old cut at 65534 bytes\n";
    text += "os_canon: Far: Far 9\n";
    // A pipe holds a limited amount, so a writer in the same thread would block before anyone
    // read. The thread uses text by reference, which is valid because it is joined before text
    // goes away.
    std::thread writer([&] {
        size_t off = 0;
        while (off < text.size()) {
            // write may take only part of what is offered, so the loop continues from the offset
            // reached.
            ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        // Closing the write end is what gives the reader its end of file. Without it the read
        // would wait forever.
        close(fds[1]);
    });
    std::string path = "/dev/fd/" + std::to_string(fds[0]);
    int rc = rcFilesRead(path.c_str());
    // The read end stays open until the writer is done, because writing to a pipe without readers
    // raises SIGPIPE.
    writer.join();
    close(fds[0]);
    EXPECT_EQ(rc, 0);
    const CanonEntry* e = canonTableLookup("Far", &machineTable(MACHTABLE_OS).canon);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number, 9);
}

TEST_F(RcTest, UnreadableFileFails)
{
    TempDir dir;
    // A directory can be opened for reading but not read, so this reaches the read error rather
    // than the message for a file that cannot be opened.
    std::string err = stderrOf([&] { EXPECT_EQ(rcFilesRead(dir.path().c_str()), 1); });
    EXPECT_EQ(err, "error: Failed to read " + dir.path() + ": Is a directory.\n");
}

TEST_F(RcTest, IncludeExpandsTargetMacros)
{
    TempDir dir;
    // The file is named after the made-up host's cpu, so it is found only if %{_target_cpu} is
    // already defined while the rc file is being read.
    dir.write("x86_64.rc", "os_canon: Inner: Inner 3\n");
    // The file name ends at the first blank and the words behind it are ignored. The second line
    // shows that reading goes on in the outer file after the include.
    std::string top = dir.write("top", "include: " + dir.path() + "/%{_target_cpu}.rc trailing words\n"
                                       "os_canon: Outer: Outer 4\n");
    ASSERT_EQ(rcFilesRead(top.c_str()), 0);
    const CanonList& list = machineTable(MACHTABLE_OS).canon;
    ASSERT_NE(canonTableLookup("Inner", &list), nullptr);
    ASSERT_NE(canonTableLookup("Outer", &list), nullptr);
    EXPECT_EQ(rcVarGet(RCVAR_INCLUDE), nullptr);  // nothing is stored for it
}

TEST_F(RcTest, IncludeErrors)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        std::string err;
    } cases[] = {
        {"Missing", "include: " + dir.file("none") + "\n",
         "error: cannot open " + dir.file("none") + " at %F:1: No such file or directory\n"},
        {"EmptyExpansion", "\ninclude: %{?nothing}\n", "error: include expansion failed at %F:2 \"%{?nothing}\"\n"},
        {"NoArgument", "include:\n", "error: missing argument for include at %F:1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.write("rc", c.text);
        std::string err = stderrOf([&] { EXPECT_EQ(rcFilesRead(file.c_str()), 1); });
        EXPECT_EQ(err, withFile(c.err, file));
    }
}

// Sixteen nested includes are read; the seventeenth is refused, so a file
// that includes itself stops.
TEST_F(RcTest, IncludeDepth)
{
    TempDir dir;
    for (int i = 0; i <= 17; i++) {
        std::string text = "os_canon: L" + std::to_string(i) + ": L 1\n";
        if (i < 17)
            text += "include: " + dir.file("f" + std::to_string(i + 1)) + "\n";
        dir.write("f" + std::to_string(i), text);
    }
    // f1 includes down to f17: 16 levels.
    EXPECT_EQ(rcFilesRead(dir.file("f1").c_str()), 0);
    EXPECT_NE(canonTableLookup("L17", &machineTable(MACHTABLE_OS).canon), nullptr);

    // Forgets the names stored by the first read. Otherwise L17 would still be found and its
    // absence below could not be checked.
    SetUp();
    std::string err = stderrOf([&] { EXPECT_EQ(rcFilesRead(dir.file("f0").c_str()), 1); });
    // Starting from f0 the seventeenth include is the one inside f16. It is reported once, at the
    // deepest place, and the fifteen levels above add no messages of their own.
    EXPECT_EQ(err, "error: include nesting too deep at " + dir.file("f16") + ":2\n");
    EXPECT_EQ(canonTableLookup("L17", &machineTable(MACHTABLE_OS).canon), nullptr);

    SetUp();
    std::string self = dir.write("self", "include: " + dir.file("self") + "\n");
    err = stderrOf([&] { EXPECT_EQ(vokReadConfiguration(self.c_str(), nullptr), -1); });
    EXPECT_EQ(err, "error: include nesting too deep at " + self + ":1\n");
}

TEST_F(RcTest, MacrofilesReadAfterTheList)
{
    TempDir dir;
    // Both files define %_both, and m2 comes later in the list, so its definition must be the one
    // in force.
    std::string m1 = dir.write("m1", "%_from_first one\n%_both first\n");
    std::string m2 = dir.write("m2", "%_both second\n");
    // The second path passes through "/./" and a directory "linux" that does not exist. It can be
    // opened only because the expanded path is cleaned as text, to the plain path of m2.
    std::string rc = dir.write("rc", "macrofiles: " + m1 + ":" + dir.path() + "/./%{_target_os}/../m2\n");
    ASSERT_EQ(rcFilesRead(rc.c_str()), 0);
    // Stored expanded and cleaned.
    EXPECT_EQ(std::string(rcVarGet(RCVAR_MACROFILES)), m1 + ":" + m2);
    EXPECT_EQ(expand("%{_from_first} %{_both}"), "one second");
}

TEST_F(RcTest, ListSeparatorsAndOrder)
{
    TempDir dir;
    std::string a = dir.write("a", "os_canon: Linux: Linux 1\n");
    std::string b = dir.write("b", "os_canon: Linux: Linux 2\n");
    // Doubled and trailing semicolons give empty elements, which are skipped. The files are read
    // from left to right, so the number 2 from b replaces the 1 from a.
    ASSERT_EQ(rcFilesRead((a + ";;" + b + ";").c_str()), 0);
    EXPECT_EQ(canonTableLookup("Linux", &machineTable(MACHTABLE_OS).canon)->number, 2);
}

TEST_F(RcTest, SemicolonBeforeDoubleSlashDoesNotSplit)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("a;"));
    dir.write("a;/b", "os_canon: Url: Url 5\n");
    // The semicolon is followed by "//", so the list stays one path. The system treats the doubled
    // slash as one, and the file opened is "b" in the directory "a;".
    ASSERT_EQ(rcFilesRead((dir.file("a;") + "//b").c_str()), 0);
    EXPECT_NE(canonTableLookup("Url", &machineTable(MACHTABLE_OS).canon), nullptr);
}

// Both lists lead to the same ~/.vokrc, so the rows differ only in whether the user asked for the
// file. If not, a missing file or HOME is just a debug line, otherwise it is an error.
struct ListCase {
    const char* name;
    const char* home;  // "%T": the temporary directory; NULL unsets HOME
    bool defaultList;  // else the list "~/.vokrc"
    bool writeRc;
    int result;
    const char* err;  // "%F": the temporary directory
};

const ListCase kListCases[] = {
    {"DefaultRead", "%T", true, true, 0, ""},
    {"DefaultMissingIsNoError", "%T", true, false, 0, "D: %F/.vokrc is not read: No such file or directory\n"},
    {"DefaultWithoutHomeIsNoError", nullptr, true, false, 0, "D: HOME is not set: ~/.vokrc is not read\n"},
    {"OwnListMissingFails", "%T", false, false, 1,
     "error: Unable to open %F/.vokrc for reading: No such file or directory.\n"},
    {"OwnListWithoutHomeFails", nullptr, false, false, 1, "error: Cannot expand ~/.vokrc\n"},
};

TEST_F(RcTest, HomeAndDefaultList)
{
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Two rows expect debug lines, which need the mask opened. SetUp resets the log, so this
        // has to follow it.
        logSetMask(0xff);
        // A new directory for each row, so a .vokrc written for one row is not there in the next.
        TempDir home;
        if (c.writeRc)
            home.write(".vokrc", "os_canon: Home: Home 3\n");
        // A "%T" in the row becomes the path of this row's directory. A null home gives no text,
        // and HOME is unset by the next line.
        std::string homeText = c.home ? withFile(std::string(c.home) == "%T" ? "%F" : c.home, home.path()) : "";
        ScopedEnv env("HOME", c.home ? homeText.c_str() : nullptr);
        int rc = 0;
        std::string err = stderrOf([&] { rc = rcFilesRead(c.defaultList ? nullptr : "~/.vokrc"); });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(err, withFile(c.err, home.path()));
        // The entry must be found exactly when the row wrote the file, which shows that a quiet
        // result of 0 did not hide a skipped file.
        EXPECT_EQ(canonTableLookup("Home", &machineTable(MACHTABLE_OS).canon) != nullptr, c.writeRc);
        // The defaults come first, whatever the files do.
        EXPECT_EQ(expand("%{_dbpath}"), "/var/lib/vok");
    }
}

// A file the user has but cannot open is an error even in the default list.
TEST_F(RcTest, DefaultListUnopenableFileFails)
{
    TempDir home;
    // A directory under that name exists and can be opened, so it is not taken for a missing file.
    // The failure comes when it is read.
    std::filesystem::create_directory(home.file(".vokrc"));
    ScopedEnv env("HOME", home.path().c_str());
    std::string err = stderrOf([&] { EXPECT_EQ(rcFilesRead(nullptr), 1); });
    EXPECT_EQ(err, "error: Failed to read " + home.file(".vokrc") + ": Is a directory.\n");
}

// Paths that do not fit 4096 bytes are refused, not cut to another name.
TEST_F(RcTest, LongPathsRefused)
{
    TempDir dir;
    std::string longHome = dir.path() + "/" + std::string(4096, 'h');
    {
        // The long HOME is needed only for this one read, so its setting is confined to the block.
        ScopedEnv env("HOME", longHome.c_str());
        std::string err = stderrOf([&] { EXPECT_EQ(rcFilesRead("~/.vokrc"), 1); });
        EXPECT_EQ(err, "error: Cannot read ~/.vokrc, HOME is too large.\n");
    }
    // The longest path that fits is opened (and here is missing).
    std::string fits = "/" + std::string(4094, 'p');
    std::string err = stderrOf([&] { EXPECT_EQ(rcFilesRead(fits.c_str()), 1); });
    // A slash and 4094 letters are 4095 bytes, 4096 with the closing NUL, so the program accepts
    // the path. The error text is the system's own, as a single component of that length exceeds
    // its limit.
    EXPECT_EQ(err, "error: Unable to open " + fits + " for reading: File name too long.\n");
    // One more letter leaves no room for the NUL, so the program refuses the path itself and says
    // so in different words.
    std::string tooLong = fits + "q";
    err = stderrOf([&] { EXPECT_EQ(rcFilesRead(tooLong.c_str()), 1); });
    EXPECT_EQ(err, "error: Cannot read " + tooLong + ", the path is too long.\n");
}

TEST_F(RcTest, FailedReadKeepsMachineFromTarget)
{
    TempDir dir;
    std::string rc = dir.write("rc", "os_canon: x\n");
    // The incomplete line makes reading fail before the target is applied, so the caller gets -1
    // and the machine stays the host.
    std::string err = stderrOf([&] { EXPECT_EQ(vokReadConfiguration(rc.c_str(), "sparc-sun-solaris"), -1); });
    EXPECT_EQ(err, "error: Incomplete data line at " + rc + ":1\n");
    const char* arch;
    vokMachineGet(&arch, nullptr);
    EXPECT_STREQ(arch, "x86_64");  // the host, not the target's sparc
}

// The pairs run in opposite directions: sets holds value and architecture, gets holds architecture
// and expected value. A null architecture in sets stores the value for all machines, while in gets
// it asks for the current one.
struct VarCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> sets;  // value, arch
    const char* currentArch;
    std::vector<std::pair<const char*, const char*>> gets;  // arch, expected value
};

// A value for the asked architecture wins over the general one, and the general one serves those
// without their own: in ArchWins i686 gets "for-i686" and sparc gets "plain". There is no fallback
// the other way, so a value for i686 alone gives x86_64 nothing. Setting null removes that
// architecture's value and uncovers the general one.
const VarCase kVarCases[] = {
    {"ArchWins", {{"plain", nullptr}, {"for-i686", "i686"}}, "i686",
     {{"i686", "for-i686"}, {nullptr, "for-i686"}, {"sparc", "plain"}}},
    {"NoArchValueFallsBack", {{"for-i686", "i686"}}, "x86_64", {{"i686", "for-i686"}, {nullptr, nullptr}}},
    {"SameArchReplaces", {{"one", "i686"}, {"two", "i686"}, {"a", nullptr}, {"b", nullptr}}, "i686",
     {{"i686", "two"}, {"sparc", "b"}}},
    {"NullValueRemoves", {{"one", "i686"}, {nullptr, "i686"}, {"p", nullptr}}, "i686", {{"i686", "p"}}},
};

TEST_F(RcTest, OptionStore)
{
    for (const VarCase& c : kVarCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fakeHost().machine = c.currentArch;
        // Null names make the machine follow the host, so the architecture just given to the
        // made-up uname becomes the current one.
        vokMachineSet(nullptr, nullptr);
        for (const auto& [value, arch] : c.sets)
            rcVarSetForArch(7, value, arch);
        for (const auto& [arch, value] : c.gets) {
            const char* got = rcVarGetForArch(7, arch);
            if (value == nullptr)
                EXPECT_EQ(got, nullptr) << (arch ? arch : "(current)");
            else
                EXPECT_STREQ(got, value) << (arch ? arch : "(current)");
        }
    }
}

TEST_F(RcTest, OptionStoreSetAndClear)
{
    rcVarSetForArch(5, "a", "i686");
    rcVarSetForArch(5, "b", nullptr);
    // rcVarSet replaces everything in the slot: the i686 value goes too, so even a lookup for i686
    // now gives "only".
    rcVarSet(5, "only");
    EXPECT_STREQ(rcVarGetForArch(5, "i686"), "only");
    // The argument points into the store itself, so the old text must not be released before the
    // new one has been taken from it. The next call repeats this for the function that takes an
    // architecture.
    rcVarSet(5, rcVarGet(5));  // its own text
    EXPECT_STREQ(rcVarGet(5), "only");
    rcVarSetForArch(5, rcVarGet(5), nullptr);
    EXPECT_STREQ(rcVarGet(5), "only");
    rcVarClear(5);
    EXPECT_EQ(rcVarGet(5), nullptr);
    // Slots outside the store hold nothing and take nothing.
    rcVarSet(RCVAR_COUNT, "x");
    rcVarSetForArch(-1, "x", nullptr);
    EXPECT_EQ(rcVarGet(RCVAR_COUNT), nullptr);
    EXPECT_EQ(rcVarGet(-1), nullptr);
}

TEST_F(RcTest, OptionTableSortedIgnoringCase)
{
    // The comparison is strict, so two names that differ only in case fail here as well as a wrong
    // order.
    for (int i = 1; i < rcOptionTableSize; i++)
        EXPECT_LT(rcOptionNameCmp(&rcOptionTable[i - 1], &rcOptionTable[i]), 0);
    // Entry 3 is "provides". The index depends on the table's order, so it shifts when an option
    // that sorts before it is added.
    RcOption upper = {"PROVIDES", 0, 0, 0, 0};
    EXPECT_EQ(rcOptionNameCmp(&upper, &rcOptionTable[3]), 0);
}

TEST_F(RcTest, MachineSetCapitalisesLinuxAndRebuildsFromHost)
{
    fakeHost().machine = "i686";
    std::string err = stderrOf([] {
        CompatCache& cache = machineTable(MACHTABLE_ARCH).cache;
        // The line goes directly into the host's compat cache, without an rc file. "t" and 1 only
        // stand in for the file name and line number of messages, and none is expected.
        ASSERT_EQ(compatCacheAddLine("i686: i586", "t", 1, &cache), 0);
    });
    EXPECT_EQ(err, "");
    vokMachineSet("sparc", "linux");
    const char *arch, *os;
    vokMachineGet(&arch, &os);
    EXPECT_STREQ(arch, "sparc");
    EXPECT_STREQ(os, "Linux");
    // Scores are those of the host, whatever the machine is set to.
    EXPECT_EQ(vokCompatScore(MACHTABLE_ARCH, "i586"), 2);
    EXPECT_EQ(vokCompatScore(MACHTABLE_ARCH, "sparc"), 0);
    // The arguments are the pointers vokMachineGet returned, so the setter must cope with being
    // given its own names.
    vokMachineSet(arch, os);  // its own names
    vokMachineGet(&arch, &os);
    EXPECT_STREQ(arch, "sparc");
}

// A machine without canon lines is warned about once per name, and only
// while the install tables are in use.
TEST_F(RcTest, UnknownSystemWarnedOnce)
{
    vokMachineSet(nullptr, nullptr);
    const char* name = nullptr;
    int number = 0;
    // Three lookups with two names: the second one for the architecture stays silent, while the
    // system is a new name and warns again. Any of the output pointers may be null.
    std::string err = stderrOf([&] {
        vokArchInfo(&name, &number);
        vokArchInfo(nullptr, nullptr);
        vokOsInfo(nullptr, &number);
    });
    EXPECT_STREQ(name, "x86_64");
    EXPECT_EQ(number, kUnknownMachineNumber);
    const std::string second =
        "warning: Please tell the vok developers about this system, with the output of \"uname -a\".\n";
    EXPECT_EQ(err, "warning: Unknown system: x86_64\n" + second + "warning: Unknown system: Linux\n" + second);

    // The silence holds per name, so a machine not seen before is warned about even after earlier
    // warnings.
    vokMachineSet("sparc", nullptr);
    err = stderrOf([] { vokArchInfo(nullptr, nullptr); });
    EXPECT_EQ(err, "warning: Unknown system: sparc\n" + second);

    // With the build tables selected the same kind of unknown name passes without a warning.
    machineTablesSelect(MACHTABLE_BUILDARCH, MACHTABLE_BUILDOS);
    vokMachineSet("mips", nullptr);
    err = stderrOf([] { vokArchInfo(nullptr, nullptr); });
    EXPECT_EQ(err, "");
}

TEST_F(RcTest, MachineInfoSettlesTheMachineFirst)
{
    const char* name = nullptr;
    int number = 0;
    // No machine was set beforehand, so the lookup has to find out the host by itself. Its warning
    // is captured only to keep the test output quiet.
    stderrOf([&] { vokOsInfo(&name, &number); });
    EXPECT_STREQ(name, "Linux");
    EXPECT_EQ(number, kUnknownMachineNumber);
}

TEST_F(RcTest, ConfigurationFreeForgetsAndReinstallsDefaults)
{
    TempDir dir;
    std::string rc = dir.write("rc", "os_canon: Linux: Linux 1\nprovides: p\narch_compat: x86_64: i686\n");
    ASSERT_EQ(vokReadConfiguration(rc.c_str(), nullptr), 0);
    // After this call even the names of the machine are null and the built-in optflags are gone,
    // so lookups give nothing until a configuration is read again.
    vokConfigurationFree();
    const char *arch, *os;
    vokMachineGet(&arch, &os);
    EXPECT_EQ(arch, nullptr);
    EXPECT_EQ(os, nullptr);
    EXPECT_EQ(rcVarGet(RCVAR_PROVIDES), nullptr);
    EXPECT_EQ(rcVarGet(RCVAR_OPTFLAGS), nullptr);
    // The rc file filled only an os and an arch table, but all of them are checked for canon
    // entries, compat lines and computed scores.
    for (int t = 0; t < MACHTABLE_COUNT; t++) {
        EXPECT_TRUE(machineTable(t).canon.empty());
        EXPECT_TRUE(machineTable(t).cache.entries.empty());
        EXPECT_TRUE(machineTable(t).equiv.list.empty());
    }
    // An empty rc file adds nothing of its own, so the "-O2" found afterwards can come only from
    // defaults that were installed again.
    std::string empty = dir.write("empty", "");
    ASSERT_EQ(vokReadConfiguration(empty.c_str(), nullptr), 0);
    EXPECT_STREQ(rcVarGet(RCVAR_OPTFLAGS), "-O2");
}

}  // namespace
