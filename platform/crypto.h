// MD5 and SHA-1 in the shape the digest contexts call: a caller-owned state
// block, reset/update/digest operations, and the 32-bit byte swap; big
// numbers for OpenPGP key and signature values; base64.
#ifndef VOK_PLATFORM_CRYPTO_H
#define VOK_PLATFORM_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <string>

// Sizes of the state blocks the caller allocates (and keeps 8-byte aligned,
// as malloc does). The digest contexts record these sizes.
inline constexpr size_t md5ParamSize = 92;
inline constexpr size_t sha1ParamSize = 352;

// Each operation returns 0. Reset prepares a block (cleared or used) for a
// new message. Digest writes the result as 32-bit words, each holding four
// digest bytes with the earliest byte most significant (4 words for MD5, 5
// for SHA-1), and then resets the block.
int md5Reset(void* param);
int md5Update(void* param, const uint8_t* data, size_t size);
int md5Digest(void* param, uint32_t* words);

int sha1Reset(void* param);
int sha1Update(void* param, const uint8_t* data, size_t size);
int sha1Digest(void* param, uint32_t* words);

// The four bytes of n in the opposite order.
uint32_t swapu32(uint32_t n);

struct bignum_st;

// A big number; a zeroed one holds no value. Each setter replaces what the
// number held.
struct mp32number {
    bignum_st* bn;
};
// A modulus, kept apart from plain numbers as the verifier uses it.
struct mp32barrett {
    bignum_st* bn;
};
// An RSA public key: modulus n and exponent e.
struct rsapk {
    mp32barrett n;
    mp32number e;
};

// Set from hexadecimal digits (either case, leading zeros allowed, at least
// one digit). 0 on success; -1 for any other text, leaving the number empty.
int mp32nsethex(mp32number* n, const char* hex);
int mp32bsethex(mp32barrett* b, const char* hex);
// Release the value and leave the number zeroed; a zeroed one is accepted.
void mp32nfree(mp32number* n);
void mp32bfree(mp32barrett* b);
void rsapkFree(rsapk* pk);
// Lowercase hexadecimal digits of the value without leading zeros ("0" for
// zero); empty for a number without value.
std::string mp32nhex(const mp32number* n);
std::string mp32bhex(const mp32barrett* b);

// Decodes base64 text; line ends and other white space between the
// characters are skipped. 0 on success: *data gets a new block (free() it,
// never NULL) and *length its size. -1 for text that is not base64 (a
// foreign character, a missing or misplaced '=' pad); nothing is returned.
int b64decode(const char* text, void** data, size_t* length);
// Encodes length bytes as base64 in lines of 72 characters (the last one
// shorter), each ended by '\n'; no bytes give the empty text. A new
// NUL-terminated text (free() it), NULL when memory runs out.
char* b64encode(const void* data, size_t length);

#endif
