// The ten-character text of a file mode, as directory listings show it.
#ifndef VOK_TRANSACTION_MODESTR_H
#define VOK_TRANSACTION_MODESTR_H

// The type letter ('d', 'l', 'p', 's', 'c', 'b'; '-' for regular files and
// unknown types), then "rwx" for owner, group and others, with 's'/'S' for
// set-user-id and set-group-id and 't'/'T' for the sticky bit (lower case
// when the execute bit beneath is set). A new text; the caller frees it with
// free().
char* vokModeString(int mode);

#endif
