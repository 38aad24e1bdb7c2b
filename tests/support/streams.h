// Reading, writing and digesting through descriptor objects, for the tests
// of the I/O layers.
#ifndef VOK_TESTS_SUPPORT_STREAMS_H
#define VOK_TESTS_SUPPORT_STREAMS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "vokio_internal.h"

struct StreamRead {
    std::string data;
    ssize_t lastRc = 0;
    bool sawError = false;
};

// Reads until a read gives no data; the bound turns a hang into a failure.
inline StreamRead readAll(FD_t fd, size_t chunk = 4096)
{
    StreamRead r;
    std::string buf(chunk, '\0');
    for (int i = 0; i < 100000; i++) {
        ssize_t n = Fread(buf.data(), 1, chunk, fd);
        r.lastRc = n;
        if (n < 0)
            r.sawError = true;
        if (n <= 0)
            return r;
        r.data.append(buf.data(), static_cast<size_t>(n));
    }
    ADD_FAILURE() << "reads never came to an end";
    return r;
}

// Writes in pieces of growing, uneven sizes; returns the total written.
inline ssize_t writeInPieces(FD_t fd, const std::string& data)
{
    ssize_t total = 0;
    size_t off = 0;
    for (size_t piece = 1; off < data.size(); piece = piece * 2 + 3) {
        size_t n = std::min(piece, data.size() - off);
        ssize_t rc = Fwrite(data.data() + off, 1, n, fd);
        if (rc <= 0)
            return rc;
        total += rc;
        off += n;
    }
    return total;
}

// Lowercase hex digest of data.
inline std::string digestHex(int algorithm, const std::string& data)
{
    DIGEST_CTX ctx = digestInit(algorithm, 0);
    digestUpdate(ctx, data.data(), data.size());
    void* hex = nullptr;
    digestFinal(ctx, &hex, nullptr, 1);
    std::string s = static_cast<char*>(hex);
    free(hex);
    return s;
}

// Finishes the descriptor's digest of that algorithm; "" when it has none.
inline std::string finishDigestHex(FD_t fd, int algorithm)
{
    void* hex = nullptr;
    fdFinishDigest(fd, algorithm, &hex, nullptr, 1);
    std::string s = hex ? static_cast<char*>(hex) : "";
    free(hex);
    return s;
}

// The lowest free descriptor number: a leaked descriptor moves it up.
inline int lowestFreeFd()
{
    int fd = dup(0);
    close(fd);
    return fd;
}

#endif
