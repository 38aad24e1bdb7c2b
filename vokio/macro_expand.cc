// Expansion of macro references: the recursive expander, its directives and
// built-in functions, the arguments of parametrised macros, and traces.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "i18n.h"
#include "macro_internal.h"
#include "url.h"
#include "voklog.h"
#include "vokutil.h"

// Expands text by copying it to a bounded target and replacing each '%' reference on the way.
// macroExpandBody is the core: it reads from source, writes at target, and calls itself through
// macroExpandText for bodies and through macroExpandBuffer for text that needs a buffer of its
// own. All of them share one MacroState, whose depth limits recursion, sets the level of
// definitions and indents traces. Arguments of a parametrised call are ordinary macros at the
// current depth, removed again when the body is done. The public entry points build the state in
// expandInto.
int macroMaxDepth = 16;
// Starting values for each new top-level expansion; a %trace at depth 1 changes them, so tracing
// outlives the text that turned it on.
int macroTraceCallsDefault = 0;
int macroTraceResultsDefault = 0;

namespace {

FILE* openCommand(const char* command) { return popen(command, "r"); }

}  // namespace

// The calls that reach outside the process go through this table and can be replaced;
// macroResetState puts these back.
MacroSystemCalls macroSystemCalls = {openCommand, pclose, fileCompressionType};

namespace {

constexpr int kTraceWidth = 61;

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

void logError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logMessageV(logCode(kMacroMessage, LOGPRI_ERR), fmt, ap);
    va_end(ap);
}

// Puts one character into the output; false (and the loss noted) when the
// room is used up.
bool putChar(MacroState* mb, char c)
{
    // room leaves out the closing NUL, so a place for it remains even when this reaches 0.
    if (mb->room == 0) {
        mb->lost = true;
        return false;
    }
    *mb->target++ = c;
    mb->room--;
    return true;
}

int chopLength(int depth)
{
    // Deeper lines are indented more and so get less text: depth 3 leaves 55 characters, and from
    // depth 31 on nothing is left.
    int n = kTraceWidth - 2 * depth;
    return n > 0 ? n : 0;
}

// One line for a reference: the text from its start to its end, a '^' where
// the next character is, then the rest of the line.
void macroTraceCall(MacroState* mb, const char* start, const char* end)
{
    // Looking one character back stays inside the text, since callers pass a position behind a
    // '%'.
    if (start[-1] == '{')
        start--;
    const char* lineEnd = end;
    while (*lineEnd != '\0' && !isLineEnd(*lineEnd))
        lineEnd++;
    const char* ellipsis = "";
    int chop = chopLength(mb->depth);
    if (lineEnd - start > chop) {
        lineEnd = start + chop;
        ellipsis = "...";
    }
    // The '^' stands in place of the character at end, and the rest begins one further: for "%foo
    // bar" the line shows "%foo^bar". The reference itself is printed whole, even when it is
    // longer than the chopped width.
    fprintf(stderr, "%3d>%*s%%%.*s^", mb->depth, 2 * mb->depth + 1, "", static_cast<int>(end - start), start);
    if (*end != '\0' && end[1] != '\0' && lineEnd - (end + 1) > 0)
        fprintf(stderr, "%-.*s%s", static_cast<int>(lineEnd - (end + 1)), end + 1, ellipsis);
    fprintf(stderr, "\n");
}

// One line for a finished expansion: its output (the last line of it below
// the top), without line ends at its end.
void macroTraceResult(MacroState* mb, const char* start, const char* end)
{
    if (end <= start) {
        fprintf(stderr, _("%3d<%*s(empty)\n"), mb->depth, 2 * mb->depth + 1, "");
        return;
    }
    while (end > start && isLineEnd(end[-1]))
        end--;
    const char* ellipsis = "";
    // The caller has already lowered depth, so 0 is the outermost expansion, which is shown in
    // full.
    if (mb->depth > 0) {
        const char* nl;
        while ((nl = static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(end - start)))) != nullptr)
            start = nl + 1;
        int chop = chopLength(mb->depth);
        if (end - start > chop) {
            end = start + chop;
            ellipsis = "...";
        }
    }
    fprintf(stderr, "%3d<%*s", mb->depth, 2 * mb->depth + 1, "");
    if (end > start)
        fprintf(stderr, "%.*s%s", static_cast<int>(end - start), start, ellipsis);
    fprintf(stderr, "\n");
}

// Expands text at the current target.
int macroExpandText(MacroState* mb, const std::string& text)
{
    // The expander leaves source where it stopped, so the outer position must be put back. Target
    // and room are not restored: the output is meant to be appended.
    const char* saved = mb->source;
    mb->source = text.c_str();
    int rc = macroExpandBody(mb);
    mb->source = saved;
    return rc;
}

int macroExpandText(MacroState* mb, const char* text, size_t len) { return macroExpandText(mb, std::string(text, len)); }

int macroRunCommand(MacroState* mb, const char* text, size_t len)
{
    std::string command(text, len);
    // Macros in the command are expanded before the shell sees it. What the command prints is
    // inserted as it is and not expanded again.
    int rc = macroExpandBuffer(mb, command, kMacroWorkSize);
    if (rc != 0)
        return rc;
    FILE* shell = macroSystemCalls.openCommand(command.c_str());
    if (shell == nullptr)
        return 1;
    char* start = mb->target;
    int c;
    while ((c = getc(shell)) != EOF) {
        if (mb->room > 0) {
            *mb->target++ = static_cast<char>(c);
            mb->room--;
        } else if (!isLineEnd(static_cast<char>(c))) {
            mb->lost = true;  // keep reading, so the command is not cut off
        }
    }
    macroSystemCalls.closeCommand(shell);
    // Stops at start, so line ends written before this command stay. Each character taken back
    // returns its room.
    while (mb->target > start && isLineEnd(mb->target[-1])) {
        mb->target--;
        mb->room++;
    }
    *mb->target = '\0';
    return 0;
}

void macroPrint(MacroState* mb, bool isError, const char* text, size_t len)
{
    std::string msg(text, len);
    macroExpandBuffer(mb, msg, kMacroWorkSize);
    if (isError) {
        // The text goes in as an argument, because a '%' in it must not be read as a format.
        logMessage(logCode(kMacroMessage, LOGPRI_ERR), "%s\n", msg.c_str());
    } else {
        fputs(msg.c_str(), stderr);
        fflush(stderr);
    }
}

// Parses the options of a parametrised call: getopt's rules (letters after
// '-', ':' in the option string for an argument, in the same word or the
// next, "--" ends the options, the first other word ends them), without
// reordering the words. Returns the index of the first remaining word, or
// -1 after an error, reported with its letter in *bad.
int parseOptions(const std::vector<std::string>& argv, const std::string& opts, MacroState* mb, char* bad)
{
    // Word 0 is the macro's own name.
    size_t i = 1;
    while (i < argv.size()) {
        const std::string& word = argv[i];
        // A lone "-" is an ordinary word and ends the options.
        if (word.size() < 2 || word[0] != '-')
            break;
        if (word == "--") {
            i++;
            break;
        }
        size_t j = 1;
        // Moved on before the letters are read, so that i already points at the word that may hold
        // an option's argument.
        i++;
        while (j < word.size()) {
            char letter = word[j++];
            // In the option string ':' is only a marker, so it can never be a letter.
            size_t at = letter == ':' ? std::string::npos : opts.find(letter);
            if (at == std::string::npos) {
                *bad = letter;
                return -1;
            }
            std::string name = std::string("-") + letter;
            if (at + 1 < opts.size() && opts[at + 1] == ':') {
                std::string value;
                if (j < word.size()) {
                    value = word.substr(j);
                } else if (i < argv.size()) {
                    value = argv[i++];
                } else {
                    *bad = letter;
                    return -1;
                }
                // With the options "b:", both "-b5" and "-b 5" define "-b" as "-b 5" and "-b*" as
                // "5".
                macroAdd(mb->context, name.c_str(), nullptr, (name + " " + value).c_str(), mb->depth);
                macroAdd(mb->context, (name + "*").c_str(), nullptr, value.c_str(), mb->depth);
                // The argument took the rest of the word, so no letters are left in it.
                break;
            }
            macroAdd(mb->context, name.c_str(), nullptr, name.c_str(), mb->depth);
        }
    }
    return static_cast<int>(i);
}

// Defines the argument macros of a call from text up to end (exclusive)
// and returns where reading goes on: after the end character, or at the end
// of the text.
const char* macroCollectArgs(MacroState* mb, const std::string& name, const std::string& opts, const char* text,
                             const char* end)
{
    // Everything defined here carries the current depth as its level, by which macroDropArgs finds
    // it again.
    macroAdd(mb->context, "0", nullptr, name.c_str(), mb->depth);

    std::string args;
    const char* s = text;
    for (; s < end && *s != '\0'; s++) {
        // Runs of blanks shrink to one and those at the ends go, so splitting at single blanks
        // below yields no empty words.
        if (isBlank(*s)) {
            if (!args.empty() && args.back() != ' ')
                args += ' ';
        } else {
            args += *s;
        }
    }
    if (!args.empty() && args.back() == ' ')
        args.pop_back();
    // Steps over the closing brace or the line end; at the end of the text it stays on the NUL.
    if (s == end && *s != '\0')
        s++;
    macroAdd(mb->context, "**", nullptr, args.c_str(), mb->depth);

    std::vector<std::string> argv{name};
    for (size_t pos = 0; pos < args.size();) {
        size_t blank = args.find(' ', pos);
        if (blank == std::string::npos)
            blank = args.size();
        argv.push_back(args.substr(pos, blank - pos));
        pos = blank + 1;
    }

    char bad = '\0';
    int first = parseOptions(argv, opts, mb, &bad);
    if (first < 0) {
        logError(_("Unknown option %c in %s(%s)\n"), bad, name.c_str(), opts.c_str());
        return s;
    }

    // For "%foo -x a b" with the option string "x", "**" is "-x a b", "1" is "a", "2" is "b", "#"
    // is "2" and "*" is " a b". Each word in "*" has a blank before it, so it can follow other
    // text directly.
    std::string all;
    int n = 0;
    for (size_t i = static_cast<size_t>(first); i < argv.size(); i++) {
        n++;
        macroAdd(mb->context, std::to_string(n).c_str(), nullptr, argv[i].c_str(), mb->depth);
        all += ' ';
        all += argv[i];
    }
    macroAdd(mb->context, "#", nullptr, std::to_string(n).c_str(), mb->depth);
    macroAdd(mb->context, "*", nullptr, all.c_str(), mb->depth);
    return s;
}

void macroDropArgs(MacroState* mb)
{
    MacroContext* mc = macroContextOf(mb->context);
    bool emptied = false;
    for (int i = 0; i < mc->count; i++) {
        MacroEntry** slot = &mc->entries[i];
        // Takes in definitions made while the body ran as well, since those lie at this depth or
        // deeper.
        if (*slot != nullptr && (*slot)->level >= mb->depth) {
            macroPopEntry(slot);
            if (*slot == nullptr)
                emptied = true;
        }
    }
    // Done after the loop, as compacting inside it would move slots under the index.
    if (emptied)
        macroCompactTable(mc);
}

void macroFunction(MacroState* mb, bool negate, std::string_view name, const char* arg, size_t arglen)
{
    std::string buf(arg ? arg : "", arg ? arglen : 0);
    // The argument is expanded here and the result once more at the end. That is how
    // {expand:%%foo} first becomes "%foo" and then the value of foo.
    macroExpandBuffer(mb, buf, kMacroWorkSize);
    std::string value;
    bool have = true;
    if (name == "basename") {
        size_t slash = buf.rfind('/');
        value = slash == std::string::npos ? buf : buf.substr(slash);
    } else if (name == "suffix") {
        size_t dot = buf.rfind('.');
        if (dot == std::string::npos)
            have = false;
        else
            value = buf.substr(dot + 1);
    } else if (name == "expand") {
        value = buf;
    } else if (name == "verbose") {
        // A mask of 0 changes nothing and returns the present one. The default 0x3f is below 0x40,
        // so verbose needs a priority beyond the default ones.
        bool verbose = logSetMask(0) >= 0x40;
        if (negate ? !verbose : verbose)
            value = buf;
        else
            have = false;
    } else if (name == "url2path" || name == "u2p") {
        const char* path = nullptr;
        urlPath(buf.c_str(), &path);
        // A URL without a path stands for the root.
        value = (path && *path) ? path : "/";
    } else if (name == "uncompress") {
        size_t startWord = buf.find_first_not_of(" \t");
        std::string file;
        // Only the first word is taken as the file name.
        if (startWord != std::string::npos) {
            size_t endWord = buf.find_first_of(" \t", startWord);
            file = buf.substr(startWord, endWord == std::string::npos ? std::string::npos : endWord - startWord);
        }
        int type = COMPRESSION_NONE;
        // A file whose type cannot be found out is treated as uncompressed.
        if (macroSystemCalls.compressionType(file.c_str(), &type) != 0)
            type = COMPRESSION_NONE;
        switch (type) {
        // These values are references themselves; the final expansion turns "%_gzip" into whatever
        // that macro holds.
        case COMPRESSION_GZIP_FAMILY: value = "%_gzip -dc " + file; break;
        case COMPRESSION_BZIP2: value = "%_bzip2 " + file; break;
        case COMPRESSION_ZIP: value = "%_unzip " + file; break;
        default: value = "%_cat " + file; break;
        }
    } else if (name == "S" || name == "P") {
        // A number is turned into a macro name, so {S:1} becomes "%SOURCE1" and is then expanded;
        // other text passes unchanged.
        if (buf.find_first_not_of("0123456789") == std::string::npos)
            value = (name == "S" ? "%SOURCE" : "%PATCH") + buf;
        else
            value = buf;
    } else if (name == "F") {
        value = "file" + buf + ".file";
    } else {
        have = false;
    }
    if (have)
        macroExpandText(mb, value);
}

// Takes the '!' (negate, toggled) and '?' (check existence) flags before a
// name.
const char* skipFlags(const char* f, bool* negate, bool* check)
{
    for (; *f == '!' || *f == '?'; f++) {
        // Flags may repeat and mix: "!!?" leaves negate as it was and sets check.
        if (*f == '!')
            *negate = !*negate;
        else
            *check = true;
    }
    return f;
}

bool isFunctionName(std::string_view n)
{
    // Must list the same names as the branches of macroFunction. They are tested before the table
    // is searched, so a macro defined under one of them is not reached by a reference.
    static constexpr std::string_view kFunctions[] = {"basename", "suffix",     "expand", "verbose", "url2path",
                                                      "u2p",      "uncompress", "S",      "P",       "F"};
    for (std::string_view f : kFunctions) {
        if (n == f)
            return true;
    }
    return false;
}

// The name of the entry in slot form for a later look-up, since expanding
// its own body may remove the entry.
bool entryStillThere(MacroState* mb, const MacroEntry* me, const std::string& name, unsigned long pops)
{
    // No definition was freed since the count was taken, so the entry must still be there and the
    // search is spared.
    if (pops == macroPopCount)
        return true;
    MacroEntry** slot = macroFindEntry(mb->context, name.c_str(), 0);
    // Only addresses are compared, since me may already be freed. The whole stack is walked
    // because the body may have pushed a newer definition on top.
    for (const MacroEntry* e = slot ? *slot : nullptr; e != nullptr; e = e->prev) {
        if (e == me)
            return true;
    }
    return false;
}

// Expands the argument text if there is one, else the found entry's body.
int expandArgOrBody(MacroState* mb, const char* arg, size_t arglen, const MacroEntry* me)
{
    // "%{?foo:bar}" gives bar and "%{?foo}" gives foo's body. An empty argument counts as none.
    if (arg && arglen > 0)
        return macroExpandText(mb, arg, arglen);
    if (me && *me->body)
        return macroExpandText(mb, std::string(me->body));
    return 0;
}

}  // namespace

// The text must begin at the opening bracket. Nested pairs are counted, so "{a{b}c}" ends at the
// last brace, and a character after a backslash never counts. Null means that the text ended
// first.
const char* macroMatchBracket(const char* text, char open, char close)
{
    int level = 0;
    for (const char* s = text; *s != '\0'; s++) {
        if (*s == '\\') {
            if (*++s == '\0')
                return nullptr;
            continue;
        }
        if (*s == open) {
            level++;
        } else if (*s == close) {
            if (--level <= 0)
                return s;
        }
    }
    return nullptr;
}

int macroExpandBuffer(MacroState* mb, std::string& buf, size_t size)
{
    // The inner expansion gets its own source, target and loss flag, so an overflow in it does not
    // mark the outer text as cut. Depth is not saved here, so these calls count towards the
    // recursion limit too.
    const char* savedSource = mb->source;
    char* savedTarget = mb->target;
    size_t savedRoom = mb->room;
    bool savedLost = mb->lost;

    std::vector<char> area(size > 0 ? size : 1, '\0');
    mb->source = buf.c_str();
    mb->target = area.data();
    // One byte is held back for the NUL.
    mb->room = area.size() - 1;
    mb->lost = false;
    int rc = macroExpandBody(mb);
    if (mb->lost) {
        logError(_("Target buffer overflow\n"));
        rc = 1;
    }
    if (mb->target > area.data())
        buf.assign(area.data(), static_cast<size_t>(mb->target - area.data()));

    // Restored on failure as well, since the caller goes on writing at its own target.
    mb->source = savedSource;
    mb->target = savedTarget;
    mb->room = savedRoom;
    mb->lost = savedLost;
    return rc;
}

int macroExpandBody(MacroState* mb)
{
    // Stops a macro that refers to itself. Results are traced from here on, so that each level on
    // the way back shows where the recursion came from.
    if (++mb->depth > macroMaxDepth) {
        logError(_("Recursion depth(%d) greater than max(%d)\n"), mb->depth, macroMaxDepth);
        mb->depth--;
        mb->traceResults = 1;
        return 1;
    }
    const char* s = mb->source;
    char* traceStart = mb->target;
    int rc = 0;

    while (rc == 0 && *s != '\0') {
        if (mb->room == 0) {
            mb->lost = true;
            break;
        }
        if (*s != '%') {
            putChar(mb, *s++);
            continue;
        }
        if (s[1] == '%') {
            putChar(mb, '%');
            s += 2;
            continue;
        }
        s++;
        // Below the top each reference moves the start, so a trace shows the output from the last
        // reference on; at the top it shows everything.
        if (mb->depth > 1)
            traceStart = mb->target;

        bool negate = false;
        bool check = false;
        const char* f = nullptr;   // name
        const char* fe = nullptr;  // end of name
        const char* g = nullptr;   // argument after ':'
        const char* ge = nullptr;
        const char* se = nullptr;       // where reading goes on
        const char* argsEnd = nullptr;  // end of parametrised arguments
        bool argsToLineEnd = false;

        if (*s == '(') {
            const char* close = macroMatchBracket(s, '(', ')');
            if (close == nullptr) {
                logError(_("Unterminated %c: %s\n"), '(', s);
                rc = 1;
                continue;
            }
            if (mb->traceCalls)
                macroTraceCall(mb, s, close + 1);
            rc = macroRunCommand(mb, s + 1, static_cast<size_t>(close - s - 1));
            s = close + 1;
            continue;
        }
        if (*s == '{') {
            const char* close = macroMatchBracket(s, '{', '}');
            if (close == nullptr) {
                logError(_("Unterminated %c: %s\n"), '{', s);
                rc = 1;
                continue;
            }
            f = skipFlags(s + 1, &negate, &check);
            se = close + 1;
            fe = f;
            // Inside braces the name runs to a blank, a colon or the closing brace. After a colon
            // comes one argument for the expander itself, after a blank the words for a
            // parametrised macro.
            while (fe < close && *fe != ' ' && *fe != ':' && *fe != '}')
                fe++;
            if (fe < close && *fe == ':') {
                g = fe + 1;
                ge = close;
            } else if (fe < close && *fe == ' ') {
                argsEnd = close;
            }
        } else {
            f = skipFlags(s, &negate, &check);
            fe = f;
            // Without braces the name may also take the forms of the argument macros, such as
            // "-b", "-b*", "**" or "#".
            if (*fe == '-')
                fe++;
            while (isNameChar(*fe))
                fe++;
            if (*fe == '*') {
                fe++;
                if (*fe == '*')
                    fe++;
            } else if (*fe == '#') {
                fe++;
            }
            // Provisional: a macro that turns out to be parametrised takes its arguments up to the
            // end of the line and moves this on.
            se = fe;
            if (isBlank(*fe))
                argsToLineEnd = true;
        }

        // No name follows, so the '%' is plain text: "50% of" comes out unchanged, and "%{}"
        // leaves a single '%'.
        if (fe <= f) {
            putChar(mb, '%');
            s = (*s == '{') ? se : s;
            continue;
        }

        std::string_view name(f, static_cast<size_t>(fe - f));
        size_t arglen = g ? static_cast<size_t>(ge - g) : 0;
        if (mb->traceCalls)
            macroTraceCall(mb, s, se);

        // Both forms continue where the definition's text ended. %global expands its body now,
        // while %define stores it and leaves references in it to be resolved at each use.
        if (name == "define" || name == "global") {
            bool global = name == "global";
            s = macroDefineText(mb, se, global ? MACRO_LEVEL_GLOBAL : mb->depth, global);
            continue;
        }
        if (name == "undefine") {
            s = macroUndefineText(mb->context, se);
            continue;
        }
        if (name == "echo" || name == "warn" || name == "error") {
            if (arglen > 0)
                macroPrint(mb, name == "error", g, arglen);
            else
                macroPrint(mb, name == "error", f, name.size());
            s = se;
            continue;
        }
        if (name == "trace") {
            // Storing the depth, which is at least 1 here, turns tracing on; the negated form
            // stores 0.
            mb->traceCalls = mb->traceResults = negate ? 0 : mb->depth;
            if (mb->depth == 1) {
                macroTraceCallsDefault = mb->traceCalls;
                macroTraceResultsDefault = mb->traceResults;
            }
            s = se;
            continue;
        }
        if (name == "dump") {
            macroDump(mb->context, stderr);
            while (isLineEnd(*se))
                se++;
            s = se;
            continue;
        }
        if (isFunctionName(name)) {
            macroFunction(mb, negate, name, g, arglen);
            s = se;
            continue;
        }

        // The look-up needs a NUL-terminated name, which a view into the text is not.
        std::string key(name);
        MacroEntry** slot = macroFindEntry(mb->context, key.c_str(), 0);
        MacroEntry* me = slot ? *slot : nullptr;

        // An option that was not given expands to nothing, without needing '?'. "%{-b:x}" gives x
        // if -b was given, "%{!-b:x}" if it was not.
        if (key[0] == '-') {
            if (me)
                me->used++;
            if ((me != nullptr) != negate)
                rc = expandArgOrBody(mb, g, arglen, me);
            s = se;
            continue;
        }
        if (check) {
            if ((me != nullptr) != negate)
                rc = expandArgOrBody(mb, g, arglen, me);
            s = se;
            continue;
        }
        // An unknown name stays as text: the '%' is written and the loop copies what follows.
        // References further inside, as in "%{foo %bar}", are still expanded.
        if (me == nullptr) {
            putChar(mb, '%');
            continue;  // s is right after the '%'
        }

        bool parametrised = me->opts != nullptr;
        if (parametrised) {
            std::string opts = me->opts;
            if (argsEnd != nullptr || argsToLineEnd) {
                const char* end = argsEnd;
                if (end == nullptr) {
                    end = strchr(se, '\n');
                    if (end == nullptr)
                        end = se + strlen(se);
                }
                se = macroCollectArgs(mb, key, opts, fe, end);
            } else {
                // A call without arguments defines these too, or its body would see the ones of an
                // enclosing call.
                macroAdd(mb->context, "**", nullptr, "", mb->depth);
                macroAdd(mb->context, "*", nullptr, "", mb->depth);
                macroAdd(mb->context, "#", nullptr, "0", mb->depth);
                macroAdd(mb->context, "0", nullptr, key.c_str(), mb->depth);
            }
            // The argument macros may have moved the slots.
            slot = macroFindEntry(mb->context, key.c_str(), 0);
            me = slot ? *slot : nullptr;
        }
        if (me && *me->body) {
            // Taken just before the body runs, since the body may remove its own macro. For the
            // same reason a copy of the body is expanded and used is counted only after a check
            // that the entry still exists.
            unsigned long pops = macroPopCount;
            rc = macroExpandText(mb, std::string(me->body));
            if (rc == 0 && entryStillThere(mb, me, key, pops))
                me->used++;
        }
        // Also done after a failure, so that the arguments do not outlive the call.
        if (parametrised)
            macroDropArgs(mb);
        s = se;
    }

    *mb->target = '\0';
    mb->depth--;
    mb->source = s;
    // A failure is traced even with tracing off, which shows the chain of references that led to
    // it.
    if (rc != 0 || mb->traceResults)
        macroTraceResult(mb, traceStart, mb->target);
    return rc;
}

namespace {

// Expands source into area (at most its size - 1 characters and a NUL);
// output lost for want of room is logged and makes the result 1.
int expandInto(void* spec, MacroContext* ctx, const std::string& source, std::vector<char>& area, size_t* length)
{
    MacroState mb{};
    mb.source = source.c_str();
    mb.target = area.data();
    mb.room = area.size() - 1;
    mb.depth = 0;
    mb.traceCalls = macroTraceCallsDefault;
    mb.traceResults = macroTraceResultsDefault;
    mb.spec = spec;
    mb.context = macroContextOf(ctx);
    mb.lost = false;
    int rc = macroExpandBody(&mb);
    if (mb.lost) {
        logError(_("Target buffer overflow\n"));
        rc = 1;
    }
    *length = static_cast<size_t>(mb.target - area.data());
    return rc;
}

}  // namespace

int macroExpandInPlace(void* spec, MacroContext* ctx, char* buf, size_t buflen)
{
    if (buf == nullptr || buflen == 0)
        return 0;
    // The text is copied first, because the result goes back into the same buffer. Reading stops
    // at buflen if no NUL comes before it.
    std::string source(buf, strnlen(buf, buflen));
    std::vector<char> area(buflen, '\0');
    size_t n = 0;
    int rc = expandInto(spec, ctx, source, area, &n);
    // n is at most buflen - 1, so the NUL fits. After a failure the buffer holds what was expanded
    // up to then.
    memcpy(buf, area.data(), n);
    buf[n] = '\0';
    return rc;
}

namespace {

std::string concatenate(const char* first, va_list ap)
{
    std::string text;
    // The list must end with a null pointer, which is the only thing that stops the loop.
    for (const char* s = first; s != nullptr; s = va_arg(ap, const char*))
        text += s;
    return text;
}

}  // namespace

// Shared with the path expansion: expands the concatenated texts in the
// global table into a work area of the standard size.
std::string macroExpandConcatenation(const char* first, va_list ap)
{
    if (first == nullptr)
        return "";
    std::vector<char> area(kMacroWorkSize, '\0');
    size_t n = 0;
    // The result code is dropped: after an error, which has been logged, the caller gets the part
    // that was expanded.
    expandInto(nullptr, nullptr, concatenate(first, ap), area, &n);
    return std::string(area.data(), n);
}

char* macroExpandStrings(const char* first, ...)
{
    va_list ap;
    va_start(ap, first);
    std::string result = macroExpandConcatenation(first, ap);
    va_end(ap);
    // The caller owns the copy and releases it with free, as macroExpandNumber does.
    return vokStrdup(result.c_str());
}

int macroExpandNumber(const char* text)
{
    if (text == nullptr)
        return 0;
    char* s = macroExpandStrings(text, nullptr);
    int rc = 0;
    switch (*s) {
    // A '%' in front means that the macro is not defined and the reference came back as text,
    // which counts as 0.
    case '%':
    case 'N':
    case 'n':
    case '\0':
        rc = 0;
        break;
    case 'Y':
    case 'y':
        rc = 1;
        break;
    default: {
        char* end = nullptr;
        // Base 0 accepts the C notations: "0x10" gives 16 and "010" gives 8. Anything left behind
        // the number makes the whole text 0, as in "12abc".
        long n = strtol(s, &end, 0);
        rc = (end != nullptr && *end == '\0') ? static_cast<int>(n) : 0;
        break;
    }
    }
    free(s);
    return rc;
}

void macroResetState(void)
{
    // Frees both tables, so entries and slot pointers taken from them before are dead afterwards.
    macroFreeContext(&globalMacroContext);
    macroFreeContext(&cmdlineMacroContext);
    macroMaxDepth = 16;
    macroTraceCallsDefault = 0;
    macroTraceResultsDefault = 0;
    macroSystemCalls = {openCommand, pclose, fileCompressionType};
}
