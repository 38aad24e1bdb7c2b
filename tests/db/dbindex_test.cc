// Index records in a real Berkeley DB database: items added to and removed
// from keys, the stored bytes, byte-swapped files, and failures of the
// lookup and the store passed on to the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgdb.h"
#include "dbindex.h"
#include "header.h"

namespace {

using dbsupport::logged;

// Adds, looks up, removes and counts items through the Name index of a Berkeley DB database,
// stores a header in Packages, and prunes and sorts index sets in memory. The fixture opens the
// database and the index before each test; lookup returns decoded items, while raw and storedWords
// show the bytes as the backend returns them. Tests that count or fail backend calls first hook
// the index with injectFaults, then read or set the record behind pkgdb::faults(). Those that
// count do so after their preparing adds, so the counters cover just the calls under test. Results
// are compared as {instance, tag index} pairs, in stored order.
std::vector<std::pair<uint32_t, uint32_t>> itemsOf(const IndexSet* set)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (int i = 0; i < indexSetCount(set); i++)
        out.emplace_back(indexSetInstance(set, i), indexSetTagIndex(set, i));
    return out;
}

using Items = std::vector<std::pair<uint32_t, uint32_t>>;

// Gives each test an open database and its Name index, and stays the base of the failure cases
// below.
class IndexRecords : public dbsupport::DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        ASSERT_EQ(vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644), 0) << logged();
        name_ = dbiOpenIndex(db_, VOKTAG_NAME, 0);
        ASSERT_NE(name_, nullptr);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the database is closed before the base fixture takes down what
        // it set up.
        vokdbClose(db_);
        DbTest::TearDown();
    }
    // A failed ASSERT here leaves only this helper, and the calling test goes on. The length is
    // that of the text, so "" is passed with length 0.
    void add(const char* key, uint32_t instance, uint32_t tagIndex)
    {
        IndexItem item = {instance, tagIndex, 0, 0};
        ASSERT_EQ(dbiAddItem(name_, nullptr, key, strlen(key), &item), 0) << logged();
    }
    // Passes length 0 with every key, leaving the callee to measure the text. A missing key gives
    // an empty list, so a caller who must tell it from an empty record passes rc.
    Items lookup(const char* key, int* rc = nullptr)
    {
        IndexSet* set = nullptr;
        int r = dbiLookupKey(name_, nullptr, key, 0, &set);
        if (rc)
            *rc = r;
        Items out = itemsOf(set);
        indexSetFree(set);
        return out;
    }
    // Reads past the item decoding, so byte order and record length can be checked. The key length
    // is explicit because a key may be a NUL byte.
    std::string raw(const char* key, size_t keylen)
    {
        void* k = const_cast<char*>(key);
        void* data = nullptr;
        size_t datalen = 0;
        if (dbiGetKey(name_, nullptr, &k, &keylen, &data, &datalen, 0) != 0)
            return "(none)";
        return std::string(static_cast<const char*>(data), datalen);
    }
    // The record of key as 32-bit words in machine order.
    std::vector<uint32_t> storedWords(const char* key, size_t keylen)
    {
        std::string bytes = raw(key, keylen);
        // Bytes beyond a multiple of four are dropped. A missing key yields the text "(none)",
        // hence one odd word rather than an empty vector, which still fails a comparison.
        std::vector<uint32_t> words(bytes.size() / 4);
        memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }

    Database* db_ = nullptr;
    DbIndex* name_ = nullptr;
};

TEST_F(IndexRecords, ItemsAccumulateInAddingOrderAndLeaveByInstance)
{
    add("libc.so.6", 7, 0);
    add("libc.so.6", 3, 2);
    add("libc.so.6", 7, 1);  // the same value twice in one header
    // The order is that of the adds, not sorted by instance, and the second item of instance 7 is
    // kept as its own entry.
    EXPECT_EQ(lookup("libc.so.6"), (Items{{7, 0}, {3, 2}, {7, 1}}));
    // Stored as 8-byte {instance, tag index} words in machine order.
    EXPECT_EQ(storedWords("libc.so.6", 9), (std::vector<uint32_t>{7, 0, 3, 2, 7, 1}));

    IndexItem gone = {7, 99, 0, 0};  // the tag index does not matter
    // Takes out both items of instance 7, with tag indexes 0 and 1, although the item passed says
    // 99. Only {3, 2} is left.
    EXPECT_EQ(dbiRemoveItem(name_, nullptr, "libc.so.6", 9, &gone), 0);
    EXPECT_EQ(lookup("libc.so.6"), (Items{{3, 2}}));
    IndexItem last = {3, 0, 0, 0};
    EXPECT_EQ(dbiRemoveItem(name_, nullptr, "libc.so.6", 9, &last), 0);
    int rc = 0;
    EXPECT_TRUE(lookup("libc.so.6", &rc).empty());
    EXPECT_LT(rc, 0) << "the key went with its last item";
    // Looking up the vanished key is an ordinary miss and must not leave a log record.
    EXPECT_EQ(logRecordCount(), 0) << logged();
}

TEST_F(IndexRecords, RemovingAnAbsentInstanceWritesNothing)
{
    add("bash", 1, 0);
    pkgdb::injectFaults(name_);
    IndexItem other = {2, 0, 0, 0};
    // 1 means that the key was found but held no item of that instance; a key that is not there at
    // all gives 0.
    EXPECT_EQ(dbiRemoveItem(name_, nullptr, "bash", 4, &other), 1);
    EXPECT_EQ(pkgdb::faults().puts + pkgdb::faults().dels, 0);
    EXPECT_EQ(dbiRemoveItem(name_, nullptr, "nobody", 6, &other), 0) << "a missing key is no error";
    EXPECT_EQ(lookup("bash"), (Items{{1, 0}}));
}

TEST_F(IndexRecords, EmptyTextKeyIsTheNulByte)
{
    add("", 4, 0);
    EXPECT_EQ(lookup(""), (Items{{4, 0}}));
    // The length 1 is given by hand, since strlen of this key would be 0.
    EXPECT_NE(raw("\0", 1), "(none)") << "stored under the single byte NUL";
}

TEST_F(IndexRecords, EachAddReadsAndWritesOnlyItsKey)
{
    for (uint32_t i = 1; i <= 50; i++)
        add("shared", i, 0);
    add("other", 1, 0);
    pkgdb::injectFaults(name_);
    add("shared", 51, 0);
    EXPECT_EQ(pkgdb::faults().gets, 1);
    EXPECT_EQ(pkgdb::faults().puts, 1);
    // 51 items of 8 bytes are 408 bytes: the whole record is written back, not just the new item.
    EXPECT_EQ(pkgdb::faults().lastPutLength, 51u * 8u);
    // Comes after the counter checks, because this lookup is itself a read.
    EXPECT_EQ(lookup("shared").size(), 51u);
}

TEST_F(IndexRecords, ByteSwappedFileKeepsItsOwnOrder)
{
    pkgdb::injectFaults(name_);
    // Makes the backend report a file of the other byte order. It must be set before the add,
    // which decides from it how to write the words.
    pkgdb::faults().swapped = 1;
    add("swapped", 0x01020304, 5);
    // Each word is swapped on its own: 0x01020304 is stored as 0x04030201 and 5 as 0x05000000. The
    // lookup below swaps them back.
    EXPECT_EQ(storedWords("swapped", 7), (std::vector<uint32_t>{0x04030201u, 0x05000000u}));
    EXPECT_EQ(lookup("swapped"), (Items{{0x01020304, 5}}));
}

struct FailureCase {
    const char* name;
    int getRc;
    int putRc;
    int expected;
    const char* message;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c)
{
    return os << c.name;
}

class IndexFailures : public IndexRecords, public ::testing::WithParamInterface<FailureCase> {};

// Starts from one stored item, so a failed add can be shown to leave the old record as it was.
TEST_P(IndexFailures, AddReportsWhatWentWrong)
{
    const FailureCase& c = GetParam();
    add("bash", 1, 0);
    pkgdb::injectFaults(name_);
    pkgdb::faults().getRc = c.getRc;
    pkgdb::faults().putRc = c.putRc;
    IndexItem item = {2, 0, 0, 0};
    EXPECT_EQ(dbiAddItem(name_, nullptr, "bash", 4, &item), c.expected);
    EXPECT_NE(logged().find(c.message), std::string::npos) << logged();
    if (c.getRc) {
        EXPECT_EQ(pkgdb::faults().puts, 0) << "nothing is written after a failed lookup";
    }
    // Clears the injected errors; otherwise the closing lookup would fail as well and say nothing
    // about the stored record.
    pkgdb::faults() = pkgdb::Faults();
    EXPECT_EQ(lookup("bash"), (Items{{1, 0}}));
}

INSTANTIATE_TEST_SUITE_P(
    Backend, IndexFailures,
    ::testing::Values(FailureCase{"lookupFails", 5, 0, 5, "error(5) getting \"bash\" records from Name index"},
                      FailureCase{"storeFails", 0, 28, 28, "error(28) storing record bash into Name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IndexRecords, CountByName)
{
    add("bash", 1, 0);
    add("bash", 2, 0);
    EXPECT_EQ(vokdbCountByName(db_, "bash"), 2);
    // An unknown name, an empty name and a missing database all count as 0. Only a failing lookup
    // gives -1, so callers can tell "none" from "unknown".
    EXPECT_EQ(vokdbCountByName(db_, "zsh"), 0);
    EXPECT_EQ(vokdbCountByName(db_, ""), 0);
    EXPECT_EQ(vokdbCountByName(nullptr, "bash"), 0);
    pkgdb::injectFaults(name_);
    pkgdb::faults().getRc = 5;
    EXPECT_EQ(vokdbCountByName(db_, "bash"), -1);
    EXPECT_NE(logged().find("error(5) counting packages"), std::string::npos) << logged();
}

TEST_F(IndexRecords, UpdateRecordStoresTheHeaderUnderItsInstance)
{
    DbIndex* packages = dbiOpenIndex(db_, DBI_PACKAGES, 0);
    Header* h = pkgdb::makeHeader({"bash", "5.1", "3", "System/Shells", {"/bin/bash"}, {}, {}, {}});
    EXPECT_EQ(dbiUpdateRecord(packages, nullptr, 9, h), 0);
    // Packages is keyed by the instance itself, as a 4-byte integer in machine order.
    uint32_t instance = 9;
    void* k = &instance;
    size_t klen = sizeof instance;
    void* data = nullptr;
    size_t datalen = 0;
    ASSERT_EQ(dbiGetKey(packages, nullptr, &k, &klen, &data, &datalen, 0), 0);
    // The stored record is the header without its magic, so the expected size is asked for with
    // HDR_MAGIC_NO.
    EXPECT_EQ(datalen, hdrSizeOnDisk(h, HDR_MAGIC_NO));
    Header* back = hdrCopyLoad(data);
    ASSERT_NE(back, nullptr);
    const void* name = nullptr;
    int32_t type = 0, count = 0;
    ASSERT_EQ(hdrGetEntry(back, VOKTAG_NAME, &type, &name, &count), 1);
    EXPECT_STREQ(static_cast<const char*>(name), "bash");
    hdrFree(back);
    hdrFree(h);
}

struct PruneCase {
    const char* name;
    std::vector<uint32_t> set;
    std::vector<uint32_t> remove;
    // Nonzero promises that the remove list is already ascending; with 0 the prune sorts it first.
    int sorted;
    // 0 when at least one item was removed, 1 when the set stayed as it was.
    int expected;
    std::vector<uint32_t> left;
};

std::ostream& operator<<(std::ostream& os, const PruneCase& c)
{
    return os << c.name;
}

class Prune : public ::testing::TestWithParam<PruneCase> {};

TEST_P(Prune, RemovesEveryItemOfTheInstances)
{
    const PruneCase& c = GetParam();
    IndexSet set = {nullptr, 0};
    for (size_t i = 0; i < c.set.size(); i++) {
        IndexItem item = {c.set[i], static_cast<uint32_t>(i), 0, 0};
        ASSERT_EQ(indexSetAppend(&set, &item, 1, sizeof item, 0), 0);
    }
    // A copy, because the prune may sort the list in place and the parameter is const.
    std::vector<uint32_t> remove = c.remove;
    EXPECT_EQ(indexSetPrune(&set, remove.data(), static_cast<int>(remove.size()), sizeof(uint32_t), c.sorted),
              c.expected);
    std::vector<uint32_t> left;
    for (int i = 0; i < set.count; i++)
        left.push_back(set.items[i].instance);
    EXPECT_EQ(left, c.left);
    if (!c.sorted) {
        EXPECT_TRUE(std::is_sorted(remove.begin(), remove.end())) << "the caller's list is sorted in place";
    }
    // The set lives on the stack, so only its item array is freed.
    free(set.items);
}

// Removing 5 from {5, 3, 5, 9} drops both fives and keeps the rest in order. {4, 1, 3} is unsorted
// on purpose, and {8, 8} shows that emptying a set counts as success.
INSTANTIATE_TEST_SUITE_P(
    Sets, Prune,
    ::testing::Values(PruneCase{"oneInstanceTwice", {5, 3, 5, 9}, {5}, 1, 0, {3, 9}},
                      PruneCase{"unsortedList", {1, 2, 3, 4, 5}, {4, 1, 3}, 0, 0, {2, 5}},
                      PruneCase{"nothingToRemove", {1, 2}, {7}, 1, 1, {1, 2}},
                      PruneCase{"everything", {8, 8}, {8}, 1, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndexSets, AppendCopiesNarrowItemsAndSorts)
{
    IndexSet set = {nullptr, 0};
    uint32_t instances[] = {30, 10, 20};
    // The source items are bare 4-byte instances, narrower than an IndexItem. The last argument
    // asks for sorting, so 30, 10, 20 end up as 10, 20, 30.
    ASSERT_EQ(indexSetAppend(&set, instances, 3, sizeof(uint32_t), 1), 0);
    ASSERT_EQ(set.count, 3);
    EXPECT_EQ(set.items[0].instance, 10u);
    EXPECT_EQ(set.items[2].instance, 30u);
    EXPECT_EQ(set.items[1].tagIndex, 0u) << "fields past the source item are zero";
    // No items, a null source and a null set each return 1, and the set keeps its three items.
    EXPECT_EQ(indexSetAppend(&set, instances, 0, sizeof(uint32_t), 0), 1);
    EXPECT_EQ(indexSetAppend(&set, nullptr, 1, sizeof(uint32_t), 0), 1);
    EXPECT_EQ(indexSetAppend(nullptr, instances, 1, sizeof(uint32_t), 0), 1);
    EXPECT_EQ(set.count, 3);
    IndexItem* item = indexItemNew(4, 2);
    EXPECT_EQ(item->fingerprintNumber, 0);
    IndexItem more = {5, 0, 0, 0};
    // Instance 4 sorts before instance 5 even though its tag index, 2, is the larger one.
    EXPECT_LT(indexItemCompare(item, &more), 0);
    free(item);
    free(set.items);
    EXPECT_EQ(indexSetFree(nullptr), nullptr);
}

}  // namespace
