// Installing a payload through the file state machine into a temporary
// root: every kind of file, the header's paths and attributes, temporary
// names and commits, config-file actions, hard-link sets, directories,
// progress, and what a failed run leaves (nothing of its own).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fsmtest.h"
#include "support/capture.h"
#include "voklog.h"

namespace fs = std::filesystem;
using fsmtest::File;
using fsmtest::Package;
using fsmtest::Installed;
using fsmtest::member;
using fsmtest::inChild;

namespace {

// Helpers for one run into the temporary root. Both install forms write the archive to a file and
// go through fsmtest::install; tests that need another open mode, or a path of their own, call
// that directly.
class InstallTest : public fsmtest::RootTest {
protected:
    // Takes package and archive apart, so a test can set file actions first or pair a header with
    // an archive that does not match it.
    Installed install(Package& pkg, const std::string& archive, uint32_t flags = 0, int32_t tid = 0x1234)
    {
        return fsmtest::install(pkg, root_, outer_.write("archive.cpio", archive), flags, tid);
    }
    // The package ends with this call. A test that looks at pkg.fi after the run has to use the
    // other form.
    Installed install(const std::vector<File>& files, uint32_t flags = 0, int32_t tid = 0x1234)
    {
        Package pkg(files);
        return install(pkg, fsmtest::archiveOf(files), flags, tid);
    }
    // Looks at the name itself and does not follow a link. If lstat fails, the expectation is
    // recorded and a zeroed struct comes back, so the caller's comparisons go on with zeros.
    struct stat lstatOf(const std::string& path) const
    {
        struct stat st {};
        EXPECT_EQ(lstat(at(path).c_str(), &st), 0) << path;
        return st;
    }
};

TEST_F(InstallTest, InstallsRegularFilesDirectoriesLinksAndFifos)
{
    // The mode holds the type bits as well: 040750 is a directory with 0750, 0104755 a regular
    // file with set-user-id and 0755. Each entry has its own time, so one given to the wrong file
    // would show.
    std::vector<File> files = {
        {"/etc", 040750, "", 1400000000},
        {"/etc/conf", 0100640, "key=value\n", 1400000001},
        {"/usr", 040755, "", 1400000002},
        {"/usr/bin", 040755, "", 1400000003},
        {"/usr/bin/tool", 0104755, "#!/bin/sh\n", 1400000004},
        {"/usr/bin/link", 0120777, "tool", 1400000005},
        {"/usr/fifo", 010600, "", 1400000006},
    };
    Installed run = install(files);
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
    EXPECT_EQ(names(), (std::vector<std::string>{"/etc", "/etc/conf", "/usr", "/usr/bin", "/usr/bin/link",
                                                 "/usr/bin/tool", "/usr/fifo"}));
    EXPECT_EQ(readFile(at("/etc/conf")), "key=value\n");
    for (const File& f : files) {
        struct stat st = lstatOf(f.path);
        EXPECT_EQ(st.st_mode & S_IFMT, f.mode & S_IFMT) << f.path;
        // Linux has no settable permission bits for a symbolic link, so for links just the type
        // and the time are compared.
        if (!S_ISLNK(f.mode)) {
            EXPECT_EQ(st.st_mode & 07777, f.mode & 07777u) << f.path;
        }
        // For the directories this also checks the order of work: making a file in a directory
        // changes the directory's time, so the header's time holds only if it is set after the
        // contents are in.
        EXPECT_EQ(st.st_mtime, f.mtime) << f.path;
    }
    EXPECT_EQ(fs::read_symlink(at("/usr/bin/link")), "tool");
}


TEST_F(InstallTest, OwnersAreGivenAsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    // User and group differ, so a swap would show. The link has a pair of its own: if its owner
    // were set through the link, /d/f would end up with 4323 and 4324 and fail its comparison.
    std::vector<File> files = {
        {"/d", 040755, "", 1400000000, 4321, 4322},
        {"/d/f", 0106755, "x", 1400000000, 4321, 4322},
        {"/d/l", 0120777, "f", 1400000000, 4323, 4324},
    };
    Installed run = install(files);
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    for (const File& f : files) {
        struct stat st = lstatOf(f.path);
        EXPECT_EQ(st.st_uid, f.uid) << f.path;
        EXPECT_EQ(st.st_gid, f.gid) << f.path;
    }
    // The owner first, then the mode: set-id bits survive the chown.
    EXPECT_EQ(lstatOf("/d/f").st_mode & 07777, 06755u);
}

TEST_F(InstallTest, DeviceNodesWhenTheProcessMay)
{
    std::vector<File> files = {{"/dev", 040755}, {"/dev/null", 020666}};
    // The File list has no device numbers, so they are set on the archive entry: major 1, minor 3,
    // the null device on Linux.
    pkgw::CpioFile dev = fsmtest::entryOf(files[1]);
    dev.rdevMajor = 1;
    dev.rdevMinor = 3;
    Package pkg(files);
    Installed run = install(pkg, pkgw::cpioNewc({fsmtest::entryOf(files[0]), dev}));
    // Whether this process may make device nodes at all.
    std::string probe = outer_.file("probe");
    // Asks the kernel by trying, since being root is not enough in some containers. The probe lies
    // outside the install root, so it cannot disturb what the test looks at there.
    bool may = mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (!may) {
        // Without the right to make nodes the install must report that and leave no node; the test
        // still checks something on such machines.
        EXPECT_EQ(run.result(), CPIOERR_MKNOD);
        EXPECT_FALSE(fs::exists(at("/dev/null")));
        return;
    }
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    struct stat st = lstatOf("/dev/null");
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(InstallTest, SocketsAndDevLogAreAcceptedAndLeftAlone)
{
    // /dev/log.d has type bits that fit no kind of file, the same mode that makes the install fail
    // for /odd in the next test. Here it is accepted and left out because of its path, while
    // /dev/logger, an ordinary file with a similar name, must be installed.
    std::vector<File> files = {{"/dev", 040755},          {"/dev/log", 0140666},     {"/dev/log.d", 0170644},
                               {"/dev/logger", 0100644, "x"}, {"/run", 040755}, {"/run/sock", 0140600}};
    Installed run = install(files);
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    // Neither the two sockets nor /dev/log.d appear, yet the run succeeds.
    EXPECT_EQ(names(), (std::vector<std::string>{"/dev", "/dev/logger", "/run"}))
        << "what can be made under /dev/log is made and committed";
}

TEST_F(InstallTest, AnEntryOfNoKnownTypeFails)
{
    std::vector<File> files = {{"/odd", 0170644, ""}};
    Installed run = install(files);
    EXPECT_EQ(run.result(), CPIOERR_UNKNOWN_TYPE);
    // A failed run names the file it stopped at by its path from the header.
    EXPECT_EQ(run.failed, "/odd");
    EXPECT_TRUE(names().empty());
}

TEST_F(InstallTest, AnArchiveOfOnlyTheTrailerInstallsNoFile)
{
    Package pkg({{"/usr/bin/x", 0100755, "x"}});
    // The trailer alone is a complete archive, so the run ends well although the header's file
    // never came.
    Installed run = install(pkg, pkgw::cpioTrailer());
    EXPECT_EQ(run.result(), 0);
    EXPECT_FALSE(fs::exists(at("/usr/bin/x")));
}

TEST_F(InstallTest, AnEntryNotInTheHeaderStopsTheInstall)
{
    Package pkg({{"/usr/bin/x", 0100755, "x"}});
    Installed run = install(pkg, pkgw::cpioNewc({{"./etc/shadow", "root::0:0\n"}}));
    EXPECT_EQ(run.result(), CPIOERR_NOT_IN_HEADER);
    // With no header file to match, the name is reported as the archive spells it, with its
    // leading "./".
    EXPECT_EQ(run.failed, "./etc/shadow");
    EXPECT_FALSE(fs::exists(at("/etc")));
    EXPECT_FALSE(fs::exists(at("/usr/bin/x")));
}

TEST_F(InstallTest, AHeaderInAnyFileOrderInstalls)
{
    std::vector<File> files = {{"/b/z", 0100644, "z"}, {"/a/y", 0100644, "y"}, {"/b/a", 0100644, "ba"}};
    Package pkg(files);
    // The header lists z, y, a while the archive brings /a/y, /b/a, /b/z. An install that paired
    // files by position would put the wrong content or attributes in place.
    std::vector<File> sorted = {files[1], files[2], files[0]};
    Installed run = install(pkg, fsmtest::archiveOf(sorted));
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    EXPECT_EQ(readFile(at("/b/z")), "z");
    EXPECT_EQ(readFile(at("/b/a")), "ba");
}

// Each header is refused before anything is made, so the cases can share one root and each must
// find it still empty.
TEST_F(InstallTest, HeadersThatCannotBeInstalledSoundlyTouchNothing)
{
    struct Case {
        const char* name;
        std::vector<File> files;
        int rc;
        // What the run reports: a bad directory is named alone, with its closing slash
        // ("/usr/./"), while a bad base name is given as the whole path ("/usr/..").
        std::string failed;
    } cases[] = {
        {"TwoFilesOneName", {{"/usr/x", 0100644, "a"}, {"/usr/x", 0100644, "b"}}, CPIOERR_BAD_HEADER, "/usr/x"},
        {"DotDotInTheDirectory", {{"/usr/../../sentinel/x", 0100644, "a"}}, CPIOERR_BAD_HEADER,
         "/usr/../../sentinel/"},
        {"DotInTheDirectory", {{"/usr/./x", 0100644, "a"}}, CPIOERR_BAD_HEADER, "/usr/./"},
        {"RelativeDirectory", {{"usr/x", 0100644, "a"}}, CPIOERR_BAD_HEADER, "usr/"},
        {"DotDotBaseName", {{"/usr/..", 040755, ""}}, CPIOERR_BAD_HEADER, "/usr/.."},
        {"EmptyBaseName", {{"/usr/", 040755, ""}}, CPIOERR_BAD_HEADER, "/usr/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installed run = install(c.files);
        EXPECT_EQ(run.result(), c.rc);
        EXPECT_EQ(run.failed, c.failed);
        EXPECT_TRUE(names().empty());
    }
}

TEST_F(InstallTest, ABaseNameHoldingASlashIsRefused)
{
    Header* h = fsmtest::makeHeader({{"/usr/x", 0100644, "a"}});
    const char* bad[] = {"y/../../z"};
    // The base name is changed in the finished header. As the cases above show, a path is split at
    // its last slash, so a slash inside a base name cannot be had through a File.
    hdrModifyEntry(h, VOKTAG_BASENAMES, VOK_STRING_ARRAY_TYPE, bad, 1);
    Package pkg(h, {{"/usr/x", 0100644, "a"}});
    Installed run = install(pkg, pkgw::cpioNewc({{"./usr/y/../../z", "a"}}));
    EXPECT_EQ(run.result(), CPIOERR_BAD_HEADER);
    EXPECT_EQ(run.failed, "/usr/y/../../z");
    EXPECT_TRUE(names().empty());
}

TEST_F(InstallTest, AnInstallThatDoesNotMapPathsIsRefused)
{
    std::vector<File> files = {{"/usr/x", 0100644, "a"}};
    Package pkg(files);
    // Without this flag the run is not meant to work on mapped paths. It must stop with an
    // internal error and not install under paths it was not told to use.
    pkg.fi.mappingFlags &= ~FI_MAP_PATH;
    Installed run = install(pkg, fsmtest::archiveOf(files));
    EXPECT_EQ(run.result(), CPIOERR_INTERNAL);
    EXPECT_TRUE(names().empty());
}

TEST_F(InstallTest, ADirectoryEntryAfterItsContentsInstalls)
{
    // The directories come after the file inside them, innermost first. They have to be made for
    // the file before their own entries are read, and must then still get the modes and times of
    // those entries; 0711 and 0700 would show a directory left with default permissions.
    std::vector<File> files = {{"/opt/app/bin/run", 0100755, "run", 1300000000},
                               {"/opt/app/bin", 040711, "", 1300000001},
                               {"/opt/app", 040700, "", 1300000002},
                               {"/opt", 040755, "", 1300000003}};
    Installed run = install(files);
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
    for (const File& f : files) {
        struct stat st = lstatOf(f.path);
        EXPECT_EQ(st.st_mode & 07777, f.mode & 07777u) << f.path;
        EXPECT_EQ(st.st_mtime, f.mtime) << f.path << ": its time is given after its contents";
    }
}

TEST_F(InstallTest, AnOldFileIsReplacedAndNothingElseStays)
{
    put("/etc/conf", "old");
    Installed run = install({{"/etc/conf", 0100644, "new"}});
    ASSERT_EQ(run.result(), 0);
    EXPECT_EQ(readFile(at("/etc/conf")), "new");
    // The exact list also catches a temporary or backup name left behind.
    EXPECT_EQ(names(), (std::vector<std::string>{"/etc", "/etc/conf"}));
}

TEST_F(InstallTest, AFileThatCannotReplaceWhatIsThereFailsAndLeavesIt)
{
    // This makes /usr/x a directory that is not empty. A rename cannot put a regular file over a
    // directory, so the failure comes at the last step, after the data was written, and the
    // temporary file has to be cleaned up.
    put("/usr/x/inside", "kept");
    Installed run = install({{"/usr/x", 0100644, "file"}});
    EXPECT_EQ(run.result(), CPIOERR_RENAME);
    EXPECT_EQ(run.failed, "/usr/x");
    EXPECT_EQ(readFile(at("/usr/x/inside")), "kept");
    EXPECT_EQ(names(), (std::vector<std::string>{"/usr", "/usr/x", "/usr/x/inside"}));
}

TEST_F(InstallTest, ConfigFileActions)
{
    // One action with the state before and after. The flags are those of the file in the header,
    // not of the transaction.
    struct Case {
        const char* name;
        int action;
        uint32_t flags;
        bool oldThere;
        std::vector<std::pair<std::string, std::string>> after;  // name and content; the rest is gone
        // Text that must appear on standard error; when empty, the output is not checked.
        std::string message;
    } cases[] = {
        {"Create", FA_CREATE, 0, true, {{"/etc/conf", "new"}}, ""},
        {"BackupKeepsTheOldAsOrig", FA_BACKUP, 0, true,
         {{"/etc/conf", "new"}, {"/etc/conf.vokorig", "old"}}, "/etc/conf saved as /etc/conf.vokorig"},
        {"BackupWithoutAnOldFile", FA_BACKUP, 0, false, {{"/etc/conf", "new"}}, ""},
        {"SaveKeepsTheOldAsSave", FA_SAVE, 0, true, {{"/etc/conf", "new"}, {"/etc/conf.voksave", "old"}},
         "/etc/conf saved as /etc/conf.voksave"},
        {"AltnamePutsTheNewBeside", FA_ALTNAME, 0, true, {{"/etc/conf", "old"}, {"/etc/conf.voknew", "new"}},
         "/etc/conf created as /etc/conf.voknew"},
        {"AGhostGetsNoSuffix", FA_BACKUP, FILEF_GHOST, true, {{"/etc/conf", "new"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty /etc, so backups from the case before cannot be counted.
        fs::remove_all(at("/etc"));
        fs::create_directory(at("/etc"));
        if (c.oldThere)
            put("/etc/conf", "old");
        // A backup from earlier is already there. FA_BACKUP has to replace it with "old"; for a
        // ghost no backup is made, so this one must stay as it is.
        if (c.action == FA_BACKUP && c.oldThere)
            put("/etc/conf.vokorig", "an older backup");
        std::vector<File> files = {{"/etc/conf", 0100644, "new", 1500000000, 0, 0, c.flags}};
        Package pkg(files);
        pkg.setAction(0, c.action);
        // Catches standard error, where the messages go, until finish() gives it back. Just the
        // install runs in between.
        CaptureFd err(2);
        Installed run = install(pkg, fsmtest::archiveOf(files));
        std::string logged = err.finish();
        ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
        std::vector<std::string> expectNames = {"/etc"};
        for (const auto& [name, content] : c.after) {
            EXPECT_EQ(readFile(at(name)), content) << name;
            expectNames.push_back(name);
        }
        if (c.action == FA_BACKUP && c.oldThere && !(c.flags & FILEF_GHOST)) {
            EXPECT_EQ(readFile(at("/etc/conf.vokorig")), "old") << "the older backup is replaced";
        } else if (c.action == FA_BACKUP && c.oldThere) {
            // The planted backup is not in the case's list, but for the ghost it is still there
            // and so belongs to the expected names.
            expectNames.push_back("/etc/conf.vokorig");
        }
        // names() is compared as a sorted list, so the expected names must be sorted too.
        std::sort(expectNames.begin(), expectNames.end());
        EXPECT_EQ(names(), expectNames);
        if (!c.message.empty()) {
            EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
        }
    }
}

TEST_F(InstallTest, AnMd5MismatchKeepsTheOldFile)
{
    put("/usr/x", "old");
    // Not const: the loop fills in the digest where it is left empty.
    struct Case {
        const char* name;
        std::string md5;
        uint32_t flags;
        int rc;
    } cases[] = {
        {"WrongDigest", std::string(32, '0'), 0, CPIOERR_MD5_MISMATCH},
        {"DigestInCapitals", "", 0, CPIOERR_MD5_MISMATCH},
        {"NotCheckedWhenTheSetSaysSo", std::string(32, '0'), FSM_TRANS_NO_MD5, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.md5.empty()) {
            // The right digest of the content, but in capitals. It must still count as a mismatch,
            // which fixes that the digest is compared as lower-case text.
            c.md5 = fsmtest::md5Hex("new");
            for (char& ch : c.md5)
                ch = static_cast<char>(toupper(ch));
        }
        Installed run = install({{"/usr/x", 0100644, "new", 1500000000, 0, 0, 0, c.md5}}, c.flags);
        EXPECT_EQ(run.result(), c.rc);
        // A mismatch is found before the rename, so the old content stays; with the check turned
        // off the same wrong digest lets the new file in.
        EXPECT_EQ(readFile(at("/usr/x")), c.rc ? "old" : "new");
        EXPECT_EQ(names(), (std::vector<std::string>{"/usr", "/usr/x"}));
        if (c.rc) {
            EXPECT_EQ(run.failed, "/usr/x");
        }
        // Puts the old content back for the next case, as a successful install replaces it.
        put("/usr/x", "old");
    }
}

TEST_F(InstallTest, SkippedFilesAreReadPastAndLeftAlone)
{
    put("/usr/kept", "mine");
    // The file that is installed comes last. If the data of the two skipped ones were not read
    // past exactly, its entry would not be found where the archive has it.
    std::vector<File> files = {{"/usr/kept", 0100644, "theirs"}, {"/usr/skipped", 0100644, "s"},
                               {"/usr/next", 0100644, "next"}};
    Package pkg(files);
    pkg.setAction(0, FA_SKIP);
    pkg.setAction(1, FA_SKIPNSTATE);
    // One state per header file, all 0 at the start, so whatever the run writes stands out.
    std::vector<char> states(3, 0);
    pkg.fi.fileStates = states.data();
    Installed run = install(pkg, fsmtest::archiveOf(files));
    // The states belong to the vector, which is destroyed before the package since it is declared
    // later. The package must not keep a pointer to it.
    pkg.fi.fileStates = nullptr;
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    EXPECT_EQ(readFile(at("/usr/kept")), "mine");
    EXPECT_FALSE(fs::exists(at("/usr/skipped")));
    EXPECT_EQ(readFile(at("/usr/next")), "next");
    // FA_SKIPNSTATE records state 2 for its file; plain FA_SKIP and the installed file leave
    // theirs alone.
    EXPECT_EQ(states, (std::vector<char>{0, 2, 0}));
}

// Members of a hard-link set each have an entry, with the data on one of them and size 0 on the
// others. The set must come out the same wherever the data is, and a set that cannot be completed
// must not be left in part.
TEST_F(InstallTest, HardLinkSets)
{
    const std::string data = "shared data\n";
    std::vector<File> three = {{"/l/a", 0100644, data}, {"/l/b", 0100644, data}, {"/l/c", 0100644, data}};
    struct Case {
        const char* name;
        // member() takes the name, the data and the link count the entry claims. The cases vary
        // the count and the number of entries against each other.
        std::vector<pkgw::CpioFile> entries;
        std::string md5;  // of every member; "" the data's
        int rc;
        bool installed;  // the set is there whole, or nothing of it
    } cases[] = {
        {"DataOnTheLastMember",
         {member("./l/a", "", 3), member("./l/b", "", 3), member("./l/c", data, 3)}, "", 0, true},
        {"DataOnTheFirstMember",
         {member("./l/a", data, 3), member("./l/b", "", 3), member("./l/c", "", 3)}, "", 0, true},
        {"DataInTheMiddle",
         {member("./l/a", "", 3), member("./l/b", data, 3), member("./l/c", "", 3)}, "", 0, true},
        {"MoreMembersThanItsLinkCount",
         {member("./l/a", "", 2), member("./l/b", data, 2), member("./l/c", "", 2)}, "", CPIOERR_MISSING_LINKS,
         false},  // a and b, complete, were committed before c came
        {"FewerMembersDataLast", {member("./l/a", "", 3), member("./l/b", data, 3)}, "", CPIOERR_MISSING_LINKS,
         false},
        {"FewerMembersDataFirst", {member("./l/a", data, 3), member("./l/b", "", 3)}, "", CPIOERR_MISSING_LINKS,
         false},
        {"DataTwice", {member("./l/a", data, 3), member("./l/b", data, 3), member("./l/c", "", 3)}, "",
         CPIOERR_BAD_HEADER, false},
        {"Md5MismatchMakesNoLinks",
         {member("./l/a", "", 3), member("./l/b", "", 3), member("./l/c", data, 3)}, std::string(32, 'f'),
         CPIOERR_MD5_MISMATCH, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(at("/l"));
        std::vector<File> files = three;
        if (!c.md5.empty())
            for (File& f : files)
                f.md5 = c.md5;
        Package pkg(files);
        Installed run = install(pkg, pkgw::cpioNewc(c.entries));
        EXPECT_EQ(run.result(), c.rc) << cpioErrorText(run.result());
        if (c.installed) {
            for (const File& f : three) {
                EXPECT_EQ(readFile(at(f.path)), data) << f.path;
                // Exactly 3: fewer would mean separate copies, more a temporary name still linked
                // to the data.
                EXPECT_EQ(lstatOf(f.path).st_nlink, 3u) << f.path;
            }
            EXPECT_TRUE(fs::equivalent(at("/l/a"), at("/l/c")));
            EXPECT_EQ(names(), (std::vector<std::string>{"/l", "/l/a", "/l/b", "/l/c"}));
        } else if (c.entries.size() > static_cast<size_t>(c.entries[0].nlink)) {
            EXPECT_EQ(names(), (std::vector<std::string>{"/l", "/l/a", "/l/b"}));
            EXPECT_EQ(run.failed, "/l/c");
        } else {
            // The directory made for the set stays after a failure with per-file commit; its files
            // do not.
            EXPECT_EQ(names(), (std::vector<std::string>{"/l"})) << "nothing of the set, no temporary name";
            EXPECT_NE(run.failed, "");
        }
    }
}

TEST_F(InstallTest, AHardLinkedEmptyFileInstallsWithItsLinks)
{
    // No member brings any data, so the set cannot wait for data to know it is complete; the link
    // count of 2 has to decide.
    std::vector<File> files = {{"/l/a", 0100644, ""}, {"/l/b", 0100644, ""}};
    Package pkg(files);
    Installed run = install(pkg, pkgw::cpioNewc({member("./l/a", "", 2), member("./l/b", "", 2)}));
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    EXPECT_TRUE(fs::equivalent(at("/l/a"), at("/l/b")));
    EXPECT_EQ(lstatOf("/l/a").st_nlink, 2u);
}

TEST_F(InstallTest, ALinkCountBeyondThePackagesFilesIsRefusedAtOnce)
{
    std::vector<File> files = {{"/l/a", 0100644, "d"}};
    Package pkg(files);
    // A package with one file cannot supply 65535 members, so the set could not be completed by
    // anything that follows in the archive.
    Installed run = install(pkg, pkgw::cpioNewc({member("./l/a", "d", 65535)}));
    EXPECT_EQ(run.result(), CPIOERR_MISSING_LINKS);
    EXPECT_EQ(run.failed, "/l/a");
    EXPECT_EQ(names(), (std::vector<std::string>{"/l"}));
}

TEST_F(InstallTest, WithPackageCommitTheFinalNamesWaitForCommit)
{
    put("/usr/old", "old content");
    std::vector<File> files = {{"/usr/new", 0100644, "new"}, {"/usr/old", 0100644, "replacement"}};
    Installed run = install(files, TRANS_COMMIT_PACKAGE, 0x1234);
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    EXPECT_EQ(readFile(at("/usr/old")), "old content");
    EXPECT_FALSE(fs::exists(at("/usr/new")));
    // The suffix is the transaction id 0x1234 as eight hex digits. The new content must be whole
    // under this name, for a later commit to rename.
    EXPECT_EQ(readFile(at("/usr/new;00001234")), "new");
    EXPECT_EQ(readFile(at("/usr/old;00001234")), "replacement");
}

TEST_F(InstallTest, AFailedPackageCommitLeavesTheOldFilesAndNothingNew)
{
    put("/usr/old", "old content");
    // The third file has a wrong digest, so the run fails when the first two are already written
    // under temporary names. /usr/new exists only for this package and has to go as well.
    std::vector<File> files = {{"/usr/new/a", 0100644, "a"}, {"/usr/old", 0100644, "replacement"},
                               {"/usr/z", 0100644, "z", 1500000000, 0, 0, 0, std::string(32, '0')}};
    // The second round uses the root the first one left, so it also relies on the first having
    // cleaned up.
    for (int32_t tid : {0, 0x1234}) {
        Installed run = install(files, TRANS_COMMIT_PACKAGE, tid);
        EXPECT_EQ(run.result(), CPIOERR_MD5_MISMATCH);
        EXPECT_EQ(run.failed, "/usr/z");
        EXPECT_EQ(names(), (std::vector<std::string>{"/usr", "/usr/old"})) << "tid " << tid;
        EXPECT_EQ(readFile(at("/usr/old")), "old content");
    }
}

TEST_F(InstallTest, PerFileCommitKeepsTheFilesCommittedBeforeAFailure)
{
    put("/usr/b", "old b");
    put("/usr/c", "old c");
    // The failure is in the middle: a was already committed and is not taken back, b keeps its old
    // content, and c is not reached.
    std::vector<File> files = {{"/usr/a", 0100644, "new a"},
                               {"/usr/b", 0100644, "new b", 1500000000, 0, 0, 0, std::string(32, '0')},
                               {"/usr/c", 0100644, "new c"}};
    Installed run = install(files);
    EXPECT_EQ(run.result(), CPIOERR_MD5_MISMATCH);
    EXPECT_EQ(run.failed, "/usr/b");
    EXPECT_EQ(readFile(at("/usr/a")), "new a");
    EXPECT_EQ(readFile(at("/usr/b")), "old b");
    EXPECT_EQ(readFile(at("/usr/c")), "old c");
    EXPECT_EQ(names(), (std::vector<std::string>{"/usr", "/usr/a", "/usr/b", "/usr/c"}));
}

TEST_F(InstallTest, ProgressAddsUpToTheArchiveSize)
{
    std::vector<File> files = {{"/d", 040755}, {"/d/big", 0100644, patternBytes(200000)}, {"/d/small", 0100644, "s"}};
    std::string archive = fsmtest::archiveOf(files);
    for (bool withSize : {true, false}) {
        SCOPED_TRACE(withSize ? "with ARCHIVESIZE" : "without ARCHIVESIZE");
        fs::remove_all(at("/d"));
        // A package without a known archive size is given 0, and every note must then report a
        // total of 0 rather than a guess.
        const uint32_t total = withSize ? static_cast<uint32_t>(archive.size()) : 0;
        Package pkg(files, total);
        Installed run = install(pkg, archive);
        ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
        EXPECT_EQ(run.archiveSize, archive.size());
        // The start note and at least two of progress; the checks below rely on the list not being
        // empty.
        ASSERT_GE(run.notes.size(), 3u);
        EXPECT_EQ(run.notes.front().what, NOTIFY_UNPACK_START);
        EXPECT_EQ(run.notes.front().amount, 0u);
        EXPECT_EQ(run.notes.front().total, total);
        unsigned long last = 0;
        // Begins at 1, as the first note is the start. Amounts may repeat but must not go back.
        for (size_t i = 1; i < run.notes.size(); i++) {
            EXPECT_EQ(run.notes[i].what, NOTIFY_UNPACK_PROGRESS);
            EXPECT_GE(run.notes[i].amount, last);
            EXPECT_EQ(run.notes[i].total, total);
            last = run.notes[i].amount;
        }
        // The last amount covers the trailer too, not just the files' data, so the progress ends
        // at the full size.
        EXPECT_EQ(last, archive.size());
    }
}

TEST_F(InstallTest, ACompressedPayloadIsReadToItsEnd)
{
    std::vector<File> files = {{"/usr/x", 0100644, patternBytes(100000)}};
    std::string archive = fsmtest::archiveOf(files);
    struct Case {
        const char* name;
        std::string bytes;
        // Passed on when the payload is opened; the suffix chooses the decompressor.
        const char* mode;
        int rc;
    } cases[] = {
        {"Gzip", pkgw::gzipBytes(archive), "r.gzdio", 0},
        {"Bzip2", pkgw::bzip2Bytes(archive), "r.bzdio", 0},
        {"GzipWithABadChecksum", pkgw::gzipBytes(archive), "r.gzdio", CPIOERR_READ},
        {"GzipCutAfterTheTrailer", pkgw::gzipBytes(archive + std::string(512, '\0')), "r.gzdio", CPIOERR_READ},
    };
    // The CRC of the gzip member is in the 8 bytes before its end.
    cases[2].bytes[cases[2].bytes.size() - 8] ^= 0x55;
    cases[3].bytes.resize(cases[3].bytes.size() - 200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(at("/usr"));
        Package pkg(files);
        Installed run = fsmtest::install(pkg, root_, outer_.write("payload", c.bytes), 0, 0x1234, c.mode);
        EXPECT_EQ(run.result(), c.rc) << cpioErrorText(run.result());
        // Nothing is said of /usr/x in the failing cases: files are committed one by one, so it
        // may be in place before the damage at the end is read.
        if (c.rc == 0) {
            EXPECT_EQ(readFile(at("/usr/x")), files[0].data);
        }
    }
}

TEST_F(InstallTest, FilesThatNeverCameAreNamed)
{
    // Four files, of which the archive brings the first. A ghost is not expected in an archive and
    // a skipped file was not wanted, so just /usr/lost deserves a message, and even that does not
    // fail the install.
    std::vector<File> files = {{"/usr/came", 0100644, "c"}, {"/usr/ghost", 0100644, "", 0, 0, 0, FILEF_GHOST},
                               {"/usr/lost", 0100644, "l"}, {"/usr/skipped", 0100644, "s"}};
    Package pkg(files);
    pkg.setAction(3, FA_SKIP);
    CaptureFd err(2);
    Installed run = install(pkg, fsmtest::archiveOf({files[0]}));
    std::string logged = err.finish();
    ASSERT_EQ(run.result(), 0);
    EXPECT_NE(logged.find("pkg-1.0-1: /usr/lost is not in the archive"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("/usr/ghost"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("/usr/skipped"), std::string::npos) << logged;
}

TEST_F(InstallTest, ALinkTargetLongerThanAPathFails)
{
    // Linux limits a path to 4096 bytes with its closing zero, so 5000 cannot be a link target. No
    // shortened link may be made instead.
    Installed run = install({{"/l", 0120777, std::string(5000, 't')}});
    EXPECT_EQ(run.result(), CPIOERR_SYMLINK);
    EXPECT_TRUE(names().empty());
}

TEST_F(InstallTest, AnOrdinaryUserInstallsIntoARootItOwns)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    // Search permission for others, so that the child can still reach the root and the archive
    // below this directory after it has given up its rights.
    ASSERT_EQ(chmod(outer_.path().c_str(), 0711), 0);
    ASSERT_EQ(chown(root_.c_str(), 65534, 65534), 0);
    std::vector<File> files = {{"/usr", 040755, "", 1500000000, 0, 0},
                               {"/usr/bin", 040755, "", 1500000000, 0, 0},
                               {"/usr/bin/su", 0104755, "binary", 1500000000, 0, 0},
                               {"/usr/bin/mine", 0104755, "binary", 1500000000, 65534, 65534}};
    std::string archive = outer_.write("archive.cpio", fsmtest::archiveOf(files));
    // The change of user cannot be undone, so it is made in a child; the test process stays root
    // and looks at the result.
    int status = inChild([&] {
        Package pkg(files);
        // The group goes first: once the user id is changed, the process may no longer change its
        // group. The 99 marks a failed preparation, apart from 1 for a failed install.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 99;
        Installed run = fsmtest::install(pkg, root_, archive);
        return run.result() == 0 ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(at("/usr/bin/su")), "binary");
    struct stat st = lstatOf("/usr/bin/su");
    EXPECT_EQ(st.st_uid, 65534u);
    // The header wants su to belong to user 0, which user 65534 cannot grant. With the bit kept,
    // 04755 would run the program as the wrong user, so 0755 is left; /usr/bin/mine asks for 65534
    // itself and keeps 04755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "a set-user-id bit for an owner it could not give is cleared";
    EXPECT_EQ(lstatOf("/usr/bin/mine").st_mode & 07777, 04755u) << "its own stays";
}

TEST_F(InstallTest, AFullDiskKeepsTheOldFile)
{
    put("/usr/x", "old content");
    std::vector<File> files = {{"/usr/x", 0100644, patternBytes(300000)}};
    // Written by the parent, which has no limit; at over 300000 bytes the archive would not fit
    // under the child's.
    std::string archive = outer_.write("archive.cpio", fsmtest::archiveOf(files));
    for (uint32_t flags : {0u, uint32_t{TRANS_COMMIT_PACKAGE}}) {
        int status = inChild([&] {
            // Ignored, so that the write returns an error for the install to handle instead of
            // ending the child.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {100000, 100000};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                return 99;
            Package pkg(files);
            Installed run = fsmtest::install(pkg, root_, archive, flags);
            // Judged inside the child, because the run's result and failed path exist just there;
            // the exit status tells the parent yes or no.
            return run.result() == CPIOERR_WRITE && run.failed == "/usr/x" ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "flags " << flags;
        EXPECT_EQ(readFile(at("/usr/x")), "old content");
        // The 100000 bytes that did fit were under a temporary name, and that must be gone with
        // either kind of commit.
        EXPECT_EQ(names(), (std::vector<std::string>{"/usr", "/usr/x"}));
    }
}

TEST_F(InstallTest, TheRunReleasesItsBuffersWhateverHappened)
{
    // The wrong digest makes the run stop partway, with its buffers, path and open file in use.
    std::vector<File> files = {{"/usr/x", 0100644, "x", 0, 0, 0, 0, std::string(32, '0')}};
    Package pkg(files);
    Installed run = install(pkg, fsmtest::archiveOf(files));
    EXPECT_EQ(run.result(), CPIOERR_MD5_MISMATCH);
    // Read through the package, which outlives the run; each pointer must be null so that nothing
    // is released twice or used again.
    FileStateMachine* fsm = pkg.fi.fsm;
    EXPECT_EQ(fsm->rdbuf, nullptr);
    EXPECT_EQ(fsm->wrbuf, nullptr);
    EXPECT_EQ(fsm->iterator, nullptr);
    EXPECT_EQ(fsm->cfd, nullptr);
    EXPECT_EQ(fsm->linkSets, nullptr);
    EXPECT_EQ(fsm->path, nullptr);
}

// An archive fed through a pipe by a thread: one entry with size bytes of
// zeros (never held in memory), then the rest as given.
class PipedArchive {
public:
    PipedArchive(const pkgw::CpioFile& big, uint64_t size, const std::string& rest)
    {
        // The reader may stop before the end. A write to the closed pipe must then fail with an
        // error, as the signal would kill the whole test program.
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_ = fds[0];
        // Everything is captured by value, since the thread runs on after the constructor's
        // arguments are gone.
        writer_ = std::thread([fd = fds[1], big, size, rest] {
            pkgw::CpioFile head = big;
            head.size = static_cast<int64_t>(size);
            std::string first = pkgw::cpioEntry(head, 500);  // header, name, padding: no data
            // Writes all n bytes, as a pipe may take fewer at a time. False means the reader is
            // gone or the write failed, and the rest is then left out.
            auto put = [fd](const char* p, size_t n) {
                while (n > 0) {
                    ssize_t w = write(fd, p, n);
                    if (w <= 0)
                        return false;
                    p += w;
                    n -= static_cast<size_t>(w);
                }
                return true;
            };
            // One block of 1 MiB is sent again and again; 3 GiB are 3072 rounds of it.
            std::string zeros(1 << 20, '\0');
            bool ok = put(first.data(), first.size());
            for (uint64_t left = size; ok && left > 0;) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
                ok = put(zeros.data(), n);
                left -= n;
            }
            // Data in this format is padded to a multiple of 4: a size of 6 would get 2 zero
            // bytes, a size of 8 none. Without the padding the next header would not be where the
            // reader looks for it.
            std::string tail = std::string((4 - size % 4) % 4, '\0') + rest;
            if (ok)
                put(tail.data(), tail.size());
            // Closing the write end is what lets the reader see the end of the archive.
            close(fd);
        });
    }
    ~PipedArchive()
    {
        // The read end must be closed before the join. A writer waiting on a full pipe then gets
        // an error and ends; the other way round the join could wait for ever.
        close(read_);
        writer_.join();
    }
    // Linux opens the descriptor again under this name, so the install can take the pipe like any
    // file. It holds within this process, not in another one.
    std::string path() const { return "/proc/self/fd/" + std::to_string(read_); }

private:
    int read_ = -1;
    std::thread writer_;
};

TEST_F(InstallTest, PositionsPast2GiBStayAligned)
{
    // 3221225472 does not fit a signed 32-bit number, whose largest value is 2147483647, but does
    // fit the eight hex digits of the size field.
    const uint64_t size = 3ull << 30;  // read past, never written
    std::vector<File> files = {{"/big", 0100644, ""}, {"/after", 0100644, "still aligned"}};
    Package pkg(files);
    // Skipped, so the 3 GiB are read from the pipe without needing the disk space.
    pkg.setAction(0, FA_SKIP);
    PipedArchive archive(fsmtest::entryOf(files[0]), size,
                         pkgw::cpioEntry(fsmtest::entryOf(files[1]), 501) + pkgw::cpioTrailer());
    Installed run = fsmtest::install(pkg, root_, archive.path());
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
    EXPECT_EQ(readFile(at("/after")), "still aligned");
    EXPECT_FALSE(fs::exists(at("/big")));
    // A position that had wrapped at 2 or 4 GiB would be reported smaller than the size.
    EXPECT_GT(run.notes.back().amount, size);
}

TEST_F(InstallTest, AFileAbove2GiBIsCheckedAgainstItsMd5)
{
    // 2147483664, just past the signed 32-bit range. Unlike the test above, the file is not
    // skipped, so its data goes through the install and the digest check.
    const uint64_t size = (2ull << 30) + 16;
    // A digest that cannot match, so the install must fail at the check; a success would mean that
    // a file of this size was let through without one.
    std::vector<File> files = {{"/big", 0100644, "", 0, 0, 0, 0, std::string(32, '0')}};
    Package pkg(files);
    PipedArchive archive(fsmtest::entryOf(files[0]), size, pkgw::cpioTrailer());
    Installed run = fsmtest::install(pkg, root_, archive.path());
    EXPECT_EQ(run.result(), CPIOERR_MD5_MISMATCH);
    EXPECT_TRUE(names().empty()) << "the temporary file is gone";
}

}  // namespace
