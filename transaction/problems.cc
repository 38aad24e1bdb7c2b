// Printing dependency problems and transaction problems.
#include "problems.h"

#include "depends.h"

void printDependencyFlags(FILE* fp, const char* version, int32_t flags)
{
    if (flags == 0)
        return;
    fputc(' ', fp);
    if (flags & SENSE_LESS)
        fputc('<', fp);
    if (flags & SENSE_GREATER)
        fputc('>', fp);
    if (flags & SENSE_EQUAL)
        fputc('=', fp);
    fprintf(fp, " %s", version ? version : "");
}
