// File info loaded from package headers: the arrays of a package to install
// (borrowed from its header) and of one to erase (copied, its header let
// go), headers without files, and file lists that do not fit together.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fileinfo.h"
#include "fsm.h"
#include "fsmtest.h"
#include "support/capture.h"

using fsmtest::File;

namespace {

// Three files in two directories: the third shares the directory of the first, so the directory
// indexes come out as 0, 1, 0. The symbolic link's content is its target, "tool", which gives it a
// size of 4. The expected counts, sizes and lengths in the tests below follow from this list and
// change with it.
const std::vector<File> kFiles = {{"/usr/bin/tool", 0100755, "t", 1500000001},
                                  {"/usr/share/doc/pkg/README", 0100644, "r", 1500000002},
                                  {"/usr/bin/x", 0120777, "tool", 1500000003}};

TEST(FileInfo, LoadsAPackageToInstall)
{
    Header* h = fsmtest::makeHeader(kFiles, 4321);
    int32_t epoch = 3;
    hdrAddEntry(h, VOKTAG_EPOCH, VOK_INT32_TYPE, &epoch, 1);
    // The record starts zeroed, and its type has to be set before fiLoad, which chooses by it
    // between borrowing the header's arrays and copying them.
    FileInfo fi{};
    fi.type = TR_ADDED;
    fiLoad(h, &fi);
    ASSERT_NE(fi.fsm, nullptr);
    // The record holds on to the header because its arrays are borrowed from it, so the header is
    // freed last, after fiFree.
    EXPECT_EQ(fi.h, h);
    EXPECT_STREQ(fi.name, "pkg");
    EXPECT_STREQ(fi.version, "1.0");
    EXPECT_STREQ(fi.release, "1");
    EXPECT_EQ(fi.epoch, 3);
    EXPECT_EQ(fi.archiveSize, 4321u);
    ASSERT_EQ(fi.fileCount, 3);
    EXPECT_EQ(fi.dirCount, 2);
    EXPECT_STREQ(fi.baseNames[1], "README");
    EXPECT_STREQ(fi.dirNames[fi.dirIndexes[1]], "/usr/share/doc/pkg/");
    // 0120777 is above 0x7fff, so this holds only while the 16-bit modes are read as unsigned; a
    // signed read would give a negative number.
    EXPECT_EQ(fi.fileModes[2], 0120777);
    EXPECT_EQ(fi.fileMtimes[0], 1500000001u);
    EXPECT_EQ(fi.fileSizes[2], 4u);
    EXPECT_STREQ(fi.fileLinks[2], "tool");
    EXPECT_EQ(std::string(fi.fileMd5s[0]), fsmtest::md5Hex("t"));
    EXPECT_EQ(fi.fileStates, nullptr);
    // The longest base name is "README" with 6 characters, the longest directory
    // "/usr/share/doc/pkg/" with 19, its closing slash counted and no terminating NUL.
    EXPECT_EQ(fi.maxBaseNameLength, 6);
    EXPECT_EQ(fi.maxDirNameLength, 19);
    EXPECT_EQ(fi.mappingFlags, 0x0f);
    EXPECT_EQ(fi.dirMode, 0755u);
    EXPECT_EQ(fi.fileMode, 0644u);
    EXPECT_EQ(fi.action, FA_UNKNOWN);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(fi.actions[i], 0);
        EXPECT_EQ(fi.replacedSizes[i], 0u);
    }
    EXPECT_EQ(fi.damaged, 0);
    EXPECT_STREQ(fiTypeString(&fi), " install");
    // fiFree has to clear the pointers as well as release what they hold, so that a freed record
    // shows no stale header, machine or array.
    fiFree(&fi);
    EXPECT_EQ(fi.h, nullptr);
    EXPECT_EQ(fi.fsm, nullptr);
    EXPECT_EQ(fi.baseNames, nullptr);
    hdrFree(h);
}

TEST(FileInfo, APackageToEraseKeepsCopiesAndLetsItsHeaderGo)
{
    Header* h = fsmtest::makeHeader(kFiles);
    FileInfo fi{};
    fi.type = TR_REMOVED;
    fiLoad(h, &fi);
    hdrFree(h);  // only the record's own copies are left
    EXPECT_EQ(fi.h, nullptr);
    // Without an epoch tag the record holds -1, which keeps "no epoch" apart from an epoch of 0.
    EXPECT_EQ(fi.epoch, -1);
    EXPECT_EQ(fi.archiveSize, 0u);
    ASSERT_EQ(fi.fileCount, 3);
    EXPECT_EQ(fi.mappingFlags, 0xef);
    EXPECT_EQ(fi.fileSizes[1], 1u);
    EXPECT_EQ(fi.fileModes[0], 0100755);
    EXPECT_EQ(fi.dirIndexes[2], 0);
    EXPECT_STREQ(fi.baseNames[0], "tool");
    EXPECT_STREQ(fi.dirNames[1], "/usr/share/doc/pkg/");
    ASSERT_NE(fi.fileStates, nullptr);
    // The length is passed because the states are NUL bytes: read as a C string they would compare
    // as empty whatever their number.
    EXPECT_EQ(std::string(fi.fileStates, 3), std::string(3, '\0')) << "no states in the header: all normal";
    EXPECT_EQ(fi.fileMtimes, nullptr) << "an erasure reads no times";
    EXPECT_STREQ(fiTypeString(&fi), "   erase");
    fiFree(&fi);
}

TEST(FileInfo, AHeaderWithoutFiles)
{
    // No files is a valid state: the counts are 0 and the per-file arrays stay null, but damaged
    // stays 0 too, unlike for the refused lists further down.
    Header* h = fsmtest::makeHeader({});
    FileInfo fi{};
    fi.type = TR_ADDED;
    fiLoad(h, &fi);
    EXPECT_EQ(fi.fileCount, 0);
    EXPECT_EQ(fi.dirCount, 0);
    EXPECT_EQ(fi.actions, nullptr);
    EXPECT_EQ(fi.fileModes, nullptr);
    EXPECT_EQ(fi.replacedSizes, nullptr);
    EXPECT_EQ(fi.damaged, 0);
    fiFree(&fi);
    hdrFree(h);
}

TEST(FileInfo, AHeaderWithoutItsNamesStillLoads)
{
    Header* h = hdrNew();
    FileInfo fi{};
    fi.type = TR_ADDED;
    fiLoad(h, &fi);
    // A missing name or version reads as an empty string, not as a null pointer.
    EXPECT_STREQ(fi.name, "");
    EXPECT_STREQ(fi.version, "");
    fiFree(&fi);
    hdrFree(h);
}

TEST(FileInfo, NamesAndNumbersOfAnotherTypeCountAsMissing)
{
    // An array comes out of the header as a block of its own, binary data
    // (with the minimum-memory get) as a pointer into it: neither may leak
    // nor be freed as a block.
    for (int32_t type : {VOK_STRING_ARRAY_TYPE, VOK_BIN_TYPE}) {
        // Both kinds run because an install keeps its header and an erasure lets it go, so the
        // values are released along different paths.
        for (int32_t kind : {TR_ADDED, TR_REMOVED}) {
            Header* h = hdrNew();
            const char* texts[] = {"a", "b"};
            // A string array is passed as an array of pointers, binary data as a pointer to the
            // bytes themselves. With the count of 2 below, that stores two strings or the two
            // bytes "by".
            const void* value = type == VOK_BIN_TYPE ? static_cast<const void*>("bytes") : texts;
            for (int32_t tag : {VOKTAG_NAME, VOKTAG_VERSION, VOKTAG_EPOCH, VOKTAG_ARCHIVESIZE})
                hdrAddEntry(h, tag, type, value, 2);
            FileInfo fi{};
            fi.type = kind;
            fiLoad(h, &fi);
            // The expectations cover the fallback values, the same as for absent tags. A leak
            // shows up only when the test runs under a memory checker.
            EXPECT_STREQ(fi.name, "") << type;
            EXPECT_STREQ(fi.version, "") << type;
            EXPECT_EQ(fi.epoch, -1) << type;
            EXPECT_EQ(fi.archiveSize, 0u) << type;
            fiFree(&fi);
            hdrFree(h);
        }
    }
}

// A file list whose arrays do not fit together is refused as a whole.
TEST(FileInfo, DamagedFileListsAreRefused)
{
    // Each case breaks one array of an otherwise good header, so a refusal can be traced to that
    // one check.
    struct Case {
        const char* name;
        void (*damage)(Header* h);
    } cases[] = {
        {"ModesOfAnotherCount",
         [](Header* h) {
             int16_t modes[2] = {0644, 0644};
             hdrModifyEntry(h, VOKTAG_FILEMODES, VOK_INT16_TYPE, modes, 2);
         }},
        {"SizesOfAnotherType",
         [](Header* h) {
             // The count of 3 still fits the three files; the type alone is wrong.
             const char* sizes[3] = {"1", "2", "3"};
             hdrRemoveEntry(h, VOKTAG_FILESIZES);
             hdrAddEntry(h, VOKTAG_FILESIZES, VOK_STRING_ARRAY_TYPE, sizes, 3);
         }},
        {"ADirectoryIndexOutOfRange",
         [](Header* h) {
             // With two directories the valid indexes are 0 and 1, so 2 is the first one out of
             // range.
             int32_t indexes[3] = {0, 1, 2};
             hdrModifyEntry(h, VOKTAG_DIRINDEXES, VOK_INT32_TYPE, indexes, 3);
         }},
        {"NoDirectoryNames", [](Header* h) { hdrRemoveEntry(h, VOKTAG_DIRNAMES); }},
        {"FewerDigests",
         [](Header* h) {
             const char* md5s[1] = {""};
             hdrModifyEntry(h, VOKTAG_FILEMD5S, VOK_STRING_ARRAY_TYPE, md5s, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Header* h = fsmtest::makeHeader(kFiles);
        c.damage(h);
        FileInfo fi{};
        fi.type = TR_ADDED;
        CaptureFd err(2);
        fiLoad(h, &fi);
        std::string logged = err.finish();
        // The flag is what tells this record from one of a package without files, since both have
        // a file count of 0.
        EXPECT_EQ(fi.damaged, 1);
        EXPECT_EQ(fi.fileCount, 0);
        EXPECT_EQ(fi.baseNames, nullptr);
        EXPECT_NE(logged.find("pkg-1.0-1"), std::string::npos) << logged;
        // The machine refuses it before anything is touched.
        TempDir dir;
        // The archive is built from the undamaged list, so the bad header error below comes from
        // the record and not from the payload. fsmFinish has to report the same error again.
        fsmtest::Set set(dir.path(), 0, 1);
        std::string archive = dir.write("a", fsmtest::archiveOf(kFiles));
        FD_t fd = Fopen(archive.c_str(), "r.ufdio");
        EXPECT_EQ(fsmStart(fi.fsm, FSM_GOAL_INSTALL, set.ts, &fi, fd, nullptr, nullptr), CPIOERR_BAD_HEADER);
        EXPECT_EQ(fsmFinish(fi.fsm), CPIOERR_BAD_HEADER);
        Fclose(fd);
        fiFree(&fi);
        hdrFree(h);
    }
}

TEST(FileInfo, TypeStrings)
{
    // 7 stands for a type that is neither an install nor an erasure. Nothing was loaded into the
    // record, so there is nothing to free.
    FileInfo fi{};
    fi.type = 7;
    EXPECT_STREQ(fiTypeString(&fi), "???");
}

}  // namespace
