// The file state machine's frame: stage and action names, the walk over a
// package's files and the lookup of archive names, the run's temporary
// suffix, the dispatcher's kept result, path and attribute mapping, the
// system-call and stream stages, and the directories made at CREATE.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fsm_internal.h"
#include "fsmtest.h"
#include "rootdir.h"
#include "support/capture.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace fs = std::filesystem;
using fsmtest::File;
using fsmtest::Installed;
using fsmtest::Package;

namespace {

TEST(FsmNames, StagesAndActions)
{
    // Names are compared letter for letter, and their case varies: "Unlink" but "rmdir", "INSTALL"
    // but "install" nowhere. The last two rows are numbers without a stage and must give the
    // placeholder.
    struct Case {
        int stage;
        const char* name;
    } stages[] = {
        {FSM_UNKNOWN, "unknown"}, {FSM_INIT, "init"},       {FSM_PROCESS, "process"},  {FSM_UNDO, "undo"},
        {FSM_FINI, "fini"},       {FSM_GOAL_INSTALL, "INSTALL"}, {FSM_GOAL_COMMIT, "COMMIT"}, {FSM_CREATE, "create"},
        {FSM_MKDIRS, "mkdirs"},   {FSM_NOTIFY, "notify"},   {FSM_UNLINK, "Unlink"},    {FSM_RMDIR, "rmdir"},
        {FSM_LSTAT, "Lstat"},     {FSM_ARCHIVE_READ, "Fread"}, {FSM_WRITE_OPEN, "Fopen"}, {FSM_WRITE_CLOSE, "Fclose"},
        {FSM_HREAD, "hread"},     {0x5010, "???"},          {-1, "???"},
    };
    for (const Case& c : stages)
        EXPECT_STREQ(fsmStageName(c.stage), c.name) << std::hex << c.stage;
    EXPECT_STREQ(fsmActionName(FA_ALTNAME), "altname");
    EXPECT_STREQ(fsmActionName(FA_SKIPMULTILIB), "skipmultilib");
    EXPECT_STREQ(fsmActionName(12), "???");
    EXPECT_STREQ(fsmActionName(-1), "???");
    // Runs over the whole range of actions, so an action added before FA_SKIPMULTILIB must either
    // not count as skipping or be listed here.
    for (int a = FA_UNKNOWN; a <= FA_SKIPMULTILIB; a++)
        EXPECT_EQ(fsmSkipping(a), a == FA_SKIP || a == FA_SKIPNSTATE || a == FA_SKIPNETSHARED || a == FA_SKIPMULTILIB)
            << a;
}

// One leading dot and the slashes after it are ignored, so ".//usr" equals "usr". In "../usr" a
// second dot follows the first, so the name stays different and cannot pass for a file in the
// root. The sign of the result orders names as strcmp does.
TEST(FsmWalk, ArchiveNamesCompareWithoutTheirLeadingDotAndSlash)
{
    EXPECT_EQ(archiveNameCmp("./usr/bin/x", "/usr/bin/x"), 0);
    EXPECT_EQ(archiveNameCmp("usr/bin/x", "/usr/bin/x"), 0);
    EXPECT_EQ(archiveNameCmp(".//usr", "usr"), 0);
    EXPECT_NE(archiveNameCmp("../usr", "usr"), 0);
    EXPECT_LT(archiveNameCmp("./a", "/b"), 0);
}

TEST(FsmWalk, FindsEveryFileOfAHeaderInAnyOrder)
{
    // Deliberately unsorted: the index returned must be the file's place in the header, so
    // "/a/first" is 1 although it sorts before "/z/last".
    std::vector<File> files = {{"/z/last"}, {"/a/first"}, {"/m/middle"}, {"/a/second"}};
    Package pkg(files);
    FileMapIterator* iter = fileIterNew(nullptr, &pkg.fi);
    EXPECT_EQ(iter->duplicate, -1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(fileIterFind(iter, ("." + files[i].path).c_str()), i) << files[i].path;
    EXPECT_EQ(fileIterFind(iter, "./a/third"), -1);
    // An empty or null name is simply not found, the same -1 as an unknown one.
    EXPECT_EQ(fileIterFind(iter, ""), -1);
    EXPECT_EQ(fileIterFind(iter, nullptr), -1);
    // The walk goes on after the file found.
    EXPECT_EQ(fileIterFind(iter, "/m/middle"), 2);
    // The lookup moved the walk to index 2, so the next step gives 3, and the one after that finds
    // the end of the four files.
    EXPECT_EQ(fileIterNext(iter), 3);
    EXPECT_EQ(fileIterNext(iter), -1);
    fileIterFree(iter);
}

// With the type TR_REMOVED three files come as 2, 1, 0 and then -1. In a header that lists a
// directory before its contents, this order reaches the contents first.
TEST(FsmWalk, ErasureWalksBackwards)
{
    Package pkg({{"/a"}, {"/b"}, {"/c"}});
    pkg.fi.type = TR_REMOVED;
    FileMapIterator* iter = fileIterNew(nullptr, &pkg.fi);
    EXPECT_EQ(fileIterNext(iter), 2);
    EXPECT_EQ(fileIterNext(iter), 1);
    EXPECT_EQ(fileIterNext(iter), 0);
    EXPECT_EQ(fileIterNext(iter), -1);
    fileIterFree(iter);
    // FA_COPYOUT on the whole package outweighs the removal type: the walk starts at 0 again.
    pkg.fi.action = FA_COPYOUT;
    iter = fileIterNew(nullptr, &pkg.fi);
    EXPECT_EQ(fileIterNext(iter), 0);
    fileIterFree(iter);
    pkg.fi.type = TR_ADDED;
}

TEST(FsmWalk, ThereIsNothingToFindWithoutPaths)
{
    Package pkg({{"/a"}});
    // The array is kept aside and put back afterwards, so that pkg ends with the paths it was
    // built with.
    const char** paths = pkg.fi.paths;
    pkg.fi.paths = nullptr;
    FileMapIterator* iter = fileIterNew(nullptr, &pkg.fi);
    EXPECT_EQ(fileIterFind(iter, "/a"), -1);
    fileIterFree(iter);
    pkg.fi.paths = paths;
    EXPECT_EQ(fileIterFind(nullptr, "/a"), -1);
}

class FsmRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = dir_.file("root");
        fs::create_directory(root_);
    }
    Installed install(Package& pkg, const std::string& archive, uint32_t flags = 0, int32_t tid = 0x1234)
    {
        return fsmtest::install(pkg, root_, dir_.write("archive", archive), flags, tid);
    }
    TempDir dir_;
    std::string root_;
};

// TRANS_COMMIT_PACKAGE leaves the file under its temporary name, which makes the suffix visible on
// disk. A tid of 0x1234 is written as eight hex digits, ";00001234"; a tid of 0 makes the run draw
// a suffix of the same shape.
TEST_F(FsmRun, TheTemporarySuffixIsTheTidOrDrawnForTheRun)
{
    std::vector<File> files = {{"/x", 0100644, "x"}};
    std::string archive = fsmtest::archiveOf(files);
    Package pkg(files);
    install(pkg, archive, TRANS_COMMIT_PACKAGE, 0x1234);
    EXPECT_STREQ(pkg.fi.fsm->tempSuffixBuffer, ";00001234");
    EXPECT_TRUE(fs::exists(root_ + "/x;00001234"));
    std::vector<std::string> drawn;
    for (int i = 0; i < 2; i++) {
        Package p(files);
        install(p, archive, TRANS_COMMIT_PACKAGE, 0);
        drawn.push_back(p.fi.fsm->tempSuffixBuffer);
        EXPECT_TRUE(std::regex_match(drawn.back(), std::regex(";[0-9a-f]{8}"))) << drawn.back();
        EXPECT_TRUE(fs::exists(root_ + "/x" + drawn.back()));
    }
    // Both packages went into the same root with tid 0, so a suffix fixed for all runs would show
    // up here.
    EXPECT_NE(drawn[0], drawn[1]);
}

TEST_F(FsmRun, AFailedRunKeepsItsErrorForFinish)
{
    std::vector<File> files = {{"/x", 0100644, "x"}};
    // Two ways to fail: a name the header does not list, and contents "y" where the header
    // describes "x".
    for (const std::string& archive :
         {pkgw::cpioNewc({{"./elsewhere", "e"}}), fsmtest::archiveOf({{"/x", 0100644, "y"}})}) {
        Package pkg(files);
        Installed run = install(pkg, archive);
        EXPECT_NE(run.rc, 0);
        EXPECT_EQ(run.finish, run.rc) << "finish never reports a failed run as done";
    }
}

// A machine between the stages of a run: buffers, a root, a file list.
class FsmStages : public FsmRun {
protected:
    // Sets up by hand what the stages under test rely on, so that each can be run alone. fsm_
    // points into pkg_ and is not owned here. The short suffix ";t" keeps expected paths readable,
    // as in "/etc/conf;t".
    void SetUp() override
    {
        FsmRun::SetUp();
        fsm_ = pkg_.fi.fsm;
        fsm_->iterator = fileIterNew(set_.ts, &pkg_.fi);
        fsm_->root = new RootDir;
        ASSERT_EQ(fsm_->root->open(root_.c_str()), 0);
        fsm_->rdbuf = fsm_->rdbufAlloc = static_cast<char*>(malloc(65536));
        fsm_->wrbuf = fsm_->wrbufAlloc = static_cast<char*>(malloc(65536));
        fsm_->rdbufSize = fsm_->wrbufSize = 65536;
        fsm_->goal = FSM_GOAL_INSTALL;
        fsm_->tempSuffix = ";t";
    }
    // Runs before the members are destroyed. Clearing cfd keeps the closed stream from being
    // reached through pkg_ afterwards.
    void TearDown() override
    {
        if (fsm_->cfd)
            Fclose(fsm_->cfd);
        fsm_->cfd = nullptr;
    }
    // path is a heap string of the machine, so the old one is freed and the new one must come from
    // malloc as well.
    void setPath(const std::string& p)
    {
        free(fsm_->path);
        fsm_->path = strdup(p.c_str());
    }

    // Declared before pkg_ and so destroyed after it: the machine in pkg_ holds an iterator made
    // from set_.ts.
    fsmtest::Set set_{"/unused", 0, 1};
    // The tests address these files by index: 0 is the regular file /etc/conf, 1 the directory
    // /usr/lib/d.
    Package pkg_{{{"/etc/conf", 0100640, "c"}, {"/usr/lib/d", 040700}, {"/usr/lib/d/f", 0100644, "f"}}};
    FileStateMachine* fsm_ = nullptr;
};

TEST_F(FsmStages, StagesWithNothingToDoGiveTheKeptResult)
{
    // A value no idle stage would produce by itself, so getting it back shows that the kept result
    // was passed on. With rc at 0 the same call gives 0.
    fsm_->rc = CPIOERR_READ;
    // The int{} wrappers give the braced list one element type, which the range-for needs to
    // deduce it.
    for (int stage : {int{FSM_UNKNOWN}, int{FSM_PRE}, int{FSM_POST}, int{FSM_GOAL_UNDO}, int{FSM_CHROOT}, 0x5010})
        EXPECT_EQ(fsmRunStage(fsm_, stage), CPIOERR_READ) << std::hex << stage;
    fsm_->rc = 0;
    EXPECT_EQ(fsmRunStage(fsm_, FSM_UNKNOWN), 0);
}

TEST_F(FsmStages, TheFsPathAddsSubdirAndSuffixOnlyToNonDirectories)
{
    fsm_->dirName = "/usr/";
    fsm_->baseName = "x";
    struct stat file {}, dir {};
    file.st_mode = S_IFREG;
    dir.st_mode = S_IFDIR;
    // fsmFsPath returns a malloc'd string owned by the caller; the lambda copies and frees it.
    auto path = [&](const struct stat* st, const char* subdir, const char* suffix) {
        char* p = fsmFsPath(fsm_, st, subdir, suffix);
        std::string s = p;
        free(p);
        return s;
    };
    EXPECT_EQ(path(&file, "sub/", ";1"), "/usr/sub/x;1");
    EXPECT_EQ(path(&dir, "sub/", ";1"), "/usr/x");
    // Without a stat the path is built as for a directory: neither subdir nor suffix is added.
    EXPECT_EQ(path(nullptr, "sub/", ";1"), "/usr/x");
    EXPECT_EQ(fsmFsPath(nullptr, &file, nullptr, nullptr), nullptr);
}

TEST_F(FsmStages, MappingChoosesSuffixesByActionAndType)
{
    // A null suffix means that none is chosen. FA_BACKUP depends on the type, ".vokorig" when
    // adding and ".voksave" when removing, and a ghost file gets no suffix under either action
    // tried.
    struct Case {
        int type;
        int action;
        uint32_t flags;
        const char* oldSuffix;
        const char* newSuffix;
    } cases[] = {
        {TR_ADDED, FA_CREATE, 0, nullptr, nullptr},      {TR_ADDED, FA_BACKUP, 0, ".vokorig", nullptr},
        {TR_REMOVED, FA_BACKUP, 0, ".voksave", nullptr}, {TR_ADDED, FA_SAVE, 0, ".voksave", nullptr},
        {TR_ADDED, FA_ALTNAME, 0, nullptr, ".voknew"},   {TR_ADDED, FA_BACKUP, FILEF_GHOST, nullptr, nullptr},
        {TR_ADDED, FA_ALTNAME, FILEF_GHOST, nullptr, nullptr},
    };
    // Stands in for the header's flags, one entry per file of pkg_. The saved pointer goes back at
    // the end, before this array leaves scope.
    uint32_t flags[3] = {};
    const uint32_t* saved = pkg_.fi.fileFlags;
    pkg_.fi.fileFlags = flags;
    for (const Case& c : cases) {
        pkg_.fi.type = c.type;
        pkg_.fi.actions[0] = c.action;
        flags[0] = c.flags;
        fsm_->fileIndex = 0;
        fsm_->st.st_mode = S_IFREG | 0644;
        ASSERT_EQ(fsmRunStage(fsm_, FSM_MAP), 0);
        EXPECT_STREQ(fsm_->oldSuffix, c.oldSuffix) << fsmActionName(c.action);
        EXPECT_STREQ(fsm_->newSuffix, c.newSuffix) << fsmActionName(c.action);
        EXPECT_STREQ(fsm_->path, "/etc/conf;t") << "the temporary name comes first";
    }
    pkg_.fi.type = TR_ADDED;
    pkg_.fi.fileFlags = saved;
}

TEST_F(FsmStages, AnActionOfTheOtherTypeEndsTheProgram)
{
    // FA_ERASE belongs to a removal while pkg_ is being added, so mapping stops on its assertion.
    // EXPECT_DEATH runs the stage in a child process and matches the message on its standard
    // error, so this process goes on.
    pkg_.fi.actions[0] = FA_ERASE;
    fsm_->fileIndex = 0;
    EXPECT_DEATH(fsmRunStage(fsm_, FSM_MAP), "fi->type == TR_REMOVED");
}

TEST_F(FsmStages, AttributesComeFromTheHeader)
{
    fsm_->fileIndex = 0;
    // Each flag lets one attribute be taken from the header. The type is not among them, so
    // S_IFREG | 0777 with a header mode of 0640 becomes S_IFREG | 0640.
    fsm_->mappingFlags = FI_MAP_MODE | FI_MAP_UID | FI_MAP_GID;
    fsm_->st.st_mode = S_IFREG | 0777;
    pkg_.fi.fileUids[0] = 11;
    pkg_.fi.fileGids[0] = 12;
    ASSERT_EQ(fsmMapAttributes(fsm_), 0);
    EXPECT_EQ(fsm_->st.st_mode, S_IFREG | 0640u) << "the archive's type, the header's permissions";
    EXPECT_EQ(fsm_->st.st_uid, 11u);
    EXPECT_EQ(fsm_->st.st_gid, 12u);
    EXPECT_EQ(std::string(fsm_->md5Hex), fsmtest::md5Hex("c"));
    // With this flag no digest is handed on, and md5Hex must be reset to null rather than keep the
    // value of the call before.
    set_.ts->flags = FSM_TRANS_NO_MD5;
    ASSERT_EQ(fsmMapAttributes(fsm_), 0);
    EXPECT_EQ(fsm_->md5Hex, nullptr);
    set_.ts->flags = 0;

    // Without per-file modes the package's defaults serve.
    const uint16_t* modes = pkg_.fi.fileModes;
    // A null mode array selects the defaults, 0755 for a directory and 0644 for a regular file;
    // the type still comes from st.
    pkg_.fi.fileModes = nullptr;
    fsm_->st.st_mode = S_IFDIR | 0777;
    ASSERT_EQ(fsmMapAttributes(fsm_), 0);
    EXPECT_EQ(fsm_->st.st_mode, S_IFDIR | 0755u);
    fsm_->st.st_mode = S_IFREG;
    ASSERT_EQ(fsmMapAttributes(fsm_), 0);
    EXPECT_EQ(fsm_->st.st_mode, S_IFREG | 0644u);
    pkg_.fi.fileModes = modes;

    // With 0x100 the type, special device and time are the header's too.
    fsm_->mappingFlags = FI_MAP_TYPE;
    // Index 1 is a directory in the header, so the regular type set on the next line has to be
    // overruled.
    fsm_->fileIndex = 1;
    fsm_->st.st_mode = S_IFREG;
    ASSERT_EQ(fsmMapAttributes(fsm_), 0);
    EXPECT_TRUE(S_ISDIR(fsm_->st.st_mode));
    EXPECT_EQ(fsm_->st.st_mtime, 1500000000);
}

TEST_F(FsmStages, SystemCallsWorkInsideTheRoot)
{
    // Paths start with a slash but are resolved beneath root_, as the checks through root_ show.
    setPath("/l");
    fsm_->srcPath = strdup("target text");
    ASSERT_EQ(fsmRunStage(fsm_, FSM_SYMLINK), 0) << "the link's target is the entry's data";
    EXPECT_EQ(fs::read_symlink(root_ + "/l"), "target text");
    ASSERT_EQ(fsmRunStage(fsm_, FSM_READLINK), 0);
    EXPECT_STREQ(fsm_->rdbuf, "target text");
    // The length of "target text" without its terminator, though the buffer is terminated too, as
    // the string comparison above needs.
    EXPECT_EQ(fsm_->rdnb, 11u);
    free(fsm_->srcPath);
    fsm_->srcPath = strdup("/l");
    setPath("/l2");
    // For this stage srcPath is an existing name, not link text. The new name must be a link to
    // the symbolic link itself; following it would fail, as its target does not exist.
    ASSERT_EQ(fsmRunStage(fsm_, FSM_LINK), 0);
    EXPECT_TRUE(fs::is_symlink(root_ + "/l2"));
    setPath("/fifo");
    fsm_->st.st_mode = S_IFIFO | 0600;
    ASSERT_EQ(fsmRunStage(fsm_, FSM_MKFIFO), 0);
    EXPECT_TRUE(fs::is_fifo(root_ + "/fifo"));
    setPath("/missing");
    // Cleared first, so that the ENOENT seen below can only come from this stage.
    errno = 0;
    EXPECT_EQ(fsmRunStage(fsm_, FSM_LSTAT), CPIOERR_LSTAT);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fsmRunStage(fsm_, FSM_UNLINK), CPIOERR_UNLINK);
    // With the root closed the stage reports CPIOERR_OPEN and EBADF instead of CPIOERR_LSTAT, so a
    // lost root can be told from a missing file.
    fsm_->root->close();
    errno = 0;
    EXPECT_EQ(fsmRunStage(fsm_, FSM_LSTAT), CPIOERR_OPEN);
    EXPECT_EQ(errno, EBADF);
}

// The entry claims 5000 bytes and the stream holds 1000. The stage fails, yet archivePos must
// stand at 1000, where the stream really is.
TEST_F(FsmStages, AShortArchiveReadStillCountsTheBytesRead)
{
    fsm_->cfd = Fopen(dir_.write("short", std::string(1000, 'x')).c_str(), "r.ufdio");
    fsm_->cfd->archivePos = 0;
    fsm_->st.st_size = 5000;
    EXPECT_EQ(fsmRunStage(fsm_, FSM_EAT), CPIOERR_READ);
    EXPECT_EQ(fsm_->cfd->archivePos, 1000);
}

// No test step opens cfd here. wrreq is the count asked of the read and rdnb the count offered to
// the write, and each stage reports its own error.
TEST_F(FsmStages, ArchiveStagesWithoutAnArchiveFail)
{
    fsm_->wrreq = 10;
    EXPECT_EQ(fsmRunStage(fsm_, FSM_ARCHIVE_READ), CPIOERR_READ);
    fsm_->rdnb = 10;
    EXPECT_EQ(fsmRunStage(fsm_, FSM_ARCHIVE_WRITE), CPIOERR_WRITE);
}

TEST_F(FsmRun, DirectoriesAreMadeOnlyWhereMissing)
{
    // Leaves /usr/share/doc as the one directory missing, so dirsMade must hold it and not its
    // parents.
    fs::create_directories(root_ + "/usr/share");
    Package pkg({{"/usr/share/doc/f", 0100644, "f"}, {"/g", 0100644, "g"}});
    fsmtest::Set set(root_, 0, 1);
    FileStateMachine* fsm = pkg.fi.fsm;
    fsm->iterator = fileIterNew(set.ts, &pkg.fi);
    fsm->goal = FSM_GOAL_INSTALL;
    fsm->root = new RootDir;
    ASSERT_EQ(fsm->root->open(root_.c_str()), 0);
    ASSERT_EQ(fsmRunStage(fsm, FSM_MKDIRS), 0);
    EXPECT_EQ(fsm->dirsMade, (std::vector<std::string>{"/usr/share/doc"}));
    EXPECT_TRUE(fs::is_directory(root_ + "/usr/share/doc"));
    EXPECT_EQ((fs::status(root_ + "/usr/share/doc").permissions() & fs::perms::all), fs::perms(0755));
    // "/" (the directory of /g) is never made; the prefixes found count.
    EXPECT_EQ(fsm->dirVerified, (std::vector<int>{10, 1}));
    // Freed by hand because set is declared after pkg and so destroyed before it, while the
    // iterator was made from set.ts.
    fsm->iterator = fileIterFree(fsm->iterator);
}

TEST_F(FsmRun, DirectoriesOnlyImpliedByPathsAreListedForDebugging)
{
    // Opens every level in the low eight bits so that debugging lines are written. The old mask is
    // restored before the first assertion, as a failing one would return and leave it changed for
    // later tests.
    int mask = logSetMask(0xff);
    CaptureFd err(2);
    // /opt has an entry of its own, while /srv is known only from the path of /srv/b, so only
    // /srv/ belongs in the listing.
    std::vector<File> files = {{"/opt", 040755}, {"/opt/a", 0100644, "a"}, {"/srv/b", 0100644, "b"}};
    Package pkg(files);
    Installed run = install(pkg, fsmtest::archiveOf(files));
    std::string logged = err.finish();
    logSetMask(mask);
    ASSERT_EQ(run.result(), 0);
    size_t heading = logged.find("========= Directories not explictly included in package:");
    ASSERT_NE(heading, std::string::npos) << logged;
    // Cuts out the text from the heading to the closing rule. The search starts 10 characters in,
    // past the heading's nine signs and space.
    std::string listing = logged.substr(heading, logged.find("=========\n", heading + 10) - heading);
    EXPECT_NE(listing.find("/srv/"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("/opt/"), std::string::npos) << listing;
    // Looked for in the whole log, since the creation message is separate from the listing.
    EXPECT_NE(logged.find("/srv directory created with perms 0755."), std::string::npos) << logged;
}

}  // namespace
