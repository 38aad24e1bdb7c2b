// Reads arbitrary bytes as a package file the way the section tools do:
// the lead, the signature section by the lead's kind, the main header, and
// the payload in reads of 1024 bytes, writing each section out again.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "header.h"
#include "lead.h"
#include "signature.h"
#include "vokio.h"
#include "voklog.h"

namespace {

// The bytes as a file the I/O library opens by name.
std::string asFile(const uint8_t* data, size_t size, int* fdno)
{
    *fdno = memfd_create("package", 0);
    size_t off = 0;
    while (*fdno >= 0 && off < size) {
        ssize_t n = write(*fdno, data + off, size - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(*fdno);
}

// One pass as a tool makes it; keepSignature as voksignature, which keeps
// the signature whatever the size check says.
void readPackage(const std::string& path, FD_t out, bool keepSignature)
{
    FD_t in = Fopen(path.c_str(), "r.ufdio");
    if (in == nullptr || Ferror(in)) {
        if (in != nullptr)
            Fclose(in);
        return;
    }
    Lead lead;
    vokReadLead(in, &lead);
    int kind = lead.signatureType;
    if (keepSignature && kind == LEAD_SIGTYPE_HEADER)
        kind = LEAD_SIGTYPE_HEADER_NOSIZE;
    Header* sig = nullptr;
    ReadResult rc = vokReadSignature(in, keepSignature ? &sig : nullptr, kind);
    if (keepSignature) {
        vokWriteSignature(out, sig);
        vokFreeSignature(sig);
    } else if (rc == READ_OK || rc == READ_BAD_SIZE) {
        Header* h = hdrRead(in, lead.major > 2 ? HDR_MAGIC_YES : HDR_MAGIC_NO);
        if (h != nullptr) {
            hdrWrite(out, h, HDR_MAGIC_YES);
            hdrFree(h);
            char buf[1024];
            ssize_t n;
            while ((n = Fread(buf, 1, sizeof buf, in)) > 0)
                Fwrite(buf, 1, static_cast<size_t>(n), out);
        }
    }
    Fclose(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FD_t out = [] {
        logSetMask(1);  // the lead reader's complaints would fill the log
        return Fopen("/dev/null", "w.ufdio");
    }();
    int fdno = -1;
    std::string path = asFile(data, size, &fdno);
    if (fdno < 0)
        return 0;
    readPackage(path, out, true);
    readPackage(path, out, false);
    close(fdno);
    return 0;
}
