// The section tools as the tests run them, and the shape of their failure
// lines.
#ifndef VOK_TESTS_TOOLS_TOOLS_H
#define VOK_TESTS_TOOLS_TOOLS_H

#include <string>

#include "support/program.h"

namespace tools {

struct Tool {
    const char* name;
    const char* path;
};

inline constexpr Tool kVoklead{"voklead", VOKLEAD_BIN};
inline constexpr Tool kVoksignature{"voksignature", VOKSIGNATURE_BIN};
inline constexpr Tool kVokheader{"vokheader", VOKHEADER_BIN};
inline constexpr Tool kVokarchive{"vokarchive", VOKARCHIVE_BIN};

// How the package reaches the tool.
enum class Via { Path, StdinFile, StdinPipe };

inline const char* viaName(Via via)
{
    return via == Via::Path ? "path" : via == Via::StdinFile ? "stdin_file" : "stdin_pipe";
}

// Runs the tool on bytes, by path (written into dir as "pkg") or on standard input.
inline Outcome runTool(const TempDir& dir, const Tool& tool, const std::string& bytes, Via via = Via::Path,
                       Output out = Output::File)
{
    if (via == Via::Path)
        return runProgram(dir, tool.path, {tool.path, dir.write("pkg", bytes)}, Input::Closed, "", out);
    return runProgram(dir, tool.path, {tool.path}, via == Via::StdinFile ? Input::File : Input::Pipe, bytes, out);
}

// The name a tool's failure line gives the input of runTool.
inline std::string inputName(const TempDir& dir, Via via)
{
    return via == Via::Path ? dir.file("pkg") : "<stdin>";
}

// The failure line of a tool run through runTool.
inline std::string failureLine(const TempDir& dir, const Tool& tool, Via via, const std::string& what)
{
    return std::string(tool.path) + ": " + inputName(dir, via) + ": " + what + "\n";
}

}  // namespace tools

#endif
