// Installs arbitrary bytes as a payload archive into a fresh temporary root,
// with a package header listing whatever names the archive's headers hold
// (and their MD5s), and links inside the root that point out of it. After
// every run nothing may exist beside the root but the empty sentinel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpio.h"
#include "db/pkgdb.h"
#include "depends.h"
#include "digest.h"
#include "fileinfo.h"
#include "fsm.h"
#include "hdrutil.h"
#include "header.h"
#include "vokio.h"
#include "voklog.h"
#include "fuzzroot.h"

namespace {

struct Entry {
    std::string path;  // "/" + the archive name without "./" and "/"
    uint16_t mode;
    std::string md5;
};

unsigned long field(const uint8_t* h, int i)
{
    char buf[9];
    memcpy(buf, h + 6 + 8 * i, 8);
    buf[8] = '\0';
    return strtoul(buf, nullptr, 16);
}

std::string md5Of(const uint8_t* data, size_t size)
{
    DIGEST_CTX ctx = digestInit(DIGEST_MD5, 0);
    digestUpdate(ctx, data, size);
    void* hex = nullptr;
    digestFinal(ctx, &hex, nullptr, 1);
    std::string s = static_cast<const char*>(hex);
    free(hex);
    return s;
}

// The entries the archive's headers name, as far as they can be walked.
std::vector<Entry> namesOf(const uint8_t* data, size_t size)
{
    std::vector<Entry> out;
    size_t pos = 0;
    while (pos + 110 <= size && out.size() < 64) {
        const uint8_t* h = data + pos;
        if (memcmp(h, "070701", 6) != 0 && memcmp(h, "070702", 6) != 0)
            break;
        unsigned long namesize = field(h, 11), filesize = field(h, 6);
        if (namesize == 0 || namesize > 4096 || pos + 110 + namesize > size)
            break;
        std::string name(reinterpret_cast<const char*>(h + 110), namesize - 1);
        name = name.c_str();
        pos = (pos + 110 + namesize + 3) & ~size_t{3};
        if (name == "TRAILER!!!")
            break;
        const uint8_t* body = data + pos;
        size_t have = pos <= size ? size - pos : 0;
        pos = (pos + filesize + 3) & ~size_t{3};
        std::string rel = name;
        if (rel.compare(0, 2, "./") == 0)
            rel.erase(0, 2);
        if (!rel.empty() && rel[0] == '/')
            rel.erase(0, 1);
        if (rel.empty())
            continue;
        out.push_back({"/" + rel, static_cast<uint16_t>(field(h, 1)), md5Of(body, filesize < have ? filesize : have)});
    }
    return out;
}

Header* headerOf(const std::vector<Entry>& entries)
{
    pkgdb::Package p;
    p.name = "fuzz";
    p.version = p.release = "1";
    for (const Entry& e : entries) {
        p.files.push_back(e.path);
        p.fileModes.push_back(static_cast<int16_t>(e.mode));
        p.fileMd5s.push_back(e.md5);
    }
    return pkgdb::makeHeader(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (logSetMask(0x07), true);
    (void)quiet;
    if (size < 1)
        return 0;
    // The first byte chooses package commit and whether the set has a tid.
    const uint8_t options = data[0];
    data++;
    size--;

    fuzzroot::Root dir("cpio-fuzz");
    const std::string& root = dir.root;
    const std::string& sentinel = dir.sentinel;
    // Links inside the root that lead out of it for anything that follows
    // them without the root's rules.
    symlink("../sentinel", (root + "/up").c_str());
    symlink(sentinel.c_str(), (root + "/abs").c_str());
    symlink("../../..", (root + "/top").c_str());

    int fdno = -1;
    const std::string archivePath = fuzzroot::asFile(data, size, &fdno);

    std::vector<Entry> entries = namesOf(data, size);
    Header* h = headerOf(entries);
    FileInfo fi{};
    fi.type = TR_ADDED;
    fiLoad(h, &fi);
    hdrFree(h);
    int count = 0;
    vokBuildFileList(fi.h, &fi.paths, &count);

    TransactionSet* ts = voktransNew(nullptr, root.c_str());
    ts->flags = (options & 1) ? TRANS_COMMIT_PACKAGE : 0;
    ts->tid = (options & 2) ? 0 : 0x1234;
    FD_t fd = Fopen(archivePath.c_str(), "r.ufdio");
    if (fd && !Ferror(fd)) {
        char* failed = nullptr;
        unsigned archiveSize = 0;
        fsmStart(fi.fsm, FSM_GOAL_INSTALL, ts, &fi, fd, &archiveSize, &failed);
        fsmFinish(fi.fsm);
        free(failed);
    }
    if (fd)
        Fclose(fd);
    voktransFree(ts);
    fiFree(&fi);
    if (fdno >= 0)
        close(fdno);

    logFreeRecords();
    return 0;
}
