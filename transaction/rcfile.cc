// rc files, the option values they hold, the machine tables they fill, and
// the current machine and target derived from them.
#include "rcfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "i18n.h"
#include "rcfile_internal.h"
#include "voklog.h"
#include "vokmacro.h"
#include "vokutil.h"

namespace {

constexpr int kRcError = logCode(kRcMessage, LOGPRI_ERR);
constexpr int kRcWarning = logCode(kRcMessage, LOGPRI_WARNING);
constexpr int kRcDebug = logCode(kRcMessage, LOGPRI_DEBUG);

// Used when the caller passes no list. Entries of this list may be missing from disk, or need a
// HOME that is not set, without failing the read; entries of a list given by the caller may not.
constexpr const char* kDefaultRcFiles = "~/.vokrc";
// A path must fit this buffer with its NUL; a cut path would name another
// file.
constexpr size_t kMaxRcPath = 4096;
// A file that includes itself stops here instead of exhausting the stack.
constexpr int kMaxIncludeDepth = 16;
// Used only when fdSize cannot give the file's size in advance and the text has to be gathered
// piece by piece.
constexpr size_t kReadChunk = 8192;

// One option's values: at most one per arch and one for every arch.
struct RcSlot {
    // Unset and empty are different states: lookups return null for the first and "" for the
    // second.
    std::optional<std::string> plain;
    std::map<std::string, std::string> byArch;
};

// Everything the functions below share. Many of them hand out pointers into these strings and
// tables, so such a pointer is good only until the next change to the value behind it.
struct RcState {
    // The MACHTABLE_* values index this array, so its order must follow them. Each build table
    // also sits two places after its install table, which machineInfo relies on. The install
    // tables take canon lines and the build tables take translate lines; compat lines go to
    // either.
    MachineTable tables[MACHTABLE_COUNT] = {
        {"arch", true, false, {}, {}, {}, {}},
        {"os", true, false, {}, {}, {}, {}},
        {"buildarch", false, true, {}, {}, {}, {}},
        {"buildos", false, true, {}, {}, {}, {}},
    };
    RcSlot values[RCVAR_COUNT];
    std::optional<std::string> current[2];  // by MACHINE_*
    // Indexed by MACHINE_*, like current. It decides which table a compat rebuild fills and
    // whether a detected host name is translated.
    int tableInUse[2] = {MACHTABLE_ARCH, MACHTABLE_OS};
    // Cleared by vokConfigurationFree, so the first read after that installs the defaults again.
    bool defaultsInstalled = false;
    int includeDepth = 0;
    // A machine without canon lines would otherwise warn at every lookup.
    std::set<std::string> warnedUnknown[2];
};

RcState rc;

bool validVar(int var)
{
    return var >= 0 && var < RCVAR_COUNT;
}

// The key form for EquivTable: adding and finding both go through here, which is what makes those
// lookups ignore case.
std::string lowered(const char* name)
{
    std::string s = name;
    for (char& c : s)
        c = asciiToLower(c);
    return s;
}

bool validKind(int kind)
{
    return kind == MACHINE_ARCH || kind == MACHINE_OS;
}

const char* skipSpace(const char* s)
{
    while (asciiIsSpace(*s))
        s++;
    return s;
}

// Splits as strtok would: the first token ends at one of firstDelims,
// every later one at a blank or tab; runs of delimiters make no tokens.
std::vector<std::string> splitTokens(const char* text, const char* firstDelims)
{
    // With ": \t" as firstDelims, "x86_64: x86_64 1" gives "x86_64", "x86_64" and "1". In "x86_64
    // : x86_64 1" the blank ends the first token, so the colon becomes a token of its own and the
    // count is 4.
    std::vector<std::string> tokens;
    const char* delims = firstDelims;
    const char* p = text;
    for (;;) {
        p += strspn(p, delims);
        if (*p == '\0')
            break;
        size_t n = strcspn(p, delims);
        tokens.emplace_back(p, n);
        p += n;
        if (*p != '\0')
            p++;  // strtok consumes the delimiter that ended the token
        delims = " \t";
    }
    return tokens;
}

// The tokens of a canon or translate line, which must be exactly want;
// false after logging the matching message (each takes file and line).
bool splitLine(const char* text, size_t want, const char* incomplete, const char* tooMany, const char* file, int line,
               std::vector<std::string>& tokens)
{
    tokens = splitTokens(text, ": \t");
    if (tokens.size() == want)
        return true;
    logMessage(kRcError, tokens.size() < want ? incomplete : tooMany, file, line);
    return false;
}

// A canon number: decimal digits only, and within 16 bits without being
// all ones.
bool parseCanonNumber(const std::string& text, int* number)
{
    // An empty string or a sign is refused here, so the loop below meets nothing but digits.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        // Tested after each digit, so value cannot overflow however long the text is. "65534"
        // passes; "65535" is refused at its last digit. The caller's number is left untouched on
        // failure.
        if (value >= 0xffff)
            return false;
    }
    *number = static_cast<int>(value);
    return true;
}

// Reads everything fd holds (its known size, else to its end) and closes
// it. False after logging why.
bool readRcText(FD_t fd, const char* filename, std::string& text)
{
    // A negative size means it is not known, and the text is then read until Fread returns no
    // more.
    int64_t size = fdSize(fd);
    if (size == 0) {
        Fclose(fd);
        return true;
    }
    bool failed;
    if (size > 0) {
        text.resize(static_cast<size_t>(size));
        ssize_t n = Fread(text.data(), 1, text.size(), fd);
        // With a known size, a short read is a failure too: half a file must not be parsed as if
        // it were whole.
        failed = Ferror(fd) != 0 || n != static_cast<ssize_t>(size);
    } else {
        char chunk[kReadChunk];
        ssize_t n;
        while ((n = Fread(chunk, 1, sizeof(chunk), fd)) > 0)
            text.append(chunk, static_cast<size_t>(n));
        failed = Ferror(fd) != 0 || n < 0;
    }
    // The message has to come before Fclose, because Fstrerror takes its text from the open
    // descriptor.
    if (failed)
        logMessage(kRcError, _("Failed to read %s: %s.\n"), filename, Fstrerror(fd));
    Fclose(fd);
    return !failed;
}

// The search ignores case through rcOptionNameCmp, so "OptFlags" finds "optflags". Keywords of
// machine tables are compared exactly in readTableLine. The key borrows keyword's text for the
// length of the call only.
const RcOption* findOption(const std::string& keyword)
{
    RcOption key = {keyword.c_str(), 0, 0, 0, 0};
    return static_cast<const RcOption*>(
        bsearch(&key, rcOptionTable, static_cast<size_t>(rcOptionTableSize), sizeof(RcOption), rcOptionNameCmp));
}

// Reads the named file in place, before the line that follows the include, so later lines of the
// outer file override what it set. A failure inside the included file also ends the outer one.
int readInclude(const RcOption& opt, const std::string& value, const char* filename, int lineno)
{
    // Only the first word counts as the file name; whatever follows it on the line is ignored.
    std::string name = value.substr(0, value.find_first_of(" \t\n\r\f\v"));
    // Files named in the list run at depth 0, so includes may nest 16 deep below them and the next
    // one fails.
    if (rc.includeDepth >= kMaxIncludeDepth) {
        logMessage(kRcError, _("include nesting too deep at %s:%d\n"), filename, lineno);
        return 1;
    }
    // The path may use the target macros, so they are refreshed first from the table lines read so
    // far.
    targetVarsRebuild(nullptr, nullptr);
    char* path = macroExpandPath(name.c_str(), nullptr);
    if (path == nullptr || *path == '\0') {
        logMessage(kRcError, _("%s expansion failed at %s:%d \"%s\"\n"), opt.name, filename, lineno, name.c_str());
        free(path);
        return 1;
    }
    FD_t fd = rcSystemCalls.openRcFile(path);
    if (fd == nullptr || Ferror(fd)) {
        logMessage(kRcError, _("cannot open %s at %s:%d: %s\n"), path, filename, lineno, Fstrerror(fd));
        if (fd)
            Fclose(fd);
        free(path);
        return 1;
    }
    rc.includeDepth++;
    // rcFileRead closes fd whether or not it succeeds, so there is no Fclose here. The path must
    // outlive the call, since messages about the included file's lines name it.
    int result = rcFileRead(fd, path);
    rc.includeDepth--;
    free(path);
    return result;
}

// Stores one option value and, where the option asks for it, defines a macro too. Nonzero ends the
// reading of the file. The value arrives without leading blanks, so one made of blanks alone is
// already empty here.
int readOptionLine(const RcOption& opt, std::string value, const char* filename, int lineno)
{
    if (value.empty()) {
        logMessage(kRcError, _("missing argument for %s at %s:%d\n"), opt.name, filename, lineno);
        return 1;
    }
    switch (opt.var) {
    case RCVAR_INCLUDE:
        return readInclude(opt, value, filename, lineno);  // nothing is stored for it
    case RCVAR_MACROFILES: {
        char* path = macroExpandPath(value.c_str(), nullptr);
        if (path == nullptr || *path == '\0') {
            logMessage(kRcError, _("%s expansion failed at %s:%d \"%s\"\n"), opt.name, filename, lineno,
                       value.c_str());
            free(path);
            return 1;
        }
        value = path;
        free(path);
        break;
    }
    // Repeated provides lines add up instead of replacing each other: "a" and then "b" store " a"
    // and then " a b".
    case RCVAR_PROVIDES: {
        const char* old = rcVarGet(RCVAR_PROVIDES);
        value = std::string(old ? old : "") + " " + value;
        break;
    }
    default:
        break;
    }

    std::optional<std::string> arch;
    // The first word is the arch and the rest is the value: "i386 -O2" becomes arch "i386" and
    // value "-O2". "i386" alone lacks the blank that would end the arch and is reported as a
    // missing architecture, while "i386 " with a trailing blank is reported as a missing argument.
    if (opt.archSpecific) {
        size_t end = 0;
        while (end < value.size() && !asciiIsSpace(value[end]))
            end++;
        if (end == value.size()) {
            logMessage(kRcError, _("missing architecture for %s at %s:%d\n"), opt.name, filename, lineno);
            return 1;
        }
        arch = value.substr(0, end);
        size_t start = end;
        while (start < value.size() && asciiIsSpace(value[start]))
            start++;
        if (start == value.size()) {
            logMessage(kRcError, _("missing argument for %s at %s:%d\n"), opt.name, filename, lineno);
            return 1;
        }
        value.erase(0, start);
    }

    const std::optional<std::string>& currentArch = rc.current[MACHINE_ARCH];
    // A value for another arch is stored but must not become the macro, which would then hold the
    // wrong machine's setting. While no current arch is set, only a value without an arch defines
    // it.
    if (opt.macroize && (!arch || (currentArch && *arch == *currentArch))) {
        std::string name = std::string(opt.localize ? "_" : "") + opt.name;
        macroAdd(nullptr, name.c_str(), nullptr, value.c_str(), MACRO_LEVEL_RC);
    }
    rcVarSetForArch(opt.var, value.c_str(), arch ? arch->c_str() : nullptr);
    return 0;
}

// Handles keywords made of a table name and a kind of line, such as "arch_canon" or
// "buildos_compat". The underscore may be left out.
int readTableLine(const std::string& keyword, const std::string& value, const char* filename, int lineno)
{
    for (MachineTable& t : rc.tables) {
        size_t n = strlen(t.name);
        // The name must fit at the very start, so "buildarch_compat" is not taken for the "arch"
        // table.
        if (keyword.compare(0, n, t.name) != 0)
            continue;
        std::string rest = keyword.substr(n);
        if (!rest.empty() && rest[0] == '_')
            rest.erase(0, 1);
        if (rest == "compat")
            return compatCacheAddLine(value.c_str(), filename, lineno, &t.cache);
        if (t.hasTranslate && rest == "translate")
            return translateTableAddLine(value.c_str(), filename, lineno, &t.translate);
        if (t.hasCanon && rest == "canon")
            return canonTableAddLine(value.c_str(), filename, lineno, &t.canon);
        break;  // only the first table whose name fits is tried
    }
    logMessage(kRcError, _("bad option '%s' at %s:%d\n"), keyword.c_str(), filename, lineno);
    // An unknown keyword is logged but does not stop the file, unlike a malformed line of a known
    // kind, whose nonzero result ends the read.
    return 0;
}

// Splits a line at its first colon and passes the rest on, to the option table first and to the
// machine tables otherwise. For "arch_canon: i686: i686 1" the keyword is "arch_canon" and the
// value "i686: i686 1".
int readRcLine(const std::string& line, const char* filename, int lineno)
{
    const char* s = skipSpace(line.c_str());
    // A '#' starts a comment only as the first character that is not blank; later in the line it
    // is part of the value.
    if (*s == '\0' || *s == '#')
        return 0;
    const char* e = s;
    while (*e && !asciiIsSpace(*e) && *e != ':')
        e++;
    std::string keyword(s, e);
    e = skipSpace(e);
    if (*e != ':') {
        logMessage(kRcError, _("missing ':' (found 0x%02x) at %s:%d\n"), static_cast<unsigned>(*e & 0xff), filename,
                   lineno);
        return 1;
    }
    std::string value = skipSpace(e + 1);
    if (const RcOption* opt = findOption(keyword))
        return readOptionLine(*opt, value, filename, lineno);
    return readTableLine(keyword, value, filename, lineno);
}

MachineTable& tableInUse(int kind)
{
    return rc.tables[rc.tableInUse[kind]];
}

void machineInfo(int kind, const char** name, int* number)
{
    // vokMachineSet fills both kinds, which makes the dereference below valid.
    if (!rc.current[kind])
        vokMachineSet(nullptr, nullptr);
    const std::string& current = *rc.current[kind];
    int which = rc.tableInUse[kind];
    // Build tables have no canon lines of their own: use the install ones.
    const MachineTable& canonTable = rc.tables[which >= MACHTABLE_BUILDARCH ? which - 2 : which];
    if (const CanonEntry* e = canonTableLookup(current.c_str(), &canonTable.canon)) {
        if (name)
            *name = e->shortName.c_str();
        if (number)
            *number = e->number;
        return;
    }
    if (name)
        *name = current.c_str();
    if (number)
        *number = kUnknownMachineNumber;
    // The insert succeeds only the first time a name is seen, which limits the warning to once per
    // name and kind. With a build table in use hasCanon is false and nothing is logged.
    if (rc.tables[which].hasCanon && rc.warnedUnknown[kind].insert(current).second) {
        logMessage(kRcWarning, _("Unknown system: %s\n"), current.c_str());
        logMessage(kRcWarning, _("Please tell the vok developers about this system, with the output of \"uname -a\".\n"));
    }
}

}  // namespace

// Kept sorted by name without regard to case, since findOption uses bsearch. A new option in the
// wrong place could make lookups miss it or its neighbours.
const RcOption rcOptionTable[] = {
    {"include", RCVAR_INCLUDE, 0, 0, 0},
    {"macrofiles", RCVAR_MACROFILES, 0, 0, 0},
    {"optflags", RCVAR_OPTFLAGS, 1, 1, 0},
    {"provides", RCVAR_PROVIDES, 0, 0, 0},
};
const int rcOptionTableSize = sizeof(rcOptionTable) / sizeof(rcOptionTable[0]);

int rcOptionNameCmp(const void* a, const void* b)
{
    return asciiStrCaseCmp(static_cast<const RcOption*>(a)->name, static_cast<const RcOption*>(b)->name);
}

// The index is not checked: it must be at least 0 and below MACHTABLE_COUNT.
MachineTable& machineTable(int index)
{
    return rc.tables[index];
}

// ---- Table operations

CompatCacheEntry* compatCacheFind(CompatCache* cache, const char* name)
{
    auto it = cache->index.find(name);
    return it == cache->index.end() ? nullptr : &cache->entries[it->second];
}

// Takes a line such as "i686: i586 i486". A second line for the same name replaces the earlier
// list instead of adding to it. The equivalence tables do not change until their next rebuild.
int compatCacheAddLine(const char* text, const char* file, int line, CompatCache* cache)
{
    const char* name = skipSpace(text);
    const char* colon = strchr(name, ':');
    // The first colon ended the keyword and was consumed by readRcLine, hence "second" in the
    // message.
    if (colon == nullptr) {
        logMessage(kRcError, _("missing second ':' at %s:%d\n"), file, line);
        return 1;
    }
    if (colon == name) {
        logMessage(kRcError, _("missing architecture name at %s:%d\n"), file, line);
        return 1;
    }
    const char* nameEnd = colon;
    while (nameEnd > name && asciiIsSpace(nameEnd[-1]))
        nameEnd--;
    std::string entryName(name, nameEnd);

    CompatCacheEntry* entry = compatCacheFind(cache, entryName.c_str());
    if (entry) {
        entry->equivs.clear();
    } else {
        // The index stores a position, taken before the push so that it equals the new entry's
        // place. A position stays right as entries grows, where a pointer might not.
        cache->index.emplace(entryName, cache->entries.size());
        cache->entries.push_back(CompatCacheEntry{entryName, {}, false});
        entry = &cache->entries.back();
    }
    // Names are split at blanks only: a tab stays inside a name.
    const char* p = skipSpace(colon + 1);
    while (*p) {
        const char* blank = strchr(p, ' ');
        size_t n = blank ? static_cast<size_t>(blank - p) : strlen(p);
        if (n > 0)
            entry->equivs.emplace_back(p, n);
        p += n;
        if (*p == ' ')
            p++;
    }
    return 0;
}

// Matching ignores case, but the entry keeps the spelling it was first added with.
EquivEntry* equivTableFind(EquivTable* table, const char* name)
{
    auto it = table->index.find(lowered(name));
    return it == table->index.end() ? nullptr : &table->list[it->second];
}

void equivTableAdd(EquivTable* table, const char* name, int distance)
{
    // The first distance given for a name stands; later adds of the same name are dropped. As
    // above, the size before the push is the new entry's position.
    if (table->index.emplace(lowered(name), table->list.size()).second)
        table->list.push_back(EquivEntry{name, distance});
}

void compatCacheVisit(CompatCache* cache, EquivTable* table, const char* name, int distance)
{
    // Depth first as a recursion would go, on a stack of our own: a long
    // chain of compat lines must not exhaust the real one. The cache does
    // not change meanwhile, so the entry pointers stay valid.
    struct Frame {
        CompatCacheEntry* entry;
        size_t next;
        int distance;
    };
    std::vector<Frame> stack;
    auto enter = [&](const char* n, int d) {
        CompatCacheEntry* e = compatCacheFind(cache, n);
        if (e == nullptr || e->visited)
            return;
        // Marked before its names are followed, so compat lines that point at each other, as in
        // "a: b" with "b: a", come to an end.
        e->visited = true;
        // All direct names are added before any of them is followed. With "a: b c" and "b: c", a
        // visit of a at distance 2 gives c the score 2, not the 3 it would get through b.
        for (const std::string& equiv : e->equivs)
            equivTableAdd(table, equiv.c_str(), d);
        stack.push_back(Frame{e, 0, d});
    };
    enter(name, distance);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.entry->equivs.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& child = f.entry->equivs[f.next++];
        int d = f.distance + 1;
        enter(child.c_str(), d);  // may grow the stack: f is not used after this
    }
}

// With "i686: i586" and "i586: i486", the key i686 scores 1, i586 scores 2 and i486 scores 3. A
// key without a compat line still gets its own entry with score 1.
void equivTableRebuild(CompatCache* cache, EquivTable* table, const char* key)
{
    // The visited marks live in the cache and outlast a visit; left set, they would make this one
    // skip those entries.
    for (CompatCacheEntry& e : cache->entries)
        e.visited = false;
    table->list.clear();
    table->index.clear();
    equivTableAdd(table, key, 1);
    compatCacheVisit(cache, table, key, 2);
}

int canonTableAddLine(const char* text, const char* file, int line, CanonList* list)
{
    std::vector<std::string> tokens;
    if (!splitLine(text, 3, _("Incomplete data line at %s:%d\n"), _("Too many args in data line at %s:%d\n"), file,
                   line, tokens))
        return 1;
    int number = 0;
    if (!parseCanonNumber(tokens[2], &number)) {
        logMessage(kRcError, _("Bad arch/os number: %s (%s:%d)\n"), tokens[2].c_str(), file, line);
        return 1;
    }
    // Two entries per line, so that the short name can be looked up as well as the full one. Both
    // give the same short name and number.
    list->push_back(CanonEntry{tokens[0], tokens[1], number});
    list->push_back(CanonEntry{tokens[1], tokens[1], number});
    return 0;
}

const CanonEntry* canonTableLookup(const char* name, const CanonList* list)
{
    // Searched from the end, so a later line overrides an earlier one for the same name. The
    // result points into the list and lasts until the list changes.
    for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (it->name == name)
            return &*it;
    return nullptr;
}

int translateTableAddLine(const char* text, const char* file, int line, TranslateList* list)
{
    std::vector<std::string> tokens;
    if (!splitLine(text, 2, _("Incomplete default line at %s:%d\n"), _("Too many args in default line at %s:%d\n"),
                   file, line, tokens))
        return 1;
    list->push_back(TranslateEntry{tokens[0], tokens[1]});
    return 0;
}

// Applies one translation and does not follow the result any further. Without a match it returns
// the caller's own pointer, which then lives only as long as the argument does.
const char* translateTableLookup(const char* name, const TranslateList* list)
{
    for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (it->name == name)
            return it->translated.c_str();
    return name;
}

// ---- Option store

const char* rcVarGetForArch(int var, const char* arch)
{
    if (!validVar(var))
        return nullptr;
    // Without an arch the current one is used. In both cases the order is the value for that arch,
    // then the plain one, then null.
    if (arch == nullptr && rc.current[MACHINE_ARCH])
        arch = rc.current[MACHINE_ARCH]->c_str();
    const RcSlot& slot = rc.values[var];
    if (arch) {
        auto it = slot.byArch.find(arch);
        if (it != slot.byArch.end())
            return it->second.c_str();
    }
    return slot.plain ? slot.plain->c_str() : nullptr;
}

const char* rcVarGet(int var)
{
    return rcVarGetForArch(var, nullptr);
}

// Changes a single value and leaves those of other arches alone; a null value removes it. Compare
// rcVarSet, which replaces the whole slot.
void rcVarSetForArch(int var, const char* value, const char* arch)
{
    if (!validVar(var))
        return;
    RcSlot& slot = rc.values[var];
    if (value == nullptr) {
        if (arch)
            slot.byArch.erase(arch);
        else
            slot.plain.reset();
        return;
    }
    std::string copy = value;  // value may be the store's own text
    if (arch)
        slot.byArch[arch] = std::move(copy);
    else
        slot.plain = std::move(copy);
}

void rcVarSet(int var, const char* value)
{
    if (!validVar(var))
        return;
    // Built in full before the slot is replaced, because value may point into that slot. The
    // assignment also drops every value stored per arch.
    RcSlot fresh;
    if (value)
        fresh.plain = value;
    rc.values[var] = std::move(fresh);
}

void rcVarClear(int var)
{
    if (validVar(var))
        rc.values[var] = RcSlot{};
}

// ---- Reading

int rcFileRead(FD_t fd, const char* filename)
{
    std::string text;
    if (!readRcText(fd, filename, text))
        return 1;
    // The text ends at its first NUL, as a C string would.
    const char* p = text.c_str();
    int lineno = 0;
    while (*p) {
        // Empty lines are counted too, so the numbers in messages match the file.
        lineno++;
        size_t n = strcspn(p, "\r\n");
        std::string line(p, n);
        p += n;
        // CR LF is one line end, not two.
        if (*p == '\r' && p[1] == '\n')
            p += 2;
        else if (*p != '\0')
            p++;
        if (int result = readRcLine(line, filename, lineno))
            return result;
    }
    return 0;
}

// Reads a list of paths separated by ';' and then settles the current machine and reads the macro
// files. It stops at the first file that fails.
int rcFilesRead(const char* rcfiles)
{
    if (!rc.defaultsInstalled) {
        // Runs before any file is read, so that values from the files replace the defaults.
        rcDefaultsInstall();
        rc.defaultsInstalled = true;
    }
    bool defaultList = rcfiles == nullptr;
    std::string list = defaultList ? kDefaultRcFiles : rcfiles;

    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = pos;
        // A ';' directly followed by "//" belongs to the path and does not end it: "x;//y;z" gives
        // "x;//y" and "z".
        while ((end = list.find(';', end)) != std::string::npos && list.compare(end + 1, 2, "//") == 0)
            end++;
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(pos, end - pos);
        pos = end + 1;
        if (entry.empty())
            continue;

        std::string path = entry;
        bool fromHome = entry.compare(0, 2, "~/") == 0;
        if (fromHome) {
            const char* home = getenv("HOME");
            if (home == nullptr) {
                if (defaultList) {
                    logMessage(kRcDebug, _("HOME is not set: %s is not read\n"), entry.c_str());
                    continue;
                }
                logMessage(kRcError, _("Cannot expand %s\n"), entry.c_str());
                return 1;
            }
            // substr(1) drops the '~' and keeps the slash, so "~/.vokrc" with HOME "/home/u"
            // becomes "/home/u/.vokrc".
            path = home + entry.substr(1);
        }
        if (path.size() >= kMaxRcPath) {
            if (fromHome)
                logMessage(kRcError, _("Cannot read %s, HOME is too large.\n"), entry.c_str());
            else
                logMessage(kRcError, _("Cannot read %s, the path is too long.\n"), entry.c_str());
            return 1;
        }

        // Cleared so that an old ENOENT cannot pass for the reason of this failure. It is saved
        // first thing afterwards, as later calls may change it.
        errno = 0;
        FD_t fd = rcSystemCalls.openRcFile(path.c_str());
        if (fd == nullptr || Ferror(fd)) {
            int err = errno;
            std::string why = Fstrerror(fd);
            if (fd)
                Fclose(fd);
            // A missing file is forgiven only in the default list, and only when the open gave no
            // descriptor at all. A default file that exists but cannot be opened is still an
            // error.
            if (defaultList && fd == nullptr && (err == ENOENT || err == ENOTDIR)) {
                logMessage(kRcDebug, _("%s is not read: %s\n"), path.c_str(), why.c_str());
                continue;
            }
            logMessage(kRcError, _("Unable to open %s for reading: %s.\n"), path.c_str(), why.c_str());
            return 1;
        }
        if (int result = rcFileRead(fd, path.c_str()))
            return result;
    }

    // Detected again now, since the files may have added translate lines. It comes before the
    // macrofiles lookup because rcVarGet prefers the value for the current arch.
    vokMachineSet(nullptr, nullptr);
    if (const char* macrofiles = rcVarGet(RCVAR_MACROFILES)) {
        std::string copy = macrofiles;  // reading macro files may change the store
        macroReadFiles(nullptr, copy.c_str());
    }
    return 0;
}

int vokReadConfiguration(const char* rcfiles, const char* target)
{
    // The target macros must exist before the files are read, as paths in them may use them. The
    // second call below computes them again with the tables the files have filled.
    targetVarsRebuild(&target, nullptr);
    if (rcFilesRead(rcfiles) != 0)
        return -1;
    targetVarsRebuild(&target, nullptr);
    // Reads the target back from the macros, so a part left out of target arrives here already
    // filled in. vokMachineSet then makes these names current, in place of the detected host.
    char* cpu = macroExpandStrings("%{_target_cpu}", nullptr);
    char* os = macroExpandStrings("%{_target_os}", nullptr);
    vokMachineSet(cpu, os);
    free(cpu);
    free(os);
    return 0;
}

// ---- The current machine

void compatTablesRebuild(int kind, const char* name)
{
    if (!validKind(kind))
        return;
    MachineTable& t = tableInUse(kind);
    equivTableRebuild(&t.cache, &t.equiv, name);
}

// An index out of range leaves that kind as it is. So does the table already in use, and then no
// rebuild takes place. The rebuild starts from the host's name, not from the current machine.
void machineTablesSelect(int archTable, int osTable)
{
    const char* hostArch;
    const char* hostOs;
    hostMachine(&hostArch, &hostOs);
    if (archTable >= 0 && archTable < MACHTABLE_COUNT && rc.tableInUse[MACHINE_ARCH] != archTable) {
        rc.tableInUse[MACHINE_ARCH] = archTable;
        compatTablesRebuild(MACHINE_ARCH, hostArch);
    }
    if (osTable >= 0 && osTable < MACHTABLE_COUNT && rc.tableInUse[MACHINE_OS] != osTable) {
        rc.tableInUse[MACHINE_OS] = osTable;
        compatTablesRebuild(MACHINE_OS, hostOs);
    }
}

// A null argument means the detected host, passed through the translate lines if the table in use
// has them. A name given by the caller is not translated.
void vokMachineSet(const char* arch, const char* os)
{
    const char* hostArch;
    const char* hostOs;
    hostMachine(&hostArch, &hostOs);
    // Copies first: the arguments may be the current names themselves.
    std::string newArch = arch ? arch : hostArch;
    if (arch == nullptr && tableInUse(MACHINE_ARCH).hasTranslate)
        newArch = translateTableLookup(hostArch, &tableInUse(MACHINE_ARCH).translate);
    std::string newOs = os ? os : hostOs;
    if (os == nullptr && tableInUse(MACHINE_OS).hasTranslate)
        newOs = translateTableLookup(hostOs, &tableInUse(MACHINE_OS).translate);

    if (!rc.current[MACHINE_ARCH] || *rc.current[MACHINE_ARCH] != newArch) {
        rc.current[MACHINE_ARCH] = newArch;
        compatTablesRebuild(MACHINE_ARCH, hostArch);
    }
    if (!rc.current[MACHINE_OS] || *rc.current[MACHINE_OS] != newOs) {
        rc.current[MACHINE_OS] = newOs == "linux" ? std::string("Linux") : newOs;
        compatTablesRebuild(MACHINE_OS, hostOs);
    }
}

// Unlike vokArchInfo and vokOsInfo, this does not detect the machine: the results are null until
// one has been set.
void vokMachineGet(const char** arch, const char** os)
{
    if (arch)
        *arch = rc.current[MACHINE_ARCH] ? rc.current[MACHINE_ARCH]->c_str() : nullptr;
    if (os)
        *os = rc.current[MACHINE_OS] ? rc.current[MACHINE_OS]->c_str() : nullptr;
}

// 1 is the machine itself and larger scores are further away. 0 means not compatible, and also
// answers a bad table or a null name. The scores date from that table's last rebuild.
int vokCompatScore(int table, const char* name)
{
    if (table < 0 || table >= MACHTABLE_COUNT || name == nullptr)
        return 0;
    EquivEntry* e = equivTableFind(&rc.tables[table].equiv, name);
    return e ? e->score : 0;
}

void vokArchInfo(const char** name, int* number)
{
    machineInfo(MACHINE_ARCH, name, number);
}

void vokOsInfo(const char** name, int* number)
{
    machineInfo(MACHINE_OS, name, number);
}

// Derives _target, _target_cpu and _target_os, from the given target if there is one and otherwise
// from the detected machine. It also resets the current machine to the detected one, so a caller
// that wants another must set it afterwards.
void targetVarsRebuild(const char** target, char** canonTarget)
{
    vokMachineSet(nullptr, nullptr);
    // When the build tables were in use on entry, each call changes the selection, so both pairs
    // are rebuilt from the compat lines read so far. The build tables are the ones left in use.
    machineTablesSelect(MACHTABLE_ARCH, MACHTABLE_OS);
    machineTablesSelect(MACHTABLE_BUILDARCH, MACHTABLE_BUILDOS);

    std::optional<std::string> cpu;
    std::optional<std::string> os;
    if (target && *target) {
        std::string text = *target;
        size_t dash = text.find('-');
        // For "i686-pc-linux-gnu" the cpu is "i686" and the rest "pc-linux-gnu". The "-gnu" is cut
        // off, then everything up to the last dash, which leaves "linux". A target without a dash,
        // such as "i686", sets the cpu alone and the os comes from the host below.
        cpu = text.substr(0, dash);
        if (dash != std::string::npos) {
            std::string rest = text.substr(dash + 1);
            size_t last = rest.rfind('-');
            if (last != std::string::npos) {
                if (asciiStrCaseCmp(rest.c_str() + last, "-gnu") == 0)
                    rest.resize(last);
                last = rest.rfind('-');
                if (last != std::string::npos)
                    rest.erase(0, last + 1);
            }
            os = rest;
        }
    } else {
        const char* a = nullptr;
        const char* o = nullptr;
        vokArchInfo(&a, nullptr);
        vokOsInfo(&o, nullptr);
        if (a)
            cpu = a;
        if (o)
            os = o;
    }
    const char* hostArch;
    const char* hostOs;
    hostMachine(&hostArch, &hostOs);
    if (!cpu)
        cpu = hostArch;
    if (!os)
        os = hostOs;
    // Lowered before full is joined, so that the three macros and canonTarget agree in case.
    for (char& c : *cpu)
        c = asciiToLower(c);
    for (char& c : *os)
        c = asciiToLower(c);

    std::string full = *cpu + "-" + *os;
    const std::pair<const char*, const std::string*> macros[] = {
        {"_target", &full},
        {"_target_cpu", &*cpu},
        {"_target_os", &*os},
    };
    for (const auto& [name, value] : macros) {
        macroDelete(nullptr, name);
        macroAdd(nullptr, name, nullptr, value->c_str(), MACRO_LEVEL_RC);
    }
    // Looked up for the target's cpu, which may differ from the current arch. If nothing is stored
    // for it and there is no plain value, the optflags macro stays as it was.
    if (const char* optflags = rcVarGetForArch(RCVAR_OPTFLAGS, cpu->c_str())) {
        std::string copy = optflags;
        macroDelete(nullptr, "optflags");
        macroAdd(nullptr, "optflags", nullptr, copy.c_str(), MACRO_LEVEL_RC);
    }
    // A fresh copy that the caller has to free.
    if (canonTarget)
        *canonTarget = vokStrdup(full.c_str());
}

// Empties the tables, the option values and the current machine. The choice of tables in use and
// the record of warnings already given are kept; rcResetState clears those as well.
void vokConfigurationFree(void)
{
    for (MachineTable& t : rc.tables) {
        t.equiv = EquivTable{};
        t.cache = CompatCache{};
        t.translate.clear();
        t.canon.clear();
    }
    for (RcSlot& slot : rc.values)
        slot = RcSlot{};
    rc.current[MACHINE_ARCH].reset();
    rc.current[MACHINE_OS].reset();
    rc.defaultsInstalled = false;
}

void rcResetState(void)
{
    // Afterwards the state is as at program start, so the next detection begins with the install
    // tables and unknown machines are warned about again.
    vokConfigurationFree();
    rc.tableInUse[MACHINE_ARCH] = MACHTABLE_ARCH;
    rc.tableInUse[MACHINE_OS] = MACHTABLE_OS;
    rc.includeDepth = 0;
    for (std::set<std::string>& warned : rc.warnedUnknown)
        warned.clear();
    hostMachineReset();
}
