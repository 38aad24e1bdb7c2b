// The signature section of a package file: a header of its own between the
// lead and the main header (sizes, digests, signatures over the main header
// and payload), read by the lead's signature kind and padded to 8 bytes.
#ifndef VOK_HEADER_SIGNATURE_H
#define VOK_HEADER_SIGNATURE_H

#include <cstdint>

#include "header.h"
#include "vokio.h"

// Entries of a signature header. The signed file is the main header
// followed by the payload.
enum VokSigTag : int32_t {
    VOKSIGTAG_SIZE = 1000,         // INT32, count 1: bytes of the signed file
    VOKSIGTAG_BROKENMD5_1 = 1001,  // an old MD5 form, never made
    VOKSIGTAG_PGP = 1002,          // BIN: PGP signature of the signed file
    VOKSIGTAG_BROKENMD5_2 = 1003,  // an old MD5 form, never made
    VOKSIGTAG_MD5 = 1004,          // BIN, count 16: MD5 of the signed file
    VOKSIGTAG_GPG = 1005,          // BIN: GPG signature of the signed file
    VOKSIGTAG_PGP5 = 1006,         // BIN: PGP 5 signature of the signed file
};

// Result of reading a signature section or a whole package.
enum ReadResult : int {
    READ_OK = 0,
    READ_NOT_PACKAGE = 1,  // too short, or not a package lead
    READ_FAILED = 2,
    READ_BAD_SIZE = 3,     // the file's size disagrees with the size entry
    READ_SHORT = 4,        // the padding after the signature header is short
};

// Result of verifying one signature entry.
enum SignatureCheck : int {
    SIGCHECK_OK = 0,
    SIGCHECK_UNKNOWN = 1,
    SIGCHECK_BAD = 2,
    SIGCHECK_NOKEY = 3,
    SIGCHECK_NOTTRUSTED = 4,
};

// Reads the signature section at fd's current position, by the lead's
// signatureType (a negative value counts as a kind far above the known
// ones). With kind 0 there is no section: READ_OK and no header. With the
// padded kinds (5 and 6) the padding is read too, whatever else failed, so
// that fd stands before the main header; kind 5 compares a regular file's
// size with the size entry (an INT32 of count 1; any other form counts as
// absent) and answers READ_BAD_SIZE when they differ. On READ_OK *sigp (when
// sigp is not NULL) receives the header, which the caller frees; in every
// other case *sigp is NULL and what was read is freed.
ReadResult vokReadSignature(FD_t fd, Header** sigp, int signatureType);

// Writes sig with its header magic and zero padding to a multiple of 8.
// Without a signature writes nothing. 0, or 1 when a write failed.
int vokWriteSignature(FD_t fd, Header* sig);

// A new empty signature header, freed with vokFreeSignature.
Header* vokNewSignature();
// Frees sig; nothing for NULL.
void vokFreeSignature(Header* sig);

// Computes the entry of tag over file and adds it to sig: the size (low 32
// bits) for VOKSIGTAG_SIZE, the MD5 for VOKSIGTAG_MD5, a detached signature
// for VOKSIGTAG_PGP, VOKSIGTAG_PGP5 and VOKSIGTAG_GPG made with passPhrase.
// 0 when the entry was added; nonzero when it could not be made (a file
// that cannot be examined or signed is logged, one that cannot be read for
// its MD5 is not); -1 for a tag that is not made here. Nothing is added
// unless the result is 0.
int vokAddSignature(Header* sig, const char* file, int32_t tag, const char* passPhrase);

// The size of the text vokVerifySignature may write.
inline constexpr int SIGNATURE_RESULT_SIZE = 1024;

// Checks the entry of tag (its data and count as a get operation handed
// them out) against file, and writes what was found as one or more lines
// into result, which holds SIGNATURE_RESULT_SIZE bytes. A size entry other
// than one INT32, or an MD5 entry other than 16 bytes, is not checked:
// SIGCHECK_UNKNOWN.
SignatureCheck vokVerifySignature(const char* file, int32_t tag, const void* data, int32_t count,
                                  char* result);

// The MD5 digest of the file's bytes (a local path or a URL): into digest,
// 16 bytes, or with asAscii 32 lowercase hex digits and a NUL (33 bytes).
// 0 on success; 1 when the file cannot be opened or a read fails (another
// nonzero value when the last read failed without an error on the object);
// the digest is written only on success.
int fileMd5(const char* file, unsigned char* digest, int asAscii);
int fileMd5Binary(const char* file, unsigned char* digest);

// Copies the entries of sig into h under their main-header tags (1000-1006
// become 257-263, 256-999 stay, others are left out), each only when h has
// no entry of that tag yet.
void mergeSignatureTags(Header* h, Header* sig);

// A new signature header with the signature entries of h (257-263 become
// 1000-1006, other 256-999 stay), the first of each tag.
Header* vokSignatureFromHeader(Header* h);

#endif
