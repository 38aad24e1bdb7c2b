// voklead: writes the lead of a package file to standard output, with the
// correct magic and its integers big-endian.
#include <csignal>

#include "lead.h"
#include "toolframe.h"

namespace {

int writeLead(ToolRun& run)
{
    // A short lead has been logged; writing zeros in its place would pass a
    // made-up lead on as if it were the file's.
    if (run.leadResult != 0)
        return 1;
    FD_t out = toolOpenOutput(run, "w.ufdio");
    if (out == nullptr || Ferror(out) || vokWriteLead(out, &run.lead) != 0) {
        toolReportFailure(run, out);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader that went away is a failed write to report, not a silent end.
    signal(SIGPIPE, SIG_IGN);
    const SectionTool tool{"voklead", vokleadInputModes, writeLead};
    return toolMain(tool, argc, argv);
}
