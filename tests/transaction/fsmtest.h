// Helpers of the file state machine tests: package headers and archives
// made from a list of files or from a real tree, a FileInfo prepared for
// install the way the package state machine prepares it, one install run
// into a root with its notifications, and tree descriptions to compare.
#ifndef VOK_TESTS_TRANSACTION_FSMTEST_H
#define VOK_TESTS_TRANSACTION_FSMTEST_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpio.h"
#include "db/pkgdb.h"
#include "depends.h"
#include "fileinfo.h"
#include "fsm.h"
#include "hdrutil.h"
#include "header.h"
#include "support/child.h"
#include "support/pkgwriter.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "vokio.h"

namespace fsmtest {

// One file of a package, as its header lists it.
struct File {
    std::string path{};  // "/usr/bin/x"
    uint16_t mode = 0100644;
    std::string data{};  // contents, or a symbolic link's target
    uint32_t mtime = 1500000000;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t flags = 0;
    std::optional<std::string> md5 = std::nullopt;  // default: the data's for a regular file, "" otherwise
};

inline std::string md5Hex(std::string_view data)
{
    static const char digits[] = "0123456789abcdef";
    std::string raw = pkgw::md5Bytes(data), hex;
    for (unsigned char c : raw) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

inline std::string md5Of(const File& f)
{
    if (f.md5)
        return *f.md5;
    return S_ISREG(f.mode) ? md5Hex(f.data) : "";
}

// The header of package "pkg-1.0-1" listing the files in the order given;
// ARCHIVESIZE when archiveSize is not 0.
inline Header* makeHeader(const std::vector<File>& files, uint32_t archiveSize = 0)
{
    pkgdb::Package p;
    p.name = "pkg";
    p.version = "1.0";
    p.release = "1";
    p.archiveSize = archiveSize;
    for (const File& f : files) {
        p.files.push_back(f.path);
        p.fileModes.push_back(static_cast<int16_t>(f.mode));
        p.fileSizes.push_back(static_cast<int32_t>(f.data.size()));
        p.fileMtimes.push_back(static_cast<int32_t>(f.mtime));
        p.fileFlags.push_back(static_cast<int32_t>(f.flags));
        p.fileMd5s.push_back(md5Of(f));
        p.fileLinks.push_back(S_ISLNK(f.mode) ? f.data : "");
    }
    return pkgdb::makeHeader(p);
}

// The archive entry of a file: "." and its path as the name.
inline pkgw::CpioFile entryOf(const File& f)
{
    pkgw::CpioFile e{"." + f.path, f.data, f.mode};
    e.mtime = f.mtime;
    e.uid = f.uid;
    e.gid = f.gid;
    return e;
}

// A member of a hard-link set in an archive: members share ino 77 and
// carry the link count.
inline pkgw::CpioFile member(const std::string& name, const std::string& data, uint32_t nlink)
{
    pkgw::CpioFile e{name, data, 0100644};
    e.ino = 77;
    e.nlink = nlink;
    e.mtime = 1500000000;
    return e;
}

inline std::string archiveOf(const std::vector<File>& files)
{
    std::vector<pkgw::CpioFile> entries;
    for (const File& f : files)
        entries.push_back(entryOf(f));
    return pkgw::cpioNewc(entries);
}

// A FileInfo loaded from the header of the files and prepared as the
// package state machine does it: the paths in header order, the owners of
// the files. TR_ADDED installs, TR_REMOVED erases (or repackages).
class Package {
public:
    explicit Package(const std::vector<File>& files, uint32_t archiveSize = 0, int32_t type = TR_ADDED)
        : Package(makeHeader(files, archiveSize), files, type)
    {
    }
    Package(Header* h, const std::vector<File>& files, int32_t type = TR_ADDED)
    {
        fi.type = type;
        fiLoad(h, &fi);
        int count = 0;
        vokBuildFileList(h, &fi.paths, &count);
        hdrFree(h);
        if (fi.fileCount > 0 && static_cast<size_t>(fi.fileCount) == files.size()) {
            fi.fileUids = static_cast<uint32_t*>(calloc(files.size(), sizeof(uint32_t)));
            fi.fileGids = static_cast<uint32_t*>(calloc(files.size(), sizeof(uint32_t)));
            for (size_t i = 0; i < files.size(); i++) {
                fi.fileUids[i] = files[i].uid;
                fi.fileGids[i] = files[i].gid;
            }
        }
    }
    ~Package() { fiFree(&fi); }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    void setAction(int i, int action) { fi.actions[i] = action; }
    void setActions(int action)
    {
        for (int i = 0; i < fi.fileCount; i++)
            fi.actions[i] = action;
    }

    FileInfo fi{};
};

struct Note {
    int what;
    unsigned long amount, total;
};

// The transaction set of a run below root.
class Set {
public:
    Set(const std::string& root, uint32_t flags, int32_t tid)
    {
        ts = voktransNew(nullptr, root.c_str());
        ts->flags = flags;
        ts->tid = tid;
        ts->notifyFn = &Set::notify;
        ts->notifyArg = &notes;
    }
    ~Set() { voktransFree(ts); }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

    static void* notify(const Header*, int32_t kind, unsigned long amount, unsigned long total, const void*,
                        void* data)
    {
        static_cast<std::vector<Note>*>(data)->push_back({kind, amount, total});
        return nullptr;
    }

    TransactionSet* ts;
    std::vector<Note> notes;
};

struct Installed {
    int rc = -1;      // fsmStart's result
    int finish = -1;  // fsmFinish's result
    std::string failed;
    unsigned archiveSize = 0;
    std::vector<Note> notes;
    // The run's outcome: the first error of the two.
    int result() const { return rc != 0 ? rc : finish; }
};

// Runs goal over pkg below root with the archive stream fd (NULL for none).
inline Installed runGoal(Package& pkg, int goal, const std::string& root, FD_t fd, uint32_t flags = 0,
                         int32_t tid = 0x1234)
{
    Installed run;
    Set set(root, flags, tid);
    char* failed = nullptr;
    run.rc = fsmStart(pkg.fi.fsm, goal, set.ts, &pkg.fi, fd, &run.archiveSize, &failed);
    run.finish = fsmFinish(pkg.fi.fsm);
    if (failed)
        run.failed = failed;
    free(failed);
    run.notes = set.notes;
    return run;
}

// Installs pkg from the archive file (opened with mode) below root.
inline Installed install(Package& pkg, const std::string& root, const std::string& archive, uint32_t flags = 0,
                   int32_t tid = 0x1234, const char* mode = "r.ufdio")
{
    FD_t fd = Fopen(archive.c_str(), mode);
    if (fd == nullptr || Ferror(fd)) {
        if (fd)
            Fclose(fd);
        return Installed{};
    }
    Installed run = runGoal(pkg, FSM_GOAL_INSTALL, root, fd, flags, tid);
    Fclose(fd);
    return run;
}

using ::inChild;

// Every name below root, as a path inside it ("/usr"), in order.
inline std::vector<std::string> namesBelow(const std::string& root)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        out.push_back("/" + e.path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A run's temporary root, with a sentinel directory beside it that holds
// one file no run may change, remove or add to.
class RootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = outer_.file("root");
        sentinel_ = outer_.file("sentinel");
        std::filesystem::create_directory(root_);
        std::filesystem::create_directory(sentinel_);
        outer_.write("sentinel/x", kSentinel);
    }
    void TearDown() override
    {
        EXPECT_EQ(namesBelow(sentinel_), std::vector<std::string>{"/x"}) << "the run reached outside its root";
        EXPECT_EQ(readFile(sentinel_ + "/x"), kSentinel) << "the run reached outside its root";
    }
    std::string at(const std::string& path) const { return root_ + path; }
    // Every name below the root, in order.
    std::vector<std::string> names() const { return namesBelow(root_); }
    // Writes bytes at path inside the root, with the directories on its way.
    void put(const std::string& path, const std::string& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(at(path)).parent_path());
        outer_.write("root" + path, bytes);
    }

    static constexpr const char* kSentinel = "outside the root";
    TempDir outer_;
    std::string root_, sentinel_;
};

// Every entry below dir as a package file at "/" + its relative path, in
// path order; owners, modes and times as they are.
inline std::vector<File> filesOfTree(const std::string& dir)
{
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        paths.push_back(e.path().lexically_relative(dir).string());
    std::sort(paths.begin(), paths.end());
    std::vector<File> files;
    for (const std::string& rel : paths) {
        std::string full = dir + "/" + rel;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0)
            continue;
        File f;
        f.path = "/" + rel;
        f.mode = static_cast<uint16_t>(st.st_mode);
        f.mtime = static_cast<uint32_t>(st.st_mtime);
        f.uid = st.st_uid;
        f.gid = st.st_gid;
        if (S_ISREG(st.st_mode))
            f.data = readFile(full);
        else if (S_ISLNK(st.st_mode))
            f.data = std::filesystem::read_symlink(full).string();
        files.push_back(f);
    }
    return files;
}

// What find and stat say of a tree, line by line in path order: type,
// permission bits, link count, modification time (of directories and
// links only when withAllTimes), link target; then each hard-link group.
inline std::string describeTree(const std::string& dir, bool withAllTimes = true)
{
    std::string q = shellQuote(dir);
    RunResult list = runCommand("cd " + q + " && find . -mindepth 1 \\( -type d -o -type l \\) -printf '%p %y %m %n " +
                                (withAllTimes ? "%Ts" : "-") + " %l\\n' -o -printf '%p %y %m %n %Ts %l\\n' | sort");
    RunResult groups = runCommand("cd " + q + " && find . -mindepth 1 ! -type d -links +1 -printf '%i %p\\n' | sort");
    std::map<std::string, std::vector<std::string>> byInode;
    size_t start = 0;
    while (start < groups.out.size()) {
        size_t end = groups.out.find('\n', start);
        std::string line = groups.out.substr(start, end - start);
        start = end == std::string::npos ? groups.out.size() : end + 1;
        size_t space = line.find(' ');
        if (space != std::string::npos)
            byInode[line.substr(0, space)].push_back(line.substr(space + 1));
    }
    std::vector<std::string> sets;
    for (auto& [inode, members] : byInode) {
        std::sort(members.begin(), members.end());
        std::string set = "links:";
        for (const std::string& m : members)
            set += " " + m;
        sets.push_back(set);
    }
    std::sort(sets.begin(), sets.end());
    std::string out = list.out;
    for (const std::string& s : sets)
        out += s + "\n";
    return out;
}

// Whether two trees hold the same contents (diff -r; links compared as
// links); the difference when not. diff names every pair of FIFOs and of
// devices, which describeTree compares.
inline std::string diffTrees(const std::string& a, const std::string& b)
{
    RunResult r = runCommand("diff -r --no-dereference " + shellQuote(a) + " " + shellQuote(b) +
                             " 2>&1 | grep -v -e ' is a fifo while file .* is a fifo$'"
                             " -e ' is a character special file while file .* is a character special file$'");
    return r.out;
}

}  // namespace fsmtest

#endif
