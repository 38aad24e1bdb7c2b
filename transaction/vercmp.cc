// Version comparison, and the comparison of two headers by epoch, version
// and release.
#include "vercmp.h"

#include <cstring>

#include "hdrutil.h"

namespace {

// Plain ASCII classes: bytes 0x80-0xFF are separators whatever the locale.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isSegmentChar(char c)
{
    return isDigit(c) || isLetter(c);
}

// Stops at the NUL or at the first byte outside the class; 0 means that no segment of this kind
// starts at p.
size_t runLength(const char* p, bool (*in)(char))
{
    size_t n = 0;
    while (p[n] && in(p[n]))
        n++;
    return n;
}

// strcmp of the two segments as if each were cut out and NUL-terminated.
int compareSegments(const char* a, size_t alen, const char* b, size_t blen)
{
    size_t n = alen < blen ? alen : blen;
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    }
    // One segment is a prefix of the other here, so the longer one wins: its next byte is compared
    // with the NUL the shorter would have, and "a" against "ab" gives -98.
    if (alen == blen)
        return 0;
    return alen < blen ? -static_cast<unsigned char>(b[n]) : static_cast<unsigned char>(a[n]);
}

}  // namespace

int vokVersionCompare(const char* a, const char* b)
{
    if (strcmp(a, b) == 0)
        return 0;
    const char* one = a;
    const char* two = b;
    // An empty text skips the loop and is settled by the tests at the end: "" against "1" gives
    // -1.
    if (*one && *two) {
        for (;;) {
            while (*one && !isSegmentChar(*one))
                one++;
            while (*two && !isSegmentChar(*two))
                two++;
            // The first text alone decides the kind of the segment.
            const bool numeric = isDigit(*one);
            bool (*kind)(char) = numeric ? isDigit : isLetter;
            size_t len1 = runLength(one, kind);
            size_t len2 = runLength(two, kind);
            // A segment missing, or of the other kind, on either side makes
            // the first text the older one.
            if (len1 == 0 || len2 == 0)
                return -1;
            const char* seg1 = one;
            const char* seg2 = two;
            one += len1;
            two += len2;
            if (numeric) {
                // Without leading zeros the longer number is the larger, so no conversion is
                // needed and no length can overflow. "1.10" against "1.9" is decided by 2 digits
                // to 1, "007" equals "7", and "0" shrinks to an empty segment that equals "00".
                while (len1 > 0 && *seg1 == '0') {
                    seg1++;
                    len1--;
                }
                while (len2 > 0 && *seg2 == '0') {
                    seg2++;
                    len2--;
                }
                if (len1 != len2)
                    return len1 > len2 ? 1 : -1;
            }
            int rc = compareSegments(seg1, len1, seg2, len2);
            if (rc != 0)
                return rc;
            // Whichever text has bytes left after equal segments is the newer, even if they are
            // mere separators: "1.0" against "1.0." gives -1.
            if (*one == '\0' || *two == '\0')
                break;
        }
    }
    if (*one == '\0' && *two == '\0')
        return 0;
    return *one ? 1 : -1;
}

const int32_t* hdrGetEpoch(Header* h)
{
    int32_t type = VOK_NULL_TYPE, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(h, VOKTAG_EPOCH, &type, &data, &count))
        return nullptr;
    // An entry of another type or without a value counts as no epoch; its data is released here
    // because the caller never sees it.
    if (type != VOK_INT32_TYPE || count < 1) {
        hdrFreeData(data, type);
        return nullptr;
    }
    return static_cast<const int32_t*>(data);
}

int hdrCompareEVR(Header* a, Header* b)
{
    const int32_t* epochA = hdrGetEpoch(a);
    const int32_t* epochB = hdrGetEpoch(b);
    // A missing epoch is not the same as epoch 0: a header with epoch 0 is newer than one without,
    // whatever their versions.
    if (epochA && !epochB)
        return 1;
    if (epochB && !epochA)
        return -1;
    if (epochA && epochB && *epochA != *epochB)
        return *epochA < *epochB ? -1 : 1;

    const char *versionA = nullptr, *releaseA = nullptr, *versionB = nullptr, *releaseB = nullptr;
    hdrGetNVR(a, nullptr, &versionA, &releaseA);
    hdrGetNVR(b, nullptr, &versionB, &releaseB);
    int rc = vokVersionCompare(versionA ? versionA : "", versionB ? versionB : "");
    if (rc == 0)
        rc = vokVersionCompare(releaseA ? releaseA : "", releaseB ? releaseB : "");
    // The text comparison may return a byte difference such as -98, so the sign alone is passed
    // on.
    return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}
