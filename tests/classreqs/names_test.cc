// Class names from the inside: their formatted forms, the names found in
// descriptors and the output list that prints them.
#include <gtest/gtest.h>

#include <string>

#include "classreqs.h"
#include "support/capture.h"

using namespace std::string_literals;

namespace {

// Calls the name formatter and the output list in-process. Settings such as vokformat, starprov
// and the version strings travel through the global scan rather than as arguments, so the fixture
// resets the state around each test. Most list tests add entries and compare what flushed()
// captures; a flush also empties the list, which keeps the rows of one table apart.
class ClassreqsNamesTest : public ::testing::Test {
protected:
    void SetUp() override { classreqsResetState(); }
    void TearDown() override { classreqsResetState(); }

    // Prints the list and returns what it printed.
    static std::string flushed()
    {
        CaptureFd out(1);
        flushOutput();
        // The capture sits below stdio, so buffered text must reach the descriptor before
        // finish(), or it would be missing here.
        fflush(stdout);
        return out.finish();
    }
};

TEST_F(ClassreqsNamesTest, FormatClassNameForms)
{
    // A stop of '\0' means no terminator, so a ';' stays part of the name. star replaces the last
    // component only where there is a package: a/b/Main gives a.b.*, while Main stays Main.
    struct Case {
        std::string name;
        char stop;
        bool star;
        bool vokformat;
        std::string expected;
    };
    const Case cases[] = {
        {"a/b/Main", '\0', false, false, "a.b.Main"},
        {"a/b/Main", '\0', false, true, "java(a.b.Main)"},
        {"a/b/Main", '\0', true, false, "a.b.*"},
        {"a/b/Main", '\0', true, true, "java(a.b.*)"},
        {"Main", '\0', true, false, "Main"},
        {"Main", '\0', true, true, "java(Main)"},
        {"a/b/Main;rest", '\0', false, false, "a.b.Main;rest"},
        {"a/b/Main;Lx/Y;", ';', false, false, "a.b.Main"},
        {"a/b/Main;Lx/Y;", ';', false, true, "java(a.b.Main)"},
        {"a/b/Outer$In ner", '\0', false, false, "a.b.Outer$In ner"},
        {"a/\0b/C"s, '\0', false, false, "a.\0b.C"s},
        {"a/\0b/C;"s, ';', false, false, "a.\0b.C"s},
        {"", '\0', false, false, ""},
    };
    for (const Case& c : cases) {
        scan.vokformat = c.vokformat;
        EXPECT_EQ(formatClassName(c.name, c.stop, c.star), c.expected) << c.name;
    }
}

TEST_F(ClassreqsNamesTest, OnlySlashesBecomeDotsWhateverTheirPlace)
{
    // Bytes one bit away from '/', high ones among them, around a single '/'
    // at each place of names longer and shorter than a machine word.
    const std::string filler = "\xAF.\x0F\x80\xFF" "a\x2E\x6F\x3F\x00"s;
    for (size_t length = 1; length <= 20; length++) {
        for (size_t at = 0; at < length; at++) {
            std::string name;
            for (size_t i = 0; i < length; i++)
                name += filler[(i + length) % filler.size()];
            std::string expected = name;
            name[at] = '/';
            expected[at] = '.';
            EXPECT_EQ(formatClassName(name, '\0', false), expected) << "length " << length << ", '/' at " << at;
        }
    }
}

TEST_F(ClassreqsNamesTest, DescriptorClassesAreEveryLUpToItsSemicolon)
{
    // An L inside a name starts nothing new: La/Lz; is the single class a.Lz.
    struct Case {
        std::string descriptor;
        std::string printed;
    };
    const Case cases[] = {
        {"(Ljava/lang/String;[I)V", "java.lang.String\n"},
        {"(IJZ)V", ""},
        {"[[Ljava/util/Map$Entry;", "java.util.Map$Entry\n"},
        {"(Lb/B;La/A;Lb/B;)La/Lz;", "a.A\na.Lz\nb.B\n"},
    };
    for (const Case& c : cases) {
        addDescriptorClasses(c.descriptor);
        EXPECT_EQ(flushed(), c.printed) << c.descriptor;
    }
}

TEST_F(ClassreqsNamesTest, FlushSortsByUnsignedBytesAndDropsRepeats)
{
    // The two bytes of \xC3\xA9 must sort last; compared as signed chars they would come before
    // the letters. The empty entry prints as a bare newline.
    for (const char* entry : {"b", "\xC3\xA9", "a", "B", "a", "", "b"})
        addOutput(entry);
    addOutput("a\0z"s);
    addOutput("a\0y"s);
    EXPECT_EQ(flushed(), "\nB\na\na\0y\na\0z\nb\n\xC3\xA9\n"s);
    EXPECT_TRUE(scan.output.empty());
    EXPECT_EQ(flushed(), "") << "an empty list prints nothing";
}

TEST_F(ClassreqsNamesTest, ThePrefixIsStoredWithEachEntry)
{
    scan.depsPrefix = "x.Y: ";
    addOutput("a.B");
    scan.depsPrefix.reset();
    addOutput("a.C");
    EXPECT_EQ(flushed(), "a.C\nx.Y: a.B\n");
}

TEST_F(ClassreqsNamesTest, AFullListIsPrintedBeforeTheNextEntry)
{
    // Filled directly, so that the list is exactly at its limit before addOutput is called once.
    for (size_t i = 0; i < MAX_OUTPUT_ENTRIES; i++)
        scan.output.push_back("same");
    std::string printed;
    {
        CaptureFd out(1);
        addOutput("new");
        fflush(stdout);
        printed = out.finish();
    }
    EXPECT_EQ(printed, "same\n");
    ASSERT_EQ(scan.output.size(), 1u);
    EXPECT_EQ(scan.output[0], "new");
}

TEST_F(ClassreqsNamesTest, ProvidesWithVersionKeywords)
{
    // revision stands in when version is unset, and epoch counts only beside one of them: 3, 2.6
    // and 4 print as 4:3.
    struct Case {
        std::optional<std::string> version, revision, epoch;
        bool starprov;
        std::string printed;
    };
    const Case cases[] = {
        {{}, {}, {}, false, "a.b.Main\n"},
        {{}, {}, "4", false, "a.b.Main\n"},
        {{}, "2.6", {}, false, "a.b.Main\na.b.Main = 2.6\n\n"},
        {"3", "2.6", "4", false, "a.b.Main\na.b.Main = 4:3\n\n"},
        {"3", {}, {}, true, "a.b.*\na.b.Main\na.b.Main = 3\n\n"},
    };
    for (const Case& c : cases) {
        scan.version = c.version;
        scan.revision = c.revision;
        scan.epoch = c.epoch;
        scan.starprov = c.starprov;
        emitProvides("a/b/Main");
        EXPECT_EQ(flushed(), c.printed);
    }
}

TEST_F(ClassreqsNamesTest, AMissingSemicolonIsFatal)
{
    // The expected text is a regular expression, hence the escaped parenthesis.
    EXPECT_EXIT(formatClassName("java/lang/String)V", ';', false), ::testing::ExitedWithCode(255),
                "\nclassreqs: Classname does not terminate with: ';', 'java/lang/String\\)V'\n");
}

}  // namespace
