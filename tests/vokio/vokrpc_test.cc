// The URL-aware path operations over real temporary files: every operation
// under every path kind, renames and links between kinds, globbing checked
// against the shell, the traces and the URL layer's table slots.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/capture.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "vokrpc.h"
#include "vokutil.h"

namespace {

namespace fs = std::filesystem;

enum class Kind { Plain, File, Http, Ftp, Dash };

const char* kindName(Kind k)
{
    switch (k) {
    case Kind::Plain:
        return "plain";
    case Kind::File:
        return "file";
    case Kind::Http:
        return "http";
    case Kind::Ftp:
        return "ftp";
    case Kind::Dash:
        return "dash";
    }
    return "?";
}

// The absolute local path written as a path of the kind.
std::string spell(Kind k, const std::string& abs)
{
    switch (k) {
    case Kind::Plain:
        return abs;
    case Kind::File:
        return "file://" + abs;
    case Kind::Http:
        return "http://www.example.invalid" + abs;
    case Kind::Ftp:
        return "ftp://ftp.example.invalid" + abs;
    case Kind::Dash:
        return "-";
    }
    return abs;
}

// What an operation does with a path of one kind.
enum class Outcome {
    Acts,          // the runtime call on the local path
    Refused,       // -2 (NULL for Opendir), nothing touched
    NoConnection,  // -1 from the FTP side: no connection in this build
};

std::string realDir(const std::string& p)
{
    return fs::canonical(p).string();
}

// State an operation leaves for its check.
struct OpState {
    struct stat st {};
    char buf[PATH_MAX] = {};
    size_t globCount = 0;
    std::vector<std::string> globPaths;
    std::vector<std::string> entries;
    std::string cwd;
    int missingErrno = 0;
};

struct OpCase {
    const char* name;
    // Prepares the directory and returns the absolute path to operate on.
    std::function<std::string(const TempDir&)> setup;
    std::function<int(const std::string& spelled, OpState& run)> call;
    // Whether the local file system shows the operation's effect.
    std::function<bool(const TempDir&, const std::string& target, const OpState& run)> acted;
    Outcome plain, file, http, ftp, dash;
};

Outcome expected(const OpCase& op, Kind k)
{
    switch (k) {
    case Kind::Plain:
        return op.plain;
    case Kind::File:
        return op.file;
    case Kind::Http:
        return op.http;
    case Kind::Ftp:
        return op.ftp;
    case Kind::Dash:
        return op.dash;
    }
    return op.plain;
}

constexpr Outcome A = Outcome::Acts;
constexpr Outcome R = Outcome::Refused;
constexpr Outcome N = Outcome::NoConnection;

const OpCase kOps[] = {
    {"Mkdir", [](const TempDir& d) { return d.file("made"); },
     [](const std::string& p, OpState&) { return Mkdir(p.c_str(), 0755); },
     [](const TempDir&, const std::string& t, const OpState&) { return fs::is_directory(t); }, A, A, R, N, R},
    {"Chdir",
     [](const TempDir& d) {
         fs::create_directory(d.file("sub"));
         return d.file("sub");
     },
     [](const std::string& p, OpState& run) {
         int rc = Chdir(p.c_str());
         run.cwd = fs::current_path().string();
         return rc;
     },
     [](const TempDir&, const std::string& t, const OpState& run) { return run.cwd == realDir(t); }, A, A, A, N, R},
    {"Rmdir",
     [](const TempDir& d) {
         fs::create_directory(d.file("sub"));
         return d.file("sub");
     },
     [](const std::string& p, OpState&) { return Rmdir(p.c_str()); },
     [](const TempDir&, const std::string& t, const OpState&) { return !fs::exists(t); }, A, A, R, N, R},
    {"Unlink", [](const TempDir& d) { return d.write("victim", "bytes"); },
     [](const std::string& p, OpState&) { return Unlink(p.c_str()); },
     [](const TempDir&, const std::string& t, const OpState&) { return !fs::exists(t); }, A, A, R, N, R},
    {"Stat", [](const TempDir& d) { return d.write("five", "12345"); },
     [](const std::string& p, OpState& run) { return Stat(p.c_str(), &run.st); },
     [](const TempDir&, const std::string&, const OpState& run) { return run.st.st_size == 5; }, A, A, A, N, R},
    {"Lstat", [](const TempDir& d) { return d.write("five", "12345"); },
     [](const std::string& p, OpState& run) { return Lstat(p.c_str(), &run.st); },
     [](const TempDir&, const std::string&, const OpState& run) { return run.st.st_size == 5; }, A, A, A, N, R},
    {"Readlink",
     [](const TempDir& d) {
         // A link whose target text is its own path.
         std::string self = d.file("self");
         fs::create_symlink(self, self);
         return self;
     },
     [](const std::string& p, OpState& run) {
         int rc = Readlink(p.c_str(), run.buf, sizeof run.buf);
         return rc > 0 && static_cast<size_t>(rc) == strlen(run.buf) ? 0 : rc;
     },
     [](const TempDir&, const std::string& t, const OpState& run) { return t == run.buf; }, A, A, A, N, R},
    {"Access", [](const TempDir& d) { return d.write("readable", "x"); },
     [](const std::string& p, OpState& run) {
         // Acting on the local file shows as ENOENT for a name beside it.
         errno = 0;
         run.missingErrno = Access((p + "-missing").c_str(), R_OK) == -1 ? errno : 0;
         return Access(p.c_str(), R_OK);
     },
     [](const TempDir&, const std::string&, const OpState& run) { return run.missingErrno == ENOENT; }, A, A, A, A,
     R},
    {"Glob",
     [](const TempDir& d) {
         d.write("g1", "");
         d.write("g2", "");
         d.write("h1", "");
         return d.file("g*");
     },
     [](const std::string& p, OpState& run) {
         glob_t g{};
         int rc = Glob(p.c_str(), 0, nullptr, &g);
         if (rc == 0) {
             run.globCount = g.gl_pathc;
             for (size_t i = 0; i < g.gl_pathc; i++)
                 run.globPaths.push_back(g.gl_pathv[i]);
             Globfree(&g);
         }
         return rc;
     },
     [](const TempDir& d, const std::string&, const OpState& run) {
         return run.globPaths == std::vector<std::string>{d.file("g1"), d.file("g2")};
     },
     A, A, A, N, R},
    {"Opendir",
     [](const TempDir& d) {
         fs::create_directory(d.file("listed"));
         d.write("listed/inside", "");
         return d.file("listed");
     },
     [](const std::string& p, OpState& run) {
         DIR* dir = Opendir(p.c_str());
         if (dir == nullptr)
             return errno == 0 ? -2 : -1;
         while (struct dirent* e = Readdir(dir))
             run.entries.push_back(e->d_name);
         return Closedir(dir);
     },
     [](const TempDir&, const std::string&, const OpState& run) {
         return std::find(run.entries.begin(), run.entries.end(), "inside") != run.entries.end();
     },
     A, A, A, A, R},
};

struct KindOp {
    Kind kind;
    const OpCase* op;
};

std::vector<KindOp> allKindOps()
{
    std::vector<KindOp> v;
    for (const OpCase& op : kOps)
        for (Kind k : {Kind::Plain, Kind::File, Kind::Http, Kind::Ftp, Kind::Dash})
            v.push_back({k, &op});
    return v;
}

class PathOps : public ::testing::TestWithParam<KindOp> {
protected:
    void SetUp() override { saved_ = fs::current_path(); }
    void TearDown() override
    {
        fs::current_path(saved_);
        vokioResetState();
    }
    TempDir dir;

private:
    fs::path saved_;
};

TEST_P(PathOps, ActsRefusesOrAsksTheServerByKind)
{
    const KindOp& c = GetParam();
    std::string target = c.op->setup(dir);
    OpState run;
    errno = 0;
    int rc = c.op->call(spell(c.kind, target), run);
    switch (expected(*c.op, c.kind)) {
    case Outcome::Acts:
        EXPECT_EQ(rc, 0) << strerror(errno);
        EXPECT_TRUE(c.op->acted(dir, target, run)) << "no effect on " << target;
        break;
    case Outcome::Refused:
        EXPECT_EQ(rc, -2);
        EXPECT_FALSE(c.op->acted(dir, target, run)) << "refused, yet acted on " << target;
        break;
    case Outcome::NoConnection:
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(c.op->acted(dir, target, run)) << "FTP URL acted on the local " << target;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(KindByOperation, PathOps, ::testing::ValuesIn(allKindOps()),
                         [](const ::testing::TestParamInfo<KindOp>& info) {
                             return std::string(info.param.op->name) + "_" + kindName(info.param.kind);
                         });

class PathOpsTest : public ::testing::Test {
protected:
    void TearDown() override { vokioResetState(); }
    TempDir dir;
};

TEST_F(PathOpsTest, LocalFailuresGiveMinusOneWithTheErrorNumber)
{
    struct Case {
        const char* name;
        std::function<int()> call;
        int err;
    };
    fs::create_directory(dir.file("exists"));
    dir.write("plain", "x");
    std::string missing = dir.file("missing");
    struct stat st;
    const Case cases[] = {
        {"mkdir over a directory", [&] { return Mkdir(dir.file("exists").c_str(), 0755); }, EEXIST},
        {"rmdir of nothing", [&] { return Rmdir(("file://" + missing).c_str()); }, ENOENT},
        {"chdir into a file", [&] { return Chdir(dir.file("plain").c_str()); }, ENOTDIR},
        {"unlink of nothing", [&] { return Unlink(missing.c_str()); }, ENOENT},
        {"stat of nothing", [&] { return Stat(("http://h" + missing).c_str(), &st); }, ENOENT},
        {"access of nothing", [&] { return Access(("ftp://h" + missing).c_str(), F_OK); }, ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name << ": " << strerror(errno);
    }
    errno = 0;
    EXPECT_EQ(Opendir(missing.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathOpsTest, LstatDescribesTheLinkAndStatItsTarget)
{
    std::string target = dir.write("five", "12345");
    std::string link = dir.file("link");
    fs::create_symlink(target, link);
    struct stat st {};
    ASSERT_EQ(Lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(target.size()));
    ASSERT_EQ(Stat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 5);
    char buf[64];
    errno = 0;
    EXPECT_EQ(Readlink(target.c_str(), buf, sizeof buf), -1) << "not a link";
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(PathOpsTest, ReadlinkNeverWritesPastTheBuffer)
{
    std::string path = dir.file("name");
    fs::create_symlink(path, path);
    std::vector<char> buf(path.size() + 8, '#');
    errno = 0;
    EXPECT_EQ(Readlink(path.c_str(), buf.data(), path.size()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(buf.size(), '#'));
    EXPECT_EQ(Readlink(path.c_str(), buf.data(), path.size() + 1), static_cast<int>(path.size()));
    EXPECT_EQ(std::string(buf.data()), path);
}

// Renames and links between kinds: the result and what the directory holds
// afterwards ("old" and "target" start as files with those contents).
struct TwoPathCase {
    const char* name;
    Kind oldKind;
    const char* oldHost;  // host for URL kinds; NULL: the kind's default
    const char* oldName;
    Kind newKind;
    const char* newHost;
    const char* newName;
    int rc;
    int err;               // errno after a -1
    const char* oldAfter;  // content of "old" afterwards, NULL: gone
    const char* targetAfter;
};

std::string spellAt(Kind k, const char* host, const std::string& abs)
{
    if (host == nullptr || (k != Kind::Ftp && k != Kind::File && k != Kind::Http))
        return spell(k, abs);
    std::string s = spell(k, abs);
    std::string scheme = s.substr(0, s.find("://") + 3);
    return scheme + host + abs;
}

class RenameTest : public ::testing::TestWithParam<TwoPathCase> {
protected:
    void TearDown() override { vokioResetState(); }
    TempDir dir;
};

TEST_P(RenameTest, ResultAndFilesAfterwards)
{
    const TwoPathCase& c = GetParam();
    dir.write("old", "old content");
    dir.write("target", "target content");
    std::string from = spellAt(c.oldKind, c.oldHost, dir.file(c.oldName));
    std::string to = spellAt(c.newKind, c.newHost, dir.file(c.newName));
    errno = 0;
    EXPECT_EQ(Rename(from.c_str(), to.c_str()), c.rc) << from << " -> " << to;
    if (c.rc == -1) {
        EXPECT_EQ(errno, c.err) << strerror(errno);
    }
    if (c.oldAfter)
        EXPECT_EQ(readFile(dir.file("old")), c.oldAfter);
    else
        EXPECT_FALSE(fs::exists(dir.file("old")));
    EXPECT_EQ(readFile(dir.file("target")), c.targetAfter);
}

const TwoPathCase kRenames[] = {
    {"SameTextTouchesNothing", Kind::Plain, nullptr, "missing", Kind::Plain, nullptr, "missing", 0, 0,
     "old content", "target content"},
    {"PlainReplacesTarget", Kind::Plain, nullptr, "old", Kind::Plain, nullptr, "target", 0, 0, nullptr,
     "old content"},
    {"FailedRenameKeepsTarget", Kind::Plain, nullptr, "missing", Kind::Plain, nullptr, "target", -1, ENOENT,
     "old content", "target content"},
    {"FileUrls", Kind::File, nullptr, "old", Kind::File, nullptr, "target", 0, 0, nullptr, "old content"},
    {"PlainOldFileNew", Kind::Plain, nullptr, "old", Kind::File, nullptr, "target", 0, 0, nullptr,
     "old content"},
    {"HttpNewRefused", Kind::Plain, nullptr, "old", Kind::Http, nullptr, "target", -2, 0, "old content",
     "target content"},
    {"HttpOldRefused", Kind::Http, nullptr, "old", Kind::File, nullptr, "target", -2, 0, "old content",
     "target content"},
    {"DashOldRefused", Kind::Dash, nullptr, "old", Kind::Plain, nullptr, "target", -2, 0, "old content",
     "target content"},
    {"DashNewRefused", Kind::Plain, nullptr, "old", Kind::Dash, nullptr, "target", -2, 0, "old content",
     "target content"},
    {"FtpOtherHostRefused", Kind::Ftp, "one.invalid", "old", Kind::Ftp, "two.invalid", "target", -2, 0,
     "old content", "target content"},
    {"FtpPlainOldRefused", Kind::Plain, nullptr, "old", Kind::Ftp, nullptr, "target", -2, 0, "old content",
     "target content"},
    {"FtpSameHostOtherCaseAsksServer", Kind::Ftp, "u@Host.Invalid", "old", Kind::Ftp, "U@host.invalid", "target",
     -1, 0, "old content", "target content"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, RenameTest, ::testing::ValuesIn(kRenames),
                         [](const ::testing::TestParamInfo<TwoPathCase>& info) { return info.param.name; });

class LinkTest : public ::testing::TestWithParam<TwoPathCase> {
protected:
    void TearDown() override { vokioResetState(); }
    TempDir dir;
};

// Local paths get a real hard link ("target" content: the new name
// afterwards, NULL when none); refused kinds and FTP make nothing, and
// neither text is written.
TEST_P(LinkTest, ResultAndLinkMade)
{
    const TwoPathCase& c = GetParam();
    dir.write("old", "old content");
    std::string from = spellAt(c.oldKind, c.oldHost, dir.file(c.oldName));
    std::string to = spellAt(c.newKind, c.newHost, dir.file(c.newName));
    const std::string fromBefore = from, toBefore = to;
    errno = 0;
    EXPECT_EQ(Link(from.c_str(), to.c_str()), c.rc) << from << " -> " << to;
    if (c.rc == -1) {
        EXPECT_EQ(errno, c.err) << strerror(errno);
    }
    EXPECT_EQ(from, fromBefore);
    EXPECT_EQ(to, toBefore);
    if (c.targetAfter) {
        EXPECT_EQ(readFile(dir.file(c.newName)), c.targetAfter);
        EXPECT_TRUE(fs::equivalent(dir.file("old"), dir.file(c.newName)));
    } else if (std::string(c.newName) != "old") {
        EXPECT_FALSE(fs::exists(dir.file(c.newName)));
    }
    EXPECT_EQ(readFile(dir.file("old")), "old content");
}

const TwoPathCase kLinks[] = {
    {"Plain", Kind::Plain, nullptr, "old", Kind::Plain, nullptr, "new", 0, 0, nullptr, "old content"},
    {"FileUrls", Kind::File, nullptr, "old", Kind::File, nullptr, "new", 0, 0, nullptr, "old content"},
    {"ExistingNewNameFails", Kind::Plain, nullptr, "old", Kind::Plain, nullptr, "old", -1, EEXIST, nullptr,
     nullptr},
    {"MissingOldFails", Kind::Plain, nullptr, "missing", Kind::Plain, nullptr, "new", -1, ENOENT, nullptr,
     nullptr},
    {"PlainOldFileNewRefused", Kind::Plain, nullptr, "old", Kind::File, nullptr, "new", -2, 0, nullptr, nullptr},
    {"HttpNewRefused", Kind::Http, nullptr, "old", Kind::Http, nullptr, "new", -2, 0, nullptr, nullptr},
    {"HttpOldRefused", Kind::Http, nullptr, "old", Kind::Plain, nullptr, "new", -2, 0, nullptr, nullptr},
    {"DashRefused", Kind::Dash, nullptr, "old", Kind::Plain, nullptr, "new", -2, 0, nullptr, nullptr},
    {"FtpOtherHostRefused", Kind::Ftp, "one.invalid", "old", Kind::Ftp, "two.invalid", "new", -2, 0, nullptr,
     nullptr},
    {"FtpSameHostOtherCase", Kind::Ftp, "Host.Invalid", "old", Kind::Ftp, "host.invalid", "new", 0, 0, nullptr,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Kinds, LinkTest, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<TwoPathCase>& info) { return info.param.name; });

// Glob against the shell's own expansion of the same pattern, in a
// directory of names that exercise sorting, hidden files and classes.
struct GlobCase {
    const char* name;
    const char* pattern;
};

class GlobVsShell : public ::testing::TestWithParam<GlobCase> {
protected:
    void TearDown() override { vokioResetState(); }
    TempDir dir;
};

TEST_P(GlobVsShell, SameMatchesInTheSameOrder)
{
    for (const char* f : {"a1", "a2", "B", "ab.c", ".hidden", "b10", "b9", "z.c"})
        dir.write(f, "");
    fs::create_directory(dir.file("sub"));
    dir.write("sub/x", "");
    dir.write("sub/y.c", "");
    std::string pattern = dir.file(GetParam().pattern);

    RunResult sh = runCommand("LC_ALL=C; export LC_ALL; printf '%s\\n' " + pattern);
    ASSERT_EQ(sh.status, 0);

    for (Kind k : {Kind::Plain, Kind::File, Kind::Http}) {
        glob_t g{};
        // The shell leaves a pattern without matches as it is.
        ASSERT_EQ(Glob(spell(k, pattern).c_str(), GLOB_NOCHECK, nullptr, &g), 0) << kindName(k);
        std::string ours;
        for (size_t i = 0; i < g.gl_pathc; i++)
            ours += std::string(g.gl_pathv[i]) + "\n";
        Globfree(&g);
        EXPECT_EQ(ours, sh.out) << kindName(k);
    }
}

const GlobCase kGlobs[] = {
    {"Star", "*"},           {"Prefix", "a*"},         {"OneChar", "?"},   {"Suffix", "*.c"},
    {"Class", "[ab]*"},      {"Range", "b[0-9]*"},     {"Negated", "[!a]*"}, {"Subdirectory", "*/*"},
    {"Hidden", ".h*"},       {"NoMatch", "nothing*"},
};

INSTANTIATE_TEST_SUITE_P(Patterns, GlobVsShell, ::testing::ValuesIn(kGlobs),
                         [](const ::testing::TestParamInfo<GlobCase>& info) { return info.param.name; });

TEST_F(PathOpsTest, GlobWithoutMatchesAndOfStandardInput)
{
    glob_t g{};
    EXPECT_EQ(Glob(dir.file("none*").c_str(), 0, nullptr, &g), GLOB_NOMATCH);
    Globfree(&g);
    glob_t d{};
    EXPECT_EQ(Glob("-", 0, nullptr, &d), -2);
}

TEST_F(PathOpsTest, GlobfreeOfAnFtpResultFreesTheWordBlock)
{
    glob_t g{};
    // A listing's words come as one block, as the splitter makes them.
    const char** words = nullptr;
    int count = 0;
    ASSERT_EQ(argvParseString("one two", &count, &words), 0);
    g.gl_pathc = static_cast<size_t>(count);
    g.gl_pathv = const_cast<char**>(words);
    g.gl_offs = static_cast<size_t>(-1);
    Globfree(&g);  // under ASan: a leak or a wrong free shows here
    EXPECT_EQ(g.gl_pathv, nullptr);
}

TEST_F(PathOpsTest, TracesNameTheCallAndHidePasswords)
{
    struct stat st;
    ioDebug = 1;
    CaptureFd err(2);
    EXPECT_EQ(Stat("-", &st), -2);
    EXPECT_EQ(Access("ftp://user:secret@h.invalid/x", F_OK), -1);
    EXPECT_EQ(Rename("ftp://user:secret@a.invalid/x", "ftp://b.invalid/y"), -2);
    std::string text = err.finish();
    EXPECT_NE(text.find("*** Stat(-,"), std::string::npos) << text;
    EXPECT_NE(text.find("*** Access(ftp://user:"), std::string::npos) << text;
    EXPECT_NE(text.find("*** rename old ftp://user:"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;

    ioDebug = 0;
    CaptureFd quiet(2);
    EXPECT_EQ(Stat("-", &st), -2);
    EXPECT_EQ(quiet.finish(), "");
}

TEST_F(PathOpsTest, UrlLayerTableReachesTheDirectoryOperations)
{
    std::string d = "file://" + dir.file("d");
    ASSERT_EQ(ufdio->mkdir(d.c_str(), 0700), 0);
    EXPECT_TRUE(fs::is_directory(dir.file("d")));
    EXPECT_EQ(ufdio->rmdir(d.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir.file("d")));
    std::string a = dir.write("a", "a"), b = dir.file("b");
    EXPECT_EQ(ufdio->rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(readFile(b), "a");
    EXPECT_EQ(ufdio->unlink(b.c_str()), 0);
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(ufdio->unlink("http://h.invalid/etc/passwd"), -2);

    fs::path saved = fs::current_path();
    EXPECT_EQ(ufdio->chdir(dir.path().c_str()), 0);
    EXPECT_EQ(fs::current_path(), fs::canonical(dir.path()));
    fs::current_path(saved);
}

}  // namespace
