// MD5 and SHA-1 in the shape the digest contexts call: a caller-owned state
// block, reset/update/digest operations, and the 32-bit byte swap.
#ifndef VOK_PLATFORM_CRYPTO_H
#define VOK_PLATFORM_CRYPTO_H

#include <cstddef>
#include <cstdint>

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

#endif
