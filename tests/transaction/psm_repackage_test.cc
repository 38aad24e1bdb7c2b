// Repackaging an installed package into a package file: the four section
// tools split it, its signature holds for the file written, GNU cpio and
// bsdcpio list and extract its payload to the installed tree, hard links
// and symbolic links included; a file of that name, a header without image,
// a configuration without directory and a disk that fills up leave no
// package file behind.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgset.h"
#include "fsmtest.h"
#include "lead.h"
#include "package.h"
#include "psm.h"
#include "psm_internal.h"
#include "psmtest.h"
#include "signature.h"
#include "vokmacro.h"
#include "voktag.h"

namespace fs = std::filesystem;
using fsmtest::File;

namespace {

// Repackages installed packages and checks the resulting file by reading it back, splitting it,
// unpacking it and installing it again. RepackageTest builds a tree and a header by hand and calls
// the stage functions one after another, so that a failure can be pinned to a stage. RepackageGoal
// installs a package into a database and runs the whole goal through psmRunStage. Both write to a
// directory named by the macro _repackage_dir, which has to be defined before a run. The
// transaction number kTid is expected back as VOKTAG_REMOVETID in the header written.
constexpr int32_t kTid = 0x4321;

// The tree of the package: a directory, files big and small, a symbolic
// link and two names of one file.
std::vector<File> treeFiles()
{
    // The order matters to SetUp: /usr/share/pkg/a has to exist before b can be linked to it. The
    // modes carry the file type bits, by which SetUp chooses how to create each entry.
    return {
        {"/etc/pkg", 040755},
        {"/etc/pkg/pkg.conf", 0100640, "setting = 1\n"},
        {"/usr/bin/tool", 0100755, patternBytes(200000, 3)},
        {"/usr/bin/tool-link", 0120777, "tool"},
        {"/usr/share/pkg/a", 0100644, "one inode, two names\n"},
        {"/usr/share/pkg/b", 0100644, "one inode, two names\n"},
    };
}

// The value -1 means that the stage was not run, because a later stage runs only after the earlier
// one returned 0. A refusal in INIT, for example, leaves init 2, pre -1 and process -1.
struct Stages {
    int init = -1, pre = -1, process = -1;
    std::string log;
};

class RepackageTest : public fsmtest::RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        // Macros and log settings outlive a single test, so they are cleared first; the callback
        // and the directory are set only afterwards.
        macroResetState();
        logReset();
        logSetCallback(dbsupport::keepRecords);
        out_ = outer_.file("repackage");
        fs::create_directory(out_);
        dbsupport::define("_repackage_dir", out_);
        files_ = treeFiles();
        for (const File& f : files_) {
            const std::string path = at(f.path);
            if (S_ISDIR(f.mode)) {
                fs::create_directories(path);
            } else if (S_ISLNK(f.mode)) {
                fs::create_symlink(f.data, path);
            } else if (f.path == "/usr/share/pkg/b") {
                // A real link and not a second file with equal contents, so that both names share
                // one inode and the payload has a hard link to carry.
                fs::create_hard_link(at("/usr/share/pkg/a"), path);
            } else {
                put(f.path, f.data);
            }
            // The mode is set explicitly because the umask may have cut bits at creation. Links
            // are skipped since chmod follows them: the 0777 of tool-link would otherwise replace
            // the 0755 of tool.
            if (!S_ISLNK(f.mode))
                chmod(path.c_str(), f.mode & 07777);
        }
    }
    void TearDown() override
    {
        logReset();
        macroResetState();
        RootTest::TearDown();
    }

    // The installed header: the package's header with an immutable region
    // (or the region tag given, 0 for none), as the database keeps it.
    Header* installedHeader(int32_t regionTag = VOKTAG_HEADERIMMUTABLE) const
    {
        Header* h = fsmtest::makeHeader(files_);
        const char* arch = "noarch";
        // The default file name ends in the architecture. Without this entry the name would have
        // "(none)" in that place, as it does in the RepackageGoal tests.
        hdrAddEntry(h, VOKTAG_ARCH, VOK_STRING_TYPE, arch, 1);
        if (regionTag != 0)
            h = hdrReload(h, regionTag);
        // Entries the install added after the region was made.
        const int32_t now = 1600000000;
        // Being outside the region, this entry tells the tests which header was written: it must
        // be missing from the package file, which takes only what the region holds.
        hdrAddEntry(h, VOKTAG_INSTALLTIME, VOK_INT32_TYPE, &now, 1);
        return h;
    }

    // INIT, PRE and PROCESS of a repackaging of h as the state machine runs
    // them after the installed header was loaded, then FINI.
    Stages repackage(Header* h)
    {
        // Takes over the caller's reference to h. The package gets one of its own through hdrLink,
        // and the original goes to fi.h, to be released at the end of the run.
        fsmtest::Package pkg(hdrLink(h), files_, TR_REMOVED);
        pkg.fi.h = h;
        pkg.fi.record = 7;
        fsmtest::Set set(root_, 0, kTid);
        PackageStateMachine psm{};
        psm.ts = set.ts;
        psm.fi = &pkg.fi;
        psm.goal = PSM_GOAL_REPACKAGE;
        Stages s;
        s.init = psmRepackageInit(&psm);
        if (s.init == 0)
            s.pre = psmRepackagePre(&psm);
        // This also covers a failed INIT, because pre is then still -1.
        if (s.pre == 0)
            s.process = psmRepackageProcess(&psm);
        // The code of the first stage that failed becomes the result, which FINI needs to see.
        // With init 0 and pre 2 it is 2; with both 0 it is whatever PROCESS returned.
        psm.result = s.init != 0 ? s.init : s.pre != 0 ? s.pre : s.process;
        // FINI runs after failures too, so that a file begun by an earlier stage does not stay
        // behind.
        psmRunStage(&psm, PSM_FINI);
        // FINI releases the loaded header; without a state machine that
        // does, the test does.
        if (pkg.fi.h) {
            hdrFree(pkg.fi.h);
            pkg.fi.h = nullptr;
        }
        // Read only after FINI, so that its messages are included.
        s.log = dbsupport::logged();
        return s;
    }

    // Names are relative to the output directory and start with a slash; an empty list means that
    // no file was left.
    std::vector<std::string> written() const { return fsmtest::namesBelow(out_); }

    std::string out_;
    std::vector<File> files_;
};

// The sections of a package file as the readers find them.
struct Sections {
    // Starts as a failure, so a readSections that gives up early cannot look like a good read.
    ReadResult rc = READ_FAILED;
    Lead lead{};
    // Both headers belong to this struct and are freed by its destructor. It must not be copied,
    // or two destructors would free the same headers.
    Header* sig = nullptr;
    Header* h = nullptr;
    std::string signedPart;  // main header and payload
    std::string payload;
    ~Sections()
    {
        vokFreeSignature(sig);
        hdrFree(h);
    }
};

// Results go through a pointer because the ASSERT macros need a function returning void. A failed
// assertion here ends only this function; the caller goes on and has to check rc or sig itself.
void readSections(const std::string& file, Sections* s)
{
    FD_t fd = Fopen(file.c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    s->rc = readPackageSections(fd, &s->lead, &s->sig, &s->h);
    // The reader stops right after the main header, so the position of the descriptor is the start
    // of the payload.
    const off_t payloadStart = lseek(Fileno(fd), 0, SEEK_CUR);
    Fclose(fd);
    const std::string bytes = readFile(file);
    // The signed part follows the padded signature section.
    const uint32_t sigSize = s->sig ? hdrSizeOnDisk(s->sig, HDR_MAGIC_YES) : 0;
    const size_t start = LEAD_SIZE + sigSize + pkgw::signaturePad(sigSize);
    // substr throws if the start lies beyond the end, so the start is limited to the file's size
    // and a short file gives an empty string. The same holds for the payload: a failed lseek gives
    // -1, which becomes the largest size_t and is cut back to the end.
    s->signedPart = bytes.substr(std::min(start, bytes.size()));
    s->payload = bytes.substr(std::min(static_cast<size_t>(payloadStart), bytes.size()));
}

// Returns -1 if the entry is missing, has another type or is empty, so that a comparison with kTid
// fails in each of these cases.
int32_t intEntry(Header* h, int32_t tag)
{
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(h, tag, &type, &data, &count) || type != VOK_INT32_TYPE || count < 1)
        return -1;
    return *static_cast<const int32_t*>(data);
}

TEST_F(RepackageTest, WritesAPackageThatPassesItsOwnChecks)
{
    Stages s = repackage(installedHeader());
    ASSERT_EQ(s.init, 0) << s.log;
    ASSERT_EQ(s.pre, 0) << s.log;
    ASSERT_EQ(s.process, 0) << s.log;
    const std::string file = out_ + "/pkg-1.0-1.noarch.vok";
    ASSERT_EQ(written(), std::vector<std::string>{"/pkg-1.0-1.noarch.vok"}) << "the default name format";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    Sections sec;
    readSections(file, &sec);
    // The size entry was compared with the file by the reader.
    ASSERT_EQ(sec.rc, READ_OK);
    ASSERT_NE(sec.sig, nullptr) << "the signature did not agree with the file";
    EXPECT_EQ(sec.lead.major, 3);
    EXPECT_EQ(sec.lead.type, LEAD_TYPE_BINARY);
    EXPECT_EQ(sec.lead.signatureType, LEAD_SIGTYPE_HEADER);
    EXPECT_STREQ(sec.lead.name, "pkg-1.0-1");
    EXPECT_EQ(intEntry(sec.h, VOKTAG_REMOVETID), kTid);
    EXPECT_FALSE(hdrHasEntry(sec.h, VOKTAG_INSTALLTIME)) << "the header is the package's, as it came";

    // The signature verifier accepts size and digest over the signed part.
    const std::string signedFile = outer_.write("signed", sec.signedPart);
    // Both entries cover main header and payload together, without lead and signature, which is
    // why that part was written to a file of its own.
    for (int32_t tag : {VOKSIGTAG_SIZE, VOKSIGTAG_MD5}) {
        int32_t type = 0, count = 0;
        const void* data = nullptr;
        ASSERT_TRUE(hdrGetEntry(sec.sig, tag, &type, &data, &count)) << tag;
        char result[SIGNATURE_RESULT_SIZE] = {};
        EXPECT_EQ(vokVerifySignature(signedFile.c_str(), tag, data, count, result), SIGCHECK_OK) << result;
        hdrFreeData(data, type);
    }

    // GNU cpio and bsdcpio list the payload; cpio extracts the tree.
    const std::string payload = outer_.write("payload.gz", sec.payload);
    const std::string expected =
        "./etc/pkg\n./etc/pkg/pkg.conf\n./usr/bin/tool\n./usr/bin/tool-link\n./usr/share/pkg/a\n./usr/share/pkg/b\n";
    RunResult listed = runCommand("gzip -dc " + shellQuote(payload) + " | cpio -it --quiet | sort");
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, expected);
    // This check runs only where bsdcpio is installed. It gets the compressed payload as it is and
    // recognises the compression itself, unlike cpio, which needs gzip in front.
    if (haveProgram("bsdcpio")) {
        RunResult bsd = runCommand("bsdcpio -it < " + shellQuote(payload) + " 2>/dev/null | sort");
        EXPECT_EQ(bsd.status, 0);
        EXPECT_EQ(bsd.out, expected);
    }
    const std::string peer = outer_.file("peer");
    fs::create_directory(peer);
    // The names in the archive start with "./", so they land below the current directory. The
    // option -d is needed because parents such as /usr/bin are not archive members, and -m keeps
    // the modification times.
    RunResult extracted = runCommand("cd " + shellQuote(peer) + " && gzip -dc " + shellQuote(payload) +
                                     " | cpio -idm --quiet 2>&1");
    ASSERT_EQ(extracted.status, 0) << extracted.out;
    EXPECT_EQ(fsmtest::diffTrees(root_, peer), "");
    EXPECT_EQ(fsmtest::describeTree(root_, false), fsmtest::describeTree(peer, false));
}

// The outputs, joined in file order, must equal the file byte for byte. Each byte, the padding
// after the signature included, therefore has to come from exactly one tool.
TEST_F(RepackageTest, SectionToolsSplitIt)
{
    ASSERT_EQ(repackage(installedHeader()).process, 0);
    const std::string file = out_ + "/pkg-1.0-1.noarch.vok";
    const std::string bytes = readFile(file);
    std::string joined;
    for (const char* tool : {VOKLEAD_BIN, VOKSIGNATURE_BIN, VOKHEADER_BIN, VOKARCHIVE_BIN}) {
        // Messages on standard error are dropped, and only the section's own bytes are collected.
        RunResult r = runCommand(std::string(tool) + " " + shellQuote(file) + " 2>/dev/null");
        EXPECT_EQ(r.status, 0) << tool;
        joined += r.out;
    }
    EXPECT_EQ(joined, bytes) << "the four sections do not give the file again";
    RunResult listed = runCommand(std::string(VOKARCHIVE_BIN) + " " + shellQuote(file) + " | gzip -dc | cpio -it --quiet");
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("./usr/bin/tool\n"), std::string::npos) << listed.out;
}

TEST_F(RepackageTest, LongNameFillsTheLeadField)
{
    Header* h = fsmtest::makeHeader(files_);
    const std::string name(70, 'n');
    // The name is changed before the reload, so that the long one lies inside the region and
    // reaches the package file.
    hdrModifyEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, name.c_str(), 1);
    h = hdrReload(h, VOKTAG_HEADERIMMUTABLE);
    // A fixed file name keeps the 70 characters out of the path and confines the test to the lead.
    dbsupport::define("_repackage_name_fmt", "long.vok");
    ASSERT_EQ(repackage(h).process, 0);
    const std::string bytes = readFile(out_ + "/long.vok");
    // The name field (bytes 10 to 75) holds the first 66 characters, no zero.
    EXPECT_EQ(bytes.substr(10, 66), std::string(66, 'n'));
    EXPECT_EQ(bytes.substr(76, 2).find('n'), std::string::npos) << "the name ran into the next field";
}

// Here the region carries the older tag VOKTAG_HEADERIMAGE. The result must be the same as with an
// immutable region: the package's entries and the transaction number are there, the install time
// is not.
TEST_F(RepackageTest, HeaderImageEntriesAreCopied)
{
    Stages s = repackage(installedHeader(VOKTAG_HEADERIMAGE));
    ASSERT_EQ(s.process, 0) << s.log;
    Sections sec;
    readSections(out_ + "/pkg-1.0-1.noarch.vok", &sec);
    ASSERT_EQ(sec.rc, READ_OK);
    ASSERT_NE(sec.sig, nullptr);
    EXPECT_EQ(intEntry(sec.h, VOKTAG_REMOVETID), kTid);
    EXPECT_TRUE(hdrHasEntry(sec.h, VOKTAG_BASENAMES));
    EXPECT_FALSE(hdrHasEntry(sec.h, VOKTAG_INSTALLTIME));
}

TEST_F(RepackageTest, NameFormatComesFromTheMacro)
{
    // Macro expansion turns each doubled percent sign into one, which leaves
    // %{NAME}_%{VERSION}.repackaged to be filled from the header: pkg_1.0.repackaged.
    dbsupport::define("_repackage_name_fmt", "%%{NAME}_%%{VERSION}.repackaged");
    ASSERT_EQ(repackage(installedHeader()).process, 0);
    EXPECT_EQ(written(), std::vector<std::string>{"/pkg_1.0.repackaged"});
}

TEST_F(RepackageTest, RootPrefixesTheDirectory)
{
    // The directory below the root has to exist already; a missing one is refused, as the
    // missing_directory case shows.
    fs::create_directories(at("/var/spool/repackage"));
    dbsupport::define("_repackage_root", root_);
    dbsupport::define("_repackage_dir", "/var/spool/repackage");
    ASSERT_EQ(repackage(installedHeader()).process, 0);
    EXPECT_TRUE(fs::exists(at("/var/spool/repackage/pkg-1.0-1.noarch.vok")));
}

TEST_F(RepackageTest, ExistingFileOfThatNameIsKept)
{
    const std::string file = out_ + "/pkg-1.0-1.noarch.vok";
    // This is the very path the run will choose, since out_ is the directory "repackage" below
    // outer_.
    outer_.write("repackage/pkg-1.0-1.noarch.vok", "repackaged before");
    Stages s = repackage(installedHeader());
    EXPECT_EQ(s.init, 2);
    // INIT fails because the name is taken, and the cleanup in FINI must not remove a file that
    // this run did not create.
    EXPECT_EQ(readFile(file), "repackaged before");
    EXPECT_NE(s.log.find("cannot create " + file + ": File exists\n"), std::string::npos) << s.log;
    EXPECT_EQ(s.log.find("Wrote:"), std::string::npos) << s.log;

    // Nor is a link of that name followed.
    fs::remove(file);
    fs::create_symlink(sentinel_ + "/x", file);
    EXPECT_EQ(repackage(installedHeader()).init, 2);
    EXPECT_TRUE(fs::is_symlink(file));
}

// One way to make a repackaging fail. The setup runs after the default macros are defined, so it
// can override or delete them; init and pre are the expected return codes, with -1 for a stage not
// reached, and message is a part of the log.
struct Refused {
    const char* name;
    std::function<void()> setup;
    int32_t regionTag;
    int init, pre;
    const char* message;
};

TEST_F(RepackageTest, RefusalsLeaveNoFile)
{
    // Only the header without image gets past INIT, which has already created the output file by
    // then, so that case also shows the file being removed after a failure in PRE. A name format
    // with "../" is refused because "../pkg" would land beside the directory and not in it.
    const std::vector<Refused> cases = {
        {"no_header_image", [] {}, 0, 0, 2, "cannot repackage pkg-1.0-1: its installed header has no header image\n"},
        {"no_directory", [] { macroDelete(nullptr, "_repackage_dir"); }, VOKTAG_HEADERIMMUTABLE, 2, -1,
         "cannot repackage pkg-1.0-1: %_repackage_dir has no value\n"},
        {"empty_directory", [] { dbsupport::define("_repackage_dir", ""); }, VOKTAG_HEADERIMMUTABLE, 2, -1,
         "cannot repackage pkg-1.0-1: %_repackage_dir has no value\n"},
        {"name_climbing_out", [] { dbsupport::define("_repackage_name_fmt", "../%%{NAME}"); },
         VOKTAG_HEADERIMMUTABLE, 2, -1, "\"../pkg\" is not a file name below the repackage directory\n"},
        {"bad_name_format", [] { dbsupport::define("_repackage_name_fmt", "%%{NAME"); }, VOKTAG_HEADERIMMUTABLE, 2,
         -1, "cannot repackage pkg-1.0-1: %_repackage_name_fmt: "},
        {"missing_directory", [this] { dbsupport::define("_repackage_dir", out_ + "/none"); },
         VOKTAG_HEADERIMMUTABLE, 2, -1, "/none/pkg-1.0-1.noarch.vok: No such file or directory\n"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        logReset();
        logSetCallback(dbsupport::keepRecords);
        // Each case changes macros, so they are reset every time and the directory is defined
        // anew; otherwise the deleted _repackage_dir of one case would make the next ones fail for
        // the wrong reason.
        macroResetState();
        dbsupport::define("_repackage_dir", out_);
        c.setup();
        Stages s = repackage(installedHeader(c.regionTag));
        EXPECT_EQ(s.init, c.init);
        EXPECT_EQ(s.pre, c.pre);
        EXPECT_NE(s.log.find(c.message), std::string::npos) << s.log;
        EXPECT_EQ(s.log.find("Wrote:"), std::string::npos) << s.log;
        EXPECT_EQ(written(), std::vector<std::string>{});
        // The eleven names are the six entries of treeFiles and the parents /etc, /usr, /usr/bin,
        // /usr/share and /usr/share/pkg.
        EXPECT_EQ(names().size(), 11u) << "the tree is left as it was";
    }
}

TEST_F(RepackageTest, FileMissingOnDiskIsNamed)
{
    fs::remove(at("/etc/pkg/pkg.conf"));
    Stages s = repackage(installedHeader());
    // A file that is gone from the disk is no failure: it is logged, and the archive carries the
    // other five entries.
    ASSERT_EQ(s.process, 0) << s.log;
    EXPECT_NE(s.log.find("/etc/pkg/pkg.conf: not found, left out of the archive\n"), std::string::npos) << s.log;
    Sections sec;
    readSections(out_ + "/pkg-1.0-1.noarch.vok", &sec);
    ASSERT_NE(sec.sig, nullptr);
    const std::string payload = outer_.write("payload.gz", sec.payload);
    RunResult listed = runCommand("gzip -dc " + shellQuote(payload) + " | cpio -it --quiet | sort");
    EXPECT_EQ(listed.out, "./etc/pkg\n./usr/bin/tool\n./usr/bin/tool-link\n./usr/share/pkg/a\n./usr/share/pkg/b\n");
}

TEST_F(RepackageTest, FullDiskLeavesNoPartialFile)
{
    Header* h = installedHeader();
    // Runs in a child because the lowered limit and the ignored signal would otherwise stay in
    // force for the tests that follow. The return values 10, 11 and 12 tell which check failed.
    const int status = fsmtest::inChild([&] {
        // By default SIGXFSZ kills the process at the limit. Ignored, it lets the write fail with
        // EFBIG, an error that the code under test can handle.
        signal(SIGXFSZ, SIG_IGN);
        // Room for lead, signature and header, not for the payload.
        struct rlimit limit {16384, 16384};
        setrlimit(RLIMIT_FSIZE, &limit);
        Stages s = repackage(h);
        if (s.pre != 0)
            return 10;
        if (s.process == 0)
            return 11;
        return s.log.find("Wrote:") == std::string::npos ? 0 : 12;
    });
    // The run in the child released only the child's copy of the header; this process still owns
    // its own.
    hdrFree(h);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(written(), std::vector<std::string>{});
}

// Makes every later fsync(2) of this process fail with EIO, as a disk that
// cannot keep what was written would.
bool failFsync()
{
    // The filter loads the number of the system call. If it is fsync, the jump skips nothing and
    // the next statement returns EIO; otherwise it skips one statement and the call is allowed.
    // Other ways of syncing, such as fdatasync, are not affected.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // An unprivileged process may install a filter only after giving up new privileges, hence the
    // order. A filter cannot be taken off again, so this must be called in a child process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

size_t openDescriptors()
{
    // The iterator's own descriptor on /proc/self/fd is counted too, but equally in each call, so
    // two counts can be compared.
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(RepackageTest, FailedSyncLeavesNoFileAndNoDescriptor)
{
    Header* h = installedHeader();
    const int status = fsmtest::inChild([&] {
        if (!failFsync())
            return 10;
        // Counted after the filter is in place and before the run, so that a difference can come
        // only from the repackaging.
        const size_t before = openDescriptors();
        Stages s = repackage(h);
        if (s.process == 0)
            return 11;
        if (s.log.find("Wrote:") != std::string::npos)
            return 12;
        return openDescriptors() == before ? 0 : 13;
    });
    // Freed before the skip below, which returns from the test.
    hdrFree(h);
    if (status == 10)
        GTEST_SKIP() << "system calls cannot be filtered here";
    EXPECT_EQ(status, 0) << "11: success, 12: reported as written, 13: a descriptor left open";
    EXPECT_EQ(written(), std::vector<std::string>{});
}

// The package state machine's own repackaging of installed packages.
class RepackageGoal : public psmtest::PsmTest {
protected:
    void SetUp() override
    {
        PsmTest::SetUp();
        out_ = outer_.file("repackage");
        fs::create_directory(out_);
        dbsupport::define("_repackage_dir", out_);
    }
    // Describes the installed record as a removal would, then runs the goal on it. The Outcome
    // holds the return code and one text made of standard output, standard error and the log, so a
    // test can look for a message without knowing where it went.
    psmtest::Outcome repackage(uint32_t instance, uint32_t flags = 0)
    {
        psmtest::Outcome run;
        logFreeRecords();
        FileInfo fi{};
        fi.type = TR_REMOVED;
        Header* h = recordOf(instance);
        EXPECT_NE(h, nullptr);
        fiLoad(h, &fi);
        hdrFree(h);
        // Ties the file information to the database record that is to be repackaged.
        fi.record = instance;
        TransactionSet* ts = voktransNew(db_, root_.c_str());
        ts->flags = flags;
        ts->tid = kTid;
        PackageStateMachine psm{};
        psm.ts = ts;
        psm.fi = &fi;
        // "Wrote:" is information, which goes to standard output.
        CaptureFd printed(2), informed(1);
        run.rc = psmRunStage(&psm, PSM_GOAL_REPACKAGE);
        run.log = informed.finish() + printed.finish() + log();
        fiFree(&fi);
        voktransFree(ts);
        return run;
    }
    // The package's files below the root, as a tree of their own.
    std::string snapshot(const std::string& name)
    {
        // A copy is needed because the tests erase and reinstall the package in the root. The
        // option -a keeps modes, times and links, so that the copies can be compared as trees.
        const std::string copy = outer_.file(name);
        fs::create_directory(copy);
        for (const char* top : {"/etc", "/usr"}) {
            RunResult r = runCommand("cp -a " + shellQuote(at(top)) + " " + shellQuote(copy) + " 2>&1");
            EXPECT_EQ(r.status, 0) << r.out;
        }
        return copy;
    }
    // The installed record's immutable region: the package's header as its
    // package file carried it.
    std::string immutableOf(uint32_t instance) const
    {
        // Gives an empty string if the record or its region cannot be found; the caller has to
        // check for that, since two empty strings would compare equal.
        MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, &instance, sizeof instance);
        Header* h = mi ? vokdbIteratorNext(mi) : nullptr;
        int32_t type = 0, count = 0;
        const void* data = nullptr;
        std::string bytes;
        if (h && hdrGetEntry(h, VOKTAG_HEADERIMMUTABLE, &type, &data, &count)) {
            // The region is loaded as a copy, so the entry's data can be freed at once.
            Header* region = hdrCopyLoad(data);
            hdrFreeData(data, type);
            void* blob = hdrUnload(region);
            // The unloaded bytes come without the magic, so the size has to be asked for without
            // it as well.
            bytes.assign(static_cast<const char*>(blob), hdrSizeOnDisk(region, HDR_MAGIC_NO));
            free(blob);
            hdrFree(region);
        }
        // The header h is the iterator's and is not freed here, so the iterator has to live until
        // the region has been read.
        vokdbIteratorFree(mi);
        return bytes;
    }

    std::string out_;
};

psmtest::Spec treeSpec()
{
    psmtest::Spec s;
    s.files = {
        {"/etc/pkg", 040755},
        {"/etc/pkg/pkg.conf", 0100640, "setting = 1\n"},
        {"/usr/bin/tool", 0100755, patternBytes(100000, 5)},
        {"/usr/bin/tool-link", 0120777, "tool"},
        {"/usr/share/doc/pkg/README", 0100644, "read me\n"},
    };
    return s;
}

TEST_F(RepackageGoal, InstallRepackageEraseInstallGivesTreeAndRecordBack)
{
    ASSERT_EQ(install(treeSpec()).rc, 0) << log();
    const uint32_t first = instanceOf("pkg");
    // Taken before the erase, which removes the record, and compared byte for byte with the region
    // of the reinstalled package.
    const std::string before = immutableOf(first);
    ASSERT_FALSE(before.empty());
    const std::string installedTree = snapshot("installed");

    psmtest::Outcome wrote = repackage(first);
    ASSERT_EQ(wrote.rc, 0) << wrote.log;
    // The package has no architecture entry, so the default name format prints "(none)" in its
    // place.
    const std::string file = out_ + "/pkg-1.0-1.(none).vok";
    EXPECT_NE(wrote.log.find("Wrote: " + file + "\n"), std::string::npos) << wrote.log;
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"}) << "a repackaging erases nothing";
    EXPECT_EQ(fsmtest::diffTrees(installedTree, snapshot("after-repackage")), "");

    // The erase makes sure that tree and record found afterwards can come only from the repackaged
    // file.
    ASSERT_EQ(erase(first).rc, 0) << log();
    EXPECT_FALSE(exists("/usr/bin/tool"));
    EXPECT_EQ(installed(), pkgset::Names{});

    psmtest::Outcome again = install(file);
    ASSERT_EQ(again.rc, 0) << again.log;
    EXPECT_EQ(installed(), pkgset::Names{"pkg-1.0-1"});
    EXPECT_EQ(fsmtest::diffTrees(installedTree, snapshot("reinstalled")), "");
    EXPECT_EQ(fsmtest::describeTree(installedTree, false), fsmtest::describeTree(outer_.file("reinstalled"), false));
    EXPECT_EQ(immutableOf(instanceOf("pkg")), before) << "the package's header came back as it was";
    // The transaction number is in the new record although the immutable region is unchanged, so
    // it must be kept outside that region.
    Header* after = recordOf(instanceOf("pkg"));
    EXPECT_EQ(intEntry(after, VOKTAG_REMOVETID), kTid);
    hdrFree(after);
}

// With TRANS_TEST the goal succeeds, but neither creates a file nor reports one as written.
TEST_F(RepackageGoal, TestRunWritesNothing)
{
    ASSERT_EQ(install(treeSpec()).rc, 0) << log();
    psmtest::Outcome run = repackage(instanceOf("pkg"), TRANS_TEST);
    EXPECT_EQ(run.rc, 0) << run.log;
    EXPECT_EQ(fsmtest::namesBelow(out_), std::vector<std::string>{});
    EXPECT_EQ(run.log.find("Wrote:"), std::string::npos) << run.log;
}

TEST_F(RepackageGoal, PayloadIsCompressedAsThePackagesWas)
{
    // The decompressor shows which form the payload is expected in. For a package marked lzip, the
    // repackaged payload is expected uncompressed, so cat passes it on as it is.
    const struct {
        const char* compressor;
        const char* decompress;  // a command reading the payload on standard input
    } cases[] = {{"gzip", "gzip -dc"}, {"bzip2", "bzip2 -dc"}, {"lzip", "cat"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compressor);
        psmtest::Spec s = treeSpec();
        s.compressor = c.compressor;
        ASSERT_EQ(install(s).rc, 0) << log();
        const uint32_t instance = instanceOf("pkg");
        ASSERT_EQ(repackage(instance).rc, 0) << log();
        const std::string file = out_ + "/pkg-1.0-1.(none).vok";
        Sections sec;
        readSections(file, &sec);
        ASSERT_NE(sec.sig, nullptr);
        const std::string payload = outer_.write("payload", sec.payload);
        RunResult listed = runCommand(std::string(c.decompress) + " < " + shellQuote(payload) + " | cpio -it --quiet | sort");
        EXPECT_EQ(listed.out, "./etc/pkg\n./etc/pkg/pkg.conf\n./usr/bin/tool\n./usr/bin/tool-link\n"
                              "./usr/share/doc/pkg/README\n");
        // Each round installs the same package under the same name. The record has to go before
        // the next install, and the file before the next repackaging, which refuses a name already
        // taken.
        ASSERT_EQ(erase(instance).rc, 0) << log();
        fs::remove(file);
    }
}

}  // namespace
