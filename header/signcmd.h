// Detached PGP and GPG signatures, made and checked by external commands.
#ifndef VOK_HEADER_SIGNCMD_H
#define VOK_HEADER_SIGNCMD_H

#include <cstdint>

#include "signature.h"

// Signs file; on success *sig receives a new block of *size bytes that the
// caller frees, and the result is 0. 1 on failure (logged), *sig NULL.
int makePgpSignature(const char* file, void** sig, int32_t* size, const char* passPhrase);
int makeGpgSignature(const char* file, void** sig, int32_t* size, const char* passPhrase);

// Checks count bytes of signature over file, writing what was found into
// result (SIGNATURE_RESULT_SIZE bytes).
SignatureCheck verifyPgpSignature(const char* file, const void* sig, int32_t count, char* result);
SignatureCheck verifyGpgSignature(const char* file, const void* sig, int32_t count, char* result);

#endif
