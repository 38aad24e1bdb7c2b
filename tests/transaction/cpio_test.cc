// The newc archive: headers and names read through the machine's archive
// stages (both magics, GNU cpio's capital digits, every malformed field),
// headers and the trailer written byte for byte, and the error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpio.h"
#include "fsm.h"
#include "support/pkgwriter.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "vokio.h"
#include "vokio_internal.h"

namespace {

// A machine with the work buffers of a run and an archive stream of its
// own, without a run around it.
class CpioTest : public ::testing::Test {
protected:
    // Sets up by hand what the stages need from a machine: a read and a write buffer of 65536
    // bytes. The working pointer and the Alloc pointer of each buffer start out equal.
    void SetUp() override
    {
        fsm_ = fsmNew();
        fsm_->rdbuf = fsm_->rdbufAlloc = static_cast<char*>(malloc(65536));
        fsm_->wrbuf = fsm_->wrbufAlloc = static_cast<char*>(malloc(65536));
        fsm_->rdbufSize = fsm_->wrbufSize = 65536;
    }
    void TearDown() override
    {
        // Comes first because it reaches the stream through fsm_, which must still exist.
        closeArchive();
        fsmFree(fsm_);
    }
    void openForReading(const std::string& bytes)
    {
        std::string path = dir_.write("archive", bytes);
        fsm_->cfd = Fopen(path.c_str(), "r.ufdio");
        ASSERT_NE(fsm_->cfd, nullptr);
        // Padding and pos() count from this position, so it has to be zero at the archive's first
        // byte.
        fsm_->cfd->archivePos = 0;
    }
    void openForWriting()
    {
        fsm_->cfd = Fopen(dir_.file("written").c_str(), "w.ufdio");
        ASSERT_NE(fsm_->cfd, nullptr);
        fsm_->cfd->archivePos = 0;
    }
    // Closes the stream before reading the file, so that all output has reached it. Afterwards cfd
    // is null, so pos() has to be called before this.
    std::string written()
    {
        closeArchive();
        return readFile(dir_.file("written"));
    }
    // Can be called again at no cost, as the pointer is cleared. Loops call it before each
    // openForReading, which would otherwise overwrite an open stream.
    void closeArchive()
    {
        if (fsm_->cfd)
            Fclose(fsm_->cfd);
        fsm_->cfd = nullptr;
    }
    int64_t pos() const { return fsm_->cfd->archivePos; }

    TempDir dir_;
    FileStateMachine* fsm_ = nullptr;
};

// A header of the thirteen fields as given, the magic first.
std::string rawHeader(const std::string& magic, const std::vector<std::string>& fields)
{
    // Field widths are not checked, which lets the tests build bad headers. With 8-character
    // fields the length is 6 + 13 * 8 = 110 bytes.
    std::string h = magic;
    for (const std::string& f : fields)
        h += f;
    return h;
}

// A valid set of fields that the tests then alter by index: 1 is the mode, 6 the file size, 11 the
// name size and 12 the checksum. The name size counts the closing NUL.
std::vector<std::string> fieldsFor(uint32_t namesize)
{
    // Eight digits and the NUL; even 0xffffffff fits.
    char buf[9];
    snprintf(buf, sizeof buf, "%08x", namesize);
    return {"0000abcd", "000081a4", "000003e8", "000003e9", "00000002", "5f5e1000",
            "00000005", "00000008", "00000001", "00000001", "00000003", buf, "00000000"};
}

TEST_F(CpioTest, ReadsEveryFieldOfAHeaderAndItsName)
{
    // The length 6 is given because a string built from the bare literal would stop before the NUL
    // that belongs to the name.
    openForReading(rawHeader("070701", fieldsFor(6)) + std::string("a/b/c\0", 6));
    struct stat st {};
    ASSERT_EQ(cpioReadHeader(fsm_, &st), 0);
    EXPECT_STREQ(fsm_->path, "a/b/c");
    EXPECT_EQ(st.st_ino, 0xabcdu);
    EXPECT_EQ(st.st_mode, 0100644u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1001u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_mtime, 0x5f5e1000);
    EXPECT_EQ(st.st_size, 5);
    // The major number 8 goes into the second byte and the minor number 1 into the lowest, giving
    // 0x801.
    EXPECT_EQ(st.st_dev, (8u << 8) | 1u);
    EXPECT_EQ(st.st_rdev, (1u << 8) | 3u);
    // 110 bytes of header and 6 of name end on a multiple of 4, so no padding follows.
    EXPECT_EQ(pos(), 116);
}

TEST_F(CpioTest, TheChecksumMagicIsReadAlikeAndItsChecksumIgnored)
{
    std::vector<std::string> f = fieldsFor(2);
    // Not hexadecimal, so the read would fail if this field were parsed.
    f[12] = "zzzzzzzz";
    openForReading(rawHeader("070702", f) + std::string("x\0", 2));
    struct stat st {};
    ASSERT_EQ(cpioReadHeader(fsm_, &st), 0);
    EXPECT_STREQ(fsm_->path, "x");
}

TEST_F(CpioTest, FieldsAreEightCharactersOfHexadecimal)
{
    struct Case {
        const char* name;
        // Leading blanks and a 0x prefix are taken, as strtoul takes them, but the digits must run
        // to the eighth character. The literal with the NUL is written in two pieces because in
        // one piece the 1 after \0 would become part of the octal escape.
        std::string mode;  // the mode field
        int rc;
        unsigned long value;
    } cases[] = {
        {"LowerCase", "000081a4", 0, 0100644},
        {"CapitalsOfGnuCpio", "000081A4", 0, 0100644},
        {"LeadingBlanks", "     1a4", 0, 0644},
        {"HexPrefix", "0x0001a4", 0, 0644},
        {"NotHexAtTheEnd", "0000081g", CPIOERR_BAD_HEADER, 0},
        {"EmbeddedNul", std::string("0000\0" "1a4", 8), CPIOERR_BAD_HEADER, 0},
        {"AllBlank", "        ", CPIOERR_BAD_HEADER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> f = fieldsFor(2);
        f[1] = c.mode;
        closeArchive();
        openForReading(rawHeader("070701", f) + std::string("x\0", 2));
        struct stat st {};
        EXPECT_EQ(cpioReadHeader(fsm_, &st), c.rc);
        // The failing cases follow ones that left a name in path, so the null pointer also shows
        // that the old name was dropped.
        if (c.rc == 0)
            EXPECT_EQ(st.st_mode, c.value);
        else
            EXPECT_EQ(fsm_->path, nullptr);
    }
}

TEST_F(CpioTest, MalformedHeadersAndNames)
{
    struct Case {
        const char* name;
        // Input that ends early gives CPIOERR_READ: 60 of 110 header bytes, or 3 of 10 name bytes.
        // Input that is there but wrong gives CPIOERR_BAD_HEADER. NameSizeHuge has no name behind
        // it and still gets the second code, so the size is judged before the name is read.
        std::string bytes;
        int rc;
    } cases[] = {
        {"BadMagic", rawHeader("070707", fieldsFor(2)) + std::string("x\0", 2), CPIOERR_BAD_HEADER},
        {"ShortHeader", rawHeader("070701", fieldsFor(2)).substr(0, 60), CPIOERR_READ},
        {"NameSizeZero", rawHeader("070701", fieldsFor(0)), CPIOERR_BAD_HEADER},
        {"NameSizeAbove4096", rawHeader("070701", fieldsFor(4097)) + std::string(4097, 'a'), CPIOERR_BAD_HEADER},
        {"NameSizeHuge", rawHeader("070701", fieldsFor(0xffffffff)), CPIOERR_BAD_HEADER},
        {"NameWithoutItsNul", rawHeader("070701", fieldsFor(3)) + "abc", CPIOERR_BAD_HEADER},
        {"ShortName", rawHeader("070701", fieldsFor(10)) + "abc", CPIOERR_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closeArchive();
        openForReading(c.bytes);
        struct stat st {};
        EXPECT_EQ(cpioReadHeader(fsm_, &st), c.rc);
        EXPECT_EQ(fsm_->path, nullptr);
    }
}

TEST_F(CpioTest, ANameOf4096BytesIsTheLongestTaken)
{
    // With its NUL this makes 4096 bytes, one less than the size refused above.
    std::string name(4095, 'n');
    openForReading(rawHeader("070701", fieldsFor(4096)) + name + '\0');
    struct stat st {};
    ASSERT_EQ(cpioReadHeader(fsm_, &st), 0);
    EXPECT_EQ(strlen(fsm_->path), 4095u);
}

TEST_F(CpioTest, SizesAreUnsigned32Bit)
{
    std::vector<std::string> f = fieldsFor(2);
    // 3221225472, above the largest signed 32-bit value, so a signed conversion would turn it
    // negative.
    f[6] = "c0000000";
    openForReading(rawHeader("070701", f) + std::string("x\0", 2));
    struct stat st {};
    ASSERT_EQ(cpioReadHeader(fsm_, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(0xc0000000u));
}

TEST_F(CpioTest, NamePaddingCountsFromTheArchiveStart)
{
    // 110 + 5 (name and NUL) = 115: one byte to 116. 110 + 2 = 112: none.
    openForReading(pkgw::cpioEntry({"abcd", "", 0100644}, 1) + pkgw::cpioEntry({"x", "", 0100644}, 2));
    // The padding byte has to be consumed along with the name; otherwise the second header would
    // be read from position 115 and its magic would not match.
    ASSERT_EQ(fsmRunStage(fsm_, FSM_NEXT), 0);
    EXPECT_EQ(pos(), 116);
    ASSERT_EQ(fsmRunStage(fsm_, FSM_NEXT), 0);
    EXPECT_STREQ(fsm_->path, "x");
    EXPECT_EQ(pos(), 116 + 112);
}

TEST_F(CpioTest, WritesAHeaderByteForByte)
{
    openForWriting();
    struct stat st {};
    st.st_ino = 0x12345;
    st.st_mode = 0100755;
    st.st_uid = 7;
    st.st_gid = 8;
    st.st_nlink = 1;
    st.st_mtime = 0x5f000000;
    st.st_size = 0x1000000ff;  // only the low 32 bits go out
    // The major number is taken from bits 8 to 15, here 2, and the other bits stay in place as the
    // minor number, here 0x00010003. The header below carries the two in that order.
    st.st_dev = (1u << 16) | (2u << 8) | 3u;
    st.st_rdev = (4u << 8) | 5u;
    fsm_->path = strdup("./usr/bin/x");
    ASSERT_EQ(cpioWriteHeader(fsm_, &st), 0);
    // The name size is 0xc: 11 characters and the NUL. 110 + 12 = 122, so two more zeros reach
    // 124, which makes three zero bytes after the name.
    std::string expect = std::string("070701") + "00012345" + "000081ed" + "00000007" + "00000008" + "00000001" +
                         "5f000000" + "000000ff" + "00000002" + "00010003" + "00000004" + "00000005" + "0000000c" +
                         "00000000" + "./usr/bin/x" + std::string("\0\0\0", 3);
    EXPECT_EQ(written(), expect);
}

TEST_F(CpioTest, TheTrailerIs121BytesAndItsPadding)
{
    openForWriting();
    ASSERT_EQ(cpioWriteTrailer(fsm_), 0);
    // 110 + 11 = 121, and three zeros lead to 124. The position is read before written() closes
    // the stream.
    EXPECT_EQ(pos(), 124);
    // The 32 zeros are the four fields before the link count and the 48 zeros the six after it. Of
    // the four NULs at the end, one closes the name and three are padding.
    EXPECT_EQ(written(), std::string("070701") + std::string(32, '0') + "00000001" + std::string(48, '0') +
                             "0000000b" + "00000000" + "TRAILER!!!" + std::string(4, '\0'));
}

TEST_F(CpioTest, WhatTheWriterWritesTheReaderAndCpioRead)
{
    openForWriting();
    struct stat st {};
    st.st_mode = 0100600;
    st.st_nlink = 1;
    st.st_size = 3;
    fsm_->path = strdup("./hello");
    ASSERT_EQ(cpioWriteHeader(fsm_, &st), 0);
    // The write stage takes the file's contents from rdbuf, and rdnb says how many bytes of it
    // count. It must follow the header, which has announced a size of 3.
    memcpy(fsm_->rdbuf, "hi\n", 3);
    fsm_->rdnb = 3;
    ASSERT_EQ(fsmRunStage(fsm_, FSM_ARCHIVE_WRITE), 0);
    // The header and name take 118 bytes, padded to 120. Three bytes of contents lead to 123, so
    // one zero is needed before the trailer can start at 124.
    ASSERT_EQ(fsmRunStage(fsm_, FSM_PAD), 0);
    ASSERT_EQ(cpioWriteTrailer(fsm_), 0);
    std::string bytes = written();
    // Where cpio is not installed this half is skipped, and the archive is still read back by the
    // reader below.
    if (haveProgram("cpio")) {
        RunResult r = runCommand("cpio -it 2>/dev/null", bytes);
        EXPECT_EQ(r.out, "./hello\n");
    }
    closeArchive();
    openForReading(bytes);
    struct stat back {};
    ASSERT_EQ(fsmRunStage(fsm_, FSM_HREAD), 0);
    back = fsm_->st;
    EXPECT_STREQ(fsm_->path, "./hello");
    EXPECT_EQ(back.st_size, 3);
    EXPECT_EQ(back.st_mode, 0100600u);
}

TEST_F(CpioTest, ANameTooLongForTheFormatIsRefused)
{
    openForWriting();
    struct stat st {};
    fsm_->path = strdup(std::string(5000, 'n').c_str());
    EXPECT_EQ(cpioWriteHeader(fsm_, &st), CPIOERR_HEADER_TOO_BIG);
    // The name is refused before anything goes out, so no half-written header is left in the
    // archive.
    EXPECT_EQ(written(), "");
}

TEST(CpioParseHex, EndsWhereTheConversionStopped)
{
    struct Case {
        const char* field;
        unsigned long value;
        // Counts from the start of the field, leading blanks included: two blanks and two digits
        // make 4, and trailing blanks are not consumed. The value alone cannot tell 0000001z from
        // a good field holding 1; the end pointer can. With no digits at all it stays at the
        // start.
        int consumed;
    } cases[] = {
        {"0000001fZZ", 0x1f, 8}, {"0000001z", 1, 7}, {"  ab    ", 0xab, 4}, {"zzzzzzzz", 0, 0},
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(cpioParseHex(c.field, &end, 16, 8), c.value) << c.field;
        EXPECT_EQ(end - c.field, c.consumed) << c.field;
    }
}

TEST(CpioErrorText, TextsByCode)
{
    struct Case {
        int code;
        // The value errno has during the call. It adds " failed - " and its text to open, write
        // and the unknown code 0x8016, but not to the missing links case, which has EIO set. With
        // errno 0 the text stops after the operation, and a code without a text of its own is
        // shown in hexadecimal.
        int err;
        std::string text;
    } cases[] = {
        {CPIOERR_BAD_MAGIC, 0, "cpio: Bad magic"},
        {CPIOERR_BAD_HEADER, 0, "cpio: Bad/unreadable  header"},
        {CPIOERR_MISSING_LINKS, EIO, "cpio: Missing hard link(s)"},
        {CPIOERR_NOT_IN_HEADER, 0, "cpio: Archive file not in header"},
        {CPIOERR_OPEN, ENOENT, std::string("cpio: open failed - ") + strerror(ENOENT)},
        {CPIOERR_OPEN, 0, "cpio: open"},
        {CPIOERR_WRITE, EFBIG, std::string("cpio: write failed - ") + strerror(EFBIG)},
        {CPIOERR_TRAILER, 0, "cpio: (error 0x17)"},
        {0x8016, ENOSPC, std::string("cpio: (error 0x8016) failed - ") + strerror(ENOSPC)},
    };
    for (const Case& c : cases) {
        // Set anew for each case right before the call, since the checks of the previous case may
        // have changed it.
        errno = c.err;
        EXPECT_EQ(std::string(cpioErrorText(c.code)), c.text) << c.code;
        EXPECT_EQ(errno, c.err) << "errno is left alone";
    }
}

}  // namespace
