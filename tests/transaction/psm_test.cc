// The package state machine: install, reinstall and erase of fixture
// packages in a TempDir root with its own database; the progress reported,
// the records before and after, and what each failing step leaves.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cpio.h"
#include "hdrutil.h"
#include "psm.h"
#include "psmtest.h"

namespace {

using psmtest::File;
using psmtest::Note;
using psmtest::Outcome;
using psmtest::Spec;

// Later tests rely on the order and the count: index 1 is the configuration file and index 4 the
// tool, both altered by position, and the expected logs and notes say 6 files. The modes carry the
// file type too: 040755 is a directory, 0100644 a regular file, and 0120777 a symbolic link whose
// data is its target.
const std::vector<File> kFiles = {
    {"/etc", 040755},
    {"/etc/pkg.conf", 0100644, "setting=1\n"},
    {"/usr", 040755},
    {"/usr/bin", 040755},
    {"/usr/bin/tool", 0100755, "#!/bin/sh\necho tool\n"},
    {"/usr/bin/tool-link", 0120777, "tool"},
};

// Name, version and release stay at the defaults of Spec, which the tests see as pkg-1.0-1. The
// caller gets its own copy of the file list, so a test may change an entry without touching
// kFiles.
Spec basic()
{
    Spec s;
    s.files = kFiles;
    return s;
}

// A null header, a missing tag and an entry of another type all give an empty vector, so a
// comparison with expected values fails cleanly instead of reading data of the wrong type.
std::vector<int32_t> int32s(Header* h, int32_t tag)
{
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    std::vector<int32_t> out;
    if (h && hdrGetEntry(h, tag, &type, &data, &count) && type == VOK_INT32_TYPE)
        out.assign(static_cast<const int32_t*>(data), static_cast<const int32_t*>(data) + count);
    return out;
}

std::string chars(Header* h, int32_t tag)
{
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (h && hdrGetEntry(h, tag, &type, &data, &count) && type == VOK_CHAR_TYPE)
        return std::string(static_cast<const char*>(data), static_cast<size_t>(count));
    return "<none>";
}

// The strings are copied out before hdrFreeData releases the pointer array, so the result does not
// depend on the header's lifetime.
std::vector<std::string> strings(Header* h, int32_t tag)
{
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    std::vector<std::string> out;
    if (h && hdrGetEntry(h, tag, &type, &data, &count) && type == VOK_STRING_ARRAY_TYPE) {
        for (int32_t i = 0; i < count; i++)
            out.emplace_back(static_cast<const char* const*>(data)[i]);
        hdrFreeData(data, type);
    }
    return out;
}

// The names are copied before the list is freed, since they must not be used after that. With a
// count of 0 the result is empty, and free accepts a null list.
std::vector<std::string> paths(Header* h)
{
    const char** list = nullptr;
    int count = 0;
    std::vector<std::string> out;
    vokBuildFileList(h, &list, &count);
    for (int i = 0; i < count; i++)
        out.emplace_back(list[i]);
    free(list);
    return out;
}

// A trigger of the package that carries it: script on the sense for the
// package named.
std::vector<pkgw::Entry> triggerOn(const std::string& name, int32_t sense, const std::string& script)
{
    // The trigger arrays run in parallel, one element for the single condition. The index 0 ties
    // that condition to the first script, so a second condition or script would need all of the
    // arrays extended together.
    return {pkgw::stringArrayEntry(VOKTAG_TRIGGERSCRIPTS, {script}),
            pkgw::stringArrayEntry(VOKTAG_TRIGGERNAME, {name}),
            pkgw::stringArrayEntry(VOKTAG_TRIGGERVERSION, {""}),
            pkgw::int32Entry(VOKTAG_TRIGGERFLAGS, {sense}),
            pkgw::int32Entry(VOKTAG_TRIGGERINDEX, {0}),
            pkgw::stringArrayEntry(VOKTAG_TRIGGERSCRIPTPROG, {"/bin/sh"})};
}

// GTEST_SKIP returns only from the function it stands in. A test that calls needShell must
// therefore check IsSkipped() itself and return, or its body would run on without a shell.
class PsmTest : public psmtest::PsmTest {
protected:
    // Whether scripts can run in the root: a static shell is put there.
    void needShell()
    {
        // The name given for the %pre tag serves as a probe: a build without the real scriptlet
        // runner is recognised by a different answer, and the test is skipped rather than failed.
        if (strcmp(psmScriptTagName(VOKTAG_PREIN), "%pre") != 0)
            GTEST_SKIP() << "the scriptlet runner is not in this build";
        if (!putShell())
            GTEST_SKIP() << "no static shell to put in the root";
    }
};

TEST(PsmStageNameTest, NamesEveryStageOfTheTable)
{
    struct Case {
        int stage;
        const char* name;
    };
    const Case cases[] = {
        {0, "unknown"},       {1, "init"},          {2, "pre"},        {3, "process"},      {4, "post"},
        {5, "undo"},          {6, "fini"},          {7, "  install"},  {8, "    erase"},    {9, "???"},
        {10, "   commit"},    {11, "???"},          {12, "repackage"}, {17, "create"},      {22, "notify"},
        {23, "destroy"},      {25, "commit"},       {51, "chrootin"},  {52, "chrootout"},   {53, "script"},
        {54, "triggers"},     {55, "immedtriggers"}, {56, "vokioflags"}, {97, "vokdbload"}, {98, "vokdbadd"},
        {99, "vokdbremove"},  {100, "???"},         {-1, "???"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(psmStageName(c.stage), c.name) << c.stage;
}

TEST(PsmStageTest, StagesWithoutAHandlerReturnTheResultUnchanged)
{
    TransactionSet* ts = voktransNew(nullptr, nullptr);
    FileInfo fi{};
    PackageStateMachine psm{};
    psm.ts = ts;
    psm.fi = &fi;
    // 42 is neither 0 nor the 2 that failing runs return in this file, so a stage that set the
    // result itself would show up. The list mixes named stages with the numbers 9, 100 and -1,
    // which have no name in the table.
    psm.result = 42;
    for (int stage : std::vector<int>{PSM_UNKNOWN, PSM_UNDO, PSM_GOAL_COMMIT, PSM_CREATE, PSM_DESTROY, 9, 100, -1})
        EXPECT_EQ(psmRunStage(&psm, stage), 42) << stage;
    voktransFree(ts);
}

TEST(PsmStageTest, PayloadModesFollowTheCompressor)
{
    struct Case {
        const char* name;
        const char* compressor;  // NULL: none in the header
        int goal;
        const char* mode;
    };
    const Case cases[] = {
        {"no compressor reads gzip", nullptr, PSM_GOAL_INSTALL, "r.gzdio"},
        {"gzip", "gzip", PSM_GOAL_INSTALL, "r.gzdio"},
        {"bzip2", "bzip2", PSM_GOAL_INSTALL, "r.bzdio"},
        {"another reads the payload as it is", "xz", PSM_GOAL_INSTALL, "r"},
        {"a name is compared exactly", "gzip2", PSM_GOAL_ERASE, "r"},
        {"repackage writes gzip", "gzip", PSM_GOAL_REPACKAGE, "w9.gzdio"},
        {"repackage writes bzip2", "bzip2", PSM_GOAL_REPACKAGE, "w9.bzdio"},
        {"repackage of another writes it bare, not gzip", "xz", PSM_GOAL_REPACKAGE, "w"},
    };
    for (const Case& c : cases) {
        pkgdb::Package p;
        p.name = "pkg", p.version = "1.0", p.release = "1";
        Header* h = pkgdb::makeHeader(p);
        // With a null compressor the tag is left out altogether, which is the case of a header
        // that names none, not of one with an empty name.
        if (c.compressor)
            hdrAddEntry(h, VOKTAG_PAYLOADCOMPRESSOR, VOK_STRING_TYPE, c.compressor, 1);
        FileInfo fi{};
        fi.type = TR_ADDED;
        fiLoad(h, &fi);
        PackageStateMachine psm{};
        psm.fi = &fi;
        psm.goal = c.goal;
        // The stage is run on its own with just a FileInfo and a goal, no transaction set. The
        // goal picks reading or writing and the compressor picks the suffix: bzip2 with the
        // repackage goal gives "w9.bzdio", while xz gives a bare "r" or "w".
        EXPECT_EQ(psmRunStage(&psm, PSM_VOKIOFLAGS), 0) << c.name;
        ASSERT_NE(psm.payloadMode, nullptr) << c.name;
        EXPECT_STREQ(psm.payloadMode, c.mode) << c.name;
        // The mode string is heap memory left in the machine after the stage, so whoever runs this
        // stage alone has to free it.
        free(psm.payloadMode);
        fiFree(&fi);
        hdrFree(h);
    }
}

TEST_F(PsmTest, InstallUnpacksRecordsAndReports)
{
    Spec s = basic();
    // Progress is counted in bytes of the uncompressed cpio archive, so the expected total is
    // worked out from the same file list and not from the size of the package on disk.
    const uint32_t archiveSize = static_cast<uint32_t>(psmtest::archiveOf(s.files).size());
    Outcome run = install(s);
    ASSERT_EQ(run.rc, 0) << run.log;
    EXPECT_EQ(readFile(at("/etc/pkg.conf")), "setting=1\n");
    EXPECT_EQ(std::filesystem::read_symlink(at("/usr/bin/tool-link")), "tool");
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});

    ASSERT_GE(run.notes.size(), 2u);
    // The first note stands at 0 of the total and the last at the total itself. How many progress
    // notes lie between is left open, so the loop below checks just their kinds.
    EXPECT_EQ(run.notes.front(), (Note{NOTIFY_UNPACK_START, 0, archiveSize, "pkg-1.0-1"}));
    EXPECT_EQ(run.notes.back(), (Note{NOTIFY_UNPACK_PROGRESS, archiveSize, archiveSize, "pkg-1.0-1"}));
    for (const Note& n : run.notes)
        EXPECT_TRUE(n.kind == NOTIFY_UNPACK_START || n.kind == NOTIFY_UNPACK_PROGRESS) << n;
    EXPECT_EQ(run.keys, std::vector<const void*>(run.notes.size(), kKey)) << "every note carries the caller's key";
    EXPECT_NE(run.log.find("  install: pkg-1.0-1 has 6 files, test = 0"), std::string::npos) << run.log;

    Header* h = recordOf(instanceOf("pkg"));
    ASSERT_NE(h, nullptr);
    // One state byte for each of the six files, all zero after a plain install. The length is part
    // of the check, which is why the expected string is built with a count.
    EXPECT_EQ(chars(h, VOKTAG_FILESTATES), std::string(6, '\0'));
    EXPECT_EQ(int32s(h, VOKTAG_INSTALLTID), std::vector<int32_t>{0x5eed});
    ASSERT_EQ(int32s(h, VOKTAG_INSTALLTIME).size(), 1u);
    // The install time comes from the clock during the run, so a minute of difference is allowed
    // instead of an exact match.
    EXPECT_LE(std::abs(int32s(h, VOKTAG_INSTALLTIME)[0] - static_cast<int32_t>(time(nullptr))), 60);
    hdrFree(h);
}

TEST_F(PsmTest, EraseRemovesTheFilesAndTheRecordAndReports)
{
    ASSERT_EQ(install(basic()).rc, 0);
    ASSERT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
    Outcome run = erase("pkg");
    ASSERT_EQ(run.rc, 0) << run.log;
    // An erase counts files, not bytes, and counts down: it starts at 6 of 6 and stops at 0 of 6.
    EXPECT_EQ(run.notes, (std::vector<Note>{{NOTIFY_ERASE_START, 6, 6, "pkg-1.0-1"}, {NOTIFY_ERASE_STOP, 0, 6, "pkg-1.0-1"}}));
    EXPECT_EQ(run.keys, (std::vector<const void*>{nullptr, nullptr})) << "an erasure has no package and no key";
    EXPECT_FALSE(exists("/etc/pkg.conf"));
    EXPECT_FALSE(exists("/usr/bin/tool"));
    EXPECT_TRUE(installed().empty());
    EXPECT_NE(run.log.find("    erase: pkg-1.0-1 has 6 files, test = 0"), std::string::npos) << run.log;
}

TEST_F(PsmTest, ReinstallKeepsOneRecordUnderANewInstance)
{
    ASSERT_EQ(install(basic()).rc, 0);
    const uint32_t first = instanceOf("pkg");
    Spec again = basic();
    // The new text is as long as the old one, so the content read back at the end is what proves
    // that the file was written again.
    again.files[1].data = "setting=2\n";
    Outcome run = install(again);
    ASSERT_EQ(run.rc, 0) << run.log;
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
    EXPECT_NE(instanceOf("pkg"), first);
    // The reinstall adds a record under a new instance and the old instance must then be gone; a
    // lookup by the old number finds nothing.
    EXPECT_EQ(recordOf(first), nullptr);
    EXPECT_EQ(readFile(at("/etc/pkg.conf")), "setting=2\n");
}

TEST_F(PsmTest, AReinstallFindsVersionsThatAreNoPatterns)
{
    // These versions hold characters with a meaning in patterns, so a lookup of the old record
    // that treated the version as a pattern could miss it or match too much.
    for (const char* version : {"1.0+git", "2.[x]", "1.*"}) {
        Spec s = basic();
        // The length of the version makes the package name distinct: p7, p5 and p3. Each version
        // is thus counted by itself and does not meet the records of the one before.
        s.name = std::string("p") + std::to_string(strlen(version));
        s.version = version;
        ASSERT_EQ(install(s).rc, 0) << version;
        ASSERT_EQ(install(s).rc, 0) << version;
        int count = 0;
        // The count goes through the name index, so a leftover of the first install would be seen
        // as a second record under the same name. A null iterator counts as no record.
        MatchIterator* mi = vokdbIteratorNew(db_, VOKTAG_NAME, s.name.c_str(), 0);
        while (mi && vokdbIteratorNext(mi))
            count++;
        vokdbIteratorFree(mi);
        EXPECT_EQ(count, 1) << version << ": the old record is replaced, not kept beside the new";
    }
}

TEST_F(PsmTest, ATestRunTouchesNothing)
{
    // The script would leave a file behind if it ran, so its absence is the evidence that a test
    // run stops short of scripts as well as of files, notes and records.
    Spec s = basic();
    s.pre = "touch /pre-ran";
    Outcome run = install(s, TRANS_TEST);
    EXPECT_EQ(run.rc, 0) << run.log;
    EXPECT_FALSE(exists("/etc"));
    EXPECT_FALSE(exists("/pre-ran"));
    EXPECT_TRUE(run.notes.empty());
    EXPECT_TRUE(installed().empty());
    EXPECT_NE(run.log.find("  install: pkg-1.0-1 has 6 files, test = 1"), std::string::npos) << run.log;
}

TEST_F(PsmTest, DatabaseOnlyRecordsWithoutFiles)
{
    Outcome run = install(basic(), TRANS_DB_ONLY);
    EXPECT_EQ(run.rc, 0) << run.log;
    EXPECT_FALSE(exists("/etc"));
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
}

TEST_F(PsmTest, APackageWithoutFilesIsRecordedWithoutAnUnpack)
{
    Spec s;
    s.name = "empty";
    Outcome run = install(s);
    EXPECT_EQ(run.rc, 0) << run.log;
    EXPECT_TRUE(run.notes.empty());
    EXPECT_EQ(installed(), pkgset::Names{"empty-1.0-1"});
}

TEST_F(PsmTest, APackageWithADamagedFileListIsNotRecorded)
{
    Spec s = basic();
    // There is one index for each of the six files and just the last is out of range. A single bad
    // index must stop the install before anything is unpacked or recorded.
    s.extra = {pkgw::int32Entry(VOKTAG_DIRINDEXES, {0, 0, 0, 1, 2, 9})};  // an index past the directories
    Outcome run = install(s);
    EXPECT_EQ(run.rc, 2);
    EXPECT_NE(run.log.find("pkg-1.0-1: its file list is damaged"), std::string::npos) << run.log;
    EXPECT_FALSE(exists("/etc"));
    EXPECT_TRUE(installed().empty());
}

TEST_F(PsmTest, UnknownOwnersFallBackToRoot)
{
    Spec s;
    // The files ask for setuid (04755) and setgid (02755). When the owner or group is replaced by
    // root these bits have to go, or the file would run with root's rights; both modes are
    // expected to come out as 0755.
    s.files = {{"/usr", 040755},
               {"/usr/a", 0104755, "a", "no-such-user-here"},
               {"/usr/b", 0102755, "b", "root", "no-such-group-here"}};
    Outcome run = install(s);
    ASSERT_EQ(run.rc, 0) << run.log;
    EXPECT_NE(run.log.find("user no-such-user-here does not exist - using root"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("no-such-group-here"), std::string::npos) << "a group falls back silently";
    struct stat a {}, b {};
    ASSERT_EQ(lstat(at("/usr/a").c_str(), &a), 0);
    ASSERT_EQ(lstat(at("/usr/b").c_str(), &b), 0);
    EXPECT_EQ(a.st_mode & 07777, 0755u);
    EXPECT_EQ(b.st_mode & 07777, 0755u);
    // Only root can give files away, so the owners are compared just when the tests run as root.
    // The modes are checked for every user.
    if (geteuid() == 0) {
        EXPECT_EQ(a.st_uid, 0u);
        EXPECT_EQ(b.st_gid, 0u);
    }
    // The record tells the modes the files were given.
    Header* h = recordOf(instanceOf("pkg"));
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    ASSERT_TRUE(hdrGetEntry(h, VOKTAG_FILEMODES, &type, &data, &count));
    ASSERT_EQ(count, 3);
    const auto* modes = static_cast<const uint16_t*>(data);
    // The stored mode includes the type bits: 0100755 is a regular file with 0755, so the setuid
    // bit asked for in the package is missing from the record too.
    EXPECT_EQ(modes[1], 0100755);
    EXPECT_EQ(modes[2], 0100755);
    hdrFree(h);
}

TEST_F(PsmTest, AnUnknownCompressorReadsThePayloadAsItIs)
{
    Spec s = basic();
    s.compressor = "identity";
    Outcome run = install(s);
    EXPECT_EQ(run.rc, 0) << run.log;
    EXPECT_EQ(readFile(at("/etc/pkg.conf")), "setting=1\n");
}

TEST_F(PsmTest, AnUnknownCompressorIsNamedWhenTheUnpackFails)
{
    Spec s = basic();
    s.compressor = "xz";
    // The payload is gzip while the header says xz. An unknown name means the bytes are read as
    // they are, so the unpacker meets compressed data where it expects a cpio header. The log must
    // then name the compressor beside the failure, as that is the likely cause.
    s.archive = pkgw::gzipBytes(psmtest::archiveOf(s.files));  // not what the header says
    Outcome run = install(s);
    EXPECT_EQ(run.rc, 2);
    EXPECT_NE(run.log.find("payload compressor xz is not known"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("unpacking of archive failed"), std::string::npos) << run.log;
    EXPECT_TRUE(installed().empty());
}

TEST_F(PsmTest, APackageStreamWithAStdioLayerIsRefused)
{
    Outcome run = install(writePackage(basic()), 0, "r.fpio");
    EXPECT_EQ(run.rc, 2);
    EXPECT_NE(run.log.find("cannot unpack pkg-1.0-1: its package stream has a stdio layer"), std::string::npos)
        << run.log;
    EXPECT_FALSE(exists("/etc"));
    EXPECT_TRUE(installed().empty());
}

TEST_F(PsmTest, AnIncompleteHardLinkSetFailsTheInstall)
{
    Spec s;
    s.files = {{"/a", 0100644, "shared"}, {"/b", 0100644, "shared"}};
    // The entry claims two links on its inode, but the archive carries only this one name, while
    // the header lists /a and /b. The missing partner can be noticed only when the archive ends.
    pkgw::CpioFile only{"./a", "shared", 0100644};
    only.ino = 77;
    only.nlink = 2;
    s.archive = pkgw::cpioNewc({only});
    Outcome run = install(s);
    EXPECT_EQ(run.rc, 2);
    EXPECT_NE(run.log.find("unpacking of archive failed"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Missing hard link(s)"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("  install failed"), std::string::npos) << "FINI reports the failure: " << run.log;
    EXPECT_TRUE(installed().empty());
}

TEST_F(PsmTest, AFailedInitRunsOnlyFini)
{
    ASSERT_EQ(install(basic()).rc, 0);
    closeDb();
    {
        pkgset::FailingBackendScope failing;
        // Only lookups in the name index fail, with 5. The run turns this into its own code 2, and
        // the untouched /pre-ran shows that no step after the initial one was reached.
        pkgset::failing().get = [](DbIndex* dbi, const void*, size_t) { return dbi->tag == VOKTAG_NAME ? 5 : 0; };
        openDb();
        Spec s = basic();
        s.name = "other";
        s.pre = "touch /pre-ran";
        Outcome run = install(s);
        EXPECT_EQ(run.rc, 2);
        EXPECT_FALSE(exists("/pre-ran"));
        EXPECT_NE(run.log.find("  install failed: error 2"), std::string::npos) << run.log;
        closeDb();
    }
    openDb();
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
}

// What each failing step leaves.

TEST_F(PsmTest, FailingPreLeavesDiskAndDatabase)
{
    needShell();
    if (IsSkipped())
        return;
    Spec s = basic();
    s.pre = "exit 3";
    Outcome run = install(s);
    EXPECT_EQ(run.rc, 2) << run.log;
    // The script exits with 3, yet the log and the run both give 2: the exit status of the script
    // is not passed on.
    EXPECT_NE(run.log.find("  install: %pre scriptlet failed (2), skipping pkg-1.0-1"), std::string::npos) << run.log;
    EXPECT_FALSE(exists("/etc"));
    EXPECT_TRUE(installed().empty());
}

TEST_F(PsmTest, AnUnpackWithAnMd5MismatchLeavesTheDatabase)
{
    Spec s = basic();
    // Index 4 is /usr/bin/tool, whose content does not have this digest. The failure thus comes in
    // the middle of the unpack, and the file that failed must not stay on disk under its name.
    s.files[4].md5 = std::string(32, '0');
    Outcome run = install(s);
    EXPECT_EQ(run.rc, 2);
    EXPECT_NE(run.log.find("unpacking of archive failed on file /usr/bin/tool: cpio: MD5 sum mismatch"),
              std::string::npos)
        << run.log;
    EXPECT_FALSE(exists("/usr/bin/tool"));
    EXPECT_TRUE(installed().empty());
}

// The descriptors the process has open.
int openDescriptors()
{
    int n = 0;
    // The iterator holds a descriptor of its own while it reads the directory and so counts
    // itself. It does so on each call, which leaves two results comparable.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

TEST_F(PsmTest, NoRunLeavesADescriptorOpen)
{
    ASSERT_EQ(install(basic()).rc, 0);
    // The baseline is taken after one good install, so descriptors that the open database holds by
    // then are already in it. The runs below then leave by different ways: a digest mismatch, a
    // payload that is no archive, a refused stream and a successful erase.
    const int before = openDescriptors();
    Spec bad = basic();
    bad.name = "bad";
    bad.files[4].md5 = std::string(32, '0');
    EXPECT_EQ(install(bad).rc, 2);
    Spec odd = basic();
    odd.name = "odd";
    odd.compressor = "xz";
    odd.archive = "not an archive at all";
    EXPECT_EQ(install(odd).rc, 2);
    EXPECT_EQ(install(writePackage(basic()), 0, "r.fpio").rc, 2);
    EXPECT_EQ(erase("pkg").rc, 0);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(PsmTest, EnteringTheRootIsTheMachinesBookkeepingOnly)
{
    TransactionSet* ts = voktransNew(db_, root_.c_str());
    FileInfo fi{};
    PackageStateMachine psm{};
    psm.ts = ts;
    psm.fi = &fi;
    // The working directory is saved because leaving the root has to bring the process back to
    // exactly this place.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(psmRunStage(&psm, PSM_CHROOTIN), 0);
    EXPECT_EQ(psm.chrooted, 1);
    EXPECT_EQ(ts->chrooted, 0);
    EXPECT_EQ(db_->chrootDone, 0) << "indexes opened now must stay below the root";
    // An index opened inside the stages is the root's.
    EXPECT_EQ(vokdbCountByName(db_, "nothing"), 0);
    EXPECT_TRUE(std::filesystem::exists(at(std::string(kDbPath) + "/Name")));
    EXPECT_EQ(psmRunStage(&psm, PSM_CHROOTOUT), 0);
    EXPECT_EQ(psm.chrooted, 0);
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, cwd);
    voktransFree(ts);
}

TEST_F(PsmTest, AnEraseOfAMissingRecordFails)
{
    pkgdb::Package p;
    p.name = "gone", p.version = "1.0", p.release = "1";
    p.files = {"/gone"};
    Header* h = pkgdb::makeHeader(p);
    FileInfo fi{};
    fi.type = TR_REMOVED;
    fiLoad(h, &fi);
    hdrFree(h);
    // The database holds no record with this number. The package data in fi is otherwise complete,
    // so the failure can come only from loading the record.
    fi.record = 4242;
    TransactionSet* ts = voktransNew(db_, root_.c_str());
    PackageStateMachine psm{};
    psm.ts = ts;
    psm.fi = &fi;
    // The message is expected on standard error, so descriptor 2 is captured instead of reading
    // the log.
    CaptureFd printed(2);
    EXPECT_EQ(psmRunStage(&psm, PSM_GOAL_ERASE), 2);
    EXPECT_NE(printed.finish().find("*** PSM_RDB_LOAD: header #4242 not found\n"), std::string::npos);
    EXPECT_EQ(fi.h, nullptr);
    fiFree(&fi);
    voktransFree(ts);
}

TEST_F(PsmTest, AnUnpackOnAFullDiskLeavesTheDatabase)
{
    ASSERT_EQ(install(basic()).rc, 0);
    Spec big;
    big.name = "big";
    big.files = {{"/data", 040755}, {"/data/blob", 0100644, patternBytes(300000)}};
    std::string file = writePackage(big);
    int status = inChild([&] {
        // A write past the file size limit raises SIGXFSZ, which ends the process by default. When
        // it is ignored the write fails with an error instead, and the unpack can report it.
        // Signal setting and limit apply to a whole process, hence the child.
        signal(SIGXFSZ, SIG_IGN);
        openDb();
        // The blob has 300000 bytes and the limit is 100000, so the write fails partway through
        // the file. The database is opened before the limit is set.
        struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        Outcome run = install(file);
        bool named = run.log.find("unpacking of archive failed on file /data/blob") != std::string::npos;
        // The child can hand back just a status: 0 for the expected failure, 1 when the run did
        // not return 2, and 2 when it did but the log does not name the blob.
        return run.rc == 2 && named ? 0 : 1 + (run.rc == 2);
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists("/data/blob"));
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
}

TEST_F(PsmTest, AFailedAddKeepsTheOldRecord)
{
    ASSERT_EQ(install(basic()).rc, 0);
    const uint32_t old = instanceOf("pkg");
    closeDb();
    Outcome run;
    {
        pkgset::FailingBackendScope failing;
        // Only writes of package records fail. The value 28 comes back unchanged as the result of
        // the run, which shows that the error of the database is passed on. By then the files are
        // already on disk, so new files stand beside the old record.
        pkgset::failing().put = [](DbIndex* dbi, const void*, size_t, size_t) {
            return dbi->tag == DBI_PACKAGES ? 28 : 0;
        };
        openDb();
        Spec again = basic();
        again.files[1].data = "setting=2\n";
        run = install(again);
        closeDb();
    }
    openDb();
    EXPECT_EQ(run.rc, 28) << run.log;
    EXPECT_EQ(readFile(at("/etc/pkg.conf")), "setting=2\n") << "the files are installed";
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
    EXPECT_EQ(instanceOf("pkg"), old);
}

TEST_F(PsmTest, AFailingPostKeepsTheFilesAndTheNewRecord)
{
    needShell();
    if (IsSkipped())
        return;
    Spec s = basic();
    s.post = "exit 1";
    Outcome run = install(s);
    EXPECT_NE(run.rc, 0);
    EXPECT_NE(run.log.find("%post scriptlet from pkg-1.0-1 failed"), std::string::npos) << run.log;
    EXPECT_TRUE(exists("/usr/bin/tool"));
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
}

TEST_F(PsmTest, TheScriptletsGetTheCountOfInstalledPackages)
{
    needShell();
    if (IsSkipped())
        return;
    Spec s = basic();
    s.post = "echo $1 >> /post-args";
    s.preun = "echo $1 >> /preun-args";
    // The first install sees 1 and the second, with version 2.0 beside 1.0, sees 2, since an
    // install does not erase another version. The erase then passes what will remain, 2 - 1 = 1.
    // Both versions carry the same scripts, so it does not matter which one is erased.
    ASSERT_EQ(install(s).rc, 0);
    Spec other = s;
    other.version = "2.0";
    ASSERT_EQ(install(other).rc, 0);
    ASSERT_EQ(erase(instanceOf("pkg")).rc, 0);
    EXPECT_EQ(readFile(at("/post-args")), "1\n2\n");
    EXPECT_EQ(readFile(at("/preun-args")), "1\n");
}

TEST_F(PsmTest, AFailingTriggerKeepsTheFilesAndTheNewRecord)
{
    needShell();
    if (IsSkipped())
        return;
    Spec watcher;
    watcher.name = "watcher";
    watcher.extra = triggerOn("pkg", SENSE_TRIGGER_IN, "exit 1");
    // The package with the trigger has to be installed first, as the trigger is found through its
    // record when the other package arrives.
    ASSERT_EQ(install(watcher).rc, 0);
    Outcome run = install(basic());
    EXPECT_NE(run.rc, 0);
    EXPECT_NE(run.log.find("%trigger scriptlet from watcher-1.0-1 failed"), std::string::npos) << run.log;
    EXPECT_TRUE(exists("/usr/bin/tool"));
    EXPECT_EQ(installed(), (pkgset::Names{"pkg-1.0-1", "watcher-1.0-1"}));
}

TEST_F(PsmTest, AFailingPreunKeepsFilesAndRecord)
{
    needShell();
    if (IsSkipped())
        return;
    Spec s = basic();
    s.preun = "exit 1";
    ASSERT_EQ(install(s).rc, 0);
    Outcome run = erase("pkg");
    // %preun runs before any file is removed, so its failure can still stop the erase: no notes,
    // and files and record stay.
    EXPECT_EQ(run.rc, 2) << run.log;
    EXPECT_TRUE(exists("/usr/bin/tool"));
    EXPECT_TRUE(run.notes.empty());
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
}

TEST_F(PsmTest, AFailingPostunDoesNotKeepTheRecord)
{
    needShell();
    if (IsSkipped())
        return;
    Spec s = basic();
    s.postun = "exit 1";
    ASSERT_EQ(install(s).rc, 0);
    Outcome run = erase("pkg");
    // When %postun runs the files are already gone, so its failure neither keeps the record nor
    // changes the result. A failing trigger at the same point does change the result, but the
    // record goes all the same, as the next test shows.
    EXPECT_EQ(run.rc, 0) << run.log;
    EXPECT_FALSE(exists("/usr/bin/tool"));
    EXPECT_TRUE(installed().empty());
}

TEST_F(PsmTest, AFailingPostunTriggerStillRemovesTheRecord)
{
    needShell();
    if (IsSkipped())
        return;
    ASSERT_EQ(install(basic()).rc, 0);
    Spec watcher;
    watcher.name = "watcher";
    watcher.extra = triggerOn("pkg", SENSE_TRIGGER_POSTUN, "exit 1");
    ASSERT_EQ(install(watcher).rc, 0);
    Outcome run = erase("pkg");
    EXPECT_NE(run.rc, 0) << "the trigger's failure is reported";
    EXPECT_FALSE(exists("/usr/bin/tool"));
    EXPECT_EQ(installed(), pkgset::Names{"watcher-1.0-1"}) << "no record of files that are gone";
}

TEST_F(PsmTest, AFailedRemoveLeavesTheRecordOfErasedFiles)
{
    ASSERT_EQ(install(basic()).rc, 0);
    closeDb();
    Outcome run;
    {
        pkgset::FailingBackendScope failing;
        // Only the deletion of the package record fails. The files are removed earlier in the run,
        // so the record outlives them, and the backend's 5 is the result.
        pkgset::failing().del = [](DbIndex* dbi, const void*, size_t) { return dbi->tag == DBI_PACKAGES ? 5 : 0; };
        openDb();
        run = erase("pkg");
        closeDb();
    }
    openDb();
    EXPECT_EQ(run.rc, 5) << run.log;
    EXPECT_FALSE(exists("/usr/bin/tool"));
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
}

TEST_F(PsmTest, AnOrdinaryUserInstallsIntoARootItOwnsWithScriptsOff)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    Spec s = basic();
    s.pre = "touch /pre-ran";
    s.post = "touch /post-ran";
    // The tool asks for root as its owner, which an ordinary user cannot grant. The install must
    // still succeed, and the file ends up owned by the user who ran it.
    s.files[4].user = "root";
    std::string file = writePackage(s);
    // The other user needs search permission on the outer directory to reach the root inside it;
    // 0711 gives that without letting the user list it.
    ASSERT_EQ(chmod(outer_.path().c_str(), 0711), 0);
    closeDb();
    // The database lies below this root, so it changes owner as well. It is closed around the
    // change, and the child opens it again under its new identity.
    ASSERT_EQ(runCommand("chown -R 65534:65534 " + shellQuote(root_)).status, 0);
    openDb();
    // Entering a root with chroot needs privileges that this user lacks, so the scripts and
    // triggers of the install are turned off.
    const uint32_t scriptsOff = TRANS_NO_PRE | TRANS_NO_POST | TRANS_NO_TRIGGER_IN;
    int status = inChild([&] {
        // The group must change first: after setuid the process has no right to change it any
        // more. The status 99 keeps a failed switch apart from a failed install, which gives 1.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 99;
        openDb();
        Outcome run = install(file, scriptsOff);
        if (run.rc != 0) {
            // The outcome exists only in the child's memory, so its log has to be printed here to
            // be seen at all.
            fprintf(stderr, "%s", run.log.c_str());
            return 1;
        }
        return 0;
    });
    ASSERT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(lstat(at("/usr/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_FALSE(exists("/pre-ran"));
    EXPECT_FALSE(exists("/post-ran"));
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
    Header* h = recordOf(instanceOf("pkg"));
    EXPECT_EQ(int32s(h, VOKTAG_INSTALLTID), std::vector<int32_t>{0x5eed});
    hdrFree(h);
}

TEST_F(PsmTest, MarkReplacedSetsTheStatesOfTheOtherPackage)
{
    Spec first;
    first.name = "first";
    first.files = {{"/shared", 040755}, {"/shared/a", 0100644, "a"}, {"/shared/b", 0100644, "b"}};
    ASSERT_EQ(install(first).rc, 0);
    const uint32_t instance = instanceOf("first");
    Spec second;
    second.name = "second";
    second.files = {{"/shared", 040755}, {"/shared/b", 0100644, "b2"}};
    prepare = [instance](FileInfo& fi) {
        // Four entries are allocated for three records, so a zeroed one closes the list. Of the
        // three, just the first names an existing file of an existing record; the other two must
        // be passed over without failing the install.
        fi.replaced = static_cast<SharedFileInfo*>(calloc(4, sizeof(SharedFileInfo)));
        fi.replaced[0] = {0, 2, static_cast<int32_t>(instance), 0};
        fi.replaced[1] = {0, 7, static_cast<int32_t>(instance), 0};  // no such file of the record
        fi.replaced[2] = {0, 1, 9999, 0};                             // no such record
    };
    Outcome run = install(second);
    prepare = nullptr;
    ASSERT_EQ(run.rc, 0) << run.log;
    EXPECT_NE(run.log.find("has no file 7"), std::string::npos) << run.log;
    Header* h = recordOf(instance);
    // Only file 2, /shared/b, gets the state 1. The explicit length 3 is needed because the string
    // would otherwise end at its first zero byte.
    EXPECT_EQ(chars(h, VOKTAG_FILESTATES), std::string("\0\0\1", 3));
    EXPECT_EQ(paths(h), (std::vector<std::string>{"/shared", "/shared/a", "/shared/b"}));
    hdrFree(h);
    EXPECT_EQ(installed(), (pkgset::Names{"first-1.0-1", "second-1.0-1"}));
}

TEST_F(PsmTest, AMultilibInstallMergesIntoTheOneRecord)
{
    Spec lib32;
    lib32.name = "libfoo";
    lib32.multilib = 1;
    lib32.files = {{"/usr", 040755}, {"/usr/lib", 040755}, {"/usr/lib/libfoo.so", 0100755, "32-bit"}};
    lib32.provideDeps = {{"libfoo.so", 0, ""}};
    ASSERT_EQ(install(lib32).rc, 0);
    const uint32_t old = instanceOf("libfoo");

    Spec lib64 = lib32;
    lib64.multilib = 2;
    // The first three files repeat the installed package and the last two are new. Matching that,
    // the hook below marks the indexes 0 to 2 as skipped.
    lib64.files = {{"/usr", 040755},
                   {"/usr/lib", 040755},
                   {"/usr/lib/libfoo.so", 0100755, "32-bit"},
                   {"/usr/lib64", 040755},
                   {"/usr/lib64/libfoo.so", 0100755, "64-bit!"}};
    lib64.provideDeps = {{"libfoo.so", 0, ""}, {"libfoo.so()(64bit)", SENSE_MULTILIB, ""}, {"plain", 0, ""}};
    prepare = [](FileInfo& fi) {
        // The transaction leaves the files the installed twin has.
        for (int i = 0; i < 3; i++)
            fi.actions[i] = FA_SKIPMULTILIB;
    };
    Outcome run = install(lib64, TRANS_MULTILIB);
    prepare = nullptr;
    ASSERT_EQ(run.rc, 0) << run.log;
    EXPECT_EQ(readFile(at("/usr/lib64/libfoo.so")), "64-bit!");
    EXPECT_EQ(installed(), pkgset::Names{"libfoo-1.0-1"});
    const uint32_t now = instanceOf("libfoo");
    EXPECT_NE(now, old);
    Header* h = recordOf(now);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(paths(h), (std::vector<std::string>{"/usr", "/usr/lib", "/usr/lib/libfoo.so", "/usr/lib64",
                                                  "/usr/lib64/libfoo.so"}));
    // The two values join as bits: 1 | 2 = 3.
    EXPECT_EQ(int32s(h, VOKTAG_MULTILIBS), std::vector<int32_t>{3});
    // "32-bit" has 6 bytes and "64-bit!" has 7, and the directories count 0. The file shared by
    // both packages must be counted once.
    EXPECT_EQ(int32s(h, VOKTAG_SIZE), std::vector<int32_t>{6 + 7});
    EXPECT_EQ(int32s(h, VOKTAG_FILESIZES), (std::vector<int32_t>{0, 0, 6, 0, 7}));
    // "libfoo.so" is already in the record, and "plain" is new but lacks the multilib flag, so of
    // the new names only the 64-bit one is added, after those of the record.
    EXPECT_EQ(strings(h, VOKTAG_PROVIDENAME), (std::vector<std::string>{"libfoo.so", "libfoo", "libfoo.so()(64bit)"}))
        << "of the new provides only the multilib one the record lacks";
    EXPECT_EQ(chars(h, VOKTAG_FILESTATES).size(), 5u);
    hdrFree(h);
}

TEST(PsmMergeTest, AnArrayOfAnotherTypeStopsTheMerge)
{
    for (int32_t type : {VOK_STRING_TYPE, VOK_BIN_TYPE, VOK_I18NSTRING_TYPE}) {
        logReset();
        logSetCallback(dbsupport::keepRecords);
        pkgdb::Package p;
        p.name = "pkg", p.version = "1.0", p.release = "1";
        p.files = {"/a"};
        Header* target = pkgdb::makeHeader(p);
        Header* fresh = pkgdb::makeHeader(p);
        const char* texts[] = {"text"};
        // Plain strings and binary data are handed over as a pointer to the bytes, but the
        // international type takes an array of string pointers, even for a single string.
        const void* value = type == VOK_STRING_TYPE ? static_cast<const void*>("text")
                            : type == VOK_BIN_TYPE  ? static_cast<const void*>("bytes")
                                                    : texts;
        hdrAddEntry(fresh, VOKTAG_FILEINODES, type, value, 1);
        FileInfo fi{};
        fi.type = TR_ADDED;
        fiLoad(fresh, &fi);
        // The fresh header carries an inode entry of a type that the merge does not handle. It
        // must return 1 and log the type while the target still lists its one file.
        EXPECT_EQ(psmMergeFiles(&fi, target, fresh), 1) << type;
        EXPECT_NE(dbsupport::logged().find("Data type "), std::string::npos) << dbsupport::logged();
        EXPECT_NE(dbsupport::logged().find(" not supported"), std::string::npos) << dbsupport::logged();
        EXPECT_EQ(paths(target), std::vector<std::string>{"/a"}) << "nothing was merged";
        fiFree(&fi);
        hdrFree(fresh);
        hdrFree(target);
    }
    // The log goes back to its initial state, so the callback set in the loop does not reach into
    // tests that run later.
    logReset();
}

}  // namespace
