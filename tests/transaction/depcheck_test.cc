// The dependency check of fixture transactions against a Berkeley DB
// database in a temporary directory: requirements by name, version range
// and file, conflicts both ways (never a package with itself), erasures
// that break installed requirers, suggestions, multilib companions, the
// Depends cache around adds and removes of a provider, and database
// failures that end the check without a verdict.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgset.h"
#include "dbadd.h"
#include "depends.h"
#include "problems.h"
#include "support/capture.h"
#include "transaction/transtest.h"
#include "voklog.h"

namespace {

using namespace transtest;
using dbsupport::logged;

// What one check gave.
struct Outcome {
    // Starts at a value that check() never takes for a verdict: 0 means the check came to one, and
    // the tests on database failures expect 1.
    int rc = -1;
    std::string lines;  // as vokPrintDependencyProblems prints them
    int count = 0;
    // One list for each problem, in the order of the problems, and empty where the problem has no
    // suggested keys. The keys are pointers the tests passed in, so they stay usable after the
    // problems are freed.
    std::vector<std::vector<const void*>> suggestions;  // per problem
    std::string debug;  // the debug lines of the check
};

// Opens a new database for each test and runs checks against it. A derived fixture sets tags_ or
// failing_ before it calls DepCheck::SetUp, which reads both before the database is opened; a
// later change would have no effect.
class DepCheck : public dbsupport::DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        // The cache switch is global: BuiltInListHasNoCache ends with dependsCacheEnabled at 0,
        // and a cached test in the same process must not start from that.
        vokdepResetState();
        if (tags_)
            dbsupport::define("_dbi_tags", tags_);
        // Has to exist before open(), so that the database is opened on the failing backend.
        if (failing_)
            scope_ = std::make_unique<pkgset::FailingBackendScope>();
        open();
    }
    void TearDown() override
    {
        // The database closes first, while the backend it was opened on is still in place; only
        // then may the scope go.
        close();
        scope_.reset();
        vokdepResetState();
        DbTest::TearDown();
    }
    void open() { ASSERT_EQ(vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644), 0) << logged(); }
    // Clearing db_ lets a second call pass, and keeps TearDown from closing a database that never
    // opened.
    void close()
    {
        if (db_)
            vokdbClose(db_);
        db_ = nullptr;
    }
    // Returns the instance number by counting, not by asking the database: the first package added
    // to the new database is 1, the next 2. Tests therefore add packages only through this method,
    // or the numbers they later erase by would be off.
    uint32_t install(const Pkg& p)
    {
        Header* h = p.header();
        EXPECT_EQ(vokdbAddPackage(db_, -1, h), 0) << logged();
        hdrFree(h);
        return ++installed_;
    }
    SetPtr newSet() { return SetPtr(voktransNew(db_, "/")); }
    // A nonzero upgrade also queues the erasure of installed packages of the same name; with the
    // default 0 the set holds the install alone.
    void add(TransactionSet* ts, const Pkg& p, int upgrade = 0, const void* key = nullptr)
    {
        Header* h = p.header();
        voktransAddInstall(ts, h, nullptr, key, upgrade, nullptr);
        hdrFree(h);
    }
    void offer(TransactionSet* ts, const Pkg& p, const void* key)
    {
        Header* h = p.header();
        voktransAddAvailable(ts, h, key);
        hdrFree(h);
    }
    // Runs the check once and copies out all that the tests compare, so that the problem array can
    // be freed before returning.
    Outcome check(TransactionSet* ts)
    {
        Outcome out;
        // No real array lies at address 1. If a failing check left the pointer alone, the
        // comparison with nullptr below would show it.
        DependencyProblem* problems = reinterpret_cast<DependencyProblem*>(1);
        // The debug lines go to descriptor 2 only while the mask lets them through, so the mask is
        // opened before the capture starts and put back after it ends.
        int mask = logSetMask(0xff);
        CaptureFd err(2);
        out.rc = vokdepCheckTransaction(ts, &problems, &out.count);
        out.debug = err.finish();
        logSetMask(mask);
        // Without a verdict there must be no problems, hence nothing to print or to free.
        if (out.rc != 0) {
            EXPECT_EQ(problems, nullptr) << "problems handed out with result " << out.rc;
            EXPECT_EQ(out.count, 0);
            return out;
        }
        out.lines = printedTo([&](FILE* f) { vokPrintDependencyProblems(f, problems, out.count); });
        for (int i = 0; i < out.count; i++) {
            std::vector<const void*> keys;
            // suggestedKeys is either null or an array that ends with a null pointer; the loop
            // takes both.
            for (const void** k = problems[i].suggestedKeys; k && *k; k++)
                keys.push_back(*k);
            out.suggestions.push_back(keys);
        }
        vokdepFreeProblems(problems, out.count);
        return out;
    }
    // One check of a new set holding the installs (and erasures) given.
    Outcome checkOf(const std::vector<Pkg>& installs, const std::vector<uint32_t>& erasures = {})
    {
        SetPtr ts = newSet();
        // Added with upgrade 0, so an installed package of the same name stays, and erasures come
        // only from the list given.
        for (const Pkg& p : installs)
            add(ts.get(), p);
        for (uint32_t instance : erasures)
            voktransAddErase(ts.get(), instance);
        return check(ts.get());
    }

    const char* tags_ = nullptr;  // _dbi_tags for the test; NULL: the built-in list
    bool failing_ = false;        // open the database on the failing backend
    std::unique_ptr<pkgset::FailingBackendScope> scope_;
    Database* db_ = nullptr;
    // Packages added through install() so far, which is also the last instance number it returned.
    uint32_t installed_ = 0;
};

// One row of the table: the installed packages go into the database, the added ones into a single
// set, and want is the exact printed text, empty for no problem.
struct Case {
    const char* name;
    std::vector<Pkg> installed;
    std::vector<Pkg> added;
    const char* want;
};

std::vector<Case> cases()
{
    // A Pkg is version 1.0, release 1 unless told otherwise, hence app-1.0-1, and it meets
    // requirements on its own name unless bare() is called. In "epoch decides", foo 2.0 counts as
    // less than 1:1.0 because a provide without an epoch is older than a bound that has one. In
    // "own installed provide", the added mta 2.0 lies outside < 2.0, so postfix's own 1.0 is the
    // only match and no problem results.
    return {
        {"installed provide", {Pkg("libfoo").provide("libfoo.so.1")}, {Pkg("app").require("libfoo.so.1")}, ""},
        {"nothing provides it", {}, {Pkg("app").require("libbar.so")}, "\tlibbar.so is needed by app-1.0-1\n"},
        {"version range met", {Pkg("foo", "2.0")}, {Pkg("app").require("foo", GE, "1.5")}, ""},
        {"version range missed", {Pkg("foo", "2.0")}, {Pkg("app").require("foo", GE, "3")},
         "\tfoo >= 3 is needed by app-1.0-1\n"},
        {"epoch decides", {Pkg("foo", "2.0")}, {Pkg("app").require("foo", LT, "1:1.0")}, ""},
        {"installed file", {Pkg("bash").file("/bin/bash")}, {Pkg("app").require("/bin/bash")}, ""},
        {"missing file", {Pkg("bash").file("/bin/bash")}, {Pkg("app").require("/bin/zsh")},
         "\t/bin/zsh is needed by app-1.0-1\n"},
        {"added provide", {}, {Pkg("app").require("libx"), Pkg("lib").provide("libx")}, ""},
        {"added file", {}, {Pkg("app").require("/bin/sh"), Pkg("bash").file("/bin/sh")}, ""},
        {"internal capability", {}, {Pkg("app").require("voklib(CompressedFileNames)", LE, "3.0.4-1")}, ""},
        {"unknown internal capability",
         {Pkg("nosuch").provide("voklib(NoSuchFeature)")},
         {Pkg("app").require("voklib(NoSuchFeature)")},
         "\tvoklib(NoSuchFeature) is needed by app-1.0-1\n"},
        // An old package without versioned provides meets any version.
        {"old package by name", {Pkg("old", "1.0").bare()}, {Pkg("app").require("old", GE, "9")}, ""},
        {"conflict with an installed package", {Pkg("sendmail", "8.12")}, {Pkg("app").conflict("sendmail")},
         "\tsendmail conflicts with app-1.0-1\n"},
        {"conflict with a version not installed", {Pkg("sendmail", "8.12")},
         {Pkg("app").conflict("sendmail", LT, "8")}, ""},
        {"conflict with an added package", {}, {Pkg("app").conflict("lib"), Pkg("lib")},
         "\tlib conflicts with app-1.0-1\n"},
        {"installed package conflicts with an added provide", {Pkg("postfix").conflict("mta")},
         {Pkg("exim").provide("mta")}, "\tmta conflicts with postfix-1.0-1\n"},
        // A package's own provides and files never satisfy its conflicts.
        {"own provide", {}, {Pkg("exim").provide("mta").conflict("mta")}, ""},
        {"own name", {}, {Pkg("exim").conflict("exim", LT, "2")}, ""},
        {"own file", {}, {Pkg("exim").file("/usr/sbin/sendmail").conflict("/usr/sbin/sendmail")}, ""},
        {"own installed provide",
         {Pkg("postfix").provide("mta", EQ, "1.0").conflict("mta", LT, "2.0")},
         {Pkg("app").provide("mta", EQ, "2.0")},
         ""},
        {"own provide, and another's", {Pkg("sendmail").provide("mta")},
         {Pkg("exim").provide("mta").conflict("mta")}, "\tmta conflicts with exim-1.0-1\n"},
        {"own file, and another's", {}, {Pkg("exim").file("/usr/sbin/sendmail").conflict("/usr/sbin/sendmail"),
                                        Pkg("sendmail").file("/usr/sbin/sendmail")},
         "\t/usr/sbin/sendmail conflicts with exim-1.0-1\n"},
    };
}

// GoogleTest finds this overload by argument type and names the row with it in messages; otherwise
// it would print the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Dependencies : public DepCheck, public ::testing::WithParamInterface<Case> {};

TEST_P(Dependencies, ProblemsAsPrinted)
{
    // All installed packages must be in the database before the set is made and checked.
    for (const Pkg& p : GetParam().installed)
        install(p);
    Outcome out = checkOf(GetParam().added);
    EXPECT_EQ(out.rc, 0) << logged();
    EXPECT_EQ(out.lines, GetParam().want) << out.debug;
}

INSTANTIATE_TEST_SUITE_P(Checks, Dependencies, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             // GoogleTest allows only letters, digits and underscores here, and
                             // the results must stay distinct. "own file" becomes own_file. The
                             // cast matters because isalnum is undefined for negative char values.
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST_F(DepCheck, ErasuresBreakInstalledRequirers)
{
    // The package to be erased offers three things that others may need: its name, a provide and a
    // file.
    uint32_t lib = install(Pkg("lib").provide("libfoo.so").file("/usr/lib/libfoo.so.1"));
    uint32_t app = install(Pkg("app").require("libfoo.so"));
    uint32_t tool = install(Pkg("tool").require("/usr/lib/libfoo.so.1").require("lib", GE, "1.0"));
    install(Pkg("unrelated").require("libc.so.6"));

    Outcome out = checkOf({}, {lib});
    EXPECT_EQ(out.rc, 0);
    // The text fixes the order too: requirers of the erased name come first, then those of its
    // provide, then those of its file. Nothing meets unrelated's libc.so.6 either, yet it is not
    // reported, since the erased package never offered it.
    EXPECT_EQ(out.lines,
              "\tlib >= 1.0 is needed by tool-1.0-1\n"
              "\tlibfoo.so is needed by app-1.0-1\n"
              "\t/usr/lib/libfoo.so.1 is needed by tool-1.0-1\n")
        << out.debug;
    EXPECT_NE(out.debug.find("D: ========== --- lib-1.0-1\n"), std::string::npos) << out.debug;

    // Requirers that leave in the same transaction have nothing left to break.
    EXPECT_EQ(checkOf({}, {lib, app, tool}).lines, "");
    // An upgrade whose new version still provides it breaks nothing.
    SetPtr ts = newSet();
    // The upgrade flag queues the erasure of the installed lib-1.0, which removedCount confirms.
    // Version 2.0 also meets tool's lib >= 1.0.
    add(ts.get(), Pkg("lib", "2.0").provide("libfoo.so").file("/usr/lib/libfoo.so.1"), 1);
    ASSERT_EQ(ts->removedCount, 1);
    EXPECT_EQ(check(ts.get()).lines, "");
    // One that drops the provide breaks its requirer.
    SetPtr drop = newSet();
    // The name and the file are still there, so tool stays satisfied and only app loses what it
    // needs.
    add(drop.get(), Pkg("lib", "3.0").file("/usr/lib/libfoo.so.1"), 1);
    EXPECT_EQ(check(drop.get()).lines, "\tlibfoo.so is needed by app-1.0-1\n");
}

TEST_F(DepCheck, SuggestionsComeFromTheAvailablePackages)
{
    // Only the addresses count: keys are compared as pointers, and two static objects have
    // different ones.
    static const char keyA = 'a', keyB = 'b';
    SetPtr ts = newSet();
    add(ts.get(), Pkg("app").require("libx").require("liby").conflict("libx"));
    offer(ts.get(), Pkg("x1").provide("libx"), &keyA);
    offer(ts.get(), Pkg("x2").provide("libx"), &keyB);
    Outcome out = check(ts.get());
    // Two problems, not three: the offered packages provide libx, but app's conflict with libx is
    // not raised by them.
    ASSERT_EQ(out.count, 2);
    // Both providers of libx, in the order they were offered. Nobody offers liby, so its list is
    // empty.
    EXPECT_EQ(out.suggestions[0], (std::vector<const void*>{&keyA, &keyB}));
    EXPECT_EQ(out.suggestions[1], std::vector<const void*>{});
    // Offered packages are suggestions only: they satisfy nothing.
    EXPECT_EQ(out.lines, "\tlibx is needed by app-1.0-1\n\tliby is needed by app-1.0-1\n");
}

TEST_F(DepCheck, MultilibCompanionOnlyForItsMultilibDependencies)
{
    SetPtr ts = newSet();
    // The two packages agree in name, version and release, and their masks 1 and 2 share no bit,
    // which makes the second a companion of the first.
    add(ts.get(), Pkg("lib").multilib(1));
    add(ts.get(), Pkg("lib").multilib(2).require("plain").require("ml", SENSE_MULTILIB));
    ASSERT_EQ(ts->added.packages[1].multiLib, 2u);
    // Flags without a sense bit still print their two blanks.
    EXPECT_EQ(check(ts.get()).lines, "\tml   is needed by lib-1.0-1\n");
}

TEST_F(DepCheck, NoDatabase)
{
    // A missing database is not a failure: the check gives a verdict from the packages of the set
    // alone. The /bin/sh requirement is met by bash, and the conflict with old finds no match.
    SetPtr ts(voktransNew(nullptr, "/"));
    add(ts.get(), Pkg("app").require("libx").require("/bin/sh").conflict("old"));
    add(ts.get(), Pkg("bash").file("/bin/sh"));
    Outcome out = check(ts.get());
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.lines, "\tlibx is needed by app-1.0-1\n");
}

// The built-in index list has no Depends: the cache goes off on the first
// check that asks it, and nothing is left behind.
TEST_F(DepCheck, BuiltInListHasNoCache)
{
    install(Pkg("foo"));
    EXPECT_EQ(checkOf({Pkg("app").require("foo")}).lines, "");
    EXPECT_EQ(dependsCacheEnabled, 0);
    // access() fails because no index file was created by the attempt.
    EXPECT_EQ(access(indexFile("Depends").c_str(), F_OK), -1);
    // With the cache off, a second check still gets its answer from the database.
    EXPECT_EQ(checkOf({Pkg("app").require("bar")}).lines, "\tbar is needed by app-1.0-1\n");
}

// Lists Depends among the indexes, so that the cache can be used, and reads and writes its entries
// directly. A key is R or C, a blank and the dependency's text, as in "R foo >= 1". The value 0
// says that something matches and 1 that nothing does; for a conflict, 0 is therefore the bad
// answer.
class CachedDepCheck : public DepCheck {
protected:
    void SetUp() override
    {
        // Must be set before the call below, which defines the list and then opens the database.
        tags_ = "Packages:Name:Basenames:Requirename:Providename:Conflictname:Depends";
        DepCheck::SetUp();
    }
    // The cached answer for keyText: 0, 1, or -1 when there is none.
    int cached(const std::string& keyText)
    {
        // Opens the index if it is closed and leaves it open. The result -2 keeps an index that
        // did not open apart from an entry that is not there.
        DbIndex* dbi = dbiOpenIndex(db_, DBI_DEPENDS, 0);
        if (dbi == nullptr)
            return -2;
        // dbiGetKey takes the key by address as a non-const pointer, hence the cast.
        void* key = const_cast<char*>(keyText.data());
        size_t keylen = keyText.size();
        void* data = nullptr;
        size_t datalen = 0;
        int value = -1;
        // An entry of another length leaves -1 in place. The bytes are copied because the returned
        // data need not be aligned for an int.
        if (dbiGetKey(dbi, nullptr, &key, &keylen, &data, &datalen, 0) == 0 && datalen == 4)
            memcpy(&value, data, 4);
        return value;
    }
    // Plants an answer, true or not. A false one shows whether a check believed the cache or
    // looked for itself.
    void remember(const std::string& keyText, int32_t value)
    {
        DbIndex* dbi = dbiOpenIndex(db_, DBI_DEPENDS, 0);
        ASSERT_NE(dbi, nullptr);
        ASSERT_EQ(dbiPutKey(dbi, nullptr, keyText.data(), keyText.size(), &value, sizeof value, 0), 0);
    }
};

TEST_F(CachedDepCheck, AnswersFollowAddAndRemoveOfTheProvider)
{
    const char* missing = "\tfoo >= 1 is needed by app-1.0-1\n";
    // Nothing is cached yet: the check asks the database, finds no provider and stores 1.
    Outcome first = checkOf({Pkg("app").require("foo", GE, "1")});
    EXPECT_EQ(first.lines, missing);
    // Must be tested before cached() is called, which opens the index again and fills the slot.
    EXPECT_EQ(db_->slots[dbiSlotOfTag(DBI_DEPENDS)], nullptr) << "the check closes the cache";
    EXPECT_EQ(cached("R foo >= 1"), 1);

    Outcome again = checkOf({Pkg("app").require("foo", GE, "1")});
    EXPECT_EQ(again.lines, missing);
    // The debug lines prove where the answer came from; the printed problem alone would be the
    // same either way.
    EXPECT_NE(again.debug.find("D:  Requires: R foo >= 1"), std::string::npos) << again.debug;
    EXPECT_NE(again.debug.find("NO  (cached)"), std::string::npos) << again.debug;

    // If the stored 1 outlived this add, the next check would still report foo as missing.
    uint32_t foo = install(Pkg("foo", "2.0"));
    EXPECT_EQ(cached("R foo >= 1"), -1) << "an add empties the cache";
    EXPECT_EQ(checkOf({Pkg("app").require("foo", GE, "1")}).lines, "");
    EXPECT_EQ(cached("R foo >= 1"), 0);
    Outcome yes = checkOf({Pkg("app").require("foo", GE, "1")});
    EXPECT_EQ(yes.lines, "");
    EXPECT_NE(yes.debug.find("YES (cached)"), std::string::npos) << yes.debug;

    // The opposite case: a 0 that outlived the removal would hide the missing requirement.
    ASSERT_EQ(vokdbRemove(db_, 0, foo), 0) << logged();
    EXPECT_EQ(cached("R foo >= 1"), -1) << "a remove empties the cache";
    EXPECT_EQ(checkOf({Pkg("app").require("foo", GE, "1")}).lines, missing);
}

TEST_F(CachedDepCheck, AnAddedProviderCountsBeforeTheCache)
{
    // The planted 1 claims that nothing provides foo. The foo in the same set is looked at first
    // and meets the requirement.
    remember("R foo", 1);
    EXPECT_EQ(checkOf({Pkg("app").require("foo"), Pkg("foo")}).lines, "");
    // The same for a conflict, where believing the 1 would lose the problem.
    remember("C foo", 1);
    EXPECT_EQ(checkOf({Pkg("app").conflict("foo"), Pkg("foo")}).lines, "\tfoo conflicts with app-1.0-1\n");
    // Names that begin with voklib( are not answered from the cache: the planted 0 would have let
    // this one pass.
    remember("R voklib(NoSuchFeature)", 0);
    EXPECT_EQ(checkOf({Pkg("app").require("voklib(NoSuchFeature)")}).lines,
              "\tvoklib(NoSuchFeature) is needed by app-1.0-1\n");
}

TEST_F(CachedDepCheck, NotUsedWhileErasing)
{
    uint32_t lib = install(Pkg("lib").provide("libfoo.so"));
    install(Pkg("app").require("libfoo.so"));
    // An answer from before the erasure was planned.
    remember("R libfoo.so", 0);
    // bar is met by nothing, so a check without erasures would have stored 1 for it.
    Outcome out = checkOf({Pkg("other").require("bar")}, {lib});
    EXPECT_EQ(out.lines, "\tbar is needed by other-1.0-1\n\tlibfoo.so is needed by app-1.0-1\n");
    EXPECT_EQ(out.debug.find("(cached)"), std::string::npos) << out.debug;
    EXPECT_EQ(cached("R bar"), -1) << "nothing written while erasing";
    // The planted entry is passed over, not deleted.
    EXPECT_EQ(cached("R libfoo.so"), 0);
}

// A conflict whose only match is the package itself is not everyone's
// answer: it stays out of the cache.
TEST_F(CachedDepCheck, OwnConflictAnswersStayOutOfIt)
{
    // Adding something that provides mta makes the check look at postfix's conflict. exim's 2.0 is
    // not below 2.0, so the only match is postfix's own 1.0.
    install(Pkg("postfix").provide("mta", EQ, "1.0").conflict("mta", LT, "2.0"));
    EXPECT_EQ(checkOf({Pkg("exim").provide("mta", EQ, "2.0")}).lines, "");
    // A stored 1 would tell the next package that nothing matches, and app's real conflict with
    // postfix below would be missed.
    EXPECT_EQ(cached("C mta < 2.0"), -1);
    EXPECT_EQ(checkOf({Pkg("app").conflict("mta", LT, "2.0")}).lines, "\tmta < 2.0 conflicts with app-1.0-1\n");
    EXPECT_EQ(cached("C mta < 2.0"), 0);
}

// The answer for an installed conflicter is written while the walk over
// the installed packages holds its read cursor: on another index, so the
// concurrent-data-store locking lets it through.
TEST_F(CachedDepCheck, WrittenDuringAWalkOverInstalledPackages)
{
    // Unlike the postfix above, this one does not provide mta, so "nothing matches" holds for any
    // package and may be stored.
    install(Pkg("postfix").conflict("mta", LT, "2.0"));
    EXPECT_EQ(checkOf({Pkg("exim").provide("mta", EQ, "2.0")}).lines, "");
    EXPECT_EQ(cached("C mta < 2.0"), 1);
}

TEST_F(CachedDepCheck, DamagedEntryIsNoAnswer)
{
    // A value other than 0 and 1 is ignored: the requirement is looked up anew, and the true
    // answer replaces the 7.
    remember("R foo", 7);
    EXPECT_EQ(checkOf({Pkg("app").require("foo")}).rc, 0);
    EXPECT_EQ(cached("R foo"), 1);
}

// A database that cannot answer ends the check with 1 and no problems.
TEST_F(DepCheck, IndexThatDoesNotOpenIsNoVerdict)
{
    install(Pkg("foo").bare());
    // The Packages index stays open; every other index would need a
    // backend at a table position that has none.
    db_->api = 2;
    // One lookup by provide and one by file: neither may take an index that did not open for one
    // without a match.
    EXPECT_EQ(checkOf({Pkg("app").require("libfoo.so")}).rc, 1);
    EXPECT_EQ(checkOf({Pkg("app").require("/bin/sh")}).rc, 1);
    // Installed conflicters are looked up too.
    EXPECT_EQ(checkOf({Pkg("app").require("voklib(CompressedFileNames)")}).rc, 1);
    // Set back before the fixture closes the database.
    db_->api = 3;
}

TEST_F(DepCheck, ErasureThatCannotBeCheckedIsNoVerdict)
{
    uint32_t lib = install(Pkg("lib").provide("libfoo.so"));
    install(Pkg("app").require("libfoo.so"));
    // Adding packages opened the indexes. Closing and opening the database drops them, so that
    // Requirename has to be opened under the changed api value.
    vokdbClose(db_);
    db_ = nullptr;
    open();
    db_->api = 2;  // Requirename will not open
    EXPECT_EQ(checkOf({}, {lib}).rc, 1);
    db_->api = 3;
}

class FailingDepCheck : public DepCheck {
protected:
    void SetUp() override
    {
        failing_ = true;
        DepCheck::SetUp();
    }
};

TEST_F(FailingDepCheck, WalkThatFailsIsNoVerdict)
{
    uint32_t foo = install(Pkg("foo").provide("libfoo.so"));
    // Fails only the read of foo's own record in Packages. The provide lookup still finds the
    // instance, so the error comes in the middle of the walk over the matches; 0 lets all other
    // reads through.
    pkgset::failing().get = [foo](DbIndex* d, const void* key, size_t keylen) {
        return d->tag == DBI_PACKAGES && pkgset::keyWord(key, keylen) == foo ? EIO : 0;
    };
    Outcome out = checkOf({Pkg("app").require("libfoo.so")});
    EXPECT_EQ(out.rc, 1) << out.debug;
    // With the hook cleared, the same check finds the provider again: the failure left nothing
    // behind.
    pkgset::failing() = pkgset::FailingBackend();
    EXPECT_EQ(checkOf({Pkg("app").require("libfoo.so")}).lines, "");
}

TEST_F(CachedDepCheck, CloseIndexEmptiesTheSlot)
{
    ASSERT_NE(dbiOpenIndex(db_, DBI_DEPENDS, 0), nullptr);
    int slot = dbiSlotOfTag(DBI_DEPENDS);
    // Opening fills the slot, and that is what the close below has to undo.
    ASSERT_NE(db_->slots[slot], nullptr);
    EXPECT_EQ(vokdepCloseIndex(db_, DBI_DEPENDS), 0);
    EXPECT_EQ(db_->slots[slot], nullptr);
    EXPECT_EQ(vokdepCloseIndex(db_, DBI_DEPENDS), 0) << "nothing open: nothing to close";
    EXPECT_NE(dbiOpenIndex(db_, DBI_DEPENDS, 0), nullptr) << "it opens again";
    EXPECT_EQ(vokdepCloseIndex(nullptr, DBI_DEPENDS), 0);
}

}  // namespace
