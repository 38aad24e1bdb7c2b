// Helpers the query-format tests share: header entries written as plain
// values, and one expansion as an expected text or error.
#ifndef VOK_TESTS_HEADER_QFMTTEST_H
#define VOK_TESTS_HEADER_QFMTTEST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hdrtest.h"
#include "qfmt.h"

namespace qfmttest {

// One header entry: a tag, its type and its values as text (strings),
// numbers (integers) or bytes (binary data).
struct Entry {
    int32_t tag;
    int32_t type;
    std::vector<std::string> strings;
    std::vector<int64_t> numbers;
    std::string bytes;
};

inline Entry str(int32_t tag, std::string s)
{
    return {tag, VOK_STRING_TYPE, {std::move(s)}, {}, {}};
}
inline Entry strs(int32_t tag, std::vector<std::string> s)
{
    return {tag, VOK_STRING_ARRAY_TYPE, std::move(s), {}, {}};
}
inline Entry ints(int32_t tag, int32_t type, std::vector<int64_t> n)
{
    return {tag, type, {}, std::move(n), {}};
}
inline Entry i32(int32_t tag, std::vector<int64_t> n)
{
    return ints(tag, VOK_INT32_TYPE, std::move(n));
}
inline Entry bin(int32_t tag, std::string b)
{
    return {tag, VOK_BIN_TYPE, {}, {}, std::move(b)};
}

// Packs one Entry into the form hdrAddEntry takes for its type, then adds it. The type decides
// which of the three value members is read and the other two are ignored, so an Entry built by
// hand must fill the member that fits its type.
inline void add(Header* h, const Entry& e)
{
    int ok = 0;
    switch (e.type) {
    case VOK_STRING_TYPE:
        // at(0) throws for an Entry without a string instead of reading past the vector.
        ok = hdrAddEntry(h, e.tag, e.type, e.strings.at(0).c_str(), 1);
        break;
    case VOK_STRING_ARRAY_TYPE: {
        // These pointers borrow from e.strings, which outlives the call.
        std::vector<const char*> p;
        for (const std::string& s : e.strings)
            p.push_back(s.c_str());
        ok = hdrAddEntry(h, e.tag, e.type, p.data(), static_cast<int32_t>(p.size()));
        break;
    }
    case VOK_BIN_TYPE:
        ok = hdrAddEntry(h, e.tag, e.type, e.bytes.data(), static_cast<int32_t>(e.bytes.size()));
        break;
    // Integers are laid end to end in host byte order at the width of their type: {1, 2} becomes 8
    // bytes as INT32, 4 as INT16 and 2 for the remaining types, which keep the low byte of each
    // number.
    default: {
        std::string raw;
        for (int64_t n : e.numbers) {
            if (e.type == VOK_INT32_TYPE) {
                int32_t v = static_cast<int32_t>(n);
                raw.append(reinterpret_cast<const char*>(&v), sizeof v);
            } else if (e.type == VOK_INT16_TYPE) {
                uint16_t v = static_cast<uint16_t>(n);
                raw.append(reinterpret_cast<const char*>(&v), sizeof v);
            } else {
                raw += static_cast<char>(n);
            }
        }
        // The count is in values, not bytes, so {1, 2} passes 2 whatever the width.
        ok = hdrAddEntry(h, e.tag, e.type, raw.data(), static_cast<int32_t>(e.numbers.size()));
        break;
    }
    }
    // A refused entry fails the test but does not stop it.
    EXPECT_EQ(ok, 1) << "adding tag " << e.tag;
}

inline hdrtest::HeaderPtr makeHeader(const std::vector<Entry>& entries)
{
    hdrtest::HeaderPtr h(hdrNew());
    for (const Entry& e : entries)
        add(h.get(), e);
    return h;
}

// The outcome of one expansion: the text, or "error: " and the message.
inline std::string expand(Header* h, const std::string& format,
                          const FormatExtension* extensions = builtinFormats,
                          const TagTableEntry* tags = tagTable)
{
    const char* error = nullptr;
    char* text = hdrSprintf(h, format.c_str(), tags, extensions, &error);
    if (text == nullptr)
        return std::string("error: ") + (error != nullptr ? error : "(no message)");
    // The text is copied first because the returned buffer has to be freed here.
    std::string out(text);
    free(text);
    return out;
}

}  // namespace qfmttest

#endif
