// A fixture for the tests of the filesystem list and what rests on it: the
// list, its mount table, the macros and the log as at start, before and
// after each test.
#ifndef VOK_TESTS_TRANSACTION_FSTESTING_H
#define VOK_TESTS_TRANSACTION_FSTESTING_H

#include <gtest/gtest.h>

#include "fslist.h"
#include "vokmacro.h"
#include "voklog.h"

class FilesystemTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        vokFilesystemListFree();
        vokFilesystemListSetMountTable(nullptr);
        macroResetState();
        logReset();
    }
};

#endif
