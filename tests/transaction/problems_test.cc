// Printing dependency problems, with duplicates left out, and the sentence
// of every kind of transaction problem.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "depends.h"
#include "problems.h"
#include "support/capture.h"

namespace {

// Checks the exact texts in which dependency problems and transaction problems are reported. The
// printing functions write to a FILE*, so the helpers run them through printedTo and compare the
// captured string, while the sentence of a transaction problem comes back as allocated text. Small
// builders fill the records from literals, and the tests share no state. Duplicates are judged by
// dependencyProblemCompare, which one test also calls directly.
std::string printed(const char* version, int32_t flags)
{
    return printedTo([&](FILE* f) { printDependencyFlags(f, version, flags); });
}

// Flags 0 suppress the version as well as the operator, although "2" is passed each time. The
// characters come out in the fixed order <, >, =, and bits outside these three add nothing:
// SENSE_GREATER with SENSE_PREREQ and 0x1000000 gives just " > 2".
TEST(DependencyFlags, OperatorsInOrderThenTheVersion)
{
    struct Case {
        int32_t flags;
        const char* want;
    } cases[] = {
        {0, ""},
        {SENSE_EQUAL, " = 2"},
        {SENSE_LESS | SENSE_EQUAL, " <= 2"},
        {SENSE_GREATER | SENSE_EQUAL, " >= 2"},
        {SENSE_LESS | SENSE_GREATER | SENSE_EQUAL, " <>= 2"},
        {SENSE_GREATER | SENSE_PREREQ | 0x1000000, " > 2"},
        {SENSE_PREREQ, "  2"},  // no sense bit: both blanks and the version
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed("2", c.flags), c.want) << std::hex << c.flags;
}

// A record as the check makes it, without a header (not printed).
DependencyProblem problem(const char* byName, const char* needsName, const char* needsVersion, int32_t needsFlags,
                          int32_t sense = DEP_SENSE_REQUIRES, const char* byVersion = "1.0")
{
    // The casts only satisfy the record's char* fields; the texts are literals and must be neither
    // written nor freed. The fixed release "1" is why the expected lines end in "-1", as in
    // "foo-1.0-1".
    return {const_cast<char*>(byName), const_cast<char*>(byVersion), const_cast<char*>("1"), nullptr,
            const_cast<char*>(needsName), const_cast<char*>(needsVersion), needsFlags, nullptr, sense};
}

std::string printedProblems(const std::vector<DependencyProblem>& problems)
{
    return printedTo([&](FILE* f) {
        vokPrintDependencyProblems(f, problems.data(), static_cast<int>(problems.size()));
    });
}

// Each line starts with a tab and ends with a newline. The sense picks between "is needed by" and
// "conflicts with", and the package that owns the dependency comes last in both.
TEST(DependencyProblems, OneLinePerProblem)
{
    EXPECT_EQ(printedProblems({problem("foo", "bar", "2", SENSE_GREATER | SENSE_EQUAL)}),
              "\tbar >= 2 is needed by foo-1.0-1\n");
    EXPECT_EQ(printedProblems({problem("foo", "bar", "2", 0)}), "\tbar is needed by foo-1.0-1\n");
    EXPECT_EQ(printedProblems({problem("sendmail", "postfix", "", 0, DEP_SENSE_CONFLICTS)}),
              "\tpostfix conflicts with sendmail-1.0-1\n");
    EXPECT_EQ(printedProblems({problem("foo", "/bin/sh", "", 0), problem("foo", "bar", "1", SENSE_LESS)}),
              "\t/bin/sh is needed by foo-1.0-1\n"
              "\tbar < 1 is needed by foo-1.0-1\n");
}

TEST(DependencyProblems, DuplicatesPrintOnce)
{
    const int32_t ge = SENSE_GREATER | SENSE_EQUAL;
    // The same requirement of one package twice: one line; of two
    // packages: two lines.
    EXPECT_EQ(printedProblems({problem("foo", "bar", "2", ge), problem("foo", "bar", "2", ge)}),
              "\tbar >= 2 is needed by foo-1.0-1\n");
    EXPECT_EQ(printedProblems({problem("foo", "bar", "2", ge), problem("baz", "bar", "2", ge)}),
              "\tbar >= 2 is needed by foo-1.0-1\n\tbar >= 2 is needed by baz-1.0-1\n");
    // A requirement and a conflict are never the same problem.
    EXPECT_EQ(printedProblems({problem("foo", "bar", "", 0), problem("foo", "bar", "", 0, DEP_SENSE_CONFLICTS)}),
              "\tbar is needed by foo-1.0-1\n\tbar conflicts with foo-1.0-1\n");
    // Flags 0 on one side match any flags; a NULL text matches any text.
    EXPECT_EQ(printedProblems({problem("foo", "bar", "2", ge), problem("foo", "bar", "2", 0)}),
              "\tbar >= 2 is needed by foo-1.0-1\n");
    // Both flags are nonzero and differ, so neither side acts as a wildcard and both lines appear.
    EXPECT_EQ(printedProblems({problem("foo", "bar", "2", ge), problem("foo", "bar", "2", SENSE_LESS)}),
              "\tbar >= 2 is needed by foo-1.0-1\n\tbar < 2 is needed by foo-1.0-1\n");
    // The missing version of the first record matches "3.0". The line kept is that of the earlier
    // record, whose version prints as empty text: "foo", a dash, nothing, a dash, "1".
    EXPECT_EQ(printedProblems({problem("foo", "bar", "2", ge, DEP_SENSE_REQUIRES, nullptr),
                               problem("foo", "bar", "2", ge, DEP_SENSE_REQUIRES, "3.0")}),
              "\tbar >= 2 is needed by foo--1\n");
}

TEST(DependencyProblems, EqualityIsPairwise)
{
    // b equals a and c (its NULL version matches both), a and c differ;
    // each record is asked against every earlier one, so c is left out
    // through b.
    std::vector<DependencyProblem> p = {problem("foo", "bar", "1", 0), problem("foo", "bar", nullptr, 0),
                                        problem("foo", "bar", "2", 0)};
    // The comparison returns 0 for the same problem and 1 for different ones, so it is not an
    // ordering and cannot serve as a sort key.
    EXPECT_EQ(dependencyProblemCompare(&p[0], &p[1]), 0);
    EXPECT_EQ(dependencyProblemCompare(&p[1], &p[2]), 0);
    EXPECT_EQ(dependencyProblemCompare(&p[0], &p[2]), 1);
    // Flags 0 hide the versions, so a record that was not left out would show as this same line
    // repeated.
    EXPECT_EQ(printedProblems(p), "\tbar is needed by foo-1.0-1\n");
}

// The meaning of number and path depends on type: bytes needed for PROB_DISK_SPACE, inodes for
// PROB_DISK_INODES, and for PROB_PRETRANS_FAILED an errno value with the name of the failed call
// in path.
TransactionProblem transactionProblem(int32_t type, const char* pkg, const char* other, const char* path,
                                      uint32_t number, int32_t ignored = 0)
{
    return {pkg, other, nullptr, nullptr, type, ignored, path, number};
}

std::string sentence(const TransactionProblem& p)
{
    // The caller owns the returned text. It is copied into a string before free, since the tests
    // compare it afterwards.
    char* text = vokProblemText(&p);
    std::string s = text;
    free(text);
    return s;
}

// Disk space is rounded up: 2097153 bytes are two megabytes and one byte, so 3Mb, and one byte is
// 1Kb. Exactly 1048576 bytes still print as 1024Kb; the larger unit starts above that. The largest
// 32-bit number must give 4096Mb: adding 1048575 to round up in 32 bits would wrap and give 0Mb.
TEST(TransactionProblems, TheSentenceOfEveryKind)
{
    // For unmet dependencies the first two characters of the other text, such as "R ", are
    // dropped; a text of one character or none must give an empty name. A null package name also
    // prints as empty, which leaves two blanks after "package".
    struct Case {
        TransactionProblem problem;
        const char* want;
    } cases[] = {
        {transactionProblem(PROB_WRONG_ARCH, "foo-1-1", nullptr, nullptr, 0),
         "package foo-1-1 is for a different architecture"},
        {transactionProblem(PROB_WRONG_OS, "foo-1-1", nullptr, nullptr, 0),
         "package foo-1-1 is for a different operating system"},
        {transactionProblem(PROB_ALREADY_INSTALLED, "foo-1-1", nullptr, nullptr, 0),
         "package foo-1-1 is already installed"},
        {transactionProblem(PROB_NOT_RELOCATABLE, "foo-1-1", nullptr, "/usr", 0),
         "path /usr in package foo-1-1 is not relocateable"},
        {transactionProblem(PROB_UNMET_REQUIRES, "foo-1-1", "R bar >= 2", nullptr, 0),
         "package foo-1-1 has unsatisfied Requires: bar >= 2\n"},
        {transactionProblem(PROB_UNMET_CONFLICTS, "foo-1-1", "C bar", nullptr, 0),
         "package foo-1-1 has unsatisfied Conflicts: bar\n"},
        // Texts shorter than the label they would skip.
        {transactionProblem(PROB_UNMET_REQUIRES, "foo-1-1", "R", nullptr, 0),
         "package foo-1-1 has unsatisfied Requires: \n"},
        {transactionProblem(PROB_UNMET_CONFLICTS, "foo-1-1", nullptr, nullptr, 0),
         "package foo-1-1 has unsatisfied Conflicts: \n"},
        {transactionProblem(PROB_FILE_CONFLICT_NEW, "foo-1-1", "bar-2-1", "/etc/x", 0),
         "file /etc/x conflicts between attempted installs of foo-1-1 and bar-2-1"},
        {transactionProblem(PROB_FILE_CONFLICT_INSTALLED, "foo-1-1", "bar-2-1", "/etc/x", 0),
         "file /etc/x from install of foo-1-1 conflicts with file from package bar-2-1"},
        {transactionProblem(PROB_NEWER_INSTALLED, "foo-1-1", "foo-2-1", nullptr, 0),
         "package foo-2-1 (which is newer than foo-1-1) is already installed"},
        {transactionProblem(PROB_DISK_SPACE, "foo-1-1", nullptr, "/usr", 2097153),
         "installing package foo-1-1 needs 3Mb on the /usr filesystem"},
        {transactionProblem(PROB_DISK_SPACE, "foo-1-1", nullptr, "/usr", 1048576),
         "installing package foo-1-1 needs 1024Kb on the /usr filesystem"},
        {transactionProblem(PROB_DISK_SPACE, "foo-1-1", nullptr, "/usr", 1),
         "installing package foo-1-1 needs 1Kb on the /usr filesystem"},
        {transactionProblem(PROB_DISK_SPACE, "foo-1-1", nullptr, "/", 4294967295u),
         "installing package foo-1-1 needs 4096Mb on the / filesystem"},
        {transactionProblem(PROB_DISK_INODES, "foo-1-1", nullptr, "/var", 12),
         "installing package foo-1-1 needs 12 inodes on the /var filesystem"},
        {transactionProblem(PROB_PRETRANS_FAILED, "foo-1-1", nullptr, "chroot", ENOENT),
         "package foo-1-1 pre-transaction syscall(s): chroot failed: No such file or directory"},
        {transactionProblem(12, "foo-1-1", nullptr, nullptr, 0),
         "unknown error 12 encountered while manipulating package foo-1-1"},
        {transactionProblem(PROB_WRONG_ARCH, nullptr, nullptr, nullptr, 0), "package  is for a different architecture"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sentence(c.problem), c.want) << "kind " << c.problem.type;
}

// The sentence is 5038 characters long, 5000 of them the path, so a buffer of modest fixed size
// would cut it.
TEST(TransactionProblems, LongTextsHaveRoom)
{
    std::string path(5000, 'x');
    std::string want = "path " + path + " in package p is not relocateable";
    EXPECT_EQ(sentence(transactionProblem(PROB_NOT_RELOCATABLE, "p", nullptr, path.c_str(), 0)), want);
}

TEST(TransactionProblems, SetPrintsWhatIsNotIgnored)
{
    std::vector<TransactionProblem> problems = {
        transactionProblem(PROB_ALREADY_INSTALLED, "a-1-1", nullptr, nullptr, 0),
        transactionProblem(PROB_ALREADY_INSTALLED, "b-1-1", nullptr, nullptr, 0, 1),
        transactionProblem(PROB_WRONG_OS, "c-1-1", nullptr, nullptr, 0),
    };
    // The set points into the vector's storage instead of copying it. Changes to the records below
    // are therefore seen through the set, and the vector must not be resized while it is in use.
    TransactionProblemSet set = {3, 3, problems.data()};
    EXPECT_EQ(printedTo([&](FILE* f) { vokProblemSetPrint(f, &set); }),
              "package a-1-1 is already installed\npackage c-1-1 is for a different operating system\n");
    for (TransactionProblem& p : problems)
        p.ignored = 1;
    // A set whose records are all ignored prints nothing, and so does a null set.
    EXPECT_EQ(printedTo([&](FILE* f) { vokProblemSetPrint(f, &set); }), "");
    EXPECT_EQ(printedTo([&](FILE* f) { vokProblemSetPrint(f, nullptr); }), "");
    // Ignoring is a matter for the set printer: the same record, its ignored field now 1, is still
    // printed when passed on its own.
    EXPECT_EQ(printedTo([&](FILE* f) { vokProblemPrint(f, &problems[0]); }), "package a-1-1 is already installed\n");
}

}  // namespace
