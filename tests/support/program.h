// Runs one of our programs with an exact argument vector and chosen kinds
// of standard input and output, under a time limit, and keeps what it wrote.
#ifndef VOK_TESTS_SUPPORT_PROGRAM_H
#define VOK_TESTS_SUPPORT_PROGRAM_H

#include <string>
#include <vector>

#include "support/tempdir.h"

// Where the program's standard input comes from.
enum class Input {
    File,    // a file holding the bytes
    Pipe,    // a pipe the bytes are written into, then closed
    Closed,  // no descriptor 0
    // A terminal whose other side writes the bytes and hangs up: reads give
    // the bytes, then fail with EIO.
    TerminalHangup,
};

// Where its standard output goes.
enum class Output { File, DevFull, PipeWithoutReader, Closed };

struct Outcome {
    int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
    std::string out;  // standard output, for Output::File
    std::string err;  // standard error
};

// Runs argv[0] with argv exactly as given (argv[0] included), its standard
// error into a file of dir, SIGPIPE at its default. A program still running
// after timeoutSecs is killed and its status is -1.
Outcome runProgram(const TempDir& dir, const std::string& program, const std::vector<std::string>& argv,
                   Input in = Input::Closed, const std::string& stdinBytes = "",
                   Output outTo = Output::File, int timeoutSecs = 60);

#endif
