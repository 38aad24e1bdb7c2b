// classreqs: prints the classes that Java class files provide or require,
// for packaging scripts.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "classreqs.h"

namespace {

// Sets the flag for an option word; false when the word is not an option.
bool takeOption(std::string_view word)
{
    if (word == "--provides" || word == "-p")
        scan.provides = true;
    else if (word == "--requires" || word == "-r")
        scan.requires_ = true;
    else if (word == "--vokformat" || word == "-F")
        scan.vokformat = true;
    else if (word == "--depsformat" || word == "-d")
        scan.depsformat = true;
    else if (word == "--keywords" || word == "-k")
        scan.keywords = true;
    else if (word == "--starprov" || word == "-s")
        scan.starprov = true;
    else if (word == "--help" || word == "-h" || word == "-?")
        printUsage();
    else
        return false;
    return true;
}

int run(int argc, char** argv)
{
    if (argc > 0 && argv[0] != nullptr)
        scan.programName = argv[0];
    // Standard input is read untranslated and standard output written as
    // text; POSIX streams make no such difference.
    if (argc < 2)
        printUsage();

    int arg = 1;
    while (arg < argc) {
        std::string_view word = argv[arg];
        if (word == "--") {
            arg++;
            break;
        }
        if (!takeOption(word))
            break;
        arg++;
    }

    if (!scan.provides && !scan.requires_)
        fatalError("Must specify either --provides or --requires.\n");
    if (scan.provides && scan.requires_)
        fatalError("Can not specify both --provides and --requires.\n");
    if (scan.requires_ && scan.starprov)
        fatalError("Can not specify both --requires and --starpov.\n");
    if (arg >= argc)
        fatalError("Must specify Java class files.\n");

    // A pipe of concatenated classes is read in large pieces: a pipe's own
    // block size is 4 KiB, and glibc takes the size only with a buffer.
    static char stdinBuffer[1 << 16];
    setvbuf(stdin, stdinBuffer, _IOFBF, sizeof stdinBuffer);
    bool stdinDone = false;
    for (; arg < argc; arg++) {
        std::string_view name = argv[arg];
        if (name == "-") {
            scan.currentFile = "<stdin>";
            // Standard input is closed after its first use; a later "-"
            // reads nothing from it.
            if (!stdinDone) {
                while (findClassMagic(stdin))
                    processClass(stdin);
                stdinDone = true;
                if (fclose(stdin) != 0)
                    fatalError("Could not close file: %s.\n", scan.currentFile->c_str());
            }
        } else {
            FILE* stream = fopen(argv[arg], "rb");
            if (stream == nullptr)
                fatalError("Could not open file: %s.\n", argv[arg]);
            scan.currentFile = std::string(name);
            if (findClassMagic(stream))
                processClass(stream);
            if (fclose(stream) != 0)
                fatalError("Could not close file: %s.\n", scan.currentFile->c_str());
        }
        scan.currentClass.reset();
    }
    flushOutput();

    // Output that never arrived must not pass for success.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        scan.currentFile.reset();
        fatalError("Error writing to standard output.\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
}
