// Allocation that never returns NULL, ASCII-only case folding for option and
// tag names, and the shell-like splitting of command texts.
#include "vokutil.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "i18n.h"

// Allocation wrappers turn a failed request into a message and exit status 1, so their callers
// need no check for NULL. The argv functions instead use the plain allocator and return an error
// code, which leaves the decision to their caller. argvParseString splits a text into temporary
// words and hands them to argvCopy, which builds the block the caller receives. The comparisons
// share one folding helper and keep no state.
void vokAllocFailed(size_t size)
{
    // The catalogue text takes an unsigned int; a request beyond it saturates
    // rather than wrapping round to a small, misleading number.
    unsigned shown = size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(size);
    fprintf(stderr, _("memory alloc (%u bytes) returned NULL.\n"), shown);
    fflush(stderr);
    exit(1);
}

void* vokMalloc(size_t size)
{
    // malloc(0) may return NULL without having failed, which would end the program here; asking
    // for one byte rules that out.
    if (size == 0)
        size = 1;
    void* p = malloc(size);
    if (p == nullptr)
        vokAllocFailed(size);
    return p;
}

void* vokCalloc(size_t count, size_t size)
{
    if (count == 0)
        count = 1;
    if (size == 0)
        size = 1;
    void* p = calloc(count, size);
    if (p == nullptr)
        vokAllocFailed(size);
    return p;
}

void* vokRealloc(void* ptr, size_t size)
{
    // With size 0, realloc may free ptr and return NULL, which would look like a failure. A NULL
    // ptr makes this a plain allocation.
    if (size == 0)
        size = 1;
    void* p = realloc(ptr, size);
    if (p == nullptr)
        vokAllocFailed(size);
    return p;
}

char* vokStrdup(const char* text)
{
    size_t size = strlen(text) + 1;
    char* p = static_cast<char*>(malloc(size));
    if (p == nullptr)
        vokAllocFailed(size);
    memcpy(p, text, size);
    return p;
}

namespace {

signed char asciiLower(char c)
{
    return static_cast<signed char>(asciiToLower(c));
}

}  // namespace

int asciiStrCaseCmp(const char* a, const char* b)
{
    if (a == b)
        return 0;
    signed char ca, cb;
    do {
        ca = asciiLower(*a++);
        cb = asciiLower(*b++);
        if (ca == '\0')
            break;
    } while (ca == cb);
    // The loop stops at the first differing pair or at the end of a, so this is 0 only when both
    // texts ended together; if b is shorter, its NUL already differs.
    return ca - cb;
}

int asciiStrNCaseCmp(const char* a, const char* b, size_t n)
{
    if (a == b || n == 0)
        return 0;
    signed char ca, cb;
    do {
        ca = asciiLower(*a++);
        cb = asciiLower(*b++);
        // Counting down before the next read keeps the comparison within n characters: "abc" and
        // "abd" with n = 2 stop after 'b' and give 0.
        if (--n == 0 || ca == '\0')
            break;
    } while (ca == cb);
    return ca - cb;
}

// Measures first, then fills one block: argc + 1 pointers followed by the texts. With 8-byte
// pointers, "ls" and "-l" take 24 + 3 + 3 = 30 bytes. On an error neither output is written.
int argvCopy(int argc, const char* const* argv, int* argcOut, const char*** argvOut)
{
    if (argc < 1 || argv == nullptr)
        return ARGV_ERR_NOWORDS;
    size_t count = static_cast<size_t>(argc);
    size_t bytes = (count + 1) * sizeof(char*);
    for (size_t i = 0; i < count; i++) {
        if (argv[i] == nullptr)
            return ARGV_ERR_NOWORDS;
        bytes += strlen(argv[i]) + 1;
    }

    // One block, so that the caller releases the vector and its words with
    // a single free().
    void* block = malloc(bytes);
    if (block == nullptr)
        return ARGV_ERR_NOMEM;
    const char** vec = static_cast<const char**>(block);
    char* dst = reinterpret_cast<char*>(vec + count + 1);
    for (size_t i = 0; i < count; i++) {
        size_t len = strlen(argv[i]) + 1;
        memcpy(dst, argv[i], len);
        vec[i] = dst;
        dst += len;
    }
    vec[count] = nullptr;

    if (argvOut)
        *argvOut = vec;
    else
        free(block);
    if (argcOut)
        *argcOut = argc;
    return 0;
}

int argvParseString(const char* text, int* argcOut, const char*** argvOut)
{
    constexpr int kTableStep = 5;
    size_t len = strlen(text);
    // Words never take more room than the text they came from, plus one NUL.
    char* buf = static_cast<char*>(calloc(len + 1, 1));
    if (buf == nullptr)
        return ARGV_ERR_NOMEM;
    int tableSize = kTableStep;
    const char** table = static_cast<const char**>(malloc(tableSize * sizeof(char*)));
    if (table == nullptr) {
        free(buf);
        return ARGV_ERR_NOMEM;
    }

    int rc = 0;
    int argc = 0;
    char quote = '\0';
    char* word = buf;
    char* out = buf;
    for (const char* p = text; *p != '\0'; p++) {
        if (quote != '\0' && *p == quote) {
            quote = '\0';
        } else if (quote != '\0') {
            if (*p == '\\') {
                p++;
                if (*p == '\0') {
                    rc = ARGV_ERR_BADQUOTE;
                    break;
                }
                // Within quotes a backslash escapes only the active quote character; before
                // anything else it stays in the word along with that character.
                if (*p != quote)
                    *out++ = '\\';
            }
            *out++ = *p;
        } else if (isspace(static_cast<unsigned char>(*p))) {
            if (out == word)
                continue;
            table[argc++] = word;
            // Growing as soon as the table is full leaves a free slot for the last word, which is
            // added after the loop.
            if (argc == tableSize) {
                tableSize += kTableStep;
                void* grown = realloc(table, tableSize * sizeof(char*));
                // A failed realloc leaves the old table allocated, so the common exit below still
                // frees it.
                if (grown == nullptr) {
                    rc = ARGV_ERR_NOMEM;
                    break;
                }
                table = static_cast<const char**>(grown);
            }
            // The zero already in the buffer ends the word just counted.
            word = ++out;
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == '\\') {
            p++;
            if (*p == '\0') {
                rc = ARGV_ERR_BADQUOTE;
                break;
            }
            *out++ = *p;
        } else {
            *out++ = *p;
        }
    }

    if (rc == 0) {
        // An unclosed quote at the end counts as closed.
        if (out != word)
            table[argc++] = word;
        rc = argvCopy(argc, table, argcOut, argvOut);
    }
    free(table);
    free(buf);
    return rc;
}
