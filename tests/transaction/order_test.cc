// Ordering a transaction: exact orders of small sets, prerequisites before
// ordinary requirements, loops broken or reported, the whiteout list,
// erasures beside their installs, a second sort of the same set, and
// generated graphs whose orders are checked against their relations, with
// coreutils tsort telling whether they hold a loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbadd.h"
#include "db/dbsupport.h"
#include "depends.h"
#include "support/capture.h"
#include "support/run.h"
#include "transaction/transtest.h"
#include "voklog.h"
#include "vokmacro.h"

namespace {

using namespace transtest;
using dbsupport::logged;

class Order : public ::testing::Test {
protected:
    void SetUp() override
    {
        macroResetState();
        vokdepResetState();
        logReset();
        logSetCallback(dbsupport::keepRecords);
    }
    void TearDown() override
    {
        logReset();
        vokdepResetState();
        macroResetState();
    }
    SetPtr set(const std::vector<Pkg>& pkgs)
    {
        SetPtr ts(voktransNew(nullptr, "/"));
        addInstalls(ts.get(), pkgs);
        return ts;
    }
    // Sorts with the debug lines on; they are kept in debug_.
    int sort(TransactionSet* ts)
    {
        int mask = logSetMask(0xff);
        CaptureFd err(2);
        int rc = vokdepSortTransaction(ts);
        debug_ = err.finish();
        logSetMask(mask);
        return rc;
    }
    size_t loopsPrinted() const
    {
        size_t n = 0;
        for (size_t at = debug_.find("D: LOOP:\n"); at != std::string::npos; at = debug_.find("D: LOOP:\n", at + 1))
            n++;
        return n;
    }

    std::string debug_;
};

TEST_F(Order, SmallSetsInTheirExactOrder)
{
    struct Case {
        const char* name;
        std::vector<Pkg> pkgs;
        Names want;
    } cases[] = {
        // Without a relation the later package would go first.
        {"requirement first", {Pkg("b"), Pkg("a").require("b")}, {"b", "a"}},
        // Equal successor counts queue in reverse; after the first, the
        // rest follows in list order.
        {"no relations", {Pkg("x"), Pkg("y"), Pkg("z")}, {"z", "x", "y"}},
        {"chain", {Pkg("a").require("b"), Pkg("b").require("c"), Pkg("c").require("d"), Pkg("d")},
         {"d", "c", "b", "a"}},
        // d has two successors; of b and c (one each) the one queued last
        // goes first.
        {"diamond",
         {Pkg("a").require("b").require("c"), Pkg("b").require("d"), Pkg("c").require("d"), Pkg("d")},
         {"d", "b", "c", "a"}},
        {"versioned requirement", {Pkg("b", "2.1"), Pkg("a").require("b", GE, "2.0")}, {"b", "a"}},
        {"requirement no added package meets", {Pkg("b", "2.1"), Pkg("a").require("b", GE, "3.0")}, {"a", "b"}},
        {"self-requirement", {Pkg("a").require("a"), Pkg("b").require("a")}, {"a", "b"}},
        {"unresolved requirement", {Pkg("a").require("nowhere"), Pkg("b").require("a")}, {"a", "b"}},
        {"through a provide", {Pkg("exim").provide("mta"), Pkg("a").require("mta")}, {"exim", "a"}},
        {"through a file", {Pkg("bash").file("/bin/sh"), Pkg("a").require("/bin/sh")}, {"bash", "a"}},
        {"erase-only requirement", {Pkg("a").require("b", PREUN), Pkg("b").require("c", POSTUN), Pkg("c")},
         {"c", "a", "b"}},
        {"internal capability", {Pkg("lib").provide("voklib(Foo)"), Pkg("a").require("voklib(Foo)")},
         {"a", "lib"}},
        // Both relations of a loop of two ordinary requirements give way.
        {"loop of two", {Pkg("a").require("b"), Pkg("b").require("a")}, {"b", "a"}},
        // The legacy prerequisite stays, the ordinary requirement goes.
        {"prerequisite and requirement", {Pkg("a").require("b", PREREQ), Pkg("b").require("a")}, {"b", "a"}},
        {"post-install requirement and requirement", {Pkg("b").require("a"), Pkg("a").require("b", POST)},
         {"b", "a"}},
    };
    for (const Case& c : cases) {
        SetPtr ts = set(c.pkgs);
        EXPECT_EQ(sort(ts.get()), 0) << c.name << "\n" << debug_;
        EXPECT_EQ(orderOf(ts.get()), c.want) << c.name;
    }
}

TEST_F(Order, TreesAndDepthsFollowThePlacement)
{
    SetPtr ts = set({Pkg("a").require("b"), Pkg("b"), Pkg("c")});
    ASSERT_EQ(sort(ts.get()), 0);
    const AvailablePackage* a = &ts->added.packages[0];
    const AvailablePackage* b = &ts->added.packages[1];
    const AvailablePackage* c = &ts->added.packages[2];
    EXPECT_EQ(b->tree, 0);
    EXPECT_EQ(b->depth, 0);
    EXPECT_EQ(a->depth, 1);
    EXPECT_EQ(a->tree, 0);
    EXPECT_EQ(a->parent, b);
    EXPECT_EQ(b->degree, 1);
    EXPECT_EQ(c->tree, 1);
    EXPECT_EQ(a->predecessorCount, 1);
    EXPECT_EQ(b->successorCount, 1);
}

TEST_F(Order, PrerequisiteLoopIsReportedAndLeavesTheOrder)
{
    for (int32_t kind : std::vector<int32_t>{PRE, POST, PREREQ, PRE | POST, 0x1000000}) {
        logFreeRecords();
        SetPtr ts = set({Pkg("a").require("b", kind), Pkg("b").require("a", kind), Pkg("c")});
        EXPECT_EQ(sort(ts.get()), 1) << std::hex << kind;
        EXPECT_EQ(orderOf(ts.get()), (Names{"a", "b", "c"})) << std::hex << kind;
        EXPECT_EQ(loopsPrinted(), 1u) << debug_;
        // Said once, at error priority.
        EXPECT_EQ(logRecordCount(), 1) << logged();
        EXPECT_STREQ(logLastText(), "dependency loop that cannot be broken: b-1.0-1 a-1.0-1\n") << std::hex << kind;
    }
}

TEST_F(Order, LoopLinesNameTheRelations)
{
    SetPtr ts = set({Pkg("a").require("b", PREREQ), Pkg("b").require("a", GE, "1.0")});
    ASSERT_EQ(sort(ts.get()), 0) << debug_;
    auto member = [](const char* nvr, const char* relation) {
        char line[128];
        snprintf(line, sizeof line, "D:     %-40s %s\n", nvr, relation);
        return std::string(line);
    };
    for (const std::string& line : std::vector<std::string>{"D: LOOP:\n",
                                    "D: removing b-1.0-1 \"Requires: a >= 1.0\" from tsort relations.\n",
                                    member("b-1.0-1", "Requires: a >= 1.0"), member("a-1.0-1", "PreReq: b"),
                                    "D: ========== continuing tsort ...\n"})
        EXPECT_NE(debug_.find(line), std::string::npos) << line << "in\n" << debug_;
    EXPECT_LT(debug_.find("b-1.0-1  "), debug_.find("a-1.0-1  ")) << "the loop starts where it was met";
}

TEST_F(Order, WhiteoutPairsMakeNoRelation)
{
    struct Case {
        const char* whiteout;
        Names want;
    } cases[] = {
        {"a>b", {"a", "b"}},
        {"a", {"b", "a"}},           // no provider: nothing is ignored
        {"c a>b", {"b", "a"}},       // a word without '>' ends the list
        {"x>y  a>b", {"a", "b"}},
    };
    for (const Case& c : cases) {
        vokdepResetState();
        macroResetState();
        dbsupport::define("_dependency_whiteout", c.whiteout);
        SetPtr ts = set({Pkg("b"), Pkg("a").require("b")});
        ASSERT_EQ(sort(ts.get()), 0);
        EXPECT_EQ(orderOf(ts.get()), c.want) << c.whiteout;
    }
}

TEST_F(Order, WhiteoutIsReadOncePerProcess)
{
    dbsupport::define("_dependency_whiteout", "a>b");
    SetPtr first = set({Pkg("b"), Pkg("a").require("b")});
    ASSERT_EQ(sort(first.get()), 0);
    macroResetState();
    SetPtr second = set({Pkg("b"), Pkg("a").require("b")});
    ASSERT_EQ(sort(second.get()), 0);
    EXPECT_EQ(orderOf(second.get()), (Names{"a", "b"}));
}

TEST_F(Order, SecondSortOfTheSameSet)
{
    SetPtr ts = set({Pkg("a").require("b"), Pkg("b").require("a"), Pkg("c").require("a")});
    ASSERT_EQ(sort(ts.get()), 0);
    Names first = orderOf(ts.get());
    ASSERT_EQ(sort(ts.get()), 0);
    EXPECT_EQ(orderOf(ts.get()), first);
    // An unbreakable loop leaves relations behind; a new sort starts clean.
    SetPtr stuck = set({Pkg("a").require("b", PRE), Pkg("b").require("a", PRE)});
    ASSERT_EQ(sort(stuck.get()), 1);
    ASSERT_EQ(sort(stuck.get()), 1);
    EXPECT_EQ(stuck->added.packages[0].successorCount, 1);
}

TEST_F(Order, EmptySet)
{
    SetPtr ts = set({});
    EXPECT_EQ(sort(ts.get()), 0);
    EXPECT_EQ(ts->orderCount, 0);
}

// A long chain that ends in a loop: marking follows it without a frame per
// package.
TEST_F(Order, LongChainOutOfALoop)
{
    // p0 and p1 need each other; every later package needs the one before:
    // the marking walks from p0 down the whole chain.
    Graph g;
    g.n = 100000;
    g.edges = {{0, 1}, {1, 0}};
    for (int i = 1; i + 1 < g.n; i++)
        g.edges.push_back({i + 1, i});
    SetPtr ts = set(g.packages());
    ASSERT_EQ(vokdepSortTransaction(ts.get()), 0);
    ASSERT_EQ(ts->orderCount, g.n);
    // Both of the loop are free again; p1 goes first (more successors),
    // then the chain; p0 waits until only it and the last package are
    // queued, which then go in list order.
    Names order = orderOf(ts.get());
    EXPECT_EQ(order[0], "p1");
    EXPECT_EQ(order[1], "p2");
    EXPECT_EQ(order[static_cast<size_t>(g.n - 2)], "p0");
    EXPECT_EQ(order.back(), g.name(g.n - 1));
}

// Loops of three, each sharing a package with the next: a pass finds only
// the first loop that is left.
Graph linkedRings(int rings)
{
    Graph g;
    g.n = 2 * rings + 1;
    for (int i = 0; i + 2 < g.n; i += 2)
        g.edges.insert(g.edges.end(), {{i, i + 1}, {i + 1, i + 2}, {i + 2, i}});
    return g;
}

TEST_F(Order, TenRescansAtMost)
{
    SetPtr ten = set(linkedRings(10).packages());
    EXPECT_EQ(sort(ten.get()), 0);
    EXPECT_EQ(loopsPrinted(), 10u);

    SetPtr eleven = set(linkedRings(11).packages());
    EXPECT_EQ(sort(eleven.get()), 1);
    EXPECT_EQ(loopsPrinted(), 11u);
    EXPECT_STREQ(logLastText(), "dependency loop that cannot be broken: p21-1.0-1 p22-1.0-1 p20-1.0-1\n");
    EXPECT_EQ(orderOf(eleven.get())[0], "p0") << "the order stays as it was";
}

class OrderWithDatabase : public dbsupport::DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        vokdepResetState();
        ASSERT_EQ(vokdbOpen(nullptr, &db_, O_RDWR | O_CREAT, 0644), 0) << logged();
    }
    void TearDown() override
    {
        vokdbClose(db_);
        vokdepResetState();
        DbTest::TearDown();
    }
    void install(const Pkg& p)
    {
        Header* h = p.header();
        ASSERT_EQ(vokdbAddPackage(db_, -1, h), 0) << logged();
        hdrFree(h);
    }
    void add(TransactionSet* ts, const Pkg& p, int upgrade)
    {
        Header* h = p.header();
        voktransAddInstall(ts, h, nullptr, nullptr, upgrade, nullptr);
        hdrFree(h);
    }
    Database* db_ = nullptr;
};

TEST_F(OrderWithDatabase, ErasuresStayWithTheirInstalls)
{
    install(Pkg("x", "1.0"));  // instance 1
    install(Pkg("y"));         // instance 2
    install(Pkg("w"));         // instance 3
    SetPtr ts(voktransNew(db_, "/"));
    add(ts.get(), Pkg("x", "2.0").require("z"), 1);
    voktransAddErase(ts.get(), 2);
    add(ts.get(), Pkg("z"), 0);
    voktransAddErase(ts.get(), 3);
    ASSERT_EQ(orderOf(ts.get()), (Names{"x", "-1<-x", "-2", "z", "-3"}));
    ASSERT_EQ(vokdepSortTransaction(ts.get()), 0);
    EXPECT_EQ(orderOf(ts.get()), (Names{"z", "x", "-1<-x", "-2", "-3"}));
    EXPECT_EQ(ts->orderCapacity, ts->orderCount);
}

// Strongly connected groups of a graph (iterative Tarjan): the relations
// inside one may be broken, the others must hold.
std::vector<int> components(const Graph& g)
{
    std::vector<std::vector<int>> out(static_cast<size_t>(g.n));
    for (auto [from, to] : g.edges)
        out[static_cast<size_t>(from)].push_back(to);
    std::vector<int> index(static_cast<size_t>(g.n), -1), low(static_cast<size_t>(g.n)),
        comp(static_cast<size_t>(g.n), -1);
    std::vector<int> stack;
    std::vector<bool> on(static_cast<size_t>(g.n));
    int counter = 0, comps = 0;
    for (int s = 0; s < g.n; s++) {
        if (index[static_cast<size_t>(s)] >= 0)
            continue;
        std::vector<std::pair<int, size_t>> work{{s, 0}};
        while (!work.empty()) {
            auto& [v, next] = work.back();
            size_t vi = static_cast<size_t>(v);
            if (next == 0 && index[vi] < 0) {
                index[vi] = low[vi] = counter++;
                stack.push_back(v);
                on[vi] = true;
            }
            if (next < out[vi].size()) {
                int w = out[vi][next++];
                size_t wi = static_cast<size_t>(w);
                if (index[wi] < 0)
                    work.push_back({w, 0});
                else if (on[wi])
                    low[vi] = std::min(low[vi], index[wi]);
                continue;
            }
            if (low[vi] == index[vi]) {
                int w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    on[static_cast<size_t>(w)] = false;
                    comp[static_cast<size_t>(w)] = comps;
                } while (w != v);
                comps++;
            }
            int done = v;
            work.pop_back();
            if (!work.empty()) {
                size_t pi = static_cast<size_t>(work.back().first);
                low[pi] = std::min(low[pi], low[static_cast<size_t>(done)]);
            }
        }
    }
    return comp;
}

struct GraphCase {
    const char* name;
    Graph graph;
};

void PrintTo(const GraphCase& c, std::ostream* os)
{
    *os << c.name;
}

class OrderOfGraphs : public Order, public ::testing::WithParamInterface<GraphCase> {};

TEST_P(OrderOfGraphs, EveryRelationOutsideALoopHolds)
{
    if (!haveProgram("tsort"))
        GTEST_SKIP() << "tsort is not installed";
    const Graph& g = GetParam().graph;
    RunResult peer = runCommand("tsort 2>/dev/null", g.tsortInput());
    const bool peerFoundLoop = peer.status != 0;

    SetPtr ts = set(g.packages());
    int rc = sort(ts.get());
    ASSERT_EQ(rc, 0) << "only ordinary requirements: every loop gives way";
    EXPECT_EQ(loopsPrinted() > 0, peerFoundLoop) << "tsort and the sort disagree on a loop";

    Names order = orderOf(ts.get());
    ASSERT_EQ(order.size(), static_cast<size_t>(g.n));
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < order.size(); i++)
        at[order[i]] = i;
    ASSERT_EQ(at.size(), order.size()) << "a package placed twice";
    std::vector<int> comp = components(g);
    size_t broken = 0;
    for (auto [from, to] : g.edges) {
        if (from == to)
            continue;
        bool holds = at[g.name(to)] < at[g.name(from)];
        if (comp[static_cast<size_t>(from)] == comp[static_cast<size_t>(to)]) {
            broken += !holds;
            continue;
        }
        EXPECT_TRUE(holds) << g.name(to) << " must come before " << g.name(from);
    }
    if (!peerFoundLoop) {
        // Without loops tsort's order is as good: every pair it read holds.
        EXPECT_EQ(broken, 0u);
    }
}

std::vector<GraphCase> graphCases()
{
    std::vector<GraphCase> cases = {
        {"chain", chainGraph(200)},
        {"two_cycles", twoCycleGraph(200)},
        {"sparse_random", randomGraph(300, 1, 7)},
        {"dense_random", randomGraph(300, 4, 11)},
    };
    Graph dag;  // random, but every edge points to a later package
    dag.n = 300;
    for (const auto& e : randomGraph(300, 3, 5).edges)
        if (e.first != e.second)
            dag.edges.push_back({std::min(e.first, e.second), std::max(e.first, e.second)});
    cases.push_back({"random_without_loops", dag});
    cases.push_back({"linked_rings", linkedRings(10)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Graphs, OrderOfGraphs, ::testing::ValuesIn(graphCases()),
                         [](const ::testing::TestParamInfo<GraphCase>& info) { return info.param.name; });

}  // namespace
