// Translated header strings: the language table, the choice of a string
// for the current locale, and adding a string for one language.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "header_internal.h"

namespace {

// The first of the locale variables that is set, read anew each time.
const char* localeList()
{
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        if (value != nullptr)
            return value;
    }
    return nullptr;
}

// Whether a table language serves a locale item: the whole item, or the
// item up to its first '@', '.' or '_' as a prefix of the language.
bool localeMatch(std::string_view lang, std::string_view item)
{
    if (lang == item)
        return true;
    for (char stop : {'@', '.', '_'}) {
        size_t at = item.find(stop);
        if (at != std::string_view::npos && lang.substr(0, at) == item.substr(0, at) &&
            lang.size() >= at)
            return true;
    }
    return false;
}

IndexEntry* languageTable(Header* h)
{
    return findEntry(h, VOKTAG_HEADERI18NTABLE, VOK_STRING_ARRAY_TYPE);
}

// The strings of an entry, in order.
std::vector<std::string> entryStrings(const IndexEntry* e)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < e->info.count; i++) {
        const char* s = storedString(e->data, e->length, e->info.count, i);
        if (s == nullptr)
            break;
        out.emplace_back(s);
    }
    return out;
}

std::vector<const char*> pointersTo(const std::vector<std::string>& strings)
{
    std::vector<const char*> ptrs;
    for (const std::string& s : strings)
        ptrs.push_back(s.c_str());
    return ptrs;
}

}  // namespace

const char* hdrChooseI18NString(Header* h, const IndexEntry* e)
{
    const char* first = storedString(e->data, e->length, e->info.count, 0);
    // The table lookup may sort the index; keep the entry's data, not e.
    const void* data = e->data;
    int32_t length = e->length;
    int32_t count = e->info.count;
    const char* list = localeList();
    IndexEntry* table = languageTable(h);
    if (list == nullptr || *list == '\0' || table == nullptr)
        return first;
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view item = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (item.empty())
            continue;
        for (int32_t i = 0; i < table->info.count && i < count; i++) {
            const char* lang = storedString(table->data, table->length, table->info.count, i);
            const char* s = storedString(data, length, count, i);
            if (lang == nullptr || s == nullptr)
                break;
            if (localeMatch(lang, item))
                return s;
        }
    }
    return first;
}

int headerAddI18NString(Header* h, int32_t tag, const char* string, const char* lang)
{
    if (lang == nullptr || *lang == '\0')
        lang = "C";
    IndexEntry* table = languageTable(h);
    if (table == nullptr) {
        if (findEntry(h, tag, VOK_I18NSTRING_TYPE) != nullptr)
            return 0;
        const char* langs[] = {"C", lang};
        int32_t n = strcmp(lang, "C") == 0 ? 1 : 2;
        headerAddEntry(h, VOKTAG_HEADERI18NTABLE, VOK_STRING_ARRAY_TYPE, langs, n);
        table = languageTable(h);
    }
    std::vector<std::string> langs = entryStrings(table);
    int32_t position = 0;
    while (position < static_cast<int32_t>(langs.size()) && langs[position] != lang)
        position++;
    if (position == static_cast<int32_t>(langs.size())) {
        const char* add[] = {lang};
        headerAppendEntry(h, VOKTAG_HEADERI18NTABLE, VOK_STRING_ARRAY_TYPE, add, 1);
    }

    IndexEntry* e = findEntry(h, tag, VOK_I18NSTRING_TYPE);
    std::vector<std::string> strings;
    if (e != nullptr)
        strings = entryStrings(e);
    if (static_cast<int32_t>(strings.size()) <= position)
        strings.resize(static_cast<size_t>(position) + 1);
    strings[static_cast<size_t>(position)] = string;
    std::vector<const char*> ptrs = pointersTo(strings);
    int32_t n = static_cast<int32_t>(ptrs.size());
    if (e == nullptr)
        return headerAddEntry(h, tag, VOK_I18NSTRING_TYPE, ptrs.data(), n);

    // Rewrite this entry in place: another entry of the tag may come first.
    int32_t length = dataLength(VOK_I18NSTRING_TYPE, ptrs.data(), n, false);
    entryOwnData(e, length);
    char* p = static_cast<char*>(e->data);
    for (const std::string& s : strings) {
        memcpy(p, s.c_str(), s.size() + 1);
        p += s.size() + 1;
    }
    e->length = length;
    e->info.count = n;
    return 1;
}
