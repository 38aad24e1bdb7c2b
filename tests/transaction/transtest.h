// What the transaction tests share: short names for the sense bits, and a
// requirement with the answer a test expects for it.
#ifndef VOK_TESTS_TRANSACTION_TRANSTEST_H
#define VOK_TESTS_TRANSACTION_TRANSTEST_H

#include <cstdint>
#include <ostream>

#include "depends.h"

namespace transtest {

enum : int32_t {
    LT = SENSE_LESS,
    GT = SENSE_GREATER,
    EQ = SENSE_EQUAL,
    LE = SENSE_LESS | SENSE_EQUAL,
    GE = SENSE_GREATER | SENSE_EQUAL,
};

struct Requirement {
    const char* name;
    const char* version;
    int32_t flags;
    int want;
};

inline std::ostream& operator<<(std::ostream& os, const Requirement& r)
{
    return os << r.name << " flags 0x" << std::hex << r.flags << std::dec << " " << (r.version ? r.version : "NULL");
}

}  // namespace transtest

#endif
