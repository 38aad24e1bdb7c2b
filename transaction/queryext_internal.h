// The computed tags and formats of the extension table, for the table and
// the units that build on them.
#ifndef VOK_TRANSACTION_QUERYEXT_INTERNAL_H
#define VOK_TRANSACTION_QUERYEXT_INTERNAL_H

#include <cstdint>
#include <string>

#include "qfmt.h"

// Computes tag values for the extension table, whose rows hold these functions through one shared
// signature. A return of 0 means type, data and count are set; 1 means the tag has no value and
// the outputs may be untouched. A nonzero freeData hands the data block to the caller, while 0
// leaves it with its owner.
int groupTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData);
int descriptionTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData);
int summaryTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData);
int filenamesTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData);
int fssizesTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData);
int fsnamesTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData);
int instprefixTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData);
int triggercondsTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData);
int triggertypeTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData);

#endif
