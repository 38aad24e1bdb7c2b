// The package reader: lead, signature section and main header in order,
// the packaging-version checks, and the conversions of older headers.
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "hdrutil.h"
#include "i18n.h"
#include "os2compat.h"
#include "package.h"
#include "voklog.h"

namespace {

constexpr int kVersionMessage = 13;

// The main header's blob carries the 8-byte magic from this packaging
// version on; file lists are compressed and binary packages provide
// themselves from the next one.
constexpr unsigned kFirstMagicMajor = 3;
constexpr unsigned kLastOldMajor = 3;

void dropOlderList(Header* h, int32_t names, int32_t older)
{
    if (hdrHasEntry(h, names))
        hdrRemoveEntry(h, older);
}

// The single install prefix also as a prefix list of one element.
void addPrefixList(Header* h)
{
    int32_t type = VOK_NULL_TYPE, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(h, VOKTAG_SINGLEPREFIX, &type, &data, &count))
        return;
    if (type != VOK_STRING_TYPE || data == nullptr) {
        hdrFreeData(data, type);
        return;
    }
    std::string prefix(static_cast<const char*>(data));
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    const char* text = prefix.c_str();
    hdrAddEntry(h, VOKTAG_PREFIXES, VOK_STRING_ARRAY_TYPE, &text, 1);
}

void normalise(Header* h, const Lead& lead)
{
    dropOlderList(h, VOKTAG_FILEUSERNAME, VOKTAG_OLDFILEOWNERS);
    dropOlderList(h, VOKTAG_FILEGROUPNAME, VOKTAG_OLDFILEGROUPS);
    addPrefixList(h);
    if (lead.major <= kLastOldMajor)
        vokCompressFileList(h);
    if (lead.type == LEAD_TYPE_SOURCE) {
        if (!hdrHasEntry(h, VOKTAG_ISSOURCE)) {
            const int32_t one = 1;
            hdrAddEntry(h, VOKTAG_ISSOURCE, VOK_INT32_TYPE, &one, 1);
        }
    } else if (lead.major <= kLastOldMajor) {
        vokAddSelfProvide(h);
    }
}

}  // namespace

ReadResult readPackageSections(FD_t fd, Lead* leadp, Header** sigp, Header** hdrp)
{
    if (sigp)
        *sigp = nullptr;
    if (hdrp)
        *hdrp = nullptr;
    Lead privateLead;
    Lead& lead = leadp ? *leadp : privateLead;

    setmode(Fileno(fd), O_BINARY);
    // A status that cannot be had counts as a file that is not regular.
    struct stat st {};
    (void)fstat(Fileno(fd), &st);
    if (S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) < static_cast<int64_t>(LEAD_SIZE))
        return READ_NOT_PACKAGE;

    if (vokReadLead(fd, &lead) != 0)
        return READ_FAILED;
    if (memcmp(lead.magic, LEAD_MAGIC, sizeof LEAD_MAGIC) != 0)
        return READ_NOT_PACKAGE;
    switch (lead.major) {
    case 1:
        logMessage(logCode(kVersionMessage, LOGPRI_ERR), "%s",
                   _("packaging version 1 is not supported by this version of VOK\n"));
        return READ_FAILED;
    case 2:
    case 3:
    case 4:
        break;
    default:
        logMessage(logCode(kVersionMessage, LOGPRI_ERR), "%s",
                   _("only packaging with major numbers <= 4 is supported by this version of VOK\n"));
        return READ_FAILED;
    }

    // A size that disagrees with the file, or padding cut short, only
    // costs the signature: reading goes on.
    Header* sig = nullptr;
    if (vokReadSignature(fd, &sig, lead.signatureType) == READ_FAILED)
        return READ_FAILED;

    Header* h = hdrVector->hdrRead(fd, lead.major >= kFirstMagicMajor ? HDR_MAGIC_YES : HDR_MAGIC_NO);
    if (h == nullptr) {
        if (sig)
            hdrFree(sig);
        return READ_FAILED;
    }
    normalise(h, lead);

    if (hdrp)
        *hdrp = h;
    else
        hdrFree(h);
    if (sigp)
        *sigp = sig;
    else if (sig)
        hdrFree(sig);
    return READ_OK;
}

ReadResult vokReadPackage(FD_t fd, Header** sigp, Header** hdrp)
{
    ReadResult rc = readPackageSections(fd, nullptr, sigp, hdrp);
    if (rc == READ_OK && sigp && hdrp && *sigp && *hdrp)
        mergeSignatureTags(*hdrp, *sigp);
    return rc;
}

ReadResult vokReadPackageHeader(FD_t fd, Header** hdrp, int* isSource, int* major, int* minor)
{
    Lead lead;
    Header* sig = nullptr;
    ReadResult rc = readPackageSections(fd, &lead, &sig, hdrp);
    if (rc != READ_OK)
        return rc;
    if (sig) {
        if (hdrp && *hdrp)
            mergeSignatureTags(*hdrp, sig);
        hdrFree(sig);
    }
    if (isSource)
        *isSource = lead.type == LEAD_TYPE_SOURCE ? 1 : 0;
    if (major)
        *major = lead.major;
    if (minor)
        *minor = lead.minor;
    return READ_OK;
}
