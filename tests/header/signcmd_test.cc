// Signing and verifying through external commands: real GnuPG 2 in a home
// of its own, and the stand-in PGP of tests/header/fakepgp for the PGP 2 and
// PGP 5 branches.
#include "signcmd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "header.h"
#include "support/capture.h"
#include "support/pkgwriter.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

// The terminal prompt, answered by the test.
struct PromptStub {
    // Set by a test before the prompt. It must be shorter than the buffer, so that a zero remains
    // behind the copy.
    std::string answer;
    int calls = 0;
    // Lives as long as the program, so a test can look at it after the call and see whether a
    // refused pass phrase was wiped.
    char buffer[256] = {};
} prompt;

}  // namespace

// Takes the place of the C library's function of this name when the test program is linked, so a
// prompt is answered from the stub and no terminal is needed. The counter shows whether the user
// would have been asked.
extern "C" char* getpass(const char*)
{
    prompt.calls++;
    memset(prompt.buffer, 0, sizeof prompt.buffer);
    memcpy(prompt.buffer, prompt.answer.data(), prompt.answer.size());
    return prompt.buffer;
}

namespace {

// Sets a macro at command-line level. Tests define the same name again to change it midway, for
// example to switch _pgp_path between signing and checking, and rely on the newer body being used.
void define(const char* name, const std::string& body)
{
    macroAdd(nullptr, name, nullptr, body.c_str(), MACRO_LEVEL_CMDLINE);
}

std::string expand(const char* text)
{
    char* s = macroExpandStrings(text, nullptr);
    std::string out = s;
    free(s);
    return out;
}

// VOK_SOURCE_DIR has to be set in the environment, since a string cannot be built from a null
// pointer.
std::string fakePgp()
{
    return std::string(getenv("VOK_SOURCE_DIR")) + "/tests/header/fakepgp/pgp";
}

// Runs argv with env added, feeding input through a pipe (so a pass phrase
// never touches a file); the exit status, or -1.
int feed(const std::vector<std::string>& argv, const std::vector<std::string>& env,
         const std::string& input)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // If the child kept the write end open, its own read would never see the end of the input.
        close(p[1]);
        // The read end may already be descriptor 0 when the caller runs without standard input.
        // Closing it then would take the input away.
        if (p[0] != 0) {
            dup2(p[0], 0);
            close(p[0]);
        }
        // The command's output is dropped, so it cannot mix with the test's own output.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (const auto& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when the program cannot be run; 127 is the shell's status for that. _exit leaves
        // out the exit handlers and unflushed output copied from the parent.
        _exit(127);
    }
    close(p[0]);
    // A command that exits without reading its input would otherwise end the test program with
    // SIGPIPE. The default handling is set again straight after the write.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(p[1], input.data(), input.size());
    signal(SIGPIPE, SIG_DFL);
    // Closing the pipe before waiting lets a command that reads to the end of its input finish.
    close(p[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The main header and payload of a small package: what a signature covers.
std::string signedBytes()
{
    // Made of the magic, a header under region 63 with three strings, and a compressed archive of
    // one file. There is no lead and no signature section.
    std::string header = pkgw::regionBlob(63, {pkgw::stringEntry(1000, "hello"),
                                               pkgw::stringEntry(1001, "1.0"),
                                               pkgw::stringEntry(1002, "1")});
    std::string payload = pkgw::gzipBytes(pkgw::cpioNewc({{"./usr/bin/hello", "#!/bin/sh\necho hi\n"}}));
    return pkgw::kHeaderMagic + header + payload;
}

// A result buffer of exactly the documented size, so writing past it shows.
struct ResultText {
    // Filled with a letter, so text() ends in the right place only if the verifier wrote a
    // terminator.
    std::vector<char> bytes = std::vector<char>(SIGNATURE_RESULT_SIZE, 'x');
    char* data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data()); }
};

// An absent entry gives an empty string. An entry of another type fails the test. The bytes are
// copied before the header's data is released.
std::string entryBytes(Header* sig, int32_t tag)
{
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(sig, tag, &type, &data, &count))
        return "";
    std::string bytes(static_cast<const char*>(data), static_cast<size_t>(count));
    EXPECT_EQ(type, VOK_BIN_TYPE);
    hdrFreeData(data, type);
    return bytes;
}

// Macros, log settings and what the signing code remembers all belong to the process, so they are
// reset before and after each test.
class SignCmd : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        macroResetState();
        logReset();
        // The PGP version is looked up once and then kept, as is the switch that turns signing
        // off. Without this reset, the first test to look would decide for the ones after it.
        signcmdResetState();
    }
};

// ---------------------------------------------------------------------------
// The kind of signature to make.

struct KindCase {
    const char* name;
    const char* value;  // NULL: %_signature undefined
    // 0 means that no signature is to be made, -1 that the macro names a kind nobody knows.
    int expected;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class SignatureKind : public SignCmd, public testing::WithParamInterface<KindCase> {};

TEST_P(SignatureKind, ComesFromTheSignatureMacro)
{
    // Leaves the macro undefined for a null value, which is a different case from an empty body
    // although both lead to 0.
    if (GetParam().value != nullptr)
        define("_signature", GetParam().value);
    EXPECT_EQ(vokLookupSignatureType(SIGTYPE_LOOKUP), GetParam().expected);
}

// Upper and lower case are treated alike. The value pgp5 gives the plain PGP tag, because the
// macro chooses the family and the installed program decides the version.
INSTANTIATE_TEST_SUITE_P(Kinds, SignatureKind,
                         testing::Values(KindCase{"Undefined", nullptr, 0}, KindCase{"Empty", "", 0},
                                         KindCase{"None", "none", 0}, KindCase{"NoneUpper", "NONE", 0},
                                         KindCase{"Pgp", "pgp", VOKSIGTAG_PGP},
                                         KindCase{"Pgp5", "pgp5", VOKSIGTAG_PGP},
                                         KindCase{"GpgUpper", "GPG", VOKSIGTAG_GPG},
                                         KindCase{"Other", "rsa", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Switching off outlasts the call: a plain lookup gives 0 until signing is enabled again, although
// the macro says gpg throughout. Enabling returns the macro's kind at once, and an unknown request
// gives 0.
TEST_F(SignCmd, SigningCanBeSwitchedOffAndOn)
{
    define("_signature", "gpg");
    EXPECT_EQ(vokLookupSignatureType(SIGTYPE_DISABLE), 0);
    EXPECT_EQ(vokLookupSignatureType(SIGTYPE_LOOKUP), 0);
    EXPECT_EQ(vokLookupSignatureType(SIGTYPE_ENABLE), VOKSIGTAG_GPG);
    EXPECT_EQ(vokLookupSignatureType(SIGTYPE_LOOKUP), VOKSIGTAG_GPG);
    EXPECT_EQ(vokLookupSignatureType(7), 0);
}

// ---------------------------------------------------------------------------
// Which PGP is installed.

struct VersionCase {
    const char* name;
    // They are written as empty files, so the answer can come from their presence alone and not
    // from running them.
    std::vector<std::string> programs;  // files made beside each other
    int expected;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class PgpVersion : public SignCmd, public testing::WithParamInterface<VersionCase> {};

// The path in _pgpbin comes back even when nothing exists there. The version carries the answer: 5
// if a pgpv lies beside it, 2 if there is just pgp, and -1 if there is neither.
TEST_P(PgpVersion, IsToldByTheProgramsPresent)
{
    TempDir dir;
    for (const auto& p : GetParam().programs)
        dir.write(p, "");
    define("_pgpbin", dir.file("pgp"));
    int version = 0;
    char* path = detectPgpVersion(&version);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), dir.file("pgp"));
    free(path);
    EXPECT_EQ(version, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Installs, PgpVersion,
                         testing::Values(VersionCase{"OnlyPgp", {"pgp"}, 2},
                                         VersionCase{"PgpAndPgpv", {"pgp", "pgpv"}, 5},
                                         VersionCase{"OnlyPgpv", {"pgpv"}, 5},
                                         VersionCase{"Neither", {}, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignCmd, PgpVersionIsDecidedOncePerProcess)
{
    TempDir dir;
    dir.write("pgp", "");
    define("_pgpbin", dir.file("pgp"));
    int version = 0;
    free(detectPgpVersion(&version));
    EXPECT_EQ(version, 2);
    // With both files present a new detection would answer 5, as the PgpAndPgpv case shows. The 2
    // below therefore proves that the first answer was kept.
    dir.write("pgpv", "");
    // The added slashes must be gone from the result, which shows that the macro is read and
    // cleaned up again on each call while the version is not.
    define("_pgpbin", dir.file("pgp") + "//");
    char* path = detectPgpVersion(&version);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), dir.file("pgp")) << "the path is expanded anew, as a path";
    free(path);
    EXPECT_EQ(version, 2);
}

// Not finding a program is remembered as well. After the first call has answered -1, defining the
// macro and creating the program no longer change the version.
TEST_F(SignCmd, NoPgpProgramIsRememberedAsNone)
{
    int version = 0;
    EXPECT_EQ(detectPgpVersion(&version), nullptr);
    EXPECT_EQ(version, -1);
    TempDir dir;
    dir.write("pgp", "");
    define("_pgpbin", dir.file("pgp"));
    free(detectPgpVersion(&version));
    EXPECT_EQ(version, -1);
}

// ---------------------------------------------------------------------------
// The stand-in PGP: keys in $PGPPATH, signatures over the signed file.

class FakePgp : public SignCmd {
public:
    // Public because the case tables outside the class use it.
    static constexpr const char* kPass = "correct horse battery";

protected:
    void SetUp() override
    {
        // Comes first, because it clears the macros that are defined below.
        SignCmd::SetUp();
        keys_ = dir_.file("keys");
        bin_ = dir_.file("bin");
        std::filesystem::create_directory(keys_);
        std::filesystem::create_directory(bin_);
        std::filesystem::create_symlink(fakePgp(), bin_ + "/pgp");
        ASSERT_EQ(makeKey(keys_, "C0FFEE", kPass), 0);
        define("_pgpbin", bin_ + "/pgp");
        define("_pgp_path", keys_);
        define("_pgp_name", "C0FFEE");
        const std::string pgp = bin_ + "/pgp ";
        // The first word is the file to run and the second the name it is run under, so the
        // recorded arguments start after both. The file-name macros stay unexpanded here and get
        // their values when a file is signed or checked.
        define("__pgp_sign_cmd", pgp + "pgp -sb %{__plaintext_filename} %{__signature_filename}");
        define("__pgp5_sign_cmd", pgp + "pgps -b %{__plaintext_filename} -o %{__signature_filename}");
        define("__pgp_verify_cmd", pgp + "pgp -v %{__signature_filename} %{__plaintext_filename}");
        define("__pgp5_verify_cmd", pgp + "pgpv -v5 %{__signature_filename} %{__plaintext_filename}");
        define("__pgp_check_password_cmd", pgp + "pgp -c");
        define("__pgp5_check_password_cmd", pgp + "pgpk -c");
        file_ = dir_.write("hello.pkg", signedBytes());
    }

    static int makeKey(const std::string& keyring, const char* keyid, const std::string& pass,
                       const char* trust = "trusted")
    {
        return feed({fakePgp(), "-kg", keyid, trust}, {"PGPPATH=" + keyring}, pass + "\n");
    }

    // Makes detection answer 5. It has to be called before anything signs or checks in the test,
    // since the version is kept from the first look.
    void installPgp5() { std::filesystem::create_symlink(fakePgp(), bin_ + "/pgpv"); }

    // Reads the args file in the fixture's key ring, one argument to a line. A run that uses
    // another key ring, like the signing in SignsAndChecks, does not show up here.
    std::vector<std::string> recordedArgs() const
    {
        std::vector<std::string> lines;
        std::string all = readFile(keys_ + "/args"), line;
        for (char c : all) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }

    TempDir dir_;
    std::string keys_, bin_, file_;
};

struct RoundTripCase {
    const char* name;
    int version;
    // Given to the key when it is made. An untrusted key still signs, but a matching signature is
    // then reported as SIGCHECK_NOTTRUSTED.
    const char* trust;        // of the signing key in the verifier's key ring
    bool alter;               // the signed file changes after signing
    bool verifierKnowsKey;
    SignatureCheck expected;
    const char* resultHas;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class FakePgpRoundTrip : public FakePgp, public testing::WithParamInterface<RoundTripCase> {};

// Signs with a key from a second key ring and checks the result, with the file or the key ring
// changed in between where the case asks for it. Both go through the general entry points, so the
// tag has to lead to the right PGP branch.
TEST_P(FakePgpRoundTrip, SignsAndChecks)
{
    const RoundTripCase& c = GetParam();
    if (c.version == 5)
        installPgp5();
    std::string signing = dir_.file("signing");
    std::filesystem::create_directory(signing);
    // The second ring holds BEEF while the fixture's own holds C0FFEE. Going back to the fixture's
    // ring is therefore enough to make the key unknown.
    ASSERT_EQ(makeKey(signing, "BEEF", kPass, c.trust), 0);
    define("_pgp_path", signing);
    int32_t tag = c.version == 5 ? VOKSIGTAG_PGP5 : VOKSIGTAG_PGP;
    Header* sig = vokNewSignature();
    ASSERT_EQ(vokAddSignature(sig, file_.c_str(), tag, kPass), 0);
    EXPECT_FALSE(std::filesystem::exists(file_ + ".sig")) << "the detached signature is read and removed";
    std::string bytes = entryBytes(sig, tag);
    vokFreeSignature(sig);
    // The signature starts with the id of its key, which shows that the redefined key ring was
    // used.
    ASSERT_EQ(bytes.rfind("fakepgp BEEF ", 0), 0u) << bytes;

    // Writes the file again under the same name with four more bytes, after the signature was
    // made.
    if (c.alter)
        dir_.write("hello.pkg", signedBytes() + "tail");
    if (!c.verifierKnowsKey)
        define("_pgp_path", keys_);
    ResultText result;
    EXPECT_EQ(vokVerifySignature(file_.c_str(), tag, bytes.data(), static_cast<int32_t>(bytes.size()),
                                 result.data()),
              c.expected)
        << result.text();
    EXPECT_NE(result.text().find(c.resultHas), std::string::npos) << result.text();
    EXPECT_EQ(result.text().find("File '"), std::string::npos) << "noise lines stay out: " << result.text();
    EXPECT_EQ(result.text().find("Text is assumed"), std::string::npos) << result.text();
    // This form expands to nothing when the macro is not defined, so an empty result means that
    // both names have been removed again.
    EXPECT_EQ(expand("%{?__plaintext_filename}%{?__signature_filename}"), "")
        << "the file-name macros are gone once the child runs";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FakePgpRoundTrip,
    testing::Values(RoundTripCase{"Pgp2Good", 2, "trusted", false, true, SIGCHECK_OK, "Good signature"},
                    RoundTripCase{"Pgp2Altered", 2, "trusted", true, true, SIGCHECK_BAD, "Bad signature"},
                    RoundTripCase{"Pgp2UnknownKey", 2, "trusted", false, false, SIGCHECK_NOKEY,
                                  "Can't find the right public key"},
                    RoundTripCase{"Pgp2Untrusted", 2, "untrusted", false, true, SIGCHECK_NOTTRUSTED,
                                  "not trusted"},
                    RoundTripCase{"Pgp5Good", 5, "trusted", false, true, SIGCHECK_OK, "Good signature"},
                    RoundTripCase{"Pgp5Altered", 5, "trusted", true, true, SIGCHECK_BAD, "BAD signature"},
                    RoundTripCase{"Pgp5UnknownKey", 5, "trusted", false, false, SIGCHECK_NOKEY,
                                  "unknown keyid"},
                    RoundTripCase{"Pgp5Untrusted", 5, "untrusted", false, true, SIGCHECK_NOTTRUSTED,
                                  "not trusted"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakePgp, FileNamesReachTheCommandAsLiteralWords)
{
    // If the name were expanded or split, the macro inside it would turn into C0FFEE, the doubled
    // percent sign into one, and the blanks would make three arguments.
    std::string odd = dir_.write("my %{_pgp_name} pkg%%.bin", signedBytes());
    // Clears what earlier runs recorded, so the list compared below holds this signing alone.
    std::filesystem::remove(keys_ + "/args");
    void* bytes = nullptr;
    int32_t size = 0;
    ASSERT_EQ(makePgpSignature(odd.c_str(), &bytes, &size, kPass), 0);
    std::vector<std::string> expected = {"-sb", odd, odd + ".sig"};
    EXPECT_EQ(recordedArgs(), expected);
    ResultText result;
    EXPECT_EQ(verifyPgpSignature(odd.c_str(), bytes, size, result.data()), SIGCHECK_OK) << result.text();
    free(bytes);
}

// ---------------------------------------------------------------------------
// How the verifiers' output and exit status are read.

struct VerdictCase {
    const char* name;
    int program;  // 2 or 5 for PGP, 0 for GPG
    std::vector<std::string> lines;
    int status;
    SignatureCheck expected;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class Verdict : public FakePgp, public testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdict, FollowsTheLinesAndTheExitStatus)
{
    const VerdictCase& c = GetParam();
    // Builds a verify command that prints the case's lines and exits with its status. Each line is
    // quoted to stay one argument despite its blanks. The signature passed later is just three
    // bytes, as the verdict is meant to come from this output.
    std::string say = bin_ + "/pgp pgp " + (c.program == 0 ? "-say2 " : "-say ") + std::to_string(c.status);
    for (const auto& l : c.lines)
        say += " \"" + l + "\"";
    ResultText result;
    SignatureCheck rc = SIGCHECK_UNKNOWN;
    if (c.program == 0) {
        define("__gpg_verify_cmd", say);
        rc = verifyGpgSignature(file_.c_str(), "sig", 3, result.data());
    } else {
        if (c.program == 5)
            installPgp5();
        define(c.program == 5 ? "__pgp5_verify_cmd" : "__pgp_verify_cmd", say);
        rc = verifyPgpSignature(file_.c_str(), "sig", 3, result.data());
    }
    EXPECT_EQ(rc, c.expected) << result.text();
    // Whatever the verdict, the lines must also reach the caller's text.
    for (const auto& l : c.lines)
        EXPECT_NE(result.text().find(l), std::string::npos) << result.text();
}

// PGP 2 goes by the exit status: silence with 0 is good and a good line with 1 is bad. A
// missing-key line overrides that unless a good line follows it. PGP 5 needs a good line, so
// status 0 alone is bad, and a trust warning after it lowers the verdict. GPG also goes by the
// status, except that its two wordings for a missing key give SIGCHECK_NOKEY.
INSTANTIATE_TEST_SUITE_P(
    Outputs, Verdict,
    testing::Values(
        VerdictCase{"Pgp2GoodLineButFailed", 2, {"Good signature from user x."}, 1, SIGCHECK_BAD},
        VerdictCase{"Pgp2SilentSuccess", 2, {}, 0, SIGCHECK_OK},
        VerdictCase{"Pgp2LaterLineWins",
                    2,
                    {"WARNING: Can't find the right public key-- can't check", "Good signature from user x."},
                    0,
                    SIGCHECK_OK},
        VerdictCase{"Pgp2NoKeyEvenOnSuccess", 2, {"Signature by unknown keyid: 0x12"}, 0, SIGCHECK_NOKEY},
        VerdictCase{"Pgp5NoGoodLine", 5, {"BAD signature made today"}, 0, SIGCHECK_BAD},
        VerdictCase{"Pgp5GoodLine", 5, {"Good signature made today by key:"}, 0, SIGCHECK_OK},
        VerdictCase{"Pgp5Untrusted",
                    5,
                    {"Good signature made today", "WARNING: The signing key is not trusted to belong to:"},
                    0,
                    SIGCHECK_NOTTRUSTED},
        VerdictCase{"GpgSilentSuccess", 0, {}, 0, SIGCHECK_OK},
        VerdictCase{"GpgFailed", 0, {"gpg: BAD signature from x"}, 1, SIGCHECK_BAD},
        VerdictCase{"GpgKeyNotFoundLowerCase", 0, {"gpg: can't check signature: public key not found"}, 2,
                    SIGCHECK_NOKEY},
        VerdictCase{"Gpg2NoPublicKey", 0, {"gpg: Can't check signature: No public key"}, 2, SIGCHECK_NOKEY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakePgp, LongVerifierOutputIsCutToTheResultBuffer)
{
    // Prints far more than the result can hold, with the good line given last.
    define("__pgp_verify_cmd", bin_ + "/pgp pgp -fill 200 \"Good signature from user x.\"");
    ResultText result;
    EXPECT_EQ(verifyPgpSignature(file_.c_str(), "sig", 3, result.data()), SIGCHECK_OK)
        << "the verdict after the cut still counts";
    // The buffer is used up to its last byte, which holds the terminator. The beginning of the
    // output is kept and the rest dropped.
    EXPECT_EQ(result.text().size(), static_cast<size_t>(SIGNATURE_RESULT_SIZE - 1));
    EXPECT_EQ(result.text().rfind("line 0 of", 0), 0u);
}

// With no PGP configured the signature cannot be judged, so the answer is unknown and not bad. The
// second call takes the route through the general entry point.
TEST_F(SignCmd, PgpCheckWithoutAProgramAnswersUnknown)
{
    ResultText result;
    EXPECT_EQ(verifyPgpSignature("/nonexistent", "sig", 3, result.data()), SIGCHECK_UNKNOWN);
    EXPECT_NE(result.text().find("Could not exec pgp"), std::string::npos) << result.text();
    EXPECT_EQ(vokVerifySignature("/nonexistent", VOKSIGTAG_PGP5, "sig", 3, result.data()), SIGCHECK_UNKNOWN);
}

// ---------------------------------------------------------------------------
// Signing that goes wrong.

struct SignFailureCase {
    const char* name;
    const char* command;  // after the program path; empty: a missing program
    const char* stale;    // a signature file left from before, or NULL
    const char* message;
    // Whether a .sig file lies beside the signed one afterwards. Just the signer that writes a
    // file and then exits with 1 leaves one behind.
    bool signatureLeft;
};
void PrintTo(const SignFailureCase& c, std::ostream* os) { *os << c.name; }

class SignFailure : public FakePgp, public testing::WithParamInterface<SignFailureCase> {};

// Whatever goes wrong, the caller gets 1, a message and no bytes.
TEST_P(SignFailure, ReturnsOneWithItsMessage)
{
    const SignFailureCase& c = GetParam();
    if (c.command[0] == '\0')
        define("_pgpbin", dir_.file("nowhere/pgp"));
    else
        define("__pgp_sign_cmd", bin_ + "/pgp " + c.command);
    if (c.stale != nullptr)
        dir_.write("hello.pkg.sig", c.stale);
    // Starts as a pointer that is neither null nor usable, so the check for null below shows that
    // the failure path sets it.
    void* bytes = reinterpret_cast<void*>(1);
    int32_t size = 7;
    CaptureFd err(2);
    int rc = makePgpSignature(file_.c_str(), &bytes, &size, kPass);
    std::string text = err.finish();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::exists(file_ + ".sig"), c.signatureLeft);
}

// A signature file does not make up for a failing exit status, and status 0 does not make up for a
// missing file. In the stale case the old file must be gone before the signer runs, or its content
// would be returned as new.
INSTANTIATE_TEST_SUITE_P(
    Signers, SignFailure,
    testing::Values(
        SignFailureCase{"ExitsWithOne", "pgp -sbx %{__plaintext_filename} %{__signature_filename}", nullptr,
                        "error: pgp failed\n", true},
        SignFailureCase{"WritesNothing", "pgp -say 0", nullptr, "error: pgp failed to write signature\n",
                        false},
        SignFailureCase{"StaleSignatureIsNotHandedBack", "pgp -say 0", "fakepgp C0FFEE old",
                        "error: pgp failed to write signature\n", false},
        SignFailureCase{"ProgramMissing", "", nullptr, "Could not exec pgp: No such file or directory", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakePgp, AStaleSignatureIsReplacedByTheNewOne)
{
    // This old signature does not belong to the file. The check below can answer OK only if the
    // bytes returned are the newly made ones.
    dir_.write("hello.pkg.sig", "fakepgp C0FFEE 0000");
    void* bytes = nullptr;
    int32_t size = 0;
    ASSERT_EQ(makePgpSignature(file_.c_str(), &bytes, &size, kPass), 0);
    ResultText result;
    EXPECT_EQ(verifyPgpSignature(file_.c_str(), bytes, size, result.data()), SIGCHECK_OK) << result.text();
    free(bytes);
}

TEST_F(FakePgp, ASignerThatNeverReadsThePassPhraseDoesNotEndTheCaller)
{
    // With the default handling in place, a SIGPIPE that the library let through would end the
    // test program.
    signal(SIGPIPE, SIG_DFL);
    define("__pgp_sign_cmd", bin_ + "/pgp pgp -say 0");
    define("__pgp_check_password_cmd", bin_ + "/pgp pgp -say 1");
    // One mebibyte is more than a pipe normally holds, so the write cannot finish before the
    // command exits and has to meet the closed pipe.
    std::string huge(1 << 20, 'p');
    void* bytes = nullptr;
    int32_t size = 0;
    EXPECT_EQ(makePgpSignature(file_.c_str(), &bytes, &size, huge.c_str()), 1);
    EXPECT_EQ(checkPassPhrase(huge.c_str(), VOKSIGTAG_PGP), 1);
    // Passing no new action makes sigaction a plain query of the current handling.
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the caller's SIGPIPE handling is put back";
}

// ---------------------------------------------------------------------------
// Pass phrases.

struct PassCase {
    const char* name;
    int tag;
    bool pgp5;
    const char* pass;
    int expected;
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class PassPhraseCheck : public FakePgp, public testing::WithParamInterface<PassCase> {};

// The tag and the installed program are set separately. A right pass phrase gives 0; a wrong one
// and a tag that does not stand for signing both give 1.
TEST_P(PassPhraseCheck, AsksTheCheckingCommand)
{
    if (GetParam().pgp5)
        installPgp5();
    EXPECT_EQ(checkPassPhrase(GetParam().pass, GetParam().tag), GetParam().expected);
    // An accepted pass phrase implies that the command ran, so there is a last argument to look
    // at.
    if (GetParam().expected == 0) {
        EXPECT_EQ(recordedArgs().back(), "-c");
    }
}

INSTANTIATE_TEST_SUITE_P(Phrases, PassPhraseCheck,
                         testing::Values(PassCase{"Pgp2Right", VOKSIGTAG_PGP, false, FakePgp::kPass, 0},
                                         PassCase{"Pgp2Wrong", VOKSIGTAG_PGP, false, "wrong", 1},
                                         PassCase{"Pgp5Right", VOKSIGTAG_PGP5, true, FakePgp::kPass, 0},
                                         PassCase{"Pgp5Wrong", VOKSIGTAG_PGP, true, "wrong", 1},
                                         PassCase{"NotASigningTag", VOKSIGTAG_MD5, false, FakePgp::kPass, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakePgp, TheCheckingCommandSpeaksOnlyWhenTheLogShowsDebugging)
{
    // The two masks differ in their top two bits. The result is 1 with both, but the checker's own
    // complaint comes through with 0xff and not with 0x3f.
    for (int mask : {0x3f, 0xff}) {
        logSetMask(mask);
        CaptureFd err(2);
        EXPECT_EQ(checkPassPhrase("wrong", VOKSIGTAG_PGP), 1);
        std::string text = err.finish();
        EXPECT_EQ(text.find("Bad pass phrase") != std::string::npos, mask == 0xff) << mask << ": " << text;
    }
}

// The key-ring macro decides; when it is empty the caller's variable stays.
TEST_F(FakePgp, TheKeyRingMacroOverridesTheCallersEnvironment)
{
    void* bytes = nullptr;
    int32_t size = 0;
    // Points the environment at a directory without keys. Signing still works because the macro
    // names the right key ring.
    setenv("PGPPATH", dir_.file("elsewhere").c_str(), 1);
    EXPECT_EQ(makePgpSignature(file_.c_str(), &bytes, &size, kPass), 0);
    free(bytes);
    setenv("PGPPATH", keys_.c_str(), 1);
    // An empty macro leaves the variable alone, so the key ring set in the environment just above
    // is used now.
    define("_pgp_path", "");
    EXPECT_EQ(makePgpSignature(file_.c_str(), &bytes, &size, kPass), 0);
    free(bytes);
    // With neither source left, signing has to fail. It also keeps the variable from reaching
    // later tests.
    unsetenv("PGPPATH");
    EXPECT_EQ(makePgpSignature(file_.c_str(), &bytes, &size, kPass), 1) << "no key ring at all";
}

struct PromptCase {
    const char* name;
    int tag;
    const char* signer;  // macro set to a name, or NULL
    const char* answer;
    bool accepted;
    // Kept apart from accepted, because a refused answer was asked for while a wrong setup must be
    // reported without a prompt.
    bool asked;
    const char* message;  // logged, or ""
};
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class PassPhrasePrompt : public FakePgp, public testing::WithParamInterface<PromptCase> {};

TEST_P(PassPhrasePrompt, ReturnsOnlyAnAcceptedPassPhrase)
{
    const PromptCase& c = GetParam();
    // The fixture has already defined the signer's name. It is removed here so that the case alone
    // decides which one exists.
    macroDelete(nullptr, "_pgp_name");
    if (c.signer != nullptr)
        define(c.signer, "C0FFEE");
    prompt.answer = c.answer;
    prompt.calls = 0;
    memset(prompt.buffer, 0, sizeof prompt.buffer);
    CaptureFd err(2);
    char* pass = vokGetPassPhrase("Pass phrase: ", c.tag);
    std::string text = err.finish();
    EXPECT_EQ(prompt.calls, c.asked ? 1 : 0);
    // An empty message is found in any text, so for those cases this line checks nothing.
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (c.accepted) {
        // The pointer must be the prompt's own buffer and not a copy, so the caller has nothing to
        // free and the next prompt overwrites it.
        ASSERT_EQ(pass, prompt.buffer);
        EXPECT_STREQ(pass, c.answer);
    } else {
        EXPECT_EQ(pass, nullptr);
    }
    // Looks at as many bytes as the answer had. Reading the buffer is possible because the stub
    // and not the library owns it.
    if (c.asked && !c.accepted) {
        EXPECT_EQ(std::string(prompt.buffer, strlen(c.answer)), std::string(strlen(c.answer), '\0'))
            << "a refused pass phrase is wiped";
    }
}

// PGP and GPG each need their own name macro: with _pgp_name set, the GPG tag is still refused. A
// missing name and a tag that is not for signing are both found before the user is asked.
INSTANTIATE_TEST_SUITE_P(
    Prompts, PassPhrasePrompt,
    testing::Values(
        PromptCase{"Accepted", VOKSIGTAG_PGP, "_pgp_name", FakePgp::kPass, true, true, ""},
        PromptCase{"Refused", VOKSIGTAG_PGP, "_pgp_name", "wrong guess", false, true, ""},
        PromptCase{"PgpWithoutSigner", VOKSIGTAG_PGP5, nullptr, FakePgp::kPass, false, false,
                   "You must set \"%_pgp_name\" in your macro file\n"},
        PromptCase{"GpgWithoutSigner", VOKSIGTAG_GPG, "_pgp_name", FakePgp::kPass, false, false,
                   "You must set \"%_gpg_name\" in your macro file\n"},
        PromptCase{"NotASigningTag", VOKSIGTAG_MD5, "_pgp_name", FakePgp::kPass, false, false,
                   "Invalid %_signature spec in macro file\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakePgp, APassPhraseIsNeverShown)
{
    // Lets the most output through, which is where a pass phrase would be likeliest to appear.
    logSetMask(0xff);
    define("__pgp_sign_cmd", bin_ + "/pgp pgp -sb %{__plaintext_filename} %{__signature_filename}");
    const std::string wrong = "unguessable-wrong-phrase";
    void* bytes = nullptr;
    int32_t size = 0;
    CaptureFd err(2);
    CaptureFd out(1);
    EXPECT_EQ(makePgpSignature(file_.c_str(), &bytes, &size, wrong.c_str()), 1);
    EXPECT_EQ(checkPassPhrase(wrong.c_str(), VOKSIGTAG_PGP), 1);
    std::string shown = out.finish() + err.finish();
    // Proves that the capture caught the failure messages. Without that, finding no pass phrase in
    // the text would mean nothing.
    EXPECT_NE(shown.find("pgp failed"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(wrong), std::string::npos) << shown;
    EXPECT_EQ(std::string(logLastText()).find(wrong), std::string::npos);
    for (const auto& a : recordedArgs())
        EXPECT_EQ(a.find(wrong), std::string::npos) << "not on a command line either";
}

// ---------------------------------------------------------------------------
// Real GnuPG 2, with a key made for the test in a home of its own.

std::string gpgPath()
{
    // The shell prints the path with a newline, which is removed below. An empty result tells the
    // fixture that gpg is not installed.
    RunResult r = runCommand("command -v gpg");
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.status == 0 ? r.out : "";
}

// A GnuPG home under a short path (the agent's socket lives in it), with an
// agent that caches no pass phrase; the agent is stopped at the end.
class GnupgHome {
public:
    GnupgHome()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array. The path is kept short because a Unix socket's path is limited to about a hundred
        // bytes.
        char tmpl[] = "/tmp/vokg.XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path_ = tmpl;
        std::string conf = path_ + "/gpg-agent.conf";
        FILE* f = fopen(conf.c_str(), "w");
        if (f != nullptr) {
            // The first setting allows gpg to take the pass phrase from a descriptor instead of a
            // dialog. With the cache times at 0 a right pass phrase is not remembered, so a wrong
            // one given later is still refused.
            fputs("allow-loopback-pinentry\ndefault-cache-ttl 0\nmax-cache-ttl 0\n", f);
            fclose(f);
        }
    }
    ~GnupgHome()
    {
        // The agent is stopped before its directory goes away, since it would otherwise run on
        // without a home.
        feed({"gpgconf", "--homedir", path_, "--kill", "gpg-agent"}, {}, "");
        std::error_code ec;
        // The form with an error code does not throw, which matters in a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would stop the agent and delete the directory a second time.
    GnupgHome(const GnupgHome&) = delete;
    GnupgHome& operator=(const GnupgHome&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class Gnupg : public SignCmd {
protected:
    static constexpr const char* kSigner = "Vok Test <vok@example.org>";
    static constexpr const char* kPass = "gnupg test phrase";

    // Makes one home and one key for the whole suite. Without gpg both stay unset and SetUp skips
    // each test.
    static void SetUpTestSuite()
    {
        gpg_ = gpgPath();
        if (gpg_.empty())
            return;
        home_ = new GnupgHome;
        // The pass phrase reaches gpg on descriptor 0, where feed puts its pipe. The signing
        // commands in the macro file read it from descriptor 3.
        keyMade_ = feed({gpg_, "--homedir", home_->path(), "--batch", "--pinentry-mode", "loopback",
                         "--passphrase-fd", "0", "--quick-gen-key", kSigner, "ed25519", "sign", "never"},
                        {}, std::string(kPass) + "\n") == 0;
    }

    static void TearDownTestSuite()
    {
        // Deleting the home runs its destructor, which stops the agent. The pointer is null when
        // gpg is not installed, and deleting null does nothing.
        delete home_;
        home_ = nullptr;
    }

    void SetUp() override
    {
        SignCmd::SetUp();
        if (gpg_.empty())
            GTEST_SKIP() << "gpg is not installed";
        // A missing gpg skips the tests, but a gpg that cannot make the key fails them.
        ASSERT_TRUE(keyMade_) << "gpg could not make the test key";
        // The macro file the README shows, with this test's home and key.
        std::string macros = dir_.write(
            "macros",
            "%_signature     gpg\n"
            "%_gpg_name      " + std::string(kSigner) + "\n"
            "%_gpg_path      " + home_->path() + "\n"
            "%__gpg          " + gpg_ + "\n"
            "%__gpg_sign_cmd %{__gpg} gpg --batch --no-verbose --no-armor --pinentry-mode loopback "
            "--passphrase-fd 3 -u \"%{_gpg_name}\" -sbo %{__signature_filename} -- %{__plaintext_filename}\n"
            "%__gpg_verify_cmd %{__gpg} gpg --batch --no-verbose --verify -- %{__signature_filename} "
            "%{__plaintext_filename}\n"
            "%__gpg_check_password_cmd %{__gpg} gpg --batch --no-verbose --pinentry-mode loopback "
            "--passphrase-fd 3 -u \"%{_gpg_name}\" -so -\n");
        macroReadFiles(nullptr, macros.c_str());
        // Shows that the macro file was read, since _signature is set nowhere else in this
        // fixture.
        ASSERT_EQ(vokLookupSignatureType(SIGTYPE_LOOKUP), VOKSIGTAG_GPG);
        file_ = dir_.write("hello-1.0-1.pkg", signedBytes());
    }

    // Signs path into a fresh signature header and returns the GPG entry.
    std::string sign(const std::string& path, const char* pass)
    {
        Header* sig = vokNewSignature();
        int rc = vokAddSignature(sig, path.c_str(), VOKSIGTAG_GPG, pass);
        std::string bytes = rc == 0 ? entryBytes(sig, VOKSIGTAG_GPG) : "";
        // Success and a non-empty entry must go together; a failed signing gives the caller an
        // empty string.
        EXPECT_EQ(rc == 0, !bytes.empty());
        vokFreeSignature(sig);
        return bytes;
    }

    SignatureCheck verify(const std::string& path, const std::string& bytes, ResultText& result)
    {
        return vokVerifySignature(path.c_str(), VOKSIGTAG_GPG, bytes.data(),
                                  static_cast<int32_t>(bytes.size()), result.data());
    }

    // Shared by the suite, unlike the directory and file below, which are new for each test.
    static std::string gpg_;
    static GnupgHome* home_;
    static bool keyMade_;
    TempDir dir_;
    std::string file_;
};

std::string Gnupg::gpg_;
GnupgHome* Gnupg::home_ = nullptr;
bool Gnupg::keyMade_ = false;

TEST_F(Gnupg, SignsAPackageAndChecksItGood)
{
    std::string bytes = sign(file_, kPass);
    ASSERT_FALSE(bytes.empty());
    // The first byte of a binary OpenPGP packet has its top bit set. Armored text starts with a
    // dash, where that bit is clear.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]) & 0x80, 0x80) << "an OpenPGP packet, not armor";
    EXPECT_FALSE(std::filesystem::exists(file_ + ".sig"));
    ResultText result;
    EXPECT_EQ(verify(file_, bytes, result), SIGCHECK_OK) << result.text();
    EXPECT_NE(result.text().find("Good signature from \"Vok Test"), std::string::npos) << result.text();
}

TEST_F(Gnupg, AnAlteredPackageChecksBad)
{
    std::string bytes = sign(file_, kPass);
    ASSERT_FALSE(bytes.empty());
    std::string changed = signedBytes();
    // Flips one bit in the middle, so the length stays the same and the content alone gives the
    // change away.
    changed[changed.size() / 2] ^= 1;
    dir_.write("hello-1.0-1.pkg", changed);
    ResultText result;
    EXPECT_EQ(verify(file_, bytes, result), SIGCHECK_BAD) << result.text();
    EXPECT_NE(result.text().find("BAD signature"), std::string::npos) << result.text();
}

TEST_F(Gnupg, AnUnknownKeyChecksAsNoKey)
{
    std::string bytes = sign(file_, kPass);
    ASSERT_FALSE(bytes.empty());
    // A second home without the signer's key. The macro is switched after signing, so the
    // signature itself is good and the key is all that is missing.
    GnupgHome stranger;
    define("_gpg_path", stranger.path());
    ResultText result;
    EXPECT_EQ(verify(file_, bytes, result), SIGCHECK_NOKEY) << result.text();
}

TEST_F(Gnupg, AWrongPassPhraseMakesNoSignature)
{
    Header* sig = vokNewSignature();
    CaptureFd err(2);
    // The error comes from gpg's exit status, so the message names the program. No entry may be
    // added, and the pass phrase must not turn up in the text.
    EXPECT_EQ(vokAddSignature(sig, file_.c_str(), VOKSIGTAG_GPG, "not the phrase"), 1);
    std::string text = err.finish();
    EXPECT_FALSE(hdrHasEntry(sig, VOKSIGTAG_GPG));
    vokFreeSignature(sig);
    EXPECT_NE(text.find("error: gpg failed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not the phrase"), std::string::npos) << text;
}

// The order matters: the wrong pass phrase comes right after a correct one and would pass if the
// agent had cached that. The last call shows that a refusal has no lasting effect.
TEST_F(Gnupg, ChecksThePassPhrase)
{
    EXPECT_EQ(checkPassPhrase(kPass, VOKSIGTAG_GPG), 0);
    EXPECT_EQ(checkPassPhrase("not the phrase", VOKSIGTAG_GPG), 1);
    EXPECT_EQ(checkPassPhrase(kPass, VOKSIGTAG_GPG), 0);
}

TEST_F(Gnupg, SignsAFileWhoseNameHasPercentSignsAndBlanks)
{
    // Holds a macro call, a lone percent sign and blanks. An expanded or split name would point
    // gpg at a file that does not exist.
    std::string odd = dir_.write("hello %{_gpg_name} 100%.pkg", signedBytes());
    std::string bytes = sign(odd, kPass);
    ASSERT_FALSE(bytes.empty());
    ResultText result;
    EXPECT_EQ(verify(odd, bytes, result), SIGCHECK_OK) << result.text();
    EXPECT_FALSE(std::filesystem::exists(odd + ".sig"));
}

}  // namespace
