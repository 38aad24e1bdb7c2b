// Writes package files and their sections byte by byte, without the
// library's own writers, so the tests can feed the readers known bytes:
// leads, header blobs (legacy, with a region, with dribble entries, or
// record by record for malformed ones), signature sections of every kind,
// and gzip or bzip2 payloads of cpio archives.
#ifndef VOK_TESTS_SUPPORT_PKGWRITER_H
#define VOK_TESTS_SUPPORT_PKGWRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pkgw {

std::string be16(uint16_t v);
std::string be32(uint32_t v);

// The 8 bytes before a header in a package file.
extern const std::string kHeaderMagic;

// One header entry: its data in stored form (integers big-endian).
struct Entry {
    int32_t tag;
    int32_t type;
    int32_t count;
    std::string data;
};

Entry charEntry(int32_t tag, std::string_view chars);                 // type 1
Entry int8Entry(int32_t tag, const std::vector<int8_t>& values);      // type 2
Entry int16Entry(int32_t tag, const std::vector<int16_t>& values);    // type 3
Entry int32Entry(int32_t tag, const std::vector<int32_t>& values);    // type 4
Entry stringEntry(int32_t tag, std::string_view text);                // type 6
Entry binEntry(int32_t tag, std::string_view bytes);                  // type 7
Entry stringArrayEntry(int32_t tag, const std::vector<std::string>& strings);  // type 8
Entry i18nEntry(int32_t tag, const std::vector<std::string>& strings);         // type 9

// A blob without a region: the entries' records in the order given, their
// data laid out in that order, 16- and 32-bit data aligned.
std::string legacyBlob(const std::vector<Entry>& entries);

// A blob whose first record is a region of regionTag (61, 62 or 63)
// covering the entries, its trailer after their data, then the dribble
// entries' records and data.
std::string regionBlob(int32_t regionTag, const std::vector<Entry>& entries,
                       const std::vector<Entry>& dribbles = {});

// A blob exactly as given, for malformed cases. entryCount and dataSize
// default to the record count and the store's length.
struct RawRecord {
    int32_t tag, type, offset, count;
};
std::string rawBlob(const std::vector<RawRecord>& records, std::string_view store,
                    int64_t entryCount = -1, int64_t dataSize = -1);

// The 96-byte lead.
struct Lead {
    std::string magic = "\xed\xab\xee\xdb";
    uint8_t major = 3;
    uint8_t minor = 0;
    int16_t type = 0;  // 0 binary, 1 source
    int16_t archNum = 1;
    std::string name = "hello-1.0-1";  // cut to, or NUL-padded to, 66 bytes
    int16_t osNum = 1;
    int16_t signatureType = 5;
    std::string reserved = std::string(16, '\0');
};
std::string leadBytes(const Lead& lead);

// Bytes a signature header takes on disk before its padding: magic and blob.
inline constexpr uint32_t kSigMagicLength = 8;
// Zero bytes after a signature header of `size` bytes (with its magic).
uint32_t signaturePad(uint64_t size);

// The signature section for a lead's signature kind:
//   0: nothing;
//   1: the 256-byte old PGP block (body cut or zero-padded to 256 bytes);
//   5, 6: body is a header blob without magic: magic, blob, zero padding to
//         a multiple of 8;
//   2, 3, 4, 7 and above: body as given (no reader accepts these kinds).
std::string signatureSection(int kind, std::string_view body);

// A signature header blob (region 62) with a size entry (tag 1000) when
// size is given and an MD5 entry (tag 1004) when md5 is not empty.
std::string signatureBlob(int64_t size, std::string_view md5);

struct CpioFile {
    std::string name;
    std::string data;  // a symbolic link's target for a link
    uint32_t mode = 0100644;
    uint32_t ino = 0;  // 0: the next number of the archive
    uint32_t nlink = 1;
    uint32_t mtime = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t rdevMajor = 0;
    uint32_t rdevMinor = 0;
    int64_t size = -1;  // the size field; -1: the data's size
};
// An SVR4 "newc" archive of the files, ending with the TRAILER!!! record.
// The members of a hard-link set are entries with one ino and its link
// count; each carries the data it is given (pkgwriter's own sets carry it
// on the first member).
std::string cpioNewc(const std::vector<CpioFile>& files);
// One entry, padded as it would be at a multiple of 4 in an archive: the
// 110-byte header (magic as given), name, NUL, padding, data, padding.
std::string cpioEntry(const CpioFile& file, uint32_t ino, const std::string& magic = "070701");
// The TRAILER!!! record with its padding.
std::string cpioTrailer();

std::string gzipBytes(std::string_view data);
std::string bzip2Bytes(std::string_view data);
std::string md5Bytes(std::string_view data);  // 16 bytes

enum class Compressor { gzip, bzip2 };

// A package's sections, as they follow each other in the file.
struct Package {
    std::string lead;
    std::string signature;  // with its padding
    std::string header;     // with its magic
    std::string payload;
    std::string bytes() const { return lead + signature + header + payload; }
};

// The main header blob (region 63) naming a package and its files: i18n
// table, name, version, release, summary, size, file sizes and modes,
// directory indexes, base and directory names, payload format and
// compressor.
std::string mainHeaderBlob(const std::string& name, const std::string& version,
                           const std::string& release, const std::vector<CpioFile>& files,
                           Compressor compressor);

// A package of the lead given, a signature header with the size and MD5 of
// main header and payload, the main header blob (given without its magic)
// and the archive, compressed.
Package assemblePackage(const Lead& lead, const std::string& headerBlob, const std::string& archive,
                        Compressor compressor = Compressor::gzip);

// A complete binary package: lead (major 3, signature kind 5), signature
// header with the size and MD5 of main header and payload, main header,
// and the compressed cpio archive of the files.
Package makePackage(const std::string& name, const std::vector<CpioFile>& files,
                    Compressor compressor = Compressor::gzip);

}  // namespace pkgw

#endif
