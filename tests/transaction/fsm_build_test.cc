// Writing a package's files from a tree into a newc archive through the
// file state machine: GNU cpio and bsdcpio list and extract it to the tree
// archived, and the machine installs it back; hard-link sets and their
// inode numbers, archive names, progress, and what a file that is missing,
// too big or changed under the writer does to the archive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fsmtest.h"
#include "support/capture.h"
#include "voklog.h"

namespace fs = std::filesystem;
using fsmtest::File;
using fsmtest::Installed;
using fsmtest::Package;

namespace {

// One entry of a newc archive as its header says.
struct Entry {
    std::string name;
    uint32_t ino, mode, nlink, mtime, size;
    std::string data;
};

struct Listing {
    std::vector<Entry> entries;
    bool trailer = false;  // the archive ends with its trailer, nothing after
};

// Reads one header field, eight hexadecimal digits without a prefix: 000081A4 gives 0x81A4, which
// is mode 0100644. The caller must have checked that the whole header is there; a field without
// digits makes std::stoul throw, which fails the test.
uint32_t hexField(const std::string& bytes, size_t at)
{
    return static_cast<uint32_t>(std::stoul(bytes.substr(at, 8), nullptr, 16));
}

// Rounds up to a multiple of 4, as newc pads after the name and after the data: 114 gives 116 and
// 116 stays 116. Offsets count from the start of the archive, so pos itself is rounded.
size_t aligned(size_t n)
{
    return (n + 3) & ~size_t{3};
}

// Walks the archive header by header and stops without an error at the first place that holds no
// complete header with the 070701 magic. Tests look at trailer to tell a whole archive from a
// broken one.
Listing listArchive(const std::string& bytes)
{
    Listing out;
    size_t pos = 0;
    while (pos + 110 <= bytes.size() && bytes.compare(pos, 6, "070701") == 0) {
        Entry e;
        e.ino = hexField(bytes, pos + 6);
        e.mode = hexField(bytes, pos + 14);
        e.nlink = hexField(bytes, pos + 38);
        e.mtime = hexField(bytes, pos + 46);
        e.size = hexField(bytes, pos + 54);
        const uint32_t namesize = hexField(bytes, pos + 94);
        // The name's size counts its closing NUL, so 0 is not a valid size and would wrap round in
        // the namesize - 1 below. A name cut off by the end of the archive ends the walk too.
        if (namesize == 0 || pos + 110 + namesize > bytes.size())
            break;
        e.name = bytes.substr(pos + 110, namesize - 1);
        pos = aligned(pos + 110 + namesize);
        if (e.name == "TRAILER!!!") {
            // Exact equality: padding to a block size, or bytes left over after the trailer, count
            // as no proper end.
            out.trailer = pos == bytes.size();
            break;
        }
        // For a file cut short substr gives the bytes there are, so the last entry of a broken
        // archive can have data shorter than size; pos then lies past the end and the loop stops.
        e.data = bytes.substr(pos, e.size);
        pos = aligned(pos + e.size);
        out.entries.push_back(e);
    }
    return out;
}

// The notify function of a build run, with a hook called per entry.
struct Hooked {
    std::function<void(unsigned long bytes)> each;
    // Static, as a plain function pointer is wanted; the object comes back through data, which
    // build() passes as notifyArg.
    static void* notify(const Header*, int32_t, unsigned long amount, unsigned long, const void*, void* data)
    {
        auto* self = static_cast<Hooked*>(data);
        if (self->each)
            self->each(amount);
        return nullptr;
    }
};

class BuildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        src_ = dir_.file("src");
        fs::create_directory(src_);
    }
    void sh(const std::string& command)
    {
        RunResult r = runCommand(command + " 2>&1");
        ASSERT_EQ(r.status, 0) << command << ": " << r.out;
    }
    // A package being erased from src (TR_REMOVED: names "./path", modes
    // and owners from the header), listing files.
    Installed build(Package& pkg, const std::function<void(unsigned long)>& each = nullptr, uint32_t flags = 0)
    {
        // As for a repackaging: the files in header order.
        pkg.fi.action = FA_COPYOUT;
        archive_ = dir_.file("built.cpio");
        FD_t fd = Fopen(archive_.c_str(), "w.ufdio");
        EXPECT_NE(fd, nullptr);
        Hooked hook{each};
        fsmtest::Set set(src_, flags, 0x1234);
        if (each) {
            set.ts->notifyFn = &Hooked::notify;
            set.ts->notifyArg = &hook;
        }
        Installed run;
        // fsmStart gets the address of this pointer, and the string belongs to the caller, hence
        // the free below. It is read after fsmFinish because a run can return 0 from fsmStart and
        // still end in an error, as an incomplete link set does.
        char* failed = nullptr;
        run.rc = fsmStart(pkg.fi.fsm, FSM_GOAL_BUILD, set.ts, &pkg.fi, fd, &run.archiveSize, &failed);
        run.finish = fsmFinish(pkg.fi.fsm);
        EXPECT_EQ(Fclose(fd), 0);
        if (failed)
            run.failed = failed;
        free(failed);
        run.notes = set.notes;
        bytes_ = readFile(archive_);
        return run;
    }
    Installed build(const std::vector<File>& files)
    {
        Package pkg(files, 0, TR_REMOVED);
        return build(pkg);
    }
    std::string at(const std::string& path) const { return src_ + path; }

    TempDir dir_;
    std::string src_, archive_, bytes_;
};

// A tree of every kind of file the tools carry, with odd modes and times.
void makeTree(BuildTest* t, const std::string& src, bool device)
{
    std::string s = shellQuote(src);
    // One chain of &&, so status 0 means every step worked. The hard-link set spans two
    // directories, and the symbolic links are a relative, an absolute and a dangling one.
    RunResult r = runCommand(
        "cd " + s + " && mkdir -p usr/bin usr/share/doc/pkg etc/pkg var/lib/pkg dev"
        " && printf 'hello\\n' > usr/bin/hello && chmod 4755 usr/bin/hello"
        " && head -c 200000 /dev/urandom > usr/share/doc/pkg/big && : > usr/share/doc/pkg/empty"
        " && printf 'conf\\n' > etc/pkg/conf && chmod 640 etc/pkg/conf && chmod 700 var/lib/pkg && chmod 2750 etc/pkg"
        " && printf 'linked\\n' > usr/bin/one && ln usr/bin/one usr/bin/two && ln usr/bin/one usr/share/three"
        " && ln -s hello usr/bin/rel && ln -s /etc/pkg/conf usr/bin/abs && ln -s ../nowhere usr/bin/dangling"
        " && mkfifo var/lib/pkg/fifo" +
        std::string(device ? " && mknod dev/null c 1 3 && chmod 666 dev/null" : "") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    // Only root can give files away. These owners differ from root's own, so an archive that took
    // the ids of the process would show; -h changes the link and not its target.
    if (geteuid() == 0) {
        r = runCommand("chown 1234:2345 " + s + "/etc/pkg/conf && chown -h 1234:2345 " + s + "/usr/bin/rel 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // Times come last, since making a file changes its directory's time, and lie in the past so
    // that a time not restored shows. touch needs -h: without it the dangling link would have its
    // target created. rel gets a time of its own, to tell a link's time from that of the other
    // files.
    r = runCommand("cd " + s + " && find . -mindepth 1 ! -type d -exec touch -h -d '2011-02-03 04:05:06' {} +"
                   " && touch -h -d '2012-03-04 05:06:07' usr/bin/rel"
                   " && find . -mindepth 1 -depth -type d -exec touch -d '2010-01-02 03:04:05' {} + 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    (void)t;
}

// Tries it out instead of asking for uid 0, as root in a container may be refused too. The probe
// lies in dir, and the caller passes the directory above the tree, so it is not archived; the
// unlink does no harm when nothing was made.
bool mayMakeDevices(const std::string& dir)
{
    std::string probe = dir + "/probe";
    bool may = mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    unlink(probe.c_str());
    return may;
}

TEST_F(BuildTest, TheCpioToolsExtractTheTreeThatWasArchived)
{
    for (const char* p : {"cpio", "bsdcpio", "find", "diff"})
        if (!haveProgram(p))
            GTEST_SKIP() << p << " is not installed";
    makeTree(this, src_, mayMakeDevices(dir_.path()));
    const std::vector<File> files = fsmtest::filesOfTree(src_);
    Package pkg(files, 0, TR_REMOVED);
    Installed run = build(pkg);
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
    EXPECT_EQ(run.archiveSize, bytes_.size());
    EXPECT_TRUE(listArchive(bytes_).trailer);

    // The names both tools list are the package's.
    std::set<std::string> expected;
    for (const File& f : files)
        expected.insert("." + f.path);
    for (const char* lister : {"cpio -t --quiet", "bsdcpio -t --quiet"}) {
        RunResult listed = runCommand(std::string(lister) + " < " + shellQuote(archive_));
        ASSERT_EQ(listed.status, 0) << lister;
        std::set<std::string> names;
        size_t start = 0;
        while (start < listed.out.size()) {
            size_t end = listed.out.find('\n', start);
            std::string name = listed.out.substr(start, end - start);
            // A lister may show a name with or without the leading ./, so usr/bin and ./usr/bin
            // both become ./usr/bin. rfind with position 0 looks at the start only.
            names.insert(name.rfind("./", 0) == 0 ? name : "./" + name);
            start = end == std::string::npos ? listed.out.size() : end + 1;
        }
        EXPECT_EQ(names, expected) << lister;
    }

    struct Extract {
        const char* name;
        const char* command;
        bool allTimes;  // GNU cpio gives neither directories nor links their times
    } extracts[] = {{"gnu", "cpio -idm --quiet", false}, {"bsd", "bsdcpio -idm --quiet", true}};
    for (const Extract& x : extracts) {
        SCOPED_TRACE(x.name);
        std::string into = dir_.file(x.name);
        fs::create_directory(into);
        sh("cd " + shellQuote(into) + " && " + x.command + " < " + shellQuote(archive_));
        EXPECT_EQ(fsmtest::diffTrees(src_, into), "");
        EXPECT_EQ(fsmtest::describeTree(into, x.allTimes), fsmtest::describeTree(src_, x.allTimes));
        // Extraction restores owners only for root. %t and %T are a device's major and minor
        // numbers; sort is needed because find lists entries in directory order, which can differ
        // between two trees.
        if (geteuid() == 0) {
            RunResult ours = runCommand("cd " + shellQuote(src_) + " && find . -exec stat -c '%n %u %g %t %T' {} + | sort");
            RunResult theirs = runCommand("cd " + shellQuote(into) + " && find . -exec stat -c '%n %u %g %t %T' {} + | sort");
            EXPECT_EQ(theirs.out, ours.out);
        }
    }

    // And the machine installs what it wrote.
    std::string root = dir_.file("installed");
    fs::create_directory(root);
    Package installing(files);
    Installed back = fsmtest::install(installing, root, archive_);
    ASSERT_EQ(back.result(), 0) << cpioErrorText(back.result()) << " " << back.failed;
    EXPECT_EQ(fsmtest::diffTrees(src_, root), "");
    EXPECT_EQ(fsmtest::describeTree(root), fsmtest::describeTree(src_));
}

TEST_F(BuildTest, EntriesHoldTheirDataAndLinksTheirTarget)
{
    sh("cd " + shellQuote(src_) + " && mkdir d && printf 'abcde' > d/f && ln -s some/target d/l && mkfifo d/p");
    Installed run = build(fsmtest::filesOfTree(src_));
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    Listing l = listArchive(bytes_);
    ASSERT_TRUE(l.trailer);
    ASSERT_EQ(l.entries.size(), 4u);
    // Directories and the fifo must have size 0 whatever stat says of them, and the link's data is
    // its target without a closing NUL: 11 bytes for some/target.
    struct Want {
        const char* name;
        uint32_t type;
        std::string data;
    } want[] = {{"./d", S_IFDIR, ""}, {"./d/f", S_IFREG, "abcde"}, {"./d/l", S_IFLNK, "some/target"},
                {"./d/p", S_IFIFO, ""}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(l.entries[i].name, want[i].name);
        EXPECT_EQ(l.entries[i].mode & S_IFMT, want[i].type) << want[i].name;
        EXPECT_EQ(l.entries[i].size, want[i].data.size()) << want[i].name;
        EXPECT_EQ(l.entries[i].data, want[i].data) << want[i].name;
    }
}

TEST_F(BuildTest, HardLinkSets)
{
    // a, b, c are one file; x and y another, of which the package holds
    // only x; solo has one link.
    sh("cd " + shellQuote(src_) + " && printf 'abc' > a && ln a b && ln a c && printf 'xy' > x && ln x y"
       " && printf 'solo' > solo && mkdir outside && mv y outside/");
    // On disk x still has two links while the package names one, so its set can never be
    // completed; that of a, b and c can.
    const std::vector<File> files = {{"/a"}, {"/b"}, {"/c"}, {"/solo"}, {"/x"}};
    // Without the bit, sets wait until the other files are written, so solo goes first. With it, a
    // set is written once its last member turns up: a, b and c before solo. x waits for its other
    // link in vain, is written at the end, and the run reports it.
    struct Case {
        const char* name;
        bool allLinks;  // mapping bit 0x80
        std::vector<std::string> order;
        int finish;
        std::string failed;
    } cases[] = {
        {"SetsAtTheEnd", false, {"./solo", "./a", "./b", "./c", "./x"}, 0, ""},
        {"WholeSetsInPlace", true, {"./a", "./b", "./c", "./solo", "./x"}, CPIOERR_MISSING_LINKS, "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the files named, in that order.
        Package only(files, 0, TR_REMOVED);
        // A package being erased asks for every link by default.
        if (!c.allLinks)
            only.fi.mappingFlags &= ~FI_ALL_HARDLINKS;
        Installed run = build(only);
        // The error of an incomplete set comes from fsmFinish alone, with fsmStart at 0 and the
        // archive complete up to its trailer.
        EXPECT_EQ(run.rc, 0) << cpioErrorText(run.rc);
        EXPECT_EQ(run.finish, c.finish) << cpioErrorText(run.finish);
        EXPECT_EQ(run.failed, c.failed);
        Listing l = listArchive(bytes_);
        EXPECT_TRUE(l.trailer) << "an incomplete set is written, not dropped";
        std::vector<std::string> order;
        // Looking up an absent name makes a zeroed entry, so size 0 alone would prove nothing
        // about ./a and ./b; the comparison of order catches an absent member.
        std::map<std::string, Entry> byName;
        for (const Entry& e : l.entries) {
            order.push_back(e.name);
            byName[e.name] = e;
        }
        EXPECT_EQ(order, c.order);
        // The set's data once, on the member written last; every member
        // counts the members written.
        EXPECT_EQ(byName["./a"].size, 0u);
        EXPECT_EQ(byName["./b"].size, 0u);
        EXPECT_EQ(byName["./c"].data, "abc");
        for (const char* m : {"./a", "./b", "./c"})
            EXPECT_EQ(byName[m].nlink, 3u) << m;
        EXPECT_EQ(byName["./x"].nlink, 1u) << "the members present are its link count";
        EXPECT_EQ(byName["./x"].data, "xy");
        // One inode number per set, none shared with anything else.
        EXPECT_EQ(byName["./a"].ino, byName["./c"].ino);
        EXPECT_EQ(byName["./b"].ino, byName["./c"].ino);
        std::set<uint32_t> inos = {byName["./a"].ino, byName["./solo"].ino, byName["./x"].ino};
        EXPECT_EQ(inos.size(), 3u);
        for (const Entry& e : l.entries)
            EXPECT_LE(e.ino, l.entries.size()) << "the writer's own numbers: " << e.name;
    }
}

TEST_F(BuildTest, AMissingFileIsLeftOutWithAWarning)
{
    sh("cd " + shellQuote(src_) + " && printf 'here' > here");
    CaptureFd err(2);
    Installed run = build({{"/gone", 0100644}, {"/here", 0100644}});
    std::string logged = err.finish();
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    Listing l = listArchive(bytes_);
    ASSERT_TRUE(l.trailer);
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].name, "./here");
    EXPECT_NE(logged.find("warning: /gone: not found, left out of the archive"), std::string::npos) << logged;
}

TEST_F(BuildTest, AFileChangedBetweenItsExaminationAndItsReadFailsTheBuild)
{
    // The new file has six bytes like the old one, so its size does not give it away; b still
    // holds the old inode, whose number the new file cannot have. The link points to a readable
    // file, so an open that followed it would succeed with the wrong data. The fifo has no writer,
    // on which a plain blocking open would hang.
    struct Case {
        const char* name;
        const char* change;  // run in the tree while "first" is written
        int rc;
    } cases[] = {
        {"ReplacedByAnotherOfItsSize", "printf 'ABCDEF' > new && mv new a", CPIOERR_READ},
        {"Truncated", "truncate -s 2 a", CPIOERR_READ},
        {"Grown", "printf 'more' >> a", CPIOERR_READ},
        {"ReplacedByALink", "ln -sf first a", CPIOERR_OPEN},
        {"ReplacedByAFifo", "rm a && mkfifo a", CPIOERR_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src_);
        fs::create_directory(src_);
        // The set a/b is examined first and written at the end, after the
        // entry of "first".
        sh("cd " + shellQuote(src_) + " && printf 'abcdef' > a && ln a b && printf '1' > first");
        Package pkg(std::vector<File>{{"/b"}, {"/a"}, {"/first"}}, 0, TR_REMOVED);
        bool changed = false;
        CaptureFd err(2);
        Installed run = build(pkg, [&](unsigned long) {
            if (!changed)
                sh("cd " + shellQuote(src_) + " && " + c.change);
            changed = true;
        });
        err.finish();
        EXPECT_EQ(run.result(), c.rc) << cpioErrorText(run.result());
        EXPECT_EQ(run.failed, "/a");
        Listing l = listArchive(bytes_);
        EXPECT_FALSE(l.trailer);
        for (const Entry& e : l.entries)
            EXPECT_NE(e.name, "./a") << "nothing of the changed file is archived";
    }
}

TEST_F(BuildTest, AFileOf4GiBIsRefused)
{
    int fd = open(at("/huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // This is 2^32, one more than the eight hexadecimal digits of the size field can hold; off_t
    // keeps the shift from overflowing an int. The file is a hole, so it takes hardly any disk
    // space.
    ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
    close(fd);
    sh("cd " + shellQuote(src_) + " && printf 'x' > small");
    Installed run = build({{"/small", 0100644}, {"/huge", 0100644}});
    EXPECT_EQ(run.result(), CPIOERR_WRITE);
    EXPECT_EQ(run.failed, "/huge");
    Listing l = listArchive(bytes_);
    EXPECT_FALSE(l.trailer);
    ASSERT_EQ(l.entries.size(), 1u) << "nothing of the big file is written";
    EXPECT_EQ(l.entries[0].name, "./small");
}

TEST_F(BuildTest, ArchiveNames)
{
    sh("mkdir -p " + shellQuote(src_) + "/etc && printf 'x' > " + shellQuote(src_) + "/etc/x");
    // The first two rows differ in bit 0x40 alone, and with it the name gets its leading dot. A
    // stripLength of 1 takes the slash off /etc/x; 50 is more than its 6 characters, and then the
    // path is used whole.
    struct Case {
        const char* name;
        int32_t type;
        int32_t mapping;
        bool withPaths;
        int32_t stripLength;
        std::string expected;
    } cases[] = {
        {"AbsoluteWithADot", TR_REMOVED, 0xef, true, 0, "./etc/x"},
        {"Absolute", TR_REMOVED, 0xaf, true, 0, "/etc/x"},
        {"ThePathStripped", TR_ADDED, 0x0f, true, 1, "etc/x"},
        {"AStripLongerThanThePath", TR_ADDED, 0x0f, true, 50, "/etc/x"},
        {"TheBaseNameWithoutPaths", TR_ADDED, 0x0f, false, 0, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package pkg(std::vector<File>{{"/etc/x", 0100644, "x"}}, 0, c.type);
        pkg.fi.mappingFlags = c.mapping;
        pkg.fi.stripLength = c.stripLength;
        const char** paths = pkg.fi.paths;
        if (!c.withPaths)
            pkg.fi.paths = nullptr;
        Installed run = build(pkg);
        // Put back before an assertion can leave the loop, so pkg is not destroyed with the paths
        // pointer cleared.
        pkg.fi.paths = paths;
        ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
        Listing l = listArchive(bytes_);
        ASSERT_EQ(l.entries.size(), 1u);
        EXPECT_EQ(l.entries[0].name, c.expected);
    }
}

TEST_F(BuildTest, ProgressCountsEachEntrysBytes)
{
    sh("cd " + shellQuote(src_) + " && mkdir d && head -c 100000 /dev/urandom > d/big && printf 'abc' > d/small");
    Installed run = build(fsmtest::filesOfTree(src_));
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result());
    ASSERT_EQ(run.notes.size(), 3u);
    // The padded entries of d, big and small are 116, 100120 and 124 bytes: for ./d/big, header
    // and name take 110 + 8 = 118, rounded up to 120, and 100000 bytes of data follow. They add up
    // to 100360, and only the trailer comes on top, for which there is no note.
    unsigned long sum = 0;
    for (const fsmtest::Note& n : run.notes) {
        EXPECT_EQ(n.what, NOTIFY_UNPACK_PROGRESS);
        EXPECT_EQ(n.amount, n.total);
        sum += n.amount;
    }
    EXPECT_EQ(sum + pkgw::cpioTrailer().size(), bytes_.size());
}

TEST_F(BuildTest, AFullDiskFailsTheBuild)
{
    sh("cd " + shellQuote(src_) + " && head -c 300000 /dev/urandom > big && printf 'after' > next");
    const std::string archive = dir_.file("full.cpio");
    // The entry of big ends at 116 + 300000 = 300116, the header and name of next at 300236 and
    // its data at 300244, where the trailer starts. So 100000 cuts the data of big, 300120 the
    // header of next and 300300 the trailer.
    for (size_t limit : {100000, 300120, 300300}) {  // in the data, the next header, the trailer
        SCOPED_TRACE(limit);
        // In a child, so that neither the limit nor the ignored signal outlasts the case. With
        // SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the process.
        int status = fsmtest::inChild([&] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                return 99;
            Package pkg(std::vector<File>{{"/big"}, {"/next"}}, 0, TR_REMOVED);
            pkg.fi.action = FA_COPYOUT;
            FD_t fd = Fopen(archive.c_str(), "w.ufdio");
            Installed run = fsmtest::runGoal(pkg, FSM_GOAL_BUILD, src_, fd);
            Fclose(fd);
            return run.result() == CPIOERR_WRITE ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(listArchive(readFile(archive)).trailer);
    }
}

TEST_F(BuildTest, TheRunReleasesWhatItHeld)
{
    sh("cd " + shellQuote(src_) + " && printf 'abc' > a && ln a b");
    // A link set and a missing file in one run, so that what either of them held must be given up.
    // pkg outlives build(), which lets its machine be looked at after fsmFinish.
    Package pkg(std::vector<File>{{"/a"}, {"/b"}, {"/missing"}}, 0, TR_REMOVED);
    CaptureFd err(2);
    Installed run = build(pkg);
    err.finish();
    EXPECT_EQ(run.result(), 0);
    FileStateMachine* fsm = pkg.fi.fsm;
    EXPECT_EQ(fsm->rdbuf, nullptr);
    EXPECT_EQ(fsm->wrbuf, nullptr);
    EXPECT_EQ(fsm->rfd, nullptr);
    EXPECT_EQ(fsm->linkSets, nullptr);
    EXPECT_EQ(fsm->path, nullptr);
}

}  // namespace
