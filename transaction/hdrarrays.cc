// Fetching and checking parallel header arrays as one group.
#include "hdrarrays.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hdrutil.h"
#include "i18n.h"
#include "voklog.h"

namespace {

// The table is the caller's code, not outside input.
void tableFault(const char* what)
{
    fprintf(stderr, "hdrGetArrays: bad table for %s\n", what);
    // Never returns, and callers rely on that: hdrGetDependencies dereferences kind right after
    // the check that may end here.
    abort();
}

// Gives each name a string of its own, so one message can name two tags; each c_str() stays valid
// until the format call's full expression ends.
std::string tagText(int32_t tag)
{
    return vokTagName(tag);
}

// The package as far as the header names it.
std::string packageText(Header* h)
{
    const char *name = nullptr, *version = nullptr, *release = nullptr;
    hdrGetNVR(h, &name, &version, &release);
    if (name == nullptr)
        return _("(unnamed package)");
    // The release is added only after a version: foo, 1.2 and 3 give "foo-1.2-3", while a header
    // without a version gives just "foo", even if it has a release.
    std::string text = name;
    if (version) {
        text += std::string("-") + version;
        if (release)
            text += std::string("-") + release;
    }
    return text;
}

// The arguments go straight to snprintf, so pass plain C values (c_str(), not std::string) that
// match the conversions. Text beyond 511 characters is cut off.
std::string format(const char* fmt, auto... args)
{
    char buf[512];
    snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// The first fault of the group, or "" when every present array fits.
std::string findFault(std::span<HdrArray> arrays, const std::vector<bool>& present)
{
    // Runs only after hdrGetArrays has found the lead with its right type, so entry 0 is present
    // here. Faults are looked for in table order and the first one ends the search.
    for (size_t i = 0; i < arrays.size(); i++) {
        const HdrArray& a = arrays[i];
        if (!present[i]) {
            if (a.required)
                return format(_("%s is missing"), tagText(a.tag).c_str());
            // An absent optional array is no fault in itself; only a present array that refers to
            // it makes it one.
            continue;
        }
        // The lead is skipped because its default countOf is 0, which would measure it against
        // itself.
        if (i > 0 && a.countRule != HDR_COUNT_ANY) {
            const HdrArray& other = arrays[static_cast<size_t>(a.countOf)];
            if (!present[static_cast<size_t>(a.countOf)])
                return format(_("%s is there without %s"), tagText(a.tag).c_str(), tagText(other.tag).c_str());
            // With 3 entries in the other array, 4 entries here pass HDR_COUNT_AT_LEAST but fail
            // HDR_COUNT_SAME, and 2 entries fail both.
            bool fits = a.countRule == HDR_COUNT_SAME ? a.count == other.count : a.count >= other.count;
            if (!fits)
                return format(_("%s has %d entries for %d of %s"), tagText(a.tag).c_str(), a.count, other.count,
                              tagText(other.tag).c_str());
        }
        // Tested apart from countOf, since the two may name different entries: directory indexes
        // are counted against the base names but bounded by the directory names.
        if (a.boundBy >= 0) {
            const HdrArray& target = arrays[static_cast<size_t>(a.boundBy)];
            if (!present[static_cast<size_t>(a.boundBy)])
                return format(_("%s is there without %s"), tagText(a.tag).c_str(), tagText(target.tag).c_str());
            // The cast holds because the table check allows boundBy only on INT32 entries, and
            // present is set only when the fetched type matched.
            const auto* values = static_cast<const int32_t*>(a.data);
            for (int32_t j = 0; j < a.count; j++) {
                // With 2 target entries the values 0 and 1 pass, while -1 and 2 are faults.
                if (values[j] < 0 || values[j] >= target.count)
                    return format(_("%s holds %d, outside the %d entries of %s"), tagText(a.tag).c_str(),
                                  values[j], target.count, tagText(target.tag).c_str());
            }
        }
    }
    return "";
}

// Whether get handed data of that type out as a block of its own. Every
// get operation but the minimum-memory one allocates what hdrFreeData
// frees; that one gives plain binary data as a pointer into the header.
bool handedOutBlock(HdrGetFn get, int32_t tag, int32_t type)
{
    // In the minimum-memory form, binary data counts as a separate block only for tags in this
    // range; any other binary entry must not be freed.
    if (get == hdrGetEntryMinMemory && type == VOK_BIN_TYPE)
        return tag >= VOKTAG_HEADERIMAGE && tag <= VOKTAG_HEADERIMMUTABLE;
    return true;
}

}  // namespace

int hdrGetArrays(Header* h, const char* what, std::span<HdrArray> arrays, HdrGetFn get)
{
    // An empty table has no lead, and arrays[0] is read further down.
    if (arrays.empty())
        tableFault(what);
    // Checked before anything is fetched, because findFault uses countOf and boundBy as subscripts
    // without testing them again.
    for (const HdrArray& a : arrays) {
        if (a.countOf < 0 || static_cast<size_t>(a.countOf) >= arrays.size() ||
            (a.boundBy >= 0 && (static_cast<size_t>(a.boundBy) >= arrays.size() || a.type != VOK_INT32_TYPE)))
            tableFault(what);
    }
    // Cleared first, so that hdrFreeArrays on a failing path releases only what this call fetched.
    // Data still held from an earlier fetch would be lost here, so release it before reusing a
    // table.
    for (HdrArray& a : arrays) {
        a.data = nullptr;
        a.count = 0;
        a.owned = false;
    }

    // Every entry is fetched first, so that the rules can refer to any of
    // them; an entry of another type is released at once and is a fault.
    std::vector<bool> present(arrays.size(), false);
    std::string fault;
    bool leadFound = false;
    for (size_t i = 0; i < arrays.size(); i++) {
        HdrArray& a = arrays[i];
        int32_t type = VOK_NULL_TYPE, count = 0;
        const void* data = nullptr;
        if (!get(h, a.tag, &type, &data, &count))
            continue;
        // Set before the type check: a lead of the wrong type then makes the group damaged instead
        // of absent.
        if (i == 0)
            leadFound = true;
        if (type != a.type) {
            // Must be released here with the type that arrived: a.data stays NULL, so
            // hdrFreeArrays would never reach this block.
            if (handedOutBlock(get, a.tag, type))
                hdrFreeData(data, type);
            if (fault.empty())
                fault = format(_("%s has type %d, not %d"), tagText(a.tag).c_str(), type, a.type);
            continue;
        }
        a.data = data;
        a.count = count;
        a.owned = handedOutBlock(get, a.tag, type);
        present[i] = true;
    }

    // Without a lead the other arrays belong to nothing and are not looked
    // at; a lead of the wrong type is a fault like any other.
    if (!leadFound || (present[0] && arrays[0].count <= 0)) {
        // Other arrays may have been fetched although the lead is missing or empty.
        hdrFreeArrays(arrays);
        return HDR_ARRAYS_ABSENT;
    }
    // Skipped after a type fault, since the mistyped array is not marked present and would be
    // reported as missing.
    if (fault.empty())
        fault = findFault(arrays, present);
    if (fault.empty())
        return HDR_ARRAYS_OK;
    hdrFreeArrays(arrays);
    logMessage(LOGPRI_WARNING, _("package %s: damaged %s ignored: %s\n"), packageText(h).c_str(), what,
               fault.c_str());
    return HDR_ARRAYS_DAMAGED;
}

void hdrFreeArrays(std::span<HdrArray> arrays)
{
    // Only the results are reset; tag, type and rules stay, so the table can be fetched again and
    // a second release does nothing.
    for (HdrArray& a : arrays) {
        if (a.data && a.owned)
            hdrFreeData(a.data, a.type);
        a.data = nullptr;
        a.count = 0;
        a.owned = false;
    }
}

int hdrGetDependencies(Header* h, int32_t nameTag, HdrDependencies* deps, HdrGetFn get)
{
    struct Kind {
        int32_t name, version, flags;
        const char* what;
    };
    // N_ only marks the words for translation; _() looks them up when the warning text is needed.
    static const Kind kinds[] = {
        {VOKTAG_PROVIDENAME, VOKTAG_PROVIDEVERSION, VOKTAG_PROVIDEFLAGS, N_("provides")},
        {VOKTAG_REQUIRENAME, VOKTAG_REQUIREVERSION, VOKTAG_REQUIREFLAGS, N_("requires")},
        {VOKTAG_CONFLICTNAME, VOKTAG_CONFLICTVERSION, VOKTAG_CONFLICTFLAGS, N_("conflicts")},
        {VOKTAG_OBSOLETENAME, VOKTAG_OBSOLETEVERSION, VOKTAG_OBSOLETEFLAGS, N_("obsoletes")},
        {VOKTAG_TRIGGERNAME, VOKTAG_TRIGGERVERSION, VOKTAG_TRIGGERFLAGS, N_("triggers")},
    };
    const Kind* kind = nullptr;
    for (const Kind& k : kinds)
        if (k.name == nameTag)
            kind = &k;
    if (kind == nullptr)
        tableFault("a dependency list");

    // Versions and flags are optional but may not be shorter than the names: for 3 names, 4 flags
    // pass and 2 damage the group.
    HdrArray arrays[] = {
        {.tag = kind->name, .type = VOK_STRING_ARRAY_TYPE},
        {.tag = kind->version, .type = VOK_STRING_ARRAY_TYPE, .countRule = HDR_COUNT_AT_LEAST},
        {.tag = kind->flags, .type = VOK_INT32_TYPE, .countRule = HDR_COUNT_AT_LEAST},
    };
    *deps = HdrDependencies{};
    int rc = hdrGetArrays(h, _(kind->what), arrays, get);
    // HdrArray has no destructor, so the pointers outlive the local table and belong to deps from
    // here on.
    if (rc == HDR_ARRAYS_OK) {
        deps->names = static_cast<const char**>(const_cast<void*>(arrays[0].data));
        deps->versions = static_cast<const char**>(const_cast<void*>(arrays[1].data));
        deps->flags = static_cast<const int32_t*>(arrays[2].data);
        deps->count = arrays[0].count;
    }
    return rc;
}

void hdrFreeDependencies(HdrDependencies* deps)
{
    hdrFreeData(deps->names, VOK_STRING_ARRAY_TYPE);
    hdrFreeData(deps->versions, VOK_STRING_ARRAY_TYPE);
    *deps = HdrDependencies{};
}

std::vector<HdrArray> hdrFileListTable(std::initializer_list<HdrArray> perFile)
{
    // The order must match the HDR_FILE_* positions, which boundBy and callers use as subscripts.
    // The first perFile entry lands at 3, and its default countOf ties it to the base names.
    std::vector<HdrArray> table = {
        {.tag = VOKTAG_BASENAMES, .type = VOK_STRING_ARRAY_TYPE},
        {.tag = VOKTAG_DIRNAMES, .type = VOK_STRING_ARRAY_TYPE, .required = true, .countRule = HDR_COUNT_ANY},
        {.tag = VOKTAG_DIRINDEXES,
         .type = VOK_INT32_TYPE,
         .required = true,
         .boundBy = HDR_FILE_DIRNAMES},
    };
    table.insert(table.end(), perFile);
    return table;
}

// The entries must follow the order of the private enum. Triggers may share scripts: 3 names need
// 3 indexes, flags and versions, but with 2 scripts each index must be 0 or 1 and any interpreter
// list has 2 entries.
HdrTriggers::HdrTriggers(Header* h, HdrGetFn get)
    : arrays_{
          {.tag = VOKTAG_TRIGGERNAME, .type = VOK_STRING_ARRAY_TYPE},
          {.tag = VOKTAG_TRIGGERINDEX, .type = VOK_INT32_TYPE, .required = true, .boundBy = SCRIPTS},
          {.tag = VOKTAG_TRIGGERFLAGS, .type = VOK_INT32_TYPE, .required = true},
          {.tag = VOKTAG_TRIGGERVERSION, .type = VOK_STRING_ARRAY_TYPE, .required = true},
          {.tag = VOKTAG_TRIGGERSCRIPTS, .type = VOK_STRING_ARRAY_TYPE, .required = true, .countRule = HDR_COUNT_ANY},
          {.tag = VOKTAG_TRIGGERSCRIPTPROG, .type = VOK_STRING_ARRAY_TYPE, .countOf = SCRIPTS},
      }
{
    // Unless this is HDR_ARRAYS_OK, all data are NULL and triggers() and scripts() give 0, so
    // check ok() before using an element accessor.
    rc_ = hdrGetArrays(h, _("triggers"), arrays_, get);
}
