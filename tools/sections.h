// The sections after the lead as the signature, header and archive tools
// read them, with the failures they report.
#ifndef VOK_TOOLS_SECTIONS_H
#define VOK_TOOLS_SECTIONS_H

#include "header.h"
#include "toolframe.h"

// Reads the signature section by the lead's kind. true and the header (NULL
// for kind 0) in *sig when sig is given; a file size that disagrees with the
// size entry is not a failure. false after toolReportError when the section
// cannot be read.
bool toolReadSignature(ToolRun& run, Header** sig);

// Reads the signature section and the main header after it (with the
// header magic from major 3 on). The header, or NULL after toolReportError.
Header* toolReadHeader(ToolRun& run);

#endif
