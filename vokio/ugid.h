// User and group names to ids and back, each direction with a one-entry
// cache; "root" and id 0 are answered without the databases.
#ifndef VOK_VOKIO_UGID_H
#define VOK_VOKIO_UGID_H

#include <sys/types.h>

// 0 with *uid set, or -1 (unknown name; *uid untouched). A NULL name empties
// the cache and gives -1. A name that failed is looked up again next time.
int userNameToUid(const char* name, uid_t* uid);

// The same for a group name (getgrnam_r), with a cache of its own.
int groupNameToGid(const char* name, gid_t* gid);

// The user's name, or NULL when unknown. The text belongs to the cache and
// stays valid until the next call. (uid_t)-1 empties the cache, giving NULL.
const char* uidToUserName(uid_t uid);

// The group's name, or NULL; the same rules as uidToUserName.
const char* gidToGroupName(gid_t gid);

// For tests: the caches back to empty.
void ugidResetCaches(void);

#endif
