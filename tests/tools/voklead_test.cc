// voklead run as a program on package files the test writes: what reaches
// standard output, the failure lines on standard error and the exit status.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/pkgwriter.h"
#include "support/program.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace {

const std::string kVoklead = VOKLEAD_BIN;

// Runs voklead with argv exactly as given (argv[0] included).
Outcome runVoklead(const TempDir& dir, const std::vector<std::string>& argv, Input in = Input::Closed,
                   const std::string& stdinBytes = "", Output outTo = Output::File)
{
    // The program that runs is fixed, whatever argv[0] says, so a test can give it any typed name
    // and look for that name in the messages.
    return runProgram(dir, kVoklead, argv, in, stdinBytes, outTo);
}

// A package as far as voklead cares: the lead and some bytes after it.
std::string package(const pkgw::Lead& lead)
{
    // The 300 bytes behind the lead show whether voklead stops in time: copying even one of them
    // makes the output differ from the lead alone.
    return pkgw::leadBytes(lead) + patternBytes(300, 7);
}

pkgw::Lead lead(uint8_t major, uint16_t sigtype)
{
    // Fields not set here keep the defaults of pkgw::Lead. This and the helpers below take and
    // return a lead by value, so they can be nested, as in withName(odd(lead(3, 6)), kName66),
    // without changing a shared one.
    pkgw::Lead f;
    f.major = major;
    f.signatureType = sigtype;
    return f;
}

pkgw::Lead withName(pkgw::Lead f, const std::string& name)
{
    f.name = name;
    return f;
}

pkgw::Lead withMagic(pkgw::Lead f, const std::string& magic)
{
    f.magic = magic;
    return f;
}

// Gives unusual values to the fields that lead() leaves at their defaults, so a field that is
// dropped, reordered or replaced by a default shows in the output.
pkgw::Lead odd(pkgw::Lead f)
{
    f.type = 1;
    f.archNum = 0xfffe;
    f.osNum = 0x0a0d;  // a newline and a carriage return: no text translation
    f.minor = 9;
    // Sixteen bytes, none of them zero, so a tool that cleared this field would be caught.
    f.reserved = "\x01\x02reserved-bytes";
    return f;
}

const std::string kName66(66, 'q');

// ---- the lead on standard output ----

struct InputForm {
    const char* name;
    // With a path, standard input is closed: a tool that read it in place of the file would fail
    // instead of passing by luck.
    bool byPath;
    Input in;
};

const InputForm kInputForms[] = {
    {"path", true, Input::Closed},
    {"stdin_file", false, Input::File},
    {"stdin_pipe", false, Input::Pipe},
};

// The path form writes the package to pkg in dir, replacing what an earlier call left there. The
// other forms hand over the same bytes and no argument.
Outcome runOn(const TempDir& dir, const InputForm& form, const std::string& pkg)
{
    if (form.byPath)
        return runVoklead(dir, {kVoklead, dir.write("pkg", pkg)}, form.in);
    return runVoklead(dir, {kVoklead}, form.in, pkg);
}

struct LeadCase {
    const char* name;
    pkgw::Lead in;
    // The lead expected back, which is not always the one put in.
    pkgw::Lead out;
};

// Sound leads of major 3 and 4 come back unchanged. A wrong magic is replaced by the right one
// while the odd fields stay. For major 0 and 1 the two bytes of the signature type change places:
// 0x0105 goes in and 0x0501 comes out.
const LeadCase kLeadCases[] = {
    {"major3", lead(3, 5), lead(3, 5)},
    {"major4_odd_fields", odd(lead(4, 6)), odd(lead(4, 6))},
    {"name_of_66_characters", withName(lead(3, 5), kName66), withName(lead(3, 5), kName66)},
    {"wrong_magic_corrected", withMagic(odd(lead(3, 5)), "\x8e\xad\xe8\x01"), odd(lead(3, 5))},
    {"major1_signature_bytes_exchanged", lead(1, 0x0001), lead(1, 0x0100)},
    {"major0_signature_bytes_exchanged", lead(0, 0x0105), lead(0, 0x0501)},
};

struct LeadParam {
    LeadCase lead;
    InputForm form;
};

std::vector<LeadParam> leadParams()
{
    std::vector<LeadParam> all;
    // Six leads in three input forms, 18 runs.
    for (const LeadCase& c : kLeadCases)
        for (const InputForm& f : kInputForms)
            all.push_back({c, f});
    return all;
}

class VokleadCopy : public ::testing::TestWithParam<LeadParam> {
protected:
    TempDir dir;
};

TEST_P(VokleadCopy, WritesTheLeadReencoded)
{
    const LeadParam& p = GetParam();
    Outcome r = runOn(dir, p.form, package(p.lead.in));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Equal length is part of the comparison, so this also shows that nothing after the lead was
    // written.
    EXPECT_EQ(r.out, pkgw::leadBytes(p.lead.out));
}

INSTANTIATE_TEST_SUITE_P(Voklead, VokleadCopy, ::testing::ValuesIn(leadParams()), [](const auto& info) {
    return std::string(info.param.lead.name) + "_" + info.param.form.name;
});

// Cross-check against head: a sound lead comes out as the file's first 96 bytes.
TEST(Voklead, SameBytesAsHeadOfTheFile)
{
    TempDir dir;
    // Leads with a wrong magic or of major 0 and 1 cannot be used here: voklead changes them, so
    // they would not match the file's own first bytes.
    for (const pkgw::Lead& f : {lead(3, 5), odd(lead(4, 5)), withName(odd(lead(3, 6)), kName66)}) {
        std::string path = dir.write("pkg", package(f));
        RunResult head = runCommand("head -c 96 " + shellQuote(path));
        ASSERT_EQ(head.status, 0);
        ASSERT_EQ(head.out.size(), 96u);
        for (const InputForm& form : kInputForms) {
            // The file is read before runOn starts, so the path form, which writes to the same
            // pkg, puts back identical bytes and the head output stays valid for each form.
            Outcome r = runOn(dir, form, readFile(path));
            EXPECT_EQ(r.status, 0) << form.name;
            EXPECT_EQ(r.out, head.out) << form.name;
        }
    }
}

TEST(Voklead, ArgumentsAfterTheFirstAreIgnored)
{
    TempDir dir;
    std::string pkg = dir.write("pkg", package(odd(lead(3, 5))));
    // The second path does not exist and the third argument looks like an option, so opening the
    // one or parsing the other would end in an error.
    Outcome r = runVoklead(dir, {kVoklead, pkg, dir.file("missing"), "-x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, pkgw::leadBytes(odd(lead(3, 5))));
}

// ---- failures ----

TEST(Voklead, MissingFileNamesProgramAsTypedAndThePath)
{
    TempDir dir;
    std::string missing = dir.file("no-such.pkg");
    const std::string enoent = strerror(ENOENT);
    // The full path, a bare name and a relative path with a space: each must come back in the
    // message exactly as given, though the same program runs each time.
    for (const std::string& argv0 : {kVoklead, std::string("voklead"), std::string("./odd dir/voklead")}) {
        Outcome r = runVoklead(dir, {argv0, missing});
        EXPECT_EQ(r.status, 1) << argv0;
        EXPECT_EQ(r.out, "") << argv0;
        EXPECT_EQ(r.err, argv0 + ": " + missing + ": " + enoent + "\n");
    }
}

TEST(Voklead, MissingFileThroughTheShellKeepsTheTypedPath)
{
    TempDir dir;
    // Needs a slash in VOKLEAD_BIN; without one the whole string would be taken as the directory
    // and cd would fail.
    std::string bindir = kVoklead.substr(0, kVoklead.rfind('/'));
    std::string errPath = dir.file("err");
    // The redirection belongs to voklead alone and is opened after the cd, so errPath must not
    // depend on the current directory. The status is voklead's, as it runs last.
    RunResult r = runCommand("cd " + shellQuote(bindir) + " && ./voklead no/such/file 2>" + shellQuote(errPath));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(errPath), "./voklead: no/such/file: " + std::string(strerror(ENOENT)) + "\n");
}

// A URL that cannot be opened is reported like a missing file.
TEST(Voklead, UnopenableUrlIsReportedWithItsReason)
{
    TempDir dir;
    // Port 1 on the loopback address is expected to have no listener, so the connection is refused
    // without a server or a network.
    const std::string url = "ftp://127.0.0.1:1/no/such.pkg";
    Outcome r = runVoklead(dir, {kVoklead, url});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = kVoklead + ": " + url + ": ";
    // Other lines may be logged first, so the last occurrence is taken, and the check after it
    // makes sure that it starts a line.
    const size_t at = r.err.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
    const std::string reason = r.err.substr(at + prefix.size());
    // The closing newline is one character, so a reason needs more than one. The next check wants
    // the first newline to be the last character: one line, ended, with nothing after it.
    EXPECT_GT(reason.size(), 1u) << "no reason given";
    EXPECT_EQ(reason.find('\n'), reason.size() - 1) << r.err;
}

TEST(Voklead, UnreadableStandardInputIsNamedStdin)
{
    TempDir dir;
    Outcome r = runVoklead(dir, {kVoklead}, Input::Closed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kVoklead + ": <stdin>: " + std::string(strerror(EBADF)) + "\n");
}

// A lead that cannot be read whole is logged and nothing is written.
TEST(Voklead, ShortInputFailsAndWritesNothing)
{
    TempDir dir;
    const std::string full = package(odd(lead(3, 5)));
    // The dot does not match a newline, and regex_match has to cover the whole text, so this
    // allows exactly one logged line. A failure line from voklead itself would not pass.
    const std::regex logged("error: read failed: .* \\(-?[0-9]+\\)\n");
    // Nothing at all, a cut in the middle, and 95 bytes, one short of a whole lead.
    for (size_t size : {size_t{0}, size_t{40}, size_t{95}}) {
        for (const InputForm& form : kInputForms) {
            Outcome r = runOn(dir, form, full.substr(0, size));
            std::string where = std::to_string(size) + " bytes, " + form.name;
            EXPECT_EQ(r.status, 1) << where;
            EXPECT_EQ(r.out, "") << where;
            EXPECT_TRUE(std::regex_match(r.err, logged)) << where << ": " << r.err;
        }
    }
}

struct OutputFailure {
    const char* name;
    Output out;
    int error;
};

class VokleadOutputFailure : public ::testing::TestWithParam<OutputFailure> {
protected:
    TempDir dir;
};

TEST_P(VokleadOutputFailure, ReportedWithStatusOne)
{
    const OutputFailure& c = GetParam();
    const std::string pkg = package(lead(3, 5));
    const std::string text = strerror(c.error);

    std::string path = dir.write("pkg", pkg);
    Outcome byPath = runVoklead(dir, {kVoklead, path}, Input::Closed, "", c.out);
    EXPECT_EQ(byPath.status, 1);
    // The output failed, yet the line names the input: the path here, and <stdin> for the second
    // run.
    EXPECT_EQ(byPath.err, kVoklead + ": " + path + ": " + text + "\n");

    Outcome fromStdin = runVoklead(dir, {kVoklead}, Input::File, pkg, c.out);
    EXPECT_EQ(fromStdin.status, 1);
    EXPECT_EQ(fromStdin.err, kVoklead + ": <stdin>: " + text + "\n");
}

INSTANTIATE_TEST_SUITE_P(Voklead, VokleadOutputFailure,
                         ::testing::Values(OutputFailure{"dev_full", Output::DevFull, ENOSPC},
                                           OutputFailure{"pipe_without_reader", Output::PipeWithoutReader,
                                                         EPIPE},
                                           OutputFailure{"closed", Output::Closed, EBADF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
