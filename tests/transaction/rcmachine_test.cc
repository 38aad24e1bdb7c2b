// The host machine from made-up uname answers, the built-in defaults (their
// shell preamble run by /bin/sh), and the configuration display as golden
// text.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "libprovides.h"
#include "rc_testing.h"
#include "support/run.h"

namespace {

// One row of the host table: the made-up uname answers in `host`, and the names that hostMachine()
// must derive from them. `name` labels the row in failure output.
struct HostCase {
    const char* name;
    FakeHost host;
    std::string arch;
    std::string os;
};

// Leaving `relid` out stores no value at all, which differs from an empty string; the
// NcrWithoutRelid row relies on that.
FakeHost made(const char* sysname, const char* release, const char* version, const char* machine,
              std::optional<std::string> relid = std::nullopt)
{
    FakeHost h;
    h.sysname = sysname;
    h.release = release;
    h.version = version;
    h.machine = machine;
    h.relid = std::move(relid);
    return h;
}

// Must stay above kHostCases: both are initialised at run time in order of definition, and the
// table reads this string through c_str().
const std::string kLong(80, 'z');  // longer than any uname field

// Each row pins one rewriting rule. SunOS 5.8 becomes solaris2.8 because 3 is taken from the major
// number, so -50 gives -53, and the huge release ends as 999997, which is 1000000 - 3. AIX joins
// version 4 and release 3 into aix4.3. In the NcrReleaseAtEnd row, 248 blanks plus the 8
// characters of "RELEASE " make 256, so no digit follows the marker and the plain name is
// expected. The cut rows end at 64 characters: "aix" plus 61, "sinix" plus 59.
const HostCase kHostCases[] = {
    {"PlainLinux", made("Linux", "6.1.0", "#1", "x86_64"), "x86_64", "Linux"},
    {"Aix", made("AIX", "3", "4", "000123454C00"), "rs6000", "aix4.3"},
    {"Solaris", made("SunOS", "5.8", "Generic", "sun4u"), "sun4u", "solaris2.8"},
    {"SolarisOnIntel", made("SunOS", "5.10", "Generic", "i86pc"), "i386", "solaris2.10"},
    {"SunOs4", made("SunOS", "4.1.3_U1", "1", "sun4m"), "sun4m", "sunos4.1.3"},
    {"SunOsHugeRelease", made("SunOS", "99999999999999999999", "1", "sun4u"), "sun4u", "solaris999997"},
    {"SunOsNegativeRelease", made("SunOS", "-50", "1", "sun4u"), "sun4u", "solaris-53"},
    {"HpUx", made("HP-UX", "B.11.00", "A", "9000/785"), "9000-785", "hpux11.00"},
    {"HpUxWithoutDigits", made("HP-UX", "B.xx", "A", "ia64"), "ia64", "hpux"},
    {"Osf1", made("OSF1", "V4.0", "878", "alpha"), "alpha", "osf4.0"},
    {"Irix", made("IP22", "6.5", "1", "mips"), "mips", "IP"},
    {"Sinix", made("SINIX-N", "5.42", "1", "RM400"), "mips", "sinix5.42"},
    {"Ncr", made("UNIX_SV", "4.0", "3.0", "3446A", "112393 RELEASE 020200 Version 01 OS"), "i486", "ncr-sysv4.2"},
    {"NcrWithoutRelid", made("UNIX_SV", "4.0v3", "3.0", "3360"), "i486", "ncr-sysv4"},
    {"NcrRelidWithoutNul", made("UNIX_SV", "4.0", "3.0", "3446A", std::string(300, 'R')), "i486", "ncr-sysv4"},
    {"NcrReleaseAtEnd", made("UNIX_SV", "4.0", "3.0", "3446A", std::string(248, ' ') + "RELEASE "), "i486",
     "ncr-sysv4"},
    {"AixLongFieldsCut", made("AIX", kLong.c_str(), kLong.c_str(), "x"), "rs6000",
     "aix" + std::string(64 - 3, 'z')},
    {"SinixLongReleaseCut", made("SINIX", kLong.c_str(), "1", "RM"), "mips", "sinix" + std::string(59, 'z')},
};

TEST_F(RcTest, HostMachineFixUps)
{
    for (const HostCase& c : kHostCases) {
        SCOPED_TRACE(c.name);
        // hostMachine() keeps its first answer, so the fixture has to be reset before each row;
        // otherwise later rows would still see the first host. The fake host is filled in after
        // the reset.
        SetUp();
        fakeHost() = c.host;
        const char* arch = nullptr;
        const char* os = nullptr;
        hostMachine(&arch, &os);
        EXPECT_EQ(arch, c.arch);
        EXPECT_EQ(os, c.os);
    }
}

// The machine changes to sparc between the calls, yet the first answer must hold.
// vokConfigurationFree() must not drop it either: the call after it, which also shows that both
// output pointers may be null, leaves the uname count at 1.
TEST_F(RcTest, HostMachineDetectedOnce)
{
    fakeHost().machine = "i686";
    const char* first = nullptr;
    hostMachine(&first, nullptr);
    fakeHost().machine = "sparc";
    const char* again = nullptr;
    hostMachine(&again, nullptr);
    vokConfigurationFree();
    hostMachine(nullptr, nullptr);
    // Compares the pointers, not the text: both calls must hand out the same string, and the next
    // check reads it after vokConfigurationFree().
    EXPECT_EQ(first, again);
    EXPECT_STREQ(again, "i686");
    EXPECT_EQ(fakeHost().unameCalls, 1);
}

// When uname fails the names come back as empty strings, not null pointers. Reading the
// configuration still succeeds, and `_target` is then just the dash that joins two empty names.
TEST_F(RcTest, FailingUnameLeavesNamesEmpty)
{
    fakeHost().fails = true;
    const char *arch = nullptr, *os = nullptr;
    hostMachine(&arch, &os);
    EXPECT_STREQ(arch, "");
    EXPECT_STREQ(os, "");
    EXPECT_EQ(vokReadConfiguration(nullptr, nullptr), 0);
    EXPECT_EQ(expand("%{_target}"), "-");
}

// Canon lines known at the first use rename the host.
TEST_F(RcTest, HostMachineThroughCanonLists)
{
    TempDir dir;
    std::string rc = dir.write("rc", "arch_canon: x86_64: amd64 1\nos_canon: Linux: linux 1\n");
    ASSERT_EQ(readRcFile(rc), 0);
    const char *arch = nullptr, *os = nullptr;
    hostMachine(&arch, &os);
    EXPECT_STREQ(arch, "amd64");
    EXPECT_STREQ(os, "linux");
}

// Checks the defaults after full expansion, so nested macros count too: `_builddir` goes through
// `_topdir` and `_usr` to reach /usr/src/malvex/BUILD. `_vokfilename` is the exception: its body
// has doubled percent signs, so one expansion leaves a template with single ones, to be filled in
// by a later expansion.
TEST_F(RcTest, DefaultsExpand)
{
    rcDefaultsInstall();
    const std::pair<const char*, const char*> cases[] = {
        {"%{_dbpath}", "/var/lib/vok"},
        {"%{_builddir}", "/usr/src/malvex/BUILD"},
        {"%{_vokdir} %{_srcvokdir}", "/usr/src/malvex/VOKS /usr/src/malvex/SVOKS"},
        {"%{_sourcedir} %{_specdir}", "/usr/src/malvex/SOURCES /usr/src/malvex/SPECS"},
        {"%{_tmppath} %{_defaultdocdir}", "/var/tmp /usr/doc"},
        {"%{_vokfilename}", "%{ARCH}/%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.vok"},
        {"%{optflags} %{sigtype} %{_buildshell}", "-O2 none sh"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(expand(text), expected) << text;
    for (const char* name : {"_usr", "_topdir", "_builddir", "optflags", "_preScriptEnvironment"})
        EXPECT_EQ(macroOf(name)->level, MACRO_LEVEL_DEFAULT) << name;
    // The default has to reach the option table as well as the macro table.
    EXPECT_STREQ(rcVarGet(RCVAR_OPTFLAGS), "-O2");
}

// A value set before the defaults wins, and then the macro is not defined either, so the two
// tables cannot disagree.
TEST_F(RcTest, DefaultsKeepAnOptionValueAlreadySet)
{
    rcVarSet(RCVAR_OPTFLAGS, "-O9");
    rcDefaultsInstall();
    EXPECT_EQ(macroOf("optflags"), nullptr);
    EXPECT_STREQ(rcVarGet(RCVAR_OPTFLAGS), "-O9");
}

TEST_F(RcTest, DefaultPathForAnOption)
{
    for (const char* topdir : {"/top", "/top/"}) {
        // The second pass needs a fresh state, since option 9 would already be set and
        // rcDefaultPathSet() would do nothing.
        SetUp();
        macroAdd(nullptr, "_topdir", nullptr, topdir, MACRO_LEVEL_DEFAULT);
        rcDefaultPathSet(9, "_somedir", "SUB");
        // The option holds the expanded path, with a trailing slash on the top directory not
        // doubled, while the macro keeps its unexpanded reference to `_topdir`.
        EXPECT_STREQ(rcVarGet(9), "/top/SUB") << topdir;
        EXPECT_STREQ(macroOf("_somedir")->body, "%{_topdir}/SUB");
        rcDefaultPathSet(9, "_otherdir", "OTHER");  // already set: nothing
        EXPECT_EQ(macroOf("_otherdir"), nullptr);
    }
}

TEST_F(RcTest, PreScriptEnvironmentRunsInTheShell)
{
    rcDefaultsInstall();
    const char* body = macroOf("_preScriptEnvironment")->body;
    std::string text = body;
    // The exact length, together with the first and last characters, catches an accidental edit
    // anywhere that adds or drops text. The tail compared below is 24 characters long, closing
    // brace included.
    EXPECT_EQ(text.size(), 458u);
    EXPECT_EQ(text.front(), '\n');
    EXPECT_EQ(text.substr(text.size() - 24), "\nexport VOK_BUILD_ROOT\n}");

    // The preamble refers to these macros but the defaults do not define them, so they must exist
    // before it is expanded. `buildroot` is left out at first so that the conditional part drops
    // away.
    macroAdd(nullptr, "name", nullptr, "hello", MACRO_LEVEL_GLOBAL);
    macroAdd(nullptr, "version", nullptr, "1.0", MACRO_LEVEL_GLOBAL);
    macroAdd(nullptr, "release", nullptr, "2", MACRO_LEVEL_GLOBAL);
    macroAdd(nullptr, "_arch", nullptr, "x86_64", MACRO_LEVEL_GLOBAL);
    macroAdd(nullptr, "_os", nullptr, "linux", MACRO_LEVEL_GLOBAL);
    macroAdd(nullptr, "_docdir", nullptr, "/usr/doc", MACRO_LEVEL_GLOBAL);
    // The single quotes keep the outer shell from filling in the variables; the inner sh does it,
    // so a variable that was assigned but not exported would print empty.
    // `${VOK_BUILD_ROOT-unset}` prints "unset" only when the variable does not exist at all. The
    // leading newline ends the last line of the preamble.
    const std::string show = "\nsh -c 'echo \"$VOK_SOURCE_DIR|$VOK_BUILD_DIR|$VOK_OPT_FLAGS|$VOK_ARCH|$VOK_OS|"
                             "$VOK_DOC_DIR|$VOK_PACKAGE_NAME-$VOK_PACKAGE_VERSION-$VOK_PACKAGE_RELEASE|"
                             "${VOK_BUILD_ROOT-unset}\"'\n";
    RunResult r = runCommand(expand("%{_preScriptEnvironment}") + show);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "/usr/src/malvex/SOURCES|/usr/src/malvex/BUILD|-O2|x86_64|linux|/usr/doc|hello-1.0-2|unset\n");

    // With `buildroot` defined, the conditional part of the same macro now appears, and the last
    // field changes from "unset" to the path.
    macroAdd(nullptr, "buildroot", nullptr, "/tmp/root", MACRO_LEVEL_GLOBAL);
    r = runCommand(expand("%{_preScriptEnvironment}") + show);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "/usr/src/malvex/SOURCES|/usr/src/malvex/BUILD|-O2|x86_64|linux|/usr/doc|hello-1.0-2|/tmp/root\n");
}

// The display of one configuration, after the capabilities line.
const char* const kShowHead =
    "ARCHITECTURE AND OS:\n"
    "build arch            : x86_64\n"
    "compatible build archs: x86_64 noarch\n"
    "build os              : Linux\n"
    "compatible build os's : Linux\n"
    "install arch          : x86_64\n"
    "install os            : Linux\n"
    "compatible archs      : x86_64 i686 noarch i586\n"
    "compatible os's       : Linux GNU\n"
    "\n"
    "VOKRC VALUES:\n";

// Two `provides` lines in the rc file add up instead of replacing each other, each value with a
// blank before it; hence the two blanks after the colon.
const char* const kShowValues =
    "optflags              : -O2 -g\n"
    "provides              :  a b\n";

const char* const kShowVerboseValues =
    "include               : (not set)\n"
    "macrofiles            : (not set)\n"
    "optflags              : -O2 -g\n"
    "provides              :  a b\n";

const char* const kShowCapabilities = "\nFeatures supported by voklib:\n";

// After the capabilities, which their own test shows as golden text.
const char* const kShowTail =
    "\n"
    "========================\n"
    "-15: _builddir\t%{_topdir}/BUILD\n"
    "-15: _buildshell\tsh\n"
    "-15: _dbpath\t%{_var}/lib/vok\n"
    "-15: _defaultdocdir\t%{_usr}/doc\n"
    "-15: _preScriptEnvironment\t\n"
    "VOK_SOURCE_DIR=\"%{_sourcedir}\"\n"
    "VOK_BUILD_DIR=\"%{_builddir}\"\n"
    "VOK_OPT_FLAGS=\"%{optflags}\"\n"
    "VOK_ARCH=\"%{_arch}\"\n"
    "VOK_OS=\"%{_os}\"\n"
    "export VOK_SOURCE_DIR VOK_BUILD_DIR VOK_OPT_FLAGS VOK_ARCH VOK_OS\n"
    "VOK_DOC_DIR=\"%{_docdir}\"\n"
    "export VOK_DOC_DIR\n"
    "VOK_PACKAGE_NAME=\"%{name}\"\n"
    "VOK_PACKAGE_VERSION=\"%{version}\"\n"
    "VOK_PACKAGE_RELEASE=\"%{release}\"\n"
    "export VOK_PACKAGE_NAME VOK_PACKAGE_VERSION VOK_PACKAGE_RELEASE\n"
    "%{?buildroot:VOK_BUILD_ROOT=\"%{buildroot}\"\n"
    "export VOK_BUILD_ROOT\n"
    "}\n"
    "-15: _sourcedir\t%{_topdir}/SOURCES\n"
    "-15: _specdir\t%{_topdir}/SPECS\n"
    "-15: _srcvokdir\t%{_topdir}/SVOKS\n"
    "-11: _target\tx86_64-linux\n"
    "-11= _target_cpu\tx86_64\n"
    "-11= _target_os\tlinux\n"
    "-15: _tmppath\t%{_var}/tmp\n"
    "-15: _topdir\t%{_usr}/src/malvex\n"
    "-15: _usr\t/usr\n"
    "-15: _var\t/var\n"
    "-15: _vokdir\t%{_topdir}/VOKS\n"
    "-15: _vokfilename\t%%{ARCH}/%%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.vok\n"
    "-11: optflags\t-O2 -g\n"
    "-15: sigtype\tnone\n"
    "======================== active 19 empty 0\n";

// What vokShowConfiguration prints.
std::string displayText()
{
    return printedTo([](FILE* f) { EXPECT_EQ(vokShowConfiguration(f), 0); });
}

// Only the option values differ between the two display forms. The capabilities are printed live,
// so this text need not change when that list does.
std::string expectedDisplay(const char* values)
{
    return std::string(kShowHead) + values + kShowCapabilities + printedTo(vokShowLibProvides) + kShowTail;
}

class ShowConfiguration : public RcTest {
protected:
    // Reads a small configuration for the host and returns its display. The compatibility lists
    // are followed through: x86_64 names i686 and noarch, and i686 names i586, so the display
    // lists i586 last, after the direct entries.
    std::string show()
    {
        TempDir dir;
        std::string rc = dir.write("rc",
                                   "arch_compat: x86_64: i686 noarch\n"
                                   "arch_compat: i686: i586\n"
                                   "os_compat: Linux: GNU\n"
                                   "buildarch_compat: x86_64: noarch\n"
                                   "provides: a\n"
                                   "provides: b\n"
                                   "optflags: x86_64 -O2 -g\n");
        EXPECT_EQ(vokReadConfiguration(rc.c_str(), nullptr), 0);
        return displayText();
    }
};

TEST_F(ShowConfiguration, DefaultForm)
{
    EXPECT_EQ(show(), expectedDisplay(kShowValues));
}

TEST_F(ShowConfiguration, VerboseFormListsUnsetOptions)
{
    // Sets every bit from 0 up to LOGPRI_INFO, so info messages are enabled; this is what makes
    // the display list options that are not set.
    logSetMask((1 << (LOGPRI_INFO + 1)) - 1);
    EXPECT_EQ(show(), expectedDisplay(kShowVerboseValues));
}

// The display leaves the install tables in use and the host as machine.
TEST_F(ShowConfiguration, LeavesInstallTablesAndHost)
{
    TempDir dir;
    std::string rc = dir.write("rc", "arch_canon: x86_64: amd64 1\n");
    // A target other than the host is chosen on purpose, so that the change back to x86_64 after
    // the display can be seen.
    ASSERT_EQ(vokReadConfiguration(rc.c_str(), "sparc-linux"), 0);
    const char* arch;
    vokMachineGet(&arch, nullptr);
    EXPECT_STREQ(arch, "sparc");
    FILE* devnull = fopen("/dev/null", "w");
    ASSERT_NE(devnull, nullptr);
    // The printed text is thrown away; what matters is that the display itself writes no warnings
    // to stderr, although the rc file has no `os_canon` line for Linux.
    std::string err = stderrOf([&] { vokShowConfiguration(devnull); });
    fclose(devnull);
    EXPECT_EQ(err, "");
    vokMachineGet(&arch, nullptr);
    EXPECT_STREQ(arch, "x86_64");
    // Install tables: the canon list applies, and unknown names are warned.
    const char* name;
    vokArchInfo(&name, nullptr);
    EXPECT_STREQ(name, "amd64");
    // The same missing entry does give a warning when asked for directly, which tells the install
    // tables from the silent lookups during the display.
    err = stderrOf([] { vokOsInfo(nullptr, nullptr); });
    EXPECT_NE(err.find("warning: Unknown system: Linux\n"), std::string::npos) << err;
}

// With nothing read, the build arch shows as not set and its compatibility list is empty, without
// even a blank after the colon. Only the start of the output is compared.
TEST_F(ShowConfiguration, BeforeAnyConfiguration)
{
    std::string out = displayText();
    const std::string head = "ARCHITECTURE AND OS:\n"
                             "build arch            : (not set)\n"
                             "compatible build archs:\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
}

}  // namespace
