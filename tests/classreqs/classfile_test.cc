// Reading class files from the inside: the magic search, keyword matching and
// what the constant pool keeps, on streams over bytes in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "classbuilder.h"
#include "classreqs.h"

using namespace std::string_literals;

namespace {

// Feeds hand-built bytes to the class scanner's functions through in-memory streams and checks
// both what they return and what they leave in the shared scan state. The tests that read a pool
// follow the order of a class file: findClassMagic leaves the stream just behind the magic,
// readConstantPool goes on from there, and readThisClass comes after it. The fixture owns the
// bytes, the optional stdio buffer and the stream, because the stream uses the other two for as
// long as it is open. Error cases run as gtest exit tests, in a child process, since a fatal error
// ends the program.
class ClassreqsClassFileTest : public ::testing::Test {
protected:
    // Tests write to the global scan, so the state is reset on both sides of each one.
    void SetUp() override { classreqsResetState(); }
    void TearDown() override
    {
        // The stream must be closed while bytes_ and buffer_ still exist, which holds here because
        // members are destroyed only after TearDown.
        if (stream_ != nullptr)
            fclose(stream_);
        classreqsResetState();
    }

    FILE* over(const std::string& bytes)
    {
        // fmemopen reads from the memory it is given without copying it, so the bytes are kept in
        // a member and not in the caller's temporary.
        bytes_ = bytes;
        stream_ = fmemopen(bytes_.data(), bytes_.size(), "rb");
        return stream_;
    }

    // over(), read through a stdio buffer of bufferSize bytes (glibc keeps
    // its own size unless it is given the buffer too).
    FILE* overBuffered(const std::string& bytes, size_t bufferSize)
    {
        // Closing comes first because the old stream may still use buffer_ and bytes_, and both
        // are about to be overwritten. setvbuf in turn has to come before the first read of the
        // new stream.
        if (stream_ != nullptr)
            fclose(stream_);
        buffer_.assign(bufferSize, '\0');
        FILE* in = over(bytes);
        if (in != nullptr && setvbuf(in, buffer_.data(), _IOFBF, buffer_.size()) != 0)
            ADD_FAILURE() << "setvbuf refused " << bufferSize << " bytes";
        return in;
    }

    std::string bytes_;
    std::vector<char> buffer_;
    FILE* stream_ = nullptr;
};

TEST_F(ClassreqsClassFileTest, MatchKeywordComparesTheTextInLowerCase)
{
    struct Case {
        std::string text;
        std::string keyword;
        std::optional<std::string> rest;
    };
    // The refused texts each break one rule: the blank after the colon is part of the keyword, the
    // match starts at the first character, and a tab does not stand in for the blank. The last
    // case needs the s suffix, as a plain literal would end at the NUL.
    const Case cases[] = {
        {"$Revision: 1.2 $", "$revision: ", "1.2 $"},
        {"VOK_VERSION: 3", "vok_version: ", "3"},
        {"vok_epoch: ", "vok_epoch: ", ""},
        {"VOK_Epoch:", "vok_epoch: ", std::nullopt},
        {"xVOK_Epoch: 1", "vok_epoch: ", std::nullopt},
        {"VOK_Epoch:\t1", "vok_epoch: ", std::nullopt},
        {"VOK_Requires: a\0b"s, "vok_requires: ", "a\0b"s},
    };
    for (const Case& c : cases) {
        auto rest = matchKeyword(c.text, c.keyword);
        ASSERT_EQ(rest.has_value(), c.rest.has_value()) << c.text;
        if (rest) {
            EXPECT_EQ(*rest, *c.rest) << c.text;
        }
    }
}

TEST_F(ClassreqsClassFileTest, FindClassMagicStopsRightAfterTheMagic)
{
    // The third byte run fails only at its last byte, where CA replaces BE, so that CA has to
    // count as the start of a new match. The literals are split because "\xBEA" would be read as
    // one longer hex escape. The tail is a magic cut short by the end of the stream.
    FILE* in = over("\xCA\xCA\xFE\xBA\xCA\xFE\xBA\xBE" "A" "\xCA\xFE\xBA\xBE" "B" "\xCA\xFE\xBA");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(findClassMagic(in), 1);
    EXPECT_EQ(fgetc(in), 'A');
    EXPECT_EQ(findClassMagic(in), 1);
    EXPECT_EQ(fgetc(in), 'B');
    EXPECT_EQ(findClassMagic(in), 0);
}

TEST_F(ClassreqsClassFileTest, TheMagicIsFoundAcrossRefillsOfTheStreamBuffer)
{
    // Starts of the magic that lead nowhere, then the magic at each place
    // relative to the buffer's edges.
    const std::string decoys = "\xCA\xFE\xBA\xCA\xCA\xFE\xCA\xBE\xBA";
    for (size_t bufferSize : {1, 2, 3, 4, 5, 7, 8, 64}) {
        // Two rounds of the 9 decoy bytes give 19 positions, tried with each of the 8 buffer
        // sizes. No cut of the decoys forms an early magic, since CA FE BA is followed by CA in
        // each case.
        for (size_t at = 0; at <= 2 * decoys.size(); at++) {
            std::string bytes;
            while (bytes.size() < at)
                bytes += decoys[bytes.size() % decoys.size()];
            bytes += "\xCA\xFE\xBA\xBE" "X" "\xCA\xFE\xBA";
            FILE* in = overBuffered(bytes, bufferSize);
            EXPECT_EQ(findClassMagic(in), 1) << "buffer " << bufferSize << ", magic at " << at;
            EXPECT_EQ(fgetc(in), 'X') << "buffer " << bufferSize << ", magic at " << at;
            EXPECT_EQ(findClassMagic(in), 0) << "buffer " << bufferSize << ", magic at " << at;
        }
    }
}

TEST_F(ClassreqsClassFileTest, ThePoolKeepsTextsClassNamesAndDescriptors)
{
    ClassBuilder c;
    uint16_t wide = c.wide(5, 42);             // 1 and 2
    uint16_t name = c.utf8("p/A\0b"s);         // 3
    uint16_t cls = c.classAt(name);            // 4
    uint16_t nat = c.nameAndType("f", "I");    // 7, naming 5 and 6
    uint16_t empty = c.utf8("");               // 8
    c.setThisClass(cls);
    FILE* in = over(c.bytes());
    ASSERT_EQ(findClassMagic(in), 1);

    ConstantPool pool;
    readConstantPool(in, pool);
    // Entries run from 1 to 8 and the count is one more than the last index.
    ASSERT_EQ(pool.count, 9);
    EXPECT_EQ(wide, 1);
    // Entries that are not texts yield null, whereas the empty text at index 8 must yield a
    // pointer to an empty string.
    EXPECT_EQ(pool.text(1), nullptr);
    EXPECT_EQ(pool.text(2), nullptr) << "the second index of a Long is no entry";
    ASSERT_NE(pool.text(name), nullptr);
    EXPECT_EQ(*pool.text(name), "p/A\0b"s);
    EXPECT_EQ(pool.classNameIndex[cls], name);
    // nameAndType adds the name "f" as 5 and the descriptor "I" as 6, so 6 shows that the second
    // half of the entry was kept.
    EXPECT_EQ(pool.descriptorIndex[nat], 6);
    ASSERT_NE(pool.text(6), nullptr);
    EXPECT_EQ(*pool.text(6), "I");
    ASSERT_NE(pool.text(empty), nullptr);
    EXPECT_EQ(*pool.text(empty), "");
    // Zero can mark "not a class" because pool indexes start at 1; 4 is left out as the one class
    // entry.
    for (uint16_t i : {1, 2, 3, 5, 6, 7, 8})
        EXPECT_EQ(pool.classNameIndex[i], 0) << i;

    EXPECT_EQ(readThisClass(in, pool), "p/A\0b"s);
    freeConstantPool(pool);
    EXPECT_EQ(pool.count, 0);
    EXPECT_TRUE(pool.strings.empty());
}

TEST_F(ClassreqsClassFileTest, TextsOutliveRefillsOfTheStreamBuffer)
{
    // Texts of every length around the buffer sizes, so that some lie whole
    // in one fill, some across two and some over many.
    ClassBuilder c;
    std::vector<std::pair<uint16_t, std::string>> texts;
    for (size_t i = 0; i < 120; i++) {
        // 37 and 300 share no factor, so the 120 lengths all differ: 0, 37, 74 and so on, with 296
        // followed by 33. The shifting start letter makes text taken from a wrong place show up.
        std::string text(i * 37 % 300, '\0');
        for (size_t j = 0; j < text.size(); j++)
            text[j] = static_cast<char>('a' + (i + j) % 26);
        texts.emplace_back(c.utf8(text), text);
    }
    c.setThisClass(c.classAt(texts[5].first));
    const std::string bytes = c.bytes();
    for (size_t bufferSize : {1, 7, 64, 4096}) {
        SCOPED_TRACE("stdio buffer of " + std::to_string(bufferSize) + " bytes");
        FILE* in = overBuffered(bytes, bufferSize);
        ASSERT_EQ(findClassMagic(in), 1);
        ConstantPool pool;
        readConstantPool(in, pool);
        EXPECT_EQ(readThisClass(in, pool), texts[5].second);
        // The texts are compared only after the whole pool and this_class were read, when the
        // stdio buffer has long been refilled; a pool that merely pointed into it would fail here.
        for (const auto& [index, text] : texts) {
            ASSERT_NE(pool.text(index), nullptr) << index;
            EXPECT_EQ(*pool.text(index), text) << index;
        }
    }
}

TEST_F(ClassreqsClassFileTest, KeywordValuesAreCutAtTheFirstBlank)
{
    ClassBuilder c;
    c.setThisClass(c.classRef("p/A"));
    c.utf8("$Revision: 2.6 $");
    c.utf8("VOK_Version: 3.1\tbeta");
    c.utf8("VOK_Epoch: 7");
    // Must be set before readConstantPool, which fills in the three values while it reads the
    // texts.
    scan.keywords = true;
    FILE* in = over(c.bytes());
    ASSERT_EQ(findClassMagic(in), 1);
    ConstantPool pool;
    readConstantPool(in, pool);
    EXPECT_EQ(scan.revision, "2.6");
    // A tab ends the value just as a space does, so "3.1\tbeta" gives "3.1".
    EXPECT_EQ(scan.version, "3.1");
    EXPECT_EQ(scan.epoch, "7");
}

TEST_F(ClassreqsClassFileTest, PoolIndexesMustBeBelowTheCount)
{
    // With a pool size of 4, values 0 and 3 must simply return; 4 is the first one refused.
    checkPoolIndex(3, 0, 4);
    checkPoolIndex(3, 3, 4);
    EXPECT_EXIT(checkPoolIndex(3, 4, 4), ::testing::ExitedWithCode(255),
                "\nclassreqs: Symbol Table Entry Number: 3, Value: 4, is out of range of the constant pool. "
                "Pool Size: 4\n");
}

TEST_F(ClassreqsClassFileTest, FatalLinesNameTheFileAndTheClass)
{
    // The anchors span the whole of standard error, so extra output fails the test as well.
    EXPECT_EXIT(fatalError("Error %d\n", 7), ::testing::ExitedWithCode(255), "^\nclassreqs: Error 7\n$");
    scan.currentFile = "x.class";
    EXPECT_EXIT(fatalError("Error\n"), ::testing::ExitedWithCode(255),
                "^\nclassreqs: Java classfile: x.class, Error\n$");
    // The "%s" must come out unchanged, which shows that the class name is not used as part of a
    // format string.
    scan.currentClass = "p/%s";
    EXPECT_EXIT(fatalError("Error\n"), ::testing::ExitedWithCode(255),
                "^\nclassreqs: Java classfile: x.class, classname: p/%s, Error\n$");
    // The class name set above stays in place, so only the missing file name can account for the
    // short line.
    scan.currentFile.reset();
    EXPECT_EXIT(fatalError("Error\n"), ::testing::ExitedWithCode(255), "^\nclassreqs: Error\n$")
        << "a class name without a file name is not shown";
}

}  // namespace
