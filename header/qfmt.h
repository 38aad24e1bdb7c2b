// Query formats: text templates expanded against one header, and the
// tables of named output formats and computed tags they can use.
#ifndef VOK_HEADER_QFMT_H
#define VOK_HEADER_QFMT_H

#include <cstdint>

#include "header.h"

enum FormatExtensionKind : int32_t {
    FORMAT_EXT_END = 0,     // ends a table
    FORMAT_EXT_FORMAT = 1,  // a named output format, as written after ':'
    FORMAT_EXT_CHAIN = 2,   // u.more is the next table, searched next
    FORMAT_EXT_TAG = 3,     // a computed tag, named with its "VOKTAG_" prefix
};

// A computed tag: 0 with the value in *type, *data and *count when the
// tag has one, nonzero when it has none. *freeData set nonzero means *data
// is a block the engine frees with free() when the expansion ends. The
// engine calls it at most once per expansion once it gave a value; a call
// that gave none is repeated at the next reference.
using TagFunction = int (*)(Header* h, int32_t* type, const void** data, int32_t* count,
                            int* freeData);

// A named output format for one value: type and data describe it (every
// integer comes as VOK_INT32_TYPE with a pointer to the value, a single
// string as VOK_STRING_ARRAY_TYPE with the text itself as data, an element
// of a string array as VOK_STRING_TYPE with that text, binary data as
// VOK_BIN_TYPE with its byte count in element). printfPrefix is a writable
// buffer holding "%" and the reference's flags, width and precision, with
// room for at least 8 more characters; padding is the sum of the width and
// the precision. Returns a new text (the engine frees it with free()), or
// NULL for the default formatting.
using FormatFunction = char* (*)(int32_t type, const void* data, char* printfPrefix,
                                 int padding, int element);

struct FormatExtension {
    FormatExtensionKind type;
    const char* name;  // NULL for the end and chain entries
    union {
        const void* generic;
        TagFunction tagFunction;
        FormatFunction formatFunction;
        const FormatExtension* more;
    } u;
};

// "octal", "hex", "date", "day" and "shescape", then the end entry. Other
// tables end with a chain entry to it to keep these formats.
extern const FormatExtension builtinFormats[];

// The widest field width or precision a reference may ask for.
inline constexpr int QFMT_MAX_WIDTH = 4096;

// Expands format against h through the header's own vector: tags is a tag
// table ending with a pair whose name is NULL (normally tagTable; NULL
// means none), extensions the first table of a chain (NULL means none).
// Returns the text, which the caller frees with free(); on a syntax error
// NULL, and when errorText is not NULL it points at the translated message,
// which is not to be freed (it is left alone on success). NULL too when h
// or format is NULL. format itself is never changed.
char* hdrSprintf(Header* h, const char* format, const TagTableEntry* tags,
                 const FormatExtension* extensions, const char** errorText);

// Helpers for format functions: text or an integer (conversion 'd', 'o'
// or 'x') formatted with the flags, width and precision of a printfPrefix
// as handed to the function. Flags the conversion does not define are
// dropped; a prefix that is not "%" and valid flags counts as plain "%".
// Each returns a new text to free with free().
char* qfmtString(const char* printfPrefix, const char* text);
char* qfmtInteger(const char* printfPrefix, char conversion, int32_t value);

#endif
