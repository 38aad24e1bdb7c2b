// The Berkeley DB backend: each index is a Berkeley DB database inside an
// environment that the indexes of one Database share.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <db.h>

#include "i18n.h"
#include "url.h"
#include "voklog.h"
#include "vokmacro.h"
#include "voktag.h"
#include "vokutil.h"
#include "vokdb.h"
#include "dbi_internal.h"

namespace {

constexpr int kDbErrorMessage = logCode(127, LOGPRI_ERR);
constexpr int kLockMessage = logCode(27, LOGPRI_ERR);
constexpr int kLockWarning = logCode(27, LOGPRI_WARNING) | 0x02000000;
constexpr unsigned int kPrivateCursor = DBI_ITERATOR;
constexpr long kDefaultShmKey = 0x44631380;

// Berkeley DB errors are printed; a few expected results are exempt.
int db3Printing = 1;

int db3CheckError(DbIndex* dbi, const char* label, int rc, int print)
{
    // A lock conflict inside a change is not the caller's failure: the
    // change is undone and made again.
    Database* db = dbi ? dbi->database : nullptr;
    if ((rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED) && db && db->txn) {
        if (db->txnFailed == 0)
            db->txnFailed = rc;
        print = 0;
    }
    if (print && rc) {
        int api = dbi ? dbi->api : DB_VERSION_MAJOR;
        if (label)
            logMessage(kDbErrorMessage, _("db%d error(%d) from %s: %s\n"), api, rc, label, db_strerror(rc));
        else
            logMessage(kDbErrorMessage, _("db%d error(%d): %s\n"), api, rc, db_strerror(rc));
    }
    return rc;
}

int noFsync(int)
{
    return 0;
}

DB* handleOf(DbIndex* dbi)
{
    return static_cast<DB*>(dbi->handle);
}

// The concurrent data store's cursor rules hold in an environment that was
// opened with it, not in a transactional one an index with "cdb" joined.
bool usesCdb(DbIndex* dbi)
{
    return dbi->usedbenv && (dbi->eflags & DB_INIT_CDB) && !(dbi->database && dbi->database->transactional);
}

// Whether writes to the index belong to a transaction: a writable handle in
// a transactional environment.
bool isTransactional(DbIndex* dbi)
{
    return dbi->usedbenv && dbi->database && dbi->database->transactional && !(dbi->oflags & DB_RDONLY);
}

DB_TXN* currentTxn(DbIndex* dbi)
{
    return dbi->database ? static_cast<DB_TXN*>(dbi->database->txn) : nullptr;
}

// A read inside a change takes the write lock at once: the change writes
// what it reads, and two changes that both hold read locks on a page would
// each wait for the other.
u_int32_t readFlags(DbIndex* dbi)
{
    return currentTxn(dbi) && isTransactional(dbi) ? DB_RMW : 0;
}

// The one writer's lock of an environment.
DBT writerLockObject()
{
    static const char kWriterLock[] = "vokdb writer";
    DBT object;
    memset(&object, 0, sizeof object);
    object.data = const_cast<char*>(kWriterLock);
    object.size = sizeof kWriterLock - 1;
    return object;
}

bool packagesStillInPlace(Database* db);

// A transaction that writes: it first takes the one writer's lock of the
// environment, so that writing processes go one after the other instead
// of each holding pages the others need (released when it ends).
int beginWriteTxn(DbIndex* dbi, DB_ENV* env, DB_TXN** txnp)
{
    DB_TXN* txn = nullptr;
    int rc = db3CheckError(dbi, "dbenv->txn_begin", env->txn_begin(env, nullptr, &txn, 0), db3Printing);
    if (rc)
        return rc;
    DBT object = writerLockObject();
    DB_LOCK lock;
    rc = db3CheckError(dbi, "dbenv->lock_get", env->lock_get(env, txn->id(txn), 0, &object, DB_LOCK_WRITE, &lock),
                       db3Printing);
    if (rc == 0 && !packagesStillInPlace(dbi ? dbi->database : nullptr))
        rc = 1;
    if (rc) {
        txn->abort(txn);
        return rc;
    }
    *txnp = txn;
    return 0;
}

// The transaction each open cursor of a transactional index works in. A
// write cursor opened outside a change gets a transaction of its own, which
// commits when the cursor closes.
struct CursorTxn {
    DbIndex* dbi;
    DB_TXN* txn;
    bool owned;
};
std::map<DBC*, CursorTxn> cursorTxns;

// Environments whose files a rebuild of another process replaced: their
// log is gone from the directory, and a checkpoint would open (and write
// into) the new environment's log under the same name.
std::set<DB_ENV*> replacedEnvironments;

struct IndexPaths {
    std::string dbhome;
    std::string dbfile;  // empty for a temporary index
    std::string name;    // the index name
};

// Where the index lives: its own root and home options, else the
// database's; "/" and any root while the database works inside its chroot
// count as none.
IndexPaths indexPaths(DbIndex* dbi)
{
    Database* db = dbi->database;
    const char* root = dbi->root ? dbi->root : (db ? db->root : nullptr);
    if (root && strcmp(root, "/") == 0)
        root = nullptr;
    if (db && db->chrootDone)
        root = nullptr;
    const char* home = dbi->home ? dbi->home : (db ? db->home : nullptr);
    char* url = macroBuildPath(root, home, nullptr);
    const char* path = url;
    urlPath(url, &path);
    IndexPaths paths;
    paths.dbhome = path ? path : "";
    free(url);
    paths.name = vokTagName(dbi->tag);
    if (!dbi->temporary)
        paths.dbfile = dbi->file ? dbi->file : paths.name;
    return paths;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether the Packages file the database has open is still the one at its
// path. A rebuild in another process moves new files in while this one
// waits for the writer's lock; what it would write then goes into files
// that are gone.
bool packagesStillInPlace(Database* db)
{
    int slot = dbiSlotOfTag(DBI_PACKAGES);
    DbIndex* packages = db && slot >= 0 && slot < db->slotCount ? db->slots[slot] : nullptr;
    DB* handle = packages ? static_cast<DB*>(packages->handle) : nullptr;
    if (handle == nullptr || packages->temporary)
        return true;
    int fd = -1;
    struct stat open, named;
    if (handle->fd(handle, &fd) != 0 || fd < 0 || fstat(fd, &open) != 0)
        return true;
    IndexPaths paths = indexPaths(packages);
    std::string path = paths.dbhome + "/" + paths.dbfile;
    if (stat(path.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino)
        return true;
    logMessage(kDbErrorMessage, _("database %s was rebuilt by another process; reopen it\n"), paths.dbhome.c_str());
    replacedEnvironments.insert(static_cast<DB_ENV*>(db->environment));
    return false;
}

void applyEnvironmentSettings(DbIndex* dbi, DB_ENV* env)
{
    Database* db = dbi->database;
    env->set_errcall(env, nullptr);
    env->set_errfile(env, db->errfile);
    env->set_errpfx(env, db->errpfx);
    env->set_verbose(env, DB_VERB_DEADLOCK, (dbi->verbose & DB_VERB_DEADLOCK) ? 1 : 0);
    env->set_verbose(env, DB_VERB_RECOVERY, (dbi->verbose & DB_VERB_RECOVERY) ? 1 : 0);
    env->set_verbose(env, DB_VERB_WAITSFOR, (dbi->verbose & DB_VERB_WAITSFOR) ? 1 : 0);
}

void setTmpDir(DbIndex* dbi, DB_ENV* env)
{
    if (dbi->tmpdir == nullptr)
        return;
    const char* root = dbi->root ? dbi->root : dbi->database->root;
    char* tmpdir = macroBuildPath(root, dbi->tmpdir, nullptr);
    env->set_tmp_dir(env, tmpdir);
    free(tmpdir);
}

int db3OpenEnvironment(DbIndex* dbi, const char* dbhome, const char* dbfile, DB_ENV** envp)
{
    Database* db = dbi->database;
    if (db->errfile == nullptr)
        db->errfile = stderr;
    int eflags = dbi->oeflags | dbi->eflags;
    if (DB_JOINENV != 0 && (eflags & DB_JOINENV))
        eflags = DB_JOINENV;
    if (dbfile)
        logMessage(LOGPRI_DEBUG, "opening  db environment %s/%s %s\n", dbhome, dbfile, dbiFlagsToText(eflags, 1));
    if ((eflags & DB_SYSTEM_MEM) && dbi->shmkey == 0)
        dbi->shmkey = kDefaultShmKey;
    dbi->ecflags = 0;

    DB_ENV* env = nullptr;
    int rc = db3CheckError(dbi, "db_env_create", db_env_create(&env, dbi->ecflags), db3Printing);
    if (rc || env == nullptr)
        return rc ? rc : -2;
    applyEnvironmentSettings(dbi, env);
    rc = db3CheckError(dbi, "dbenv->set_mp_mmapsize",
                       env->set_mp_mmapsize(env, static_cast<size_t>(dbi->mpMmapsize)), db3Printing);
    if (rc == 0)
        rc = db3CheckError(dbi, "dbenv->set_cachesize",
                           env->set_cachesize(env, 0, static_cast<u_int32_t>(dbi->mpSize), 0), db3Printing);
    if (rc == 0 && dbi->nofsync)
        rc = db3CheckError(dbi, "db_env_set_func_fsync", db_env_set_func_fsync(noFsync), db3Printing);
    if (rc == 0 && dbi->shmkey)
        rc = db3CheckError(dbi, "dbenv->set_shm_key", env->set_shm_key(env, dbi->shmkey), db3Printing);
    // Without a detector a change and a reader of another process that wait
    // for each other would wait for ever; the one holding the most write
    // locks is undone: the change, which is then made again (a reader holds
    // none, so its walk is never the one cut short).
    if (rc == 0 && (eflags & DB_INIT_LOCK))
        rc = db3CheckError(dbi, "dbenv->set_lk_detect",
                           env->set_lk_detect(env, static_cast<u_int32_t>(dbi->lkDetect ? dbi->lkDetect
                                                                                       : DB_LOCK_DEFAULT)),
                           db3Printing);
    if (rc == 0 && (eflags & DB_INIT_LOG) && dbi->logAutoremove)
        rc = db3CheckError(dbi, "dbenv->log_set_config", env->log_set_config(env, DB_LOG_AUTO_REMOVE, 1),
                           db3Printing);
    if (rc == 0)
        setTmpDir(dbi, env);
    if (rc == 0) {
        if (eflags & DB_REGISTER) {
            // One environment in the directory for every process that opens
            // it, so that their locks meet. Recovery (and with it the
            // region's creation) needs the create flag.
            eflags &= ~DB_PRIVATE;
            eflags |= DB_CREATE;
        } else {
            // A private environment lives in this process's memory: there
            // is never one to join, so it is always made, even beside region
            // files that some other process left in the directory.
            eflags |= DB_PRIVATE | DB_CREATE;
        }
        rc = db3CheckError(dbi, "dbenv->open",
                           env->open(env, dbhome, static_cast<u_int32_t>(eflags), dbi->perms), db3Printing);
    }
    if (rc) {
        env->close(env, 0);
        return rc;
    }
    db->transactional = (eflags & DB_INIT_TXN) != 0;
    *envp = env;
    return 0;
}

// The environment is never removed here (whatever teardown and the
// database's remove switch say): removing it unlinks every "__db.*" file of
// the directory, the regions and registry other processes work in and the
// files Berkeley DB creates new databases under before it renames them. A
// rebuild that owns its directory removes that environment itself.
int db3CloseEnvironment(DbIndex* dbi, const char* dbhome, const char* dbfile)
{
    Database* db = dbi->database;
    DB_ENV* env = static_cast<DB_ENV*>(db->environment);
    // A writer leaves its changes in the files, so that recovery has little
    // to do and the log files before this point can go.
    int access = db->mode & O_ACCMODE;
    bool replaced = replacedEnvironments.erase(env) != 0;
    if (db->transactional && (access == O_RDWR || access == O_WRONLY) && !replaced)
        db3CheckError(dbi, "dbenv->txn_checkpoint", env->txn_checkpoint(env, 0, 0, 0), db3Printing);
    int rc = db3CheckError(dbi, "dbenv->close", env->close(env, 0), db3Printing);
    db->transactional = 0;
    if (dbfile)
        logMessage(LOGPRI_DEBUG, "closed   db environment %s/%s\n", dbhome, dbfile);
    return rc;
}

// Verifies a closed index file in an environment of its own.
int db3VerifyFile(DbIndex* dbi, const IndexPaths& paths)
{
    DB_ENV* env = nullptr;
    int rc = db3CheckError(dbi, "db_env_create", db_env_create(&env, 0), db3Printing);
    if (rc || env == nullptr)
        return rc ? rc : -2;
    applyEnvironmentSettings(dbi, env);
    setTmpDir(dbi, env);
    rc = db3CheckError(dbi, "dbenv->open",
                       env->open(env, paths.dbhome.c_str(), DB_CREATE | DB_USE_ENVIRON | DB_INIT_MPOOL | DB_PRIVATE, 0),
                       db3Printing);
    if (rc == 0) {
        DB* db = nullptr;
        rc = db3CheckError(dbi, "db_create", db_create(&db, env, 0), db3Printing);
        if (rc == 0) {
            std::string file = paths.dbhome + "/" + paths.dbfile;
            // verify releases the handle whatever its result.
            rc = db3CheckError(dbi, "db->verify", db->verify(db, file.c_str(), nullptr, nullptr, 0), db3Printing);
            logMessage(LOGPRI_DEBUG, "verified db index       %s/%s\n", paths.dbhome.c_str(), paths.dbfile.c_str());
        }
    }
    int xx = db3CheckError(dbi, "dbenv->close", env->close(env, 0), db3Printing);
    return rc ? rc : xx;
}

int closeCursor(DbIndex* dbi, DBC* cursor);

int db3close(DbIndex* dbi, unsigned int /*flags*/)
{
    Database* db = dbi->database;
    IndexPaths paths = indexPaths(dbi);
    int rc = 0;
    if (dbi->rmw) {
        DBC* cursor = static_cast<DBC*>(dbi->rmw);
        dbi->rmw = nullptr;
        rc = closeCursor(dbi, cursor);
    }
    if (DB* handle = handleOf(dbi)) {
        dbi->handle = nullptr;
        // A reader writes nothing back: the pages in a shared cache that
        // are dirty are a writer's, for the writer to write.
        u_int32_t closeFlags = (dbi->oflags & DB_RDONLY) ? DB_NOSYNC : 0;
        int xx = db3CheckError(dbi, "db->close", handle->close(handle, closeFlags), db3Printing);
        if (xx && rc == 0)
            rc = xx;
        logMessage(LOGPRI_DEBUG, "closed   db index       %s/%s\n", paths.dbhome.c_str(),
                   paths.dbfile.empty() ? paths.name.c_str() : paths.dbfile.c_str());
    }
    if (dbi->usedbenv && db && db->environment) {
        if (db->envUsers == 1) {
            int xx = db3CloseEnvironment(dbi, paths.dbhome.c_str(),
                                         paths.dbfile.empty() ? paths.name.c_str() : paths.dbfile.c_str());
            db->environment = nullptr;
            if (xx && rc == 0)
                rc = xx;
        }
        db->envUsers--;
    }
    if (dbi->verify && !dbi->temporary) {
        int xx = db3VerifyFile(dbi, paths);
        if (xx && rc == 0)
            rc = xx;
    }
    dbiFree(dbi);
    return rc;
}

// The whole-file record lock that keeps a second writing process out.
int db3LockFile(DbIndex* dbi, const IndexPaths& paths)
{
    DB* handle = handleOf(dbi);
    int fd = -1;
    int rc = db3CheckError(dbi, "db->fd", handle->fd(handle, &fd), db3Printing);
    if (rc || fd < 0)
        return 1;
    bool writer = (dbi->mode & O_ACCMODE) == O_WRONLY || (dbi->mode & O_ACCMODE) == O_RDWR;
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = writer ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) == 0) {
        logMessage(LOGPRI_DEBUG, "locked   db index       %s/%s\n", paths.dbhome.c_str(), paths.dbfile.c_str());
        return 0;
    }
    // Readers of a concurrent-data-store environment go on beside a
    // writer; a writer never shares the file with another one.
    bool soft = usesCdb(dbi) && !writer;
    logMessage(soft ? kLockWarning : kLockMessage, _("cannot get %s lock on %s/%s\n"),
               writer ? _("exclusive") : _("shared"), paths.dbhome.c_str(), paths.dbfile.c_str());
    return soft ? 0 : 1;
}

int db3open(Database* db, int tag, DbIndex** dbip)
{
    DbIndex* dbi = dbiNew(db, tag);
    dbi->api = db3vec.major;
    IndexPaths paths = indexPaths(dbi);
    const std::string& dbhome = paths.dbhome;

    int oflags = (dbi->oeflags | dbi->oflags) & ~DB_TRUNCATE;
    if (dbi->temporary) {
        oflags |= DB_CREATE;
        oflags &= ~DB_RDONLY;
        dbi->oeflags |= DB_CREATE;
        dbi->oflags &= ~DB_RDONLY;
    } else {
        int access = dbi->mode & O_ACCMODE;
        if (access != O_WRONLY && access != O_RDWR)
            oflags |= DB_RDONLY;
        if (dbi->mode & O_CREAT) {
            oflags |= DB_CREATE;
            dbi->oeflags |= DB_CREATE;
        }
    }

    if (dbi->usedbenv) {
        bool isPrivate = (dbi->eflags & DB_PRIVATE) != 0;
        if (::access(dbhome.c_str(), W_OK) != 0) {
            if (!isPrivate) {
                dbi->eflags |= DB_JOINENV;
                dbi->oeflags &= ~(DB_CREATE | DB_THREAD);
                dbi->usedbenv = 0;
            } else {
                dbi->eflags &= ~DB_JOINENV;
            }
            if (dbi->temporary) {
                oflags |= DB_CREATE;
                oflags &= ~DB_RDONLY;
                dbi->oflags &= ~DB_RDONLY;
            } else {
                oflags &= ~DB_CREATE;
                oflags |= DB_RDONLY;
                dbi->oflags |= DB_RDONLY;
            }
        } else if (!exists(dbhome + "/__db.001")) {
            dbi->oeflags |= DB_CREATE;
            dbi->eflags &= ~DB_JOINENV;
        } else if (!isPrivate) {
            dbi->eflags |= DB_JOINENV;
            dbi->oeflags &= ~(DB_CREATE | DB_THREAD);
        } else {
            dbi->eflags &= ~DB_JOINENV;
        }
    }

    if ((oflags & DB_CREATE) && (oflags & DB_RDONLY)) {
        std::string dbf = dbhome + "/" + (paths.dbfile.empty() ? paths.name : paths.dbfile);
        if (!exists(dbf))
            oflags &= ~DB_RDONLY;
        else
            oflags &= ~DB_CREATE;
        if (!(oflags & DB_RDONLY) && ::access(dbf.c_str(), W_OK) == 0)
            dbi->oflags &= ~DB_RDONLY;
        else
            dbi->oflags |= DB_RDONLY;
    }
    if (oflags & DB_RDONLY) {
        dbi->verify = 0;
        dbi->oflags |= DB_RDONLY;
    }

    int rc = 0;
    DB_ENV* env = nullptr;
    bool ownsLock = !dbi->usedbenv;
    if (dbi->usedbenv) {
        if (db->environment) {
            env = static_cast<DB_ENV*>(db->environment);
            db->envUsers++;
        } else {
            rc = db3OpenEnvironment(dbi, dbhome.c_str(), paths.dbfile.empty() ? nullptr : paths.dbfile.c_str(), &env);
            if (rc == 0) {
                db->environment = env;
                db->envUsers = 1;
                // The index that makes the environment (Packages) guards
                // the whole database.
                ownsLock = true;
            }
        }
    }
    logMessage(LOGPRI_DEBUG, "opening  db index       %s/%s %s mode=0x%x\n", dbhome.c_str(),
               paths.dbfile.empty() ? paths.name.c_str() : paths.dbfile.c_str(), dbiFlagsToText(oflags, 0),
               static_cast<unsigned int>(dbi->mode));

    DB* handle = nullptr;
    if (rc == 0)
        rc = db3CheckError(dbi, "db_create", db_create(&handle, env, static_cast<u_int32_t>(dbi->cflags)),
                           db3Printing);
    dbi->handle = handle;
    if (rc == 0) {
        if (rc == 0 && dbi->lorder)
            rc = db3CheckError(dbi, "db->set_lorder", handle->set_lorder(handle, dbi->lorder), db3Printing);
        if (rc == 0 && dbi->cachesize)
            rc = db3CheckError(dbi, "db->set_cachesize",
                               handle->set_cachesize(handle, 0, static_cast<u_int32_t>(dbi->cachesize), 0),
                               db3Printing);
        if (rc == 0 && dbi->pagesize)
            rc = db3CheckError(dbi, "db->set_pagesize",
                               handle->set_pagesize(handle, static_cast<u_int32_t>(dbi->pagesize)), db3Printing);
        // Applies to files this open creates; an existing file keeps what
        // it was made with.
        if (rc == 0 && dbi->chksum)
            rc = db3CheckError(dbi, "db->set_flags", handle->set_flags(handle, DB_CHKSUM), db3Printing);
        if (rc == 0 && (oflags & DB_CREATE)) {
            switch (dbi->type) {
            case DB_BTREE:
                if (dbi->btFlags)
                    rc = db3CheckError(dbi, "db->set_bt_flags",
                                       handle->set_flags(handle, static_cast<u_int32_t>(dbi->btFlags)), db3Printing);
                break;
            case DB_RECNO:
                if (rc == 0 && dbi->reDelim)
                    rc = db3CheckError(dbi, "db->set_re_selim", handle->set_re_delim(handle, dbi->reDelim),
                                       db3Printing);
                if (rc == 0 && dbi->reLen)
                    rc = db3CheckError(dbi, "db->set_re_len",
                                       handle->set_re_len(handle, static_cast<u_int32_t>(dbi->reLen)), db3Printing);
                if (rc == 0 && dbi->rePad)
                    rc = db3CheckError(dbi, "db->set_re_pad", handle->set_re_pad(handle, dbi->rePad), db3Printing);
                if (rc == 0 && dbi->reSource)
                    rc = db3CheckError(dbi, "db->set_re_source", handle->set_re_source(handle, dbi->reSource),
                                       db3Printing);
                break;
            case DB_QUEUE:
                if (dbi->qExtentsize)
                    rc = db3CheckError(dbi, "db->set_q_extentsize",
                                       handle->set_q_extentsize(handle, static_cast<u_int32_t>(dbi->qExtentsize)),
                                       db3Printing);
                break;
            default:
                if (rc == 0 && dbi->hFfactor)
                    rc = db3CheckError(dbi, "db->set_h_ffactor",
                                       handle->set_h_ffactor(handle, static_cast<u_int32_t>(dbi->hFfactor)),
                                       db3Printing);
                if (rc == 0 && dbi->hNelem)
                    rc = db3CheckError(dbi, "db->set_h_nelem",
                                       handle->set_h_nelem(handle, static_cast<u_int32_t>(dbi->hNelem)), db3Printing);
                if (rc == 0 && dbi->hFlags)
                    rc = db3CheckError(dbi, "db->set_h_flags",
                                       handle->set_flags(handle, static_cast<u_int32_t>(dbi->hFlags)), db3Printing);
                break;
            }
        }
    }
    if (rc == 0) {
        // Inside an environment the file is named relative to its home:
        // the environment's regions outlive the processes and keep the
        // names, and a directory reached by another path (moved, copied,
        // below another root) must not send writes to the old place. An
        // index with a home of its own keeps its whole path.
        const char* envHome = nullptr;
        if (env)
            env->get_home(env, &envHome);
        bool inEnvHome = envHome && dbhome == envHome;
        std::string file = inEnvHome ? paths.dbfile : dbhome + "/" + paths.dbfile;
        // A writer's handle is transactional: its creation is one step, and
        // writes outside a change commit on their own.
        int openFlags = oflags;
        if (isTransactional(dbi))
            openFlags |= DB_AUTO_COMMIT;
        int result = handle->open(handle, nullptr, dbi->temporary ? nullptr : file.c_str(), nullptr,
                                  static_cast<DBTYPE>(dbi->type), static_cast<u_int32_t>(openFlags), dbi->perms);
        rc = db3CheckError(dbi, "db->open", result, result > 0 ? 0 : db3Printing);
        if (rc == 0 && dbi->type == DB_UNKNOWN) {
            DBTYPE found = DB_UNKNOWN;
            if (handle->get_type(handle, &found) == 0)
                dbi->type = found;
        }
    }
    if (rc == 0) {
        if (usesCdb(dbi) && dbi->rmwcursor) {
            DBC* cursor = nullptr;
            u_int32_t cflags = (oflags & DB_RDONLY) ? 0 : DB_WRITECURSOR;
            rc = db3CheckError(dbi, "db->cursor", handle->cursor(handle, nullptr, &cursor, cflags), db3Printing);
            dbi->rmw = cursor;
        }
        // A temporary index has no file to lock.
        if (rc == 0 && dbi->lockdbfd && !dbi->temporary && ownsLock)
            rc = db3LockFile(dbi, paths);
    }

    if (rc == 0) {
        dbi->backend = &db3vec;
        *dbip = dbi;
    } else {
        dbi->verify = 0;
        db3close(dbi, 0);
    }
    return rc;
}

int db3sync(DbIndex* dbi, unsigned int flags)
{
    DB* handle = handleOf(dbi);
    if (handle == nullptr)
        return 0;
    // Inside a change the commit's log flush makes it durable; writing the
    // files now would only cost their syncs.
    if (currentTxn(dbi))
        return 0;
    return db3CheckError(dbi, "db->sync", handle->sync(handle, flags), db3Printing);
}

u_int32_t cursorFlags(DbIndex* dbi, unsigned int flags)
{
    if ((flags & DBI_WRITECURSOR) && usesCdb(dbi) && !(dbi->oflags & DB_RDONLY))
        return DB_WRITECURSOR;
    return 0;
}

// A cursor in the change under way, or for a write cursor outside one in
// a transaction of its own.
int openCursor(DbIndex* dbi, const char* label, unsigned int flags, DBC** cursorp)
{
    DB* handle = handleOf(dbi);
    *cursorp = nullptr;
    DB_TXN* txn = nullptr;
    bool owned = false;
    if (isTransactional(dbi)) {
        txn = currentTxn(dbi);
        if (txn == nullptr && (flags & DBI_WRITECURSOR)) {
            int rc = beginWriteTxn(dbi, static_cast<DB_ENV*>(dbi->database->environment), &txn);
            if (rc)
                return rc;
            owned = true;
        }
    }
    DBC* cursor = nullptr;
    int rc = db3CheckError(dbi, label, handle->cursor(handle, txn, &cursor, cursorFlags(dbi, flags)), db3Printing);
    if (rc) {
        if (owned)
            txn->abort(txn);
        return rc;
    }
    if (txn)
        cursorTxns[cursor] = CursorTxn{dbi, txn, owned};
    *cursorp = cursor;
    return 0;
}

int closeCursor(DbIndex* dbi, DBC* cursor)
{
    int rc = db3CheckError(dbi, "dbcursor->c_close", cursor->close(cursor), db3Printing);
    auto found = cursorTxns.find(cursor);
    if (found == cursorTxns.end())
        return rc;
    CursorTxn ct = found->second;
    cursorTxns.erase(found);
    if (!ct.owned)
        return rc;
    if (rc) {
        ct.txn->abort(ct.txn);
        return rc;
    }
    return db3CheckError(dbi, "dbtxn->commit", ct.txn->commit(ct.txn, 0), db3Printing);
}

int db3c_open(DbIndex* dbi, DbCursor* cursorp, unsigned int flags)
{
    DB* handle = handleOf(dbi);
    if (handle == nullptr)
        return -2;
    if (flags & kPrivateCursor) {
        DBC* cursor = nullptr;
        int rc = openCursor(dbi, "db->cursor", flags, &cursor);
        *cursorp = cursor;
        return rc;
    }
    if (!dbi->usecursors) {
        *cursorp = nullptr;
        return 0;
    }
    // A shared cursor left open outside the change under way would write
    // beside it: it is replaced by one inside.
    if (dbi->rmw && currentTxn(dbi)) {
        auto found = cursorTxns.find(static_cast<DBC*>(dbi->rmw));
        if (found == cursorTxns.end() || found->second.txn != currentTxn(dbi)) {
            DBC* old = static_cast<DBC*>(dbi->rmw);
            dbi->rmw = nullptr;
            closeCursor(dbi, old);
        }
    }
    if (dbi->rmw == nullptr) {
        DBC* cursor = nullptr;
        int rc = openCursor(dbi, "db3c_open", flags, &cursor);
        if (rc)
            return rc;
        dbi->rmw = cursor;
    }
    *cursorp = dbi->rmw;
    return 0;
}

int db3c_close(DbIndex* dbi, DbCursor cursor, unsigned int flags)
{
    if (!(flags & kPrivateCursor) && !dbi->usecursors)
        return 0;
    if (cursor == nullptr)
        cursor = dbi->rmw;
    if (cursor == dbi->rmw)
        dbi->rmw = nullptr;
    if (cursor == nullptr)
        return -2;
    return closeCursor(dbi, static_cast<DBC*>(cursor));
}

int db3c_get(DbIndex* dbi, DBC* cursor, DBT* key, DBT* data, u_int32_t flags)
{
    int rc = cursor->get(cursor, key, data, flags);
    return db3CheckError(dbi, "dbcursor->c_get", rc, rc == DB_NOTFOUND ? 0 : db3Printing);
}

int db3c_put(DbIndex* dbi, DBC* cursor, DBT* key, DBT* data, u_int32_t flags)
{
    return db3CheckError(dbi, "dbcursor->c_put", cursor->put(cursor, key, data, flags), db3Printing);
}

int db3c_del(DbIndex* dbi, DBC* cursor, u_int32_t flags)
{
    return db3CheckError(dbi, "dbcursor->c_del", cursor->del(cursor, flags), db3Printing);
}

DBT dbtOf(const void* data, size_t len)
{
    DBT dbt;
    memset(&dbt, 0, sizeof dbt);
    dbt.data = const_cast<void*>(data);
    dbt.size = static_cast<u_int32_t>(len);
    return dbt;
}

int db3cdel(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, unsigned int /*flags*/)
{
    DB* handle = handleOf(dbi);
    if (handle == nullptr)
        return -2;
    DBT k = dbtOf(key, keylen);
    if (cursor == nullptr)
        return db3CheckError(dbi, "db->del", handle->del(handle, currentTxn(dbi), &k, 0), db3Printing);
    DBT d = dbtOf(nullptr, 0);
    DBC* c = static_cast<DBC*>(cursor);
    int rc = db3c_get(dbi, c, &k, &d, DB_SET | readFlags(dbi));
    if (rc == 0)
        rc = db3c_del(dbi, c, 0);
    return rc;
}

int db3cget(DbIndex* dbi, DbCursor cursor, void** keyp, size_t* keylenp, void** datap, size_t* datalenp,
            unsigned int /*flags*/)
{
    DB* handle = handleOf(dbi);
    if (handle == nullptr)
        return -2;
    DBT k = dbtOf(*keyp, *keylenp);
    DBT d = dbtOf(nullptr, 0);
    int rc;
    if (cursor == nullptr) {
        rc = handle->get(handle, currentTxn(dbi), &k, &d, readFlags(dbi));
        rc = db3CheckError(dbi, "db->get", rc, rc == DB_NOTFOUND ? 0 : db3Printing);
    } else {
        rc = db3c_get(dbi, static_cast<DBC*>(cursor), &k, &d, (*keyp ? DB_SET : DB_NEXT) | readFlags(dbi));
    }
    if (rc == 0) {
        *keyp = k.data;
        *keylenp = k.size;
        *datap = d.data;
        *datalenp = d.size;
    }
    return rc;
}

int db3cput(DbIndex* dbi, DbCursor cursor, const void* key, size_t keylen, const void* data, size_t datalen,
            unsigned int /*flags*/)
{
    DB* handle = handleOf(dbi);
    if (handle == nullptr)
        return -2;
    DBT k = dbtOf(key, keylen);
    DBT d = dbtOf(data, datalen);
    if (cursor == nullptr)
        return db3CheckError(dbi, "db->put", handle->put(handle, currentTxn(dbi), &k, &d, 0), db3Printing);
    return db3c_put(dbi, static_cast<DBC*>(cursor), &k, &d, DB_KEYLAST);
}

int db3ccount(DbIndex* dbi, DbCursor cursor, unsigned int* countp, unsigned int /*flags*/)
{
    if (cursor == nullptr)
        return -2;
    DBC* c = static_cast<DBC*>(cursor);
    db_recno_t count = 0;
    int rc = db3CheckError(dbi, "dbcursor->c_count", c->count(c, &count, 0), db3Printing);
    if (rc == 0 && countp)
        *countp = count;
    return rc;
}

int db3byteswapped(DbIndex* dbi)
{
    DB* handle = handleOf(dbi);
    if (handle == nullptr)
        return 0;
    int swapped = 0;
    int rc = handle->get_byteswapped(handle, &swapped);
    return rc == 0 ? swapped : rc;
}

int db3stat(DbIndex* dbi, unsigned int flags)
{
    DB* handle = handleOf(dbi);
    if (handle == nullptr)
        return -2;
    free(dbi->stats);
    dbi->stats = nullptr;
    return db3CheckError(dbi, "db->stat", handle->stat(handle, nullptr, &dbi->stats, flags ? DB_FAST_STAT : 0),
                         db3Printing);
}

// The index whose api names the transaction's error lines.
DbIndex* anyIndex(Database* db)
{
    for (int slot = 0; slot < db->slotCount; slot++)
        if (db->slots[slot])
            return db->slots[slot];
    return nullptr;
}

}  // namespace

int dbiTxnBegin(Database* db)
{
    if (db == nullptr || db->environment == nullptr || !db->transactional || db->txn)
        return 0;
    int access = db->mode & O_ACCMODE;
    if (access != O_RDWR && access != O_WRONLY)
        return 0;
    DB_ENV* env = static_cast<DB_ENV*>(db->environment);
    DB_TXN* txn = nullptr;
    int rc = beginWriteTxn(anyIndex(db), env, &txn);
    if (rc == 0) {
        db->txn = txn;
        db->txnFailed = 0;
    }
    return rc;
}

int dbiTxnEnd(Database* db, bool commit)
{
    if (db == nullptr || db->txn == nullptr)
        return 0;
    DB_TXN* txn = static_cast<DB_TXN*>(db->txn);
    // A transaction ends only after its cursors.
    for (auto it = cursorTxns.begin(); it != cursorTxns.end();) {
        auto next = std::next(it);
        if (it->second.txn == txn) {
            DbIndex* dbi = it->second.dbi;
            if (dbi->rmw == it->first)
                dbi->rmw = nullptr;
            closeCursor(dbi, it->first);
        }
        it = next;
    }
    db->txn = nullptr;
    DbIndex* label = anyIndex(db);
    int slot = dbiSlotOfTag(DBI_PACKAGES);
    DbIndex* packages = slot >= 0 && slot < db->slotCount ? db->slots[slot] : nullptr;
    if (!commit)
        return db3CheckError(label, "dbtxn->abort", txn->abort(txn), db3Printing);
    u_int32_t flags = (packages && packages->nodbsync) ? DB_TXN_NOSYNC : 0;
    return db3CheckError(label, "dbtxn->commit", txn->commit(txn, flags), db3Printing);
}

struct DbiWriterHold {
    DB_ENV* env;
    u_int32_t locker;
    DB_LOCK lock;
};

int dbiHoldWriter(Database* db, DbiWriterHold** holdp)
{
    *holdp = nullptr;
    DB_ENV* env = db ? static_cast<DB_ENV*>(db->environment) : nullptr;
    u_int32_t envFlags = 0;
    if (env == nullptr || env->get_open_flags(env, &envFlags) != 0 || !(envFlags & DB_INIT_LOCK))
        return 0;
    DbIndex* label = anyIndex(db);
    auto hold = std::make_unique<DbiWriterHold>();
    hold->env = env;
    int rc = db3CheckError(label, "dbenv->lock_id", env->lock_id(env, &hold->locker), db3Printing);
    if (rc)
        return rc;
    DBT object = writerLockObject();
    rc = db3CheckError(label, "dbenv->lock_get",
                       env->lock_get(env, hold->locker, 0, &object, DB_LOCK_WRITE, &hold->lock), db3Printing);
    if (rc) {
        env->lock_id_free(env, hold->locker);
        return rc;
    }
    *holdp = hold.release();
    return 0;
}

void dbiReleaseWriter(DbiWriterHold* hold)
{
    if (hold == nullptr)
        return;
    hold->env->lock_put(hold->env, &hold->lock);
    hold->env->lock_id_free(hold->env, hold->locker);
    delete hold;
}

int dbiDetachFiles(const std::string& dbhome, const std::vector<std::string>& files)
{
    int rc = 0;
    DB_ENV* env = nullptr;
    if (db_env_create(&env, 0) == 0) {
        env->set_errfile(env, stderr);
        env->set_errpfx(env, "vokdb");
        rc = env->open(env, dbhome.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0);
        for (const std::string& name : files) {
            if (rc)
                break;
            // Named below the environment's home, as its databases are:
            // a relative home would otherwise be counted twice.
            if (exists(dbhome + "/" + name))
                rc = env->lsn_reset(env, name.c_str(), 0);
        }
        env->close(env, 0);
    }
    if (rc)
        return rc;
    // Without DB_FORCE the removal fails while any process is attached.
    DB_ENV* gone = nullptr;
    if (db_env_create(&gone, 0) != 0)
        return 0;
    if (gone->remove(gone, dbhome.c_str(), 0) != 0)
        return 0;
    // The removal leaves the registry of processes and the log files.
    if (DIR* dir = opendir(dbhome.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if ((name.rfind("log.", 0) == 0 && name.size() == 14) || name == "__db.register")
                unlink((dbhome + "/" + name).c_str());
        }
        closedir(dir);
    }
    return 0;
}

const DbBackend db3vec = {
    DB_VERSION_MAJOR, DB_VERSION_MINOR, DB_VERSION_PATCH,
    db3open, db3close, db3sync, db3c_open, db3c_close, db3cdel, db3cget, db3cput, db3ccount,
    db3byteswapped, db3stat,
};
