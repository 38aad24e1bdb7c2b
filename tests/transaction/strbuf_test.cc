// The growable text buffer: growth steps, its invariants, stripping and
// truncating.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "strbuf.h"

namespace {

struct BufferDeleter {
    void operator()(StringBuffer* sb) const { strbufFree(sb); }
};
using BufferPtr = std::unique_ptr<StringBuffer, BufferDeleter>;

void expectInvariants(const StringBuffer* sb)
{
    EXPECT_EQ(sb->tail, sb->buf + (sb->allocated - sb->free));
    EXPECT_EQ(*sb->tail, '\0');
    EXPECT_EQ(strlen(sb->buf), static_cast<size_t>(sb->allocated - sb->free));
}

TEST(StringBuffer, NewBufferIsEmptyWith1024Bytes)
{
    BufferPtr sb(strbufNew());
    EXPECT_STREQ(strbufGet(sb.get()), "");
    EXPECT_EQ(sb->allocated, 1024);
    EXPECT_EQ(sb->free, 1024);
    expectInvariants(sb.get());
}

TEST(StringBuffer, GrowsOnlyWhenTheTerminatorNoLongerFits)
{
    struct Case {
        size_t first;
        int newline;
        size_t second;
        int32_t allocated;
    } cases[] = {
        {1023, 0, 0, 1024},  // fills the buffer, NUL in the last byte
        {1024, 0, 0, 2048},  // one more character
        {1022, 1, 0, 1024},  // the line feed counts
        {1023, 1, 0, 2048},
        {3000, 0, 0, 3072},  // rounded up in one call
        {1000, 0, 1000, 2048},
        {2047, 0, 1, 4096},  // twice the size beats the rounded need
    };
    for (const Case& c : cases) {
        BufferPtr sb(strbufNew());
        std::string a(c.first, 'a'), b(c.second, 'b');
        strbufAppend(sb.get(), a.c_str(), c.newline);
        if (c.second)
            strbufAppend(sb.get(), b.c_str(), 0);
        std::string want = a + (c.newline ? "\n" : "") + b;
        EXPECT_EQ(strbufGet(sb.get()), want) << c.first << "+" << c.second;
        EXPECT_EQ(sb->allocated, c.allocated) << c.first << "+" << c.second;
        expectInvariants(sb.get());
    }
}

TEST(StringBuffer, ManyAppendsKeepEveryByteInOrder)
{
    BufferPtr sb(strbufNew());
    std::string want;
    for (int i = 0; i < 20000; i++) {
        std::string line = "line " + std::to_string(i);
        strbufAppend(sb.get(), line.c_str(), 1);
        want += line + "\n";
    }
    EXPECT_EQ(strbufGet(sb.get()), want);
    expectInvariants(sb.get());
    EXPECT_LT(sb->allocated, static_cast<int32_t>(2 * want.size() + 1024));
}

TEST(StringBuffer, StripTrailingRemovesOnlyWhiteSpaceAtTheEnd)
{
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"abc \t\r\n", "abc"}, {" \t\n\f\v\r", ""}, {"", ""}, {" a b ", " a b"}, {"x\n\ny", "x\n\ny"},
    };
    for (const Case& c : cases) {
        BufferPtr sb(strbufNew());
        strbufAppend(sb.get(), c.text, 0);
        strbufStripTrailing(sb.get());
        EXPECT_STREQ(strbufGet(sb.get()), c.want) << '"' << c.text << '"';
        expectInvariants(sb.get());
        strbufAppend(sb.get(), "z", 0);
        EXPECT_EQ(strbufGet(sb.get()), std::string(c.want) + "z");
    }
}

TEST(StringBuffer, TruncateKeepsTheGrownAllocation)
{
    BufferPtr sb(strbufNew());
    strbufAppend(sb.get(), std::string(5000, 'x').c_str(), 0);
    const int32_t grown = sb->allocated;
    strbufTruncate(sb.get());
    EXPECT_STREQ(strbufGet(sb.get()), "");
    EXPECT_EQ(sb->allocated, grown);
    EXPECT_EQ(sb->free, grown);
    expectInvariants(sb.get());
}

TEST(StringBuffer, FreeAcceptsNull)
{
    EXPECT_EQ(strbufFree(nullptr), nullptr);
}

}  // namespace
