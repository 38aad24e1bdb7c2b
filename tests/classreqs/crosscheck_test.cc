// classreqs against javap on real class files: small sources of our own
// compiled by javac, and a sample of the JDK's own classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "classbuilder.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// The pool writes class names with slashes and classreqs prints dots. The '$' of a nested class
// stays as it is.
std::string dotted(std::string name)
{
    std::replace(name.begin(), name.end(), '/', '.');
    return name;
}

// The classes a field or method descriptor names, read by its grammar.
bool descriptorClasses(std::string_view d, std::set<std::string>& out)
{
    // In "(I[Lx/Y;)V" the L is at 3 and the semicolon at 7, so x/Y is taken and i moves to 7.
    // Without that jump the letters of the name would be read as types. Other characters are
    // checked singly, not for their order, and names found before a failure stay in out.
    for (size_t i = 0; i < d.size(); i++) {
        char c = d[i];
        if (c == 'L') {
            size_t end = d.find(';', i);
            if (end == std::string_view::npos)
                return false;
            out.insert(dotted(std::string(d.substr(i + 1, end - i - 1))));
            i = end;
        } else if (std::string_view("()[BCDFIJSZV").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// What javap -v reports about one class file.
struct JavapView {
    std::string thisClass;          // dotted
    std::set<std::string> names;    // every class the pool names, dotted
    // A view with an entry here must be kept from expectAgreement, because classreqs ends with an
    // error on such a file.
    std::set<std::string> refused;  // pool kinds with tags above 12
    bool wellFormed = true;
};

// One constant-pool line of javap -v: "  #12 = Utf8               java/lang/Object".
bool poolEntry(const std::string& line, int& index, std::string& kind, std::string& value)
{
    // In the line shown above p is 2 and eq is 5, so the index is read from "12" and the kind
    // starts at 8. The arguments are set only when the result is true.
    size_t p = line.find_first_not_of(' ');
    if (p == std::string::npos || line[p] != '#')
        return false;
    size_t eq = line.find(" = ", p);
    if (eq == std::string::npos)
        return false;
    index = std::stoi(line.substr(p + 1, eq - p - 1));
    size_t k = eq + 3;
    size_t kEnd = line.find(' ', k);
    kind = line.substr(k, kEnd == std::string::npos ? std::string::npos : kEnd - k);
    // A Utf8 entry with an empty text may have nothing after its kind; value is then empty.
    size_t v = kEnd == std::string::npos ? line.size() : line.find_first_not_of(' ', kEnd);
    value = v == std::string::npos ? "" : line.substr(v);
    return true;
}

// Runs javap once for all files and gives one view for each class reported, in the order of the
// output. Callers pair views with files by position.
std::vector<JavapView> javapViews(const std::vector<std::string>& files)
{
    // The output has to be English, since headings such as "Constant pool:" are matched literally.
    std::string cmd = "javap -J-Duser.language=en -J-Dfile.encoding=UTF-8 -v";
    for (const std::string& f : files)
        cmd += " " + shellQuote(f);
    // Neither the error output nor the status is looked at. A file that javap fails to report
    // shows up as a missing view, which the callers find by comparing sizes.
    RunResult r = runCommand(cmd + " 2>/dev/null");

    // The kinds with tags 15 to 20, the range that the JDK test expects in the error message.
    static const std::set<std::string> newer = {"MethodHandle", "MethodType", "Dynamic",
                                                "InvokeDynamic", "Module",       "Package"};
    // Indexes are collected first and resolved after the whole output is read, because an entry
    // may come before the Utf8 it refers to.
    struct Raw {
        std::map<int, std::string> utf8;
        std::vector<int> classNames, descriptors;
        JavapView view;
    };
    std::vector<Raw> raws;
    std::istringstream lines(r.out);
    std::string line;
    bool inPool = false;
    while (std::getline(lines, line)) {
        int index;
        std::string kind, value;
        if (line.rfind("Classfile ", 0) == 0) {
            raws.emplace_back();
            inPool = false;
        } else if (raws.empty()) {
            continue;
        } else if (line == "Constant pool:") {
            inPool = true;
        } else if (inPool && poolEntry(line, index, kind, value)) {
            Raw& raw = raws.back();
            // A Class value starts like "#7" and a NameAndType value like "#5:#6", where the
            // second number is the descriptor. std::stoi stops at the first character that is no
            // digit, so the rest of the line does no harm.
            if (kind == "Utf8")
                raw.utf8[index] = value;
            else if (kind == "Class")
                raw.classNames.push_back(std::stoi(value.substr(1)));
            else if (kind == "NameAndType")
                raw.descriptors.push_back(std::stoi(value.substr(value.find(":#") + 2)));
            else if (newer.count(kind))
                raw.view.refused.insert(kind);
        } else if (inPool) {
            // The first line that is no entry closes the pool, so later parts of the listing
            // cannot add entries.
            inPool = false;
        } else if (size_t at = line.find("this_class: #"); at != std::string::npos) {
            size_t comment = line.find("// ", at);
            if (comment != std::string::npos)
                raws.back().view.thisClass = dotted(line.substr(comment + 3));
        }
    }

    std::vector<JavapView> views;
    for (Raw& raw : raws) {
        JavapView& v = raw.view;
        for (int i : raw.classNames) {
            const std::string& name = raw.utf8[i];
            // An array class is named by a descriptor: "[[Lx/Y;" gives x.Y and "[I" gives nothing.
            // Any other name is taken whole.
            if (name.empty() || name[0] != '[')
                v.names.insert(dotted(name));
            else if (!descriptorClasses(name, v.names))
                v.wellFormed = false;
        }
        for (int i : raw.descriptors)
            if (!descriptorClasses(raw.utf8[i], v.names))
                v.wellFormed = false;
        views.push_back(std::move(v));
    }
    return views;
}

// A std::set is sorted by bytes and free of duplicates, as the program's output is, as long as the
// list fits into one batch of ten thousand.
std::string lines(const std::set<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += n + "\n";
    return s;
}

std::vector<std::string> classFilesUnder(const std::string& dir)
{
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".class")
            files.push_back(e.path().string());
    // Directory iteration has no fixed order; sorting keeps the choice of every twelfth file in
    // the JDK test repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// Compiles the sources in java/ into dir; false (with a note) without javac.
bool compileFixtures(const TempDir& dir)
{
    std::string src = std::string(CLASSREQS_TEST_DIR) + "/java";
    // For release 8 javac joins strings without invokedynamic, whose constants classreqs refuses.
    // A lambda in one of the sources would still bring them in.
    std::string cmd = "javac --release 8 -d " + shellQuote(dir.path());
    for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.path().extension() == ".java")
            cmd += " " + shellQuote(e.path().string());
    RunResult r = runCommand(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0;
}

// views[i] has to describe files[i]. A failed ASSERT here leaves only this function, not the
// calling test.
void expectAgreement(const std::vector<std::string>& files, const std::vector<JavapView>& views)
{
    ASSERT_EQ(views.size(), files.size()) << "javap did not report every file";
    std::set<std::string> provided;
    for (size_t i = 0; i < files.size(); i++) {
        const JavapView& v = views[i];
        ASSERT_TRUE(v.wellFormed) << files[i];
        Outcome req = runClassreqs({"--requires", files[i]});
        EXPECT_EQ(req.status, 0) << files[i] << ": " << req.err;
        EXPECT_EQ(req.out, lines(v.names)) << files[i];
        provided.insert(v.thisClass);
    }
    // All files go into one run, so its output has to equal the sorted union of the classes
    // collected above.
    std::vector<std::string> args = {"--provides", "--"};
    args.insert(args.end(), files.begin(), files.end());
    Outcome prov = runClassreqs(args);
    EXPECT_EQ(prov.status, 0) << prov.err;
    EXPECT_EQ(prov.out, lines(provided));
}

bool haveJavaTools()
{
    return haveProgram("javac") && haveProgram("javap");
}

TEST(ClassreqsJavac, CompiledClassesAgreeWithJavap)
{
    if (!haveJavaTools())
        GTEST_SKIP() << "no JDK (javac and javap) on PATH";
    TempDir out;
    ASSERT_TRUE(compileFixtures(out));
    std::vector<std::string> files = classFilesUnder(out.path());
    // Nested classes have files of their own, so a new one in the sources changes this number just
    // as a new source does.
    ASSERT_EQ(files.size(), 4u);
    expectAgreement(files, javapViews(files));
}

TEST(ClassreqsJavac, KeywordConstantsOfACompiledClass)
{
    if (!haveJavaTools())
        GTEST_SKIP() << "no JDK (javac and javap) on PATH";
    TempDir out;
    ASSERT_TRUE(compileFixtures(out));
    std::string greeter = out.file("org/vok/sample/Greeter.class");

    Outcome prov = runClassreqs({"-p", "-k", "-F", greeter});
    EXPECT_EQ(prov.status, 0) << prov.err;
    EXPECT_EQ(prov.out, "java(org.vok.sample.Greeter)\njava(org.vok.sample.Greeter) = 4:2.6.8.4\n\n");

    Outcome req = runClassreqs({"-r", "-k", "-F", greeter});
    EXPECT_EQ(req.status, 0) << req.err;
    // The first line is the keyword text, printed ahead of the list and untouched by -F.
    EXPECT_EQ(req.out.substr(0, req.out.find('\n') + 1),
              "java(org.example.text.Parser) java(org.example.io.LineReader)>=1.5\n");
    // The newline in front makes this match a whole line of the list.
    EXPECT_NE(req.out.find("\njava(org.vok.sample.Greeter$Inner)\n"), std::string::npos) << req.out;
}

TEST(ClassreqsJavac, AJarUnpackedToAPipeGivesEveryClass)
{
    if (!haveJavaTools() || !haveProgram("jar") || !haveProgram("unzip"))
        GTEST_SKIP() << "needs javac, javap, jar and unzip on PATH";
    TempDir out, work;
    ASSERT_TRUE(compileFixtures(out));
    std::string jarPath = work.file("sample.jar");
    ASSERT_EQ(runCommand("jar cf " + shellQuote(jarPath) + " -C " + shellQuote(out.path()) + " .").status, 0);

    std::vector<std::string> files = classFilesUnder(out.path());
    std::set<std::string> provided, required;
    for (const std::string& f : files) {
        std::string rel = fs::relative(f, out.path()).string();
        // Cutting the 6 characters of ".class" turns org/vok/sample/Greeter.class into
        // org.vok.sample.Greeter.
        provided.insert(dotted(rel.substr(0, rel.size() - 6)));
        Outcome one = runClassreqs({"-r", f});
        std::istringstream names(one.out);
        for (std::string n; std::getline(names, n);)
            required.insert(n);
    }

    // unzip -p writes all members in one stream, the manifest included, so bytes outside the
    // classes have to be skipped. After "--" a single dash still means standard input.
    RunResult prov = runCommand("unzip -p " + shellQuote(jarPath) + " | " + shellQuote(CLASSREQS_BIN) +
                                " --provides -- -");
    EXPECT_EQ(prov.status, 0);
    EXPECT_EQ(prov.out, lines(provided));

    RunResult req = runCommand("unzip -p " + shellQuote(jarPath) + " | " + shellQuote(CLASSREQS_BIN) +
                               " --requires -- -");
    EXPECT_EQ(req.status, 0);
    EXPECT_EQ(req.out, lines(required)) << "the union of the classes one by one";
}

// The JDK's own classes: a spread over every module, by name.
TEST(ClassreqsJdk, ASampleOfTheJdkAgreesWithJavap)
{
    RunResult home = runCommand("readlink -f \"$(command -v jimage)\" 2>/dev/null");
    std::string jimage = home.out.substr(0, home.out.find('\n'));
    // The tool is in bin, so two steps up lead to the JDK's directory: /x/jdk/bin/jimage gives
    // /x/jdk/lib/modules.
    std::string modules = fs::path(jimage).parent_path().parent_path() / "lib" / "modules";
    if (!haveJavaTools() || jimage.empty() || !fs::exists(modules))
        GTEST_SKIP() << "no JDK (javap, jimage and lib/modules) here";

    TempDir corpus;
    RunResult x = runCommand("jimage extract --dir " + shellQuote(corpus.path()) +
                             " --include 'regex:.*/[A-C][^/]*\\.class' " + shellQuote(modules) + " 2>&1");
    ASSERT_EQ(x.status, 0) << x.out;
    std::vector<std::string> all = classFilesUnder(corpus.path());
    std::vector<std::string> sample;
    // Every twelfth file is taken: 100 files would give indexes 0 to 96, nine in all.
    for (size_t i = 0; i < all.size(); i += 12)
        sample.push_back(all[i]);
    std::vector<JavapView> views = javapViews(sample);
    // The loop below indexes views by the position in sample, so the sizes have to agree first.
    ASSERT_EQ(views.size(), sample.size());

    std::vector<std::string> accepted, refused;
    std::vector<JavapView> acceptedViews;
    for (size_t i = 0; i < sample.size(); i++) {
        if (views[i].refused.empty()) {
            accepted.push_back(sample[i]);
            acceptedViews.push_back(views[i]);
        } else {
            refused.push_back(sample[i]);
        }
    }
    // Without a lower bound the test could pass after comparing next to nothing.
    ASSERT_GE(accepted.size(), 200u) << "too few classes without newer constants";
    RecordProperty("compared", static_cast<int>(accepted.size()));
    RecordProperty("refused", static_cast<int>(refused.size()));
    expectAgreement(accepted, acceptedViews);

    // Method handles, dynamic constants, modules and packages are refused.
    ASSERT_FALSE(refused.empty());
    for (const std::string& f : refused) {
        Outcome r = runClassreqs({"--requires", f});
        EXPECT_EQ(r.status, 255) << f;
        EXPECT_EQ(r.out, "") << f;
        EXPECT_TRUE(std::regex_search(r.err, std::regex(", Unknown tag type: (1[5-9]|20)\\.\n$"))) << r.err;
    }
}

}  // namespace
