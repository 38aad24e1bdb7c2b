// Installing source packages made byte by byte: every file lands flat in
// the source directory, the .spec file in %{_specdir}, as GNU cpio
// unpacks the payload; hostile names, binary packages, a package without
// spec file and directories that cannot be made or written are refused
// without a file outside the two directories; the macros name, version,
// release and epoch come from the package.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "fsmtest.h"
#include "psm.h"
#include "signature.h"
#include "support/pkgwriter.h"
#include "vokmacro.h"
#include "voktag.h"

namespace fs = std::filesystem;

namespace {

// One file of a source package: header directory and base name, and the
// name its archive entry carries (default: the base name).
struct SourceFile {
    std::string base;
    std::string data;
    uint32_t flags = 0;
    // Goes into the header's directory list only; the archive entry is named without it.
    std::string dir = "/";
    std::optional<std::string> entryName = std::nullopt;
    // Type bits and permissions together, 0100000 for a regular file and 0644, used for the header
    // and the archive entry alike.
    uint32_t mode = 0100644;
};

struct SourcePackage {
    std::vector<SourceFile> files;
    // Adds a cookie entry. It also decides how the spec file is recognised, as the SpecChoice
    // cases show.
    bool cookie = false;
    std::optional<int32_t> epoch = std::nullopt;
    int16_t leadType = 1;  // 1 source, 0 binary
    std::vector<pkgw::Entry> replaced = {};  // entries that take the place of those of their tag
};

// Marks the spec file among the file flags. The mark counts only in a package that has a cookie.
constexpr uint32_t kSpecFlag = 0x20;
// The same time goes into the header and into the archive, so the installed files can be compared
// with one constant.
constexpr uint32_t kMtime = 1400000000;

// Builds the header lists and the archive entries in one pass, so index i means the same file in
// all of them. The header, the lead and the payload are then joined into a package that install()
// can write to a file.
pkgw::Package makeSource(const SourcePackage& p)
{
    std::vector<int32_t> sizes, mtimes, flags, dirIndexes;
    std::vector<int16_t> modes;
    std::vector<std::string> bases, dirs, md5s, users;
    std::vector<pkgw::CpioFile> entries;
    for (const SourceFile& f : p.files) {
        // Each directory is stored once and files refer to it by index. Files in "/", "/a/" and
        // "/b/" get 0, 1 and 2, and a second file in "/" gets 0 again. The search is linear, which
        // is enough for a handful of files.
        size_t d = 0;
        while (d < dirs.size() && dirs[d] != f.dir)
            d++;
        if (d == dirs.size())
            dirs.push_back(f.dir);
        dirIndexes.push_back(static_cast<int32_t>(d));
        bases.push_back(f.base);
        sizes.push_back(static_cast<int32_t>(f.data.size()));
        mtimes.push_back(static_cast<int32_t>(kMtime));
        flags.push_back(static_cast<int32_t>(f.flags));
        // 0100644 is 33188 and does not fit a signed 16-bit number; the cast keeps the same bits
        // and stores -32348.
        modes.push_back(static_cast<int16_t>(f.mode));
        md5s.push_back(fsmtest::md5Hex(f.data));
        // Owners the caller does not have: the unpacked files are the
        // caller's all the same.
        users.push_back("nobody");
        // The archive's name may differ from the header's. That lets a test pass the check of
        // header names and still carry another name in the payload.
        pkgw::CpioFile e{f.entryName ? *f.entryName : f.base, f.data, f.mode};
        e.mtime = kMtime;
        entries.push_back(e);
    }
    std::vector<pkgw::Entry> h = {
        pkgw::stringArrayEntry(VOKTAG_HEADERI18NTABLE, {"C"}),
        pkgw::stringEntry(VOKTAG_NAME, "hello"),
        pkgw::stringEntry(VOKTAG_VERSION, "2.0"),
        pkgw::stringEntry(VOKTAG_RELEASE, "3"),
    };
    if (p.epoch)
        h.push_back(pkgw::int32Entry(VOKTAG_EPOCH, {*p.epoch}));
    if (p.cookie)
        h.push_back(pkgw::stringEntry(VOKTAG_COOKIE, "builder 1400000000"));
    // A package without files carries none of the file tags, not empty lists.
    if (!p.files.empty()) {
        h.push_back(pkgw::int32Entry(VOKTAG_FILESIZES, sizes));
        h.push_back(pkgw::int16Entry(VOKTAG_FILEMODES, modes));
        h.push_back(pkgw::int32Entry(VOKTAG_FILEMTIMES, mtimes));
        h.push_back(pkgw::stringArrayEntry(VOKTAG_FILEMD5S, md5s));
        h.push_back(pkgw::int32Entry(VOKTAG_FILEFLAGS, flags));
        h.push_back(pkgw::stringArrayEntry(VOKTAG_FILEUSERNAME, users));
        h.push_back(pkgw::stringArrayEntry(VOKTAG_FILEGROUPNAME, users));
        h.push_back(pkgw::int32Entry(VOKTAG_DIRINDEXES, dirIndexes));
        h.push_back(pkgw::stringArrayEntry(VOKTAG_BASENAMES, bases));
        h.push_back(pkgw::stringArrayEntry(VOKTAG_DIRNAMES, dirs));
    }
    h.push_back(pkgw::stringEntry(VOKTAG_PAYLOADFORMAT, "cpio"));
    h.push_back(pkgw::stringEntry(VOKTAG_PAYLOADCOMPRESSOR, "gzip"));
    // An entry is exchanged in its place, so the order and number of entries stay the same. A
    // replacement whose tag is not in the header has no effect, which means a cookie can be
    // replaced only if cookie is set.
    for (const pkgw::Entry& r : p.replaced)
        for (pkgw::Entry& e : h)
            if (e.tag == r.tag)
                e = r;
    pkgw::Lead lead;
    // The type is taken from the lead alone: a binary package made here has the same header and
    // payload as a source package.
    lead.type = p.leadType;
    lead.name = "hello-2.0-3";
    return pkgw::assemblePackage(lead, pkgw::regionBlob(VOKTAG_HEADERIMMUTABLE, h), pkgw::cpioNewc(entries));
}

const SourceFile kSpec{"hello.spec", "Name: hello\nVersion: 2.0\n"};
const SourceFile kTarball{"hello-2.0.tar.gz", std::string(70000, 't')};
const SourceFile kPatch{"fix.patch", "--- a\n+++ b\n"};

// What one call of vokInstallSource left behind, copied into values so that the strings it handed
// out can be freed at once. The Set flags tell a null pointer from an empty text.
struct Outcome {
    int rc = -1;
    std::string specFile;  // the path handed out, "" for none
    bool specFileSet = false;
    std::string cookie;
    bool cookieSet = false;
    std::string log;
};

class SourceTest : public fsmtest::RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        macroResetState();
        logReset();
        logSetCallback(dbsupport::keepRecords);
        // These paths are meant below the root of the install: with the test's root the sources
        // land in at("/build/SOURCES"). They are defined after macroResetState, which would drop
        // them.
        dbsupport::define("_sourcedir", "/build/SOURCES");
        dbsupport::define("_specdir", "/build/SPECS");
        // The directories are made one level deep, as mkdir makes them.
        fs::create_directory(at("/build"));
    }
    void TearDown() override
    {
        logReset();
        macroResetState();
        RootTest::TearDown();
    }

    // Installs the package's bytes below the test's root.
    Outcome install(const std::string& bytes, const char* root = nullptr)
    {
        const std::string file = outer_.write("package.src.vok", bytes);
        FD_t fd = Fopen(file.c_str(), "r.ufdio");
        EXPECT_NE(fd, nullptr);
        char* spec = nullptr;
        // Starts as an address that no allocation returns. A false cookieSet thus proves that the
        // call stored null, since a pointer left alone would still be non-null. In that untouched
        // case the value is neither read as text nor freed.
        char* cookie = reinterpret_cast<char*>(1);
        Outcome out;
        out.rc = vokInstallSource(root ? root : root_.c_str(), fd, &spec, nullptr, nullptr, &cookie);
        Fclose(fd);
        out.specFileSet = spec != nullptr;
        out.specFile = spec ? spec : "";
        // The spec file's path and the cookie belong to the caller and are released with free,
        // which accepts null.
        free(spec);
        out.cookieSet = cookie != nullptr;
        if (cookie != reinterpret_cast<char*>(1)) {
            out.cookie = cookie ? cookie : "";
            free(cookie);
        }
        out.log = dbsupport::logged();
        return out;
    }
    // The names below a directory of the root, without it.
    std::vector<std::string> namesIn(const std::string& dir) const
    {
        // A missing directory gives an empty list just like an empty one. Tests that need the
        // directory to exist check that separately.
        return fs::exists(at(dir)) ? fsmtest::namesBelow(at(dir)) : std::vector<std::string>{};
    }
};

TEST_F(SourceTest, UnpacksAsCpioDoes)
{
    // The spec file stands between two sources, so it has to be picked out wherever it is in the
    // package.
    const pkgw::Package package = makeSource({{kTarball, kSpec, kPatch}});
    Outcome out = install(package.bytes());
    ASSERT_EQ(out.rc, 0) << out.log;
    EXPECT_EQ(out.specFile, at("/build/SPECS/hello.spec"));
    EXPECT_FALSE(out.cookieSet) << "a package without a cookie hands none out";
    EXPECT_EQ(namesIn("/build/SOURCES"), (std::vector<std::string>{"/fix.patch", "/hello-2.0.tar.gz"}));
    EXPECT_EQ(namesIn("/build/SPECS"), std::vector<std::string>{"/hello.spec"});
    for (const char* dir : {"/build/SOURCES", "/build/SPECS"}) {
        struct stat st {};
        ASSERT_EQ(stat(at(dir).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    for (const std::string name : {"SOURCES/fix.patch", "SOURCES/hello-2.0.tar.gz", "SPECS/hello.spec"}) {
        struct stat st {};
        ASSERT_EQ(stat(at("/build/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, kMtime) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
        EXPECT_EQ(st.st_uid, getuid()) << name << " belongs to the caller, whatever owner the package names";
        EXPECT_EQ(st.st_gid, getgid()) << name;
    }

    // GNU cpio unpacks the payload to the same files, contents and times.
    if (!haveProgram("cpio") || !haveProgram("gzip"))
        GTEST_SKIP() << "no cpio or gzip";
    // cpio unpacks everything into one directory, while the install uses two. The installed files
    // are copied together into mine, so that the two trees have the same shape.
    const std::string peer = outer_.file("peer"), mine = outer_.file("mine");
    fs::create_directory(peer);
    fs::create_directory(mine);
    const std::string payload = outer_.write("payload.gz", package.payload);
    // -d makes directories as needed and -m keeps the times from the archive, which are compared
    // below.
    RunResult r = runCommand("cd " + shellQuote(peer) + " && gzip -dc " + shellQuote(payload) +
                             " | cpio -idm --quiet 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* dir : {"/build/SOURCES", "/build/SPECS"})
        for (const auto& e : fs::directory_iterator(at(dir)))
            fs::copy(e.path(), mine + "/" + e.path().filename().string());
    EXPECT_EQ(fsmtest::diffTrees(peer, mine), "");
    // Copying does not keep the times, so they are read from the installed files and not from
    // mine. sed takes off the directory, turning "SOURCES/fix.patch 1400000000" into "fix.patch
    // 1400000000", and both lists are sorted afterwards because the directory had influenced the
    // order.
    RunResult peerTimes = runCommand("cd " + shellQuote(peer) + " && stat -c '%n %Y' * | sort");
    RunResult ourTimes = runCommand("cd " + shellQuote(at("/build")) + " && stat -c '%n %Y' */* | sed 's,^[A-Z]*/,,' | sort");
    EXPECT_EQ(peerTimes.out, ourTimes.out);
}

TEST_F(SourceTest, WithoutARootTheDirectoriesAreTheHosts)
{
    // With the root "/" the macros are used as they stand. They are pointed at full paths inside
    // the test's directory, so the host's own directories stay untouched.
    dbsupport::define("_sourcedir", at("/src"));
    dbsupport::define("_specdir", at("/spec"));
    Outcome out = install(makeSource({{kSpec, kPatch}}).bytes(), "/");
    ASSERT_EQ(out.rc, 0) << out.log;
    EXPECT_EQ(out.specFile, at("/spec/hello.spec"));
    EXPECT_EQ(readFile(at("/src/fix.patch")), kPatch.data);
    EXPECT_EQ(readFile(at("/spec/hello.spec")), kSpec.data);
}

TEST_F(SourceTest, WithoutSpecFileSlotStillSucceeds)
{
    const std::string file = outer_.write("package.src.vok", makeSource({{kSpec}}).bytes());
    FD_t fd = Fopen(file.c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    // Each of the places for results may be null. The files are installed all the same, and no
    // string is handed out that would need freeing.
    EXPECT_EQ(vokInstallSource(root_.c_str(), fd, nullptr, nullptr, nullptr, nullptr), 0) << dbsupport::logged();
    Fclose(fd);
    EXPECT_EQ(readFile(at("/build/SPECS/hello.spec")), kSpec.data);
}

// The names in sources and specs begin with a slash and are sorted, in the form namesIn returns
// them.
struct SpecCase {
    const char* name;
    SourcePackage package;
    std::vector<std::string> sources, specs;  // "" in specs: no spec file, the install fails
};

void PrintTo(const SpecCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpecChoice : public SourceTest, public ::testing::WithParamInterface<SpecCase> {};

TEST_P(SpecChoice, GoesToTheSpecDirectory)
{
    const SpecCase& c = GetParam();
    Outcome out = install(makeSource(c.package).bytes());
    // Checked before the failing cases branch off, so a package without a cookie has to store null
    // there as well.
    EXPECT_EQ(out.cookieSet, c.package.cookie);
    if (c.package.cookie) {
        EXPECT_EQ(out.cookie, "builder 1400000000");
    }
    if (c.specs == std::vector<std::string>{""}) {
        EXPECT_EQ(out.rc, 2);
        EXPECT_FALSE(out.specFileSet);
        EXPECT_NE(out.log.find("source package contains no .spec file\n"), std::string::npos) << out.log;
        // Both directories were made before the missing spec file was told.
        EXPECT_TRUE(fs::is_directory(at("/build/SOURCES")));
        EXPECT_TRUE(fs::is_directory(at("/build/SPECS")));
        // The directory exists but holds nothing: the missing spec file is noticed before any file
        // is unpacked.
        EXPECT_EQ(namesIn("/build/SOURCES"), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(out.rc, 0) << out.log;
    EXPECT_EQ(out.specFile, at("/build/SPECS" + c.specs[0]));
    EXPECT_EQ(namesIn("/build/SOURCES"), c.sources);
    EXPECT_EQ(namesIn("/build/SPECS"), c.specs);
}

const SourceFile kFlagged{"notes.txt", "flagged as the .spec file\n", kSpecFlag};

// With a cookie the flag decides, and hello.spec becomes an ordinary source. Without one the flag
// is ignored and the ending ".spec" decides, with the first match in package order winning. The
// bare name ".spec" is just long enough, "spec" is not, and a flagged notes.txt without a cookie
// leaves the package with no spec file.
INSTANTIATE_TEST_SUITE_P(
    Source, SpecChoice,
    ::testing::Values(
        SpecCase{"flag_with_cookie", {{kFlagged, kSpec}, true}, {"/hello.spec"}, {"/notes.txt"}},
        SpecCase{"flag_without_cookie", {{kFlagged, kSpec}, false}, {"/notes.txt"}, {"/hello.spec"}},
        SpecCase{"first_of_two", {{{"one.spec", "1"}, {"two.spec", "2"}}}, {"/two.spec"}, {"/one.spec"}},
        SpecCase{"bare_suffix", {{{".spec", "s"}, kPatch}}, {"/fix.patch"}, {"/.spec"}},
        SpecCase{"too_short", {{{"spec", "s"}, kPatch}}, {}, {""}},
        SpecCase{"flag_only_with_cookie", {{kFlagged, kPatch}, false}, {}, {""}}),
    [](const auto& info) { return std::string(info.param.name); });

// rc is compared exactly, while message need only occur somewhere in the log.
struct Refused {
    const char* name;
    std::string bytes;
    int rc;
    std::string message;  // a line of the log
};

void PrintTo(const Refused& c, std::ostream* os)
{
    *os << c.name;
}

class Refusal : public SourceTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(Refusal, WritesNothing)
{
    const Refused& c = GetParam();
    // The root is not given, so the install goes below the test's own root, which names() lists
    // afterwards.
    Outcome out = install(c.bytes);
    EXPECT_EQ(out.rc, c.rc);
    EXPECT_FALSE(out.specFileSet);
    EXPECT_NE(out.log.find(c.message), std::string::npos) << out.log;
    // Nothing but the two empty directories, at most, is left in the root.
    for (const std::string& name : names())
        EXPECT_TRUE(name == "/build" || name == "/build/SOURCES" || name == "/build/SPECS") << name;
}

std::vector<Refused> refusals()
{
    // Every doubtful file comes with a good spec file, so a refusal is due to that file and not to
    // a missing spec file.
    auto withFile = [](SourceFile f) { return makeSource({{kSpec, f}}).bytes(); };
    // Taken as a path, three steps up from /build/SOURCES would leave the install's root. The
    // message shows the name joined to the source directory but not resolved.
    SourceFile up{"../../../escape", "out"};
    SourceFile sub{"sub/dir", "deeper"};
    SourceFile dots{"..", "parent"};
    SourceFile dot{".", "itself"};
    SourceFile empty{"", "nameless"};
    // The same base name in two directories. All files land flat in one directory, so the second
    // would overwrite the first.
    SourceFile first{"x.c", "first", 0, "/a/"};
    SourceFile second{"x.c", "second", 0, "/b/"};
    SourcePackage binary{{kSpec}};
    // Only the type in the lead changes; the same content is accepted as a source package
    // elsewhere.
    binary.leadType = 0;
    return {
        {"parent_dirs", withFile(up), 2, "source package file /build/SOURCES/../../../escape is not a plain file name\n"},
        {"subdirectory", withFile(sub), 2, "is not a plain file name\n"},
        {"dot_dot", withFile(dots), 2, "is not a plain file name\n"},
        {"dot", withFile(dot), 2, "is not a plain file name\n"},
        {"empty", withFile(empty), 2, "is not a plain file name\n"},
        {"same_base_name", makeSource({{kSpec, first, second}}).bytes(), 2,
         "source package contains more than one file named x.c\n"},
        {"binary", makeSource(binary).bytes(), 2, "source package expected, binary found\n"},
        {"not_a_package", std::string(200, 'x'), READ_NOT_PACKAGE, ""},
    };
}

// The list is built when the tests are registered, before any SetUp has run. refusals() must
// therefore do without the fixture, the macros and the test's directories.
INSTANTIATE_TEST_SUITE_P(Source, Refusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SourceTest, ArchiveEntryNamedOutsideStaysOutOfTheTree)
{
    // The header's names are plain; the archive's entry climbs.
    SourceFile climbing{"escape", "out", 0, "/", std::string("../../sentinel/escape")};
    Outcome out = install(makeSource({{kSpec, climbing}}).bytes());
    // The result is the same as for a bad header name, but the message is that of the unpacking
    // step and quotes the archive's name.
    EXPECT_EQ(out.rc, 2);
    EXPECT_NE(out.log.find("unpacking of archive failed on file ../../sentinel/escape"), std::string::npos) << out.log;
    EXPECT_FALSE(out.specFileSet);
    EXPECT_FALSE(fs::exists(outer_.file("escape")));
    EXPECT_FALSE(fs::exists(at("/build/SOURCES/escape")));
}

TEST_F(SourceTest, EntriesOfAnotherTypeCountAsAbsent)
{
    // Binary data and lists where texts belong: released as they were
    // handed out, nothing taken from them.
    SourcePackage odd{{kSpec, kPatch}, true};
    // The cookie is switched on above so that there is an entry to replace. With the compressor
    // counted as absent, the gzip payload still unpacks.
    odd.replaced = {pkgw::binEntry(VOKTAG_PAYLOADCOMPRESSOR, "gzip"), pkgw::binEntry(VOKTAG_COOKIE, "cookie"),
                    pkgw::stringArrayEntry(VOKTAG_RELEASE, {"3", "4"})};
    Outcome out = install(makeSource(odd).bytes());
    ASSERT_EQ(out.rc, 0) << out.log;
    EXPECT_FALSE(out.cookieSet);
    EXPECT_EQ(readFile(at("/build/SOURCES/fix.patch")), kPatch.data);
    // The list under the release tag is not taken as a text, so the macro stays undefined and the
    // conditional form expands to nothing. The result of the expansion is the caller's to free.
    char* release = macroExpandPath("%{?release}", nullptr);
    EXPECT_STREQ(release, "");
    free(release);
}

TEST_F(SourceTest, DirectoryThatCannotBeMade)
{
    // A plain file as the parent makes creating the directory fail for root as well, whom
    // permission bits would not stop.
    put("/file", "a file where a directory should be");
    dbsupport::define("_sourcedir", "/file/SOURCES");
    Outcome out = install(makeSource({{kSpec}}).bytes());
    EXPECT_EQ(out.rc, 2);
    EXPECT_NE(out.log.find("cannot create %sourcedir " + at("/file/SOURCES") + "\n"), std::string::npos) << out.log;
    EXPECT_FALSE(fs::exists(at("/build/SPECS"))) << "%{_specdir} is made after %{_sourcedir}";
}

TEST_F(SourceTest, DirectoryThatCannotBeWritten)
{
    fs::create_directories(at("/build/SOURCES"));
    const std::string bytes = makeSource({{kSpec}}).bytes();
    const std::string file = outer_.write("package.src.vok", bytes);
    // Root writes anywhere: the install runs as an ordinary user then.
    const bool asRoot = getuid() == 0;
    if (asRoot) {
        for (const std::string& dir : {outer_.path(), root_, at("/build"), at("/build/SOURCES")})
            chmod(dir.c_str(), 0755);
        // The child opens the package after giving up root, so the file has to be readable by
        // others.
        chmod(file.c_str(), 0644);
    } else {
        chmod(at("/build/SOURCES").c_str(), 0555);
    }
    const std::string expected = "cannot write to %sourcedir " + at("/build/SOURCES") + "\n";
    int status = fsmtest::inChild([&] {
        // The group changes first, because after setuid the process may no longer change it.
        if (asRoot && (setgid(65534) != 0 || setuid(65534) != 0))
            return 10;
        FD_t fd = Fopen(file.c_str(), "r.ufdio");
        if (fd == nullptr)
            return 11;
        int rc = vokInstallSource(root_.c_str(), fd, nullptr, nullptr, nullptr, nullptr);
        Fclose(fd);
        if (rc != 2)
            return 12;
        // The log is kept in the child's memory, so it is searched there and the outcome is passed
        // on as the exit status; 10 to 13 tell which step failed.
        return dbsupport::logged().find(expected) != std::string::npos ? 0 : 13;
    });
    // Write permission comes back before the checks, so that the test's directory can be cleared
    // away whatever they find.
    chmod(at("/build/SOURCES").c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(namesIn("/build/SOURCES"), std::vector<std::string>{});
}

TEST_F(SourceTest, DefinesTheMacrosOfThePackage)
{
    // Expands a text and copies the result, because the string returned by macroExpandPath has to
    // be freed.
    auto value = [](const char* text) {
        char* v = macroExpandPath(text, nullptr);
        std::string out = v;
        free(v);
        return out;
    };
    SourcePackage withEpoch{{kSpec}};
    withEpoch.epoch = 7;
    ASSERT_EQ(install(makeSource(withEpoch).bytes()).rc, 0);
    EXPECT_EQ(value("%{name} %{version} %{release} %{epoch}"), "hello 2.0 3 7");

    // The first install left epoch defined as 7, which would hide a package that defines none. The
    // reset also drops the two directory macros, so they are defined again.
    macroResetState();
    dbsupport::define("_sourcedir", "/build/SOURCES");
    dbsupport::define("_specdir", "/build/SPECS");
    // Starts from an empty /build, as SetUp made it, so nothing of the first install is left for
    // the second to meet.
    fs::remove_all(at("/build"));
    fs::create_directory(at("/build"));
    ASSERT_EQ(install(makeSource({{kSpec}}).bytes()).rc, 0);
    // The first condition yields its text only if epoch is defined, the second only if it is not,
    // so "hello-none" shows that the macro is undefined and not merely empty.
    EXPECT_EQ(value("%{name}-%{?epoch:has}%{!?epoch:none}"), "hello-none");
}

// Calls psmMakeSourceDir directly, without the fixture, and so has to set up the log itself. The
// second argument is the macro's name and serves the message, where it appears with a percent
// sign.
TEST(SourceDir, MakesAMissingDirectoryWritable)
{
    TempDir dir;
    logReset();
    logSetCallback(dbsupport::keepRecords);
    const std::string path = dir.file("new");
    EXPECT_EQ(psmMakeSourceDir(path.c_str(), "sourcedir"), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(psmMakeSourceDir(path.c_str(), "sourcedir"), 0) << "an existing directory is fine";
    // The parent "a" does not exist and only the last level is ever made, so this fails with 2.
    const std::string deep = dir.file("a/b");
    EXPECT_EQ(psmMakeSourceDir(deep.c_str(), "specdir"), 2);
    EXPECT_NE(dbsupport::logged().find("cannot create %specdir " + deep + "\n"), std::string::npos);
    EXPECT_EQ(psmMakeSourceDir("-", "specdir"), 2);
    logReset();
}

}  // namespace
