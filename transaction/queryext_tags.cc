// The computed tags of the extension table: translated texts, file paths,
// the filesystem list and usage, the install prefix and trigger conditions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "depends.h"
#include "fslist.h"
#include "hdrarrays.h"
#include "hdrutil.h"
#include "i18n.h"
#include "queryext_internal.h"
#include "vokmacro.h"
#include "voklog.h"
#include "vokutil.h"

// GNU gettext's count of catalogue changes: raising it makes the catalogue
// forget the translations it found so far.
extern "C" int _nl_msg_cat_cntr;

namespace {

// LANGUAGE set to a value for as long as the object lives, and the message
// catalogue told about each change.
class LanguageOverride {
public:
    explicit LanguageOverride(const char* language)
    {
        if (const char* old = getenv("LANGUAGE"))
            saved_ = old;
        setenv("LANGUAGE", language, 1);
        ++_nl_msg_cat_cntr;
    }
    ~LanguageOverride()
    {
        if (saved_)
            setenv("LANGUAGE", saved_->c_str(), 1);
        else
            unsetenv("LANGUAGE");
        ++_nl_msg_cat_cntr;
    }
    LanguageOverride(const LanguageOverride&) = delete;
    LanguageOverride& operator=(const LanguageOverride&) = delete;

private:
    std::optional<std::string> saved_;
};

// The English text of "<name>(<Tag>)" in the first of the ':'-separated
// domains that knows the key, and that domain. The keys live in the
// untranslated English catalogues.
bool englishText(const std::string& domains, const std::string& key, std::string* domain,
                 std::string* english)
{
    LanguageOverride en("en_US");
    std::string_view rest(domains);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string d(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (d.empty())
            continue;
        const char* text = dgettext(d.c_str(), key.c_str());
        if (text != nullptr && key != text) {
            *domain = d;
            *english = text;
            return true;
        }
    }
    return false;
}

// The value a get operation handed out, as one block of its own (NULL for
// a type without a fixed element size).
void* ownedCopy(int32_t type, const void* data, int32_t count)
{
    size_t element = 0;
    switch (type) {
    case VOK_STRING_TYPE:
        return vokStrdup(static_cast<const char*>(data));
    case VOK_STRING_ARRAY_TYPE:
    case VOK_I18NSTRING_TYPE:
    case VOK_BIN_TYPE:
        return const_cast<void*>(data);  // already a new block
    case VOK_NULL_TYPE:
        element = 0;
        break;
    case VOK_CHAR_TYPE:
    case VOK_INT8_TYPE:
        element = 1;
        break;
    case VOK_INT16_TYPE:
        element = 2;
        break;
    case VOK_INT32_TYPE:
        element = 4;
        break;
    default:
        return nullptr;
    }
    const size_t bytes = element * static_cast<size_t>(count > 0 ? count : 0);
    void* copy = vokMalloc(bytes);
    if (bytes > 0)
        memcpy(copy, data, bytes);
    return copy;
}

// The text of tag in the user's language: a domain of %{_i18ndomains}
// turns the key "<name>(<Tag>)" into the English text and that into the
// user's language; without one the header's own value.
int i18nTagString(Header* h, int32_t tag, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    *type = VOK_STRING_TYPE;
    *data = nullptr;
    *count = 0;
    *freeData = 0;

    char* expanded = macroExpandStrings("%{?_i18ndomains:%{_i18ndomains}}", nullptr);
    const std::string domains = expanded;
    free(expanded);
    const char* name = nullptr;
    hdrGetNVR(h, &name, nullptr, nullptr);
    if (!domains.empty() && name != nullptr) {
        const std::string key = std::string(name) + "(" + vokTagName(tag) + ")";
        std::string domain, english;
        if (englishText(domains, key, &domain, &english)) {
            *data = vokStrdup(dgettext(domain.c_str(), english.c_str()));
            *count = 1;
            *freeData = 1;
            return 0;
        }
    }

    int32_t t = VOK_NULL_TYPE, c = 0;
    const void* d = nullptr;
    if (!hdrGetEntry(h, tag, &t, &d, &c) || d == nullptr)
        return 1;
    void* copy = ownedCopy(t, d, c);
    if (copy == nullptr) {
        hdrFreeData(d, t);
        return 1;
    }
    *type = t;
    *data = copy;
    *count = c;
    *freeData = 1;
    return 0;
}

// A text array as one block for the engine to free: the pointers, a NULL,
// then the texts.
const void* textBlock(const std::vector<std::string>& texts)
{
    std::vector<const char*> ptrs;
    for (const std::string& t : texts)
        ptrs.push_back(t.c_str());
    const char** block = nullptr;
    if (argvCopy(static_cast<int>(ptrs.size()), ptrs.data(), nullptr, &block) != 0)
        return nullptr;
    return block;
}

}  // namespace

int groupTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    return i18nTagString(h, VOKTAG_GROUP, type, data, count, freeData);
}

int descriptionTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    return i18nTagString(h, VOKTAG_DESCRIPTION, type, data, count, freeData);
}

int summaryTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    return i18nTagString(h, VOKTAG_SUMMARY, type, data, count, freeData);
}

int filenamesTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    const char** paths = nullptr;
    int n = 0;
    vokBuildFileList(h, &paths, &n);
    *type = VOK_STRING_ARRAY_TYPE;
    *data = paths;
    *count = n;
    *freeData = 1;  // one block: the pointers, then the texts
    return 0;
}

int fsnamesTag(Header*, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    const char** names = nullptr;
    vokFilesystemList(&names, nullptr);
    if (names == nullptr && vokFilesystemListBuild() != 0)
        return 1;
    int n = 0;
    vokFilesystemList(&names, &n);
    *type = VOK_STRING_ARRAY_TYPE;
    *data = names;  // the list's own
    *count = n;
    *freeData = 0;
    return 0;
}

// The old single prefix (tag 1058) when it is one text, else the first of
// the install prefixes.
int instprefixTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    int32_t t = VOK_NULL_TYPE, c = 0;
    const void* d = nullptr;
    if (hdrGetEntry(h, VOKTAG_INSTPREFIX, &t, &d, &c)) {
        if (t == VOK_STRING_TYPE && c == 1 && d != nullptr) {
            *type = t;
            *data = d;
            *count = c;
            *freeData = 0;
            return 0;
        }
        hdrFreeData(d, t);
    }
    if (!hdrGetEntry(h, VOKTAG_INSTPREFIXES, &t, &d, &c))
        return 1;
    int rc = 1;
    if (t == VOK_STRING_ARRAY_TYPE && c > 0 && d != nullptr) {
        *type = VOK_STRING_TYPE;
        *data = vokStrdup(static_cast<const char* const*>(d)[0]);
        *count = c;
        *freeData = 1;
        rc = 0;
    }
    hdrFreeData(d, t);
    return rc;
}

int fssizesTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    // The list says how many sums there are, so it must exist first.
    const char** names = nullptr;
    vokFilesystemList(&names, nullptr);
    if (names == nullptr && vokFilesystemListBuild() != 0)
        return 1;
    int filesystems = 0;
    vokFilesystemList(&names, &filesystems);

    std::vector<uint64_t> sums(static_cast<size_t>(filesystems), 0);
    if (hdrHasEntry(h, VOKTAG_FILESIZES)) {
        // Sizes that do not match the file list say nothing about its files.
        std::vector<HdrArray> table =
            hdrFileListTable({{.tag = VOKTAG_FILESIZES, .type = VOK_INT32_TYPE, .required = true}});
        if (hdrGetArrays(h, _("file list"), table) != HDR_ARRAYS_OK)
            return 1;
        const char** paths = nullptr;
        int files = 0;
        vokBuildFileList(h, &paths, &files);
        uint64_t* usage = nullptr;
        int rc = files == table[HDR_FILE_BASENAMES].count
                     ? vokFilesystemUsage(paths, static_cast<const int32_t*>(table[HDR_FILE_PERFILE].data), files,
                                          &usage, 0)
                     : 1;
        free(paths);
        hdrFreeArrays(table);
        if (rc != 0)
            return 1;
        if (!sums.empty())
            memcpy(sums.data(), usage, sums.size() * sizeof(uint64_t));
        free(usage);
    }

    // The values are INT32: a sum they cannot hold makes the tag missing
    // rather than a wrapped number.
    for (size_t i = 0; i < sums.size(); i++) {
        if (sums[i] > static_cast<uint64_t>(INT32_MAX)) {
            logMessage(LOGPRI_DEBUG, _("%llu bytes on %s are too many for a 32-bit value\n"),
                       static_cast<unsigned long long>(sums[i]), names[i]);
            return 1;
        }
    }
    auto* values = static_cast<int32_t*>(vokCalloc(sums.size(), sizeof(int32_t)));
    for (size_t i = 0; i < sums.size(); i++)
        values[i] = static_cast<int32_t>(sums[i]);
    *type = VOK_INT32_TYPE;
    *data = values;
    *count = filesystems;
    *freeData = 1;
    return 0;
}

// Per trigger script, its conditions in trigger order: "name op version"
// for a versioned one, the name alone otherwise.
int triggercondsTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    *freeData = 0;
    if (!hdrHasEntry(h, VOKTAG_TRIGGERNAME)) {
        // No value: an array over it repeats nothing, a reference prints
        // "(none)".
        *type = VOK_STRING_ARRAY_TYPE;
        *data = nullptr;
        *count = 0;
        return 0;
    }
    HdrTriggers t(h);
    if (!t.ok())
        return 1;
    std::vector<std::string> conds(static_cast<size_t>(t.scripts()));
    for (int32_t i = 0; i < t.triggers(); i++) {
        std::string& text = conds[static_cast<size_t>(t.index(i))];
        if (!text.empty())
            text += ", ";
        text += t.name(i);
        if (t.flags(i) & 0xf)
            text += " " + dependencySenseText(t.flags(i)) + " " + t.version(i);
    }
    *type = VOK_STRING_ARRAY_TYPE;
    *data = textBlock(conds);
    *count = t.scripts();
    *freeData = 1;
    return 0;
}

// Per trigger script, the kind of its first trigger; a script no trigger
// names gets the empty text.
int triggertypeTag(Header* h, int32_t* type, const void** data, int32_t* count, int* freeData)
{
    *freeData = 0;
    if (!hdrHasEntry(h, VOKTAG_TRIGGERINDEX))
        return 1;
    HdrTriggers t(h);
    if (!t.ok())
        return 1;
    std::vector<std::string> kinds(static_cast<size_t>(t.scripts()));
    std::vector<bool> named(static_cast<size_t>(t.scripts()), false);
    for (int32_t i = 0; i < t.triggers(); i++) {
        const size_t script = static_cast<size_t>(t.index(i));
        if (named[script])
            continue;
        named[script] = true;
        const int32_t flags = t.flags(i);
        kinds[script] = (flags & 0x10000) ? "in" : (flags & 0x20000) ? "un" : "postun";
    }
    *type = VOK_STRING_ARRAY_TYPE;
    *data = textBlock(kinds);
    *count = t.scripts();
    *freeData = 1;
    return 0;
}
