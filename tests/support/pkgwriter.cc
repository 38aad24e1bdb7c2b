// Package files written byte by byte for the tests.
#include "support/pkgwriter.h"

#include <bzlib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace pkgw {

namespace {

// Tag and type numbers spelled out here, so that a wrong constant in the
// library cannot hide itself in its own tests.
constexpr int32_t kSignatures = 62, kImmutable = 63;
constexpr int32_t kI18nTable = 100, kName = 1000, kVersion = 1001, kRelease = 1002,
                  kSummary = 1004, kSize = 1009, kFileSizes = 1028, kFileModes = 1030,
                  kDirIndexes = 1116, kBaseNames = 1117, kDirNames = 1118,
                  kPayloadFormat = 1124, kPayloadCompressor = 1125;
constexpr int32_t kSigSize = 1000, kSigMd5 = 1004;
constexpr int32_t kChar = 1, kInt8 = 2, kInt16 = 3, kInt32 = 4, kString = 6, kBin = 7,
                  kStringArray = 8, kI18n = 9;

std::string record(int32_t tag, int32_t type, int32_t offset, int32_t count)
{
    return be32(static_cast<uint32_t>(tag)) + be32(static_cast<uint32_t>(type)) +
           be32(static_cast<uint32_t>(offset)) + be32(static_cast<uint32_t>(count));
}

void align(std::string& store, int32_t type)
{
    size_t a = type == kInt16 ? 2 : type == kInt32 ? 4 : 1;
    while (store.size() % a != 0)
        store.push_back('\0');
}

// Lays the entries' data out in store and appends their records.
void layOut(const std::vector<Entry>& entries, std::string& records, std::string& store)
{
    for (const Entry& e : entries) {
        align(store, e.type);
        records += record(e.tag, e.type, static_cast<int32_t>(store.size()), e.count);
        store += e.data;
    }
}

std::string joinStrings(const std::vector<std::string>& strings)
{
    std::string out;
    for (const std::string& s : strings) {
        out += s;
        out.push_back('\0');
    }
    return out;
}

std::string hex8(uint32_t v)
{
    char buf[9];
    snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

void padTo4(std::string& s)
{
    while (s.size() % 4 != 0)
        s.push_back('\0');
}

std::string cpioRecord(const std::string& magic, uint32_t ino, const CpioFile& f, uint32_t size)
{
    std::string r = magic;
    for (uint32_t v : {ino, f.mode, f.uid, f.gid, f.nlink, f.mtime, size, 0u, 0u, f.rdevMajor, f.rdevMinor,
                       static_cast<uint32_t>(f.name.size() + 1), 0u})
        r += hex8(v);
    r += f.name;
    r.push_back('\0');
    return r;
}

}  // namespace

const std::string kHeaderMagic("\x8e\xad\xe8\x01\0\0\0\0", 8);

std::string be16(uint16_t v)
{
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

Entry charEntry(int32_t tag, std::string_view chars)
{
    return Entry{tag, kChar, static_cast<int32_t>(chars.size()), std::string(chars)};
}

Entry int8Entry(int32_t tag, const std::vector<int8_t>& values)
{
    std::string data(values.begin(), values.end());
    return Entry{tag, kInt8, static_cast<int32_t>(values.size()), data};
}

Entry int16Entry(int32_t tag, const std::vector<int16_t>& values)
{
    std::string data;
    for (int16_t v : values)
        data += be16(static_cast<uint16_t>(v));
    return Entry{tag, kInt16, static_cast<int32_t>(values.size()), data};
}

Entry int32Entry(int32_t tag, const std::vector<int32_t>& values)
{
    std::string data;
    for (int32_t v : values)
        data += be32(static_cast<uint32_t>(v));
    return Entry{tag, kInt32, static_cast<int32_t>(values.size()), data};
}

Entry stringEntry(int32_t tag, std::string_view text)
{
    std::string data(text);
    data.push_back('\0');
    return Entry{tag, kString, 1, data};
}

Entry binEntry(int32_t tag, std::string_view bytes)
{
    return Entry{tag, kBin, static_cast<int32_t>(bytes.size()), std::string(bytes)};
}

Entry stringArrayEntry(int32_t tag, const std::vector<std::string>& strings)
{
    return Entry{tag, kStringArray, static_cast<int32_t>(strings.size()), joinStrings(strings)};
}

Entry i18nEntry(int32_t tag, const std::vector<std::string>& strings)
{
    return Entry{tag, kI18n, static_cast<int32_t>(strings.size()), joinStrings(strings)};
}

std::string legacyBlob(const std::vector<Entry>& entries)
{
    std::string records, store;
    layOut(entries, records, store);
    return be32(static_cast<uint32_t>(entries.size())) + be32(static_cast<uint32_t>(store.size())) +
           records + store;
}

std::string regionBlob(int32_t regionTag, const std::vector<Entry>& entries,
                       const std::vector<Entry>& dribbles)
{
    std::string records, store;
    layOut(entries, records, store);
    int32_t covered = static_cast<int32_t>(entries.size()) + 1;
    int32_t trailerAt = static_cast<int32_t>(store.size());
    store += record(regionTag, kBin, -16 * covered, 16);
    layOut(dribbles, records, store);
    records = record(regionTag, kBin, trailerAt, 16) + records;
    uint32_t count = static_cast<uint32_t>(covered + dribbles.size());
    return be32(count) + be32(static_cast<uint32_t>(store.size())) + records + store;
}

std::string rawBlob(const std::vector<RawRecord>& records, std::string_view store,
                    int64_t entryCount, int64_t dataSize)
{
    std::string out = be32(static_cast<uint32_t>(entryCount < 0 ? records.size() : entryCount)) +
                      be32(static_cast<uint32_t>(dataSize < 0 ? store.size() : dataSize));
    for (const RawRecord& r : records)
        out += record(r.tag, r.type, r.offset, r.count);
    out += store;
    return out;
}

std::string leadBytes(const Lead& lead)
{
    std::string out = lead.magic.substr(0, 4);
    out.resize(4, '\0');
    out.push_back(static_cast<char>(lead.major));
    out.push_back(static_cast<char>(lead.minor));
    out += be16(static_cast<uint16_t>(lead.type));
    out += be16(static_cast<uint16_t>(lead.archNum));
    std::string name = lead.name.substr(0, 66);
    name.resize(66, '\0');
    out += name;
    out += be16(static_cast<uint16_t>(lead.osNum));
    out += be16(static_cast<uint16_t>(lead.signatureType));
    std::string reserved = lead.reserved.substr(0, 16);
    reserved.resize(16, '\0');
    out += reserved;
    return out;
}

uint32_t signaturePad(uint64_t size)
{
    return static_cast<uint32_t>((8 - size % 8) % 8);
}

std::string signatureSection(int kind, std::string_view body)
{
    switch (kind) {
    case 0:
        return "";
    case 1: {
        std::string block(body.substr(0, 256));
        block.resize(256, '\0');
        return block;
    }
    case 5:
    case 6: {
        std::string out = kHeaderMagic + std::string(body);
        out.append(signaturePad(out.size()), '\0');
        return out;
    }
    default:
        return std::string(body);
    }
}

std::string signatureBlob(int64_t size, std::string_view md5)
{
    std::vector<Entry> entries;
    if (size >= 0)
        entries.push_back(int32Entry(kSigSize, {static_cast<int32_t>(size)}));
    if (!md5.empty())
        entries.push_back(binEntry(kSigMd5, md5));
    return regionBlob(kSignatures, entries);
}

std::string cpioEntry(const CpioFile& file, uint32_t ino, const std::string& magic)
{
    uint32_t size = file.size >= 0 ? static_cast<uint32_t>(file.size) : static_cast<uint32_t>(file.data.size());
    std::string out = cpioRecord(magic, ino, file, size);
    padTo4(out);
    out += file.data;
    padTo4(out);
    return out;
}

std::string cpioTrailer()
{
    CpioFile trailer{"TRAILER!!!", "", 0};
    return cpioEntry(trailer, 0);
}

std::string cpioNewc(const std::vector<CpioFile>& files)
{
    std::string out;
    uint32_t ino = 1;
    for (const CpioFile& f : files)
        out += cpioEntry(f, f.ino ? f.ino : ino++);
    return out + cpioTrailer();
}

std::string gzipBytes(std::string_view data)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

std::string bzip2Bytes(std::string_view data)
{
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    unsigned int length = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    out.resize(length);
    return out;
}

std::string md5Bytes(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string mainHeaderBlob(const std::string& name, const std::string& version,
                           const std::string& release, const std::vector<CpioFile>& files,
                           Compressor compressor)
{
    std::vector<int32_t> sizes, dirIndexes;
    std::vector<int16_t> modes;
    std::vector<std::string> baseNames, dirNames;
    int32_t total = 0;
    for (const CpioFile& f : files) {
        std::string path = f.name.rfind("./", 0) == 0 ? f.name.substr(1) : f.name;
        if (path.empty() || path[0] != '/')
            path = "/" + path;
        size_t slash = path.rfind('/');
        std::string dir = path.substr(0, slash + 1);
        size_t d = 0;
        while (d < dirNames.size() && dirNames[d] != dir)
            d++;
        if (d == dirNames.size())
            dirNames.push_back(dir);
        dirIndexes.push_back(static_cast<int32_t>(d));
        baseNames.push_back(path.substr(slash + 1));
        sizes.push_back(static_cast<int32_t>(f.data.size()));
        modes.push_back(static_cast<int16_t>(f.mode));
        total += static_cast<int32_t>(f.data.size());
    }
    std::vector<Entry> entries = {
        stringArrayEntry(kI18nTable, {"C"}),
        stringEntry(kName, name),
        stringEntry(kVersion, version),
        stringEntry(kRelease, release),
        i18nEntry(kSummary, {"A package made byte by byte"}),
        int32Entry(kSize, {total}),
    };
    if (!files.empty()) {
        entries.push_back(int32Entry(kFileSizes, sizes));
        entries.push_back(int16Entry(kFileModes, modes));
        entries.push_back(int32Entry(kDirIndexes, dirIndexes));
        entries.push_back(stringArrayEntry(kBaseNames, baseNames));
        entries.push_back(stringArrayEntry(kDirNames, dirNames));
    }
    entries.push_back(stringEntry(kPayloadFormat, "cpio"));
    entries.push_back(stringEntry(kPayloadCompressor,
                                  compressor == Compressor::gzip ? "gzip" : "bzip2"));
    return regionBlob(kImmutable, entries);
}

Package assemblePackage(const Lead& lead, const std::string& headerBlob, const std::string& archive,
                        Compressor compressor)
{
    Package p;
    p.lead = leadBytes(lead);
    p.header = kHeaderMagic + headerBlob;
    p.payload = compressor == Compressor::gzip ? gzipBytes(archive) : bzip2Bytes(archive);
    std::string signed_ = p.header + p.payload;
    p.signature = signatureSection(5, signatureBlob(static_cast<int64_t>(signed_.size()),
                                                    md5Bytes(signed_)));
    return p;
}

Package makePackage(const std::string& name, const std::vector<CpioFile>& files,
                    Compressor compressor)
{
    Lead lead;
    lead.name = name + "-1.0-1";
    return assemblePackage(lead, mainHeaderBlob(name, "1.0", "1", files, compressor), cpioNewc(files),
                           compressor);
}

}  // namespace pkgw
