// bench_compare: the benchmark runner for shell scripts. Times two shell
// commands alternately and prints the medians and their ratio.
//   bench_compare [--title TEXT] [--pairs N] [--bytes N] [--warm FILE]...
//                 NAME_A COMMAND_A NAME_B COMMAND_B
// Each command runs under `sh -c` with standard input and output on
// /dev/null; a command that exits other than 0 ends the benchmark with
// status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner.h"

namespace {

[[noreturn]] void usage()
{
    fputs("usage: bench_compare [--title TEXT] [--pairs N] [--bytes N] [--warm FILE]...\n"
          "                     NAME_A COMMAND_A NAME_B COMMAND_B\n",
          stderr);
    exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::Options options;
    std::string title = "comparison";
    int arg = 1;
    for (; arg < argc; arg++) {
        std::string_view word = argv[arg];
        if (word == "--") {
            arg++;
            break;
        }
        if (word.substr(0, 2) != "--")
            break;
        if (arg + 1 >= argc)
            usage();
        const char* value = argv[++arg];
        if (word == "--title")
            title = value;
        else if (word == "--pairs")
            options.pairs = atoi(value);
        else if (word == "--bytes")
            options.bytes = strtod(value, nullptr);
        else if (word == "--warm")
            options.warm.emplace_back(value);
        else
            usage();
    }
    if (argc - arg != 4)
        usage();
    bench::compare(title, {argv[arg], bench::command(argv[arg + 1])},
                   {argv[arg + 2], bench::command(argv[arg + 3])}, options);
    return 0;
}
