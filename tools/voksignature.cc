// voksignature: writes the signature section of a package file to standard
// output, as a signature header with its magic and padding.
#include <csignal>
#include <cstdio>

#include "i18n.h"
#include "sections.h"
#include "signature.h"

namespace {

int writeSignature(ToolRun& run)
{
    Header* sig = nullptr;
    if (!toolReadSignature(run, &sig))
        return 1;
    if (run.lead.signatureType == LEAD_SIGTYPE_NONE) {
        fprintf(stderr, "%s", _("No signature available.\n"));
        return 0;
    }
    FD_t out = toolOpenOutput(run, "w.ufdio");
    int rc = 0;
    if (out == nullptr || Ferror(out) || vokWriteSignature(out, sig) != 0) {
        toolReportFailure(run, out);
        rc = 1;
    }
    vokFreeSignature(sig);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader that went away is a failed write to report, not a silent end.
    signal(SIGPIPE, SIG_IGN);
    const SectionTool tool{"voksignature", voksignatureInputModes, writeSignature};
    return toolMain(tool, argc, argv);
}
