// Paths resolved inside an install root: links and ".." never lead out of
// it, links inside it work, a last component is never followed; with
// openat2 and with the component walk that stands in for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "rootdir.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

enum class Resolve { Openat2, Walk };

class RootDirTest : public ::testing::TestWithParam<Resolve> {
protected:
    void SetUp() override
    {
        RootDir::forceWalk(GetParam() == Resolve::Walk);
        root_ = outer_.file("root");
        sentinel_ = outer_.file("sentinel");
        fs::create_directory(root_);
        fs::create_directory(sentinel_);
        ASSERT_EQ(dir_.open(root_.c_str()), 0) << strerror(errno);
    }
    void TearDown() override
    {
        RootDir::forceWalk(false);
        EXPECT_TRUE(fs::is_empty(sentinel_)) << "something left the root";
    }
    std::string in(const std::string& rel) const { return root_ + "/" + rel; }
    int write(const char* path, const std::string& bytes)
    {
        int fd = dir_.create(path, 0600);
        if (fd < 0)
            return -1;
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ::close(fd);
        return n == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
    }

    TempDir outer_;
    std::string root_, sentinel_;
    RootDir dir_;
};

TEST_P(RootDirTest, CallsWorkOnPathsBelowTheRoot)
{
    ASSERT_EQ(dir_.mkdir("/usr", 0755), 0);
    ASSERT_EQ(dir_.mkdir("/usr/bin/", 0755), 0) << "a trailing slash names the directory";
    ASSERT_EQ(write("/usr/bin/x", "data"), 0);
    EXPECT_EQ(readFile(in("usr/bin/x")), "data");
    ASSERT_EQ(dir_.rename("/usr/bin/x", "/usr/y"), 0);
    ASSERT_EQ(dir_.link("/usr/y", "/usr/bin/z"), 0);
    EXPECT_TRUE(fs::equivalent(in("usr/y"), in("usr/bin/z")));
    ASSERT_EQ(dir_.symlink("bin/z", "/usr/l"), 0);
    char buf[64] = {};
    ASSERT_EQ(dir_.readlink("/usr/l", buf, sizeof buf - 1), 5);
    EXPECT_STREQ(buf, "bin/z");
    ASSERT_EQ(dir_.chmod("/usr/y", 0640), 0);
    ASSERT_EQ(dir_.utime("/usr/y", 1000000000), 0);
    struct stat st {};
    ASSERT_EQ(dir_.lstat("/usr/y", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    ASSERT_EQ(dir_.stat("/usr/l", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "stat follows the link inside the root";
    ASSERT_EQ(dir_.mkfifo("/usr/fifo", 0600), 0);
    ASSERT_EQ(dir_.lstat("/usr/fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(dir_.unlink("/usr/fifo"), 0);
    EXPECT_EQ(dir_.unlink("/usr/bin"), -1) << "unlink never removes a directory";
    ASSERT_EQ(dir_.unlink("/usr/bin/z"), 0);
    ASSERT_EQ(dir_.rmdir("/usr/bin"), 0);
    EXPECT_FALSE(fs::exists(in("usr/bin")));
    ASSERT_EQ(dir_.lstat("/", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the root itself";
}

TEST_P(RootDirTest, ALinkInsideTheRootStillWorks)
{
    ASSERT_EQ(dir_.mkdir("/usr", 0755), 0);
    ASSERT_EQ(dir_.mkdir("/usr/bin", 0755), 0);
    ASSERT_EQ(dir_.symlink("usr/bin", "/bin"), 0);
    ASSERT_EQ(write("/bin/x", "through the link"), 0);
    EXPECT_EQ(readFile(in("usr/bin/x")), "through the link");
    // An absolute target counts from the root too. Its name exists only
    // below the root, so a resolution that left the root would find nothing
    // to write into.
    const std::string inner = "/vok-rootdir-test-" + std::to_string(getpid());
    ASSERT_FALSE(fs::exists(inner));
    ASSERT_EQ(dir_.mkdir(inner.c_str(), 0755), 0);
    ASSERT_EQ(dir_.symlink(inner.c_str(), "/abs"), 0);
    ASSERT_EQ(write("/abs/y", "absolute"), 0);
    EXPECT_EQ(readFile(in(inner.substr(1) + "/y")), "absolute");
}

TEST_P(RootDirTest, LinksAndDotDotStayInsideTheRoot)
{
    struct Case {
        const char* name;
        const char* linkTarget;  // made at /way; NULL: none
        std::string path;
    } cases[] = {
        {"AbsoluteLinkToTheSentinel", nullptr, ""},
        {"RelativeLinkUpAndOver", "../sentinel", "/way/x"},
        {"ManyDotDots", "../../../../../../..", "/way/" + fs::path(sentinel_).relative_path().string() + "/x"},
        {"DotDotInThePath", nullptr, "/../sentinel/x"},
        {"DotDotAfterADirectory", nullptr, "/usr/../../sentinel/x"},
    };
    cases[0].linkTarget = sentinel_.c_str();
    cases[0].path = "/way/x";
    ASSERT_EQ(dir_.mkdir("/usr", 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.unlink("/way");
        if (c.linkTarget) {
            ASSERT_EQ(dir_.symlink(c.linkTarget, "/way"), 0);
        }
        errno = 0;
        EXPECT_EQ(write(c.path.c_str(), "escaped"), -1);
        EXPECT_EQ(errno, ENOENT) << strerror(errno);
        EXPECT_EQ(dir_.mkdir(c.path.c_str(), 0755), -1);
        EXPECT_EQ(dir_.symlink("t", c.path.c_str()), -1);
        EXPECT_TRUE(fs::is_empty(sentinel_));
    }
    // Once the sentinel's name exists below the root, that is what they reach.
    ASSERT_EQ(dir_.mkdir("/sentinel", 0755), 0);
    ASSERT_EQ(write("/../sentinel/x", "inside"), 0);
    EXPECT_EQ(readFile(in("sentinel/x")), "inside");
}

TEST_P(RootDirTest, ALastComponentIsNeverFollowed)
{
    std::string outside = sentinel_ + "/target";
    ASSERT_EQ(symlink(outside.c_str(), in("f").c_str()), 0);
    errno = 0;
    EXPECT_EQ(dir_.create("/f", 0600), -1) << "a planted link is an existing name";
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(dir_.openRead("/f"), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(dir_.chmod("/f", 0777), -1) << "a link has no mode of its own";
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(dir_.utime("/f", 12345), 0);
    struct stat st {};
    ASSERT_EQ(lstat(in("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 12345) << "the link's own time";
    if (geteuid() == 0) {
        EXPECT_EQ(dir_.chown("/f", 4321, 4321), 0);
        ASSERT_EQ(lstat(in("f").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
    }
    ASSERT_EQ(dir_.link("/f", "/g"), 0);
    ASSERT_EQ(lstat(in("g").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a link to the link itself";
    ASSERT_EQ(write("/new", "replacement"), 0);
    ASSERT_EQ(dir_.rename("/new", "/f"), 0);
    EXPECT_EQ(readFile(in("f")), "replacement");
    ASSERT_EQ(dir_.unlink("/g"), 0);
    EXPECT_FALSE(fs::exists(outside));
}

TEST_P(RootDirTest, DotDotNeverNamesTheDirectoryAboveTheRoot)
{
    struct stat st {};
    for (const char* path : {"..", "/..", "/usr/..", "a/b/.."}) {
        errno = 0;
        EXPECT_EQ(dir_.lstat(path, &st), -1) << path;
        EXPECT_EQ(errno, EINVAL) << path;
        EXPECT_EQ(dir_.chmod(path, 0777), -1) << path;
        EXPECT_EQ(dir_.rmdir(path), -1) << path;
    }
    struct stat outer {};
    ASSERT_EQ(stat(outer_.path().c_str(), &outer), 0);
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    EXPECT_NE(outer.st_ino, st.st_ino);
}

TEST_P(RootDirTest, AReplacedDirectoryOnTheWayIsSeenAgain)
{
    ASSERT_EQ(dir_.mkdir("/d", 0755), 0);
    ASSERT_EQ(dir_.mkdir("/e", 0755), 0);
    ASSERT_EQ(write("/d/x", "first"), 0);
    // The directory moves away and a link takes its name.
    ASSERT_EQ(dir_.rename("/d", "/old"), 0);
    ASSERT_EQ(dir_.symlink("e", "/d"), 0);
    ASSERT_EQ(write("/d/y", "second"), 0);
    EXPECT_EQ(readFile(in("e/y")), "second");
    // A link on the way goes and a directory takes its name.
    ASSERT_EQ(dir_.unlink("/d"), 0);
    ASSERT_EQ(dir_.mkdir("/d", 0755), 0);
    ASSERT_EQ(write("/d/z", "third"), 0);
    EXPECT_EQ(readFile(in("d/z")), "third");
    EXPECT_FALSE(fs::exists(in("e/z")));
}

TEST_P(RootDirTest, MissingAndWrongDirectoriesFail)
{
    struct stat st {};
    errno = 0;
    EXPECT_EQ(dir_.lstat("/no/such", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(write("/file", "x"), 0);
    EXPECT_EQ(dir_.mkdir("/file/sub", 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // A link loop ends.
    ASSERT_EQ(dir_.symlink("loop", "/loop"), 0);
    EXPECT_EQ(dir_.mkdir("/loop/sub", 0755), -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST(RootDirClosed, EveryCallFailsWithoutARoot)
{
    RootDir dir;
    struct stat st {};
    errno = 0;
    EXPECT_EQ(dir.lstat("/x", &st), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(dir.create("/x", 0600), -1);
    EXPECT_EQ(dir.open("/no/such/root/vok"), -1);
    EXPECT_FALSE(dir.isOpen());
}

INSTANTIATE_TEST_SUITE_P(Resolution, RootDirTest, ::testing::Values(Resolve::Openat2, Resolve::Walk),
                         [](const ::testing::TestParamInfo<Resolve>& info) {
                             return info.param == Resolve::Openat2 ? std::string("Openat2") : std::string("Walk");
                         });

}  // namespace
