// The library's query-format extensions: computed tags and named output
// formats for hdrSprintf, ending in a chain to the built-in formats.
#ifndef VOK_TRANSACTION_QUERYEXT_H
#define VOK_TRANSACTION_QUERYEXT_H

#include "qfmt.h"

// Computed tags, looked up before the tag table (so %{SUMMARY},
// %{DESCRIPTION} and %{GROUP} always give the translated texts):
//   GROUP, DESCRIPTION, SUMMARY  the header's text in the user's language,
//                  through the message domains of %{_i18ndomains}
//   FILENAMES      the full path of every file
//   FSNAMES        the mount points of the filesystem list
//   FSSIZES        the bytes the files need on each of them (missing when
//                  a sum does not fit 32 bits or the sizes do not match the
//                  file list)
//   INSTALLPREFIX  the install prefix
//   TRIGGERCONDS   per trigger script, its conditions ("bash >= 2.0, sh")
//   TRIGGERTYPE    per trigger script, "in", "un" or "postun"
// Formats: "armor" (OpenPGP ASCII armor of binary data, or of base64 text
// as a public key), "base64", "depflags" ("<", ">", "="), "fflags" (file
// flag letters), "perms" and "permissions" (the mode string),
// "triggertype" ("in" or "un").
//
// Linking this table in also makes the header utilities' derived texts
// (vokHeaderGetEntry) go through it.
extern const FormatExtension headerExtensions[];

#endif
