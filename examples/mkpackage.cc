// Makes a package file with the library's own writers: the lead, a
// signature header holding the size and MD5 of what follows it, the main
// header and the payload as given.
//   mkpackage <output> <name> <version> <release> <payload.cpio.gz>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "header.h"
#include "lead.h"
#include "signature.h"
#include "vokio.h"

namespace {

int fail(const char* what, const std::string& path, FD_t fd = nullptr)
{
    fprintf(stderr, "mkpackage: %s %s: %s\n", what, path.c_str(),
            fd != nullptr ? Fstrerror(fd) : strerror(errno));
    return 1;
}

// Appends everything of path to out; false on a failure.
bool append(const std::string& path, FD_t out)
{
    FD_t in = Fopen(path.c_str(), "r.ufdio");
    if (in == nullptr || Ferror(in)) {
        if (in != nullptr)
            Fclose(in);
        return false;
    }
    char buf[8192];
    ssize_t n = 0;
    bool ok = true;
    while (ok && (n = Fread(buf, 1, sizeof buf, in)) > 0)
        ok = Fwrite(buf, 1, static_cast<size_t>(n), out) == n;
    ok = ok && n == 0;
    Fclose(in);
    return ok;
}

Header* mainHeader(const char* name, const char* version, const char* release)
{
    Header* h = hdrNew();
    hdrAddEntry(h, VOKTAG_NAME, VOK_STRING_TYPE, name, 1);
    hdrAddEntry(h, VOKTAG_VERSION, VOK_STRING_TYPE, version, 1);
    hdrAddEntry(h, VOKTAG_RELEASE, VOK_STRING_TYPE, release, 1);
    hdrAddI18NString(h, VOKTAG_SUMMARY, "A sample package made by mkpackage", "C");
    hdrAddEntry(h, VOKTAG_PAYLOADFORMAT, VOK_STRING_TYPE, "cpio", 1);
    hdrAddEntry(h, VOKTAG_PAYLOADCOMPRESSOR, VOK_STRING_TYPE, "gzip", 1);
    // Stored as one immutable region, as a package header is.
    return hdrReload(h, VOKTAG_HEADERIMMUTABLE);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: mkpackage <output> <name> <version> <release> <payload>\n");
        return 2;
    }
    const std::string output = argv[1], payload = argv[5];
    const std::string signedPart = output + ".signed";

    // The signed part first: the main header and the payload, so that the
    // signature can be made over it.
    Header* h = mainHeader(argv[2], argv[3], argv[4]);
    FD_t fd = Fopen(signedPart.c_str(), "w.ufdio");
    if (fd == nullptr || Ferror(fd))
        return fail("cannot create", signedPart, fd);
    if (h == nullptr || hdrWrite(fd, h, HDR_MAGIC_YES) != 0 || !append(payload, fd))
        return fail("cannot write", signedPart, fd);
    Fclose(fd);
    hdrFree(h);

    Header* sig = vokNewSignature();
    if (vokAddSignature(sig, signedPart.c_str(), VOKSIGTAG_SIZE, nullptr) != 0 ||
        vokAddSignature(sig, signedPart.c_str(), VOKSIGTAG_MD5, nullptr) != 0)
        return fail("cannot sign", signedPart);
    sig = hdrReload(sig, VOKTAG_HEADERSIGNATURES);

    Lead lead{};
    lead.major = 3;
    lead.type = LEAD_TYPE_BINARY;
    lead.archNum = 1;
    lead.osNum = 1;
    lead.signatureType = LEAD_SIGTYPE_HEADER;
    snprintf(lead.name, sizeof lead.name, "%s-%s-%s", argv[2], argv[3], argv[4]);

    fd = Fopen(output.c_str(), "w.ufdio");
    if (fd == nullptr || Ferror(fd))
        return fail("cannot create", output, fd);
    if (sig == nullptr || vokWriteLead(fd, &lead) != 0 || vokWriteSignature(fd, sig) != 0 ||
        !append(signedPart, fd))
        return fail("cannot write", output, fd);
    Fclose(fd);
    vokFreeSignature(sig);
    unlink(signedPart.c_str());
    return 0;
}
