// The filesystem list against df and made-up mount tables, and the disk
// usage of files per filesystem: 64-bit sums, missing directories, relative
// paths and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fslist.h"
#include "fstesting.h"
#include "support/capture.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "vokmacro.h"
#include "voklog.h"

namespace {

// Filesystems are compared by device number, since a path alone does not tell which mount it lies
// on.
dev_t deviceOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_dev;
}

// Copies the current list into strings and checks its shape on the way: a null array must come
// with a count of 0, any other must end with a null pointer after the last name. No list and an
// empty list both return an empty vector, so tests that need the difference call vokFilesystemList
// themselves.
std::vector<std::string> listed()
{
    const char** names = nullptr;
    int count = -1;
    EXPECT_EQ(vokFilesystemList(&names, &count), 0);
    std::vector<std::string> out;
    if (names == nullptr) {
        EXPECT_EQ(count, 0);
        return out;
    }
    for (int i = 0; i < count; i++)
        out.emplace_back(names[i]);
    EXPECT_EQ(names[count], nullptr);
    return out;
}

// The sums hold one entry per listed filesystem, in list order, and stay empty when rc is not 0.
struct Usage {
    int rc;
    std::vector<uint64_t> sums;
};

// The paths and sizes run in parallel: sizes[i] belongs to paths[i], and the number of paths is
// the count passed for both.
Usage usageOf(const std::vector<std::string>& paths, const std::vector<int32_t>& sizes)
{
    std::vector<const char*> p;
    for (const std::string& s : paths)
        p.push_back(s.c_str());
    uint64_t* sums = nullptr;
    Usage u;
    u.rc = vokFilesystemUsage(p.data(), sizes.data(), static_cast<int>(p.size()), &sums, 0);
    if (u.rc == 0) {
        // The count is asked for after the usage call, because that call builds the list when
        // there is none yet. The sums array belongs to the caller and is freed here.
        int count = 0;
        vokFilesystemList(nullptr, &count);
        u.sums.assign(sums, sums + count);
        free(sums);
    }
    return u;
}

// The entry a device belongs to: the first one listed with it.
int entryOf(dev_t device)
{
    std::vector<std::string> names = listed();
    for (size_t i = 0; i < names.size(); i++)
        if (deviceOf(names[i]) == device)
            return static_cast<int>(i);
    // Callers check for -1 before they use the result as an index into the sums.
    return -1;
}

class FilesystemList : public FilesystemTest {
protected:
    // A mount table of the given lines, read from now on.
    void useTable(const std::string& lines)
    {
        vokFilesystemListSetMountTable(dir_.write("mounts", lines).c_str());
    }
    TempDir dir_;
};

TEST_F(FilesystemList, NoListUntilBuilt)
{
    EXPECT_TRUE(listed().empty());
    // The pointer and the count start with values the call has to overwrite, so the null and the 0
    // below cannot be left over from the initialization.
    const char** names = reinterpret_cast<const char**>(1);
    int count = -1;
    vokFilesystemList(&names, &count);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(vokFilesystemList(nullptr, nullptr), 0);
}

TEST_F(FilesystemList, MountPointsAreThoseDfShows)
{
    if (!haveProgram("df"))
        GTEST_SKIP() << "no df";
    ASSERT_EQ(vokFilesystemListBuild(), 0);
    std::vector<std::string> ours = listed();
    RunResult df = runCommand("df -a --output=target");
    ASSERT_EQ(df.status, 0);
    std::istringstream in(df.out);
    std::vector<std::string> theirs;
    std::string line;
    std::getline(in, line);  // the column title
    while (std::getline(in, line))
        theirs.push_back(line);
    // The order is not compared, but repeats are: a mount point that df shows twice has to be in
    // the list twice.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
}

TEST_F(FilesystemList, FreeForgetsTheList)
{
    ASSERT_EQ(vokFilesystemListBuild(), 0);
    EXPECT_FALSE(listed().empty());
    vokFilesystemListFree();
    EXPECT_TRUE(listed().empty());
}

TEST_F(FilesystemList, UnexaminableMountPointsAreLeftOut)
{
    ASSERT_EQ(mkdir(dir_.file("with space").c_str(), 0755), 0);
    // The table writes the space in the mount point as the octal escape \040, which has to be
    // decoded before the directory can be found. The second entry does not exist and is dropped
    // without failing the build; the others keep the order of the table.
    useTable("proc /proc proc rw 0 0\n"
             "none /no/such/mount tmpfs rw 0 0\n"
             "tmp " + dir_.path() + "/with\\040space tmpfs rw 0 0\n"
             "/dev/root / ext4 rw 0 0\n");
    // The message about the skipped entry is a debug line, so the log mask is opened to let it
    // print.
    logSetMask(0xff);
    CaptureFd err(2);
    EXPECT_EQ(vokFilesystemListBuild(), 0);
    std::string said = err.finish();
    EXPECT_EQ(listed(), (std::vector<std::string>{"/proc", dir_.path() + "/with space", "/"}));
    EXPECT_NE(said.find("D: failed to stat /no/such/mount: No such file or directory\n"), std::string::npos)
        << said;
}

TEST_F(FilesystemList, UnreadableTableGivesNoList)
{
    ASSERT_EQ(vokFilesystemListBuild(), 0);  // an old list must not survive
    vokFilesystemListSetMountTable(dir_.file("missing").c_str());
    CaptureFd err(2);
    EXPECT_EQ(vokFilesystemListBuild(), 1);
    EXPECT_TRUE(listed().empty());
    // With no list left, the usage call tries to build one itself, meets the same unreadable table
    // and fails as well.
    EXPECT_EQ(usageOf({"/x"}, {1}).rc, 1);
    std::string said = err.finish();
    EXPECT_NE(said.find("error: failed to read " + dir_.file("missing") + ": No such file or directory\n"),
              std::string::npos)
        << said;
}

TEST_F(FilesystemList, EmptyTableIsAnEmptyList)
{
    useTable("");
    EXPECT_EQ(vokFilesystemListBuild(), 0);
    const char** names = nullptr;
    int count = -1;
    vokFilesystemList(&names, &count);
    // An empty table gives an array holding just the closing null pointer, whereas a table that
    // cannot be read leaves no array at all.
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(names[0], nullptr);
}

TEST_F(FilesystemList, UsageBuildsTheListAndAgreesWithDf)
{
    if (!haveProgram("df"))
        GTEST_SKIP() << "no df";
    // The first file exists and the second does not. Both count on the filesystem of their
    // directory, so its entry must reach 100 + 23 = 123 and the others stay 0.
    std::string file = dir_.write("f", "x");
    Usage u = usageOf({file, dir_.file("g")}, {100, 23});
    ASSERT_EQ(u.rc, 0);
    ASSERT_FALSE(listed().empty());
    RunResult df = runCommand("df --output=target " + shellQuote(file) + " | tail -n 1");
    ASSERT_EQ(df.status, 0);
    std::string mount = df.out.substr(0, df.out.size() - 1);
    // The mount point df names is looked up by device, because several entries can share one and
    // the sums go to the first of them.
    int e = entryOf(deviceOf(mount));
    ASSERT_GE(e, 0) << mount;
    for (size_t i = 0; i < u.sums.size(); i++)
        EXPECT_EQ(u.sums[i], static_cast<int>(i) == e ? 123u : 0u) << listed()[i];
}

TEST_F(FilesystemList, SumsAreSixtyFourBitAndSizesUnsigned)
{
    std::string a = dir_.file("a"), b = dir_.file("b"), c = dir_.file("c");
    // As an unsigned size, -1 is 4294967295, so the total is 4294967294 + 4294967295 = 8589934589.
    // A sum cut to 32 bits, or a size taken as -1, would give 4294967293 instead. The files need
    // not exist, as the sizes come from the array.
    Usage u = usageOf({a, b, c}, {0x7fffffff, 0x7fffffff, -1});
    ASSERT_EQ(u.rc, 0);
    int e = entryOf(deviceOf(dir_.path()));
    ASSERT_GE(e, 0);
    EXPECT_EQ(u.sums[static_cast<size_t>(e)], 2ull * 0x7fffffff + 0xffffffffull);
}

TEST_F(FilesystemList, WhereEachDirectoryCounts)
{
    const dev_t here = deviceOf(".");
    const dev_t temp = deviceOf(dir_.path());
    const dev_t proc = deviceOf("/proc");
    // If /proc shared a device with one of the other two, a file counted in the wrong place could
    // go unnoticed.
    if (here == proc || temp == proc)
        GTEST_SKIP() << "no distinct /proc filesystem";
    struct Case {
        const char* name;
        const char* sourcedir;  // NULL: unset
        std::string path;
        dev_t device;
    } cases[] = {
        {"missing directories walk up", nullptr, dir_.path() + "/no/such/dir/file", temp},
        {"doubled slashes walk up", nullptr, dir_.path() + "//no//such//file", temp},
        {"a file in the root", nullptr, "/file", deviceOf("/")},
        {"relative in the source directory", "/proc", "file", proc},
        {"relative in a missing source directory", "/proc/no/such", "file", proc},
        {"relative without a source directory", nullptr, "file", here},
        {"relative source directory counts as here", "no/such/relative", "file", here},
        {"empty source directory counts as here", "", "sub/file", here},
    };
    for (const Case& c : cases) {
        // Clears the _sourcedir left by the case before, so that a null entry in the table really
        // means unset.
        macroResetState();
        if (c.sourcedir)
            macroAdd(nullptr, "_sourcedir", nullptr, c.sourcedir, MACRO_LEVEL_GLOBAL);
        Usage u = usageOf({c.path}, {7});
        ASSERT_EQ(u.rc, 0) << c.name;
        int e = entryOf(c.device);
        ASSERT_GE(e, 0) << c.name;
        for (size_t i = 0; i < u.sums.size(); i++)
            EXPECT_EQ(u.sums[i], static_cast<int>(i) == e ? 7u : 0u) << c.name << ": " << listed()[i];
    }
}

TEST_F(FilesystemList, UsageFailures)
{
    // A missing directory makes the search go on with its parent, but other stat errors end it:
    // /etc/passwd is a regular file, so looking below it fails with "Not a directory". In the
    // second case the table lists /proc alone, and the temporary directory's device matches no
    // entry.
    struct Case {
        const char* name;
        const char* table;  // NULL: the process's own
        std::string path;
        std::string message;
    } cases[] = {
        {"not a directory", nullptr, "/etc/passwd/x/file", "error: failed to stat /etc/passwd/x: Not a directory\n"},
        {"unlisted device", "proc /proc proc rw 0 0\n", dir_.path() + "/file",
         "error: file " + dir_.path() + " is on an unknown device\n"},
    };
    for (const Case& c : cases) {
        // The old list has to go first, or the usage call would use it instead of reading the
        // table set for this case.
        vokFilesystemListFree();
        if (c.table)
            useTable(c.table);
        else
            vokFilesystemListSetMountTable(nullptr);
        CaptureFd err(2);
        uint64_t* sums = reinterpret_cast<uint64_t*>(1);
        const char* path = c.path.c_str();
        const int32_t size = 1;
        EXPECT_EQ(vokFilesystemUsage(&path, &size, 1, &sums, 0), 1) << c.name;
        // On failure the out-pointer keeps the value it had, so the caller has no array to free.
        EXPECT_EQ(sums, reinterpret_cast<uint64_t*>(1)) << c.name;
        EXPECT_EQ(err.finish(), c.message) << c.name;
    }
}

TEST_F(FilesystemList, NoFilesGiveZeroSums)
{
    uint64_t* sums = nullptr;
    // Null arrays are accepted with a count of 0, and the list is still built, giving a zeroed sum
    // for each filesystem.
    ASSERT_EQ(vokFilesystemUsage(nullptr, nullptr, 0, &sums, 0), 0);
    int count = 0;
    vokFilesystemList(nullptr, &count);
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; i++)
        EXPECT_EQ(sums[i], 0u);
    free(sums);
    EXPECT_EQ(vokFilesystemUsage(nullptr, nullptr, 0, nullptr, 0), 0);
}

}  // namespace
