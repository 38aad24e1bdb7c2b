// vokarchive: writes every byte after the main header of a package file (the
// payload, as stored) to standard output.
#include <csignal>

#include "sections.h"

namespace {

constexpr size_t kCopyBlock = 1024;

int writeArchive(ToolRun& run)
{
    Header* h = toolReadHeader(run);
    if (h == nullptr)
        return 1;
    hdrFree(h);
    FD_t out = toolOpenOutput(run, "wb.ufdio");
    if (out == nullptr || Ferror(out)) {
        toolReportFailure(run, out);
        return 1;
    }
    char buf[kCopyBlock];
    for (;;) {
        ssize_t n = Fread(buf, 1, sizeof buf, run.input);
        if (n == 0)
            return 0;
        if (n < 0) {
            toolReportFailure(run, run.input);
            return 1;
        }
        if (Fwrite(buf, 1, static_cast<size_t>(n), out) != n) {
            toolReportFailure(run, out);
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const SectionTool tool{"vokarchive", vokarchiveInputModes, writeArchive};
    return toolMain(tool, argc, argv);
}
