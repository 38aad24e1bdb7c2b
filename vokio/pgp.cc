// Reader of binary OpenPGP packets: packet and subpacket framing, the
// signature, key, user id and comment readers, the printer, and the
// verification record they fill.
#include "pgp.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "i18n.h"
#include "vokutil.h"

// Name tables are plain lists searched from the top by pgpValueStr. The row with value -1 ends the
// search and supplies the text for unlisted numbers, so it must stay last; a row placed after it
// would not be found.
const PgpNameTable pgpSigTypeTable[] = {
    {0, "Binary document signature"},
    {1, "Text document signature"},
    {2, "Standalone signature"},
    {16, "Generic certification of a User ID and Public Key"},
    {17, "Persona certification of a User ID and Public Key"},
    {18, "Casual certification of a User ID and Public Key"},
    {19, "Positive certification of a User ID and Public Key"},
    {24, "Subkey Binding Signature"},
    {31, "Signature directly on a key"},
    {32, "Key revocation signature"},
    {40, "Subkey revocation signature"},
    {48, "Certification revocation signature"},
    {64, "Timestamp signature"},
    {-1, "Unknown signature type"},
};

// Used for printing only. Which values follow in a packet is decided by the switches in the key
// and signature readers, so a new row here changes the text shown and not what is read.
const PgpNameTable pgpPubkeyTable[] = {
    {1, "RSA"},
    {2, "RSA(Encrypt-Only)"},
    {3, "RSA(Sign-Only)"},
    {16, "Elgamal(Encrypt-Only)"},
    {17, "DSA"},
    {18, "Elliptic Curve"},
    {19, "ECDSA"},
    {20, "Elgamal"},
    {21, "Diffie-Hellman (X9.42)"},
    {-1, "Unknown public key algorithm"},
};

// Also names the cipher in secret key packets. ivLength depends on the same numbers: rows 7 to 10
// are the ones it gives a 16-byte vector.
const PgpNameTable pgpSymkeyTable[] = {
    {0, "Plaintext"},
    {1, "IDEA"},
    {2, "3DES"},
    {3, "CAST5"},
    {4, "BLOWFISH"},
    {5, "SAFER"},
    {6, "DES/SK"},
    {7, "AES(128-bit key)"},
    {8, "AES(192-bit key)"},
    {9, "AES(256-bit key)"},
    {10, "TWOFISH"},
    {-1, "Unknown symmetric key algorithm"},
};

const PgpNameTable pgpCompressionTable[] = {
    {0, "Uncompressed"},
    {1, "ZIP"},
    {2, "ZLIB"},
    {-1, "Unknown compression algorithm"},
};

const PgpNameTable pgpHashTable[] = {
    {1, "MD5"},
    {2, "SHA1"},
    {3, "RIPEMD160"},
    {5, "MD2"},
    {6, "TIGER192"},
    {7, "HAVAL-5-160"},
    {-1, "Unknown hash algorithm"},
};

// Values are compared whole, not bit by bit: 128 gives the name below, while 129 gives the text of
// the last row.
const PgpNameTable pgpKeyServerPrefsTable[] = {
    {128, "No-modify"},
    {-1, "Unknown key server preference"},
};

const PgpNameTable pgpSubTypeTable[] = {
    {2, "signature creation time"},
    {3, "signature expiration time"},
    {4, "exportable certification"},
    {5, "trust signature"},
    {6, "regular expression"},
    {7, "revocable"},
    {9, "key expiration time"},
    {10, "placeholder for backward compatibility"},
    {11, "preferred symmetric algorithms"},
    {12, "revocation key"},
    {16, "issuer key ID"},
    {20, "notation data"},
    {21, "preferred hash algorithms"},
    {22, "preferred compression algorithms"},
    {23, "key server preferences"},
    {24, "preferred key server"},
    {25, "primary user id"},
    {26, "policy URL"},
    {27, "key flags"},
    {28, "signer's user id"},
    {29, "reason for revocation"},
    {100, "internal subpkt type 100"},
    {101, "internal subpkt type 101"},
    {102, "internal subpkt type 102"},
    {103, "internal subpkt type 103"},
    {104, "internal subpkt type 104"},
    {105, "internal subpkt type 105"},
    {106, "internal subpkt type 106"},
    {107, "internal subpkt type 107"},
    {108, "internal subpkt type 108"},
    {109, "internal subpkt type 109"},
    {110, "internal subpkt type 110"},
    {-1, "Unknown signature subkey type"},
};

const PgpNameTable pgpTagTable[] = {
    {1, "Public-Key Encrypted Session Key"},
    {2, "Signature"},
    {3, "Symmetric-Key Encrypted Session Key"},
    {4, "One-Pass Signature"},
    {5, "Secret Key"},
    {6, "Public Key"},
    {7, "Secret Subkey"},
    {8, "Compressed Data"},
    {9, "Symmetrically Encrypted Data"},
    {10, "Marker"},
    {11, "Literal Data"},
    {12, "Trust"},
    {13, "User ID"},
    {14, "Public Subkey"},
    {16, "Comment (from OpenPGP draft)"},
    {17, "PGP's photo ID"},
    {18, "Integrity protected encrypted data"},
    {19, "Manipulaion detection code packet"},
    {60, "Private #60"},
    {61, "Comment"},
    {62, "Private #62"},
    {63, "Control (GPG)"},
    {-1, "Unknown packet tag"},
};

namespace {

// The print switch and the records of the walk in progress.
struct Walk {
    // Zero silences the print helpers, which test it themselves; readers that write to stderr
    // directly test it first for normal output.
    int print = 0;
    // Receives the big numbers of keys and signatures. Null means that the walk only checks and
    // prints.
    PgpVerifyData* dig = nullptr;
    // Points into dig, at either its signature or its pubkey record, and is null whenever dig is
    // null. pgpReadPackets chooses it once, from the first packet.
    PgpParams* digp = nullptr;
};
// One object shared by all readers and print helpers instead of being passed along, so two walks
// must not overlap. Between walks it holds its defaults, and a reader called directly then neither
// prints its values nor fills a record.
Walk walk;

// These label arrays are indexed by the position of the value in the packet. Their sizes must
// match the limits in pgpReadSignatureValues and the counts in pgpReadPublicKeyValues, or the
// index would run past the array.
const char* const kRsaSigLabels[] = {" m**d ="};
const char* const kDsaSigLabels[] = {"    r =", "    s ="};
const char* const kRsaKeyLabels[] = {"    n =", "    e ="};
const char* const kDsaKeyLabels[] = {"    p =", "    q =", "    g =", "    y ="};
const char* const kElgamalKeyLabels[] = {"    p =", "    g =", "    y ="};

// Reads exactly two bytes; the caller must have checked that they are there. The same holds for
// be32 with four bytes.
uint32_t be16(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

uint32_t be32(const uint8_t* p)
{
    // The casts come before the shifts because a uint8_t is promoted to int, where a first byte of
    // 128 or more shifted by 24 would not fit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Needs p at or before end. If p were past it, the negative difference would turn into a huge size
// and every bounds check built on it would pass.
size_t left(const uint8_t* p, const uint8_t* end)
{
    return static_cast<size_t>(end - p);
}

void printTime(const uint8_t* bytes)
{
    if (!walk.print)
        return;
    uint32_t value = be32(bytes);
    time_t t = static_cast<time_t>(value);
    // ctime may return null, which is printed as blanks. Its usual text is 24 characters and a
    // newline, and the precision 24 in the format cuts the newline off.
    const char* text = ctime(&t);
    fprintf(stderr, " %-24.24s(0x%08x)", text != nullptr ? text : "", value);
}

// A new-format length at p: its bytes, the length it gives and whether it is
// a partial body length (only packets have them). False when the length
// bytes do not fit.
bool readNewLength(const uint8_t* p, size_t avail, bool packet, size_t* lenBytes,
                   size_t* length, bool* partial)
{
    *partial = false;
    if (avail < 1)
        return false;
    // The order of tests matters. 255 must be taken before the partial test, which it would also
    // meet, and first bytes 224 to 254 are partial only in packets; in a subpacket they fall
    // through to the two-byte form. A partial byte of 233 gives 1 << 9, or 512 bytes.
    if (p[0] < 192) {
        *lenBytes = 1;
        *length = p[0];
    } else if (p[0] == 255) {
        if (avail < 5)
            return false;
        *lenBytes = 5;
        *length = be32(p + 1);
    } else if (packet && p[0] >= 224) {
        *lenBytes = 1;
        *length = size_t{1} << (p[0] & 0x1f);
        *partial = true;
    } else {
        // Two-byte form: bytes 193 and 10 give (1 << 8) + 10 + 192 = 458. Adding 192 makes the
        // range start where the one-byte form stops.
        if (avail < 2)
            return false;
        *lenBytes = 2;
        *length = ((static_cast<size_t>(p[0]) - 192) << 8) + p[1] + 192;
    }
    return true;
}

// Releases the strings and the hashed bytes the record owns, then resets the record itself. The
// record's own memory belongs to the enclosing PgpVerifyData and is not freed here.
void freeParams(PgpParams* params)
{
    free(params->userid);
    free(params->hash);
    for (char*& text : params->params)
        free(text);
    *params = PgpParams{};
}

// Prints one value line: the label, the bit count and the digits.
void printMpi(const char* label, const uint8_t* mpi)
{
    // Tested here as well as in the helpers, so that a silent walk does not build the hex text for
    // nothing.
    if (!walk.print)
        return;
    pgpPrintText("", label);
    char bits[16];
    snprintf(bits, sizeof bits, "[%4u]: ", static_cast<unsigned>(be16(mpi)));
    pgpPrintText("", (bits + pgpMpiToHex(mpi)).c_str());
    pgpPrintNewline();
}

void printIndexedMpi(int index, const uint8_t* mpi)
{
    char label[16];
    snprintf(label, sizeof label, "%7d", index);
    printMpi(label, mpi);
}

void printSignatureHead(const char* version, int tag, int pubkeyAlgo, int hashAlgo, int sigtype)
{
    pgpPrintValue(version, pgpTagTable, tag);
    pgpPrintValue(" ", pgpPubkeyTable, pubkeyAlgo);
    pgpPrintValue(" ", pgpHashTable, hashAlgo);
    pgpPrintValue(" ", pgpSigTypeTable, sigtype);
    pgpPrintNewline();
}

// Replaces the record's copy of the hashed bytes. A copy is needed because the packet data, or the
// joined buffer of a partial body, may be gone by the time the record is used.
void keepHash(PgpParams* digp, const uint8_t* bytes, size_t n)
{
    free(digp->hash);
    digp->hash = static_cast<uint8_t*>(vokMalloc(n));
    memcpy(digp->hash, bytes, n);
}

// A value with bit count 0 has no digits, so pgpMpiToHex returns an empty string; the number
// setters are given "0" for it instead.
std::string mpiHexOrZero(const uint8_t* mpi)
{
    std::string hex = pgpMpiToHex(mpi);
    return hex.empty() ? "0" : hex;
}

// Walks the MPIs at the end of a signature packet and returns 1 when one does not fit. Both
// signature versions end here, after their headers have been read.
int pgpReadSignatureValues(int pubkeyAlgo, int sigtype, const uint8_t* p, const uint8_t* end)
{
    // Only signatures over documents leave their numbers in dig. Certifications and bindings that
    // follow a key in the same data are checked and printed but not stored.
    bool document = sigtype == PGPSIGTYPE_BINARY || sigtype == PGPSIGTYPE_TEXT;
    PgpVerifyData* dig = walk.dig;
    for (int i = 0; p < end; i++) {
        // The length is checked before the algorithm's limit is applied, so data after the
        // expected values is ignored only if it starts with an MPI that fits.
        size_t n = pgpMpiLength(p, end);
        if (n == 0)
            return 1;
        if (pubkeyAlgo == PGPPUBKEYALGO_RSA) {
            if (i >= 1)
                break;
            if (dig != nullptr && document)
                mp32nsethex(&dig->c, mpiHexOrZero(p).c_str());
            printMpi(kRsaSigLabels[i], p);
        } else if (pubkeyAlgo == PGPPUBKEYALGO_DSA) {
            if (i >= 2)
                break;
            // r and s are padded to 160 bits, 40 hex digits, because leading zero bytes are not
            // stored in an MPI.
            if (dig != nullptr && document)
                pgpMpiToNumber(160, i == 0 ? &dig->r : &dig->s, p);
            printMpi(kDsaSigLabels[i], p);
        } else {
            printIndexedMpi(i, p);
        }
        p += n;
    }
    return 0;
}

// Reads the public values of a key; the position after them, or NULL when
// one does not fit. Only a primary key's values reach the record: a subkey
// must not replace the numbers of the key it belongs to.
const uint8_t* pgpReadPublicKeyValues(int tag, int pubkeyAlgo, const uint8_t* p,
                                      const uint8_t* end)
{
    PgpVerifyData* dig =
        (tag == PGPTAG_PUBLIC_KEY || tag == PGPTAG_SECRET_KEY) ? walk.dig : nullptr;
    int count = -1;  // every MPI to the end
    const char* const* labels = nullptr;
    switch (pubkeyAlgo) {
    case PGPPUBKEYALGO_RSA:
        count = 2;
        labels = kRsaKeyLabels;
        break;
    case PGPPUBKEYALGO_DSA:
        count = 4;
        labels = kDsaKeyLabels;
        break;
    case PGPPUBKEYALGO_ELGAMAL_ENCRYPT:
        count = 3;
        labels = kElgamalKeyLabels;
        break;
    default:
        break;
    }
    // A known algorithm stops after its own count, since a secret key packet continues with the
    // protection data. With a known count, running out of bytes is an error, because pgpMpiLength
    // returns 0 at the end; without one, reaching the end finishes the loop.
    for (int i = 0; count < 0 ? p < end : i < count; i++) {
        size_t n = pgpMpiLength(p, end);
        if (n == 0)
            return nullptr;
        if (dig != nullptr && pubkeyAlgo == PGPPUBKEYALGO_RSA) {
            std::string hex = mpiHexOrZero(p);
            if (i == 0) {
                mp32bsethex(&dig->rsa_pk.n, hex.c_str());
                if (walk.digp != nullptr) {
                    // The low 64 bits of n, most significant first.
                    size_t valueBytes = n - 2;
                    // The bytes are right-aligned in signid. With a 128-byte n the last 8 bytes
                    // are copied; with a 3-byte n they land in positions 5 to 7 and the memset
                    // leaves zeros before them. The 2 subtracted above is the MPI's bit count.
                    size_t take = valueBytes < 8 ? valueBytes : 8;
                    memset(walk.digp->signid, 0, sizeof walk.digp->signid);
                    memcpy(walk.digp->signid + 8 - take, p + n - take, take);
                }
            } else {
                mp32nsethex(&dig->rsa_pk.e, hex.c_str());
            }
        } else if (dig != nullptr && pubkeyAlgo == PGPPUBKEYALGO_DSA) {
            // The order of the cases is the order of the values in the packet: p, q, g, y. The two
            // moduli go through mp32bsethex and the other two through mp32nsethex, matching the
            // pairs of free calls in pgpFreeVerifyData.
            std::string hex = mpiHexOrZero(p);
            switch (i) {
            case 0: mp32bsethex(&dig->p, hex.c_str()); break;
            case 1: mp32bsethex(&dig->q, hex.c_str()); break;
            case 2: mp32nsethex(&dig->g, hex.c_str()); break;
            default: mp32nsethex(&dig->y, hex.c_str()); break;
            }
        }
        if (labels != nullptr)
            printMpi(labels[i], p);
        else
            printIndexedMpi(i, p);
        p += n;
    }
    return p;
}

// Bytes of the initial vector: the cipher's block size.
size_t ivLength(int symkeyAlgo)
{
    switch (symkeyAlgo) {
    case 7:
    case 8:
    case 9:
    case 10:
        return 16;
    default:
        return 8;
    }
}

// Describes how the secret values are protected, never the values: the
// position of the checksum, or NULL when the protection facts or the
// checksum do not fit.
const uint8_t* pgpReadSecretKeyValues(const uint8_t* p, const uint8_t* end)
{
    if (p >= end)
        return nullptr;
    // The first byte selects the form: 0 for no protection, 254 or 255 for an explicit cipher and
    // passphrase hashing method, and other values are themselves the cipher number.
    int usage = *p++;
    switch (usage) {
    case 0:
        pgpPrintValue(" ", pgpSymkeyTable, 0);
        pgpPrintNewline();
        break;
    case 254:  // as 255, checked by SHA-1 in place of the sum
    case 255: {
        if (left(p, end) < 2)
            return nullptr;
        pgpPrintValue(" ", pgpSymkeyTable, p[0]);
        int s2k = p[1];
        p += 2;
        switch (s2k) {
        case 0:
            if (left(p, end) < 1)
                return nullptr;
            pgpPrintValue(" simple ", pgpHashTable, p[0]);
            p += 1;
            break;
        case 1:
            // One byte for the hash algorithm and eight of salt. The iterated form below has one
            // more byte, the coded count.
            if (left(p, end) < 9)
                return nullptr;
            pgpPrintValue(" salted ", pgpHashTable, p[0]);
            pgpPrintHex("", p + 1, 8);
            p += 9;
            break;
        case 3: {
            if (left(p, end) < 10)
                return nullptr;
            pgpPrintValue(" iterated/salted ", pgpHashTable, p[0]);
            pgpPrintHex("", p + 1, 8);
            int c = p[9];
            // The low four bits are a mantissa and the high four an exponent. For c = 0x25 this is
            // (16 + 5) << (2 + 6) = 5376; the largest, 0xff, gives 31 << 21, which still fits an
            // int.
            pgpPrintInt(" iter", (16 + (c & 15)) << ((c >> 4) + 6));
            p += 10;
            break;
        }
        default:
            break;
        }
        pgpPrintNewline();
        break;
    }
    default: {
        size_t iv = ivLength(usage);
        pgpPrintValue(" ", pgpSymkeyTable, usage);
        if (left(p, end) < iv)
            return nullptr;
        pgpPrintHex(" IV", p, iv);
        pgpPrintNewline();
        p += iv;
        break;
    }
    }
    if (left(p, end) < 2)
        return nullptr;
    // The number covers everything from here to the end of the packet, the two bytes at the
    // returned position included.
    if (walk.print)
        fprintf(stderr, " secret [%zu bytes not shown]\n", left(p, end));
    return end - 2;
}

// The body of a packet whose length comes in partial pieces, joined. The
// first piece of `first` bytes starts at pos. The packet's total length, or
// 0 when a piece does not fit.
size_t joinPartialBody(const uint8_t* packet, size_t length, size_t pos, size_t first,
                       std::vector<uint8_t>* body)
{
    // Each round copies one piece and then reads the length that follows it. The first length that
    // is not partial announces the last piece, which may be empty, and ends the loop after it is
    // copied.
    size_t piece = first;
    bool partial = true;
    for (;;) {
        // pos never exceeds length here, so the subtraction cannot wrap. Writing it as pos + piece
        // > length could overflow for a large piece.
        if (piece > length - pos)
            return 0;
        body->insert(body->end(), packet + pos, packet + pos + piece);
        pos += piece;
        if (!partial)
            return pos;
        size_t lenBytes = 0;
        if (!readNewLength(packet + pos, length - pos, true, &lenBytes, &piece, &partial))
            return 0;
        pos += lenBytes;
    }
}

}  // namespace

// An unlisted value stops the loop on the last row, so the result is that row's text and never
// depends on a null check by the caller.
const char* pgpValueStr(const PgpNameTable* table, int value)
{
    for (; table->val != -1; table++)
        if (table->val == value)
            break;
    return table->str;
}

void pgpPrintNewline()
{
    if (walk.print)
        fputc('\n', stderr);
}

void pgpPrintInt(const char* prefix, int value)
{
    if (!walk.print)
        return;
    if (prefix != nullptr && *prefix != '\0')
        fputs(prefix, stderr);
    fprintf(stderr, " %d", value);
}

void pgpPrintText(const char* prefix, const char* text)
{
    if (!walk.print)
        return;
    if (prefix != nullptr)
        fputs(prefix, stderr);
    fprintf(stderr, " %s", text);
}

void pgpPrintHex(const char* prefix, const uint8_t* bytes, size_t count)
{
    if (!walk.print)
        return;
    if (prefix != nullptr)
        fputs(prefix, stderr);
    fprintf(stderr, " %s", pgpHexString(bytes, count).c_str());
}

void pgpPrintValue(const char* prefix, const PgpNameTable* table, int value)
{
    if (!walk.print)
        return;
    if (prefix != nullptr)
        fputs(prefix, stderr);
    fprintf(stderr, "%s(%u)", pgpValueStr(table, value), static_cast<unsigned>(value));
}

std::string pgpHexString(const uint8_t* bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * count);
    for (size_t i = 0; i < count; i++) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

// Returns the full size of the MPI, its two-byte bit count included, or 0 if it does not fit. A
// bit count of 9 gives 2 + 16 / 8 = 4. A zero value still takes 2 bytes, so 0 can serve as the
// failure result.
size_t pgpMpiLength(const uint8_t* p, const uint8_t* end)
{
    if (left(p, end) < 2)
        return 0;
    size_t total = 2 + (be16(p) + 7) / 8;
    return total <= left(p, end) ? total : 0;
}

// Trusts the bit count, so pgpMpiLength must have accepted the MPI first.
std::string pgpMpiToHex(const uint8_t* mpi)
{
    return pgpHexString(mpi + 2, (be16(mpi) + 7) / 8);
}

int pgpMpiToNumber(unsigned minBits, mp32number* number, const uint8_t* mpi)
{
    std::string hex = pgpMpiToHex(mpi);
    size_t digits = (minBits + 3) / 4;
    std::string padded;
    // A 150-bit value is stored in 19 bytes, 38 digits; with minBits 160 two zeros are put in
    // front to reach 40. A value that already fills its bytes up to the minimum is left as it is.
    if (be16(mpi) < minBits && hex.size() < digits)
        padded.append(digits - hex.size(), '0');
    padded += hex;
    if (padded.empty())
        padded.push_back('0');
    return mp32nsethex(number, padded.c_str());
}

// Reads both signature versions. The record is filled by the first signature only: a non-zero
// pubkeyAlgo marks it as taken, and a key packet read earlier in the walk sets the same field.
int pgpReadSignature(int tag, const uint8_t* h, size_t length)
{
    const uint8_t* end = h + length;
    PgpParams* digp = walk.digp;
    if (length < 1)
        return 1;
    switch (h[0]) {
    case 3: {
        if (length < 2)
            return 1;
        if (h[1] != 5) {
            fprintf(stderr, _(" hashlen(%u) != 5\n"), static_cast<unsigned>(h[1]));
            return 1;
        }
        // version, 5, sigtype, time, signer key id, algorithms, signhash16
        if (length < 19)
            return 1;
        printSignatureHead("V3 ", tag, h[15], h[16], h[2]);
        printTime(h + 3);
        pgpPrintNewline();
        pgpPrintHex(" signer keyid", h + 7, 8);
        pgpPrintHex(" signhash16", h + 17, 2);
        pgpPrintNewline();
        if (digp != nullptr && digp->pubkeyAlgo == 0) {
            digp->version = h[0];
            digp->hashlen = h[1];
            digp->sigtype = h[2];
            // The five bytes are the signature type and the creation time, the same span that the
            // length byte h[1] counts.
            keepHash(digp, h + 2, 5);
            memcpy(digp->time, h + 3, 4);
            memcpy(digp->signid, h + 7, 8);
            digp->pubkeyAlgo = h[15];
            digp->hashAlgo = h[16];
            memcpy(digp->signhash16, h + 17, 2);
        }
        return pgpReadSignatureValues(h[15], h[2], h + 19, end);
    }
    case 4: {
        // version, sigtype, algorithms, hashed area length
        if (length < 6)
            return 1;
        // The layout from here is the hashed subpackets, a two-byte length, the unhashed
        // subpackets, signhash16 and then the MPIs. Each area is checked against what is left
        // before p moves over it.
        size_t hashed = be16(h + 4);
        const uint8_t* p = h + 6;
        if (hashed > left(p, end))
            return 1;
        printSignatureHead("V4 ", tag, h[2], h[3], h[1]);
        // Decided once, before pubkeyAlgo is written below, so that the two filling steps agree.
        bool fill = digp != nullptr && digp->pubkeyAlgo == 0;
        if (fill) {
            digp->hashlen = static_cast<uint16_t>(hashed);
            keepHash(digp, p, hashed);
        }
        if (pgpReadSubpackets(p, hashed) != 0)
            return 1;
        p += hashed;
        if (left(p, end) < 2)
            return 1;
        size_t unhashed = be16(p);
        p += 2;
        if (unhashed > left(p, end))
            return 1;
        if (pgpReadSubpackets(p, unhashed) != 0)
            return 1;
        p += unhashed;
        if (left(p, end) < 2)
            return 1;
        pgpPrintHex(" signhash16", p, 2);
        pgpPrintNewline();
        // The remaining fields wait until both subpacket areas have been read, so a signature that
        // fails there does not mark the record as taken.
        if (fill) {
            digp->version = h[0];
            digp->sigtype = h[1];
            digp->pubkeyAlgo = h[2];
            digp->hashAlgo = h[3];
            memcpy(digp->signhash16, p, 2);
        }
        p += 2;
        return pgpReadSignatureValues(h[2], h[1], p, end);
    }
    default:
        return 1;
    }
}

// Called once for each of the two areas of a V4 signature. Returns 1 as soon as a subpacket does
// not fit; an empty area is accepted.
int pgpReadSubpackets(const uint8_t* p, size_t length)
{
    const uint8_t* end = p + length;
    PgpParams* digp = walk.digp;
    // True only when the walk began with a public key packet. The creation time and issuer id of
    // the signatures after it then go into the key's record, a later one replacing an earlier one.
    bool forKey = digp != nullptr && digp->tag == PGPTAG_PUBLIC_KEY;
    while (p < end) {
        size_t lenBytes = 0, plen = 0;
        bool partial = false;
        if (!readNewLength(p, left(p, end), false, &lenBytes, &plen, &partial))
            return 1;
        p += lenBytes;
        // The length counts the type byte, which every subpacket has.
        if (plen < 1 || plen > left(p, end))
            return 1;
        int type = p[0];
        const uint8_t* data = p + 1;
        size_t dlen = plen - 1;
        pgpPrintValue("    ", pgpSubTypeTable, type);
        switch (type) {
        case 2:
            if (forKey && dlen >= 4)
                memcpy(digp->time, data, 4);
            [[fallthrough]];
        case 3:
        case 9:
            // printTime reads four bytes, so data of any other length is shown as hex.
            if (dlen == 4)
                printTime(data);
            else
                pgpPrintHex("", data, dlen);
            break;
        case 11:
        case 21:
        case 22:
        case 23: {
            const PgpNameTable* table = type == 11   ? pgpSymkeyTable
                                        : type == 21 ? pgpHashTable
                                        : type == 22 ? pgpCompressionTable
                                                     : pgpKeyServerPrefsTable;
            for (size_t i = 0; i < dlen; i++)
                pgpPrintValue(" ", table, data[i]);
            break;
        }
        case 16:
            if (forKey && dlen >= 8)
                memcpy(digp->signid, data, 8);
            pgpPrintHex("", data, dlen);
            break;
        default:
            pgpPrintHex("", data, dlen);
            break;
        }
        pgpPrintNewline();
        // plen includes the type byte and is at least 1, so the loop moves forward even for a
        // subpacket without data.
        p += plen;
    }
    return 0;
}

// Handles primary keys and subkeys, public and secret. Version 4 has the creation time and then
// the algorithm; version 3 has two bytes of validity in days between them, so its values start at
// offset 8 instead of 6.
int pgpReadKey(int tag, const uint8_t* h, size_t length)
{
    const uint8_t* end = h + length;
    if (length < 1)
        return 1;
    int version = h[0];
    int pubkeyAlgo = 0;
    unsigned validDays = 0;
    const uint8_t* p = nullptr;
    if (version == 4) {
        if (length < 6)
            return 1;
        pubkeyAlgo = h[5];
        p = h + 6;
    } else if (version == 3) {
        if (length < 8)
            return 1;
        validDays = be16(h + 5);
        pubkeyAlgo = h[7];
        p = h + 8;
    } else {
        return 1;
    }
    pgpPrintValue(version == 4 ? "V4 " : "V3 ", pgpTagTable, tag);
    pgpPrintValue(" ", pgpPubkeyTable, pubkeyAlgo);
    printTime(h + 1);
    if (walk.print && validDays != 0)
        fprintf(stderr, " valid %u days", validDays);
    pgpPrintNewline();

    PgpParams* digp = walk.digp;
    // The record carries the tag of the walk's first packet, so a subkey that follows a primary
    // key does not overwrite its version, time and algorithm.
    if (digp != nullptr && digp->tag == tag) {
        digp->version = static_cast<uint8_t>(version);
        memcpy(digp->time, h + 1, 4);
        digp->pubkeyAlgo = static_cast<uint8_t>(pubkeyAlgo);
    }

    p = pgpReadPublicKeyValues(tag, pubkeyAlgo, p, end);
    if (p == nullptr)
        return 1;
    // The protection data is read only for version 4 secret packets, starting where the public
    // values ended.
    if (version == 4 && (tag == PGPTAG_SECRET_KEY || tag == PGPTAG_SECRET_SUBKEY) &&
        pgpReadSecretKeyValues(p, end) == nullptr)
        return 1;
    return 0;
}

int pgpReadUserId(int tag, const uint8_t* h, size_t length)
{
    pgpPrintValue("", pgpTagTable, tag);
    if (walk.print)
        fprintf(stderr, " \"%.*s\"", static_cast<int>(length), reinterpret_cast<const char*>(h));
    pgpPrintNewline();
    if (walk.digp != nullptr) {
        // The previous id is released first, so with several user ids in one walk the last one
        // stays. The copy is one byte longer because the packet's text has no terminating zero.
        free(walk.digp->userid);
        char* id = static_cast<char*>(vokMalloc(length + 1));
        memcpy(id, h, length);
        id[length] = '\0';
        walk.digp->userid = id;
    }
    return 0;
}

int pgpReadComment(int tag, const uint8_t* h, size_t length)
{
    const uint8_t* p = h;
    const uint8_t* end = h + length;
    pgpPrintValue("", pgpTagTable, tag);
    if (walk.print)
        fputc(' ', stderr);
    while (p < end) {
        // A run that starts with a byte in this range is printed up to the next zero byte, and the
        // zeros after it are skipped. Any other first byte sends the whole remainder to hex. The
        // first byte is not zero here, so each round advances.
        if (*p >= 0x20 && *p <= 0x7a) {
            const void* nul = memchr(p, 0, left(p, end));
            const uint8_t* stop = nul != nullptr ? static_cast<const uint8_t*>(nul) : end;
            if (walk.print)
                fwrite(p, 1, left(p, stop), stderr);
            p = stop;
            while (p < end && *p == 0)
                p++;
        } else {
            pgpPrintHex("", p, left(p, end));
            break;
        }
    }
    pgpPrintNewline();
    return 0;
}

// Reads the packet at the start of the data and returns the bytes it occupies, header included, or
// -1. The header is decoded to a body and its length first, so the readers below need not know
// which framing was used.
int pgpReadPacket(const uint8_t* packet, size_t length)
{
    if (length < 1 || !(packet[0] & 0x80))
        return -1;
    int tag;
    size_t total = 0;
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    std::vector<uint8_t> joined;
    // Bit 0x40 tells the two header formats apart. In the new one the low six bits are the tag, so
    // 0xc2 is tag 2.
    if (packet[0] & 0x40) {
        tag = packet[0] & 0x3f;
        size_t lenBytes = 0, plen = 0;
        bool partial = false;
        if (!readNewLength(packet + 1, length - 1, true, &lenBytes, &plen, &partial))
            return -1;
        if (partial) {
            // The pieces are not adjacent in the input, so the body is built in joined, which must
            // outlive the reader calls below. A real packet takes at least two bytes, which leaves
            // 0 free to mean failure.
            total = joinPartialBody(packet, length, 1 + lenBytes, plen, &joined);
            if (total == 0)
                return -1;
            body = joined.data();
            bodyLength = joined.size();
        } else {
            size_t hlen = 1 + lenBytes;
            if (plen > length - hlen)
                return -1;
            body = packet + hlen;
            bodyLength = plen;
            total = hlen + plen;
        }
    } else {
        // In the old format four bits hold the tag and two the length type: 0x99 gives tag 6 and
        // type 1, which means two length bytes.
        tag = (packet[0] >> 2) & 0xf;
        int type = packet[0] & 3;
        if (type == 3) {
            // Indeterminate length: the packet runs to the end of the data.
            body = packet + 1;
            bodyLength = length - 1;
        } else {
            size_t lenBytes = size_t{1} << type;
            if (length - 1 < lenBytes)
                return -1;
            size_t plen = 0;
            for (size_t i = 0; i < lenBytes; i++)
                plen = (plen << 8) | packet[1 + i];
            if (plen > length - 1 - lenBytes)
                return -1;
            body = packet + 1 + lenBytes;
            bodyLength = plen;
        }
        total = static_cast<size_t>(body - packet) + bodyLength;
    }
    // The total is returned as an int. The limit also keeps every body length within int, which
    // the precision argument in pgpReadUserId relies on.
    if (total > INT_MAX)
        return -1;

    int rc;
    switch (tag) {
    case PGPTAG_SIGNATURE:
        rc = pgpReadSignature(tag, body, bodyLength);
        break;
    case PGPTAG_SECRET_KEY:
    case PGPTAG_PUBLIC_KEY:
    case PGPTAG_SECRET_SUBKEY:
    case PGPTAG_PUBLIC_SUBKEY:
        rc = pgpReadKey(tag, body, bodyLength);
        break;
    case PGPTAG_USER_ID:
        rc = pgpReadUserId(tag, body, bodyLength);
        break;
    case PGPTAG_COMMENT_OLD:
    case PGPTAG_COMMENT:
        rc = pgpReadComment(tag, body, bodyLength);
        break;
    default:
        // Tags without a reader are shown as hex and count as read, so they do not stop the walk.
        pgpPrintValue("", pgpTagTable, tag);
        pgpPrintHex("", body, bodyLength);
        pgpPrintNewline();
        rc = 0;
        break;
    }
    return rc == 0 ? static_cast<int>(total) : -1;
}

// Returns 0 when all data was consumed, empty data included, or the failing packet's result.
// Records filled before a failure stay in dig.
int pgpReadPackets(const uint8_t* packets, size_t length, PgpVerifyData* dig, int print)
{
    walk = Walk{};
    walk.print = print;
    walk.dig = dig;
    if (dig != nullptr && length > 0 && (packets[0] & 0x80)) {
        // The tag is taken from the first header before the walk starts, because the readers
        // compare against digp->tag to see which record they are filling.
        int tag = (packets[0] & 0x40) ? packets[0] & 0x3f : (packets[0] >> 2) & 0xf;
        walk.digp = tag == PGPTAG_SIGNATURE ? &dig->signature : &dig->pubkey;
        walk.digp->tag = static_cast<uint8_t>(tag);
    }
    int rc = 0;
    while (length > 0) {
        int n = pgpReadPacket(packets, length);
        if (n <= 0) {
            rc = n;
            break;
        }
        // A packet's size never exceeds the remaining length, since pgpReadPacket checks it, so
        // length reaches exactly zero.
        packets += n;
        length -= static_cast<size_t>(n);
    }
    // The records belong to the caller once the walk is over.
    walk = Walk{};
    return rc;
}

// Looks at the first byte alone, so the caller must supply at least one, and says nothing about
// whether the packet is complete. Tags that pgpReadPacket handles, such as user ids and subkeys,
// can still give 0 here.
int pgpIsPacket(const uint8_t* bytes)
{
    if (!(bytes[0] & 0x80))
        return 0;
    int tag = (bytes[0] & 0x40) ? bytes[0] & 0x3f : (bytes[0] >> 2) & 0xf;
    switch (tag) {
    case 1: case 2: case 3: case 4: case 5: case 6:
    case 8: case 9: case 10: case 11: case 16: case 61:
        return 1;
    default:
        return 0;
    }
}

// The zeroed memory matters: a zero pubkeyAlgo means an unfilled record, and the null pointers let
// keepHash, pgpReadUserId and pgpFreeVerifyData call free without a test.
PgpVerifyData* pgpNewVerifyData()
{
    return static_cast<PgpVerifyData*>(vokCalloc(1, sizeof(PgpVerifyData)));
}

// Frees the record and everything it owns. It returns null so that a caller can assign the result
// back to its own pointer.
PgpVerifyData* pgpFreeVerifyData(PgpVerifyData* dig)
{
    if (dig == nullptr)
        return nullptr;
    freeParams(&dig->signature);
    freeParams(&dig->pubkey);
    // A context still present was never finished elsewhere. It is closed through digestFinal with
    // null outputs because the digest is not wanted.
    if (dig->md5ctx != nullptr)
        digestFinal(dig->md5ctx, nullptr, nullptr, 0);
    free(dig->md5);
    if (dig->sha1ctx != nullptr)
        digestFinal(dig->sha1ctx, nullptr, nullptr, 0);
    free(dig->sha1);
    mp32bfree(&dig->p);
    mp32bfree(&dig->q);
    mp32nfree(&dig->g);
    mp32nfree(&dig->y);
    mp32nfree(&dig->hm);
    mp32nfree(&dig->r);
    mp32nfree(&dig->s);
    rsapkFree(&dig->rsa_pk);
    mp32nfree(&dig->m);
    mp32nfree(&dig->c);
    mp32nfree(&dig->rsahm);
    free(dig);
    return nullptr;
}
