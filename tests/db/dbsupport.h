// What the database tests share: a fresh macro table, log and database
// state per test, a database directory in a temporary directory, and the
// Berkeley DB utilities as the reference for what a file holds.
#ifndef VOK_TESTS_DB_DBSUPPORT_H
#define VOK_TESTS_DB_DBSUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "support/capture.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "vokdb.h"
#include "voklog.h"
#include "vokmacro.h"

namespace dbsupport {

// The built-in index options before the store became transactional: what
// existing databases were made with.
inline constexpr const char* kConcurrentStoreConfig =
    "hash:mpool:cdb:usecursors:verbose:mp_mmapsize=8Mb:mp_size=512Kb:pagesize=512:perms=0644";

inline int keepRecords(void)
{
    return 0;
}

// Every message the log kept since the last clear, one after the other.
inline std::string logged()
{
    return printedTo(logPrintRecords);
}

inline void define(const char* name, const std::string& body)
{
    macroAdd(nullptr, name, nullptr, body.c_str(), MACRO_LEVEL_GLOBAL);
}

// The key/data pairs of a Berkeley DB file as db5.3_dump -p prints them,
// with the printable encoding undone (\\ and \xx escapes).
inline std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (text[i] == '\\' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

using Records = std::multimap<std::string, std::string>;

inline Records dumpRecords(const std::string& file)
{
    RunResult r = runCommand("db5.3_dump -p " + shellQuote(file) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    Records records;
    std::istringstream in(r.out);
    std::string line;
    bool data = false;
    std::string key;
    bool haveKey = false;
    while (std::getline(in, line)) {
        if (line == "HEADER=END") {
            data = true;
            continue;
        }
        if (!data || line == "DATA=END" || line.empty() || line[0] != ' ')
            continue;
        if (!haveKey) {
            key = unescape(line.substr(1));
            haveKey = true;
        } else {
            records.emplace(key, unescape(line.substr(1)));
            haveKey = false;
        }
    }
    return records;
}

// The header lines of db5.3_dump -p ("type=hash", "db_pagesize=512" ...).
inline std::string dumpHeader(const std::string& file)
{
    RunResult r = runCommand("db5.3_dump -p " + shellQuote(file) + " 2>&1 | sed '/^HEADER=END/q'");
    return r.out;
}

inline RunResult verifyFile(const std::string& file)
{
    return runCommand("db5.3_verify " + shellQuote(file) + " 2>&1");
}

inline RunResult statFile(const std::string& file)
{
    return runCommand("db5.3_stat -d " + shellQuote(file) + " 2>&1");
}

// Hands every record of an index (key, data) to each, walked with a private
// cursor: the get's result that ended the walk (DB_NOTFOUND at the end), or
// the cursor open's failure.
inline int walkIndex(DbIndex* dbi, const std::function<void(const std::string&, const std::string&)>& each)
{
    DbCursor cursor = nullptr;
    int rc = dbiOpenCursor(dbi, &cursor, DBI_ITERATOR);
    if (rc)
        return rc;
    for (;;) {
        void* k = nullptr;
        size_t klen = 0;
        void* d = nullptr;
        size_t dlen = 0;
        rc = dbiGetKey(dbi, cursor, &k, &klen, &d, &dlen, 0);
        if (rc)
            break;
        each(std::string(static_cast<char*>(k), klen), std::string(static_cast<char*>(d), dlen));
        // Berkeley DB keeps what it hands out; the single-file backend
        // hands out a blob of the caller's.
        if (dbi->api == 1)
            free(d);
    }
    int closed = dbiCloseCursor(dbi, cursor, DBI_ITERATOR);
    return closed ? closed : rc;
}

// One database directory per test, the Berkeley DB backend chosen, and
// all process-wide state of the library fresh.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        macroResetState();
        vokdbResetState();
        logReset();
        logSetCallback(keepRecords);
        home_ = dir_.file("db");
        mkdir(home_.c_str(), 0755);
        define("_dbpath", home_);
        define("_dbapi", "3");
    }
    void TearDown() override
    {
        logReset();
        macroResetState();
        vokdbResetState();
    }
    std::string indexFile(const std::string& name) const { return home_ + "/" + name; }

    TempDir dir_;
    std::string home_;
};

}  // namespace dbsupport

#endif
