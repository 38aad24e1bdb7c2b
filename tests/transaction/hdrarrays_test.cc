// Checking parallel header arrays: dependency triples, file lists and
// trigger lists from loaded blobs in exact-size blocks, so that a damaged
// array taken as whole would be read past under AddressSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "hdrarrays.h"
#include "header/hdrtest.h"
#include "support/pkgwriter.h"
#include "voklog.h"

namespace {

using hdrtest::HeaderPtr;
using pkgw::Entry;
using Strings = std::vector<std::string>;

// Puts the log into a known state around each test, for checks that parallel arrays of a header
// fit together before a caller indexes them. Most tests build a blob with package(), load it, ask
// for a dependency list or a table of arrays, and compare the return code, the arrays and the
// logged warning. The outcomes are a list that fits, an absent one, and a damaged one that is
// handed out empty with a message. The log is shared by the whole process, so its records must not
// carry over from one test to the next.
class HdrArraysTest : public ::testing::Test {
protected:
    // The callback is set after the reset, the order the loop over unnamed packages below also
    // uses. The tests then read the messages back through logRecordCount, logLastCode and
    // logLastText.
    void SetUp() override
    {
        logReset();
        logSetCallback(dbsupport::keepRecords);
    }
    void TearDown() override { logReset(); }
};

// A header of package foo-1.0-2 with the entries given after its name, each
// entry's data after the one before it: the last entry's data ends the
// blob.
HeaderPtr package(const std::vector<Entry>& entries)
{
    // These three come first so that the caller decides what ends the blob. A case about a short
    // array lists that array last, and reading one element too many then leaves the block.
    std::vector<Entry> all = {pkgw::stringEntry(VOKTAG_NAME, "foo"), pkgw::stringEntry(VOKTAG_VERSION, "1.0"),
                              pkgw::stringEntry(VOKTAG_RELEASE, "2")};
    all.insert(all.end(), entries.begin(), entries.end());
    HeaderPtr h = hdrtest::copyLoad(pkgw::legacyBlob(all));
    // ASSERT_NE returns without a value, so it cannot be used in a function that returns a
    // HeaderPtr. Tests that must stop on a failed load check the result again themselves.
    EXPECT_NE(h, nullptr);
    return h;
}

// Reads every element the result says is there, as a caller would.
std::string joined(const char** strings, int32_t count)
{
    // A null array gives "" whatever the count says, so an empty result alone does not tell a
    // missing array from a list of no elements. The tests compare the pointer with nullptr where
    // that matters.
    std::string out;
    // The separator goes before every element but the first, so empty strings still show: three of
    // them give ",,".
    for (int32_t i = 0; strings && i < count; i++)
        out += std::string(i ? "," : "") + strings[i];
    return out;
}

// The integer form of the above, with the same treatment of null: {8, 2, 4} gives "8,2,4".
std::string joined(const int32_t* values, int32_t count)
{
    std::string out;
    for (int32_t i = 0; values && i < count; i++)
        out += (i ? "," : "") + std::to_string(values[i]);
    return out;
}

// One dependency triple as stored, and what reading it must give. The expected arrays are written
// the way joined() prints them.
struct TripleCase {
    const char* name;
    std::vector<Entry> entries;
    int rc;
    // Compared through joined(), so "" stands for the null list of an absent or damaged triple.
    const char* names;
    const char* versions;  // nullptr: the array is NULL
    // As with versions, nullptr expects a null array, while a string expects the joined values.
    const char* flags;
    // With nullptr the log must stay empty, which holds for absent lists as well as for whole
    // ones.
    const char* warning;  // part of the message of a damaged triple
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const TripleCase& c, std::ostream* os)
{
    *os << c.name;
}

class Triples : public HdrArraysTest, public ::testing::WithParamInterface<TripleCase> {};

// Runs one TripleCase against the provides tags. Missing versions or flags are accepted as null
// arrays, but arrays that are there with the wrong type or too few elements make the whole triple
// unusable.
TEST_P(Triples, FitOrCountAsAbsent)
{
    const TripleCase& c = GetParam();
    HeaderPtr h = package(c.entries);
    ASSERT_NE(h, nullptr);
    HdrDependencies deps;
    // A count no case expects. On failure joined() sees null names and returns "" even with 99
    // left in place, so the later check for 0 is what shows that the call sets the count itself.
    deps.count = 99;
    int rc = hdrGetDependencies(h.get(), VOKTAG_PROVIDENAME, &deps);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(joined(deps.names, deps.count), c.names);
    if (c.versions) {
        EXPECT_EQ(joined(deps.versions, deps.count), c.versions);
    } else {
        EXPECT_EQ(deps.versions, nullptr);
    }
    if (c.flags) {
        EXPECT_EQ(joined(deps.flags, deps.count), c.flags);
    } else {
        EXPECT_EQ(deps.flags, nullptr);
    }
    if (rc != HDR_ARRAYS_OK) {
        EXPECT_EQ(deps.count, 0);
    }
    // A damaged triple is reported once, as a warning, naming the package and the kind of list.
    // The case's own text is searched separately, so it may be just a part of the detail.
    if (c.warning) {
        EXPECT_EQ(logRecordCount(), 1);
        EXPECT_EQ(logLastCode(), LOGPRI_WARNING);
        std::string text = logLastText();
        EXPECT_NE(text.find("package foo-1.0-2: damaged provides ignored: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    } else {
        EXPECT_EQ(logRecordCount(), 0) << logLastText();
    }
    // Called after every outcome, so freeing has to accept the empty result of an absent or
    // damaged triple too.
    hdrFreeDependencies(&deps);
}

// Three names, the count the versions and flags of the cases are measured against.
const std::vector<Entry> kNames = {pkgw::stringArrayEntry(VOKTAG_PROVIDENAME, {"a", "b", "c"})};

// Takes the first list by value, so adding to kNames here leaves the shared constant as it is for
// the other cases.
std::vector<Entry> with(std::vector<Entry> first, const std::vector<Entry>& more)
{
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// Versions and flags may be longer than the names but not shorter: four versions for three names
// are read as "1,2,3", two are damage. ShortVersions and ShortFlags put the short array last, at
// the end of the blob. In FlagsOfAnotherType six 16-bit values fill the 12 bytes of three 32-bit
// ones, and six is enough for three names, so the type check alone must refuse them. Without names
// the list is absent, not damaged, even if versions and flags are stored.
INSTANTIATE_TEST_SUITE_P(
    HdrArrays, Triples,
    ::testing::Values(
        TripleCase{"Whole",
                   with(kNames, {pkgw::stringArrayEntry(VOKTAG_PROVIDEVERSION, {"1", "2", "3"}),
                                 pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {8, 2, 4})}),
                   HDR_ARRAYS_OK, "a,b,c", "1,2,3", "8,2,4", nullptr},
        TripleCase{"NoVersions", with(kNames, {pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {0, 0, 0})}), HDR_ARRAYS_OK,
                   "a,b,c", nullptr, "0,0,0", nullptr},
        TripleCase{"NoFlags", with(kNames, {pkgw::stringArrayEntry(VOKTAG_PROVIDEVERSION, {"", "", ""})}),
                   HDR_ARRAYS_OK, "a,b,c", ",,", nullptr, nullptr},
        TripleCase{"NamesOnly", kNames, HDR_ARRAYS_OK, "a,b,c", nullptr, nullptr, nullptr},
        TripleCase{"LongerVersionsAreReadOnlyAsFarAsTheNames",
                   with(kNames, {pkgw::stringArrayEntry(VOKTAG_PROVIDEVERSION, {"1", "2", "3", "4"}),
                                 pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {8, 8, 8, 8})}),
                   HDR_ARRAYS_OK, "a,b,c", "1,2,3", "8,8,8", nullptr},
        TripleCase{"NoNames",
                   {pkgw::stringArrayEntry(VOKTAG_PROVIDEVERSION, {"1"}), pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {8})},
                   HDR_ARRAYS_ABSENT, "", nullptr, nullptr, nullptr},
        TripleCase{"ShortVersions",
                   with(kNames, {pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {8, 8, 8}),
                                 pkgw::stringArrayEntry(VOKTAG_PROVIDEVERSION, {"1", "2"})}),
                   HDR_ARRAYS_DAMAGED, "", nullptr, nullptr, "Provideversion has 2 entries for 3 of Providename"},
        TripleCase{"ShortFlags",
                   with(kNames, {pkgw::stringArrayEntry(VOKTAG_PROVIDEVERSION, {"1", "2", "3"}),
                                 pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {8})}),
                   HDR_ARRAYS_DAMAGED, "", nullptr, nullptr, "Provideflags has 1 entries for 3 of Providename"},
        TripleCase{"FlagsOfAnotherType",
                   with(kNames, {pkgw::int16Entry(VOKTAG_PROVIDEFLAGS, {8, 8, 8, 8, 8, 8})}), HDR_ARRAYS_DAMAGED,
                   "", nullptr, nullptr, "Provideflags has type 3, not 4"},
        TripleCase{"VersionsOfAnotherType",
                   with(kNames, {pkgw::stringEntry(VOKTAG_PROVIDEVERSION, "1"),
                                 pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {8, 8, 8})}),
                   HDR_ARRAYS_DAMAGED, "", nullptr, nullptr, "Provideversion has type 6, not 8"},
        TripleCase{"NamesOfAnotherType",
                   {pkgw::stringEntry(VOKTAG_PROVIDENAME, "a"), pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {8})},
                   HDR_ARRAYS_DAMAGED, "", nullptr, nullptr, "Providename has type 6, not 8"}),
    [](const ::testing::TestParamInfo<TripleCase>& info) { return std::string(info.param.name); });

TEST_F(HdrArraysTest, AnEmptyNameListIsNoList)
{
    // A stored entry may count no elements at all.
    std::string store("a\0", 2);
    // Each row is tag, type, offset and count. The package name takes the two bytes at offset 0,
    // "a" and its NUL, and the empty list starts at offset 2, which is the end of the store, with
    // a count of 0.
    std::string blob = pkgw::rawBlob({{VOKTAG_NAME, VOK_STRING_TYPE, 0, 1}, {VOKTAG_REQUIRENAME, VOK_STRING_ARRAY_TYPE, 2, 0}},
                                     store);
    HeaderPtr h = hdrtest::copyLoad(blob);
    ASSERT_NE(h, nullptr);
    HdrDependencies deps;
    // No elements means the same as no entry: the caller gets HDR_ARRAYS_ABSENT rather than
    // success with a count of 0, and nothing is logged.
    EXPECT_EQ(hdrGetDependencies(h.get(), VOKTAG_REQUIRENAME, &deps), HDR_ARRAYS_ABSENT);
    EXPECT_EQ(deps.names, nullptr);
    EXPECT_EQ(logRecordCount(), 0);
}

// The package part of the message is built from the tags that are there. A missing release or
// version takes its dash with it, and a header without a name gets a fixed text.
TEST_F(HdrArraysTest, TheMessageNamesWhatIsKnownOfThePackage)
{
    struct Case {
        std::vector<Entry> naming;
        const char* package;
    } cases[] = {
        {{pkgw::stringEntry(VOKTAG_NAME, "bar")}, "package bar: "},
        {{pkgw::stringEntry(VOKTAG_NAME, "bar"), pkgw::stringEntry(VOKTAG_VERSION, "3")}, "package bar-3: "},
        {{}, "package (unnamed package): "},
    };
    for (const Case& c : cases) {
        // Each case starts with a fresh log, and the callback is set again after the reset, as in
        // SetUp.
        logReset();
        logSetCallback(dbsupport::keepRecords);
        std::vector<Entry> entries = c.naming;
        // Two names with one flag make the triple damaged, just to have a message written.
        entries.push_back(pkgw::stringArrayEntry(VOKTAG_REQUIRENAME, {"x", "y"}));
        entries.push_back(pkgw::int32Entry(VOKTAG_REQUIREFLAGS, {0}));
        HeaderPtr h = hdrtest::copyLoad(pkgw::legacyBlob(entries));
        ASSERT_NE(h, nullptr);
        HdrDependencies deps;
        EXPECT_EQ(hdrGetDependencies(h.get(), VOKTAG_REQUIRENAME, &deps), HDR_ARRAYS_DAMAGED);
        // rfind with position 0 can match only at the very start, so this is a prefix test:
        // nothing may come before "package bar: ".
        EXPECT_EQ(std::string(logLastText()).rfind(std::string(c.package) + "damaged requires ignored", 0), 0u)
            << logLastText();
    }
}

// The caller passes only the name tag, and the version and flag tags must follow from it. A wrong
// pairing would find no such entry in the header and leave that array null.
TEST_F(HdrArraysTest, EveryDependencyKindHasItsOwnTags)
{
    struct Kind {
        int32_t name, version, flags;
    } kinds[] = {
        {VOKTAG_PROVIDENAME, VOKTAG_PROVIDEVERSION, VOKTAG_PROVIDEFLAGS},
        {VOKTAG_REQUIRENAME, VOKTAG_REQUIREVERSION, VOKTAG_REQUIREFLAGS},
        {VOKTAG_CONFLICTNAME, VOKTAG_CONFLICTVERSION, VOKTAG_CONFLICTFLAGS},
        {VOKTAG_OBSOLETENAME, VOKTAG_OBSOLETEVERSION, VOKTAG_OBSOLETEFLAGS},
        {VOKTAG_TRIGGERNAME, VOKTAG_TRIGGERVERSION, VOKTAG_TRIGGERFLAGS},
    };
    for (const Kind& k : kinds) {
        // The flag stored is the number of the kind's own name tag, so the value expected below
        // differs from kind to kind.
        HeaderPtr h = package({pkgw::stringArrayEntry(k.name, {"n"}), pkgw::stringArrayEntry(k.version, {"v"}),
                               pkgw::int32Entry(k.flags, {k.name})});
        HdrDependencies deps;
        ASSERT_EQ(hdrGetDependencies(h.get(), k.name, &deps), HDR_ARRAYS_OK) << k.name;
        EXPECT_STREQ(deps.names[0], "n");
        EXPECT_STREQ(deps.versions[0], "v");
        EXPECT_EQ(deps.flags[0], k.name);
        hdrFreeDependencies(&deps);
    }
}

// Passes hdrGetEntry as the way to read entries, an argument the other dependency tests leave out.
// Strings and ownership must work out the same for the caller, who frees with the same call.
TEST_F(HdrArraysTest, TheNormalHandOutWorksToo)
{
    HeaderPtr h = package({pkgw::stringArrayEntry(VOKTAG_OBSOLETENAME, {"old", "older"}),
                           pkgw::stringArrayEntry(VOKTAG_OBSOLETEVERSION, {"1", "2"})});
    HdrDependencies deps;
    ASSERT_EQ(hdrGetDependencies(h.get(), VOKTAG_OBSOLETENAME, &deps, hdrGetEntry), HDR_ARRAYS_OK);
    EXPECT_EQ(joined(deps.names, deps.count), "old,older");
    EXPECT_EQ(joined(deps.versions, deps.count), "1,2");
    hdrFreeDependencies(&deps);
}

// A binary entry where an integer array belongs: the minimum-memory form
// hands it out as a pointer into the header, the normal form as a copy, and
// either must be let go as it came (ASan catches a free of the header's own
// bytes, or a leaked copy).
TEST_F(HdrArraysTest, AWrongTypedBinaryEntryIsLetGoAsItCame)
{
    for (HdrGetFn get : {HdrGetFn(hdrGetEntryMinMemory), HdrGetFn(hdrGetEntry)}) {
        // The eight zero bytes would read as two indexes of 0, both valid for the single
        // directory. Only the check of the type keeps them from being used as integers.
        HeaderPtr h = package({pkgw::stringArrayEntry(VOKTAG_BASENAMES, {"x", "y"}),
                               pkgw::stringArrayEntry(VOKTAG_DIRNAMES, {"/a/"}),
                               pkgw::binEntry(VOKTAG_DIRINDEXES, std::string(8, '\0'))});
        std::vector<HdrArray> table = hdrFileListTable();
        // The test frees nothing after this, so the failing call must itself release what it had
        // already fetched, the names included, and clear the table.
        EXPECT_EQ(hdrGetArrays(h.get(), "file list", table, get), HDR_ARRAYS_DAMAGED);
        for (const HdrArray& a : table)
            EXPECT_EQ(a.data, nullptr);
    }
}

// One file list as stored, and what reading it must give. The paths and modes of a good list are
// fixed in the test body, since Whole is the one case that succeeds.
struct FileCase {
    const char* name;
    std::vector<Entry> entries;
    int rc;
    // The text that must follow directly after "ignored: " in the message. With nullptr this
    // comparison is skipped, and a successful case still expects an empty log.
    const char* warning;
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileLists : public HdrArraysTest, public ::testing::WithParamInterface<FileCase> {};

// File flags and modes per file, the sizes optional.
TEST_P(FileLists, FitOrCountAsAbsent)
{
    const FileCase& c = GetParam();
    HeaderPtr h = package(c.entries);
    ASSERT_NE(h, nullptr);
    // The arrays asked for here follow the fixed ones from HDR_FILE_PERFILE on, in the order
    // given: flags at +0, modes at +1, sizes at +2.
    std::vector<HdrArray> table =
        hdrFileListTable({{VOKTAG_FILEFLAGS, VOK_INT32_TYPE}, {VOKTAG_FILEMODES, VOK_INT16_TYPE}, {VOKTAG_FILESIZES, VOK_INT32_TYPE}});
    int rc = hdrGetArrays(h.get(), "file list", table);
    EXPECT_EQ(rc, c.rc);
    if (rc == HDR_ARRAYS_OK) {
        const auto* bases = static_cast<const char* const*>(table[HDR_FILE_BASENAMES].data);
        const auto* dirs = static_cast<const char* const*>(table[HDR_FILE_DIRNAMES].data);
        const auto* indexes = static_cast<const int32_t*>(table[HDR_FILE_DIRINDEXES].data);
        const auto* modes = static_cast<const int16_t*>(table[HDR_FILE_PERFILE + 1].data);
        std::string paths;
        // A path is the directory its index picks, followed by the base name. For the second file,
        // index 1 picks "/b/", which gives "/b/y". Modes print in decimal: 0644 is 420 and 0755 is
        // 493.
        for (int32_t i = 0; i < table[HDR_FILE_BASENAMES].count; i++)
            paths += std::string(dirs[indexes[i]]) + bases[i] + ":" + std::to_string(modes[i]) + " ";
        EXPECT_EQ(paths, "/a/x:420 /b/y:493 ");
        // No case stores sizes. As an optional array they come back null without spoiling the
        // list, so a caller has to test for null before using them.
        EXPECT_EQ(table[HDR_FILE_PERFILE + 2].data, nullptr);
        EXPECT_EQ(logRecordCount(), 0) << logLastText();
    } else {
        // A failure clears every row, including arrays that were fine by themselves, so a caller
        // cannot pick up half a list.
        for (const HdrArray& a : table) {
            EXPECT_EQ(a.data, nullptr);
            EXPECT_EQ(a.count, 0);
        }
    }
    if (c.warning) {
        EXPECT_NE(std::string(logLastText()).find(std::string("package foo-1.0-2: damaged file list ignored: ") +
                                                  c.warning),
                  std::string::npos)
            << logLastText();
    }
    hdrFreeArrays(table);
}

// The parts of a sound list of two files, /a/x and /b/y. Each damaged case leaves one part out or
// replaces it.
const Entry kBases = pkgw::stringArrayEntry(VOKTAG_BASENAMES, {"x", "y"});
const Entry kDirs = pkgw::stringArrayEntry(VOKTAG_DIRNAMES, {"/a/", "/b/"});
const Entry kIndexes = pkgw::int32Entry(VOKTAG_DIRINDEXES, {0, 1});
const Entry kFlags = pkgw::int32Entry(VOKTAG_FILEFLAGS, {0, 0});
const Entry kModes = pkgw::int16Entry(VOKTAG_FILEMODES, {0644, 0755});

// Per-file arrays must match the number of base names exactly, unlike the triples: LongIndexes
// fails although its first two values would do. An index must lie from 0 to one less than the
// number of directories, so with two directories 1 is the last good value, and both 2 and -1 are
// damage. Without base names there is no list, and the leftover arrays are not called damaged.
INSTANTIATE_TEST_SUITE_P(
    HdrArrays, FileLists,
    ::testing::Values(
        FileCase{"Whole", {kDirs, kModes, kFlags, kIndexes, kBases}, HDR_ARRAYS_OK, nullptr},
        FileCase{"NoFiles", {kDirs, kIndexes, kFlags}, HDR_ARRAYS_ABSENT, nullptr},
        FileCase{"IndexPastTheDirectories",
                 {kBases, kDirs, kFlags, kModes, pkgw::int32Entry(VOKTAG_DIRINDEXES, {0, 2})}, HDR_ARRAYS_DAMAGED,
                 "Dirindexes holds 2, outside the 2 entries of Dirnames"},
        FileCase{"NegativeIndex", {kBases, kDirs, kFlags, kModes, pkgw::int32Entry(VOKTAG_DIRINDEXES, {-1, 0})},
                 HDR_ARRAYS_DAMAGED, "Dirindexes holds -1"},
        FileCase{"ShortIndexes", {kBases, kDirs, kFlags, kModes, pkgw::int32Entry(VOKTAG_DIRINDEXES, {0})},
                 HDR_ARRAYS_DAMAGED, "Dirindexes has 1 entries for 2 of Basenames"},
        FileCase{"LongIndexes", {kBases, kDirs, kFlags, kModes, pkgw::int32Entry(VOKTAG_DIRINDEXES, {0, 1, 1})},
                 HDR_ARRAYS_DAMAGED, "Dirindexes has 3 entries for 2 of Basenames"},
        FileCase{"ShortFlags", {kBases, kDirs, kIndexes, kModes, pkgw::int32Entry(VOKTAG_FILEFLAGS, {0})},
                 HDR_ARRAYS_DAMAGED, "Fileflags has 1 entries for 2 of Basenames"},
        FileCase{"ModesOfAnotherType", {kBases, kDirs, kIndexes, kFlags, pkgw::int32Entry(VOKTAG_FILEMODES, {0, 0})},
                 HDR_ARRAYS_DAMAGED, "Filemodes has type 4, not 3"},
        FileCase{"NoDirectories", {kBases, kIndexes, kFlags, kModes}, HDR_ARRAYS_DAMAGED, "Dirnames is missing"},
        FileCase{"NoIndexes", {kBases, kDirs, kFlags, kModes}, HDR_ARRAYS_DAMAGED, "Dirindexes is missing"},
        FileCase{"BaseNamesOfAnotherType",
                 {pkgw::stringEntry(VOKTAG_BASENAMES, "x"), kDirs, kFlags, kModes, kIndexes}, HDR_ARRAYS_DAMAGED,
                 "Basenames has type 6, not 8"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST_F(HdrArraysTest, ARequiredPerFileArrayMustBeThere)
{
    // The same header loads without error through the plain table in FreeingTwiceIsHarmless. Here
    // the missing flags count as damage because their row is marked required.
    HeaderPtr h = package({kBases, kDirs, kIndexes});
    std::vector<HdrArray> table = hdrFileListTable({{.tag = VOKTAG_FILEFLAGS, .type = VOK_INT32_TYPE, .required = true}});
    EXPECT_EQ(hdrGetArrays(h.get(), "file list", table), HDR_ARRAYS_DAMAGED);
    EXPECT_NE(std::string(logLastText()).find("Fileflags is missing"), std::string::npos) << logLastText();
}

// Trigger lists: conditions (names, versions, flags, script indexes) and
// the scripts with their interpreters.
std::vector<HdrArray> triggerTable()
{
    // Positions of the rows in the table returned below, used by boundBy and countOf, so the two
    // must keep the same order. Inside this function kNames and kFlags hide the constants of the
    // same names.
    enum { kNames, kVersions, kFlags, kIndex, kScripts, kProgs };
    // There may be fewer scripts than conditions, so scripts take HDR_COUNT_ANY. The interpreters
    // are counted against the scripts instead of the conditions, and each trigger index must point
    // at a script.
    return {
        {.tag = VOKTAG_TRIGGERNAME, .type = VOK_STRING_ARRAY_TYPE},
        {.tag = VOKTAG_TRIGGERVERSION, .type = VOK_STRING_ARRAY_TYPE, .required = true},
        {.tag = VOKTAG_TRIGGERFLAGS, .type = VOK_INT32_TYPE, .required = true},
        {.tag = VOKTAG_TRIGGERINDEX, .type = VOK_INT32_TYPE, .required = true, .boundBy = kScripts},
        {.tag = VOKTAG_TRIGGERSCRIPTS, .type = VOK_STRING_ARRAY_TYPE, .required = true, .countRule = HDR_COUNT_ANY},
        {.tag = VOKTAG_TRIGGERSCRIPTPROG, .type = VOK_STRING_ARRAY_TYPE, .required = true, .countOf = kScripts},
    };
}

TEST_F(HdrArraysTest, TriggerIndexesPointAtScripts)
{
    // Three conditions share two scripts: in the whole case the first two use script 0 and the
    // third uses script 1.
    const Entry names = pkgw::stringArrayEntry(VOKTAG_TRIGGERNAME, {"bar", "baz", "bar"});
    const Entry versions = pkgw::stringArrayEntry(VOKTAG_TRIGGERVERSION, {"", "", ""});
    const Entry flags = pkgw::int32Entry(VOKTAG_TRIGGERFLAGS, {0x10000, 0x10000, 0x20000});
    const Entry scripts = pkgw::stringArrayEntry(VOKTAG_TRIGGERSCRIPTS, {"echo in", "echo un"});
    const Entry progs = pkgw::stringArrayEntry(VOKTAG_TRIGGERSCRIPTPROG, {"/bin/sh", "/bin/sh"});
    // Each damaged case breaks one link between the arrays: an index of 2 where the scripts end at
    // 1, one interpreter for two scripts, or no scripts for the indexes to point at.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        int rc;
    } cases[] = {
        {"whole", {names, versions, flags, scripts, progs, pkgw::int32Entry(VOKTAG_TRIGGERINDEX, {0, 0, 1})},
         HDR_ARRAYS_OK},
        {"index past the scripts",
         {names, versions, flags, scripts, progs, pkgw::int32Entry(VOKTAG_TRIGGERINDEX, {0, 0, 2})},
         HDR_ARRAYS_DAMAGED},
        {"one interpreter short",
         {names, versions, flags, scripts, pkgw::int32Entry(VOKTAG_TRIGGERINDEX, {0, 0, 1}),
          pkgw::stringArrayEntry(VOKTAG_TRIGGERSCRIPTPROG, {"/bin/sh"})},
         HDR_ARRAYS_DAMAGED},
        {"no scripts", {names, versions, flags, progs, pkgw::int32Entry(VOKTAG_TRIGGERINDEX, {0, 0, 1})},
         HDR_ARRAYS_DAMAGED},
    };
    for (const Case& c : cases) {
        HeaderPtr h = package(c.entries);
        std::vector<HdrArray> table = triggerTable();
        int rc = hdrGetArrays(h.get(), "triggers", table);
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc == HDR_ARRAYS_OK) {
            // Rows 3, 4 and 5 are the indexes, scripts and interpreters of triggerTable(), whose
            // enum is not visible here. A change of the row order has to be carried over to these
            // numbers.
            const auto* index = static_cast<const int32_t*>(table[3].data);
            const auto* script = static_cast<const char* const*>(table[4].data);
            const auto* prog = static_cast<const char* const*>(table[5].data);
            std::string run;
            // Runs over the conditions, not the scripts, and looks up both interpreter and script
            // through the index. Indexes {0, 0, 1} therefore give "echo in" twice and "echo un"
            // once.
            for (int32_t i = 0; i < table[0].count; i++)
                run += std::string(prog[index[i]]) + " " + script[index[i]] + ";";
            EXPECT_EQ(run, "/bin/sh echo in;/bin/sh echo in;/bin/sh echo un;");
        }
        hdrFreeArrays(table);
    }
}

TEST_F(HdrArraysTest, AnArrayBoundByAnAbsentOneIsDamaged)
{
    // Directory indexes are optional here, and the directory names too:
    // indexes without names cannot be checked, so they cannot be used.
    HeaderPtr h = package({kBases, kIndexes});
    // No row is required, so missing directory names would be no damage by themselves. It is
    // boundBy = 1, pointing at the Dirnames row, that turns their absence into damage once indexes
    // are present.
    HdrArray table[] = {
        {.tag = VOKTAG_BASENAMES, .type = VOK_STRING_ARRAY_TYPE},
        {.tag = VOKTAG_DIRNAMES, .type = VOK_STRING_ARRAY_TYPE, .countRule = HDR_COUNT_ANY},
        {.tag = VOKTAG_DIRINDEXES, .type = VOK_INT32_TYPE, .boundBy = 1},
    };
    EXPECT_EQ(hdrGetArrays(h.get(), "file list", table), HDR_ARRAYS_DAMAGED);
    EXPECT_NE(std::string(logLastText()).find("Dirindexes is there without Dirnames"), std::string::npos)
        << logLastText();
}

TEST_F(HdrArraysTest, FreeingTwiceIsHarmless)
{
    HeaderPtr h = package({kBases, kDirs, kIndexes});
    std::vector<HdrArray> table = hdrFileListTable();
    ASSERT_EQ(hdrGetArrays(h.get(), "file list", table), HDR_ARRAYS_OK);
    hdrFreeArrays(table);
    // The first call has to leave the rows cleared, otherwise this one would release the same
    // arrays again.
    hdrFreeArrays(table);
    EXPECT_EQ(table[0].data, nullptr);
}

// A faulty table is a mistake in the calling program, not in a package, so it ends the process
// instead of returning a code. EXPECT_DEATH runs the call in a child process and matches the text
// on its standard error, which lets the test go on to the next table.
TEST(HdrArraysDeathTest, ATableFaultEndsTheProgram)
{
    // An empty header has no base names to read, so the death must come from checking the table
    // itself, not from anything stored.
    HeaderPtr h(hdrNew());
    // A bound limits integer values, and the bound row here holds strings.
    HdrArray boundOnStrings[] = {
        {.tag = VOKTAG_BASENAMES, .type = VOK_STRING_ARRAY_TYPE},
        {.tag = VOKTAG_DIRNAMES, .type = VOK_STRING_ARRAY_TYPE, .boundBy = 0},
    };
    EXPECT_DEATH(hdrGetArrays(h.get(), "file list", boundOnStrings), "bad table for file list");
    // The table has rows 0 and 1, so countOf = 2 points just past its end.
    HdrArray countOfOutside[] = {
        {.tag = VOKTAG_BASENAMES, .type = VOK_STRING_ARRAY_TYPE},
        {.tag = VOKTAG_DIRNAMES, .type = VOK_STRING_ARRAY_TYPE, .countOf = 2},
    };
    EXPECT_DEATH(hdrGetArrays(h.get(), "file list", countOfOutside), "bad table");
    HdrDependencies deps;
    // VOKTAG_NAME is not the name tag of any dependency kind, so there are no version and flag
    // tags to go with it.
    EXPECT_DEATH(hdrGetDependencies(h.get(), VOKTAG_NAME, &deps), "bad table");
}

}  // namespace
