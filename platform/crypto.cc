// The hash, big-number and base64 operations of crypto.h on OpenSSL's
// libcrypto. The state block the caller owns holds OpenSSL's context in place.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

// Wraps libcrypto's MD5, SHA-1, big-number and base64 calls in plain functions that keep no state
// of their own. A digest runs as reset, any number of updates, then digest, all on one
// caller-owned block that holds the OpenSSL context directly, so the asserts here tie the block
// sizes to the real structs. Big numbers are set through setHex and read back through hexOf, and
// the mp32 functions differ only in which struct they unwrap. The base64 pair returns malloc'ed
// blocks that pass to the caller.
static_assert(sizeof(MD5_CTX) == md5ParamSize, "MD5 state must fill its block exactly");
static_assert(sizeof(SHA_CTX) <= sha1ParamSize, "SHA-1 state must fit its block");
static_assert(alignof(MD5_CTX) <= 8 && alignof(SHA_CTX) <= 8, "blocks are only 8-byte aligned");

namespace {

// Digest bytes to words whose most significant byte is the earliest.
void packWords(const unsigned char* bytes, uint32_t* words, size_t nwords)
{
    // Shifts make the result independent of the host's byte order: bytes 01 02 03 04 become
    // 0x01020304 everywhere.
    for (size_t i = 0; i < nwords; i++) {
        const unsigned char* b = bytes + 4 * i;
        words[i] = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                   (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
    }
}

}  // namespace

int md5Reset(void* param)
{
    MD5_Init(static_cast<MD5_CTX*>(param));
    return 0;
}

int md5Update(void* param, const uint8_t* data, size_t size)
{
    MD5_Update(static_cast<MD5_CTX*>(param), data, size);
    return 0;
}

int md5Digest(void* param, uint32_t* words)
{
    unsigned char bytes[MD5_DIGEST_LENGTH];
    MD5_Final(bytes, static_cast<MD5_CTX*>(param));
    packWords(bytes, words, MD5_DIGEST_LENGTH / 4);
    // The reset starts the context afresh after MD5_Final, so the next message can begin with
    // md5Update at once.
    return md5Reset(param);
}

int sha1Reset(void* param)
{
    SHA1_Init(static_cast<SHA_CTX*>(param));
    return 0;
}

int sha1Update(void* param, const uint8_t* data, size_t size)
{
    SHA1_Update(static_cast<SHA_CTX*>(param), data, size);
    return 0;
}

int sha1Digest(void* param, uint32_t* words)
{
    unsigned char bytes[SHA_DIGEST_LENGTH];
    SHA1_Final(bytes, static_cast<SHA_CTX*>(param));
    packWords(bytes, words, SHA_DIGEST_LENGTH / 4);
    return sha1Reset(param);
}

uint32_t swapu32(uint32_t n)
{
    // Each term moves one byte: 0x11223344 gives 0x44000000, 0x330000, 0x2200 and 0x11, together
    // 0x44332211.
    return ((n & 0xffu) << 24) | ((n & 0xff00u) << 8) | ((n >> 8) & 0xff00u) | (n >> 24);
}

namespace {

// BN_hex2bn takes a sign and stops at the first foreign character; only a
// whole run of hexadecimal digits is a number here.
int setHex(bignum_st** slot, const char* hex)
{
    // The old value goes before the text is checked, so each failing return below leaves the slot
    // empty rather than stale.
    BN_free(*slot);
    *slot = nullptr;
    if (hex == nullptr || *hex == '\0')
        return -1;
    for (const char* c = hex; *c != '\0'; c++)
        if (!isxdigit(static_cast<unsigned char>(*c)))
            return -1;
    BIGNUM* bn = nullptr;
    // BN_hex2bn returns the number of digits it consumed, leading zeros included, so anything but
    // the full length means a failed conversion. It allocates the number itself because bn starts
    // out null.
    if (BN_hex2bn(&bn, hex) != static_cast<int>(strlen(hex))) {
        BN_free(bn);
        return -1;
    }
    *slot = bn;
    return 0;
}

// Turns "010001" from BN_bn2hex into "10001". The size test keeps the single "0" of a zero value,
// and the copy into a std::string lets OpenSSL's text be freed here.
std::string hexOf(const bignum_st* bn)
{
    if (bn == nullptr)
        return {};
    char* text = BN_bn2hex(bn);
    if (text == nullptr)
        return {};
    std::string hex(text);
    OPENSSL_free(text);
    // BN_bn2hex writes whole bytes.
    if (hex.size() > 1 && hex[0] == '0')
        hex.erase(0, 1);
    for (char& c : hex)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return hex;
}

}  // namespace

int mp32nsethex(mp32number* n, const char* hex)
{
    return setHex(&n->bn, hex);
}

int mp32bsethex(mp32barrett* b, const char* hex)
{
    return setHex(&b->bn, hex);
}

void mp32nfree(mp32number* n)
{
    // BN_clear_free wipes the digits before releasing them and accepts null; clearing the pointer
    // afterwards makes a second call harmless.
    BN_clear_free(n->bn);
    n->bn = nullptr;
}

void mp32bfree(mp32barrett* b)
{
    BN_clear_free(b->bn);
    b->bn = nullptr;
}

void rsapkFree(rsapk* pk)
{
    mp32bfree(&pk->n);
    mp32nfree(&pk->e);
}

std::string mp32nhex(const mp32number* n)
{
    return hexOf(n->bn);
}

std::string mp32bhex(const mp32barrett* b)
{
    return hexOf(b->bn);
}

int b64decode(const char* text, void** data, size_t* length)
{
    size_t n = strlen(text);
    // Every 4 characters give at most 3 bytes; one more block for the rest.
    size_t cap = n / 4 * 3 + 3;
    unsigned char* out = static_cast<unsigned char*>(malloc(cap + 1));
    if (out == nullptr)
        return -1;
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (ctx == nullptr) {
        free(out);
        return -1;
    }
    EVP_DecodeInit(ctx);
    size_t have = 0;
    bool ok = true;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    // EVP lengths are int: feed large texts in pieces.
    while (ok && n > 0) {
        // Pieces may split a group of four characters, since ctx carries the unfinished group over
        // to the next call.
        int piece = n > (1u << 20) ? (1 << 20) : static_cast<int>(n);
        int got = 0;
        // Zero is a success too: it reports that the end of the data was reached, while only a
        // negative result means bad input.
        ok = EVP_DecodeUpdate(ctx, out + have, &got, in, piece) >= 0;
        have += static_cast<size_t>(got);
        in += piece;
        n -= static_cast<size_t>(piece);
    }
    if (ok) {
        int got = 0;
        // Decodes what ctx still holds and fails when that is not a whole number of four-character
        // groups.
        ok = EVP_DecodeFinal(ctx, out + have, &got) >= 0;
        have += static_cast<size_t>(got);
    }
    EVP_ENCODE_CTX_free(ctx);
    if (!ok) {
        free(out);
        return -1;
    }
    *data = out;
    *length = have;
    return 0;
}

char* b64encode(const void* data, size_t length)
{
    constexpr size_t kLine = 72;
    constexpr size_t kLineBytes = kLine / 4 * 3;  // 54 input bytes fill one line
    // For 55 bytes this gives 76 characters on 2 lines, hence a block of 79 with the line ends and
    // the final NUL.
    size_t chars = (length + 2) / 3 * 4;
    size_t lines = (chars + kLine - 1) / kLine;
    char* text = static_cast<char*>(malloc(chars + lines + 1));
    if (text == nullptr)
        return nullptr;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    char* out = text;
    for (size_t done = 0; done < length; done += kLineBytes) {
        size_t take = length - done < kLineBytes ? length - done : kLineBytes;
        // EVP_EncodeBlock adds a NUL that its return value leaves out, so the newline overwrites
        // it. As 54 is a multiple of 3, '=' pads can only appear on the last line.
        out += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in + done,
                               static_cast<int>(take));
        *out++ = '\n';
    }
    *out = '\0';
    return text;
}
