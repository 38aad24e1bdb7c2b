// Small helpers the header tests share: blobs in exact-size buffers, so
// that AddressSanitizer sees any read past them, and entry values as
// plain C++ values.
#ifndef VOK_TESTS_HEADER_HDRTEST_H
#define VOK_TESTS_HEADER_HDRTEST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "header_internal.h"

namespace hdrtest {

// A malloc'ed copy of bytes, exactly as long.
struct Buffer {
    void* p;
    // An empty text still gets one byte, since malloc(0) may return null.
    explicit Buffer(const std::string& bytes) : p(malloc(bytes.size() ? bytes.size() : 1))
    {
        memcpy(p, bytes.data(), bytes.size());
    }
    ~Buffer() { free(p); }
    // Two copies would free the same block, so copying is ruled out.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

// A header has to be released by hdrFree. The default deleter of unique_ptr would call delete on
// it.
struct HeaderDeleter {
    void operator()(Header* h) const { hdrFree(h); }
};
using HeaderPtr = std::unique_ptr<Header, HeaderDeleter>;

// The buffer is freed on return, so the header must hold no pointer into it. The result is null
// when the loader refuses the blob.
inline HeaderPtr copyLoad(const std::string& blob)
{
    Buffer b(blob);
    return HeaderPtr(hdrCopyLoad(b.p));
}

// A blob starts with two big-endian 32-bit counts, of 16-byte index entries and of data bytes. One
// entry with 4 bytes of data makes 8 + 16 + 4 = 28.
inline size_t blobSize(const void* blob)
{
    const unsigned char* p = static_cast<const unsigned char*>(blob);
    auto get = [&](int at) {
        return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
               p[at + 3];
    };
    return 8 + 16 * size_t{get(0)} + get(4);
}

// The unloaded blob as bytes; "" when unloading failed.
inline std::string unload(Header* h)
{
    void* blob = hdrUnload(h);
    if (blob == nullptr)
        return "";
    // The length is given because a blob has zero bytes inside.
    std::string s(static_cast<const char*>(blob), blobSize(blob));
    free(blob);
    return s;
}

// The answers in angle brackets keep a missing tag apart from an empty string. An entry of another
// type also fails the test. The text lies in the header and is not freed here.
inline std::string getString(Header* h, int32_t tag)
{
    int32_t type = -1, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(h, tag, &type, &data, &count))
        return "<none>";
    EXPECT_EQ(type, VOK_STRING_TYPE) << "tag " << tag;
    return type == VOK_STRING_TYPE ? static_cast<const char*>(data) : "<not a string>";
}

// The tag must hold an array of strings, as the data is read as pointers. A missing tag gives an
// empty list. The strings are copied before hdrFreeData releases the array.
inline std::vector<std::string> getStrings(Header* h, int32_t tag)
{
    int32_t type = -1, count = 0;
    const void* data = nullptr;
    std::vector<std::string> out;
    if (!hdrGetEntry(h, tag, &type, &data, &count))
        return out;
    const char* const* strings = static_cast<const char* const*>(data);
    for (int32_t i = 0; i < count; i++)
        out.emplace_back(strings[i]);
    hdrFreeData(data, type);
    return out;
}

// Widens 8, 16 and 32-bit integers with their sign, so a stored 16-bit 0xffff reads as -1. A
// missing tag and an entry of another type both give an empty list.
inline std::vector<int32_t> getInts(Header* h, int32_t tag)
{
    int32_t type = -1, count = 0;
    const void* data = nullptr;
    std::vector<int32_t> out;
    if (!hdrGetEntry(h, tag, &type, &data, &count))
        return out;
    for (int32_t i = 0; i < count; i++) {
        if (type == VOK_INT32_TYPE)
            out.push_back(static_cast<const int32_t*>(data)[i]);
        else if (type == VOK_INT16_TYPE)
            out.push_back(static_cast<const int16_t*>(data)[i]);
        else if (type == VOK_INT8_TYPE || type == VOK_CHAR_TYPE)
            out.push_back(static_cast<const int8_t*>(data)[i]);
    }
    return out;
}

// The tags an iterator yields, in order.
inline std::vector<int32_t> iteratedTags(Header* h)
{
    std::vector<int32_t> tags;
    HeaderIterator* hi = hdrInitIterator(h);
    int32_t tag, type, count;
    const void* data;
    while (hdrNextIterator(hi, &tag, &type, &data, &count)) {
        tags.push_back(tag);
        // Each entry's data is released before the iterator moves on to the next.
        hdrFreeData(data, type);
    }
    hdrFreeIterator(hi);
    return tags;
}

}  // namespace hdrtest

#endif
