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

struct UgidCaches {
    bool haveUser = false;
    std::string userName;  // the last name resolved to userUid
    uid_t userUid = 0;
    bool haveGroup = false;
    std::string groupName;  // the last name resolved to groupGid
    gid_t groupGid = 0;
    IdToName<uid_t> uidName;
    IdToName<gid_t> gidName;
};

UgidCaches ugid;

}  // namespace

int userNameToUid(const char* name, uid_t* uid)
{
    if (name == nullptr) {
        ugid.haveUser = false;
        ugid.userName.clear();
        return -1;
    }
    if (strcmp(name, "root") == 0) {
        *uid = 0;
        return 0;
    }
    if (ugid.haveUser && ugid.userName == name) {
        *uid = ugid.userUid;
        return 0;
    }
    struct passwd* pw = getpwnam(name);
    if (pw == nullptr) {
        // The database may have changed since it was opened: read it afresh.
        endpwent();
        pw = getpwnam(name);
    }
    if (pw == nullptr)
        return -1;
    ugid.haveUser = true;
    ugid.userName = name;
    ugid.userUid = pw->pw_uid;
    *uid = pw->pw_uid;
    return 0;
}

int groupNameToGid(const char* name, gid_t* gid)
{
    if (name == nullptr) {
        ugid.haveGroup = false;
        ugid.groupName.clear();
        return -1;
    }
    if (strcmp(name, "root") == 0) {
        *gid = 0;
        return 0;
    }
    if (ugid.haveGroup && ugid.groupName == name) {
        *gid = ugid.groupGid;
        return 0;
    }
    struct group entry;
    struct group* found = nullptr;
    std::vector<char> buf(1024);
    int rc;
    // A group with many members needs a larger buffer than the usual one.
    while ((rc = getgrnam_r(name, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (rc != 0 || found == nullptr)
        return -1;
    ugid.haveGroup = true;
    ugid.groupName = name;
    ugid.groupGid = found->gr_gid;
    *gid = found->gr_gid;
    return 0;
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
    ugid.haveUser = false;
    ugid.userName.clear();
    ugid.haveGroup = false;
    ugid.groupName.clear();
    ugid.uidName.id = static_cast<uid_t>(-1);
    ugid.gidName.id = static_cast<gid_t>(-1);
}
