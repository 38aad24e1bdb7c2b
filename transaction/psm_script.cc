// Scriptlets: the script text goes into a temporary file below the install
// root, and the interpreter runs it in a child that enters the root, with
// the counts as arguments and the package's install prefixes in its
// environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hdrutil.h"
#include "i18n.h"
#include "os2compat.h"
#include "psm.h"
#include "rootdir.h"
#include "vokspawn.h"
#include "url.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

constexpr int kScriptMessage = 110;
constexpr int kExecFailedStatus = 255;
constexpr const char* kDefaultPath = "/sbin:/bin:/usr/sbin:/usr/bin:/usr/X11R6/bin";
constexpr std::string_view kPrefixVariable = "VOK_INSTALL_PREFIX";

template <typename... Args>
void scriptError(const char* fmt, Args... args)
{
    logMessage(logCode(kScriptMessage, LOGPRI_ERR), fmt, args...);
}

// The package's name, version and release for messages.
struct Nvr {
    explicit Nvr(Header* h) { hdrGetNVR(h, &name, &version, &release); }
    const char* name = nullptr;
    const char* version = nullptr;
    const char* release = nullptr;
    const char* n() const { return name ? name : ""; }
    const char* v() const { return version ? version : ""; }
    const char* r() const { return release ? release : ""; }
};

// "PATH=..." from %{_install_script_path}, or the built-in search path
// when the macro gives nothing.
std::string searchPath()
{
    char* expanded = macroExpandStrings("PATH=%{_install_script_path}", nullptr);
    std::string text = expanded;
    free(expanded);
    std::string_view value = std::string_view(text).substr(5);
    if (value.empty() || value.front() == '%')
        return std::string("PATH=") + kDefaultPath;
    return text;
}

// The install prefixes of h: VOKTAG_INSTPREFIXES, else the old single
// prefix. Entries of another type count as none.
std::vector<std::string> installPrefixes(Header* h)
{
    std::vector<std::string> prefixes;
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (hdrGetEntry(h, VOKTAG_INSTPREFIXES, &type, &data, &count)) {
        if (type == VOK_STRING_ARRAY_TYPE)
            for (int32_t i = 0; i < count; i++)
                prefixes.emplace_back(static_cast<const char* const*>(data)[i]);
        hdrFreeData(data, type);
    } else if (hdrGetEntry(h, VOKTAG_INSTPREFIX, &type, &data, &count)) {
        if (type == VOK_STRING_TYPE)
            prefixes.emplace_back(static_cast<const char*>(data));
        hdrFreeData(data, type);
    }
    return prefixes;
}

// Inherited prefix variables would describe some other package.
bool isPrefixVariable(std::string_view name)
{
    if (!name.starts_with(kPrefixVariable))
        return false;
    name.remove_prefix(kPrefixVariable.size());
    return name.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> scriptEnvironment(Header* h)
{
    std::vector<std::string> set = {searchPath()};
    std::vector<std::string> prefixes = installPrefixes(h);
    for (size_t i = 0; i < prefixes.size(); i++)
        set.push_back(std::string(kPrefixVariable) + std::to_string(i) + "=" + prefixes[i]);
    if (!prefixes.empty())
        set.push_back(std::string(kPrefixVariable) + "=" + prefixes[0]);
    return spawnEnvironment(set, isPrefixVariable);
}

// The scriptlet's temporary file, removed on every way out unless debug
// logging keeps it for inspection.
class ScriptFile {
public:
    ScriptFile() = default;
    ~ScriptFile()
    {
        if (!path_.empty() && !keep_)
            unlink(path_.c_str());
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    // Writes text (after "set -x\n" when trace) into a new temporary file
    // below hostRoot; the file's identity goes to *st. false when the file
    // cannot be made or written.
    bool write(const std::string& hostRoot, const std::string& text, bool trace, bool keep, struct stat* st,
               const Nvr& nvr, const char* scriptName)
    {
        keep_ = keep;
        char* fn = nullptr;
        FD_t fd = nullptr;
        if (vokMakeTempFile(hostRoot.c_str(), &fn, &fd) != 0)
            return false;
        path_ = fn;
        free(fn);
        bool ok = fstat(Fileno(fd), st) == 0;
        if (ok && trace)
            ok = Fwrite("set -x\n", 1, 7, fd) == 7;
        if (ok && !text.empty())
            ok = Fwrite(text.data(), 1, text.size(), fd) == static_cast<ssize_t>(text.size());
        int err = errno;
        if (Fclose(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        // A shortened script must not run: it could stop anywhere.
        if (!ok)
            scriptError(_("cannot write %s scriptlet of %s-%s-%s to %s: %s\n"), scriptName, nvr.n(), nvr.v(),
                        nvr.r(), path_.c_str(), strerror(err));
        return ok;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool keep_ = false;
};

// Makes the temporary directory inside root as the child will see it, and
// refuses a root whose host path to it leads elsewhere and needs directories
// made: the temporary file is made through the host path, and a link in the
// root (/var -> /etc) would have those directories made outside the root.
bool prepareTempDir(const std::string& root, const Nvr& nvr, const char* scriptName)
{
    char* text = macroBuildPath("/", kTempDirMacro, nullptr);
    std::string dir = text;
    free(text);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const std::string host = root + dir.substr(dir.empty() ? 0 : 1);
    RootDir inRoot;
    bool made = false;
    bool ok = dir.size() > 1 && dir[0] == '/' && inRoot.open(root.c_str()) == 0;
    for (size_t end = dir.find('/', 1); ok; end = dir.find('/', end + 1)) {
        const std::string part = dir.substr(0, end);
        if (inRoot.mkdir(part.c_str(), 0755) == 0)
            made = true;
        else
            ok = errno == EEXIST;
        if (end == std::string::npos)
            break;
    }
    struct stat seen {}, reached {};
    ok = ok && inRoot.stat(dir.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode) && stat(host.c_str(), &reached) == 0;
    if (!ok) {
        scriptError(_("cannot run %s scriptlet of %s-%s-%s: %s is not reached as %s inside %s\n"), scriptName,
                    nvr.n(), nvr.v(), nvr.r(), host.c_str(), dir.c_str(), root.c_str());
        return false;
    }
    if (made)
        logMessage(LOGPRI_WARNING, "created %%_tmppath directory %s\n", host.c_str());
    return true;
}

// The descriptor the scriptlet's output goes to, closed at the end when it
// was opened here.
class OutputFd {
public:
    ~OutputFd()
    {
        if (owned_ >= 0)
            close(owned_);
    }
    int fd = -1;
    void own(int fd_) { fd = owned_ = fd_; }

private:
    int owned_ = -1;
};

// The local path of a root that can be entered ("" for any other kind).
std::string localRoot(const char* root)
{
    if (root == nullptr || *root == '\0')
        return "/";
    const char* path = nullptr;
    UrlType type = urlPath(root, &path);
    if (type != URL_PLAIN && type != URL_FILE)
        return "";
    std::string local = path;
    if (local.empty() || local.back() != '/')
        local += '/';
    return local;
}

}  // namespace

const char* psmScriptTagName(int32_t tag)
{
    switch (tag) {
    case VOKTAG_PREIN:
        return "%pre";
    case VOKTAG_POSTIN:
        return "%post";
    case VOKTAG_PREUN:
        return "%preun";
    case VOKTAG_POSTUN:
        return "%postun";
    case VOKTAG_VERIFYSCRIPT:
        return "%verify";
    case VOKTAG_TRIGGERSCRIPTS:
        return "%trigger";
    default:
        return "%unknownscript";
    }
}

int psmRunScript(PackageStateMachine* psm, Header* h, const char* scriptName, int argc, const char** argv,
                 const char* script, int count1, int count2)
{
    if ((argv == nullptr || argc <= 0) && script == nullptr)
        return 0;
    TransactionSet* ts = psm->ts;
    Nvr nvr(h);

    std::vector<std::string> args;
    if (argv == nullptr || argc <= 0)
        args.emplace_back("/bin/sh");
    else
        for (int i = 0; i < argc; i++)
            args.emplace_back(argv[i] ? argv[i] : "");
    // A relative interpreter would be looked for wherever the child
    // happens to stand.
    if (args[0].empty() || args[0][0] != '/') {
        scriptError(_("execution of %s scriptlet from %s-%s-%s failed, interpreter %s is not an absolute path\n"),
                    scriptName, nvr.n(), nvr.v(), nvr.r(), args[0].c_str());
        return 2;
    }

    const char* rootText = ts && ts->root ? ts->root : "/";
    std::string root = localRoot(rootText);
    if (root.empty()) {
        scriptError(_("cannot run %s scriptlet of %s-%s-%s: %s cannot be entered\n"), scriptName, nvr.n(),
                    nvr.v(), nvr.r(), rootText);
        return 2;
    }
    bool inRoot = root != "/";

    int mask = logSetMask(0);
    bool debug = mask > 0x7f;
    bool verbose = mask > 0x3f;
    ScriptFile file;
    if (script != nullptr) {
        bool trace = debug && (args[0] == "/bin/sh" || args[0] == "/bin/bash");
        struct stat made {};
        if (inRoot && !prepareTempDir(root, nvr, scriptName))
            return 1;
        if (!file.write(inRoot ? root : "", script, trace, debug, &made, nvr, scriptName))
            return 1;
        // The interpreter gets the file's path as the child sees it once
        // it entered the root, and only when that path names this very
        // file: a link on the way could lead elsewhere inside the root.
        std::string path = file.path();
        if (inRoot) {
            struct stat seen {};
            RootDir dir;
            bool same = path.compare(0, root.size(), root) == 0;
            if (same) {
                path.erase(0, root.size() - 1);
                same = dir.open(root.c_str()) == 0 && dir.stat(path.c_str(), &seen) == 0 &&
                       seen.st_dev == made.st_dev && seen.st_ino == made.st_ino;
            }
            if (!same) {
                scriptError(_("cannot run %s scriptlet of %s-%s-%s: %s is not reached as %s inside %s\n"),
                            scriptName, nvr.n(), nvr.v(), nvr.r(), file.path().c_str(), path.c_str(),
                            root.c_str());
                return 1;
            }
        }
        args.push_back(path);
    }
    if (count1 >= 0)
        args.push_back(std::to_string(count1));
    if (count2 >= 0)
        args.push_back(std::to_string(count2));

    SpawnCommand command;
    command.path = args[0];
    command.argv = std::move(args);
    command.env = scriptEnvironment(h);
    command.failureStatus = kExecFailedStatus;
    if (inRoot)
        command.root = root;

    FD_t scriptOutput = ts ? ts->scriptOutput : nullptr;
    OutputFd out;
    if (scriptOutput != nullptr) {
        Fflush(scriptOutput);
        if (!verbose)
            out.own(open(vokNullDevice, O_WRONLY | O_CLOEXEC));
        if (out.fd < 0)
            out.fd = Fileno(scriptOutput);
        if (out.fd < 0 || Fileno(scriptOutput) < 0)
            return 1;
        command.fds = {{STDOUT_FILENO, out.fd}, {STDERR_FILENO, Fileno(scriptOutput)}};
    }

    // Standard input reads end of file at once.
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        scriptError(_("execution of %s scriptlet from %s-%s-%s failed, cannot make a pipe: %s\n"), scriptName,
                    nvr.n(), nvr.v(), nvr.r(), strerror(errno));
        return 2;
    }
    close(input[1]);
    command.fds.push_back({STDIN_FILENO, input[0]});
    SpawnChild child;
    bool started = spawnStart(command, &child);
    close(input[0]);
    if (started && !spawnWait(&child)) {
        scriptError(_("execution of %s scriptlet from %s-%s-%s failed, waitpid returned %s\n"), scriptName,
                    nvr.n(), nvr.v(), nvr.r(), strerror(child.error));
        return 2;
    }
    switch (child.failed) {
    case SpawnStep::None:
    case SpawnStep::Exec:  // the child ended with kExecFailedStatus
        break;
    case SpawnStep::Root:
        scriptError(_("cannot run %s scriptlet of %s-%s-%s: %s cannot be entered\n"), scriptName, nvr.n(),
                    nvr.v(), nvr.r(), rootText);
        return 2;
    case SpawnStep::Fork:
        scriptError(_("execution of %s scriptlet from %s-%s-%s failed, fork failed: %s\n"), scriptName,
                    nvr.n(), nvr.v(), nvr.r(), strerror(child.error));
        return 2;
    default:
        scriptError(_("execution of %s scriptlet from %s-%s-%s failed, cannot set up its descriptors: %s\n"),
                    scriptName, nvr.n(), nvr.v(), nvr.r(), strerror(child.error));
        return 2;
    }
    if (WIFSIGNALED(child.status)) {
        scriptError(_("execution of %s scriptlet from %s-%s-%s failed, killed by signal %d\n"), scriptName,
                    nvr.n(), nvr.v(), nvr.r(), WTERMSIG(child.status));
        return 2;
    }
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
        scriptError(_("execution of %s scriptlet from %s-%s-%s failed, exit status %d\n"), scriptName, nvr.n(),
                    nvr.v(), nvr.r(), WEXITSTATUS(child.status));
        return 2;
    }
    return 0;
}

int psmRunPackageScript(PackageStateMachine* psm)
{
    FileInfo* fi = psm->fi;
    Header* h = fi->h;
    if (h == nullptr)
        return 0;
    FiGetEntryFn get = fi->getEntry ? fi->getEntry : hdrGetEntry;
    FiFreeDataFn freeData = fi->freeData ? fi->freeData : hdrFreeData;
    int32_t progType = VOK_NULL_TYPE, progCount = 0, bodyType = VOK_NULL_TYPE, bodyCount = 0;
    const void* prog = nullptr;
    const void* body = nullptr;
    if (!get(h, psm->interpreterTag, &progType, &prog, &progCount))
        prog = nullptr;
    if (!get(h, psm->bodyTag, &bodyType, &body, &bodyCount))
        body = nullptr;

    const char* scriptName = psmScriptTagName(psm->bodyTag);
    int rc = 0;
    bool progFits = prog == nullptr || progType == VOK_STRING_TYPE || progType == VOK_STRING_ARRAY_TYPE;
    bool bodyFits = body == nullptr || bodyType == VOK_STRING_TYPE;
    if (!progFits || !bodyFits) {
        // Whatever the package meant to run cannot be known; skipping it
        // silently could leave the system half set up.
        Nvr nvr(h);
        scriptError(_("%s scriptlet of %s-%s-%s is damaged: %s has type %d\n"), scriptName, nvr.n(), nvr.v(),
                    nvr.r(), vokTagName(progFits ? psm->bodyTag : psm->interpreterTag),
                    progFits ? bodyType : progType);
        rc = 2;
    } else {
        const char* single[1] = {static_cast<const char*>(prog)};
        const char** argv = progType == VOK_STRING_TYPE ? single : static_cast<const char**>(const_cast<void*>(prog));
        int argc = prog == nullptr ? 0 : progType == VOK_STRING_TYPE ? 1 : progCount;
        rc = psmRunScript(psm, h, scriptName, argc, prog ? argv : nullptr, static_cast<const char*>(body),
                          psm->packageCountArg, -1);
    }
    if (prog)
        freeData(prog, progType);
    if (body)
        freeData(body, bodyType);
    return rc;
}
