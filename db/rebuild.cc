// Rebuilding the package database: a fresh database filled from the old
// one's headers, checked, and moved over the old one as one step.
#include "rebuild.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dbadd.h"
#include "dbi_internal.h"
#include "hdrutil.h"
#include "header.h"
#include "i18n.h"
#include "matchiter.h"
#include "url.h"
#include "vokdb.h"
#include "voklog.h"
#include "vokmacro.h"
#include "vokrpc.h"
#include "voktag.h"
#include "vokutil.h"

namespace {

constexpr int kMsgRecord = 5;
constexpr int kMsgDirectory = 22;
constexpr int kEnvironmentFiles = 16;
constexpr int kBerkeleyApi = 3;
// Old files wait under this suffix in the new database's directory until
// every new file is in place.
const char* const kSavedSuffix = ".old";

bool isPseudoIndex(int tag)
{
    return tag == DBI_DEPENDS || tag == DBI_ADDED || tag == DBI_REMOVED || tag == DBI_AVAILABLE;
}

std::string takeText(char* text)
{
    std::string s = text ? text : "";
    free(text);
    return s;
}

std::string cleaned(std::string path)
{
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    pathClean(buf.data());
    return buf.data();
}

// Whether the cleaned path lies below (or is) the cleaned root.
bool underRoot(const std::string& root, const std::string& path)
{
    std::string r = cleaned(root);
    if (r == "/" || r.empty())
        return true;
    return path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/');
}

// The listed tags; the list is made when no database was opened yet.
std::vector<int> listedTags()
{
    if (dbiTagCount() == 0)
        dbiTagsInit();
    std::vector<int> tags;
    for (int slot = 0; slot < dbiTagCount(); slot++)
        tags.push_back(dbiTagOfSlot(slot));
    return tags;
}

// The file of an index in a database directory of the given api, or empty
// text when that api keeps no such file.
std::string indexFileName(int tag, int api)
{
    if (api >= 0 && api <= 2)
        return takeText(dbiLegacyFileName(tag));
    if (api == kBerkeleyApi) {
        const char* name = vokTagName(tag);
        return name ? name : "";
    }
    return "";
}

std::string environmentFileName(int i)
{
    char name[16];
    snprintf(name, sizeof name, "__db.%03d", i);
    return name;
}

// root + dir + file, cleaned; empty text when it would leave the root.
std::string pathBelow(const std::string& root, const std::string& dir, const std::string& file)
{
    std::string path = cleaned(root + "/" + dir + "/" + file);
    return underRoot(root, path) ? path : "";
}

void unlinkIfThere(const std::string& path)
{
    if (!path.empty() && fileExists(path.c_str()))
        Unlink(path.c_str());
}

// A header the rebuild can carry: it names its package and build.
bool isGoodHeader(Header* h)
{
    for (int tag : {VOKTAG_NAME, VOKTAG_VERSION, VOKTAG_RELEASE, VOKTAG_BUILDTIME})
        if (!hdrHasEntry(h, tag))
            return false;
    return true;
}

// Whether db already holds a package of h's name, version and release.
bool alreadyStored(Database* db, Header* h)
{
    const char* name = nullptr;
    const char* version = nullptr;
    const char* release = nullptr;
    hdrGetNVR(h, &name, &version, &release);
    if (name == nullptr)
        return false;
    MatchIterator* mi = vokdbIteratorNew(db, VOKTAG_NAME, name, 0);
    if (mi == nullptr)
        return false;
    vokdbIteratorSetVersion(mi, version);
    vokdbIteratorSetRelease(mi, release);
    bool found = vokdbIteratorNext(mi) != nullptr;
    vokdbIteratorFree(mi);
    return found;
}

// Headers in db: the count, or -1 when the walk failed.
int countPackages(Database* db)
{
    MatchIterator* mi = vokdbIteratorNew(db, DBI_PACKAGES, nullptr, 0);
    if (mi == nullptr)
        return -1;
    int count = 0;
    while (vokdbIteratorNext(mi))
        count++;
    int rc = vokdbIteratorError(mi);
    vokdbIteratorFree(mi);
    return rc ? -1 : count;
}

// Copies every good header of olddb into newdb. True when the whole old
// database was read and every header went in whole and newdb holds them.
bool copyPackages(Database* olddb, Database* newdb)
{
    MatchIterator* mi = vokdbIteratorNew(olddb, DBI_PACKAGES, nullptr, 0);
    if (mi == nullptr)
        return false;
    bool ok = true;
    int added = 0;
    while (Header* h = vokdbIteratorNext(mi)) {
        uint32_t instance = vokdbIteratorOffset(mi);
        if (!isGoodHeader(h)) {
            logMessage(logCode(kMsgRecord, LOGPRI_ERR), _("record number %u in database is bad -- skipping.\n"),
                       instance);
            continue;
        }
        if (newdb->filterDuplicates && alreadyStored(newdb, h))
            continue;
        // A header that carries its original image is stored anew from its
        // entries.
        Header* copy = hdrHasEntry(h, VOKTAG_HEADERIMAGE) ? hdrCopy(h) : hdrLink(h);
        int entryFailures = 0;
        int rc = vokdbAddPackageCounted(newdb, -1, copy, &entryFailures);
        hdrFree(copy);
        if (rc || entryFailures) {
            logMessage(logCode(kMsgRecord, LOGPRI_ERR), _("cannot add record originally at %u\n"), instance);
            ok = false;
            break;
        }
        added++;
    }
    if (ok && vokdbIteratorError(mi)) {
        logMessage(logCode(kMsgRecord, LOGPRI_ERR), _("error(%d) reading the old database\n"), vokdbIteratorError(mi));
        ok = false;
    }
    vokdbIteratorFree(mi);
    if (ok) {
        int stored = countPackages(newdb);
        if (stored != added) {
            logMessage(logCode(kMsgRecord, LOGPRI_ERR), _("new database holds %d of %d packages\n"), stored, added);
            ok = false;
        }
    }
    return ok;
}

enum MoveResult { MOVE_DONE = 0, MOVE_UNDONE = 1, MOVE_STUCK = 2 };

// The move of vokdbMoveFiles; MOVE_UNDONE when it failed and both
// directories are as they were, MOVE_STUCK when even that failed.
MoveResult moveFiles(const char* root, const char* from, int fromApi, const char* to, int toApi)
{
    std::string r = root ? root : "/";
    std::vector<std::string> names;
    for (int tag : listedTags()) {
        std::string name = isPseudoIndex(tag) ? "" : indexFileName(tag, fromApi);
        if (!name.empty())
            names.push_back(name);
    }
    struct Step {
        std::string name, source, target, saved;
        bool wasSaved = false, wasMoved = false;
    };
    std::vector<Step> steps;
    for (const std::string& name : names) {
        Step s;
        s.name = name;
        s.source = pathBelow(r, from, name);
        s.target = pathBelow(r, to, name);
        s.saved = pathBelow(r, from, name + kSavedSuffix);
        if (s.source.empty() || s.target.empty() || s.saved.empty())
            return MOVE_UNDONE;
        steps.push_back(s);
    }

    // Without a Packages file to move in, the old database would only lose
    // its files.
    if (fromApi < 0 || fromApi > kBerkeleyApi || steps.empty() || !fileExists(steps.front().source.c_str()))
        return MOVE_UNDONE;

    // Renames every file of one kind that is there, recording each.
    auto renameAll = [&steps](std::string Step::*from, std::string Step::*to, bool Step::*done) {
        for (Step& s : steps) {
            if (!fileExists((s.*from).c_str()))
                continue;
            if (Rename((s.*from).c_str(), (s.*to).c_str()) != 0)
                return false;
            s.*done = true;
        }
        return true;
    };
    // The old files go aside first: whatever fails, they can come back.
    bool failed = !renameAll(&Step::target, &Step::saved, &Step::wasSaved) ||
                  !renameAll(&Step::source, &Step::target, &Step::wasMoved);
    if (failed) {
        bool restored = true;
        for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
            if (s->wasMoved && Rename(s->target.c_str(), s->source.c_str()) != 0)
                restored = false;
            if (s->wasSaved && Rename(s->saved.c_str(), s->target.c_str()) != 0)
                restored = false;
        }
        return restored ? MOVE_UNDONE : MOVE_STUCK;
    }
    for (const Step& s : steps)
        if (s.wasSaved)
            Unlink(s.saved.c_str());

    if (fromApi == kBerkeleyApi) {
        for (int i = 0; i < kEnvironmentFiles; i++) {
            std::string source = pathBelow(r, from, environmentFileName(i));
            if (!source.empty() && fileExists(source.c_str())) {
                Unlink(source.c_str());
                unlinkIfThere(pathBelow(r, to, environmentFileName(i)));
            }
        }
    }
    if (fromApi != toApi)
        vokdbRemoveFiles(root, to, toApi);
    return MOVE_DONE;
}

}  // namespace

char* dbiLegacyFileName(int tag)
{
    static const struct {
        int tag;
        const char* file;
    } legacyNames[] = {
        {DBI_PACKAGES, "packages.vok"},        {VOKTAG_NAME, "nameindex.vok"},
        {VOKTAG_GROUP, "groupindex.vok"},      {VOKTAG_PROVIDENAME, "providesindex.vok"},
        {VOKTAG_REQUIRENAME, "requiredby.vok"}, {VOKTAG_CONFLICTNAME, "conflictsindex.vok"},
        {VOKTAG_TRIGGERNAME, "triggerindex.vok"}, {VOKTAG_BASENAMES, "fileindex.vok"},
    };
    for (const auto& n : legacyNames)
        if (n.tag == tag)
            return vokStrdup(n.file);
    const char* name = vokTagName(tag);
    return vokStrdup((std::string(name ? name : "") + ".idx").c_str());
}

int fileExists(const char* path)
{
    const char* local = nullptr;
    UrlType kind = urlPath(path, &local);
    if (kind == URL_DASH)
        return 0;
    if (local == nullptr || *local == '\0')
        local = "/";
    struct stat st;
    if (Stat(local, &st) == 0)
        return 1;
    return (errno == ENOENT || errno == EINVAL) ? 0 : 1;
}

int vokdbRemoveFiles(const char* root, const char* dbpath, int api)
{
    std::string r = root ? root : "/";
    std::string dir = dbpath ? dbpath : "";
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    std::vector<std::string> names;
    if (api >= 0 && api <= kBerkeleyApi) {
        for (int tag : listedTags()) {
            std::string name = indexFileName(tag, api);
            if (!name.empty())
                names.push_back(name);
        }
        if (api == kBerkeleyApi)
            for (int i = 0; i < kEnvironmentFiles; i++)
                names.push_back(environmentFileName(i));
    }
    for (const std::string& name : names)
        unlinkIfThere(pathBelow(r, dir, name));
    std::string directory = pathBelow(r, dir, "");
    if (!directory.empty() && directory != cleaned(r))
        rmdir(directory.c_str());
    return 0;
}

int vokdbMoveFiles(const char* root, const char* from, int fromApi, const char* to, int toApi)
{
    return moveFiles(root, from, fromApi, to, toApi) == MOVE_DONE ? 0 : 1;
}

int vokdbRebuild(const char* prefix)
{
    std::string root = prefix && *prefix ? prefix : "/";
    int oldApi = macroExpandNumber("%{_dbapi}");
    int newApi = macroExpandNumber("%{_dbapi_rebuild}");

    char* configured = macroExpandPath("%{_dbpath}", nullptr);
    if (configured == nullptr || *configured == '\0' || *configured == '%') {
        free(configured);
        logMessage(LOGPRI_DEBUG, "no dbpath has been set");
        return 1;
    }
    std::string cleanRoot = cleaned(root);
    // The database path below the root, and the same with the root.
    auto split = [&](const std::string& path, std::string& rooted, std::string& below) {
        rooted = takeText(macroExpandPath(root.c_str(), "/", path.c_str(), nullptr));
        below = (cleanRoot == "/") ? rooted : rooted.substr(std::min(rooted.size(), cleanRoot.size()));
        if (below.empty())
            below = "/";
        return underRoot(root, rooted);
    };
    std::string rootdbpath, dbpath;
    bool inside = split(configured, rootdbpath, dbpath);
    std::string configuredText = takeText(configured);

    std::string rebuildPath = takeText(macroExpandPath("%{_dbpath_rebuild}", nullptr));
    bool temporary = rebuildPath.empty() || rebuildPath[0] == '%' || rebuildPath == dbpath ||
                     rebuildPath == configuredText;
    if (temporary)
        rebuildPath = dbpath + "rebuilddb." + std::to_string(getpid());
    std::string newrootdbpath, newdbpath;
    inside = split(rebuildPath, newrootdbpath, newdbpath) && inside;
    if (!inside) {
        logMessage(logCode(kMsgDirectory, LOGPRI_ERR), _("database path %s lies outside the root %s\n"),
                   (newrootdbpath.empty() ? rootdbpath : newrootdbpath).c_str(), root.c_str());
        return 1;
    }

    logMessage(LOGPRI_DEBUG, "rebuilding database %s into %s\n", rootdbpath.c_str(), newrootdbpath.c_str());
    if (fileExists(newrootdbpath.c_str())) {
        logMessage(logCode(kMsgDirectory, LOGPRI_ERR), _("temporary database %s already exists\n"),
                   newrootdbpath.c_str());
        return 1;
    }
    logMessage(LOGPRI_DEBUG, "creating directory %s\n", newrootdbpath.c_str());
    if (Mkdir(newrootdbpath.c_str(), 0755) != 0) {
        logMessage(logCode(kMsgDirectory, LOGPRI_ERR), _("creating directory %s: %s\n"), newrootdbpath.c_str(),
                   strerror(errno));
        return 1;
    }

    int rc = 1;
    Database* olddb = nullptr;
    Database* newdb = nullptr;
    logMessage(LOGPRI_DEBUG, "opening old database with dbapi %d\n", oldApi);
    vokdbRebuilding = 1;
    int openRc = openDatabase(root.c_str(), dbpath.c_str(), oldApi, &olddb, O_RDONLY, 0644, DB_OPEN_MINIMAL);
    vokdbRebuilding = 0;
    if (openRc == 0 && olddb) {
        oldApi = olddb->api;
        logMessage(LOGPRI_DEBUG, "opening new database with dbapi %d\n", newApi);
        macroDefine(nullptr, "_vokdb_rebuild %{nil}", 0);
        openRc = openDatabase(root.c_str(), newdbpath.c_str(), newApi, &newdb, O_RDWR | O_CREAT, 0644, 0);
        if (openRc == 0 && newdb) {
            newApi = newdb->api;
            rc = copyPackages(olddb, newdb) ? 0 : 1;
        }
    }
    if (temporary) {
        if (olddb)
            olddb->removeEnvironment = 1;
        if (newdb)
            newdb->removeEnvironment = 1;
    }
    // The new database's last writes happen here.
    if (newdb && vokdbClose(newdb) != 0)
        rc = 1;
    vokdbClose(olddb);
    // The new files leave their transaction log behind: their pages must
    // not name places in a log that the database path does not have.
    if (newApi == kBerkeleyApi && fileExists(newrootdbpath.c_str())) {
        std::vector<std::string> files;
        for (int tag : listedTags()) {
            std::string name = indexFileName(tag, newApi);
            if (!name.empty())
                files.push_back(name);
        }
        if (dbiDetachFiles(newrootdbpath, files) != 0)
            rc = 1;
    }

    bool keepNew = false;
    if (rc == 0 && temporary) {
        MoveResult moved = moveFiles(root.c_str(), newdbpath.c_str(), newApi, dbpath.c_str(), oldApi);
        // The old log speaks of the files that are gone: it goes with the
        // environment it belongs to (unless a process is still in it).
        if (moved == MOVE_DONE && newApi == kBerkeleyApi)
            dbiDetachFiles(rootdbpath, {});
        if (moved != MOVE_DONE) {
            logMessage(LOGPRI_ERR, _("failed to replace old database with new database!\n"));
            rc = 1;
            if (moved == MOVE_STUCK) {
                logMessage(LOGPRI_ERR, _("replace files in %s with files from %s to recover"), dbpath.c_str(),
                           newdbpath.c_str());
                keepNew = true;
            }
        }
    }
    if (rc != 0 && !keepNew) {
        logMessage(LOGPRI_NOTICE, _("failed to rebuild database: original database remains in place\n"));
        vokdbRemoveFiles(root.c_str(), newdbpath.c_str(), newApi);
    }
    if (!keepNew && (rc != 0 || temporary) && fileExists(newrootdbpath.c_str())) {
        logMessage(LOGPRI_DEBUG, "removing directory %s\n", newrootdbpath.c_str());
        if (Rmdir(newrootdbpath.c_str()) != 0)
            logMessage(LOGPRI_ERR, _("failed to remove directory %s: %s\n"), newrootdbpath.c_str(), strerror(errno));
    }
    return rc;
}
