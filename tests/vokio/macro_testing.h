// Helpers of the macro engine's tests: a clean engine per test and
// expansion with standard error captured.
#ifndef VOK_TESTS_VOKIO_MACRO_TESTING_H
#define VOK_TESTS_VOKIO_MACRO_TESTING_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/capture.h"
#include "vokio.h"
#include "voklog.h"
#include "macro_internal.h"
#include "vokmacro.h"

class MacroTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        macroResetState();
        logReset();
    }
    void TearDown() override
    {
        macroResetState();
        logReset();
    }
};

// Defines each text as a macro-file line would.
inline void defineAll(std::initializer_list<const char*> defs)
{
    for (const char* d : defs)
        macroDefine(nullptr, d, MACRO_LEVEL_MACROFILES);
}

struct Expansion {
    int rc;
    std::string out;
    std::string err;
};

// Expands text in a buffer of size bytes in the global table.
inline Expansion expandText(const std::string& text, size_t size = 8192)
{
    std::vector<char> buf(size + text.size() + 1, '\0');
    std::copy(text.begin(), text.end(), buf.begin());
    CaptureFd err(2);
    int rc = macroExpandInPlace(nullptr, nullptr, buf.data(), size);
    return Expansion{rc, std::string(buf.data()), err.finish()};
}

// Runs fn with standard error captured and returns what it wrote.
template <typename Fn>
std::string stderrOf(Fn fn)
{
    CaptureFd err(2);
    fn();
    return err.finish();
}

// The newest definition of name in the global table, or NULL.
inline const MacroEntry* entryOf(const char* name)
{
    MacroEntry** slot = macroFindEntry(nullptr, name, 0);
    return slot ? *slot : nullptr;
}

// The newest unexpanded body of name, or "<undefined>".
inline std::string bodyOf(const char* name)
{
    const MacroEntry* me = entryOf(name);
    return me ? me->body : "<undefined>";
}

#endif
