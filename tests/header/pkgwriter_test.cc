// The byte-by-byte package writer the tests build their fixtures with,
// checked against real programs (gzip, bzip2, cpio) and the header loader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hdrtest.h"
#include "support/pkgwriter.h"
#include "support/run.h"
#include "support/tempdir.h"

using namespace hdrtest;

namespace {

// The archive keeps the leading "./", while the header is expected to drop the dot, so
// ./usr/bin/hello is checked there as directory /usr/bin/ and base name hello. The last file has
// no data, which covers an archive member of length zero.
const std::vector<pkgw::CpioFile> kFiles = {
    {"./usr/bin/hello", "#!/bin/sh\necho hello\n", 0100755},
    {"./usr/share/doc/hello/README", "Say hello.\n"},
    {"./usr/share/empty", ""},
};

class Payload : public ::testing::TestWithParam<pkgw::Compressor> {};

TEST_P(Payload, PackageSplitsIntoItsSectionsAndTheArchiveListsItsFiles)
{
    if (!haveProgram("cpio") || !haveProgram("gzip") || !haveProgram("bzip2"))
        GTEST_SKIP() << "cpio, gzip or bzip2 missing";
    pkgw::Package p = pkgw::makePackage("hello", kFiles, GetParam());
    ASSERT_EQ(p.lead.size(), 96u);
    EXPECT_EQ(p.lead.substr(0, 4), "\xed\xab\xee\xdb");
    // The explicit length 2 is needed because the text starts with a zero byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(p.lead.substr(78, 2), std::string("\0\5", 2));
    EXPECT_EQ(p.signature.size() % 8, 0u);
    EXPECT_EQ(p.signature.substr(0, 8), pkgw::kHeaderMagic);

    // The loader is given the bytes after the 8-byte magic, here and for the main header below.
    HeaderPtr sig = copyLoad(p.signature.substr(8));
    ASSERT_TRUE(sig);
    std::string signedPart = p.header + p.payload;
    // Tag 1000 holds the number of bytes that follow the signature section: the header with its
    // magic plus the compressed payload.
    EXPECT_EQ(getInts(sig.get(), 1000), std::vector<int32_t>{static_cast<int32_t>(signedPart.size())});
    // The section is the signature header, counted with its magic, plus the padding that brings it
    // to a multiple of 8.
    EXPECT_EQ(hdrSizeOnDisk(sig.get(), HDR_MAGIC_YES) + pkgw::signaturePad(hdrSizeOnDisk(sig.get(), HDR_MAGIC_YES)),
              p.signature.size());

    HeaderPtr h = copyLoad(p.header.substr(8));
    ASSERT_TRUE(h);
    EXPECT_EQ(getString(h.get(), VOKTAG_NAME), "hello");
    EXPECT_EQ(getStrings(h.get(), VOKTAG_BASENAMES), (std::vector<std::string>{"hello", "README", "empty"}));
    EXPECT_EQ(getStrings(h.get(), VOKTAG_DIRNAMES),
              (std::vector<std::string>{"/usr/bin/", "/usr/share/doc/hello/", "/usr/share/"}));

    TempDir dir;
    std::string path = dir.write("hello.pkg", p.bytes());
    const char* unpack = GetParam() == pkgw::Compressor::gzip ? "gzip -dc" : "bzip2 -dc";
    size_t skip = p.lead.size() + p.signature.size() + p.header.size();
    // tail counts bytes from 1, so skipping the first skip bytes means starting at skip + 1.
    RunResult r = runCommand("tail -c +" + std::to_string(skip + 1) + " " + shellQuote(path) + " | " +
                             unpack + " | cpio -it --quiet");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "./usr/bin/hello\n./usr/share/doc/hello/README\n./usr/share/empty\n");

    RunResult content = runCommand("tail -c +" + std::to_string(skip + 1) + " " + shellQuote(path) +
                                   " | " + unpack + " | cpio -i --quiet --to-stdout ./usr/bin/hello");
    EXPECT_EQ(content.out, kFiles[0].data);
}

INSTANTIATE_TEST_SUITE_P(Compressors, Payload,
                         ::testing::Values(pkgw::Compressor::gzip, pkgw::Compressor::bzip2),
                         [](const auto& info) {
                             return std::string(info.param == pkgw::Compressor::gzip ? "gzip" : "bzip2");
                         });

TEST(SignatureSection, EveryKindHasItsShape)
{
    std::string blob = pkgw::signatureBlob(100, "");
    // Kind 0 gives an empty section, kind 1 fills the 3 given bytes with zeros up to 256 (3 +
    // 253), and the other kinds in this table return the bytes unchanged.
    struct Case {
        int kind;
        std::string expected;
    } cases[] = {
        {0, ""},
        {1, std::string("pgp") + std::string(253, '\0')},
        {2, "pgp"},
        {3, "pgp"},
        {4, "pgp"},
        {7, "pgp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pkgw::signatureSection(c.kind, "pgp"), c.expected) << "kind " << c.kind;
    // These two kinds wrap a header blob: magic first, then the blob, then padding. The pad is
    // computed over 8 + blob.size(), so the magic counts towards the alignment.
    for (int kind : {5, 6}) {
        std::string s = pkgw::signatureSection(kind, blob);
        EXPECT_EQ(s.substr(0, 8 + blob.size()), pkgw::kHeaderMagic + blob) << kind;
        EXPECT_EQ(s.size(), 8 + blob.size() + pkgw::signaturePad(8 + blob.size())) << kind;
        EXPECT_EQ(s.size() % 8, 0u) << kind;
    }
    // 68 needs 4 more bytes to reach 72, and 72 is already a multiple of 8, so it gets 0 rather
    // than another 8.
    EXPECT_EQ(pkgw::signaturePad(68), 4u);
    EXPECT_EQ(pkgw::signaturePad(72), 0u);
}

TEST(Lead, FieldsLandAtTheirOffsets)
{
    pkgw::Lead lead;
    lead.major = 4;
    lead.minor = 1;
    lead.type = 1;
    lead.archNum = 0x0102;
    lead.osNum = 0x0304;
    lead.signatureType = 6;
    // Four bytes longer than the 66-byte field, so the name must be cut there without a terminator
    // and without running into the OS number at offset 76.
    lead.name = std::string(70, 'n');
    lead.reserved = "reserved-bytes!!";
    std::string b = pkgw::leadBytes(lead);
    ASSERT_EQ(b.size(), 96u);
    // Numbers of two bytes are stored high byte first: type 1 becomes 00 01, and archNum 0x0102
    // becomes 01 02 on the next line.
    EXPECT_EQ(b.substr(4, 4), std::string("\x04\x01\x00\x01", 4));
    EXPECT_EQ(b.substr(8, 2), "\x01\x02");
    EXPECT_EQ(b.substr(10, 66), std::string(66, 'n')) << "a long name fills the field";
    EXPECT_EQ(b.substr(76, 4), std::string("\x03\x04\x00\x06", 4));
    EXPECT_EQ(b.substr(80), "reserved-bytes!!");
}

}  // namespace
