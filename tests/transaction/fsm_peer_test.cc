// Archives made by GNU cpio and bsdcpio from a real tree, installed through
// the file state machine with a header that lists the tree, give the tree
// that cpio -idm and bsdcpio -idm extract from the same archive.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fsmtest.h"

namespace fs = std::filesystem;
using fsmtest::File;
using fsmtest::Installed;
using fsmtest::Package;

namespace {

// The name becomes the suffix of the generated test names, so it has to be unique and made of
// letters, digits or underscores. The create command is spliced unquoted into a shell line.
struct Peer {
    const char* name;
    const char* program;
    const char* create;  // run in the tree, names on standard input
    const char* extract;  // run in an empty directory, the archive on standard input
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Peer. Without
// it a parameter would be printed as raw bytes.
void PrintTo(const Peer& p, std::ostream* os)
{
    *os << p.name;
}

const Peer kPeers[] = {
    {"GnuCpio", "cpio", "cpio -o -H newc --quiet", "cpio -idm --quiet"},
    {"Bsdcpio", "bsdcpio", "bsdcpio -o --format newc --quiet", "bsdcpio -idm --quiet"},
};

class PeerArchive : public ::testing::TestWithParam<Peer> {
protected:
    void SetUp() override
    {
        // Both bsdcpio and cpio are needed whichever peer is the parameter, because an archive is
        // also extracted by the tool that did not make it. GTEST_SKIP returns from SetUp, and
        // gtest then leaves out the test body.
        for (const char* p : {GetParam().program, "cpio", "bsdcpio", "find", "diff", "gzip"})
            if (!haveProgram(p))
                GTEST_SKIP() << p << " is not installed";
        src_ = dir_.file("src");
        makeTree();
    }
    // ASSERT_EQ needs a void function, and a failure returns from sh alone: the caller runs on in
    // a test already marked failed.
    void sh(const std::string& command)
    {
        RunResult r = runCommand(command + " 2>&1");
        ASSERT_EQ(r.status, 0) << command << ": " << r.out;
    }
    // The random bytes do not shrink under gzip, so the compressed archive stays large too. The
    // hard link group has three names in two directories. The touch calls with -h set a symbolic
    // link's own time; without it the time would go to the target.
    void makeTree()
    {
        std::string s = shellQuote(src_);
        sh("mkdir -p " + s + "/usr/bin " + s + "/usr/share/doc/pkg " + s + "/etc/pkg " + s + "/var/lib/pkg");
        sh("cd " + s + " && printf 'hello\\n' > usr/bin/hello && chmod 4755 usr/bin/hello"
           " && head -c 200000 /dev/urandom > usr/share/doc/pkg/big && : > usr/share/doc/pkg/empty"
           " && printf 'conf\\n' > etc/pkg/conf && chmod 640 etc/pkg/conf && chmod 700 var/lib/pkg"
           " && chmod 2750 etc/pkg"
           " && printf 'linked\\n' > usr/bin/one && ln usr/bin/one usr/bin/two && ln usr/bin/one usr/share/three"
           " && ln -s hello usr/bin/rel && ln -s /etc/pkg/conf usr/bin/abs && ln -s ../nowhere usr/bin/dangling"
           " && mkfifo var/lib/pkg/fifo");
        // Only root may give files away. The ids are plain numbers, so no such account need exist,
        // and chown -h changes the link rel rather than hello.
        if (geteuid() == 0)
            sh("chown 1234:2345 " + s + "/etc/pkg/conf && chown -h 1234:2345 " + s + "/usr/bin/rel");
        // Times last, directories after what they hold.
        sh("cd " + s + " && find . -mindepth 1 ! -type d -exec touch -h -d '2011-02-03 04:05:06' {} +"
           " && touch -h -d '2012-03-04 05:06:07' usr/bin/rel"
           " && find . -mindepth 1 -depth -type d -exec touch -d '2010-01-02 03:04:05' {} +");
    }
    // Names reach the archiver as ./usr/bin/hello, relative to the tree. The output redirection
    // binds to the last command, so create may itself be a pipeline ending in gzip.
    std::string archiveWith(const std::string& create)
    {
        std::string out = dir_.file("archive.cpio");
        sh("cd " + shellQuote(src_) + " && find . -mindepth 1 | " + create + " > " + shellQuote(out));
        return out;
    }
    std::string extractWith(const std::string& extract, const std::string& archive, const std::string& name)
    {
        std::string into = dir_.file(name);
        fs::create_directory(into);
        sh("cd " + shellQuote(into) + " && " + extract + " < " + shellQuote(archive));
        return into;
    }
    // The header is built from src_, not from the archive, so the two have to agree for the run to
    // succeed. The mode picks the stream: r.ufdio for a plain archive, r.gzdio for a gzipped one.
    Installed installFrom(const std::string& archive, const std::string& root, const char* mode = "r.ufdio")
    {
        fs::create_directory(root);
        Package pkg(fsmtest::filesOfTree(src_));
        return fsmtest::install(pkg, root, archive, 0, 0x1234, mode);
    }

    TempDir dir_;
    std::string src_;
};

TEST_P(PeerArchive, InstallsTheTreeTheCpioToolsExtract)
{
    const Peer& peer = GetParam();
    std::string archive = archiveWith(peer.create);
    std::string root = dir_.file("root");
    Installed run = installFrom(archive, root);
    // Stops here on failure, since comparing a half-installed tree would only bury the error under
    // differences.
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;

    // Contents against the tree itself and both tools' extractions.
    std::string gnu = extractWith("cpio -idm --quiet", archive, "gnu");
    std::string bsd = extractWith("bsdcpio -idm --quiet", archive, "bsd");
    EXPECT_EQ(fsmtest::diffTrees(src_, root), "");
    EXPECT_EQ(fsmtest::diffTrees(gnu, root), "");
    // Modes, link counts, link targets, link groups, times. GNU cpio gives
    // neither directories nor links their times; bsdcpio gives both.
    EXPECT_EQ(fsmtest::describeTree(root, false), fsmtest::describeTree(gnu, false));
    EXPECT_EQ(fsmtest::describeTree(root, true), fsmtest::describeTree(bsd, true));
    // Comparing with the source as well catches a loss that the archive, and so every extraction
    // from it, would share.
    EXPECT_EQ(fsmtest::describeTree(root, true), fsmtest::describeTree(src_, true));
    // Ownership is compared only as root, since other users cannot hand files to 1234:2345. Ids
    // are printed as numbers, and sort removes the directory order, which may differ between the
    // trees.
    if (geteuid() == 0) {
        RunResult ours = runCommand("cd " + shellQuote(root) + " && find . -printf '%p %U %G\\n' | sort");
        RunResult theirs = runCommand("cd " + shellQuote(gnu) + " && find . -printf '%p %U %G\\n' | sort");
        EXPECT_EQ(ours.out, theirs.out);
    }
}

TEST_P(PeerArchive, InstallsTheCompressedArchiveToo)
{
    std::string archive = archiveWith(std::string(GetParam().create) + " | gzip -9");
    std::string root = dir_.file("root");
    Installed run = installFrom(archive, root, "r.gzdio");
    ASSERT_EQ(run.result(), 0) << cpioErrorText(run.result()) << " " << run.failed;
    std::string bsd = extractWith("gzip -dc | bsdcpio -idm --quiet", archive, "bsd");
    EXPECT_EQ(fsmtest::diffTrees(bsd, root), "");
    EXPECT_EQ(fsmtest::describeTree(root, true), fsmtest::describeTree(bsd, true));
}

// The generator replaces gtest's numeric suffixes, giving names such as
// Tools/PeerArchive.InstallsTheCompressedArchiveToo/GnuCpio.
INSTANTIATE_TEST_SUITE_P(Tools, PeerArchive, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer>& info) { return std::string(info.param.name); });

}  // namespace
