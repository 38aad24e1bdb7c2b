// Digest contexts: known values, agreement with md5sum and sha1sum around
// the block and padding boundaries, raw and text forms, duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "digest.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace {

struct Finished {
    std::string data;  // raw bytes, or the text without its NUL
    size_t length;
};

// Ends the context and returns its digest; the tests don't touch a context after passing it here.
// The buffer from digestFinal belongs to the caller and is freed once copied.
Finished finish(DIGEST_CTX ctx, bool asAscii)
{
    void* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(digestFinal(ctx, &data, &len, asAscii ? 1 : 0), 0);
    Finished f{{}, len};
    if (data != nullptr) {
        // A raw digest may contain zero bytes, so it is copied by length. The text form is copied
        // up to its NUL, which leaves `data` one shorter than `length`.
        f.data = asAscii ? std::string(static_cast<char*>(data)) : std::string(static_cast<char*>(data), len);
        if (asAscii) {
            EXPECT_EQ(static_cast<char*>(data)[len - 1], '\0') << "the length counts the terminator";
        }
    }
    free(data);
    return f;
}

std::string hexDigest(int algorithm, const std::string& bytes)
{
    DIGEST_CTX ctx = digestInit(algorithm, 0);
    EXPECT_NE(ctx, nullptr);
    digestUpdate(ctx, bytes.data(), bytes.size());
    return finish(ctx, true).data;
}

std::string toHex(const std::string& raw)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    // The loop variable is unsigned because a plain char may be negative, and c >> 4 would then
    // index before the table. The byte 0x9a gives "9" and then "a".
    for (unsigned char c : raw) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

TEST(Digest, KnownValuesInTextForm)
{
    struct Case {
        int algorithm;
        std::string input;
        const char* hex;
    } cases[] = {
        {DIGEST_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DIGEST_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const Case& c : cases) {
        DIGEST_CTX ctx = digestInit(c.algorithm, 0);
        ASSERT_NE(ctx, nullptr);
        digestUpdate(ctx, c.input.data(), c.input.size());
        Finished f = finish(ctx, true);
        EXPECT_EQ(f.data, c.hex) << "algorithm " << c.algorithm << " of \"" << c.input << "\"";
        // The reported length includes the NUL: 33 for the 32 digits of MD5, 41 for the 40 of
        // SHA-1.
        EXPECT_EQ(f.length, strlen(c.hex) + 1);
    }
}

TEST(Digest, RawFormIsTheStandardBytes)
{
    struct Case {
        int algorithm;
        size_t size;
        const char* hex;
    } cases[] = {
        {DIGEST_MD5, 16, "900150983cd24fb0d6963f7d28e17f72"},
        {DIGEST_SHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const Case& c : cases) {
        DIGEST_CTX ctx = digestInit(c.algorithm, 0);
        digestUpdate(ctx, "abc", 3);
        Finished f = finish(ctx, false);
        EXPECT_EQ(f.length, c.size);
        ASSERT_EQ(f.data.size(), c.size);
        // The raw bytes are turned into hex by this file's own toHex, so the check doesn't lean on
        // the text form of digestFinal.
        EXPECT_EQ(toHex(f.data), c.hex);
    }
}

TEST(Digest, ContextDescribesItsAlgorithm)
{
    struct Case {
        int algorithm;
        // paramSize is the size of the algorithm's private state, so it changes with the layout of
        // that state, unlike digestSize, which the standards fix at 16 and 20 bytes.
        int paramSize;
        int digestSize;
    } cases[] = {{DIGEST_MD5, 92, 16}, {DIGEST_SHA1, 352, 20}};
    for (const Case& c : cases) {
        DIGEST_CTX ctx = digestInit(c.algorithm, 0x55);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->flags, 0x55);
        EXPECT_EQ(ctx->blockSize, 64);
        EXPECT_EQ(ctx->paramSize, c.paramSize);
        EXPECT_EQ(ctx->digestSize, c.digestSize);
        EXPECT_NE(ctx->param, nullptr);
        // Finishing without any output is how a context is disposed of when its digest isn't
        // wanted.
        digestFinal(ctx, nullptr, nullptr, 0);
    }
}

TEST(Digest, OnlyMd5AndSha1Exist)
{
    // An unknown algorithm number, negative ones included, gives null instead of a context.
    for (int algorithm : {0, 3, 8, -1})
        EXPECT_EQ(digestInit(algorithm, 0), nullptr) << algorithm;
}

// The lengths around 56 and 64 are where MD5 and SHA-1 padding spills into
// an extra block; the pieces cross block edges at odd places.
TEST(Digest, AgreesWithMd5sumAndSha1sum)
{
    if (!haveProgram("md5sum") || !haveProgram("sha1sum"))
        GTEST_SKIP() << "md5sum or sha1sum missing";
    struct Tool {
        int algorithm;
        const char* program;
    } tools[] = {{DIGEST_MD5, "md5sum"}, {DIGEST_SHA1, "sha1sum"}};
    for (size_t size : {size_t{0}, size_t{55}, size_t{56}, size_t{64}, size_t{65}, size_t{1} << 20}) {
        const std::string data = patternBytes(size, static_cast<unsigned>(size));
        for (const Tool& t : tools) {
            RunResult r = runCommand(t.program, data);
            ASSERT_EQ(r.status, 0);
            // Both programs print the digest, spaces and a file name; everything from the first
            // space on is cut off.
            const std::string expected = r.out.substr(0, r.out.find(' '));

            EXPECT_EQ(hexDigest(t.algorithm, data), expected) << t.program << " of " << size << " bytes, one piece";

            DIGEST_CTX ctx = digestInit(t.algorithm, 0);
            size_t off = 0;
            // The pieces grow as 1, 4, 13, 40, 121 and so on, and the last one is cut to what is
            // left: 65 bytes go in as 1, 4, 13, 40 and 7. For size 0 the loop doesn't run, and the
            // context is finished without an update.
            for (size_t piece = 1; off < size; piece = piece * 3 + 1) {
                size_t n = std::min(piece, size - off);
                digestUpdate(ctx, data.data() + off, n);
                off += n;
            }
            EXPECT_EQ(finish(ctx, true).data, expected) << t.program << " of " << size << " bytes, in pieces";
        }
    }
}

TEST(Digest, DuplicateFinishesIndependently)
{
    for (int algorithm : {DIGEST_MD5, DIGEST_SHA1}) {
        DIGEST_CTX ctx = digestInit(algorithm, 0);
        digestUpdate(ctx, "ab", 2);
        // Both copies are made after "ab" and before "c". With a shared state the "c" would show
        // up in them, or finishing `dup` first would spoil `ctx`, which still has to give the
        // digest of "abc".
        DIGEST_CTX dup = digestDup(ctx);
        ASSERT_NE(dup, nullptr);
        EXPECT_NE(dup->param, ctx->param) << "the copy has its own state";
        EXPECT_EQ(dup->paramSize, ctx->paramSize);
        EXPECT_EQ(dup->digestSize, ctx->digestSize);

        DIGEST_CTX again = digestDup(ctx);
        // Only the original sees the last byte.
        digestUpdate(ctx, "c", 1);
        EXPECT_EQ(finish(dup, true).data, hexDigest(algorithm, "ab"));
        EXPECT_EQ(finish(ctx, true).data, hexDigest(algorithm, "abc"));

        // A copy of a copy has to work as well. Both hold the state after "ab", so their digests
        // must be equal.
        DIGEST_CTX copy = digestDup(again);
        EXPECT_EQ(finish(copy, true).data, finish(again, true).data) << "no more data fed to either";
    }
}

TEST(Digest, OutputsMayBeLeftOut)
{
    struct Case {
        int algorithm;
        int asAscii;
        // The raw length is the digest size; the text length is two digits per byte plus the NUL,
        // so 16 gives 33 and 20 gives 41.
        size_t length;
    } cases[] = {{DIGEST_MD5, 0, 16}, {DIGEST_MD5, 1, 33}, {DIGEST_SHA1, 0, 20}, {DIGEST_SHA1, 1, 41}};
    for (const Case& c : cases) {
        DIGEST_CTX ctx = digestInit(c.algorithm, 0);
        size_t len = 0;
        EXPECT_EQ(digestFinal(ctx, nullptr, &len, c.asAscii), 0);
        EXPECT_EQ(len, c.length);

        ctx = digestInit(c.algorithm, 0);
        void* data = nullptr;
        // Without the length only the text form can be measured, through its NUL, so the raw form
        // is just checked for being there.
        EXPECT_EQ(digestFinal(ctx, &data, nullptr, c.asAscii), 0);
        ASSERT_NE(data, nullptr);
        if (c.asAscii) {
            EXPECT_EQ(strlen(static_cast<char*>(data)) + 1, c.length);
        }
        free(data);

        EXPECT_EQ(digestFinal(digestInit(c.algorithm, 0), nullptr, nullptr, c.asAscii), 0);
    }
}

}  // namespace
