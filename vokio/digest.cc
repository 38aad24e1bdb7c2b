// Running MD5 and SHA-1 digests: one context type over the hash operations
// of the crypto adapter, finished into raw bytes or lowercase hex text.
#include "digest.h"

#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "vokutil.h"

namespace {

// Computes MD5 or SHA-1 over data handed in piece by piece. Setup picks the sizes and the three
// hash operations, and the later calls go through those pointers without knowing the algorithm. A
// context owns its hash state in a separate block, and finishing it wipes and frees both, so each
// context is finished once and not used afterwards.
constexpr int kBlockSize = 64;

// Digest state and results are secrets of the caller's data; make sure the
// stores survive the free that follows.
void wipe(void* p, size_t n)
{
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n-- > 0)
        *b++ = 0;
}

// Looks at the first byte in memory of the value 1, which is 1 when the low byte comes first.
bool hostIsLittleEndian()
{
    const uint32_t one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

DIGEST_CTX digestInit(int algorithm, int flags)
{
    DigestContext c{};
    c.flags = flags;
    c.blockSize = kBlockSize;
    switch (algorithm) {
    case DIGEST_MD5:
        c.paramSize = static_cast<int>(md5ParamSize);
        c.digestSize = 16;
        c.reset = md5Reset;
        c.update = md5Update;
        c.digest = md5Digest;
        break;
    case DIGEST_SHA1:
        c.paramSize = static_cast<int>(sha1ParamSize);
        c.digestSize = 20;
        c.reset = sha1Reset;
        c.update = sha1Update;
        c.digest = sha1Digest;
        break;
    default:
        // Nothing has been allocated yet, so an unknown algorithm leaves nothing to free.
        return nullptr;
    }
    DIGEST_CTX ctx = static_cast<DIGEST_CTX>(vokMalloc(sizeof(*ctx)));
    *ctx = c;
    ctx->param = vokCalloc(1, static_cast<size_t>(ctx->paramSize));
    ctx->reset(ctx->param);
    return ctx;
}

DIGEST_CTX digestDup(DIGEST_CTX octx)
{
    DIGEST_CTX ctx = static_cast<DIGEST_CTX>(vokMalloc(sizeof(*ctx)));
    *ctx = *octx;
    // The copy needs its own hash state: sharing the pointer would mix the updates of both
    // contexts and free the state twice. With it, a common prefix can be hashed once and continued
    // in two ways.
    ctx->param = vokMalloc(static_cast<size_t>(octx->paramSize));
    memcpy(ctx->param, octx->param, static_cast<size_t>(octx->paramSize));
    return ctx;
}

int digestUpdate(DIGEST_CTX ctx, const void* data, size_t length)
{
    return ctx->update(ctx->param, static_cast<const uint8_t*>(data), length);
}

int digestFinal(DIGEST_CTX ctx, void** datap, size_t* lenp, int asAscii)
{
    const size_t size = static_cast<size_t>(ctx->digestSize);
    // The operation writes whole words; malloc's alignment suits them.
    uint32_t* words = static_cast<uint32_t*>(vokMalloc(size));
    ctx->digest(ctx->param, words);
    // The digest's bytes are wanted most significant first in each word: 0x01020304 lies in memory
    // as 04 03 02 01 on such a host, and as 01 02 03 04 after the swap.
    if (hostIsLittleEndian()) {
        for (size_t i = 0; i < size / 4; i++)
            words[i] = swapu32(words[i]);
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(words);

    bool handedOut = false;
    if (!asAscii) {
        if (lenp)
            *lenp = size;
        if (datap) {
            *datap = words;
            handedOut = true;
        }
    } else {
        if (lenp)
            *lenp = 2 * size + 1;
        if (datap) {
            static const char hex[] = "0123456789abcdef";
            char* text = static_cast<char*>(vokMalloc(2 * size + 1));
            for (size_t i = 0; i < size; i++) {
                text[2 * i] = hex[bytes[i] >> 4];
                text[2 * i + 1] = hex[bytes[i] & 0x0f];
            }
            text[2 * size] = '\0';
            *datap = text;
        }
    }
    // Raw bytes given to the caller are the caller's to free; after hex output, or with no datap,
    // the words are wiped and freed here.
    if (!handedOut) {
        wipe(words, size);
        free(words);
    }
    wipe(ctx->param, static_cast<size_t>(ctx->paramSize));
    free(ctx->param);
    // The context goes last, since the state's address and size are read from it.
    wipe(ctx, sizeof(*ctx));
    free(ctx);
    return 0;
}
