// The library's own capabilities: which requirements they satisfy, their
// listing and the arrays handed out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "depends.h"
#include "libprovides.h"
#include "support/capture.h"
#include "transtest.h"

namespace {

using namespace transtest;

// Pins down how the library's own capability table looks through three calls: single requirements
// checked against it, its printed listing compared as a whole, and parallel arrays that the caller
// frees while the texts stay with the table. The tests share no state, but the array test counts
// on the order the listing shows, with entry 2 at version 3.0.5-1 and entry 7 at 4.0.4-1.
TEST(LibProvides, RequirementsTheTableSatisfies)
{
    // A versioned requirement is compared with the table's own version: PartialHardlinkSets stands
    // at 4.0.4-1, so GE 4.0 holds and GE 4.1 does not. A null or empty version with flags 0 asks
    // for the name alone, which must carry its voklib(...) wrapping to be found.
    const Requirement cases[] = {
        {"voklib(PayloadIsBzip2)", "3.0.5-1", LE, 1},
        {"voklib(PayloadIsBzip2)", "3.0.5-1", GT, 0},
        {"voklib(PayloadIsBzip2)", "3.0.5", EQ, 1},  // no release: any release
        {"voklib(PartialHardlinkSets)", "4.0", GE, 1},
        {"voklib(PartialHardlinkSets)", "4.1", GE, 0},
        {"voklib(HeaderLoadSortsTags)", "", 0, 1},
        {"voklib(HeaderLoadSortsTags)", nullptr, 0, 1},
        {"voklib(CompressedFileNames)", "3.0.4-1", LE | 0x40, 1},
        {"voklib(NoSuchFeature)", "", 0, 0},
        {"voklib(NoSuchFeature)", "1", GE, 0},
        {"VersionedDependencies", "", 0, 0},
    };
    for (const Requirement& c : cases)
        EXPECT_EQ(vokCheckLibProvide(c.name, c.version, c.flags), c.want) << c;
}

TEST(LibProvides, TheListing)
{
    EXPECT_EQ(printedTo(vokShowLibProvides),
              "    voklib(VersionedDependencies) = 3.0.3-1\n"
              "\tPreReq:, Provides:, and Obsoletes: dependencies support versions.\n"
              "    voklib(CompressedFileNames) = 3.0.4-1\n"
              "\tfile name(s) are stored as (dirName,baseName,dirIndex) tuple, not as path.\n"
              "    voklib(PayloadIsBzip2) = 3.0.5-1\n"
              "\tpackage payload is compressed using bzip2.\n"
              "    voklib(PayloadFilesHavePrefix) = 4.0-1\n"
              "\tpackage payload file(s) have \"./\" prefix.\n"
              "    voklib(ExplicitPackageProvide) = 4.0-1\n"
              "\tpackage name-version-release is not implicitly provided.\n"
              "    voklib(HeaderLoadSortsTags) = 4.0.1-1\n"
              "\theader tags are always sorted after being loaded.\n"
              "    voklib(ScriptletInterpreterArgs) = 4.0.3-1\n"
              "\tthe scriptlet interpreter can use arguments from header.\n"
              "    voklib(PartialHardlinkSets) = 4.0.4-1\n"
              "\ta hardlink file set may be installed without being complete.\n");
}

TEST(LibProvides, ParallelArraysOfTheTable)
{
    const char** names = nullptr;
    int32_t* flags = nullptr;
    const char** versions = nullptr;
    ASSERT_EQ(vokGetLibProvides(&names, &flags, &versions), 8);
    EXPECT_STREQ(names[0], "voklib(VersionedDependencies)");
    EXPECT_EQ(names[0], libProvides[0].name);  // the table's own texts
    EXPECT_STREQ(versions[7], "4.0.4-1");
    EXPECT_EQ(flags[0], 0x1000048);
    EXPECT_EQ(flags[5], 0x8);
    // Index 8 is one past the last entry: the returned count of 8 leaves out the closing element
    // of each array.
    EXPECT_EQ(names[8], nullptr);
    EXPECT_EQ(versions[8], nullptr);
    EXPECT_EQ(flags[8], 0);
    // Free the arrays but nothing inside them, because the names point into the table.
    free(names);
    free(flags);
    free(versions);

    EXPECT_EQ(vokGetLibProvides(nullptr, nullptr, nullptr), 8);
    // Unwanted arrays can be left out by passing null; the count comes back all the same.
    const char** only = nullptr;
    EXPECT_EQ(vokGetLibProvides(nullptr, nullptr, &only), 8);
    EXPECT_STREQ(only[2], "3.0.5-1");
    free(only);
}

}  // namespace
