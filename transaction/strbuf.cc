// The growable text buffer.
#include "strbuf.h"

#include <cstdlib>
#include <cstring>

#include "vokutil.h"

namespace {

// Builds text by appending to a heap buffer that records its end and its remaining room, so an
// append never scans the text already there. Truncating and stripping just move the end back, and
// later appends reuse that room.
constexpr int32_t kStep = 1024;

}  // namespace

StringBuffer* strbufNew(void)
{
    auto* sb = static_cast<StringBuffer*>(vokCalloc(1, sizeof(StringBuffer)));
    sb->buf = static_cast<char*>(vokCalloc(kStep, 1));
    sb->tail = sb->buf;
    sb->allocated = kStep;
    sb->free = kStep;
    return sb;
}

StringBuffer* strbufFree(StringBuffer* sb)
{
    if (sb) {
        free(sb->buf);
        free(sb);
    }
    return nullptr;
}

void strbufTruncate(StringBuffer* sb)
{
    sb->buf[0] = '\0';
    sb->tail = sb->buf;
    sb->free = sb->allocated;
}

void strbufStripTrailing(StringBuffer* sb)
{
    while (sb->tail > sb->buf && asciiIsSpace(sb->tail[-1])) {
        sb->tail--;
        sb->free++;
    }
    *sb->tail = '\0';
}

char* strbufGet(StringBuffer* sb)
{
    return sb->buf;
}

void strbufAppend(StringBuffer* sb, const char* text, int newline)
{
    const size_t length = strlen(text);
    const size_t used = static_cast<size_t>(sb->allocated - sb->free);
    const size_t needed = used + length + (newline ? 1 : 0) + 1;
    if (needed > static_cast<size_t>(sb->allocated)) {
        // The margin of one step keeps the size, once rounded up, within int32_t.
        if (needed > static_cast<size_t>(INT32_MAX) - kStep)
            vokAllocFailed(needed);
        size_t grown = (needed + kStep - 1) / kStep * kStep;
        const size_t doubled = 2 * static_cast<size_t>(sb->allocated);
        if (doubled > grown && doubled <= static_cast<size_t>(INT32_MAX))
            grown = doubled;
        sb->buf = static_cast<char*>(vokRealloc(sb->buf, grown));
        // The used count must survive the growth: with 1000 of 1024 bytes used, 100 more need
        // 1101, the buffer doubles to 2048, and free goes from 24 to 1048.
        sb->free += static_cast<int32_t>(grown) - sb->allocated;
        sb->allocated = static_cast<int32_t>(grown);
        // The block may have moved, so tail is rebuilt from the offset taken earlier.
        sb->tail = sb->buf + used;
    }
    memcpy(sb->tail, text, length);
    sb->tail += length;
    sb->free -= static_cast<int32_t>(length);
    if (newline) {
        *sb->tail++ = '\n';
        sb->free--;
    }
    *sb->tail = '\0';
}
