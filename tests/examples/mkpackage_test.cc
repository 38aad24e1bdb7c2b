// mkpackage: the file list it writes is the tree it packs as find, stat
// and md5sum see it; the payload is that tree as cpio lists it, its size
// the header's archive size; the %post goes in as given.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "examples.h"
#include "hdrutil.h"
#include "header/hdrtest.h"

namespace {

// Splits text at newlines and sorts the pieces bytewise, since find lists a directory in whatever
// order the file system gives. A final newline adds no empty line: "b\na\n" gives {"a", "b"}.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Per file of the tree, as find and md5sum say: "path type perms size
// mtime user group link md5" (a directory's size 0).
std::vector<std::string> describeTree(const std::string& tree)
{
    // The tree's path is quoted once and used in both commands. Each command changes into the tree
    // first, so the names printed are relative to it.
    const std::string q = shellQuote(tree);
    RunResult sums = runCommand("cd " + q + " && find . -type f -exec md5sum {} +");
    EXPECT_EQ(sums.status, 0);
    std::map<std::string, std::string> md5;
    // An md5sum line is 32 hex digits, a separator and "./path". The digits hold no "./", so the
    // first one found starts the path, and "./usr/bin/hello" is filed under "/usr/bin/hello", the
    // form that '/%P' prints below.
    for (const std::string& line : linesOf(sums.out))
        md5["/" + line.substr(line.find("./") + 2)] = line.substr(0, 32);
    // Directories take the first branch, which prints 0 for the size because the real one depends
    // on the file system. Everything else takes the second, where %l is empty unless the file is a
    // symbolic link. The blank before the newline in the first branch stands for that empty link
    // field, so both kinds of line have the same separators as those of describeHeader.
    RunResult found = runCommand("cd " + q +
                                 " && find . -mindepth 1 \\( -type d -printf '/%P d %m 0 %Ts %u %g \\n' \\)"
                                 " -o -printf '/%P %y %m %s %Ts %u %g %l\\n'");
    EXPECT_EQ(found.status, 0);
    std::vector<std::string> out;
    // The path up to the first blank is the key. For a directory, link or FIFO the map yields an
    // empty digest, so the line ends in a blank, as the header's line does with an empty md5
    // entry.
    for (const std::string& line : linesOf(found.out))
        out.push_back(line + " " + md5[line.substr(0, line.find(' '))]);
    std::sort(out.begin(), out.end());
    return out;
}

using hdrtest::getInts;
using hdrtest::getString;
using hdrtest::getStrings;

// The strings are copied before the list is released. The list is one block, so a single free is
// enough, and an empty list comes as null with count 0, which gives an empty vector.
std::vector<std::string> fileList(Header* h)
{
    const char** paths = nullptr;
    int count = 0;
    vokBuildFileList(h, &paths, &count);
    std::vector<std::string> out(paths, paths + count);
    free(paths);
    return out;
}

// Gives the letters that find prints for %y. A kind that makeTree does not create becomes '?',
// which matches no line of describeTree.
char typeLetter(uint16_t mode)
{
    return S_ISDIR(mode) ? 'd' : S_ISREG(mode) ? 'f' : S_ISLNK(mode) ? 'l' : S_ISFIFO(mode) ? 'p' : '?';
}

// The header's file list in the form of describeTree; empty when an array
// does not have one entry per file.
std::vector<std::string> describeHeader(Header* h)
{
    const std::vector<std::string> paths = fileList(h);
    const size_t n = paths.size();
    const std::vector<int32_t> modes = getInts(h, VOKTAG_FILEMODES), sizes = getInts(h, VOKTAG_FILESIZES),
                               mtimes = getInts(h, VOKTAG_FILEMTIMES), flags = getInts(h, VOKTAG_FILEFLAGS),
                               rdevs = getInts(h, VOKTAG_FILERDEVS);
    const std::vector<std::string> users = getStrings(h, VOKTAG_FILEUSERNAME),
                                   groups = getStrings(h, VOKTAG_FILEGROUPNAME),
                                   links = getStrings(h, VOKTAG_FILELINKTOS), md5s = getStrings(h, VOKTAG_FILEMD5S);
    // The lengths are compared before the loop below indexes every array with the same i. A
    // missing tag reads as an empty array and so fails here too. Flags and rdevs are checked for
    // their length alone and do not appear in the lines.
    for (size_t count : {modes.size(), sizes.size(), mtimes.size(), flags.size(), rdevs.size(), users.size(),
                         groups.size(), links.size(), md5s.size()})
        if (count != n) {
            ADD_FAILURE() << "an array of " << count << " entries for " << n << " files";
            return {};
        }
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
        // getInts sign-extends 16-bit values, so mode 0100755 (0x81ed) can arrive as -32275. The
        // cast brings back the bits that the S_IS macros test.
        const auto mode = static_cast<uint16_t>(modes[i]);
        char perms[16];
        // Octal without a leading zero, as find prints %m: 0640 becomes "640". The mask drops the
        // file type and keeps the setuid, setgid and sticky bits.
        snprintf(perms, sizeof perms, "%o", mode & 07777);
        out.push_back(paths[i] + " " + typeLetter(mode) + " " + perms + " " + std::to_string(sizes[i]) + " " +
                      std::to_string(mtimes[i]) + " " + users[i] + " " + groups[i] + " " + links[i] + " " + md5s[i]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// describeTree's lines are the yardstick throughout: the header's list is compared with them
// directly, while the names in the payload and the total size are worked out from their fields.
TEST(Mkpackage, TheFileListIsTheTreeAndThePayloadItsArchive)
{
    for (const char* p : {"find", "md5sum", "cpio", "gzip"})
        if (!haveProgram(p))
            GTEST_SKIP() << p << " is not installed";
    TempDir dir;
    const std::string tree = examples::makeTree(dir);
    const std::string post = "echo \"post of hello: $1\" > /hello.post\n";
    Outcome made = examples::mkpackage(dir, tree, post);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");

    examples::PackageParts pkg;
    examples::readPackage(dir.file("hello.pkg"), &pkg);
    ASSERT_NE(pkg.h, nullptr);
    EXPECT_EQ(getString(pkg.h, VOKTAG_NAME) + "-" + getString(pkg.h, VOKTAG_VERSION) + "-" + getString(pkg.h, VOKTAG_RELEASE),
              "hello-1.0-1");
    const std::vector<std::string> expected = describeTree(tree);
    // describeHeader answers with an empty list when its arrays disagree, so an empty expectation
    // could match by accident.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(describeHeader(pkg.h), expected);
    EXPECT_EQ(getString(pkg.h, VOKTAG_POSTIN), post);
    EXPECT_EQ(getString(pkg.h, VOKTAG_POSTINPROG), "/bin/sh");
    EXPECT_EQ(getString(pkg.h, VOKTAG_PAYLOADCOMPRESSOR), "gzip");

    // The payload: GNU cpio lists every file of the tree, and the archive
    // is as long as the header says.
    const std::string payload = dir.write("payload.gz", pkg.payload);
    RunResult names = runCommand("gzip -dc " + shellQuote(payload) + " | cpio -t --quiet");
    ASSERT_EQ(names.status, 0);
    std::vector<std::string> paths;
    // The archive's names start with "./", so the line's "/usr/bin/hello" is looked for as
    // "./usr/bin/hello". Cutting at the first blank works because no name in the sample tree holds
    // one.
    for (const std::string& line : expected)
        paths.push_back("." + line.substr(0, line.find(' ')));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(linesOf(names.out), paths);
    RunResult size = runCommand("gzip -dc " + shellQuote(payload) + " | wc -c");
    // The archive size is that of the unpacked cpio stream, not of the gzip data stored in the
    // package. stoi skips blanks before the number and stops at the newline after it.
    EXPECT_EQ(getInts(pkg.h, VOKTAG_ARCHIVESIZE), std::vector<int32_t>{std::stoi(size.out)});
    // The total size counts what the files hold.
    int32_t sum = 0;
    // The size is the fourth field. For the sample tree the sum is 76: the 21-byte script under
    // both of its hard-linked names, 5 for the link text "hello", 14 for README and 15 for
    // hello.conf, with 0 for directories, EMPTY and the FIFO.
    for (const std::string& line : expected) {
        std::istringstream fields(line);
        std::string path, type, perms, bytes;
        fields >> path >> type >> perms >> bytes;
        sum += std::stoi(bytes);
    }
    EXPECT_EQ(getInts(pkg.h, VOKTAG_SIZE), std::vector<int32_t>{sum});
    // The extracted archive is the tree.
    const std::string into = dir.file("extracted");
    std::filesystem::create_directory(into);
    // diff cannot compare two FIFOs and prints a line about them, which grep takes out. grep -v
    // exits with 1 when no line is left, so the check is on the output and not on the status.
    RunResult extracted = runCommand("cd " + shellQuote(into) + " && gzip -dc " + shellQuote(payload) +
                                     " | cpio -idm --quiet 2>&1 && diff -r --no-dereference " + shellQuote(tree) +
                                     " . 2>&1 | grep -v ' is a fifo while file .* is a fifo$'");
    EXPECT_EQ(extracted.out, "");
}

TEST(Mkpackage, WithoutPostThereIsNoScript)
{
    TempDir dir;
    const std::string tree = examples::makeTree(dir);
    Outcome made = examples::mkpackage(dir, tree);
    ASSERT_EQ(made.status, 0) << made.err;
    examples::PackageParts pkg;
    examples::readPackage(dir.file("hello.pkg"), &pkg);
    ASSERT_NE(pkg.h, nullptr);
    EXPECT_EQ(getString(pkg.h, VOKTAG_POSTIN), "<none>");
    EXPECT_EQ(getString(pkg.h, VOKTAG_POSTINPROG), "<none>");
}

TEST(Mkpackage, AMissingTreeOrScriptFailsAndLeavesNoPackage)
{
    TempDir dir;
    // argv starts with the program's own name. Status 1 stands for input that cannot be packed, 2
    // for a wrong number of arguments.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {"missing tree", {MKPACKAGE_BIN, dir.file("out.pkg"), "x", "1", "1", dir.file("nothing")}, 1},
        {"missing script",
         {MKPACKAGE_BIN, "--post", dir.file("nothing"), dir.file("out.pkg"), "x", "1", "1", dir.path()},
         1},
        {"too few arguments", {MKPACKAGE_BIN, dir.file("out.pkg"), "x", "1", "1"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = runProgram(dir, MKPACKAGE_BIN, c.argv);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err, "");
        // Every case names the same out.pkg, so a package left behind by one case would also show
        // in those after it.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.pkg")));
    }
}

}  // namespace
