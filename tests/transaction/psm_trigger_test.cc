// Triggers against a real Berkeley DB below a temporary root: installed
// fixture packages whose /bin/sh trigger scripts append what they got to a
// log, so the order, the counts and what did not run all show; and whole
// installs and erasures by the state machine, whose scripts run inside the
// root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbadd.h"
#include "psm.h"
#include "psmtest.h"
#include "support/pkgwriter.h"
#include "support/tempdir.h"
#include "vokdb.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t IN = SENSE_TRIGGER_IN;
constexpr int32_t UN = SENSE_TRIGGER_UN;
constexpr int32_t POSTUN = SENSE_TRIGGER_POSTUN;

struct Condition {
    std::string name;
    std::string version;  // "" for any
    int32_t flags;        // sense and comparison bits
    int32_t script;       // index into the scripts
};

// The trigger entries of a package header: the conditions and their
// scripts, each run by /bin/sh unless withInterpreters is false.
std::vector<pkgw::Entry> triggerEntries(const std::vector<Condition>& conditions,
                                        const std::vector<std::string>& scripts, bool withInterpreters = true)
{
    if (conditions.empty())
        return {};
    std::vector<std::string> names, versions;
    std::vector<int32_t> flags, indexes;
    for (const Condition& c : conditions) {
        names.push_back(c.name);
        versions.push_back(c.version);
        flags.push_back(c.flags);
        indexes.push_back(c.script);
    }
    std::vector<pkgw::Entry> entries = {
        pkgw::stringArrayEntry(VOKTAG_TRIGGERSCRIPTS, scripts), pkgw::stringArrayEntry(VOKTAG_TRIGGERNAME, names),
        pkgw::stringArrayEntry(VOKTAG_TRIGGERVERSION, versions), pkgw::int32Entry(VOKTAG_TRIGGERFLAGS, flags),
        pkgw::int32Entry(VOKTAG_TRIGGERINDEX, indexes)};
    if (withInterpreters)
        entries.push_back(
            pkgw::stringArrayEntry(VOKTAG_TRIGGERSCRIPTPROG, std::vector<std::string>(scripts.size(), "/bin/sh")));
    return entries;
}

psmtest::Spec spec(const std::string& name, const std::string& version, std::vector<pkgw::Entry> extra = {})
{
    psmtest::Spec s;
    s.name = name;
    s.version = version;
    s.extra = std::move(extra);
    return s;
}

// The main header of a fixture package (hdrFree it).
Header* triggerPackage(const std::string& name, const std::string& version, const std::vector<Condition>& conditions,
                       const std::vector<std::string>& scripts, bool withInterpreters = true)
{
    psmtest::Spec s = spec(name, version, triggerEntries(conditions, scripts, withInterpreters));
    std::string blob = pkgw::regionBlob(VOKTAG_HEADERIMMUTABLE, psmtest::headerEntries(s));
    return hdrCopyLoad(blob.data());
}

// The trigger runners on their own, with the root "/" (the scripts' files
// in a temporary directory) over the fixture's database.
class Triggers : public psmtest::PsmTest {
protected:
    void SetUp() override
    {
        PsmTest::SetUp();
        logSetMask(0x3f);
        dbsupport::define("_tmppath", tmp_.path());
        ts_ = voktransNew(db_, "/");
        fi_.type = TR_ADDED;
        psm_.ts = ts_;
        psm_.fi = &fi_;
    }
    void TearDown() override
    {
        for (Header* h : headers_)
            hdrFree(h);
        voktransFree(ts_);
        PsmTest::TearDown();
    }

    // The script text that logs label and its two counts.
    std::string logs(const std::string& label) const { return "echo " + label + " \"$1\" \"$2\" >> " + logFile(); }
    std::string logFile() const { return seen_.file("log"); }
    std::string logText() const { return fs::exists(logFile()) ? readFile(logFile()) : ""; }

    Header* keep(Header* h)
    {
        headers_.push_back(h);
        return h;
    }
    void install(Header* h) { ASSERT_EQ(vokdbAddPackage(db_, 1, h), 0) << log(); }

    // The record handles h as the state machine does after an install
    // (h already recorded) or before and after an erasure.
    void handle(Header* h, int32_t sense, int32_t countAdjust)
    {
        fi_.h = h;
        psm_.triggerSense = sense;
        psm_.countAdjust = countAdjust;
    }

    TempDir tmp_, seen_;
    TransactionSet* ts_ = nullptr;
    FileInfo fi_{};
    PackageStateMachine psm_{};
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
    EXPECT_EQ(psmRunTriggers(&psm_), 0) << log();
    EXPECT_EQ(psmRunImmedTriggers(&psm_), 0) << log();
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
    EXPECT_EQ(psmRunTriggers(&psm_), 0) << log();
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
    EXPECT_EQ(psmRunImmedTriggers(&psm_), 0) << log();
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
    EXPECT_EQ(psmRunTriggers(&psm_), 0) << log();
    EXPECT_EQ(psm_.countAdjust, -1) << "put back";
    EXPECT_EQ(psmRunImmedTriggers(&psm_), 0) << log();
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
    std::string messages = log();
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
    EXPECT_NE(log().find("package pkg-1.0-1: damaged triggers ignored"), std::string::npos) << log();
}

// Whole goals: the scripts run inside the root, in the order the state
// machine runs them.
class TriggerGoals : public psmtest::PsmTest {
protected:
    void SetUp() override
    {
        PsmTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "scripts in a root need root";
        if (!putShell())
            GTEST_SKIP() << "no static shell to put in the root";
    }
};

TEST_F(TriggerGoals, InstallAndEraseFireTriggersAroundTheScriptlets)
{
    auto to = [](const std::string& label) { return "echo " + label + " $1 $2 >> /log"; };
    ASSERT_EQ(install(spec("watcher", "1.0",
                           triggerEntries({{"pkg", "", IN, 0}, {"pkg", "", UN, 1}, {"pkg", "", POSTUN, 2}},
                                          {to("watcher-in"), to("watcher-un"), to("watcher-postun")})))
                  .rc,
              0);
    EXPECT_FALSE(exists("/log")) << "no trigger names a package that is there";

    psmtest::Spec pkg = spec("pkg", "1.0",
                             triggerEntries({{"watcher", "", IN, 0}, {"watcher", "", UN, 1}},
                                            {to("pkg-on-watcher-in"), to("pkg-on-watcher-un")}));
    pkg.post = to("pkg-post");
    pkg.preun = to("pkg-preun");
    pkg.postun = to("pkg-postun");
    psmtest::Outcome run = install(pkg);
    ASSERT_EQ(run.rc, 0) << run.log;
    EXPECT_EQ(readFile(at("/log")), "pkg-post 1\n"
                                    "watcher-in 1 1\n"
                                    "pkg-on-watcher-in 1 1\n");

    fs::remove(at("/log"));
    run = erase("pkg");
    ASSERT_EQ(run.rc, 0) << run.log;
    EXPECT_EQ(readFile(at("/log")), "watcher-un 1 0\n"
                                    "pkg-on-watcher-un 0 1\n"
                                    "pkg-preun 0\n"
                                    "pkg-postun 0\n"
                                    "watcher-postun 1 0\n");
    EXPECT_EQ(installed(), pkgset::Names{"watcher-1.0-1"});
}

}  // namespace
