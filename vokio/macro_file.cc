// Macro files, and the path operations built on expansion: cleaning,
// expanding and joining paths, and the compression kind of a file.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "i18n.h"
#include "macro_internal.h"
#include "url.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokutil.h"

namespace {

// Loads macro definition files, expands and cleans paths, and recognises compressed files by their
// first bytes. Definition files are gathered from physical into logical lines, and the lines that
// begin with a percent sign go to macroDefine. The path calls form a chain: macroBuildPath joins
// its parts and passes them to macroExpandPath, which expands them and has pathClean tidy the
// result in place. Both return heap text that the caller frees.
constexpr size_t kMagicSize = 4;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Appends one physical line (whatever its length) without its line end;
// false at end of input before any character.
bool readPhysicalLine(FILE* f, std::string& out, bool* sawLineEnd)
{
    char chunk[kMacroWorkSize];
    bool any = false;
    *sawLineEnd = false;
    // A line longer than the chunk arrives over several fgets calls, so only a chunk ending in a
    // line feed finishes it.
    while (fgets(chunk, sizeof chunk, f) != nullptr) {
        any = true;
        size_t n = strlen(chunk);
        out.append(chunk, n);
        if (n > 0 && chunk[n - 1] == '\n') {
            *sawLineEnd = true;
            break;
        }
    }
    // Carriage returns go too, so a backslash before CR LF ends up last and macroReadLine still
    // sees the continuation.
    while (!out.empty() && isLineEnd(out.back()))
        out.pop_back();
    return any;
}

// Cleans one piece of a path (no ':' separators in it).
std::string cleanPiece(std::string_view piece)
{
    std::string prefix;
    size_t scheme = piece.find("://");
    if (scheme != std::string_view::npos && piece.substr(0, scheme).find('/') == std::string_view::npos) {
        size_t host = piece.find('/', scheme + 3);
        if (host == std::string_view::npos)
            host = piece.size();
        prefix = piece.substr(0, host);
        piece = piece.substr(host);
    }
    bool absolute = !piece.empty() && piece[0] == '/';

    std::vector<std::string_view> parts;
    for (size_t pos = 0; pos < piece.size();) {
        size_t slash = piece.find('/', pos);
        if (slash == std::string_view::npos)
            slash = piece.size();
        // Empty names are skipped, which collapses repeated slashes and drops a trailing one:
        // "/usr//lib/" gives "/usr/lib".
        if (slash > pos)
            parts.push_back(piece.substr(pos, slash - pos));
        pos = slash + 1;
    }

    // A leading "." of a relative path, a "." that is all there is, and ".."
    // with no directory before it to drop are kept.
    std::vector<std::string_view> kept;
    // Stays true even after ".." has dropped that name, so the last "." of "a/../." is not kept
    // here; the fallback at the end supplies the single ".".
    bool real = false;  // a directory name has been seen
    for (size_t i = 0; i < parts.size(); i++) {
        std::string_view c = parts[i];
        if (c == ".") {
            bool first = i == 0 && !absolute;
            bool alone = i + 1 == parts.size() && !real;
            if (first || alone)
                kept.push_back(c);
            continue;
        }
        if (c == "..") {
            // Only a real name can be cancelled: "a/b/../c" becomes "a/c", while "../../x" keeps
            // both leading "..".
            if (!kept.empty() && kept.back() != ".." && kept.back() != ".") {
                kept.pop_back();
                continue;
            }
            kept.push_back(c);
            continue;
        }
        real = true;
        kept.push_back(c);
    }

    std::string out = prefix;
    if (absolute)
        out += '/';
    for (size_t i = 0; i < kept.size(); i++) {
        if (i > 0)
            out += '/';
        out += kept[i];
    }
    // A relative path that cancels out, such as "a/..", must not turn into an empty text; an empty
    // piece stays empty.
    if (out.empty() && !piece.empty())
        out = ".";
    return out;
}

}  // namespace

bool macroReadLine(std::string& line, FD_t fd, int keepEscapes)
{
    FDSANE(fd);
    line.clear();
    FILE* f = static_cast<FILE*>(fdGetFp(fd));
    if (f == nullptr)
        return false;
    bool any = false;
    for (;;) {
        bool sawLineEnd = false;
        if (!readPhysicalLine(f, line, &sawLineEnd))
            break;
        any = true;
        // A backslash continues the line only if a line end followed it; at the very end of the
        // input it is ordinary text.
        if (line.empty() || line.back() != '\\' || !sawLineEnd)
            break;
        if (keepEscapes)
            line += '\n';
    }
    return any;
}

void macroReadFiles(MacroContext*, const char* list)
{
    if (list == nullptr)
        return;
    std::string_view rest = list;
    while (!rest.empty()) {
        size_t end = 0;
        while (end < rest.size() && !(rest[end] == ':' && rest.substr(end + 1, 2) != "//"))
            end++;
        std::string entry(rest.substr(0, end));
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();

        std::string name = entry;
        const char* home = getenv("HOME");
        if (entry.compare(0, 2, "~/") == 0 && home != nullptr)
            name = std::string(home) + "/" + entry.substr(2);

        FD_t fd = Fopen(name.c_str(), "r.fpio");
        // A file that cannot be opened is passed over silently, and the rest of the list is still
        // read.
        if (fd == nullptr)
            continue;
        if (Ferror(fd)) {
            Fclose(fd);
            continue;
        }
        macroMaxDepth = 16;
        std::string line;
        // Escapes are kept so that a definition spread over several lines reaches macroDefine with
        // its line breaks.
        while (macroReadLine(line, fd, 1)) {
            const char* s = line.c_str();
            while (isBlank(*s))
                s++;
            if (*s == '%')
                macroDefine(nullptr, s + 1, MACRO_LEVEL_MACROFILES);
        }
        Fclose(fd);
    }
    // Runs once after the whole list, even when the list is empty or no file opened; a null list
    // returns before it.
    macroCopyToGlobal(&cmdlineMacroContext, MACRO_LEVEL_CMDLINE);
}

char* pathClean(char* path)
{
    if (path == nullptr)
        return nullptr;
    std::string_view text = path;
    // The result is built apart because text still views the caller's buffer, which may be
    // overwritten only after the last piece is read.
    std::string out;
    for (size_t pos = 0;;) {
        size_t colon = pos;
        while (colon < text.size() && !(text[colon] == ':' && text.substr(colon + 1, 2) != "//"))
            colon++;
        out += cleanPiece(text.substr(pos, colon - pos));
        if (colon >= text.size())
            break;
        out += ':';
        pos = colon + 1;
    }
    memcpy(path, out.c_str(), out.size() + 1);  // never longer than the input
    return path;
}

// The list must end with a null pointer, since macroExpandConcatenation reads texts until it meets
// one. Cleaning comes after expansion, so slashes and dots brought in by macros are tidied too.
char* macroExpandPath(const char* first, ...)
{
    va_list ap;
    va_start(ap, first);
    std::string expanded = macroExpandConcatenation(first, ap);
    va_end(ap);
    char* result = vokStrdup(expanded.c_str());
    return pathClean(result);
}

char* macroBuildPath(const char* root, const char* dir, const char* file)
{
    char* parts[3] = {
        macroExpandPath(root ? root : "", nullptr),
        macroExpandPath(dir ? dir : "", nullptr),
        macroExpandPath(file ? file : "", nullptr),
    };
    std::string prefix;
    const char* paths[3];
    bool havePrefix = false;
    for (int i = 0; i < 3; i++) {
        UrlType type = urlPath(parts[i], &paths[i]);
        // The first part that is a file, FTP or HTTP URL supplies the prefix; later URLs
        // contribute only their path.
        if (!havePrefix && (type == URL_FILE || type == URL_FTP || type == URL_HTTP)) {
            prefix.assign(parts[i], static_cast<size_t>(paths[i] - parts[i]));
            havePrefix = true;
        }
    }
    // The paths point into the parts, so they are copied before the parts are freed. An empty root
    // or directory counts as "/".
    std::string rootPart = *paths[0] ? paths[0] : "/";
    std::string dirPart = *paths[1] ? paths[1] : "/";
    std::string filePart = paths[2];
    for (char* p : parts)
        free(p);
    // Extra slashes are harmless because the result is cleaned: root "", directory "usr" and file
    // "x" join as "//usr/x" and come back as "/usr/x".
    return macroExpandPath(prefix.c_str(), rootPart.c_str(), "/", dirPart.c_str(), "/", filePart.c_str(), nullptr);
}

// Returns 1 when the file cannot be opened or read, otherwise 0. The type is set to none first, so
// it is defined on every return.
int fileCompressionType(const char* path, int* type)
{
    *type = COMPRESSION_NONE;
    FD_t fd = Fopen(path, "rb.ufdio");
    if (fd == nullptr || Ferror(fd)) {
        logMessage(logCode(kMacroMessage, LOGPRI_ERR), _("File %s: %s\n"), path, Fstrerror(fd));
        if (fd)
            Fclose(fd);
        return 1;
    }
    // Unsigned bytes matter here: in a signed char, 0x8b would be negative and never equal the
    // constant below.
    unsigned char magic[kMagicSize] = {};
    ssize_t n = Fread(magic, 1, kMagicSize, fd);
    if (n < 0 || Ferror(fd)) {
        logMessage(logCode(kMacroMessage, LOGPRI_ERR), _("File %s: %s\n"), path, Fstrerror(fd));
        Fclose(fd);
        return 1;
    }
    Fclose(fd);
    // Negative counts have already returned; cast to size_t, one would look like a huge length. A
    // short file is logged but still counts as success with no compression.
    if (static_cast<size_t>(n) < kMagicSize) {
        logMessage(logCode(kMacroMessage, LOGPRI_ERR), _("File %s is smaller than %u bytes\n"), path,
                   static_cast<unsigned>(kMagicSize));
        return 0;
    }
    if (magic[0] == 'B' && magic[1] == 'Z') {
        *type = COMPRESSION_BZIP2;
    } else if (magic[0] == 'P' && magic[1] == 'K' && magic[2] == 0x03 && magic[3] == 0x04) {
        *type = COMPRESSION_ZIP;
    } else if (magic[0] == 0x1f &&
               (magic[1] == 0x8b || magic[1] == 0x9e || magic[1] == 0x1e || magic[1] == 0xa0 || magic[1] == 0x9d)) {
        *type = COMPRESSION_GZIP_FAMILY;
    }
    return 0;
}
