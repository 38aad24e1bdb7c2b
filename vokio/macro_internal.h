// What the units of the macro engine share: the expansion state and the
// table operations the expander calls directly.
#ifndef VOK_VOKIO_MACRO_INTERNAL_H
#define VOK_VOKIO_MACRO_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include "vokio.h"
#include "vokmacro.h"

// Message number of every message of the macro engine.
inline constexpr int kMacroMessage = 118;

// Size of the work areas of definitions, directive and function arguments,
// command texts, messages and of the string and path expansions.
inline constexpr size_t kMacroWorkSize = 8192;

// One expansion.
struct MacroState {
    const char* source;  // next character to read
    char* target;        // where the next output character goes
    size_t room;         // output characters still allowed
    int depth;
    int traceCalls;
    int traceResults;
    void* spec;
    MacroContext* context;
    bool lost;  // output was dropped for want of room
};

MacroEntry** macroFindEntry(MacroContext* ctx, const char* name, size_t namelen);
void macroPushEntry(MacroEntry** slot, const char* name, const char* opts, const char* body, int level);
void macroPopEntry(MacroEntry** slot);
void macroSortTable(MacroContext* ctx);
// Drops the empty slots of a table whose names are in order, keeping that
// order: what a sort would give, without one.
void macroCompactTable(MacroContext* ctx);
void macroGrowTable(MacroContext* ctx);
int macroCompareEntries(const void* a, const void* b);
// The table of ctx, the global one for NULL.
MacroContext* macroContextOf(MacroContext* ctx);
// Bumped whenever a definition is popped, so that the expander knows when
// an entry it holds may be gone.
extern unsigned long macroPopCount;

const char* macroDefineText(MacroState* state, const char* text, int level, bool expandBody);
const char* macroUndefineText(MacroContext* ctx, const char* text);

// The closing bracket matching the opening one at text[0], or NULL.
const char* macroMatchBracket(const char* text, char open, char close);
int macroExpandBody(MacroState* state);
// Expands buf with the depth of state into at most size - 1 characters;
// buf keeps its text when the expansion produced nothing. Returns the
// expansion's code, or 1 after logging the loss when output did not fit.
int macroExpandBuffer(MacroState* state, std::string& buf, size_t size);

// Expands the texts of ap, first included, up to a NULL in the global
// table within the standard work area; "" for a NULL first text.
std::string macroExpandConcatenation(const char* first, va_list ap);

// Reads one logical line (continued after a trailing backslash) of the
// stdio stream of fd's top layer, whatever its length. With keepEscapes
// the backslash and a line feed stay where a line continues. False at end
// of input before any character, or without a stream.
bool macroReadLine(std::string& line, FD_t fd, int keepEscapes);

// What expansion asks of the system: running command texts and looking at
// files. Tests and the fuzz target replace them; macroResetState puts the
// real ones back.
struct MacroSystemCalls {
    FILE* (*openCommand)(const char* command);
    int (*closeCommand)(FILE* stream);
    int (*compressionType)(const char* path, int* type);
};
extern MacroSystemCalls macroSystemCalls;

#endif
