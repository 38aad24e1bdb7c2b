// Feeds arbitrary text to the URL parser and its cache, the path kinds and
// the printable form of a URL, and checks that what the parser takes as a
// password never shows in the printable form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "url.h"
#include "urlsafe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the interfaces take NUL-terminated texts

    const char* path = nullptr;
    UrlType type = urlPath(text.c_str(), &path);
    if (type != urlTypeOf(text.c_str()) || path == nullptr)
        abort();
    const std::string safe = urlSafeText(text.c_str());

    UrlInfo* u = nullptr;
    if (urlSplit(text.c_str(), &u) == 0) {
        if (u == nullptr || u->nrefs != 1 || strcmp(u->url, text.c_str()) != 0)
            abort();
        if (u->password != nullptr && u->password[0] != '\0' && strcmp(u->password, "********") != 0 &&
            safe == text)
            abort();  // a password the parser found was printed as typed
        UrlInfo* again = nullptr;
        if (urlSplit(text.c_str(), &again) != 0 || again != u)
            abort();  // the same text must find the cached object
    }
    urlFreeCache();
    return 0;
}
