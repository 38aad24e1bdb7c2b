// Never-failing allocation, ASCII case-insensitive comparison and the
// splitting of command texts into argument vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vokutil.h"

// AddressSanitizer normally aborts on an impossible request instead of
// letting malloc return NULL; the failure path is only reachable if it
// returns NULL like the runtime does.
#if defined(__SANITIZE_ADDRESS__)
#define VOK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOK_TEST_ASAN 1
#endif
#endif
#ifdef VOK_TEST_ASAN
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

int sign(int v)
{
    return (v > 0) - (v < 0);
}

// No allocator can satisfy this, and it does not fit the message's %u.
constexpr size_t kImpossible = static_cast<size_t>(PTRDIFF_MAX) + 1;

TEST(AllocTest, ZeroSizesAreTakenAsOne)
{
    auto* one = static_cast<unsigned char*>(vokMalloc(0));
    ASSERT_NE(one, nullptr);
    one[0] = 0xab;
    EXPECT_EQ(one[0], 0xab);
    free(one);

    // One element of the asked size, and the asked count of 1-byte elements.
    auto* eight = static_cast<unsigned char*>(vokCalloc(0, 8));
    auto* three = static_cast<unsigned char*>(vokCalloc(3, 0));
    ASSERT_NE(eight, nullptr);
    ASSERT_NE(three, nullptr);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(eight[i], 0) << i;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(three[i], 0) << i;
    eight[7] = 1;
    three[2] = 1;
    free(eight);
    free(three);

    void* fresh = vokRealloc(nullptr, 0);
    ASSERT_NE(fresh, nullptr);
    void* shrunk = vokRealloc(vokMalloc(64), 0);
    ASSERT_NE(shrunk, nullptr);
    static_cast<char*>(shrunk)[0] = 'x';
    free(fresh);
    free(shrunk);
}

TEST(AllocTest, ReallocKeepsTheContents)
{
    char* p = static_cast<char*>(vokMalloc(4));
    memcpy(p, "abc", 4);
    p = static_cast<char*>(vokRealloc(p, 100000));
    EXPECT_STREQ(p, "abc");
    p[99999] = 'z';
    free(p);
}

TEST(AllocTest, StrdupMakesAnIndependentCopy)
{
    const char* cases[] = {"", "x", "a longer text with blanks"};
    for (const char* text : cases) {
        char* copy = vokStrdup(text);
        EXPECT_NE(copy, text);
        EXPECT_STREQ(copy, text);
        free(copy);
    }
}

void* survivor = nullptr;

TEST(AllocDeathTest, FailedAllocationPrintsTheSizeAndExitsWithOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The element size is what calloc reports, not the product.
    EXPECT_EXIT(vokCalloc(SIZE_MAX / 16, 4096), ::testing::ExitedWithCode(1),
                "memory alloc \\(4096 bytes\\) returned NULL\\.\n");
    // A request too large for the text's %u shows as the largest it holds.
    EXPECT_EXIT(vokMalloc(kImpossible), ::testing::ExitedWithCode(1),
                "memory alloc \\(4294967295 bytes\\) returned NULL\\.\n");
    EXPECT_EXIT(vokAllocFailed(12), ::testing::ExitedWithCode(1),
                "memory alloc \\(12 bytes\\) returned NULL\\.\n");
    // Kept reachable so the leak checker of the dying child stays quiet.
    survivor = vokMalloc(16);
    EXPECT_EXIT(vokRealloc(survivor, kImpossible), ::testing::ExitedWithCode(1),
                "memory alloc \\(4294967295 bytes\\) returned NULL\\.\n");
    free(survivor);
    survivor = nullptr;
}

TEST(AsciiCaseTest, WholeTextComparison)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"Name", "NAME", 0},
        {"", "", 0},
        {"abc", "abd", 'c' - 'd'},
        {"ABD", "abc", 'd' - 'c'},
        // Folding goes to lower case: '[' and '_' sit between the cases.
        {"x[", "x{", '[' - '{'},
        {"x_", "XA", '_' - 'a'},
        {"x[", "xA", '[' - 'a'},
        {"abc", "abcd", -'d'},
        {"abcd", "ABC", 'd'},
        // Bytes above 127 are negative and sort below ASCII, and never fold.
        {"\xe9", "a", -23 - 'a'},
        {"a", "\xe9", 'a' + 23},
        {"\xc9", "\xe9", -55 + 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(asciiStrCaseCmp(c.a, c.b), c.expected);
    }
}

TEST(AsciiCaseTest, BoundedComparison)
{
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int expected;
    };
    const Case cases[] = {
        {"HeaderX", "headerY", 6, 0},
        {"HeaderX", "headerY", 7, 'x' - 'y'},
        {"abc", "ABD", 3, 'c' - 'd'},
        {"abc", "abd", 2, 0},
        {"abc", "xyz", 0, 0},
        {"ab", "abc", 5, -'c'},
        {"ab", "AB", 100, 0},
        {"x_", "XA", 2, '_' - 'a'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n=" + std::to_string(c.n));
        EXPECT_EQ(asciiStrNCaseCmp(c.a, c.b, c.n), c.expected);
    }
}

TEST(AsciiCaseTest, OrderIsConsistentBothWays)
{
    const char* texts[] = {"", "a", "A", "ab", "b", "[", "_", "z", "\xe9"};
    for (const char* a : texts)
        for (const char* b : texts) {
            SCOPED_TRACE(std::string(a) + " vs " + b);
            EXPECT_EQ(sign(asciiStrCaseCmp(a, b)), -sign(asciiStrCaseCmp(b, a)));
        }
}

TEST(AsciiCaseTest, SamePointerIsEqualWithoutReading)
{
    // Not terminated: reading it would run off the block.
    char* block = static_cast<char*>(malloc(3));
    memcpy(block, "abc", 3);
    EXPECT_EQ(asciiStrCaseCmp(block, block), 0);
    EXPECT_EQ(asciiStrNCaseCmp(block, block, 1000), 0);
    free(block);
}

std::vector<std::string> words(const char* const* argv, int argc)
{
    return std::vector<std::string>(argv, argv + argc);
}

// The vector and its words are one block, in order, NULL after the last.
void expectOneBlock(const char** argv, int argc)
{
    ASSERT_EQ(argv[argc], nullptr);
    const char* next = reinterpret_cast<const char*>(argv + argc + 1);
    for (int i = 0; i < argc; i++) {
        EXPECT_EQ(argv[i], next) << "word " << i;
        next = argv[i] + strlen(argv[i]) + 1;
    }
}

TEST(ArgvParseTest, SplitsWithQuotesAndEscapes)
{
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"one", {"one"}},
        {" 'a b' c", {"a b", "c"}},
        {"  lead   trail  ", {"lead", "trail"}},
        {"a\tb\nc\rd\ve\ff", {"a", "b", "c", "d", "e", "f"}},
        // Inside quotes a backslash only protects the open quote.
        {"\"x\\\"y\"", {"x\"y"}},
        {"\"x\\ny\"", {"x\\ny"}},
        {"'a\\'b'", {"a'b"}},
        {"'a\\\"b'", {"a\\\"b"}},
        {"\"a'b\" 'c\"d'", {"a'b", "c\"d"}},
        // Outside quotes a backslash takes any next character literally.
        {"a\\ b", {"a b"}},
        {"\\\\", {"\\"}},
        {"a\\\"b \\'", {"a\"b", "'"}},
        // Quotes join with the text around them into one word.
        {"a'b c'd", {"ab cd"}},
        {"'it''s'", {"its"}},
        {"x '' y", {"x", "y"}},
        // An open quote at the end is taken as closed.
        {"'unterminated word", {"unterminated word"}},
        {"a \"b  ", {"a", "b  "}},
        {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
        {"1 2 3 4 5", {"1", "2", "3", "4", "5"}},
        {"1 2 3 4 5 ", {"1", "2", "3", "4", "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int argc = -1;
        const char** argv = nullptr;
        ASSERT_EQ(argvParseString(c.text, &argc, &argv), 0);
        ASSERT_NE(argv, nullptr);
        EXPECT_EQ(words(argv, argc), c.expected);
        expectOneBlock(argv, argc);
        free(argv);
    }
}

TEST(ArgvParseTest, ErrorsLeaveTheOutputsAlone)
{
    struct Case {
        const char* text;
        int rc;
    };
    const Case cases[] = {
        {"", ARGV_ERR_NOWORDS},
        {" \t\n ", ARGV_ERR_NOWORDS},
        {"''", ARGV_ERR_NOWORDS},
        {"a\\", ARGV_ERR_BADQUOTE},
        {"a 'b\\", ARGV_ERR_BADQUOTE},
        {"\"\\", ARGV_ERR_BADQUOTE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int argc = 77;
        const char* sentinel[] = {"untouched", nullptr};
        const char** argv = sentinel;
        EXPECT_EQ(argvParseString(c.text, &argc, &argv), c.rc);
        EXPECT_EQ(argc, 77);
        EXPECT_EQ(argv, sentinel);
    }
}

TEST(ArgvParseTest, OutputsAreOptional)
{
    int argc = 0;
    EXPECT_EQ(argvParseString("a b c", &argc, nullptr), 0);
    EXPECT_EQ(argc, 3);

    const char** argv = nullptr;
    EXPECT_EQ(argvParseString("a b", nullptr, &argv), 0);
    ASSERT_NE(argv, nullptr);
    EXPECT_STREQ(argv[1], "b");
    free(argv);

    EXPECT_EQ(argvParseString("a b", nullptr, nullptr), 0);
}

TEST(ArgvCopyTest, CopiesTheFirstEntriesIntoOneBlock)
{
    char first[] = "first";
    char second[] = "";
    // Entries past the count are never looked at.
    const char* source[] = {first, second, reinterpret_cast<const char*>(16)};
    int argc = 0;
    const char** argv = nullptr;
    ASSERT_EQ(argvCopy(2, source, &argc, &argv), 0);
    EXPECT_EQ(argc, 2);
    first[0] = 'F';
    EXPECT_EQ(words(argv, argc), (std::vector<std::string>{"first", ""}));
    expectOneBlock(argv, argc);
    free(argv);

    EXPECT_EQ(argvCopy(1, source, nullptr, nullptr), 0);
}

TEST(ArgvCopyTest, RejectsMissingWords)
{
    const char* withHole[] = {"a", nullptr, "c"};
    const char* one[] = {"a"};
    struct Case {
        int argc;
        const char* const* argv;
    };
    const Case cases[] = {{0, one}, {-1, one}, {1, nullptr}, {3, withHole}, {2, withHole}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argc);
        int argc = 77;
        const char** argv = nullptr;
        EXPECT_EQ(argvCopy(c.argc, c.argv, &argc, &argv), ARGV_ERR_NOWORDS);
        EXPECT_EQ(argc, 77);
        EXPECT_EQ(argv, nullptr);
    }
}

}  // namespace
