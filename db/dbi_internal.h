// What the units of the database share behind the public header.
#ifndef VOK_DB_DBI_INTERNAL_H
#define VOK_DB_DBI_INTERNAL_H

// Splits the configuration-list text at *cursor in place: skips white
// space, ends the token at white space or at a ':' not followed by "//"
// (so URLs stay whole) and moves *cursor past the terminator. NULL at the
// end of the text; a token may be empty ("a::b").
char* dbiNextToken(char** cursor);

// Whether a configuration text is not set: NULL, empty, or an unexpanded
// macro reference.
bool dbiTextUnset(const char* text);

#endif
