// Parses and expands arbitrary query text against one fixed header, with
// a computed tag and the built-in formats, and checks that every call
// gives either a text or an error message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qfmt.h"

namespace {

int listTag(Header*, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    static const char* const items[] = {"one", "two"};
    *type = VOK_STRING_ARRAY_TYPE;
    *data = items;
    *count = 2;
    *freeData = 0;
    return 0;
}

int copiedTag(Header*, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    *type = VOK_STRING_TYPE;
    *data = strdup("copied 'text'");
    *count = 1;
    *freeData = 1;
    return 0;
}

int missingTag(Header*, int32_t*, const void**, int32_t*, int*)
{
    return 1;
}

const FormatExtension extensions[] = {
    {FORMAT_EXT_TAG, "VOKTAG_LIST", {.tagFunction = listTag}},
    {FORMAT_EXT_TAG, "VOKTAG_COPIED", {.tagFunction = copiedTag}},
    {FORMAT_EXT_TAG, "VOKTAG_MISSING", {.tagFunction = missingTag}},
    {FORMAT_EXT_CHAIN, nullptr, {.more = builtinFormats}},
};

Header* fixedHeader()
{
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, "it's", 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, "1.0", 1);
    const char* files[] = {"a", "b'c", "d"};
    hdrAddEntry(h, VOKTAG_BASENAMES, VOK_STRING_ARRAY_TYPE, files, 3);
    const int32_t times[] = {0, 1000000000, -1};
    hdrAddEntry(h, VOKTAG_CHANGELOGTIME, VOK_INT32_TYPE, times, 3);
    const int32_t size = 8;
    hdrAddEntry(h, VOKTAG_SIZE, VOK_INT32_TYPE, &size, 1);
    const uint16_t modes[] = {0100644, 040755};
    hdrAddEntry(h, VOKTAG_FILEMODES, VOK_INT16_TYPE, modes, 2);
    const int8_t states[] = {0, -1};
    hdrAddEntry(h, VOKTAG_FILESTATES, VOK_CHAR_TYPE, states, 2);
    hdrAddEntry(h, VOKTAG_FILEINODES, VOK_INT8_TYPE, states, 1);
    hdrAddEntry(h, VOKTAG_SIGMD5, VOK_BIN_TYPE, "\x01\xab'\0z", 5);
    hdrAddI18NString(h, VOKTAG_SUMMARY, "summary", "C");
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Header* h = fixedHeader();
    std::string format(reinterpret_cast<const char*>(data), size);
    format = format.c_str();  // query texts are NUL-terminated
    // Nested arrays multiply their output by design; a few levels keep
    // every run small while still nesting.
    if (std::count(format.begin(), format.end(), '[') > 3)
        return 0;

    const char* error = nullptr;
    char* text = hdrSprintf(h, format.c_str(), tagTable, extensions, &error);
    if ((text == nullptr) == (error == nullptr))
        abort();
    free(text);
    return 0;
}
