// Running real programs from the tests.
#include "support/run.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Runs shell commands through popen, with the input staged in a temporary file so that only the
// output needs a pipe. Quoting wraps a text in single quotes and writes each inner quote as '\'',
// so a'b becomes 'a'\''b' and the shell reads it as one literal word.
std::string shellQuote(const std::string& text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

RunResult runCommand(const std::string& command, const std::string& input)
{
    char tmpl[] = "/tmp/vokrun.XXXXXX";
    int t = mkstemp(tmpl);
    if (t >= 0) {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(t, input.data() + off, input.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(t);
    }
    // The parentheses make the redirection cover the whole command, even a list such as "a; b".
    std::string full = "(" + command + ") < " + shellQuote(tmpl);
    RunResult r{-1, {}};
    FILE* p = popen(full.c_str(), "r");
    if (p != nullptr) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    unlink(tmpl);
    return r;
}

bool haveProgram(const std::string& name)
{
    return runCommand("command -v " + shellQuote(name) + " >/dev/null 2>&1").status == 0;
}
