// Printing dependency problems and transaction problems.
#include "problems.h"

#include <cstdlib>
#include <cstring>

#include "i18n.h"
#include "vokutil.h"

namespace {

// Turns two kinds of record into text for a user. For dependency problems,
// vokPrintDependencyProblems writes straight to a stream, asking dependencyProblemCompare which
// records are repeats. For transaction problems, vokProblemText builds one sentence in a new
// buffer, vokProblemPrint prints and frees it, and vokProblemSetPrint sends the problems of a set
// through that. Nothing is kept between calls, the records are only read, and missing texts print
// as empty strings.
const char* orEmpty(const char* text)
{
    return text ? text : "";
}

// Texts differ only when both are there.
bool textsDiffer(const char* a, const char* b)
{
    return a && b && strcmp(a, b) != 0;
}

}  // namespace

void printDependencyFlags(FILE* fp, const char* version, int32_t flags)
{
    if (flags == 0)
        return;
    fprintf(fp, " %s %s", dependencySenseText(flags).c_str(), version ? version : "");
}

// Tells same from different but gives no order, so it cannot drive a sort. A record without a
// version matches both 1.0 and 2.0, though those two differ from each other.
int dependencyProblemCompare(const DependencyProblem* a, const DependencyProblem* b)
{
    if (a->sense != b->sense)
        return 1;
    if (textsDiffer(a->byName, b->byName) || textsDiffer(a->byVersion, b->byVersion) ||
        textsDiffer(a->byRelease, b->byRelease) || textsDiffer(a->needsName, b->needsName) ||
        textsDiffer(a->needsVersion, b->needsVersion))
        return 1;
    if (a->needsFlags && b->needsFlags && a->needsFlags != b->needsFlags)
        return 1;
    return 0;
}

void vokPrintDependencyProblems(FILE* fp, const DependencyProblem* problems, int count)
{
    // Equality with NULL matching anything is not transitive, so every
    // earlier record is asked, as the rule has it.
    for (int i = 0; i < count; i++) {
        const DependencyProblem* p = &problems[i];
        bool seen = false;
        // Records that were left out are compared too: with needed versions 1.0, NULL and 2.0 and
        // all else equal, the third matches the second and is not printed.
        for (int j = 0; j < i && !seen; j++)
            seen = dependencyProblemCompare(p, &problems[j]) == 0;
        if (seen)
            continue;
        fprintf(fp, "\t%s", orEmpty(p->needsName));
        if (p->needsFlags)
            printDependencyFlags(fp, p->needsVersion, p->needsFlags);
        // Any sense but DEP_SENSE_REQUIRES reads as a conflict. The translated text is itself the
        // format, so a translation must keep the three %s.
        const char* format = p->sense == DEP_SENSE_REQUIRES ? _(" is needed by %s-%s-%s\n")
                                                            : _(" conflicts with %s-%s-%s\n");
        fprintf(fp, format, orEmpty(p->byName), orEmpty(p->byVersion), orEmpty(p->byRelease));
    }
}

char* vokProblemText(const TransactionProblem* problem)
{
    const char* pkg = orEmpty(problem->packageText);
    const char* other = orEmpty(problem->otherText);
    const char* path = orEmpty(problem->pathText);
    // Room for the three texts plus 100 bytes for the fixed words and numbers; snprintf cuts a
    // sentence that needs more.
    const size_t size = strlen(pkg) + strlen(other) + strlen(path) + 100 + 1;
    char* buf = static_cast<char*>(vokMalloc(size));
    const size_t limit = size - 1;
    const long number = static_cast<long>(problem->number);

    switch (problem->type) {
    case PROB_WRONG_ARCH:
        snprintf(buf, limit, _("package %s is for a different architecture"), pkg);
        break;
    case PROB_WRONG_OS:
        snprintf(buf, limit, _("package %s is for a different operating system"), pkg);
        break;
    case PROB_ALREADY_INSTALLED:
        snprintf(buf, limit, _("package %s is already installed"), pkg);
        break;
    case PROB_NOT_RELOCATABLE:
        snprintf(buf, limit, _("path %s in package %s is not relocateable"), path, pkg);
        break;
    case PROB_UNMET_REQUIRES:
        snprintf(buf, limit, _("package %s has unsatisfied Requires: %s\n"), pkg, dependencyKeyBody(other));
        break;
    case PROB_UNMET_CONFLICTS:
        snprintf(buf, limit, _("package %s has unsatisfied Conflicts: %s\n"), pkg, dependencyKeyBody(other));
        break;
    case PROB_FILE_CONFLICT_NEW:
        snprintf(buf, limit, _("file %s conflicts between attempted installs of %s and %s"), path, pkg, other);
        break;
    case PROB_FILE_CONFLICT_INSTALLED:
        snprintf(buf, limit, _("file %s from install of %s conflicts with file from package %s"), path, pkg, other);
        break;
    case PROB_NEWER_INSTALLED:
        // The order is swapped here: other is the newer, installed package and pkg the older one.
        snprintf(buf, limit, _("package %s (which is newer than %s) is already installed"), other, pkg);
        break;
    case PROB_DISK_SPACE: {
        const bool megabytes = problem->number > 1048576;
        // Both units round up, so a shortage never shows as 0. 1048576 bytes is not above the
        // limit and gives 1024Kb; 1048577 gives (1048577 + 1048575) / 1048576 = 2Mb.
        const long amount = megabytes ? (number + 1048575) / 1048576 : (number + 1023) / 1024;
        snprintf(buf, limit, _("installing package %s needs %ld%cb on the %s filesystem"), pkg, amount,
                 megabytes ? 'M' : 'K', path);
        break;
    }
    case PROB_DISK_INODES:
        snprintf(buf, limit, _("installing package %s needs %ld inodes on the %s filesystem"), pkg, number, path);
        break;
    case PROB_PRETRANS_FAILED:
        // For this kind path names the failed calls and number is an errno value.
        snprintf(buf, limit, _("package %s pre-transaction syscall(s): %s failed: %s"), pkg, path,
                 strerror(static_cast<int>(problem->number)));
        break;
    default:
        snprintf(buf, limit, _("unknown error %d encountered while manipulating package %s"), problem->type, pkg);
        break;
    }
    buf[limit] = '\0';
    return buf;
}

void vokProblemPrint(FILE* fp, const TransactionProblem* problem)
{
    char* text = vokProblemText(problem);
    fprintf(fp, "%s\n", text);
    free(text);
}

void vokProblemSetPrint(FILE* fp, const TransactionProblemSet* set)
{
    if (set == nullptr)
        return;
    // Only this function replaces a NULL stream; vokProblemPrint passes its own straight to
    // fprintf.
    if (fp == nullptr)
        fp = stderr;
    for (int32_t i = 0; i < set->count; i++) {
        if (set->problems[i].ignored == 0)
            vokProblemPrint(fp, &set->problems[i]);
    }
}
