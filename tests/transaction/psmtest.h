// Installing and erasing fixture packages with the package state machine:
// package files made byte by byte (files with owners and digests,
// scriptlets, dependencies, a payload of any compressor), a TempDir root
// with a database of its own below it, one goal run with the progress it
// reported and the messages it logged, and the records the database holds
// afterwards, read through the library and through db5.3_dump.
#ifndef VOK_TESTS_TRANSACTION_PSMTEST_H
#define VOK_TESTS_TRANSACTION_PSMTEST_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgdb.h"
#include "db/pkgset.h"
#include "depends.h"
#include "fileinfo.h"
#include "fsm.h"
#include "header.h"
#include "matchiter.h"
#include "package.h"
#include "psm.h"
#include "support/capture.h"
#include "fsmtest.h"
#include "support/pkgwriter.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "vokdb.h"
#include "voklog.h"
#include "vokmacro.h"

namespace psmtest {

// One file of a fixture package.
struct File {
    std::string path{};  // "/usr/bin/tool"
    uint16_t mode = 0100644;
    std::string data{};  // contents, or a symbolic link's target
    std::string user = "root";
    std::string group = "root";
    uint32_t mtime = 1500000000;
    std::optional<std::string> md5 = std::nullopt;  // default: the data's for a regular file, "" otherwise
    int32_t flags = 0;
};

// A fixture package: its files, scriptlets (each run by prog), dependencies
// and payload.
struct Spec {
    std::string name = "pkg";
    std::string version = "1.0";
    std::string release = "1";
    std::vector<File> files{};
    std::optional<std::string> pre{}, post{}, preun{}, postun{};
    std::string prog = "/bin/sh";
    std::vector<pkgdb::Dep> requireDeps{}, provideDeps{};
    uint32_t multilib = 0;  // VOKTAG_MULTILIBS when not 0
    // "gzip", "bzip2", or any other name: the archive stored as it is.
    std::string compressor = "gzip";
    std::optional<std::string> archive{};  // the payload's archive; default: the files'
    std::vector<pkgw::Entry> extra{};      // further entries of the main header, each in place of one of its tag
};

inline std::string archiveOf(const std::vector<File>& files)
{
    std::vector<pkgw::CpioFile> entries;
    for (const File& f : files) {
        pkgw::CpioFile e{"." + f.path, f.data, f.mode};
        e.mtime = f.mtime;
        entries.push_back(e);
    }
    return pkgw::cpioNewc(entries);
}

// The entries of the main header, in tag order.
inline std::vector<pkgw::Entry> headerEntries(const Spec& s)
{
    using namespace pkgw;
    std::vector<Entry> e = {
        stringArrayEntry(VOKTAG_HEADERI18NTABLE, {"C"}),
        stringEntry(VOKTAG_NAME, s.name),
        stringEntry(VOKTAG_VERSION, s.version),
        stringEntry(VOKTAG_RELEASE, s.release),
        i18nEntry(VOKTAG_SUMMARY, {"A fixture package"}),
    };
    int32_t total = 0;
    std::vector<int32_t> sizes, mtimes, flags, dirIndexes;
    std::vector<int16_t> modes, rdevs;
    std::vector<std::string> md5s, links, users, groups, bases, dirs;
    for (const File& f : s.files) {
        size_t slash = f.path.rfind('/');
        std::string dir = f.path.substr(0, slash + 1);
        size_t d = 0;
        while (d < dirs.size() && dirs[d] != dir)
            d++;
        if (d == dirs.size())
            dirs.push_back(dir);
        dirIndexes.push_back(static_cast<int32_t>(d));
        bases.push_back(f.path.substr(slash + 1));
        sizes.push_back(static_cast<int32_t>(f.data.size()));
        total += static_cast<int32_t>(f.data.size());
        mtimes.push_back(static_cast<int32_t>(f.mtime));
        flags.push_back(f.flags);
        modes.push_back(static_cast<int16_t>(f.mode));
        rdevs.push_back(0);
        md5s.push_back(f.md5 ? *f.md5 : S_ISREG(f.mode) ? fsmtest::md5Hex(f.data) : "");
        links.push_back(S_ISLNK(f.mode) ? f.data : "");
        users.push_back(f.user);
        groups.push_back(f.group);
    }
    e.push_back(int32Entry(VOKTAG_SIZE, {total}));
    auto script = [&](int32_t bodyTag, int32_t progTag, const std::optional<std::string>& body) {
        if (body) {
            e.push_back(stringEntry(bodyTag, *body));
            e.push_back(stringEntry(progTag, s.prog));
        }
    };
    script(VOKTAG_PREIN, VOKTAG_PREINPROG, s.pre);
    script(VOKTAG_POSTIN, VOKTAG_POSTINPROG, s.post);
    script(VOKTAG_PREUN, VOKTAG_PREUNPROG, s.preun);
    script(VOKTAG_POSTUN, VOKTAG_POSTUNPROG, s.postun);
    if (!s.files.empty()) {
        e.push_back(int32Entry(VOKTAG_FILESIZES, sizes));
        e.push_back(int16Entry(VOKTAG_FILEMODES, modes));
        e.push_back(int16Entry(VOKTAG_FILERDEVS, rdevs));
        e.push_back(int32Entry(VOKTAG_FILEMTIMES, mtimes));
        e.push_back(stringArrayEntry(VOKTAG_FILEMD5S, md5s));
        e.push_back(stringArrayEntry(VOKTAG_FILELINKTOS, links));
        e.push_back(int32Entry(VOKTAG_FILEFLAGS, flags));
        e.push_back(stringArrayEntry(VOKTAG_FILEUSERNAME, users));
        e.push_back(stringArrayEntry(VOKTAG_FILEGROUPNAME, groups));
    }
    auto deps = [&](int32_t nameTag, int32_t versionTag, int32_t flagsTag, const std::vector<pkgdb::Dep>& list) {
        if (list.empty())
            return;
        std::vector<std::string> names, versions;
        std::vector<int32_t> depFlags;
        for (const pkgdb::Dep& d : list) {
            names.push_back(d.name);
            versions.push_back(d.version);
            depFlags.push_back(d.flags);
        }
        e.push_back(stringArrayEntry(nameTag, names));
        e.push_back(int32Entry(flagsTag, depFlags));
        e.push_back(stringArrayEntry(versionTag, versions));
    };
    deps(VOKTAG_PROVIDENAME, VOKTAG_PROVIDEVERSION, VOKTAG_PROVIDEFLAGS, s.provideDeps);
    deps(VOKTAG_REQUIRENAME, VOKTAG_REQUIREVERSION, VOKTAG_REQUIREFLAGS, s.requireDeps);
    std::string archive = s.archive ? *s.archive : archiveOf(s.files);
    e.push_back(int32Entry(VOKTAG_ARCHIVESIZE, {static_cast<int32_t>(archive.size())}));
    if (!s.files.empty()) {
        e.push_back(int32Entry(VOKTAG_DIRINDEXES, dirIndexes));
        e.push_back(stringArrayEntry(VOKTAG_BASENAMES, bases));
        e.push_back(stringArrayEntry(VOKTAG_DIRNAMES, dirs));
    }
    e.push_back(stringEntry(VOKTAG_PAYLOADFORMAT, "cpio"));
    e.push_back(stringEntry(VOKTAG_PAYLOADCOMPRESSOR, s.compressor));
    if (s.multilib)
        e.push_back(int32Entry(VOKTAG_MULTILIBS, {static_cast<int32_t>(s.multilib)}));
    for (const Entry& x : s.extra) {
        std::erase_if(e, [&x](const Entry& old) { return old.tag == x.tag; });
        e.push_back(x);
    }
    std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return e;
}

// The whole package file: lead, signature (size and MD5), main header,
// payload.
inline std::string packageBytes(const Spec& s)
{
    pkgw::Lead lead;
    lead.name = s.name + "-" + s.version + "-" + s.release;
    std::string header = pkgw::kHeaderMagic + pkgw::regionBlob(VOKTAG_HEADERIMMUTABLE, headerEntries(s));
    std::string archive = s.archive ? *s.archive : archiveOf(s.files);
    std::string payload = s.compressor == "gzip"    ? pkgw::gzipBytes(archive)
                          : s.compressor == "bzip2" ? pkgw::bzip2Bytes(archive)
                                                    : archive;
    std::string signedPart = header + payload;
    return pkgw::leadBytes(lead) +
           pkgw::signatureSection(5, pkgw::signatureBlob(static_cast<int64_t>(signedPart.size()),
                                                         pkgw::md5Bytes(signedPart))) +
           signedPart;
}

// One progress report.
struct Note {
    int kind;
    unsigned long amount, total;
    std::string package;  // name-version-release of the header it came with
    bool operator==(const Note&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Note& n)
{
    return os << "{" << n.kind << ", " << n.amount << ", " << n.total << ", " << n.package << "}";
}

// What one goal run gave.
struct Outcome {
    int rc = -1;
    std::vector<Note> notes{};
    std::vector<const void*> keys{};  // the key each note came with
    std::string log{};  // what it printed on standard error, then the messages the log kept
};

// A TempDir root with a database below it ("%{_dbpath}" /var/lib/vok,
// Berkeley DB), the library's process-wide state fresh, and the goals run
// on fixture packages there. The log keeps its records; log() shows them.
class PsmTest : public ::testing::Test {
protected:
    static constexpr const char* kDbPath = "/var/lib/vok";
    // The caller's key of every package installed, handed back with its notes.
    static constexpr const char* kKey = "the caller's key";

    void SetUp() override
    {
        macroResetState();
        vokdbResetState();
        logReset();
        logSetCallback(dbsupport::keepRecords);
        logSetMask((1 << (LOGPRI_DEBUG + 1)) - 1);
        root_ = outer_.file("root");
        std::filesystem::create_directories(root_ + kDbPath);
        dbsupport::define("_dbpath", kDbPath);
        dbsupport::define("_dbapi", "3");
        ASSERT_EQ(vokdbCreate(root_.c_str(), 0644), 0) << log();
        openDb();
    }
    void TearDown() override
    {
        closeDb();
        logReset();
        macroResetState();
        vokdbResetState();
    }

    void openDb()
    {
        if (db_ == nullptr) {
            ASSERT_EQ(vokdbOpen(root_.c_str(), &db_, O_RDWR, 0644), 0) << log();
        }
    }
    void closeDb()
    {
        if (db_)
            vokdbClose(db_);
        db_ = nullptr;
    }

    static std::string log() { return dbsupport::logged(); }
    std::string at(const std::string& path) const { return root_ + path; }
    bool exists(const std::string& path) const
    {
        struct stat st {};
        return lstat(at(path).c_str(), &st) == 0;
    }
    // Runs body in a child (a full disk, another user) with the database
    // closed in the parent, which opens it again afterwards; the child
    // opens its own (openDb). The child's exit status, -1 for a signal.
    int inChild(const std::function<int()>& body)
    {
        closeDb();
        int status = fsmtest::inChild(body);
        openDb();
        return status;
    }
    // A static shell as /bin/sh of the root, for scriptlets whose child
    // enters it; false when the machine has none.
    bool putShell() const
    {
        const char* busybox = "/bin/busybox";
        if (access(busybox, X_OK) != 0)
            return false;
        std::filesystem::create_directories(at("/bin"));
        std::filesystem::copy_file(busybox, at("/bin/busybox"), std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(at("/bin/sh"));
        std::filesystem::create_symlink("busybox", at("/bin/sh"));
        return true;
    }

    // Writes the package file of s beside the root; its path.
    std::string writePackage(const Spec& s) const
    {
        return outer_.write(s.name + "-" + s.version + "-" + s.release + ".pkg", packageBytes(s));
    }

    // Installs the package file below the root with the flags; the
    // package stream is opened with mode, and prepare (when set) sees the
    // FileInfo before the goal runs (file actions, replaced files).
    Outcome install(const std::string& packageFile, uint32_t flags = 0, const char* mode = "r.ufdio")
    {
        Outcome run;
        logFreeRecords();
        FD_t fd = Fopen(packageFile.c_str(), mode);
        EXPECT_TRUE(fd != nullptr && Ferror(fd) == 0) << packageFile;
        if (fd == nullptr)
            return run;
        Header* h = nullptr;
        if (vokReadPackageHeader(fd, &h, nullptr, nullptr, nullptr) != READ_OK) {
            ADD_FAILURE() << "cannot read " << packageFile << ": " << log();
            Fclose(fd);
            return run;
        }
        TransactionSet* ts = newSet(flags, &run);
        voktransAddInstall(ts, h, fd, kKey, 0, nullptr);
        FileInfo fi{};
        fi.type = TR_ADDED;
        fiLoad(h, &fi);
        fi.package = &ts->added.packages[ts->added.count - 1];
        if (prepare)
            prepare(fi);
        runGoal(ts, fi, PSM_GOAL_INSTALL, run);
        hdrFree(h);
        Fclose(fd);
        return run;
    }
    Outcome install(const Spec& s, uint32_t flags = 0) { return install(writePackage(s), flags); }
    std::function<void(FileInfo&)> prepare{};

    // Erases the installed package of that instance.
    Outcome erase(uint32_t instance, uint32_t flags = 0)
    {
        Outcome run;
        logFreeRecords();
        FileInfo fi{};
        fi.type = TR_REMOVED;
        {
            MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, &instance, sizeof instance);
            Header* h = mi ? vokdbIteratorNext(mi) : nullptr;
            if (h == nullptr) {
                vokdbIteratorFree(mi);
                ADD_FAILURE() << "no package record " << instance;
                return run;
            }
            fiLoad(h, &fi);
            vokdbIteratorFree(mi);
        }
        fi.record = instance;
        for (int i = 0; i < fi.fileCount; i++)
            fi.actions[i] = FA_ERASE;
        runGoal(newSet(flags, &run), fi, PSM_GOAL_ERASE, run);
        return run;
    }
    Outcome erase(const std::string& name, uint32_t flags = 0) { return erase(instanceOf(name), flags); }

    // The instance of the installed package of that name (the first), 0
    // when there is none.
    uint32_t instanceOf(const std::string& name) const
    {
        MatchIterator* mi = vokdbIteratorNew(db_, VOKTAG_NAME, name.c_str(), 0);
        uint32_t instance = 0;
        if (mi && vokdbIteratorNext(mi))
            instance = vokdbIteratorOffset(mi);
        vokdbIteratorFree(mi);
        return instance;
    }
    // A copy of the installed header of that instance (hdrFree it), or NULL.
    Header* recordOf(uint32_t instance) const
    {
        MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, &instance, sizeof instance);
        Header* h = mi ? vokdbIteratorNext(mi) : nullptr;
        Header* copy = h ? hdrCopy(h) : nullptr;
        vokdbIteratorFree(mi);
        return copy;
    }
    // The installed packages through the library, and as the Packages
    // file holds them by db5.3_dump (which the test checks agree).
    pkgset::Names installed()
    {
        pkgset::Names viaLibrary = pkgset::packagesOf(db_);
        vokdbSyncAll(db_);
        pkgset::Names onDisk = pkgset::packagesInFile(at(std::string(kDbPath) + "/Packages"));
        EXPECT_EQ(viaLibrary, onDisk) << "the library and db5.3_dump disagree";
        return viaLibrary;
    }

    TempDir outer_;
    std::string root_;
    Database* db_ = nullptr;

private:
    static void* notify(const Header* h, int32_t kind, unsigned long amount, unsigned long total, const void* key,
                        void* data)
    {
        std::string package = h ? pkgset::nvr(const_cast<Header*>(h)) : "";
        static_cast<Outcome*>(data)->notes.push_back({kind, amount, total, package});
        static_cast<Outcome*>(data)->keys.push_back(key);
        return nullptr;
    }
    // Runs the goal on fi with what it printed kept, then frees fi and ts.
    static void runGoal(TransactionSet* ts, FileInfo& fi, int goal, Outcome& run)
    {
        PackageStateMachine psm{};
        psm.ts = ts;
        psm.fi = &fi;
        CaptureFd printed(2);
        run.rc = psmRunStage(&psm, goal);
        run.log = printed.finish() + log();
        fiFree(&fi);
        voktransFree(ts);
    }
    TransactionSet* newSet(uint32_t flags, Outcome* run)
    {
        TransactionSet* ts = voktransNew(db_, root_.c_str());
        ts->flags = flags;
        ts->tid = 0x5eed;
        ts->notifyFn = &PsmTest::notify;
        ts->notifyArg = run;
        return ts;
    }
};

}  // namespace psmtest

#endif
