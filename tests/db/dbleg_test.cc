// The single-file backend under the database object: adding, walking,
// rewriting and removing records in "packages.vok", the bytes the allocator
// leaves there, damaged files, the file lock and temporary indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <db.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "db/dbsupport.h"
#include "db/fadimage.h"
#include "db/killpoints.h"
#include "dbadd.h"
#include "dbleg.h"
#include "falloc.h"
#include "hdrutil.h"
#include "header.h"
#include "matchiter.h"
#include "support/pkgwriter.h"
#include "support/tempdir.h"
#include "vokio_internal.h"
#include "voktag.h"

namespace {

using dbsupport::define;
using dbsupport::logged;
using fadimage::putWord;
using fadimage::word;
using fadimage::wordAt;

// A header blob with what a record needs (name, version, release, build
// time), padded by a description of `pad` bytes, with file names when given;
// with a region as the library writes them, or without as old databases
// hold them.
std::string recordBlob(const std::string& name, size_t pad = 0, const std::vector<std::string>& files = {},
                       bool withBuildTime = true, bool legacy = false)
{
    std::vector<pkgw::Entry> entries = {
        pkgw::stringEntry(VOKTAG_NAME, name),
        pkgw::stringEntry(VOKTAG_VERSION, "1.0"),
        pkgw::stringEntry(VOKTAG_RELEASE, "1"),
    };
    if (withBuildTime)
        entries.push_back(pkgw::int32Entry(VOKTAG_BUILDTIME, {1000000}));
    if (pad)
        entries.push_back(pkgw::stringEntry(VOKTAG_DESCRIPTION, std::string(pad, 'd')));
    if (!files.empty())
        entries.push_back(pkgw::stringArrayEntry(VOKTAG_OLDFILENAMES, files));
    return legacy ? pkgw::legacyBlob(entries) : pkgw::regionBlob(VOKTAG_HEADERIMMUTABLE, entries);
}

// The block size the allocator gives n data bytes.
uint32_t blockSize(size_t n)
{
    return static_cast<uint32_t>((n + 24 + 63) / 64 * 64);
}

// One block of a hand-made file: its header words, data and trailer.
struct Block {
    uint32_t size;
    std::string data;
    uint32_t isFree = 0;
    uint32_t freeNext = 0;
    uint32_t freePrev = 0;
    uint32_t headerSize = 0;  // written in the header instead of size when nonzero
};

Block usedBlock(const std::string& data)
{
    return {blockSize(data.size()), data};
}

std::string fileImage(uint32_t firstFree, const std::vector<Block>& blocks)
{
    std::string s = word(FAD_MAGIC) + word(firstFree);
    for (const Block& b : blocks) {
        std::string block = word(b.headerSize ? b.headerSize : b.size) + word(b.freeNext) + word(b.freePrev) +
                            word(b.isFree) + b.data;
        block.resize(b.size - 8, '\0');
        s += block + word(b.size) + word(b.isFree);
    }
    return s;
}

// The data offsets of the blocks of an image made by fileImage.
std::vector<uint32_t> dataOffsets(const std::vector<Block>& blocks)
{
    std::vector<uint32_t> offsets;
    uint32_t at = FAD_FIRST_BLOCK;
    for (const Block& b : blocks) {
        offsets.push_back(at + 16);
        at += b.size;
    }
    return offsets;
}

std::string nameOf(const void* blob)
{
    Header* h = hdrCopyLoad(blob);
    if (h == nullptr)
        return "<unloadable>";
    const void* data = nullptr;
    int32_t type = 0;
    std::string name = hdrGetEntry(h, VOKTAG_NAME, &type, &data, nullptr) ? static_cast<const char*>(data) : "";
    hdrFree(h);
    return name;
}

// One step of a walk: the instance and the name of its record, "" when
// the step gave no record.
struct Step {
    uint32_t instance;
    std::string name;
    bool operator==(const Step&) const = default;
};

void PrintTo(const Step& s, std::ostream* os)
{
    *os << s.instance << ":" << (s.name.empty() ? "-" : s.name);
}

std::vector<std::string> strings(Header* h, int32_t tag);

class LegacyTest : public dbsupport::DbTest {
protected:
    static constexpr const char* kNone = "<no record>";

    void SetUp() override
    {
        dbsupport::DbTest::SetUp();
        define("_dbapi", "1");
    }
    void TearDown() override
    {
        vokdbClose(db_);
        db_ = nullptr;
        dbsupport::DbTest::TearDown();
    }
    std::string packagesFile() const { return indexFile("packages.vok"); }

    // Opens the database (api 1) and its Packages index.
    DbIndex* openPackages(int mode = O_RDWR | O_CREAT)
    {
        EXPECT_EQ(openDatabase(nullptr, nullptr, 1, &db_, mode, 0644, 0), 0) << logged();
        if (db_ == nullptr)
            return nullptr;
        DbIndex* dbi = dbiOpenIndex(db_, DBI_PACKAGES, 0);
        EXPECT_NE(dbi, nullptr);
        return dbi;
    }
    DbIndex* openImage(const std::string& bytes, int mode = O_RDWR)
    {
        dir_.write("db/packages.vok", bytes);
        return openPackages(mode);
    }

    // A get with a 4-byte key; *datalen goes in as the request's length.
    int getWord(DbIndex* dbi, uint32_t word, void** data, size_t* datalen, DbCursor cursor = nullptr)
    {
        void* key = &word;
        size_t keylen = sizeof word;
        *data = nullptr;
        return dbiGetKey(dbi, cursor, &key, &keylen, data, datalen, 0);
    }

    // What adding a package does with the Packages index: reserve a block
    // through record 0, then write the header as the new instance.
    uint32_t add(DbIndex* dbi, const std::string& blob)
    {
        DbCursor cursor = nullptr;
        EXPECT_EQ(dbiOpenCursor(dbi, &cursor, DBI_WRITECURSOR), 0);
        void* data = nullptr;
        size_t datalen = blob.size();
        int rc = getWord(dbi, 0, &data, &datalen, cursor);
        EXPECT_EQ(rc, 0) << logged();
        uint32_t instance = 1;
        if (rc == 0 && data && datalen == 4) {
            memcpy(&instance, data, 4);
            instance++;
        }
        const uint32_t zero = 0;
        uint32_t counter = instance;
        EXPECT_EQ(dbiPutKey(dbi, cursor, &zero, sizeof zero, &counter, sizeof counter, 0), 0);
        EXPECT_EQ(dbiCloseCursor(dbi, cursor, DBI_WRITECURSOR), 0);
        EXPECT_EQ(put(dbi, instance, blob), 0) << logged();
        return instance;
    }
    int put(DbIndex* dbi, uint32_t instance, const std::string& blob)
    {
        return dbiPutKey(dbi, nullptr, &instance, sizeof instance, blob.data(), blob.size(), 0);
    }
    int remove(DbIndex* dbi, uint32_t instance)
    {
        return dbiDeleteKey(dbi, nullptr, &instance, sizeof instance, 0);
    }
    // The record of one instance loaded as a header (hdrFree it), with the
    // length handed out; NULL when there is none or it does not load.
    Header* loadRecord(DbIndex* dbi, uint32_t instance, size_t* datalen = nullptr)
    {
        void* data = nullptr;
        size_t length = 0;
        if (getWord(dbi, instance, &data, &length) != 0 || data == nullptr)
            return nullptr;
        Header* h = hdrCopyLoad(data);
        free(data);
        if (datalen)
            *datalen = length;
        return h;
    }
    // The record of one instance by its key: its name, "" when one is stored
    // there but cannot be read, kNone when no record is stored there.
    std::string get(DbIndex* dbi, uint32_t instance)
    {
        void* data = nullptr;
        size_t datalen = 0;
        int rc = getWord(dbi, instance, &data, &datalen);
        if (rc == DB_NOTFOUND && data == nullptr)
            return kNone;
        EXPECT_EQ(rc, 0);
        std::string name = data ? nameOf(data) : "";
        free(data);
        return name;
    }
    // Every step of a walk with a private cursor, made as the database's
    // readers make it: gets without a key until the end, which the backend
    // reports as Berkeley DB does. Each step moves on by one block at
    // least, so a walk longer than the file has blocks never ends: it
    // fails rather than hangs.
    std::vector<Step> walk(DbIndex* dbi)
    {
        const size_t bound = static_cast<size_t>(static_cast<FD_t>(dbi->handle)->fadFileSize) / 64 + 1;
        DbCursor cursor = nullptr;
        EXPECT_EQ(dbiOpenCursor(dbi, &cursor, DBI_ITERATOR), 0);
        std::vector<Step> steps;
        for (;;) {
            void* key = nullptr;
            size_t keylen = 0;
            void* data = nullptr;
            size_t datalen = 0;
            const int rc = dbiGetKey(dbi, cursor, &key, &keylen, &data, &datalen, 0);
            if (rc == DB_NOTFOUND) {
                EXPECT_EQ(key, nullptr) << "the end hands out no key";
                EXPECT_EQ(data, nullptr) << "the end hands out no data";
                break;
            }
            EXPECT_EQ(rc, 0) << logged();
            if (rc != 0)
                break;
            if (steps.size() == bound) {
                ADD_FAILURE() << "the walk does not end: " << ::testing::PrintToString(steps);
                free(data);
                break;
            }
            uint32_t instance = 0;
            if (key && keylen == 4)
                memcpy(&instance, key, 4);
            EXPECT_NE(instance, 0u) << "step " << steps.size() << " hands out no record";
            if (data) {
                Header* h = hdrCopyLoad(data);
                EXPECT_NE(h, nullptr);
                EXPECT_EQ(datalen, hdrSizeOnDisk(h, HDR_MAGIC_NO)) << "data length of record " << instance;
                hdrFree(h);
            }
            steps.push_back({instance, data ? nameOf(data) : ""});
            free(data);
        }
        void* key = nullptr;
        size_t keylen = 0;
        void* data = nullptr;
        size_t datalen = 0;
        EXPECT_EQ(dbiGetKey(dbi, cursor, &key, &keylen, &data, &datalen, 0), DB_NOTFOUND)
            << "a step past the end starts the walk again";
        free(data);
        EXPECT_EQ(dbiCloseCursor(dbi, cursor, DBI_ITERATOR), 0);
        return steps;
    }

    Database* db_ = nullptr;
};

TEST_F(LegacyTest, ApiOneOpensPackagesInItsOwnFileAndNoOtherIndex)
{
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    EXPECT_EQ(db_->api, 1);
    EXPECT_EQ(dbi->api, 1);
    EXPECT_EQ(dbi->backend, &db1vec);
    EXPECT_EQ(readFile(packagesFile()), word(FAD_MAGIC) + word(0));

    EXPECT_EQ(dbiOpenIndex(db_, VOKTAG_NAME, 0), nullptr);
    EXPECT_NE(logged().find("cannot open Name index using db1 - Invalid argument (22)"), std::string::npos)
        << logged();
    EXPECT_EQ(DbBackendTable[0], &db1vec);
    EXPECT_EQ(DbBackendTable[1], &db1vec);
}

TEST_F(LegacyTest, FileIsFoundBelowTheRootUnlessTheDatabaseWorksInsideIt)
{
    const std::string root = dir_.file("root");
    ASSERT_TRUE(std::filesystem::create_directories(root + home_));
    dbiTagsInit();
    for (int chrootDone : {0, 1}) {
        Database* db = newDatabase(root.c_str(), nullptr, O_RDWR | O_CREAT, 0644, 0);
        ASSERT_NE(db, nullptr);
        db->api = 1;
        db->chrootDone = chrootDone;
        EXPECT_NE(dbiOpenIndex(db, DBI_PACKAGES, 0), nullptr) << logged();
        EXPECT_EQ(vokdbClose(db), 0);
    }
    struct stat st;
    EXPECT_EQ(stat((root + home_ + "/packages.vok").c_str(), &st), 0) << "below the root";
    EXPECT_EQ(stat(packagesFile().c_str(), &st), 0) << "inside the root";
}

TEST_F(LegacyTest, ReadOnlyOpenOfAMissingFileFailsAndCreatesNothing)
{
    Database* db = nullptr;
    EXPECT_EQ(openDatabase(nullptr, nullptr, 1, &db, O_RDONLY, 0644, 0), -2);
    EXPECT_EQ(db, nullptr);
    struct stat st;
    EXPECT_NE(stat(packagesFile().c_str(), &st), 0);
    EXPECT_NE(logged().find("No such file or directory (2)"), std::string::npos) << logged();
}

TEST_F(LegacyTest, AddedRecordsAreBlocksWhoseDataOffsetIsTheInstance)
{
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    const std::string a = recordBlob("alpha", 100);
    const std::string b = recordBlob("beta");
    EXPECT_EQ(add(dbi, a), 24u);
    const uint32_t sizeA = blockSize(a.size());
    EXPECT_EQ(add(dbi, b), 8 + sizeA + 16);
    EXPECT_EQ(walk(dbi), (std::vector<Step>{{24, "alpha"}, {8 + sizeA + 16, "beta"}}));

    Fflush(static_cast<FD_t>(dbi->handle));
    const std::string bytes = readFile(packagesFile());
    const uint32_t sizeB = blockSize(b.size());
    ASSERT_EQ(bytes.size(), 8 + sizeA + sizeB);
    const std::string expected = fileImage(0, {usedBlock(a), usedBlock(b)});
    EXPECT_EQ(bytes, expected);
}

TEST_F(LegacyTest, RemovedRecordLeavesTheWalkAndItsBlockIsReused)
{
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    const uint32_t a = add(dbi, recordBlob("alpha"));
    const uint32_t b = add(dbi, recordBlob("beta"));
    const uint32_t c = add(dbi, recordBlob("gamma"));

    EXPECT_EQ(remove(dbi, b), 0);
    EXPECT_EQ(walk(dbi), (std::vector<Step>{{a, "alpha"}, {c, "gamma"}}));
    EXPECT_EQ(get(dbi, b), kNone);
    const std::string bytes = readFile(packagesFile());
    EXPECT_EQ(wordAt(bytes, 4), b - 16) << "the file header's first free block";
    EXPECT_EQ(wordAt(bytes, b - 16 + 12), 1u) << "isFree in the block header";

    EXPECT_EQ(remove(dbi, b), EINVAL);
    EXPECT_NE(logged().find("already free"), std::string::npos) << logged();

    EXPECT_EQ(add(dbi, recordBlob("delta")), b);
    EXPECT_EQ(walk(dbi), (std::vector<Step>{{a, "alpha"}, {b, "delta"}, {c, "gamma"}}));
    EXPECT_EQ(get(dbi, c), "gamma");
}

TEST_F(LegacyTest, RecordLargerThanTheBlockSizeLimitStaysInTheWalk)
{
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    const std::string large = recordBlob("large", FAD_MAX_BLOCK + 4096);
    const uint32_t a = add(dbi, recordBlob("alpha"));
    const uint32_t l = add(dbi, large);
    const uint32_t b = add(dbi, recordBlob("beta"));
    EXPECT_GT(blockSize(large.size()), FAD_MAX_BLOCK);
    EXPECT_EQ(walk(dbi), (std::vector<Step>{{a, "alpha"}, {l, "large"}, {b, "beta"}})) << logged();
    EXPECT_EQ(remove(dbi, l), 0);
    EXPECT_EQ(walk(dbi), (std::vector<Step>{{a, "alpha"}, {b, "beta"}}));
}

TEST_F(LegacyTest, RewriteThatFitsItsBlockStaysInPlace)
{
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    const uint32_t a = add(dbi, recordBlob("alpha", 40));
    const uint32_t b = add(dbi, recordBlob("beta"));
    const size_t fileSize = readFile(packagesFile()).size();

    EXPECT_EQ(put(dbi, a, recordBlob("alpha2")), 0);
    EXPECT_EQ(walk(dbi), (std::vector<Step>{{a, "alpha2"}, {b, "beta"}}));
    EXPECT_EQ(readFile(packagesFile()).size(), fileSize);
}

TEST_F(LegacyTest, RecordWhoseRegionHasNoTrailerComesOutWholeWithItsOwnProvide)
{
    // A region record with offset 0 covers every record and has no trailer.
    // The record goes out with its own provide added behind the region: the
    // blob must load at the length handed out, the provide kept apart.
    const std::string store = std::string("alpha\0" "1.0\0" "1\0\0\0\0\0", 16) + pkgw::be32(1000000);
    const std::string blob = pkgw::rawBlob({{VOKTAG_HEADERIMAGE, VOK_BIN_TYPE, 0, 16},
                                            {VOKTAG_NAME, VOK_STRING_TYPE, 0, 1},
                                            {VOKTAG_VERSION, VOK_STRING_TYPE, 6, 1},
                                            {VOKTAG_RELEASE, VOK_STRING_TYPE, 10, 1},
                                            {VOKTAG_BUILDTIME, VOK_INT32_TYPE, 16, 1}},
                                           store);
    DbIndex* dbi = openImage(fileImage(0, {usedBlock(blob)}));
    ASSERT_NE(dbi, nullptr);
    EXPECT_EQ(walk(dbi), (std::vector<Step>{{24, "alpha"}}));
    size_t datalen = 0;
    Header* h = loadRecord(dbi, 24, &datalen);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(hdrSizeOnDisk(h, HDR_MAGIC_NO), datalen);
    EXPECT_EQ(strings(h, VOKTAG_PROVIDENAME), std::vector<std::string>{"alpha"});
    hdrFree(h);
}

TEST_F(LegacyTest, RewriteLargerThanItsBlockMovesToANewBlock)
{
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    const uint32_t a = add(dbi, recordBlob("alpha"));
    const uint32_t b = add(dbi, recordBlob("beta"));
    const std::string before = readFile(packagesFile());
    const std::string larger = recordBlob("alpha", 500);

    EXPECT_EQ(put(dbi, a, larger), 0) << logged();

    const std::string after = readFile(packagesFile());
    const uint32_t moved = static_cast<uint32_t>(before.size()) + 16;
    ASSERT_EQ(after.size(), before.size() + blockSize(larger.size()));
    EXPECT_EQ(after.substr(b - 16, before.size() - (b - 16)), before.substr(b - 16))
        << "the block after the record is untouched";
    EXPECT_EQ(after.substr(moved, larger.size()), larger);
    EXPECT_EQ(wordAt(after, a - 16 + 12), 1u) << "the old block is free";
    EXPECT_EQ(walk(dbi), (std::vector<Step>{{b, "beta"}, {moved, "alpha"}}));
    EXPECT_EQ(get(dbi, a), kNone);
}

TEST_F(LegacyTest, WriteToAnOffsetThatIsNoRecordIsRefused)
{
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    const uint32_t a = add(dbi, recordBlob("alpha"));
    const std::string before = readFile(packagesFile());
    for (uint32_t offset : {a + 64 * 100, a - 8, a + 1}) {
        EXPECT_EQ(put(dbi, offset, recordBlob("stray")), EINVAL) << offset;
        EXPECT_EQ(get(dbi, offset), kNone) << offset;
    }
    EXPECT_EQ(readFile(packagesFile()), before);
    std::string cut = recordBlob("short");
    EXPECT_EQ(dbiPutKey(dbi, nullptr, &a, sizeof a, cut.data(), cut.size() - 1, 0), EINVAL)
        << "a blob longer than the data given";
}

// Package removal over the single-file backend. An instance that holds no
// record (0, the counter's key, included) is not read from the file: the
// remove says it cannot read the header there and changes nothing; only a
// stored record that cannot be read is reported as damage.
class LegacyRemove : public LegacyTest {
protected:
    void SetUp() override
    {
        LegacyTest::SetUp();
        ASSERT_NE(openPackages(), nullptr);
    }
    void addPackage(const std::string& name)
    {
        const std::string blob = recordBlob(name);
        Header* h = hdrCopyLoad(blob.data());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(vokdbAddPackage(db_, -1, h), 0) << logged();
        hdrFree(h);
    }
    // The packages a walk over Packages gives, in order.
    std::vector<Step> packages()
    {
        std::vector<Step> steps;
        MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, nullptr, 0);
        while (Header* h = vokdbIteratorNext(mi)) {
            const char* name = nullptr;
            hdrGetNVR(h, &name, nullptr, nullptr);
            steps.push_back({vokdbIteratorOffset(mi), name ? name : ""});
        }
        vokdbIteratorFree(mi);
        return steps;
    }
    void clearLog()
    {
        logReset();
        logSetCallback(dbsupport::keepRecords);
    }
};

TEST_F(LegacyRemove, WhatHoldsNoRecordIsNotReadAndNothingChanges)
{
    addPackage("alpha");
    addPackage("beta");
    const std::vector<Step> both = packages();
    ASSERT_EQ(both.size(), 2u);
    const uint32_t kept = both[0].instance;
    const uint32_t gone = both[1].instance;
    ASSERT_EQ(vokdbRemove(db_, 0, gone), 0) << logged();
    const std::string before = readFile(packagesFile());
    struct Case {
        const char* name;
        uint32_t instance;
    };
    const Case cases[] = {
        {"instance_0", 0},
        {"freed_record", gone},
        {"inside_a_record", kept + 4},
        {"file_header", 4},
        {"past_the_end", static_cast<uint32_t>(before.size()) + 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        EXPECT_EQ(vokdbRemove(db_, 0, c.instance), 1);
        char expected[64];
        snprintf(expected, sizeof expected, "    vokdbRemove: cannot read header at 0x%x\n", c.instance);
        EXPECT_EQ(logged(), expected);
        EXPECT_EQ(readFile(packagesFile()), before) << "the file changed";

        uint32_t key = c.instance;
        MatchIterator* mi = vokdbIteratorNew(db_, DBI_PACKAGES, &key, sizeof key);
        EXPECT_EQ(vokdbIteratorNext(mi), nullptr);
        vokdbIteratorFree(mi);
        EXPECT_EQ(logged(), expected) << "the iterator on the one record said more";
        EXPECT_EQ(readFile(packagesFile()), before) << "the iterator changed the file";
    }
    clearLog();
    EXPECT_EQ(packages(), (std::vector<Step>{{kept, "alpha"}}));
    EXPECT_EQ(logged(), "") << "the walk met a broken chain";
}

TEST_F(LegacyRemove, AStoredRecordThatCannotBeReadIsDamage)
{
    vokdbClose(db_);
    db_ = nullptr;
    const std::string garbage(200, '\x5a');
    ASSERT_NE(openImage(fileImage(0, {usedBlock(garbage)})), nullptr);
    const std::string before = readFile(packagesFile());
    clearLog();
    const uint32_t instance = FAD_FIRST_BLOCK + 16;
    EXPECT_EQ(vokdbRemove(db_, 0, instance), 1);
    EXPECT_NE(logged().find("vokdb: damaged header instance #24 retrieved, skipping.\n"), std::string::npos)
        << logged();
    EXPECT_NE(logged().find("vokdbRemove: cannot read header at 0x18\n"), std::string::npos) << logged();
    EXPECT_EQ(readFile(packagesFile()), before);
}

// A cursor walk of Packages over what removes and crashes leave in the
// file: it hands out every record once and then reports the end, as the
// walks over Berkeley DB indexes expect. A crash after a reservation leaves
// a used block of zeros, the record that was never written: between two
// records the walk repairs the chain over it, as the last block it is one
// step without a record.
struct CursorWalkCase {
    const char* name;
    const char* removed;  // the package removed first, or none
    enum { kNone, kReuse, kAppend } reserved;  // the reservation of an add that never wrote its record
    std::vector<std::string> steps;  // the names a walk gives; "" for the reserved block
};

void PrintTo(const CursorWalkCase& c, std::ostream* os)
{
    *os << c.name;
}

const CursorWalkCase kCursorWalkCases[] = {
    {"FewPackages", nullptr, CursorWalkCase::kNone, {"alpha", "beta", "gamma"}},
    {"RemoveLeftAFreeBlock", "beta", CursorWalkCase::kNone, {"alpha", "gamma"}},
    {"RemoveLeftTheLastBlockFree", "gamma", CursorWalkCase::kNone, {"alpha", "beta"}},
    {"CrashLeftAReusedBlockEmpty", "beta", CursorWalkCase::kReuse, {"alpha", "gamma"}},
    {"CrashLeftTheLastBlockReusedEmpty", "gamma", CursorWalkCase::kReuse, {"alpha", "beta", ""}},
    {"CrashLeftAnAppendedBlockEmpty", nullptr, CursorWalkCase::kAppend, {"alpha", "beta", "gamma", ""}},
};

class LegacyCursorWalk : public LegacyRemove, public ::testing::WithParamInterface<CursorWalkCase> {};

TEST_P(LegacyCursorWalk, HandsOutEveryRecordOnceAndEndsWithNotFound)
{
    const CursorWalkCase& c = GetParam();
    std::map<std::string, uint32_t> instances;
    for (const char* name : {"alpha", "beta", "gamma"}) {
        addPackage(name);
        instances[name] = packages().back().instance;
    }
    if (c.removed) {
        ASSERT_EQ(vokdbRemove(db_, 0, instances[c.removed]), 0) << logged();
    }
    if (c.reserved != CursorWalkCase::kNone) {
        DbIndex* dbi = dbiOpenIndex(db_, DBI_PACKAGES, 0);
        void* data = nullptr;
        size_t datalen = c.reserved == CursorWalkCase::kReuse ? recordBlob(c.removed).size() : 4000;
        ASSERT_EQ(getWord(dbi, 0, &data, &datalen), 0) << logged();
        uint32_t reserved = 0;
        memcpy(&reserved, data, sizeof reserved);
        instances[""] = reserved + 1;
        if (c.reserved == CursorWalkCase::kReuse) {
            EXPECT_EQ(instances[""], instances[c.removed]) << "the removed package's block is reused";
        }
    }
    // Opened again, as after the crash.
    vokdbClose(db_);
    db_ = nullptr;
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    if (c.reserved != CursorWalkCase::kNone) {
        const std::string bytes = readFile(packagesFile());
        const uint32_t block = instances[""] - 16;
        EXPECT_EQ(wordAt(bytes, block + 12), 0u) << "the reserved block is used";
        EXPECT_EQ(bytes.substr(block + 16, 64 - 24), std::string(64 - 24, '\0')) << "and holds no record";
    }

    std::vector<Step> expected;
    for (const std::string& name : c.steps)
        expected.push_back({instances[name], name});
    ASSERT_EQ(walk(dbi), expected) << logged();

    // The walk of the database's tests and the match iterator end too.
    std::vector<Step> walked;
    EXPECT_EQ(dbsupport::walkIndex(dbi,
                                   [&](const std::string& key, const std::string& data) {
                                       uint32_t instance = 0;
                                       if (key.size() == sizeof instance)
                                           memcpy(&instance, key.data(), sizeof instance);
                                       walked.push_back({instance, data.empty() ? "" : nameOf(data.data())});
                                   }),
              DB_NOTFOUND);
    EXPECT_EQ(walked, expected);
    std::vector<Step> headers;
    for (const Step& s : expected)
        if (!s.name.empty())
            headers.push_back(s);
    EXPECT_EQ(packages(), headers) << logged();
}

INSTANTIATE_TEST_SUITE_P(Files, LegacyCursorWalk, ::testing::ValuesIn(kCursorWalkCases),
                         [](const ::testing::TestParamInfo<CursorWalkCase>& info) { return info.param.name; });

// Crash safety of "remove A, add B", where B takes A's block: a child is
// killed before its k-th write to packages.vok for every k of the
// operation, and at random times during a loop of such replacements; the
// parent then opens what it left and walks it. The seam is the file's I/O
// vector: every write the allocator and the record writer make passes it.
class LegacyCrash : public LegacyRemove {
protected:
    void SetUp() override
    {
        LegacyRemove::SetUp();
        addPackage("alpha");
        addPackage("gone1");
        addPackage("omega");
        base_ = packages();
        ASSERT_EQ(base_.size(), 3u);
        closeDatabase();
        image_ = readFile(packagesFile());
    }
    void closeDatabase()
    {
        vokdbClose(db_);
        db_ = nullptr;
    }
    // Opens the database with its writes to packages.vok counted.
    bool openCounted()
    {
        if (openDatabase(nullptr, nullptr, 1, &db_, O_RDWR, 0644, 0) != 0)
            return false;
        DbIndex* dbi = dbiOpenIndex(db_, DBI_PACKAGES, 0);
        if (dbi == nullptr)
            return false;
        killpoints::countWritesOf(static_cast<FD_t>(dbi->handle));
        return true;
    }
    uint32_t instanceOf(const std::string& name)
    {
        for (const Step& s : packages())
            if (s.name == name)
                return s.instance;
        return 0;
    }
    // Removes one package and adds another of the same size: 0 on success.
    int remove(const std::string& name)
    {
        const uint32_t instance = instanceOf(name);
        return instance != 0 && vokdbRemove(db_, 0, instance) == 0 ? 0 : 1;
    }
    int add(const std::string& name)
    {
        const std::string blob = recordBlob(name);
        Header* h = hdrCopyLoad(blob.data());
        int rc = vokdbAddPackage(db_, -1, h);
        hdrFree(h);
        return rc == 0 ? 0 : 2;
    }
    int replace(const std::string& gone, const std::string& added)
    {
        int rc = remove(gone);
        return rc ? rc : add(added);
    }
    // Runs body in a child on the saved database, armed at killAt;
    // waitChild's status of it.
    template <class Body>
    int inChild(long killAt, Body body, std::optional<std::chrono::microseconds> killAfter = std::nullopt)
    {
        dir_.write("db/packages.vok", image_);
        return killpoints::runArmed(killAt, body, killAfter);
    }
    // Opens what a child left: the names a walk gives, after checking that
    // the file takes another package and that its free list is sound.
    std::vector<std::string> namesLeft()
    {
        clearLog();
        std::vector<std::string> names;
        if (openDatabase(nullptr, nullptr, 1, &db_, O_RDWR, 0644, 0) != 0) {
            ADD_FAILURE() << "the database does not open: " << logged();
            return names;
        }
        for (const Step& s : packages())
            names.push_back(s.name);
        addPackage("after");
        EXPECT_NE(instanceOf("after"), 0u) << logged();
        EXPECT_EQ(logged().find("corrupt"), std::string::npos) << logged();
        closeDatabase();
        return names;
    }

    std::vector<Step> base_;
    std::string image_;
};

size_t countOf(const std::vector<std::string>& names, const std::string& name)
{
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

TEST_F(LegacyCrash, KilledBeforeAnyWriteOfRemoveAndAddNeverBringsTheRemovedPackageBack)
{
    // Counted whole, in this process: the new package takes the old block.
    killpoints::arm(0);
    ASSERT_TRUE(openCounted());
    ASSERT_EQ(replace("gone1", "newb1"), 0) << logged();
    killpoints::disarm();
    const long writes = killpoints::calls();
    EXPECT_EQ(instanceOf("newb1"), base_[1].instance) << "the removed package's block is reused";
    closeDatabase();
    ASSERT_GT(writes, 4);

    for (long k = 1; k <= writes; k++) {
        SCOPED_TRACE("killed before write " + std::to_string(k) + " of " + std::to_string(writes));
        int status = inChild(k, [&] { return openCounted() ? replace("gone1", "newb1") : 3; });
        ASSERT_EQ(status, killpoints::kKilled);
        const std::vector<std::string> names = namesLeft();
        EXPECT_EQ(countOf(names, "alpha"), 1u);
        EXPECT_EQ(countOf(names, "omega"), 1u);
        // The remove's first write frees the record; the add's last one
        // writes the new record.
        EXPECT_EQ(countOf(names, "gone1"), k == 1 ? 1u : 0u);
        EXPECT_EQ(countOf(names, "newb1"), 0u);
    }
}

TEST_F(LegacyCrash, KilledAtRandomTimesInALoopOfReplacementsNeverBringsARemovedPackageBack)
{
    // Package i of the loop ("gone1" is 0) replaces package i - 1; the
    // child tells through shared memory which one it has removed.
    auto* removed = static_cast<volatile int*>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(removed, MAP_FAILED);
    auto nameOf = [](int i) {
        char name[16];
        snprintf(name, sizeof name, "x%04d", i);
        return i == 0 ? std::string("gone1") : std::string(name);
    };
    std::mt19937 rng(30);
    int reused = 0;
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        *removed = -1;
        const int delay = static_cast<int>(rng() % 40000);
        int status = inChild(
            0,
            [&] {
                if (!openCounted())
                    return 3;
                for (int i = 1; i < 10000; i++) {
                    if (remove(nameOf(i - 1)))
                        return 1;
                    *removed = i - 1;
                    if (add(nameOf(i)))
                        return 2;
                }
                return 4;
            },
            std::chrono::microseconds(delay));
        ASSERT_EQ(status, killpoints::kKilled);
        const std::vector<std::string> names = namesLeft();
        EXPECT_EQ(countOf(names, "alpha"), 1u);
        EXPECT_EQ(countOf(names, "omega"), 1u);
        EXPECT_LE(names.size(), 3u) << "more than one of the loop's packages: " << ::testing::PrintToString(names);
        for (int i = 0; i <= *removed; i++)
            EXPECT_EQ(countOf(names, nameOf(i)), 0u) << nameOf(i) << " was removed";
        reused += *removed >= 1;
    }
    EXPECT_GT(reused, 0) << "no kill came after a block was reused";
    munmap(const_cast<int*>(removed), sizeof(int));
}

// Records of old databases come out as the library writes headers today:
// with their own provide, and a file list made absolute and compressed.
struct ReadBackCase {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> expected;
};

void PrintTo(const ReadBackCase& c, std::ostream* os)
{
    *os << c.name;
}

const ReadBackCase kReadBackCases[] = {
    {"RelativeNamesBecomeAbsolute", {"usr/bin/a", "/etc/b", "var/c"}, {"/usr/bin/a", "/etc/b", "/var/c"}},
    {"AbsoluteNamesStay", {"/usr/bin/a", "/usr/bin/b"}, {"/usr/bin/a", "/usr/bin/b"}},
    {"NoFileList", {}, {}},
};

std::vector<std::string> strings(Header* h, int32_t tag)
{
    int32_t type = 0;
    const void* data = nullptr;
    int32_t count = 0;
    if (!hdrGetEntry(h, tag, &type, &data, &count))
        return {};
    const char* const* p = static_cast<const char* const*>(data);
    std::vector<std::string> out(p, p + count);
    hdrFreeData(data, type);
    return out;
}

class LegacyReadBack : public LegacyTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(LegacyReadBack, GivesTheSelfProvideAndACompressedAbsoluteFileList)
{
    const ReadBackCase& c = GetParam();
    const std::string blob = recordBlob("files", 0, c.files, true, true);
    DbIndex* dbi = openImage(fileImage(0, {usedBlock(blob)}));
    ASSERT_NE(dbi, nullptr);
    Header* h = loadRecord(dbi, 24);
    ASSERT_NE(h, nullptr);

    EXPECT_FALSE(hdrHasEntry(h, VOKTAG_OLDFILENAMES));
    const char** list = nullptr;
    int count = 0;
    vokBuildFileList(h, &list, &count);
    EXPECT_EQ(std::vector<std::string>(list, list + count), c.expected);
    free(list);

    EXPECT_EQ(strings(h, VOKTAG_PROVIDENAME), std::vector<std::string>{"files"});
    EXPECT_EQ(strings(h, VOKTAG_PROVIDEVERSION), std::vector<std::string>{"1.0-1"});
    hdrFree(h);
}

INSTANTIATE_TEST_SUITE_P(OldRecords, LegacyReadBack, ::testing::ValuesIn(kReadBackCases),
                         [](const ::testing::TestParamInfo<ReadBackCase>& info) { return info.param.name; });

// Walks over hand-made files, sound and damaged: which records come out,
// and what is reported on the way.
struct WalkCase {
    const char* name;
    std::vector<Block> blocks;
    uint32_t firstFree;  // index into blocks + 1; 0 for none
    std::vector<int> steps;  // per step the block index, negative (-1 - index) for a step without record
    std::vector<int> broken;      // blocks reported as a broken chain
    std::vector<int> reconnected;  // blocks reported as a reconnect
};

void PrintTo(const WalkCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kA = recordBlob("alpha");
const std::string kB = recordBlob("beta");
const std::string kGone = recordBlob("gone");

Block freeBlock(const std::string& data, uint32_t prev = 0, uint32_t next = 0)
{
    Block b = usedBlock(data);
    b.isFree = 1;
    b.freePrev = prev;
    b.freeNext = next;
    return b;
}

Block withHeaderSize(Block b, uint32_t size)
{
    b.headerSize = size;
    return b;
}

const WalkCase kWalkCases[] = {
    {"Empty", {}, 0, {}, {}, {}},
    {"FirstBlockFree", {freeBlock(kGone), usedBlock(kA), usedBlock(kB)}, 1, {1, 2}, {}, {}},
    {"DamagedRecordBetweenGoodOnes",
     {usedBlock(kA), usedBlock(std::string(40, '\x7f')), usedBlock(kB)}, 0, {0, 2}, {1}, {2}},
    {"RecordWithoutBuildTimeCountsAsDamaged",
     {usedBlock(kA), usedBlock(recordBlob("nobuild", 0, {}, false)), usedBlock(kB)}, 0, {0, 2}, {1}, {2}},
    {"TwoDamagedInARowGiveAStepWithoutRecord",
     {usedBlock(kA), usedBlock(std::string(8, '\0')), usedBlock(std::string(8, '\0')), usedBlock(kB)},
     0, {0, -2, 3}, {1, 2}, {3}},
    {"BlockSizeZeroIsSteppedOver",
     {usedBlock(kA), withHeaderSize(usedBlock(""), 0), usedBlock(kB)}, 0, {0, 2}, {1}, {2}},
    {"BlockSizePastTheEndOfTheFileEndsTheWalk",
     {usedBlock(kA), withHeaderSize(usedBlock(kB), 0x100000)}, 0, {0, 1}, {}, {}},
    {"FreedRecordIsNotHandedOutAfterDamage",
     {usedBlock(kA), withHeaderSize(usedBlock(""), 7), freeBlock(kGone), usedBlock(kB)}, 3, {0, -2, 3}, {1, 2}, {3}},
};

std::string chainReport(const char* what, uint32_t offset)
{
    char text[128];
    snprintf(text, sizeof text, "%s chain at offset %u(0x%08x)", what, offset, offset);
    return text;
}

class LegacyWalk : public LegacyTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(LegacyWalk, GivesTheReadableRecordsInFileOrder)
{
    const WalkCase& c = GetParam();
    DbIndex* dbi = openImage(fileImage(c.firstFree ? dataOffsets(c.blocks)[c.firstFree - 1] - 16 : 0, c.blocks));
    ASSERT_NE(dbi, nullptr);
    const std::vector<uint32_t> offsets = dataOffsets(c.blocks);
    std::vector<Step> expected;
    for (int s : c.steps) {
        size_t i = static_cast<size_t>(s < 0 ? -1 - s : s);
        expected.push_back({offsets[i], s < 0 ? "" : nameOf(c.blocks[i].data.data())});
    }
    EXPECT_EQ(walk(dbi), expected) << logged();
    const std::string log = logged();
    for (int i : c.broken)
        EXPECT_NE(log.find(chainReport("Broken package", offsets[i]) + ", attempting to reconnect ...\n"),
                  std::string::npos) << log;
    for (int i : c.reconnected)
        EXPECT_NE(log.find(chainReport("Reconnecting broken", offsets[i]) + ".\n"), std::string::npos) << log;
    if (c.broken.empty()) {
        EXPECT_EQ(log.find("chain at offset"), std::string::npos) << log;
    }
    EXPECT_EQ(walk(dbi), expected) << "a closed cursor starts the walk again";
}

INSTANTIATE_TEST_SUITE_P(Files, LegacyWalk, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// Damaged free lists: a reservation fails with 12 and a report, and the
// file stays as it was.
struct DamageCase {
    const char* name;
    std::string image;
    const char* report;
};

void PrintTo(const DamageCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string loopedFreeList()
{
    // Two free blocks that point at each other.
    Block first = freeBlock("", 0, 72);
    Block second = freeBlock("", 8, 8);
    return fileImage(8, {first, second});
}

const DamageCase kDamageCases[] = {
    {"UsedBlockOnTheFreeList", fileImage(8, {usedBlock(kA)}), "free list corrupt (8)"},
    {"FreeListLoops", loopedFreeList(), "free list corrupt (8)"},
    {"FreeListPastTheEnd", fileImage(4096 + 8, {usedBlock(kA)}), "free list corrupt (4104)"},
};

class LegacyDamage : public LegacyTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(LegacyDamage, ReservationIsRefusedAndReported)
{
    const DamageCase& c = GetParam();
    DbIndex* dbi = openImage(c.image);
    ASSERT_NE(dbi, nullptr);
    void* data = nullptr;
    size_t datalen = 5000;
    EXPECT_EQ(getWord(dbi, 0, &data, &datalen), ENOMEM);
    EXPECT_NE(logged().find(c.report), std::string::npos) << logged();
    EXPECT_EQ(readFile(packagesFile()), c.image);
}

INSTANTIATE_TEST_SUITE_P(FreeLists, LegacyDamage, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST_F(LegacyTest, FileThatIsNoDatabaseIsReportedAndLeftAlone)
{
    const std::string bytes = "not a database file";
    dir_.write("db/packages.vok", bytes);
    Database* db = nullptr;
    EXPECT_EQ(openDatabase(nullptr, nullptr, 1, &db, O_RDWR, 0644, 0), -2);
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(logged().find("bad db file " + packagesFile()), std::string::npos) << logged();
    EXPECT_EQ(readFile(packagesFile()), bytes);
}

TEST_F(LegacyTest, ReadOnlyDatabaseCanBeWalkedButNotChanged)
{
    const std::string image = fileImage(0, {usedBlock(kA)});
    DbIndex* dbi = openImage(image, O_RDONLY);
    ASSERT_NE(dbi, nullptr);
    EXPECT_EQ(walk(dbi), (std::vector<Step>{{24, "alpha"}}));
    void* data = nullptr;
    size_t datalen = 100;
    EXPECT_EQ(getWord(dbi, 0, &data, &datalen), ENOMEM);
    EXPECT_NE(remove(dbi, 24), 0);
    EXPECT_EQ(readFile(packagesFile()), image);
}

TEST_F(LegacyTest, OtherOperationsAnswerAsTheBackendHasNone)
{
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    DbCursor cursor = nullptr;
    EXPECT_EQ(dbiOpenCursor(dbi, &cursor, 0), 0);
    EXPECT_EQ(cursor, nullptr) << "flags 0 leave the cursor as it was";
    EXPECT_EQ(dbiOpenCursor(dbi, &cursor, DBI_WRITECURSOR), 0);
    EXPECT_EQ(cursor, reinterpret_cast<DbCursor>(static_cast<intptr_t>(-1)));
    unsigned int count = 7;
    EXPECT_EQ(dbiCountDuplicates(dbi, cursor, &count, 0), EINVAL);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(dbiIsByteSwapped(dbi), 0);
    EXPECT_EQ(dbi->backend->stat(dbi, 0), EINVAL);
    EXPECT_EQ(dbiSyncIndex(dbi, 0), 0);
    uint16_t shortKey = 1;
    void* key = &shortKey;
    size_t keylen = sizeof shortKey;
    void* data = nullptr;
    size_t datalen = 0;
    EXPECT_EQ(dbiGetKey(dbi, nullptr, &key, &keylen, &data, &datalen, 0), EINVAL);
    EXPECT_EQ(dbiDeleteKey(dbi, nullptr, &shortKey, sizeof shortKey, 0), EINVAL);
}

TEST_F(LegacyTest, TemporaryIndexRemovesItsFileOnClose)
{
    define("_dbi_config_Packages", "temporary");
    DbIndex* dbi = openPackages();
    ASSERT_NE(dbi, nullptr);
    add(dbi, recordBlob("alpha"));
    struct stat st;
    EXPECT_EQ(stat(packagesFile().c_str(), &st), 0);
    EXPECT_EQ(vokdbClose(db_), 0);
    db_ = nullptr;
    EXPECT_NE(stat(packagesFile().c_str(), &st), 0);
}

// A second process holding a lock on the file keeps the open out: a
// writer needs the exclusive lock, a reader the shared one.
struct LockCase {
    const char* name;
    const char* config;  // of Packages; NULL: the default options
    short heldLock;
    int mode;
    const char* report;  // NULL: the open succeeds
};

void PrintTo(const LockCase& c, std::ostream* os)
{
    *os << c.name;
}

const LockCase kLockCases[] = {
    {"WriterAgainstReader", nullptr, F_RDLCK, O_RDWR, "cannot get exclusive lock on database"},
    {"ReaderAgainstWriter", nullptr, F_WRLCK, O_RDONLY, "cannot get shared lock on database"},
    {"ReaderBesideReader", nullptr, F_RDLCK, O_RDONLY, nullptr},
    {"ConcurrentDataStoreAsksForTheLock", "cdb", F_RDLCK, O_RDWR, "cannot get exclusive lock on database"},
    {"LockingAsksForTheLock", "lock", F_WRLCK, O_RDONLY, "cannot get shared lock on database"},
    {"NoLockAskedFor", "hash:mpool", F_WRLCK, O_RDWR, nullptr},
};

class LegacyLock : public LegacyTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LegacyLock, OtherProcessLockDecides)
{
    const LockCase& c = GetParam();
    if (c.config)
        define("_dbi_config_Packages", c.config);
    const std::string path = dir_.write("db/packages.vok", fileImage(0, {usedBlock(kA)}));
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(release[1]);
        int fd = open(path.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = c.heldLock;
        lock.l_whence = SEEK_SET;
        char byte = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) < 0)
            _exit(2);
        _exit(0);
    }
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    Database* db = nullptr;
    int rc = openDatabase(nullptr, nullptr, 1, &db, c.mode, 0644, 0);
    EXPECT_EQ(rc, c.report ? -2 : 0) << logged();
    if (c.report) {
        EXPECT_NE(logged().find(c.report), std::string::npos) << logged();
    }
    vokdbClose(db);
    close(release[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(ready[1]);
}

INSTANTIATE_TEST_SUITE_P(Locks, LegacyLock, ::testing::ValuesIn(kLockCases),
                         [](const ::testing::TestParamInfo<LockCase>& info) { return info.param.name; });

}  // namespace
