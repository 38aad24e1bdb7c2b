// Header utilities: name, version and release, the self provide, the two
// file-list forms, and the getters with derived answers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hdrutil.h"
#include "qfmt.h"
#include "signature.h"
#include "vokutil.h"

namespace {

// An entry as handed out by a get operation, released with it.
class Entry {
public:
    // The minimum-memory form: only the pointer array of a string array is
    // a block of its own (the tags read here are never regions).
    Entry(Header* h, int32_t tag) { found_ = hdrGetEntryMinMemory(h, tag, &type_, &data_, &count_); }
    ~Entry()
    {
        if (found_ && type_ == VOK_STRING_ARRAY_TYPE)
            free(const_cast<void*>(data_));
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Found with that type and at least one element.
    bool is(int32_t type) const { return found_ && type_ == type && count_ > 0 && data_ != nullptr; }
    int32_t count() const { return count_; }
    const char* const* strings() const { return static_cast<const char* const*>(data_); }
    // Element i of an INT32 entry. A loaded blob may place the data at any
    // offset, so it is copied out rather than read in place.
    int32_t intAt(int32_t i) const
    {
        int32_t v;
        memcpy(&v, static_cast<const char*>(data_) + sizeof(int32_t) * static_cast<size_t>(i), sizeof v);
        return v;
    }
    const char* string() const { return static_cast<const char*>(data_); }

private:
    int found_ = 0;
    int32_t type_ = VOK_NULL_TYPE;
    const void* data_ = nullptr;
    int32_t count_ = 0;
};

// Builds the full paths of a compressed file list into one block: count
// pointers, then each directory name followed by its base name and a NUL.
// Any disagreement between the three entries gives no list.
void buildPaths(Header* h, int32_t baseTag, int32_t dirTag, int32_t indexTag, const char*** list, int* count)
{
    if (list)
        *list = nullptr;
    if (count)
        *count = 0;
    Entry bases(h, baseTag), dirs(h, dirTag), indexes(h, indexTag);
    if (!bases.is(VOK_STRING_ARRAY_TYPE) || !dirs.is(VOK_STRING_ARRAY_TYPE) || !indexes.is(VOK_INT32_TYPE) ||
        indexes.count() != bases.count())
        return;
    const int32_t n = bases.count();
    size_t size = sizeof(char*) * static_cast<size_t>(n);
    std::vector<size_t> dirLength(static_cast<size_t>(dirs.count()));
    for (int32_t d = 0; d < dirs.count(); d++)
        dirLength[static_cast<size_t>(d)] = strlen(dirs.strings()[d]);
    for (int32_t i = 0; i < n; i++) {
        int32_t d = indexes.intAt(i);
        if (d < 0 || d >= dirs.count())
            return;
        size += dirLength[static_cast<size_t>(d)] + strlen(bases.strings()[i]) + 1;
    }
    if (list == nullptr) {
        if (count)
            *count = n;
        return;
    }
    char* block = static_cast<char*>(vokMalloc(size));
    const char** paths = reinterpret_cast<const char**>(block);
    char* t = block + sizeof(char*) * static_cast<size_t>(n);
    for (int32_t i = 0; i < n; i++) {
        size_t d = static_cast<size_t>(indexes.intAt(i));
        paths[i] = t;
        memcpy(t, dirs.strings()[d], dirLength[d]);
        t += dirLength[d];
        size_t b = strlen(bases.strings()[i]) + 1;
        memcpy(t, bases.strings()[i], b);
        t += b;
    }
    *list = paths;
    if (count)
        *count = n;
}

// The extension table the query formats of these utilities go through:
// the built-in formats until a library above this one offers its own
// (header/ cannot name what lies above it).
const FormatExtension* utilExtensions = builtinFormats;

bool isSignatureTag(int32_t tag)
{
    return tag >= VOKTAG_SIGSIZE && tag <= VOKTAG_SIGPGP5;
}

// The query-format expansion of "%{<display name>}\n" over h.
int formattedText(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count)
{
    std::string format = std::string("%{") + vokTagName(tag) + "}\n";
    const char* error = nullptr;
    char* text = hdrSprintf(h, format.c_str(), tagTable, utilExtensions, &error);
    if (text == nullptr)
        return 0;
    if (type)
        *type = VOK_STRING_TYPE;
    if (data)
        *data = text;
    else
        free(text);
    if (count)
        *count = 1;
    return 1;
}

}  // namespace

void hdrUtilSetExtensions(const FormatExtension* extensions)
{
    utilExtensions = extensions != nullptr ? extensions : builtinFormats;
}

int hdrGetNVR(Header* h, const char** name, const char** version, const char** release)
{
    const struct {
        int32_t tag;
        const char** place;
    } wanted[] = {{VOKTAG_NAME, name}, {VOKTAG_VERSION, version}, {VOKTAG_RELEASE, release}};
    for (const auto& w : wanted) {
        if (w.place == nullptr)
            continue;
        *w.place = nullptr;
        int32_t type = VOK_NULL_TYPE, count = 0;
        const void* data = nullptr;
        if (!hdrGetEntry(h, w.tag, &type, &data, &count))
            continue;
        if (type == VOK_STRING_TYPE && count == 1)
            *w.place = static_cast<const char*>(data);
        else
            hdrFreeData(data, type);
    }
    return 0;
}

void vokAddSelfProvide(Header* h)
{
    const char *name = nullptr, *version = nullptr, *release = nullptr;
    hdrGetNVR(h, &name, &version, &release);
    if (name == nullptr || version == nullptr || release == nullptr)
        return;
    std::string evr;
    {
        Entry epoch(h, VOKTAG_EPOCH);
        if (epoch.is(VOK_INT32_TYPE))
            evr = std::to_string(epoch.intAt(0)) + ":";
    }
    evr += std::string(version) + "-" + release;

    Entry names(h, VOKTAG_PROVIDENAME);
    Entry versions(h, VOKTAG_PROVIDEVERSION);
    Entry flags(h, VOKTAG_PROVIDEFLAGS);
    // Lists of another type cannot be appended to: the lists would no
    // longer be parallel, so nothing is added.
    if ((hdrHasEntry(h, VOKTAG_PROVIDENAME) && !names.is(VOK_STRING_ARRAY_TYPE)) ||
        (hdrHasEntry(h, VOKTAG_PROVIDEVERSION) && !versions.is(VOK_STRING_ARRAY_TYPE)) ||
        (hdrHasEntry(h, VOKTAG_PROVIDEFLAGS) && !flags.is(VOK_INT32_TYPE)))
        return;
    if (names.is(VOK_STRING_ARRAY_TYPE)) {
        if (!hdrHasEntry(h, VOKTAG_PROVIDEVERSION)) {
            // Older packages list provides without versions: give each an
            // empty version and no sense, so the three lists stay parallel.
            const char* none = "";
            const int32_t any = 0;
            int32_t haveFlags = flags.is(VOK_INT32_TYPE) ? flags.count() : 0;
            for (int32_t i = 0; i < names.count(); i++) {
                hdrAddOrAppendEntry(h, VOKTAG_PROVIDEVERSION, VOK_STRING_ARRAY_TYPE, &none, 1);
                if (i >= haveFlags)
                    hdrAddOrAppendEntry(h, VOKTAG_PROVIDEFLAGS, VOK_INT32_TYPE, &any, 1);
            }
        } else if (flags.is(VOK_INT32_TYPE) && versions.count() == names.count() &&
                   flags.count() == names.count()) {
            for (int32_t i = 0; i < names.count(); i++) {
                if (flags.intAt(i) == 0x8 && strcmp(names.strings()[i], name) == 0 &&
                    evr == versions.strings()[i])
                    return;
            }
        }
    }

    const char* nameText = name;
    const char* evrText = evr.c_str();
    const int32_t equal = 0x8;
    hdrAddOrAppendEntry(h, VOKTAG_PROVIDENAME, VOK_STRING_ARRAY_TYPE, &nameText, 1);
    hdrAddOrAppendEntry(h, VOKTAG_PROVIDEFLAGS, VOK_INT32_TYPE, &equal, 1);
    hdrAddOrAppendEntry(h, VOKTAG_PROVIDEVERSION, VOK_STRING_ARRAY_TYPE, &evrText, 1);
}

void vokCompressFileList(Header* h)
{
    if (hdrHasEntry(h, VOKTAG_DIRNAMES)) {
        hdrRemoveEntry(h, VOKTAG_OLDFILENAMES);
        return;
    }
    std::vector<int32_t> indexes;
    std::vector<const char*> bases;
    std::vector<std::string> dirs;
    {
        Entry files(h, VOKTAG_OLDFILENAMES);
        if (!files.is(VOK_STRING_ARRAY_TYPE))
            return;
        const int32_t n = files.count();
        indexes.reserve(static_cast<size_t>(n));
        bases.reserve(static_cast<size_t>(n));
        if (files.strings()[0][0] == '/') {
            // Directories are looked up among those collected so far, by
            // binary search: a sorted file list gives sorted directories
            // without repeats.
            for (int32_t i = 0; i < n; i++) {
                const char* path = files.strings()[i];
                const char* slash = strrchr(path, '/');
                std::string_view dir(path, slash ? static_cast<size_t>(slash - path + 1) : 0);
                size_t lo = 0, hi = dirs.size();
                int32_t found = -1;
                while (lo < hi) {
                    size_t mid = lo + (hi - lo) / 2;
                    int cmp = std::string_view(dirs[mid]).compare(dir);
                    if (cmp == 0) {
                        found = static_cast<int32_t>(mid);
                        break;
                    }
                    if (cmp < 0)
                        lo = mid + 1;
                    else
                        hi = mid;
                }
                if (found < 0) {
                    found = static_cast<int32_t>(dirs.size());
                    dirs.emplace_back(dir);
                }
                indexes.push_back(found);
                bases.push_back(path + dir.size());
            }
        } else {
            dirs.emplace_back("");
            for (int32_t i = 0; i < n; i++) {
                indexes.push_back(0);
                bases.push_back(files.strings()[i]);
            }
        }
        std::vector<const char*> dirTexts;
        dirTexts.reserve(dirs.size());
        for (const std::string& d : dirs)
            dirTexts.push_back(d.c_str());
        hdrAddEntry(h, VOKTAG_DIRINDEXES, VOK_INT32_TYPE, indexes.data(), n);
        hdrAddEntry(h, VOKTAG_BASENAMES, VOK_STRING_ARRAY_TYPE, bases.data(), n);
        hdrAddEntry(h, VOKTAG_DIRNAMES, VOK_STRING_ARRAY_TYPE, dirTexts.data(),
                    static_cast<int32_t>(dirTexts.size()));
    }
    hdrRemoveEntry(h, VOKTAG_OLDFILENAMES);
}

void vokExpandFileList(Header* h)
{
    if (!hdrHasEntry(h, VOKTAG_OLDFILENAMES)) {
        const char** paths = nullptr;
        int count = 0;
        vokBuildFileList(h, &paths, &count);
        if (count == 0)
            return;
        hdrAddEntry(h, VOKTAG_OLDFILENAMES, VOK_STRING_ARRAY_TYPE, paths, count);
        free(paths);
    }
    hdrRemoveEntry(h, VOKTAG_DIRNAMES);
    hdrRemoveEntry(h, VOKTAG_BASENAMES);
    hdrRemoveEntry(h, VOKTAG_DIRINDEXES);
}

void vokBuildFileList(Header* h, const char*** list, int* count)
{
    buildPaths(h, VOKTAG_BASENAMES, VOKTAG_DIRNAMES, VOKTAG_DIRINDEXES, list, count);
}

void vokBuildOrigFileList(Header* h, const char*** list, int* count)
{
    buildPaths(h, VOKTAG_PRIORBASENAMES, VOKTAG_PRIORDIRNAMES, VOKTAG_PRIORDIRINDEXES, list, count);
}

int vokHeaderGetEntry(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count)
{
    switch (tag) {
    case VOKTAG_SUMMARY:
    case VOKTAG_DESCRIPTION:
    case VOKTAG_GROUP:
        if (formattedText(h, tag, type, data, count))
            return 1;
        break;
    case VOKTAG_OLDFILENAMES: {
        const char** paths = nullptr;
        int n = 0;
        vokBuildFileList(h, &paths, &n);
        if (n == 0)
            break;
        if (type)
            *type = VOK_STRING_ARRAY_TYPE;
        if (data)
            *data = paths;
        else
            free(paths);
        if (count)
            *count = n;
        return 1;
    }
    default:
        return hdrGetEntry(h, tag, type, data, count);
    }
    if (data)
        *data = nullptr;
    if (count)
        *count = 0;
    return 0;
}

int vokPackageGetEntry(const Lead*, Header* sig, Header* h, int32_t tag, int32_t* type, const void** data,
                       int32_t* count)
{
    if (!isSignatureTag(tag) || hdrHasEntry(h, tag))
        return vokHeaderGetEntry(h, tag, type, data, count);
    if (sig == nullptr) {
        if (data)
            *data = nullptr;
        if (count)
            *count = 0;
        return 0;
    }
    return hdrGetEntry(sig, VOKSIGTAG_SIZE + (tag - VOKTAG_SIGSIZE), type, data, count);
}
