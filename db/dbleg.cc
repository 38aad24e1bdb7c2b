// The single-file backend: the Packages index as header blobs in the blocks
// of one allocator file, with a walk that steps over damaged records.
#include "dbleg.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <db.h>

#include "falloc.h"
#include "hdrutil.h"
#include "header.h"
#include "i18n.h"
#include "url.h"
#include "vokio_internal.h"
#include "voklog.h"
#include "vokmacro.h"
#include "voktag.h"

namespace {

constexpr int kDbMessage = logCode(10, LOGPRI_ERR);
constexpr int kLockMessage = logCode(27, LOGPRI_ERR);
// Environment flags that ask for the file lock as lockdbfd does: the
// concurrent-data-store and locking subsystems.
constexpr int kLockFlags = DB_INIT_CDB | DB_INIT_LOCK;
constexpr uint32_t kDataStart = sizeof(FadBlockHeader);
constexpr uint32_t kAlign = 64;

// The word a reservation hands out, per open index; it lives until the
// next reservation or the close.
std::unordered_map<const DbIndex*, uint32_t> reservations;

FD_t fileOf(DbIndex* dbi)
{
    return static_cast<FD_t>(dbi->handle);
}

// The file's URL as the database names it; the root is left out while the
// database works inside it.
std::string packagesUrl(DbIndex* dbi)
{
    Database* db = dbi->database;
    const char* root = db && !db->chrootDone ? db->root : nullptr;
    char* url = macroBuildPath(root, db ? db->home : nullptr, DB1_PACKAGES_FILE);
    std::string text = url;
    free(url);
    return text;
}

std::string pathOf(const std::string& url)
{
    const char* path = nullptr;
    urlPath(url.c_str(), &path);
    return path ? path : "";
}

bool keyWord(const void* key, size_t keylen, uint32_t* word)
{
    if (key == nullptr || keylen < sizeof *word)
        return false;
    memcpy(word, key, sizeof *word);
    return true;
}

// A check common to every record operation: 0 when dbi is the open
// Packages index.
int checkIndex(DbIndex* dbi)
{
    if (dbi == nullptr)
        return EFAULT;
    if (dbi->tag != DBI_PACKAGES)
        return EINVAL;
    return fileOf(dbi) ? 0 : EFAULT;
}

// Bytes of a blob from its two leading big-endian counts.
uint64_t blobBytes(const unsigned char* p)
{
    auto be32 = [](const unsigned char* q) {
        return static_cast<uint32_t>(q[0]) << 24 | static_cast<uint32_t>(q[1]) << 16 |
               static_cast<uint32_t>(q[2]) << 8 | q[3];
    };
    return 8 + 16 * static_cast<uint64_t>(be32(p)) + be32(p + 4);
}

// Reads the header of the block whose data starts at offset; false when
// offset is no block's data offset or the header cannot be read.
bool blockAt(FD_t fd, unsigned int offset, FadBlockHeader* bh)
{
    if (offset < kDataStart + FAD_FIRST_BLOCK || offset % kAlign != (FAD_FIRST_BLOCK + kDataStart) % kAlign ||
        offset >= static_cast<uint32_t>(fd->fadFileSize))
        return false;
    return fadPread(fd, bh, sizeof *bh, offset - kDataStart) == static_cast<ssize_t>(sizeof *bh);
}

// Whether a record is stored at offset, readable or not: the data offset of
// a block that is not free.
bool holdsRecord(FD_t fd, unsigned int offset)
{
    FadBlockHeader bh;
    return blockAt(fd, offset, &bh) && bh.isFree != 1;
}

// The header stored at offset: a used block's data holding a blob with a
// name, version, release and build time; NULL for anything else (free
// blocks keep the records they held, which are gone).
Header* readRecordAt(FD_t fd, unsigned int offset)
{
    FadBlockHeader bh;
    if (!blockAt(fd, offset, &bh) || bh.isFree != 0)
        return nullptr;
    if (Fseek(fd, offset, SEEK_SET) < 0)
        return nullptr;
    Header* h = hdrRead(fd, HDR_MAGIC_NO);
    if (h == nullptr)
        return nullptr;
    for (int32_t tag : {VOKTAG_NAME, VOKTAG_VERSION, VOKTAG_RELEASE, VOKTAG_BUILDTIME}) {
        if (!hdrHasEntry(h, tag)) {
            hdrFree(h);
            return nullptr;
        }
    }
    return h;
}

// Old databases hold file names without their leading '/'.
void makeNamesAbsolute(Header* h)
{
    int32_t type = 0;
    const void* data = nullptr;
    int32_t count = 0;
    if (!hdrGetEntry(h, VOKTAG_OLDFILENAMES, &type, &data, &count))
        return;
    if (type == VOK_STRING_ARRAY_TYPE) {
        const char* const* names = static_cast<const char* const*>(data);
        std::vector<std::string> fixed;
        bool relative = false;
        for (int32_t i = 0; i < count; i++) {
            relative = relative || names[i][0] != '/';
            fixed.push_back(names[i][0] == '/' ? names[i] : std::string("/") + names[i]);
        }
        if (relative) {
            std::vector<const char*> argv;
            for (const std::string& s : fixed)
                argv.push_back(s.c_str());
            hdrModifyEntry(h, VOKTAG_OLDFILENAMES, VOK_STRING_ARRAY_TYPE, argv.data(), count);
        }
    }
    hdrFreeData(data, type);
}

// The blob handed out for a header read from the file, in the form the
// library writes headers today; h is freed.
void* recordBlob(Header* h, size_t* length)
{
    vokAddSelfProvide(h);
    if (hdrHasEntry(h, VOKTAG_OLDFILENAMES)) {
        makeNamesAbsolute(h);
        vokCompressFileList(h);
    }
    void* blob = hdrUnload(h);
    *length = blob ? blobBytes(static_cast<const unsigned char*>(blob)) : 0;
    hdrFree(h);
    return blob;
}

void handOut(void* blob, size_t length, void** datap, size_t* datalenp)
{
    if (datap)
        *datap = blob;
    else
        free(blob);
    if (datalenp)
        *datalenp = datap && blob ? length : 0;
}

// Writes h as the record at offset, its block's data, within size bytes.
bool writeRecordAt(FD_t fd, unsigned int offset, Header* h, uint32_t size)
{
    if (Fseek(fd, offset, SEEK_SET) < 0)
        return false;
    fd->bytesRemain = static_cast<int32_t>(size);
    fd->contentLength = static_cast<int32_t>(size);
    int rc = hdrWrite(fd, h, HDR_MAGIC_NO);
    fd->bytesRemain = -1;
    fd->contentLength = -1;
    return rc == 0;
}

int writeRecord(FD_t fd, unsigned int offset, Header* h)
{
    const uint32_t size = hdrSizeOnDisk(h, HDR_MAGIC_NO);
    const size_t room = fadDataSize(fd, offset);
    if (room == 0) {
        logMessage(FAD_DAMAGED, _("%u is not the offset of a record\n"), offset);
        return EINVAL;
    }
    if (size <= room)
        return writeRecordAt(fd, offset, h, size) ? 0 : EIO;

    // Written in place it would overrun the next block.
    const unsigned int moved = fadAlloc(fd, size);
    if (moved == 0)
        return ENOMEM;
    if (!writeRecordAt(fd, moved, h, size) || fadFree(fd, offset) != 0) {
        fadFree(fd, moved);
        return EIO;
    }
    return 0;
}

// The end of the walk is "not found", as a Berkeley DB cursor reports it.
// The walk stays at the record last handed out: a step from the start
// position 0 would begin the walk again, and callers that step until a
// get fails would go round the file for ever.
int walkStep(DbIndex* dbi, FD_t fd, void** keyp, size_t* keylenp, void** datap, size_t* datalenp)
{
    const unsigned int next = dbi->lastOffset == 0 ? fadFirstOffset(fd) : fadNextOffset(fd, dbi->lastOffset);
    if (next == 0)
        return DB_NOTFOUND;
    dbi->lastOffset = next;
    void* blob = db1GetRecord(dbi, dbi->lastOffset);
    const size_t length = blob ? blobBytes(static_cast<const unsigned char*>(blob)) : 0;
    *keyp = &dbi->lastOffset;
    if (keylenp)
        *keylenp = sizeof dbi->lastOffset;
    handOut(blob, length, datap, datalenp);
    return 0;
}

int reserve(DbIndex* dbi, FD_t fd, void** datap, size_t* datalenp)
{
    const unsigned int offset = fadAlloc(fd, datalenp ? *datalenp : 0);
    if (offset == 0)
        return ENOMEM;
    uint32_t& word = reservations[dbi];
    word = offset - 1;
    if (datap)
        *datap = &word;
    if (datalenp)
        *datalenp = sizeof word;
    return 0;
}

}  // namespace

const DbBackend db1vec = {
    1,        85,     0,         db1open,   db1close,       db1sync,         db1copen,
    db1cclose, db1cdel, db1cget, db1cput,   db1ccount,      db1byteswapped,  db1stat,
};

int db1open(Database* db, int tag, DbIndex** dbip)
{
    if (dbip)
        *dbip = nullptr;
    DbIndex* dbi = dbiNew(db, tag);
    dbi->api = 1;

    const std::string url = packagesUrl(dbi);
    const std::string path = pathOf(url);
    if (path.empty()) {
        logMessage(kDbMessage, _("bad db file %s\n"), url.c_str());
        db1close(dbi, 0);
        return EFAULT;
    }
    logMessage(LOGPRI_DEBUG, "opening db file        %s mode 0x%x\n", url.c_str(), static_cast<unsigned>(dbi->mode));
    if (tag != DBI_PACKAGES) {
        db1close(dbi, 0);
        return EINVAL;
    }

    fadInit();
    errno = 0;
    FD_t fd = fadOpen(path.c_str(), dbi->mode, static_cast<mode_t>(dbi->perms));
    if (fd == nullptr) {
        int rc = errno;
        if (rc == 0) {
            // The file opened but is no database file.
            logMessage(kDbMessage, _("bad db file %s\n"), url.c_str());
            rc = EINVAL;
        }
        db1close(dbi, 0);
        return rc;
    }
    dbi->handle = fd;

    if (dbi->lockdbfd || (dbi->eflags & kLockFlags)) {
        const bool writer = (dbi->mode & O_ACCMODE) == O_RDWR;
        struct flock lock = {};
        lock.l_type = writer ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        if (Fcntl(fd, F_SETLK, &lock) != 0) {
            int rc = errno ? errno : EAGAIN;
            logMessage(kLockMessage, _("cannot get %s lock on database\n"), writer ? _("exclusive") : _("shared"));
            db1close(dbi, 0);
            return rc;
        }
    }

    dbi->backend = &db1vec;
    if (dbip)
        *dbip = dbi;
    return 0;
}

int db1close(DbIndex* dbi, unsigned int /*flags*/)
{
    if (dbi == nullptr)
        return 0;
    int rc = 0;
    if (dbi->tag != DBI_PACKAGES) {
        rc = EINVAL;
    } else if (FD_t fd = fileOf(dbi)) {
        const std::string url = packagesUrl(dbi);
        errno = 0;
        if (Fclose(fd) != 0)
            rc = errno ? errno : EIO;
        dbi->handle = nullptr;
        logMessage(LOGPRI_DEBUG, "closed  db file        %s\n", url.c_str());
        if (dbi->temporary && unlink(pathOf(url).c_str()) == 0)
            logMessage(LOGPRI_DEBUG, "removed db file        %s\n", url.c_str());
    }
    reservations.erase(dbi);
    dbiFree(dbi);
    return rc;
}

int db1sync(DbIndex* dbi, unsigned int /*flags*/)
{
    FD_t fd = dbi ? fileOf(dbi) : nullptr;
    if (fd == nullptr)
        return 0;
    return fsync(Fileno(fd)) == 0 ? 0 : errno;
}

int db1copen(DbIndex* /*dbi*/, DbCursor* cursorp, unsigned int flags)
{
    if (flags != 0 && cursorp)
        *cursorp = reinterpret_cast<DbCursor>(static_cast<intptr_t>(-1));
    return 0;
}

int db1cclose(DbIndex* dbi, DbCursor /*cursor*/, unsigned int /*flags*/)
{
    if (dbi)
        dbi->lastOffset = 0;
    return 0;
}

int db1cget(DbIndex* dbi, DbCursor /*cursor*/, void** keyp, size_t* keylenp, void** datap,
            size_t* datalenp, unsigned int /*flags*/)
{
    if (int rc = checkIndex(dbi))
        return rc;
    FD_t fd = fileOf(dbi);
    if (keyp == nullptr)
        return EINVAL;
    if (*keyp == nullptr)
        return walkStep(dbi, fd, keyp, keylenp, datap, datalenp);
    uint32_t word = 0;
    if (!keyWord(*keyp, keylenp ? *keylenp : 0, &word))
        return EINVAL;
    if (word == 0)
        return reserve(dbi, fd, datap, datalenp);
    // Where no record is stored the key is not there, as with Berkeley DB;
    // a record that is stored but cannot be read is damage (NULL data).
    if (!holdsRecord(fd, word))
        return DB_NOTFOUND;

    Header* h = readRecordAt(fd, word);
    size_t length = 0;
    void* blob = h ? recordBlob(h, &length) : nullptr;
    handOut(blob, length, datap, datalenp);
    return 0;
}

int db1cput(DbIndex* dbi, DbCursor /*cursor*/, const void* key, size_t keylen, const void* data,
            size_t datalen, unsigned int /*flags*/)
{
    if (int rc = checkIndex(dbi))
        return rc;
    uint32_t word = 0;
    if (!keyWord(key, keylen, &word))
        return EINVAL;
    if (word == 0) {
        if (datalen == sizeof(uint32_t))
            reservations.erase(dbi);
        return 0;
    }
    if (data == nullptr || datalen < 8 || blobBytes(static_cast<const unsigned char*>(data)) > datalen)
        return EINVAL;
    Header* h = hdrCopyLoad(data);
    if (h == nullptr)
        return EINVAL;
    int rc = writeRecord(fileOf(dbi), word, h);
    hdrFree(h);
    return rc;
}

int db1cdel(DbIndex* dbi, DbCursor /*cursor*/, const void* key, size_t keylen, unsigned int /*flags*/)
{
    if (int rc = checkIndex(dbi))
        return rc;
    uint32_t word = 0;
    if (!keyWord(key, keylen, &word))
        return EINVAL;
    FD_t fd = fileOf(dbi);
    if (fadFree(fd, word) == 0)
        return 0;
    return fadDataSize(fd, word) == 0 ? EINVAL : EIO;
}

int db1ccount(DbIndex* /*dbi*/, DbCursor /*cursor*/, unsigned int* /*countp*/, unsigned int /*flags*/)
{
    return EINVAL;
}

int db1byteswapped(DbIndex* /*dbi*/)
{
    return 0;
}

int db1stat(DbIndex* /*dbi*/, unsigned int /*flags*/)
{
    return EINVAL;
}

void* db1GetRecord(DbIndex* dbi, unsigned int offset)
{
    FD_t fd = dbi ? fileOf(dbi) : nullptr;
    if (fd == nullptr)
        return nullptr;
    bool broken = false;
    while (offset != 0 && offset < static_cast<uint32_t>(fd->fadFileSize)) {
        if (Header* h = readRecordAt(fd, offset)) {
            if (broken) {
                logMessage(LOGPRI_WARNING, _("Reconnecting broken chain at offset %d(0x%08x).\n"),
                           static_cast<int>(offset), offset);
                dbi->lastOffset = offset;
            }
            size_t length = 0;
            return recordBlob(h, &length);
        }
        if (broken)
            break;
        broken = true;
        logMessage(LOGPRI_WARNING, _("Broken package chain at offset %d(0x%08x), attempting to reconnect ...\n"),
                   static_cast<int>(offset), offset);
        offset = fadNextOffset(fd, offset);
    }
    return nullptr;
}
