// What the scriptlet and trigger tests share: a transaction set on a root
// inside a temporary directory (or "/" with the temporary files inside one),
// a state machine record on it, the log kept for inspection, and the
// headers of fixture packages with scriptlets.
#ifndef VOK_TESTS_TRANSACTION_SCRIPTTEST_H
#define VOK_TESTS_TRANSACTION_SCRIPTTEST_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "depends.h"
#include "fileinfo.h"
#include "hdrutil.h"
#include "header.h"
#include "psm.h"
#include "support/capture.h"
#include "support/tempdir.h"
#include "voklog.h"
#include "vokmacro.h"

namespace scripttest {

inline int keepRecords(void)
{
    return 0;
}

inline void define(const char* name, const std::string& body)
{
    macroAdd(nullptr, name, nullptr, body.c_str(), MACRO_LEVEL_GLOBAL);
}

// Whether a static shell can be copied into a root (busybox-static).
inline bool haveStaticShell()
{
    return std::filesystem::exists("/bin/busybox");
}

// Makes root/bin/sh a static shell that runs inside the root alone.
inline void installStaticShell(const std::string& root)
{
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::copy_file("/bin/busybox", root + "/bin/busybox");
    std::filesystem::create_symlink("busybox", root + "/bin/sh");
}

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        macroResetState();
        hdrUtilResetState();
        logReset();
        logSetCallback(keepRecords);
        root_ = outer_.file("root");
        std::filesystem::create_directory(root_);
        // Temporary files of the root "/" stay inside the test's directory.
        define("_tmppath", outer_.file("tmp"));
        std::filesystem::create_directory(outer_.file("tmp"));
        useRoot("/");
    }
    void TearDown() override
    {
        if (ts_ != nullptr) {
            ts_->scriptOutput = nullptr;
            voktransFree(ts_);
        }
        logReset();
        macroResetState();
        hdrUtilResetState();
    }

    // A new set (and a zeroed record on it) installing below root.
    void useRoot(const std::string& root)
    {
        if (ts_ != nullptr)
            voktransFree(ts_);
        ts_ = voktransNew(nullptr, root.c_str());
        psm_ = PackageStateMachine{};
        psm_.ts = ts_;
        psm_.fi = &fi_;
    }

    std::string logged() { return printedTo(logPrintRecords); }

    // Files in the temporary directory of the root "/" or below root_.
    std::vector<std::string> tempFiles(const std::string& dir) const
    {
        std::vector<std::string> names;
        if (std::filesystem::exists(dir))
            for (const auto& e : std::filesystem::directory_iterator(dir))
                names.push_back(e.path().filename().string());
        return names;
    }

    TempDir outer_;
    std::string root_;
    TransactionSet* ts_ = nullptr;
    FileInfo fi_{};
    PackageStateMachine psm_{};
};

// A header of name-version-release with the install prefixes given.
inline Header* packageHeader(const std::string& name, const std::string& version = "1.0",
                             const std::string& release = "1", const std::vector<std::string>& prefixes = {})
{
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, name.c_str(), 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, version.c_str(), 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, release.c_str(), 1);
    if (!prefixes.empty()) {
        std::vector<const char*> p;
        for (const std::string& s : prefixes)
            p.push_back(s.c_str());
        hdrAddEntry(h, VOKTAG_INSTPREFIXES, VOK_STRING_ARRAY_TYPE, p.data(), static_cast<int32_t>(p.size()));
    }
    return h;
}

}  // namespace scripttest

#endif
