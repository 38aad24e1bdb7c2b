// The transaction set and its available lists: roots, provides and file
// lookups among fixture packages, multilib companions, damaged arrays,
// erasures, and upgrades and obsoletes against a Berkeley DB database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgdb.h"
#include "dbadd.h"
#include "depends.h"
#include "header/hdrtest.h"
#include "support/capture.h"
#include "support/pkgwriter.h"
#include "support/tempdir.h"
#include "transtest.h"
#include "vokio.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

using dbsupport::logged;
using hdrtest::HeaderPtr;
using Names = std::vector<std::string>;

using namespace transtest;

// Sets only name, version and release; each test fills in the arrays it is about.
pkgdb::Package pkg(const std::string& name, const std::string& version = "1.0", const std::string& release = "1")
{
    return {name, version, release, "", {}, {}, {}, {}};
}

// name-version-release of each package of a lookup's result; the array is
// freed.
Names found(AvailablePackage** result)
{
    // A null result stands for no match and gives an empty list. The array ends with a null
    // pointer and is freed here, while the packages in it belong to the list. One that matches
    // through two provides is named twice.
    Names names;
    for (AvailablePackage** p = result; p && *p; p++)
        names.push_back(std::string((*p)->name) + "-" + (*p)->version + "-" + (*p)->release);
    free(result);
    return names;
}

// Gives each test an empty list of its own and keeps the log records, so that logged() can return
// the messages about damaged arrays.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logReset();
        logSetCallback(dbsupport::keepRecords);
        // The same step of five that a new transaction set uses.
        list_.growBy = 5;
        alInit(&list_);
    }
    void TearDown() override
    {
        alFree(&list_);
        logReset();
    }
    // The header handle is released on return, so what the tests read afterwards is what the list
    // keeps for itself.
    AvailablePackage* add(const pkgdb::Package& p, const void* key = nullptr)
    {
        HeaderPtr h(pkgdb::makeHeader(p));
        return alAddPackage(&list_, h.get(), key, nullptr, nullptr);
    }
    // For headers that makeHeader would not build, such as ones with missing or damaged arrays.
    AvailablePackage* addBlob(const std::string& blob)
    {
        HeaderPtr h = hdrtest::copyLoad(blob);
        EXPECT_NE(h, nullptr);
        return alAddPackage(&list_, h.get(), nullptr, nullptr, nullptr);
    }
    Names providers(const char* name, const char* version = "", int32_t flags = 0)
    {
        return found(alFindProviders(&list_, nullptr, nullptr, name, version, flags));
    }
    Names files(const char* path) { return found(alFindFileProviders(&list_, nullptr, path)); }
    // Walks the map in its own order, which lets the tests check the sorting as well as the
    // contents.
    Names dirs() const
    {
        Names d;
        for (const auto& [name, entry] : list_.dirs)
            d.push_back(name);
        return d;
    }

    AvailableList list_;
};

TEST(TransactionSet, RootAlwaysEndsInASlash)
{
    // The slash is added once and not doubled; null and the empty string both mean the root
    // directory.
    struct Case {
        const char* root;
        const char* want;
    } cases[] = {{"/usr/local", "/usr/local/"}, {"/", "/"}, {"/opt/", "/opt/"}, {nullptr, "/"}, {"", "/"}};
    for (const Case& c : cases) {
        SetPtr ts(voktransNew(nullptr, c.root));
        EXPECT_STREQ(ts->root, c.want) << (c.root ? c.root : "NULL");
    }
}

TEST(TransactionSet, StartsEmptyWithStepsOfFive)
{
    SetPtr ts(voktransNew(nullptr, nullptr));
    EXPECT_EQ(ts->flags, 0u);
    EXPECT_EQ(ts->notifyFn, nullptr);
    EXPECT_EQ(ts->db, nullptr);
    // The growth step, which the capacities below also start from.
    EXPECT_EQ(ts->growBy, 5);
    EXPECT_EQ(ts->removedCount, 0);
    EXPECT_EQ(ts->removedCapacity, 5);
    EXPECT_EQ(ts->orderCount, 0);
    EXPECT_EQ(ts->orderCapacity, 5);
    EXPECT_EQ(ts->added.count, 0);
    EXPECT_EQ(ts->added.capacity, 5);
    EXPECT_EQ(ts->available.capacity, 5);
    EXPECT_EQ(ts->cwd, nullptr);
    EXPECT_EQ(ts->scriptOutput, nullptr);
    EXPECT_EQ(ts->chrooted, 0);
    EXPECT_EQ(ts->tid, 0);
    // Null is accepted and comes back as null.
    EXPECT_EQ(voktransFree(nullptr), nullptr);
}

TEST(TransactionSet, ErasuresStayAscendingWithoutRepeats)
{
    SetPtr ts(voktransNew(nullptr, "/"));
    // Enough to grow both arrays several times.
    const uint32_t asked[] = {7, 3, 9, 3, 12, 1, 7, 100, 50, 2, 8, 6, 4, 5, 11, 10, 99};
    // The expected results follow two orders: want is sorted below, as the removed array must be,
    // while order keeps the sequence in which the erasures were asked for.
    std::vector<uint32_t> want;
    std::vector<int32_t> order;
    for (uint32_t i : asked) {
        voktransAddErase(ts.get(), i);
        // A number asked for again, such as the second 3 or 7, adds neither an erasure nor a step.
        // The 17 requests leave 15 of each, well past the starting capacity of 5.
        if (std::find(want.begin(), want.end(), i) == want.end()) {
            want.push_back(i);
            order.push_back(static_cast<int32_t>(i));
        }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(std::vector<uint32_t>(ts->removed, ts->removed + ts->removedCount), want);
    ASSERT_EQ(ts->orderCount, static_cast<int32_t>(order.size()));
    for (int32_t i = 0; i < ts->orderCount; i++) {
        EXPECT_EQ(ts->order[i].type, TR_REMOVED);
        EXPECT_EQ(ts->order[i].which, order[static_cast<size_t>(i)]);
        // No added package caused these erasures; they were asked for directly.
        EXPECT_EQ(ts->order[i].causedBy, -1);
    }
    EXPECT_GE(ts->removedCapacity, ts->removedCount);
    EXPECT_GE(ts->orderCapacity, ts->orderCount);
}

TEST(TransactionSet, InstallsAndAvailablesKeepTheirKeysAndOrder)
{
    SetPtr ts(voktransNew(nullptr, "/"));
    const char* keys[] = {"a.pkg", "b.pkg", "c.pkg"};
    // Twelve packages are more than the first capacity of five, so the earlier records have to
    // survive the growth of the array.
    for (int i = 0; i < 12; i++) {
        HeaderPtr h(pkgdb::makeHeader(pkg("p" + std::to_string(i))));
        EXPECT_EQ(voktransAddInstall(ts.get(), h.get(), nullptr, keys[i % 3], 1, nullptr), 0);
    }
    HeaderPtr offered(pkgdb::makeHeader(pkg("offered")));
    const char* offeredKey = "offered.pkg";
    voktransAddAvailable(ts.get(), offered.get(), offeredKey);
    ASSERT_EQ(ts->added.count, 12);
    ASSERT_EQ(ts->orderCount, 12);
    for (int32_t i = 0; i < 12; i++) {
        EXPECT_EQ(ts->order[i].type, TR_ADDED);
        // For an added package, which is its place in added.packages; for an erasure it is the
        // instance number.
        EXPECT_EQ(ts->order[i].which, i);
        EXPECT_STREQ(ts->added.packages[i].name, ("p" + std::to_string(i)).c_str());
        // Compared as pointers: the set hands back the very key it was given.
        EXPECT_EQ(ts->added.packages[i].key, keys[i % 3]);
    }
    ASSERT_EQ(ts->available.count, 1);
    EXPECT_STREQ(ts->available.packages[0].name, "offered");
    EXPECT_EQ(ts->available.packages[0].key, offeredKey);
    EXPECT_EQ(ts->orderCount, 12);  // an available package is no step
    EXPECT_EQ(ts->available.packages[0].fd, nullptr);
}

TEST(TransactionSet, ThePackageFileAndRelocationsAreKept)
{
    TempDir dir;
    std::string path = dir.write("foo.pkg", "bytes");
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    ASSERT_NE(fd, nullptr);
    // Counted before the add, so the test does not depend on how many references Fopen itself
    // makes.
    const int32_t before = fd->nrefs;
    std::string from = "/usr", to = "/opt";
    // The list ends with a pair of null pointers. The /etc entry has an old path but no new one,
    // which must not be taken for the end.
    Relocation relocations[] = {{from.c_str(), to.c_str()}, {"/etc", nullptr}, {nullptr, nullptr}};
    {
        // The inner block ends the life of the set before the count of references is looked at
        // again.
        SetPtr ts(voktransNew(nullptr, "/"));
        HeaderPtr h(pkgdb::makeHeader(pkg("foo")));
        voktransAddInstall(ts.get(), h.get(), fd, "foo.pkg", 0, relocations);
        // Overwrites the caller's string after the add. That /usr is still read below shows that
        // the set holds its own copy.
        from = "changed";
        const AvailablePackage& p = ts->added.packages[0];
        EXPECT_EQ(p.fd, fd);
        EXPECT_EQ(fd->nrefs, before + 1);
        ASSERT_NE(p.relocations, nullptr);
        EXPECT_STREQ(p.relocations[0].oldPath, "/usr");
        EXPECT_STREQ(p.relocations[0].newPath, "/opt");
        EXPECT_STREQ(p.relocations[1].oldPath, "/etc");
        EXPECT_EQ(p.relocations[1].newPath, nullptr);
        EXPECT_EQ(p.relocations[2].oldPath, nullptr);
        EXPECT_EQ(p.relocations[2].newPath, nullptr);
    }
    // Freeing the set gave back the one reference it took; the test's own is still there to be
    // closed.
    EXPECT_EQ(fd->nrefs, before);
    Fclose(fd);
}

TEST_F(ListTest, ProvidersOfARange)
{
    // Package c provides libx in two versions, one of them with an epoch, and b's liby has no
    // version at all.
    pkgdb::Package a = pkg("a"), b = pkg("b"), c = pkg("c");
    a.provideDeps = {{"libx", EQ, "1.0"}};
    b.provideDeps = {{"libx", EQ, "2.0"}, {"liby", 0, ""}};
    c.provideDeps = {{"libx", EQ, "1:0.5"}, {"libx", EQ, "3.0"}};
    add(a);
    add(b);
    add(c);
    EXPECT_EQ(providers("libx"), (Names{}));  // the index is not built yet
    alIndexBuild(&list_);
    // Without flags any version matches, and the result follows the order of adding. c comes
    // twice, once for each of its provides.
    EXPECT_EQ(providers("libx"), (Names{"a-1.0-1", "b-1.0-1", "c-1.0-1", "c-1.0-1"}));
    // A requirement without an epoch takes the provide's as its own: 1:0.5
    // lies below 1.5.
    EXPECT_EQ(providers("libx", "1.5", GE), (Names{"b-1.0-1", "c-1.0-1"}));
    // a matches by its 1.0, and c by 1:0.5, which is compared as 0.5. The 2.0 of b and the 3.0 of
    // c are not below 1.5.
    EXPECT_EQ(providers("libx", "1.5", LT), (Names{"a-1.0-1", "c-1.0-1"}));
    // A requirement's epoch makes every provide without one older.
    EXPECT_EQ(providers("libx", "1:0.5", GE), (Names{"c-1.0-1"}));
    EXPECT_EQ(providers("libx", "2.0", EQ), (Names{"b-1.0-1"}));
    // A provide without a version meets every range, even one above 9.
    EXPECT_EQ(providers("liby", "9", GT), (Names{"b-1.0-1"}));
    EXPECT_EQ(providers("libz"), (Names{}));
    // The whole name has to match; lib is only the beginning of libx.
    EXPECT_EQ(providers("lib"), (Names{}));

    // An addition discards the index until it is built again.
    add(pkg("d"));
    EXPECT_EQ(providers("libx"), (Names{}));
    alIndexBuild(&list_);
    EXPECT_EQ(providers("liby"), (Names{"b-1.0-1"}));
}

TEST_F(ListTest, TheProvidesIndexIsByLengthThenBytesEqualNamesAsAdded)
{
    pkgdb::Package a = pkg("a"), b = pkg("b");
    // By length comes first: b and m, then both zz, then aaa, although aaa would lead in plain
    // alphabetical order. The two zz keep their places 0 and 4 and stay ahead of the zz of b,
    // which was added later.
    a.provideNames = {"zz", "b", "aaa", "m", "zz"};
    b.provideNames = {"zz", "a", "m"};
    add(a);
    add(b);
    alIndexBuild(&list_);
    Names order;
    for (const ProvidesIndexEntry& e : list_.providesIndex)
        order.push_back(std::string(e.name) + "/" + e.package->name + std::to_string(e.provideIndex));
    EXPECT_EQ(order, (Names{"a/b1", "b/a1", "m/a3", "m/b2", "zz/a0", "zz/a4", "zz/b0", "aaa/a2"}));
}

TEST_F(ListTest, FilesAreFoundByTheirDirectory)
{
    pkgdb::Package a = pkg("a"), b = pkg("b");
    a.files = {"/usr/bin/a", "/usr/bin/shared", "/usr/share/doc/a/README"};
    b.files = {"/usr/bin/b", "/usr/bin/shared", "/etc/b.conf"};
    add(a);
    add(b);
    EXPECT_EQ(files("/usr/bin/a"), (Names{"a-1.0-1"}));
    EXPECT_EQ(files("/usr/bin/b"), (Names{"b-1.0-1"}));
    EXPECT_EQ(files("/usr/bin/shared"), (Names{"a-1.0-1"}));  // the file entry that came first
    EXPECT_EQ(files("/etc/b.conf"), (Names{"b-1.0-1"}));
    // The directory is known but the name is not in it.
    EXPECT_EQ(files("/usr/bin/c"), (Names{}));
    // Split at the last slash, this asks for a file bin in /usr/, and no package lists one.
    EXPECT_EQ(files("/usr/bin"), (Names{}));
    // The base name exists, but only in another directory.
    EXPECT_EQ(files("/usr/sbin/a"), (Names{}));
    // Without a slash there is no directory to look in.
    EXPECT_EQ(files("a"), (Names{}));
    // Through the provides lookup, which needs no index for paths.
    EXPECT_EQ(found(alFindProviders(&list_, nullptr, nullptr, "/etc/b.conf", "", 0)), (Names{"b-1.0-1"}));
}

TEST_F(ListTest, TheFirstFileAddedWinsBetweenLookups)
{
    // Each lookup sorts in what was added to the directory since the last
    // one; the package whose file entry came first must still win.
    pkgdb::Package a = pkg("a"), b = pkg("b"), c = pkg("c"), d = pkg("d");
    // The names are spread so that each round of additions puts entries before, between and after
    // those already sorted.
    a.files = {"/x/g"};
    b.files = {"/x/f", "/x/h"};
    c.files = {"/x/e", "/x/f"};
    d.files = {"/x/a", "/x/f", "/x/z"};
    add(a);
    // Finds nothing, but makes the directory sort itself while it holds only g.
    EXPECT_EQ(files("/x/f"), (Names{}));
    add(b);
    add(c);
    // b and c both have this file and are sorted in together; b was added first.
    EXPECT_EQ(files("/x/f"), (Names{"b-1.0-1"}));
    add(d);
    // A third holder arrives after the directory was sorted with the other two in it, and b still
    // wins.
    EXPECT_EQ(files("/x/f"), (Names{"b-1.0-1"}));
    EXPECT_EQ(files("/x/e"), (Names{"c-1.0-1"}));
    EXPECT_EQ(files("/x/g"), (Names{"a-1.0-1"}));
    EXPECT_EQ(files("/x/h"), (Names{"b-1.0-1"}));
    EXPECT_EQ(files("/x/a"), (Names{"d-1.0-1"}));
    EXPECT_EQ(files("/x/z"), (Names{"d-1.0-1"}));
}

TEST_F(ListTest, ManyPackagesOfOneDirectory)
{
    // Package i holds f0 .. f(i % 7) and its own file: the first holder of
    // fk is package k.
    for (int i = 0; i < 40; i++) {
        pkgdb::Package p = pkg("p" + std::to_string(i));
        for (int k = 0; k <= i % 7; k++)
            p.files.push_back("/d/f" + std::to_string(k));
        p.files.push_back("/d/own" + std::to_string(i));
        add(p);
        // A lookup after packages 0, 9, 18, 27 and 36 sorts the directory at several sizes, so old
        // sorted entries and new unsorted ones keep being merged.
        if (i % 9 == 0)
            files("/d/f0");
    }
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(files(("/d/f" + std::to_string(k)).c_str()), (Names{"p" + std::to_string(k) + "-1.0-1"})) << k;
    // Package 39 was added after the last lookup of the loop, so its entry is still unsorted when
    // this starts.
    EXPECT_EQ(files("/d/own39"), (Names{"p39-1.0-1"}));
    // i % 7 is at most 6, so no package holds f7.
    EXPECT_EQ(files("/d/f7"), (Names{}));
}

TEST_F(ListTest, AFileFoundForAKeyIsLoggedWhenDebugLinesPrint)
{
    pkgdb::Package a = pkg("a");
    a.files = {"/bin/sh"};
    add(a);
    // Without the callback the messages go to descriptor 2, where CaptureFd can read them.
    logSetCallback(nullptr);
    {
        CaptureFd err(2);
        // Under the mask that logReset left, the same lookup prints nothing.
        free(alFindFileProviders(&list_, " Requires", "/bin/sh"));
        EXPECT_EQ(err.finish(), "");
    }
    logSetMask(0xff);
    CaptureFd err(2);
    free(alFindFileProviders(&list_, " Requires", "/bin/sh"));
    // Without a key to print, a file that is found gives no line; neither does the /bin/ksh below,
    // which is not found. One line is expected from the three lookups.
    free(alFindFileProviders(&list_, nullptr, "/bin/sh"));
    free(alFindFileProviders(&list_, " Requires", "/bin/ksh"));
    EXPECT_EQ(err.finish(), "D:  Requires: /bin/sh                                       YES (added files)\n");
}

TEST_F(ListTest, DirectoriesAreKeptOnceByLengthThenBytes)
{
    pkgdb::Package a = pkg("a"), b = pkg("b"), c = pkg("c");
    a.files = {"/usr/bin/a1", "/usr/bin/a2"};
    add(a);
    EXPECT_EQ(dirs(), (Names{"/usr/bin/"}));
    b.files = {"/usr/bin/b"};
    add(b);
    EXPECT_EQ(dirs(), (Names{"/usr/bin/"}));
    // Two files of a and one of b share the single entry of their directory.
    EXPECT_EQ(list_.dirs.at("/usr/bin/").files.size(), 3u);
    c.files = {"/usr/lib/c", "/etc/c", "/usr/share/c/x", "/usr/bin/c", "/opt/z/c"};
    add(c);
    // Ordered by lengths 5, 7, 9, 9 and 13; of the two with nine characters, bin comes before lib
    // by its bytes.
    EXPECT_EQ(dirs(), (Names{"/etc/", "/opt/z/", "/usr/bin/", "/usr/lib/", "/usr/share/c/"}));
}

TEST_F(ListTest, MultilibCompanions)
{
    // A companion needs an earlier package of the same name and version, a mask on both sides and
    // no bit in common. With 3 and 2, bit 2 is shared, so the result is 0.
    struct Case {
        const char* name;
        uint32_t first, second;
        const char* secondVersion;
        uint32_t want;
    } cases[] = {
        {"disjoint masks", 1, 2, "1.0", 2},
        {"shared bit", 3, 2, "1.0", 0},
        {"other version", 1, 2, "1.1", 0},
        {"first without a mask", 0, 2, "1.0", 0},
        {"second without a mask", 1, 0, "1.0", 0},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty list, or the packages of the case before would be found
        // as partners.
        alFree(&list_);
        alInit(&list_);
        pkgdb::Package first = pkg("lib"), second = pkg("lib", c.secondVersion);
        first.multilib = c.first;
        second.multilib = c.second;
        // Puts a package of another name in front, so that the search has to pass it and the first
        // lib sits at index 1.
        add(pkg("other"));
        add(first);
        AvailablePackage* p = add(second);
        EXPECT_EQ(p->multiLib, c.want) << c.name;
        // Only the package added later is marked; the one it was matched with stays as it was.
        EXPECT_EQ(list_.packages[1].multiLib, 0u) << c.name;
    }
}

TEST_F(ListTest, AMultilibCompanionOffersOnlyItsMultilibProvidesAndFiles)
{
    pkgdb::Package first = pkg("lib"), second = pkg("lib");
    first.multilib = 1;
    second.multilib = 2;
    first.provideDeps = {{"libc.so", 0, ""}, {"plain", 0, ""}};
    // The same two names as in the first package, but only libc.so carries the multilib mark.
    second.provideDeps = {{"libc.so", SENSE_MULTILIB, ""}, {"plain", 0, ""}};
    first.files = {"/lib/libc.so", "/etc/conf"};
    second.files = {"/lib64/libc.so", "/etc/conf", "/etc/flagged"};
    // One flag word for each file, in the order of files: only /etc/flagged has 0x400, and of the
    // companion's files it alone is listed.
    second.fileFlags = {0, 0, 0x400};
    add(first);
    ASSERT_EQ(add(second)->multiLib, 2u);
    alIndexBuild(&list_);
    // Two provides of the first package and the marked one of the companion; its plain is left
    // out.
    EXPECT_EQ(list_.providesIndex.size(), 3u);
    EXPECT_EQ(providers("libc.so").size(), 2u);
    EXPECT_EQ(providers("plain").size(), 1u);
    EXPECT_EQ(files("/lib64/libc.so"), (Names{}));
    EXPECT_EQ(files("/etc/flagged"), (Names{"lib-1.0-1"}));
    EXPECT_EQ(files("/etc/conf"), (Names{"lib-1.0-1"}));
}

TEST_F(ListTest, TheRecordKeepsTheHeadersArrays)
{
    pkgdb::Package a = pkg("a", "2.0", "7");
    // The epoch is kept behind a pointer, so that a header without one gives null, which differs
    // from an epoch of 0.
    a.epoch = 3;
    a.provideDeps = {{"a", EQ, "3:2.0-7"}};
    a.requireDeps = {{"libc", GE, "2.1"}, {"/bin/sh", 0, ""}};
    a.files = {"/bin/a", "/usr/bin/b"};
    const char* key = "a.pkg";
    AvailablePackage* p = add(a, key);
    EXPECT_STREQ(p->name, "a");
    EXPECT_STREQ(p->version, "2.0");
    EXPECT_STREQ(p->release, "7");
    ASSERT_NE(p->epoch, nullptr);
    EXPECT_EQ(*p->epoch, 3);
    ASSERT_EQ(p->provideCount, 1);
    EXPECT_STREQ(p->provideVersions[0], "3:2.0-7");
    ASSERT_EQ(p->requireCount, 2);
    // The arrays of names, versions and flags run in parallel: place 1 is /bin/sh here, and place
    // 0 is libc with its GE flag.
    EXPECT_STREQ(p->requireNames[1], "/bin/sh");
    EXPECT_EQ(p->requireFlags[0], GE);
    ASSERT_EQ(p->fileCount, 2);
    EXPECT_STREQ(p->baseNames[1], "b");
    EXPECT_EQ(p->key, key);
    EXPECT_EQ(p->multiLib, 0u);
    EXPECT_EQ(p->relations, nullptr);
}

TEST_F(ListTest, APackageWithoutFilesOrDependencies)
{
    // The header has a name and nothing else, so every array of the record must come out null with
    // a count of 0.
    AvailablePackage* p = addBlob(pkgw::legacyBlob({pkgw::stringEntry(VOKTAG_NAME, "bare")}));
    EXPECT_STREQ(p->name, "bare");
    EXPECT_STREQ(p->version, "");  // a missing version reads as empty
    EXPECT_EQ(p->epoch, nullptr);
    EXPECT_EQ(p->provideNames, nullptr);
    EXPECT_EQ(p->provideCount, 0);
    EXPECT_EQ(p->requireNames, nullptr);
    EXPECT_EQ(p->baseNames, nullptr);
    EXPECT_EQ(p->fileCount, 0);
    EXPECT_TRUE(list_.dirs.empty());
    alIndexBuild(&list_);
    // Provides come only from the header's own array; the package name is not added to them.
    EXPECT_EQ(providers("bare"), (Names{}));
    EXPECT_EQ(files("/bare"), (Names{}));
}

// A multilib mask stored as binary data is no mask; the data is the
// header's own and must not be let go (ASan sees a bad free).
TEST_F(ListTest, AMultilibMaskOfAnotherTypeIsNone)
{
    AvailablePackage* p = addBlob(pkgw::legacyBlob(
        {pkgw::stringEntry(VOKTAG_NAME, "lib"), pkgw::binEntry(VOKTAG_MULTILIBS, std::string(4, '\x02'))}));
    EXPECT_EQ(p->multiLib, 0u);
}

// Blobs whose damaged array comes last, so that its data ends the header's
// exact-size copy: reading it whole would read past the block.
TEST_F(ListTest, DamagedArraysCountAsAbsent)
{
    const pkgw::Entry name = pkgw::stringEntry(VOKTAG_NAME, "broken");
    // Three provides have only two versions, and the second file points to directory 1 while only
    // directory 0 exists. Each group is dropped whole, names and flags included, while the sound
    // requires beside them are kept.
    AvailablePackage* p = addBlob(pkgw::legacyBlob(
        {name, pkgw::stringArrayEntry(VOKTAG_PROVIDENAME, {"one", "two", "three"}),
         pkgw::int32Entry(VOKTAG_PROVIDEFLAGS, {EQ, EQ, EQ}), pkgw::stringArrayEntry(VOKTAG_REQUIRENAME, {"r"}),
         pkgw::stringArrayEntry(VOKTAG_BASENAMES, {"f", "g"}), pkgw::stringArrayEntry(VOKTAG_DIRNAMES, {"/d/"}),
         pkgw::int32Entry(VOKTAG_FILEFLAGS, {0, 0}), pkgw::int32Entry(VOKTAG_REQUIREFLAGS, {0}),
         pkgw::int32Entry(VOKTAG_DIRINDEXES, {0, 1}), pkgw::stringArrayEntry(VOKTAG_PROVIDEVERSION, {"1", "2"})}));
    EXPECT_EQ(p->provideCount, 0);
    EXPECT_EQ(p->provideNames, nullptr);
    EXPECT_EQ(p->provideVersions, nullptr);
    EXPECT_EQ(p->provideFlags, nullptr);
    EXPECT_EQ(p->requireCount, 1);  // undamaged: kept
    EXPECT_EQ(p->fileCount, 0);
    EXPECT_EQ(p->baseNames, nullptr);
    EXPECT_TRUE(list_.dirs.empty());
    // Each dropped group leaves its own message, which names the package and the array that did
    // not fit.
    std::string log = logged();
    EXPECT_NE(log.find("package broken: damaged provides ignored: Provideversion has 2 entries for 3"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("package broken: damaged file list ignored: Dirindexes holds 1, outside the 1 entries"),
              std::string::npos)
        << log;

    // Another one whose file flags are short: no file of it is listed.
    addBlob(pkgw::legacyBlob({pkgw::stringEntry(VOKTAG_NAME, "short"), pkgw::stringArrayEntry(VOKTAG_BASENAMES, {"f", "g"}),
                              pkgw::stringArrayEntry(VOKTAG_DIRNAMES, {"/d/"}),
                              pkgw::int32Entry(VOKTAG_DIRINDEXES, {0, 0}), pkgw::int32Entry(VOKTAG_FILEFLAGS, {0})}));
    // The index is built with both damaged packages in the list, and must not reach for provides
    // that were dropped.
    alIndexBuild(&list_);
    EXPECT_EQ(providers("three"), (Names{}));
    EXPECT_EQ(files("/d/g"), (Names{}));
    EXPECT_EQ(list_.packages[1].fileCount, 0);
}

// Upgrades and obsoletes against installed packages.
class UpgradeTest : public dbsupport::DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        ASSERT_EQ(vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644), 0) << logged();
        // Made after the database is open, since the set is given the pointer and uses it in each
        // add.
        ts_.reset(voktransNew(db_, "/"));
    }
    void TearDown() override
    {
        // The set holds a pointer to the database, so it goes first.
        ts_.reset();
        if (db_) {
            EXPECT_EQ(vokdbClose(db_), 0) << logged();
        }
        DbTest::TearDown();
    }
    // Counts along with the database, whose instance numbers start at 1; packages must be
    // installed only through here for the numbers to agree.
    uint32_t install(const pkgdb::Package& p)
    {
        HeaderPtr h(pkgdb::makeHeader(p));
        EXPECT_EQ(vokdbAddPackage(db_, 0, h.get()), 0) << logged();
        return ++instances_;
    }
    // Returns the place of the new package in added.packages, which is the number its erasures
    // carry as causedBy.
    int32_t addInstall(const pkgdb::Package& p, int upgrade = 1)
    {
        HeaderPtr h(pkgdb::makeHeader(p));
        EXPECT_EQ(voktransAddInstall(ts_.get(), h.get(), nullptr, nullptr, upgrade, nullptr), 0);
        return ts_->added.count - 1;
    }
    // The erasures queued: instance and causedBy.
    std::vector<std::pair<int32_t, int32_t>> erasures() const
    {
        std::vector<std::pair<int32_t, int32_t>> e;
        for (int32_t i = 0; i < ts_->orderCount; i++)
            if (ts_->order[i].type == TR_REMOVED)
                e.emplace_back(ts_->order[i].which, ts_->order[i].causedBy);
        return e;
    }
    // The sorted array of instances, whereas erasures() gives them in the order they were queued.
    std::vector<uint32_t> removed() const { return {ts_->removed, ts_->removed + ts_->removedCount}; }

    Database* db_ = nullptr;
    SetPtr ts_;
    uint32_t instances_ = 0;
};

using Erasures = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(UpgradeTest, EveryOtherEvrOfTheNameIsReplaced)
{
    // Equal in epoch, version and release to the package added below, so it is the one foo that
    // stays.
    uint32_t same = install(pkg("foo", "1.0", "1"));
    uint32_t older = install(pkg("foo", "0.9", "3"));
    // Being newer does not protect it: whatever differs from the added package is replaced.
    uint32_t newer = install(pkg("foo", "2.0", "1"));
    pkgdb::Package epoched = pkg("foo", "1.0", "1");
    epoched.epoch = 1;
    uint32_t withEpoch = install(epoched);
    install(pkg("bar", "0.1", "1"));
    // With upgrade 0 the installed bar-0.1 is left alone, although the new version differs.
    int32_t n = addInstall(pkg("bar", "9", "9"), 0);  // not an upgrade
    int32_t u = addInstall(pkg("foo", "1.0", "1"));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(u, 1);
    // The one with an epoch is queued as well, though its version and release are equal: a missing
    // epoch and epoch 1 differ.
    EXPECT_EQ(erasures(), (Erasures{{static_cast<int32_t>(older), u},
                                    {static_cast<int32_t>(newer), u},
                                    {static_cast<int32_t>(withEpoch), u}}));
    EXPECT_EQ(removed(), (std::vector<uint32_t>{older, newer, withEpoch}));
    (void)same;
}

TEST_F(UpgradeTest, ASourcePackageReplacesNothing)
{
    install(pkg("foo", "0.9", "1"));
    // Were it a binary package, the same header would queue two erasures: foo-0.9 as the older
    // version and bar as obsoleted.
    pkgdb::Package src = pkg("foo", "1.0", "1");
    src.source = true;
    src.obsoleteDeps = {{"bar", 0, ""}};
    install(pkg("bar", "1", "1"));
    addInstall(src);
    EXPECT_EQ(ts_->added.count, 1);
    EXPECT_EQ(ts_->orderCount, 1);
    EXPECT_EQ(erasures(), Erasures{});
}

TEST_F(UpgradeTest, ObsoletesByRangeOrAltogether)
{
    uint32_t old1 = install(pkg("old", "1.0", "1"));
    uint32_t old2 = install(pkg("old", "2.0", "1"));
    uint32_t gone = install(pkg("gone", "5", "1"));
    install(pkg("kept", "1", "1"));
    uint32_t self = install(pkg("new", "0.5", "1"));

    pkgdb::Package p = pkg("new", "1.0", "1");
    // old < 2.0 takes the 1.0 and leaves the 2.0, which is equal and not below. An entry without a
    // version takes any installed one, and missing matches nothing and adds nothing.
    p.obsoleteDeps = {{"old", LT, "2.0"}, {"gone", 0, ""}, {"new", 0, ""}, {"missing", 0, ""}};
    int32_t u = addInstall(p);
    // The upgrade replaces new-0.5 first; obsoleting its own name adds
    // nothing more.
    EXPECT_EQ(erasures(), (Erasures{{static_cast<int32_t>(self), u},
                                    {static_cast<int32_t>(old1), u},
                                    {static_cast<int32_t>(gone), u}}));
    (void)old2;
}

TEST_F(UpgradeTest, ObsoletesWithoutVersionsTakeEveryInstance)
{
    uint32_t a = install(pkg("old", "1.0", "1"));
    uint32_t b = install(pkg("old", "2.0", "1"));
    // A header whose obsoletes carry no version array at all.
    HeaderPtr h(pkgdb::makeHeader(pkg("new")));
    const char* name = "old";
    // Written straight into the header, since obsoleteDeps would bring versions along. Without a
    // version array, the name alone decides.
    hdrAddEntry(h.get(), VOKTAG_OBSOLETENAME, VOK_STRING_ARRAY_TYPE, &name, 1);
    voktransAddInstall(ts_.get(), h.get(), nullptr, nullptr, 1, nullptr);
    EXPECT_EQ(removed(), (std::vector<uint32_t>{a, b}));
}

TEST_F(UpgradeTest, ObsoletesMatchTheInstalledEpoch)
{
    pkgdb::Package withEpoch = pkg("old", "3.0", "1");
    withEpoch.epoch = 2;
    uint32_t e = install(withEpoch);
    install(pkg("old", "1.0", "1"));
    pkgdb::Package p = pkg("new");
    // The installed 2:3.0 lies above 1:0, while old-1.0 has no epoch and so counts as older than
    // any bound with one. Comparing versions alone would have taken both.
    p.obsoleteDeps = {{"old", GE, "1:0"}};
    addInstall(p);
    EXPECT_EQ(removed(), (std::vector<uint32_t>{e}));
}

TEST_F(UpgradeTest, AnErasureQueuedTwiceKeepsItsFirstCause)
{
    uint32_t old = install(pkg("foo", "0.9", "1"));
    // Queued by hand, so its cause is -1. The upgrade and the obsoletes below both ask for the
    // same instance again and change nothing.
    voktransAddErase(ts_.get(), old);
    addInstall(pkg("foo", "1.0", "1"));
    pkgdb::Package other = pkg("other");
    other.obsoleteDeps = {{"foo", 0, ""}};
    addInstall(other);
    EXPECT_EQ(erasures(), (Erasures{{static_cast<int32_t>(old), -1}}));
    EXPECT_EQ(removed(), (std::vector<uint32_t>{old}));
    // One erasure and two installs.
    EXPECT_EQ(ts_->orderCount, 3);
}

TEST_F(UpgradeTest, AnEqualInstalledPackageOfAnotherMaskMakesACompanion)
{
    pkgdb::Package installed = pkg("lib");
    installed.multilib = 1;
    install(installed);
    pkgdb::Package p = pkg("lib");
    p.multilib = 2;
    int32_t u = addInstall(p);
    // The partner may be an installed package as well as one in the set: masks 1 and 2 share no
    // bit.
    EXPECT_EQ(ts_->added.packages[u].multiLib, 2u);
    // Name, version and release are equal, so the upgrade leaves the installed package in place
    // beside its companion.
    EXPECT_EQ(erasures(), Erasures{});

    pkgdb::Package shared = pkg("lib");
    // Shares a bit with the installed mask 1 and with the 2 just added, so it is no companion of
    // either.
    shared.multilib = 3;
    int32_t v = addInstall(shared);
    EXPECT_EQ(ts_->added.packages[v].multiLib, 0u);
}

TEST(UpgradeWithoutDatabase, QueuesOnlyTheInstall)
{
    SetPtr ts(voktransNew(nullptr, "/"));
    pkgdb::Package p = pkg("foo");
    p.obsoleteDeps = {{"bar", 0, ""}};
    HeaderPtr h(pkgdb::makeHeader(p));
    // Both the upgrade and the obsoletes look for installed packages; with no database there are
    // none to erase, and only the install is queued.
    voktransAddInstall(ts.get(), h.get(), nullptr, nullptr, 1, nullptr);
    EXPECT_EQ(ts->orderCount, 1);
    EXPECT_EQ(ts->removedCount, 0);
}

}  // namespace
