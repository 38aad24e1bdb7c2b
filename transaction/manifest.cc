// The manifest reader: lines of glob patterns spliced into an argument
// vector in front of the caller's remaining arguments.
#include "manifest.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "hdrutil.h"
#include "strbuf.h"
#include "vokio_internal.h"
#include "vokutil.h"

namespace {

struct BufferDeleter {
    void operator()(StringBuffer* sb) const { strbufFree(sb); }
};

bool isLeadingSpace(char c)
{
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

// The whole content, through every layer the descriptor has (a stream, a
// decompressor, a plain descriptor). false after a read error.
bool readAll(FD_t fd, std::string* out)
{
    char chunk[8192];
    for (;;) {
        ssize_t n = Fread(chunk, 1, sizeof chunk, fd);
        if (n < 0)
            return false;
        if (n == 0)
            return Ferror(fd) == 0;
        out->append(chunk, static_cast<size_t>(n));
    }
}

// Appends the patterns of one line and a blank; false for a line that
// starts with a control character or a byte that is not ASCII.
bool addLine(std::string_view line, StringBuffer* sb)
{
    // A NUL ends the line's text, as it would any C string.
    line = line.substr(0, line.find('\0'));
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    while (!line.empty() && isLeadingSpace(line.front()))
        line.remove_prefix(1);
    if (line.empty())
        return true;
    const unsigned char first = static_cast<unsigned char>(line.front());
    if (first < 0x20 || first >= 0x80)
        return false;
    std::string text(line);
    text += ' ';
    strbufAppend(sb, text.c_str(), 0);
    return true;
}

}  // namespace

int vokReadManifest(FD_t fd, int* argcPtr, const char*** argvPtr)
{
    FDSANE(fd);
    std::string content;
    if (!readAll(fd, &content))
        return 1;

    std::unique_ptr<StringBuffer, BufferDeleter> sb(strbufNew());
    for (size_t pos = 0; pos < content.size();) {
        size_t nl = content.find('\n', pos);
        size_t next = nl == std::string::npos ? content.size() : nl + 1;
        if (!addLine(std::string_view(content).substr(pos, next - pos), sb.get()))
            return 1;
        pos = next;
    }
    const char* patterns = strbufGet(sb.get());
    if (*patterns == '\0')
        return 1;

    int ac = 0;
    const char** av = nullptr;
    if (vokGlob(patterns, &ac, &av) != 0)
        return 1;

    if (argvPtr == nullptr) {
        for (int i = 0; i < ac; i++)
            free(const_cast<char*>(av[i]));
        free(av);
        if (argcPtr)
            *argcPtr = ac;
        return 0;
    }

    const int argc = argcPtr ? *argcPtr : 0;
    const char** argv = *argvPtr;
    int next = 0;
    while (argv && next < argc && argv[next] == nullptr)
        next++;
    if (argv && next < argc) {
        const int total = ac + (argc - next);
        auto** joined = static_cast<const char**>(vokCalloc(static_cast<size_t>(total) + 1, sizeof(char*)));
        memcpy(joined, av, sizeof(char*) * static_cast<size_t>(ac));
        memcpy(joined + ac, argv + next, sizeof(char*) * static_cast<size_t>(argc - next));
        free(av);
        av = joined;
        ac = total;
    }
    free(argv);
    *argvPtr = av;
    if (argcPtr)
        *argcPtr = ac;
    return 0;
}
