// Installs arbitrary bytes as a source package into a fresh temporary
// root whose source directory holds links to the sentinel beside the root
// under names a package may carry. After every run nothing may exist
// beside the root but the empty sentinel.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzroot.h"
#include "psm.h"
#include "vokio.h"
#include "voklog.h"
#include "vokmacro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        logSetMask(1);  // only what would end the program is printed
        macroAdd(nullptr, "_sourcedir", nullptr, "/build/SOURCES", MACRO_LEVEL_GLOBAL);
        macroAdd(nullptr, "_specdir", nullptr, "/build/SPECS", MACRO_LEVEL_GLOBAL);
        return true;
    }();
    (void)ready;

    fuzzroot::Root dir("source-fuzz");
    const std::string build = dir.root + "/build";
    mkdir(build.c_str(), 0755);
    mkdir((build + "/SOURCES").c_str(), 0755);
    symlink((dir.sentinel + "/planted").c_str(), (build + "/SOURCES/hello.spec").c_str());
    symlink("../../sentinel", (build + "/SOURCES/fix.patch").c_str());

    int fdno = -1;
    const std::string path = fuzzroot::asFile(data, size, &fdno);
    FD_t fd = Fopen(path.c_str(), "r.ufdio");
    if (fd && !Ferror(fd)) {
        char* spec = nullptr;
        char* cookie = nullptr;
        vokInstallSource(dir.root.c_str(), fd, &spec, nullptr, nullptr, &cookie);
        free(spec);
        free(cookie);
    }
    if (fd)
        Fclose(fd);
    if (fdno >= 0)
        close(fdno);
    // The package's macros stay defined after an install; not over a run.
    for (const char* name : {"name", "version", "release", "epoch"})
        macroDelete(nullptr, name);
    logFreeRecords();
    return 0;
}
