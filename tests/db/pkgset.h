// What the add, remove and rebuild tests read back: the packages a database
// holds (through the library and through db5.3_dump), the items of an
// index file as db5.3_dump shows them, and backend tables that fail chosen
// record operations.
#ifndef VOK_TESTS_DB_PKGSET_H
#define VOK_TESTS_DB_PKGSET_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

#include "db/dbsupport.h"
#include "header.h"
#include "matchiter.h"
#include "vokdb.h"

namespace pkgset {

using Names = std::vector<std::string>;

inline std::string text(Header* h, int32_t tag)
{
    const void* data = nullptr;
    int32_t type = 0, count = 0;
    if (!hdrGetEntry(h, tag, &type, &data, &count) || type != VOK_STRING_TYPE)
        return "?";
    return static_cast<const char*>(data);
}

inline std::string nvr(Header* h)
{
    return text(h, VOKTAG_NAME) + "-" + text(h, VOKTAG_VERSION) + "-" + text(h, VOKTAG_RELEASE);
}

// Every header an iterator yields, sorted; frees the iterator.
inline Names collect(MatchIterator* mi)
{
    Names out;
    while (Header* h = vokdbIteratorNext(mi))
        out.push_back(nvr(h));
    EXPECT_EQ(vokdbIteratorError(mi), 0);
    vokdbIteratorFree(mi);
    std::sort(out.begin(), out.end());
    return out;
}

// The packages of an open database, sorted.
inline Names packagesOf(Database* db)
{
    return collect(vokdbIteratorNew(db, DBI_PACKAGES, nullptr, 0));
}

// The packages of the database at "%{_dbpath}", opened read-only.
inline Names packagesAt(const char* root = nullptr)
{
    Database* db = nullptr;
    if (vokdbOpen(root, &db, O_RDONLY, 0644) != 0)
        return {"<no database>"};
    Names out = packagesOf(db);
    vokdbClose(db);
    return out;
}

// The headers stored in a Packages file by db5.3_dump, sorted; record 0
// (the instance counter) left out.
inline Names packagesInFile(const std::string& file)
{
    Names out;
    for (const auto& [key, data] : dbsupport::dumpRecords(file)) {
        uint32_t instance = 0;
        memcpy(&instance, key.data(), std::min(key.size(), sizeof instance));
        if (instance == 0)
            continue;
        Header* h = hdrCopyLoad(data.data());
        out.push_back(h ? nvr(h) : "<damaged>");
        hdrFree(h);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The {instance, tag index} items of one key of an index file.
using Items = std::vector<std::pair<uint32_t, uint32_t>>;

inline Items itemsInFile(const std::string& file, const std::string& key)
{
    Items out;
    auto records = dbsupport::dumpRecords(file);
    auto [from, to] = records.equal_range(key);
    for (auto it = from; it != to; ++it)
        for (size_t at = 0; at + 8 <= it->second.size(); at += 8) {
            uint32_t w[2];
            memcpy(w, it->second.data() + at, 8);
            out.emplace_back(w[0], w[1]);
        }
    return out;
}

// A backend table that wraps the real one and fails the record operations
// a test picks; installed in place of the Berkeley DB entry of the backend
// table so that indexes opened later (inside a rebuild) get it too.
struct FailingBackend {
    // Return a nonzero code to fail the call instead of making it. A get
    // without a key (the next record of a walk) comes with key NULL.
    std::function<int(DbIndex*, const void* key, size_t keylen, size_t datalen)> put;
    std::function<int(DbIndex*, const void* key, size_t keylen)> get;
    std::function<int(DbIndex*, const void* key, size_t keylen)> del;
    // True to answer a put with success without making it: a write that
    // is lost without a word.
    std::function<bool(DbIndex*, const void* key, size_t keylen, size_t datalen)> drop;
};

inline FailingBackend& failing()
{
    static FailingBackend f;
    return f;
}

inline const DbBackend& failingTable()
{
    static DbBackend table = [] {
        DbBackend t = db3vec;
        t.open = [](Database* db, int tag, DbIndex** dbip) {
            int rc = db3vec.open(db, tag, dbip);
            if (rc == 0 && *dbip)
                (*dbip)->backend = &failingTable();
            return rc;
        };
        t.cput = [](DbIndex* d, DbCursor c, const void* k, size_t kl, const void* v, size_t vl, unsigned f) {
            int rc = failing().put ? failing().put(d, k, kl, vl) : 0;
            if (rc == 0 && failing().drop && failing().drop(d, k, kl, vl))
                return 0;
            return rc ? rc : db3vec.cput(d, c, k, kl, v, vl, f);
        };
        t.cget = [](DbIndex* d, DbCursor c, void** k, size_t* kl, void** v, size_t* vl, unsigned f) {
            int rc = failing().get ? failing().get(d, *k, *kl) : 0;
            return rc ? rc : db3vec.cget(d, c, k, kl, v, vl, f);
        };
        t.cdel = [](DbIndex* d, DbCursor c, const void* k, size_t kl, unsigned f) {
            int rc = failing().del ? failing().del(d, k, kl) : 0;
            return rc ? rc : db3vec.cdel(d, c, k, kl, f);
        };
        return t;
    }();
    return table;
}

// Puts the failing table in place for the life of the object.
class FailingBackendScope {
public:
    FailingBackendScope()
    {
        failing() = FailingBackend();
        DbBackendTable[3] = &failingTable();
    }
    ~FailingBackendScope()
    {
        DbBackendTable[3] = &db3vec;
        failing() = FailingBackend();
    }
    FailingBackendScope(const FailingBackendScope&) = delete;
    FailingBackendScope& operator=(const FailingBackendScope&) = delete;
};

// The first word of a key; UINT32_MAX for no key.
inline uint32_t keyWord(const void* key, size_t keylen)
{
    if (key == nullptr)
        return UINT32_MAX;
    uint32_t w = 0;
    memcpy(&w, key, std::min(keylen, sizeof w));
    return w;
}

}  // namespace pkgset

#endif
