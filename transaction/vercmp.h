// Comparison of version and release texts, and of two package headers by
// epoch, version and release.
#ifndef VOK_TRANSACTION_VERCMP_H
#define VOK_TRANSACTION_VERCMP_H

#include "header.h"

// Compares two version (or release, or epoch) texts segment by segment:
// runs of digits compare as numbers, runs of letters bytewise, and every
// other byte only separates segments. a and b must not be NULL. Only the
// sign of the result means anything: negative when a is older, 0 when
// equal, positive when a is newer.
//
// This is not an ordering: a segment missing or of the other kind makes the
// first text the older one whichever comes first ("1.0a" and "1.0.1" are
// each older than the other), so it must never serve as a sort or map
// comparator.
int vokVersionCompare(const char* a, const char* b);

// The epoch of h: a pointer into the header, or NULL when it has none (or
// one that is not an INT32).
const int32_t* hdrGetEpoch(Header* h);

// Compares two headers by epoch (a header with one is newer than one
// without; both: as signed numbers), then version, then release, with
// vokVersionCompare. A missing version or release reads as the empty text.
// -1, 0 or 1 (a is newer).
int hdrCompareEVR(Header* a, Header* b);

#endif
