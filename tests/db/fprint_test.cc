// Fingerprints over a real directory tree: spellings through symbolic
// links, "." and ".." components, relative names and missing directories,
// the directory cache, and the file lists of headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fprint.h"
#include "header.h"
#include "support/tempdir.h"

namespace {

// A fingerprint that releases the missing part it was handed (scareMem off).
struct OwnedFp {
    // Value-initialised, so subDir is null until a lookup fills it.
    Fingerprint fp{};
    bool owned = false;
    OwnedFp() = default;
    // Copies are forbidden because two objects would free the same subDir.
    OwnedFp(const OwnedFp&) = delete;
    OwnedFp& operator=(const OwnedFp&) = delete;
    ~OwnedFp()
    {
        // subDir is null when the whole directory exists, and free accepts that. The cast is
        // needed because the field is const.
        if (owned)
            free(const_cast<char*>(fp.subDir));
    }
};

// T/usr/share/doc, T/usr/bin, and T/link -> usr/share.
class FingerprintTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The temporary directory may itself be reached through a symbolic link. The tests compare
        // dirName with paths built from root_, so root_ has to be the resolved name.
        char* real = realpath(tmp_.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        root_ = real;
        free(real);
        // Parents come before children, since mkdir creates only the last component.
        for (const char* d : {"/usr", "/usr/share", "/usr/share/doc", "/usr/bin"})
            ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
        ASSERT_EQ(symlink("usr/share", (root_ + "/link").c_str()), 0);
        cache_ = fpCacheCreate(20);
    }
    void TearDown() override { fpCacheFree(cache_); }

    std::string at(const std::string& rel) const { return root_ + "/" + rel; }

    void lookup(OwnedFp& out, const std::string& dir, const char* base, int scareMem)
    {
        out.fp = fpLookup(cache_, dir.c_str(), base, scareMem);
        // With scareMem on and an absolute name, subDir points into the caller's string and must
        // not be freed. A relative name has to be made absolute first, so its missing part is
        // allocated even then.
        out.owned = !scareMem || dir[0] != '/';
    }

    TempDir tmp_;
    std::string root_;
    FingerprintCache* cache_ = nullptr;
};

struct SpellingCase {
    const char* name;
    std::string dirA;  // below the tree
    // Passed as scareMem for the first name, so that borrowed and copied missing parts can be
    // compared with each other.
    int scareA;
    std::string dirB;
    int scareB;
    const char* baseB;
    bool equal;
};

// gtest uses this to show the case by its name.
std::ostream& operator<<(std::ostream& os, const SpellingCase& c)
{
    return os << c.name;
}

class Spellings : public FingerprintTree, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(Spellings, CompareByDirectoryIdentity)
{
    const SpellingCase& c = GetParam();
    // The directory strings stay alive while scareMem fingerprints point into them.
    std::string a = at(c.dirA), b = at(c.dirB);
    OwnedFp fa, fb;
    lookup(fa, a, "file", c.scareA);
    lookup(fb, b, c.baseB, c.scareB);
    ASSERT_NE(fa.fp.entry, nullptr);
    ASSERT_NE(fb.fp.entry, nullptr);
    // fpEqual works like strcmp: 0 means equal, and other values mean different.
    EXPECT_EQ(fpEqual(&fa.fp, &fb.fp) == 0, c.equal)
        << a << " -> " << fa.fp.entry->dirName << " + " << (fa.fp.subDir ? fa.fp.subDir : "(none)") << "\n"
        << b << " -> " << fb.fp.entry->dirName << " + " << (fb.fp.subDir ? fb.fp.subDir : "(none)");
    // Equal keys must hash alike, or a table would miss them. Unequal ones may still share a hash,
    // so that is not tested.
    if (c.equal) {
        EXPECT_EQ(fpHashFunction(&fa.fp), fpHashFunction(&fb.fp));
    }
}

// In missingScareMemAndCopy the borrowed part is "new/" and the copied one "new", so comparison
// and hash must both ignore the trailing slash. In missingBelowLink neither directory exists; the
// names match because the nearest existing ones are the same directory and the rest is
// "new/deeper" for both.
INSTANTIATE_TEST_SUITE_P(
    Tree, Spellings,
    ::testing::Values(
        SpellingCase{"symlinkDir", "usr/share/", 0, "link/", 0, "file", true},
        SpellingCase{"symlinkNoSlash", "usr/share", 0, "link", 1, "file", true},
        SpellingCase{"dotComponent", "usr/./share/", 0, "usr/share", 0, "file", true},
        SpellingCase{"leadingDot", "./usr/share/doc/", 0, "link/doc/", 0, "file", true},
        SpellingCase{"doubleSlash", "usr//share/", 0, "usr/share/", 0, "file", true},
        SpellingCase{"dotDot", "usr/bin/../share/", 0, "link/", 0, "file", true},
        SpellingCase{"missingBelowLink", "usr/share/new/deeper/", 0, "link/new/deeper/", 0, "file", true},
        SpellingCase{"missingScareMemAndCopy", "usr/share/new/", 1, "link/new", 0, "file", true},
        SpellingCase{"otherDirectory", "usr/share/", 0, "usr/bin/", 0, "file", false},
        SpellingCase{"otherMissingPart", "usr/share/new/", 0, "usr/share/old/", 0, "file", false},
        SpellingCase{"missingAgainstExisting", "usr/share/new/", 0, "usr/share/", 0, "file", false},
        SpellingCase{"otherBaseName", "usr/share/", 0, "link/", 0, "other", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A fingerprint splits a directory into its nearest existing ancestor and the missing rest. For
// usr/share/a/b these are usr/share and "a/b"; for usr/bin, which exists, the rest is null.
TEST_F(FingerprintTree, MissingPartsBelowTheNearestDirectory)
{
    OwnedFp two;
    lookup(two, at("usr/share/a/b/"), "f", 0);
    ASSERT_NE(two.fp.entry, nullptr);
    EXPECT_EQ(std::string(two.fp.entry->dirName), at("usr/share"));
    ASSERT_NE(two.fp.subDir, nullptr);
    EXPECT_STREQ(two.fp.subDir, "a/b");
    EXPECT_STREQ(two.fp.baseName, "f");

    OwnedFp existing;
    lookup(existing, at("usr/bin/"), "f", 0);
    ASSERT_NE(existing.fp.entry, nullptr);
    EXPECT_EQ(std::string(existing.fp.entry->dirName), at("usr/bin"));
    EXPECT_EQ(existing.fp.subDir, nullptr);

    // Not cleaned: the caller's trailing '/' stays, and subDir points into it.
    std::string dir = at("usr/share/new/");
    // A plain Fingerprint, because nothing here may be freed. The string has a name of its own so
    // that it outlives the pointer into it.
    Fingerprint scare = fpLookup(cache_, dir.c_str(), "f", 1);
    ASSERT_NE(scare.subDir, nullptr);
    EXPECT_STREQ(scare.subDir, "new/");
    // "new/" is the last four characters, so this compares addresses and proves that no copy was
    // made.
    EXPECT_EQ(scare.subDir, dir.c_str() + dir.size() - 4);
}

TEST_F(FingerprintTree, RootAndNoDirectory)
{
    OwnedFp root;
    lookup(root, "/", "passwd", 0);
    ASSERT_NE(root.fp.entry, nullptr);
    EXPECT_STREQ(root.fp.entry->dirName, "/");
    EXPECT_EQ(root.fp.subDir, nullptr);

    // Without a directory there is nothing to look up, and even the base name is left null.
    Fingerprint none = fpLookup(cache_, nullptr, "x", 0);
    EXPECT_EQ(none.entry, nullptr);
    EXPECT_EQ(none.subDir, nullptr);
    EXPECT_EQ(none.baseName, nullptr);
}

TEST_F(FingerprintTree, RelativeNamesResolveAgainstTheCurrentDirectory)
{
    // The current directory belongs to the whole process, so it is saved here and restored before
    // the checks that could leave the test early.
    char* saved = getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(chdir(at("usr").c_str()), 0);
    OwnedFp rel, relMissing, abs, absMissing;
    lookup(rel, "share", "f", 0);
    // From usr this means link/new below the root of the tree, hence usr/share with "new" missing.
    lookup(relMissing, "../link/new", "f", 0);
    ASSERT_EQ(chdir(saved), 0);
    free(saved);
    // These absolute lookups run after the return, so the comparison shows that the earlier
    // results no longer depend on the current directory.
    lookup(abs, at("link/"), "f", 0);
    lookup(absMissing, at("usr/share/new/"), "f", 0);
    ASSERT_NE(rel.fp.entry, nullptr);
    EXPECT_EQ(std::string(rel.fp.entry->dirName), at("usr/share"));
    EXPECT_EQ(fpEqual(&rel.fp, &abs.fp), 0);
    ASSERT_NE(relMissing.fp.subDir, nullptr);
    EXPECT_EQ(fpEqual(&relMissing.fp, &absMissing.fp), 0)
        << relMissing.fp.subDir << " against " << (absMissing.fp.subDir ? absMissing.fp.subDir : "(none)");
}

TEST_F(FingerprintTree, RelativeNamesBelowALongCurrentDirectory)
{
    // The current directory alone is longer than a 260-byte area.
    std::string deep = at("usr");
    // Twelve names of 26 or 27 characters plus their slashes add 326, which takes the path past
    // 300 while each component stays short enough for a file system.
    for (int i = 0; i < 12; i++) {
        deep += "/component-" + std::to_string(i) + "-of-a-long-name";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_GT(deep.size(), 300u);
    ASSERT_EQ(mkdir((deep + "/leaf").c_str(), 0755), 0);
    char* saved = getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    OwnedFp rel, relMissing;
    lookup(rel, "leaf/", "f", 0);
    // Here both cases meet: a long prefix to put in front, and a missing last part to keep.
    lookup(relMissing, "leaf/new", "f", 0);
    ASSERT_EQ(chdir(saved), 0);
    free(saved);
    ASSERT_NE(rel.fp.entry, nullptr);
    EXPECT_EQ(std::string(rel.fp.entry->dirName), deep + "/leaf");
    EXPECT_EQ(rel.fp.subDir, nullptr);
    OwnedFp abs;
    lookup(abs, deep + "/leaf/new/", "f", 0);
    EXPECT_EQ(fpEqual(&relMissing.fp, &abs.fp), 0);
}

// Entries are kept per cache and not refreshed, so a cache describes the disk as it was at the
// first lookup of each directory.
TEST_F(FingerprintTree, EachDirectoryIsExaminedOncePerCache)
{
    OwnedFp first, again;
    lookup(first, at("usr/bin/"), "f", 0);
    // The cached name has no trailing slash, although the lookup was given one.
    const FingerprintDirEntry* cached = fpCacheLookupDir(cache_, at("usr/bin").c_str());
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(first.fp.entry, cached);
    // Gone from the disk, the directory still answers from the cache.
    ASSERT_EQ(rmdir(at("usr/bin").c_str()), 0);
    lookup(again, at("usr/bin"), "g", 0);
    EXPECT_EQ(again.fp.entry, cached);
    EXPECT_EQ(again.fp.subDir, nullptr);
    // A fresh cache sees the change: the nearest directory is now usr.
    FingerprintCache* fresh = fpCacheCreate(1);
    std::string gone = at("usr/bin");
    // Only "bin" is missing now, without a slash because gone has none. The result has to be read
    // before fpCacheFree destroys the entry it points to.
    Fingerprint now = fpLookup(fresh, gone.c_str(), "g", 1);
    ASSERT_NE(now.entry, nullptr);
    EXPECT_EQ(std::string(now.entry->dirName), at("usr"));
    EXPECT_STREQ(now.subDir, "bin");
    fpCacheFree(fresh);
    // This function only searches the cache, so a directory that was never looked up gives null.
    EXPECT_EQ(fpCacheLookupDir(cache_, at("usr/nothing").c_str()), nullptr);
}

TEST_F(FingerprintTree, ListSharesTheDirectoryOfConsecutiveFiles)
{
    std::string share = at("usr/share/new/"), bin = at("usr/bin/");
    const char* dirNames[] = {share.c_str(), bin.c_str()};
    const char* baseNames[] = {"a", "b", "c", "d"};
    // Files 0 and 1 share a directory in a row, file 2 changes it, and file 3 goes back to the
    // first.
    const int32_t dirIndexes[] = {0, 0, 1, 0};
    Fingerprint fps[4];
    fpLookupList(cache_, dirNames, baseNames, dirIndexes, 4, fps);
    EXPECT_EQ(fps[1].entry, fps[0].entry);
    // Compares pointers, not text: the second file must reuse the first one's missing part.
    EXPECT_EQ(fps[1].subDir, fps[0].subDir);
    EXPECT_STREQ(fps[1].baseName, "b");
    for (int i = 0; i < 4; i++) {
        OwnedFp single;
        // Each list entry must equal a lookup of the same file on its own, including file 3, whose
        // directory is not that of the file before it.
        lookup(single, dirNames[dirIndexes[i]], baseNames[i], 0);
        EXPECT_EQ(fpEqual(&fps[i], &single.fp), 0) << i;
    }
    // Same directory, but "a" against "d", so the base name alone must make the difference.
    EXPECT_NE(fpEqual(&fps[0], &fps[3]), 0);
}

// Builds the file list of a header from its three tags: base names, directory names, and one
// directory index per file. A bad index must cost only its own file, not the whole list.
TEST_F(FingerprintTree, HeaderFileList)
{
    std::string share = at("usr/share/"), missing = at("link/new/");
    const char* dirNames[] = {share.c_str(), missing.c_str()};
    const char* baseNames[] = {"a", "b", "c"};
    const int32_t dirIndexes[] = {0, 1, 5};  // the last one points past the list
    Header* h = hdrNew();
    ASSERT_EQ(hdrAddEntry(h, VOKTAG_BASENAMES, VOK_STRING_ARRAY_TYPE, baseNames, 3), 1);
    ASSERT_EQ(hdrAddEntry(h, VOKTAG_DIRNAMES, VOK_STRING_ARRAY_TYPE, dirNames, 2), 1);
    ASSERT_EQ(hdrAddEntry(h, VOKTAG_DIRINDEXES, VOK_INT32_TYPE, dirIndexes, 3), 1);
    Fingerprint fps[3];
    fpLookupHeader(cache_, h, fps);

    OwnedFp a, b;
    lookup(a, at("link"), "a", 0);
    lookup(b, at("usr/share/new"), "b", 0);
    EXPECT_EQ(fpEqual(&fps[0], &a.fp), 0);
    EXPECT_EQ(fpEqual(&fps[1], &b.fp), 0);
    // Index 5 is outside the two directories, so this file gets no entry but keeps its base name.
    EXPECT_EQ(fps[2].entry, nullptr);
    EXPECT_STREQ(fps[2].baseName, "c");
    EXPECT_EQ(fpEqual(&fps[2], &fps[2]), 0) << "a fingerprint equals itself";
    Fingerprint otherNone = fps[2];
    // A copy with identical fields still differs, so files with unknown directories are never
    // taken for the same file.
    EXPECT_NE(fpEqual(&fps[2], &otherNone), 0) << "without an entry it equals nothing else";
    (void)fpHashFunction(&fps[2]);
    hdrFree(h);

    Header* empty = hdrNew();
    // The filled fields act as markers: a header without base names must leave the caller's array
    // alone, not even clear it.
    Fingerprint untouched[1] = {{nullptr, "keep", "keep"}};
    fpLookupHeader(cache_, empty, untouched);
    EXPECT_STREQ(untouched[0].subDir, "keep");
    hdrFree(empty);
}

// Uses fpHashFunction and fpEqual as a hash table's callbacks. A key stored as usr/share/doc must
// be found through link/./doc/, which takes both an equal hash and an equal comparison.
TEST_F(FingerprintTree, FingerprintsAsKeysOfACallersTable)
{
    HashTable* ht = hashTableCreate(16, 0, 0, fpHashFunction, fpEqual);
    OwnedFp stored, viaLink, elsewhere;
    lookup(stored, at("usr/share/doc"), "README", 0);
    lookup(viaLink, at("link/./doc/"), "README", 0);
    lookup(elsewhere, at("usr/bin"), "README", 0);
    hashTableAdd(ht, &stored.fp, "doc");
    EXPECT_EQ(hashTableHasEntry(ht, &viaLink.fp), 1);
    EXPECT_EQ(hashTableHasEntry(ht, &elsewhere.fp), 0);
    hashTableFree(ht);
}

}  // namespace
