// Loads arbitrary bytes as a header blob and expands, through the library's
// extension table, every computed tag and format over it: damaged file
// lists, trigger arrays, prefixes and blobs must give text, never a crash.
#include <cstdint>
#include <cstdlib>

#include "fuzzheader.h"
#include "header.h"
#include "queryext.h"
#include "vokmacro.h"

namespace {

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
    Header* h = fuzzheader::load(data, size);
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
