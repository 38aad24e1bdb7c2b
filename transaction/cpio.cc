// The newc cpio format: header and trailer records, and the error texts.
#include "cpio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fsm.h"
#include "i18n.h"
#include "vokutil.h"

namespace {

// A newc header is 6 magic characters and 13 fields of this width: 6 + 13 * 8 = 110, which is
// CPIO_HEADER_SIZE.
constexpr int kFieldWidth = 8;
// Fields from inode to namesize; the checksum after them is never parsed.
constexpr int kParsedFields = 12;

// The mask keeps a value within 8 hexadecimal digits where unsigned long is 64 bits wide; a wider
// one would push the later fields out of place. 0x100000005 goes out as 00000005.
unsigned long low32(unsigned long long v)
{
    return static_cast<unsigned long>(v & 0xffffffffULL);
}

}  // namespace

// The fields stand side by side with no separator, so strtoul on the header itself would run on
// into the next one; it gets a terminated copy instead, and the stop position is carried back to
// field. For "0000001g" in base 16 the result is 1 and *end is field + 7, which is how a caller
// notices a bad digit.
unsigned long cpioParseHex(const char* field, const char** end, int base, int width)
{
    char small[16];
    // Declared out here because buf may point into it until the return.
    std::string large;
    char* buf = small;
    if (width + 1 > static_cast<int>(sizeof small)) {
        large.assign(static_cast<size_t>(width) + 1, '\0');
        buf = large.data();
    }
    memcpy(buf, field, static_cast<size_t>(width));
    buf[width] = '\0';
    char* stop = nullptr;
    unsigned long value = strtoul(buf, &stop, base);
    if (end)
        *end = field + (*stop != '\0' ? stop - buf : static_cast<ptrdiff_t>(strlen(buf)));
    return value;
}

int cpioWriteHeader(FileStateMachine* fsm, struct stat* st)
{
    size_t namesize = strlen(fsm->path) + 1;
    // The second test also covers the NUL that snprintf puts after the 110 bytes, since namesize
    // is at least 1.
    if (namesize >= CPIO_MAX_NAMESIZE || CPIO_HEADER_SIZE + namesize > fsm->rdbufSize)
        return CPIOERR_HEADER_TOO_BIG;
    unsigned long long dev = st->st_dev;
    unsigned long long rdev = st->st_rdev;
    // A device number is split into bits 8 to 15 and everything else: 0x0803 becomes 00000008 and
    // 00000003. cpioReadHeader joins the two halves again the same way.
    int n = snprintf(fsm->rdbuf, CPIO_HEADER_SIZE + 1,
                     "%s%8.8lx%8.8lx%8.8lx%8.8lx%8.8lx%8.8lx%8.8lx%8.8lx%8.8lx%8.8lx%8.8lx%8.8lx%s",
                     CPIO_NEWC_MAGIC, low32(st->st_ino), low32(st->st_mode), low32(st->st_uid),
                     low32(st->st_gid), low32(st->st_nlink & 0xffff),
                     low32(static_cast<unsigned long long>(st->st_mtime)),
                     low32(static_cast<unsigned long long>(st->st_size)), low32((dev >> 8) & 0xff),
                     low32(dev & ~0xff00ULL), low32((rdev >> 8) & 0xff), low32(rdev & ~0xff00ULL), low32(namesize),
                     "00000000");
    // Any other length would leave the name, copied to a fixed offset, out of step with the
    // fields.
    if (n != static_cast<int>(CPIO_HEADER_SIZE))
        return CPIOERR_INTERNAL;
    memcpy(fsm->rdbuf + CPIO_HEADER_SIZE, fsm->path, namesize);
    fsm->rdnb = static_cast<unsigned>(CPIO_HEADER_SIZE + namesize);
    int rc = fsmRunStage(fsm, FSM_ARCHIVE_WRITE);
    if (rc != 0)
        return rc;
    // The stage can return 0 with fewer bytes written than rdnb asks for.
    if (fsm->wrnb != fsm->rdnb)
        return CPIOERR_WRITE;
    return fsmRunStage(fsm, FSM_PAD);
}

int cpioWriteTrailer(FileStateMachine* fsm)
{
    const size_t namesize = strlen(CPIO_TRAILER) + 1;
    // Filling with the digit '0' makes each field a valid zero, so just the nonzero ones are set
    // below. The record takes 110 + 11 = 121 bytes of rdbuf.
    memset(fsm->rdbuf, '0', CPIO_HEADER_SIZE);
    memcpy(fsm->rdbuf, CPIO_NEWC_MAGIC, 6);
    // nlink and namesize, each 8 hexadecimal digits.
    char field[kFieldWidth + 1];
    snprintf(field, sizeof field, "%8.8lx", 1UL);
    // Field i starts at 6 + 8 * i: nlink is field 4, at 38, and namesize field 11, at 94. Copying
    // 8 bytes leaves out snprintf's NUL, which would spoil the next field.
    memcpy(fsm->rdbuf + 38, field, kFieldWidth);
    snprintf(field, sizeof field, "%8.8lx", static_cast<unsigned long>(namesize));
    memcpy(fsm->rdbuf + 94, field, kFieldWidth);
    memcpy(fsm->rdbuf + CPIO_HEADER_SIZE, CPIO_TRAILER, namesize);
    fsm->rdnb = static_cast<unsigned>(CPIO_HEADER_SIZE + namesize);
    int rc = fsmRunStage(fsm, FSM_ARCHIVE_WRITE);
    if (rc == 0 && fsm->wrnb != fsm->rdnb)
        rc = CPIOERR_WRITE;
    if (rc == 0)
        rc = fsmRunStage(fsm, FSM_PAD);
    return rc;
}

int cpioReadHeader(FileStateMachine* fsm, struct stat* st)
{
    // Dropped before anything can fail, so no error return leaves the previous entry's name
    // behind. The path must come from the malloc family.
    free(fsm->path);
    fsm->path = nullptr;
    fsm->wrreq = CPIO_HEADER_SIZE;
    int rc = fsmRunStage(fsm, FSM_ARCHIVE_READ);
    if (rc != 0)
        return rc;
    if (fsm->rdnb < CPIO_HEADER_SIZE)
        return CPIOERR_READ;
    // This points into the buffer that the name read below reuses, so the numbers have to be taken
    // out first.
    const char* hdr = fsm->wrbuf;
    if (memcmp(hdr, CPIO_CRC_MAGIC, 6) != 0 && memcmp(hdr, CPIO_NEWC_MAGIC, 6) != 0)
        return CPIOERR_BAD_HEADER;

    unsigned long v[kParsedFields];
    for (int i = 0; i < kParsedFields; i++) {
        const char* field = hdr + 6 + i * kFieldWidth;
        const char* end = nullptr;
        v[i] = cpioParseHex(field, &end, 16, kFieldWidth) & 0xffffffffUL;
        if (end != field + kFieldWidth)
            return CPIOERR_BAD_HEADER;
    }
    // st is filled before the name is checked, so it may hold new values even when the call fails.
    st->st_ino = v[0];
    st->st_mode = static_cast<mode_t>(v[1]);
    st->st_uid = static_cast<uid_t>(v[2]);
    st->st_gid = static_cast<gid_t>(v[3]);
    st->st_nlink = v[4] & 0xffff;
    st->st_mtime = static_cast<time_t>(v[5]);
    st->st_size = static_cast<off_t>(v[6]);
    st->st_dev = (static_cast<dev_t>(v[7]) << 8) | v[8];
    st->st_rdev = (static_cast<dev_t>(v[9]) << 8) | v[10];
    const unsigned long namesize = v[11];
    // Checked before the read, so that the name fits the buffer and namesize - 1 below cannot
    // wrap.
    if (namesize == 0 || namesize > CPIO_MAX_NAMESIZE || namesize >= fsm->wrbufSize)
        return CPIOERR_BAD_HEADER;

    fsm->wrreq = static_cast<unsigned>(namesize);
    rc = fsmRunStage(fsm, FSM_ARCHIVE_READ);
    if (rc == 0 && fsm->rdnb < namesize)
        rc = CPIOERR_BAD_HEADER;
    if (rc == 0 && fsm->wrbuf[namesize - 1] != '\0')
        rc = CPIOERR_BAD_HEADER;
    if (rc != 0)
        return rc;
    auto* name = static_cast<char*>(vokMalloc(namesize + 1));
    memcpy(name, fsm->wrbuf, namesize);
    name[namesize] = '\0';
    fsm->path = name;
    return 0;
}

const char* cpioErrorText(int code)
{
    static char msg[256];
    // Taken first because the translation and strerror calls below may change errno.
    const int savedErrno = errno;
    const char* text = nullptr;
    strcpy(msg, "cpio: ");
    switch (code) {
    case CPIOERR_BAD_MAGIC: text = _("Bad magic"); break;
    case CPIOERR_BAD_HEADER: text = _("Bad/unreadable  header"); break;
    case CPIOERR_HEADER_TOO_BIG: text = _("Header size too big"); break;
    case CPIOERR_UNKNOWN_TYPE: text = _("Unknown file type"); break;
    case CPIOERR_MISSING_LINKS: text = _("Missing hard link(s)"); break;
    case CPIOERR_MD5_MISMATCH: text = _("MD5 sum mismatch"); break;
    case CPIOERR_INTERNAL: text = _("Internal error"); break;
    case CPIOERR_NOT_IN_HEADER: text = _("Archive file not in header"); break;
    case CPIOERR_OPEN: text = "open"; break;
    case CPIOERR_CHMOD: text = "chmod"; break;
    case CPIOERR_CHOWN: text = "chown"; break;
    case CPIOERR_WRITE: text = "write"; break;
    case CPIOERR_UTIME: text = "utime"; break;
    case CPIOERR_UNLINK: text = "unlink"; break;
    case CPIOERR_RENAME: text = "rename"; break;
    case CPIOERR_SYMLINK: text = "symlink"; break;
    case CPIOERR_STAT: text = "stat"; break;
    case CPIOERR_LSTAT: text = "lstat"; break;
    case CPIOERR_MKDIR: text = "mkdir"; break;
    case CPIOERR_RMDIR: text = "rmdir"; break;
    case CPIOERR_MKNOD: text = "mknod"; break;
    case CPIOERR_MKFIFO: text = "mkfifo"; break;
    case CPIOERR_LINK: text = "link"; break;
    case CPIOERR_READLINK: text = "readlink"; break;
    case CPIOERR_READ: text = "read"; break;
    case CPIOERR_COPY: text = "copy"; break;
    // Codes without a case land here, CPIOERR_TRAILER among them: 23 gives "cpio: (error 0x17)".
    // text stays NULL, as the message is already in msg.
    default: {
        size_t used = strlen(msg);
        snprintf(msg + used, sizeof msg - used, _("(error 0x%x)"), static_cast<unsigned>(code));
        break;
    }
    }

    // Each piece is cut to what is left of the buffer.
    auto append = [](const char* piece, int room) {
        // room goes negative once a piece was cut, and as a size_t that would be a huge limit.
        if (room > 0)
            strncat(msg, piece, static_cast<size_t>(room));
    };
    // One byte is held back for the NUL that strncat adds beyond its count; after "cpio: " alone,
    // 249 are left.
    int room = static_cast<int>(sizeof msg) - 1 - static_cast<int>(strlen(msg));
    if (text) {
        append(text, room);
        room -= static_cast<int>(strlen(text));
    }
    // With errno 0, as a short write may leave it, the text ends at "cpio: write".
    if ((code & CPIOERR_CHECK_ERRNO) && savedErrno != 0) {
        const char* failed = _(" failed - ");
        append(failed, room);
        room -= static_cast<int>(strlen(failed));
        append(strerror(savedErrno), room);
    }
    errno = savedErrno;
    return msg;
}
