// Reading the signature section and the main header for the section tools.
#include "sections.h"

#include "i18n.h"
#include "signature.h"

bool toolReadSignature(ToolRun& run, Header** sig)
{
    // The size check only tells a damaged file from a sound one, which no
    // tool reports: a signature that disagrees is still written as stored.
    int kind = run.lead.signatureType;
    if (sig != nullptr && kind == LEAD_SIGTYPE_HEADER)
        kind = LEAD_SIGTYPE_HEADER_NOSIZE;
    ReadResult rc = vokReadSignature(run.input, sig, kind);
    if (rc == READ_OK || rc == READ_BAD_SIZE)
        return true;
    toolReportError(run, rc == READ_SHORT ? _("the signature padding cannot be read")
                                          : _("the signature section cannot be read"));
    return false;
}

Header* toolReadHeader(ToolRun& run)
{
    if (!toolReadSignature(run, nullptr))
        return nullptr;
    Header* h = hdrVector->hdrRead(run.input, run.lead.major > 2 ? HDR_MAGIC_YES : HDR_MAGIC_NO);
    if (h == nullptr)
        toolReportError(run, _("the header cannot be read"));
    return h;
}
