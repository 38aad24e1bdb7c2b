// Installs a package file into a root with its own database, prints the
// installed record through a query format, and erases the package again:
// the package state machine driven directly, one goal at a time, with its
// progress printed as it comes.
//   vokinstall [--noscripts] <root> <package>
// The database is made below the root when it is missing. --noscripts
// runs neither scriptlets nor triggers, which is what lets an ordinary
// user install into a root of their own (only root may enter it to run a
// script).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "depends.h"
#include "fileinfo.h"
#include "fsm.h"
#include "hdrutil.h"
#include "header.h"
#include "matchiter.h"
#include "package.h"
#include "psm.h"
#include "queryext.h"
#include "rcfile.h"
#include "vokdb.h"
#include "vokio.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

constexpr uint32_t kNoScripts = TRANS_NO_PRE | TRANS_NO_POST | TRANS_NO_PREUN | TRANS_NO_POSTUN |
                                TRANS_NO_TRIGGER_IN | TRANS_NO_TRIGGER_UN | TRANS_NO_TRIGGER_POSTUN;

const char* const kRecordFormat =
    "%{NAME}-%{VERSION}-%{RELEASE}\n"
    "[%{FILEMODES:perms} %{FILENAMES}\n]";

std::string nvrOf(const Header* h)
{
    const char *name = nullptr, *version = nullptr, *release = nullptr;
    hdrGetNVR(const_cast<Header*>(h), &name, &version, &release);
    return std::string(name ? name : "?") + "-" + (version ? version : "?") + "-" + (release ? release : "?");
}

// Progress of the state machines, as it comes: the unpacking as a bar of
// 50 marks that fills as the archive is read.
struct Progress {
    int marks = 0;
    bool done = true;
};

void* notify(const Header* h, int32_t kind, unsigned long amount, unsigned long total, const void*, void* data)
{
    auto* progress = static_cast<Progress*>(data);
    constexpr int kMarks = 50;
    switch (kind) {
    case NOTIFY_UNPACK_START:
        printf("unpacking %s (%lu bytes) ", nvrOf(h).c_str(), total);
        *progress = Progress{0, false};
        break;
    case NOTIFY_UNPACK_PROGRESS:
        if (!progress->done) {
            const int due = total > 0 && amount < total ? static_cast<int>(amount * kMarks / total) : kMarks;
            for (; progress->marks < due; progress->marks++)
                putchar('#');
            if (progress->marks == kMarks) {
                puts(" done");
                progress->done = true;
            }
        }
        break;
    case NOTIFY_ERASE_START:
        printf("erasing %s: %lu files\n", nvrOf(h).c_str(), total);
        break;
    case NOTIFY_ERASE_STOP:
        printf("erased %s\n", nvrOf(h).c_str());
        break;
    default:
        break;
    }
    fflush(stdout);
    return nullptr;
}

// The installed record of that name, version and release: its header
// (one reference) and its instance; NULL when there is none.
Header* findInstalled(Database* db, const Header* h, uint32_t* instance)
{
    const char *name = nullptr, *version = nullptr, *release = nullptr;
    hdrGetNVR(const_cast<Header*>(h), &name, &version, &release);
    MatchIterator* mi = vokdbIteratorNew(db, VOKTAG_NAME, name, 0);
    vokdbIteratorAddPattern(mi, VOKTAG_VERSION, MIRE_STRCMP, version);
    vokdbIteratorAddPattern(mi, VOKTAG_RELEASE, MIRE_STRCMP, release);
    Header* found = vokdbIteratorNext(mi);
    if (found != nullptr) {
        found = hdrLink(found);
        *instance = vokdbIteratorOffset(mi);
    }
    vokdbIteratorFree(mi);
    return found;
}

// Opens the database below root, making it (and its directory) first when
// it is not there yet.
Database* openDatabase(const std::string& root)
{
    char* dbpath = macroExpandPath(root.c_str(), "/%{_dbpath}", nullptr);
    std::error_code ec;
    std::filesystem::create_directories(dbpath, ec);
    if (ec)
        fprintf(stderr, "vokinstall: cannot make %s: %s\n", dbpath, ec.message().c_str());
    free(dbpath);
    Database* db = nullptr;
    if (ec || vokdbCreate(root.c_str(), 0644) != 0 || vokdbOpen(root.c_str(), &db, O_RDWR, 0644) != 0)
        return nullptr;
    return db;
}

// Runs one goal of the package state machine on fi, then empties fi.
int runGoal(TransactionSet* ts, FileInfo* fi, int goal)
{
    PackageStateMachine psm{};
    psm.ts = ts;
    psm.fi = fi;
    int rc = psmRunStage(&psm, goal);
    fiFree(fi);
    return rc;
}

// Installs the package read from fd (positioned at its payload). 0 or the
// state machine's result.
int install(TransactionSet* ts, Header* h, FD_t fd, const char* key)
{
    voktransAddInstall(ts, h, fd, key, 0, nullptr);
    FileInfo fi{};
    fi.type = TR_ADDED;
    fiLoad(h, &fi);
    fi.package = &ts->added.packages[ts->added.count - 1];
    return runGoal(ts, &fi, PSM_GOAL_INSTALL);
}

// Erases the installed package of that instance, whose header is h.
int erase(TransactionSet* ts, Header* h, uint32_t instance)
{
    FileInfo fi{};
    fi.type = TR_REMOVED;
    fi.record = instance;
    fiLoad(h, &fi);
    // Nothing else in this transaction owns its files: every one goes.
    fi.action = FA_ERASE;
    for (int i = 0; i < fi.fileCount; i++)
        fi.actions[i] = FA_ERASE;
    return runGoal(ts, &fi, PSM_GOAL_ERASE);
}

int usage()
{
    fprintf(stderr, "usage: vokinstall [--noscripts] <root> <package>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t flags = 0;
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "--noscripts") == 0) {
        flags |= kNoScripts;
        arg++;
    }
    if (argc - arg != 2)
        return usage();
    const std::string root = argv[arg];
    const char* packagePath = argv[arg + 1];
    if (root.empty() || root[0] != '/') {
        fprintf(stderr, "vokinstall: the root must be an absolute path: %s\n", root.c_str());
        return 2;
    }

    if (vokReadConfiguration(nullptr, nullptr) != 0)
        return 1;
    // Berkeley DB, unless the configuration names another format.
    char* api = macroExpandStrings("%{?_dbapi}", nullptr);
    if (api == nullptr || *api == '\0')
        macroAdd(nullptr, "_dbapi", nullptr, "3", MACRO_LEVEL_DEFAULT);
    free(api);
    // Verbose, as an installer run with -v: what scriptlets write to their
    // standard output is shown, not dropped.
    logSetMask((1 << (LOGPRI_INFO + 1)) - 1);
    // Derived texts such as FILENAMES in query formats.
    hdrUtilSetExtensions(headerExtensions);

    FD_t fd = Fopen(packagePath, "r.ufdio");
    if (fd == nullptr || Ferror(fd)) {
        fprintf(stderr, "vokinstall: cannot open %s: %s\n", packagePath, fd ? Fstrerror(fd) : strerror(errno));
        return 1;
    }
    Header* h = nullptr;
    int isSource = 0;
    if (vokReadPackageHeader(fd, &h, &isSource, nullptr, nullptr) != READ_OK || h == nullptr) {
        fprintf(stderr, "vokinstall: %s is not a package file\n", packagePath);
        return 1;
    }
    if (isSource) {
        fprintf(stderr, "vokinstall: %s is a source package\n", packagePath);
        return 1;
    }

    Database* db = openDatabase(root);
    if (db == nullptr) {
        fprintf(stderr, "vokinstall: cannot open the database below %s\n", root.c_str());
        return 1;
    }
    TransactionSet* ts = voktransNew(db, root.c_str());
    ts->flags = flags;
    // A transaction is known by the time it started.
    ts->tid = static_cast<int32_t>(time(nullptr));
    Progress progress;
    ts->notifyFn = notify;
    ts->notifyArg = &progress;
    // Scriptlets write to our standard output, in order with ours.
    ts->scriptOutput = fdDup(STDOUT_FILENO);
    fflush(stdout);

    int status = 0;
    int rc = install(ts, h, fd, packagePath);
    uint32_t instance = 0;
    Header* installed = findInstalled(db, h, &instance);
    if (rc != 0) {
        fprintf(stderr, "vokinstall: installing %s failed (%d)\n", nvrOf(h).c_str(), rc);
        status = 1;
    }
    if (installed != nullptr) {
        const char* error = nullptr;
        char* text = hdrSprintf(installed, kRecordFormat, tagTable, headerExtensions, &error);
        printf("installed record #%u:\n%s", instance, text ? text : "");
        if (text == nullptr) {
            fprintf(stderr, "vokinstall: %s\n", error ? error : "query format failed");
            status = 1;
        }
        free(text);
        fflush(stdout);
        rc = erase(ts, installed, instance);
        if (rc != 0) {
            fprintf(stderr, "vokinstall: erasing %s failed (%d)\n", nvrOf(h).c_str(), rc);
            status = 1;
        }
        hdrFree(installed);
        installed = findInstalled(db, h, &instance);
        if (installed != nullptr) {
            fprintf(stderr, "vokinstall: %s is still recorded as #%u\n", nvrOf(h).c_str(), instance);
            hdrFree(installed);
            status = 1;
        }
    } else if (rc == 0) {
        fprintf(stderr, "vokinstall: %s was installed but is not recorded\n", nvrOf(h).c_str());
        status = 1;
    }

    voktransFree(ts);
    Fclose(fd);
    hdrFree(h);
    if (vokdbClose(db) != 0)
        status = 1;
    vokConfigurationFree();
    return ferror(stdout) ? 1 : status;
}
