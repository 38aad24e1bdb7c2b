// Opens arbitrary bytes as the "packages.vok" of a single-file database
// through the database object, walks it, reads every record by its key,
// adds, rewrites and removes a record, and walks again: damage must be
// reported, never fatal, and a walk must always move forward.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "header.h"
#include "vokdb.h"
#include "voklog.h"
#include "vokmacro.h"
#include "voktag.h"

namespace {

int keepQuiet(void)
{
    return 0;
}

// Set once, by the initializer of small on the first input. removeHome is registered with atexit
// only after this string exists, so at exit it runs while the string is still alive.
std::string home;

// rmdir succeeds only on an empty directory, so the database file has to go first; any other file
// left in the directory would keep it in place.
void removeHome(void)
{
    unlink((home + "/packages.vok").c_str());
    rmdir(home.c_str());
}

// A small record to add: name, version, release, build time.
std::string sampleBlob(size_t descriptionLength)
{
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, "fuzz", 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, "1", 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, "1", 1);
    int32_t when = 1;
    hdrAddEntry(h, VOKTAG_BUILDTIME, VOK_INT32_TYPE, &when, 1);
    std::string description(descriptionLength, 'x');
    hdrAddEntry(h, VOKTAG_DESCRIPTION, VOK_STRING_TYPE, description.c_str(), 1);
    // hdrUnload returns only a pointer, so the length is taken separately, without the magic, to
    // match the blob's bytes.
    uint32_t length = hdrSizeOnDisk(h, HDR_MAGIC_NO);
    void* blob = hdrUnload(h);
    std::string bytes(static_cast<const char*>(blob), length);
    free(blob);
    hdrFree(h);
    return bytes;
}

// A missing key or one of another length gives 0, which walk takes as its end. The bytes are
// copied out, so the key needs no particular alignment.
uint32_t keyOf(const void* key, size_t keylen)
{
    uint32_t word = 0;
    if (key && keylen == sizeof word)
        memcpy(&word, key, sizeof word);
    return word;
}

// Instances must rise strictly: 264 then 512 passes, while 512 followed by 512 or 264 traps. That
// bounds the loop even on damaged input, since a 32-bit number can only rise so often. Each
// record's data is freed here once checked.
std::vector<uint32_t> walk(DbIndex* dbi)
{
    std::vector<uint32_t> instances;
    DbCursor cursor = nullptr;
    dbiOpenCursor(dbi, &cursor, DBI_ITERATOR);
    for (;;) {
        void* key = nullptr;
        size_t keylen = 0;
        void* data = nullptr;
        size_t datalen = 0;
        if (dbiGetKey(dbi, cursor, &key, &keylen, &data, &datalen, 0) != 0)
            break;
        uint32_t instance = keyOf(key, keylen);
        if (data) {
            Header* h = hdrCopyLoad(data);
            if (h == nullptr || hdrSizeOnDisk(h, HDR_MAGIC_NO) != datalen)
                __builtin_trap();  // a record handed out must be a whole blob
            hdrFree(h);
            free(data);
        }
        // Tested only after the data has been checked and freed, so leaving here leaks nothing.
        if (instance == 0)
            break;
        if (!instances.empty() && instance <= instances.back())
            __builtin_trap();  // a walk that goes backwards need not end
        instances.push_back(instance);
    }
    dbiCloseCursor(dbi, cursor, DBI_ITERATOR);
    return instances;
}

// Looks the record up by key, without a cursor. A failed lookup is accepted, and the data is freed
// only on success.
void readRecord(DbIndex* dbi, uint32_t instance)
{
    void* key = &instance;
    size_t keylen = sizeof instance;
    void* data = nullptr;
    size_t datalen = 0;
    if (dbiGetKey(dbi, nullptr, &key, &keylen, &data, &datalen, 0) == 0)
        free(data);
}

// Looking up key 0, with datalen preset to the new record's size, yields a number; the record goes
// under the next one. If 4 comes back, 5 is written under key 0 and the blob is stored under 5.
// Returns 0 when the lookup fails.
uint32_t add(DbIndex* dbi, const std::string& blob)
{
    uint32_t zero = 0;
    void* key = &zero;
    size_t keylen = sizeof zero;
    void* data = nullptr;
    size_t datalen = blob.size();
    if (dbiGetKey(dbi, nullptr, &key, &keylen, &data, &datalen, 0) != 0 || data == nullptr)
        return 0;
    uint32_t instance = 0;
    memcpy(&instance, data, sizeof instance);
    instance++;
    dbiPutKey(dbi, nullptr, &zero, sizeof zero, &instance, sizeof instance, 0);
    dbiPutKey(dbi, nullptr, &instance, sizeof instance, blob.data(), blob.size(), 0);
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Runs once per process, before home is first used below: it creates the directory and points
    // _dbpath at it, so every later input reuses both.
    static const std::string small = [] {
        logSetCallback(keepQuiet);
        char pattern[] = "/tmp/legacydb_fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        home = pattern;
        atexit(removeHome);
        macroAdd(nullptr, "_dbpath", nullptr, home.c_str(), MACRO_LEVEL_GLOBAL);
        return sampleBlob(8);
    }();
    static const std::string large = sampleBlob(600);

    const std::string path = home + "/packages.vok";
    // Truncating drops whatever the previous input's run left, so each run starts from its own
    // bytes alone.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 0;
    bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written)
        return 0;

    Database* db = nullptr;
    if (openDatabase(nullptr, nullptr, 1, &db, O_RDWR, 0644, 0) == 0 && db) {
        if (DbIndex* dbi = dbiOpenIndex(db, DBI_PACKAGES, 0)) {
            std::vector<uint32_t> found = walk(dbi);
            for (uint32_t instance : found)
                readRecord(dbi, instance);
            uint32_t added = add(dbi, small);
            if (added) {
                // Larger than its block: the record moves.
                dbiPutKey(dbi, nullptr, &added, sizeof added, large.data(), large.size(), 0);
            }
            // found was collected before the add, so this deletes a record that came with the
            // input, and the last walk crosses the changed file.
            if (!found.empty())
                dbiDeleteKey(dbi, nullptr, &found.front(), sizeof found.front(), 0);
            (void)walk(dbi);
        }
        vokdbClose(db);
    }
    logFreeRecords();
    return 0;
}
