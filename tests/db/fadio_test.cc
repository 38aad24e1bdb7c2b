// The allocator's file layer: opening, creating and refusing files, the
// registration behind Fopen's ".fadio" mode, and positioned reads and writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "db/fadimage.h"
#include "falloc.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

using fadimage::word;

// The file header of an allocator file without blocks: the bytes of 0x02050920 in little-endian
// order, then a first-free offset of 0. The explicit length 8 is needed because a string built
// from the literal alone would end at its first zero byte.
const std::string kEmptyImage = std::string("\x20\x09\x05\x02\0\0\0\0", 8);

// Each test gets its own temporary directory. fadInit runs before every test because TearDown
// resets the I/O state, so no test depends on what an earlier one set up.
class FadioTest : public ::testing::Test {
protected:
    void SetUp() override { fadInit(); }
    void TearDown() override
    {
        vokioResetState();
        logReset();
    }
    TempDir dir;
};

TEST_F(FadioTest, NewFileIsExactlyTheFileHeader)
{
    const std::string path = dir.file("packages.vok");
    FD_t fd = fadOpen(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fdGetIo(fd), fadio);
    EXPECT_EQ(fd->fadFileSize, 8);
    EXPECT_EQ(fd->fadFirstFree, 0);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(readFile(path), kEmptyImage);
}

TEST_F(FadioTest, ReopenReadsFirstFreeAndSize)
{
    // The used block takes offsets 8 to 71, so the free block starts at 72, which is the value the
    // header states. The whole file is 8 + 64 + 128 = 200 bytes.
    const std::string image = fadimage::image(72, {fadimage::used(64), fadimage::freed(128, 0, 0)});
    const std::string path = dir.write("packages.vok", image);
    FD_t fd = fadOpen(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->fadFirstFree, 72);
    EXPECT_EQ(fd->fadFileSize, static_cast<int32_t>(image.size()));
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(readFile(path), image) << "opening changes nothing";
}

TEST_F(FadioTest, FopenWithTheLayerNameOpensThroughTheAllocator)
{
    const std::string path = dir.file("packages.vok");
    FD_t fd = Fopen(path.c_str(), "w+.fadio");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fdGetIo(fd), fadio);
    EXPECT_EQ(fd->fadFileSize, 8);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(readFile(path), kEmptyImage);
}

TEST_F(FadioTest, LayerIsThePlainLayerWithItsOwnOpen)
{
    ASSERT_NE(fadio, nullptr);
    // Only open differs from fdio; reads, writes, seeks and closes of an allocator file go through
    // the same functions as a plain one.
    EXPECT_EQ(fadio->open, &fadOpen);
    EXPECT_EQ(fadio->read, fdio->read);
    EXPECT_EQ(fadio->write, fdio->write);
    EXPECT_EQ(fadio->seek, fdio->seek);
    EXPECT_EQ(fadio->close, fdio->close);
    EXPECT_EQ(fadio->fileno, fdio->fileno);
    EXPECT_EQ(fadio->unlink, fdio->unlink);
}

struct Refusal {
    const char* name;
    bool exists;          // whether the file is written before the open
    // Ignored when exists is false, since no file is written then.
    std::string content;  // its bytes
    int flags;
};

// Makes GoogleTest show the case's name in place of the struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class FadioRefusalTest : public FadioTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FadioRefusalTest, OpenGivesNullAndLeavesTheFile)
{
    const Refusal& r = GetParam();
    std::string path = dir.file("packages.vok");
    if (r.exists)
        dir.write("packages.vok", r.content);
    EXPECT_EQ(fadOpen(path.c_str(), r.flags, 0644), nullptr);
    // Comparing the bytes also catches an open that writes a new header into the file before it
    // fails.
    if (r.exists)
        EXPECT_EQ(readFile(path), r.content);
    else
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing created";
}

// WrongMagic is off by one in the first word, and ShorterThanTheHeader has 4 of the 8 header
// bytes. An empty file is refused here under O_RDONLY.
INSTANTIATE_TEST_SUITE_P(
    Files, FadioRefusalTest,
    ::testing::Values(Refusal{"WriteOnly", true, kEmptyImage, O_WRONLY},
                      Refusal{"WriteOnlyCreate", false, "", O_WRONLY | O_CREAT | O_TRUNC},
                      Refusal{"Missing", false, "", O_RDWR},
                      Refusal{"WrongMagic", true, word(0x02050921) + word(0), O_RDWR},
                      Refusal{"ShorterThanTheHeader", true, word(0x02050920), O_RDWR},
                      Refusal{"EmptyReadOnly", true, "", O_RDONLY}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(FadioTest, StandardInputIsNotOpenedReadWrite)
{
    EXPECT_EQ(fadOpen("-", O_RDWR, 0), nullptr);
}

TEST_F(FadioTest, PositionedReadAndWrite)
{
    const std::string path = dir.file("packages.vok");
    FD_t fd = fadOpen(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(fd, nullptr);
    // The file ends at 8 after the open, so this write leaves a gap at 8 to 19 and moves the end
    // to 26.
    EXPECT_EQ(fadPwrite(fd, "abcdef", 6, 20), 6);
    // Replaces "cd" at 22 and 23 and leaves its neighbours alone.
    EXPECT_EQ(fadPwrite(fd, "XY", 2, 22), 2);
    char buf[8] = {};
    EXPECT_EQ(fadPread(fd, buf, 6, 20), 6);
    EXPECT_EQ(std::string(buf, 6), "abXYef");
    // From 24 to the end at 26 only two bytes remain.
    EXPECT_EQ(fadPread(fd, buf, 8, 24), 2) << "a read at the end is short";
    EXPECT_EQ(fadPread(fd, buf, 4, -1), -1) << "a failed seek";
    EXPECT_EQ(fadPwrite(fd, buf, 4, -1), -1);
    EXPECT_EQ(Fclose(fd), 0);
    EXPECT_EQ(readFile(path).substr(20), "abXYef");
}

}  // namespace
