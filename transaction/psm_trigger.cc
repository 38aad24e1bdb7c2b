// Triggers: the scripts installed packages run when the package being
// handled comes or goes, and the package's own scripts on installed
// packages. Trigger lists come from headers anyone may have made, so each
// is checked as a group before a single entry is used.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "dbindex.h"
#include "hdrarrays.h"
#include "hdrutil.h"
#include "matchiter.h"
#include "psm.h"

namespace {

// The condition's range text: "foo-1.2" on a condition named foo means 1.2.
const char* rangeText(const char* name, const char* version)
{
    size_t n = strlen(name);
    if (strncmp(version, name, n) == 0 && version[n] == '-')
        return version + n + 1;
    return version;
}

struct MatchIteratorFree {
    void operator()(MatchIterator* mi) const { vokdbIteratorFree(mi); }
};

}  // namespace

int psmHandleTrigger(PackageStateMachine* psm, Header* source, Header* triggered, int count2,
                     unsigned char* alreadyRun)
{
    HdrTriggers t(triggered);
    if (!t.ok())
        return 0;
    const char* sourceName = nullptr;
    hdrGetNVR(source, &sourceName, nullptr, nullptr);
    if (sourceName == nullptr)
        return 0;

    int rc = 0;
    for (int32_t i = 0; i < t.triggers(); i++) {
        if ((t.flags(i) & psm->triggerSense) == 0 || strcmp(t.name(i), sourceName) != 0)
            continue;
        if (!hdrMatchesDependency(source, t.name(i), rangeText(t.name(i), t.version(i)), t.flags(i)))
            continue;
        if (!t.hasInterpreters())
            continue;
        int32_t index = t.index(i);
        const char* triggeredName = nullptr;
        hdrGetNVR(triggered, &triggeredName, nullptr, nullptr);
        int count1 = vokdbCountByName(psm->ts->db, triggeredName);
        if (count1 < 0) {
            rc = 2;
        } else if (alreadyRun == nullptr || alreadyRun[index] == 0) {
            rc = psmRunScript(psm, triggered, "%trigger", 1, const_cast<const char**>(t.interpreter(index)),
                              t.script(index), count1 + psm->countAdjust, count2);
            if (alreadyRun != nullptr)
                alreadyRun[index] = 1;
        }
        // Only the first condition that gets this far is acted on.
        break;
    }
    return rc;
}

int psmRunTriggers(PackageStateMachine* psm)
{
    Header* h = psm->fi->h;
    const char* name = nullptr;
    hdrGetNVR(h, &name, nullptr, nullptr);
    if (name == nullptr)
        return 1;
    int count = vokdbCountByName(psm->ts->db, name);
    if (count < 0 || count + psm->countAdjust < 0)
        return 1;
    int count2 = count + psm->countAdjust;

    // The installed packages are counted as they are.
    int savedAdjust = psm->countAdjust;
    psm->countAdjust = 0;
    int rc = 0;
    std::unique_ptr<MatchIterator, MatchIteratorFree> mi(vokdbIteratorNew(psm->ts->db, VOKTAG_TRIGGERNAME, name, 0));
    while (Header* installed = mi ? vokdbIteratorNext(mi.get()) : nullptr)
        rc |= psmHandleTrigger(psm, h, installed, count2, nullptr);
    mi.reset();
    psm->countAdjust = savedAdjust;
    return rc;
}

int psmRunImmedTriggers(PackageStateMachine* psm)
{
    Header* h = psm->fi->h;
    HdrTriggers t(h);
    if (!t.ok())
        return 0;
    // One mark per script: a script runs once per call however many
    // conditions or installed packages lead to it.
    std::vector<unsigned char> alreadyRun(static_cast<size_t>(std::max(t.scripts(), t.triggers())), 0);
    int rc = 0;
    for (int32_t i = 0; i < t.triggers(); i++) {
        if (alreadyRun[static_cast<size_t>(t.index(i))])
            continue;
        std::unique_ptr<MatchIterator, MatchIteratorFree> mi(vokdbIteratorNew(psm->ts->db, VOKTAG_NAME, t.name(i), 0));
        while (Header* installed = mi ? vokdbIteratorNext(mi.get()) : nullptr)
            rc |= psmHandleTrigger(psm, installed, h, vokdbIteratorCount(mi.get()), alreadyRun.data());
    }
    return rc;
}
