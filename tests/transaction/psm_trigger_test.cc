// Triggers against a real Berkeley DB below a temporary root: installed
// fixture packages whose /bin/sh trigger scripts append what they got to a
// log, so the order, the counts and what did not run all show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbadd.h"
#include "db/pkgdb.h"
#include "psm.h"
#include "scripttest.h"
#include "support/tempdir.h"
#include "vokdb.h"

namespace {

namespace fs = std::filesystem;
using scripttest::define;

constexpr int32_t IN = SENSE_TRIGGER_IN;
constexpr int32_t UN = SENSE_TRIGGER_UN;
constexpr int32_t POSTUN = SENSE_TRIGGER_POSTUN;

struct Condition {
    std::string name;
    std::string version;  // "" for any
    int32_t flags;        // sense and comparison bits
    int32_t script;       // index into the scripts
};

// A package header with trigger conditions and their scripts (interpreter
// /bin/sh for each unless withInterpreters is false).
Header* triggerPackage(const std::string& name, const std::string& version, const std::vector<Condition>& conditions,
                       const std::vector<std::string>& scripts, bool withInterpreters = true)
{
    pkgdb::Package p;
    p.name = name;
    p.version = version;
    p.release = "1";
    Header* h = pkgdb::makeHeader(p);
    if (conditions.empty())
        return h;
    std::vector<std::string> names, versions, progs;
    std::vector<int32_t> flags, indexes;
    for (const Condition& c : conditions) {
        names.push_back(c.name);
        versions.push_back(c.version);
        flags.push_back(c.flags);
        indexes.push_back(c.script);
    }
    for (size_t i = 0; i < scripts.size(); i++)
        progs.push_back("/bin/sh");
    pkgdb::addStrings(h, VOKTAG_TRIGGERNAME, names);
    pkgdb::addStrings(h, VOKTAG_TRIGGERVERSION, versions);
    hdrAddEntry(h, VOKTAG_TRIGGERFLAGS, VOK_INT32_TYPE, flags.data(), static_cast<int32_t>(flags.size()));
    hdrAddEntry(h, VOKTAG_TRIGGERINDEX, VOK_INT32_TYPE, indexes.data(), static_cast<int32_t>(indexes.size()));
    pkgdb::addStrings(h, VOKTAG_TRIGGERSCRIPTS, scripts);
    if (withInterpreters)
        pkgdb::addStrings(h, VOKTAG_TRIGGERSCRIPTPROG, progs);
    return h;
}

class Triggers : public scripttest::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        define("_dbpath", "/var/lib/vok");
        define("_dbapi", "3");
        vokdbResetState();
        fs::create_directories(root_ + "/var/lib/vok");
        ASSERT_EQ(vokdbCreate(root_.c_str(), 0644), 0) << logged();
        ASSERT_EQ(vokdbOpen(root_.c_str(), &db_, O_RDWR, 0644), 0) << logged();
        ts_->db = db_;
        fi_.type = TR_ADDED;
    }
    void TearDown() override
    {
        for (Header* h : headers_)
            hdrFree(h);
        ts_->db = nullptr;
        vokdbClose(db_);
        vokdbResetState();
        ScriptTest::TearDown();
    }

    // The script text that logs label and its two counts.
    std::string logs(const std::string& label) const
    {
        return "echo " + label + " \"$1\" \"$2\" >> " + log();
    }
    std::string log() const { return seen_.file("log"); }
    std::string logText() const { return fs::exists(log()) ? readFile(log()) : ""; }

    Header* keep(Header* h)
    {
        headers_.push_back(h);
        return h;
    }
    void install(Header* h) { ASSERT_EQ(vokdbAddPackage(db_, 1, h), 0) << logged(); }

    // The record handles h as the state machine does after an install
    // (h already recorded) or before and after an erasure.
    void handle(Header* h, int32_t sense, int32_t countAdjust)
    {
        fi_.h = h;
        psm_.triggerSense = sense;
        psm_.countAdjust = countAdjust;
    }

    Database* db_ = nullptr;
    TempDir seen_;
    std::vector<Header*> headers_;
};

TEST_F(Triggers, AnInstallRunsTheInstalledPackagesTriggersThenItsOwn)
{
    install(keep(triggerPackage("watcher", "1.0", {{"pkg", "", IN, 0}, {"pkg", "", UN, 1}},
                                {logs("watcher-in"), logs("watcher-un")})));
    install(keep(triggerPackage("bystander", "1.0", {{"other", "", IN, 0}}, {logs("bystander")})));
    Header* pkg = keep(triggerPackage("pkg", "1.0", {{"watcher", "", IN, 0}, {"watcher", "", POSTUN, 1}},
                                      {logs("pkg-on-watcher"), logs("pkg-postun")}));
    install(pkg);
    handle(pkg, IN, 0);
    EXPECT_EQ(psmRunTriggers(&psm_), 0) << logged();
    EXPECT_EQ(psmRunImmedTriggers(&psm_), 0) << logged();
    EXPECT_EQ(logText(), "watcher-in 1 1\npkg-on-watcher 1 1\n");
    EXPECT_EQ(psm_.countAdjust, 0);
}

// foo-1.2 on a condition named foo is the range 1.2; of two conditions on
// the same package only the first that matches acts.
TEST_F(Triggers, TheFirstMatchingConditionActsAlone)
{
    install(keep(triggerPackage("watcher", "1.0",
                                {{"pkg", "pkg-2.0", IN | SENSE_GREATER | SENSE_EQUAL, 0},
                                 {"pkg", "pkg-1.0", IN | SENSE_EQUAL, 1},
                                 {"pkg", "", IN, 2}},
                                {logs("at-least-2"), logs("exactly-1"), logs("any")})));
    Header* pkg = keep(triggerPackage("pkg", "1.0", {}, {}));
    install(pkg);
    handle(pkg, IN, 0);
    EXPECT_EQ(psmRunTriggers(&psm_), 0) << logged();
    EXPECT_EQ(logText(), "exactly-1 1 1\n");
}

TEST_F(Triggers, AnImmediateScriptRunsOncePerCall)
{
    install(keep(triggerPackage("a", "1.0", {}, {})));
    install(keep(triggerPackage("a", "2.0", {}, {})));
    install(keep(triggerPackage("b", "1.0", {}, {})));
    Header* pkg = keep(triggerPackage("pkg", "1.0", {{"a", "", IN, 0}, {"b", "", IN, 0}, {"b", "", IN, 1}},
                                      {logs("shared"), logs("second")}));
    install(pkg);
    handle(pkg, IN, 0);
    EXPECT_EQ(psmRunImmedTriggers(&psm_), 0) << logged();
    EXPECT_EQ(logText(), "shared 1 2\n");
}

// While one of two installed instances is erased, the count of the erased
// package is one less; an installed package's own count is as it is.
TEST_F(Triggers, AnErasureCountsThePackageAsGone)
{
    install(keep(triggerPackage("watcher", "1.0", {{"pkg", "", UN, 0}, {"pkg", "", IN, 1}},
                                {logs("watcher-un"), logs("watcher-in")})));
    install(keep(triggerPackage("pkg", "2.0", {}, {})));
    Header* pkg = keep(triggerPackage("pkg", "1.0", {{"watcher", "", UN, 0}}, {logs("pkg-un")}));
    install(pkg);
    handle(pkg, UN, -1);
    EXPECT_EQ(psmRunTriggers(&psm_), 0) << logged();
    EXPECT_EQ(psm_.countAdjust, -1) << "put back";
    EXPECT_EQ(psmRunImmedTriggers(&psm_), 0) << logged();
    EXPECT_EQ(logText(), "watcher-un 1 1\npkg-un 1 1\n");
}

TEST_F(Triggers, TriggersWithoutInterpretersDoNotRun)
{
    install(keep(triggerPackage("watcher", "1.0", {{"pkg", "", IN, 0}}, {logs("watcher")}, false)));
    Header* pkg = keep(triggerPackage("pkg", "1.0", {}, {}));
    install(pkg);
    handle(pkg, IN, 0);
    EXPECT_EQ(psmRunTriggers(&psm_), 0);
    EXPECT_EQ(logText(), "");
}

// A damaged trigger list is passed over with a warning that names its
// package; the other packages' triggers still run, and a failing one makes
// the result nonzero without stopping them.
TEST_F(Triggers, DamagedListsAreSkippedAndFailuresCombined)
{
    install(keep(triggerPackage("broken", "1.0", {{"pkg", "", IN, 3}}, {logs("broken")})));
    install(keep(triggerPackage("failing", "1.0", {{"pkg", "", IN, 0}}, {logs("failing") + "; exit 1"})));
    install(keep(triggerPackage("working", "1.0", {{"pkg", "", IN, 0}}, {logs("working")})));
    Header* pkg = keep(triggerPackage("pkg", "1.0", {}, {}));
    install(pkg);
    handle(pkg, IN, 0);
    EXPECT_EQ(psmRunTriggers(&psm_), 2);
    std::string text = logText();
    EXPECT_NE(text.find("failing 1 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("working 1 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("broken"), std::string::npos) << text;
    std::string messages = logged();
    EXPECT_NE(messages.find("package broken-1.0-1: damaged triggers ignored: Triggerindex holds 3, outside the 1 "
                            "entries of Triggerscripts"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("execution of %trigger scriptlet from failing-1.0-1 failed, exit status 1"),
              std::string::npos)
        << messages;
}

// The package's own damaged list runs nothing and reports it.
TEST_F(Triggers, AnOwnDamagedListRunsNothing)
{
    install(keep(triggerPackage("watcher", "1.0", {}, {})));
    Header* pkg = keep(triggerPackage("pkg", "1.0", {{"watcher", "", IN, 0}}, {logs("pkg")}));
    const int32_t flags[] = {IN, IN};
    hdrModifyEntry(pkg, VOKTAG_TRIGGERFLAGS, VOK_INT32_TYPE, flags, 2);
    install(pkg);
    handle(pkg, IN, 0);
    EXPECT_EQ(psmRunImmedTriggers(&psm_), 0);
    EXPECT_EQ(logText(), "");
    EXPECT_NE(logged().find("package pkg-1.0-1: damaged triggers ignored"), std::string::npos) << logged();
}

}  // namespace
