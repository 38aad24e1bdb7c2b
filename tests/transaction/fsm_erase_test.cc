// Erasing a package's files through the file state machine under a
// temporary root, and committing a package installed for a later commit:
// what goes and what stays (other packages' files, shared directories,
// backups of config files), links removed as links, what a failure leaves
// and says, and the tree a commit gives against a plain install.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fsmtest.h"
#include "support/capture.h"
#include "voklog.h"

namespace fs = std::filesystem;
using fsmtest::File;
using fsmtest::inChild;
using fsmtest::member;
using fsmtest::Installed;
using fsmtest::namesBelow;
using fsmtest::Package;

namespace {

// Adds install and erase runs to the temporary root. Archives are written to outer_, beside the
// root, so the listings of the root do not hold them.
class EraseTest : public fsmtest::RootTest {
protected:
    // fsmStrictErase and the log are global to the process. They are reset here and not at the end
    // of a test, so that a failed ASSERT in a strict run does not make the next test strict.
    void TearDown() override
    {
        fsmStrictErase = 0;
        logReset();
        RootTest::TearDown();
    }

    Installed install(const std::vector<File>& files, uint32_t flags = 0, int32_t tid = 0x1234)
    {
        Package pkg(files);
        return install(pkg, files, flags, tid);
    }
    // Takes the caller's Package, so the same machine can be used for the commit that follows an
    // install with TRANS_COMMIT_PACKAGE. files must be the list pkg was made from, as the archive
    // is built from it.
    Installed install(Package& pkg, const std::vector<File>& files, uint32_t flags = 0, int32_t tid = 0x1234)
    {
        return fsmtest::install(pkg, root_, outer_.write("archive.cpio", fsmtest::archiveOf(files)), flags, tid);
    }
    // The erase of pkg (a TR_REMOVED package) below the root.
    Installed erase(Package& pkg, uint32_t flags = 0)
    {
        return fsmtest::runGoal(pkg, FSM_GOAL_ERASE, root_, nullptr, flags);
    }
    Installed erase(const std::vector<File>& files, uint32_t flags = 0)
    {
        Package pkg(files, 0, TR_REMOVED);
        pkg.setActions(FA_ERASE);
        return erase(pkg, flags);
    }
};

// Parents stand before what they hold. The erase goes through the list backwards, so a directory's
// turn comes when its files are gone. Index 1, /etc/pkg.conf, is addressed by number in the backup
// test below.
const std::vector<File> kPackage = {
    {"/etc", 040755},
    {"/etc/pkg.conf", 0100644, "setting=1\n"},
    {"/usr", 040755},
    {"/usr/bin", 040755},
    {"/usr/bin/tool", 0100755, "#!/bin/sh\n"},
    {"/usr/bin/tool-link", 0120777, "tool"},
    {"/usr/share", 040755},
    {"/usr/share/pkg", 040755},
    {"/usr/share/pkg/data", 0100644, "data"},
    {"/var", 040755},
    {"/var/fifo", 010644},
};

TEST_F(EraseTest, RemovesThePackageAndLeavesWhatIsNotItsOwn)
{
    ASSERT_EQ(install(kPackage).result(), 0);
    put("/usr/bin/other", "another package's file");
    put("/etc/other.conf", "another package's config");
    outer_.write("root/etc/pkg.conf", "setting=2\n");  // edited since it was installed

    Package pkg(kPackage, 0, TR_REMOVED);
    pkg.setActions(FA_ERASE);
    pkg.setAction(1, FA_BACKUP);
    CaptureFd err(2);
    Installed run = erase(pkg);
    std::string logged = err.finish();
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
    EXPECT_EQ(names(), (std::vector<std::string>{"/etc", "/etc/other.conf", "/etc/pkg.conf.voksave", "/usr",
                                                 "/usr/bin", "/usr/bin/other"}));
    EXPECT_EQ(readFile(at("/etc/pkg.conf.voksave")), "setting=2\n");
    EXPECT_NE(logged.find("/etc/pkg.conf saved as /etc/pkg.conf.voksave"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("failed"), std::string::npos) << "a shared directory is no failure worth a word: " << logged;
}

TEST_F(EraseTest, AnEraseWithPackageCommitRemovesTheFilesToo)
{
    ASSERT_EQ(install(kPackage).result(), 0);
    Installed run = erase(kPackage, TRANS_COMMIT_PACKAGE);
    ASSERT_EQ(run.result(), 0);
    EXPECT_TRUE(names().empty());
}

TEST_F(EraseTest, ABackupThatCannotBeMadeLeavesTheFileWhereItWas)
{
    const std::vector<File> files = {{"/etc", 040755}, {"/etc/pkg.conf", 0100644, "mine"}};
    for (int strict : {0, 1}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        put("/etc/pkg.conf", "mine");
        // A directory that holds something takes no rename.
        put("/etc/pkg.conf.voksave/inside", "x");
        fsmStrictErase = strict;
        Package pkg(files, 0, TR_REMOVED);
        pkg.setActions(FA_ERASE);
        pkg.setAction(1, FA_BACKUP);
        CaptureFd err(2);
        Installed run = erase(pkg);
        std::string logged = err.finish();
        // A strict run ends at the file, before the turn of /etc: that directory is not empty, and
        // its rmdir would otherwise give CPIOERR_RMDIR.
        EXPECT_EQ(run.result(), strict ? CPIOERR_RENAME : 0);
        EXPECT_EQ(run.failed, strict ? "/etc/pkg.conf" : "");
        // A file whose backup fails must not be unlinked instead, or an edited configuration would
        // be lost.
        EXPECT_EQ(readFile(at("/etc/pkg.conf")), "mine");
        EXPECT_NE(logged.find("save of /etc/pkg.conf as /etc/pkg.conf.voksave failed: Is a directory"),
                  std::string::npos)
            << logged;
    }
}

TEST_F(EraseTest, WhatARemovalThatDidNotHappenSays)
{
    // Without strictness a missing file or a directory still in use is worth a debug message only,
    // and FILEF_MISSINGOK silences the missing file; an unexpected failure gives a warning.
    // Strict, the same failures become errors and set rc. The header's mode chooses between unlink
    // and rmdir: /was-a-file is a directory on disk but listed as a file, so unlink is tried and
    // fails with Is a directory.
    struct Case {
        const char* name;
        File file;
        const char* holds;  // a file the path holds, or NULL
        int strict;
        int rc;
        int priority;  // of the message; -1: none
        std::string message;
    } cases[] = {
        {"AMissingFile", {"/gone", 0100644}, nullptr, 0, 0, LOGPRI_DEBUG, "   erase unlink of /gone failed: No such file"},
        {"AMissingFileThatMayBeMissing", {"/gone", 0100644, "", 0, 0, 0, FILEF_MISSINGOK}, nullptr, 0, 0, -1, ""},
        {"ADirectoryStillInUse", {"/shared", 040755}, "/shared/other", 0, 0,
         LOGPRI_DEBUG, "   erase rmdir of /shared failed: Directory not empty"},
        {"ADirectoryWhereAFileWas", {"/was-a-file", 0100644},
         "/was-a-file/other", 0, 0, LOGPRI_WARNING,
         "   erase unlink of /was-a-file failed: Is a directory"},
        {"StrictAMissingFile", {"/gone", 0100644}, nullptr, 1, CPIOERR_UNLINK, LOGPRI_ERR,
         "   erase unlink of /gone failed: No such file"},
        {"StrictADirectoryStillInUse", {"/shared", 040755}, "/shared/other", 1,
         CPIOERR_RMDIR, LOGPRI_ERR, "   erase rmdir of /shared failed: Directory not empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directory(root_);
        if (c.holds)
            put(c.holds, "o");
        const std::vector<std::string> before = names();
        fsmStrictErase = c.strict;
        // Records add up over the cases, so they are cleared for the count below to be this
        // case's. The mask 0xff then lets debug messages through, which two cases look for.
        logFreeRecords();
        logSetMask(0xff);
        CaptureFd err(2);
        Installed run = erase({c.file});
        std::string logged = err.finish();
        logSetMask(0x3f);
        EXPECT_EQ(run.result(), c.rc) << cpioErrorText(run.result());
        EXPECT_EQ(run.failed, c.rc ? c.file.path : "");
        EXPECT_EQ(names(), before);
        if (c.priority < 0) {
            EXPECT_EQ(logged.find("failed"), std::string::npos) << logged;
            continue;
        }
        EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
        // Debug messages are not kept; the others are, with their number.
        if (c.priority == LOGPRI_DEBUG) {
            EXPECT_EQ(logRecordCount(), 0);
        } else {
            ASSERT_EQ(logRecordCount(), 1);
            // The code packs the priority in its low three bits and the message number in bits 16
            // to 23: 17, or 0x11, for a failed rmdir and 16, or 0x10, for a failed unlink, again
            // by the mode in the header.
            EXPECT_EQ(logLastCode() & 7, c.priority);
            EXPECT_EQ((logLastCode() >> 16) & 0xff, S_ISDIR(c.file.mode) ? 17 : 16);
        }
    }
}

TEST_F(EraseTest, LinksAreRemovedAsLinksAndNeverFollowed)
{
    fs::create_directories(at("/usr/lib/real"));
    put("/usr/lib/real/libx.so", "library");
    put("/usr/target", "the link's target");
    fs::create_directory_symlink("usr/lib", at("/lib"));
    fs::create_symlink("/usr/target", at("/usr/abs-link"));
    // An absolute target outside the root. Followed literally, /out/x would be looked for in the
    // sentinel directory; taken inside the root the link leads nowhere, so there is no /out/x to
    // remove.
    fs::create_symlink(sentinel_, at("/out"));
    // /lib was a directory of the package; another one made it a link.
    std::vector<File> files = {{"/lib", 040755}, {"/usr/abs-link", 0120777, "/usr/target"},
                               {"/out/x", 0100644, "x"}, {"/out", 040755}};
    CaptureFd err(2);
    Installed run = erase(files);
    err.finish();
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    // The header calls /lib a directory, so rmdir is tried, and rmdir refuses a link. Without
    // strictness that is no error of the run. read_symlink throws if the link is gone, which fails
    // the test too.
    EXPECT_EQ(fs::read_symlink(at("/lib")), "usr/lib");
    EXPECT_EQ(readFile(at("/usr/lib/real/libx.so")), "library");
    EXPECT_FALSE(fs::is_symlink(at("/usr/abs-link")));
    EXPECT_EQ(readFile(at("/usr/target")), "the link's target");
    // The link's target is read inside the root, where there is nothing.
    EXPECT_TRUE(fs::is_symlink(at("/out")));
}

TEST_F(EraseTest, PathsThatHeadersMustNotHoldAreRefusedForEveryGoal)
{
    put("/usr/keep", "kept");
    // The good file comes first, so a build that checked paths one at a time would have archived
    // it before it met the bad one. The empty archive below shows that the check comes before the
    // first entry.
    const std::vector<File> files = {{"/usr/keep", 0100644, "kept"}, {"/usr/../../sentinel/x", 0100644}};
    for (int goal : {FSM_GOAL_ERASE, FSM_GOAL_COMMIT, FSM_GOAL_BUILD}) {
        SCOPED_TRACE(fsmStageName(goal));
        Package pkg(files, 0, goal == FSM_GOAL_COMMIT ? TR_ADDED : TR_REMOVED);
        if (goal == FSM_GOAL_ERASE)
            pkg.setActions(FA_ERASE);
        std::string archive = outer_.file("built.cpio");
        FD_t fd = goal == FSM_GOAL_BUILD ? Fopen(archive.c_str(), "w.ufdio") : nullptr;
        Installed run = fsmtest::runGoal(pkg, goal, root_, fd, 0, 0x1234);
        if (fd) {
            EXPECT_EQ(Fclose(fd), 0);
            EXPECT_EQ(readFile(archive), "") << "nothing was archived";
        }
        EXPECT_EQ(run.result(), CPIOERR_BAD_HEADER);
        // The directory part is reported, with its closing slash and without the x, as it is the
        // part that holds the .. components.
        EXPECT_EQ(run.failed, "/usr/../../sentinel/");
        EXPECT_EQ(readFile(at("/usr/keep")), "kept");
    }
}

TEST_F(EraseTest, AnOrdinaryUserIsToldWhatItCouldNotRemove)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    // Last first: /rw goes, /ro/f cannot, and what is below /hidden cannot
    // even be looked at.
    const std::vector<File> files = {{"/hidden", 040644}, {"/hidden/h", 0100644, "h"}, {"/ro", 040555},
                                     {"/ro/f", 0100644, "f"}, {"/rw", 040755}, {"/rw/g", 0100644, "g"}};
    for (int strict : {0, 1}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        fs::remove_all(root_);
        fs::create_directory(root_);
        ASSERT_EQ(install(files).result(), 0);
        // The directory above the root must let the other user pass; 0711 allows that without
        // letting it list or write there.
        ASSERT_EQ(chmod(outer_.path().c_str(), 0711), 0);
        // The tree has to belong to the user who erases it, or /rw could not be emptied either and
        // the refusals would say nothing about the modes.
        ASSERT_EQ(system(("chown -R 65534:65534 " + shellQuote(root_)).c_str()), 0);
        // The log is made here and given away, since the child may not create files in outer_ once
        // it has changed its user.
        std::string log = outer_.write("log", "");
        ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
        int status = inChild([&] {
            // The group goes first: after setuid the process no longer has the right to change it.
            // This runs in a child because the step cannot be undone.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 99;
            fsmStrictErase = strict;
            FILE* out = fopen(log.c_str(), "w");
            if (out == nullptr || dup2(fileno(out), 2) < 0)
                return 98;
            Installed run = erase(files);
            // The child shares no memory with the test, so the result goes through the log as
            // well. With failed empty the line ends in a space before the newline, which the check
            // below counts on.
            fprintf(stderr, "result %d failed %s\n", run.result(), run.failed.c_str());
            return 0;
        });
        ASSERT_EQ(status, 0);
        std::string logged = readFile(log);
        EXPECT_NE(logged.find("   erase unlink of /ro/f failed: Permission denied"), std::string::npos) << logged;
        if (strict) {
            EXPECT_NE(logged.find("result " + std::to_string(CPIOERR_UNLINK) + " failed /ro/f"), std::string::npos)
                << logged;
            // The erase stops at the file it could not remove.
            EXPECT_EQ(logged.find("/hidden"), std::string::npos) << logged;
            EXPECT_EQ(names(), (std::vector<std::string>{"/hidden", "/hidden/h", "/ro", "/ro/f"}));
        } else {
            // It goes on after a file it could not even look at.
            EXPECT_NE(logged.find("result 0 failed \n"), std::string::npos) << logged;
            EXPECT_NE(logged.find("   erase unlink of /hidden/h failed: Permission denied"), std::string::npos)
                << logged;
            EXPECT_EQ(names(), (std::vector<std::string>{"/hidden", "/hidden/h", "/ro", "/ro/f"}));
        }
        EXPECT_EQ(readFile(at("/ro/f")), "f");
    }
}

// The erase against rm and rmdir of the package's files, last first, on a
// copy of the same tree.
TEST_F(EraseTest, LeavesTheTreeThatRmAndRmdirLeave)
{
    for (const char* p : {"find", "cp", "rm", "rmdir", "diff"})
        if (!haveProgram(p))
            GTEST_SKIP() << p << " is not installed";
    std::string src = outer_.file("src");
    std::string q = shellQuote(src);
    RunResult made = runCommand(
        "mkdir -p " + q + "/usr/bin " + q + "/usr/lib/real " + q + "/usr/share/doc " + q + "/etc/pkg " + q +
        "/var/lib/pkg " + q + "/opt/empty && cd " + q +
        " && printf 'x\\n' > usr/bin/x && printf 'one\\n' > usr/bin/one && ln usr/bin/one usr/bin/two"
        " && ln usr/bin/one usr/share/three && ln -s x usr/bin/rel && ln -s /etc/pkg/conf usr/bin/abs"
        " && ln -s ../nowhere usr/bin/dangling && printf 'c\\n' > etc/pkg/conf && mkfifo var/lib/pkg/fifo"
        " && printf 'l\\n' > usr/lib/real/libz.so && ln -s usr/lib lib"
        " && printf 'foreign\\n' > usr/bin/foreign && printf 'foreign\\n' > usr/share/doc/README"
        " && mkdir etc/pkg/was-a-file && printf 'f\\n' > etc/pkg/was-a-file/inside 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<File> files;
    // Turns the scan of the tree into the list of a package that disagrees with the disk: four
    // files belong to others, /lib is a directory in the header and a link on disk, and
    // /etc/pkg/was-a-file is a file in the header and a directory on disk.
    for (File f : fsmtest::filesOfTree(src)) {
        if (f.path == "/usr/bin/foreign" || f.path == "/usr/share/doc/README" || f.path == "/usr/lib/real/libz.so" ||
            f.path == "/etc/pkg/was-a-file/inside")
            continue;
        if (f.path == "/lib")
            f.mode = 040755;  // a directory of the package, a link on disk now
        if (f.path == "/etc/pkg/was-a-file")
            f.mode = 0100644;
        files.push_back(f);
    }
    files.push_back({"/usr/bin/missing", 0100644});
    // Comparing plain strings puts each directory before what lies below it, /etc before /etc/pkg,
    // so going backwards empties a directory before its rmdir.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

    std::string peer = outer_.file("peer");
    // cp -a keeps modes, times and links, so both copies start alike. root_ must go first: cp into
    // a directory that exists would make root_/src.
    ASSERT_EQ(runCommand("cp -a " + q + " " + shellQuote(peer) + " && rm -rf " + shellQuote(root_) + " && cp -a " + q +
                         " " + shellQuote(root_))
                  .status,
              0);
    std::string script = "cd " + shellQuote(peer);
    // The mode in the header picks the command, as it does in the machine. The dot joined to the
    // quoted path makes it relative to peer, so /etc/pkg becomes ./etc/pkg. The commands are
    // parted by ; and not &&, as several of them must fail: rmdir of a shared directory or of the
    // link /lib, rm of was-a-file.
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        script += (S_ISDIR(it->mode) ? " ; rmdir ." : " ; rm -f .") + shellQuote(it->path);
    runCommand("{ " + script + " ; } 2>/dev/null");

    CaptureFd err(2);
    Installed run = erase(files);
    err.finish();
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    EXPECT_EQ(fsmtest::diffTrees(peer, root_), "");
    EXPECT_EQ(fsmtest::describeTree(root_), fsmtest::describeTree(peer));
    EXPECT_EQ(names(), namesBelow(peer));
}

// --- committing ------------------------------------------------------

class CommitTest : public EraseTest {
protected:
    static void writeAt(const std::string& path, const std::string& bytes)
    {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fwrite(bytes.data(), 1, bytes.size(), f);
        ASSERT_EQ(fclose(f), 0);
    }
    // A package of every kind of file, with config-file actions, a skipped
    // file, a ghost and a hard-link set, and the old files it meets.
    std::vector<File> files() const
    {
        // The order counts: setActions addresses entries 1, 2 and 8 by index. /opt/l has no entry
        // of its own though two files lie in it. The times lie in the past, so one that was not
        // set shows.
        return {
            {"/etc", 040755, "", 1400000000},
            {"/etc/backup.conf", 0100640, "new backup\n", 1400000001},
            {"/etc/altname.conf", 0100644, "new altname\n", 1400000002},
            {"/etc/ghost.log", 0100644, "", 1400000003, 0, 0, FILEF_GHOST},
            {"/opt", 040711, "", 1400000004},
            {"/opt/app", 040500, "", 1400000005},
            {"/opt/app/run", 0104755, "#!/bin/sh\n", 1400000006},
            {"/opt/app/run-link", 0120777, "run", 1400000007},
            {"/opt/app/skipped", 0100644, "skip me", 1400000008},
            {"/opt/fifo", 010600, "", 1400000009},
            {"/opt/l/a", 0100644, "linked\n", 1500000000},
            {"/opt/l/b", 0100644, "linked\n", 1500000000},
            {"/usr/replaced", 0100644, "replacement", 1400000010},
        };
    }
    // The link set is laid out as a writer leaves it: the first member without data, the last with
    // it, both with a link count of 2. The ghost gets no entry; the skipped file has one, which
    // the install must read past.
    std::string archive() const
    {
        std::vector<pkgw::CpioFile> entries;
        for (const File& f : files()) {
            if (f.flags & FILEF_GHOST)
                continue;
            if (f.path == "/opt/l/a")
                entries.push_back(member("./opt/l/a", "", 2));
            else if (f.path == "/opt/l/b")
                entries.push_back(member("./opt/l/b", "linked\n", 2));
            else
                entries.push_back(fsmtest::entryOf(f));
        }
        return pkgw::cpioNewc(entries);
    }
    void setActions(Package& pkg) const
    {
        pkg.setAction(1, FA_BACKUP);
        pkg.setAction(2, FA_ALTNAME);
        pkg.setAction(8, FA_SKIP);
    }
    // These give the actions something to meet: without an old backup.conf and altname.conf there
    // would be nothing to save or to avoid. /usr/replaced has no action of its own and is simply
    // replaced.
    void oldFiles(const std::string& root) const
    {
        fs::create_directories(root + "/etc");
        fs::create_directories(root + "/usr");
        writeAt(root + "/etc/backup.conf", "old backup\n");
        writeAt(root + "/etc/altname.conf", "old altname\n");
        writeAt(root + "/usr/replaced", "old\n");
    }
    Installed installInto(const std::string& root, uint32_t flags, int32_t tid, Package& pkg)
    {
        setActions(pkg);
        return fsmtest::install(pkg, root, outer_.write("archive.cpio", archive()), flags, tid);
    }
};

// Mode and time of every entry of the package, as stat gives them.
std::string attributesOf(const std::string& root, const std::vector<File>& files)
{
    std::string out;
    for (const File& f : files) {
        struct stat st {};
        // lstat, so that a link is compared and not its target. A missing file adds a line instead
        // of being left out, so one that is missing in a single tree shows.
        if (lstat((root + f.path).c_str(), &st) != 0) {
            out += f.path + " missing\n";
            continue;
        }
        out += f.path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + " " +
               std::to_string(st.st_nlink) + "\n";
    }
    return out;
}

TEST_F(CommitTest, ACommitAfterAnInstallForItGivesThePlainInstallsTree)
{
    for (int32_t tid : {0, 0x1234}) {
        SCOPED_TRACE(tid);
        const std::string plain = outer_.file("plain" + std::to_string(tid));
        const std::string later = outer_.file("later" + std::to_string(tid));
        oldFiles(plain);
        oldFiles(later);
        Package once(files());
        Installed run = installInto(plain, 0, tid, once);
        ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;

        Package twice(files());
        // With the flag the first run leaves the new files waiting beside the old ones: the checks
        // below still find the old contents, and no /opt/app/run.
        run = installInto(later, TRANS_COMMIT_PACKAGE, tid, twice);
        ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
        EXPECT_EQ(readFile(later + "/etc/backup.conf"), "old backup\n");
        EXPECT_EQ(readFile(later + "/usr/replaced"), "old\n");
        EXPECT_FALSE(fs::exists(later + "/opt/app/run"));

        CaptureFd err(2);
        run = fsmtest::runGoal(twice, FSM_GOAL_COMMIT, later, nullptr, TRANS_COMMIT_PACKAGE, tid);
        std::string logged = err.finish();
        ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
        EXPECT_EQ(namesBelow(later), namesBelow(plain));
        EXPECT_EQ(fsmtest::diffTrees(plain, later), "");
        // Times of directories and links are left out here, as a directory the package does not
        // list, like /usr, gets the time of whichever run changed it. attributesOf covers the
        // times of those it lists.
        EXPECT_EQ(fsmtest::describeTree(later, false), fsmtest::describeTree(plain, false));
        EXPECT_EQ(attributesOf(later, files()), attributesOf(plain, files()));
        // FA_BACKUP on an install moves the old file to .vokorig, where an erase uses .voksave.
        // FA_ALTNAME leaves the old file in place and puts the new one beside it as .voknew.
        EXPECT_EQ(readFile(later + "/etc/backup.conf.vokorig"), "old backup\n");
        EXPECT_EQ(readFile(later + "/etc/altname.conf.voknew"), "new altname\n");
        EXPECT_NE(logged.find("/etc/backup.conf saved as /etc/backup.conf.vokorig"), std::string::npos) << logged;
        EXPECT_NE(logged.find("/etc/altname.conf created as /etc/altname.conf.voknew"), std::string::npos) << logged;
    }
}

TEST_F(CommitTest, AnotherMachineCommitsByTheTransactionId)
{
    const std::string plain = outer_.file("plain");
    oldFiles(plain);
    oldFiles(root_);
    Package once(files());
    ASSERT_EQ(installInto(plain, 0, 0x4321, once).result(), 0);
    Package installing(files());
    ASSERT_EQ(installInto(root_, TRANS_COMMIT_PACKAGE, 0x4321, installing).result(), 0);
    Package committing(files());
    // committing has seen no install, so the actions have to be set again. It shares with
    // installing the file list, the actions and transaction id 0x4321, and from these it must find
    // the files waiting to be committed.
    setActions(committing);
    CaptureFd err(2);
    Installed run = fsmtest::runGoal(committing, FSM_GOAL_COMMIT, root_, nullptr, TRANS_COMMIT_PACKAGE, 0x4321);
    err.finish();
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
    EXPECT_EQ(names(), namesBelow(plain));
    EXPECT_EQ(attributesOf(root_, files()), attributesOf(plain, files()));
}

TEST_F(CommitTest, AFailedCommitKeepsWhatItCommittedAndNothingUnfinished)
{
    const std::vector<File> three = {{"/a/1", 0100644, "1"}, {"/a/2", 0100644, "2"}, {"/a/3", 0100644, "3"}};
    Package pkg(three);
    ASSERT_EQ(install(pkg, three, TRANS_COMMIT_PACKAGE).result(), 0);
    // What takes no rename: a directory that holds something.
    put("/a/2/inside", "in");
    // The commit goes in header order: 1 is in place when 2 fails, and stays there. What was
    // waiting for 2 and 3 is removed, so no temporary name shows up in the listing.
    Installed run = fsmtest::runGoal(pkg, FSM_GOAL_COMMIT, root_, nullptr, TRANS_COMMIT_PACKAGE);
    EXPECT_EQ(run.result(), CPIOERR_RENAME);
    EXPECT_EQ(run.failed, "/a/2");
    EXPECT_EQ(names(), (std::vector<std::string>{"/a", "/a/1", "/a/2", "/a/2/inside"}));
    EXPECT_EQ(readFile(at("/a/1")), "1");
}

TEST_F(CommitTest, ADirectoryEntryWhereALinkToADirectoryStands)
{
    // The header wants mode 0700 for /lib, while the directory behind the link has 0755; a chmod
    // through the link would show as 0700 at the end.
    const std::vector<File> files = {{"/lib", 040700, "", 1300000000}, {"/lib/x", 0100644, "x"}};
    for (uint32_t flags : {0u, uint32_t{TRANS_COMMIT_PACKAGE}}) {
        SCOPED_TRACE(flags);
        fs::remove_all(root_);
        fs::create_directories(at("/usr/lib"));
        ASSERT_EQ(chmod(at("/usr/lib").c_str(), 0755), 0);
        fs::create_directory_symlink("usr/lib", at("/lib"));
        Package pkg(files);
        Installed run = install(pkg, files, flags);
        ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
        if (flags) {
            run = fsmtest::runGoal(pkg, FSM_GOAL_COMMIT, root_, nullptr, flags);
            ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
        }
        // The link serves as the directory: it is kept, and x is written through it to /usr/lib/x.
        EXPECT_EQ(fs::read_symlink(at("/lib")), "usr/lib");
        EXPECT_EQ(readFile(at("/usr/lib/x")), "x");
        struct stat st {};
        ASSERT_EQ(stat(at("/usr/lib").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "the directory behind the link keeps its own mode";
    }
}

}  // namespace
