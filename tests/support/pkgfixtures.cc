// The package fixtures, written with the byte-by-byte writer.
#include "support/pkgfixtures.h"

namespace pkgfix {

namespace {

using pkgw::Compressor;
using pkgw::CpioFile;
using pkgw::Entry;
using pkgw::Package;

constexpr int kHeaderKind = 5, kNoSizeKind = 6, kOldPgpKind = 1;

// The entries of a small main header.
std::vector<Entry> mainEntries()
{
    return {
        pkgw::stringEntry(1000, "sample"),
        pkgw::stringEntry(1001, "2.1"),
        pkgw::stringEntry(1002, "3"),
        pkgw::int32Entry(1009, {4096}),
        pkgw::stringArrayEntry(1117, {"hello", "README"}),
        pkgw::stringEntry(1124, "cpio"),
        pkgw::stringEntry(1125, "gzip"),
    };
}

std::vector<Entry> signatureEntries(const std::string& signedPart)
{
    return {pkgw::int32Entry(1000, {static_cast<int32_t>(signedPart.size())}),
            pkgw::binEntry(1004, pkgw::md5Bytes(signedPart))};
}

// A package of the given header bytes over the sample payload, signed with
// a size and MD5 signature header with a region.
Package assemble(std::string lead, std::string header, Compressor compressor = Compressor::gzip)
{
    Package p;
    p.lead = std::move(lead);
    p.header = std::move(header);
    std::string archive = pkgw::cpioNewc(sampleFiles());
    p.payload = compressor == Compressor::gzip ? pkgw::gzipBytes(archive) : pkgw::bzip2Bytes(archive);
    std::string signedPart = p.header + p.payload;
    p.signature = pkgw::signatureSection(
        kHeaderKind, pkgw::signatureBlob(static_cast<int64_t>(signedPart.size()), pkgw::md5Bytes(signedPart)));
    return p;
}

Fixture exact(std::string name, Package p, Compressor compressor = Compressor::gzip)
{
    Fixture f{std::move(name), p, p.signature, p.header, true, sampleFiles(), compressor, true};
    return f;
}

}  // namespace

std::string leadOf(int major, int kind)
{
    pkgw::Lead lead;
    lead.major = static_cast<uint8_t>(major);
    lead.signatureType = static_cast<int16_t>(kind);
    return pkgw::leadBytes(lead);
}

std::vector<CpioFile> sampleFiles()
{
    return {
        {"./usr/bin/hello", "#!/bin/sh\necho hello\n", 0100755},
        {"./usr/share/doc/sample/README", std::string(3000, 'r') + "\nend\n", 0100644},
        {"./etc/sample.conf", "key = value\n", 0100644},
    };
}

std::vector<Fixture> fixtures()
{
    std::vector<Fixture> all;
    all.push_back(exact("gzip_payload", pkgw::makePackage("hello", sampleFiles(), Compressor::gzip)));
    all.push_back(exact("bzip2_payload", pkgw::makePackage("hello", sampleFiles(), Compressor::bzip2),
                        Compressor::bzip2));

    Package noSize = pkgw::makePackage("hello", sampleFiles());
    noSize.lead = leadOf(3, kNoSizeKind);
    all.push_back(exact("signature_without_size_check", noSize));

    Package unsigned_ = pkgw::makePackage("hello", sampleFiles());
    unsigned_.lead = leadOf(3, 0);
    unsigned_.signature = "";
    all.push_back(exact("no_signature", unsigned_));

    // A size entry that disagrees with the file: written as stored.
    Package badSize = assemble(leadOf(3, kHeaderKind), pkgw::kHeaderMagic + pkgw::regionBlob(63, mainEntries()));
    std::string signedPart = badSize.header + badSize.payload;
    badSize.signature = pkgw::signatureSection(
        kHeaderKind, pkgw::signatureBlob(static_cast<int64_t>(signedPart.size()) + 1, pkgw::md5Bytes(signedPart)));
    all.push_back(exact("size_entry_off_by_one", badSize));

    all.push_back(exact("header_with_dribble_entries",
                        assemble(leadOf(3, kHeaderKind),
                                 pkgw::kHeaderMagic +
                                     pkgw::regionBlob(63, mainEntries(),
                                                      {pkgw::stringEntry(1011, "vendor"),
                                                       pkgw::int16Entry(1030, {0755, 0644})}))));

    // Blobs without a region come back with the one the loader adds.
    Package legacyHeader = assemble(leadOf(3, kHeaderKind), pkgw::kHeaderMagic + pkgw::legacyBlob(mainEntries()));
    all.push_back({"legacy_header", legacyHeader, legacyHeader.signature,
                   pkgw::kHeaderMagic + pkgw::regionBlob(61, mainEntries()), false, sampleFiles(),
                   Compressor::gzip, true});

    Package legacySig = assemble(leadOf(3, kHeaderKind), pkgw::kHeaderMagic + pkgw::regionBlob(63, mainEntries()));
    std::vector<Entry> sigEntries = signatureEntries(legacySig.header + legacySig.payload);
    legacySig.signature = pkgw::signatureSection(kHeaderKind, pkgw::legacyBlob(sigEntries));
    all.push_back({"legacy_signature", legacySig,
                   pkgw::signatureSection(kHeaderKind, pkgw::regionBlob(61, sigEntries)), legacySig.header,
                   false, sampleFiles(), Compressor::gzip, true});

    // Before major 3 the main header has no magic in the file.
    Package major2 = assemble(leadOf(2, kHeaderKind), pkgw::regionBlob(63, mainEntries()));
    all.push_back({"major2_header_without_magic", major2, major2.signature, pkgw::kHeaderMagic + major2.header,
                   false, sampleFiles(), Compressor::gzip, true});

    // The old 256-byte PGP block comes out as a signature header holding
    // its first 152 bytes.
    Package oldPgp = assemble(leadOf(3, kOldPgpKind), pkgw::kHeaderMagic + pkgw::regionBlob(63, mainEntries()));
    std::string block;
    for (int i = 0; i < 256; i++)
        block.push_back(static_cast<char>(i * 7 + 1));
    oldPgp.signature = pkgw::signatureSection(kOldPgpKind, block);
    all.push_back({"old_pgp_block", oldPgp,
                   pkgw::signatureSection(kHeaderKind, pkgw::legacyBlob({pkgw::binEntry(1002, block.substr(0, 152))})),
                   oldPgp.header, false, sampleFiles(), Compressor::gzip, true});

    Package empty = pkgw::makePackage("empty", {});
    empty.payload = "";
    std::string emptySigned = empty.header;
    empty.signature = pkgw::signatureSection(
        kHeaderKind, pkgw::signatureBlob(static_cast<int64_t>(emptySigned.size()), pkgw::md5Bytes(emptySigned)));
    Fixture emptyFixture = exact("empty_payload", empty);
    emptyFixture.files = {};
    emptyFixture.payloadIsArchive = false;
    all.push_back(emptyFixture);
    return all;
}

}  // namespace pkgfix
