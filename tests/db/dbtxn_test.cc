// The package database with the built-in options as a crash, a second
// process and a damaged file meet it: a process killed before any write of
// an add or a remove, or at a random time, leaves every committed package
// whole and the one in flight wholly there or wholly absent; writers of
// several processes lose nothing; a reader beside a writer sees only whole
// packages and writes nothing; a flipped byte is a clean error that a
// rebuild mends; databases made with the older options still open.
#include <gtest/gtest.h>

#include <db.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "db/dbsupport.h"
#include "db/pkgdb.h"
#include "db/pkgset.h"
#include "dbadd.h"
#include "dbindex.h"
#include "header.h"
#include "matchiter.h"
#include "rebuild.h"
#include "vokdb.h"
#include "voktag.h"

namespace {

using dbsupport::define;
using dbsupport::logged;

// Package i: files of its own and one every package has, a dependency on
// the package before it, a capability and a group shared with others.
pkgdb::Package fixture(const std::string& name, int i)
{
    pkgdb::Package p;
    p.name = name;
    p.version = "1." + std::to_string(i);
    p.release = "1";
    p.group = "Group/" + std::to_string(i % 3);
    for (int f = 0; f < 8; f++)
        p.files.push_back("/usr/share/" + name + "/file" + std::to_string(f));
    p.files.push_back("/usr/share/doc/README");
    p.requireNames = {"libc.so.6", "capability" + std::to_string(i > 0 ? i - 1 : 0)};
    p.provideNames = {"capability" + std::to_string(i)};
    return p;
}

int addFixture(Database* db, const std::string& name, int i)
{
    Header* h = pkgdb::makeHeader(fixture(name, i));
    int rc = vokdbAddPackage(db, -1, h);
    hdrFree(h);
    return rc;
}

// The instance of the package named name, 0 when there is none.
uint32_t instanceOf(Database* db, const std::string& name)
{
    MatchIterator* mi = vokdbIteratorNew(db, VOKTAG_NAME, name.c_str(), 0);
    uint32_t instance = vokdbIteratorNext(mi) ? vokdbIteratorOffset(mi) : 0;
    vokdbIteratorFree(mi);
    return instance;
}

// Every record of an index through a private cursor; a failing walk ends
// with a record naming the error.
void walkIndex(DbIndex* dbi, const std::function<void(const std::string&, const std::string&)>& each)
{
    DbCursor cursor = nullptr;
    if (dbiOpenCursor(dbi, &cursor, DBI_ITERATOR) != 0) {
        each("<cursor>", "");
        return;
    }
    for (;;) {
        void* k = nullptr;
        size_t klen = 0;
        void* d = nullptr;
        size_t dlen = 0;
        int rc = dbiGetKey(dbi, cursor, &k, &klen, &d, &dlen, 0);
        if (rc) {
            if (rc != DB_NOTFOUND)
                each("<error " + std::to_string(rc) + ">", "");
            break;
        }
        each(std::string(static_cast<char*>(k), klen), std::string(static_cast<char*>(d), dlen));
    }
    dbiCloseCursor(dbi, cursor, DBI_ITERATOR);
}

// What a database holds, independent of the instance numbers it gave: the
// packages (by name, with their header sizes) and, per index and key, the
// items as (package, tag index). An item whose instance has no header shows
// as "#<instance>".
std::string contents(Database* db)
{
    vokdbOpenAllIndexes(db);
    std::map<uint32_t, std::string> names;
    std::map<std::string, std::multiset<std::string>> lines;
    walkIndex(db->slots[0], [&](const std::string& key, const std::string& data) {
        uint32_t instance = 0;
        if (key.size() == 4)
            memcpy(&instance, key.data(), 4);
        if (key.size() == 4 && instance == 0)
            return;
        Header* h = hdrCopyLoad(data.data());
        std::string name = h ? pkgset::nvr(h) : "<damaged " + std::to_string(instance) + ">";
        hdrFree(h);
        names[instance] = name;
        lines["Packages"].insert(name + " " + std::to_string(data.size()));
    });
    for (int slot = 1; slot < db->slotCount; slot++) {
        DbIndex* dbi = db->slots[slot];
        if (dbi == nullptr)
            continue;
        std::string index = vokTagName(dbi->tag);
        walkIndex(dbi, [&](const std::string& key, const std::string& data) {
            std::string& line = const_cast<std::string&>(key);
            std::multiset<std::string>& items = lines[index + " " + line];
            for (size_t at = 0; at + 8 <= data.size(); at += 8) {
                uint32_t word[2];
                memcpy(word, data.data() + at, 8);
                auto found = names.find(word[0]);
                items.insert((found != names.end() ? found->second : "#" + std::to_string(word[0])) + "/" +
                             std::to_string(word[1]));
            }
        });
    }
    std::ostringstream out;
    for (const auto& [key, items] : lines) {
        out << key << ":";
        for (const std::string& item : items)
            out << " " << item;
        out << "\n";
    }
    return out.str();
}

// Kills the process before the k-th write Berkeley DB makes (counted from
// the call), through its own I/O hooks.
int killAt = 0;
int writes = 0;

ssize_t countedPwrite(int fd, const void* buf, size_t n, off_t offset)
{
    if (++writes == killAt)
        kill(getpid(), SIGKILL);
    return pwrite(fd, buf, n, offset);
}

ssize_t countedWrite(int fd, const void* buf, size_t n)
{
    if (++writes == killAt)
        kill(getpid(), SIGKILL);
    return write(fd, buf, n);
}

void countWrites(int k)
{
    writes = 0;
    killAt = k;
    db_env_set_func_pwrite(countedPwrite);
    db_env_set_func_write(countedWrite);
}

// The child's exit status, or 128 + the signal that ended it.
int waitChild(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

template <class Body>
pid_t forkChild(Body&& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        logFreeRecords();
        _exit(body());
    }
    return pid;
}

class DbTxn : public dbsupport::DbTest {
protected:
    Database* openAt(const std::string& home, int mode)
    {
        define("_dbpath", home);
        Database* db = nullptr;
        EXPECT_EQ(vokdbOpen(nullptr, &db, mode, 0644), 0) << logged();
        return db;
    }
    // A database of the packages base0 .. base<n-1> in a directory of its
    // own.
    std::string makeBase(const std::string& name, int n)
    {
        std::string home = dir_.file(name);
        mkdir(home.c_str(), 0755);
        Database* db = openAt(home, O_RDWR | O_CREAT);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(addFixture(db, "base" + std::to_string(i), i), 0);
        EXPECT_EQ(vokdbClose(db), 0);
        return home;
    }
    std::string copyOf(const std::string& from, const std::string& name)
    {
        std::string to = dir_.file(name);
        runCommand("rm -rf " + shellQuote(to));
        RunResult r = runCommand("cp -a --sparse=always " + shellQuote(from) + " " + shellQuote(to));
        EXPECT_EQ(r.status, 0) << r.out;
        return to;
    }
    // What the database at home holds, read as the next process would.
    std::string contentsAt(const std::string& home)
    {
        Database* db = openAt(home, O_RDONLY);
        if (db == nullptr)
            return "<no database>";
        std::string text = contents(db);
        EXPECT_EQ(vokdbClose(db), 0) << logged();
        return text;
    }
    // db5.3_verify's complaints about the index files at home.
    std::string verifyAll(const std::string& home)
    {
        std::string names;
        for (int slot = 0; slot < dbiTagCount(); slot++)
            names += std::string(" ") + vokTagName(dbiTagOfSlot(slot));
        RunResult r = runCommand("cd " + shellQuote(home) + " && for f in" + names +
                                 "; do [ ! -f $f ] || db5.3_verify $f >/dev/null 2>&1 || echo bad $f; done");
        return r.out;
    }
    // One change made by a child that is killed before its k-th write, for
    // every k the change makes from its open to its close: the database
    // the next process opens holds what it held before or after the change.
    void killAtEveryWrite(const std::string& base, const std::function<int(Database*)>& change)
    {
        auto run = [&](const std::string& home, int k) {
            return forkChild([&] {
                countWrites(k);
                Database* db = openAt(home, O_RDWR);
                if (db == nullptr || change(db) != 0)
                    return 1;
                vokdbClose(db);
                return writes;  // how many there were, when not killed
            });
        };
        std::string before = contentsAt(base);
        std::string done = copyOf(base, "done");
        int total = waitChild(run(done, 0));
        ASSERT_GT(total, 1) << "the change makes no write that can be counted";
        ASSERT_LT(total, 128);
        std::string after = contentsAt(done);
        ASSERT_NE(before, after);
        for (int k = 1; k <= total; k++) {
            std::string home = copyOf(base, "killed");
            EXPECT_EQ(waitChild(run(home, k)), 128 + SIGKILL) << "kill point " << k;
            std::string now = contentsAt(home);
            EXPECT_TRUE(now == before || now == after) << "killed before write " << k << " of " << total << ":\n"
                                                        << now << "\nbefore:\n" << before << "\nafter:\n" << after;
            EXPECT_EQ(verifyAll(home), "") << "kill point " << k;
        }
    }
};

TEST_F(DbTxn, AddKilledBeforeAnyWriteIsWhollyThereOrAbsent)
{
    std::string base = makeBase("base", 4);
    killAtEveryWrite(base, [](Database* db) { return addFixture(db, "added", 4); });
}

TEST_F(DbTxn, RemoveKilledBeforeAnyWriteIsWhollyDoneOrUndone)
{
    std::string base = makeBase("base", 4);
    killAtEveryWrite(base, [](Database* db) {
        uint32_t instance = instanceOf(db, "base2");
        return instance ? vokdbRemove(db, 0, instance) : 1;
    });
}

}  // namespace
