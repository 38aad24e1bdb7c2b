// What the transaction tests and benchmarks share: short names for the
// dependency flag bits, a requirement with the answer a test expects for
// it, transaction sets that free themselves, fixture packages described in
// a line, the order of a set by package name, and generated dependency
// graphs with their pairs in the form tsort reads.
#ifndef VOK_TESTS_TRANSACTION_TRANSTEST_H
#define VOK_TESTS_TRANSACTION_TRANSTEST_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/pkgdb.h"
#include "depends.h"
#include "header.h"

namespace transtest {

enum : int32_t {
    LT = SENSE_LESS,
    GT = SENSE_GREATER,
    EQ = SENSE_EQUAL,
    LE = SENSE_LESS | SENSE_EQUAL,
    GE = SENSE_GREATER | SENSE_EQUAL,
    PREREQ = SENSE_PREREQ,
    PRE = SENSE_SCRIPT_PRE,
    POST = SENSE_SCRIPT_POST,
    PREUN = SENSE_SCRIPT_PREUN,
    POSTUN = SENSE_SCRIPT_POSTUN,
};

struct Requirement {
    const char* name;
    const char* version;
    int32_t flags;
    int want;
};

inline std::ostream& operator<<(std::ostream& os, const Requirement& r)
{
    return os << r.name << " flags 0x" << std::hex << r.flags << std::dec << " " << (r.version ? r.version : "NULL");
}

struct SetDeleter {
    void operator()(TransactionSet* ts) const { voktransFree(ts); }
};
using SetPtr = std::unique_ptr<TransactionSet, SetDeleter>;

using Names = std::vector<std::string>;

// A fixture package, built up call by call. Every package provides its own
// name at its version, as package builders make them.
class Pkg {
public:
    explicit Pkg(const std::string& name, const std::string& version = "1.0", const std::string& release = "1")
    {
        p_.name = name;
        p_.version = version;
        p_.release = release;
    }
    Pkg& require(const std::string& name, int32_t flags = 0, const std::string& version = "")
    {
        p_.requireDeps.push_back({name, flags, version});
        return *this;
    }
    Pkg& provide(const std::string& name, int32_t flags = 0, const std::string& version = "")
    {
        p_.provideDeps.push_back({name, flags, version});
        return *this;
    }
    Pkg& conflict(const std::string& name, int32_t flags = 0, const std::string& version = "")
    {
        p_.conflictDeps.push_back({name, flags, version});
        return *this;
    }
    Pkg& file(const std::string& path)
    {
        p_.files.push_back(path);
        return *this;
    }
    Pkg& multilib(uint32_t mask)
    {
        p_.multilib = mask;
        return *this;
    }
    // The package without its own-name provide.
    Pkg& bare()
    {
        own_ = false;
        return *this;
    }
    std::string nvr() const { return p_.name + "-" + p_.version + "-" + p_.release; }
    const std::string& name() const { return p_.name; }
    pkgdb::Package package() const
    {
        pkgdb::Package p = p_;
        if (own_)
            p.provideDeps.insert(p.provideDeps.begin(), {p_.name, EQ, p_.version + "-" + p_.release});
        return p;
    }
    Header* header() const { return pkgdb::makeHeader(package()); }

private:
    pkgdb::Package p_;
    bool own_ = true;
};

// Queues the installation of each package, in order, with its index in the
// vector as the key's offset from base.
inline void addInstalls(TransactionSet* ts, const std::vector<Pkg>& pkgs, const void* keyBase = nullptr)
{
    for (size_t i = 0; i < pkgs.size(); i++) {
        Header* h = pkgs[i].header();
        voktransAddInstall(ts, h, nullptr, static_cast<const char*>(keyBase) + i, 0, nullptr);
        hdrFree(h);
    }
}

// The steps of the set: "name" for an install, "-instance" for an erasure
// (with "<-name" when an install caused it).
inline Names orderOf(const TransactionSet* ts)
{
    Names out;
    for (int32_t i = 0; i < ts->orderCount; i++) {
        const TransactionElement& e = ts->order[i];
        if (e.type == TR_ADDED) {
            out.push_back(ts->added.packages[e.which].name);
        } else {
            std::string s = "-" + std::to_string(e.which);
            if (e.causedBy >= 0)
                s += "<-" + std::string(ts->added.packages[e.causedBy].name);
            out.push_back(s);
        }
    }
    return out;
}

// A dependency graph of n packages "p0" ... by edges requirer -> provider.
struct Graph {
    int n = 0;
    std::vector<std::pair<int, int>> edges;  // (requirer, provider)

    std::string name(int i) const { return "p" + std::to_string(i); }
    std::vector<Pkg> packages() const
    {
        std::vector<Pkg> pkgs;
        for (int i = 0; i < n; i++)
            pkgs.emplace_back(name(i));
        for (auto [from, to] : edges)
            pkgs[static_cast<size_t>(from)].require(name(to));
        return pkgs;
    }
    // The pairs "provider requirer" a line each: what must come first, as
    // tsort reads it; every package also appears alone ("p p"), so that
    // tsort places those without relations too.
    std::string tsortInput() const
    {
        std::string text;
        for (int i = 0; i < n; i++)
            text += name(i) + " " + name(i) + "\n";
        for (auto [from, to] : edges)
            text += name(to) + " " + name(from) + "\n";
        return text;
    }
};

// Each package requires up to `degree` others picked at random (fixed
// seed): loops of every length appear.
inline Graph randomGraph(int n, int degree, unsigned seed)
{
    Graph g;
    g.n = n;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, n - 1), count(0, degree);
    for (int i = 0; i < n; i++) {
        int k = count(rng);
        for (int j = 0; j < k; j++)
            g.edges.push_back({i, pick(rng)});
    }
    return g;
}

// p0 requires p1 requires p2 ... : one chain, no loop.
inline Graph chainGraph(int n)
{
    Graph g;
    g.n = n;
    for (int i = 0; i + 1 < n; i++)
        g.edges.push_back({i, i + 1});
    return g;
}

// Pairs that require each other: n / 2 loops of two.
inline Graph twoCycleGraph(int n)
{
    Graph g;
    g.n = n;
    for (int i = 0; i + 1 < n; i += 2) {
        g.edges.push_back({i, i + 1});
        g.edges.push_back({i + 1, i});
    }
    return g;
}

}  // namespace transtest

#endif
