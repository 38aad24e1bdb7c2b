// Package add and remove on a Berkeley DB database: instance numbers in
// record 0, the items every index gets and loses, what stays out of the
// indexes, failures that must reach the caller, and the files checked with
// db5.3_verify and read back with db5.3_dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <db.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgdb.h"
#include "db/pkgset.h"
#include "dbadd.h"
#include "header.h"
#include "matchiter.h"
#include "voktag.h"

namespace {

using dbsupport::logged;
using pkgset::Items;
using pkgset::Names;

// The order of the lists matters, since tests check positions: .bashrc is Basenames element 1,
// /etc/skel/ is Dirnames element 1 and /bin/sh is Requirename element 1.
pkgdb::Package bash()
{
    return {"bash", "2.05", "8", "System Environment/Shells", {"/bin/bash", "/etc/skel/.bashrc"},
            {"libc.so.6", "/bin/sh"}, {"sh"}, {}};
}

// Shares its group and libc.so.6 with bash(), so a test that adds both finds two packages' items
// under one key.
pkgdb::Package zsh()
{
    return {"zsh", "4.0", "1", "System Environment/Shells", {"/bin/zsh"}, {"libc.so.6"}, {}, {}};
}

class PackageAdd : public dbsupport::DbTest {
protected:
    // A fatal failure here skips the test body, but gtest still runs TearDown, so closeDb() must
    // cope with a database that did not open.
    void SetUp() override
    {
        DbTest::SetUp();
        ASSERT_EQ(vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644), 0) << logged();
    }
    void TearDown() override
    {
        closeDb();
        DbTest::TearDown();
    }
    // May be called more than once: a test closes the database before it reads the files, and
    // TearDown then finds db_ null. EXPECT rather than ASSERT lets the pointer be cleared even
    // when the close fails.
    void closeDb()
    {
        if (db_) {
            EXPECT_EQ(vokdbClose(db_), 0) << logged();
        }
        db_ = nullptr;
    }
    // The header stays the caller's, so it is freed here whether or not the add succeeded. A tid
    // of -1 adds the package without recording a transaction id.
    int add(const pkgdb::Package& p, int tid = -1)
    {
        Header* h = pkgdb::makeHeader(p);
        int rc = vokdbAddPackage(db_, tid, h);
        hdrFree(h);
        return rc;
    }
    // Reads the last instance number given, kept under key 0 of the Packages file. Call closeDb()
    // first, because this reads the file and not the open database. A result of 0 can also mean
    // that no such record was found.
    uint32_t counter()
    {
        for (const auto& [key, data] : dbsupport::dumpRecords(indexFile("Packages"))) {
            if (pkgset::keyWord(key.data(), key.size()) == 0 && data.size() == 4)
                return pkgset::keyWord(data.data(), 4);
        }
        return 0;
    }
    void expectFilesVerify()
    {
        for (const char* name : {"Packages", "Name", "Basenames", "Group", "Requirename", "Providename", "Dirnames"}) {
            // An index that nothing was written to may have no file, so absence is skipped and not
            // counted as a failure. Triggername and Installtid are not in the list.
            if (access(indexFile(name).c_str(), F_OK) != 0)
                continue;
            RunResult r = dbsupport::verifyFile(indexFile(name));
            EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        }
    }

    // Null whenever the database is closed; closeDb() relies on that.
    Database* db_ = nullptr;
};

TEST_F(PackageAdd, InstancesCountUpAndAreNeverReused)
{
    ASSERT_EQ(add(bash()), 0) << logged();
    ASSERT_EQ(add(zsh()), 0) << logged();
    // Removes the newest package, the case where a number taken from the highest one still stored
    // would come out as 2 again. The next add must get 3, and the counter must then read 3.
    ASSERT_EQ(vokdbRemove(db_, 0, 2), 0) << logged();
    pkgdb::Package again = zsh();
    again.release = "2";
    ASSERT_EQ(add(again), 0) << logged();
    closeDb();

    EXPECT_EQ(counter(), 3u);
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Name"), "bash"), (Items{{1, 0}}));
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Name"), "zsh"), (Items{{3, 0}}));
    EXPECT_EQ(pkgset::packagesInFile(indexFile("Packages")), (Names{"bash-2.05-8", "zsh-4.0-2"}));
    expectFilesVerify();
}

TEST_F(PackageAdd, EveryValueIsIndexedWithItsPosition)
{
    // zsh goes in first and is instance 1, bash is 2. An item is the pair of instance and position
    // in the header's array, so .bashrc, the second file of the second package, is {2, 1}.
    ASSERT_EQ(add(zsh()), 0) << logged();
    ASSERT_EQ(add(bash()), 0) << logged();
    closeDb();
    std::string basenames = indexFile("Basenames");
    EXPECT_EQ(pkgset::itemsInFile(basenames, "bash"), (Items{{2, 0}}));
    EXPECT_EQ(pkgset::itemsInFile(basenames, ".bashrc"), (Items{{2, 1}}));
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Dirnames"), "/etc/skel/"), (Items{{2, 1}}));
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Requirename"), "libc.so.6"), (Items{{1, 0}, {2, 0}}));
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Requirename"), "/bin/sh"), (Items{{2, 1}}));
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Group"), "System Environment/Shells"), (Items{{1, 0}, {2, 0}}));
    expectFilesVerify();
}

// One header change, the index and key it shows in, and the items there.
struct IndexCase {
    const char* name;
    // Runs on a fresh zsh() header before it is added, so the index sees the changed values.
    void (*change)(Header* h);
    const char* index;
    // A std::string and not a C string, because the key of a number is raw bytes and may hold
    // zeros.
    std::string key;
    // Pairs of instance and array position; empty when the value must stay out of the index.
    Items items;
};

void noGroup(Header* h)
{
    hdrRemoveEntry(h, VOKTAG_GROUP);
}

// Four requirements that differ in their flags. The first two must stay out of Requirename, and
// the other two keep their header positions 2 and 3: leaving elements out does not renumber the
// rest.
void prerequisites(Header* h)
{
    const char* names[] = {"post-only", "pre-only", "needed", "legacy-prereq"};
    const char* versions[] = {"", "", "", ""};
    int32_t flags[] = {0x400, 0x200, 0x8, 0x40};
    // Names, versions and flags are parallel arrays, so all three are replaced together with the
    // same count; element 2 of each describes "needed".
    hdrRemoveEntry(h, VOKTAG_REQUIRENAME);
    hdrRemoveEntry(h, VOKTAG_REQUIREVERSION);
    hdrRemoveEntry(h, VOKTAG_REQUIREFLAGS);
    hdrAddEntry(h, VOKTAG_REQUIRENAME, VOK_STRING_ARRAY_TYPE, names, 4);
    hdrAddEntry(h, VOKTAG_REQUIREVERSION, VOK_STRING_ARRAY_TYPE, versions, 4);
    hdrAddEntry(h, VOKTAG_REQUIREFLAGS, VOK_INT32_TYPE, flags, 4);
}

// sendmail stands at positions 0 and 2. The index takes it once, at the first, so its items are
// {1, 0} and not also {1, 2}, while postfix stays at {1, 1}.
void twoTriggers(Header* h)
{
    const char* names[] = {"sendmail", "postfix", "sendmail"};
    int32_t flags[] = {0x10000, 0x10000, 0x20000};
    hdrAddEntry(h, VOKTAG_TRIGGERNAME, VOK_STRING_ARRAY_TYPE, names, 3);
    hdrAddEntry(h, VOKTAG_TRIGGERFLAGS, VOK_INT32_TYPE, flags, 3);
}

// Sets the id in the header itself, with four different bytes, so that a key stored in another
// byte order would not be found.
void installTime(Header* h)
{
    int32_t tid = 0x01020304;
    hdrAddEntry(h, VOKTAG_INSTALLTID, VOK_INT32_TYPE, &tid, 1);
}

// The four bytes of the number in host order, as the Installtid index keys them. The explicit
// length is needed: 77 contains three zero bytes, at which a C string would end.
std::string word(int32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of IndexCase.
// Without it a failing case would be printed as the bytes of the struct.
void PrintTo(const IndexCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each case starts from an empty database and adds one package, which is why the expected items
// all carry instance 1.
class IndexedValues : public PackageAdd, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexedValues, LandUnderTheirKeys)
{
    Header* h = pkgdb::makeHeader(zsh());
    GetParam().change(h);
    ASSERT_EQ(vokdbAddPackage(db_, -1, h), 0) << logged();
    hdrFree(h);
    closeDb();
    EXPECT_EQ(pkgset::itemsInFile(indexFile(GetParam().index), GetParam().key), GetParam().items);
    expectFilesVerify();
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Add, IndexedValues,
    ::testing::Values(IndexCase{"missing_group_is_unknown", noGroup, "Group", "Unknown", {{1, 0}}},
                      IndexCase{"post_requirement_left_out", prerequisites, "Requirename", "post-only", {}},
                      IndexCase{"pre_requirement_left_out", prerequisites, "Requirename", "pre-only", {}},
                      IndexCase{"versioned_requirement_kept", prerequisites, "Requirename", "needed", {{1, 2}}},
                      IndexCase{"legacy_prerequisite_kept", prerequisites, "Requirename", "legacy-prereq", {{1, 3}}},
                      IndexCase{"repeated_trigger_once", twoTriggers, "Triggername", "sendmail", {{1, 0}}},
                      IndexCase{"second_trigger_at_its_place", twoTriggers, "Triggername", "postfix", {{1, 1}}},
                      IndexCase{"number_key_is_its_bytes", installTime, "Installtid", word(0x01020304), {{1, 0}}}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

TEST_F(PackageAdd, TransactionIdIsRecordedOnce)
{
    Header* h = pkgdb::makeHeader(zsh());
    // The add writes the id into the caller's header, not just into the stored copy, which the
    // lookup on h below shows.
    ASSERT_EQ(vokdbAddPackage(db_, 77, h), 0) << logged();
    const void* data = nullptr;
    int32_t type = 0, count = 0;
    ASSERT_TRUE(hdrGetEntry(h, VOKTAG_INSTALLTID, &type, &data, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(*static_cast<const int32_t*>(data), 77);
    // A header that has one keeps it.
    ASSERT_EQ(vokdbAddPackage(db_, 99, h), 0) << logged();
    // Fetched again because the second add had the header in hand; the pointer from the first
    // lookup should not be relied on after it.
    hdrGetEntry(h, VOKTAG_INSTALLTID, &type, &data, &count);
    EXPECT_EQ(*static_cast<const int32_t*>(data), 77);
    hdrFree(h);

    Header* plain = pkgdb::makeHeader(bash());
    // With -1 and no id in the header, the add must not invent one. The Installtid key for 77
    // therefore lists instances 1 and 2, the two adds of h, and not 3.
    ASSERT_EQ(vokdbAddPackage(db_, -1, plain), 0) << logged();
    EXPECT_FALSE(hdrHasEntry(plain, VOKTAG_INSTALLTID));
    hdrFree(plain);
    closeDb();
    EXPECT_EQ(pkgset::itemsInFile(indexFile("Installtid"), word(77)), (Items{{1, 0}, {2, 0}}));
}

TEST_F(PackageAdd, RemoveTakesEveryItemAndEmptyKeys)
{
    ASSERT_EQ(add(bash()), 0) << logged();
    Header* h = pkgdb::makeHeader(zsh());
    noGroup(h);
    twoTriggers(h);
    // The same name twice in one header: the remove must clear the package from the key however
    // often it is named, and still leave bash's item {1, 0} there.
    const char* twice[] = {"libc.so.6", "libc.so.6"};
    const char* versions[] = {"", ""};
    int32_t flags[] = {0, 0};
    hdrModifyEntry(h, VOKTAG_REQUIRENAME, VOK_STRING_ARRAY_TYPE, twice, 2);
    hdrModifyEntry(h, VOKTAG_REQUIREVERSION, VOK_STRING_ARRAY_TYPE, versions, 2);
    hdrModifyEntry(h, VOKTAG_REQUIREFLAGS, VOK_INT32_TYPE, flags, 2);
    // The id 5 gives this package an Installtid key of its own, which has to disappear with it.
    ASSERT_EQ(vokdbAddPackage(db_, 5, h), 0) << logged();
    hdrFree(h);

    ASSERT_EQ(vokdbRemove(db_, 0, 2), 0) << logged();
    EXPECT_EQ(pkgset::packagesOf(db_), (Names{"bash-2.05-8"}));
    closeDb();

    EXPECT_EQ(pkgset::itemsInFile(indexFile("Requirename"), "libc.so.6"), (Items{{1, 0}}));
    // Keys that only the removed package had are gone.
    for (const auto& [index, key] : std::vector<std::pair<const char*, std::string>>{
             {"Name", "zsh"}, {"Basenames", "zsh"}, {"Group", "Unknown"}, {"Triggername", "sendmail"},
             {"Installtid", word(5)}}) {
        // Counts records and not items, because a record left behind with no items in it would
        // otherwise look the same as a deleted key.
        auto records = dbsupport::dumpRecords(indexFile(index));
        EXPECT_EQ(records.count(key), 0u) << index << " still has " << key;
    }
    expectFilesVerify();
}

TEST_F(PackageAdd, RemovingAMissingInstanceChangesNothing)
{
    ASSERT_EQ(add(bash()), 0) << logged();
    // 9 was never given; 0 is the key of the instance counter.
    for (uint32_t instance : {9u, 0u}) {
        // Each round starts with an empty log, since the comparison below is with the whole logged
        // text.
        logReset();
        logSetCallback(dbsupport::keepRecords);
        EXPECT_EQ(vokdbRemove(db_, 0, instance), 1);
        // std::to_string writes decimal digits, which after 0x read the same as hexadecimal for 9
        // and 0. That need not hold for an instance of 10 or more.
        EXPECT_EQ(logged(), "    vokdbRemove: cannot read header at 0x" + std::to_string(instance) + "\n");
        EXPECT_EQ(pkgset::packagesOf(db_), (Names{"bash-2.05-8"}));
    }
    closeDb();
    // Key 0 holds the counter and not a header. Had the remove of instance 0 deleted it, this
    // would read 0.
    EXPECT_EQ(counter(), 1u);
}

TEST_F(PackageAdd, NoDatabaseIsNoChange)
{
    Header* h = pkgdb::makeHeader(bash());
    // A null database is accepted by both calls and reported as success.
    EXPECT_EQ(vokdbAddPackage(nullptr, -1, h), 0);
    EXPECT_EQ(vokdbRemove(nullptr, 0, 1), 0);
    hdrFree(h);
}

// The remove reads the header through an iterator and lets its read cursor
// go before the first write, so that under concurrent-data-store locking
// (the built-in options) the process never waits for itself. A child
// process under an alarm turns a hang into a failure.
TEST_F(PackageAdd, RemoveDoesNotWaitForItsOwnReadCursor)
{
    ASSERT_EQ(add(bash()), 0) << logged();
    ASSERT_EQ(add(zsh()), 0) << logged();
    // Closed before the fork because Berkeley DB handles must not be carried into a child process;
    // the child opens its own.
    closeDb();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGALRM is not handled, so its default action ends a child that hangs. The parent then
        // sees a signal instead of an exit status.
        alarm(20);
        Database* db = nullptr;
        // The exit codes tell the steps apart: 3 means the open failed, 4 the remove. _exit leaves
        // without running the exit handlers and buffered output inherited from the test process.
        if (vokdbOpen(nullptr, &db, O_RDWR, 0644) != 0)
            _exit(3);
        int rc = vokdbRemove(db, 0, 1);
        vokdbClose(db);
        _exit(rc == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(pkgset::packagesAt(), (Names{"zsh-4.0-1"}));
}

// An index that permits duplicates gets one record per add under a key; a
// remove takes the instance out of every record of the key, deletes the
// records it leaves empty and keeps the others in their order.
struct DuplicateConfig {
    const char* name;
    // Value of the Dirnames configuration macro. The two differ in usecursors alone, so the remove
    // is tried both with and without it.
    const char* config;
};

const DuplicateConfig kDuplicateConfigs[] = {
    {"shared_cursor", "db3:hash:mpool:cdb:usecursors:h_dup"},
    {"no_cursor", "db3:hash:mpool:cdb:h_dup"},
};

class DuplicateKeys : public PackageAdd, public ::testing::WithParamInterface<DuplicateConfig> {
protected:
    void SetUp() override
    {
        // The base class opens the database before the configuration is defined, so it is closed
        // and opened again for Dirnames to be created with duplicates.
        PackageAdd::SetUp();
        closeDb();
        dbsupport::define("_dbi_config_Dirnames", GetParam().config);
        reopen();
    }
    void reopen() { ASSERT_EQ(vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644), 0) << logged(); }
    // The records of one Dirnames key as db5.3_dump shows them, in order.
    std::vector<Items> records(const std::string& key)
    {
        // Closes and reopens db_, so a Database or DbIndex pointer taken before the call must not
        // be used after it.
        closeDb();
        std::vector<Items> out;
        auto all = dbsupport::dumpRecords(indexFile("Dirnames"));
        auto [from, to] = all.equal_range(key);
        for (auto it = from; it != to; ++it) {
            Items items;
            // An item takes 8 bytes, the instance and then the element, 4 bytes each. A 16-byte
            // record gives two items, read at 0 and 8; a tail shorter than 8 is ignored.
            for (size_t at = 0; at + 8 <= it->second.size(); at += 8)
                items.emplace_back(pkgset::keyWord(it->second.data() + at, 4),
                                   pkgset::keyWord(it->second.data() + at + 4, 4));
            out.push_back(items);
        }
        reopen();
        return out;
    }
};

TEST_P(DuplicateKeys, RemoveTakesTheInstanceOutOfEveryRecord)
{
    struct Scenario {
        const char* name;
        int packages;
        // Instances in the order they are removed. Each has to be one of 1 to packages and appear
        // once, and together they must name all of them, since the index is expected to end up
        // empty.
        std::vector<uint32_t> removals;
    };
    const Scenario scenarios[] = {
        {"two_first_added_first", 2, {1, 2}},
        {"two_last_added_first", 2, {2, 1}},
        {"three_middle_first", 3, {2, 1, 3}},
        {"three_last_first", 3, {3, 1, 2}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        closeDb();
        // Starting over with an empty directory sets the instance counter back, so the packages of
        // each scenario are numbered from 1. The directory must exist again before the open.
        std::filesystem::remove_all(home_);
        mkdir(home_.c_str(), 0755);
        reopen();
        // The model the index is compared with: the instances still installed, in the order they
        // were added.
        std::vector<uint32_t> left;
        for (int i = 0; i < s.packages; i++) {
            const std::string letter(1, static_cast<char>('a' + i));
            pkgdb::Package p{letter, "1", "1", "Tools", {"/usr/bin/" + letter, "/usr/lib/" + letter + ".so"}, {}, {}, {}};
            ASSERT_EQ(add(p), 0) << logged();
            left.push_back(static_cast<uint32_t>(i + 1));
        }
        for (uint32_t instance : s.removals) {
            ASSERT_EQ(vokdbRemove(db_, 0, instance), 0) << "removing " << instance << ": " << logged();
            // For three_middle_first, removing 2 leaves 1 and 3, so /usr/bin/ must show the
            // records {1, 0} and {3, 0}, and /usr/lib/ {1, 1} and {3, 1}. An instance not in the
            // list would make this erase end(), which is undefined.
            left.erase(std::find(left.begin(), left.end(), instance));
            // Each package's directories are its Dirnames elements 0 and 1.
            std::vector<Items> bin, lib;
            for (uint32_t kept : left) {
                bin.push_back(Items{{kept, 0}});
                lib.push_back(Items{{kept, 1}});
            }
            EXPECT_EQ(records("/usr/bin/"), bin) << "after removing " << instance;
            EXPECT_EQ(records("/usr/lib/"), lib) << "after removing " << instance;
        }
        closeDb();
        RunResult r = dbsupport::verifyFile(indexFile("Dirnames"));
        EXPECT_EQ(r.status, 0) << r.out;
        // With every package removed, no key may remain, not even one with an empty record.
        EXPECT_TRUE(dbsupport::dumpRecords(indexFile("Dirnames")).empty());
        reopen();
    }
    // Covers all scenarios together: a remove that succeeds but logs a complaint fails here.
    EXPECT_EQ(logged(), "");
}

INSTANTIATE_TEST_SUITE_P(Index, DuplicateKeys, ::testing::ValuesIn(kDuplicateConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures the caller must see, and what each leaves behind.
TEST_F(PackageAdd, UnopenablePackagesIsAFailure)
{
    // The Packages slot empty and no backend for the api: it cannot open.
    dbiCloseIndex(db_->slots[0], 0);
    // Clearing the slot matters as much as closing: the add must have to open Packages anew
    // instead of using the open index.
    db_->slots[0] = nullptr;
    db_->api = 2;
    EXPECT_NE(add(bash()), 0);
    // Put back before closeDb(), so that the database is closed under the api it was opened with.
    db_->api = 3;
    closeDb();
    // The file's absence shows that the add gave up before it wrote to the Name index.
    EXPECT_NE(access(indexFile("Name").c_str(), F_OK), 0) << "an index was written";
}

class AddFailures : public PackageAdd {
protected:
    void SetUp() override
    {
        // Installed before the base class opens the database, so that the open picks up the
        // failing backend. No hook is set yet, so the bash add that follows works normally and
        // becomes instance 1.
        scope_ = std::make_unique<pkgset::FailingBackendScope>();
        PackageAdd::SetUp();
        ASSERT_EQ(add(bash()), 0) << logged();
    }
    void TearDown() override
    {
        // The hooks go first, so that the close is not made to fail, and the scope goes last,
        // because the database uses its backend until it is closed.
        pkgset::failing() = pkgset::FailingBackend();
        PackageAdd::TearDown();
        scope_.reset();
    }
    std::unique_ptr<pkgset::FailingBackendScope> scope_;
};

TEST_F(AddFailures, FailedHeaderPutIsReturnedAndIndexesNothing)
{
    // A hook returns the error to inject, or 0 to let the call through. Only a Packages record
    // with a key other than 0 fails here, so the counter is still written and the header put is
    // what fails.
    pkgset::failing().put = [](DbIndex* d, const void* k, size_t kl, size_t) {
        return d->tag == DBI_PACKAGES && pkgset::keyWord(k, kl) != 0 ? ENOSPC : 0;
    };
    EXPECT_EQ(add(zsh()), ENOSPC);
    pkgset::failing() = pkgset::FailingBackend();
    EXPECT_EQ(pkgset::packagesOf(db_), (Names{"bash-2.05-8"}));
    EXPECT_EQ(vokdbCountByName(db_, "zsh"), 0);
    EXPECT_EQ(vokdbCountByName(db_, "bash"), 1);
}

TEST_F(AddFailures, FailedCounterReadKeepsTheFirstPackage)
{
    // Fails the read of the counter alone. If the add took that error for an empty database, it
    // would start at instance 1 again and overwrite bash.
    pkgset::failing().get = [](DbIndex* d, const void* k, size_t kl) {
        return d->tag == DBI_PACKAGES && pkgset::keyWord(k, kl) == 0 ? EIO : 0;
    };
    EXPECT_EQ(add(zsh()), EIO);
    EXPECT_NE(logged().find("error(5) allocating new package instance"), std::string::npos) << logged();
    pkgset::failing() = pkgset::FailingBackend();
    EXPECT_EQ(pkgset::packagesOf(db_), (Names{"bash-2.05-8"}));
}

TEST_F(AddFailures, FailedCounterWriteIsReturned)
{
    // The mirror of the header case: only key 0 fails. The add must return this error and leave no
    // zsh behind without a recorded instance number.
    pkgset::failing().put = [](DbIndex* d, const void* k, size_t kl, size_t) {
        return d->tag == DBI_PACKAGES && pkgset::keyWord(k, kl) == 0 ? EACCES : 0;
    };
    EXPECT_EQ(add(zsh()), EACCES);
    pkgset::failing() = pkgset::FailingBackend();
    EXPECT_EQ(pkgset::packagesOf(db_), (Names{"bash-2.05-8"}));
}

TEST_F(AddFailures, FailedIndexEntryIsCountedNotReturned)
{
    pkgset::failing().put = [](DbIndex* d, const void*, size_t, size_t) {
        return d->tag == VOKTAG_BASENAMES ? ENOSPC : 0;
    };
    Header* h = pkgdb::makeHeader(zsh());
    int failures = 0;
    // zsh has one file, so one Basenames put fails and the count is 1. The result is still 0,
    // because the header was stored and the other indexes, Name among them, were written.
    EXPECT_EQ(vokdbAddPackageCounted(db_, -1, h, &failures), 0);
    EXPECT_EQ(failures, 1);
    hdrFree(h);
    EXPECT_EQ(vokdbCountByName(db_, "zsh"), 1);
}

TEST_F(AddFailures, FailedRecordDeleteLeavesThePackageWhole)
{
    // Fails the delete of the header record. The Name index must still find bash afterwards, so no
    // index may have lost its items for a package that is still stored.
    pkgset::failing().del = [](DbIndex* d, const void*, size_t) { return d->tag == DBI_PACKAGES ? EIO : 0; };
    EXPECT_EQ(vokdbRemove(db_, 0, 1), EIO);
    pkgset::failing() = pkgset::FailingBackend();
    EXPECT_EQ(pkgset::packagesOf(db_), (Names{"bash-2.05-8"}));
    EXPECT_EQ(vokdbCountByName(db_, "bash"), 1);
}

TEST_F(AddFailures, FailedIndexWriteOfARemoveIsReturned)
{
    pkgset::failing().put = [](DbIndex* d, const void*, size_t, size_t) {
        return d->tag == VOKTAG_REQUIRENAME ? ENOSPC : 0;
    };
    // A remove rewrites a record that keeps other items and deletes one it empties. Both ways fail
    // here, so the error appears whichever is taken; zsh's items did not go in, so bash's keys are
    // emptied.
    pkgset::failing().del = [](DbIndex* d, const void*, size_t) { return d->tag == VOKTAG_REQUIRENAME ? ENOSPC : 0; };
    ASSERT_EQ(add(zsh()), 0);  // its Requirename items do not go in, the rest does
    EXPECT_EQ(vokdbRemove(db_, 0, 1), ENOSPC);
    pkgset::failing() = pkgset::FailingBackend();
    // The remove is undone as a whole: the package is still there, indexed.
    EXPECT_EQ(pkgset::packagesOf(db_), (Names{"bash-2.05-8", "zsh-4.0-1"}));
    EXPECT_EQ(vokdbCountByName(db_, "bash"), 1);
}

// The dependency-check cache (the Depends index, when listed) answers from
// the installed set it was filled from: every add and remove empties it.
class DependsCache : public dbsupport::DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        // Defined before the open, since Depends is used only when the list names it. Indexes not
        // listed here, such as Dirnames, are not part of these tests.
        dbsupport::define("_dbi_tags", "Packages:Name:Basenames:Requirename:Providename:Depends");
        open();
    }
    void TearDown() override
    {
        close();
        DbTest::TearDown();
    }
    void open() { ASSERT_EQ(vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644), 0) << logged(); }
    void close()
    {
        if (db_) {
            EXPECT_EQ(vokdbClose(db_), 0) << logged();
        }
        db_ = nullptr;
    }
    // Puts an entry straight into the cache, as a stand-alone record. The ASSERTs end this helper
    // only, not the test that called it.
    void remember(const std::string& key, int32_t unsatisfied)
    {
        DbIndex* dbi = dbiOpenIndex(db_, DBI_DEPENDS, 0);
        ASSERT_NE(dbi, nullptr) << logged();
        ASSERT_EQ(dbiPutKey(dbi, nullptr, key.data(), key.size(), &unsatisfied, sizeof unsatisfied, 0), 0);
    }
    // The keys in the Depends file, read with db5.3_dump (the database
    // closed first, so that everything is on disk).
    Names cachedKeys()
    {
        close();
        Names keys;
        for (const auto& [key, data] : dbsupport::dumpRecords(indexFile("Depends")))
            keys.push_back(key);
        open();
        return keys;
    }
    int add(const pkgdb::Package& p)
    {
        Header* h = pkgdb::makeHeader(p);
        int rc = vokdbAddPackage(db_, -1, h);
        hdrFree(h);
        return rc;
    }

    Database* db_ = nullptr;
};

TEST_F(DependsCache, AddAndRemoveEmptyIt)
{
    remember("R sh", 1);
    remember("R libc.so.6", 0);
    // Checks that the entries really reached the file; otherwise the empty result after the add
    // would prove nothing.
    ASSERT_EQ(cachedKeys(), (Names{"R libc.so.6", "R sh"}));
    ASSERT_EQ(add(bash()), 0) << logged();
    EXPECT_EQ(cachedKeys(), Names{});

    // The add has emptied the cache, so it needs an entry again for the remove to have something
    // to clear.
    remember("R sh", 0);
    ASSERT_EQ(vokdbRemove(db_, 0, 1), 0) << logged();
    EXPECT_EQ(cachedKeys(), Names{});
    EXPECT_EQ(pkgset::packagesOf(db_), Names{});
}

TEST_F(DependsCache, AFailureToEmptyItIsReported)
{
    // The fixture opened the database with the normal backend, so it is closed and opened again
    // once the scope is in place.
    close();
    pkgset::FailingBackendScope scope;
    open();
    ASSERT_EQ(add(zsh()), 0) << logged();
    remember("R sh", 1);
    pkgset::failing().del = [](DbIndex* d, const void*, size_t) { return d->tag == DBI_DEPENDS ? EIO : 0; };
    // The package is stored; the entry that could not go counts as a lost
    // index entry, which a rebuild refuses.
    Header* h = pkgdb::makeHeader(bash());
    int failures = 0;
    EXPECT_EQ(vokdbAddPackageCounted(db_, -1, h, &failures), 0);
    EXPECT_EQ(failures, 1);
    hdrFree(h);
    EXPECT_NE(logged().find("emptying the Depends index"), std::string::npos) << logged();
    // A remove reports it as its result, and is undone as a whole.
    EXPECT_EQ(vokdbRemove(db_, 0, 1), EIO);
    pkgset::failing() = pkgset::FailingBackend();
    EXPECT_EQ(pkgset::packagesOf(db_), (Names{"bash-2.05-8", "zsh-4.0-1"}));
    // Must happen before scope ends: left to TearDown, the close would run after the failing
    // backend had been taken away.
    close();
}

}  // namespace
