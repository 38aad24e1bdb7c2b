// The message log: masks, prefixes and streams, records, the callback and
// the end of the program on fatal messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/capture.h"
#include "voklog.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { logReset(); }
    void TearDown() override { logReset(); }
};

struct Output {
    std::string out;
    std::string err;
};

// Runs `fn` with standard output and error captured.
template <typename Fn>
Output captured(Fn fn)
{
    CaptureFd err(2);
    CaptureFd out(1);
    fn();
    Output o;
    o.out = out.finish();
    o.err = err.finish();
    return o;
}

int callbackCalls = 0;
int codeSeenByCallback = 0;

int countingCallback(void)
{
    callbackCalls++;
    codeSeenByCallback = logLastCode();
    return 0;
}

TEST_F(LogTest, NumberedErrorPrintsPrefixAndIsKept)
{
    Output o = captured([] { logMessage(logCode(10, LOGPRI_ERR), "cannot open %s index\n", "Name"); });
    EXPECT_EQ(o.err, "error: cannot open Name index\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(logLastCode(), 0x0a0603);
    EXPECT_STREQ(logLastText(), "cannot open Name index\n");
    EXPECT_EQ(logRecordCount(), 1);
}

TEST_F(LogTest, EachPriorityGoesToItsStreamWithItsPrefix)
{
    struct Case {
        int code;
        const char* err;
        const char* out;
        bool kept;
    };
    const Case cases[] = {
        {LOGPRI_ERR, "error: m3\n", "", true},
        {LOGPRI_WARNING, "warning: m4\n", "", true},
        {LOGPRI_NOTICE, "", "m5\n", false},
        {LOGPRI_INFO, "", "m6\n", false},
        {LOGPRI_DEBUG, "D: m7\n", "", false},
        // Only the low three bits steer; the rest travels with the record.
        {0x02000000 | logCode(77, LOGPRI_WARNING), "warning: m4\n", "", true},
        {0x02000000 | logCode(77, LOGPRI_DEBUG), "D: m7\n", "", false},
    };
    logSetMask(0xff);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        logFreeRecords();
        Output o = captured([&] { logMessage(c.code, "m%d\n", c.code & 7); });
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(logRecordCount(), c.kept ? 1 : 0);
        EXPECT_EQ(logLastCode(), c.kept ? c.code : -1);
    }
}

TEST_F(LogTest, DefaultMaskDropsInfoAndDebugEntirely)
{
    Output o = captured([] {
        logMessage(LOGPRI_INFO, "info\n");
        logMessage(LOGPRI_DEBUG, "debug\n");
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(logRecordCount(), 0);

    o = captured([] { logMessage(LOGPRI_NOTICE, "notice\n"); });
    EXPECT_EQ(o.out, "notice\n");
    EXPECT_EQ(logRecordCount(), 0);
}

TEST_F(LogTest, SetMaskZeroOnlyAsks)
{
    EXPECT_EQ(logSetMask(0), 0x3f);
    EXPECT_EQ(logSetMask(0), 0x3f);
    EXPECT_EQ(logSetMask(0xff), 0x3f);
    EXPECT_EQ(logSetMask(0), 0xff);
    logReset();
    EXPECT_EQ(logSetMask(0), 0x3f);
}

TEST_F(LogTest, MaskedOutPrioritiesDoNothingEvenWhenFatal)
{
    logSetMask(1 << LOGPRI_DEBUG);
    Output o = captured([] {
        logMessage(LOGPRI_EMERG, "emerg\n");
        logMessage(LOGPRI_CRIT, "crit\n");
        logMessage(LOGPRI_ERR, "err\n");
    });
    // Still running here: the fatal messages were ignored.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(logRecordCount(), 0);
}

TEST_F(LogTest, CallbackReplacesPrintingForKeptPriorities)
{
    logSetMask(0xff);
    EXPECT_EQ(logSetCallback(countingCallback), nullptr);
    for (int pri = LOGPRI_EMERG; pri <= LOGPRI_DEBUG; pri++) {
        SCOPED_TRACE(pri);
        callbackCalls = 0;
        codeSeenByCallback = 0;
        logFreeRecords();
        int code = logCode(5, pri);
        Output o = captured([&] { logMessage(code, "p%d\n", pri); });
        if (pri <= LOGPRI_WARNING) {
            // Saved before the callback runs, so it can inspect the record;
            // a fatal priority does not end the program.
            EXPECT_EQ(callbackCalls, 1);
            EXPECT_EQ(codeSeenByCallback, code);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(logRecordCount(), 1);
            EXPECT_EQ(logLastText(), "p" + std::to_string(pri) + "\n");
        } else {
            EXPECT_EQ(callbackCalls, 0);
            EXPECT_EQ(o.out + o.err, std::string(pri == LOGPRI_DEBUG ? "D: " : "") + "p" +
                                         std::to_string(pri) + "\n");
            EXPECT_EQ(logRecordCount(), 0);
        }
    }
    EXPECT_EQ(logSetCallback(nullptr), countingCallback);
}

TEST_F(LogTest, RemovedCallbackRestoresPrinting)
{
    logSetCallback(countingCallback);
    logSetCallback(nullptr);
    callbackCalls = 0;
    Output o = captured([] { logMessage(LOGPRI_WARNING, "careful\n"); });
    EXPECT_EQ(callbackCalls, 0);
    EXPECT_EQ(o.err, "warning: careful\n");
}

// Shows, from inside the dying process, what the log had kept.
void reportRecordsAtExit()
{
    fprintf(stderr, "[kept %d code %#x]", logRecordCount(), logLastCode());
}

TEST_F(LogTest, FatalPrioritiesPrintKeepAndExitWithOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int pri = LOGPRI_EMERG; pri <= LOGPRI_CRIT; pri++) {
        SCOPED_TRACE(pri);
        int code = logCode(3, pri);
        char expect[96];
        snprintf(expect, sizeof expect, "fatal error: disk %d gone\n\\[kept 1 code %#x\\]", pri, code);
        EXPECT_EXIT(
            {
                atexit(reportRecordsAtExit);
                logMessage(code, "disk %d gone\n", pri);
                fprintf(stderr, "returned");
            },
            ::testing::ExitedWithCode(1), expect);
    }
}

TEST_F(LogTest, LongMessageIsPrintedAndKeptWhole)
{
    std::string text(20000, 'x');
    text += "end\n";
    Output o = captured([&] { logMessage(LOGPRI_ERR, "%s", text.c_str()); });
    EXPECT_EQ(o.err, "error: " + text);
    EXPECT_EQ(logLastText(), text);
}

TEST_F(LogTest, MessageBeyondOneMebibyteIsCut)
{
    constexpr size_t kLimit = size_t{1} << 20;
    std::string text(2 * kLimit, 'y');
    Output o = captured([&] { logMessage(LOGPRI_WARNING, "%s", text.c_str()); });
    std::string kept = logLastText();
    EXPECT_EQ(kept.size(), kLimit - 1);
    EXPECT_EQ(kept, text.substr(0, kLimit - 1));
    EXPECT_EQ(o.err, "warning: " + kept);
}

TEST_F(LogTest, FormatTheRuntimeRefusesStillReturns)
{
    // In the C locale a wide character beyond ASCII cannot be converted, so
    // vsnprintf fails however large the buffer is.
    const wchar_t wide[] = {L'a', static_cast<wchar_t>(0x100), 0};
    Output o = captured([&] { logMessage(LOGPRI_ERR, "ab%ls", wide); });
    ASSERT_EQ(logRecordCount(), 1);
    std::string kept = logLastText();
    // Whatever was rendered before the failure, nothing past it.
    EXPECT_EQ(std::string("ab").compare(0, kept.size(), kept), 0) << kept;
    EXPECT_EQ(o.err, "error: " + kept);
}

TEST_F(LogTest, RecordsArePrintedIndentedAndFreed)
{
    captured([] {
        logMessage(LOGPRI_ERR, "first\n");
        logMessage(LOGPRI_WARNING, "second\n");
        logMessage(LOGPRI_ERR, "%s", "");
        logMessage(logCode(9, LOGPRI_ERR), "third\n");
    });
    EXPECT_EQ(logRecordCount(), 4);

    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    logPrintRecords(f);
    fclose(f);
    // The empty record is skipped.
    EXPECT_STREQ(buf, "    first\n    second\n    third\n");
    free(buf);

    CaptureFd err(2);
    logPrintRecords(nullptr);
    EXPECT_EQ(err.finish(), "    first\n    second\n    third\n");

    logFreeRecords();
    EXPECT_EQ(logRecordCount(), 0);
    EXPECT_EQ(logLastCode(), -1);
    EXPECT_STREQ(logLastText(), "(no error)");
}

TEST_F(LogTest, ErrorNamesAnswerLikeTheLogNames)
{
    EXPECT_EQ(logErrorCode(), -1);
    EXPECT_STREQ(logErrorText(), "(no error)");
    captured([] { logMessage(logCode(4, LOGPRI_ERR), "broken %d\n", 4); });
    EXPECT_EQ(logErrorCode(), logCode(4, LOGPRI_ERR));
    EXPECT_STREQ(logErrorText(), "broken 4\n");
    EXPECT_EQ(logErrorSetCallback(countingCallback), nullptr);
    EXPECT_EQ(logSetCallback(nullptr), countingCallback);
}

TEST_F(LogTest, OpenChangesNothing)
{
    logOpen();
    EXPECT_EQ(logSetMask(0), 0x3f);
    EXPECT_EQ(logRecordCount(), 0);
}

}  // namespace
