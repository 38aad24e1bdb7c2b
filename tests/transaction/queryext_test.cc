// The query-format extensions: every format with its wrong-type text, the
// armor and base64 texts against gpg and base64, the computed tags over
// good and damaged headers, translated texts from real catalogues, and the
// header utilities formatting through the table.
#include <gtest/gtest.h>

#include <clocale>
#include <libintl.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../header/qfmttest.h"
#include "armor.h"
#include "crypto.h"
#include "fslist.h"
#include "fstesting.h"
#include "hdrutil.h"
#include "queryext.h"
#include "support/capture.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "vokmacro.h"
#include "voklog.h"

namespace {

using qfmttest::bin;
using qfmttest::Entry;
using qfmttest::i32;
using qfmttest::ints;
using qfmttest::str;
using qfmttest::strs;

// An entry list without tags. Headers made from it show what a computed tag gives when the tags it
// is derived from are missing.
const std::vector<Entry> kEmpty;

// Formats h through headerExtensions, so a test can name computed tags, the added formats and, by
// the chain at the end of the table, the built-in ones. The caller keeps ownership of h.
std::string q(Header* h, const std::string& format)
{
    return qfmttest::expand(h, format, headerExtensions);
}

// Packages come from files: the header is read back from its blob.
hdrtest::HeaderPtr loaded(const std::vector<Entry>& entries)
{
    // The header built from the entries is written out to a blob and loaded again, so the tests
    // format the loaded copy and not the one still in the state of its construction.
    hdrtest::HeaderPtr made = qfmttest::makeHeader(entries);
    hdrtest::HeaderPtr h = hdrtest::copyLoad(hdrtest::unload(made.get()));
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so
    // compile only in functions returning void.
    EXPECT_NE(h, nullptr);
    return h;
}

std::string q(const std::vector<Entry>& entries, const std::string& format)
{
    // The temporary HeaderPtr lives until the end of the full expression, so the raw pointer stays
    // valid for the whole expansion, and the text comes back by value.
    return q(loaded(entries).get(), format);
}

// A file list in the compressed form.
std::vector<Entry> files(const std::vector<std::string>& dirs, const std::vector<std::string>& bases,
                         const std::vector<int64_t>& indexes)
{
    // indexes[i] picks the directory of bases[i]. Directories end in a slash because the path is
    // the plain join of the two. Neither lengths nor ranges are checked, so tests can also build
    // damaged lists with this helper.
    return {strs(VOKTAG_DIRNAMES, dirs), strs(VOKTAG_BASENAMES, bases), i32(VOKTAG_DIRINDEXES, indexes)};
}

TEST(HeaderExtensions, TableNamesAndChainsToTheBuiltinFormats)
{
    // The table is compared position by position, so an extension that is added or moved in
    // headerExtensions needs the same change here. Counting from 0, perms stands at 13 and
    // permissions at 14, which the last table check relies on.
    struct Want {
        FormatExtensionKind kind;
        const char* name;
    } want[] = {
        {FORMAT_EXT_TAG, "VOKTAG_GROUP"},       {FORMAT_EXT_TAG, "VOKTAG_DESCRIPTION"},
        {FORMAT_EXT_TAG, "VOKTAG_SUMMARY"},     {FORMAT_EXT_TAG, "VOKTAG_FILENAMES"},
        {FORMAT_EXT_TAG, "VOKTAG_FSSIZES"},     {FORMAT_EXT_TAG, "VOKTAG_FSNAMES"},
        {FORMAT_EXT_TAG, "VOKTAG_INSTALLPREFIX"}, {FORMAT_EXT_TAG, "VOKTAG_TRIGGERCONDS"},
        {FORMAT_EXT_TAG, "VOKTAG_TRIGGERTYPE"}, {FORMAT_EXT_FORMAT, "armor"},
        {FORMAT_EXT_FORMAT, "base64"},          {FORMAT_EXT_FORMAT, "depflags"},
        {FORMAT_EXT_FORMAT, "fflags"},          {FORMAT_EXT_FORMAT, "perms"},
        {FORMAT_EXT_FORMAT, "permissions"},     {FORMAT_EXT_FORMAT, "triggertype"},
    };
    // Declared outside the loop on purpose: after the 16 named entries i is 16, the index of the
    // chain entry checked below.
    size_t i = 0;
    for (; i < std::size(want); i++) {
        EXPECT_EQ(headerExtensions[i].type, want[i].kind) << i;
        // ASSERT ends the test at the first entry without a name, before the loop goes on to
        // further entries.
        ASSERT_NE(headerExtensions[i].name, nullptr) << i;
        EXPECT_STREQ(headerExtensions[i].name, want[i].name) << i;
    }
    // The entry right after the named ones must hand the search on to builtinFormats. Without it a
    // format such as octal, which is not in this table, would not be found.
    EXPECT_EQ(headerExtensions[i].type, FORMAT_EXT_CHAIN);
    EXPECT_EQ(headerExtensions[i].u.more, builtinFormats);
    // "perms" and "permissions" are two names for one function, so a change to one cannot leave
    // the other behind.
    EXPECT_EQ(headerExtensions[14].u.formatFunction, headerExtensions[13].u.formatFunction);
    // The built-in formats stay reachable.
    EXPECT_EQ(q({i32(VOKTAG_SIZE, {8})}, "%{SIZE:octal}"), "10");
}

// One row: the entries of a header, the format to expand over it, and the exact text expected,
// padding and newlines included.
struct FormatCase {
    const char* name;
    std::vector<Entry> entries;
    const char* format;
    std::string text;
};

// gtest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class Formats : public ::testing::TestWithParam<FormatCase> {};

// Each row builds its own header, so rows do not depend on one another or on their order.
TEST_P(Formats, Text)
{
    EXPECT_EQ(q(GetParam().entries, GetParam().format), GetParam().text);
}

// The flag rows fix both the letters and their order. In depflags 0x2 is '<', 0x4 is '>' and 0x8
// is '=', so 0xA gives "<=" and 0xE at width 5 gives two blanks and "<>=". In fflags 0x2 gives 'd'
// and 0x1 gives 'c', yet 'd' is printed first, so letters do not follow bit order, and the seven
// bits of 0x7f give only six letters. In perms 041776 ends in 'T': sticky, but without execute for
// others. Armor takes a string as base64 text, while base64 refuses it.
const FormatCase kFormatCases[] = {
    {"perms_directory", {ints(VOKTAG_FILEMODES, VOK_INT16_TYPE, {040755})}, "%{FILEMODES:perms}", "drwxr-xr-x"},
    {"perms_padded_left", {ints(VOKTAG_FILEMODES, VOK_INT16_TYPE, {040755})}, "%-12{FILEMODES:perms}|",
     "drwxr-xr-x  |"},
    {"perms_padded_right", {ints(VOKTAG_FILEMODES, VOK_INT16_TYPE, {0100644})}, "%12{FILEMODES:perms}",
     "  -rw-r--r--"},
    {"perms_precision_cuts", {ints(VOKTAG_FILEMODES, VOK_INT16_TYPE, {0104755})}, "%.4{FILEMODES:perms}",
     "-rws"},
    {"permissions_array", {ints(VOKTAG_FILEMODES, VOK_INT16_TYPE, {0120777, 041776})},
     "[%{FILEMODES:permissions} ]", "lrwxrwxrwx drwxrwxrwT "},
    {"perms_of_a_string", {str(VOKTAG_NAME, "foo")}, "%{NAME:perms}", "(not a number)"},
    {"fflags_config_noreplace", {i32(VOKTAG_FILEFLAGS, {0x11})}, "%{FILEFLAGS:fflags}", "cn"},
    {"fflags_none", {i32(VOKTAG_FILEFLAGS, {0})}, "[%{FILEFLAGS:fflags}]", ""},
    {"fflags_all_in_order", {i32(VOKTAG_FILEFLAGS, {0x7f})}, "%{FILEFLAGS:fflags}", "dcsmng"},
    {"fflags_padded", {i32(VOKTAG_FILEFLAGS, {0x2, 0x20})}, "[%-3{FILEFLAGS:fflags}|]", "d  |s  |"},
    {"fflags_of_a_string", {str(VOKTAG_NAME, "foo")}, "%{NAME:fflags}", "(not a number)"},
    {"depflags_greater_equal", {i32(VOKTAG_REQUIREFLAGS, {0xC})}, "%{REQUIREFLAGS:depflags}", ">="},
    {"depflags_less_equal", {i32(VOKTAG_REQUIREFLAGS, {0xA})}, "%{REQUIREFLAGS:depflags}", "<="},
    {"depflags_none", {i32(VOKTAG_REQUIREFLAGS, {0, 0x40})}, "[%{REQUIREFLAGS:depflags}|]", "||"},
    {"depflags_width", {i32(VOKTAG_REQUIREFLAGS, {0xE})}, "%5{REQUIREFLAGS:depflags}", "  <>="},
    {"depflags_of_a_string", {str(VOKTAG_NAME, "foo")}, "%{NAME:depflags}", "(not a number)"},
    {"depflags_of_a_missing_tag", {}, "%{REQUIREFLAGS:depflags}", "(not a number)"},
    {"triggertype_in_un", {i32(VOKTAG_TRIGGERFLAGS, {0x10000, 0x20000, 0x40000})},
     "[%{TRIGGERFLAGS:triggertype} ]", "in un un "},
    {"triggertype_not_padded", {i32(VOKTAG_TRIGGERFLAGS, {0x10000})}, "%-6{TRIGGERFLAGS:triggertype}|",
     "in|"},
    {"triggertype_of_a_string", {str(VOKTAG_NAME, "foo")}, "%{NAME:triggertype}", "(not a number)"},
    {"base64_of_a_string", {str(VOKTAG_NAME, "foo")}, "%{NAME:base64}", "(not a blob)"},
    {"base64_of_an_integer", {i32(VOKTAG_SIZE, {1})}, "%{SIZE:base64}", "(not a blob)"},
    {"base64_small", {bin(VOKTAG_SIGMD5, "abc")}, "%{SIGMD5:base64}", "YWJj\n"},
    {"armor_of_an_integer", {i32(VOKTAG_SIZE, {1})}, "%{SIZE:armor}", "(invalid type)"},
    {"armor_of_text_not_base64", {str(VOKTAG_URL, "no*base64")}, "%{URL:armor}", "(not base64)"},
};

// gtest allows only letters, digits and underscores in these names and wants them unique, which is
// why the row names are written like identifiers. A single row can then be run as
// All/Formats.Text/perms_directory.
INSTANTIATE_TEST_SUITE_P(All, Formats, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes in a repeatable pattern with every byte value.
std::string someBytes(size_t n)
{
    std::string b;
    // 151 is odd, so it has no common factor with 256 and any 256 consecutive values of i give
    // each byte once. The sequence starts 7, 158, 53. Shorter texts hold only part of the byte
    // values, but the same n gives the same bytes in every run.
    for (size_t i = 0; i < n; i++)
        b += static_cast<char>((i * 151 + 7) & 0xff);
    return b;
}

TEST(Base64Format, AgreesWithTheBase64Program)
{
    if (!haveProgram("base64"))
        GTEST_SKIP() << "no base64";
    // The sizes sit around the line length: 54 bytes are exactly 72 base64 characters, so 53, 54
    // and 55 test a line just short, just full and just overflowing, and 108 fills two lines.
    // Sizes 1 and 2 need two and one '=' of padding.
    for (size_t n : {1, 2, 53, 54, 55, 108, 1000}) {
        std::string bytes = someBytes(n);
        // "-w 72" makes the program break its lines at the width expected of the format, so the
        // outputs can be compared byte for byte, final newline included.
        RunResult want = runCommand("base64 -w 72", bytes);
        ASSERT_EQ(want.status, 0);
        EXPECT_EQ(q({bin(VOKTAG_SIGGPG, bytes)}, "%{SIGGPG:base64}"), want.out) << n << " bytes";
    }
}

// What gpg makes of an armored block: the bytes, or "" when it refuses it.
std::string dearmor(const TempDir& home, const std::string& armor)
{
    // The temporary home keeps gpg away from the keyring and options of whoever runs the tests.
    // Its messages are dropped, since the exit status already tells whether the block was
    // accepted.
    RunResult r = runCommand("gpg --homedir " + shellQuote(home.path()) + " --batch --quiet --dearmor 2>/dev/null",
                             armor);
    return r.status == 0 ? r.out : "";
}

TEST(ArmorFormat, SignaturesAndKeysReadBackWithGpg)
{
    if (!haveProgram("gpg"))
        GTEST_SKIP() << "no gpg";
    TempDir home;
    // gpg complains about a home directory that other users can enter.
    chmod(home.path().c_str(), 0700);
    // The version line is compared literally, so it has to change together with the text the armor
    // format writes. The empty line after it is part of the check: it separates the armor headers
    // from the data.
    const std::string head = "Version: vok-4.0.4 (beecrypt-2.2.0)\n\n";
    // Each remainder of a division by 3 occurs: 3 and 54 bytes need no padding, 1 and 55 need two
    // '=' and 500 needs one.
    for (size_t n : {1, 3, 54, 55, 500}) {
        std::string bytes = someBytes(n);
        bytes[0] = static_cast<char>(0x89);  // an old-format signature packet

        // The type of the value picks the kind of block: binary data becomes a signature, while a
        // string is taken as base64 text of a public key.
        std::string sig = q({bin(VOKTAG_SIGGPG, bytes)}, "%{SIGGPG:armor}");
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // "starts with" and anything else is npos.
        EXPECT_EQ(sig.rfind("-----BEGIN PGP SIGNATURE-----\n" + head, 0), 0u) << sig;
        EXPECT_TRUE(sig.ends_with("\n-----END PGP SIGNATURE-----\n")) << sig;
        EXPECT_TRUE(dearmor(home, sig) == bytes) << n << " bytes:\n" << sig;

        // b64encode hands over memory that must be released with free(), so the text is copied
        // into a std::string first and used from there.
        char* text = b64encode(bytes.data(), bytes.size());
        std::string stored = text;
        free(text);
        // Stored keys are base64 text: one string, or an element of a list.
        std::string key = q({str(VOKTAG_URL, stored)}, "%{URL:armor}");
        EXPECT_EQ(key.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\n" + head, 0), 0u) << key;
        EXPECT_TRUE(key.ends_with("\n-----END PGP PUBLIC KEY BLOCK-----\n")) << key;
        EXPECT_TRUE(dearmor(home, key) == bytes) << n << " bytes:\n" << key;
        // An element of a string array must give exactly the same block as the single string
        // above.
        EXPECT_EQ(q({strs(VOKTAG_PROVIDENAME, {stored})}, "[%{PROVIDENAME:armor}]"), key);

        // Our own armor reader checks the checksum line.
        TempDir dir;
        uint8_t* packets = nullptr;
        size_t length = 0;
        // ASSERT, because packets and length may be used only after a successful read. The buffer
        // then belongs to the test, which frees it below.
        ASSERT_EQ(pgpReadArmor(dir.write("key.asc", key).c_str(), &packets, &length), 2) << key;
        // The string is built with an explicit length because the longer samples contain zero
        // bytes, which would otherwise end it early.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(packets), length), bytes);
        free(packets);
    }
}

TEST(FilenamesTag, FullPathsOrNothing)
{
    // The indexes 0, 1, 0 put "ls" and "cp" into "/usr/bin/" and "passwd" into "/etc/". Paths come
    // out in the order of the base names, not grouped by directory.
    std::vector<Entry> list = files({"/usr/bin/", "/etc/"}, {"ls", "passwd", "cp"}, {0, 1, 0});
    EXPECT_EQ(q(list, "[%{FILENAMES}\n]"), "/usr/bin/ls\n/etc/passwd\n/usr/bin/cp\n");
    // Outside brackets a list shows only its first element, and "#" gives the number of elements,
    // here 3.
    EXPECT_EQ(q(list, "%{FILENAMES} %{#FILENAMES}"), "/usr/bin/ls 3");
    // A missing list inside brackets repeats the body zero times and leaves nothing. Outside
    // brackets the same missing tag is spelled "(none)", as the next check shows.
    EXPECT_EQ(q(kEmpty, "[%{FILENAMES}\n]"), "");
    EXPECT_EQ(q(kEmpty, "%{FILENAMES}"), "(none)");
    // A damaged list is no list.
    EXPECT_EQ(q(files({"/usr/bin/"}, {"ls", "cp"}, {0, 1}), "[%{FILENAMES}\n]"), "");
}

TEST(InstprefixTag, OldPrefixOnlyAsOneText)
{
    // The rows fix the order of choice: a single string in INSTPREFIX wins, otherwise the first
    // element of INSTPREFIXES counts, otherwise the tag has no value. A value of the wrong type is
    // passed over as if the tag were missing, without an error text.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string text;
    } cases[] = {
        {"old single prefix", {str(VOKTAG_INSTPREFIX, "/opt")}, "/opt"},
        {"old prefix wins", {str(VOKTAG_INSTPREFIX, "/opt"), strs(VOKTAG_INSTPREFIXES, {"/usr"})}, "/opt"},
        {"first of the prefixes", {strs(VOKTAG_INSTPREFIXES, {"/usr", "/etc"})}, "/usr"},
        {"old prefix as a list is ignored",
         {strs(VOKTAG_INSTPREFIX, {"/a", "/b"}), strs(VOKTAG_INSTPREFIXES, {"/usr"})}, "/usr"},
        {"old prefix as a number is ignored", {i32(VOKTAG_INSTPREFIX, {7})}, "(none)"},
        {"prefixes of the wrong type", {i32(VOKTAG_INSTPREFIXES, {1})}, "(none)"},
        {"none", {}, "(none)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(q(c.entries, "%{INSTALLPREFIX}"), c.text) << c.name;
}

using FilesystemTags = FilesystemTest;

TEST_F(FilesystemTags, FsnamesBuildsTheList)
{
    // The tag is expanded before this test asks for the list itself, so the expansion cannot lean
    // on a list fetched here. The later call then supplies the names to compare with, in the same
    // order.
    std::string names = q(kEmpty, "[%{FSNAMES}\n]");
    const char** list = nullptr;
    int count = 0;
    vokFilesystemList(&list, &count);
    ASSERT_NE(list, nullptr);
    std::string want;
    for (int i = 0; i < count; i++)
        want += std::string(list[i]) + "\n";
    EXPECT_EQ(names, want);
    EXPECT_NE(names.find("/\n"), std::string::npos);
}

TEST_F(FilesystemTags, FsnamesMissingWithoutAMountTable)
{
    TempDir dir;
    // The path names a file that was not created in the fresh directory, so reading the mount
    // table must fail.
    vokFilesystemListSetMountTable(dir.file("none").c_str());
    CaptureFd err(2);
    EXPECT_EQ(q(kEmpty, "%{FSNAMES}"), "(none)");
    // Here the bracketed form says "(none)" too, unlike FILENAMES on an empty header, which leaves
    // nothing inside brackets.
    EXPECT_EQ(q(kEmpty, "[%{FSNAMES}]"), "(none)");
    EXPECT_NE(err.finish().find("error: failed to read"), std::string::npos);
}

// "<mount point> <sum>" lines: the sum of the first entry on dir's device,
// and whether every other sum is 0.
struct Sums {
    std::string text;
    // -1 means that no mount point on the wanted device has been met yet. A sum of 0 found there
    // is therefore still told apart from no match at all.
    long long here = -1;
    bool othersZero = true;
};

// Splits the text back into mount points and sums. With "/ 123" and "/proc 0" and a directory on
// the root filesystem, here becomes 123 and othersZero stays true.
Sums sumsFor(const std::vector<Entry>& entries, const std::string& dir)
{
    Sums s;
    // Both tags step together inside the brackets, so a line pairs a mount point with its own sum.
    // This holds only while both lists have the same order and length.
    s.text = q(entries, "[%{FSNAMES} %{FSSIZES}\n]");
    struct stat want;
    EXPECT_EQ(stat(dir.c_str(), &want), 0);
    size_t pos = 0;
    while (pos < s.text.size()) {
        size_t nl = s.text.find('\n', pos);
        std::string line = s.text.substr(pos, nl - pos);
        pos = nl + 1;
        // The last blank is the separator, since a mount point may itself contain blanks while the
        // number cannot.
        size_t blank = line.rfind(' ');
        std::string mount = line.substr(0, blank);
        long long value = std::stoll(line.substr(blank + 1));
        struct stat st;
        // Several mount points can share one device, and the sum belongs to the first of them.
        // Once here is set, later entries of that device fall to the other branch and must be 0,
        // as must mount points that stat cannot reach.
        if (s.here < 0 && stat(mount.c_str(), &st) == 0 && st.st_dev == want.st_dev)
            s.here = value;
        else if (value != 0)
            s.othersZero = false;
    }
    return s;
}

TEST_F(FilesystemTags, FssizesSumsTheFilesPerFilesystem)
{
    TempDir dir;
    // "new/dir/" does not exist, as before an installation. Its file b must still count for the
    // filesystem holding the temporary directory, which makes 100 + 20 + 3 = 123.
    std::vector<Entry> list = files({dir.path() + "/", dir.path() + "/new/dir/"}, {"a", "b", "c"}, {0, 1, 0});
    list.push_back(i32(VOKTAG_FILESIZES, {100, 20, 3}));
    Sums s = sumsFor(list, dir.path());
    EXPECT_EQ(s.here, 123) << s.text;
    EXPECT_TRUE(s.othersZero) << s.text;

    // 0x7ffffff0 + 0xf is 0x7fffffff, the largest sum a signed 32-bit value can hold. The sizes
    // were added last, so back() replaces them and keeps the file list.
    list.back() = i32(VOKTAG_FILESIZES, {0x7ffffff0, 0xf, 0});
    EXPECT_EQ(sumsFor(list, dir.path()).here, 0x7fffffff);
}

TEST_F(FilesystemTags, FssizesWithoutSizesIsZeroForEach)
{
    std::string sums = q(files({"/usr/"}, {"a"}, {0}), "[%{FSSIZES} ]");
    int count = 0;
    // A null list pointer asks for the count alone.
    vokFilesystemList(nullptr, &count);
    // With no filesystem at all both texts would be empty and the comparison below would prove
    // nothing.
    ASSERT_GT(count, 0);
    std::string want;
    for (int i = 0; i < count; i++)
        want += "0 ";
    EXPECT_EQ(sums, want);
}

TEST_F(FilesystemTags, FssizesMissingRatherThanWrong)
{
    TempDir dir;
    std::vector<Entry> two = files({dir.path() + "/"}, {"a", "b"}, {0, 0});
    // This table lists only /proc, so the files in the temporary directory lie on a device it does
    // not know. The string must outlive the cases, because one row keeps a pointer to its
    // characters.
    const std::string mounts = dir.write("mounts", "proc /proc proc rw 0 0\n");
    // two[0], two[1] and two[2] are the directory names, base names and indexes of two files. The
    // size rows show unsigned reading and a wide sum: 0x7fffffff + 1 is logged as 2147483648, and
    // -1 twice counts as 4294967295 twice, logged as 8589934590. Neither fits the tag's value, so
    // the whole tag is missing rather than wrapped.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string said;        // in the log
        const char* table = "";  // a mount table of its own
    } cases[] = {
        {"sum of 2 GiB", {two[0], two[1], two[2], i32(VOKTAG_FILESIZES, {0x7fffffff, 1})},
         "D: 2147483648 bytes on "},
        {"sum past 4 GiB", {two[0], two[1], two[2], i32(VOKTAG_FILESIZES, {-1, -1})}, "D: 8589934590 bytes on "},
        {"fewer sizes than files", {two[0], two[1], two[2], i32(VOKTAG_FILESIZES, {1})}, "damaged file list"},
        {"more sizes than files", {two[0], two[1], two[2], i32(VOKTAG_FILESIZES, {1, 2, 3})}, "damaged file list"},
        {"sizes of the wrong type", {two[0], two[1], two[2], strs(VOKTAG_FILESIZES, {"1", "2"})}, "damaged"},
        {"sizes as binary data", {two[0], two[1], two[2], bin(VOKTAG_FILESIZES, std::string(8, '\1'))}, "damaged"},
        {"sizes without files", {i32(VOKTAG_FILESIZES, {1, 2})}, ""},
        {"files on no listed filesystem", {two[0], two[1], two[2], i32(VOKTAG_FILESIZES, {1, 2})},
         "is on an unknown device", mounts.c_str()},
    };
    for (const Case& c : cases) {
        // The list of the previous case is dropped before the mount table changes, so that the
        // case works with the table set on the next line. A row without a table of its own passes
        // NULL.
        vokFilesystemListFree();
        vokFilesystemListSetMountTable(*c.table ? c.table : nullptr);
        // Some rows expect lines starting with "D: ", so the mask is opened for debug messages
        // too.
        logSetMask(0xff);
        CaptureFd err(2);
        EXPECT_EQ(q(c.entries, "%{FSSIZES}"), "(none)") << c.name;
        EXPECT_EQ(q(c.entries, "[%{FSSIZES}]"), "(none)") << c.name;
        std::string said = err.finish();
        EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    }
}

// conds and types hold the text with a '|' after each element, which keeps an empty element
// visible: "a||c > 1|" is three elements, the middle one empty.
struct TriggerCase {
    const char* name;
    std::vector<Entry> entries;
    std::string conds;  // "[%{TRIGGERCONDS}|]"
    std::string types;  // "[%{TRIGGERTYPE}|]"
};

void PrintTo(const TriggerCase& c, std::ostream* os)
{
    *os << c.name;
}

class TriggerTags : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerTags, ConditionsAndTypes)
{
    CaptureFd err(2);
    std::vector<Entry> entries = GetParam().entries;
    // The warning names the package, which needs name, version and release. They are added here so
    // that the rows can list trigger tags alone.
    entries.insert(entries.begin(), {str(VOKTAG_NAME, "foo"), str(VOKTAG_VERSION, "1.0"), str(VOKTAG_RELEASE, "1")});
    EXPECT_EQ(q(entries, "[%{TRIGGERCONDS}|]"), GetParam().conds);
    EXPECT_EQ(q(entries, "[%{TRIGGERTYPE}|]"), GetParam().types);
    // A row with trigger names that expects "(none)" is a damaged list and must have warned. The
    // other rows, the one without triggers included, must leave stderr empty.
    std::string said = err.finish();
    // A damaged list is reported once per use, naming the package.
    if (GetParam().conds == "(none)" && hdrHasEntry(qfmttest::makeHeader(entries).get(), VOKTAG_TRIGGERNAME))
        EXPECT_NE(said.find("warning: package foo-1.0-1: damaged triggers ignored: "), std::string::npos) << said;
    else
        EXPECT_EQ(said, "");
}

// The number of scripts is what bounds the trigger indexes: with n scripts, 0 to n - 1 are valid.
Entry scripts(int n)
{
    std::vector<std::string> s;
    for (int i = 0; i < n; i++)
        s.push_back("echo " + std::to_string(i));
    return strs(VOKTAG_TRIGGERSCRIPTS, s);
}

// name, version, flags and index lists of the triggers.
std::vector<Entry> triggers(std::vector<std::string> names, std::vector<std::string> versions,
                            std::vector<int64_t> flags, std::vector<int64_t> indexes, int scriptCount)
{
    // Names, versions, flags and indexes are parallel lists, and element i of each describes
    // trigger i. The index names the script that the trigger runs, so triggers with equal indexes
    // share one. Lengths may differ here on purpose, to build damaged lists.
    return {strs(VOKTAG_TRIGGERNAME, names), strs(VOKTAG_TRIGGERVERSION, versions), i32(VOKTAG_TRIGGERFLAGS, flags),
            i32(VOKTAG_TRIGGERINDEX, indexes), scripts(scriptCount)};
}

// Both tags give one element per script, not per trigger. In the first row 0x1000c is 0x10000
// ("in") with 0xC (">="), and both triggers run script 0, giving "bash >= 2.0, sh". The tag tells
// 0x40000 apart as "postun", where the triggertype format says "un". With indexes 0 and 2 of three
// scripts the middle element is empty, while index 2 of two scripts makes the whole list damaged.
const TriggerCase kTriggerCases[] = {
    {"two_on_one_script", triggers({"bash", "sh"}, {"2.0", ""}, {0x1000c, 0x10000}, {0, 0}, 1), "bash >= 2.0, sh|",
     "in|"},
    {"one_per_script", triggers({"glibc", "vim"}, {"2.3", "6"}, {0x40002, 0x20008}, {0, 1}, 2),
     "glibc < 2.3|vim = 6|", "postun|un|"},
    {"in_and_postun", triggers({"a", "b"}, {"", ""}, {0x10000, 0x40000}, {0, 1}, 2), "a|b|", "in|postun|"},
    {"first_trigger_decides_the_type", triggers({"a", "b"}, {"", ""}, {0x20000, 0x10000}, {0, 0}, 1), "a, b|",
     "un|"},
    {"script_no_trigger_names", triggers({"a", "c"}, {"", "1"}, {0x10000, 0x10004}, {0, 2}, 3), "a||c > 1|",
     "in||in|"},
    {"no_triggers", {}, "", "(none)"},
    {"index_past_the_scripts", triggers({"a", "b"}, {"", ""}, {0x10000, 0x10000}, {0, 2}, 2), "(none)", "(none)"},
    {"negative_index", triggers({"a"}, {""}, {0x10000}, {-1}, 1), "(none)", "(none)"},
    {"no_scripts", {strs(VOKTAG_TRIGGERNAME, {"a"}), strs(VOKTAG_TRIGGERVERSION, {""}),
                    i32(VOKTAG_TRIGGERFLAGS, {0x10000}), i32(VOKTAG_TRIGGERINDEX, {0})},
     "(none)", "(none)"},
    {"fewer_flags", triggers({"a", "b"}, {"", ""}, {0x10000}, {0, 0}, 1), "(none)", "(none)"},
    {"more_versions", triggers({"a"}, {"", "2"}, {0x10000}, {0}, 1), "(none)", "(none)"},
    {"fewer_indexes", triggers({"a", "b"}, {"", ""}, {0x10000, 0x10000}, {0}, 1), "(none)", "(none)"},
    {"no_versions", {strs(VOKTAG_TRIGGERNAME, {"a"}), i32(VOKTAG_TRIGGERFLAGS, {0x10000}),
                     i32(VOKTAG_TRIGGERINDEX, {0}), scripts(1)},
     "(none)", "(none)"},
    {"flags_of_the_wrong_type", {strs(VOKTAG_TRIGGERNAME, {"a"}), strs(VOKTAG_TRIGGERVERSION, {""}),
                                 strs(VOKTAG_TRIGGERFLAGS, {"x"}), i32(VOKTAG_TRIGGERINDEX, {0}), scripts(1)},
     "(none)", "(none)"},
    {"flags_as_binary_data", {strs(VOKTAG_TRIGGERNAME, {"a"}), strs(VOKTAG_TRIGGERVERSION, {""}),
                              bin(VOKTAG_TRIGGERFLAGS, std::string(4, '\1')), i32(VOKTAG_TRIGGERINDEX, {0}), scripts(1)},
     "(none)", "(none)"},
    {"names_of_the_wrong_type", {str(VOKTAG_TRIGGERNAME, "a"), strs(VOKTAG_TRIGGERVERSION, {""}),
                                 i32(VOKTAG_TRIGGERFLAGS, {0x10000}), i32(VOKTAG_TRIGGERINDEX, {0}), scripts(1)},
     "(none)", "(none)"},
};

INSTANTIATE_TEST_SUITE_P(All, TriggerTags, ::testing::ValuesIn(kTriggerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without trigger names TRIGGERCONDS has no elements, so the bracketed form leaves nothing.
// TRIGGERTYPE differs: the no_triggers row above expects "(none)" from it even inside brackets.
TEST(TriggercondsTag, NoNamesIsNoValue)
{
    EXPECT_EQ(q(kEmpty, "%{TRIGGERCONDS}"), "(none)");
    EXPECT_EQ(q(kEmpty, "[%{TRIGGERCONDS}\n]"), "");
    EXPECT_EQ(q(kEmpty, "%{TRIGGERTYPE}"), "(none)");
}

TEST(TranslatedTags, UntranslatedValuesOfAnyType)
{
    // With no translation to use, the tag passes the header's own value on with its type and
    // count, so lists still repeat in brackets, integers print as numbers and bytes as
    // hexadecimal.
    struct Case {
        const char* name;
        Entry entry;
        const char* format;
        std::string text;
    } cases[] = {
        {"text", str(VOKTAG_DESCRIPTION, "plain"), "%{DESCRIPTION}", "plain"},
        {"list", strs(VOKTAG_DESCRIPTION, {"a", "b"}), "[%{DESCRIPTION} ]", "a b "},
        {"numbers", i32(VOKTAG_GROUP, {7, 8}), "[%{GROUP} ]", "7 8 "},
        {"small numbers", ints(VOKTAG_SUMMARY, VOK_INT16_TYPE, {3}), "%{SUMMARY}", "3"},
        {"bytes", bin(VOKTAG_SUMMARY, "\x01\xff"), "%{SUMMARY}", "01ff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(q({str(VOKTAG_NAME, "foo"), c.entry}, c.format), c.text) << c.name;
}

// Catalogues made with msgfmt: the English one maps the keys to English
// texts, the German one those texts to German.
class Translations : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveProgram("msgfmt"))
            GTEST_SKIP() << "no msgfmt";
        // gettext ignores LANGUAGE while the message locale is "C", so a real locale has to be
        // active for any lookup below to work.
        if (setlocale(LC_MESSAGES, "en_US.UTF-8") == nullptr)
            GTEST_SKIP() << "no en_US.UTF-8 locale (scripts/setup makes it)";
        unsetenv("LANGUAGE");
        // Lookup takes two steps: the key, such as "foo(Summary)", leads to an English text here,
        // and that text is the key of the German catalogue. The description has no German entry,
        // so it stays English.
        catalogue("en_US", {{"foo(Summary)", "A tool for foo"},
                            {"foo(Description)", "Foo does things."},
                            {"foo(Group)", "Applications/Foo"}});
        catalogue("de", {{"A tool for foo", "Ein Werkzeug fuer foo"}, {"Applications/Foo", "Anwendungen/Foo"}});
        ASSERT_NE(bindtextdomain("voktest", dir_.path().c_str()), nullptr);
    }
    void TearDown() override
    {
        // Locale, environment, macros and the extension table belong to the whole process, so they
        // are put back here for the tests that follow.
        setlocale(LC_MESSAGES, "C");
        unsetenv("LANGUAGE");
        macroResetState();
        hdrUtilSetExtensions(headerExtensions);
    }
    void catalogue(const std::string& language, const std::vector<std::pair<std::string, std::string>>& texts)
    {
        // The entry with the empty msgid is the catalogue's header, from which gettext learns the
        // character set.
        std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n";
        // Texts go between the quotes unescaped, so they must not contain quotes, backslashes or
        // line breaks.
        for (const auto& [id, text] : texts)
            po += "\nmsgid \"" + id + "\"\nmsgstr \"" + text + "\"\n";
        // gettext looks for <directory>/<language>/LC_MESSAGES/<domain>.mo, so this path has to
        // match the domain and directory bound in SetUp.
        std::string dir = dir_.path() + "/" + language + "/LC_MESSAGES";
        RunResult r = runCommand("mkdir -p " + shellQuote(dir) + " && msgfmt -o " + shellQuote(dir + "/voktest.mo") +
                                 " " + shellQuote(dir_.write(language + ".po", po)));
        ASSERT_EQ(r.status, 0) << po;
    }
    static void domains(const char* list) { macroAdd(nullptr, "_i18ndomains", nullptr, list, MACRO_LEVEL_GLOBAL); }
    // Only summary and group get a text of their own. The description is left out, so it can come
    // only from a catalogue and otherwise shows "(none)".
    hdrtest::HeaderPtr package(const char* name)
    {
        hdrtest::HeaderPtr h = qfmttest::makeHeader({str(VOKTAG_NAME, name)});
        hdrAddI18NString(h.get(), VOKTAG_SUMMARY, "own summary", "C");
        hdrAddI18NString(h.get(), VOKTAG_GROUP, "own group", "C");
        return h;
    }
    TempDir dir_;
};

TEST_F(Translations, WithoutDomainsTheHeadersOwnText)
{
    // German is asked for and its catalogue exists, but no domain is named, so the catalogues must
    // not be consulted.
    setenv("LANGUAGE", "de", 1);
    EXPECT_EQ(q(package("foo").get(), "%{SUMMARY}|%{GROUP}|%{DESCRIPTION}"), "own summary|own group|(none)");
}

TEST_F(Translations, KeyInEnglishThenTheUsersLanguage)
{
    // The rows vary one thing at a time: the language, the domain list, then the package. An
    // unknown domain and an empty list element are skipped on the way to a later domain, and a
    // package without keys falls back to its own text.
    struct Case {
        const char* name;
        const char* domains;
        const char* language;  // NULL: unset
        const char* package;
        std::string text;
    } cases[] = {
        {"german", "voktest", "de", "foo", "Ein Werkzeug fuer foo|Anwendungen/Foo|Foo does things."},
        {"english without LANGUAGE", "voktest", nullptr, "foo", "A tool for foo|Applications/Foo|Foo does things."},
        {"later domain wins", "nosuch::voktest", "de", "foo", "Ein Werkzeug fuer foo|Anwendungen/Foo|Foo does things."},
        {"no key for the package", "voktest", "de", "bar", "own summary|own group|(none)"},
    };
    for (const Case& c : cases) {
        // Clears the domain list of the previous row, so that this row's list is the only
        // definition.
        macroResetState();
        domains(c.domains);
        if (c.language)
            setenv("LANGUAGE", c.language, 1);
        else
            unsetenv("LANGUAGE");
        EXPECT_EQ(q(package(c.package).get(), "%{SUMMARY}|%{GROUP}|%{DESCRIPTION}"), c.text) << c.name;
        // The key lookup leaves LANGUAGE as it was.
        const char* now = getenv("LANGUAGE");
        if (c.language)
            EXPECT_STREQ(now, c.language) << c.name;
        else
            EXPECT_EQ(now, nullptr) << c.name;
    }
}

TEST_F(Translations, HeaderUtilitiesFormatThroughTheTable)
{
    domains("voktest");
    setenv("LANGUAGE", "de", 1);
    hdrtest::HeaderPtr h = package("foo");
    auto text = [&](int32_t tag) {
        int32_t type = -1, count = 0;
        const void* data = nullptr;
        // The utility allocates the value and the caller frees it, which is why the text is copied
        // out before free().
        EXPECT_EQ(vokHeaderGetEntry(h.get(), tag, &type, &data, &count), 1);
        EXPECT_EQ(type, VOK_STRING_TYPE);
        std::string s = data ? static_cast<const char*>(data) : "";
        free(const_cast<void*>(data));
        return s;
    };
    // The utility adds a newline to the formatted text, here as well as without the table.
    EXPECT_EQ(text(VOKTAG_SUMMARY), "Ein Werkzeug fuer foo\n");
    EXPECT_EQ(text(VOKTAG_GROUP), "Anwendungen/Foo\n");
    // Without an extension table the computed tag is out of play and the stored text comes back,
    // although domain and language are still set.
    hdrUtilSetExtensions(nullptr);
    EXPECT_EQ(text(VOKTAG_SUMMARY), "own summary\n");
}

}  // namespace
