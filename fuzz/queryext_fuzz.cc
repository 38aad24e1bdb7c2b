// Loads arbitrary bytes as a header blob and expands, through the library's
// extension table, every computed tag and format over it: damaged file
// lists, trigger arrays, prefixes and blobs must give text, never a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "header.h"
#include "queryext.h"
#include "vokmacro.h"

namespace {

uint32_t get32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

const char* const kFormats[] = {
    "[%{FILENAMES} %{FILEMODES:perms} %{FILEFLAGS:fflags} %{FILESIZES}\n]",
    "[%{FSNAMES} %{FSSIZES}\n]",
    "[%{TRIGGERCONDS}|%{TRIGGERTYPE}\n][%{TRIGGERFLAGS:triggertype} %{TRIGGERFLAGS:depflags}\n]",
    "[%{REQUIRENAME} %-4{REQUIREFLAGS:depflags} %{REQUIREVERSION}\n]",
    "%{INSTALLPREFIX}|%{SUMMARY}|%{GROUP}|%{DESCRIPTION}",
    "%{SIGGPG:armor}%{SIGGPG:base64}%{URL:armor}%{NAME:base64}[%{PROVIDENAME:armor}]",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        // Translated texts look their keys up in a domain that has none.
        macroAdd(nullptr, "_i18ndomains", nullptr, "vok", MACRO_LEVEL_GLOBAL);
        return true;
    }();
    (void)once;
    if (size < 8)
        return 0;
    uint32_t entryCount = get32(data), dataSize = get32(data + 4);
    if (entryCount >= HEADER_MAX_ENTRIES || dataSize >= HEADER_MAX_DATA)
        return 0;
    size_t need = 8 + 16 * size_t{entryCount} + dataSize;
    if (need > size + 65536)
        return 0;
    // An array repeats once per value of its tag, and an entry of type NULL
    // may claim any count without data: such counts only make runs long.
    for (uint32_t i = 0; i < entryCount && 8 + 16 * size_t{i} + 16 <= size; i++)
        if (get32(data + 8 + 16 * size_t{i} + 12) > 100000)
            return 0;
    std::vector<uint8_t> blob(data, data + size);
    if (blob.size() < need)
        blob.resize(need);
    Header* h = hdrCopyLoad(blob.data());
    if (h == nullptr)
        return 0;
    for (const char* format : kFormats) {
        const char* error = nullptr;
        char* text = hdrSprintf(h, format, tagTable, headerExtensions, &error);
        if (text == nullptr)
            abort();  // the formats are well formed
        free(text);
    }
    hdrFree(h);
    return 0;
}
