// Feeds arbitrary bytes to the parts of the I/O library that take outside
// input: mode strings, command texts, and gzip and bzip2 streams.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "vokio.h"
#include "vokutil.h"

namespace {

void readThrough(const uint8_t* data, size_t size, const char* mode)
{
    int mfd = memfd_create("vokfuzz", 0);
    if (mfd < 0)
        return;
    (void)!write(mfd, data, size);
    std::string path = "/proc/self/fd/" + std::to_string(mfd);
    FD_t fd = Fopen(path.c_str(), mode);
    if (fd != nullptr) {
        char buf[4096];
        while (Fread(buf, 1, sizeof buf, fd) > 0) {
        }
        (void)Ferror(fd);
        (void)Fstrerror(fd);
        Fclose(fd);
    }
    close(mfd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the interfaces take NUL-terminated texts

    char stdioText[20], other[20];
    const char* layer = nullptr;
    int flags = 0;
    parseOpenMode(text.c_str(), stdioText, sizeof stdioText, other, sizeof other, &layer, &flags);

    int argc = 0;
    const char** argv = nullptr;
    if (argvParseString(text.c_str(), &argc, &argv) == 0)
        free(argv);

    readThrough(data, size, "r.gzdio");
    readThrough(data, size, "r.bzdio");
    return 0;
}
