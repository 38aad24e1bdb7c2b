// The parsed form of a query format and the printf flags of its tag
// references, shared by the parser, the expansion and the built-in formats.
#ifndef VOK_HEADER_QFMT_INTERNAL_H
#define VOK_HEADER_QFMT_INTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qfmt.h"

// The flags, width and precision between '%' and '{', taken apart so that
// nothing but these reaches the C library's formatting.
struct PrintfFlags {
    bool left = false;   // '-'
    bool plus = false;   // '+'
    bool space = false;  // ' '
    bool alt = false;    // '#'
    bool zero = false;   // '0'
    int width = -1;      // -1: none
    int precision = -1;  // -1: none
};

enum class FlagsResult { OK, BAD, TOO_WIDE };

// Parses flags (without the '%'): any of "-+ #0", then a width, then '.'
// and an optional precision. *pad gets the width plus the precision.
FlagsResult parsePrintfFlags(std::string_view text, PrintfFlags* out, int* pad);

// text (all of it, NUL bytes included) padded and cut as "%s" with flags
// would, and an integer as "%d", "%o" or "%x" would.
std::string formatText(const PrintfFlags& f, std::string_view text);
std::string formatInteger(const PrintfFlags& f, char conversion, int32_t value);

// A copy of text in a block for the caller to free with free().
char* qfmtNewText(const std::string& text);

// The entries of an extension chain in search order, chain entries
// included: one cache cell each during an expansion.
std::vector<const FormatExtension*> extensionList(const FormatExtension* first);

struct ExtensionCacheCell {
    int32_t type = 0;
    int32_t count = 0;
    bool avail = false;  // the function gave its value
    int freeData = 0;
    const void* data = nullptr;
};

// How deep arrays and condition branches may lie inside each other.
inline constexpr int QFMT_MAX_NESTING = 256;

enum class TokenKind { LITERAL, TAG, ARRAY, CONDITION };

struct TagReference {
    int32_t tag = 0;
    TagFunction function = nullptr;  // a computed tag
    int cell = -1;                   // its cache cell
    bool justOne = false;            // '=': always element 0
    bool arrayCount = false;         // '#': the number of values
    std::string printfPrefix;        // "%" and the flags as written
    PrintfFlags flags;
    int pad = 0;
    FormatFunction format = nullptr;
};

struct Token {
    TokenKind kind = TokenKind::LITERAL;
    std::string text;           // LITERAL
    TagReference ref;           // TAG; CONDITION: the tag it tests
    bool known = false;         // CONDITION: the name was found
    std::vector<Token> body;    // ARRAY; CONDITION: the if-branch
    std::vector<Token> orElse;  // CONDITION
};

// Parses format into tokens, resolving names through the extension list
// and the tag table (NULL: none). NULL on success, else the untranslated
// message of the first error.
const char* qfmtParse(std::string_view format, const TagTableEntry* tags,
                      const std::vector<const FormatExtension*>& extensions,
                      std::vector<Token>* tokens);

#endif
