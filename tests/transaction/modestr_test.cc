// The mode string: the listed modes, and real files of every type and mode
// checked against ls -ld and stat -c %A.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "modestr.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace {

// Turns file modes into their ten-letter text and checks it in two ways. modeString copies the
// malloc'ed result into a std::string and frees it, so the tests need not care about ownership.
// ListedModes compares fixed pairs; RealFiles creates files, collects their paths and compares the
// text for each lstat mode with what stat and ls print.
std::string modeString(int mode)
{
    char* text = vokModeString(mode);
    std::string s(text);
    free(text);
    return s;
}

TEST(ModeString, ListedModes)
{
    // A special bit takes the place of the execute letter, small when execute is also set and
    // capital when not: 0104755 gives rws, 0104644 gives rwS. The values 0170000 and 0 name no
    // known file type and show '-' in the first place.
    struct Case {
        int mode;
        const char* text;
    } cases[] = {
        {0100644, "-rw-r--r--"}, {040755, "drwxr-xr-x"},  {0120777, "lrwxrwxrwx"},
        {0104755, "-rwsr-xr-x"}, {0104644, "-rwSr--r--"}, {041777, "drwxrwxrwt"},
        {041776, "drwxrwxrwT"},  {0102755, "-rwxr-sr-x"}, {0102745, "-rwxr-Sr-x"},
        {0170000, "----------"}, {010600, "prw-------"},  {0140755, "srwxr-xr-x"},
        {020666, "crw-rw-rw-"},  {060660, "brw-rw----"},  {0107777, "-rwsrwsrwt"},
        {0107000, "---S--S--T"}, {0, "----------"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(modeString(c.mode), c.text) << std::oct << c.mode;
}

// Every file is made in a fresh directory; the names say what they are.
class RealFiles : public ::testing::Test {
protected:
    // Creates the file with a plain mode first and sets the wanted one with chmod, since creation
    // modes are cut by the umask. An ASSERT failing here leaves this function but not the calling
    // test; the path is then not recorded.
    void make(const std::string& name, mode_t type, mode_t perms)
    {
        std::string path = dir_.file(name);
        int rc = 0;
        if (type == S_IFREG) {
            dir_.write(name, "x");
        } else if (type == S_IFDIR) {
            rc = mkdir(path.c_str(), 0700);
        } else if (type == S_IFIFO) {
            rc = mkfifo(path.c_str(), 0600);
        } else if (type == S_IFSOCK) {
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // Strictly smaller, so that a zero byte of the cleared address remains behind the
            // path.
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            path.copy(addr.sun_path, path.size());
            // Binding is what creates the socket file, and it stays in the directory after the
            // descriptor is closed.
            rc = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            close(s);
        } else if (type == S_IFBLK) {
            // Needs privileges that ordinary users lack; on failure the path is not recorded and
            // the comparison goes on without a block device.
            rc = mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 200));
            if (rc != 0)
                return;  // no right to make device nodes here
        }
        ASSERT_EQ(rc, 0) << name;
        ASSERT_EQ(chmod(path.c_str(), perms), 0) << name;
        paths_.push_back(path);
    }

    TempDir dir_;
    std::vector<std::string> paths_;
};

TEST_F(RealFiles, AgreeWithLsAndStat)
{
    if (!haveProgram("ls") || !haveProgram("stat"))
        GTEST_SKIP() << "no ls or stat";
    make("regular", S_IFREG, 0644);
    make("executable", S_IFREG, 0755);
    make("nothing", S_IFREG, 0);
    make("everything", S_IFREG, 07777);
    make("setuid-x", S_IFREG, 04755);
    make("setuid-no-x", S_IFREG, 04644);
    make("setgid-x", S_IFREG, 02755);
    make("setgid-no-x", S_IFREG, 02745);
    make("directory", S_IFDIR, 0755);
    make("sticky-x", S_IFDIR, 01777);
    make("sticky-no-x", S_IFDIR, 01776);
    make("fifo", S_IFIFO, 0640);
    make("socket", S_IFSOCK, 0755);
    make("block", S_IFBLK, 0660);
    // Made outside make(), whose chmod would follow the link and change "regular" instead.
    std::string link = dir_.file("symlink");
    ASSERT_EQ(symlink("regular", link.c_str()), 0);
    paths_.push_back(link);
    // Stands for character devices without needing the right to create one.
    paths_.push_back("/dev/null");

    for (const std::string& path : paths_) {
        struct stat st;
        // lstat describes the link itself, where stat would report the mode of its target.
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        std::string ours = modeString(static_cast<int>(st.st_mode));
        RunResult s = runCommand("stat -c %A " + shellQuote(path));
        ASSERT_EQ(s.status, 0) << path;
        EXPECT_EQ(ours + "\n", s.out) << path;
        // ls may add a mark for extended attributes after the ten letters.
        RunResult l = runCommand("ls -ld " + shellQuote(path));
        ASSERT_EQ(l.status, 0) << path;
        EXPECT_EQ(ours, l.out.substr(0, 10)) << path;
    }
}

}  // namespace
