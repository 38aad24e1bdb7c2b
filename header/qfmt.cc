// Query-format expansion: the parsed tokens of a format turned into text
// against one header, with computed tags cached for the expansion.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "header_internal.h"
#include "i18n.h"
#include "qfmt_internal.h"
#include "vokutil.h"

namespace {

// Expands a query format in two stages: qfmtParse turns the text into tokens, then an Expander
// walks them and appends to one string. The walk in list passes arrays to array, which calls list
// again with each element index, and tag references to reference, which prints one element. Values
// come through fetch, whose two caches keep the data until the Expander is destroyed. The header
// has to outlive the Expander, because computed tags and the final cleanup both use it.
constexpr char NONE_TEXT[] = "(none)";

struct Value {
    bool has = false;
    int32_t type = VOK_NULL_TYPE;
    const void* data = nullptr;
    int32_t count = 0;
};

class Expander {
public:
    Expander(Header* h, size_t cells) : h_(h), cells_(cells) {}
    ~Expander()
    {
        // A cell owns a block only when its function gave a value and set freeData; other data is
        // not the engine's to free.
        for (const ExtensionCacheCell& c : cells_) {
            if (c.avail && c.freeData)
                free(const_cast<void*>(c.data));
        }
        for (const auto& [tag, v] : plain_) {
            if (v.has)
                hdrFreeTagData(h_, v.data, v.type);
        }
    }
    // A copy would free the same cached blocks again in its own destructor.
    Expander(const Expander&) = delete;
    Expander& operator=(const Expander&) = delete;

    void list(const std::vector<Token>& tokens, int element, std::string* out);

private:
    Value fetch(const TagReference& ref);
    void array(const std::vector<Token>& body, std::string* out);
    void reference(const TagReference& ref, int element, std::string* out);

    Header* h_;
    std::vector<ExtensionCacheCell> cells_;
    // Every tag is fetched once per expansion, however many elements or
    // references use it.
    std::unordered_map<int32_t, Value> plain_;
};

Value Expander::fetch(const TagReference& ref)
{
    Value v;
    if (ref.function != nullptr) {
        // The cell number is the entry's index in the extension list, so cells_ needs one cell per
        // list entry; headerSprintf sizes it from the same list it gives the parser.
        ExtensionCacheCell& c = cells_[static_cast<size_t>(ref.cell)];
        if (!c.avail) {
            int32_t type = VOK_NULL_TYPE, count = 0;
            const void* data = nullptr;
            int freeData = 0;
            // The outputs go to locals first, so whatever a failing call wrote stays out of the
            // cell.
            if (ref.function(h_, &type, &data, &count, &freeData) == 0) {
                c.type = type;
                c.data = data;
                c.count = count;
                c.freeData = freeData;
                c.avail = true;
            }
        }
        if (c.avail) {
            v.has = true;
            v.type = c.type;
            v.data = c.data;
            v.count = c.count;
        }
        return v;
    }
    auto found = plain_.find(ref.tag);
    if (found != plain_.end())
        return found->second;
    v.has = hdrGetEntry(h_, ref.tag, &v.type, &v.data, &v.count) != 0;
    // A miss is cached too, with has false: later references skip the lookup and the destructor
    // skips the free.
    plain_.emplace(ref.tag, v);
    return v;
}

void Expander::list(const std::vector<Token>& tokens, int element, std::string* out)
{
    for (const Token& t : tokens) {
        switch (t.kind) {
        case TokenKind::LITERAL:
            out->append(t.text);
            break;
        case TokenKind::TAG:
            reference(t.ref, element, out);
            break;
        case TokenKind::ARRAY:
            array(t.body, out);
            break;
        case TokenKind::CONDITION: {
            // A computed tag makes the condition hold without being called, even when it would
            // turn out to have no value. An unknown name takes the else-branch.
            bool holds = t.known && (t.ref.function != nullptr || hdrHasEntry(h_, t.ref.tag));
            // The branch keeps the current element, so a condition inside an array prints values
            // of the same round.
            list(holds ? t.body : t.orElse, element, out);
            break;
        }
        }
    }
}

// Repeats the body once per value of its first tag reference that has
// values (references marked '=' or '#' do not count).
void Expander::array(const std::vector<Token>& body, std::string* out)
{
    // -1 means that no reference had a value, which prints "(none)" once, while a tag with a count
    // of 0 prints nothing. Only references directly in the body are looked at, so a body of just
    // literals, conditions or inner arrays prints "(none)" as well.
    int32_t n = -1;
    for (const Token& t : body) {
        if (t.kind != TokenKind::TAG || t.ref.justOne || t.ref.arrayCount)
            continue;
        Value v = fetch(t.ref);
        if (v.has) {
            n = v.count;
            break;
        }
    }
    if (n < 0) {
        out->append(NONE_TEXT);
        return;
    }
    // With 3 values in the first tag and 2 in another array tag, the third round prints the other
    // one as missing.
    for (int32_t i = 0; i < n; i++)
        list(body, i, out);
}

std::string hexBytes(const unsigned char* bytes, int32_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * static_cast<size_t>(count > 0 ? count : 0));
    for (int32_t i = 0; i < count; i++) {
        // High half first: byte 0x3a becomes "3a".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

void Expander::reference(const TagReference& ref, int element, std::string* out)
{
    Value v = fetch(ref);
    if (ref.justOne)
        element = 0;
    int32_t number = 0;
    // The count replaces the value as a single INT32, and a missing tag counts as 1. The variable
    // number is declared outside this block because v.data still points at it during formatting.
    if (ref.arrayCount) {
        number = v.has ? v.count : 1;
        v.has = true;
        v.type = VOK_INT32_TYPE;
        v.data = &number;
        v.count = 1;
        element = 0;
    }
    // Only these types are indexed by element. A single string or a binary value ignores the index
    // and so repeats in every round of an array.
    bool isArrayType = v.type == VOK_CHAR_TYPE || v.type == VOK_INT8_TYPE ||
                       v.type == VOK_INT16_TYPE || v.type == VOK_INT32_TYPE ||
                       v.type == VOK_STRING_ARRAY_TYPE;
    // Elements past a tag's own values (an array over tags of different
    // lengths) print as a missing value.
    if (!v.has || v.data == nullptr || (isArrayType && element >= v.count)) {
        // From here on the placeholder is an ordinary string and passes through the format
        // function and the flags: a width of 10 puts four spaces before "(none)".
        v.type = VOK_STRING_TYPE;
        v.data = NONE_TEXT;
        v.count = 1;
    }

    auto callFormat = [&](int32_t type, const void* data, int arg) -> bool {
        if (ref.format == nullptr)
            return false;
        std::vector<char> prefix(ref.printfPrefix.begin(), ref.printfPrefix.end());
        // The zero bytes end the copied text and leave the room for appended characters that
        // FormatFunction promises. Each call gets a fresh copy, so ref.printfPrefix stays as
        // parsed.
        prefix.resize(prefix.size() + 16, '\0');
        char* text = ref.format(type, data, prefix.data(), ref.pad, arg);
        if (text == nullptr)
            return false;
        out->append(text);
        free(text);
        return true;
    };

    switch (v.type) {
    case VOK_CHAR_TYPE:
    case VOK_INT8_TYPE:
    case VOK_INT16_TYPE:
    case VOK_INT32_TYPE: {
        // Narrow values are widened here: 16-bit ones as unsigned, so 0xffff prints as 65535, and
        // 8-bit ones as signed, so 0xff prints as -1.
        int32_t value;
        if (v.type == VOK_INT32_TYPE)
            value = static_cast<const int32_t*>(v.data)[element];
        else if (v.type == VOK_INT16_TYPE)
            value = static_cast<const uint16_t*>(v.data)[element];
        else
            value = static_cast<const int8_t*>(v.data)[element];
        if (!callFormat(VOK_INT32_TYPE, &value, element))
            out->append(formatInteger(ref.flags, 'd', value));
        break;
    }
    case VOK_STRING_TYPE:
        if (!callFormat(VOK_STRING_ARRAY_TYPE, v.data, element))
            out->append(formatText(ref.flags, static_cast<const char*>(v.data)));
        break;
    case VOK_STRING_ARRAY_TYPE: {
        const char* s = static_cast<const char* const*>(v.data)[element];
        if (!callFormat(VOK_STRING_TYPE, s, element))
            out->append(formatText(ref.flags, s));
        break;
    }
    case VOK_BIN_TYPE:
        if (!callFormat(VOK_BIN_TYPE, v.data, v.count))
            out->append(hexBytes(static_cast<const unsigned char*>(v.data), v.count));
        break;
    default:
        out->append(_("(unknown type)"));
        break;
    }
}

}  // namespace

char* headerSprintf(Header* h, const char* format, const TagTableEntry* tags,
                    const FormatExtension* extensions, const char** errorText)
{
    if (format == nullptr)
        return nullptr;
    std::vector<const FormatExtension*> chain = extensionList(extensions);
    std::vector<Token> tokens;
    // The token list may be partly filled after an error; returning here keeps half a format from
    // being expanded.
    if (const char* error = qfmtParse(format, tags, chain, &tokens)) {
        if (errorText != nullptr)
            *errorText = _(error);
        return nullptr;
    }
    std::string text;
    {
        // The scope releases the cached data before the result is copied out; text holds its own
        // characters by then.
        Expander expander(h, chain.size());
        expander.list(tokens, 0, &text);
    }
    return qfmtNewText(text);
}

char* hdrSprintf(Header* h, const char* format, const TagTableEntry* tags,
                 const FormatExtension* extensions, const char** errorText)
{
    // A header whose vector has no formatter gives NULL as well, without an error text.
    if (h == nullptr || h->vector.hdrSprintf == nullptr)
        return nullptr;
    return h->vector.hdrSprintf(h, format, tags, extensions, errorText);
}
