// Writing an installed package back into a package file before it is
// erased: a lead, a signature section, the header as it was installed and a
// payload of the files as they are on disk. The file is the whole package
// or nothing: it is created under a name nobody holds, and every failure
// after that removes it again. Its signature describes the file written, so
// the file passes its own size and digest checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cpio.h"
#include "digest.h"
#include "fsm.h"
#include "i18n.h"
#include "lead.h"
#include "psm_internal.h"
#include "qfmt.h"
#include "queryext.h"
#include "rcfile.h"
#include "signature.h"
#include "url.h"
#include "vokio_internal.h"
#include "vokmacro.h"
#include "voklog.h"
#include "vokutil.h"

namespace {

constexpr int kWriteMessage = 31;

// The file name of a repackaged package when %{_repackage_name_fmt} has no
// value.
constexpr const char* kDefaultNameFormat = "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.vok";

const char* orEmpty(const char* text)
{
    return text ? text : "";
}

// name-version-release of the package being repackaged, for messages.
std::string packageLabel(const PackageStateMachine* psm)
{
    const FileInfo* fi = psm->fi;
    return std::string(orEmpty(fi->name)) + "-" + orEmpty(fi->version) + "-" + orEmpty(fi->release);
}

std::string expanded(const char* macro)
{
    char* text = macroExpandPath(macro, nullptr);
    std::string out = orEmpty(text);
    free(text);
    return out;
}

// A name made from header data may hold directories below the repackage
// directory, but never lead above it.
bool staysBelow(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.back() == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos)
            slash = name.size();
        std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = slash + 1;
    }
    return true;
}

// The signature section of a repackaged file: the size and MD5 of what
// follows it. Both have a fixed size, so the section written before the
// header and payload exist has the length of the final one.
Header* makeSignature(uint32_t size, const unsigned char* md5)
{
    Header* sig = vokNewSignature();
    const int32_t size32 = static_cast<int32_t>(size);
    hdrAddEntry(sig, VOKSIGTAG_SIZE, VOK_INT32_TYPE, &size32, 1);
    hdrAddEntry(sig, VOKSIGTAG_MD5, VOK_BIN_TYPE, md5, 16);
    return hdrReload(sig, VOKTAG_HEADERSIGNATURES);
}

// Bytes the signature section takes in the file, with magic and padding.
uint64_t signatureLength(Header* sig)
{
    const uint64_t size = hdrSizeOnDisk(sig, HDR_MAGIC_YES);
    return size + (8 - size % 8) % 8;
}

// Size and MD5 of the file's bytes from offset to its end, read through
// the descriptor the file was written with. 0, or -1 with errno.
int digestFrom(int fd, uint64_t offset, uint64_t* size, unsigned char* md5)
{
    DIGEST_CTX ctx = digestInit(DIGEST_MD5, 0);
    char buf[65536];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            digestFinal(ctx, nullptr, nullptr, 0);
            errno = err;
            return -1;
        }
        if (n == 0)
            break;
        digestUpdate(ctx, buf, static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    void* digest = nullptr;
    size_t length = 0;
    digestFinal(ctx, &digest, &length, 0);
    memcpy(md5, digest, 16);
    free(digest);
    *size = total;
    return 0;
}

// The lead of a repackaged binary package of this machine.
Lead makeLead(const std::string& nvr)
{
    Lead lead{};
    lead.major = 3;
    lead.minor = 0;
    lead.type = LEAD_TYPE_BINARY;
    int archNum = 255, osNum = 255;
    vokArchInfo(nullptr, &archNum);
    vokOsInfo(nullptr, &osNum);
    lead.archNum = static_cast<int16_t>(archNum);
    lead.osNum = static_cast<int16_t>(osNum);
    // A name that fills the field has no terminating zero.
    memcpy(lead.name, nvr.data(), std::min(nvr.size(), sizeof lead.name));
    lead.signatureType = LEAD_SIGTYPE_HEADER;
    return lead;
}

// The header written into the new file: the installed package's header as
// it came in its package file (the immutable region), or, for a header
// without one, the entries of its header image.
Header* headerToWrite(Header* h)
{
    int32_t type = 0, count = 0;
    const void* data = nullptr;
    if (hdrGetEntry(h, VOKTAG_HEADERIMMUTABLE, &type, &data, &count) && data) {
        Header* copy = hdrCopyLoad(data);
        hdrFreeData(data, type);
        return copy;
    }
    if (!hdrGetEntry(h, VOKTAG_HEADERIMAGE, &type, &data, &count) || data == nullptr)
        return nullptr;
    Header* image = hdrCopyLoad(data);
    hdrFreeData(data, type);
    if (image == nullptr)
        return nullptr;
    Header* out = hdrNew();
    HeaderIterator* hi = hdrInitIterator(image);
    int32_t tag = 0;
    while (hdrNextIterator(hi, &tag, &type, &data, &count)) {
        if (data == nullptr)
            continue;
        hdrAddEntry(out, tag, type, data, count);
        hdrFreeData(data, type);
    }
    hdrFreeIterator(hi);
    hdrFree(image);
    return out;
}

// Removes the file made, when the name still holds it.
void removeMade(const PackageStateMachine* psm, const struct stat& made)
{
    struct stat now {};
    if (psm->repackagePath && lstat(psm->repackagePath, &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
        unlink(psm->repackagePath);
}

// Closes and removes what a failed repackaging wrote.
void discardFile(PackageStateMachine* psm)
{
    struct stat made {};
    const bool known = psm->repackageFd && fstat(Fileno(psm->repackageFd), &made) == 0;
    if (psm->repackageFd) {
        const int err = errno;
        Fclose(psm->repackageFd);
        psm->repackageFd = nullptr;
        errno = err;
    }
    if (known)
        removeMade(psm, made);
}

int failWrite(PackageStateMachine* psm, const char* what)
{
    logMessage(logCode(kWriteMessage, LOGPRI_ERR), _("Unable to write package: %s\n"), what);
    discardFile(psm);
    return 2;
}

// Rewrites the placeholder signature with the size and MD5 of the header
// and payload now in the file, and closes it. 0, or a cpio error code.
int finishFile(PackageStateMachine* psm)
{
    unsigned char md5[16] = {};
    Header* placeholder = makeSignature(0, md5);
    const uint64_t signedStart = LEAD_SIZE + signatureLength(placeholder);
    vokFreeSignature(placeholder);

    const int fdno = Fileno(psm->repackageFd);
    uint64_t size = 0;
    if (digestFrom(fdno, signedStart, &size, md5) != 0 || size > UINT32_MAX) {
        if (size > UINT32_MAX)
            errno = EFBIG;
        logMessage(logCode(kWriteMessage, LOGPRI_ERR), _("Unable to write package: %s\n"), strerror(errno));
        return CPIOERR_READ;
    }
    Header* sig = makeSignature(static_cast<uint32_t>(size), md5);
    int rc = 0;
    if (lseek(fdno, static_cast<off_t>(LEAD_SIZE), SEEK_SET) < 0 || vokWriteSignature(psm->repackageFd, sig) != 0 ||
        lseek(fdno, 0, SEEK_CUR) != static_cast<off_t>(signedStart)) {
        logMessage(logCode(kWriteMessage, LOGPRI_ERR), _("Unable to write package: %s\n"),
                   Fstrerror(psm->repackageFd));
        rc = CPIOERR_WRITE;
    }
    vokFreeSignature(sig);
    if (rc == 0 && fsync(fdno) != 0) {
        // The caller's discard closes and removes the file.
        logMessage(logCode(kWriteMessage, LOGPRI_ERR), _("Unable to write package: %s\n"), strerror(errno));
        rc = CPIOERR_WRITE;
    }
    if (rc != 0)
        return rc;
    // Closed or not, the descriptor object is gone after Fclose: what a
    // failed close leaves is removed by the identity taken before.
    struct stat made {};
    const bool known = fstat(fdno, &made) == 0;
    FD_t fd = psm->repackageFd;
    psm->repackageFd = nullptr;
    if (Fclose(fd) != 0) {
        logMessage(logCode(kWriteMessage, LOGPRI_ERR), _("Unable to write package: %s\n"), strerror(errno));
        if (known)
            removeMade(psm, made);
        return CPIOERR_WRITE;
    }
    return 0;
}

}  // namespace

int psmRepackageInit(PackageStateMachine* psm)
{
    FileInfo* fi = psm->fi;
    const std::string label = packageLabel(psm);

    std::string format = expanded("%{?_repackage_name_fmt:%{_repackage_name_fmt}}");
    if (format.empty())
        format = kDefaultNameFormat;
    const char* error = nullptr;
    char* name = hdrSprintf(fi->h, format.c_str(), tagTable, headerExtensions, &error);
    if (name == nullptr) {
        logMessage(LOGPRI_ERR, _("cannot repackage %s: %%_repackage_name_fmt: %s\n"), label.c_str(),
                   error ? error : _("no header"));
        return 2;
    }
    const std::string fileName = name;
    free(name);
    if (!staysBelow(fileName)) {
        logMessage(LOGPRI_ERR, _("cannot repackage %s: \"%s\" is not a file name below the repackage directory\n"),
                   label.c_str(), fileName.c_str());
        return 2;
    }
    if (expanded("%{?_repackage_dir:%{_repackage_dir}}").empty()) {
        // Without a directory of its own the file would land in "/".
        logMessage(LOGPRI_ERR, _("cannot repackage %s: %%_repackage_dir has no value\n"), label.c_str());
        return 2;
    }

    // The name comes from the package and is no macro text: it is added to
    // the expanded directory, not expanded itself.
    char* dir = macroBuildPath("%{?_repackage_root:%{_repackage_root}}", "%{?_repackage_dir:%{_repackage_dir}}", "");
    std::string url = orEmpty(dir);
    free(dir);
    if (url.empty() || url.back() != '/')
        url += '/';
    url += fileName;
    free(psm->repackageUrl);
    psm->repackageUrl = vokStrdup(url.c_str());
    const UrlType kind = urlPath(psm->repackageUrl, &psm->repackagePath);
    if (kind != URL_PLAIN && kind != URL_FILE) {
        logMessage(LOGPRI_ERR, _("cannot repackage %s: %s is not a local file\n"), label.c_str(), psm->repackageUrl);
        return 2;
    }
    // A test run writes nothing.
    if (psm->ts && (psm->ts->flags & TRANS_TEST))
        return 0;

    // A name that exists (a package repackaged before, or a planted link)
    // is never overwritten or followed.
    const int fdno = open(psm->repackagePath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fdno < 0) {
        logMessage(LOGPRI_ERR, _("cannot create %s: %s\n"), psm->repackagePath, strerror(errno));
        return 2;
    }
    if (fchmod(fdno, 0644) != 0 || (psm->repackageFd = fdDup(fdno)) == nullptr) {
        logMessage(LOGPRI_ERR, _("cannot create %s: %s\n"), psm->repackagePath, strerror(errno));
        close(fdno);
        unlink(psm->repackagePath);
        return 2;
    }
    close(fdno);
    return 0;
}

int psmRepackagePre(PackageStateMachine* psm)
{
    FileInfo* fi = psm->fi;
    if (psm->repackageFd == nullptr)
        return 2;
    hdrFree(psm->otherHeader);
    psm->otherHeader = fi->h ? headerToWrite(fi->h) : nullptr;
    if (psm->otherHeader == nullptr) {
        // A file of payload alone is no package.
        logMessage(LOGPRI_ERR, _("cannot repackage %s: its installed header has no header image\n"),
                   packageLabel(psm).c_str());
        discardFile(psm);
        return 2;
    }
    psmRunStage(psm, PSM_VOKIOFLAGS);

    const Lead lead = makeLead(packageLabel(psm));
    if (vokWriteLead(psm->repackageFd, &lead) != 0)
        return failWrite(psm, Fstrerror(psm->repackageFd));
    unsigned char md5[16] = {};
    Header* sig = makeSignature(0, md5);
    const int rc = vokWriteSignature(psm->repackageFd, sig);
    vokFreeSignature(sig);
    if (rc != 0)
        return failWrite(psm, Fstrerror(psm->repackageFd));

    const int32_t tid = psm->ts ? psm->ts->tid : 0;
    hdrAddEntry(psm->otherHeader, VOKTAG_REMOVETID, VOK_INT32_TYPE, &tid, 1);
    if (hdrWrite(psm->repackageFd, psm->otherHeader, HDR_MAGIC_YES) != 0)
        return failWrite(psm, Fstrerror(psm->repackageFd));
    return 0;
}

int psmRepackageProcess(PackageStateMachine* psm)
{
    FileInfo* fi = psm->fi;
    int32_t* const savedActions = fi->actions;
    const int32_t savedAction = fi->action;
    fi->actions = nullptr;
    fi->action = FA_COPYOUT;

    int rc = 2;
    FD_t dup = psm->repackageFd && psm->payloadMode ? fdDup(Fileno(psm->repackageFd)) : nullptr;
    if (dup) {
        Fflush(psm->repackageFd);
        psm->cfd = Fdopen(dup, psm->payloadMode);
        if (psm->cfd == nullptr)
            Fclose(dup);
    }
    if (psm->cfd == nullptr)
        logMessage(LOGPRI_ERR, _("cannot repackage %s: the payload cannot be written (%s)\n"), packageLabel(psm).c_str(),
                   psm->payloadMode ? psm->payloadMode : _("no payload mode"));
    if (psm->cfd) {
        rc = fsmStart(fi->fsm, FSM_GOAL_BUILD, psm->ts, fi, psm->cfd, nullptr, &psm->failedPath);
        const int finished = fsmFinish(fi->fsm);
        if (rc == 0)
            rc = finished;
        // The close writes the compressed stream's tail: the file is not
        // whole until it succeeded.
        const int err = errno;
        const int closed = Fclose(psm->cfd);
        psm->cfd = nullptr;
        if (rc == 0 && closed != 0)
            rc = CPIOERR_WRITE;
        errno = err;
        if (rc == 0)
            rc = finishFile(psm);
    }
    if (rc != 0)
        discardFile(psm);

    fi->actions = savedActions;
    fi->action = savedAction;
    return rc;
}
