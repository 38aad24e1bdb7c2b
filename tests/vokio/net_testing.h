// The fixture of the network client tests: settings reset around each
// test, short time-outs, SIGPIPE ignored (a server may close first).
#ifndef VOK_TESTS_VOKIO_NET_TESTING_H
#define VOK_TESTS_VOKIO_NET_TESTING_H

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "net.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokmacro.h"

inline void resetAll()
{
    vokioResetState();
    netResetState();
    macroResetState();
    logReset();
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        resetAll();
        ioDebug = 0;
        ftpTimeoutSecs = 5;
        httpTimeoutSecs = 5;
    }
    void TearDown() override { resetAll(); }
};

// Reads a descriptor to its end; false when a read fails.
inline bool readAll(FD_t fd, std::string* out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = Fread(buf, 1, sizeof buf, fd);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

#endif
