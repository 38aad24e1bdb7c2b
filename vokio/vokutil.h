// Allocation that never fails, ASCII case-insensitive comparison and the
// splitting of a command text into an argument vector.
#ifndef VOK_VOKIO_VOKUTIL_H
#define VOK_VOKIO_VOKUTIL_H

#include <cstddef>

// Each returns usable memory or ends the program with status 1 after
// printing "memory alloc (%u bytes) returned NULL.\n" to standard error.
// A size (or count) of 0 is taken as 1. Free the result with free().
void* vokMalloc(size_t size);
void* vokCalloc(size_t count, size_t size);
void* vokRealloc(void* ptr, size_t size);
char* vokStrdup(const char* text);  // text must not be NULL
[[noreturn]] void vokAllocFailed(size_t size);

// Compare ASCII letters regardless of case (only 'A'..'Z' fold, whatever the
// locale); other bytes compare as signed chars. Same pointer gives 0.
int asciiStrCaseCmp(const char* a, const char* b);
int asciiStrNCaseCmp(const char* a, const char* b, size_t n);
// Only the 26 ASCII capitals fold: names must compare the same in every
// locale (a Turkish 'I' must not break "Install").
inline char asciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Space, tab, line feed, carriage return, form feed and vertical tab, in
// every locale.
inline bool asciiIsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

enum {
    ARGV_ERR_NOWORDS = -10,
    ARGV_ERR_BADQUOTE = -15,
    ARGV_ERR_NOMEM = -21,
};

// Splits `text` into words with shell-like quoting and backslash escapes.
// On success (0) stores the word count and one malloc'ed block holding the
// NULL-terminated pointer array followed by the words; free it once. Either
// output may be NULL. Errors: ARGV_ERR_*; nothing is returned then.
int argvParseString(const char* text, int* argcOut, const char*** argvOut);

// Copies the first `argc` entries of `argv` into one block as above.
int argvCopy(int argc, const char* const* argv, int* argcOut, const char*** argvOut);

#endif
