// Expands arbitrary text against a few definitions (plain, nested,
// parametrised, self-referring). Commands are not run and files not opened:
// a command's output is its own text, and every file is plain.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "macro_internal.h"
#include "vokmacro.h"
#include "voklog.h"

namespace {

// Above this, definitions that refer to themselves many times take
// exponential time within the depth limit.
constexpr size_t kMaxInput = 256;
constexpr int kDepth = 4;

std::string commandText;

FILE* fakeOpen(const char* command)
{
    commandText = command;
    return fmemopen(commandText.data(), commandText.size() + 1, "r");
}

int fakeClose(FILE* f) { return fclose(f); }

int fakeCompressionType(const char* path, int* type)
{
    *type = static_cast<int>(strlen(path) % 4);
    return 0;
}

const char* const kDefinitions[] = {
    "who world",
    "chain <%{who}|%{?nope:x}|%{!?nope:y}>",
    "param(ab:c) [%0|%**|%#|%1|%2|%*|%{-a}|%{-b*}|%{-c:C}]",
    "self x%self",
    "empty() %{?1:%1}",
    "cmd %(echo %who)",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    logSetMask(1);  // only what would end the program is printed
    macroSystemCalls = {fakeOpen, fakeClose, fakeCompressionType};
    macroMaxDepth = kDepth;
    macroTraceCallsDefault = macroTraceResultsDefault = 0;
    for (const char* d : kDefinitions)
        macroDefine(nullptr, d, MACRO_LEVEL_MACROFILES);

    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the interfaces take NUL-terminated texts
    for (size_t room : {size_t{16}, size_t{1024}}) {
        std::string buf(text.size() + room, '\0');
        memcpy(buf.data(), text.data(), text.size());
        (void)macroExpandInPlace(nullptr, nullptr, buf.data(), buf.size());
    }
    (void)macroExpandNumber(text.c_str());

    macroFreeContext(nullptr);
    logFreeRecords();
    return 0;
}
