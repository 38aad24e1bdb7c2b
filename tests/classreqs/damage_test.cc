// Damaged class files: changed bytes and cut-off files end either normally or
// with one of the program's messages and status 255, never a crash or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "classbuilder.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// A pool with every kind of entry the scanner reads.
std::string everyKind()
{
    ClassBuilder c;
    c.setThisClass(c.classRef("org/vok/damage/Sample"));
    c.classRef("java/lang/Object");
    c.classRef("[[Ljava/util/List;");
    c.nameAndType("run", "(Ljava/lang/String;[IJ)Ljava/util/Map;");
    c.integer(0xCAFEBABE);
    c.wide(5, 0x0102030405060708ull);
    c.wide(6, 0x4009000000000000ull);
    c.entry(4, std::string("\x3F\x80\x00\x00", 4));
    c.entry(8, ClassBuilder::u16(1));
    c.entry(9, std::string("\x00\x02\x00\x05", 4));
    c.utf8("$Revision: 1.4 $");
    c.utf8("VOK_Requires: java(a.B)");
    return c.bytes();
}

std::vector<std::string> seeds()
{
    std::vector<std::string> s = {everyKind(), classNaming("a/b/Main", {"java/lang/Runnable"})};
    if (haveProgram("javac")) {
        TempDir out;
        std::string src = std::string(CLASSREQS_TEST_DIR) + "/java/org/vok/sample";
        RunResult r = runCommand("javac --release 8 -d " + shellQuote(out.path()) + " " +
                                 shellQuote(src + "/Greeter.java") + " " + shellQuote(src + "/Helper.java") +
                                 " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        for (const auto& e : fs::recursive_directory_iterator(out.path()))
            if (e.path().extension() == ".class")
                s.push_back(readFile(e.path().string()));
    }
    return s;
}

// Whether a run ended the way the program ends: normally with nothing on
// standard error, or with status 255 and one fatal line.
void expectOrderlyEnd(const Outcome& r, const std::string& what)
{
    static const char* const messages[] = {
        "Error reading from file, or unexpected EOF\n",
        "Unknown tag type: ",
        "Unknown type in constant table. Entry: ",
        "is out of range of the constant pool. Pool Size: ",
        "Couln't find class: ",
        "which is null.\n",
        "Classname does not terminate with: ';', '",
    };
    if (r.status == 0) {
        EXPECT_EQ(r.err, "") << what;
        return;
    }
    ASSERT_EQ(r.status, 255) << what << " (124 means it hung)\n" << r.err;
    std::string start = "\n" + std::string(CLASSREQS_BIN) + ": ";
    EXPECT_EQ(r.err.compare(0, start.size(), start), 0) << what << r.err;
    bool known = std::any_of(std::begin(messages), std::end(messages),
                             [&](const char* m) { return r.err.find(m) != std::string::npos; });
    EXPECT_TRUE(known) << what << ": " << r.err;
}

Outcome runDamaged(const std::vector<std::string>& args, const std::string& input = "")
{
    std::vector<std::string> full = {"10", CLASSREQS_BIN};
    full.insert(full.end(), args.begin(), args.end());
    // Through timeout(1), so that a hang shows as status 124.
    TempDir errDir;
    std::string cmd = "timeout";
    for (const std::string& a : full)
        cmd += " " + shellQuote(a);
    std::string errPath = errDir.file("stderr");
    RunResult r = runCommand(cmd + " 2>" + shellQuote(errPath), input);
    return {r.status, r.out, readFile(errPath)};
}

TEST(ClassreqsDamage, ChangedBytesAndCutFilesEndInOrder)
{
    std::mt19937 random(20240611);
    TempDir t;
    std::string stream;
    int variant = 0;
    for (const std::string& seed : seeds()) {
        for (int round = 0; round < 24; round++) {
            std::string bytes = seed;
            if (round % 3 == 2) {
                // Cut anywhere after the magic.
                bytes.resize(4 + random() % (bytes.size() - 4));
            } else {
                int changes = 1 + static_cast<int>(random() % 6);
                for (int c = 0; c < changes; c++) {
                    // Mostly in the pool, where a change matters, past the magic.
                    size_t at = 4 + random() % std::min<size_t>(bytes.size() - 4, 400);
                    bytes[at] = static_cast<char>(random() & 0xFF);
                }
            }
            std::string f = t.write("v" + std::to_string(variant++) + ".class", bytes);
            expectOrderlyEnd(runDamaged({"-r", "-k", "-d", f}), f + " with --requires");
            expectOrderlyEnd(runDamaged({"-p", "-k", "-s", "-F", f}), f + " with --provides");
            stream += bytes;
        }
    }
    // All of them one after another on standard input.
    expectOrderlyEnd(runDamaged({"-r", "-"}, stream), "the variants on standard input");
}

TEST(ClassreqsDamage, EveryCutOfAClassEndsWithTheEofMessage)
{
    std::string whole = everyKind();
    // Up to the end of this_class every byte is needed.
    size_t needed = whole.size() - 10;
    for (size_t cut = 4; cut < needed; cut++) {
        Outcome r = runDamaged({"-r", "-"}, whole.substr(0, cut));
        EXPECT_EQ(r.status, 255) << "cut at " << cut;
        EXPECT_EQ(r.err, fatalLine("Java classfile: <stdin>, Error reading from file, or unexpected EOF\n"))
            << "cut at " << cut;
    }
    Outcome r = runDamaged({"-r", "-"}, whole.substr(0, needed));
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
