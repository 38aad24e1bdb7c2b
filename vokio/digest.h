// Running MD5 and SHA-1 digests behind one interface.
#ifndef VOK_VOKIO_DIGEST_H
#define VOK_VOKIO_DIGEST_H

#include <cstddef>
#include <cstdint>

enum DigestAlgorithm {
    DIGEST_MD5 = 1,
    DIGEST_SHA1 = 2,
};

struct DigestContext {
    int flags;       // stored for the creator; nothing reads it
    int blockSize;   // 64
    int paramSize;   // size of the state block: 92 (MD5), 352 (SHA-1)
    int digestSize;  // 16 (MD5), 20 (SHA-1)
    void* param;     // the algorithm's state, owned
    int (*reset)(void* param);
    int (*update)(void* param, const uint8_t* data, size_t size);
    int (*digest)(void* param, uint32_t* words);
};
using DIGEST_CTX = DigestContext*;

// NULL for any algorithm other than DIGEST_MD5 and DIGEST_SHA1.
DIGEST_CTX digestInit(int algorithm, int flags);
// A copy with its own state, to be finished on its own.
DIGEST_CTX digestDup(DIGEST_CTX ctx);
int digestUpdate(DIGEST_CTX ctx, const void* data, size_t length);
// Finishes and destroys ctx. Raw: *data gets digestSize bytes. asAscii: a
// NUL-terminated lowercase hex text, *length counting the NUL. The caller
// frees *data. Either output may be NULL. Returns 0.
int digestFinal(DIGEST_CTX ctx, void** data, size_t* length, int asAscii);

#endif
