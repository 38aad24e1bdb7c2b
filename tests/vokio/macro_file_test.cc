// Macro files in a temporary HOME, path cleaning, expansion and joining,
// and the compression kind of files made by real programs and by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "macro_testing.h"
#include "support/run.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace {

// Runs the macro file reader, the path helpers and the compression check on files written into
// temporary directories, and compares macro bodies, returned strings and stderr text with fixed
// expectations. The reader tests fill the global and command line macro tables, which are shared
// state, and then look results up by name. Path cleaning, path joining and header recognition each
// take their inputs from a table of named cases feeding one parametrised test. File kinds are
// checked first on hand-written header bytes, then on output of gzip, bzip2 and zip, and finally
// through the command text that an expansion picks for them.
TEST_F(MacroTest, FilesFromListWithHomeLaterOnTopAndCommandLineLast)
{
    TempDir home;
    TempDir other;
    // The last line has no newline, so _last also checks that a definition ended by the end of the
    // file is still stored.
    home.write(".vokmacros",
               "%_first one\n"
               "   \t%_blanks before\n"
               "# %_comment no\n"
               "text %_text no\n"
               "%_cont first\\\n"
               "second\n"
               "%_both from-home\n"
               "%_cmd from-file\n"
               "%bad\n"
               "%_last end");
    std::string second = other.write("more", "%_both from-second\n");
    macroAdd(&cmdlineMacroContext, "_cmd", nullptr, "from-cmdline", 0);
    ScopedEnv h("HOME", home.path().c_str());
    macroMaxDepth = 3;
    // Four pieces come out of this list: the file in HOME, a path that does not exist, the second
    // file, and an empty piece after the final ':'. The exact match on err below means that only
    // %bad may produce a message; the missing file has to be passed over silently.
    std::string err = stderrOf([&] { macroReadFiles(nullptr, ("~/.vokmacros::" + other.file("missing") + ":" + second + ":").c_str()); });
    EXPECT_EQ(err, "error: Macro %bad has empty body\n");
    // The depth was set to 3 before the read, so finding 16 shows that reading the files resets
    // the limit.
    EXPECT_EQ(macroMaxDepth, 16);
    EXPECT_EQ(bodyOf("_first"), "one");
    EXPECT_EQ(entryOf("_first")->level, -14);
    EXPECT_EQ(bodyOf("_blanks"), "before");
    EXPECT_EQ(bodyOf("_comment"), "<undefined>");
    EXPECT_EQ(bodyOf("_text"), "<undefined>");
    // The backslash disappears from the body but the newline it protected stays, so the continued
    // definition has two lines.
    EXPECT_EQ(bodyOf("_cont"), "first\nsecond");
    EXPECT_EQ(bodyOf("_both"), "from-second");
    EXPECT_EQ(bodyOf("_cmd"), "from-cmdline");
    EXPECT_EQ(entryOf("_cmd")->level, -8);
    // The command line value is stacked above the file's value instead of replacing it, so the
    // older body is still reachable through prev.
    EXPECT_STREQ(entryOf("_cmd")->prev->body, "from-file");
    EXPECT_EQ(bodyOf("_last"), "end");
}

// Null and empty lists differ. After a null list the global table is still empty, so not even the
// command line macros were copied; after an empty list they are there although no file was read.
TEST_F(MacroTest, NoListReadsNothing)
{
    macroAdd(&cmdlineMacroContext, "_cmd", nullptr, "x", 0);
    macroReadFiles(nullptr, nullptr);
    EXPECT_EQ(globalMacroContext.count, 0);
    macroReadFiles(nullptr, "");
    EXPECT_EQ(bodyOf("_cmd"), "x");
}

// A ':' before "//" belongs to a URL-like entry: the list is not split there.
TEST_F(MacroTest, ColonBeforeDoubleSlashDoesNotSplit)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("a:"));
    dir.write("a:/b", "%_url kept\n");
    macroReadFiles(nullptr, (dir.file("a:") + "//b").c_str());
    EXPECT_EQ(bodyOf("_url"), "kept");
}

// With no HOME to put in its place, "~" is an ordinary directory name relative to the working
// directory. That is why the test creates such a directory and changes into its parent before
// reading.
TEST_F(MacroTest, TildeWithoutHomeIsOpenedAsWritten)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("~"));
    dir.write("~/m", "%_tilde here\n");
    std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        ScopedEnv h("HOME", nullptr);
        macroReadFiles(nullptr, "~/m");
    }
    // The working directory belongs to the whole process, so it has to be restored before the
    // temporary directory goes away and other tests run.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(bodyOf("_tilde"), "here");
}

// A line longer than the read buffer stays one line: its tail is no
// definition of its own.
TEST_F(MacroTest, LongLineReadWhole)
{
    TempDir dir;
    std::string head = "%_long ";
    // The head has 7 characters, so 8184 letters follow and "%_tail" starts at offset 8191. A
    // reader that took the first 8191 characters as a whole line would see the rest as a new line
    // starting with '%' and define _tail.
    std::string line = head + std::string(8191 - head.size(), 'a') + "%_tail bad";
    std::string path = dir.write("m", line + "\n%_after ok\n");
    macroReadFiles(nullptr, path.c_str());
    EXPECT_EQ(bodyOf("_tail"), "<undefined>");
    EXPECT_EQ(bodyOf("_long"), line.substr(head.size()));
    EXPECT_EQ(bodyOf("_after"), "ok");
}

TEST_F(MacroTest, ReadLineJoinsContinuedLines)
{
    TempDir dir;
    std::string path = dir.write("m", "one\\\r\ntwo\\\nthree\nfour\\");
    struct Case {
        int keepEscapes;
        std::string first;
    };
    // Both modes drop the carriage return and keep the backslashes. With keepEscapes set the
    // newline after each backslash stays in the line, without it the pieces are joined directly.
    for (const Case& c : {Case{1, "one\\\ntwo\\\nthree"}, Case{0, "one\\two\\three"}}) {
        FD_t fd = Fopen(path.c_str(), "r.fpio");
        ASSERT_NE(fd, nullptr);
        std::string line;
        ASSERT_TRUE(macroReadLine(line, fd, c.keepEscapes));
        EXPECT_EQ(line, c.first);
        ASSERT_TRUE(macroReadLine(line, fd, c.keepEscapes));
        // A backslash with nothing after it has no line to join, so it stays in the text and the
        // call still succeeds; only the next call reports the end of the file.
        EXPECT_EQ(line, "four\\");
        EXPECT_FALSE(macroReadLine(line, fd, c.keepEscapes));
        Fclose(fd);
    }
}

struct PathCase {
    const char* name;
    const char* input;
    const char* output;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class Clean : public ::testing::TestWithParam<PathCase> {};

TEST_P(Clean, Normalises)
{
    // The case holds a string literal, which must not be written to, so pathClean gets a writable
    // copy that outlives the comparison.
    std::string buf = GetParam().input;
    EXPECT_STREQ(pathClean(buf.data()), GetParam().output) << GetParam().input;
}

// A ".." removes the component before it only if there is one: in "a/../../b" the first takes away
// "a" and the second remains, giving "../b". A ':' in a list starts a new piece, so the ".." in
// "/a/./b:../c" does not eat into "/a/b". In a URL the double slash before the host survives while
// later ones shrink to one.
const PathCase kPaths[] = {
    {"DotsAndDoubleSlashes", "/usr//lib/./x/../y/", "/usr/lib/y"},
    {"RelativeParent", "a/b/../c", "a/c"},
    {"DotComponents", "/a/./b/.", "/a/b"},
    {"DoubleSlash", "//", "/"},
    {"LeadingParentStays", "../x", "../x"},
    {"LeadingDotStays", "./x", "./x"},
    {"RootDotStays", "/.", "/."},
    {"RelativeStaysRelative", "a/../c", "c"},
    {"TwoUp", "x/y/../../z", "z"},
    {"UpBeyondStart", "a/../../b", "../b"},
    {"AllGone", "a/..", "."},
    {"AbsoluteAllGone", "/a/..", "/"},
    {"UrlHostKept", "http://host/a/../b", "http://host/b"},
    {"UrlDoubleSlashes", "ftp://h//x//y/", "ftp://h/x/y"},
    {"FileUrl", "file:///a/./b", "file:///a/b"},
    {"ListPiecesEachCleaned", "/a/./b:../c:/d//e/", "/a/b:../c:/d/e"},
    {"Root", "/", "/"},
    {"Empty", "", ""},
    {"Plain", "name", "name"},
};
INSTANTIATE_TEST_SUITE_P(Paths, Clean, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PathClean, NullIsNull) { EXPECT_EQ(pathClean(nullptr), nullptr); }

TEST_F(MacroTest, ExpandPathExpandsThenCleans)
{
    defineAll({"_dir /a/"});
    // The pieces are joined without a separator, up to the closing nullptr. They expand to
    // "/a//./x//y/", and only then is the result cleaned to "/a/x/y".
    char* p = macroExpandPath("%{_dir}", "/./x//", "y/", nullptr);
    EXPECT_STREQ(p, "/a/x/y");
    free(p);
    // An empty argument list gives an allocated empty string, not null, so the caller frees it
    // like any other result.
    p = macroExpandPath(nullptr, nullptr);
    EXPECT_STREQ(p, "");
    free(p);
}

struct BuildCase {
    const char* name;
    const char* root;
    const char* dir;
    const char* file;
    const char* output;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

// MacroTest already brings in ::testing::Test, so only the parameter interface is added;
// TestWithParam would add a second Test base.
class Build : public MacroTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(Build, Joins)
{
    defineAll({"_root /r", "_dbpath /var/lib/db"});
    const BuildCase& c = GetParam();
    char* p = macroBuildPath(c.root, c.dir, c.file);
    EXPECT_STREQ(p, c.output);
    free(p);
}

const BuildCase kBuilds[] = {
    {"EmptyRoot", "", "/var/lib/db", "f", "/var/lib/db/f"},
    {"NullRoot", nullptr, "/var/lib/db", "f", "/var/lib/db/f"},
    {"Root", "/mnt", "/var/lib/db", "f", "/mnt/var/lib/db/f"},
    {"FtpRoot", "ftp://h/x", "/var/lib/db", "f", "ftp://h/x/var/lib/db/f"},
    {"UrlDirUnderPlainRoot", "/mnt", "http://h/d", "f", "http://h/mnt/d/f"},
    {"MacrosExpanded", "%{_root}", "%{_dbpath}", "f", "/r/var/lib/db/f"},
    {"EmptyDir", "/mnt", "", "f", "/mnt/f"},
    {"FirstUrlWins", "ftp://a/x", "http://b/y", "f", "ftp://a/x/y/f"},
};
INSTANTIATE_TEST_SUITE_P(Paths, Build, ::testing::ValuesIn(kBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

struct MagicCase {
    const char* name;
    std::string bytes;
    int type;
};

void PrintTo(const MagicCase& c, std::ostream* os) { *os << c.name; }

class Magic : public MacroTest, public ::testing::WithParamInterface<MagicCase> {};

TEST_P(Magic, ClassifiesHandMadeHeaders)
{
    TempDir dir;
    // The extra four bytes keep even the two-byte headers above the 4-byte minimum, below which
    // the size error would be tested instead.
    std::string path = dir.write("f", GetParam().bytes + "rest");
    int type = -1;
    EXPECT_EQ(fileCompressionType(path.c_str(), &type), 0);
    EXPECT_EQ(type, GetParam().type);
}

// Lengths are passed explicitly where a header holds unprintable bytes, since "\x1f\x00" would
// otherwise end at its zero byte.
const MagicCase kMagic[] = {
    {"Gzip", std::string("\x1f\x8b", 2), COMPRESSION_GZIP_FAMILY},
    {"OldGzip", std::string("\x1f\x9e", 2), COMPRESSION_GZIP_FAMILY},
    {"Pack", std::string("\x1f\x1e", 2), COMPRESSION_GZIP_FAMILY},
    {"Lzh", std::string("\x1f\xa0", 2), COMPRESSION_GZIP_FAMILY},
    {"Compress", std::string("\x1f\x9d", 2), COMPRESSION_GZIP_FAMILY},
    {"Bzip2", "BZ", COMPRESSION_BZIP2},
    {"Zip", std::string("PK\x03\x04", 4), COMPRESSION_ZIP},
    {"ZipEndRecordIsNone", std::string("PK\x05\x06", 4), COMPRESSION_NONE},
    {"OtherAfter1f", std::string("\x1f\x00", 2), COMPRESSION_NONE},
    {"Text", "abcd", COMPRESSION_NONE},
};
INSTANTIATE_TEST_SUITE_P(Headers, Magic, ::testing::ValuesIn(kMagic),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MacroTest, ClassifiesFilesOfRealPrograms)
{
    TempDir dir;
    dir.write("data", patternBytes(5000));
    struct Case {
        const char* program;
        const char* command;
        const char* output;
        int type;
    };
    const Case cases[] = {
        {"gzip", "gzip -c data > out.gz", "out.gz", COMPRESSION_GZIP_FAMILY},
        {"bzip2", "bzip2 -c data > out.bz2", "out.bz2", COMPRESSION_BZIP2},
        {"zip", "zip -q out.zip data", "out.zip", COMPRESSION_ZIP},
    };
    for (const Case& c : cases) {
        if (!haveProgram(c.program)) {
            // A missing program fails the test but does not stop it, so the remaining formats are
            // still checked.
            ADD_FAILURE() << c.program << " is not installed";
            continue;
        }
        ASSERT_EQ(runCommand("cd " + shellQuote(dir.path()) + " && " + c.command).status, 0);
        int type = -1;
        EXPECT_EQ(fileCompressionType(dir.file(c.output).c_str(), &type), 0) << c.program;
        EXPECT_EQ(type, c.type) << c.program;
    }
    // The uncompressed input serves as the counter-check: it must be read without error and match
    // no known header.
    int type = -1;
    EXPECT_EQ(fileCompressionType(dir.file("data").c_str(), &type), 0);
    EXPECT_EQ(type, COMPRESSION_NONE);
}

// Both files end with COMPRESSION_NONE, but the return value tells them apart: a file that is too
// short gives 0 and a message, one that cannot be opened gives 1.
TEST_F(MacroTest, ShortAndMissingFiles)
{
    TempDir dir;
    std::string shortFile = dir.write("short", std::string("\x1f\x8b\x08", 3));
    int type = -1;
    std::string err = stderrOf([&] { EXPECT_EQ(fileCompressionType(shortFile.c_str(), &type), 0); });
    EXPECT_EQ(type, COMPRESSION_NONE);
    EXPECT_EQ(err, "error: File " + shortFile + " is smaller than 4 bytes\n");

    type = -1;
    std::string missing = dir.file("missing");
    err = stderrOf([&] { EXPECT_EQ(fileCompressionType(missing.c_str(), &type), 1); });
    EXPECT_EQ(type, COMPRESSION_NONE);
    // Only the start of the message is compared, because the text after the path depends on the
    // system.
    EXPECT_NE(err.find("error: File " + missing + ": "), std::string::npos) << err;
}

TEST_F(MacroTest, UncompressNamesTheCommandForTheKind)
{
    TempDir dir;
    std::string gz = dir.write("a.gz", std::string("\x1f\x8b\x08\x00", 4));
    std::string bz = dir.write("a.bz2", "BZh91AY");
    std::string zip = dir.write("a.zip", std::string("PK\x03\x04", 4));
    std::string plain = dir.write("a.txt", "plain text");
    // The _gzip macro has no options while _bzip2 carries its own "-dc", yet both expected
    // commands contain it. The expansion therefore adds "-dc" for gzip itself and takes the other
    // macros as they are.
    defineAll({"_gzip /bin/gzip", "_bzip2 /bin/bzip2 -dc", "_unzip /bin/unzip -qq", "_cat /bin/cat"});
    struct Case {
        std::string file;
        std::string expected;
    };
    for (const Case& c : {Case{gz, "/bin/gzip -dc " + gz}, Case{bz, "/bin/bzip2 -dc " + bz},
                          Case{zip, "/bin/unzip -qq " + zip}, Case{plain, "/bin/cat " + plain}}) {
        // Blanks before the file name are skipped and everything after the first word is dropped.
        Expansion e = expandText("%{uncompress:  " + c.file + " ignored}");
        EXPECT_EQ(e.out, c.expected);
        EXPECT_EQ(e.err, "");
    }
    std::string missing = dir.file("none");
    Expansion e = expandText("%{uncompress:" + missing + "}");
    // A file that cannot be read falls back to the command for plain files, so the expansion still
    // yields a usable text.
    EXPECT_EQ(e.out, "/bin/cat " + missing);
}

}  // namespace
