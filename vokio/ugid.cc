// User and group lookup through the system databases, one entry cached per
// direction.
#include "ugid.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <vector>

#include "vokutil.h"

namespace {

// The last id resolved and its name, in a buffer handed out to callers;
// it grows to the name's length + 20 when too small.
template <typename Id>
struct IdToName {
    Id id = static_cast<Id>(-1);
    char* name = nullptr;
    size_t size = 0;

    const char* keep(Id newId, const char* text)
    {
        size_t len = strlen(text);
        if (name == nullptr || size < len + 1) {
            size = len + 20;
            name = static_cast<char*>(vokRealloc(name, size));
        }
        memcpy(name, text, len + 1);
        id = newId;
        return name;
    }

    // -1 empties the entry, 0 is "root"; other ids not in the entry go to
    // find, which gives the name or NULL (the entry then stays as it was).
    template <typename Find>
    const char* resolve(Id wanted, Find find)
    {
        if (wanted == static_cast<Id>(-1)) {
            id = wanted;
            return nullptr;
        }
        if (wanted == 0)
            return "root";
        if (wanted == id)
            return name;
        const char* found = find(wanted);
        return found != nullptr ? keep(wanted, found) : nullptr;
    }
};

// The last name resolved and its id.
template <typename Id>
struct NameToId {
    bool have = false;
    std::string name;
    Id id = 0;

    void clear()
    {
        have = false;
        name.clear();
    }

    // A NULL name empties the entry (-1), "root" is 0; other names not in
    // the entry go to find, which gives 0 with the id, or -1 (the entry
    // then stays as it was and *out untouched).
    template <typename Find>
    int resolve(const char* wanted, Id* out, Find find)
    {
        if (wanted == nullptr) {
            clear();
            return -1;
        }
        if (strcmp(wanted, "root") == 0) {
            *out = 0;
            return 0;
        }
        if (!have || name != wanted) {
            Id found = 0;
            if (find(wanted, &found) != 0)
                return -1;
            have = true;
            name = wanted;
            id = found;
        }
        *out = id;
        return 0;
    }
};

struct UgidCaches {
    NameToId<uid_t> userUid;
    NameToId<gid_t> groupGid;
    IdToName<uid_t> uidName;
    IdToName<gid_t> gidName;
};

UgidCaches ugid;

}  // namespace

int userNameToUid(const char* name, uid_t* uid)
{
    return ugid.userUid.resolve(name, uid, [](const char* n, uid_t* found) {
        struct passwd* pw = getpwnam(n);
        if (pw == nullptr) {
            // The database may have changed since it was opened: read it afresh.
            endpwent();
            pw = getpwnam(n);
        }
        if (pw == nullptr)
            return -1;
        *found = pw->pw_uid;
        return 0;
    });
}

int groupNameToGid(const char* name, gid_t* gid)
{
    return ugid.groupGid.resolve(name, gid, [](const char* n, gid_t* found) {
        struct group entry;
        struct group* result = nullptr;
        std::vector<char> buf(1024);
        int rc;
        // A group with many members needs a larger buffer than the usual one.
        while ((rc = getgrnam_r(n, &entry, buf.data(), buf.size(), &result)) == ERANGE && buf.size() < (1u << 24))
            buf.resize(buf.size() * 2);
        if (rc != 0 || result == nullptr)
            return -1;
        *found = result->gr_gid;
        return 0;
    });
}

const char* uidToUserName(uid_t uid)
{
    return ugid.uidName.resolve(uid, [](uid_t u) -> const char* {
        struct passwd* pw = getpwuid(u);
        return pw != nullptr ? pw->pw_name : nullptr;
    });
}

const char* gidToGroupName(gid_t gid)
{
    return ugid.gidName.resolve(gid, [](gid_t g) -> const char* {
        struct group* gr = getgrgid(g);
        return gr != nullptr ? gr->gr_name : nullptr;
    });
}

void ugidResetCaches(void)
{
    ugid.userUid.clear();
    ugid.groupGid.clear();
    ugid.uidName.id = static_cast<uid_t>(-1);
    ugid.gidName.id = static_cast<gid_t>(-1);
}
