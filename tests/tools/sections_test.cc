// The signature, header and archive tools on packages they cannot split:
// sections that cannot be read, output that cannot be written and a payload
// whose reading fails each end the tool with status 1 and one line naming
// the program, the input and what failed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/netserver.h"
#include "support/pkgfixtures.h"
#include "support/pkgwriter.h"
#include "tools.h"

namespace {

using namespace tools;
using pkgfix::leadOf;

// These reasons are compared with the whole of standard error, so a change of a single character
// in a tool's wording fails the tests that use them.
const std::string kSignatureUnreadable = "the signature section cannot be read";
const std::string kPaddingUnreadable = "the signature padding cannot be read";
const std::string kHeaderUnreadable = "the header cannot be read";
const std::string kInternalLogged = "error: Old (internal-only) signature!  How did you get that!?\n";

const pkgw::Package& sample()
{
    // Built on the first call and shared afterwards, so the bytes fed to a tool and the section it
    // is compared with come from one and the same package.
    static const pkgw::Package p = pkgw::makePackage("hello", pkgfix::sampleFiles());
    return p;
}

// A signature header of 68 bytes with its magic, which 4 zero bytes pad.
std::string signature68()
{
    // One 4-byte integer gives 68 bytes, and the next multiple of 8 is 72, hence the 4 zeros.
    // PadsTo8Bytes uses this blob as its case that needs padding, and signature_padding_cut leaves
    // 2 of those zeros out.
    return pkgw::kHeaderMagic + pkgw::regionBlob(62, {pkgw::int32Entry(1000, {1})});
}

struct FailureCase {
    const char* name;
    std::string bytes;
    // What each tool reports ("": it succeeds); the signature tool's output
    // when it succeeds.
    std::string signatureFailure;
    // Expected of the archive tool too, which has to get past the header before it can copy the
    // payload. It is filled in for each case, so those two tests have no branch for success.
    std::string headerFailure;
    std::string logged;  // printed by the library before the tool's line
};

std::vector<FailureCase> failureCases()
{
    const pkgw::Package& p = sample();
    // Header and payload without a signature between them: in the kind rows the lead announces a
    // signature kind that the bytes after it do not bear out.
    const std::string rest = p.header + p.payload;
    // A damaged signature stops all three tools, so those rows give the same reason twice. Where
    // the signature is whole and the fault lies behind it, the first reason is empty: the
    // signature tool has finished its work before the damage. The cut rows end inside a part: 40
    // bytes of the signature header, or 68 bytes and 2 of the 4 padding zeros.
    std::vector<FailureCase> all = {
        {"kind2", leadOf(3, 2) + rest, kSignatureUnreadable, kSignatureUnreadable, ""},
        {"kind3", leadOf(3, 3) + rest, kSignatureUnreadable, kSignatureUnreadable, kInternalLogged},
        {"kind4", leadOf(3, 4) + rest, kSignatureUnreadable, kSignatureUnreadable, kInternalLogged},
        {"kind7", leadOf(3, 7) + rest, kSignatureUnreadable, kSignatureUnreadable, ""},
        {"kind_negative", leadOf(3, -1) + rest, kSignatureUnreadable, kSignatureUnreadable, ""},
        {"old_pgp_block_short", leadOf(3, 1) + std::string(200, 'p'), kSignatureUnreadable,
         kSignatureUnreadable, ""},
        {"signature_header_cut", p.lead + p.signature.substr(0, 40), kSignatureUnreadable,
         kSignatureUnreadable, ""},
        {"signature_padding_cut", p.lead + signature68() + std::string(2, '\0'), kPaddingUnreadable,
         kPaddingUnreadable, ""},
        {"header_missing", p.lead + p.signature, "", kHeaderUnreadable, ""},
        {"header_garbage", p.lead + p.signature + std::string(300, '\x5a'), "", kHeaderUnreadable, ""},
        // Before major 3 no magic is expected, so the magic is read as counts.
        {"major2_header_with_magic", leadOf(2, 5) + p.signature + rest, "", kHeaderUnreadable, ""},
    };
    return all;
}

struct FailureParam {
    FailureCase c;
    Via via;
};

// GoogleTest finds this overload by the parameter's type and prints the case's name in its
// messages instead of a dump of the package bytes.
void PrintTo(const FailureParam& p, std::ostream* os)
{
    *os << p.c.name << " by " << viaName(p.via);
}

std::vector<FailureParam> failureParams()
{
    std::vector<FailureParam> all;
    // Eleven cases by two routes give 22 parameters, and each of the three tests below runs once
    // for each of them.
    for (const FailureCase& c : failureCases())
        for (Via via : {Via::Path, Via::StdinPipe})
            all.push_back({c, via});
    return all;
}

class Unreadable : public ::testing::TestWithParam<FailureParam> {
protected:
    // GoogleTest builds a new fixture object for each test, so no run finds a package file left by
    // another.
    TempDir dir;

    // Runs the tool on the current case and compares standard error as a whole: first the line the
    // library logs, if the case has one, then the tool's own line. An extra or missing line fails
    // the test as surely as a wrong one.
    void expectFailure(const Tool& tool, const std::string& what)
    {
        const FailureParam& p = GetParam();
        Outcome r = runTool(dir, tool, p.c.bytes, p.via);
        EXPECT_EQ(r.status, 1) << tool.name;
        EXPECT_EQ(r.out, "") << tool.name;
        EXPECT_EQ(r.err, p.c.logged + failureLine(dir, tool, p.via, what)) << tool.name;
    }
};

TEST_P(Unreadable, SignatureTool)
{
    const FailureParam& p = GetParam();
    // An empty reason means success, so these cases go on to the check of the output below.
    if (!p.c.signatureFailure.empty()) {
        expectFailure(kVoksignature, p.c.signatureFailure);
        return;
    }
    Outcome r = runTool(dir, kVoksignature, p.c.bytes, p.via);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // This holds because each case with an empty signatureFailure carries the sample's own
    // signature. A new case with another signature that succeeds would need an expected output of
    // its own.
    EXPECT_EQ(r.out, sample().signature);
}

TEST_P(Unreadable, HeaderTool)
{
    expectFailure(kVokheader, GetParam().c.headerFailure);
}

TEST_P(Unreadable, ArchiveToolCopiesNothing)
{
    // The reason is the header tool's, as the archive tool fails at the same place. The empty
    // output that expectFailure asks for shows that no payload byte was copied before the failure.
    expectFailure(kVokarchive, GetParam().c.headerFailure);
}

// GoogleTest takes letters, digits and underscores in these names and wants each one unique, so
// the route is appended to the case: kind2_path, kind2_stdin_pipe.
INSTANTIATE_TEST_SUITE_P(Tools, Unreadable, ::testing::ValuesIn(failureParams()), [](const auto& info) {
    return std::string(info.param.c.name) + "_" + viaName(info.param.via);
});

// ---- output that cannot be written ----

struct OutputFailure {
    const char* name;
    Output out;
    // The errno value whose strerror text ends the tool's line.
    int error;
};

// Three ways for a write to fail, each with an errno of its own, so a tool that printed one fixed
// text would not pass.
const OutputFailure kOutputFailures[] = {
    {"dev_full", Output::DevFull, ENOSPC},
    {"pipe_without_reader", Output::PipeWithoutReader, EPIPE},
    {"closed", Output::Closed, EBADF},
};

class Unwritable : public ::testing::TestWithParam<OutputFailure> {
protected:
    TempDir dir;
};

TEST_P(Unwritable, EachToolReportsIt)
{
    const OutputFailure& c = GetParam();
    for (const Tool& tool : {kVoksignature, kVokheader, kVokarchive}) {
        for (Via via : {Via::Path, Via::StdinFile}) {
            Outcome r = runTool(dir, tool, sample().bytes(), via, c.out);
            EXPECT_EQ(r.status, 1) << tool.name << " " << viaName(via);
            // The line names the input even though it is the output that failed. Standard output
            // is not compared, since none of these forms collects it in a file.
            EXPECT_EQ(r.err, failureLine(dir, tool, via, strerror(c.error))) << tool.name << " " << viaName(via);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Unwritable, ::testing::ValuesIn(kOutputFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- edge cases of the sections ----

// A terminal that hangs up after the package: the payload read fails.
TEST(Vokarchive, ReadErrorInThePayloadIsReported)
{
    TempDir dir;
    const pkgw::Package& p = sample();
    // Ends the test here if the sample grows to 4096 bytes or more, before the terminal is tried.
    ASSERT_LT(p.bytes().size(), 4096u);
    // Called directly because runTool has no route for a terminal. Without a file argument the
    // tool reads standard input, hence the name <stdin> in the line below.
    Outcome r = runProgram(dir, kVokarchive.path, {kVokarchive.path}, Input::TerminalHangup, p.bytes());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kVokarchive.path) + ": <stdin>: " + strerror(EIO) + "\n");
    // How much was copied before the hang-up is not fixed, so any prefix passes, from nothing up
    // to the whole payload. A wrong byte or output longer than the payload makes compare return
    // nonzero.
    EXPECT_EQ(p.payload.compare(0, r.out.size(), r.out), 0) << "not a prefix of the payload";
}

TEST(Voksignature, PadsTo8Bytes)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string header;  // with magic
        size_t written;
    };
    const Case cases[] = {
        {"68_bytes_and_4_zeros", signature68(), 72},
        {"72_bytes_and_none", pkgw::kHeaderMagic + pkgw::regionBlob(62, {pkgw::binEntry(1004, "12345678")}), 72},
    };
    for (const Case& c : cases) {
        // The 8 bytes of magic are taken off because signatureSection puts them on again: 60 bytes
        // left of 68, plus 8 of magic, plus 4 zeros make 72. The assertion below checks the
        // helper's padding before the tool is measured against it.
        const std::string section = pkgw::signatureSection(6, c.header.substr(8));
        ASSERT_EQ(section.size(), c.written) << c.name;
        Outcome r = runTool(dir, kVoksignature, leadOf(3, 6) + section + sample().header);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, section) << c.name;
        // Looks at the padding alone: bytes 68 to 71 in the first case. In the second, substr
        // starts exactly at the end of 72 bytes, which is allowed and gives an empty string.
        EXPECT_EQ(r.out.substr(c.header.size()), std::string(c.written - c.header.size(), '\0')) << c.name;
    }
}

// A file size that disagrees with the signature is not the tools' concern,
// on a file as on standard input.
TEST(Sections, SizeMismatchIsNotReported)
{
    TempDir dir;
    // A copy, so that the bytes added to the payload do not reach the package shared by the other
    // tests.
    pkgw::Package p = sample();
    p.payload += "extra bytes";
    for (Via via : {Via::Path, Via::StdinFile, Via::StdinPipe}) {
        Outcome sig = runTool(dir, kVoksignature, p.bytes(), via);
        Outcome header = runTool(dir, kVokheader, p.bytes(), via);
        Outcome archive = runTool(dir, kVokarchive, p.bytes(), via);
        EXPECT_EQ(sig.status, 0) << viaName(via);
        EXPECT_EQ(sig.out, p.signature) << viaName(via);
        EXPECT_EQ(header.status, 0) << viaName(via);
        EXPECT_EQ(header.out, p.header) << viaName(via);
        EXPECT_EQ(archive.status, 0) << viaName(via);
        // The 11 added bytes are expected in the output: the tool copies up to the end of the
        // input, not up to a recorded size.
        EXPECT_EQ(archive.out, p.payload) << viaName(via);
        EXPECT_EQ(sig.err + header.err + archive.err, "") << viaName(via);
    }
}

// Kind 0: the message, nothing on standard output, whatever the output is.
TEST(Voksignature, NoSignatureAvailable)
{
    TempDir dir;
    pkgw::Package p = sample();
    std::string bytes = leadOf(3, 0) + p.header + p.payload;
    // A closed output is an EBADF failure when there is a section to write. Here nothing is
    // written, so the status stays 0.
    for (Output out : {Output::File, Output::Closed}) {
        Outcome r = runTool(dir, kVoksignature, bytes, Via::Path, out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "No signature available.\n");
    }
}

TEST(Sections, MissingFileIsReportedByEachTool)
{
    TempDir dir;
    const std::string missing = dir.file("no-such.pkg");
    for (const Tool& tool : {kVoksignature, kVokheader, kVokarchive}) {
        // The path has to name a file that does not exist, and runTool would create one, so the
        // program is run directly. The third argument must not show up in the message.
        Outcome r = runProgram(dir, tool.path, {tool.path, missing, "ignored"});
        EXPECT_EQ(r.status, 1) << tool.name;
        EXPECT_EQ(r.out, "") << tool.name;
        EXPECT_EQ(r.err, std::string(tool.path) + ": " + missing + ": " + strerror(ENOENT) + "\n") << tool.name;
    }
}

// The failure line goes to whoever watches standard error: a URL that
// holds a password names the input with the password masked.
TEST(Sections, AUrlPasswordNeverReachesTheFailureLine)
{
    // Both servers serve this directory, which stays empty, so missing.vok is absent from each.
    // The request log has its own directory to keep it out of the served one.
    TempDir home;
    TempDir log;
    const std::string secret = "s3cr3t-pw";
    PyServer ftp("ftpserver.py", {home.path(), "joe", secret});
    PyServer http("httpserver.py", {home.path(), log.file("requests")});
    // Checked before the ports are read, since the URLs below are built from them.
    ASSERT_TRUE(ftp.ok()) << "the FTP server did not start";
    ASSERT_TRUE(http.ok()) << "the HTTP server did not start";
    struct Case {
        const char* name;
        std::string url;
        std::string shown;
    };
    const std::string ftpHost = "127.0.0.1:" + std::to_string(ftp.port());
    const std::string httpHost = "127.0.0.1:" + std::to_string(http.port());
    // The password has nine characters and the mask eight asterisks, so the mask is not one
    // asterisk for each character. The user name, host and path stay readable.
    const Case cases[] = {
        {"ftp", "ftp://joe:" + secret + "@" + ftpHost + "/missing.vok", "ftp://joe:********@" + ftpHost + "/missing.vok"},
        {"http", "http://joe:" + secret + "@" + httpHost + "/missing.vok",
         "http://joe:********@" + httpHost + "/missing.vok"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        for (const Tool& tool : {kVoklead, kVoksignature, kVokheader, kVokarchive}) {
            SCOPED_TRACE(std::string(tool.name) + " on " + c.name);
            Outcome r = runProgram(dir, tool.path, {tool.path, c.url});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string(tool.path) + ": " + c.shown + ": File not found on server\n");
            // The exact comparison above covers this already, but a separate check says plainly
            // that the password leaked, whatever else in the line differs.
            EXPECT_EQ(r.err.find(secret), std::string::npos);
        }
    }
}

}  // namespace
