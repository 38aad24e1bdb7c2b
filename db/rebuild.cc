// Rebuilding the package database: a fresh database filled from the old
// one's headers, checked, and moved over the old one as one step.
#include "rebuild.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/file.h>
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

// Moving a new database over an old one. Renames of many files cannot be
// one step, so the move is recorded first: a journal in the database
// directory names the new folder, the apis and every file to move in, and
// holds a state byte (forward or back). With the journal in place the move
// can always be finished or undone, whatever point a crash stopped it at:
// every step below can run again from any state it leaves. The old files
// wait in the new folder under kSavedSuffix until every new file is in.
const char* const kJournalName = "rebuilddb.journal";
const char* const kJournalTemp = "rebuilddb.journal.new";
const char* const kJournalMagic = "vok database move 1\n";
const char* const kStateLabel = "state ";
constexpr char kForward = 'f';
constexpr char kBack = 'b';
// The rebuild's own folder: the database path followed by this and a pid.
const char* const kRebuildInfix = "rebuilddb.";

bool hasSuffix(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isDigits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Region files, the temporary file an index is created under, and the
// other files a Berkeley DB environment keeps beside its databases.
bool isEnvironmentFile(const std::string& name)
{
    return name.compare(0, 5, "__db.") == 0;
}

bool isLogFile(const std::string& name)
{
    return name.compare(0, 4, "log.") == 0 && isDigits(name.substr(4));
}

bool present(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The regular files of a directory, sorted.
std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (isRegularFile(dir + "/" + name))
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Makes what was written to a file, or the entries of a directory, last.
bool syncPath(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool moveFile(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

// Removes every regular file of a folder and the folder itself.
void removeFolder(const std::string& dir)
{
    for (const std::string& name : filesIn(dir))
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// The primary index file of an api: what a database cannot be without.
std::string primaryFileName(int api)
{
    return indexFileName(DBI_PACKAGES, api);
}

// One move of a new database (folder `from`) over an old one (folder `to`).
struct Move {
    std::string root;       // the root, as given
    std::string to;         // the database directory, with the root
    std::string from;       // the new database's folder, with the root
    std::string fromBelow;  // the same below the root, as the journal keeps it
    int fromApi = 0, toApi = 0;
    std::vector<std::string> files;  // the new files, by name

    std::string inDir(const std::string& name) const { return to + "/" + name; }
    std::string inNew(const std::string& name) const { return from + "/" + name; }
    std::string saved(const std::string& name) const { return from + "/" + name + kSavedSuffix; }
    bool isNewFile(const std::string& name) const
    {
        return std::binary_search(files.begin(), files.end(), name);
    }
    // A file of the old database in the directory: one that a new file
    // replaces, an index of the old api, or an environment's own file.
    bool isOldFile(const std::string& name) const
    {
        if (name == kJournalName || name == kJournalTemp)
            return false;
        if (isNewFile(name))
            return true;
        if (fromApi == kBerkeleyApi || toApi == kBerkeleyApi)
            if (isEnvironmentFile(name) || isLogFile(name))
                return true;
        for (int tag : listedTags())
            if (!isPseudoIndex(tag) && indexFileName(tag, toApi) == name)
                return true;
        return false;
    }
};

std::string journalText(const Move& m)
{
    std::string text = kJournalMagic;
    text += kStateLabel;
    text += kForward;
    text += "\nfrom " + m.fromBelow + "\napis " + std::to_string(m.fromApi) + " " + std::to_string(m.toApi) + "\n";
    for (const std::string& name : m.files)
        text += "file " + name + "\n";
    return text + "end\n";
}

off_t stateOffset()
{
    return static_cast<off_t>(strlen(kJournalMagic) + strlen(kStateLabel));
}

// Reads a journal back into m (its root and directory already set) and
// its state; false when it is not a whole journal of ours.
bool parseJournal(int fd, Move& m, char& state)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    if (n < 0 || text.compare(0, strlen(kJournalMagic), kJournalMagic) != 0)
        return false;
    std::istringstream in(text.substr(strlen(kJournalMagic)));
    std::string line;
    bool ended = false, haveFrom = false, haveApis = false;
    state = 0;
    while (std::getline(in, line)) {
        auto value = [&line](const char* label) {
            size_t len = strlen(label);
            return line.compare(0, len, label) == 0 ? line.substr(len) : std::string("\n");
        };
        if (ended)
            return false;
        if (std::string s = value(kStateLabel); s != "\n") {
            state = s.size() == 1 ? s[0] : 0;
        } else if (std::string from = value("from "); from != "\n") {
            m.fromBelow = from;
            haveFrom = true;
        } else if (std::string apis = value("apis "); apis != "\n") {
            haveApis = sscanf(apis.c_str(), "%d %d", &m.fromApi, &m.toApi) == 2;
        } else if (std::string name = value("file "); name != "\n") {
            // Plain names of this one folder only.
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
                return false;
            m.files.push_back(name);
        } else if (line == "end") {
            ended = true;
        } else {
            return false;
        }
    }
    std::sort(m.files.begin(), m.files.end());
    m.from = pathBelow(m.root, m.fromBelow, "");
    bool apisKnown = m.fromApi >= 0 && m.fromApi <= kBerkeleyApi && m.toApi >= 0 && m.toApi <= kBerkeleyApi;
    return ended && haveFrom && haveApis && apisKnown && !m.from.empty() && m.from != m.to &&
           (state == kForward || state == kBack);
}

// Puts the journal in place as one step (written whole under a temporary
// name, then linked, so that a journal already there is never replaced)
// and makes it last. The descriptor stays open, holding the journal's
// lock, so that no open elsewhere takes over the move while it runs; -1
// when the journal could not be put in place (then nothing was changed).
int writeJournal(const Move& m)
{
    std::string temp = m.inDir(kJournalTemp);
    std::string journal = m.inDir(kJournalName);
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    std::string text = journalText(m);
    bool written = flock(fd, LOCK_EX) == 0 &&
                   write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    bool placed = written && link(temp.c_str(), journal.c_str()) == 0;
    unlink(temp.c_str());
    if (placed && syncPath(m.to))
        return fd;
    if (placed)
        unlink(journal.c_str());
    close(fd);
    return -1;
}

bool setJournalState(int fd, char state)
{
    return pwrite(fd, &state, 1, stateOffset()) == 1 && fsync(fd) == 0;
}

// The journal goes once the files it describes are where they belong.
bool removeJournal(const Move& m)
{
    return syncPath(m.to) && syncPath(m.from) && unlink(m.inDir(kJournalName).c_str()) == 0 && syncPath(m.to);
}

// Puts every new file in place, the old ones aside first.
bool moveForward(const Move& m)
{
    for (const std::string& name : filesIn(m.to))
        if (!m.isNewFile(name) && m.isOldFile(name) && !moveFile(m.inDir(name), m.saved(name)))
            return false;
    for (const std::string& name : m.files) {
        // A new file still in its folder means the one of that name in the
        // directory is still the old one.
        if (!present(m.inNew(name)))
            continue;
        if (present(m.inDir(name)) && !moveFile(m.inDir(name), m.saved(name)))
            return false;
        if (!moveFile(m.inNew(name), m.inDir(name)))
            return false;
    }
    return true;
}

// Undoes moveForward from wherever it stopped.
bool moveBack(const Move& m)
{
    bool ok = true;
    for (auto name = m.files.rbegin(); name != m.files.rend(); ++name) {
        // A new file gone from its folder is in the directory.
        if (!present(m.inNew(*name)) && present(m.inDir(*name)) && !moveFile(m.inDir(*name), m.inNew(*name))) {
            ok = false;
            continue;
        }
        if (present(m.saved(*name)) && !moveFile(m.saved(*name), m.inDir(*name)))
            ok = false;
    }
    for (const std::string& file : filesIn(m.from)) {
        if (!hasSuffix(file, kSavedSuffix))
            continue;
        std::string name = file.substr(0, file.size() - strlen(kSavedSuffix));
        if (!m.isNewFile(name) && !moveFile(m.from + "/" + file, m.inDir(name)))
            ok = false;
    }
    return ok;
}

// Drops what is left of the old database and of the new folder's
// environment once the move is done.
void dropLeftovers(const Move& m)
{
    for (const std::string& name : filesIn(m.from))
        if (hasSuffix(name, kSavedSuffix) || isEnvironmentFile(name))
            unlink(m.inNew(name).c_str());
}

enum MoveResult { MOVE_DONE = 0, MOVE_UNDONE = 1, MOVE_STUCK = 2 };

// Runs a journaled move from its state; the journal's lock is held.
MoveResult runMove(const Move& m, int journal, char state)
{
    if (state == kForward) {
        if (moveForward(m) && removeJournal(m)) {
            dropLeftovers(m);
            return MOVE_DONE;
        }
        if (!setJournalState(journal, kBack))
            return MOVE_STUCK;
    }
    return moveBack(m) && removeJournal(m) ? MOVE_UNDONE : MOVE_STUCK;
}

// The move of vokdbMoveFiles; MOVE_UNDONE when it failed and both
// directories are as they were, MOVE_STUCK when even that failed (the
// journal then stays for the next open to finish the way back).
MoveResult moveFiles(const char* root, const char* from, int fromApi, const char* to, int toApi)
{
    Move m;
    m.root = root ? root : "/";
    m.fromBelow = from ? from : "";
    m.from = pathBelow(m.root, m.fromBelow, "");
    m.to = pathBelow(m.root, to ? to : "", "");
    m.fromApi = fromApi;
    m.toApi = toApi;
    if (m.from.empty() || m.to.empty() || m.from == m.to || m.fromBelow.find('\n') != std::string::npos)
        return MOVE_UNDONE;
    if (fromApi < 0 || fromApi > kBerkeleyApi || toApi < 0 || toApi > kBerkeleyApi)
        return MOVE_UNDONE;
    for (const std::string& name : filesIn(m.from)) {
        // A closed environment's region files stay behind; they would only
        // describe the folder the database was made in.
        if (isEnvironmentFile(name))
            unlink(m.inNew(name).c_str());
        else if (!hasSuffix(name, kSavedSuffix) && name.find('\n') == std::string::npos)
            m.files.push_back(name);
    }
    // Without a Packages file to move in, the old database would only lose
    // its files.
    if (!m.isNewFile(primaryFileName(fromApi)))
        return MOVE_UNDONE;
    // Renames work within one file system only; find that out while the
    // old database is still whole.
    struct stat fromStat, toStat;
    if (stat(m.from.c_str(), &fromStat) != 0 || stat(m.to.c_str(), &toStat) != 0 ||
        fromStat.st_dev != toStat.st_dev)
        return MOVE_UNDONE;
    for (const std::string& name : m.files)
        if (!syncPath(m.inNew(name)))
            return MOVE_UNDONE;
    if (!syncPath(m.from))
        return MOVE_UNDONE;
    int journal = writeJournal(m);
    if (journal < 0)
        return MOVE_UNDONE;
    MoveResult result = runMove(m, journal, kForward);
    close(journal);
    return result;
}

// The path of the rebuild folder of process pid for the database at
// rootdbpath; pid -1 gives the path up to the number.
std::string rebuildFolder(const std::string& rootdbpath, long pid)
{
    return rootdbpath + kRebuildInfix + (pid < 0 ? "" : std::to_string(pid));
}

bool isRebuildFolder(const std::string& path)
{
    size_t at = path.rfind(kRebuildInfix);
    return at != std::string::npos && path.find('/', at) == std::string::npos &&
           isDigits(path.substr(at + strlen(kRebuildInfix)));
}

// Whether pid names a live process other than this one (which knows what
// its own folders are for).
bool otherProcessAlive(long pid)
{
    return pid != static_cast<long>(getpid()) && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// A rebuild holds its folder locked for as long as it runs.
struct FolderLock {
    int fd = -1;
    FolderLock() = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock()
    {
        if (fd >= 0)
            close(fd);
    }
    bool take(const std::string& folder, bool wait)
    {
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0 && flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0;
    }
};

// Finishes (or undoes) a move that the journal in the directory records;
// false when it could not be.
bool finishJournal(const std::string& root, const std::string& dir)
{
    std::string path = dir + "/" + kJournalName;
    auto ownersOnly = [&dir] {
        logMessage(logCode(kMsgDirectory, LOGPRI_ERR),
                   _("database %s is in the middle of a rebuild that only its owner can finish\n"), dir.c_str());
        return false;
    };
    auto unreadable = [&path] {
        logMessage(logCode(kMsgDirectory, LOGPRI_ERR), _("cannot read the journal %s of an interrupted rebuild\n"),
                   path.c_str());
        return false;
    };
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return true;
    // Only a process that may change the directory can finish the move;
    // any other must not read the database meanwhile.
    if (fd < 0)
        return errno == EACCES || errno == EROFS ? ownersOnly() : unreadable();
    // A move under way in a live process holds the lock until it is done.
    struct stat st;
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
        close(fd);
        return true;
    }
    if (access(dir.c_str(), W_OK) != 0) {
        close(fd);
        return ownersOnly();
    }
    Move m;
    m.root = root;
    m.to = dir;
    char state = 0;
    if (!parseJournal(fd, m, state)) {
        close(fd);
        return unreadable();
    }
    if (state == kForward)
        logMessage(logCode(kMsgDirectory, LOGPRI_WARNING),
                   _("finishing the interrupted rebuild of database %s from %s\n"), dir.c_str(), m.from.c_str());
    else
        logMessage(logCode(kMsgDirectory, LOGPRI_WARNING),
                   _("undoing the interrupted rebuild of database %s from %s\n"), dir.c_str(), m.from.c_str());
    MoveResult result = runMove(m, fd, state);
    close(fd);
    if (result == MOVE_STUCK) {
        logMessage(LOGPRI_ERR, _("failed to replace old database with new database!\n"));
        logMessage(LOGPRI_ERR, _("replace files in %s with files from %s to recover"), dir.c_str(),
                   m.from.c_str());
        return false;
    }
    // A rebuild's own folder goes; any other folder only loses what the
    // move left in it.
    if (isRebuildFolder(m.from))
        removeFolder(m.from);
    else
        dropLeftovers(m);
    return true;
}

// Removes the folders of rebuilds that died before their move began (or
// after it ended); the database beside them is whole.
void removeLeftoverFolders(const std::string& rootdbpath)
{
    std::string prefix = rebuildFolder(rootdbpath, -1);
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos)
        return;
    std::string parent = slash == 0 ? "/" : prefix.substr(0, slash);
    std::string stem = prefix.substr(slash + 1);
    DIR* d = opendir(parent.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> folders;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, stem.size(), stem) != 0 || !isDigits(name.substr(stem.size())))
            continue;
        std::string path = prefix.substr(0, slash + 1) + name;
        struct stat st;
        long pid = strtol(name.c_str() + stem.size(), nullptr, 10);
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !otherProcessAlive(pid))
            folders.push_back(path);
    }
    closedir(d);
    for (const std::string& folder : folders) {
        FolderLock lock;
        if (!lock.take(folder, false))
            continue;
        // Without a Packages file beside it, the folder may hold the only
        // copy of a database.
        if (!present(rootdbpath + "/" + primaryFileName(kBerkeleyApi)) && !present(rootdbpath + "/" + primaryFileName(1))) {
            logMessage(LOGPRI_ERR, _("replace files in %s with files from %s to recover"), rootdbpath.c_str(),
                       folder.c_str());
            continue;
        }
        logMessage(logCode(kMsgDirectory, LOGPRI_WARNING), _("removing leftover rebuild directory %s\n"),
                   folder.c_str());
        removeFolder(folder);
    }
}

// Index files without their Packages file: what a lost primary leaves.
bool indexesWithoutPackages(const std::string& dir)
{
    if (present(dir + "/" + primaryFileName(kBerkeleyApi)) || present(dir + "/" + primaryFileName(1)))
        return false;
    for (int tag : listedTags())
        for (int api : {1, kBerkeleyApi})
            if (tag != DBI_PACKAGES && !isPseudoIndex(tag) && isRegularFile(dir + "/" + indexFileName(tag, api)))
                return true;
    return false;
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
    }
    std::string directory = pathBelow(r, dir, "");
    // The environment's files are whatever Berkeley DB made: region files,
    // logs, an index's temporary file.
    if (api == kBerkeleyApi && !directory.empty())
        for (const std::string& name : filesIn(directory))
            if (isEnvironmentFile(name) || isLogFile(name))
                names.push_back(name);
    for (const std::string& name : names)
        unlinkIfThere(pathBelow(r, dir, name));
    if (!directory.empty() && directory != cleaned(r))
        rmdir(directory.c_str());
    return 0;
}

int vokdbMoveFiles(const char* root, const char* from, int fromApi, const char* to, int toApi)
{
    return moveFiles(root, from, fromApi, to, toApi) == MOVE_DONE ? 0 : 1;
}

int vokdbRecoverRebuild(const char* root, const char* home, int mode)
{
    std::string r = root && *root ? root : "/";
    std::string dir = pathBelow(r, home ? home : "", "");
    struct stat st;
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    if (!finishJournal(r, dir))
        return 1;
    // A journal that was never put in place belongs to a move that never
    // began, unless its writer still holds it.
    std::string temp = dir + "/" + kJournalTemp;
    int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlink(temp.c_str());
        close(fd);
    }
    removeLeftoverFolders(dir);
    if ((mode & O_CREAT) && indexesWithoutPackages(dir)) {
        logMessage(logCode(kMsgDirectory, LOGPRI_ERR),
                   _("database %s has index files but no Packages: not starting a new database beside them\n"),
                   dir.c_str());
        return 1;
    }
    return 0;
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
    FolderLock folderLock;
    folderLock.take(newrootdbpath, true);

    int rc = 1;
    Database* olddb = nullptr;
    Database* newdb = nullptr;
    logMessage(LOGPRI_DEBUG, "opening old database with dbapi %d\n", oldApi);
    vokdbRebuilding = 1;
    int openRc = openDatabase(root.c_str(), dbpath.c_str(), oldApi, &olddb, O_RDONLY, 0644, DB_OPEN_MINIMAL);
    vokdbRebuilding = 0;
    // From before the old database is read until the new one is in its
    // place, a writer of another process waits: what it wrote meanwhile
    // would go into the files the move replaces.
    DbiWriterHold* writerHold = nullptr;
    if (openRc == 0 && olddb && olddb->api == kBerkeleyApi)
        openRc = dbiHoldWriter(olddb, &writerHold);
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
        dbiReleaseWriter(writerHold);
        writerHold = nullptr;
        vokdbClose(olddb);
        olddb = nullptr;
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
    dbiReleaseWriter(writerHold);
    vokdbClose(olddb);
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
