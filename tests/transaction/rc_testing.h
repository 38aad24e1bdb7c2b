// Helpers of the rc-file tests: a clean configuration per test, a made-up
// host machine, and rc texts written with the line ends under test.
#ifndef VOK_TESTS_TRANSACTION_RC_TESTING_H
#define VOK_TESTS_TRANSACTION_RC_TESTING_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "macro_internal.h"
#include "rcfile.h"
#include "rcfile_internal.h"
#include "support/capture.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"
#include "voklog.h"
#include "vokmacro.h"

// What the made-up uname reports, and how often it was asked.
struct FakeHost {
    std::string sysname = "Linux";
    std::string release = "6.1.0";
    std::string version = "#1 SMP";
    std::string machine = "x86_64";
    bool fails = false;
    std::optional<std::string> relid;  // none: "/etc/.relid" cannot be read
    int unameCalls = 0;
};

inline FakeHost& fakeHost()
{
    static FakeHost host;
    return host;
}

inline int fakeUname(struct utsname* un)
{
    FakeHost& h = fakeHost();
    h.unameCalls++;
    if (h.fails)
        return -1;
    // Like the kernel: each field is cut to its size, NUL included.
    auto put = [](char* field, size_t size, const std::string& v) { snprintf(field, size, "%s", v.c_str()); };
    put(un->sysname, sizeof(un->sysname), h.sysname);
    put(un->release, sizeof(un->release), h.release);
    put(un->version, sizeof(un->version), h.version);
    put(un->machine, sizeof(un->machine), h.machine);
    return 0;
}

inline ssize_t fakeReadRelid(char* buf, size_t size)
{
    const std::optional<std::string>& relid = fakeHost().relid;
    if (!relid)
        return -1;
    size_t n = relid->size() < size ? relid->size() : size;
    memcpy(buf, relid->data(), n);
    return static_cast<ssize_t>(n);
}

class RcTest : public ::testing::Test {
protected:
    // No test reads the ~/.vokrc of whoever runs it.
    TempDir emptyHome_;
    ScopedEnv home_{"HOME", emptyHome_.path().c_str()};

    void SetUp() override
    {
        reset();
        fakeHost() = FakeHost{};
        rcSystemCalls.uname = fakeUname;
        rcSystemCalls.readRelid = fakeReadRelid;
    }
    void TearDown() override { reset(); }

private:
    static void reset()
    {
        rcResetState();
        macroResetState();
        logReset();
    }
};

// Line ends an rc file may use.
struct LineEnd {
    const char* name;
    const char* text;
};
inline const LineEnd kLineEnds[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}};

inline std::string joinLines(const std::vector<std::string>& lines, const char* end)
{
    std::string text;
    for (const std::string& l : lines)
        text += l + end;
    return text;
}

// Replaces each "%F" of a message by the file name.
inline std::string withFile(std::string text, const std::string& file)
{
    for (size_t at; (at = text.find("%F")) != std::string::npos;)
        text.replace(at, 2, file);
    return text;
}

template <typename Fn>
std::string stderrOf(Fn fn)
{
    CaptureFd err(2);
    fn();
    return err.finish();
}

// Reads one rc file the way an include would; returns rcFileRead's result.
inline int readRcFile(const std::string& path)
{
    FD_t fd = Fopen(path.c_str(), "rb.fpio");
    EXPECT_NE(fd, nullptr) << path;
    return fd ? rcFileRead(fd, path.c_str()) : -1;
}

// The expansion of text in the global table.
inline std::string expand(const char* text)
{
    char* s = macroExpandStrings(text, nullptr);
    std::string r = s;
    free(s);
    return r;
}

// The newest definition of name in the global table, or NULL.
inline const MacroEntry* macroOf(const char* name)
{
    MacroEntry** slot = macroFindEntry(nullptr, name, 0);
    return slot ? *slot : nullptr;
}

#endif
