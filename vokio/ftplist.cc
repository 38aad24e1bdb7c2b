// FTP directory listings: stat, link targets and globbing through "NLST",
// and the parser of "ls -l" lines with its date rules.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/sysmacros.h>
#include <string>

#include "net.h"
#include "ugid.h"
#include "urlsafe.h"
#include "vokio_internal.h"
#include "vokutil.h"

namespace {

// Words past this limit are not recorded, so code that walks the columns sees at most the first
// thirty of a line.
constexpr int kMaxColumns = 30;
// Free room the listing buffer keeps before each read.
constexpr size_t kListRoom = 1104;

// The listing buffer is shared by all calls and kept between them. readListing allocates and grows
// it, and ftpNLST and ftpGlob read their answer from it, so the next listing overwrites the
// previous one.
char* ftpListBuf = nullptr;
size_t ftpListBufSize = 0;
// Zero means that lsFileDate asks the system clock. Another value fixes "today" for the rule that
// picks a missing year.
time_t lsNow = 0;

// One word of the line split last. start points into that line and is valid only while the line's
// buffer lives; offset also works on an unsplit copy of the same text.
struct Column {
    char* start;
    size_t offset;
};
Column columns[kMaxColumns];
int columnCount = 0;

const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
const char kWeekdays[] = "SunMonTueWedThuFriSat";

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Splits in place: every blank passed over becomes a NUL, so each column is a C string of its own.
// For "1 root  512" the offsets are 0, 2 and 8. Blanks at the end of the line leave one last,
// empty column.
int lsSplitColumns(char* line)
{
    char* base = line;
    columnCount = 0;
    char* p = line;
    while (isBlank(*p))
        *p++ = '\0';
    while (columnCount < kMaxColumns) {
        columns[columnCount].start = p;
        columns[columnCount].offset = static_cast<size_t>(p - base);
        columnCount++;
        while (*p && !isBlank(*p))
            p++;
        if (*p == '\0')
            break;
        while (isBlank(*p))
            *p++ = '\0';
    }
    return columnCount;
}

// Gives null for an index outside the last split, which lets the callers probe columns that a
// short line lacks; the checks below accept null.
const char* column(int i)
{
    return i >= 0 && i < columnCount ? columns[i].start : nullptr;
}

bool isNumberText(const char* s)
{
    // Null and the empty string are not numbers. The cast matters because isdigit is undefined for
    // negative char values, which bytes above 127 can be.
    if (s == nullptr || !isdigit(static_cast<unsigned char>(*s)))
        return false;
    for (; *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

bool lsColumnIsNumber(int i)
{
    return isNumberText(column(i));
}

bool findName(const char* table, const char* text, int* index)
{
    // A whole three-letter name: a piece of two names ("anF") is none.
    if (text == nullptr || strlen(text) != 3)
        return false;
    // The first hit is enough: each name starts with its only capital letter, so a whole name
    // cannot match earlier at an odd place. "Mar" is found at offset 6, which gives index 2.
    const char* hit = strstr(table, text);
    if (hit == nullptr || (hit - table) % 3 != 0)
        return false;
    *index = static_cast<int>((hit - table) / 3);
    return true;
}

// The match is case-sensitive. tm may be null when only the yes or no is wanted, as in the search
// for the date column in lsParseLine.
bool lsIsMonth(const char* text, struct tm* tm)
{
    int m = 0;
    if (!findName(kMonths, text, &m))
        return false;
    if (tm)
        tm->tm_mon = m;
    return true;
}

bool lsIsWeekday(const char* text, struct tm* tm)
{
    int d = 0;
    if (!findName(kWeekdays, text, &d))
        return false;
    if (tm)
        tm->tm_wday = d;
    return true;
}

// Checks the shape only: two digits, a separator, two digits, the same separator, two digits.
// Whether the month is in range is decided in lsFileDate.
bool lsIsDosDate(const char* text)
{
    if (text == nullptr || strlen(text) != 8)
        return false;
    char sep = text[2];
    if ((sep != '\\' && sep != '-' && sep != '/') || text[5] != sep)
        return false;
    for (int i : {0, 1, 3, 4, 6, 7})
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// Accepts h:m and h:m:s and needs a non-null tm, which is written only after all checks pass. A
// name such as "a:b" fails at its first character that is neither a digit nor a colon.
bool lsIsTime(const char* text, struct tm* tm)
{
    if (text == nullptr || strchr(text, ':') == nullptr)
        return false;
    int h = 0, m = 0, s = 0;
    int colons = 0;
    for (const char* p = text; *p; p++) {
        if (*p == ':')
            colons++;
        else if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    if (colons == 1) {
        if (sscanf(text, "%2d:%2d", &h, &m) != 2)
            return false;
    } else if (sscanf(text, "%2d:%2d:%2d", &h, &m, &s) != 3) {
        return false;
    }
    // Second 60 is allowed, as struct tm has room for a leap second. The digit check above has
    // already ruled out a minus sign.
    if (h > 23 || m > 59 || s > 60)
        return false;
    tm->tm_hour = h;
    tm->tm_min = m;
    tm->tm_sec = s;
    return true;
}

// Needs a non-null tm. The four-character length and the lower bound together reject a text like
// "12ab", which sscanf would read as 12.
bool lsIsYear(const char* text, struct tm* tm)
{
    if (text == nullptr || strlen(text) != 4 || strchr(text, ':'))
        return false;
    long y = 0;
    if (sscanf(text, "%ld", &y) != 1 || y < 1900 || y > 3000)
        return false;
    tm->tm_year = static_cast<int>(y - 1900);
    return true;
}

// Maps the first letter of an "ls -l" line to the file type bits. Zero tells lsParseLine that the
// line is no entry at all.
mode_t lsFileType(char letter)
{
    switch (letter) {
    case '-':
    case '?':
    case 'm':
    case 'n':
        return S_IFREG;
    case 'd':
        return S_IFDIR;
    case 'c':
        return S_IFCHR;
    case 'b':
        return S_IFBLK;
    case 'l':
        return S_IFLNK;
    case 'p':
    case 's':
        return S_IFIFO;
    default:
        return 0;
    }
}

// The permission bits of a nine-character field; -1 when it is malformed.
int lsFileMode(const char* text)
{
    struct Letter {
        char c;
        int bits;
    };
    struct Position {
        Letter letters[3];
    };
    static const Position kPositions[9] = {
        {{{'r', 0400}}},
        {{{'w', 0200}}},
        {{{'x', 0100}, {'s', 04100}, {'S', 04000}}},
        {{{'r', 040}}},
        {{{'w', 020}}},
        {{{'x', 010}, {'s', 02010}, {'S', 02000}}},
        {{{'r', 04}}},
        {{{'w', 02}}},
        {{{'x', 01}, {'t', 01001}, {'T', 01000}}},
    };
    int mode = 0;
    for (int i = 0; i < 9; i++) {
        char c = text[i];
        if (c == '-')
            continue;
        bool ok = false;
        for (const Letter& l : kPositions[i].letters) {
            // Positions with fewer than three letters have zero-filled slots; the NUL test keeps
            // those from ever matching.
            if (l.c != '\0' && l.c == c) {
                mode |= l.bits;
                ok = true;
            }
        }
        // Some systems print l in the group execute position for a file with mandatory locking,
        // which is the set-group-ID bit without group execute.
        if (!ok && i == 5 && c == 'l') {
            mode |= 02000;
            ok = true;
        }
        if (!ok)
            return -1;
    }
    return mode;
}

// The date starting at column first; the index of the column after it, or
// 0 when there is no date.
int lsFileDate(int first, time_t* when)
{
    // Today's day, month and year are the starting values; the columns then overwrite what they
    // state. A listing that shows a time instead of a year thus begins with the current year.
    time_t now = lsNow ? lsNow : time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_mday = today.tm_mday;
    tm.tm_mon = today.tm_mon;
    tm.tm_year = today.tm_year;
    // A negative value makes mktime work out itself whether daylight saving time applied on that
    // date.
    tm.tm_isdst = -1;
    bool haveYear = false;
    int i = first;
    if (lsIsWeekday(column(i), nullptr))
        i++;
    if (lsIsMonth(column(i), &tm)) {
        i++;
        if (!lsColumnIsNumber(i))
            return 0;
        tm.tm_mday = atoi(column(i));
        i++;
    } else if (lsIsDosDate(column(i))) {
        std::string d = column(i);
        d[2] = d[5] = '-';
        int mon = 0, day = 0, year = 0;
        if (sscanf(d.c_str(), "%2d-%2d-%2d", &mon, &day, &year) != 3 || mon < 1 || mon > 12)
            return 0;
        tm.tm_mon = mon - 1;
        tm.tm_mday = day;
        // Two-digit years below 70 belong to the 2000s: "03-15-05" gives tm_year 105, that is
        // 2005, while "03-15-99" gives 99, that is 1999.
        tm.tm_year = year < 70 ? year + 100 : year;
        haveYear = true;
        i++;
    } else {
        return 0;
    }
    const char* c = column(i);
    if (c == nullptr || !isdigit(static_cast<unsigned char>(*c)))
        return 0;
    // The time and the year may come in either order, and the second is optional. A column that is
    // neither is not consumed, so the returned index points at it as the start of the name.
    if (lsIsTime(c, &tm) || lsIsYear(c, &tm)) {
        if (lsIsYear(c, &tm))
            haveYear = true;
        i++;
        const char* next = column(i);
        if (next && isdigit(static_cast<unsigned char>(*next)) && (lsIsYear(next, &tm) || lsIsTime(next, &tm))) {
            if (!strchr(next, ':'))
                haveYear = true;
            i++;
        }
    }
    // A date without a year that lies far ahead in the calendar is taken from last year. In
    // February (tm_mon 1) the limit is 6, so "Nov 20 10:15" (tm_mon 10) goes back a year, while a
    // date in March stays in this one.
    if (!haveYear && today.tm_mon <= 5 && tm.tm_mon > today.tm_mon + 5)
        tm.tm_year--;
    time_t t = mktime(&tm);
    *when = t < 0 ? 0 : t;
    return i;
}

// Removes up to two trailing CR or LF characters.
void chopLineEnd(char* s)
{
    for (int k = 0; k < 2; k++) {
        size_t n = strlen(s);
        if (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n'))
            s[n - 1] = '\0';
    }
}

}  // namespace

// Passing 0 returns the date rules to the system clock.
void lsSetNow(time_t now)
{
    lsNow = now;
}

// Returns 1 for an entry and 0 for anything else, such as the "total" line. st must not be null
// and may be partly filled when 0 is returned. name and link may be null; strings stored through
// them are new copies that belong to the caller, and they stay null when the line has no such
// part.
int lsParseLine(const char* line, struct stat* st, char** name, char** link)
{
    if (name)
        *name = nullptr;
    if (link)
        *link = nullptr;
    if (line == nullptr || strncmp(line, "total", 5) == 0)
        return 0;
    mode_t type = lsFileType(line[0]);
    if (type == 0)
        return 0;
    const char* p = line + 1;
    if (*p == ' ')
        p++;
    int perms;
    // A bracketed permission field, nine characters with its brackets, is not decoded; directories
    // get 0755 and other types 0644.
    if (*p == '[') {
        if (strlen(p) <= 8 || p[8] != ']')
            return 0;
        perms = type == S_IFDIR ? 0755 : 0644;
        p += 9;
    } else {
        // The length is checked first because lsFileMode reads nine characters without looking for
        // the end of the string.
        if (strnlen(p, 9) < 9 || (perms = lsFileMode(p)) < 0)
            return 0;
        p += 9;
        // A plus sign after the permissions marks an access control list in "ls -l" output; it
        // carries no mode bits and is skipped so that the link count becomes column 0.
        if (*p == '+')
            p++;
    }
    st->st_mode = type | static_cast<mode_t>(perms);

    // The split writes NULs into work, while copy keeps the original blanks. Offsets are the same
    // in both, so a name with spaces can be cut from copy whole. work must stay alive as long as
    // the columns are used.
    std::string work = p;
    const std::string copy = p;
    int n = lsSplitColumns(work.data());
    if (!lsColumnIsNumber(0))
        return 0;
    st->st_nlink = static_cast<nlink_t>(strtoul(column(0), nullptr, 10));
    const char* owner = column(1);
    if (owner == nullptr || *owner == '\0')
        return 0;
    if (isNumberText(owner)) {
        st->st_uid = static_cast<uid_t>(strtoul(owner, nullptr, 10));
    } else {
        uid_t uid;
        // A name that cannot be resolved does not reject the line; st_uid then keeps the value the
        // caller had put there. The group below is handled the same way.
        if (userNameToUid(owner, &uid) == 0)
            st->st_uid = uid;
    }
    const bool device = type == S_IFCHR || type == S_IFBLK;
    int date = -1;
    // The date is the anchor, since the columns before it vary. "1 root wheel 512 Mar 5" has it at
    // 4, the same line without a group at 3. A device has two numbers, "4, 1", in place of the
    // size and so reaches 5.
    for (int i = 3; i <= 5 && date < 0; i++) {
        const char* c = column(i);
        if (c && (lsIsMonth(c, nullptr) || lsIsWeekday(c, nullptr) || lsIsDosDate(c)))
            date = i;
    }
    if (date < 0 || (date == 5 && !device))
        return 0;
    int next = 2;
    // These are the layouts without a group column, so the size or the device numbers already
    // start at column 2.
    if (!(date == 3 || (date == 4 && device))) {
        const char* group = column(2);
        if (isNumberText(group)) {
            st->st_gid = static_cast<gid_t>(strtoul(group, nullptr, 10));
        } else {
            gid_t gid;
            if (groupNameToGid(group, &gid) == 0)
                st->st_gid = gid;
        }
        next = 3;
    }
    if (device) {
        int major = 0, minor = 0;
        const char* a = column(next);
        const char* b = column(next + 1);
        if (!a || !b || !isdigit(static_cast<unsigned char>(*a)) || !isdigit(static_cast<unsigned char>(*b)) ||
            sscanf(a, " %d,", &major) != 1 || sscanf(b, " %d", &minor) != 1)
            return 0;
        st->st_rdev = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
        st->st_size = 0;
    } else {
        const char* size = column(next);
        if (size == nullptr || !isdigit(static_cast<unsigned char>(*size)))
            return 0;
        st->st_size = static_cast<off_t>(strtoll(size, nullptr, 10));
    }
    time_t when = 0;
    int nameCol = lsFileDate(date, &when);
    if (nameCol == 0)
        return 0;
    st->st_mtime = st->st_atime = st->st_ctime = when;
    st->st_dev = 0;
    st->st_ino = 0;

    // An entry whose line ends after the date still counts as parsed, but name and link stay null.
    if ((name || link) && nameCol < n) {
        const char* rest = copy.c_str() + columns[nameCol].offset;
        int arrow = -1;
        // The search starts one column after the name, so a file whose name begins with the word
        // "->" is not cut there.
        for (int i = nameCol + 1; i < n; i++)
            if (strcmp(column(i), "->") == 0) {
                arrow = i;
                break;
            }
        // Besides symbolic links, exactly three remaining columns on an entry with several links
        // are read as "name -> target". An arrow in an ordinary file's longer name stays part of
        // the name.
        const bool linkLike = type == S_IFLNK || (n - nameCol == 3 && st->st_nlink > 1);
        std::string nm = rest;
        std::string target;
        bool haveLink = false;
        if (linkLike && arrow > 0) {
            // For "cur -> v2" arrowAt is 4: the name is the 3 characters before the blank, "cur",
            // and the target starts after the arrow and its blank at 7, "v2".
            size_t arrowAt = columns[arrow].offset - columns[nameCol].offset;
            nm = std::string(rest, arrowAt > 0 ? arrowAt - 1 : 0);
            while (!nm.empty() && nm.back() == ' ')
                nm.pop_back();
            size_t after = arrowAt + 2;
            while (after < strlen(rest) && rest[after] == ' ')
                after++;
            target = rest + after;
            haveLink = true;
        }
        if (name) {
            *name = vokStrdup(nm.c_str());
            chopLineEnd(*name);
        }
        if (link && haveLink) {
            *link = vokStrdup(target.c_str());
            chopLineEnd(*link);
        }
    }
    return 1;
}

namespace {

// The name (and link target) of a listing line, scanned from its end.
void lineName(const char* line, std::string* name, std::string* target, bool* haveTarget)
{
    // For "... 12:30 cur -> v2" the first blank from the end follows an arrow, so "v2" becomes the
    // target and end moves to the blank before the arrow. The scan goes on to the next blank,
    // which leaves "cur" as the name. haveTarget is reset for each line, so a target from an
    // earlier line does not count.
    size_t len = strlen(line);
    *haveTarget = false;
    size_t end = len;
    size_t i = len;
    while (i > 0) {
        i--;
        if (line[i] != ' ')
            continue;
        if (!*haveTarget && i >= 3 && line[i - 1] == '>' && line[i - 2] == '-' && line[i - 3] == ' ') {
            size_t t = i + 1;
            while (t < end && line[t] == ' ')
                t++;
            target->assign(line + t, end - t);
            *haveTarget = true;
            end = i - 3;
            i = end;
            continue;
        }
        break;
    }
    size_t start = (i < end && line[i] == ' ') ? i + 1 : i;
    if (i == 0 && line[0] != ' ')
        start = 0;
    name->assign(line + start, end > start ? end - start : 0);
}

// Reads the data connection into the listing buffer in blocks. For
// globbing the whole answer is kept; otherwise each complete line is looked
// at as it arrives and the reading stops at the line of base, which is left
// at the start of the buffer (the rest of the listing is read and dropped,
// so the transfer ends the ordinary way). false when the listing outgrows
// its limit, a read fails or the data stop coming.
bool readListing(FD_t fd, int mode, const std::string& base, bool* found, std::string* target, bool* haveTarget)
{
    if (ftpListBuf == nullptr) {
        ftpListBufSize = static_cast<size_t>(urlIoBufSize > 0 ? urlIoBufSize : 4096);
        ftpListBuf = static_cast<char*>(vokCalloc(1, ftpListBufSize));
    }
    size_t used = 0;
    ftpListBuf[0] = '\0';
    *found = false;
    bool atEnd = false;
    while (!atEnd) {
        // Keeps at least kListRoom bytes free by growing fourfold, up to kFtpListMax. The buffer
        // may move here, so no pointer into it may be held across rounds. It keeps its size for
        // later listings.
        if (ftpListBufSize - used < kListRoom) {
            if (ftpListBufSize * 4 > static_cast<size_t>(kFtpListMax))
                return false;
            ftpListBufSize *= 4;
            ftpListBuf = static_cast<char*>(vokRealloc(ftpListBuf, ftpListBufSize));
        }
        if (fdReadable(fd, fd->rd_timeoutsecs) <= 0)
            return false;
        static char scratch[65536];
        // The read leaves one byte of the buffer unused, for the NUL set after the data. Once the
        // line is found, further data go to scratch so that the line at the start of the buffer
        // survives.
        ssize_t n = *found ? fdRead(fd, scratch, sizeof scratch)
                           : fdRead(fd, ftpListBuf + used, ftpListBufSize - used - 1);
        if (n < 0)
            return false;
        if (n == 0)
            atEnd = true;
        if (*found)
            continue;
        used += static_cast<size_t>(n);
        ftpListBuf[used] = '\0';
        if (mode == NLST_GLOB)
            continue;
        // Each complete line (the last one too at the end of the data).
        size_t start = 0;
        for (;;) {
            char* nl = static_cast<char*>(memchr(ftpListBuf + start, '\n', used - start));
            // A piece without a newline waits for more data, except at the end of the data, where
            // it is the last line.
            if (nl == nullptr && !(atEnd && start < used))
                break;
            char* line = ftpListBuf + start;
            size_t len = nl ? static_cast<size_t>(nl - line) : used - start;
            start += len + (nl ? 1 : 0);
            line[len] = '\0';
            if (len > 0 && line[len - 1] == '\r')
                line[--len] = '\0';
            if (strncmp(line, "total ", 6) == 0)
                continue;
            std::string nm;
            lineName(line, &nm, target, haveTarget);
            if (nm == base) {
                // Here line already has its line end removed. ftpNLST hands the buffer to
                // lsParseLine, so the matching line must stand at its start as a string.
                memmove(ftpListBuf, line, len + 1);
                *found = true;
                break;
            }
        }
        if (!*found) {
            // The unfinished last line moves to the front, and the next read continues it there.
            // This also keeps the buffer small for long directories, as finished lines are
            // dropped.
            memmove(ftpListBuf, ftpListBuf + start, used - start);
            used -= start;
            ftpListBuf[used] = '\0';
        }
    }
    return true;
}

}  // namespace

// Returns 0 on success, or for NLST_READLINK the number of bytes stored; failures are negative.
// After NLST_GLOB the answer is left in ftpListBuf, and the caller must use it before the next
// listing.
int ftpNLST(const char* url, int mode, struct stat* st, char* buf, size_t size)
{
    const char* path = nullptr;
    urlPath(url, &path);
    if (path == nullptr || *path == '\0')
        return -2;
    UrlInfo* u = nullptr;
    FD_t fd = nullptr;
    std::string base;
    if (mode == NLST_GLOB) {
        fd = ftpOpen(url, 0, 0, &u);
        if (fd == nullptr || u == nullptr)
            return -1;
        u->openError = ftpReq(fd, "NLST", path);
    } else {
        std::string dir = url;
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos)
            return -2;
        base = dir.substr(slash + 1);
        dir.resize(slash);
        const char* dirPath = nullptr;
        urlPath(dir.c_str(), &dirPath);
        // A name at the top level lives in the root directory.
        if (*dirPath == '\0')
            dir += '/';
        int rc = ftpChdir(dir.c_str());
        if (rc < 0)
            return rc;
        fd = ftpOpen(url, 0, 0, &u);
        if (fd == nullptr || u == nullptr)
            return -1;
        if (base.empty()) {
            ftpClose(fd);
            return -2;
        }
        u->openError = ftpReq(fd, "NLST", "-la");
    }
    if (u->openError < 0) {
        ftpClose(fd);
        return -2;
    }
    bool found = false;
    bool haveTarget = false;
    std::string target;
    bool whole = readListing(fd, mode, base, &found, &target, &haveTarget);
    int rc = 0;
    switch (mode) {
    case NLST_STAT:
    case NLST_LSTAT:
        rc = (whole && found && st && lsParseLine(ftpListBuf, st, nullptr, nullptr) > 0) ? 0 : -1;
        break;
    case NLST_READLINK:
        if (whole && found && buf && haveTarget) {
            // Works like readlink: a target longer than the buffer is cut, and the NUL is added
            // only when there is room, so the caller must go by the returned count.
            size_t n = target.size() < size ? target.size() : size;
            memcpy(buf, target.data(), n);
            if (n < size)
                buf[n] = '\0';
            rc = static_cast<int>(n);
        } else {
            rc = -1;
        }
        break;
    default:
        rc = whole ? 0 : -1;
        break;
    }
    // A listing cut short ends the transfer early: the close aborts it.
    if (!whole)
        fd->bytesRemain = 1;
    ftpClose(fd);
    return rc;
}

int ftpStat(const char* url, struct stat* st)
{
    return ftpNLST(url, NLST_STAT, st, nullptr, 0);
}

int ftpLstat(const char* url, struct stat* st)
{
    int rc = ftpNLST(url, NLST_LSTAT, st, nullptr, 0);
    if (ioDebug)
        fprintf(stderr, "*** ftpLstat(%s) rc %d\n", urlSafeText(url).c_str(), rc);
    return rc;
}

int ftpReadlink(const char* url, char* buf, size_t size)
{
    return ftpNLST(url, NLST_READLINK, nullptr, buf, size);
}

int ftpGlob(const char* pattern, int flags, int (*errfunc)(const char*, int), glob_t* pglob)
{
    if (pglob == nullptr)
        return -2;
    int rc = ftpNLST(pattern, NLST_GLOB, nullptr, nullptr, 0);
    if (ioDebug)
        fprintf(stderr, "*** ftpGlob(%s,0x%x,%p,%p) ftpNLST rc %d\n", urlSafeText(pattern).c_str(), static_cast<unsigned>(flags),
                reinterpret_cast<void*>(errfunc), static_cast<void*>(pglob), rc);
    if (rc)
        return rc;
    int argc = 0;
    const char** argv = nullptr;
    rc = argvParseString(ftpListBuf, &argc, &argv);
    // An answer without words counts as success. The one zeroed pointer is a terminated vector of
    // no names, which ftpGlobfree can release like a filled one.
    if (rc == ARGV_ERR_NOWORDS) {
        // Nothing matched: an empty list.
        argv = static_cast<const char**>(vokCalloc(1, sizeof(*argv)));
        argc = 0;
        rc = 0;
    }
    if (rc != 0)
        return rc;
    pglob->gl_pathc = static_cast<size_t>(argc);
    pglob->gl_pathv = const_cast<char**>(argv);
    // This value marks the result as made here; ftpGlobfree releases nothing without it.
    pglob->gl_offs = static_cast<size_t>(-1);
    return rc;
}

void ftpGlobfree(glob_t* pglob)
{
    if (ioDebug)
        fprintf(stderr, "*** ftpGlobfree(%p)\n", static_cast<void*>(pglob));
    // A glob_t with another gl_offs is left alone. Clearing the pointer makes a second call
    // harmless, since free accepts null.
    if (pglob && pglob->gl_offs == static_cast<size_t>(-1)) {
        free(pglob->gl_pathv);
        pglob->gl_pathv = nullptr;
        pglob->gl_pathc = 0;
    }
}
