// Reading a package file up to its payload: the lead, the signature section
// and the main header, with headers of older packaging versions brought
// into the form the rest of the system expects.
#ifndef VOK_HEADER_PACKAGE_H
#define VOK_HEADER_PACKAGE_H

#include "header.h"
#include "lead.h"
#include "signature.h"
#include "vokio.h"

// Reads the lead, the signature section and the main header from fd's
// current position. READ_OK leaves fd at the start of the payload, READ_
// NOT_PACKAGE is a regular file under 96 bytes or a lead without the magic,
// READ_FAILED anything else that went wrong (packaging versions other than
// 2, 3 and 4 are logged); 3 and 4 are never returned.
//
// Each place may be NULL: what would go there is then freed. On READ_OK
// *hdr gets the main header (the caller frees it) and *sig the signature
// header, or NULL when there is none or it did not agree with the file
// (size entry against the file's size, or padding cut short). After any
// failure *sig and *hdr are NULL and nothing is kept.
//
// The main header comes normalised: owner and group name lists drop the
// older owner and group lists; a single install prefix (a STRING; any
// other type is ignored) also comes as a prefix list of one, without
// trailing '/'; packaging versions up to 3 get the compressed file-list
// form and, for binary packages, their own provide; source packages are
// marked with VOKTAG_ISSOURCE = 1 unless they carry it.
ReadResult readPackageSections(FD_t fd, Lead* lead, Header** sig, Header** hdr);

// readPackageSections without the lead; on READ_OK with both headers the
// signature's entries are also merged into the main header (tags
// 257-263). The caller keeps and frees both.
ReadResult vokReadPackage(FD_t fd, Header** sig, Header** hdr);

// Reads the main header with the signature merged in (the signature itself
// is freed). On READ_OK, each place given gets: isSource 1 for a source
// package, else 0; major and minor the lead's packaging version.
ReadResult vokReadPackageHeader(FD_t fd, Header** hdr, int* isSource, int* major, int* minor);

#endif
