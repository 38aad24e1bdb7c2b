// Reading, writing and making the signature section, verifying its size and
// MD5 entries, and moving signature entries into a main header and back.
#include "signature.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "header_internal.h"
#include "i18n.h"
#include "lead.h"
#include "signcmd.h"
#include "vokio_internal.h"
#include "voklog.h"

namespace {

// Handles the signature section between the lead and the main header: reading and writing it,
// adding entries one at a time, and checking an entry against a file with the verdict written as
// text. On disk the section is filled up to a multiple of 8 bytes, a rule that the reading and
// writing sides share through padFor. The reader takes the padding even when the size check fails,
// since the main header starts right after it. Two opposite tag mappings, both run by copyMapped,
// carry entries into a main header and back.
constexpr int kInternalSignatureMessage = 200;
constexpr int kSignatureMessage = 0;

constexpr size_t kOldPgpBlock = 256;   // the old section's size on disk
constexpr int32_t kOldPgpSignature = 152;  // the signature bytes in it
constexpr uint32_t kLegacyRegionBytes = 32;  // region record and trailer
constexpr int32_t kMd5Size = 16;

// First and last signature tags, and the distance to their main-header tags.
constexpr int32_t kFirstSigTag = VOKSIGTAG_SIZE, kLastSigTag = VOKSIGTAG_PGP5;
// One distance serves the whole range, so the signature tags and their main-header tags must keep
// the same order and spacing.
constexpr int32_t kSigToHeader = int32_t{VOKTAG_SIGSIZE} - int32_t{VOKSIGTAG_SIZE};

template <typename... Args>
void debug(const char* fmt, Args... args)
{
    logMessage(logCode(kSignatureMessage, LOGPRI_DEBUG), fmt, args...);
}
// Chosen over the template when there are no further arguments. Printing through "%s" keeps a
// percent sign in the text from being taken as a conversion.
void debug(const char* text)
{
    logMessage(logCode(kSignatureMessage, LOGPRI_DEBUG), "%s", text);
}

// Bytes up to the next multiple of 8: a size of 284 gives 8 - 4 = 4. The outer remainder turns the
// 8 that a size such as 288 would give into 0.
uint32_t padFor(uint32_t size)
{
    return (8 - size % 8) % 8;
}

// The value of the size entry when it is one INT32.
bool sizeEntry(Header* sig, int32_t* value)
{
    int32_t type = -1, count = 0;
    const void* data = nullptr;
    if (!hdrGetEntry(sig, VOKSIGTAG_SIZE, &type, &data, &count))
        return false;
    bool ok = type == VOK_INT32_TYPE && count == 1 && data != nullptr;
    if (ok)
        memcpy(value, data, sizeof *value);  // the data may lie at any offset of a damaged blob
    // Released only after the copy, and also when the entry has the wrong form.
    hdrFreeData(data, type);
    return ok;
}

// Kind 5: the size entry against the size of a regular file.
ReadResult checkFileSize(FD_t fd, Header* sig, uint32_t sigSize, uint32_t pad)
{
    int32_t value = 0;
    // Without a usable size entry there is nothing to compare, and the signature passes.
    if (!sizeEntry(sig, &value))
        return READ_OK;
    struct stat st;
    if (fstat(Fileno(fd), &st) != 0)
        return READ_FAILED;
    if (!S_ISREG(st.st_mode)) {
        debug(_("file is not regular -- skipping size check\n"));
        return READ_OK;
    }
    // The entry counts the bytes after the padding, so the whole file should have, for example, 96
    // + 284 + 4 + 1000 = 1384 bytes. The unsigned cast lets an entry that reads as negative stand
    // for a size of 2 GiB or more.
    uint32_t expected = static_cast<uint32_t>(LEAD_SIZE) + sigSize + pad + static_cast<uint32_t>(value);
    debug(_("Expected size: %12d = lead(%d)+sigs(%d)+pad(%d)+data(%d)\n"), static_cast<int>(expected),
          static_cast<int>(LEAD_SIZE), static_cast<int>(sigSize), static_cast<int>(pad), value);
    debug(_("  Actual size: %12d\n"), static_cast<int>(st.st_size));
    // Compared in 64 bits, so a file beyond 4 GiB cannot match by losing its upper bits.
    return static_cast<int64_t>(st.st_size) == static_cast<int64_t>(expected) ? READ_OK : READ_BAD_SIZE;
}

// Sets *sigp as soon as the header is read, before the checks, so it can be set with a status
// other than READ_OK; vokReadSignature then frees it. Padding cut short replaces an earlier size
// mismatch as the result.
ReadResult readHeaderSignature(FD_t fd, int signatureType, Header** sigp)
{
    Header* sig = hdrVector->hdrRead(fd, HDR_MAGIC_YES);
    if (sig == nullptr)
        return READ_FAILED;
    *sigp = sig;
    uint32_t sigSize = hdrSizeOnDisk(sig, HDR_MAGIC_YES);
    // A blob without a region is sized with the region the loader adds to
    // it, which the file does not hold.
    if ((sig->flags & HDR_LEGACY) != 0 && sigSize >= kLegacyRegionBytes)
        sigSize -= kLegacyRegionBytes;
    uint32_t pad = padFor(sigSize);
    ReadResult rc = READ_OK;
    // The LEAD_SIGTYPE_HEADER_NOSIZE kind takes the same path without this check.
    if (signatureType == LEAD_SIGTYPE_HEADER)
        rc = checkFileSize(fd, sig, sigSize, pad);
    // Read whatever the size check said, so that fd ends up at the main header. The padding's
    // content is not looked at.
    if (pad > 0) {
        unsigned char buf[8];
        if (fdReadFully(fd, buf, pad) != static_cast<ssize_t>(pad))
            rc = READ_SHORT;
    }
    return rc;
}

ReadResult readOldPgp(FD_t fd, Header** sigp)
{
    unsigned char block[kOldPgpBlock];
    if (fdReadFully(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block))
        return READ_FAILED;
    *sigp = vokNewSignature();
    // The whole 256-byte block is read to move fd past it, but only the first 152 bytes become the
    // entry; the other 104 are dropped.
    hdrAddEntry(*sigp, VOKSIGTAG_PGP, VOK_BIN_TYPE, block, kOldPgpSignature);
    return READ_OK;
}

// Entries of `from` added to `to` under the tags mapTag gives (0: left out),
// each when `to` has none of that tag yet.
void copyMapped(Header* from, Header* to, int32_t (*mapTag)(int32_t))
{
    // The iteration runs over one header while entries are added to the other, so the two must not
    // be the same header.
    HeaderIterator* hi = hdrInitIterator(from);
    int32_t tag = 0, type = 0, count = 0;
    const void* data = nullptr;
    while (hdrNextIterator(hi, &tag, &type, &data, &count)) {
        int32_t target = mapTag(tag);
        // What the target already has wins, and of two entries mapped to one tag the first is
        // kept.
        if (target != 0 && data != nullptr && !hdrHasEntry(to, target))
            hdrAddEntry(to, target, type, data, count);
        // Needed for skipped entries too, since the iterator handed out their data as well.
        hdrFreeData(data, type);
    }
    hdrFreeIterator(hi);
}

// Tags in the signature range are shifted, 256 to 999 stay as they are, and the rest give 0, which
// makes copyMapped leave them out.
int32_t signatureToHeaderTag(int32_t tag)
{
    if (tag >= kFirstSigTag && tag <= kLastSigTag)
        return tag + kSigToHeader;
    return tag >= 256 && tag <= 999 ? tag : 0;
}

int32_t headerToSignatureTag(int32_t tag)
{
    // The shifted tags themselves lie between 256 and 999, so this range has to be tested first;
    // otherwise they would come back unshifted.
    if (tag >= kFirstSigTag + kSigToHeader && tag <= kLastSigTag + kSigToHeader)
        return tag - kSigToHeader;
    return tag >= 256 && tag <= 999 ? tag : 0;
}

// Needs 33 bytes in out. Each round writes two digits and a NUL, and the next round overwrites
// that NUL: byte 0x07 at index 3 puts "07" at offset 6.
void md5Text(const unsigned char* d, char* out)
{
    for (int i = 0; i < kMd5Size; i++)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
}

SignatureCheck verifySize(const char* file, const void* data, int32_t count, char* result)
{
    // An entry that is not a single value is reported as unknown rather than as a mismatch, before
    // anything is read from it.
    if (data == nullptr || count != 1) {
        snprintf(result, SIGNATURE_RESULT_SIZE, _("Header+Archive size entry is malformed.\n"));
        return SIGCHECK_UNKNOWN;
    }
    int64_t expected = *static_cast<const int32_t*>(data);
    struct stat st;
    int64_t actual = stat(file, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    if (actual == expected) {
        snprintf(result, SIGNATURE_RESULT_SIZE, "Header+Archive size OK: %d bytes\n",
                 static_cast<int>(expected));
        return SIGCHECK_OK;
    }
    snprintf(result, SIGNATURE_RESULT_SIZE, "Header+Archive size mismatch.\nExpected %d, saw %lld.\n",
             static_cast<int>(expected), static_cast<long long>(actual));
    return SIGCHECK_BAD;
}

SignatureCheck verifyMd5(const char* file, const void* data, int32_t count, char* result)
{
    // The length has to be settled first, because the text conversion and the comparison below
    // both read 16 bytes of the entry.
    if (data == nullptr || count != kMd5Size) {
        snprintf(result, SIGNATURE_RESULT_SIZE, _("MD5 sum entry is malformed.\n"));
        return SIGCHECK_UNKNOWN;
    }
    unsigned char digest[kMd5Size] = {};
    fileMd5Binary(file, digest);
    char expected[2 * kMd5Size + 1], saw[2 * kMd5Size + 1];
    md5Text(static_cast<const unsigned char*>(data), expected);
    md5Text(digest, saw);
    // The raw bytes decide; the hex forms only serve the messages.
    if (memcmp(digest, data, kMd5Size) == 0) {
        snprintf(result, SIGNATURE_RESULT_SIZE, "MD5 sum OK: %s\n", saw);
        return SIGCHECK_OK;
    }
    snprintf(result, SIGNATURE_RESULT_SIZE, "MD5 sum mismatch\nExpected: %s\nSaw     : %s\n", expected, saw);
    return SIGCHECK_BAD;
}

// A detached signature made by the signing commands, added under tag.
int addCommandSignature(Header* sig, const char* file, int32_t tag, const char* passPhrase,
                        int (*make)(const char*, void**, int32_t*, const char*))
{
    void* bytes = nullptr;
    int32_t size = 0;
    int rc = make(file, &bytes, &size, passPhrase);
    if (rc == 0)
        hdrAddEntry(sig, tag, VOK_BIN_TYPE, bytes, size);
    // Runs on success and failure alike; a null pointer left by a failing command is fine for
    // free().
    free(bytes);
    return rc;
}

}  // namespace

ReadResult vokReadSignature(FD_t fd, Header** sigp, int signatureType)
{
    if (sigp != nullptr)
        *sigp = nullptr;
    Header* sig = nullptr;
    // Starting from failure means that the internal-only kinds and unknown types are refused
    // without reading from fd.
    ReadResult rc = READ_FAILED;
    switch (static_cast<unsigned>(signatureType)) {
    case LEAD_SIGTYPE_NONE:
        debug(_("No signature\n"));
        rc = READ_OK;
        break;
    case LEAD_SIGTYPE_OLDPGP:
        debug(_("Old PGP signature\n"));
        rc = readOldPgp(fd, &sig);
        break;
    case LEAD_SIGTYPE_INTERNAL_A:
    case LEAD_SIGTYPE_INTERNAL_B:
        logMessage(logCode(kInternalSignatureMessage, LOGPRI_ERR), "%s",
                   _("Old (internal-only) signature!  How did you get that!?\n"));
        break;
    case LEAD_SIGTYPE_HEADER:
    case LEAD_SIGTYPE_HEADER_NOSIZE:
        rc = readHeaderSignature(fd, signatureType, &sig);
        break;
    default:
        break;
    }
    // Only READ_OK hands the header over. A wrong size or short padding frees it but returns its
    // own status, which lets readPackageSections go on without a signature, whereas READ_FAILED
    // makes it stop.
    if (rc == READ_OK && sigp != nullptr)
        *sigp = sig;
    else if (sig != nullptr)
        hdrFree(sig);
    return rc;
}

// Returns 0, or 1 when a write fails. A null sig writes nothing: its size of 0 needs no padding
// either.
int vokWriteSignature(FD_t fd, Header* sig)
{
    uint32_t size = 0;
    if (sig != nullptr) {
        if (hdrWrite(fd, sig, HDR_MAGIC_YES) != 0)
            return 1;
        size = hdrSizeOnDisk(sig, HDR_MAGIC_YES);
    }
    uint32_t pad = padFor(size);
    int rc = 0;
    if (pad > 0) {
        // At most 7 of these bytes are written.
        static const unsigned char zeros[8] = {};
        if (Fwrite(zeros, 1, pad, fd) != static_cast<ssize_t>(pad))
            rc = 1;
    }
    debug(_("Signature: size(%d)+pad(%d)\n"), static_cast<int>(size), static_cast<int>(pad));
    return rc;
}

Header* vokNewSignature()
{
    return hdrVector->hdrNew();
}

void vokFreeSignature(Header* sig)
{
    if (sig != nullptr)
        hdrFree(sig);
}

// Adds one entry made from the file and returns 0. A nonzero result means that no entry was added:
// 1 when the file's size cannot be had, -1 for a tag it does not know, otherwise the status of the
// digest or signing helper.
int vokAddSignature(Header* sig, const char* file, int32_t tag, const char* passPhrase)
{
    switch (tag) {
    case VOKSIGTAG_SIZE: {
        struct stat st;
        if (stat(file, &st) != 0) {
            logMessage(logCode(kSignatureMessage, LOGPRI_ERR), _("cannot stat %s: %s\n"), file,
                       strerror(errno));
            return 1;
        }
        int32_t size = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
        hdrAddEntry(sig, VOKSIGTAG_SIZE, VOK_INT32_TYPE, &size, 1);
        return 0;
    }
    case VOKSIGTAG_MD5: {
        unsigned char digest[kMd5Size];
        int rc = fileMd5Binary(file, digest);
        if (rc == 0)
            hdrAddEntry(sig, VOKSIGTAG_MD5, VOK_BIN_TYPE, digest, kMd5Size);
        return rc;
    }
    case VOKSIGTAG_PGP:
    case VOKSIGTAG_PGP5:
        logMessage(logCode(kSignatureMessage, LOGPRI_INFO), "%s", _("Generating signature using PGP.\n"));
        return addCommandSignature(sig, file, tag, passPhrase, makePgpSignature);
    case VOKSIGTAG_GPG:
        logMessage(logCode(kSignatureMessage, LOGPRI_INFO), "%s", _("Generating signature using GPG.\n"));
        return addCommandSignature(sig, file, tag, passPhrase, makeGpgSignature);
    default:
        return -1;
    }
}

// The caller's result buffer must hold SIGNATURE_RESULT_SIZE bytes, the limit given to snprintf
// here and in the size and MD5 checks. Tags without a check give SIGCHECK_UNKNOWN, not
// SIGCHECK_BAD.
SignatureCheck vokVerifySignature(const char* file, int32_t tag, const void* data, int32_t count,
                                  char* result)
{
    switch (tag) {
    case VOKSIGTAG_SIZE:
        return verifySize(file, data, count, result);
    case VOKSIGTAG_MD5:
        return verifyMd5(file, data, count, result);
    case VOKSIGTAG_PGP:
    case VOKSIGTAG_PGP5:
        return verifyPgpSignature(file, data, count, result);
    case VOKSIGTAG_GPG:
        return verifyGpgSignature(file, data, count, result);
    case VOKSIGTAG_BROKENMD5_1:
    case VOKSIGTAG_BROKENMD5_2:
        snprintf(result, SIGNATURE_RESULT_SIZE, "%s", _("Broken MD5 digest: UNSUPPORTED\n"));
        return SIGCHECK_UNKNOWN;
    default:
        snprintf(result, SIGNATURE_RESULT_SIZE, "Do not know how to verify sig type %d\n", tag);
        return SIGCHECK_UNKNOWN;
    }
}

// Returns 0 with the sum in digest, which must have room for 16 bytes, or for 33 with asAscii.
// After a failure digest is left as it was.
int fileMd5(const char* file, unsigned char* digest, int asAscii)
{
    FD_t fd = Fopen(file, "rb.ufdio");
    if (fd == nullptr || Ferror(fd)) {
        if (fd != nullptr)
            Fclose(fd);
        return 1;
    }
    // Attached before the first read, because the digest is built from the bytes passing through
    // Fread; the loop itself does nothing with buf.
    fdAddDigest(fd, DIGEST_MD5, 0);
    unsigned char buf[8192];
    ssize_t n = 0;
    while ((n = Fread(buf, 1, sizeof buf, fd)) > 0) {
    }
    void* sum = nullptr;
    size_t length = 0;
    // Has to happen before Fclose, while the stream still holds the digest.
    fdFinishDigest(fd, DIGEST_MD5, &sum, &length, asAscii);
    // The loop ends with n at 0 at the end of the file and below 0 after a failed read, so a read
    // error gives a nonzero result even if Ferror reports none.
    int rc = Ferror(fd) ? 1 : static_cast<int>(n);
    Fclose(fd);
    // The text form is 32 digits and the closing NUL.
    if (rc == 0 && sum != nullptr)
        memcpy(digest, sum, asAscii ? 2 * kMd5Size + 1 : kMd5Size);
    else if (rc == 0)
        rc = 1;
    free(sum);
    return rc;
}

int fileMd5Binary(const char* file, unsigned char* digest)
{
    return fileMd5(file, digest, 0);
}

// Only reads sig, so the caller still has to free it, as vokReadPackageHeader does right after the
// merge.
void mergeSignatureTags(Header* h, Header* sig)
{
    copyMapped(sig, h, signatureToHeaderTag);
}

// The way back from mergeSignatureTags: h keeps its entries, and the caller owns the new header.
// If h has none of the mapped tags, the result is an empty signature, not NULL.
Header* vokSignatureFromHeader(Header* h)
{
    Header* sig = vokNewSignature();
    copyMapped(h, sig, headerToSignatureTag);
    return sig;
}
