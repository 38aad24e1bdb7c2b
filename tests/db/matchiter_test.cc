// Match iterators over a Berkeley DB database built from fixture headers:
// lookups by name, label, group, dependency, trigger and file path, the
// selector patterns, sets grown and pruned, write-back of changed headers,
// and damaged records, dangling items and read failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <db.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgdb.h"
#include "db/pkgset.h"
#include "header.h"
#include "matchiter.h"

namespace {

using dbsupport::logged;
using pkgset::collect;
using pkgset::Names;
using pkgset::nvr;
using pkgset::text;

// "@" in a fixture text stands for the root of the fixture tree.
std::string rooted(const std::string& s, const std::string& root)
{
    // Every '@' is replaced and there is no way to escape one; a text without '@' comes back
    // unchanged. With root "/tmp/t/root", "@/sbin/bash" becomes "/tmp/t/root/sbin/bash".
    std::string out;
    for (char c : s) {
        if (c == '@')
            out += root;
        else
            out += c;
    }
    return out;
}

// The fixture database: six packages whose files lie in a real tree with
// T/sbin a symbolic link to T/bin.
class Iterators : public dbsupport::DbTest {
protected:
    // Builds the directory tree first and the packages after it, since the file lookups compare
    // paths that exist on disk with paths the packages list. The base class must be set up before
    // dir_ is used. A failing ASSERT here ends the set-up and skips the test body, but TearDown
    // still runs.
    void SetUp() override
    {
        DbTest::SetUp();
        vokdbIteratorResetState();
        // The resolved path keeps links above the test directory out of the fixture, so that
        // T/sbin is the link under test. realpath allocates the result, hence the free below.
        char* real = realpath(dir_.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        root_ = std::string(real) + "/root";
        free(real);
        // Parents stand before their children because mkdir makes one level only; "" makes the
        // root itself. The directory /usr/share/bash-completion is left out on purpose: a package
        // lists a file there, and the query fileInMissingDirectory looks it up.
        for (const char* d : {"", "/bin", "/etc", "/etc/skel", "/usr", "/usr/share", "/usr/share/doc",
                              "/usr/share/doc/bash", "/usr/share/doc/zsh"})
            ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
        // The relative target is resolved from the directory holding the link, so sbin leads to
        // root_/bin wherever the tree lies.
        ASSERT_EQ(symlink("bin", (root_ + "/sbin").c_str()), 0);
        ASSERT_EQ(vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644), 0) << logged();

        // The fields are name, version, release, group, files, requires, provides and triggers.
        // Positions in the lists matter: tests expect libc.so.6 at tag indexes 0 and 1, and
        // .bashrc at index 2 of the files.
        bash5_ = add({"bash", "5.1", "3", "System/Shells",
                      {"@/bin/bash", "@/usr/share/doc/bash/README", "@/etc/skel/.bashrc"},
                      {"libc.so.6", "libc.so.6", "ncurses"}, {"bash", "/bin/sh"}, {}});
        bash4_ = add({"bash", "4.4", "1", "System/Shells", {"@/bin/bash4"}, {"libc.so.6"}, {"bash"}, {}});
        completion_ = add({"bash-completion", "2.11", "1", "System/Shells",
                           {"@/usr/share/bash-completion/bash_completion"}, {"bash"}, {}, {"bash"}});
        // Shares the base name README with bash 5.1 but in another directory, so a lookup by path
        // has to compare directories as well as base names.
        zsh_ = add({"zsh", "5.9", "2", "System/Shells",
                    {"@/bin/zsh", "@/usr/share/doc/zsh/README", "@/etc/skel/zshrc"}, {"libc.so.6"}, {}, {}});
        // This name and the next differ only where one has a '.', which tells a literal dot from a
        // regular expression's "any character". Neither package has files, so neither has base
        // name or directory name tags.
        foo_ = add({"foo.bar", "1.0", "1", "Development/Libraries", {}, {}, {}, {}});
        fooX_ = add({"fooxbar", "1.0", "1", "Development/Libraries", {}, {}, {}, {}});
        // Tests that count or search log records start from an empty log, so building the fixture
        // must not write to it.
        ASSERT_EQ(logRecordCount(), 0) << logged();
    }
    // The reverse order of SetUp: the database is closed while the base fixture still stands. The
    // iterator state is reset again so that a match mode configured by one test is not carried
    // into the next.
    void TearDown() override
    {
        vokdbClose(db_);
        vokdbIteratorResetState();
        DbTest::TearDown();
    }
    // Takes the package by value because the file names are rewritten before it is stored. Only
    // files are expanded; an '@' in another field would be stored as it is. Returns the instance
    // number that tests later use as the record's key.
    uint32_t add(pkgdb::Package p)
    {
        for (std::string& f : p.files)
            f = rooted(f, root_);
        return pkgdb::addPackage(db_, p);
    }
    // Returns null when nothing matches the key, so callers that expect a match assert on the
    // result first.
    MatchIterator* byKey(int tag, const std::string& key)
    {
        return vokdbIteratorNew(db_, tag, key.c_str(), key.size());
    }
    // Puts an item straight into one index without touching any package record, which is how tests
    // make items that point to a missing instance or past the end of a file list. A failing ASSERT
    // leaves only this helper, not the calling test.
    void addItem(int tag, const std::string& key, uint32_t instance, uint32_t tagIndex)
    {
        IndexItem item = {instance, tagIndex, 0, 0};
        ASSERT_EQ(dbiAddItem(dbiOpenIndex(db_, tag, 0), nullptr, key.data(), key.size(), &item), 0);
    }
    // Overwrites a Packages record with raw bytes.
    void putRecord(uint32_t instance, const std::string& bytes)
    {
        // The key is the instance number's bytes as they lie in memory. The other indexes are not
        // updated, so the Name index goes on pointing to a record whose contents have changed.
        DbIndex* packages = dbiOpenIndex(db_, DBI_PACKAGES, 0);
        ASSERT_EQ(dbiPutKey(packages, nullptr, &instance, sizeof instance, bytes.data(), bytes.size(), 0), 0);
    }

    std::string root_;
    Database* db_ = nullptr;
    // Instance numbers in adding order. WalkOfAllPackagesPassesOverRecordZero relies on their
    // rising in this order.
    uint32_t bash5_ = 0, bash4_ = 0, completion_ = 0, zsh_ = 0, foo_ = 0, fooX_ = 0;
};

// One lookup by key: tag says which index or kind of label is searched, and '@' in key is expanded
// before use.
struct QueryCase {
    const char* name;
    int tag;
    std::string key;
    Names expected;  // empty: no iterator is made
};

std::ostream& operator<<(std::ostream& os, const QueryCase& c)
{
    return os << c.name;
}

// WithParamInterface rather than TestWithParam, because Iterators is already a gtest Test and a
// second Test base would make the class ambiguous.
class Queries : public Iterators, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(Queries, FindTheHeadersOfAKey)
{
    const QueryCase& c = GetParam();
    MatchIterator* mi = byKey(c.tag, rooted(c.key, root_));
    // An unknown key gives no iterator at all, not one that ends at once. The free then gets a
    // null pointer when the expectation holds, and releases the iterator when it does not.
    if (c.expected.empty()) {
        EXPECT_EQ(mi, nullptr);
        vokdbIteratorFree(mi);
        return;
    }
    ASSERT_NE(mi, nullptr) << logged();
    // Expected names are written in sorted order, not adding order: bash-4.4-1 stands before
    // bash-5.1-3 although it was added second. The iterator is not touched again after collect.
    EXPECT_EQ(collect(mi), c.expected);
}

// In the file cases the base name alone is not enough: README belongs to two packages, yet
// "@/bin/README" finds none because neither has it in bin. "@/sbin/bash" finds bash 5.1 through
// the link to bin. In the label cases a dash may belong to the name or part it from a version:
// "bash-completion" must not be taken as version "completion" of bash, while "bash-5.1" must give
// the version 5.1. A label that names the right version with the wrong release, "bash-5.1-9",
// finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Fixture, Queries,
    ::testing::Values(
        QueryCase{"name", VOKTAG_NAME, "bash", {"bash-4.4-1", "bash-5.1-3"}},
        QueryCase{"nameUnknown", VOKTAG_NAME, "nosuch", {}},
        QueryCase{"group", VOKTAG_GROUP, "System/Shells",
                  {"bash-4.4-1", "bash-5.1-3", "bash-completion-2.11-1", "zsh-5.9-2"}},
        // bash 5.1 requires it twice: its header comes once per item
        QueryCase{"requires", VOKTAG_REQUIRENAME, "libc.so.6",
                  {"bash-4.4-1", "bash-5.1-3", "bash-5.1-3", "zsh-5.9-2"}},
        QueryCase{"provides", VOKTAG_PROVIDENAME, "/bin/sh", {"bash-5.1-3"}},
        QueryCase{"trigger", VOKTAG_TRIGGERNAME, "bash", {"bash-completion-2.11-1"}},
        QueryCase{"file", VOKTAG_BASENAMES, "@/bin/bash", {"bash-5.1-3"}},
        QueryCase{"fileThroughSymlink", VOKTAG_BASENAMES, "@/sbin/bash", {"bash-5.1-3"}},
        QueryCase{"fileWithDotComponent", VOKTAG_BASENAMES, "@/usr/share/./doc/zsh/README", {"zsh-5.9-2"}},
        QueryCase{"fileSharedBaseName", VOKTAG_BASENAMES, "@/usr/share/doc/bash/README", {"bash-5.1-3"}},
        QueryCase{"fileInMissingDirectory", VOKTAG_BASENAMES, "@/usr/share/bash-completion/bash_completion",
                  {"bash-completion-2.11-1"}},
        QueryCase{"fileOtherDirectory", VOKTAG_BASENAMES, "@/bin/README", {}},
        QueryCase{"fileUnknown", VOKTAG_BASENAMES, "@/bin/nosuch", {}},
        QueryCase{"label", DBI_LABEL, "bash", {"bash-4.4-1", "bash-5.1-3"}},
        QueryCase{"labelVersion", DBI_LABEL, "bash-5.1", {"bash-5.1-3"}},
        QueryCase{"labelVersionRelease", DBI_LABEL, "bash-5.1-3", {"bash-5.1-3"}},
        QueryCase{"labelWrongRelease", DBI_LABEL, "bash-5.1-9", {}},
        QueryCase{"labelDashedName", DBI_LABEL, "bash-completion", {"bash-completion-2.11-1"}},
        QueryCase{"labelDashedNameVersion", DBI_LABEL, "bash-completion-2.11", {"bash-completion-2.11-1"}},
        QueryCase{"labelDashedNameFull", DBI_LABEL, "bash-completion-2.11-1", {"bash-completion-2.11-1"}},
        QueryCase{"labelVersionPattern", DBI_LABEL, "zsh-5.*", {"zsh-5.9-2"}},
        QueryCase{"labelLeadingDashNotSplit", DBI_LABEL, "-bash", {}},
        QueryCase{"labelUnknown", DBI_LABEL, "nosuch-1.0-1", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One condition on a header's tag. The pattern may start with '!' to negate it and may hold '@'
// for the fixture root.
struct Selector {
    int tag;
    int mode;
    std::string pattern;
};

// Selectors are added in the order listed, and expected names the headers that pass them together.
struct PatternCase {
    const char* name;
    std::vector<Selector> selectors;
    Names expected;
};

std::ostream& operator<<(std::ostream& os, const PatternCase& c)
{
    return os << c.name;
}

class Patterns : public Iterators, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(Patterns, SelectHeadersOfAWalk)
{
    const PatternCase& c = GetParam();
    // A null key walks all packages, so the selectors alone decide which headers come out.
    MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, nullptr, 0);
    ASSERT_NE(mi, nullptr);
    // The expanded pattern is a temporary that is gone after this statement, whereas the headers
    // are read later, in collect.
    for (const Selector& s : c.selectors)
        ASSERT_EQ(vokdbIteratorAddPattern(mi, s.tag, s.mode, rooted(s.pattern, root_).c_str()), 0) << logged();
    EXPECT_EQ(collect(mi), c.expected);
}

// Selectors on one tag are alternatives, and different tags must all agree: version "4*" leaves
// only bash 4.4 and name "bash" leaves two packages, so together they give one. A header passes
// when one of its values matches; of the three base names of bash 5.1 only .bashrc fits ".*rc". A
// header without the tag passes too, which is why the trigger selector lets all six through and
// why foo.bar and fooxbar turn up in the base name and directory name cases.
INSTANTIATE_TEST_SUITE_P(
    Fixture, Patterns,
    ::testing::Values(
        PatternCase{"strcmp", {{VOKTAG_NAME, MIRE_STRCMP, "bash"}}, {"bash-4.4-1", "bash-5.1-3"}},
        PatternCase{"strcmpWhole", {{VOKTAG_NAME, MIRE_STRCMP, "bas"}}, {}},
        PatternCase{"defaultStar", {{VOKTAG_NAME, MIRE_DEFAULT, "bash*"}},
                    {"bash-4.4-1", "bash-5.1-3", "bash-completion-2.11-1"}},
        PatternCase{"defaultDotIsLiteral", {{VOKTAG_NAME, MIRE_DEFAULT, "foo.bar"}}, {"foo.bar-1.0-1"}},
        PatternCase{"defaultBrackets", {{VOKTAG_NAME, MIRE_DEFAULT, "foo[.]bar"}}, {"foo.bar-1.0-1"}},
        PatternCase{"regexDotIsAny", {{VOKTAG_NAME, MIRE_REGEX, "^foo.bar$"}}, {"foo.bar-1.0-1", "fooxbar-1.0-1"}},
        PatternCase{"regexUnanchored", {{VOKTAG_NAME, MIRE_REGEX, "sh"}},
                    {"bash-4.4-1", "bash-5.1-3", "bash-completion-2.11-1", "zsh-5.9-2"}},
        PatternCase{"regexExtendedSyntax", {{VOKTAG_NAME, MIRE_REGEX, "^(z|foox)"}}, {"fooxbar-1.0-1", "zsh-5.9-2"}},
        PatternCase{"glob", {{VOKTAG_NAME, MIRE_GLOB, "*sh"}}, {"bash-4.4-1", "bash-5.1-3", "zsh-5.9-2"}},
        PatternCase{"negatedDefault", {{VOKTAG_NAME, MIRE_DEFAULT, "!bash*"}},
                    {"foo.bar-1.0-1", "fooxbar-1.0-1", "zsh-5.9-2"}},
        PatternCase{"negatedGlob", {{VOKTAG_NAME, MIRE_GLOB, "!*sh"}},
                    {"bash-completion-2.11-1", "foo.bar-1.0-1", "fooxbar-1.0-1"}},
        PatternCase{"negatedStrcmp", {{VOKTAG_GROUP, MIRE_STRCMP, "!System/Shells"}},
                    {"foo.bar-1.0-1", "fooxbar-1.0-1"}},
        PatternCase{"groupDefault", {{VOKTAG_GROUP, MIRE_DEFAULT, "Development/*"}},
                    {"foo.bar-1.0-1", "fooxbar-1.0-1"}},
        // A leading '.' of a file name must be matched literally. The
        // packages without files have no such tag and are not tested.
        PatternCase{"baseNameGlobSkipsDotFiles", {{VOKTAG_BASENAMES, MIRE_DEFAULT, "*rc"}},
                    {"foo.bar-1.0-1", "fooxbar-1.0-1", "zsh-5.9-2"}},
        PatternCase{"baseNameGlobDotFile", {{VOKTAG_BASENAMES, MIRE_DEFAULT, ".*rc"}},
                    {"bash-5.1-3", "foo.bar-1.0-1", "fooxbar-1.0-1"}},
        // '*' does not match a '/'.
        PatternCase{"dirNameStarStopsAtSlash", {{VOKTAG_DIRNAMES, MIRE_DEFAULT, "@/*/doc/bash/"}},
                    {"foo.bar-1.0-1", "fooxbar-1.0-1"}},
        PatternCase{"dirNameStarInOneComponent", {{VOKTAG_DIRNAMES, MIRE_DEFAULT, "@/usr/*/doc/bash/"}},
                    {"bash-5.1-3", "foo.bar-1.0-1", "fooxbar-1.0-1"}},
        PatternCase{"oneTagIsAnyOf", {{VOKTAG_NAME, MIRE_STRCMP, "zsh"}, {VOKTAG_NAME, MIRE_STRCMP, "fooxbar"}},
                    {"fooxbar-1.0-1", "zsh-5.9-2"}},
        PatternCase{"tagsAreAllOf", {{VOKTAG_VERSION, MIRE_DEFAULT, "4*"}, {VOKTAG_NAME, MIRE_STRCMP, "bash"}},
                    {"bash-4.4-1"}},
        PatternCase{"missingTagIsIgnored", {{VOKTAG_TRIGGERNAME, MIRE_STRCMP, "bash"}},
                    {"bash-4.4-1", "bash-5.1-3", "bash-completion-2.11-1", "foo.bar-1.0-1", "fooxbar-1.0-1",
                     "zsh-5.9-2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A default-mode pattern with the text and the mode it should be turned into.
struct RegexCase {
    const char* name;
    int tag;
    const char* pattern;
    int mode;  // after conversion
    const char* stored;
};

std::ostream& operator<<(std::ostream& os, const RegexCase& c)
{
    return os << c.name;
}

class PatternToRegex : public ::testing::TestWithParam<RegexCase> {};

TEST_P(PatternToRegex, ConvertsDefaultPatterns)
{
    const RegexCase& c = GetParam();
    // The mode goes in as MIRE_DEFAULT and is replaced through the pointer by the one chosen for
    // the tag. The returned text belongs to the caller, who frees it.
    int mode = MIRE_DEFAULT;
    char* stored = miPatternToRegex(c.tag, &mode, c.pattern);
    EXPECT_STREQ(stored, c.stored);
    EXPECT_EQ(mode, c.mode);
    free(stored);
}

// For a name, '*' becomes ".*", '.' becomes "\." and each anchor is added only if missing: "foo*"
// gives "^foo.*$" but "^x$" stays. An escaped character and the contents of brackets are left
// alone. In "[].]*" the first ']' is a member of the set because it directly follows '[', so the
// set ends at the second one and only the star after it is converted. Base names and directory
// names become globs with their text unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, PatternToRegex,
    ::testing::Values(RegexCase{"star", VOKTAG_NAME, "foo*", MIRE_REGEX, "^foo.*$"},
                      RegexCase{"dot", VOKTAG_NAME, "a.b", MIRE_REGEX, "^a\\.b$"},
                      RegexCase{"anchoredAlready", VOKTAG_NAME, "^x$", MIRE_REGEX, "^x$"},
                      RegexCase{"escapeKept", VOKTAG_NAME, "a\\*b", MIRE_REGEX, "^a\\*b$"},
                      RegexCase{"bracketsUnchanged", VOKTAG_NAME, "[.*]x", MIRE_REGEX, "^[.*]x$"},
                      RegexCase{"closingBracketMember", VOKTAG_NAME, "[].]*", MIRE_REGEX, "^[].].*$"},
                      RegexCase{"baseNamesGlob", VOKTAG_BASENAMES, "*.so", MIRE_GLOB, "*.so"},
                      RegexCase{"dirNamesGlob", VOKTAG_DIRNAMES, "/usr/*", MIRE_GLOB, "/usr/*"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two kinds of call add nothing: a bad mode or expression is answered with an error, while a null
// pattern or a null iterator is answered with 0. The walk at the end must still give all six
// packages, since a selector left behind by a failed call would cut that number.
TEST_F(Iterators, BadPatternsAreRefused)
{
    MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, nullptr, 0);
    EXPECT_EQ(vokdbIteratorAddPattern(mi, VOKTAG_NAME, 7, "x"), -1);
    EXPECT_NE(vokdbIteratorAddPattern(mi, VOKTAG_NAME, MIRE_REGEX, "(unclosed"), 0);
    EXPECT_NE(logged().find("(unclosed: regcomp failed: "), std::string::npos) << logged();
    EXPECT_EQ(vokdbIteratorAddPattern(mi, VOKTAG_NAME, MIRE_REGEX, nullptr), 0);
    EXPECT_EQ(vokdbIteratorAddPattern(nullptr, VOKTAG_NAME, MIRE_REGEX, "x"), 0);
    EXPECT_EQ(collect(mi).size(), 6u) << "the refused selectors were not added";
}

TEST_F(Iterators, ConfiguredDefaultMode)
{
    dbsupport::define("_query_selector_match", "strcmp");
    // SetUp has already reset the state once; doing it again after the define makes the new
    // setting count even if the mode was read in between. As a pattern "bash*" would select three
    // packages, as a plain text it equals no name.
    vokdbIteratorResetState();
    MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, nullptr, 0);
    ASSERT_EQ(vokdbIteratorAddPattern(mi, VOKTAG_NAME, MIRE_DEFAULT, "bash*"), 0);
    EXPECT_TRUE(collect(mi).empty()) << "bash* compared as a plain text";
}

// The key gives both bash packages; "5.*" drops 4.4 and the release "3" agrees with what is left.
// The version is matched as a pattern, the same way as a default selector.
TEST_F(Iterators, VersionAndReleaseSelectors)
{
    MatchIterator* mi = byKey(VOKTAG_NAME, "bash");
    ASSERT_EQ(vokdbIteratorSetVersion(mi, "5.*"), 0);
    ASSERT_EQ(vokdbIteratorSetRelease(mi, "3"), 0);
    EXPECT_EQ(collect(mi), (Names{"bash-5.1-3"}));
}

TEST_F(Iterators, WalkOfAllPackagesPassesOverRecordZero)
{
    MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, nullptr, 0);
    ASSERT_NE(mi, nullptr);
    std::vector<uint32_t> seen;
    while (vokdbIteratorNext(mi) != nullptr)
        seen.push_back(vokdbIteratorOffset(mi));
    EXPECT_EQ(vokdbIteratorError(mi), 0);
    EXPECT_EQ(vokdbIteratorNext(mi), nullptr) << "an ended walk stays ended";
    vokdbIteratorFree(mi);
    std::sort(seen.begin(), seen.end());
    // Only seen is sorted, so this also needs the fixture's instance numbers to rise in adding
    // order. An extra record, such as one numbered zero, would make the lists differ.
    EXPECT_EQ(seen, (std::vector<uint32_t>{bash5_, bash4_, completion_, zsh_, foo_, fooX_}));
    EXPECT_EQ(logRecordCount(), 0) << logged();
}

TEST_F(Iterators, OneRecordByInstanceIsHandedOutOnce)
{
    // For a single record the key is the instance number's bytes with their size, not a text.
    MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, &zsh_, sizeof zsh_);
    ASSERT_NE(mi, nullptr);
    Header* h = vokdbIteratorNext(mi);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(nvr(h), "zsh-5.9-2");
    EXPECT_EQ(vokdbIteratorOffset(mi), zsh_);
    // A lone record ends like a longer walk: null with error 0, so callers tell the end from a
    // failure by vokdbIteratorError.
    EXPECT_EQ(vokdbIteratorNext(mi), nullptr);
    EXPECT_EQ(vokdbIteratorError(mi), 0);
    vokdbIteratorFree(mi);
}

TEST_F(Iterators, ItemsOfOneHeaderComeWithTheirTagIndexes)
{
    MatchIterator* mi = byKey(VOKTAG_REQUIRENAME, "libc.so.6");
    ASSERT_NE(mi, nullptr);
    // Counts items, not headers: two for bash 5.1 and one each for bash 4.4 and zsh.
    EXPECT_EQ(vokdbIteratorCount(mi), 4);
    // Puts the items in order of instance and then tag index, which the exact list compared at the
    // end depends on.
    vokdbIteratorSort(mi);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    Header* first = nullptr;
    while (Header* h = vokdbIteratorNext(mi)) {
        if (vokdbIteratorOffset(mi) == bash5_) {
            // Remembers the pointer from the first of the two bash 5.1 items. The second must give
            // the same header object, not a fresh one read from the record.
            if (first == nullptr)
                first = h;
            EXPECT_EQ(h, first) << "the same header again";
        }
        seen.emplace_back(vokdbIteratorOffset(mi), vokdbIteratorTagIndex(mi));
    }
    vokdbIteratorFree(mi);
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{bash5_, 0}, {bash5_, 1}, {bash4_, 0}, {zsh_, 0}}));
}

// The count is followed through each change: one zsh item, three after growing by the two bash
// packages, two after pruning bash 5.1 and three again after appending foo.bar. The calls that
// fail or have nothing to do must leave it as it was.
TEST_F(Iterators, SetsGrowShrinkAndTakeInstances)
{
    MatchIterator* mi = byKey(VOKTAG_NAME, "zsh");
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(vokdbIteratorGrow(mi, "bash", 0, 3), 0);
    EXPECT_EQ(vokdbIteratorCount(mi), 3);
    EXPECT_LT(vokdbIteratorGrow(mi, "nosuch", 0, 4), 0);
    uint32_t gone[] = {bash5_};
    EXPECT_EQ(vokdbIteratorPrune(mi, gone, 1, 0), 0);
    uint32_t more[] = {foo_};
    EXPECT_EQ(vokdbIteratorAppend(mi, more, 1), 0);
    // An empty list, like the null iterator below, is answered with 1, which differs from the 0 of
    // a call that did its work.
    EXPECT_EQ(vokdbIteratorAppend(mi, more, 0), 1);
    EXPECT_EQ(vokdbIteratorPrune(nullptr, gone, 1, 0), 1);
    EXPECT_EQ(vokdbIteratorCount(mi), 3);
    EXPECT_EQ(vokdbIteratorDatabase(mi), db_);
    EXPECT_EQ(collect(mi), (Names{"bash-4.4-1", "foo.bar-1.0-1", "zsh-5.9-2"}));
}

TEST_F(Iterators, ChangedHeadersAreWrittenBack)
{
    const char* summary = "changed on the way";
    {
        MatchIterator* mi = byKey(VOKTAG_NAME, "bash");
        // Rewriting is switched on before the first header is taken; SetModified then marks the
        // current header alone as changed.
        vokdbIteratorSetRewrite(mi, 1);
        Header* h = vokdbIteratorNext(mi);
        ASSERT_NE(h, nullptr);
        // Kept now because after the next step the offset belongs to the other bash package. Which
        // of the two comes first does not matter to the test.
        uint32_t changed = vokdbIteratorOffset(mi);
        hdrAddEntry(h, VOKTAG_SUMMARY, VOK_STRING_TYPE, summary, 1);
        EXPECT_EQ(vokdbIteratorSetModified(mi, 1), 0);
        ASSERT_NE(vokdbIteratorNext(mi), nullptr);  // moving on writes it
        uint32_t other = vokdbIteratorOffset(mi);
        vokdbIteratorFree(mi);
        // Reads the record through a new iterator after the first is freed, so the summary must
        // come from the database and not from the header changed in memory.
        MatchIterator* check = vokdbIteratorNew(db_, DBI_PACKAGES, &changed, sizeof changed);
        Header* back = vokdbIteratorNext(check);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(text(back, VOKTAG_SUMMARY), summary);
        vokdbIteratorFree(check);
        check = vokdbIteratorNew(db_, DBI_PACKAGES, &other, sizeof other);
        back = vokdbIteratorNext(check);
        ASSERT_NE(back, nullptr);
        // Fixture headers have no summary, and text gives "?" for one that is absent.
        EXPECT_EQ(text(back, VOKTAG_SUMMARY), "?") << "the other header was not touched";
        vokdbIteratorFree(check);
    }
    {
        // With a single match there is no step to a further header, so the free is the only
        // occasion left for the write.
        MatchIterator* mi = byKey(VOKTAG_NAME, "zsh");
        vokdbIteratorSetRewrite(mi, 1);
        Header* h = vokdbIteratorNext(mi);
        ASSERT_NE(h, nullptr);
        hdrAddEntry(h, VOKTAG_SUMMARY, VOK_STRING_TYPE, summary, 1);
        vokdbIteratorSetModified(mi, 1);
        vokdbIteratorFree(mi);  // freeing writes it too
        MatchIterator* check = vokdbIteratorNew(db_, DBI_PACKAGES, &zsh_, sizeof zsh_);
        Header* back = vokdbIteratorNext(check);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(text(back, VOKTAG_SUMMARY), summary);
        vokdbIteratorFree(check);
    }
}

TEST_F(Iterators, DamagedRecordsArePassedOver)
{
    // A blob that announces more than the record holds, and a sound header
    // without a name.
    putRecord(completion_, std::string("\0\0\0\x05\0\0\x01\0", 8) + std::string(20, 'x'));
    Header* nameless = hdrNew();
    hdrAddEntry(nameless, VOKTAG_VERSION, VOK_STRING_TYPE, "1", 1);
    void* blob = hdrUnload(nameless);
    // The length is taken from the header while it still exists, and must be that of the form
    // without magic. The string copies the blob, so both can be freed afterwards.
    putRecord(foo_, std::string(static_cast<char*>(blob), hdrSizeOnDisk(nameless, HDR_MAGIC_NO)));
    free(blob);
    hdrFree(nameless);

    MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, nullptr, 0);
    // Two damaged records out of six leave four, and those stored after a damaged one still come:
    // the walk goes on instead of stopping.
    EXPECT_EQ(collect(mi), (Names{"bash-4.4-1", "bash-5.1-3", "fooxbar-1.0-1", "zsh-5.9-2"}));
    std::string log = logged();
    EXPECT_NE(log.find("damaged header instance #" + std::to_string(completion_) + " retrieved, skipping"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("damaged header instance #" + std::to_string(foo_) + " retrieved"), std::string::npos) << log;
    MatchIterator* byName = vokdbIteratorNew(db_, DBI_LABEL, "bash-completion", 0);
    // putRecord changed only the package record, so the label is still found and an iterator is
    // made. It then has no header to hand out.
    ASSERT_NE(byName, nullptr) << "the Name index still has the item";
    EXPECT_TRUE(collect(byName).empty());
}

TEST_F(Iterators, DanglingItemIsSkippedWithAWarning)
{
    // The fixture has no package with instance 99, so the Name index now has three items for bash
    // and only two records behind them.
    addItem(VOKTAG_NAME, "bash", 99, 0);
    MatchIterator* mi = byKey(VOKTAG_NAME, "bash");
    ASSERT_NE(mi, nullptr);
    // The count comes from the index alone, so it includes the dangling item; the missing record
    // is noticed only when the walk tries to read it.
    EXPECT_EQ(vokdbIteratorCount(mi), 3);
    EXPECT_EQ(collect(mi), (Names{"bash-4.4-1", "bash-5.1-3"}));
    EXPECT_NE(logged().find("Name index names missing header instance #99, skipping"), std::string::npos)
        << logged();
    EXPECT_EQ(logLastCode(), logCode(139, LOGPRI_WARNING));
}

TEST_F(Iterators, ReadFailureEndsTheWalkWithItsError)
{
    // Runs once over the set of items found for a key and once over the whole Packages index, as
    // both ways of reading must report a failure alike.
    for (bool withSet : {true, false}) {
        SCOPED_TRACE(withSet);
        MatchIterator* mi = withSet ? byKey(VOKTAG_NAME, "bash") : vokdbIteratorNew(db_, DBI_PACKAGES, nullptr, 0);
        ASSERT_NE(mi, nullptr);
        DbIndex* packages = dbiOpenIndex(db_, DBI_PACKAGES, 0);
        const DbBackend* saved = packages->backend;
        // Done after the iterator is made, so that only the walk meets the fault. The original
        // backend is kept to be put back at the end of each round, before the next round and
        // TearDown use the index.
        pkgdb::injectFaults(packages);
        // One header must be read successfully first, so that the failure strikes in the middle of
        // a walk. Both bash packages match, so the set has a second item left to read.
        ASSERT_NE(vokdbIteratorNext(mi), nullptr);
        pkgdb::faults().getRc = 5;
        EXPECT_EQ(vokdbIteratorNext(mi), nullptr);
        EXPECT_EQ(vokdbIteratorError(mi), 5);
        pkgdb::faults().getRc = 0;
        // The fault is gone by now, yet the walk must not resume: a read error ends it for good.
        EXPECT_EQ(vokdbIteratorNext(mi), nullptr);
        vokdbIteratorFree(mi);
        packages->backend = saved;
    }
}

TEST_F(Iterators, StoredTagIndexesAreCheckedBeforeUse)
{
    // bash 5.1 has three files, so 0 to 2 are its valid indexes. The real item for "bash", at
    // index 0, stays beside this one.
    addItem(VOKTAG_BASENAMES, "bash", bash5_, 99);  // past the file list
    MatchIterator* mi = byKey(VOKTAG_BASENAMES, root_ + "/bin/bash");
    ASSERT_NE(mi, nullptr);
    // The bad item is already dropped when the set is built, so it neither adds to the count nor
    // brings the header a second time.
    EXPECT_EQ(vokdbIteratorCount(mi), 1);
    EXPECT_EQ(collect(mi), (Names{"bash-5.1-3"}));
}

TEST_F(Iterators, ManyFingerprintsAtOnce)
{
    FingerprintCache* cache = fpCacheCreate(4);
    std::string sbin = root_ + "/sbin/", doc = root_ + "/usr/share/doc/zsh/", bin = root_ + "/bin/";
    // The directory, with its closing slash, and the base name are given apart. The three cover a
    // path through the link, a base name shared by two packages and a file no package has.
    Fingerprint fps[3] = {fpLookup(cache, sbin.c_str(), "bash", 1), fpLookup(cache, doc.c_str(), "README", 1),
                          fpLookup(cache, bin.c_str(), "nosuch", 1)};
    IndexSet* sets[3] = {};
    // Each fingerprint gets its answer in the set at the same position, and the caller frees the
    // sets. The one without a match still gets a set, which is empty.
    EXPECT_EQ(vokdbFindFingerprints(db_, fps, sets, 3), 0);
    ASSERT_EQ(indexSetCount(sets[0]), 1);
    EXPECT_EQ(indexSetInstance(sets[0], 0), bash5_);
    EXPECT_EQ(indexSetTagIndex(sets[0], 0), 0u);
    ASSERT_EQ(indexSetCount(sets[1]), 1);
    EXPECT_EQ(indexSetInstance(sets[1], 0), zsh_);
    // README is the second file of zsh, after its program, hence index 1.
    EXPECT_EQ(indexSetTagIndex(sets[1], 0), 1u);
    EXPECT_EQ(indexSetCount(sets[2]), 0);
    for (IndexSet* s : sets)
        indexSetFree(s);
    fpCacheFree(cache);
}

TEST_F(Iterators, FindByFileAnswers)
{
    IndexSet* set = nullptr;
    // The answers differ by how far the search gets: -2 for a null path, 1 when the base name is
    // known but not in that directory, as with README in bin, another negative number when no
    // package has the base name, and 0 when the file is found. After the 1 the set is still null,
    // so there is nothing to free.
    EXPECT_EQ(dbiFindByFile(db_, nullptr, &set), -2);
    EXPECT_EQ(dbiFindByFile(db_, (root_ + "/bin/README").c_str(), &set), 1);
    EXPECT_EQ(set, nullptr);
    EXPECT_LT(dbiFindByFile(db_, (root_ + "/bin/nothing").c_str(), &set), 0);
    ASSERT_EQ(dbiFindByFile(db_, (root_ + "/etc/skel/.bashrc").c_str(), &set), 0);
    EXPECT_EQ(indexSetInstance(set, 0), bash5_);
    // The tag index is the file's place in the package's list: .bashrc is the third of bash 5.1.
    EXPECT_EQ(indexSetTagIndex(set, 0), 2u);
    indexSetFree(set);
}

}  // namespace
