// The header object: references, lookups, adding, appending, modifying and
// removing entries, the data hand-out rules, iteration and copying.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hdrtest.h"
#include "support/pkgwriter.h"

using namespace hdrtest;

namespace {

HeaderPtr fresh()
{
    return HeaderPtr(hdrNew());
}

// An empty index counts as sorted. Room for eight entries is there from the start, and the
// function table is copied into the header byte for byte.
TEST(Header, NewHeaderIsEmptyAndSortedWithOneReference)
{
    HeaderPtr h = fresh();
    EXPECT_EQ(h->nrefs, 1);
    EXPECT_EQ(h->indexUsed, 0);
    EXPECT_EQ(h->indexAlloced, 8);
    EXPECT_EQ(h->flags, uint32_t{HDR_SORTED});
    EXPECT_EQ(memcmp(&h->vector, hdrVector, sizeof(HeaderVector)), 0);
    EXPECT_EQ(hdrVector->version, 1);

    // The variables start with values that a lookup would not give, so it shows which ones a miss
    // resets: data and count are cleared, type is not.
    int32_t type = 77, count = 5;
    const void* data = &count;
    EXPECT_EQ(hdrGetEntry(h.get(), VOKTAG_NAME, &type, &data, &count), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(type, 77) << "type is left alone when nothing is found";
    EXPECT_EQ(hdrHasEntry(h.get(), VOKTAG_NAME), 0);
}

// Each header holds its own copy of the function table, so an entry replaced in one header does
// not reach another. Tag 4242 is in neither, so the 1 can come from nowhere but the replacement.
TEST(Header, OperationsGoThroughTheHeadersOwnVector)
{
    HeaderPtr h = fresh();
    // A lambda that captures nothing converts to a function pointer, so the counter has to be
    // static. It is set to 0 by hand because it keeps its value when the test is repeated in one
    // process.
    static int calls;
    calls = 0;
    h->vector.hdrHasEntry = [](Header*, int32_t) {
        calls++;
        return 1;
    };
    EXPECT_EQ(hdrHasEntry(h.get(), 4242), 1);
    EXPECT_EQ(calls, 1);
    HeaderPtr other = fresh();
    EXPECT_EQ(hdrHasEntry(other.get(), 4242), 0) << "a new header copies the global vector";
}

// Adding at the end in rising tag order keeps the flag. 1001 after 1002 clears it, and the next
// lookup sorts, moving 1001 from place 2 to place 1. Entries move in the index then, so a pointer
// to one should not be kept across an add.
TEST(Header, AnOutOfOrderAddClearsSortedAndTheNextLookupSorts)
{
    HeaderPtr h = fresh();
    hdrAddEntry(h.get(), 1000, VOK_STRING_TYPE, "n", 1);
    hdrAddEntry(h.get(), 1002, VOK_STRING_TYPE, "r", 1);
    EXPECT_TRUE(h->flags & HDR_SORTED);
    hdrAddEntry(h.get(), 1001, VOK_STRING_TYPE, "v", 1);
    EXPECT_FALSE(h->flags & HDR_SORTED);
    EXPECT_EQ(getString(h.get(), 1001), "v");
    EXPECT_TRUE(h->flags & HDR_SORTED);
    EXPECT_EQ(h->index[1].info.tag, 1001);
}

TEST(Header, AddCopiesTheDataAndAllowsDuplicates)
{
    HeaderPtr h = fresh();
    char text[] = "hello";
    ASSERT_EQ(hdrAddEntry(h.get(), 1000, VOK_STRING_TYPE, text, 1), 1);
    text[0] = 'j';
    EXPECT_EQ(getString(h.get(), 1000), "hello");

    ASSERT_EQ(hdrAddEntry(h.get(), 1000, VOK_STRING_TYPE, "again", 1), 1);
    EXPECT_EQ(h->indexUsed, 2);
    // One call removes both entries of the tag and gives 0. The second call finds nothing and
    // gives 1.
    EXPECT_EQ(hdrRemoveEntry(h.get(), 1000), 0);
    EXPECT_EQ(h->indexUsed, 0);
    EXPECT_EQ(hdrRemoveEntry(h.get(), 1000), 1);
}

// These are refused with 0 and leave the index as it was. Types 10 and -2 lie outside the known
// range, unlike type 5 in the death test below, which is in range but has no size.
TEST(Header, AddRefusesEmptyCountsAndUnknownTypes)
{
    HeaderPtr h = fresh();
    int32_t v = 1;
    EXPECT_EQ(hdrAddEntry(h.get(), 1009, VOK_INT32_TYPE, &v, 0), 0);
    EXPECT_EQ(hdrAddEntry(h.get(), 1009, VOK_INT32_TYPE, &v, -1), 0);
    EXPECT_EQ(hdrAddEntry(h.get(), 1009, 10, &v, 1), 0);
    EXPECT_EQ(hdrAddEntry(h.get(), 1009, -2, &v, 1), 0);
    EXPECT_EQ(hdrModifyEntry(h.get(), 1009, VOK_INT32_TYPE, &v, 0), 0);
    EXPECT_EQ(h->indexUsed, 0);
}

// Room grows from 8 to 16 to 24, so 20 entries end with 24. The address of the loop variable can
// be passed because the value is copied on each add, and reading all entries back shows that
// growing kept them.
TEST(Header, TheIndexGrowsByEight)
{
    HeaderPtr h = fresh();
    for (int32_t i = 0; i < 20; i++)
        hdrAddEntry(h.get(), 2000 + i, VOK_INT32_TYPE, &i, 1);
    EXPECT_EQ(h->indexAlloced, 24);
    for (int32_t i = 0; i < 20; i++)
        EXPECT_EQ(getInts(h.get(), 2000 + i), std::vector<int32_t>{i});
}

// EXPECT_EXIT runs each block in a child process and compares its exit code and its stderr output,
// so the program's end does not stop the other tests. The header made in the child needs no
// freeing.
TEST(HeaderDeath, SizingAStringOfCountOtherThanOneOrInt64EndsTheProgram)
{
    EXPECT_EXIT(
        {
            Header* h = hdrNew();
            hdrAddEntry(h, 1000, VOK_STRING_TYPE, "x", 2);
        },
        ::testing::ExitedWithCode(1), "dataLength\\(\\) VOK_STRING_TYPE count must be 1");
    EXPECT_EXIT(
        {
            Header* h = hdrNew();
            int64_t v = 1;
            hdrAddEntry(h, 1000, VOK_INT64_TYPE, &v, 1);
        },
        ::testing::ExitedWithCode(1), "Data type 5 not supported");
}

// Appending lengthens an entry's data and count: 2 + 3 integers of 4 bytes give a length of 20. A
// plain string has a fixed count of 1, so there is nothing to append to.
TEST(Header, AppendGrowsIntegersAndArraysButNotStrings)
{
    HeaderPtr h = fresh();
    int32_t two[] = {1, 2}, three[] = {3, 4, 5};
    hdrAddEntry(h.get(), 1028, VOK_INT32_TYPE, two, 2);
    ASSERT_EQ(hdrAppendEntry(h.get(), 1028, VOK_INT32_TYPE, three, 3), 1);
    EXPECT_EQ(getInts(h.get(), 1028), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(findEntry(h.get(), 1028, 0)->length, 20);

    hdrAddEntry(h.get(), 1000, VOK_STRING_TYPE, "name", 1);
    EXPECT_EQ(hdrAppendEntry(h.get(), 1000, VOK_STRING_TYPE, "more", 1), 0);
    EXPECT_EQ(getString(h.get(), 1000), "name");
    // The tag exists, so this call goes the way of appending and is refused too. It does not fall
    // back to adding a second entry.
    EXPECT_EQ(hdrAddOrAppendEntry(h.get(), 1000, VOK_STRING_TYPE, "more", 1), 0);

    const char* a[] = {"a", "bb"};
    const char* b[] = {"ccc"};
    EXPECT_EQ(hdrAppendEntry(h.get(), 1117, VOK_STRING_ARRAY_TYPE, a, 2), 0) << "no entry yet";
    EXPECT_EQ(hdrAddOrAppendEntry(h.get(), 1117, VOK_STRING_ARRAY_TYPE, a, 2), 1);
    EXPECT_EQ(hdrAddOrAppendEntry(h.get(), 1117, VOK_STRING_ARRAY_TYPE, b, 1), 1);
    EXPECT_EQ(getStrings(h.get(), 1117), (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_EQ(hdrAppendEntry(h.get(), 1117, VOK_INT32_TYPE, two, 2), 0) << "type must match";
}

// A search by tag can land on either of two entries with the same tag, and the one of the wanted
// type may stand before or after it. Both orders are tried so that the search has to look both
// ways.
TEST(Header, TypedLookupFindsEitherOfTwoEntriesOfATag)
{
    for (bool stringFirst : {true, false}) {
        HeaderPtr h = fresh();
        const char* langs[] = {"C"};
        const char* texts[] = {"i18n"};
        if (stringFirst)
            hdrAddEntry(h.get(), 1004, VOK_STRING_TYPE, "plain", 1);
        hdrAddEntry(h.get(), 1004, VOK_I18NSTRING_TYPE, texts, 1);
        if (!stringFirst)
            hdrAddEntry(h.get(), 1004, VOK_STRING_TYPE, "plain", 1);
        // Tag 100 is lower than 1004 and added last, so the index is unsorted and the first
        // findEntry has to sort it.
        hdrAddEntry(h.get(), 100, VOK_STRING_ARRAY_TYPE, langs, 1);
        IndexEntry* s = findEntry(h.get(), 1004, VOK_STRING_TYPE);
        IndexEntry* i = findEntry(h.get(), 1004, VOK_I18NSTRING_TYPE);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(i, nullptr);
        EXPECT_STREQ(static_cast<const char*>(s->data), "plain");
        EXPECT_STREQ(static_cast<const char*>(i->data), "i18n");
        EXPECT_EQ(findEntry(h.get(), 1004, VOK_BIN_TYPE), nullptr);
    }
}

// A wrong type is refused with 0 and the old value stays. With the right type the data is replaced
// as a whole, so the count may change, here from 1 to 2.
TEST(Header, ModifyNeedsAnEntryOfTheTypeAndReplacesTheFirstOfTheTag)
{
    HeaderPtr h = fresh();
    int32_t one = 1, seven[] = {7, 8};
    hdrAddEntry(h.get(), 1009, VOK_INT32_TYPE, &one, 1);
    EXPECT_EQ(hdrModifyEntry(h.get(), 1009, VOK_STRING_TYPE, "x", 1), 0);
    EXPECT_EQ(getInts(h.get(), 1009), std::vector<int32_t>{1});
    ASSERT_EQ(hdrModifyEntry(h.get(), 1009, VOK_INT32_TYPE, seven, 2), 1);
    EXPECT_EQ(getInts(h.get(), 1009), (std::vector<int32_t>{7, 8}));
}

// What each hand-out form gives for an entry type: a pointer into the
// header (the same on every call) or a new block.
struct HandOutCase {
    const char* name;
    int32_t type;
    // These flags are for hdrGetEntry and hdrGetEntryMinMemory. For a string array they speak of
    // the strings, since the array of pointers to them is a new block in both forms.
    bool normalInHeader;
    bool minimumInHeader;
};

void PrintTo(const HandOutCase& c, std::ostream* os)
{
    *os << c.name;
}

class HandOut : public ::testing::TestWithParam<HandOutCase> {};

TEST_P(HandOut, FollowsTheRulesForItsType)
{
    const HandOutCase& c = GetParam();
    HeaderPtr h = fresh();
    int32_t ints[] = {1, 2, 3};
    int16_t shorts[] = {4, 5};
    const char* strings[] = {"a", "bc"};
    const void* data = nullptr;
    int32_t count = 0;
    switch (c.type) {
    case VOK_STRING_TYPE: data = "text"; count = 1; break;
    case VOK_INT32_TYPE: data = ints; count = 3; break;
    case VOK_INT16_TYPE: data = shorts; count = 2; break;
    // The zero in the middle shows that the count, not a terminator, bounds binary data.
    case VOK_BIN_TYPE: data = "\x01\x02\x00\x03"; count = 4; break;
    case VOK_STRING_ARRAY_TYPE: data = strings; count = 2; break;
    case VOK_CHAR_TYPE: data = "xyz"; count = 3; break;
    }
    ASSERT_EQ(hdrAddEntry(h.get(), 5000, c.type, data, count), 1);
    // This pointer stays good through the test because nothing is added or sorted after it is
    // taken.
    const IndexEntry* e = findEntry(h.get(), 5000, 0);
    const char* store = static_cast<const char*>(e->data);

    for (bool minimum : {false, true}) {
        int32_t type = -1, n = 0;
        const void* out = nullptr;
        int rc = minimum ? hdrGetEntryMinMemory(h.get(), 5000, &type, &out, &n)
                         : hdrGetEntry(h.get(), 5000, &type, &out, &n);
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(n, count);
        bool inHeader = minimum ? c.minimumInHeader : c.normalInHeader;
        if (c.type == VOK_STRING_ARRAY_TYPE) {
            const char* const* p = static_cast<const char* const*>(out);
            EXPECT_STREQ(p[0], "a");
            EXPECT_STREQ(p[1], "bc");
            // In the minimum form the first pointer leads straight into the entry's data. In the
            // normal form the strings are copied into the block that hdrFreeData releases.
            EXPECT_EQ(p[0] == store, inHeader) << (minimum ? "minimum" : "normal");
            if (minimum)
                free(const_cast<void*>(out));  // only the pointer array
            else
                hdrFreeData(out, type);
        } else {
            EXPECT_EQ(memcmp(out, store, static_cast<size_t>(e->length)), 0);
            EXPECT_EQ(out == store, inHeader) << (minimum ? "minimum" : "normal");
            if (!inHeader)
                hdrFreeData(out, type);
        }
    }
    // All blocks have been freed by now, so this read would show a free that had hit the header's
    // own data.
    EXPECT_EQ(memcmp(e->data, store, static_cast<size_t>(e->length)), 0) << "header intact";
}

INSTANTIATE_TEST_SUITE_P(
    Types, HandOut,
    ::testing::Values(HandOutCase{"String", VOK_STRING_TYPE, true, true},
                      HandOutCase{"Int32", VOK_INT32_TYPE, true, true},
                      HandOutCase{"Int16", VOK_INT16_TYPE, true, true},
                      HandOutCase{"Char", VOK_CHAR_TYPE, true, true},
                      HandOutCase{"Bin", VOK_BIN_TYPE, false, true},
                      HandOutCase{"StringArray", VOK_STRING_ARRAY_TYPE, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Header, AnAddedEntryWithARegionTagIsHandedOutAsItsBytes)
{
    // Only a region loaded from a blob has an image; these are plain bytes.
    HeaderPtr h = fresh();
    ASSERT_EQ(hdrAddEntry(h.get(), VOKTAG_HEADERSIGNATURES, VOK_BIN_TYPE, "abcd", 4), 1);
    int32_t type, count;
    const void* data;
    ASSERT_EQ(hdrGetEntry(h.get(), VOKTAG_HEADERSIGNATURES, &type, &data, &count), 1);
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(count)), "abcd");
    hdrFreeData(data, type);
}

// The strings still belong to the header here, so hdrFreeData must release the pointer array and
// nothing behind it. Reading them again afterwards proves that.
TEST(Header, MinimumMemoryStringArrayFreedWithFreeDataLeavesTheHeaderIntact)
{
    HeaderPtr h = fresh();
    const char* names[] = {"one", "two"};
    hdrAddEntry(h.get(), 1117, VOK_STRING_ARRAY_TYPE, names, 2);
    int32_t type, count;
    const void* data;
    ASSERT_EQ(hdrGetEntryMinMemory(h.get(), 1117, &type, &data, &count), 1);
    hdrFreeData(data, type);
    EXPECT_EQ(getStrings(h.get(), 1117), (std::vector<std::string>{"one", "two"}));
}

TEST(Header, FreeDataFreesOnlyTheAllocatedKinds)
{
    // Kinds that are never blocks are left alone (a stack address here).
    int32_t local = 0;
    for (int32_t type : {VOK_NULL_TYPE, VOK_CHAR_TYPE, VOK_INT8_TYPE, VOK_INT16_TYPE,
                         VOK_INT32_TYPE, VOK_STRING_TYPE})
        hdrFreeData(&local, type);
    // A type of -1 counts as allocated, so a caller who does not know the type can still free a
    // block. The int32_t casts give the list one element type, and a null pointer is accepted
    // below.
    for (int32_t type : {int32_t{VOK_BIN_TYPE}, int32_t{VOK_STRING_ARRAY_TYPE}, int32_t{VOK_I18NSTRING_TYPE}, -1})
        hdrFreeData(malloc(8), type);
    hdrFreeData(nullptr, VOK_BIN_TYPE);
}

// Raw pointers are used because the references are counted by hand: linking makes two, the first
// free leaves one and the header readable, the second releases it. Null is accepted by both calls.
TEST(Header, FreeWithTwoReferencesOnlyDropsOne)
{
    Header* h = hdrNew();
    hdrAddEntry(h, 1000, VOK_STRING_TYPE, "n", 1);
    EXPECT_EQ(hdrLink(h), h);
    hdrFree(h);
    EXPECT_EQ(h->nrefs, 1);
    EXPECT_EQ(getString(h, 1000), "n");
    hdrFree(h);  // AddressSanitizer reports a leak or a double free here
    hdrFree(nullptr);
    EXPECT_EQ(hdrLink(nullptr), nullptr);
}

// The entries are added in falling tag order and come out rising. hdrReload takes over h and adds
// a region entry, which hdrHasEntry finds but the iterator passes over.
TEST(Header, IteratorGoesInTagOrderAndSkipsRegions)
{
    Header* h = hdrNew();
    const char* texts[] = {"en", "de"};
    int32_t v = 3;
    hdrAddEntry(h, 1009, VOK_INT32_TYPE, &v, 1);
    hdrAddEntry(h, 1004, VOK_I18NSTRING_TYPE, texts, 2);
    hdrAddEntry(h, 1000, VOK_STRING_TYPE, "n", 1);
    HeaderPtr loaded(hdrReload(h, VOKTAG_HEADERIMMUTABLE));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(hdrHasEntry(loaded.get(), VOKTAG_HEADERIMMUTABLE)) << "region entries count";
    EXPECT_EQ(iteratedTags(loaded.get()), (std::vector<int32_t>{1000, 1004, 1009}));

    HeaderIterator* hi = hdrInitIterator(loaded.get());
    EXPECT_EQ(loaded->nrefs, 2) << "the iterator holds a reference";
    int32_t tag, type, count;
    const void* data;
    ASSERT_TRUE(hdrNextIterator(hi, &tag, &type, &data, &count));
    // The first step gave the string of tag 1000, which points into the header, so data can be
    // overwritten here without freeing it.
    ASSERT_TRUE(hdrNextIterator(hi, &tag, &type, &data, &count));
    EXPECT_EQ(tag, 1004);
    EXPECT_EQ(type, VOK_I18NSTRING_TYPE);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(static_cast<const char* const*>(data)[1], "de") << "all strings of an i18n entry";
    hdrFreeData(data, type);
    // Freeing the iterator gives back the reference it took, which is why the count returns to 1.
    hdrFreeIterator(hi);
    EXPECT_EQ(loaded->nrefs, 1);
}

TEST(Header, CopyHoldsTheNonRegionEntriesAndOwnsItsBlob)
{
    pkgw::CpioFile f{"./usr/bin/hello", "hi\n"};
    HeaderPtr source = copyLoad(pkgw::mainHeaderBlob("hello", "1.0", "1", {f}, pkgw::Compressor::gzip));
    ASSERT_TRUE(source);
    HeaderPtr copy(hdrCopy(source.get()));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->flags & HDR_OWNS_BLOB);
    EXPECT_EQ(iteratedTags(copy.get()), iteratedTags(source.get()));
    EXPECT_EQ(getStrings(copy.get(), VOKTAG_BASENAMES), std::vector<std::string>{"hello"});
    // File modes are 16-bit and come back signed: octal 0100644 is 33188, which as int16_t is
    // -32348. The cast gives the expected value the same sign.
    EXPECT_EQ(getInts(copy.get(), VOKTAG_FILEMODES), std::vector<int32_t>{static_cast<int16_t>(0100644)});
    EXPECT_EQ(getString(copy.get(), VOKTAG_NAME), "hello");
    // The source's region has tag 63 and is not copied. The copy is itself loaded from a blob,
    // which gives it a region with the image tag.
    EXPECT_TRUE(hdrHasEntry(copy.get(), VOKTAG_HEADERIMAGE)) << "the copy is a loaded region";
}

TEST(Header, CopyTagsAddsOnlyWhatTheTargetLacks)
{
    HeaderPtr source = fresh(), target = fresh();
    const char* names[] = {"a", "b"};
    int32_t v = 9;
    hdrAddEntry(source.get(), 1000, VOK_STRING_TYPE, "src", 1);
    hdrAddEntry(source.get(), 1117, VOK_STRING_ARRAY_TYPE, names, 2);
    hdrAddEntry(source.get(), 1009, VOK_INT32_TYPE, &v, 1);
    hdrAddEntry(target.get(), 1000, VOK_STRING_TYPE, "tgt", 1);
    // The 0 ends the list. 1000 is already in the target and keeps its value, and 1118 is missing
    // from the source and is passed over.
    const int32_t tags[] = {1000, 1117, 1009, 1118, 0};
    hdrCopyTags(source.get(), target.get(), tags);
    EXPECT_EQ(getString(target.get(), 1000), "tgt");
    EXPECT_EQ(getStrings(target.get(), 1117), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(getInts(target.get(), 1009), std::vector<int32_t>{9});
    EXPECT_FALSE(hdrHasEntry(target.get(), 1118));
    // With one header as both source and target, each tag it could copy is already there, so
    // nothing is added and the three entries stay.
    hdrCopyTags(target.get(), target.get(), tags);
    EXPECT_EQ(target->indexUsed, 3);
}

}  // namespace
