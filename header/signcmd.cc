// PGP and GPG signatures made and checked by the external programs that
// the command macros name, each run in a child that gets the pass phrase
// on descriptor 3 or hands its verdict back through a pipe.
#include "signcmd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "i18n.h"
#include "os2compat.h"
#include "vokspawn.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokmacro.h"
#include "vokutil.h"

namespace {

constexpr int kExecMessage = 114;
constexpr int kSignMessage = 201;
constexpr int kDebugMessage = 0;
constexpr int kTemporaryMacroLevel = -1;
constexpr int kPassPhraseFd = 3;
constexpr size_t kLineSize = 1024;

bool signingEnabled = true;
int pgpVersion = 0;

// What the file-name macros expand to while a command is expanded; each is
// replaced by the literal name once the command is split into words.
constexpr std::string_view kPlaintextMark = "\x01vok-plaintext-filename\x01";
constexpr std::string_view kSignatureMark = "\x01vok-signature-filename\x01";

template <typename... Args>
void logError(int number, const char* fmt, Args... args)
{
    logMessage(logCode(number, LOGPRI_ERR), fmt, args...);
}

template <typename... Args>
void debug(const char* fmt, Args... args)
{
    logMessage(logCode(kDebugMessage, LOGPRI_DEBUG), fmt, args...);
}

std::string expandMacro(const char* text)
{
    char* expanded = macroExpandStrings(text, nullptr);
    std::string result = expanded;
    free(expanded);
    return result;
}

// Descriptors of one pipe, closed when still open at the end of scope.
struct Pipe {
    int read = -1;
    int write = -1;
    bool open() { return pipe2(&read, O_CLOEXEC) == 0; }
    static void closeEnd(int& fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    ~Pipe()
    {
        closeEnd(read);
        closeEnd(write);
    }
};

// Ignores SIGPIPE while a child that may already have gone is written to,
// so the write fails with EPIPE instead of ending the caller.
class IgnoreSigpipe {
public:
    IgnoreSigpipe()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &saved_);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    struct sigaction saved_ {};
};

// A program with its argument vector and environment, made ready in the
// parent so that the child only has to execute it.
class Command {
public:
    // Expands macro (with the file-name macros defined when file is not
    // NULL) and splits it into words; NULL macro: nothing to run. Each env
    // entry with a value replaces that variable; an empty value leaves the
    // variable as the caller's environment has it.
    Command(const char* macro, const char* program, const char* file, const char* sigFile,
            const std::vector<std::pair<const char*, std::string>>& env)
        : program_(program)
    {
        if (macro != nullptr)
            split(macro, file, sigFile);
        std::vector<std::string> set;
        for (const auto& [name, value] : env)
            if (!value.empty())
                set.push_back(std::string(name) + "=" + value);
        spawn_.env = spawnEnvironment(set);
        // The first word is the program, the rest (when there is more than
        // one word) its argument vector.
        if (!words_.empty())
            spawn_.path = words_[0];
        spawn_.argv.assign(words_.begin() + (words_.size() > 1 ? 1 : 0), words_.end());
        spawn_.failureStatus = logCode(kExecMessage, LOGPRI_ERR);
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Starts the program with the descriptors given (see SpawnCommand). A
    // program that does not run is reported, and false returned; with
    // execFailure, the report of a program that cannot be executed goes
    // there as the program's standard error would have shown it.
    bool start(std::vector<std::pair<int, int>> fds, SpawnChild* child, std::string* execFailure = nullptr)
    {
        spawn_.fds = std::move(fds);
        if (spawnStart(spawn_, child))
            return true;
        if (child->failed == SpawnStep::Exec && execFailure != nullptr) {
            char text[kLineSize];
            snprintf(text, sizeof text, _("Could not exec %s: %s\n"), program_, strerror(child->error));
            *execFailure = std::string(_("error: ")) + text;
        } else if (child->failed == SpawnStep::Exec) {
            logMessage(logCode(kExecMessage, LOGPRI_ERR), _("Could not exec %s: %s\n"), program_,
                       strerror(child->error));
        } else {
            logError(kSignMessage, _("cannot start %s: %s\n"), program_, strerror(child->error));
        }
        return false;
    }

private:
    void split(const char* macro, const char* file, const char* sigFile)
    {
        if (file != nullptr) {
            macroAdd(nullptr, "__plaintext_filename", nullptr, std::string(kPlaintextMark).c_str(),
                     kTemporaryMacroLevel);
            macroAdd(nullptr, "__signature_filename", nullptr, std::string(kSignatureMark).c_str(),
                     kTemporaryMacroLevel);
        }
        std::string text = expandMacro(macro);
        if (file != nullptr) {
            macroDelete(nullptr, "__signature_filename");
            macroDelete(nullptr, "__plaintext_filename");
        }
        int argc = 0;
        const char** argv = nullptr;
        if (argvParseString(text.c_str(), &argc, &argv) != 0)
            return;
        for (int i = 0; i < argc; i++)
            words_.push_back(fillNames(argv[i], file, sigFile));
        free(argv);
    }

    static std::string fillNames(std::string_view word, const char* file, const char* sigFile)
    {
        if (file == nullptr)
            return std::string(word);
        std::string out;
        while (!word.empty()) {
            if (word.starts_with(kPlaintextMark)) {
                out += file;
                word.remove_prefix(kPlaintextMark.size());
            } else if (word.starts_with(kSignatureMark)) {
                out += sigFile;
                word.remove_prefix(kSignatureMark.size());
            } else {
                out += word.front();
                word.remove_prefix(1);
            }
        }
        return out;
    }

    const char* program_;
    std::vector<std::string> words_;
    SpawnCommand spawn_;
};

// Whether a started child exited with status 0.
bool waitSucceeded(SpawnChild* child)
{
    return spawnWait(child) && WIFEXITED(child->status) && WEXITSTATUS(child->status) == 0;
}

// Writes the pass phrase (none: nothing) and a newline to fd, then closes
// it. A reader that went away only stops the writing; the child's exit
// status tells the rest.
void sendPassPhrase(int& fd, const char* passPhrase)
{
    IgnoreSigpipe guard;
    auto writeAll = [fd](const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    if (passPhrase == nullptr || writeAll(passPhrase, strlen(passPhrase)))
        writeAll("\n", 1);
    Pipe::closeEnd(fd);
}

// The command macro of a PGP operation for the version found, or NULL.
const char* pgpCommand(int version, const char* v2, const char* v5)
{
    if (version == 2)
        return v2;
    return version == 5 ? v5 : nullptr;
}

// The texts that differ between the PGP and the GPG signers.
struct Signer {
    const char* program;
    const char* failed;
    const char* noSignature;
    const char* sizeText;
    const char* gotText;
};

// A stale signature from an earlier run must not pass for the new one.
bool removeStaleSignature(const std::string& sigFile)
{
    if (unlink(sigFile.c_str()) == 0 || errno == ENOENT)
        return true;
    logError(kSignMessage, _("cannot remove %s: %s\n"), sigFile.c_str(), strerror(errno));
    return false;
}

// Runs the signing command and takes the signature it wrote to sigFile.
int makeSignature(const Signer& signer, Command& command, const std::string& sigFile, void** sig,
                  int32_t* size, const char* passPhrase)
{
    *sig = nullptr;
    *size = 0;
    if (!removeStaleSignature(sigFile))
        return 1;
    Pipe p;
    if (!p.open()) {
        logError(kSignMessage, _("cannot create a pipe: %s\n"), strerror(errno));
        return 1;
    }
    SpawnChild child;
    bool started = command.start({{kPassPhraseFd, p.read}, {STDIN_FILENO, kSpawnClose}}, &child);
    Pipe::closeEnd(p.read);
    if (started)
        sendPassPhrase(p.write, passPhrase);
    if (!started || !waitSucceeded(&child)) {
        logError(kSignMessage, "%s", _(signer.failed));
        return 1;
    }
    struct stat st;
    if (stat(sigFile.c_str(), &st) != 0) {
        unlink(sigFile.c_str());
        logError(kSignMessage, "%s", _(signer.noSignature));
        return 1;
    }
    auto length = static_cast<size_t>(st.st_size);
    debug(_(signer.sizeText), static_cast<int>(length));
    void* bytes = vokMalloc(length);
    ssize_t got = -1;
    FD_t fd = Fopen(sigFile.c_str(), "rb.fdio");
    if (fd != nullptr && !Ferror(fd))
        got = fdReadFully(fd, bytes, length);
    unlink(sigFile.c_str());
    if (fd != nullptr)
        Fclose(fd);
    if (got < 0 || static_cast<size_t>(got) != length) {
        free(bytes);
        logError(kSignMessage, "%s", _("unable to read the signature\n"));
        return 1;
    }
    debug(_(signer.gotText), static_cast<int>(length));
    *sig = bytes;
    *size = static_cast<int32_t>(length);
    return 0;
}

// Appends text to the verifier's result, cutting what does not fit.
void appendResult(char* result, const char* text)
{
    size_t used = strlen(result);
    size_t room = SIGNATURE_RESULT_SIZE - 1 - used;
    size_t n = std::min(strlen(text), room);
    memcpy(result + used, text, n);
    result[used + n] = '\0';
}

// The signature bytes in a new temporary file; its name, or "" when none
// could be made.
std::string writeTempSignature(const void* sig, int32_t count)
{
    char* dir = macroExpandPath("%{?_tmppath:%{_tmppath}}%{!?_tmppath:/var/tmp}", nullptr);
    std::string path = std::string(dir) + "/vok-sig.XXXXXX";
    free(dir);
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return "";
    const char* p = static_cast<const char*>(sig);
    size_t left = count > 0 ? static_cast<size_t>(count) : 0;
    bool ok = true;
    while (ok && left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        if (ok) {
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(path.c_str());
        return "";
    }
    return path;
}

bool startsWith(const char* line, std::string_view prefix)
{
    return strncmp(line, prefix.data(), prefix.size()) == 0;
}

bool startsWithNoCase(const char* line, std::string_view prefix)
{
    return asciiStrNCaseCmp(line, prefix.data(), prefix.size()) == 0;
}

// How one line of the verifier's output bears on the result.
using LineReader = void (*)(const char* line, char* result, SignatureCheck* rc);

void readPgpLine(const char* line, char* result, SignatureCheck* rc)
{
    bool noise = startsWith(line, "File '") || startsWith(line, "Text is assu") ||
                 startsWith(line, "This signature applies to another message") || line[0] == '\n' ||
                 line[0] == '\0';
    if (!noise)
        appendResult(result, line);
    if (startsWith(line, "WARNING: Can't find the right public key") ||
        startsWith(line, "Signature by unknown keyid:"))
        *rc = SIGCHECK_NOKEY;
    else if (startsWith(line, "WARNING: The signing key is not trusted"))
        *rc = SIGCHECK_NOTTRUSTED;
    else if (startsWith(line, "Good signature"))
        *rc = SIGCHECK_OK;
}

void readGpgLine(const char* line, char* result, SignatureCheck* rc)
{
    appendResult(result, line);
    // GnuPG 1 and GnuPG 2 word a missing key differently.
    if (startsWithNoCase(line, "gpg: Can't check signature: Public key not found") ||
        startsWithNoCase(line, "gpg: Can't check signature: No public key"))
        *rc = SIGCHECK_NOKEY;
}

// Runs a verifier over file and a temporary copy of the signature, reading
// its output from outputFd (and, with mergeStderr, its standard error too).
SignatureCheck verifySignature(const char* macro, const char* program, const char* envName,
                               std::string envValue, int outputFd, bool mergeStderr,
                               SignatureCheck rc, LineReader readLine, const char* file,
                               const void* sig, int32_t count, char* result)
{
    std::string sigFile = writeTempSignature(sig, count);
    if (sigFile.empty())
        return SIGCHECK_BAD;
    Command command(macro, program, file, sigFile.c_str(), {{envName, std::move(envValue)}});
    Pipe p;
    if (!p.open()) {
        logError(kSignMessage, _("cannot start %s: %s\n"), program, strerror(errno));
        unlink(sigFile.c_str());
        return SIGCHECK_BAD;
    }
    std::vector<std::pair<int, int>> fds = {{outputFd, p.write}};
    if (mergeStderr)
        fds.push_back({STDERR_FILENO, p.write});
    SpawnChild child;
    // A verifier read on its standard error would have told the reader.
    std::string execFailure;
    bool readsStderr = outputFd == STDERR_FILENO && !mergeStderr;
    if (!command.start(std::move(fds), &child, readsStderr ? &execFailure : nullptr)) {
        if (!execFailure.empty())
            readLine(execFailure.c_str(), result, &rc);
        unlink(sigFile.c_str());
        return child.failed == SpawnStep::Fork || child.failed == SpawnStep::Descriptors || rc == SIGCHECK_OK
                   ? SIGCHECK_BAD
                   : rc;
    }
    Pipe::closeEnd(p.write);
    FILE* out = fdopen(p.read, "r");
    if (out != nullptr) {
        p.read = -1;
        char line[kLineSize];
        while (fgets(line, sizeof line, out) != nullptr)
            readLine(line, result, &rc);
        fclose(out);
    }
    bool succeeded = waitSucceeded(&child);
    unlink(sigFile.c_str());
    if (rc == SIGCHECK_OK && !succeeded)
        rc = SIGCHECK_BAD;
    return rc;
}

}  // namespace

int vokLookupSignatureType(int action)
{
    switch (action) {
    case SIGTYPE_DISABLE:
        signingEnabled = false;
        return 0;
    case SIGTYPE_ENABLE:
        signingEnabled = true;
        break;
    case SIGTYPE_LOOKUP:
        if (!signingEnabled)
            return 0;
        break;
    default:
        return 0;
    }
    std::string kind = expandMacro("%{?_signature}");
    if (kind.empty() || asciiStrCaseCmp(kind.c_str(), "none") == 0)
        return 0;
    if (asciiStrCaseCmp(kind.c_str(), "pgp") == 0 || asciiStrCaseCmp(kind.c_str(), "pgp5") == 0)
        return VOKSIGTAG_PGP;
    if (asciiStrCaseCmp(kind.c_str(), "gpg") == 0)
        return VOKSIGTAG_GPG;
    return -1;
}

char* detectPgpVersion(int* version)
{
    char* path = macroExpandPath("%{?_pgpbin}", nullptr);
    if (path[0] == '\0') {
        free(path);
        if (pgpVersion == 0)
            pgpVersion = -1;
        if (version != nullptr)
            *version = pgpVersion;
        return nullptr;
    }
    if (pgpVersion == 0) {
        struct stat st;
        std::string withV = std::string(path) + "v";
        if (stat(withV.c_str(), &st) == 0)
            pgpVersion = 5;
        else if (stat(path, &st) == 0)
            pgpVersion = 2;
        else
            pgpVersion = -1;
    }
    if (version != nullptr)
        *version = pgpVersion;
    return path;
}

int makePgpSignature(const char* file, void** sig, int32_t* size, const char* passPhrase)
{
    int version = 0;
    free(detectPgpVersion(&version));
    std::string sigFile = std::string(file) + ".sig";
    Command command(pgpCommand(version, "%{?__pgp_sign_cmd}", "%{?__pgp5_sign_cmd}"), "pgp", file,
                    sigFile.c_str(), {{"PGPPASSFD", "3"}, {"PGPPATH", expandMacro("%{?_pgp_path}")}});
    static const Signer pgp = {"pgp", N_("pgp failed\n"), N_("pgp failed to write signature\n"),
                               N_("PGP sig size: %d\n"), N_("Got %d bytes of PGP sig\n")};
    return makeSignature(pgp, command, sigFile, sig, size, passPhrase);
}

int makeGpgSignature(const char* file, void** sig, int32_t* size, const char* passPhrase)
{
    std::string sigFile = std::string(file) + ".sig";
    Command command("%{?__gpg_sign_cmd}", "gpg", file, sigFile.c_str(),
                    {{"GNUPGHOME", expandMacro("%{?_gpg_path}")}});
    static const Signer gpg = {"gpg", N_("gpg failed\n"), N_("gpg failed to write signature\n"),
                               N_("GPG sig size: %d\n"), N_("Got %d bytes of GPG sig\n")};
    return makeSignature(gpg, command, sigFile, sig, size, passPhrase);
}

SignatureCheck verifyPgpSignature(const char* file, const void* sig, int32_t count, char* result)
{
    result[0] = '\0';
    int version = 0;
    char* path = detectPgpVersion(&version);
    if (path == nullptr) {
        // Without a program there is nothing to ask: the caller learns why.
        const char* fmt = _("Could not exec %s: %s\n");
        logError(kExecMessage, fmt, "pgp", strerror(ENOENT));
        snprintf(result, SIGNATURE_RESULT_SIZE, fmt, "pgp", strerror(ENOENT));
        return SIGCHECK_UNKNOWN;
    }
    free(path);
    bool pgp5 = version == 5;
    return verifySignature(pgpCommand(version, "%{?__pgp_verify_cmd}", "%{?__pgp5_verify_cmd}"), "pgp",
                           "PGPPATH", expandMacro("%{?_pgp_path}"), STDOUT_FILENO, pgp5,
                           pgp5 ? SIGCHECK_BAD : SIGCHECK_OK, readPgpLine, file, sig, count, result);
}

SignatureCheck verifyGpgSignature(const char* file, const void* sig, int32_t count, char* result)
{
    result[0] = '\0';
    return verifySignature("%{?__gpg_verify_cmd}", "gpg", "GNUPGHOME", expandMacro("%{?_gpg_path}"),
                           STDERR_FILENO, false, SIGCHECK_OK, readGpgLine, file, sig, count, result);
}

int checkPassPhrase(const char* passPhrase, int tag)
{
    bool gpg = tag == VOKSIGTAG_GPG;
    bool pgp = tag == VOKSIGTAG_PGP || tag == VOKSIGTAG_PGP5;
    int version = 0;
    if (pgp)
        free(detectPgpVersion(&version));
    const char* macro = gpg ? "%{?__gpg_check_password_cmd}"
                            : pgpCommand(version, "%{?__pgp_check_password_cmd}",
                                         "%{?__pgp5_check_password_cmd}");
    std::vector<std::pair<const char*, std::string>> env;
    if (gpg)
        env = {{"GNUPGHOME", expandMacro("%{?_gpg_path}")}};
    else if (pgp)
        env = {{"PGPPASSFD", "3"}, {"PGPPATH", expandMacro("%{?_pgp_path}")}};
    if (!gpg && !pgp) {
        logMessage(logCode(kSignMessage, LOGPRI_ERR), _("Invalid %%_signature spec in macro file\n"));
        return 1;
    }
    Command command(macro, gpg ? "gpg" : "pgp", nullptr, nullptr, env);
    bool verbose = (logSetMask(0) & ~0x3f) != 0;
    Pipe p;
    int null = open(vokNullDevice, O_RDWR | O_CLOEXEC);
    if (null < 0 || !p.open()) {
        logError(kSignMessage, _("cannot start %s: %s\n"), gpg ? "gpg" : "pgp", strerror(errno));
        if (null >= 0)
            close(null);
        return 1;
    }
    std::vector<std::pair<int, int>> fds = {{kPassPhraseFd, p.read}, {STDIN_FILENO, null}, {STDOUT_FILENO, null}};
    if (!verbose)
        fds.push_back({STDERR_FILENO, null});
    SpawnChild child;
    bool started = command.start(std::move(fds), &child);
    close(null);
    Pipe::closeEnd(p.read);
    if (!started)
        return 1;
    sendPassPhrase(p.write, passPhrase);
    return waitSucceeded(&child) ? 0 : 1;
}

char* vokGetPassPhrase(const char* prompt, int tag)
{
    const char* nameMacro = nullptr;
    if (tag == VOKSIGTAG_GPG)
        nameMacro = "%{?_gpg_name}";
    else if (tag == VOKSIGTAG_PGP || tag == VOKSIGTAG_PGP5)
        nameMacro = "%{?_pgp_name}";
    int code = logCode(kSignMessage, LOGPRI_ERR);
    if (nameMacro == nullptr) {
        logMessage(code, _("Invalid %%_signature spec in macro file\n"));
        return nullptr;
    }
    if (expandMacro(nameMacro).empty()) {
        if (tag == VOKSIGTAG_GPG)
            logMessage(code, _("You must set \"%%_gpg_name\" in your macro file\n"));
        else
            logMessage(code, _("You must set \"%%_pgp_name\" in your macro file\n"));
        return nullptr;
    }
    char* pass = getpass(prompt != nullptr ? prompt : "");
    if (pass == nullptr)
        return nullptr;
    if (checkPassPhrase(pass, tag) == 0)
        return pass;
    explicit_bzero(pass, strlen(pass));
    return nullptr;
}

void signcmdResetState(void)
{
    signingEnabled = true;
    pgpVersion = 0;
}
