// The filesystem list from the mount table, and per-filesystem disk usage.
#include "fslist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "i18n.h"
#include "vokmacro.h"
#include "voklog.h"
#include "vokutil.h"

namespace {

constexpr int kStatMessage = 36;
constexpr int kUnknownDeviceMessage = 37;
constexpr char kOwnMountTable[] = "/proc/self/mounts";

struct FsEntry {
    std::string mountPoint;
    dev_t device;
    int readOnly;  // not looked at: always 0
};

struct FsState {
    bool built = false;
    std::vector<FsEntry> entries;
    // NULL-ended; points into entries, so it is made after the last entry.
    std::vector<const char*> names;
    std::string mountTable = kOwnMountTable;
};

FsState& fsState()
{
    static FsState state;
    return state;
}

// The next directory up: "/a/b" gives "/a", "/a" gives "/", "." stays.
std::string parentDir(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    dir.resize(slash);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The device of dir or, while it does not exist, of its nearest existing
// ancestor. The walk ends at "/" or "." (whichever dir is below), so it
// always ends.
bool deviceOf(const std::string& dir, dev_t* device)
{
    std::string d = dir;
    for (;;) {
        struct stat st;
        if (stat(d.c_str(), &st) == 0) {
            *device = st.st_dev;
            return true;
        }
        int err = errno;
        if (err != ENOENT || d == "/" || d == ".") {
            logMessage(logCode(kStatMessage, LOGPRI_ERR), _("failed to stat %s: %s\n"), d.c_str(),
                       strerror(err));
            return false;
        }
        d = parentDir(d);
    }
}

// The directory relative paths lie in: %{_sourcedir} when it is set and
// absolute, else the current one.
std::string sourceDir()
{
    char* expanded = macroExpandPath("%{_sourcedir}", nullptr);
    std::string dir = expanded[0] == '/' ? expanded : ".";
    free(expanded);
    return dir;
}

}  // namespace

int vokFilesystemList(const char*** names, int* count)
{
    FsState& s = fsState();
    if (names)
        *names = s.built ? s.names.data() : nullptr;
    if (count)
        *count = s.built ? static_cast<int>(s.entries.size()) : 0;
    return 0;
}

int vokFilesystemListBuild(void)
{
    FsState& s = fsState();
    vokFilesystemListFree();
    FILE* table = setmntent(s.mountTable.c_str(), "r");
    if (table == nullptr) {
        logMessage(logCode(kStatMessage, LOGPRI_ERR), _("failed to read %s: %s\n"), s.mountTable.c_str(),
                   strerror(errno));
        return 1;
    }
    std::vector<FsEntry> entries;
    // Mount points come escaped and at most PATH_MAX long; a line this size
    // holds four of them.
    std::vector<char> line(4 * 4096 + 1024);
    struct mntent m;
    while (getmntent_r(table, &m, line.data(), static_cast<int>(line.size())) != nullptr) {
        struct stat st;
        if (stat(m.mnt_dir, &st) != 0) {
            // A mount point this process may not look into says nothing about
            // the others.
            logMessage(logCode(kStatMessage, LOGPRI_DEBUG), _("failed to stat %s: %s\n"), m.mnt_dir,
                       strerror(errno));
            continue;
        }
        entries.push_back({m.mnt_dir, st.st_dev, 0});
    }
    bool failed = ferror(table) != 0;
    int err = errno;
    endmntent(table);
    if (failed) {
        logMessage(logCode(kStatMessage, LOGPRI_ERR), _("failed to read %s: %s\n"), s.mountTable.c_str(),
                   strerror(err));
        return 1;
    }
    s.entries = std::move(entries);
    for (const FsEntry& e : s.entries)
        s.names.push_back(e.mountPoint.c_str());
    s.names.push_back(nullptr);
    s.built = true;
    return 0;
}

void vokFilesystemListFree(void)
{
    FsState& s = fsState();
    s.built = false;
    s.entries.clear();
    s.names.clear();
}

int vokFilesystemUsage(const char** paths, const int32_t* sizes, int fileCount, uint64_t** usage, int)
{
    FsState& s = fsState();
    if (!s.built && vokFilesystemListBuild() != 0)
        return 1;
    std::vector<uint64_t> sums(s.entries.size(), 0);
    const std::string source = sourceDir();

    std::string lastDir;
    bool haveLast = false;
    dev_t lastDevice = 0;
    size_t lastEntry = 0;
    for (int i = 0; i < fileCount; i++) {
        const char* path = paths[i];
        std::string_view dir = source;
        if (path[0] == '/') {
            const char* slash = strrchr(path, '/');
            dir = std::string_view(path, slash == path ? 1 : static_cast<size_t>(slash - path));
        }
        if (!haveLast || dir != lastDir) {
            dev_t device;
            if (!deviceOf(std::string(dir), &device))
                return 1;
            if (!haveLast || device != lastDevice) {
                size_t e = 0;
                while (e < s.entries.size() && s.entries[e].device != device)
                    e++;
                if (e == s.entries.size()) {
                    logMessage(logCode(kUnknownDeviceMessage, LOGPRI_ERR), _("file %s is on an unknown device\n"),
                               std::string(dir).c_str());
                    return 1;
                }
                lastEntry = e;
            }
            lastDir = dir;
            lastDevice = device;
            haveLast = true;
        }
        // Sizes are 32-bit fields: one of 2 GiB or more must not subtract.
        sums[lastEntry] += static_cast<uint32_t>(sizes[i]);
    }
    if (usage) {
        *usage = static_cast<uint64_t*>(vokCalloc(sums.size(), sizeof(uint64_t)));
        if (!sums.empty())
            memcpy(*usage, sums.data(), sums.size() * sizeof(uint64_t));
    }
    return 0;
}

void vokFilesystemListSetMountTable(const char* path)
{
    fsState().mountTable = path ? path : kOwnMountTable;
}
