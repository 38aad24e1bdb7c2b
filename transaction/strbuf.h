// A growable text buffer, always NUL-terminated.
#ifndef VOK_TRANSACTION_STRBUF_H
#define VOK_TRANSACTION_STRBUF_H

#include <cstdint>

// Invariants: tail == buf + (allocated - free) and *tail == '\0'; the byte
// holding the terminating NUL counts as free. The buffer only grows.
struct StringBuffer {
    char* buf;
    char* tail;
    int32_t allocated;
    int32_t free;
};

// An empty buffer of 1024 zeroed bytes.
StringBuffer* strbufNew(void);
// Frees the text and the record; NULL is accepted. Always NULL.
StringBuffer* strbufFree(StringBuffer* sb);
// Empties the text; the allocation stays.
void strbufTruncate(StringBuffer* sb);
// Removes trailing white space (space, \t, \n, \r, \f, \v).
void strbufStripTrailing(StringBuffer* sb);
// The buffer's own text, valid until the next append or free.
char* strbufGet(StringBuffer* sb);
// Appends text and, when newline is 1, a line feed. A buffer too small grows
// to the larger of twice its size and the size needed rounded up to 1024
// bytes, so n appended bytes cost O(n).
void strbufAppend(StringBuffer* sb, const char* text, int newline);

#endif
