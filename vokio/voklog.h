// The process-wide message log: priorities, records kept for the caller,
// an optional callback, and the end of the program on fatal messages.
#ifndef VOK_VOKIO_VOKLOG_H
#define VOK_VOKIO_VOKLOG_H

#include <cstdarg>
#include <cstdio>

enum LogPriority {
    LOGPRI_EMERG = 0,
    LOGPRI_ALERT = 1,
    LOGPRI_CRIT = 2,
    LOGPRI_ERR = 3,
    LOGPRI_WARNING = 4,
    LOGPRI_NOTICE = 5,
    LOGPRI_INFO = 6,
    LOGPRI_DEBUG = 7,
};

// Code of a numbered message: (number << 16) | 0x0600 | priority.
constexpr int logCode(int number, int priority) { return (number << 16) | 0x0600 | priority; }

struct LogRecord {
    int code;
    char* message;  // owned by the log; exactly as printed, without prefix
};

using LogCallback = int (*)(void);

// Formats and handles one message (see the unit for the rules). Priorities
// 0-2 end the program with status 1 unless a callback is installed.
void logMessage(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void logMessageV(int code, const char* fmt, va_list ap);

int logSetMask(int mask);  // 0 only asks; returns the previous mask
// Whether a message of that priority would be handled at all: lets a hot
// path skip formatting what the mask drops.
inline bool logEnabled(int priority) { return (logSetMask(0) & (1 << priority)) != 0; }
LogCallback logSetCallback(LogCallback cb);
int logRecordCount(void);
int logLastCode(void);             // -1 without records
const char* logLastText(void);     // translated "(no error)" without records
void logPrintRecords(FILE* f);     // NULL: standard error
void logFreeRecords(void);
void logOpen(void);

int logErrorCode(void);
const char* logErrorText(void);
LogCallback logErrorSetCallback(LogCallback cb);

// For tests: back to the state at start (mask 0x3f, no callback, no records).
void logReset(void);

#endif
