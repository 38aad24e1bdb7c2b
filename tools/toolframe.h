// The frame the four section tools share: the input named by the first
// argument (or standard input), the line that reports a failed open, and
// the lead read before the tool's own step.
#ifndef VOK_TOOLS_TOOLFRAME_H
#define VOK_TOOLS_TOOLFRAME_H

#include <string>

#include "lead.h"
#include "vokio.h"

// One run of a tool, filled in by toolMain before the tool's step.
struct ToolRun {
    const char* program;    // first word of the command line, as typed
    std::string inputName;  // the first argument (a URL's password masked), or "<stdin>"
    FD_t input;             // open, without error
    Lead lead;              // as vokReadLead left it
    int leadResult;         // vokReadLead's result
    FD_t output;            // NULL until toolOpenOutput
};

// Fopen modes of the input.
struct ToolInputModes {
    const char* namedPath;      // a path given as the first argument
    const char* standardInput;  // no argument: "-"
};

// The four tools' modes, all through the URL-aware layer.
inline constexpr ToolInputModes vokarchiveInputModes{"rb.ufdio", "rb.ufdio"};
inline constexpr ToolInputModes voksignatureInputModes{"r.ufdio", "r.ufdio"};
inline constexpr ToolInputModes vokheaderInputModes{"rb.ufdio", "r.ufdio"};
inline constexpr ToolInputModes vokleadInputModes{"rb.ufdio", "r.ufdio"};

struct SectionTool {
    const char* name;  // stands in for a missing first word
    ToolInputModes inputModes;
    // The tool's own step; its result is the exit status.
    int (*step)(ToolRun& run);
};

// Runs a tool: opens the first argument (further ones are ignored) or "-",
// reads the lead and calls tool.step, then closes what the run opened.
// Returns 1 after toolReportFailure when the input cannot be opened, else
// the step's result.
int toolMain(const SectionTool& tool, int argc, char** argv);

// Opens standard output ("-") with mode and keeps it in run.output, which
// toolMain closes. Returns it; NULL or an object with Ferror set on failure.
FD_t toolOpenOutput(ToolRun& run, const char* mode);

// Prints "program: input: error" on standard error, the error being
// Fstrerror(fd) (for NULL the text of errno).
void toolReportFailure(const ToolRun& run, FD_t fd);
// The same line with what failed given as text.
void toolReportError(const ToolRun& run, const char* what);

#endif
