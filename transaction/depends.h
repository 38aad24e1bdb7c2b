// The transaction set: what one transaction installs, offers and erases, and
// the order it does so in; with the flag bits, trigger senses and progress
// kinds that every unit of the transaction library shares.
#ifndef VOK_TRANSACTION_DEPENDS_H
#define VOK_TRANSACTION_DEPENDS_H

#include <cstdint>

// Bits of a dependency's flags (VOKTAG_REQUIREFLAGS, VOKTAG_PROVIDEFLAGS,
// VOKTAG_CONFLICTFLAGS, VOKTAG_OBSOLETEFLAGS, VOKTAG_TRIGGERFLAGS).
enum : int32_t {
    SENSE_LESS = 0x2,
    SENSE_GREATER = 0x4,
    SENSE_EQUAL = 0x8,
    SENSE_SENSEMASK = 0xf,  // none set: unversioned
    SENSE_PREREQ = 0x40,    // legacy prerequisite
    SENSE_SCRIPT_PRE = 0x200,
    SENSE_SCRIPT_POST = 0x400,
    SENSE_SCRIPT_PREUN = 0x800,
    SENSE_SCRIPT_POSTUN = 0x1000,
    SENSE_SCRIPT_VERIFY = 0x2000,
    SENSE_FIND_REQUIRES = 0x4000,  // printed "Requires(auto):"
    SENSE_TRIGGER_IN = 0x10000,
    SENSE_TRIGGER_UN = 0x20000,
    SENSE_TRIGGER_POSTUN = 0x40000,
    SENSE_MULTILIB = 0x80000,
};

// Bits of a transaction set's flags.
enum : uint32_t {
    TRANS_TEST = 0x1,
    TRANS_DB_ONLY = 0x8,
    TRANS_MULTILIB = 0x100,
    TRANS_COMMIT_PACKAGE = 0x800,
    TRANS_NO_PRE = 0x20000,
    TRANS_NO_POST = 0x40000,
    TRANS_NO_TRIGGER_IN = 0x80000,
    TRANS_NO_TRIGGER_UN = 0x100000,
    TRANS_NO_PREUN = 0x200000,
    TRANS_NO_POSTUN = 0x400000,
    TRANS_NO_TRIGGER_POSTUN = 0x800000,
    TRANS_APPLY_ONLY = 0x2000000,
};

// Kinds of progress the state machines report through a set's notify
// function.
enum {
    NOTIFY_UNPACK_PROGRESS = 0,
    NOTIFY_UNPACK_START = 1,
    NOTIFY_ERASE_START = 8,
    NOTIFY_ERASE_STOP = 9,
};

#endif
