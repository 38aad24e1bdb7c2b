// Prints the configuration display: the machine the library settles on,
// what it counts as compatible, the rc option values and the macro table.
//   showrc [-v] [rcfiles [target]]
// rcfiles is a ';'-separated list (default "~/.vokrc"); -v also lists the
// options without a value.
#include <cstdio>
#include <cstring>

#include "rcfile.h"
#include "voklog.h"

int main(int argc, char** argv)
{
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "-v") == 0) {
        logSetMask((1 << (LOGPRI_INFO + 1)) - 1);
        arg++;
    }
    const char* rcfiles = arg < argc ? argv[arg++] : nullptr;
    const char* target = arg < argc ? argv[arg++] : nullptr;
    if (vokReadConfiguration(rcfiles, target) != 0)
        return 1;
    vokShowConfiguration(stdout);
    vokConfigurationFree();
    return ferror(stdout) ? 1 : 0;
}
