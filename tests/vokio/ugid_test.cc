// User and group lookup against the system's own databases (cross-checked
// with id and getent), and the one-entry caches in front of them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <string>

#include "support/run.h"
#include "ugid.h"

// The database calls are counted on their way to the C library, so the
// tests see when a cache answered and when the database was asked.
namespace {
int pwnamCalls = 0;
int pwuidCalls = 0;
int grgidCalls = 0;
int grnamCalls = 0;

template <typename Fn>
Fn nextSymbol(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" struct passwd* getpwnam(const char* name)
{
    static auto real = nextSymbol<struct passwd* (*)(const char*)>("getpwnam");
    pwnamCalls++;
    return real(name);
}

extern "C" struct passwd* getpwuid(uid_t uid)
{
    static auto real = nextSymbol<struct passwd* (*)(uid_t)>("getpwuid");
    pwuidCalls++;
    return real(uid);
}

extern "C" struct group* getgrgid(gid_t gid)
{
    static auto real = nextSymbol<struct group* (*)(gid_t)>("getgrgid");
    grgidCalls++;
    return real(gid);
}

extern "C" int getgrnam_r(const char* name, struct group* grp, char* buf, size_t buflen, struct group** result)
{
    static auto real =
        nextSymbol<int (*)(const char*, struct group*, char*, size_t, struct group**)>("getgrnam_r");
    grnamCalls++;
    return real(name, grp, buf, buflen, result);
}

namespace {

class UgidTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ugidResetCaches();
        pwnamCalls = pwuidCalls = grgidCalls = grnamCalls = 0;
    }
    void TearDown() override { ugidResetCaches(); }
};

// What the system's own tools say; "" when they know nothing of it.
std::string firstLine(const std::string& command)
{
    RunResult r = runCommand(command + " 2>/dev/null");
    std::string s = r.status == 0 ? r.out : "";
    return s.substr(0, s.find('\n'));
}

const char* const kUsers[] = {"root", "daemon", "nobody"};

TEST_F(UgidTest, UsersAgreeWithId)
{
    for (const char* name : kUsers) {
        std::string expectedUid = firstLine(std::string("id -u ") + name);
        ASSERT_NE(expectedUid, "") << name << " is not in this system's user database";
        uid_t uid = 12345;
        ASSERT_EQ(userNameToUid(name, &uid), 0) << name;
        EXPECT_EQ(std::to_string(uid), expectedUid) << name;
        const char* back = uidToUserName(uid);
        ASSERT_NE(back, nullptr) << name;
        EXPECT_STREQ(back, name);
    }
}

TEST_F(UgidTest, GroupsAgreeWithGetent)
{
    for (gid_t gid : {gid_t{0}, gid_t{1}, gid_t{65534}}) {
        std::string expected = firstLine("getent group " + std::to_string(gid) + " | cut -d: -f1");
        const char* name = gidToGroupName(gid);
        if (expected.empty()) {
            EXPECT_EQ(name, nullptr) << gid;
            continue;
        }
        ASSERT_NE(name, nullptr) << gid;
        EXPECT_EQ(std::string(name), expected) << gid;
    }
}

TEST_F(UgidTest, RootNeedsNoDatabase)
{
    uid_t uid = 12345;
    EXPECT_EQ(userNameToUid("root", &uid), 0);
    EXPECT_EQ(uid, 0u);
    EXPECT_STREQ(uidToUserName(0), "root");
    EXPECT_STREQ(gidToGroupName(0), "root");
    EXPECT_EQ(pwnamCalls + pwuidCalls + grgidCalls, 0);
}

TEST_F(UgidTest, UnknownOnesFailAndLeaveTheCallersValue)
{
    uid_t uid = 12345;
    EXPECT_EQ(userNameToUid("no-such-user-vok", &uid), -1);
    EXPECT_EQ(userNameToUid("", &uid), -1);
    EXPECT_EQ(userNameToUid(nullptr, &uid), -1);
    EXPECT_EQ(uid, 12345u);
    EXPECT_EQ(uidToUserName(3999999), nullptr);
    EXPECT_EQ(gidToGroupName(3999999), nullptr);
}

TEST_F(UgidTest, GroupNamesAgreeWithGetent)
{
    for (const char* name : {"root", "daemon", "nogroup"}) {
        std::string expected = firstLine(std::string("getent group ") + name + " | cut -d: -f3");
        gid_t gid = 4242;
        if (expected.empty()) {
            EXPECT_EQ(groupNameToGid(name, &gid), -1) << name;
            continue;
        }
        ASSERT_EQ(groupNameToGid(name, &gid), 0) << name;
        EXPECT_EQ(std::to_string(gid), expected) << name;
    }
    for (const char* name : {"", "no-such-group-vok"}) {
        gid_t gid = 4242;
        EXPECT_EQ(groupNameToGid(name, &gid), -1) << name;
        EXPECT_EQ(gid, 4242u) << name;
    }
}

TEST_F(UgidTest, GroupNameCacheHoldsTheLastNameResolved)
{
    gid_t gid = 0;
    ASSERT_EQ(groupNameToGid("daemon", &gid), 0);
    ASSERT_EQ(groupNameToGid("daemon", &gid), 0);
    EXPECT_EQ(grnamCalls, 1) << "the same name twice asks the database once";
    EXPECT_EQ(groupNameToGid("no-such-group-vok", &gid), -1);
    EXPECT_EQ(groupNameToGid("no-such-group-vok", &gid), -1);
    EXPECT_EQ(grnamCalls, 3) << "a failed name is asked again";
    ASSERT_EQ(groupNameToGid("daemon", &gid), 0);
    EXPECT_EQ(grnamCalls, 3);
    EXPECT_EQ(groupNameToGid(nullptr, &gid), -1);
    ASSERT_EQ(groupNameToGid("daemon", &gid), 0);
    EXPECT_EQ(grnamCalls, 4) << "a NULL name empties the entry";
    ASSERT_EQ(groupNameToGid("root", &gid), 0);
    EXPECT_EQ(gid, 0u);
    EXPECT_EQ(grnamCalls, 4) << "root needs no database";
}

// ---- the caches ----

TEST_F(UgidTest, NameCacheHoldsTheLastNameResolved)
{
    uid_t uid = 0;
    ASSERT_EQ(userNameToUid("daemon", &uid), 0);
    const uid_t daemonUid = uid;
    uid = 12345;
    ASSERT_EQ(userNameToUid("daemon", &uid), 0);
    EXPECT_EQ(uid, daemonUid);
    EXPECT_EQ(pwnamCalls, 1) << "the same name twice asks the database once";

    // A failed name is looked up again each time and does not displace the entry.
    pwnamCalls = 0;
    EXPECT_EQ(userNameToUid("no-such-user-vok", &uid), -1);
    const int perFailure = pwnamCalls;
    EXPECT_GE(perFailure, 1);
    EXPECT_EQ(userNameToUid("no-such-user-vok", &uid), -1);
    EXPECT_EQ(pwnamCalls, 2 * perFailure);
    pwnamCalls = 0;
    EXPECT_EQ(userNameToUid("daemon", &uid), 0);
    EXPECT_EQ(pwnamCalls, 0);

    // One entry: another name takes its place.
    ASSERT_EQ(userNameToUid("nobody", &uid), 0);
    ASSERT_EQ(userNameToUid("daemon", &uid), 0);
    EXPECT_EQ(pwnamCalls, 2);

    // A NULL name empties it.
    EXPECT_EQ(userNameToUid(nullptr, &uid), -1);
    pwnamCalls = 0;
    ASSERT_EQ(userNameToUid("daemon", &uid), 0);
    EXPECT_EQ(uid, daemonUid);
    EXPECT_EQ(pwnamCalls, 1);
}

// uidToUserName and gidToGroupName keep their entry the same way.
struct IdCacheCase {
    const char* name;
    const char* (*lookup)(unsigned id);
    int* calls;
};

const IdCacheCase kIdCaches[] = {
    {"uid", [](unsigned id) { return uidToUserName(static_cast<uid_t>(id)); }, &pwuidCalls},
    {"gid", [](unsigned id) { return gidToGroupName(static_cast<gid_t>(id)); }, &grgidCalls},
};

class IdCache : public UgidTest, public ::testing::WithParamInterface<IdCacheCase> {};

TEST_P(IdCache, HoldsTheLastIdResolved)
{
    const IdCacheCase& c = GetParam();
    int& calls = *c.calls;
    const unsigned first = 1;
    const unsigned second = 65534;

    const char* a = c.lookup(first);
    ASSERT_NE(a, nullptr);
    const std::string firstName = a;
    EXPECT_EQ(c.lookup(first), a) << "the cached text itself is handed out";
    EXPECT_EQ(calls, 1);

    // An unknown id is looked up again each time and keeps the entry.
    EXPECT_EQ(c.lookup(3999999), nullptr);
    EXPECT_EQ(c.lookup(3999999), nullptr);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(c.lookup(first), a);
    EXPECT_EQ(calls, 3);

    // The next id resolved overwrites the text handed out before.
    const char* b = c.lookup(second);
    ASSERT_NE(b, nullptr);
    const std::string secondName = b;
    EXPECT_NE(secondName, firstName);
    // Both names are short: the cache's buffer holds the second in place.
    ASSERT_EQ(b, a);
    EXPECT_EQ(std::string(a), secondName) << "the earlier text is the cache's, now overwritten";
    EXPECT_EQ(calls, 4);

    // -1 empties the entry: the same id is looked up again.
    EXPECT_EQ(c.lookup(static_cast<unsigned>(-1)), nullptr);
    EXPECT_EQ(c.lookup(second), b);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(std::string(c.lookup(first)), firstName);
    EXPECT_EQ(calls, 6);
}

INSTANTIATE_TEST_SUITE_P(Ugid, IdCache, ::testing::ValuesIn(kIdCaches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
