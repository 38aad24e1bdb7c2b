// The blob form: loading legacy and region blobs and dribble entries,
// unloading, size on disk, reading and writing through descriptors, the
// region image, and the refusal of malformed blobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hdrtest.h"
#include "support/pkgwriter.h"
#include "support/tempdir.h"
#include "vokio.h"

using namespace hdrtest;
using pkgw::be32;

namespace {

// A record is four big-endian 32-bit words, 16 bytes in all. Negative offsets pass through
// uint32_t and keep their two's complement bits, so -48 is written as ff ff ff d0.
std::string recordBytes(int32_t tag, int32_t type, int32_t offset, int32_t count)
{
    return be32(static_cast<uint32_t>(tag)) + be32(static_cast<uint32_t>(type)) +
           be32(static_cast<uint32_t>(offset)) + be32(static_cast<uint32_t>(count));
}

// The tags rise from 1000 to 1117, and the three types cover a text, byte-swapped integers and an
// array whose length is found by walking its terminators. Tests that expect -48, -64 or four index
// entries count on there being exactly three records here, plus the region's own.
std::vector<pkgw::Entry> threeEntries()
{
    return {pkgw::stringEntry(1000, "hello"), pkgw::int32Entry(1009, {7, -2}),
            pkgw::stringArrayEntry(1117, {"a", "bc"})};
}

// Fixtures every round trip and size test runs over.
struct Fixture {
    const char* name;
    std::string blob;
    bool legacy;  // comes back with the region the loader adds
};

// OldFirstTag opens with tag 15, which the loader renames. Empty has no records and comes back
// without a made-up region, so it is not marked legacy. The explicit length in EveryType's binary
// entry keeps its leading zero byte, which a plain literal would end at.
std::vector<Fixture> fixtures()
{
    pkgw::CpioFile a{"./usr/bin/hello", "hello\n"}, b{"./usr/share/doc/hello/README", "read me\n"};
    return {
        {"Legacy", pkgw::legacyBlob(threeEntries()), true},
        {"OldFirstTag", pkgw::legacyBlob({pkgw::stringEntry(15, "echo old"),
                                          pkgw::int16Entry(1030, {0644, 0755})}), true},
        {"Image", pkgw::regionBlob(61, threeEntries()), false},
        {"Signatures", pkgw::signatureBlob(1234, std::string(16, '\x5a')), false},
        {"Immutable", pkgw::mainHeaderBlob("hello", "1.0", "1", {a, b}, pkgw::Compressor::gzip), false},
        {"Dribble", pkgw::regionBlob(63, threeEntries(), {pkgw::charEntry(1200, "x"),
                                                          pkgw::int32Entry(1201, {5})}), false},
        {"EveryType", pkgw::regionBlob(63, {pkgw::charEntry(1100, "abc"), pkgw::int8Entry(1101, {-1, 2}),
                                            pkgw::int16Entry(1102, {-3}), pkgw::int32Entry(1103, {1 << 30}),
                                            pkgw::stringEntry(1104, ""), pkgw::binEntry(1105, std::string("\0\1\2", 3)),
                                            pkgw::stringArrayEntry(1106, {"", "x"}),
                                            pkgw::stringArrayEntry(100, {"C", "de"}),
                                            pkgw::i18nEntry(1107, {"en", "de"})}), false},
        {"Empty", pkgw::rawBlob({}, ""), false},
    };
}

void PrintTo(const Fixture& f, std::ostream* os)
{
    *os << f.name;
}

class Blobs : public ::testing::TestWithParam<Fixture> {};

// A blob that came with a region must come back byte for byte. For a legacy one the expected bytes
// are put together here from the input, so the test states exactly what the loader and hdrUnload
// add between them: one record, 16 bytes of trailer and the higher counts.
TEST_P(Blobs, UnloadGivesTheBlobBackRegionsAsWritten)
{
    const Fixture& f = GetParam();
    HeaderPtr h = copyLoad(f.blob);
    ASSERT_TRUE(h);
    std::string out = unload(h.get());
    if (!f.legacy) {
        EXPECT_EQ(out, f.blob);
        return;
    }
    // The legacy blob comes back behind a real region record and trailer.
    uint32_t n = static_cast<uint32_t>(h->indexUsed - 1);
    // After the two 4-byte counts come n records of 16 bytes, and what is left is data. n itself
    // leaves out the region entry that the loader put into the index.
    uint32_t dataSize = static_cast<uint32_t>(f.blob.size() - 8 - 16 * n);
    std::string body = f.blob.substr(8);
    if (body.substr(0, 4) == be32(15))
        body.replace(0, 4, be32(1079));  // the old first tag is renamed
    // The region record's offset is dataSize, so the trailer lies directly behind the old data.
    // The trailer's own offset is minus the bytes of all records the region covers, its own
    // included: three entries give -16 * 4 = -64.
    std::string expected = be32(n + 1) + be32(dataSize + 16) +
                           recordBytes(61, 7, static_cast<int32_t>(dataSize), 16) + body +
                           recordBytes(61, 7, -16 * static_cast<int32_t>(n + 1), 16);
    EXPECT_EQ(out, expected);
    HeaderPtr again = copyLoad(out);
    ASSERT_TRUE(again);
    // The written form has a real region record, so the second load takes the region path. From
    // there on the blob is stable and a further unload changes nothing.
    EXPECT_FALSE(again->flags & HDR_LEGACY);
    EXPECT_EQ(iteratedTags(again.get()), iteratedTags(h.get()));
    EXPECT_EQ(unload(again.get()), out);
}

// Callers take hdrSizeOnDisk as the length of what hdrWrite will put out, so the two must agree
// with and without the magic. Round 0 measures the header as loaded, round 1 the same header with
// three entries added behind the region.
TEST_P(Blobs, SizeOnDiskIsWhatWriteWrites)
{
    TempDir dir;
    HeaderPtr h = copyLoad(GetParam().blob);
    ASSERT_TRUE(h);
    int32_t v = 3;
    for (int round = 0; round < 2; round++) {
        for (int magic : {HDR_MAGIC_YES, HDR_MAGIC_NO}) {
            std::string path = dir.file("h" + std::to_string(round) + std::to_string(magic));
            FD_t fd = Fopen(path.c_str(), "w.ufdio");
            ASSERT_NE(fd, nullptr);
            EXPECT_EQ(hdrWrite(fd, h.get(), magic), 0);
            // Closing comes before measuring, so that the file is complete when it is read back.
            Fclose(fd);
            EXPECT_EQ(hdrSizeOnDisk(h.get(), magic), readFile(path).size())
                << "round " << round << " magic " << magic;
        }
        // Then with owned entries needing alignment after the region.
        hdrAddEntry(h.get(), 1300, VOK_CHAR_TYPE, "c", 1);
        // The one-byte char before this entry can leave the data at any remainder of 4, depending
        // on the fixture's length. The zero bytes that align the integer have to be counted in the
        // size as well as written.
        hdrAddEntry(h.get(), 1301, VOK_INT32_TYPE, &v, 1);
        hdrAddEntry(h.get(), 1302, VOK_STRING_TYPE, "s", 1);
    }
}

// Entries go out through one descriptor and come back through another. Comparing the unloaded
// blobs as well as the tags catches a change in data, alignment or region records that the tag
// list alone would not show.
TEST_P(Blobs, ReadGivesTheEntriesWriteWrote)
{
    TempDir dir;
    HeaderPtr h = copyLoad(GetParam().blob);
    ASSERT_TRUE(h);
    std::string path = dir.file("h");
    FD_t out = Fopen(path.c_str(), "w.ufdio");
    ASSERT_EQ(hdrWrite(out, h.get(), HDR_MAGIC_YES), 0);
    Fclose(out);
    std::string bytes = readFile(path);
    EXPECT_EQ(bytes.substr(0, 8), pkgw::kHeaderMagic);

    FD_t in = Fopen(path.c_str(), "r.ufdio");
    HeaderPtr back(hdrRead(in, HDR_MAGIC_YES));
    Fclose(in);
    ASSERT_TRUE(back);
    // hdrRead has no caller's buffer to borrow, so the header must carry the flag that makes it
    // free the blob itself.
    EXPECT_TRUE(back->flags & HDR_OWNS_BLOB);
    EXPECT_EQ(iteratedTags(back.get()), iteratedTags(h.get()));
    EXPECT_EQ(unload(back.get()), unload(h.get()));
}

// The fixture's name becomes part of the test's name, so it has to be unique in the list and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, Blobs, ::testing::ValuesIn(fixtures()),
                         [](const auto& info) { return std::string(info.param.name); });

// With no entries the blob is just its two zero counts, 8 bytes, and the magic brings it to 16.
// Loading those bytes gives an index of 0 entries, not a lone made-up region.
TEST(Load, EmptyHeaderUnloadsToEightZeroBytes)
{
    HeaderPtr h(hdrNew());
    EXPECT_EQ(unload(h.get()), std::string(8, '\0'));
    EXPECT_EQ(hdrSizeOnDisk(h.get(), HDR_MAGIC_NO), 8u);
    EXPECT_EQ(hdrSizeOnDisk(h.get(), HDR_MAGIC_YES), 16u);
    HeaderPtr back = copyLoad(std::string(8, '\0'));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->indexUsed, 0);
}

// A legacy blob has no region record, so the loader adds one in front of the index and treats all
// the records as its members. The index then holds 1 + 3 entries.
TEST(Load, LegacyBlobGetsAMadeUpImageRegion)
{
    std::string blob = pkgw::legacyBlob(threeEntries());
    HeaderPtr h = copyLoad(blob);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->flags & HDR_LEGACY);
    ASSERT_EQ(h->indexUsed, 4);
    const IndexEntry& region = h->index[0];
    EXPECT_EQ(region.info.tag, 61);
    EXPECT_EQ(region.info.type, VOK_BIN_TYPE);
    EXPECT_EQ(region.info.count, 16);
    // The offset is minus the bytes of the records that the blob really holds, 3 * 16 = 48. The
    // made-up region entry is not counted, while a written trailer does count its region record
    // and would say -64.
    EXPECT_EQ(region.info.offset, -48);
    // The region's length spans records and data together, that is, the whole blob without its two
    // counts.
    EXPECT_EQ(static_cast<size_t>(region.length), blob.size() - 8);
    // Members carry their region's negative offset as the mark that their data lies in its blob.
    // An owned entry has 0 there, and a dribble has the region's offset plus one.
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(h->index[i].info.offset, -48) << i;
    EXPECT_EQ(getString(h.get(), 1000), "hello");
    EXPECT_EQ(getInts(h.get(), 1009), (std::vector<int32_t>{7, -2})) << "integers in host order";
    EXPECT_EQ(getStrings(h.get(), 1117), (std::vector<std::string>{"a", "bc"}));
}

TEST(Load, OldFirstTagIsRenamedAndReadAsLegacy)
{
    std::string blob = pkgw::legacyBlob({pkgw::stringEntry(15, "echo"), pkgw::stringEntry(1000, "n")});
    // hdrLoad works on these bytes without copying them. The buffer is declared before the header
    // so that it is destroyed after it.
    Buffer b(blob);
    HeaderPtr h(hdrLoad(b.p));
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->flags & HDR_LEGACY);
    EXPECT_EQ(getString(h.get(), VOKTAG_VERIFYSCRIPT), "echo");
    EXPECT_FALSE(hdrHasEntry(h.get(), 15));
    // Byte 8 is where the first record begins, right behind the two counts, and a record begins
    // with its tag. The rename thus reaches the caller's memory and not just the index.
    EXPECT_EQ(memcmp(static_cast<char*>(b.p) + 8, be32(1079).data(), 4), 0) << "renamed in the blob";
}

// Integers lie big-endian in a blob and in host order in a loaded header. hdrLoad swaps them where
// they lie, and hdrUnload has to swap them back in its output to give the original bytes.
TEST(Load, IntegersAreConvertedInPlaceAndBackOnUnload)
{
    std::string blob = pkgw::regionBlob(63, {pkgw::int16Entry(1030, {0x1234}), pkgw::int32Entry(1009, {0x01020304})});
    Buffer b(blob);
    HeaderPtr h(hdrLoad(b.p));
    ASSERT_TRUE(h);
    EXPECT_EQ(getInts(h.get(), 1030), std::vector<int32_t>{0x1234});
    EXPECT_EQ(getInts(h.get(), 1009), std::vector<int32_t>{0x01020304});
    // This holds on a little-endian host, where 0x1234 goes from bytes 12 34 to 34 12. On a
    // big-endian host the two orders are the same.
    EXPECT_NE(memcmp(b.p, blob.data(), blob.size()), 0) << "the borrowed blob is edited in place";
    EXPECT_EQ(unload(h.get()), blob);
    EXPECT_FALSE(h->flags & HDR_OWNS_BLOB);
}

TEST(Unload, DataLyingInAnotherOrderThanItsRecordsComesBackWhole)
{
    // The records' lengths add up to 6 bytes, but the data spans 9.
    std::string store = std::string("a\0\0\0", 4) + be32(5) + "b";
    // The records run integer, char, char, but their data lies at 4, 0 and 8, with a gap in bytes
    // 1 to 3. Adding up lengths in record order would give too small a region, and the last char
    // would be cut off.
    std::string blob = pkgw::rawBlob({{1100, 4, 4, 1}, {1101, 1, 0, 1}, {1102, 1, 8, 1}}, store);
    HeaderPtr h = copyLoad(blob);
    ASSERT_TRUE(h);
    std::string out = unload(h.get());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(hdrSizeOnDisk(h.get(), HDR_MAGIC_NO), out.size());
    HeaderPtr again = copyLoad(out);
    ASSERT_TRUE(again);
    EXPECT_EQ(getInts(again.get(), 1100), std::vector<int32_t>{5});
    EXPECT_EQ(getInts(again.get(), 1101), std::vector<int32_t>{'a'});
    EXPECT_EQ(getInts(again.get(), 1102), std::vector<int32_t>{'b'});
    EXPECT_EQ(unload(again.get()), out);
}

// The text "ab" takes 3 bytes with its terminator, so the integer needs one zero byte to start at
// 4, and the data comes to 8 bytes. A header built in memory has no region, so just its two
// records are written.
TEST(Unload, AnInt32AfterACharIsAlignedWithZeroBytes)
{
    HeaderPtr h(hdrNew());
    int32_t one = 1;
    hdrAddEntry(h.get(), 1000, VOK_STRING_TYPE, "ab", 1);
    hdrAddEntry(h.get(), 1009, VOK_INT32_TYPE, &one, 1);
    std::string blob = unload(h.get());
    std::string expected = be32(2) + be32(8) + recordBytes(1000, 6, 0, 1) + recordBytes(1009, 4, 4, 1) +
                           std::string("ab\0\0", 4) + be32(1);
    EXPECT_EQ(blob, expected);
}

// The region stays as it was loaded and the change travels behind it, so the region's bytes still
// match what was first written. On the next load the later entry wins over the region's entry of
// the same tag.
TEST(Unload, AnEntryAddedToARegionTravelsAsADribbleAndReplacesTheOldFileList)
{
    std::string blob = pkgw::regionBlob(63, {pkgw::stringEntry(1000, "n"),
                                             pkgw::stringArrayEntry(1027, {"/old/list"}),
                                             pkgw::stringArrayEntry(1117, {"old"})});
    HeaderPtr h = copyLoad(blob);
    ASSERT_TRUE(h);
    const char* names[] = {"new"};
    hdrAddEntry(h.get(), 1117, VOK_STRING_ARRAY_TYPE, names, 1);
    std::string out = unload(h.get());
    // The region part is as it was; the added entry follows as record 5.
    ASSERT_GT(out.size(), blob.size());
    EXPECT_EQ(out.substr(0, 4), be32(5));
    // The region record and its three members fill 4 * 16 = 64 bytes after the counts. The record
    // count in front has changed, but these have not.
    EXPECT_EQ(out.substr(8, 64), blob.substr(8, 64));
    // The dribble's record starts at byte 72 with its tag and type 8, a string array. Its offset
    // and count are not compared here.
    EXPECT_EQ(out.substr(8 + 64, 8), be32(1117) + be32(8));

    HeaderPtr again = copyLoad(out);
    ASSERT_TRUE(again);
    EXPECT_EQ(getStrings(again.get(), 1117), std::vector<std::string>{"new"});
    EXPECT_FALSE(hdrHasEntry(again.get(), 1027)) << "the new file list replaces the old one";
    EXPECT_EQ(getString(again.get(), 1000), "n");
    // Five records were read, but the index keeps the region, 1000 and the new 1117. The old 1117
    // and 1027 have left the index, though their bytes stay in the blob, which is why the next
    // unload can still equal out.
    EXPECT_EQ(again->indexUsed, 3);
    EXPECT_EQ(unload(again.get()), out) << "the dribble is written back as it came";
}

// hdrModifyEntry returns 1 on success. The new value has to outlive the reload, where the region's
// old 1009 is still in the bytes and must give way to the changed one.
TEST(Unload, AModifiedRegionEntryWinsAfterReload)
{
    HeaderPtr h = copyLoad(pkgw::regionBlob(63, threeEntries()));
    ASSERT_TRUE(h);
    int32_t v[] = {42};
    ASSERT_EQ(hdrModifyEntry(h.get(), 1009, VOK_INT32_TYPE, v, 1), 1);
    // release() hands the header over to hdrReload, so h is empty from here on and must not be
    // used.
    HeaderPtr again(hdrReload(h.release(), VOKTAG_HEADERIMMUTABLE));
    ASSERT_TRUE(again);
    EXPECT_EQ(getInts(again.get(), 1009), std::vector<int32_t>{42});
    EXPECT_EQ(getString(again.get(), 1000), "hello");
}

// A member's data lies packed among the others in the blob and cannot grow there. Appending
// therefore moves it into a block of its own, which the offset shows by going from negative to 0.
TEST(Unload, AppendingToARegionEntryCopiesItOutAndSurvivesAReload)
{
    std::string blob = pkgw::regionBlob(63, threeEntries());
    Buffer b(blob);
    HeaderPtr h(hdrLoad(b.p));
    ASSERT_TRUE(h);
    int32_t more[] = {8, 9};
    ASSERT_EQ(hdrAppendEntry(h.get(), 1009, VOK_INT32_TYPE, more, 2), 1);
    EXPECT_EQ(findEntry(h.get(), 1009, 0)->info.offset, 0) << "now owned";
    EXPECT_EQ(getInts(h.get(), 1009), (std::vector<int32_t>{7, -2, 8, 9}));
    HeaderPtr again = copyLoad(unload(h.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(getInts(again.get(), 1009), (std::vector<int32_t>{7, -2, 8, 9}));
    // The four are the region, 1000, 1009 and 1117. Had the old copy stayed beside the appended
    // one there would be five.
    EXPECT_EQ(again->indexUsed, 4) << "the region's old copy gives way to the appended one";
}

// The byte swapping is done on the copy, so the caller's integers stay big-endian and the same
// bytes can be loaded again.
TEST(Load, CopyLoadLeavesTheCallersBlobAlone)
{
    std::string blob = pkgw::regionBlob(63, threeEntries());
    Buffer b(blob);
    HeaderPtr h(hdrCopyLoad(b.p));
    ASSERT_TRUE(h);
    EXPECT_EQ(memcmp(b.p, blob.data(), blob.size()), 0);
    EXPECT_NE(h->blob, b.p);
    EXPECT_TRUE(h->flags & HDR_OWNS_BLOB);
}

// Removing the region tag takes out the region's entry but not its members. They still point into
// the blob with a negative offset, and unloading has to write them although no region entry leads
// them any more.
TEST(Unload, EntriesOfARemovedRegionAreStillWritten)
{
    HeaderPtr h = copyLoad(pkgw::regionBlob(63, threeEntries()));
    ASSERT_TRUE(h);
    // hdrRemoveEntry gives 0 when it removed something, the reverse of adding and modifying, which
    // give 1.
    ASSERT_EQ(hdrRemoveEntry(h.get(), VOKTAG_HEADERIMMUTABLE), 0);
    HeaderPtr again = copyLoad(unload(h.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(getStrings(again.get(), 1117), (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(getInts(again.get(), 1009), (std::vector<int32_t>{7, -2}));
}

// Lookups need tag order, so they have to notice that the index was put into another order and
// sort it again first.
TEST(Unload, SortByOffsetLeavesLookupsWorking)
{
    HeaderPtr h = copyLoad(pkgw::regionBlob(63, threeEntries()));
    ASSERT_TRUE(h);
    hdrAddEntry(h.get(), 1001, VOK_STRING_TYPE, "v", 1);
    hdrSortByOffset(h.get());
    // By tag 1001 would stand right behind 1000, so finding it at the end shows that the index
    // really is in offset order.
    EXPECT_EQ(h->index[h->indexUsed - 1].info.tag, 1001) << "owned entries last";
    EXPECT_EQ(getString(h.get(), 1001), "v");
    EXPECT_EQ(getString(h.get(), 1000), "hello");
}

// The header has no region of its own, so the one made on loading takes the tag asked for instead
// of the usual 61. That tag must also be what is written, in the region record and in the trailer.
TEST(Reload, TakesTheAskedRegionTagAndWritesIt)
{
    HeaderPtr h(hdrNew());
    hdrAddEntry(h.get(), 1000, VOK_STRING_TYPE, "n", 1);
    HeaderPtr sig(hdrReload(h.release(), VOKTAG_HEADERSIGNATURES));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(hdrHasEntry(sig.get(), VOKTAG_HEADERSIGNATURES));
    EXPECT_FALSE(hdrHasEntry(sig.get(), VOKTAG_HEADERIMAGE));
    std::string blob = unload(sig.get());
    EXPECT_EQ(blob.substr(8, 4), be32(62));
    EXPECT_EQ(blob, pkgw::regionBlob(62, {pkgw::stringEntry(1000, "n")}));
}

// The region image handed out for a region entry, as bytes.
std::string regionImageOf(const std::string& blob, int32_t tag)
{
    HeaderPtr h = copyLoad(blob);
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed load is recorded
    // here and then caught by the !h test below, before the pointer is used.
    EXPECT_TRUE(h);
    int32_t type = -1, count = 0;
    const void* data = nullptr;
    if (!h || !hdrGetEntry(h.get(), tag, &type, &data, &count))
        return "<none>";
    EXPECT_EQ(type, VOK_BIN_TYPE);
    // For binary data the count is the length in bytes. The bytes are copied before hdrFreeData
    // releases the block they came in.
    std::string image(static_cast<const char*>(data), static_cast<size_t>(count));
    hdrFreeData(data, type);
    return image;
}

// Loading has swapped the integers to host order, so the image cannot be a plain copy of memory.
// It has to be built with the integers big-endian again, counts in front, to equal the blob.
TEST(RegionImage, ImmutableIsTheRegionAsWritten)
{
    std::string blob = pkgw::regionBlob(63, threeEntries());
    EXPECT_EQ(regionImageOf(blob, VOKTAG_HEADERIMMUTABLE), blob);
    std::string sig = pkgw::signatureBlob(5, "0123456789abcdef");
    EXPECT_EQ(regionImageOf(sig, VOKTAG_HEADERSIGNATURES), sig);
}

// For tag 61 the image is the old form: no region record, no trailer, and counts lowered to match.
// That makes it equal to the legacy blob of the same three entries.
TEST(RegionImage, ImageLeavesTheRegionRecordOutAndLoadsAsTheSameEntries)
{
    EXPECT_EQ(regionImageOf(pkgw::regionBlob(61, threeEntries()), VOKTAG_HEADERIMAGE),
              pkgw::legacyBlob(threeEntries()));
}

// The region here was made up by the loader, yet the image must be the bytes that came in, without
// a trace of that extra entry.
TEST(RegionImage, LegacyImageHoldsEveryEntry)
{
    std::string blob = pkgw::legacyBlob(threeEntries());
    EXPECT_EQ(regionImageOf(blob, VOKTAG_HEADERIMAGE), blob);
}

// The blob has five records, but the image must give the region's own counts, four records and the
// data up to the trailer's end. An added entry then leaves the image as it was.
TEST(RegionImage, DribblesStayOutOfTheImage)
{
    std::string region = pkgw::regionBlob(63, threeEntries());
    EXPECT_EQ(regionImageOf(pkgw::regionBlob(63, threeEntries(), {pkgw::stringEntry(1001, "v")}),
                            VOKTAG_HEADERIMMUTABLE),
              region);
}

TEST(Read, AcceptsAnyLastFourMagicBytesAndRefusesOtherMagic)
{
    TempDir dir;
    std::string blob = pkgw::regionBlob(62, threeEntries());
    // The first four magic bytes decide and the last four are ignored. The short cases end inside
    // each part in turn: 5 of 8 magic bytes, 6 of 8 count bytes, and data that lacks one byte. The
    // explicit lengths keep the zero bytes in the literals.
    struct Case {
        const char* name;
        std::string bytes;
        int flag;
        bool loads;
    } cases[] = {
        {"magic", pkgw::kHeaderMagic + blob, HDR_MAGIC_YES, true},
        {"other tail", std::string("\x8e\xad\xe8\x01wxyz", 8) + blob, HDR_MAGIC_YES, true},
        {"wrong magic", std::string("\x8e\xad\xe8\x02\0\0\0\0", 8) + blob, HDR_MAGIC_YES, false},
        {"no magic", blob, HDR_MAGIC_NO, true},
        {"short magic", pkgw::kHeaderMagic.substr(0, 5), HDR_MAGIC_YES, false},
        {"short counts", blob.substr(0, 6), HDR_MAGIC_NO, false},
        {"short data", blob.substr(0, blob.size() - 1), HDR_MAGIC_NO, false},
        {"empty", "", HDR_MAGIC_NO, false},
    };
    for (const Case& c : cases) {
        std::string path = dir.write("in", c.bytes);
        FD_t fd = Fopen(path.c_str(), "r.ufdio");
        ASSERT_NE(fd, nullptr);
        HeaderPtr h(hdrRead(fd, c.flag));
        EXPECT_EQ(h != nullptr, c.loads) << c.name;
        if (h) {
            EXPECT_EQ(getString(h.get(), 1000), "hello") << c.name;
        }
        Fclose(fd);
    }
}

// Any flag other than 1 writes the bare blob, so 2 behaves like 0 and is not taken for true. A
// null header gives 1, the code for failure.
TEST(Write, OnlyFlagOneWritesTheMagic)
{
    TempDir dir;
    HeaderPtr h = copyLoad(pkgw::regionBlob(63, threeEntries()));
    ASSERT_TRUE(h);
    std::string blob = unload(h.get());
    for (int flag : {0, 1, 2}) {
        std::string path = dir.file("out" + std::to_string(flag));
        FD_t fd = Fopen(path.c_str(), "w.ufdio");
        ASSERT_EQ(hdrWrite(fd, h.get(), flag), 0);
        Fclose(fd);
        EXPECT_EQ(readFile(path), (flag == 1 ? pkgw::kHeaderMagic : "") + blob) << flag;
    }
    EXPECT_EQ(hdrWrite(nullptr, nullptr, HDR_MAGIC_YES), 1);
}

TEST(Write, AFailedWriteGivesOne)
{
    HeaderPtr h = copyLoad(pkgw::regionBlob(63, threeEntries()));
    ASSERT_TRUE(h);
    // On Linux this device can be opened, but writing to it fails for want of space, which gives a
    // write error without a full disk.
    FD_t fd = Fopen("/dev/full", "w.ufdio");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(hdrWrite(fd, h.get(), HDR_MAGIC_NO), 1);
    Fclose(fd);
}

// A header that loads must write a blob that loads again, at the size it
// says, and that writes the same blob again.
void expectRoundTrip(Header* h, const std::string& what)
{
    std::string out = unload(h);
    // ASSERT leaves just this helper, not the test that called it. The text in what tells which
    // header or seed was being checked.
    ASSERT_FALSE(out.empty()) << what;
    EXPECT_EQ(hdrSizeOnDisk(h, HDR_MAGIC_NO), out.size()) << what;
    HeaderPtr again = copyLoad(out);
    ASSERT_TRUE(again) << what;
    EXPECT_EQ(hdrSizeOnDisk(again.get(), HDR_MAGIC_NO), out.size()) << what;
    EXPECT_EQ(iteratedTags(again.get()), iteratedTags(h)) << what;
    EXPECT_EQ(unload(again.get()), out) << what;
}

TEST(RoundTrip, ARegionWithoutATrailerIsWrittenWithOneAndKeepsItsDribblesApart)
{
    // Region record offset 0: no trailer, the region covers every record.
    std::string store = std::string("ab\0\0", 4) + be32(7);
    std::string blob = pkgw::rawBlob({{61, 7, 0, 16}, {1000, 6, 0, 1}, {1009, 4, 4, 1}}, store);
    HeaderPtr h = copyLoad(blob);
    ASSERT_TRUE(h);
    std::string out = unload(h.get());
    // The 8 bytes of data stay, the region record now points at 8, and the trailer follows there
    // with -48 for three records. Without it, a record added later would be taken for part of the
    // region.
    EXPECT_EQ(out, pkgw::rawBlob({{61, 7, 8, 16}, {1000, 6, 0, 1}, {1009, 4, 4, 1}},
                                 store + recordBytes(61, 7, -48, 16)));
    expectRoundTrip(h.get(), "as loaded");

    const char* names[] = {"new"};
    hdrAddEntry(h.get(), 1117, VOK_STRING_ARRAY_TYPE, names, 1);
    expectRoundTrip(h.get(), "with an added entry");
    HeaderPtr again = copyLoad(unload(h.get()));
    ASSERT_TRUE(again);
    // The region covers three records, so its members have -48 and an entry behind it has -47.
    // Type 0 makes findEntry accept an entry of any type.
    EXPECT_EQ(findEntry(again.get(), 1117, 0)->info.offset, -48 + 1) << "a dribble, not a region entry";
    EXPECT_EQ(getStrings(again.get(), 1117), std::vector<std::string>{"new"});
    EXPECT_EQ(getInts(again.get(), 1009), std::vector<int32_t>{7});
}

TEST(RoundTrip, ARegionWithoutDataKeepsItsTrailerBehindAZeroByte)
{
    // At offset 0 the trailer would read as none, and the dribble behind the
    // region would join it on the next load.
    HeaderPtr h = copyLoad(pkgw::rawBlob({{1117, 8, 0, 0}}, ""));
    ASSERT_TRUE(h);
    hdrAddEntry(h.get(), 1000, VOK_STRING_TYPE, "n", 1);
    std::string out = unload(h.get());
    // The zero byte puts the trailer at 1, and its 16 bytes end at 17, where the added text
    // starts. The trailer says -32 because the region covers two records, its own and 1117.
    EXPECT_EQ(out, pkgw::rawBlob({{61, 7, 1, 16}, {1117, 8, 0, 0}, {1000, 6, 17, 1}},
                                 std::string(1, '\0') + recordBytes(61, 7, -32, 16) + std::string("n\0", 2)));
    expectRoundTrip(h.get(), "legacy blob without data");
}

// The header fuzz target's seeds, among them what it found: every one that
// loads (padded with zeros to the length its counts give, as the target
// does) comes back whole, before and after an entry is added.
TEST(RoundTrip, EveryHeaderFuzzSeedThatLoadsWritesABlobThatLoadsAgain)
{
    // VOK_SOURCE_DIR must be set when the tests run, since std::string cannot be made from a null
    // pointer.
    const std::string dir = std::string(getenv("VOK_SOURCE_DIR")) + "/fuzz/corpus/header_fuzz";
    int loaded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        std::string blob = readFile(entry.path().string());
        // The length is tested first because blobSize reads the counts from the first 8 bytes. The
        // 65536 bounds the padding, so a seed with huge counts does not ask for a huge buffer.
        if (blob.size() < 8 || blobSize(blob.data()) > blob.size() + 65536)
            continue;
        blob.resize(std::max(blob.size(), blobSize(blob.data())), '\0');
        HeaderPtr h = copyLoad(blob);
        if (!h)
            continue;
        loaded++;
        expectRoundTrip(h.get(), name);
        // Tags no seed has: an added tag the region holds would replace
        // the region's entry on loading, as it should.
        int32_t v = 1;
        hdrAddEntry(h.get(), 5000, VOK_STRING_TYPE, "added", 1);
        hdrAddEntry(h.get(), 5001, VOK_INT32_TYPE, &v, 1);
        expectRoundTrip(h.get(), name + " with added entries");
    }
    // Refused seeds are skipped, so without this the test would pass even if none of them loaded.
    EXPECT_GT(loaded, 3);
}

TEST(RoundTrip, TheFuzzedIntegerDribbleOverARegionArrayIsRefused)
{
    // Its INT32 dribble lies over the terminator of a region string array:
    // converted in place, it would leave the array to be written back
    // without its terminator, a blob no load accepts.
    const std::string blob =
        readFile(std::string(getenv("VOK_SOURCE_DIR")) + "/fuzz/corpus/header_fuzz/dribble_int32_over_region_array");
    // The file must be as long as its counts say, so that copyLoad reads within it and the refusal
    // is not due to a cut file.
    ASSERT_EQ(blob.size(), blobSize(blob.data()));
    EXPECT_FALSE(copyLoad(blob));
}

// Malformed blobs: each is refused, without reading outside it (the
// buffers are exactly as long as the blob) and without changing it.
struct Malformed {
    const char* name;
    std::string blob;
};

void PrintTo(const Malformed& m, std::ostream* os)
{
    *os << m.name;
}

std::vector<Malformed> malformed()
{
    using pkgw::RawRecord;
    std::string str = std::string("abc\0", 4);
    std::string trailer3 = recordBytes(63, 7, -48, 16);
    // The region record goes in front of the inner records. With one inner record a fitting
    // trailer lies at 4, behind str, and says -32 for two records. The cases with 0, 32 and -48
    // therefore claim no records, a wrong sign and one record too many.
    auto region = [&](const std::vector<RawRecord>& inner, const std::string& store, int32_t trailerAt) {
        std::vector<RawRecord> records = {{63, 7, trailerAt, 16}};
        records.insert(records.end(), inner.begin(), inner.end());
        return pkgw::rawBlob(records, store);
    };
    // HugeCount is chosen for overflow: 0x40000001 * 4 is 0x100000004, which cut to 32 bits is 4
    // and would fit the 4-byte store. In the first text overlap, "ab", "cd" and their terminators
    // take bytes 0 to 5 and the integer bytes 4 to 7, so swapping it would move the zero at 5 to
    // 6.
    return {
        {"Int64Type", pkgw::rawBlob({{1000, 5, 0, 1}}, std::string(8, 'x'))},
        {"TypeAboveNine", pkgw::rawBlob({{1000, 10, 0, 1}}, str)},
        {"NegativeType", pkgw::rawBlob({{1000, -1, 0, 1}}, str)},
        {"StringCountTwo", pkgw::rawBlob({{1000, 6, 0, 2}}, str + str)},
        {"StringCountZero", pkgw::rawBlob({{1000, 6, 0, 0}}, str)},
        {"NegativeCount", pkgw::rawBlob({{1000, 4, 0, -1}}, std::string(4, 'x'))},
        {"OffsetPastStore", pkgw::rawBlob({{1000, 7, 5, 1}}, str)},
        {"NegativeOffset", pkgw::rawBlob({{1000, 7, -4, 1}}, str)},
        {"DataPastStore", pkgw::rawBlob({{1000, 4, 0, 2}}, std::string(4, 'x'))},
        {"HugeCount", pkgw::rawBlob({{1000, 4, 0, 0x40000001}}, std::string(4, 'x'))},
        // No bytes back a NULL record's elements: an array of a query
        // format over this one would repeat 83 million times.
        {"NullTypeClaimingElements",
         pkgw::rawBlob({{1066, 8, 0, 1}, {1068, 0, 0, 0x05000000}}, str)},
        {"NullTypeClaimingOneElement", pkgw::rawBlob({{1000, 0, 0, 1}}, "")},
        {"NullTypeInsideRegion", region({{1000, 0, 0, 2}}, str + recordBytes(63, 7, -32, 16), 4)},
        {"Int32AtAnOddOffset", pkgw::rawBlob({{1000, 4, 1, 1}}, std::string(8, 'x'))},
        {"Int16AtAnOddOffset", pkgw::rawBlob({{1000, 3, 3, 1}}, std::string(8, 'x'))},
        {"StringWithoutTerminator", pkgw::rawBlob({{1000, 6, 0, 1}}, "abc")},
        {"ArrayShortOfStrings", pkgw::rawBlob({{1000, 8, 0, 3}}, str + str)},
        {"I18nWithoutTerminator", pkgw::rawBlob({{1000, 9, 0, 1}}, "ab")},
        {"TrailerPastStore", region({{1000, 6, 0, 1}}, str + trailer3.substr(0, 8), 4)},
        {"TrailerAtNegativeOffset", region({{1000, 6, 0, 1}}, str + trailer3, -16)},
        {"RegionCountZero", region({{1000, 6, 0, 1}}, str + recordBytes(63, 7, 0, 16), 4)},
        {"RegionCountPositive", region({{1000, 6, 0, 1}}, str + recordBytes(63, 7, 32, 16), 4)},
        {"RegionAboveRecordCount", region({{1000, 6, 0, 1}}, str + recordBytes(63, 7, -48, 16), 4)},
        {"RegionRecordWithoutARegionTag",
         pkgw::rawBlob({{47, 7, 4, 16}, {1000, 6, 0, 1}}, str + recordBytes(47, 7, -32, 16))},
        {"RegionRecordTypeAboveNine", pkgw::rawBlob({{63, 11, 4, 16}, {1000, 6, 0, 1}}, str + recordBytes(63, 7, -32, 16))},
        {"BadTypeInsideRegion", region({{1000, 12, 0, 1}}, str + recordBytes(63, 7, -32, 16), 4)},
        {"BadDribble", region({{1000, 6, 0, 1}, {1001, 6, 99, 1}}, str + recordBytes(63, 7, -32, 16), 4)},
        {"OverlappingEntriesLongerThanStore",
         pkgw::rawBlob({{1000, 7, 0, 4}, {1001, 7, 0, 4}, {1002, 7, 0, 4}}, "abcd")},
        // Integers are converted in place after the texts were measured:
        // over a text they would move its terminators. The stores are long
        // enough for the data the records add up to.
        {"Int32OverAStringArraysTerminator",
         pkgw::rawBlob({{1113, 8, 0, 2}, {1116, 4, 4, 1}}, std::string("ab\0cd\0xy", 8) + std::string(8, '\0'))},
        {"Int16OverAStringsTerminator",
         pkgw::rawBlob({{1000, 6, 0, 1}, {1001, 3, 2, 1}}, str + std::string(4, '\0'))},
        {"DribbleInt32OverARegionString",
         region({{1000, 6, 0, 1}, {1001, 4, 0, 1}}, str + recordBytes(63, 7, -32, 16), 4)},
    };
}

class MalformedBlob : public ::testing::TestWithParam<Malformed> {};

// All three ways in must refuse: loading in place, loading a copy and reading from a file. The
// bytes are compared right after hdrLoad, since that one works on the caller's memory and must
// find every fault before it converts anything.
TEST_P(MalformedBlob, IsRefusedAndLeftAlone)
{
    const std::string& blob = GetParam().blob;
    Buffer b(blob);
    EXPECT_EQ(hdrLoad(b.p), nullptr);
    EXPECT_EQ(memcmp(b.p, blob.data(), blob.size()), 0);
    EXPECT_EQ(hdrCopyLoad(b.p), nullptr);

    TempDir dir;
    // The right magic goes in front, so that a refusal comes from the blob and not from the magic.
    std::string path = dir.write("h", pkgw::kHeaderMagic + blob);
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    EXPECT_EQ(hdrRead(fd, HDR_MAGIC_YES), nullptr);
    Fclose(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedBlob, ::testing::ValuesIn(malformed()),
                         [](const auto& info) { return std::string(info.param.name); });

// The buffer ends after the counts, so the loader has to refuse before it looks at any record. The
// first two break one limit each, 65536 records and 0x01000000 data bytes, and the last would be
// -1 in both if read as signed.
TEST(MalformedBlob, CountsOverTheLimitsAreRefusedFromTheirEightBytes)
{
    for (const std::string& counts : {be32(65536) + be32(0), be32(0) + be32(0x01000000),
                                      be32(0xffffffff) + be32(0xffffffff)}) {
        Buffer b(counts);
        EXPECT_EQ(hdrLoad(b.p), nullptr);
        EXPECT_EQ(hdrCopyLoad(b.p), nullptr);
    }
}

TEST(MalformedBlob, TheLimitsThemselvesStillLoad)
{
    // One below each limit.
    std::string store(0x00ffffff, '\0');
    // One binary record claims the whole store of 16777215 bytes, one less than the data size
    // refused above.
    HeaderPtr h = copyLoad(pkgw::rawBlob({{1000, 7, 0, 0x00ffffff}}, store));
    ASSERT_TRUE(h);
    EXPECT_EQ(findEntry(h.get(), 1000, 0)->length, 0x00ffffff);
}

// Random damage to every fixture: whatever loads must unload, iterate and
// free cleanly (AddressSanitizer watches the reads).
TEST(MalformedBlob, RandomDamageNeverReadsOutsideTheBlob)
{
    // The fixed seed gives the same damage in each run, so a round named in a failure can be
    // repeated.
    std::mt19937 rng(7);
    int loaded = 0;
    for (const Fixture& f : fixtures()) {
        // The Empty fixture is just its counts. Cutting it below would divide by blob.size() - 8,
        // which is 0.
        if (f.blob.size() <= 8)
            continue;
        for (int round = 0; round < 400; round++) {
            std::string blob = f.blob;
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < flips; i++)
                blob[rng() % blob.size()] = static_cast<char>(rng());
            // Every fifth round also cuts the blob, to between 8 bytes and one less than its full
            // length, so the counts stay readable for blobSize.
            if (round % 5 == 0)
                blob.resize(8 + rng() % (blob.size() - 8));
            // The counts say how much of the buffer is the blob; keep them
            // from claiming more than there is.
            if (blobSize(blob.data()) > blob.size())
                continue;
            HeaderPtr h = copyLoad(blob);
            if (!h)
                continue;
            loaded++;
            std::string out = unload(h.get());
            // An empty result means that a damaged header could not be unloaded, which is allowed.
            // What does come out has to load.
            if (!out.empty()) {
                EXPECT_TRUE(copyLoad(out)) << f.name << " round " << round;
            }
            iteratedTags(h.get());
            // The region tags make the header build an image from damaged records, while 1000 and
            // 1117 take the paths for a text and an array.
            for (int32_t tag : {61, 62, 63, 1000, 1117}) {
                int32_t type, count;
                const void* data;
                if (hdrGetEntry(h.get(), tag, &type, &data, &count))
                    hdrFreeData(data, type);
            }
        }
    }
    EXPECT_GT(loaded, 0);
}

}  // namespace
