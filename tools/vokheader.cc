// vokheader: writes the main header of a package file to standard output,
// always with its header magic.
#include <csignal>

#include "sections.h"

namespace {

int writeHeader(ToolRun& run)
{
    Header* h = toolReadHeader(run);
    if (h == nullptr)
        return 1;
    FD_t out = toolOpenOutput(run, "w.ufdio");
    int rc = 0;
    if (out == nullptr || Ferror(out) || hdrWrite(out, h, HDR_MAGIC_YES) != 0) {
        toolReportFailure(run, out);
        rc = 1;
    }
    hdrFree(h);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const SectionTool tool{"vokheader", vokheaderInputModes, writeHeader};
    return toolMain(tool, argc, argv);
}
