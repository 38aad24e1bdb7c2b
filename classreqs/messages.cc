// What the class scanner says: its help text and its fatal messages.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "classreqs.h"

namespace {

// Holds the help text and the three ways a run ends early: usage on standard output, a fixed
// out-of-memory line, and fatal messages on standard error. A formatted message is first expanded
// by fatalError and then handed to fatalText, which puts the program, file and class names from
// the shared scan state in front of it. These functions all end in exit(-1), so callers carry no
// error codes and need no path for a return. Entries still waiting in scan.output are not printed
// on these ways out. In the table, a comma ends an element and adjacent literals without one join
// into a single element.
const char* const usageTexts[] = {
    "NAME:\n"
    "\tclassreqs - Examine Java class files and\n"
    "\t\t\treturn information about their dependencies.\n",
    "USAGE:",
    "\t classreqs { --provides | --requires } \n"
    "\t\t   [--vokformat] [--depsformat] [--keywords] \n"
    "\t\t     [--] classfile-name ... \n"
    "\n"
    "\t classreqs [--help]\n",
    "\n",
    "DESCRIPTION:\n",
    "List the dependencies or the fully qualified class names, of the \n"
    "classfiles listed on the command line. \n",
    "OPTIONS:\n",
    "--requires   For each class files listed in the arguments,\n"
    " -r          print the list of class files that would be\n"
    "             required to run these java programs.  This does not \n"
    "             include anyting instantiated by reflection.\n",
    "--provides   For each class files listed in the arguments, \n"
    " -p          Print the fully qualified java classes,\n"
    "             that they provide.\n",
    "--vokformat  Format the output to match that used by VOK's \n"
    " -F          (Malvex Package Manager) dependency analysis  \n"
    "             database. The default is not --vokformat.\n",
    "--depsformat print the name of the class which  \n"
    " -d          This is mostly used in conjunctions with --requires \n"
    "             to list the class file dependencies in a format "
    "             similar to traditional Makefile dependencies. The "
    "             default is not --depsformat.\n",
    "--keywords   Make use of any keywords embeded in the classfile.\n"
    " -k          The default is not --keyword.\n",
    "--starprov   Add the star notation provides to the provides list.\n"
    " -s          The default is not --starprov.  This is only for use\n"
    "             with (Sun) jhtml dependencies, and since jhtml is \n"
    "             deprecated so is this option.\n",
    "--help       Display this page and exit.\n",
    "--           This stops the processing of arguments, making it \n"
    "             easier for users to have filenames like '--keywords',\n"
    "             without the command line parser getting confused.\n",
    "\n",
    "If any of the class file names in the argument list is '-' then\n"
    "<stdin> will be read instead of reading from a file.  The\n"
    "contents of <stdin> should be the contents of a class file and \n"
    "not a list of class files to read.  It is assumed that when run \n"
    "with '-', this program is in a pipeline preceeded by the \n"
    "command 'unzip -p filename.jar' so that <stdin> may contain\n"
    "the contents of several classfiles concatenated together.",
    "\n",
    "If --keywords is specified then the following strings are \n"
    "searched for (case insensitive) in the class file string table\n"
    "and, if a string is found with a prefix matching the keyword then \n"
    "the dependencies are changed accordingly.  There may be multiple \n"
    "string tables entries prefixed with VOK_Provides and VOK_Requires. \n"
    "This would indicate that the dependency is the union\n"
    "of all entries.\n"
    "\n"
    "\n"
    "Keyword List:\n"
    "\n"
    "'$Revision: '     This RCS/CVS compatible keyword is assumed to \n"
    "                  contain the version number of the class file \n"
    "                  it is found in.  Care should be taken with this\n"
    "                  option as VOK's notion of which version is later\n"
    "                  may not corrispond with your own, especially\n"
    "                  if you use branches. This keyword\n"
    "                  only effects the output of --provides and only\n"
    "                  when VOK_Version is not defined.\n"
    "\n"
    "'VOK_Version: '   This is an alternative method of specifing the\n"
    "                  version number of the class.  It will override\n"
    "                  $Revision if set.   This keyword only effects\n"
    "                  the output of --provides \n"
    "\n"
    "'VOK_Epoch: '     This string contains the epoch to use with the \n"
    "                  version number stored in Revision.  If not \n"
    "                  specified, the epoch is assumed to be zero.\n"
    "                  This keyword only effects the output of\n"
    "                   --provides and only when $Revision number is\n"
    "                  used.\n"
    "\n"
    "'VOK_Provides: '  This string lists additional capabilites\n"
    "                  provided by the java class.  The string should\n"
    "                  be  a white space ([\\t\\v\\n\\r\\f\\ ])\n"
    "                  separated list of dependency strings.  Each\n"
    "                  dependency string must be of the same format as\n"
    "                  would be valid in the Requires or Provides line\n"
    "                  of the specfile. This keyword only effects the\n"
    "                  output of --provides.\n"
    "\n"
    "'VOK_Requires: '  This string lists additional requirements of\n"
    "                  the java class.  The string should be a white \n"
    "                  space ([\\t   \v\\n\\r\\f\\ ]) separated list of \n"
    "                  dependency strings.  Each dependency string must\n"
    "                  be of the same format as would be valid in the \n"
    "                  Requires or Provides line of the specfile.  This\n"
    "                  keyword only effects the output of --requires.\n"
    "                   \n"
    "\n"
    "Note that there is no means of setting the release number.  This\n"
    "is necessary because release numbers are incremented when the\n"
    "source does not change but the package needs to be rebuilt.  So\n"
    "relase numbers can not be stored in the source.  The release is\n"
    "assumed to be zero. \n",
    "EXAMPLES (Java Keywords): \n"
    "\n"
    "\t public static final String REVISION = \"$Revision: 2.6.8.4 $\";\n"
    "\t public static final String EPOCH = \"4\";\n"
    "\t public static final String REQUIRES = "
    "\"VOK_Requires: java(org.example.text.Parser) java(org.example.io.LineReader)>=1.5\";",
    "\n",
    "EXAMPLES (Arguments): \n"
    "\n"
    "\tclassreqs --requires -- filename.class\n"
    "\n"
    "\tclassreqs --provides -- filename.class\n"
    "\n"
    "\tclassreqs --help\n"
    "\n"
    "\n"
    "\tclassreqs --requires --vokformat --keywords -- filename.class\n"
    "\n"
    "\tclassreqs --requires --depsformat -- filename.class\n"
    "\n"
    "\tclassreqs --requires -- filename1.class filename2.class\n"
    "\n"
    "\tcat filename2.class | classreqs --requires -- filename1.class -\n"
    "\n"
    "\tunzip -p filename.jar | classreqs --requires -- - \n",
    "\n",
};

}  // namespace

// Reached when the program has no arguments, and from takeOption as soon as a help option is met,
// so words after that option are not looked at and no class file has been opened yet.
void printUsage()
{
    for (const char* text : usageTexts) {
        // The texts go out through fputs, not as a printf format, so a percent sign added to the
        // help would need no doubling.
        fputs(text, stdout);
        // Each element gets one more line end: "USAGE:" relies on it to end its line, an element
        // already ending in a line end is followed by an empty line, and a lone "\n" gives two.
        fputc('\n', stdout);
    }
    // exit also flushes standard output, so the buffered help is written. On POSIX only the low
    // eight bits of the status reach the parent, which sees 255.
    exit(-1);
}

// Called by main once std::bad_alloc has unwound out of run. It writes a fixed literal and builds
// no std::string, unlike fatalText, whose own allocations could fail again here.
void outOfMemory()
{
    fputs("Could not allocate memory\n", stderr);
    exit(-1);
}

void fatalText(std::string_view message)
{
    // The whole line is put together before anything is written. With file A.class and class a/B
    // it reads "classreqs: Java classfile: A.class, classname: a/B, " and then the message, after
    // an opening line end that sets it apart from earlier output.
    std::string line = "\n" + scan.programName + ": ";
    if (scan.currentFile) {
        line += "Java classfile: " + *scan.currentFile + ", ";
        // The class name is shown only along with a file name. That is why run needs to reset just
        // currentFile to get a message with the program name alone when standard output fails.
        if (scan.currentClass)
            line += "classname: " + *scan.currentClass + ", ";
    }
    line += message;
    // Whatever keyword lines were printed stay printed; the list does not.
    fflush(stdout);
    // Written by length because names taken from a class file may hold NUL bytes, at which fputs
    // would stop.
    fwrite(line.data(), 1, line.size(), stderr);
    exit(-1);
}

// Formats in two passes, the first to measure and the second to write, so a message has no fixed
// length limit. A %s argument still ends at its first NUL; text that may contain one belongs in
// fatalText.
void fatalError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy, taken before the
    // first vsnprintf runs.
    va_copy(again, args);
    // With a null buffer and size 0 nothing is stored; the result is the length needed without the
    // terminating NUL, or a negative value on a formatting error.
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string message;
    // For an empty or failed format the message stays empty, and fatalText still prints the names
    // and exits.
    if (n > 0) {
        // One byte extra for the NUL that vsnprintf writes: "Must specify Java class files.\n"
        // gives n = 31, so 32 bytes are needed, or the final line end would be cut off.
        message.resize(static_cast<size_t>(n) + 1);
        vsnprintf(message.data(), message.size(), format, again);
        // Drops that NUL again, since fatalText writes by length and would send it to standard
        // error.
        message.resize(static_cast<size_t>(n));
    }
    // Must come before fatalText, which does not return.
    va_end(again);
    fatalText(message);
}
