// Feeds arbitrary text to the listing-line parser: it must never read past
// the line, and what it accepts must carry a known file type and name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.c_str();
    lsSetNow(1773576000);  // a fixed "now": the date rules stay repeatable
    struct stat st;
    memset(&st, 0, sizeof st);
    char* name = nullptr;
    char* link = nullptr;
    int rc = lsParseLine(line.c_str(), &st, &name, &link);
    if (rc != 0 && rc != 1)
        abort();
    if (rc == 1) {
        mode_t type = st.st_mode & S_IFMT;
        if (type != S_IFREG && type != S_IFDIR && type != S_IFCHR && type != S_IFBLK && type != S_IFLNK &&
            type != S_IFIFO)
            abort();
        if (link != nullptr && name == nullptr)
            abort();
    } else if (name != nullptr || link != nullptr) {
        abort();
    }
    free(name);
    free(link);
    struct stat again;
    if (lsParseLine(line.c_str(), &again, nullptr, nullptr) != rc)
        abort();  // asking for the name changes nothing
    return 0;
}
