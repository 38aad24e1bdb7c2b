// The OpenPGP packet reader over keys and signatures GnuPG made (checked
// against its --list-packets output) and over packets built here: version 3
// packets, length forms, malformed and truncated packets, and the printer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "pgp.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// VOK_SOURCE_DIR must be set in the environment: getenv returns null for an unset name, and a
// std::string cannot be built from null.
std::string fixturePath(const std::string& name)
{
    return std::string(getenv("VOK_SOURCE_DIR")) + "/tests/vokio/pgp/" + name;
}

// Each char is converted to uint8_t, so bytes from 0x80 up compare as 128 to 255 whether or not
// plain char is signed.
Bytes readFixture(const std::string& name)
{
    std::string text = readFile(fixturePath(name));
    return Bytes(text.begin(), text.end());
}

// One packet as gpg --list-packets reports it.
struct ListedPacket {
    size_t off = 0;
    size_t hlen = 0;
    size_t plen = 0;
    int tag = 0;
    // The raw listing lines between this packet's "# off=" line and the next one, in order. Both
    // lookups below return the first match, so a short key can hit a longer one: "algo " also
    // occurs inside "digest algo ", and the packet's own algorithm has to be listed first.
    std::vector<std::string> lines;

    // The number after `key` in the packet's lines (decimal, or hex after
    // "0x"), or -1.
    long number(const std::string& key) const
    {
        for (const std::string& l : lines) {
            size_t at = l.find(key);
            if (at != std::string::npos)
                return strtol(l.c_str() + at + key.size(), nullptr, 0);
        }
        // No value looked up here is negative, so -1 can mean "not listed". The secret key test
        // relies on this to end its loop over pkey[0], pkey[1] and so on.
        return -1;
    }
    // The text after `key` up to the end of its line, or "".
    std::string text(const std::string& key) const
    {
        for (const std::string& l : lines) {
            size_t at = l.find(key);
            if (at != std::string::npos)
                return l.substr(at + key.size());
        }
        return "";
    }
};

// A line that parses as a "# off=" header opens a packet, and any other line is added to the
// packet opened last. Lines ahead of the first header are dropped.
std::vector<ListedPacket> listPackets(const std::string& name)
{
    std::vector<ListedPacket> packets;
    std::string text = readFile(fixturePath(name + ".lst"));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        // A last line without a newline gives npos; substr clamps the oversized count to the rest
        // of the text, and pos moves to the end so that the loop stops.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ListedPacket p;
        // The ctb field is matched but not stored (%*x), and sscanf does not count it, so a full
        // match returns 4 and not 5.
        if (sscanf(line.c_str(), "# off=%zu ctb=%*x tag=%d hlen=%zu plen=%zu", &p.off, &p.tag,
                   &p.hlen, &p.plen) == 4)
            packets.push_back(p);
        else if (!packets.empty())
            packets.back().lines.push_back(line);
    }
    return packets;
}

std::string lower(std::string s)
{
    // tolower is defined only for EOF and unsigned char values, so a negative char has to be
    // converted first.
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string hex(const uint8_t* bytes, size_t n)
{
    return pgpHexString(bytes, n);
}

uint32_t be32(const uint8_t* p)
{
    // The three high bytes are widened before the shift: as a plain int, a first byte of 0x80 or
    // more shifted by 24 would not fit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Bits of the value a hex text (without leading zeros) stands for.
unsigned bitsOf(const std::string& h)
{
    // The empty text has to leave here, because h.size() - 1 below would wrap around.
    if (h.empty() || h == "0")
        return 0;
    unsigned top = static_cast<unsigned>(strtoul(h.substr(0, 1).c_str(), nullptr, 16));
    unsigned bits = 0;
    while (top != 0) {
        bits++;
        top >>= 1;
    }
    // Every digit after the first adds four bits, and the first adds only its significant ones.
    // "5a5b5c" has five later digits and a top digit 5 (binary 101), so 20 + 3 = 23 bits; "10001"
    // gives 16 + 1 = 17.
    return static_cast<unsigned>(4 * (h.size() - 1)) + bits;
}

// Owns a verification record.
struct Record {
    // Created with the object and freed in the destructor, also when an ASSERT leaves the test
    // early. Copying is deleted because two owners would free the same record twice.
    PgpVerifyData* dig = pgpNewVerifyData();
    ~Record() { pgpFreeVerifyData(dig); }
    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
};

// Walks bytes held in a block of exactly their size, so that a read past
// the end shows under the address sanitizer.
int walk(const Bytes& bytes, size_t length, PgpVerifyData* dig, int print = 0)
{
    // length may not exceed bytes.size(), as the iterator range would then run past the source.
    Bytes exact(bytes.begin(), bytes.begin() + static_cast<long>(length));
    return pgpReadPackets(exact.data(), exact.size(), dig, print);
}

int walk(const Bytes& bytes, PgpVerifyData* dig, int print = 0)
{
    return walk(bytes, bytes.size(), dig, print);
}

// --- fixtures made by GnuPG ---

const char* const kFixtures[] = {
    "rsa.pub", "rsasub.pub", "dsa.pub", "dsasub.pub", "rsa.sec", "locked.sec", "dsasub.sec",
    "doc-rsa-sha1.sig", "doc-rsa-md5.sig", "doc-dsa-sha1.sig",
};

// The parameter names two files: the packet data itself and, with ".lst" added, its listing. A new
// entry in kFixtures needs both.
class Fixture : public testing::TestWithParam<const char*> {};

// GoogleTest accepts only letters, digits and underscores in a parameter name, so
// "doc-rsa-sha1.sig" becomes "doc_rsa_sha1_sig". Fixture names that differ only in punctuation
// would collide.
std::string fixtureName(const testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// Steps through the file by the lengths pgpReadPacket returns and checks each start against the
// listed offset. The packets must cover the file without gaps, so the final offset equals its
// size.
TEST_P(Fixture, PacketLengthsAgreeWithGnuPG)
{
    Bytes bytes = readFixture(GetParam());
    std::vector<ListedPacket> listed = listPackets(GetParam());
    ASSERT_FALSE(listed.empty());
    size_t off = 0;
    for (const ListedPacket& p : listed) {
        ASSERT_EQ(off, p.off);
        int n = pgpReadPacket(bytes.data() + off, bytes.size() - off);
        // An ASSERT and not an EXPECT, since a result of -1 cast to size_t below would throw the
        // offset far outside the data.
        ASSERT_EQ(n, static_cast<int>(p.hlen + p.plen)) << "packet at " << off;
        off += static_cast<size_t>(n);
    }
    EXPECT_EQ(off, bytes.size());
    Record r;
    EXPECT_EQ(walk(bytes, r.dig), 0);
}

// Walks every proper prefix of the file with a fresh record. A prefix that ends exactly where a
// packet ends is itself a valid sequence and must give 0; any other cut leaves a packet incomplete
// and must give -1.
TEST_P(Fixture, EveryCutInsideAPacketFailsTheWalk)
{
    Bytes bytes = readFixture(GetParam());
    std::vector<size_t> ends;
    for (const ListedPacket& p : listPackets(GetParam()))
        ends.push_back(p.off + p.hlen + p.plen);
    for (size_t k = 1; k < bytes.size(); k++) {
        bool boundary = std::find(ends.begin(), ends.end(), k) != ends.end();
        Record r;
        EXPECT_EQ(walk(bytes, k, r.dig), boundary ? 0 : -1) << "cut at " << k;
    }
}

TEST_P(Fixture, RecordAgreesWithGnuPG)
{
    Bytes bytes = readFixture(GetParam());
    std::vector<ListedPacket> listed = listPackets(GetParam());
    Record r;
    ASSERT_EQ(walk(bytes, r.dig), 0);
    const ListedPacket& first = listed.front();

    // The first packet decides which half of the record is filled: a file that starts with a
    // signature is checked in this branch and returns, and the code after it deals with keys only.
    if (first.tag == PGPTAG_SIGNATURE) {
        const PgpParams& sig = r.dig->signature;
        EXPECT_EQ(sig.tag, PGPTAG_SIGNATURE);
        EXPECT_EQ(sig.version, first.number("version "));
        EXPECT_EQ(sig.pubkeyAlgo, first.number("algo "));
        EXPECT_EQ(sig.hashAlgo, first.number("digest algo "));
        EXPECT_EQ(sig.sigtype, first.number("sigclass "));
        // The listing separates the two digest bytes with one character, as in "12 34", while hex
        // gives "1234"; erase(2, 1) removes that separator.
        EXPECT_EQ(hex(sig.signhash16, 2),
                  lower(first.text("begin of digest ")).erase(2, 1));
        // Each hashed subpacket: a length byte, the type byte and its data.
        size_t hashed = 0;
        // Only lines that begin with "hashed subpkt" match, so unhashed subpackets are not added.
        // The listed len leaves out the type byte, hence the 2 for length byte and type. That
        // holds while a subpacket's length fits in one byte, which is up to 191 with the type
        // counted.
        for (const std::string& l : first.lines) {
            int type = 0, len = 0;
            if (sscanf(l.c_str(), " hashed subpkt %d len %d", &type, &len) == 2)
                hashed += 2 + static_cast<size_t>(len);
        }
        EXPECT_EQ(size_t{sig.hashlen}, hashed);
        ASSERT_NE(sig.hash, nullptr);
        EXPECT_EQ(r.dig->pubkey.pubkeyAlgo, 0) << "only the signature record is filled";

        // The first "data: [" line gives the bit count of the first signature value. RSA has a
        // single value to compare with it; for DSA the test asks only that r and s were both read.
        unsigned dataBits = static_cast<unsigned>(first.number("data: ["));
        if (sig.pubkeyAlgo == PGPPUBKEYALGO_RSA) {
            EXPECT_EQ(bitsOf(mp32nhex(&r.dig->c)), dataBits);
        } else {
            EXPECT_EQ(sig.pubkeyAlgo, PGPPUBKEYALGO_DSA);
            EXPECT_NE(mp32nhex(&r.dig->r), "");
            EXPECT_NE(mp32nhex(&r.dig->s), "");
        }
        return;
    }

    const PgpParams& key = r.dig->pubkey;
    EXPECT_EQ(key.tag, first.tag);
    EXPECT_EQ(key.version, first.number("version "));
    EXPECT_EQ(key.pubkeyAlgo, first.number("algo "));
    EXPECT_EQ(be32(key.time), static_cast<uint32_t>(first.number("created ")));
    if (first.tag == PGPTAG_PUBLIC_KEY) {
        // From the issuer subpacket of the self-signature.
        EXPECT_EQ(hex(key.signid, 8), lower(first.text("keyid: ")));
    }
    // The listing may hold several user IDs, and the record is expected to carry the first, so
    // later ones are skipped once userid is set.
    std::string userid;
    for (const ListedPacket& p : listed)
        if (p.tag == PGPTAG_USER_ID && userid.empty())
            userid = p.text(":user ID packet: \"");
    ASSERT_FALSE(userid.empty());
    userid.pop_back();  // the closing quote
    ASSERT_NE(key.userid, nullptr);
    EXPECT_EQ(key.userid, userid);
    EXPECT_EQ(r.dig->signature.pubkeyAlgo, 0) << "the signature record stays empty";

    // An RSA key has only two public values, so its lookups for pkey[2] and pkey[3] give -1, which
    // the cast turns into a huge number. The RSA branch below never looks at those entries.
    std::vector<unsigned> bits;
    for (int i = 0; i < 4; i++)
        bits.push_back(static_cast<unsigned>(first.number("pkey[" + std::to_string(i) + "]: [")));
    if (key.pubkeyAlgo == PGPPUBKEYALGO_RSA) {
        EXPECT_EQ(bitsOf(mp32bhex(&r.dig->rsa_pk.n)), bits[0]);
        // The exponent 65537 is 0x10001; the number printer drops the leading zero that the three
        // value bytes 01 00 01 would show.
        EXPECT_EQ(mp32nhex(&r.dig->rsa_pk.e), "10001");
    } else {
        EXPECT_EQ(bitsOf(mp32bhex(&r.dig->p)), bits[0]);
        EXPECT_EQ(bitsOf(mp32bhex(&r.dig->q)), bits[1]);
        EXPECT_EQ(bitsOf(mp32nhex(&r.dig->g)), bits[2]);
        EXPECT_EQ(bitsOf(mp32nhex(&r.dig->y)), bits[3]);
    }
}

// Runs the three Fixture tests above once for each of the ten names in kFixtures.
INSTANTIATE_TEST_SUITE_P(GnuPG, Fixture, testing::ValuesIn(kFixtures), fixtureName);

// The numbers of a key come from its primary key packet, whatever subkeys
// follow it.
TEST(PgpKeys, SubkeyLeavesThePrimaryNumbers)
{
    for (const char* name : {"rsasub.pub", "dsasub.pub"}) {
        Bytes bytes = readFixture(name);
        std::vector<ListedPacket> listed = listPackets(name);
        // The fourth packet has to be the subkey; without one the comparison below would pass and
        // prove nothing.
        ASSERT_EQ(listed[3].tag, PGPTAG_PUBLIC_SUBKEY) << name;
        Record whole, primary;
        ASSERT_EQ(walk(bytes, whole.dig), 0) << name;
        // The prefix ends with the first packet, so this record has seen the primary key and
        // nothing else.
        ASSERT_EQ(walk(bytes, listed[0].hlen + listed[0].plen, primary.dig), 0) << name;
        // The same four comparisons serve both files: numbers of the other algorithm are compared
        // too, so a value leaking in from a subkey shows as a difference.
        EXPECT_EQ(mp32bhex(&whole.dig->rsa_pk.n), mp32bhex(&primary.dig->rsa_pk.n)) << name;
        EXPECT_EQ(mp32nhex(&whole.dig->rsa_pk.e), mp32nhex(&primary.dig->rsa_pk.e)) << name;
        EXPECT_EQ(mp32bhex(&whole.dig->p), mp32bhex(&primary.dig->p)) << name;
        EXPECT_EQ(mp32nhex(&whole.dig->y), mp32nhex(&primary.dig->y)) << name;
        // Compared with the listing and not with the primary record, because the key ID is taken
        // from the self-signature, which lies beyond the prefix walked for that record.
        EXPECT_EQ(hex(whole.dig->pubkey.signid, 8), lower(listed[0].text("keyid: "))) << name;
    }
    // A DSA key's RSA subkey gives it no RSA numbers at all.
    Record r;
    ASSERT_EQ(walk(readFixture("dsasub.pub"), r.dig), 0);
    EXPECT_EQ(mp32bhex(&r.dig->rsa_pk.n), "");
    EXPECT_NE(mp32bhex(&r.dig->p), "");
}

// The printer describes how a secret key is protected, never its values.
TEST(PgpKeys, PrinterNeverShowsSecretValues)
{
    // For each secret packet the test computes where the private bytes begin, then searches the
    // printed text for any run of them. The walk gets no record, so only the printer is at work.
    for (const char* name : {"rsa.sec", "locked.sec", "dsasub.sec"}) {
        Bytes bytes = readFixture(name);
        CaptureFd err(2);
        ASSERT_EQ(walk(bytes, nullptr, 1), 0) << name;
        std::string out = err.finish();
        int secretPackets = 0;
        for (const ListedPacket& p : listPackets(name)) {
            if (p.tag != PGPTAG_SECRET_KEY && p.tag != PGPTAG_SECRET_SUBKEY)
                continue;
            secretPackets++;
            // Version, time and algorithm, the public values, then the
            // usage byte; a protected key's S2K facts and IV are public too.
            size_t at = p.off + p.hlen + 6;
            // Each public value takes two bytes of bit count plus its bits rounded up to whole
            // bytes: 17 bits take 2 + (17 + 7) / 8 = 5 bytes. The loop ends at the first index
            // that is not listed.
            for (int i = 0; p.number("pkey[" + std::to_string(i) + "]: [") >= 0; i++)
                at += 2 + (static_cast<size_t>(p.number("pkey[" + std::to_string(i) + "]: [")) + 7) / 8;
            // A usage byte of 0 means unprotected, and the secret follows at once. Otherwise 28
            // more public bytes come first: cipher, S2K mode and hash (3), salt (8), count (1) and
            // a 16-byte IV. A protected fixture with another S2K mode or another block size needs
            // a different number.
            at += 1 + (bytes[at] == 0 ? 0 : 28);
            size_t end = p.off + p.hlen + p.plen;
            ASSERT_LT(at, end) << name;
            // Slides a six-byte window over the private bytes, so even a partial leak is found,
            // while twelve hex digits are too many to match the public output by chance.
            for (size_t i = at; i + 6 <= end; i++)
                ASSERT_EQ(out.find(hex(&bytes[i], 6)), std::string::npos)
                    << name << ": secret bytes at " << i << " were printed";
        }
        // Guards against a pass by default: with no secret packet in the listing, the search above
        // would never run.
        EXPECT_GT(secretPackets, 0) << name;
        EXPECT_NE(out.find(" secret ["), std::string::npos) << out;
    }
}

TEST(PgpKeys, PrinterShowsTheProtectionFacts)
{
    struct Case {
        const char* name;
        std::string want;
    };
    // The salt and count come from the listing, so the expected text follows the fixture if its
    // key is made again.
    ListedPacket locked = listPackets("locked.sec").front();
    std::string salt = lower(locked.text("salt: "));
    std::string count = std::to_string(locked.number("protect count: "));
    // The newlines around each expected text pin it to whole lines, so extra output between the
    // protection facts and the secret part fails the match.
    const Case cases[] = {
        {"rsa.sec", "\n Plaintext(0)\n secret ["},
        {"locked.sec", "\n AES(128-bit key)(7) iterated/salted SHA1(2) " + salt + " iter " + count +
                           "\n secret ["},
    };
    for (const Case& c : cases) {
        CaptureFd err(2);
        ASSERT_EQ(walk(readFixture(c.name), nullptr, 1), 0);
        std::string out = err.finish();
        EXPECT_NE(out.find(c.want), std::string::npos) << c.name << " printed:\n" << out;
    }
}

// --- packets built here ---

void put16(Bytes& b, unsigned v)
{
    // Big-endian, as OpenPGP numbers are: 0x0102 becomes 01 02. Bits above the low sixteen are
    // lost.
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

void append(Bytes& b, const Bytes& more)
{
    b.insert(b.end(), more.begin(), more.end());
}

Bytes bytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// An MPI of the given value bytes, the top one nonzero.
Bytes mpi(const Bytes& value)
{
    // Starts from the full bit count and takes one off for each leading zero bit of the top byte.
    // 5a 5b 5c starts at 24 and loses one, giving 23; 01 00 01 loses seven, giving 17. Only the
    // first byte is examined, so a zero there would run the count down to 0 whatever follows.
    unsigned bits = 8 * static_cast<unsigned>(value.size());
    for (uint8_t top = value.empty() ? 0 : value[0]; bits > 0 && !(top & 0x80); top <<= 1)
        bits--;
    Bytes b;
    put16(b, bits);
    append(b, value);
    return b;
}

// An old-format packet with a 1, 2 or 4 byte length as the body needs.
Bytes oldPacket(int tag, const Bytes& body)
{
    Bytes b;
    // The tag sits in bits 2 to 5, so it must be below 16, and the low two bits select the length
    // form: 0, 1 or 2 for one, two or four bytes. A short public key packet (tag 6) starts with
    // 0x80 | 0x18 = 0x98.
    if (body.size() < 256) {
        b.push_back(static_cast<uint8_t>(0x80 | (tag << 2)));
        b.push_back(static_cast<uint8_t>(body.size()));
    } else if (body.size() < 65536) {
        b.push_back(static_cast<uint8_t>(0x81 | (tag << 2)));
        put16(b, static_cast<unsigned>(body.size()));
    } else {
        b.push_back(static_cast<uint8_t>(0x82 | (tag << 2)));
        put32(b, static_cast<uint32_t>(body.size()));
    }
    append(b, body);
    return b;
}

// A new-format packet with a one-byte or five-byte length.
Bytes newPacket(int tag, const Bytes& body)
{
    Bytes b{static_cast<uint8_t>(0xc0 | tag)};
    if (body.size() < 192) {
        b.push_back(static_cast<uint8_t>(body.size()));
    } else {
        // 255 announces a four-byte length. Bodies of 192 to 8383 bytes could use the two-byte
        // form, which kHeaderCases covers instead.
        b.push_back(255);
        put32(b, static_cast<uint32_t>(body.size()));
    }
    append(b, body);
    return b;
}

const Bytes kKeyId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// Twelve bytes with the top bit set, so exactly 96 bits. The last eight bytes, 44 to bb, are the
// key ID expected of a version 3 key.
const Bytes kModulus = {0xc5, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
constexpr uint32_t kTime = 0x12345678;

// Tests patch and cut this layout by position: version at 0, hashed length at 1, type at 2, time
// at 3 to 6, key ID at 7 to 14, public key algorithm at 15, hash algorithm at 16, signhash16 at 17
// and 18, then a five-byte MPI, 24 bytes in all. The hashed length only changes what is claimed;
// type and time always take five bytes.
Bytes v3Signature(uint8_t hashlen = 5)
{
    Bytes b{3, hashlen, PGPSIGTYPE_BINARY};
    put32(b, kTime);
    append(b, kKeyId);
    b.push_back(PGPPUBKEYALGO_RSA);
    b.push_back(1);  // MD5
    b.push_back(0xbe);
    b.push_back(0xef);
    append(b, mpi({0x5a, 0x5b, 0x5c}));
    return b;
}

// Version 3 keys carry a two-byte validity in days between the time and the algorithm, which
// v4KeyBody leaves out.
Bytes v3Key(unsigned validDays)
{
    Bytes b{3};
    put32(b, kTime);
    put16(b, validDays);
    b.push_back(PGPPUBKEYALGO_RSA);
    append(b, mpi(kModulus));
    append(b, mpi({0x01, 0x00, 0x01}));
    return b;
}

// The expected texts contain calendar times, and the printer's output depends on the local time
// zone. The fixture sets UTC and then puts the old zone back, since the environment is shared by
// the whole process.
class PrintInUtc : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        // Copied into a string because setenv may invalidate the pointer getenv returned.
        if (hadTz_)
            savedTz_ = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ; localtime_r, for one, need not reread it by
        // itself.
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from an empty one, so that TearDown restores exactly what was there.
    bool hadTz_ = false;
    std::string savedTz_;
};

using PgpVersion3 = PrintInUtc;

// The key comes first, so it and not the signature claims the parameter record, while the
// signature's value still lands in c.
TEST_F(PgpVersion3, KeyUserIdAndSignatureArePrintedAndFillTheKeyRecord)
{
    Bytes packets = oldPacket(PGPTAG_PUBLIC_KEY, v3Key(30));
    append(packets, oldPacket(PGPTAG_USER_ID, bytesOf("Old Key <old@example.org>")));
    append(packets, oldPacket(PGPTAG_SIGNATURE, v3Signature()));
    ASSERT_EQ(packets[0], 0x98);

    CaptureFd err(2);
    Record r;
    ASSERT_EQ(walk(packets, r.dig, 1), 0);
    EXPECT_EQ(err.finish(),
              "V3 Public Key(6) RSA(1) Wed Sep  5 22:51:36 1979(0x12345678) valid 30 days\n"
              "     n = [  96]: c5112233445566778899aabb\n"
              "     e = [  17]: 010001\n"
              "User ID(13) \"Old Key <old@example.org>\"\n"
              "V3 Signature(2) RSA(1) MD5(1) Binary document signature(0)\n"
              " Wed Sep  5 22:51:36 1979(0x12345678)\n"
              " signer keyid 0123456789abcdef signhash16 beef\n"
              "  m**d = [  23]: 5a5b5c\n");

    const PgpParams& key = r.dig->pubkey;
    EXPECT_EQ(key.tag, PGPTAG_PUBLIC_KEY);
    EXPECT_EQ(key.version, 3);
    EXPECT_EQ(key.pubkeyAlgo, PGPPUBKEYALGO_RSA);
    EXPECT_EQ(be32(key.time), kTime);
    EXPECT_STREQ(key.userid, "Old Key <old@example.org>");
    // A version 3 key's id is the low 64 bits of its modulus.
    EXPECT_EQ(hex(key.signid, 8), "445566778899aabb");
    EXPECT_EQ(mp32bhex(&r.dig->rsa_pk.n), "c5112233445566778899aabb");
    EXPECT_EQ(r.dig->signature.pubkeyAlgo, 0);
    // A document signature's value is kept whichever record is filled.
    EXPECT_EQ(mp32nhex(&r.dig->c), "5a5b5c");
}

TEST_F(PgpVersion3, SignatureFillsTheSignatureRecord)
{
    Bytes packets = oldPacket(PGPTAG_SIGNATURE, v3Signature());
    // The second signature differs from the first in type (byte 2) and algorithm (byte 15), so the
    // checks below would notice if it overwrote the record.
    append(packets, oldPacket(PGPTAG_SIGNATURE, [] {
        Bytes second = v3Signature();
        second[2] = PGPSIGTYPE_TEXT;
        second[15] = PGPPUBKEYALGO_DSA;
        return second;
    }()));
    Record r;
    ASSERT_EQ(walk(packets, r.dig), 0);
    const PgpParams& sig = r.dig->signature;
    EXPECT_EQ(sig.tag, PGPTAG_SIGNATURE);
    EXPECT_EQ(sig.version, 3);
    EXPECT_EQ(sig.hashlen, 5);
    ASSERT_NE(sig.hash, nullptr);
    // The hashed part of a version 3 signature is its type byte, here 00, followed by the four
    // time bytes.
    EXPECT_EQ(hex(sig.hash, 5), "0012345678");
    EXPECT_EQ(be32(sig.time), kTime);
    EXPECT_EQ(hex(sig.signid, 8), "0123456789abcdef");
    EXPECT_EQ(sig.pubkeyAlgo, PGPPUBKEYALGO_RSA) << "only the first signature fills the record";
    EXPECT_EQ(sig.sigtype, PGPSIGTYPE_BINARY);
    EXPECT_EQ(sig.hashAlgo, 1);
    EXPECT_EQ(hex(sig.signhash16, 2), "beef");
    EXPECT_EQ(r.dig->pubkey.tag, 0);
}

// The packet has its normal size and only claims four hashed bytes. The message is expected
// although printing is off.
TEST_F(PgpVersion3, HashedLengthOtherThanFiveFailsWithAMessage)
{
    CaptureFd err(2);
    Record r;
    EXPECT_EQ(walk(oldPacket(PGPTAG_SIGNATURE, v3Signature(4)), r.dig), -1);
    EXPECT_EQ(err.finish(), " hashlen(4) != 5\n");
}

TEST_F(PgpVersion3, PrintingOffPrintsNothingAndFillsTheSame)
{
    Bytes packets = oldPacket(PGPTAG_PUBLIC_KEY, v3Key(0));
    append(packets, oldPacket(PGPTAG_USER_ID, bytesOf("Quiet")));
    append(packets, oldPacket(PGPTAG_SIGNATURE, v3Signature()));
    // One record is filled with printing on and the other with it off, from the same bytes. The
    // inner block ends the first capture before the second starts on the same descriptor.
    Record printed, quiet;
    {
        CaptureFd err(2);
        ASSERT_EQ(walk(packets, printed.dig, 1), 0);
        EXPECT_EQ(err.finish().find("valid"), std::string::npos) << "no validity when it is 0";
    }
    CaptureFd err(2);
    ASSERT_EQ(walk(packets, quiet.dig, 0), 0);
    EXPECT_EQ(err.finish(), "");
    const PgpParams& a = printed.dig->pubkey;
    const PgpParams& b = quiet.dig->pubkey;
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.pubkeyAlgo, b.pubkeyAlgo);
    EXPECT_EQ(memcmp(a.time, b.time, 4), 0);
    EXPECT_EQ(memcmp(a.signid, b.signid, 8), 0);
    EXPECT_STREQ(a.userid, b.userid);
    EXPECT_EQ(mp32bhex(&printed.dig->rsa_pk.n), mp32bhex(&quiet.dig->rsa_pk.n));
}

// A version 4 signature with the given hashed and unhashed subpacket areas.
Bytes v4Signature(const Bytes& hashed, const Bytes& unhashed, const Bytes& values)
{
    // Version, type, public key algorithm and hash algorithm (2, SHA1) come first, then the two
    // areas, each behind a two-byte length, then signhash16 as 12 34. All arguments are copied in
    // unchecked, so callers can pass malformed areas or no value at all.
    Bytes b{4, PGPSIGTYPE_BINARY, PGPPUBKEYALGO_RSA, 2};
    put16(b, static_cast<unsigned>(hashed.size()));
    append(b, hashed);
    put16(b, static_cast<unsigned>(unhashed.size()));
    append(b, unhashed);
    b.push_back(0x12);
    b.push_back(0x34);
    append(b, values);
    return b;
}

Bytes subpacket(int type, const Bytes& data)
{
    Bytes b;
    // The encoded length counts the type byte as well as the data.
    size_t len = data.size() + 1;
    if (len < 192) {
        b.push_back(static_cast<uint8_t>(len));
    } else {
        // The two-byte form stores len - 192 with 192 added to its high byte. For 290 data bytes
        // len is 291, the difference is 99, and the bytes are c0 63.
        b.push_back(static_cast<uint8_t>(((len - 192) >> 8) + 192));
        b.push_back(static_cast<uint8_t>((len - 192) & 0xff));
    }
    b.push_back(static_cast<uint8_t>(type));
    append(b, data);
    return b;
}

// The first subpacket takes 6 bytes and the second 2 + 1 + 290 = 293, so the area is 299 bytes
// long. Kept in eight bits, that length would shrink to 43.
TEST(PgpSignatures, HashedAreaLengthKeepsAllSixteenBits)
{
    Bytes hashed = subpacket(2, {0x12, 0x34, 0x56, 0x78});
    append(hashed, subpacket(20, Bytes(290, 0x4e)));
    ASSERT_GT(hashed.size(), 255u);
    Record r;
    ASSERT_EQ(walk(newPacket(PGPTAG_SIGNATURE, v4Signature(hashed, {}, mpi({0x77}))), r.dig), 0);
    const PgpParams& sig = r.dig->signature;
    EXPECT_EQ(size_t{sig.hashlen}, hashed.size());
    ASSERT_NE(sig.hash, nullptr);
    EXPECT_EQ(Bytes(sig.hash, sig.hash + sig.hashlen), hashed);
    EXPECT_EQ(sig.version, 4);
    EXPECT_EQ(hex(sig.signhash16, 2), "1234");
    EXPECT_EQ(mp32nhex(&r.dig->c), "77");
}

// Uses the UTC fixture for its printed times, though the signature is version 4. Known types are
// printed by meaning and type 3 as plain hex, with the hashed area before the unhashed one. No
// signature value follows signhash16, and the walk is still expected to succeed.
TEST_F(PgpVersion3, SubpacketsArePrintedByType)
{
    Bytes hashed = subpacket(2, {0x12, 0x34, 0x56, 0x78});
    append(hashed, subpacket(3, {0x01, 0x02}));
    append(hashed, subpacket(21, {2, 1, 99}));
    append(hashed, subpacket(23, {0x80}));
    Bytes unhashed = subpacket(16, kKeyId);
    CaptureFd err(2);
    ASSERT_EQ(walk(newPacket(PGPTAG_SIGNATURE, v4Signature(hashed, unhashed, {})), nullptr, 1), 0);
    EXPECT_EQ(err.finish(),
              "V4 Signature(2) RSA(1) SHA1(2) Binary document signature(0)\n"
              "    signature creation time(2) Wed Sep  5 22:51:36 1979(0x12345678)\n"
              "    signature expiration time(3) 0102\n"
              "    preferred hash algorithms(21) SHA1(2) MD5(1) Unknown hash algorithm(99)\n"
              "    key server preferences(23) No-modify(128)\n"
              "    issuer key ID(16) 0123456789abcdef\n"
              " signhash16 1234\n");
}

TEST(PgpPackets, CommentIsPrintedAsTextsThenBytes)
{
    // The explicit length of 13 is needed because the literal contains zero bytes, at which a
    // plain C string would end. The zeros split the texts and are not printed.
    Bytes body = bytesOf(std::string("hello\0\0world\0", 13));
    append(body, {0x01, 0x02});
    CaptureFd err(2);
    ASSERT_EQ(walk(newPacket(PGPTAG_COMMENT, body), nullptr, 1), 0);
    EXPECT_EQ(err.finish(), "Comment(61) helloworld 0102\n");
}

// The body has no zero byte at its end, so the reader must stop at the packet length and terminate
// its own copy.
TEST(PgpPackets, UserIdIsReadByLength)
{
    Record r;
    ASSERT_EQ(walk(newPacket(PGPTAG_USER_ID, bytesOf("no terminator")), r.dig), 0);
    EXPECT_STREQ(r.dig->pubkey.userid, "no terminator");
}

// The count byte packs a mantissa and an exponent: (16 + low four bits) << (high four bits + 6).
// For 0x60 that is 16 << 12 = 65536.
TEST(PgpPackets, IteratedCountByte0x60Gives65536)
{
    Bytes body{4};
    put32(body, kTime);
    body.push_back(PGPPUBKEYALGO_RSA);
    append(body, mpi(kModulus));
    append(body, mpi({0x03}));
    // Usage 255, cipher 3, S2K mode 3, hash 2, eight salt bytes and the count. The 0xee bytes
    // after them cover both the IV and the secret data, and none may be printed.
    append(body, {255, 3, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0x60});
    append(body, Bytes(20, 0xee));
    CaptureFd err(2);
    ASSERT_EQ(walk(newPacket(PGPTAG_SECRET_KEY, body), nullptr, 1), 0);
    std::string out = err.finish();
    EXPECT_NE(out.find(" CAST5(3) iterated/salted SHA1(2) 0102030405060708 iter 65536\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("eeee"), std::string::npos) << out;
}

// A usage byte that names the cipher is followed by an IV of its block size.
TEST(PgpPackets, InitialVectorHasTheCiphersBlockSize)
{
    struct Case {
        uint8_t cipher;
        size_t ivBytes;
        const char* name;
    };
    const Case cases[] = {{3, 8, "CAST5(3)"}, {9, 16, "AES(256-bit key)(9)"}};
    for (const Case& c : cases) {
        Bytes body{4};
        put32(body, kTime);
        body.push_back(PGPPUBKEYALGO_RSA);
        append(body, mpi(kModulus));
        append(body, mpi({0x03}));
        body.push_back(c.cipher);
        Bytes iv;
        for (size_t i = 0; i < c.ivBytes; i++)
            iv.push_back(static_cast<uint8_t>(0xa0 + i));
        append(body, iv);
        // Twelve secret bytes follow the IV, and the expected text names that number. Taking 8 IV
        // bytes for the 16-byte cipher would leave 20 and fail the match.
        append(body, Bytes(12, 0xee));
        CaptureFd err(2);
        ASSERT_EQ(walk(newPacket(PGPTAG_SECRET_KEY, body), nullptr, 1), 0) << c.name;
        std::string out = err.finish();
        EXPECT_NE(out.find(std::string("\n ") + c.name + " IV " + hex(iv.data(), iv.size()) +
                           "\n secret [12 bytes not shown]\n"),
                  std::string::npos)
            << out;
    }
}

struct HeaderCase {
    const char* name;
    Bytes packet;
    // The whole packet, header included. For new_two_bytes the body is ((0xdf - 192) << 8) + 0xff
    // + 192 = 8383 bytes, and three header bytes make 8386.
    int total;  // -1: refused
};

// Appends n filler bytes whatever length the header claims, so a case can be made one byte short
// on purpose.
Bytes withBody(Bytes header, size_t n)
{
    for (size_t i = 0; i < n; i++)
        header.push_back(static_cast<uint8_t>(i));
    return header;
}

// Trust packets: the body is only dumped, so the framing alone decides.
const HeaderCase kHeaderCases[] = {
    {"old_one_byte", withBody({0xb0, 3}, 3), 5},
    {"old_two_bytes", withBody({0xb1, 0x01, 0x00}, 256), 259},
    {"old_four_bytes", withBody({0xb2, 0, 0, 0x01, 0x02}, 258), 263},
    {"old_rest_of_data", withBody({0xb3}, 40), 41},
    {"new_one_byte", withBody({0xcc, 191}, 191), 193},
    {"new_192_0_is_192", withBody({0xcc, 192, 0}, 192), 195},
    {"new_two_bytes", withBody({0xcc, 0xdf, 0xff}, 8383), 8386},
    {"new_five_bytes", withBody({0xcc, 255, 0, 0, 0x01, 0x00}, 256), 262},
    {"new_partial_pieces", [] {
         // The low five bits of a partial length byte are a power of two: 0xe9 gives 512 bytes and
         // 0xe0 one. The last piece has an ordinary length, here 3. With the tag and three length
         // bytes the total is 1 + 1 + 512 + 1 + 1 + 1 + 3 = 520.
         Bytes b = withBody({0xcc, 0xe9}, 512);  // 2**9
         b.push_back(0xe0);                       // 2**0
         b.push_back(0x41);
         b.push_back(3);
         return withBody(b, 3);
     }(), 520},
    {"not_a_packet", withBody({0x30, 3}, 3), -1},
    {"old_body_past_the_end", withBody({0xb0, 4}, 3), -1},
    {"old_length_bytes_cut", {0xb2, 0, 0}, -1},
    {"new_two_bytes_cut", {0xcc, 0xc0}, -1},
    {"new_five_bytes_cut", {0xcc, 255, 0, 0, 1}, -1},
    {"new_body_past_the_end", withBody({0xcc, 255, 0, 0, 0x01, 0x00}, 255), -1},
    {"partial_piece_past_the_end", withBody({0xcc, 0xe9}, 511), -1},
    {"partial_without_a_last_piece", withBody({0xcc, 0xe2}, 4), -1},
};

// GoogleTest finds this overload by the argument's namespace and prints the case name in failures
// in place of the packet bytes.
void PrintTo(const HeaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class PacketHeader : public testing::TestWithParam<HeaderCase> {};

// Checks the length function and the full walk on the same bytes, so the two must agree on which
// framings are accepted.
TEST_P(PacketHeader, TotalLength)
{
    const HeaderCase& c = GetParam();
    Bytes exact = c.packet;
    EXPECT_EQ(pgpReadPacket(exact.data(), exact.size()), c.total);
    Record r;
    EXPECT_EQ(pgpReadPackets(exact.data(), exact.size(), r.dig, 0), c.total > 0 ? 0 : -1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PacketHeader, testing::ValuesIn(kHeaderCases),
                         [](const testing::TestParamInfo<HeaderCase>& info) {
                             return std::string(info.param.name);
                         });

// The pieces are "Ab" (0xe1, two bytes), "c" (0xe0, one byte) and a final "de" of length 2. The
// length bytes between them must not end up in the user ID, yet they count towards the total of 9.
TEST(PgpPackets, PartialPiecesAreJoinedIntoOneBody)
{
    Bytes packet{0xcd, 0xe1, 'A', 'b', 0xe0, 'c', 2, 'd', 'e'};
    Record r;
    EXPECT_EQ(pgpReadPacket(packet.data(), packet.size()), 9);
    ASSERT_EQ(walk(packet, r.dig), 0);
    EXPECT_STREQ(r.dig->pubkey.userid, "Abcde");
}

struct BadCase {
    const char* name;
    Bytes packet;
};

Bytes v4KeyBody(const Bytes& values)
{
    Bytes b{4};
    put32(b, kTime);
    b.push_back(PGPPUBKEYALGO_RSA);
    append(b, values);
    return b;
}

// n may not exceed the size, as the subtraction would wrap. Cutting 8 of the 24 bytes of
// v3Signature leaves it ending right after the public key algorithm.
Bytes cut(Bytes b, size_t n)
{
    b.resize(b.size() - n);
    return b;
}

// Packets whose framing fits but whose contents claim more than they hold.
const BadCase kBadCases[] = {
    {"signature_version_5", newPacket(PGPTAG_SIGNATURE, {5, 0, 1, 2, 0, 0, 0, 0, 0, 0})},
    {"signature_too_short", newPacket(PGPTAG_SIGNATURE, {4, 0, 1, 2})},
    {"v3_signature_too_short", newPacket(PGPTAG_SIGNATURE, cut(v3Signature(), 8))},
    {"hashed_area_past_the_body", newPacket(PGPTAG_SIGNATURE, {4, 0, 1, 2, 0, 9, 1, 2})},
    {"subpacket_past_the_area",
     newPacket(PGPTAG_SIGNATURE, v4Signature({9, 2, 1, 2, 3, 4}, {}, {}))},
    {"subpacket_without_type", newPacket(PGPTAG_SIGNATURE, v4Signature({0}, {}, {}))},
    {"subpacket_length_cut", newPacket(PGPTAG_SIGNATURE, v4Signature({200}, {}, {}))},
    {"unhashed_area_past_the_body", newPacket(PGPTAG_SIGNATURE, {4, 0, 1, 2, 0, 0, 0, 20, 1, 2})},
    {"signhash16_missing", newPacket(PGPTAG_SIGNATURE, {4, 0, 1, 2, 0, 0, 0, 0, 0x12})},
    {"signature_value_past_the_body",
     newPacket(PGPTAG_SIGNATURE, v4Signature({}, {}, {0x04, 0x00, 1, 2, 3}))},
    {"key_version_2", newPacket(PGPTAG_PUBLIC_KEY, {2, 0, 0, 0, 0, 1})},
    {"key_too_short", newPacket(PGPTAG_PUBLIC_KEY, {4, 0, 0, 0, 0})},
    {"v3_key_too_short", newPacket(PGPTAG_PUBLIC_KEY, {3, 0, 0, 0, 0, 0, 0})},
    {"key_value_past_the_body", newPacket(PGPTAG_PUBLIC_KEY, cut(v4KeyBody(mpi(kModulus)), 1))},
    {"key_missing_exponent", newPacket(PGPTAG_PUBLIC_KEY, v4KeyBody(mpi(kModulus)))},
    {"secret_key_without_usage",
     newPacket(PGPTAG_SECRET_KEY, v4KeyBody([] {
                   // Both public values are complete, and the body ends where the usage byte
                   // should be.
                   Bytes v = mpi(kModulus);
                   append(v, mpi({3}));
                   return v;
               }()))},
    {"secret_key_without_checksum",
     newPacket(PGPTAG_SECRET_KEY, v4KeyBody([] {
                   // Usage 0 means unprotected; the single byte after it is too short for the
                   // two-byte checksum.
                   Bytes v = mpi(kModulus);
                   append(v, mpi({3}));
                   append(v, {0, 7});
                   return v;
               }()))},
    {"secret_key_s2k_cut",
     newPacket(PGPTAG_SECRET_SUBKEY, v4KeyBody([] {
                   // Usage 255, cipher 7, S2K mode 3 and hash 2 are complete, but only four of the
                   // eight salt bytes follow.
                   Bytes v = mpi(kModulus);
                   append(v, mpi({3}));
                   append(v, {255, 7, 3, 2, 1, 2, 3, 4});
                   return v;
               }()))},
    {"secret_key_iv_cut",
     newPacket(PGPTAG_SECRET_KEY, v4KeyBody([] {
                   // Usage 7 names AES directly, so a 16-byte IV should follow, and only nine
                   // bytes do.
                   Bytes v = mpi(kModulus);
                   append(v, mpi({3}));
                   append(v, {7, 1, 2, 3, 4, 5, 6, 7, 8, 9});
                   return v;
               }()))},
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadPacket : public testing::TestWithParam<BadCase> {};

// The good packet appended behind the bad one supplies extra bytes, so a reader that checks
// against the end of the data and not the end of the body could wrongly succeed. The second walk
// repeats the check with nothing behind the packet.
TEST_P(BadPacket, EndsTheWalkWithAFailure)
{
    Bytes packets = GetParam().packet;
    append(packets, newPacket(PGPTAG_USER_ID, bytesOf("after")));
    Record r;
    EXPECT_EQ(walk(packets, r.dig), -1);
    EXPECT_EQ(walk(GetParam().packet, r.dig), -1) << "alone";
}

INSTANTIATE_TEST_SUITE_P(Contents, BadPacket, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(PgpPackets, IsPacketKnowsTheTagsThatStartOpenPgpData)
{
    struct Case {
        uint8_t first;
        int want;
    };
    // The tag is in bits 2 to 5 of an old-format byte and in the low six bits of a new-format one:
    // 0x99 is 0x80 | 6 << 2 | 1, and 0xfd is 0xc0 | 61. User IDs and subkeys are valid packets but
    // do not start OpenPGP data.
    const Case cases[] = {
        {0x99, 1},  // old format public key
        {0x89, 1},  // old format signature
        {0xc6, 1},  // new format public key
        {0xfd, 1},  // new format comment (61)
        {0xcd, 0},  // user id
        {0xce, 0},  // public subkey
        {0xb4, 0},  // old format user id
        {0x2d, 0},  // '-', the start of armor
        {0x00, 0},
    };
    // Only a pointer goes in, without a length, so the answer has to rest on the first byte. The
    // int conversion makes the failure text show a number and not a character.
    for (const Case& c : cases)
        EXPECT_EQ(pgpIsPacket(&c.first), c.want) << std::hex << int{c.first};
}

TEST(PgpNames, UnknownValuesTakeTheEndEntry)
{
    EXPECT_STREQ(pgpValueStr(pgpTagTable, 6), "Public Key");
    EXPECT_STREQ(pgpValueStr(pgpTagTable, 15), "Unknown packet tag");
    EXPECT_STREQ(pgpValueStr(pgpSubTypeTable, 105), "internal subpkt type 105");
    EXPECT_STREQ(pgpValueStr(pgpSubTypeTable, 111), "Unknown signature subkey type");
    EXPECT_STREQ(pgpValueStr(pgpHashTable, 4), "Unknown hash algorithm");
    EXPECT_STREQ(pgpValueStr(pgpPubkeyTable, -1), "Unknown public key algorithm");
}

// The value 01 02 has 9 significant bits, so its MPI is 00 09 01 02. Converted with a minimum of
// 160 bits, the number must still print as "102", without the padding.
TEST(PgpNumbers, MpiToNumberPadsToTheMinimumAndFreeingReleasesAll)
{
    Bytes small = mpi({0x01, 0x02});
    mp32number n{};
    ASSERT_EQ(pgpMpiToNumber(160, &n, small.data()), 0);
    EXPECT_EQ(mp32nhex(&n), "102");
    mp32nfree(&n);
    EXPECT_EQ(pgpMpiLength(small.data(), small.data() + small.size()), 4u);
    // With one value byte missing, the length is reported as 0 and not as what the bit count
    // claims.
    EXPECT_EQ(pgpMpiLength(small.data(), small.data() + 3), 0u);

    // Held as a plain pointer because the test frees it itself; a Record would free it a second
    // time.
    PgpVerifyData* dig = pgpNewVerifyData();
    // The digest context and the malloc block are put in by hand, so the record owns more than a
    // walk over a key gives it. The return value cannot reveal a block left behind; that takes a
    // leak checker.
    dig->md5ctx = digestInit(DIGEST_MD5, 0);
    dig->sha1 = malloc(20);
    ASSERT_EQ(walk(readFixture("rsasub.pub"), dig), 0);
    EXPECT_EQ(pgpFreeVerifyData(dig), nullptr);
    EXPECT_EQ(pgpFreeVerifyData(nullptr), nullptr);
}

}  // namespace
