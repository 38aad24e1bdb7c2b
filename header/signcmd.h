// Detached PGP and GPG signatures, made and checked by external commands
// that macros name, and the pass phrase they are given.
//
// A command macro expands to words: the first is the program to execute,
// the rest its argument vector (the second word is the name it sees as its
// own). The child gets the current environment, with GNUPGHOME from
// %_gpg_path, PGPPATH from %_pgp_path (each when not empty) and, for PGP
// signing and pass-phrase checks, PGPPASSFD=3. While a command is expanded,
// %__plaintext_filename and %__signature_filename stand for the file to
// sign or check and the detached signature; each lands in its word as
// literal text, so a '%' or a blank in a file name stays part of the name.
#ifndef VOK_HEADER_SIGNCMD_H
#define VOK_HEADER_SIGNCMD_H

#include <cstdint>

#include "signature.h"

// Actions of vokLookupSignatureType.
enum {
    SIGTYPE_LOOKUP = 0,   // the kind %_signature asks for, 0 while disabled
    SIGTYPE_DISABLE = 1,  // no signing from now on; returns 0
    SIGTYPE_ENABLE = 2,   // signing again; returns the kind
};

// The signature tag to make, from %_signature (letter case aside): 0 for
// empty or "none", VOKSIGTAG_PGP for "pgp" and "pgp5", VOKSIGTAG_GPG for
// "gpg", -1 for any other text. Any other action returns 0.
int vokLookupSignatureType(int action);

// The PGP program, %_pgpbin expanded as a path anew on every call: a new
// text the caller frees, or NULL when it is empty. *version (when version
// is not NULL) receives the version decided on the first call of the
// process: 5 when a file named like the program with "v" appended exists,
// else 2 when the program exists, else -1 (also -1 when the first call
// found no program at all).
char* detectPgpVersion(int* version);

// Signs file with the PGP (version 2 or 5) or the GPG signing command,
// which reads the pass phrase and a newline on descriptor 3 (an absent pass
// phrase is an empty line) and writes the detached signature to file
// followed by ".sig"; a file of that name left from before is removed
// first. On success *sig receives a new block of *size bytes that the
// caller frees, the signature file is removed, and the result is 0. 1 on
// failure (logged), *sig NULL.
int makePgpSignature(const char* file, void** sig, int32_t* size, const char* passPhrase);
int makeGpgSignature(const char* file, void** sig, int32_t* size, const char* passPhrase);

// Checks count bytes of detached signature over file with the PGP or GPG
// verifying command, and writes the verifier's lines into result
// (SIGNATURE_RESULT_SIZE bytes; longer output is cut). SIGCHECK_OK for a
// good signature, SIGCHECK_NOKEY when the key is missing, SIGCHECK_NOTTRUSTED
// for an untrusted key, SIGCHECK_BAD otherwise; SIGCHECK_UNKNOWN from the
// PGP check when no PGP program is configured (the reason in result).
SignatureCheck verifyPgpSignature(const char* file, const void* sig, int32_t count, char* result);
SignatureCheck verifyGpgSignature(const char* file, const void* sig, int32_t count, char* result);

// Runs the pass-phrase checking command for tag (VOKSIGTAG_GPG,
// VOKSIGTAG_PGP or VOKSIGTAG_PGP5) with the pass phrase on descriptor 3.
// 0 when it accepts the pass phrase, 1 when not (or for any other tag).
int checkPassPhrase(const char* passPhrase, int tag);

// Asks for a pass phrase on the terminal with prompt (NULL: none) and
// returns it when checkPassPhrase accepts it, else NULL (a refused pass
// phrase is wiped). %_gpg_name, or %_pgp_name for PGP, must be set; a tag
// of another kind is refused without asking. The text lives in the
// runtime's getpass buffer: the caller wipes it after use.
char* vokGetPassPhrase(const char* prompt, int tag);

// For tests: signing enabled again and the PGP version undecided.
void signcmdResetState(void);

#endif
