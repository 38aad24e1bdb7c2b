// Dependency matching: the readable text of a dependency, the range
// overlap test, matching against a header's provides or its own version,
// and the lookups of providers and files among an available list.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "depends.h"
#include "hdrarrays.h"
#include "hdrutil.h"
#include "i18n.h"
#include "vercmp.h"
#include "voklog.h"
#include "vokutil.h"

namespace {

// Decides whether a package satisfies a versioned dependency. The header checks and the list
// lookups come down to one overlap test, which splits both version strings into epoch, version and
// release and turns the comparison into a yes or no by the direction bits of both sides. That test
// treats its sides differently when an epoch is missing, so callers here pass the package's own
// data as side A and the requirement as side B. File lookups sort a directory's index on demand
// and therefore change the list they search.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool hasSense(int32_t flags)
{
    return (flags & SENSE_SENSEMASK) != 0;
}

bool isEmpty(const char* text)
{
    return text == nullptr || *text == '\0';
}

// An epoch's digits as a number; digits beyond the range of long read as
// the largest value.
long epochNumber(const char* text)
{
    long value = 0;
    for (; isDigit(*text); text++) {
        int digit = *text - '0';
        // Tests before multiplying, so the signed value never overflows. With a 64-bit long,
        // 9223372036854775807 still comes out exactly, while one more digit or a last digit of 8
        // gives LONG_MAX.
        if (value > (LONG_MAX - digit) / 10)
            return LONG_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Takes over the allocated text and frees it, so log calls can use the result as a temporary.
std::string textOf(const char* name, const char* version, int32_t flags)
{
    char* t = dependencyText(nullptr, name, version, flags);
    std::string s = t;
    free(t);
    return s;
}

AvailablePackage** resultArray(const std::vector<AvailablePackage*>& found)
{
    // No match is a null pointer, not an empty array, which lets findProviders fall back to the
    // provides index with a plain pointer test. Otherwise a null entry ends the array; the
    // packages in it still belong to the list.
    if (found.empty())
        return nullptr;
    auto** result = static_cast<AvailablePackage**>(vokMalloc(sizeof(AvailablePackage*) * (found.size() + 1)));
    std::copy(found.begin(), found.end(), result);
    result[found.size()] = nullptr;
    return result;
}

}  // namespace

std::string dependencySenseText(int32_t flags)
{
    // The order of the tests fixes the spelling: LESS with EQUAL gives "<=", GREATER with EQUAL
    // gives ">=".
    std::string text;
    if (flags & SENSE_LESS)
        text += '<';
    if (flags & SENSE_GREATER)
        text += '>';
    if (flags & SENSE_EQUAL)
        text += '=';
    return text;
}

// Joins whichever parts are present with spaces: name "foo", version "1.2-3" and LESS with EQUAL
// give "foo <= 1.2-3". The caller owns the result and releases it with free().
char* dependencyText(const char* label, const char* name, const char* version, int32_t flags)
{
    std::string t;
    if (label)
        t = std::string(label) + " ";
    if (name)
        t += name;
    if (hasSense(flags)) {
        if (!t.empty())
            t += ' ';
        t += dependencySenseText(flags);
    }
    if (!isEmpty(version)) {
        if (!t.empty())
            t += ' ';
        t += version;
    }
    return vokStrdup(t.c_str());
}

// Cuts text apart in place, so the caller must pass a writable copy and keep it as long as the
// parts are used. "2:1.4-3" becomes epoch "2", version "1.4" and release "3"; "1.4-3" has a null
// epoch.
void splitVersion(char* text, const char** epoch, const char** version, const char** release)
{
    char* s = text;
    while (isDigit(*s))
        s++;
    const char* rel = nullptr;
    // The last dash separates the release, so "1-2-3" is version "1-2" with release "3".
    if (char* dash = strrchr(s, '-')) {
        *dash = '\0';
        rel = dash + 1;
    }
    const char* ep = nullptr;
    const char* ver = text;
    if (*s == ':') {
        *s = '\0';
        // A colon with no digits before it counts as epoch "0", which is a literal and not part of
        // text.
        ep = *text ? text : "0";
        ver = s + 1;
    }
    if (epoch)
        *epoch = ep;
    if (version)
        *version = ver;
    if (release)
        *release = rel;
}

int vokDepRangesOverlap(const char* nameA, const char* versionA, int32_t flagsA, const char* nameB,
                        const char* versionB, int32_t flagsB)
{
    // Names must be identical, with null read as the empty string; a mismatch returns before
    // anything is logged.
    if (strcmp(nameA ? nameA : "", nameB ? nameB : "") != 0)
        return 0;
    // The answer stays yes unless both sides have a comparison and a version: "foo" alone overlaps
    // "foo >= 2.0".
    int result = 1;
    if (hasSense(flagsA) && hasSense(flagsB) && !isEmpty(versionA) && !isEmpty(versionB)) {
        // splitVersion writes terminators into its input, so it works on copies; the six part
        // pointers are valid only while a and b live.
        std::string a = versionA, b = versionB;
        const char *epochA, *verA, *relA, *epochB, *verB, *relB;
        splitVersion(a.data(), &epochA, &verA, &relA);
        splitVersion(b.data(), &epochB, &verB, &relB);

        // Negative means A is older than B, positive that it is newer. Zero after the epoch step
        // means the version and release still have to decide.
        int sense = 0;
        if (!isEmpty(epochA) && !isEmpty(epochB)) {
            // An epoch above zero on side A alone leaves sense at 0, so "1:1.0" against "2.0" is
            // decided by 1.0 and 2.0. On side B alone it makes A the older one, whatever the
            // versions say. A lone epoch of 0 changes nothing on either side.
            sense = vokVersionCompare(epochA, epochB);
        } else if (!isEmpty(epochA) && epochNumber(epochA) > 0) {
            if (logEnabled(LOGPRI_DEBUG))
                logMessage(LOGPRI_DEBUG, _("the \"B\" dependency needs an epoch (assuming same as \"A\")\n\tA %s\tB %s\n"),
                           textOf(nameA, versionA, flagsA).c_str(), textOf(nameB, versionB, flagsB).c_str());
        } else if (!isEmpty(epochB) && epochNumber(epochB) > 0) {
            sense = -1;
        }
        if (sense == 0) {
            sense = vokVersionCompare(verA, verB);
            // A release missing on either side matches any release.
            if (sense == 0 && !isEmpty(relA) && !isEmpty(relB))
                sense = vokVersionCompare(relA, relB);
        }

        // When the versions differ, the ranges meet only if the lower side reaches up or the
        // higher side reaches down: ">= 1.0" overlaps "= 2.0", but "= 1.0" does not overlap ">=
        // 2.0". At equal versions both must include the point or run the same way, so "< 1.0" and
        // "= 1.0" do not overlap.
        if (sense < 0)
            result = (flagsA & SENSE_GREATER) || (flagsB & SENSE_LESS);
        else if (sense > 0)
            result = (flagsA & SENSE_LESS) || (flagsB & SENSE_GREATER);
        else
            result = ((flagsA & SENSE_EQUAL) && (flagsB & SENSE_EQUAL)) ||
                     ((flagsA & SENSE_LESS) && (flagsB & SENSE_LESS)) ||
                     ((flagsA & SENSE_GREATER) && (flagsB & SENSE_GREATER));
    }
    if (logEnabled(LOGPRI_DEBUG))
        logMessage(LOGPRI_DEBUG, "  %s    A %s\tB %s\n", result ? _("YES") : _("NO "),
                   textOf(nameA, versionA, flagsA).c_str(), textOf(nameB, versionB, flagsB).c_str());
    return result;
}

int hdrProvidesMatch(Header* h, const char* name, const char* version, int32_t flags)
{
    // A requirement without a comparison or version is accepted before the name is looked at, so a
    // 1 here does not prove that h provides name.
    if (!hasSense(flags) || isEmpty(version))
        return 1;
    HdrDependencies provides;
    int rc = hdrGetDependencies(h, VOKTAG_PROVIDENAME, &provides);
    // Old packages carry provides without versions: those match any
    // requirement. Damaged provides match nothing.
    if (rc == HDR_ARRAYS_ABSENT)
        return hdrHasEntry(h, VOKTAG_PROVIDEVERSION) ? 0 : 1;
    if (rc != HDR_ARRAYS_OK)
        return 0;
    // Without a version array the result is 1 from the start and the loop is skipped, names
    // included. Otherwise the first overlapping provide ends the loop.
    int result = provides.versions == nullptr;
    for (int32_t i = 0; !result && i < provides.count; i++) {
        if (strcmp(provides.names[i], name) != 0)
            continue;
        // With no flags array the provide counts as having no comparison, which overlaps any
        // version of the same name.
        result = vokDepRangesOverlap(provides.names[i], provides.versions[i], provides.flags ? provides.flags[i] : 0,
                                     name, version, flags);
    }
    hdrFreeDependencies(&provides);
    return result;
}

int hdrMatchesDependency(Header* h, const char* name, const char* version, int32_t flags)
{
    if (!hasSense(flags) || isEmpty(version))
        return 1;
    // Tests the header's own name and version as an exact "=" range, without consulting its
    // provides.
    const char *ownName = nullptr, *ownVersion = nullptr, *ownRelease = nullptr;
    hdrGetNVR(h, &ownName, &ownVersion, &ownRelease);
    std::string evr;
    if (const int32_t* epoch = hdrGetEpoch(h))
        evr = std::to_string(*epoch) + ":";
    // Builds text such as "1:2.0-3" for splitVersion. A missing release leaves "2.0-", whose empty
    // release matches any release.
    evr += std::string(ownVersion ? ownVersion : "") + "-" + (ownRelease ? ownRelease : "");
    return vokDepRangesOverlap(ownName ? ownName : "", evr.c_str(), SENSE_EQUAL, name, version, flags);
}

namespace {

AvailablePackage** findFileProviders(AvailableList* list, const char* keyType, const char* path,
                                     const AvailablePackage* except)
{
    if (list->dirs.empty() || list->count == 0)
        return nullptr;
    // The directory key keeps its trailing slash: "/usr/bin/foo" is looked up as "/usr/bin/" and
    // "foo". A path without a slash has an empty directory.
    const char* slash = strrchr(path, '/');
    std::string_view dirName(path, slash ? static_cast<size_t>(slash - path + 1) : 0);
    const char* baseName = slash ? slash + 1 : path;
    auto dir = list->dirs.find(dirName);
    if (dir == list->dirs.end())
        return nullptr;

    // Files added since the last lookup join the sorted run; the merge and
    // the sort keep equal names in the order they were added.
    std::vector<FileIndexEntry>& files = dir->second.files;
    auto byBaseName = [](const FileIndexEntry& x, const FileIndexEntry& y) { return strcmp(x.baseName, y.baseName) < 0; };
    // Entries before sortedCount are in order and later ones are not. Only the tail is sorted and
    // then merged, and the binary search below relies on the whole run being ordered.
    if (dir->second.sortedCount < files.size()) {
        auto middle = files.begin() + static_cast<ptrdiff_t>(dir->second.sortedCount);
        std::stable_sort(middle, files.end(), byBaseName);
        std::inplace_merge(files.begin(), middle, files.end(), byBaseName);
        dir->second.sortedCount = files.size();
    }
    auto it = std::lower_bound(files.begin(), files.end(), baseName, [](const FileIndexEntry& f, const char* name) {
        return strcmp(f.baseName, name) < 0;
    });
    // Walks the files of the same base name, passing over the excluded package and files of a
    // multiLib package that carry none of the multilib flags. The first one left wins, so at most
    // one package is returned.
    for (; it != files.end() && strcmp(it->baseName, baseName) == 0; ++it) {
        const AvailablePackage* p = &list->packages[it->packageIndex];
        if (p != except && (p->multiLib == 0 || (it->fileFlags & FILE_MULTILIB_FLAGS) != 0))
            break;
    }
    // The loop also stops on the first entry with another name, so the name is checked again
    // before the entry is used.
    if (it == files.end() || strcmp(it->baseName, baseName) != 0)
        return nullptr;

    if (keyType && logEnabled(LOGPRI_DEBUG))
        logMessage(LOGPRI_DEBUG, _("%s: %-45s YES (added files)\n"), keyType, path);
    return resultArray({&list->packages[it->packageIndex]});
}

AvailablePackage** findProviders(AvailableList* list, const char* keyType, const char* name, const char* version,
                                 int32_t flags, const AvailablePackage* except)
{
    // A file hit answers at once, without looking at version or flags. Otherwise the path is still
    // tried as an ordinary provide name.
    if (*name == '/') {
        if (AvailablePackage** files = findFileProviders(list, keyType, name, except))
            return files;
    }
    if (list->providesIndex.empty())
        return nullptr;
    const int32_t length = static_cast<int32_t>(strlen(name));
    // Must agree with the order of providesIndex, shorter names first and strcmp among equal
    // lengths: "foo" comes before "bash". With any other order the search would miss entries.
    auto before = [length, name](const ProvidesIndexEntry& e) {
        return e.nameLength != length ? e.nameLength < length : strcmp(e.name, name) < 0;
    };
    auto it = std::partition_point(list->providesIndex.begin(), list->providesIndex.end(), before);
    std::vector<AvailablePackage*> found;
    for (; it != list->providesIndex.end() && it->nameLength == length && strcmp(it->name, name) == 0; ++it) {
        if (it->kind != 1 || it->package == except)
            continue;
        const AvailablePackage* p = it->package;
        const int32_t j = it->provideIndex;
        // A provide without a version or flags array is passed as unversioned and so fits every
        // range of that name.
        if (vokDepRangesOverlap(p->provideNames[j], p->provideVersions ? p->provideVersions[j] : nullptr,
                                p->provideFlags ? p->provideFlags[j] : 0, name, version, flags))
            found.push_back(it->package);
    }
    return resultArray(found);
}

}  // namespace

AvailablePackage** alFindFileProviders(AvailableList* list, const char* keyType, const char* path)
{
    return findFileProviders(list, keyType, path, nullptr);
}

AvailablePackage** alFindProviders(AvailableList* list, const char* keyType, const char* /*keyText*/,
                                   const char* name, const char* version, int32_t flags)
{
    return findProviders(list, keyType, name, version, flags, nullptr);
}

// As alFindProviders, but never returns except, whether it would match by file or by provide.
AvailablePackage** alFindProvidersExcept(AvailableList* list, const char* keyType, const char* name,
                                         const char* version, int32_t flags, const AvailablePackage* except)
{
    return findProviders(list, keyType, name, version, flags, except);
}
