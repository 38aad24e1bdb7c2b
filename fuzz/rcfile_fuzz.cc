// Reads arbitrary rc text, then settles the machine and the target from
// what it left in the tables and prints the configuration display. Text
// after a NUL byte is the made-up host: uname's system name, release,
// version and machine and the "/etc/.relid" bytes, one per line. Included
// files cannot be opened, macro files are only stored, and a command's
// output is its own text.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "macro_internal.h"
#include "rcfile.h"
#include "rcfile_internal.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

// Compatibility lists cost the square of their length.
constexpr size_t kMaxInput = 8192;
constexpr int kDepth = 4;

std::vector<std::string> hostFields;
std::string commandText;

const std::string& hostField(size_t i)
{
    static const std::string none;
    return i < hostFields.size() ? hostFields[i] : none;
}

int fakeUname(struct utsname* un)
{
    if (hostFields.empty())
        return -1;
    snprintf(un->sysname, sizeof(un->sysname), "%s", hostField(0).c_str());
    snprintf(un->release, sizeof(un->release), "%s", hostField(1).c_str());
    snprintf(un->version, sizeof(un->version), "%s", hostField(2).c_str());
    snprintf(un->machine, sizeof(un->machine), "%s", hostField(3).c_str());
    return 0;
}

ssize_t fakeReadRelid(char* buf, size_t size)
{
    if (hostFields.size() < 5)
        return -1;
    const std::string& relid = hostFields[4];
    size_t n = relid.size() < size ? relid.size() : size;
    memcpy(buf, relid.data(), n);
    return static_cast<ssize_t>(n);
}

FD_t refuseOpen(const char*)
{
    errno = ENOENT;
    return nullptr;
}

FILE* fakeOpen(const char* command)
{
    commandText = command;
    return fmemopen(commandText.data(), commandText.size() + 1, "r");
}

int fakeClose(FILE* f) { return fclose(f); }

int fakeCompressionType(const char*, int* type)
{
    *type = 0;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    static FILE* sink = [] {
        ioDebug = 0;
        return fopen("/dev/null", "w");
    }();
    rcResetState();
    macroResetState();
    logSetMask(1);  // only what would end the program is printed
    rcSystemCalls = {fakeUname, fakeReadRelid, refuseOpen};
    macroSystemCalls = {fakeOpen, fakeClose, fakeCompressionType};
    macroMaxDepth = kDepth;

    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string text = input.substr(0, nul);
    hostFields.clear();
    if (nul != std::string::npos) {
        std::string host = input.substr(nul + 1);
        size_t at = 0;
        for (;;) {
            size_t end = host.find('\n', at);
            hostFields.push_back(host.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }

    // A regular file holding the text, as an rc file on disk would be.
    int mfd = memfd_create("rc", 0);
    if (mfd < 0 || write(mfd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(mfd, 0, SEEK_SET) != 0)
        abort();
    FD_t fd = fdDup(mfd);
    close(mfd);
    rcDefaultsInstall();
    (void)rcFileRead(fd, "fuzz");

    const char* target = "i686-pc-linux-gnu";
    char* canon = nullptr;
    targetVarsRebuild(&target, &canon);
    free(canon);
    targetVarsRebuild(nullptr, nullptr);
    vokMachineSet(nullptr, nullptr);
    const char* name;
    int number;
    vokArchInfo(&name, &number);
    vokOsInfo(&name, &number);
    for (int t = 0; t < MACHTABLE_COUNT; t++)
        (void)vokCompatScore(t, "i686");
    if (sink)
        vokShowConfiguration(sink);
    vokArchInfo(&name, &number);

    macroResetState();
    logFreeRecords();
    return 0;
}
