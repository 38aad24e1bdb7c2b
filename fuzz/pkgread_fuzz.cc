// Feeds arbitrary bytes to the package reader as a package file, then runs
// the header utilities over whatever main header came out: both file-list
// forms, the full paths, the self provide and the derived getters.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "hdrutil.h"
#include "package.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

int quiet()
{
    return 0;
}

void useHeader(Header* h, Header* sig)
{
    const char** list = nullptr;
    int count = 0;
    vokBuildFileList(h, &list, &count);
    free(list);
    vokBuildOrigFileList(h, &list, &count);
    free(list);
    for (int32_t tag : {VOKTAG_OLDFILENAMES, VOKTAG_SUMMARY, VOKTAG_GROUP, VOKTAG_SIGSIZE, VOKTAG_SIGPGP5}) {
        int32_t type = 0, n = 0;
        const void* data = nullptr;
        if (vokPackageGetEntry(nullptr, sig, h, tag, &type, &data, &n)) {
            if (type == VOK_STRING_TYPE && (tag == VOKTAG_SUMMARY || tag == VOKTAG_GROUP))
                free(const_cast<void*>(data));
            else
                hdrFreeData(data, type);
        }
    }
    const char *name, *version, *release;
    hdrGetNVR(h, &name, &version, &release);
    vokAddSelfProvide(h);
    vokExpandFileList(h);
    vokCompressFileList(h);
    vokExpandFileList(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        ioDebug = 0;
        logSetCallback(quiet);
        return true;
    }();
    (void)once;
    // A regular file holding the bytes, as a package on disk would be.
    int mfd = memfd_create("package", 0);
    if (mfd < 0 || write(mfd, data, size) != static_cast<ssize_t>(size) || lseek(mfd, 0, SEEK_SET) != 0)
        abort();
    FD_t fd = fdDup(mfd);
    close(mfd);
    Lead lead;
    Header *sig = nullptr, *h = nullptr;
    if (readPackageSections(fd, &lead, &sig, &h) == READ_OK) {
        useHeader(h, sig);
        hdrFree(h);
        if (sig)
            hdrFree(sig);
    }
    Fclose(fd);
    logFreeRecords();
    return 0;
}
