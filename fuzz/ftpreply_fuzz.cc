// Feeds arbitrary bytes, as a server would send them, to the reply reader
// (FTP replies and HTTP response heads) until they are used up: the reader
// must stay within its buffer and end every reply it starts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "net.h"
#include "url.h"
#include "vokio_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The bytes must fit the socket's buffer: the writer does not wait.
    if (size > 32768)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size))
        abort();
    close(sv[1]);
    urlIoBufSize = 64;  // small, so that long lines are cut
    UrlInfo* u = nullptr;
    if (urlSplit("ftp://127.0.0.1/", &u) != 0)
        abort();
    u->ctrl = fdNew("fuzz ctrl", "ftpreply_fuzz", __LINE__);
    fdSetFdno(u->ctrl, sv[0]);
    fdLink(u->ctrl, "open (fuzz)", "ftpreply_fuzz", __LINE__);
    u->ctrl->rd_timeoutsecs = 1;
    // Every reply takes at least one byte, so this ends.
    for (size_t i = 0; i <= size; i++) {
        char* text = nullptr;
        int code = -1;
        int rc = replyRead(u, u->ctrl, &code, &text);
        if (text == nullptr || strlen(text) >= static_cast<size_t>(u->replyBufSize) || code < 0 || code > 999)
            abort();
        if (rc != 0)
            break;
    }
    urlFreeCache();
    urlIoBufSize = 4096;
    return 0;
}
