// The signature section: reading each kind from a file the test writes
// (results, what is kept, where the descriptor stands after), writing with
// padding, making and verifying size and MD5 entries, and moving entries
// between a signature and a main header.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hdrtest.h"
#include "lead.h"
#include "signature.h"
#include "support/capture.h"
#include "support/pkgwriter.h"
#include "support/run.h"
#include "support/streams.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

using hdrtest::HeaderPtr;

// Stands for whatever follows the signature section. Its 23 bytes are the size that sizedSection
// records for a delta of 0, so the text can change freely as long as the size is taken from it.
const std::string kAfter = "MAIN-HEADER-STARTS-HERE";

struct FdCloser {
    void operator()(FileDesc* fd) const { Fclose(fd); }
};
using FdPtr = std::unique_ptr<FileDesc, FdCloser>;

// Uses EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot be used in
// a function that returns one. A failed open is therefore reported here and the caller carries on
// with the result.
FdPtr openRead(const std::string& path)
{
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    EXPECT_NE(fd, nullptr);
    EXPECT_EQ(Ferror(fd), 0);
    return FdPtr(fd);
}

// A package file of the lead and `after`, opened past its lead.
FdPtr openPastLead(const TempDir& dir, const std::string& after)
{
    FdPtr fd = openRead(dir.write("pkg", pkgw::leadBytes(pkgw::Lead{}) + after));
    // The lead takes 96 bytes. Reading them leaves the descriptor at the first byte of the
    // signature section, which is where vokReadSignature has to start.
    char lead[96];
    EXPECT_EQ(fdReadFully(fd.get(), lead, sizeof lead), 96);
    return fd;
}

std::string sizeEntryBlob(int32_t regionTag, int32_t size)
{
    return pkgw::regionBlob(regionTag, {pkgw::int32Entry(VOKSIGTAG_SIZE, {size})});
}

// Answers -1 for an absent entry, for another type and for a count other than one, so a test
// cannot use -1 as an expected stored value.
int32_t getInt32(Header* h, int32_t tag)
{
    int32_t type = -1, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(h, tag, &type, &data, &count) || type != VOK_INT32_TYPE || count != 1)
        return -1;
    return *static_cast<const int32_t*>(data);
}

// Gives the raw bytes of a binary entry. An absent entry and one of another type come back as two
// different marker texts, which makes a failed comparison show which of the two happened. The
// bytes are copied before hdrFreeData releases them.
std::string getBin(Header* h, int32_t tag)
{
    int32_t type = -1, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(h, tag, &type, &data, &count))
        return "<none>";
    std::string s(static_cast<const char*>(data), static_cast<size_t>(count));
    hdrFreeData(data, type);
    return type == VOK_BIN_TYPE ? s : "<not binary>";
}

// ---- reading by kind ----

struct ReadCase {
    // Becomes part of the test's name, so it may hold letters, digits and underscores but no
    // blanks or dashes.
    const char* name;
    int kind;
    // The section as the file holds it; the rest of the file is kAfter,
    // unless `whole` gives the file after the lead.
    std::string section;
    ReadResult result;
    // Whether the caller is left with a header. A bad size gives none even though the header
    // itself could be read.
    bool keepsHeader;
    std::string leftToRead;  // what follows the read
    std::string whole = "";
};

// The section of a signature header blob with its size entry set to the
// bytes that follow it in the file, plus delta.
std::string sizedSection(int kind, int32_t regionTag, int delta, std::vector<pkgw::Entry> more = {})
{
    // With delta 0 the entry says 23, the length of kAfter; -1 makes it 22 and 1 makes it 24, both
    // of which the reader has to refuse for a kind that checks the size.
    std::vector<pkgw::Entry> entries = {pkgw::int32Entry(VOKSIGTAG_SIZE, {static_cast<int32_t>(kAfter.size()) + delta})};
    entries.insert(entries.end(), more.begin(), more.end());
    // Region tag 0 is this helper's sign for a blob without a region.
    std::string blob = regionTag == 0 ? pkgw::legacyBlob(entries) : pkgw::regionBlob(regionTag, entries);
    return pkgw::signatureSection(kind, blob);
}

std::vector<ReadCase> readCases()
{
    // The old PGP kind is a fixed block of 256 bytes. The reader consumes the whole block but
    // keeps its first 152 bytes as the PGP entry.
    const std::string block(256, '\x42');
    const std::string md5(16, '\x11');
    // The cases differ in how far a failed read gets. An unsupported kind leaves the file where it
    // was, so kAfter is still to be read, while a section that ends early is used up: 200 of the
    // 256 old PGP bytes, the first 30 bytes of a header, or 2 of the 4 padding zeros. A wrong size
    // is found after the section has been consumed, so there kAfter remains as well.
    return {
        {"none", LEAD_SIGTYPE_NONE, "", READ_OK, false, kAfter},
        {"old_pgp", LEAD_SIGTYPE_OLDPGP, block, READ_OK, true, kAfter},
        {"old_pgp_200_bytes", LEAD_SIGTYPE_OLDPGP, "", READ_FAILED, false, "", std::string(200, 'x')},
        {"kind2_reads_nothing", 2, "", READ_FAILED, false, kAfter},
        {"kind3", LEAD_SIGTYPE_INTERNAL_A, "", READ_FAILED, false, kAfter},
        {"kind4", LEAD_SIGTYPE_INTERNAL_B, "", READ_FAILED, false, kAfter},
        {"kind7_reads_nothing", 7, "", READ_FAILED, false, kAfter},
        {"negative_kind", -1, "", READ_FAILED, false, kAfter},
        {"header_size_matches", LEAD_SIGTYPE_HEADER, sizedSection(5, 62, 0, {pkgw::binEntry(1004, md5)}), READ_OK,
         true, kAfter},
        {"header_size_one_byte_small", LEAD_SIGTYPE_HEADER, sizedSection(5, 62, -1), READ_BAD_SIZE, false, kAfter},
        {"header_size_one_byte_large", LEAD_SIGTYPE_HEADER, sizedSection(5, 62, 1), READ_BAD_SIZE, false, kAfter},
        {"header_without_size_entry", LEAD_SIGTYPE_HEADER,
         pkgw::signatureSection(5, pkgw::regionBlob(62, {pkgw::binEntry(1004, md5)})), READ_OK, true, kAfter},
        {"nosize_kind_ignores_wrong_size", LEAD_SIGTYPE_HEADER_NOSIZE, sizedSection(6, 62, 5), READ_OK, true,
         kAfter},
        // The size entry is used only as one INT32.
        {"size_entry_of_int16_is_absent", LEAD_SIGTYPE_HEADER,
         pkgw::signatureSection(5, pkgw::regionBlob(62, {pkgw::int16Entry(VOKSIGTAG_SIZE, {3})})), READ_OK, true,
         kAfter},
        {"size_entry_of_two_values_is_absent", LEAD_SIGTYPE_HEADER,
         pkgw::signatureSection(5, pkgw::regionBlob(62, {pkgw::int32Entry(VOKSIGTAG_SIZE, {3, 4})})), READ_OK,
         true, kAfter},
        // Sized as the file holds them: without a region, and with a real
        // region of tag 61.
        {"legacy_blob_size_matches", LEAD_SIGTYPE_HEADER, sizedSection(5, 0, 0, {pkgw::binEntry(1004, md5)}),
         READ_OK, true, kAfter},
        {"legacy_blob_size_one_byte_small", LEAD_SIGTYPE_HEADER, sizedSection(5, 0, -1), READ_BAD_SIZE, false,
         kAfter},
        {"region61_size_matches", LEAD_SIGTYPE_HEADER, sizedSection(5, 61, 0, {pkgw::binEntry(1004, md5)}), READ_OK,
         true, kAfter},
        {"header_cut", LEAD_SIGTYPE_HEADER, "", READ_FAILED, false, "",
         sizedSection(5, 62, 0).substr(0, 30)},
        {"padding_cut", LEAD_SIGTYPE_HEADER_NOSIZE, "", READ_SHORT, false, "",
         pkgw::kHeaderMagic + sizeEntryBlob(62, 1) + std::string(2, '\0')},
    };
}

// GoogleTest finds this by argument lookup and prints the case's name instead of dumping the bytes
// of the struct.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadSignature : public ::testing::TestWithParam<ReadCase> {
protected:
    TempDir dir;
    // The log is reset on both sides of a case, so messages and settings do not carry over to the
    // next one.
    void SetUp() override { logReset(); }
    void TearDown() override { logReset(); }
};

// Checks what one read returns, whether it hands over a header, where it leaves the descriptor and
// what it logs.
TEST_P(ReadSignature, ResultHeaderAndPosition)
{
    const ReadCase& c = GetParam();
    FdPtr fd = openPastLead(dir, c.whole.empty() ? c.section + kAfter : c.whole);

    // Starts as neither null nor a header. A failing read that forgot to set the place would leave
    // it non-null and fail the keepsHeader check below.
    Header* sig = reinterpret_cast<Header*>(1);
    CaptureFd err(2);
    ReadResult rc = vokReadSignature(fd.get(), &sig, c.kind);
    std::string logged = err.finish();
    // Takes ownership before the checks, so the header is released however they turn out.
    HeaderPtr owned(sig);

    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(sig != nullptr, c.keepsHeader);
    // Reading the rest of the file shows the position: one padding byte too many or too few would
    // shift this text.
    EXPECT_EQ(readAll(fd.get()).data, c.leftToRead);
    const bool internal = c.kind == LEAD_SIGTYPE_INTERNAL_A || c.kind == LEAD_SIGTYPE_INTERNAL_B;
    // The whole text is compared, so the kinds that are not internal must log nothing at all.
    EXPECT_EQ(logged, internal ? "error: Old (internal-only) signature!  How did you get that!?\n" : "");
    if (c.kind == LEAD_SIGTYPE_OLDPGP && sig != nullptr) {
        EXPECT_EQ(getBin(sig, VOKSIGTAG_PGP), c.section.substr(0, 152));
    }
}

// Runs the same table with no place for the header. Result and position must be the same as with
// one, because a caller may want to do no more than skip the section.
TEST_P(ReadSignature, WithoutAPlaceFreesWhatWasRead)
{
    const ReadCase& c = GetParam();
    FdPtr fd = openPastLead(dir, c.whole.empty() ? c.section + kAfter : c.whole);
    CaptureFd err(2);
    EXPECT_EQ(vokReadSignature(fd.get(), nullptr, c.kind), c.result);
    err.finish();
    EXPECT_EQ(readAll(fd.get()).data, c.leftToRead);
}

// Both parametrised tests run for every row of readCases. Their suite is registered as
// Signature/ReadSignature, which keeps it apart from the plain ReadSignature test below.
INSTANTIATE_TEST_SUITE_P(Signature, ReadSignature, ::testing::ValuesIn(readCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The size is checked against regular files only.
TEST(ReadSignature, FifoSkipsTheSizeCheck)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The size entry says 30 while 23 bytes follow. In a regular file that would be READ_BAD_SIZE.
    const std::string bytes = sizedSection(5, 62, 7) + kAfter;
    // Opening a FIFO blocks until its other end is opened too, so the writer needs a thread of its
    // own. Its ASSERT leaves the lambda and not the test.
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    });
    FdPtr fd = openRead(fifo);
    Header* sig = nullptr;
    EXPECT_EQ(vokReadSignature(fd.get(), &sig, LEAD_SIGTYPE_HEADER), READ_OK);
    HeaderPtr owned(sig);
    EXPECT_NE(sig, nullptr);
    // Ends when the writer closes its end, so the join afterwards has nothing left to wait for.
    EXPECT_EQ(readAll(fd.get()).data, kAfter);
    writer.join();
}

// ---- writing ----

struct WriteCase {
    const char* name;
    // The writer puts the magic in front itself, so the expected file is the magic, this blob and
    // the padding.
    std::string blob;  // without magic
    size_t pad;
};

// The stored values are 4, 8 and 3 bytes long and need 4, 0 and 5 zeros, so value and padding come
// to 8 bytes each time. The header that follows then starts on a multiple of 8.
const WriteCase kWriteCases[] = {
    {"68_bytes_4_zeros", sizeEntryBlob(62, 1), 4},
    {"72_bytes_no_padding", pkgw::regionBlob(62, {pkgw::binEntry(1004, "12345678")}), 0},
    {"odd_length", pkgw::regionBlob(62, {pkgw::binEntry(1004, "123")}), 5},
};

class WriteSignature : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteSignature, HeaderWithMagicAndPadding)
{
    const WriteCase& c = GetParam();
    TempDir dir;
    HeaderPtr sig = hdrtest::copyLoad(c.blob);
    ASSERT_NE(sig, nullptr);
    const std::string path = dir.file("out");
    FD_t fd = Fopen(path.c_str(), "w.ufdio");
    EXPECT_EQ(vokWriteSignature(fd, sig.get()), 0);
    // Closed before the file is read back, so that everything written has reached it.
    Fclose(fd);
    const std::string expected = pkgw::kHeaderMagic + c.blob + std::string(c.pad, '\0');
    EXPECT_EQ(readFile(path), expected);
    // Ties the test's own section builder to the library's writer. The reading cases above are
    // made with that builder, so the two must agree.
    EXPECT_EQ(expected, pkgw::signatureSection(5, c.blob));
}

// Every write to /dev/full fails for lack of space, which lets the writer's error path run without
// filling a disk.
TEST_P(WriteSignature, FullDeviceFails)
{
    HeaderPtr sig = hdrtest::copyLoad(GetParam().blob);
    FD_t fd = Fopen("/dev/full", "w.ufdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(vokWriteSignature(fd, sig.get()), 1);
    Fclose(fd);
}

INSTANTIATE_TEST_SUITE_P(Signature, WriteSignature, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A null signature is a valid request to write nothing: the result is success and the file stays
// empty, without even the magic.
TEST(WriteSignature, NoSignatureWritesNothing)
{
    TempDir dir;
    const std::string path = dir.file("out");
    FD_t fd = Fopen(path.c_str(), "w.ufdio");
    EXPECT_EQ(vokWriteSignature(fd, nullptr), 0);
    Fclose(fd);
    EXPECT_EQ(readFile(path), "");
}

// ---- making entries ----

class AddSignature : public ::testing::Test {
protected:
    TempDir dir;
    // The members below are initialised in the order they are declared. The file needs the
    // directory and the content, so those two must stay above it.
    std::string content = patternBytes(20000, 3);
    std::string file = dir.write("signed", content);
    HeaderPtr sig{vokNewSignature()};
    void SetUp() override { logReset(); }
    void TearDown() override { logReset(); }
};

// The size is kept as one INT32 and the digest as 16 raw bytes. The digest is compared with one
// computed separately from the same content.
TEST_F(AddSignature, SizeAndMd5OfTheFile)
{
    EXPECT_EQ(vokAddSignature(sig.get(), file.c_str(), VOKSIGTAG_SIZE, nullptr), 0);
    EXPECT_EQ(vokAddSignature(sig.get(), file.c_str(), VOKSIGTAG_MD5, nullptr), 0);
    EXPECT_EQ(getInt32(sig.get(), VOKSIGTAG_SIZE), 20000);
    EXPECT_EQ(getBin(sig.get(), VOKSIGTAG_MD5), pkgw::md5Bytes(content));
}

TEST_F(AddSignature, MissingFileAddsNothing)
{
    const std::string missing = dir.file("missing");
    // Keeps the messages about the missing file off the terminal. Their wording is not checked.
    CaptureFd err(2);
    EXPECT_NE(vokAddSignature(sig.get(), missing.c_str(), VOKSIGTAG_SIZE, nullptr), 0);
    EXPECT_NE(vokAddSignature(sig.get(), missing.c_str(), VOKSIGTAG_MD5, nullptr), 0);
    err.finish();
    EXPECT_FALSE(hdrHasEntry(sig.get(), VOKSIGTAG_SIZE));
    EXPECT_FALSE(hdrHasEntry(sig.get(), VOKSIGTAG_MD5));
}

// Without signing commands configured, asking for a signature fails with
// a message and adds nothing.
TEST_F(AddSignature, CommandSignaturesFailWithAMessage)
{
    struct Case {
        int32_t tag;
        const char* logged;
    };
    for (const Case& c : {Case{VOKSIGTAG_PGP, "pgp"}, Case{VOKSIGTAG_PGP5, "pgp"}, Case{VOKSIGTAG_GPG, "gpg"}}) {
        CaptureFd err(2);
        EXPECT_NE(vokAddSignature(sig.get(), file.c_str(), c.tag, "secret"), 0) << c.tag;
        std::string text = err.finish();
        // The two lines come from two steps: the child that cannot run its program, then the
        // caller that sees it fail. Both PGP tags name the program pgp. Comparing the whole text
        // rules out further output.
        EXPECT_EQ(text, std::string("error: Could not exec ") + c.logged + ": No such file or directory\n" +
                            "error: " + c.logged + " failed\n");
        EXPECT_EQ(text.find("secret"), std::string::npos) << "pass phrase shown";
        EXPECT_FALSE(hdrHasEntry(sig.get(), c.tag)) << c.tag;
    }
}

TEST_F(AddSignature, OtherTagsAreRefused)
{
    // Refused tags return exactly -1, and nothing is added under them. This holds for the two
    // broken MD5 tags too, although the verifier has an answer for them.
    for (int32_t tag : std::vector<int32_t>{VOKSIGTAG_BROKENMD5_1, VOKSIGTAG_BROKENMD5_2, 999, 1007}) {
        EXPECT_EQ(vokAddSignature(sig.get(), file.c_str(), tag, nullptr), -1) << tag;
        EXPECT_FALSE(hdrHasEntry(sig.get(), tag)) << tag;
    }
}

// ---- verifying entries ----

struct VerifyCase {
    const char* name;
    int32_t tag;
    std::string data;  // in host order for the size
    // Counts values and not bytes: the size entry of two values has 8 bytes and a count of 2,
    // while an MD5 digest counts 16.
    int32_t count;
    SignatureCheck result;
    // Compared as a whole with what the verifier wrote, line ends included.
    std::string text;  // with "$md5" for the file's digest in hex
};

// The bytes of v as they lie in memory, which is the form in which a loaded INT32 entry is handed
// out.
std::string hostInt32(int32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Walks the bytes as unsigned, because a negative char would be widened and print as ff. Each byte
// needs two digits and a terminator, hence the buffer of 3.
std::string hex(const std::string& bytes)
{
    std::string out;
    char buf[3];
    for (unsigned char b : bytes) {
        snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// Is 15 bytes long with its newline. The size cases below contain that number, so it has to change
// with this text.
const std::string kVerified = "file to verify\n";

// SIGCHECK_BAD is for an entry that was compared and did not match, SIGCHECK_UNKNOWN for one that
// could not be judged, such as a digest of 15 bytes or an unknown tag. The programs differ when
// they are missing: PGP gives unknown, while GPG gives bad.
std::vector<VerifyCase> verifyCases()
{
    const std::string md5 = pkgw::md5Bytes(kVerified);
    const std::string wrong(16, '\x01');
    return {
        {"size_ok", VOKSIGTAG_SIZE, hostInt32(15), 1, SIGCHECK_OK, "Header+Archive size OK: 15 bytes\n"},
        {"size_mismatch", VOKSIGTAG_SIZE, hostInt32(16), 1, SIGCHECK_BAD,
         "Header+Archive size mismatch.\nExpected 16, saw 15.\n"},
        {"size_of_two_values", VOKSIGTAG_SIZE, hostInt32(15) + hostInt32(15), 2, SIGCHECK_UNKNOWN,
         "Header+Archive size entry is malformed.\n"},
        {"md5_ok", VOKSIGTAG_MD5, md5, 16, SIGCHECK_OK, "MD5 sum OK: " + hex(md5) + "\n"},
        {"md5_mismatch", VOKSIGTAG_MD5, wrong, 16, SIGCHECK_BAD,
         "MD5 sum mismatch\nExpected: " + hex(wrong) + "\nSaw     : " + hex(md5) + "\n"},
        {"md5_of_15_bytes", VOKSIGTAG_MD5, md5.substr(0, 15), 15, SIGCHECK_UNKNOWN, "MD5 sum entry is malformed.\n"},
        {"broken_md5_1", VOKSIGTAG_BROKENMD5_1, md5, 16, SIGCHECK_UNKNOWN, "Broken MD5 digest: UNSUPPORTED\n"},
        {"broken_md5_2", VOKSIGTAG_BROKENMD5_2, md5, 16, SIGCHECK_UNKNOWN, "Broken MD5 digest: UNSUPPORTED\n"},
        {"unknown_tag", 1234, "x", 1, SIGCHECK_UNKNOWN, "Do not know how to verify sig type 1234\n"},
        {"pgp_without_program", VOKSIGTAG_PGP, "sig", 3, SIGCHECK_UNKNOWN,
         "Could not exec pgp: No such file or directory\n"},
        {"pgp5_without_program", VOKSIGTAG_PGP5, "sig", 3, SIGCHECK_UNKNOWN,
         "Could not exec pgp: No such file or directory\n"},
        {"gpg_without_command", VOKSIGTAG_GPG, "sig", 3, SIGCHECK_BAD,
         "error: Could not exec gpg: No such file or directory\n"},
    };
}

class VerifySignature : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifySignature, ResultAndText)
{
    const VerifyCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.write("f", kVerified);
    char result[SIGNATURE_RESULT_SIZE];
    // Filled with a letter, so the text compares equal only if the verifier ends it with a zero
    // itself.
    memset(result, 'x', sizeof result);
    hdrtest::Buffer data(c.data);
    EXPECT_EQ(vokVerifySignature(file.c_str(), c.tag, data.p, c.count, result), c.result);
    EXPECT_EQ(std::string(result), c.text);
}

INSTANTIATE_TEST_SUITE_P(Signature, VerifySignature, ::testing::ValuesIn(verifyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A digest that cannot be computed is all zeros, which no entry matches.
TEST(VerifySignature, UnreadableFileIsAMismatch)
{
    TempDir dir;
    // The entry holds the digest of empty input. If a missing file were treated as an empty one,
    // this check would answer OK.
    const std::string md5 = pkgw::md5Bytes("");
    char result[SIGNATURE_RESULT_SIZE];
    EXPECT_EQ(vokVerifySignature(dir.file("missing").c_str(), VOKSIGTAG_MD5, md5.data(), 16, result), SIGCHECK_BAD);
    EXPECT_EQ(std::string(result),
              "MD5 sum mismatch\nExpected: " + hex(md5) + "\nSaw     : " + std::string(32, '0') + "\n");
}

// ---- file digests ----

TEST(FileMd5, BinaryAndTextAgreeWithMd5sum)
{
    TempDir dir;
    // Covers the empty file, a single byte, both sides of 8192 and a larger size.
    for (size_t size : {size_t{0}, size_t{1}, size_t{8192}, size_t{8193}, size_t{100000}}) {
        const std::string content = patternBytes(size, 9);
        const std::string file = dir.write("f", content);
        // With its input redirected, md5sum sees no file name that it might print or escape. The
        // cut leaves 32 digits and a newline, which is why a newline is added to the digest in the
        // comparison below.
        RunResult md5sum = runCommand("md5sum < " + shellQuote(file) + " | cut -c1-32");
        ASSERT_EQ(md5sum.status, 0);
        unsigned char binary[16];
        // Holds 32 digits and the terminator, the form fileMd5 writes when its last argument is 1.
        // With 0 it writes the 16 raw bytes.
        unsigned char text[33];
        EXPECT_EQ(fileMd5Binary(file.c_str(), binary), 0) << size;
        EXPECT_EQ(fileMd5(file.c_str(), text, 1), 0) << size;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(binary), 16), pkgw::md5Bytes(content)) << size;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text)) + "\n", md5sum.out) << size;
    }
}

TEST(FileMd5, MissingFileLeavesTheDigest)
{
    TempDir dir;
    unsigned char digest[16];
    // A recognisable fill shows that a failed call leaves the caller's buffer as it was.
    memset(digest, 0x77, sizeof digest);
    EXPECT_EQ(fileMd5(dir.file("missing").c_str(), digest, 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), std::string(16, '\x77'));
}

// ---- between signature and main header ----

TEST(MergeSignatureTags, OnlyMissingSignatureTagsMove)
{
    // Signature tags have other numbers in the main header, where 1000 becomes VOKTAG_SIGSIZE and
    // 1004 becomes VOKTAG_SIGMD5, while 300 keeps its number and 2000 is not carried over. The
    // main header already has a size of 77, which must win over the 1234 here.
    HeaderPtr sig = hdrtest::copyLoad(pkgw::regionBlob(
        62, {pkgw::int32Entry(300, {9}), pkgw::int32Entry(1000, {1234}), pkgw::binEntry(1004, std::string(16, 'm')),
             pkgw::int32Entry(2000, {5})}));
    HeaderPtr h = hdrtest::copyLoad(pkgw::regionBlob(
        63, {pkgw::int32Entry(VOKTAG_SIGSIZE, {77}), pkgw::stringEntry(VOKTAG_NAME, "pkg")}));
    ASSERT_NE(sig, nullptr);
    ASSERT_NE(h, nullptr);
    mergeSignatureTags(h.get(), sig.get());
    EXPECT_EQ(getInt32(h.get(), VOKTAG_SIGSIZE), 77) << "an existing entry was replaced";
    EXPECT_EQ(getBin(h.get(), VOKTAG_SIGMD5), std::string(16, 'm'));
    EXPECT_EQ(getInt32(h.get(), 300), 9);
    EXPECT_FALSE(hdrHasEntry(h.get(), 2000));
    EXPECT_EQ(hdrtest::getString(h.get(), VOKTAG_NAME), "pkg");
}

// The opposite direction of mergeSignatureTags. Translating the numbers matters because the two
// headers use the same ones for different things: a name or version copied unchanged would land on
// a signature tag.
TEST(SignatureFromHeader, SignatureTagsComeBack)
{
    HeaderPtr h = hdrtest::copyLoad(pkgw::regionBlob(
        63, {pkgw::int32Entry(200, {1}), pkgw::int32Entry(VOKTAG_SIGSIZE, {4321}),
             pkgw::binEntry(VOKTAG_SIGMD5, std::string(16, 'd')), pkgw::int32Entry(300, {3}),
             pkgw::stringEntry(VOKTAG_NAME, "pkg"), pkgw::stringEntry(VOKTAG_VERSION, "1")}));
    ASSERT_NE(h, nullptr);
    HeaderPtr sig(vokSignatureFromHeader(h.get()));
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(getInt32(sig.get(), VOKSIGTAG_SIZE), 4321) << "the name took the size's tag";
    EXPECT_EQ(getBin(sig.get(), VOKSIGTAG_MD5), std::string(16, 'd'));
    EXPECT_EQ(getInt32(sig.get(), 300), 3);
    EXPECT_FALSE(hdrHasEntry(sig.get(), 200));
    EXPECT_FALSE(hdrHasEntry(sig.get(), VOKSIGTAG_PGP)) << "the version took a signature tag";

    // And back into a main header that lacks them.
    HeaderPtr fresh(hdrNew());
    mergeSignatureTags(fresh.get(), sig.get());
    EXPECT_EQ(getInt32(fresh.get(), VOKTAG_SIGSIZE), 4321);
    EXPECT_EQ(getBin(fresh.get(), VOKTAG_SIGMD5), std::string(16, 'd'));
    EXPECT_EQ(getInt32(fresh.get(), 300), 3);
}

// Freeing null must do nothing, and a new signature starts without a size entry.
TEST(NewSignature, FreeAcceptsNone)
{
    vokFreeSignature(nullptr);
    Header* sig = vokNewSignature();
    ASSERT_NE(sig, nullptr);
    EXPECT_FALSE(hdrHasEntry(sig, VOKSIGTAG_SIZE));
    vokFreeSignature(sig);
}

}  // namespace

// ---- a package signed with the library's own writers ----

// The signature made over header and payload passes the reader's size
// check on the finished file and verifies against the signed part; the
// section is what the byte-by-byte writer makes of the same entries.
TEST(SignedPackage, MadeReadAndVerified)
{
    TempDir dir;
    const std::string header = pkgw::kHeaderMagic + pkgw::regionBlob(63, {pkgw::stringEntry(VOKTAG_NAME, "pkg")});
    const std::string payload = pkgw::gzipBytes(patternBytes(50000, 5));
    // The signing calls take a path and cover the whole file, so header and payload are put into a
    // file without lead or signature.
    const std::string signedPart = dir.write("signed", header + payload);

    Header* made = vokNewSignature();
    ASSERT_EQ(vokAddSignature(made, signedPart.c_str(), VOKSIGTAG_SIZE, nullptr), 0);
    ASSERT_EQ(vokAddSignature(made, signedPart.c_str(), VOKSIGTAG_MD5, nullptr), 0);
    // Rebuilds the collected entries under the signature region tag, which gives the written
    // section the same form as the one signatureBlob makes below.
    HeaderPtr sig(hdrReload(made, VOKTAG_HEADERSIGNATURES));
    ASSERT_NE(sig, nullptr);

    const std::string path = dir.file("pkg");
    FD_t out = Fopen(path.c_str(), "w.ufdio");
    Lead lead{};
    lead.major = 3;
    // The reader takes the kind from the lead, so this must name the header kind that
    // vokWriteSignature produces.
    lead.signatureType = LEAD_SIGTYPE_HEADER;
    ASSERT_EQ(vokWriteLead(out, &lead), 0);
    ASSERT_EQ(vokWriteSignature(out, sig.get()), 0);
    ASSERT_EQ(Fwrite(header.data(), 1, header.size(), out), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(Fwrite(payload.data(), 1, payload.size(), out), static_cast<ssize_t>(payload.size()));
    Fclose(out);

    const std::string file = readFile(path);
    const std::string expectedSection = pkgw::signatureSection(
        5, pkgw::signatureBlob(static_cast<int64_t>(header.size() + payload.size()), pkgw::md5Bytes(header + payload)));
    // The section starts right after the 96 bytes of the lead.
    EXPECT_EQ(file.substr(96, expectedSection.size()), expectedSection);

    FdPtr in = openRead(path);
    Lead back;
    ASSERT_EQ(vokReadLead(in.get(), &back), 0);
    Header* read = nullptr;
    // On a regular file this includes the size check, so the size entry must equal the length of
    // header and payload together.
    ASSERT_EQ(vokReadSignature(in.get(), &read, back.signatureType), READ_OK);
    HeaderPtr readSig(read);
    EXPECT_EQ(readAll(in.get()).data, header + payload);

    char result[SIGNATURE_RESULT_SIZE];
    for (int32_t tag : {int32_t{VOKSIGTAG_SIZE}, int32_t{VOKSIGTAG_MD5}}) {
        int32_t type = 0, count = 0;
        const void* data = nullptr;
        ASSERT_TRUE(hdrGetEntry(read, tag, &type, &data, &count)) << tag;
        // The data goes to the verifier just as hdrGetEntry returned it, and is freed after the
        // check.
        EXPECT_EQ(vokVerifySignature(signedPart.c_str(), tag, data, count, result), SIGCHECK_OK) << result;
        hdrFreeData(data, type);
    }
}
