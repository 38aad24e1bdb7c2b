// Reader of binary OpenPGP packets: walks a buffer of packets, describes
// each on standard error when asked, and collects the first signature's or
// key's parameters and numbers into a verification record.
#ifndef VOK_VOKIO_PGP_H
#define VOK_VOKIO_PGP_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto.h"
#include "digest.h"

// {value, name} pairs ended by value -1, whose name stands for any value
// not in the table.
struct PgpNameTable {
    int val;
    const char* str;
};

extern const PgpNameTable pgpSigTypeTable[];
extern const PgpNameTable pgpPubkeyTable[];
extern const PgpNameTable pgpSymkeyTable[];
extern const PgpNameTable pgpCompressionTable[];
extern const PgpNameTable pgpHashTable[];
extern const PgpNameTable pgpKeyServerPrefsTable[];
extern const PgpNameTable pgpSubTypeTable[];
extern const PgpNameTable pgpTagTable[];

// The table's name for value, or the name of its end entry.
const char* pgpValueStr(const PgpNameTable* table, int value);

enum PgpTag {
    PGPTAG_PUBLIC_SESSION_KEY = 1,
    PGPTAG_SIGNATURE = 2,
    PGPTAG_SYMMETRIC_SESSION_KEY = 3,
    PGPTAG_ONEPASS_SIGNATURE = 4,
    PGPTAG_SECRET_KEY = 5,
    PGPTAG_PUBLIC_KEY = 6,
    PGPTAG_SECRET_SUBKEY = 7,
    PGPTAG_COMPRESSED_DATA = 8,
    PGPTAG_SYMMETRIC_DATA = 9,
    PGPTAG_MARKER = 10,
    PGPTAG_LITERAL_DATA = 11,
    PGPTAG_TRUST = 12,
    PGPTAG_USER_ID = 13,
    PGPTAG_PUBLIC_SUBKEY = 14,
    PGPTAG_COMMENT_OLD = 16,
    PGPTAG_COMMENT = 61,
};

enum PgpPubkeyAlgo {
    PGPPUBKEYALGO_RSA = 1,
    PGPPUBKEYALGO_ELGAMAL_ENCRYPT = 16,
    PGPPUBKEYALGO_DSA = 17,
};

enum PgpSigType {
    PGPSIGTYPE_BINARY = 0,
    PGPSIGTYPE_TEXT = 1,
};

// The parameters of one signature or key. Texts and bytes are owned by the
// record and released with it.
struct PgpParams {
    char* userid;        // NUL-terminated copy of a user id seen
    uint8_t* hash;       // hashlen bytes of hashed material
    char* params[4];
    uint8_t tag;         // the packet tag the record stands for
    uint8_t version;
    uint8_t time[4];     // big-endian, as in the packet
    uint8_t pubkeyAlgo;
    uint8_t hashAlgo;
    uint8_t sigtype;
    uint16_t hashlen;    // 5 for version 3; the hashed-area length for version 4
    uint8_t signhash16[2];
    uint8_t signid[8];
};

struct PgpVerifyData {
    PgpParams signature;
    PgpParams pubkey;

    // Filled by a verifier; released with the record.
    DIGEST_CTX md5ctx;
    void* md5;
    size_t md5len;
    DIGEST_CTX sha1ctx;
    void* sha1;
    size_t sha1len;

    // DSA
    mp32barrett p;
    mp32barrett q;
    mp32number g;
    mp32number y;
    mp32number hm;
    mp32number r;
    mp32number s;

    // RSA
    rsapk rsa_pk;
    mp32number m;
    mp32number c;   // the signature value m**d
    mp32number rsahm;
};

// Walks length bytes of packets. With dig, the first packet's tag picks the
// record to fill: a signature fills dig->signature, anything else
// dig->pubkey; the record's tag is set to that tag. With print, every packet
// is described on standard error. Returns 0 when every packet was read, -1
// at the first packet that is not one or does not fit in what is left
// (values stored up to then stay in dig). One walk at a time.
int pgpReadPackets(const uint8_t* packets, size_t length, PgpVerifyData* dig, int print);
// Reads the packet at the start of length bytes; its total length (header
// and body), or -1. Uses the record and print switch of the current walk.
int pgpReadPacket(const uint8_t* packet, size_t length);
// 1 when the first byte (there must be one) is a packet header whose tag is
// one of 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 16 or 61; else 0.
int pgpIsPacket(const uint8_t* bytes);

// The readers of pgpReadPacket, over one packet body: 0 when read, 1 when
// the body is not one they read (an unknown version, a length that does
// not fit).
int pgpReadSignature(int tag, const uint8_t* body, size_t length);
int pgpReadKey(int tag, const uint8_t* body, size_t length);
int pgpReadUserId(int tag, const uint8_t* body, size_t length);
int pgpReadComment(int tag, const uint8_t* body, size_t length);
// Subpackets of a signature's hashed or unhashed area: 0, or 1 when one
// does not fit.
int pgpReadSubpackets(const uint8_t* data, size_t length);

// A new zeroed record; pgpFreeVerifyData releases it and all it holds and
// returns NULL (NULL is accepted).
PgpVerifyData* pgpNewVerifyData();
PgpVerifyData* pgpFreeVerifyData(PgpVerifyData* dig);

// Each prints to standard error, and only while the current walk prints.
void pgpPrintNewline();
void pgpPrintInt(const char* prefix, int value);            // prefix " %d"
void pgpPrintText(const char* prefix, const char* text);    // prefix " %s"
void pgpPrintHex(const char* prefix, const uint8_t* bytes, size_t count);
void pgpPrintValue(const char* prefix, const PgpNameTable* table, int value);  // prefix "%s(%u)"

// Lowercase hexadecimal digits of bytes.
std::string pgpHexString(const uint8_t* bytes, size_t count);
// Total length of the MPI at p (2 + (bits + 7) / 8), or 0 when it does not
// fit in the bytes before end.
size_t pgpMpiLength(const uint8_t* p, const uint8_t* end);
// Lowercase hexadecimal digits of the value bytes of an MPI that fits.
std::string pgpMpiToHex(const uint8_t* mpi);
// Sets number from an MPI that fits, the hexadecimal text left-padded with
// '0' digits to minBits bits. 0, or -1 when the number cannot be set.
int pgpMpiToNumber(unsigned minBits, mp32number* number, const uint8_t* mpi);

#endif
