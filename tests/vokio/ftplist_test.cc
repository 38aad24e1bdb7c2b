// The parser of "ls -l" listing lines and its date rules, with a fixed
// "now" (15 March 2026, 12:00) in UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "net.h"

namespace {

// timegm reads the fields as UTC whatever TZ says, which matters because kLines calls this during
// static initialisation, before SetUpTestSuite has set the zone. Year and month are passed as
// written in a date: utc(2026, 3, 15) becomes tm_year 126 and tm_mon 2.
time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// Put into st_uid and st_gid before the parse, so a row that expects it checks that the parser
// left the field alone. It must differ from the numeric ids used in kLines (0, 5, 500 and 600).
constexpr uid_t kUnset = 4242;

// In a row with rc 0 the fields after rc are fillers, since Fields stops after checking the result
// and the name. The ids stand last with defaults so that rows can leave them out.
struct LineCase {
    const char* name;
    const char* line;
    int rc;
    mode_t mode;  // type and permission bits
    nlink_t nlink;
    off_t size;
    time_t mtime;
    const char* entry;  // NULL: not checked
    const char* link;   // NULL: no link target
    uid_t uid = kUnset;
    gid_t gid = kUnset;
};

// GoogleTest finds this by argument-dependent lookup, so it has to share the namespace of
// LineCase; without it a failing row would be printed as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

// A date without a year is settled against the fixed now: Dec 12 gives 2025, yet Aug 2 gives 2026
// although it still lies ahead. In the upper-case row, S, l and T set a special bit without
// execute: rwS is 6, r-l and r-T are 4 each, and the three special bits add 07000, giving 07644.
const LineCase kLines[] = {
    {"regular_file_this_year", "-rw-r--r--   1 nosuchuser  nosuchgroup  1234 Jan 12 10:30 a.vok", 1, S_IFREG | 0644, 1,
     1234, utc(2026, 1, 12, 10, 30), "a.vok", nullptr},
    {"december_read_in_march_is_last_year", "-rw-r--r--   1 nosuchuser  nosuchgroup  1234 Dec 12 10:30 a.vok", 1,
     S_IFREG | 0644, 1, 1234, utc(2025, 12, 12, 10, 30), "a.vok", nullptr},
    {"august_read_in_march_is_this_year", "-rw-r--r-- 1 u g 1 Aug 2 10:30 a", 1, S_IFREG | 0644, 1, 1,
     utc(2026, 8, 2, 10, 30), "a", nullptr},
    {"symbolic_link", "lrwxrwxrwx 1 0 0 7 Mar 1 2001 lib -> usr/lib", 1, S_IFLNK | 0777, 1, 7, utc(2001, 3, 1),
     "lib", "usr/lib", 0, 0},
    {"dos_date_last_century", "-rw-r--r-- 1 0 0 10 12-31-99 10:00 x", 1, S_IFREG | 0644, 1, 10,
     utc(1999, 12, 31, 10, 0), "x", nullptr, 0, 0},
    {"dos_date_this_century", "-rw-r--r-- 1 0 0 10 01/01/05 09:15 x", 1, S_IFREG | 0644, 1, 10, utc(2005, 1, 1, 9, 15), "x",
     nullptr, 0, 0},
    {"character_device", "crw-rw-rw- 1 0 5 4, 64 Mar 10 08:00 tty0", 1, S_IFCHR | 0666, 1, 0,
     utc(2026, 3, 10, 8, 0), "tty0", nullptr, 0, 5},
    {"block_device_without_group", "brw-r----- 1 0 8, 1 Mar 10 08:00 sda1", 1, S_IFBLK | 0640, 1, 0,
     utc(2026, 3, 10, 8, 0), "sda1", nullptr, 0, kUnset},
    {"special_bits", "-rwsr-sr-t 2 500 600 5 Jan 2 03:04 f", 1, S_IFREG | 07755, 2, 5, utc(2026, 1, 2, 3, 4), "f",
     nullptr, 500, 600},
    {"upper_case_special_bits", "-rwSr-lr-T 1 0 0 5 Jan 2 03:04 f", 1, S_IFREG | 07644, 1, 5, utc(2026, 1, 2, 3, 4),
     "f", nullptr, 0, 0},
    {"acl_mark", "-rw-r--r--+ 1 0 0 5 Jan 2 03:04 f", 1, S_IFREG | 0644, 1, 5, utc(2026, 1, 2, 3, 4), "f", nullptr,
     0, 0},
    {"bracketed_permissions", "d [RWCEAFM] 1 0 0 512 Jan 2 2000 dir", 1, S_IFDIR | 0755, 1, 512, utc(2000, 1, 2),
     "dir", nullptr, 0, 0},
    {"year_then_time", "-rw-r--r-- 1 0 0 5 Feb 3 2020 11:22 f", 1, S_IFREG | 0644, 1, 5, utc(2020, 2, 3, 11, 22),
     "f", nullptr, 0, 0},
    {"weekday_and_seconds", "-rw-r--r-- 1 0 0 5 Tue Feb 3 11:22:33 2020 f", 1, S_IFREG | 0644, 1, 5,
     utc(2020, 2, 3, 11, 22, 33), "f", nullptr, 0, 0},
    {"name_with_blanks", "-rw-r--r-- 1 0 0 5 Jan 2 03:04 my file.vok\r\n", 1, S_IFREG | 0644, 1, 5,
     utc(2026, 1, 2, 3, 4), "my file.vok", nullptr, 0, 0},
    {"fifo", "prw------- 1 0 0 0 Jan 2 03:04 pipe", 1, S_IFIFO | 0600, 1, 0, utc(2026, 1, 2, 3, 4), "pipe", nullptr,
     0, 0},
    {"total_line", "total 12", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"unknown_type_letter", "xrw-r--r-- 1 0 0 5 Jan 2 03:04 f", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"bad_permission_letter", "-rwq-r--r-- 1 0 0 5 Jan 2 03:04 f", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"short_permissions", "-rw-r", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"month_name_must_be_whole", "-rw-r--r-- 1 0 0 5 January 2 03:04 f", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"dos_date_without_time", "-rw-r--r-- 1 0 0 10 01/01/05 x", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"no_date", "-rw-r--r-- 1 0 0 5 yesterday f", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"date_at_sixth_column_of_a_file", "-rw-r--r-- 1 0 0 x 5 Jan 2 03:04 f", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"size_not_a_number", "-rw-r--r-- 1 0 0 big Jan 2 03:04 f", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"day_not_a_number", "-rw-r--r-- 1 0 0 5 Jan xx 03:04 f", 0, 0, 0, 0, 0, nullptr, nullptr},
    {"size_past_4_gib", "-rw-r--r-- 1 0 0 5000000000 Jan 2 03:04 big", 1, S_IFREG | 0644, 1, 5000000000LL,
     utc(2026, 1, 2, 3, 4), "big", nullptr, 0, 0},
};

class LsParseLineTest : public ::testing::TestWithParam<LineCase> {
protected:
    static void SetUpTestSuite()
    {
        const char* tz = getenv("TZ");
        // Copied because the setenv below may invalidate the pointer from getenv.
        savedTz = tz ? tz : "";
        // Kept apart from savedTz, as an unset TZ and an empty one both leave that string empty
        // but have to be restored differently.
        hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
        lsSetNow(utc(2026, 3, 15, 12, 0));
    }
    static void TearDownTestSuite()
    {
        lsSetNow(0);
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static inline std::string savedTz;
    static inline bool hadTz = false;
};

TEST_P(LsParseLineTest, Fields)
{
    const LineCase& c = GetParam();
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_uid = kUnset;
    st.st_gid = kUnset;
    char* name = nullptr;
    char* link = nullptr;
    ASSERT_EQ(lsParseLine(c.line, &st, &name, &link), c.rc);
    // A refused line must leave name at its null preset; the stat fields are not looked at.
    if (c.rc == 0) {
        EXPECT_EQ(name, nullptr);
        return;
    }
    EXPECT_EQ(st.st_mode, c.mode) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_nlink, c.nlink);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_EQ(st.st_mtime, c.mtime) << "got " << st.st_mtime << ", wanted " << c.mtime;
    // A listing line carries a single date, so the parser is expected to put it into all three
    // time stamps.
    EXPECT_EQ(st.st_atime, c.mtime);
    EXPECT_EQ(st.st_ctime, c.mtime);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.entry);
    if (c.link) {
        ASSERT_NE(link, nullptr);
        EXPECT_STREQ(link, c.link);
    } else {
        EXPECT_EQ(link, nullptr);
    }
    // Both strings belong to the caller after a successful parse. link may be null here, which
    // free accepts.
    free(name);
    free(link);
}

// The row's name becomes the last part of the test name, as in Lines/LsParseLineTest.Fields/fifo,
// so names have to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, LsParseLineTest, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// LineCase has no column for st_rdev, so the pair "4, 64" is checked here. The call also passes
// null for name and link and still expects success.
TEST(LsParseLine, DeviceNumbersAreKept)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    ASSERT_EQ(lsParseLine("crw-rw-rw- 1 0 5 4, 64 Mar 10 08:00 tty0", &st, nullptr, nullptr), 1);
    EXPECT_EQ(major(st.st_rdev), 4u);
    EXPECT_EQ(minor(st.st_rdev), 64u);
}

TEST(LsParseLine, HardLinkedEntryWithArrowIsSplit)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    char* name = nullptr;
    char* link = nullptr;
    ASSERT_EQ(lsParseLine("-rw-r--r-- 2 0 0 5 Jan 2 03:04 a -> b", &st, &name, &link), 1);
    EXPECT_STREQ(name, "a");
    EXPECT_STREQ(link, "b");
    free(name);
    free(link);
    // link still holds the pointer freed above, so the null check below passes only if the parser
    // resets it itself.
    ASSERT_EQ(lsParseLine("-rw-r--r-- 1 0 0 5 Jan 2 03:04 a -> b", &st, &name, &link), 1);
    EXPECT_STREQ(name, "a -> b") << "one link: the arrow is part of the name";
    EXPECT_EQ(link, nullptr);
    free(name);
}

}  // namespace
