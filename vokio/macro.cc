// The macro table: sorted slots of definition stacks, the definition and
// removal texts, and the table dump.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "i18n.h"
#include "macro_internal.h"
#include "voklog.h"
#include "vokutil.h"

// Keeps macro definitions in tables sorted by name, where each slot points to a stack with the
// newest definition on top. macroDefineText and macroUndefineText parse the text forms and hand
// over to macroAdd and macroDelete, which find the slot by binary search and push or pop one
// definition. A slot that runs empty is squeezed out at once, because the search reads the name of
// each slot below count. A null context stands for the global table throughout.
MacroContext globalMacroContext = {nullptr, 0, 0};
MacroContext cmdlineMacroContext = {nullptr, 0, 0};
// Goes up with each definition freed. The expander compares it before and after expanding a body
// to learn whether a pointer it holds may have died.
unsigned long macroPopCount = 0;

namespace {

constexpr int kGrowBy = 16;

// Plain ASCII ranges, so the answer does not depend on the locale or on the sign of char.
bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Index of the first filled slot whose name is not less than key.
int lowerBound(const MacroContext* mc, std::string_view key)
{
    // The answer stays within [lo, hi]. With "aaa", "ccc", "eee" and the key "ccd", mid 1 moves lo
    // to 2, mid 2 moves hi to 2, and 2 is both the result and the place to insert.
    int lo = 0;
    int hi = mc->count;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (std::string_view(mc->entries[mid]->name) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

// Closes the gaps without changing the order of the rest, so the table stays sorted. Slots move,
// so a slot pointer taken earlier must not be used afterwards.
void macroCompactTable(MacroContext* mc)
{
    MacroEntry** end = std::remove(mc->entries, mc->entries + mc->count, nullptr);
    int filled = static_cast<int>(end - mc->entries);
    std::fill(end, mc->entries + mc->count, nullptr);
    mc->count = filled;
}

MacroContext* macroContextOf(MacroContext* ctx) { return ctx ? ctx : &globalMacroContext; }

int macroCompareEntries(const void* a, const void* b)
{
    const MacroEntry* ea = *static_cast<MacroEntry* const*>(a);
    const MacroEntry* eb = *static_cast<MacroEntry* const*>(b);
    if (ea == nullptr && eb == nullptr)
        return 0;
    if (ea == nullptr)
        return 1;
    if (eb == nullptr)
        return -1;
    // This byte order must agree with the comparison in lowerBound, or sorted names could not be
    // found.
    return strcmp(ea->name, eb->name);
}

void macroGrowTable(MacroContext* mc)
{
    if (mc->entries == nullptr) {
        mc->capacity = kGrowBy;
        mc->count = 0;
        mc->entries = static_cast<MacroEntry**>(vokMalloc(sizeof(MacroEntry*) * kGrowBy));
    } else {
        mc->capacity += kGrowBy;
        mc->entries = static_cast<MacroEntry**>(
            vokRealloc(mc->entries, sizeof(MacroEntry*) * static_cast<size_t>(mc->capacity)));
    }
    // Clears exactly the new slots, provided the table was full or absent before the call; with
    // free slots left, the last ones would stay unset.
    std::fill(mc->entries + mc->count, mc->entries + mc->count + kGrowBy, nullptr);
}

void macroSortTable(MacroContext* mc)
{
    if (mc->entries == nullptr)
        return;
    std::sort(mc->entries, mc->entries + mc->count,
              [](MacroEntry* a, MacroEntry* b) { return macroCompareEntries(&a, &b) < 0; });
    // Empty slots sort to the end, so the first one marks the new count.
    int i = 0;
    while (i < mc->count && mc->entries[i] != nullptr)
        i++;
    mc->count = i;
}

// Returns the slot and not the entry, so that callers can push to or pop from it. The pointer
// holds until the table grows, shifts or is compacted. A namelen of 0 means that name ends at its
// NUL; otherwise at most that many characters count.
MacroEntry** macroFindEntry(MacroContext* ctx, const char* name, size_t namelen)
{
    MacroContext* mc = macroContextOf(ctx);
    if (mc->entries == nullptr || mc->count == 0 || name == nullptr)
        return nullptr;
    std::string_view key = namelen > 0 ? std::string_view(name, strnlen(name, namelen)) : std::string_view(name);
    int i = lowerBound(mc, key);
    if (i < mc->count && key == mc->entries[i]->name)
        return &mc->entries[i];
    return nullptr;
}

void macroPushEntry(MacroEntry** slot, const char* name, const char* opts, const char* body, int level)
{
    MacroEntry* me = static_cast<MacroEntry*>(vokMalloc(sizeof(MacroEntry)));
    me->prev = *slot;
    // One name string serves the whole stack: the oldest definition allocates it, later ones
    // borrow it.
    me->name = me->prev ? me->prev->name : vokStrdup(name);
    // Null options mean a plain macro, while an empty string means a parametrised one without
    // option letters, so the two must stay apart.
    me->opts = opts ? vokStrdup(opts) : nullptr;
    me->body = vokStrdup(body ? body : "");
    me->used = 0;
    me->level = level;
    *slot = me;
}

void macroPopEntry(MacroEntry** slot)
{
    MacroEntry* me = *slot;
    if (me == nullptr)
        return;
    macroPopCount++;
    *slot = me->prev;
    // The name goes with the last definition; earlier the ones below still use it.
    if (me->prev == nullptr)
        free(const_cast<char*>(me->name));
    free(const_cast<char*>(me->opts));
    free(const_cast<char*>(me->body));
    free(me);
}

void macroAdd(MacroContext* ctx, const char* name, const char* opts, const char* body, int level)
{
    MacroContext* mc = macroContextOf(ctx);
    if (name == nullptr)
        return;
    MacroEntry** slot = macroFindEntry(mc, name, 0);
    if (slot == nullptr) {
        // A new name goes straight to its place; the table stays sorted.
        if (mc->entries == nullptr || mc->count == mc->capacity)
            macroGrowTable(mc);
        int at = lowerBound(mc, name);
        // The ranges overlap, so the copy runs from the back. To put "b" into "a", "c", "d", at is
        // 1 and slots 1 and 2 move to 2 and 3.
        std::copy_backward(mc->entries + at, mc->entries + mc->count, mc->entries + mc->count + 1);
        // Emptied because the shift left the old pointer here, and the push would take that
        // neighbour for an older definition of this name.
        mc->entries[at] = nullptr;
        mc->count++;
        slot = &mc->entries[at];
    }
    macroPushEntry(slot, name, opts, body, level);
}

void macroDelete(MacroContext* ctx, const char* name)
{
    MacroContext* mc = macroContextOf(ctx);
    MacroEntry** slot = macroFindEntry(mc, name, 0);
    if (slot == nullptr)
        return;
    // Only the newest definition goes; an older one below it is in force again.
    macroPopEntry(slot);
    if (*slot == nullptr)
        macroCompactTable(mc);
}

void macroCopyToGlobal(MacroContext* ctx, int level)
{
    // Copying the global table into itself would push onto the stacks being read.
    if (ctx == nullptr || ctx == &globalMacroContext || ctx->entries == nullptr)
        return;
    for (int i = 0; i < ctx->count; i++) {
        const MacroEntry* me = ctx->entries[i];
        if (me != nullptr)
            macroAdd(&globalMacroContext, me->name, me->opts, me->body, level - 1);
    }
}

void macroFreeContext(MacroContext* ctx)
{
    MacroContext* mc = macroContextOf(ctx);
    for (int i = 0; i < mc->count; i++) {
        while (mc->entries[i] != nullptr)
            macroPopEntry(&mc->entries[i]);
    }
    free(mc->entries);
    // A null table makes the next macroAdd allocate afresh, so the context can be used again.
    mc->entries = nullptr;
    mc->capacity = 0;
    mc->count = 0;
}

void macroDump(MacroContext* ctx, FILE* stream)
{
    MacroContext* mc = macroContextOf(ctx);
    FILE* f = stream ? stream : stderr;
    fprintf(f, "========================\n");
    int active = 0;
    int empty = 0;
    for (int i = 0; i < mc->count; i++) {
        const MacroEntry* me = mc->entries[i];
        if (me == nullptr) {
            empty++;
            continue;
        }
        // '=' marks a definition that has been used, ':' one that has not. A used macro foo of
        // level -1 with options "a:" prints as " -1= foo(a:)" before its body.
        fprintf(f, "%3d%c %s", me->level, me->used > 0 ? '=' : ':', me->name);
        if (me->opts && *me->opts)
            fprintf(f, "(%s)", me->opts);
        if (*me->body)
            fprintf(f, "\t%s", me->body);
        fprintf(f, "\n");
        active++;
    }
    fprintf(f, _("======================== active %d empty %d\n"), active, empty);
}

// Parses "name(opts) body" and returns where reading goes on, also after an error. Name and
// options are judged only once the body has been passed, so that a refused definition does not
// leave its body behind as text.
const char* macroDefineText(MacroState* state, const char* text, int level, bool expandBody)
{
    const char* s = text;
    std::string name;
    std::string opts;
    std::string body;
    bool haveOpts = false;
    bool optsClosed = true;

    while (isBlank(*s))
        s++;
    while (isNameChar(*s))
        name += *s++;

    if (*s == '(') {
        haveOpts = true;
        s++;
        while (*s != '\0' && *s != ')')
            opts += *s++;
        if (*s == ')')
            s++;
        else
            optsClosed = false;
    }

    if (optsClosed) {
        while (isBlank(*s))
            s++;
        if (*s == '{') {
            const char* close = macroMatchBracket(s, '{', '}');
            if (close == nullptr) {
                logMessage(logCode(kMacroMessage, LOGPRI_ERR), _("Macro %%%s has unterminated body\n"), name.c_str());
                return s;
            }
            // The outer braces are dropped, while line ends and backslashes inside them stay.
            body.assign(s + 1, close);
            s = close + 1;
        } else {
            while (*s != '\0' && !isLineEnd(*s)) {
                // Outside braces a backslash is dropped and the character after it is taken as it
                // is, so a backslash before a line end carries the body on to the next line.
                if (*s == '\\') {
                    s++;
                    if (*s == '\0')
                        break;
                }
                body += *s++;
            }
            while (!body.empty() && (isBlank(body.back()) || isLineEnd(body.back())))
                body.pop_back();
        }
        // Takes the line ends behind the definition too, so it leaves no empty line in the output.
        while (isLineEnd(*s))
            s++;
    }

    // A name needs three characters and must not begin with a digit: "abc" passes, "ab" and "1ab"
    // do not. This keeps the expander's own names, such as "1" or "#", out of reach.
    if (!isNameStart(name.empty() ? '\0' : name[0]) || name.size() < 3) {
        logMessage(logCode(kMacroMessage, LOGPRI_ERR), _("Macro %%%s has illegal name (%%define)\n"), name.c_str());
        return s;
    }
    if (!optsClosed) {
        logMessage(logCode(kMacroMessage, LOGPRI_ERR), _("Macro %%%s has unterminated opts\n"), name.c_str());
        return s;
    }
    if (body.empty()) {
        logMessage(logCode(kMacroMessage, LOGPRI_ERR), _("Macro %%%s has empty body\n"), name.c_str());
        return s;
    }
    if (expandBody) {
        // The body expands into what the work area has left after the name
        // and the options.
        size_t used = name.size() + 1 + opts.size() + 1;
        size_t size = used < kMacroWorkSize ? kMacroWorkSize - used : 1;
        if (macroExpandBuffer(state, body, size) != 0) {
            logMessage(logCode(kMacroMessage, LOGPRI_ERR), _("Macro %%%s failed to expand\n"), name.c_str());
            return s;
        }
    }
    // One level below the caller's. A %define in the body of a parametrised macro called at depth
    // 1 runs at depth 2 and gets level 1, so it is dropped with the call's arguments; one at depth
    // 1 gets level 0 and stays.
    macroAdd(state->context, name.c_str(), haveOpts ? opts.c_str() : nullptr, body.c_str(), level - 1);
    return s;
}

const char* macroUndefineText(MacroContext* ctx, const char* text)
{
    const char* s = text;
    std::string name;
    while (isBlank(*s))
        s++;
    while (isNameChar(*s))
        name += *s++;
    while (isLineEnd(*s))
        s++;
    if (!isNameStart(name.empty() ? '\0' : name[0]) || name.size() < 3) {
        logMessage(logCode(kMacroMessage, LOGPRI_ERR), _("Macro %%%s has illegal name (%%undefine)\n"), name.c_str());
        return s;
    }
    // Removes one definition, so an older one of the same name shows through again.
    macroDelete(ctx, name.c_str());
    return s;
}

int macroDefine(MacroContext* ctx, const char* text, int level)
{
    if (text == nullptr)
        return 0;
    // The body is stored unexpanded, so the context is the one field of the state that is read.
    MacroState state{};
    state.context = macroContextOf(ctx);
    macroDefineText(&state, text, level, false);
    return 0;
}
