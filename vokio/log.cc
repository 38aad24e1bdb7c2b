// The process-wide message log: filtering by priority, printing with a
// prefix, records of the serious messages, the callback and fatal exits.
#include "voklog.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "i18n.h"
#include "os2compat.h"
#include "vokutil.h"

namespace {

constexpr int kDefaultMask = 0x3f;
constexpr size_t kFirstBufferSize = 8192;
// A runaway format (or one vsnprintf keeps refusing) must not take all the
// memory there is; longer messages are cut here, the NUL included.
constexpr size_t kMaxMessageSize = size_t{1} << 20;

// Marked only; translated when printed, so the catalogue can change them.
const char* const logPrefixes[8] = {
    N_("fatal error: "), N_("fatal error: "), N_("fatal error: "), N_("error: "),
    N_("warning: "),     "",                  "",                  N_("D: "),
};

struct LogState {
    int mask = kDefaultMask;
    LogCallback callback = nullptr;
    // Always one zeroed record past the last, for callers that walk to it.
    LogRecord* records = nullptr;
    int count = 0;
};

LogState logState;

// Formats into a malloc'ed buffer of at least kFirstBufferSize bytes and
// returns it NUL-terminated. `ap` itself is never consumed.
char* formatMessage(const char* fmt, va_list ap)
{
    size_t size = kFirstBufferSize;
    char* buf = static_cast<char*>(vokMalloc(size));
    buf[0] = '\0';
    for (;;) {
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(buf, size, fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < size)
            break;
        if (size >= kMaxMessageSize)
            break;  // cut (or, after a refusal, whatever was rendered)
        if (n >= 0) {
            size_t want = static_cast<size_t>(n) + 1;
            size = want < kMaxMessageSize ? want : kMaxMessageSize;
            buf = static_cast<char*>(vokRealloc(buf, size));
        } else {
            size = size * 2 < kMaxMessageSize ? size * 2 : kMaxMessageSize;
            buf = static_cast<char*>(vokRealloc(buf, size));
            // A refused format leaves the buffer undefined; start each retry
            // from zeros so that giving up still yields a defined text.
            memset(buf, 0, size);
        }
    }
    buf[size - 1] = '\0';
    return buf;
}

void addRecord(int code, char* text)
{
    LogState& s = logState;
    size_t bytes = static_cast<size_t>(s.count + 2) * sizeof(LogRecord);
    s.records = static_cast<LogRecord*>(s.records ? vokRealloc(s.records, bytes) : vokMalloc(bytes));
    s.records[s.count].code = code;
    s.records[s.count].message = text;
    s.records[s.count + 1].code = 0;
    s.records[s.count + 1].message = nullptr;
    s.count++;
}

}  // namespace

void logMessage(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    logMessageV(code, fmt, ap);
    va_end(ap);
}

void logMessageV(int code, const char* fmt, va_list ap)
{
    int pri = code & 7;
    if (!(logState.mask & (1 << pri)))
        return;

    // Messages are text; the I/O layers put a descriptor back into binary
    // mode before they write package data to it.
    setmode(STDIN_FILENO, O_TEXT);
    setmode(STDOUT_FILENO, O_TEXT);

    char* msg = formatMessage(fmt, ap);

    if (pri <= LOGPRI_WARNING) {
        msg = static_cast<char*>(vokRealloc(msg, strlen(msg) + 1));
        addRecord(code, msg);
        if (logState.callback) {
            logState.callback();
            return;
        }
    }

    FILE* stream = (pri == LOGPRI_NOTICE || pri == LOGPRI_INFO) ? stdout : stderr;
    if (logPrefixes[pri][0] != '\0')
        fputs(_(logPrefixes[pri]), stream);
    fputs(msg, stream);
    fflush(stream);

    if (pri > LOGPRI_WARNING)
        free(msg);
    if (pri <= LOGPRI_CRIT)
        exit(1);
}

int logSetMask(int mask)
{
    int previous = logState.mask;
    if (mask)
        logState.mask = mask;
    return previous;
}

LogCallback logSetCallback(LogCallback cb)
{
    LogCallback previous = logState.callback;
    logState.callback = cb;
    return previous;
}

int logRecordCount(void)
{
    return logState.count;
}

int logLastCode(void)
{
    return logState.count > 0 ? logState.records[logState.count - 1].code : -1;
}

const char* logLastText(void)
{
    if (logState.count > 0)
        return logState.records[logState.count - 1].message;
    return _("(no error)");
}

void logPrintRecords(FILE* f)
{
    if (f == nullptr)
        f = stderr;
    for (int i = 0; i < logState.count; i++) {
        const char* text = logState.records[i].message;
        if (text && text[0] != '\0')
            fprintf(f, "    %s", text);
    }
}

void logFreeRecords(void)
{
    for (int i = 0; i < logState.count; i++)
        free(logState.records[i].message);
    free(logState.records);
    logState.records = nullptr;
    logState.count = 0;
}

void logOpen(void)
{
}

int logErrorCode(void)
{
    return logLastCode();
}

const char* logErrorText(void)
{
    return logLastText();
}

LogCallback logErrorSetCallback(LogCallback cb)
{
    return logSetCallback(cb);
}

void logReset(void)
{
    logFreeRecords();
    logState.mask = kDefaultMask;
    logState.callback = nullptr;
}
