// PGP and GPG signatures. The external signing and verifying commands are
// not part of this build yet: making a signature fails with a logged error,
// and checking one answers SIGCHECK_UNKNOWN with the reason as its text.
#include "signcmd.h"

#include <cstdio>

#include "i18n.h"
#include "voklog.h"

namespace {

constexpr int kSignFailedMessage = 201;

int refuseSigning(const char* program, void** sig, int32_t* size)
{
    *sig = nullptr;
    *size = 0;
    logMessage(logCode(kSignFailedMessage, LOGPRI_ERR),
               _("%s signatures cannot be made: this build has no signing commands\n"), program);
    return 1;
}

SignatureCheck refuseChecking(const char* program, char* result)
{
    snprintf(result, SIGNATURE_RESULT_SIZE,
             _("%s signatures cannot be checked: this build has no verifying commands\n"), program);
    return SIGCHECK_UNKNOWN;
}

}  // namespace

int makePgpSignature(const char* file, void** sig, int32_t* size, const char* passPhrase)
{
    (void)file;
    (void)passPhrase;
    return refuseSigning("PGP", sig, size);
}

int makeGpgSignature(const char* file, void** sig, int32_t* size, const char* passPhrase)
{
    (void)file;
    (void)passPhrase;
    return refuseSigning("GPG", sig, size);
}

SignatureCheck verifyPgpSignature(const char* file, const void* sig, int32_t count, char* result)
{
    (void)file;
    (void)sig;
    (void)count;
    return refuseChecking("PGP", result);
}

SignatureCheck verifyGpgSignature(const char* file, const void* sig, int32_t count, char* result)
{
    (void)file;
    (void)sig;
    (void)count;
    return refuseChecking("GPG", result);
}
