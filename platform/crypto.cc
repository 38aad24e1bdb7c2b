// The hash operations of crypto.h on OpenSSL's libcrypto. The state block
// the caller owns holds OpenSSL's context in place.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

static_assert(sizeof(MD5_CTX) == md5ParamSize, "MD5 state must fill its block exactly");
static_assert(sizeof(SHA_CTX) <= sha1ParamSize, "SHA-1 state must fit its block");
static_assert(alignof(MD5_CTX) <= 8 && alignof(SHA_CTX) <= 8, "blocks are only 8-byte aligned");

namespace {

// Digest bytes to words whose most significant byte is the earliest.
void packWords(const unsigned char* bytes, uint32_t* words, size_t nwords)
{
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
    return ((n & 0xffu) << 24) | ((n & 0xff00u) << 8) | ((n >> 8) & 0xff00u) | (n >> 24);
}
