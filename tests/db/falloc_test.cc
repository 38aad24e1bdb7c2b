// The block allocator on real files: the exact bytes of allocations and
// frees, walks over used blocks, damaged files reported without harm, and
// failed writes that leave the file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <vector>

#include "db/fadimage.h"
#include "falloc.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

using fadimage::freed;
using fadimage::image;
using fadimage::putWord;
using fadimage::used;

// Does nothing with a record. The tests look at what was reported afterwards, through
// logRecordCount, logLastCode and logLastText.
int keepRecords(void)
{
    return 0;
}

// Patches one word of an image: damage written byte by byte.
std::string patched(std::string s, size_t offset, uint32_t v)
{
    // s is this function's own copy, so images shared by several cases, such as kOneFree, stay
    // unpatched, and calls can be nested to damage two words.
    putWord(s, offset, v);
    return s;
}

// Holds one database file and at most one open descriptor per test. A test writes an image with
// open, changes it through the allocator and compares raw bytes from contents, which reads the
// file by its path and not through the descriptor.
class FallocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fadInit();
        logSetCallback(keepRecords);
    }
    void TearDown() override
    {
        if (fd_ != nullptr)
            Fclose(fd_);
        // Log records outlive the fixture object, and many tests expect a count of zero, so
        // nothing may be left over for the next one.
        logReset();
        vokioResetState();
    }

    // Writes the image as the database file and opens it read-write.
    FD_t open(const std::string& bytes)
    {
        path_ = dir_.write("packages.vok", bytes);
        return reopen();
    }
    FD_t reopen()
    {
        // The old descriptor goes before the new one is opened, so a test can call open in a loop,
        // as the permutation test does, without leaking one per round.
        if (fd_ != nullptr)
            Fclose(fd_);
        fd_ = fadOpen(path_.c_str(), O_RDWR | O_CREAT, 0644);
        // ASSERT cannot be used in a function that returns a value, so callers check the result
        // again with ASSERT_NE before they use it.
        EXPECT_NE(fd_, nullptr);
        return fd_;
    }
    std::string contents() const { return readFile(path_); }

    // Collects the data offsets the walk hands out, each 16 bytes past its block header. An offset
    // of 0 ends the walk.
    std::vector<unsigned> walk(FD_t fd)
    {
        std::vector<unsigned> offsets;
        for (unsigned off = fadFirstOffset(fd); off != 0; off = fadNextOffset(fd, off)) {
            offsets.push_back(off);
            // A walk that circles has to fail the test instead of hanging it. The images here hold
            // at most five blocks, so a sound walk stays far below this bound.
            if (offsets.size() > 1000) {
                ADD_FAILURE() << "the walk does not end";
                break;
            }
        }
        return offsets;
    }

    TempDir dir_;
    std::string path_;
    FD_t fd_ = nullptr;
};

// One allocator call and what it must give.
struct Step {
    enum Kind { Alloc, Free } kind;
    unsigned arg;     // bytes to allocate, or the offset to free
    unsigned result;  // the data offset handed out, or fadFree's result
};

// The steps share one file, so each offset depends on the steps before it. EXPECT lets the rest
// run after a mismatch, and the message names the call that differed.
void run(FD_t fd, const std::vector<Step>& steps)
{
    for (const Step& s : steps) {
        if (s.kind == Step::Alloc)
            EXPECT_EQ(fadAlloc(fd, s.arg), s.result) << "fadAlloc(" << s.arg << ")";
        else
            EXPECT_EQ(static_cast<unsigned>(fadFree(fd, s.arg)), s.result) << "fadFree(" << s.arg << ")";
    }
}

// A block needs n bytes plus 24 for its 16-byte header and 8-byte trailer, rounded up to a
// multiple of 64: 40 gives 64, while 41 gives 65 and so 128.
Step alloc(unsigned n, unsigned result) { return {Step::Alloc, n, result}; }
// The result 0 is success, so a refused free cannot be written as a step; DamageTest covers those.
Step release(unsigned offset) { return {Step::Free, offset, 0}; }

struct Example {
    // Becomes the last part of the gtest name, so it must be unique in its list and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<Step> steps;  // run on a new file
    std::string expected;     // the whole file afterwards
};

// gtest finds this overload by argument lookup and prints the case's name in messages, where it
// would otherwise dump the object's bytes.
void PrintTo(const Example& c, std::ostream* os) { *os << c.name; }

class ExampleTest : public FallocTest, public ::testing::WithParamInterface<Example> {};

TEST_P(ExampleTest, FileHoldsExactlyTheseBytes)
{
    const Example& e = GetParam();
    // Starting from no bytes at all, the allocator has to supply the 8-byte file header itself.
    // The first block therefore starts at 8 and its data at 24.
    FD_t fd = open("");
    ASSERT_NE(fd, nullptr);
    run(fd, e.steps);
    // The size kept in the descriptor is compared separately, because a stale value would not show
    // in the bytes of the file.
    EXPECT_EQ(fd->fadFileSize, static_cast<int32_t>(e.expected.size()));
    EXPECT_EQ(contents(), e.expected);
    EXPECT_EQ(logRecordCount(), 0);
}

// The first case spells every byte out; the others use the image writer.
const std::string kOne64ByteBlock = std::string(
    "\x20\x09\x05\x02\0\0\0\0"
    "\x40\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24) + std::string(40, '\0') + std::string("\x40\0\0\0\0\0\0\0", 8);

// Links are header offsets, and 0 ends the list; freed takes size, next and prev. In
// FirstFitTakesTheFirstLargeEnoughBlock, blocks of 64, 192 and 128 lie at 8, 72 and 264. A request
// for 100 needs 128 and takes the 192 at 72, although the block at 264 fits exactly, because the
// list is searched in offset order. In FirstFitSkipsSmallBlocks both free blocks have only 64, so
// the new one goes to the end at 200 and gives 216.
INSTANTIATE_TEST_SUITE_P(
    Allocator, ExampleTest,
    ::testing::Values(
        Example{"Request40TakesA64ByteBlock", {alloc(40, 24)}, kOne64ByteBlock},
        Example{"Request41TakesA128ByteBlock", {alloc(41, 24)}, image(0, {used(128)})},
        Example{"EmptyRequestTakesTheSmallestBlock", {alloc(0, 24)}, image(0, {used(64)})},
        Example{"FreeingTheOnlyBlockListsIt", {alloc(40, 24), release(24)}, image(8, {freed(64, 0, 0)})},
        Example{"SameSizeReusesTheFreedBlock", {alloc(40, 24), release(24), alloc(40, 24)}, image(0, {used(64)})},
        Example{"LargerRequestAppends",
                {alloc(40, 24), release(24), alloc(41, 88)},
                image(8, {freed(64, 0, 0), used(128)})},
        Example{"FreeBlockIsHandedOutWhole",
                {alloc(200, 24), release(24), alloc(10, 24)},
                image(0, {used(256)})},
        // A block taken from the list keeps its old links; only isFree says it is used.
        Example{"FirstFitTakesTheFirstLargeEnoughBlock",
                {alloc(40, 24), alloc(168, 88), alloc(104, 280), release(24), release(88), release(280),
                 alloc(100, 88)},
                image(8, {freed(64, 264, 0), {192, 264, 8, 0}, freed(128, 0, 8)})},
        Example{"FirstFitSkipsSmallBlocks",
                {alloc(40, 24), alloc(40, 88), alloc(40, 152), release(24), release(152), alloc(41, 216)},
                image(8, {freed(64, 136, 0), used(64), freed(64, 0, 8), used(128)})}),
    [](const ::testing::TestParamInfo<Example>& info) { return std::string(info.param.name); });

// The first request needs 124 bytes and the second 84, so both get the same 128-byte block. All
// 104 data bytes must be zero, not just the 60 asked for, or the tail of the old record would
// survive.
TEST_F(FallocTest, ReusedBlockHoldsZerosNotTheRecordItHeld)
{
    FD_t fd = open("");
    ASSERT_NE(fd, nullptr);
    const unsigned a = fadAlloc(fd, 100);
    const std::string record(100, 'r');
    ASSERT_EQ(fadPwrite(fd, record.data(), record.size(), a), static_cast<ssize_t>(record.size()));
    ASSERT_EQ(fadFree(fd, a), 0);
    EXPECT_EQ(contents().substr(a, record.size()), record) << "freeing leaves the data alone";
    ASSERT_EQ(fadAlloc(fd, 60), a);
    EXPECT_EQ(contents().substr(a, 128 - 24), std::string(128 - 24, '\0'));
}

// Frees four records in each of the 24 possible orders, on a new file every time, and expects one
// and the same final image.
TEST_F(FallocTest, FreeingInAnyOrderKeepsTheListSorted)
{
    const std::vector<unsigned> sizes = {40, 100, 40, 160};  // blocks of 64, 128, 64, 192
    // The blocks start at 8, 72, 200 and 264 and are linked in that order. Adjacent free blocks
    // are not merged, so all four headers remain.
    const std::string expected =
        image(8, {freed(64, 72, 0), freed(128, 200, 8), freed(64, 264, 72), freed(192, 0, 200)});
    // Must start in ascending order: next_permutation returns false after the last order in
    // sequence, so another start would leave some orders untried.
    std::vector<unsigned> order = {24, 88, 216, 280};
    do {
        // Adds the order of frees to failure messages, since all rounds share the same
        // expectations.
        SCOPED_TRACE(::testing::PrintToString(order));
        FD_t fd = open("");
        ASSERT_NE(fd, nullptr);
        std::vector<unsigned> offsets;
        for (unsigned n : sizes)
            offsets.push_back(fadAlloc(fd, n));
        ASSERT_EQ(offsets, (std::vector<unsigned>{24, 88, 216, 280}));
        for (unsigned off : order)
            EXPECT_EQ(fadFree(fd, off), 0);
        EXPECT_EQ(contents(), expected);
    } while (std::next_permutation(order.begin(), order.end()));
}

struct Walk {
    const char* name;
    std::string image;
    // Data offsets in file order, so a block whose header is at 72 appears as 88.
    std::vector<unsigned> offsets;
};

void PrintTo(const Walk& c, std::ostream* os) { *os << c.name; }

class WalkTest : public FallocTest, public ::testing::WithParamInterface<Walk> {};

TEST_P(WalkTest, VisitsTheUsedBlocksInOrder)
{
    FD_t fd = open(GetParam().image);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(walk(fd), GetParam().offsets);
    EXPECT_EQ(logRecordCount(), 0) << "a header stepped over is no report of the allocator";
    // Walking only reads: even a file with damaged headers must keep its bytes.
    EXPECT_EQ(contents(), GetParam().image);
}

// In PastADamagedHeaderResumesAtTheNextSoundOne the blocks lie at 8, 72 and 264, and the patches
// hit the size at 72 and isFree at 84. The search tries 136, 200 and 264, where the next sound
// header gives 280. In DamagedFirstHeader the bad block at 8 is not handed out at all, so the
// first offset is 88, from the block at 72.
INSTANTIATE_TEST_SUITE_P(
    Files, WalkTest,
    ::testing::Values(
        Walk{"EmptyFile", image(0, {}), {}},
        Walk{"SkipsFreeBlocks",
             image(72, {used(64), freed(128, 200, 0), freed(64, 392, 72), used(128), freed(64, 0, 200)}),
             {24, 280}},
        Walk{"FirstBlockFree", image(8, {freed(64, 0, 0), used(64)}), {88}},
        Walk{"OnlyFreeBlocks", image(8, {freed(64, 72, 0), freed(64, 0, 8)}), {}},
        // The damaged block is handed out once (its record cannot be read);
        // from it the walk searches on in 64-byte steps through its zeros.
        Walk{"PastADamagedHeaderResumesAtTheNextSoundOne",
             patched(patched(image(0, {used(64), used(192), used(64)}), 72, 5), 84, 7), {24, 88, 280}},
        Walk{"DamagedFirstHeader", patched(patched(image(0, {used(64), used(64)}), 8, 3), 20, 9), {88}}),
    [](const ::testing::TestParamInfo<Walk>& info) { return std::string(info.param.name); });

// Damage the allocator meets: reported, the operation refused, the file kept.
struct Damage {
    const char* name;
    std::string image;
    // Selects the call to make. A walk ignores arg, and the other two ignore walked.
    enum Kind { Alloc, Free, Walk } kind;
    unsigned arg;                  // bytes to allocate or offset to free
    std::vector<unsigned> walked;  // for a walk: what it hands out first
    // A fragment that the report must contain. A number in parentheses is the header offset of the
    // block at fault, while the messages about a record repeat the data offset passed to fadFree.
    const char* text;              // in the report
};

void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class DamageTest : public FallocTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamageTest, IsReportedAndChangesNothing)
{
    const Damage& d = GetParam();
    FD_t fd = open(d.image);
    ASSERT_NE(fd, nullptr);
    switch (d.kind) {
    case Damage::Alloc:
        // Refusal looks different per call: fadAlloc returns 0, which is no valid data offset,
        // while fadFree returns 1.
        EXPECT_EQ(fadAlloc(fd, d.arg), 0u);
        break;
    case Damage::Free:
        EXPECT_EQ(fadFree(fd, d.arg), 1);
        break;
    case Damage::Walk:
        EXPECT_EQ(walk(fd), d.walked);
        break;
    }
    // Fatal on purpose, because the code and text of a last record mean nothing when there is
    // none.
    ASSERT_GE(logRecordCount(), 1) << "no report";
    EXPECT_EQ(logLastCode(), FAD_DAMAGED);
    EXPECT_NE(strstr(logLastText(), d.text), nullptr) << logLastText();
    // The damage has to be noticed without leaving a partial change behind, so both the bytes and
    // the size in the descriptor must match the start.
    EXPECT_EQ(contents(), d.image);
    EXPECT_EQ(fd->fadFileSize, static_cast<int32_t>(d.image.size()));
}

// The file header names the block at 8 as the first free one, yet that block is in use.
const std::string kTwoUsed = image(8, {used(64), used(64)});
// The list runs from 8 to 72 and back to 8. Both blocks have 64 bytes, too few for a request of
// 100, so the search goes round until the loop is noticed.
const std::string kCycle = image(8, {freed(64, 72, 0), freed(64, 8, 8), used(64)});
// Sound as it stands; the cases patch the size word at 8 or free the block a second time.
const std::string kOneFree = image(8, {freed(64, 0, 0), used(64)});
// The free block at 72 lies between used ones, so the walk needs its size to reach the block at
// 136.
const std::string kFreeBetween = image(72, {used(64), freed(64, 0, 0), used(64)});

// A block starts at 8 plus a multiple of 64, and its data 16 later. Offset 25 would mean a block
// at 9, and 152 one at 136, which is the end of the file. A size of 0 would leave a walk standing
// still, and 4096 would carry it past the end. In FreeOfABlockWhoseTrailerDisagrees the patch at
// 64 hits the trailer of the block at 8, which then says 128 against the header's 64.
INSTANTIATE_TEST_SUITE_P(
    Files, DamageTest,
    ::testing::Values(
        Damage{"UsedBlockOnTheFreeList", kTwoUsed, Damage::Alloc, 10, {}, "free list corrupt (8)- please run"},
        Damage{"UsedBlockOnTheFreeListMetByFree", kTwoUsed, Damage::Free, 88, {}, "free list corrupt (8)"},
        Damage{"FreeListLoops", kCycle, Damage::Alloc, 100, {}, "free list corrupt (8)"},
        Damage{"FreeListLoopsMetByFree", kCycle, Damage::Free, 152, {}, "free list corrupt (8)"},
        Damage{"FreeListPointsAtItself", image(8, {freed(64, 8, 0)}), Damage::Alloc, 100, {},
               "free list corrupt (8)"},
        Damage{"FreeBlockOfSizeZero", patched(kOneFree, 8, 0), Damage::Alloc, 10, {}, "free list corrupt (8)"},
        Damage{"FreeBlockPastTheEnd", patched(kOneFree, 8, 1024), Damage::Alloc, 10, {}, "free list corrupt (8)"},
        Damage{"FirstFreeNotABlock", image(12, {used(64)}), Damage::Alloc, 10, {}, "free list corrupt (12)"},
        Damage{"FirstFreePastTheEnd", image(200, {used(64)}), Damage::Alloc, 10, {}, "free list corrupt (200)"},
        Damage{"WalkMeetsAFreeBlockOfSizeZero", patched(kFreeBetween, 72, 0), Damage::Walk, 0, {24},
               "damaged block (72)"},
        Damage{"WalkMeetsAFreeBlockPastTheEnd", patched(kFreeBetween, 72, 4096), Damage::Walk, 0, {24},
               "damaged block (72)"},
        Damage{"FreeOfAFreeBlock", kOneFree, Damage::Free, 24, {}, "record 24 is already free"},
        Damage{"FreeOfAnOffsetInsideARecord", kTwoUsed, Damage::Free, 25, {}, "25 is not the offset of a record"},
        Damage{"FreeOfTheFileHeader", kTwoUsed, Damage::Free, 8, {}, "8 is not the offset of a record"},
        Damage{"FreeOfOffsetZero", kTwoUsed, Damage::Free, 0, {}, "0 is not the offset of a record"},
        Damage{"FreePastTheEnd", kTwoUsed, Damage::Free, 152, {}, "152 is not the offset of a record"},
        Damage{"FreeOfABlockOfSizeZero", patched(image(0, {used(64)}), 8, 0), Damage::Free, 24, {},
               "damaged block (8)"},
        Damage{"FreeOfABlockPastTheEnd", patched(image(0, {used(64)}), 8, 4096), Damage::Free, 24, {},
               "damaged block (8)"},
        Damage{"FreeOfABlockWhoseTrailerDisagrees", patched(image(0, {used(64)}), 64, 128), Damage::Free, 24, {},
               "damaged block (8)"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// The damage cases match only a fragment; this one pins the whole message, including its line
// breaks.
TEST_F(FallocTest, DamageReportEndsWithTheRebuildAdvice)
{
    FD_t fd = open(kTwoUsed);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fadAlloc(fd, 10), 0u);
    EXPECT_STREQ(logLastText(),
                 "free list corrupt (8)- please run\n\t\"vok --rebuilddb\"\n"
                 "More information is available in the vok documentation\n"
                 "if \"vok --rebuilddb\" fails to correct the problem.\n");
}

// Listing a block twice would let two later allocations share the same bytes. The second free must
// therefore fail and change nothing.
TEST_F(FallocTest, BlockIsNeverFreedTwice)
{
    FD_t fd = open("");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(fadAlloc(fd, 40), 24u);
    ASSERT_EQ(fadAlloc(fd, 40), 88u);
    ASSERT_EQ(fadFree(fd, 24), 0);
    const std::string once = contents();
    EXPECT_EQ(fadFree(fd, 24), 1);
    EXPECT_EQ(contents(), once);
    EXPECT_EQ(fadAlloc(fd, 40), 24u);
    // The only listed block is taken again by now, so this request appends a block at 136, whose
    // data starts at 152.
    EXPECT_EQ(fadAlloc(fd, 40), 152u) << "the block was listed once, so it is handed out once";
}

// The room is the block size less 24 bytes of header and trailer, so 64 gives 40 and 128 gives
// 104. A free block or an offset that is no record gives 0.
TEST_F(FallocTest, DataSizeIsTheRoomOfAUsedBlock)
{
    FD_t fd = open(image(200, {used(64), used(128), freed(256, 0, 0), used(64)}));
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fadDataSize(fd, 24), 40u);
    EXPECT_EQ(fadDataSize(fd, 88), 104u);
    EXPECT_EQ(fadDataSize(fd, 216), 0u) << "a free block";
    EXPECT_EQ(fadDataSize(fd, 90), 0u) << "not a record";
    EXPECT_EQ(fadDataSize(fd, 0), 0u);

    // Ten bytes would fit in 64, but the free 256-byte block is not split, so its room is 256 less
    // 24, or 232.
    ASSERT_EQ(fadAlloc(fd, 10), 216u);
    EXPECT_EQ(fadDataSize(fd, 216), 232u) << "a block handed out whole holds all of it";

    // A record of exactly that size leaves the blocks around it intact.
    const std::string record = patternBytes(fadDataSize(fd, 88));
    // The 104 bytes fill 88 up to 192, where the trailer begins. One byte more would damage the
    // trailer.
    ASSERT_EQ(fadPwrite(fd, record.data(), record.size(), 88), static_cast<ssize_t>(record.size()));
    EXPECT_EQ(walk(fd), (std::vector<unsigned>{24, 88, 216, 472}));
    // fadFree compares trailer and header, so success here also shows that the record stayed
    // within its block.
    EXPECT_EQ(fadFree(fd, 88), 0);
    EXPECT_EQ(logRecordCount(), 0);
}

// A block larger than FAD_MAX_BLOCK is legal when its trailer confirms the size. Sanity check,
// walk, free and reuse all have to agree on that, or records behind it would be lost.
TEST_F(FallocTest, BlockAboveTheLimitIsAcceptedWhereverItIsMet)
{
    FD_t fd = open("");
    ASSERT_NE(fd, nullptr);
    const unsigned big = FAD_MAX_BLOCK;  // needs a block of the limit plus 64
    const unsigned bigBlock = FAD_MAX_BLOCK + 64;
    ASSERT_EQ(fadAlloc(fd, 10), 24u);
    ASSERT_EQ(fadAlloc(fd, big), 88u);
    // The big block starts at 72, so the next header lies bigBlock bytes further on, and its data
    // 16 bytes after that.
    const unsigned after = 72 + bigBlock + 16;
    ASSERT_EQ(fadAlloc(fd, 10), after);
    // Record data that looks like a sound block header must not be taken
    // for one.
    const FadBlockHeader lookalike = {64, 0, 0, 0};
    // Offset 392 is inside the big block's data and on the 64-byte grid. A walk that took the big
    // header for damaged would search in 64-byte steps, stop here and hand out 408.
    ASSERT_EQ(fadPwrite(fd, &lookalike, sizeof lookalike, 72 + 5 * 64), static_cast<ssize_t>(sizeof lookalike));

    FadBlockHeader h;
    ASSERT_EQ(fadPread(fd, &h, sizeof h, 72), static_cast<ssize_t>(sizeof h));
    EXPECT_EQ(h.size, bigBlock);
    EXPECT_EQ(fadSanity(fd, 72, &h, 0), 0);
    EXPECT_EQ(fadDataSize(fd, 88), bigBlock - 24);
    EXPECT_EQ(walk(fd), (std::vector<unsigned>{24, 88, after}));

    // Freeing leaves the data alone, so the false header is still there when the next walk steps
    // over the free block.
    EXPECT_EQ(fadFree(fd, 88), 0);
    EXPECT_EQ(walk(fd), (std::vector<unsigned>{24, after})) << "stepped over while free";
    EXPECT_EQ(fadAlloc(fd, big), 88u) << "and found on the list again";
    EXPECT_EQ(logRecordCount(), 0);

    // Without its trailer the same size is damage.
    const FadBlockTrailer wrong = {0, 0};
    // The trailer is the last 8 bytes of the block, hence bigBlock less 8 from its start.
    ASSERT_EQ(fadPwrite(fd, &wrong, sizeof wrong, 72 + bigBlock - 8), static_cast<ssize_t>(sizeof wrong));
    // h was read before the block was freed and reused, but the block came back whole, so its size
    // is still right and only the trailer decides.
    EXPECT_EQ(fadSanity(fd, 72, &h, 0), FAD_BAD_SIZE);
}

struct Sanity {
    const char* name;
    FadBlockHeader header;  // judged as the block at 72 of a 200-byte file
    // The sum of the FAD_BAD_ flags that apply, or 0 for a sound header.
    int defects;
};

void PrintTo(const Sanity& c, std::ostream* os) { *os << c.name; }

class SanityTest : public FallocTest, public ::testing::WithParamInterface<Sanity> {};

// The header is judged from memory and never written to the file, which supplies only its size and
// the bytes around the block.
TEST_P(SanityTest, FindsTheDefects)
{
    FD_t fd = open(image(0, {used(64), used(64), used(64)}));
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(fd->fadFileSize, 200);
    // With 0 as the last argument the verdict comes without a record; with 1 the same verdict is
    // also logged. Counting between the two calls shows that the first one was silent.
    EXPECT_EQ(fadSanity(fd, 72, &GetParam().header, 0), GetParam().defects);
    EXPECT_EQ(logRecordCount(), 0);
    EXPECT_EQ(fadSanity(fd, 72, &GetParam().header, 1), GetParam().defects);
    if (GetParam().defects != 0)
        EXPECT_EQ(logLastCode(), logCode(129, LOGPRI_WARNING));
    else
        EXPECT_EQ(logRecordCount(), 0);
}

// From 72 a block may have at most 128 bytes in a 200-byte file, and 192 would end at 264. The
// link 136 is sound, being 8 plus twice 64; 140 is off the grid, and 200 is on it but at the end
// of the file. In Everything each field has a defect, prev because 264 is past the end, so all the
// flags add up to 15.
INSTANTIATE_TEST_SUITE_P(
    Headers, SanityTest,
    ::testing::Values(Sanity{"Sound", {64, 8, 136, 0}, 0},
                      Sanity{"SoundFreeToTheEnd", {128, 0, 8, 1}, 0},
                      Sanity{"SizeZero", {0, 0, 0, 0}, FAD_BAD_SIZE},
                      Sanity{"SizeNotAMultipleOf64", {100, 0, 0, 0}, FAD_BAD_SIZE},
                      Sanity{"SizePastTheEnd", {192, 0, 0, 0}, FAD_BAD_SIZE},
                      Sanity{"SizeAboveTheLimit", {FAD_MAX_BLOCK + 64, 0, 0, 0}, FAD_BAD_SIZE},
                      Sanity{"NextBelowNine", {64, 4, 0, 1}, FAD_BAD_NEXT},
                      Sanity{"NextMisaligned", {64, 140, 0, 1}, FAD_BAD_NEXT},
                      Sanity{"NextPastTheEnd", {64, 200, 0, 1}, FAD_BAD_NEXT},
                      Sanity{"PrevMisaligned", {64, 0, 9, 1}, FAD_BAD_PREV},
                      Sanity{"IsFreeTwo", {64, 0, 0, 2}, FAD_BAD_ISFREE},
                      Sanity{"Everything", {3, 1, 264, 7}, 15}),
    [](const ::testing::TestParamInfo<Sanity>& info) { return std::string(info.param.name); });

// A layer whose write number failAt lands only half of its bytes, and with
// failRest so does every later one.
IoVector failingVector;
int writeCount;
// Counted from 1; 0 means that no write fails.
int failAt;
bool failRest;

// Passes writes on to fdio and keeps count. A failing write leaves real bytes behind, as a full
// disk might, so the allocator has something to undo.
ssize_t failingWrite(FD_t fd, const void* buf, size_t count)
{
    ++writeCount;
    if (failAt != 0 && (writeCount == failAt || (failRest && writeCount > failAt))) {
        // A write of 8 bytes puts 4 in the file and returns 4. The caller sees a short count, not
        // -1, and must treat that as failure too.
        ssize_t half = fdio->write(fd, buf, count / 2);
        return half < 0 ? half : std::min<ssize_t>(half, static_cast<ssize_t>(count / 2));
    }
    return fdio->write(fd, buf, count);
}

// Called after open, so writes made while opening the file are neither counted nor made to fail.
void installFailingWrites(FD_t fd, int at, bool rest)
{
    // A copy of fadio with only write replaced, so its other operations work as usual.
    failingVector = *fadio;
    failingVector.write = failingWrite;
    writeCount = 0;
    failAt = at;
    failRest = rest;
    fdSetIo(fd, &failingVector);
}

struct Change {
    const char* name;
    std::string image;
    Step step;     // its result is the one on success
    bool cutBack;  // undone by cutting the file back, not by writes
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class FailedWriteTest : public FallocTest, public ::testing::WithParamInterface<Change> {
protected:
    // Runs the change; true when it succeeded.
    bool apply(FD_t fd)
    {
        const Step& s = GetParam().step;
        if (s.kind == Step::Alloc) {
            unsigned got = fadAlloc(fd, s.arg);
            // A wrong offset would otherwise pass as success, since only 0 stands for failure.
            EXPECT_TRUE(got == 0 || got == s.result) << got;
            return got != 0;
        }
        return fadFree(fd, s.arg) == 0;
    }
};

// Repeats the change on a fresh file with write 1 failing, then write 2, and so on, until at lies
// beyond the last write and the change succeeds. Every step of the change is thus interrupted
// once.
TEST_P(FailedWriteTest, LeavesTheFileAsItWas)
{
    const std::string& start = GetParam().image;
    int failures = 0;
    for (int at = 1;; at++) {
        SCOPED_TRACE("write " + std::to_string(at) + " fails");
        FD_t fd = open(start);
        ASSERT_NE(fd, nullptr);
        // Taken before the change, because the descriptor's copy of the list head has to be
        // restored along with the file.
        const int32_t firstFree = fd->fadFirstFree;
        installFailingWrites(fd, at, false);
        if (apply(fd))
            break;
        failures++;
        EXPECT_EQ(contents(), start);
        EXPECT_EQ(fd->fadFirstFree, firstFree);
        EXPECT_EQ(fd->fadFileSize, static_cast<int32_t>(start.size()));
        // A failure that was fully undone is not damage, so nothing is logged.
        EXPECT_EQ(logRecordCount(), 0) << logLastText();
        // Stops the loop if the change keeps failing for some other reason.
        ASSERT_LT(at, 100);
    }
    EXPECT_GE(failures, 3) << "every write of the change can fail";
}

TEST_P(FailedWriteTest, UndoThatFailsTooIsReported)
{
    FD_t fd = open(GetParam().image);
    ASSERT_NE(fd, nullptr);
    // Write 1 lands whole, so there is something to undo; write 2 fails, and so do the writes that
    // would restore the old bytes.
    installFailingWrites(fd, 2, true);
    EXPECT_FALSE(apply(fd));
    // Cutting the file back needs no write, so this undo works even while every write fails.
    if (GetParam().cutBack) {
        EXPECT_EQ(contents(), GetParam().image) << "a new block is undone by cutting the file";
        EXPECT_EQ(logRecordCount(), 0);
        return;
    }
    ASSERT_GE(logRecordCount(), 1);
    EXPECT_EQ(logLastCode(), FAD_DAMAGED);
    EXPECT_NE(strstr(logLastText(), "cannot undo a failed write at offset"), nullptr) << logLastText();
}

// The cases differ in what has to be relinked. Taking the block at 72 from the middle touches the
// neighbours at 8 and 200, while taking or adding a block at the head also changes the first free
// offset in the file header.
INSTANTIATE_TEST_SUITE_P(
    Changes, FailedWriteTest,
    ::testing::Values(
        Change{"AllocFromTheMiddleOfTheList",
               image(8, {freed(64, 72, 0), freed(128, 200, 8), freed(64, 0, 72)}), alloc(100, 88), false},
        Change{"AllocFromTheHeadOfTheList", image(8, {freed(128, 136, 0), freed(64, 0, 8)}), alloc(100, 24), false},
        Change{"AllocAtTheEnd", image(0, {used(64)}), alloc(100, 88), true},
        Change{"FreeIntoTheMiddle", image(8, {freed(64, 136, 0), used(64), freed(64, 0, 8)}), release(88), false},
        Change{"FreeAtTheHead", image(72, {used(64), freed(64, 0, 0)}), release(24), false},
        Change{"FreeOfTheOnlyBlock", image(0, {used(64)}), release(24), false}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

}  // namespace
