// The package lead read from and written to real files and pipes, against
// leads written byte by byte in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

#include "lead.h"
#include "support/capture.h"
#include "support/pkgwriter.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

// Needed only for the major 0 and 1 rows, where the signature bytes stay as stored: what number
// they give then depends on the byte order of the host.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

std::string recordBytes(const Lead& lead)
{
    return std::string(reinterpret_cast<const char*>(&lead), sizeof lead);
}

// Lists each position where the two strings differ, with both bytes in decimal and a dash past the
// end of the shorter one. Got "ab" against want "a" gives "byte 1: got 98 want -"; equal strings
// give an empty result.
std::string hexDiff(const std::string& got, const std::string& want)
{
    std::string out;
    for (size_t i = 0; i < std::max(got.size(), want.size()); i++) {
        if (i < got.size() && i < want.size() && got[i] == want[i])
            continue;
        char line[64];
        // The cast to unsigned char makes 0xfe print as 254, not as -2 where char is signed. The
        // temporary strings live until the call ends, so their c_str() pointers hold.
        snprintf(line, sizeof line, "byte %zu: got %s want %s\n", i,
                 i < got.size() ? std::to_string(static_cast<unsigned char>(got[i])).c_str() : "-",
                 i < want.size() ? std::to_string(static_cast<unsigned char>(want[i])).c_str() : "-");
        out += line;
    }
    return out;
}

class LeadTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Log and library state outlast a single read (logLastCode() is asked afterwards), so both
        // are reset after each test to keep one from showing up in the next.
        logReset();
        vokioResetState();
    }

    // Reads a lead from a file holding `bytes`; the log goes to `err`.
    int readFrom(const std::string& bytes, Lead* lead, std::string* err = nullptr)
    {
        std::string path = dir.write("in", bytes);
        FD_t fd = Fopen(path.c_str(), "r.fdio");
        EXPECT_NE(fd, nullptr);
        // An ASSERT macro cannot be used in a function that returns a value, so the helper leaves
        // by hand. The -1 matches neither 0 nor 1, the results the tests expect.
        if (fd == nullptr)
            return -1;
        CaptureFd capture(2);
        int rc = vokReadLead(fd, lead);
        std::string text = capture.finish();
        if (err != nullptr)
            *err = text;
        Fclose(fd);
        return rc;
    }

    // Writes a lead to a new file and returns what the file holds.
    std::string writeOut(const Lead& lead, int* rc)
    {
        std::string path = dir.file("out");
        FD_t fd = Fopen(path.c_str(), "w.fdio");
        EXPECT_NE(fd, nullptr);
        if (fd == nullptr)
            return "";
        *rc = vokWriteLead(fd, &lead);
        Fclose(fd);
        return readFile(path);
    }

    TempDir dir;
};

// ---- reading ----

struct ReadCase {
    const char* name;
    pkgw::Lead stored;
    int16_t type, archNum, osNum, signatureType;
};

// The other fields keep the defaults of pkgw::Lead, which the rows below read back as type 0,
// archNum 1 and osNum 1.
pkgw::Lead fields(uint8_t major, uint16_t sigtype)
{
    pkgw::Lead f;
    f.major = major;
    f.signatureType = sigtype;
    return f;
}

pkgw::Lead withIntegers(pkgw::Lead f, uint16_t type, uint16_t arch, uint16_t os)
{
    f.type = type;
    f.archNum = arch;
    f.osNum = os;
    return f;
}

pkgw::Lead withMagic(pkgw::Lead f, const std::string& magic)
{
    f.magic = magic;
    return f;
}

// From major 2 on, signatureType is converted from big-endian; below that its bytes stay as
// stored. So 0x0001 at major 1 lies in the file as 00 01 and a little-endian host sees 256. Major
// 255 guards the comparison: held as a signed byte it would be -1 and fall on the unconverted
// side, giving 0x0201 there instead of 0x0102.
const ReadCase kReadCases[] = {
    {"major3", withIntegers(fields(3, 5), 1, 0x1234, 0x0102), 1, 0x1234, 0x0102, 5},
    {"negative_integers", withIntegers(fields(4, 6), 0xffff, 0xfffe, 0x8000), -1, -2, INT16_MIN, 6},
    {"major2_converts_signature_type", fields(2, 0x0102), 0, 1, 1, 0x0102},
    {"major255_compares_unsigned", fields(255, 0x0102), 0, 1, 1, 0x0102},
    {"major1_keeps_signature_bytes", fields(1, 0x0001), 0, 1, 1, kLittleEndian ? 256 : 1},
    {"major0_keeps_signature_bytes", fields(0, 0x0005), 0, 1, 1, kLittleEndian ? 0x0500 : 5},
    {"wrong_magic_is_read_anyway", withMagic(fields(3, 5), std::string("\x00\x01\x02\x03", 4)), 0, 1, 1, 5},
};

class LeadRead : public LeadTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(LeadRead, FieldsInHostOrder)
{
    const ReadCase& c = GetParam();
    Lead lead;
    std::string err;
    ASSERT_EQ(readFrom(pkgw::leadBytes(c.stored), &lead, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(lead.magic), 4), c.stored.magic);
    EXPECT_EQ(lead.major, c.stored.major);
    EXPECT_EQ(lead.minor, c.stored.minor);
    EXPECT_EQ(lead.type, c.type);
    EXPECT_EQ(lead.archNum, c.archNum);
    EXPECT_EQ(lead.osNum, c.osNum);
    EXPECT_EQ(lead.signatureType, c.signatureType);
    // Offset 10 is where the name starts: 4 bytes magic, 1 major, 1 minor, 2 type and 2 archNum.
    // All 66 bytes are compared, including those after a NUL.
    EXPECT_EQ(std::string(lead.name, sizeof lead.name), pkgw::leadBytes(c.stored).substr(10, 66));
}

INSTANTIATE_TEST_SUITE_P(Lead, LeadRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LeadTest, ReadsOnlyTheLeadAndLeavesThePositionAfterIt)
{
    Lead lead;
    std::string path = dir.write("pkg", pkgw::leadBytes(pkgw::Lead{}) + "rest");
    FD_t fd = Fopen(path.c_str(), "r.fdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(vokReadLead(fd, &lead), 0);
    char rest[8] = {0};
    // Asking for 8 bytes and getting 4 shows that exactly "rest" is left. Had the read taken more
    // than the lead, its first letters would be missing.
    EXPECT_EQ(Fread(rest, 1, sizeof rest, fd), 4);
    EXPECT_STREQ(rest, "rest");
    Fclose(fd);
}

// A short input: the record holds what arrived and zeros, unconverted.
class LeadShortRead : public LeadTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LeadShortRead, FailsWithTheBytesThatArrived)
{
    pkgw::Lead f = withIntegers(fields(3, 5), 1, 0x1234, 0x0102);
    f.name = std::string(66, 'n');
    std::string full = pkgw::leadBytes(f);
    std::string part = full.substr(0, GetParam());

    Lead lead;
    // A non-zero fill, so zeros found afterwards must come from the read and not from the caller's
    // memory.
    memset(&lead, 0x5a, sizeof lead);
    std::string err;
    EXPECT_EQ(readFrom(part, &lead, &err), 1);
    // The integers are expected in stored order too: with 40 bytes, type is still 00 01 in memory,
    // although it arrived complete.
    std::string expected = part + std::string(LEAD_SIZE - part.size(), '\0');
    EXPECT_EQ(recordBytes(lead), expected) << hexDiff(recordBytes(lead), expected);
    EXPECT_TRUE(std::regex_match(err, std::regex("error: read failed: .* \\(-?[0-9]+\\)\n"))) << err;
    EXPECT_EQ(logLastCode(), logCode(111, LOGPRI_ERR));
}

INSTANTIATE_TEST_SUITE_P(Lead, LeadShortRead, ::testing::Values(0, 1, 40, 95),
                         [](const auto& info) { return "bytes" + std::to_string(info.param); });

TEST_F(LeadTest, ReadErrorNamesItsCause)
{
    FD_t fd = Fopen(dir.path().c_str(), "r.fdio");  // a directory cannot be read
    ASSERT_NE(fd, nullptr);
    Lead lead;
    CaptureFd capture(2);
    // A failed read gives the same result 1 as a short input; only the message tells them apart,
    // here with the text and number of errno.
    EXPECT_EQ(vokReadLead(fd, &lead), 1);
    std::string err = capture.finish();
    EXPECT_EQ(err, "error: read failed: " + std::string(strerror(EISDIR)) + " (" +
                       std::to_string(EISDIR) + ")\n");
    Fclose(fd);
}

// A lead that arrives over a pipe in small pieces is read whole.
TEST_F(LeadTest, PipeDeliveringInPiecesGivesTheWholeLead)
{
    struct Case {
        const char* name;
        size_t sent;
        int rc;
    };
    const Case cases[] = {{"whole", LEAD_SIZE, 0}, {"writer_stops_early", 50, 1}};
    std::string bytes = pkgw::leadBytes(withIntegers(fields(3, 5), 1, 0x1234, 0x0102));
    for (const Case& c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::thread writer([&] {
            for (size_t off = 0; off < c.sent; off += 7) {
                size_t n = std::min<size_t>(7, c.sent - off);
                EXPECT_EQ(write(p[1], bytes.data() + off, n), static_cast<ssize_t>(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // Closing the write end gives the reader its end of input; after 50 bytes it would
            // otherwise wait for more forever.
            close(p[1]);
        });
        std::string path = "/dev/fd/" + std::to_string(p[0]);
        FD_t fd = Fopen(path.c_str(), "r.fdio");
        ASSERT_NE(fd, nullptr);
        Lead lead;
        CaptureFd capture(2);
        EXPECT_EQ(vokReadLead(fd, &lead), c.rc) << c.name;
        capture.finish();
        // The thread uses p, c and bytes by reference, so it must finish before this round ends,
        // and before the read ends close, since writing to a pipe without readers raises SIGPIPE.
        writer.join();
        Fclose(fd);
        close(p[0]);
        if (c.rc == 0) {
            EXPECT_EQ(lead.archNum, 0x1234) << c.name;
            EXPECT_EQ(lead.signatureType, 5) << c.name;
        } else {
            EXPECT_EQ(recordBytes(lead), bytes.substr(0, c.sent) + std::string(LEAD_SIZE - c.sent, '\0'))
                << c.name;
        }
    }
}

// ---- writing ----

TEST_F(LeadTest, WriteStoresIntegersBigEndianWithTheCorrectMagic)
{
    Lead lead{};
    // A wrong magic on purpose: the expected lead below keeps its default magic, so the writer has
    // to put in the right one itself.
    memcpy(lead.magic, "\x00\x01\x02\x03", 4);
    lead.major = 3;
    lead.minor = 1;
    lead.type = LEAD_TYPE_SOURCE;
    lead.archNum = -2;
    lead.osNum = 0x0102;
    lead.signatureType = LEAD_SIGTYPE_HEADER;
    memcpy(lead.name, "hello-2.1-3", 11);
    memset(lead.reserved, 0x11, sizeof lead.reserved);
    const Lead before = lead;

    int rc = -1;
    std::string got = writeOut(lead, &rc);
    EXPECT_EQ(rc, 0);

    pkgw::Lead want;
    want.major = 3;
    want.minor = 1;
    want.type = 1;
    want.archNum = 0xfffe;
    want.osNum = 0x0102;
    want.signatureType = 5;
    want.name = "hello-2.1-3";
    want.reserved = std::string(16, '\x11');
    EXPECT_EQ(got, pkgw::leadBytes(want)) << hexDiff(got, pkgw::leadBytes(want));
    EXPECT_EQ(recordBytes(lead), recordBytes(before)) << "the caller's record changed";
}

TEST_F(LeadTest, WriteThatCannotTakeTheLeadFails)
{
    // On Linux this device opens normally and fails each write with ENOSPC, so the failure has to
    // be noticed by vokWriteLead() itself, not at the close.
    FD_t fd = Fopen("/dev/full", "w.fdio");
    ASSERT_NE(fd, nullptr);
    Lead lead{};
    CaptureFd capture(2);
    EXPECT_EQ(vokWriteLead(fd, &lead), 1);
    capture.finish();
    Fclose(fd);
}

// ---- read then write ----

struct RoundTripCase {
    const char* name;
    pkgw::Lead in;
    pkgw::Lead out;
};

pkgw::Lead fullName(pkgw::Lead f)
{
    f.name = std::string(30, 'a') + std::string(36, 'z');  // 66 bytes, no NUL
    f.reserved = "reserved-bytes!!";
    return f;
}

// Writing converts signatureType whatever the major is, while reading skips it below 2. On a
// little-endian host major 1 therefore turns stored 00 01 into the number 256, which is written as
// 01 00, the 0x0100 expected here.
const RoundTripCase kRoundTrips[] = {
    {"major3_unchanged", fullName(fields(3, 5)), fullName(fields(3, 5))},
    {"major4_negative_integers", withIntegers(fields(4, 6), 0xffff, 0x8001, 0xfffe),
     withIntegers(fields(4, 6), 0xffff, 0x8001, 0xfffe)},
    {"wrong_magic_corrected", withMagic(fullName(fields(3, 5)), "\xde\xad\xbe\xef"), fullName(fields(3, 5))},
    {"major1_signature_bytes_exchanged", fields(1, 0x0001), fields(1, 0x0100)},
    {"major0_signature_bytes_exchanged", fields(0, 0x0005), fields(0, 0x0500)},
};

class LeadRoundTrip : public LeadTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(LeadRoundTrip, WritesBackWhatWasRead)
{
    const RoundTripCase& c = GetParam();
    Lead lead;
    ASSERT_EQ(readFrom(pkgw::leadBytes(c.in), &lead), 0);
    int rc = -1;
    std::string got = writeOut(lead, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, pkgw::leadBytes(c.out)) << hexDiff(got, pkgw::leadBytes(c.out));
}

INSTANTIATE_TEST_SUITE_P(Lead, LeadRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
