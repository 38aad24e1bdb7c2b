// Printing dependency problems.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "depends.h"
#include "problems.h"

namespace {

std::string printed(const char* version, int32_t flags)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    printDependencyFlags(f, version, flags);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

TEST(DependencyFlags, OperatorsInOrderThenTheVersion)
{
    struct Case {
        int32_t flags;
        const char* want;
    } cases[] = {
        {0, ""},
        {SENSE_EQUAL, " = 2"},
        {SENSE_LESS | SENSE_EQUAL, " <= 2"},
        {SENSE_GREATER | SENSE_EQUAL, " >= 2"},
        {SENSE_LESS | SENSE_GREATER | SENSE_EQUAL, " <>= 2"},
        {SENSE_GREATER | SENSE_PREREQ | 0x1000000, " > 2"},
        {SENSE_PREREQ, "  2"},  // no sense bit: both blanks and the version
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed("2", c.flags), c.want) << std::hex << c.flags;
}

}  // namespace
