// Around the rc files: the built-in defaults installed before the first
// one is read, the host machine as uname tells it, and the configuration
// display.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/utsname.h>

#include "libprovides.h"
#include "rcfile.h"
#include "rcfile_internal.h"
#include "voklog.h"
#include "vokmacro.h"
#include "vokutil.h"

namespace {

// The shell lines put before every build script: where things are, and
// what is being built.
constexpr const char* kPreScriptEnvironment =
    "\n"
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
    "}";

// One byte less than the buffer that receives it, so a full read still leaves room for the
// terminator.
constexpr size_t kRelidSize = 256;

// The two buffers have the sizes of the utsname fields they are filled from, so an uncanonicalized
// name fits whole and only a longer short name from a canon line is cut. Both stay empty strings
// when uname fails.
struct HostState {
    bool filled = false;
    char arch[sizeof(utsname::machine)] = "";
    char os[sizeof(utsname::sysname)] = "";
};

// hostMachine hands out pointers into this object, so they stay readable for the life of the
// program, while their text changes on a reset or a new detection.
HostState host;

ssize_t readRelidFile(char* buf, size_t size)
{
    // The open can fail in two ways, with no handle or with a handle in error, and the second kind
    // still has to be closed. With an element size of 1 the count from Fread is a number of bytes.
    FD_t fd = Fopen("/etc/.relid", "r.fdio");
    if (fd == nullptr || Ferror(fd)) {
        if (fd)
            Fclose(fd);
        return -1;
    }
    ssize_t n = Fread(buf, 1, size, fd);
    Fclose(fd);
    return n;
}

FD_t openRcFile(const char* path)
{
    return Fopen(path, "rb.fpio");
}

constexpr RcSystemCalls kRealSystemCalls = {uname, readRelidFile, openRcFile};

bool startsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The leading decimal value of text as atoi reads it, kept far from the
// limits of int so that the arithmetic on it cannot overflow.
int leadingNumber(const char* text)
{
    // Text without a leading number gives 0. A value such as 99999999999 becomes 1000000 before it
    // is narrowed to int.
    long v = strtol(text, nullptr, 10);
    constexpr long kLimit = 1000000;
    return static_cast<int>(v < -kLimit ? -kLimit : v > kLimit ? kLimit : v);
}

// Writes into a uname field, cut to its size: a long release must not run
// into the next field.
template <size_t N>
__attribute__((format(printf, 2, 3))) void setField(char (&field)[N], const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(field, N, fmt, ap);
    va_end(ap);
}

// Older systems name themselves in ways the tables do not know; these give
// the names rc files use for them. The first matching row applies.
void fixUpHostNames(struct utsname& un)
{
    // The system name is rebuilt from two other fields, version first: version "4" and release "3"
    // give "aix4.3".
    if (strcmp(un.sysname, "AIX") == 0) {
        setField(un.machine, "rs6000");
        setField(un.sysname, "aix%s.%s", un.version, un.release);
    } else if (strcmp(un.sysname, "SunOS") == 0) {
        if (un.release[0] == '4') {
            // Cuts the release at the first character that is neither a digit nor a dot, looking
            // at no more than 16 characters: "4.1.3_U1" becomes "4.1.3" and the name "sunos4.1.3".
            for (size_t i = 0; i < 16 && i < sizeof(un.release) && un.release[i]; i++) {
                if (!(un.release[i] >= '0' && un.release[i] <= '9') && un.release[i] != '.') {
                    un.release[i] = '\0';
                    break;
                }
            }
            setField(un.sysname, "sunos%s", un.release);
        } else {
            // Solaris 2.x calls itself SunOS 5.x.
            int major = leadingNumber(un.release);
            // For a major number of one or two digits this is its digit count, so the rest starts
            // at the dot. "5.8" gives major 5, at 1 and "solaris2.8"; "10.1" would give at 2 and
            // "solaris7.1".
            long at = 1 + major / 10;
            size_t len = strlen(un.release);
            // Larger or negative majors can put the offset outside the text, and then nothing is
            // appended: "100" gives at 11 with a length of 3.
            const char* rest = at >= 0 && static_cast<size_t>(at) <= len ? un.release + at : "";
            setField(un.sysname, "solaris%1d%s", major - 3, rest);
        }
        // Applies to both branches above, whatever the release.
        if (strcmp(un.machine, "i86pc") == 0)
            setField(un.machine, "i386");
    } else if (strcmp(un.sysname, "HP-UX") == 0) {
        // Skips letters, dots and leading zeros: "B.10.20" gives "hpux10.20" and "B.09.05" gives
        // "hpux9.05". A release without a nonzero digit leaves the bare "hpux".
        const char* digits = strpbrk(un.release, "123456789");
        setField(un.sysname, "hpux%s", digits ? digits : "");
    } else if (strcmp(un.sysname, "OSF1") == 0) {
        const char* digits = strpbrk(un.release, "123456789");
        setField(un.sysname, "osf%s", digits ? digits : "");
    } else if (startsWith(un.sysname, "IP")) {
        // Keeps just the two letters, so each name with this prefix needs a single table entry.
        un.sysname[2] = '\0';
    } else if (startsWith(un.sysname, "SINIX")) {
        setField(un.sysname, "sinix%s", un.release);
        if (startsWith(un.machine, "RM"))
            setField(un.machine, "mips");
    } else if ((startsWith(un.machine, "34") || startsWith(un.machine, "33")) && startsWith(un.release, "4.0")) {
        // NCR's release number is only in this file, e.g.
        // "112393 RELEASE 020200 Version 01 OS" for 2.
        char relid[kRelidSize + 1];
        // A failed read (-1) and an empty file (0) both leave release null and end in the name
        // without a number.
        ssize_t n = rcSystemCalls.readRelid(relid, kRelidSize);
        const char* release = nullptr;
        if (n > 0) {
            relid[n] = '\0';
            release = strstr(relid, "RELEASE ");
        }
        // "RELEASE " is 8 characters, and offset 9 also skips the first digit. From "RELEASE
        // 020200" the one character printed is the "2", giving "ncr-sysv4.2". The length test
        // keeps the offset inside the string.
        if (release && strlen(release) >= 9)
            setField(un.sysname, "ncr-sysv4.%.*s", 1, release + 9);
        else
            setField(un.sysname, "ncr-sysv4");
        setField(un.machine, "i486");
    }
}

void detectHost(void)
{
    struct utsname un;
    // Zeroing first gives fields that the call leaves alone the value of an empty string.
    memset(&un, 0, sizeof(un));
    if (rcSystemCalls.uname(&un) == 0) {
        // What a replaced call fills in need not be terminated.
        un.sysname[sizeof(un.sysname) - 1] = '\0';
        un.release[sizeof(un.release) - 1] = '\0';
        un.version[sizeof(un.version) - 1] = '\0';
        un.machine[sizeof(un.machine) - 1] = '\0';
        fixUpHostNames(un);
        // Runs before the canon lookup, so a canon line has to spell the name with dashes:
        // "9000/735" is looked up as "9000-735".
        for (char* p = un.machine; *p; p++)
            if (*p == '/')
                *p = '-';
        // The lookup goes to the install tables even while the build tables are in use, because
        // they are the ones with canon lines. A name they lack is kept as fixed up above.
        const CanonEntry* arch = canonTableLookup(un.machine, &machineTable(MACHTABLE_ARCH).canon);
        const CanonEntry* os = canonTableLookup(un.sysname, &machineTable(MACHTABLE_OS).canon);
        setField(host.arch, "%s", arch ? arch->shortName.c_str() : un.machine);
        setField(host.os, "%s", os ? os->shortName.c_str() : un.sysname);
    }
    // Set on failure as well, so uname is not asked again and the names stay empty until
    // hostMachineReset.
    host.filled = true;
}

// Prints the names in list order, which starts with the key the scores were built from; an empty
// list leaves the label alone on its line.
void printEquivNames(FILE* f, const char* label, int table)
{
    fputs(label, f);
    for (const EquivEntry& e : machineTable(table).equiv.list)
        fprintf(f, " %s", e.name.c_str());
    fputc('\n', f);
}

// Keeps a null pointer away from the "%s" conversions of the display.
const char* orNotSet(const char* name)
{
    return name ? name : "(not set)";
}

}  // namespace

RcSystemCalls rcSystemCalls = kRealSystemCalls;

void hostMachineReset(void)
{
    // Overwrites the object in place, so pointers given out earlier now read as empty strings
    // until the next hostMachine call detects again.
    host = HostState{};
    rcSystemCalls = kRealSystemCalls;
}

void hostMachine(const char** arch, const char** os)
{
    if (!host.filled)
        detectHost();
    if (arch)
        *arch = host.arch;
    if (os)
        *os = host.os;
}

void rcDefaultSet(int var, const char* macroName, const char* value, const char* macroValue)
{
    // A value that is already there ends the call before the macro is defined, so a default macro
    // never contradicts an option set earlier. With var -1 there is no such check and the macro is
    // added in each case.
    if (var != -1) {
        if (rcVarGet(var))
            return;
        rcVarSet(var, value);
    }
    macroAdd(nullptr, macroName, nullptr, macroValue ? macroValue : value, MACRO_LEVEL_DEFAULT);
}

void rcDefaultPathSet(int var, const char* macroName, const char* subdir)
{
    if (var != -1) {
        if (rcVarGet(var))
            return;
        // The option gets the path as "%{_topdir}" stands now, whereas the macro body below keeps
        // the reference itself. The expanded text is heap memory, freed once it is copied.
        char* topdir = macroExpandPath("%{_topdir}", nullptr);
        std::string path = topdir;
        free(topdir);
        // Avoids a double slash: "/src" and "/src/" both give "/src/BUILD", and an empty expansion
        // gives "/BUILD".
        if (path.empty() || path.back() != '/')
            path += '/';
        path += subdir;
        rcVarSet(var, path.c_str());
    }
    std::string body = std::string("%{_topdir}/") + subdir;
    macroAdd(nullptr, macroName, nullptr, body.c_str(), MACRO_LEVEL_DEFAULT);
}

void rcDefaultsInstall(void)
{
    macroAdd(nullptr, "_usr", nullptr, "/usr", MACRO_LEVEL_DEFAULT);
    macroAdd(nullptr, "_var", nullptr, "/var", MACRO_LEVEL_DEFAULT);
    macroAdd(nullptr, "_preScriptEnvironment", nullptr, kPreScriptEnvironment, MACRO_LEVEL_DEFAULT);
    rcDefaultSet(-1, "_topdir", "%{_usr}/src/malvex", nullptr);
    rcDefaultSet(-1, "_tmppath", "%{_var}/tmp", nullptr);
    rcDefaultSet(-1, "_dbpath", "%{_var}/lib/vok", nullptr);
    rcDefaultSet(-1, "_defaultdocdir", "%{_usr}/doc", nullptr);
    // Unlike the other bodies, this one doubles its percent signs, so ARCH, NAME and the rest are
    // not written as ordinary macro references.
    rcDefaultSet(-1, "_vokfilename", "%%{ARCH}/%%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.vok", nullptr);
    // The one default here with an option slot, and so the one that an existing value can
    // suppress.
    rcDefaultSet(RCVAR_OPTFLAGS, "optflags", "-O2", nullptr);
    rcDefaultSet(-1, "sigtype", "none", nullptr);
    rcDefaultSet(-1, "_buildshell", "sh", nullptr);
    rcDefaultPathSet(-1, "_builddir", "BUILD");
    rcDefaultPathSet(-1, "_vokdir", "VOKS");
    rcDefaultPathSet(-1, "_srcvokdir", "SVOKS");
    rcDefaultPathSet(-1, "_sourcedir", "SOURCES");
    rcDefaultPathSet(-1, "_specdir", "SPECS");
}

int vokShowConfiguration(FILE* stream)
{
    FILE* f = stream;
    const char* arch;
    const char* os;
    // The build half is printed from the machine and tables as they stand on entry, so it has to
    // come before the switch below, which replaces the current names.
    vokMachineGet(&arch, &os);
    fprintf(f, "ARCHITECTURE AND OS:\n");
    fprintf(f, "build arch            : %s\n", orNotSet(arch));
    printEquivNames(f, "compatible build archs:", MACHTABLE_BUILDARCH);
    fprintf(f, "build os              : %s\n", orNotSet(os));
    printEquivNames(f, "compatible build os's :", MACHTABLE_BUILDOS);

    // The tables are switched before the machine is set because a null name is translated by the
    // build table in use; with the install tables selected the host names are kept untranslated.
    // The old name pointers end with that set, hence the second vokMachineGet.
    machineTablesSelect(MACHTABLE_ARCH, MACHTABLE_OS);
    vokMachineSet(nullptr, nullptr);
    vokMachineGet(&arch, &os);
    fprintf(f, "install arch          : %s\n", orNotSet(arch));
    fprintf(f, "install os            : %s\n", orNotSet(os));
    printEquivNames(f, "compatible archs      :", MACHTABLE_ARCH);
    printEquivNames(f, "compatible os's       :", MACHTABLE_OS);

    fprintf(f, "\nVOKRC VALUES:\n");
    // True when the mask has bit 6 or a higher one set; options without a value are then listed
    // too, as "(not set)".
    bool verbose = logSetMask(0) > 0x3f;
    for (int i = 0; i < rcOptionTableSize; i++) {
        // The lookup uses the current architecture, by now the host's, so architecture-specific
        // values shown are those for the host.
        const char* value = rcVarGet(rcOptionTable[i].var);
        if (value || verbose)
            fprintf(f, "%-21s : %s\n", rcOptionTable[i].name, orNotSet(value));
    }
    fprintf(f, "\n");

    fprintf(f, "Features supported by voklib:\n");
    vokShowLibProvides(f);
    fprintf(f, "\n");

    macroDump(nullptr, f);
    return 0;
}
