// The chained hash table with the text function pair and with a caller's
// own hash and equality functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hash.h"
#include "vokutil.h"

namespace {

struct TextHashCase {
    const char* name;
    std::string text;
    uint32_t expected;
};

std::ostream& operator<<(std::ostream& os, const TextHashCase& c)
{
    return os << c.name;
}

class TextHash : public ::testing::TestWithParam<TextHashCase> {};

TEST_P(TextHash, HashesLengthSumAndExclusiveOr)
{
    const TextHashCase& c = GetParam();
    EXPECT_EQ(hashFunctionString(c.text.c_str()), c.expected) << std::hex << hashFunctionString(c.text.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextHash,
    ::testing::Values(TextHashCase{"empty", "", 0},
                      TextHashCase{"oneLetter", "a", 0x16161},
                      // sum 0xc3 reads as -61, exclusive-or 0x03
                      TextHashCase{"twoLetters", "ab", 0x20000u - 61u * 256u + 3u},
                      // sum and exclusive-or 0x80 both read as -128
                      TextHashCase{"highByte", "\x80", 0x10000u - 128u * 256u - 128u},
                      // a length of 32768 reads as -32768 and adds no bytes
                      TextHashCase{"lengthWraps", std::string(32768, 'a'), 0x80000000u}),
    [](const auto& info) { return std::string(info.param.name); });

// Integer keys whose hash puts every even key in one chain.
uint32_t parityHash(const void* key)
{
    return static_cast<uint32_t>(*static_cast<const int*>(key) % 2);
}

int intEqual(const void* a, const void* b)
{
    return *static_cast<const int*>(a) == *static_cast<const int*>(b) ? 0 : 1;
}

TEST(HashTable, AbsentKeyLeavesOutputsAlone)
{
    HashTable* ht = hashTableCreate(4, 0, 0, hashFunctionString, hashEqualString);
    hashTableAdd(ht, "present", "x");
    const void** data = reinterpret_cast<const void**>(0x1);
    int count = 77;
    const void* key = "sentinel";
    const void* before = key;
    EXPECT_EQ(hashTableGetEntry(ht, "absent", &data, &count, &key), 1);
    EXPECT_EQ(data, reinterpret_cast<const void**>(0x1));
    EXPECT_EQ(count, 77);
    EXPECT_EQ(key, before);
    EXPECT_EQ(hashTableHasEntry(ht, "absent"), 0);
    EXPECT_EQ(hashTableHasEntry(ht, "present"), 1);
    hashTableFree(ht);
}

TEST(HashTable, DataOfOneKeyAccumulatesInAddingOrder)
{
    HashTable* ht = hashTableCreate(8, 0, 0, hashFunctionString, hashEqualString);
    int a = 1, b = 2, c = 3;
    std::string key1 = "dir", key2 = "dir";  // equal texts at different addresses
    hashTableAdd(ht, key1.c_str(), &a);
    hashTableAdd(ht, key2.c_str(), &b);
    hashTableAdd(ht, key1.c_str(), &c);
    hashTableAdd(ht, key1.c_str(), &a);  // the same pointer again
    const void** data = nullptr;
    int count = 0;
    const void* stored = nullptr;
    ASSERT_EQ(hashTableGetEntry(ht, "dir", &data, &count, &stored), 0);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(data[0], &a);
    EXPECT_EQ(data[1], &b);
    EXPECT_EQ(data[2], &c);
    EXPECT_EQ(data[3], &a);
    EXPECT_EQ(stored, key1.c_str()) << "without a key size the first key pointer is kept";
    EXPECT_EQ(hashTableGetEntry(ht, "dir", nullptr, nullptr, nullptr), 0);
    hashTableFree(ht);
}

TEST(HashTable, KeySizeMakesTheTableKeepItsOwnCopy)
{
    HashTable* ht = hashTableCreate(2, sizeof(int), 0, parityHash, intEqual);
    int key = 42;
    hashTableAdd(ht, &key, "v");
    key = 7;  // the caller's key changes; the stored copy must not
    int probe = 42;
    const void* stored = nullptr;
    ASSERT_EQ(hashTableGetEntry(ht, &probe, nullptr, nullptr, &stored), 0);
    EXPECT_NE(stored, &key);
    EXPECT_EQ(*static_cast<const int*>(stored), 42);
    EXPECT_EQ(hashTableHasEntry(ht, &key), 0);
    hashTableFree(ht);
}

TEST(HashTable, CallerFunctionsWithCollidingKeys)
{
    for (int buckets : {1, 2, 16}) {
        SCOPED_TRACE(buckets);
        HashTable* ht = hashTableCreate(buckets, sizeof(int), 0, parityHash, intEqual);
        int values[20];
        for (int i = 0; i < 20; i++) {
            values[i] = i * 10;
            hashTableAdd(ht, &i, &values[i]);
        }
        for (int i = 0; i < 20; i++) {
            const void** data = nullptr;
            int count = 0;
            ASSERT_EQ(hashTableGetEntry(ht, &i, &data, &count, nullptr), 0) << i;
            ASSERT_EQ(count, 1);
            EXPECT_EQ(*static_cast<const int*>(data[0]), i * 10);
        }
        int missing = 20;
        EXPECT_EQ(hashTableHasEntry(ht, &missing), 0);
        // The key added last among colliding ones heads its chain: with
        // one bucket that is the last key of all, else the last even one.
        HashBucket* head = ht->buckets[0];
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(*static_cast<const int*>(head->key), buckets == 1 ? 19 : 18);
        hashTableFree(ht);
    }
}

TEST(HashTable, FreeDataReleasesTheItems)
{
    // Run under the leak checker: the table owns these blocks.
    HashTable* ht = hashTableCreate(3, 0, 1, hashFunctionString, hashEqualString);
    hashTableAdd(ht, "a", vokStrdup("one"));
    hashTableAdd(ht, "a", vokStrdup("two"));
    hashTableAdd(ht, "b", vokStrdup("three"));
    const void** data = nullptr;
    int count = 0;
    ASSERT_EQ(hashTableGetEntry(ht, "a", &data, &count, nullptr), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(static_cast<const char*>(data[1]), "two");
    hashTableFree(ht);
    hashTableFree(nullptr);
}

}  // namespace
