// The header and package utilities: name/version/release, the two file-list
// forms over large and damaged lists, the self provide, the derived and
// package getters, glob expansion, temporary files, directory paths, the
// environment and string splitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hdrtest.h"
#include "hdrutil.h"
#include "signature.h"
#include "support/capture.h"
#include "support/pkgwriter.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "vokmacro.h"
#include "voklog.h"
#include "vokutil.h"

namespace {

namespace fs = std::filesystem;
using hdrtest::getInts;
using hdrtest::getStrings;
using hdrtest::HeaderPtr;
using Strings = std::vector<std::string>;

HeaderPtr newHeader()
{
    return HeaderPtr(hdrNew());
}

// A failed ASSERT leaves this helper, not the test that called it: the test goes on with the entry
// missing.
void addString(Header* h, int32_t tag, const char* text)
{
    ASSERT_EQ(hdrAddEntry(h, tag, VOK_STRING_TYPE, text, 1), 1);
}

// The pointers refer to the strings of texts and live until this function returns, so the header
// cannot rely on them afterwards.
void addStrings(Header* h, int32_t tag, const Strings& texts)
{
    std::vector<const char*> p;
    for (const std::string& t : texts)
        p.push_back(t.c_str());
    ASSERT_EQ(hdrAddEntry(h, tag, VOK_STRING_ARRAY_TYPE, p.data(), static_cast<int32_t>(p.size())), 1);
}

void addInts(Header* h, int32_t tag, const std::vector<int32_t>& values)
{
    ASSERT_EQ(hdrAddEntry(h, tag, VOK_INT32_TYPE, values.data(), static_cast<int32_t>(values.size())), 1);
}

// The header through its blob form, as it would come back from a file.
HeaderPtr throughBlob(Header* h)
{
    // The result is a new header of its own; h stays with the caller. Tests use it to run the code
    // on entries parsed from a blob instead of entries just added.
    return hdrtest::copyLoad(hdrtest::unload(h));
}

// Copies the list that one of the two builders returns; orig picks the one that reads the PRIOR
// tags.
Strings builtList(Header* h, bool orig = false)
{
    const char** list = nullptr;
    // Starting at -1 shows a builder that leaves the count unset: a null list with count -1 fails
    // the check below.
    int count = -1;
    if (orig)
        vokBuildOrigFileList(h, &list, &count);
    else
        vokBuildFileList(h, &list, &count);
    Strings out;
    for (int i = 0; i < count; i++)
        out.emplace_back(list[i]);
    // An empty list must come as null and any other as a block. The strings belong to that block,
    // so one free releases them all.
    EXPECT_EQ(list == nullptr, count == 0);
    free(list);
    return out;
}

// ---- name, version, release ----

TEST(HdrGetNVR, EachPlaceGetsOneStringOrNull)
{
    // The fields n, v and r are the expected texts, with null where the header holds no plain
    // string for the tag.
    struct Case {
        const char* name;
        std::function<void(Header*)> fill;
        const char *n, *v, *r;
    };
    const Case cases[] = {
        {"all three",
         [](Header* h) {
             addString(h, VOKTAG_NAME, "bar");
             addString(h, VOKTAG_VERSION, "1.0");
             addString(h, VOKTAG_RELEASE, "1");
         },
         "bar", "1.0", "1"},
        {"version as a string array",
         [](Header* h) {
             addString(h, VOKTAG_NAME, "bar");
             // An array counts as another type even when it holds a single string, so the version
             // is expected to be null.
             addStrings(h, VOKTAG_VERSION, {"1.0"});
             addString(h, VOKTAG_RELEASE, "1");
         },
         "bar", nullptr, "1"},
        {"name as a number, no release",
         [](Header* h) {
             addInts(h, VOKTAG_NAME, {7});
             addString(h, VOKTAG_VERSION, "2");
         },
         nullptr, "2", nullptr},
        {"empty header", [](Header*) {}, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        HeaderPtr h = newHeader();
        c.fill(h.get());
        // Every place starts at a known text, so a null found afterwards must have been written by
        // the call.
        const char* sentinel = "untouched";
        const char *n = sentinel, *v = sentinel, *r = sentinel;
        // The result is 0 in every case, including the empty header: callers learn of a missing
        // part from the null and not from the return value.
        EXPECT_EQ(hdrGetNVR(h.get(), &n, &v, &r), 0) << c.name;
        EXPECT_STREQ(n, c.n) << c.name;
        EXPECT_STREQ(v, c.v) << c.name;
        EXPECT_STREQ(r, c.r) << c.name;
        // A caller may pass null for the parts it does not want.
        EXPECT_EQ(hdrGetNVR(h.get(), nullptr, nullptr, nullptr), 0);
    }
}

// ---- file lists ----

// Sorted paths over many directories, some nested, some at the root.
Strings manyPaths(size_t files)
{
    Strings paths;
    for (size_t i = 0; paths.size() < files; i++) {
        // Index 3 gives "/usr/share/pkg3/file3" and index 5 gives "/usr/share/pkg5/sub5/file5", so
        // directories that hold files also have subdirectories with files.
        std::string dir = "/usr/share/pkg" + std::to_string(i % 97) + (i % 3 ? "/sub" + std::to_string(i % 7) : "");
        paths.push_back(dir + "/file" + std::to_string(i));
        // This second path can make the list one longer than asked. For 5000 it comes out even: 98
        // rounds of 50 indexes give 98 * 51 = 4998 paths, and index 4900 adds the last two.
        if (i % 50 == 0)
            paths.push_back("/top" + std::to_string(i));
    }
    std::sort(paths.begin(), paths.end());
    // unique drops neighbours alone, so the list has to be sorted first.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

struct ListCase {
    const char* name;
    Strings paths;
    // Set when the paths are in order. The test then also wants the directory names sorted and
    // without repeats.
    bool sorted;
};

class FileListForms : public ::testing::TestWithParam<ListCase> {};

// Takes one list through the whole cycle: compress, store as a blob, load, read in three ways,
// expand. Each reading must give the paths in their first order.
TEST_P(FileListForms, CompressThenExpandGivesThePathsBack)
{
    const Strings& paths = GetParam().paths;
    HeaderPtr h = newHeader();
    addStrings(h.get(), VOKTAG_OLDFILENAMES, paths);
    vokCompressFileList(h.get());
    HeaderPtr loaded = throughBlob(h.get());
    ASSERT_TRUE(loaded);
    // Compression replaces the old list, it does not add to it.
    EXPECT_FALSE(hdrHasEntry(loaded.get(), VOKTAG_OLDFILENAMES));

    Strings dirs = getStrings(loaded.get(), VOKTAG_DIRNAMES);
    Strings bases = getStrings(loaded.get(), VOKTAG_BASENAMES);
    std::vector<int32_t> indexes = getInts(loaded.get(), VOKTAG_DIRINDEXES);
    ASSERT_EQ(bases.size(), paths.size());
    ASSERT_EQ(indexes.size(), paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        // A negative index turns into a huge number by the cast, so this one comparison covers
        // both ends of the range.
        ASSERT_LT(static_cast<size_t>(indexes[i]), dirs.size()) << i;
        // Directory names keep their final slash, so joining the two parts without a separator
        // gives the path.
        ASSERT_EQ(dirs[static_cast<size_t>(indexes[i])] + bases[i], paths[i]) << i;
        // The base name of an absolute path must hold no slash. For a relative path both sides are
        // the same expression and the check passes, as "a/b" may be kept whole as a base name.
        ASSERT_EQ(bases[i].find('/'), paths[i][0] == '/' ? std::string::npos : bases[i].find('/')) << paths[i];
    }
    if (GetParam().sorted) {
        EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
        // A set holds each name once, so a smaller set means that a directory was listed twice.
        EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()).size(), dirs.size()) << "repeated directory";
    }

    EXPECT_EQ(builtList(loaded.get()), paths);
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    // The old tag is not in the header, as checked above, yet this getter answers it by joining
    // the compressed lists. The array made for that has to be released with hdrFreeData.
    ASSERT_EQ(vokHeaderGetEntry(loaded.get(), VOKTAG_OLDFILENAMES, &type, &data, &count), 1);
    EXPECT_EQ(type, VOK_STRING_ARRAY_TYPE);
    EXPECT_EQ(count, static_cast<int32_t>(paths.size()));
    hdrFreeData(data, type);

    // Expansion swaps the forms back: the old list returns and the three tags of the compressed
    // form go, so the header does not carry both.
    vokExpandFileList(loaded.get());
    EXPECT_EQ(getStrings(loaded.get(), VOKTAG_OLDFILENAMES), paths);
    for (int32_t tag : {VOKTAG_DIRNAMES, VOKTAG_BASENAMES, VOKTAG_DIRINDEXES})
        EXPECT_FALSE(hdrHasEntry(loaded.get(), tag)) << tag;
}

// The fixed seed gives the same order on every run with the same library, so a failure can be
// repeated.
Strings shuffled(Strings paths)
{
    std::mt19937 rng(42);
    std::shuffle(paths.begin(), paths.end(), rng);
    return paths;
}

// The two long lists hold the same 5000 paths, once in order and once shuffled. In RootFiles the
// paths "/" and "/b/" end in a slash, so their base names are empty strings, which must survive
// the trip through the blob.
INSTANTIATE_TEST_SUITE_P(
    Lists, FileListForms,
    ::testing::Values(ListCase{"Thousands", manyPaths(5000), true},
                      ListCase{"ThousandsUnsorted", shuffled(manyPaths(5000)), false},
                      ListCase{"Relative", {"a/b", "c", "d/e/f"}, true},
                      // Later entries without a '/' after an absolute first one.
                      ListCase{"AbsoluteThenBare", {"/etc/passwd", "bare", "/etc/group", "x"}, false},
                      ListCase{"RootFiles", {"/", "/a", "/b/"}, true}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST(FileList, CompressedFormOfAFewPaths)
{
    struct Case {
        const char* name;
        Strings paths;
        Strings dirs, bases;
        std::vector<int32_t> indexes;
    };
    // Absolute paths share their directories: the first two files point to "/bin/" at index 0 and
    // the third to "/etc/" at index 1. A list of relative paths gets a single empty directory name
    // and keeps its paths whole as base names, so "a/b" is not split.
    const Case cases[] = {
        {"absolute", {"/bin/ls", "/bin/sh", "/etc/passwd"}, {"/bin/", "/etc/"}, {"ls", "sh", "passwd"}, {0, 0, 1}},
        {"relative", {"a/b", "c"}, {""}, {"a/b", "c"}, {0, 0}},
    };
    for (const Case& c : cases) {
        HeaderPtr h = newHeader();
        addStrings(h.get(), VOKTAG_OLDFILENAMES, c.paths);
        vokCompressFileList(h.get());
        EXPECT_EQ(getStrings(h.get(), VOKTAG_DIRNAMES), c.dirs) << c.name;
        EXPECT_EQ(getStrings(h.get(), VOKTAG_BASENAMES), c.bases) << c.name;
        EXPECT_EQ(getInts(h.get(), VOKTAG_DIRINDEXES), c.indexes) << c.name;
        EXPECT_FALSE(hdrHasEntry(h.get(), VOKTAG_OLDFILENAMES)) << c.name;
    }
}

// When a header has both forms the compressed one stands. The old list is removed without being
// converted, so "/x/y" is gone and "/a/b" is what the list gives.
TEST(FileList, CompressingAHeaderWithDirectoriesOnlyDropsTheOldList)
{
    HeaderPtr h = newHeader();
    addStrings(h.get(), VOKTAG_OLDFILENAMES, {"/x/y"});
    addStrings(h.get(), VOKTAG_DIRNAMES, {"/a/"});
    addStrings(h.get(), VOKTAG_BASENAMES, {"b"});
    addInts(h.get(), VOKTAG_DIRINDEXES, {0});
    vokCompressFileList(h.get());
    EXPECT_FALSE(hdrHasEntry(h.get(), VOKTAG_OLDFILENAMES));
    EXPECT_EQ(builtList(h.get()), Strings{"/a/b"});
}

// Without any file list both conversions must leave the header alone. Looking at all the tags
// shows that not even an empty entry was added.
TEST(FileList, NothingToConvertChangesNothing)
{
    HeaderPtr h = newHeader();
    addString(h.get(), VOKTAG_NAME, "empty");
    vokCompressFileList(h.get());
    vokExpandFileList(h.get());
    EXPECT_EQ(hdrtest::iteratedTags(h.get()), std::vector<int32_t>{VOKTAG_NAME});
    EXPECT_TRUE(builtList(h.get()).empty());
}

TEST(FileList, OrigListComesFromThePackagedTags)
{
    HeaderPtr h = newHeader();
    addStrings(h.get(), VOKTAG_PRIORDIRNAMES, {"/opt/", "/srv/"});
    addStrings(h.get(), VOKTAG_PRIORBASENAMES, {"one", "two", "three"});
    // The indexes are out of order on purpose: "one" goes with entry 1, "/srv/", and "two" with
    // entry 0, "/opt/". The current list set below differs in every part, so reading the wrong
    // tags would show.
    addInts(h.get(), VOKTAG_PRIORDIRINDEXES, {1, 0, 1});
    addStrings(h.get(), VOKTAG_DIRNAMES, {"/now/"});
    addStrings(h.get(), VOKTAG_BASENAMES, {"here"});
    addInts(h.get(), VOKTAG_DIRINDEXES, {0});
    EXPECT_EQ(builtList(h.get(), true), (Strings{"/srv/one", "/opt/two", "/srv/three"}));
    EXPECT_EQ(builtList(h.get(), false), Strings{"/now/here"});
}

// Damaged compressed lists read as no list: nothing out of bounds, nothing
// removed by expansion.
TEST(FileList, DamagedCompressedListsCountAsNoList)
{
    struct Case {
        const char* name;
        // Adds the damaged entries to an empty header.
        std::function<void(Header*)> fill;
    };
    const Case cases[] = {
        {"index past the directories",
         [](Header* h) {
             addStrings(h, VOKTAG_DIRNAMES, {"/a/", "/b/"});
             addStrings(h, VOKTAG_BASENAMES, {"x", "y"});
             // With two directories the valid indexes are 0 and 1. The first file is fine, yet the
             // one bad index makes the whole list count as missing, not just its own file.
             addInts(h, VOKTAG_DIRINDEXES, {1, 2});
         }},
        {"negative index",
         [](Header* h) {
             addStrings(h, VOKTAG_DIRNAMES, {"/a/"});
             addStrings(h, VOKTAG_BASENAMES, {"x"});
             addInts(h, VOKTAG_DIRINDEXES, {-1});
         }},
        {"fewer indexes than base names",
         [](Header* h) {
             addStrings(h, VOKTAG_DIRNAMES, {"/a/"});
             addStrings(h, VOKTAG_BASENAMES, {"x", "y", "z"});
             addInts(h, VOKTAG_DIRINDEXES, {0});
         }},
        {"more indexes than base names",
         [](Header* h) {
             addStrings(h, VOKTAG_DIRNAMES, {"/a/"});
             addStrings(h, VOKTAG_BASENAMES, {"x"});
             // The surplus indexes are all in range, so it is the differing lengths that rule the
             // list out.
             addInts(h, VOKTAG_DIRINDEXES, {0, 0, 0});
         }},
        {"directory names as one string",
         [](Header* h) {
             // A single string is of another type than an array of one string, though its text
             // would be usable.
             addString(h, VOKTAG_DIRNAMES, "/a/");
             addStrings(h, VOKTAG_BASENAMES, {"x"});
             addInts(h, VOKTAG_DIRINDEXES, {0});
         }},
        {"indexes of 16 bits",
         [](Header* h) {
             addStrings(h, VOKTAG_DIRNAMES, {"/a/"});
             addStrings(h, VOKTAG_BASENAMES, {"x"});
             const int16_t idx = 0;
             // The value 0 would be a valid index; the entry is turned down for its width.
             ASSERT_EQ(hdrAddEntry(h, VOKTAG_DIRINDEXES, VOK_INT16_TYPE, &idx, 1), 1);
         }},
        {"indexes as bytes",
         [](Header* h) {
             addStrings(h, VOKTAG_DIRNAMES, {"/a/"});
             addStrings(h, VOKTAG_BASENAMES, {"x"});
             // Four zero bytes look like one 32-bit index of 0, but the entry is typed as bytes
             // and has a count of 4.
             ASSERT_EQ(hdrAddEntry(h, VOKTAG_DIRINDEXES, VOK_BIN_TYPE, "\0\0\0\0", 4), 1);
         }},
        {"no directory names",
         [](Header* h) {
             addStrings(h, VOKTAG_BASENAMES, {"x"});
             addInts(h, VOKTAG_DIRINDEXES, {0});
         }},
    };
    for (const Case& c : cases) {
        HeaderPtr built = newHeader();
        c.fill(built.get());
        // The loader accepts each of these headers, since every entry is well formed by itself.
        // The fault lies in how the lists fit together, which the file-list code has to find.
        HeaderPtr h = throughBlob(built.get());
        ASSERT_TRUE(h) << c.name;
        const std::vector<int32_t> before = hdrtest::iteratedTags(h.get());
        EXPECT_TRUE(builtList(h.get()).empty()) << c.name;
        int32_t type = -1, count = -1;
        // A pointer that is not null to begin with, so the null checked below must have been
        // written by the getter. The count starts at -1 for the same reason.
        const void* data = &type;
        EXPECT_EQ(vokHeaderGetEntry(h.get(), VOKTAG_OLDFILENAMES, &type, &data, &count), 0) << c.name;
        EXPECT_EQ(count, 0) << c.name;
        EXPECT_EQ(data, nullptr) << c.name;
        // Expansion must not drop the compressed tags when it cannot build the old list from them,
        // or the damaged data would be lost. The same tags in the same order show that nothing was
        // added or removed.
        vokExpandFileList(h.get());
        EXPECT_EQ(hdrtest::iteratedTags(h.get()), before) << c.name;
    }
}

// Integer data at an odd offset of a blob's store: the loader may refuse
// such a blob; when it takes it, the lists still come out right (and
// UndefinedBehaviorSanitizer sees no misaligned read).
TEST(FileList, IndexesAtAnOddOffsetNeverReachTheFileListCode)
{
    // The file-list code takes directory indexes in place: it relies on the
    // loader refusing integers that do not lie at their alignment.
    std::string store("/a/\0x\0\0\0\0\0\0\0", 12);
    // Each entry gives tag, type, offset and count. The index at offset 7 takes bytes 7 to 10 of
    // the 12 in the store, so its range fits, but 7 is not a multiple of 4 and the loader must
    // refuse the blob.
    HeaderPtr h = hdrtest::copyLoad(pkgw::rawBlob({{VOKTAG_DIRNAMES, VOK_STRING_ARRAY_TYPE, 0, 1},
                                                   {VOKTAG_BASENAMES, VOK_STRING_ARRAY_TYPE, 4, 1},
                                                   {VOKTAG_DIRINDEXES, VOK_INT32_TYPE, 7, 1}},
                                                  store));
    EXPECT_EQ(h.get(), nullptr);
}

// Compression takes arrays of strings. An old list held as one plain string is neither converted
// nor removed.
TEST(FileList, OldListOfTheWrongTypeIsLeftAlone)
{
    HeaderPtr h = newHeader();
    addString(h.get(), VOKTAG_OLDFILENAMES, "/one/path");
    vokCompressFileList(h.get());
    EXPECT_FALSE(hdrHasEntry(h.get(), VOKTAG_DIRNAMES));
    EXPECT_EQ(hdrtest::getString(h.get(), VOKTAG_OLDFILENAMES), "/one/path");
}

// ---- self provide ----

struct ProvideCase {
    const char* name;
    int32_t epoch;  // -1: none
    // The provides as they stand before the call. They are parallel lists: entry i of each
    // describes the same provide.
    Strings names, versions;
    std::vector<int32_t> flags;
    // Tell a missing entry from one that is there, so a header can have flags without versions.
    bool haveVersions, haveFlags;
    // The three lists as they must be after the call.
    Strings wantNames, wantVersions;
    std::vector<int32_t> wantFlags;
};

class SelfProvide : public ::testing::TestWithParam<ProvideCase> {};

// Every case starts as package bar 1.0-1. The call adds a provide of the package's own name and
// version unless an entry with the same name, version and flags is already there.
TEST_P(SelfProvide, ListsAfterwards)
{
    const ProvideCase& c = GetParam();
    HeaderPtr h = newHeader();
    addString(h.get(), VOKTAG_NAME, "bar");
    addString(h.get(), VOKTAG_VERSION, "1.0");
    addString(h.get(), VOKTAG_RELEASE, "1");
    if (c.epoch >= 0)
        addInts(h.get(), VOKTAG_EPOCH, {c.epoch});
    // No names means no entry at all, not an entry with an empty array.
    if (!c.names.empty())
        addStrings(h.get(), VOKTAG_PROVIDENAME, c.names);
    if (c.haveVersions)
        addStrings(h.get(), VOKTAG_PROVIDEVERSION, c.versions);
    if (c.haveFlags)
        addInts(h.get(), VOKTAG_PROVIDEFLAGS, c.flags);
    vokAddSelfProvide(h.get());
    EXPECT_EQ(getStrings(h.get(), VOKTAG_PROVIDENAME), c.wantNames);
    EXPECT_EQ(getStrings(h.get(), VOKTAG_PROVIDEVERSION), c.wantVersions);
    EXPECT_EQ(getInts(h.get(), VOKTAG_PROVIDEFLAGS), c.wantFlags);
}

// A provide of its own is "bar", "1.0-1" and flags 8. Where versions or flags are missing, earlier
// names are first filled up with "" and 0, so foo becomes ("foo", "", 0) and the new entry stays
// in step. With epoch 2 the version reads "2:1.0-1", so an existing "1.0-1" is not a match. In the
// last case the bar at index 1 has no version to compare and so does not count as one either.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfProvide,
    ::testing::Values(
        ProvideCase{"NoProvides", -1, {}, {}, {}, false, false, {"bar"}, {"1.0-1"}, {8}},
        ProvideCase{"ProvideWithoutVersions", -1, {"foo"}, {}, {}, false, false, {"foo", "bar"}, {"", "1.0-1"},
                    {0, 8}},
        ProvideCase{"ProvidesWithFlagsButNoVersions", -1, {"foo", "baz"}, {}, {4, 2}, false, true,
                    {"foo", "baz", "bar"}, {"", "", "1.0-1"}, {4, 2, 8}},
        ProvideCase{"AlreadyProvidesItself", -1, {"foo", "bar"}, {"2", "1.0-1"}, {8, 8}, true, true, {"foo", "bar"},
                    {"2", "1.0-1"}, {8, 8}},
        ProvideCase{"OwnNameOtherSense", -1, {"bar"}, {"1.0-1"}, {0xc}, true, true, {"bar", "bar"},
                    {"1.0-1", "1.0-1"}, {0xc, 8}},
        ProvideCase{"OwnNameOtherVersion", -1, {"bar"}, {"0.9-1"}, {8}, true, true, {"bar", "bar"},
                    {"0.9-1", "1.0-1"}, {8, 8}},
        ProvideCase{"EpochStartsTheText", 2, {"bar"}, {"1.0-1"}, {8}, true, true, {"bar", "bar"},
                    {"1.0-1", "2:1.0-1"}, {8, 8}},
        ProvideCase{"EpochAlreadyProvided", 2, {"bar"}, {"2:1.0-1"}, {8}, true, true, {"bar"}, {"2:1.0-1"}, {8}},
        // Lists of other lengths are never read past their ends.
        ProvideCase{"VersionsShorterThanNames", -1, {"x", "bar"}, {"1"}, {8, 8}, true, true, {"x", "bar", "bar"},
                    {"1", "1.0-1"}, {8, 8, 8}}),
    [](const ::testing::TestParamInfo<ProvideCase>& info) { return info.param.name; });

TEST(SelfProvideMissing, NothingToListsOfAnotherType)
{
    HeaderPtr h = newHeader();
    addString(h.get(), VOKTAG_NAME, "bar");
    addString(h.get(), VOKTAG_VERSION, "1.0");
    addString(h.get(), VOKTAG_RELEASE, "1");
    // The names are one plain string and not an array, so nothing can be appended to them. Flags
    // and versions must not appear either, as they would have no names to go with.
    addString(h.get(), VOKTAG_PROVIDENAME, "foo");
    vokAddSelfProvide(h.get());
    EXPECT_EQ(hdrtest::getString(h.get(), VOKTAG_PROVIDENAME), "foo");
    EXPECT_FALSE(hdrHasEntry(h.get(), VOKTAG_PROVIDEFLAGS));
    EXPECT_FALSE(hdrHasEntry(h.get(), VOKTAG_PROVIDEVERSION));

    // Flags as bytes: read without being taken for a block of their own.
    HeaderPtr bytes = newHeader();
    addString(bytes.get(), VOKTAG_NAME, "bar");
    addString(bytes.get(), VOKTAG_VERSION, "1.0");
    addString(bytes.get(), VOKTAG_RELEASE, "1");
    addStrings(bytes.get(), VOKTAG_PROVIDENAME, {"foo"});
    // These four bytes are what a 32-bit 8 looks like in a blob, but they are typed as bytes.
    ASSERT_EQ(hdrAddEntry(bytes.get(), VOKTAG_PROVIDEFLAGS, VOK_BIN_TYPE, "\0\0\0\x08", 4), 1);
    HeaderPtr loaded = throughBlob(bytes.get());
    vokAddSelfProvide(loaded.get());
    // With flags of an unsuitable type the provide is not added, and the names stay as they were.
    EXPECT_EQ(getStrings(loaded.get(), VOKTAG_PROVIDENAME), Strings{"foo"});
}

// The version text needs all three parts. Here the release is missing, so no provide is made from
// the other two.
TEST(SelfProvideMissing, NothingWithoutNameVersionAndRelease)
{
    HeaderPtr h = newHeader();
    addString(h.get(), VOKTAG_NAME, "bar");
    addString(h.get(), VOKTAG_VERSION, "1.0");
    vokAddSelfProvide(h.get());
    EXPECT_FALSE(hdrHasEntry(h.get(), VOKTAG_PROVIDENAME));
}

// ---- getters ----

TEST(HeaderGetEntry, TextsComeFormattedWithANewline)
{
    HeaderPtr h = newHeader();
    addString(h.get(), VOKTAG_SUMMARY, "A test package");
    addString(h.get(), VOKTAG_DESCRIPTION, "Line one.\nLine two.");
    // The group is stored as a translatable string under the "C" locale; the getter still has to
    // answer it as one plain string.
    ASSERT_EQ(hdrAddI18NString(h.get(), VOKTAG_GROUP, "Utilities", "C"), 1);
    addString(h.get(), VOKTAG_NAME, "bar");
    struct Case {
        int32_t tag;
        const char* text;
    };
    // One newline is added at the end. The newline already inside the description stays as it is.
    for (const Case& c : {Case{VOKTAG_SUMMARY, "A test package\n"}, Case{VOKTAG_DESCRIPTION, "Line one.\nLine two.\n"},
                          Case{VOKTAG_GROUP, "Utilities\n"}}) {
        int32_t type = 0, count = 0;
        const void* data = nullptr;
        ASSERT_EQ(vokHeaderGetEntry(h.get(), c.tag, &type, &data, &count), 1) << c.tag;
        EXPECT_EQ(type, VOK_STRING_TYPE);
        EXPECT_EQ(count, 1);
        EXPECT_STREQ(static_cast<const char*>(data), c.text);
        // These texts are made for the call, so the caller frees them. The name read further down
        // lies in the header and must not be freed.
        free(const_cast<void*>(data));
    }
    // Other tags are answered as stored, pointing into the header.
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    ASSERT_EQ(vokHeaderGetEntry(h.get(), VOKTAG_NAME, &type, &data, &count), 1);
    EXPECT_STREQ(static_cast<const char*>(data), "bar");
    // A tag that the header lacks gives 0.
    EXPECT_EQ(vokHeaderGetEntry(h.get(), VOKTAG_URL, &type, &data, &count), 0);
}

TEST(PackageGetEntry, SignatureTagsFallBackToTheSignature)
{
    HeaderPtr h = newHeader();
    HeaderPtr sig = newHeader();
    addString(h.get(), VOKTAG_NAME, "bar");
    // The signature header uses tag numbers of its own. VOKTAG_SIGSIZE asked of the package stands
    // for VOKSIGTAG_SIZE there, and VOKTAG_SIGPGP5 for VOKSIGTAG_PGP5.
    addInts(sig.get(), VOKSIGTAG_SIZE, {1234});
    const char pgp5[] = "\x01\x02\x03";
    ASSERT_EQ(hdrAddEntry(sig.get(), VOKSIGTAG_PGP5, VOK_BIN_TYPE, pgp5, 3), 1);

    int32_t type = 0, count = 0;
    const void* data = nullptr;
    ASSERT_EQ(vokPackageGetEntry(nullptr, sig.get(), h.get(), VOKTAG_SIGSIZE, &type, &data, &count), 1);
    EXPECT_EQ(type, VOK_INT32_TYPE);
    EXPECT_EQ(*static_cast<const int32_t*>(data), 1234);
    ASSERT_EQ(vokPackageGetEntry(nullptr, sig.get(), h.get(), VOKTAG_SIGPGP5, &type, &data, &count), 1);
    EXPECT_EQ(type, VOK_BIN_TYPE);
    // The data is binary, so its length comes from count and not from a closing zero.
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(count)), "\x01\x02\x03");
    hdrFreeData(data, type);

    // The main header's own entry wins; without a signature there is none.
    addInts(h.get(), VOKTAG_SIGSIZE, {99});
    // Both headers now hold a size, 99 and 1234. The main header is asked first, so 99 is the
    // answer.
    ASSERT_EQ(vokPackageGetEntry(nullptr, sig.get(), h.get(), VOKTAG_SIGSIZE, &type, &data, &count), 1);
    EXPECT_EQ(*static_cast<const int32_t*>(data), 99);
    // Set to -1 to show that a lookup without a result puts the count back to 0.
    count = -1;
    EXPECT_EQ(vokPackageGetEntry(nullptr, nullptr, h.get(), VOKTAG_SIGPGP5, &type, &data, &count), 0);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(vokPackageGetEntry(nullptr, nullptr, h.get(), VOKTAG_NAME, &type, &data, &count), 1);
    EXPECT_STREQ(static_cast<const char*>(data), "bar");
}

// ---- glob expansion ----

class VokGlobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Three empty files for the patterns: b* finds two of them, ? finds c alone and [bc]?
        // finds b1 and b2.
        for (const char* f : {"b1", "b2", "c"})
            dir.write(f, "");
    }
    void TearDown() override { vokioResetState(); }

    // 0 and the list, or the result and nothing.
    std::pair<int, Strings> expand(const std::string& text)
    {
        int count = -1;
        const char** list = nullptr;
        int rc = vokGlob(text.c_str(), &count, &list);
        Strings out;
        if (rc == 0) {
            // A null pointer follows the last word, so a caller can walk the list without the
            // count.
            EXPECT_EQ(list[count], nullptr);
            for (int i = 0; i < count; i++) {
                out.emplace_back(list[i]);
                // The caller owns each word as well as the array, so the words are freed one by
                // one and the array last.
                free(const_cast<char*>(list[i]));
            }
            free(list);
        } else {
            // On failure no list is handed out, so there is nothing to free.
            EXPECT_EQ(list, nullptr);
        }
        return {rc, out};
    }
    TempDir dir;
};

TEST_F(VokGlobTest, WordsAndMatchesInOrder)
{
    const std::string d = dir.path();
    struct Case {
        const char* name;
        std::string text;
        int rc;
        Strings out;
    };
    // Words keep their order, and the matches of a pattern are sorted in its place. A pattern
    // without a match gives 1 when it is all there is, but is dropped without a word beside
    // others. A URL's prefix and host are put back before each match, and glob characters in the
    // host are not expanded. A bracket left open makes the text an ordinary word, returned
    // although no such file exists.
    const Case cases[] = {
        {"plain word and pattern", "a " + d + "/b*", 0, {"a", d + "/b1", d + "/b2"}},
        {"no match, nothing else", d + "/none*", 1, {}},
        {"no match beside a word", d + "/none* kept", 0, {"kept"}},
        {"class and single character", d + "/[bc]? " + d + "/?", 0, {d + "/b1", d + "/b2", d + "/c"}},
        {"file URL keeps its prefix", "file://" + d + "/b*", 0, {"file://" + d + "/b1", "file://" + d + "/b2"}},
        {"http URL keeps its host", "http://h.invalid" + d + "/c*", 0, {"http://h.invalid" + d + "/c"}},
        {"glob characters only in the host", "http://h*" + d + "/c", 0, {"http://h*" + d + "/c"}},
        {"a bracket never closed", d + "/[b1", 0, {d + "/[b1"}},
        {"backslash at the end", "word\\", ARGV_ERR_BADQUOTE, {}},
        {"FTP server unreachable", "ftp://h.invalid/x*", -1, {}},
    };
    for (const Case& c : cases) {
        auto [rc, out] = expand(c.text);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

// With null for the list the call counts b1 and b2 and hands out nothing to free.
TEST_F(VokGlobTest, CountWithoutAList)
{
    int count = -1;
    EXPECT_EQ(vokGlob((dir.path() + "/b*").c_str(), &count, nullptr), 0);
    EXPECT_EQ(count, 2);
}

// ---- temporary files ----

class TempFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears what earlier tests left in the utilities, then points %_tmppath at this test's
        // own folder.
        hdrUtilResetState();
        macroAdd(nullptr, "_tmppath", nullptr, dir.path().c_str(), MACRO_LEVEL_GLOBAL);
    }
    void TearDown() override
    {
        // The macro table is global: without the reset, later tests would find %_tmppath naming a
        // folder that is gone.
        macroResetState();
        hdrUtilResetState();
        vokioResetState();
        logReset();
    }
    TempDir dir;
};

TEST_F(TempFileTest, NewPrivateFileOpenForReadingAndWriting)
{
    char* fn = nullptr;
    FD_t fd = nullptr;
    // The call gives back both the name, which the caller frees, and the open file, which the
    // caller closes.
    ASSERT_EQ(vokMakeTempFile(nullptr, &fn, &fd), 0);
    ASSERT_NE(fn, nullptr);
    ASSERT_NE(fd, nullptr);
    std::string path = fn;
    free(fn);
    std::string name = fs::path(path).filename().string();
    // rfind with position 0 tests for a prefix.
    ASSERT_EQ(name.rfind("vok-tmp.", 0), 0u) << name;
    // "vok-tmp." has 8 characters. What follows is a decimal number from 0 to 99999, a range that
    // the next test relies on.
    EXPECT_LT(std::stoul(name.substr(8)), 100000u);
    // Both sides are resolved, so a symbolic link in the path of the temporary folder makes no
    // difference.
    EXPECT_EQ(fs::canonical(fs::path(path).parent_path()), fs::canonical(dir.path()));

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // No access for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Fwrite("hello", 1, 5, fd), 5);
    EXPECT_EQ(Fseek(fd, 0, SEEK_SET), 0);
    // The buffer is filled with zeros and 8 bytes long, so the 5 bytes read back are followed by a
    // terminator. Asking for all 8 also shows that the file holds no more than was written.
    char buf[8] = {};
    EXPECT_EQ(Fread(buf, 1, sizeof buf, fd), 5);
    EXPECT_STREQ(buf, "hello");
    Fclose(fd);
}

// A fifth of the names are taken, some by links to a file elsewhere: every
// new file gets a free name and nothing that was there changes.
TEST_F(TempFileTest, TakenNamesAreNeverOpened)
{
    TempDir other;
    std::string victim = other.write("victim", "keep me");
    std::set<std::string> taken;
    for (int n = 0; n < 100000; n += 5) {
        std::string name = "vok-tmp." + std::to_string(n);
        // The numbers go up in fives, so those divisible by 4 are the multiples of 20: 5000 names
        // become links to the victim and 15000 plain files.
        if (n % 4 == 0)
            ASSERT_EQ(symlink(victim.c_str(), dir.file(name).c_str()), 0);
        else
            dir.write(name, "taken");
        taken.insert(name);
    }
    std::set<std::string> made;
    // If the numbers are drawn evenly, a try has a chance of 0.8 to miss the taken names. Missing
    // them 40 times running has a chance of about 0.0001, so a name in use is almost sure to come
    // up.
    for (int i = 0; i < 40; i++) {
        char* fn = nullptr;
        FD_t fd = nullptr;
        ASSERT_EQ(vokMakeTempFile("", &fn, &fd), 0);
        std::string name = fs::path(fn).filename().string();
        free(fn);
        EXPECT_EQ(taken.count(name), 0u) << name;
        // insert reports false for a name already in the set, so this also fails when two of the
        // new files share a name.
        EXPECT_TRUE(made.insert(name).second) << name;
        // Had a link been followed, this would overwrite the victim, which is read again below.
        Fwrite("new", 1, 3, fd);
        Fclose(fd);
    }
    EXPECT_EQ(readFile(victim), "keep me");
    // Looks at every 97th of the taken names, which is enough to notice damage without reading
    // them all. Links are left out, as reading one would give the victim's text.
    for (int n = 5; n < 100000; n += 5 * 97) {
        if (n % 4 != 0) {
            EXPECT_EQ(readFile(dir.file("vok-tmp." + std::to_string(n))), "taken") << n;
        }
    }
}

TEST_F(TempFileTest, DirectoryIsMadeOnceBelowThePrefix)
{
    TempDir root;
    // This path does not exist below the new root, so the call has to make var, spool and t.
    macroAdd(nullptr, "_tmppath", nullptr, "/var/spool/t", MACRO_LEVEL_GLOBAL);
    // The notice about a new directory goes to standard error, which is collected from here until
    // finish.
    CaptureFd err(2);
    FD_t fd = nullptr;
    char* fn = nullptr;
    ASSERT_EQ(vokMakeTempFile(root.path().c_str(), &fn, &fd), 0);
    std::string text = err.finish();
    // The prefix comes before the value of %_tmppath, and the name handed back includes the
    // prefix.
    EXPECT_EQ(fs::path(fn).parent_path().string(), root.path() + "/var/spool/t");
    EXPECT_NE(text.find("created %_tmppath directory " + root.path() + "/var/spool/t"), std::string::npos)
        << text;
    free(fn);
    Fclose(fd);

    // The directory is not made again: once it is gone, creation fails.
    fs::remove_all(root.path() + "/var");
    EXPECT_EQ(vokMakeTempFile(root.path().c_str(), nullptr, &fd), 1);
}

// Each install root gets its own directory, not only the first one used.
TEST_F(TempFileTest, EveryPrefixGetsItsDirectory)
{
    TempDir first, second;
    macroAdd(nullptr, "_tmppath", nullptr, "/var/tmp", MACRO_LEVEL_GLOBAL);
    // Both roots use the same %_tmppath. If the directory were remembered without its prefix, the
    // second root would be taken as done and the call would fail there.
    for (const TempDir* root : {&first, &second}) {
        FD_t fd = nullptr;
        char* fn = nullptr;
        ASSERT_EQ(vokMakeTempFile(root->path().c_str(), &fn, &fd), 0) << root->path();
        EXPECT_EQ(fs::path(fn).parent_path().string(), root->path() + "/var/tmp");
        free(fn);
        Fclose(fd);
    }
}

TEST_F(TempFileTest, RefusedPlaces)
{
    FD_t fd = nullptr;
    char* fn = nullptr;
    macroAdd(nullptr, "_tmppath", nullptr, "/x", MACRO_LEVEL_GLOBAL);
    // The prefix has to be a local path. On refusal neither place is written, so both are still
    // null.
    EXPECT_EQ(vokMakeTempFile("http://h.invalid", &fn, &fd), 1);
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(fd, nullptr);

    // Forgets the state left by the first half, so the second half starts anew with its own
    // %_tmppath.
    hdrUtilResetState();
    std::string file = dir.write("plainfile", "");
    // A plain file stands where a directory is needed, so "sub" cannot be made below it.
    macroAdd(nullptr, "_tmppath", nullptr, (file + "/sub").c_str(), MACRO_LEVEL_GLOBAL);
    EXPECT_EQ(vokMakeTempFile(nullptr, &fn, &fd), 1);
}

// ---- directory paths ----

TEST(MakeDirs, MakesWhatIsMissing)
{
    TempDir dir;
    std::string file = dir.write("file", "");
    fs::create_directories(dir.file("have/this"));
    struct Case {
        const char* name;
        std::string path;
        // The result is 0 or an errno value given back directly, not -1 with errno set.
        int rc;
        bool warned;
    };
    // The notice is expected when at least one level was made and not when the path was already
    // there. A file gives ENOTDIR both as a step on the way and as the last part of the path.
    const Case cases[] = {
        {"three new levels", dir.file("n1/n2/n3"), 0, true},
        {"trailing slash", dir.file("t1/t2/"), 0, true},
        {"all there", dir.file("have/this"), 0, false},
        {"a file on the way", file + "/below", ENOTDIR, false},
        {"the path is a file", file, ENOTDIR, false},
    };
    for (const Case& c : cases) {
        CaptureFd err(2);
        EXPECT_EQ(vokMakeDirs(c.path.c_str(), 0755, -1, -1), c.rc) << c.name;
        std::string text = err.finish();
        EXPECT_EQ(text.find("created %_tmppath directory") != std::string::npos, c.warned) << c.name << text;
        if (c.rc == 0) {
            EXPECT_TRUE(fs::is_directory(c.path)) << c.name;
        }
    }
    // A null path is answered with -1, which differs from every errno value.
    EXPECT_EQ(vokMakeDirs(nullptr, 0755, -1, -1), -1);
    logReset();
}

// ---- environment, splitting, current directory ----

TEST(Environment, SetOnlyWhenAskedToOverwrite)
{
    unsetenv("VOK_HDRUTIL_TEST");
    EXPECT_EQ(vokSetEnv("VOK_HDRUTIL_TEST", "one", 0), 0);
    EXPECT_STREQ(getenv("VOK_HDRUTIL_TEST"), "one");
    // Keeping the old value is not an error: the result is 0 as well, and the variable still reads
    // "one".
    EXPECT_EQ(vokSetEnv("VOK_HDRUTIL_TEST", "two", 0), 0);
    EXPECT_STREQ(getenv("VOK_HDRUTIL_TEST"), "one");
    EXPECT_EQ(vokSetEnv("VOK_HDRUTIL_TEST", "three", 1), 0);
    EXPECT_STREQ(getenv("VOK_HDRUTIL_TEST"), "three");
    std::string text = "VOK_HDRUTIL_TEST=four";
    EXPECT_EQ(vokPutEnv(text.c_str()), 0);
    // The C library's putenv keeps the caller's pointer, so changing the text would change the
    // variable. vokPutEnv has to store a copy, and the value stays "four".
    text.assign("overwritten");
    EXPECT_STREQ(getenv("VOK_HDRUTIL_TEST"), "four");
    unsetenv("VOK_HDRUTIL_TEST");
}

TEST(SplitString, PiecesBetweenSeparators)
{
    struct Case {
        const char* text;
        int length;
        Strings pieces;
    };
    // N separators give N + 1 pieces, so "::" makes three empty ones and an empty text makes one.
    // The length bounds what is read: "a:b:c" with 3 is split as "a:b".
    const Case cases[] = {
        {"a:b:c", 5, {"a", "b", "c"}},
        {"", 0, {""}},
        {"a:b:c", 3, {"a", "b"}},
        {"::", 2, {"", "", ""}},
        {"no separator", 12, {"no separator"}},
    };
    for (const Case& c : cases) {
        char** list = splitString(c.text, c.length, ':');
        Strings got;
        // The list ends with a null pointer and goes back through freeSplitString.
        for (char** p = list; *p; p++)
            got.emplace_back(*p);
        EXPECT_EQ(got, c.pieces) << c.text << " / " << c.length;
        freeSplitString(list);
    }
}

TEST(CurrentDir, LongPathsGrowTheBuffer)
{
    TempDir dir;
    std::string deep = dir.path();
    // Six names of 30 characters, each with its slash, add 186 characters to the path of the
    // temporary folder.
    for (int i = 0; i < 6; i++)
        deep += "/a-rather-long-directory-name-" + std::to_string(i);
    fs::create_directories(deep);
    // The current directory belongs to the whole process. It is put back before the checks, so a
    // failure does not leave later tests in a folder about to be removed.
    fs::path saved = fs::current_path();
    fs::current_path(deep);
    char* cwd = vokCurrentDir();
    fs::current_path(saved);
    // The system reports the directory with links resolved, so the expected path is resolved too.
    EXPECT_EQ(std::string(cwd), fs::canonical(deep).string());
    free(cwd);
}

TEST(StringPtrCmp, SortsAndSearchesStringLists)
{
    const char* list[] = {"pear", "apple", "fig", "banana"};
    // qsort passes pointers to the elements, so the function gets pointers to char pointers and
    // has to compare the texts behind them.
    qsort(list, 4, sizeof list[0], stringPtrCmp);
    EXPECT_STREQ(list[0], "apple");
    EXPECT_STREQ(list[3], "pear");
    const char* key = "fig";
    // The key is passed by its address for the same reason: it must look like an element of the
    // list. The list has to be sorted by the same function for the search to work.
    EXPECT_NE(bsearch(&key, list, 4, sizeof list[0], stringPtrCmp), nullptr);
    key = "kiwi";
    EXPECT_EQ(bsearch(&key, list, 4, sizeof list[0], stringPtrCmp), nullptr);
}

}  // namespace
