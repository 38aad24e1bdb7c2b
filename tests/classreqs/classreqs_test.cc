// The classreqs program from outside: its command line, what it prints for
// small class files written byte by byte, and how it ends on bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classbuilder.h"
#include "support/run.h"
#include "support/tempdir.h"

using namespace std::string_literals;

namespace {

// The program's help is compared byte for byte with usage.txt in the directory CLASSREQS_TEST_DIR,
// so a change to the help text needs the same change there.
std::string usageText()
{
    return readFile(std::string(CLASSREQS_TEST_DIR) + "/usage.txt");
}

// a/b/Main naming java/lang/Runnable and (Ljava/lang/String;[I)V, with
// java/lang/String a second time as a Class entry.
std::string mainClass()
{
    ClassBuilder c;
    // This has to stay the first entry: BadPoolsEndWithTheirMessage cuts these bytes at 20 from
    // the start and expects to land inside the text a/b/Main.
    c.setThisClass(c.classRef("a/b/Main"));
    c.classRef("java/lang/Runnable");
    // The descriptor names java/lang/String but also holds [I, an array of a primitive type, which
    // names no class. A requires list of this file therefore has three names.
    c.nameAndType("run", "(Ljava/lang/String;[I)V");
    c.classRef("java/lang/String");
    return c.bytes();
}

// ---- command line ----

TEST(ClassreqsCommandLine, NoArgumentsPrintsTheHelpTextAndFails)
{
    Outcome r = runClassreqs({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, usageText());
    EXPECT_EQ(r.err, "");
}

// A help word takes effect while the options are still being read, before their combination is
// checked: "-p -r --help" prints the help although -p and -r together are an error. The status is
// 255 even when help was asked for.
TEST(ClassreqsCommandLine, HelpOptionsWinAtOnceOverEverythingAfterThem)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"-?"}, {"-r", "-s", "-h"}, {"-p", "-r", "--help", "x.class"},
    };
    for (const auto& args : cases) {
        Outcome r = runClassreqs(args);
        EXPECT_EQ(r.status, 255) << args.back();
        EXPECT_EQ(r.out, usageText()) << args.back();
    }
}

// The rows fix the order of the checks. "-p -r -s" breaks two rules and reports the clash of
// provides and requires; "-r -s" also lacks a file, yet its clash is reported first. A repeated -p
// is no error and "--" is not a file name, so "-p -p -s --" gets as far as the check for files.
TEST(ClassreqsCommandLine, ChecksRunInOrderAndEachIsFatal)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"x.class"}, "Must specify either --provides or --requires.\n"},
        {{"-F", "-d", "-k", "--"}, "Must specify either --provides or --requires.\n"},
        {{"-p", "-r", "-s"}, "Can not specify both --provides and --requires.\n"},
        {{"--provides", "--requires", "x.class"}, "Can not specify both --provides and --requires.\n"},
        {{"-r", "-s"}, "Can not specify both --requires and --starpov.\n"},
        {{"--requires", "--starprov", "x.class"}, "Can not specify both --requires and --starpov.\n"},
        {{"-p"}, "Must specify Java class files.\n"},
        {{"-p", "-p", "-s", "--"}, "Must specify Java class files.\n"},
    };
    for (const Case& c : cases) {
        Outcome r = runClassreqs(c.args);
        EXPECT_EQ(r.status, 255) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fatalLine(c.message));
    }
}

// Reading of options ends at the first word that is not exactly one of them; that word and all
// after it are opened as files.
TEST(ClassreqsCommandLine, WordsThatAreNotOptionsAreFileNames)
{
    TempDir t;
    std::string f = t.write("Main.class", mainClass());
    struct Case {
        std::vector<std::string> args;
        std::string missing;
    };
    const Case cases[] = {
        {{"-p", "-x"}, "-x"},                       // unknown option word
        {{"-p", "--provide"}, "--provide"},         // only exact words
        {{"-p", "--", "--keywords"}, "--keywords"},  // after "--" every word is a file
        {{"-p", "--", "--"}, "--"},
        {{"-p", f, "-r"}, "-r"},  // options only at the start
    };
    for (const Case& c : cases) {
        Outcome r = runClassreqs(c.args);
        EXPECT_EQ(r.status, 255) << c.missing;
        // Only the last row reads a real file before the bad word, and the message then still
        // names that file. The other rows fail on their first file, so nothing stands before the
        // text.
        std::string prefix = c.args[1] == f ? "Java classfile: " + f + ", " : "";
        EXPECT_EQ(r.err, fatalLine(prefix + "Could not open file: " + c.missing + ".\n"));
        EXPECT_EQ(r.out, "") << "nothing of the list is printed after an error";
    }
}

// ---- what is printed ----

TEST(ClassreqsOutput, RequiresListsEveryClassAndDescriptorClassOnceSorted)
{
    TempDir t;
    // The class's own name is among its requirements, since the pool names it like any other
    // class. String is found twice, in the descriptor and as a Class entry, but listed once.
    Outcome r = runClassreqs({"--requires", t.write("Main.class", mainClass())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.b.Main\njava.lang.Runnable\njava.lang.String\n");
    EXPECT_EQ(r.err, "");
}

// With -F a name is wrapped in java(), with -d the class being read and a colon go before it, and
// -s adds a line with a star for the package. -F and -d together wrap both sides of the colon. The
// star line comes first because '*' sorts before letters.
TEST(ClassreqsOutput, FormatsCombine)
{
    TempDir t;
    std::string f = t.write("Main.class", mainClass());
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    const Case cases[] = {
        {{"-r", "-F"}, "java(a.b.Main)\njava(java.lang.Runnable)\njava(java.lang.String)\n"},
        {{"-r", "-d"}, "a.b.Main: a.b.Main\na.b.Main: java.lang.Runnable\na.b.Main: java.lang.String\n"},
        {{"-r", "-F", "-d"},
         "java(a.b.Main): java(a.b.Main)\njava(a.b.Main): java(java.lang.Runnable)\n"
         "java(a.b.Main): java(java.lang.String)\n"},
        {{"-p"}, "a.b.Main\n"},
        {{"-p", "-F"}, "java(a.b.Main)\n"},
        {{"-p", "-s"}, "a.b.*\na.b.Main\n"},
        {{"-p", "-s", "-F"}, "java(a.b.*)\njava(a.b.Main)\n"},
        {{"-p", "-s", "-d"}, "a.b.Main: a.b.*\na.b.Main: a.b.Main\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        // The file has to follow the options, because an option after a file name would itself be
        // opened as a file.
        args.push_back(f);
        Outcome r = runClassreqs(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.options.back();
    }
}

// Main has no package part that a star could follow, so its star form equals its plain name and
// the two collapse into one line.
TEST(ClassreqsOutput, StarFormOfAClassWithoutPackageIsTheClassItself)
{
    TempDir t;
    Outcome r = runClassreqs({"-p", "-s", t.write("Main.class", classNaming("Main"))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Main\n");
}

TEST(ClassreqsOutput, ArrayClassesContributeTheirElementClassOnly)
{
    ClassBuilder c;
    c.setThisClass(c.classRef("p/Q"));
    c.classRef("[[Ljava/util/List;");
    c.classRef("[I");
    c.classRef("[[D");
    // The name x/Lz holds an L of its own; a reader that took any L for the start of a class would
    // report z as well. The array of arrays gives x.Y, and the return type counts too, giving x.W.
    c.nameAndType("m", "(IJ[[Lx/Y;Lx/Lz;)Lx/W;");
    c.nameAndType("f", "I");
    TempDir t;
    Outcome r = runClassreqs({"-r", t.write("Q.class", c.bytes())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "java.util.List\np.Q\nx.Lz\nx.W\nx.Y\n");
}

// Index 0 means that there is no name and is passed over. An index that leads to an empty text is
// different: RequiredNamesMustBeTexts expects that to be fatal.
TEST(ClassreqsOutput, ANameIndexOfZeroIsAcceptedAndGivesNothing)
{
    ClassBuilder c;
    c.setThisClass(c.classRef("p/Q"));
    c.classAt(0);
    c.nameAndTypeAt(0, 0);
    TempDir t;
    Outcome r = runClassreqs({"-r", t.write("Q.class", c.bytes())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "p.Q\n");
}

// By the class file format the Long or Double at index 1 also uses up index 2, so the text p/After
// is entry 3 and its Class entry is 4. A reader that counted only one index would find the Class
// entry itself at 3, where it needs a text.
TEST(ClassreqsOutput, LongAndDoubleTakeTwoIndexes)
{
    for (uint8_t tag : {5, 6}) {
        ClassBuilder c;
        // The eight value bytes look like a Class entry and more if the
        // reader took them for entries.
        c.wide(tag, 0x0700010700010700ull);
        uint16_t name = c.utf8("p/After");
        c.setThisClass(c.classAt(name));
        c.integer(7);
        c.entry(4, "\x07\x00\x01\x01"s);  // a Float
        c.entry(8, ClassBuilder::u16(name));
        // These entries only have to be stepped over by their right length. Their index 1 leads to
        // the wide constant, and the run still succeeds, so what they refer to is not checked.
        c.entry(9, "\x00\x01\x00\x01"s);
        c.entry(10, "\x00\x01\x00\x01"s);
        c.entry(11, "\x00\x01\x00\x01"s);
        TempDir t;
        Outcome r = runClassreqs({"-r", t.write("After.class", c.bytes())});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "p.After\n") << "tag " << int(tag);
        EXPECT_EQ(r.err, "");
    }
}

// The two class names differ only after the NUL. A comparison that stopped there would take them
// for duplicates and drop one.
TEST(ClassreqsOutput, NamesWithNulBytesAreKeptWhole)
{
    ClassBuilder c;
    // The s suffix keeps the full length of the literal; without it the string would end at the
    // first NUL and the name would be just p/A.
    c.setThisClass(c.classRef("p/A\0b"s));
    c.classRef("p/A\0a"s);
    c.nameAndType("m", "(Lq/R\0s;)V"s);
    TempDir t;
    Outcome r = runClassreqs({"-r", t.write("A.class", c.bytes())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "p.A\0a\np.A\0b\nq.R\0s\n"s);
}

// ---- inputs: files and standard input ----

TEST(ClassreqsInput, ANamedFileGivesItsFirstClassOnlyStandardInputGivesAll)
{
    // The stray CA FE stands right before the magic of the second class, giving CA FE CA FE BA BE.
    // The search has to start a new match at the second CA instead of dropping it, or p/Two would
    // be missed.
    std::string two = "junk" + classNaming("p/One") + "\xCA\xFE" + classNaming("p/Two") + "tail";
    TempDir t;
    std::string f = t.write("two.class", two);

    Outcome file = runClassreqs({"-p", f});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, "p.One\n");

    Outcome in = runClassreqs({"-p", "-"}, two);
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, "p.One\np.Two\n");
}

TEST(ClassreqsInput, InputWithoutAMagicGivesNothing)
{
    TempDir t;
    // Three of the four magic bytes followed by a space: a match is begun and given up. Neither
    // this file nor the empty standard input after it counts as an error.
    std::string f = t.write("empty.class", "\xCA\xFE\xBA no class here");
    Outcome r = runClassreqs({"-p", f, "-"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// With -d each line starts with the class being read, so java.lang.Object stays once for each
// class. Sorting covers all three inputs together: a.B leads although B.class is the last
// argument.
TEST(ClassreqsInput, FilesAndStandardInputAreReadInArgumentOrderIntoOneList)
{
    TempDir t;
    std::string a = t.write("A.class", classNaming("z/A", {"java/lang/Object"}));
    std::string b = t.write("B.class", classNaming("a/B", {"java/lang/Object"}));
    Outcome r = runClassreqs({"-r", "-d", a, "-", b}, classNaming("m/C", {"java/lang/Object"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "a.B: a.B\na.B: java.lang.Object\nm.C: java.lang.Object\nm.C: m.C\n"
              "z.A: java.lang.Object\nz.A: z.A\n");
}

// The first dash reads standard input to its end. The second finds nothing left, which is treated
// like any input without a class.
TEST(ClassreqsInput, ASecondDashReadsAnEmptyInput)
{
    Outcome r = runClassreqs({"-p", "-", "-"}, classNaming("p/One"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "p.One\n");
    EXPECT_EQ(r.err, "");
}

// The directory can be opened and only reading it fails, hence the read message instead of "Could
// not open file", with the directory already named as the current class file.
TEST(ClassreqsInput, ADirectoryCannotBeRead)
{
    TempDir t;
    Outcome r = runClassreqs({"-p", t.path()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, fatalLine("Java classfile: " + t.path() + ", Error reading character from file.\n"));
}

// Writes to /dev/full fail for lack of space. The class file itself was read without trouble, so
// the message names no file.
TEST(ClassreqsInput, AFailedWriteOfTheListIsAnError)
{
    TempDir t;
    Outcome r = runClassreqs({"-r", t.write("Main.class", mainClass())}, "", ">/dev/full");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, fatalLine("Error writing to standard output.\n"));
}

// ---- keywords ----

TEST(ClassreqsKeywords, RevisionVersionAndEpochGiveAVersionedProvide)
{
    struct Case {
        std::vector<std::string> texts;
        std::string out;
    };
    // A keyword counts only at the start of a text, in any case, and with a colon and a space
    // after it; its value ends at white space, so "2.6\tx" gives 2.6. VOK_Version beats Revision
    // in either order, and the last VOK_Version wins. An epoch goes in front as 4:2.6 but makes no
    // line without a version. The versioned line is followed by an empty one.
    const Case cases[] = {
        {{"$Revision: 2.6 $"}, "a.b.Main\na.b.Main = 2.6\n\n"},
        {{"$REVISION: 2.6 $"}, "a.b.Main\na.b.Main = 2.6\n\n"},
        {{"$revision: 2.6\tx"}, "a.b.Main\na.b.Main = 2.6\n\n"},
        {{"$Revision: 2.6 $", "VOK_Epoch: 4"}, "a.b.Main\na.b.Main = 4:2.6\n\n"},
        {{"vok_epoch: 4 more", "$Revision: 2.6 $"}, "a.b.Main\na.b.Main = 4:2.6\n\n"},
        {{"VOK_Version: 3.1", "$Revision: 2.6 $"}, "a.b.Main\na.b.Main = 3.1\n\n"},
        {{"$Revision: 2.6 $", "Vok_Version: 3.1"}, "a.b.Main\na.b.Main = 3.1\n\n"},
        {{"VOK_Version: 1", "VOK_Version: 2"}, "a.b.Main\na.b.Main = 2\n\n"},
        {{"VOK_Epoch: 4"}, "a.b.Main\n"},
        {{"$Revision:2.6 $", "VOK_Version 1", " VOK_Version: 1"}, "a.b.Main\n"},
    };
    for (const Case& c : cases) {
        ClassBuilder b;
        b.setThisClass(b.classRef("a/b/Main"));
        for (const std::string& text : c.texts)
            b.utf8(text);
        TempDir t;
        std::string f = t.write("Main.class", b.bytes());
        Outcome r = runClassreqs({"-p", "-k", f});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.texts[0];

        Outcome plain = runClassreqs({"-p", f});
        EXPECT_EQ(plain.out, "a.b.Main\n") << "keywords count only with --keywords";
    }
}

// Version and epoch have to be forgotten between two classes of one input: a/b/Other has no
// keywords and gets no versioned line, although it follows a class with both. -F wraps the name
// only and leaves the version outside.
TEST(ClassreqsKeywords, VersionsBelongToTheClassTheyAreFoundIn)
{
    ClassBuilder first;
    first.setThisClass(first.classRef("a/b/Main"));
    first.utf8("$Revision: 2.6 $");
    first.utf8("VOK_Epoch: 4");
    std::string input = first.bytes() + classNaming("a/b/Other");
    Outcome r = runClassreqs({"-p", "-k", "-F", "-"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "java(a.b.Main)\njava(a.b.Main) = 4:2.6\n\njava(a.b.Other)\n");
}

// These texts bypass the sorted list. They come out in pool order, so java(z.Z) stands before
// a.b.Main, and -d puts no prefix on them. -r prints only the requires texts and -p only the
// provides texts; trailing spaces are kept.
TEST(ClassreqsKeywords, ProvidesAndRequiresTextsArePrintedAtOnceAsTheyAre)
{
    ClassBuilder c;
    c.setThisClass(c.classRef("a/b/Main"));
    c.utf8("VOK_Requires: java(z.Z) java(y.Y)>=1.5");
    c.utf8("vok_provides: extra(cap)  ");
    c.utf8("VOK_REQUIRES: second");
    TempDir t;
    std::string f = t.write("Main.class", c.bytes());

    Outcome req = runClassreqs({"-r", "-k", "-d", f});
    EXPECT_EQ(req.status, 0) << req.err;
    EXPECT_EQ(req.out, "java(z.Z) java(y.Y)>=1.5\nsecond\na.b.Main: a.b.Main\n");

    Outcome prov = runClassreqs({"-p", "-k", f});
    EXPECT_EQ(prov.status, 0) << prov.err;
    EXPECT_EQ(prov.out, "extra(cap)  \na.b.Main\n");
}

// ---- the output list ----

TEST(ClassreqsOutputList, IsSortedAndDeduplicatedInBatchesOfTenThousand)
{
    // Names are added from p/C10000 down to p/C00000: the first batch is
    // the 10000 higher ones, the second p/C00000 and, from a descriptor,
    // p/C10000 again.
    ClassBuilder c;
    std::vector<std::string> names;
    for (int i = 10000; i >= 0; i--) {
        char name[16];
        snprintf(name, sizeof name, "p/C%05d", i);
        uint16_t index = c.classRef(name);
        if (i == 10000)
            c.setThisClass(index);
    }
    // This entry follows all the Class entries, so p/C10000 comes up again when the batch that
    // held it is already finished. Its second line shows that duplicates are dropped only within a
    // batch.
    c.nameAndType("f", "Lp/C10000;");
    TempDir t;
    Outcome r = runClassreqs({"-r", t.write("Many.class", c.bytes())});
    ASSERT_EQ(r.status, 0) << r.err;

    std::string expect;
    for (int i = 1; i <= 10000; i++) {
        char line[16];
        snprintf(line, sizeof line, "p.C%05d\n", i);
        expect += line;
    }
    expect += "p.C00000\np.C10000\n";
    EXPECT_EQ(r.out.size(), expect.size());
    // A plain == keeps a mismatch from printing both texts, which are 90018 bytes long: 10002
    // lines of 9 bytes.
    EXPECT_TRUE(r.out == expect) << "output differs from two sorted batches";
}

// ---- errors ----

struct FatalCase {
    const char* what;
    std::string bytes;
    // The part after the file name, and after the class name where one is known. The tests add
    // what goes before, since the path is known only at run time.
    std::string message;
};

// Builds a pool a/b/Main + the entry under test.
template <typename Add>
std::string withEntry(Add add)
{
    // The text a/b/Main is entry 1 and its Class entry is 2, so add() starts at 3, and a single
    // added entry makes the count 4. The numbers in the expected messages rest on this.
    ClassBuilder c;
    c.setThisClass(c.classRef("a/b/Main"));
    add(c);
    return c.bytes();
}

// These errors strike before this_class is known, so the messages carry no class name. In the
// first row nextIndex() is 3, and 3 + 1 equals the final count of 4, one more than the highest
// valid index. The cut at 20 bytes leaves 10 of header, 3 for tag and length, and 7 of the 8
// letters of a/b/Main.
TEST(ClassreqsErrors, BadPoolsEndWithTheirMessage)
{
    const FatalCase cases[] = {
        {"name index equal to the count",
         withEntry([](ClassBuilder& c) { c.classAt(c.nextIndex() + 1); }),
         "Symbol Table Entry Number: 3, Value: 4, is out of range of the constant pool. Pool Size: 4\n"},
        {"name index above the count", withEntry([](ClassBuilder& c) { c.classAt(9000); }),
         "Symbol Table Entry Number: 3, Value: 9000, is out of range of the constant pool. Pool Size: 4\n"},
        {"descriptor index out of range", withEntry([](ClassBuilder& c) { c.nameAndTypeAt(1, 4); }),
         "Symbol Table Entry Number: 3, Value: 4, is out of range of the constant pool. Pool Size: 4\n"},
        {"tag 0", withEntry([](ClassBuilder& c) { c.entry(0, ""); }), "Unknown tag type: 0.\n"},
        {"tag 13", withEntry([](ClassBuilder& c) { c.entry(13, "\x00\x01"s); }), "Unknown tag type: 13.\n"},
        {"method handle", withEntry([](ClassBuilder& c) { c.entry(15, "\x06\x00\x01"s); }),
         "Unknown tag type: 15.\n"},
        {"tag 255", withEntry([](ClassBuilder& c) { c.entry(255, ""); }), "Unknown tag type: 255.\n"},
        {"tag 2", withEntry([](ClassBuilder& c) { c.entry(2, "\x00\x01"s); }),
         "Unknown type in constant table. Entry: 3. \n"},
        {"truncated pool", mainClass().substr(0, 20), "Error reading from file, or unexpected EOF\n"},
        {"truncated before this_class", mainClass().substr(0, mainClass().size() - 12),
         "Error reading from file, or unexpected EOF\n"},
        {"short versions", std::string("\xCA\xFE\xBA\xBE\0\0\0", 7), "Error reading from file, or unexpected EOF\n"},
    };
    TempDir t;
    for (const FatalCase& c : cases) {
        std::string f = t.write("Bad.class", c.bytes);
        Outcome r = runClassreqs({"-r", f});
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, fatalLine("Java classfile: " + f + ", " + c.message)) << c.what;
    }
}

// The number in the message is the index of the name, not this_class. Without a usable Class entry
// there is no such index and 0 is shown, even for 60000. Only when the Class entry is found but
// leads to the Integer does its index, 2, appear.
TEST(ClassreqsErrors, ThisClassMustNameAClass)
{
    auto pool = [](uint16_t thisClass, bool nameIsText) {
        ClassBuilder c;
        uint16_t text = c.utf8("a/b/Main");      // 1
        uint16_t number = c.integer(1);          // 2
        c.classAt(nameIsText ? text : number);   // 3
        c.setThisClass(thisClass);
        return c.bytes();
    };
    const FatalCase cases[] = {
        {"this_class 0", pool(0, true), "Couln't find class: 0, provided by file.\n"},
        {"this_class at the count", pool(4, true), "Couln't find class: 0, provided by file.\n"},
        {"this_class far out", pool(60000, true), "Couln't find class: 0, provided by file.\n"},
        {"this_class not a Class entry", pool(1, true), "Couln't find class: 0, provided by file.\n"},
        {"Class naming a number", pool(3, false), "Couln't find class: 2, provided by file.\n"},
    };
    TempDir t;
    for (const FatalCase& c : cases) {
        std::string f = t.write("Bad.class", c.bytes);
        Outcome r = runClassreqs({"-p", f});
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.err, fatalLine("Java classfile: " + f + ", " + c.message)) << c.what;
    }
}

// Here this_class has been resolved, so the messages include the class name. In the first row the
// Integer becomes entry 3 and the Class entry 4. An empty text is reported just like an entry that
// is no text. An unterminated name is quoted from after its L to the end, so
// "(ILjava/lang/String)V" shows java/lang/String)V.
TEST(ClassreqsErrors, RequiredNamesMustBeTexts)
{
    const FatalCase cases[] = {
        {"Class naming a number", withEntry([](ClassBuilder& c) { c.classAt(c.integer(5)); }),
         "class num: 4, referenced string num: 3, which is null.\n"},
        {"Class naming an empty text", withEntry([](ClassBuilder& c) { c.classRef(""); }),
         "class num: 4, referenced string num: 3, which is null.\n"},
        {"descriptor naming a number", withEntry([](ClassBuilder& c) { c.nameAndTypeAt(1, 2); }),
         "type num: 3, referenced string num: 2, which is null.\n"},
        {"empty descriptor", withEntry([](ClassBuilder& c) { c.nameAndType("f", ""); }),
         "type num: 5, referenced string num: 4, which is null.\n"},
        {"descriptor without ';'", withEntry([](ClassBuilder& c) { c.nameAndType("f", "(ILjava/lang/String)V"); }),
         "Classname does not terminate with: ';', 'java/lang/String)V'\n"},
        {"array without ';'", withEntry([](ClassBuilder& c) { c.classRef("[Lx/Y"); }),
         "Classname does not terminate with: ';', 'x/Y'\n"},
    };
    TempDir t;
    for (const FatalCase& c : cases) {
        std::string f = t.write("Bad.class", c.bytes);
        Outcome r = runClassreqs({"-r", f});
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, fatalLine("Java classfile: " + f + ", classname: a/b/Main, " + c.message)) << c.what;

        Outcome provides = runClassreqs({"-p", f});
        EXPECT_EQ(provides.status, 0) << c.what << ": only --requires reads these entries";
    }
}

// The class name in the message is that of the last class read completely. The second class fails
// at its entry 3, before its own name is known, so p/One is still shown.
TEST(ClassreqsErrors, MessagesOnStandardInputNameItAndTheLastClassOfIt)
{
    std::string input = classNaming("p/One") + withEntry([](ClassBuilder& c) { c.entry(2, ""); });
    Outcome r = runClassreqs({"-p", "-"}, input);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "") << "the list is lost, not printed";
    EXPECT_EQ(r.err,
              fatalLine("Java classfile: <stdin>, classname: p/One, Unknown type in constant table. Entry: 3. \n"));
}

// The keyword text is entry 3 and the bad tag entry 4, so the text is out before the failure.
// p/Lost was read completely but only waits in the list, which an error discards.
TEST(ClassreqsErrors, KeywordLinesPrintedBeforeAnErrorStay)
{
    ClassBuilder c;
    c.setThisClass(c.classRef("a/b/Main"));
    c.utf8("VOK_Requires: kept(1)");
    c.entry(0, "");
    Outcome r = runClassreqs({"-r", "-k", "-"}, classNaming("p/Lost") + c.bytes());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "kept(1)\n");
}

// The message still names the first file but no longer its class, unlike an error in the middle of
// an input. What the first file gave is not printed.
TEST(ClassreqsErrors, AMissingSecondFileIsReportedAfterTheFirst)
{
    TempDir t;
    std::string first = t.write("Main.class", mainClass());
    std::string missing = t.file("missing.class");
    Outcome r = runClassreqs({"-r", first, missing});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fatalLine("Java classfile: " + first + ", Could not open file: " + missing + ".\n"));
}

}  // namespace
