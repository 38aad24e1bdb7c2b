// What the rc-file units share: the machine tables and the calls through
// which they reach the system (replaced by tests and the fuzz target).
#ifndef VOK_TRANSACTION_RCFILE_INTERNAL_H
#define VOK_TRANSACTION_RCFILE_INTERNAL_H

#include <sys/types.h>
#include <sys/utsname.h>

#include "rcfile.h"

// Message number of every rc-file message.
inline constexpr int kRcMessage = 24;

struct MachineTable {
    const char* name;
    bool hasCanon;
    bool hasTranslate;
    EquivTable equiv;
    CompatCache cache;
    TranslateList translate;
    CanonList canon;
};

// The four tables, indexed by MACHTABLE_*.
MachineTable& machineTable(int index);

struct RcSystemCalls {
    int (*uname)(struct utsname* un);
    // Up to size bytes of "/etc/.relid" into buf: the count, or -1.
    ssize_t (*readRelid)(char* buf, size_t size);
    // Opens an rc file (listed or included): NULL with errno set, or a
    // descriptor whose Ferror tells.
    FD_t (*openRcFile)(const char* path);
};
extern RcSystemCalls rcSystemCalls;

// The parts of rcResetState that belong to the host-machine unit.
void hostMachineReset(void);

#endif
