// Runs a real program through /bin/sh for cross-checks.
#ifndef VOK_TESTS_SUPPORT_RUN_H
#define VOK_TESTS_SUPPORT_RUN_H

#include <string>

struct RunResult {
    int status;          // exit status, or 128 + signal
    std::string out;     // standard output
};

// Runs `command` with /bin/sh -c, feeding `input` on standard input.
RunResult runCommand(const std::string& command, const std::string& input = "");
// Whether a program is on PATH.
bool haveProgram(const std::string& name);
// Quotes a text for /bin/sh.
std::string shellQuote(const std::string& text);

#endif
