// Input naming, opening, failure reports and the lead read of the section
// tools.
#include "toolframe.h"

#include <cstdio>

#include "urlsafe.h"

int toolMain(const SectionTool& tool, int argc, char** argv)
{
    ToolRun run{};
    run.program = (argc > 0 && argv[0] != nullptr) ? argv[0] : tool.name;
    const bool named = argc > 1 && argv[1] != nullptr;
    const char* path = named ? argv[1] : "-";
    // The line that names the input goes to whoever watches standard error.
    run.inputName = named ? urlSafeText(argv[1]) : "<stdin>";

    run.input = Fopen(path, named ? tool.inputModes.namedPath : tool.inputModes.standardInput);
    if (run.input == nullptr || Ferror(run.input)) {
        toolReportFailure(run, run.input);
        if (run.input != nullptr)
            Fclose(run.input);
        return 1;
    }
    // The tools go on with whatever a short read left; it has been logged.
    run.leadResult = vokReadLead(run.input, &run.lead);

    int rc = tool.step(run);
    if (run.output != nullptr)
        Fclose(run.output);
    Fclose(run.input);
    return rc;
}

FD_t toolOpenOutput(ToolRun& run, const char* mode)
{
    run.output = Fopen("-", mode);
    return run.output;
}

void toolReportFailure(const ToolRun& run, FD_t fd)
{
    // Printed as is: the one message of the frame that is not translated.
    toolReportError(run, Fstrerror(fd));
}

void toolReportError(const ToolRun& run, const char* what)
{
    fprintf(stderr, "%s: %s: %s\n", run.program, run.inputName.c_str(), what);
}
