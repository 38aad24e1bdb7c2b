// Moving the package lead between a descriptor object and memory.
#include "lead.h"

#include <cerrno>
#include <cstring>
#include <endian.h>

#include "i18n.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

constexpr int kReadFailedMessage = 111;

// On a little-endian host the stored bytes 00 05 load as 0x0500 and come out as 5; on a big-endian
// host both helpers leave the value alone.
int16_t fromBig(int16_t v) { return static_cast<int16_t>(be16toh(static_cast<uint16_t>(v))); }
int16_t toBig(int16_t v) { return static_cast<int16_t>(htobe16(static_cast<uint16_t>(v))); }

}  // namespace

int vokReadLead(FD_t fd, Lead* lead)
{
    memset(lead, 0, sizeof *lead);
    ssize_t n = fdReadFully(fd, lead, sizeof *lead);
    if (n != static_cast<ssize_t>(sizeof *lead)) {
        // Saved first, since the logging and Fstrerror calls below may change errno before it is
        // printed.
        int err = errno;
        logMessage(logCode(kReadFailedMessage, LOGPRI_ERR), _("read failed: %s (%d)\n"),
                   Fstrerror(fd), err);
        return 1;
    }
    // Converted only after a full read; the remaining fields are single bytes and have no order to
    // change.
    lead->type = fromBig(lead->type);
    lead->archNum = fromBig(lead->archNum);
    lead->osNum = fromBig(lead->osNum);
    // Leads before major 2 were written with signatureType in host order.
    if (lead->major > 1)
        lead->signatureType = fromBig(lead->signatureType);
    return 0;
}

int vokWriteLead(FD_t fd, const Lead* lead)
{
    // The swaps work on a copy, so the caller's lead stays in host order.
    Lead out = *lead;
    memcpy(out.magic, LEAD_MAGIC, sizeof out.magic);
    out.type = toBig(out.type);
    out.archNum = toBig(out.archNum);
    out.osNum = toBig(out.osNum);
    out.signatureType = toBig(out.signatureType);
    return Fwrite(&out, 1, sizeof out, fd) == static_cast<ssize_t>(sizeof out) ? 0 : 1;
}
