// Ordering a transaction: every added package after the added packages it
// requires, install prerequisites first; dependency loops reported and
// broken where an ordinary requirement allows it; erasures beside the
// installs that caused them.
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "depends.h"
#include "i18n.h"
#include "vokmacro.h"
#include "voklog.h"
#include "vokutil.h"

namespace {

// Requirements that matter only when a package is erased.
constexpr int32_t kEraseOnly = SENSE_SCRIPT_PREUN | SENSE_SCRIPT_POSTUN;
// Requirements that must be installed before the requirer's scripts run.
constexpr int32_t kInstallPrerequisites = SENSE_SCRIPT_PRE | SENSE_SCRIPT_POST | 0x1000000 | 0x4000000;
// A legacy prerequisite has the prerequisite bit and none of these others.
constexpr int32_t kLegacyMask = 0x5F07F40;
constexpr int kRescans = 10;

bool isLegacyPrerequisite(int32_t flags)
{
    return (flags & kLegacyMask) == SENSE_PREREQ;
}

bool isPrerequisite(int32_t flags)
{
    return (flags & kInstallPrerequisites) != 0 || isLegacyPrerequisite(flags);
}

bool debugging()
{
    return logEnabled(LOGPRI_DEBUG);
}

std::string nvr(const AvailablePackage* p)
{
    return std::string(p->name) + "-" + p->version + "-" + p->release;
}

// The whiteout pairs, read once per process. A word without '>' ends the
// list for every lookup.
struct WhiteoutPair {
    std::string requirer;
    std::string provider;
    bool hasProvider;
};

struct Whiteout {
    bool loaded = false;
    std::vector<WhiteoutPair> pairs;
};

Whiteout& whiteout()
{
    static Whiteout w;
    return w;
}

void loadWhiteout(Whiteout& w)
{
    w.loaded = true;
    char* text = macroExpandStrings("%{?_dependency_whiteout}", nullptr);
    int argc = 0;
    const char** argv = nullptr;
    if (text && *text && argvParseString(text, &argc, &argv) == 0) {
        for (int i = 0; i < argc; i++) {
            std::string word = argv[i];
            size_t gt = word.find('>');
            WhiteoutPair pair{word.substr(0, gt), gt == std::string::npos ? "" : word.substr(gt + 1),
                              gt != std::string::npos};
            if (debugging())
                logMessage(LOGPRI_DEBUG, _("ignore package name relation(s) [%d]\t%s -> %s\n"), i,
                           pair.requirer.c_str(), pair.hasProvider ? pair.provider.c_str() : "(null)");
            w.pairs.push_back(std::move(pair));
        }
        free(argv);
    }
    free(text);
}

const char* requirementLabel(int32_t flags)
{
    if (isLegacyPrerequisite(flags))
        return "PreReq:";
    static const struct {
        int32_t bit;
        const char* label;
    } kinds[] = {
        {SENSE_SCRIPT_PRE, "Requires(pre):"},       {SENSE_SCRIPT_POST, "Requires(post):"},
        {SENSE_SCRIPT_PREUN, "Requires(preun):"},   {SENSE_SCRIPT_POSTUN, "Requires(postun):"},
        {SENSE_SCRIPT_VERIFY, "Requires(verify):"}, {SENSE_FIND_REQUIRES, "Requires(auto):"},
    };
    for (const auto& k : kinds)
        if (flags & k.bit)
            return k.label;
    return "Requires:";
}

// The queue of packages whose predecessors are all placed. Packages with
// more successors come first; among equal counts the one queued last. A
// heap keyed by (successors, queuing number) keeps exactly that order.
class ReadyQueue {
public:
    void push(AvailablePackage* p)
    {
        p->queued = 1;
        if (presentation_) {
            // After the relink the rest is in list order, not by count:
            // the sorted insertion looks at it from its head on.
            auto at = std::find_if(rest_.begin() + static_cast<ptrdiff_t>(next_), rest_.end(),
                                   [p](const AvailablePackage* e) { return e->successorCount <= p->successorCount; });
            rest_.insert(at, p);
            return;
        }
        heap_.push_back({p->successorCount, serial_++, p});
        std::push_heap(heap_.begin(), heap_.end());
    }
    AvailablePackage* pop()
    {
        if (presentation_)
            return rest_[next_++];
        std::pop_heap(heap_.begin(), heap_.end());
        AvailablePackage* p = heap_.back().package;
        heap_.pop_back();
        return p;
    }
    size_t size() const { return presentation_ ? rest_.size() - next_ : heap_.size(); }
    bool empty() const { return size() == 0; }
    // From now on the queued packages leave in the order of the list.
    void relinkInListOrder(AvailablePackage* packages, int32_t count)
    {
        heap_.clear();
        rest_.clear();
        next_ = 0;
        for (int32_t i = 0; i < count; i++)
            if (packages[i].queued)
                rest_.push_back(&packages[i]);
        presentation_ = true;
    }

private:
    struct Entry {
        int32_t successors;
        uint64_t serial;
        AvailablePackage* package;
        bool operator<(const Entry& o) const
        {
            return successors != o.successors ? successors < o.successors : serial < o.serial;
        }
    };
    std::vector<Entry> heap_;
    uint64_t serial_ = 0;
    bool presentation_ = false;
    std::vector<AvailablePackage*> rest_;
    size_t next_ = 0;
};

void freeRelations(AvailablePackage* p)
{
    while (TsortRelation* r = p->relations) {
        p->relations = r->next;
        free(r);
    }
}

// A sort starts from nothing an earlier sort of the same set left behind.
void resetOrdering(AvailableList& list)
{
    for (int32_t i = 0; i < list.count; i++) {
        AvailablePackage* p = &list.packages[i];
        freeRelations(p);
        p->parent = nullptr;
        p->degree = p->depth = p->predecessorCount = p->tree = 0;
        p->tsortCount = 0;
        p->queueNext = nullptr;
        p->loopChain = nullptr;
        p->queued = 0;
        p->successorCount = 0;
    }
}

// The relations of p to the added packages that provide its requirements:
// prerequisites first, then the ordinary ones; one relation per provider.
// selected[i] holds the number (plus one) of the last package that related
// to package i.
void recordRelations(TransactionSet* ts, int32_t pi, std::vector<int32_t>& selected)
{
    AvailablePackage* packages = ts->added.packages;
    AvailablePackage* p = &packages[pi];
    if (p->requireCount == 0 || p->requireNames == nullptr || p->requireVersions == nullptr)
        return;
    const int32_t stamp = pi + 1;
    selected[static_cast<size_t>(pi)] = stamp;
    for (int pass = 1; pass <= 2; pass++) {
        for (int32_t j = 0; j < p->requireCount; j++) {
            const int32_t flags = p->requireFlags ? p->requireFlags[j] : 0;
            if (flags & kEraseOnly)
                continue;
            if (isPrerequisite(flags) != (pass == 1))
                continue;
            const char* name = p->requireNames[j];
            if (strncmp(name, "voklib(", 7) == 0)
                continue;
            AvailablePackage** found =
                alFindProviders(&ts->added, nullptr, nullptr, name, p->requireVersions[j], flags);
            if (found == nullptr)
                continue;
            AvailablePackage* q = found[0];
            free(found);
            const size_t qi = static_cast<size_t>(q - packages);
            if (selected[qi] == stamp || depIgnored(p, q))
                continue;
            selected[qi] = stamp;
            p->tsortCount++;
            if (p->depth <= q->depth)
                p->depth = q->depth + 1;
            auto* r = static_cast<TsortRelation*>(vokMalloc(sizeof(TsortRelation)));
            *r = {p, q->relations, j};
            q->relations = r;
            q->successorCount++;
        }
    }
}

// Marks every package reachable through relations (q's) with its
// predecessor on the way (loopChain), depth first in relation order, with
// an explicit stack: a chain of thousands of packages must not use as many
// frames.
void markLoops(AvailablePackage* q, TsortRelation* relations)
{
    std::vector<std::pair<AvailablePackage*, TsortRelation*>> stack;
    stack.push_back({q, relations});
    while (!stack.empty()) {
        auto& [from, relation] = stack.back();
        if (relation == nullptr) {
            stack.pop_back();
            continue;
        }
        AvailablePackage* p = relation->successor;
        relation = relation->next;
        if (p == nullptr || p->loopChain != nullptr)
            continue;
        p->loopChain = from;
        if (p->relations)
            stack.push_back({p, p->relations});
    }
}

// A loop printed while breaking loops, for the report when it stays.
struct Loop {
    std::vector<std::string> members;
    bool broken = false;
};

// Finds the loops among the packages not yet placed, prints each, and
// removes the ordinary relations in them. Returns the relations removed.
int breakLoops(AvailablePackage* packages, int32_t npkgs, std::vector<Loop>& loops)
{
    for (int32_t i = 0; i < npkgs; i++) {
        AvailablePackage* p = &packages[i];
        p->loopChain = nullptr;
        p->queued = 0;
        if (p->tsortCount == 0)
            p->tsortCount = -1;
    }
    // In the order the packages were added: that decides which loops a
    // pass finds. A package's own relations are hidden while they are
    // followed, so that meeting it again ends the walk there.
    for (int32_t i = 0; i < npkgs; i++) {
        AvailablePackage* q = &packages[i];
        TsortRelation* own = q->relations;
        if (own == nullptr)
            continue;
        q->relations = nullptr;
        markLoops(q, own);
        q->relations = own;
    }

    int zaps = 0;
    for (int32_t i = 0; i < npkgs; i++) {
        AvailablePackage* r = &packages[i];
        // Follow the predecessors until one is met twice: the loop's start.
        AvailablePackage* q = r->loopChain;
        for (; q != nullptr; q = q->loopChain) {
            if (q->queued)
                break;
            q->queued = 1;
        }
        // Around the loop from its start, unchaining it.
        Loop loop;
        int before = zaps;
        for (AvailablePackage* p = q; p != nullptr && (q = p->loopChain) != nullptr; p = q) {
            p->loopChain = nullptr;
            if (loop.members.empty())
                logMessage(LOGPRI_DEBUG, _("LOOP:\n"));
            char* d = zapRelation(q, p, 1, &zaps);
            std::string member = nvr(p);
            if (debugging())
                logMessage(LOGPRI_DEBUG, "    %-40s %s\n", member.c_str(), d ? d : "not found!?!");
            free(d);
            loop.members.push_back(std::move(member));
        }
        if (!loop.members.empty()) {
            loop.broken = zaps > before;
            loops.push_back(std::move(loop));
        }
        // The straight part of the chain that led into it.
        AvailablePackage* p = r;
        for (q = r->loopChain; q != nullptr; p = q, q = p->loopChain) {
            p->loopChain = nullptr;
            p->queued = 0;
        }
    }
    return zaps;
}

// The sorted installs, each followed by the erasures it caused, then the
// erasures asked for by themselves.
void installOrder(TransactionSet* ts, const std::vector<int32_t>& ordering)
{
    const int32_t npkgs = ts->added.count;
    struct Position {
        int32_t package;
        int32_t at;  // in ts->order
    };
    std::vector<Position> positions;
    int32_t j = 0;
    for (int32_t i = 0; i < ts->orderCount; i++) {
        if (ts->order[i].type != TR_ADDED)
            continue;
        j++;
        assert(j <= npkgs);
        positions.push_back({ts->order[i].which, i});
    }
    std::sort(positions.begin(), positions.end(),
              [](const Position& a, const Position& b) { return a.package < b.package; });

    auto* newOrder = static_cast<TransactionElement*>(
        vokMalloc(sizeof(TransactionElement) * static_cast<size_t>(std::max<int32_t>(ts->orderCount, 1))));
    int32_t newOrderCount = 0;
    for (int32_t package : ordering) {
        auto found = std::lower_bound(positions.begin(), positions.end(), package,
                                      [](const Position& p, int32_t n) { return p.package < n; });
        if (found == positions.end() || found->package != package)
            continue;
        int32_t at = found->at;
        newOrder[newOrderCount++] = ts->order[at];
        for (at++; at < ts->orderCount && ts->order[at].type == TR_REMOVED && ts->order[at].causedBy == package;
             at++)
            newOrder[newOrderCount++] = ts->order[at];
    }
    for (int32_t i = 0; i < ts->orderCount; i++)
        if (ts->order[i].type == TR_REMOVED && ts->order[i].causedBy == -1)
            newOrder[newOrderCount++] = ts->order[i];
    assert(newOrderCount == ts->orderCount);
    free(ts->order);
    ts->order = newOrder;
    ts->orderCapacity = ts->orderCount;
}

}  // namespace

int depIgnored(const AvailablePackage* p, const AvailablePackage* q)
{
    Whiteout& w = whiteout();
    if (!w.loaded)
        loadWhiteout(w);
    for (const WhiteoutPair& pair : w.pairs) {
        if (!pair.hasProvider)
            break;
        if (pair.requirer == p->name && pair.provider == q->name)
            return 1;
    }
    return 0;
}

char* zapRelation(AvailablePackage* q, AvailablePackage* p, int zap, int* zapCount)
{
    if (p->requireNames == nullptr || p->requireFlags == nullptr || p->requireVersions == nullptr)
        return nullptr;
    TsortRelation** link = &q->relations;
    while (*link && (*link)->successor != p)
        link = &(*link)->next;
    TsortRelation* relation = *link;
    if (relation == nullptr)
        return nullptr;
    const int32_t j = relation->requireIndex;
    const int32_t flags = p->requireFlags[j];
    char* text = dependencyText(requirementLabel(flags), p->requireNames[j], p->requireVersions[j], flags);
    // Only an ordinary requirement gives way: prerequisites keep the
    // order their scripts need.
    if (zap && !isPrerequisite(flags) && !(flags & SENSE_PREREQ)) {
        if (debugging())
            logMessage(LOGPRI_DEBUG, _("removing %s-%s-%s \"%s\" from tsort relations.\n"), p->name, p->version,
                       p->release, text);
        p->tsortCount--;
        *link = relation->next;
        free(relation);
        (*zapCount)++;
    }
    return text;
}

int vokdepSortTransaction(TransactionSet* ts)
{
    AvailableList& added = ts->added;
    AvailablePackage* packages = added.packages;
    const int32_t npkgs = added.count;

    resetOrdering(added);
    alIndexBuild(&ts->added);
    alIndexBuild(&ts->available);
    int32_t loopcheck = npkgs;
    if (debugging())
        logMessage(LOGPRI_DEBUG, "========== recording tsort relations\n");
    std::vector<int32_t> selected(static_cast<size_t>(npkgs), 0);
    for (int32_t i = 0; i < npkgs; i++)
        recordRelations(ts, i, selected);

    int32_t trees = 0;
    for (int32_t i = 0; i < npkgs; i++) {
        AvailablePackage* p = &packages[i];
        p->predecessorCount = p->tsortCount;
        p->tree = p->tsortCount == 0 ? trees++ : -1;
    }
    if (debugging())
        logMessage(LOGPRI_DEBUG, "========== tsorting packages (order, #predecessors, #succesors, tree, depth)\n");

    std::vector<int32_t> ordering;
    ordering.reserve(static_cast<size_t>(npkgs) + 1);
    bool printed = false;
    int rescans = kRescans;
    for (;;) {
        ReadyQueue queue;
        for (int32_t i = 0; i < npkgs; i++)
            if (packages[i].tsortCount == 0)
                queue.push(&packages[i]);

        while (!queue.empty()) {
            AvailablePackage* q = queue.pop();
            q->queued = 0;
            if (debugging())
                logMessage(LOGPRI_DEBUG, "%5d%5d%5d%5d%5d %*s %s-%s-%s\n", static_cast<int>(ordering.size()),
                           q->predecessorCount, q->successorCount, q->tree, q->depth, 2 * q->depth, "", q->name,
                           q->version, q->release);
            q->degree = 0;
            ordering.push_back(static_cast<int32_t>(q - packages));
            loopcheck--;

            TsortRelation* relation = q->relations;
            q->relations = nullptr;
            while (relation) {
                TsortRelation* next = relation->next;
                AvailablePackage* p = relation->successor;
                if (p && --p->tsortCount <= 0) {
                    p->depth = q->depth + 1;
                    p->tree = q->tree;
                    p->parent = q;
                    q->degree++;
                    queue.push(p);
                }
                free(relation);
                relation = next;
            }

            if (!printed && static_cast<size_t>(loopcheck) == queue.size() && !queue.empty()) {
                printed = true;
                if (debugging())
                    logMessage(LOGPRI_DEBUG, "========== successors only (presentation order)\n");
                queue.relinkInListOrder(packages, npkgs);
            }
        }

        if (loopcheck == 0) {
            installOrder(ts, ordering);
            return 0;
        }

        std::vector<Loop> loops;
        int zaps = breakLoops(packages, npkgs, loops);
        if (zaps > 0 && rescans > 0) {
            rescans--;
            if (debugging())
                logMessage(LOGPRI_DEBUG, "========== continuing tsort ...\n");
            continue;
        }
        // Said once, at a priority the user sees: the transaction cannot be
        // ordered.
        auto stuck = std::find_if(loops.begin(), loops.end(), [](const Loop& l) { return !l.broken; });
        if (stuck == loops.end())
            stuck = loops.begin();
        if (stuck != loops.end()) {
            std::string members;
            for (const std::string& m : stuck->members)
                members += " " + m;
            logMessage(LOGPRI_ERR, "%s%s\n", _("dependency loop that cannot be broken:"), members.c_str());
        }
        return 1;
    }
}

void vokdepResetState(void)
{
    dependsCacheEnabled = 1;
    whiteout() = Whiteout();
}
