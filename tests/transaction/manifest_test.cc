// The manifest reader: comments, blanks and bad lines, globs checked against
// the shell, long lines, every kind of descriptor, and the splice into the
// caller's argument vector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "manifest.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "vokutil.h"

namespace {

// A vector as the reader's callers keep one: a malloc'ed array of malloc'ed
// texts, NULL standing for entries already used.
struct Vector {
    // The default state, no array and a count of 0, is what a caller has before its first
    // manifest.
    int argc = 0;
    const char** argv = nullptr;

    Vector() = default;
    // Allocates one slot more than argc for the closing NULL, and copies each text because the
    // destructor frees them one by one.
    explicit Vector(const std::vector<const char*>& items)
    {
        argc = static_cast<int>(items.size());
        argv = static_cast<const char**>(vokCalloc(items.size() + 1, sizeof(char*)));
        for (size_t i = 0; i < items.size(); i++)
            argv[i] = items[i] ? vokStrdup(items[i]) : nullptr;
    }
    // Frees whatever array argv holds by now, which may be one the reader put there, so argc and
    // argv must match when a test ends. Used entries are NULL, which free accepts.
    ~Vector()
    {
        if (argv) {
            for (int i = 0; i < argc; i++)
                free(const_cast<char*>(argv[i]));
            free(argv);
        }
    }
    // A copy would share the array and free it a second time.
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;

    // A std::string cannot be built from a null pointer, so a used entry shows up as "(null)" and
    // makes a comparison fail readably.
    std::vector<std::string> items() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < argc; i++)
            out.emplace_back(argv[i] ? argv[i] : "(null)");
        return out;
    }
};

// Opens, reads and closes in one go, handing over the addresses of both fields so that the reader
// can replace the array. A failed open gives -1, which differs from the 0 and 1 the tests expect.
// EXPECT is used since a fatal ASSERT cannot stand in a function that returns a value.
int readManifest(const std::string& path, const char* mode, Vector* v)
{
    FD_t fd = Fopen(path.c_str(), mode);
    EXPECT_NE(fd, nullptr) << path;
    if (fd == nullptr)
        return -1;
    int rc = vokReadManifest(fd, &v->argc, &v->argv);
    Fclose(fd);
    return rc;
}

// What the shell makes of the same patterns.
std::vector<std::string> shellGlob(const std::string& patterns)
{
    // The patterns go in unquoted so that the shell expands them. printf repeats its format for
    // each argument, which puts every resulting name on a line of its own.
    RunResult r = runCommand("printf '%s\\n' " + patterns);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> out;
    // Cuts at each newline: for "a\nb\n" pos goes 0, 2, 4 and the loop ends at the size. The
    // output always ends in a newline, so find succeeds on each round.
    for (size_t pos = 0; pos < r.out.size();) {
        size_t nl = r.out.find('\n', pos);
        out.push_back(r.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Each test gets its own directory with three names that match *.vok and a fourth that does not,
// so a glob that took too much would be noticed.
class Manifest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"a.vok", "b.vok", "c.vok", "notes.txt"})
            dir_.write(name, "x");
    }
    std::string write(const std::string& text) { return dir_.write("manifest", text); }
    TempDir dir_;
};

TEST_F(Manifest, GlobsLikeTheShellAndKeepsTheRemainingArguments)
{
    std::string pattern = dir_.path() + "/*.vok";
    // Packs several rules into one text: a comment line, an empty line, a comment after a pattern,
    // a leading tab and a CRLF ending.
    std::string path = write("# packages for the test\n\n" + pattern + "  # all of them\n" + "\t" +
                             dir_.path() + "/n?tes.[st]xt\r\n");
    // The two used entries in front must vanish, while "later" and "last" must follow the names
    // from the manifest.
    Vector v({nullptr, nullptr, "later", "last"});
    ASSERT_EQ(readManifest(path, "r.ufdio", &v), 0);
    std::vector<std::string> want = shellGlob(pattern + " " + dir_.path() + "/n?tes.[st]xt");
    // Three .vok files and notes.txt. A shell that finds no match hands the pattern back as it is,
    // so this count shows that both patterns were really expanded.
    ASSERT_EQ(want.size(), 4u);
    want.push_back("later");
    want.push_back("last");
    EXPECT_EQ(v.items(), want);
    EXPECT_EQ(v.argv[v.argc], nullptr);
}

TEST_F(Manifest, ReadsThroughEveryKindOfDescriptor)
{
    std::string text = "# list\n" + dir_.path() + "/a.vok\n";
    std::string plain = write(text);
    std::string gz = dir_.file("manifest.gz");
    {
        // The compressed copy is written through the library's own gzip layer and closed before
        // the cases run, so that the whole stream is in the file when it is read.
        FD_t fd = Fopen(gz.c_str(), "w9.gzdio");
        ASSERT_NE(fd, nullptr);
        ASSERT_EQ(Fwrite(text.data(), 1, text.size(), fd), static_cast<ssize_t>(text.size()));
        Fclose(fd);
    }
    struct Case {
        const char* name;
        std::string path;
        const char* mode;
    } cases[] = {
        {"stdio stream", plain, "r.fpio"},
        {"plain descriptor", plain, "r.fdio"},
        {"url-aware descriptor", plain, "r.ufdio"},
        {"gzip layer", gz, "r.gzdio"},
    };
    for (const Case& c : cases) {
        // A fresh vector for each case, so names from one descriptor cannot hide a failure of the
        // next.
        Vector v;
        ASSERT_EQ(readManifest(c.path, c.mode, &v), 0) << c.name;
        EXPECT_EQ(v.items(), std::vector<std::string>{dir_.path() + "/a.vok"}) << c.name;
    }
}

TEST_F(Manifest, LongLinesAreReadWhole)
{
    // Words of 13 bytes from byte 0: some word straddles every multiple of
    // 8190 (the old read size) and 8192.
    std::string line;
    std::vector<std::string> want;
    for (int i = 0; i < 3000; i++) {
        // "/pkg-" and seven digits make 12 characters, which fit with the closing NUL; the blank
        // added below brings each word to 13 bytes.
        char word[16];
        snprintf(word, sizeof word, "/pkg-%07d", i);
        line += std::string(word) + " ";
        want.emplace_back(word);
    }
    // 3000 words of 13 bytes are 39000, well over the 24576 asked for, so the line crosses several
    // buffer boundaries.
    ASSERT_GT(line.size(), 3 * 8192u);
    Vector v;
    ASSERT_EQ(readManifest(write(line + "\n"), "r.fpio", &v), 0);
    EXPECT_EQ(v.items(), want);
}

TEST_F(Manifest, WordsAndBlanks)
{
    // The NUL case gives its length of 12 explicitly, because a std::string made from the bare
    // literal would stop at the NUL and never hold "bar" or "baz".
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> items;
    } cases[] = {
        {"tab before a word", "\tfoo\n", {"foo"}},
        {"last line without its end", "foo\nbar", {"foo", "bar"}},
        {"comment right after the word", "foo#bar\n", {"foo"}},
        {"carriage returns", "foo\r\r\n\r\nbar\r\n", {"foo", "bar"}},
        {"form feed and vertical tab", "\f\vfoo\n", {"foo"}},
        {"quoted word", "'a b' c\n", {"a b", "c"}},
        {"NUL ends the line", std::string("foo\0bar\nbaz\n", 12), {"foo", "baz"}},
    };
    for (const Case& c : cases) {
        Vector v;
        ASSERT_EQ(readManifest(write(c.text), "r.ufdio", &v), 0) << c.name;
        EXPECT_EQ(v.items(), c.items) << c.name;
    }
}

TEST_F(Manifest, RefusedManifestsLeaveTheVectorAlone)
{
    // In the two bad-byte cases a good word or blanks come before the byte, and still nothing may
    // be kept. The literal "\x01" "bar" is split because the hex escape would otherwise swallow
    // the letters b and a.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"only comments and blanks", "# one\n   \n\t# two\n\n"},
        {"control character first", "foo\n\x01" "bar\n"},
        {"non-ASCII byte first", "foo\n  \xe9t\xe9\n"},
        {"pattern without match", dir_.path() + "/*.none\n"},
    };
    for (const Case& c : cases) {
        Vector v({"kept"});
        // Comparing the pointer as well as the texts shows that a refused manifest does not even
        // replace the array.
        const char** before = v.argv;
        EXPECT_EQ(readManifest(write(c.text), "r.ufdio", &v), 1) << c.name;
        EXPECT_EQ(v.argv, before) << c.name;
        EXPECT_EQ(v.items(), std::vector<std::string>{"kept"}) << c.name;
    }
}

TEST_F(Manifest, OptionalPlaces)
{
    std::string path = write("one two three\n");
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    // The 5 must not be added to the result: the count comes back as 3, the words of the manifest
    // alone.
    int argc = 5;  // without argvPtr there is no vector of the caller's
    EXPECT_EQ(vokReadManifest(fd, &argc, nullptr), 0);
    EXPECT_EQ(argc, 3);
    Fclose(fd);

    fd = Fopen(path.c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    Vector v({"ignored"});
    // With no count passed in, the reader cannot know of the old entry: it is neither carried over
    // nor freed. The text is therefore remembered here and freed by hand after the call.
    const char* moved = v.argv[0];
    const char** argv = v.argv;
    v.argv = nullptr;  // the reader frees the array; its text is left to us
    EXPECT_EQ(vokReadManifest(fd, nullptr, &argv), 0);
    free(const_cast<char*>(moved));
    Fclose(fd);
    v.argv = argv;
    // No count was handed back, so it is set by hand for items() and the destructor.
    v.argc = 3;
    EXPECT_EQ(v.items(), (std::vector<std::string>{"one", "two", "three"}));

    // With both places null there is nowhere to put the words, and the return value is all that
    // can be checked.
    fd = Fopen(path.c_str(), "r.ufdio");
    EXPECT_EQ(vokReadManifest(fd, nullptr, nullptr), 0);
    Fclose(fd);
}

TEST_F(Manifest, CallerVectorOfOnlyUsedEntries)
{
    // Nothing remains to be moved behind the new words, so the result is exactly the manifest's
    // two.
    Vector v({nullptr, nullptr});
    ASSERT_EQ(readManifest(write("x y\n"), "r.ufdio", &v), 0);
    EXPECT_EQ(v.items(), (std::vector<std::string>{"x", "y"}));
}

TEST(ManifestDeathTest, DeadDescriptorEndsTheProgram)
{
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // bare fork. The null descriptor fails the first half of the asserted condition, whose text is
    // matched on stderr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(vokReadManifest(nullptr, nullptr, nullptr), "fd && fd->magic == FDMAGIC");
}

}  // namespace
